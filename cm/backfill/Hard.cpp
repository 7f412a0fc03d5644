// The backfill scheduler's pass and queue scan (Hard.h).
//
// Time: the deadline and the virtual spaces' times are seconds of Hard::now; the pass's time
// report reads cm::timeStamp (microseconds since the daemon's start). Locks as Hard.h lists them.
#include "Hard.h"

#include <time.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <new>
#include <vector>

#include "JobStartPreemptCollection.h"
#include "NegotiatorCmd.h"
#include "PlacementWalk.h"
#include "SchedStructs.h"
#include "cm.h"
#include "cmReservation.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/Log.h"
#include "qm/Node.h"
#include "qm/ResourceAmountTime.h"
#include "qm/StepScheduleResult.h"
#include "qm/StepVars.h"
#include "qm/TracedLock.h"

namespace {

// These signature strings are labels handed to the lock guards. kDoDispatching also names the
// reference that dispatch_reservations takes and drops, so its get_ref and rel_ref must go on
// using the same text.
const char kDoDispatching[] = "virtual void Hard::do_dispatching()";
const char kScan[] = "void Hard::do_dispatching(BTreeManager<cmStep, cmStep>&, cmStep*&, long int&, cmReservation*)";
const char kInitializeResources[] = "void Hard::initializeResources(int&, int&)";
const char kDependencies[] = "void Hard::computeStepPreemptDependencies()";
const char kAllClasses[] = "allclasses";
// The limit-reason bits a look clears: the schedd, user, group, user-within-class and class
// limits the quota checks set (0x80000000 included: a schedd limit cleared since the last look
// must not keep refusing the step).
constexpr unsigned int kLimitReasonBits = 0x9C002F00u;

long wall_clock_seconds() { return static_cast<long>(time(nullptr)); }

QmCluster* cluster() { return QmConfig::this_cluster; }

// The scan's invariant: the pass holds "Update Queues" (see Hard.h).
void assert_queues_held() { assert(cm::thecm->queues_lock.internal()->value() <= 0); }

// Takes no lock itself: the caller holds whatever the queue needs. The walk keeps its place in
// path, so visit must not add or remove members of the queue.
template <class F>
void for_each_member(BTreeManager<cmStep, cmStep>& queue, F visit) {
  BTreeManager<cmStep, cmStep>::Path path(0, 5);
  for (void* member = queue.tree_path.locate_first(path); member != nullptr; member = queue.tree_path.locate_next(path)) {
    visit(static_cast<cmStep*>(member));
  }
}

// The 24-character calendar text of a time with its line break.
string calendar_text(int when) {
  time_t t = when;
  char buffer[64] = "";
  if (ctime_r(&t, buffer) == nullptr) return string("\n");
  return string(buffer);
}

// The sums over the step's node requirements the class checks compare with.
struct ClassNeeds {
  int machines = 0;
  int initiators = 0;
};
// Machines are summed over the nodes' min_instances: two nodes asking for 2 and 3 need 5. These
// are minimum needs, so a class that cannot meet them cannot run the step at all.
ClassNeeds class_needs(cmStep* step) {
  ClassNeeds needs;
  UiListCursor cursor = nullptr;
  for (Node* node = step->nodes().next(cursor); node != nullptr; node = step->nodes().next(cursor)) {
    needs.machines += node->min_instances;
  }
  needs.initiators = Scheduler::minimum_tasks(step);
  return needs;
}

// Adds the reason to SchedulingReasons::reasons unless an equal text is there.
void add_reason(const string& reason) { SchedulingReasons::add(reason); }

// The reason of a step that would still run at the top dog's start (entry 1 of the spaces' times).
string interference_reason(cmStep* top_dog) {
  string reason;
  dprintfToBuf(reason, D_NOHEADER, "This step is expected to end after start time %d of top-dog step %s.\n",
               ResourceAmountTime::systemTimeAtVirtualSpace[1], top_dog->id().chars());
  return reason;
}

// The number of steps on a bound-step path, read under its lock.
int path_count(BTreeManager<cmStep, cmStep>& path) {
  path.pr();
  const int count = path.count();
  path.v();
  return count;
}

// Whether the step names the machines it must run on.
bool names_host_list(cmStep* step) { return step->host_list.size() > 0; }

// The scan uses this to keep looking at a step when no initiator is free, since such a step might
// get room by preempting others. A class without a record, without rules or with an empty rule
// list preempts nothing.
bool preempts_anything(cmStep* step) {
  ClassRec* record = step->class_rec;
  return record != nullptr && record->preempt_rules != nullptr && record->preempt_rules->class_names.count() > 0;
}

}  // namespace

// Deadline checks and the virtual spaces' times read the clock through this pointer, so replacing
// the function shifts both together. The elapsed-time report does not use it.
long (*Hard::now)() = wall_clock_seconds;

// --- The pass ------------------------------------------------------------------------------------

