// Preemption and termination of steps filed in the queues, with the order peer as their schedd
// ("localhost"): the state each one leaves the step in and the order its schedd receives.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/time.h>

#include <memory>
#include <string>

#include "LogCapture.h"
#include "OrderFixture.h"
#include "StepIntake.h"
#include "TestScheduler.h"
#include "NegotiatorCmd.h"
#include "cm.h"
#include "cmStep.h"
#include "qm/DebugFlags.h"
#include "qm/Node.h"
#include "qm/Resource.h"
#include "qm/ResourceReq.h"
#include "qm/Task.h"

namespace {

const DebugMask kOrderLog = D_ALWAYS | D_FULLDEBUG;

class StepPreemptionOrderTest : public OrderTest {
 protected:
  void SetUp() override {
    OrderTest::SetUp();
    central->scheduler = new TestScheduler;
    central->set_queue_delays(3600, 3600, 3600);
    intake_ = std::make_unique<StepIntake>(*central);
    worker_ = new cmMachine();
    worker_->get_ref(nullptr);
    worker_->init(string("m1"));
  }
  void TearDown() override {
    // The schedd takes what is still queued before the steps go.
    if (queue(SCHEDD)->pending() != 0 && !peers_[SCHEDD].running()) start_peer(SCHEDD);
    EXPECT_TRUE(idle());
    intake_.reset();
    if (worker_ != nullptr) worker_->rel_ref(nullptr);
    OrderTest::TearDown();
  }

  // A step of a new job of the schedd "localhost", entered in the state (a running step on m1).
  cmStep* entered(int job_number, Step::state_code state) {
    cmStep* s = intake_->new_step(intake_->new_job(job_number, "localhost"), "first", state);
    if (state != Step::IDLE) {
      StepIntake::place_on(s, worker_);
      StepIntake::dispatched_now(s);
    }
    intake_->enter(s);
    EXPECT_EQ(s->state, state);
    return s;
  }
  static void terminate(cmStep* s, const char* who, int how) {
    UpdateQueuesGuard hold("test");
    StepLockGuard lock(s, StepLockGuard::WRITE, "test");
    string by(who);
    s->terminate(by, how);
  }
  static std::string id(cmStep* s) { return s->id().chars(); }

  std::unique_ptr<StepIntake> intake_;
  cmMachine* worker_ = nullptr;
};

TEST_F(StepPreemptionOrderTest, RemovePurgesTheQueuedOrdersAndSendsTheRemoveOrder) {
  cmStep* s = entered(1, Step::IDLE);
  // No schedd listens yet: the priority order waits on the queue, held by the step.
  send(new JobPrioCommand(s));
  ASSERT_EQ(s->transactionCount(), 1);
  LogCapture log(kOrderLog);
  central->negotiation_requested = 0;
  terminate(s, "ann", 0);
  EXPECT_EQ(s->state, Step::REMOVE_PENDING);
  EXPECT_EQ(central->negotiation_requested.load(), 1);
  EXPECT_EQ(s->flags & (Step::USER_HOLD | Step::SYSTEM_HOLD), 0u);
  // The step let go of the priority order before the remove order was queued.
  EXPECT_EQ(log.count_containing("Step " + id(s) + " purging 1 transactions before terminating."), 1);
  EXPECT_EQ(s->transactionCount(), 1);  // the remove order alone
  start_peer(SCHEDD);
  ASSERT_TRUE(eventually([&] { return recorded(" code 133 ") == 1; })) << record();
  ASSERT_TRUE(idle());
  EXPECT_EQ(recorded("code 133 \"" + id(s) + "\" \"ann\" 0\n"), 1) << record();
  EXPECT_EQ(log.count_containing("Sent JOB_REMOVE (133) for " + id(s) + " by ann"), 1);
  EXPECT_EQ(recorded(" code 5 "), 0) << record();  // the purged priority order never went out
}

TEST_F(StepPreemptionOrderTest, VacateFilesVacatePendingWithTheHoldOfItsKind) {
  start_peer(SCHEDD);
  struct Case {
    int how;
    unsigned int flag;
  } cases[] = {{1, 0u}, {2, Step::USER_HOLD}, {3, Step::SYSTEM_HOLD}};
  int number = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE("how " + std::to_string(c.how));
    LogCapture log(kOrderLog);
    cmStep* s = entered(++number, Step::RUNNING);
    terminate(s, "bob", c.how);
    EXPECT_EQ(s->state, Step::VACATE_PENDING);
    EXPECT_EQ(s->flags & (Step::USER_HOLD | Step::SYSTEM_HOLD), c.flag);
    const std::string sent = "code 133 \"" + id(s) + "\" \"bob\" " + std::to_string(c.how) + "\n";
    ASSERT_TRUE(eventually([&] { return recorded(sent) == 1; })) << record();
    ASSERT_TRUE(idle());
    EXPECT_EQ(log.count_containing("Sent JOB_VACATE (133) for " + id(s) + " by bob"), 1);
  }
}

