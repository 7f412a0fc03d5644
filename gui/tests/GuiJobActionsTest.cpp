// The jobs window's actions in the test process, with recording tools on the PATH: the command
// texts of the senders and back ends, the access checks of a user who is no administrator, the
// questions and prompts (a late answer acts on the steps its entry named), the one-job entries,
// the move and resource-use list boxes, the user-defined job menu, the filter prompts, the sort
// window and the menu table by scheduler type.
#include "JobReplies.h"  // before the X headers, whose Status macro would clash with it

#include "InProcess.h"

#include <Xm/CascadeB.h>
#include <Xm/Form.h>
#include <Xm/List.h>
#include <Xm/MessageB.h>
#include <Xm/RowColumn.h>
#include <Xm/ToggleBG.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Bridge.h"
#include "BuildFields.h"
#include "ChoiceDialogs.h"
#include "CmdUtil.h"
#include "JobActions.h"
#include "JobList.h"
#include "JobSenders.h"
#include "MachineList.h"
#include "MainWindow.h"
#include "Menus.h"
#include "Messages.h"
#include "Runner.h"

namespace gui_test {
namespace {

using Runs = std::vector<std::vector<std::string>>;

const char* const kTools[] = {"qmcancel", "qmhold", "qmprio", "qmfavorjob", "qmfavoruser",
                              "qmmodify", "qmpreempt", "qmmovejob", "qmq"};

class JobActionsTest : public RecordingInProcess {
 protected:
  void SetUp() override {
    RecordingInProcess::SetUp();
    for (const char* tool : kTools) recorder(tool);
    setenv("PATH", (dir_.file("bin") + ":" + saved_path_).c_str(), 1);
  }

  // Starts the interface and lists the steps "host.job.step owner class group" in the jobs window.
  void start_with(const std::vector<std::string>& steps, const std::vector<std::string>& arguments = {}) {
    start(arguments);
    set_steps(steps);
  }
  void set_steps(const std::vector<std::string>& steps) {
    steps_ = steps;
    cmd_ProcList.clear();
    cmd_ProcStrings.clear();
    for (const std::string& text : steps) {
      auto record = std::make_unique<StepRecord>();
      char id[128], owner[64], class_name[64], group[64];
      ASSERT_EQ(sscanf(text.c_str(), "%127s %63s %63s %63s", id, owner, class_name, group), 4);
      std::string whole = id;
      size_t step_dot = whole.rfind('.'), job_dot = whole.rfind('.', step_dot - 1);
      record->kind = 10;
      record->host = whole.substr(0, job_dot);
      record->job_number = std::stoi(whole.substr(job_dot + 1, step_dot - job_dot - 1));
      record->step_number = std::stoi(whole.substr(step_dot + 1));
      record->owner = owner;
      record->class_name = class_name;
      record->group = group;
      cmd_ProcList.push_back(record.get());
      cmd_ProcStrings.push_back(format_proc_gui(record.get()));
      records_.push_back(std::move(record));
    }
    cmd_Nprocs = static_cast<int>(cmd_ProcList.size());
    std::vector<char*> lines;
    for (std::string& line : cmd_ProcStrings) lines.push_back(line.data());
    lines.push_back(nullptr);
    tkListRefresh(job_status, lines.data(), cmd_Nprocs);
  }
  // Lists the steps again (a refresh timer of an earlier action may have emptied the list) and
  // selects the lines at the positions (0-based) and nothing else.
  void select(std::initializer_list<int> positions) {
    set_steps(steps_);
    XmListDeselectAllItems(job_status);
    XtVaSetValues(job_status, XmNselectionPolicy, XmMULTIPLE_SELECT, nullptr);
    for (int position : positions) XmListSelectPos(job_status, position + 1, False);
    XtVaSetValues(job_status, XmNselectionPolicy, XmEXTENDED_SELECT, nullptr);
  }
  static void as_user(const char* name, bool administrator) {
    free(this_user.name);
    this_user.name = strdup(name);
    this_user.administrator = Is_Marbek_Administrator = administrator ? 1 : 0;
  }
  // The runs of the tool once count of them are there (all runs at the deadline).
  // The commands run through the event loop's runner end in any order: sorted.
  Runs wait_runs(const std::string& tool, size_t count) {
    pump_until([&] { return runs(tool).size() >= count; });
    Runs all = runs(tool);
    std::sort(all.begin(), all.end());
    return all;
  }
  static std::string popup_text() {
    Widget text = details_window != nullptr ? XtNameToWidget(details_window, "*text") : nullptr;
    if (text == nullptr) return "<none>";
    char* value = XmTextGetString(text);
    std::string copy = value;
    XtFree(value);
    return copy;
  }
  static Widget dialogue(const char* name) { return XtNameToWidget(toplevel, (std::string("*") + name).c_str()); }
  static void press_ok(Widget box) { XtCallCallbacks(box, XmNokCallback, nullptr); }
  static void press_cancel(Widget box) { XtCallCallbacks(box, XmNcancelCallback, nullptr); }
  // Chooses the text in a selection box and presses its OK.
  static void choose(Widget box, const char* text) {
    XmString value = XmStringCreateLocalized(const_cast<char*>(text));
    XmSelectionBoxCallbackStruct answer = {};
    answer.reason = XmCR_OK;
    answer.value = value;
    XtCallCallbacks(box, XmNokCallback, &answer);
    XmStringFree(value);
  }
  static std::vector<std::string> box_items(Widget box) {
    XmStringTable items = nullptr;
    int count = 0;
    XtVaGetValues(box, XmNlistItems, &items, XmNlistItemCount, &count, nullptr);
    std::vector<std::string> out;
    for (int i = 0; i < count; i++) {
      char* text = nullptr;
      XmStringGetLtoR(items[i], XmFONTLIST_DEFAULT_TAG, &text);
      out.emplace_back(text != nullptr ? text : "");
      XtFree(text);
    }
    return out;
  }