void Hard::do_dispatching() {
  // The order of the pass matters: inventory first, then the preempted steps, the reservations'
  // steps and the global wait queue, and only then the start of what those scans collected.
  // Immediate steps left over at the end are turned to NOTRUN. Running out of time skips the
  // remaining scans, but the starts and the immediate steps are still handled.
  cm* central = cm::thecm;
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  dprintfx(D_ALWAYS, 0, "Enter Hard::do_dispatching\n");
  const long start = now();
  const double start_stamp = central->timeStamp();
  const int limit = cluster()->negotiator_cycle_time_limit();
  // Zero means no limit, and do_dispatching_time_is_up and the scan both test for it. With a start
  // of 1000 and a limit of 60 the deadline is 1060.
  long deadline = 0;
  if (limit > 0) {
    dprintfx(D_ALWAYS, 0, "NEGOTIATOR_CYCLE_TIME_LIMIT is set to %d seconds\n", limit);
    deadline = start + limit;
  }

  dprintfx(D_LOCKING, 0, " LOCK: Requested lock for serverpath in Hard::do_dispatching\n");
  central->serverpath.p();
  dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for serverpath in Hard::do_dispatching\n");
  UpdateQueuesGuard queues("do_dispatching");

  ResourceAmountTime::currentVirtualSpace = 0;
  ResourceAmountTime::lastInterferingVirtualSpace = 0;
  ResourceAmountTime::numberVirtualSpaces = 1;
  SimpleVector<int>& times = ResourceAmountTime::systemTimeAtVirtualSpace;
  // Entry 0 is the time of this pass and entry 1 the top dog's start, INT_MAX while there is none.
  // Both must exist before any scan, because the scans read and write entry 1 by index.
  times.clear();
  times.insert(static_cast<int>(start));
  times.insert(INT_MAX);
  dprintfx(D_NEGOTIATE, 0, "BF PR: do_dispatching();\n");

  // Must come before the scans: they read the count of machines with free initiators, and
  // schedule_step compares each step's needs with the class totals built here. It also zeroes the
  // preempt_scratch marks that computeStepPreemptDependencies fills next.
  initializeResources(machines_with_free_initiators, num_domains);
  collection->removePreemptSuccessCMSteps();
  computeStepPreemptDependencies();
  dprintfx(D_NEGOTIATE, 0, "BF PR: total preempted job steps = %d\n", central->systempreemptedpath.count());

  cmStep* top_dog = nullptr;
  if (!do_dispatching_time_is_up(deadline, "preempted steps")) {
    do_dispatching(central->systempreemptedpath, top_dog, deadline, nullptr);
  }
  // Saved before the reservation walk can change the pointer. A top dog among the preempted steps
  // stays in force for the reservations' queues; without one, each of those queues starts with no
  // top dog, so one reservation's top dog does not hold back another's steps.
  const bool top_dog_after_preempted = top_dog != nullptr;

  const bool resources_freed = dispatch_reservations(top_dog, deadline, top_dog_after_preempted);

  // Reservations that were removed or shared may have released what a preempted step lacked, so
  // that queue gets a second scan ahead of the global wait queue. It starts with no top dog, which
  // also resets entry 1 of the times to INT_MAX.
  if (resources_freed && central->systempreemptedpath.count() > 0 &&
      !do_dispatching_time_is_up(deadline, "preempted steps (2)")) {
    dprintfx(D_NEGOTIATE, 0, "BF PR: reserved resources have been freed - reconsidering preempted steps.\n");
    dprintfx(D_NEGOTIATE, 0, "BF PR: total preempted job steps = %d\n", central->systempreemptedpath.count());
    top_dog = nullptr;
    do_dispatching(central->systempreemptedpath, top_dog, deadline, nullptr);
  }

  if (!do_dispatching_time_is_up(deadline, "global wait")) {
    if (!top_dog_after_preempted) top_dog = nullptr;
    // The booking is switched on for this scan alone. The scan can end early on the deadline, but
    // it returns here, so the matching call with false still runs.
    bookOrbisReusablePartitions(central->globalwaitpath, true);
    dprintfx(D_NEGOTIATE, 0, "Calling do_dispatching for globalwaitpath.\n");
    do_dispatching(central->globalwaitpath, top_dog, deadline, nullptr);
    bookOrbisReusablePartitions(central->globalwaitpath, false);
  }

  // Runs after all the scans, since each of them adds the steps it placed to the collection
  // through addStartingCMStep.
  collection->startStartableCMSteps();
  collection->removeStuckStartingCMSteps();

  // The immediate steps run before serverpath goes: the collection's handlers may dispatch a start
  // that sorts machines on the server path again.
  Vector<cmStep*>& immediate = central->immediate_steps_list;
  for (int i = 0; i < immediate.size(); ++i) {
    cmStep* step = immediate[i];
    // A step that already has machines or waits for its start was served by this pass and must not
    // be turned to NOTRUN. The isStarting test below needs the collection's lock, which is taken
    // before the step's lock, the same order as in the queue scan.
    if (step->totalMachines() > 0 || step->start_waiting != 0) continue;
    TracedLock held(*collection, JobStartPreemptCollection::kLockName, kDoDispatching, TracedLock::WRITE);
    if (collection->isStarting(step)) continue;
    StepLockGuard lock(step, StepLockGuard::WRITE, kDoDispatching);
    // A step that left the waiting states since it was listed (removed, completed) only leaves
    // the list.
    if (step->state != Step::IDLE) continue;
    // A scan that looked at the step and failed left its reasons in the message. The general text
    // is only for a step that has none, for example one the deadline kept from being looked at.
    if (step->message.length() == 0) {
      addUserMessage(step, 20,
                     "%s: 4083-870 Step %s was not considered to be run in this scheduling cycle due to its "
                     "relatively low priority or because there are not enough free resources.\n",
                     step->id().chars());
    }
    auto position = collection->terminateSuccessEventHandler(step);
    collection->postTerminateSuccessEventHandler(step, position);
    cmMachine* schedd = step->schedd_machine;
    if (schedd != nullptr) {
      schedd->queueStreamSchedd(new JobNotRunCommand(step));
      dprintfx(D_ALWAYS, 0, "Sent JobNotRunCommand to schedd on %s for immediate step %s that was not scheduled in this cycle\n",
               schedd->name().chars(), step->id().chars());
    }
    // The step is off its queue while the state changes, so no queue holds it under a state it no
    // longer has.
    central->dequeue_step(step);
    step->change_state(Step::NOTRUN);
    central->enqueue_step(step);
  }
  dprintfx(D_LOCKING, 0, " LOCK: Released lock for serverpath in Hard::do_dispatching\n");
  central->serverpath.v();

  // Each listed step carries a reference of the list, including those the loop skipped. They are
  // dropped only now, when nothing below uses the steps any more, and the list is emptied so that
  // no reference is dropped twice.
  for (int i = 0; i < immediate.size(); ++i) immediate[i]->rel_ref("immediate_steps_list");
  immediate.clear();
  queues.release();

  const double elapsed = (central->timeStamp() - start_stamp) / 1000000.0;
  central->dispatch_time_total += elapsed;
  dprintfx(D_ALWAYS, 0, "Do_hard_dispatching_time = %f seconds, cumulative = %f\n\n", elapsed,
           central->dispatch_time_total);
}

