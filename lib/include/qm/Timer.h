// Timer: one shot on the monotonic clock that posts a SynchronizationEvent.
//
// enable(milliseconds, event) arms the timer: once the delay has passed, the library's timer
// thread calls event.post_ready(). Enabling an armed (or suspended) timer replaces its shot.
// suspend() pauses an armed timer, keeping the time left; resume() arms it again with that time,
// so time spent suspended does not count. adjust(seconds) moves the expiry of an armed or
// suspended timer by that many seconds (later for a positive number). Delays are 64-bit
// milliseconds; a delay beyond what the clock can hold waits for ever. cancel() disarms it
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
  int enable(long long milliseconds, SynchronizationEvent& event);
  // 1 when a pending shot was disarmed (or a suspended one forgotten), 0 when there was none.
  int cancel();
  // 1 when an armed timer was paused, else 0 (not armed, or suspended already).
  int suspend();
  // 1 when a suspended timer was armed again with its time left, else 0.
  int resume();
  // 1 when the expiry of an armed or suspended timer moved by seconds (held within the clock's
  // range; an expiry moved into the past fires at once), else 0 (expired or never armed).
  int adjust(long long seconds);
  // Milliseconds left before the shot: counting down while armed, standing still while
  // suspended; 0 once expired, cancelled or never armed.
  long long get_remaining_time();

 private:
  friend class TimerThread;
  typedef std::multimap<std::chrono::steady_clock::time_point, Timer*> Shots;

  SynchronizationEvent* event_ = nullptr;
  Shots::iterator shot_;
  int armed_ = 0;
  int firing_ = 0;
  int suspended_ = 0;
  long long left_ms_ = 0;  // the time left of a suspended timer
};

#endif
