// The step queues of the daemon object: enqueue_step and dequeue_step with their per-state
// operations, the hold, completed and minimum trees, the two preempted paths and the global wait
// path, and the filing of a step's reservation ids as steps enter and leave the queues.
#include <string.h>
#include <sys/time.h>

#include "NegotiatorCmd.h"
#include "Scheduler.h"
#include "cm.h"
#include "cmObManager.h"
#include "cmReservation.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/MachineQueue.h"
#include "qm/Node.h"
#include "qm/ResourceAmountTime.h"

// An inconsistency between a step and the queues ends the daemon, naming this source.
#define QUEUES_FATAL(...) \
  (_qmexcept_File = "cm/Queues", _qmexcept_Line = __LINE__, _qmexcept_Exit = 1, qmexcept(__VA_ARGS__))
// The same for the user-class, group-class and class queues, which belong to the step's records.
#define STEP_QUEUES_FATAL(...) \
  (_qmexcept_File = "cm/cmStep", _qmexcept_Line = __LINE__, _qmexcept_Exit = 1, qmexcept(__VA_ARGS__))

namespace {

// A step of a job that runs on the torus machine.
bool is_torus_step(cmStep* step) { return step->mode == Step::ORBIS; }

// The count is read between pr() and v() and may be out of date as soon as it is returned, so it
// is used for log lines and not for decisions.
template <class K>
int locked_count(BTreeManager<cmStep, K>& path) {
  path.pr();
  int n = path.count();
  path.v();
  return n;
}

// The step serves as both key and record. False means the tree did not take it, which callers in
// this file treat as already present.
bool insert_into(RecordTree<cmStep>& tree, cmStep* step) { return tree.insert(step, step) == 1; }
bool remove_from(RecordTree<cmStep>& tree, cmStep* step) { return tree.remove(step) == 1; }

// One of the two preempted paths: its name ("user", "system"), its counters on the user and
// group records and their name.
struct PreemptedKind {
  // The pointers to members let file_preempted serve both paths with one body; kind and counter
  // only feed its log lines.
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
  // The sign of change selects the texts and is also the amount added to the counters, so it has
  // to be 1 or -1 and agree with what apply does.
  const char* op = change > 0 ? "enqueue" : "dequeue";
  dprintfx(D_FULLDEBUG, 0, "%s_%spreempted:  %spreemptedpath count is %d.\n", op, k.kind, k.kind, locked_count(path));
  int done = apply();
  if (change > 0) {
    // A duplicate ends the daemon before the counters move; otherwise the step would be counted
    // twice.
    if (!done) QUEUES_FATAL("Step %s already in %s preempted queue.", step->id().chars(), k.kind);
    dprintfx(D_FULLDEBUG, 0, "enqueue_%spreempted:  after enqueue, %spreemptedpath.count is %d\n", k.kind, k.kind,
             locked_count(path));
  } else {
    dprintfx(D_FULLDEBUG, 0, "dequeue_%spreempted:  %spreemptedpath.dequeue returned %d.\n", k.kind, k.kind, done);
    dprintfx(D_FULLDEBUG, 0, "dequeue_%spreempted:  %spreemptedpath count is %d.\n", k.kind, k.kind,
             locked_count(path));
    // A step that is not on this path is an ordinary answer: 0 comes back with the counters
    // untouched, and dequeue_preempted goes on to the other path.
    if (!done) return 0;
  }
  int user_count = 0, group_count = 0;
  // A missing user or group record is passed over, and its count is then printed as 0.
  if (step->user_rec != nullptr) user_count = (step->user_rec->*k.user_count += change);
  if (step->group_rec != nullptr) group_count = (step->group_rec->*k.group_count += change);
  dprintfx(D_FULLDEBUG, 0, "%s_%spreempted: user_rec %s = %d , group_rec %s=%d \n", op, k.kind, k.counter, user_count,
           k.counter, group_count);
  return 1;
}

}  // namespace

// --- hold, completed and minimum ----------------------------------------------------------------

bool cm::enqueue_hold(cmStep* step) { return insert_into(HoldList, step); }
// False means the step was not in the hold tree; dequeue_step ends the daemon on it, because a
// step in state HOLD must be there.
bool cm::dequeue_hold(cmStep* step) { return remove_from(HoldList, step); }
bool cm::enqueue_completed(cmStep* step) { return insert_into(CompletedList, step); }
bool cm::dequeue_completed(cmStep* step) { return remove_from(CompletedList, step); }
bool cm::enqueue_minimum(cmStep* step) { return insert_into(MinumumList, step); }
bool cm::dequeue_minimum(cmStep* step) { return remove_from(MinumumList, step); }

// --- preempted steps ------------------------------------------------------------------------------

void cm::enqueue_userpreempted(cmStep* step) {
  // The user path is searched by step id, so enqueue and dequeue both pass an id; the system path
  // is dequeued by the step itself.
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
  // A step may be on the path once only. A second enqueue shows that an earlier dequeue was
  // skipped, and the daemon ends.
  if (!globalwaitpath.enqueue(step, nullptr)) QUEUES_FATAL("Step %s already in global wait queue.", step->id().chars());
  dprintfx(D_QUEUE, 0, "%s: after enqueue, globalwaitpath count is %d\n", kFn, locked_count(globalwaitpath));
}

void cm::dequeue_globalwait(cmStep* step) {
  static const char kFn[] = "void cm::dequeue_globalwait(cmStep*)";
  dprintfx(D_QUEUE, 0, "%s: before dequeue, globalwaitpath count is %d\n", kFn, locked_count(globalwaitpath));
  // Reached for steps that uses_no_reservation() accepts; a miss means the step's reservation ids
  // changed while it was filed.
  if (!globalwaitpath.dequeue(step)) QUEUES_FATAL("Step %s not in global wait queue.", step->id().chars());
  dprintfx(D_QUEUE, 0, "%s: after dequeue, globalwaitpath count is %d\n", kFn, locked_count(globalwaitpath));
}

// Without a scheduler the kind is one other than BACKFILL, so the backfill branches below are not
// taken.
int cm::scheduler_kind() const { return scheduler != nullptr ? scheduler->kind : Scheduler::HOLD_AND_DEFER; }

