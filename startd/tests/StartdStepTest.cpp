// The job step of the start daemon: decoded steps are the daemon's own, state changes stamp the
// machine, the reject codes and their texts, and the daemon's drained state from -d on.
#include <ctime>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "RouteOverSocketpair.h"
#include "StartdStepWorld.h"
#include "qm/Version.h"

namespace {

// Runs StartdStep and the daemon's reject and drain handling against a Startd object living in the
// test process. Fixture tests call start_daemon first, because it fills daemon_ and machine_;
// make_job and step_of then supply one step with a status on that machine. Where the outcome is a
// log line, a LogCapture is opened ahead of the call and matching texts are counted. Reason texts
// and global state texts need no daemon and run from plain value tables.
TEST_F(StartdStepWorld, DecodedJobStartHasTheDaemonsStepsWithFlagsZeroAndStateNew) {
  start_daemon();
  // The sender's plain steps.
  Step::_allocFcn = nullptr;
  ContextRef<Job> sent(new Job, "test");
  sent->setNumber(12);
  sent->setScheddHost("host");
  for (int i = 0; i < 2; ++i) {
    Step* step = new Step;
    step->setNumber(i);
    sent->steps()->addStep(step);
  }
  // The casts below need the decoder to make its steps through this hook, so it is back in place
  // before the job is routed.
  Step::_allocFcn = StartdStep::createStartdStep;
  ContextRef<Context> received = route_over_socketpair(sent.get(), nullptr, 0, 0x24000003u);
  auto* job = dynamic_cast<Job*>(received.get());
  ASSERT_NE(job, nullptr);
  // Asserted before the loop: an empty step list would run the loop zero times and check nothing.
  ASSERT_EQ(job->stepCount(), 2);
  UiListCursor cursor = nullptr;
  for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor)) {
    auto* own = dynamic_cast<StartdStep*>(step);
    ASSERT_NE(own, nullptr) << step->id().chars();
    EXPECT_EQ(own->flags, 0);
    EXPECT_EQ(own->state, StartdStep::STEP_NEW);
    // The same state as a bare number, so renumbering the enumeration fails here even though the
    // named check still passes.
    EXPECT_EQ(own->state, 1);
    EXPECT_EQ(own->starterPid, 0);
    EXPECT_EQ(own->ownerUid, -1);
    EXPECT_EQ(own->primaryNode, -1);
    EXPECT_EQ(own->purgePort, -1);
    EXPECT_EQ(own->ckptTimeLimit.resource_code, 13);
    EXPECT_EQ(own->ckptTimeLimit.hard_limit, -1);
    EXPECT_EQ(own->ckptTimeLimit.soft_limit, -1);
  }
}

TEST_F(StartdStepWorld, ChangeStateStampsTheStepAndTheMachineEvenForTheSameState) {
  start_daemon();
  ContextRef<Job> job = make_job(12);
  StartdStep* step = step_of(*job);
  // An old stamp makes the update visible: if change_state left the machine alone, it would still
  // read 5 and fail the comparison with the current time.
  machine_->set_startd_enteredstate(5);
  int before = static_cast<int>(time(nullptr));
  step->change_state(StartdStep::STEP_NEW);
  EXPECT_EQ(step->state, StartdStep::STEP_NEW);
  // Stamps are whole seconds, so the call may fall in the same second as before; hence at least,
  // not greater than.
  EXPECT_GE(step->stateTimer, before);
  EXPECT_GE(machine_->startd_enteredstate(), before);
  step->change_state(StartdStep::STEP_PENDING);
  EXPECT_EQ(step->state, 2048);
}

TEST(StartdStepAlone, TerminatedRecordAndCleanDestruction) {
  // A step that never got a status, usage, queue or purge requester releases nothing.
  auto* rebuilt = new StartdStep(StartdStep::SF_TERMINATED_RECORD);
  EXPECT_EQ(rebuilt->flags, 0x8000);
  EXPECT_EQ(rebuilt->isTerminated(), 0);
  // Giving back the one reference taken destroys the step, which is the destruction under test;
  // rebuilt must not be used after it.
  rebuilt->get_ref(nullptr);
  rebuilt->rel_ref(nullptr);
}

