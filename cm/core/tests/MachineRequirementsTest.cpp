// A step's requirements loaded onto a machine's counters.
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "MachineFixture.h"
#include "qm/DebugFlags.h"

namespace {

// Drives the requirement counters of a real cmMachine by direct calls: one role's counters are
// initialized for a step, raised and lowered, with checks between the calls. The later tests strip
// or reshape a step and check what stays attached to it. Counters carry over from call to call
// within a test, so each expected number depends on all the calls before it.
class MachineRequirementsTest : public MachineTest {};

TEST_F(MachineRequirementsTest, LoadingAStepCountsItsUsesOnTheExecutingAndTheScheddMachine) {
  cmMachine* m = machine("node1");
  cmStep* step = step_on(1, {m});
  central->classpath.p();
  step->class_rec = central->classpath.do_get(const_cast<char*>("small"));
  ClassRec* other_class = central->classpath.do_get(const_cast<char*>("large"));
  central->classpath.v();
  RunClassRec* other = m->get_runclass(other_class);
  other->count.requirement = 7;
  // These leftovers are nonzero so that a reset to 0 can be told from a counter that was never
  // touched. The value 4 must survive, since initializing for EXECUTES_STEP clears only that
  // role's counters.
  m->steps_running.requirement = 5;
  m->exclusive_use.requirement = 3;
  m->steps_scheduled.requirement = 4;

  m->initializeRequirementsOnResources(cmMachine::EXECUTES_STEP, step);
  ASSERT_NE(m->cur_runclass_rec, nullptr);
  EXPECT_EQ(m->cur_runclass_rec->class_rec, step->class_rec);
  EXPECT_EQ(m->steps_running.requirement, 0);
  EXPECT_EQ(m->exclusive_use.requirement, 0);
  EXPECT_EQ(other->count.requirement, 0);
  EXPECT_EQ(m->steps_scheduled.requirement, 4);  // the schedd role is apart

  m->increaseRequirementsOnResources(cmMachine::EXECUTES_STEP, 2, 1);
  m->increaseRequirementsOnResources(cmMachine::EXECUTES_STEP, 3, 1);
  // Each call adds one step, and its second argument adds tasks: 2 + 3 = 5. The run-class count
  // follows the tasks, not the steps.
  EXPECT_EQ(m->steps_running.requirement, 2);
  EXPECT_EQ(m->tasks_running.requirement, 5);
  EXPECT_EQ(m->exclusive_use.requirement, 1);  // exclusive use counts once
  EXPECT_EQ(m->cur_runclass_rec->count.requirement, 5);
  EXPECT_EQ(other->count.requirement, 0);

  // Taking back one use; a step of another class leaves the run-class count alone.
  m->decreaseRequirementsOnResources(cmMachine::EXECUTES_STEP, 3, 1, step);
  EXPECT_EQ(m->steps_running.requirement, 1);
  EXPECT_EQ(m->tasks_running.requirement, 2);
  EXPECT_EQ(m->exclusive_use.requirement, 0);
  EXPECT_EQ(m->cur_runclass_rec->count.requirement, 2);
  // With a null step there is no class to match the current run class, so its count stays at 2
  // even though two tasks are taken back.
  m->decreaseRequirementsOnResources(cmMachine::EXECUTES_STEP, 2, 1, nullptr);
  EXPECT_EQ(m->exclusive_use.requirement, 0);  // never below 0
  EXPECT_EQ(m->cur_runclass_rec->count.requirement, 2);
  // The two decreases brought steps_running from 2 to 0. These two calls, without exclusive use,
  // raise it to 2 again, which the last check expects to find unchanged by the OWNS_STEP calls.
  m->increaseRequirementsOnResources(cmMachine::EXECUTES_STEP, 2, 0);
  m->increaseRequirementsOnResources(cmMachine::EXECUTES_STEP, 3, 0);

  m->initializeRequirementsOnResources(cmMachine::OWNS_STEP, step);
  EXPECT_EQ(m->steps_scheduled.requirement, 0);
  m->increaseRequirementsOnResources(cmMachine::OWNS_STEP, 9, 1);
  // The schedd role counts steps, not tasks: nine tasks of one step still add 1.
  EXPECT_EQ(m->steps_scheduled.requirement, 1);
  m->decreaseRequirementsOnResources(cmMachine::OWNS_STEP, 9, 1, step);
  EXPECT_EQ(m->steps_scheduled.requirement, 0);
  m->increaseRequirementsOnResources(cmMachine::OWNS_STEP, 9, 1);
  EXPECT_EQ(m->steps_running.requirement, 2);
}

}  // namespace

namespace {

TEST_F(MachineRequirementsTest, StrippingAStepLeavesItsNodesWithoutMachines) {
  cmMachine* a = machine("node1");
  cmMachine* b = machine("node2");
  cmStep* step = step_on(1, {a, b});
  Node* second = new Node;
  second->addMachine(a);
  step->addNode(second);
  step->removeAdapters();
  // Machines are counted per node, so node1 counts twice: two in the first node and one in the
  // second make 3.
  EXPECT_EQ(step->totalMachines(), 3);
  step->removeMachines();
  EXPECT_EQ(step->totalMachines(), 0);
  EXPECT_EQ(step->nodeCount(), 2);
}

TEST_F(MachineRequirementsTest, AStepReshapedBackToOtherNodesLosesItsMachineMaps) {
  LogCapture log(D_ALWAYS);
  cmStep* step = step_on(1, {});
  step->saveNodesForReshape();  // one original node
  // The step now has 1 + 3 = 4 nodes, of which only the saved one remains after transformStep.
  for (int i = 0; i < 3; ++i) step->addNode(new Node);
  for (int i = 0; i < 3; ++i) step->vector_map.insert(new BitVector(8));
  step->vector_map_time = 99;
  step->node_task_total = 12;
  step->transformStep();
  EXPECT_EQ(step->nodeCount(), 1);
  EXPECT_EQ(log.count_containing("Step .1 node count modified when step returned to IDLE, new node count = 1."), 1);
  // The entries are set to null in place, so the vector can still be indexed afterwards.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(step->vector_map[i], nullptr) << i;
  EXPECT_EQ(step->vector_map_time, 0);
  EXPECT_EQ(step->node_task_total, 0);

  // Nothing was kept: the node count stays and so do the maps.
  step->vector_map[0] = new BitVector(8);
  step->vector_map_time = 5;
  step->transformStep();
  EXPECT_NE(step->vector_map[0], nullptr);
  EXPECT_EQ(step->vector_map_time, 5);
  EXPECT_EQ(log.count_containing("node count modified"), 1);
}

}  // namespace
