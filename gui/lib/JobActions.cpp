/*
 * Turns the entries of the jobs window into commands, pop-ups, filters and sorts. A command entry
 * goes through run_action: the selected steps are copied at once, an optional question and an
 * optional prompt follow as separate callbacks, and send builds the command line, picks the sender
 * and arms a timed refresh. Between callbacks the steps wait in pending lists, whose entries are
 * found again by their address. Filters change a shared kind and selection text and query the list
 * again; a refused answer goes back to the previous kind. The first refresh takes its filter from
 * the application resources.
 */
#include "JobActions.h"

#include <Xm/SelectioB.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "Accounting.h"
#include "Bridge.h"
#include "ChoiceDialogs.h"
#include "CmdUtil.h"
#include "GroupDefault.h"
#include "GuiState.h"
#include "JobList.h"
#include "JobSenders.h"
#include "MachineList.h"
#include "MainWindow.h"
#include "Messages.h"
#include "Prompts.h"
#include "Runner.h"
#include "qm/Log.h"
#include "qm/QueryApi.h"
#include "qm/Version.h"

// The mode of the latest Order by User entry: JobOrderUser sets it before its prompt opens and
// JobOrderUserCb reads it, as the prompt is given no mode to hand back.
int JobOrderUserSelection = 0;

namespace {

constexpr int kSet = 33;
constexpr unsigned long kActionRefreshMs = 1000;
constexpr unsigned long kCheckpointRefreshMs = 7000;

// True until set_up_filter has run. It is cleared even when the set-up finds nothing to query, so
// the resources are read only once.
bool first_refresh = true;
// Timers armed by arm_job_refresh that have not fired: two quick commands make it 2, and each
// refresh_fired takes one off.
int armed_refreshes = 0;

const char* label(int set, int number, const char* fallback) { return xq_catalogue_text(nullptr, set, number, fallback); }

// --- The list refresh --------------------------------------------------------------------------

// The resource's text, or the value of its placeholder word.
std::string selection_text(const char* resource, const char* placeholder, const std::string& value) {
  // A missing resource counts as the placeholder. With "yourname" or no resource the user's own
  // name is used, while "ops1" is taken as it stands; the comparison heeds case.
  if (resource == nullptr) return value;
  return strcmp(resource, placeholder) == 0 ? value : std::string(resource);
}

std::string default_group() {
  // The group name is a heap copy, freed once it is in the string; a null, for no group found,
  // becomes the empty string.
  char* group = cmdGetGroupDefault(MyUserName);
  std::string copy = group != nullptr ? group : "";
  free(group);
  return copy;
}

// The first call's filter set-up; false when its text gives nothing to query.
bool set_up_filter() {
  first_refresh = false;
  JobUserSelectionString = selection_text(app_data.job_select_name, "yourname", MyUserName);
  JobHostSelectionString = selection_text(app_data.job_select_machine, "yourmachine", xq_official_host_name());
  JobGroupSelectionString =
      app_data.job_select_group != nullptr && strcmp(app_data.job_select_group, "yourgroup") != 0
          ? std::string(app_data.job_select_group)
          : default_group();
  // Both kinds start equal, so that JobResetSelect has a kind to go back to before JobSelect has
  // ever run.
  JobSelectionParameters = oldJobSelectionParameters = app_data.job_filter;
  job_selection_reset = JobResetSelect;
  int filter = JobSelectionParameters;
  // The ranges are those of selection_string_of: users 0 to 2, machines 3 to 5, groups 10 to 12. A
  // text that the parser turns down with 0 makes JobRefresh stop before the query.
  if (filter >= 0 && filter <= 2) return cmdParseQueryParms(JobUserSelectionString.c_str()) != 0;
  if (filter >= 3 && filter <= 5) return cmdParseQueryParms(JobHostSelectionString.c_str()) != 0;
  if (filter >= 10 && filter <= 12) return cmdParseQueryParms(JobGroupSelectionString.c_str()) != 0;
  if (filter == 6) JobSelectionParameters = 9;  // no step identifiers yet: every job
  // Reached by the kinds without a selection text, and by 6 once it has become 9; they are parsed
  // with null, as JobSelect does for 7 to 9.
  cmdParseQueryParms(nullptr);
  return true;
}

// Redraws the job list from the lines held.
void redraw_job_list() {
  if (job_status == nullptr) return;
  // The table points into the strings of cmd_ProcStrings, so it holds only while they are
  // unchanged. Its closing null is not part of the count passed on.
  std::vector<char*> lines;
  for (std::string& line : cmd_ProcStrings) lines.push_back(line.data());
  lines.push_back(nullptr);
  tkListRefresh(job_status, lines.data(), static_cast<int>(cmd_ProcStrings.size()));
}

void refresh_fired(XtPointer, XtIntervalId*) {
  armed_refreshes--;
  JobRefresh();
}

// --- Actions that send a command ----------------------------------------------------------------

enum class Sender { All, OneByOne, Move };
// How a typed value is checked in prompt_or_send: NoPrompt asks for nothing, Text has no
// validator, and Digits and Signed share tkDgto, where a client value of 1 marks Signed.
enum class Rule { NoPrompt, Digits, Signed, Text };

// One entry that sends a command: its question (title and text numbers of set 34, 0 for none),
// its prompt (set-35 label, set-34 title, help, input rule), the command text before the typed
// value, the sender and the access mode.
struct CommandAction {
  int question_title;
  const char* question_title_text;
  int question;
  const char* question_text;
  int prompt_label;
  int prompt_title;
  const char* prompt_title_text;
  int prompt_help;
  Rule rule;
  const char* command;
  Sender sender;
  int mode;
  // Makes run_action refuse a selection of two or more steps.
  bool one_job_only;
};

constexpr int kOwner = kAccessOwner, kAdmin = kAccessAdmin, kOwnerClassGroup = kAccessOwnerClassGroup;

// Read by field: title 66 and question 7 of set 34, zeros for the absent prompt, then the command,
// sender and access mode. With NoPrompt the command goes out as soon as the question is answered
// with yes.
const CommandAction kCancel = {66, "Cancel Job", 7, "Cancel selected jobs. Are you sure?", 0, 0, nullptr, 0,
                               Rule::NoPrompt, "qmcancel ", Sender::All, kOwnerClassGroup, false};
// The priority's command depends on the value's sign (priority_command).
const CommandAction kPriority = {65, "Actions", 6, "Change priority on selected jobs?", 73, 51, "Priority", 85,
                                 Rule::Signed, "qmprio ", Sender::All, kOwner, false};
// Indexed by the client value of JobHold: 0 holds, 1 places a system hold, 2 releases. Reordering
// the rows would change what the menu entries do.
const CommandAction kHolds[] = {
    {67, "Hold", 8, "Place selected jobs in HOLD.  Are you sure?", 0, 0, nullptr, 0, Rule::NoPrompt, "qmhold ",
     Sender::All, kOwnerClassGroup, false},
    {67, "Hold", 9, "Place selected jobs in System HOLD.  Are you sure?", 0, 0, nullptr, 0, Rule::NoPrompt, "qmhold -s",
     Sender::All, kAdmin, false},
    {67, "Hold", 10, "Release selected jobs from HOLD.  Are you sure?", 0, 0, nullptr, 0, Rule::NoPrompt, "qmhold -r",
     Sender::All, kOwnerClassGroup, false},
};
// An action with question number 0: run_action asks for no confirmation, even with the prompt
// resource on, and goes straight to the prompt for the value.
CommandAction modify(int label_number, int title, const char* title_text, int help, Rule rule, const char* command,
                     int mode = kOwner) {
  return {0, nullptr, 0, nullptr, label_number, title, title_text, help, rule, command, Sender::OneByOne, mode, false};
}
const CommandAction kModCpus = modify(231, 113, "Consumable Cpus", 232, Rule::Digits, "qmmodify -c ");
const CommandAction kModMemory = modify(233, 114, "Consumable Memory", 234, Rule::Digits, "qmmodify -m ");
const CommandAction kModClass = modify(250, 127, "Class Name", 251, Rule::Text, "qmmodify -C ");
const CommandAction kModAccount = modify(252, 128, "Account Number", 253, Rule::Text, "qmmodify -a ");
// The command ends in "=", so the typed value joins it as one word: 64 gives "qmmodify -k
// ob_size=" and sh_word's form of 64 with no blank between.
const CommandAction kModObSize = modify(281, 159, "Modify Orbis Size", 282, Rule::Text, "qmmodify -k ob_size=");
const CommandAction kModObShape = modify(283, 160, "Modify Orbis Shape", 284, Rule::Text, "qmmodify -k ob_shape=");
const CommandAction kModObConnection =
    modify(285, 161, "Modify Orbis Connection", 286, Rule::Text, "qmmodify -k ob_connection=");
const CommandAction kModObRotate = modify(287, 162, "Modify Orbis Rotate", 288, Rule::Text, "qmmodify -k ob_rotate=");
const CommandAction kModObPartition =
    modify(289, 163, "Modify Orbis Partition", 290, Rule::Text, "qmmodify -k ob_partition=");
const CommandAction kExtendWall = modify(254, 129, "Extendd Wallclock limits", 255, Rule::Signed, "qmmodify -W ");
const CommandAction kQueueSysprio = modify(261, 140, "Modify Job Priority", 260, Rule::Signed, "qmmodify -s ");

// An action that always has a question, never a prompt, and the administrator's access mode; only
// the question, command, sender and one-job rule vary.
CommandAction preemption(int question, const char* text, const char* command, Sender sender, bool one_job_only) {
  return {125, "Control Preemption", question, text, 0, 0, nullptr, 0, Rule::NoPrompt, command, sender, kAdmin,
          one_job_only};
}
// JobModify's entries by client value.
struct PreemptionEntry {
  int value;
  CommandAction action;
};
// JobModify searches by value and not by index, as the values jump from 6 to 10. Entries 3 and 5
// ask the same question but send different commands, and so do 4 and 6.
const PreemptionEntry kPreemption[] = {
    {1, preemption(118, "Preempt selected jobs.  Are you sure?", "qmpreempt ", Sender::OneByOne, false)},
    {2, preemption(119, "Resume selected preempted jobs.  Are you sure?", "qmpreempt -r", Sender::OneByOne, false)},
    {3, preemption(120, "Prevent preemption of selected job.  Are you sure?", "qmmodify -x99", Sender::All, true)},
    {4, preemption(131, "Undo prevent preemption of selected job.  Are you sure?", "qmmodify -x 1", Sender::All,
                   true)},
    {5, preemption(120, "Prevent preemption of selected job.  Are you sure?", "qmmodify -p nopreempt", Sender::All,
                   true)},
    {6, preemption(131, "Undo prevent preemption of selected job.  Are you sure?", "qmmodify -p preempt",
                   Sender::All, true)},
    {10, preemption(135, "Preempt selected jobs using suspend.  Are you sure?", "qmpreempt -m su", Sender::OneByOne,
                    false)},
    {11, preemption(136, "Preempt selected jobs using vacate.  Are you sure?", "qmpreempt -m vc", Sender::OneByOne,
                    false)},
    {12, preemption(137, "Preempt selected jobs using remove.  Are you sure?", "qmpreempt -m rm", Sender::OneByOne,
                    false)},
    {13, preemption(138, "Preempt selected jobs using system hold.  Are you sure?", "qmpreempt -m sh",
                    Sender::OneByOne, false)},
    {14, preemption(139, "Preempt selected jobs using user hold.  Are you sure?", "qmpreempt -m uh",
                    Sender::OneByOne, false)},
};

// An entry's action with the steps its menu entry named; kept until its question is answered.
struct PendingAction {
  // Points to one of the constant actions above and is used after run_action has returned, so it
  // must never lead to a local copy.
  const CommandAction* action = nullptr;
  JobSnapshot steps;
};
// The address of an entry is the client data of its dialogue, and several questions can be open at
// once. A list keeps that address valid while other entries come and go; a vector would move them
// as it grows.
std::list<PendingAction> pending_questions;
// The prompt of an action (prompts are modal: one at a time).
PendingAction pending_prompt;

std::string command_text(const CommandAction& action, const std::string& value) {
  if (action.rule == Rule::NoPrompt) return action.command;
  // The comparison is by address, so a copy of kPriority would miss this branch. A value with a
  // sign follows qmprio directly, one without goes behind -p: "+5" gives "qmprio" and +5, "50"
  // gives "qmprio -p" and 50.
  if (&action == &kPriority) {
    return value[0] == '+' || value[0] == '-' ? "qmprio " + sh_word(value) : "qmprio -p " + sh_word(value);
  }
  return action.command + sh_word(value);
}

void send(const CommandAction& action, const std::string& value, const JobSnapshot& steps) {
  std::string command = command_text(action, value);
  switch (action.sender) {
    case Sender::All: cmdSendJobCommand(command, true, true, false, action.mode, steps); break;
    case Sender::OneByOne: cmdSendJob1by1Command(command, true, true, false, action.mode, steps); break;
    case Sender::Move: cmdSendJob1by1(command, true, true, false, action.mode, steps); break;
  }
  // The result of the sender is not looked at: the refresh is armed in every case.
  arm_job_refresh(kActionRefreshMs);
}

void prompt_answered(char* text, int) {
  // The slot is emptied before the command is sent, so a second answer finds a null action and
  // sends nothing.
  PendingAction answered = std::move(pending_prompt);
  pending_prompt = {};
  if (answered.action != nullptr) send(*answered.action, text != nullptr ? text : "", answered.steps);
}

// The action's prompt, or its command at once when it has none.
void prompt_or_send(PendingAction pending) {
  // The reference leads to the constant action and not into pending, so it stays good after
  // pending is moved away below.
  const CommandAction& action = *pending.action;
  if (action.rule == Rule::NoPrompt) {
    send(action, "", pending.steps);
    return;
  }
  // Has to be stored before the prompt opens, because prompt_answered finds its action and steps
  // only here.
  pending_prompt = std::move(pending);
  XtCallbackProc validator = action.rule == Rule::Text ? nullptr : tkDgto;
  XtPointer sign = action.rule == Rule::Signed ? reinterpret_cast<XtPointer>(1) : nullptr;
  tkPrompt(toplevel, action.prompt_label, "", prompt_answered, validator, sign,
           label(34, action.prompt_title, action.prompt_title_text), action.prompt_help);
}

// Compares addresses without reading through client, so a pointer whose entry has been erased
// simply yields end().
std::list<PendingAction>::iterator pending_of(XtPointer client) {
  for (auto it = pending_questions.begin(); it != pending_questions.end(); ++it) {
    if (&*it == client) return it;
  }
  return pending_questions.end();
}

void question_yes(Widget, XtPointer client, XtPointer) {
  auto it = pending_of(client);
  if (it == pending_questions.end()) return;
  // The entry leaves the list before the action goes on; a repeated Yes for the same dialogue then
  // finds nothing.
  PendingAction pending = std::move(*it);
  pending_questions.erase(it);
  prompt_or_send(std::move(pending));
}

void question_no(Widget, XtPointer client, XtPointer) {
  auto it = pending_of(client);
  // No drops the entry with its steps, and nothing is sent.
  if (it != pending_questions.end()) pending_questions.erase(it);
}

JobSnapshot selected_or_say() {
  JobSnapshot steps = take_job_snapshot();
  if (steps.empty()) xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 125, "4076-009 No jobs are selected.\n");
  return steps;
}

