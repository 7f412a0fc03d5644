// The run policy of the poll: each expression acts on the step in its state (a live recording
// starter gets the signal), and an expression that cannot be evaluated counts as false, is logged
// once for the step and leaves the poll running.
#include <signal.h>

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "StartdStepWorld.h"
#include "StarterProcess.h"
#include "qm/Node.h"
#include "qm/StatusFile.h"
#include "qm/Task.h"

namespace {

// One row of the policy test: the keyword is configured with the expression, a step is put in the
// given state, and a single poll must then log the message once, send signo to the starter and
// leave the step in state_after. A new row needs an expression that is true for that state, since
// the test expects action.
struct PolicyCase {
  const char* name;
  const char* keyword;
  const char* expression;
  int state;
  const char* logged;
  int signo;
  int state_after;
};

// The case's name in test listings.
std::ostream& operator<<(std::ostream& out, const PolicyCase& given) { return out << given.name; }

// Deriving from both bases lets TEST_P and TEST_F cases share these helpers. Only the TEST_P case
// may call GetParam(), because a TEST_F case runs without a parameter.
class RunPolicy : public StartdStepWorld, public ::testing::WithParamInterface<PolicyCase> {
 protected:
  // A listed step in the state, with a live recording starter.
  StartdStep* running_step(ContextRef<Job>& job, int state) {
    // The job reference goes back through the parameter, and the caller must hold it for as long
    // as it uses the returned bare step pointer.
    job = make_job(12);
    StartdStep* step = step_of(*job);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and cannot be used in a
    // method that returns a value. A failure here is recorded and the test goes on.
    EXPECT_GT(start_waiting_starter(step), 0);
    EXPECT_EQ(daemon_->starterTable.addEntry(step), 1);
    step->change_state(state);
    return step;
  }

  // Reads the starter's record file afresh on each call, so it can be polled until a signal shows
  // up.
  std::string signals_of(int pid) { return ScratchDir::read(dir_.file("records/signals." + std::to_string(pid))); }

  // Ends the starter; the reaper threads end with it.
  void end_starter(StartdStep* step) {
    int rc = 0;
    startd::StarterProcess::signalIfOwn(step->starterPid, SIGTERM, rc);
    // The environment belongs to the whole test process, so a variable left set would reach
    // starters launched by later tests.
    unsetenv("QM_RECORDER_WAIT");
  }
};

TEST_P(RunPolicy, ExpressionActsOnTheStepInItsState) {
  const PolicyCase& policy = GetParam();
  keywords_["CONTINUE"] = "F";
  // Written after CONTINUE, so a row that named CONTINUE itself would replace the F.
  keywords_[policy.keyword] = policy.expression;
  start_daemon();
  ContextRef<Job> job;
  StartdStep* step = running_step(job, policy.state);
  // Capture begins after the setup, so the counts cover just the poll.
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  daemon_->starterTable.evaluate_situation();
  EXPECT_EQ(log.count_containing(policy.logged), 1);
  // The newline closes the number: without it, SIGQUIT's "signal:3" would also match a recorded
  // "signal:31".
  std::string wanted = "signal:" + std::to_string(policy.signo) + "\n";
  // The starter is another process that records the signal in its own time, hence the wait.
  EXPECT_TRUE(eventually([&] { return signals_of(step->starterPid).find(wanted) != std::string::npos; }));
  EXPECT_EQ(step->state, policy.state_after);
  EXPECT_EQ(step->flags & (StartdStep::SF_KILL_REQUESTED | StartdStep::SF_VACATE_REQUESTED), 0);
  end_starter(step);
}

// The last argument names each case after its row, giving for example
// Expressions/RunPolicy.ExpressionActsOnTheStepInItsState/SuspendRunning. gtest needs these names
// to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Expressions, RunPolicy,
    ::testing::Values(
        PolicyCase{"SuspendRunning", "SUSPEND", "T", StartdStep::STEP_RUNNING, "Called suspend_order()", SIGUSR1,
                   StartdStep::STEP_SUSPENDED},
        PolicyCase{"VacateSuspended", "VACATE", "T", StartdStep::STEP_SUSPENDED,
                   "Called ckpt_and_vacate_order() for step host.12.0.", SIGUSR2, StartdStep::STEP_VACATING},
        PolicyCase{"KillVacating", "KILL", "T", StartdStep::STEP_VACATING, "Called kill_job(NOT_OK)", SIGQUIT,
                   StartdStep::STEP_KILLING}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) { return std::string(info.param.name); });

