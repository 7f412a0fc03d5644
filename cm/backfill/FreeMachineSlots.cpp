// The scheduler base's count of a machine's free task slots for a step (get_free_machine_slots),
// lowered for the reserved top dogs the step would still be running beside at their start times
// (get_resource_window_tasks).
//
// Counters are read at their value over the current step's virtual spaces
// (ResourceAmount::getVirtual()). The caller holds the pass's locks and the step's lock; nothing
// here takes one.
#include <algorithm>
#include <climits>
#include <ctime>

#include "ClassRec.h"
#include "SchedStructs.h"
#include "Scheduler.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/Adapter.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/Node.h"
#include "qm/StepVars.h"

namespace {

const char kFreeSlots[] = "int Scheduler::get_free_machine_slots(cmStep*, Node*, Machine_Allocation*, UiList<Backfill>*)";
const char kWindowTasks[] = "int Scheduler::get_resource_window_tasks(cmStep*, Node*, cmMachine*, Backfill*, Node*)";
constexpr DebugMask kCons = D_FULLDEBUG | D_RESOURCE;

// True when affinity is asked for as a preference and neither memory nor adapter affinity is
// marked as required. get_free_machine_slots uses it to decide whether a failed RSET check rules
// the machine out or is only logged.
bool affinity_preferred_only(const StepVars* vars) {
  const bool required =
      vars->mcm_memory_affinity == StepVars::MCM_MEM_REQ || vars->mcm_adapter_affinity == StepVars::MCM_SNI_REQ;
  return vars->affinityPreferred() && !required;
}

// A step without nodes yields 0, so a floating count of 0 or more is then never below this
// minimum.
int first_node_minimum(cmStep* step) {
  UiListCursor cursor = nullptr;
  Node* first = step->nodes().next(cursor);
  return first != nullptr ? first->min_instances : 0;
}


}  // namespace

// A null record maps to -1, so two missing class records compare as the same domain when a
// reservation is matched with a step.
int Scheduler::class_domain(const ClassRec* record) { return record != nullptr ? record->domain_num : -1; }

// Walks the top dog's nodes and vector_map_to_run in parallel, entry j belonging to the j-th node,
// and stops at node_count or at the last node, whichever comes first. The first node whose map
// matches the machine's index wins. A non-null result also proves that reserved->step is set,
// which get_resource_window_tasks relies on, as it uses the top dog without a test.
Node* Scheduler::reserved_node_of(Backfill* reserved, cmMachine* machine) {
  cmStep* top_dog = reserved->step;
  if (top_dog == nullptr || reserved->vector_map_to_run == nullptr) return nullptr;
  int j = 0;
  UiListCursor nodes = nullptr;
  for (Node* n = top_dog->nodes().next(nodes); n != nullptr && j < reserved->node_count; n = top_dog->nodes().next(nodes), ++j) {
    BitVector* map = reserved->vector_map_to_run[j];
    if (map != nullptr && *map == machine->index) return n;
  }
  return nullptr;
}

// The sum is made in long long and capped, because a long limit would overflow an int: with 32-bit
// ints, a time of 1700000000 plus a limit of 600000000 gives 2300000000, which is returned as
// 2147483647. The capped end still compares later than any smaller delay time.
int Scheduler::end_if_started_now(cmStep* step) {
  const long long end = static_cast<long long>(time(nullptr)) + step->stepVars()->wall_clock_limit.hard;
  return end > INT_MAX ? INT_MAX : static_cast<int>(end);
}

// Class records are matched by pointer, not by name. The walk uses the list's own position (first
// and next take no cursor), so calling this from inside another such walk of the same machine's
// runclasspath would disturb that walk. Null means the machine does not offer the step's class.
RunClassRec* Scheduler::run_class_of(cmMachine* machine, cmStep* step) {
  for (RunClassRec* r = machine->runclasspath.first(); r != nullptr; r = machine->runclasspath.next()) {
    if (r->class_rec == step->class_rec) return r;
  }
  return nullptr;
}

