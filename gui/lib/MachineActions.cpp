/*
 * Turns the machines window's menu choices into queries, control commands and changes of filter or
 * sort. An entry that acts on machines takes a snapshot of the selected names first and then
 * either runs at once or parks the snapshot until a question, prompt or chooser is answered.
 * Control commands meet in hostReallyControl, which adds the words for the code and hands over to
 * cmdHostControl. Filter changes write the shared HostSelectionParameters and then list again
 * through HostRefresh, while sort changes reorder the lines already held. The lists themselves are
 * global and are rebuilt by cmdStatusList and cmdResortMachineList.
 */
#include "MachineActions.h"

#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "Bridge.h"
#include "ChoiceDialogs.h"
#include "CmdUtil.h"
#include "FindManager.h"
#include "GuiState.h"
#include "HostSenders.h"
#include "JobSenders.h"
#include "MachineList.h"
#include "MainWindow.h"
#include "Messages.h"
#include "Prompts.h"
#include "Runner.h"

// The filter that was in force before the last MachineSelect. HostResetSelect copies it back, so
// there is one step of undo and no more.
int oldHostSelectionParameters = 0;

namespace {

constexpr int kSet = 33;

const char* label(int set, int number, const char* fallback) { return xq_catalogue_text(nullptr, set, number, fallback); }
// Xt hands callbacks a pointer-sized client value, and the menu entries store a small number in
// it. The cast goes through long because a direct cast from a pointer to a narrower int does not
// compile.
int client_int(XtPointer client) { return static_cast<int>(reinterpret_cast<long>(client)); }

// Redraws the machine list from the lines held, keeping the selection by machine name.
void redraw_machine_list() {
  // The list widget may not exist yet. The global lists can be filled before that, so this is a
  // normal case and not an error.
  if (machine_status == nullptr) return;
  // Entry i of both arrays must describe the same machine. That holds because cmdResortMachineList
  // rebuilds cmd_StatusStrings from cmd_StatusList in the same order. The arrays point into the
  // global strings, so nothing may change those between here and the refresh call.
  std::vector<char*> lines, keys;
  for (std::string& line : cmd_StatusStrings) lines.push_back(line.data());
  for (StatusLine* line : cmd_StatusList) keys.push_back(line->name.data());
  // Both arrays end in a null pointer, which is not counted in cmd_Nmachines.
  lines.push_back(nullptr);
  keys.push_back(nullptr);
  tkListRefresh(machine_status, lines.data(), cmd_Nmachines, keys.data());
}

// The kinds last chosen in the sort dialogue; -1 means none chosen yet. cmdResortMachineList takes
// -1 as "leave this kind alone", so a first HostSort(9) calls it with (9, -1) and the secondary
// kind in force survives.
int last_primary = -1;
int last_secondary = -1;

void sort_changed(int kind, bool primary) {
  int& last = primary ? last_primary : last_secondary;
  if (kind == last) return;
  last = kind;
  xqmill_dprintf(GUI_D_FULLDEBUG, 0, primary ? "HostSort by (%d)\n" : "Secondary HostSort by (%d)\n", kind);
  cmdResortMachineList(last_primary, last_secondary);
  // Kind 16 has no comparator, so resorting leaves the lines as the previous sort put them. A new
  // listing brings back the name order. It has to follow the resort above, which stores 16 as the
  // primary kind that the listing then applies.
  if (primary && kind == 16) cmdStatusList();
  redraw_machine_list();
}

void no_host_selected() { xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 139, "4076-025 No host is selected.\n"); }

// --- Questions ----------------------------------------------------------------------------------

// A question's pending action: what Yes runs with the machines its entry named.
struct PendingQuestion {
  int code = 0;
  MachineSnapshot names;
  // Must be set before the entry is queued, since question_yes calls it without a test. The
  // functions used here share this signature even when they ignore the code or the names.
  void (*run)(int code, const MachineSnapshot& names) = nullptr;
};
// A std::list, because the address of an entry is the client value of its dialogue and must stay
// valid while other questions are added or erased. A vector could move its entries.
std::list<PendingQuestion> pending_questions;

