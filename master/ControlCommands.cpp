// The master's control command and its forwarding to the local daemons (ControlCommands.h).
#include "ControlCommands.h"

#include <strings.h>

#include "DaemonProcess.h"
#include "Master.h"
#include "MasterSwitches.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/Element.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/SecurityCredentials.h"
#include "qm/Stream.h"
#include "qm/TracedLock.h"

namespace {

const char kDaemonListLock[] = "daemon_list_lock";

// The daemon table's slots, for log lines.
const char* daemon_slot_name(int daemon_index) {
  static const char* const kNames[Master::kDaemonKinds] = {"The negotiator", "The schedd", "The start daemon",
                                                           "The keyboard daemon", "The gang monitor"};
  return kNames[daemon_index];
}

const char* kept_order_name(int kept_order) {
  switch (kept_order) {
    case Master::KEPT_DRAIN: return "drain";
    case Master::KEPT_LOGS_OFF: return "logs off";
    case Master::KEPT_SAVELOGS_OFF: return "save logs off";
    case Master::KEPT_ACCOUNTING_OFF: return "accounting off";
    default: return "reservation accounting off";
  }
}

// Target bits of the drain and resume orders.
constexpr int kScheddTarget = 1;
constexpr int kStartdTarget = 2;

const char* peer_name(Machine* peer) {
  if (peer == nullptr || peer_failed_validation(peer)) return "unknown";
  return peer->name().chars();
}

// The class orders go only with a class list whose first entry is a name (an empty list reads as
// one empty entry).
int class_list_empty(const CtlParms* parms) {
  return parms == nullptr || parms->list.size() == 0 || parms->list[0].length() == 0;
}

// Drops an order no queue took: it starts without a reference. 0.
int drop_order(OutboundTransAction* transaction) {
  transaction->get_ref(nullptr);
  transaction->rel_ref(nullptr);
  return 0;
}

// A class order to the start daemon (target 2), unless the class list is empty.
template <class Order>
void send_class_order(Master& master, int target, CtlParms* parms, const char* order_name) {
  ContextRef<CtlParms> held(parms, "send_class_order");
  if (class_list_empty(parms)) {
    dprintfx(D_ALWAYS, 0, "Class list for %s is empty, not sending %s to StartD\n", order_name, order_name);
    return;
  }
  if (target == kStartdTarget) master.queueToLocalDaemon(Master::STARTD_DAEMON, new Order(parms));
}

}  // namespace