// --- reservation ids ------------------------------------------------------------------------------

namespace {

const char kEnqueueReservation[] = "void enqueue_step_reservation(cmStep*)";
const char kDequeueReservation[] = "void dequeue_step_reservation(cmStep*)";

// The reservation of the id with a reference the caller releases, or null.
cmReservation* find_reservation(const string& id) {
  string key = id;
  return cm::thecm->global_reservation_path.find(&key);
}

// A step that waits for its reservation goes on orphanpath, except a TERMINATED one, which is
// leaving the daemon: left there, it would hold a reference on a step that is gone, and the
// reservation's arrival would refile a terminated step. Whether it was put there.
bool wait_as_orphan(cmStep* step, const char* reservation) {
  if (step->state == Step::TERMINATED) {
    dprintfx(D_RESERVATION, 0,
             "RES: enqueue_step_reservation: Step %s is terminated and does not wait for reservation %s.\n",
             step->id().chars(), reservation);
    return false;
  }
  cm::thecm->orphanpath.enqueue(step, nullptr);
  return true;
}

// A step that waits on orphanpath: an IDLE step counted on its queues is not queued meanwhile
// (cm::enqueue_step then files it by that state); a step in any other state stays as it is.
void park_orphan(cmStep* step) {
  if (step->state != Step::IDLE || (step->cm_flags & cmStep::CM_QUEUED_STEP) == 0) return;
  step->change_state(Step::NOTQUEUED);
  dprintfx(D_RESERVATION, 0, "RES: enqueue_step_reservation: step %s: step state has been changed to STATE_NOTQUEUED.\n",
           step->id().chars());
}

}  // namespace

void enqueue_step_reservation(cmStep* step) {
  if (step->requested_reservation_id.length() == 0 && step->reservation_id.length() == 0) return;
  // Only the backfill scheduler places steps into reservations; every other one runs the step
  // without its reservation.
  QmCluster* cluster = QmConfig::this_cluster;
  // With no cluster configured the type counts as QM_DEFAULT, and the reservation ids are then
  // dropped as for any scheduler but backfill.
  Sched_Type type = cluster != nullptr ? cluster->scheduler_type() : QM_DEFAULT;
  const char* step_id = step->id().chars();
  if (type != BACKFILL) {
    // Clearing both ids makes the step an ordinary one: enqueue_step_idle puts it on
    // globalwaitpath, and dequeue_step, which tests the same ids, looks for it there.
    step->requested_reservation_id = string("");
    step->reservation_id = string("");
    dprintfx(D_RESERVATION, 0,
             "RES: enqueue_step_reservation: step %s: Advance Reservation does not support the %s scheduler.\n",
             step_id, enum_to_string(type));
    return;
  }
  if (step->state == Step::TERMINATED) {
    dprintfx(D_RESERVATION, 0, "RES: enqueue_step_reservation: Step %s is in TERMINATED state.\n", step_id);
  }
  // When both ids are set, the requested one is looked up.
  const bool asking = step->requested_reservation_id.length() != 0;
  const string wanted = asking ? step->requested_reservation_id : step->reservation_id;
  dprintfx(D_RESERVATION, 0,
           asking ? "RES: enqueue_step_reservation: step %s: requested_reservation_id = %s\n"
                  : "RES: enqueue_step_reservation: step %s: reservation_id = %s\n",
           step_id, wanted.chars());
  cmReservation* reservation = find_reservation(wanted);
  if (reservation == nullptr) {
    // A terminated step is not parked. No reference was obtained for the missing reservation, so
    // there is nothing to release on this way out.
    if (!wait_as_orphan(step, wanted.chars())) return;
    dprintfx(D_RESERVATION, 0,
             "RES: enqueue_step_reservation: Reservation %s doesn't exist. Step %s has been added to the orphanpath.\n",
             wanted.chars(), step_id);
    // The state changes here, before enqueue_step reads it for its switch, so the step is filed as
    // NOTQUEUED instead of IDLE.
    park_orphan(step);
    return;
  }
  // A step that already carries a reservation id is filed with the reservation directly; the
  // owner's permission is checked only for one that is still asking.
  if (step->reservation_id.length() != 0) {
    reservation->enqueue_step(step);
  } else if (!reservation->canUse(string(step->ownerName()))) {
    // Lack of permission is handled like a missing reservation: the step waits on orphanpath and
    // is not refused for good.
    if (wait_as_orphan(step, wanted.chars())) {
      dprintfx(D_RESERVATION, 0,
               "RES: enqueue_step_reservation: The step owner %s has no permission to use reservation %s. Step %s "
               "has been added to the orphanpath.\n",
               step->ownerName(), wanted.chars(), step_id);
      park_orphan(step);
    }
  } else if (step->state != Step::TERMINATED) {
    reservation->bind_step(step);
  }
  // find_reservation handed over a reference, and the branches above all lead here to give it
  // back.
  reservation->rel_ref(kEnqueueReservation);
}

void dequeue_step_reservation(cmStep* step) {
  cm* central = cm::thecm;
  // While the requested id is set, the step is looked for on orphanpath alone. A result of 0 is
  // logged and is no error, since a terminated step was not put there.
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
  cmReservation* reservation = find_reservation(step->reservation_id);
  // If the reservation exists it holds the step; if not, enqueue_step_reservation parked the step,
  // and orphanpath is searched instead.
  if (reservation != nullptr) {
    reservation->dequeue_step(step);
    reservation->rel_ref(kDequeueReservation);
    return;
  }
  int removed = central->orphanpath.dequeue(step);
  dprintfx(D_RESERVATION, 0,
           "RES: dequeue_step_reservation: Reservation %s doesn't exist. Step %s has been removed from the orphanpath "
           "(rc=%d).\n",
           step->reservation_id.chars(), step->id().chars(), removed);
}