TEST_F(RunPolicy, ExpressionThatCannotBeEvaluatedIsFalseAndLoggedOncePerStep) {
  keywords_["SUSPEND"] = "(NoSuchAttribute > 3)";
  start_daemon();
  ContextRef<Job> job;
  StartdStep* step = running_step(job, StartdStep::STEP_RUNNING);
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  // Three polls must give three "doing pid" lines but one evaluation message, which shows that the
  // failure neither ends the poll nor is reported again.
  for (int poll = 0; poll < 3; ++poll) daemon_->starterTable.evaluate_situation();
  EXPECT_EQ(log.count_containing("Can't evaluate machine boolean \"SUSPEND\" for step host.12.0"), 1);
  EXPECT_EQ(log.count_containing("Evaluate_situation: doing pid"), 3);
  EXPECT_EQ(log.count_containing("Called suspend_order()"), 0);
  EXPECT_EQ(step->state, StartdStep::STEP_RUNNING);
  end_starter(step);
}

TEST_F(RunPolicy, StepKilledMoreThan240SecondsAgoIsForced) {
  start_daemon();
  ContextRef<Job> job;
  StartdStep* step = running_step(job, StartdStep::STEP_KILLING);
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  // Moving stateTimer back ages the step without waiting. At 240 seconds nothing may happen; the
  // further 2 make it 242, past the limit, and the starter gets signal 9.
  step->stateTimer -= 240;
  daemon_->starterTable.evaluate_situation();
  EXPECT_EQ(log.count_containing("Forcing job"), 0);
  step->stateTimer -= 2;
  daemon_->starterTable.evaluate_situation();
  EXPECT_EQ(log.count_containing("Forcing job host.12.0"), 1);
  EXPECT_EQ(log.count_containing("kill_starter: Sending signal 9 to starter"), 1);
}


TEST_F(RunPolicy, PendingStepIsVerifiedWithItsScheddOnlyAfterTwoMinutes) {
  start_daemon();
  ContextRef<Job> job;
  StartdStep* step = running_step(job, StartdStep::STEP_PENDING);
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  // The limit itself does not count as exceeded: 120 seconds gives no message, while 122 does.
  step->stateTimer -= 120;
  daemon_->starterTable.evaluate_situation();
  EXPECT_EQ(log.count_containing("has been in pending state for more than 2 minutes"), 0);
  step->stateTimer -= 2;
  step->pendingStateTimer = 0;
  daemon_->starterTable.evaluate_situation();
  // The second poll follows at once and each message is still expected once, so the verification
  // must not repeat on every poll.
  daemon_->starterTable.evaluate_situation();
  EXPECT_EQ(log.count_containing("Job step host.12.0 has been in pending state for more than 2 minutes."), 1);
  EXPECT_EQ(log.count_containing("Step host.12.0 found in pending state, verifying status with schedd."), 1);
  end_starter(step);
}

TEST_F(RunPolicy, VacateAllSignalsEveryStarterAndVacatesAStepWithoutOne) {
  start_daemon();
  ContextRef<Job> job;
  StartdStep* step = running_step(job, StartdStep::STEP_RUNNING);
  // This second step is listed without a starter, so there is nothing to signal and vacateAll has
  // to set its status to VACATED directly.
  ContextRef<Job> idle = make_job(13);
  StartdStep* without = step_of(*idle);
  ASSERT_EQ(daemon_->starterTable.addEntry(without), 1);
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  daemon_->starterTable.vacateAll();
  EXPECT_TRUE(eventually([&] { return signals_of(step->starterPid).find("signal:20\n") != std::string::npos; }));
  EXPECT_EQ(step->state, StartdStep::STEP_VACATING);
  EXPECT_EQ(log.count_containing("VACATE_JOB: no starter process active for step host.13.0."), 1);
  EXPECT_EQ(without->status->code, Status::VACATED);
  // An id that is not in the table must only be logged.
  daemon_->starterTable.terminate_job(1, string("host.99.0"));
  EXPECT_EQ(log.count_containing("TERMINATE_JOB: Job host.99.0 can not be found"), 1);
  end_starter(step);
}

// --- Admission and recovery in the daemon's object -------------------------------------------------

class StepStart : public StartdStepWorld {
 protected:
  void SetUp() override {
    // This override replaces the base SetUp, so the base has to be called explicitly, before the
    // hooks go in.
    StartdStepWorld::SetUp();
    StatusFile::install_status_hooks();
  }
};

