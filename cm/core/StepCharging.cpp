// Charging a step to the books and releasing it; stripping a step of its machines and adapters,
// and reshaping it back (cmStep.h).
#include <time.h>

#include <cassert>

#include <algorithm>
#include <climits>
#include <vector>

#include "ClassRec.h"
#include "Gang.h"
#include "GroupRec.h"
#include "PreemptResourcesTracker.h"
#include "Scheduler.h"
#include "UserRec.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmMcmManager.h"
#include "cmObPartition.h"
#include "cmStep.h"
#include "qm/Adapter.h"
#include "qm/AdapterUsage.h"
#include "qm/Cluster.h"
#include "qm/CpuUsage.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/Log.h"
#include "qm/Node.h"
#include "qm/QmError.h"
#include "qm/Resource.h"
#include "qm/ResourceAmountTime.h"
#include "qm/ResourceReq.h"
#include "qm/StepVars.h"

#define CM_STEP_EXCEPT(...) \
  (_qmexcept_File = "cm/cmStep", _qmexcept_Line = __LINE__, _qmexcept_Exit = 1, qmexcept(__VA_ARGS__))

namespace {

constexpr const char kIncrementFn[] = "void cmStep::increment_count()";
constexpr const char kDecrementFn[] = "void cmStep::decrement_count()";
constexpr const char kPreemptFn[] = "void cmStep::preempt_used_resources()";

int scheduler_kind() {
  return cm::thecm != nullptr ? cm::thecm->scheduler_kind() : Scheduler::HOLD_AND_DEFER;
}

int preemption_support() {
  return QmConfig::this_cluster != nullptr ? QmConfig::this_cluster->preemption_support() : QmCluster::PREEMPT_NONE;
}

int last_interfering_space() { return ResourceAmountTime::lastInterferingVirtualSpace; }

// Exclusive use becomes v now; the spaces after the last interfering one keep their amount.
void set_exclusive_use(ResourceAmount<int>& amount, int v) {
  const int space = last_interfering_space() + 1;
  const int last = ResourceAmountTime::numberVirtualSpaces - 1;
  if (space <= last) amount.increaseVirtual(amount.amount - v, space, last);
  amount.amount = v;
}

template <class Record>
void charge_tasks(Record* record, int n) {
  if (record != nullptr) record->cur_total_tasks.increaseReal(n, last_interfering_space());
}

template <class Record>
void release_tasks(Record* record, int n) {
  if (record != nullptr) record->cur_total_tasks.decreaseReal(n, last_interfering_space());
}

template <class Record>
void release_step_and_tasks(Record* record, int n) {
  if (record == nullptr) return;
  record->steps_running.decreaseReal(1, last_interfering_space());
  release_tasks(record, n);
}

template <class Record>
int real_tasks(Record* record) {
  return record != nullptr ? record->cur_total_tasks.amount : 0;
}

// The machine's run-class record of the step's class, never made here; a step that holds the
// machine always has one, so its absence is an inconsistency that ends the daemon.
RunClassRec* held_runclass(cmMachine* machine, cmStep* step) {
  RunClassRec* record = nullptr;
  if (step->class_rec != nullptr) record = machine->runclasspath.find(const_cast<char*>(step->class_rec->className()));
  if (record == nullptr) CM_STEP_EXCEPT("Server run class record not found for step %s", step->id().chars());
  return record;
}

// The step leaves the machine's step tree; the library's step-name list follows the tree.
void leave_machine_steppath(cmMachine* machine, cmStep* step) {
  if (machine->machine_steppath.find(step) != nullptr) machine->machine_steppath.remove(step);
  machine->set_step_list(nullptr);
  for (cmStep* other = machine->machine_steppath.first(); other != nullptr; other = machine->machine_steppath.next()) {
    machine->append_step(other->id());
  }
}

// The usage's CPU usages, each once.
std::vector<CpuUsage*> distinct_cpu_usages(NodeMachineUsage* usage) {
  std::vector<CpuUsage*> distinct;
  for (CpuUsage* cpu_usage : usage->cpuUsages()) {
    if (cpu_usage == nullptr) continue;
    bool seen = false;
    for (CpuUsage* known : distinct) seen = seen || known == cpu_usage;
    if (!seen) distinct.push_back(cpu_usage);
  }
  return distinct;
}

// The step's CPU usages on the machine taken into the CPU and module books (charge) or given back.
void book_cpus(cmStep* step, cmMachine* machine, NodeMachineUsage* usage, bool charge) {
  const bool cpus = step->uses_consumable_cpus();
  const bool affinity = step->needs_affinity();
  auto* cpu_books = dynamic_cast<cmCpuManager*>(machine->cpuManager());
  auto* mcm_books = dynamic_cast<cmMcmManager*>(machine->mcmManager());
  for (CpuUsage* cpu_usage : distinct_cpu_usages(usage)) {
    if (cpus && cpu_books != nullptr) {
      if (charge) {
        cpu_books->decreaseRealResources(cpu_usage);
      } else {
        cpu_books->increaseRealResources(cpu_usage);
      }
    }
    if (affinity && mcm_books != nullptr) {
      if (charge) {
        mcm_books->decreaseRealResources(cpu_usage);
      } else {
        mcm_books->increaseRealResources(cpu_usage);
      }
    }
  }
}

// Every resource of the list with a requirement in force is consumed for the step.
void consume_requirements(QmResourceList& resources, const string& step_id) {
  UiListCursor cursor = nullptr;
  for (QmResource* resource = resources.first(cursor); resource != nullptr; resource = resources.next(cursor)) {
    unsigned long long requirement = resource->usage().requirement;
    if (requirement != 0) resource->consume(requirement, step_id);
  }
}

// Gives back what the step consumed of the list's resources (of the preemptable ones only, when
// preemptable_only is set).
void release_consumed(QmResourceList& resources, const string& step_id, bool preemptable_only) {
  UiListCursor cursor = nullptr;
  for (QmResource* resource = resources.first(cursor); resource != nullptr; resource = resources.next(cursor)) {
    if (preemptable_only && !PreemptResourcesTracker::isPreemptable(*resource)) continue;
    resource->release(step_id);
  }
}

// The end of a limit counted from the dispatch time, formed in 64 bits: a sum beyond the 32-bit
// range means no end (2147483647).
int limit_end(long long dispatch, long long limit, long long offsets) {
  long long end = dispatch + limit + offsets;
  if (end > INT_MAX || end < limit) return INT_MAX;
  return clamp_to_int(end);
}

// The end times of a step that holds its machines, rebuilt from its dispatch time (the time a
// checkpoint took is added back); then the scheduler files it on the wall-clock queues.
void rebuild_end_times(cmStep* step) {
  const char* id = step->id().chars();
  dprintfx(D_NEGOTIATE, 0, "step %s reconstructed dispatch time is %d\n", id, step->dispatch_time);
  const LimitPair& limits = step->stepVars()->wall_clock_limit;
  const long long offsets = step->ckpt_accum_time;
  const int hard = clamp_to_int(limits.hard);
  dprintfx(D_NEGOTIATE, 0, "Step %s hard limit is %d\n", id, hard);
  if (hard != -1) {
    step->expected_end_time = step->planned_end_time = limit_end(step->dispatch_time, hard, offsets);
    dprintfx(D_NEGOTIATE, 0, "step %s reconstructed end time is %d\n", id, step->expected_end_time);
  }
  const int soft = clamp_to_int(limits.soft);
  dprintfx(D_NEGOTIATE, 0, "Step %s soft limit is %d\n", id, soft);
  if (soft != -1) {
    step->soft_limit_end_time = limit_end(step->dispatch_time, soft, offsets);
    dprintfx(D_NEGOTIATE, 0, "step %s reconstructed soft limit is %d\n", id, step->soft_limit_end_time);
    if (step->soft_limit_end_time <= time(nullptr)) step->soft_limit_passed = 1;
  }
  cm* central = cm::thecm;
  if (central != nullptr && central->scheduler != nullptr) central->scheduler->manage_wallclockqueue(step);
}

// The step's cells at its time slice on the machine are emptied, and the machine runs one step
// fewer there. The caller holds the machine's lock.
void leave_gang_matrix(cmStep* step, cmMachine* machine, int mpl) {
  bool released = false;
  for (int slot = 0; slot < machine->max_starters; ++slot) {
    if (machine->queryGangMatrixSlot(slot, mpl) != step) continue;
    machine->releaseGangMatrixSlot(slot, mpl);
    released = true;
  }
  if (released) {
    while (machine->running_steps_mpl.size() <= mpl) machine->running_steps_mpl.insert(0);
    machine->running_steps_mpl[mpl] -= 1;
    dprintfx(D_NEGOTIATE, 0, "%s: after decrement, running_steps_mpl[%d]=%d on machine %s\n", kDecrementFn, mpl,
             machine->running_steps_mpl[mpl], machine->name().chars());
  } else {
    dprintfx(D_ALWAYS, 0,
             "%s: Step %s not found at MPL %d on machine %s. Ignoring since this could happen in recovery steps "
             "case.\n",
             kDecrementFn, step->id().chars(), mpl, machine->name().chars());
  }
}

// The disjoint set that holds the step's first machine gets the step's machines back at its slice
// (initiator_total is 0 by now, so no CPUs: the next pass rebuilds every set's totals). A set that
// cannot be taken out of the path is updated all the same. The path lock is taken unless the
// calling thread holds it already.
void return_machines_to_set(cmStep* step, int mpl) {
  cm* daemon = cm::thecm;
  if (daemon == nullptr || step->run_mach == nullptr || step->run_mach[0] == nullptr) return;
  BTreeManager<Gdisjset, Gdisjset>& sets = daemon->Gdisjsetpath;
  const bool take_path = !DisjsetPathHold::held();
  if (take_path) {
    dprintfx(D_LOCKING, 0, "%s: Requesting lock for Gdisjsetpath.\n", kDecrementFn);
    sets.p();
    dprintfx(D_LOCKING, 0, "%s: Acquired lock for Gdisjsetpath.\n", kDecrementFn);
  }
  {
    const DisjsetPathHold path_held;
    const int index = step->run_mach[0]->index;
    BT_Path::Path path(0, 5);
    for (void* member = sets.tree_path.locate_first(path); member != nullptr; member = sets.tree_path.locate_next(path)) {
      Gdisjset* set = static_cast<Gdisjset*>(member);
      dprintfx(D_LOCKING, 0, "%s: Requesting lock for disjoint set %d.\n", kDecrementFn, set->set_id);
      set->set_lock.p();
      dprintfx(D_LOCKING, 0, "%s: Acquired lock for disjoint set %d.\n", kDecrementFn, set->set_id);
      const bool holds = set->set_machines != nullptr && set->set_machines->test(index);
      if (holds) {
        if (!sets.do_dequeue(set)) dprintfx(D_FULLDEBUG, 0, "%s: can't dequeue disjoint set %d\n", kDecrementFn, set->set_id);
        set->set_mpl_update(mpl, step->initiator_total, step->run_machine_count);
        sets.do_enqueue(set, nullptr);
      }
      set->set_lock.v();
      dprintfx(D_LOCKING, 0, "%s: Released lock for disjoint set %d.\n", kDecrementFn, set->set_id);
      if (holds) break;
    }
  }
  if (take_path) {
    sets.v();
    dprintfx(D_LOCKING, 0, "%s: Released lock for Gdisjsetpath.\n", kDecrementFn);
  }
}

}  // namespace

