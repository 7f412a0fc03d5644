// A step's loaded requirements released and taken in the scheduling spaces of a machine, its run
// classes and the class counters; the START_CLASS table lookup and the availability texts.
#include <gtest/gtest.h>

#include "ChargingFixture.h"
#include "qm/ResourceAmountTime.h"

namespace {

class RequirementSpacesTest : public ChargingTest {
 protected:
  void SetUp() override {
    ChargingTest::SetUp();
    central->classpath.p();
    other_class_ = central->classpath.do_get(const_cast<char*>("large"));
    central->classpath.v();
    step_ = placed_step(1, Step::RUNNING, 1, {});
    m_ = machine("node1");
    m_->max_starters = 2;
    own_ = m_->get_runclass(class_);
    own_->max = 2;
    other_ = m_->get_runclass(other_class_);
    other_->max = 2;
  }
  void spaces(int number, int current, int last) {
    ResourceAmountTime::numberVirtualSpaces = number;
    ResourceAmountTime::currentVirtualSpace = current;
    ResourceAmountTime::lastInterferingVirtualSpace = last;
  }
  // Every initiator of the machine and of both classes in use for real.
  void full() {
    m_->tasks_running.amount = 2;
    own_->count.amount = 2;
    other_->count.amount = 2;
  }
  // One step of the class with tasks tasks loaded.
  void load(int tasks) {
    m_->initializeRequirementsOnResources(cmMachine::EXECUTES_STEP, step_);
    m_->increaseRequirementsOnResources(cmMachine::EXECUTES_STEP, tasks, 0);
  }
  static std::vector<int> by_space(const ResourceAmount<int>& amount, int n) {
    std::vector<int> values;
    for (int s = 0; s < n; ++s) values.push_back(amount.getVirtual(s));
    return values;
  }