// Scans each active reservation's waiting steps, then decides whether the reservation is finished
// or can be shared. Returns true if at least one was removed or shared, which tells the pass that
// resources were freed. top_dog is left as the last scan set it.
bool Hard::dispatch_reservations(cmStep*& top_dog, long& deadline, bool top_dog_after_preempted) {
  cm* central = cm::thecm;
  bool resources_freed = false;
  // The REMOVE_ON_IDLE reservations found idle, each with a reference of this list.
  std::vector<cmReservation*> to_remove;
  {
    TracedLock walk(central->active_reservation_path, "active_reservation_path.lock", kDoDispatching,
                    TracedLock::READ);
    BTreeManager<cmReservation, cmReservation>::Path path(0, 5);
    for (void* member = central->active_reservation_path.tree_path.locate_first(path); member != nullptr;
         member = central->active_reservation_path.tree_path.locate_next(path)) {
      auto* reservation = static_cast<cmReservation*>(member);
      // Ends the walk but not the method: reservations already gathered in to_remove are still
      // removed below.
      if (do_dispatching_time_is_up(deadline, "reservation steps")) break;
      const char* id = reservation->reservation_id().chars();
      const int idle = path_count(reservation->reswaitpath);
      if (idle > 0) {
        dprintfx(D_NEGOTIATE, 0, "RES: Calling do_dispatching for reservation %s with %d steps\n", id, idle);
        if (!top_dog_after_preempted) top_dog = nullptr;
        do_dispatching(reservation->reswaitpath, top_dog, deadline, reservation);
      }
      // Counted again because the scan may have started steps or taken time in which the queue
      // changed; the choices below must rest on what still waits now.
      const int idle_left = path_count(reservation->reswaitpath);
      const int mode = reservation->mode();
      // A reservation is idle only when no bound step runs and none waits: a waiting step that
      // cannot start yet (a limit, a step ahead of it) keeps the reservation, as it would keep
      // one without REMOVE_ON_IDLE.
      if ((mode & Reservation::MODE_REMOVE_ON_IDLE) != 0 && path_count(reservation->resrunningstepspath) == 0 &&
          idle_left == 0) {
        dprintfx(D_ALWAYS, 0, "RES: Reservation %s with REMOVE_ON_IDLE mode set is now idle and will be removed.\n", id);
        // The reference keeps the reservation alive from here, across the gap between the read
        // lock and the write lock, until the removal below is complete. The continue then keeps a
        // reservation that is about to go from also being shared.
        reservation->get_ref(kDoDispatching);
        to_remove.push_back(reservation);
        resources_freed = true;
        continue;
      }
      // Sharing needs proof that the reservation's own steps cannot use the resources now: either
      // none waits, or the scan ended without a top dog. Only the ACTIVE state qualifies, so a
      // reservation already ACTIVE_SHARED is not announced again on every pass.
      if ((mode & Reservation::MODE_SHARED) != 0 && reservation->state() == Reservation::ACTIVE &&
          (top_dog == nullptr || idle_left == 0)) {
        dprintfx(D_ALWAYS, 0,
                 "RES: Reservation %s with SHARED mode set has no more schedulable steps and will be shared.\n", id);
        reservation->setReservationStatus(Reservation::ACTIVE_SHARED);
        reservation->incrementReservationUpdateCount();
        resources_freed = true;
        sendReservationData(reservation);
      }
    }
  }
  if (to_remove.empty()) return resources_freed;

  // The removals change the path: it is taken again, for writing, after the walk let it go.
  {
    TracedLock change(central->active_reservation_path, "active_reservation_path.lock", kDoDispatching,
                      TracedLock::WRITE);
    for (cmReservation* reservation : to_remove) {
      central->active_reservation_path.do_dequeue(reservation);
    }
  }
  for (cmReservation* reservation : to_remove) {
    // The id text belongs to the reservation, so it may be used only until the rel_ref at the end
    // of this loop body. That release comes after the reservation is on the remove queue.
    const char* id = reservation->reservation_id().chars();
    central->reservationendqueue.dequeue(reservation);
    dprintfx(D_RESERVATION, 0,
             "RES: REMOVE_ON_IDLE: Reservation %s has been removed from the reservationendqueue and "
             "active_reservation_path.\n",
             id);
    reservation->setReservationStatus(Reservation::CANCEL);
    reservation->incrementReservationUpdateCount();
    dprintfx(D_RESERVATION, 0, "RES: REMOVE_ON_IDLE: the state of Reservation %s has been changed to CANCEL.\n", id);
    central->reservationremovequeue.enqueue(reservation);
    reservation->rel_ref(kDoDispatching);
  }
  return resources_freed;
}

