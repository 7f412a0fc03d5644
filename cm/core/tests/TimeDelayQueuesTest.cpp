// The central manager's time-delay queues in-process: their orders, their stamps and the reject
// queue's processing, with the negotiation request it makes.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>
#include <thread>

#include "LogCapture.h"
#include "MachineFixture.h"
#include "API_scheduler.h"
#include "RejectedStepMach.h"
#include "ThreadQueues.h"
#include "qm/DebugFlags.h"

namespace {

class TimeDelayQueuesTest : public MachineTest {
 protected:
  // The class path is locked only for the lookup. The record is used after the lock is released,
  // which works here because the tests don't remove the class.
  ClassRec* get_class(const char* name) {
    central->classpath.p();
    ClassRec* record = central->classpath.do_get(const_cast<char*>(name));
    central->classpath.v();
    return record;
  }

  // The time is in whole seconds, the resolution of the stamps it is compared with.
  static int now() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int>(tv.tv_sec);
  }

  // An Idle or other step of class "plain" with a rejection by the machine, queued on the reject
  // queue (a long delay, so only the test calls process).
  RejectedStepMach* rejected(cmStep* step, cmMachine* by) {
    // Processing a rejection for an idle step sets a flag on the step's class, so the step needs a
    // class record first.
    step->class_rec = get_class("plain");
    RejectedStepMach* record = new RejectedStepMach(step, by);
    // The record sits both in the step's list and on the queue, and processing must take it off
    // both.
    step->rejected_machines.insert_last(record);
    central->rejectqueue.set_delay(3600);
    // This is an EXPECT because the ASSERT macros return without a value and can't be used in a
    // function that returns a pointer.
    EXPECT_EQ(central->rejectqueue.enqueue(record), 1);
    return record;
  }
};

// The four orderings differ only in the time field they read. The table holds pointers to these
// fields, so one loop can set the times and check them all.
TEST_F(TimeDelayQueuesTest, EveryOrderIsTimeThenIdentifier) {
  cmStep* a = step_on(1, {});
  cmStep* b = step_on(2, {});
  struct Case {
    const char* what;
    int (*compare)(void*, void*);
    int* a_time;
    int* b_time;
  } cases[] = {
      {"deferred", step_date_compare, &a->start_time, &b->start_time},
      {"assigned", step_assigned_date_compare, &a->assigned_time, &b->assigned_time},
      {"hard", step_wallclock_hard_date_compare, &a->expected_end_time, &b->expected_end_time},
      {"soft", step_wallclock_soft_date_compare, &a->soft_limit_end_time, &b->soft_limit_end_time},
  };
  // Equal times fall back to the step identifier. A time of 101 against 100 then outweighs the
  // identifier, and -5 sorts before 100, whereas an unsigned comparison would put it last.
  for (const Case& c : cases) {
    *c.a_time = 100;
    *c.b_time = 100;
    EXPECT_EQ(c.compare(a, b), -1) << c.what;  // ".1" before ".2"
    EXPECT_EQ(c.compare(b, a), 1) << c.what;
    EXPECT_EQ(c.compare(a, a), 0) << c.what;
    *c.a_time = 101;
    EXPECT_EQ(c.compare(a, b), 1) << c.what;
    *c.a_time = -5;  // signed comparison
    EXPECT_EQ(c.compare(a, b), -1) << c.what;
  }
}

TEST_F(TimeDelayQueuesTest, RejectRecordsOfOneStepAndTimeGoByMachineName) {
  cmStep* step = step_on(1, {});
  cmStep* other = step_on(2, {});
  cmMachine* alpha = machine("alpha");
  cmMachine* beta = machine("beta");
  RejectedStepMach by_beta(step, beta), by_alpha(step, alpha), other_by_alpha(other, alpha);
  // Equal seconds on the three records leave the step and then the machine name to decide.
  for (RejectedStepMach* r : {&by_beta, &by_alpha, &other_by_alpha}) r->reject_time.tv_sec = 50;
  EXPECT_LT(step_rejected_date_compare(&by_alpha, &by_beta), 0);
  EXPECT_GT(step_rejected_date_compare(&by_beta, &by_alpha), 0);
  // Step .1 rejected by beta goes before step .2 rejected by alpha. If the machine name were
  // compared first, the result would be the reverse.
  EXPECT_LT(step_rejected_date_compare(&by_beta, &other_by_alpha), 0);  // the step before the machine
  // One second earlier puts this record first although its step has the higher number, so time is
  // compared before anything else.
  other_by_alpha.reject_time.tv_sec = 49;
  EXPECT_GT(step_rejected_date_compare(&by_alpha, &other_by_alpha), 0);
  // Held on the stack: their references on the steps go with them; nothing else counts them.
  for (RejectedStepMach* r : {&by_beta, &by_alpha, &other_by_alpha}) r->get_ref(nullptr);
}