  std::vector<std::unique_ptr<StepRecord>> records_;
  std::vector<std::string> steps_;
};

const char* const kThree[] = {"h1.11.0 nobody short grpA", "h1.12.0 nobody short grpA", "h1.13.0 root long grpB"};
std::vector<std::string> three() { return {kThree[0], kThree[1], kThree[2]}; }

// The lines the senders and back ends build, without running them.
TEST_F(JobActionsTest, CommandTextsOfTheSendersAndBackEnds) {
  start_with(three());
  as_user("root", true);
  JobSnapshot two = {{"h1", 11, 0, "nobody", "short", "grpA"}, {"h1", 12, 0, "nobody", "short", "grpA"}};
  int added = 0;
  X_option = " -X c2 ";
  EXPECT_EQ(job_command_line("qmcancel ", true, kAccessOwnerClassGroup, {two[0]}, &added), "qmcancel  -X c2  h1.11.0");
  EXPECT_EQ(added, 1);
  EXPECT_EQ(job_command_line("qmfavoruser -q -u alice bob", false, kAccessAdmin, two, &added),
            "qmfavoruser -q -u alice bob -X c2 ");
  EXPECT_EQ(added, 0);
  EXPECT_EQ(job_command_lines("qmmodify -C short", true, false, kAccessOwner, two),
            (std::vector<std::string>{"qmmodify -C short -X c2  h1.11.0", "qmmodify -C short -X c2  h1.12.0"}));
  EXPECT_EQ(job_command_lines("qmmovejob -C c2 -j ", false, true, kAccessAdmin, {two[0]}),
            (std::vector<std::string>{"qmmovejob -C c2 -j  h1.11"}));
  EXPECT_EQ(job_details_line(two), "qmq -l  h1.11.0 h1.12.0 -X c2 ");
  EXPECT_EQ(ex_status_line(false, {two[0]}), "qmq -x     h1.11.0");
  EXPECT_EQ(ex_status_line(true, {two[0]}), "qmq -x -l  h1.11.0");
  EXPECT_EQ(res_use_lines("", two), (std::vector<std::string>{"qmq -w  h1.11.0 h1.12.0"}));
  EXPECT_EQ(res_use_lines("m1", two),
            (std::vector<std::string>{"qmq -w  h1.11.0 -h m1", "qmq -w  h1.12.0 -h m1"}));
  EXPECT_EQ(status_ob_line({}), "qmq -b  -X c2 ");
  // An id the central manager sent that the shell would read is one quoted word.
  JobSnapshot odd = {{"h1;touch x", 3, 0, "root", "c", "g"}};
  EXPECT_EQ(job_command_line("qmcancel ", true, kAccessAdmin, odd, &added), "qmcancel  -X c2  'h1;touch x.3.0'");
  X_option.clear();

  // A tool line of 200 characters arrives as 80, 80 and 40 characters, the newline in the last.
  char** pieces = nullptr;
  capture_output("printf '%0199d\\n' 0", kNarrowBuffer, &pieces);
  ASSERT_NE(pieces, nullptr);
  std::vector<size_t> sizes;
  for (char** piece = pieces; *piece != nullptr; piece++) sizes.push_back(strlen(*piece));
  EXPECT_EQ(sizes, (std::vector<size_t>{80, 80, 40}));
  EXPECT_EQ(pieces[2][39], '\n');
  free_strings(pieces);
  // Fourteen lines grow the list past its first room; a command that prints nothing gives null.
  pieces = nullptr;
  capture_output("seq 14", kNarrowBuffer, &pieces);
  ASSERT_EQ(cmd_Next_FormattedProc, 14);
  EXPECT_STREQ(pieces[13], "14\n");
  EXPECT_EQ(pieces[14], nullptr);
  free_strings(pieces);
  pieces = nullptr;
  capture_output("true", kNarrowBuffer, &pieces);
  EXPECT_EQ(pieces, nullptr);
  EXPECT_EQ(format_line("%s", std::string(30000, 'x').c_str()).size(), 30000u);
}

// A user who is no administrator cancels two steps of nobody's and one of root's: one qmcancel
// with nobody's ids, the owner and 4076-081 messages for root's; root's alone: 4076-083, nothing
// runs; the favour entries are refused.
TEST_F(JobActionsTest, AccessChecksOfAUserWhoIsNoAdministrator) {
  start_with(three(), {"-xrm", "*prompt: False"});
  as_user("nobody", false);
  select({0, 1, 2});
  JobCancel();
  Runs ran = wait_runs("qmcancel", 1);
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0], (std::vector<std::string>{"qmcancel", "h1.11.0", "h1.12.0"}));
  std::string window = window_text();
  EXPECT_NE(window.find("4076-052 You do not own Job 13.0.  Access to this job denied.\n"), std::string::npos) << window;
  EXPECT_NE(window.find("4076-081 You do not have the needed admin privileges and you do not own this job.\n"
                        "\tYou cannot access Job h1.13.0.\n"),
            std::string::npos)
      << window;
  EXPECT_EQ(job_refreshes_armed(), 1);

