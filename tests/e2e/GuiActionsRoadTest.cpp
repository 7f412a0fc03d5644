// The jobs window's actions on the running scratch cluster, the interface in the test process
// with the recording wrappers first on the PATH: root's running job keeps the one starter, and
// nobody's idle jobs A and B and root's idle job R wait. Select By Job Id lists A and B only;
// Select All and Cancel, answered Yes, run one qmcancel with both steps and both jobs leave the
// queue and the list; Priority "+5" and "5" on R, Hold and Release From Hold run their tools and
// the listings show the new priority and states. Screenshots of the question and the result.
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

  // Yes to the open question.
  static void answer_yes() {
    Widget question = gui_drive::newest("verify");
    ASSERT_NE(question, nullptr);
    XtCallCallbacks(question, XmNokCallback, nullptr);
    pump();
  }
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

TEST_F(GuiActions, CancelPriorityHoldAndReleaseFromTheJobsWindow) {
  ASSERT_TRUE(wait_ready());
  const std::string work = users_directory("jobs", "nobody");
  ASSERT_FALSE(work.empty());
  auto job = [&](const std::string& name, const std::string& user, const std::string& body) {
    Ran ran;
    std::string id = submit(write_job(name + ".cmd", "#!/bin/sh\n# @ initialdir = " + work + "\n# @ output = " + name +
                                                         ".out\n# @ error = " + name + ".err\n# @ queue\n" + body),
                            ran, user);
    EXPECT_FALSE(id.empty()) << ran.all();
    return id;
  };
  const std::string gate = job("g", "", "while [ ! -e gate ]; do sleep 0.2; done\n");
  ASSERT_TRUE(eventually([&] { return listed_line(step_prefix(gate) + "0").find(" R ") != std::string::npos; },
                         std::chrono::seconds(120)));
  const std::string a = job("a", "nobody", "true\n"), b = job("b", "nobody", "true\n"), r = job("r", "", "true\n");

  std::vector<std::string> words = {"xqmill"};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  setenv("PATH", (path("wrap") + ":" + getenv("PATH")).c_str(), 1);
  gui_startup(1, argv.data(), GuiBuild::Full);
  pump();

  // Select -> By Job Id... with A's and B's ids: only their steps are listed.
  JobSelect(nullptr, reinterpret_cast<XtPointer>(6));
  pump();
  ASSERT_TRUE(answer_prompt(a + " " + b));
  EXPECT_EQ(job_ids(), std::to_string(number_of(a)) + ";" + std::to_string(number_of(b)) + ";") << window_text();

  const std::string a_step = listed_step(number_of(a)), b_step = listed_step(number_of(b));

  // Actions -> Select All, Actions -> Cancel, Yes.
  JobLineSelect(nullptr, nullptr, nullptr);
  JobCancel();
  pump();
  gui_.screenshot("cancel-question");
  answer_yes();
  ASSERT_TRUE(eventually([&] {
    pump();
    return window_text().find("qmcancel: Cancel command has been sent to the central manager.") != std::string::npos;
  })) << window_text();
  auto cancels = runs_of("qmcancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0], (std::vector<std::string>{"qmcancel", a_step, b_step}));
  ASSERT_TRUE(wait_job_gone(a));
  ASSERT_TRUE(wait_job_gone(b));
  JobRefresh();
  EXPECT_EQ(job_ids(), "");
  pump();
  gui_.screenshot("cancelled");

  // Every job again: Priority "+5" and then "5" on R.
  JobSelect(nullptr, reinterpret_cast<XtPointer>(9));
  ASSERT_TRUE(select_job(number_of(r))) << job_ids();
  JobPriority();
  answer_yes();
  ASSERT_TRUE(answer_prompt("+5"));
  const std::string r_step = listed_step(number_of(r));
  ASSERT_TRUE(eventually([&] { return runs_of("qmprio").size() == 1; }));
  EXPECT_EQ(runs_of("qmprio")[0], (std::vector<std::string>{"qmprio", "+5", r_step}));
  ASSERT_TRUE(eventually([&] {
    std::vector<std::string> columns = words_of(listed_line(step_prefix(r) + "0"));
    return columns.size() > 5 && columns[5] == "55";
  })) << listed_line(step_prefix(r) + "0");
  JobPriority();
  answer_yes();
  ASSERT_TRUE(answer_prompt("5"));
  ASSERT_TRUE(eventually([&] { return runs_of("qmprio").size() == 2; }));
  EXPECT_EQ(runs_of("qmprio")[1], (std::vector<std::string>{"qmprio", "-p", "5", r_step}));

  // Hold, then Release From Hold: the state column shows H, then I.
  JobHold(nullptr, reinterpret_cast<XtPointer>(0));
  answer_yes();
  ASSERT_TRUE(eventually([&] { return runs_of("qmhold").size() == 1; }));
  EXPECT_EQ(runs_of("qmhold")[0], (std::vector<std::string>{"qmhold", r_step}));
  auto state_of_r = [&] {
    JobRefresh();
    for (const StepRecord* record : cmd_ProcList) {
      if (record->job_number == number_of(r)) return std::string(job_state_text(*record));
    }
    return std::string("(not listed)");
  };
  ASSERT_TRUE(eventually([&] { return state_of_r() == "H"; })) << state_of_r();
  ASSERT_TRUE(select_job(number_of(r)));
  JobHold(nullptr, reinterpret_cast<XtPointer>(2));
  answer_yes();
  ASSERT_TRUE(eventually([&] { return runs_of("qmhold").size() == 2; }));
  EXPECT_EQ(runs_of("qmhold")[1], (std::vector<std::string>{"qmhold", "-r", r_step}));
  ASSERT_TRUE(eventually([&] { return state_of_r() == "I"; })) << state_of_r();
  pump();
  gui_.screenshot("released");
  std::ofstream(work + "/gate").put('\n');
}

// As root on the same cluster: Favor Job names each selected step after "Favoring jobs:",
// UnFavor User passes the typed users, Modify -> Class runs one qmmodify a step, Details shows
// qmq -l's step banner in the details window, and Resource Use with nothing selected shows what
// qmq -w says of a cluster that enforces no consumable resources.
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
  std::ofstream(work + "/gate").put('\n');
}

}  // namespace
}  // namespace e2e
