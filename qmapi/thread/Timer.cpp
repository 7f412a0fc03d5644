#include "qm/Timer.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "ThreadStart.h"
#include "qm/Log.h"
#include "qm/Semaphore.h"
#include "qm/Thread.h"

// The library's timer thread: it sleeps until the earliest shot and posts the due ones in order.
// A post runs without the mutex, so that post_ready may enable or cancel timers.
class TimerThread {
 public:
  static TimerThread& instance() {
    // Made on first use and never destroyed: the thread uses it until the process ends.
    static TimerThread* timers = new TimerThread;
    return *timers;
  }

  int enable(Timer& timer, long long milliseconds, SynchronizationEvent& event) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Without its thread no shot would ever come; the failed start is logged.
    if (!started_ && start_locked() < 0) return -1;
    disarm_locked(timer);
    timer.suspended_ = 0;
    timer.event_ = &event;
    arm_locked(timer, deadline_after(Clock::now(), milliseconds));
    return 1;
  }

  int suspend(Timer& timer) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!timer.armed_) return 0;
    timer.left_ms_ = left_of(timer.shot_->first, Clock::now());
    disarm_locked(timer);
    timer.suspended_ = 1;
    return 1;
  }

  int resume(Timer& timer) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!timer.suspended_) return 0;
    timer.suspended_ = 0;
    arm_locked(timer, deadline_after(Clock::now(), timer.left_ms_));
    return 1;
  }

  int adjust(Timer& timer, long long seconds) {
    std::lock_guard<std::mutex> guard(mutex_);
    long long milliseconds = seconds_to_milliseconds(seconds);
    if (timer.suspended_) {
      timer.left_ms_ = std::max(0LL, saturating_add(timer.left_ms_, milliseconds));
      return 1;
    }
    if (!timer.armed_) return 0;
    Clock::time_point now = Clock::now();
    long long left = saturating_add(left_of(timer.shot_->first, now), milliseconds);
    disarm_locked(timer);
    arm_locked(timer, deadline_after(now, std::max(0LL, left)));
    return 1;
  }

  long long remaining(Timer& timer) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (timer.suspended_) return timer.left_ms_;
    if (!timer.armed_) return 0;
    return left_of(timer.shot_->first, Clock::now());
  }

  int cancel(Timer& timer) {
    std::unique_lock<std::mutex> guard(mutex_);
    int disarmed = disarm_locked(timer);
    if (!timer.firing_ || Thread::current() == poster_) return disarmed;
    guard.unlock();
    BlockingSection section;
    // Made after the section, this lock is given up before the section takes the holds back.
    std::unique_lock<std::mutex> again(mutex_);
    // A post in progress may arm the timer again; cancel that shot as well.
    while (timer.firing_ || timer.armed_) {
      disarmed |= disarm_locked(timer);
      if (timer.firing_) posted_.wait(again);
    }
    return disarmed;
  }

 private:
  typedef std::chrono::steady_clock Clock;

  static long long saturating_add(long long a, long long b) {
    long long sum;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? LLONG_MAX : LLONG_MIN;
    return sum;
  }

  static long long seconds_to_milliseconds(long long seconds) {
    long long milliseconds;
    if (__builtin_mul_overflow(seconds, 1000LL, &milliseconds)) return seconds > 0 ? LLONG_MAX : LLONG_MIN;
    return milliseconds;
  }

  // now plus the delay, or the clock's last moment (a shot that never comes) beyond its range.
  static Clock::time_point deadline_after(Clock::time_point now, long long milliseconds) {
    auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count();
    if (milliseconds >= room) return Clock::time_point::max();
    return now + std::chrono::milliseconds(milliseconds);
  }

  static long long left_of(Clock::time_point deadline, Clock::time_point now) {
    if (deadline <= now) return 0;
    if (deadline == Clock::time_point::max()) return LLONG_MAX;
    // Rounded up, so that a shot still to come never reads as expired.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return left;
  }

  void arm_locked(Timer& timer, Clock::time_point when) {
    timer.shot_ = shots_.emplace(when, &timer);
    timer.armed_ = 1;
    if (timer.shot_ == shots_.begin()) wake_.notify_one();
  }

  int disarm_locked(Timer& timer) {
    int had = timer.armed_ || timer.suspended_;
    timer.suspended_ = 0;
    if (!timer.armed_) return had;
    shots_.erase(timer.shot_);
    timer.armed_ = 0;
    return 1;
  }

  int start_locked() {
    if (ThreadStart::start_plain(thread_main, this, "Timer") < 0) return -1;
    started_ = 1;
    return 0;
  }

  static void thread_main(void* self) { static_cast<TimerThread*>(self)->run(); }

  void run() {
    std::unique_lock<std::mutex> guard(mutex_);
    poster_ = Thread::current();
    for (;;) {
      if (shots_.empty()) {
        wake_.wait(guard);
        continue;
      }
      auto first = shots_.begin();
      // A copy: the shot may be cancelled while the thread sleeps.
      auto deadline = first->first;
      if (deadline == Clock::time_point::max()) {
        wake_.wait(guard);
        continue;
      }
      if (deadline > std::chrono::steady_clock::now()) {
        wake_.wait_until(guard, deadline);
        continue;
      }
      Timer* timer = first->second;
      shots_.erase(first);
      timer->armed_ = 0;
      timer->firing_ = 1;
      SynchronizationEvent* event = timer->event_;
      guard.unlock();
      event->post_ready();
      guard.lock();
      timer->firing_ = 0;
      posted_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable posted_;
  Timer::Shots shots_;
  int started_ = 0;
  Thread* poster_ = nullptr;
};

Timer::Timer() = default;

Timer::~Timer() { cancel(); }

int Timer::enable(long long milliseconds, SynchronizationEvent& event) {
  if (milliseconds < 0) return -1;
  if (milliseconds == 0) return 0;
  return TimerThread::instance().enable(*this, milliseconds, event);
}

int Timer::cancel() { return TimerThread::instance().cancel(*this); }

int Timer::suspend() { return TimerThread::instance().suspend(*this); }

int Timer::resume() { return TimerThread::instance().resume(*this); }

int Timer::adjust(long long seconds) { return TimerThread::instance().adjust(*this, seconds); }

long long Timer::get_remaining_time() { return TimerThread::instance().remaining(*this); }
