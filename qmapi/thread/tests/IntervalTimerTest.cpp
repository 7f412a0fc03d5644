#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "LogCapture.h"
#include "Waiting.h"
#include "qm/IntervalTimer.h"
#include "qm/Thread.h"

namespace {

// What the actions of a test timer did; it lives outside the timer, so that it outlasts it.
struct Actions {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<int> with_control{0};
  std::atomic<int> with_read_hold{0};
  std::atomic<int> busy_ms{0};
};

class CountingTimer : public IntervalTimer {
 public:
  CountingTimer(Actions& actions, int lock) : actions_(actions), lock_(lock) {}
  int lock_needed() override { return lock_; }
  void IntervalAction() override {
    // Only the local pointer is used after the pause: the destructor test ends this object's own
    // part while the action still runs.
    Actions* actions = &actions_;
    ++actions->started;
    actions->with_control += Thread::holdsControl();
    actions->with_read_hold += Thread::current()->config_read_holds();
    int busy = actions->busy_ms.load();
    if (busy > 0) std::this_thread::sleep_for(std::chrono::milliseconds(busy));
    ++actions->finished;
  }

 private:
  Actions& actions_;
  int lock_;
};

TEST(IntervalTimer, TheActionRepeatsAtItsPeriod) {
  Actions actions;
  CountingTimer timer(actions, 0);
  auto start = std::chrono::steady_clock::now();
  timer.update_interval(50);
  EXPECT_EQ(timer.interval(), 50);
  ASSERT_TRUE(eventually([&] { return actions.finished.load() >= 3; }));
  EXPECT_GE(elapsed_ms(start), 150);
}

TEST(IntervalTimer, NoActionStartsAfterTheIntervalIsSetToZero) {
  Actions actions;
  CountingTimer timer(actions, 0);
  timer.update_interval(20);
  ASSERT_TRUE(eventually([&] { return actions.finished.load() >= 2; }));
  timer.update_interval(0);
  int at_stop = actions.started.load();
  timer.wait_till_inactive();
  int settled = actions.started.load();
  EXPECT_LE(settled, at_stop + 1);  // at most the one that had begun
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(actions.started.load(), settled);
  EXPECT_EQ(timer.interval(), 0);
}

// A wakeup the thread has not taken yet when the timer is stopped: after the stop and the wait no
// action may start, or a subclass ending its own part would have its action run on freed members.
TEST(IntervalTimer, AWakeupPendingAtTheStopRunsNoLaterAction) {
  for (int round = 0; round < 100; ++round) {
    Actions actions;
    CountingTimer timer(actions, 0);
    timer.wakeup();
    timer.update_interval(0);
    timer.wait_till_inactive();
    int settled = actions.started.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    ASSERT_EQ(actions.started.load(), settled) << "an action started after the stop, round " << round;
  }
}

TEST(IntervalTimer, WakeupRunsTheActionAtOnce) {
  Actions actions;
  CountingTimer timer(actions, 0);
  timer.update_interval(3600 * 1000);
  timer.wakeup();
  ASSERT_TRUE(eventually([&] { return actions.finished.load() == 1; }));
  timer.wakeup();
  ASSERT_TRUE(eventually([&] { return actions.finished.load() == 2; }));
}

TEST(IntervalTimer, WakeupOfAStoppedTimerRunsTheActionOnce) {
  Actions actions;
  CountingTimer timer(actions, 0);
  timer.wakeup();
  ASSERT_TRUE(eventually([&] { return actions.finished.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(actions.started.load(), 1);
}

TEST(IntervalTimer, ANewIntervalRestartsThePeriod) {
  Actions actions;
  CountingTimer timer(actions, 0);
  timer.update_interval(3600 * 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(actions.started.load(), 0);
  timer.update_interval(20);
  EXPECT_TRUE(eventually([&] { return actions.finished.load() >= 2; }));
}

TEST(IntervalTimer, TheDestructorWaitsForAnActionInProgress) {
  Actions actions;
  actions.busy_ms = 300;
  auto* timer = new CountingTimer(actions, 0);
  timer->wakeup();
  ASSERT_TRUE(eventually([&] { return actions.started.load() == 1; }));
  delete timer;
  EXPECT_EQ(actions.finished.load(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(actions.started.load(), 1);
}

struct LockCase {
  int lock_needed;
  int with_control;
};

class IntervalTimerLock : public ::testing::TestWithParam<LockCase> {};

TEST_P(IntervalTimerLock, TheActionHoldsTheControlLockOnlyWhenItNeedsIt) {
  Actions actions;
  CountingTimer timer(actions, GetParam().lock_needed);
  timer.wakeup();
  ASSERT_TRUE(eventually([&] { return actions.finished.load() == 1; }));
  EXPECT_EQ(actions.with_control.load(), GetParam().with_control);
  EXPECT_EQ(actions.with_read_hold.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(LockNeeded, IntervalTimerLock, ::testing::Values(LockCase{0, 0}, LockCase{1, 1}));

// The action that needs the control lock waits while another thread holds it.
TEST(IntervalTimer, AnActionNeedingControlWaitsForIt) {
  Actions actions;
  CountingTimer timer(actions, 1);
  Thread::gainControl();
  timer.wakeup();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(actions.started.load(), 0);
  Thread::loseControl();
  EXPECT_TRUE(eventually([&] { return actions.finished.load() == 1; }));
}

// The timer thread releases the lock its own thread took: the traces show the releases of
// post_ready (on the timer thread) and of the destructor.
TEST(IntervalTimer, PostReadyAndDestructorReleaseTheSynchLockTraced) {
  LogCapture log(D_ALWAYS | D_LOCKING);
  Actions actions;
  {
    CountingTimer timer(actions, 0);
    timer.update_interval(20);
    ASSERT_TRUE(eventually([&] { return actions.finished.load() >= 2; }));
  }
  EXPECT_GE(log.count_containing("LOCK: (virtual void IntervalTimer::post_ready()) Releasing lock on interval "
                                 "timer synch.  state = Locked Exclusive, 0 shared locks\n"),
            2);
  EXPECT_EQ(log.count_containing("LOCK: (virtual IntervalTimer::~IntervalTimer()) Releasing lock on interval "
                                 "timer synch.  state = "),
            1);
}

TEST(IntervalTimer, ATimerNeverStartedGoesAwayQuietly) {
  Actions actions;
  { CountingTimer timer(actions, 0); }
  EXPECT_EQ(actions.started.load(), 0);
}

}  // namespace
