// The scheduler base's limit checks in-process on the backfill fixture: the running-step quotas
// (check_global_quotas), the slots of the reserved top dogs (check_policy) and the task limits
// (check_max_limit), under the backfill scheduler and under a gang-kind one, and their refusal
// through the backfill scheduler's step scheduling.
#include <gtest/gtest.h>

#include <string>

#include "BackfillFixture.h"
#include "TestScheduler.h"
#include "ClassRec.h"
#include "GroupRec.h"
#include "SchedStructs.h"
#include "UserRec.h"
#include "qm/ResourceAmountTime.h"
#include "qm/StepVars.h"

namespace {

// Tests compare under the whole mask, so a leftover or extra bit fails them as well as a missing
// one.
constexpr unsigned int kRunningBits = Scheduler::RUNNING_LIMIT_BITS;
constexpr unsigned int kTaskBits = Scheduler::TASK_LIMIT_BITS;

// Every limit of the step's records open and every counter at 0, in the current virtual space 0.
void open_limits(cmStep* s) {
  // The spaces are process-wide and decide which virtual amounts count, so they are set before any
  // counter is filled.
  ResourceAmountTime::currentVirtualSpace = 0;
  ResourceAmountTime::lastInterferingVirtualSpace = 0;
  // Replacing the whole object resets the real amount together with the virtual ones.
  for (ResourceAmount<int>* counter :
       {&s->user_rec->steps_running, &s->group_rec->steps_running, &s->class_rec->steps_running,
        &s->user_class_rec->steps_running, &s->schedd_machine->steps_scheduled, &s->user_rec->cur_total_tasks,
        &s->group_rec->cur_total_tasks, &s->class_rec->cur_total_tasks, &s->user_class_rec->cur_total_tasks}) {
    *counter = ResourceAmount<int>(ResourceAmount<int>::AMOUNT_IN_USE);
  }
  // A negative limit means no limit, while 0 is a real limit that refuses even the first step.
  s->user_rec->max_steps_running = s->group_rec->max_steps_running = s->user_class_rec->max_steps_running = -1;
  s->class_rec->max_jobs = s->schedd_machine->scheduled_limit = -1;
  s->user_rec->max_total_tasks = s->group_rec->max_total_tasks = s->user_class_rec->max_total_tasks = -1;
  s->class_rec->max_total_tasks = -1;
  // Tests compare the complete message, so text from an earlier case must not remain.
  s->message = string("");
  // Clears the limit bits alone; the other flags of the step stay as they were.
  s->flags &= ~(kRunningBits | kTaskBits);
}

}  // namespace

class SchedulerLimitsTest : public BackfillTest {
 protected:
  // One Idle step of class small (immediate when asked), its records linked, every limit open;
  // a machine of the test's own runs the class, so that a pass gets past the class counters.
  cmStep* one_step(bool immediate) {
    start("", "[class small]\n" + machines({machine_name()}, "small", 8));
    report({machine_name()}, 8);
    // The flags text makes the step immediate. Tests that compare message() ask for such a step.
    EXPECT_EQ(take_in(std::string("1 0:0:wall=600:class=small") + (immediate ? ":flags=10000" : "")), 1);
    cmStep* s = step("1.0");
    EXPECT_NE(s, nullptr);
    // ASSERT macros need a function returning void, so this helper uses EXPECT and returns null.
    // Callers therefore assert on the result before they use it.
    if (s == nullptr) return nullptr;
    EXPECT_NE(s->user_rec, nullptr);
    EXPECT_NE(s->group_rec, nullptr);
    EXPECT_NE(s->class_rec, nullptr);
    EXPECT_NE(s->user_class_rec, nullptr);
    EXPECT_NE(s->schedd_machine, nullptr);
    if (s->user_class_rec == nullptr || s->group_rec == nullptr || s->schedd_machine == nullptr) return nullptr;
    open_limits(s);
    // Kept for message() and for TearDown, which gives the step's reference back.
    held_ = s;
    return s;
  }

