// The central manager's start: initialize, its command rows and its daemon-only codes.
#include "CollectorCmd.h"
#include "CollectorInfoCmd.h"
#include "FairShareCmd.h"
#include "InboundScheddCmd.h"
#include "NegotiatorCmd.h"
#include "StartCommand.h"
#include "QueryJobs.h"
#include "QueryOrbis.h"
#include "ReservationSync.h"
#include "StatusQueries.h"
#include "StepReports.h"
#include "UserCmd.h"
#include "cm.h"
#include "cmCommands.h"
#include "qm/HierarchicalCommunique.h"
#include "qm/Machine.h"

// The registration order. Codes 31 and 147 run the same class; 19 and 23 share a name; 21 is
// registered twice with the same values.
const CentralManagerRow kCentralManagerRows[] = {
    {38, "Prio", CommandDriver<PrioCommand>::run},
    {18, "QueryClusters", CommandDriver<QueryClusters>::run},
    {31, "QueryJobs", CommandDriver<QueryJobs>::run},
    {147, "QueryJobSchedd", CommandDriver<QueryJobs>::run},
    {32, "QueryMachines", CommandDriver<QueryMachines>::run},
    {150, "QueryOrbis", CommandDriver<QueryOrbis>::run},
    {84, "Start", CommandDriver<StartCommand>::run},
    {39, "Remove", CommandDriver<RemoveCommand>::run},
    {40, "Hold", CommandDriver<HoldCommand>::run},
    {41, "OrderUser", CommandDriver<OrderUserCommand>::run},
    {42, "OrderJob", CommandDriver<OrderJobCommand>::run},
    {14, "GetActiveScheddsCmd", CommandDriver<GetActiveScheddsInboundTransaction>::run},
    {100, "QueryMatrix", CommandDriver<QueryMatrixInboundTransaction>::run},
    {35, "ModifyJob", CommandDriver<ModifyJobInboundTransaction>::run},
    {134, "RunScheduler", CommandDriver<RunSchedulerInboundTransaction>::run},
    {95, "PreemptJob", CommandDriver<PreemptJobInboundTransaction>::run},
    {82, "DaemonInfo", CommandDriver<DaemonInfoInboundTransaction>::run},
    {143, "MoveJob", CommandDriver<MoveJobInboundTransaction>::run},
    {7, "JobNew", CommandDriver<JobNewCommand>::run},
    {13, "JobUpdate", CommandDriver<JobUpdateCommand>::run},
    {9, "JobStarted", CommandDriver<JobStartedCommand>::run},
    {11, "JobRejected", CommandDriver<JobRejectedCommand>::run},
    {12, "JobVacated", CommandDriver<JobVacatedCommand>::run},
    {8, "JobRemoved", CommandDriver<JobRemovedCommand>::run},
    {10, "JobCompleted", CommandDriver<JobCompletedCommand>::run},
    {22, "ScheddReset", CommandDriver<ScheddResetCommand>::run},
    {21, "CleanMachCmd", CommandDriver<CleanMachCommand>::run},
    {23, "ScheddInfo", CommandDriver<ScheddInfoCommand>::run},
    {24, "ScheddShutdown", CommandDriver<ScheddShutdownCommand>::run},
    {27, "StartdShutdown", CommandDriver<StartdShutdownCommand>::run},
    {21, "CleanMachCmd", CommandDriver<CleanMachCommand>::run},
    {20, "StartdInfo", CommandDriver<StartdInfoInboundTransaction>::run},
    {19, "ScheddInfo", CommandDriver<ScheddInfoInboundTransaction>::run},
    {93, "CkptUpdate", CommandDriver<CmCkptUpdateInboundTransaction>::run},
    {120, "SendAllAdapters", CommandDriver<SendAllAdaptersInboundTransaction>::run},
    {107, "CannotSendGangSchedulingMatrixCmd", CommandDriver<CannotSendGangSchedulingMatrixIn>::run},
    {98, "PreemptedJob", CommandDriver<JobPreemptedInboundTransaction>::run},
    {99, "ResumedJob", CommandDriver<JobResumedInboundTransaction>::run},
    {108, "RequestMatrixCmd", CommandDriver<RequestMatrixInboundTransaction>::run},
    {114, "StartingJob", CommandDriver<JobStartingInboundTransaction>::run},
    {90, "StepLimitCmd", CommandDriver<StepLimitInboundTransaction>::run},
    {119, "QueryClasses", CommandDriver<QueryClassesInboundTransaction>::run},
    {123, "MakeReservation", CommandDriver<MakeReservationInboundTransaction>::run},
    {124, "ChangeReservation", CommandDriver<ChangeReservationInboundTransaction>::run},
    {125, "RemoveReservation", CommandDriver<RemoveReservationInboundTransaction>::run},
    {126, "JobBind", CommandDriver<JobBindInboundTransaction>::run},
    {127, "QueryReservations", CommandDriver<QueryReservationsInboundTransaction>::run},
    {132, "ReservationSync", CommandDriver<ReservationSyncInboundTransaction>::run},
    {153, "sendFairShareData", CommandDriver<SendFairShareDataInboundTransaction>::run},
    {154, "QueryFairShare", CommandDriver<QueryFairShareInboundTransaction>::run},
    {155, "FairShareOrder", CommandDriver<FairShareOrderInboundTransaction>::run},
};
const int kCentralManagerRowCount = sizeof kCentralManagerRows / sizeof kCentralManagerRows[0];

// The orders a schedd's queue has under way at once.
constexpr int kScheddOrderLanes = 8;

// The reports, orders and requests of schedds, start daemons and the gang and reservation machinery. Codes
// 8 and 21 admit administrators as well, which their own classes check (8: only for a step of a
// fenced schedd, which the purge command reports).
const int kCentralManagerDaemonOnlyCodes[] = {7,  9,  10, 11, 12,  13,  19,  20,  22,  23,  24, 27,
                                              90, 93, 98, 99, 107, 108, 114, 120, 123, 132, 153};
const int kCentralManagerDaemonOnlyCodeCount =
    sizeof kCentralManagerDaemonOnlyCodes / sizeof kCentralManagerDaemonOnlyCodes[0];

int register_central_manager_commands(CommandTable& table) {
  int registered = 0;
  for (int i = 0; i < kCentralManagerRowCount; ++i) {
    const CentralManagerRow& row = kCentralManagerRows[i];
    if (row.run == nullptr) continue;
    registered += table.register_command(row.code, string(row.name), row.run);
  }
  return registered;
}

void register_central_manager_daemon_only_codes() {
  DaemonOnlyCodes::process().add(kCentralManagerDaemonOnlyCodes, kCentralManagerDaemonOnlyCodeCount);
}

void cm::initialize(int argc, char** argv) {
  QmNetProcess::initialize(argc, argv);
  // Each order waits for the schedd's commit before its answer: orders about different jobs go
  // several at once, so that the schedd's commits share their flushes.
  Machine::setSlotLanes(Machine::SCHEDD_QUEUE, kScheddOrderLanes);
  register_central_manager_commands(commandTable());
  register_central_manager_daemon_only_codes();
}
