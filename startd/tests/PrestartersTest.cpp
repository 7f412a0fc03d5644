// The prestarted starters: the pool's target against the starters in use, the order in which an
// excess is terminated, drain and resume, the first post winning, the refill after a prestarter
// was taken, and SIGHUP after a reconfiguration. The prestarters are recording starters that
// wait for signals and record them; the prestarter thread runs in the test process.
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "StartdStepWorld.h"
#include "qm/TracedLock.h"

namespace {

class PrestartersTest : public StartdStepWorld {
 protected:
  void SetUp() override {
    StartdStepWorld::SetUp();
    setenv("QM_RECORDER_WAIT", "1", 1);
  }

  // The pool of `configured` prestarters with max_starters 4; the thread is not started yet.
  void start_pool_daemon(int configured) {
    admin_ = "[machine default]\nmax_starters = 4\nprestarted_starters = " + std::to_string(configured) +
             "\nclass = small small\n";
    start_daemon();
    ASSERT_EQ(daemon_->prestartedStarters(), configured);
  }

  // Ends the thread the way the shutdown does, before the world's tear-down waits for it.
  void TearDown() override {
    if (daemon_ != nullptr) {
      daemon_->shuttingDown = 1;
      daemon_->starterTable.cleanPrestarters();
    }
    StartdStepWorld::TearDown();
  }

  StarterTable& table() { return daemon_->starterTable; }

  // The daemon with `configured` prestarters and its running thread, once the pool is full: the
  // prestarters' process ids in the order they were started.
  std::vector<int> full_pool(int configured) {
    start_pool_daemon(configured);
    table().startPrestartersThread();
    EXPECT_TRUE(pool_reaches(configured));
    return spawned();
  }

  // The process ids on one prestarter list, in list order, read under the prestarter lock.
  std::vector<int> pids_of(UiList<startd::StarterProcess>& list) {
    TracedLock lock(table().prestarterLock, "Prestarted Starters Table", "PrestartersTest", TracedLock::WRITE);
    std::vector<int> pids;
    UiListCursor cursor = nullptr;
    while (startd::StarterProcess* starter = list.next(cursor)) pids.push_back(starter->getpid());
    return pids;
  }
  std::vector<int> spawned() { return pids_of(table().spawned_prestarters); }
  std::vector<int> available() { return pids_of(table().available_prestarters); }
  int pool_size() { return static_cast<int>(spawned().size() + available().size()); }

  // Waits until the pool holds that many prestarters and each has written its record.
  bool pool_reaches(int size) {
    if (!eventually([&] { return pool_size() == size; })) return false;
    for (int pid : spawned()) {
      if (record_of(pid).empty()) return false;
    }
    return true;
  }