// The steps of an action: the snapshot, the one-job test, the question, the prompt and the send.
void run_action(const CommandAction& action) {
  // The steps are copied when the entry is chosen, so a selection changed while the question or
  // prompt is open does not alter what the command acts on.
  JobSnapshot steps = selected_or_say();
  if (steps.empty()) return;
  if (action.one_job_only && steps.size() > 1) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 286,
                   "4076-199 More than one job is selected.  Select only one and rerun the command.\n");
    return;
  }
  PendingAction pending{&action, std::move(steps)};
  // Both conditions are needed for a question. With the prompt resource off, kCancel is sent at
  // once and kPriority goes to its value prompt; kModCpus, without a question, goes there in
  // either case.
  if (app_data.prompt && action.question != 0) {
    pending_questions.push_back(std::move(pending));
    // Taken from the list and not from the local variable, whose steps have been moved out; the
    // Yes and No callbacks get the same address.
    XtPointer client = &pending_questions.back();
    tkQuestionDialogue(toplevel, "verify", label(34, action.question_title, action.question_title_text),
                       label(34, action.question, action.question_text), question_yes, client, question_no, client);
    return;
  }
  prompt_or_send(std::move(pending));
}

// --- Details pop-ups ----------------------------------------------------------------------------

constexpr const char* kNoDetails = "4076-010 Could not get details for selected jobs.\n";
constexpr const char* kNoReport = "4076-012 Could not get Report for selected jobs.\n";

