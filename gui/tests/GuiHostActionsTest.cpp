// The machines window's actions in the test process, over prepared central-manager replies and
// with recording tools on the PATH: the command texts of the views and control commands, the
// questions and refusals of daemon control, the master start here and on another machine, purge,
// capture, the whole-cluster entries, the views' messages, the class chooser, the filters and
// the sort, the user-defined machine menu and the menus of both builds.
#include "InProcess.h"

#include <Xm/List.h>
#include <Xm/MessageB.h>
#include <Xm/SelectioB.h>
#include <Xm/TextF.h>
#include <Xm/ToggleBG.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Bridge.h"
#include "BuildFields.h"
#include "ChoiceDialogs.h"
#include "HostSenders.h"
#include "MachineActions.h"
#include "MachineList.h"
#include "MainWindow.h"
#include "Menus.h"
#include "Messages.h"
#include "Runner.h"
#include "qm/ContextRef.h"
#include "qm/Machine.h"
#include "qm/Query.h"
#include "qm/QueryApi.h"
#include "qm/Runpolicy.h"

namespace gui_test {
namespace {

using Runs = std::vector<std::vector<std::string>>;

// One machine of a prepared reply: its name, start daemon state and run classes ("name" or
// "name!" for a drained one; none: no run policy).
struct Reported {
  Reported(std::string name_, std::string state = "Idle", std::vector<std::string> classes_ = {},
           std::string opsys_ = "Linux")
      : name(std::move(name_)), startd_state(std::move(state)), classes(std::move(classes_)), opsys(std::move(opsys_)) {}
  std::string name;
  std::string startd_state;
  std::vector<std::string> classes;
  std::string opsys;
};

class HostActionsTest : public RecordingInProcess {
 protected:
  void SetUp() override {
    RecordingInProcess::SetUp();
    recorder("qmctl");
    recorder("qmstatus");
    recorder("qmtg");
    setenv("PATH", (dir_.file("bin") + ":" + saved_path_).c_str(), 1);
  }

