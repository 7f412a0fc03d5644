// The tracker's requirement phases, their application to the virtual spaces and to the real
// amounts, the composite, Extra and locking forms, and the machine locks (PreemptResourcesTracker.h).
#include "PreemptResourcesTracker.h"

#include <climits>
#include <vector>

#include "ClassRec.h"
#include "GroupRec.h"
#include "JobStartPreemptCollection.h"
#include "UserRec.h"
#include "cm.h"
#include "cmMcmManager.h"
#include "cmObMachine.h"
#include "cmObPartition.h"
#include "qm/Adapter.h"
#include "qm/AdapterUsage.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/CpuUsage.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/MachineTable.h"
#include "qm/QmError.h"
#include "qm/Resource.h"
#include "qm/ResourceAmountTime.h"
#include "qm/ResourceReq.h"
#include "qm/StepVars.h"
#include "qm/Task.h"
#include "qm/TracedLock.h"

namespace {

using Tracker = PreemptResourcesTracker;
using Method = PreemptResourcesTracker::_backfill_preempt_method;

// The name handed to TracedLock for machine locks. lockMachinesOf and unlockMachinesOf both pass
// it, so an acquire and its release carry the same label.
constexpr const char* kMachineLockName = "cm_machine";

// The distinct machines of the step's machine usages, in walking order.
std::vector<cmMachine*> distinct_machines(cmStep* step) {
  // A linear search keeps the first-seen order, which a sorted set of pointers would not. A step
  // whose usages name machines A, B, A yields {A, B}. Callers use this list for work that must
  // happen once per machine, such as locking or applying a requirement already summed over several
  // usages.
  std::vector<cmMachine*> machines;
  Tracker::forEachMachineUsage(step, [&](Node*, cmMachine* machine, NodeMachineUsage*) {
    for (cmMachine* known : machines) {
      // This return leaves only the lambda, so the walk goes on with the next usage.
      if (known == machine) return;
    }
    machines.push_back(machine);
  });
  return machines;
}

// Null when no cluster is configured. for_each_resource accepts that null and does nothing, so
// callers that only walk the list need no test of their own; task_requirements, which calls find
// on it, has to test first.
QmResourceList* cluster_resources() {
  return QmConfig::this_cluster != nullptr ? &QmConfig::this_cluster->resource_list() : nullptr;
}

// Calls fn(resource) for the resources of the list in list order; a null list counts as empty.
template <class Fn>
void for_each_resource(QmResourceList* resources, Fn fn) {
  if (resources == nullptr) return;
  UiListCursor cursor = nullptr;
  for (QmResource* resource = resources->first(cursor); resource != nullptr; resource = resources->next(cursor)) {
    fn(resource);
  }
}

// Calls fn(adapter, usage) for each adapter usage of a machine usage, in list order.
template <class Fn>
void for_each_adapter_usage(NodeMachineUsage* usage, Fn fn) {
  UiListCursor cursor = nullptr;
  auto& adapters = usage->adapters();
  for (auto* pair = adapters.next(cursor); pair != nullptr; pair = adapters.next(cursor)) {
    // A pair lacking either its adapter or its usage is skipped, so callbacks may use both
    // pointers without a test.
    if (pair->object != nullptr && pair->attribute != nullptr) fn(pair->object, pair->attribute);
  }
}

// The CPU and module books of a machine take part only for a machine with resource-set support
// of MCM affinity (0) or consumable CPUs (1).
bool books_take_part(cmMachine* machine) {
  const int support = machine->rsetSupportType();
  return support == StepVars::RSET_MCM_AFFINITY || support == StepVars::RSET_CONSUMABLE_CPUS;
}
// Null means that the CPU books play no part: either the machine's support type is neither of the
// two accepted ones, or its manager is absent or of another type, since dynamic_cast yields null
// for both. Callers must test the result before use.
cmCpuManager* cpu_books(cmMachine* machine) {
  return books_take_part(machine) ? dynamic_cast<cmCpuManager*>(machine->cpuManager()) : nullptr;
}
// The same rule as cpu_books, for the module books: null tells the caller to leave them alone.
cmMcmManager* mcm_books(cmMachine* machine) {
  return books_take_part(machine) ? dynamic_cast<cmMcmManager*>(machine->mcmManager()) : nullptr;
}

// A copy of the usage's CPU usages (the walk must not follow a list that changes under it).
std::vector<CpuUsage*> cpu_usages_of(NodeMachineUsage* usage) {
  std::vector<CpuUsage*> usages;
  for (CpuUsage* cpu_usage : usage->cpuUsages()) {
    if (cpu_usage != nullptr) usages.push_back(cpu_usage);
  }
  return usages;
}

// A signed change of a 64-bit requirement, kept in two's complement (the amounts are unsigned).
void add_to_requirement(QmResource* resource, long long amount) {
  // The cast makes a negative amount wrap modulo 2^64, and the addition wraps back. With a
  // requirement of 5 and an amount of -3, the sum 5 + (2^64 - 3) ends as 2. The result is
  // meaningful as long as the additions and subtractions together do not go below zero.
  resource->usage().requirement += static_cast<unsigned long long>(amount);
}

// amount × tasks for a task-level requirement: a negative task count counts as 0, and a product
// beyond the 64-bit range stays at its limit.
long long task_share(long long amount, int tasks) {
  if (tasks <= 0) return 0;
  long long product = 0;
  // The builtin reports overflow instead of running into undefined signed arithmetic. As tasks is
  // positive here, the sign of amount alone decides which limit applies. An amount of 3 for 8
  // tasks gives 24; LLONG_MAX for 2 tasks stays LLONG_MAX.
  if (__builtin_mul_overflow(amount, static_cast<long long>(tasks), &product)) return amount < 0 ? LLONG_MIN : LLONG_MAX;
  return product;
}

// LLONG_MIN has no positive counterpart, and negating it would be undefined behaviour, so it
// becomes LLONG_MAX.
long long negated(long long amount) { return amount == LLONG_MIN ? LLONG_MAX : -amount; }

// The task-level consumable requirements of a node on one machine: each counts once per task
// there, on the machine's resource of its name, else on the cluster's; sign 1 adds, -1 subtracts.
void task_requirements(Node* node, cmMachine* machine, int tasks, bool must_change, int sign) {
  UiListCursor task_cursor = nullptr;
  for (Task* task = node->tasks().next(task_cursor); task != nullptr; task = node->tasks().next(task_cursor)) {
    UiListCursor cursor = nullptr;
    auto& requirements = task->resourceReqs();
    for (QmResourceReq* requirement = requirements.next(cursor); requirement != nullptr;
         requirement = requirements.next(cursor)) {
      requirement->set_mpl_id(0);
      // An unresolved requirement contributes nothing. StepResources applies the same test to
      // node-level requirements.
      if (requirement->state(0) == QmResourceReq::REQ_UNRESOLVED) continue;
      QmResource* resource = machine->resource_list().find(requirement->name);
      // The cluster's resource is tried only when the machine has none of that name, so a
      // requirement is booked in one place, never in both.
      if (resource == nullptr && cluster_resources() != nullptr) resource = cluster_resources()->find(requirement->name);
      // Without must_change only preemptable resources take part, so the amounts of the others
      // stay untouched by a suspension or by the assignment of a suspended step.
      if (resource == nullptr || !(must_change || Tracker::isPreemptable(*resource))) continue;
      // The share is clamped before its sign is chosen, so adding and subtracting the same
      // requirement for the same task count move the amount by the same size, unless the share is
      // LLONG_MIN.
      const long long share = task_share(requirement->amount, tasks);
      add_to_requirement(resource, sign > 0 ? share : negated(share));
    }
  }
}

// Works for any record with steps_running and cur_total_tasks; a step need not have each kind of
// record, so null is ignored.
template <class Record>
void reset_steps_and_tasks(Record* record) {
  if (record == nullptr) return;
  record->steps_running.requirement = 0;
  record->cur_total_tasks.requirement = 0;
}

// Both counts are signed: the increase passes positive values, while the decrease for a victim
// passes -1 and the negated task total.
template <class Record>
void add_steps_and_tasks(Record* record, int steps, int tasks) {
  if (record == nullptr) return;
  record->steps_running.requirement += steps;
  record->cur_total_tasks.requirement += tasks;
}

// Clears one virtual space of the two amounts. Unlike the two helpers above it takes no null
// record, as its callers pass records found by walking existing lists.
template <class Record>
void clear_steps_and_tasks(Record* record, int space) {
  record->steps_running.resetVirtual(space);
  record->cur_total_tasks.resetVirtual(space);
}

// The torus machine's model when the cluster runs the torus machine (it may be absent), else null.
cmObMachine* orbis_model() {
  QmCluster* cluster = QmConfig::this_cluster;
  // Without a cluster, or with one that does not support the torus machine, the model is not even
  // asked for.
  if (cluster == nullptr || cluster->obSupported() == 0) return nullptr;
  return cm::obMachine();
}
// The model and the step's partition when the step's torus books take part, else null.
cmObMachine* orbis_books(cmStep* step) { return step != nullptr && step->partition != nullptr ? orbis_model() : nullptr; }

// Only suspending or terminating a step counts it as one step in the user, group and class records
// and on its schedd machine. The assigning methods give 0, so for them those records carry tasks
// alone.
int step_count_of(Method method) { return method == Tracker::SUSPEND || method == Tracker::TERMINATE ? 1 : 0; }
// True means that a node or task requirement is booked whatever the kind of its resource. SUSPEND
// and ASSIGN_SUSPENDED_STEP are the exceptions, which touch preemptable resources only; a
// termination or a fresh assignment touches them all.
bool must_change_of(Method method) { return method != Tracker::SUSPEND && method != Tracker::ASSIGN_SUSPENDED_STEP; }

// The direction of a virtual application: increase gives resources back, decrease takes them.
enum class Apply { INCREASE, DECREASE };

// Applies the requirement already stored in the amount; nothing is computed here, so the
// requirement phases must have run before.
void apply_amount(ResourceAmount<int>& amount, Apply how) {
  if (how == Apply::INCREASE) {
    amount.increaseVirtualResourcesByRequirements();
  } else {
    amount.decreaseVirtualResourcesByRequirements();
  }
}
void apply_resource(QmResource* resource, Apply how) {
  if (how == Apply::INCREASE) {
    resource->usage().increaseVirtualResourcesByRequirements();
  } else {
    resource->usage().decreaseVirtualResourcesByRequirements();
  }
}
template <class Record>
void apply_steps_and_tasks(Record* record, Apply how) {
  // A missing record is passed over, as in the requirement phases, so the two stay in step.
  if (record == nullptr) return;
  apply_amount(record->steps_running, how);
  apply_amount(record->cur_total_tasks, how);
}

// The requirements of the step applied to the virtual spaces (PreemptResourcesTracker.h).
void apply_virtual(cmStep* step, Method method, int count, Apply how) {
  // The same condition as in increaseRequirementsOnResourcesBy, so with the same method adapters
  // are applied exactly when their requirements were added.
  const bool adapters_move = Tracker::isAdptPmpt() || method == Tracker::TERMINATE;
  Tracker::forEachMachineUsage(step, [&](Node*, cmMachine* machine, NodeMachineUsage* usage) {
    // This counter moves once per machine usage, not once per distinct machine. An increase and a
    // later decrease over the same usages with the same count therefore cancel out. A count of 0,
    // as the Extra forms pass, leaves it unchanged.
    machine->virtuallyPreemptedStepCount += how == Apply::INCREASE ? count : -count;
    // First of two passes over the adapters: each one named by the step is marked here, and the
    // second pass below applies a marked adapter and clears the mark.
    for_each_adapter_usage(usage, [](QmAdapter* adapter, QmAdapterUsage*) { adapter->pending_apply = 1; });
  });
  // Machines are walked once each because their requirements are already summed over the usages.
  // If a machine has two usages of 4 tasks, its requirement is 8; applying it per usage would move
  // the virtual amount by 16.
  for (cmMachine* machine : distinct_machines(step)) {
    if (how == Apply::INCREASE) {
      machine->increaseVirtualResourcesByRequirements(cmMachine::EXECUTES_STEP);
    } else {
      machine->decreaseVirtualResourcesByRequirements(cmMachine::EXECUTES_STEP);
    }
    // The whole resource list is applied, not just what the step asked for. This relies on
    // initializeRequirementsOnResources having zeroed the list for the same step, so that
    // resources it does not need carry a requirement of 0.
    for_each_resource(&machine->resource_list(), [how](QmResource* resource) { apply_resource(resource, how); });
    if (cmMcmManager* mcms = mcm_books(machine)) {
      if (how == Apply::INCREASE) {
        mcms->increaseVirtualResourcesByRequirements();
      } else {
        mcms->decreaseVirtualResourcesByRequirements();
      }
    }
    if (cmCpuManager* cpus = cpu_books(machine)) {
      if (how == Apply::INCREASE) {
        cpus->increaseVirtualResourcesByRequirements();
      } else {
        cpus->decreaseVirtualResourcesByRequirements();
      }
    }
  }
  // Each adapter once, however many usages of the step name it.
  Tracker::forEachMachineUsage(step, [&](Node*, cmMachine*, NodeMachineUsage* usage) {
    for_each_adapter_usage(usage, [&](QmAdapter* adapter, QmAdapterUsage*) {
      if (adapter->pending_apply == 0) return;
      // The mark is cleared before the adapters_move test, so no mark survives the call even when
      // the adapters stay as they are. A second usage naming the same adapter then finds 0 and
      // returns.
      adapter->pending_apply = 0;
      if (!adapters_move) return;
      if (how == Apply::INCREASE) {
        adapter->increaseVirtualResourcesByRequirements();
      } else {
        adapter->decreaseVirtualResourcesByRequirements();
      }
    });
  });
  apply_steps_and_tasks(step->user_rec, how);
  apply_steps_and_tasks(step->group_rec, how);
  apply_steps_and_tasks(step->user_class_rec, how);
  apply_steps_and_tasks(step->class_rec, how);
  // The schedd machine is applied in its OWNS_STEP role, apart from the EXECUTES_STEP role above,
  // so a machine that both owns and runs the step has both applied.
  if (step->schedd_machine != nullptr) {
    if (how == Apply::INCREASE) {
      step->schedd_machine->increaseVirtualResourcesByRequirements(cmMachine::OWNS_STEP);
    } else {
      step->schedd_machine->decreaseVirtualResourcesByRequirements(cmMachine::OWNS_STEP);
    }
  }
  // Cluster resources are applied once, after the machines; task_requirements has put into them
  // the amounts for which the machine had no resource of that name.
  for_each_resource(cluster_resources(), [how](QmResource* resource) { apply_resource(resource, how); });
  if (cmObMachine* model = orbis_books(step)) {
    if (how == Apply::INCREASE) {
      model->increaseVirtualResourcesByRequirements(step->partition);
    } else {
      model->decreaseVirtualResourcesByRequirements(step->partition);
    }
  }
}

// Every resource of the list with a requirement in force is consumed for the step.
void consume_requirements(QmResourceList* resources, const string& step_id) {
  for_each_resource(resources, [&](QmResource* resource) {
    unsigned long long requirement = resource->usage().requirement;
    // A requirement of 0 is not passed on, so resources the step does not use see no consume call
    // under its id.
    if (requirement != 0) resource->consume(requirement, step_id);
  });
}

template <class Record>
void charge_steps_and_tasks(Record* record) {
  if (record == nullptr) return;
  // Moves the real amounts, where apply_steps_and_tasks moves the virtual ones, by the same stored
  // requirements.
  record->steps_running.decreaseRealResourcesByRequirements();
  record->cur_total_tasks.decreaseRealResourcesByRequirements();
}

// The step lock of a locking form; a null step is traced with the caller's line.
bool lock_step(cmStep* step, const char* fn, int line) {
  if (step == nullptr) {
    dprintfx(D_LOCKING, 0, "%s: Attempt to lock null Step exclusive at line %d\n", fn, line);
    return false;
  }
  // The function name goes to the lock call as well, so the lock is taken under the name of the
  // public form and not of this helper.
  Step::writeLock(step, fn);
  return true;
}
void unlock_step(cmStep* step, const char* fn, int line) {
  if (step == nullptr) {
    dprintfx(D_LOCKING, 0, "%s: Attempt to release lock on null Step at line %d\n", fn, line);
    return;
  }
  Step::unlock(step, fn);
}

// A plain form under the step's lock and its machines' locks.
template <class Form>
void with_step_locks(cmStep* step, const char* fn, Form form) {
  // The model is looked up once and the pointer kept, so the same model is locked and unlocked. It
  // may be null, in which case that pair is skipped.
  cmObMachine* model = orbis_model();
  // For a null step both the failed lock and the failed release are traced, and form is not run.
  if (!lock_step(step, fn, __LINE__)) {
    unlock_step(step, fn, __LINE__);
    return;
  }
  // Locks are taken in the order step, machines, torus model, and the three groups are released in
  // reverse. Code taking several of them must keep this order, or two threads could wait for each
  // other. The step's machine usages must stay the same until the unlock, because the machine list
  // is built anew there.
  Tracker::lockMachinesOf(step);
  if (model != nullptr) model->contextLock();
  form();
  if (model != nullptr) model->contextUnLock();
  Tracker::unlockMachinesOf(step);
  unlock_step(step, fn, __LINE__);
}

// An Extra form under the locks of the starting step, its direct victims and its machines.
template <class Form>
void with_container_locks(StartingCMStepContainer* container, cmStep* held, const char* fn, Form form) {
  // A null container and a container without a step are treated alike: two trace lines and no call
  // of form.
  cmStep* step = container != nullptr ? container->step : nullptr;
  if (step == nullptr) {
    dprintfx(D_LOCKING, 0, "%s: Attempt to lock null Step exclusive at line %d\n", fn, __LINE__);
    dprintfx(D_LOCKING, 0, "%s: Attempt to release lock on null Step at line %d\n", fn, __LINE__);
    return;
  }
  cmObMachine* model = orbis_model();
  // The step and its direct victims come before the machines and the model, which matches the
  // order in with_step_locks. The same held step must go to the lock and the unlock calls. Only
  // the starting step's machines are locked here, and these are the only ones whose own
  // requirements the victims can lower.
  container->lock_step(held);
  container->lock_p_steps(held);
  Tracker::lockMachinesOf(step);
  if (model != nullptr) model->contextLock();
  form();
  if (model != nullptr) model->contextUnLock();
  Tracker::unlockMachinesOf(step);
  container->unlock_p_steps(held);
  container->unlock_step(held);
}

// The Extra form: the starting step's requirements less what each direct victim frees.
void extra(StartingCMStepContainer* container, Method method, Apply how) {
  cmStep* step = container->step;
  dprintfx(D_FULLDEBUG, 0, how == Apply::INCREASE ? "BF PR: VR +eV%d(%s by %s)\n" : "BF PR: VR -eV%d(%s by %s)\n",
           ResourceAmountTime::currentVirtualSpace, step->id().chars(), Tracker::toString(method));
  // The requirements live in the shared machines, records and resources, not in the step. The
  // reset must come first, or amounts left by an earlier step would be applied with this one.
  Tracker::initializeRequirementsOnResources(step, method);
  Tracker::increaseRequirementsOnResourcesBy(step, method);
  if (!container->directDependencies.empty()) {
    // The marks tell decreaseRequirementsOnResourcesBy which machines the starting step uses. They
    // must be set before the first victim is handled and cleared after the last, or another
    // starting step would later take these machines for its own.
    Tracker::markMachinesOf(step);
    for (const PreemptPendingPosition& victim : container->directDependencies) {
      // Each victim is subtracted by its own preempt method, not by that of the starting step. For
      // example, if the step puts 4 tasks on a machine and a victim there holds 3, the task
      // requirement passed on is 4 and then 3 less; a victim of the same user likewise lowers that
      // user's task requirement from 4 to 1.
      Tracker::decreaseRequirementsOnResourcesBy((*victim)->step, step, (*victim)->getPreemptMethod());
    }
    Tracker::unmarkMachinesOf(step);
  }
  if (how == Apply::INCREASE) {
    // A count of 0 keeps virtuallyPreemptedStepCount unchanged: these forms only apply the
    // difference in resources.
    Tracker::increaseVirtualResourcesByRequirements(step, method, 0);
  } else {
    Tracker::decreaseVirtualResourcesByRequirements(step, method, 0);
  }
}

}  // namespace

