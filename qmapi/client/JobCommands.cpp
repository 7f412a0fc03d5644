// The job tools' command objects: one stream transaction to the active central manager.
#include "qm/JobCommands.h"

#include <cstdlib>

#include "OneExchange.h"
#include "qm/ApiProcess.h"
#include "qm/Cluster.h"
#include "qm/ClusterRelay.h"
#include "qm/Log.h"
#include "qm/CmFile.h"
#include "qm/Config.h"
#include "qm/Element.h"
#include "qm/MCluster.h"
#include "qm/Machine.h"
#include "qm/NetSettings.h"

namespace {

// sendTransaction takes no other daemon value: anything else gets 0 back before a connection is
// tried.
constexpr int kCentralManager = 2;
// The library's own lines: user messages through the default printer, from the catalogue.
constexpr DebugMask kUserMessage = D_ALWAYS | D_NOHEADER | D_NLS;
constexpr int kCleanMachinesCode = 21;

using one_exchange::Exchange;

// Sends the element to the first central manager that takes a connection.
Exchange send_to_central_manager(int code, Element* body, int wants_reply) {
  // With NO_REPLY nothing is read back, so such a caller can judge the outcome by exchange.written
  // alone.
  return one_exchange::to_central_manager(code, body, wants_reply ? one_exchange::ONE_INT : one_exchange::NO_REPLY);
}

}  // namespace

// --- JobCommand ------------------------------------------------------------------------------

JobCommand::JobCommand(const string& program_name, int transaction_code)
    : program_name_(program_name), transaction_code_(transaction_code), process_(ApiProcess::create(1)) {}

// Each failure has its own code, and the first one found wins: -1 without a configured cluster, -2
// when its administrator list is empty, -3 when the calling user is not an administrator. The
// cluster test must stay first, because the next line reads through the pointer.
int JobCommand::verifyConfig() {
  QmCluster* cluster = ApiProcess::config() != nullptr ? QmConfig::this_cluster : nullptr;
  if (cluster == nullptr) return -1;
  if (cluster->admin_list().size() == 0) return -2;
  if (!user_is_qm_administrator(process_)) return -3;
  return 0;
}

// Turns the central manager's answer round for the tools: its 0 (accepted) becomes 1 and its -1
// stays -1. Everything else becomes 0, be it a bad argument, no configuration, no answer or
// another code; a reply of -4, for example, returns 0.
int JobCommand::sendTransaction(CmdParms* parms, int daemon, char*) {
  if (parms == nullptr || daemon != kCentralManager || ApiProcess::config() == nullptr) return 0;
  parms->command = transaction_code_;
  Exchange exchange = send_to_central_manager(transaction_code_, parms, 1);
  if (!exchange.replied) return 0;
  if (exchange.reply == 0) return 1;
  if (exchange.reply == -1) return -1;
  return 0;
}

// Gives the same results as sendTransaction, which does the work itself when the named cluster
// turns out to be this one. For another cluster the relay stands between, so its failures are told
// apart and printed here before the central manager's reply is looked at.
int JobCommand::sendRemoteCommand(CmdParms* parms, const string& cluster) {
  if (parms == nullptr || ApiProcess::config() == nullptr) return 0;
  ClusterChoice choice = choose_cluster(cluster.chars());
  if (choice.kind == ClusterChoice::REFUSED) {
    dprintfx(kUserMessage, 0, choice.set, choice.number, "%s", choice.why.c_str());
    return 0;
  }
  if (choice.kind == ClusterChoice::LOCAL) return sendTransaction(parms, kCentralManager, nullptr);
  parms->command = transaction_code_;
  Exchange exchange = one_exchange::to_relay(transaction_code_, choice.cluster, parms, one_exchange::ONE_INT);
  if (!exchange.connected) {
    std::string text = relay_message(RELAY_NOT_REACHED, unreachable_relays_text(choice.cluster), choice.cluster);
    dprintfx(kUserMessage, 0, kClusterMessageSet, 3, "%s", text.c_str());
    return 0;
  }
  // The relay's status counts only once the request was written. Anything but RELAY_DONE means the
  // reply is not the remote central manager's answer, so this test comes before the reply is read.
  if (exchange.written && exchange.relay_status != RELAY_DONE) {
    std::string text = relay_message(exchange.relay_status, exchange.relay_message, choice.cluster);
    dprintfx(kUserMessage, 0, kClusterMessageSet, 4, "%s", text.c_str());
    return 0;
  }
  if (!exchange.replied) return 0;
  if (exchange.reply == 0) return 1;
  if (exchange.reply == -1) return -1;
  return 0;
}

// --- The five commands -----------------------------------------------------------------------

QmCancelCommand::QmCancelCommand(const string& program_name) : JobCommand(program_name, 39) {}

// Unlike the inherited overload, this one sends the host list under kCleanMachinesCode and asks
// for no reply. A result of 1 therefore says that the request was written, not that the central
// manager acted on it.
int QmCancelCommand::sendTransaction(Vector<string>& hosts) {
  if (ApiProcess::config() == nullptr) return 0;
  Element* body = Element::allocate_array(55, hosts);
  Exchange exchange = send_to_central_manager(kCleanMachinesCode, body, 0);
  // The array element belongs to this method and is released on both outcomes, after the exchange
  // has finished with it.
  body->deallocate();
  return exchange.written ? 1 : 0;
}

QmHoldCommand::QmHoldCommand(const string& program_name) : JobCommand(program_name, 40) {}

QmPrioCommand::QmPrioCommand(const string& program_name) : JobCommand(program_name, 38) {}

QmFavorjobCommand::QmFavorjobCommand(const string& program_name) : JobCommand(program_name, 42) {}

QmFavoruserCommand::QmFavoruserCommand(const string& program_name) : JobCommand(program_name, 41) {}

// --- Multicluster and identity ---------------------------------------------------------------

int isThisMyLocalCluster(const string& cluster) {
  QmCluster* configured = ApiProcess::config() != nullptr ? QmConfig::this_cluster : nullptr;
  QmMCluster* multicluster = configured != nullptr ? configured->getMCluster() : nullptr;
  if (multicluster == nullptr) return 0;
  int local = multicluster->isLocal(cluster);
  // getMCluster's reference is given back here, so the answer is taken into local first. Without a
  // multicluster there is no reference to return.
  multicluster->rel_ref("isThisMyLocalCluster");
  return local;
}

int user_is_qm_administrator(ApiProcess*) {
  if (ApiProcess::config() == nullptr) return 0;
  string user = get_userid();
  // An empty user name is never an administrator; the list is not even asked.
  return user.length() > 0 && NetSettings::is_administrator(user);
}

int get_my_dce_identity(ApiProcess*, char** name, char** uuid) {
  if (name != nullptr) *name = nullptr;
  if (uuid != nullptr) *uuid = nullptr;
  return 1;
}

int remaining_dce_cred_life(ApiProcess*) { return 0; }