void unbind_step(cmStep* step) {
  if (step == nullptr) {
    dprintfx(D_RESERVATION, 0, "RES: unbind_step: cm_step==NULL\n");
    return;
  }
  // The request is dropped even if the step was not bound to anything yet, so a later enqueue does
  // not bind it again.
  step->requested_reservation_id = string("");
  if (step->reservation_id.length() == 0) return;
  cmReservation* reservation = find_reservation(step->reservation_id);
  if (reservation != nullptr) {
    dprintfx(D_RESERVATION, 0, "RES: unbind_step: Unbind step %s from reservation %s.\n", step->id().chars(),
             step->reservation_id.chars());
    reservation->unbind_step(step);
    reservation->rel_ref("void unbind_step(cmStep*)");
  } else {
    dprintfx(D_RESERVATION, 0, "RES: unbind_step: step %s: reservation %s does not exist.\n", step->id().chars(),
             step->reservation_id.chars());
  }
  // Cleared last, because the lookup and the log lines above still need the id.
  step->reservation_id = string("");
}

void sendJobBindInfo(cmStep* step) {
  cmMachine* schedd = step != nullptr ? step->schedd_machine : nullptr;
  // Without a step or a schedd machine there is nobody to tell, and nothing is sent.
  if (schedd == nullptr) return;
  // The order carries the step's current reservation id, so after unbind_step it tells the schedd
  // of an empty one.
  auto* order = new JobBindOutboundTransaction(step->id(), step->reservation_id);
  schedd->machineQueue(Machine::SCHEDD_QUEUE)->enQueue(order, schedd);
}

// --- enqueue_step, dequeue_step and the per-state operations -------------------------------------

namespace {

constexpr unsigned int kHoldFlags = Step::USER_HOLD | Step::SYSTEM_HOLD | Step::MOVE_JOB_HOLD;
// Marks of a queue limit that kept the step back. They belong to steps not counted on the queues
// and are cleared when such a step is filed anew.
constexpr unsigned int kMaxQueuedFlags = Step::MAX_QUEUED_USER | Step::MAX_QUEUED_GROUP | Step::MAX_QUEUED_CLASS;

// This flag tells which pair of user and group queues holds the step: queued_queue when set,
// not_queued_queue when clear. Removing from the wrong pair ends the daemon.
bool is_queued(const cmStep* step) { return (step->cm_flags & cmStep::CM_QUEUED_STEP) != 0; }

// The step's first machine: the first run_mach entry (null while the step is not charged).
cmMachine* first_machine_of(const cmStep* step) { return step->run_mach != nullptr ? step->run_mach[0] : nullptr; }

// How many machines the step's first node uses (0: no machines were assigned to it).
int first_node_usage(cmStep* step) {
  UiListCursor cursor = nullptr;
  Node* node = step->nodes().next(cursor);
  return node != nullptr ? node->machineCount() : 0;
}

// Decides membership of globalwaitpath on the way in and on the way out. The ids must therefore
// not change while an idle step is filed; refile_binding changes them between dequeue and enqueue.
bool uses_no_reservation(const cmStep* step) {
  return step->reservation_id.length() == 0 && step->requested_reservation_id.length() == 0;
}


// Called with 1 or -1. IDLE, PENDING and STARTING steps count as idle, and dequeue_step takes back
// what enqueue_step added for the same state.
void change_steps_idle(cmStep* step, int change) {
  AuxClassRec* uclass = step->user_class_rec;
  uclass->steps_idle += change;
  dprintfx(D_QUEUE, 0, "class-user %s-%s steps_idle %s to %d.\n",
           uclass->class_rec != nullptr ? uclass->class_rec->name.chars() : "",
           step->user_rec != nullptr ? step->user_rec->name.chars() : "", change > 0 ? "incremented" : "decremented",
           uclass->steps_idle);
}

}  // namespace

// queued_queues has to match the step's CM_QUEUED_STEP flag as it was when the step was filed. The
// step must be in both the user's and the group's queue; missing from either ends the daemon.
void cm::remove_from_user_queues(cmStep* step, bool queued_queues) {
  const char* id = step->id().chars();
  if (queued_queues) {
    if (step->user_class_rec->queued_queue.remove(step) != 1) STEP_QUEUES_FATAL("Step %s not in user class queue.", id);
    if (step->group_class_rec->queued_queue.remove(step) != 1)
      STEP_QUEUES_FATAL("Step %s not in group class queue.", id);
    return;
  }
  if (step->user_class_rec->not_queued_queue.remove(step) != 1)
    STEP_QUEUES_FATAL("Step %s not in user class not queued queue.", id);
  if (step->group_class_rec->not_queued_queue.remove(step) != 1)
    STEP_QUEUES_FATAL("Step %s not in group class not queued queue.", id);
}

void cm::leave_user_queues(cmStep* step) {
  // The flag selects both the queues to leave and whether the limit marks are cleared, so one
  // reading serves both.
  const bool queued = (step->cm_flags & cmStep::CM_QUEUED_STEP) != 0;
  remove_from_user_queues(step, queued);
  if (!queued) step->flags &= ~(Step::MAX_QUEUED_USER | Step::MAX_QUEUED_GROUP | Step::MAX_QUEUED_CLASS);
}

void cm::refile_binding(cmStep* step, const std::function<void(cmStep*)>& change) {
  // The order matters: dequeue_step finds the step by its old ids and state, so it runs before the
  // change. add_to_user precedes enqueue_step because filing an idle step depends on the
  // CM_QUEUED_STEP flag.
  dequeue_step(step);
  leave_user_queues(step);
  change(step);
  add_to_user(step);
  enqueue_step(step);
}

namespace {

// The text is a format with one %s, filled with the step id if the queue already has the step.
void insert_into_class_queue(cmStep* step, StepQueue& queue, const char* already) {
  if (queue.insert(step, step) != 1) STEP_QUEUES_FATAL(already, step->id().chars());
}

void remove_from_class_queue(cmStep* step, StepQueue& queue, const char* absent) {
  if (queue.remove(step) != 1) STEP_QUEUES_FATAL(absent, step->id().chars());
}

// The banner of a step that should hold machines and holds none.
void log_discarded(cmStep* step) {
  dprintfx(D_ALWAYS, 0, ">>>>\n");
  dprintfx(D_ALWAYS, 0, ">>>>\n");
  dprintfx(D_ALWAYS, 0, ">>>> No machines assigned to pending or running step %s; step discarded\n", step->id().chars());
  dprintfx(D_ALWAYS, 0, ">>>>\n");
  dprintfx(D_ALWAYS, 0, ">>>>\n");
}


// The time of day as the time-delay queues read it (time() may lag it by a tick, which would
// defer a step released at its start second once more).
int now_seconds() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<int>(now.tv_sec);
}

