// cmMachine: the reservations that cover the machine and what they allow.
#include <string.h>
#include <time.h>

#include <climits>

#include "ClassRec.h"
#include "cm.h"
#include "cmMachine.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/ResourceAmountTime.h"
#include "qm/StepVars.h"

namespace {

// Keeps the tree of reservations that cover one machine and answers whether a time span, a step or
// a reservation about to start can have that machine. Whenever addReservation, removeReservation
// or requeueReservation changes the tree, it does so under machine_lock and then calls
// resetReservationValues, which derives the active reservation and the next setup time from the
// first two entries. availableForReservation joins the overlap walk with the end times of running
// steps into one rating. Walks over the steps use the member path of machine_steppath, so two of
// them must not interleave on one machine.
const char kOverlapFn[] = "cmReservation* cmMachine::overlapWithReservation(int, int, cmReservation*)";
const char kStepOverlapFn[] = "Boolean cmMachine::overlapWithReservation(cmStep*, int)";
const char kAvailableFn[] = "RESPrio cmMachine::availableForReservation(int, int, cmReservation*, RESPrio)";
const char kPrepareFn[] = "RESAvailability cmMachine::prepareForReservationUse()";

typedef BTreeManager<cmReservation, cmReservation> ReservationTree;

// A walk over a reservation tree on a path of its own, so that it does not disturb the tree's
// member path.
class ReservationWalk {
 public:
  explicit ReservationWalk(ReservationTree& tree) : tree_(tree), path_(0, 5) {}
  // first() has to run before next(), which moves on from the position it set. The walk takes no
  // lock and no references, so the tree must not change while a walk is in use.
  cmReservation* first() { return static_cast<cmReservation*>(tree_.tree_path.locate_first(path_)); }
  cmReservation* next() { return static_cast<cmReservation*>(tree_.tree_path.locate_next(path_)); }

 private:
  ReservationTree& tree_;
  ReservationTree::Path path_;
};

// The largest int for a time past its range or before lower (an overflowed sum).
int clamp_time(long long when, long long lower) {
  // The test is made in 64 bits, before the cast could wrap. With lower 1000, a when of 999 and
  // one of 3000000000 both give INT_MAX, while 1000 comes back as it is.
  if (when < lower || when > INT_MAX) return INT_MAX;
  return static_cast<int>(when);
}

// With INT_MIN as the lower bound a negative end passes unchanged. Only an end outside the int
// range becomes INT_MAX, which the overlap test then treats as a reservation that does not end.
int end_of(cmReservation* res) { return clamp_time(res->end_time(), INT_MIN); }

// The setup time as the log shows it: "INT_MAX" for none, else the local time text.
string time_text(int when) {
  // INT_MAX is the marker resetReservationValues stores when no reservation is to come, so it must
  // not be shown as a date.
  if (when == INT_MAX) return string("INT_MAX");
  char buffer[64];
  time_t t = when;
  if (ctime_r(&t, buffer) == nullptr) return string("");
  size_t length = strlen(buffer);
  // ctime_r ends its text with a newline, which would break the log line in two.
  if (length > 0 && buffer[length - 1] == '\n') buffer[length - 1] = '\0';
  return string(buffer);
}

// An empty id on the step means it is bound to nothing, so it matches no reservation, not even one
// passed in with an empty name.
bool bound_to(cmStep* step, const string& reservation) {
  return step->reservation_id.length() > 0 && strcmpx(step->reservation_id.chars(), reservation.chars()) == 0;
}

// The present time of the scheduling space being planned, else the clock.
int present_time() {
  int space = ResourceAmountTime::currentVirtualSpace;
  const SimpleVector<int>& times = ResourceAmountTime::systemTimeAtVirtualSpace;
  // An index outside the vector, such as -1 or one equal to its size, falls back to the clock.
  if (space >= 0 && space < times.size()) return times[space];
  return static_cast<int>(time(nullptr));
}

}  // namespace