// The steps a list box was opened for, until it is answered.
std::list<JobSnapshot> pending_boxes;

std::list<JobSnapshot>::iterator box_of(XtPointer client) {
  for (auto it = pending_boxes.begin(); it != pending_boxes.end(); ++it) {
    if (&*it == client) return it;
  }
  return pending_boxes.end();
}

// The chosen text of a selection box's callback ("" when none).
std::string chosen_text(XtPointer call_data) {
  auto* answer = static_cast<XmSelectionBoxCallbackStruct*>(call_data);
  char* text = nullptr;
  // XmStringGetLtoR allocates the text, which is copied and then released with XtFree. That call
  // accepts null, so the path without an answer needs no test.
  if (answer != nullptr && answer->value != nullptr) XmStringGetLtoR(answer->value, XmFONTLIST_DEFAULT_TAG, &text);
  std::string copy = text != nullptr ? text : "";
  XtFree(text);
  return copy;
}

void jobResUse_cb(Widget, XtPointer client, XtPointer call_data) {
  auto it = box_of(client);
  if (it == pending_boxes.end()) return;
  JobSnapshot steps = std::move(*it);
  pending_boxes.erase(it);
  std::string host = chosen_text(call_data);
  // A blank answer arrives as an empty host, the "no host" choice offered by the box's label.
  tkShowLinesOrSay(cmdJobResUse(host.c_str(), steps), 235, 128, kNoReport);
}

