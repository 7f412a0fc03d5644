// The scheduler base's reservation of machines for a gang top dog that cannot start now: the
// future slot of one busy machine (update_busy_list), the machines taken from the time-ordered
// slot list (reserving_nodes) and what a reserved machine still has free at the delay time
// (resource_at_delay_time).
//
// Locks: reserving_nodes and update_busy_list take no machine lock (the gang pass holds its own);
// resource_at_delay_time takes the machine's lock for writing. Both walks of running steps take
// each step's lock for read, one step at a time: the machine, then the running step. The machine's
// top-dog tasks and free counts at the delay time are working values of the negotiation thread,
// written and read by it alone.
#include <climits>
#include <new>

#include "ClassRec.h"
#include "SchedStructs.h"
#include "Scheduler.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/Adapter.h"
#include "qm/AdapterReq.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/Node.h"
#include "qm/StepVars.h"
#include "qm/SubTypes.h"

namespace {

const char kDelayTime[] = "int Scheduler::resource_at_delay_time(Backfill*, cmMachine*, Node*)";
const char kBusyList[] = "Slot* Scheduler::update_busy_list(Backfill*, cmStep*, Node*, cmMachine*)";
constexpr DebugMask kCons = D_FULLDEBUG | D_RESOURCE;

// The running step's initiators on the machine, over all its nodes.
int initiators_on(cmStep* running, cmMachine* machine) {
  int sum = 0;
  UiListCursor nodes = nullptr;
  for (Node* n = running->nodes().next(nodes); n != nullptr; n = running->nodes().next(nodes)) {
    sum += n->initiatorCount(*machine);
  }
  return sum;
}

// Run before a look-ahead starts and again before each recount, so that marks left by an earlier
// count do not affect the next one.
void clear_service_marks(cmStep* step) {
  UiListCursor cursor = nullptr;
  for (AdapterReq* r = step->adapterReqs().next(cursor); r != nullptr; r = step->adapterReqs().next(cursor)) {
    r->service_mark = 0;
  }
}

// The visitor returns false to end the walk early; update_busy_list does so once enough
// requirements are met.
template <class Visit>
void for_each_adapter(cmMachine* machine, Visit visit) {
  UiList<QmAdapter>& adapters = machine->adapter_list().getList();
  UiListCursor cursor = nullptr;
  for (QmAdapter* adapter = adapters.next(cursor); adapter != nullptr; adapter = adapters.next(cursor)) {
    if (!visit(adapter)) return;
  }
}

// The look-ahead of every adapter of the machine opens for one instance of the node.
void prepare_adapters(cmMachine* machine, Node* node) {
  for_each_adapter(machine, [&](QmAdapter* adapter) {
    adapter->prepareFutureUsage(node);
    return true;
  });
}

}  // namespace

// Takes slots from the front of the list until master + workers machines are found. The list must
// be in time order, because delay_time is overwritten with each slot taken and so ends as the
// latest time needed. With master 1, workers 2 and slots at 100 (master-exclusive), 200, 300 and
// 400 (ordinary), the first three are taken and the delay time is 300. With only the first two
// slots the result is -1.
int Scheduler::reserving_nodes(Backfill* reserved, int node_index, Slot* slots, int master, int workers) {
  int needed = master + workers;
  dprintfx(D_NEGOTIATE, 0, "Reserving nodes: additional nodes needed %d, master %d, workers %d\n", needed, master,
           workers);
  if (slots == nullptr) return -1;
  if (needed > 0) {
    if (reserved->vector_map_to_run == nullptr || node_index < 0 || node_index >= reserved->node_count) return -1;
    BitVector* map = reserved->vector_map_to_run[node_index];
    const StepVars* vars = reserved->step->stepVars();
    const int per_slot = vars->blocking_kind == StepVars::BLOCKING_UNLIMITED ? 1 : vars->blocking_factor;
    for (Slot* slot = slots; slot != nullptr && needed > 0; slot = slot->next) {
      dprintfx(D_NEGOTIATE, 0, "slot machine index is %d, slot time is %d\n", slot->machine_index, slot->time);
      if (slot->machine->has_flag(cmMachine::MASTER_NODE_EXCLUSIVE)) {
        // A master-exclusive machine can serve only as a master, so it is passed over once no
        // master is wanted.
        if (master <= 0) {
          dprintfx(D_NEGOTIATE, 0, "Master is 0 and workers needed = %d \n", workers);
          continue;
        }
        master -= 1;
      } else if (master > 0 && workers == 0) {
        // With only masters left to place, an ordinary machine is of no use: master is lowered
        // only for a master-exclusive machine.
        dprintfx(D_NEGOTIATE, 0, "Master is %d and workers needed = 0 \n", master);
        continue;
      } else {
        workers -= 1;
      }
      if (map != nullptr) *map += slot->machine_index;
      reserved->delay_time = slot->time;
      // Adds up over the slots of one machine: two slots with a factor of 4 give 8.
      // resource_at_delay_time reads the sum, so it has to run after this.
      if (vars->blocking_kind != StepVars::BLOCKING_UNSPECIFIED) slot->machine->top_dog_inits_at_delay_time += per_slot;
      needed -= 1;
    }
    if (needed > 0) return -1;
  }
  dprintfx(D_NEGOTIATE, 0, "Delay time is %d.\n", reserved->delay_time);
  return 0;
}

