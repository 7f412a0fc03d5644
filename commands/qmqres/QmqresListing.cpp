/*
 * Prints reservations as table rows, as long blocks or as raw records whose fields are separated
 * by "!". Each display function takes opaque reservation elements, reads their items into a record
 * that frees them, skips an element when an item cannot be read or when it lies outside the time
 * window, and prints the rest. The option variables at the top steer the selection and the
 * shortening of names, so they have to be set before a display call. The table's header is a
 * separate call, to be made before the rows.
 */
#include "QmqresListing.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "CmdUtil.h"
#include "qm/Catalog.h"
#include "qm/ClientText.h"
#include "qm/Log.h"
#include "qm/QueryApi.h"
#include "qm/Reservation.h"

namespace qmqres {

int query_mode = 0;
int s_option = 0;
// b_option and e_option say whether begin_time_int and end_time_int count at all; a time is not
// looked at while its switch is 0.
int b_option = 0;
int e_option = 0;
int begin_time_int = 0;
int end_time_int = 0;

namespace {

constexpr DebugMask kMessage = D_ALWAYS | D_NOHEADER | D_NLS;

// The data items of one reservation, as qm_get_data hands them out; the texts and arrays are
// freed with the record.
struct ReservationItems {
  // The pointers start as null because the destructor also runs on partly filled records: a failed
  // read stops early, and the table leaves steps, users and groups unread.
  char* id = nullptr;
  time_t start = 0;
  int duration = 0;  // minutes
  char** machines = nullptr;
  char** steps = nullptr;
  int shared = 0;
  int remove_on_idle = 0;
  int state = 0;
  char* owner = nullptr;
  char* group = nullptr;
  time_t creation = 0;
  char* modified_by = nullptr;
  time_t modification = 0;
  char** users = nullptr;
  char** groups = nullptr;

  ReservationItems() = default;
  // A copy would free the same texts and lists a second time.
  ReservationItems(const ReservationItems&) = delete;
  ReservationItems& operator=(const ReservationItems&) = delete;
  ~ReservationItems() {
    for (char* text : {id, owner, group, modified_by}) free(text);
    for (char** list : {machines, steps, users, groups}) free_strings(list);
  }

