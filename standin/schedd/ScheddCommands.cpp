#include "ScheddCommands.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "CentralManagerOrders.h"
#include "MasterOrders.h"
#include "Schedd.h"
#include "ScheddRelay.h"
#include "ScheddReservations.h"
#include "ScheddUserCommands.h"
#include "StartdReports.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Step.h"

int InboundSchedd::commandFilter() {
  Schedd* daemon = Schedd::theSchedd();
  return daemon != nullptr ? daemon->shuttingDown() : 0;
}

namespace {

// Every inbound class of the schedd has its row here, one line each.
const ScheddCommandRow kRows[] = {
    {0, nullptr, nullptr},
    {25, "SendAllJobs", &CommandDriver<SendAllJobsOrder>::run},
    {118, "EnableNegotiatorQueue", &CommandDriver<EnableNegotiatorQueueOrder>::run},
    {3, "JobStart", &CommandDriver<JobStartOrder>::run},
    {2, "MachineDown", &CommandDriver<MachineDownOrder>::run},
    {4, "JobFlags", &CommandDriver<JobFlagsOrder>::run},
    {5, "JobPrio", &CommandDriver<JobPrioOrder>::run},
    {6, "JobRemove", &CommandDriver<JobRemoveOrder>::run},
    {65, "JobNotRun", &CommandDriver<JobNotRunOrder>::run},
    {133, "JobTerminate", &CommandDriver<JobTerminateOrder>::run},
    {95, "PreemptJob", &CommandDriver<PreemptJobOrder>::run},
    {96, "ResumeJob", &CommandDriver<ResumeJobOrder>::run},
    {35, "ModifyJob", &CommandDriver<ModifyJobOrder>::run},
    {143, "MoveJob", &CommandDriver<MoveJobOrder>::run},
    {148, "RemoveDuplicateRemoteJob", &CommandDriver<RemoveDuplicateJobOrder>::run},
    {126, "JobBind", &CommandDriver<JobBindOrder>::run},
    {131, "SendAllReservations", &CommandDriver<SendAllReservationsOrder>::run},
    {155, "FairShareOrder", &CommandDriver<FairShareOrder>::run},
    {124, "ChangeReservation", &CommandDriver<ChangeReservationOrder>::run},
    {125, "RemoveReservation", &CommandDriver<RemoveReservationOrder>::run},
    {123, "MakeReservation", &CommandDriver<MakeReservationCommand>::run},
    {45, "DrainSchedd", &CommandDriver<DrainScheddOrder>::run},
    {46, "FlushSchedd", &CommandDriver<FlushScheddOrder>::run},
    {113, "JobAccounting", &CommandDriver<JobAccountingOrder>::run},
    {145, "ReservationAccounting", &CommandDriver<ReservationAccountingOrder>::run},
    {67, "CMChange", &CommandDriver<CentralManagerChangeOrder>::run},
    {200, "SubmitJob", &CommandDriver<SubmitJobCommand>::run},
    {31, "QueryJobs", &CommandDriver<ScheddQueryJobs>::run},
    {201, "GetHistory", &CommandDriver<GetHistoryCommand>::run},
    {202, "TransferHistory", &CommandDriver<TransferHistoryCommand>::run},
    {203, "ClusterRequest", &CommandDriver<ClusterRequestCommand>::run},
    {204, "CmdReturnData", &CommandDriver<CmdReturnDataCommand>::run},
    {71, "Control", &CommandDriver<PurgeMachinesCommand>::run},
    {63, "JobStatus", &CommandDriver<JobStatusInbound>::run},
    {60, "AcctUpdate", &CommandDriver<AcctUpdateInbound>::run},
    {115, "SendJobObject", &CommandDriver<SendJobObjectInbound>::run},
    {93, "CkptUpdate", &CommandDriver<CkptUpdateInbound>::run},
};

std::string formatted(const char* format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int length = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length <= 0) return std::string();
  std::vector<char> text(static_cast<size_t>(length) + 1);
  vsnprintf(text.data(), text.size(), format, ap);
  return std::string(text.data(), static_cast<size_t>(length));
}

}  // namespace

