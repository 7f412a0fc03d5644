// The starter processes: the argument vector and environment of each form, the child's effective
// user, the reaper thread that hands the end to the table, the refusal while the daemon shuts
// down and the starter's socket file.
#include <sys/stat.h>

#include <fcntl.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "StartdStepWorld.h"
#include "StarterProcess.h"

namespace {

using startd::StarterProcess;

// Each test launches or refuses a starter through StarterProcess while a LogCapture, opened first,
// catches what the reaper thread logs. The launched program is a recorder that writes down its
// argv, environment and effective user; record_of(pid) reads these back, and the tests pick lines
// by their prefix.
class StarterForms : public StartdStepWorld {
 protected:
  void SetUp() override {
    StartdStepWorld::SetUp();
    keywords_["STARTER_COREDIR"] = "";
    // This directory comes back as the -C argument of the recovery and prestarted forms; the step
    // form must not carry it.
    keywords_["STARTD_COREDIR"] = "/var/core";
    start_daemon();
    daemon_->setCommDirectory("/tmp");
  }

  // Waits for the recorded starter to end and reach the table.
  void expect_reaped(LogCapture& log, int pid) {
    // A wait status holds the exit code in its second byte, so 3 << 8 is 768: the recorder left by
    // exit code 3 and not by a signal.
    EXPECT_TRUE(log.wait_for("Starter pid " + std::to_string(pid) + " ended with wait status " +
                             std::to_string(3 << 8) + "."));
    // These tests launch the starter without entering it in the table, so the reaper's lookup by
    // pid must miss and log these two lines.
    EXPECT_TRUE(log.wait_for("Starter pid " + std::to_string(pid) + " not found in starter table\n"));
    EXPECT_TRUE(log.wait_for("It was probably removed when starter reported terminating status to startd\n"));
  }
};

TEST_F(StarterForms, StepStarterGetsExactlyItsSevenArguments) {
  // The capture has to be open before the launch, since the child can end and be reaped at once.
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  auto* starter = new StarterProcess;
  int pid = starter->exec_starter(string("host.12.0"));
  ASSERT_GT(pid, 0);
  std::vector<std::string> record = record_of(pid);
  EXPECT_EQ(with_prefix(record, "argv:"),
            (std::vector<std::string>{"Qmill_starter", "-p", "132", "-s", "host.12.0", "-c", "/tmp"}));
  EXPECT_EQ(with_prefix(record, "euid:"), std::vector<std::string>{"0"});
  EXPECT_EQ(daemon_->starterTable.shutdownActiveCount(), 1);
  expect_reaped(log, pid);
}

TEST_F(StarterForms, RecoveryStarterGetsTheDaemonsDirectoryAndNoCheckpoint) {
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  auto* starter = new StarterProcess;
  int pid = starter->exec_recover_starter(string("host.12.0"));
  ASSERT_GT(pid, 0);
  std::vector<std::string> record = record_of(pid);
  EXPECT_EQ(with_prefix(record, "argv:"), (std::vector<std::string>{"Qmill_starter", "-r", "-p", "132", "-s",
                                                                      "host.12.0", "-c", "/tmp", "-C", "/var/core"}));
  std::vector<std::string> environment = with_prefix(record, "env:");
  // The recovery form must differ here from the prestarted form, which expects the same entry
  // exactly once.
  EXPECT_EQ(std::count(environment.begin(), environment.end(), "CHECKPOINT=yes"), 0);
  EXPECT_EQ(daemon_->starterTable.shutdownActiveCount(), 1);
  expect_reaped(log, pid);
}

TEST_F(StarterForms, PrestartedStarterHasCheckpointInItsEnvironmentAndIsNotCounted) {
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  auto* starter = new StarterProcess;
  int pid = starter->exec_starter();
  ASSERT_GT(pid, 0);
  std::vector<std::string> record = record_of(pid);
  EXPECT_EQ(with_prefix(record, "argv:"),
            (std::vector<std::string>{"Qmill_starter", "-p", "132", "-c", "/tmp", "-C", "/var/core"}));
  std::vector<std::string> environment = with_prefix(record, "env:");
  EXPECT_EQ(std::count(environment.begin(), environment.end(), "CHECKPOINT=yes"), 1);
  EXPECT_NE(std::find(environment.begin(), environment.end(), "QM_RECORDER_DIR=" + dir_.file("records")),
            environment.end());
  // The daemon's own environment is left alone.
  EXPECT_EQ(getenv("CHECKPOINT"), nullptr);
  // A prestarted starter has no step yet, so it does not count as active; assignJobStep() is what
  // raises the count to 1.
  EXPECT_EQ(daemon_->starterTable.shutdownActiveCount(), 0);
  expect_reaped(log, pid);
}

TEST_F(StarterForms, NothingStartsOnceTheDaemonShutsDown) {
  daemon_->shuttingDown = 1;
  LogCapture log(D_ALWAYS);
  // No child is started for these four, so they can live on the stack and nothing has to be
  // reaped.
  StarterProcess step, prestarted, recovery, assigned;
  EXPECT_EQ(step.exec_starter(string("host.12.0")), -1);
  EXPECT_EQ(prestarted.exec_starter(), -1);
  EXPECT_EQ(recovery.exec_recover_starter(string("host.12.0")), -1);
  EXPECT_EQ(assigned.assignJobStep(string("host.12.0")), -1);
  EXPECT_EQ(daemon_->starterTable.shutdownActiveCount(), 0);
  // The refusal must come before an attempt to spawn, so it may not show up as a spawn failure.
  EXPECT_EQ(log.count_containing("Can't spawn"), 0);
  // The step id is stored even though assignJobStep() returned -1.
  EXPECT_EQ(std::string(assigned.stepId.chars()), "host.12.0");
}

TEST_F(StarterForms, AssignedPrestarterIsCountedWithItsProcessId) {
  // Keeps the recorder running until the SIGTERM below, so the step is assigned to a live process.
  setenv("QM_RECORDER_WAIT", "1", 1);
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  auto* starter = new StarterProcess;
  int pid = starter->exec_starter();
  ASSERT_GT(pid, 0);
  // A record shows that the child has reached the recorder before it is signalled.
  ASSERT_FALSE(record_of(pid).empty());
  EXPECT_EQ(starter->assignJobStep(string("host.12.0")), pid);
  EXPECT_EQ(daemon_->starterTable.shutdownActiveCount(), 1);
  int rc = -1;
  // The return value 1 says the pid is one of our own children; rc separately carries the result
  // of the signal.
  EXPECT_EQ(StarterProcess::signalIfOwn(pid, SIGTERM, rc), 1);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(log.wait_for("Starter pid " + std::to_string(pid) + " not found in starter table\n"));
  // Once reaped, the pid must no longer count as ours, because the system may reuse it. Polled,
  // since the log line alone does not prove that it has been dropped. Signal 0 would deliver
  // nothing.
  EXPECT_TRUE(eventually([&] {
    int unused = 0;
    return StarterProcess::signalIfOwn(pid, 0, unused) == 0;
  }));
}

TEST_F(StarterForms, SocketFileOfTheStarterIsRemovedWhenItExists) {
  daemon_->setCommDirectory(dir_.file("comm").c_str());
  setenv("QM_RECORDER_WAIT", "1", 1);
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  auto* starter = new StarterProcess;
  int pid = starter->exec_starter();
  ASSERT_GT(pid, 0);
  // For pid 4711 this is comm/.4711_startd_sun.
  std::string socket_file = dir_.file("comm/." + std::to_string(pid) + "_startd_sun");
  starter->deleteStarterUnixPath();  // no file: nothing happens
  // A plain file is enough here, as the removal goes by path.
  int fd = open(socket_file.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  starter->deleteStarterUnixPath();
  EXPECT_NE(access(socket_file.c_str(), F_OK), 0);
  int rc = -1;
  // Ends the waiting recorder, and the next line waits for its reaping, so no child outlives the
  // test.
  EXPECT_EQ(StarterProcess::signalIfOwn(pid, SIGTERM, rc), 1);
  EXPECT_TRUE(log.wait_for("Starter pid " + std::to_string(pid) + " not found in starter table\n"));
}

}  // namespace
