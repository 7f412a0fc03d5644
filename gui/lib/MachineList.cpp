/*
 * Queries the machines, keeps one StatusLine per machine and produces the sorted text lines that
 * the window shows. cmdStatusList drops the old lines, reads the reply through
 * cmd_get_statusline_from_obj and passes_filter, and ends in complete_listing whether or not the
 * query worked. That step adds placeholders, sorts, formats and sets the counts.
 * cmdResortMachineList can also run alone, on the lines already held. The StatusLine objects
 * belong to owned_lines and the public lists hold plain pointers to them, so such a pointer is
 * valid until the next listing.
 */
#include "MachineList.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Bridge.h"
#include "GuiState.h"
#include "ListHeaders.h"
#include "ListOrder.h"
#include "MachineActions.h"
#include "Menus.h"
#include "Messages.h"
#include "qm/QueryApi.h"

// Every machine of the last listing, whatever the filter. The reported ones come first in name
// order, followed by the placeholders for configured machines that were not reported.
std::vector<StatusLine*> cmd_WholeStatusList;
// The lines that are shown: a subset of the whole list, sharing its objects. Sorting reorders this
// vector and leaves the whole list as it is.
std::vector<StatusLine*> cmd_StatusList;
// The text of cmd_StatusList, index for index. Whoever reorders that list must rebuild this one
// too, as cmdResortMachineList does.
std::vector<std::string> cmd_StatusStrings;
int cmd_Nmachines = 0;
std::vector<std::string> all_machine_names;
int cmd_NallMachines = 0;
// The filter number, 1 to 10 from the menu. The initial 0 lets each reported machine through but
// shows no placeholders, which 8 does.
int HostSelectionParameters = 0;
std::string HostOpSysSelectionString;
std::string HostArchSelectionString;

