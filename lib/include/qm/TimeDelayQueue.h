// TimeDelayQueue: shared objects that wait for a moment in time and are then handed to process().
//
// A queue is an IntervalTimer whose members are Contexts kept in the order of the compare
// function given at construction (compare(a, b) < 0: a comes first; members that compare equal
// keep their enqueue order). enqueue() calls set_timestamp() for the member and inserts it, and
// wakes the queue's thread when the member became the first; it answers 0 when the member is
// queued already. dequeue() takes a member off (0 when it was not queued). scan() calls a function
// for every member in order.
//
// The queue's thread sleeps until the first member's get_timestamp() (seconds of the time of day)
// is reached, then calls process(member) for every due member in order, with the member still
// queued: process() takes it off itself. A process() that leaves its member queued would be called
// again without end, so the queue takes such a member off and logs it (D_ALWAYS). process() runs
// on the queue's thread holding the control lock (lock_needed() is 1) and a read hold of
// SemaphoreConfig, but not the queue's lock, so it may enqueue and dequeue.
//
// Ownership: the queue takes no references on its members and never deletes them; whoever
// enqueues a member keeps it alive while it is queued.
//
// Locks: the members are guarded by the queue's Semaphore (scan() holds it shared while it calls
// the function, which therefore must not enqueue or dequeue); the queue delay (seconds, read by
// set_timestamp in the subclasses) by the queue's own mutex.
#ifndef QM_TIMEDELAYQUEUE_H
#define QM_TIMEDELAYQUEUE_H

#include <climits>
#include <map>
#include <mutex>
#include <set>

#include "qm/IntervalTimer.h"
#include "qm/Semaphore.h"

class Context;

class TimeDelayQueue : public IntervalTimer {
 public:
  typedef int (*CompareFunction)(void*, void*);
  typedef void (*ScanFunction)(Context* member, void* first, void* second);

  explicit TimeDelayQueue(CompareFunction compare);
  ~TimeDelayQueue() override;

  int lock_needed() override { return 1; }
  void IntervalAction() override;

  // Stamps a member that is being enqueued; the default does nothing.
  virtual void set_timestamp(Context*) {}
  // The member's time (seconds); the default never comes.
  virtual int get_timestamp(Context*) { return INT_MAX; }
  // Acts on a due member, which is still queued; answers 0. The default does nothing.
  virtual int process(Context*) { return 0; }

  int enqueue(Context* member);
  int dequeue(Context* member);
  void scan(ScanFunction function, void* first, void* second);
  // The number of members.
  int count();

  int delay();
  void set_delay(int seconds);

 private:
  struct Entry {
    Context* member;
    unsigned long long serial;  // tells a member enqueued again from its earlier stay
  };
  struct Order {
    CompareFunction compare;
    bool operator()(const Entry& left, const Entry& right) const {
      return compare(left.member, right.member) < 0;
    }
  };
  typedef std::multiset<Entry, Order> Members;

  // Arms the thread for the first member, or takes the first due member; the caller holds the
  // queue's lock.
  Context* first_due_locked(unsigned long long& serial);
  // Takes the member off when it is still the entry with that serial; 1 when it did.
  int remove_if_still_queued(Context* member, unsigned long long serial);

  Semaphore queue_lock_;
  Members members_;
  std::map<Context*, Members::iterator> index_;
  unsigned long long next_serial_ = 0;
  std::mutex delay_mutex_;
  int delay_ = 0;
};

#endif