// Takes the smallest of several independent limits: class, starters, affinity, adapters and
// consumable resources. A limit that leaves no room returns 0 at once. With a backfill list, the
// result is then lowered for reservations the step would outlast. INT_MAX stands for "no limit"
// throughout, so a check that does not apply drops out of the minimum.
int Scheduler::get_free_machine_slots(cmStep* step, Node* node, Machine_Allocation* allocation,
                                      UiList<Backfill>* backfills) {
  cmMachine* machine = allocation->machine;
  const char* name = machine->name().chars();
  const char* id = step->id().chars();

  // A step that does not share nodes needs a machine without other steps. The virtual count is
  // used, so steps placed only in the virtual spaces keep it away too.
  if (runs_not_shared(step) && machine->steps_running.getVirtual() > 0) {
    dprintfx(D_NEGOTIATE, 0,
             "Machine %s is running steps, job %s asks for not shared nodes, no machine slots available\n", name, id);
    return 0;
  }
  if (machine->exclusive_use.getVirtual() != 0) {
    dprintfx(D_NEGOTIATE, 0, "Machine %s is busy; it is being used exclusively, no machine slots available\n", name);
    return 0;
  }
  RunClassRec* record = run_class_of(machine, step);
  if (record == nullptr) {
    dprintfx(D_NEGOTIATE, 0,
             "Machine %s no longer has the runclass to run the job step %s, no machine slots available\n", name, id);
    return 0;
  }
  const int starters = machine->starters_limit();
  // The comparison uses the virtual count; the real one (amount) appears only in the message.
  const int class_in_use = record->count.getVirtual();
  if (class_in_use >= record->max) {
    dprintfx(D_NEGOTIATE, 0, "RunClass %s is busy: tasks_running(real, virt)=(%d, %d) max=%d, no machine slots available\n",
             record->class_rec->className(), record->count.amount, class_in_use, record->max);
    return 0;
  }
  const int class_free = std::min(starters, record->max - class_in_use);
  const int tasks = machine->tasks_running.getVirtual();
  if (tasks >= starters) {
    dprintfx(D_NEGOTIATE, 0,
             "Machine %s is busy: tasks_running(real, virt)=(%d, %d) max_starters=%d, no machine slots available\n", name,
             machine->tasks_running.amount, tasks, starters);
    return 0;
  }
  // Both differences are positive after the tests above. With 8 starters, a class maximum of 6, 2
  // class tasks and 5 tasks in total, class_free is min(8, 4) = 4 and free is min(4, 3) = 3.
  int free = std::min(class_free, starters - tasks);

  const StepVars* vars = step->stepVars();
  int a = INT_MAX;
  // The check is skipped only if the machine and the step both have no RSET support or request; if
  // just one of them has, it still runs.
  if (!(machine->rsetSupportType() == StepVars::RSET_NONE && vars->rset_kind == StepVars::RSET_NONE)) {
    a = check_rset_usage(node, allocation, QmAdapter::NOW);
    if (a <= 0) {
      if (!affinity_preferred_only(vars)) {
        dprintfx(D_NEGOTIATE, 0, "AFNT : RSET check fails on machine %s for step %s\n", name, id);
        return 0;
      }
      dprintfx(D_NEGOTIATE, 0,
               "AFNT : RSET check fails on %s for %s. still returining success since affinity is requested as "
               "preference\n",
               name, id);
      // Back to no limit: keeping the failed count of 0 or less would pull free down with it and
      // turn the preference into a requirement.
      a = INT_MAX;
    }
    free = std::min(a, free);
  }
  if (step->adapterReqCount() > 0) {
    // An allocation that already carries adapter usages is not checked again. The affinity count
    // stands in for the adapter count, and it is INT_MAX when no RSET limit applied.
    const int d = !allocation->adapter_usages.empty() ? a : check_adapter_usage(step, machine, node, QmAdapter::NOW, 2);
    if (d <= 0) {
      dprintfx(D_NEGOTIATE, 0, "Adapter check fails in machine %s for step %s\n", name, id);
      return 0;
    }
    free = std::min(d, free);
  }

  QmCluster* cluster = QmConfig::this_cluster;
  // Without a central manager object there is no per-machine step limit. The test below compares
  // with >=, because the step being placed would be one more: at a limit of 4, a machine with 4
  // virtual steps is refused.
  const int per_machine = cm::thecm != nullptr ? cm::thecm->max_steps_running_per_machine : INT_MAX;
  if (cluster != nullptr && cluster->rqv_enabled() && kind != GANG && machine->steps_running.getVirtual() >= per_machine) {
    dprintfx(D_NEGOTIATE, 0,
             "RQV(get_free_machine_slots): Machine %s has %d real steps, %d virtual steps running. Scheduling a new "
             "step %s would exceed the number of allowed steps %d.\n",
             name, machine->steps_running.amount, machine->steps_running.getVirtual(), id, per_machine);
    return 0;
  }

  int now = free;
  if (cluster != nullptr) {
    const char* state = step->stateName();
    const int level = step->mplID();
    cluster->initializeResourceReqState(node, 0);
    dprintfx(kCons, 0, "CONS %s: called initializeResourceReqState for step %s (STATE: %s) mpl: %d.\n", kFreeSlots, id,
             state, level);
    machine->initResolveResources();
    dprintfx(kCons, 0, "CONS %s: called initResolveResources on machine %s for step %s (STATE: %s) mpl: %d.\n",
             kFreeSlots, name, id, state, level);
    // Asked first without a machine for the floating resources of the cluster, then below with the
    // machine for its own. Both must leave room.
    int floating = cluster->resolveHowManyResources(node, QmCluster::NOW, nullptr, 0, 0);
    dprintfx(kCons, 0,
             "CONS %s: called resolveHowManyResources NOW for step %s (STATE: %s) mpl: %d.  float_resource_slots=%d\n",
             kFreeSlots, id, state, level, floating);
    // Too few floating slots for the first node's minimum count as none: with 3 slots and
    // min_instances 4, floating becomes 0 and the method returns 0 below.
    if (floating < first_node_minimum(step)) floating = 0;
    const int own = cluster->resolveHowManyResourcesAllMpls(node, QmCluster::NOW, machine);
    dprintfx(kCons, 0,
             "CONS %s: called resolveHowManyResources NOW on machine %s for step %s (STATE: %s) mpl: %d.  "
             "mach_resource_slots=%d\n",
             kFreeSlots, name, id, state, level, own);
    if (std::min(own, floating) <= 0) {
      dprintfx(kCons, 0,
               "CONS: Consumable resource check failed in machine %s for step %s : Scheduler::get_free_machine_slots().\n",
               name, id);
      return 0;
    }
    now = std::min({own, floating, free});
  }
  // Without a reservation list the caller wants only the room at this moment, and no future window
  // is examined.
  if (backfills == nullptr) return now;

  const int end = end_if_started_now(step);
  const bool gang_cluster = cluster != nullptr && cluster->scheduler_type() == ::GANG;
  int window = INT_MAX;
  UiListCursor cursor = nullptr;
  for (Backfill* reserved = backfills->next(cursor); reserved != nullptr; reserved = backfills->next(cursor)) {
    cmStep* top_dog = reserved->step;
    // On a gang cluster a top dog that this step may preempt does not hold it back. The walk ends
    // here and the count for now is returned unlowered.
    if (gang_cluster && top_dog != nullptr && step->canPreemptStep(top_dog)) {
      dprintfx(D_NEGOTIATE, 0,
               "Since the topdog step %s can be preempted by step %s, this step can run at delay time on machine %s \n",
               top_dog->id().chars(), id, name);
      return now;
    }
    // A step ending exactly at the delay time does not overlap the top dog, hence <=. Reservations
    // of another class domain are passed over as well.
    if (end <= reserved->delay_time || class_domain(step->class_rec) != class_domain(reserved->class_rec)) continue;
    dprintfx(D_NEGOTIATE, 0, "Step %s end time is %d and later than delay time of %d \n", id, end, reserved->delay_time);
    Node* reserved_node = reserved_node_of(reserved, machine);
    if (reserved_node == nullptr) continue;
    dprintfx(D_NEGOTIATE, 0, "get_resource_window_tasks for machine %s for step %s\n", name, id);
    window = get_resource_window_tasks(step, node, machine, reserved, reserved_node);
    dprintfx(D_NEGOTIATE, 0, "get_resource_window_tasks for machine %s and step %s returns %d\n", name, id, window);
  }
  // window is still INT_MAX if no reservation interfered, which leaves the count for now as the
  // result.
  const int result = std::min(window, now);
  dprintfx(D_NEGOTIATE, 0, "get_free_machine_slots: machine %s and step %s free task slots =  %d\n", name, id, result);
  return result;
}