TEST_F(TimeDelayQueuesTest, EnqueueStampsNowPlusTheDelay) {
  cmStep* step = step_on(1, {});
  cmJob* job = new cmJob();
  job->get_ref(nullptr);
  // The arguments are the delays in seconds of the assigned, inactive and reject queues, in that
  // order, as the next three checks show.
  central->set_queue_delays(40, 300, 7);
  EXPECT_EQ(central->assignedqueue.delay(), 40);
  EXPECT_EQ(central->inactivequeue.delay(), 300);
  EXPECT_EQ(central->rejectqueue.delay(), 7);
  // Reading the clock before and after gives a range for the stamps. If a second ticks over
  // between the calls, a stamp is still between before + 40 and after + 40.
  int before = now();
  ASSERT_EQ(central->assignedqueue.enqueue(step), 1);
  ASSERT_EQ(central->inactivequeue.enqueue(job), 1);
  // A member already queued is refused with 0. Likewise, a second dequeue of the same job below
  // returns 0.
  EXPECT_EQ(central->inactivequeue.enqueue(job), 0);  // already queued
  int after = now();
  EXPECT_GE(step->assigned_time, before + 40);
  EXPECT_LE(step->assigned_time, after + 40);
  EXPECT_GE(job->inactive_time.tv_sec, before + 300);
  EXPECT_LE(job->inactive_time.tv_sec, after + 300);
  // The deferred and wall-clock queues keep the time the step carries.
  step->start_time = 12345;
  ASSERT_EQ(central->deferredqueue.enqueue(step), 1);
  EXPECT_EQ(step->start_time, 12345);
  // Step and job are taken off the queues before the test drops its own job reference, so no queue
  // is left pointing at an object that may be gone.
  EXPECT_EQ(central->assignedqueue.dequeue(step), 1);
  EXPECT_EQ(central->deferredqueue.dequeue(step), 1);
  EXPECT_EQ(central->inactivequeue.dequeue(job), 1);
  EXPECT_EQ(central->inactivequeue.dequeue(job), 0);
  job->rel_ref(nullptr);
}

TEST_F(TimeDelayQueuesTest, AllSixQueuesNeedTheControlLock) {
  TimeDelayQueue* queues[] = {&central->inactivequeue,     &central->rejectqueue,   &central->wallclockhardqueue,
                              &central->wallclocksoftqueue, &central->assignedqueue, &central->deferredqueue};
  // The same answer is required from each queue: their members are shared with the rest of the
  // daemon, so none may be processed without the control lock.
  for (TimeDelayQueue* q : queues) EXPECT_EQ(q->lock_needed(), 1);
}

TEST_F(TimeDelayQueuesTest, AnIdleStepIsMarkedForRescanAndACycleRequestedOnce) {
  LogCapture log(D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE);
  // A non-zero delay lets the reject queue post the negotiation event. The next test covers zero.
  central->Max_CM_cycle_delay = 30;
  cmStep* step = step_on(1, {});
  cmMachine* m = machine("gamma");
  RejectedStepMach* record = rejected(step, m);
  cmStep* second = step_on(2, {});
  RejectedStepMach* again = rejected(second, m);
  // get_ref returns the count after adding one, so subtracting one gives the count before the
  // call. The extra reference is dropped right away.
  int references = step->get_ref(nullptr) - 1;
  step->rel_ref(nullptr);
  EXPECT_EQ(references, 2);  // the test's and the record's

  // process is called directly on the test's thread, so its effects can be checked at once. The
  // record is gone afterwards and must not be used again.
  EXPECT_EQ(central->rejectqueue.process(record), 0);
  EXPECT_EQ(step->rejected_machines.count(), 0);
  // The one member left is the record of the second step.
  EXPECT_EQ(central->rejectqueue.count(), 1);
  EXPECT_GT(step->rescan_stamp, 0.0);
  EXPECT_NE(step->class_rec->flags & ClassRec::RESCAN_ON, 0u);
  EXPECT_EQ(log.count_containing("Removing rejected_step_mach from rejectqueue for Step .1 rejected by machine gamma "),
            1);
  EXPECT_EQ(log.count_containing("RejectQueue::process requests NEGOTIATOR CYCLE"), 1);
  EXPECT_TRUE(central->negotiate_event.isPosted());
  references = step->get_ref(nullptr) - 1;
  step->rel_ref(nullptr);
  EXPECT_EQ(references, 1);  // the record went with its reference

  // A second request finds the event posted and leaves it so.
  EXPECT_EQ(central->rejectqueue.process(again), 0);
  // The request is logged for each processed record, even when the event is already posted. The
  // count of 2 therefore says nothing about how many cycles would run.
  EXPECT_EQ(log.count_containing("RejectQueue::process requests NEGOTIATOR CYCLE"), 2);
  EXPECT_TRUE(central->negotiate_event.isPosted());
  // The event is cleared so that the request does not outlast the test.
  central->negotiate_event.reset();
}

