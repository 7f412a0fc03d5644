// The start daemon's control orders as an administrator gives them: qmctl to the real
// Qmill_master, which passes drain, resume, flush, suspend and the class orders on to the real
// Qmill_startd; and the central manager's start-up notice, forwarded by the master, that names
// the central manager to the start daemon.
#include <signal.h>

#include "QmctlClusterWorld.h"

namespace qmctl_test {
namespace {

class QmctlStartdLiveTest : public QmctlClusterWorld {
 protected:
  // qmctl with the arguments on this machine's master: it must say it sent them.
  ::testing::AssertionResult order(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"-h", master_test::this_host()});
    RunResult run = qmctl(arguments);
    if (run.code() == 0 && sent_to(run, host_)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << shown(run);
  }
  // Waits until the start daemon's log holds the line (at least the times given).
  ::testing::AssertionResult startd_logged(const std::string& line, int times = 1) {
    return wait_daemon_log("StartLog", line + "\n", times);
  }
};

TEST_F(QmctlStartdLiveTest, OrdersWithNoStepRunningAndTheCentralManagersNotice) {
  ASSERT_TRUE(start_cluster());
  EXPECT_TRUE(startd_logged("CM_NOTIFY: Received new central manager " + master_test::this_host() + "."));

  ASSERT_TRUE(order({"drain", "startd"}));
  EXPECT_TRUE(startd_logged("Got DRAIN command."));
  EXPECT_TRUE(startd_logged("POST_KILL event is posted."));
  ASSERT_TRUE(order({"drain", "startd"}));
  EXPECT_TRUE(startd_logged("Already drained. DRAIN command ignored."));

  int updates = count_of(daemon_log("StartLog"), "POST_UPDATE event is posted.\n");
  ASSERT_TRUE(order({"resume", "startd"}));
  EXPECT_TRUE(startd_logged("Got RESUME command."));
  EXPECT_TRUE(startd_logged("POST_UPDATE event is posted.", updates + 1));

  ASSERT_TRUE(order({"drain", "startd", "classA"}));
  EXPECT_TRUE(startd_logged("Got DRAIN_CLASS command."));
  ASSERT_TRUE(order({"resume", "startd", "classA"}));
  EXPECT_TRUE(startd_logged("Got RESUMECLASS command."));
  EXPECT_EQ(exit_code(master_.stop(SIGTERM, 90000)), 0) << log();
}

TEST_F(QmctlStartdLiveTest, SuspendResumeAndFlushActOnTheRunningStep) {
  ASSERT_TRUE(start_cluster());
  ASSERT_EQ(submit("small", "#!/bin/sh\n# @ queue\nsleep 600\n"), submitted(1));
  ASSERT_TRUE(wait_running(1));

  ASSERT_TRUE(order({"suspend"}));
  EXPECT_TRUE(startd_logged("Got SUSPEND command."));
  EXPECT_TRUE(startd_logged("Called suspend_order()"));
  ASSERT_TRUE(order({"resume", "startd"}));
  EXPECT_TRUE(startd_logged("Got RESUME command."));
  EXPECT_TRUE(startd_logged("Called resume_order()"));

  ASSERT_TRUE(order({"flush"}));
  EXPECT_TRUE(startd_logged("Got FLUSH command."));
  EXPECT_TRUE(startd_logged("Called ckpt_and_vacate_order() for step " + step_of(1) + "."));
  EXPECT_TRUE(wait_daemon_log("StartLog", "kill_starter: Sending signal 12 to starter "));
  EXPECT_EQ(exit_code(master_.stop(SIGTERM, 90000)), 0) << log();
}

}  // namespace
}  // namespace qmctl_test
