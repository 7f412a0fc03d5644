// Charging a step that holds its machines, giving the charges back, and releasing a preempted step.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>

#include "ChargingFixture.h"
#include "LogCapture.h"
#include "StepIntake.h"
#include "TestScheduler.h"
#include "cmMcmManager.h"
#include "qm/Adapter.h"
#include "qm/AdapterUsage.h"
#include "qm/Cluster.h"
#include "qm/CpuUsage.h"
#include "qm/DebugFlags.h"
#include "qm/Resource.h"
#include "qm/ResourceReq.h"

namespace {

class StepChargingTest : public ChargingTest {
 protected:
  // A running step of 2 initiators (one instance of 2 tasks) on m, filed in m's step tree as the
  // queues file a running step.
  cmStep* running_on(cmMachine* m) {
    cmStep* step = placed_step(1, Step::RUNNING, 2, {{{m, 1}}});
    m->machine_steppath.insert(step, step);
    m->append_step(step->id());
    return step;
  }
  static NodeMachineUsage* usage_of(cmStep* step, cmMachine* m) {
    UiListCursor cursor = nullptr;
    return step->nodes().next(cursor)->machineUsage(m);
  }
  RunClassRec* runclass(cmMachine* m) { return m->runclasspath.find(const_cast<char*>(class_->className())); }
};

TEST_F(StepChargingTest, ARunningStepIsChargedAndItsReleaseBringsEveryCounterBack) {
  struct Case {
    const char* name;
    int sharing;
    int execution_factor;
    int exclusive;       // the machine's exclusive use while the step runs
    int unpreemptable;   // the machine's unpreemptable_running while the step runs
  };
  const Case cases[] = {
      {"shared", Step::SHARED, 1, 0, 0},
      {"node usage 3", Step::NOT_SHARED, 1, 1, 0},
      {"slice not shared", Step::SLICE_NOT_SHARED, 1, 1, 0},
      {"execution factor 99", Step::SHARED, 99, 0, 1},
  };
  // Two spaces, the charges lasting through space 0 only: space 1 keeps its amounts.
  ResourceAmountTime::numberVirtualSpaces = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cmMachine* m = machine("node1");
    cmStep* step = running_on(m);
    step->sharing = c.sharing;
    step->execution_factor = c.execution_factor;
    step->dispatch_time = 1000;
    step->stepVars()->wall_clock_limit.hard = 500;

    LogCapture log(D_ALWAYS | D_NEGOTIATE | D_LOCKING);
    step->increment_count();
    EXPECT_EQ(step->run_machine_count, 1);
    EXPECT_EQ(step->run_mach[0], m);
    EXPECT_EQ(step->first_machine, m);
    EXPECT_EQ(step->initiator_total, 2);
    const std::string charged = "Increment_count:step .1 initiator count is 2, on machine node1, exclusive use is " +
                                std::to_string(c.exclusive);
    EXPECT_EQ(log.count_containing(charged), 1);
    EXPECT_EQ(log.count_containing("step .1 reconstructed end time is 1500"), 1);
    EXPECT_EQ(log.count_containing("void cmStep::increment_count(): Acquired lock for machine node1."), 1);
    EXPECT_EQ(step->expected_end_time, 1500);
    EXPECT_EQ(step->planned_end_time, 1500);
    ASSERT_NE(runclass(m), nullptr);
    EXPECT_EQ(runclass(m)->count.amount, 2);
    EXPECT_EQ(m->tasks_running.amount, 2);
    EXPECT_EQ(m->steps_running.amount, 1);
    EXPECT_EQ(m->exclusive_use.amount, c.exclusive);
    EXPECT_EQ(m->exclusive_use.getVirtual(1), 0);
    EXPECT_EQ(m->tasks_running.getVirtual(1), 0);
    EXPECT_EQ(m->unpreemptable_running, c.unpreemptable);
    EXPECT_EQ(user_->cur_total_tasks.amount, 2);
    EXPECT_EQ(group_->cur_total_tasks.amount, 2);
    EXPECT_EQ(class_->cur_total_tasks.amount, 2);

    step->decrement_count();
    EXPECT_EQ(runclass(m)->count.amount, 0);
    EXPECT_EQ(m->tasks_running.amount, 0);
    EXPECT_EQ(m->steps_running.amount, 0);
    EXPECT_EQ(m->exclusive_use.amount, 0);
    EXPECT_EQ(m->unpreemptable_running, 0);
    EXPECT_EQ(user_->cur_total_tasks.amount, 0);
    EXPECT_EQ(group_->cur_total_tasks.amount, 0);
    EXPECT_EQ(class_->cur_total_tasks.amount, 0);
    EXPECT_EQ(step->run_mach[0], nullptr);
    EXPECT_EQ(step->run_machine_count, 1);  // the count stays; the callers clear it
    EXPECT_EQ(m->machine_steppath.find(step), nullptr);
    EXPECT_EQ(m->step_list().size(), 0);
    EXPECT_EQ(log.count_containing("void cmStep::decrement_count(): machine node1: exclusive use is 0"), 1);
  }
}

