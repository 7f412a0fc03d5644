// Steps moving between the state queues: filing an idle step (hold, deferral, waiting, not
// queued), steps that should hold machines and hold none, finished steps and their return codes,
// the release of dependent steps, the inactive, deferred and assigned queues, release_assigned,
// and the inconsistencies that end the daemon.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "MachineFixture.h"
#include "ReportChannel.h"
#include "StepIntake.h"
#include "TestScheduler.h"
#include "Waiting.h"
#include "API_scheduler.h"
#include "cmObManager.h"
#include "cmObPartition.h"
#include "qm/Config.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Element.h"
#include "qm/Job.h"
#include "qm/Node.h"
#include "qm/Task.h"

namespace {

// The removal interval of 2 is read back by the inactive job test, which also uses it as a queue
// delay in seconds; changing it here breaks that test's first assertion.
const char kKeywords[] = "NEGOTIATOR_REMOVE_COMPLETED = 2\nSYSPRIO = 0\n";

// Whole seconds, cut and not rounded, so a start date built from it can be up to a second nearer
// than its offset says. At 10.9 s this gives 10; a start of now() + 2 is 12, only 1.1 s away.
int now() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int>(tv.tv_sec);
}

// The steps of each test enter as the intake enters them (StepIntake); every step still known
// when the test ends is terminated.
class StepQueuesTest : public MachineTest {
 protected:
  // The scheduler and the delays are in place before the intake is built on central, so the first
  // step to enter already meets them. A failed install returns at the ASSERT and leaves intake_
  // empty, which TearDown tolerates.
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(install(kKeywords, ""));
    central->scheduler = new TestScheduler;
    // Only the tests that want a queue to act shorten its delay.
    central->set_queue_delays(3600, 3600, 3600);
    intake_ = std::make_unique<StepIntake>(*central);
  }

  // The intake works on central and ends the remaining steps there, so it goes before the base
  // fixture is torn down. Resetting an empty pointer does nothing, which lets a test drop the
  // intake earlier, as the torus count test does.
  void TearDown() override {
    intake_.reset();
    MachineTest::TearDown();
  }

  cmJob* new_job(int number) { return intake_->new_job(number); }
  // Makes the step without filing it. Tests use the gap before enter() to set flags, dates, mode
  // or machines, because the filing is decided by what the step carries when it enters.
  cmStep* new_step(cmJob* job, const char* name, Step::state_code state = Step::IDLE) {
    return intake_->new_step(job, name, state);
  }
  static void place_on(cmStep* step, cmMachine* machine) { StepIntake::place_on(step, machine); }
  void enter(cmStep* step) { intake_->enter(step); }
  // Takes a step that has already entered to its next state. Whatever the new filing depends on,
  // such as completion_code, flags or preempting_step_id, has to be set before the call.
  void move(cmStep* step, Step::state_code next) { intake_->move(step, next); }
  bool known(cmStep* step) { return intake_->known(step); }

  // The find on schedd_steppath hands out a reference, so it is given back before answering;
  // otherwise the check itself would change the reference count. Afterwards the pointer is only
  // compared with null. A step without a schedd machine counts as not filed.
  static bool with_schedd(cmStep* step) {
    if (step->schedd_machine == nullptr) return false;
    cmStep* found = step->schedd_machine->schedd_steppath.find(step);
    if (found != nullptr) found->rel_ref(nullptr);
    return found != nullptr;
  }
  // True if even one of the four queues still has the step, so a false answer shows that it left
  // all of them. No reference is given back after these finds, unlike those on the step paths.
  static bool in_user_queues(cmStep* step) {
    return step->user_class_rec->queued_queue.find(step) != nullptr ||
           step->user_class_rec->not_queued_queue.find(step) != nullptr ||
           step->group_class_rec->queued_queue.find(step) != nullptr ||
           step->group_class_rec->not_queued_queue.find(step) != nullptr;
  }
  // Needs the flag and both queued queues together. A false answer therefore shows only that at
  // least one of the three is missing, not that the step has left them all.
  static bool queued_for_user(cmStep* step) {
    return (step->cm_flags & cmStep::CM_QUEUED_STEP) != 0 && step->user_class_rec->queued_queue.find(step) != nullptr &&
           step->group_class_rec->queued_queue.find(step) != nullptr;
  }
  // The reference handed out by the find is returned here too, so the check leaves the step's
  // count as it was.
  bool in_globalwait(cmStep* step) {
    cmStep* found = central->globalwaitpath.find(step);
    if (found != nullptr) found->rel_ref(nullptr);
    return found != nullptr;
  }
  // A null cursor starts the list at its head, so next() yields the first node. The step must have
  // at least one node, since the result is used without a check.
  static int first_node_machines(cmStep* step) {
    UiListCursor cursor = nullptr;
    return step->nodes().next(cursor)->machineCount();
  }
  // Reads several fields as one consistent picture while the queues lock keeps the queue threads
  // from changing them halfway. The result is computed before the guard is released. Callers name
  // T, as in under_queues_lock<bool>, because it cannot be deduced from a lambda.
  template <class T>
  T under_queues_lock(std::function<T()> read) {
    UpdateQueuesGuard hold("test");
    return read();
  }

  std::unique_ptr<StepIntake> intake_;
};

