// TimeDelayQueue: shared objects that wait for a moment in time and are then handed to process().
//
// A queue is an IntervalTimer whose members are Contexts kept in the order of the compare
// function given at construction (compare(a, b) < 0: a comes first; members that compare equal
// keep their enqueue order). enqueue() calls set_timestamp() for the member, reads its due time
// with get_timestamp() (seconds of the time of day) and inserts it; it wakes the queue's thread
// when the member became the first to be due, and answers 0 when the member is queued already.
// dequeue() takes a member off (0 when it was not queued). scan() calls a function for every
// member in the compare order.
//
// The due times are kept in an index of their own, as read at the enqueue: the compare order need
// not be the due order (a queue may be ordered by one time and due at another). A caller that
// changes a member's time dequeues and enqueues it. The queue's thread sleeps until the earliest
// due time is reached, then calls process(member) for every due member in due-time order (equal
// times in the compare order), with the member still queued: process() takes it off itself. A process() that leaves its member queued would be called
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
    int when;                   // the due time read at the enqueue
  };
  struct Order {
    CompareFunction compare;
    bool operator()(const Entry& left, const Entry& right) const {
      return compare(left.member, right.member) < 0;
    }
  };
  typedef std::multiset<Entry, Order> Members;
  // The due index: the members by due time, then in the compare order, then in enqueue order.
  struct DueOrder {
    CompareFunction compare;
    bool operator()(const Members::iterator& left, const Members::iterator& right) const {
      if (left->when != right->when) return left->when < right->when;
      const int order = compare(left->member, right->member);
      if (order != 0) return order < 0;
      return left->serial < right->serial;
    }
  };
  typedef std::set<Members::iterator, DueOrder> DueIndex;

  // Arms the thread for the first member, or takes the first due member; the caller holds the
  // queue's lock.
  Context* first_due_locked(unsigned long long& serial);
  // Takes the member off when it is still the entry with that serial; 1 when it did.
  int remove_if_still_queued(Context* member, unsigned long long serial);

  Semaphore queue_lock_;
  Members members_;
  DueIndex due_;
  std::map<Context*, Members::iterator> index_;
  unsigned long long next_serial_ = 0;
  std::mutex delay_mutex_;
  int delay_ = 0;
};

#endif