TEST_F(StepChargingTest, AStepNotRunningYetTakesNoTaskCounts) {
  cmMachine* m = machine("node1");
  cmStep* step = placed_step(1, Step::VACATE_PENDING, 2, {{{m, 1}}});
  step->sharing = Step::NOT_SHARED;
  step->increment_count();
  EXPECT_EQ(step->first_machine, m);
  EXPECT_EQ(m->tasks_running.amount, 0);
  EXPECT_EQ(m->exclusive_use.amount, 0);
  EXPECT_EQ(user_->cur_total_tasks.amount, 0);
}

// CPUs (each usage once, also one listed twice), the module of the usage, consumable resources of the
// machine and of the cluster, and adapters: taken at the charge, given back at the release.
TEST_F(StepChargingTest, CpusResourcesAndAdaptersAreTakenAndGivenBack) {
  cmMachine* m = machine("node1");
  m->initDynamicMembers();
  auto* cpu_books = dynamic_cast<cmCpuManager*>(m->cpuManager());
  auto* mcm_books = dynamic_cast<cmMcmManager*>(m->mcmManager());
  ASSERT_NE(cpu_books, nullptr);
  ASSERT_NE(mcm_books, nullptr);
  auto* mcm = dynamic_cast<cmMcm*>(QmMcm::allocate());
  ASSERT_NE(mcm, nullptr);
  mcm->set_mcmId(2);
  mcm_books->append_mcm(mcm);
  QmResource* licenses = new QmResource(string("Licenses"), 10, 0);
  m->resource_list().append(licenses);
  QmResourceList& cluster = QmConfig::this_cluster->resource_list();
  ASSERT_EQ(cluster.count(), 0);
  QmResource* floating = new QmResource(string("Floating"), 10, 0);
  cluster.append(floating);

  cmStep* step = running_on(m);
  step->stepVars()->rset_kind = StepVars::RSET_MCM_AFFINITY;
  UiListCursor cursor = nullptr;
  Node* node = step->nodes().next(cursor);
  node->addResourceReq(new QmResourceReq(string("ConsumableCpus"), 1));
  QmResourceReq* wanted = new QmResourceReq(string("Licenses"), 3);
  wanted->setStates(QmResourceReq::REQ_SATISFIED);
  node->addResourceReq(wanted);
  QmResourceReq* per_task = new QmResourceReq(string("Floating"), 2);
  per_task->setStates(QmResourceReq::REQ_SATISFIED);
  UiListCursor task_cursor = nullptr;
  node->tasks().next(task_cursor)->addResourceReq(per_task);
  NodeMachineUsage* usage = usage_of(step, m);
  BitArray set(8);
  set += 3;
  CpuUsage* cpus = new CpuUsage(set);
  cpus->addMcmIds(2);
  usage->addCpuUsage(cpus);
  usage->addCpuUsage(cpus);
  BitArray other_set(8);
  other_set += 5;
  CpuUsage* other = new CpuUsage(other_set);
  other->addMcmIds(2);
  usage->addCpuUsage(other);
  QmAdapter* adapter = new QmAdapter();
  adapter->set_adapterName(string("en0"));
  QmAdapterUsage* adapter_usage = new QmAdapterUsage;
  adapter_usage->window = 4;
  usage->addAdapter(adapter, adapter_usage);

  LogCapture log(D_NEGOTIATE);
  step->increment_count();
  set += 5;
  EXPECT_EQ(cpu_books->_used_cpus_ba.amount, set);
  EXPECT_EQ(mcm->_tasks_running.amount, 2);  // one task per distinct usage
  EXPECT_EQ(licenses->used(0), 3u);
  EXPECT_EQ(floating->used(0), 4u);  // 2 per task, 2 tasks
  EXPECT_EQ(log.count_containing("Increment_count:step .1 has adapter en0, window: 4, exclusive: 0"), 1);
  EXPECT_EQ(log.count_containing("CONS void cmStep::increment_count(): Resources decreased on machine node1 for step .1"),
            1);

  step->decrement_count();
  EXPECT_EQ(cpu_books->_used_cpus_ba.amount.ones(), 0);
  EXPECT_EQ(mcm->_tasks_running.amount, 0);
  EXPECT_EQ(licenses->used(0), 0u);
  EXPECT_EQ(floating->used(0), 0u);
  EXPECT_EQ(usage->adapterCount(), 0);
  cluster.clear();
}

