// The remove command (RemoveReservationInboundTransaction, UserCmd.h): the chosen reservations
// cancelled and handed to the remove queue.
#include "UserCmd.h"
#include "cm.h"
#include "cmReservation.h"
#include "qm/Cluster.h"
#include "qm/CmdParms.h"
#include "qm/Config.h"
#include "qm/ContextRef.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/Reservation.h"
#include "qm/Stream.h"
#include "qm/TracedLock.h"

namespace {

// Cancels reservations on request and puts them on the remove queue. do_command answers
// RESERVATION_OK as soon as the record is accepted, then builds a selection from the id list or,
// if that is empty, from the user, group and host lists, and works through it. Unknown ids,
// finished reservations and lacking permission therefore show up in the log and not in the reply.
// A selected reservation keeps the selection's reference until its turn is over, whichever branch
// it takes.
const char kDoCommand[] = "virtual void RemoveReservationInboundTransaction::do_command()";
const char kQueuesCaller[] = "RES: RemoveReservationInboundTransaction::do_command";

const char* ok(int done) { return done ? "OK" : "NOTOK"; }

}  // namespace

// The tap also follows a refused request; it does not depend on whether a reservation was
// cancelled.
RemoveReservationInboundTransaction::~RemoveReservationInboundTransaction() {
  if (cm::thecm != nullptr) cm::thecm->tapNegotiatorThread();
}

void RemoveReservationInboundTransaction::do_command() {
  dprintfx(D_ALWAYS, 0, "RES: Got RemoveReservationCmd from API\n");
  QmCluster* cluster = QmConfig::this_cluster;
  // No cluster object means QM_DEFAULT, which then has to pass the same comparison with BACKFILL.
  Sched_Type type = cluster != nullptr ? cluster->scheduler_type() : QM_DEFAULT;
  if (type != BACKFILL) {
    dprintfx(D_ALWAYS, 0, "RES: RemoveReservationCmd: %s: Advance Reservation does not support the %s scheduler.\n",
             reservation_rc(RESERVATION_NOT_SUPPORTED), enum_to_string(type));
    send_reply(RESERVATION_NOT_SUPPORTED);
    return;
  }
  ContextRef<QmRemoveReservationParms> record(new QmRemoveReservationParms(0), kDoCommand);
  if (!accept_request(record.get())) {
    // Answered, so that the tool does not wait for its time-out.
    dprintfx(D_ALWAYS, 0, "Error found processing RemoveReservationCmd.\n");
    send_reply(RESERVATION_API_CANT_CONNECT);
    return;
  }
  record->printData();
  send_reply(RESERVATION_OK);

  const bool administrator = stream->isQuarrymillAdministrator() != 0;
  dprintfx(D_RESERVATION, 0, "RES: RemoveReservationCmd: requestor=%s, isQMadmin=%d, securityId=%s\n",
           user_name.chars(), administrator ? 1 : 0, stream->getIdentity().user.chars());
  Vector<string> ids = record->reservation_list;
  Vector<string> users = record->user_list;
  Vector<string> groups = record->group_list;
  Vector<string> hosts = record->host_list;

  cm* central = cm::thecm;
  Vector<cmReservation*> selection(0, 5);
  // The word counts just as the sole entry. In a list such as "all", "x" it is looked up like an
  // ordinary id.
  const bool every = ids.size() == 1 && ids[0] == string("all");
  if (ids.size() == 0 || every) {
    BTreeManager<cmReservation, string>& reservations = central->global_reservation_path;
    // Guards the walk and ends with this branch, before the queues are touched. The references
    // taken under it keep the chosen reservations alive from then on.
    TracedLock hold(reservations, "global_reservation_path.lock", kDoCommand, TracedLock::READ);
    BTreeManager<cmReservation, string>::Path cursor(0, 5);
    for (void* member = reservations.tree_path.locate_first(cursor); member != nullptr;
         member = reservations.tree_path.locate_next(cursor)) {
      cmReservation* reservation = static_cast<cmReservation*>(member);
      // Reached with an empty id list or with "all"; in the second case the user, group and host
      // lists are ignored.
      if (!every && reservation->selectReservation(users, groups, hosts) == 0) continue;
      reservation->get_ref(kDoCommand);
      selection.insert(reservation);
    }
  } else {
    for (int i = 0; i < ids.size(); ++i) {
      string key = ids[i];
      // The reservation comes back with a reference, the counterpart of get_ref in the walk above,
      // so the loop below can release both kinds alike.
      cmReservation* found = central->global_reservation_path.find(&key);
      if (found == nullptr) {
        dprintfx(D_RESERVATION, 0, "RES: RemoveReservationCmd: Reservation %s does not exist.\n", key.chars());
        continue;
      }
      selection.insert(found);
    }
  }
  dprintfx(D_RESERVATION, 0, "RES: RemoveReservationCmd: # of reservations to be removed=%d.\n", selection.size());

  // Opened after the selection is complete and kept until do_command returns, so it spans the
  // whole series of queue changes.
  UpdateQueuesGuard queues(kQueuesCaller);
  for (int i = 0; i < selection.size(); ++i) {
    cmReservation* reservation = selection[i];
    const char* id = reservation->reservation_id().chars();
    const int state = reservation->state();
    // This also catches an id given twice: it is in the selection twice with a reference each, the
    // first turn cancels the reservation, and the second finds it in CANCEL and merely releases
    // it.
    if (state == Reservation::CANCEL || state == Reservation::COMPLETE) {
      dprintfx(D_ALWAYS, 0, "RES: RemoveReservationCmd: Reservation %s is in the %s state. Remove request is ignored.\n",
               id, reservation_state(state));
    } else if (!administrator && user_name != reservation->owner()) {
      // Removing takes the owner or an administrator; being allowed to use the reservation is not
      // enough.
      dprintfx(D_ALWAYS, 0, "RES: RemoveReservationCmd: %s has no permission to remove reservation %s.\n",
               user_name.chars(), id);
    } else {
      // The four results serve the log line alone. A reservation need not be in each of these
      // places, so a NOTOK there does not stop the removal.
      const int setup = central->reservationsetupqueue.dequeue(reservation);
      const int start = central->reservationstartqueue.dequeue(reservation);
      const int end = central->reservationendqueue.dequeue(reservation);
      const int active = central->active_reservation_path.dequeue(reservation);
      dprintfx(D_RESERVATION, 0,
               "RES: RemoveReservationCmd: Reservation %s has been removed from the setup(%s), start(%s), and end "
               "queues(%s) and active_reservation_path(%s).\n",
               id, ok(setup), ok(start), ok(end), ok(active));
      // The state is changed before the reservation enters the remove queue, so whoever takes it
      // from there finds it cancelled. A later remove or bind request is turned away by the same
      // state.
      reservation->setReservationStatus(Reservation::CANCEL);
      reservation->incrementReservationUpdateCount();
      dprintfx(D_RESERVATION, 0, "RES: RemoveReservationCmd: the state of Reservation %s has been changed to CANCEL.\n",
               id);
      central->reservationremovequeue.enqueue(reservation);
    }
    // Comes last because id points into the reservation and the messages above use it. For a
    // cancelled one the enqueue has already been done.
    reservation->rel_ref(kDoCommand);
  }
}