namespace {

constexpr int kSet = 33;
constexpr int kMaxIdle = 9999;
// Whether the next failure to create a query reconfigures (set by every listing that got a query).
bool reconfigure_next = true;
// The owner of every line of the whole list.
std::vector<std::unique_ptr<StatusLine>> owned_lines;

// Takes the new line into the whole list (and its owner).
void keep_line(StatusLine* line) {
  // The line must come from new and have no other owner, because owned_lines deletes it at the
  // next listing.
  owned_lines.emplace_back(line);
  cmd_WholeStatusList.push_back(line);
}

// qsort passes the address of an array element, and the elements are themselves pointers, so one
// step of indirection is taken off here.
const StatusLine* line_of(const void* pointer) { return *static_cast<StatusLine* const*>(pointer); }

using list_order::ascending;
using list_order::bytewise;

using list_order::Comparator;

// The machine sort kinds 0 to 17; a null entry has no comparator.
const Comparator kMachineCompare[18] = {
    cmdMachineNameCompare,  nullptr,  nullptr, nullptr, nullptr,
    cmdMachinePriorityCompare, cmdMachineRunCompare, cmdMachineActiveCompare,
    cmdMachineStateCompare, cmdMachineLdavgCompare, cmdMachineKbdIdleCompare,
    cmdMachineArchCompare,  cmdMachineOpsysCompare, nullptr, cmdMachineQueueCompare,
    cmdMachineScheddCompare, nullptr, nullptr};
constexpr int kNoSort = 16;

// A kind outside 0 to 17 and a null table entry give the same null result: 4, 13 and 42 are all
// unrecognized. kNoSort is null as well, so callers must test for it first.
Comparator comparator_of(int kind) { return kind >= 0 && kind < 18 ? kMachineCompare[kind] : nullptr; }

// Whether the line passes the machine filter in force.
bool passes_filter(const StatusLine& line) {
  const std::string& state = line.startd_state;
  // The filters 1 to 7 look at the startd state alone, with exact case. "Drain" does not occur in
  // a line that was read, because it has been turned into "Drained" or "Draining" by then. A
  // "Down" machine passes filter 7, which leaves out just the flush, suspend and drain states.
  bool down = state == "Down";
  bool flush = state == "Flush", suspend = state == "Suspend";
  bool drain = state == "Drained" || state == "Draining";
  switch (HostSelectionParameters) {
    case 1: return down;
    case 2: return !down;
    case 3: return flush;
    case 4: return suspend;
    case 5: return drain;
    case 6: return suspend || drain || flush;
    case 7: return !(suspend || drain || flush);
    case 9: return line.opsys == HostOpSysSelectionString;
    case 10: return line.arch == HostArchSelectionString;
    default: return true;
  }
}

// Placeholders go by this test and not by passes_filter. They are marked "Down", so they appear
// among the down machines and among all machines; with another filter they are kept in the whole
// list alone.
bool shows_placeholders() { return HostSelectionParameters == 1 || HostSelectionParameters == 8; }

// A text column: one blank and the value left-aligned and cut to the width.
void put_text(std::string& out, const std::string& value, unsigned width) {
  // Cutting first guarantees that the text is no longer than the width, so the unsigned
  // subtraction below cannot wrap. "Run" in width 5 gives a blank, "Run" and two more blanks.
  std::string text = value.substr(0, width);
  out += ' ';
  out += text;
  out.append(width - text.size(), ' ');
}

// A number column: one blank and the value right-aligned in the width.
void put_number(std::string& out, const std::string& value, unsigned width) {
  out += ' ';
  // A number is not cut, since a shortened number would mislead: "12345" in width 3 widens the
  // line instead. The test also keeps the unsigned subtraction from wrapping.
  if (value.size() < width) out.append(width - value.size(), ' ');
  out += value;
}

// The caller must free the text. Null can mean a failure or a missing value, so rc has to be
// checked to tell them apart.
char* text_datum(void* machine, int code, int& rc) {
  char* text = nullptr;
  rc = qm_get_data(machine, code, &text);
  return rc == 0 ? text : nullptr;
}

void free_lines() {
  // The pointer lists are emptied together with their owner, so no dangling pointer stays in them.
  // The formatted strings and the name list are copies and last until complete_listing replaces
  // them.
  cmd_WholeStatusList.clear();
  cmd_StatusList.clear();
  owned_lines.clear();
}

// A placeholder appended to the whole list, and to the shown lines when the filter shows them.
void add_placeholder(const char* name) {
  StatusLine* line = dummy_status_line(name);
  keep_line(line);
  if (shows_placeholders()) cmd_StatusList.push_back(line);
}

// Follows the administrator flag of the reply on a cluster with the cluster-technology security.
void follow_administrator(QmQueryHandle* query) {
  // With another mechanism, or none, the administrator flags are left untouched.
  const char* mechanism = config_info.security_mechanism;
  if (mechanism == nullptr || strcasecmp(mechanism, "HCSEC") != 0) return;
  bool administrator = xq_get_administrator(query) != 0;
  // The menus are switched on a change alone, not at each refresh. The three flags are set
  // together so that they agree.
  if (administrator && config_info.is_admin == 0) {
    Is_Marbek_Administrator = config_info.is_admin = this_user.administrator = 1;
    tkSensitizeAdmin(true);
  } else if (!administrator && config_info.is_admin != 0) {
    Is_Marbek_Administrator = config_info.is_admin = this_user.administrator = 0;
    tkSensitizeAdmin(false);
  }
}

// An Xt timeout fires once, so each retry has to be scheduled anew by reconfigure.
void retry_listing(XtPointer, XtIntervalId*) { HostRefresh(); }

// No query object: the configuration is read again once, with a retry 5 seconds later; a failure
// that follows a failure only reports.
void reconfigure(const char* central_manager) {
  xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 167, "4076-058 Error receiving machine data.\n");
  xqmill_dprintf(GUI_D_FULLDEBUG, 0, "qm_query(MACHINES) did not return an object.\n");
  const char* asked = "the central manager";
  // The first failure reads the configuration again and sets a timer; if the retry fails too, it
  // is just reported and sets no further timer. Once a listing gets a query object again,
  // cmdStatusList sets the flag and the next failure starts over.
  if (reconfigure_next) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 159,
                   "4076-049 Could not connect to %1$s on %2$s. Will reconfig xqmill and retry.\n", asked,
                   central_manager);
    xq_read_configuration();
    init_params();
    xq_get_builder_config(MyUserName);
    // Without an application context there is no timer to set, and the retry is left to the next
    // refresh.
    if (AppContext != nullptr) XtAppAddTimeOut(AppContext, 5000, retry_listing, nullptr);
    reconfigure_next = false;
  } else {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 160, "4076-050 Could not connect to %1$s on %2$s. Will retry later.\n",
                   asked, central_manager);
  }
}

