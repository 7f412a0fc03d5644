// The master's switches, the protocol reset, the scheduler type and the save-logs notice
// (MasterSwitches.h).
#include "MasterSwitches.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "Master.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/Element.h"
#include "qm/Log.h"
#include "qm/Specifications.h"
#include "qm/Stream.h"
#include "qm/TransActionNames.h"

namespace {

// The daemons a log or save-logs switch goes to, in the order it reaches them.
const int kSwitchedDaemons[] = {Master::STARTD_DAEMON, Master::SCHEDD_DAEMON, Master::CM_DAEMON};

// Makes a separate command for each daemon, because a command carries the state of one delivery:
// its remaining retries and its status.
void switch_daemons(Master& master, int code, int kept_order, int on) {
  for (int daemon : kSwitchedDaemons) {
    // The test on != 1 matches the command's constructor, which turns any value but 1 into 0. An
    // on of 2 is therefore handled as an off order and also sent as 0.
    master.queueOrKeep(daemon, kept_order, on != 1, new BinaryControlCommand(code, on));
  }
}

// A number of the text at its start (strtol's rules), clamped to the int range; 0 for none.
int number_at(const char* text) {
  errno = 0;
  long value = strtol(text, nullptr, 10);
  // strtol saturates at the limits of long, so an overflowing text also ends in this clamp:
  // "5000000000" gives INT_MAX.
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

// --- BinaryControlCommand -----------------------------------------------------------------------

void BinaryControlCommand::do_command() {
  const char* name = transaction_name(code);
  dprintfx(D_FULLDEBUG, 0, "Turning %s %s.\n", name, value_ == 1 ? "on" : "off");
  stream->encode();
  Element* element = Element::allocate_int(value_);
  // The element is given back whether or not it could be routed.
  int sent = stream->route(element);
  element->deallocate();
  if (!sent) dprintfx(D_ALWAYS, 0, "Error sending control value for %s command\n", name);
  if (!stream->endofrecord(1)) dprintfx(D_ALWAYS, 0, "Unable to send endofrecord for %s command\n", name);
  stream->decode();
  // Whatever else the answer's record holds is passed over by the next reader's skiprecord; a
  // skiprecord here would make that one pass over the next record whole.
  int reply = -1;
  // A failed send was only logged, so the answer alone decides the status. Its value is not looked
  // at: any integer that can be read counts as success.
  status = stream->skiprecord() && stream->route(reply) ? 1 : 0;
}

int BinaryControlCommand::reInit(int) {
  // With kRetries of 3 this returns 1 three times and then 0, so a command is tried at most four
  // times.
  if (retries_ <= 0) return 0;
  --retries_;
  return 1;
}

// --- The master's switches -----------------------------------------------------------------------

int Master::enableLogs(int on) {
  // The daemons are switched before the master looks at its own printer, so they get the order
  // even when the master has none and returns 1 early.
  switch_daemons(*this, BinaryControlCommand::kLogsCode, KEPT_LOGS_OFF, on);
  if (!hasLogPrinter()) return 1;
  int printed = loggingOn();
  // Each notice is written while logging is on: before the switch when turning off, after it when
  // resuming. In the other order the notice itself would be lost.
  if (printed && on == 0) {
    dprintfx(D_ALWAYS, 0, "Logs being turned off\n\n--------------------\n\n");
    setLogging(0);
  } else if (!printed && on != 0) {
    setLogging(1);
    dprintfx(D_ALWAYS, 0, "++++++++++++++++++++\n\nResuming logs\n");
  }
  // This is the state before the call, not the one just set.
  return printed;
}

void Master::enableSavelogs(int on) {
  switch_daemons(*this, BinaryControlCommand::kSavelogsCode, KEPT_SAVELOGS_OFF, on);
  // Only the master's own setting needs the cluster; the daemons' orders have already been handed
  // over.
  if (QmConfig::this_cluster == nullptr) return;
  dprintfx(D_ALWAYS, 0, on != 0 ? "Request received to resume save logs\n" : "Request received to disable save logs\n");
  setSaveLogs(on != 0 ? 1 : 0);
}

// Only the schedd is concerned. Job and reservation accounting use different kept orders, so both
// can wait for a schedd that has not started, and cancelling one leaves the other.
void Master::enableAccounting(int on) {
  queueOrKeep(SCHEDD_DAEMON, KEPT_ACCOUNTING_OFF, on != 1,
              new BinaryControlCommand(BinaryControlCommand::kAccountingCode, on));
}

void Master::enableReservationAccounting(int on) {
  queueOrKeep(SCHEDD_DAEMON, KEPT_RESERVATION_ACCOUNTING_OFF, on != 1,
              new BinaryControlCommand(BinaryControlCommand::kReservationAccountingCode, on));
}

// Unlike the switches, a reset is not kept: a daemon missing from the table does not get it when
// it starts later.
void Master::reset_protocol(string& name, int value) {
  for (int daemon : {CM_DAEMON, STARTD_DAEMON, SCHEDD_DAEMON}) {
    queueToLocalDaemon(daemon, new OutProtocolResetCommand(name, value));
  }
}

int parse_range(char* text, int& low, int& high) {
  if (text == nullptr) {
    low = high = 0;
    return 0;
  }
  // "3,8" gives 3 and 8, "3" gives 3 and 3, and "1,2,9" gives 1 and 9 because the last comma
  // counts. "3," gives a high of 0.
  low = number_at(text);
  const char* comma = strrchr(text, ',');
  if (comma == nullptr) {
    high = low;
    return 0;
  }
  high = number_at(comma + 1);
  return 1;
}

// --- Inbound ----------------------------------------------------------------------------------------

void MasterProtocolResetCommand::do_command() {
  // The inherited command runs first because it sets the status; after a failure nothing goes on
  // to the local daemons.
  InProtocolResetCommand::do_command();
  if (status == 0 || Master::theMaster == nullptr) return;
  Master::theMaster->reset_protocol(machine_name_, version_);
}

int RequestSchedTypeInboundTransaction::scheduler_type_for(int peer_version, int scheduler_type,
                                                           int preemption_support) {
  // All three conditions must hold. A peer of version 89 gets 101 for BACKFILL with PREEMPT_NONE,
  // while version 90, or PREEMPT_FULL, leaves BACKFILL as it is.
  if (peer_version <= kOldProtocol && scheduler_type == BACKFILL && preemption_support != QmCluster::PREEMPT_FULL) {
    return kOldBackfillWithoutPreemption;
  }
  return scheduler_type;
}

void RequestSchedTypeInboundTransaction::do_command() {
  const char* fn = "virtual void RequestSchedTypeInboundTransaction::do_command()";
  QmCluster* cluster = QmConfig::this_cluster;
  // Without a configured cluster the peer still gets a complete answer, made of these defaults.
  int scheduler_type = cluster != nullptr ? static_cast<int>(cluster->scheduler_type()) : static_cast<int>(QM_DEFAULT);
  int preemption = cluster != nullptr ? cluster->preemption_support() : QmCluster::PREEMPT_NONE;
  const int codes[] = {SpecClusterSchedulerType, SpecClusterPreemptionSupport};
  const int values[] = {scheduler_type_for(remoteVersion(), scheduler_type, preemption), preemption};
  stream->encode();
  for (int i = 0; i < 2; ++i) {
    int code = codes[i];
    Element* value = Element::allocate_int(values[i]);
    int sent = stream->route(code) && stream->route(value);
    // Released before the result is tested, so the early return does not leak it.
    value->deallocate();
    if (!sent) {
      dprintfx(D_ALWAYS, 0, "%s: Unable to send data (%s).\n", fn, specification_name(code));
      status = 0;
      return;
    }
  }
  // route takes a variable it can also decode into, so the constant is copied to one first.
  int end = SpecEndOfValueList;
  if (!stream->route(end) || !stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, 0, "%s: Unable to send data.\n", fn);
    status = 0;
    return;
  }
  status = 1;
}

void DisableSavelogCommandIn::do_command() {
  Master* master = Master::theMaster;
  // Once the flag is cleared below, further notices end here and send no second mail.
  if (master == nullptr || !master->savelogEnabled()) return;
  const char* fn = "virtual void DisableSavelogCommandIn::do_command()";
  string subject;
  dprintfToBuf(subject, D_NOHEADER | D_NLS, 20, 32, "Quarrymill Problem\n");
  string body;
  dprintfToBuf(body, D_NOHEADER | D_NLS, 20, 56,
               "%1$s: 4071-434 There is an error attempting to write to the SAVELOG directory. Saving log files is disabled.\n",
               master->myName());
  master->mail_to_admin(subject.chars(), body.chars(), 0);
  dprintfx(D_ALWAYS, 0, "%s: There is an error attempting to write to the SAVELOG directory\n", fn);
  dprintfx(D_ALWAYS, 0, "%s: Saving log files is disabled\n", fn);
  master->setSavelogEnabled(0);
}