// The comparison is strict, so the deadline second itself still counts as in time: with a deadline
// of 1060 a check at 1060 goes on and one at 1061 stops. A deadline of 0 never expires.
bool Hard::do_dispatching_time_is_up(long deadline, char const* queue_name) {
  if (deadline == 0 || now() <= deadline) return false;
  dprintfx(D_ALWAYS, 0,
           "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of %d, ending this dispatching cycle without examing steps in the %s queue.\n",
           cluster()->negotiator_cycle_time_limit(), queue_name);
  return true;
}

// Rebuilds the class totals from nothing: first every class counter is zeroed, then each machine
// adds its free share to the classes it runs. Both results go out through the counters and
// machines_with_free; domains is only logged.
void Hard::initializeResources(int& machines_with_free, int& domains) {
  cm* central = cm::thecm;
  {
    TracedLock hold(central->classpath, "classpath", kInitializeResources, TracedLock::WRITE);
    BTreeManager<ClassRec, char>& classes = central->classpath;
    BTreeManager<ClassRec, char>::Path path(0, 5);
    for (void* member = classes.tree_path.locate_first(path); member != nullptr;
         member = classes.tree_path.locate_next(path)) {
      ClassRec* record = static_cast<ClassRec*>(member);
      for (ResourceAmount<int>* counter : {&record->nodes, &record->initiators}) {
        // The machine loop below only adds, so totals left from the previous pass would be counted
        // twice if either the amount or one of its deltas stayed.
        counter->amount = 0;
        for (int i = 0; i < counter->deltas.size(); ++i) counter->deltas[i] = 0;
      }
      record->gang_scratch_b = 1;
      // Zero means that no waiting step preempts this class. computeStepPreemptDependencies
      // numbers steps from 1, so 0 cannot be mistaken for a step.
      record->preempt_scratch = 0;
    }
  }

  machines_with_free = 0;
  BTreeManager<cmMachine, cmMachine>& servers = central->serverpath;
  BTreeManager<cmMachine, cmMachine>::Path path(0, 5);
  for (void* member = servers.tree_path.locate_first(path); member != nullptr; member = servers.tree_path.locate_next(path)) {
    cmMachine* machine = static_cast<cmMachine*>(member);
    MachineLockGuard lock(machine, kInitializeResources);
    dprintfx(D_FULLDEBUG, 0, "Machine %s with index number %d\n", machine->name().chars(), machine->index);
    machine->resetTopDogStartClassConstraints();
    // Two views of the same machine: free by the tasks running now, and free as virtual space 0
    // sees it. With a limit of 8, 5 tasks running and 7 counted in space 0, they are 3 and 1.
    const int free_now = machine->starters_limit() - machine->tasks_running.amount;
    const int free_space0 = machine->starters_limit() - machine->tasks_running.getVirtual(0);
    if (free_now > 0) {
      ++machines_with_free;
      machine->runclasspath.for_each([&](RunClassRec* record) {
        ClassRec* owner = record->class_rec;
        if (owner == nullptr) return;
        const int class_now = record->max - record->count.amount;
        const int class_space0 = record->max - record->count.getVirtual(0);
        if (class_now > 0) {
          // The machine counts once for each class with a free slot on it. If space 0 leaves no
          // room, on the machine or in the class, the virtual part takes the machine back out
          // there while the plain amount keeps it.
          owner->nodes.amount += 1;
          if (free_space0 <= 0 || class_space0 <= 0) owner->nodes.decreaseVirtual(1, 0, 0);
        }
        // A class can use no more than the smaller of the machine's free initiators and its own
        // free slots. With 3 and 2 now, and 1 and 2 in space 0, the amount grows by 2 and the
        // virtual part by 1 - 2 = -1. The floor of 0 keeps an overfull machine from lowering the
        // share of others.
        const int usable_now = std::max(0, std::min(free_now, class_now));
        const int usable_space0 = std::max(0, std::min(free_space0, class_space0));
        owner->initiators.amount += usable_now;
        owner->initiators.increaseVirtual(usable_space0 - usable_now, 0, 0);
      });
    }
    printResourceInventoryForMachine(machine);
  }
  printResourceInventoryForCluster();
  initializeOrbisResources();

  dprintfx(D_NEGOTIATE, 0, "\t\t# of machines which have free initiators: %d \n", machines_with_free);
  dprintfx(D_NEGOTIATE, 0, "Resource inventory completed\n");
  dprintfx(D_NEGOTIATE, 0, "num_domains is %d, NumberOfBits %d\n", domains, NumberOfBits);
}