bool is_finished_state(int state) {
  return state == Step::NOTRUN || state == Step::COMPLETED || state == Step::REMOVED || state == Step::REMOVE_PENDING;
}

// What a finished step's successors read of it: the exit status of a normal exit (a wait status
// whose low seven bits are 0), else the code as it stands (a signal, 1001 removed, 1002 not run).
int return_code_of(int completion_code) {
  // A wait status of 768 has its low seven bits clear and gives 768 >> 8 = 3, while 9 is a signal
  // and is returned as 9. The two special codes are tested first and pass unchanged.
  if (completion_code != 1001 && completion_code != 1002 && (completion_code & 0x7f) == 0)
    return (completion_code >> 8) & 0xff;
  return completion_code;
}

}  // namespace

void change_preempted_initiators(cmStep* step, int change, const char* caller, const char* line) {
  UiListCursor node_cursor = nullptr;
  for (Node* node = step->nodes().next(node_cursor); node != nullptr; node = step->nodes().next(node_cursor)) {
    UiListCursor cursor = nullptr;
    for (auto* usage = node->machines().next(cursor); usage != nullptr; usage = node->machines().next(cursor)) {
      cmMachine* machine = dynamic_cast<cmMachine*>(usage->object);
      // Usages whose object is not a central manager machine, or that carry no attribute, are
      // skipped, in both directions alike.
      if (machine == nullptr || usage->attribute == nullptr) continue;
      // Each machine is locked only for its own update, so no two machine locks are held by this
      // loop at once.
      MachineLockGuard lock(machine, caller);
      // The amount is initiators per machine times the uses of the machine: 4 initiators and a
      // count of 2 move the counter by 8. The same figures must hold at the later call with -1, or
      // a remainder stays.
      machine->preempted_initiators += change * node->initiatorCount(0) * usage->attribute->count;
      dprintfx(D_FULLDEBUG, 0, line, machine->preempted_initiators, machine->name().chars());
    }
  }
}

void cm::enqueue_step(cmStep* step) {
  const char* id = step->id().chars();
  dprintfx(D_FULLDEBUG, 0, "enqueue_step %s.\n", id);
  // The state on entry decides about recoverypath; filing the reservation below can turn IDLE into
  // NOTQUEUED, and the switch then uses that newer state.
  const int entry_state = step->state;
  if ((entry_state == Step::PENDING || entry_state == Step::STARTING || entry_state == Step::RUNNING ||
       entry_state == Step::RESUME_PENDING) &&
      step->on_recoverypath) {
    recoverypath.enqueue(step, nullptr);  // a step already there stays as it is
  }
  enqueue_step_reservation(step);
  // Filed by the state it has now: a step parked on orphanpath is not queued.
  const int state = step->state;
  // Counted by step, whatever its state; dequeue_step makes the matching decrement.
  if (ob_manager != nullptr && is_torus_step(step)) ob_manager->incrementObJobCounts(step);

  switch (state) {
    case Step::IDLE:
      enqueue_step_idle(step);
      break;
    case Step::PENDING:
    case Step::STARTING:
      // Counted idle only once the step is filed: a discarded step must not leave a count behind.
      if (enqueue_step_running(step)) return;
      change_steps_idle(step, 1);
      break;
    case Step::RUNNING:
    case Step::VACATE_PENDING:
    case Step::RESUME_PENDING:
      // An answer of 1 means the step held no machines and has been terminated, so its queue time
      // is not updated.
      if (enqueue_step_running(step)) return;
      break;
    case Step::REMOVE_PENDING:
    case Step::COMPLETED:
    case Step::REMOVED:
    case Step::CANCELED:
    case Step::NOTRUN:
      // The answer is 1 for a step that was already filed as COMPLETED; its recorded times then
      // stay as they are.
      if (enqueue_step_completed(step, 0)) return;
      break;
    case Step::TERMINATED:
      enqueue_step_terminated(step);
      // The step has left the daemon's paths, so there is no queued state to record for it.
      return;
    case Step::NOTQUEUED:
      // The step leaves whichever user queues hold it and add_to_user files it as not queued.
      remove_from_user_queues(step, is_queued(step));
      add_to_user(step);
      // dequeue_step looks in this same queue for a NOTQUEUED step and ends the daemon if it is
      // absent.
      insert_into_class_queue(step, step->class_rec->not_queued_queue, "Step %s already in class not queued queue.");
      break;
    case Step::PREEMPTED:
    case Step::PREEMPT_PENDING:
      enqueue_step_preempted(step);
      if (step->state == Step::TERMINATED) return;
      break;
    // HOLD and DEFERRED are results of filing an IDLE step, not inputs. dequeue_step sets both
    // back to IDLE so that the step can be enqueued again.
    case Step::HOLD:
      QUEUES_FATAL("Step %s cannot be enqueued hold.", id);
    case Step::DEFERRED:
      QUEUES_FATAL("Step %s cannot be enqueued deferred.", id);
    default:
      QUEUES_FATAL("Step %s has been enqueued in unrecognizable state %d.", id, state);
  }

  // The time moves only if the state differs from the one last filed. A held step that is
  // dequeued, which makes it IDLE, and then held again keeps its old time.
  if (step->state != step->last_queued_state) gettimeofday(&step->state_change_time, nullptr);
  step->last_queued_state = step->state;
}