// Reads the machine objects of the query into the lists (step 7 of the listing).
void read_machines(void* machine, QmQueryHandle* query) {
  for (; machine != nullptr; machine = qm_next_obj(query)) {
    // Held by a unique_ptr while it is being filled, so the early returns below free a half-read
    // line.
    auto line = std::make_unique<StatusLine>();
    if (cmd_get_statusline_from_obj(machine, *line) != 0) {
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 157, "4076-047 Cannot read machine information from central manager.\n");
      // Reading ends at the first bad object, and an empty name ends it as well. The machines kept
      // so far stay in the lists.
      return;
    }
    if (line->name.empty()) return;
    // Ownership passes to owned_lines first; the shown list then shares the same pointer.
    StatusLine* kept = line.release();
    keep_line(kept);
    if (passes_filter(*kept)) cmd_StatusList.push_back(kept);
  }
}

// Step 8: placeholders, the name order, the sort and the name list.
void complete_listing() {
  bool local = X_option.empty();
  // Taken before a placeholder is added, because it decides which of the two placeholder rules
  // applies.
  bool read_any = !cmd_WholeStatusList.empty();
  // When a local listing brought nothing, the first central manager stands alone as a "Down"
  // machine.
  if (local && !read_any && config_info.cm_first != nullptr) add_placeholder(config_info.cm_first);
  // Name order is the base order that remains visible when no sort is in force.
  qsort(cmd_WholeStatusList.data(), cmd_WholeStatusList.size(), sizeof(StatusLine*), status_compare);
  qsort(cmd_StatusList.data(), cmd_StatusList.size(), sizeof(StatusLine*), status_compare);
  if (local && read_any) {
    // Configured machines the central manager did not report; names compare as the library's
    // machine names do (a section's short name finds the reported full name).
    size_t reported = cmd_WholeStatusList.size();
    for (int i = 0; i < config_info.machine_count; i++) {
      const char* name = config_info.machines[i];
      bool found = false;
      for (size_t j = 0; j < reported && !found; j++) {
        found = xq_machine_name_compare(cmd_WholeStatusList[j]->name.c_str(), name) == 0;
      }
      if (!found) add_placeholder(name);
    }
  }
  cmd_Nmachines = static_cast<int>(cmd_StatusList.size());
  // Passes the kinds already in force, so this call sorts and rebuilds the text lines,
  // placeholders included.
  cmdResortMachineList(MachineSortParametersPrimary, MachineSortParametersSecondary);
  cmd_NallMachines = static_cast<int>(cmd_WholeStatusList.size());
  all_machine_names.clear();
  for (const StatusLine* line : cmd_WholeStatusList) all_machine_names.push_back(line->name);
}

}  // namespace

const char* status_shorten(const char* text) {
  struct Short {
    const char* state;
    const char* shown;
  };
  static const Short kShort[] = {{"Avail", "Avail"},       {"Running", "Run"},   {"Busy", "Busy"},
                                 {"Suspend", "Suspnd"},    {"Killed", "Kill"},   {"Checkpointing", "Ckpt"},
                                 {"Idle", "Idle"},         {"Down", "Down"},     {"None", "None"},
                                 {"Flush", "Flush"},       {"Drained", "Drned"}, {"Draining", "Drning"},
                                 {"Reserved", "Resrvd"}};
  if (text == nullptr) return "(?\?\?)";
  for (const Short& entry : kShort) {
    if (strcasecmp(text, entry.state) == 0) return entry.shown;
  }
  return "(?\?\?)";
}

// The caller owns the returned line, and the name must not be null.
StatusLine* dummy_status_line(const char* name) {
  auto* line = new StatusLine;
  line->name = name;
  line->startd_state = "Down";
  line->schedd_state = "Down";
  char* arch = xq_get_arch(name);
  char* opsys = xq_get_opsys(name);
  // Null and empty answers both become "(Unknown)". The text is copied into the line, so both
  // buffers can be freed below.
  line->arch = arch != nullptr && arch[0] != '\0' ? arch : "(Unknown)";
  line->opsys = opsys != nullptr && opsys[0] != '\0' ? opsys : "(Unknown)";
  free(arch);
  free(opsys);
  // A negative value makes format_status_gui leave this column blank.
  line->nw = -1;
  return line;
}