// Finds the entry by comparing addresses and does not read through the client value first. A
// callback for a question already answered therefore gets end() instead of touching a freed entry.
std::list<PendingQuestion>::iterator pending_of(XtPointer client) {
  for (auto it = pending_questions.begin(); it != pending_questions.end(); ++it) {
    if (&*it == client) return it;
  }
  return pending_questions.end();
}

void question_yes(Widget, XtPointer client, XtPointer) {
  auto it = pending_of(client);
  if (it == pending_questions.end()) return;
  // The entry is moved out and erased before its action runs. The action may then queue another
  // question, and a repeated Yes for this one finds nothing to run.
  PendingQuestion pending = std::move(*it);
  pending_questions.erase(it);
  pending.run(pending.code, pending.names);
}

void question_no(Widget, XtPointer client, XtPointer) {
  auto it = pending_of(client);
  if (it != pending_questions.end()) pending_questions.erase(it);
}

// Asks the question (dialogue "verify", title "Admin") and keeps what Yes runs.
void ask(int question, const char* question_text, int code, MachineSnapshot names,
         void (*run)(int, const MachineSnapshot&)) {
  // The entry has to be in the list before the dialogue is made, because its final address is
  // passed as the client value of both buttons.
  pending_questions.push_back({code, std::move(names), run});
  XtPointer client = &pending_questions.back();
  tkQuestionDialogue(toplevel, "verify", label(34, 68, "Admin"), label(34, question, question_text), question_yes,
                     client, question_no, client);
}

// The Yes action of the control questions. None of their codes takes extra words, so the extra
// text is empty.
void control_now(int code, const MachineSnapshot& names) { hostReallyControl(nullptr, code, "", names); }

// The question of each code that asks one (set 34).
struct ControlQuestion {
  // The code is the key HostControl searches by; number is the catalogue message and text its
  // fallback in ask.
  int code;
  int number;
  const char* text;
};
const ControlQuestion kQuestions[] = {
    {HOST_DRAIN_SCHEDD, 16, "DRAIN Quarrymill Schedd on the selected machines. Are you sure? "},
    {HOST_DRAIN_STARTD, 17, "DRAIN Quarrymill Startd on the selected machines. Are you sure? "},
    {HOST_RESUME_SCHEDD, 21, "RESUME Schedd on the selected machines. Are you sure? "},
    {HOST_RESUME_STARTD, 22, "RESUME Startd on the selected machines. Are you sure? "},
    {HOST_START, 11, "START Quarrymill on the selected machines. Are you sure? "},
    {HOST_DRAIN, 15, "DRAIN Quarrymill on the selected machines. Are you sure? "},
    {HOST_FLUSH, 18, "FLUSH Quarrymill on the selected machines. Are you sure? "},
    {HOST_RECONFIG, 13, "RECONFIG Quarrymill on the selected machines. Are you sure? "},
    {HOST_RECYCLE, 14, "RECYCLE Quarrymill on the selected machines. Are you sure? "},
    {HOST_STOP, 12, "STOP Quarrymill on the selected machines. Are you sure? "},
    {HOST_RESUME, 20, "RESUME Execution on the selected machines. Are you sure? "},
    {HOST_SUSPEND, 19, "SUSPEND All Jobs on the selected machines. Are you sure? "},
    {HOST_START_DRAINED, 130, "START Quarrymill DRAINED on the selected machines. Are you sure? "},
};

