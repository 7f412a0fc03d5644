// The negotiation loop of a test-built central manager: second-scale settings, a scheduler that
// counts its passes (and may take a set time for each), the loop's cycles on a thread of their
// own. Times are checked with generous tolerances: the loop counts whole seconds.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "CmFixture.h"
#include "LogCapture.h"
#include "Waiting.h"
#include "NegotiationLoop.h"
#include "Scheduler.h"

namespace {

using Clock = std::chrono::steady_clock;

class CountingScheduler : public Scheduler {
 public:
  explicit CountingScheduler(int pass_ms) : Scheduler(Scheduler::API), pass_ms_(pass_ms) {}
  void scheduler_init() override {}
  void inform_changes(cmMachine*) override {}
  void do_dispatching() override {
    Clock::time_point began = Clock::now();
    if (pass_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pass_ms_));
    std::lock_guard<std::mutex> guard(mutex_);
    starts_.push_back(began);
    ends_.push_back(Clock::now());
  }
  int passes() {
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<int>(starts_.size());
  }
  Clock::time_point start(int i) {
    std::lock_guard<std::mutex> guard(mutex_);
    return starts_[i];
  }
  Clock::time_point end(int i) {
    std::lock_guard<std::mutex> guard(mutex_);
    return ends_[i];
  }

 private:
  int pass_ms_;
  std::mutex mutex_;
  std::vector<Clock::time_point> starts_, ends_;
};

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

class NegotiationLoopTest : public CmTest {
 protected:
  void TearDown() override {
    stop();
    CmTest::TearDown();
  }

  // Settings, a counting scheduler and the loop running.
  void run(int interval, int minimum, int pass_ms = 0) {
    central->Max_CM_cycle_delay = interval;
    central->Min_CM_cycle_delay = minimum;
    counter_ = new CountingScheduler(pass_ms);
    central->scheduler = counter_;
    runner_ = std::thread([this] {
      NegotiationLoop loop(*central);
      while (!stopping_.load()) loop.cycle();
    });
  }
  void stop() {
    if (!runner_.joinable()) return;
    stopping_.store(true);
    central->Max_CM_cycle_delay = -1;
    post_request();
    runner_.join();
  }
  // What a request does to the event.
  void post_request() {
    central->negotiate_event.lock();
    if (!central->negotiate_event.isPosted()) central->negotiate_event.do_post(1);
    central->negotiate_event.unlock();
  }
  void request_through_tap() {
    central->negotiation_requested.store(1);
    central->tapNegotiatorThread();
  }
  bool passes_reach(int n, int seconds = 30) {
    return eventually([&] { return counter_->passes() >= n; }, std::chrono::seconds(seconds));
  }

  LogCapture log_{D_ALWAYS | D_NEGOTIATE};
  CountingScheduler* counter_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::thread runner_;
};

TEST_F(NegotiationLoopTest, IntervalZeroRunsOnlyWhenPosted) {
  run(0, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(counter_->passes(), 0);
  EXPECT_EQ(log_.count_containing("Dispatching.\n"), 0);

  // The tap consumes the request and logs it, but wakes nothing with an interval of 0.
  request_through_tap();
  EXPECT_EQ(central->negotiation_requested.load(), 0);
  EXPECT_EQ(log_.count_containing("cm::tapNegotiatorThread requests NEGOTIATOR CYCLE\n"), 1);
  EXPECT_FALSE(central->negotiate_event.isPosted());
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(counter_->passes(), 0);

  post_request();
  ASSERT_TRUE(passes_reach(1));
  EXPECT_TRUE(eventually([&] { return log_.count_containing("Dispatching.\n") == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(counter_->passes(), 1);
  EXPECT_EQ(log_.count_containing("Enabling dispatching timer"), 0);
}

TEST_F(NegotiationLoopTest, PositiveIntervalWaitsOutTheInterval) {
  run(2, 1);
  ASSERT_TRUE(passes_reach(3));
  EXPECT_GE(log_.count_containing("Enabling dispatching timer for 2 seconds.\n"), 1);
  EXPECT_GE(log_.count_containing("Dispatching event wait timed out.\n"), 2);
  EXPECT_EQ(log_.count_containing("was interrupted"), 0);
  EXPECT_GE(seconds_between(counter_->start(0), counter_->start(1)), 1.0);
  EXPECT_GE(seconds_between(counter_->start(1), counter_->start(2)), 1.0);
}

TEST_F(NegotiationLoopTest, RequestsDoNotShortenTheMinimumDelay) {
  run(60, 3);
  ASSERT_TRUE(passes_reach(1));
  ASSERT_TRUE(log_.wait_for("Enabling dispatching timer for 60 seconds."));
  request_through_tap();
  ASSERT_TRUE(log_.wait_for("Dispatching event wait was interrupted."));
  // A second request during the minimum delay.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  request_through_tap();
  ASSERT_TRUE(passes_reach(2));
  EXPECT_EQ(log_.count_containing("Dispatching event wait was interrupted."), 2);
  // Whole seconds: at least the minimum delay less one second after the pass ended.
  EXPECT_GE(seconds_between(counter_->end(0), counter_->start(1)), 2.0);
  EXPECT_LT(seconds_between(counter_->end(0), counter_->start(1)), 30.0);
}

TEST_F(NegotiationLoopTest, ImmediateStepsStartTheNextPassAtOnce) {
  run(60, 30);
  ASSERT_TRUE(passes_reach(1));
  ASSERT_TRUE(log_.wait_for("Enabling dispatching timer for 60 seconds."));
  central->immediate_steps_list.insert(nullptr);
  Clock::time_point asked = Clock::now();
  request_through_tap();
  ASSERT_TRUE(passes_reach(2, 10));
  EXPECT_LT(seconds_between(asked, counter_->start(1)), 10.0);
  stop();
  central->immediate_steps_list.clear();
}

TEST_F(NegotiationLoopTest, NegativeIntervalRunsPassesBackToBack) {
  run(-1, 5);
  ASSERT_TRUE(passes_reach(50, 10));
  EXPECT_EQ(log_.count_containing("Enabling dispatching timer"), 0);
}

TEST_F(NegotiationLoopTest, LongPassWaitsTheMinimumDelayAfterItsEnd) {
  // A 3-second pass leaves at most 1 second of a 4-second interval: not more than the minimum.
  run(4, 2, 3000);
  ASSERT_TRUE(passes_reach(2));
  EXPECT_EQ(log_.count_containing("Enabling dispatching timer for 4 seconds."), 0);
  EXPECT_GE(log_.count_containing("Enabling dispatching timer for "), 1);
  EXPECT_GE(seconds_between(counter_->end(0), counter_->start(1)), 1.0);
}

}  // namespace