  std::vector<std::string> signals_of(int pid) {
    std::ifstream in(dir_.file("records/signals." + std::to_string(pid)));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

  static bool gone(int pid) { return kill(pid, 0) != 0; }

  // The process ids in the "excess" lines, in the order logged.
  static std::vector<int> excess_killed(const LogCapture& log) {
    std::vector<int> pids;
    const std::string prefix = "The excess pre started starter( Pid = ";
    for (const std::string& line : log.lines()) {
      size_t at = line.find(prefix);
      if (at != std::string::npos) pids.push_back(std::stoi(line.substr(at + prefix.size())));
    }
    return pids;
  }
};

TEST_F(PrestartersTest, TargetIsConfiguredNumberHeldAtTheFreeStarters) {
  start_pool_daemon(2);
  // 3 of 4 starters in use leave room for 1 of the configured 2.
  policy().set_starters_in_use(3);
  LogCapture log(D_ALWAYS | D_STARTD | D_FULLDEBUG);
  table().startPrestartersThread();
  ASSERT_TRUE(pool_reaches(1));
  EXPECT_EQ(log.count_containing("The max_starters(4) ,Starters in use(3), and configured Prestarted Starters(2)."), 1);
  std::vector<std::string> record = record_of(spawned()[0]);
  std::vector<std::string> arguments = {"Qmill_starter", "-p", "132", "-c", dir_.file("comm")};
  if (daemon_->startdCoreDir.length() > 0) arguments.insert(arguments.end(), {"-C", daemon_->startdCoreDir.chars()});
  EXPECT_EQ(with_prefix(record, "argv:"), arguments);
  EXPECT_EQ(with_prefix(record, "env:CHECKPOINT="), std::vector<std::string>{"yes"});

  // 4 in use leave no room: the one left is terminated.
  int only = spawned()[0];
  policy().set_starters_in_use(4);
  table().postPrestarterEvent(StarterTable::POST_UPDATE);
  EXPECT_TRUE(eventually([&] { return pool_size() == 0 && gone(only); }));
}

TEST_F(PrestartersTest, ExcessIsTerminatedSpawnedFirstLastStartedFirst) {
  std::vector<int> started = full_pool(3);
  ASSERT_EQ(started.size(), 3u);
  LogCapture log(D_STARTD);
  // The first one reported that it is idle: it is available, the two others still spawned.
  table().makeAvailable(started[0]);
  EXPECT_EQ(available(), std::vector<int>{started[0]});
  EXPECT_EQ(spawned(), (std::vector<int>{started[1], started[2]}));
  // A report from a process that is no spawned prestarter changes nothing.
  table().makeAvailable(started[0]);
  table().makeAvailable(1);
  EXPECT_EQ(pool_size(), 3);

  policy().set_starters_in_use(4);
  table().postPrestarterEvent(StarterTable::POST_UPDATE);
  ASSERT_TRUE(eventually([&] { return excess_killed(log).size() == 3; }));
  EXPECT_EQ(excess_killed(log), (std::vector<int>{started[2], started[1], started[0]}));
  EXPECT_EQ(pool_size(), 0);
  for (int pid : started) EXPECT_TRUE(eventually([&] { return gone(pid); })) << pid;
}

TEST_F(PrestartersTest, DrainEmptiesThePoolAndResumeRefillsIt) {
  std::vector<int> before = full_pool(2);
  ASSERT_EQ(before.size(), 2u);
  LogCapture log(D_STARTD | D_FULLDEBUG);
  table().drain(StarterTable::DRAIN_ORDINARY);
  ASSERT_TRUE(eventually([&] { return pool_size() == 0; }));
  for (int pid : before) EXPECT_TRUE(eventually([&] { return gone(pid); })) << pid;
  // Updates while drained start nothing.
  table().postPrestarterEvent(StarterTable::POST_UPDATE);
  ASSERT_TRUE(log.wait_for("The Startd is Drain  or Flush state. No Prestarted Starters started."));
  EXPECT_EQ(pool_size(), 0);

  table().resume();
  ASSERT_TRUE(pool_reaches(2));
  for (int pid : spawned()) EXPECT_EQ(std::count(before.begin(), before.end(), pid), 0);
}

TEST_F(PrestartersTest, OfTwoPostsBeforeTheThreadWakesOnlyTheFirstIsActedOn) {
  start_pool_daemon(2);
  table().postPrestarterEvent(StarterTable::POST_KILL);
  table().postPrestarterEvent(StarterTable::POST_RECONFIG);
  // The thread's first pass fills the pool; the waiting post, the kill, empties it again. The
  // reconfiguration was dropped: no prestarter ever sees SIGHUP.
  LogCapture log(D_STARTD | D_FULLDEBUG);
  table().startPrestartersThread();
  ASSERT_TRUE(log.wait_for("POST_KILL event is posted."));
  ASSERT_TRUE(eventually([&] { return pool_size() == 0; }));
  // The next post is taken at once (nothing else waits before it) and refills the pool.
  table().postPrestarterEvent(StarterTable::POST_UPDATE);
  ASSERT_TRUE(pool_reaches(2));
  EXPECT_EQ(log.count_containing("POST_RECONFIG event is posted."), 0);
  for (int pid : spawned()) EXPECT_TRUE(signals_of(pid).empty()) << pid;
}

TEST_F(PrestartersTest, TakingAnAvailablePrestarterRefillsThePool) {
  start_pool_daemon(2);
  EXPECT_EQ(table().getAvailableStarterProcess(), nullptr);
  table().startPrestartersThread();
  ASSERT_TRUE(pool_reaches(2));
  std::vector<int> started = spawned();
  table().makeAvailable(started[1]);
  startd::StarterProcess* taken = table().getAvailableStarterProcess();
  ASSERT_NE(taken, nullptr);
  int taken_pid = taken->getpid();
  EXPECT_EQ(taken_pid, started[1]);
  // The pool is back at two without the taken one.
  ASSERT_TRUE(pool_reaches(2));
  std::vector<int> now = spawned();
  EXPECT_EQ(std::count(now.begin(), now.end(), taken_pid), 0);
  EXPECT_EQ(std::count(now.begin(), now.end(), started[0]), 1);
  // Off the lists it is nobody's prestarter; its reaper still owns the object.
  ASSERT_EQ(kill(taken_pid, SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return gone(taken_pid); }));
}

TEST_F(PrestartersTest, ReconfigurationSignalsEachPrestarterOnceAfterTheExcessIsTerminated) {
  std::vector<int> started = full_pool(3);
  ASSERT_EQ(started.size(), 3u);
  table().makeAvailable(started[0]);
  // Two in use leave room for two: the last spawned one is the excess.
  policy().set_starters_in_use(2);
  table().postPrestarterEvent(StarterTable::POST_RECONFIG);
  ASSERT_TRUE(eventually([&] { return gone(started[2]); }));
  for (int pid : {started[0], started[1]}) {
    ASSERT_TRUE(eventually([&] { return !signals_of(pid).empty(); })) << pid;
  }
  // A later update sends no further SIGHUP.
  LogCapture log(D_STARTD);
  table().postPrestarterEvent(StarterTable::POST_UPDATE);
  ASSERT_TRUE(log.wait_for("POST_UPDATE event is posted."));
  ASSERT_TRUE(pool_reaches(2));
  for (int pid : {started[0], started[1]}) {
    EXPECT_EQ(signals_of(pid), std::vector<std::string>{"signal:1"}) << pid;
  }
  EXPECT_TRUE(signals_of(started[2]).empty());
}

TEST_F(PrestartersTest, APrestarterThatEndsByItselfLeavesItsListAndItsSocketFile) {
  std::vector<int> started = full_pool(2);
  ASSERT_EQ(started.size(), 2u);
  table().makeAvailable(started[0]);
  std::string socket = dir_.file("comm/." + std::to_string(started[0]) + "_startd_sun");
  dir_.write("comm/." + std::to_string(started[0]) + "_startd_sun", "");
  // An idle one ends: it leaves the available list, its socket file goes and the pool is refilled.
  ASSERT_EQ(kill(started[0], SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return available().empty() && pool_size() == 2; }));
  EXPECT_TRUE(eventually([&] { return access(socket.c_str(), F_OK) != 0; }));
  std::vector<int> now = spawned();
  EXPECT_EQ(std::count(now.begin(), now.end(), started[0]), 0);
  // A spawned one ends: it leaves its list; the pool's size changed by itself, so nothing refills it.
  ASSERT_EQ(kill(started[1], SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return pool_size() == 1; }));
  now = spawned();
  EXPECT_EQ(std::count(now.begin(), now.end(), started[1]), 0);
}