  // The sum is made in 64 bits: start 1000 and 90 minutes give 1000 + 5400 = 6400.
  long long expected_end() const { return static_cast<long long>(start) + 60LL * duration; }
};

// The items the standard table reads; false when one of them cannot be read.
bool read_standard_items(void* reservation, ReservationItems& items) {
  // Reading stops at the first failure; what was read before it stays in items and is freed with
  // it.
  return qm_get_data(reservation, QM_DATA_RESERVATION_ID, &items.id) == 0 &&
         qm_get_data(reservation, QM_DATA_RESERVATION_OWNER, &items.owner) == 0 &&
         qm_get_data(reservation, QM_DATA_RESERVATION_STATUS, &items.state) == 0 &&
         qm_get_data(reservation, QM_DATA_RESERVATION_START_TIME, &items.start) == 0 &&
         qm_get_data(reservation, QM_DATA_RESERVATION_DURATION, &items.duration) == 0 &&
         qm_get_data(reservation, QM_DATA_RESERVATION_MACHINES, &items.machines) == 0;
}

// Every item, for the long and raw forms.
bool read_all_items(void* reservation, ReservationItems& items) {
  return read_standard_items(reservation, items) &&
         qm_get_data(reservation, QM_DATA_RESERVATION_JOBS, &items.steps) == 0 &&
         qm_get_data(reservation, QM_DATA_RESERVATION_SHARED, &items.shared) == 0 &&
         qm_get_data(reservation, QM_DATA_RESERVATION_REMOVE_ON_IDLE, &items.remove_on_idle) == 0 &&
         qm_get_data(reservation, QM_DATA_RESERVATION_GROUP, &items.group) == 0 &&
         qm_get_data(reservation, QM_DATA_RESERVATION_CREATION_TIME, &items.creation) == 0 &&
         qm_get_data(reservation, QM_DATA_RESERVATION_MODIFIED_BY, &items.modified_by) == 0 &&
         qm_get_data(reservation, QM_DATA_RESERVATION_MODIFICATION_TIME, &items.modification) == 0 &&
         qm_get_data(reservation, QM_DATA_RESERVATION_USERS, &items.users) == 0 &&
         qm_get_data(reservation, QM_DATA_RESERVATION_GROUPS, &items.groups) == 0;
}

long list_length(char** list) { return list != nullptr ? word_list_size(list) : 0; }

const char* yes_no(int flag) { return flag != 0 ? "yes" : "no"; }

// The text is passed as an argument, so a percent sign in it is printed and not taken as a format.
void print_line(const char* text) { dprintfx(kMessage, 0, 15, 6, "%1$s\n", text); }

// The id as the long and raw forms show it: with -s through trunc_reservation_id at its own length.
std::string shown_id(const char* id) {
  std::string text = id != nullptr ? id : "";
  if (s_option) text = trunc_reservation_id(text.c_str(), static_cast<int>(text.size()));
  return text;
}

// A list of the long and raw forms as shown: machines and steps shortened under -s.
enum ListKind { PLAIN_NAMES, MACHINE_NAMES, STEP_IDS };

std::string shown_name(const char* name, ListKind kind) {
  if (!s_option || kind == PLAIN_NAMES) return name;
  return kind == MACHINE_NAMES ? short_machine_name(name) : short_step_id(name);
}

// A labelled count (the catalogue line of set 52) and then each element on a line of its own.
void print_long_list(int number, const char* format, char** list, ListKind kind) {
  dprintfx(kMessage, 0, 52, number, format, list_length(list));
  for (char** name = list; name != nullptr && *name != nullptr; ++name) {
    dprintfx(kMessage, 0, 52, 28, "                   %1$s\n", shown_name(*name, kind).c_str());
  }
}

void print_long(const ReservationItems& r) {
  const std::string id = shown_id(r.id);
  dprintfx(kMessage, 0, 52, 11, "=============== Reservation %1$s ===============\n", id.c_str());
  dprintfx(kMessage, 0, 52, 12, "               ID: %1$s\n", id.c_str());
  dprintfx(kMessage, 0, 52, 13, "    Creation Time: %1$s\n", NLS_Time_r(r.creation).c_str());
  dprintfx(kMessage, 0, 52, 14, "            Owner: %1$s\n", r.owner);
  dprintfx(kMessage, 0, 52, 15, "            Group: %1$s\n", r.group);
  dprintfx(kMessage, 0, 52, 16, "       Start Time: %1$s\n", NLS_Time_r(r.start).c_str());
  dprintfx(kMessage, 0, 52, 17, "         Duration: %1$ld minutes\n", static_cast<long>(r.duration));
  dprintfx(kMessage, 0, 52, 18, "Expected End Time: %1$s\n", NLS_Time_r(r.expected_end()).c_str());
  dprintfx(kMessage, 0, 52, 19, "           SHARED: %1$s\n", yes_no(r.shared));
  dprintfx(kMessage, 0, 52, 20, "   REMOVE_ON_IDLE: %1$s\n", yes_no(r.remove_on_idle));
  dprintfx(kMessage, 0, 52, 21, "           Status: %1$s\n", reservation_state_string(r.state, 1));
  dprintfx(kMessage, 0, 52, 22, "      Modified By: %1$s\n", r.modified_by);
  dprintfx(kMessage, 0, 52, 23, "Modification Time: %1$s\n", NLS_Time_r(r.modification).c_str());
  print_long_list(24, "            Users: %1$ld\n", r.users, PLAIN_NAMES);
  print_long_list(25, "           Groups: %1$ld\n", r.groups, PLAIN_NAMES);
  print_long_list(26, "            Nodes: %1$ld\n", r.machines, MACHINE_NAMES);
  print_long_list(27, "        Job Steps: %1$ld\n", r.steps, STEP_IDS);
}

// The raw form's pieces: a text field, a number field, the separator.
void raw_text(const std::string& text) { dprintfx(kMessage, 0, 14, 403, "%1$s", text.c_str()); }
void raw_number(long number) { dprintfx(kMessage, 0, 14, 628, "%1$ld", number); }
void raw_separator() { dprintfx(kMessage, 0, 14, 629, "!"); }

// A list of the raw form: its count as one field and its elements, one after the other, as the next.
void raw_list(char** list, ListKind kind) {
  // Only the count is set off by a separator; the elements run together. Users "ann" and "bob"
  // print as "2!annbob", and an empty list as "0!".
  raw_number(list_length(list));
  raw_separator();
  for (char** name = list; name != nullptr && *name != nullptr; ++name) raw_text(shown_name(*name, kind));
}

// Fields are told apart by position, so their order must hold; it differs from the long form in
// giving REMOVE_ON_IDLE before SHARED. The last list is followed by the newline and no separator.
void print_raw(const ReservationItems& r) {
  for (const std::string& field :
       {shown_id(r.id), NLS_Time_r(r.creation), std::string(r.owner), std::string(r.group), NLS_Time_r(r.start)}) {
    raw_text(field);
    raw_separator();
  }
  raw_number(r.duration);
  raw_separator();
  for (const std::string& field : {NLS_Time_r(r.expected_end()), std::string(yes_no(r.remove_on_idle)),
                                   std::string(yes_no(r.shared)), std::string(reservation_state_string(r.state, 1)),
                                   std::string(r.modified_by), NLS_Time_r(r.modification)}) {
    raw_text(field);
    raw_separator();
  }
  raw_list(r.users, PLAIN_NAMES);
  raw_separator();
  raw_list(r.groups, PLAIN_NAMES);
  raw_separator();
  raw_list(r.machines, MACHINE_NAMES);
  raw_separator();
  raw_list(r.steps, STEP_IDS);
  dprintfx(D_ALWAYS | D_NOHEADER, 0, "\n");
}

}  // namespace

// The short names are indexed by the state value, so the table must keep the order of the
// Reservation states; a value outside the range gives "U" and never reaches the table.
const char* reservation_state_string(int state, int long_form) {
  static const char* const kShortNames[] = {"W", "S", "A", "AS", "CA", "C"};
  if (long_form) return reservation_state(state);
  return state >= Reservation::WAITING && state <= Reservation::COMPLETE ? kShortNames[state] : "U";
}

// Cuts at the first dot: "m1.dom" becomes "m1". Without a dot find answers npos and the whole text
// is kept; null gives an empty text.
std::string short_machine_name(const char* name) {
  std::string text = name != nullptr ? name : "";
  return text.substr(0, text.find('.'));
}

// Looks for the dots from the right, so dots in the host do not matter: "hostA.dom.12.0" splits
// into "hostA.dom" and ".12.0" and becomes "hostA.12.0". A text with fewer than two dots comes
// back unchanged.
std::string short_step_id(const char* id) {
  std::string text = id != nullptr ? id : "";
  size_t step_dot = text.rfind('.');
  // A dot at position 0 has to stop here, because step_dot - 1 would wrap round and make the next
  // search start from the end again.
  if (step_dot == std::string::npos || step_dot == 0) return text;
  size_t job_dot = text.rfind('.', step_dot - 1);
  if (job_dot == std::string::npos) return text;
  return short_machine_name(text.substr(0, job_dot).c_str()) + text.substr(job_dot);
}

// Keeps what overlaps the window, with strict comparisons. For a begin time of 1000, a start of
// 400 with 10 minutes ends at 1000 and is left out, while 11 minutes end at 1060 and are kept.
bool in_time_window(long long start, long long duration_minutes) {
  if (b_option && !(begin_time_int < start + 60 * duration_minutes)) return false;
  if (e_option && !(start < end_time_int)) return false;
  return true;
}

void print_standard_header() {
  dprintfx(kMessage, 0, 52, 10, "ID                       Owner      ST  Start Time Duration #Nodes\n");
  char dashes[128];
  // With the blanks the widths add up to 66, the same as a row, and the precisions keep longer
  // catalogue texts from shifting the columns. The last column is made of two pieces of three.
  std::snprintf(dashes, sizeof dashes, "%-24.24s %-10.10s %-2.2s %-11.11s %-8.8s %-3.3s%-3.3s",
                qmcatgets(catd, 14, 167, "------------------------").chars(),
                qmcatgets(catd, 14, 173, "----------").chars(), qmcatgets(catd, 14, 169, "--").chars(),
                qmcatgets(catd, 14, 168, "-----------").chars(), qmcatgets(catd, 14, 174, "--------").chars(),
                qmcatgets(catd, 14, 170, "---").chars(), qmcatgets(catd, 14, 170, "---").chars());
  print_line(dashes);
}

void DisplayStandardList(const std::vector<void*>& reservations) {
  for (void* reservation : reservations) {
    ReservationItems r;
    if (!read_standard_items(reservation, r) || !in_time_window(r.start, r.duration)) continue;
    const std::string id = trunc_reservation_id(r.id, 24);
    struct tm local = {};
    localtime_r(&r.start, &local);
    char line[256];
    // tm_mon counts from 0, hence the added 1. 4 July at 9:05 gives " 7/4  09:05", which fills the
    // 11 places under Start Time.
    std::snprintf(line, sizeof line, "%-24.24s %-10.10s %2s %2d/%-2d %02d:%02d %8d %6d", id.c_str(), r.owner,
                  reservation_state_string(r.state, 0), local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                  r.duration, static_cast<int>(list_length(r.machines)));
    print_line(line);
  }
}

void DisplayLongList(const std::vector<void*>& reservations) {
  for (void* reservation : reservations) {
    ReservationItems r;
    if (!read_all_items(reservation, r) || !in_time_window(r.start, r.duration)) continue;
    // Only this bit is tested, so other bits of query_mode may be set as well without changing the
    // form.
    if (query_mode & kRawQuery) {
      print_raw(r);
    } else {
      print_long(r);
    }
  }
}

}  // namespace qmqres