  void TearDown() override {
    // Released before the base class takes the daemon down. It is null when a test stopped before
    // it got its step.
    if (held_ != nullptr) held_->rel_ref(nullptr);
    // These outlive the test object, so a space left behind would change the sums of the next
    // test.
    ResourceAmountTime::currentVirtualSpace = 0;
    ResourceAmountTime::lastInterferingVirtualSpace = 0;
    BackfillTest::TearDown();
  }

  // The test's machine: the machine table outlives the daemon object, whose class records the
  // machine's run classes point to, so no two tests share a machine.
  static std::string machine_name() {
    return std::string("lim-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // Valid only once held_ is set, that is after one_step has succeeded.
  std::string message() const { return held_->message.chars(); }
  std::string cm_name() const { return Scheduler::daemonName(); }

  cmStep* held_ = nullptr;
  Gang gang_;
};

// The compared sum is real plus virtual, and reaching the limit refuses: 4 + 1 at limit 5 fails, 4
// + 0 passes. The message still gives the real count, 4. With several limits at 0 the schedd is
// reported before the user, and the user before the class, so changing the order of the checks
// changes both bit and text.
TEST_F(SchedulerLimitsTest, GlobalQuotasCompareVirtualRunningStepsAndReportTheFirstFailingEntity) {
  cmStep* s = one_step(true);
  ASSERT_NE(s, nullptr);
  const std::string sid = s->id().chars();
  const std::string user = s->user_rec->name.chars();
  struct Case {
    const char* what;
    int user_limit, user_real, user_virtual, class_limit, schedd_limit;
    int result;
    unsigned int bit;
    std::string text;
  };
  const Case cases[] = {
      {"4 real and 1 virtual at limit 5", 5, 4, 1, -1, -1, -1, 0x08000000u,
       cm_name() + ": 4083-856 User " + user + " running 4 steps with maximum of 5 when Step " + sid +
           " is being considered.\n"},
      {"4 real, none virtual under 5", 5, 4, 0, -1, -1, 0, 0, ""},
      {"over the user and the class limits", 1, 1, 0, 0, -1, -1, 0x08000000u,
       cm_name() + ": 4083-856 User " + user + " running 1 steps with maximum of 1 when Step " + sid +
           " is being considered.\n"},
      {"a class limit of 0", -1, 0, 0, 0, -1, -1, Scheduler::CLASS_RUNNING_LIMIT,
       cm_name() + ": 4083-858 Class small is busy: steps_running=0,  max=0 when Step " + sid +
           " is being considered.\n"},
      {"a schedd limit of 0", 0, 0, 0, 0, 0, -1, 0x80000000u,
       cm_name() + ": 4083-859 Schedd machine " + host_ + " is running 0 steps with maximum of 0 when Step " + sid +
           " is being considered.\n"},
  };
  for (const Case& c : cases) {
    open_limits(s);
    s->user_rec->max_steps_running = c.user_limit;
    s->user_rec->steps_running.amount = c.user_real;
    // Booked in virtual space 0, the current one, so it counts in the check, while the amount set
    // above is the real part.
    s->user_rec->steps_running.increaseVirtual(c.user_virtual, 0, 0);
    s->class_rec->max_jobs = c.class_limit;
    s->schedd_machine->scheduled_limit = c.schedd_limit;
    // Backfill leaves this old bit alone when the step passes, but a refusal replaces it with the
    // bit of the failing entity.
    s->flags |= Scheduler::CLASS_USER_RUNNING_LIMIT;  // a stale reason of an earlier check
    EXPECT_EQ(hard_->check_global_quotas(s), c.result) << c.what;
    EXPECT_EQ(s->flags & kRunningBits, c.result == 0 ? Scheduler::CLASS_USER_RUNNING_LIMIT : c.bit) << c.what;
    EXPECT_EQ(message(), c.text) << c.what;
  }
}

TEST_F(SchedulerLimitsTest, TheClassUserLimitCountsOnlyUnderBackfillAndOtherKindsClearTheBitsOnAPass) {
  cmStep* s = one_step(true);
  ASSERT_NE(s, nullptr);
  s->user_class_rec->max_steps_running = 2;
  // Two steps running at a limit of 2 leave no room for another, so the backfill scheduler
  // refuses.
  s->user_class_rec->steps_running.amount = 2;
  EXPECT_EQ(hard_->check_global_quotas(s), -1);
  EXPECT_EQ(s->flags & kRunningBits, Scheduler::CLASS_USER_RUNNING_LIMIT);
  EXPECT_EQ(message(), cm_name() + ": 4083-881 User " + s->user_rec->name.chars() +
                           " in Class small is busy: steps running=2,  max=2 when Step " + s->id().chars() +
                           " is being considered.\n");

  // Nothing was reopened since the refusal: the gang scheduler passes the same full record, and
  // its pass also clears the bit that refusal set.
  EXPECT_EQ(gang_.check_global_quotas(s), 0);
  EXPECT_EQ(s->flags & kRunningBits, 0u);

  s->user_class_rec->max_steps_running = -1;
  // This is the bit of a user refusal. Backfill passes here and leaves it set, unlike the gang
  // scheduler above.
  s->flags |= 0x08000000u;
  EXPECT_EQ(hard_->check_global_quotas(s), 0);
  EXPECT_EQ(s->flags & kRunningBits, 0x08000000u);
}

TEST_F(SchedulerLimitsTest, AStepWithoutAWallClockLimitIsRefusedBeforeAnyLimitWithItsFlagsUnchanged) {
  cmStep* s = one_step(true);
  ASSERT_NE(s, nullptr);
  // A hard limit of -1 stands for "not specified".
  s->stepVars()->wall_clock_limit.hard = -1;
  // A user limit of 0 would refuse the step with message 4083-856. Getting 4083-851 alone proves
  // that the wall clock is looked at first.
  s->user_rec->max_steps_running = 0;
  // The gang scheduler clears these bits on a pass, so an old bit that survives shows that this
  // early refusal leaves the flags untouched.
  s->flags |= Scheduler::CLASS_USER_RUNNING_LIMIT;
  const unsigned int before = s->flags;
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(gang_.check_global_quotas(s), -1);
  EXPECT_EQ(s->flags, before);
  EXPECT_EQ(log.count_containing(std::string("Job step ") + s->id().chars() +
                                 " is not scheduled because limit is not specified"),
            1);
  EXPECT_EQ(message(), cm_name() + ": 4083-851 Wall_clock_limit not specified, but is required when using this "
                                   "scheduler.\n");

  // A limit past 32 bits saturates: it is a limit, not "not specified".
  s->stepVars()->wall_clock_limit.hard = 0xFFFFFFFFLL;
  // Reopened because the limit of 0 set above would now refuse the step by itself.
  s->user_rec->max_steps_running = -1;
  EXPECT_EQ(gang_.check_global_quotas(s), 0);
}

TEST_F(SchedulerLimitsTest, APolicyCheckKeepsOneSlotPerReservedTopDogOfTheSameEntity) {
  cmStep* s = one_step(true);
  ASSERT_NE(s, nullptr);
  UiList<Backfill> top_dogs;
  // Without reserved top dogs there is nothing to keep free, and the step passes.
  EXPECT_EQ(hard_->check_policy(s, top_dogs), 0);

  Backfill first(1, 32), second(1, 32);
  for (Backfill* held : {&first, &second}) {
    held->user = s->user_rec;
    held->class_rec = s->class_rec;
  }
  s->user_rec->max_steps_running = 4;
  // With limit 4 and 2 running, one top dog of the same user makes 2 + 1 reserved + 1 for this
  // step = 4, which fits. The second top dog makes it 5, and the step is refused.
  s->user_rec->steps_running.increaseVirtual(2, 0, 0);
  top_dogs.insert_last(&first);
  EXPECT_EQ(hard_->check_policy(s, top_dogs), 0);
  top_dogs.insert_last(&second);
  EXPECT_EQ(hard_->check_policy(s, top_dogs), -1);
  EXPECT_EQ(message(), cm_name() + ": 4083-856 User " + s->user_rec->name.chars() +
                           " running 0 steps with maximum of 4 when Step " + s->id().chars() +
                           " is being considered.\n");
  // Unlike the quota check, a policy refusal leaves the running-limit bits alone.
  EXPECT_EQ(s->flags & kRunningBits, 0u);

  s->message = string("");
  s->user_rec->max_steps_running = -1;
  // Only the first top dog has a schedd, so one slot is reserved there: 0 running + 1 reserved + 1
  // for this step is past the limit of 1. The second top dog does not count for this limit.
  first.schedd = s->schedd_machine;
  s->schedd_machine->scheduled_limit = 1;
  EXPECT_EQ(hard_->check_policy(s, top_dogs), -1);
  EXPECT_EQ(message(), cm_name() + ": 4083-859 Schedd machine " + host_ +
                           " is running 0 steps with maximum of 1 when Step " + s->id().chars() +
                           " is being considered.\n" + cm_name() + ": 4083-868 Step " + s->id().chars() +
                           " cannot be scheduled at this time because it requires resources already reserved for a "
                           "higher priority step.\n");
  // The list holds addresses of the local records and was declared before them, so it is destroyed
  // after them and must be emptied first.
  while (top_dogs.delete_first() != nullptr) {
  }
}

// A step is refused only when current tasks plus its minimum go past the limit. With 3 current, a
// limit of 3 + minimum passes and 2 + minimum fails. Records are taken in the order user,
// class-user, class, and only the first one past its limit sets its bit.
TEST_F(SchedulerLimitsTest, TaskLimitsPassAtEqualityAndSetOneBitForTheFirstRecordPast) {
  cmStep* s = one_step(false);
  ASSERT_NE(s, nullptr);
  // Taken from the scheduler itself, so the limits in the table stay right at the edge whatever
  // minimum the step has.
  const int minimum = Scheduler::minimum_tasks(s);
  ASSERT_GE(minimum, 1);
  const std::string user = s->user_rec->name.chars();
  struct Case {
    const char* what;
    int user_limit, user_current, class_user_limit, class_limit;
    int result;
    unsigned int bit;
  };
  const Case cases[] = {
      {"user limit equal to current + minimum", 3 + minimum, 3, -1, -1, 0, 0},
      {"one task more", 2 + minimum, 3, -1, -1, -1, Scheduler::USER_TASK_LIMIT},
      {"a negative limit", -1, 1000000, -1, -1, 0, 0},
      {"user and class both past", 0, 0, -1, 0, -1, Scheduler::USER_TASK_LIMIT},
      {"class-user before class", -1, 0, 0, 0, -1, Scheduler::CLASS_USER_TASK_LIMIT},
  };
  for (const Case& c : cases) {
    open_limits(s);
    s->user_rec->max_total_tasks = c.user_limit;
    s->user_rec->cur_total_tasks.increaseVirtual(c.user_current, 0, 0);
    s->user_class_rec->max_total_tasks = c.class_user_limit;
    s->class_rec->max_total_tasks = c.class_limit;
    EXPECT_EQ(hard_->check_max_limit(s), c.result) << c.what;
    EXPECT_EQ(s->flags & kTaskBits, c.bit) << c.what;
  }

  open_limits(s);
  s->user_rec->max_total_tasks = 2 + minimum;
  // The table fills the virtual part; here the same 3 tasks are real, and they count just as much.
  s->user_rec->cur_total_tasks.amount = 3;
  LogCapture log(D_NEGOTIATE);
  EXPECT_EQ(hard_->check_max_limit(s), -1);
  EXPECT_EQ(log.count_containing("check_max_limit: user " + user + " requesting minimum " + std::to_string(minimum) +
                                 ". max_total_tasks=" + std::to_string(2 + minimum) + ", current=3."),
            1);

  // Another kind ignores the class-user limit and clears the four bits on a pass.
  open_limits(s);
  s->user_class_rec->max_total_tasks = 0;
  s->flags |= kTaskBits;
  EXPECT_EQ(gang_.check_max_limit(s), 0);
  EXPECT_EQ(s->flags & kTaskBits, 0u);
  s->flags |= kTaskBits;
  // All four bits were set beforehand and all stay: a task refusal adds its bit without clearing
  // old ones, whereas a running-step refusal replaces them.
  EXPECT_EQ(hard_->check_max_limit(s), -1);
  EXPECT_EQ(s->flags & kTaskBits, kTaskBits);
}

TEST_F(SchedulerLimitsTest, TheStepSchedulingGivesUpAStepPastATaskLimitExceptForAReservation) {
  cmStep* s = one_step(false);
  ASSERT_NE(s, nullptr);
  // Every step needs at least one task, so a limit of 0 refuses it even with nothing running.
  s->user_rec->max_total_tasks = 0;
  LogCapture log(D_NEGOTIATE);
  // This call yields nothing either, but the log has no task-limit line for the user, so that
  // limit is not what stopped it.
  EXPECT_EQ(hard_->schedule_step(s, 1), nullptr);
  EXPECT_EQ(log.count_containing("check_max_limit: user"), 0);
  // An ordinary pass does apply the limit and files the refusal in the step's schedule result,
  // with code 712.
  pass();
  ASSERT_NE(s->scheduleResult(), nullptr);
  EXPECT_EQ(std::string(s->scheduleResult()->getReport().chars()),
            std::string("User, group class max_task limits exceeded for step ") + s->id().chars() + " \n");
  EXPECT_EQ(s->scheduleResult()->globalResult(0).code, 712);
}

TEST_F(SchedulerLimitsTest, AnImmediateStepRefusedByItsUserLimitHasTheReasonInItsNotRunOrder) {
  cmStep* s = one_step(true);
  ASSERT_NE(s, nullptr);
  // Refuses the step although its user runs nothing. The reason has to survive from the quota
  // check until the pass sends the order to the schedd.
  s->user_rec->max_steps_running = 0;
  pass();
  EXPECT_TRUE(peer_got("4083-856 User " + std::string(s->user_rec->name.chars()) + " running 0 steps with maximum of 0"))
      << record();
}

TEST_F(SchedulerLimitsTest, AdjustingForReservedTopDogsLowersTheirMachinesFreeStartersAndClassInitiators) {
  start("", "[class small]\n[class other]\n" + machines({machine_name()}, "small", 8));
  report({machine_name()}, 8);
  ASSERT_EQ(take_in("1 0:0:wall=600:class=small:tasks=3"), 1);
  // Set directly since one_step is not used here; TearDown then releases the step as usual.
  held_ = step("1.0");
  ASSERT_NE(held_, nullptr);
  UiListCursor cursor = nullptr;
  Node* node = held_->nodes().next(cursor);
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(node->initiatorCount(0), 3);
  cmMachine* machine = machines_[0];
  UiList<Machine_Allocation> allocations;
  Machine_Allocation used;
  used.machine = machine;
  // Two tasks on the machine at 3 initiators each take 6 starters, so a count of 10 drops to 4.
  used.num_tasks = 2;
  allocations.insert_last(&used);
  struct Case {
    bool same_class, reserved;
    int starters, class_initiators;
  };
  // Starters are shared by all classes and drop for any top dog that reserves the machine. Class
  // initiators drop only when the top dog has the step's class: 4 and 4 for the same class, 4 and
  // 10 for another. Without a reservation both stay at 10.
  for (const Case& c : {Case{true, true, 4, 4}, Case{false, true, 4, 10}, Case{true, false, 10, 10}}) {
    machine->free_starters_at_delay_time = 10;
    machine->free_class_initiators_at_delay_time = 10;
    Backfill top_dog(2, 32);
    top_dog.class_rec = c.same_class ? held_->class_rec : nullptr;
    // Marks the machine in the map of the top dog's second node, index 1, which the log line
    // reports as n 1. Left unmarked, the machine is not adjusted and nothing is logged.
    if (c.reserved) *top_dog.vector_map_to_run[1] += machine->index;
    UiList<Backfill> top_dogs;
    top_dogs.insert_last(&top_dog);
    LogCapture log(D_NEGOTIATE);
    hard_->adjust_resource_count(top_dogs, &allocations, held_, node);
    EXPECT_EQ(machine->free_starters_at_delay_time, c.starters) << c.same_class << c.reserved;
    EXPECT_EQ(machine->free_class_initiators_at_delay_time, c.class_initiators) << c.same_class << c.reserved;
    EXPECT_EQ(log.count_containing("Adjust resource for machine " + machine_name() + ", index " +
                                   std::to_string(machine->index) +
                                   ", j 0, n 1"),
              c.reserved ? 1 : 0);
    top_dogs.delete_first();
  }
  // The allocation is a local that is destroyed before the list, so it is taken out first.
  allocations.delete_first();
}