// Takes a plain int, so a value outside the four named methods is accepted and comes back as
// UNDEFINED. The results are string literals, so callers must not free them.
const char* PreemptResourcesTracker::toString(int method) {
  switch (method) {
    case SUSPEND:
      return "SUSPEND";
    case TERMINATE:
      return "TERMINATE";
    case ASSIGN_STEP:
      return "ASSIGN_STEP";
    case ASSIGN_SUSPENDED_STEP:
      return "ASSIGN_SUSPENDED_STEP";
    default:
      return "UNDEFINED";
  }
}

// The test behind must_change: both node-level and task-level requirements use it to choose the
// resources that take part in a suspension.
bool PreemptResourcesTracker::isPreemptable(const QmResource& resource) {
  return resource.resource_type() == QmResource::PREEMPTABLE;
}

// Whether adapters are given up by methods other than TERMINATE. Without a configured cluster the
// answer is true; otherwise only PREEMPT_NO_ADAPTER makes it false.
bool PreemptResourcesTracker::isAdptPmpt() {
  return QmConfig::this_cluster == nullptr ||
         QmConfig::this_cluster->preemption_support() != QmCluster::PREEMPT_NO_ADAPTER;
}

std::vector<cmMachine*> PreemptResourcesTracker::knownMachines(const char* signature, bool current_only) {
  std::vector<cmMachine*> machines;
  // The table is scanned under its read lock, and the machines are collected into a separate
  // vector so that callers can work through them outside the scan.
  TracedLock table(Machine::MachineSync, "MachineSync", signature, TracedLock::READ);
  Machine::machineNamePath.scan([&](Machine* machine) {
    cmMachine* own = dynamic_cast<cmMachine*>(machine);
    // Table entries that are not cmMachine objects fail the cast and are dropped. With
    // current_only false, machines that are no longer current are returned too.
    if (own != nullptr && (!current_only || own->isCurrent())) machines.push_back(own);
  });
  return machines;
}