// Marks each waiting step that has a later waiting step able to preempt its class. The first walk
// records the last such preemptor for each class, the second compares every step's position with
// it. Both walks must see the same order, hence the shared lambda and the held lock.
void Hard::computeStepPreemptDependencies() {
  cm* central = cm::thecm;
  TracedLock hold(central->systempreemptedpath, "Sys preempted path lock", kDependencies, TracedLock::READ);
  // The waiting steps as one sequence: the preempted queue, then the global wait queue.
  auto walk = [&](auto visit) {
    int ordinal = 0;
    for_each_member(central->systempreemptedpath, [&](cmStep* step) { visit(step, ++ordinal); });
    for_each_member(central->globalwaitpath, [&](cmStep* step) { visit(step, ++ordinal); });
  };
  int allclasses_ordinal = 0;
  walk([&](cmStep* step, int ordinal) {
    StepLockGuard lock(step, StepLockGuard::READ, kDependencies);
    PreemptClassRec* rules = step->class_rec != nullptr ? step->class_rec->preempt_rules : nullptr;
    if (rules == nullptr) return;
    UiListCursor names = nullptr;
    UiListCursor records = nullptr;
    for (string* name = rules->class_names.next(names); name != nullptr; name = rules->class_names.next(names)) {
      // Names and records are two parallel lists, so the record cursor moves for every name, also
      // for allclasses, where the record is not used. Skipping it there would pair later names
      // with the wrong class.
      ClassRec* target = rules->class_recs.next(records);
      if (strcmpx(name->chars(), kAllClasses) == 0) {
        allclasses_ordinal = ordinal;
      } else if (target == nullptr) {
        dprintfx(D_ALWAYS, 0, "BF PR: computeStepPreemptDependencies() ERROR %s *pclass==NULL for %s!\n",
                 step->id().chars(), name->chars());
      } else {
        // Ordinals rise during the walk, so the last write is the largest: the position of the
        // last step that can preempt this class.
        target->preempt_scratch = ordinal;
      }
    }
  });
  walk([&](cmStep* step, int ordinal) {
    StepLockGuard lock(step, StepLockGuard::WRITE, kDependencies);
    const int last_preemptor = step->class_rec != nullptr ? step->class_rec->preempt_scratch : 0;
    // Example: two preempted steps have ordinals 1 and 2, two global ones 3 and 4. If step 3 may
    // preempt class B, steps 1 and 2 get 1 if they are of class B, while steps 3 and 4 get 0, as
    // nothing behind them preempts B.
    step->preempt_dependency = (ordinal < last_preemptor || ordinal < allclasses_ordinal) ? 1 : 0;
  });
}

// Returns 1 if every machine assigned to the step's nodes is on the server path, and 0 at the
// first that is not. Empty machine entries are passed over, so a step without assigned machines
// also yields 1.
int Hard::verify_assigned_resources(cmStep* step) {
  UiListCursor nodes = nullptr;
  for (Node* node = step->nodes().next(nodes); node != nullptr; node = step->nodes().next(nodes)) {
    UiListCursor machines = nullptr;
    for (auto* pair = node->machines().next(machines); pair != nullptr; pair = node->machines().next(machines)) {
      cmMachine* assigned = static_cast<cmMachine*>(pair->object);
      if (assigned == nullptr) continue;
      if (assigned->has_flag(cmMachine::ON_SERVERPATH)) continue;
      dprintfx(D_NEGOTIATE, 0, "BF PR: verify_assigned_resources: machine %s is not on server path\n",
               assigned->name().chars());
      return 0;
    }
  }
  return 1;
}

// --- The queue scan ------------------------------------------------------------------------------

