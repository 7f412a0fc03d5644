/*
 * Runs a subclass's action on a thread of its own, periodically or on demand. The thread is
 * started by the first positive interval or wakeup, and then sleeps on synch_ until a timer shot,
 * a new interval, a wakeup or the destructor releases it. From the flags under mutex_, run()
 * decides whether that release means an action or just a new period. Waiters learn through
 * changed_ that an action or the thread has ended.
 */
#include "qm/IntervalTimer.h"

#include "ThreadStart.h"
#include "qm/Log.h"
#include "qm/Thread.h"
#include "qm/TracedLock.h"

namespace {
const char kSynch[] = "interval timer synch";
const char kRun[] = "void IntervalTimer::run()";
}  // namespace

IntervalTimer::IntervalTimer() : synch_(1, 0) {}

IntervalTimer::~IntervalTimer() {
  update_interval(0);
  wait_till_inactive();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = 1;
  }
  // With stopping_ set before the release, the woken thread sees it and leaves its loop.
  TracedLock::unlock(synch_, kSynch, "virtual IntervalTimer::~IntervalTimer()");
  wait_blocking(mutex_, changed_, [this] { return running_ == 0; });
  timer_.cancel();
}

void IntervalTimer::post_ready() {
  int release;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    release = take_release_locked();
  }
  if (release) TracedLock::unlock(synch_, kSynch, "virtual void IntervalTimer::post_ready()");
}

// Lets one caller per round release synch_; a second release before run() clears released_ would
// leave a spare count and cause an extra round. The caller holds mutex_.
int IntervalTimer::take_release_locked() {
  if (released_) return 0;
  released_ = 1;
  return 1;
}

void IntervalTimer::update_interval(int milliseconds) {
  if (milliseconds < 0) milliseconds = 0;
  int release;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    int old = interval_;
    interval_ = milliseconds;
    // On the timer's own thread the new period is armed when the action returns.
    if (thread_ != nullptr && thread_ == Thread::current()) return;
    // Stopping also drops a wakeup the thread has not taken yet: once the caller has also waited
    // with wait_till_inactive(), no action starts any more, so a subclass may end its own part.
    if (milliseconds == 0) wake_ = 0;
    if (!started_) {
      if (milliseconds > 0) start_locked();
      return;
    }
    if (milliseconds == old) return;
    // Brings the thread round without an action: going from 1000 to 200 ms, it drops the old shot
    // and arms 200.
    restart_ = 1;
    release = take_release_locked();
  }
  if (release) TracedLock::unlock(synch_, kSynch, "virtual void IntervalTimer::update_interval(int)");
}

void IntervalTimer::wakeup() {
  int release;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    wake_ = 1;
    if (!started_ && start_locked() < 0) return;
    release = take_release_locked();
  }
  if (release) TracedLock::unlock(synch_, kSynch, "void IntervalTimer::wakeup()");
}

void IntervalTimer::wait_till_inactive() {
  Thread* self = Thread::current();
  {
    // The action itself may ask; it would wait for itself.
    std::lock_guard<std::mutex> guard(mutex_);
    if (thread_ == self) return;
  }
  wait_blocking(mutex_, changed_, [this] { return active_ == 0; });
}

int IntervalTimer::interval() {
  std::lock_guard<std::mutex> guard(mutex_);
  return interval_;
}

int IntervalTimer::start_locked() {
  started_ = 1;
  running_ = 1;
  if (ThreadStart::start_plain(thread_main, this, "IntervalTimer") == 0) return 0;
  // Rolled back so that a later call can try to start the thread again.
  started_ = 0;
  running_ = 0;
  return -1;
}

void IntervalTimer::thread_main(void* self) { static_cast<IntervalTimer*>(self)->run(); }

void IntervalTimer::run() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    thread_ = Thread::current();
  }
  // Takes the semaphore's single count, so that the lock inside the loop blocks until somebody
  // releases it.
  TracedLock::lock_write(synch_, kSynch, kRun);
  for (;;) {
    int milliseconds;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (stopping_) break;
      milliseconds = interval_;
    }
    if (milliseconds > 0) timer_.enable(milliseconds, *this);
    TracedLock::lock_write(synch_, kSynch, kRun);
    // No earlier shot may release the lock again after this wait.
    timer_.cancel();
    int act;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      released_ = 0;
      if (stopping_) break;
      // A wakeup wins over a restart: with both set, the action runs once. With neither, this was
      // a timer shot, which counts only while the interval is positive.
      if (wake_) {
        act = 1;
      } else if (restart_) {
        act = 0;
      } else {
        act = interval_ > 0;
      }
      wake_ = 0;
      restart_ = 0;
      active_ = act;
    }
    if (!act) continue;
    run_action();
    std::lock_guard<std::mutex> guard(mutex_);
    active_ = 0;
    changed_.notify_all();
  }
  std::lock_guard<std::mutex> guard(mutex_);
  running_ = 0;
  changed_.notify_all();
}

void IntervalTimer::run_action() {
  SemaphoreConfig::pr();
  if (lock_needed()) Thread::gainControl();
  IntervalAction();
  ThreadStart::give_back(Thread::current());
}