void cm::enqueue_step_idle(cmStep* step) {
  const char* id = step->id().chars();
  const int start_date = step->stepVars()->start_date;
  // The tests run from strongest to weakest: a hold wins over a future start date, and that over
  // the queue limits. A held step with a later start date is thus HOLD, and becomes DEFERRED only
  // when filed after its release.
  if (step->flags & kHoldFlags) {
    dprintfx(D_FULLDEBUG, 0, "Step %s enqueued HOLD\n", id);
    step->change_state(Step::HOLD);
    if (!enqueue_hold(step)) QUEUES_FATAL("Step %s already in hold queue.", id);
  } else if (start_date > now_seconds()) {
    // The start time is set before the step goes into the deferred queue; the branch for steps
    // that may start now resets it to 0.
    step->start_time = start_date;
    dprintfx(D_FULLDEBUG, 0, "Step %s enqueued DEFERRED,start time %d\n", id, step->start_time);
    step->change_state(Step::DEFERRED);
    if (!deferredqueue.enqueue(step)) QUEUES_FATAL("Step %s already in deferred queue.", id);
  } else {
    step->start_time = 0;
    if (!is_queued(step) || (step->flags & Step::SCHEDD_DOWN)) {
      if (is_queued(step)) {
        // The schedd went down: the step stops counting until it is back.
        remove_from_user_queues(step, true);
        add_to_user(step);
      }
      // The state is still IDLE at this point; the end of this method turns it into NOTQUEUED,
      // which matches the queue chosen here.
      insert_into_class_queue(step, step->class_rec->not_queued_queue, "Step %s already in class not queued queue.");
      dprintfx(D_FULLDEBUG, 0, "Step %s enqueued NOTQUEUED\n", id);
    } else {
      // A step that was not IDLE when last filed has to be looked at again by the scheduler; one
      // merely refiled as IDLE keeps the flag it had.
      if (step->state != step->last_queued_state) step->cm_flags |= cmStep::CM_RESCAN;
      if (step->cm_flags & cmStep::CM_RESCAN) {
        step->rescan_stamp = timeStamp();
        // The class is marked too, so the need for a rescan shows without going through its steps.
        step->class_rec->flags |= ClassRec::RESCAN_ON;
      }
      change_steps_idle(step, 1);
      // A step with a reservation id is kept off the global path, and only its class's waiting
      // queue holds it.
      if (uses_no_reservation(step)) {
        dprintfx(D_FULLDEBUG, 0, "Step %s enqueued globalwait IDLE\n", id);
        enqueue_globalwait(step);
      }
      insert_into_class_queue(step, step->class_rec->waiting_queue, "Step %s already in class queue.");
    }
  }

  // No first machine means the step was not charged, so only its run fields are reset. Otherwise
  // it returns from a run, and its machines are given back if the first node still lists them.
  if (first_machine_of(step) == nullptr) {
    step->run_machine_count = 0;
    step->completion_code = 0;
    step->completion_time = 0;
  } else if (first_node_usage(step) > 0) {
    // Back to waiting: what the step held is given back; a vacated torus step leaves its
    // partition and gets its original shape back.
    step->decrement_count();
    if (step->torus_transformed) {
      // The partition is detached before the shape is restored, and the flag is cleared afterwards
      // so that the next requeue does not transform the step a second time.
      step->obPartition(nullptr);
      step->transformStep();
      step->torus_transformed = 0;
    }
    // Machines are removed after decrement_count, here and wherever this file gives them back, so
    // the charge is undone while the step still lists them.
    step->removeMachines();
    step->run_machine_count = 0;
  }

  step->released_by_preempt = 0;
  check_maxrunning(step);

  const bool held = step->state == Step::HOLD || step->state == Step::DEFERRED;
  if (step->state == Step::IDLE && !is_queued(step)) {
    // An IDLE step must have the CM_QUEUED_STEP flag, or dequeue_step ends the daemon; one that is
    // not counted is therefore NOTQUEUED from here on.
    step->change_state(Step::NOTQUEUED);
  } else if (held && !is_queued(step) && (step->flags & kMaxQueuedFlags)) {
    // A limit kept it back; held or deferred it no longer waits for room.
    remove_from_user_queues(step, false);
    step->flags &= ~kMaxQueuedFlags;
    // Filed again only after the marks are gone and the new state is set, so add_to_user sees the
    // step as held or deferred.
    add_to_user(step);
  } else if (held && is_queued(step)) {
    // A counted step that is now held or deferred leaves the counted queues and goes through
    // add_to_user again under its new state.
    remove_from_user_queues(step, true);
    add_to_user(step);
  }
}

int cm::enqueue_step_running(cmStep* step) {
  const char* id = step->id().chars();
  // VACATE_PENDING is filed as running; PENDING, STARTING and RESUME_PENDING go to the pending
  // queue. dequeue_step divides the states in the same way.
  const bool running = step->state == Step::RUNNING || step->state == Step::VACATE_PENDING;
  dprintfx(D_FULLDEBUG, 0, running ? "Step %s enqueued RUNNING\n" : "Step %s enqueued PENDING\n", id);
  if (first_node_usage(step) == 0) {
    // A run_mach without machines on the first node contradicts itself and ends the daemon. With
    // neither present, the step was reported without machines and is only discarded.
    if (first_machine_of(step) != nullptr) QUEUES_FATAL("No machines assigned to pending or running step %s.", id);
    log_discarded(step);
    step->change_state(Step::TERMINATED);
    enqueue_step_terminated(step);
    return 1;
  }
  if (first_machine_of(step) == nullptr) {
    // Reported with its machines before the books knew them: build run_mach and charge them.
    step->increment_count();
    step->completion_code = 0;
    step->completion_time = 0;
  }
  cmMachine* first = first_machine_of(step);
  // increment_count has to have built run_mach by now; the queues below belong to its first
  // machine.
  if (first == nullptr) QUEUES_FATAL("No machines assigned to pending or running step %s.", id);
  // dequeue_step takes this unit back for the same states. It comes after the checks for missing
  // machines, so a discarded step is not counted.
  step->change_running_steps(1);
  step->released_by_preempt = 0;
  if (!running) {
    // However many machines the step uses, only the first one's queue holds it, and dequeue_step
    // looks for it there.
    if (!first->enqueue_pending(step)) QUEUES_FATAL("Step %s already in pending queue.", id);
    return 0;
  }
  if (!first->enqueue_running(step)) QUEUES_FATAL("Step %s already in running queue.", id);
  // Only running steps count in these two totals; a pending step has returned above, and
  // dequeue_step lowers them for RUNNING and VACATE_PENDING alone.
  step->user_rec->running_steps++;
  step->group_rec->running_count++;
  if (Job* job = step->job()) {
    string attribute = string("machine.") + step->name();
    dprintfx(D_FULLDEBUG, 0, "Adding to job attributes %s and %s\n", attribute.chars(), first->name().chars());
    job->addMachineAttribute(step->name(), first->name());
  }
  return 0;
}