// Returns 0, or the code of the first item that could not be read. The line is then partly filled
// and should be dropped, as read_machines does.
int cmd_get_statusline_from_obj(void* machine, StatusLine& line) {
  int rc = 0;
  // Captures rc by reference, so it logs and returns the code of the call that has just failed.
  auto failed = [&](const char* item) {
    xqmill_dprintf(GUI_D_FULLDEBUG, 0, "cmd_get_statusline_from_obj: rc = %ld trying to get %s\n", static_cast<long>(rc),
                   item);
    return rc;
  };
  char* text = text_datum(machine, QM_DATA_MACHINE_NAME, rc);
  if (rc != 0) return failed("name");
  line.name = text != nullptr ? text : "";
  free(text);
  if ((rc = qm_get_data(machine, QM_DATA_MACHINE_CPUS, &line.cpus)) != 0) return failed("cpus");
  int schedd_code = 0;
  if ((rc = qm_get_data(machine, QM_DATA_MACHINE_SCHEDD_STATE, &schedd_code)) != 0) return failed("schedd state");
  char* state = xq_ScheddStateToChar(schedd_code);
  line.schedd_state = state;
  free(state);
  line.schedd_avail = line.schedd_state != "Down" ? 1 : 0;
  if ((rc = qm_get_data(machine, QM_DATA_MACHINE_SCHEDD_QUEUE, &line.schedd_queue)) != 0) return failed("schedd jobq");
  if ((rc = qm_get_data(machine, QM_DATA_MACHINE_SCHEDD_RUNNING, &line.schedd_running)) != 0) {
    return failed("schedd running jobs");
  }
  if ((rc = qm_get_data(machine, QM_DATA_MACHINE_STARTD_RUNNING, &line.startd_running)) != 0) {
    return failed("startd running jobs");
  }
  text = text_datum(machine, QM_DATA_MACHINE_STARTD_STATE, rc);
  if (rc != 0) return failed("startd state");
  line.startd_state = text != nullptr ? text : "";
  free(text);
  // Needs startd_running, which is why that count is read earlier. "Drain" with 2 running jobs
  // becomes "Draining", and with 0 it becomes "Drained".
  if (line.startd_state == "Drain") line.startd_state = line.startd_running != 0 ? "Draining" : "Drained";
  line.startd_avail = line.startd_state != "Down" ? 1 : 0;
  if ((rc = qm_get_data(machine, QM_DATA_MACHINE_LOAD_AVG, &line.load_avg)) != 0) return failed("load average");
  if ((rc = qm_get_data(machine, QM_DATA_MACHINE_KBD_IDLE, &line.kbd_idle)) != 0) return failed("keyboard idle");
  text = text_datum(machine, QM_DATA_MACHINE_ARCH, rc);
  if (rc != 0) return failed("architecture");
  line.arch = text != nullptr ? text : "";
  free(text);
  text = text_datum(machine, QM_DATA_MACHINE_OPSYS, rc);
  if (rc != 0) return failed("opsys");
  line.opsys = text != nullptr ? text : "";
  free(text);
  xq_get_machine(machine, line);
  // The cluster name is what follows the first four characters of X_option, so a value of 7
  // characters gives its last 3. With four or fewer, the configured local cluster is used, or an
  // empty text.
  line.local_cluster = X_option.size() > 4 ? X_option.substr(4)
                                           : (config_info.local_cluster != nullptr ? config_info.local_cluster : "");
  return 0;
}

// Ignores case like cmdMachineNameCompare, but logs each comparison and gives the raw strcasecmp
// result, whose sign is all that qsort needs.
int status_compare(const void* a, const void* b) {
  const StatusLine* first = line_of(a);
  const StatusLine* second = line_of(b);
  xqmill_dprintf(GUI_D_FULLDEBUG, 0, "status_compare: %s %s\n", first->name.c_str(), second->name.c_str());
  return strcasecmp(first->name.c_str(), second->name.c_str());
}

