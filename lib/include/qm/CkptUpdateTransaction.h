// CkptUpdateInboundTransaction: the base of every daemon's inbound checkpoint report (93).
//
// The record is one CkptUpdateData context (qm/CkptUpdateData.h). receiveData reads it from the
// transaction's stream into the report the daemon made (its own subclass, so that processData
// calls the daemon's handlers); what to do with it, and whether to answer, is the daemon's.
#ifndef QM_CKPTUPDATETRANSACTION_H
#define QM_CKPTUPDATETRANSACTION_H

#include "qm/TransAction.h"

class CkptUpdateData;

class CkptUpdateInboundTransaction : public InboundTransAction {
 public:
  static constexpr int kCode = 93;

  CkptUpdateInboundTransaction(QmStream& connection, Machine* peer) : InboundTransAction(connection, peer) {}
  ~CkptUpdateInboundTransaction() override {}

  // Reads the report into `report`: 0 when a whole report arrived, -1 otherwise (the report is
  // left as it was and the status becomes 0).
  int receiveData(CkptUpdateData* report);
};

#endif
