// The reservation synchronisation with a schedd (ReservationSync.h).
#include "ReservationSync.h"

#include <time.h>

#include <mutex>
#include <vector>

#include "NegotiatorCmd.h"
#include "cm.h"
#include "cmReservation.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Stream.h"
#include "qm/TracedLock.h"

namespace {

// Asks a schedd for its reservations and merges the answer with the reservations kept here. The
// outbound transaction notes the schedd's name in owed and sends the request; the inbound one goes
// ahead only when it can take that name out again, so a request must precede each answer. It reads
// reservations up to an end marker, has process_reservations() merge them, and sends back what the
// schedd lacks or holds in an older version. The member list reservations carries the received
// ones before the merge and the reply after it, with one counted reference per entry.
const char kRequestFn[] = "virtual void SendAllReservationsOutboundTransaction::do_command()";
const char kSyncFn[] = "virtual void ReservationSyncInboundTransaction::do_command()";
const char kMergeFn[] = "void ReservationSyncInboundTransaction::process_reservations()";
const char kPathLock[] = "global_reservation_path.lock";

// Guards owed, which both expect() and take() change.
std::mutex owed_lock;
std::vector<std::string> owed;

bool is_active(int state) { return state == Reservation::ACTIVE || state == Reservation::ACTIVE_SHARED; }
bool has_ended(int state) { return state == Reservation::CANCEL || state == Reservation::COMPLETE; }

// Compares names, not machines, so a node name without a machine can conflict too.
bool shares_a_name(Reservation* a, Reservation* b) {
  Vector<string>& mine = a->reserved_nodes();
  Vector<string>& theirs = b->reserved_nodes();
  for (int i = 0; i < mine.size(); ++i) {
    for (int j = 0; j < theirs.size(); ++j) {
      if (mine[i] == theirs[j]) return true;
    }
  }
  return false;
}

bool listed(const std::vector<cmReservation*>& list, const string& id) {
  for (cmReservation* r : list) {
    if (r->reservation_id() == id) return true;
  }
  return false;
}

void release_all(std::vector<cmReservation*>& list) {
  for (cmReservation* r : list) r->rel_ref(kMergeFn);
  list.clear();
}

}  // namespace

namespace reservation_sync {

// A name is held once: a second request before the answer adds nothing, and one answer settles
// both.
void expect(const string& schedd) {
  std::lock_guard<std::mutex> hold(owed_lock);
  for (const std::string& name : owed) {
    if (Machine::nameCompare(name.c_str(), schedd.chars()) == 0) return;
  }
  owed.emplace_back(schedd.chars());
}

// Finding the name also removes it, so one request lets in one answer.
bool take(const string& schedd) {
  std::lock_guard<std::mutex> hold(owed_lock);
  for (auto it = owed.begin(); it != owed.end(); ++it) {
    if (Machine::nameCompare(it->c_str(), schedd.chars()) == 0) {
      owed.erase(it);
      return true;
    }
  }
  return false;
}

void forget(const string& schedd) { take(schedd); }

}  // namespace reservation_sync

void SendAllReservationsOutboundTransaction::do_command() {
  const char* schedd = order_destination(*this);
  dprintfx(D_RESERVATION, 0, "RES:%s: Requesting reservations from schedd on %s.\n", kRequestFn, schedd);
  // Marked before the record goes: the schedd may connect with its answer before this exchange
  // has ended.
  reservation_sync::expect(string(schedd));
  stream->encode();
  if (!stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, 0, "RES:%s: Failed to send transaction to %s\n", kRequestFn, schedd);
    status = 0;
    return;
  }
  int answer = -1;
  if (!read_order_answer(*stream, answer)) {
    dprintfx(D_ALWAYS, 0, "RES:%s: Failed to receive acknowledgement from %s\n", kRequestFn, schedd);
    status = 0;
  }
}

// Releases what an early return left behind. do_command() sets an entry to null when it has
// released it, hence the test.
ReservationSyncInboundTransaction::~ReservationSyncInboundTransaction() {
  for (int i = 0; i < reservations.size(); ++i) {
    if (reservations[i] != nullptr) reservations[i]->rel_ref(kSyncFn);
  }
  reservations.clear();
}