  select({2});
  JobCancel();
  EXPECT_NE(window_text().find("4076-083 No valid jobs selected.  Command not sent\n"), std::string::npos);
  select({0});
  JobOrderProc(nullptr, nullptr);
  EXPECT_NE(window_text().find("4076 -054 Only the Quarrymill administrator may order jobs.\n"), std::string::npos);
  JobOrderUser(nullptr, nullptr);
  EXPECT_NE(window_text().find("4076-020 Only the Quarrymill administrator may order users\n"), std::string::npos);
  EXPECT_EQ(dialogue("prompt"), nullptr);
  // A class administrator of "long" may hold root's step.
  this_user.class_admin = 1;
  char* classes[] = {const_cast<char*>("long"), nullptr};
  char** saved = this_user.admin_classes;
  int saved_count = this_user.admin_class_count;
  this_user.admin_classes = classes;
  this_user.admin_class_count = 1;
  select({2});
  JobHold(nullptr, reinterpret_cast<XtPointer>(0));
  EXPECT_EQ(wait_runs("qmhold", 1), (Runs{{"qmhold", "h1.13.0"}}));
  this_user.admin_classes = saved;
  this_user.admin_class_count = saved_count;
  this_user.class_admin = 0;
  EXPECT_EQ(runs("qmcancel").size(), 1u);
}

// The administrator's entries with prompt off: priority by sign, hold and release, favour jobs and
// users, modify one command a step (a typed value with a blank and a quote is one argument),
// checkpoint, and the one-job entries.
TEST_F(JobActionsTest, AdministratorEntriesSendTheirCommands) {
  start_with(three(), {"-xrm", "*prompt: False"});
  as_user("root", true);
  select({2});
  JobPriority();
  answer_prompt("+5");
  JobPriority();
  answer_prompt("5");
  EXPECT_EQ(wait_runs("qmprio", 2), (Runs{{"qmprio", "+5", "h1.13.0"}, {"qmprio", "-p", "5", "h1.13.0"}}));
  JobHold(nullptr, reinterpret_cast<XtPointer>(0));
  JobHold(nullptr, reinterpret_cast<XtPointer>(2));
  JobHold(nullptr, reinterpret_cast<XtPointer>(1));
  EXPECT_EQ(wait_runs("qmhold", 3),
            (Runs{{"qmhold", "-r", "h1.13.0"}, {"qmhold", "-s", "h1.13.0"}, {"qmhold", "h1.13.0"}}));

  select({0, 1});
  JobOrderProc(nullptr, nullptr);
  EXPECT_EQ(wait_runs("qmfavorjob", 1), (Runs{{"qmfavorjob", "-q", "h1.11.0", "h1.12.0"}}));
  std::string window = window_text();
  EXPECT_NE(window.find("Favoring jobs:\n"), std::string::npos);
  EXPECT_NE(window.find("   Job h1.11.0\n"), std::string::npos);
  EXPECT_NE(window.find("   Job h1.12.0\n"), std::string::npos);
  JobOrderUser(nullptr, reinterpret_cast<XtPointer>(1));
  answer_prompt("alice bob");
  EXPECT_EQ(wait_runs("qmfavoruser", 1), (Runs{{"qmfavoruser", "-q", "-u", "alice", "bob"}}));
  JobOrderUser(nullptr, reinterpret_cast<XtPointer>(0));
  answer_prompt("");
  EXPECT_NE(window_text().find("No user specified.  Order user not performed\n"), std::string::npos);

  JobModClass();
  answer_prompt("it's a b");
  EXPECT_EQ(wait_runs("qmmodify", 2),
            (Runs{{"qmmodify", "-C", "it's a b", "h1.11.0"}, {"qmmodify", "-C", "it's a b", "h1.12.0"}}));

  // Prevent Preempt on two steps: 4076-199, nothing sent; on one step, one command.
  JobModify(nullptr, reinterpret_cast<XtPointer>(5));
  EXPECT_NE(window_text().find("4076-199 More than one job is selected.  Select only one and rerun the command.\n"),
            std::string::npos);
  select({0});
  JobModify(nullptr, reinterpret_cast<XtPointer>(5));
  JobModify(nullptr, reinterpret_cast<XtPointer>(11));
  EXPECT_EQ(wait_runs("qmmodify", 3).back(), (std::vector<std::string>{"qmmodify", "-p", "nopreempt", "h1.11.0"}));
  EXPECT_EQ(wait_runs("qmpreempt", 1), (Runs{{"qmpreempt", "-m", "vc", "h1.11.0"}}));

  int armed = job_refreshes_armed();
  JobCkpt();
  EXPECT_NE(window_text().find("xqmill: 4071-049 Version 1.1.0.0 of Quarrymill for Linux does not support checkpointing "
                               "jobs.\n"),
            std::string::npos)
      << window_text();
  EXPECT_EQ(job_refreshes_armed(), armed + 1);
  // The refresh timers run out one by one.
  EXPECT_TRUE(pump_until([] { return job_refreshes_armed() == 0; }));
  XmListDeselectAllItems(job_status);
  JobCancel();
  EXPECT_NE(window_text().find("4076-009 No jobs are selected.\n"), std::string::npos);
}