const ScheddCommandRow* schedd_command_rows(int& count) {
  count = 0;
  for (const ScheddCommandRow& row : kRows) {
    if (row.run != nullptr) ++count;
  }
  return kRows;
}

int register_schedd_commands(CommandTable& table) {
  int registered = 0;
  for (const ScheddCommandRow& row : kRows) {
    if (row.run == nullptr) continue;
    registered += table.register_command(row.code, row.name, row.run);
  }
  return registered;
}

// 200, 31, 201, 202, 203, 71 and 123 are open to users, each with its own check.
const int kScheddDaemonOnlyCodes[] = {2,  3,  4,   5,   6,   25,  35,  36,  45,  46,  60,  63,  65,  67,  93,
                                      95, 96, 111, 112, 113, 115, 118, 124, 125, 126, 131, 133, 143, 145, 148, 155,
                                      204};
const int kScheddDaemonOnlyCodeCount = sizeof kScheddDaemonOnlyCodes / sizeof kScheddDaemonOnlyCodes[0];

void register_schedd_daemon_only_codes() {
  DaemonOnlyCodes::process().add(kScheddDaemonOnlyCodes, kScheddDaemonOnlyCodeCount);
}

const char* schedd_peer_name(const Machine* peer) {
  if (peer == nullptr || peer_failed_validation(peer)) return "unknown";
  return peer->name().chars();
}

void schedd_received(int code, const char* name, const Machine* peer, const char* fields_format, ...) {
  if (!dprintf_flag_is_set(D_FULLDEBUG, 0)) return;
  va_list ap;
  va_start(ap, fields_format);
  std::string fields = formatted(fields_format, ap);
  va_end(ap);
  dprintfx(D_FULLDEBUG, 0, "%s (%d) from %s: %s\n", name, code, schedd_peer_name(peer), fields.c_str());
}

void schedd_refused(int code, const Machine* peer, const char* reason_format, ...) {
  va_list ap;
  va_start(ap, reason_format);
  std::string reason = formatted(reason_format, ap);
  va_end(ap);
  dprintfx(D_ALWAYS, 0, "Refused transaction %d from %s: %s\n", code, schedd_peer_name(peer), reason.c_str());
}

int schedd_from_central_manager(int code, const Machine* peer) {
  Schedd* daemon = Schedd::theSchedd();
  string central_manager = daemon != nullptr ? daemon->centralManagerName() : string();
  const char* sender = schedd_peer_name(peer);
  if (central_manager.length() > 0 && Machine::nameCompare(sender, central_manager.chars()) == 0) return 1;
  schedd_refused(code, peer, "the central manager is %s",
                 central_manager.length() > 0 ? central_manager.chars() : "not known");
  return 0;
}

int schedd_from_step_machine(int code, const Machine* peer, Step* step) {
  const char* sender = schedd_peer_name(peer);
  if (step != nullptr) {
    UiListCursor cursor = nullptr;
    for (Machine* machine = step->getFirstMachine(cursor); machine != nullptr; machine = step->getNextMachine(cursor)) {
      if (Machine::nameCompare(sender, machine->name().chars()) == 0) return 1;
    }
  }
  schedd_refused(code, peer, "not a machine of step %s", step != nullptr ? step->id().chars() : "(none)");
  return 0;
}

int schedd_from_local_machine(int code, const Machine* peer) {
  Schedd* daemon = Schedd::theSchedd();
  string local = daemon != nullptr ? daemon->localHostName() : string();
  if (local.length() > 0 && Machine::nameCompare(schedd_peer_name(peer), local.chars()) == 0) return 1;
  schedd_refused(code, peer, "not the local machine %s", local.chars());
  return 0;
}
