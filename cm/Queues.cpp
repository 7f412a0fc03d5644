// The step queues of the daemon object that other queue operations file steps in: the hold,
// completed and minimum trees, the two preempted paths and the global wait path, and the filing
// of a step's reservation ids as steps enter and leave the queues.
#include <string.h>

#include "cm/cm.h"
#include "cm/cmReservation.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/Log.h"

// An inconsistency between a step and the queues ends the daemon, naming this source.
#define QUEUES_FATAL(...) \
  (_qmexcept_File = "cm/Queues", _qmexcept_Line = __LINE__, _qmexcept_Exit = 1, qmexcept(__VA_ARGS__))

namespace {

template <class K>
int locked_count(BTreeManager<cmStep, K>& path) {
  path.pr();
  int n = path.count();
  path.v();
  return n;
}

bool insert_into(RecordTree<cmStep>& tree, cmStep* step) { return tree.insert(step, step) == 1; }
bool remove_from(RecordTree<cmStep>& tree, cmStep* step) { return tree.remove(step) == 1; }

// One of the two preempted paths: its name ("user", "system"), its counters on the user and
// group records and their name.
struct PreemptedKind {
  const char* kind;
  int UserRec::*user_count;
  int GroupRec::*group_count;
  const char* counter;
};
const PreemptedKind kUserPreempted = {"user", &UserRec::user_preempted_steps_queued,
                                      &GroupRec::user_preempted_steps_queued, "user_preempted_steps_queued"};
const PreemptedKind kSystemPreempted = {"system", &UserRec::sys_preempted_steps_queued,
                                        &GroupRec::sys_preempted_steps_queued, "sys_preempted_steps_queued"};

// Files the step on (change 1) or takes it off (change -1) the path through insert/remove, with
// the path's count lines, and moves the user's and group's counter; answers the path's result.
template <class K, class Change>
int file_preempted(const PreemptedKind& k, BTreeManager<cmStep, K>& path, cmStep* step, int change, Change apply) {
  const char* op = change > 0 ? "enqueue" : "dequeue";
  dprintfx(D_FULLDEBUG, 0, "%s_%spreempted:  %spreemptedpath count is %d.\n", op, k.kind, k.kind, locked_count(path));
  int done = apply();
  if (change > 0) {
    if (!done) QUEUES_FATAL("Step %s already in %s preempted queue.", step->id().chars(), k.kind);
    dprintfx(D_FULLDEBUG, 0, "enqueue_%spreempted:  after enqueue, %spreemptedpath.count is %d\n", k.kind, k.kind,
             locked_count(path));
  } else {
    dprintfx(D_FULLDEBUG, 0, "dequeue_%spreempted:  %spreemptedpath.dequeue returned %d.\n", k.kind, k.kind, done);
    dprintfx(D_FULLDEBUG, 0, "dequeue_%spreempted:  %spreemptedpath count is %d.\n", k.kind, k.kind,
             locked_count(path));
    if (!done) return 0;
  }
  int user_count = 0, group_count = 0;
  if (step->user_rec != nullptr) user_count = (step->user_rec->*k.user_count += change);
  if (step->group_rec != nullptr) group_count = (step->group_rec->*k.group_count += change);
  dprintfx(D_FULLDEBUG, 0, "%s_%spreempted: user_rec %s = %d , group_rec %s=%d \n", op, k.kind, k.counter, user_count,
           k.counter, group_count);
  return 1;
}

}  // namespace

// --- hold, completed and minimum ----------------------------------------------------------------

bool cm::enqueue_hold(cmStep* step) { return insert_into(HoldList, step); }
bool cm::dequeue_hold(cmStep* step) { return remove_from(HoldList, step); }
bool cm::enqueue_completed(cmStep* step) { return insert_into(CompletedList, step); }
bool cm::dequeue_completed(cmStep* step) { return remove_from(CompletedList, step); }
bool cm::enqueue_minimum(cmStep* step) { return insert_into(MinumumList, step); }
bool cm::dequeue_minimum(cmStep* step) { return remove_from(MinumumList, step); }

// --- preempted steps ------------------------------------------------------------------------------