void PreemptResourcesTracker::lockMachinesOf(cmStep* step) {
  static const char kFn[] = "static void PreemptResourcesTracker::lockMachinesOf(cmStep*)";
  // Each machine is locked once even if several usages name it; a second write lock on the same
  // machine by the same thread could block for good. The locks are taken in the walking order of
  // the step's usages.
  for (cmMachine* machine : distinct_machines(step)) TracedLock::lock_write(machine->machine_lock, kMachineLockName, kFn);
}

void PreemptResourcesTracker::unlockMachinesOf(cmStep* step) {
  static const char kFn[] = "static void PreemptResourcesTracker::unlockMachinesOf(cmStep*)";
  // Rebuilds the list instead of receiving it, so it releases exactly the locks taken only if the
  // step's machine usages have not changed since lockMachinesOf.
  for (cmMachine* machine : distinct_machines(step)) TracedLock::unlock(machine->machine_lock, kMachineLockName, kFn);
}

void PreemptResourcesTracker::markMachinesOf(cmStep* step) {
  // The mark is a plain flag on the shared machine, not a counter: setting it twice is harmless,
  // but two steps cannot be marked at the same time without mixing their machines.
  forEachMachineUsage(step, [](Node*, cmMachine* machine, NodeMachineUsage*) { machine->preempt_mark = 1; });
}

