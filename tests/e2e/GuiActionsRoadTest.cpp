// The jobs window's actions on the running scratch cluster with the recording wrappers first on
// the PATH, root's running job keeping the one starter: the real program driven by its menus, and
// the interface in the test process for the administrator's entries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "GuiWorld.h"
#include "Waiting.h"

// After gtest: the X headers' None macro would clash with it.
#include <Xm/List.h>

#include "GuiDriving.h"
#include "GuiState.h"
#include "JobActions.h"
#include "JobList.h"
#include "MainWindow.h"
#include "MessageWindow.h"
#include "Runner.h"

namespace e2e {
namespace {

using gui_drive::answer_prompt;
using gui_drive::pump;
using gui_drive::window_text;

class GuiActions : public GuiWorld {
 protected:
  GuiActions() { starters_ = 1; }

  // Selects the listed lines of the jobs (by their identifiers' job numbers) and no other: false
  // when one is not listed.
  static bool select_jobs(const std::vector<int>& jobs) {
    XmListDeselectAllItems(job_status);
    XtVaSetValues(job_status, XmNselectionPolicy, XmMULTIPLE_SELECT, nullptr);
    size_t found = 0;
    for (size_t i = 0; i < cmd_ProcList.size(); i++) {
      for (int job : jobs) {
        if (cmd_ProcList[i]->job_number != job) continue;
        XmListSelectPos(job_status, static_cast<int>(i) + 1, False);
        found++;
      }
    }
    XtVaSetValues(job_status, XmNselectionPolicy, XmEXTENDED_SELECT, nullptr);
    return found == jobs.size();
  }
  static bool select_job(int job) { return select_jobs({job}); }
  // The runs of the wrapped tool so far.
  std::vector<std::vector<std::string>> runs_of(const std::string& tool) const {
    std::vector<std::vector<std::string>> out;
    for (const RanTool& run : gui_.ran()) {
      if (run.argv[0] == tool) out.push_back(run.argv);
    }
    return out;
  }
  // The listing's line of the step, empty when it is not listed.
  std::string listed_line(const std::string& step) const {
    for (const ListedStep& listed : listed_steps()) {
      if (listed.id == step) return listed.line;
    }
    return "";
  }
  // The step identifier of the listed job's first step, as the list holds it.
  static std::string listed_step(int job) {
    for (const StepRecord* record : cmd_ProcList) {
      if (record->job_number == job) return record->host + "." + std::to_string(job) + ".0";
    }
    return "(not listed)";
  }
  std::string job_ids() const {
    std::string out;
    for (const StepRecord* record : cmd_ProcList) out += std::to_string(record->job_number) + ";";
    return out;
  }
};

int number_of(const std::string& id) { return std::atoi(id.substr(id.rfind('.') + 1).c_str()); }

// The real program on the same kind of cluster, driven by its menus and dialogues from outside;
// its messages are read from the log file it writes (-logging).
class GuiActionsProgram : public GuiActions {
 protected:
  // Submits the job as the user (root when empty) into the work folder; its id.
  std::string job(const std::string& work, const std::string& name, const std::string& user, const std::string& body) {
    Ran ran;
    std::string id = submit(write_job(name + ".cmd", "#!/bin/sh\n# @ initialdir = " + work + "\n# @ output = " + name +
                                                         ".out\n# @ error = " + name + ".err\n" + job_keywords_ +
                                                         "# @ queue\n" + body),
                            ran, user);
    EXPECT_FALSE(id.empty()) << ran.all();
    return id;
  }
  std::string job_keywords_;  // further "# @ ..." lines of the jobs
  // The step's state in qmq's listing ("(not listed)" when it is not).
  std::string state_of(const std::string& step) const {
    for (const ListedStep& listed : listed_steps()) {
      if (listed.id == step) return listed.state;
    }
    return "(not listed)";
  }
  // Starts the program with its messages logged to log; false when it did not come up.
  ::testing::AssertionResult start(const std::string& log, const std::string& user = "",
                                   std::vector<std::string> options = {}) {
    options.insert(options.end(), {"-logging", "-logfile", log});
    ::testing::AssertionResult started = gui_.start_xqmill(options, user);
    if (!started) return started;
    std::vector<GuiWidget> tree;
    if (wait_mapped(gui_, tree, "message_area.textSW.text") == nullptr) {
      return ::testing::AssertionFailure() << "no message window\n" << gui_.output();
    }
    return ::testing::AssertionSuccess();
  }
  // Ends the started program by the window manager's close.
  void stop() {
    ASSERT_TRUE(gui_.close_window(gui_.window()));
    ASSERT_NE(gui_.wait_xqmill(30000), -1) << gui_.output();
  }
  // The last lines of the cluster's log, for a failure message.
  std::string log_tail(const std::string& name) const {
    std::string text = ClusterWorld::log(name);
    return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
  }
  // Waits until the log holds the text.
  static bool logged(const std::string& log, const std::string& text) {
    return eventually([&] { return ScratchDir::read(log).find(text) != std::string::npos; });
  }
};

// Root's program: Select By Job Id with A's and B's ids, Select All and Cancel answered Yes run
// one qmcancel naming exactly their steps, and both jobs leave the queue; Priority "+5" and "5",
// Hold and Release From Hold on R run their tools and the queue shows the new priority and
// states. Then nobody's program: Cancel of R and a step of nobody's cancels nobody's alone and
// says why not R; R alone sends nothing.
TEST_F(GuiActionsProgram, CancelPriorityHoldAndAccessByTheMenus) {
  ASSERT_TRUE(wait_ready());
  const std::string work = users_directory("jobs", "nobody");
  ASSERT_FALSE(work.empty());
  const std::string gate = job(work, "g", "", "while [ ! -e gate ]; do sleep 0.2; done\n");
  ASSERT_TRUE(eventually([&] { return state_of(step_prefix(gate) + "0") == "R"; }, std::chrono::seconds(120)));
  const std::string a = job(work, "a", "nobody", "true\n"), b = job(work, "b", "nobody", "true\n");
  const std::string r = job(work, "r", "", "true\n");
  const std::string log = path("xq.log");
  ASSERT_TRUE(start(log));

  ASSERT_TRUE(select_jobs_by_id(gui_, a + " " + b));
  ASSERT_TRUE(choose(gui_, "job_status.menubar.Actions", "Actions_Cancel"));
  std::vector<GuiWidget> tree;
  ASSERT_NE(wait_mapped(gui_, tree, ".verify"), nullptr) << gui_.output();
  gui_.screenshot("cancel-question");
  ASSERT_TRUE(press_on(gui_, ".verify", "Return"));
  ASSERT_TRUE(logged(log, "qmcancel: Cancel command has been sent to the central manager.")) << ScratchDir::read(log);
  ASSERT_EQ(runs_of("qmcancel"), (std::vector<std::vector<std::string>>{{"qmcancel", a + ".0", b + ".0"}}));
  ASSERT_TRUE(wait_job_gone(a));
  ASSERT_TRUE(wait_job_gone(b));
  // The list refreshed without them: Select All and Cancel find nothing to send.
  ASSERT_TRUE(choose(gui_, "job_status.menubar.Refresh", "Refresh_Jobs"));
  ASSERT_TRUE(choose(gui_, "job_status.menubar.Actions", "Actions_Select_All"));
  ASSERT_TRUE(choose(gui_, "job_status.menubar.Actions", "Actions_Cancel"));
  ASSERT_TRUE(logged(log, "4076-009 No jobs are selected.")) << ScratchDir::read(log);
  gui_.screenshot("cancelled");

  const std::string r_step = r + ".0";
  ASSERT_TRUE(select_jobs_by_id(gui_, r));
  ASSERT_TRUE(choose(gui_, "job_status.menubar.Actions", "Actions_Priority"));
  ASSERT_TRUE(press_on(gui_, ".verify", "Return"));
  ASSERT_TRUE(answer(gui_, ".prompt.Text", "+5"));
  ASSERT_TRUE(eventually([&] { return runs_of("qmprio").size() == 1; }));
  EXPECT_EQ(runs_of("qmprio")[0], (std::vector<std::string>{"qmprio", "+5", r_step}));
  ASSERT_TRUE(eventually([&] {
    std::vector<std::string> columns = words_of(listed_line(step_prefix(r) + "0"));
    return columns.size() > 5 && columns[5] == "55";
  })) << listed_line(step_prefix(r) + "0");
  ASSERT_TRUE(choose(gui_, "job_status.menubar.Actions", "Actions_Select_All"));
  ASSERT_TRUE(choose(gui_, "job_status.menubar.Actions", "Actions_Priority"));
  ASSERT_TRUE(press_on(gui_, ".verify", "Return"));
  ASSERT_TRUE(answer(gui_, ".prompt.Text", "5"));
  ASSERT_TRUE(eventually([&] { return runs_of("qmprio").size() == 2; }));
  EXPECT_EQ(runs_of("qmprio")[1], (std::vector<std::string>{"qmprio", "-p", "5", r_step}));

  ASSERT_TRUE(choose(gui_, "job_status.menubar.Actions", "Actions_Select_All"));
  ASSERT_TRUE(choose(gui_, "job_status.menubar.Actions", "Actions_Hold"));
  ASSERT_TRUE(press_on(gui_, ".verify", "Return"));
  ASSERT_TRUE(eventually([&] { return runs_of("qmhold").size() == 1; }));
  EXPECT_EQ(runs_of("qmhold")[0], (std::vector<std::string>{"qmhold", r_step}));
  ASSERT_TRUE(eventually([&] { return state_of(step_prefix(r) + "0") == "H"; })) << state_of(step_prefix(r) + "0");
  ASSERT_TRUE(choose(gui_, "job_status.menubar.Refresh", "Refresh_Jobs"));
  gui_.screenshot("held");
  ASSERT_TRUE(choose(gui_, "job_status.menubar.Actions", "Actions_Select_All"));
  ASSERT_TRUE(choose(gui_, "job_status.menubar.Actions", "Actions_Release"));
  ASSERT_TRUE(press_on(gui_, ".verify", "Return"));
  ASSERT_TRUE(eventually([&] { return runs_of("qmhold").size() == 2; }));
  EXPECT_EQ(runs_of("qmhold")[1], (std::vector<std::string>{"qmhold", "-r", r_step}));
  ASSERT_TRUE(eventually([&] { return state_of(step_prefix(r) + "0") == "I"; })) << state_of(step_prefix(r) + "0");
  ASSERT_TRUE(choose(gui_, "job_status.menubar.Refresh", "Refresh_Jobs"));
  gui_.screenshot("released");
  stop();

  // As nobody, who is no administrator: R and nobody's C.
  const std::string c = job(work, "c", "nobody", "true\n");
  const std::string nobody_log = work + "/xq.log";
  ASSERT_TRUE(start(nobody_log, "nobody"));
  ASSERT_TRUE(select_jobs_by_id(gui_, r + " " + c));
  ASSERT_TRUE(choose(gui_, "job_status.menubar.Actions", "Actions_Cancel"));
  ASSERT_TRUE(press_on(gui_, ".verify", "Return"));
  ASSERT_TRUE(eventually([&] { return runs_of("qmcancel").size() == 2; })) << ScratchDir::read(nobody_log);
  EXPECT_EQ(runs_of("qmcancel")[1], (std::vector<std::string>{"qmcancel", c + ".0"}));
  EXPECT_TRUE(logged(nobody_log, "4076-052 You do not own Job " + std::to_string(number_of(r)) +
                                     ".0.  Access to this job denied.\n"))
      << ScratchDir::read(nobody_log);
  EXPECT_TRUE(logged(nobody_log,
                     "4076-081 You do not have the needed admin privileges and you do not own this job.\n"
                     "\tYou cannot access Job " + r_step + ".\n"))
      << ScratchDir::read(nobody_log);
  ASSERT_TRUE(wait_job_gone(c));
  ASSERT_TRUE(select_jobs_by_id(gui_, r));
  ASSERT_TRUE(choose(gui_, "job_status.menubar.Actions", "Actions_Cancel"));
  ASSERT_TRUE(press_on(gui_, ".verify", "Return"));
  ASSERT_TRUE(logged(nobody_log, "4076-083 No valid jobs selected.  Command not sent\n")) << ScratchDir::read(nobody_log);
  gui_.screenshot("nobody-refused");
  EXPECT_EQ(runs_of("qmcancel").size(), 2u);
  EXPECT_EQ(state_of(step_prefix(r) + "0"), "I");
  stop();
  std::ofstream(work + "/gate").put('\n');
}

// The same on a cluster whose scheduler is BACKFILL, where the Admin menu has the Preempt
// submenu: Vacate sends the running step back to the queue and it runs again, Suspend leaves it
// running (a step here is not suspendable), Resume Preempted Job sends its qmpreempt, and Prevent
// Preempt with two steps selected refuses with and without the question.
class GuiActionsBackfill : public GuiActionsProgram {
 protected:
  // BACKFILL refuses a step without a wall-clock limit.
  GuiActionsBackfill() {
    use_scheduler("BACKFILL");
    job_keywords_ = "# @ wall_clock_limit = 00:10:00\n";
  }
};

TEST_F(GuiActionsBackfill, PreemptEntriesOfTheAdminMenu) {
  ASSERT_TRUE(wait_ready());
  const std::string work = users_directory("jobs", "nobody");
  ASSERT_FALSE(work.empty());
  const std::string v = job(work, "v", "", "echo started >>starts\nwhile [ ! -e gate ]; do sleep 0.2; done\n");
  const std::string v_step = v + ".0";
  ASSERT_TRUE(eventually([&] { return state_of(step_prefix(v) + "0") == "R"; }, std::chrono::seconds(120)));
  const std::string w = job(work, "w", "", "true\n");
  const std::string log = path("xq.log");
  ASSERT_TRUE(start(log));

  ASSERT_TRUE(select_jobs_by_id(gui_, v));
  ASSERT_TRUE(
      choose(gui_, "job_status.menubar.Admin", std::vector<std::string>{"Admin_Preempt", "Admin_Preempt_Vacate"}));
  ASSERT_TRUE(press_on(gui_, ".verify", "Return"));
  ASSERT_TRUE(eventually([&] { return runs_of("qmpreempt").size() == 1; })) << ScratchDir::read(log);
  EXPECT_EQ(runs_of("qmpreempt")[0], (std::vector<std::string>{"qmpreempt", "-m", "vc", v_step}));
  // Started a second time, and running.
  ASSERT_TRUE(eventually(
      [&] { return ScratchDir::read(work + "/starts") == "started\nstarted\n" && state_of(step_prefix(v) + "0") == "R"; },
      std::chrono::seconds(120)))
      << ScratchDir::read(work + "/starts") << state_of(step_prefix(v) + "0") << "\n"
      << ScratchDir::read(log) << log_tail("NegotiatorLog");

  ASSERT_TRUE(choose(gui_, "job_status.menubar.Actions", "Actions_Select_All"));
  ASSERT_TRUE(
      choose(gui_, "job_status.menubar.Admin", std::vector<std::string>{"Admin_Preempt", "Admin_Preempt_Suspend"}));
  ASSERT_TRUE(press_on(gui_, ".verify", "Return"));
  ASSERT_TRUE(eventually([&] { return runs_of("qmpreempt").size() == 2; })) << ScratchDir::read(log);
  EXPECT_EQ(runs_of("qmpreempt")[1], (std::vector<std::string>{"qmpreempt", "-m", "su", v_step}));
  ASSERT_TRUE(choose(gui_, "job_status.menubar.Actions", "Actions_Select_All"));
  ASSERT_TRUE(choose(gui_, "job_status.menubar.Admin", "Admin_Unpreempt"));
  ASSERT_TRUE(press_on(gui_, ".verify", "Return"));
  ASSERT_TRUE(eventually([&] { return runs_of("qmpreempt").size() == 3; })) << ScratchDir::read(log);
  EXPECT_EQ(runs_of("qmpreempt")[2], (std::vector<std::string>{"qmpreempt", "-r", v_step}));
  EXPECT_EQ(state_of(step_prefix(v) + "0"), "R");
  EXPECT_EQ(ScratchDir::read(work + "/starts"), "started\nstarted\n");

  // Prevent Preempt on V and W: refused before any question.
  const std::string refused = "4076-199 More than one job is selected.  Select only one and rerun the command.\n";
  ASSERT_TRUE(select_jobs_by_id(gui_, v + " " + w));
  ASSERT_TRUE(choose(gui_, "job_status.menubar.Admin", "Admin_NoPreempt"));
  ASSERT_TRUE(logged(log, refused)) << ScratchDir::read(log);
  gui_.screenshot("prevent-refused");
  stop();
  const std::string unprompted_log = path("xq-unprompted.log");
  ASSERT_TRUE(start(unprompted_log, "", {"-xrm", "*prompt: False"}));
  ASSERT_TRUE(select_jobs_by_id(gui_, v + " " + w));
  ASSERT_TRUE(choose(gui_, "job_status.menubar.Admin", "Admin_NoPreempt"));
  ASSERT_TRUE(logged(unprompted_log, refused)) << ScratchDir::read(unprompted_log);
  EXPECT_TRUE(runs_of("qmmodify").empty());
  EXPECT_EQ(runs_of("qmpreempt").size(), 3u);
  stop();
  std::ofstream(work + "/gate").put('\n');
}

// As root on the same cluster: Favor Job names each selected step after "Favoring jobs:",
// UnFavor User passes the typed users, Modify -> Class runs one qmmodify a step, Details shows
// qmq -l's step banner in the details window, and Resource Use with nothing selected shows what
// qmq -w says of a cluster that enforces no consumable resources; the user filter and the sort
// by state and owner over the cluster's listing.
TEST_F(GuiActions, AdministratorEntriesRunTheRealTools) {
  ASSERT_TRUE(wait_ready());
  const std::string work = users_directory("jobs", "nobody");
  ASSERT_FALSE(work.empty());
  auto job = [&](const std::string& name, const std::string& body) {
    Ran ran;
    std::string id = submit(write_job(name + ".cmd", "#!/bin/sh\n# @ initialdir = " + work + "\n# @ output = " + name +
                                                         ".out\n# @ error = " + name + ".err\n# @ queue\n" + body),
                            ran, "nobody");
    EXPECT_FALSE(id.empty()) << ran.all();
    return id;
  };
  const std::string gate = job("g", "while [ ! -e gate ]; do sleep 0.2; done\n");
  ASSERT_TRUE(eventually([&] { return listed_line(step_prefix(gate) + "0").find(" R ") != std::string::npos; },
                         std::chrono::seconds(120)));
  const std::string a = job("a", "true\n"), b = job("b", "true\n");
  Ran ran;
  const std::string r = submit(write_job("r.cmd", "#!/bin/sh\n# @ queue\ntrue\n"), ran);
  ASSERT_FALSE(r.empty()) << ran.all();
  std::vector<std::string> words = {"xqmill", "-xrm", "*prompt: False"};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  setenv("PATH", (path("wrap") + ":" + getenv("PATH")).c_str(), 1);
  gui_startup(static_cast<int>(words.size()), argv.data(), GuiBuild::Full);
  pump();
  JobSelect(nullptr, reinterpret_cast<XtPointer>(9));
  const std::string a_step = listed_step(number_of(a)), b_step = listed_step(number_of(b));
  ASSERT_TRUE(select_jobs({number_of(a), number_of(b)}));

  JobOrderProc(nullptr, nullptr);
  ASSERT_TRUE(eventually([&] { return runs_of("qmfavorjob").size() == 1; }));
  EXPECT_EQ(runs_of("qmfavorjob")[0], (std::vector<std::string>{"qmfavorjob", "-q", a_step, b_step}));
  std::string window = window_text();
  size_t favoring = window.find("Favoring jobs:\n");
  ASSERT_NE(favoring, std::string::npos) << window;
  EXPECT_NE(window.find("   Job " + a_step + "\n", favoring), std::string::npos) << window;
  EXPECT_NE(window.find("   Job " + b_step + "\n", favoring), std::string::npos) << window;

  JobOrderUser(nullptr, reinterpret_cast<XtPointer>(1));
  ASSERT_TRUE(answer_prompt("alice bob"));
  ASSERT_TRUE(eventually([&] { return runs_of("qmfavoruser").size() == 1; }));
  EXPECT_EQ(runs_of("qmfavoruser")[0], (std::vector<std::string>{"qmfavoruser", "-q", "-u", "alice", "bob"}));

  ASSERT_TRUE(select_job(number_of(a)));
  JobModClass();
  ASSERT_TRUE(answer_prompt("short"));
  ASSERT_TRUE(eventually([&] { return runs_of("qmmodify").size() == 1; }));
  EXPECT_EQ(runs_of("qmmodify")[0], (std::vector<std::string>{"qmmodify", "-C", "short", a_step}));

  ASSERT_TRUE(select_job(number_of(a)));
  JobDetails();
  ASSERT_NE(details_window, nullptr);
  Widget text = XtNameToWidget(details_window, "*text");
  ASSERT_NE(text, nullptr);
  char* shown = XmTextGetString(text);
  std::string details = shown;
  XtFree(shown);
  EXPECT_NE(details.find("=============== Job Step " + a_step + " ==============="), std::string::npos) << details;

  XmListDeselectAllItems(job_status);
  JobResUse();
  shown = XmTextGetString(text);
  std::string use = shown;
  XtFree(shown);
  EXPECT_NE(use.find("qmq: Consumable resources are not being enforced for this cluster."), std::string::npos) << use;
  pump();
  gui_.screenshot("resource-use");

  // Select -> User -> Jobs with "(^nob.*)": nobody's three steps, not root's R.
  JobSelect(nullptr, reinterpret_cast<XtPointer>(2));
  ASSERT_TRUE(answer_prompt("(^nob.*)"));
  EXPECT_EQ(cmd_Nprocs, 3) << job_ids();
  for (const StepRecord* record : cmd_ProcList) EXPECT_EQ(record->owner, "nobody") << job_ids();
  // Every job, sorted by state and then owner: the running step apart from the idle ones, and
  // the idle ones by owner.
  JobSelect(nullptr, reinterpret_cast<XtPointer>(9));
  JobSort(8);
  JobSort2(0);
  std::string order;
  for (const StepRecord* record : cmd_ProcList) order += std::string(job_state_text(*record)) + " " + record->owner + ";";
  const bool running_first = !cmd_ProcList.empty() && cmd_ProcList[0]->job_number == number_of(gate);
  EXPECT_EQ(order, running_first ? "R nobody;I nobody;I nobody;I root;" : "I nobody;I nobody;I root;R nobody;") << order;
  std::ofstream(work + "/gate").put('\n');
}

}  // namespace
}  // namespace e2e