  static std::string reply(const std::vector<Reported>& machines) {
    std::vector<ContextRef<Machine>> held;
    std::vector<Machine*> raw;
    for (const Reported& r : machines) {
      held.emplace_back(new Machine, "test");
      Machine* machine = held.back().get();
      machine->init(string(r.name.c_str()));
      machine->set_startd_state(string(r.startd_state.c_str()));
      machine->set_architecture(string("x86_64"));
      machine->set_opsys(string(r.opsys.c_str()));
      if (!r.classes.empty()) {
        auto* policy = new QmRunpolicy;
        policy->set_max_starters(2);
        for (std::string name : r.classes) {
          bool drained = name.back() == '!';
          if (drained) name.pop_back();
          auto* runclass = new QmRunclass(string(name.c_str()), 1);
          if (drained) runclass->set_flags(QmRunclass::DRAINED);
          policy->append_runclass_list(runclass);
        }
        machine->setCurrentRunpolicy(policy);
      }
      raw.push_back(machine);
    }
    std::string bytes;
    EXPECT_EQ(encode_machine_reply(raw.data(), static_cast<int>(raw.size()), bytes, 1), 1);
    return bytes;
  }
  static void list(const std::vector<Reported>& machines) {
    xq_prepare_reply(reply(machines));
    HostRefresh();
  }
  // Selects the machine lines at the positions (0-based) and nothing else.
  static void select(std::initializer_list<int> positions) {
    XmListDeselectAllItems(machine_status);
    XtVaSetValues(machine_status, XmNselectionPolicy, XmMULTIPLE_SELECT, nullptr);
    for (int position : positions) XmListSelectPos(machine_status, position + 1, False);
    XtVaSetValues(machine_status, XmNselectionPolicy, XmEXTENDED_SELECT, nullptr);
  }
  static void as_administrator(bool administrator) {
    this_user.administrator = Is_Marbek_Administrator = administrator ? 1 : 0;
  }
  Runs wait_runs(const std::string& tool, size_t count) {
    pump_until([&] { return runs(tool).size() >= count; });
    Runs all = runs(tool);
    std::sort(all.begin(), all.end());
    return all;
  }
  // Waits for every child of the runner, then gives the tools' output time to arrive.
  void settle() {
    pump_until([] { return running_child_count() == 0; });
    pump();
  }
  static Widget dialogue(const char* name) { return gui_drive::newest(name); }
  static void press_ok(Widget box) { XtCallCallbacks(box, XmNokCallback, nullptr); }
  static void press_cancel(Widget box) { XtCallCallbacks(box, XmNcancelCallback, nullptr); }
  static std::string popup_text() {
    Widget text = details_window != nullptr ? XtNameToWidget(details_window, "*text") : nullptr;
    if (text == nullptr) return "<none>";
    char* value = XmTextGetString(text);
    std::string copy = value;
    XtFree(value);
    return copy;
  }
  static size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
    return count;
  }
};

// The lines of the views and control commands, without running them.
TEST_F(HostActionsTest, CommandTexts) {
  start({});
  MachineSnapshot two = {"m1", "m2"};
  EXPECT_EQ(machine_adapters_line(two), "qmstatus -a  m1 m2");
  EXPECT_EQ(machine_mcms_line(two), "qmstatus -M  m1 m2");
  EXPECT_EQ(host_resources_line({}), "qmstatus -R ");
  EXPECT_EQ(host_status_long_lines(two), (std::vector<std::string>{"qmstatus -l m1", "qmstatus -l m2"}));
  EXPECT_EQ(floating_resources_line(), "qmstatus -F ");
  EXPECT_EQ(status_x_line(), "qmstatus -X all ");
  EXPECT_EQ(clusters_line(), "qmstatus -C ");
  EXPECT_EQ(machine_ob_line("qmstatus -B all "), "qmstatus -B all ");
  X_option = " -X c2 ";
  EXPECT_EQ(host_status_long_lines(two),
            (std::vector<std::string>{"qmstatus -l  -X c2 -h m1", "qmstatus -l  -X c2 -h m2"}));
  EXPECT_EQ(machine_adapters_line(two), "qmstatus -a  -X c2 -h  m1 m2");
  EXPECT_EQ(floating_resources_line(), "qmstatus -F  -X c2 ");
  EXPECT_EQ(machine_ob_line("qmstatus -b "), "qmstatus -b  -X c2 ");
  // Control does not add the cluster option.
  EXPECT_EQ(host_control_line("m1", " drain startd"), "qmctl -h m1 drain startd");
  X_option.clear();
  EXPECT_EQ(host_control_line("", " reconfig"), "qmctl  reconfig");
  EXPECT_EQ(purge_line("m1"), "qmctl -h m1 purgeschedd ");
  EXPECT_EQ(version_lines({"m1"}), (std::vector<std::string>{"qmctl -h m1 version 2>&1"}));
  // A name the shell would read is one quoted word.
  EXPECT_EQ(host_control_line("m1;touch x", " stop"), "qmctl -h 'm1;touch x' stop");
  EXPECT_EQ(machine_adapters_line({"a b"}), "qmstatus -a  'a b'");

  // The machine query by host: the flag 64 with a host list only.
  QmQueryHandle* query = qm_query(QM_KIND_OF_MACHINES);
  ASSERT_NE(query, nullptr);
  char name[] = "m1";
  char* hosts[] = {name, nullptr};
  EXPECT_EQ(qm_set_request(query, 64, nullptr, 0), -1);
  EXPECT_EQ(qm_set_request(query, 65, hosts, 0), -1);
  EXPECT_EQ(qm_set_request(query, 1, hosts, 0), -1);
  EXPECT_EQ(qm_set_request(query, 64, hosts, 0), 0);
  EXPECT_EQ(xq_request_machine(query, "m2"), 0);
  qm_deallocate(query);
}

// Drain -> Startd with two machines asks; No sends nothing, Yes runs one qmctl a machine and arms
// the 5,000 ms refresh. reConfig without a selection runs at once for the whole cluster; Drain
// without one refuses. A user who is no administrator gets 4076-059 once for three machines.
TEST_F(HostActionsTest, DaemonControlQuestionsAndRefusals) {
  start({});
  as_administrator(true);
  list({{"m1.example.org"}, {"m2.example.org"}, {"m3.example.org"}});
  select({0, 1});
  HostControl(nullptr, reinterpret_cast<XtPointer>(17));
  Widget verify = dialogue("verify");
  ASSERT_NE(verify, nullptr);
  EXPECT_EQ(gui_drive::message_of(verify), "DRAIN Quarrymill Startd on the selected machines. Are you sure? ");
  press_cancel(verify);
  pump();
  EXPECT_TRUE(runs("qmctl").empty());
  select({0, 1});
  const int armed = host_refreshes_armed();
  HostControl(nullptr, reinterpret_cast<XtPointer>(17));
  // The answer acts on the machines the entry named, whatever is selected by then.
  select({2});
  press_ok(dialogue("verify"));
  EXPECT_EQ(wait_runs("qmctl", 2), (Runs{{"qmctl", "-h", "m1.example.org", "drain", "startd"},
                                         {"qmctl", "-h", "m2.example.org", "drain", "startd"}}));
  EXPECT_EQ(host_refreshes_armed(), armed + 1);

  XmListDeselectAllItems(machine_status);
  HostControl(nullptr, reinterpret_cast<XtPointer>(74));
  EXPECT_EQ(wait_runs("qmctl", 3)[2], (std::vector<std::string>{"qmctl", "reconfig"}));
  HostControl(nullptr, reinterpret_cast<XtPointer>(70));
  EXPECT_NE(window_text().find("4076-025 No host is selected.\n"), std::string::npos);
  settle();
  EXPECT_EQ(runs("qmctl").size(), 3u);

  as_administrator(false);
  select({0, 1, 2});
  hostReallyControl(nullptr, 70, "", {"m1.example.org", "m2.example.org", "m3.example.org"});
  settle();
  EXPECT_EQ(count_of(window_text(), "4076-059 Only the Quarrymill administrator may issue Quarrymill control commands\n"),
            1u);
  HostPurge(nullptr);
  press_ok(dialogue("verify"));
  settle();
  EXPECT_EQ(count_of(window_text(), "4076-059 "), 2u);
  EXPECT_EQ(runs("qmctl").size(), 3u);
}

// Start: without MASTER 4076-060; on this machine the master path alone; on another machine the
// remote shell of QM_RSH_COMMAND with -n; the configuration is read again.
TEST_F(HostActionsTest, StartOfTheMasterHereAndElsewhere) {
  recorder("master");
  recorder("rsh");
  keywords_["MASTER"] = dir_.file("bin/master");
  keywords_["QM_RSH_COMMAND"] = dir_.file("bin/rsh");
  start({"-xrm", "*prompt: False"});
  as_administrator(true);
  const std::string self = xq_official_host_name();
  list({{self}, {"other.example.org", "Down"}});
  select({0, 1});
  HostControl(nullptr, reinterpret_cast<XtPointer>(69));
  EXPECT_EQ(wait_runs("master", 1), (Runs{{"master"}}));
  EXPECT_EQ(wait_runs("rsh", 1), (Runs{{"rsh", "other.example.org", "-n", dir_.file("bin/master")}}));
  EXPECT_NE(window_text().find("Restarting Quarrymill on " + self + "\n"), std::string::npos) << window_text();
  EXPECT_NE(window_text().find("Restarting Quarrymill on other.example.org\n"), std::string::npos);

  // The default remote shell; and without a master path nothing runs.
  free(config_info.master_path);
  config_info.master_path = nullptr;
  EXPECT_EQ(master_start_line("other"), "");
  hostReallyControl(nullptr, 69, "", {"other"});
  EXPECT_NE(window_text().find("4076-060 Can not find name of executable for Qmill_master in config file.\n"),
            std::string::npos);
}

TEST(RemoteShell, DefaultWhenUnsetOrDefault) {
  // Without a configuration the keyword is unset.
  EXPECT_EQ(xq_remote_shell(), "/usr/bin/rsh");
}

// Capture, purge, Start All and the user-defined machine entry.
TEST_F(HostActionsTest, CapturePurgeStartAllAndUserEntries) {
  recorder("lister");
  extra_lines_ = "";
  start({"-xrm", "*prompt: False", "-xrm", "*userMachinePulldown: True", "-xrm", "*userMachine_Option1: True",
         "-xrm", "*userMachine_Option1_command: lister -x", "-xrm", "*userMachine_Option1_parameter: True"});
  as_administrator(true);
  list({{"m1.example.org"}, {"m2.example.org"}});
  XmListDeselectAllItems(machine_status);
  HostCapture(nullptr);
  EXPECT_NE(window_text().find("4076-036 No host selected for Capture\n"), std::string::npos);
  select({0});
  HostCapture(nullptr);
  answer_prompt("ev1");
  EXPECT_EQ(wait_runs("qmctl", 1), (Runs{{"qmctl", "-h", "m1.example.org", "capture", "ev1"}}));

  XmListDeselectAllItems(machine_status);
  HostPurge(nullptr);
  EXPECT_NE(window_text().find("4076-027 No machines selected.  No machines will be purged.\n"), std::string::npos);
  select({1});
  HostPurge(nullptr);
  EXPECT_EQ(wait_runs("qmctl", 2)[1], (std::vector<std::string>{"qmctl", "-h", "m2.example.org", "purgeschedd"}));

  // Start All asks although prompt is False.
  HostStartAll(nullptr);
  Widget verify = dialogue("verify");
  ASSERT_NE(verify, nullptr);
  EXPECT_EQ(gui_drive::message_of(verify), "Start ALL machines. Are you sure?");
  press_ok(verify);
  wait_runs("qmctl", 3);
  EXPECT_EQ(runs("qmctl")[2], (std::vector<std::string>{"qmctl", "-g", "start"}));
  EXPECT_NE(window_text().find("Restarting Quarrymill on all Machines.\n"), std::string::npos);
  HostStopAll(nullptr);
  press_cancel(dialogue("verify"));
  settle();
  EXPECT_EQ(runs("qmctl").size(), 3u);

  // Purge listed the machines again: the prepared ones once more.
  list({{"m1.example.org"}, {"m2.example.org"}});
  select({0, 1});
  UserMachineDefined(nullptr, reinterpret_cast<XtPointer>(1));
  EXPECT_EQ(wait_runs("lister", 1), (Runs{{"lister", "-x", "m1.example.org", "m2.example.org"}}));
  cmdHostGM();
  EXPECT_NE(window_text().find("xqmill: 4071-048 Version "), std::string::npos);
  EXPECT_NE(window_text().find(" of Quarrymill for Linux does not support the GANG scheduler.\n"), std::string::npos);
}

// The views: what the tool printed in the details window, its failure message when it printed
// nothing, the no-selection messages.
TEST_F(HostActionsTest, ViewsAndTheirMessages) {
  recorder("qmstatus", "[ \"$1\" = -l ] && echo \"block of $2\"\nexit 0\n");
  recorder("qmctl", "echo \"version of $2\"\n");
  start({});
  list({{"m1.example.org"}, {"m2.example.org"}});
  XmListDeselectAllItems(machine_status);
  HostDetails(nullptr);
  EXPECT_NE(window_text().find("4076-028 No host is selected for details.\n"), std::string::npos);
  HostVersion(nullptr);
  EXPECT_NE(window_text().find("4076-031 No host selected for Version.\n"), std::string::npos);
  select({0, 1});
  HostDetails(nullptr);
  EXPECT_EQ(popup_text(), "block of m1.example.org\nblock of m2.example.org\n");
  EXPECT_EQ(runs("qmstatus"), (Runs{{"qmstatus", "-l", "m1.example.org"}, {"qmstatus", "-l", "m2.example.org"}}));
  HostVersion(nullptr);
  EXPECT_EQ(popup_text(), "version of m1.example.org\nversion of m2.example.org\n");
  const std::pair<void (*)(Widget, XtPointer, XtPointer), const char*> failing[] = {
      {HostFloatingResources, "4076-161 Could not get consumable floating resources.\n"},
      {HostMCMs, "4076-029 Could not get details for selected machines.\n"},
      {HostAdapter, "4076-100 Could not get adapter information for selected machines.\n"},
      {HostResources, "4076-162 Could not get consumable machine resources.\n"},
      {HostStatusX, "4076-127 Cannot get requested cluster information.\n"},
      {HostClusters, "4076-127 Cannot get requested cluster information.\n"},
      {HostOBInfo, "4076-116 Cannot get information about the Orbis system.\n"},
      {HostOBDetails, "4076-116 Cannot get information about the Orbis system.\n"},
      {HostOBBasePartitions, "4076-116 Cannot get information about the Orbis system.\n"},
      {HostOBPartitions, "4076-116 Cannot get information about the Orbis system.\n"},
  };
  for (const auto& [view, message] : failing) {
    size_t before = count_of(window_text(), message);
    view(nullptr, nullptr, nullptr);
    EXPECT_EQ(count_of(window_text(), message), before + 1) << message;
  }
  Runs all = runs("qmstatus");
  EXPECT_EQ(all[2], (std::vector<std::string>{"qmstatus", "-F"}));
  EXPECT_EQ(all[3], (std::vector<std::string>{"qmstatus", "-M", "m1.example.org", "m2.example.org"}));
  EXPECT_EQ(all.back(), (std::vector<std::string>{"qmstatus", "-P", "all"}));
}

// The class chooser: the classes once each, Apply keeping one copy, OK sending the list, All
// sending allclasses; resume without a drained class says so.
TEST_F(HostActionsTest, ClassChooser) {
  start({});
  as_administrator(true);
  const std::vector<Reported> machines = {{"m1.example.org", "Idle", {"small", "big", "old!"}}};
  list(machines);
  select({0});
  xq_prepare_reply(reply(machines));
  HostControlClass(nullptr, reinterpret_cast<XtPointer>(115));
  Widget chooser = dialogue("class_drain");
  ASSERT_NE(chooser, nullptr);
  Widget list_widget = XmSelectionBoxGetChild(chooser, XmDIALOG_LIST);
  XmStringTable items = nullptr;
  int count = 0;
  XtVaGetValues(list_widget, XmNitems, &items, XmNitemCount, &count, nullptr);
  std::vector<std::string> shown;
  for (int i = 0; i < count; i++) {
    char* text = nullptr;
    XmStringGetLtoR(items[i], XmFONTLIST_DEFAULT_TAG, &text);
    shown.emplace_back(text);
    XtFree(text);
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"small", "big"}));
  Widget text = XtNameToWidget(chooser, "*Text_Append");
  ASSERT_NE(text, nullptr);
  XmListSelectPos(list_widget, 1, False);
  XtCallCallbacks(chooser, XmNapplyCallback, nullptr);
  XtCallCallbacks(chooser, XmNapplyCallback, nullptr);
  char* built = XmTextFieldGetString(text);
  EXPECT_STREQ(built, "small ");
  XtFree(built);
  EXPECT_NE(window_text().find("The selected class small is already in the list.  The selection is ignored.\n"),
            std::string::npos);
  XmString big = XmStringCreateLocalized(const_cast<char*>("big"));
  XmSelectionBoxCallbackStruct answer = {};
  answer.reason = XmCR_OK;
  answer.value = big;
  XtCallCallbacks(chooser, XmNokCallback, &answer);
  XmStringFree(big);
  EXPECT_EQ(wait_runs("qmctl", 1),
            (Runs{{"qmctl", "-h", "m1.example.org", "drain", "startd", "small", "big"}}));

  xq_prepare_reply(reply(machines));
  HostControlClass(nullptr, reinterpret_cast<XtPointer>(115));
  Widget again = dialogue("class_drain");
  ASSERT_NE(again, nullptr);
  Widget all = XtNameToWidget(again, "*all_classes");
  ASSERT_NE(all, nullptr);
  XtCallCallbacks(all, XmNactivateCallback, nullptr);
  EXPECT_EQ(wait_runs("qmctl", 2)[0], (std::vector<std::string>{"qmctl", "-h", "m1.example.org", "drain", "startd",
                                                               "allclasses"}));

  // Resume offers the drained class; a machine with none drained has nothing to offer.
  xq_prepare_reply(reply(machines));
  HostControlClass(nullptr, reinterpret_cast<XtPointer>(116));
  ASSERT_NE(dialogue("class_resume"), nullptr);
  xq_prepare_reply(reply({{"m1.example.org", "Idle", {"small"}}}));
  HostControlClass(nullptr, reinterpret_cast<XtPointer>(116));
  Widget none = dialogue("class_select");
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(gui_drive::message_of(none), "There are no drained or draining classes for the selected machines.");
  // No machine query: the class information is missing.
  xq_fail_next_queries(1);
  HostControlClass(nullptr, reinterpret_cast<XtPointer>(115));
  EXPECT_NE(window_text().find("4076-063 Could not get class information for m1.example.org.\n"), std::string::npos);
  EXPECT_NE(window_text().find("4076-120 Could not get classes for Drain Startd By Class.\n"), std::string::npos);
  XmListDeselectAllItems(machine_status);
  HostControlClass(nullptr, reinterpret_cast<XtPointer>(115));
  EXPECT_NE(window_text().find("4076-025 No host is selected.\n"), std::string::npos);
}