// With prompt on: No sends nothing and arms no refresh; Yes, answered after the list changed,
// cancels the steps the entry named; Prevent Preempt checks the count before asking.
TEST_F(JobActionsTest, QuestionsActOnTheirOwnSnapshot) {
  start_with(three());
  as_user("root", true);
  select({0, 1});
  JobCancel();
  Widget verify = dialogue("verify");
  ASSERT_NE(verify, nullptr);
  EXPECT_EQ(gui_drive::message_of(verify), "Cancel selected jobs. Are you sure?");
  press_cancel(verify);
  pump();
  EXPECT_EQ(job_refreshes_armed(), 0);

  select({0, 1});
  JobCancel();
  // Each question is a dialogue of its own.
  Widget second = gui_drive::newest("verify");
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, verify);
  set_steps({"h2.40.0 root c g", "h2.41.0 root c g"});
  select({0});
  press_ok(second);
  EXPECT_EQ(wait_runs("qmcancel", 1), (Runs{{"qmcancel", "h1.11.0", "h1.12.0"}}));
  EXPECT_EQ(job_refreshes_armed(), 1);

  select({0, 1});
  JobModify(nullptr, reinterpret_cast<XtPointer>(3));
  EXPECT_NE(window_text().find("4076-199 More than one job is selected."), std::string::npos);
  EXPECT_EQ(runs("qmmodify").size(), 0u);
}

// Move: one cluster is refused; with c1 local and c2 the box offers c2 and OK moves each job.
// Resource use without a selection runs for all jobs; with one it asks for a host. Details show
// the tool's lines in the details window.
TEST_F(JobActionsTest, ListBoxesAndDetailsPopups) {
  recorder("qmq", "echo \"qmq output: $*\"");
  start_with(three(), {"-xrm", "*prompt: False"});
  as_user("root", true);
  select({0});
  JobMove();
  EXPECT_NE(window_text().find("Only one cluster is configured.\n"), std::string::npos);
  char* clusters[] = {strdup("c1"), strdup("c2")};
  char** saved_clusters = config_info.clusters;
  int saved_count = config_info.cluster_count;
  char* saved_local = config_info.local_cluster;
  config_info.clusters = clusters;
  config_info.cluster_count = 2;
  config_info.local_cluster = clusters[0];
  select({0, 1});
  JobMove();
  Widget box = dialogue("cluster_select");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box_items(box), (std::vector<std::string>{"c2"}));
  XmListDeselectAllItems(job_status);
  choose(box, "c2");
  EXPECT_EQ(wait_runs("qmmovejob", 2),
            (Runs{{"qmmovejob", "-C", "c2", "-j", "h1.11"}, {"qmmovejob", "-C", "c2", "-j", "h1.12"}}));
  config_info.clusters = saved_clusters;
  config_info.cluster_count = saved_count;
  config_info.local_cluster = saved_local;
  free(clusters[0]);
  free(clusters[1]);

  XmListDeselectAllItems(job_status);
  JobResUse();
  EXPECT_NE(popup_text().find("qmq output: -w"), std::string::npos) << popup_text();
  select({0, 1});
  all_machine_names = {"m1", "m2"};
  JobResUse();
  Widget hosts = dialogue("mach_selection");
  ASSERT_NE(hosts, nullptr);
  EXPECT_EQ(box_items(hosts), (std::vector<std::string>{"m1", "m2"}));
  choose(hosts, "m2");
  EXPECT_EQ(popup_text(), "qmq output: -w h1.11.0 -h m2\nqmq output: -w h1.12.0 -h m2\n");
  JobDetails();
  EXPECT_EQ(popup_text(), "qmq output: -l h1.11.0 h1.12.0\n");
  JobExStatus();
  EXPECT_EQ(popup_text(), "qmq output: -x h1.11.0 h1.12.0\n");
  // A back end that prints nothing: its message, no new pop-up text.
  recorder("qmq");
  JobExDetails();
  EXPECT_NE(window_text().find("4076-010 Could not get details for selected jobs.\n"), std::string::npos);
}

