// cmReservation: construction, the reserved machines, the owner's counts and the text form.
#include "cmReservation.h"

#include <ctime>
#include <memory>
#include <vector>

#include "GroupRec.h"
#include "Hard.h"
#include "JobStartPreemptCollection.h"
#include "ResourceUpdatingContainer.h"
#include "UserRec.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/DebugFlags.h"
#include "qm/Mailer.h"
#include "qm/Log.h"
#include "qm/TracedLock.h"

// Keeps the manager's side of a reservation: the machines it covers, the steps bound to it and its
// share in the counts of cluster, user and group. Machines are held as names, in resnodespath and
// as bits; bound steps as names and on a waiting or a running tree. enqueue_reservation files a
// reservation by its state and binds the steps that waited for it, and setReservationStatus does
// the work a new state calls for. addMachine and removeMachine give up the reservation's lock
// before they turn to the machine's. initializeCM counts a reservation in, and CANCEL or COMPLETE
// counts it out.
int cmReservation::cur_total_reservations = 0;

namespace {

// The detail level: D_RESERVATION with bit 26 of the flag set's low word.
constexpr DebugMask kDetail = D_RESERVATION | 0x4000000ULL;

// Compares exactly and returns the first match, or -1 if the name is absent. The position holds
// good only while the caller keeps the reservation locked, since a removal shifts the names behind
// it.
int name_position(Vector<string>& names, const string& name) {
  for (int i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return -1;
}

// The steps of a step path in its order, each with a reference the caller releases; the path's
// read lock is held (traced under its name) while they are copied.
std::vector<cmStep*> referenced_members(BTreeManager<cmStep, cmStep>& path, const char* name, const char* caller) {
  std::vector<cmStep*> steps;
  TracedLock hold(path, name, caller, TracedLock::READ);
  BTreeManager<cmStep, cmStep>::Path cursor(0, 5);
  for (void* e = path.tree_path.locate_first(cursor); e != nullptr; e = path.tree_path.locate_next(cursor)) {
    cmStep* step = static_cast<cmStep*>(e);
    // Taken before the path's lock goes, so the step stays valid even if another thread takes it
    // off the path right afterwards.
    step->get_ref(caller);
    steps.push_back(step);
  }
  return steps;
}

// Files the step on the path unless it is there already (the lookup's reference goes back then);
// whether it was filed now.
bool file_once(BTreeManager<cmStep, cmStep>& path, cmStep* step) {
  if (cmStep* present = path.find(step)) {
    present->rel_ref(nullptr);
    return false;
  }
  path.enqueue(step, nullptr);
  return true;
}

}  // namespace

// Waiting steps are ordered by step_prio_compare, running ones by step_compare and machines by
// their index. A new object is in none of the reservation counts until initializeCM runs.
cmReservation::cmReservation()
    : reswaitpath(step_prio_compare),
      resrunningstepspath(step_compare),
      resnodespath(cmMachine::machine_index_compare) {
  dprintfx(D_RESERVATION, 0, "RES: A new cmReservation object has been created.\n");
}

// Takes over the base part of a received reservation. The three trees start empty, so a machine
// name that came with it has no entry in resnodespath until addMachine is called for the machine.
cmReservation::cmReservation(const Reservation& received)
    : Reservation(received),
      reswaitpath(step_prio_compare),
      resrunningstepspath(step_compare),
      resnodespath(cmMachine::machine_index_compare) {
  dprintfx(D_RESERVATION, 0, "RES: A new cmReservation object has been created.\n");
}

// No counts change here. They go down in setReservationStatus, when the reservation is cancelled
// or completed.
cmReservation::~cmReservation() {
  dprintfx(D_RESERVATION, 0, "RES: cmReservation destructor entered for %s.\n", reservation_id().chars());
}

// Enters the machine in the name list, the node tree and the bitmap, and then enters the
// reservation on the machine. The list and the tree are checked separately, because a name can be
// listed before its machine object is known. A second call for the same machine adds nothing.
void cmReservation::addMachine(cmMachine* machine) {
  static const char kFn[] = "void cmReservation::addMachine(cmMachine*)";
  const char* id = reservation_id().chars();
  if (machine == nullptr) {
    dprintfx(D_RESERVATION, 0, "RES: cmReservation::addMachine: reservation %s: cm_machine==NULL\n", id);
    return;
  }
  const char* name = machine->name().chars();
  // Carries out of the locked block which of the two follow-ups on the machine is due.
  bool enqueued_now = false;
  {
    // Covers the reservation's own fields only. The block ends before machine_lock is taken, so
    // this method does not hold both locks at once.
    ReservationLock hold(*this, kFn, ReservationLock::WRITE);
    Vector<string>& names = reserved_nodes();
    if (name_position(names, machine->name()) < 0) {
      names.insert(machine->name());
      dprintfx(D_RESERVATION, 0,
               "RES: cmReservation::addMachine: %s has been added to reserved_nodes of reservation %s.\n", name, id);
    }
    if (cmMachine* present = resnodespath.find(machine)) {
      dprintfx(kDetail, 0,
               "RES: cmReservation::addMachine: %s (index %d)  was already enqueued to resnodespath of reservation "
               "%s.\n",
               name, machine->index, id);
      present->rel_ref(nullptr);
    } else {
      int inserted = resnodespath.enqueue(machine, nullptr);
      // Set only along with the tree entry, so that bitmap and tree name the same machines.
      // cmMachine::availableForReservation tests this bit.
      reservation_bitmap += machine->index;
      enqueued_now = true;
      dprintfx(kDetail, 0,
               "RES: cmReservation::addMachine: %s (index %d)  has been enqueued to resnodespath of reservation "
               "%s(%s).\n",
               name, machine->index, id, inserted ? "OK" : "FAILED");
    }
  }
  if (enqueued_now) {
    // addReservation takes machine_lock and refreshes the derived values itself, so nothing is
    // left to do.
    machine->addReservation(this);
    return;
  }
  // The machine had the reservation already, but its state or times may have changed since, so the
  // values derived from them are worked out again. resetReservationValues expects the lock to be
  // held.
  machine->machine_lock.p();
  machine->resetReservationValues();
  machine->machine_lock.v();
}

// A null entry is only logged by addMachine, and the rest are still added.
void cmReservation::addMachines(SimpleVector<cmMachine*>& machines) {
  for (int i = 0; i < machines.size(); ++i) addMachine(machines[i]);
}

// Turns names into machines. A name the machine table does not know is kept as a bare name,
// without a tree entry or a bit. If it is still unknown at setup, setup_machines reports it as
// RES_NOT_IN_MACHINE_LIST.
void cmReservation::addMachines(Vector<string>& names) {
  for (int i = 0; i < names.size(); ++i) {
    string name = names[i];
    Machine* found = Machine::find_machine(const_cast<char*>(name.chars()));
    if (found != nullptr) {
      addMachine(static_cast<cmMachine*>(found));
      // The lookup's reference is given back only when addMachine is done with the machine.
      found->rel_ref(nullptr);
      continue;
    }
    ReservationLock hold(*this, "void cmReservation::addMachines(Vector<string>&)", ReservationLock::WRITE);
    reserved_nodes().insert(name);
  }
}

// Undoes addMachine: the tree entry and the bit go, and the machine drops the reservation. If
// keep_name is not 0, the name stays in reserved_nodes. A machine whose name is not listed is left
// alone altogether, so the name must not be removed ahead of this call.
void cmReservation::removeMachine(cmMachine* machine, int keep_name) {
  static const char kFn[] = "void cmReservation::removeMachine(cmMachine*, int)";
  const char* id = reservation_id().chars();
  if (machine == nullptr) {
    dprintfx(D_RESERVATION, 0, "RES: cmReservation::removeMachine: reservation %s: cm_machine==NULL\n", id);
    return;
  }
  const char* name = machine->name().chars();
  cmMachine* found = nullptr;
  {
    ReservationLock hold(*this, kFn, ReservationLock::WRITE);
    Vector<string>& names = reserved_nodes();
    int position = name_position(names, machine->name());
    if (position < 0) {
      dprintfx(D_RESERVATION, 0,
               "RES: cmReservation::removeMachine: %s is not found in reserved_nodes of reservation %s.\n", name, id);
      return;
    }
    if (keep_name == 0) {
      names.remove(position);
      dprintfx(D_RESERVATION, 0,
               "RES: cmReservation::removeMachine: %s has been removed from reserved_nodes of reservation %s.\n",
               name, id);
    }
    // The reference from this lookup is kept on purpose: the machine is still needed after the
    // dequeue, when the tree no longer holds it.
    found = resnodespath.find(machine);
    if (found != nullptr) {
      reservation_bitmap -= machine->index;
      int removed = resnodespath.dequeue(machine);
      dprintfx(kDetail, 0,
               "RES: cmReservation::removeMachine: %s (index %d)  has been dequeued from resnodespath of "
               "reservation %s(%s).\n",
               name, machine->index, id, removed ? "OK" : "FAILED");
    }
  }
  // Runs after the reservation's lock is released, because removeReservation takes machine_lock.
  // found is null for a machine that was listed by name only.
  if (found != nullptr) {
    found->removeReservation(this);
    found->rel_ref(nullptr);
  }
}

void cmReservation::removeMachines(SimpleVector<cmMachine*>& machines) {
  for (int i = 0; i < machines.size(); ++i) removeMachine(machines[i], 0);
}

// Takes the reservation off its machines but leaves the names in place, as keep_name is 1, so the
// list still tells which machines were reserved.
void cmReservation::removeAllMachines() {
  Vector<string> names(0, 5);
  {
    ReservationLock hold(*this, "void cmReservation::removeAllMachines()", ReservationLock::READ);
    // A copy is needed because removeMachine takes the write lock itself, once for each machine.
    names = reserved_nodes();
  }
  for (int i = names.size() - 1; i >= 0; --i) {
    Machine* found = Machine::find_machine(const_cast<char*>(names[i].chars()));
    if (found == nullptr) continue;
    removeMachine(static_cast<cmMachine*>(found), 1);
    found->rel_ref(nullptr);
  }
}

// The order matters: removeMachine returns early for a name that is not listed, so the old
// machines have to be released before the names are cleared, and the new ones are added last.
void cmReservation::replaceMachines(SimpleVector<cmMachine*>& machines) {
  removeAllMachines();
  {
    ReservationLock hold(*this, "void cmReservation::replaceMachines(SimpleVector<cmMachine*>&)",
                         ReservationLock::WRITE);
    reserved_nodes().clear();
  }
  addMachines(machines);
}

// Files a step by its state: idle-like on reswaitpath, running-like on resrunningstepspath, others
// on neither. The step must already carry this reservation's id, or it is turned away. Filing a
// step again in the same state changes nothing, since the name list and the trees are both checked
// first.
void cmReservation::enqueue_step(cmStep* step) {
  static const char kFn[] = "void cmReservation::enqueue_step(cmStep*)";
  const char* id = reservation_id().chars();
  if (step == nullptr) {
    dprintfx(D_RESERVATION, 0, "RES: cmReservation::enqueue_step: reservation %s: cm_step==NULL\n", id);
    return;
  }
  const char* step_id = step->id().chars();
  if (step->reservation_id != reservation_id()) {
    dprintfx(D_RESERVATION, 0,
             "RES: cmReservation::enqueue_step: %s has reservation_id %s and does not belong to reservation %s.\n",
             step_id, step->reservation_id.chars(), id);
    return;
  }
  ReservationLock hold(*this, kFn, ReservationLock::WRITE);
  Vector<string>& bound = bound_steps();
  const int position = name_position(bound, step->id());
  if (position < 0) {
    bound.insert(step->id());
    dprintfx(D_RESERVATION, 0, "RES: cmReservation::enqueue_step: %s has been added to bound_steps of reservation %s.\n",
             step_id, id);
  } else if (step->state == Step::TERMINATED) {
    // A listed step that has terminated loses its name here, and the method ends without touching
    // the trees. Taking it off its tree is the work of dequeue_step, which has to come first,
    // because it returns early once the name is gone.
    bound.remove(position);
    dprintfx(D_RESERVATION, 0,
             "RES: cmReservation::enqueue_step: %s has been removed from bound_steps of reservation %s.\n", step_id, id);
    return;
  }
  if (step->isIdleLike()) {
    if (file_once(reswaitpath, step)) {
      dprintfx(kDetail, 0, "RES: cmReservation::enqueue_step: %s has been enqueued to reswaitpath of reservation %s.\n",
               step_id, id);
    }
  } else if (step->isRunningLike()) {
    if (file_once(resrunningstepspath, step)) {
      dprintfx(kDetail, 0,
               "RES: cmReservation::enqueue_step: %s has been enqueued to resrunningstepspath of reservation %s.\n",
               step_id, id);
    }
  } else {
    dprintfx(kDetail, 0,
             "RES: cmReservation::enqueue_step: %s (STATE:%s) has not been enqueued to any queue of reservation %s.\n",
             step_id, step->stateName(), id);
  }
}

// Takes the step off the tree that fits its present state, so it has to run before the state
// changes: a step already turned from idle to running would be looked for on the wrong tree. The
// name stays in bound_steps, so the step remains bound while it moves from one tree to the other.
void cmReservation::dequeue_step(cmStep* step) {
  static const char kFn[] = "void cmReservation::dequeue_step(cmStep*)";
  const char* id = reservation_id().chars();
  if (step == nullptr) {
    dprintfx(D_RESERVATION, 0, "RES: cmReservation::dequeue_step: reservation %s: cm_step==NULL\n", id);
    return;
  }
  const char* step_id = step->id().chars();
  if (step->reservation_id != reservation_id()) {
    dprintfx(D_RESERVATION, 0,
             "RES: cmReservation::dequeue_step: %s has reservation_id %s and does not belong to reservation %s.\n",
             step_id, step->reservation_id.chars(), id);
    return;
  }
  ReservationLock hold(*this, kFn, ReservationLock::WRITE);
  if (name_position(bound_steps(), step->id()) < 0) {
    dprintfx(D_RESERVATION, 0, "RES: cmReservation::dequeue_step: %s is not found in bound_steps of reservation %s.\n",
             step_id, id);
    return;
  }
  if (step->isIdleLike()) {
    if (reswaitpath.dequeue(step)) {
      dprintfx(kDetail, 0, "RES: cmReservation::dequeue_step: %s has been dequeued from reswaitpath of reservation %s.\n",
               step_id, id);
    }
  } else if (resrunningstepspath.dequeue(step)) {
    dprintfx(kDetail, 0,
             "RES: cmReservation::dequeue_step: %s has been dequeued from resrunningstepspath of reservation %s.\n",
             step_id, id);
  }
}

// The order is fixed. The id comes first, because enqueue_step turns away a step with another id;
// then the step is filed; sendJobBindInfo follows when the step's fields have their final values.
void cmReservation::bind_step(cmStep* step) {
  if (step == nullptr) {
    dprintfx(D_RESERVATION, 0, "RES: cmReservation::bind_step: reservation %s: cm_step==NULL\n",
             reservation_id().chars());
    return;
  }
  dprintfx(D_RESERVATION, 0, "RES: cmReservation::bind_step: Bind step %s to reservation %s.\n", step->id().chars(),
           reservation_id().chars());
  step->reservation_id = reservation_id();
  // The request has been met. Left in place, it would still match this reservation in the search
  // of orphanpath that enqueue_reservation makes.
  step->requested_reservation_id = string("");
  enqueue_step(step);
  sendJobBindInfo(step);
}

// Drops the name from bound_steps and nothing else. The trees and the step's own reservation_id
// are left to the caller, and a dequeue_step has to come before this call, since it looks for the
// name.
void cmReservation::unbind_step(cmStep* step) {
  static const char kFn[] = "void cmReservation::unbind_step(cmStep*)";
  if (step == nullptr) return;
  ReservationLock hold(*this, kFn, ReservationLock::WRITE);
  Vector<string>& bound = bound_steps();
  const int position = name_position(bound, step->id());
  if (position < 0) {
    dprintfx(D_RESERVATION, 0, "RES: cmReservation::unbind_step: %s is not found in bound_steps of reservation %s.\n",
             step->id().chars(), reservation_id().chars());
    return;
  }
  bound.remove(position);
  dprintfx(D_RESERVATION, 0, "RES: cmReservation::unbind_step: %s has been removed from bound_steps of reservation %s.\n",
           step->id().chars(), reservation_id().chars());
}

// Works in two phases. Under the reservation's lock both trees are copied and the names cleared;
// then, with that lock released, each step is handled under its own write lock. Waiting steps are
// queued anew by the manager, while running ones are not requeued and only lose their id.
void cmReservation::unbind_all_steps() {
  static const char kFn[] = "void cmReservation::unbind_all_steps()";
  dprintfx(D_RESERVATION, 0,
           "RES: cmReservation::unbind_all_steps: Unbind all steps from reservation %s. reswaitpath.count()=%d, "
           "resrunningstepspath.count()=%d.\n",
           reservation_id().chars(), reswaitpath.count(), resrunningstepspath.count());
  std::vector<cmStep*> waiting, running;
  {
    ReservationLock hold(*this, kFn, ReservationLock::WRITE);
    // Copies are needed because the loops below take entries off these same trees.
    waiting = referenced_members(reswaitpath, "reswaitpath.lock", kFn);
    running = referenced_members(resrunningstepspath, "resrunningstepspath.lock", kFn);
    // From here on dequeue_step stops at its name check for these steps, so it is the direct
    // dequeue calls in the loops that empty the trees.
    bound_steps().clear();
  }
  cm* central = cm::thecm;
  for (cmStep* step : waiting) {
    {
      StepLockGuard lock(step, StepLockGuard::WRITE, kFn);
      dprintfx(D_RESERVATION, 0, "RES: cmReservation::unbind_all_steps: Step %s (STATE:%s) is in reswaitpath\n",
               step->id().chars(), step->stateName());
      // The step leaves the manager's queues while it still has the old id and enters them again
      // without one, so the id does not change while the step is queued.
      central->dequeue_step(step);
      step->reservation_id = string("");
      central->enqueue_step(step);
      sendJobBindInfo(step);
    }
    reswaitpath.dequeue(step);
    // Stands outside the inner block, so that the step's lock is released before the reference
    // that keeps the step alive.
    step->rel_ref(kFn);
  }
  for (cmStep* step : running) {
    {
      StepLockGuard lock(step, StepLockGuard::WRITE, kFn);
      dprintfx(D_RESERVATION, 0, "RES: cmReservation::unbind_all_steps: Step %s (STATE:%s) in resrunningstepspath\n",
               step->id().chars(), step->stateName());
      step->reservation_id = string("");
      sendJobBindInfo(step);
    }
    resrunningstepspath.dequeue(step);
    step->rel_ref(kFn);
  }
}

// Links the reservation to its schedd's machine and to the records of its owner and group, then
// counts it in. It should run once for a reservation, because a second call would count it again;
// the matching decrements are in setReservationStatus.
void cmReservation::initializeCM(UserRec* user, GroupRec* group) {
  Machine* schedd = Machine::get_machine(schedd_host().chars());
  schedd_machine = schedd;
  // The machine table keeps the machine; the lookup's reference goes back.
  if (schedd != nullptr) schedd->rel_ref(nullptr);
  // A record passed in is used as it is, and a null one is looked up by name. If the lookup fails
  // as well, the record stays null, which is why later code tests it before touching its count.
  user_rec = user != nullptr ? user : cm::thecm->do_get_user(const_cast<char*>(owner().chars()));
  group_rec = group != nullptr ? group : cm::thecm->do_get_group(const_cast<char*>(this->group().chars()));
  // The cluster total goes up even when there is no user or group record, and it is brought down
  // on the same terms.
  ++cur_total_reservations;
  if (user_rec != nullptr) ++user_rec->cur_total_reservations;
  if (group_rec != nullptr) ++group_rec->cur_total_reservations;
  dprintfx(D_RESERVATION, 0,
           "RES: Adding reservation %s: schedd=%s; cur_total_reservations = %d for cluster, %d for User %s, %d for "
           "Group %s\n",
           reservation_id().chars(), schedd != nullptr ? schedd->name().chars() : schedd_host().chars(),
           cur_total_reservations, user_rec != nullptr ? user_rec->cur_total_reservations : 0, owner().chars(),
           group_rec != nullptr ? group_rec->cur_total_reservations : 0, this->group().chars());
}

void cmReservation::to_string(string& text) {
  Reservation::to_string(text);
  // The array from output_vector belongs to this method, which copies it into the text before the
  // delete[]. A null array is shown as an empty bitmap.
  char* bits = reservation_bitmap.output_vector();
  text += "\t RES: reservation_bitmap = " + string(bits != nullptr ? bits : "") + "\n";
  delete[] bits;
  text += "\t RES: resnodespath.count() = " + string(resnodespath.count()) + "\n";
  text += "\t RES: reswaitpath.count() = " + string(reswaitpath.count()) + "\n";
  text += "\t RES: resrunningstepspath.count() = " + string(resrunningstepspath.count()) + "\n";
}

// Enters a reservation with the manager: on global_reservation_path, on the queue of its state,
// and then with the steps on orphanpath that name it. With resetModes set, modes that no longer
// suit the state are switched off, and the result tells whether that happened. A reservation that
// is already filed is only logged, and the rest still runs.
bool enqueue_reservation(cmReservation* reservation, bool resetModes) {
  static const char kFn[] = "bool enqueue_reservation(cmReservation*, bool)";
  cm* central = cm::thecm;
  string id = reservation->reservation_id();
  if (central->global_reservation_path.enqueue(reservation, &id)) {
    dprintfx(D_RESERVATION, 0, "RES:%s: Reservation %s has been added to global_reservation_path.\n", kFn, id.chars());
  } else {
    dprintfx(D_ALWAYS, 0, "RES:%s: Reservation %s is already on global_reservation_path.\n", kFn, id.chars());
  }

  // The queue of its state (the lines name the queue in lower case).
  const int state = reservation->state();
  // Kept from before the switch, which may change the mode. It decides whether a mail is due and
  // names the former mode in it.
  const int old_mode = reservation->mode();
  const long long now = time(nullptr);
  bool changed = false;
  // A refused enqueue only changes the log line and does not stop the work that follows.
  auto onto = [&](cmTimeDelayQueue& queue, const char* name) {
    if (queue.enqueue(reservation)) {
      dprintfx(D_RESERVATION, 0, "RES:%s: Reservation %s has been added to %s.\n", kFn, id.chars(), name);
    } else {
      dprintfx(D_ALWAYS, 0, "RES:%s: Reservation %s is already on %s.\n", kFn, id.chars(), name);
    }
  };
  auto to_default = [&] {
    reservation->setModeRemoveOnIdle(0);
    reservation->setModeShared(0);
    changed = true;
  };
  // A test with this mask is true if SHARED, REMOVE_ON_IDLE or both are set.
  const int either = Reservation::MODE_SHARED | Reservation::MODE_REMOVE_ON_IDLE;
  switch (state) {
    case Reservation::WAITING:
      onto(central->reservationsetupqueue, "reservationsetupqueue");
      // A waiting reservation loses its modes only once its setup time has come. With SHARED set
      // and a setup time of 1000, a now of 1200 clears the mode, while a now of 900 leaves it
      // alone.
      if (resetModes && now >= reservation->setup_time() && (reservation->mode() & either) != 0) {
        dprintfx(D_RESERVATION, 0,
                 "RES:%s: Resetting reservation mode to DEFAULT for reservation %s in %s state whose setup time has "
                 "already passed.\n",
                 kFn, id.chars(), reservation_state(state));
        to_default();
      }
      break;
    case Reservation::SETUP:
      onto(central->reservationstartqueue, "reservationstartqueue");
      // No clock test is needed here, unlike for WAITING, because setup has already begun.
      if (resetModes && (reservation->mode() & either) != 0) {
        dprintfx(D_RESERVATION, 0, "RES:%s: Resetting reservation mode to DEFAULT for reservation %s in %s state.\n",
                 kFn, id.chars(), reservation_state(state));
        to_default();
      }
      break;
    case Reservation::ACTIVE:
    case Reservation::ACTIVE_SHARED:
      // An active reservation is filed twice: on the path of the active ones and on the queue for
      // its end.
      if (central->active_reservation_path.enqueue(reservation, reservation)) {
        dprintfx(D_RESERVATION, 0, "RES:%s: Reservation %s has been added to active_reservation_path.\n", kFn,
                 id.chars());
      } else {
        dprintfx(D_ALWAYS, 0, "RES:%s: Reservation %s is already on active_reservation_path.\n", kFn, id.chars());
      }
      onto(central->reservationendqueue, "reservationendqueue");
      if (resetModes) {
        // The two modes are handled one by one here. REMOVE_ON_IDLE goes in both active states,
        // but SHARED has to stay for a reservation that is ACTIVE_SHARED, so it is cleared only in
        // the state ACTIVE.
        if (reservation->mode() & Reservation::MODE_REMOVE_ON_IDLE) {
          dprintfx(D_RESERVATION, 0, "RES:%s: Disabling REMOVE_ON_IDLE mode for reservation %s in %s state.\n", kFn,
                   id.chars(), reservation_state(state));
          reservation->setModeRemoveOnIdle(0);
          changed = true;
        }
        if (state == Reservation::ACTIVE && (reservation->mode() & Reservation::MODE_SHARED)) {
          dprintfx(D_RESERVATION, 0, "RES:%s: Disabling SHARED mode for reservation %s in %s state.\n", kFn,
                   id.chars(), reservation_state(Reservation::ACTIVE));
          reservation->setModeShared(0);
          changed = true;
        }
      }
      break;
    default:  // CANCEL, COMPLETE and anything else: only global_reservation_path
      break;
  }
  {
    // modeResetMail reads the reservation's fields without a lock of its own, so the read lock is
    // held around it. A mode that ends up as it was sends no mail.
    Reservation::ReservationLock hold(*reservation, kFn, Reservation::ReservationLock::READ);
    if (reservation->mode() != old_mode) reservation->modeResetMail(old_mode);
  }

  // The steps that wait for this reservation: collected first (each with a reference), then
  // rebound one at a time under its own lock.
  std::vector<cmStep*> waiting;
  {
    TracedLock hold(central->orphanpath, "orphanpath", kFn, TracedLock::READ);
    BTreeManager<cmStep, cmStep>::Path cursor(0, 5);
    BTreeManager<cmStep, cmStep>& orphans = central->orphanpath;
    for (void* e = orphans.tree_path.locate_first(cursor); e != nullptr; e = orphans.tree_path.locate_next(cursor)) {
      cmStep* step = static_cast<cmStep*>(e);
      // A step qualifies if it carries this id already or has only asked for it.
      if (step->reservation_id != id && step->requested_reservation_id != id) continue;
      // Taken while orphanpath is locked, so the step stays valid until the loop below has rebound
      // it and gives the reference back.
      step->get_ref(kFn);
      waiting.push_back(step);
    }
  }
  // Read once, so that the dumps before and after a binding come in pairs even if the flag changes
  // meanwhile.
  const bool tracing = dprintf_flag_is_set(D_QUEUE, 0);
  for (cmStep* step : waiting) {
    {
      StepLockGuard lock(step, StepLockGuard::WRITE, kFn);
      const char* step_id = step->id().chars();
      if (central->orphanpath.dequeue(step)) {
        dprintfx(D_RESERVATION, 0, "RES:%s: Step %s has been removed from the orphanpath.\n", kFn, step_id);
      }
      if (tracing) {
        dprintfx(D_QUEUE, 0, "RES:%s: Binding step %s to reservation %s.\n", kFn, step_id, id.chars());
        dprintfx(D_QUEUE, 0, "\n");
        dprintfx(D_QUEUE, 0, "\tQueues before dequeue step:\n");
        dprintfx(D_QUEUE, 0, "\n");
        central->show_queues(step);
      }
      // Off orphanpath already; the dequeue finds the reservation by now and takes the step off
      // nothing of it, the enqueue binds it.
      central->refile_binding(step, [](cmStep*) {});
      if (tracing) {
        dprintfx(D_QUEUE, 0, "RES:%s: Binding step %s to reservation %s.\n", kFn, step_id, id.chars());
        dprintfx(D_QUEUE, 0, "\n");
        dprintfx(D_QUEUE, 0, "\tQueues after enqueue step:\n");
        dprintfx(D_QUEUE, 0, "\n");
        central->show_queues(step);
      }
    }
    step->rel_ref(kFn);
  }
  return changed;
}

// Sets the state through the base class, then does the work tied to it: SETUP checks the machines
// and preempts steps, the active states refresh the machines, and CANCEL or COMPLETE counts the
// reservation out. WAITING needs nothing further.
void cmReservation::setReservationStatus(int state) {
  static const char kFn[] = "void cmReservation::setReservationStatus(reservation_state_code)";
  // Read before the base class overwrites it, as the CANCEL and COMPLETE case needs to know where
  // the reservation came from.
  const int old_state = this->state();
  if (!Reservation::setReservationStatus(state)) {
    // The library keeps a state outside 0-5 out; it is logged and nothing else runs.
    dprintfx(D_ALWAYS, 0, "%s: unknown state (%d).\n", kFn, state);
    return;
  }
  switch (state) {
    case WAITING:
      break;
    case SETUP: {
      // One slot for each reserved name, in the same order. setup_machines fills the slots and
      // setupErrorMail reads them.
      SimpleVector<RESAvailability> availability(reserved_nodes().size(), 5);
      const bool trouble = setup_machines(availability);
      // Runs whether or not a machine is in trouble, so the other machines are still cleared of
      // steps.
      setup_preemption();
      if (trouble) {
        // setupErrorMail reads the owner, the start time and the names without locking, so the
        // lock is held here until the mail is sent.
        ReservationLock hold(*this, kFn, ReservationLock::READ);
        dprintfx(D_RESERVATION, 0, "RES: %s: One or more machines are not available for reservation %s.\n", kFn,
                 reservation_id().chars());
        dprintfx(D_RESERVATION, 0,
                 "RES: Sending email notification to Quarrymill administrators and reservation owner.\n");
        setupErrorMail(availability);
      }
      break;
    }
    case ACTIVE:
    case ACTIVE_SHARED: {
      BTreeManager<cmMachine, cmMachine>::Path cursor(0, 5);
      for (void* e = resnodespath.tree_path.locate_first(cursor); e != nullptr;
           e = resnodespath.tree_path.locate_next(cursor)) {
        cmMachine* machine = static_cast<cmMachine*>(e);
        MachineLockGuard lock(machine, kFn);
        // The machine's values depend on the state of its first reservation: one that has left
        // WAITING has to show as the active one.
        machine->resetReservationValues();
      }
      break;
    }
    case CANCEL:
    case COMPLETE: {
      // Counted out once: a reservation that was CANCEL or COMPLETE already was counted out then.
      if (old_state == CANCEL || old_state == COMPLETE) break;
      ReservationLock hold(*this, kFn, ReservationLock::WRITE);
      if (user_rec != nullptr) --user_rec->cur_total_reservations;
      if (group_rec != nullptr) --group_rec->cur_total_reservations;
      --cur_total_reservations;
      break;
    }
    default:
      break;
  }
}

// Refreshes each reserved machine and asks whether it can serve. Slot i of availability must exist
// and answers for name i of reserved_nodes. One answer other than RES_AVAILABLE makes the result
// true, but the loop goes on, because the mail lists all machines in trouble.
bool cmReservation::setup_machines(SimpleVector<RESAvailability>& availability) {
  static const char kFn[] = "void cmReservation::setReservationStatus(reservation_state_code)";
  // A copy, so that positions stay fixed while machines are looked up and locked one after
  // another.
  Vector<string> names = reserved_nodes();
  bool trouble = false;
  for (int i = 0; i < names.size(); ++i) {
    availability[i] = RES_AVAILABLE;
    Machine* found = Machine::find_machine(const_cast<char*>(names[i].chars()));
    if (found == nullptr) {
      availability[i] = RES_NOT_IN_MACHINE_LIST;
      trouble = true;
      continue;
    }
    cmMachine* machine = static_cast<cmMachine*>(found);
    {
      MachineLockGuard lock(machine, kFn);
      machine->resetReservationValues();
      availability[i] = machine->prepareForReservationUse();
    }
    if (availability[i] != RES_AVAILABLE) trouble = true;
    // Given back after the guard's block, so that the machine is unlocked before its reference
    // goes.
    found->rel_ref(nullptr);
  }
  return trouble;
}

namespace {

// Whether a step is bound to a reservation; the reference getReservation takes is given back.
bool bound_to_a_reservation(cmStep* step) {
  cmReservation* bound = step->getReservation();
  if (bound == nullptr) return false;
  bound->rel_ref(nullptr);
  return true;
}

}  // namespace

// Clears the reserved machines of preemptable steps that no reservation holds. A first scan
// collects from the global step path, a second from the steps being started, and a last loop
// preempts what was collected, with the collection locked for writing. Without a cluster or a
// manager, or with reservation preemption set to 0, it returns before taking any lock.
void cmReservation::setup_preemption() {
  static const char kFn[] = "void cmReservation::setReservationStatus(reservation_state_code)";
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  QmCluster* cluster = QmConfig::this_cluster;
  cm* central = cm::thecm;
  if (cluster == nullptr || central == nullptr || cluster->reservation_preemption() == 0) return;
  // Method 0 suspends and any other value terminates. The choice goes both into the containers and
  // into the preempt records.
  const int method = cluster->reservation_preemption_method();
  const PreemptResourcesTracker::_backfill_preempt_method frees =
      method == 0 ? PreemptResourcesTracker::SUSPEND : PreemptResourcesTracker::TERMINATE;
  // Owned here; each entry holds a reference on its step until it has been handled.
  std::vector<std::unique_ptr<ResourceUpdatingContainer>> victims;

  // global_steppath is locked before the collection and released after it. Code that needs both
  // locks has to keep this order, or two threads could block each other.
  TracedLock::lock_write(central->global_steppath, "global_steppath", kFn);
  TracedLock::lock_read(*collection, JobStartPreemptCollection::kLockName, kFn);
  BTreeManager<cmStep, string>::Path path(0, 5);
  for (void* member = central->global_steppath.tree_path.locate_first(path); member != nullptr;
       member = central->global_steppath.tree_path.locate_next(path)) {
    cmStep* step = static_cast<cmStep*>(member);
    StepLockGuard lock(step, StepLockGuard::READ, kFn);
    // Pending and running steps qualify at once. A starting or resuming step qualifies only if the
    // collection has not marked it for preemption yet, so that it is not chosen a second time.
    bool candidate = step->state == Step::PENDING || step->state == Step::RUNNING;
    if (step->state == Step::STARTING || step->state == Step::RESUME_PENDING) {
      candidate = collection->findToBePreemptedStep(step) == collection->toBePreempted.end();
    }
    if (!candidate || !step->preemptable || bound_to_a_reservation(step)) continue;
    // Only suspension needs the step's consent; for a method that terminates, a step that cannot
    // be suspended is still taken.
    if (method == 0 && !step->suspendable) continue;
    if (!step->usesMachine(resnodespath)) continue;
    // Has to last beyond both locks: the step is handled only after they have been released and
    // the collection has been locked again.
    step->get_ref(kFn);
    dprintfx(D_RESERVATION, 0, "RES: Step %s in state %s will be preempted.\n", step->id().chars(), step->stateName());
    victims.push_back(std::make_unique<ResourceUpdatingCMStepContainer>(step, step->expected_end_time, frees));
  }
  TracedLock::unlock(*collection, JobStartPreemptCollection::kLockName, kFn);
  TracedLock::unlock(central->global_steppath, "global_steppath", kFn);

  TracedLock::lock_write(*collection, JobStartPreemptCollection::kLockName, kFn);
  Vector<string>& names = reserved_nodes();
  // This loop only collects. The records are let go in the loop further down, when the walk over
  // StartingSet is over.
  for (StartingCMStepContainer* record : collection->StartingSet) {
    cmStep* step = record->step;
    StepLockGuard lock(step, StepLockGuard::READ, kFn);
    if (!step->preemptable || bound_to_a_reservation(step) || !step->usesMachine(names)) continue;
    step->get_ref(kFn);
    dprintfx(D_RESERVATION, 0, "RES: Step %s on JobStartPreemptCollection will be preempted.\n", step->id().chars());
    victims.push_back(std::make_unique<ResourceUpdatingStartingCMStepContainer>(record, 0));
  }
  const string preemptor = reservation_id();
  // Null if the scheduler is of another class, in which case the unassign step below is left out.
  Hard* hard = dynamic_cast<Hard*>(central->scheduler);
  for (std::unique_ptr<ResourceUpdatingContainer>& entry : victims) {
    // Type 1 is an entry from the first scan, and the rest come from StartingSet, which is what
    // makes the two static casts valid.
    if (entry->type() == 1) {
      cmStep* step = static_cast<ResourceUpdatingCMStepContainer*>(entry.get())->step;
      PreemptPendingCMStepContainer* record = *collection->getPreemptPendingCMStepContainer(step);
      // Set ahead of the preempt call, so that the record carries the method when the preemption
      // starts.
      record->method = method;
      record->preempt(preemptor.chars());
      step->rel_ref(kFn);
    } else {
      auto* starting = static_cast<ResourceUpdatingStartingCMStepContainer*>(entry.get());
      // Kept in a local, because the entry's record is set to null below while the step is still
      // needed.
      cmStep* step = starting->record->step;
      // Has to come while the entry still has its record, so before the start is preempted.
      starting->increaseVirtualResources();
      // The record goes with its start; the entry lets go of it.
      collection->preemptStartingCMStep(starting->record);
      starting->active = false;
      starting->record = nullptr;
      if (step->state == Step::IDLE && hard != nullptr) hard->virtual_unassign_step(step);
      step->rel_ref(kFn);
    }
  }
  TracedLock::unlock(*collection, JobStartPreemptCollection::kLockName, kFn);
}

namespace {

// The recipients of the reservation mails: every QMILL_ADMIN name followed by one blank, then the
// owner.
string mail_recipients(const string& owner) {
  // With the administrators adm1 and adm2 and the owner user1 the result is "adm1 adm2 user1".
  // Without a cluster it is the owner alone.
  string to;
  QmCluster* cluster = QmConfig::this_cluster;
  if (cluster != nullptr) {
    const Vector<string>& admins = cluster->admin_list();
    for (int i = 0; i < admins.size(); ++i) to = to + admins[i] + string(" ");
  }
  return to + owner;
}

constexpr DebugMask kMailText = D_NOHEADER | D_NLS;

}  // namespace

// Tells the administrators and the owner which machines failed the setup check. It locks nothing,
// so the caller must hold the reservation's lock for reading.
void cmReservation::setupErrorMail(SimpleVector<RESAvailability>& availability) {
  string subject;
  dprintfToBuf(subject, kMailText, 53, 1, "%1$s: 4083-800 Action Required for Reservation %2$s", dprintf_command(),
               reservation_id().chars());
  LocalMailer mailer;
  mailer.initialize(mail_recipients(owner()), string(""), subject);
  time_t start = start_time();
  char when[64] = "";
  // ctime_r ends its text with a newline, which is why the message has "and" directly after the
  // fourth argument: the word opens the next line.
  ctime_r(&start, when);
  string head;
  dprintfToBuf(head, kMailText, 53, 2,
               "%1$s: 4083-801\nReservation \"%2$s\" (owner=%3$s)\nis scheduled to start at %4$sand one or more "
               "reserved machines are not available for use.\n\nThe following machines are not available:\n\n",
               dprintf_command(), reservation_id().chars(), owner().chars(), when);
  // Passed as an argument and not as the format, so that a percent sign in an owner's name or an
  // id is not read as a conversion.
  mailer.append_line("%s", head.chars());
  Vector<string>& names = reserved_nodes();
  for (int i = 0; i < availability.size(); ++i) {
    if (availability[i] == RES_AVAILABLE) continue;
    // The slots were sized from an earlier reading of the list. If the list has become shorter,
    // the name is printed as empty instead of being read past the end.
    const char* name = i < names.size() ? names[i].chars() : "";
    mailer.append_line("   %s:\t%s\n", name,
                       cmMachine::RESAvailabilityString(availability[i]).chars());
  }
  mailer.send();
}

// The former mode has to be passed in, because the reservation already holds the new one, which
// mode() supplies. Like setupErrorMail, it relies on the caller's read lock.
void cmReservation::modeResetMail(int old_mode) {
  string subject;
  dprintfToBuf(subject, kMailText, 53, 9, "%1$s: 4083-808 Mode Reset For Reservation %2$s", dprintf_command(),
               reservation_id().chars());
  LocalMailer mailer;
  mailer.initialize(mail_recipients(owner()), string(""), subject);
  string body;
  dprintfToBuf(body, kMailText, 53, 10,
               "4083-809 Reservation %1$s was received from the\nSchedd on %2$s in state %3$s\nwith mode %4$s after a "
               "Central Manager restart.\nThe reservation's mode has been set to %5$s.\nThe mode can be restored to "
               "its previous value using the qmchres command.\n",
               reservation_id().chars(), schedd_host().chars(), reservation_state(state()), reservation_mode(old_mode),
               reservation_mode(mode()));
  mailer.append_line("%s", body.chars());
  mailer.send();
}

// Moves the reservation, and its place in the counts, to another owner, another group or both.
// Each half takes effect only if a name and a record are both given, so an empty name leaves that
// side as it is. The cluster total does not change.
void cmReservation::changeReservationOwnerGroup(const string& owner, UserRec* user, const string& group,
                                                GroupRec* grp) {
  if (owner.length() == 0 && group.length() == 0) return;
  ReservationLock guard(*this,
                        "void cmReservation::changeReservationOwnerGroup(const string&, UserRec*, const string&, "
                        "GroupRec*)",
                        ReservationLock::WRITE);
  if (owner.length() > 0 && user != nullptr) {
    // Logged before set_owner, while owner() still gives the old name. The parameter hides the
    // method of the same name, hence the this->.
    dprintfx(D_RESERVATION, 0,
             "RES: cmReservation::changeReservationOwnerGroup: The owner of reservation %s has been changed from %s "
             "to %s.\n",
             reservation_id().chars(), this->owner().chars(), owner.chars());
    // The old record is counted down before the pointer to it is replaced. If the same user is
    // given again, the count goes down and up by one and ends where it was.
    if (user_rec != nullptr) --user_rec->cur_total_reservations;
    user_rec = user;
    ++user_rec->cur_total_reservations;
    set_owner(owner);
  }
  if (group.length() > 0 && grp != nullptr) {
    dprintfx(D_RESERVATION, 0,
             "RES: cmReservation::changeReservationOwnerGroup: The group owner of reservation %s has been changed "
             "from %s to %s.\n",
             reservation_id().chars(), this->group().chars(), group.chars());
    // The old group record can be null, as initializeCM leaves it so when its lookup fails, and
    // then there is no count to take down.
    if (group_rec != nullptr) --group_rec->cur_total_reservations;
    group_rec = grp;
    ++group_rec->cur_total_reservations;
    set_group(group);
  }
}