TEST_F(TimeDelayQueuesTest, WithIntervalZeroNothingIsPostedAndANonIdleStepGetsNothing) {
  LogCapture log(D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE);
  central->Max_CM_cycle_delay = 0;
  cmStep* idle = step_on(1, {});
  cmStep* running = step_on(2, {});
  running->state = Step::RUNNING;
  cmMachine* m = machine("delta");
  RejectedStepMach* idle_record = rejected(idle, m);
  EXPECT_EQ(central->rejectqueue.process(idle_record), 0);
  // With a delay of 0 the request still appears in the log, but the event stays unposted.
  EXPECT_EQ(log.count_containing("RejectQueue::process requests NEGOTIATOR CYCLE"), 1);
  EXPECT_FALSE(central->negotiate_event.isPosted());

  // Both steps share the class "plain", and the idle step has just set RESCAN_ON there. Without
  // clearing the flags, the check below would see that earlier mark.
  get_class("plain")->flags = 0;
  RejectedStepMach* running_record = rejected(running, m);
  EXPECT_EQ(central->rejectqueue.process(running_record), 0);
  // The rejection is removed whatever the step's state. Only the rescan marks and the cycle
  // request depend on the step being idle, so the message count stays at 1.
  EXPECT_EQ(running->rejected_machines.count(), 0);
  EXPECT_EQ(running->rescan_stamp, 0.0);
  EXPECT_EQ(get_class("plain")->flags & ClassRec::RESCAN_ON, 0u);
  EXPECT_EQ(log.count_containing("RejectQueue::process requests NEGOTIATOR CYCLE"), 1);
}

TEST_F(TimeDelayQueuesTest, ARejectRecordLeavesOnItsOwnWhenItsTimeComes) {
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  cmStep* step = step_on(1, {});
  step->class_rec = get_class("plain");
  RejectedStepMach* record = new RejectedStepMach(step, machine("epsilon"));
  step->rejected_machines.insert_last(record);
  // The delay has to be 0 before the record is queued, because enqueue computes the due time from
  // the delay in force at that moment.
  central->rejectqueue.set_delay(0);
  ASSERT_EQ(central->rejectqueue.enqueue(record), 1);
  // Nothing here calls process: the queue must act by itself, and the test waits for its message.
  EXPECT_TRUE(log.wait_for("Removing rejected_step_mach from rejectqueue for Step .1 rejected by machine epsilon"));
  central->rejectqueue.update_interval(0);
  // The message may be written before the record has left both lists. Waiting for the queue to
  // become inactive lets that work finish before the counts are read.
  central->rejectqueue.wait_till_inactive();
  EXPECT_EQ(central->rejectqueue.count(), 0);
  EXPECT_EQ(step->rejected_machines.count(), 0);
}

// The daemon object closes its queues before it comes apart: a closed queue processes nothing,
// even a member that is due at once.
TEST_F(TimeDelayQueuesTest, AClosedQueueProcessesNothing) {
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  cmStep* step = step_on(1, {});
  step->class_rec = get_class("plain");
  RejectedStepMach* record = new RejectedStepMach(step, machine("epsilon"));
  step->rejected_machines.insert_last(record);
  central->rejectqueue.close();
  central->rejectqueue.set_delay(0);
  // A closed queue still accepts members. It only stops processing them, so the record stays until
  // someone takes it off.
  ASSERT_EQ(central->rejectqueue.enqueue(record), 1);
  central->rejectqueue.wakeup();
  // There is no event to wait for when nothing should happen, so the test allows 1.5 seconds in
  // which a working queue would have handled the due record.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(log.count_containing("Removing rejected_step_mach from rejectqueue"), 0);
  EXPECT_EQ(central->rejectqueue.count(), 1);
  // The test takes the record back, as the queue no longer will.
  ASSERT_EQ(central->rejectqueue.dequeue(record), 1);
  step->rejected_machines.delete_elem(record);
  // Taking and dropping a reference disposes of the record once neither the queue nor the step's
  // list holds it.
  record->get_ref("test");
  record->rel_ref("test");
}