void PreemptResourcesTracker::unmarkMachinesOf(cmStep* step) {
  forEachMachineUsage(step, [](Node*, cmMachine* machine, NodeMachineUsage*) { machine->preempt_mark = 0; });
}

// --- Requirements -------------------------------------------------------------------------------

void PreemptResourcesTracker::initializeRequirementsOnResources(cmStep* step, _backfill_preempt_method) {
  // Clears what the step's requirement can reach before anything is added. The reset is a pass of
  // its own: clearing inside the adding walk would wipe the share of a machine's first usage when
  // its second one came up.
  reset_steps_and_tasks(step->user_rec);
  reset_steps_and_tasks(step->group_rec);
  reset_steps_and_tasks(step->user_class_rec);
  if (ClassRec* record = step->class_rec) {
    reset_steps_and_tasks(record);
    // Node and initiator requirements exist on the class record only, so they are cleared here and
    // not in the shared helper.
    record->nodes.requirement = 0;
    record->initiators.requirement = 0;
  }
  if (step->schedd_machine != nullptr) step->schedd_machine->initializeRequirementsOnResources(cmMachine::OWNS_STEP, step);
  forEachMachineUsage(step, [&](Node*, cmMachine* machine, NodeMachineUsage* usage) {
    machine->initializeRequirementsOnResources(cmMachine::EXECUTES_STEP, step);
    for_each_adapter_usage(usage, [](QmAdapter* adapter, QmAdapterUsage*) { adapter->initializeRequirementsOnResources(); });
    // All resources of the machine are cleared, including those the step does not name, since the
    // later phases apply or consume the entire list.
    for_each_resource(&machine->resource_list(), [](QmResource* resource) { resource->usage().requirement = 0; });
    if (cmCpuManager* cpus = cpu_books(machine)) cpus->initializeRequirementsOnResources();
    if (cmMcmManager* mcms = mcm_books(machine)) mcms->initializeRequirementsOnResources();
  });
  // Cluster resources are cleared once, outside the machine walk, as they belong to no single
  // machine.
  for_each_resource(cluster_resources(), [](QmResource* resource) { resource->usage().requirement = 0; });
  if (cmObMachine* model = orbis_books(step)) model->initializeRequirementsOnResources(step->partition);
}