void cm::enqueue_step_preempted(cmStep* step) {
  const char* id = step->id().chars();
  if (first_node_usage(step) == 0) {
    if (first_machine_of(step) != nullptr) QUEUES_FATAL("No machines assigned to pending or running step %s.", id);
    log_discarded(step);
    step->change_state(Step::TERMINATED);
    enqueue_step_terminated(step);
    return;
  }
  // Noted before increment_count builds run_mach, since the same test would give the other answer
  // afterwards.
  const bool charged_here = first_machine_of(step) == nullptr;
  if (charged_here) {
    step->increment_count();
    step->completion_code = 0;
    step->completion_time = 0;
  }
  // Raised before the step is put on its path; dequeue_preempted lowers the same machines by the
  // same amounts.
  change_preempted_initiators(step, 1, "void cm::enqueue_step_preempted(cmStep*)",
                              "enqueue_step_preempted: preempted_initiators incremented to %d on machine %s\n");
  // A preempted step keeps its place in the backfill scheduler's books (increment_count settled
  // them for a step charged just now).
  if (scheduler_kind() == Scheduler::BACKFILL && !charged_here) step->change_running_steps(1);
  // Without the id of a preempting step the preemption counts as the user's. dequeue_preempted
  // does not read this id but tries both paths, so a change of it in between does no harm.
  if (step->preempting_step_id.length() == 0) {
    enqueue_step_user_preempted(step);
  } else {
    enqueue_step_system_preempted(step);
  }
}

void cm::enqueue_step_user_preempted(cmStep* step) {
  dprintfx(D_FULLDEBUG, 0, "Step %s enqueued user preempted\n", step->id().chars());
  enqueue_userpreempted(step);
}

void cm::enqueue_step_system_preempted(cmStep* step) {
  dprintfx(D_FULLDEBUG, 0, "Step %s enqueued system preempted\n", step->id().chars());
  enqueue_systempreempted(step);
}

namespace {

// A finished step stops counting for its user and group.
void requeue_finished_in_user_queues(cm* central, cmStep* step) {
  // A counted step moves through add_to_user in its finished state. One that was not counted stays
  // where it is and only loses its limit marks.
  if (is_queued(step)) {
    central->remove_from_user_queues(step, true);
    central->add_to_user(step);
  } else {
    step->flags &= ~kMaxQueuedFlags;
  }
}

// The steps after the finished one in job order whose dependency waited are evaluated again.
void release_dependent_steps(cm* central, cmStep* finished) {
  static const char kFn[] = "int cm::enqueue_step_completed(cmStep*, int)";
  Job* job = finished->job();
  if (job == nullptr) return;
  UiListCursor cursor = nullptr;
  // The search leaves the cursor on the finished step, so the next loop visits only the steps
  // after it; earlier steps are not looked at.
  Step* step = job->steps()->first(cursor);
  while (step != nullptr && strcmpx(step->id().chars(), finished->id().chars()) != 0) step = job->steps()->next(cursor);
  if (step == nullptr) QUEUES_FATAL("Sustaining step %s cannot be found.", finished->id().chars());
  for (step = job->steps()->next(cursor); step != nullptr; step = job->steps()->next(cursor)) {
    cmStep* dependent = dynamic_cast<cmStep*>(step);
    if (dependent == nullptr) continue;
    const char* id = dependent->id().chars();
    dprintfx(D_LOCKING, 0, " LOCK: Requested lock for step %s in cm::enqueue_step_completed\n", id);
    // The write lock lasts for one turn of the loop and covers the whole refiling, including the
    // nested enqueue.
    StepLockGuard lock(dependent, StepLockGuard::WRITE, kFn);
    dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for step %s in cm::enqueue_step_completed\n", id);
    if (!(dependent->flags & Step::UNRESOLVED_DEPENDENCY)) continue;
    // An unresolved dependency keeps a step out of IDLE, so finding the two together means the
    // books are wrong.
    if (dependent->state == Step::IDLE) QUEUES_FATAL("Dependent step %s is IDLE and should be NOTQUEUED.", id);
    // A step that is held, deferred or already finished is left alone; only one waiting as
    // NOTQUEUED is filed again.
    if (dependent->state != Step::NOTQUEUED) continue;
    // dequeue_step turns the step from NOTQUEUED to IDLE and takes it off the class queue, but
    // leaves the user and group queues. Those follow next, with false because the step was not
    // counted.
    central->dequeue_step(dependent);
    central->remove_from_user_queues(dependent, false);
    dependent->flags &= ~kMaxQueuedFlags;
    central->add_to_user(dependent);
    // The state is read again after add_to_user, which may leave the step finished instead of
    // ready to wait.
    if (is_finished_state(dependent->state)) {
      // The 1 stops the nested call from releasing dependents itself; this loop reaches the later
      // steps anyway, so a chain is worked off without recursion.
      central->enqueue_step_completed(dependent, 1);
    } else {
      central->enqueue_step(dependent);
    }
  }
}

}  // namespace

