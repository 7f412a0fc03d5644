// The checkpoint transactions a daemon sends, and the base of the inbound checkpoint order.
//
// CkptUpdateOutboundTransaction (93) sends one checkpoint report (qm/CkptUpdateData.h) in one
// record and reads no answer. CkptOrderOutboundTransaction (94) sends one order's parameters
// (CkptParms, qm/CmdParms.h) in one record and reads no answer. Each is built with three values
// (flag, budget, wait), of which the budget is the resend policy: a failed attempt is sent again
// while the budget, counted down once per failure, stays at 0 or above; -1 sends again as long as
// the queue runs. An order whose budget runs out calls ckptOrderFailure on its parameters. Each
// holds one reference on its report or parameters, given back when it goes; the route flag's
// writer and reader kinds are set by the sender (setRouteVersion, setRouteType).
//
// CkptOrderInboundTransaction (94) is a user command (qm/QmUserCommand.h): receiveData reads the
// order into the parameters the daemon made; what the sender may do is the daemon's to decide,
// from the authenticated identity.
#ifndef QM_CKPTORDERTRANSACTION_H
#define QM_CKPTORDERTRANSACTION_H

#include "qm/QmUserCommand.h"
#include "qm/TransAction.h"

class CkptParms;
class CkptUpdateData;

class CkptUpdateOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int kCode = 93;

  CkptUpdateOutboundTransaction(CkptUpdateData* report, int flag, int budget, int wait);
  ~CkptUpdateOutboundTransaction() override;

  void do_command() override;
  int reInit(int rc) override;
  CkptUpdateData* report() const { return report_; }

 private:
  CkptUpdateData* report_;
  int budget_;
};

class CkptOrderOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int kCode = 94;

  CkptOrderOutboundTransaction(CkptParms* parms, int flag, int budget, int wait);
  ~CkptOrderOutboundTransaction() override;

  void do_command() override;
  int reInit(int rc) override;
  CkptParms* parms() const { return parms_; }

 private:
  CkptParms* parms_;
  int budget_;
};

class CkptOrderInboundTransaction : public QmUserCommand {
 public:
  static constexpr int kCode = 94;

  CkptOrderInboundTransaction(QmStream& connection, Machine* peer) : QmUserCommand(connection, peer) {}
  ~CkptOrderInboundTransaction() override {}

  // Reads the order into parms: 0 when a whole record arrived, -1 otherwise (status 0).
  int receiveData(CkptParms* parms);
};

#endif
