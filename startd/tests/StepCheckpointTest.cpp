// The checkpoint timing of a step with the checkpoint software's answer turned to true: the
// periodic interval's growth and its queue order, the limit timers, an interval expiry during a
// checkpoint and a checkpoint time limit that runs out; and the checkpoint reports and orders
// handled on a step whose starter's order endpoint is played by the test (StarterOrderSocket.h).
#include <climits>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CheckpointCommands.h"
#include "LogCapture.h"
#include "StartdStepWorld.h"
#include "StarterOrderSocket.h"
#include "qm/MachineQueue.h"
#include "qm/StepVars.h"
#include "qm/Tavrune.h"

namespace {

class CkptWorld : public StartdStepWorld {
 protected:
  void SetUp() override {
    StartdStepWorld::SetUp();
    Tavrune::setProcessingNeededForTests(true);
  }
  void TearDown() override {
    Tavrune::setProcessingNeededForTests(false);
    StartdStepWorld::TearDown();
  }

  // A running step with periodic checkpoints and the checkpoint time limits, on its primary node,
  // whose starter's order endpoint is this process.
  StartdStep* ckpt_step(ContextRef<Job>& job, int number, long long hard = 600, long long soft = 300) {
    job = make_job(number, -1, "small", 1, Status::RUNNING);
    StartdStep* step = step_of(*job);
    step->stepVars(new StepVars);
    step->stepVars()->checkpoint = StepVars::CHECKPOINT_INTERVAL;
    step->stepVars()->ckpt_time_limit.hard = hard;
    step->stepVars()->ckpt_time_limit.soft = soft;
    step->primaryNode = 1;
    step->starterPid = getpid();
    step->refreshCkptTimeLimit();
    return step;
  }
  StarterTable& table() { return daemon_->starterTable; }
};

TEST_F(CkptWorld, IntervalDoublesUpToTheMaximum) {
  start_daemon();
  LogCapture log(D_ALWAYS);
  ContextRef<Job> job;
  StartdStep* step = ckpt_step(job, 1);
  std::vector<int> intervals;
  for (int round = 0; round < 5; ++round) {
    step->startCkptInterval();
    intervals.push_back(step->ckptInterval);
    EXPECT_EQ(table().ckptIntervalQueue.count(), 1);
    EXPECT_NEAR(step->ckptIntervalTime, time(nullptr) + step->ckptInterval, 2);
    step->stopCkptInterval();
    EXPECT_EQ(table().ckptIntervalQueue.count(), 0);
  }
  EXPECT_EQ(intervals, (std::vector<int>{900, 1800, 3600, 7200, 7200}));
  EXPECT_EQ(log.count_containing("Step host.1.0 added to ckpt interval queue, interval = 900."), 1);
  EXPECT_EQ(log.count_containing("Step host.1.0 removed from ckpt interval queue."), 5);
}

// Without the checkpoint software, without periodic checkpoints or off the primary node, no
// interval is ever queued.
TEST_F(CkptWorld, OnlyTimedStepsEnterTheIntervalQueue) {
  start_daemon();
  ContextRef<Job> first, second, third;
  StartdStep* other_setting = ckpt_step(first, 1);
  other_setting->stepVars()->checkpoint = StepVars::CHECKPOINT_YES;
  StartdStep* other_node = ckpt_step(second, 2);
  other_node->primaryNode = 0;
  StartdStep* untimed = ckpt_step(third, 3);
  for (StartdStep* step : {other_setting, other_node}) step->startCkptInterval();
  Tavrune::setProcessingNeededForTests(false);
  untimed->startCkptInterval();
  EXPECT_EQ(table().ckptIntervalQueue.count(), 0);
  EXPECT_EQ(untimed->ckptInterval, 0);
}

// Steps due at the same second leave in the order of their step ids.
TEST_F(CkptWorld, EqualTimesAreOrderedByStepId) {
  start_daemon();
  ContextRef<Job> later, earlier;
  StartdStep* b = ckpt_step(later, 2);
  StartdStep* a = ckpt_step(earlier, 1);
  b->ckptIntervalTime = a->ckptIntervalTime = static_cast<int>(time(nullptr)) + 3600;
  EXPECT_EQ(ckptIntervalCompare(later.get(), earlier.get()), 1);
  EXPECT_EQ(ckptIntervalCompare(earlier.get(), later.get()), -1);
  EXPECT_EQ(ckptIntervalCompare(earlier.get(), earlier.get()), 0);
  b->enqueueCkpt(table().ckptIntervalQueue);
  a->enqueueCkpt(table().ckptIntervalQueue);
  std::vector<std::string> order;
  table().ckptIntervalQueue.scan(
      [](Context* member, void* into, void*) {
        static_cast<std::vector<std::string>*>(into)->push_back(ckpt_step_of(member)->id().chars());
      },
      &order, nullptr);
  EXPECT_EQ(order, (std::vector<std::string>{"host.1.0", "host.2.0"}));
  b->dequeueCkpt(table().ckptIntervalQueue);
  a->dequeueCkpt(table().ckptIntervalQueue);
}

TEST_F(CkptWorld, SoftTimeAtOrAboveTheHardStartsOnlyTheHardTimer) {
  start_daemon();
  LogCapture log(D_ALWAYS);
  ContextRef<Job> job;
  StartdStep* step = ckpt_step(job, 1, 600, 600);
  step->startCkptTimers();
  EXPECT_EQ(table().ckptHardLimitQueue.count(), 1);
  EXPECT_EQ(table().ckptSoftLimitQueue.count(), 0);
  EXPECT_EQ(step->ckptSoftTime, 0);
  EXPECT_EQ(log.count_containing("host.1.0 Timer for hard checkpoint time limit started, hard limit = 600."), 1);
  step->stopCkptTimers();
  EXPECT_EQ(table().ckptHardLimitQueue.count(), 0);
  EXPECT_EQ(step->ckptHardTime, 0);
}

// Suspension keeps the time left; resuming timers never started starts them.
TEST_F(CkptWorld, SuspendedTimersKeepTheirTimeLeft) {
  start_daemon();
  ContextRef<Job> job, fresh;
  StartdStep* step = ckpt_step(job, 1, 600, 300);
  step->startCkptTimers();
  step->suspendCkptTimers();
  EXPECT_EQ(table().ckptHardLimitQueue.count(), 0);
  EXPECT_EQ(table().ckptSoftLimitQueue.count(), 0);
  EXPECT_NEAR(step->ckptHardLeft, 600, 2);
  EXPECT_NEAR(step->ckptSoftLeft, 300, 2);
  step->resumeCkptTimers();
  EXPECT_EQ(table().ckptHardLimitQueue.count(), 1);
  EXPECT_EQ(table().ckptSoftLimitQueue.count(), 1);
  EXPECT_NEAR(step->ckptHardTime, time(nullptr) + step->ckptHardLeft, 2);
  step->stopCkptTimers();

  StartdStep* never = ckpt_step(fresh, 2, 600, 300);
  never->resumeCkptTimers();
  EXPECT_EQ(table().ckptHardLimitQueue.count(), 1);
  EXPECT_EQ(table().ckptSoftLimitQueue.count(), 1);
  never->stopCkptTimers();
  EXPECT_EQ(table().ckptSoftLimitQueue.count(), 0);
}

TEST_F(CkptWorld, IntervalDuringACheckpointIsIgnoredAndLeavesTheStepOffTheQueue) {
  start_daemon();
  LogCapture log(D_ALWAYS);
  ContextRef<Job> job;
  StartdStep* step = ckpt_step(job, 1);
  step->ckpt_in_progress = 1;
  step->ckptIntervalTime = static_cast<int>(time(nullptr)) - 1;
  step->enqueueCkpt(table().ckptIntervalQueue);
  ASSERT_TRUE(
      log.wait_for("Checkpoint interval for step host.1.0 is ignored, checkpoint is already in progress."));
  EXPECT_EQ(log.count_containing("Checkpoint interval occured for step host.1.0."), 1);
  EXPECT_TRUE(eventually([&] { return table().ckptIntervalQueue.count() == 0; }));
}

// An interval that falls due orders a checkpoint from the starter (94) and marks the step.
TEST_F(CkptWorld, DueIntervalOrdersACheckpoint) {
  start_daemon();
  ContextRef<Job> job;
  StartdStep* step = ckpt_step(job, 1);
  OrderSocket starter(step->starterUnixPath());
  step->ckptIntervalTime = static_cast<int>(time(nullptr)) - 1;
  step->enqueueCkpt(table().ckptIntervalQueue);
  ASSERT_TRUE(eventually([&] { return !starter.codes().empty(); }));
  EXPECT_EQ(starter.codes().front(), 94);
  EXPECT_EQ(step->ckpt_in_progress, 1);
  EXPECT_EQ(table().ckptIntervalQueue.count(), 0);
  EXPECT_EQ(step->unixStreamQueue()->wait_idle(60000), 1);
}

// A hard checkpoint time limit that runs out tells the starter (78 of type 4) and leaves the step
// running.
TEST_F(CkptWorld, HardCheckpointLimitSendsTheJobLimit) {
  start_daemon();
  LogCapture log(D_ALWAYS);
  ContextRef<Job> job;
  StartdStep* step = ckpt_step(job, 1, 1, 5);
  OrderSocket starter(step->starterUnixPath());
  step->startCkptTimers();
  ASSERT_TRUE(log.wait_for("startd: Children of starter " + std::to_string(getpid()) +
                           " exceeded the CHECKPOINT TIME limit of 1"));
  ASSERT_TRUE(eventually([&] { return !starter.codes().empty(); }));
  EXPECT_EQ(starter.codes().front(), 78);
  EXPECT_EQ(table().ckptHardLimitQueue.count(), 0);
  EXPECT_EQ(step->status->code, Status::RUNNING);
  step->stopCkptTimers();
  EXPECT_EQ(step->unixStreamQueue()->wait_idle(60000), 1);
}

// --- Reports --------------------------------------------------------------------------------------

struct RequestCase {
  const char* scheduler;
  int response;
};

class CkptRequests : public CkptWorld, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(CkptRequests, AStartersRequestIsAnsweredByTheScheduler) {
  keywords_["SCHEDULER_TYPE"] = GetParam().scheduler;
  start_daemon();
  ContextRef<Job> job;
  StartdStep* step = ckpt_step(job, 1);
  ContextRef<StartdCkptUpdateData> request(new StartdCkptUpdateData, "test");
  request->set_kind(CkptUpdateData::REQUEST);
  request->processData(step);
  EXPECT_EQ(request->response(), GetParam().response);
}

INSTANTIATE_TEST_SUITE_P(Schedulers, CkptRequests,
                         ::testing::Values(RequestCase{"BACKFILL", 1}, RequestCase{"GANG", 0}, RequestCase{"API", 1}));

// An end report with the hand-back code goes back to the starter with -1 and starts no interval.
TEST_F(CkptWorld, HandBackEndGoesBackToTheStarter) {
  start_daemon();
  ContextRef<Job> job;
  StartdStep* step = ckpt_step(job, 1);
  OrderSocket starter(step->starterUnixPath());
  ContextRef<StartdCkptUpdateData> end(new StartdCkptUpdateData, "test");
  end->set_kind(CkptUpdateData::CKPT_END);
  end->set_return_code(1035181);
  EXPECT_EQ(end->processData(step), 0);
  EXPECT_EQ(end->return_code(), -1);
  EXPECT_EQ(end->acctMarker, 0);
  EXPECT_EQ(table().ckptIntervalQueue.count(), 0);
  ASSERT_TRUE(eventually([&] { return !starter.codes().empty(); }));
  EXPECT_EQ(starter.codes().front(), 93);
  EXPECT_EQ(step->unixStreamQueue()->wait_idle(60000), 1);
}

// A start report starts the limit timers and stops the interval; the end stops the timers and
// starts the next interval, doubled.
TEST_F(CkptWorld, StartAndEndSwitchBetweenTimersAndInterval) {
  start_daemon();
  ContextRef<Job> job;
  StartdStep* step = ckpt_step(job, 1);
  // No schedd to report to: the reports are dropped.
  job->setScheddHost("");
  step->startCkptInterval();
  ContextRef<StartdCkptUpdateData> start(new StartdCkptUpdateData, "test");
  start->set_kind(CkptUpdateData::CKPT_START);
  start->processData(step);
  EXPECT_EQ(start->acctMarker, 1);
  EXPECT_EQ(table().ckptIntervalQueue.count(), 0);
  EXPECT_EQ(table().ckptHardLimitQueue.count(), 1);
  EXPECT_EQ(table().ckptSoftLimitQueue.count(), 1);
  ContextRef<StartdCkptUpdateData> end(new StartdCkptUpdateData, "test");
  end->set_kind(CkptUpdateData::CKPT_END);
  end->processData(step);
  EXPECT_EQ(end->acctMarker, 2);
  EXPECT_EQ(table().ckptHardLimitQueue.count(), 0);
  EXPECT_EQ(table().ckptSoftLimitQueue.count(), 0);
  EXPECT_EQ(table().ckptIntervalQueue.count(), 1);
  EXPECT_EQ(step->ckptInterval, 1800);
  step->stopCkptInterval();
}

// A failed start clears the checkpoint and starts the interval again.
TEST_F(CkptWorld, FailedStartClearsTheCheckpoint) {
  start_daemon();
  ContextRef<Job> job;
  StartdStep* step = ckpt_step(job, 1);
  job->setScheddHost("");
  step->ckpt_in_progress = 1;
  step->ckpt_start_time = 5;
  ContextRef<StartdCkptUpdateData> failed(new StartdCkptUpdateData, "test");
  failed->set_kind(CkptUpdateData::CKPT_START_FAILED);
  EXPECT_EQ(failed->processData(step), 0);
  EXPECT_EQ(step->ckpt_in_progress, 0);
  EXPECT_EQ(step->ckpt_start_time, 0);
  EXPECT_EQ(table().ckptIntervalQueue.count(), 1);
  step->stopCkptInterval();
}

// --- Orders ---------------------------------------------------------------------------------------

// An order that keeps the texts it would send to the schedd.
class RecordedOrder : public StartdCkptParms {
 public:
  void sendStartError(string& text) override { errors.push_back(text.chars()); }
  std::vector<std::string> errors;
};

class CkptOrders : public CkptWorld {
 protected:
  void SetUp() override {
    CkptWorld::SetUp();
    admin_ += "[class small]\nckpt_time_limit = 1000, 500\n";
  }
  ContextRef<RecordedOrder> order_for(const std::string& id, long long hard, long long soft, int unchecked = 0) {
    ContextRef<RecordedOrder> order(new RecordedOrder, "test");
    order->step_id = id.c_str();
    order->limit_hard = hard;
    order->limit_soft = soft;
    order->unchecked_limits = unchecked;
    return order;
  }
};

struct LimitRequest {
  const char* name;
  long long hard, soft;
  int unchecked, privileged;
  long long kept_hard, kept_soft;
};

class CkptOrderLimits : public CkptOrders, public ::testing::WithParamInterface<LimitRequest> {};

// The requested limits within the class's are taken; above it the step's own stay; unchecked
// limits only from a privileged sender.
TEST_P(CkptOrderLimits, RequestedLimitsAreCheckedAgainstTheClass) {
  const LimitRequest& given = GetParam();
  start_daemon();
  ContextRef<Job> job;
  StartdStep* step = ckpt_step(job, 1, 600, 300);
  OrderSocket starter(step->starterUnixPath());
  ContextRef<RecordedOrder> order = order_for("host.1.0", given.hard, given.soft, given.unchecked);
  handle_ckpt_order(*order, step, given.privileged);
  EXPECT_TRUE(order->errors.empty());
  EXPECT_EQ(step->ckpt_in_progress, 1);
  EXPECT_EQ(step->ckptTimeLimit.hard_limit, given.kept_hard);
  EXPECT_EQ(step->ckptTimeLimit.soft_limit, given.kept_soft);
  ASSERT_TRUE(eventually([&] { return !starter.codes().empty(); }));
  EXPECT_EQ(starter.codes().front(), 94);
  EXPECT_EQ(step->unixStreamQueue()->wait_idle(60000), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, CkptOrderLimits,
    ::testing::Values(LimitRequest{"WithinTheClass", 900, 400, 0, 0, 900, 400},
                      LimitRequest{"AboveTheClass", 1200, 800, 0, 0, 600, 300},
                      LimitRequest{"NothingAsked", 0, 0, 0, 0, 600, 300},
                      LimitRequest{"UncheckedFromAnOwner", 5000, 4000, 1, 0, 600, 300},
                      LimitRequest{"UncheckedFromRoot", 5000, 4000, 1, 1, 5000, 4000}),
    [](const ::testing::TestParamInfo<LimitRequest>& info) { return std::string(info.param.name); });

// A second order while one runs is refused with its own text; an order for a step that does not
// run is refused with the state.
TEST_F(CkptOrders, RefusedOrdersTellTheSchedd) {
  start_daemon();
  ContextRef<Job> job;
  StartdStep* step = ckpt_step(job, 1);
  step->ckpt_in_progress = 1;
  ContextRef<RecordedOrder> second = order_for("host.1.0", 0, 0);
  handle_ckpt_order(*second, step, 1);
  ASSERT_EQ(second->errors.size(), 1u);
  EXPECT_NE(second->errors[0].find("Request to checkpoint job step host.1.0 is ignored, a checkpoint is pending or "
                                   "already in progress."),
            std::string::npos)
      << second->errors[0];

  step->ckpt_in_progress = 0;
  step->status->code = Status::PENDING;
  ContextRef<RecordedOrder> early = order_for("host.1.0", 0, 0);
  handle_ckpt_order(*early, step, 1);
  ASSERT_EQ(early->errors.size(), 1u);
  EXPECT_NE(early->errors[0].find("is ignored because the job step is not running, current state = Pending."),
            std::string::npos)
      << early->errors[0];
  EXPECT_EQ(step->ckpt_in_progress, 0);
}

// An order for a step not held here, which any user may send naming any host: its report goes
// only to a machine of the cluster's list or to the order's sender, and is given up after three
// resends; any other host gets no machine record (and nothing sent) and one line in the log.
TEST_F(CkptOrders, AReportAboutAStepNotHereGoesOnlyToTheClusterOrTheSender) {
  admin_ += "[machine listed.invalid]\n";
  start_daemon();
  LogCapture log(D_ALWAYS);
  struct Case {
    const char* error_host;
    bool sent;
  };
  const Case cases[] = {{"elsewhere.invalid", false}, {"listed.invalid", true}, {"sender.invalid", true}};
  for (const Case& c : cases) {
    ContextRef<StartdCkptParms> order(new StartdCkptParms, "test");
    order->step_id = "nohost.9.0";
    order->error_host = c.error_host;
    order->sender_host = "sender.invalid";
    handle_ckpt_order(*order, nullptr, 0);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_host);
    const std::string dropped = std::string("CkptOrder: the report about step nohost.9.0 is dropped: ") + c.error_host +
                                " is neither a machine of the cluster nor the order's sender.";
    EXPECT_EQ(log.count_containing(dropped), c.sent ? 0 : 1);
    Machine* machine = Machine::find_machine(const_cast<char*>(c.error_host));
    EXPECT_EQ(machine != nullptr, c.sent);
    if (machine == nullptr) continue;
    // The host does not resolve: the first attempt and three resends, then the queue is idle.
    EXPECT_EQ(machine->machineQueue(Machine::SCHEDD_QUEUE)->wait_idle(60000), 1);
    EXPECT_EQ(log.count_containing(std::string("cannot resolve ") + c.error_host), 4);
    machine->rel_ref(nullptr);
  }
}

}  // namespace
