// The scheduler base's resource check of a machine allocation in-process on the backfill fixture:
// not shared nodes by kind, starters (with a top dog's limit), run classes, the CPU-set test, the
// adapter test and its two answers, steps per machine and the messages of an immediate step.
#include <gtest/gtest.h>

#include <string>

#include "BackfillFixture.h"
#include "TestScheduler.h"
#include "ClassRec.h"
#include "NegotiatorCmd.h"
#include "SchedStructs.h"
#include "qm/Adapter.h"
#include "qm/AdapterReq.h"
#include "qm/AdapterUsage.h"
#include "qm/Cluster.h"
#include "qm/Node.h"
#include "qm/RSetReq.h"
#include "qm/ResourceAmountTime.h"
#include "qm/StepScheduleResult.h"
#include "qm/StepVars.h"

class ResourceCheckTest : public BackfillTest {
 protected:
  // Class small on one machine named after the test with the starters given; the steps of the
  // list (PeerJobs.h's text).
  void set_up(const std::string& keywords, int starters, const std::string& jobs, int count) {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    name_ = "rc-" + test;
    start(keywords, "[class small]\n" + machines({name_}, "small", starters));
    report({name_}, 8);
    ASSERT_EQ(take_in(jobs), count);
    machine_ = machines_[0];
    // The starters and the class's initiators as the test gives them (the start daemon's report
    // gives the class one initiator).
    machine_->max_starters = starters;
    machine_->runclasspath.find(const_cast<char*>("small"))->max = starters;
    allocation_.machine = machine_;
    ResourceAmountTime::currentVirtualSpace = 0;
    ResourceAmountTime::lastInterferingVirtualSpace = 0;
  }
  void TearDown() override {
    ResourceAmountTime::currentVirtualSpace = 0;
    ResourceAmountTime::lastInterferingVirtualSpace = 0;
    BackfillTest::TearDown();
  }
  static Node* first(cmStep* s) {
    UiListCursor cursor = nullptr;
    return s->nodes().next(cursor);
  }
  int check(Scheduler& scheduler, cmStep* s) { return scheduler.check_resources(first(s), &allocation_); }

  std::string name_;
  cmMachine* machine_ = nullptr;
  Machine_Allocation allocation_;
  Gang gang_;
};