// Supplies the access mode for JobMoveCb, which writes its own command text because the cluster
// name has to stand between -C and -j.
const CommandAction kMove = {0, nullptr, 0, nullptr, 0, 0, nullptr, 0, Rule::NoPrompt, "qmmovejob -C ", Sender::Move,
                             kAdmin, false};

void JobMoveCb(Widget, XtPointer client, XtPointer call_data) {
  auto it = box_of(client);
  if (it == pending_boxes.end()) return;
  JobSnapshot steps = std::move(*it);
  pending_boxes.erase(it);
  std::string command = "qmmovejob -C " + sh_word(chosen_text(call_data)) + " -j ";
  cmdSendJob1by1(command, true, true, false, kMove.mode, steps);
  arm_job_refresh(kActionRefreshMs);
}

// Opens a list box for the steps; its OK callback gets them back.
void open_box(JobSnapshot steps, const char* name, int title, const char* title_text, int list_label,
              const char* list_label_text, const std::vector<std::string>& items, XtCallbackProc ok, int help_id) {
  // The steps are stored first, because the address of the stored entry is the client data by
  // which the OK callback finds them.
  pending_boxes.push_back(std::move(steps));
  tkCreateChoicesBox(toplevel, label(34, list_label, list_label_text), name, label(34, title, title_text),
                     static_cast<int>(items.size()), items, ok, nullptr, help_id, false, nullptr, false,
                     &pending_boxes.back());
}

const CommandAction kUnbind = {0, nullptr, 0, nullptr, 0, 0, nullptr, 0, Rule::NoPrompt, "qmbind -r ", Sender::All,
                               kOwner, false};

// An open reservation box: the steps its entry named and each listed reservation as shown (at
// most 24 characters) and whole; OK sends the whole id of the item chosen.
struct BindChoice {
  // shown and ids run in parallel: shown[i] is the listed form of ids[i]. JobBindCb relies on it
  // to get from the chosen text to the whole id.
  JobSnapshot steps;
  std::vector<std::string> shown;
  std::vector<std::string> ids;
};
std::list<BindChoice> pending_binds;

void JobBindCb(Widget, XtPointer client, XtPointer call_data) {
  BindChoice* choice = nullptr;
  for (BindChoice& open : pending_binds) {
    if (&open == client) choice = &open;
  }
  if (choice == nullptr) return;
  auto* answer = static_cast<XmSelectionBoxCallbackStruct*>(call_data);
  std::string chosen = chosen_text(call_data);
  std::string id;
  for (size_t i = 0; i < choice->ids.size() && id.empty(); i++) {
    // The answer is either an item as listed, perhaps shortened, or a whole id typed in. Both lead
    // to the whole id, and the loop stops at the first match.
    if (chosen == choice->shown[i] || chosen == choice->ids[i]) id = choice->ids[i];
  }
  // The list holds the shortened forms, so a 30-character id typed in full is reported as
  // XmCR_NO_MATCH although it exists; it is accepted because it equals the whole id. A refused
  // answer leaves the choice in pending_binds, so that a later answer from the same box still
  // finds it.
  if (id.empty() || (answer != nullptr && answer->reason == XmCR_NO_MATCH && chosen != id)) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 305,
                   "4076-122 The value entered does not match an existing reservation ID.\n");
    return;
  }
  // The steps are moved out first, as the next line destroys the entry that choice points to.
  JobSnapshot steps = std::move(choice->steps);
  pending_binds.remove_if([&](const BindChoice& open) { return &open == choice; });
  cmdSendJobCommand("qmbind -R " + sh_word(id), true, true, false, kOwner, steps);
  arm_job_refresh(kActionRefreshMs);
}

