// The reservation, status-report, accounting and fair-share entries of the interface on a
// backfill scratch cluster with reservations, job and reservation accounting and fair share on:
// the interface in the test process as root, the recording wrappers first on the PATH and the
// real tools behind them. Screenshots of the windows are saved.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "GuiWorld.h"
#include "Waiting.h"
#include "qm/ClientText.h"

// After gtest: the X headers' None macro would clash with it.
#include <Xm/List.h>
#include <Xm/SelectioB.h>
#include <Xm/Text.h>
#include <Xm/ToggleBG.h>

#include "Accounting.h"
#include "GuiDriving.h"
#include "GuiState.h"
#include "HostSenders.h"
#include "JobActions.h"
#include "JobList.h"
#include "MachineActions.h"
#include "MachineList.h"
#include "MainWindow.h"
#include "Runner.h"

namespace e2e {
namespace {

using gui_drive::answer_prompt;
using gui_drive::pump;
using gui_drive::window_text;
using Words = std::vector<std::string>;

// "mm/dd/yyyy HH:MM" of the local time seconds ahead.
std::string start_in(int seconds) {
  time_t when = time(nullptr) + seconds;
  struct tm local;
  localtime_r(&when, &local);
  char text[32];
  // The layout is fixed at ten characters of date, one space and the time, as in "03/09/2031
  // 14:05", because callers split it with substr(0, 10) and substr(11). Seconds are dropped, so
  // the result can lie up to 59 seconds before the moment asked for.
  strftime(text, sizeof text, "%m/%d/%Y %H:%M", &local);
  return text;
}

// Gives bare names, not paths, in whatever order readdir yields them, and leaves out names that
// start with a dot. A directory that cannot be opened gives an empty list, the same as an empty
// one, which lets callers poll until a file turns up.
std::vector<std::string> files_in(const std::string& directory) {
  std::vector<std::string> files;
  if (DIR* listing = opendir(directory.c_str())) {
    while (struct dirent* entry = readdir(listing)) {
      if (entry->d_name[0] != '.') files.push_back(entry->d_name);
    }
    closedir(listing);
  }
  return files;
}

// Base of the tests here. The interface runs inside the test process, so nothing in it moves
// unless the test pumps its events; the waiting helpers therefore pump on each try before they
// look at the recorded runs or at the message window.
class GuiAdminRoad : public GuiWorld {
 protected:
  // The settings go into the maps before GuiWorld::SetUp, which brings the cluster up with them.
  void SetUp() override {
    use_scheduler("BACKFILL");
    extra_["RESERVATION_SETUP_TIME"] = "20";
    extra_["ACCT"] = "A_ON A_RES";
    // emplace, unlike the assignments around it, leaves an existing entry alone.
    // GuiFairShareOffRoad stores "0" under this key before calling this SetUp, and an assignment
    // here would turn fair share back on for it.
    extra_.emplace("FAIR_SHARE_TOTAL_SHARES", "100000");
    extra_["FAIR_SHARE_INTERVAL"] = "1";
    // This machine's stanza goes on with the first line.
    admin_extra_ =
        "reservation_permitted = true\n[user nobody]\nmax_reservations = 10\nmax_reservation_duration = 7200\n"
        "fair_shares = 10\n";
    GuiWorld::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so the failure has to
    // be looked up here before waiting for a cluster that may not be running.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_ready());
  }