// The user-defined job menu: only Option3 is sensitive; "window" shows the output in a pop-up,
// "none" discards it, a file name gets the standard output.
TEST_F(JobActionsTest, UserDefinedJobCommands) {
  std::string file = dir_.file("picked.txt");
  start_with(three(), {"-xrm", "*userJobPulldown: True", "-xrm", "*userJob_Option3: True", "-xrm",
                       "*userJob_Option3_command: echo picked", "-xrm", "*userJob_Option3_parameter: True", "-xrm",
                       "*userJob_Option3_output: window", "-xrm", "*userJob_Option4_command: echo quiet", "-xrm",
                       "*userJob_Option4_output: none", "-xrm", "*userJob_Option5_command: echo filed", "-xrm",
                       "*userJob_Option5_output: " + file});
  for (int n = 1; n <= 10; n++) {
    Widget option = widget(("*job_status*userJob_Option" + std::to_string(n)).c_str());
    ASSERT_NE(option, nullptr) << n;
    EXPECT_EQ(XtIsSensitive(option) != 0, n == 3) << n;
  }
  XmListDeselectAllItems(job_status);
  UserJobDefined(nullptr, reinterpret_cast<XtPointer>(3));
  EXPECT_NE(window_text().find("No job is selected.\n"), std::string::npos);
  select({0, 2});
  UserJobDefined(nullptr, reinterpret_cast<XtPointer>(3));
  ASSERT_TRUE(pump_until([] { return !shown_popup_texts().empty(); }));
  EXPECT_EQ(shown_popup_texts(), (std::vector<std::string>{"picked h1.11.0 h1.13.0\n"}));
  size_t before = window_text().size();
  UserJobDefined(nullptr, reinterpret_cast<XtPointer>(4));
  UserJobDefined(nullptr, reinterpret_cast<XtPointer>(5));
  EXPECT_TRUE(pump_until([&] { return ScratchDir::read(file) == "filed\n"; })) << ScratchDir::read(file);
  EXPECT_TRUE(pump_until([] { return running_child_count() == 0; }));
  EXPECT_EQ(window_text().find("quiet", before), std::string::npos);
  UserJobDefined(nullptr, reinterpret_cast<XtPointer>(11));
  EXPECT_NE(window_text().find("4076-021 Unknown pulldown number: 11.\n"), std::string::npos);
}

