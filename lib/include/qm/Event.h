// Event: a mark that one thread posts with a code and others wait for.
//
// do_post(code) marks the event posted with that code and wakes every waiter; wait() answers the
// posted code, at once when the event is marked already. The mark stays until reset(). Posters
// that must post only once use the event's lock: lock(), post unless isPosted(), unlock() — which
// is what post_ready() does with code 0 (a Timer posts so). The destructor posts -1 unless the
// event is posted, then waits until every waiter has left wait(), so a waiter never returns
// through a destroyed event.
//
// Locks: the event's Semaphore (lock()/unlock()) serialises the posters' test and post; the mark,
// the code and the waiter count are guarded by an inner mutex that no caller sees.
#ifndef QM_EVENT_H
#define QM_EVENT_H

#include <condition_variable>
#include <mutex>

#include "qm/Semaphore.h"

class Event : public SynchronizationEvent {
 public:
  Event();
  ~Event() override;

  // Posts 0 unless the event is posted already, under the event's lock.
  void post_ready() override;
  virtual void do_post(int code);
  // Waits until the event is posted and answers the code; the control lock and the caller's
  // configuration read hold are given up while it waits.
  virtual int wait();
  // Clears the mark.
  void reset();

  void lock() { lock_.p(); }
  void unlock() { lock_.v(); }
  int isPosted();
  // The number of threads inside wait().
  int waiters();

 private:
  Semaphore lock_;
  std::mutex mutex_;
  std::condition_variable posted_cv_;
  std::condition_variable left_cv_;
  int posted_ = 0;
  int code_ = 0;
  unsigned long long posts_ = 0;  // every do_post counts, so that a post followed by reset() wakes
  int waiters_ = 0;
};

#endif