// Starts from what is free now and adds back what the running steps hold that will have ended by
// the delay time. With a limit of 8 starters, 6 in use and 4 of those ending in time, 2 + 4 = 6
// are free. The delay time in reserved must be set beforehand, as reserving_nodes does.
int Scheduler::resource_at_delay_time(Backfill* reserved, cmMachine* machine, Node* top_dog_node) {
  MachinePassLock lock(machine, "Scheduler::resource_at_delay_time", MachinePassLock::EXCLUSIVE, "\n");
  const char* name = machine->name().chars();
  cmStep* top_dog = reserved->step;
  ClassRec* top_class = reserved->class_rec;
  RunClassRec* record =
      top_class != nullptr ? machine->runclasspath.find(const_cast<char*>(top_class->className())) : nullptr;
  // A machine without the class starts at 0. The sums are kept in 64 bits and narrowed by clamped
  // only at the end, so large limits do not overflow on the way.
  long long free_class = record != nullptr ? static_cast<long long>(record->max) - record->count.getVirtual() : 0;
  long long free_starters = static_cast<long long>(machine->starters_limit()) - machine->tasks_running.getVirtual();

  const bool with_adapters = top_dog->adapterReqCount() > 0;
  if (with_adapters) {
    clear_service_marks(top_dog);
    prepare_adapters(machine, top_dog_node);
    const bool blocking = top_dog->stepVars()->blocking_kind != StepVars::BLOCKING_UNSPECIFIED;
    // A blocking step uses the initiators that reserving_nodes added up for this machine; any
    // other step counts as 1.
    const int tasks = blocking ? machine->top_dog_inits_at_delay_time : 1;
    for_each_adapter(machine, [&](QmAdapter* adapter) {
      QmAdapter::WindowRecord* windows = adapter->isType(QM_TYPE_SWITCH_ADAPTER) ? adapter->windowRecord() : nullptr;
      if (windows != nullptr) windows->top_dog_tasks = tasks;
      return true;
    });
  }

  for (cmStep* running = machine->machine_steppath.first(); running != nullptr;
       running = machine->machine_steppath.next()) {
    StepLockGuard step_lock(running, StepLockGuard::READ, kDelayTime);
    // A step that ends exactly at the delay time counts as ended: with a delay time of 300, one
    // ending at 300 is added back and one ending at 301 is not.
    if (running->expected_end_time > reserved->delay_time) continue;
    const int initiators = initiators_on(running, machine);
    dprintfx(D_NEGOTIATE, 0, "running step %s initiatorsOnMachine %s is %d\n", running->id().chars(), name, initiators);
    free_starters += initiators;
    if (running->class_rec == top_class) free_class += initiators;
    running->releaseAdapterResourcesInQuark(machine);
    if (with_adapters) {
      for_each_adapter(machine, [&](QmAdapter* adapter) {
        adapter->releaseFutureUsage(running);
        return true;
      });
    }
  }
  machine->free_class_initiators_at_delay_time = clamped(free_class);
  machine->free_starters_at_delay_time = clamped(free_starters);
  dprintfx(D_NEGOTIATE, 0, "Machine %s resource at delay start time: \n", name);
  dprintfx(D_NEGOTIATE, 0, "# backfill class_init(s): %d\n", machine->free_class_initiators_at_delay_time);
  dprintfx(D_NEGOTIATE, 0, "# backfill starter(s): %d\n", machine->free_starters_at_delay_time);
  return 0;
}