TEST_F(StepPreemptionOrderTest, PreemptFilesPreemptPendingAndSendsThePreemptOrder) {
  start_peer(SCHEDD);
  struct Case {
    bool hold;
    const char* by;
  } cases[] = {{true, "localhost.90.0"}, {false, "localhost.91.0"}};
  int number = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hold ? "hold" : "nohold");
    cmStep* s = entered(++number, Step::RUNNING);
    ASSERT_EQ(worker_->steps_running.amount, 1);
    central->negotiation_requested = 0;
    {
      UpdateQueuesGuard hold("test");
      StepLockGuard lock(s, StepLockGuard::WRITE, "test");
      s->preempting_step_id = c.by;
      if (c.hold) {
        s->preempt_hold();
      } else {
        s->preempt_nohold();
      }
    }
    EXPECT_EQ(s->state, Step::PREEMPT_PENDING);
    EXPECT_EQ(s->last_queued_state, static_cast<int>(Step::RUNNING));
    EXPECT_EQ(s->preempts, 1);
    EXPECT_GT(s->preemption_time, 0);
    EXPECT_EQ(s->mplID(), -1);
    EXPECT_EQ(s->released_by_preempt, 1);
    EXPECT_EQ(worker_->steps_running.amount, 0);  // released at once under this scheduler
    EXPECT_EQ(central->negotiation_requested.load(), 1);
    const std::string sent = "flag 3200005f code 95 \"" + id(s) + "\" \"" + c.by + "\"\n";
    ASSERT_TRUE(eventually([&] { return recorded(sent) == 1; })) << record();
    ASSERT_TRUE(idle());
  }
}

TEST_F(StepPreemptionOrderTest, UnholdTurnsAUserPreemptionIntoASystemOne) {
  start_peer(SCHEDD);
  cmStep* s = entered(31, Step::RUNNING);
  {
    UpdateQueuesGuard hold("test");
    StepLockGuard lock(s, StepLockGuard::WRITE, "test");
    s->preempting_step_id = "";
    s->preempt_hold();
  }
  string key = s->id();
  cmStep* found = central->userpreemptedpath.find(&key);
  ASSERT_EQ(found, s);
  found->rel_ref(nullptr);
  {
    UpdateQueuesGuard hold("test");
    StepLockGuard lock(s, StepLockGuard::WRITE, "test");
    s->preempt_unhold();
  }
  EXPECT_EQ(std::string(s->preempting_step_id.chars()), "user-initiated-unpreempted");
  EXPECT_EQ(central->userpreemptedpath.find(&key), nullptr);
  found = central->systempreemptedpath.find(s);
  EXPECT_EQ(found, s);
  if (found != nullptr) found->rel_ref(nullptr);
  ASSERT_TRUE(eventually([&] { return recorded(" code 95 ") == 1; })) << record();
  ASSERT_TRUE(idle());
}

// PREEMPTABLE_RESOURCES names the consumable resources a preempted step gives back: the step
// keeps the others until it ends; a name no resource has changes nothing.
TEST_F(StepPreemptionOrderTest, APreemptedStepGivesBackItsPreemptableResourcesOnly) {
  files = std::make_unique<qm_config_test::ConfigFiles>(
      "SCHEDD_STREAM_PORT = " + std::to_string(ports_[SCHEDD]) + "\nMUNGE_SOCKET = " + munge_.socket() +
          "\nLOG = " + dir_.path() + "\nIO_TIMEOUT = 10\nPREEMPTABLE_RESOURCES = Licenses Nothing\n",
      "[machine pr1]\nresources = Licenses(10) Memory(100)\n");
  std::string problem;
  ASSERT_TRUE(files->install(&problem)) << problem;
  setenv("QMILL_CONFIG", files->config_file().c_str(), 1);
  cmMachine* m = new cmMachine();
  m->get_ref(nullptr);
  m->init(string("pr1"));
  QmResource* licenses = m->resource_list().find(string("Licenses"));
  QmResource* memory = m->resource_list().find(string("Memory"));
  ASSERT_NE(licenses, nullptr);
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(licenses->resource_type(), QmResource::PREEMPTABLE);
  EXPECT_EQ(memory->resource_type(), QmResource::PLAIN);

  start_peer(SCHEDD);
  cmStep* s = intake_->new_step(intake_->new_job(40, "localhost"), "first", Step::RUNNING, 2);
  UiListCursor cursor = nullptr;
  Node* node = s->nodes().next(cursor);
  auto satisfied = [](const char* name, long long amount) {
    auto* requirement = new QmResourceReq(string(name), amount);
    requirement->setStates(QmResourceReq::REQ_SATISFIED);
    return requirement;
  };
  node->addResourceReq(satisfied("Licenses", 4));
  UiListCursor task_cursor = nullptr;
  node->tasks().next(task_cursor)->addResourceReq(satisfied("Memory", 10));
  StepIntake::place_on(s, m);
  intake_->enter(s);
  ASSERT_EQ(licenses->used(0), 4u);
  ASSERT_EQ(memory->used(0), 20u);

  LogCapture log(D_NEGOTIATE);
  {
    UpdateQueuesGuard hold("test");
    StepLockGuard lock(s, StepLockGuard::WRITE, "test");
    s->preempting_step_id = "localhost.99.0";
    s->preempt_nohold();
  }
  EXPECT_EQ(log.count_containing("CONS void cmStep::preempt_used_resources(): Release preemptable resources on " +
                                 id(s)),
            1);
  EXPECT_EQ(licenses->used(0), 0u);
  EXPECT_EQ(memory->used(0), 20u);
  ASSERT_TRUE(eventually([&] { return recorded(" code 95 ") == 1; })) << record();
  ASSERT_TRUE(idle());
  m->rel_ref(nullptr);
}

}  // namespace
