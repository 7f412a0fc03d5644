// The central manager's six time-delay queues.
//
// Each queue is a TimeDelayQueue (qm/TimeDelayQueue.h) whose members wait for a moment in time and
// are then acted on by the queue's own thread (process), without a negotiation pass. The daemon
// object owns one of each (cm::inactivequeue, rejectqueue, wallclockhardqueue,
// wallclocksoftqueue, assignedqueue, deferredqueue):
//
//   queue               members            key (get_timestamp)          set on enqueue
//   InactiveQueue       cmJob              inactive_time seconds        now + delay
//   RejectQueue         RejectedStepMach   reject_time seconds          now + delay
//   DeferredQueue       cmStep             start_time (deferred start)  no (set before)
//   AssignedQueue       cmStep             assigned_time                now + delay
//   WallClockHardQueue  cmStep             expected_end_time            no (set at dispatch)
//   WallClockSoftQueue  cmStep             soft_limit_end_time          no (set at dispatch)
//
// Every ordering compares the key seconds first (signed) and breaks ties by the member's id
// (string order; the reject queue then by machine name).
//
// Locks: a process() takes the daemon's queues_lock ("Update Queues") for writing, then the write
// lock of one step at a time, and releases them in reverse order. Feeders call enqueue, dequeue
// and scan with queues_lock held. The queue delay is written under the queue's own lock
// (TimeDelayQueue::set_delay; cm::set_queue_delays).
//
// The process() of the inactive, deferred and assigned queues moves steps between the step queues
// (cm::dequeue_step, cm::enqueue_step). They first take their member off under queues_lock and
// touch it only when it was still queued: whoever frees a member dequeues it under that lock first.
//
// Ownership: no queue takes references on or deletes its members; the reject record, the
// wall-clock step and the inactive job are referenced by process() while it works on them.
#ifndef QM_CM_THREADQUEUES_H
#define QM_CM_THREADQUEUES_H

#include <sys/time.h>

#include <atomic>

#include "qm/TimeDelayQueue.h"

class cmStep;

// The orderings of the six queues: negative when a comes first.
int job_date_compare(void* a, void* b);
int step_rejected_date_compare(void* a, void* b);
int step_date_compare(void* a, void* b);
int step_assigned_date_compare(void* a, void* b);
int step_wallclock_hard_date_compare(void* a, void* b);
int step_wallclock_soft_date_compare(void* a, void* b);

// Every queue stops its thread in its own destructor, while its process() is still its own.
class cmTimeDelayQueue : public TimeDelayQueue {
 public:
  explicit cmTimeDelayQueue(CompareFunction compare) : TimeDelayQueue(compare) {}
  ~cmTimeDelayQueue() override;
  int lock_needed() override { return 1; }
  // Stops the queue for good: no process() starts afterwards, not even one that an action still
  // running re-arms; returns when none runs. The daemon object closes its queues before it goes.
  void close();
  void IntervalAction() override;

 protected:
  // Logs the queue's request text and posts the negotiation event (with 1, once) when the
  // negotiation interval is above 0.
  static void request_negotiation_cycle(const char* text);
  // The time of day plus the queue's delay (the seconds clamped to the 32-bit range).
  struct timeval delayed_now();

 private:
  std::atomic<bool> closed_{false};
};

class InactiveQueue : public cmTimeDelayQueue {
 public:
  InactiveQueue() : cmTimeDelayQueue(job_date_compare) {}
  void set_timestamp(Context* member) override;
  int get_timestamp(Context* member) override;
  // Every step of the job that is still in global_steppath becomes TERMINATED.
  int process(Context* member) override;
};

class RejectQueue : public cmTimeDelayQueue {
 public:
  RejectQueue() : cmTimeDelayQueue(step_rejected_date_compare) {}
  void set_timestamp(Context* member) override;
  int get_timestamp(Context* member) override;
  int process(Context* member) override;
};