struct ReleaseCase {
  int code;
  const char* reason;
};

// Lets the test framework name a failing case by its code instead of dumping the struct's bytes.
std::ostream& operator<<(std::ostream& out, const ReleaseCase& c) { return out << "code " << c.code; }

class RejectReasons : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(RejectReasons, FixedTextsAndTheReleaseNumber) {
  std::string expected = GetParam().reason;
  // The table holds %s where the release belongs, so its rows need no edit when QM_RELEASE
  // changes. Only the first %s is replaced; a text without one is compared as it stands.
  size_t at = expected.find("%s");
  if (at != std::string::npos) expected.replace(at, 2, QM_RELEASE);
  EXPECT_EQ(std::string(StartdStep::rejectReason(GetParam().code).chars()), expected);
}

// Rows with an empty text pin the codes that have no reason, including 0, -1 and 26, the number
// just above the last code with a text.
INSTANTIATE_TEST_SUITE_P(
    Table, RejectReasons,
    ::testing::Values(
        ReleaseCase{1, "Startd can't read Status File or reach the Starter."},
        ReleaseCase{2, "Startd machine suspended, drained or flushed."},
        ReleaseCase{3, "Startd unable to start Starter process."},
        ReleaseCase{7, "Job step killed prior to starting."},
        ReleaseCase{14, "Duplicate job key encountered."},
        ReleaseCase{16, "The job step is a PVM job. Version %s of Quarrymill does not support PVM."},
        ReleaseCase{17, "The job step is an NQS job. Version %s of Quarrymill for Linux does not support NQS."},
        ReleaseCase{20, "The job step is a checkpoint job. Version %s of Quarrymill for Linux does not support "
                        "checkpointing on the current platform."},
        ReleaseCase{25, "All available CPUs on this machine are currently busy. Startd is unable to allocate "
                        "exclusive CPU for this job step."},
        ReleaseCase{0, ""}, ReleaseCase{8, ""}, ReleaseCase{9, ""}, ReleaseCase{18, ""}, ReleaseCase{19, ""},
        ReleaseCase{21, ""}, ReleaseCase{24, ""}, ReleaseCase{26, ""}, ReleaseCase{-1, ""}));

// StartdStepWorld already derives from ::testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class RejectWithoutReason : public StartdStepWorld, public ::testing::WithParamInterface<int> {};

TEST_P(RejectWithoutReason, ClosesWithAFullStopAndLeavesTheMessagesAlone) {
  start_daemon();
  ContextRef<Job> job = make_job(12);
  StartdStep* step = step_of(*job);
  LogCapture log(D_ALWAYS);
  step->rejectJob(GetParam(), string("ignored"));
  // The full stop directly before the newline tells this line from the form that goes on with "for
  // the following reason:".
  EXPECT_EQ(log.count_containing("Job step host.12.0 is being rejected.\n"), 1);
  EXPECT_EQ(log.count_containing("following reason"), 0);
  EXPECT_EQ(step->status->code, Status::REJECTED);
  EXPECT_EQ(step->status->messages.size(), 0);
}

INSTANTIATE_TEST_SUITE_P(Codes, RejectWithoutReason, ::testing::Values(0, 8, 9, 18, 19, 21, 22, 23, 24, 26, 99, -1));

TEST_F(StartdStepWorld, RejectWithReasonSetsTheMessageAndReleasesCpusExceptForCode25) {
  start_daemon();
  // Has to follow start_daemon, which creates the object behind daemon_.
  daemon_->cpuAffinitySetting = "PHYSICAL";
  ContextRef<Job> job = make_job(12);
  StartdStep* step = step_of(*job);
  LogCapture log(D_ALWAYS);
  step->rejectJob(16, string());
  EXPECT_EQ(log.count_containing(std::string("Job step host.12.0 is being rejected for the following reason:\n"
                                             "The job step is a PVM job. Version ") +
                                 QM_RELEASE),
            1);
  // Stops the test here if the count is wrong, since the next checks index element 0.
  ASSERT_EQ(step->status->messages.size(), 1);
  EXPECT_NE(std::string(step->status->messages[0].chars()).find(QM_RELEASE), std::string::npos);
  EXPECT_EQ(step->status->message_levels[0], 2);
  // The release is observed only through a log line holding the function's signature, so changing
  // that signature or its logging breaks this count.
  EXPECT_EQ(log.count_containing("int StartdLinuxCpuAffinity::releaseCpu(char*)"), 1);

  ContextRef<Job> other = make_job(13);
  step_of(*other)->rejectJob(25, string());
  // The capture still holds the first job's lines, so a count that stays at 1 means code 25 added
  // no release.
  EXPECT_EQ(log.count_containing("int StartdLinuxCpuAffinity::releaseCpu(char*)"), 1);
  EXPECT_EQ(log.count_containing("Job step host.13.0 is being rejected for the following reason:"), 1);
}