// The filter prompts over a prepared reply of alice's and bob's steps.
TEST_F(JobActionsTest, FilterPromptsKeepOrRestoreTheFilter) {
  start({});
  JobSortParametersPrimary = 16;
  JobSortParametersSecondary = -1;
  JobSelect(nullptr, reinterpret_cast<XtPointer>(9));
  int in_force = JobSelectionParameters;
  JobSelect(nullptr, reinterpret_cast<XtPointer>(2));
  xq_prepare_reply(two_job_reply());
  answer_prompt("(^bo.*)");
  EXPECT_EQ(JobSelectionParameters, 2);
  EXPECT_EQ(JobUserSelectionString, "(^bo.*)");
  ASSERT_EQ(cmd_Nprocs, 2);
  for (const StepRecord* record : cmd_ProcList) EXPECT_EQ(record->owner, "bob");
  int count = 0;
  XtVaGetValues(job_status, XmNitemCount, &count, nullptr);
  EXPECT_EQ(count, 2);

  JobSelect(nullptr, reinterpret_cast<XtPointer>(0));
  EXPECT_EQ(prompt_value(), "(^bo.*)");
  answer_prompt("(");
  std::string window = window_text();
  EXPECT_NE(window.find("4076-087 Problem with regular expression:\n\t"), std::string::npos) << window;
  EXPECT_NE(window.find("4076-014 The selection parameter was not changed.\n"), std::string::npos);
  EXPECT_EQ(JobSelectionParameters, 2);
  EXPECT_EQ(JobUserSelectionString, "(^bo.*)");
  JobSelect(nullptr, reinterpret_cast<XtPointer>(1));
  answer_prompt("");
  EXPECT_NE(window_text().find("4076-015 No user specified. No selection performed.\n"), std::string::npos);
  EXPECT_EQ(JobSelectionParameters, 2);
  // Cancel of the prompt: the previous filter, no listing.
  JobSelect(nullptr, reinterpret_cast<XtPointer>(10));
  EXPECT_EQ(JobSelectionParameters, 10);
  ASSERT_TRUE(gui_drive::cancel_prompt(dialogue("prompt")));
  EXPECT_EQ(JobSelectionParameters, 2);
  EXPECT_EQ(cmd_Nprocs, 2);

  JobSelect(nullptr, reinterpret_cast<XtPointer>(6));
  answer_prompt("xyz");
  EXPECT_EQ(JobSelectionParameters, 2);
  Widget information = dialogue("select_by_jobid");
  ASSERT_NE(information, nullptr);
  EXPECT_EQ(gui_drive::message_of(information), "The selection is not changed. xyz is not a valid job identifier.");
  JobSelect(nullptr, reinterpret_cast<XtPointer>(13));
  EXPECT_NE(window_text().find("4076-018 Internal error: 13 is not a valid filter.\n"), std::string::npos);
  (void)in_force;
}

// The sort window shows the resources' kinds; state then owner groups the lines by state and each
// group by owner; the same kind twice sorts once; Show Sort Parameters names both kinds.
TEST_F(JobActionsTest, SortWindowAndSortMessages) {
  start_with({"h1.1.0 zed c g", "h1.2.0 amy c g", "h1.3.0 bob c g"}, {"-job_sort", "class", "-job_sort_2nd", "group"});
  records_[1]->state = 1;  // amy's step in a state after zed's and bob's
  JobSetSort();
  pump();
  Widget window = dialogue("jobsort");
  ASSERT_NE(window, nullptr);
  auto set_kinds = [](BuildField& box) {
    std::vector<long> on;
    for (BuildField* toggle = box.children; toggle->name != nullptr; toggle++) {
      if (XmToggleButtonGadgetGetState(toggle->widget)) on.push_back(reinterpret_cast<long>(toggle->client_data));
    }
    return on;
  };
  EXPECT_EQ(set_kinds(JobSortFields[0]), (std::vector<long>{3}));
  EXPECT_EQ(set_kinds(JobSortFields[1]), (std::vector<long>{17}));

  DebugFlags |= GUI_D_FULLDEBUG;
  JobSort(8);
  JobSort2(0);
  JobSort2(0);
  std::string order;
  for (const StepRecord* record : cmd_ProcList) order += record->owner + ";";
  EXPECT_EQ(order, "bob;zed;amy;") << window_text();
  std::string window_log = window_text();
  size_t first = window_log.find("Secondary JobSort by (0)\n");
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(window_log.find("Secondary JobSort by (0)\n", first + 1), std::string::npos);
  JobShowSort();
  EXPECT_NE(window_text().find("Job Sort - Primary:  state\n"), std::string::npos);
  EXPECT_NE(window_text().find("Job Sort - Secondary:  job owner\n"), std::string::npos);
}

// The field routine: a text row hands its text to its setter on Return; a radio box hands the
// number of the entry a user switched on to its setter, once, and ignores programmatic changes;
// a row named "Cluster..." is left out of a single-cluster configuration.
std::vector<std::string> texts_set;
std::vector<int> numbers_set;
void text_setter(const char* text) { texts_set.emplace_back(text); }
void number_setter(int value) { numbers_set.push_back(value); }

