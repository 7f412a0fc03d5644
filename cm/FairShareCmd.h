// The schedds' fair-share usage reports to the central manager.
//
// SendFairShareDataInboundTransaction (153, daemon-only): one record, the table's name (a string)
// and its records (FairShareHashtable::routeFastPath); answered with one int, the fair-share
// interval while fair share is on, 0 while it is off, -1 when the name or the records could not be
// read. While fair share is on the report is then merged into the central manager's table under
// the reporting machine's name (whatever name the table carries), also after a failed read: a
// failed read leaves the received table empty, so only the schedd is recorded as contributing.
//
// The transaction owns the table it received (named "CM::<name>") and deletes it with itself;
// the records it merged stay held by the merged records' contributions.
#ifndef QM_CM_FAIRSHARECMD_H
#define QM_CM_FAIRSHARECMD_H

#include "qm/FairShareHashtable.h"
#include "qm/String.h"
#include "qm/TransAction.h"

class SendFairShareDataInboundTransaction : public InboundTransAction {
 public:
  static constexpr int kCode = 153;
  SendFairShareDataInboundTransaction(QmStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
  ~SendFairShareDataInboundTransaction() override;

  void do_command() override;

 private:
  string schedd_name;
  FairShareHashtable* received = nullptr;
};

#endif
