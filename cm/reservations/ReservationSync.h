// The reservation synchronisation with a schedd that came (back) up.
//
// SendAllReservationsOutboundTransaction (131): the request for all the schedd's reservations,
// queued by cmMachine::schedd_reset for a schedd of protocol version 90 or later. An empty record;
// the schedd answers one integer, whose value is not examined. The machine's schedd queue owns it
// once queued; a failed attempt is sent again (the queue's default). Just before the record goes
// out the schedd's machine is marked as owing its answer (132).
//
// ReservationSyncInboundTransaction (132): the schedd's reservations, merged into the central
// manager's set (process_reservations) and answered on the same connection with the central
// manager's newer copies, the adopted reservations whose mode was reset and the central manager's
// reservations of that schedd that it did not send. Taken only from a schedd machine that owes
// one (the mark is cleared then, or when the schedd goes down); only reservations owned by that
// schedd are adopted.
#ifndef QM_CM_RESERVATIONSYNC_H
#define QM_CM_RESERVATIONSYNC_H

#include "qm/Reservation.h"
#include "qm/TransAction.h"
#include "util/SimpleVector.h"

class SendAllReservationsOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int kCode = 131;
  SendAllReservationsOutboundTransaction() : OutboundTransAction(kCode, SOCKET_STREAM) {}
  ~SendAllReservationsOutboundTransaction() override {}

  void do_command() override;
};

class ReservationSyncInboundTransaction : public InboundTransAction {
 public:
  static constexpr int kCode = 132;
  ReservationSyncInboundTransaction(QmStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
  // Releases every reference the vector still holds (a transaction that stopped half-way).
  ~ReservationSyncInboundTransaction() override;

  void do_command() override;
  // The merge, under "Update Queues": the vector holds the received reservations before and
  // the reservations to send back after.
  void process_reservations();

  Vector<Reservation*> reservations{0, 5};
};

// The marks of the schedds that owe a 132 (by machine name, Machine::nameCompare).
namespace reservation_sync {
void expect(const string& schedd);
// Answers whether the schedd owed one, and clears the mark.
bool take(const string& schedd);
void forget(const string& schedd);
}  // namespace reservation_sync

#endif
