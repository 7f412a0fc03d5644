// The four reservation queues (ThreadQueues.h).
#include <sys/time.h>

#include <ctime>

#include "NegotiatorCmd.h"
#include "ThreadQueues.h"
#include "cm.h"
#include "cmReservation.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"

namespace {

const char* ok(int done) { return done ? "OK" : "FAILED"; }

// A 64-bit sum of seconds, clamped to the 32-bit range.
int clamped_sum(long long a, long long b) {
  // Both operands are 64 bits wide, so the sum of two int values cannot wrap before it is
  // compared: 2147483000 + 1000 gives 2147484000, which is returned as 2147483647.
  long long sum = a + b;
  if (sum > 2147483647LL) return 2147483647;
  // The lower bound is written as a subtraction because 2147483648 does not fit an int, so its
  // negation would not be an int constant.
  if (sum < -2147483647LL - 1) return -2147483647 - 1;
  return static_cast<int>(sum);
}

// The time of day as the queues read it (time() may run a little behind it).
long long now_seconds() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return now.tv_sec;
}

// The cast is unchecked, so nothing but a cmReservation may be put on these four queues.
cmReservation* as_reservation(Context* member) { return static_cast<cmReservation*>(member); }

// The frame every process() shares: the "reached" line, "Update Queues" and a reference, the
// checks that the reservation is still the queue's (dequeued now, in one of its states, due),
// the work, and the release in reverse order.
template <class Work>
void reservation_process(cmTimeDelayQueue& queue, Context* member, const char* short_name, const char* reached,
                         std::initializer_list<int> states, int due, Work work) {
  cmReservation* reservation = as_reservation(member);
  const char* id = reservation->reservation_id().chars();
  dprintfx(D_RESERVATION, 0, reached, id);
  // Taken before the state is read and kept until the function returns, so the checks, the dequeue
  // and the work form one step for everyone else who takes "Update Queues".
  UpdateQueuesGuard hold(short_name);
  // Keeps the object valid up to the last log line, even if leaving the queue or the work itself
  // drops another reference.
  reservation->get_ref(short_name);
  const int state = reservation->state();
  bool held = false;
  for (int s : states) held = held || s == state;
  // The dequeue is tried first and its result decides whether this call still owns the entry. The
  // two branches after it are therefore reached with the reservation already off this queue.
  if (!queue.dequeue(reservation)) {
    dprintfx(D_RESERVATION, 0, "RES: %s: Reservation %s is no longer on the queue; nothing is done.\n", short_name, id);
  } else if (!held) {
    dprintfx(D_RESERVATION, 0, "RES: %s: Reservation %s is in the %s state; nothing is done.\n", short_name, id,
             reservation_state(state));
  } else if (due > now_seconds()) {
    dprintfx(D_RESERVATION, 0, "RES: %s: Reservation %s is not due before %d; nothing is done.\n", short_name, id, due);
  } else {
    work(reservation, id);
  }
  reservation->rel_ref(short_name);
}

}  // namespace

ReservationSetupQueue::ReservationSetupQueue() : cmTimeDelayQueue(reservation_start_time_compare) {}
ReservationSetupQueue::~ReservationSetupQueue() {}
ReservationStartQueue::ReservationStartQueue() : cmTimeDelayQueue(reservation_start_time_compare) {}
ReservationStartQueue::~ReservationStartQueue() {}
ReservationEndQueue::ReservationEndQueue() : cmTimeDelayQueue(reservation_end_time_compare) {}
ReservationEndQueue::~ReservationEndQueue() {}
ReservationRemoveQueue::ReservationRemoveQueue() : cmTimeDelayQueue(reservation_end_time_compare) {}
ReservationRemoveQueue::~ReservationRemoveQueue() {}

