// The starter table's sweeps against a daemon object in this process: the usage sweep over a
// fixture /proc tree (ProcFixture.h), the CPU limit check with a listener of this test as the
// step's starter (StarterOrderSocket.h), the accounting events and the verification of the
// active steps.
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "ProcFixture.h"
#include "StartdStepWorld.h"
#include "StarterOrderSocket.h"
#include "TextCount.h"

namespace {

class Sweeps : public StartdStepWorld {
 protected:
  void SetUp() override {
    StartdStepWorld::SetUp();
    admin_ += "prestarted_starters = 0\n";
  }
  void start() {
    start_daemon();
    daemon_->starterTable.processTable.set_root(proc_.path());
  }

  // A listed step whose starter is the fixture pid, with its dispatch usage.
  StartdStep* listed_step(ContextRef<Job>& job, int number, int starter_pid, Status::state_code code = Status::RUNNING) {
    job = make_job(number, -1, "small", 1, code);
    StartdStep* step = step_of(*job);
    EXPECT_EQ(step->initialize(), 0);
    step->holdDispatchUsage("Sweeps", dir_.file("execute").c_str());
    EXPECT_EQ(daemon_->starterTable.addEntry(step), 1);
    step->starterPid = starter_pid;
    return step;
  }

  void add(int pid, int ppid, int utime, int cutime = 0) {
    FixtureProcess p;
    p.pid = pid;
    p.ppid = ppid;
    p.utime = utime;
    p.cutime = cutime;
    write_fixture_process(proc_.path(), p);
  }
  static int user_seconds(StartdStep* step) { return step->dispatchUsage->step_usage.usage.utime_sec; }

  ScratchDir proc_;
};

TEST_F(Sweeps, CpuTotalAddsOneForMicrosecondsPastASecond) {
  start();
  ContextRef<Job> job;
  StartdStep* step = listed_step(job, 1, 500);
  RusageBlock& usage = step->dispatchUsage->step_usage.usage;
  usage.utime_sec = 50;
  usage.utime_usec = 600000;
  usage.stime_sec = 49;
  usage.stime_usec = 500000;
  EXPECT_EQ(100, step->cpuTotal());
  step->dispatchUsage->step_usage.extra = 3;
  EXPECT_EQ(103, step->cpuTotal());
}

// Each process entry goes to the first listed step not yet measured whose starter it is: two
// steps naming the same starter take one entry each ("500" and ".500" both hold pid 500).
TEST_F(Sweeps, EachStepTakesAtMostOneEntryTheFirstUnmarkedInListOrder) {
  add(500, 1, 0, 1000);
  add(510, 500, 300);
  FixtureProcess twin;
  twin.pid = 500;
  twin.ppid = 1;
  twin.cutime = 2000;
  std::string twin_dir = proc_.file(".500");
  ASSERT_EQ(mkdir(twin_dir.c_str(), 0755), 0);
  std::ofstream(twin_dir + "/stat") << fixture_stat_line(twin);
  add(600, 1, 0, 700);
  start();
  ContextRef<Job> first, second, third, fourth;
  StartdStep* a = listed_step(first, 1, 500);
  StartdStep* b = listed_step(second, 2, 500);
  StartdStep* c = listed_step(third, 3, 500);
  StartdStep* d = listed_step(fourth, 4, 600);
  ASSERT_EQ(daemon_->starterTable.calc_job_usage(0, ""), 0);
  // 10 + 3 for the entry with the child below it, 20 + 3 for the other; the third step finds no
  // entry left.
  std::vector<int> got = {user_seconds(a), user_seconds(b)};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{13, 23}));
  EXPECT_EQ(user_seconds(c), 0);
  EXPECT_EQ(user_seconds(d), 7);
  for (StartdStep* step : {a, b, c, d}) EXPECT_EQ(step->flags & StartdStep::SF_USAGE_SEEN, 0);
  // A refresh keeps no event.
  EXPECT_EQ(a->dispatchUsage->events.size(), 0);
}

TEST_F(Sweeps, AnEmptyListStillReadsProcAndAnUnreadableRootChangesNoStep) {
  add(500, 1, 0, 1000);
  start();
  EXPECT_EQ(daemon_->starterTable.calc_job_usage(0, ""), 0);
  ContextRef<Job> job;
  StartdStep* step = listed_step(job, 1, 500);
  daemon_->starterTable.processTable.set_root(proc_.file("missing"));
  // With no step, a root that cannot be read still shows in the answer.
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(daemon_->starterTable.calc_job_usage(0, ""), -1);
  EXPECT_EQ(log.count_containing("STARTD: Unable to obtain resource usage for starters children in walk_tree()."), 1);
  EXPECT_EQ(user_seconds(step), 0);
  daemon_->starterTable.job_limit_check();
  EXPECT_EQ(log.count_containing("STARTD: can't obtain res. usage for starters children."), 1);
}