// Relies on the tree keeping the earliest reservation at its head. Either the head is still
// waiting, and its own setup time is the next one, or it has the machine now, and the second entry
// gives the next setup time. Callers hold the machine's lock, because the two fields belong
// together and must change together.
void cmMachine::resetReservationValues() {
  ReservationWalk walk(reservation_path);
  cmReservation* first = walk.first();
  const char* machine = name().chars();
  if (first == nullptr) {
    // Both fields are set on every path through the method, so nothing of a removed reservation
    // stays behind.
    _active_reservation = string("");
    _next_reservation_setup_begin_time = INT_MAX;
    dprintfx(D_RESERVATION, 0, "RES: cmMachine::resetReservationValues: There is no reservation on machine %s.\n",
             machine);
  } else if (first->state() == Reservation::WAITING) {
    _active_reservation = string("");
    // A waiting head leaves the machine without an active reservation until this time. With a
    // setup time of 5000 the fields become an empty name and 5000.
    _next_reservation_setup_begin_time = first->setup_time();
    dprintfx(D_RESERVATION, 0, "RES: cmMachine::resetReservationValues: reservation %s is not active on machine %s.\n",
             first->reservation_id().chars(), machine);
  } else {
    // Any state other than WAITING ends up here, so a reservation in SETUP counts as active too.
    // With a second entry set up at 9000 the next setup time is 9000, without one it is INT_MAX.
    _active_reservation = first->reservation_id();
    dprintfx(D_RESERVATION, 0, "RES: cmMachine::resetReservationValues: reservation %s is active on machine %s.\n",
             first->reservation_id().chars(), machine);
    if (cmReservation* second = walk.next()) {
      _next_reservation_setup_begin_time = second->setup_time();
      dprintfx(D_RESERVATION, 0,
               "RES: cmMachine::resetReservationValues: reservation %s is the second reservation on machine %s.\n",
               second->reservation_id().chars(), machine);
    } else {
      _next_reservation_setup_begin_time = INT_MAX;
      dprintfx(D_RESERVATION, 0, "RES: resetReservationValues: Only 1 reservation is found on machine %s.\n", machine);
    }
  }
  dprintfx(D_RESERVATION, 0,
           "RES: cmMachine::resetReservationValues: machine %s: _active_reservation=%s, "
           "_next_reservation_setup_begin_time=%s\n",
           machine, _active_reservation.chars(), time_text(_next_reservation_setup_begin_time).chars());
}

void cmMachine::addReservation(cmReservation* res) {
  if (res == nullptr) {
    dprintfx(D_RESERVATION, 0, "RES: cmMachine::addReservation: machine %s: cm_res==NULL\n", name().chars());
    return;
  }
  machine_lock.p();
  // The lookup hands out a reference, which goes back at once, as only the presence of the entry
  // matters.
  if (cmReservation* present = reservation_path.find(res)) {
    present->rel_ref(nullptr);
    // No insertion was made, so the result word says so.
    dprintfx(D_RESERVATION, 0,
             "RES: ATTENTION: cmMachine::addReservation: reservation %s was already enqueued to reservation_path of "
             "machine %s(%s).\n",
             res->reservation_id().chars(), name().chars(), "FAILED");
  } else {
    int inserted = reservation_path.enqueue(res, res);
    dprintfx(D_QUEUE | D_RESERVATION, 0,
             "RES: cmMachine::addReservation: reservation %s has been enqueued to reservation_path of machine %s(%s).\n",
             res->reservation_id().chars(), name().chars(), inserted ? "OK" : "FAILED");
    // The new entry may now be the first or second of the tree, so the derived fields are worked
    // out again before the lock is released.
    resetReservationValues();
  }
  machine_lock.v();
}

void cmMachine::removeReservation(cmReservation* res) {
  if (res == nullptr) {
    dprintfx(D_RESERVATION, 0, "RES: cmMachine::removeReservation: machine %s: cm_res==NULL\n", name().chars());
    return;
  }
  machine_lock.p();
  if (cmReservation* present = reservation_path.find(res)) {
    // The reference from the lookup goes back before the dequeue. The caller's own reference has
    // to keep res alive for the log line that follows.
    present->rel_ref(nullptr);
    int removed = reservation_path.dequeue(res);
    dprintfx(D_QUEUE | D_RESERVATION, 0,
             "RES: cmMachine::removeReservation: reservation %s has been dequeued from reservation_path of machine "
             "%s(%s).\n",
             res->reservation_id().chars(), name().chars(), removed ? "OK" : "FAILED");
    resetReservationValues();
  } else {
    dprintfx(D_RESERVATION, 0,
             "RES: ATTENTION: cmMachine::removeReservation: reservation %s is not enqueued to reservation_path of "
             "machine %s.\n",
             res->reservation_id().chars(), name().chars());
  }
  machine_lock.v();
}

