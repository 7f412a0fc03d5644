// IntervalTimer: runs IntervalAction() once per interval on a thread of its own.
//
// update_interval(ms) sets the period: 0 stops the timer (no action starts afterwards), a new
// value restarts the period from now. The first positive interval (or the first wakeup()) starts
// the timer's thread. wakeup() runs the action at once and restarts the period.
// wait_till_inactive() returns when no action runs. lock_needed() says whether the action runs
// holding the control lock (1) or not (0, the default); the action always runs holding a read hold
// of SemaphoreConfig, and between actions the thread holds nothing.
//
// How the thread waits: it holds the "interval timer synch" lock, arms its Timer for the interval
// and asks for the lock again. The Timer's post_ready() releases the lock from the timer thread,
// which the counting Semaphore allows, and the thread runs the action. wakeup(), a new interval and
// the destructor release the lock the same way; the timer releases it at most once per wait.
//
// The destructor stops the timer (update_interval(0)), waits until no action runs
// (wait_till_inactive()), releases the "interval timer synch" lock so that the thread ends, waits
// for that, and cancels its Timer. A subclass whose action uses the subclass's own members stops
// the timer the same way in its own destructor. The action must not destroy its own timer.
//
// Locks: the state below is guarded by an inner mutex; the action runs without it.
#ifndef QM_INTERVALTIMER_H
#define QM_INTERVALTIMER_H

#include <condition_variable>
#include <mutex>

#include "qm/Semaphore.h"
#include "qm/Timer.h"

class Thread;

class IntervalTimer : public SynchronizationEvent {
 public:
  IntervalTimer();
  ~IntervalTimer() override;

  // Releases the "interval timer synch" lock (traced), unless it is released already.
  void post_ready() override;
  // The period in milliseconds; 0 (or less) stops the timer.
  virtual void update_interval(int milliseconds);
  virtual int lock_needed() { return 0; }
  virtual void IntervalAction() {}

  void wakeup();
  void wait_till_inactive();
  // The period in milliseconds (0 when stopped).
  int interval();

 private:
  static void thread_main(void* self);
  void run();
  void run_action();
  // Starts the thread when it has not started; the caller holds mutex_. 0, or -1 when the thread
  // cannot be started.
  int start_locked();
  // Whether the caller is to release the synch lock: once until the thread has taken it again.
  // The caller holds mutex_ and sets its reason (wake_, restart_) in the same hold.
  int take_release_locked();

  std::mutex mutex_;
  std::condition_variable changed_;
  int interval_ = 0;
  int started_ = 0;     // the thread was started (and not refused)
  int running_ = 0;     // the thread has not ended
  int stopping_ = 0;    // the destructor runs
  int active_ = 0;      // an action runs
  int released_ = 0;    // the synch lock was released since the thread last took it
  int restart_ = 0;     // a new interval: re-arm without an action
  int wake_ = 0;        // wakeup(): run the action now
  Thread* thread_ = nullptr;
  Semaphore synch_;
  Timer timer_;
};

#endif
