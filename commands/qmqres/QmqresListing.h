// The listings of qmqres: the standard table (one line per reservation under a header and a dash
// line), the long form (-l, a labelled block per reservation) and the raw form (-r, one
// "!"-separated line per reservation), each over the reservation objects the library's query
// answered, with the time window of -b and -e and the short host names of -s.
//
// The listings read each reservation's data items with qm_get_data; a reservation of which any
// item the listing reads cannot be read is left out. Every text and array qm_get_data hands out is
// freed once the reservation is printed. Everything prints through the default printer with the
// catalogue flags (user messages, no header).
//
// The settings below are the command's globals: the command sets them while it reads its options
// and the listings only read them. A command has one thread.
#ifndef QM_QMQRES_QMQRESLISTING_H
#define QM_QMQRES_QMQRESLISTING_H

#include <string>
#include <vector>

namespace qmqres {

constexpr int kLongQuery = 2;  // query_mode bit of -l
constexpr int kRawQuery = 4;   // query_mode bit of -r

extern int query_mode;  // 0; -l adds kLongQuery, -r kRawQuery
extern int s_option;    // -s: short host names and a shortened id in the long and raw forms
extern int b_option;    // -b: keep reservations that end after begin_time_int
extern int e_option;    // -e: keep reservations that start before end_time_int
extern int begin_time_int, end_time_int;  // seconds since the epoch

// The state's name: the long one ("WAITING" ... "COMPLETE", "UNDEFINED") when long_form is not 0,
// else the short one ("W", "S", "A", "AS", "CA", "C", "U").
const char* reservation_state_string(int state, int long_form);

// -s forms: a machine name up to its first "."; a job-step id "<host>.<job>.<step>" with its host
// cut the same way (the last two parts stay). A name without a "." and a step id of fewer than
// three parts stay as they are.
std::string short_machine_name(const char* name);
std::string short_step_id(const char* id);

// Whether a reservation of this start (seconds since the epoch) and duration (minutes) passes the
// -b and -e windows in force.
bool in_time_window(long long start, long long duration_minutes);

// The header and the dash line of the standard table.
void print_standard_header();
// DisplayStandardList: one table line per reservation. DisplayLongList: the long form, or with
// kRawQuery in query_mode the raw form.
void DisplayStandardList(const std::vector<void*>& reservations);
void DisplayLongList(const std::vector<void*>& reservations);

}  // namespace qmqres

#endif