void PreemptResourcesTracker::increaseRequirementsOnResourcesBy(cmStep* step, _backfill_preempt_method method) {
  static const char kFn[] =
      "static void PreemptResourcesTracker::increaseRequirementsOnResourcesBy(cmStep*, "
      "PreemptResourcesTracker::_backfill_preempt_method)";
  const int steps = step_count_of(method);
  const bool must_change = must_change_of(method);
  const bool adapters_move = isAdptPmpt() || method == TERMINATE;
  const int exclusive = step->exclusive_use_step() ? 1 : 0;
  const bool affinity = step->needs_affinity();
  const bool consumable_cpus = step->uses_consumable_cpus();
  int total = 0;
  forEachMachineUsage(step, [&](Node* node, cmMachine* machine, NodeMachineUsage* usage) {
    // Tasks of this usage: initiators per node instance times the instances on the machine. With 4
    // initiators and a count of 2 this is 8, and total gathers these over all usages for the user,
    // group and class records.
    const int tasks = node->initiatorCount(0) * usage->count;
    total += tasks;
    machine->increaseRequirementsOnResources(cmMachine::EXECUTES_STEP, tasks, exclusive);
    if (adapters_move) {
      for_each_adapter_usage(usage, [](QmAdapter* adapter, QmAdapterUsage* adapter_usage) {
        adapter->increaseRequirementsOnResourcesBy(adapter_usage);
      });
    }
    cmMcmManager* mcms = mcm_books(machine);
    cmCpuManager* cpus = cpu_books(machine);
    for (CpuUsage* cpu_usage : cpu_usages_of(usage)) {
      // Which books a CPU usage enters depends on both sides: the step must ask for affinity or
      // consumable CPUs, and the machine must offer the matching books. A step that wants both
      // enters both.
      if (affinity && mcms != nullptr) mcms->increaseRequirementsOnResources(cpu_usage);
      if (consumable_cpus && cpus != nullptr) cpus->increaseRequirementsOnResources(cpu_usage);
    }
    // Node-level requirements are added once per machine usage with their plain amount, while the
    // task-level ones on the next line are multiplied by the number of tasks.
    StepResources(kFn, machine, must_change).traverse(node);
    task_requirements(node, machine, tasks, must_change, 1);
  });
  add_steps_and_tasks(step->user_rec, steps, total);
  add_steps_and_tasks(step->group_rec, steps, total);
  add_steps_and_tasks(step->user_class_rec, 1, total);
  add_steps_and_tasks(step->class_rec, steps, total);
  // The schedd machine only counts steps it owns, so it is touched only by the methods that count
  // a step, and with 0 tasks and no exclusive use.
  if (steps != 0 && step->schedd_machine != nullptr) {
    step->schedd_machine->increaseRequirementsOnResources(cmMachine::OWNS_STEP, 0, 0);
  }
  if (cmObMachine* model = orbis_books(step)) model->increaseRequirementsOnResourcesBy(step->partition);
}