TEST_F(TimeDelayQueuesTest, AWallClockStepWithoutAMachineIsLoggedAndNothingSent) {
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  cmStep* step = step_on(1, {});
  // The limit lies an hour ahead so that the queue does not reach the step on its own before the
  // test calls process.
  step->soft_limit_end_time = now() + 3600;
  ASSERT_EQ(central->wallclocksoftqueue.enqueue(step), 1);
  EXPECT_EQ(central->wallclocksoftqueue.process(step), 0);
  EXPECT_EQ(central->wallclocksoftqueue.count(), 0);
  // The passed limit is noted on the step even though there is no machine to send the limit
  // transaction to.
  EXPECT_EQ(step->soft_limit_passed, 1);
  EXPECT_EQ(log.count_containing("Step .1 has reached soft wallclock limit"), 1);
  EXPECT_EQ(log.count_containing("WallClockSoftQueue::process: Step .1 removed from the queue"), 1);
  EXPECT_EQ(log.count_containing("Step .1 has no assigned machine"), 1);
  EXPECT_EQ(log.count_containing("Sent StepLimitOutboundTransaction"), 0);
}

}  // namespace

namespace {

// The base wall-clock handling with an empty pass, standing in for the default scheduler.
class PlainScheduler : public Scheduler {
 public:
  PlainScheduler() : Scheduler(Scheduler::HOLD_AND_DEFER) {}
  void do_dispatching() override {}
};

TEST_F(TimeDelayQueuesTest, TheBaseSchedulerQueuesARunningStepByItsLimitsAndTakesADoneOneOff) {
  cmStep* step = step_on(1, {});
  step->stepVars()->wall_clock_limit.hard = 600;
  step->stepVars()->wall_clock_limit.soft = 500;
  // Both end times lie well in the future, so the step stays queued while the counts are checked
  // and only manage_wallclockqueue moves it.
  step->expected_end_time = now() + 3600;
  step->soft_limit_end_time = now() + 3000;
  PlainScheduler plain;
  struct Case {
    Step::state_code state;
    int queued;  // on both queues afterwards
  } cases[] = {{Step::RUNNING, 1}, {Step::VACATE_PENDING, 1}, {Step::COMPLETED, 0}, {Step::PENDING, 1},
               {Step::IDLE, 0},    {Step::PENDING, 1},        {Step::REMOVED, 0}};
  // The rows run in order on one step, so each starts from the queues the previous one left.
  // RUNNING followed by VACATE_PENDING keeps the count at 1, which shows that a queued step is not
  // added twice.
  for (const Case& c : cases) {
    step->state = c.state;
    plain.manage_wallclockqueue(step);
    EXPECT_EQ(central->wallclockhardqueue.count(), c.queued) << Step::stateName(c.state);
    EXPECT_EQ(central->wallclocksoftqueue.count(), c.queued) << Step::stateName(c.state);
  }
  // Without a soft limit only the hard queue takes the step.
  step->stepVars()->wall_clock_limit.soft = -1;
  step->state = Step::RUNNING;
  plain.manage_wallclockqueue(step);
  EXPECT_EQ(central->wallclockhardqueue.count(), 1);
  EXPECT_EQ(central->wallclocksoftqueue.count(), 0);
  // The step is now on the hard queue alone, and finishing it must work without an entry on the
  // soft queue.
  step->state = Step::COMPLETED;
  plain.manage_wallclockqueue(step);
  EXPECT_EQ(central->wallclockhardqueue.count(), 0);
}

TEST_F(TimeDelayQueuesTest, UnderTheExternalSchedulerARunningStepIsOnNoWallClockQueue) {
  cmStep* step = step_on(1, {});
  // Both limits are set, so the empty queues below are due to the scheduler and not to a missing
  // limit.
  step->stepVars()->wall_clock_limit.hard = 600;
  step->stepVars()->wall_clock_limit.soft = 500;
  step->state = Step::RUNNING;
  API_scheduler external;
  external.manage_wallclockqueue(step);
  EXPECT_EQ(central->wallclockhardqueue.count(), 0);
  EXPECT_EQ(central->wallclocksoftqueue.count(), 0);
}

}  // namespace