void Hard::do_dispatching(BTreeManager<cmStep, cmStep>& queue, cmStep*& top_dog, long& deadline, cmReservation*) {
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  // Without a top dog no future start limits the steps. A value left by an earlier queue's top dog
  // would otherwise stay in entry 1 and be compared with steps it has nothing to do with.
  if (top_dog == nullptr) ResourceAmountTime::systemTimeAtVirtualSpace[1] = INT_MAX;
  assert_queues_held();
  BTreeManager<cmStep, cmStep>::Path path(0, 5);
  cmStep* current = static_cast<cmStep*>(queue.tree_path.locate_first(path));
  int looked_at = 0;
  while (current != nullptr) {
    long at = now();
    if (deadline != 0 && at > deadline) {
      dprintfx(D_ALWAYS, 0,
               "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of %d, ending this dispatching cycle after looking at %d steps\n",
               cluster()->negotiator_cycle_time_limit(), looked_at);
      return;
    }
    cmStep* next;
    {
      TracedLock hold(queue, "idle_queue.lock", kScan, TracedLock::READ);
      // The queue lock is let go between steps, so the place is looked up again each time. If
      // current has left the queue there is no place to go on from, and the scan ends. The
      // reference do_find took is returned at once.
      if (queue.tree_path.locate_first(path) != current) {
        cmStep* found = queue.do_find(path, current);
        if (found == nullptr) return;
        found->rel_ref(nullptr);
      }
      // Read before current is scheduled, so that the scan's progress does not depend on what
      // scheduling does to current's place in the queue.
      next = static_cast<cmStep*>(queue.tree_path.locate_next(path));
    }
    {
      TracedLock held(*collection, JobStartPreemptCollection::kLockName, kScan, TracedLock::WRITE);
      StepLockGuard lock(current, StepLockGuard::WRITE, kScan);
      StepScheduleResult result;
      result.setupScheduleResult();
      StepScheduleResult::_current_schedule_phase = 0;
      // Points at a local object for this one step, where schedule_step stores its refusals. It is
      // set back to null before result goes out of scope, and a skipped step still has its result
      // handed over.
      schedule_result_ = &result;
      // All three conditions are needed. Without a top dog the step must still be looked at, as it
      // may become the top dog, and a step that can preempt does not depend on initiators being
      // free already.
      if (machines_with_free_initiators == 0 && top_dog != nullptr && !preempts_anything(current)) {
        dprintfx(D_ALWAYS, 0, "There are no machines with available initiators, skipping step %s.\n",
                 current->id().chars());
      } else if (current->q_sysprio < cluster()->sysprio_threshold_to_ignore_step()) {
        dprintfx(D_ALWAYS, 0, "The q_sysprio (%d) is below the threshold (%d), skipping step %s.\n", current->q_sysprio,
                 cluster()->sysprio_threshold_to_ignore_step(), current->id().chars());
      } else {
        do_dispatching_schedule_step(current, looked_at, at, top_dog);
      }
      schedule_result_ = nullptr;
      current->setScheduleResult(result.transferScheduleResult());
    }
    ++looked_at;
    current = next;
  }
}

void Hard::do_dispatching_schedule_step(cmStep* step, int& index, long&, cmStep*& top_dog) {
  cm* central = cm::thecm;
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  const char* id = step->id().chars();
  dprintfx(D_NEGOTIATE, 0, "BF PR: do_dispatching considering %s\n", id);
  if (top_dog == nullptr) {
    dprintfx(D_NEGOTIATE, 0, "BF PR: There is no top_dog yet.\n");
  } else {
    dprintfx(D_NEGOTIATE, 0, "BF PR: top_dog is step %s.\n", top_dog->id().chars());
  }
  // A step already being started must not be placed a second time. This and the two state checks
  // below return before the message is cleared, so a step skipped here keeps its earlier message.
  if (step->start_waiting != 0 || collection->isStarting(step)) {
    dprintfx(D_NEGOTIATE, 0, "BF PR: step %s is on the JobStartPreemptCollection, skipping it.\n", id);
    return;
  }
  if (step->state == Step::PREEMPT_PENDING) {
    dprintfx(D_NEGOTIATE, 0, "BF PR: do_dispatching_schedule_step(%s) skipping this PREEMPT_PENDING step.\n", id);
    return;
  }
  if (step->state != Step::PREEMPTED && step->state != Step::IDLE) {
    dprintfx(D_ALWAYS, 0,
             "BF PR: do_dispatching expected step in PREEMPTED or IDLE state, but got step in state %s; ignoring this step\n",
             step->stateName());
    return;
  }

  step->message = string("");
  step->flags &= ~kLimitReasonBits;
  dprintfx(D_NEGOTIATE, 0, "Looking at step %s\n", id);
  cluster()->initResolveResources();
  dprintfx(D_FULLDEBUG, 0, "step %s's machine # %d, cmMachine's # %d, map time %d, domain_changed time %d\n", id,
           step->vector_map_machines, central->machine_count, step->vector_map_time, domain_changed_time);
  // An idle step's map is rebuilt if machines were added since, if a rebuild was requested, or if
  // the domains changed. The times are whole seconds, so an equal time counts as stale: a map made
  // at 500 and a change at 500 may have happened in either order.
  if (step->state == Step::IDLE &&
      (step->vector_map_machines < central->machine_count || step->recreate_step_vector != 0 ||
       step->vector_map_time <= domain_changed_time)) {
    create_vector_map(step);
  }

  dprintfx(D_FULLDEBUG, 0, "Scheduling step %s, index %d, NumberOfBits %d\n", id, index, NumberOfBits);
  ResourceAmountTime::currentVirtualSpace = 0;
  compute_top_dog_interference(step, top_dog);
  if (schedule_result_ != nullptr) {
    if (ResourceAmountTime::lastInterferingVirtualSpace != 0) {
      StepScheduleResult::_current_schedule_phase = 2;
      // top_dog is not null here: compute_top_dog_interference sets a nonzero space only when
      // there is one.
      schedule_result_->setTopDogId(top_dog->id());
    } else {
      StepScheduleResult::_current_schedule_phase = 1;
    }
  }

  if (Accumulator* placement = schedule_step(step, 0)) {
    // Only an idle step has a new placement to book. For a preempted step the Accumulator just
    // says that it fits on the machines it already has. Either way this method owns the object and
    // deletes it once the step is in the collection.
    if (step->state == Step::IDLE) virtual_assign_step(step, placement, false);
    collection->addStartingCMStep(step);
    delete placement;
    return;
  }

  // schedule_step empties the reasons at its start: the interference found before it stays one.
  if (ResourceAmountTime::lastInterferingVirtualSpace != 0) add_reason(interference_reason(top_dog));
  string reasons("Not enough resources to start now.\n");
  // Copied now because the reasons are one shared list that a later attempt can empty and refill.
  // The message is to show why the step could not start now, not only why the last attempt failed.
  for (int i = 0; i < SchedulingReasons::reasons.size(); ++i) reasons += SchedulingReasons::reasons[i];
  const int support = cluster()->preemption_support();
  // Support values 0 and 1 both count as preemption not enabled; any other value enables the
  // attempt.
  const bool preemption = support != 0 && support != 1;
  dprintfx(D_NEGOTIATE, 0, "BF PR: NO SOLUTION IN V0 :-(. %s\n",
           preemption ? "Trying preemption, then top-dog" : "Preemption not enabled. Trying top-dog");
  if (preemption && schedule_step_using_preemption(step, top_dog)) return;

  // Only the first step that cannot start becomes the top dog and gets a future start. Later ones
  // merely failed as backfill. If no start can be computed, top_dog stays null and the next step
  // in the queue gets its chance.
  if (top_dog == nullptr) {
    if (compute_top_dog_start_time(step)) {
      top_dog = step;
      string note;
      const SimpleVector<int>& times = ResourceAmountTime::systemTimeAtVirtualSpace;
      // Each calendar text ends with its own line break, so the format puts none after either
      // time.
      dprintfToBuf(note, D_NOHEADER, "This step is top-dog. \nConsidered at: %sWill start by: %s",
                   calendar_text(times[0]).chars(), calendar_text(times[1]).chars());
      step->message += reasons;
      step->message += note;
    } else {
      step->message += reasons;
      step->message += "Not enough resources for this step as top-dog.\n";
      // A reason of the first attempt that the top-dog attempt found again is not repeated.
      for (int i = 0; i < SchedulingReasons::reasons.size(); ++i) appendMessageLine(step, SchedulingReasons::reasons[i]);
    }
  } else if (top_dog == step) {
    dprintfx(D_NEGOTIATE, 0, "BF PR: ERROR: Scheduled step %s which is already a TopDog\n", id);
  } else {
    dprintfx(D_NEGOTIATE, 0, "BF PR: Not enough resources for %s\n", id);
    step->message += reasons;
    step->message += "Not enough resources for this step as backfill.\n";
  }
}