// Each row checks both where the step must be and where it must not be, so a step filed in two
// places fails too. The first row carries a user hold and a start 600 seconds ahead together and
// expects HOLD: a hold comes before a deferral.
TEST_F(StepQueuesTest, AnIdleStepIsHeldDeferredWaitingOrNotQueued) {
  struct Case {
    const char* what;
    unsigned int flags;
    int start_offset;  // seconds from now; 0 for no start date
    Step::state_code state;
    const char* line;
  } cases[] = {
      {"hold with a future start", Step::USER_HOLD, 600, Step::HOLD, "Step schedd1.1.0 enqueued HOLD"},
      {"system hold", Step::SYSTEM_HOLD, 0, Step::HOLD, "Step schedd1.2.0 enqueued HOLD"},
      {"future start", 0, 600, Step::DEFERRED, "enqueued DEFERRED,start time"},
      {"no start date", 0, 0, Step::IDLE, "Step schedd1.4.0 enqueued globalwait IDLE"},
      {"past start", 0, -600, Step::IDLE, "Step schedd1.5.0 enqueued globalwait IDLE"},
      {"schedd down", Step::SCHEDD_DOWN, 0, Step::NOTQUEUED, "Step schedd1.6.0 enqueued NOTQUEUED"},
  };
  // Rises with the rows and becomes the job number, so the ids written into the table depend on
  // its order: the fourth row is step schedd1.4.0. Inserting or moving a row means renumbering the
  // expected lines.
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The framework has already run SetUp once, so the fixture is taken down and set up again by
    // hand for each row. The counts below expect exactly 0 or 1 and would otherwise include steps
    // of earlier rows. The last row's fixture is left to the framework.
    TearDown();
    SetUp();
    LogCapture log(D_FULLDEBUG);
    cmJob* job = new_job(++number);
    cmStep* step = new_step(job, "first");
    step->flags |= c.flags;
    // An offset of 0 leaves the start date untouched, which makes the "no start date" row differ
    // from the "past start" row, where the date is set to now() - 600. Both end up waiting.
    if (c.start_offset != 0) step->stepVars()->start_date = now() + c.start_offset;
    enter(step);
    EXPECT_EQ(step->state, c.state);
    EXPECT_EQ(log.count_containing(c.line), 1);
    EXPECT_EQ(step->last_queued_state, c.state);
    // One condition drives all the waiting checks: an Idle step has to be in the user, group,
    // class and global queues and in their counts, and a step in another state in none of them.
    const bool waiting = c.state == Step::IDLE;
    EXPECT_EQ(queued_for_user(step), waiting);
    EXPECT_EQ(step->user_rec->steps_queued, waiting ? 1 : 0);
    EXPECT_EQ(step->group_rec->queued_count, waiting ? 1 : 0);
    EXPECT_EQ(step->class_rec->waiting_queue.find(step) != nullptr, waiting);
    EXPECT_EQ(in_globalwait(step), waiting);
    EXPECT_EQ(step->user_class_rec->steps_idle, waiting ? 1 : 0);
    EXPECT_EQ(cm::HoldList.find(step) != nullptr, c.state == Step::HOLD);
    EXPECT_EQ(step->class_rec->not_queued_queue.find(step) != nullptr, c.state == Step::NOTQUEUED);
    if (c.state == Step::DEFERRED) {
      EXPECT_EQ(step->start_time, step->stepVars()->start_date);
    }
    // A step that stays Idle changes no state, so the line is looked for only in the other rows.
    // At least one is asked for, as the number of such lines is not what is tested.
    if (c.state != Step::IDLE) {
      EXPECT_GE(log.count_containing("schedd1." + std::to_string(number) + ".0 state change"), 1);
    }
    // Out again, a held or deferred step is Idle; released, it is filed anew.
    {
      // The queues lock comes first and the step's write lock second, the order used wherever this
      // file takes both. Leaving the scope releases them in reverse.
      UpdateQueuesGuard hold("test");
      StepLockGuard lock(step, StepLockGuard::WRITE, "test");
      central->dequeue_step(step);
      EXPECT_EQ(step->state, Step::IDLE);
      EXPECT_EQ(central->deferredqueue.count(), 0);
      EXPECT_EQ(cm::HoldList.count(), 0);
      // With the hold flags or the start date left in place, the enqueue would hold or defer the
      // step again. SCHEDD_DOWN is not among the flags cleared here.
      step->flags &= ~(Step::USER_HOLD | Step::SYSTEM_HOLD);
      step->stepVars()->start_date = 0;
      central->enqueue_step(step);
    }
  }
}

// Follows one step from waiting to not queued and back, checking that the user's and the group's
// counts drop by exactly one and that the user's count comes back.
TEST_F(StepQueuesTest, AQueuedIdleStepWhoseScheddGoesDownLeavesBothQueuedCounts) {
  cmStep* step = new_step(new_job(1), "first");
  enter(step);
  ASSERT_TRUE(queued_for_user(step));
  ASSERT_EQ(step->user_rec->steps_queued, 1);
  // Opened after the first entry, so the single expected line can come only from the second
  // filing.
  LogCapture log(D_FULLDEBUG);
  step->flags |= Step::SCHEDD_DOWN;
  // The step is Idle already; the move makes it go through the filing again, and this time the
  // flag set just before turns Idle into NOTQUEUED.
  move(step, Step::IDLE);
  EXPECT_EQ(step->state, Step::NOTQUEUED);
  EXPECT_FALSE(queued_for_user(step));
  EXPECT_EQ(step->user_rec->steps_queued, 0);
  EXPECT_EQ(step->group_rec->queued_count, 0);
  EXPECT_EQ(step->user_class_rec->steps_idle, 0);
  EXPECT_FALSE(in_globalwait(step));
  EXPECT_EQ(log.count_containing("Step schedd1.1.0 enqueued NOTQUEUED"), 1);

  // Back up: out of the not-queued queue marked for a rescan, then waiting and counted again.
  step->flags &= ~static_cast<unsigned int>(Step::SCHEDD_DOWN);
  {
    UpdateQueuesGuard hold("test");
    StepLockGuard lock(step, StepLockGuard::WRITE, "test");
    central->dequeue_step(step);
    EXPECT_EQ(step->state, Step::IDLE);
    EXPECT_NE(step->cm_flags & cmStep::CM_RESCAN, 0u);
    // Between the dequeue and the enqueue the step is filed anew with its user: first out of the
    // user queues, where it still counts as not queued, then in again now that it is Idle.
    // Enqueuing alone would leave the user's side to the old filing.
    central->remove_from_user_queues(step, false);
    central->add_to_user(step);
    central->enqueue_step(step);
  }
  EXPECT_EQ(step->state, Step::IDLE);
  EXPECT_TRUE(queued_for_user(step));
  EXPECT_EQ(step->user_rec->steps_queued, 1);
}