// The end times rebuilt from the dispatch time, the checkpoint time and the limits; an end beyond
// the 32-bit range is no end at all.
TEST_F(StepChargingTest, EndTimesAreRebuiltFromTheDispatchTime) {
  struct Case {
    const char* name;
    int dispatch;
    long long hard;
    long long soft;
    int checkpointed;
    int expected_end;  // also the planned end
    int soft_end;
    int soft_passed;
  };
  const int now = static_cast<int>(time(nullptr));
  const Case cases[] = {
      {"limits from the dispatch", now, 500, 300, 0, now + 500, now + 300, 0},
      {"checkpoint time added", now, 500, 300, 20, now + 520, now + 320, 0},
      {"soft end in the past", 1000, 500, 300, 0, 1500, 1300, 1},
      {"hard limit near INT_MAX", now, INT_MAX - 5, -1, 0, INT_MAX, 77, 0},
      {"dispatch near INT_MAX", INT_MAX - 10, 100, 100, 0, INT_MAX, INT_MAX, 0},
      {"no limits keep the end times", now, -1, -1, 0, 77, 77, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cmMachine* m = machine("node1");
    cmStep* step = running_on(m);
    step->dispatch_time = c.dispatch;
    step->ckpt_accum_time = c.checkpointed;
    step->stepVars()->wall_clock_limit.hard = c.hard;
    step->stepVars()->wall_clock_limit.soft = c.soft;
    step->expected_end_time = step->planned_end_time = step->soft_limit_end_time = 77;
    step->increment_count();
    EXPECT_EQ(step->expected_end_time, c.expected_end);
    EXPECT_EQ(step->planned_end_time, c.expected_end);
    EXPECT_EQ(step->soft_limit_end_time, c.soft_end);
    EXPECT_EQ(step->soft_limit_passed, c.soft_passed);
    step->decrement_count();
  }
}

TEST_F(StepChargingTest, APreemptionReleasesTheMachineCountsOnce) {
  cmMachine* m = machine("node1");
  cmStep* step = running_on(m);
  step->sharing = Step::NOT_SHARED;
  step->increment_count();
  RunClassRec* record = runclass(m);
  ASSERT_NE(record, nullptr);
  const int starters = record->starters;

  step->preempt_used_resources();
  EXPECT_EQ(record->count.amount, 0);
  EXPECT_EQ(record->starters, starters + 2);
  EXPECT_EQ(m->tasks_running.amount, 0);
  EXPECT_EQ(m->steps_running.amount, 0);
  EXPECT_EQ(m->exclusive_use.amount, 0);
  EXPECT_EQ(m->machine_steppath.find(step), nullptr);
  EXPECT_EQ(step->released_by_preempt, 1);

  // The counts the preemption gave back are not given back a second time.
  step->decrement_count();
  EXPECT_EQ(record->count.amount, 0);
  EXPECT_EQ(m->tasks_running.amount, 0);
  EXPECT_EQ(m->steps_running.amount, 0);
  EXPECT_EQ(user_->cur_total_tasks.amount, 0);
  EXPECT_EQ(step->released_by_preempt, 0);
}

TEST_F(StepChargingTest, ReleasingAStepWithoutItsRunClassRecordEndsTheDaemon) {
  cmMachine* m = machine("node1");
  cmStep* step = running_on(m);
  ChildResult result = run_in_child([&] { step->decrement_count(); });
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.error.find("Server run class record not found for step .1"), std::string::npos) << result.error;
}