  void start_gui() {
    // The argument strings live in a member, so the pointers put into argv still point at live
    // text after this function returns.
    words_ = {"xqmill"};
    std::vector<char*> argv;
    for (std::string& word : words_) argv.push_back(word.data());
    argv.push_back(nullptr);
    // Must come before any tool is started: with the wrapper directory first on the PATH, a tool
    // looked up by name is found there first, and its run is recorded. The change holds for the
    // whole test process.
    setenv("PATH", (path("wrap") + ":" + getenv("PATH")).c_str(), 1);
    gui_startup(static_cast<int>(words_.size()), argv.data(), GuiBuild::Full);
    pump();
  }
  // The words of the latest recorded run, the tool's name included as the first. A tool that has
  // not run gives an empty list, so a comparison with the expected words fails plainly.
  Words last_run_of(const std::string& tool) const {
    Words last;
    for (const RanTool& run : gui_.ran()) {
      if (run.argv[0] == tool) last = run.argv;
    }
    return last;
  }
  size_t count_of_runs(const std::string& tool) const {
    size_t count = 0;
    for (const RanTool& run : gui_.ran()) count += run.argv[0] == tool ? 1 : 0;
    return count;
  }
  // The count is the total since recording began, not the number of new runs: after one bind, the
  // unbind waits for 2. Reaching more than the count also ends the wait.
  bool wait_runs(const std::string& tool, size_t count) {
    return eventually([&] {
      pump();
      return count_of_runs(tool) >= count;
    });
  }
  // Searches the whole text of the message window, earlier messages included. For a message that
  // may already have been shown, compare from a remembered length instead, as the
  // cancelled-reservation step does.
  static bool wait_window(const std::string& text) {
    return eventually([&] {
      pump();
      return window_text().find(text) != std::string::npos;
    });
  }
  static std::string popup_text() {
    Widget text = details_window != nullptr ? XtNameToWidget(details_window, "*text") : nullptr;
    if (text == nullptr) return "<none>";
    char* value = XmTextGetString(text);
    std::string copy = value;
    XtFree(value);
    return copy;
  }
  // Answers the box by calling its callbacks directly, without a button press. XmCR_NO_MATCH takes
  // the path of a typed value that is not in the list; other reasons take the OK path. Since no
  // button was pressed, the box does not take itself down and is unmanaged by hand. The value is
  // freed as soon as the callbacks return.
  static void choose_in_box(Widget box, const std::string& text, int reason = XmCR_OK) {
    XmString value = XmStringCreateLocalized(const_cast<char*>(text.c_str()));
    XmSelectionBoxCallbackStruct answer = {};
    answer.reason = reason;
    answer.value = value;
    XtCallCallbacks(box, reason == XmCR_NO_MATCH ? XmNnoMatchCallback : XmNokCallback, &answer);
    XmStringFree(value);
    XtUnmanageChild(box);
    pump();
  }
  static Words box_items(Widget box) {
    XmStringTable items = nullptr;
    int count = 0;
    // XtVaGetValues hands out the list widget's own table, which must not be freed; the text made
    // from each item is a fresh copy and is. An item without text in the default tag becomes "",
    // so the result keeps one entry per item.
    XtVaGetValues(box, XmNlistItems, &items, XmNlistItemCount, &count, nullptr);
    Words out;
    for (int i = 0; i < count; i++) {
      char* text = nullptr;
      XmStringGetLtoR(items[i], XmFONTLIST_DEFAULT_TAG, &text);
      out.emplace_back(text != nullptr ? text : "");
      XtFree(text);
    }
    return out;
  }
  // Lists every job and selects the listed first step of the job: its id as the list holds it.
  static std::string select_job(const std::string& job) {
    JobSelect(nullptr, reinterpret_cast<XtPointer>(9));
    pump();
    // The number is what follows the last dot: "qmh01.12" gives 12. It is compared alone, so the
    // host may be written differently in the list and in the submitted identifier.
    int number = std::atoi(job.substr(job.rfind('.') + 1).c_str());
    XmListDeselectAllItems(job_status);
    for (size_t i = 0; i < cmd_ProcList.size(); i++) {
      if (cmd_ProcList[i]->job_number != number) continue;
      // Motif list positions start at 1, so the record at index 0 is position 1. The False keeps
      // the list's selection callback from being called.
      XmListSelectPos(job_status, static_cast<int>(i) + 1, False);
      return cmd_ProcList[i]->host + "." + std::to_string(number) + "." + std::to_string(cmd_ProcList[i]->step_number);
    }
    return "(not listed)";
  }
  static void set_field(BuildField& field, const std::string& text) {
    XmTextSetString(field.widget, const_cast<char*>(text.c_str()));
  }
  // A click of button 1 at the gadget's centre.
  static void press_gadget(Widget gadget) { gui_drive::click(gadget); }

