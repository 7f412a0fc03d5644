// The reservation orders to the owning schedd (NegotiatorCmd.h).
#include "NegotiatorCmd.h"
#include "cm.h"
#include "cmReservation.h"
#include "qm/DebugFlags.h"
#include "qm/MachineQueue.h"
#include "qm/Stream.h"

// The order holds its own reference on the reservation from here to the destructor, because it may
// wait on the schedd's queue, and be sent more than once, long after the caller has let go.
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
  if (reservation_ == nullptr) {
    status = 0;
    return;
  }
  // The lock covers only the routing of the object, so that the record is one consistent state of
  // the reservation. The block ends before the answer is awaited, so a slow schedd does not keep
  // writers out; the early return inside it releases the lock as well.
  stream->encode();
  {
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
  int ack = -1;
  // Here status depends only on whether an answer could be read. Its value is not examined, unlike
  // in the remove order, where a nonzero answer counts as a failure.
  status = read_order_answer(*stream, ack) ? 1 : 0;
  if (!status) {
    dprintfx(D_ALWAYS, 0, "RES: ChangeReservationOutboundTransaction::do_command: Error receiving ack from Schedd. ack=%d.\n",
             ack);
  }
}

void sendReservationData(cmReservation* reservation) {
  if (reservation == nullptr || reservation->schedd_machine == nullptr) return;
  Machine* schedd = reservation->schedd_machine;
  // The machine pointer is the reservation's own, so there is no reference to give back here,
  // unlike in sendReservationRemoveOrder.
  schedd->machineQueue(Machine::SCHEDD_QUEUE)->enQueue(new ChangeReservationOutboundTransaction(reservation), schedd);
}

// This order works from the two ids alone and takes no reference on a step or a reservation, which
// is why its destructor has nothing to release.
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
  // The record is positional: the step id, then the reservation id, then the end of the record.
  // The peer must decode the fields in this order, and a failure at one of them ends the attempt
  // with status 0 before the next is written.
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

RemoveReservationOutboundTransaction::RemoveReservationOutboundTransaction(Reservation* reservation)
    : OutboundTransAction(kCode, SOCKET_STREAM), reservation_(reservation) {
  setRouteVersion(3);
  setRouteType(2);
  if (reservation_ != nullptr) {
    reservation_->get_ref("RemoveReservationOutboundTransaction::RemoveReservationOutboundTransaction(Reservation*)");
  }
}

RemoveReservationOutboundTransaction::~RemoveReservationOutboundTransaction() {
  if (reservation_ != nullptr) {
    reservation_->rel_ref("virtual RemoveReservationOutboundTransaction::~RemoveReservationOutboundTransaction()");
  }
}

void RemoveReservationOutboundTransaction::do_command() {
  static const char kFn[] = "virtual void RemoveReservationOutboundTransaction::do_command()";
  if (reservation_ == nullptr) {
    status = 0;
    return;
  }
  stream->encode();
  // The id is copied out under the lock because it is needed after the lock is gone, for the log
  // lines and as the key of the final dequeue.
  string id;
  {
    Reservation::ReservationLock hold(*reservation_, kFn, Reservation::ReservationLock::READ);
    id = reservation_->reservation_id();
    dprintfx(D_RESERVATION, 0, "RES: %s: send reservation_id %s to Schedd.\n", kFn, id.chars());
    status = stream->route(id) ? 1 : 0;
    if (!status) {
      dprintfx(D_ALWAYS, 0, "RES: %s: failed to send the reservation_id to Schedd.\n", kFn);
      return;
    }
    // The end time is read under the same lock as the id, so both fields of the record belong to
    // the same state of the reservation.
    int actual_end = reservation_->actual_end_time();
    status = stream->route(actual_end) ? 1 : 0;
    if (!status) {
      dprintfx(D_ALWAYS, 0, "RES: %s: failed to send the actual end time to Schedd.\n", kFn);
      return;
    }
  }
  status = stream->endofrecord(1) ? 1 : 0;
  if (!status) {
    dprintfx(D_ALWAYS, 0, "RES: %s: Error routing endofrecord.\n", kFn);
    return;
  }
  int ack = -1;
  status = read_order_answer(*stream, ack) ? 1 : 0;
  if (!status) {
    dprintfx(D_ALWAYS, 0, "RES: %s: Error receiving ack from Schedd.\n", kFn);
    return;
  }
  // Only the answer 0 lets the removal go on. With an answer of 5, for example, the exchange
  // itself worked and status was 1, so it is put back to 0 to have the order sent again, and the
  // reservation stays on global_reservation_path.
  if (ack != 0) {
    dprintfx(D_ALWAYS, 0, "RES: %s: Schedd answered %d for reservation %s; the remove order is sent again.\n", kFn,
             ack, id.chars());
    status = 0;
    return;
  }
  // The central manager forgets the reservation only now, after the schedd has confirmed, so a
  // failed attempt still finds it on the path. The order's own reference keeps the object valid
  // for the log line after the dequeue.
  cm* central = cm::thecm;
  if (central == nullptr) return;
  string key = id;
  central->global_reservation_path.dequeue(&key);
  dprintfx(D_RESERVATION | 0x4000000ULL, 0,
           "RES: %s: Reservation %s has been removed from global_reservation_path. ref_count=%d\n", kFn, id.chars(),
           reservation_->display_ref());
}

void sendReservationRemoveOrder(Reservation* reservation) {
  // A reservation without a schedd host, or whose host yields no machine, gets no order; the
  // caller is not told.
  if (reservation == nullptr || reservation->schedd_host().length() == 0) return;
  Machine* schedd = Machine::get_machine(reservation->schedd_host().chars());
  if (schedd == nullptr) return;
  schedd->machineQueue(Machine::SCHEDD_QUEUE)->enQueue(new RemoveReservationOutboundTransaction(reservation), schedd);
  // Gives back the reference that get_machine returned, once the order is on the queue.
  schedd->rel_ref("void sendReservationRemoveOrder(Reservation*)");
}
