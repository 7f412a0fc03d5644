// The backfill scheduler's books of the steps a schedd reports holding machines, in-process on the
// backfill fixture: the charge through the preemption tracker when the books first learn of a
// step, its release when the step completes, and the running-steps amounts of preempted and
// removed steps as the queues move them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "BackfillFixture.h"
#include "StepIntake.h"
#include "ClassRec.h"
#include "PreemptResourcesTracker.h"
#include "GroupRec.h"
#include "UserRec.h"
#include "qm/DebugFlags.h"
#include "qm/ResourceAmountTime.h"

namespace {

// Real amount and space 0 of one counter.
struct Pair {
  long long real, v0;
  bool operator==(const Pair&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Pair& p) { return out << "(" << p.real << "," << p.v0 << ")"; }
Pair pair_of(const ResourceAmount<int>& a) { return {a.amount, a.getVirtual(0)}; }

}  // namespace

class BackfillBooksTest : public BackfillTest {
 protected:
  // Two machines of class small with four starters each, reported Idle.
  void start_two(const std::string& prefix) {
    names_ = {prefix + "0", prefix + "1"};
    start("", machines(names_, "small", 4) + "[class small]\n");
    report(names_, 4);
  }
  // One Running (or other state) step of two tasks on each of the two machines.
  std::string job(int number, int state, const std::string& keys = "") const {
    return std::to_string(number) + " 0:" + std::to_string(state) + ":class=small:tasks=2:machines=" + names_[0] +
           "+" + names_[1] + keys;
  }

  // The counters a step holding the machines moves, real and in space 0.
  std::map<std::string, Pair> books(cmStep* step) {
    std::map<std::string, Pair> out;
    for (cmMachine* m : machines_) {
      const std::string name = m->name().chars();
      out[name + ".steps"] = pair_of(m->steps_running);
      out[name + ".tasks"] = pair_of(m->tasks_running);
      out[name + ".exclusive"] = pair_of(m->exclusive_use);
      if (step != nullptr && step->class_rec != nullptr) {
        if (RunClassRec* r = m->runclasspath.find(const_cast<char*>(step->class_rec->className()))) {
          out[name + ".runclass"] = pair_of(r->count);
        }
      }
    }
    out["schedd.steps"] = pair_of(schedd_->steps_scheduled);
    if (step == nullptr) return out;
    out["user.steps"] = pair_of(step->user_rec->steps_running);
    out["user.tasks"] = pair_of(step->user_rec->cur_total_tasks);
    out["group.steps"] = pair_of(step->group_rec->steps_running);
    out["group.tasks"] = pair_of(step->group_rec->cur_total_tasks);
    out["uclass.steps"] = pair_of(step->user_class_rec->steps_running);
    out["uclass.tasks"] = pair_of(step->user_class_rec->cur_total_tasks);
    out["class.steps"] = pair_of(step->class_rec->steps_running);
    out["class.tasks"] = pair_of(step->class_rec->cur_total_tasks);
    return out;
  }
  // The books of a daemon that knows no step: what the machines and the schedd show now, and 0
  // for the records the step's intake makes.
  std::map<std::string, Pair> empty_books(cmStep* step, const std::map<std::string, Pair>& machines_before) {
    std::map<std::string, Pair> out = books(step);
    for (auto& [name, value] : out) {
      auto known = machines_before.find(name);
      value = known != machines_before.end() ? known->second : Pair{0, 0};
    }
    return out;
  }

  // As a report moves the step: out of the queues of its state, into those of the new one.
  void move(cmStep* step, Step::state_code state) { StepIntake(*central).move(step, state); }