int clamp_to_int(long long value) {
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

bool cmStep::exclusive_use_step() const {
  return sharing == NOT_SHARED || (sharing == SLICE_NOT_SHARED && scheduler_kind() != Scheduler::GANG);
}

bool cmStep::uses_consumable_cpus() {
  QmResourceReq* cpus = getQmResourceReq("ConsumableCpus");
  return cpus != nullptr && cpus->amount > 0;
}

bool cmStep::needs_affinity() const { return stepVars()->rset_kind == StepVars::RSET_MCM_AFFINITY; }

bool cmStep::distributes_by_nodes() const { return stepVars()->blocking_kind == StepVars::BLOCKING_UNSPECIFIED; }

void cmStep::fill_run_machines() {
  // run_mach keeps no size of its own: it is made again with room for the machine list and for
  // the nodes' machine maxima, so that neither a longer list nor later readers go past it.
  const int count = machineCount();
  const int maxima = get_maximum_nodes();
  delete[] run_mach;
  run_mach = new cmMachine*[std::max({count, maxima, 1})]();
  run_machine_count = count;
  UiListCursor machine_cursor = nullptr;
  int slot = 0;
  for (QmMachine* machine = getFirstMachine(machine_cursor); machine != nullptr && slot < count;
       machine = getNextMachine(machine_cursor)) {
    run_mach[slot++] = static_cast<cmMachine*>(machine);
  }
  first_machine = count > 0 ? run_mach[0] : nullptr;
}

void cmStep::change_running_steps(int change) {
  const int one = 1;
  const int last = last_interfering_space();
  ResourceAmount<int>* amounts[] = {
      schedd_machine != nullptr ? &schedd_machine->steps_scheduled : nullptr,
      user_rec != nullptr ? &user_rec->steps_running : nullptr,
      group_rec != nullptr ? &group_rec->steps_running : nullptr,
      class_rec != nullptr ? &class_rec->steps_running : nullptr,
  };
  for (ResourceAmount<int>* amount : amounts) {
    if (amount == nullptr) continue;
    if (change > 0) {
      amount->increaseReal(one, last);
    } else {
      amount->decreaseReal(one, last);
    }
  }
}

// The gang scheduler's charge: the sets merged into one (the next pass divides them again), the
// end times from now, the task totals and, for a step that already runs (a restart), the recovery
// initiators of its machines and the recovery path, from which the pass puts it back in its cells.
void cmStep::increment_gang_count() {
  mplID(-1);
  cm* daemon = cm::thecm;
  if (daemon != nullptr) {
    // Gdisjsetpath is not re-entrant: a thread holding it (the gang pass) must never get here.
    assert(!DisjsetPathHold::held());
    dprintfx(D_LOCKING, 0, "%s: Requesting Gdisjsetpath lock.\n", kIncrementFn);
    daemon->Gdisjsetpath.p();
    dprintfx(D_LOCKING, 0, "%s: Acquired Gdisjsetpath lock.\n", kIncrementFn);
    {
      const DisjsetPathHold path_held;
      if (Gang* gang = Gang::current()) gang->merge_all_disjoint_sets();
      daemon->Gdisjsetpath.tree_path.locate_first(daemon->Gdisjsetpath.member_path);
    }
    daemon->Gdisjsetpath.v();
    dprintfx(D_LOCKING, 0, "%s: Release Gdisjsetpath lock.\n", kIncrementFn);
  }
  if (state == RUNNING || state == STARTING) {
    const long long now = time(nullptr);
    const LimitPair& limits = stepVars()->wall_clock_limit;
    const long long hard_end = now + limits.hard;
    const long long soft_end = now + limits.soft;
    expected_end_time = planned_end_time = hard_end > now && hard_end <= INT_MAX ? static_cast<int>(hard_end) : INT_MAX;
    soft_limit_end_time = soft_end > now && soft_end <= INT_MAX ? static_cast<int>(soft_end) : INT_MAX;
  }
  initiator_total = 0;
  const bool running_like = isRunningLike() != 0;
  PreemptResourcesTracker::forEachMachineUsage(this, [&](Node* node, cmMachine* machine, NodeMachineUsage*) {
    {
      MachineLockGuard lock(machine, kIncrementFn);
      if (class_rec == nullptr || machine->get_runclass(class_rec) == nullptr) {
        CM_STEP_EXCEPT("Server run class record not found for step %s", id().chars());
      }
      const int n = node->initiatorCount(*machine);
      charge_tasks(group_rec, n);
      charge_tasks(class_rec, n);
      charge_tasks(user_rec, n);
      dprintfx(D_NEGOTIATE, 0, "%s: after increment, cur_total_tasks for class=%d user=%d group=%d\n", kIncrementFn,
               real_tasks(class_rec), real_tasks(user_rec), real_tasks(group_rec));
      if (execution_factor == 99) machine->unpreemptable_running = 1;
      if (running_like) {
        machine->recovery_initiators += n;
        machine->set_flag(cmMachine::MATRIX_CHANGED);
        dprintfx(D_NEGOTIATE, 0, "%s: recovery_initiators is %d, on machine %s\n", kIncrementFn,
                 machine->recovery_initiators, machine->name().chars());
      }
      machine->check_initiators();
      machine->update_serverpath();
    }
  });
  if (running_like && daemon != nullptr) {
    daemon->recoverypath.enqueue(this, nullptr);
    on_recoverypath = 1;
    dprintfx(D_NEGOTIATE, 0, "Running Step %s enqueued to recoverypath\n", id().chars());
  }
}

void cmStep::increment_count() {
  dprintfx(D_ALWAYS, 0, "BF PR: increment_count(%s)\n", id().chars());
  fill_run_machines();

  if (scheduler_kind() == Scheduler::GANG) {
    increment_gang_count();
    return;
  }
  using Tracker = PreemptResourcesTracker;
  Tracker::lockMachinesOf(this);
  Tracker::initializeRequirementsOnResources(this, Tracker::TERMINATE);
  Tracker::increaseRequirementsOnResourcesBy(this, Tracker::TERMINATE);
  if (scheduler_kind() == Scheduler::BACKFILL) {
    // The tracker charges everything the step holds, its running step on the four running-steps
    // amounts among it; the queue that files the step charges that step itself.
    Tracker::decreaseRealResourcesBy(this, Tracker::TERMINATE);
    Tracker::unlockMachinesOf(this);
    if (state == PREEMPTED) {
      preempt_used_resources();
    } else if (state != PREEMPT_PENDING) {
      change_running_steps(-1);
      mplID(0);
    }
    rebuild_end_times(this);
    return;
  }
  Tracker::unlockMachinesOf(this);
  if (QmConfig::this_cluster != nullptr) consume_requirements(QmConfig::this_cluster->resource_list(), id());

  initiator_total = 0;
  dprintfx(D_ALWAYS, 0, "BF PR: node_count = %d\n", nodeCount());
  const bool running_like = isRunningLike() != 0;
  const bool exclusive = exclusive_use_step();
  const bool adapters_taken = !(state == PREEMPTED && preemption_support() != QmCluster::PREEMPT_NO_ADAPTER);
  const int space = last_interfering_space();
  Tracker::forEachMachineUsage(this, [&](Node* node, cmMachine* machine, NodeMachineUsage* usage) {
    MachineLockGuard lock(machine, kIncrementFn);
    const char* machine_name = machine->name().chars();
    dprintfx(D_ALWAYS, 0, "BF PR: increment_count(%s) machine=%s\n", id().chars(), machine_name);
    if (class_rec == nullptr) CM_STEP_EXCEPT("Server run class record not found for step %s", id().chars());
    RunClassRec* runclass = machine->get_runclass(class_rec);
    const int n = node->initiatorCount(*machine);
    initiator_total += node->initiatorCount(0);
    if (execution_factor == 99) machine->unpreemptable_running = 1;
    if (running_like) {
      if (exclusive) set_exclusive_use(machine->exclusive_use, 1);
      dprintfx(D_NEGOTIATE, 0, "Increment_count:step %s initiator count is %d, on machine %s, exclusive use is %d\n",
               id().chars(), n, machine_name, machine->exclusive_use.amount);
      charge_tasks(group_rec, n);
      charge_tasks(class_rec, n);
      charge_tasks(user_rec, n);
      dprintfx(D_NEGOTIATE, 0, "%s: after increment, cur_total_tasks for class=%d user=%d group=%d\n", kIncrementFn,
               real_tasks(class_rec), real_tasks(user_rec), real_tasks(group_rec));
      runclass->count.increaseReal(n, space);
      machine->tasks_running.increaseReal(n, space);
      machine->steps_running.increaseReal(1, space);
    }
    if (adapters_taken) {
      dprintfx(D_NEGOTIATE, 0, "Increment_count:step %s uses adapters, adapterReqCount is %d adapterCount is %d  \n",
               id().chars(), adapterReqCount(), usage->adapterCount());
      UiListCursor cursor = nullptr;
      for (auto* pair = usage->adapters().next(cursor); pair != nullptr; pair = usage->adapters().next(cursor)) {
        QmAdapter* adapter = pair->object;
        QmAdapterUsage* adapter_usage = pair->attribute;
        if (adapter == nullptr || adapter_usage == nullptr) break;
        if (QmError* error = adapter->decreaseRealResources(adapter_usage, 0)) {
          error->explain(D_ALWAYS);
          delete error;
        }
        requirements_consumed = 1;
        if (adapter_usage->window >= 0) {
          dprintfx(D_NEGOTIATE, 0, "Increment_count:step %s has adapter %s, window: %d, exclusive: %d\n",
                   id().chars(), adapter->adapterName().chars(), adapter_usage->window, adapter_usage->exclusive);
        }
      }
    }
    consume_requirements(machine->resource_list(), id());
    book_cpus(this, machine, usage, true);
    dprintfx(D_NEGOTIATE | D_RESOURCE, 0, "CONS %s: Resources decreased on machine %s for step %s\n", kIncrementFn,
             machine_name, id().chars());
  });
  rebuild_end_times(this);
}

void cmStep::decrement_count() {
  initiator_total = 0;
  const bool backfill = scheduler_kind() == Scheduler::BACKFILL;
  const bool gang = scheduler_kind() == Scheduler::GANG;
  const int mpl = mplID();
  // A preemption already gave back the machine counts (preempt_used_resources).
  const bool released = released_by_preempt != 0 || (backfill && previous_state == PREEMPTED);
  const bool exclusive = exclusive_use_step();
  const int space = last_interfering_space();
  PreemptResourcesTracker::forEachMachineUsage(this, [&](Node* node, cmMachine* machine, NodeMachineUsage* usage) {
    MachineLockGuard lock(machine, kDecrementFn);
    const char* machine_name = machine->name().chars();
    leave_machine_steppath(machine, this);
    const int n = node->initiatorCount(*machine);
    // A gang step without a time slice (preempted, or not yet put back after a restart) holds no
    // task counts on its machines.
    if (!released && !(gang && mpl < 0)) {
      RunClassRec* runclass = held_runclass(machine, this);
      runclass->count.decreaseReal(n, space);
      machine->tasks_running.decreaseReal(n, space);
      machine->steps_running.decreaseReal(1, space);
      dprintfx(D_NEGOTIATE, 0,
               "%s: after decrement on machine %s, runclass_rec->count=%d tasks_running=%d steps_running=%d\n",
               kDecrementFn, machine_name, runclass->count.amount, machine->tasks_running.amount,
               machine->steps_running.amount);
    }
    if (gang && on_recoverypath) {
      machine->recovery_initiators -= n;
      dprintfx(D_NEGOTIATE, 0, "%s: after decrement, recovery_initiators=%d on machine %s\n", kDecrementFn,
               machine->recovery_initiators, machine_name);
    }
    if (exclusive && !released) set_exclusive_use(machine->exclusive_use, 0);
    dprintfx(D_NEGOTIATE, 0, "%s: machine %s: exclusive use is %d\n", kDecrementFn, machine_name,
             machine->exclusive_use.amount);
    if (execution_factor == 99) machine->unpreemptable_running = 0;
    // A preempted step whose adapters a preemption already gave back holds none; one that kept
    // them (requirements_consumed) gives them back now.
    const bool preempted_usages = mpl == -1 && (gang || released);
    for (;;) {
      UiListCursor first = nullptr;
      auto* pair = usage->adapters().next(first);
      if (pair == nullptr) break;
      QmAdapter* adapter = pair->object;
      QmAdapterUsage* adapter_usage = pair->attribute;
      if (adapter != nullptr && adapter_usage != nullptr && (!preempted_usages || requirements_consumed != 0)) {
        if (QmError* error = adapter->increaseRealResources(adapter_usage, mplID())) {
          error->explain(D_ALWAYS);
          delete error;
        }
      }
      if (adapter != nullptr && adapter_usage != nullptr && preempted_usages) adapter->setUsagePreempted(adapter_usage, 0);
      if (adapter == nullptr || !usage->removeAdapter(adapter)) break;
    }
    book_cpus(this, machine, usage, false);
    // The task totals charged with the machine counts go back with them; a preemption gave back
    // a backfill step's already.
    if (gang || !(backfill && released)) {
      release_tasks(group_rec, n);
      release_tasks(class_rec, n);
      release_tasks(user_rec, n);
      if (backfill) release_tasks(user_class_rec, n);
      dprintfx(D_NEGOTIATE, 0, "%s: after decrement, cur_total_tasks for class=%d user=%d class-user=%d group=%d\n",
               kDecrementFn, real_tasks(class_rec), real_tasks(user_rec), real_tasks(user_class_rec),
               real_tasks(group_rec));
    }
    if (gang && mpl >= 0) leave_gang_matrix(this, machine, mpl);
    release_consumed(machine->resource_list(), id(), false);
    dprintfx(D_NEGOTIATE | D_RESOURCE, 0, "CONS %s: called releaseResources for step %s (STATE: %s) mpl: %d\n",
             kDecrementFn, id().chars(), stateName(), mplID());
  });
  if (backfill && !released && user_class_rec != nullptr) user_class_rec->steps_running.decreaseReal(1, space);
  if (on_recoverypath) {
    on_recoverypath = 0;
    if (cm::thecm != nullptr) cm::thecm->recoverypath.dequeue(this);
  }
  if (gang && run_machine_count > 0) return_machines_to_set(this, mpl);
  if (QmConfig::this_cluster != nullptr) release_consumed(QmConfig::this_cluster->resource_list(), id(), false);
  for (int i = 0; run_mach != nullptr && i < run_machine_count; ++i) run_mach[i] = nullptr;
  released_by_preempt = 0;
  requirements_consumed = 0;
  if (mode == Step::ORBIS) {
    if (partition != nullptr) {
      partition->step = nullptr;
      obPartition(nullptr);
    }
    partition_assigned = 0;
  }
}

// Gives the slice the step held back to the counts of the disjoint set holding its first machine
// (the set out of the path while it changes). Takes the path lock when the calling thread does
// not hold it (a preempt command's thread holds only "Update Queues").
static void return_slice_to_set(cmStep* step, int mpl) {
  cm* daemon = cm::thecm;
  if (daemon == nullptr || step->run_mach == nullptr || step->run_machine_count < 1 || step->run_mach[0] == nullptr) {
    return;
  }
  const bool take_path = !DisjsetPathHold::held();
  if (take_path) daemon->Gdisjsetpath.p();
  {
    const DisjsetPathHold path_held;
    BTreeManager<Gdisjset, Gdisjset>& sets = daemon->Gdisjsetpath;
    const int index = step->run_mach[0]->index;
    BT_Path::Path path(0, 5);
    for (void* member = sets.tree_path.locate_first(path); member != nullptr; member = sets.tree_path.locate_next(path)) {
      Gdisjset* set = static_cast<Gdisjset*>(member);
      if (set->set_machines == nullptr || !set->set_machines->test(index)) continue;
      set->lock(kPreemptFn);
      if (!sets.do_dequeue(set)) {
        dprintfx(D_FULLDEBUG, 0, "%s: can't dequeue disjoint set %d\n", kPreemptFn, set->set_id);
      } else {
        set->set_mpl_update(mpl, step->initiator_total, step->run_machine_count);
        sets.do_enqueue(set, nullptr);
      }
      set->unlock(kPreemptFn);
      break;
    }
  }
  if (take_path) daemon->Gdisjsetpath.v();
}

// The step's cells at the slice are emptied and the machine runs one step fewer there. The
// caller holds the machine's lock.
static void leave_gang_cells(cmStep* step, cmMachine* machine, int mpl) {
  bool released = false;
  for (int cpu = 0; cpu < machine->cpus(); ++cpu) {
    if (machine->queryGangMatrixSlot(cpu, mpl) != step) continue;
    dprintfx(D_FULLDEBUG, 0, "cmStep::preempt(): take out preempted step %s for cpu %d for mpl %d\n", step->id().chars(), cpu,
             mpl);
    machine->releaseGangMatrixSlot(cpu, mpl);
    released = true;
  }
  if (released) {
    while (machine->running_steps_mpl.size() <= mpl) machine->running_steps_mpl.insert(0);
    machine->running_steps_mpl[mpl] -= 1;
    dprintfx(D_NEGOTIATE, 0, "%s: after decrement, running_steps_mpl[%d]=%d on machine %s\n", kPreemptFn, mpl,
             machine->running_steps_mpl[mpl], machine->name().chars());
  } else {
    dprintfx(D_NEGOTIATE, 0, "%s: Step %s not found at MPL %d on machine %s\n", kPreemptFn, step->id().chars(), mpl,
             machine->name().chars());
  }
}

void cmStep::preempt_used_resources() {
  const bool gang = scheduler_kind() == Scheduler::GANG;
  const int mpl = mplID();
  if (gang && mpl < 0) {
    dprintfx(D_ALWAYS, 0, "%s: mpl %d - mpl not set returning\n", kPreemptFn, mpl);
    return;
  }
  if (gang) return_slice_to_set(this, mpl);
  if (QmConfig::this_cluster != nullptr) release_consumed(QmConfig::this_cluster->resource_list(), id(), true);
  dprintfx(D_NEGOTIATE, 0, "CONS %s: Release preemptable resources on %s\n", kPreemptFn, id().chars());
  const bool exclusive = exclusive_use_step();
  const bool keep_adapters = preemption_support() == QmCluster::PREEMPT_NO_ADAPTER;
  const int space = last_interfering_space();
  int total = 0;
  PreemptResourcesTracker::forEachMachineUsage(this, [&](Node* node, cmMachine* machine, NodeMachineUsage* usage) {
    MachineLockGuard lock(machine, kPreemptFn);
    // The machine's preemptable resources go back with the cluster's (a second usage of the
    // machine finds nothing left to give back).
    release_consumed(machine->resource_list(), id(), true);
    RunClassRec* runclass = held_runclass(machine, this);
    const int n = node->initiatorCount(*machine);
    total += n;
    runclass->count.decreaseReal(n, space);
    runclass->starters += n;
    machine->tasks_running.decreaseReal(n, space);
    if (exclusive) set_exclusive_use(machine->exclusive_use, 0);
    machine->steps_running.decreaseReal(1, space);
    dprintfx(D_NEGOTIATE, 0, "%s: after decrement on machine %s: tasks_running=%d steps_running=%d runclass_rec->count=%d\n",
             kPreemptFn, machine->name().chars(), machine->tasks_running.amount, machine->steps_running.amount,
             runclass->count.amount);
    // The adapter usages stay with the step, marked preempted; their resources go back unless
    // adapters are left out of preemption.
    UiListCursor cursor = nullptr;
    for (auto* pair = usage->adapters().next(cursor); pair != nullptr && pair->object != nullptr && pair->attribute != nullptr;
         pair = usage->adapters().next(cursor)) {
      if (!keep_adapters) {
        if (QmError* error = pair->object->increaseRealResources(pair->attribute, mplID())) {
          error->explain(D_ALWAYS);
          delete error;
        }
      }
      pair->object->setUsagePreempted(pair->attribute, 1);
    }
    book_cpus(this, machine, usage, false);
    if (gang) leave_gang_cells(this, machine, mpl);
    leave_machine_steppath(machine, this);
  });
  if (scheduler_kind() == Scheduler::BACKFILL) {
    // The backfill books count the preempted step no longer: one step and its tasks go back.
    if (schedd_machine != nullptr) schedd_machine->steps_scheduled.decreaseReal(1, space);
    release_step_and_tasks(user_rec, total);
    release_step_and_tasks(group_rec, total);
    release_step_and_tasks(user_class_rec, total);
    release_step_and_tasks(class_rec, total);
  }
  released_by_preempt = 1;
  if (!keep_adapters) requirements_consumed = 0;
}

void cmStep::removeMachines() {
  UiListCursor cursor = nullptr;
  for (Node* node = nodes().next(cursor); node != nullptr; node = nodes().next(cursor)) node->removeMachines();
}

void cmStep::removeAdapters() {
  UiListCursor cursor = nullptr;
  for (Node* node = nodes().next(cursor); node != nullptr; node = nodes().next(cursor)) {
    UiListCursor machine_cursor = nullptr;
    for (auto* machine = node->machines().next(machine_cursor); machine != nullptr;
         machine = node->machines().next(machine_cursor)) {
      NodeMachineUsage* usage = machine->attribute;
      if (usage == nullptr) continue;
      for (;;) {
        UiListCursor first = nullptr;
        auto* adapter = usage->adapters().next(first);
        if (adapter == nullptr || !usage->removeAdapter(adapter->object)) break;
      }
    }
  }
}

void cmStep::transformStep() {
  const int before = nodeCount();
  restoreStepToIdle();
  if (nodeCount() == before) return;
  dprintfx(D_ALWAYS, 0, "Step %s node count modified when step returned to IDLE, new node count = %d.\n", id().chars(),
           nodeCount());
  const int maps = task_geometry.length() != 0 ? 1 : before;
  for (int i = 0; i < maps && i < vector_map.size(); ++i) {
    delete vector_map[i];
    vector_map[i] = nullptr;
  }
  vector_map_time = 0;
  node_task_total = 0;
}
