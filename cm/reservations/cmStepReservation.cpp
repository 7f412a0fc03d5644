// cmStep::getReservation: the reservation a step is bound to.
#include "cm.h"
#include "cmReservation.h"
#include "cmStep.h"
#include "qm/TracedLock.h"

cmReservation* cmStep::getReservation() {
  if (reservation_id.length() == 0 || cm::thecm == nullptr) return nullptr;
  static const char kFn[] = "cmReservation* cmStep::getReservation()";
  BTreeManager<cmReservation, string>& reservations = cm::thecm->global_reservation_path;
  // A private path, so that lookups of several steps can share the read hold.
  BTreeManager<cmReservation, string>::Path path(0, 5);
  TracedLock hold(reservations, "global_reservation_path.lock", kFn, TracedLock::READ);
  string key = reservation_id;
  return reservations.do_find(path, &key);
}