TEST_F(ResourceCheckTest, NotSharedStartersAndRunClassInTheirOrder) {
  set_up("", 8, "1 0:0:wall=600:class=small:tasks=2;2 0:0:wall=600:class=small:tasks=3", 2);
  cmStep* two = held_step("1.0");
  cmStep* three = held_step("2.0");
  ASSERT_TRUE(two && three);
  ASSERT_EQ(first(two)->initiatorCount(0), 2);
  RunClassRec* record = machine_->runclasspath.find(const_cast<char*>("small"));
  ASSERT_NE(record, nullptr);
  const int saved_max = record->max;
  record->max = 8;

  // Not shared: one step virtually assigned in this pass refuses it; slice_not_shared only under
  // every kind but the gang one.
  machine_->steps_running.increaseVirtual(1, 0, 0);
  two->sharing = Step::NOT_SHARED;
  EXPECT_EQ(check(*hard_, two), -1);
  EXPECT_EQ(check(gang_, two), -1);
  two->sharing = Step::SLICE_NOT_SHARED;
  EXPECT_EQ(check(*hard_, two), -1);
  EXPECT_EQ(check(gang_, two), 0);
  two->sharing = Step::SHARED;
  machine_->steps_running = ResourceAmount<int>(ResourceAmount<int>::AMOUNT_IN_USE);

  // max_starters 8 with 6 tasks running (virtual): 2 more fit, 3 do not.
  machine_->tasks_running.increaseVirtual(6, 0, 0);
  EXPECT_EQ(check(*hard_, two), 0);
  {
    LogCapture log(D_NEGOTIATE);
    EXPECT_EQ(check(*hard_, three), -1);
    EXPECT_EQ(log.count_containing("Machine " + name_ +
                                   " is busy: steps_running(r, v)=(0, 0) tasks_running(r, v)=(0, 6) max_starters=8"),
              1);
    EXPECT_EQ(log.count_containing("Checking class"), 0);
  }
  machine_->tasks_running = ResourceAmount<int>(ResourceAmount<int>::AMOUNT_IN_USE);

  // In front of a planned top dog its starters limit counts in the last interfering space.
  ResourceAmountTime::lastInterferingVirtualSpace = 1;
  machine_->topdog_start_class_limit = 5;
  machine_->tasks_running.increaseVirtual(4, 1, 1);
  EXPECT_EQ(check(*hard_, two), -1);
  machine_->topdog_start_class_limit = 2147483647;
  EXPECT_EQ(check(*hard_, two), 0);
  machine_->tasks_running = ResourceAmount<int>(ResourceAmount<int>::AMOUNT_IN_USE);
  ResourceAmountTime::lastInterferingVirtualSpace = 0;

  // Run class maximum 4 with 3 in use.
  record->max = 4;
  record->count.increaseVirtual(3, 0, 0);
  {
    LogCapture log(D_NEGOTIATE);
    EXPECT_EQ(check(*hard_, two), -1);
    EXPECT_EQ(log.count_containing("RunClass small is busy: tasks_running(r, v)=(0, 3) max=4"), 1);
  }
  record->count = ResourceAmount<int>(ResourceAmount<int>::AMOUNT_IN_USE);
  record->count.increaseVirtual(2, 0, 0);
  EXPECT_EQ(check(*hard_, two), 0);
  record->count = ResourceAmount<int>(ResourceAmount<int>::AMOUNT_IN_USE);
  record->max = saved_max;

  // A machine without the step's class is refused before any class count is read.
  ClassRec* own = two->class_rec;
  ClassRec stray(const_cast<char*>("stray"));
  two->class_rec = &stray;
  {
    LogCapture log(D_NEGOTIATE);
    EXPECT_EQ(check(*hard_, two), -1);
    EXPECT_EQ(log.count_containing("Machine " + name_ + " no longer has the runclass to run the job step " +
                                   two->id().chars()),
              1);
    EXPECT_EQ(log.count_containing("Checking class"), 0);
  }
  two->class_rec = own;
}

TEST_F(ResourceCheckTest, ANegativeMaxStartersIsNoLimit) {
  set_up("", 8, "1 0:0:wall=600:class=small:tasks=3", 1);
  cmStep* s = held_step("1.0");
  ASSERT_NE(s, nullptr);
  machine_->max_starters = -1;
  machine_->tasks_running.increaseVirtual(1000, 0, 0);
  EXPECT_EQ(check(*hard_, s), 0);
  machine_->tasks_running = ResourceAmount<int>(ResourceAmount<int>::AMOUNT_IN_USE);
  machine_->max_starters = 8;
}

TEST_F(ResourceCheckTest, StepsPerMachineUnderRqvAndTheImmediateStepsMessage) {
  set_up("RQV_ENABLED = true\n", 8, "1 0:0:wall=600:class=small:flags=10000", 1);
  cmStep* s = held_step("1.0");
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(QmConfig::this_cluster->rqv_enabled());
  central->max_steps_running_per_machine = 64;  // as the daemon's parameters set it under RQV
  machine_->steps_running.increaseVirtual(63, 0, 0);
  EXPECT_EQ(check(*hard_, s), 0);
  machine_->steps_running.increaseVirtual(1, 0, 0);
  s->message = string("");
  EXPECT_EQ(check(*hard_, s), -1);
  // No host list: the steps-per-machine refusal alone reaches the user.
  EXPECT_EQ(std::string(s->message.chars()),
            std::string(Scheduler::daemonName()) + ": 4083-877 Machine " + name_ +
                " has 0 steps running. Scheduling a new step " + s->id().chars() +
                " would exceed the number of allowed steps 64.\n");
  EXPECT_EQ(check(gang_, s), 0) << "the gang scheduler has no steps-per-machine test";
  machine_->steps_running = ResourceAmount<int>(ResourceAmount<int>::AMOUNT_IN_USE);
}

