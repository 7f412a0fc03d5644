// The central manager's time-delay queues (ThreadQueues.h).
#include "ThreadQueues.h"

#include <string.h>
#include <sys/time.h>

#include <new>

#include "RejectedStepMach.h"
#include "qm/StepLimitTransaction.h"
#include "cm.h"
#include "qm/CText.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/Log.h"
#include "qm/MachineQueue.h"

// An inconsistency of the queues ends the daemon, naming this source.
#define THREAD_QUEUES_FATAL(...) \
  (_qmexcept_File = "cm/ThreadQueues", _qmexcept_Line = __LINE__, _qmexcept_Exit = 1, qmexcept(__VA_ARGS__))

namespace {

// Only the sign of strcmpx is kept, so a result of -7 becomes -1 and the orderings answer -1, 0 or
// 1 whichever key decided.
int sign_of(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

// Compares instead of subtracting: with a = -2000000000 and b = 2000000000 the difference does not
// fit an int, while the comparison gives -1.
int compare_seconds(int a, int b) { return a < b ? -1 : (a > b ? 1 : 0); }

// String order, not numeric order: of two ids that differ only in their ending, .10 comes before
// .9.
int compare_step_ids(cmStep* a, cmStep* b) { return sign_of(strcmpx(a->id().chars(), b->id().chars())); }

// Seconds first, then the step id.
int compare_steps_by(int a_time, int b_time, void* a, void* b) {
  // Times 100 and 200 give -1 whatever the ids are; 100 and 100 leave the decision to the ids, so
  // two different steps due in the same second still have a fixed order.
  int by_time = compare_seconds(a_time, b_time);
  if (by_time != 0) return by_time;
  return compare_step_ids(static_cast<cmStep*>(a), static_cast<cmStep*>(b));
}

}  // namespace

int job_date_compare(void* a, void* b) {
  // Only whole seconds count. The microseconds that delayed_now leaves in inactive_time are
  // ignored, and jobs of the same second fall through to job_compare.
  int by_time = compare_seconds(static_cast<cmJob*>(a)->inactive_time.tv_sec, static_cast<cmJob*>(b)->inactive_time.tv_sec);
  return by_time != 0 ? by_time : job_compare(a, b);
}

int step_rejected_date_compare(void* a, void* b) {
  RejectedStepMach* left = static_cast<RejectedStepMach*>(a);
  RejectedStepMach* right = static_cast<RejectedStepMach*>(b);
  int by_time = compare_seconds(left->reject_time.tv_sec, right->reject_time.tv_sec);
  if (by_time != 0) return by_time;
  // One step can be rejected by several machines within a second, so the step id alone would make
  // those records equal; the machine name below keeps them apart.
  int by_step = compare_step_ids(left->step, right->step);
  if (by_step != 0) return by_step;
  return strcmpx(left->machine->name().chars(), right->machine->name().chars());
}

int step_date_compare(void* a, void* b) {
  // The key is read from the steps at each comparison, not from a copy, so changing start_time
  // while a step is queued would leave its position at odds with its key. The other orderings read
  // their members the same way.
  return compare_steps_by(static_cast<cmStep*>(a)->start_time, static_cast<cmStep*>(b)->start_time, a, b);
}

int step_assigned_date_compare(void* a, void* b) {
  return compare_steps_by(static_cast<cmStep*>(a)->assigned_time, static_cast<cmStep*>(b)->assigned_time, a, b);
}

int step_wallclock_hard_date_compare(void* a, void* b) {
  return compare_steps_by(static_cast<cmStep*>(a)->expected_end_time, static_cast<cmStep*>(b)->expected_end_time, a, b);
}

int step_wallclock_soft_date_compare(void* a, void* b) {
  return compare_steps_by(static_cast<cmStep*>(a)->soft_limit_end_time, static_cast<cmStep*>(b)->soft_limit_end_time,
                          a, b);
}

// --- The common frame -------------------------------------------------------------------------

cmTimeDelayQueue::~cmTimeDelayQueue() { close(); }

void cmTimeDelayQueue::close() {
  // The flag goes up before the interval is cleared and the wait begins, so an action that re-arms
  // itself in between finds it set in IntervalAction. It is never lowered again, and a second
  // close(), such as the one from the destructor, repeats the same steps.
  closed_.store(true);
  update_interval(0);
  wait_till_inactive();
}

void cmTimeDelayQueue::IntervalAction() {
  if (closed_.load()) return;
  TimeDelayQueue::IntervalAction();
}

void cmTimeDelayQueue::request_negotiation_cycle(const char* text) {
  dprintfx(D_NEGOTIATE, 0, "%s", text);
  cm* central = cm::thecm;
  // With a cycle delay of 0 or less the request is logged but no event is posted.
  if (central->Max_CM_cycle_delay <= 0) return;
  central->negotiate_event.lock();
  // The test and the post happen under the event's lock, so several requests made while the event
  // is still posted add up to a single post.
  if (!central->negotiate_event.isPosted()) central->negotiate_event.do_post(1);
  central->negotiate_event.unlock();
}

struct timeval cmTimeDelayQueue::delayed_now() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  // At second 1000 with a delay of 300 the result is 1300; a sum above 2147483647 stays at that
  // limit instead of wrapping to a negative time that would sort first. The microseconds stay
  // those of the current time.
  now.tv_sec = add_clamped(static_cast<int>(now.tv_sec), delay());
  return now;
}

