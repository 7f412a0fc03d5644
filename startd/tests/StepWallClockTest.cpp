// The wall-clock limits of a step on its primary node: which limits get a timer and a thread, the
// end of the threads with the step, the suspension of the timers and the extension of the limits.
// An expiry sends to the central manager, so it is tested with the real daemon
// (WallClockRunTest.cpp).
#include <chrono>
#include <climits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "StartdStepWorld.h"
#include "qm/StepVars.h"
#include "qm/Timer.h"

namespace {

class WallClockWorld : public StartdStepWorld {
 protected:
  // A job whose step has the limits, on its primary node unless primary is 0.
  ContextRef<Job> limited_job(int number, long long hard, long long soft, int primary = 1) {
    ContextRef<Job> job = make_job(number);
    StartdStep* step = step_of(*job);
    step->stepVars(new StepVars);
    step->stepVars()->wall_clock_limit.hard = hard;
    step->stepVars()->wall_clock_limit.soft = soft;
    step->primaryNode = primary;
    return job;
  }
  static std::string id(int number) { return "host." + std::to_string(number) + ".0"; }
  static std::string waiting(const char* which) {
    return std::string("StartdStep::waitForWallClock: Waiting on ") + which + " limit";
  }
};

struct LimitCase {
  long long hard;
  long long soft;
  int primary;
  int threads;
};

class WallClockThreads : public WallClockWorld, public ::testing::WithParamInterface<LimitCase> {};

// Only a set limit on the primary node gets a thread; both limits start the soft one first.
TEST_P(WallClockThreads, OneThreadPerSetLimitOnThePrimaryNode) {
  const LimitCase& limits = GetParam();
  start_daemon();
  LogCapture log(D_ALWAYS);
  {
    ContextRef<Job> job = limited_job(1, limits.hard, limits.soft, limits.primary);
    StartdStep* step = step_of(*job);
    step->setupWallClock();
    step->setupWallClock();  // a limit with a timer is not set up twice
    EXPECT_TRUE(eventually([&] { return Thread::running_thread_count() == limits.threads; }))
        << Thread::running_thread_count();
    EXPECT_EQ(step->_hard_wall_clock_timer != nullptr, limits.primary == 1 && limits.hard != -1);
    EXPECT_EQ(step->_soft_wall_clock_timer != nullptr, limits.primary == 1 && limits.soft != -1);
    if (limits.threads == 2) {
      ASSERT_TRUE(log.wait_for(waiting("hard")));
      ASSERT_TRUE(log.wait_for(waiting("soft")));
      int soft_ref = -1, hard_ref = -1, at = 0;
      for (const std::string& line : log.lines()) {
        if (line.find("ref count on step for waitForWallClock") != std::string::npos && soft_ref < 0) soft_ref = at;
        if (line.find("ref count on step for wait for wallclock limit") != std::string::npos) hard_ref = at;
        ++at;
      }
      EXPECT_LT(soft_ref, hard_ref) << "the soft limit's thread first";
    }
  }
  EXPECT_TRUE(eventually([] { return Thread::running_thread_count() == 0; }));
  EXPECT_EQ(log.count_containing("is being deleted"), limits.threads);
}

INSTANTIATE_TEST_SUITE_P(Limits, WallClockThreads,
                         ::testing::Values(LimitCase{600, -1, 1, 1}, LimitCase{600, 300, 1, 2},
                                           LimitCase{-1, -1, 1, 0}, LimitCase{600, 300, 0, 0},
                                           LimitCase{30LL * 24 * 3600, -1, 1, 1}));

// A 2 s suspension moves the expiry 2 s later; a second suspension changes nothing.
TEST_F(WallClockWorld, SuspendedTimeDoesNotCount) {
  start_daemon();
  ContextRef<Job> job = limited_job(1, 600, 300);
  StartdStep* step = step_of(*job);
  step->setupWallClock();
  Timer* hard = step->_hard_wall_clock_timer;
  long long before = hard->get_remaining_time();
  step->ignoreWallClock();
  step->ignoreWallClock();
  long long held = hard->get_remaining_time();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(hard->get_remaining_time(), held);
  step->monitorWallClock();
  EXPECT_EQ(step->_soft_wall_clock_timer->resume(), 0) << "monitorWallClock resumed both";
  EXPECT_GT(hard->get_remaining_time(), before - 1000) << "the 2 s held did not count";
}

// An extension changes only the limits and timers its flags name; an expired timer keeps its
// expiry; 64 bits throughout, held at the largest value.
TEST_F(WallClockWorld, ExtensionProlongsTheNamedLimitsOnly) {
  start_daemon();
  LogCapture log(D_ALWAYS);
  ContextRef<Job> job = limited_job(1, 5, 300);
  StartdStep* step = step_of(*job);
  step->setupWallClock();
  step->adjustWallClock(600, 1, 0);
  EXPECT_EQ(step->stepVars()->wall_clock_limit.hard, 605);
  EXPECT_EQ(step->stepVars()->wall_clock_limit.soft, 300);
  EXPECT_GT(step->_hard_wall_clock_timer->get_remaining_time(), 600000);
  EXPECT_LE(step->_soft_wall_clock_timer->get_remaining_time(), 300000);
  EXPECT_EQ(log.count_containing("Calling StartdStep::adjustWallClock: inc_sec=600, inc_hard=1, inc_soft=0."), 1);
  EXPECT_EQ(log.count_containing("Current Hard Wall Clock Limit: old:  5 sec. new: 605 sec."), 1);
  EXPECT_EQ(log.count_containing("_hard_wall_clock_timer prolonged by 600 sec."), 1);
  EXPECT_EQ(log.count_containing("Soft Wall Clock"), 0);

  step->adjustWallClock(1LL << 33, 0, 1);
  EXPECT_EQ(step->stepVars()->wall_clock_limit.soft, 300 + (1LL << 33));
  EXPECT_GT(step->_soft_wall_clock_timer->get_remaining_time(), (1LL << 33) * 1000);
  step->adjustWallClock(LLONG_MAX, 0, 1);
  EXPECT_EQ(step->stepVars()->wall_clock_limit.soft, LLONG_MAX);
}

}  // namespace