void PreemptResourcesTracker::decreaseRequirementsOnResourcesBy(cmStep* victim, cmStep* preemptor,
                                                                _backfill_preempt_method method) {
  static const char kFn[] =
      "static void PreemptResourcesTracker::decreaseRequirementsOnResourcesBy(cmStep*, cmStep*, "
      "PreemptResourcesTracker::_backfill_preempt_method)";
  const bool must_change = must_change_of(method);
  // Exclusive use is the victim's property here, because it is the victim's hold on the machine
  // that is taken off.
  const int exclusive = victim->exclusive_use_step() ? 1 : 0;
  const bool adapters_move = isAdptPmpt() || method == TERMINATE || method == ASSIGN_STEP;
  // The tests of the CPU books are the preemptor's, whose requirements shrink.
  const bool affinity = preemptor->needs_affinity();
  const bool consumable_cpus = preemptor->uses_consumable_cpus();
  // A victim lowers a user, group, class or schedd requirement only if it shares that very record
  // with the preemptor. The null tests keep two steps that both lack a record from counting as
  // sharing one.
  const bool same_user = victim->user_rec != nullptr && victim->user_rec == preemptor->user_rec;
  const bool same_group = victim->group_rec != nullptr && victim->group_rec == preemptor->group_rec;
  const bool same_uclass = victim->user_class_rec != nullptr && victim->user_class_rec == preemptor->user_class_rec;
  const bool same_class = victim->class_rec != nullptr && victim->class_rec == preemptor->class_rec;
  const bool same_schedd = victim->schedd_machine != nullptr && victim->schedd_machine == preemptor->schedd_machine;
  const bool shares_records = same_user || same_group || same_class || same_schedd;
  int total = 0;
  forEachMachineUsage(victim, [&](Node* node, cmMachine* machine, NodeMachineUsage* usage) {
    const bool marked = machine->preempt_mark != 0;
    // A machine matters in two ways: by its tasks, which count towards shared records wherever the
    // victim runs, and by its own resources, which count only where the preemptor runs too. If
    // neither applies, the usage is skipped.
    if (!shares_records && !marked) return;
    const int tasks = node->initiatorCount(0) * usage->count;
    // This total includes the victim's tasks on machines the preemptor does not use. A victim with
    // 3 tasks on a marked machine and 5 on an unmarked one lowers the shared user's task
    // requirement by 8, but only the marked machine's own requirements change.
    if (shares_records) total += tasks;
    if (!marked) return;
    machine->decreaseRequirementsOnResources(cmMachine::EXECUTES_STEP, tasks, exclusive, victim);
    if (adapters_move) {
      for_each_adapter_usage(usage, [](QmAdapter* adapter, QmAdapterUsage* adapter_usage) {
        adapter->decreaseRequirementsOnResourcesBy(adapter_usage);
      });
    }
    cmMcmManager* mcms = mcm_books(machine);
    cmCpuManager* cpus = cpu_books(machine);
    for (CpuUsage* cpu_usage : cpu_usages_of(usage)) {
      if (affinity && mcms != nullptr) mcms->decreaseRequirementsOnResources(cpu_usage);
      if (consumable_cpus && cpus != nullptr) cpus->decreaseRequirementsOnResources(cpu_usage);
    }
    dprintfx(D_FULLDEBUG | D_RESOURCE, 0, "CONS %s: Process resources on machine %s\n", kFn, machine->name().chars());
    // SUBTRACT negates the amounts, so the same walk that added the preemptor's node-level
    // requirements takes off the victim's.
    StepResources(kFn, machine, must_change, StepResources::SUBTRACT).traverse(node);
    task_requirements(node, machine, tasks, must_change, -1);
  });
  if (same_user) add_steps_and_tasks(preemptor->user_rec, -1, -total);
  if (same_group) add_steps_and_tasks(preemptor->group_rec, -1, -total);
  if (same_uclass) add_steps_and_tasks(preemptor->user_class_rec, -1, -total);
  if (same_class) add_steps_and_tasks(preemptor->class_rec, -1, -total);
  // The victim is passed along so that the machine knows whose hold is removed; the requirement
  // that shrinks is the preemptor's.
  if (same_schedd) preemptor->schedd_machine->decreaseRequirementsOnResources(cmMachine::OWNS_STEP, 0, 0, victim);
  // The preemptor's partition is taken back once per victim.
  if (cmObMachine* model = orbis_books(preemptor)) model->decreaseRequirementsOnResourcesBy(preemptor->partition);
}

// --- Applying the requirements ------------------------------------------------------------------

void PreemptResourcesTracker::increaseVirtualResourcesByRequirements(cmStep* step, _backfill_preempt_method method,
                                                                     int count) {
  // Needs the requirements of the same step to be in place already; the composite and Extra forms
  // see to that before calling.
  apply_virtual(step, method, count, Apply::INCREASE);
}

void PreemptResourcesTracker::decreaseVirtualResourcesByRequirements(cmStep* step, _backfill_preempt_method method,
                                                                     int count) {
  apply_virtual(step, method, count, Apply::DECREASE);
}

void PreemptResourcesTracker::decreaseRealResourcesByRequirements(cmStep* step, _backfill_preempt_method method) {
  const bool affinity = step->needs_affinity();
  const bool consumable_cpus = step->uses_consumable_cpus();
  // Read before requirements_consumed is set to 1 further down, since the old value tells whether
  // the step was charged before. A suspended step being assigned again with the flag at 1 has its
  // adapters left uncharged, while a step with the flag at 0 is charged by any method.
  const bool charge_adapters = method == ASSIGN_STEP || method == TERMINATE || step->requirements_consumed == 0;
  for (cmMachine* machine : distinct_machines(step)) {
    machine->decreaseRealResourcesByRequirements(cmMachine::EXECUTES_STEP);
    if (method == ASSIGN_STEP) machine->set_flag(cmMachine::STEP_ASSIGNED);
    // Consumed per distinct machine, because the requirement is already the sum over its usages.
    // Two usages needing 3 each leave a requirement of 6; consuming it per usage would take 12.
    consume_requirements(&machine->resource_list(), step->id());
  }
  // Done once, after the assignment flag has been set on all of the step's machines.
  if (method == ASSIGN_STEP) step->fill_run_machines();
  // Adapters and CPU usages are charged one usage at a time from the usage itself, not from the
  // summed requirement, so this walk deliberately covers repeated machines.
  forEachMachineUsage(step, [&](Node*, cmMachine* machine, NodeMachineUsage* usage) {
    for_each_adapter_usage(usage, [&](QmAdapter* adapter, QmAdapterUsage* adapter_usage) {
      if (charge_adapters) {
        // A null result means success. Otherwise the error object belongs to this code: it is
        // logged and deleted, and the walk goes on with the remaining usages, so a failing adapter
        // does not stop the charge.
        if (QmError* error = adapter->decreaseRealResources(adapter_usage, step->mplID())) {
          error->explain(D_ALWAYS);
          delete error;
        }
      }
      // Sets the preempted state of the usage to 0 whether or not the adapter was charged above,
      // since the step is being resumed.
      if (method == ASSIGN_SUSPENDED_STEP) adapter->setUsagePreempted(adapter_usage, 0);
    });
    cmMcmManager* mcms = mcm_books(machine);
    cmCpuManager* cpus = cpu_books(machine);
    for (CpuUsage* cpu_usage : cpu_usages_of(usage)) {
      if (affinity && mcms != nullptr) mcms->decreaseRealResources(cpu_usage);
      if (consumable_cpus && cpus != nullptr) cpus->decreaseRealResources(cpu_usage);
    }
  });
  step->requirements_consumed = 1;
  charge_steps_and_tasks(step->user_rec);
  charge_steps_and_tasks(step->group_rec);
  charge_steps_and_tasks(step->user_class_rec);
  charge_steps_and_tasks(step->class_rec);
  // The two assigning methods added no owned step to the schedd machine, so there is nothing to
  // charge to it for them.
  if (method != ASSIGN_STEP && method != ASSIGN_SUSPENDED_STEP && step->schedd_machine != nullptr) {
    step->schedd_machine->decreaseRealResourcesByRequirements(cmMachine::OWNS_STEP);
  }
  consume_requirements(cluster_resources(), step->id());
  if (cmObMachine* model = orbis_books(step)) model->decreaseRealResourcesByRequirements(step, step->partition);
}

