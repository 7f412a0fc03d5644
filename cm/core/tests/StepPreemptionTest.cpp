// The preemption rule between classes, the machine-sharing test, the end-by-time test, the
// reservation overlap of a step not running and the way back of a step that a user did not preempt.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "ChargingFixture.h"
#include "LogCapture.h"
#include "ClassRec.h"
#include "cm.h"
#include "cmStep.h"
#include "qm/DebugFlags.h"
#include "qm/ResourceAmountTime.h"
#include "qm/StepVars.h"

namespace {

class StepPreemptionTest : public ChargingTest {
 protected:
  // A class record of the test's own with a rule of (class name, type, value) entries; the name
  // "allclasses" stands for every class.
  struct Entry {
    const char* name;
    ClassRec* record;
    int type;
    int value;
  };
  ClassRec* new_class(const char* name, const std::vector<Entry>& rule = {}) {
    classes_.push_back(std::make_unique<ClassRec>(const_cast<char*>(name)));
    ClassRec* record = classes_.back().get();
    if (!rule.empty()) {
      PreemptClassRec* rules = new PreemptClassRec();
      for (const Entry& e : rule) {
        rules->class_names.insert_last(new string(e.name));
        rules->class_recs.insert_last(e.record);
        rules->preemption_type.insert(e.type);
        rules->preemption_value.insert(e.value);
      }
      record->preempt_rules = rules;
    }
    return record;
  }
  cmStep* step_of(int number, ClassRec* record) {
    cmStep* step = make_step(number);
    step->get_ref(nullptr);
    steps_.push_back(step);
    step->class_rec = record;
    return step;
  }

  void TearDown() override {
    ChargingTest::TearDown();
    classes_.clear();
  }

  std::vector<std::unique_ptr<ClassRec>> classes_;
};

TEST_F(StepPreemptionTest, ThePreemptRuleIsTheFirstEntryNamingTheOtherClassAndNeverWithinOneClass) {
  ClassRec* small = new_class("small");
  ClassRec* medium = new_class("medium");
  ClassRec* large = new_class("large", {{"small", small, 1, 10}, {"allclasses", nullptr, 2, 20}, {"medium", medium, 3, 30}});
  ClassRec* first_all = new_class("first", {{"allclasses", nullptr, 4, 40}, {"small", small, 5, 50}});
  cmStep* big = step_of(1, large);
  cmStep* little = step_of(2, small);
  cmStep* middle = step_of(3, medium);
  cmStep* other_big = step_of(4, large);
  cmStep* first = step_of(5, first_all);

  struct Case {
    cmStep* by;
    cmStep* victim;
    bool can;
    int type;
    int value;
  } cases[] = {
      {big, little, true, 1, 10},
      {big, middle, true, 2, 20},   // "allclasses" comes before the entry that names medium
      {big, other_big, false, -1, -1},  // one class, even under "allclasses"
      {first, little, true, 4, 40},
      {little, big, false, -1, -1},  // small has no rule
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.by->class_rec->name.chars()) + " over " + c.victim->class_rec->name.chars());
    int type = -1;
    int value = -1;
    EXPECT_EQ(c.by->getPreemptRuleForStep(c.victim, type, value), c.can);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(value, c.value);
    int only_type = -1;
    EXPECT_EQ(c.by->getPreemptRuleForStep(c.victim, only_type), c.can);
    EXPECT_EQ(only_type, c.type);
    EXPECT_EQ(c.by->canPreemptStep(c.victim), c.can);
  }
}

TEST_F(StepPreemptionTest, StepsShareMachinesWhenOneMachineServesBothAndTheMarksAreClearedAfter) {
  cmMachine* m1 = machine("m1");
  cmMachine* m2 = machine("m2");
  cmMachine* m3 = machine("m3");
  cmStep* a = placed_step(1, Step::RUNNING, 1, {{{m1, 1}, {m2, 1}}});
  cmStep* b = placed_step(2, Step::RUNNING, 1, {{{m3, 1}}, {{m2, 1}}});
  cmStep* c = placed_step(3, Step::RUNNING, 1, {{{m3, 1}}});
  EXPECT_TRUE(a->sharesMachinesWithStep(b));
  EXPECT_TRUE(b->sharesMachinesWithStep(a));
  EXPECT_FALSE(a->sharesMachinesWithStep(c));
  EXPECT_TRUE(c->sharesMachinesWithStep(b));
  for (cmMachine* m : {m1, m2, m3}) EXPECT_EQ(m->preempt_mark, 0) << m->name().chars();
}

TEST_F(StepPreemptionTest, WillEndByAddsTheHardLimitWithoutOverflow) {
  SimpleVector<int>& times = ResourceAmountTime::systemTimeAtVirtualSpace;
  const int saved = times.size() > 0 ? times[0] : 0;
  const bool had = times.size() > 0;
  const int start = INT_MAX - 100;
  times[0] = start;
  cmStep* step = step_of(1, nullptr);
  struct Case {
    long long hard;
    long t;
    bool ends;
  } cases[] = {
      {1000, static_cast<long>(INT_MAX), false},  // a 32-bit sum wraps below t
      {1000, static_cast<long>(start) + 1000, true},
      {1000, static_cast<long>(start) + 999, false},
      {-1, static_cast<long>(start) - 1, true},  // no hard limit
      {INT_MAX, static_cast<long>(INT_MAX), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.hard) + " by " + std::to_string(c.t));
    step->stepVars()->wall_clock_limit.hard = c.hard;
    EXPECT_EQ(step->willEndBy(c.t), c.ends);
  }
  if (had) times[0] = saved;
}

TEST_F(StepPreemptionTest, AStepNotRunningOverlapsNoReservationAndLogsNothing) {
  cmMachine* m1 = machine("m1");
  cmStep* step = placed_step(1, Step::IDLE, 1, {{{m1, 1}}});
  LogCapture log(D_RESERVATION | D_ALWAYS);
  EXPECT_FALSE(step->overlapWithReservation(3600));
  EXPECT_EQ(log.count_containing("RES:"), 0);
}

TEST_F(StepPreemptionTest, UnholdOfAStepNotUserPreemptedIsLoggedAndChangesNothing) {
  cmMachine* m1 = machine("m1");
  cmStep* step = placed_step(7, Step::PREEMPTED, 1, {{{m1, 1}}});
  step->preempting_step_id = "";
  LogCapture log(D_ALWAYS);
  {
    UpdateQueuesGuard hold("test");
    step->preempt_unhold();
  }
  EXPECT_EQ(log.count_containing("step .7 not found in user preempted queue"), 1);
  EXPECT_EQ(std::string(step->preempting_step_id.chars()), "");
  EXPECT_EQ(central->negotiation_requested.load(), 0);
}

}  // namespace