  // Backing storage for the argv pointers made in start_gui.
  std::vector<std::string> words_;
};

// Cuts the identifier out of qmmkres's success message: "qmmkres: The reservation h.5.r has been
// successfully made.\n" gives "h.5.r". Output that does not begin and end exactly so gives "",
// which the tests take as a failed reservation.
std::string made_id(const Ran& made) {
  const std::string opening = "qmmkres: The reservation ", closing = " has been successfully made.\n";
  if (made.out.rfind(opening, 0) != 0 || !made.out.ends_with(closing)) return "";
  return made.out.substr(opening.size(), made.out.size() - opening.size() - closing.size());
}

// Bind a held step of nobody's to nobody's reservation, unbind it, its status report; no
// reservation, a typed id of none, every reservation cancelled, no central manager listening.
TEST_F(GuiAdminRoad, BindUnbindAndStatusReport) {
  const std::string work = users_directory("work", "nobody");
  ASSERT_FALSE(work.empty());
  Ran submitted;
  // The user hold keeps the step from being started, so it is still in the queue for each bind,
  // unbind and report below.
  const std::string job =
      submit(write_job("held.cmd", "#!/bin/sh\n# @ wall_clock_limit = 00:02:00\n# @ hold = user\n"
                                   "# @ executable = /bin/true\n# @ output = " + work + "/held.out\n# @ error = " +
                                       work + "/held.err\n# @ queue\n"),
             submitted, "nobody");
  ASSERT_FALSE(job.empty()) << submitted.all();
  const std::string step = job + ".0";
  start_gui();
  std::string listed;
  ASSERT_TRUE(eventually([&] { return (listed = select_job(job)) != "(not listed)"; }));

  // Asked before any reservation exists, so this has to stay ahead of the qmmkres run.
  JobBind();
  ASSERT_TRUE(wait_window("There are no reservations to bind jobs to."));

  const std::string start = start_in(600);
  // Made as nobody, the user whose stanza allows reservations and who owns the held step. The
  // start lies ten minutes ahead, and the date and the time go in as two separate arguments.
  Ran made = tool("qmmkres", {"-t", start.substr(0, 10), start.substr(11), "-d", "60", "-h", host()}, "nobody");
  const std::string reservation = made_id(made);
  ASSERT_FALSE(reservation.empty()) << made.all();

  listed = select_job(job);
  JobBind();
  pump();
  Widget box = gui_drive::newest("Res_ID_selection");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(gui_drive::string_resource(box, XmNdialogTitle), "Bind to Reservation");
  // The box lists the identifier shortened by trunc_reservation_id with a limit of 24, whereas the
  // qmbind run further down must carry the full one. The interface has to map the listed text back
  // to the reservation.
  EXPECT_EQ(box_items(box), (Words{trunc_reservation_id(reservation.c_str(), 24)}));
  gui_.screenshot("bind-box");
  choose_in_box(box, "nosuch.1.r", XmCR_NO_MATCH);
  EXPECT_TRUE(wait_window("4076-122 The value entered does not match an existing reservation ID."));
  // Checked after the error message has arrived, when the answer has been dealt with; checked
  // earlier, a count of 0 would prove nothing.
  EXPECT_EQ(count_of_runs("qmbind"), 0u);

  listed = select_job(job);
  JobBind();
  pump();
  box = gui_drive::newest("Res_ID_selection");
  ASSERT_NE(box, nullptr);
  // at(0) throws on an empty list, which gtest reports as a failure, where [0] would be undefined
  // behaviour.
  choose_in_box(box, box_items(box).at(0));
  ASSERT_TRUE(wait_runs("qmbind", 1));
  EXPECT_EQ(last_run_of("qmbind"), (Words{"qmbind", "-R", reservation, listed}));
  // A recorded qmbind run shows that the command was started, not that the cluster has acted on
  // it, so the step's listing is polled until it names the reservation.
  EXPECT_TRUE(eventually([&] {
    return tool("qmq", {"-l", step}).out.find("Reservation ID: " + reservation + "\n") != std::string::npos;
  })) << tool("qmq", {"-l", step}).all();
  gui_.screenshot("bound");

  // The status report holds what qmq -s prints for the step.
  listed = select_job(job);
  JobStatusReport();
  // No wait here: the run and the pop-up are read straight after the call, so the entry is
  // expected to have finished its qmq by the time it returns.
  EXPECT_EQ(last_run_of("qmq"), (Words{"qmq", "-s", listed}));
  std::string report = popup_text();
  Ran direct = tool("qmq", {"-s", listed});
  EXPECT_FALSE(direct.out.empty()) << direct.all();
  // The two reports come from separate qmq runs, and just their first lines are compared.
  EXPECT_EQ(report.substr(0, report.find('\n')), direct.out.substr(0, direct.out.find('\n'))) << report;
  gui_.screenshot("status-report");

  listed = select_job(job);
  JobUnBind();
  ASSERT_TRUE(wait_runs("qmbind", 2));
  EXPECT_EQ(last_run_of("qmbind"), (Words{"qmbind", "-r", listed}));
  EXPECT_TRUE(eventually([&] {
    return tool("qmq", {"-l", step}).out.find("Reservation ID: " + reservation + "\n") == std::string::npos;
  })) << tool("qmq", {"-l", step}).all();

  // Every reservation cancelled: the box opens empty (or, once the central manager dropped them,
  // there is none to bind to).
  Ran removed = tool("qmrmres", {"-R", reservation}, "nobody");
  ASSERT_EQ(removed.code(), 0) << removed.all();
  ASSERT_TRUE(eventually([&] {
    Ran listed_reservations = tool("qmqres", {"-l", "-R", reservation}, "nobody");
    return listed_reservations.out.find("CANCEL") != std::string::npos ||
           listed_reservations.out.find("no reservation") != std::string::npos;
  }));
  listed = select_job(job);
  // The same message was already shown at the start of this test, so the text after this length is
  // what counts as new.
  std::string before = window_text();
  JobBind();
  pump();
  box = gui_drive::newest("Res_ID_selection");
  bool none = window_text().size() > before.size() &&
              window_text().find("There are no reservations to bind jobs to.", before.size()) != std::string::npos;
  // Either outcome passes, depending on whether the central manager still holds the cancelled
  // reservation when the box is asked for.
  EXPECT_TRUE(none || (box != nullptr && box_items(box).empty())) << window_text();
  gui_.screenshot("cancelled");

  // No central manager listening.
  ASSERT_TRUE(stop_cluster());
  JobBind();
  EXPECT_TRUE(wait_window("4076-124 Error receiving reservation data."));
}

// Two finished jobs of root: collect them into a directory, report on the global file into the
// message window and into a file; collect the reservation data; the fair-share entries.
TEST_F(GuiAdminRoad, AccountingAndFairShare) {
  for (const char* name : {"one", "two"}) {
    Ran ran;
    std::string id = submit(write_job(std::string(name) + ".cmd", "#!/bin/sh\n# @ output = /dev/null\n# @ error = "
                                                                   "/dev/null\n# @ queue\ntrue\n"),
                            ran);
    ASSERT_FALSE(id.empty()) << ran.all();
    // Both jobs must have left the queue before data is collected, since the report below is about
    // finished jobs.
    ASSERT_TRUE(wait_job_gone(id)) << log("SchedLog");
  }
  start_gui();
  // The refresh is repeated inside the wait because an early one may find no machine listed yet.
  ASSERT_TRUE(eventually([&] {
    HostRefresh();
    return !cmd_StatusList.empty();
  }));
  const std::string name = cmd_StatusList[0]->name;

  tkListDeselectAll(machine_status);
  HostCollectData();
  EXPECT_TRUE(wait_window("4076-033 No host selected for Collecting data."));
  // The space in the directory's name is deliberate test input: the comparison with the recorded
  // words holds only if the path reaches qmacctmrg as one argument.
  const std::string global = path("global dir");
  ASSERT_EQ(mkdir(global.c_str(), 0755), 0);
  HostLineSelect(nullptr, nullptr, nullptr);
  HostCollectData();
  ASSERT_TRUE(answer_prompt(global));
  ASSERT_TRUE(wait_runs("qmacctmrg", 1));
  EXPECT_EQ(last_run_of("qmacctmrg"), (Words{"qmacctmrg", "-h", name, "-d", global}));
  std::string file;
  ASSERT_TRUE(eventually([&] {
    pump();
    for (const std::string& entry : files_in(global)) {
      // The rest of the file's name is not known beforehand, so it is found by its prefix and kept
      // for the report's input field.
      if (entry.rfind("globalhist.", 0) == 0) file = global + "/" + entry;
    }
    return !file.empty();
  })) << window_text();

  HostLineSelect(nullptr, nullptr, nullptr);
  HostCollectResData();
  ASSERT_TRUE(answer_prompt(global));
  ASSERT_TRUE(wait_runs("qmacctmrg", 2));
  EXPECT_EQ(last_run_of("qmacctmrg"), (Words{"qmacctmrg", "-R", "-h", name, "-d", global}));

  // Create Account Report: Long, User root, the collected file.
  HostReportData();
  pump();
  press_gadget(XtNameToWidget(report_window, "*Long"));
  // ReportOptions[0] becomes the -u argument and FileInfo[0] the input file; the Long button
  // pressed above becomes -l.
  set_field(ReportOptions[0], "root");
  set_field(FileInfo[0], file);
  pump();
  gui_.screenshot("report-window");
  HostReportCb();
  ASSERT_TRUE(wait_runs("qmsummary", 1));
  EXPECT_EQ(last_run_of("qmsummary"), (Words{"qmsummary", "-l", "-u", "root", file}));
  Ran direct = tool("qmsummary", {"-l", "-u", "root", file});
  ASSERT_EQ(direct.code(), 0) << direct.all();
  const std::string first = direct.out.substr(0, direct.out.find('\n'));
  EXPECT_TRUE(wait_window(first)) << window_text();
  const std::string out = path("report.txt");
  // Between the two reports the test changes just the output field. The same first line is then
  // looked for in the file, which is polled because the run is recorded before its output need be
  // complete.
  set_field(FileInfo[1], out);
  HostReportCb();
  ASSERT_TRUE(wait_runs("qmsummary", 2));
  EXPECT_TRUE(eventually([&] { return ScratchDir::read(out).find(first) != std::string::npos; }))
      << ScratchDir::read(out);

  // Fair share.
  HostFairShareShowALL();
  EXPECT_EQ(last_run_of("qmfs"), (Words{"qmfs"}));
  EXPECT_EQ(popup_text().rfind("Current Time: ", 0), 0u) << popup_text();
  gui_.screenshot("fair-share");
  tkHostFairShareShowUG();
  pump();
  set_field(Basic_FSS_Information[0], "root");
  XtCallCallbacks(XtNameToWidget(fss_window, "*Ok"), XmNactivateCallback, nullptr);
  EXPECT_EQ(last_run_of("qmfs"), (Words{"qmfs", "-u", "root"}));
  // An emptied user field must drop -u. The last recorded run was "qmfs -u root", so finding a
  // bare "qmfs" afterwards can only mean a new run.
  tkHostFairShareShowUG();
  set_field(Basic_FSS_Information[0], "");
  XtCallCallbacks(XtNameToWidget(fss_window, "*Ok"), XmNactivateCallback, nullptr);
  EXPECT_EQ(last_run_of("qmfs"), (Words{"qmfs"}));
  const std::string saved = path("fs saved");
  ASSERT_EQ(mkdir(saved.c_str(), 0755), 0);
  // Counts the qmfs runs made so far, so that the waits below are relative. With 3 runs before,
  // the save waits for 4 and the restore for 5.
  size_t before = count_of_runs("qmfs");
  HostFairShareSave();
  ASSERT_TRUE(answer_prompt(saved));
  ASSERT_TRUE(wait_runs("qmfs", before + 1));
  EXPECT_EQ(last_run_of("qmfs"), (Words{"qmfs", "-s", saved}));
  std::string saved_file;
  ASSERT_TRUE(eventually([&] {
    std::vector<std::string> files = files_in(saved);
    // The directory was created empty just above, so the first name found is taken as the file
    // that the save wrote.
    if (!files.empty()) saved_file = saved + "/" + files[0];
    return !saved_file.empty();
  })) << window_text();
  HostFairShareRestore();
  ASSERT_TRUE(answer_prompt(saved_file));
  ASSERT_TRUE(wait_runs("qmfs", before + 2));
  EXPECT_EQ(last_run_of("qmfs"), (Words{"qmfs", "-r", saved_file}));
  EXPECT_TRUE(wait_window("Restoring Fair Share information from " + saved_file + "."));
  // Moves the base on by one so that before + 2 now stands for the reset's run: from 3 it becomes
  // 4, and the wait is for 6.
  before++;
  HostFairShareReset();
  pump();
  // The reset asks first, and its qmfs is awaited after the question's OK callback. Its words
  // differ from the restore's by the absent file: "-r" alone resets, "-r" with a file restores.
  Widget verify = gui_drive::newest("verify");
  ASSERT_NE(verify, nullptr);
  XtCallCallbacks(verify, XmNokCallback, nullptr);
  ASSERT_TRUE(wait_runs("qmfs", before + 2));
  EXPECT_EQ(last_run_of("qmfs"), (Words{"qmfs", "-r"}));
  EXPECT_TRUE(wait_window("Resetting Fair Share Historic Data."));
}

// Fair share off: what qmfs prints on its standard output fills the pop-up, or 4076-119 shows.
class GuiFairShareOffRoad : public GuiAdminRoad {
 protected:
  void SetUp() override {
    // Has to be set before the base SetUp, which adds its own total only when none is present.
    extra_["FAIR_SHARE_TOTAL_SHARES"] = "0";
    GuiAdminRoad::SetUp();
  }
};

TEST_F(GuiFairShareOffRoad, ShowAllSaysWhatQmfsPrints) {
  start_gui();
  // Run directly first to learn what qmfs prints in this configuration; it must fail, and its
  // standard output then decides which of the two displays is expected.
  Ran direct = tool("qmfs", {});
  EXPECT_NE(direct.code(), 0) << direct.all();
  HostFairShareShowALL();
  EXPECT_EQ(last_run_of("qmfs"), (Words{"qmfs"}));
  if (direct.out.empty()) {
    EXPECT_TRUE(wait_window("4076-119 Cannot get the Fair Share information."));
  } else {
    EXPECT_EQ(popup_text(), direct.out);
  }
}

// The real program as root, driven by its menus: Actions -> Bind to Reservation with the listed
// id typed into the box binds the step; Actions -> Unbind from Reservation unbinds it.
TEST_F(GuiAdminRoad, BindAndUnbindByTheMenusOfTheProgram) {
  const std::string work = users_directory("work", "nobody");
  ASSERT_FALSE(work.empty());
  Ran submitted;
  const std::string job =
      submit(write_job("held.cmd", "#!/bin/sh\n# @ wall_clock_limit = 00:02:00\n# @ hold = user\n"
                                   "# @ executable = /bin/true\n# @ output = " + work + "/held.out\n# @ error = " +
                                       work + "/held.err\n# @ queue\n"),
             submitted, "nobody");
  ASSERT_FALSE(job.empty()) << submitted.all();
  const std::string step = job + ".0";
  const std::string start = start_in(600);
  Ran made = tool("qmmkres", {"-t", start.substr(0, 10), start.substr(11), "-d", "60", "-h", host()}, "nobody");
  const std::string reservation = made_id(made);
  ASSERT_FALSE(reservation.empty()) << made.all();
  const std::string log = path("xq.log");
  // From here the interface is a separate process, so the waits below poll the recorded runs
  // without pumping events.
  ASSERT_TRUE(gui_.start_xqmill({"-logging", "-logfile", log}, ""));
  std::vector<GuiWidget> tree;
  ASSERT_NE(wait_mapped(gui_, tree, "message_area.textSW.text"), nullptr) << gui_.output();

  ASSERT_TRUE(choose(gui_, "job_status.menubar.Select", "Select_Job_Id"));
  ASSERT_TRUE(answer(gui_, ".prompt.Text", job));
  // Select By Job Id comes first, so that Select All is expected to pick this job's step alone;
  // the qmbind words below name exactly one step.
  ASSERT_TRUE(choose(gui_, "job_status.menubar.Actions", "Actions_Select_All"));
  ASSERT_TRUE(choose(gui_, "job_status.menubar.Actions", "Actions_Bind"));
  ASSERT_NE(wait_mapped(gui_, tree, ".Res_ID_selection"), nullptr) << gui_.output();
  gui_.screenshot("bind-box");
  // The shortened form is typed, as the box lists it, while the recorded qmbind must again show
  // the full identifier.
  ASSERT_TRUE(answer(gui_, ".Res_ID_selection.Text", trunc_reservation_id(reservation.c_str(), 24)));
  ASSERT_TRUE(eventually([&] { return count_of_runs("qmbind") == 1; })) << ScratchDir::read(log);
  EXPECT_EQ(last_run_of("qmbind"), (Words{"qmbind", "-R", reservation, step}));
  EXPECT_TRUE(eventually([&] {
    return tool("qmq", {"-l", step}).out.find("Reservation ID: " + reservation + "\n") != std::string::npos;
  })) << tool("qmq", {"-l", step}).all() << ScratchDir::read(log);

  // The step is selected afresh for the unbind, not assumed to have stayed selected after the
  // bind.
  ASSERT_TRUE(choose(gui_, "job_status.menubar.Actions", "Actions_Select_All"));
  ASSERT_TRUE(choose(gui_, "job_status.menubar.Actions", "Actions_Unbind"));
  ASSERT_TRUE(eventually([&] { return count_of_runs("qmbind") == 2; })) << ScratchDir::read(log);
  EXPECT_EQ(last_run_of("qmbind"), (Words{"qmbind", "-r", step}));
  EXPECT_TRUE(eventually([&] {
    return tool("qmq", {"-l", step}).out.find("Reservation ID: " + reservation + "\n") == std::string::npos;
  })) << tool("qmq", {"-l", step}).all();
  gui_.screenshot("unbound");
  ASSERT_TRUE(gui_.close_window(gui_.window()));
  // -1 here means that the program did not end within the time given after its window was closed.
  ASSERT_NE(gui_.wait_xqmill(30000), -1) << gui_.output();
}

}  // namespace
}  // namespace e2e