// A running step as the schedd reports it, entered and finished through the state queues under
// the test scheduler: charged on arrival, on the hard wall-clock queue, every counter back at its
// completion.
class QueuedChargingTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    central->scheduler = new TestScheduler;
    // No queue acts while the test runs (the completed job waits on the inactive queue).
    central->set_queue_delays(3600, 3600, 3600);
    intake = std::make_unique<StepIntake>(*central);
  }
  void TearDown() override {
    intake.reset();
    MachineTest::TearDown();
  }

  // Step <number>.0 of job <number>: one instance of 2 tasks on m, reported RUNNING with a dispatch
  // time and a hard limit.
  cmStep* reported_running(int number, cmMachine* m) {
    cmStep* step = intake->new_step(intake->new_job(number), "first", Step::RUNNING, 2);
    StepIntake::place_on(step, m);
    step->stepVars()->wall_clock_limit.hard = 600;
    step->dispatch_time = static_cast<int>(time(nullptr));
    return step;
  }

  std::unique_ptr<StepIntake> intake;
};

TEST_F(QueuedChargingTest, AReportedRunningStepIsChargedAndItsCompletionBringsEveryCounterBack) {
  struct Case {
    const char* name;
    int sharing;
    int execution_factor;
    int exclusive;
    int unpreemptable;
  };
  const Case cases[] = {
      {"shared", Step::SHARED, 1, 0, 0},
      {"node usage 3", Step::NOT_SHARED, 1, 1, 0},
      {"execution factor 99", Step::SHARED, 99, 0, 1},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cmMachine* m = machine("m1");
    cmStep* step = reported_running(++number, m);
    step->sharing = c.sharing;
    step->execution_factor = c.execution_factor;
    LogCapture log(D_ALWAYS | D_NEGOTIATE);
    intake->enter(step);
    ASSERT_EQ(step->state, Step::RUNNING);
    const std::string id = step->id().chars();
    EXPECT_EQ(log.count_containing("Increment_count:step " + id + " initiator count is 2, on machine m1, exclusive use is " +
                                   std::to_string(c.exclusive)),
              1);
    EXPECT_EQ(log.count_containing("step " + id + " reconstructed end time is " +
                                   std::to_string(step->dispatch_time + 600)),
              1);
    EXPECT_EQ(central->wallclockhardqueue.count(), 1);
    RunClassRec* record = m->runclasspath.find(const_cast<char*>("small"));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->count.amount, 2);
    EXPECT_EQ(m->tasks_running.amount, 2);
    EXPECT_EQ(m->steps_running.amount, 1);
    EXPECT_EQ(m->exclusive_use.amount, c.exclusive);
    EXPECT_EQ(m->unpreemptable_running, c.unpreemptable);
    EXPECT_NE(m->machine_steppath.find(step), nullptr);
    for (auto* tasks : {&step->user_rec->cur_total_tasks, &step->group_rec->cur_total_tasks,
                        &step->class_rec->cur_total_tasks}) {
      EXPECT_EQ(tasks->amount, 2);
    }

    intake->move(step, Step::COMPLETED);
    EXPECT_EQ(record->count.amount, 0);
    EXPECT_EQ(m->tasks_running.amount, 0);
    EXPECT_EQ(m->steps_running.amount, 0);
    EXPECT_EQ(m->exclusive_use.amount, 0);
    EXPECT_EQ(m->unpreemptable_running, 0);
    EXPECT_EQ(m->machine_steppath.find(step), nullptr);
    for (auto* tasks : {&step->user_rec->cur_total_tasks, &step->group_rec->cur_total_tasks,
                        &step->class_rec->cur_total_tasks}) {
      EXPECT_EQ(tasks->amount, 0);
    }
    UpdateQueuesGuard hold("test");
    central->wallclockhardqueue.dequeue(step);
  }
}

}  // namespace