// --- Keys -------------------------------------------------------------------------------------

void InactiveQueue::set_timestamp(Context* member) { static_cast<cmJob*>(member)->inactive_time = delayed_now(); }

int InactiveQueue::get_timestamp(Context* member) {
  return static_cast<int>(static_cast<cmJob*>(member)->inactive_time.tv_sec);
}

void RejectQueue::set_timestamp(Context* member) {
  static_cast<RejectedStepMach*>(member)->reject_time = delayed_now();
}

int RejectQueue::get_timestamp(Context* member) {
  return static_cast<int>(static_cast<RejectedStepMach*>(member)->reject_time.tv_sec);
}

int DeferredQueue::get_timestamp(Context* member) { return static_cast<cmStep*>(member)->start_time; }

void AssignedQueue::set_timestamp(Context* member) {
  // Despite its name the field holds the moment the wait runs out, not the moment of assignment:
  // now plus the delay.
  static_cast<cmStep*>(member)->assigned_time = static_cast<int>(delayed_now().tv_sec);
}

int AssignedQueue::get_timestamp(Context* member) { return static_cast<cmStep*>(member)->assigned_time; }

// The texts are filled in by position and process() uses them as log formats, so each must keep
// its placeholders: the sent text takes the step id and then the machine name, the others just the
// step id.
WallClockHardQueue::WallClockHardQueue()
    : WallClockQueue(step_wallclock_hard_date_compare,
                     Texts{"WallClockHardQueue::process", "Step %s exceeded the hard wallclock limit\n",
                           "WallClockHardQueue::process: Step %s removed from the queue\n",
                           "WallClockHardQueue::process: Sent StepLimitOutboundTransaction for step %s to Startd on "
                           "machine %s\n",
                           "Out of memory for hard limit processing of Step %s.",
                           StepLimitOutboundTransaction::kHardWallClock, false}) {}

int WallClockHardQueue::get_timestamp(Context* member) { return static_cast<cmStep*>(member)->expected_end_time; }

// The closing true makes process() set soft_limit_passed on the step, which the hard queue leaves
// alone.
WallClockSoftQueue::WallClockSoftQueue()
    : WallClockQueue(step_wallclock_soft_date_compare,
                     Texts{"WallClockSoftQueue::process", "Step %s has reached soft wallclock limit\n",
                           "WallClockSoftQueue::process: Step %s removed from the queue\n",
                           "WallClockSoftQueue::process: Sent StepLimitOutboundTransaction for step %s to Startd on "
                           "machine %s\n",
                           "Out of memory for soft limit processing of Step %s.",
                           StepLimitOutboundTransaction::kSoftWallClock, true}) {}

int WallClockSoftQueue::get_timestamp(Context* member) { return static_cast<cmStep*>(member)->soft_limit_end_time; }

// --- process ------------------------------------------------------------------------------------