// The ids of the reservations that are neither cancelled nor complete: 1, 0 when the central
// manager has no reservation at all, -1 when they could not be read.
int reservation_ids(std::vector<std::string>& ids) {
  // The handle is released on each way out. A result of 1 says that reservations were found, not
  // that ids has entries: if each of them is in state 4 or 5, ids stays empty.
  QmQueryHandle* query = xq_query(QM_KIND_OF_RESERVATIONS);
  if (query == nullptr) {
    xqmill_dprintf(GUI_D_FULLDEBUG, 0, "qm_query(RESERVATIONS) did not return an object.\n ");
    return -1;
  }
  int result = qm_set_request(query, 1, nullptr, 0);
  if (result == -1) {
    xqmill_dprintf(GUI_D_FULLDEBUG, 0, "qm_set_request for RESERVATIONS error is %1$ld.\n", static_cast<long>(result));
    qm_deallocate(query);
    return -1;
  }
  int count = 0, error = 0;
  void* reservation = xq_get_objs(query, 2, nullptr, &count, &error);
  // Error -6 is taken as "no reservations" and not as a failure: the loop is skipped and the
  // result is 0, for which JobBind has a message of its own.
  if (error == -6) reservation = nullptr;
  if (error != 0 && error != -6) {
    xqmill_dprintf(GUI_D_FULLDEBUG, 0, "qm_get_objs error is %1$ld.\n", static_cast<long>(error));
    qm_free_objs(query);
    qm_deallocate(query);
    return -1;
  }
  // Has to be worked out before the loop, which runs reservation down to null.
  bool any = reservation != nullptr && error == 0;
  for (; reservation != nullptr; reservation = qm_next_obj(query)) {
    int state = 0;
    int rc = qm_get_data(reservation, QM_DATA_RESERVATION_STATUS, &state);
    if (rc != 0) {
      xqmill_dprintf(GUI_D_FULLDEBUG, 0, "JobBind: rc = %ld trying to get reservation status.\n", static_cast<long>(rc));
      // A reservation whose data cannot be read is left out, and the rest are still listed.
      continue;
    }
    char* id = nullptr;
    rc = qm_get_data(reservation, QM_DATA_RESERVATION_ID, &id);
    if (rc != 0 || id == nullptr) {
      xqmill_dprintf(GUI_D_FULLDEBUG, 0, "JobBind: rc = %ld trying to get reservation ID.\n", static_cast<long>(rc));
      free(id);
      continue;
    }
    if (state != 4 && state != 5) ids.emplace_back(id);
    free(id);
  }
  // The objects are released before the handle that delivered them. The path where the request
  // itself failed has no objects yet and frees only the handle.
  qm_free_objs(query);
  qm_deallocate(query);
  return any ? 1 : 0;
}

void JobOrderUserCb(char* text, int) {
  if (text == nullptr || text[0] == '\0') {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 135, "No user specified.  Order user not performed\n");
    return;
  }
  cmdJobOrderUser(text, JobOrderUserSelection);
  arm_job_refresh(kActionRefreshMs);
}

// --- Filters --------------------------------------------------------------------------------------

// The selection text of a filter's kind.
std::string* selection_string_of(int filter) {
  // Kinds 7 to 9 have no text and give null, so a caller must deal with them before using the
  // result.
  if (filter >= 0 && filter <= 2) return &JobUserSelectionString;
  if (filter >= 3 && filter <= 5) return &JobHostSelectionString;
  if (filter >= 10 && filter <= 12) return &JobGroupSelectionString;
  if (filter == 6) return &JobSelectionString;
  return nullptr;
}

// The common answer of the user, machine and group prompts.
void select_answered(const char* text, std::string& selection, int empty_number, const char* empty_text) {
  // JobSelect has already switched to the new kind when this runs, so each refusal calls
  // JobResetSelect. The selection text is replaced only after the parser accepted it; a refused
  // answer leaves the former text in place.
  if (text == nullptr || text[0] == '\0') {
    JobResetSelect();
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, empty_number, empty_text);
    return;
  }
  // Only text that starts with "(" is checked by regcheck, where a result other than 0 refuses it;
  // a plain name goes straight to the parser.
  if (text[0] == '(' && regcheck(text) != 0) {
    JobResetSelect();
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 130, "4076-014 The selection parameter was not changed.\n");
    return;
  }
  if (cmdParseQueryParms(text) == 0) {
    JobResetSelect();
    return;
  }
  selection = text;
  JobRefresh();
}

void JobUserSelectCb(char* text, int) {
  select_answered(text, JobUserSelectionString, 131, "4076-015 No user specified. No selection performed.\n");
}
void JobHostSelectCb(char* text, int) {
  select_answered(text, JobHostSelectionString, 129, "4076-013 No host specified. No selection performed.\n");
}
void JobGroupSelectCb(char* text, int) {
  select_answered(text, JobGroupSelectionString, 132, "4076-016 No group specified. No selection performed.\n");
}