TEST_F(StepQueuesTest, AStepReportedNotQueuedIsFiledAsNotQueued) {
  // The intake files it with its user first, as not queued; enqueuing it files it once more.
  cmStep* step = new_step(new_job(1), "first", Step::NOTQUEUED);
  enter(step);
  EXPECT_EQ(step->state, Step::NOTQUEUED);
  EXPECT_FALSE(queued_for_user(step));
  EXPECT_NE(step->user_class_rec->not_queued_queue.find(step), nullptr);
  EXPECT_NE(step->class_rec->not_queued_queue.find(step), nullptr);
  EXPECT_EQ(step->user_rec->steps_queued, 0);
}

TEST_F(StepQueuesTest, ADeferredStepIsReleasedAtItsStartTime) {
  LogCapture log(D_FULLDEBUG | D_NEGOTIATE);
  // With an interval of 0 a request for a cycle is logged but the event is not posted. The test
  // can then wait for the log line and still find the event clear at the end.
  central->Max_CM_cycle_delay = 0;
  cmStep* step = new_step(new_job(1), "first");
  // The schedd's machine is made (its name looked up, which a slow resolver can stretch to
  // seconds) before the start date is set: the entry must come within the two seconds.
  Machine* schedd = Machine::get_machine("schedd1");
  ASSERT_NE(schedd, nullptr);
  schedd->rel_ref("test");
  // Two seconds ahead: with one, a second that turns between the two lines leaves nothing to defer.
  step->stepVars()->start_date = now() + 2;
  enter(step);
  ASSERT_EQ(step->state, Step::DEFERRED);
  // The wait is for the cycle request and not for the release, because the next line expects the
  // release to be in the log already without waiting for it.
  ASSERT_TRUE(eventually([&] { return log.count_containing("DeferredQueue:process requests NEGOTIATOR CYCLE") > 0; }));
  EXPECT_EQ(log.count_containing("Released step schedd1.1.0"), 1);
  EXPECT_EQ(log.count_containing("DeferredQueue:process requests NEGOTIATOR CYCLE"), 1);
  // The log line can show up while the queue's thread is still at work, so the step's state and
  // its queues are read together under the queues lock.
  EXPECT_TRUE(under_queues_lock<bool>([&] {
    return step->state == Step::IDLE && queued_for_user(step) && step->class_rec->waiting_queue.find(step) != nullptr;
  }));
  // Counted once: the step was not in the count while deferred and is added on its release.
  EXPECT_EQ(step->user_rec->steps_queued, 1);
  EXPECT_EQ(central->deferredqueue.count(), 0);
  EXPECT_FALSE(central->negotiate_event.isPosted());
}

TEST_F(StepQueuesTest, AQueueAsksForACycleOnlyWithAPositiveIntervalAndPostsOnce) {
  // A member no longer queued: nothing changes but the request.
  cmStep* step = new_step(new_job(1), "first");
  enter(step);
  struct Case {
    int interval;
    bool posted;
  } cases[] = {{0, false}, {30, true}};
  for (const Case& c : cases) {
    LogCapture log(D_NEGOTIATE);
    // The event keeps its state from one row to the next, so it is cleared before the interval is
    // changed.
    central->negotiate_event.reset();
    central->Max_CM_cycle_delay = c.interval;
    // Two rounds over both queues give two request lines for each queue, with either interval.
    // Only the event tells the rows apart: clear with 0, posted with 30.
    for (int i = 0; i < 2; ++i) {
      central->deferredqueue.process(step);
      central->assignedqueue.process(step);
    }
    EXPECT_EQ(log.count_containing("DeferredQueue:process requests NEGOTIATOR CYCLE"), 2);
    EXPECT_EQ(log.count_containing("AssignedQueue::process requests NEGOTIATOR CYCLE"), 2);
    EXPECT_EQ(central->negotiate_event.isPosted() != 0, c.posted) << c.interval;
    EXPECT_EQ(step->state, Step::IDLE);
  }
  // The row with interval 30 leaves the event posted; it is cleared so that the request does not
  // outlast the test.
  central->negotiate_event.reset();
}

// The steps enter in a state that calls for machines, but place_on() is left out on purpose. The
// entry has to discard them and undo whatever it had counted for them by then.
TEST_F(StepQueuesTest, AStepThatShouldHoldMachinesAndHoldsNoneIsDiscarded) {
  struct Case {
    Step::state_code state;
  } cases[] = {{Step::RUNNING}, {Step::PENDING}, {Step::PREEMPTED}};
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(Step::stateName(c.state));
    LogCapture log(D_ALWAYS);
    // A new job per row, so each discarded step has its own id in the message and is the last step
    // of its job, which the final check needs.
    cmJob* job = new_job(++number);
    cmStep* step = new_step(job, "first", c.state);
    enter(step);
    const std::string id = "schedd1." + std::to_string(number) + ".0";
    EXPECT_EQ(log.count_containing(">>>> No machines assigned to pending or running step " + id + "; step discarded"), 1);
    // Counts the marked lines of the whole message, the one checked above included. A sixth would
    // mean that the step was reported more than once.
    EXPECT_EQ(log.count_containing(">>>>"), 5);
    EXPECT_EQ(step->state, Step::TERMINATED);
    EXPECT_FALSE(known(step));
    EXPECT_FALSE(with_schedd(step));
    EXPECT_FALSE(in_user_queues(step));
    // The rows share one user and one group, so a count left behind by one row would also show up
    // in the next.
    EXPECT_EQ(step->user_rec->step_count, 0);
    EXPECT_EQ(step->group_rec->step_count, 0);
    EXPECT_EQ(step->user_rec->steps_queued, 0);
    // Nothing of the state it never held stays behind.
    EXPECT_EQ(step->user_class_rec->steps_idle, 0);
    EXPECT_EQ(step->user_rec->steps_running.amount, 0);
    EXPECT_EQ(central->userpreemptedpath.count(), 0);
    EXPECT_EQ(central->systempreemptedpath.count(), 0);
    // The lookup takes the address of its key, so the id is kept in a local. Nothing is given back
    // after the find, since a null result carries no reference.
    string key = job->id();
    EXPECT_EQ(central->jobpath.find(&key), nullptr);  // its only step left
  }
}