TEST_F(ResourceCheckTest, TheStepsPerMachineRefusalReachesTheScheddInTheImmediateStepsNotRunOrder) {
  set_up("RQV_ENABLED = true\n", 8, "1 0:0:wall=600:class=small:flags=10000", 1);
  cmStep* s = held_step("1.0");
  ASSERT_NE(s, nullptr);
  central->max_steps_running_per_machine = 64;
  machine_->steps_running.increaseVirtual(64, 0, 0);
  s->message = string("");
  EXPECT_EQ(check(*hard_, s), -1);
  machine_->steps_running = ResourceAmount<int>(ResourceAmount<int>::AMOUNT_IN_USE);
  // The Not Run order the pass sends for an immediate step it did not place carries the step's
  // message to the schedd; the positional arguments arrive in their places.
  schedd_->queueStreamSchedd(new JobNotRunCommand(s));
  EXPECT_TRUE(peer_got(std::string(Scheduler::daemonName()) + ": 4083-877 Machine " + name_ +
                       " has 0 steps running. Scheduling a new step " + s->id().chars() +
                       " would exceed the number of allowed steps 64."))
      << record();
}

TEST_F(ResourceCheckTest, ResourceSetRequestsAgainstAMachineWithoutSupport) {
  set_up("", 8, "1 0:0:wall=600:class=small", 1);
  cmStep* s = held_step("1.0");
  ASSERT_NE(s, nullptr);
  StepVars* vars = s->stepVars();
  struct Case {
    int rset, memory, adapter;
    int result;
    const char* line;
  };
  const Case cases[] = {
      {StepVars::RSET_NONE, StepVars::MCM_NOT_GIVEN, StepVars::MCM_NOT_GIVEN, 0, nullptr},
      {StepVars::RSET_MCM_AFFINITY, StepVars::MCM_MEM_PREF, StepVars::MCM_SNI_NONE, 0,
       "still returining success since affinity is requested as preference"},
      {StepVars::RSET_MCM_AFFINITY, StepVars::MCM_MEM_REQ, StepVars::MCM_SNI_NONE, -1, "AFNT : RSET check fails on machine"},
      {StepVars::RSET_MCM_AFFINITY, StepVars::MCM_NOT_GIVEN, StepVars::MCM_NOT_GIVEN, -1,
       "AFNT : RSET check fails on machine"},
  };
  for (const Case& c : cases) {
    vars->rset_kind = c.rset;
    vars->mcm_memory_affinity = c.memory;
    vars->mcm_adapter_affinity = c.adapter;
    LogCapture log(D_NEGOTIATE);
    EXPECT_EQ(check(*hard_, s), c.result) << c.rset << " " << c.memory;
    if (c.line != nullptr) {
      EXPECT_EQ(log.count_containing(c.line), 1) << c.line;
    }
  }
  // The mismatch is filed as the machine's scheduling reason; none on none has no limit.
  StepScheduleResult result;
  result.setupMachineScheduleResult(machine_->name());
  std::vector<RSetUsage*> usages;
  int pref = 0;
  vars->rset_kind = StepVars::RSET_CONSUMABLE_CPUS;
  EXPECT_EQ(machine_->checkRSetUsage(RSetReq(*s), 1, 1, usages, QmAdapter::NOW, pref, &result), 0);
  EXPECT_NE(std::string(result.getReport().chars())
                .find("This step cannot run on this machine since the step's rset request type RSET_CONSUMABLE_CPUS "
                      "does not match with this machine's rset support type RSET_NONE"),
            std::string::npos)
      << result.getReport().chars();
  vars->rset_kind = StepVars::RSET_NONE;
  EXPECT_EQ(machine_->checkRSetUsage(RSetReq(*s), 1, 1, usages, QmAdapter::IDEAL, pref, &result), 2147483647);
  EXPECT_TRUE(usages.empty());
}

