// cmMachine: the schedd side of the machine (connected, up, reset, down) and the verification of
// the schedd's steps after it sent all its jobs again.
#include <time.h>

#include "ReservationSync.h"
#include "SendAllJobs.h"
#include "cm.h"
#include "cmMachine.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/Log.h"

namespace {

const char kScheddUp[] = "void cmMachine::schedd_up()";
const char kScheddDown[] = "void cmMachine::schedd_down()";
const char kVerifyOn[] = "static void cmMachine::set_verify_on(cmStep*, void*, void*)";
const char kVerifyOff[] = "static void cmMachine::set_verify_off(cmStep*, void*, void*)";
const char kVerifySteps[] = "void cmMachine::verify_steps()";

// Schedds older than this know nothing of reservations.
constexpr int kFirstReservationVersion = 90;

// Pair each call with unlock_machine under the same caller text. The lines around p() let a
// D_LOCKING log show a thread that is stuck here: a request with no acquisition after it.
void lock_machine(cmMachine* machine, const char* caller) {
  dprintfx(D_LOCKING, 0, "%s: Requesting lock for machine %s.\n", caller, machine->name().chars());
  machine->machine_lock.p();
  dprintfx(D_LOCKING, 0, "%s: Acquired lock for machine %s.\n", caller, machine->name().chars());
}

void unlock_machine(cmMachine* machine, const char* caller) {
  machine->machine_lock.v();
  dprintfx(D_LOCKING, 0, "%s: Released lock for machine %s.\n", caller, machine->name().chars());
}

void lock_schedd_steppath(cmMachine* machine) {
  dprintfx(D_LOCKING, 0, " LOCK: Requested lock for schedd_steppath in cmMachine::schedd_down\n");
  machine->schedd_steppath.p();
  dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for schedd_steppath in cmMachine::schedd_down\n");
}

void unlock_schedd_steppath(cmMachine* machine) {
  machine->schedd_steppath.v();
  dprintfx(D_LOCKING, 0, " LOCK: Released lock for schedd_steppath in cmMachine::schedd_down\n\n");
}

// The user and group queues under D_QUEUE, headed by the line.
void show_user_and_group_queues(const char* heading) {
  if (!dprintf_flag_is_set(D_QUEUE, 0) || cm::thecm == nullptr) return;
  dprintfx(D_QUEUE, 0, "%s", heading);
  dprintfx(D_QUEUE, 0, "\n");
  cm::thecm->show_queues_usergroup();
  dprintfx(D_QUEUE, 0, "\n");
}

// The states in which a step holds or is about to hold its machines: a schedd going down does not
// move such a step.
bool holds_machines(Step::state_code state) {
  return state == Step::PENDING || state == Step::STARTING || state == Step::RUNNING ||
         state == Step::VACATE_PENDING;
}

int now() { return static_cast<int>(time(nullptr)); }

}  // namespace

void cmMachine::set_connected(int on) {
  if (on) {
    set_flag(CONNECTED);
  } else {
    clear_flag(CONNECTED);
  }
}

// A machine that is already connected just gets SCHEDD_CONTACTED. On first contact it is marked
// connected, and if schedd_state() is 0 schedd_reset runs as well, which needs the queues lock
// around it.
void cmMachine::schedd_up() {
  lock_machine(this, kScheddUp);
  set_flag(SCHEDD_CONTACTED);
  if (!has_flag(CONNECTED)) {
    if (schedd_state() != 0) {
      set_connected(1);
    } else {
      // queues_lock comes before machine_lock: give the machine up, take both, look again.
      unlock_machine(this, kScheddUp);
      UpdateQueuesGuard queues("schedd_up");
      lock_machine(this, kScheddUp);
      // Another thread may have connected the machine while it was given up. Repeating both tests
      // keeps the reset from running a second time for the same contact.
      if (!has_flag(CONNECTED)) {
        set_connected(1);
        if (schedd_state() == 0) schedd_reset();
      }
    }
  }
  unlock_machine(this, kScheddUp);
}