// Checks the counters in matched pairs: what goes up when the running step enters has to come down
// by the same amount when it completes. The second step stays Idle and keeps the job active
// throughout.
TEST_F(StepQueuesTest, ARunningStepHoldsItsMachineUntilItCompletesAndCompletingTwiceChangesNothing) {
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  cmJob* job = new_job(1);
  cmStep* step = new_step(job, "first", Step::RUNNING);
  cmStep* other = new_step(job, "second");
  cmMachine* m = machine("m1");
  // The machine has to be placed before the step enters; a running step without one would be
  // discarded.
  place_on(step, m);
  step->dispatch_time = now();
  cmMachine* schedd = dynamic_cast<cmMachine*>(Machine::find_machine(const_cast<char*>("schedd1")));
  // A baseline taken before the entry, because the schedd's machine may already exist with a count
  // of its own. If it is not known yet, the baseline is 0. The later checks expect one more while
  // the step runs and the baseline again afterwards.
  const int scheduled = schedd != nullptr ? schedd->steps_scheduled.amount : 0;
  if (schedd != nullptr) schedd->rel_ref(nullptr);
  enter(step);
  enter(other);
  ASSERT_EQ(step->state, Step::RUNNING);
  EXPECT_EQ(step->run_machine_count, 1);
  EXPECT_EQ(step->run_mach[0], m);
  EXPECT_NE(m->running_steppath.find(step), nullptr);
  // running_steps and steps_running.amount are separate counters and both are checked, so that
  // neither can be missed on the way in or out.
  EXPECT_EQ(step->user_rec->running_steps, 1);
  EXPECT_EQ(step->group_rec->running_count, 1);
  EXPECT_EQ(step->user_rec->steps_running.amount, 1);
  EXPECT_EQ(step->class_rec->steps_running.amount, 1);
  EXPECT_EQ(step->schedd_machine->steps_scheduled.amount, scheduled + 1);
  EXPECT_EQ(log.count_containing("Adding to job attributes machine.first and m1"), 1);
  // The fetched element is the caller's to give back, through deallocate() and not delete. The
  // smart pointer does so even if the ASSERT below leaves the test early.
  std::unique_ptr<Element, void (*)(Element*)> where(job->fetch("machine.first"), [](Element* e) {
    if (e != nullptr) e->deallocate();
  });
  ASSERT_NE(where.get(), nullptr);
  string machine_name;
  where->to_string(machine_name);
  EXPECT_STREQ(machine_name.chars(), "m1");

  step->completion_code = 0;
  move(step, Step::COMPLETED);
  EXPECT_EQ(m->running_steppath.find(step), nullptr);
  EXPECT_EQ(step->run_machine_count, 0);
  EXPECT_EQ(first_node_machines(step), 0);
  EXPECT_EQ(step->user_rec->running_steps, 0);
  EXPECT_EQ(step->group_rec->running_count, 0);
  EXPECT_EQ(step->user_rec->steps_running.amount, 0);
  EXPECT_EQ(step->schedd_machine->steps_scheduled.amount, scheduled);
  EXPECT_NE(cm::CompletedList.find(step), nullptr);
  EXPECT_FALSE(queued_for_user(step));
  EXPECT_EQ(step->user_rec->steps_queued, 1);  // the waiting second step
  EXPECT_GT(step->completion_time, 0);
  // The job began with two active steps; the completed one is taken off once and the waiting one
  // remains.
  EXPECT_EQ(job->active_steps, 1);

  // The second report of the end finds the step completed: nothing moves.
  const int completion_time = step->completion_time;
  // Copies of both times, taken before the second report, show below whether it stamped the step
  // again.
  const struct timeval changed = step->state_change_time;
  {
    UpdateQueuesGuard hold("test");
    StepLockGuard lock(step, StepLockGuard::WRITE, "test");
    // Enqueued directly, without a dequeue first, as a repeated report would find it: the state is
    // COMPLETED and the step is on the completed list already.
    central->enqueue_step(step);
  }
  EXPECT_EQ(log.count_containing("Step schedd1.1.0 already COMPLETED"), 1);
  EXPECT_EQ(cm::CompletedList.count(), 1);
  EXPECT_EQ(job->active_steps, 1);
  EXPECT_EQ(step->completion_time, completion_time);
  EXPECT_EQ(step->state_change_time.tv_sec, changed.tv_sec);
  // The microseconds are compared as well, since a new stamp within the same second would leave
  // tv_sec unchanged.
  EXPECT_EQ(step->state_change_time.tv_usec, changed.tv_usec);
  EXPECT_EQ(step->last_queued_state, Step::COMPLETED);
}