TEST_F(JobActionsTest, FieldRoutineRowsAndTheirSetters) {
  start({});
  static BuildField kids[] = {
      {"First", nullptr, nullptr, &xmToggleButtonGadgetClass, XmNvalueChangedCallback, Build_Booger,
       reinterpret_cast<XtPointer>(0), nullptr, nullptr, nullptr, 0},
      {"Second", nullptr, nullptr, &xmToggleButtonGadgetClass, XmNvalueChangedCallback, Build_Booger,
       reinterpret_cast<XtPointer>(1), nullptr, nullptr, nullptr, 0},
      {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0}};
  static BuildField rows[] = {
      {"Executable", nullptr, nullptr, &xmTextWidgetClass, XmNactivateCallback, Build_Get_String,
       reinterpret_cast<XtPointer>(text_setter), Text_Args, nullptr, nullptr, 22},
      {"ClusterInput", nullptr, nullptr, &xmTextWidgetClass, XmNactivateCallback, Build_Get_String,
       reinterpret_cast<XtPointer>(text_setter), Text_Args, nullptr, nullptr, 269},
      {"JobType", nullptr, nullptr, &xmRowColumnWidgetClass, XmNentryCallback, Build_Get_Radio,
       reinterpret_cast<XtPointer>(number_setter), Radio_Args, nullptr, kids, 121}};
  Widget shell = XtVaCreatePopupShell("fields", topLevelShellWidgetClass, toplevel, nullptr);
  Widget form = XtVaCreateManagedWidget("work", xmFormWidgetClass, shell, nullptr);
  Widget text = bldCreate_Field(form, &rows[0], form, 1, true);
  EXPECT_EQ(bldCreate_Field(form, &rows[1], nullptr, 1, true), nullptr);
  Widget box = bldCreate_Field(form, &rows[2], nullptr, 1, false);
  ASSERT_NE(text, nullptr);
  ASSERT_NE(box, nullptr);
  EXPECT_STREQ(XtName(text), "input");
  EXPECT_EQ(rows[0].widget, text);
  EXPECT_EQ(rows[1].widget, nullptr);
  EXPECT_NE(XtNameToWidget(XtParent(text), "Executable"), nullptr);
  XtPopup(shell, XtGrabNone);
  pump();

  XmTextSetString(text, const_cast<char*>("/bin/date"));
  XEvent event = {};
  event.xkey.type = KeyPress;
  event.xkey.display = XtDisplay(text);
  event.xkey.window = XtWindow(text);
  XtCallActionProc(text, "activate", &event, nullptr, 0);
  EXPECT_EQ(texts_set, (std::vector<std::string>{"/bin/date"}));

  // A user's click on Second: the box's entry callbacks for the entry switched off and the one
  // switched on; only the latter reaches the setter. A programmatic change reaches none.
  XmToggleButtonCallbackStruct off = {XmCR_VALUE_CHANGED, &event, XmUNSET};
  XmToggleButtonCallbackStruct on = {XmCR_VALUE_CHANGED, &event, XmSET};
  XmRowColumnCallbackStruct first = {XmCR_ACTIVATE, &event, kids[0].widget, reinterpret_cast<char*>(0),
                                     reinterpret_cast<char*>(&off)};
  XmRowColumnCallbackStruct second = {XmCR_ACTIVATE, &event, kids[1].widget, reinterpret_cast<char*>(1),
                                      reinterpret_cast<char*>(&on)};
  XtCallCallbacks(box, XmNentryCallback, &first);
  XtCallCallbacks(box, XmNentryCallback, &second);
  EXPECT_EQ(numbers_set, (std::vector<int>{1}));
  XmToggleButtonGadgetSetState(kids[0].widget, True, True);
  pump();
  EXPECT_EQ(numbers_set, (std::vector<int>{1}));
  XtDestroyWidget(shell);
}

// The jobs Actions menu of the full build: the checkpoint cascade grey without the package probe,
// ResUse and the extended entries sensitive on the local cluster; the reduced build's Actions.
TEST_F(JobActionsTest, ActionsMenusOfBothBuilds) {
  start({});
  Widget checkpoint = widget("*job_status*Actions_Checkpoint");
  ASSERT_NE(checkpoint, nullptr);
  EXPECT_FALSE(XtIsSensitive(checkpoint));
  EXPECT_TRUE(XtIsSensitive(widget("*job_status*Actions_ExStatus")));
  for (const char* name : {"Actions_Modify_ConsCpus", "Actions_Modify_OB_Size", "Actions_Checkpoint_Hold",
                           "Select_All_Running", "Select_Group_All", "Select_Job_Id", "Sort_Show"}) {
    EXPECT_NE(widget((std::string("*job_status*") + name).c_str()), nullptr) << name;
  }
  EXPECT_EQ(widget("*job_status*Admin_MoveJob"), nullptr);
}

TEST_F(JobActionsTest, ReducedBuildActions) {
  start({}, GuiBuild::Reduced);
  Widget pulldown = XtParent(widget("*job_status*Actions_Cancel"));
  WidgetList children = nullptr;
  Cardinal count = 0;
  XtVaGetValues(pulldown, XmNchildren, &children, XmNnumChildren, &count, nullptr);
  std::vector<std::string> names;
  for (Cardinal i = 0; i < count; i++) names.emplace_back(XtName(children[i]));
  EXPECT_EQ(names, (std::vector<std::string>{"Actions_Cancel", "Actions_ExStatus", "Actions_Details",
                                             "Actions_ExDetails", "Actions_Status", "Actions_ResUse", "Actions_OBJob",
                                             "Actions_Sep", "Actions_Select_All", "Actions_Deselect_All"}));
  EXPECT_EQ(widget("*job_status*Admin"), nullptr);
}