int ReservationSetupQueue::get_timestamp(Context* member) { return as_reservation(member)->setup_time(); }
int ReservationStartQueue::get_timestamp(Context* member) { return as_reservation(member)->start_time(); }
int ReservationEndQueue::get_timestamp(Context* member) {
  cmReservation* reservation = as_reservation(member);
  // The end is planned from the scheduled start, not from the actual one: a start time of 1000 and
  // a duration of 600 give 1600 even if the reservation became active at 1005.
  return clamped_sum(reservation->start_time(), reservation->duration());
}
int ReservationRemoveQueue::get_timestamp(Context* member) {
  QmCluster* cluster = QmConfig::this_cluster;
  // The delay counts from the actual end time, which set_timestamp records, so that must have run
  // before this value means anything. Without a cluster the delay is 300 seconds: an end at 5000
  // gives 5300.
  const long long delay = cluster != nullptr ? cluster->reservation_removal_delay() : 300;
  return clamped_sum(as_reservation(member)->actual_end_time(), delay);
}

// First step of the chain: a WAITING reservation goes to SETUP and moves on to the start queue.
// The start, end and remove queues follow in the same way, each accepting only the states its
// predecessor leaves or, for the end and remove queues, one further state.
int ReservationSetupQueue::process(Context* member) {
  static const char kName[] = "ReservationSetupQueue::process";
  reservation_process(*this, member, kName,
                      "RES: ReservationSetupQueue::process: Reservation %s has reached its setup begin time.\n",
                      {Reservation::WAITING}, get_timestamp(member), [&](cmReservation* reservation, const char* id) {
                        dprintfx(D_RESERVATION, 0,
                                 "RES: ReservationSetupQueue::process: Reservation %s has been removed from the queue.\n",
                                 id);
                        // The state must change before the reservation goes on, since
                        // ReservationStartQueue::process does nothing for one that is not in
                        // SETUP.
                        reservation->setReservationStatus(Reservation::SETUP);
                        dprintfx(D_RESERVATION, 0,
                                 "RES: ReservationSetupQueue::process: the state of Reservation %s has been changed to "
                                 "SETUP.\n",
                                 id);
                        const int queued = cm::thecm->reservationstartqueue.enqueue(reservation);
                        dprintfx(D_RESERVATION, 0,
                                 "RES: ReservationSetupQueue::process: Reservation %s has been enqueued to "
                                 "reservationstartqueue(%s).\n",
                                 id, ok(queued));
                      });
  return 0;
}

int ReservationStartQueue::process(Context* member) {
  static const char kName[] = "ReservationStartQueue::process";
  // Set only inside the work, so it tells whether the checks passed. A reservation that had left
  // the queue, was in another state or was not due causes no negotiation cycle.
  bool moved = false;
  reservation_process(
      *this, member, kName, "RES: ReservationStartQueue::process: Reservation %s has reached its start time\n",
      {Reservation::SETUP}, get_timestamp(member), [&](cmReservation* reservation, const char* id) {
        moved = true;
        dprintfx(D_RESERVATION, 0, "RES: ReservationStartQueue::process: Reservation %s has been removed from the queue(%s)\n",
                 id, ok(1));
        // The new state, the raised update count and the actual start time are all in place before
        // sendReservationData, because that order sends the whole reservation to the schedd.
        reservation->setReservationStatus(Reservation::ACTIVE);
        reservation->incrementReservationUpdateCount();
        reservation->setActualReservationStartTime(time(nullptr));
        sendReservationData(reservation);
        dprintfx(D_RESERVATION, 0, "RES: ReservationStartQueue::process: the state of Reservation %s has been changed to ACTIVE\n",
                 id);
        const int queued = cm::thecm->reservationendqueue.enqueue(reservation);
        dprintfx(D_RESERVATION, 0,
                 "RES: ReservationStartQueue::process: Reservation %s has been enqueued to reservationendqueue(%s)\n", id,
                 ok(queued));
        // The reservation stays on this path while it is active; ReservationEndQueue::process
        // takes it off again.
        const int active = cm::thecm->active_reservation_path.enqueue(reservation, reservation);
        dprintfx(D_RESERVATION, 0,
                 "RES: ReservationStartQueue::process: Reservation %s has been enqueued to active_reservation_path(%s). "
                 "Actual start time=%d.\n",
                 id, ok(active), reservation->actual_start_time());
      });
  // Asked for after reservation_process has returned, when "Update Queues" has been released by
  // this call.
  if (moved) request_negotiation_cycle("ReservationStartQueue:process requests NEGOTIATOR CYCLE\n");
  return 0;
}