// Going from running back to Idle has to undo both ends of the link between step and partition,
// along with the marks on the step, and take the machine away from the step and its node.
TEST_F(StepQueuesTest, AVacatedTorusStepBackToIdleLeavesItsPartitionAndItsReshapeMark) {
  cmJob* job = new_job(1);
  cmStep* step = new_step(job, "torus", Step::RUNNING);
  step->mode = Step::ORBIS;
  cmMachine* m = machine("m1");
  place_on(step, m);
  step->dispatch_time = now();
  enter(step);
  ASSERT_EQ(step->run_machine_count, 1);
  auto* partition = new cmObPartition(nullptr);
  partition->partition_id = "P1";
  // The test's own reference keeps the partition alive after the step lets go of it, so that its
  // fields can still be read.
  partition->get_ref("test");
  {
    StepLockGuard lock(step, StepLockGuard::WRITE, "test");
    step->obPartition(partition);
    // The link back from the partition is set by hand, so that there is something to clear at both
    // ends.
    partition->step = step;
    step->partition_assigned = 1;
    step->torus_transformed = 1;
  }
  // One reference is the test's and the other the step's. After the move only the test's may be
  // left.
  EXPECT_EQ(partition->display_ref(), 2);
  move(step, Step::IDLE);
  EXPECT_EQ(step->partition, nullptr);
  EXPECT_EQ(partition->step, nullptr);
  EXPECT_EQ(partition->display_ref(), 1);
  EXPECT_EQ(step->partition_assigned, 0);
  EXPECT_EQ(step->torus_transformed, 0);
  EXPECT_EQ(step->run_machine_count, 0);
  EXPECT_EQ(first_node_machines(step), 0);
  // The last reference known here is given up, so the partition must not be used beyond this line.
  partition->rel_ref("test");
}

// An empty preempting_step_id files the step on the user path, any other on the system path. Both
// rows run the full circle of running, preempted, running and completed on the same machine.
TEST_F(StepQueuesTest, APreemptedStepHoldsItsInitiatorsOnThePathOfItsKind) {
  struct Case {
    const char* preempting;  // empty: a user asked
    const char* missed;      // the path tried first in vain, or null
  } cases[] = {{"", "dequeue_systempreempted returned 0, step not found"}, {"other.1.0", nullptr}};
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preempting);
    const bool by_user = *c.preempting == '\0';
    cmMachine* m = machine("m1");
    // The last argument, 2, is the number that must turn up in the machine's preempted_initiators,
    // so the test also shows that the count follows the step's size and not the number of steps.
    cmStep* step = intake_->new_step(new_job(++number), "first", Step::RUNNING, 2);
    place_on(step, m);
    step->dispatch_time = now();
    enter(step);
    ASSERT_EQ(step->state, Step::RUNNING);
    LogCapture log(D_FULLDEBUG);
    // Has to be set before the move, as the path is chosen while the step is being filed as
    // preempted.
    step->preempting_step_id = c.preempting;
    move(step, Step::PREEMPTED);
    EXPECT_EQ(m->preempted_initiators, 2);
    EXPECT_EQ(log.count_containing("enqueue_step_preempted: preempted_initiators incremented to 2 on machine m1"), 1);
    EXPECT_EQ(central->userpreemptedpath.count(), by_user ? 1 : 0);
    EXPECT_EQ(central->systempreemptedpath.count(), by_user ? 0 : 1);
    EXPECT_EQ(step->user_rec->user_preempted_steps_queued, by_user ? 1 : 0);
    EXPECT_EQ(step->group_rec->sys_preempted_steps_queued, by_user ? 0 : 1);
    EXPECT_EQ(m->running_steppath.find(step), nullptr);
    EXPECT_EQ(step->user_rec->running_steps, 0);

    move(step, Step::RUNNING);
    EXPECT_EQ(m->preempted_initiators, 0);
    EXPECT_EQ(central->userpreemptedpath.count() + central->systempreemptedpath.count(), 0);
    EXPECT_EQ(step->user_rec->user_preempted_steps_queued + step->user_rec->sys_preempted_steps_queued, 0);
    // On the way back the system path is tried first. For the step preempted by a user that search
    // fails and is logged once before the user path yields it; the other row finds its step at
    // once and logs no miss.
    EXPECT_EQ(log.count_containing("dequeue_systempreempted returned 0, step not found"), c.missed != nullptr ? 1 : 0);
    EXPECT_NE(m->running_steppath.find(step), nullptr);
    EXPECT_EQ(step->user_rec->running_steps, 1);
    // Frees m1 for the next row, which shares the machine, the user and the group and expects
    // their counters to start from zero.
    move(step, Step::COMPLETED);
  }
}

// A wait status of 256 is hex 100, exit code 1 in the high byte, so the attribute is 1. Status 9
// and the special 1001 are kept as they are. REMOVED gives 1001 and NOTRUN 1002, whatever the
// completion code. The name "9lives", which starts with a digit, gets no attribute.
TEST_F(StepQueuesTest, AFinishedStepLeavesItsReturnCodeToItsJob) {
  struct Case {
    const char* name;
    Step::state_code state;
    int completion_code;
    int attribute;  // -1: none
  } cases[] = {
      {"alpha", Step::COMPLETED, 256, 1},  {"beta", Step::COMPLETED, 9, 9},   {"gamma", Step::COMPLETED, 1001, 1001},
      {"delta", Step::REMOVED, 0, 1001},   {"eps", Step::NOTRUN, 0, 1002},    {"9lives", Step::COMPLETED, 256, -1},
  };
  cmJob* job = new_job(1);
  std::vector<cmStep*> steps;
  // Filled in the order of the table, so that steps[i] belongs to cases[i] in the loop below. All
  // the steps are made before the first one enters.
  for (const Case& c : cases) steps.push_back(new_step(job, c.name));
  for (cmStep* step : steps) enter(step);
  LogCapture log(D_NEGOTIATE);
  for (size_t i = 0; i < steps.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    steps[i]->completion_code = c.completion_code;
    move(steps[i], c.state);
    // The return code is stored with the job under the bare step name, without a prefix such as
    // the one in "machine.first".
    Element* value = job->fetch(c.name);
    if (c.attribute < 0) {
      EXPECT_EQ(value, nullptr);
      continue;
    }
    ASSERT_NE(value, nullptr);
    // Preset to a value that no row expects, so a conversion that writes nothing cannot pass as a
    // return code.
    int rc = -1;
    EXPECT_NE(value->to_int(rc), 0);
    EXPECT_EQ(rc, c.attribute);
    // The job hands the element over to the caller, so each pass gives it back. The row without an
    // attribute has nothing to return and goes on earlier.
    value->deallocate();
  }
  EXPECT_EQ(log.count_containing("step schedd1.1.0 is COMPLETED, step name is alpha, wait status is 100 (hex), rc is 1"),
            1);
  EXPECT_EQ(log.count_containing("is COMPLETED, step name is"), 5);
}