// The CPU-set test asks for the tasks the placement method gives the machine: a step without
// blocking is placed by nodes, a machine taking a node's tasks per instance also when the step
// names a total task count; a blocking step asks for one instance of its total.
TEST_F(ResourceCheckTest, TheCpuSetTestAsksForTheTasksThePlacementGivesTheMachine) {
  set_up("", 8, "1 0:0:wall=600:class=small:tasks=2", 1);
  cmStep* s = held_step("1.0");
  ASSERT_NE(s, nullptr);
  // The machine's CPU books, which the CPU-set test asks.
  machine_->initDynamicMembers();
  machine_->setRSetSupportType(Machine::RSET_CONSUMABLE_CPUS);
  StepVars* vars = s->stepVars();
  vars->rset_kind = StepVars::RSET_CONSUMABLE_CPUS;
  vars->max_req_tasks = 6;
  struct Case {
    int blocking;
    int tasks;
  };
  for (const Case& c : {Case{StepVars::BLOCKING_UNSPECIFIED, 2}, Case{StepVars::BLOCKING_UNLIMITED, 6}}) {
    SCOPED_TRACE(c.blocking);
    vars->blocking_kind = c.blocking;
    Machine_Allocation allocation;
    allocation.machine = machine_;
    LogCapture log(D_NEGOTIATE);
    EXPECT_EQ(hard_->check_rset_usage(first(s), &allocation, QmAdapter::IDEAL), c.tasks);
    EXPECT_EQ(log.count_containing("check_rset_usages PASSES rc_rset_ins " + std::to_string(c.tasks)), 1);
  }
}

TEST_F(ResourceCheckTest, AdapterUsageOfAStepNotStartedAndOfAStartedOne) {
  set_up("", 8, "1 0:0:wall=600:class=small:adapters=2:flags=10000", 1);
  cmStep* s = held_step("1.0");
  ASSERT_NE(s, nullptr);
  UiListCursor cursor = nullptr;
  for (AdapterReq* r = s->adapterReqs().next(cursor); r != nullptr; r = s->adapterReqs().next(cursor)) {
    r->name = string("sn0");
  }
  auto add = [&](const char* name) {
    auto* adapter = new QmAdapter(QM_TYPE_SWITCH_ADAPTER);
    adapter->set_adapterName(string(name));
    machine_->append_adapter(adapter);
    return adapter;
  };
  // No adapter serves the requirements: refused with 4083-867 for a host-list step only.
  EXPECT_EQ(hard_->check_adapter_usage(s, machine_, first(s), QmAdapter::NOW, 2), 0);
  EXPECT_EQ(check(*hard_, s), -1);
  QmAdapter* first_adapter = add("sn0");
  QmAdapter* second = add("sn1");
  {
    // The first adapter takes both requirements on; the second is only cleared.
    LogCapture log(D_NEGOTIATE);
    EXPECT_EQ(hard_->check_adapter_usage(s, machine_, first(s), QmAdapter::NOW, 2), 2147483647);
    EXPECT_EQ(log.count_containing("calling canService for step " + std::string(s->id().chars()) +
                                   " on  adapter sn0  with mpl 0"),
              1);
    EXPECT_EQ(log.count_containing("calling canService"), 1);
    EXPECT_EQ(log.count_containing("check_adapter_usage PASSES"), 1);
  }
  EXPECT_NE(first_adapter->getFirstAdapterReq(0), nullptr);
  EXPECT_EQ(second->getFirstAdapterReq(0), nullptr);
  EXPECT_EQ(check(*hard_, s), 0);
  EXPECT_EQ(cm::check_adapter_usage(s, machine_, first(s), QmAdapter::NOW, 0), 2147483647);

  // A step that holds its adapters answers at once.
  s->requirements_consumed = 1;
  {
    LogCapture log(D_NEGOTIATE);
    EXPECT_EQ(hard_->check_adapter_usage(s, machine_, first(s), QmAdapter::NOW, 2), 2147483647);
    EXPECT_EQ(log.count_containing("calling canService"), 0);
  }
  s->requirements_consumed = 0;

  // A started step is asked through its recorded usages on the machine.
  s->state = Step::RUNNING;
  EXPECT_EQ(hard_->check_au_for_started_job(s, machine_, first(s), QmAdapter::NOW, 0), 0) << "not on the machine";
  NodeMachineUsage* usage = first(s)->addMachine(machine_);
  auto* recorded = new QmAdapterUsage;
  usage->addAdapter(first_adapter, recorded);
  EXPECT_EQ(hard_->check_adapter_usage(s, machine_, first(s), QmAdapter::NOW, 2), 2147483647);
  first(s)->removeMachine(machine_);
  s->state = Step::IDLE;
}