int cm::enqueue_step_completed(cmStep* step, int dependent) {
  const char* id = step->id().chars();
  // Removed and canceled steps get code 1001 and steps that did not run get 1002; a COMPLETED step
  // keeps the code reported for it.
  switch (step->state) {
    case Step::REMOVE_PENDING:
      dprintfx(D_FULLDEBUG, 0, "Step %s enqueued REMOVE_PENDING\n", id);
      step->completion_code = 1001;
      break;
    case Step::COMPLETED:
      dprintfx(D_FULLDEBUG, 0, "Step %s enqueued COMPLETED; completion code %d\n", id, step->completion_code);
      // A second report of completion must not give back machines or count the job down again, so
      // it stops before any of that.
      if (step->last_queued_state == Step::COMPLETED) {
        dprintfx(D_ALWAYS, 0, "Step %s already COMPLETED\n", id);
        return 1;
      }
      break;
    case Step::REMOVED:
      dprintfx(D_FULLDEBUG, 0, "Step %s enqueued REMOVED\n", id);
      step->completion_code = 1001;
      break;
    case Step::CANCELED:
      dprintfx(D_FULLDEBUG, 0, "Step %s enqueued CANCELED\n", id);
      step->completion_code = 1001;
      break;
    case Step::NOTRUN:
      dprintfx(D_FULLDEBUG, 0, "Step %s enqueued NOTRUN\n", id);
      step->completion_code = 1002;
      break;
    default:
      break;
  }
  // Noted here because removeMachines below would change the answer.
  const bool holds_machines = first_machine_of(step) != nullptr && first_node_usage(step) > 0;
  // A backfill step that still holds its machines keeps its unit of the running-steps amounts
  // while its removal is pending.
  const bool held = scheduler_kind() == Scheduler::BACKFILL && holds_machines && step->previous_state != Step::PREEMPTED &&
                    step->released_by_preempt == 0;
  if (step->state == Step::REMOVE_PENDING) {
    // The step keeps its machines until the schedd confirms the removal.
    if (!enqueue_completed(step)) QUEUES_FATAL("Step %s already in completed queue.", id);
    requeue_finished_in_user_queues(this, step);
    // This unit stands for the machines kept during the pending removal. The call with -1 below
    // returns it when the step is filed next in its final state.
    if (held) step->change_running_steps(1);
    return 0;
  }

  if (holds_machines) {
    // Only a step that was REMOVE_PENDING just before has the extra unit to return.
    if (held && step->previous_state == Step::REMOVE_PENDING) step->change_running_steps(-1);
    step->decrement_count();
    step->removeMachines();
  }
  step->run_machine_count = 0;
  if (!enqueue_completed(step)) QUEUES_FATAL("Step %s already in completed queue.", id);
  requeue_finished_in_user_queues(this, step);
  check_maxrunning(step);
  // A completion time reported earlier is kept; the present time only fills a missing one.
  if (step->completion_time == 0) step->completion_time = now_seconds();

  if (!(step->cm_flags & cmStep::CM_ACTIVE_IN_JOB)) QUEUES_FATAL("Step %s not active in job.", id);
  // A step counts down its job once: the flag goes off with the count, and enqueue_step_terminated
  // tests it before counting. A REMOVE_PENDING step has returned above and still counts as active.
  step->cm_flags &= ~cmStep::CM_ACTIVE_IN_JOB;
  int active = step->cm_job != nullptr ? step->cm_job->job_completed() : 0;

  const string& name = step->name();
  // The first character must lie above 0x40, so a name starting with a letter such as A (0x41)
  // qualifies and one starting with the digit 0 (0x30) does not. Other steps neither publish a
  // return code nor release dependents.
  if (name.length() > 0 && static_cast<unsigned char>(name.chars()[0]) > 0x40) {
    int rc = return_code_of(step->completion_code);
    if (Job* job = step->job()) job->addReturnCodeAttribute(name, rc);
    dprintfx(D_NEGOTIATE, 0, "step %s is COMPLETED, step name is %s, wait status is %x (hex), rc is %d\n", id,
             name.chars(), step->completion_code, rc);
    // The return code is stored first, because the dependents are evaluated against it. With no
    // active step left in the job there is nobody to release.
    if (dependent == 0 && active > 0) release_dependent_steps(this, step);
  }
  return 0;
}

void cm::enqueue_step_terminated(cmStep* step) {
  static const char kFn[] = "void cm::enqueue_step_terminated(cmStep*)";
  // The path's reference goes below; the step stays whole until this operation is done.
  step->get_ref(kFn);
  const char* id = step->id().chars();
  dprintfx(D_FULLDEBUG | D_JOB, 0, "Step %s enqueued TERMINATED\n", id);
  dprintfx(D_JOB, 0, "enqueue_step_terminated(%s): removing step from global_steppath.\n", id);
  dprintfx(D_LOCKING, 0, "%s: Attempting to acquire lock for global_steppath\n", kFn);
  string key = step->id();
  // Failing to find the step means it was terminated before or not registered, and the daemon ends
  // before any count is lowered.
  if (!global_steppath.dequeue(&key)) QUEUES_FATAL("Step %s to be terminated is not in global_steppath.", id);
  dprintfx(D_LOCKING, 0, "%s: Acquired, and released lock for global_steppath\n", kFn);

  // A step that gave its machines back earlier has a count of 0, so nothing is returned twice.
  if (step->run_machine_count > 0) {
    step->decrement_count();
    step->removeMachines();
  }
  // A step that has completed before has already lowered its job's active count and no longer
  // carries the flag.
  if (step->cm_flags & cmStep::CM_ACTIVE_IN_JOB) {
    step->cm_flags &= ~cmStep::CM_ACTIVE_IN_JOB;
    if (step->cm_job != nullptr) step->cm_job->job_completed();
  }
  dprintfx(D_JOB, 0, "enqueue_step_terminated(%s): purging step transactions.\n", id);
  step->purgeTransActions();
  if (!is_queued(step)) {
    dprintfx(D_JOB, 0, "enqueue_step_terminated(%s): removing step from user and group notqueued queues.\n", id);
    remove_from_user_queues(step, false);
    // The step leaves for good here, so unlike the other paths no add_to_user follows.
    step->flags &= ~kMaxQueuedFlags;
  } else {
    dprintfx(D_JOB, 0, "enqueue_step_terminated(%s): removing step from user and group queues.\n", id);
    remove_from_user_queues(step, true);
    // Only a step that was counted on the queues has to be taken out of the count.
    unqueue_step(step);
  }
  step->user_rec->step_count--;
  step->group_rec->step_count--;
  dprintfx(D_JOB, 0, "enqueue_step_terminated(%s): removing step from schedd_steppath.\n", id);
  // The schedd's path must hold the step; a step without a schedd machine counts as the same
  // inconsistency and ends the daemon.
  if (step->schedd_machine == nullptr || !step->schedd_machine->schedd_steppath.dequeue(step))
    QUEUES_FATAL("Step %s not in schedd queue.", id);
  if (step->cm_job != nullptr) step->cm_job->job_terminated();
  // The step may cease to exist with this reference, so nothing in this method uses it afterwards.
  step->rel_ref(kFn);
}