// Step b depends on the return code of a. While a is unfinished the condition can be neither true
// nor false, so b is filed as not queued; when a ends with 0, "a == 0" holds and b is queued
// without a move of its own.
TEST_F(StepQueuesTest, ACompletedStepReleasesTheStepsThatWaitedForIt) {
  LogCapture log(D_FULLDEBUG);
  cmJob* job = new_job(1);
  cmStep* a = new_step(job, "a");
  cmStep* b = new_step(job, "b");
  b->dependency = "a == 0";
  // The count goes with the dependency text, and both are set by hand before b enters.
  b->dependency_count = 1;
  enter(a);
  enter(b);
  ASSERT_EQ(b->state, Step::NOTQUEUED);
  EXPECT_EQ(log.count_containing("Step schedd1.1.1 not queued; dependency cannot yet be determined"), 1);
  // Only a is counted here, since b is not queued. The same check at the end also expects 1, but
  // by then a has left the count and b has joined it.
  EXPECT_EQ(b->user_rec->steps_queued, 1);

  a->completion_code = 0;
  move(a, Step::COMPLETED);
  EXPECT_EQ(log.count_containing("Step schedd1.1.1 to be queued; dependency TRUE"), 1);
  EXPECT_EQ(b->state, Step::IDLE);
  EXPECT_EQ(b->flags & Step::UNRESOLVED_DEPENDENCY, 0u);
  EXPECT_TRUE(queued_for_user(b));
  EXPECT_NE(b->class_rec->waiting_queue.find(b), nullptr);
  EXPECT_EQ(b->class_rec->not_queued_queue.find(b), nullptr);
  EXPECT_EQ(b->user_rec->steps_queued, 1);
}

TEST_F(StepQueuesTest, AJobWithoutActiveStepsIsTerminatedAfterTheRemoveCompletedInterval) {
  ASSERT_EQ(QmConfig::this_cluster->negotiator_remove_completed(), 2);
  // Puts the 2 seconds read from the configuration in place of the fixture's hour as the second
  // delay, the one that inactive jobs wait out here. The other two keep their hour and stay out of
  // the way.
  central->set_queue_delays(3600, QmConfig::this_cluster->negotiator_remove_completed(), 3600);
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  cmJob* job = new_job(1);
  cmStep* first = new_step(job, "first");
  cmStep* second = new_step(job, "second");
  enter(first);
  enter(second);
  move(first, Step::COMPLETED);
  // One finished step is not enough: the second is still active, so the job may not be on the
  // inactive queue yet.
  EXPECT_EQ(log.count_containing("Job schedd1.1 enqueued inactive"), 0);
  move(second, Step::REMOVED);
  EXPECT_EQ(log.count_containing("Job schedd1.1 enqueued inactive"), 1);
  string key = job->id();
  // Each try that still finds the job gives its reference back at once; references piled up by the
  // polling would keep the job from going away. After that the pointer is only compared with null.
  ASSERT_TRUE(eventually([&] {
    cmJob* found = central->jobpath.find(&key);
    if (found != nullptr) found->rel_ref(nullptr);
    return found == nullptr;
  }));
  EXPECT_EQ(log.count_containing("Terminating job schedd1.1"), 1);
  EXPECT_TRUE(under_queues_lock<bool>([&] {
    return first->state == Step::TERMINATED && second->state == Step::TERMINATED && !known(first) && !known(second);
  }));
  EXPECT_EQ(cm::CompletedList.count(), 0);
  EXPECT_EQ(central->inactivequeue.count(), 0);
}

// The job is put on the queue by hand with no step in it. Processing has to take it off the queue
// without terminating anything, and a second call has to notice that it is gone.
TEST_F(StepQueuesTest, AnInactiveJobWithoutStepsIsOnlyLogged) {
  LogCapture log(D_ALWAYS);
  cmJob* job = new_job(1);
  {
    // The guard covers only the enqueue; process() is called after it has been released.
    UpdateQueuesGuard hold("test");
    ASSERT_EQ(central->inactivequeue.enqueue(job), 1);
  }
  EXPECT_EQ(central->inactivequeue.process(job), 0);
  EXPECT_EQ(log.count_containing("Job schedd1.1 was not terminated because no steps could be found."), 1);
  EXPECT_EQ(central->inactivequeue.count(), 0);
  // Not queued any more: a second call changes nothing and logs nothing.
  EXPECT_EQ(central->inactivequeue.process(job), 0);
  EXPECT_EQ(log.count_containing("was not terminated"), 1);
}

class AssignedStepsTest : public StepQueuesTest {
 protected:
  // An idle step of its own job that holds the machines (one node instance each), on the
  // assigned queue.
  cmStep* holding(int number, std::vector<cmMachine*> on) {
    cmStep* step = new_step(new_job(number), "first");
    UiListCursor cursor = nullptr;
    // Raised before the step enters, so that its single node can take one instance for each
    // machine. With {m1, m1} that makes two instances on the same machine.
    step->nodes().next(cursor)->max_instances = static_cast<int>(on.size());
    // Entered before the guards below are taken; nowhere in this file is enter() called with the
    // queues lock held.
    enter(step);
    UpdateQueuesGuard hold("test");
    StepLockGuard lock(step, StepLockGuard::WRITE, "test");
    for (size_t i = 0; i < on.size(); ++i) {
      {
        // The machine's lock is taken inside the step's and held only for this call, whose result
        // is not needed.
        MachineLockGuard machine_lock(on[i], "test");
        on[i]->get_runclass(step->class_rec);
      }
      place_on(step, on[i]);
      // The array, the count and first_machine are filled by hand and have to agree with the
      // machines placed on the node, because the release tests check that both sides are emptied.
      // The list must not be empty, since on[0] is read below.
      step->run_mach[i] = on[i];
    }
    step->run_machine_count = static_cast<int>(on.size());
    step->first_machine = on[0];
    // An EXPECT, because an ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(central->assignedqueue.enqueue(step), 1);
    return step;
  }
};

