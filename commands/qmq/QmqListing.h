// The standard listing of qmq: one line per job step under a two-line header, in its standard
// form, its extended form for -x (with the step's CPU time) and its torus form for -b; the state
// names every listing shows; and the small output helpers the other listings share.
//
// The standard and torus forms collect their lines in query_status_lines and print them sorted by
// DisplayQueryStatusLines (running before pending before idle ..., then higher q_sysprio, then
// earlier queue time); the extended form prints each line at once. Every text is a user message:
// dprintfx under D_ALWAYS without line header, from the catalogue by set and number.
//
// The line list is the command's and used by its one thread; the driver empties it with
// ClearQueryStatusLines after each query pass.
#ifndef QMQ_LISTING_H
#define QMQ_LISTING_H

#include <string>

#include "QmqRecords.h"
#include "util/SimpleVector.h"

// Listing modes of DisplayStepStandard.
enum : int { QMQ_LIST_STANDARD = 1, QMQ_LIST_EXTENDED = 2, QMQ_LIST_ORBIS = 0x80 };
// Calls of DisplayStepStandard: the header, the dash line; any other value (the driver's 4) lists
// the step.
enum : int { QMQ_CALL_HEADER = 1, QMQ_CALL_DASHES = 2, QMQ_CALL_STEP = 4 };

// The collected lines of the current query pass; each record is owned by the list.
extern SimpleVector<QMQ_STATUS_LINE*> query_status_lines;

// Header (call 1), dash line (call 2) or the step's line (any other call) of the mode.
void DisplayStepStandard(int call, _qmq_step* step, int mode);

// The name of a state (form 1 the full name, else the abbreviation). Sets *active for states 1-3
// and *idle for 0 and 15 (both cleared first; either may be null). preempt_text is the step's
// preempt_reason. The rank of the state's collected line goes to *rank when rank is not null.
std::string GetStepStatus(int state, int flags, int form, int* active, int* idle, const std::string& preempt_text,
                          int* rank = nullptr);

// Running On of a step: the first machine's name (without its domain unless keep_domain) for a
// pending, starting or running step, "(alloc)" for an idle one; empty otherwise and when the
// first machine has no name.
std::string RunningOnText(const _qmq_step& step, bool keep_domain);

// The states of a step that has ended (completed, rejected, removed, canceled, not run,
// terminated), whose completion date the listings show, and those of them with a completion code
// (completed, removed, canceled, terminated).
bool ShowsCompletionDate(int state);
bool ShowsCompletionCode(int state);

// Sorts the collected lines and prints them; the list is not changed.
void DisplayQueryStatusLines();
// qsort's comparison over two QMQ_STATUS_LINE** (higher rank, then higher q_sysprio, then
// earlier queue time first).
int Comp_QS_Lines(const void* first, const void* second);
// Deletes every collected line and empties the list.
void ClearQueryStatusLines();

// "%02d/%02d/%04d %02d:%02d" (month, day, year, hour, minute) of *when in local time with
// with_year 1, else "%02d/%02d %02d:%02d".
std::string CreateTimeString(const long* when, int with_year);
// An empty line.
void NewLine();
// n blanks without line end.
void PrintBlankSpaces(int n);

#endif