class DeferredQueue : public cmTimeDelayQueue {
 public:
  DeferredQueue() : cmTimeDelayQueue(step_date_compare) {}
  int get_timestamp(Context* member) override;
  // The start time came: the step is IDLE again, filed and counted anew.
  int process(Context* member) override;
};

class AssignedQueue : public cmTimeDelayQueue {
 public:
  AssignedQueue() : cmTimeDelayQueue(step_assigned_date_compare) {}
  void set_timestamp(Context* member) override;
  int get_timestamp(Context* member) override;
  // The step did not get its minimum machines in time: it gives back those it holds and competes
  // again from the start.
  int process(Context* member) override;
};

// The two wall-clock queues differ only in their key, texts, limit type and the soft-limit flag.
class WallClockQueue : public cmTimeDelayQueue {
 public:
  int process(Context* member) override;

 protected:
  struct Texts {
    const char* name;          // "WallClockHardQueue::process"
    const char* reached;       // the first line
    const char* removed;       // after the dequeue
    const char* sent;          // after the order was queued
    const char* out_of_memory; // the order could not be made
    int limit_type;
    bool soft;
  };
  WallClockQueue(CompareFunction compare, const Texts& texts) : cmTimeDelayQueue(compare), texts_(texts) {}

 private:
  Texts texts_;
};

class WallClockHardQueue : public WallClockQueue {
 public:
  WallClockHardQueue();
  int get_timestamp(Context* member) override;
};

class WallClockSoftQueue : public WallClockQueue {
 public:
  WallClockSoftQueue();
  int get_timestamp(Context* member) override;
};

// The four reservation queues move a cmReservation on when its setup begin, its start, its planned
// end and its removal time come (members are on global_reservation_path, which keeps them alive;
// the queues hold no references of their own):
//
//   queue                    order          due (get_timestamp)                 process moves it to
//   ReservationSetupQueue    start time     setup begin                         SETUP, start queue
//   ReservationStartQueue    start time     start                               ACTIVE, end queue
//   ReservationEndQueue      planned end    start + duration (clamped)          COMPLETE, remove queue
//   ReservationRemoveQueue   planned end    actual end + RESERVATION_REMOVAL_   the remove order (125)
//                                           DELAY (clamped)
//
// Every process() logs its "reached" line, takes "Update Queues" for writing and a reference, and
// goes on only when the reservation was still on the queue (its dequeue succeeded), is in the
// state its queue holds (setup WAITING, start SETUP, end ACTIVE or ACTIVE_SHARED, remove CANCEL or
// COMPLETE) and is due; otherwise one D_RESERVATION line and nothing else, so a reservation that
// another thread moved meanwhile is not moved twice. process() answers 0.
class ReservationSetupQueue : public cmTimeDelayQueue {
 public:
  ReservationSetupQueue();
  ~ReservationSetupQueue() override;
  void set_timestamp(Context*) override {}
  int get_timestamp(Context* member) override;
  int process(Context* member) override;
};

class ReservationStartQueue : public cmTimeDelayQueue {
 public:
  ReservationStartQueue();
  ~ReservationStartQueue() override;
  void set_timestamp(Context*) override {}
  int get_timestamp(Context* member) override;
  // After "Update Queues" is released: "ReservationStartQueue:process requests NEGOTIATOR CYCLE".
  int process(Context* member) override;
};

class ReservationEndQueue : public cmTimeDelayQueue {
 public:
  ReservationEndQueue();
  ~ReservationEndQueue() override;
  void set_timestamp(Context*) override {}
  int get_timestamp(Context* member) override;
  int process(Context* member) override;
};

class ReservationRemoveQueue : public cmTimeDelayQueue {
 public:
  ReservationRemoveQueue();
  ~ReservationRemoveQueue() override;
  // Run by enqueue, whose callers hold "Update Queues": the actual end time becomes now, the
  // reservation's steps are unbound and its machines released, and a negotiation pass is asked for.
  void set_timestamp(Context* member) override;
  int get_timestamp(Context* member) override;
  int process(Context* member) override;
};

#endif