  ClassRec* other_class_ = nullptr;
  cmStep* step_ = nullptr;
  cmMachine* m_ = nullptr;
  RunClassRec* own_ = nullptr;
  RunClassRec* other_ = nullptr;
};

TEST_F(RequirementSpacesTest, AReleaseRaisesTheClassCountersInTheCurrentSpacesOnly) {
  spaces(4, 1, 2);
  full();
  other_->count.amount = 0;  // the other class has free initiators of its own, the machine none
  load(1);
  m_->increaseVirtualResourcesByRequirements(cmMachine::EXECUTES_STEP);
  EXPECT_EQ(by_space(m_->steps_running, 4), (std::vector<int>{0, -1, -1, 0}));
  EXPECT_EQ(by_space(m_->tasks_running, 4), (std::vector<int>{2, 1, 1, 2}));
  // The class gained a machine with a free initiator in the current space only, and one free
  // initiator over the current through the last interfering space.
  EXPECT_EQ(by_space(class_->nodes, 4), (std::vector<int>{0, 1, 0, 0}));
  EXPECT_EQ(by_space(class_->initiators, 4), (std::vector<int>{0, 1, 1, 0}));
  // The machine's new free initiator is one for the other class too.
  EXPECT_EQ(other_->count.requirement, 0);
  EXPECT_EQ(by_space(other_class_->nodes, 4), (std::vector<int>{0, 1, 0, 0}));
  EXPECT_EQ(by_space(other_class_->initiators, 4), (std::vector<int>{0, 1, 1, 0}));

  // Taking it again brings every counter back.
  load(1);
  m_->decreaseVirtualResourcesByRequirements(cmMachine::EXECUTES_STEP);
  for (const ResourceAmount<int>* amount : {&m_->steps_running, &m_->tasks_running, &own_->count, &class_->nodes,
                                            &class_->initiators, &other_class_->nodes, &other_class_->initiators}) {
    EXPECT_EQ(by_space(*amount, 4), (std::vector<int>(4, amount->amount)));
  }
}

TEST_F(RequirementSpacesTest, AReleaseThatLeavesTheMachinesFreeInitiatorsAloneLeavesTheOtherClassesAlone) {
  spaces(3, 0, 0);
  m_->tasks_running.amount = 0;  // the machine has free initiators; the class has none
  own_->count.amount = 2;
  load(0);  // a step without tasks: the machine's free initiators do not change
  own_->count.requirement = 2;
  other_->count.requirement = 5;
  m_->increaseVirtualResourcesByRequirements(cmMachine::EXECUTES_STEP);
  EXPECT_EQ(other_->count.requirement, 5);
  EXPECT_EQ(by_space(other_class_->nodes, 3), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(by_space(own_->count, 3), (std::vector<int>{0, 2, 2}));
  EXPECT_EQ(by_space(class_->nodes, 3), (std::vector<int>{1, 0, 0}));
  EXPECT_EQ(by_space(class_->initiators, 3), (std::vector<int>{2, 0, 0}));
}

TEST_F(RequirementSpacesTest, ANegativeRequirementCountsAsNothingAndNoChangeGoesPastTheLastSpace) {
  spaces(3, 0, 2);  // the last interfering space is the last space
  full();
  load(1);
  m_->tasks_running.requirement = -4;
  m_->steps_running.requirement = -1;
  own_->count.requirement = -4;
  m_->increaseVirtualResourcesByRequirements(cmMachine::EXECUTES_STEP);
  for (const ResourceAmount<int>* amount :
       {&m_->steps_running, &m_->tasks_running, &own_->count, &class_->nodes, &class_->initiators}) {
    EXPECT_EQ(by_space(*amount, 3), (std::vector<int>(3, amount->amount)));
    EXPECT_LE(amount->deltas.size(), 3);
  }
  load(1);
  m_->increaseVirtualResourcesByRequirements(cmMachine::EXECUTES_STEP);
  EXPECT_EQ(by_space(class_->initiators, 3), (std::vector<int>{1, 1, 1}));
  // From the present into later spaces, the class gains the machine now and at the last
  // interfering space.
  EXPECT_EQ(by_space(class_->nodes, 3), (std::vector<int>{1, 0, 1}));
  EXPECT_LE(class_->initiators.deltas.size(), 3);
  EXPECT_LE(m_->tasks_running.deltas.size(), 3);
}

TEST_F(RequirementSpacesTest, ARealTakeLowersWhatIsFreeNowAndThroughTheLastInterferingSpace) {
  spaces(3, 0, 1);
  m_->tasks_running.amount = 1;
  own_->count.amount = 1;
  other_->count.amount = 1;
  class_->nodes.amount = 1;
  class_->initiators.amount = 1;
  load(1);
  m_->decreaseRealResourcesByRequirements(cmMachine::EXECUTES_STEP);
  EXPECT_EQ(by_space(m_->tasks_running, 3), (std::vector<int>{2, 2, 1}));
  EXPECT_EQ(by_space(m_->steps_running, 3), (std::vector<int>{1, 1, 0}));
  EXPECT_EQ(by_space(own_->count, 3), (std::vector<int>{2, 2, 1}));
  EXPECT_EQ(by_space(class_->nodes, 3), (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(by_space(class_->initiators, 3), (std::vector<int>{0, 0, 1}));
  // The machine has no free initiator left, so the other class lost it as well.
  EXPECT_EQ(other_class_->nodes.amount, -1);
  EXPECT_EQ(other_class_->initiators.amount, -1);
}

TEST_F(RequirementSpacesTest, TheScheddRoleCountsTheSchedulersRunningSteps) {
  spaces(2, 0, 0);
  m_->initializeRequirementsOnResources(cmMachine::OWNS_STEP, step_);
  m_->increaseRequirementsOnResources(cmMachine::OWNS_STEP, 0, 0);
  m_->decreaseRealResourcesByRequirements(cmMachine::OWNS_STEP);
  EXPECT_EQ(by_space(m_->steps_scheduled, 2), (std::vector<int>{1, 0}));
  m_->decreaseVirtualResourcesByRequirements(cmMachine::OWNS_STEP);
  m_->increaseVirtualResourcesByRequirements(cmMachine::OWNS_STEP);
  EXPECT_EQ(by_space(m_->steps_scheduled, 2), (std::vector<int>{1, 0}));
  EXPECT_EQ(m_->tasks_running.amount, 0);
}

TEST_F(RequirementSpacesTest, TheStartClassTableAnswersForTheClassesItHolds) {
  m_->start_class_names.insert_last(new string("small"));
  m_->start_class_limits.insert(3);
  m_->start_class_counts.insert(2);
  int limit = -7, count = -7;
  for (int mode : {0, 1, 2}) {
    EXPECT_EQ(m_->GetStartExprCount(string("large"), &limit, &count, 9, mode), 1) << mode;
  }
  EXPECT_EQ(limit, -7);
  EXPECT_EQ(m_->start_class_limits[0], 3);
  EXPECT_EQ(m_->GetStartExprCount(string("small"), &limit, &count, 0, 1), 0);
  EXPECT_EQ(limit, 3);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(m_->GetStartExprCount(string("small"), &limit, &count, 5, 0), 0);
  EXPECT_EQ(m_->start_class_limits[0], 5);
  EXPECT_EQ(m_->start_class_counts[0], 0);
  EXPECT_EQ(m_->GetStartExprCount(string("small"), nullptr, nullptr, 8, 2), 0);
  EXPECT_EQ(m_->start_class_limits[0], 5);
  delete m_->start_class_names.delete_first();
}

TEST(ReservationAvailabilityText, EveryValueHasItsTextAndOthersAreUnknown) {
  const char* texts[] = {
      "Available for use by a reservation.",
      "4083-802 This machine is not in the Central Manager's machine list.",
      "4083-803 Startd is not running.",
      "4083-804 One or more nonpreemptable steps are running.",
      "4083-805 Startd is in flush state.",
      "4083-806 Startd is in draining or drained state.",
      "4083-807 Startd is in suspend state.",
      "UNKNOWN",
  };
  for (int value = 0; value <= 7; ++value) {
    EXPECT_STREQ(cmMachine::RESAvailabilityString(static_cast<RESAvailability>(value)).chars(), texts[value]);
  }
  EXPECT_STREQ(cmMachine::RESAvailabilityString(static_cast<RESAvailability>(-1)).chars(), "UNKNOWN");
}

}  // namespace