  std::vector<std::string> names_;
};

TEST_F(BackfillBooksTest, ARunningStepIsChargedOnceAndItsCompletionGivesEverythingBack) {
  start_two("bbr");
  const std::map<std::string, Pair> before = books(nullptr);
  LogCapture log(D_ALWAYS);
  ASSERT_EQ(take_in(job(1, Step::RUNNING)), 1);
  cmStep* running = step("1.0");
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(log.count_containing("BF PR: increment_count(" + id("1.0") + ")"), 1);
  std::map<std::string, Pair> charged = books(running);
  const std::map<std::string, Pair> expected = {
      {"user.steps", {1, 1}},   {"user.tasks", {4, 4}},  {"group.steps", {1, 1}}, {"uclass.steps", {1, 1}},
      {"uclass.tasks", {4, 4}}, {"class.steps", {1, 1}}, {"class.tasks", {4, 4}}, {"schedd.steps", {1, 1}},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(charged[name], value) << name;
  for (const std::string& m : names_) {
    EXPECT_EQ(charged[m + ".steps"], (Pair{1, 1})) << m;
    EXPECT_EQ(charged[m + ".tasks"], (Pair{2, 2})) << m;
    EXPECT_EQ(charged[m + ".runclass"], (Pair{2, 2})) << m;
  }
  EXPECT_EQ(running->requirements_consumed, 1);
  EXPECT_EQ(running->mplID(), 0);
  ASSERT_EQ(running->run_machine_count, 2);
  EXPECT_NE(running->first_machine, nullptr);

  move(running, Step::COMPLETED);
  EXPECT_EQ(books(running), empty_books(running, before));
  running->rel_ref(nullptr);
}

TEST_F(BackfillBooksTest, APreemptedStepIsChargedThenReleasedAndAPreemptPendingOneKeepsItsMplId) {
  start_two("bbp");
  const std::map<std::string, Pair> before = books(nullptr);
  LogCapture log(D_NEGOTIATE);
  ASSERT_EQ(take_in(job(1, Step::PREEMPTED, ":prev=3")), 1);
  cmStep* preempted = step("1.0");
  ASSERT_NE(preempted, nullptr);
  EXPECT_EQ(preempted->released_by_preempt, 1);
  EXPECT_EQ(log.count_containing("CONS void cmStep::preempt_used_resources(): Release preemptable resources on " +
                                 id("1.0")),
            1);
  // Charged and released again: nothing of it stays in the books.
  EXPECT_EQ(books(preempted), empty_books(preempted, before));

  ASSERT_EQ(take_in(job(2, Step::PREEMPT_PENDING)), 1);
  cmStep* pending = step("2.0");
  ASSERT_NE(pending, nullptr);
  pending->mplID(2);
  EXPECT_EQ(pending->released_by_preempt, 0);
  std::map<std::string, Pair> held = books(pending);
  EXPECT_EQ(held["user.steps"], (Pair{1, 1}));
  EXPECT_EQ(held["schedd.steps"], (Pair{1, 1}));
  EXPECT_EQ(held[names_[0] + ".steps"], (Pair{1, 1}));
  // Reported preempted: the unit moves from Preempt Pending to Preempted, and the MPL id stays.
  move(pending, Step::PREEMPTED);
  EXPECT_EQ(pending->mplID(), 2);
  EXPECT_EQ(books(pending)["user.steps"], (Pair{1, 1}));
  preempted->rel_ref(nullptr);
  pending->rel_ref(nullptr);
}

TEST_F(BackfillBooksTest, ARemovePendingStepKeepsItsRunningStepsUntilItCompletes) {
  start_two("bbm");
  const std::map<std::string, Pair> before = books(nullptr);
  ASSERT_EQ(take_in(job(1, Step::RUNNING)), 1);
  cmStep* removed = step("1.0");
  ASSERT_NE(removed, nullptr);
  move(removed, Step::REMOVE_PENDING);
  std::map<std::string, Pair> pending = books(removed);
  for (const char* name : {"user.steps", "group.steps", "class.steps", "schedd.steps"}) {
    EXPECT_EQ(pending[name], (Pair{1, 1})) << name;
  }
  EXPECT_EQ(pending[names_[1] + ".tasks"], (Pair{2, 2}));
  move(removed, Step::REMOVED);
  EXPECT_EQ(books(removed), empty_books(removed, before));
  removed->rel_ref(nullptr);
}

// Clearing space 1 leaves space 0 as the pass planned it; a space from numberVirtualSpaces on
// does not exist, and clearing it changes nothing.
TEST_F(BackfillBooksTest, ClearingFromSpaceOneKeepsSpaceZeroAndBeyondTheLastSpaceClearsNothing) {
  start_two("bbc");
  ASSERT_EQ(take_in(job(1, Step::RUNNING)), 1);
  cmStep* running = step("1.0");
  ASSERT_NE(running, nullptr);
  const int saved[3] = {ResourceAmountTime::numberVirtualSpaces, ResourceAmountTime::currentVirtualSpace,
                        ResourceAmountTime::lastInterferingVirtualSpace};
  // The step freed in space 1 alone, as a top-dog computation frees an ending step there.
  ResourceAmountTime::numberVirtualSpaces = 2;
  ResourceAmountTime::currentVirtualSpace = 1;
  ResourceAmountTime::lastInterferingVirtualSpace = 1;
  {
    UpdateQueuesGuard queues("BackfillBooksTest");
    PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(running, PreemptResourcesTracker::TERMINATE);
  }
  auto space1 = [&](const ResourceAmount<int>& a) { return a.getVirtual(1); };
  const std::vector<const ResourceAmount<int>*> counters = {
      &running->user_rec->steps_running, &running->user_class_rec->cur_total_tasks, &running->class_rec->steps_running,
      &machines_[0]->steps_running, &machines_[1]->tasks_running, &schedd_->steps_scheduled};
  for (const ResourceAmount<int>* a : counters) {
    EXPECT_GT(a->amount, 0);
    EXPECT_EQ(a->getVirtual(0), a->amount);
    EXPECT_EQ(space1(*a), 0);
  }
  int beyond = 2;
  PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(beyond);
  for (const ResourceAmount<int>* a : counters) EXPECT_EQ(space1(*a), 0);
  int second = 1;
  PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(second);
  for (const ResourceAmount<int>* a : counters) {
    EXPECT_EQ(a->getVirtual(0), a->amount);
    EXPECT_EQ(space1(*a), a->amount);
  }
  ResourceAmountTime::numberVirtualSpaces = saved[0];
  ResourceAmountTime::currentVirtualSpace = saved[1];
  ResourceAmountTime::lastInterferingVirtualSpace = saved[2];
  running->rel_ref(nullptr);
}