TEST_F(StepStart, AcceptedStepHasItsRecordsAndARecoveryStarterTakesOver) {
  start_daemon();
  ContextRef<Job> job = make_job(12, 40);
  StartdStep* step = step_of(*job);
  step->dispatch_time = 1700000000;
  ASSERT_EQ(step->initialize(), 0);
  ASSERT_EQ(step->accept_start_job_request(), 1);
  // Opens the file that accepting the step wrote; reading back 40, the key given to make_job,
  // proves the record reached the disk.
  StatusFile file(string(dir_.file("execute/job_status.host.12.0").c_str()));
  int recorded = 0;
  EXPECT_EQ(file.restore(StatusFile::JOB_KEY, recorded), 0);
  EXPECT_EQ(recorded, 40);
  // The same dispatch again is ignored while its status file is there: compared with the step
  // rebuilt from the file while the step is not listed, then with the listed step.
  LogCapture log(D_ALWAYS);
  ContextRef<Job> again = make_job(12, 40);
  StartdStep* repeated = step_of(*again);
  repeated->dispatch_time = 1700000000;
  ASSERT_EQ(repeated->initialize(), 0);
  // The results differ by case: 1 for a new step, 2 for a repeat of the same dispatch, -1 for a
  // different dispatch of a step already held.
  EXPECT_EQ(repeated->accept_start_job_request(), 2);
  EXPECT_EQ(log.count_containing("attempting to reconstruct from status file."), 1);
  ASSERT_EQ(daemon_->starterTable.addEntry(step), 1);
  ContextRef<Job> other = make_job(12, 40);
  StartdStep* redispatched = step_of(*other);
  // Sixty seconds later than the accepted dispatch, so this is not a repeat and is refused.
  redispatched->dispatch_time = 1700000060;
  ASSERT_EQ(redispatched->initialize(), 0);
  EXPECT_EQ(redispatched->accept_start_job_request(), -1);
  // Still 1 from the earlier repeat: with the step listed, the file is not consulted again.
  EXPECT_EQ(log.count_containing("attempting to reconstruct from status file."), 1);

  // Must be set before recover_starter, since a child process takes its environment when it is
  // launched.
  setenv("QM_RECORDER_WAIT", "1", 1);
  step->recover_starter();
  int pid = step->starterPid;
  ASSERT_GT(pid, 0);
  std::vector<std::string> argv = with_prefix(record_of(pid), "argv:");
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[1], "-r");
  EXPECT_EQ(step->flags, StartdStep::SF_RECOVERY_STARTED | StartdStep::SF_STARTER_STARTED);
  EXPECT_EQ(step->state, StartdStep::STEP_RECOVERING);
  // The new starter's pid has to be in the status file too, where a restarted daemon can find it.
  EXPECT_EQ(file.restore(StatusFile::STARTER_PID, recorded), 0);
  EXPECT_EQ(recorded, pid);
  int rc = 0;
  startd::StarterProcess::signalIfOwn(pid, SIGTERM, rc);
  unsetenv("QM_RECORDER_WAIT");
}

TEST_F(StepStart, PrimaryNodeIsTheMasterTasksMachineAndIsCached) {
  start_daemon();
  ContextRef<Job> job = make_job(12);
  StartdStep* step = step_of(*job);
  step->mode = Step::PARALLEL;
  EXPECT_EQ(step->isPrimaryNode(), 0);
  Node* node = new Node;
  Task* worker = new Task;
  worker->parallel_type = Task::PARALLEL;
  node->addTask(worker);
  step->addNode(node);
  // -1 discards the cached answer. Without it the next call would return the earlier 0 whatever
  // tasks had been added.
  step->primaryNode = -1;
  EXPECT_EQ(step->isPrimaryNode(), 0);
  Task* master = new Task;
  master->parallel_type = Task::MASTER;
  node->addTask(master);
  EXPECT_EQ(step->isPrimaryNode(), 0);  // cached
  step->primaryNode = -1;
  EXPECT_EQ(step->isPrimaryNode(), 1);
}

// A serial step's one task makes its machine the primary node, so its wall-clock limits are timed.
TEST_F(StepStart, ASerialStepsMachineIsItsPrimaryNode) {
  start_daemon();
  ContextRef<Job> job = make_job(13);
  StartdStep* step = step_of(*job);
  EXPECT_EQ(step->isPrimaryNode(), 0);  // no task yet
  Node* node = new Node;
  Task* task = new Task;
  task->parallel_type = Task::UNSPECIFIED;
  node->addTask(task);
  step->addNode(node);
  // The call made before the task existed cached 0, so it is cleared to make the step look at its
  // tasks again.
  step->primaryNode = -1;
  EXPECT_EQ(step->isPrimaryNode(), 1);
}

}  // namespace
