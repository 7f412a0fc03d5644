/*
 * Lets threads wait for a posted code, which stays available until a reset. The state is guarded
 * by mutex_, while lock_ admits one post_ready() at a time. The destructor posts -1 if needed and
 * outlasts its waiters.
 */
#include "qm/Event.h"

#include "ThreadStart.h"
#include "qm/Thread.h"

Event::Event() : lock_(1, 0) {}

Event::~Event() {
  lock_.p();
  if (!isPosted()) do_post(-1);
  lock_.v();
  wait_blocking(mutex_, left_cv_, [this] { return waiters_ == 0; });
}

void Event::post_ready() {
  lock_.p();
  if (!isPosted()) do_post(0);
  lock_.v();
}

void Event::do_post(int code) {
  std::lock_guard<std::mutex> guard(mutex_);
  posted_ = 1;
  code_ = code;
  ++posts_;
  posted_cv_.notify_all();
}

int Event::wait() {
  {
    // An event already posted returns here without giving up the caller's holds.
    std::lock_guard<std::mutex> guard(mutex_);
    if (posted_) return code_;
  }
  BlockingSection section;
  // Made after the section, the guard unlocks before the section takes the holds back: the last
  // touch of the event is that unlock.
  std::unique_lock<std::mutex> guard(mutex_);
  if (posted_) return code_;
  unsigned long long seen = posts_;
  ++waiters_;
  // The count frees a waiter even if reset() clears posted_ before it wakes: seen 4, posts_ 5.
  posted_cv_.wait(guard, [this, seen] { return posted_ || posts_ != seen; });
  int code = code_;
  if (--waiters_ == 0) left_cv_.notify_all();
  return code;
}

void Event::reset() {
  std::lock_guard<std::mutex> guard(mutex_);
  posted_ = 0;
}

int Event::isPosted() {
  std::lock_guard<std::mutex> guard(mutex_);
  return posted_;
}

int Event::waiters() {
  std::lock_guard<std::mutex> guard(mutex_);
  return waiters_;
}
