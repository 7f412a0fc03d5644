// cmReservation: construction and destruction.
#include "cm/cmReservation.h"

#include "qm/DebugFlags.h"
#include "qm/Log.h"

cmReservation::cmReservation() { dprintfx(D_RESERVATION, 0, "RES: A new cmReservation object has been created.\n"); }

cmReservation::~cmReservation() {
  dprintfx(D_RESERVATION, 0, "RES: cmReservation destructor entered for %s.\n", reservation_id().chars());
}