TEST_F(Sweeps, LimitCheckWithoutLimitsOnlyRefreshesTheUsage) {
  add(500, 1, 0, 4000);
  start();
  ContextRef<Job> job;
  StartdStep* step = listed_step(job, 1, 500);
  step->cpuHardLimit = -1;
  step->cpuSoftLimit = 0;
  EXPECT_EQ(daemon_->starterTable.jobLimits(), 0);
  LogCapture log(D_ALWAYS);
  daemon_->starterTable.job_limit_check();
  EXPECT_EQ(user_seconds(step), 40);
  EXPECT_EQ(log.count_containing("exceeded the"), 0);
  EXPECT_EQ(step->flags & (StartdStep::SF_HARD_CPU_REPORTED | StartdStep::SF_SOFT_CPU_REPORTED), 0);
}

// This process stands in for the starter: its order endpoint receives the job-limit orders.
TEST_F(Sweeps, HardAndSoftInOneCheckSendTwoOrdersHardFirstAndTheHardLimitFreezesTheUsage) {
  add(getpid(), 1, 0, 5000);
  start();
  ContextRef<Job> job;
  StartdStep* step = listed_step(job, 1, getpid());
  OrderSocket starter(step->starterUnixPath());
  step->cpuHardLimit = 30;
  step->cpuSoftLimit = 20;
  EXPECT_EQ(daemon_->starterTable.jobLimits(), 1);
  LogCapture log(D_ALWAYS);
  daemon_->starterTable.job_limit_check();
  std::string hard = "startd: Children of starter " + std::to_string(getpid()) + " exceeded the task cpu hard limit of 30";
  std::string soft = "startd: Children of starter " + std::to_string(getpid()) + " exceeded the task cpu soft limit of 20";
  std::vector<std::string> lines = log.lines();
  auto at = [&lines](const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  ASSERT_GE(at(hard), 0);
  ASSERT_GE(at(soft), 0);
  EXPECT_LT(at(hard), at(soft));
  EXPECT_TRUE(eventually([&] {
    std::vector<int> codes = starter.codes();
    return std::count(codes.begin(), codes.end(), 78) == 2;
  }));
  EXPECT_NE(step->flags & StartdStep::SF_USAGE_FROZEN, 0);
  EXPECT_EQ(user_seconds(step), 50);
  ASSERT_NE(step->savedUsage, nullptr);
  EXPECT_EQ(step->savedUsage->step_usage.usage.utime_sec, 50);

  // More usage later: the step keeps what it had when the hard limit passed, and neither limit
  // is reported again.
  add(getpid(), 1, 0, 9000);
  daemon_->starterTable.job_limit_check();
  EXPECT_EQ(user_seconds(step), 50);
  EXPECT_EQ(log.count_containing("exceeded the"), 2);
}

// Without usage accounting an accounting event of a step is recorded without usage and the
// machine's (61) records nothing.
TEST_F(Sweeps, AccountingEventsWithoutUsageAccountingCarryNoUsage) {
  add(500, 1, 0, 1200);
  keywords_["ACCT"] = "A_ON";
  start();
  ContextRef<Job> job;
  StartdStep* step = listed_step(job, 1, 500);
  daemon_->starterTable.recordAcctingEvent(step, "preempt_start");
  daemon_->starterTable.job_usage(2, "nightly");
  ASSERT_EQ(step->dispatchUsage->events.size(), 1);
  EXPECT_STREQ(step->dispatchUsage->events[0].text.chars(), "preempt_start");
  EXPECT_EQ(step->dispatchUsage->events[0].step.utime_sec, 0);
  EXPECT_EQ(user_seconds(step), 0);
}

TEST_F(Sweeps, AccountingEventsUnderUsageAccountingAreMeasured) {
  add(500, 1, 0, 1200);
  keywords_["ACCT"] = "A_ON A_DETAIL";
  start();
  ASSERT_NE(daemon_->accountingFlags() & 2, 0);
  ContextRef<Job> job;
  StartdStep* step = listed_step(job, 1, 500);
  daemon_->starterTable.recordAcctingEvent(step, "preempt_end");
  daemon_->starterTable.job_usage(2, "nightly");
  ASSERT_EQ(step->dispatchUsage->events.size(), 2);
  EXPECT_STREQ(step->dispatchUsage->events[0].text.chars(), "preempt_end");
  EXPECT_EQ(step->dispatchUsage->events[0].event, 1);
  EXPECT_EQ(step->dispatchUsage->events[0].step.utime_sec, 12);
  EXPECT_STREQ(step->dispatchUsage->events[1].text.chars(), "nightly");
  EXPECT_EQ(step->dispatchUsage->events[1].event, 2);
  EXPECT_EQ(step->dispatchUsage->events[1].step.utime_sec, 12);
}

TEST_F(Sweeps, VerificationSendsTheStatusOfReadyStepsOnly) {
  start();
  ContextRef<Job> ready_job, running_job;
  StartdStep* ready = listed_step(ready_job, 1, 500, Status::READY);
  StartdStep* running = listed_step(running_job, 2, 501, Status::RUNNING);
  LogCapture log(D_ALWAYS | D_STARTD);
  daemon_->starterTable.verifySteps();
  EXPECT_EQ(log.count_containing("JOB_STATUS: Job " + std::string(ready->id().chars()) + " Status ="), 1);
  EXPECT_EQ(log.count_containing("JOB_STATUS: Job " + std::string(running->id().chars())), 0);
}

}  // namespace