// Undoes enqueue_step according to the current state, which must not have changed since. The user
// and group queues stay untouched and are the caller's task. HOLD, DEFERRED and NOTQUEUED steps
// come out as IDLE, ready to be enqueued again.
void cm::dequeue_step(cmStep* step) {
  const char* id = step->id().chars();
  dprintfx(D_FULLDEBUG, 0, "dequeue_step %s.\n", id);
  if (ob_manager != nullptr && is_torus_step(step)) ob_manager->decrementObJobCounts(step);
  if (step->on_recoverypath) recoverypath.dequeue(step);
  // Runs while the step still has the ids it was filed with; it changes neither them nor the
  // state, so the switch and the globalwait test see the same values.
  dequeue_step_reservation(step);

  switch (step->state) {
    case Step::IDLE:
      // Such a step would have been filed as NOTQUEUED, so it cannot be in the waiting queue that
      // is searched below.
      if (!is_queued(step)) QUEUES_FATAL("Step %s IDLE and QUEUED_STEP flag is not on.", id);
      // An idle step normally holds no machines; being on assignedqueue is what shows that some
      // are reserved for it.
      if (assignedqueue.dequeue(step)) {
        // The machines held for the step go back.
        step->decrement_count();
        step->removeMachines();
        step->run_machine_count = 0;
      }
      // The same test as in enqueue_step_idle, since a step with a reservation id was not put on
      // this path.
      if (uses_no_reservation(step)) {
        dprintfx(D_FULLDEBUG, 0, "Dequeue %s from globalwait queue\n", id);
        dequeue_globalwait(step);
      }
      remove_from_class_queue(step, step->class_rec->waiting_queue, "Step %s not in class queue.");
      change_steps_idle(step, -1);
      break;
    case Step::PENDING:
    case Step::STARTING:
    case Step::RESUME_PENDING: {
      // A step waiting to resume was filed without being counted idle, so it is not taken off that
      // count.
      if (step->state != Step::RESUME_PENDING) change_steps_idle(step, -1);
      // Without machines there is no first machine whose queue could hold the step.
      if (step->run_machine_count == 0) QUEUES_FATAL("No processors assigned to pending step %s", id);
      step->change_running_steps(-1);
      cmMachine* first = first_machine_of(step);
      // The null test comes first and leads to the same fatal end as a step missing from the
      // queue.
      if (first == nullptr || !first->dequeue_pending(step)) QUEUES_FATAL("Step %s not in pending queue.", id);
      break;
    }
    case Step::RUNNING:
    case Step::VACATE_PENDING: {
      if (step->run_machine_count == 0) QUEUES_FATAL("No processors assigned to running step %s", id);
      step->change_running_steps(-1);
      // The counterpart of the two increments in enqueue_step_running.
      step->user_rec->running_steps--;
      step->group_rec->running_count--;
      cmMachine* first = first_machine_of(step);
      if (first == nullptr || !first->dequeue_running(step)) QUEUES_FATAL("Step %s not in running queue.", id);
      break;
    }
    case Step::REMOVE_PENDING:
    case Step::COMPLETED:
    case Step::REMOVED:
    case Step::CANCELED:
    case Step::NOTRUN:
      if (!dequeue_completed(step)) QUEUES_FATAL("Step %s not in completed queue.", id);
      break;
    case Step::TERMINATED:
      QUEUES_FATAL("Step %s already terminated.", id);
    case Step::HOLD:
      if (!dequeue_hold(step)) QUEUES_FATAL("Step %s not in hold queue.", id);
      // enqueue_step refuses HOLD, so the step goes back to IDLE, and enqueue_step_idle reads the
      // hold flags again to decide whether it stays held.
      step->change_state(Step::IDLE);
      break;
    case Step::DEFERRED:
      if (!deferredqueue.dequeue(step)) QUEUES_FATAL("Step %s not in deferred queue.", id);
      step->change_state(Step::IDLE);
      break;
    case Step::NOTQUEUED:
      // Only uncounted steps may be NOTQUEUED; with the flag on, the user and group queues would
      // disagree with the state.
      if (is_queued(step)) QUEUES_FATAL("Step %s NOTQUEUED with QUEUED_STEP flag on.", id);
      remove_from_class_queue(step, step->class_rec->not_queued_queue, "Step %s not in class not queued queue.");
      // A step that was kept back has to be considered anew, so the next time it is filed as
      // waiting its class is marked for a rescan.
      step->cm_flags |= cmStep::CM_RESCAN;
      step->change_state(Step::IDLE);
      break;
    case Step::PREEMPT_PENDING:
      // Under backfill a step still being preempted gives back its unit of the running amounts
      // here, then leaves its path like a preempted one.
      if (scheduler_kind() == Scheduler::BACKFILL) step->change_running_steps(-1);
      [[fallthrough]];
    case Step::PREEMPTED:
      dequeue_preempted(step);
      break;
    default:
      break;
  }
}

void cm::dequeue_preempted(cmStep* step) {
  // Lowers the machines' counters before the path is known, which is sound because a step found on
  // neither path ends the daemon.
  change_preempted_initiators(step, -1, "void cm::dequeue_preempted(cmStep*)",
                              "dequeue_preempted: preempted_initiators decremented to %d on machine %s\n");
  // The system path is tried first. A miss there changes no user or group counter, so going on to
  // the user path is free of side effects.
  if (dequeue_systempreempted(step)) return;
  dprintfx(D_FULLDEBUG, 0, "dequeue_systempreempted returned 0, step not found\n");
  if (dequeue_userpreempted(step)) return;
  dprintfx(D_FULLDEBUG, 0, "dequeue_userpreempted returned 0, step not found\n");
  // A preempted step has to be on one of the two paths, since enqueue_step_preempted puts it on
  // one or terminates it.
  QUEUES_FATAL("Step %s not found in systempreempted or userpreempted queues.", step->id().chars());
}