// Finds the earliest time at which the machine could take the step, by letting its running steps
// end one after another in order of end time until starters, class initiators, adapters and
// resources all suffice. The caller owns the returned slot. Null means that the machine is no
// candidate, or that even the end of all its steps is not enough.
Slot* Scheduler::update_busy_list(Backfill* /*reserved*/, cmStep* step, Node* node, cmMachine* machine) {
  if (check_machine(step, machine) != 0) return nullptr;
  const char* name = machine->name().chars();
  const string id_text = step->id();
  const char* id = id_text.chars();
  RunClassRec* record = run_class_of(machine, step);
  if (record == nullptr) return nullptr;

  // The tasks of one instance; a blocking step's node counts the instances placed on the machine
  // (one when it has none there).
  long long tasks = node->initiatorCount(0);
  if (step->stepVars()->blocking_kind != StepVars::BLOCKING_UNSPECIFIED) {
    NodeMachineUsage* usage = node->machineUsage(machine);
    tasks *= usage != nullptr ? usage->count : 1;
  }

  // A step that does not share needs the machine empty, so the slot opens when the last of the
  // other steps ends. The shortage, adapter and resource checks further down are not reached.
  if (runs_not_shared(step)) {
    // More tasks than the class maximum cannot fit even on an empty machine, and with no running
    // step there is no end to wait for.
    if (tasks > record->max || machine->machine_steppath.count() == 0) return nullptr;
    int latest = 0;
    for (cmStep* running = machine->machine_steppath.first(); running != nullptr;
         running = machine->machine_steppath.next()) {
      // Tested before the lock is taken, because the caller may already hold this step's lock for
      // writing.
      if (running == step) continue;
      StepLockGuard step_lock(running, StepLockGuard::READ, kBusyList);
      if (running->expected_end_time > latest) latest = running->expected_end_time;
    }
    dprintfx(D_NEGOTIATE, 0, "New slot: all steps end at %d\n", latest);
    Slot* slot = new (std::nothrow) Slot(machine->index, machine, latest);
    if (slot == nullptr) no_storage("No storage for a Slot.");
    return slot;
  }

  // Shortage of class initiators: 2 tasks with 3 of 4 in use lack 1. A surplus comes out negative
  // and is set to 0.
  long long need_class = tasks + record->count.amount - record->max;
  if (need_class > 0) {
    dprintfx(D_NEGOTIATE, 0, "update_busy_list:Need  %d %s initiator(s) \n", clamped(need_class),
             record->class_rec->className());
  } else {
    need_class = 0;
  }
  long long need_starters = tasks + machine->tasks_running.amount - machine->starters_limit();
  if (need_starters > 0) {
    dprintfx(D_NEGOTIATE, 0, "update_busy_list:Need initiator %d\n", clamped(need_starters));
  } else {
    need_starters = 0;
  }
  // Under exclusive use the counts may still show free starters, so a shortage of 1 is forced; it
  // goes away only when a step with initiators here ends.
  if (machine->exclusive_use.amount != 0) {
    need_starters = 1;
    dprintfx(D_NEGOTIATE, 0, "update_busy_list:Need 1 initiator because it is being used exclusively\n");
  }

  const int requirements = step->adapterReqCount();
  if (requirements > 0) {
    clear_service_marks(step);
    prepare_adapters(machine, node);
  }

  QmCluster* cluster = QmConfig::this_cluster;
  int floating = INT_MAX;
  int own = INT_MAX;
  if (cluster != nullptr) {
    machine->initResolveResources();
    dprintfx(kCons, 0, "CONS %s: called initResolveResources on machine %s for step %s (STATE: %s) mpl: %d.\n", kBusyList,
             name, id, step->stateName(), step->mplID());
    cluster->initializeResourceReqState(node, 0);
    dprintfx(kCons, 0, "CONS %s: called initializeResourceReqState for step %s (STATE: %s) mpl: %d.\n", kBusyList, id,
             step->stateName(), step->mplID());
    // The two figures for NOW are only traced. Whether resources suffice is decided in the walk
    // below, against each ending step.
    floating = cluster->resolveResources(node, QmCluster::NOW, nullptr, 0, 0);
    own = cluster->resolveResources(node, QmCluster::NOW, machine, 0, 0);
  }
  dprintfx(D_NEGOTIATE, 0, "update_busy_list: Resources avail NOW: floating = %d, machine (%s) = %d, combined = %d\n",
           floating, name, own, own < floating ? own : floating);

  // The figures are copied under each step's read lock, so the walk over the list need not hold
  // all those locks at once.
  Step_Task* running_list = nullptr;
  for (cmStep* running = machine->machine_steppath.first(); running != nullptr;
       running = machine->machine_steppath.next()) {
    // A step returning to its machines (the gang scheduler's recovered steps) is on their step
    // paths itself, write-locked by its caller: it is not busy beside itself.
    if (running == step) continue;
    StepLockGuard step_lock(running, StepLockGuard::READ, kBusyList);
    Step_Task* entry = new (std::nothrow) Step_Task;
    if (entry == nullptr) no_storage("No storage for a Step_Task.");
    entry->initiators_on_machine = initiators_on(running, machine);
    entry->end_time = running->expected_end_time;
    entry->same_class = running->class_rec == step->class_rec ? 1 : 0;
    entry->step = running;
    dprintfx(D_NEGOTIATE, 0,
             "update_busy_list: running step %s initiatorsOnMachine %s is %d, same class %d, float_resource_slots = %d, "
             "machine_resource_slots = %d.\n",
             running->id().chars(), name, entry->initiators_on_machine, entry->same_class, floating, own);
    dprintfx(D_NEGOTIATE, 0, "step_task endtime is %d, number task is %d.\n", entry->end_time,
             entry->initiators_on_machine);
    entry->order_insert(&running_list);
  }

  int adapter_met = requirements == 0 ? 1 : 0;
  // Starts at 0 even when resources are free now, so at least one running step has to end; a
  // machine with no other step gets no slot.
  int resources_met = 0;
  int time = 0;
  for (Step_Task* entry = running_list; entry != nullptr; entry = entry->next) {
    dprintfx(D_NEGOTIATE, 0,
             "update_busy_list:step task earliest time is %d, starters needed %d, class init(s) needed %d, adapter "
             "reqt met %d, resources_met %d\n",
             entry->end_time, clamped(need_starters), clamped(need_class), adapter_met, resources_met);
    if (need_starters <= 0 && need_class <= 0 && adapter_met == 1 && resources_met == 1) break;
    // Overwritten by each step that has to end, so it finishes as the end time of the last one
    // needed. Say 2 starters and 1 class initiator are lacking: a step ending at 100 with 1
    // initiator of the same class leaves 1 and 0, and one ending at 200 with 3 of another class
    // leaves -2 and 0. The slot time is then 200, if adapters and resources are met by that point.
    time = entry->end_time;
    if (entry->same_class != 0 && need_class > 0) need_class -= entry->initiators_on_machine;
    if (need_starters > 0) need_starters -= entry->initiators_on_machine;
    if (resources_met == 0) {
      const int resolved = cluster != nullptr ? cluster->resolveResources(node, entry->step, machine, 0, 0) : 0;
      dprintfx(D_RESOURCE, 0, "allResolved is %d.\n", resolved);
      // Here 0 is the good result; without a cluster it is taken as met at the first ended step.
      if (resolved == 0) resources_met = 1;
    }
    if (adapter_met == 0) {
      // Each ended step starts a fresh count: the marks and met go back to zero, so that one
      // requirement is not counted twice.
      clear_service_marks(step);
      StepLockGuard step_lock(entry->step, StepLockGuard::READ, kBusyList);
      entry->step->releaseAdapterResourcesInQuark(machine);
      int met = 0;
      for_each_adapter(machine, [&](QmAdapter* adapter) {
        if (met >= requirements) return false;
        if (adapter->releaseFutureUsage(entry->step) > 0) met += adapter->futureSatisfiedRequirements(step->adapterReqs());
        return true;
      });
      if (met >= requirements) adapter_met = 1;
    }
  }
  dprintfx(D_NEGOTIATE, 0, "update_busy_list:init %d, class init %d, adapter_met %d, resources_met %d\n",
           clamped(need_starters), clamped(need_class), adapter_met, resources_met);
  if (requirements > 0) {
    // No return lies between opening the look-ahead and this point, so it is closed whether or not
    // a slot results.
    for_each_adapter(machine, [](QmAdapter* adapter) {
      adapter->closeFutureUsage();
      return true;
    });
  }
  if (running_list != nullptr) running_list->delete_list();

  // The walk may also end because the list ran out, so the conditions are tested again here.
  if (need_starters > 0 || need_class > 0 || adapter_met != 1 || resources_met != 1) {
    dprintfx(D_NEGOTIATE, 0, "update_busy_list:Machine %s not reserved, no slot is returned\n", name);
    return nullptr;
  }
  Slot* slot = new (std::nothrow) Slot(machine->index, machine, time);
  if (slot == nullptr) no_storage("No storage for a Slot.");
  dprintfx(D_NEGOTIATE, 0, "update_busy_list:New slot time is %d\n", time);
  return slot;
}