// The words after the host of each code ("" for start and unknown codes).
std::string control_words(int code, const std::string& extra) {
  switch (code) {
    case HOST_DRAIN_SCHEDD: return " drain schedd";
    case HOST_DRAIN_STARTD: return " drain startd";
    case HOST_RESUME_SCHEDD: return " resume schedd";
    case HOST_RESUME_STARTD: return " resume startd";
    // The event name goes through sh_word as a single word, blanks included, unlike the class list
    // below.
    case HOST_CAPTURE: return " capture " + sh_word(extra);
    case HOST_DRAIN: return " drain";
    case HOST_FLUSH: return " flush";
    case HOST_RECONFIG: return " reconfig";
    case HOST_RECYCLE: return " recycle";
    case HOST_STOP: return " stop";
    case HOST_RESUME: return " resume";
    case HOST_SUSPEND: return " suspend";
    case HOST_DRAIN_CLASS:
    case HOST_RESUME_CLASS: {
      // The class list word by word.
      std::string words = code == HOST_DRAIN_CLASS ? " drain startd" : " resume startd";
      std::string word;
      // The loop runs one step past the end so that the last word is closed as well; the size test
      // comes first and keeps extra[i] within the text. Empty words are skipped, so "a  b" with
      // two blanks gives exactly two words, each passed through sh_word on its own.
      for (size_t i = 0; i <= extra.size(); i++) {
        if (i < extra.size() && extra[i] != ' ' && extra[i] != '\t') {
          word += extra[i];
        } else if (!word.empty()) {
          words += " " + sh_word(word);
          word.clear();
        }
      }
      return words;
    }
    case HOST_START_DRAINED: return " start drained";
    default: return "";
  }
}

// --- Views --------------------------------------------------------------------------------------

constexpr const char* kNoDetails = "4076-029 Could not get details for selected machines.\n";
constexpr const char* kNoCluster = "4076-127 Cannot get requested cluster information.\n";
constexpr const char* kNoOrbis = "4076-116 Cannot get information about the Orbis system.\n";

// The snapshot, or the no-selection message of the details views and an empty snapshot.
MachineSnapshot selected_for_details() {
  MachineSnapshot names = take_machine_snapshot();
  // The message is given here, so callers merely test for an empty result and stay silent.
  if (names.empty()) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 142, "4076-028 No host is selected for details.\n");
  }
  return names;
}

// --- Capture and the filter prompts -------------------------------------------------------------

// The machines of the open capture prompt (prompts are modal: one at a time).
MachineSnapshot capture_names;

void HostCaptureCb(char* text, int) {
  // The names are taken out of the shared variable before the command runs. A moved-from vector
  // has no promised content, hence the explicit clear.
  MachineSnapshot names = std::move(capture_names);
  capture_names.clear();
  hostReallyControl(nullptr, HOST_CAPTURE, text != nullptr ? text : "", names);
}

// Shared end of the two text filters. MachineSelect has already switched the filter when the
// answer arrives, so an empty or null answer must switch it back; the old selection text is then
// kept and the list is not queried again.
void select_answered(const char* text, std::string& selection, int empty_number, const char* empty_text) {
  if (text == nullptr || text[0] == '\0') {
    HostResetSelect();
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, empty_number, empty_text);
    return;
  }
  // Stored before the refresh, because the listing compares each machine with this text.
  selection = text;
  HostRefresh();
}

void HostOpSysSelectCb(char* text, int) {
  select_answered(text, HostOpSysSelectionString, 148, "4076-034 No Operating System specified. No selection performed.\n");
}
void HostArchSelectCb(char* text, int) {
  select_answered(text, HostArchSelectionString, 149, "4076-035 No Architecture specified. No selection performed.\n");
}

// --- Sort texts -----------------------------------------------------------------------------------

const SortText kSortTexts[] = {
    {0, 41, "Machine Sort - Primary:  name \n", 54, "Machine Sort - Secondary:  name \n"},
    {5, 44, "Machine Sort - Primary:  priority \n", 57, "Machine Sort - Secondary:  priority \n"},
    {6, 42, "Machine Sort - Primary:  jobs running \n", 55, "Machine Sort - Secondary:  jobs running \n"},
    {7, 43, "Machine Sort - Primary:  active \n", 56, "Machine Sort - Secondary:  active \n"},
    {8, 45, "Machine Sort - Primary:  Startd state \n", 58, "Machine Sort - Secondary:  Startd state \n"},
    {9, 46, "Machine Sort - Primary:  load average \n", 59, "Machine Sort - Secondary:  load average \n"},
    {10, 47, "Machine Sort - Primary:  keyboard idle time \n", 60,
     "Machine Sort - Secondary:  keyboard idle time \n"},
    {11, 48, "Machine Sort - Primary:  architecture \n", 61, "Machine Sort - Secondary:  architecture \n"},
    {12, 49, "Machine Sort - Primary:  operating system \n", 62, "Machine Sort - Secondary:  operating system \n"},
    {14, 50, "Machine Sort - Primary:  jobs scheduled \n", 63, "Machine Sort - Secondary:  jobs scheduled \n"},
    {15, 51, "Machine Sort - Primary:  Schedd state \n", 64, "Machine Sort - Secondary:  Schedd state \n"},
    {16, 40, "Machine Sort - not sort\n", 65, "Machine Sort - Secondary:  No sort \n"},
    {-1, 52, "Machine Sort - Primary:  none \n", 66, "Machine Sort - Secondary:  none \n"},
};

