// Logging: dprintfx and its kin, written through the default printer (qm/Printer.h).
//
// The mask of a call is low | (high << 32). A call whose categories are all disabled costs one
// atomic load: it formats nothing and takes no lock. With D_NLS in the mask the call carries a
// catalogue set and number before the default format, and the catalogue text (when present and
// with the same conversions) replaces the default. Formats may use positional arguments ("%1$s").
#ifndef QM_LOG_H
#define QM_LOG_H

#include <atomic>
#include <cstdarg>

#include "qm/DebugFlags.h"

class string;

namespace qm_log_detail {
// The union of the categories enabled in any printer; D_ALWAYS is always in it.
extern std::atomic<DebugMask> enabled_mask;
}

inline DebugMask dprintf_mask(DebugMask low, DebugMask high) { return low | (high << 32); }

// Whether any of the categories is enabled.
inline int dprintf_flag_is_set(DebugMask low, DebugMask high) {
  return (qm_log_detail::enabled_mask.load(std::memory_order_relaxed) & dprintf_mask(low, high)) != 0;
}

// A log line (no D_NLS).
void dprintfx(DebugMask low, DebugMask high, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// A catalogue line: D_NLS, a set and a number, then the default format.
void dprintfx(DebugMask low, DebugMask high, int set, int number, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void vdprintfx(DebugMask low, DebugMask high, int set, int number, const char* format, va_list ap);

// The program name that catalogue messages print for "%1$s".
const char* dprintf_command();
void set_dprintf_command(const char* name);

// Formats into a string instead of the log; with D_NLS a set and number come first.
void dprintfToBuf(string& buffer, DebugMask flags, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void dprintfToBuf(string& buffer, DebugMask flags, int set, int number, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

#endif