// The Admin menu by scheduler type: which preemption rows exist, and the command each sends.
struct SchedulerCase {
  const char* type;
  bool preempt_submenu;  // the backfill submenu; else the single entry when preempt
  bool preempt;
  const char* no_preempt;  // the command of Prevent Preempt (null: no entry)
  const char* allow_preempt;
};

class AdminMenuTest : public JobActionsTest, public ::testing::WithParamInterface<SchedulerCase> {};

TEST_P(AdminMenuTest, PreemptionRowsFollowTheSchedulerType) {
  const SchedulerCase& c = GetParam();
  keywords_["SCHEDULER_TYPE"] = c.type;
  start_with(three(), {"-xrm", "*prompt: False"});
  as_user("root", true);
  select({0});
  Widget preempt = widget("*job_status*Admin_Preempt");
  if (!c.preempt) {
    EXPECT_EQ(preempt, nullptr);
    EXPECT_EQ(widget("*job_status*Admin_Unpreempt"), nullptr);
  } else {
    ASSERT_NE(preempt, nullptr);
    EXPECT_EQ(XtClass(preempt) == xmCascadeButtonWidgetClass, c.preempt_submenu);
    XtCallCallbacks(c.preempt_submenu ? widget("*job_status*Admin_Preempt_Suspend") : preempt, XmNactivateCallback,
                    nullptr);
    XtCallCallbacks(widget("*job_status*Admin_Unpreempt"), XmNactivateCallback, nullptr);
    Runs expected = {c.preempt_submenu ? std::vector<std::string>{"qmpreempt", "-m", "su", "h1.11.0"}
                                       : std::vector<std::string>{"qmpreempt", "h1.11.0"},
                     {"qmpreempt", "-r", "h1.11.0"}};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(wait_runs("qmpreempt", 2), expected);
  }
  Widget no = widget("*job_status*Admin_NoPreempt");
  Widget allow = widget("*job_status*Admin_AllowPreempt");
  if (c.no_preempt == nullptr) {
    EXPECT_EQ(no, nullptr);
    EXPECT_EQ(allow, nullptr);
    return;
  }
  ASSERT_NE(no, nullptr);
  ASSERT_NE(allow, nullptr);
  XtCallCallbacks(no, XmNactivateCallback, nullptr);
  XtCallCallbacks(allow, XmNactivateCallback, nullptr);
  Runs ran = wait_runs("qmmodify", 2);
  ASSERT_EQ(ran.size(), 2u);
  // The options before the id of each run.
  std::vector<std::string> sent, expected = {c.no_preempt, c.allow_preempt};
  for (const std::vector<std::string>& run : ran) {
    std::string options;
    for (size_t i = 1; i + 1 < run.size(); i++) options += (i > 1 ? " " : "") + run[i];
    sent.push_back(options);
  }
  std::sort(sent.begin(), sent.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sent, expected);
}

INSTANTIATE_TEST_SUITE_P(SchedulerTypes, AdminMenuTest,
                         ::testing::Values(SchedulerCase{"BACKFILL", true, true, "-p nopreempt", "-p preempt"},
                                           SchedulerCase{"GANG", false, true, "-x99", "-x 1"},
                                           SchedulerCase{"API", false, true, "-p nopreempt", "-p preempt"},
                                           SchedulerCase{"QM_DEFAULT", false, false, nullptr, nullptr}));

// MoveJob exists only in a multicluster configuration, where the XCluster option greys every
// entry of the local cluster; a user who is no administrator finds the Admin cascade grey.
TEST_F(JobActionsTest, MoveRowAndTheRemoteClusterGreying) {
  start({});
  const MenuItem* admin = nullptr;
  for (const MenuBarEntry* entry = job_menu_items(); entry->name != nullptr; entry++) {
    if (strcmp(entry->name, "Admin") == 0) admin = entry->items;
  }
  ASSERT_NE(admin, nullptr);
  char* saved_local = config_info.local_cluster;
  config_info.local_cluster = const_cast<char*>("c1");
  app_data.XCluster = const_cast<char*>("c2");
  Widget bar = XtParent(widget("*job_status*menubar.Admin"));
  tkBuildPulldownMenu(bar, "Remote", 0, admin, 0);
  config_info.local_cluster = saved_local;
  app_data.XCluster = nullptr;
  Widget move = widget("*job_status*Remote_MoveJob");
  ASSERT_NE(move, nullptr);
  EXPECT_FALSE(XtIsSensitive(move));
  EXPECT_FALSE(XtIsSensitive(widget("*job_status*Remote_Favor_User")));
  EXPECT_TRUE(XtIsSensitive(widget("*job_status*Remote_Set_SysHold")));
  tkSensitizeAdmin(false);
  EXPECT_FALSE(XtIsSensitive(widget("*job_status*menubar.Admin")));
}

}  // namespace
}  // namespace gui_test
