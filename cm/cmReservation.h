// cmReservation: the central manager's view of one advance reservation.
//
// It adds to the library's Reservation (id, state, times, reserved node names) the bit set of the
// reserved machines by machine index. Reservations are reference-counted (Reservation); the
// daemon's reservation paths and every machine's reservation_path hold one reference each, and
// the last release deletes the object.
//
// Locks: reservation_bitmap is guarded by the reservation lock (Reservation::ReservationLock).
#ifndef QM_CM_CMRESERVATION_H
#define QM_CM_CMRESERVATION_H

#include "qm/BitArray.h"
#include "qm/Reservation.h"

class cmMachine;

class cmReservation : public Reservation {
 public:
  cmReservation();
  ~cmReservation() override;

  // Attaches a machine (least form): its name joins reserved_nodes when absent and its index bit
  // is set; a machine newly attached gets the reservation on its own reservation path, one
  // attached already has its reservation values reset. Takes the reservation's lock, then (after
  // releasing it) the machine's.
  void addMachine(cmMachine* machine);

  // Bit i is set while the machine of index i is reserved.
  BitArray reservation_bitmap{0, 0};

 private:
  cmReservation(const cmReservation&) = delete;
  cmReservation& operator=(const cmReservation&) = delete;
};

#endif