// Call with machine_lock held and the queues guard around it, as schedd_up and scheddInfo do. The
// steps known so far are marked CM_VERIFY and the schedd is asked for all its jobs; verify_steps
// later terminates the steps that still carry the mark.
void cmMachine::schedd_reset() {
  if (!has_flag(SCHEDD_UP)) dprintfx(D_ALWAYS, 0, "Schedd on machine %s is up\n", name().chars());
  set_flag(SCHEDD_UP);
  set_schedd_state(0);
  set_time_stamp(now());
  // The flag allows one send-all at a time. It is cleared by verify_steps when it is done, or by
  // check_schedd when the schedd is not up; a reset before that leaves the marks as they are.
  if (!has_flag(VERIFY_SCHEDD_STEPS)) {
    set_flag(VERIFY_SCHEDD_STEPS);
    // The marks go on before the command is queued, so that a step reported in answer to it cannot
    // be marked afterwards and then be taken for missing.
    schedd_steppath.scan(set_verify_on, nullptr, nullptr);
    queueStreamSchedd(new SendAllJobsCommand(this));
  } else {
    dprintfx(D_ALWAYS, 0, "New Send All Command not queued for machine %s because one is already active.\n",
             name().chars());
  }
  if (getLastKnownVersion() < kFirstReservationVersion) {
    dprintfx(D_ALWAYS, 0, "SendAllReservations will not be sent to backlevel Schedd on %s.\n", name().chars());
  } else {
    queueStreamSchedd(new SendAllReservationsOutboundTransaction());
  }
}

// Enter with machine_lock held. It is given up for the walk and taken again before returning, so a
// caller must not rely on machine state it read before the call. Each step visited gets
// SCHEDD_DOWN; queued steps that hold no machines are also dequeued and enqueued again with that
// flag set.
void cmMachine::schedd_down() {
  if (has_flag(SCHEDD_UP)) dprintfx(D_ALWAYS, 0, "Schedd on machine %s is down\n", name().chars());
  clear_flag(SCHEDD_UP);
  set_schedd_state(7);
  reservation_sync::forget(name());
  unlock_machine(this, kScheddDown);
  show_user_and_group_queues("User and group queues before remove from system queues\n");

  lock_schedd_steppath(this);
  BTreeManager<cmStep, cmStep>::Path& path = schedd_steppath.member_path;
  cmStep* step = static_cast<cmStep*>(schedd_steppath.tree_path.locate_first(path));
  while (step != nullptr) {
    Step::writeLock(step, kScheddDown);
    step->flags |= Step::SCHEDD_DOWN;
    // A queued step in RUNNING keeps its place, and a step without CM_QUEUED_STEP has no place to
    // give up: both get the flag and nothing more.
    if (!(step->cm_flags & cmStep::CM_QUEUED_STEP) || holds_machines(step->state)) {
      Step::unlock(step, kScheddDown);
      dprintfx(D_FULLDEBUG, 0, "Schedd is down for step %s, but no need to requeue step.\n", step->id().chars());
      step = static_cast<cmStep*>(schedd_steppath.tree_path.locate_next(path));
      continue;
    }
    // The tree is given up while the step moves between queues, which may take it out of this
    // tree: both the step and the one to go on with are held by a reference meanwhile.
    cmStep* following = static_cast<cmStep*>(schedd_steppath.tree_path.locate_next(path));
    if (following != nullptr) following->get_ref(kScheddDown);
    step->get_ref(kScheddDown);
    unlock_schedd_steppath(this);
    dprintfx(D_FULLDEBUG, 0, "Moving step %s because schedd is down.\n", step->id().chars());
    // The step's write lock is kept from the flag change through both calls, so no other user of
    // that lock finds the step between two queues.
    cm::thecm->dequeue_step(step);
    cm::thecm->enqueue_step(step);
    Step::unlock(step, kScheddDown);
    // The reference goes after the unlock; dropped earlier, it could leave the unlock working on a
    // step that is gone.
    step->rel_ref(kScheddDown);
    lock_schedd_steppath(this);
    step = nullptr;
    if (following != nullptr) {
      // The path describes the tree as it was before the unlock, so the saved step is looked up
      // afresh, which also sets the path for the next locate_next.
      cmStep* found = schedd_steppath.do_find(path, following);
      if (found != nullptr) found->rel_ref(kScheddDown);
      following->rel_ref(kScheddDown);
      step = found;
    }
  }
  unlock_schedd_steppath(this);

  show_user_and_group_queues("User and group queues after remove from system queues\n");
  lock_machine(this, kScheddDown);
}

