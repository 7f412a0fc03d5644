// The interface's lists on the running scratch cluster: the library in the test process lists the
// central manager's machines (this machine once, under the central manager's name, never again as
// a Down line of its own configuration section) and the jobs of a running, an idle and a held step
// from the central manager, from the schedd and from a named central manager, with screenshots.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "GuiWorld.h"
#include "Waiting.h"

// After gtest: the X headers' None macro would clash with it.
#include <Xm/Text.h>

#include "GuiState.h"
#include "JobActions.h"
#include "JobList.h"
#include "MachineList.h"
#include "MessageWindow.h"

namespace e2e {
namespace {

// One starter: a running step keeps the machine, the next waits.
class GuiLists : public GuiWorld {
 protected:
  GuiLists() { starters_ = 1; }
};

TEST_F(GuiLists, MachineListOfTheRunningCluster) {
  ASSERT_TRUE(wait_ready());
  std::vector<std::string> words = {"xqmill"};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  gui_startup(1, argv.data(), GuiBuild::Full);
  // The central manager may not have the schedd's first report yet: list until it has.
  ASSERT_TRUE(eventually([&] {
    if (cmd_Nmachines == 1 && cmd_StatusList[0]->schedd_state == "Avail") return true;
    cmdStatusList();
    return false;
  })) << (cmd_StatusStrings.empty() ? "" : cmd_StatusStrings[0]);
  ASSERT_EQ(cmd_Nmachines, 1);
  const StatusLine& line = *cmd_StatusList[0];
  EXPECT_EQ(line.name.substr(0, line.name.find('.')), host());
  EXPECT_EQ(line.schedd_state, "Avail");
  EXPECT_EQ(line.startd_state, "Idle");
  // The columns of this machine: idle schedd and start daemon, nothing queued or running.
  std::string shown = cmd_StatusStrings[0];
  char head[128], tail[32];
  snprintf(head, sizeof head, "%-25.25s %-6.6s %4d %3d %-6.6s %3d ", line.name.c_str(), "Avail", 0, 0, "Idle", 0);
  snprintf(tail, sizeof tail, " %-9.9s %-9.9s", line.arch.c_str(), line.opsys.c_str());
  EXPECT_EQ(shown.substr(0, strlen(head)), head) << shown;
  EXPECT_EQ(shown.substr(shown.size() - strlen(tail)), tail) << shown;
  EXPECT_FALSE(line.arch.empty());

  // The window as the user sees it, once every pending event is handled.
  XSync(XtDisplay(toplevel), False);
  while (XtAppPending(AppContext) != 0) XtAppProcessEvent(AppContext, XtIMAll);
  gui_.screenshot("lists");
}


// The message window's whole text.
std::string message_text() {
  char* text = XmTextGetString(message_area.text);
  std::string copy = text != nullptr ? text : "";
  XtFree(text);
  return copy;
}

// The line of a step in the default columns: identifier 24, owner 10, submitted 11, ST 2, PRI 3,
// class 12, running on 11 (the short name).
std::string default_columns_line(const std::string& id, const std::string& owner, time_t queued, const char* state,
                                 const std::string& running_on) {
  struct tm local {};
  localtime_r(&queued, &local);
  char date[32], line[256];
  snprintf(date, sizeof date, " %2d/%-2d %02d:%02d", local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
  snprintf(line, sizeof line, "%-24s %-10.10s%s %-2s %-3d %-12.12s %-11.11s", id.c_str(), owner.c_str(), date, state, 50,
           "No_Class", running_on.c_str());
  return line;
}

// "<job number> <state>" of each listed step, in the list's order.
std::string listed_jobs() {
  std::string out;
  for (const StepRecord* record : cmd_ProcList) out += std::to_string(record->job_number) + " " + job_state_text(*record) + ";";
  return out;
}

TEST_F(GuiLists, JobListOfTheRunningClusterFromEachTarget) {
  ASSERT_TRUE(wait_ready());
  std::vector<std::string> words = {"xqmill"};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  gui_startup(1, argv.data(), GuiBuild::Full);

  // A runs until its gate file is there and keeps the one starter; B waits behind it; C is held.
  const std::string work = users_directory("jobs", "nobody");
  ASSERT_FALSE(work.empty());
  auto job = [&](const std::string& name, const std::string& more) {
    Ran ran;
    std::string id = submit(write_job(name + ".cmd", "#!/bin/sh\n# @ initialdir = " + work + "\n# @ output = " + name +
                                                         ".out\n# @ error = " + name + ".err\n" + more +
                                                         "# @ queue\nwhile [ ! -e gate ]; do sleep 0.2; done\n"),
                            ran, "nobody");
    EXPECT_FALSE(id.empty()) << ran.all();
    return std::atoi(id.substr(id.rfind('.') + 1).c_str());
  };
  const int a = job("a", "");
  std::string seen;
  ASSERT_TRUE(eventually(
      [&] {
        seen.clear();
        for (const ListedStep& step : listed_steps()) {
          if (step.state == "R") return true;
          seen += step.line + "\n";
        }
        return false;
      },
      std::chrono::seconds(120)))
      << seen;
  const int b = job("b", "");
  const int c = job("c", "# @ hold = user\n");
  const std::string expected_order = std::to_string(a) + " R;" + std::to_string(b) + " I;" + std::to_string(c) + " H;";

  JobSortParametersPrimary = 16;  // the order of the reply: by job number here
  JobSortParametersSecondary = -1;
  JobSelectionParameters = 9;  // every job
  ASSERT_EQ(cmdParseQueryParms(nullptr), 1);
  ASSERT_TRUE(eventually([&] {
    cmdJobList();
    return listed_jobs() == expected_order;
  })) << listed_jobs() << "\n" << message_text();
  ASSERT_EQ(cmd_ProcStrings.size(), 3u);
  const char* states[] = {"R", "I", "H"};
  for (int i = 0; i < 3; i++) {
    const StepRecord& record = *cmd_ProcList[i];
    EXPECT_EQ(record.owner, "nobody");
    EXPECT_EQ(record.step_number, 0);
    const std::string id = record.host + "." + std::to_string(record.job_number) + ".0";
    EXPECT_EQ(cmd_ProcStrings[i], default_columns_line(id, "nobody", record.queue_date, states[i], i == 0 ? host() : ""))
        << i;
  }

  // From the schedd (target 1), and from the central manager named in place of the one found.
  Query_Host = strdup(host().c_str());
  cmdJobList();
  EXPECT_EQ(listed_jobs(), expected_order) << message_text();
  free(Query_Host);
  Query_Host = nullptr;
  Override_Host = strdup(host().c_str());
  cmdJobList();
  EXPECT_EQ(listed_jobs(), expected_order) << message_text();
  // A named central manager that cannot be reached: no data, no lines.
  free(Override_Host);
  Override_Host = strdup("nosuch.invalid");
  cmdJobList();
  EXPECT_NE(message_text().find("4076-046 Error receiving job data."), std::string::npos) << message_text();
  EXPECT_EQ(cmd_Nprocs, 0);
  EXPECT_TRUE(cmd_ProcStrings.empty());
  free(Override_Host);
  Override_Host = nullptr;

  // Refresh Jobs fills the jobs window; once A ended it is no longer listed.
  JobRefresh();
  EXPECT_EQ(listed_jobs(), expected_order);
  XSync(XtDisplay(toplevel), False);
  while (XtAppPending(AppContext) != 0) XtAppProcessEvent(AppContext, XtIMAll);
  gui_.screenshot("jobs");
  std::ofstream(work + "/gate").put('\n');
  ASSERT_TRUE(wait_job_gone(host() + "." + std::to_string(a)));
  JobRefresh();
  EXPECT_EQ(listed_jobs().find(std::to_string(a) + " "), std::string::npos) << listed_jobs();
  EXPECT_NE(listed_jobs().find(std::to_string(c) + " H;"), std::string::npos) << listed_jobs();
}

}  // namespace
}  // namespace e2e
