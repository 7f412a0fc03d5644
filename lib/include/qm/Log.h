// Logging: dprintfx and its kin, written through the default printer (qm/Printer.h).
//
// The mask of a call is low | (high << 32). A call whose categories are all disabled costs one
// atomic load: it formats nothing and takes no lock. With D_NLS in the mask the call carries a
// catalogue set and number before the default format, and the catalogue text (when present and
// with the same conversions) replaces the default. Formats may use positional arguments ("%1$s").
//
// A line is printed when one of its categories is among the default printer's flags; D_ALWAYS
// lines always are. D_NOHEADER and D_NLS only shape the line: a mask holding nothing else prints
// nothing. Each line is "MM/DD HH:MM:SS " (left out with D_NOHEADER) and the formatted text, and
// reaches its destination in one write, so lines of many threads never interleave.
//
// While there is no default printer, or the default printer still waits for its log file, lines
// are kept in an early buffer (64 KiB; lines that do not fit are dropped). The first log file that
// opens receives them at its start; a process that ends before any log opens writes them to
// standard error. Once a log has opened, lines without a printer are dropped.
#ifndef QM_LOG_H
#define QM_LOG_H

#include <atomic>
#include <cstdarg>

#include "qm/DebugFlags.h"

class string;

namespace qm_log_detail {
// The union of the categories enabled in any printer; D_ALWAYS is always in it.
extern std::atomic<DebugMask> enabled_mask;
// The out-of-line halves of dprintfx, called once the mask test has passed.
void print(DebugMask mask, const char* format, ...) __attribute__((format(printf, 2, 3)));
void print_catalogue(DebugMask mask, int set, int number, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
}

inline DebugMask dprintf_mask(DebugMask low, DebugMask high) { return low | (high << 32); }

// Whether any of the categories is enabled.
inline int dprintf_flag_is_set(DebugMask low, DebugMask high) {
  return (qm_log_detail::enabled_mask.load(std::memory_order_relaxed) & dprintf_mask(low, high)) != 0;
}

#if defined(__GNUC__) && !defined(__clang__) && !defined(QM_LOG_OUT_OF_LINE)
// The mask test sits inline at every call site, so that a disabled call is one load and a branch;
// the arguments are passed on only when the line is enabled. (Log.cpp defines the out-of-line
// functions of the same signatures, which taking the address of dprintfx yields.)
#define QM_LOG_AT_CALL_SITE inline __attribute__((always_inline, gnu_inline, artificial))

// A log line (no D_NLS).
QM_LOG_AT_CALL_SITE __attribute__((format(printf, 3, 4))) void dprintfx(
    DebugMask low, DebugMask high, const char* format, ...) {
  if (dprintf_flag_is_set(low, high)) {
    qm_log_detail::print(dprintf_mask(low, high), format, __builtin_va_arg_pack());
  }
}
// A catalogue line: D_NLS, a set and a number, then the default format.
QM_LOG_AT_CALL_SITE __attribute__((format(printf, 5, 6))) void dprintfx(
    DebugMask low, DebugMask high, int set, int number, const char* format, ...) {
  if (dprintf_flag_is_set(low, high)) {
    qm_log_detail::print_catalogue(dprintf_mask(low, high), set, number, format,
                                   __builtin_va_arg_pack());
  }
}
#undef QM_LOG_AT_CALL_SITE
#else
// A log line (no D_NLS).
void dprintfx(DebugMask low, DebugMask high, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// A catalogue line: D_NLS, a set and a number, then the default format.
void dprintfx(DebugMask low, DebugMask high, int set, int number, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
#endif
void vdprintfx(DebugMask low, DebugMask high, int set, int number, const char* format, va_list ap);

// The program name that catalogue messages print for "%1$s": the last name given to
// set_dprintf_command, Printer::catalog or nls_init, else the name the process was started as.
// The text stays valid for the life of the process.
const char* dprintf_command();
void set_dprintf_command(const char* name);

// Formats into a string (replacing its text) instead of the log, whatever the enabled categories:
// the header unless D_NOHEADER, then the text; with D_NLS the catalogue text of the set and number
// replaces the default format, as for dprintfx.
void dprintfToBuf(string& buffer, DebugMask flags, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void dprintfToBuf(string& buffer, DebugMask flags, int set, int number, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

#endif