// The filters, Show Selection and the sort.
TEST_F(HostActionsTest, FiltersAndSort) {
  admin_ += "[machine ghost]\n";
  start({});
  const std::string self = this_host();
  const std::vector<Reported> machines = {{self}, {"b.example.org", "Drain", {}, "Tarnix"}};
  xq_prepare_reply(reply(machines));
  MachineSelect(nullptr, reinterpret_cast<XtPointer>(1));
  ASSERT_EQ(cmd_Nmachines, 1);
  EXPECT_EQ(cmd_StatusList[0]->name, "ghost");
  // By Op Sys: an empty text puts the previous filter back; Cancel too.
  MachineSelect(nullptr, reinterpret_cast<XtPointer>(9));
  answer_prompt("");
  EXPECT_EQ(HostSelectionParameters, 1);
  EXPECT_NE(window_text().find("4076-034 No Operating System specified. No selection performed.\n"), std::string::npos);
  MachineSelect(nullptr, reinterpret_cast<XtPointer>(10));
  ASSERT_TRUE(gui_drive::cancel_prompt(XtNameToWidget(toplevel, "*prompt")));
  EXPECT_EQ(HostSelectionParameters, 1);
  xq_prepare_reply(reply(machines));
  MachineSelect(nullptr, reinterpret_cast<XtPointer>(9));
  answer_prompt("Tarnix");
  ASSERT_EQ(cmd_Nmachines, 1);
  EXPECT_EQ(cmd_StatusList[0]->name, "b.example.org");

  const char* const shown[] = {
      "All Down Machines are displayed\n",
      "All Machines Not Down are displayed\n",
      "All Flushed Machines are displayed\n",
      "All Suspended Machines are displayed\n",
      "All Drained Machines are displayed\n",
      "All Machines in the Flush, Drain or Suspend state are displayed\n",
      "All Machines not in the Flush, Drain or Suspend state are displayed\n",
      "All Machines are displayed\n",
      "Machines with the Tarnix operating system are displayed\n",
      "Machines with x86 Architecture are displayed\n",
  };
  HostArchSelectionString = "x86";
  for (int filter = 1; filter <= 10; filter++) {
    HostSelectionParameters = filter;
    size_t before = count_of(window_text(), shown[filter - 1]);
    MachineShowQueryParms();
    EXPECT_EQ(count_of(window_text(), shown[filter - 1]), before + 1) << filter;
  }
  std::string before = window_text();
  HostSelectionParameters = 11;
  MachineShowQueryParms();
  EXPECT_EQ(window_text(), before);

  // The default sort resources, then the dialogue: each toggle resorts, the same kind twice once.
  MachineShowSort();
  EXPECT_NE(window_text().find("Machine Sort - Primary:  name \n"), std::string::npos);
  EXPECT_NE(window_text().find("Machine Sort - Secondary:  No sort \n"), std::string::npos);
  HostSelectionParameters = 8;
  xq_prepare_reply(reply(machines));
  HostRefresh();
  DebugFlags |= GUI_D_FULLDEBUG;
  MachineSetSort();
  Widget by_opsys = HostSortFields[0].children[9].widget;
  ASSERT_NE(by_opsys, nullptr);
  XmToggleButtonGadgetSetState(by_opsys, True, True);
  pump();
  HostSort(12);
  DebugFlags &= ~GUI_D_FULLDEBUG;
  EXPECT_EQ(count_of(window_text(), "HostSort by (12)\n"), 1u);
  ASSERT_GE(cmd_StatusList.size(), 2u);
  EXPECT_EQ(cmd_StatusList[0]->opsys, "(Unknown)");  // the ghost placeholder first by system text
  MachineShowSort();
  EXPECT_NE(window_text().find("Machine Sort - Primary:  operating system \n"), std::string::npos);
}