// --- The composite forms ------------------------------------------------------------------------

void PreemptResourcesTracker::increaseVirtualResourcesBy(cmStep* step, _backfill_preempt_method method) {
  const int space = ResourceAmountTime::currentVirtualSpace;
  dprintfx(D_NEGOTIATE, 0, "BF PR: VR +V%d(%s by %s)\n", space, step->id().chars(), toString(method));
  initializeRequirementsOnResources(step, method);
  increaseRequirementsOnResourcesBy(step, method);
  // Only in virtual space 0 does the machines' count of virtually preempted steps move, by 1 per
  // machine usage. In other spaces the count passed is 0 and just the amounts change.
  increaseVirtualResourcesByRequirements(step, method, space == 0 ? 1 : 0);
}

void PreemptResourcesTracker::decreaseVirtualResourcesBy(cmStep* step, _backfill_preempt_method method) {
  const int space = ResourceAmountTime::currentVirtualSpace;
  dprintfx(D_NEGOTIATE, 0, "BF PR: VR -V%d(%s by %s)\n", space, step->id().chars(), toString(method));
  initializeRequirementsOnResources(step, method);
  // Requirements are increased here too: they say how much the step needs, and only the next call
  // decides that this is taken from the virtual space. The debug line's sign shows that direction.
  increaseRequirementsOnResourcesBy(step, method);
  decreaseVirtualResourcesByRequirements(step, method, space == 0 ? 1 : 0);
}

void PreemptResourcesTracker::decreaseRealResourcesBy(cmStep* step, _backfill_preempt_method method) {
  dprintfx(D_FULLDEBUG, 0, "BF PR: VR -R(%s by %s)\n", step->id().chars(), toString(method));
  // The same two requirement phases as for the virtual forms, so real and virtual amounts are
  // charged by the same rules; there is no virtual space and no preempted count involved.
  initializeRequirementsOnResources(step, method);
  increaseRequirementsOnResourcesBy(step, method);
  decreaseRealResourcesByRequirements(step, method);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method) {
  static const char kFn[] =
      "static void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(cmStep*, "
      "PreemptResourcesTracker::_backfill_preempt_method)";
  // The lambda runs synchronously under the locks, so capturing by reference is enough. A null
  // step never reaches it.
  with_step_locks(step, kFn, [&] { increaseVirtualResourcesBy(step, method); });
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method) {
  static const char kFn[] =
      "static void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmStep*, "
      "PreemptResourcesTracker::_backfill_preempt_method)";
  with_step_locks(step, kFn, [&] { decreaseVirtualResourcesBy(step, method); });
}

void PreemptResourcesTracker::decreaseRealResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method) {
  static const char kFn[] =
      "static void PreemptResourcesTracker::decreaseRealResourcesWithLockingBy(cmStep*, "
      "PreemptResourcesTracker::_backfill_preempt_method)";
  with_step_locks(step, kFn, [&] { decreaseRealResourcesBy(step, method); });
}

// --- The Extra forms ----------------------------------------------------------------------------

void PreemptResourcesTracker::increaseVirtualResourcesByExtra(StartingCMStepContainer* container,
                                                              _backfill_preempt_method method) {
  // Takes no locks and makes no null test: container and its step must exist, and the caller must
  // hold the locks that the locking form would take.
  extra(container, method, Apply::INCREASE);
}

void PreemptResourcesTracker::decreaseVirtualResourcesByExtra(StartingCMStepContainer* container,
                                                              _backfill_preempt_method method) {
  extra(container, method, Apply::DECREASE);
}

void PreemptResourcesTracker::increaseVirtualResourcesByExtra(StartingCMStepContainer* container) {
  // Uses the method stored in the container instead of one given by the caller. Otherwise the same
  // as the two-argument form.
  extra(container, container->method, Apply::INCREASE);
}

void PreemptResourcesTracker::decreaseVirtualResourcesByExtra(StartingCMStepContainer* container) {
  extra(container, container->method, Apply::DECREASE);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* container,
                                                                         _backfill_preempt_method method,
                                                                         cmStep* held) {
  static const char kFn[] =
      "static void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer*, "
      "PreemptResourcesTracker::_backfill_preempt_method, cmStep*)";
  // held goes only to the container's step locks; the computation itself does not use it.
  with_container_locks(container, held, kFn, [&] { extra(container, method, Apply::INCREASE); });
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* container,
                                                                         _backfill_preempt_method method,
                                                                         cmStep* held) {
  static const char kFn[] =
      "static void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer*, "
      "PreemptResourcesTracker::_backfill_preempt_method, cmStep*)";
  with_container_locks(container, held, kFn, [&] { extra(container, method, Apply::DECREASE); });
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* container,
                                                                         cmStep* held) {
  static const char kFn[] =
      "static void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer*, "
      "cmStep*)";
  // container->method is read inside the lambda, so only after the null test and under the locks.
  // Reading it as an argument beforehand would dereference a null container.
  with_container_locks(container, held, kFn, [&] { extra(container, container->method, Apply::INCREASE); });
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* container,
                                                                         cmStep* held) {
  static const char kFn[] =
      "static void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer*, "
      "cmStep*)";
  with_container_locks(container, held, kFn, [&] { extra(container, container->method, Apply::DECREASE); });
}

