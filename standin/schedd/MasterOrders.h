// The local master's orders to the schedd, none of them about a job:
//
//   45 / 46  empty                 no answer; the schedd drained (no new jobs; its 19 carries
//                                  state 1 or 2) or not; a 19 follows at once
//   113      one integer element   int 1; job accounting on (1) or off (any other value)
//   145      one integer element   int 1; reservation accounting on (1) or off
//   67       string name           no answer; the central manager becomes the named machine
//                                  when CENTRAL_MANAGER_LIST names it (else refused, logged),
//                                  and a 22 follows
//
// Each is taken only from the local machine; others are refused (logged, nothing changes).
#ifndef QM_STANDIN_SCHEDD_MASTERORDERS_H
#define QM_STANDIN_SCHEDD_MASTERORDERS_H

#include "ScheddCommands.h"

class Schedd;

// The base of the orders: the sender check, then the order's own work (run).
class MasterOrder : public InboundSchedd {
 public:
  MasterOrder(QmStream& connection, Machine* peer) : InboundSchedd(connection, peer) {}
  void do_command() override;

 protected:
  virtual void run() = 0;
  // An accounting switch (113, 145): reads it, applies it (on when 1) and answers 1.
  void take_switch(const char* name, void (*apply)(Schedd*, int));
};

QM_SCHEDD_ORDER(DrainScheddOrder, MasterOrder, 45)
QM_SCHEDD_ORDER(FlushScheddOrder, MasterOrder, 46)
QM_SCHEDD_ORDER(JobAccountingOrder, MasterOrder, 113)
QM_SCHEDD_ORDER(ReservationAccountingOrder, MasterOrder, 145)
QM_SCHEDD_ORDER(CentralManagerChangeOrder, MasterOrder, 67)

#endif
