// QmUserCommand: the library's base of the inbound commands that users, administrators and their
// tools send (queries, priority, hold, remove and the other step commands).
//
// Identity: a user command acts for the user the connection's security layer authenticated (the
// MUNGE credential's uid over TCP and UDP, the kernel's peer credentials on a Unix socket; see
// NetRecordStream::getIdentity). The request record names a user too; the command accepts the
// request only when that name is the authenticated one, so the name the command copies from its
// record and uses afterwards is never one the sender merely claims.
//
// Owns nothing beyond its copied user name; made and released by the command driver.
#ifndef QM_QMUSERCOMMAND_H
#define QM_QMUSERCOMMAND_H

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
  // and the record's user name equals the authenticated user. The accepted name is then the
  // command's user_name. Zero (and user_name left as it was) otherwise; the command logs its own
  // refusal.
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

#endif