int cmdMachineNameCompare(const void* a, const void* b) {
  int order = strcasecmp(line_of(a)->name.c_str(), line_of(b)->name.c_str());
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}
int cmdMachinePriorityCompare(const void* a, const void* b) { return ascending(line_of(a)->priority, line_of(b)->priority); }
int cmdMachineRunCompare(const void* a, const void* b) {
  return ascending(line_of(a)->startd_running, line_of(b)->startd_running);
}
int cmdMachineActiveCompare(const void* a, const void* b) {
  return ascending(line_of(a)->schedd_running, line_of(b)->schedd_running);
}
// Sorts by the full state stored in the line and not by the short word shown in the column.
int cmdMachineStateCompare(const void* a, const void* b) { return bytewise(line_of(a)->startd_state, line_of(b)->startd_state); }
int cmdMachineLdavgCompare(const void* a, const void* b) { return ascending(line_of(a)->load_avg, line_of(b)->load_avg); }
int cmdMachineKbdIdleCompare(const void* a, const void* b) { return ascending(line_of(a)->kbd_idle, line_of(b)->kbd_idle); }
int cmdMachineArchCompare(const void* a, const void* b) { return bytewise(line_of(a)->arch, line_of(b)->arch); }
int cmdMachineOpsysCompare(const void* a, const void* b) { return bytewise(line_of(a)->opsys, line_of(b)->opsys); }
int cmdMachineQueueCompare(const void* a, const void* b) {
  return ascending(line_of(a)->schedd_queue, line_of(b)->schedd_queue);
}
int cmdMachineScheddCompare(const void* a, const void* b) {
  return bytewise(line_of(a)->schedd_state, line_of(b)->schedd_state);
}

std::string format_status_gui(const StatusLine* line) {
  // A null line asks for the header, cut to the same maximum length as the machine lines.
  if (line == nullptr) return machine_header_line().substr(0, kMachineLineMax);
  const unsigned* width = MachColumnLen;
  // The name is the one column without a leading blank, so it is built here and the loop starts at
  // column 1.
  std::string out = line->name.substr(0, width[MACH_NAME]);
  out.append(width[MACH_NAME] - out.size(), ' ');
  auto number = [](long long value) { return std::to_string(value); };
  for (int column = 1; column < kMachineColumns; column++) {
    unsigned w = width[column];
    // Width 0 hides a column entirely, its separating blank included.
    if (w == 0) continue;
    switch (column) {
      case MACH_CPU: put_number(out, number(line->cpus), w); break;
      case MACH_SCHEDSTATE: put_text(out, status_shorten(line->schedd_state.c_str()), w); break;
      case MACH_SCA: put_number(out, number(line->schedd_avail), w); break;
      case MACH_INQ: put_number(out, number(line->schedd_queue), w); break;
      case MACH_ACT: put_number(out, number(line->schedd_running), w); break;
      case MACH_STARTDSTATE: put_text(out, status_shorten(line->startd_state.c_str()), w); break;
      case MACH_STA: put_number(out, number(line->startd_avail), w); break;
      case MACH_RUN: put_number(out, number(line->startd_running), w); break;
      case MACH_LDAVG: {
        char text[64];
        snprintf(text, sizeof text, "%.2f", line->load_avg);
        put_number(out, text, w);
        break;
      }
      // Idle times above 9999 are shown as 9999; the line keeps the real value, which the sort
      // uses.
      case MACH_IDLE: put_number(out, number(line->kbd_idle > kMaxIdle ? kMaxIdle : line->kbd_idle), w); break;
      case MACH_ARCH: put_text(out, line->arch, w); break;
      case MACH_OPSYS: put_text(out, line->opsys, w); break;
      case MACH_MT: put_number(out, number(line->max_starters), w); break;
      case MACH_NFW: put_number(out, line->nw < 0 ? "" : number(line->nw), w); break;
      case MACH_D: put_number(out, number(line->free_disk), w); break;
      case MACH_M: put_number(out, number(line->memory), w); break;
      case MACH_V: put_number(out, number(line->swap), w); break;
      case MACH_CM: put_number(out, number(line->custom), w); break;
      case MACH_LOCAL_CLUSTER: put_text(out, line->local_cluster, w); break;
      default: break;
    }
    // Stops once the line is full. The column just added may have overshot the limit, so the cut
    // after the loop is still needed.
    if (out.size() >= kMachineLineMax) break;
  }
  if (out.size() > kMachineLineMax) out.resize(kMachineLineMax);
  return out;
}

