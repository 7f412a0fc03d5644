// What the tools on the library's reservation interface (qmmkres, qmbind) share over the job
// tools' frame: the usage text printed from its catalogue pieces, the long help (the -?, -H, -v
// and -q paragraphs, then the tool's own), the start-up after the frame, the option letters every
// such tool has, and the first lines of a failed call's report.
//
// The texts stay each tool's own; only the way they are printed is shared. Every function prints
// through the default printer, as ToolFrame's do.
#ifndef QM_JOBTOOLS_RESERVATIONTOOL_H
#define QM_JOBTOOLS_RESERVATIONTOOL_H

#include <span>

#include "ToolFrame.h"

class QmError;

namespace jobtools {

// The -q usage piece (set 1, 48) and the -q paragraph of these tools' long help (set 1, 109).
extern const Message kQuietOption;
extern const Message kReservationQuietHelp;

// A tool's usage text and long help in catalogue pieces (arrays of the tool's own).
struct ReservationHelp {
  std::span<const Message* const> usage;       // the usage line, piece by piece
  std::span<const Message* const> paragraphs;  // the tool's own paragraphs, after the -q one
  const Message* closing = nullptr;            // a note after the paragraphs; null when none
};

// The usage pieces, then the line end.
void print_reservation_usage(const ReservationHelp& help);
// The usage hook: the usage text; status 2 returns to the caller, any other ends the tool with it.
void reservation_usage(const ReservationHelp& help, int status);
// The long-help hook: the usage text, "Options:", the -?, -H, -v and -q paragraphs, the tool's
// own, each followed by a blank line, and the closing note; ends the tool (0).
[[noreturn]] void reservation_extended_usage(const ReservationHelp& help);

// Start-up after the frame: the process object made under the silent printer, then the
// configuration test (4071-023, exit 1) and the readiness test.
void start_reservation_tool(ToolFrame& tool);

// The letters that every reservation tool takes and that the tool's own cases leave: -q sets
// quiet; -?, -H and -v end the tool (usage, long help, version line); any other letter gives the
// usage (exit 1).
void reservation_option(ToolFrame& tool, char letter, int& quiet);

// The first lines of a failed call's report: the error object when there is one, then, when the
// central manager could not be reached, 4071-874 naming the call and the tool (checker) that shows
// whether the request was granted anyway. true when that was the case (the report is complete);
// false when the tool's own failure text is to follow.
bool report_unreached(int result, QmError* error, const char* call, const char* checker);

}  // namespace jobtools

#endif