int RejectQueue::process(Context* member) {
  RejectedStepMach* record = static_cast<RejectedStepMach*>(member);
  UpdateQueuesGuard hold("RejectQueue::process", "RejectQueue:process");
  // Taken before the record leaves the queue and the step's rejected_machines list, so that the
  // record, and the step and machine reached through it, can still be used until the rel_ref at
  // the end.
  record->get_ref("RejectQueue::process");
  cmStep* step = record->step;
  const char* machine = record->machine->name().chars();
  // A record missing from its queue ends the daemon here, whereas the inactive, deferred and
  // assigned queues take a failed dequeue as nothing left to do.
  if (!dequeue(record)) {
    THREAD_QUEUES_FATAL("Unable to remove step_mach from rejectqueue for Step %s rejected by machine %s ", step->id().chars(),
             machine);
  }
  {
    StepLockGuard lock(step, StepLockGuard::WRITE, "virtual int RejectQueue::process(Context*)");
    dprintfx(D_FULLDEBUG, 0, "Removing rejected_step_mach from rejectqueue for Step %s rejected by machine %s \n",
             step->id().chars(), machine);
    step->rejected_machines.delete_elem(record);
    // The rejection is forgotten in every state, but only an IDLE step gets a new rescan stamp,
    // has its class flagged and asks for a negotiation cycle.
    if (step->state == Step::IDLE) {
      step->rescan_stamp = cm::thecm->timeStamp();
      if (step->class_rec != nullptr) step->class_rec->flags |= ClassRec::RESCAN_ON;
      request_negotiation_cycle("RejectQueue::process requests NEGOTIATOR CYCLE\n");
    }
  }
  // The last reference: the record goes, and with it its reference on the step.
  record->rel_ref("RejectQueue::process");
  return 0;
}

int InactiveQueue::process(Context* member) {
  static const char kFn[] = "virtual int InactiveQueue::process(Context*)";
  cmJob* job = static_cast<cmJob*>(member);
  UpdateQueuesGuard hold("InactiveQueue::process", "InactiveQueue:process");
  if (!dequeue(job)) return 0;
  cm* central = cm::thecm;
  // The last step's termination may drop the job's last reference.
  job->get_ref(kFn);
  dprintfx(D_FULLDEBUG, 0, "Terminating job %s\n", job->id().chars());
  // The ids, not the job's list entries: only references this code takes are given back.
  const int count = job->stepCount();
  Vector<string> ids(0, 5);
  UiListCursor cursor = nullptr;
  // The walk stops at the end of the list or after count ids, whichever comes first.
  for (Step* step = job->steps()->first(cursor); step != nullptr && ids.size() < count;
       step = job->steps()->next(cursor)) {
    ids.insert(step->id());
  }
  // No return is needed: with a count of 0 no ids were collected, the loop below does nothing and
  // the job's reference is still given back.
  if (count <= 0) {
    dprintfx(D_ALWAYS, 0, "Job %s was not terminated because no steps could be found.\n", job->id().chars());
  }
  for (int i = 0; i < ids.size(); ++i) {
    dprintfx(D_LOCKING, 0, "%s: Attempting to acquire read lock for global_steppath\n", kFn);
    BTreeManager<cmStep, string>::Path path(0, 5);
    // The lookup also provides the reference that the rel_ref at the end of the loop body gives
    // back, which is why no get_ref appears here.
    cmStep* step = central->global_steppath.find(path, &ids[i]);
    dprintfx(D_LOCKING, 0, "%s: Acquired, and released read lock for global_steppath\n", kFn);
    // A missing step does not stop the others: of three ids with the second not found, the first
    // and third are still terminated.
    if (step == nullptr) {
      dprintfx(D_ALWAYS, 0, "Step %s was not terminated because it was not found in steppath queue.\n",
               ids[i].chars());
      continue;
    }
    {
      StepLockGuard lock(step, StepLockGuard::WRITE, kFn);
      // The step leaves its queues while it still has its old state and is filed again once it is
      // TERMINATED; the step lock covers all three calls.
      central->dequeue_step(step);
      step->change_state(Step::TERMINATED);
      central->enqueue_step(step);
    }
    // Given back only after the guard's block has ended, since this may be the step's last
    // reference and the lock must be released on a living step.
    step->rel_ref(kFn);
  }
  job->rel_ref(kFn);
  return 0;
}

