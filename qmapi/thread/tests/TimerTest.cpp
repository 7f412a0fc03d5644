/*
 * Runs Timer against the real clock: a test arms timers with an event whose post leaves a trace,
 * then polls for that trace with eventually(), or sleeps past the deadline to show that nothing
 * came. What a post shares with the test thread is an atomic, a value published by one, or a
 * vector under a mutex. Events are declared before the timers that post to them, so the timers are
 * destroyed first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <thread>
#include <vector>

#include "Waiting.h"
#include "qm/Event.h"
#include "qm/Semaphore.h"
#include "qm/Thread.h"
#include "qm/Timer.h"

namespace {

// Counts its posts and remembers when the first came. The time is written before the count
// that publishes it, so a reader that sees a post also sees its time.
class Recorder : public SynchronizationEvent {
 public:
  void post_ready() override {
    // Only the first post sets the time, so a second shot cannot disturb it. The load and the add
    // are separate steps, which needs posts to one recorder not to overlap.
    if (posts.load() == 0) first = std::chrono::steady_clock::now();
    posts.fetch_add(1);
  }
  std::atomic<int> posts{0};
  std::chrono::steady_clock::time_point first;
};

TEST(Timer, PostsAfterAtLeastTheDelay) {
  Recorder recorder;
  Timer timer;
  // Taken before enable(), so the time spent arming can only lengthen the measured gap, never
  // shorten it.
  auto armed = std::chrono::steady_clock::now();
  EXPECT_EQ(timer.enable(100, recorder), 1);
  ASSERT_TRUE(eventually([&] { return recorder.posts.load() == 1; }));
  // The cast truncates: a gap of 99.9 ms counts as 99 and fails.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(recorder.first - armed).count(), 100);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(recorder.posts.load(), 1) << "a one-shot timer posted twice";
}

TEST(Timer, PostsAnEventWithZero) {
  Event event;
  Timer timer;
  timer.enable(20, event);
  EXPECT_EQ(event.wait(), 0);
}

class TimerNoDelay : public ::testing::TestWithParam<int> {};

TEST_P(TimerNoDelay, ArmsNothing) {
  Recorder recorder;
  Timer timer;
  int rc = timer.enable(GetParam(), recorder);
  // Either answer will do. What is fixed is that no post comes and that cancel() finds nothing to
  // cancel.
  EXPECT_TRUE(rc == -1 || rc == 0) << rc;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(recorder.posts.load(), 0);
  EXPECT_EQ(timer.cancel(), 0);
}

INSTANTIATE_TEST_SUITE_P(Delays, TimerNoDelay, ::testing::Values(0, -5, -1000000));

TEST(Timer, CancelBeforeExpiryPostsNothing) {
  Recorder recorder;
  Timer timer;
  timer.enable(200, recorder);
  EXPECT_EQ(timer.cancel(), 1);
  // 400 ms runs well past the 200 ms deadline, so a shot that survived the cancel would be
  // counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(recorder.posts.load(), 0);
  EXPECT_EQ(timer.cancel(), 0);
}

TEST(Timer, EnablingAgainReplacesTheShot) {
  Recorder recorder;
  Timer timer;
  timer.enable(5000, recorder);
  timer.enable(30, recorder);
  ASSERT_TRUE(eventually([&] { return recorder.posts.load() == 1; }));
  // The sleep below is too short to notice the 5000 ms shot; this 0 is what shows that it is no
  // longer armed.
  EXPECT_EQ(timer.cancel(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(recorder.posts.load(), 1);
}

// post_ready that takes its time: cancel must not return while it runs.
class SlowPost : public SynchronizationEvent {
 public:
  void post_ready() override {
    // Tells the test that the post is under way; finished stays 0 for the next 300 ms.
    started = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    finished = 1;
  }
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
};

TEST(Timer, CancelWaitsForAPostInProgress) {
  SlowPost slow;
  Timer timer;
  timer.enable(10, slow);
  ASSERT_TRUE(eventually([&] { return slow.started.load() == 1; }));
  Thread::gainControl();
  // Called while most of the 300 ms post is still to run, so a cancel() that returned early would
  // leave finished at 0. The caller holds control here and must still hold it afterwards.
  timer.cancel();
  EXPECT_EQ(slow.finished.load(), 1);
  EXPECT_EQ(Thread::holdsControl(), 1);
  Thread::loseControl();
}

// Shots come in the order of their deadlines, whatever the order of arming.
class Ordered : public SynchronizationEvent {
 public:
  // Keeps references, so the mutex and the vector must outlive the event and any timer armed with
  // it.
  Ordered(std::mutex& lock, std::vector<int>& order, int id) : lock_(lock), order_(order), id_(id) {}
  void post_ready() override {
    std::lock_guard<std::mutex> guard(lock_);
    order_.push_back(id_);
  }

 private:
  std::mutex& lock_;
  std::vector<int>& order_;
  int id_;
};

TEST(Timer, ShotsFireInDeadlineOrder) {
  std::mutex lock;
  std::vector<int> order;
  Ordered a(lock, order, 1), b(lock, order, 2), c(lock, order, 3);
  Timer ta, tb, tc;
  // Armed as 1, 2, 3 with 300, 100 and 200 ms, they must fire as 2, 3, 1, which is neither the
  // arming order nor its reverse.
  ta.enable(300, a);
  tb.enable(100, b);
  tc.enable(200, c);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> guard(lock);
    return order.size() == 3;
  }));
  EXPECT_EQ(order, (std::vector<int>{2, 3, 1}));
}

// A timer destroyed while armed never posts.
TEST(Timer, DestroyingAnArmedTimerCancelsIt) {
  // Declared outside the block so that a late post would reach a live object and be counted.
  Recorder recorder;
  {
    Timer timer;
    timer.enable(100, recorder);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(recorder.posts.load(), 0);
}

// Time spent suspended does not count: a 300 ms timer suspended for 400 ms fires after 700 ms.
TEST(Timer, SuspensionMovesTheExpiry) {
  Recorder recorder;
  Timer timer;
  auto armed = std::chrono::steady_clock::now();
  timer.enable(300, recorder);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(timer.suspend(), 1);
  EXPECT_EQ(timer.suspend(), 0) << "suspended twice";
  long long left = timer.get_remaining_time();
  EXPECT_GT(left, 0);
  // The sleep lasts at least 100 ms, so at most 300 - 100 = 200 ms can be left.
  EXPECT_LE(left, 200);
  // Passes the original 300 ms deadline while suspended. The whole wait is then 100 + 400 + the
  // 200 left = 700 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(recorder.posts.load(), 0);
  EXPECT_EQ(timer.get_remaining_time(), left) << "a suspended timer kept counting";
  EXPECT_EQ(timer.resume(), 1);
  EXPECT_EQ(timer.resume(), 0);
  ASSERT_TRUE(eventually([&] { return recorder.posts.load() == 1; }));
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(recorder.first - armed).count(), 700);
  EXPECT_EQ(timer.get_remaining_time(), 0);
}

TEST(Timer, ResumeAndAdjustNeedAnArmedOrSuspendedTimer) {
  Recorder recorder;
  Timer timer;
  EXPECT_EQ(timer.resume(), 0);
  EXPECT_EQ(timer.adjust(5), 0);
  EXPECT_EQ(timer.get_remaining_time(), 0);
  timer.enable(10, recorder);
  ASSERT_TRUE(eventually([&] { return recorder.posts.load() == 1; }));
  EXPECT_EQ(timer.adjust(5), 0) << "an expired timer was prolonged";
  EXPECT_EQ(timer.suspend(), 0);
  // A minute is long enough that the timer cannot expire between these calls. cancel() answers 1
  // for a suspended timer too, and drops its remaining time.
  timer.enable(60000, recorder);
  timer.suspend();
  EXPECT_EQ(timer.cancel(), 1);
  EXPECT_EQ(timer.resume(), 0) << "a cancelled timer came back";
}

// adjust moves an armed timer's expiry both ways, and a suspended one's time left.
TEST(Timer, AdjustMovesTheExpiry) {
  Recorder recorder;
  Timer timer;
  timer.enable(60000, recorder);
  // enable() counts milliseconds but adjust() counts seconds: 60000 ms + 600 s = 660000 ms, and
  // the check allows one second for the time already gone.
  EXPECT_EQ(timer.adjust(600), 1);
  EXPECT_GT(timer.get_remaining_time(), 659000);
  timer.suspend();
  EXPECT_EQ(timer.adjust(-600), 1);
  EXPECT_LE(timer.get_remaining_time(), 60000);
  timer.resume();
  auto moved = std::chrono::steady_clock::now();
  // At most 60 s are left, so this puts the deadline at or before now. The shot must then come
  // promptly, not get lost.
  EXPECT_EQ(timer.adjust(-60), 1) << "moved into the past";
  ASSERT_TRUE(eventually([&] { return recorder.posts.load() == 1; }));
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(recorder.first - moved).count(), 1000);
}

// Delays beyond 32 bits of milliseconds arm, and the largest values wait for ever.
TEST(Timer, LongDelaysArm) {
  Recorder recorder;
  Timer month, forever;
  // 2592000000 ms, above the signed 32-bit maximum of 2147483647. The LL suffix makes the product
  // 64 bits wide; in int it would overflow.
  const long long thirty_days = 30LL * 24 * 3600 * 1000;
  EXPECT_EQ(month.enable(thirty_days, recorder), 1);
  EXPECT_GT(month.get_remaining_time(), thirty_days - 60000);
  EXPECT_EQ(forever.enable(LLONG_MAX, recorder), 1);
  // Adds 8589934592 s to a timer already at the largest delay. A sum that wrapped would turn
  // negative and fail the check on the remaining time.
  EXPECT_EQ(forever.adjust(1LL << 33), 1);
  EXPECT_GT(forever.get_remaining_time(), thirty_days);
  EXPECT_EQ(month.adjust(LLONG_MAX), 1) << "held at the clock's range";
  EXPECT_GT(month.get_remaining_time(), thirty_days);
  // A deadline that had overflowed into the past would post during this sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(recorder.posts.load(), 0);
  // A short shot still comes while the timers that wait for ever are armed.
  Timer soon;
  // Shares the recorder with the two long timers, so a count of exactly 1 means that only this one
  // fired.
  soon.enable(20, recorder);
  ASSERT_TRUE(eventually([&] { return recorder.posts.load() == 1; }));
}

}  // namespace