void JobSelectCb(char* text, int) {
  if (text == nullptr || text[0] == '\0') {
    JobResetSelect();
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 133, "4076-017 No job specified. No selection performed.\n");
    return;
  }
  // The result is read as in select_answered, with 0 for a refusal, but a bad job identifier is
  // answered with a dialogue that quotes it instead of a line in the message area.
  if (cmdParseQueryParms(text) != 0) {
    JobSelectionString = text;
    JobRefresh();
    return;
  }
  JobResetSelect();
  std::string message = format_line(label(34, 175, "The selection is not changed. %1$s is not a valid job identifier."),
                                    text);
  tkInformationDialogue(toplevel, "select_by_jobid", label(34, 176, "Select by Job ID"), message.c_str(), nullptr,
                        nullptr, 6);
}

// --- Sort -----------------------------------------------------------------------------------------

int last_primary = -1;
// Both kinds start at -1, which trace_sort_kind does not know, so the first choice of a known kind
// always counts as a change.
int last_secondary = -1;

// The trace line of a kind: false for an unknown kind.
bool trace_sort_kind(int kind) {
  const char* text = nullptr;
  // The kinds known here are those of kSortTexts except -1. A new kind has to be added in both
  // places, as sort_changed stops at one this switch does not know.
  switch (kind) {
    case 0: text = "owner called\n"; break;
    case 1: text = "time called\n"; break;
    case 2: text = "usage called\n"; break;
    case 3: text = "class called\n"; break;
    case 4: text = "submitting host called\n"; break;
    case 5: text = "priority called\n"; break;
    case 8: text = "state called\n"; break;
    case 13: text = "running machine called\n"; break;
    case 16: text = "no sort called\n"; break;
    case 17: text = "group called\n"; break;
    case 18: text = "dispatch order called\n"; break;
    default: break;
  }
  xqmill_dprintf(GUI_D_FULLDEBUG | GUI_D_NOHEADER, 0, "%s", text != nullptr ? text : "unknown called\n");
  return text != nullptr;
}

void sort_changed(int kind, bool primary) {
  int& last = primary ? last_primary : last_secondary;
  // Choosing the kind already in force does nothing, not even a redraw.
  if (kind == last) return;
  last = kind;
  xqmill_dprintf(GUI_D_FULLDEBUG, 0, primary ? "JobSort by (%d)\n" : "Secondary JobSort by (%d)\n", kind);
  if (!trace_sort_kind(kind)) return;
  // Both kinds are passed whichever changed, so with primary 0 a new secondary 1 sorts with 0 and
  // 1.
  cmdResortJobList(last_primary, last_secondary);
  // Dispatch order (18), as either sort, and no sort (16) as the primary run cmdJobList again
  // before the redraw; the other choices only reorder the jobs held.
  if (kind == 18 || (primary && kind == 16)) cmdJobList();
  redraw_job_list();
}

// Each row has the kind, then message number and text for the primary sort, then the same for the
// secondary. Kind 1 uses 14 as primary and 26 as secondary.
const SortText kSortTexts[] = {
    {16, 12, "Job Sort - no sort\n", 36, "Job Sort - Secondary:  no sort\n"},
    {0, 13, "Job Sort - Primary:  job owner\n", 25, "Job Sort - Secondary:  job owner\n"},
    {1, 14, "Job Sort - Primary:  submission time\n", 26, "Job Sort - Secondary:  submission time\n"},
    {2, 15, "Job Sort - Primary:  usage\n", 27, "Job Sort - Secondary:  usage\n"},
    {5, 16, "Job Sort - Primary:  priority\n", 28, "Job Sort - Secondary:  priority\n"},
    {3, 17, "Job Sort - Primary:  class\n", 29, "Job Sort - Secondary:  class\n"},
    {17, 18, "Job Sort - Primary:  group\n", 30, "Job Sort - Secondary:  group\n"},
    {4, 19, "Job Sort - Primary:  submitting machine\n", 31, "Job Sort - Secondary:  submitting machine\n"},
    {8, 20, "Job Sort - Primary:  state\n", 32, "Job Sort - Secondary:  state\n"},
    {13, 21, "Job Sort - Primary:  running machine\n", 33, "Job Sort - Secondary:  running machine\n"},
    {18, 22, "Job Sort - Primary:  dispatch order\n", 34, "Job Sort - Secondary:  dispatch order\n"},
    {-1, 23, "Job Sort - Primary:  none\n", 35, "Job Sort - Secondary:  none\n"},
};
// The row count follows from the table, so adding a row needs no other change here. The extra row
// holds the texts for a kind that is not in the table.
const SortTexts kSortTable = {kSortTexts, static_cast<int>(sizeof kSortTexts / sizeof kSortTexts[0]),
                              {0, 24, "Job Sort - Primary:  unknown %1$ld\n", 37, "Job Sort - Secondary:  unknown %d\n"},
                              true};

// Menu entries carry a small number in place of a pointer. The step through long is needed on
// 64-bit systems, where a pointer cannot be cast straight to the narrower int.
int client_int(XtPointer client) { return static_cast<int>(reinterpret_cast<long>(client)); }

}  // namespace

void JobRefresh(Widget, XtPointer, XtPointer) {
  // If the start filter gives nothing to query, only this call stops; first_refresh is false by
  // then, so the next one queries as usual.
  if (first_refresh && !set_up_filter()) return;
  cmdJobList();
  redraw_job_list();
  if (job_status != nullptr) tkHeaderReset(job_header);
}