// Returns 1 while the schedd is up. Otherwise it calls the verification off and returns 0: without
// the flag the next schedd_reset can start a new round, and without the marks verify_steps finds
// nothing to terminate.
int cmMachine::check_schedd() {
  MachineLockGuard hold(this, "int cmMachine::check_schedd()");
  if (has_flag(SCHEDD_UP)) return 1;
  clear_flag(VERIFY_SCHEDD_STEPS);
  schedd_steppath.scan(set_verify_off, nullptr, nullptr);
  return 0;
}

void cmMachine::set_verify_on(cmStep* step, void* unused1, void* unused2) {
  // The two extra scan arguments must be null here; a value in either means the callback was
  // passed to the wrong scan.
  if (step == nullptr || unused1 != nullptr || unused2 != nullptr) {
    QM_EXCEPT("Invalid entry to set_verify_on (%p %p %p).", static_cast<void*>(step), unused1, unused2);
  }
  StepLockGuard hold(step, StepLockGuard::WRITE, kVerifyOn);
  step->cm_flags |= cmStep::CM_VERIFY;
}

void cmMachine::set_verify_off(cmStep* step, void* unused1, void* unused2) {
  if (step == nullptr || unused1 != nullptr || unused2 != nullptr) {
    QM_EXCEPT("Invalid entry to set_verify_off (%p %p %p).", static_cast<void*>(step), unused1, unused2);
  }
  StepLockGuard hold(step, StepLockGuard::WRITE, kVerifyOff);
  step->cm_flags &= ~cmStep::CM_VERIFY;
}

// Scan callback for verify_steps, with its vector as list. Each marked step goes in with a
// reference, which verify_steps releases, so the entry stays valid once the scan has moved on.
void cmMachine::add_verify_steps(cmStep* step, void* list, void* unused) {
  if (step == nullptr || list == nullptr || unused != nullptr) {
    QM_EXCEPT("Invalid entry to add_verify_steps (%p %p %p).", static_cast<void*>(step), list, unused);
  }
  if (!(step->cm_flags & cmStep::CM_VERIFY)) return;
  step->get_ref("static void cmMachine::add_verify_steps(cmStep*, void*, void*)");
  static_cast<Vector<cmStep*>*>(list)->insert(step);
}

// Works in two passes because moving a step between queues may take it out of the tree being
// scanned: the marked steps are collected first and then handled outside the scan.
void cmMachine::verify_steps() {
  Vector<cmStep*> marked(0, 5);
  schedd_steppath.scan(add_verify_steps, &marked, nullptr);
  for (int i = 0; i < marked.size(); ++i) {
    cmStep* step = marked[i];
    {
      StepLockGuard hold(step, StepLockGuard::WRITE, kVerifySteps);
      // Tested again under the step's lock, since the mark may have been removed after the scan
      // collected the step.
      if (step->cm_flags & cmStep::CM_VERIFY) {
        cm::thecm->dequeue_step(step);
        // The state changes between the two calls, so that the step leaves its queue under the old
        // state and is entered under the new one.
        step->change_state(Step::TERMINATED);
        cm::thecm->enqueue_step(step);
      }
    }
    step->rel_ref(kVerifySteps);
  }
  MachineLockGuard hold(this, kVerifySteps);
  // Cleared last, so that schedd_reset does not begin another round of marking while this one
  // still works through its list.
  clear_flag(VERIFY_SCHEDD_STEPS);
}