int ReservationEndQueue::process(Context* member) {
  static const char kName[] = "ReservationEndQueue::process";
  reservation_process(
      *this, member, kName, "RES: ReservationEndQueue::process: Reservation %s has reached its end time\n",
      {Reservation::ACTIVE, Reservation::ACTIVE_SHARED}, get_timestamp(member),
      [&](cmReservation* reservation, const char* id) {
        dprintfx(D_RESERVATION, 0, "RES: ReservationEndQueue::process: Reservation %s has been removed from the queue(%s)\n",
                 id, ok(1));
        // COMPLETE is set before the move to the remove queue, whose process() accepts only CANCEL
        // and COMPLETE.
        reservation->setReservationStatus(Reservation::COMPLETE);
        reservation->incrementReservationUpdateCount();
        dprintfx(D_RESERVATION, 0, "RES: ReservationEndQueue::process: the state of Reservation %s has been changed to COMPLETE\n",
                 id);
        const int left = cm::thecm->active_reservation_path.dequeue(reservation);
        dprintfx(D_RESERVATION, 0,
                 "RES: ReservationEndQueue::process: Reservation %s has been removed from active_reservation_path(%s)\n",
                 id, ok(left));
        const int queued = cm::thecm->reservationremovequeue.enqueue(reservation);
        dprintfx(D_RESERVATION, 0,
                 "RES: ReservationEndQueue::process: Reservation %s has been enqueued to reservationremovequeue(%s)\n",
                 id, ok(queued));
      });
  return 0;
}

// Does more than record a time: this is where the reservation gives up its steps and machines.
// They are free from the start of the removal delay, while the reservation itself stays known
// until the delay is over and the schedd has confirmed the removal.
void ReservationRemoveQueue::set_timestamp(Context* member) {
  static const char kName[] = "ReservationRemoveQueue::set_timestamp";
  cmReservation* reservation = as_reservation(member);
  // Held across the whole function, so that unbinding the steps and removing the machines cannot
  // drop the last reference while the object is still in use.
  reservation->get_ref(kName);
  // get_timestamp adds the removal delay to this value, so it decides when the reservation comes
  // due on this queue.
  reservation->setActualReservationEndTime(time(nullptr));
  dprintfx(D_RESERVATION, 0,
           "RES: ReservationRemoveQueue::set_timestamp: Reservation %s has been enqueued to reservationremovequeue. "
           "Actual end time = %d.\n",
           reservation->reservation_id().chars(), reservation->actual_end_time());
  reservation->unbind_all_steps();
  reservation->removeAllMachines();
  // The request is stored before the thread is tapped, so that the negotiator finds it when it
  // wakes; the other way round it could look too early and miss it. The cycle can then use the
  // machines freed just above.
  cm::thecm->negotiation_requested.store(1);
  cm::thecm->tapNegotiatorThread();
  reservation->rel_ref(kName);
}

int ReservationRemoveQueue::process(Context* member) {
  static const char kName[] = "ReservationRemoveQueue::process";
  reservation_process(*this, member, kName,
                      "RES: ReservationRemoveQueue::process: Reservation %s has reached its remove time\n",
                      {Reservation::CANCEL, Reservation::COMPLETE}, get_timestamp(member),
                      [&](cmReservation* reservation, const char* id) {
                        dprintfx(D_RESERVATION, 0,
                                 "RES: ReservationRemoveQueue::process: Reservation %s has been removed from the "
                                 "queue(%s)\n",
                                 id, ok(1));
                        // This only queues the order. The reservation leaves
                        // global_reservation_path later, on the order's own thread, when
                        // RemoveReservationOutboundTransaction::do_command reads the answer 0.
                        sendReservationRemoveOrder(reservation);
                      });
  return 0;
}
