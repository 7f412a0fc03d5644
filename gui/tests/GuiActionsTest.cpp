// The main window's actions and the launch dialogue in the test process: automatic refresh and
// the debug menus, message logging, the reservations program, the alternate hosts, Exit's
// question and the interfaces started for remote clusters.
#include <gtest/gtest.h>

#include <Xm/MessageB.h>
#include <Xm/SelectioB.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "InProcess.h"
#include "Launch.h"
#include "MainActions.h"
#include "MessageWindow.h"
#include "Messages.h"

namespace gui_test {
namespace {

class ActionsTest : public RecordingInProcess {};

TEST_F(ActionsTest, AutoRefreshKeepsTheMinimumUnlessDebuggingAndDebugFlagsToggle) {
  start({});
  MainAutoJob();
  pump();
  EXPECT_EQ(prompt_value(), "0");
  answer_prompt("30");
  EXPECT_EQ(prompt_value(), "<none>");
  std::string window = window_text();
  EXPECT_NE(window.find("Automatic refresh is set to the minimum timeout value, 60 seconds.\n"), std::string::npos);
  EXPECT_NE(window.find("Setting Job Status timeout to 60 seconds\n"), std::string::npos) << window;
  EXPECT_EQ(Job_Refresh_Timeout, 60);
  set_job_refresh("0");
  EXPECT_NE(window_text().find("Cancelling Automatic Job Status Refresh\n"), std::string::npos);
  EXPECT_EQ(Job_Refresh_Timeout, 0);

  MainDebugSet(nullptr, reinterpret_cast<XtPointer>(0x100000));
  EXPECT_NE(window_text().find("Setting debug flag\n"), std::string::npos);
  set_job_refresh("30");
  EXPECT_NE(window_text().find("Setting Job Status timeout to 30 seconds\n"), std::string::npos);
  MainDebugSet(nullptr, reinterpret_cast<XtPointer>(0x100000));
  EXPECT_NE(window_text().find("Unsetting debug flag\n"), std::string::npos);

  // Without D_ALWAYS ordinary messages stay out of the window until it is chosen again.
  MainDebugSet(nullptr, reinterpret_cast<XtPointer>(0x1));
  size_t length = window_text().size();
  set_host_refresh("0");
  EXPECT_EQ(window_text().size(), length);
  MainDebugSet(nullptr, reinterpret_cast<XtPointer>(0x1));
  set_host_refresh("0");
  EXPECT_NE(window_text().find("Cancelling Automatic Host Status Refresh\n", length), std::string::npos);
  set_job_refresh("0");
}

TEST_F(ActionsTest, LoggingTwiceIsRefusedAndTheStopLineEndsTheFile) {
  start({});
  std::string log = dir_.file("messages.log");
  MainMessageLogging();
  pump();
  answer_prompt(log.c_str());
  xqmill_dprintf(GUI_OUTPUT, 0, "after start\n");
  MainMessageLogging();
  EXPECT_NE(window_text().find("4076-008 Logging has already been started to file " + log + ".\n"),
            std::string::npos);
  EXPECT_EQ(XtNameToWidget(toplevel, "*prompt"), nullptr);
  MainMessageNoLogging();
  std::string text = ScratchDir::read(log);
  EXPECT_EQ(text.find("Logging started to"), std::string::npos) << text;
  EXPECT_NE(text.find("after start\n"), std::string::npos) << text;
  std::string last = "Message logging to " + log + " has stopped.\n";
  ASSERT_GE(text.size(), last.size());
  EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

TEST_F(ActionsTest, SnapshotWritesTheWindowAndAMissingFolderIsReported) {
  start({});
  xqmill_dprintf(GUI_OUTPUT, 0, "a line to keep\n");
  MainMessageScreenSave();
  pump();
  answer_prompt(dir_.file("snap.txt").c_str());
  EXPECT_EQ(ScratchDir::read(dir_.file("snap.txt")), window_text());
  std::string missing = dir_.file("no/such/snap.txt");
  snapshot_log(missing.c_str());
  EXPECT_NE(window_text().find("xqmill: 4071-005 Open failed for file " + missing + ", errno = 2\n"),
            std::string::npos);
}

TEST_F(ActionsTest, ReservationsRunJavaQuietlyOrSayItIsMissing) {
  recorder("java", "printf 'CLASSPATH=%s\\n' \"$CLASSPATH\" >>'" + dir_.file("java.ran") +
                       "'\necho on-stdout; echo on-stderr >&2\n");
  setenv("PATH", (dir_.file("bin") + ":" + saved_path_).c_str(), 1);
  start({});
  MainReserv();
  EXPECT_NE(window_text().find("Starting Reservations Window.\n"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return runs("java").size() == 2; }));
  std::vector<std::vector<std::string>> ran = runs("java");
  EXPECT_EQ(ran[0], (std::vector<std::string>{"java", "qmres.QMRes"}));
  EXPECT_EQ(ran[1][0].rfind("CLASSPATH=/opt/korvqm/Qmill/full/lib/qmres.jar:", 0), 0u) << ran[1][0];
  pump();
  EXPECT_EQ(window_text().find("on-std"), std::string::npos);
}

TEST_F(ActionsTest, ReservationsWithoutJava) {
  for (const char* folder : {"/usr/java14/jre/bin", "/usr/java14_64/jre/bin", "/usr/java131/jre/bin",
                             "/usr/java13_64/jre/bin", "/usr/java130/jre/bin", "/opt/KorvJava2-142/jre/bin",
                             "/opt/KorvJava2-ppc64-142/jre/bin", "/opt/KorvJava2-ppc-142/jre/bin",
                             "/usr/lib/java/jre/bin"}) {
    struct stat info;
    if (stat((std::string(folder) + "/java").c_str(), &info) == 0) GTEST_SKIP() << "this machine has " << folder;
  }
  setenv("PATH", dir_.file("bin").c_str(), 1);
  start({});
  MainReserv();
  EXPECT_NE(window_text().find("Cannot start Reservations window because java was not found.\n"),
            std::string::npos);
}

TEST_F(ActionsTest, OverrideHostIsSetByItsPromptAndClearedByAnEmptyText) {
  start({"-debug"});
  ASSERT_NE(widget("*Debug1_Override_Host"), nullptr);
  MainDebugOverrideHost();
  pump();
  answer_prompt("other.host");
  ASSERT_NE(Override_Host, nullptr);
  EXPECT_STREQ(Override_Host, "other.host");
  MainDebugOverrideHost();
  pump();
  EXPECT_EQ(prompt_value(), "other.host");
  answer_prompt("");
  EXPECT_EQ(Override_Host, nullptr);
}

TEST_F(ActionsTest, ExitAsksItsQuestion) {
  start({"-xrm", "*prompt: False"});
  MainQuit();
  pump();
  Widget question = widget("*exit");
  ASSERT_NE(question, nullptr);
  EXPECT_EQ(gui_drive::message_of(question), "Exit xqmill.  Are you sure?");
  char* title = nullptr;
  XtVaGetValues(XtParent(question), XmNtitle, &title, nullptr);
  EXPECT_STREQ(title, "Exit");
  EXPECT_TRUE(viewable(XtParent(question)));
}

class LaunchTest : public ActionsTest, public ::testing::WithParamInterface<GuiBuild> {};

TEST_P(LaunchTest, StartsOneInterfacePerCheckedRemoteCluster) {
  bool full = GetParam() == GuiBuild::Full;
  const char* program = full ? "xqmill" : "xqmill_so";
  recorder(program);
  setenv("PATH", (dir_.file("bin") + ":" + saved_path_).c_str(), 1);
  start({"-xrm", "*jobid_len: 30", "-debug"}, GetParam());
  static char c1[] = "c1", c2[] = "c2", c3[] = "c3";
  static char* clusters[] = {c1, c2, c3};
  config_info.local_cluster = c1;
  config_info.clusters = clusters;
  config_info.cluster_count = 3;
  Widget shell = toplevel;
  XtVaSetValues(shell, XmNx, 40, XmNy, 60, nullptr);
  pump();
  Widget dialogue = tkLaunchDialog(main_window);
  pump();
  EXPECT_TRUE(viewable(dialogue));
  EXPECT_FALSE(XtIsManaged(launch_ckbox[0]));
  XmToggleButtonSetState(launch_ckbox[1], True, False);
  XmToggleButtonSetState(launch_ckbox[2], True, False);
  Position x = 0, y = 0;
  Dimension width = 0, height = 0;
  XtVaGetValues(shell, XmNx, &x, XmNy, &y, XmNwidth, &width, XmNheight, &height, nullptr);
  cluster_launch_cb(launch_ckbox[1]);
  ASSERT_TRUE(pump_until([&] { return runs(program).size() == 2; }));
  std::string size = std::to_string(width) + "x" + std::to_string(height);
  // Both run in the background, so either may record first.
  std::vector<std::vector<std::string>> ran = runs(program);
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran[0], (std::vector<std::string>{program, "-X", "c2", "-xrm", "*jobid_len: 30", "-debug", "-geometry",
                                              size + "+" + std::to_string(x + 100) + "+" + std::to_string(y + 1)}));
  EXPECT_EQ(ran[1], (std::vector<std::string>{program, "-X", "c3", "-xrm", "*jobid_len: 30", "-debug", "-geometry",
                                              size + "+" + std::to_string(x + 200) + "+" + std::to_string(y + 26)}));
  std::string window = window_text();
  for (const char* cluster : {"c2", "c3"}) {
    EXPECT_NE(window.find(std::string("Launching ") + program + " for cluster " + cluster + ".\n"), std::string::npos)
        << window;
  }
  EXPECT_FALSE(viewable(dialogue));
  config_info.local_cluster = nullptr;
  config_info.clusters = nullptr;
  config_info.cluster_count = 0;
}

INSTANTIATE_TEST_SUITE_P(Builds, LaunchTest, ::testing::Values(GuiBuild::Full, GuiBuild::Reduced));

}  // namespace
}  // namespace gui_test