TEST_F(AssignedStepsTest, AStepThatDidNotGetItsMinimumInTimeGivesItsMachinesBack) {
  LogCapture log(D_FULLDEBUG | D_NEGOTIATE);
  central->Max_CM_cycle_delay = 0;
  // Shortened before the step is put on the queue, so that it gives up after one second and not
  // after the fixture's delay.
  central->assignedqueue.set_delay(1);
  cmStep* step = holding(1, {machine("m1")});
  ASSERT_TRUE(eventually([&] { return log.count_containing("AssignedQueue::process requests NEGOTIATOR CYCLE") == 1; }));
  EXPECT_EQ(log.count_containing("Released processors held by step schedd1.1.0"), 1);
  // Both records of the held machine, the one on the step and the one on its node, have to be
  // empty when read under a single lock, and the step has to be waiting again.
  EXPECT_TRUE(under_queues_lock<bool>([&] {
    return step->state == Step::IDLE && step->run_machine_count == 0 && first_node_machines(step) == 0 &&
           step->run_mach[0] == nullptr && queued_for_user(step) && step->class_rec->waiting_queue.find(step) != nullptr;
  }));
  EXPECT_EQ(step->user_class_rec->steps_idle, 1);
  EXPECT_EQ(central->assignedqueue.count(), 0);
  EXPECT_FALSE(central->negotiate_event.isPosted());
}

TEST_F(AssignedStepsTest, ReleasingAMachineRequeuesEachStepThatHoldsIt) {
  LogCapture log(D_FULLDEBUG);
  cmMachine* m1 = machine("m1");
  cmMachine* m2 = machine("m2");
  cmStep* twice = holding(1, {m1, m1});
  cmStep* elsewhere = holding(2, {m2});
  // Cleared first, so that finding it set later shows that the release asked for the rescan and
  // not some earlier filing.
  twice->class_rec->flags &= ~ClassRec::RESCAN_ON;
  // get_ref() returns the count with the new reference included, so 1 is taken off to get the
  // count before the call, and the extra reference is given back on the next line. The same
  // reading at the end has to give the same number.
  const int references = twice->get_ref(nullptr) - 1;
  twice->rel_ref(nullptr);
  central->release_assigned(m1);
  // Named twice, requeued twice.
  EXPECT_EQ(log.count_containing("dequeue_step schedd1.1.0."), 2);
  EXPECT_EQ(twice->state, Step::IDLE);
  EXPECT_EQ(twice->run_machine_count, 0);
  EXPECT_EQ(first_node_machines(twice), 0);
  EXPECT_TRUE(queued_for_user(twice));
  EXPECT_NE(twice->class_rec->flags & ClassRec::RESCAN_ON, 0u);
  EXPECT_GT(twice->rescan_stamp, 0.0);
  EXPECT_EQ(central->assignedqueue.count(), 1);
  // A step that holds another machine stays on the queue and keeps what it holds, on the step as
  // well as on its node.
  EXPECT_EQ(elsewhere->run_machine_count, 1);
  EXPECT_EQ(first_node_machines(elsewhere), 1);
  EXPECT_EQ(log.count_containing("dequeue_step schedd1.2.0."), 0);
  // The scan's references are all given back.
  EXPECT_EQ(twice->get_ref(nullptr) - 1, references);
  twice->rel_ref(nullptr);
  // A machine no step holds: only the lock.
  central->release_assigned(machine("m3"));
  EXPECT_EQ(central->assignedqueue.count(), 1);
}

TEST_F(AssignedStepsTest, AMachineWhoseStartTurnedFalseGivesItsAssignedStepsBackAtItsNextReport) {
  // A new reading of the configuration files, as a reconfiguration makes it.
  auto configure = [&](const std::string& admin) {
    files->write(kKeywords, admin);
    std::string problem;
    EXPECT_TRUE(files->install(&problem)) << problem;
  };
  configure("[machine m1]\nclass = small small\n");
  cmMachine* m1 = machine("m1");
  // A separate object that bears the name of the table's machine and serves only as the content of
  // the report. The test holds a reference to it until both reports have been sent.
  Machine* report = new Machine(string("m1"));
  report->get_ref(nullptr);
  report->set_startd_state(string("Idle"));
  report->set_startd_configtime(100);
  ReportChannel channel;
  ASSERT_EQ(m1->startdInfo(channel.send_machine(report)), 1);
  // The server path is updated outside this thread, so the flag can be trusted only once no update
  // is outstanding.
  ASSERT_TRUE(eventually([&] { return cmMachine::serverpath_updates_outstanding() == 0; }));
  ASSERT_TRUE(m1->has_flag(cmMachine::ON_SERVERPATH));
  cmStep* step = holding(1, {m1});

  // A reconfiguration turns START false; the machine's next report takes it off the server path.
  configure("[machine m1]\nclass = small small\nSTART = F\n");
  // Run again under the machine's own name, so that the new stanza reaches m1 before the next
  // report is handled.
  m1->init(m1->name());
  LogCapture log(D_ALWAYS | D_MACHINE);
  // The very same report as before. Only the configuration has changed, so what follows is due to
  // START and not to the machine's state.
  ASSERT_EQ(m1->startdInfo(channel.send_machine(report)), 1);
  EXPECT_TRUE(log.wait_for("Deleting machine m1 from server list "));
  // The lock is taken anew for each try and released in between; holding it over the whole wait
  // would block the thread that has to empty the queue.
  EXPECT_TRUE(eventually([&] {
    return under_queues_lock<bool>([&] { return central->assignedqueue.count() == 0; });
  }));
  EXPECT_TRUE(under_queues_lock<bool>([&] {
    return step->state == Step::IDLE && step->run_machine_count == 0 && first_node_machines(step) == 0;
  }));
  EXPECT_TRUE(eventually([&] { return cmMachine::serverpath_updates_outstanding() == 0; }));
  EXPECT_FALSE(m1->has_flag(cmMachine::ON_SERVERPATH));
  central->serverpath.do_clear();
  report->rel_ref(nullptr);
}

