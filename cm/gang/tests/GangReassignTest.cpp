// The gang scheduler's reassignment of a step to the machines it runs on (recovery, mode 0), in
// process on the gang fixture: the cells it gets at its MPL, the counters of its machines, class
// and scheduler, the adapter usages taken before anything is charged, and the missing run-class
// record. The resume (mode 1), which sends an order, is in GangOrdersTest.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GangFixture.h"
#include "LogCapture.h"
#include "WindowPoolAdapter.h"
#include "qm/AdapterUsage.h"
#include "qm/ContextRef.h"
#include "qm/DebugFlags.h"
#include "qm/Node.h"

namespace {

const DebugMask kTrace = D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE | D_LOCKING;

class GangReassignTest : public GangTest {
 protected:
  // A recovered step of the fixture's class running tasks tasks on each machine (one instance
  // each) at the MPL, holding recovery initiators there; it holds no cell yet.
  cmStep* recovered(int number, const std::vector<cmMachine*>& on, int tasks, int mpl) {
    std::vector<Use> uses;
    for (cmMachine* m : on) uses.push_back({m, 1});
    cmStep* step = placed_step(number, Step::RUNNING, tasks, {uses});
    step->mplID(mpl);
    step->on_recoverypath = 1;
    for (cmMachine* m : on) m->recovery_initiators += tasks;
    return step;
  }
  // One usage of the adapter for the step's node on the machine, with the window.
  static void uses_adapter(cmStep* step, cmMachine* m, QmAdapter* adapter, int window) {
    UiListCursor cursor = nullptr;
    Node* node = step->nodes().next(cursor);
    auto* usage = new QmAdapterUsage;
    usage->window = window;
    node->machineUsage(m)->addAdapter(adapter, usage);
  }
  RunClassRec* record(cmMachine* m) { return m->runclasspath.find(const_cast<char*>(class_->className())); }
  static std::vector<int> cpus(cmStep* s) {
    std::vector<int> found;
    for (int i = 0; i < s->gang_cpus().size(); ++i) found.push_back(s->gang_cpus()[i]);
    return found;
  }
  int reassign(cmStep* step, int mode) {
    StepLockGuard lock(step, StepLockGuard::WRITE, "test");
    return gang_->reassign_step(step, mode);
  }
};

TEST_F(GangReassignTest, RecoveryChargesFreeCellsAndEveryCounterWhereTheStepRuns) {
  cmMachine* a = gang_machine("ra", 4, 3, {"small"});
  cmMachine* b = gang_machine("rb", 4, 3, {"small"});
  a->max_starters = 3;  // the step fills a
  a->setCurrentMPL(1);
  cmStep* other = running_step(700, {b}, 2, 2);  // CPUs 0 and 1 of slice 2 on b
  cmStep* step = recovered(701, {a, b}, 3, 2);
  step->sharing = Step::NOT_SHARED;
  const int class_initiators = class_->initiators.amount;
  const int class_nodes = class_->nodes.amount;
  gang_->machines_with_free_initiators = 5;
  const int b_tasks = b->tasks_running.amount;
  const int b_steps = b->steps_running.amount;
  ASSERT_EQ(b_tasks, 0) << "the other step holds cells, no counted tasks";

  LogCapture log(kTrace);
  ASSERT_EQ(reassign(step, 0), 0);
  const std::string id = step->id().chars();

  // Slice 2: a's CPUs 0-2; on b only CPUs 2 and 3 are free, the short list logged once.
  EXPECT_EQ(cpus(step), (std::vector<int>{0, 1, 2, 2, 3}));
  for (int c = 0; c < 3; ++c) EXPECT_EQ(a->queryGangMatrixSlot(c, 2), step) << c;
  EXPECT_EQ(a->queryGangMatrixSlot(3, 2), nullptr);
  EXPECT_EQ(b->queryGangMatrixSlot(0, 2), other);
  EXPECT_EQ(b->queryGangMatrixSlot(2, 2), step);
  EXPECT_EQ(b->queryGangMatrixSlot(3, 2), step);
  EXPECT_EQ(log.count_containing("Gang::reassign_step: step " + id + " got 2 of 3 processors on machine rb"), 1);
  EXPECT_EQ(log.count_containing(" got "), 1);
  EXPECT_EQ(a->getCurrentMPL(), 3) << "MPL 2 on a machine at 1 raises it to 3";

  EXPECT_EQ(log.count_containing("Machine ra reassigned to step " + id + " as machine 0 with 3 processors"), 1);
  EXPECT_EQ(log.count_containing("Machine rb reassigned to step " + id + " as machine 1 with 3 processors"), 1);
  for (const char* name : {"ra", "rb"}) {
    EXPECT_EQ(log.count_containing(std::string("int Gang::reassign_step(cmStep*, int): recovery_initiators on machine ") +
                                   name + " decremented to 0"),
              1);
    EXPECT_EQ(log.count_containing(std::string("CONS int Gang::reassign_step(cmStep*, int): called mustUseResources "
                                               "PREEMPTABLE for machine ") +
                                   name + " on step " + id),
              1);
    EXPECT_EQ(log.count_containing(std::string("int Gang::reassign_step(cmStep*, int): Requesting lock for machine ") +
                                   name),
              2)
        << "once for the adapter usages, once for the charges";
  }
  EXPECT_EQ(log.count_containing("int Gang::reassign_step(cmStep*, int): machine ra: tasks_running=3 steps_running=1 "
                                 "runclass_rec->count=3"),
            1);
  EXPECT_EQ(a->recovery_initiators, 0);
  EXPECT_EQ(b->recovery_initiators, 0);
  EXPECT_EQ(record(a)->count.amount, 3);
  EXPECT_EQ(record(b)->count.amount, 3);
  EXPECT_EQ(a->tasks_running.amount, 3);
  EXPECT_EQ(b->tasks_running.amount, b_tasks + 3);
  EXPECT_EQ(a->steps_running.amount, 1);
  EXPECT_EQ(b->steps_running.amount, b_steps + 1);
  EXPECT_EQ(a->exclusive_use.amount, 1);
  EXPECT_EQ(b->exclusive_use.amount, 1);
  EXPECT_EQ(class_->initiators.amount, class_initiators - 6);
  // Only a is full (3 of its 3 starters; b runs 3 of 4).
  EXPECT_EQ(class_->nodes.amount, class_nodes - 1);
  EXPECT_EQ(gang_->machines_with_free_initiators, 4);
  EXPECT_EQ(step->on_recoverypath, 0);
  EXPECT_EQ(step->reassigned, 1);
  EXPECT_EQ(step->state, Step::RUNNING) << "recovery changes no state";
}

// Every usage is taken before anything is charged: the second machine's refusal gives the first
// machine's usage back and leaves its cells and counters as they were.
TEST_F(GangReassignTest, AnAdapterRefusalOnTheSecondMachineLeavesNothingChargedOnTheFirst) {
  cmMachine* a = gang_machine("wa", 4, 2, {"small"});
  cmMachine* b = gang_machine("wb", 4, 2, {"small"});
  ContextRef<WindowPoolAdapter> first(new WindowPoolAdapter(1), "test");
  ContextRef<WindowPoolAdapter> second(new WindowPoolAdapter(0), "test");
  first->set_adapterName(string("sw_a"));
  second->set_adapterName(string("sw_b"));
  cmStep* step = recovered(710, {a, b}, 2, 0);
  uses_adapter(step, a, first.get(), 4);
  uses_adapter(step, b, second.get(), 5);
  const int class_initiators = class_->initiators.amount;

  LogCapture log(kTrace);
  EXPECT_EQ(reassign(step, 0), -1);
  EXPECT_EQ(log.count_containing("Adapter sw_b has no free window."), 1);
  EXPECT_EQ(first->takes, 1);
  EXPECT_EQ(first->windows_left, 1) << "the first machine's window is given back";
  EXPECT_EQ(first->use_count.amount, 0);
  EXPECT_EQ(first->commits, 0);
  for (cmMachine* m : {a, b}) {
    EXPECT_EQ(m->queryGangMatrixSlot(0, 0), nullptr) << m->name().chars();
    EXPECT_EQ(m->tasks_running.amount, 0);
    EXPECT_EQ(m->steps_running.amount, 0);
    EXPECT_EQ(m->recovery_initiators, 2);
    EXPECT_EQ(record(m)->count.amount, 0);
    EXPECT_EQ(m->machine_lock.internal()->value(), 1) << "machine lock left held";
  }
  EXPECT_EQ(class_->initiators.amount, class_initiators);
  EXPECT_EQ(step->gang_cpus().size(), 0);
  EXPECT_EQ(step->reassigned, 0);
  EXPECT_EQ(step->on_recoverypath, 1);
  EXPECT_EQ(log.count_containing("reassigned to step"), 0);

  // With a window free on b the same step is reassigned, each usage taken once and committed.
  second->windows_left = 1;
  LogCapture again(kTrace);
  EXPECT_EQ(reassign(step, 0), 0);
  EXPECT_EQ(first->windows_left, 0);
  EXPECT_EQ(second->windows_left, 0);
  EXPECT_EQ(first->commits, 1);
  EXPECT_EQ(second->commits, 1);
  const std::string id = step->id().chars();
  EXPECT_EQ(again.count_containing("Gang::reassign_step: step " + id + " has adapter sw_a, window: 4, exclusive: 0"), 1);
  EXPECT_EQ(again.count_containing("Gang::reassign_step: step " + id + " has adapter sw_b, window: 5, exclusive: 0"), 1);
}

TEST_F(GangReassignTest, AMachineWithoutTheStepsRunClassRecordEndsTheDaemon) {
  cmMachine* a = gang_machine("na", 4, 2, {"other"});
  cmStep* step = recovered(720, {a}, 1, 0);
  ChildResult result = run_in_child([&] { gang_->reassign_step(step, 0); });
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.error.find("Server run class record not found for step " + std::string(step->id().chars())),
            std::string::npos)
      << result.error;
}

}  // namespace
