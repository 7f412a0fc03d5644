// The binding of steps to reservations as the programs share it. A step's reservation_id is the
// reservation the central manager bound it to; its requested_reservation_id the one it asks for.
// The steps of a job that a make request submits ask for kMakeReservationRequest: they are bound
// to the reservation that request makes. No submitted step carries any other id (the schedd
// drops it), so only the central manager's own bindings are ever kept.
#ifndef QM_STEPBINDING_H
#define QM_STEPBINDING_H

constexpr char kMakeReservationRequest[] = "MAKERES";

#endif
