// The machines window's actions on the scratch cluster, the interface in the test process with
// the recording wrappers first on the PATH and the real tools behind them: drain and resume of
// the start daemon while two jobs of nobody run, reconfiguration of the whole cluster, the class
// chooser over the machine's classes, capture, purge and the views; the master started from the
// Admin menu in a configuration-only world; and the qmstatus stand-in against the central
// manager. Screenshots of the windows are saved.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "GuiWorld.h"
#include "Waiting.h"

// After gtest: the X headers' None macro would clash with it.
#include <Xm/List.h>
#include <Xm/SelectioB.h>

#include "GuiDriving.h"
#include "GuiState.h"
#include "HostSenders.h"
#include "MachineActions.h"
#include "MachineList.h"
#include "MainWindow.h"
#include "Runner.h"

namespace e2e {
namespace {

using gui_drive::pump;
using gui_drive::window_text;
using Runs = std::vector<std::vector<std::string>>;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // Text after the last newline still counts as a line; start then becomes size + 1, which ends
    // the loop.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The interface in the test process on the fixture's cluster.
template <class World>
class InProcessGui : public World {
 protected:
  // Starts the interface with the given command line. argv points into the strings of words_, a
  // member, so the words outlive this call. The closing null pointer is not part of the count that
  // is passed on.
  void start_gui(std::vector<std::string> words = {"xqmill"}) {
    words_ = std::move(words);
    std::vector<char*> argv;
    for (std::string& word : words_) argv.push_back(word.data());
    argv.push_back(nullptr);
    // The wrapper directory has to be first on the PATH before the interface runs a tool by its
    // bare name, or runs_of() would find no record of it. The this-> is required because World is
    // a dependent base whose members plain name lookup does not find.
    setenv("PATH", (this->path("wrap") + ":" + getenv("PATH")).c_str(), 1);
    gui_startup(static_cast<int>(words_.size()), argv.data(), GuiBuild::Full);
    pump();
  }
  // Gives the recorded command lines of one tool, matched by its bare name in argv[0], in the
  // order of the record. The record covers the whole test, so the indexes and counts used by the
  // tests are totals, not counts since the last action.
  Runs runs_of(const std::string& tool) const {
    Runs out;
    for (const RanTool& run : this->gui_.ran()) {
      if (run.argv[0] == tool) out.push_back(run.argv);
    }
    return out;
  }
  // Waits for a total of at least count runs. Each try pumps the event loop because the interface
  // lives in this process and handles its timers and input only while the test lets it.
  bool wait_runs(const std::string& tool, size_t count) {
    return eventually([&] {
      pump();
      return runs_of(tool).size() >= count;
    });
  }
  // Pumps the event loop (its refresh timers run) until the machine's line shows the start daemon
  // state (the short form's long text).
  bool wait_line(const std::string& name, const std::string& state, std::chrono::seconds deadline = std::chrono::seconds(120)) {
    // HostRefresh() is not called here, so a state that appears also shows that the interface
    // refreshes its list by itself.
    return eventually(
        [&] {
          pump();
          for (const StatusLine* line : cmd_StatusList) {
            if (xq_name_matches(line->name, name) && line->startd_state == state) return true;
          }
          return false;
        },
        deadline);
  }
  // Accepts the full listed name or its part before the first dot: "qmh01.qmtest" matches "qmh01"
  // but not "qmh0". It does not work the other way round: a listed short name does not match a
  // full one.
  static bool xq_name_matches(const std::string& listed, const std::string& name) {
    return listed == name || listed.substr(0, listed.find('.')) == name;
  }
  std::string lines() const {
    std::string out;
    for (const std::string& line : cmd_StatusStrings) out += line + "\n";
    return out;
  }
  static void select_all() { HostLineSelect(nullptr, nullptr, nullptr); }
  // Answers the newest question as its OK button would. XtCallCallbacks runs just the callbacks
  // and does not take the box down as a real button press does, hence the explicit unmanage; a
  // later check expects that no question is left. A failed ASSERT leaves this function only, and
  // the calling test goes on.
  static void answer_yes() {
    Widget verify = gui_drive::newest("verify");
    ASSERT_NE(verify, nullptr);
    XtCallCallbacks(verify, XmNokCallback, nullptr);
    XtUnmanageChild(verify);
    pump();
  }
  static std::string popup_text() {
    Widget text = details_window != nullptr ? XtNameToWidget(details_window, "*text") : nullptr;
    if (text == nullptr) return "<none>";
    char* value = XmTextGetString(text);
    std::string copy = value;
    XtFree(value);
    return copy;
  }
  std::vector<std::string> words_;
};

// This machine with the classes small, small and big, two starters.
class GuiMachineActions : public InProcessGui<GuiWorld> {
 protected:
  // Two starters let both jobs run at the same time. Naming small twice gives that class two
  // slots, which the details later show as small(2) beside big(1).
  GuiMachineActions() {
    starters_ = 2;
    classes_ = {"small", "small", "big"};
    admin_extra_ = "[class small]\n[class big]\n";
  }
  // Submits a job as nobody that loops until a file named gate exists in its initial directory.
  // Jobs given the same work directory share the gate, so one file ends them all. EXPECT is used
  // because the fatal ASSERT form does not compile in a function that returns a value.
  std::string job(const std::string& work, const std::string& name) {
    Ran ran;
    std::string id = submit(write_job(name + ".cmd", "#!/bin/sh\n# @ initialdir = " + work + "\n# @ output = " + name +
                                                         ".out\n# @ error = " + name +
                                                         ".err\n# @ class = small\n# @ queue\n"
                                                         "while [ ! -e gate ]; do sleep 0.2; done\n"),
                            ran, "nobody");
    EXPECT_FALSE(id.empty()) << ran.all();
    return id;
  }
};

TEST_F(GuiMachineActions, DrainResumeReconfigClassesAndViews) {
  ASSERT_TRUE(wait_ready());
  const std::string work = users_directory("jobs", "nobody");
  ASSERT_FALSE(work.empty());
  const std::string a = job(work, "a"), b = job(work, "b");
  // Both jobs must be running before the drain: the Draining state lasts only while steps are
  // still running, and an idle machine could go straight to Drained.
  ASSERT_TRUE(eventually([&] {
    int running = 0;
    for (const ListedStep& step : listed_steps()) running += step.state == "R" ? 1 : 0;
    return running == 2;
  }, std::chrono::seconds(120)));
  start_gui();
  // The central manager may learn of the running steps later than the job query shows them, so the
  // list is fetched again until it counts both.
  ASSERT_TRUE(eventually([&] {
    HostRefresh();
    return !cmd_StatusList.empty() && cmd_StatusList[0]->startd_running == 2;
  })) << lines();
  // This is a copy, so it stays valid through the refreshes that follow.
  const std::string name = cmd_StatusList[0]->name;

  // Select All, Drain -> Startd, Yes: one qmctl; the line drains while the jobs run.
  select_all();
  // The action code travels in the pointer-sized client data, as it does for a menu entry's
  // callback.
  HostControl(nullptr, reinterpret_cast<XtPointer>(HOST_DRAIN_STARTD));
  Widget verify = gui_drive::newest("verify");
  ASSERT_NE(verify, nullptr);
  EXPECT_EQ(gui_drive::message_of(verify), "DRAIN Quarrymill Startd on the selected machines. Are you sure? ");
  gui_.screenshot("drain-question");
  answer_yes();
  ASSERT_TRUE(wait_runs("qmctl", 1));
  EXPECT_EQ(runs_of("qmctl")[0], (std::vector<std::string>{"qmctl", "-h", name, "drain", "startd"}));
  // The record holds the long state, while the displayed line holds a shortened form that fits its
  // column: "Draining" is shown as "Drning" and "Drained" as "Drned".
  ASSERT_TRUE(wait_line(host(), "Draining")) << lines();
  EXPECT_NE(cmd_StatusStrings[0].find("Drning"), std::string::npos) << lines();
  gui_.screenshot("draining");
  // The gate is opened only after the Draining line has been seen. Both jobs then end, which lets
  // the start daemon reach Drained.
  std::ofstream(work + "/gate").put('\n');
  ASSERT_TRUE(wait_job_gone(a));
  ASSERT_TRUE(wait_job_gone(b));
  ASSERT_TRUE(eventually([&] {
    HostRefresh();
    return cmd_StatusList[0]->startd_state == "Drained";
  })) << lines();
  EXPECT_NE(cmd_StatusStrings[0].find("Drned"), std::string::npos) << lines();
  gui_.screenshot("drained");
  select_all();
  HostControl(nullptr, reinterpret_cast<XtPointer>(HOST_RESUME_STARTD));
  answer_yes();
  ASSERT_TRUE(wait_runs("qmctl", 2));
  EXPECT_EQ(runs_of("qmctl")[1], (std::vector<std::string>{"qmctl", "-h", name, "resume", "startd"}));
  ASSERT_TRUE(eventually([&] {
    HostRefresh();
    return cmd_StatusList[0]->startd_state == "Idle";
  })) << lines();
  gui_.screenshot("resumed");

  // Drain with nothing selected runs nothing; reConfig with nothing selected runs at once and a
  // machine added to the administration file shows a Down line at the next listing.
  tkListDeselectAll(machine_status);
  // That no qmctl ran is confirmed further down: the third recorded run must be the reconfig, and
  // a drain started here would have taken its place.
  HostControl(nullptr, reinterpret_cast<XtPointer>(HOST_DRAIN_STARTD));
  EXPECT_NE(window_text().find("4076-025 No host is selected.\n"), std::string::npos);
  // Append mode keeps the existing administration file, and the leading newline separates the new
  // section from whatever ends the file. It must be written before the reconfiguration that makes
  // the cluster read it.
  std::ofstream(path("Qmill_admin"), std::ios::app) << "\n[machine ghost2]\n";
  HostControl(nullptr, reinterpret_cast<XtPointer>(HOST_RECONFIG));
  EXPECT_EQ(gui_drive::newest("verify"), nullptr);  // no question
  ASSERT_TRUE(wait_runs("qmctl", 3));
  EXPECT_EQ(runs_of("qmctl")[2], (std::vector<std::string>{"qmctl", "reconfig"}));
  ASSERT_TRUE(wait_line("ghost2", "Down")) << lines();
  gui_.screenshot("reconfigured");

  // The class chooser over the machine's classes.
  HostRefresh();
  // The list now holds ghost2 as well, so the real machine is picked by name instead of with
  // Select All; otherwise the class commands would not be for this one machine alone. List
  // positions start at 1, hence i + 1, and False keeps the selection callbacks from running.
  XmListDeselectAllItems(machine_status);
  for (size_t i = 0; i < cmd_StatusList.size(); i++) {
    if (cmd_StatusList[i]->name == name) XmListSelectPos(machine_status, static_cast<int>(i) + 1, False);
  }
  // Nothing is drained yet, so Resume opens a box with a message in place of a chooser.
  HostControlClass(nullptr, reinterpret_cast<XtPointer>(HOST_RESUME_CLASS));
  Widget none = gui_drive::newest("class_select");
  ASSERT_NE(none, nullptr) << window_text();
  EXPECT_EQ(gui_drive::message_of(none), "There are no drained or draining classes for the selected machines.");
  HostControlClass(nullptr, reinterpret_cast<XtPointer>(HOST_DRAIN_CLASS));
  Widget chooser = gui_drive::newest("class_drain");
  ASSERT_NE(chooser, nullptr) << window_text();
  Widget list = XmSelectionBoxGetChild(chooser, XmDIALOG_LIST);
  XmStringTable items = nullptr;
  int count = 0;
  // The item table belongs to the list widget and must not be freed; each text made from an item
  // is a new allocation and is freed in the loop.
  XtVaGetValues(list, XmNitems, &items, XmNitemCount, &count, nullptr);
  std::vector<std::string> shown;
  for (int i = 0; i < count; i++) {
    char* text = nullptr;
    XmStringGetLtoR(items[i], XmFONTLIST_DEFAULT_TAG, &text);
    shown.emplace_back(text);
    XtFree(text);
  }
  // The configured classes small, small, big appear once each, in their configured order.
  EXPECT_EQ(shown, (std::vector<std::string>{"small", "big"}));
  // The first Apply takes small into the chooser's collected list; the second, with the same item
  // still selected, must be refused as a duplicate.
  XmListSelectPos(list, 1, False);
  XtCallCallbacks(chooser, XmNapplyCallback, nullptr);
  XtCallCallbacks(chooser, XmNapplyCallback, nullptr);
  EXPECT_NE(window_text().find("The selected class small is already in the list.  The selection is ignored.\n"),
            std::string::npos);
  gui_.screenshot("class-chooser");
  // Running the OK callbacks directly means that the test has to supply the structure the toolkit
  // would fill in, here with big as the entered value. OK adds it to the small collected by Apply,
  // so a single qmctl names both classes. The string is freed only after the callbacks have
  // returned.
  XmString big = XmStringCreateLocalized(const_cast<char*>("big"));
  XmSelectionBoxCallbackStruct answer = {};
  answer.reason = XmCR_OK;
  answer.value = big;
  XtCallCallbacks(chooser, XmNokCallback, &answer);
  XmStringFree(big);
  ASSERT_TRUE(wait_runs("qmctl", 4));
  EXPECT_EQ(runs_of("qmctl")[3], (std::vector<std::string>{"qmctl", "-h", name, "drain", "startd", "small", "big"}));
  HostControlClass(nullptr, reinterpret_cast<XtPointer>(HOST_DRAIN_CLASS));
  Widget again = gui_drive::newest("class_drain");
  ASSERT_NE(again, nullptr);
  // This button skips the collected list: the command carries the word allclasses instead of class
  // names.
  XtCallCallbacks(XtNameToWidget(again, "*all_classes"), XmNactivateCallback, nullptr);
  ASSERT_TRUE(wait_runs("qmctl", 5));
  EXPECT_EQ(runs_of("qmctl")[4], (std::vector<std::string>{"qmctl", "-h", name, "drain", "startd", "allclasses"}));

  // Capture, purge and the views.
  HostCapture(nullptr);
  ASSERT_TRUE(gui_drive::answer_prompt("ev1"));
  ASSERT_TRUE(wait_runs("qmctl", 6));
  EXPECT_EQ(runs_of("qmctl")[5], (std::vector<std::string>{"qmctl", "-h", name, "capture", "ev1"}));
  // The drains reach the central manager with the start daemon's next report: the details are
  // asked once it has them.
  Ran status;
  // The tool is called by its path under bin, past the wrapper directory, so these polls do not
  // appear among the recorded runs.
  EXPECT_TRUE(eventually([&] {
    status = run({path("bin/qmstatus"), "-l", name});
    return status.out.find("small(2)[drained] big(1)[drained]") != std::string::npos;
  })) << status.all();
  HostDetails(nullptr);
  // There is no wait here, unlike after the qmctl actions: the query has been run and its output
  // is in the details window by the time HostDetails returns.
  EXPECT_EQ(runs_of("qmstatus").back(), (std::vector<std::string>{"qmstatus", "-l", name}));
  const std::string details = popup_text();
  EXPECT_NE(details.find("=============== Machine " + name + " ==============="), std::string::npos) << details;
  // Both classes drained by the class entries above.
  EXPECT_NE(details.find("Classes       = small(2)[drained] big(1)[drained]\n"), std::string::npos) << details;
  pump();
  gui_.screenshot("details");
  HostVersion(nullptr);
  EXPECT_EQ(runs_of("qmctl").back(), (std::vector<std::string>{"qmctl", "-h", name, "version"}));
  EXPECT_NE(popup_text().find("Qmill_master"), std::string::npos) << popup_text();
  HostFloatingResources(nullptr);
  // This view and the next three have nothing to show on this cluster. Each has its own message,
  // so one view's failure cannot satisfy the check of another.
  EXPECT_NE(window_text().find("4076-161 Could not get consumable floating resources.\n"), std::string::npos);
  HostMCMs(nullptr);
  EXPECT_NE(window_text().find("4076-029 Could not get details for selected machines.\n"), std::string::npos);
  HostOBInfo(nullptr);
  EXPECT_NE(window_text().find("4076-116 Cannot get information about the Orbis system.\n"), std::string::npos);
  HostStatusX(nullptr);
  EXPECT_NE(window_text().find("4076-127 Cannot get requested cluster information.\n"), std::string::npos);

  // The count is taken just before the purge, since the version view has added a run of its own
  // and a fixed total would be easy to get wrong.
  const size_t before = runs_of("qmctl").size();
  HostPurge(nullptr);
  answer_yes();
  ASSERT_TRUE(wait_runs("qmctl", before + 1));
  EXPECT_EQ(runs_of("qmctl").back(), (std::vector<std::string>{"qmctl", "-h", name, "purgeschedd"}));
  // The output of the purge reaches the message window through the event loop, so every try pumps
  // before it looks.
  ASSERT_TRUE(eventually([&] {
    pump();
    return window_text().find("qmpurgeschedd") != std::string::npos;
  })) << window_text();
  gui_.screenshot("purged");
}

// The configuration only: MASTER names a recording wrapper of the real master.
class GuiMachineStart : public InProcessGui<GuiConfigWorld> {
 protected:
  GuiMachineStart() { extra_["MASTER"] = path("wrap-master"); }
  void write_master_wrapper() {
    // The wrapper appends its own name and arguments to master.ran and then replaces itself with
    // the real master through exec, so no extra shell process stays behind. The test must call
    // this before it starts the master.
    std::ofstream(path("wrap-master")) << "#!/bin/sh\necho \"$0 $*\" >>'" << path("master.ran") << "'\nexec '"
                                       << path("bin/Qmill_master") << "' \"$@\"\n";
    // A file created through ofstream is not executable, so without this the master could not be
    // started through the wrapper.
    chmod(path("wrap-master").c_str(), 0755);
  }
};

TEST_F(GuiMachineStart, StartFromTheAdminMenuAndStartAll) {
  write_master_wrapper();
  // The resource turns the confirmation off, so the Start below acts at once and there is no
  // question to answer.
  start_gui({"xqmill", "-xrm", "*prompt: False"});
  // No daemon runs yet, but the configured machine is still listed, with the state Down.
  ASSERT_EQ(cmd_Nmachines, 1) << lines();
  EXPECT_EQ(cmd_StatusList[0]->startd_state, "Down");
  select_all();
  HostControl(nullptr, reinterpret_cast<XtPointer>(HOST_START));
  EXPECT_NE(window_text().find("Restarting Quarrymill on " + cmd_StatusList[0]->name + "\n"), std::string::npos)
      << window_text();
  // Started without arguments, the wrapper's "$0 $*" leaves a space before the newline. As the
  // file is only appended to, equality also means that the master was started exactly once so far.
  ASSERT_TRUE(eventually([&] { return ScratchDir::read(path("master.ran")) == path("wrap-master") + " \n"; }))
      << ScratchDir::read(path("master.ran"));
  ASSERT_TRUE(eventually([&] {
    HostRefresh();
    return !cmd_StatusList.empty() && cmd_StatusList[0]->startd_state != "Down";
  }, std::chrono::seconds(180))) << lines();
  gui_.screenshot("started");
  // The cluster must be gone completely before Start All is tried, or daemons left from the first
  // start would make the later check for a state other than Down pass by themselves.
  Ran stopped = run({path("bin/qmctl"), "stop"});
  EXPECT_EQ(stopped.code(), 0) << stopped.all();
  ASSERT_TRUE(eventually([&] { return cluster_processes().empty(); }, std::chrono::seconds(120)));

  // Start All asks although prompt is False; Yes runs qmctl -g start.
  HostStartAll(nullptr);
  Widget verify = gui_drive::newest("verify");
  ASSERT_NE(verify, nullptr);
  EXPECT_EQ(gui_drive::message_of(verify), "Start ALL machines. Are you sure?");
  answer_yes();
  // This is the first recorded qmctl: the single start ran the MASTER program itself, and the stop
  // above was called by its path under bin.
  ASSERT_TRUE(wait_runs("qmctl", 1));
  EXPECT_EQ(runs_of("qmctl")[0], (std::vector<std::string>{"qmctl", "-g", "start"}));
  EXPECT_NE(window_text().find("Restarting Quarrymill on all Machines.\n"), std::string::npos);
  ASSERT_TRUE(eventually([&] {
    HostRefresh();
    return !cmd_StatusList.empty() && cmd_StatusList[0]->startd_state != "Down";
  }, std::chrono::seconds(180))) << lines();
  stopped = run({path("bin/qmctl"), "stop"});
  EXPECT_EQ(stopped.code(), 0) << stopped.all();
  ASSERT_TRUE(eventually([&] { return cluster_processes().empty(); }, std::chrono::seconds(120)));

  // Without MASTER.
  free(config_info.master_path);
  config_info.master_path = nullptr;
  select_all();
  HostControl(nullptr, reinterpret_cast<XtPointer>(HOST_START));
  EXPECT_NE(window_text().find("4076-060 Can not find name of executable for Qmill_master in config file.\n"),
            std::string::npos);
}

// The qmstatus stand-in against the central manager of the running cluster.
class QmstatusStandIn : public ClusterWorld {};

TEST_F(QmstatusStandIn, LongFormUsageAndUnavailableOptions) {
  ASSERT_TRUE(wait_ready());
  Ran machines = run({query_program(), "machines"});
  std::string name;
  // The second word of a "machine" line is the full name; with several such lines the last one
  // would win.
  for (const std::string& line : lines_of(machines.out)) {
    if (line.rfind("machine ", 0) == 0) name = words_of(line)[1];
  }
  ASSERT_FALSE(name.empty()) << machines.all();
  // The schedd's own report may reach the central manager after the cluster first answers.
  Ran long_form;
  // The result is not asserted: after a timeout the checks below run on the last output and name
  // the field that is missing.
  eventually(
      [&] {
        long_form = run({path("bin/qmstatus"), "-l", name});
        return long_form.out.find("Schedd        = Avail\n") != std::string::npos;
      },
      std::chrono::seconds(60));
  EXPECT_EQ(long_form.code(), 0) << long_form.all();
  EXPECT_NE(long_form.out.find("=============== Machine " + name + " ===============\n"), std::string::npos)
      << long_form.all();
  // Entries that end in a newline fix the whole value, such as the four starters and their four
  // No_Class slots. The others check just the label, because their values depend on the machine
  // the test runs on.
  for (const char* field : {"Arch          = ", "OpSys         = ", "Cpus          = ", "Memory        = ",
                            "Startd        = Idle\n", "Schedd        = Avail\n", "MaxStarters   = 4\n",
                            "Classes       = No_Class(4)\n", "LoadAvg       = ", "KeyboardIdle  = "}) {
    EXPECT_NE(long_form.out.find(field), std::string::npos) << field << "\n" << long_form.all();
  }
  // No floating resources are defined here, which counts as success with empty output, not as an
  // error.
  Ran floating = run({path("bin/qmstatus"), "-F"});
  EXPECT_EQ(floating.code(), 0) << floating.all();
  EXPECT_EQ(floating.out, "");
  Ran resources = run({path("bin/qmstatus"), "-R", name});
  EXPECT_EQ(resources.code(), 0) << resources.all();
  // rfind with position 0 can match only at the start of the text, so this is a prefix test.
  EXPECT_EQ(resources.out.rfind(name + ":\n", 0), 0u) << resources.all();

  Ran unknown = run({path("bin/qmstatus"), "-z"});
  EXPECT_EQ(unknown.code(), 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err.rfind("Usage: qmstatus", 0), 0u) << unknown.all();
  for (std::vector<std::string> words : std::vector<std::vector<std::string>>{
           {"-M", name}, {"-C"}, {"-X", "all"}, {"-l", "-X", "B", "-h", name}, {"-b"}, {"-b", "-l"}, {"-B", "all"},
           {"-P", "all"}}) {
    // words is a copy, so the tool can be put in front; after that words[1] is the first option.
    // The size test below picks out the long "-l -X B -h" form, which has six words and starts
    // with -l, while "-b -l" has three and is left to the torus check.
    words.insert(words.begin(), path("bin/qmstatus"));
    Ran ran = run(words);
    EXPECT_EQ(ran.code(), 1) << words[1] << ran.all();
    EXPECT_EQ(ran.out, "") << words[1];
    // Each refusal is a single line on standard error, with nothing on standard output and exit
    // code 1.
    EXPECT_EQ(lines_of(ran.err).size(), 1u) << words[1] << ran.all();
    // No multicluster here: the cluster options say so, whatever they would ask.
    if (words[1] == "-C" || words[1] == "-X" || words.size() > 3) {
      EXPECT_EQ(ran.err, "qmstatus: No multicluster environment found.\n") << words[1] << ran.all();
    }
    // No torus machine here: the torus options say so.
    if (words[1] == "-b" || words[1] == "-B" || words[1] == "-P") {
      EXPECT_EQ(ran.err.rfind("Orbis is not enabled or is not active on ", 0), 0u) << words[1] << ran.all();
    }
  }
}

// The Orbis views on a cluster with the simulated torus machine: each runs its stand-in command
// line and shows its output (the site's ready partition FOR1 among the partitions); once the
// machine is inactive each says so.
class GuiTorusViews : public InProcessGui<GuiTorusWorld> {
 protected:
  GuiTorusViews() { fixture_ = "torus-2x2x2-status"; }
};

TEST_F(GuiTorusViews, OrbisViewsShowTheStandInsListingsAndTheirFailureOnceTheMachineIsInactive) {
  ASSERT_TRUE(wait_ready());
  start_gui();
  struct View {
    // A call through a pointer cannot use default arguments, so all three are passed below,
    // although the actions are called directly with one elsewhere.
    void (*action)(Widget, XtPointer, XtPointer);
    std::vector<std::string> argv;
    std::string shown;
  };
  const std::vector<View> views = {
      {HostOBInfo, {"qmstatus", "-b"}, "Machine Size        = 2x2x2 base partitions"},
      {HostOBDetails, {"qmstatus", "-b", "-l"}, "Wire "},
      {HostOBBasePartitions, {"qmstatus", "-B", "all"}, "  NodeCard R111-N15 "},
      {HostOBPartitions, {"qmstatus", "-P", "all"}, "Partition FOR1 state READY owner nobody users nobody "},
  };
  for (const View& view : views) {
    const size_t before = runs_of("qmstatus").size();
    view.action(nullptr, nullptr, nullptr);
    pump();
    // Exactly one new run must be recorded when the action returns, which also ensures that back()
    // below is this view's command line.
    ASSERT_EQ(runs_of("qmstatus").size(), before + 1) << view.argv[1];
    EXPECT_EQ(runs_of("qmstatus").back(), view.argv);
    EXPECT_NE(popup_text().find(view.shown), std::string::npos) << view.argv[1] << popup_text();
  }
  pump();
  gui_.screenshot("orbis-base-partitions");

  // From here the simulated machine fails. The views still run their commands, as the count shows,
  // but report the failure in the message window.
  ASSERT_EQ(obsim({"fail", "rm_get_OBX", "count", "0"}).code(), 0);
  for (const View& view : views) {
    const size_t before = runs_of("qmstatus").size();
    view.action(nullptr, nullptr, nullptr);
    pump();
    ASSERT_EQ(runs_of("qmstatus").size(), before + 1) << view.argv[1];
    EXPECT_NE(window_text().find("4076-116 Cannot get information about the Orbis system.\n"), std::string::npos)
        << view.argv[1];
  }
}

}  // namespace
}  // namespace e2e