namespace master_control {

const char* control_name(int code) {
  static const char* const kNames[] = {nullptr,        "SHUTDOWN", "RECYCLE", "RECONFIG",     "DRAIN",
                                       "DRAINSTARTD",  "DRAINSCHEDD", "DRAINCLASS", "FLUSH",  nullptr,
                                       "SUSPEND",      "RESUME",   "RESUMESTARTD", "RESUMESCHEDD", "RESUMECLASS",
                                       "CAPTURE"};
  if (code < 0 || code >= static_cast<int>(sizeof kNames / sizeof kNames[0])) return nullptr;
  return kNames[code];
}

void carry_out(Master& master, CtlParms* parms) {
  switch (parms->control_code) {
    case CtlParms::SHUTDOWN: master.shutdownCmd(); break;
    case CtlParms::RECYCLE: master.restart_master(); break;
    case CtlParms::RECONFIG: master.reconfigCmd(); break;
    case CtlParms::DRAIN: master.sendDrainCommand(kStartdTarget | kScheddTarget); break;
    case CtlParms::DRAIN_STARTD: master.sendDrainCommand(kStartdTarget); break;
    case CtlParms::DRAIN_SCHEDD: master.sendDrainCommand(kScheddTarget); break;
    case CtlParms::DRAIN_CLASS: master.sendDrainClassCommand(kStartdTarget, parms); break;
    case CtlParms::FLUSH: master.sendFlushCommand(); break;
    case CtlParms::SUSPEND: master.sendSuspendCommand(); break;
    case CtlParms::RESUME: master.sendResumeCommand(kStartdTarget | kScheddTarget); break;
    case CtlParms::RESUME_STARTD: master.sendResumeCommand(kStartdTarget); break;
    case CtlParms::RESUME_SCHEDD: master.sendResumeCommand(kScheddTarget); break;
    case CtlParms::RESUME_CLASS: master.sendResumeClassCommand(kStartdTarget, parms); break;
    case CtlParms::CAPTURE: master.sendAcctEventCommand(parms); break;
    default: break;
  }
}

int ControlCommand::requester_is_administrator() {
  QmCluster* cluster = QmConfig::this_cluster;
  if (cluster == nullptr) return 0;
  if (cluster->dce_enablement() == 1) return CredDCE::userInDceAdminGroup(*stream);
  if (strcasecmp(cluster->security_mechanism().chars(), "HCSEC") == 0) return CredHcSec::userInSecAdminGroup();
  // The user of the connection, as its credential proves it; never the record's user name.
  Vector<string> administrators = cluster->admin_list();
  return stream->getIdentity().known && admin_match(&administrators);
}

void ControlCommand::do_command() {
  const char* signature = "virtual void ControlCommand::do_command()";
  ContextRef<CtlParms> parms(new CtlParms(0), signature);
  Element* record = parms.get();
  stream->decode();
  if (!Element::route_decode(*stream, record) || record != parms.get()) {
    dprintfx(D_ALWAYS, 0, "Master: Cannot receive command parameters, command not executed.\n");
    status = 0;
    return;
  }
  dprintfx(D_FULLDEBUG, 0, "Received Control command \n");
  int reply = kAccepted;
  if (!requester_is_administrator()) {
    dprintfx(D_ALWAYS, 0, "Only the Quarrymill administrator is permitted to issue control commands.\n");
    reply = kRefused;
  }
  stream->encode();
  status = stream->route(reply) && stream->endofrecord(1) ? 1 : 0;
  if (reply == kRefused || Master::theMaster == nullptr) return;
  // Accepted: the sub-command runs whether or not the tool got the answer.
  const PeerIdentity& requester = stream->getIdentity();
  const char* name = control_name(parms->control_code);
  dprintfx(D_ALWAYS, 0, "Got %s command from \"%s\" with uid = %d on machine \"%s\"\n",
           name != nullptr ? name : "unknown", requester.user.chars(), static_cast<int>(requester.uid),
           peer_name(peer_machine));
  carry_out(*Master::theMaster, parms.get());
}

}  // namespace master_control

// --- The orders -----------------------------------------------------------------------------------

void EmptyLocalOrder::do_command() {
  stream->encode();
  status = stream->endofrecord(1);
}

ControlParmsOrder::ControlParmsOrder(int code, CtlParms* parms)
    : OutboundTransAction(code, SOCKET_STREAM), parms_(parms, "ControlParmsOrder") {}

void ControlParmsOrder::do_command() {
  stream->encode();
  Element* const element = parms_.get();
  status = stream->route(element);
  if (status) status = stream->endofrecord(1);
}

// --- Forwarding ------------------------------------------------------------------------------------

int Master::queueToLocalDaemon(int daemon_index, OutboundTransAction* transaction) {
  TracedLock guard(daemon_list_lock, kDaemonListLock, "int Master::queueToLocalDaemon(int, OutboundTransAction*)",
                   TracedLock::READ);
  if (daemon_index < 0 || daemon_index >= kDaemonKinds || daemon_table_[daemon_index] == nullptr) {
    return drop_order(transaction);
  }
  return hand_to_daemon_queue(daemon_index, transaction);
}

int Master::hand_to_daemon_queue(int daemon_index, OutboundTransAction* transaction) {
  if (daemon_index == CM_DAEMON) return queueNegotiator(transaction);
  Machine* local = localMachine();
  if (local == nullptr || (daemon_index != STARTD_DAEMON && daemon_index != SCHEDD_DAEMON)) return drop_order(transaction);
  return daemon_index == STARTD_DAEMON ? local->queueStreamStartd(transaction) : local->queueStreamSchedd(transaction);
}