// The machines window's menus: the full build's Admin cascades (grey for a user who is no
// administrator), the reduced build without Actions and Admin.
TEST_F(HostActionsTest, MenusOfBothBuilds) {
  keywords_["QMILL_ADMIN"] = "someone_else";
  start({});
  for (const char* path : {"*machine_status*Actions_Details", "*machine_status*Actions_Adapter_Details",
                           "*machine_status*Sort_Set", "*machine_status*Select_State_Down",
                           "*machine_status*Admin_Drain_StartdByClass", "*machine_status*Admin_Resume_Startd",
                           "*machine_status*Admin_Capture", "*machine_status*Admin_Version",
                           "*machine_status*userMachine_Option10"}) {
    EXPECT_NE(widget(path), nullptr) << path;
  }
  // Not a multi-cluster configuration; no torus.
  EXPECT_EQ(widget("*machine_status*Actions_Cluster_Status"), nullptr);
  Widget ob = widget("*machine_status*Actions_OB_Status");
  ASSERT_NE(ob, nullptr);
  EXPECT_FALSE(XtIsSensitive(ob));
  // Both Admin cascades are grey for a user who is no administrator.
  Widget admin = widget("*machine_status*menubar.Admin");
  Widget job_admin = widget("*job_status*menubar.Admin");
  ASSERT_NE(admin, nullptr);
  ASSERT_NE(job_admin, nullptr);
  EXPECT_FALSE(XtIsSensitive(admin));
  EXPECT_FALSE(XtIsSensitive(job_admin));
  tkSensitizeAdmin(true);
  EXPECT_TRUE(XtIsSensitive(admin));
}

TEST(MachineMenus, ReducedBuildHasNoActionsOrAdmin) {
  CurrentBuild = GuiBuild::Reduced;
  std::vector<std::string> names;
  for (const MenuBarEntry* entry = machine_menu_items(); entry->name != nullptr; entry++) names.push_back(entry->name);
  CurrentBuild = GuiBuild::Full;
  EXPECT_EQ(names, (std::vector<std::string>{"File", "Refresh", "Sort", "Select", "userMachine", "Help"}));
}

}  // namespace
}  // namespace gui_test