// Takes res out and files it again, so that its place in the tree is worked out afresh. A
// reservation that was not on the tree is simply added, since the result of the dequeue only
// decides a log line.
void cmMachine::requeueReservation(cmReservation* res) {
  if (res == nullptr) {
    dprintfx(D_RESERVATION, 0, "RES: cmMachine::requeueReservation: machine %s: cm_res==NULL\n", name().chars());
    return;
  }
  machine_lock.p();
  // The reference of the tree is the one that keeps res alive between the two steps, so the
  // caller's own reference must cover the gap: hold one for the duration.
  res->get_ref(nullptr);
  if (reservation_path.dequeue(res)) {
    dprintfx(D_QUEUE | D_RESERVATION, 0,
             "RES: cmMachine::requeueReservation: reservation %s has been dequeued from reservation_path of machine "
             "%s.\n",
             res->reservation_id().chars(), name().chars());
  }
  reservation_path.enqueue(res, res);
  dprintfx(D_QUEUE | D_RESERVATION, 0,
           "RES: cmMachine::requeueReservation: reservation %s has been enqueued to reservation_path of machine %s.\n",
           res->reservation_id().chars(), name().chars());
  resetReservationValues();
  res->rel_ref(nullptr);
  machine_lock.v();
}

// Returns the first reservation other than skip that shares time with the span, or null. Spans run
// from setup time up to, but not including, the end: against a reservation of (100,200), requests
// for (50,100) and (200,300) pass, while (150,160) overlaps. No reference is added to the result,
// so it holds good only while the tree is kept from changing.
cmReservation* cmMachine::overlapWithReservation(int start, int end, cmReservation* skip) {
  ReservationWalk walk(reservation_path);
  for (cmReservation* res = walk.first(); res != nullptr; res = walk.next()) {
    if (res == skip) continue;
    int begin = res->setup_time();
    int finish = end_of(res);
    const char* id = res->reservation_id().chars();
    // The early return rests on the tree being sorted by setup time: if the request ends before
    // this reservation begins, the later ones begin no sooner.
    if (end <= begin) {
      dprintfx(D_RESERVATION, 0, "RES: %s: end_time %d is before begin time %d of reservation %s.\n", kOverlapFn, end,
               begin, id);
      return nullptr;
    }
    if (start < finish) {
      dprintfx(D_RESERVATION, 0, "RES: %s: interval (%d,%d) overlaps with reservation %s (%d,%d).\n", kOverlapFn, start,
               end, id, begin, finish);
      return res;
    }
    dprintfx(D_RESERVATION, 0, "RES: %s: start_time %d is beyond end time %d of reservation %s.\n", kOverlapFn, start,
             finish, id);
  }
  return nullptr;
}

// Tests whether the step, running from now until its expected end plus extra, would meet a
// reservation on this machine. A null step or an empty tree gives 0 before any time is worked out.
int cmMachine::overlapWithReservation(cmStep* step, int extra) {
  if (step == nullptr || reservation_path.count() == 0) return 0;
  int now = present_time();
  long long end;
  // A running step with a recorded end keeps it, 0 meaning that none is recorded. Any other step
  // is taken to start now and use up its hard limit: now 1000, limit 600 and extra 60 give an
  // until of 1660.
  if (step->expected_end_time != 0 && step->isRunningLike()) {
    end = step->expected_end_time;
  } else {
    long long limit = step->stepVars() != nullptr ? step->stepVars()->wall_clock_limit.hard : -1;
    end = now + limit;
  }
  // Formed in 64 bits: an end before the present (a limit that overflowed, or none) means the
  // step may run forever.
  int until = clamp_time(end + extra, now);
  // The step's own reservation is no obstacle to it, so this walk skips it. getReservation hands
  // out a reference, which is given back at the end, after the last use.
  cmReservation* own = step->getReservation();
  cmReservation* found = overlapWithReservation(now, until, own);
  if (found != nullptr && found->state() == Reservation::ACTIVE_SHARED) {
    dprintfx(D_NEGOTIATE | D_RESERVATION, 0, "%s: Step %s overlaps with reservation %s, but the reservation is SHARED.\n",
             kStepOverlapFn, step->id().chars(), found->reservation_id().chars());
    found = overlapWithReservation(now, until, found);
  }
  if (found != nullptr) {
    dprintfx(D_RESERVATION, 0, "%s: Step %s would overlap with Reservation %s\n", kStepOverlapFn, step->id().chars(),
             found->reservation_id().chars());
  }
  if (own != nullptr) own->rel_ref(nullptr);
  return found != nullptr;
}

