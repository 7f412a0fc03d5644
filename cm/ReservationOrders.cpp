// The reservation orders to the owning schedd (NegotiatorCmd.h).
#include "cm/NegotiatorCmd.h"
#include "cm/cmReservation.h"
#include "qm/DebugFlags.h"
#include "qm/MachineQueue.h"
#include "qm/Stream.h"

// Two kinds of order go to a schedd as outbound transactions: one carries a whole reservation, the
// other pairs a step id with a reservation id. Each do_command writes its data, closes the record
// and then waits for the schedd's answer, stopping at the first step that fails. The outcome is
// left in status, 1 when the answer was read and 0 otherwise; the answer's value is not examined
// here. The reservation order holds a reference from construction to destruction, since it is
// queued and runs later.
ChangeReservationOutboundTransaction::ChangeReservationOutboundTransaction(cmReservation* reservation)
    : OutboundTransAction(kCode, SOCKET_STREAM), reservation_(reservation) {
  setRouteVersion(3);
  setRouteType(2);
  if (reservation_ != nullptr) {
    reservation_->get_ref("ChangeReservationOutboundTransaction::ChangeReservationOutboundTransaction(cmReservation*)");
  }
}

ChangeReservationOutboundTransaction::~ChangeReservationOutboundTransaction() {
  if (reservation_ != nullptr) {
    reservation_->rel_ref("virtual ChangeReservationOutboundTransaction::~ChangeReservationOutboundTransaction()");
  }
}

void ChangeReservationOutboundTransaction::do_command() {
  static const char kFn[] = "virtual void ChangeReservationOutboundTransaction::do_command()";
  // Without a reservation nothing is written to the stream and the order counts as failed.
  if (reservation_ == nullptr) {
    status = 0;
    return;
  }
  stream->encode();
  {
    // The read lock lasts only for this block, so the reservation cannot change while it is being
    // routed, yet writers are not kept out during the wait for the schedd's answer.
    Reservation::ReservationLock hold(*reservation_, kFn, Reservation::ReservationLock::READ);
    dprintfx(D_RESERVATION, 0,
             "RES: ChangeReservationOutboundTransaction::do_command: send the entire object of reservation %s to "
             "Schedd.\n",
             reservation_->reservation_id().chars());
    status = reservation_->route(*stream) ? 1 : 0;
    if (!status) {
      dprintfx(D_ALWAYS, 0,
               "RES: ChangeReservationOutboundTransaction::do_command failed to send the Reservation object to "
               "Schedd.\n");
      return;
    }
  }
  status = stream->endofrecord(1) ? 1 : 0;
  if (!status) {
    dprintfx(D_ALWAYS, 0, "RES: ChangeReservationOutboundTransaction::do_command: Error routing data.\n");
    return;
  }
  // Starting at -1 gives the failure line below a defined value to print even if no answer
  // arrived.
  int ack = -1;
  status = read_order_answer(*stream, ack) ? 1 : 0;
  if (!status) {
    dprintfx(D_ALWAYS, 0, "RES: ChangeReservationOutboundTransaction::do_command: Error receiving ack from Schedd. ack=%d.\n",
             ack);
  }
}

// Does nothing for a null reservation or one with no schedd machine. The new transaction takes its
// own reference, so the caller may drop its own once this returns.
void sendReservationData(cmReservation* reservation) {
  if (reservation == nullptr || reservation->schedd_machine == nullptr) return;
  Machine* schedd = reservation->schedd_machine;
  schedd->machineQueue(Machine::SCHEDD_QUEUE)->enQueue(new ChangeReservationOutboundTransaction(reservation), schedd);
}

JobBindOutboundTransaction::JobBindOutboundTransaction(const string& step_id, const string& reservation)
    : OutboundTransAction(kCode, SOCKET_STREAM), stepid(step_id), reservation_id(reservation) {
  setRouteVersion(3);
  setRouteType(2);
}

JobBindOutboundTransaction::~JobBindOutboundTransaction() {}

void JobBindOutboundTransaction::do_command() {
  dprintfx(D_RESERVATION, 0, "RES: JobBindOutboundTransaction::do_command: step %s: Update Schedd with reservation_id=%s.\n",
           stepid.chars(), reservation_id.chars());
  stream->encode();
  // The step id goes first and the reservation id second; the receiver has to read them in the
  // same order, so swapping the two calls changes the message.
  status = stream->route(stepid) ? 1 : 0;
  if (!status) {
    dprintfx(D_ALWAYS, 0, "RES: JobBindOutboundTransaction::do_command: Error routing stepid.\n");
    return;
  }
  status = stream->route(reservation_id) ? 1 : 0;
  if (!status) {
    dprintfx(D_ALWAYS, 0, "RES: JobBindOutboundTransaction::do_command: Error routing reservation_id.\n");
    return;
  }
  status = stream->endofrecord(1) ? 1 : 0;
  if (!status) {
    dprintfx(D_ALWAYS, 0, "RES: JobBindOutboundTransaction::do_command: Error routing endofrecord.\n");
    return;
  }
  int ack = -1;
  status = read_order_answer(*stream, ack) ? 1 : 0;
  if (!status) {
    dprintfx(D_ALWAYS, 0, "RES: JobBindOutboundTransaction::do_command: Error receiving ack from Schedd. ack=%d.\n",
             ack);
  }
}
