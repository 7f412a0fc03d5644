// The scheduler base's future machine slots (get_future_machine_slots): for a step that cannot
// start now, the times at which machines will have room for blocks of its tasks, taken from the
// end times of the steps dispatched there.
//
// Locks: the caller holds the pass's locks. One machine lock (write) at a time, for the whole
// examination of that machine; inside it each running step's lock for read, one at a time: the
// machine, then the running step, the order of the top-dog planning and of the busy list.
#include <algorithm>
#include <climits>
#include <new>

#include "ClassRec.h"
#include "SchedStructs.h"
#include "Scheduler.h"
#include "ServerPathWalk.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/Adapter.h"
#include "qm/AdapterReq.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/Log.h"
#include "qm/Node.h"
#include "qm/ResourceReq.h"
#include "qm/Task.h"

namespace {

const char kFn[] = "void Scheduler::get_future_machine_slots(Accumulator*, cmStep*, Node*, int)";
constexpr DebugMask kCons = D_FULLDEBUG | D_RESOURCE;


// The requirements of the node's tasks become unresolved, their saved state at their index alike.
void reset_task_requirements(Node* node) {
  UiListCursor tasks = nullptr;
  for (Task* task = node->tasks().next(tasks); task != nullptr; task = node->tasks().next(tasks)) {
    UiListCursor reqs = nullptr;
    for (QmResourceReq* req = task->resourceReqs().next(reqs); req != nullptr; req = task->resourceReqs().next(reqs)) {
      req->setStates(QmResourceReq::REQ_UNRESOLVED);
      // A negative mpl_id has no saved state, and using it would index before the start of the
      // array.
      if (req->mpl_id >= 0) req->saved_states[req->mpl_id] = QmResourceReq::REQ_UNRESOLVED;
    }
  }
}

// How many of the step's adapter requirements the machine's adapters serve. The adapters keep no
// window books: one that serves a requirement serves it for any number of tasks, so a machine's
// capacity is unlimited once every requirement is covered.
int covered_requirements(cmStep* step, cmMachine* machine) {
  int covered = 0;
  UiListCursor cursor = nullptr;
  for (AdapterReq* requirement = step->adapterReqs().next(cursor); requirement != nullptr;
       requirement = step->adapterReqs().next(cursor)) {
    // Each requirement is looked up on its own, so one adapter may cover several of them.
    if (machine->get_adapter(*requirement) != nullptr) ++covered;
  }
  return covered;
}

}  // namespace

