// RESAvailability: whether a reservation can use one of its machines right now, as the machine
// answers it at the reservation's set-up (cmMachine::prepareForReservationUse) and as the set-up
// error mail lists it. Its own header, so that the machine and the reservation both name it.
#ifndef QM_CM_RESERVATIONAVAILABILITY_H
#define QM_CM_RESERVATIONAVAILABILITY_H

enum RESAvailability {
  RES_AVAILABLE = 0,
  RES_NOT_IN_MACHINE_LIST = 1,
  RES_STARTD_DOWN = 2,
  RES_NONPREEMPTABLE_STEP = 3,
  RES_FLUSHED = 4,
  RES_DRAINED = 5,
  RES_SUSPENDED = 6,
};

#endif
