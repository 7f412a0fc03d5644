// The tracker's requirement phases and machine locks (PreemptResourcesTracker.h).
#include "cm/PreemptResourcesTracker.h"

#include <vector>

#include "cm/ClassRec.h"
#include "cm/GroupRec.h"
#include "cm/UserRec.h"
#include "cm/cmMcmManager.h"
#include "qm/Cluster.h"
#include "qm/CpuUsage.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/Resource.h"
#include "qm/ResourceReq.h"
#include "qm/Task.h"
#include "qm/TracedLock.h"

namespace {

// Adds up what a step's preemption or placement means for the requirement counters of its user,
// group and class records, its machines and the cluster's resources. The counters live on those
// shared objects, not in the tracker, and the increases accumulate, so
// initializeRequirementsOnResources() has to run before the first
// increaseRequirementsOnResourcesBy() of a calculation. Both reach the machines through
// forEachMachineUsage(), which can visit one machine several times. The locking pair therefore
// works on a list without duplicates.
constexpr const char* kMachineLockName = "cm_machine";

// The distinct machines of the step's machine usages, in walking order.
std::vector<cmMachine*> distinct_machines(cmStep* step) {
  // Usages on m1, m2, m1 give the list m1, m2. Without this a machine used twice by the step would
  // be locked twice. The return inside the lambda ends only the current visit, not the walk.
  std::vector<cmMachine*> machines;
  PreemptResourcesTracker::forEachMachineUsage(step, [&](Node*, cmMachine* machine, NodeMachineUsage*) {
    for (cmMachine* known : machines) {
      if (known == machine) return;
    }
    machines.push_back(machine);
  });
  return machines;
}

QmResourceList* cluster_resources() {
  // Null when no cluster is configured; callers test for that.
  return QmConfig::this_cluster != nullptr ? &QmConfig::this_cluster->resource_list() : nullptr;
}

void reset_resource_requirements(QmResourceList* resources) {
  if (resources == nullptr) return;
  UiListCursor cursor = nullptr;
  for (QmResource* resource = resources->first(cursor); resource != nullptr; resource = resources->next(cursor)) {
    resource->usage().requirement = 0;
  }
}

// A signed change of a 64-bit requirement, kept in two's complement (the amounts are unsigned).
void add_to_requirement(QmResource* resource, long long amount) {
  // Unsigned addition wraps, so a negative amount subtracts: 10 plus -3 becomes 10 + (2^64 - 3),
  // which is 7.
  resource->usage().requirement += static_cast<unsigned long long>(amount);
}

// A template because the user, group and class records are used here only through the counters
// they have in common. A step may lack any of these records, so null is skipped.
template <class Record>
void reset_steps_and_tasks(Record* record) {
  if (record == nullptr) return;
  record->steps_running.requirement = 0;
  record->cur_total_tasks.requirement = 0;
}

template <class Record>
void add_steps_and_tasks(Record* record, int steps, int tasks) {
  if (record == nullptr) return;
  record->steps_running.requirement += steps;
  record->cur_total_tasks.requirement += tasks;
}

}  // namespace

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
    // The parameter is a plain int, so a value outside the enumeration also ends here.
    default:
      return "UNDEFINED";
  }
}

// The answer is no for every resource, so whether a resource requirement grows depends on the
// method alone: SUSPEND and ASSIGN_SUSPENDED_STEP leave resource requirements as they are.
bool PreemptResourcesTracker::isPreemptable(const QmResource&) { return false; }

void PreemptResourcesTracker::lockMachinesOf(cmStep* step) {
  static const char kFn[] = "static void PreemptResourcesTracker::lockMachinesOf(cmStep*)";
  // Machines are locked in walking order. unlockMachinesOf() builds the list again from the step,
  // so the step's machine usages must not change while the locks are held.
  for (cmMachine* machine : distinct_machines(step)) TracedLock::lock_write(machine->machine_lock, kMachineLockName, kFn);
}

void PreemptResourcesTracker::unlockMachinesOf(cmStep* step) {
  static const char kFn[] = "static void PreemptResourcesTracker::unlockMachinesOf(cmStep*)";
  for (cmMachine* machine : distinct_machines(step)) TracedLock::unlock(machine->machine_lock, kMachineLockName, kFn);
}

