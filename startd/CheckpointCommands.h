// The start daemon's checkpoint reports and orders: a starter's reports of its checkpoints (93)
// and the checkpoint orders of users and administrators (94), which the daemon relays to the
// step's starter; the daemon starts and stops the step's checkpoint and wall-clock timers around a
// checkpoint, passes the reports on to the step's schedd and tells the schedd of the order's
// error-report host why an order was refused or could not be delivered (a report of kind 4).
//
// Identity: a 93 is taken only from uid 0 whose process id is the step's starterPid; a 94 only
// from the step's owner, uid 0 or a QMILL_ADMIN user (the authenticated identity), and its flag
// that takes the requested limits unchecked only from uid 0 or an administrator. A 94 for a step
// not held here is refused whoever sends it; its report goes only to a machine of the cluster or
// to the sender's machine.
//
// Locks: the handlers run with the step's write lock held; the reports' and orders' references
// are as for every shared object.
#ifndef QM_STARTD_CHECKPOINTCOMMANDS_H
#define QM_STARTD_CHECKPOINTCOMMANDS_H

#include "qm/CkptOrderTransaction.h"
#include "qm/CkptUpdateData.h"
#include "qm/CkptUpdateTransaction.h"
#include "qm/CmdParms.h"

class StartdStep;

// A report that the daemon reads or makes. The accounting marker says which event the inbound
// transaction records afterwards: 0 none, 1 "checkpoint_start", 2 "checkpoint_end".
class StartdCkptUpdateData : public CkptUpdateData {
 public:
  StartdCkptUpdateData() = default;
  ~StartdCkptUpdateData() override = default;

  int processCkptStart(Step* step) override;
  int processCkptEnd(Step* step) override;
  int processCkptStartFail(Step* step) override;
  int requestCkpt(Step* step) override;

  int acctMarker = 0;
};

// A checkpoint order's parameters as the daemon reads, makes and relays them.
class StartdCkptParms : public CkptParms {
 public:
  StartdCkptParms() : CkptParms(0) {}
  ~StartdCkptParms() override {}

  // Sends the text as a report of kind 4 about the order's step to the schedd of the order's
  // error-report host, resent until the daemon shuts down.
  virtual void sendStartError(string& text);
  // The same for a step this machine does not hold, which any user may name: sent only when the
  // error-report host is a machine of the cluster's machine list or the order's sender, and
  // resent three times at most; to any other host nothing is sent (logged once).
  virtual void sendUnheldStepError(string& text);
  // The order could not reach the starter: the schedd hears of it and the step's periodic
  // interval starts again.
  void ckptOrderFailure() override;

  // The machine of the authenticated sender of the order (empty for an order made here).
  string sender_host;
};

// A report to a schedd (reader kind 2) or to a starter (5), resent the given number of times, -1
// until the daemon shuts down (no resend once it does).
class StartdCkptUpdateOutboundTransaction : public CkptUpdateOutboundTransaction {
 public:
  StartdCkptUpdateOutboundTransaction(CkptUpdateData* report, int reader, int resends = -1);
  int reInit(int rc) override;
};

// The work of an order once read and its sender allowed: refused (logged, and the schedd told
// through sendStartError) or relayed to the step's starter, with the step's write lock held
// meanwhile. step is the listed step (null: not held here), whose job reference the caller holds;
// privileged says that the sender is uid 0 or an administrator (who alone may ask for unchecked
// limits).
void handle_ckpt_order(StartdCkptParms& order, StartdStep* step, int privileged);

// An order to the step's starter (writer kind 4, reader kind 5; three resends).
CkptOrderOutboundTransaction* ckpt_order_to_starter(CkptParms* parms);

class StartdCkptUpdateInboundTransaction : public CkptUpdateInboundTransaction {
 public:
  StartdCkptUpdateInboundTransaction(QmStream& connection, Machine* peer)
      : CkptUpdateInboundTransaction(connection, peer) {}
  ~StartdCkptUpdateInboundTransaction() override {}
  // Served also while the daemon shuts down.
  int commandFilter() override { return 0; }
  void do_command() override;
};

class StartdCkptOrderInboundTransaction : public CkptOrderInboundTransaction {
 public:
  StartdCkptOrderInboundTransaction(QmStream& connection, Machine* peer)
      : CkptOrderInboundTransaction(connection, peer) {}
  ~StartdCkptOrderInboundTransaction() override {}
  int commandFilter() override { return 0; }
  void do_command() override;

 private:
  // The sender may order a checkpoint of the step: its owner, uid 0 or an administrator.
  int sender_may_order(StartdStep* step);
  int sender_is_root_or_administrator();
};

#endif
