// The fatal-error routine: one D_ALWAYS line with the text and the source position, the printers
// flushed, then _exit. exit() would run the static destructors while other threads still run.
#include "qm/Except.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "LogDetail.h"
#include "qm/Log.h"

const char* _qmexcept_File = "";
int _qmexcept_Line = 0;
int _qmexcept_Exit = 1;
const char* _EXCEPT_File = "";
int _EXCEPT_Line = 0;
int _EXCEPT_Errno = 0;

namespace {

[[noreturn]] void end_process() {
  qm_log_detail::flush_for_exit();
  _exit(1);
}

const char* or_unknown(const char* file) { return file != nullptr && *file != '\0' ? file : "?"; }

}  // namespace

void qmexcept(const char* format, ...) {
  qm_log_detail::LineText text;
  va_list ap;
  va_start(ap, format);
  text.format(false, format != nullptr ? format : "", ap);
  va_end(ap);
  qm_log_detail::print_fatal("%s at line %d in file %s\n", text.text(), _qmexcept_Line,
                              or_unknown(_qmexcept_File));
  end_process();
}

void _EXCEPT_Fatal(const char* format, ...) {
  qm_log_detail::LineText text;
  va_list ap;
  va_start(ap, format);
  text.format(false, format != nullptr ? format : "", ap);
  va_end(ap);
  char reason[128];
  const char* error = strerror_r(_EXCEPT_Errno, reason, sizeof reason);
  qm_log_detail::print_fatal("%s at line %d in file %s: errno %d: %s\n", text.text(), _EXCEPT_Line,
                              or_unknown(_EXCEPT_File), _EXCEPT_Errno, error);
  end_process();
}