// Rates the machine for a span, with the tests in order of weight: not permitted, another
// reservation in the way, running steps in the way, free. The reservation passed as existing, and
// the steps bound to it, do not count against the span. The lock is held throughout, because
// RESprio and latest_end_time are members used as working storage.
RESPrio cmMachine::availableForReservation(int start, int end, cmReservation* existing, RESPrio prio) {
  if (existing != nullptr) {
    dprintfx(D_RESERVATION, 0, "RES: cmMachine::availableForReservation: existing_res=%s\n",
             existing->reservation_id().chars());
  }
  machine_lock.p();
  RESprio = RES_NOT_PERMITTED;
  if (!reservation_permitted()) {
    dprintfx(D_RESERVATION, 0, "RES: cmMachine::availableForReservation: machine %s: reservation_permitted=False\n",
             name().chars());
    machine_lock.v();
    return RES_NOT_PERMITTED;
  }
  // cmReservation::addMachine sets this bit together with the machine's entry in the node tree, so
  // the bit alone answers the question.
  if (existing != nullptr && existing->reservation_bitmap.test(index)) {
    dprintfx(D_RESERVATION, 0, "RES: %s: machine %s is already reserved by reservation %s.\n", kAvailableFn,
             name().chars(), existing->reservation_id().chars());
    already_reserved = 1;
  }
  if (overlapWithReservation(start, end, existing) != nullptr) {
    RESprio = RES_OVERLAPS_RESERVATION;
  } else if (start < runningStepsEndtime(ALL_STEPS, existing)) {
    // Reached when a step ends after start; one that ends exactly at start is no obstacle. An
    // admin request under the priority "high" gets a second look without the preemptable steps.
    // With a preemptable step ending at 900 and another ending at 500, a start of 600 gives
    // RES_ADMIN_ONLY and a start of 400 gives RES_OVERLAPS_RUNNING_STEPS.
    const string* setting = QmConfig::this_cluster != nullptr ? &QmConfig::this_cluster->reservation_priority() : nullptr;
    bool admin_may = prio == RES_ADMIN_ONLY && setting != nullptr && CmpNoCase(*setting, string("high")) == 0 &&
                     start >= runningStepsEndtime(NONPREEMPTABLE_STEPS, existing);
    if (admin_may) {
      RESprio = RES_ADMIN_ONLY;
      dprintfx(D_RESERVATION, 0,
               "RES: cmMachine::availableForReservation: machine %s: machine can be reserved by QM admin only.\n",
               name().chars());
    } else {
      RESprio = RES_OVERLAPS_RUNNING_STEPS;
      dprintfx(D_RESERVATION, 0,
               "RES: cmMachine::availableForReservation: machine %s: the time period overlaps with running steps.\n",
               name().chars());
    }
  } else {
    RESprio = RES_FREE;
  }
  // Copied while the lock is still held, since another call may overwrite the member as soon as it
  // is released.
  RESPrio rating = static_cast<RESPrio>(RESprio);
  machine_lock.v();
  return rating;
}

// The latest expected end among the steps that count, or 0 if none does, which holds up no start
// time. Steps bound to res are left out, and for NONPREEMPTABLE_STEPS the preemptable ones as
// well. The caller must hold machine_lock, because the method works in latest_end_time and on the
// member path of the step tree.
int cmMachine::runningStepsEndtime(StepSubset subset, cmReservation* res) {
  latest_end_time = 0;
  if (machine_steppath.count() == 0) {
    dprintfx(D_RESERVATION, 0,
             "RES: cmMachine::runningStepsEndtime: machine %s: There are no running steps on this machine.\n",
             name().chars());
    return 0;
  }
  if (res != nullptr) {
    dprintfx(D_RESERVATION, 0, "RES: cmMachine::runningStepsEndtime: skip checking steps already bound to reservation %s\n",
             res->reservation_id().chars());
  }
  for (cmStep* step = machine_steppath.first(); step != nullptr; step = machine_steppath.next()) {
    if (res != nullptr && bound_to(step, res->reservation_id())) {
      dprintfx(D_RESERVATION, 0,
               "RES: cmMachine::runningStepsEndtime: skip checking step %s which is bound to this reservation %s.\n",
               step->id().chars(), res->reservation_id().chars());
      continue;
    }
    if (subset == NONPREEMPTABLE_STEPS && step->preemptable) {
      dprintfx(D_RESERVATION, 0, "RES: cmMachine::runningStepsEndtime: skip checking step %s which is preemptable.\n",
               step->id().chars());
      continue;
    }
    if (step->expected_end_time > latest_end_time) latest_end_time = step->expected_end_time;
  }
  dprintfx(D_RESERVATION, 0, "RES: cmMachine::runningStepsEndtime: machine %s: subset = %d latest_end_time = %d\n",
           name().chars(), static_cast<int>(subset), latest_end_time);
  return latest_end_time;
}