void arm_job_refresh(unsigned long milliseconds) {
  // Without an Xt context there is no loop to fire a timer, so nothing is counted. An Xt time-out
  // fires once, so each refresh needs its own call.
  if (AppContext == nullptr) return;
  armed_refreshes++;
  XtAppAddTimeOut(AppContext, milliseconds, refresh_fired, nullptr);
}

int job_refreshes_armed() { return armed_refreshes; }

void JobLineSelect(Widget, XtPointer deselect, XtPointer) {
  // The client value only has to be non-null to clear the selection; null selects every line.
  if (deselect != nullptr) {
    tkListDeselectAll(job_status);
  } else {
    tkListSelectAll(job_status);
  }
}

void JobCancel(Widget, XtPointer, XtPointer) { run_action(kCancel); }
void JobPriority(Widget, XtPointer, XtPointer) { run_action(kPriority); }

void JobHold(Widget, XtPointer kind, XtPointer) {
  int value = client_int(kind);
  // Guards the index into kHolds, which has three rows.
  if (value < 0 || value > 2) return;
  run_action(kHolds[value]);
}

void JobModCpus(Widget, XtPointer, XtPointer) { run_action(kModCpus); }
void JobModMemory(Widget, XtPointer, XtPointer) { run_action(kModMemory); }
void JobModClass(Widget, XtPointer, XtPointer) { run_action(kModClass); }
void JobModAccount(Widget, XtPointer, XtPointer) { run_action(kModAccount); }
void JobModObSize(Widget, XtPointer, XtPointer) { run_action(kModObSize); }
void JobModObShape(Widget, XtPointer, XtPointer) { run_action(kModObShape); }
void JobModObConnection(Widget, XtPointer, XtPointer) { run_action(kModObConnection); }
void JobModObRotate(Widget, XtPointer, XtPointer) { run_action(kModObRotate); }
void JobModObPartition(Widget, XtPointer, XtPointer) { run_action(kModObPartition); }
void JobModExtWC(Widget, XtPointer, XtPointer) { run_action(kExtendWall); }
void JobModQSysprio(Widget, XtPointer, XtPointer) { run_action(kQueueSysprio); }

void JobModify(Widget, XtPointer kind, XtPointer) {
  int value = client_int(kind);
  // A value that is not in the table does nothing. The entry is bound by reference, so run_action
  // keeps a pointer to the constant table and not to a copy.
  for (const PreemptionEntry& entry : kPreemption) {
    if (entry.value == value) {
      run_action(entry.action);
      return;
    }
  }
}

void JobCkpt(Widget, XtPointer, XtPointer) {
  JobSnapshot steps = selected_or_say();
  // No command is sent here: with a selection the notice is shown, without one the "no jobs"
  // message, and the refresh is armed either way.
  if (!steps.empty()) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, 1, 73,
                   "%1$s: 4071-049 Version %2$s of Quarrymill for Linux does not support %3$s.\n", dprintf_command(),
                   QM_RELEASE, "checkpointing jobs");
  }
  arm_job_refresh(kCheckpointRefreshMs);
}

void JobExStatus(Widget, XtPointer, XtPointer) {
  JobSnapshot steps = selected_or_say();
  if (steps.empty()) return;
  tkShowLinesOrSay(cmdFormatExStatus(false, steps), 152, 127, "4076-011 Could not get Status for selected jobs.\n");
}

void JobDetails(Widget, XtPointer, XtPointer) {
  JobSnapshot steps = selected_or_say();
  if (steps.empty()) return;
  tkShowLinesOrSay(cmdJobDetails(steps), 61, 126, kNoDetails);
}

void JobExDetails(Widget, XtPointer, XtPointer) {
  JobSnapshot steps = selected_or_say();
  if (steps.empty()) return;
  tkShowLinesOrSay(cmdFormatExStatus(true, steps), 151, 126, kNoDetails);
}

void JobResUse(Widget, XtPointer, XtPointer) {
  // An empty selection is not an error for this entry, so the snapshot is taken without the
  // message: it shows the output of "qmq -w " with no steps, and asks for a host only when steps
  // are selected.
  JobSnapshot steps = take_job_snapshot();
  if (steps.empty()) {
    tkShowLinesOrSay(cmdSendJobCommand("qmq -w ", false, false, true, kOwner, {}), 235, 128, kNoReport);
    return;
  }
  open_box(std::move(steps), "mach_selection", 124, "Resource Use Statistics on Host", 123,
           "Select a host or blank for no host", all_machine_names, jobResUse_cb, 236);
}

void JobBind(Widget, XtPointer, XtPointer) {
  JobSnapshot steps = selected_or_say();
  if (steps.empty()) return;
  std::vector<std::string> ids;
  int found = reservation_ids(ids);
  if (found < 0) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 307, "4076-124 Error receiving reservation data.\n");
    return;
  }
  if (found == 0) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 308, "There are no reservations to bind jobs to.\n");
    return;
  }
  BindChoice choice{std::move(steps), {}, ids};
  // One shown text is added per id, in the same order, which keeps the two vectors parallel. The
  // copy is shortened, so the whole id stays intact in ids.
  for (const std::string& id : ids) {
    std::string shown = id;
    xq_trunc_reservation_id(shown, 24);
    choice.shown.push_back(shown);
  }
  pending_binds.push_back(std::move(choice));
  // Refers to the stored entry, whose address the box hands back to JobBindCb. That callback is
  // passed twice and tells a typed answer without a match by its reason.
  BindChoice& open = pending_binds.back();
  tkCreateChoicesBox(toplevel, label(34, 133, "Select a Reservation ID"), "Res_ID_selection",
                     label(34, 134, "Bind to Reservation"), static_cast<int>(open.shown.size()), open.shown, JobBindCb,
                     JobBindCb, 258, true, nullptr, false, &open);
}

