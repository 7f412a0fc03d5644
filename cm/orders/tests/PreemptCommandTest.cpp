// The preempt command's step checks and its handling of one step on filed steps of one cm object:
// the states it takes by scheduler kind, the execution factor that forbids it, the interactive
// step that is removed in place of a vacate, and the single step name that overrides the lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogCapture.h"
#include "StepCommandFixture.h"
#include "TestScheduler.h"
#include "JobStartPreemptCollection.h"
#include "UserCmd.h"
#include "qm/DebugFlags.h"
#include "qm/Job.h"
#include "qm/Stream.h"
#include "qm/TracedLock.h"

namespace {

using Preempt = PreemptJobInboundTransaction;

// Each call builds a new command, so only the step, central and the log carry over from one call
// to the next. checked asks for the verdict alone and leaves out queues_lock and the user name;
// handled goes on to process the step when the verdict is yes.
class PreemptCommandTest : public StepCommandTest {
 protected:
  // Whether a request of the kind and method would handle the step.
  int checked(cmStep* step, int kind, int method) {
    // The stream has an empty buffer and is there for the constructor; the request is set straight
    // into the command's fields.
    datum buffer{nullptr, 0};
    QmStream stream(&buffer, NetStream::ENCODE);
    Preempt command(stream, nullptr);
    command.request_kind = kind;
    command.method = method;
    return command.check_step(step);
  }
  // One step handled as process_step_list does, under queues_lock, by root.
  void handled(cmStep* step, int kind, int method) {
    datum buffer{nullptr, 0};
    QmStream stream(&buffer, NetStream::ENCODE);
    Preempt command(stream, nullptr);
    command.user_name = "root";
    command.request_kind = kind;
    command.method = method;
    // The guard lives to the end of the function, so the state that check_step accepted is still
    // the state process_step acts on.
    UpdateQueuesGuard queues("test");
    // A refused step never reaches process_step, so a test of a refusal can expect the state it
    // entered with.
    if (command.check_step(step)) command.process_step(step);
  }
};

TEST_F(PreemptCommandTest, TheStatesTakenDependOnTheKindAndTheSchedulerKind) {
  LogCapture log(D_ALWAYS);
  cmStep* pending = entered(Step::RUNNING);
  intake_->move(pending, Step::PENDING);
  cmStep* running = entered(Step::RUNNING);
  cmStep* idle = entered(Step::IDLE);
  EXPECT_EQ(checked(pending, Preempt::PREEMPT_FOR_USER, Preempt::SUSPEND), 1);
  EXPECT_EQ(checked(running, Preempt::PREEMPT_FOR_SYSTEM, Preempt::VACATE), 1);
  EXPECT_EQ(checked(idle, Preempt::PREEMPT_FOR_USER, Preempt::SUSPEND), 0);
  // The same running step passes a preempt and fails a resume, which wants a step that is already
  // preempted.
  EXPECT_EQ(checked(running, Preempt::RESUME, Preempt::SUSPEND), 0);
  EXPECT_EQ(log.count_containing("Step " + id(running) + " found not preempted by Resume command."), 1);

  // Under the gang kind a Pending step is not preempted; a running one still is.
  delete central->scheduler;
  // Only the scheduler object changes between the two checks of the pending step, so the turn from
  // 1 to 0 is due to its kind.
  central->scheduler = new Gang;
  EXPECT_EQ(checked(pending, Preempt::PREEMPT_FOR_USER, Preempt::SUSPEND), 0);
  // The id in the text keeps messages about the idle step, refused earlier, out of this count.
  EXPECT_EQ(log.count_containing("Step " + id(pending) + " found not running, pending, resume pending, system "
                                 "preempted, or starting by Preempt command"),
            1);
  EXPECT_EQ(checked(running, Preempt::PREEMPT_FOR_USER, Preempt::SUSPEND), 1);
}

TEST_F(PreemptCommandTest, ExecutionFactor99IsNeverPreempted) {
  LogCapture log(D_ALWAYS);
  cmStep* running = entered(Step::RUNNING);
  running->execution_factor = 99;
  for (int method = Preempt::SUSPEND; method <= Preempt::USER_HOLD; ++method) {
    EXPECT_EQ(checked(running, Preempt::PREEMPT_FOR_USER, method), 0) << method;
  }
  // One line for each refused check, and the loop runs over five methods. The count is read before
  // handled below, whose own check refuses the step once more. A method added between SUSPEND and
  // USER_HOLD changes the number.
  EXPECT_EQ(log.count_containing("Step " + id(running) +
                                 " has execution factor 99, meaning unpreemptable, so cannot preempt this step."),
            5);
  handled(running, Preempt::PREEMPT_FOR_USER, Preempt::VACATE);
  EXPECT_EQ(running->state, Step::RUNNING);
}

TEST_F(PreemptCommandTest, AnInteractiveStepIsRemovedInPlaceOfAVacate) {
  LogCapture log(D_ALWAYS);
  cmStep* interactive = entered(Step::RUNNING);
  // The job type is the one difference between the two steps: the same vacate request ends in
  // REMOVE_PENDING for this one and in VACATE_PENDING for the batch one.
  interactive->job()->job_type = Job::INTERACTIVE;
  cmStep* batch = entered(Step::RUNNING);
  handled(interactive, Preempt::PREEMPT_FOR_USER, Preempt::VACATE);
  handled(batch, Preempt::PREEMPT_FOR_USER, Preempt::VACATE);
  EXPECT_EQ(log.count_containing("Interactive step " + id(interactive) +
                                 " can not be preempted by a vacate method, the step will be removed."),
            1);
  EXPECT_EQ(interactive->state, Step::REMOVE_PENDING);
  EXPECT_EQ(batch->state, Step::VACATE_PENDING);
  // A hold on an interactive step is a removal too; a suspension is not changed.
  cmStep* held = entered(Step::RUNNING);
  held->job()->job_type = Job::INTERACTIVE;
  handled(held, Preempt::PREEMPT_FOR_USER, Preempt::USER_HOLD);
  EXPECT_EQ(held->state, Step::REMOVE_PENDING);
  // Step::USER_HOLD is a bit in flags, not the method of the same name passed above. It stays
  // clear because the removal takes the place of the hold.
  EXPECT_EQ(held->flags & Step::USER_HOLD, 0u);
  cmStep* suspended = entered(Step::RUNNING);
  suspended->job()->job_type = Job::INTERACTIVE;
  handled(suspended, Preempt::PREEMPT_FOR_SYSTEM, Preempt::SUSPEND);
  EXPECT_EQ(suspended->state, Step::PREEMPT_PENDING);
  // After a preempt for the system the field holds this fixed name in place of a step id.
  EXPECT_STREQ(suspended->preempting_step_id.chars(), "Quarrymill");
}

// The cluster's scheduler type decides the preemptable and suspendable tests.
class PreemptUnderBackfillTest : public PreemptCommandTest {
  // The type set by keyword is separate from the kind of the object in central->scheduler. Under
  // this type a suspension of a freshly entered step is refused as not suspendable, while the
  // tests that only swap in BackfillKindTestScheduler have it accepted.
  std::string more_keywords() const override { return "SCHEDULER_TYPE = BACKFILL\n"; }
};

// With this type the preemptable flag is looked at and the suspendable one is not, so it stands
// between the backfill type, which uses both, and the default, which uses neither.
class PreemptUnderExternalTest : public PreemptCommandTest {
  std::string more_keywords() const override { return "SCHEDULER_TYPE = API\n"; }
};

TEST_F(PreemptUnderBackfillTest, ASuspensionNeedsASuspendableStepAndEveryMethodAPreemptableOne) {
  LogCapture log(D_ALWAYS);
  cmStep* running = entered(Step::RUNNING);
  EXPECT_EQ(checked(running, Preempt::PREEMPT_FOR_USER, Preempt::SUSPEND), 0);
  EXPECT_EQ(log.count_containing("Step " + id(running) +
                                 " is not suspendable (running on non-tarnix machine?), the step will not be preempted."),
            1);
  EXPECT_EQ(checked(running, Preempt::PREEMPT_FOR_USER, Preempt::VACATE), 1);
  // A step enters preemptable but not suspendable, which is why the vacate passed and the
  // suspension did not. Setting this flag alone turns the suspension's 0 into 1.
  running->suspendable = 1;
  EXPECT_EQ(checked(running, Preempt::PREEMPT_FOR_USER, Preempt::SUSPEND), 1);
  // suspendable is still 1 here, so the refusal of the vacate can only come from this flag.
  running->preemptable = 0;
  EXPECT_EQ(checked(running, Preempt::PREEMPT_FOR_USER, Preempt::VACATE), 0);
  EXPECT_EQ(log.count_containing("Step " + id(running) +
                                 " has been marked non preemptable, the step will not be preempted."),
            1);
}

// The first check passes with suspendable never set, the very request that the backfill type
// refuses.
TEST_F(PreemptUnderExternalTest, OnlyThePreemptableFlagCounts) {
  cmStep* running = entered(Step::RUNNING);
  EXPECT_EQ(checked(running, Preempt::PREEMPT_FOR_USER, Preempt::SUSPEND), 1);
  running->preemptable = 0;
  EXPECT_EQ(checked(running, Preempt::PREEMPT_FOR_USER, Preempt::SUSPEND), 0);
}

// A suspension is the strictest request to try, since under the backfill type it needs both flags;
// here it passes with preemptable cleared and suspendable left as entered.
TEST_F(PreemptCommandTest, UnderTheDefaultSchedulerTypeNeitherFlagCounts) {
  cmStep* running = entered(Step::RUNNING);
  running->preemptable = 0;
  EXPECT_EQ(checked(running, Preempt::PREEMPT_FOR_USER, Preempt::SUSPEND), 1);
}

TEST_F(PreemptCommandTest, UnderTheBackfillKindTheCollectionIsLockedAroundTheStep) {
  delete central->scheduler;
  central->scheduler = new BackfillKindTestScheduler;
  cmStep* running = entered(Step::RUNNING);
  // The capture starts after the step is entered, so locks taken while entering it are not among
  // the lines. That matters because the search below stops at the first match.
  LogCapture log(D_LOCKING);
  handled(running, Preempt::PREEMPT_FOR_USER, Preempt::VACATE);
  EXPECT_EQ(running->state, Step::VACATE_PENDING);
  std::vector<std::string> lines = log.lines();
  // Gives the index of the first line containing the text, or -1 when there is none.
  auto at = [&](const std::string& part) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(part) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  const int locked = at("Attempting to lock JobStartPreemptCollection for write");
  const int step_locked = at("Attempting to lock Step " + id(running) + " for write");
  const int step_released = at("Releasing lock on Step " + id(running));
  const int released = at("Releasing lock on JobStartPreemptCollection");
  // A missing line gives -1, which would pass as "earlier" in the first comparison. Once this
  // index is known to be 0 or more, each later one must be larger still, so a missing line fails
  // there. Together they show the step's lock nested inside the collection's.
  ASSERT_GE(locked, 0);
  EXPECT_LT(locked, step_locked);
  EXPECT_LT(step_locked, step_released);
  EXPECT_LT(step_released, released);
}

// A suspension under the backfill kind makes the step one of the collection's preempt-pending
// records; the other methods make none.
TEST_F(PreemptCommandTest, UnderTheBackfillKindASuspendedStepBecomesPreemptPending) {
  delete central->scheduler;
  central->scheduler = new BackfillKindTestScheduler;
  cmStep* suspended = entered(Step::RUNNING);
  cmStep* vacated = entered(Step::RUNNING);
  handled(suspended, Preempt::PREEMPT_FOR_SYSTEM, Preempt::SUSPEND);
  handled(vacated, Preempt::PREEMPT_FOR_SYSTEM, Preempt::VACATE);
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  // Taken only after both handled calls, because under this kind the processing locks the
  // collection itself. It is held to the end of the test and so covers the queries and the erase.
  TracedLock held(*collection, JobStartPreemptCollection::kLockName, "test", TracedLock::WRITE);
  EXPECT_TRUE(collection->isPreemptPending(suspended));
  EXPECT_FALSE(collection->isPreemptPending(vacated));
  EXPECT_EQ(suspended->state, Step::PREEMPT_PENDING);
  // The collection is the process's: the record goes before its step does.
  PreemptPendingPosition record = collection->findPreemptPendingStep(suspended);
  // The set holds pointers, so the record is deleted as well as erased. Erasing by position needs
  // no look-up through the deleted record.
  if (record != collection->PreemptPendingSet.end()) {
    delete *record;
    collection->PreemptPendingSet.erase(record);
  }
}

TEST(PreemptMethods, TheTerminateCodeOfEachMethod) {
  // Indexed by the method's number: method 2 gives 0 and method 4 gives 2, so the codes do not
  // follow the numbering. Both ends, 0 and 5, give -1. The loop's limit has to grow with the
  // table.
  const int codes[] = {-1, 1, 0, 3, 2, -1};
  for (int method = 0; method <= 5; ++method) EXPECT_EQ(Preempt::terminate_code(method), codes[method]) << method;
}

}  // namespace