// A post that wakes the thread once the daemon shuts down ends it before the shutdown's own
// clean-up; the pool it leaves must not outlive the daemon.
TEST_F(PrestartersTest, TheThreadEndingWithTheShutdownLeavesNoPrestarter) {
  std::vector<int> started = full_pool(2);
  ASSERT_EQ(started.size(), 2u);
  LogCapture log(D_FULLDEBUG);
  daemon_->shuttingDown = 1;
  table().postPrestarterEvent(StarterTable::POST_UPDATE);
  ASSERT_TRUE(log.wait_for("The Prestarted Starters Monitor thread is exiting."));
  EXPECT_EQ(pool_size(), 0);
  for (int pid : started) EXPECT_TRUE(eventually([&] { return gone(pid); })) << pid;
}

TEST_F(PrestartersTest, PreemptedInitiatorsSumsTheTaskCountsOfPreemptedSteps) {
  start_pool_daemon(0);
  ContextRef<Job> running = make_job(1, -1, "small", 2, Status::RUNNING);
  ContextRef<Job> preempted = make_job(2, -1, "small", 3, Status::PREEMPTED);
  ContextRef<Job> other = make_job(3, -1, "small", 1, Status::PREEMPTED);
  for (Job* job : {running.get(), preempted.get(), other.get()}) ASSERT_EQ(table().addEntry(step_of(*job)), 1);
  EXPECT_EQ(table().preemptedInitiators(), 4);
  for (Job* job : {running.get(), preempted.get(), other.get()}) table().removeEntry(step_of(*job));
}

}  // namespace