void ReservationSyncInboundTransaction::do_command() {
  const string host = peer_machine != nullptr ? peer_machine->name() : string("");
  const char* schedd = host.chars();
  if (!reservation_sync::take(host)) {
    dprintfx(D_ALWAYS, 0,
             "RES_SYNC: Reservations from %s are refused: no request for its reservations is outstanding.\n",
             schedd);
    status = 0;
    return;
  }
  int received = 0, sent = 0;
  dprintfx(D_RESERVATION, 0, "RES_SYNC: Receiving reservations from schedd on %s.\n", schedd);
  stream->decode();
  for (;;) {
    Element* element = nullptr;
    status = Element::route_decode(*stream, element);
    if (status == 0 || element == nullptr) {
      status = 0;
      break;
    }
    if (element->type() == 17 && element->sub_type() == QM_TYPE_RESERVATION) {
      Reservation* r = static_cast<Reservation*>(element);
      r->get_ref(kSyncFn);
      dprintfx(D_RESERVATION, 0, "RES_SYNC: Received reservation %s from schedd.\n", r->reservation_id().chars());
      reservations.insert(r);
      ++received;
      continue;
    }
    // Read before the element is disposed of, since the end test and the log line below still need
    // them.
    const int type = element->type() == 17 ? element->sub_type() : element->type();
    const bool end = element->type() == 29;
    if (element->type() == 17) {
      Context* other = static_cast<Context*>(element);
      other->get_ref(kSyncFn);
      other->rel_ref(kSyncFn);
    } else {
      element->deallocate();
    }
    if (end) {
      dprintfx(D_RESERVATION, 0, "RES_SYNC: Received end of reservations from schedd.\n");
      break;
    }
    dprintfx(D_ALWAYS, 0, "RES_SYNC: Received unexpected data type (%d:%s) from schedd.\n", type,
             type_to_string(type));
    status = 0;
    break;
  }
  // An incomplete list must not be merged: a reservation that merely failed to arrive would look
  // like one the schedd does not have and be sent back to it.
  if (status == 0) {
    dprintfx(D_ALWAYS, 0, "RES_SYNC: Error receiving reservations from schedd on %s.\n", schedd);
    return;
  }
  process_reservations();
  status = stream->skiprecord();
  if (status == 0) {
    dprintfx(D_ALWAYS, 0, "RES_SYNC: Error receiving endofrecord from schedd on %s.\n", schedd);
    return;
  }
  stream->encode();
  // The loop goes on after a failed send, without sending, so that each entry's reference is still
  // dropped.
  for (int i = 0; i < reservations.size(); ++i) {
    Reservation* r = reservations[i];
    if (status != 0) {
      Reservation::ReservationLock lock(*r, kSyncFn, Reservation::ReservationLock::READ);
      dprintfx(D_RESERVATION, 0, "RES_SYNC: Sending reservation %s to schedd.\n", r->reservation_id().chars());
      ++sent;
      Element* element = r;
      status = stream->route(element);
    }
    r->rel_ref(kSyncFn);
    reservations[i] = nullptr;
  }
  reservations.clear();
  if (status == 0) {
    dprintfx(D_ALWAYS, 0, "RES_SYNC: Error sending reservations to schedd on %s.\n", schedd);
    return;
  }
  Element* marker = Element::allocate_int(-1);
  dprintfx(D_RESERVATION, 0, "RES_SYNC: Sending end of reservations marker.\n");
  status = stream->route(marker);
  // Freed before status is tested, so a failed send does not leak it.
  marker->deallocate();
  if (status == 0) {
    dprintfx(D_ALWAYS, 0, "RES_SYNC: Error sending end of reservations marker to schedd on %s.\n", schedd);
    return;
  }
  dprintfx(D_RESERVATION, 0, "RES_SYNC: Sending endofrecord.\n");
  status = stream->endofrecord(1);
  if (status == 0) {
    dprintfx(D_ALWAYS, 0, "RES_SYNC: Error sending endofrecord to schedd on %s.\n", schedd);
    return;
  }
  stream->decode();
  dprintfx(D_RESERVATION, 0, "RES_SYNC: Receiving acknowldegement from schedd.\n");
  int ack = 0;
  status = stream->route(ack);
  if (status == 0) dprintfx(D_ALWAYS, 0, "RES_SYNC: Error Receiving acknowldegement from schedd on %s.\n", schedd);
  dprintfx(D_RESERVATION, 0, "RES_SYNC: Received %d reservations from schedd on %s, sent %d.\n", received, schedd,
           sent);
}