// The row count comes from the array itself, so an added row is counted without a further change.
const SortTexts kSortTable = {kSortTexts, static_cast<int>(sizeof kSortTexts / sizeof kSortTexts[0]),
                              {0, 53, "Machine Sort - Primary:  %1$ld \n", 67, "Machine Sort - Secondary:  unknown %1$ld \n"},
                              false};

}  // namespace

void HostRefresh(Widget, XtPointer, XtPointer) {
  static bool first = true;
  // Runs once, even when the list widget does not exist yet. Setting both filters to 8 means that
  // a reset before any filter choice also leads back to all machines.
  if (first) {
    HostSelectionParameters = oldHostSelectionParameters = 8;
    host_selection_reset = HostResetSelect;
  }
  first = false;
  // Queries before the widget test, so the global lists and names are filled even while there is
  // no list to draw.
  cmdStatusList();
  if (machine_status == nullptr) return;
  redraw_machine_list();
  tkHeaderReset(machine_header);
}

void HostSort(int kind) { sort_changed(kind, true); }
void HostSort2(int kind) { sort_changed(kind, false); }

void HostFindCM(Widget, XtPointer, XtPointer) { cmdFindCM(); }
void HostFindSchedd(Widget, XtPointer, XtPointer) { cmdFindSchedd(); }
void HostFindScheduler(Widget, XtPointer, XtPointer) { cmdFindScheduler(); }

void HostLineSelect(Widget, XtPointer deselect, XtPointer) {
  if (deselect != nullptr) {
    tkListDeselectAll(machine_status);
  } else {
    tkListSelectAll(machine_status);
  }
}

// --- Views ----------------------------------------------------------------------------------------

void HostDetails(Widget, XtPointer, XtPointer) {
  MachineSnapshot names = selected_for_details();
  if (!names.empty()) tkShowLinesOrSay(cmdHostStatusLong(names), 60, 143, kNoDetails);
}

void HostAdapter(Widget, XtPointer, XtPointer) {
  MachineSnapshot names = selected_for_details();
  if (!names.empty()) {
    tkShowLinesOrSay(cmdMachineAdapters(names), 210, 240,
               "4076-100 Could not get adapter information for selected machines.\n");
  }
}

void HostMCMs(Widget, XtPointer, XtPointer) {
  MachineSnapshot names = selected_for_details();
  if (!names.empty()) tkShowLinesOrSay(cmdMachineMCMs(names), 270, 143, kNoDetails);
}

void HostResources(Widget, XtPointer, XtPointer) {
  // Having no selection is not reported here; the empty snapshot is passed on as it is.
  tkShowLinesOrSay(cmdHostResources(take_machine_snapshot()), 213, 242, "4076-162 Could not get consumable machine resources.\n");
}

void HostFloatingResources(Widget, XtPointer, XtPointer) {
  tkShowLinesOrSay(cmdHostFloatingResources(), 212, 241, "4076-161 Could not get consumable floating resources.\n");
}

void HostStatusX(Widget, XtPointer, XtPointer) { tkShowLinesOrSay(cmdHostStatusX(), 279, 313, kNoCluster); }
void HostClusters(Widget, XtPointer, XtPointer) { tkShowLinesOrSay(cmdHostClusters(), 280, 313, kNoCluster); }

