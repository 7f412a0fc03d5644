// QmUserCommand: the library's base of the inbound commands that users, administrators and their
// tools send (queries, priority, hold, remove and the other step commands).
//
// Identity: a user command acts for the user the connection's security layer authenticated (the
// MUNGE credential's uid over TCP and UDP, the kernel's peer credentials on a Unix socket; see
// NetRecordStream::getIdentity). The request record names a user too; the command accepts the
// request only when that name is the authenticated one, so the name the command copies from its
// record and uses afterwards is never one the sender merely claims.
//
// One kind of request names another user: a request of another cluster that this cluster's relay
// hands in (CmdParms::remote_cluster names the sending cluster). It acts for the user the sending
// cluster authenticated, and is taken only from a daemon's credential (uid 0 or the product user)
// of a host this cluster's configuration lists among its own inbound schedds, whose connection
// comes from that host's address, for a cluster the configuration names; never for root, never
// for a user this machine's password database does not know. Its rights are this cluster's
// rules for that user, and it can never claim the system's origin.
//
// Owns nothing beyond its copied user name; made and released by the command driver.
#ifndef QM_QMUSERCOMMAND_H
#define QM_QMUSERCOMMAND_H

#include <string>

#include "qm/String.h"
#include "qm/TransAction.h"

class CmdParms;
class Step;

class QmUserCommand : public InboundTransAction {
 public:
  QmUserCommand(QmStream& connection, Machine* peer) : InboundTransAction(connection, peer) {}
  ~QmUserCommand() override {}

  // A user command is never filtered.
  int commandFilter() override { return 0; }

  // Nonzero when the request may go on: the record is there, the connection's identity is known
  // and the record's user name equals the authenticated user, or the record is a relayed request
  // that passes the rule above (its origin then cleared). The accepted name is then the command's
  // user_name. Zero (and user_name left as it was) otherwise; the command logs its own refusal, a
  // relayed request's refusal is logged here with its reason.
  int initialize_for_usercommand(CmdParms* parms);

  // What the user may do to the step: 2 for an administrator (QMILL_ADMIN), 1 for the owner of
  // the step's job, 0 otherwise (an empty name, a null step or a step without a job included).
  int check_permission(string& user, Step* step);

  // Whether the command's user counts as an administrator for the ending integer of a reply: the
  // DCE or HCSEC administrators group when that layer is in use (never in this edition), else
  // whether the user name is on QMILL_ADMIN; 0 for an empty name.
  int user_is_administrator() const;

  // The requesting user: empty until initialize_for_usercommand accepted the request.
  string user_name;
};

// Why a request relayed from another cluster may not act for the user on this machine (root, or
// a name its password database does not know); empty when it may. The receiving relay asks it
// before anything goes further, the central manager again.
std::string relayed_user_refusal(const string& user);

// Why the stream's peer may not hand in a request relayed from the cluster for the user (the rule
// above); empty when it may.
std::string relay_refusal(const NetRecordStream& stream, const string& cluster, const string& user);

#endif
