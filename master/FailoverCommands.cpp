// The failover transactions between the masters (FailoverCommands.h).
#include "FailoverCommands.h"

#include "Master.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/PeerCheck.h"
#include "qm/Stream.h"

namespace {

// Who may send a failover transaction, beyond the daemon-only rule of the identity check.
enum SenderRule { LOCAL_MACHINE, LIST_MACHINE, CLUSTER_MACHINE };

int on_cluster_machine_list(const string& name) {
  if (Machine::onCentralManagerList(name)) return 1;
  QmCluster* cluster = QmConfig::this_cluster;
  if (cluster == nullptr) return 0;
  const Vector<string>& machines = cluster->machine_list();
  for (int i = 0; i < machines.size(); ++i) {
    if (Machine::nameCompare(machines[i], name) == 0) return 1;
  }
  return 0;
}

// 1 when the transaction's sender passes the rule and resolves to the address it came from;
// otherwise one line naming the transaction, the sender and the reason, and 0.
int sender_admitted(InboundTransAction& transaction, QmStream& stream, const char* transaction_name, SenderRule rule) {
  Machine* peer = transaction.peer();
  string sender = peer != nullptr ? peer->name() : string();
  const char* reason = nullptr;
  Master* master = Master::theMaster;
  if (sender.length() == 0 || master == nullptr) {
    reason = "the sender is not known";
  } else if (rule == LOCAL_MACHINE && Machine::nameCompare(sender, master->localHostName()) != 0) {
    reason = "it is taken from this machine only";
  } else if (rule == LIST_MACHINE && !Machine::onCentralManagerList(sender)) {
    reason = "the sender is not on CENTRAL_MANAGER_LIST";
  } else if (rule == CLUSTER_MACHINE && !on_cluster_machine_list(sender)) {
    reason = "the sender is not a machine of the cluster";
  } else if (!sender_matches_address(sender, stream.peer_address(), stream.peer_address_length())) {
    reason = "the sender does not resolve to the address it came from";
  }
  if (reason == nullptr) return 1;
  dprintfx(D_ALWAYS, 0, "%s: refused from %s: %s.\n", transaction_name, sender.chars(), reason);
  return 0;
}

string peer_name(InboundTransAction& transaction) {
  return transaction.peer() != nullptr ? transaction.peer()->name() : string();
}

// An empty record as the whole body of an outbound transaction.
int send_empty_record(QmStream* stream) {
  stream->encode();
  return stream->endofrecord(1) ? 1 : 0;
}

}  // namespace

// --- Inbound ------------------------------------------------------------------------------------

void CMtimeoutCommand::do_command() {
  string sender = peer_name(*this);
  dprintfx(D_FULLDEBUG, 0, "CMtimeoutCommand::do_command: Received CMtimeout from machine = %s\n", sender.chars());
  status = 0;
  if (!sender_admitted(*this, *stream, "CMtimeout", LOCAL_MACHINE)) return;
  string name;
  stream->decode();
  if (!stream->route(name)) {
    dprintfx(D_ALWAYS, 0, "CM_TIMEOUT: Cannot receive central manager name.\n");
    return;
  }
  status = 1;
  dprintfx(D_FULLDEBUG, 0, "CM_TIMEOUT: Received timeout on central manager \"%s\"\n", name.chars());
  Master::theMaster->cm_timeout(name);
}

void CMheartbeatCommandIn::do_command() {
  string sender = peer_name(*this);
  dprintfx(D_FULLDEBUG, 0, "CMheartbeatCommandIn::do_command: Received CMheartbeat from machine = %s\n",
           sender.chars());
  status = 0;
  if (!sender_admitted(*this, *stream, "CMheartbeat", LIST_MACHINE)) return;
  status = 1;
  Master::theMaster->with_configuration_written(
      "virtual void CMheartbeatCommandIn::do_command()",
      [](Master* master, void* name) { master->cm_heartbeat(*static_cast<string*>(name)); }, &sender);
}

void CMrequestCommandIn::do_command() {
  string sender = peer_name(*this);
  dprintfx(D_FULLDEBUG, 0, "CMrequestCommandIn::do_command: Received CM_request from machine = %s\n", sender.chars());
  status = 0;
  if (!sender_admitted(*this, *stream, "CMrequest", CLUSTER_MACHINE)) return;
  status = 1;
  Master::theMaster->cm_request(sender.chars());
}

void CMretiringCommandIn::do_command() {
  string sender = peer_name(*this);
  dprintfx(D_FULLDEBUG, 0, "CMretiringCommand::do_command:Received CMretiring from machine = %s\n", sender.chars());
  status = 0;
  if (!sender_admitted(*this, *stream, "CMretiring", LIST_MACHINE)) return;
  status = 1;
  Master::theMaster->cm_retiring(sender.chars());
}

// --- Outbound -----------------------------------------------------------------------------------

void CMheartbeatCommandOut::do_command() {
  dprintfx(D_ALWAYS, 0, "Sending heartbeat to %s.\n", peer_.chars());
  status = send_empty_record(stream);
}

int CMheartbeatCommandOut::reInit(int) {
  if (getSocketType() != SOCKET_DGRAM || Master::theMaster == nullptr) return 0;
  dprintfx(D_FULLDEBUG, 0, "The heartbeat datagram to %s was not delivered; one goes by stream.\n", peer_.chars());
  Master::theMaster->queue_to_master(peer_.chars(), new CMheartbeatCommandOut(peer_, SOCKET_STREAM), 0);
  return 0;
}

void CMrequestCommandOut::do_command() { status = send_empty_record(stream); }

void CMretiringCommandOut::do_command() { status = send_empty_record(stream); }
