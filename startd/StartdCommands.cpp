#include "StartdCommands.h"

#include "CheckpointCommands.h"
#include "DaemonControlCommands.h"
#include "GangMatrixTransactions.h"
#include "Startd.h"
#include "StartdQueries.h"
#include "StepOrderCommands.h"
#include "StarterMessages.h"
#include "qm/GangMatrixCommands.h"

int InboundStartd::commandFilter() { return Startd::daemonShuttingDown(); }

int InboundUserCmd::commandFilter() { return Startd::daemonShuttingDown(); }

namespace {

// The rows of the inbound classes built so far; the table grows with them.
const StartdCommandRow kRows[] = {
    {3, "JobStart", CommandDriver<JobStartInboundTransaction>::run},
    {16, "PurgeJobCmd", CommandDriver<PurgeJobInboundTransaction>::run},
    {53, "KillJob", CommandDriver<KillJobCommand>::run},
    {55, "VerifyJob", CommandDriver<VerifyJobCommand>::run},
    {56, "VacateJob", CommandDriver<VacateJobCommand>::run},
    {64, "InitiateExec", CommandDriver<InitiateExecInboundCommand>::run},
    {95, "JobPreempt", CommandDriver<JobPreemptCommand>::run},
    {96, "JobResume", CommandDriver<JobResumeCommand>::run},
    // The daemon's control orders and notices (DaemonControlCommands.h).
    {45, "DrainStartd", CommandDriver<DrainInboundTransaction>::run},
    {46, "ResumeStartd", CommandDriver<ResumeInboundTransaction>::run},
    {47, "FlushStartd", CommandDriver<FlushInboundTransaction>::run},
    {48, "SuspendStartd", CommandDriver<SuspendInboundTransaction>::run},
    {85, "DrainClass", CommandDriver<DrainClassInboundTransaction>::run},
    {86, "ResumeClass", CommandDriver<ResumeClassInboundTransaction>::run},
    {61, "AcctEventStartd", CommandDriver<AcctEventCommand>::run},
    {50, "VerifyStartdCmd", CommandDriver<VerifyActiveInboundTransaction>::run},
    {67, "CMnotifyStartd", CommandDriver<CMnotifyCommand>::run},
    {28, "XEvent", CommandDriver<XEventCommand>::run},
    {90, "StepLimitCmd", CommandDriver<StepLimitCommand>::run},
    // Queries and maintenance requests (StartdQueries.h).
    {80, "SendContextCmd", CommandDriver<RequestUpdateInboundTransaction>::run},
    {17, "RmStartdFilesTx", CommandDriver<RmStartdFilesInboundTransaction>::run},
    {82, "DaemonInfoCmd", CommandDriver<DaemonInfoCommand>::run},
    {97, "QueryRqvStatCmd", CommandDriver<RqvStatCommand>::run},
    {31, "queryJobs", CommandDriver<QueryJobInboundTransaction>::run},
    {89, "CompleteJob", CommandDriver<CompleteJobInboundCommand>::run},
    {35, "ExtendWallClockLimits", CommandDriver<ExtendWallClockLimitsInboundTransaction>::run},
    // Checkpoint reports and orders (CheckpointCommands.h).
    {93, "CkptUpdate", CommandDriver<StartdCkptUpdateInboundTransaction>::run},
    {94, "CkptOrder", CommandDriver<StartdCkptOrderInboundTransaction>::run},
    // The messages from starters and user-side processes (StarterMessages.h).
    {63, "JobStatus", CommandDriver<StatusUpdateInboundTransaction>::run},
    {76, "PassOpenSocketStartd", CommandDriver<PassOpenSocketCommand>::run},
    {88, "SendJobStepCmd", CommandDriver<SendJobStepInboundTransaction>::run},
    {92, "SwitchTableFailureCmd", CommandDriver<SwitchTableFailureInboundTransaction>::run},
    {116, "MasterTaskStartedCmd", CommandDriver<MasterTaskStartedInboundTransaction>::run},
    {117, "UserTasksTerminatedTx", CommandDriver<UserTasksTerminatedInboundTransaction>::run},
    {129, "AvailableStarterCmd", CommandDriver<AvailableStarterInboundTransaction>::run},
    {130, "SpawnParallelTaskManager", CommandDriver<SpawnParallelTaskManagerInboundTransaction>::run},
    // Gang-scheduling matrices: the central manager's buffer (GangMatrixTransactions.h) and the
    // library's deliveries and cancellation (qm/GangMatrixCommands.h).
    {109, "SendGangSchedulingMatrixCmd", CommandDriver<SendGangSchedulingMatrixIn>::run},
    {104, "DeliverGangSchedulingMatrixCmd", CommandDriver<DeliverGangSchedulingMatrixIn>::run},
    {105, "DeliverGangSchedulingMatrixListCmd", CommandDriver<DeliverGangSchedulingMatrixListIn>::run},
    {106, "CancelGangSchedulingMatrixCmd", CommandDriver<CancelGangSchedulingMatrixIn>::run},
    {0, nullptr, nullptr},
};

}  // namespace

const StartdCommandRow* startd_command_rows(int& count) {
  count = 0;
  for (const StartdCommandRow& row : kRows) {
    if (row.run != nullptr) ++count;
  }
  return kRows;
}

int register_startd_commands(CommandTable& table) {
  int registered = 0;
  for (const StartdCommandRow& row : kRows) {
    if (row.run == nullptr) continue;
    registered += table.register_command(row.code, row.name, row.run);
  }
  return registered;
}

// 16 and 17 are sent by the purge command, which a daemon administrator may run; the check of
// the administrator belongs to those rows, so they are not daemon-only here. 28, the keyboard
// daemon's datagram, is judged by the kernel's credentials of its sender.
const int kStartdDaemonOnlyCodes[] = {3, 28, 35, 45, 46, 47, 48, 50, 53, 55, 56, 61, 64, 67, 85, 86, 89, 90, 95, 96, 104, 105, 106, 109};
const int kStartdDaemonOnlyCodeCount = sizeof kStartdDaemonOnlyCodes / sizeof kStartdDaemonOnlyCodes[0];
const int kStartdAdminCodes[] = {16, 17};
const int kStartdAdminCodeCount = sizeof kStartdAdminCodes / sizeof kStartdAdminCodes[0];

void register_startd_daemon_only_codes() {
  DaemonOnlyCodes::process().add(kStartdDaemonOnlyCodes, kStartdDaemonOnlyCodeCount);
}

const int kStartdUnixStreamRootCodes[] = {63, 88, 92, 93, 116, 117, 129};
const int kStartdUnixStreamRootCodeCount = sizeof kStartdUnixStreamRootCodes / sizeof kStartdUnixStreamRootCodes[0];

const DaemonOnlyCodes& startd_unix_stream_root_codes() {
  // Never destroyed: the listener may still read it while the process ends.
  static const DaemonOnlyCodes* codes = [] {
    auto* made = new DaemonOnlyCodes(1);
    made->add(kStartdUnixStreamRootCodes, kStartdUnixStreamRootCodeCount);
    return made;
  }();
  return *codes;
}