// --- Clearing the spaces ------------------------------------------------------------------------

void PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(int& space) {
  static const char kFn[] = "static void PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(int&)";
  // Spaces from numberVirtualSpaces on do not exist: nothing to clear.
  if (space >= ResourceAmountTime::numberVirtualSpaces) return;
  // A copy of the space number for the lambdas to capture by value; the class scan below uses the
  // caller's variable through its address.
  const int s = space;
  cm::UserList.for_each([s](UserRec* user) {
    clear_steps_and_tasks(user, s);
    // The per-user class records hang off the user and are reached only through it, so they are
    // cleared within the same visit.
    user->user_classes.for_each([s](AuxClassRec* record) { clear_steps_and_tasks(record, s); });
  });
  cm::GroupList.for_each([s](GroupRec* group) { clear_steps_and_tasks(group, s); });
  if (cm::thecm != nullptr) {
    // This scan passes its context through untyped pointers, so the callback captures nothing and
    // gets the space number back by casting the first one to int*.
    cm::thecm->classpath.scan(
        [](ClassRec* record, void* from, void*) {
          const int at = *static_cast<int*>(from);
          clear_steps_and_tasks(record, at);
          record->initiators.resetVirtual(at);
          record->nodes.resetVirtual(at);
        },
        &space, nullptr);
  }
  // false includes machines that are no longer current, so their amounts in this space are cleared
  // as well.
  for (cmMachine* machine : knownMachines(kFn, false)) {
    machine->steps_running.resetVirtual(s);
    machine->tasks_running.resetVirtual(s);
    machine->exclusive_use.resetVirtual(s);
    machine->steps_scheduled.resetVirtual(s);
    // The next requirement reset loads the run class again.
    machine->cur_runclass_rec = nullptr;
    machine->runclasspath.for_each([s](RunClassRec* record) { record->count.resetVirtual(s); });
    // Clears the virtual amounts of the one space only; unlike the requirement reset, it does not
    // depend on a step.
    for_each_resource(&machine->resource_list(), [s](QmResource* resource) { resource->usage().resetVirtual(s); });
    ContextList<QmAdapter>::cursor_t cursor = nullptr;
    auto& adapters = machine->adapter_list();
    for (QmAdapter* adapter = adapters.next(cursor); adapter != nullptr; adapter = adapters.next(cursor)) {
      adapter->initializeVirtualResources(s);
    }
    if (cmCpuManager* cpus = cpu_books(machine)) cpus->initializeVirtualResources(s);
    if (cmMcmManager* mcms = mcm_books(machine)) mcms->initializeVirtualResources(s);
  }
  for_each_resource(cluster_resources(), [s](QmResource* resource) { resource->usage().resetVirtual(s); });
  // Uses orbis_model and not orbis_books because no step, and so no partition, is involved here:
  // the model clears the space as a whole.
  if (cmObMachine* model = orbis_model()) model->initializeVirtualResourcesFromVirtualSpace(s);
}

// --- StepResources ------------------------------------------------------------------------------

void PreemptResourcesTracker::StepResources::traverse(Node* node) {
  // Passes the node's own requirements to the call operator one by one. Task-level requirements
  // are not reached from here; task_requirements handles them.
  UiListCursor cursor = nullptr;
  auto& requirements = node->resourceReqs();
  for (QmResourceReq* requirement = requirements.next(cursor); requirement != nullptr;
       requirement = requirements.next(cursor)) {
    (*this)(requirement);
  }
}

void PreemptResourcesTracker::StepResources::operator()(QmResourceReq* requirement) {
  constexpr DebugMask kFlags = D_FULLDEBUG | D_RESOURCE;
  const char* name = requirement->name.chars();
  const char* machine = machine_->name().chars();
  dprintfx(kFlags, 0, "CONS %s: Checking existence of %s resource on %s\n", operation_, name, machine);
  requirement->set_mpl_id(0);
  // Same test as in task_requirements, but each way out is traced here, so the debug log shows why
  // a requirement was left out.
  if (requirement->state(0) == QmResourceReq::REQ_UNRESOLVED) {
    dprintfx(kFlags, 0, "CONS %s: Not scheduling by %s\n", operation_, name);
    return;
  }
  QmResource* resource = machine_->resource_list().find(requirement->name);
  // There is no fallback to the cluster's resources at node level: a name the machine does not
  // have is traced and dropped.
  if (resource == nullptr) {
    dprintfx(kFlags, 0, "CONS %s: %s resource does not exist on %s\n", operation_, name, machine);
    return;
  }
  const bool preemptable = isPreemptable(*resource);
  const char* must = must_change_ ? "Yes" : "No";
  const char* is = preemptable ? "" : " NOT";
  // Only the pair of no must_change and not preemptable is turned away. When suspending, a
  // non-preemptable resource of amount 10 adds nothing; when terminating, it adds the full 10.
  if (!must_change_ && !preemptable) {
    dprintfx(kFlags, 0,
             "CONS %s: must_change=%s, %s is%s preemptable, increaseRequirementsOnResources will NOT be called\n",
             operation_, must, name, is);
    return;
  }
  dprintfx(kFlags, 0, "CONS %s: must_change=%s, %s is%s preemptable, increaseRequirementsOnResources(%lld) will be called\n",
           operation_, must, name, is, requirement->amount);
  // The direction is fixed when the object is built. An amount of 10 becomes +10 for ADD and -10
  // for SUBTRACT, which the unsigned requirement takes in by wrapping.
  add_to_requirement(resource, direction_ == ADD ? requirement->amount : negated(requirement->amount));
}