// Decides whether the step can be plain backfill. With a top dog starting at 5000, a step sure to
// end by then leaves space 0 as the only one that matters; one that may run longer reaches into
// space 1. Callers can read the answer from lastInterferingVirtualSpace as well as from the return
// value.
bool Hard::compute_top_dog_interference(cmStep* step, cmStep* top_dog) {
  const int top_dog_start = ResourceAmountTime::systemTimeAtVirtualSpace[1];
  if (top_dog == nullptr || step->willEndBy(top_dog_start)) {
    ResourceAmountTime::lastInterferingVirtualSpace = 0;
    return false;
  }
  ResourceAmountTime::lastInterferingVirtualSpace = 1;
  dprintfx(D_NEGOTIATE, 0, "BF PR: Step %s interferes with top dog.\n", step->id().chars());
  add_reason(interference_reason(top_dog));
  return true;
}

// Tries to place the step and returns an Accumulator the caller must delete, or null if it does
// not fit. Cheap refusals come first, the machine search last. Mode 1 skips the reservation, class
// and quota checks and goes straight to the search.
Accumulator* Hard::schedule_step(cmStep* step, int mode) {
  SchedulingReasons::reasons.clear();
  const char* id = step->id().chars();

  if (step->state == Step::PREEMPTED) {
    // The machines stay locked over both the set-up of the requirements and the test, so the test
    // sees the figures it was prepared for. The unlock precedes the branch, so both outcomes
    // release them.
    PreemptResourcesTracker::lockMachinesOf(step);
    PreemptResourcesTracker::initializeRequirementsOnResources(step, PreemptResourcesTracker::SUSPEND);
    const bool fits = test_schedule_with_requirements(step, PreemptResourcesTracker::SUSPEND);
    PreemptResourcesTracker::unlockMachinesOf(step);
    if (!fits) return nullptr;
    return new Accumulator(1);
  }

  if (mode != 1) {
    if (cmReservation* reservation = step->getReservation()) {
      const long long end = reservation->end_time();
      const SimpleVector<int>& times = ResourceAmountTime::systemTimeAtVirtualSpace;
      const int space = ResourceAmountTime::currentVirtualSpace;
      // The start to judge is that of the virtual space being tried, so a future start is checked
      // against the reservation's end too. The clock serves only when the space has no entry in
      // the times.
      const long long start_at = space >= 0 && space < times.size() ? times[space] : now();
      bool refused = false;
      if (end < start_at) {
        dprintfx(D_NEGOTIATE, 0, "RES: Step %s cannot be scheduled to start beyond its reservation's end time (%lld)\n",
                 id, end);
        refused = true;
      } else if (!cluster()->reservation_can_be_exceeded() && !step->willEndBy(static_cast<long>(end))) {
        dprintfx(D_NEGOTIATE, 0, "RES: Step %s end time is beyond its reservation's end time (%lld)\n", id, end);
        refused = true;
      }
      // Both refusals set a flag instead of returning, so that the reference from getReservation
      // is dropped on every way out.
      reservation->rel_ref("cmReservation* cmStep::getReservation()");
      if (refused) return nullptr;
    }

    ClassRec* record = step->class_rec;
    // The class totals span all machines, so falling short of them rules the step out without a
    // search; meeting them proves nothing about a single machine. The machine total matters only
    // to steps distributed by nodes: with 3 machines against 4 needed such a step is refused. An
    // availability probe skips these totals but not the quotas.
    if (record != nullptr && !availability_probe) {
      const ClassNeeds needs = class_needs(step);
      const int machines = record->nodes.getVirtual();
      if (step->distributes_by_nodes() && machines < needs.machines) {
        placement::store_not_enough(schedule_result_, "machines", id, machines, needs.machines);
        return nullptr;
      }
      const int initiators = record->initiators.getVirtual();
      if (initiators < needs.initiators) {
        if (schedule_result_ != nullptr) {
          schedule_result_->storeGlobalScheduleResult(
              709, "Not enough %s to start step %s, initiators available = %d, initiators needed = %d\n",
              "class initiators", id, initiators, needs.initiators);
        }
        return nullptr;
      }
    }
    if (check_global_quotas(step) < 0) {
      if (schedule_result_ != nullptr) {
        schedule_result_->storeGlobalScheduleResult(711, "User, group or schedd limits exceeded for step %s\n", id);
      }
      return nullptr;
    }
    if (check_max_limit(step) < 0) {
      if (schedule_result_ != nullptr) {
        schedule_result_->storeGlobalScheduleResult(712, "User, group class max_task limits exceeded for step %s \n", id);
      }
      return nullptr;
    }
  }

  cluster()->initResolveResources();
  const Vector<unsigned long long>& fabrics = cluster()->switch_fabrics();
  int attempts = fabrics.size();
  dprintfx(D_NEGOTIATE, 0, "schedule_step:: num_fabrics = %d.\n", attempts);
  // A step that needs no fabric gets one attempt, even with an empty fabric list. One that needs a
  // fabric gets one attempt per fabric, so with none listed the loop does not run and the result
  // is null.
  if (!step->requiresFabric()) attempts = 1;
  schedule_count += 1;

  Accumulator* placement = nullptr;
  for (int i = 0; i < attempts; ++i) {
    placement = new (std::nothrow) Accumulator(step->get_maximum_nodes());
    if (placement == nullptr) {
      _qmexcept_File = "cm/Hard";
      _qmexcept_Line = 790;
      _qmexcept_Exit = 1;
      qmexcept("No storage for an Accumulator.");
    }
    uint64_t fabric = 0;
    if (fabrics.size() > 0) {
      // The growing schedule_count moves the first fabric tried from call to call. With 3 fabrics
      // and a count of 7 the order is index 1, 2, 0; the next call, with 8, begins at 2. The
      // modulo keeps one call from trying a fabric twice.
      fabric = fabrics[static_cast<int>((schedule_count + static_cast<uint64_t>(i)) % static_cast<uint64_t>(fabrics.size()))];
    }
    placement->fabric = fabric;
    dprintfx(D_NEGOTIATE, 0, "Attempting fabric number %llu.\n", static_cast<unsigned long long>(fabric));
    int placed;
    // The order is a precedence: a host list wins over task geometry, and geometry over the
    // distribution settings. A step with both a host list and a geometry is placed by its host
    // list.
    if (names_host_list(step)) {
      placed = schedule_by_hostlist(step, placement, fabric, nullptr, nullptr, mode);
    } else if (step->task_geometry.length() > 0) {
      placed = schedule_by_task_geometry(step, placement, fabric, nullptr, nullptr, mode);
    } else if (step->distributes_by_nodes()) {
      placed = schedule_by_nodes(step, placement, fabric, nullptr, nullptr, mode);
    } else if (step->stepVars()->blocking_kind == 1) {
      placed = schedule_by_packing(step, placement, fabric, nullptr, nullptr, mode);
    } else {
      placed = schedule_by_blocking(step, placement, fabric, nullptr, nullptr, mode);
    }
    // Zero means placed, and the loop leaves with placement still set. After a failure the object
    // is deleted and the pointer cleared, so each fabric starts with a fresh Accumulator and a
    // last failed attempt ends in null.
    if (placed == 0) break;
    delete placement;
    placement = nullptr;
  }
  if (placement == nullptr) return nullptr;
  if (mode == 1) {
    dprintfx(D_NEGOTIATE | D_RESERVATION, 0,
             "AR: Hard::schedule_step: Machines with enough resources to run step %s have been selected.\n", id);
  } else {
    dprintfx(D_NEGOTIATE, 0, "Step %s can start\n", id);
  }
  return placement;
}