int DeferredQueue::process(Context* member) {
  cmStep* step = static_cast<cmStep*>(member);
  {
    UpdateQueuesGuard hold("DeferredQueue::process", "DeferredQueue:process");
    if (dequeue(step)) {
      StepLockGuard lock(step, StepLockGuard::WRITE, "virtual int DeferredQueue::process(Context*)");
      dprintfx(D_FULLDEBUG, 0, "Released step %s\n", step->id().chars());
      step->change_state(Step::IDLE);
      // A deferred step waits in its not-queued queues (cm::enqueue_step_idle).
      cm::thecm->remove_from_user_queues(step, false);
      // Clears just these three bits and keeps the other flags, before add_to_user counts the step
      // anew.
      step->flags &= ~static_cast<unsigned int>(Step::MAX_QUEUED_USER | Step::MAX_QUEUED_GROUP |
                                                Step::MAX_QUEUED_CLASS);
      cm::thecm->add_to_user(step);
      cm::thecm->enqueue_step(step);
    }
    // Outside the test, so a cycle is requested even when another thread had already taken the
    // step off; the step lock is released by now, the queues lock is not.
    request_negotiation_cycle("DeferredQueue:process requests NEGOTIATOR CYCLE\n");
  }
  return 0;
}

int AssignedQueue::process(Context* member) {
  cmStep* step = static_cast<cmStep*>(member);
  {
    UpdateQueuesGuard hold("AssignedQueue::process", "AssignedQueue:process");
    if (dequeue(step)) {
      StepLockGuard lock(step, StepLockGuard::WRITE, "virtual int AssignedQueue::process(Context*)");
      step->decrement_count();
      step->removeMachines();
      // There is no change_state here: the step is taken out and filed again in the state it
      // already has, after its machines are gone.
      cm::thecm->dequeue_step(step);
      dprintfx(D_FULLDEBUG, 0, "Released processors held by step %s\n", step->id().chars());
      cm::thecm->enqueue_step(step);
    }
    request_negotiation_cycle("AssignedQueue::process requests NEGOTIATOR CYCLE\n");
  }
  return 0;
}

int WallClockQueue::process(Context* member) {
  cmStep* step = static_cast<cmStep*>(member);
  dprintfx(D_ALWAYS, 0, texts_.reached, step->id().chars());
  UpdateQueuesGuard hold(texts_.name, texts_.name);
  {
    StepLockGuard lock(step, StepLockGuard::WRITE,
                       texts_.soft ? "virtual int WallClockSoftQueue::process(Context*)"
                                   : "virtual int WallClockHardQueue::process(Context*)");
    // Keeps the step alive past the end of the inner block, so that its write lock is released
    // before the rel_ref below.
    step->get_ref(texts_.name);
    dequeue(step);
    dprintfx(D_FULLDEBUG, 0, texts_.removed, step->id().chars());
    if (texts_.soft) step->soft_limit_passed = 1;
    // A step that was requeued may have lost its machines: there is no start daemon to tell.
    cmMachine* machine = step->first_machine;
    if (machine == nullptr) {
      dprintfx(D_ALWAYS, 0, "%s: Step %s has no assigned machine; no StepLimitOutboundTransaction sent\n", texts_.name,
               step->id().chars());
    } else {
      // The nothrow form returns null instead of throwing, which lets the next line end the daemon
      // with this queue's own message.
      StepLimitOutboundTransaction* order =
          new (std::nothrow) StepLimitOutboundTransaction(texts_.limit_type, step->id());
      if (order == nullptr) THREAD_QUEUES_FATAL(texts_.out_of_memory, step->id().chars());
      // Only the step's first machine gets the order. It is handed to that machine's queue, not
      // delivered here, so the line logged next means queued.
      machine->machineQueue(Machine::STARTD_QUEUE)->enQueue(order, machine);
      dprintfx(D_FULLDEBUG, 0, texts_.sent, step->id().chars(), machine->name().chars());
    }
  }
  step->rel_ref(texts_.name);
  return 0;
}

// The deferred and wall-clock queues have no delay to set, because their keys are moments fixed
// before the step is enqueued.
void cm::set_queue_delays(int parallel_hold, int remove_completed, int reject_defer) {
  assignedqueue.set_delay(parallel_hold);
  inactivequeue.set_delay(remove_completed);
  rejectqueue.set_delay(reject_defer);
}
