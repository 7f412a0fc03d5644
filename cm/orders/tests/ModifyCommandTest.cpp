// The modify command's checks and changes on steps filed in one cm object (ann's jobs of the schedd
// "localhost", the order peer as that schedd): who may ask for what in which state, the refusal
// codes and the change each type makes, the wall-clock queues, the gang cells and the system
// preemption by an unpreemptable step. "root" is the administrator, "bob" another user.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "LogCapture.h"
#include "StepCommandFixture.h"
#include "TestScheduler.h"
#include "ClassRec.h"
#include "UserCmd.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmReservation.h"
#include "cmStep.h"
#include "qm/DebugFlags.h"
#include "qm/Element.h"
#include "qm/NodeSchedule.h"
#include "qm/ResourceReq.h"
#include "qm/StepVars.h"
#include "qm/Stream.h"
#include "qm/Task.h"

namespace {

using Modify = ModifyJobInboundTransaction;

// Runs requests straight through modify_step, with no peer. The helper modify sets the requester
// and the type by hand and hands back what the command left behind; the two code overloads wrap an
// int or a string value and keep just the refusal code. Steps come ready filed from entered, or
// are built through intake_ when a test has to set limits or tasks before the step is filed.
class ModifyCommandTest : public StepCommandTest {
 protected:
  // Holds copies of the command's results, since the command and its stream end with the helper.
  // The word is the request's type plus the bits that modify_step adds to it.
  struct Outcome {
    int code;
    std::string name;
    bool forward;
    int word;
  };
  // The checks and the change of one request, under the locks do_command takes; value is freed.
  Outcome modify(cmStep* s, const char* user, int type, Element* value) {
    datum buffer{nullptr, 0};
    QmStream stream(&buffer, NetStream::ENCODE);
    Modify command(stream, nullptr);
    command.user_name = user;
    command.modify_type = type;
    // The word starts as the bare type, so whatever else a test finds in Outcome::word was added
    // by modify_step.
    command.type_word = type;
    int code = 0;
    {
      // The inner scope ends both locks before the value is freed and the results are copied out.
      UpdateQueuesGuard queues("test");
      StepLockGuard lock(s, StepLockGuard::WRITE, "test");
      code = command.modify_step(s, value);
    }
    // The value is freed on a refusal too, so a caller hands over a fresh element per request and
    // must not use it afterwards.
    value->deallocate();
    return {code, command.refused_name.chars(), command.forward, command.type_word};
  }
  // A literal 0 picks this overload, because int matches it exactly while the string overload
  // would need a conversion to a null pointer.
  int code(cmStep* s, const char* user, int type, int value) {
    return modify(s, user, type, Element::allocate_int(value)).code;
  }
  int code(cmStep* s, const char* user, int type, const char* value) {
    return modify(s, user, type, Element::allocate_string(string(value))).code;
  }
};

// Some rows break two rules at once and so fix the order of the checks. Ann's WCLIMIT_ADD_MIN on
// an idle step fails for her rights and for the state, and the answer is the missing right; the
// same request from root gets as far as MODIFY_NOT_RUNNING.
TEST_F(ModifyCommandTest, WhoMayAskAndInWhichState) {
  cmStep* idle = entered(Step::IDLE);
  cmStep* running = entered(Step::RUNNING);
  struct Case {
    cmStep* step;
    const char* user;
    int type;
    int expected;
  } cases[] = {
      {idle, "ann", Modify::ACCOUNT_NO, Modify::MODIFY_OK},
      {running, "ann", Modify::ACCOUNT_NO, Modify::MODIFY_NOT_IDLE},
      {idle, "bob", Modify::ACCOUNT_NO, Modify::MODIFY_NOT_OWNER},
      {idle, "ann", Modify::SYSPRIO, Modify::MODIFY_NOT_ADMINISTRATOR},
      {running, "ann", Modify::PREEMPTABLE, Modify::MODIFY_NOT_ADMINISTRATOR},
      {idle, "ann", Modify::WCLIMIT_ADD_MIN, Modify::MODIFY_NOT_ADMINISTRATOR},
      {idle, "root", Modify::WCLIMIT_ADD_MIN, Modify::MODIFY_NOT_RUNNING},
      {idle, "root", Modify::OB_SIZE, Modify::MODIFY_NOT_TORUS},
  };
  for (const Case& c : cases) {
    // The account number needs a string element; the other types in the table take the integer 5.
    Outcome out = c.type == Modify::ACCOUNT_NO ? modify(c.step, c.user, c.type, Element::allocate_string(string("a9")))
                                               : modify(c.step, c.user, c.type, Element::allocate_int(5));
    EXPECT_EQ(out.code, c.expected) << id(c.step) << " " << c.user << " " << Modify::keyword(c.type);
    // The refused name is compared for refusals alone; in this table it is the id of the step, not
    // of the user.
    if (out.code != Modify::MODIFY_OK) {
      EXPECT_EQ(out.name, id(c.step));
    }
  }
  EXPECT_EQ(std::string(idle->stepVars()->account.chars()), "a9");
  EXPECT_EQ(std::string(running->stepVars()->account.chars()), "");

  // A terminating step is refused after the permission test.
  for (Step::state_code state : {Step::COMPLETED, Step::REMOVE_PENDING, Step::CANCELED}) {
    cmStep* s = entered(Step::IDLE);
    // The step is filed as Idle first and then moved, so a fresh one is needed for each state of
    // the loop.
    intake_->move(s, state);
    EXPECT_EQ(code(s, "root", Modify::SYSPRIO, 5), Modify::MODIFY_TERMINATING) << Step::stateName(state);
    EXPECT_EQ(code(s, "root", Modify::ACCOUNT_NO, "x"), Modify::MODIFY_TERMINATING);
    EXPECT_EQ(code(s, "ann", Modify::SYSPRIO, 5), Modify::MODIFY_NOT_ADMINISTRATOR);
  }
}

// Size, shape and partition exclude each other: setting one clears what the others held. The test
// walks from partition p1 to shape 2x2x1, to partition p2 and to size 32, and looks at the cleared
// members after the steps.
TEST_F(ModifyCommandTest, TorusRequestsAndPreemptable) {
  cmStep* torus = entered(Step::IDLE, {}, Step::ORBIS);
  StepVars* vars = torus->stepVars();
  vars->ob_partition = "p1";
  EXPECT_EQ(code(torus, "ann", Modify::OB_SIZE, 0), Modify::MODIFY_BAD_SIZE);
  EXPECT_EQ(code(torus, "ann", Modify::OB_SHAPE, "2x2"), Modify::MODIFY_BAD_SHAPE);
  EXPECT_EQ(code(torus, "ann", Modify::OB_SHAPE, "2x0x1"), Modify::MODIFY_BAD_SHAPE);
  EXPECT_EQ(std::string(vars->ob_partition.chars()), "p1") << "a refusal changes nothing";
  // The size is set by hand beside partition p1, so that the accepted shape has two values to
  // clear: the size goes to 0 and the partition to empty.
  vars->ob_size = 16;
  EXPECT_EQ(code(torus, "ann", Modify::OB_SHAPE, "2x2x1"), Modify::MODIFY_OK);
  EXPECT_EQ(vars->ob_shape[0], 2);
  EXPECT_EQ(vars->ob_shape[1], 2);
  EXPECT_EQ(vars->ob_shape[2], 1);
  EXPECT_EQ(vars->ob_size, 0);
  EXPECT_EQ(std::string(vars->ob_partition.chars()), "");
  EXPECT_EQ(code(torus, "ann", Modify::OB_CONNECTION, 2), Modify::MODIFY_BAD_CONNECTION);
  EXPECT_EQ(code(torus, "ann", Modify::OB_CONNECTION, 3), Modify::MODIFY_OK);
  EXPECT_EQ(vars->ob_connection, StepVars::OB_PREFER_TORUS);
  EXPECT_EQ(code(torus, "ann", Modify::OB_PARTITION, ""), Modify::MODIFY_EMPTY_PARTITION);
  EXPECT_EQ(code(torus, "ann", Modify::OB_PARTITION, "p2"), Modify::MODIFY_OK);
  EXPECT_EQ(vars->ob_shape[0], 0);
  EXPECT_EQ(code(torus, "ann", Modify::OB_SIZE, 32), Modify::MODIFY_OK);
  EXPECT_EQ(vars->ob_size, 32);
  EXPECT_EQ(std::string(vars->ob_partition.chars()), "");
  EXPECT_EQ(code(torus, "ann", Modify::OB_ROTATE, 0), Modify::MODIFY_OK);
  EXPECT_EQ(vars->ob_rotate, 0);

  // The start value is 0 and the request asks for 1, so a change made despite the refusal would
  // show. The code is the same MODIFY_NOT_TORUS that a plain step gets for a torus request.
  torus->preemptable = 0;
  EXPECT_EQ(code(torus, "root", Modify::PREEMPTABLE, 1), Modify::MODIFY_NOT_TORUS);
  EXPECT_EQ(torus->preemptable, 0);
  cmStep* plain = entered(Step::RUNNING);
  // A nonzero request is stored as 1, not as the 5 that was sent.
  Outcome five = modify(plain, "root", Modify::PREEMPTABLE, Element::allocate_int(5));
  EXPECT_EQ(five.code, Modify::MODIFY_OK);
  EXPECT_TRUE(five.forward);
  EXPECT_EQ(plain->preemptable, 1);
  EXPECT_EQ(code(plain, "root", Modify::PREEMPTABLE, 0), Modify::MODIFY_OK);
  EXPECT_EQ(plain->preemptable, 0);
}

TEST_F(ModifyCommandTest, ConsumablesAreAddedToEveryTaskButAParallelMasterOrSet) {
  // The step is built by hand and entered further down, because its tasks must be in place before
  // it is filed.
  cmStep* s = intake_->new_step(intake_->new_job(++jobs_, "localhost"), "first");
  s->mode = Step::PARALLEL;
  UiListCursor cursor = nullptr;
  Node* node = s->nodes().next(cursor);
  UiListCursor tasks = nullptr;
  // The task that the step already has becomes the master; the worker with one CPU requirement is
  // added beside it.
  node->tasks().next(tasks)->parallel_type = Task::MASTER;
  Task* worker = new Task;
  worker->parallel_type = Task::PARALLEL;
  worker->addResourceReq(new QmResourceReq(string("consumablecpus"), 1));
  node->addTask(worker);
  intake_->enter(s);
  // The cursor goes back to null so that the walk starts again at the first task, the master.
  tasks = nullptr;
  Task* master = node->tasks().next(tasks);

  // Memory amounts travel as 64-bit elements, so the int overload of code does not fit here.
  EXPECT_EQ(modify(s, "ann", Modify::CONSUMABLE_MEMORY, Element::allocate_int64(512)).code, Modify::MODIFY_OK);
  EXPECT_EQ(master->resourceReqs().count(), 0);
  ASSERT_NE(worker->getResourceReq("ConsumableMemory"), nullptr);
  EXPECT_EQ(worker->getResourceReq("ConsumableMemory")->amount, 512);
  EXPECT_EQ(s->recreate_step_vector, 1);

  EXPECT_EQ(code(s, "ann", Modify::CONSUMABLE_CPUS, 4), Modify::MODIFY_OK);
  // The two are the CPU requirement from the set-up and the memory added above. A third would mean
  // that the differently spelled name had been taken for a new resource.
  EXPECT_EQ(worker->resourceReqs().count(), 2) << "the existing requirement is set, whatever its case";
  EXPECT_EQ(worker->getResourceReq("consumablecpus")->amount, 4);
  // Values the books cannot take are refused and change nothing.
  EXPECT_EQ(code(s, "ann", Modify::CONSUMABLE_CPUS, -1), Modify::MODIFY_INVALID_VALUE);
  EXPECT_EQ(modify(s, "ann", Modify::CONSUMABLE_MEMORY, Element::allocate_int64(0)).code,
            Modify::MODIFY_INVALID_VALUE);
  EXPECT_EQ(worker->getResourceReq("consumablecpus")->amount, 4);
  EXPECT_EQ(worker->getResourceReq("ConsumableMemory")->amount, 512);
}

TEST_F(ModifyCommandTest, FixedSysprioAndClassChanges) {
  cmStep* running = entered(Step::RUNNING);
  // The two values differ so that the shift can be seen: after the request for 500 the previous
  // priority is 20, no longer 10.
  running->q_sysprio = 20;
  running->previous_q_sysprio = 10;
  EXPECT_EQ(code(running, "root", Modify::SYSPRIO, 500), Modify::MODIFY_OK);
  EXPECT_EQ(running->q_sysprio, 500);
  EXPECT_EQ(running->previous_q_sysprio, 20);
  EXPECT_EQ(running->sysprio, 500);
  EXPECT_NE(running->flags & Step::FIXED_SYSPRIO, 0u);
  // Shifting again for an equal value would leave 500 in both members and lose the 20.
  EXPECT_EQ(code(running, "root", Modify::SYSPRIO, 500), Modify::MODIFY_OK);
  EXPECT_EQ(running->previous_q_sysprio, 20) << "the same value again keeps the previous one";

  cmStep* idle = entered(Step::IDLE);
  // This fixes the priority, which the class change on the next line must then leave alone while
  // class_sysprio follows the class.
  EXPECT_EQ(code(idle, "root", Modify::SYSPRIO, 500), Modify::MODIFY_OK);
  EXPECT_EQ(code(idle, "ann", Modify::JOB_CLASS, "large"), Modify::MODIFY_OK);
  EXPECT_EQ(std::string(idle->stepVars()->job_class.chars()), "large");
  EXPECT_EQ(std::string(idle->class_rec->name.chars()), "large");
  EXPECT_EQ(idle->class_sysprio, 9);
  EXPECT_EQ(idle->q_sysprio, 500) << "a fixed SYSPRIO outlives a class change";
  // After the class change user_class_rec is the record of the new class, and the step has to be
  // in its queue.
  EXPECT_EQ(idle->user_class_rec->queued_queue.find(idle), idle);
  // A class without a stanza of its own takes the default stanza's priority.
  EXPECT_EQ(code(idle, "ann", Modify::JOB_CLASS, "unlisted"), Modify::MODIFY_OK);
  EXPECT_EQ(idle->class_sysprio, 7);

  LogCapture log(D_ALWAYS);
  // For a class refusal the name is the user or the group that the class shuts out, not the step
  // id, so the whole outcome is needed here.
  Outcome user = modify(idle, "ann", Modify::JOB_CLASS, Element::allocate_string(string("closed")));
  EXPECT_EQ(user.code, Modify::MODIFY_CLASS_USER);
  EXPECT_EQ(user.name, "ann");
  EXPECT_EQ(log.count_containing("Class \"closed\" is not valid for user \"ann\"."), 1);
  Outcome group = modify(idle, "ann", Modify::JOB_CLASS, Element::allocate_string(string("nogroup")));
  EXPECT_EQ(group.code, Modify::MODIFY_CLASS_GROUP);
  EXPECT_EQ(group.name, "staff");
  // The check concerns the step's owner, not the requester: root asks, yet ann is named. Both the
  // user and the group fail, both are logged, and the user's code is the one returned.
  Outcome both = modify(idle, "root", Modify::JOB_CLASS, Element::allocate_string(string("neither")));
  EXPECT_EQ(both.code, Modify::MODIFY_CLASS_USER);
  EXPECT_EQ(both.name, "ann");
  EXPECT_EQ(log.count_containing("Class \"neither\" is not valid for group \"staff\"."), 1);
  EXPECT_EQ(log.count_containing("Class \"neither\" is not valid for user \"ann\"."), 1);
  // Three refusals later the step still has the last class that was accepted.
  EXPECT_EQ(std::string(idle->stepVars()->job_class.chars()), "unlisted");
}

TEST_F(ModifyCommandTest, LeavingAClassAtItsQueuedLimitLetsItsWaitingStepIn) {
  cmStep* first = entered(Step::IDLE);
  // The limit is lowered after the first step was filed, so that step alone fills the class, one
  // of one, and the second is held back on entry.
  first->user_class_rec->max_steps_queued = 1;
  cmStep* second = intake_->new_step(intake_->new_job(++jobs_, "localhost"), "first");
  intake_->enter(second);
  ASSERT_EQ(second->state, Step::NOTQUEUED) << "held back by the class's queued limit";
  ASSERT_TRUE(first->user_class_rec->at_max);
  // Moving the first step to another class frees its place, and the waiting step is let in within
  // the same request, with no further call from the test.
  EXPECT_EQ(code(first, "ann", Modify::JOB_CLASS, "large"), Modify::MODIFY_OK);
  EXPECT_EQ(second->state, Step::IDLE);
  EXPECT_NE(second->cm_flags & cmStep::CM_QUEUED_STEP, 0u);
}

TEST_F(ModifyCommandTest, WallClockExtension) {
  // A limit of -1 means there is none, and 2147483647 is unlimited; neither is extended nor sets
  // its bit. With 10 minutes the first row goes from 3600 and 3000 to 4200 and 3600. A soft limit
  // that was already signalled stays as it is while the hard one grows.
  struct Case {
    const char* name;
    long long hard, soft;
    int soft_passed;
    int word;
    long long hard_after, soft_after;
  } cases[] = {
      {"both", 3600, 3000, 0, Modify::kHardExtended | Modify::kSoftExtended, 4200, 3600},
      {"no hard limit", -1, 3000, 0, Modify::kSoftExtended, -1, 3600},
      {"soft limit signalled", 3600, 3000, 1, Modify::kHardExtended, 4200, 3000},
      {"neither", -1, -1, 0, 0, -1, -1},
      {"unlimited", 2147483647, 2147483647, 0, 0, 2147483647, 2147483647},
      {"near the top", 2147483647 - 600, -1, 0, Modify::kHardExtended, 2147483647, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Limits, machine and dispatch are set before the step is entered, so that the end times read
    // below belong to this row's limits.
    cmStep* s = intake_->new_step(intake_->new_job(++jobs_, "localhost"), "first", Step::RUNNING);
    s->stepVars()->wall_clock_limit = LimitPair{c.hard, c.soft};
    s->stepVars()->original_wall_clock_limit = LimitPair{c.hard, c.soft};
    StepIntake::place_on(s, workers_[0]);
    StepIntake::dispatched_now(s);
    intake_->enter(s);
    s->soft_limit_passed = c.soft_passed;
    const int hard_end = s->expected_end_time;
    const int soft_end = s->soft_limit_end_time;
    // The last row starts 600 seconds below the top, so 10 minutes would land exactly on
    // 2147483647. An hour goes past it and shows that the sum is held at the top.
    const int minutes = std::string(c.name) == "near the top" ? 60 : 10;
    Outcome out = modify(s, "root", Modify::WCLIMIT_ADD_MIN, Element::allocate_int(minutes));
    EXPECT_EQ(out.code, Modify::MODIFY_OK);
    EXPECT_EQ(out.word, Modify::WCLIMIT_ADD_MIN | c.word);
    // The request is forwarded when at least one limit really changed; success alone does not do
    // it.
    EXPECT_EQ(out.forward, c.word != 0);
    EXPECT_EQ(s->stepVars()->wall_clock_limit.hard, c.hard_after);
    EXPECT_EQ(s->stepVars()->wall_clock_limit.soft, c.soft_after);
    EXPECT_EQ(s->stepVars()->original_wall_clock_limit.hard, c.hard_after);
    EXPECT_EQ(s->stepVars()->original_wall_clock_limit.soft, c.soft_after);
    if (c.word & Modify::kHardExtended) {
      // The end time lies later than the limit's own number of seconds, so for the row near the
      // top the plain sum would overflow an int.
      EXPECT_EQ(s->expected_end_time, add_clamped(hard_end, minutes * 60));
      // Taking the step off is the test for its being there: 1 means it was queued. The next line
      // puts it back.
      EXPECT_EQ(central->wallclockhardqueue.dequeue(s), 1) << "back on the hard queue";
      central->wallclockhardqueue.enqueue(s);
    }
    if (c.word & Modify::kSoftExtended) {
      // The fixed 600 is right although one row asks for an hour, because that row has no soft
      // limit and does not get here.
      EXPECT_EQ(s->soft_limit_end_time, soft_end + 600);
    }
  }

  cmStep* idle = entered(Step::IDLE);
  EXPECT_EQ(code(idle, "root", Modify::WCLIMIT_ADD_MIN, 10), Modify::MODIFY_NOT_RUNNING);
  cmStep* preempted = entered(Step::RUNNING);
  // A preempted step may still be extended, unlike the idle one above.
  intake_->move(preempted, Step::PREEMPTED);
  EXPECT_EQ(code(preempted, "root", Modify::WCLIMIT_ADD_MIN, 10), Modify::MODIFY_OK);
  // Fewer than one minute would shorten the limits.
  cmStep* running = entered(Step::RUNNING);
  running->stepVars()->wall_clock_limit = LimitPair{3600, 3000};
  for (int minutes : {0, -5}) {
    EXPECT_EQ(code(running, "root", Modify::WCLIMIT_ADD_MIN, minutes), Modify::MODIFY_INVALID_VALUE);
  }
  EXPECT_EQ(running->stepVars()->wall_clock_limit.hard, 3600);

  // The external scheduler keeps no wall-clock queues: the word says so and the queues stay.
  central->scheduler->kind = Scheduler::API;
  running->stepVars()->original_wall_clock_limit = LimitPair{3600, 3000};
  // The step is taken off the queue before the request, so that finding it there afterwards could
  // only mean that the request had put it back.
  const bool was_queued = central->wallclockhardqueue.dequeue(running) == 1;
  Outcome api = modify(running, "root", Modify::WCLIMIT_ADD_MIN, Element::allocate_int(1));
  EXPECT_EQ(api.word, Modify::WCLIMIT_ADD_MIN | Modify::kNoWallClockQueues | Modify::kHardExtended |
                          Modify::kSoftExtended);
  EXPECT_EQ(central->wallclockhardqueue.dequeue(running), 0) << "not put on the queue";
  // The queue and the scheduler's kind are restored, so that what follows meets the state it had
  // before.
  if (was_queued) central->wallclockhardqueue.enqueue(running);
  central->scheduler->kind = Scheduler::HOLD_AND_DEFER;
}

// A reservation booked on the step's machine: a longer run would meet it (-19), and a step that
// meets it cannot be made non-preemptable (-21).
TEST_F(ModifyCommandTest, AReservationOnTheMachineBoundsTheChanges) {
  cmStep* s = intake_->new_step(intake_->new_job(++jobs_, "localhost"), "first", Step::RUNNING);
  s->stepVars()->wall_clock_limit = LimitPair{3600, -1};
  s->stepVars()->original_wall_clock_limit = LimitPair{3600, -1};
  StepIntake::place_on(s, workers_[0]);
  StepIntake::dispatched_now(s);
  intake_->enter(s);
  const int end = s->expected_end_time;
  // The times are given from the start of the set-up, which lies 100 seconds before the
  // reservation proper. The test takes a reference of its own on the reservation and drops it at
  // the end.
  auto book = [&](const char* id, int setup) {
    cmReservation* r = new cmReservation();
    r->get_ref(nullptr);
    r->set_reservation_id(string(id));
    r->setReservationStartTime(setup + 100);
    r->set_setup_time(setup);
    r->setReservationDuration(100);
    workers_[0]->addReservation(r);
    return r;
  };
  cmReservation* later = book("later", end + 300);
  // The set-up begins at end + 300. Ten more minutes would run to end + 600 and meet it, while the
  // one minute asked for below ends at end + 60 and stays clear.
  EXPECT_EQ(code(s, "root", Modify::WCLIMIT_ADD_MIN, 10), Modify::MODIFY_RESERVATION_OVERLAP);
  EXPECT_EQ(s->stepVars()->wall_clock_limit.hard, 3600);
  EXPECT_EQ(s->expected_end_time, end);
  EXPECT_EQ(code(s, "root", Modify::PREEMPTABLE, 0), Modify::MODIFY_OK) << "it ends before the reservation";
  // The accepted request has just made the step non-preemptable, so it is set back before the next
  // checks.
  s->preemptable = 1;
  EXPECT_EQ(code(s, "root", Modify::WCLIMIT_ADD_MIN, 1), Modify::MODIFY_OK);
  EXPECT_EQ(s->stepVars()->wall_clock_limit.hard, 3660);

  // This set-up begins 600 seconds before the step's first end time, so the step runs into it, and
  // the request that succeeded above is now refused.
  cmReservation* sooner = book("sooner", end - 600);
  EXPECT_EQ(code(s, "root", Modify::PREEMPTABLE, 0), Modify::MODIFY_NONPREEMPTABLE_OVERLAP);
  EXPECT_EQ(s->preemptable, 1);
  // The reservations leave the machine before the test drops its references, in that order for
  // both.
  for (cmReservation* r : {later, sooner}) {
    workers_[0]->removeReservation(r);
    r->rel_ref(nullptr);
  }
}

TEST_F(ModifyCommandTest, ExecutionFactorRules) {
  cmStep* idle = entered(Step::IDLE);
  EXPECT_EQ(code(idle, "root", Modify::EXECUTION_FACTOR, 2), Modify::MODIFY_OK);
  EXPECT_EQ(idle->execution_factor, 2);
  // Factor 99 stands for unpreemptable and is refused to an idle step, although factor 2 was
  // accepted just before.
  EXPECT_EQ(code(idle, "root", Modify::EXECUTION_FACTOR, 99), Modify::MODIFY_UNPREEMPTABLE_STATE);
  EXPECT_EQ(code(idle, "ann", Modify::EXECUTION_FACTOR, 3), Modify::MODIFY_NOT_ADMINISTRATOR);
  cmStep* preempted = entered(Step::RUNNING);
  intake_->move(preempted, Step::PREEMPTED);
  EXPECT_EQ(code(preempted, "root", Modify::EXECUTION_FACTOR, 3), Modify::MODIFY_FACTOR_STATE);
  // For the preempted step the value decides: 3 is refused for its state, 7 is taken.
  EXPECT_EQ(code(preempted, "root", Modify::EXECUTION_FACTOR, 7), Modify::MODIFY_OK);
  EXPECT_EQ(preempted->execution_factor, 7);
  cmStep* deferred = entered(Step::IDLE);
  // The factor is set directly, since a request for 99 would be refused in this state. Leaving 99
  // is refused to an idle step as well.
  deferred->execution_factor = 99;
  EXPECT_EQ(code(deferred, "root", Modify::EXECUTION_FACTOR, 1), Modify::MODIFY_UNPREEMPTABLE_STATE);

  // A running step's cells are rewritten with the new factor.
  cmStep* running = entered(Step::RUNNING);
  running->mplID(0);
  cmStep* other = entered(Step::RUNNING);
  {
    MachineLockGuard lock(workers_[0], "test");
    // The running step gets slots 0 and 1 and the other step slot 2, so that the rewrite can be
    // told from a sweep over the whole column.
    workers_[0]->consumeGangMatrixSlot(0, 0, running);
    workers_[0]->consumeGangMatrixSlot(1, 0, running);
    workers_[0]->consumeGangMatrixSlot(2, 0, other);
    // The flag is cleared after the cells are filled, so that finding it set later is the work of
    // the factor change.
    workers_[0]->clear_flag(cmMachine::MATRIX_CHANGED);
  }
  EXPECT_EQ(code(running, "root", Modify::EXECUTION_FACTOR, 2), Modify::MODIFY_OK);
  NodeSchedule::TimeSlice cell;
  for (int slot : {0, 1}) {
    ASSERT_EQ(workers_[0]->node_schedule->getTimeSlice(slot, 0, cell), 0);
    EXPECT_EQ(cell.step, running);
    EXPECT_EQ(cell.value, 2);
  }
  ASSERT_EQ(workers_[0]->node_schedule->getTimeSlice(2, 0, cell), 0);
  EXPECT_EQ(cell.value, 1) << "another step's cell stays";
  EXPECT_TRUE(workers_[0]->has_flag(cmMachine::MATRIX_CHANGED));
  {
    MachineLockGuard lock(workers_[0], "test");
    // The cells are given back so that the machine keeps no pointer to these steps.
    for (int slot : {0, 1, 2}) workers_[0]->releaseGangMatrixSlot(slot, 0);
  }
}

// The step named both shares worker 0 with x and worker 1 with y. One change of its factor must
// therefore reach the victims on two machines and leave the step itself running.
TEST_F(ModifyCommandTest, AnUnpreemptableStepPreemptsTheOthersOnItsMachinesOnce) {
  cmStep* x = entered(Step::RUNNING, {0});
  cmStep* y = entered(Step::RUNNING, {1});
  cmStep* both = entered(Step::RUNNING, {0, 1});
  both->mplID(0);
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(code(both, "root", Modify::EXECUTION_FACTOR, 99), Modify::MODIFY_OK);
  for (cmStep* victim : {x, y}) {
    EXPECT_EQ(victim->state, Step::PREEMPT_PENDING);
    EXPECT_EQ(victim->previous_state, Step::RUNNING);
    EXPECT_EQ(victim->last_queued_state, Step::RUNNING);
    EXPECT_EQ(log.count_containing("Step " + id(victim) + " to be system-preeempted by unpreemptable step " +
                                   id(both) + "."),
              1);
    // The orders reach the peer after the request has returned, so the test waits for them to
    // appear in the record.
    ASSERT_TRUE(eventually([&] { return recorded("code 95 \"" + id(victim) + "\"") >= 1; })) << record();
  }
  EXPECT_TRUE(idle());
  for (cmStep* victim : {x, y}) {
    EXPECT_EQ(recorded("code 95 \"" + id(victim) + "\" \"" + id(both) + "\""), 1) << record();
    // The shorter pattern matches a preemption order for this victim whichever step it names, so a
    // count of 1 also rules out a second order with another cause.
    EXPECT_EQ(recorded("code 95 \"" + id(victim) + "\""), 1) << "one order per victim";
  }
  EXPECT_EQ(both->state, Step::RUNNING);
  // Each of the two machines counts the step once; going back to factor 1 below brings both counts
  // to 0 again.
  EXPECT_EQ(workers_[0]->unpreemptable_running, 1);
  EXPECT_EQ(workers_[1]->unpreemptable_running, 1);

  EXPECT_EQ(code(both, "root", Modify::EXECUTION_FACTOR, 1), Modify::MODIFY_OK);
  EXPECT_EQ(workers_[0]->unpreemptable_running, 0);
  EXPECT_EQ(workers_[1]->unpreemptable_running, 0);
}

}  // namespace