void cm::enqueue_userpreempted(cmStep* step) {
  string key = step->id();
  file_preempted(kUserPreempted, userpreemptedpath, step, 1, [&] { return userpreemptedpath.enqueue(step, &key); });
}

void cm::enqueue_systempreempted(cmStep* step) {
  file_preempted(kSystemPreempted, systempreemptedpath, step, 1,
                 [&] { return systempreemptedpath.enqueue(step, nullptr); });
}

int cm::dequeue_userpreempted(cmStep* step) {
  string key = step->id();
  return file_preempted(kUserPreempted, userpreemptedpath, step, -1, [&] { return userpreemptedpath.dequeue(&key); });
}

int cm::dequeue_systempreempted(cmStep* step) {
  return file_preempted(kSystemPreempted, systempreemptedpath, step, -1,
                        [&] { return systempreemptedpath.dequeue(step); });
}

// --- the global wait path -------------------------------------------------------------------------

void cm::enqueue_globalwait(cmStep* step) {
  static const char kFn[] = "void cm::enqueue_globalwait(cmStep*)";
  dprintfx(D_QUEUE, 0, "%s: before enqueue, globalwaitpath count is %d\n", kFn, locked_count(globalwaitpath));
  if (!globalwaitpath.enqueue(step, nullptr)) QUEUES_FATAL("Step %s already in global wait queue.", step->id().chars());
  dprintfx(D_QUEUE, 0, "%s: after enqueue, globalwaitpath count is %d\n", kFn, locked_count(globalwaitpath));
}

void cm::dequeue_globalwait(cmStep* step) {
  static const char kFn[] = "void cm::dequeue_globalwait(cmStep*)";
  dprintfx(D_QUEUE, 0, "%s: before dequeue, globalwaitpath count is %d\n", kFn, locked_count(globalwaitpath));
  if (!globalwaitpath.dequeue(step)) QUEUES_FATAL("Step %s not in global wait queue.", step->id().chars());
  dprintfx(D_QUEUE, 0, "%s: after dequeue, globalwaitpath count is %d\n", kFn, locked_count(globalwaitpath));
}

// --- reservation ids ------------------------------------------------------------------------------

void enqueue_step_reservation(cmStep* step) {
  if (step->requested_reservation_id.length() == 0 && step->reservation_id.length() == 0) return;
  // Only the backfill scheduler places steps into reservations; every other one runs the step
  // without its reservation.
  QmCluster* cluster = QmConfig::this_cluster;
  Sched_Type type = cluster != nullptr ? cluster->scheduler_type() : QM_DEFAULT;
  if (type != BACKFILL) {
    step->requested_reservation_id = string("");
    step->reservation_id = string("");
    dprintfx(D_RESERVATION, 0,
             "RES: enqueue_step_reservation: step %s: Advance Reservation does not support the %s scheduler.\n",
             step->id().chars(), enum_to_string(type));
    return;
  }
  // Binding and parking belong to the backfill scheduler, which the negotiator of this edition
  // refuses to start with: the ids stay as they are.
}

void dequeue_step_reservation(cmStep* step) {
  cm* central = cm::thecm;
  if (step->requested_reservation_id.length() != 0) {
    int removed = central->orphanpath.dequeue(step);
    dprintfx(D_RESERVATION, 0,
             "RES: dequeue_step_reservation: Step %s(requested_reservation_id=%s) has been removed from the orphanpath "
             "(rc=%d).\n",
             step->id().chars(), step->requested_reservation_id.chars(), removed);
    return;
  }
  if (step->reservation_id.length() == 0) return;
  dprintfx(D_RESERVATION, 0, "RES: dequeue_step_reservation: step %s: reservation_id = %s\n", step->id().chars(),
           step->reservation_id.chars());
  cmReservation* reservation = step->getReservation();
  if (reservation != nullptr) {
    // A reservation files no steps on paths of its own in this edition: nothing to take out.
    reservation->rel_ref("void dequeue_step_reservation(cmStep*)");
    return;
  }
  int removed = central->orphanpath.dequeue(step);
  dprintfx(D_RESERVATION, 0,
           "RES: dequeue_step_reservation: Reservation %s doesn't exist. Step %s has been removed from the orphanpath "
           "(rc=%d).\n",
           step->reservation_id.chars(), step->id().chars(), removed);
}