TEST_F(StartdStepWorld, RejectOfAnEndedStepKeepsItsStatusButStillReleasesCpus) {
  start_daemon();
  daemon_->cpuAffinitySetting = "LOGICAL";
  ContextRef<Job> job = make_job(12, -1, "small", 1, Status::COMPLETED);
  StartdStep* step = step_of(*job);
  LogCapture log(D_ALWAYS);
  step->rejectJob(14, string());
  EXPECT_EQ(step->status->code, Status::COMPLETED);
  // No reject line and an unchanged code show that the status part was skipped, while the count
  // below shows the release is not tied to it.
  EXPECT_EQ(log.count_containing("is being rejected"), 0);
  EXPECT_EQ(log.count_containing("releaseCpu"), 1);
}

// -d drains the daemon while its command line is read; the machine state the configuration sets
// up then says so, and Suspend is stronger than Drain.
TEST_F(StartdStepWorld, DrainOptionLeavesTheMachineDrained) {
  // Opened before start_daemon because the drain messages are logged while the daemon is being
  // started.
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  start_daemon({"-d", "-f", "-c", dir_.file("comm")});
  EXPECT_EQ(log.count_containing("Got DRAIN command.\n"), 1);
  EXPECT_EQ(std::string(machine_->startd_state().chars()), "Drain");
  EXPECT_EQ(daemon_->starterTable.startdStateOk(), 0);
  EXPECT_EQ(log.count_containing("JOB_START: Machine is Drained. Job refused."), 1);

  Startd::drainStartd();
  EXPECT_EQ(log.count_containing("Already drained. DRAIN command ignored."), 1);
  // The capture runs since the start, so 2 is the startup drain plus this call: the command is
  // logged as received even when it is then ignored.
  EXPECT_EQ(log.count_containing("Got DRAIN command.\n"), 2);

  // The bit is added with OR, so the drain bit stays set and initState has to choose between the
  // two.
  daemon_->starterTable.Global_Status |= StarterTable::SUSPEND;
  machine_->initState();
  EXPECT_EQ(std::string(machine_->startd_state().chars()), "Suspend");
}

struct StateCase {
  unsigned int flags;
  const char* text;
};

std::ostream& operator<<(std::ostream& out, const StateCase& c) { return out << "flags " << c.flags; }

class GlobalStateText : public ::testing::TestWithParam<StateCase> {};

TEST_P(GlobalStateText, SuspendThenFlushThenDrain) {
  StarterTable table;
  table.Global_Status = GetParam().flags;
  // The starting text doubles as the no-change result: flags 0 and 0x2000 must leave "Idle"
  // untouched.
  string state = "Idle";
  table.getGlobalStateInfo(state);
  EXPECT_EQ(std::string(state.chars()), GetParam().text);
}

// The combined rows test precedence: 0x200 alone gives Drain, 0x300 adds 0x100 and gives Flush,
// 0x600 adds 0x400 to the drain bit and gives Suspend, and 0x700 with all three still gives
// Suspend.
INSTANTIATE_TEST_SUITE_P(Flags, GlobalStateText,
                         ::testing::Values(StateCase{0, "Idle"}, StateCase{0x2000, "Idle"}, StateCase{0x200, "Drain"},
                                           StateCase{0x300, "Flush"}, StateCase{0x600, "Suspend"},
                                           StateCase{0x700, "Suspend"}));

}  // namespace
