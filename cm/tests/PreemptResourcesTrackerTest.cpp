// The preemption tracker's requirement phases and machine locks over one placed step.
#include "cm/PreemptResourcesTracker.h"

#include <gtest/gtest.h>

#include <string>

#include "ChargingFixture.h"
#include "LogCapture.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Resource.h"
#include "qm/ResourceReq.h"

namespace {

using Tracker = PreemptResourcesTracker;

class PreemptResourcesTrackerTest : public ChargingTest {
 protected:
  static QmResourceReq* satisfied(const char* name, long long amount) {
    QmResourceReq* requirement = new QmResourceReq(string(name), amount);
    requirement->setStates(QmResourceReq::REQ_SATISFIED);
    return requirement;
  }
  static QmResource* resource_of(cmMachine* m, const char* name) {
    QmResource* resource = new QmResource(string(name), 100, 0);
    m->resource_list().append(resource);
    return resource;
  }
};

TEST_F(PreemptResourcesTrackerTest, MethodNames) {
  const char* names[] = {"SUSPEND", "TERMINATE", "ASSIGN_STEP", "ASSIGN_SUSPENDED_STEP", "UNDEFINED", "UNDEFINED"};
  const int methods[] = {0, 1, 2, 3, 7, -1};
  for (int i = 0; i < 6; ++i) EXPECT_STREQ(Tracker::toString(methods[i]), names[i]) << methods[i];
}

// One step of 4 tasks on two machines: 2 tasks per instance, one instance on each machine. Node
// requirement "Licenses" 5 (only node1 has the resource), task requirement "Memory" 10 per task
// (node2 has it; node1 falls back to the cluster's).
TEST_F(PreemptResourcesTrackerTest, RequirementsOfOneStepOfFourTasksOnTwoMachines) {
  cmMachine* m1 = machine("node1");
  cmMachine* m2 = machine("node2");
  QmResource* licenses = resource_of(m1, "Licenses");
  QmResource* memory = resource_of(m2, "Memory");
  QmResourceList& cluster = QmConfig::this_cluster->resource_list();
  ASSERT_EQ(cluster.count(), 0);
  QmResource* floating = new QmResource(string("Memory"), 1000, 0);
  cluster.append(floating);

  struct Case {
    Tracker::_backfill_preempt_method method;
    int steps;                    // the user's, group's and class's steps_running and the schedd's
    unsigned long long licenses;  // node1's Licenses requirement
    unsigned long long memory;    // node2's and the cluster's Memory requirements
    const char* decision;         // the functor's verdict on Licenses
  };
  const Case cases[] = {
      {Tracker::SUSPEND, 1, 0, 0, "must_change=No, Licenses is NOT preemptable, increaseRequirementsOnResources will NOT"},
      {Tracker::TERMINATE, 1, 5, 20, "must_change=Yes, Licenses is NOT preemptable, increaseRequirementsOnResources(5)"},
      {Tracker::ASSIGN_STEP, 0, 5, 20, "must_change=Yes, Licenses is NOT preemptable, increaseRequirementsOnResources(5)"},
      {Tracker::ASSIGN_SUSPENDED_STEP, 0, 0, 0, "will NOT be called"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Tracker::toString(c.method));
    cmStep* step = placed_step(1, Step::RUNNING, 2, {{{m1, 1}, {m2, 1}}});
    step->sharing = Step::NOT_SHARED;
    UiListCursor node_cursor = nullptr;
    Node* node = step->nodes().next(node_cursor);
    node->addResourceReq(satisfied("Licenses", 5));
    UiListCursor task_cursor = nullptr;
    node->tasks().next(task_cursor)->addResourceReq(satisfied("Memory", 10));
    // Leftovers of an earlier step are reset first.
    user_->steps_running.requirement = 9;
    class_->nodes.requirement = 9;
    licenses->usage().requirement = 9;
    floating->usage().requirement = 9;

    LogCapture log(D_FULLDEBUG | D_RESOURCE);
    Tracker::lockMachinesOf(step);
    Tracker::initializeRequirementsOnResources(step, c.method);
    Tracker::increaseRequirementsOnResourcesBy(step, c.method);
    Tracker::unlockMachinesOf(step);

    for (auto* record : {&user_->steps_running, &group_->steps_running, &class_->steps_running}) {
      EXPECT_EQ(record->requirement, c.steps);
    }
    EXPECT_EQ(uclass_->steps_running.requirement, 1);
    for (auto* tasks : {&user_->cur_total_tasks, &group_->cur_total_tasks, &uclass_->cur_total_tasks,
                        &class_->cur_total_tasks}) {
      EXPECT_EQ(tasks->requirement, 4);
    }
    EXPECT_EQ(class_->nodes.requirement, 0);
    EXPECT_EQ(class_->initiators.requirement, 0);
    EXPECT_EQ(schedd_->steps_scheduled.requirement, c.steps);
    for (cmMachine* m : {m1, m2}) {
      EXPECT_EQ(m->steps_running.requirement, 1) << m->name().chars();
      EXPECT_EQ(m->tasks_running.requirement, 2) << m->name().chars();
      EXPECT_EQ(m->exclusive_use.requirement, 1) << m->name().chars();
      ASSERT_NE(m->cur_runclass_rec, nullptr);
      EXPECT_EQ(m->cur_runclass_rec->count.requirement, 2) << m->name().chars();
    }
    EXPECT_EQ(licenses->usage().requirement, c.licenses);
    EXPECT_EQ(memory->usage().requirement, c.memory);
    EXPECT_EQ(floating->usage().requirement, c.memory);
    EXPECT_EQ(log.count_containing("Checking existence of Licenses resource on node1"), 1);
    EXPECT_EQ(log.count_containing("Licenses resource does not exist on node2"), 1);
    EXPECT_EQ(log.count_containing(c.decision), 1);
  }
  cluster.clear();
}

TEST_F(PreemptResourcesTrackerTest, ARequirementTheClusterDoesNotScheduleByIsLeftOut) {
  cmMachine* m1 = machine("node1");
  QmResource* licenses = resource_of(m1, "Licenses");
  cmStep* step = placed_step(1, Step::RUNNING, 1, {{{m1, 1}}});
  UiListCursor cursor = nullptr;
  step->nodes().next(cursor)->addResourceReq(new QmResourceReq(string("Licenses"), 5));
  LogCapture log(D_FULLDEBUG | D_RESOURCE);
  Tracker::initializeRequirementsOnResources(step, Tracker::TERMINATE);
  Tracker::increaseRequirementsOnResourcesBy(step, Tracker::TERMINATE);
  EXPECT_EQ(licenses->usage().requirement, 0u);
  EXPECT_EQ(log.count_containing("Not scheduling by Licenses"), 1);
}

// A machine that serves two nodes of the step is locked once (the lock is not recursive: a second
// take would never return), in walking order, and released once.
TEST_F(PreemptResourcesTrackerTest, AMachineServingTwoNodesIsLockedOnce) {
  cmMachine* m1 = machine("node1");
  cmMachine* m2 = machine("node2");
  cmStep* step = placed_step(1, Step::RUNNING, 1, {{{m1, 1}}, {{m2, 1}, {m1, 1}}});
  LogCapture log(D_LOCKING);
  Tracker::lockMachinesOf(step);
  Tracker::unlockMachinesOf(step);
  std::vector<std::string> taken;
  for (const std::string& line : log.lines()) {
    if (line.find("Got cm_machine write lock") != std::string::npos) taken.push_back(line);
  }
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_EQ(log.count_containing("Releasing lock on cm_machine"), 2);
  // Both are free again.
  m1->machine_lock.p();
  m1->machine_lock.v();
  m2->machine_lock.p();
  m2->machine_lock.v();
  // The tracker walks each usage: node1 counts for both nodes.
  Tracker::initializeRequirementsOnResources(step, Tracker::TERMINATE);
  Tracker::increaseRequirementsOnResourcesBy(step, Tracker::TERMINATE);
  EXPECT_EQ(m1->steps_running.requirement, 2);
  EXPECT_EQ(m2->steps_running.requirement, 1);
}

}  // namespace