void HostVersion(Widget, XtPointer, XtPointer) {
  MachineSnapshot names = take_machine_snapshot();
  if (names.empty()) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 145, "4076-031 No host selected for Version.\n");
    return;
  }
  tkShowLinesOrSay(cmdHostVersion(names), 93, 146, "4076-032 Could not get Version for selected machines.\n");
}

void HostOBInfo(Widget, XtPointer, XtPointer) { tkShowLinesOrSay(cmdMachineOB("qmstatus -b "), 295, 326, kNoOrbis); }
void HostOBDetails(Widget, XtPointer, XtPointer) { tkShowLinesOrSay(cmdMachineOB("qmstatus -b -l "), 296, 326, kNoOrbis); }
void HostOBBasePartitions(Widget, XtPointer, XtPointer) {
  tkShowLinesOrSay(cmdMachineOB("qmstatus -B all "), 299, 326, kNoOrbis);
}
void HostOBPartitions(Widget, XtPointer, XtPointer) { tkShowLinesOrSay(cmdMachineOB("qmstatus -P all "), 298, 326, kNoOrbis); }

// --- Control --------------------------------------------------------------------------------------

void HostControl(Widget widget, XtPointer code_value, XtPointer) {
  int code = client_int(code_value);
  MachineSnapshot names = take_machine_snapshot();
  if (names.empty()) {
    // RECONFIG is the one code that goes ahead with no machine selected, with an empty name list.
    // The other codes stop with a message.
    if (code != HOST_RECONFIG) {
      no_host_selected();
      return;
    }
    // The whole cluster, without a question.
    hostReallyControl(widget, code, "", names);
    return;
  }
  // The table doubles as the list of codes accepted here. The search is made even when prompting
  // is off, so a code without a row, such as HOST_CAPTURE, does nothing in either case.
  const ControlQuestion* question = nullptr;
  for (const ControlQuestion& each : kQuestions) {
    if (each.code == code) question = &each;
  }
  if (question == nullptr) return;
  if (app_data.prompt) {
    // The names are moved into the pending entry, so the function must return here and not reach
    // the direct call below. With HOST_DRAIN, Yes later runs control_now, which adds " drain" for
    // the same names.
    ask(question->number, question->text, code, std::move(names), control_now);
    return;
  }
  hostReallyControl(widget, code, "", names);
}

// The end of both the direct and the confirmed path. The widget is not used, which is why the
// delayed callers can pass null.
void hostReallyControl(Widget, int code, const std::string& extra, const std::vector<std::string>& names) {
  cmdHostControl(code, control_words(code, extra), names);
}

void HostControlClass(Widget widget, XtPointer code_value, XtPointer) {
  int code = client_int(code_value);
  MachineSnapshot names = take_machine_snapshot();
  if (names.empty()) {
    no_host_selected();
    return;
  }
  // The chooser gets the snapshot and the code; the classes picked there become the extra text
  // that control_words splits.
  tkSelectClass(widget, code, names);
}

void HostCapture(Widget, XtPointer, XtPointer) {
  MachineSnapshot names = take_machine_snapshot();
  if (names.empty()) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 150, "4076-036 No host selected for Capture\n");
    return;
  }
  // The prompt's callback receives just the text and a number, so the machines wait in
  // capture_names. They must be stored before the prompt opens.
  capture_names = std::move(names);
  tkPrompt(toplevel, 149, "", HostCaptureCb, nullptr, nullptr, label(34, 61, "Capture Account Data"), 150);
}

namespace {

// Ignores both arguments: the command carries -g in place of host names, and the menu entry queues
// an empty snapshot.
void start_all(int, const MachineSnapshot&) {
  tkSystem("qmctl -g start");
  xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 78, "Restarting Quarrymill on all Machines.\n");
}

void stop_all(int, const MachineSnapshot&) {
  tkSystem("qmctl -g stop");
  xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 39, "Stopping Quarrymill on all Machines.\n");
}

// Serves as the Yes action and as the direct path of HostPurge. The refresh queries the machines
// again after the purge.
void purge_now(int, const MachineSnapshot& names) {
  cmdHostPurge(names);
  HostRefresh();
}

}  // namespace

