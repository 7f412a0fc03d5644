// Timer: one shot on the monotonic clock that posts a SynchronizationEvent.
//
// enable(milliseconds, event) arms the timer: once the delay has passed, the library's timer
// thread calls event.post_ready(). Enabling an armed timer replaces its shot. cancel() disarms it
// and returns only when post_ready can no longer be called for this timer (it waits for a
// post_ready in progress on the timer thread, giving up the control lock meanwhile). The
// destructor cancels. post_ready runs on the timer thread, which holds no lock of the caller's;
// it must not wait for the thread that cancels the timer.
//
// Locks: the timer's fields are guarded by the timer thread's mutex.
#ifndef QM_TIMER_H
#define QM_TIMER_H

#include <chrono>
#include <map>

class SynchronizationEvent;

class Timer {
 public:
  Timer();
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // 1 when armed; a delay of 0 or less arms nothing and answers 0 (a delay of 0) or -1. -1 also
  // when the timer thread cannot be started (logged).
  int enable(int milliseconds, SynchronizationEvent& event);
  // 1 when a pending shot was disarmed, 0 when there was none.
  int cancel();

 private:
  friend class TimerThread;
  typedef std::multimap<std::chrono::steady_clock::time_point, Timer*> Shots;

  SynchronizationEvent* event_ = nullptr;
  Shots::iterator shot_;
  int armed_ = 0;
  int firing_ = 0;
};

#endif
