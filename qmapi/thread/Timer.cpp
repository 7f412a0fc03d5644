#include "qm/Timer.h"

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

  int enable(Timer& timer, int milliseconds, SynchronizationEvent& event) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Without its thread no shot would ever come; the failed start is logged.
    if (!started_ && start_locked() < 0) return -1;
    disarm_locked(timer);
    timer.event_ = &event;
    auto when = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    timer.shot_ = shots_.emplace(when, &timer);
    timer.armed_ = 1;
    if (timer.shot_ == shots_.begin()) wake_.notify_one();
    return 1;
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
  int disarm_locked(Timer& timer) {
    if (!timer.armed_) return 0;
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

int Timer::enable(int milliseconds, SynchronizationEvent& event) {
  if (milliseconds < 0) return -1;
  if (milliseconds == 0) return 0;
  return TimerThread::instance().enable(*this, milliseconds, event);
}

int Timer::cancel() { return TimerThread::instance().cancel(*this); }