// Start All and Stop All ask their question whatever app_data.prompt says, unlike HostControl and
// HostPurge.
void HostStartAll(Widget, XtPointer, XtPointer) { ask(23, "Start ALL machines. Are you sure?", 0, {}, start_all); }
void HostStopAll(Widget, XtPointer, XtPointer) { ask(24, "Stop ALL machines. Are you sure?", 0, {}, stop_all); }

void HostPurge(Widget, XtPointer, XtPointer) {
  MachineSnapshot names = take_machine_snapshot();
  if (names.empty()) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 141, "4076-027 No machines selected.  No machines will be purged.\n");
    return;
  }
  if (app_data.prompt) {
    ask(154, "Purge schedd on selected machines. Are you sure?", 0, std::move(names), purge_now);
    return;
  }
  purge_now(0, names);
}

void StartTG(Widget, XtPointer, XtPointer) { tkSystem("qmtg"); }

// --- Filter and sort ------------------------------------------------------------------------------

void HostResetSelect() { HostSelectionParameters = oldHostSelectionParameters; }

void MachineSelect(Widget, XtPointer filter_value, XtPointer) {
  int filter = client_int(filter_value);
  // The old value must be saved before the new one is written. With 8 in force, choosing 9 gives
  // old 8 and current 9; an empty answer to the prompt then restores 8.
  oldHostSelectionParameters = HostSelectionParameters;
  HostSelectionParameters = filter;
  host_selection_reset = HostResetSelect;
  // The value 2 makes the prompt's Cancel restore the machine filter.
  XtPointer machine_reset = reinterpret_cast<XtPointer>(2);
  // Filters 9 and 10 need a text, so the refresh waits for select_answered. The other filters
  // refresh at once.
  if (filter == 9) {
    tkPrompt(toplevel, 110, HostOpSysSelectionString.c_str(), HostOpSysSelectCb, nullptr, machine_reset,
             label(34, 59, "Select by Operating System"), 111);
  } else if (filter == 10) {
    tkPrompt(toplevel, 112, HostArchSelectionString.c_str(), HostArchSelectCb, nullptr, machine_reset,
             label(34, 60, "Select by Architecture"), 113);
  } else {
    HostRefresh();
  }
}

void MachineShowQueryParms(Widget, XtPointer, XtPointer) {
  // The numbers are those tested by passes_filter in the machine list. A value without a case,
  // such as the initial 0, shows no message.
  switch (HostSelectionParameters) {
    case 1: xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 71, "All Down Machines are displayed\n"); break;
    case 2: xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 72, "All Machines Not Down are displayed\n"); break;
    case 3: xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 73, "All Flushed Machines are displayed\n"); break;
    case 4: xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 74, "All Suspended Machines are displayed\n"); break;
    case 5: xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 75, "All Drained Machines are displayed\n"); break;
    case 6:
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 76,
                     "All Machines in the Flush, Drain or Suspend state are displayed\n");
      break;
    case 7:
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 77,
                     "All Machines not in the Flush, Drain or Suspend state are displayed\n");
      break;
    case 8: xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 68, "All Machines are displayed\n"); break;
    case 9:
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 69, "Machines with the %s operating system are displayed\n",
                     HostOpSysSelectionString.c_str());
      break;
    case 10:
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 70, "Machines with %s Architecture are displayed\n",
                     HostArchSelectionString.c_str());
      break;
    default: break;
  }
}

void MachineSetSort(Widget, XtPointer, XtPointer) { tkCreate_HostSort_Window(); }

void MachineShowSort(Widget, XtPointer, XtPointer) {
  // Shows the kinds in force and not last_primary and last_secondary, which stay -1 until the
  // dialogue has been used.
  show_sort_text(kSortTable, MachineSortParametersPrimary, true);
  show_sort_text(kSortTable, MachineSortParametersSecondary, false);
}

void UserMachineDefined(Widget, XtPointer number, XtPointer) {
  run_user_option(client_int(number), app_data.userMachine, cmdUserMachineCommand);
}