void PreemptResourcesTracker::markMachinesOf(cmStep* step) {
  // Setting a flag twice does no harm, so repeated machines need no filtering here.
  forEachMachineUsage(step, [](Node*, cmMachine* machine, NodeMachineUsage*) { machine->preempt_mark = 1; });
}

void PreemptResourcesTracker::unmarkMachinesOf(cmStep* step) {
  // The mark is a flag, not a count: one call clears it however often the machine was marked.
  forEachMachineUsage(step, [](Node*, cmMachine* machine, NodeMachineUsage*) { machine->preempt_mark = 0; });
}

// The method is not used; the same counters are zeroed for all of them. Only objects this step
// refers to are reset, so a calculation over several steps needs this call for each of them before
// the first increase.
void PreemptResourcesTracker::initializeRequirementsOnResources(cmStep* step, _backfill_preempt_method) {
  reset_steps_and_tasks(step->user_rec);
  reset_steps_and_tasks(step->group_rec);
  reset_steps_and_tasks(step->user_class_rec);
  if (ClassRec* record = step->class_rec) {
    reset_steps_and_tasks(record);
    record->nodes.requirement = 0;
    record->initiators.requirement = 0;
  }
  // The schedd's machine is reset in its role as owner of the step; the machines in the walk below
  // are reset as executing ones.
  if (step->schedd_machine != nullptr) step->schedd_machine->initializeRequirementsOnResources(cmMachine::OWNS_STEP, step);
  forEachMachineUsage(step, [&](Node*, cmMachine* machine, NodeMachineUsage*) {
    // A machine with several usages is reset several times, which changes nothing because no
    // amount is added during this walk.
    machine->initializeRequirementsOnResources(cmMachine::EXECUTES_STEP, step);
    // Adapters keep no requirements of their own in this edition (they model no windows).
    reset_resource_requirements(&machine->resource_list());
    // The cast gives null both for a machine without a manager and for a manager of another type,
    // so such machines are passed over.
    if (auto* cpus = dynamic_cast<cmCpuManager*>(machine->cpuManager())) cpus->initializeRequirementsOnResources();
    if (auto* mcms = dynamic_cast<cmMcmManager*>(machine->mcmManager())) mcms->initializeRequirementsOnResources();
  });
  reset_resource_requirements(cluster_resources());
}

