/*
 * Decides for which user a request acts and what that user may do. A local request acts for the
 * user the connection identifies; one relayed from another cluster must first pass relay_refusal,
 * whose last test is of the named user. The user name settled by initialize_for_usercommand is
 * what the administrator test reads later, so that method has to succeed first.
 */
#include "qm/QmUserCommand.h"

#include "qm/CText.h"
#include "qm/Cluster.h"
#include "qm/CmdParms.h"
#include "qm/Log.h"
#include "qm/MCluster.h"
#include "qm/Machine.h"
#include "qm/PeerCheck.h"
#include "qm/UserDatabase.h"
#include "qm/Credential.h"
#include "qm/Job.h"
#include "qm/NetSettings.h"
#include "qm/SecurityCredentials.h"
#include "qm/Step.h"
#include "qm/Stream.h"

// An empty result means no objection. Root is caught by name as well as by uid 0, so another
// account name with uid 0 is refused too, and the name root is refused even if no entry is found
// for it.
std::string relayed_user_refusal(const string& user) {
  if (user.length() == 0) return "the request names no user";
  UserEntry entry = user_entry_named(user.chars());
  if (strcmpx(user.chars(), "root") == 0 || (entry.found && entry.uid == 0)) {
    return "a request of another cluster may not act for root";
  }
  if (!entry.found) return std::string("the user ") + user.chars() + " is not known on this machine";
  return "";
}

std::string relay_refusal(const NetRecordStream& stream, const string& cluster, const string& user) {
  const PeerIdentity& identity = stream.getIdentity();
  if (!identity.known || !NetSettings::is_daemon_uid(identity.uid)) {
    return "the connection does not carry a daemon's credential";
  }
  QmCluster* local = QmConfig::this_cluster;
  QmMCluster* multicluster = local != nullptr ? local->getMCluster() : nullptr;
  if (multicluster == nullptr) return "this cluster belongs to no multicluster";
  std::string why;
  const Vector<string>& inbound = multicluster->usage().inbound_schedds;
  bool listed = false;
  for (int i = 0; i < inbound.size() && !listed; ++i) listed = Machine::nameCompare(inbound[i], identity.machine) == 0;
  if (multicluster->find(cluster) == nullptr) {
    why = std::string("the cluster ") + cluster.chars() + " is not one of this multicluster";
  } else if (!listed) {
    why = std::string("the sender ") + identity.machine.chars() + " is not an inbound schedd of cluster " +
          multicluster->name().chars();
  } else if (!sender_matches_address(identity.machine, stream.peer_address(), stream.peer_address_length())) {
    why = std::string("the connection does not come from the address of ") + identity.machine.chars();
  } else {
    why = relayed_user_refusal(user);
  }
  // The branches above set the reason instead of returning, so that each of them passes here and
  // gives the multicluster's reference back.
  multicluster->rel_ref("relay_refusal");
  return why;
}

int QmUserCommand::initialize_for_usercommand(CmdParms* parms) {
  if (parms == nullptr || stream == nullptr) return 0;
  const PeerIdentity& identity = stream->getIdentity();
  if (!identity.known || identity.user.length() == 0) return 0;
  if (parms->remote_cluster.length() > 0) {
    std::string why = relay_refusal(*stream, parms->remote_cluster, parms->user_name);
    if (!why.empty()) {
      dprintfx(D_ALWAYS, 0, "Request %d for user %s of cluster %s from %s (%s) refused: %s.\n", parms->command,
               parms->user_name.chars(), parms->remote_cluster.chars(), identity.machine.chars(),
               identity.user.chars(), why.c_str());
      return 0;
    }
    // The sending cluster's system may not waive this cluster's permission tests.
    parms->origin = 0;
    user_name = parms->user_name;
    return 1;
  }
  // A local request may name only the user of its own connection; another name fails here even
  // when an administrator sends it.
  if (strcmpx(parms->user_name.chars(), identity.user.chars()) != 0) return 0;
  user_name = identity.user;
  return 1;
}

// Answers 2 for an administrator, 1 for the owner of the step's job and 0 for anyone else. The
// administrator test comes first, so 2 needs no step, while a missing step or job gives others 0.
int QmUserCommand::check_permission(string& user, Step* step) {
  if (user.length() == 0) return 0;
  if (NetSettings::is_administrator(user)) return 2;
  if (step == nullptr || step->job() == nullptr) return 0;
  return strcmpx(step->job()->credential()->user_name.chars(), user.chars()) == 0 ? 1 : 0;
}

// The first layer in use gives the final answer: its no does not fall through to the list of
// administrators.
int QmUserCommand::user_is_administrator() const {
  // The security layers decide first; neither is in use in this edition (qm/SecurityCredentials.h).
  if (CredDCE::enabled()) return stream != nullptr && CredDCE::userInDceAdminGroup(*stream) ? 1 : 0;
  if (CredHcSec::mechanismInUse()) return CredHcSec::userInSecAdminGroup() ? 1 : 0;
  return user_name.length() != 0 && NetSettings::is_administrator(user_name) ? 1 : 0;
}
