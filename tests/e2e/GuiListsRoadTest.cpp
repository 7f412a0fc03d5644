// The interface's machine list on the running scratch cluster: the library in the test process
// lists the central manager's machines (this machine once, under the central manager's name,
// never again as a Down line of its own configuration section), with a screenshot of the window.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "GuiWorld.h"
#include "Waiting.h"

// After gtest: the X headers' None macro would clash with it.
#include "GuiState.h"
#include "MachineList.h"

namespace e2e {
namespace {

class GuiLists : public GuiWorld {};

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

}  // namespace
}  // namespace e2e