// Returns 1 as soon as one bound step is found, else 0; it is an answer, not a count. It takes
// machine_lock itself and has to release it on both ways out.
int cmMachine::runningBoundSteps(const string& reservation) {
  machine_lock.p();
  int running = 0;
  if (machine_steppath.count() == 0) {
    dprintfx(D_RESERVATION, 0,
             "RES: cmMachine::runningBoundSteps: machine %s: There are no running steps on this machine.\n",
             name().chars());
    machine_lock.v();
    return 0;
  }
  for (cmStep* step = machine_steppath.first(); step != nullptr; step = machine_steppath.next()) {
    if (!bound_to(step, reservation)) continue;
    dprintfx(D_RESERVATION, 0, "RES: cmMachine::runningBoundSteps: Step %s bound to %s is running on machine %s.\n",
             step->id().chars(), reservation.chars(), name().chars());
    running = 1;
    break;
  }
  if (!running) {
    dprintfx(D_RESERVATION, 0, "RES: cmMachine::runningBoundSteps: No steps bound to %s is running on machine %s.\n",
             reservation.chars(), name().chars());
  }
  machine_lock.v();
  return running;
}

// Checks whether the machine can serve a reservation whose setup begins. A startd that cannot be
// used ends the method with its own answer, and only after that are the steps looked at. It takes
// no lock itself: cmReservation::setup_machines calls it with the machine locked.
RESAvailability cmMachine::prepareForReservationUse() {
  const char* machine = name().chars();
  const char* state = startd_state().chars();
  if (!startd_configured()) {
    dprintfx(D_RESERVATION, 0, "RES: %s: Startd is not configured to run on machine %s.\n", kPrepareFn, machine);
    return RES_STARTD_DOWN;
  }
  struct StateAnswer {
    const char* state;
    const char* text;
    RESAvailability answer;
  };
  static const StateAnswer kStates[] = {
      {"Down", "RES: %s: Startd is down on machine %s.\n", RES_STARTD_DOWN},
      {"Suspend", "RES: %s: Startd is in suspend state on machine %s.\n", RES_SUSPENDED},
      {"Flush", "RES: %s: Startd is flushed on machine %s.\n", RES_FLUSHED},
      {"Drain", "RES: %s: Startd is draining or drained on machine %s.\n", RES_DRAINED},
  };
  // The first matching row decides. A state that is not in the table goes on to the check of the
  // steps.
  for (const StateAnswer& entry : kStates) {
    if (strcmpx(state, entry.state) != 0) continue;
    dprintfx(D_RESERVATION, 0, entry.text, kPrepareFn, machine);
    return entry.answer;
  }
  RESAvailability result = RES_AVAILABLE;
  for (cmStep* step = machine_steppath.first(); step != nullptr; step = machine_steppath.next()) {
    // Steps bound to any reservation and preemptable steps are no obstacle. The loop goes on after
    // a hit, so that the log names each nonpreemptable step.
    if (step->reservation_id.length() > 0 || step->preemptable) continue;
    dprintfx(D_RESERVATION, 0, "RES: %s: Machine %s is running nonpreemptable step %s.\n", kPrepareFn, machine,
             step->id().chars());
    result = RES_NONPREEMPTABLE_STEP;
  }
  if (result == RES_AVAILABLE) {
    dprintfx(D_RESERVATION, 0, "RES: %s: Machine %s is available for use by a reservation.\n", kPrepareFn, machine);
  }
  return result;
}

// The caller owns the vector and has to delete it. An empty tree gives an empty vector, not null,
// and the names come in tree order.
Vector<string>* cmMachine::build_reservation_list() {
  Vector<string>* names = new Vector<string>(reservation_path.count(), 5);
  ReservationWalk walk(reservation_path);
  for (cmReservation* res = walk.first(); res != nullptr; res = walk.next()) names->insert(res->reservation_id());
  return names;
}