// Callers add and subtract in long long and narrow here, because INT_MAX serves as "unlimited" in
// these counts and plain int arithmetic on it would overflow. INT_MAX + 5 comes back as INT_MAX,
// while negative results above INT_MIN are kept as they are.
int Scheduler::clamped(long long value) {
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// The line recorded is the one in this function, not the caller's, so only the text tells which
// allocation failed. Both callers use their pointer right after this call and so depend on it not
// returning.
void Scheduler::no_storage(const char* text) {
  _qmexcept_File = "cm/Scheduler";
  _qmexcept_Line = __LINE__;
  _qmexcept_Exit = 1;
  qmexcept("%s", text);
}

// Handles each qualified machine in two passes. The first lists the steps dispatched there by end
// time, with what each gives back; the second replays those ends, adds the freed room to running
// totals, and cuts as many blocks as fit into slots dated with that end time. Slots are added to
// entry 0 of the accumulator, whose earlier contents stay. A missing central manager, accumulator
// or node makes the call do nothing.
void Scheduler::get_future_machine_slots(Accumulator* acc, cmStep* step, Node* node, int block) {
  cm* central = cm::thecm;
  if (central == nullptr || acc == nullptr || node == nullptr) return;
  const char* id = step->id().chars();
  // Kept for the closing message, which reports the block size as requested and not the raised
  // one.
  const int asked = block;
  // A block below 1 would never use up the room it is cut from: slots of 1 task then.
  block = std::max(block, 1);
  QmCluster* cluster = QmConfig::this_cluster;
  const bool with_adapters = step->adapterReqCount() > 0;
  // Declared outside the walk, but with adapters both are set again for each machine before they
  // are used. Without adapters they stay INT_MAX and appear only in the trace.
  int adapter_baseline = INT_MAX;
  int free_adapter_tasks = INT_MAX;
  // The cluster's given-back tally starts empty and is left empty for the resolutions after.
  if (cluster != nullptr) cluster->initFuture();

  for_each_server(central->serverpath, [&](cmMachine* machine) {
    const char* name = machine->name().chars();
    dprintfx(D_LOCKING, 0, " LOCK: Requested lock for cm_machine for machine %s in Scheduler::get_future_machine_slots\n",
             name);
    machine->machine_lock.p();
    dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for cm_machine for machine %s in Scheduler::get_future_machine_slots\n",
             name);
    // No guard object holds the machine lock, so every way out of the lambda must call this. An
    // added early return without it would leave the machine locked after the walk moves on.
    auto release_machine = [&] {
      machine->machine_lock.v();
      dprintfx(D_LOCKING, 0,
               " LOCK: Released lock for cm_machine for machine %s in Scheduler::get_future_machine_slots\n", name);
    };
    // Only the step's first vector map is consulted, and a step without one qualifies for no
    // machine.
    const bool qualified = step->vector_map.size() > 0 && step->vector_map[0] != nullptr &&
                           step->vector_map[0]->test(machine->index);
    if (!qualified || (kind == GANG && machine->recovery_initiators > 0)) {
      release_machine();
      return;
    }

    // The steps dispatched to the machine, by ascending end time.
    Step_Task* running = nullptr;
    for (cmStep* other = machine->machine_steppath.first(); other != nullptr; other = machine->machine_steppath.next()) {
      // The guard lives for one iteration, so at most one running step is locked at a time. What
      // the replay needs (end time, task count, class match) is copied into the entry while the
      // lock is held.
      StepLockGuard lock(other, StepLockGuard::READ, kFn);
      Step_Task* entry = new (std::nothrow) Step_Task;
      if (entry == nullptr) no_storage("No storage for a Step_Task.");
      UiListCursor nodes = nullptr;
      for (Node* n = other->nodes().next(nodes); n != nullptr; n = other->nodes().next(nodes)) {
        entry->initiators_on_machine += n->initiatorCount(*machine);
      }
      entry->end_time = other->expected_end_time;
      entry->same_class = other->class_rec == step->class_rec ? 1 : 0;
      entry->step = other;
      int floating = INT_MAX;
      int own = INT_MAX;
      if (cluster != nullptr) {
        cluster->initializeResourceReqState(node, 0);
        dprintfx(D_FULLDEBUG, 0, "CONS %s: called initializeResourceReqState for step %s (STATE: %s) mpl: %d.\n", kFn, id,
                 step->stateName(), step->mplID());
        machine->initResolveResources();
        dprintfx(kCons, 0, "CONS %s: called initResolveResources on machine %s for step %s (STATE: %s) mpl: %d.\n", kFn,
                 name, id, step->stateName(), step->mplID());
        floating = cluster->resolveHowManyResources(node, QmCluster::NOW, nullptr, 0, 0);
        own = cluster->resolveHowManyResources(node, QmCluster::NOW, machine, 0, 0);
      }
      const int combined = std::min(floating, own);
      dprintfx(D_NEGOTIATE, 0,
               "get_future_machine_slots: Resources avail NOW: floating = %d, machine (%s) = %d, combined = %d\n",
               floating, name, own, combined);
      // Nothing limits the step's resources here even now, so the end of this running step adds
      // nothing to them; the machine's combined total below stands for the limit instead.
      if (combined == INT_MAX) {
        entry->resource_slots = 0;
      } else {
        machine->initResolveResources();
        dprintfx(kCons, 0, "CONS %s: called initResolveResources on machine %s for step %s (STATE: %s) mpl: %d.\n", kFn,
                 name, id, step->stateName(), step->mplID());
        machine->initFuture();
        // A side that is already unlimited is not asked again. The other is resolved with the
        // running step in the place of NOW, and the smaller answer becomes what the replay adds
        // when that step ends.
        if (floating != INT_MAX) floating = cluster->resolveHowManyResources(node, other, nullptr, 0, 0);
        if (own != INT_MAX) own = cluster->resolveHowManyResources(node, other, machine, 0, 0);
        entry->resource_slots = std::min(floating, own);
      }
      dprintfx(D_NEGOTIATE, 0,
               "get_future_machine_slots: running step %s initiatorsOnMachine %s is %d, same class %d , "
               "float_resource_slots = %d, machine_resource_slots = %d, allResolved = %d.\n",
               other->id().chars(), name, entry->initiators_on_machine, entry->same_class, floating, own,
               entry->resource_slots);
      // Takes the address of the head because an entry ending earlier than the rest becomes the
      // new head.
      entry->order_insert(&running);
    }
    // With no running step there is no end time to date a slot with, so an idle machine
    // contributes none.
    if (running == nullptr) {
      release_machine();
      return;
    }

    const int top_dog = machine->top_dog_inits_at_delay_time;
    if (with_adapters) adapter_baseline = check_adapter_usage(step, machine, node, QmAdapter::NOW, 2);
    RunClassRec* record = run_class_of(machine, step);
    // The real counts (amount) are used here, not the virtual ones. The top dog's tasks are taken
    // off first, so the total may start below zero and freed room pays that back before a slot
    // appears: maximum 4, count 4 and 2 top-dog tasks give -2, and a same-class step ending with 3
    // tasks brings it to 1.
    int free_class = record != nullptr ? clamped(static_cast<long long>(record->max) - record->count.amount - top_dog) : 0;
    int free_inits = clamped(static_cast<long long>(machine->starters_limit()) - machine->tasks_running.amount - top_dog);
    if (with_adapters) free_adapter_tasks = clamped(static_cast<long long>(adapter_baseline) - top_dog);
    // The resolutions for the running steps above worked on the same requirements, so these are
    // set back before the machine's starting totals are counted.
    reset_task_requirements(node);
    int floating = INT_MAX;
    int own = INT_MAX;
    if (cluster != nullptr) {
      machine->initResolveResources();
      dprintfx(kCons, 0, "CONS %s: called initResolveResources on machine %s for step %s (STATE: %s) mpl: %d.\n", kFn,
               name, id, step->stateName(), step->mplID());
      floating = cluster->resolveHowManyResources(node, QmCluster::NOW, nullptr, 0, 0);
      own = cluster->resolveHowManyResources(node, QmCluster::NOW, machine, 0, 0);
    }
    int combined = std::min(floating, own);
    dprintfx(D_NEGOTIATE, 0,
             "get_future_machine_slots: Machine %s, free_class_inits = %d, free_inits = %d, free_adapter_tasks = %d, "
             "float_resource_slots = %d, mach_resource_slots= %d,  top_dog_inits_at_delay_time = %d\n",
             name, free_class, free_inits, free_adapter_tasks, floating, own, top_dog);

    const int requirements = step->adapterReqCount();
    for (Step_Task* entry = running; entry != nullptr; entry = entry->next) {
      // Every ending step frees its starters, but class room grows only for a step of the same
      // class. Totals carry over from entry to entry, so room too small for a block at one end
      // time can complete one at a later end.
      free_inits = clamped(static_cast<long long>(free_inits) + entry->initiators_on_machine);
      if (entry->same_class != 0) free_class = clamped(static_cast<long long>(free_class) + entry->initiators_on_machine);
      bool qualifies = true;
      if (with_adapters) {
        int capacity = INT_MAX;
        {
          StepLockGuard lock(entry->step, StepLockGuard::READ, kFn);
          qualifies = covered_requirements(step, machine) >= requirements;
        }
        // Only the change of capacity is added. With a baseline of 5 and 2 top-dog tasks the total
        // is 3, and the first entry makes it 3 + INT_MAX - 5 = INT_MAX - 2; the next entry has an
        // equal baseline and adds 0.
        free_adapter_tasks = clamped(static_cast<long long>(free_adapter_tasks) + capacity - adapter_baseline);
        adapter_baseline = capacity;
      }
      combined = clamped(static_cast<long long>(combined) + entry->resource_slots);
      // Skipped only after the freed room has been added, so a later entry can still use it.
      if (!qualifies) continue;
      // Cuts blocks until one of the totals is too small. With blocks of 2, free_class 5,
      // free_inits 7 and no other limit, two slots result and 1 and 3 remain for the next end
      // time. The loop ends because block is at least 1 and each round lowers the totals.
      for (;;) {
        dprintfx(D_NEGOTIATE, 0,
                 "get_future_machine_slots: Step_task %s, free_class_inits = %d, free_inits = %d, free_adapter_tasks = "
                 "%d, float_resource_slots = %d, mach_resource_slots= %d, allResolved = %d,\n",
                 entry->step->id().chars(), free_class, free_inits, free_adapter_tasks, floating, own,
                 entry->resource_slots);
        if (free_class < block || free_inits < block || (with_adapters && free_adapter_tasks < block) || combined < block) {
          break;
        }
        free_class -= block;
        free_inits -= block;
        combined -= block;
        if (with_adapters) free_adapter_tasks -= block;
        // One slot stands for a whole block of tasks, not for one task, and carries the end time
        // of the step whose end completed the room.
        Slot* slot = new (std::nothrow) Slot(machine->index, machine, entry->end_time);
        if (slot == nullptr) no_storage("No storage for a Slot.");
        slot->order_insert(&acc->slots[0]);
        acc->num_slots[0] += 1;
        dprintfx(D_NEGOTIATE, 0,
                 "get_future_machine_slots: added new slot: Machine [%d] %s, running step is %s, endtime = %d, total "
                 "slots = %d\n",
                 machine->index, name, entry->step->id().chars(), entry->end_time, acc->num_slots[0]);
      }
    }
    // The list is not empty here, because the machine without running steps has already been left
    // above.
    running->delete_list();
    release_machine();
  });
  if (cluster != nullptr) cluster->initFuture();
  dprintfx(D_NEGOTIATE, 0, "get_future_machine_slots: Step %s - found %d future slots (in blocks of %d tasks)\n", id,
           acc->num_slots[0], asked);
}