void PreemptResourcesTracker::increaseRequirementsOnResourcesBy(cmStep* step, _backfill_preempt_method method) {
  static const char kFn[] =
      "static void PreemptResourcesTracker::increaseRequirementsOnResourcesBy(cmStep*, "
      "PreemptResourcesTracker::_backfill_preempt_method)";
  // Taking a step away counts as one step, while the two assigning methods count none. must_change
  // is a separate choice: it is true for TERMINATE and ASSIGN_STEP.
  const int steps = method == SUSPEND || method == TERMINATE ? 1 : 0;
  const bool must_change = method != SUSPEND && method != ASSIGN_SUSPENDED_STEP;
  const int exclusive = step->exclusive_use_step() ? 1 : 0;
  const bool affinity = step->needs_affinity();
  const bool consumable_cpus = step->uses_consumable_cpus();
  int total = 0;
  forEachMachineUsage(step, [&](Node* node, cmMachine* machine, NodeMachineUsage* usage) {
    // With 4 initiators on the node and a usage count of 2 this gives 8 tasks for the machine;
    // total collects them over all usages for the records below.
    const int tasks = node->initiatorCount(0) * usage->count;
    total += tasks;
    machine->increaseRequirementsOnResources(cmMachine::EXECUTES_STEP, tasks, exclusive);
    // Adapter usages add no requirement: adapters model no windows or memory in this edition.
    auto* mcms = dynamic_cast<cmMcmManager*>(machine->mcmManager());
    auto* cpus = dynamic_cast<cmCpuManager*>(machine->cpuManager());
    std::vector<CpuUsage*> cpu_usages(usage->cpuUsages().begin(), usage->cpuUsages().end());
    for (CpuUsage* cpu_usage : cpu_usages) {
      if (cpu_usage == nullptr) continue;
      // The two tests are independent: a step that needs affinity and also uses consumable CPUs is
      // counted in both managers.
      if (affinity && mcms != nullptr) mcms->increaseRequirementsOnResources(cpu_usage);
      if (consumable_cpus && cpus != nullptr) cpus->increaseRequirementsOnResources(cpu_usage);
    }
    // Node-level requirements are added at their plain amount, once per machine usage; only the
    // task-level ones below are multiplied by the task count.
    StepResources(kFn, machine, must_change).traverse(node);
    // Task-level requirements count once per task on the machine, on the machine's resource of
    // that name, else on the cluster's.
    UiListCursor task_cursor = nullptr;
    for (Task* task = node->tasks().next(task_cursor); task != nullptr; task = node->tasks().next(task_cursor)) {
      UiListCursor cursor = nullptr;
      auto& requirements = task->resourceReqs();
      for (QmResourceReq* requirement = requirements.next(cursor); requirement != nullptr;
           requirement = requirements.next(cursor)) {
        requirement->set_mpl_id(0);
        // An unresolved requirement is one the scheduler does not schedule by, so it adds nothing.
        if (requirement->state(0) == QmResourceReq::REQ_UNRESOLVED) continue;
        QmResource* resource = machine->resource_list().find(requirement->name);
        // The cluster is asked only when the machine has no resource of that name, so a name known
        // to both is counted on the machine alone.
        if (resource == nullptr && cluster_resources() != nullptr) resource = cluster_resources()->find(requirement->name);
        if (resource == nullptr || !(must_change || isPreemptable(*resource))) continue;
        // An amount of 2 with 8 tasks adds 16.
        add_to_requirement(resource, requirement->amount * static_cast<long long>(tasks));
      }
    }
  });
  // TERMINATE with 8 tasks in total adds 1 step and 8 tasks to the user's record; ASSIGN_STEP adds
  // 0 steps and the same 8 tasks.
  add_steps_and_tasks(step->user_rec, steps, total);
  add_steps_and_tasks(step->group_rec, steps, total);
  add_steps_and_tasks(step->user_class_rec, 1, total);
  add_steps_and_tasks(step->class_rec, steps, total);
  // The owning machine is involved only when a step is counted. It gets zero tasks and no
  // exclusive use, since this call concerns owning the step and not running it.
  if (steps != 0 && step->schedd_machine != nullptr) {
    step->schedd_machine->increaseRequirementsOnResources(cmMachine::OWNS_STEP, 0, 0);
  }
}

// --- StepResources ------------------------------------------------------------------------------

void PreemptResourcesTracker::StepResources::traverse(Node* node) {
  // A null cursor makes next() start at the first requirement.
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
  if (requirement->state(0) == QmResourceReq::REQ_UNRESOLVED) {
    dprintfx(kFlags, 0, "CONS %s: Not scheduling by %s\n", operation_, name);
    return;
  }
  // Only the machine's own list is searched. Unlike the task-level loop there is no fallback to
  // the cluster, so a resource the machine lacks is logged and skipped.
  QmResource* resource = machine_->resource_list().find(requirement->name);
  if (resource == nullptr) {
    dprintfx(kFlags, 0, "CONS %s: %s resource does not exist on %s\n", operation_, name, machine);
    return;
  }
  const bool preemptable = isPreemptable(*resource);
  const char* must = must_change_ ? "Yes" : "No";
  const char* is = preemptable ? "" : " NOT";
  // When the method need not change resources, only a preemptable one would still be counted.
  if (!must_change_ && !preemptable) {
    dprintfx(kFlags, 0,
             "CONS %s: must_change=%s, %s is%s preemptable, increaseRequirementsOnResources will NOT be called\n",
             operation_, must, name, is);
    return;
  }
  dprintfx(kFlags, 0, "CONS %s: must_change=%s, %s is%s preemptable, increaseRequirementsOnResources(%lld) will be called\n",
           operation_, must, name, is, requirement->amount);
  // Reached only for a resolved requirement whose resource exists on the machine: a counter at 5
  // and an amount of 3 give 8.
  add_to_requirement(resource, requirement->amount);
}
