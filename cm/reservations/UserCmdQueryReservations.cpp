// The reservation query (QueryReservationsInboundTransaction, UserCmd.h).
#include "UserCmd.h"
#include "cm.h"
#include "cmReservation.h"
#include "qm/CmdParms.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/Stream.h"
#include "qm/TracedLock.h"

namespace {

// Answers a query with the reservations that match its flags and lists. do_command copies the
// request out of the decoded record, select walks the reservation tree under a read lock and takes
// a reference on what matches, and send writes a count followed by the reservations. Thanks to the
// references the lock is gone before the network part starts; in return send has to give them
// back, also when the connection breaks. status ends as 1 if the count and the reservations went
// out, else 0.
const char kDoCommand[] = "virtual void QueryReservationsInboundTransaction::do_command()";
const char kLockName[] = "global_reservation_path.lock";

// A bit of query_flags. With it set, select goes by reservation_list alone.
constexpr int kById = 0x800;

}  // namespace

QueryReservationsInboundTransaction::QueryReservationsInboundTransaction(QmStream& stream, QmMachine* peer)
    : UserCommand(stream, peer) {}

QueryReservationsInboundTransaction::~QueryReservationsInboundTransaction() {
  reservation_list.clear();
  host_list.clear();
  group_list.clear();
  user_list.clear();
}

void QueryReservationsInboundTransaction::do_command() {
  dprintfx(D_RESERVATION, 0, "RES: Got QueryReservationsCmd\n");
  QueryParms* parms = new QueryParms(0);
  // Balanced by the rel_ref below, which runs whether or not the decoding worked.
  parms->get_ref(kDoCommand);
  stream->decode();
  Element* record = parms;
  int decoded = Element::route_decode(*stream, record);
  // Copied into members because select and send still need the lists after parms has been
  // released.
  if (decoded) {
    reservation_list = parms->reservation_list;
    host_list = parms->host_list;
    group_list = parms->group_list;
    user_list = parms->user_list;
    query_flags = parms->query_flags;
  }
  parms->rel_ref(kDoCommand);
  // No count is sent on this path: without a decoded request there is nothing to select by, and
  // status 0 records the failure.
  if (!decoded) {
    dprintfx(D_ALWAYS, 0, "RES: QueryReservationsCmd: Failed to receive the query request.\n");
    status = 0;
    return;
  }

  if (query_flags & QUERY_ALL) {
    dprintfx(D_RESERVATION, 0, "RES: QueryReservationsCmd: QUERY_ALL\n");
  } else if (query_flags & kById) {
    dprintfx(D_RESERVATION, 0, "RES: QueryReservationsCmd: %d reservations are on the list\n",
             reservation_list.size());
  } else {
    if (query_flags & QUERY_HOST)
      dprintfx(D_RESERVATION, 0, "RES: QueryReservationsCmd: QUERY_HOST: %d hosts are on the list\n", host_list.size());
    if (query_flags & QUERY_USER)
      dprintfx(D_RESERVATION, 0, "RES: QueryReservationsCmd: QUERY_USER: %d users are on the list\n", user_list.size());
    if (query_flags & QUERY_GROUP)
      dprintfx(D_RESERVATION, 0, "RES: QueryReservationsCmd: QUERY_GROUP: %d groups are on the list\n",
               group_list.size());
  }

  Vector<cmReservation*> selection(0, 5);
  select(selection);
  send(selection);
}

// The refusal goes out before status is read, so the value returned is the one that stands after
// sending.
int QueryReservationsInboundTransaction::validateFailure() {
  dprintfx(D_ALWAYS, 0, "RES: QueryReservationsCmd: validation check failed, answered with the refusal.\n");
  send_refused_count();
  return status;
}

// Fills selection with referenced reservations. One that is passed over gets no reference, so the
// entries and the references to give back match one to one.
void QueryReservationsInboundTransaction::select(Vector<cmReservation*>& selection) {
  BTreeManager<cmReservation, string>& reservations = cm::thecm->global_reservation_path;
  TracedLock hold(reservations, kLockName, kDoCommand, TracedLock::READ);
  BTreeManager<cmReservation, string>::Path cursor(0, 5);
  for (void* member = reservations.tree_path.locate_first(cursor); member != nullptr;
       member = reservations.tree_path.locate_next(cursor)) {
    cmReservation* reservation = static_cast<cmReservation*>(member);
    bool taken;
    // The id bit is tested first, and with it set the user, group and host lists are not
    // consulted. Without it, QUERY_ALL takes whatever the walk meets; otherwise selectReservation
    // decides from the three lists.
    if (query_flags & kById) {
      taken = reservation_list.find(reservation->reservation_id()) != 0;
    } else if (!(query_flags & QUERY_ALL)) {
      taken = reservation->selectReservation(user_list, group_list, host_list) != 0;
    } else {
      taken = true;
    }
    if (!taken) {
      dprintfx(D_ALWAYS, 0, "RES: QueryReservationsCmd: Reservation %s is not on the specified list.\n",
               reservation->reservation_id().chars());
      continue;
    }
    // Taken while the read lock is still held. Once it is released, the tree could drop the
    // reservation before send gets to it.
    reservation->get_ref(kDoCommand);
    selection.insert(reservation);
  }
}

// The count forms a record of its own, so the requester knows how many reservations to expect. For
// an empty selection it is 0 and just the closing endofrecord follows.
void QueryReservationsInboundTransaction::send(Vector<cmReservation*>& selection) {
  stream->encode();
  int count = selection.size();
  status = stream->route(count) && stream->endofrecord(1) ? 1 : 0;
  // Index of the first entry whose reference is still held. If index 2 of five entries fails to
  // route, 0 and 1 were released in the loop, next stays at 2, and the last loop releases 2, 3 and
  // 4. If the count itself fails, next is 0 and that loop releases the whole selection.
  int next = 0;
  if (status != 0) {
    stream->setRouteFlag(kReservationRouteFlag);
    for (; next < selection.size(); ++next) {
      cmReservation* reservation = selection[next];
      dprintfx(D_RESERVATION, 0, "RES: QueryReservationsCmd: send reservation %s to API.\n",
               reservation->reservation_id().chars());
      status = reservation->route(*stream) ? 1 : 0;
      if (status == 0) {
        // The count is already out: what follows would not be what it announced, so the reply
        // ends here and the closed connection tells the requester.
        dprintfx(D_ALWAYS, 0, "RES: QueryReservationsCmd: Failed to send reservation %s to API.\n",
                 reservation->reservation_id().chars());
        break;
      }
      reservation->rel_ref(kDoCommand);
    }
    if (status != 0 && !stream->endofrecord(1))
      dprintfx(D_ALWAYS, 0, "RES: QueryReservationsCmd: Failed to send endofrecord to API.\n");
    // Reached after a failed reservation as well, since the loop is left by break, so the flag
    // does not stay set on the stream.
    stream->setRouteFlag(0);
  }
  for (; next < selection.size(); ++next) selection[next]->rel_ref(kDoCommand);
  selection.clear();
}