void JobUnBind(Widget, XtPointer, XtPointer) { run_action(kUnbind); }

void JobStatusReport(Widget, XtPointer, XtPointer) {
  JobSnapshot steps = selected_or_say();
  if (steps.empty()) return;
  tkShowLinesOrSay(cmdJobStatusReport(nullptr, steps), 114, 128, kNoReport);
}

void JobStatusOB(Widget, XtPointer, XtPointer) {
  // No selection test stands here: an empty snapshot is passed on as it is.
  tkShowLinesOrSay(cmdJobStatusOB(take_job_snapshot()), 297, 126, kNoDetails);
}

void JobOrderUser(Widget, XtPointer mode, XtPointer) {
  if (!Is_Marbek_Administrator) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 136, "4076-020 Only the Quarrymill administrator may order users\n");
    return;
  }
  // Set before the prompt opens, since JobOrderUserCb reads it when the answer comes.
  JobOrderUserSelection = client_int(mode);
  tkPrompt(toplevel, 77, "", JobOrderUserCb, nullptr, nullptr, label(34, 56, "Order by User"), 89);
}

void JobOrderProc(Widget, XtPointer mode, XtPointer) {
  cmdJobOrderProc(client_int(mode), take_job_snapshot());
  arm_job_refresh(kActionRefreshMs);
}

void JobMove(Widget, XtPointer, XtPointer) {
  JobSnapshot steps = selected_or_say();
  if (steps.empty()) return;
  if (config_info.cluster_count <= 1) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 315, "Only one cluster is configured.\n");
    return;
  }
  std::vector<std::string> others;
  for (int i = 0; i < config_info.cluster_count; i++) {
    const char* name = config_info.clusters[i];
    if (name == nullptr) continue;
    // The jobs' own cluster is no target. Case is ignored: with clusters east and west and the
    // local name EAST, only west is offered.
    if (config_info.local_cluster != nullptr && strcasecmp(name, config_info.local_cluster) == 0) continue;
    others.emplace_back(name);
  }
  open_box(std::move(steps), "cluster_select", 144, "Move Job to Another Cluster", 145, "Select Target Cluster",
           others, JobMoveCb, 267);
}

void UserJobDefined(Widget, XtPointer number, XtPointer) {
  run_user_option(client_int(number), app_data.userJob, cmdUserJobCommand);
}

// Goes back one step, to the kind in force before the latest JobSelect. It leaves the selection
// texts alone and does not redraw; repeated calls change nothing more.
void JobResetSelect() { JobSelectionParameters = oldJobSelectionParameters; }

void JobSelect(Widget, XtPointer filter_value, XtPointer) {
  int filter = client_int(filter_value);
  if (filter < 0 || filter > 12) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 134, "4076-018 Internal error: %1$ld is not a valid filter.\n",
                   static_cast<long>(filter));
    return;
  }
  // The present kind is saved before it is overwritten; in the other order JobResetSelect would
  // restore the new kind.
  oldJobSelectionParameters = JobSelectionParameters;
  JobSelectionParameters = filter;
  job_selection_reset = JobResetSelect;
  // These kinds need no text, so they are parsed and queried at once; the others wait for the
  // answer to a prompt.
  if (filter >= 7 && filter <= 9) {
    if (cmdParseQueryParms(nullptr) != 0) JobRefresh();
    return;
  }
  struct Prompt {
    int label;
    int title;
    const char* title_text;
    int help;
    PromptHandler handler;
  };
  Prompt prompt;
  if (filter <= 2) {
    prompt = {74, 52, "Select by User", 86, JobUserSelectCb};
  } else if (filter <= 5) {
    prompt = {75, 53, "Select by Machine", 87, JobHostSelectCb};
  } else if (filter == 6) {
    prompt = {76, 55, "By Job ID", 88, JobSelectCb};
  } else {
    prompt = {173, 54, "Select by Group", 174, JobGroupSelectCb};
  }
  // The prompt opens with the text last accepted for this kind. The pointer is not null here:
  // values outside 0 to 12 and the kinds 7 to 9 have returned above.
  tkPrompt(toplevel, prompt.label, selection_string_of(filter)->c_str(), prompt.handler, nullptr,
           reinterpret_cast<XtPointer>(1), label(34, prompt.title, prompt.title_text), prompt.help);
}

void JobShowQueryParms(Widget, XtPointer, XtPointer) { cmdShowQueryParms(); }

void JobSetSort(Widget, XtPointer, XtPointer) { tkCreate_JobSort_Window(); }
void JobSort(int kind) { sort_changed(kind, true); }
void JobSort2(int kind) { sort_changed(kind, false); }

void JobShowSort(Widget, XtPointer, XtPointer) {
  // The kinds shown come from the shared sort parameters and not from last_primary and
  // last_secondary, which stay at -1 until a sort is chosen in the window.
  show_sort_text(kSortTable, JobSortParametersPrimary, true);
  show_sort_text(kSortTable, JobSortParametersSecondary, false);
}