// Works on the machine as it is expected to be at the top dog's start: the free class initiators
// and starters recorded for the delay time, less the top dog's own tasks. What is left is the
// number of this step's tasks that can still run beside it, and 0 means none. The caller has
// already established that the two would overlap on this machine.
int Scheduler::get_resource_window_tasks(cmStep* step, Node* node, cmMachine* machine, Backfill* reserved,
                                         Node* top_dog_node) {
  cmStep* top_dog = reserved->step;
  const char* name = machine->name().chars();
  const char* id = step->id().chars();
  RunClassRec* record = run_class_of(machine, step);
  if (record == nullptr) return 0;
  const char* class_name = record->class_rec->className();
  dprintfx(D_NEGOTIATE, 0, "Step %s end time is beyond delay start time; Checking resource consumption \n", id);

  const int per_instance = node->initiatorCount(0);
  const bool top_dog_blocks = top_dog->stepVars()->blocking_kind != StepVars::BLOCKING_UNSPECIFIED;
  // A top dog with blocking takes its task count from the figure recorded on the machine;
  // otherwise the count comes from the node that is to run there.
  const int top_dog_tasks = top_dog_blocks ? machine->top_dog_inits_at_delay_time : top_dog_node->initiatorCount(0);
  // The class limit matters only if both steps share a class record. With 6 class initiators free
  // at the delay time and 4 top-dog tasks, 2 are left; for another class it is INT_MAX and only
  // the starters limit.
  const int class_left = step->class_rec == reserved->class_rec
                             ? machine->free_class_initiators_at_delay_time - top_dog_tasks
                             : INT_MAX;
  dprintfx(D_NEGOTIATE, 0,
           "RunClass %s, max = %d, count(real, virt) = (%d, %d), machine = %s, steps_running(real, virt) = (%d, %d), "
           "tasks_running(real, virt) = (%d, %d), backfill_class_inits = %d, top_dog_inits_at_delay_time = %d, "
           "top_dog_num_tasks = %d\n",
           class_name, record->max, record->count.amount, record->count.getVirtual(), name, machine->steps_running.amount,
           machine->steps_running.getVirtual(), machine->tasks_running.amount, machine->tasks_running.getVirtual(),
           machine->free_class_initiators_at_delay_time, machine->top_dog_inits_at_delay_time, top_dog_tasks);
  if (class_left <= 0) {
    // Computed only for the message, in long long so that the sum cannot overflow before it is
    // narrowed.
    const long long would_be = static_cast<long long>(record->count.getVirtual()) + per_instance + top_dog_tasks -
                               machine->free_class_initiators_at_delay_time;
    dprintfx(D_NEGOTIATE, 0, "\t\tRunClass %s is busy: tasks_running_virtual will be %d max is %d\n", class_name,
             static_cast<int>(would_be), record->max);
    return 0;
  }
  // Starters are shared by the classes, so the top dog's tasks are taken off them whatever its
  // class. With 5 free starters, 4 top-dog tasks and class_left 2, the result is min(1, 2) = 1.
  const int left = std::min(machine->free_starters_at_delay_time - top_dog_tasks, class_left);
  if (left <= 0) {
    const long long would_be = static_cast<long long>(machine->tasks_running.getVirtual()) + per_instance + top_dog_tasks -
                               machine->free_starters_at_delay_time;
    dprintfx(D_NEGOTIATE, 0, "Machine %s is busy: tasks_running_virt will be %d max_starters will be %d\n", name,
             static_cast<int>(would_be), machine->starters_limit());
    return 0;
  }
  // This comes after the counts because free starters do not help here: a top dog that does not
  // share its node cannot start beside a step still running on it.
  if (runs_not_shared(top_dog)) {
    dprintfx(D_NEGOTIATE, 0, "Top job will be running not shared; it cannot be used for secondary job\n");
    return 0;
  }
  int fits = left;
  // The adapters keep no window records in this edition, so there is no top-dog count to set on
  // one; the future adapter test still applies.
  if (step->adapterReqCount() > 0 && top_dog->adapterReqCount() > 0) {
    const int x = check_adapter_usage(step, machine, node, QmAdapter::FUTURE, 2);
    if (x == 0) return 0;
    fits = std::min(x, fits);
  }

  QmCluster* cluster = QmConfig::this_cluster;
  if (cluster == nullptr) return fits;
  const char* state = step->stateName();
  const int level = step->mplID();
  cluster->initializeResourceReqState(node, 0);
  dprintfx(kCons, 0, "CONS %s: called initializeResourceReqState for step %s (STATE: %s) mpl: %d.\n", kWindowTasks, id,
           state, level);
  const int top_dog_count = top_dog_blocks ? top_dog_tasks : 0;
  // resolveResources answers yes or no, not a number of tasks: a return of 0 becomes "no limit",
  // anything else becomes no room.
  const int floating =
      cluster->resolveResources(node, top_dog_node, top_dog_count, QmCluster::FUTURE, nullptr, 0) == 0 ? INT_MAX : 0;
  dprintfx(kCons, 0, "CONS %s: called resolveResources FUTURE for step %s (STATE: %s) mpl: %d.  cluster_resource_tasks=%d.\n",
           kWindowTasks, id, state, level, floating);
  // The machine's own resources are asked for only if the floating ones suffice. If they do not,
  // own stays INT_MAX, which changes nothing because floating is already 0 in the minimum.
  int own = INT_MAX;
  if (floating > 0) {
    own = cluster->resolveResources(node, top_dog_node, top_dog_count, QmCluster::FUTURE, machine, 0) == 0 ? INT_MAX : 0;
  }
  if (top_dog_blocks || floating > 0) {
    dprintfx(kCons, 0,
             "CONS %s: called resolveResources FUTURE on machine %s for step %s (STATE: %s) mpl: %d.  "
             "machine_resource_tasks=%d.\n",
             kWindowTasks, name, id, state, level, own);
  }
  // The two resource answers are either INT_MAX or 0, so the result is fits unchanged or 0.
  return std::min({own, floating, fits});
}