int Master::queueOrKeep(int daemon_index, int kept_order, int keep, OutboundTransAction* transaction) {
  TracedLock guard(daemon_list_lock, kDaemonListLock, "int Master::queueOrKeep(int, int, int, OutboundTransAction*)",
                   TracedLock::READ);
  if (daemon_index < 0 || daemon_index >= kDaemonKinds) return drop_order(transaction);
  std::lock_guard<std::mutex> kept(kept_orders_mutex_);
  // A newer order of the kind supersedes a kept one, whether it goes now or not.
  kept_orders_[daemon_index] &= ~kept_order;
  if (daemon_table_[daemon_index] != nullptr) return hand_to_daemon_queue(daemon_index, transaction);
  if (keep) {
    kept_orders_[daemon_index] |= kept_order;
    dprintfx(D_FULLDEBUG, 0, "%s is not running; the %s order is kept until it starts.\n",
             daemon_slot_name(daemon_index), kept_order_name(kept_order));
  }
  return drop_order(transaction);
}

int Master::keptOrders(int daemon_index) {
  std::lock_guard<std::mutex> kept(kept_orders_mutex_);
  return daemon_index >= 0 && daemon_index < kDaemonKinds ? kept_orders_[daemon_index] : 0;
}

void Master::place_daemon(int daemon_index, DaemonProcess* daemon) {
  std::lock_guard<std::mutex> kept(kept_orders_mutex_);
  daemon_table_[daemon_index] = daemon;
  int orders = kept_orders_[daemon_index];
  kept_orders_[daemon_index] = 0;
  // Queued before the daemon listens: the queue sends each once the daemon answers.
  if (orders & KEPT_DRAIN) hand_to_daemon_queue(daemon_index, new DrainCommand);
  const struct {
    int bit;
    int code;
  } switches[] = {{KEPT_LOGS_OFF, BinaryControlCommand::kLogsCode},
                  {KEPT_SAVELOGS_OFF, BinaryControlCommand::kSavelogsCode},
                  {KEPT_ACCOUNTING_OFF, BinaryControlCommand::kAccountingCode},
                  {KEPT_RESERVATION_ACCOUNTING_OFF, BinaryControlCommand::kReservationAccountingCode}};
  for (const auto& order : switches) {
    if (orders & order.bit) {
      hand_to_daemon_queue(daemon_index,
                           new BinaryControlCommand(order.code, 0, BinaryControlCommand::kRetriesForAStartingDaemon));
    }
  }
}

void Master::sendDrainCommand(int target) {
  if (no_start_) return;
  if (target & kStartdTarget) queueOrKeep(STARTD_DAEMON, KEPT_DRAIN, 1, new DrainCommand);
  if (target & kScheddTarget) queueOrKeep(SCHEDD_DAEMON, KEPT_DRAIN, 1, new DrainCommand);
}

void Master::sendResumeCommand(int target) {
  if (no_start_) return;
  if (target & kStartdTarget) queueOrKeep(STARTD_DAEMON, KEPT_DRAIN, 0, new ResumeCommand);
  if (target & kScheddTarget) queueOrKeep(SCHEDD_DAEMON, KEPT_DRAIN, 0, new ResumeCommand);
}

void Master::sendDrainClassCommand(int target, CtlParms* parms) {
  send_class_order<DrainClassCommand>(*this, target, parms, "DrainClassCommand");
}

void Master::sendResumeClassCommand(int target, CtlParms* parms) {
  send_class_order<ResumeClassCommand>(*this, target, parms, "ResumeClassCommand");
}

void Master::sendAcctEventCommand(CtlParms* parms) {
  ContextRef<CtlParms> held(parms, "void Master::sendAcctEventCommand(CtlParms*)");
  queueToLocalDaemon(STARTD_DAEMON, new AcctEventCommand(parms));
}

void Master::sendFlushCommand() { queueToLocalDaemon(STARTD_DAEMON, new FlushCommand); }

void Master::sendSuspendCommand() { queueToLocalDaemon(STARTD_DAEMON, new SuspendCommand); }