TEST_F(StepQueuesTest, OnlyTheBaseSchedulerFilesARunningStepOnTheWallClockQueues) {
  struct Case {
    const char* what;
    bool external;
    int on_queue;
  } cases[] = {{"test scheduler", false, 1}, {"external scheduler", true, 0}};
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.external) {
      // The fixture's scheduler is deleted before its place is taken, so that central does not
      // lose the only pointer to it.
      delete central->scheduler;
      central->scheduler = new API_scheduler;
    }
    cmStep* step = new_step(new_job(++number), "first", Step::RUNNING);
    place_on(step, machine("m1"));
    step->dispatch_time = now();
    // Gives the step a hard limit, the reason to file it on the wall clock queue at all. It is far
    // enough off not to run out during the test.
    step->stepVars()->wall_clock_limit.hard = 600;
    enter(step);
    ASSERT_EQ(step->state, Step::RUNNING);
    EXPECT_EQ(central->wallclockhardqueue.count(), c.on_queue);
    {
      // Taken off by hand, so that the next row's count starts from 0; a step left over from the
      // first row would make the second fail.
      UpdateQueuesGuard hold("test");
      central->wallclockhardqueue.dequeue(step);
    }
  }
}

// Each call starts from the same step, Idle and filed, and brings about one contradiction between
// its state and the queues. The calls run in a child process, so neither the end of the process
// nor the changed state reaches the next row.
TEST_F(StepQueuesTest, InconsistentFilingEndsTheDaemon) {
  cmStep* step = new_step(new_job(1), "first");
  enter(step);
  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] {
         // Pending calls for machines, and the count says there are none; the dequeue has to stop
         // at that contradiction.
         step->state = Step::PENDING;
         step->run_machine_count = 0;
         central->dequeue_step(step);
       },
       "No processors assigned to pending step schedd1.1.0"},
      {[&] {
         // The state says hold, but neither hold flag is set on the step, so there is no ground to
         // file it as held.
         step->state = Step::HOLD;
         central->enqueue_step(step);
       },
       "Step schedd1.1.0 cannot be enqueued hold."},
      {[&] {
         // Deferred without a start date: there is no time at which the step could be released.
         step->state = Step::DEFERRED;
         central->enqueue_step(step);
       },
       "Step schedd1.1.0 cannot be enqueued deferred."},
      {[&] {
         // The number 4 in the expected message is the value of this state, so the message changes
         // if the state codes are renumbered.
         step->state = Step::COMPLETE_PENDING;
         central->enqueue_step(step);
       },
       "Step schedd1.1.0 has been enqueued in unrecognizable state 4."},
      {[&] {
         step->state = Step::TERMINATED;
         central->dequeue_step(step);
       },
       "Step schedd1.1.0 already terminated."},
      {[&] { central->enqueue_step(step); }, "Step schedd1.1.0 already in global wait queue."},
      {[&] {
         // The list is empty and the last argument null, so there is nothing against which the
         // step could be checked.
         Vector<cmStep*> list(0, 5);
         cm::check_machine_assigned(step, &list, nullptr);
       },
       "Invalid entry to check_machine_assigned ("},
  };
  for (const Case& c : cases) {
    ChildResult result = run_in_child(c.call);
    // The exit status alone would also fit an unrelated failure, so the text of the message is
    // checked as well.
    EXPECT_EQ(result.status, 1) << c.message;
    EXPECT_NE(result.error.find(c.message), std::string::npos) << result.error;
  }
  EXPECT_EQ(step->state, Step::IDLE);  // the parent's step is untouched
}

// The torus step counts follow a torus step (mode ORBIS, as job_type = orbis makes it) through the
// queues while the torus machine's manager is there: counted when it enters, as running while it
// runs, no longer once it left; a step of another mode is not counted.
TEST_F(StepQueuesTest, TheQueuesCountTorusStepsForTheTorusMachine) {
  // Has to be there before the first step enters, as the counts are kept only while the manager
  // exists.
  central->ob_manager = new cmObManager();
  auto counts = [&] {
    // Starting from -1 makes an answer that was not filled in visible. The string gives the total
    // first and then the running steps: "2 1" means two torus steps, one of them running.
    int total = -1, running = -1;
    central->ob_manager->getObJobCounts(total, running);
    return std::to_string(total) + " " + std::to_string(running);
  };
  cmJob* torus = new_job(1);
  cmStep* waiting = new_step(torus, "waiting");
  waiting->mode = Step::ORBIS;
  enter(waiting);
  EXPECT_EQ(counts(), "1 0");
  cmStep* plain = new_step(new_job(2), "plain");
  enter(plain);
  EXPECT_EQ(counts(), "1 0");

  cmStep* running = new_step(torus, "running", Step::RUNNING);
  running->mode = Step::ORBIS;
  place_on(running, machine("m1"));
  running->dispatch_time = now();
  enter(running);
  EXPECT_EQ(counts(), "2 1");
  move(running, Step::COMPLETED);
  // Completion ends the running count only. The step stays in the total until it is terminated, as
  // the last count below shows.
  EXPECT_EQ(counts(), "2 0");
  move(waiting, Step::REMOVED);
  move(running, Step::TERMINATED);
  move(waiting, Step::TERMINATED);
  EXPECT_EQ(counts(), "0 0");
  // The plain step is still known, and dropping the intake terminates it while the manager is
  // there. Only then is the manager deleted and the pointer cleared, so that the teardown does not
  // meet a dangling one.
  intake_.reset();
  delete central->ob_manager;
  central->ob_manager = nullptr;
}

}  // namespace
