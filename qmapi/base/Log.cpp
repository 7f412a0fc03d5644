// Provisional logging core: writes to standard error. The printers replace it.
#include "qm/Log.h"

#include <cstdio>

namespace qm_log_detail {
std::atomic<DebugMask> enabled_mask{D_ALWAYS};
}

static const char* command_name = "qmill";

const char* dprintf_command() { return command_name; }
void set_dprintf_command(const char* name) { command_name = name; }

void vdprintfx(DebugMask low, DebugMask high, int, int, const char* format, va_list ap) {
  if (!dprintf_flag_is_set(low, high)) return;
  vfprintf(stderr, format, ap);
}

void dprintfx(DebugMask low, DebugMask high, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vdprintfx(low, high, 0, 0, format, ap);
  va_end(ap);
}

void dprintfx(DebugMask low, DebugMask high, int set, int number, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vdprintfx(low, high, set, number, format, ap);
  va_end(ap);
}
