// The daemon table's operations without a configuration: the combining rule, the restart-count
// decay, the stop of an empty table and of a daemon that never ran, and the central manager's
// start when one runs already. The table's objects are test daemons whose validation always
// passes.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <vector>

#include "DaemonProcess.h"
#include "Master.h"
#include "qm/Event.h"
#include "qm/Process.h"

namespace {

// Runs the daemon table inside the test process: TableMaster lets a test place TestDaemon objects
// straight into daemon_table_, and the master's own operations then work on them. put() takes a
// reference for the table, so stopping a daemon can release and delete the object, which the
// deleted flag reports. A test that needs a real child calls arm() and then start_child(), and
// waits on the termination event for the child's status.
class TestDaemon : public DaemonProcess {
 public:
  // A base class constructor cannot reach this override, so the name is set by calling kindParms()
  // here.
  explicit TestDaemon(int* deleted = nullptr) : deleted_(deleted) { kindParms(); }
  ~TestDaemon() override {
    if (deleted_ != nullptr) *deleted_ = 1;
  }
  int validate() override {
    ++validations;
    return 1;
  }
  void set_restart_count(int count) { restart_count = count; }
  // The sleep outlasts the test, so only a signal can end it early; its end is reported through
  // termination.
  int start_child() {
    return spawnl(&termination, 0, nullptr, "/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
  }
  void arm() { termination.reset(); }
  int validations = 0;

 protected:
  void kindParms() override { name = "test_daemon"; }

 private:
  int* deleted_;
};

// A master whose table the test fills; never configured, never started.
class TableMaster : public Master {
 public:
  string commDirectory() override { return "/tmp"; }
  void put(daemon_index index, DaemonProcess* daemon) {
    daemon->get_ref("TableMaster::put");
    daemon_table_[index] = daemon;
  }
  DaemonProcess* at(daemon_index index) { return daemon_table_[index]; }
};

class DaemonTable : public ::testing::Test {
 protected:
  // Started once for the suite, ahead of the test that waits for a child's end.
  static void SetUpTestSuite() { ProcessManager::start_reaper(); }
  void SetUp() override { master_ = new TableMaster; }
  void TearDown() override { delete master_; }
  TableMaster* master_ = nullptr;
};

TEST(DaemonResults, AnyNegativeWinsElseAnyZeroElseOne) {
  struct Case {
    std::vector<int> results;
    int combined;
  };
  const Case cases[] = {{{}, 1},         {{1, 1, 1}, 1},  {{1, 0, 1}, 0},  {{0, 1, 1}, 0},
                        {{0, -1, 1}, -1}, {{-1, 0, 1}, -1}, {{1, 1, -1}, -1}, {{-1, -2}, -1}};
  for (const Case& c : cases) {
    // Starting from 1 gives the empty list its result. For 0, -1, 1 the value goes from 1 to 0,
    // then to -1, and the last 1 cannot lift it again.
    int combined = 1;
    for (int result : c.results) combined = Master::combine_results(combined, result);
    EXPECT_EQ(combined, c.combined) << ::testing::PrintToString(c.results);
  }
}

TEST_F(DaemonTable, RestartCountsFallByOneAndNeverBelowZero) {
  TestDaemon* first = new TestDaemon;
  TestDaemon* second = new TestDaemon;
  first->set_restart_count(2);
  master_->put(Master::SCHEDD_DAEMON, first);
  master_->put(Master::STARTD_DAEMON, second);
  master_->decrementRestartCounts();
  EXPECT_EQ(first->restartCount(), 1);
  EXPECT_EQ(second->restartCount(), 0);
  master_->decrementRestartCounts();
  // The first count goes 2, 1, 0 and then stays at 0; the second starts at 0 and never moves.
  master_->decrementRestartCounts();
  EXPECT_EQ(first->restartCount(), 0);
  EXPECT_EQ(second->restartCount(), 0);
}

TEST_F(DaemonTable, StoppingAnEmptyTableOrADaemonThatNeverRanDoesNotWait) {
  auto started = std::chrono::steady_clock::now();
  master_->terminateDaemons();
  int deleted = 0;
  TestDaemon* never_ran = new TestDaemon(&deleted);
  master_->put(Master::STARTD_DAEMON, never_ran);
  master_->terminateDaemons();
  // Far below the grace period a running daemon would get (120 s).
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(master_->at(Master::STARTD_DAEMON), nullptr);
  // The object is gone, so its destructor reports through the flag instead of through the pointer.
  EXPECT_EQ(deleted, 1);
}

TEST_F(DaemonTable, StartingARunningCentralManagerOnlySendsItSighup) {
  TestDaemon* negotiator = new TestDaemon;
  master_->put(Master::CM_DAEMON, negotiator);
  negotiator->arm();
  ASSERT_GT(negotiator->start_child(), 0);
  master_->startCentralManager();
  int posted = negotiator->terminationEvent().wait();
  // The event delivers the wait status itself, the same value the daemon keeps.
  EXPECT_EQ(posted, negotiator->getStatus());
  EXPECT_TRUE(WIFSIGNALED(negotiator->getStatus()));
  // sleep does not handle SIGHUP and dies of it, which makes the signal visible in the status.
  EXPECT_EQ(WTERMSIG(negotiator->getStatus()), SIGHUP);
  // Validation takes place even though the daemon is already running.
  EXPECT_EQ(negotiator->validations, 1);
  EXPECT_EQ(master_->at(Master::CM_DAEMON), negotiator);
  EXPECT_EQ(negotiator->wanted(), 1);
}

}  // namespace