void cmdResortMachineList(int primary, int secondary) {
  // -1 leaves a kind as it is. Both kinds are then read back, so the sort below works with the
  // values in force.
  if (primary != -1) MachineSortParametersPrimary = primary;
  if (secondary != -1) MachineSortParametersSecondary = secondary;
  primary = MachineSortParametersPrimary;
  secondary = MachineSortParametersSecondary;
  // The text is rebuilt at the end on every path, even when a kind is not recognized, so it
  // matches the list again on return.
  cmd_StatusStrings.clear();
  std::vector<StatusLine*>& lines = cmd_StatusList;
  Comparator first = comparator_of(primary);
  bool sorted = false;
  if (primary == kNoSort) {
  } else if (first == nullptr) {
    // The lines stay in the order of the query.
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 182, "4076-074 Unrecognized primary machine sort request: %1$ld.\n",
                   static_cast<long>(primary));
  } else {
    qsort(lines.data(), lines.size(), sizeof(StatusLine*), first);
    sorted = true;
  }
  // A secondary sort makes sense just within groups that a primary sort has formed, so it is
  // skipped when the primary step did not sort.
  if (sorted && secondary != -1 && secondary != kNoSort) {
    Comparator second = comparator_of(secondary);
    if (second == nullptr) {
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 183,
                     "4076-075 Unrecognized secondary machine sort request: %1$ld.\n", static_cast<long>(secondary));
    } else if (secondary == primary) {
      xqmill_dprintf(GUI_D_FULLDEBUG, 0, "Primary = Secondary (Ignored)\n");
    } else {
      // Every run of lines equal by the primary key is ordered by the secondary key.
      size_t start = 0;
      // Running i up to the size closes the last run, and the size test comes before lines[i] is
      // read. With primary keys A A B B B, i = 2 closes a run of two and i = 5 a run of three. An
      // empty list does not enter the loop.
      for (size_t i = 1; i <= lines.size(); i++) {
        if (i < lines.size() && first(&lines[start], &lines[i]) == 0) continue;
        // Sorting inside the run keeps the primary order intact. A run of one line needs no sort.
        if (i - start > 1) qsort(&lines[start], i - start, sizeof(StatusLine*), second);
        start = i;
      }
    }
  }
  for (const StatusLine* line : lines) cmd_StatusStrings.push_back(format_status_gui(line));
}

void cmdStatusList() {
  const char* target = Override_Host != nullptr ? Override_Host : CM_connected;
  free_lines();
  QmQueryHandle* query = xq_query(QM_KIND_OF_MACHINES);
  if (query == nullptr) {
    reconfigure(target != nullptr ? target : "");
    // Still needed without a query object: the old lines are gone, so the counts and the text must
    // be rebuilt. The return skips the release calls, as there is no handle to release.
    complete_listing();
    return;
  }
  reconfigure_next = true;
  if (qm_set_request(query, 1, nullptr, 1) != 0) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 167, "4076-058 Error receiving machine data.\n");
    xqmill_dprintf(GUI_D_FULLDEBUG, 0, "qm_set_request error is %1$ld.\n", -1L);
  } else {
    int count = 0, error = 0;
    void* machine = xq_get_objs(query, 2, target, &count, &error);
    if (error != 0) {
      if (config_info.dce_enabled) {
        int life = xq_get_dce_cred_life();
        // A life of 0 or less is reported as expired, 1 to 299 seconds gives a warning with the
        // number, and 300 or more gives no message.
        if (life <= 0) {
          xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 279, "Your DCE credentials have expired.\n");
        } else if (life <= 299) {
          xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 280, "Your DCE credentials expire in %1$d seconds.\n", life);
        }
      }
      // -6 means that no machine matched, which is logged and not shown to the user as an error.
      if (error == -6) {
        xqmill_dprintf(GUI_D_FULLDEBUG, 0, "No machine objects meet request.\n");
      } else {
        xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 167, "4076-058 Error receiving machine data.\n");
        xqmill_dprintf(GUI_D_FULLDEBUG, 0, "qm_get_objs error is %1$ld.\n", static_cast<long>(error));
      }
    } else {
      follow_administrator(query);
      read_machines(machine, query);
    }
  }
  complete_listing();
  // The lines hold copies of the names and states, so they outlive the objects. The objects are
  // freed while the handle still exists.
  qm_free_objs(query);
  qm_deallocate(query);
}