// Works in stages: decide on each received reservation, collect the peer's reservations that were
// not received, cancel the losers, then turn the list into the reply. The second stage compares
// with the received list, so the exchange of lists has to come last.
void ReservationSyncInboundTransaction::process_reservations() {
  cm* central = cm::thecm;
  const string peer = peer_machine != nullptr ? peer_machine->name() : string("");
  const long long now = time(nullptr);
  std::vector<Reservation*> send_back;
  // Existing reservations that lost to a received one. They are cancelled after all received ones
  // have been decided; each entry holds a reference.
  std::vector<cmReservation*> cancels;
  UpdateQueuesGuard queues(kMergeFn);
  BTreeManager<cmReservation, string>& path = central->global_reservation_path;
  for (int i = 0; i < reservations.size(); ++i) {
    Reservation* r = reservations[i];
    const char* id = r->reservation_id().chars();
    string key = r->reservation_id();
    cmReservation* existing = path.find(&key);
    if (existing != nullptr) {
      // With a received count of 3 and an existing count of 5 the existing one goes back to the
      // schedd, and the reference from find() goes with it. Otherwise nothing is sent and the
      // reference is dropped.
      if (r->update_count() < existing->update_count()) {
        send_back.push_back(existing);
      } else {
        existing->rel_ref(kMergeFn);
      }
      continue;
    }
    // Only the peer's own reservations are taken in.
    if (Machine::nameCompare(r->schedd_host(), peer) != 0) {
      dprintfx(D_ALWAYS, 0, "RES_SYNC: Reservation %s of schedd %s received from schedd on %s is ignored.\n", id,
               r->schedd_host().chars(), peer.chars());
      continue;
    }
    const long long start = r->start_time();
    const long long end = r->end_time();
    dprintfx(D_RESERVATION, 0, "RES_SYNC: New reservation %s has start time %lld, end time %lld.\n", id, start, end);
    // An end equal to now is already too late. A reservation refused here gets the remove order
    // below but no mail, as discarded stays false.
    bool adopt = !has_ended(r->state()) && end > now;
    bool discarded = false;
    // Provisional: these are cancelled if the new reservation is adopted in the end. A later
    // member of the walk may still defeat it, and then they are released unchanged.
    std::vector<cmReservation*> conflicts;
    if (adopt) {
      TracedLock hold(path, kPathLock, kMergeFn, TracedLock::READ);
      BTreeManager<cmReservation, string>::Path cursor(0, 5);
      for (void* member = path.tree_path.locate_first(cursor); member != nullptr && adopt;
           member = path.tree_path.locate_next(cursor)) {
        cmReservation* e = static_cast<cmReservation*>(member);
        // Already beaten by an earlier reservation of the received list, though its state does not
        // show it yet.
        if (listed(cancels, e->reservation_id())) continue;
        // A reservation that waits for its removal takes no part.
        if (has_ended(e->state())) continue;
        // Both bounds count: 100 to 200 and 200 to 300 overlap, since 200 <= 200 and 100 <= 300.
        const bool overlap = start <= e->end_time() && e->start_time() <= end;
        if (!overlap || !shares_a_name(r, e)) continue;
        const char* other = e->reservation_id().chars();
        dprintfx(D_RESERVATION, 0, "RES_SYNC: New reservation %s overlaps existing reservation %s.\n", id, other);
        if (is_active(e->state())) {
          dprintfx(D_ALWAYS, 0,
                   "RES_SYNC: Existing reservation %s is already active; discarding newly received reservation.\n",
                   other);
          adopt = false;
          discarded = true;
        } else if (is_active(r->state()) || r->creation_time() < e->creation_time()) {
          // The received one wins when it is active or was created earlier; equal creation times
          // favour the existing one.
          dprintfx(D_ALWAYS, 0,
                   "RES_SYNC: Removing existing reservation %s due to a conflict with reservation %s received from "
                   "Schedd.\n",
                   other, id);
          // Keeps e alive after the path lock is given up.
          e->get_ref(kMergeFn);
          conflicts.push_back(e);
        } else {
          dprintfx(D_ALWAYS, 0,
                   "RES_SYNC: Existing reservation %s created earlier than newly received reservation; discarding "
                   "newly received reservation.\n",
                   other);
          adopt = false;
          discarded = true;
        }
      }
    }
    if (adopt) {
      cmReservation* made = new cmReservation(*r);
      // This reference covers the block and is dropped at its end; the one taken after the enqueue
      // belongs to send_back.
      made->get_ref(kMergeFn);
      // The copy's names are given again by addMachines, which keeps a name without a machine.
      made->reserved_nodes().clear();
      made->initializeCM(nullptr, nullptr);
      made->addMachines(r->reserved_nodes());
      if (enqueue_reservation(made, true)) {
        made->get_ref(kMergeFn);
        // Raised before the reply goes out, as the update count is what the merge compares to tell
        // versions apart.
        made->incrementReservationUpdateCount();
        send_back.push_back(made);
      }
      if (dprintf_flag_is_set(D_RESERVATION, 0)) {
        string text;
        made->to_string(text);
        dprintfx(D_ALWAYS, 0, "RES_SYNC: Adding reservation:\n%s", text.chars());
      }
      made->rel_ref(kMergeFn);
      cancels.insert(cancels.end(), conflicts.begin(), conflicts.end());
      // The references have moved to cancels with the pointers, so the list is emptied without
      // releasing them.
      conflicts.clear();
      continue;
    }
    r->get_ref(kMergeFn);
    r->incrementReservationUpdateCount();
    // The new end and the raised count are in place before the reservation is handed to the remove
    // order.
    r->setActualReservationEndTime(static_cast<long>(now));
    sendReservationRemoveOrder(r);
    // Mail goes out for a reservation that lost to another, not for one that was over on arrival.
    if (discarded) {
      Reservation::ReservationLock lock(*r, kMergeFn, Reservation::ReservationLock::READ);
      r->reservationRemoveMail();
    }
    r->rel_ref(kMergeFn);
    release_all(conflicts);
  }

  {
    TracedLock hold(path, kPathLock, kMergeFn, TracedLock::READ);
    BTreeManager<cmReservation, string>::Path cursor(0, 5);
    for (void* member = path.tree_path.locate_first(cursor); member != nullptr;
         member = path.tree_path.locate_next(cursor)) {
      cmReservation* e = static_cast<cmReservation*>(member);
      if (e->schedd_host() != peer) continue;
      bool received = false;
      // A reservation adopted above has the id of a received one, so it is not put into the reply
      // a second time.
      for (int i = 0; i < reservations.size() && !received; ++i) {
        received = reservations[i]->reservation_id() == e->reservation_id();
      }
      if (received) continue;
      dprintfx(D_ALWAYS, 0, "RES_SYNC: Updating Schedd on %s with reservation %s, which was not received from schedd.\n",
               e->schedd_host().chars(), e->reservation_id().chars());
      e->get_ref(kMergeFn);
      // The same reservation may also be in cancels. The list holds the pointer, so it goes out
      // with the state set below.
      send_back.push_back(e);
    }
  }

  for (cmReservation* c : cancels) {
    // Taken out of the queues and the active path before its status changes, then put into the
    // remove queue, where it stands once.
    central->reservationsetupqueue.dequeue(c);
    central->reservationstartqueue.dequeue(c);
    central->reservationendqueue.dequeue(c);
    central->reservationremovequeue.dequeue(c);
    central->active_reservation_path.dequeue(c);
    c->setReservationStatus(Reservation::CANCEL);
    c->incrementReservationUpdateCount();
    central->reservationremovequeue.enqueue(c);
    {
      Reservation::ReservationLock lock(*c, kMergeFn, Reservation::ReservationLock::READ);
      c->reservationRemoveMail();
    }
    c->rel_ref(kMergeFn);
  }
  cancels.clear();
  queues.release();

  // Drops the references of the received entries. Those of send_back pass to the list without a
  // new count, and do_command() or the destructor drops them.
  for (int i = 0; i < reservations.size(); ++i) reservations[i]->rel_ref(kMergeFn);
  reservations.clear();
  for (Reservation* r : send_back) reservations.insert(r);
}
