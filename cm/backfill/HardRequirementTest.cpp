// The requirement test of a placed step (Hard::test_schedule_with_requirements, Hard.h): every
// counter the step would use against its limit, counting its value over the step's virtual spaces
// (V), its requirement (R: what the steps that keep their resources need) and the step's own need.
// The first failing test logs its line and answers false. A negative limit is no limit.
#include <climits>

#include "ClassRec.h"
#include "GroupRec.h"
#include "Hard.h"
#include "UserRec.h"
#include "cm.h"
#include "cmMcmManager.h"
#include "cmObMachine.h"
#include "cmStep.h"
#include "qm/Adapter.h"
#include "qm/AdapterUsage.h"
#include "qm/Cluster.h"
#include "qm/CpuUsage.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/Resource.h"
#include "qm/ResourceReq.h"
#include "qm/Task.h"

namespace {

using Method = PreemptResourcesTracker::_backfill_preempt_method;

// V + R + need above the limit; a negative limit never fails. Summed in 64 bits.
bool overbooked(const ResourceAmount<int>& counter, long long need, int limit) {
  // The limit itself may be reached: with limit 10, virtual 6 and requirement 3, a need of 1
  // passes and a need of 2 fails. A limit of 0 refuses as soon as the sum is positive. The cast on
  // the first operand carries the whole sum into 64 bits, so large counters cannot wrap past the
  // comparison.
  return limit >= 0 && static_cast<long long>(counter.getVirtual()) + counter.requirement + need > limit;
}

// The owner tests of step 2: one running step, then the step's tasks.
template <class Record>
bool steps_overbooked(Record* record, int limit, const char* format) {
  if (record == nullptr || !overbooked(record->steps_running, 1, limit)) return false;
  // The format has to take exactly three integers, in the order requirement, virtual value, limit;
  // the need of 1 is part of the text.
  dprintfx(D_NEGOTIATE, 0, format, record->steps_running.requirement, record->steps_running.getVirtual(), limit);
  return true;
}
template <class Record>
bool tasks_overbooked(Record* record, int tasks, int limit, const char* format) {
  if (record == nullptr || !overbooked(record->cur_total_tasks, tasks, limit)) return false;
  // Unlike the running-step format, this one takes four integers, because the need varies and is
  // printed first.
  dprintfx(D_NEGOTIATE, 0, format, tasks, record->cur_total_tasks.requirement, record->cur_total_tasks.getVirtual(),
           limit);
  return true;
}

// What the step asks of a consumable resource: the node-level requests of its name summed over
// the step's nodes, and the largest per-task request of its name among the step's tasks.
long long amount_used_by_step(cmStep* step, const string& name) {
  long long total = 0;
  UiListCursor nodes = nullptr;
  for (Node* node = step->nodes().next(nodes); node != nullptr; node = step->nodes().next(nodes)) {
    UiListCursor cursor = nullptr;
    for (QmResourceReq* req = node->resourceReqs().next(cursor); req != nullptr; req = node->resourceReqs().next(cursor)) {
      // Requests of zero or less are passed over, so the total can only grow. A sum too large for
      // 64 bits returns the largest value instead of wrapping negative, which the caller would
      // subtract and so count as extra room.
      if (req->name == name && req->amount > 0 && __builtin_add_overflow(total, req->amount, &total)) return LLONG_MAX;
    }
  }
  return total;
}
long long amount_used_by_task(cmStep* step, const string& name) {
  long long largest = 0;
  UiListCursor nodes = nullptr;
  for (Node* node = step->nodes().next(nodes); node != nullptr; node = step->nodes().next(nodes)) {
    UiListCursor tasks = nullptr;
    for (Task* task = node->tasks().next(tasks); task != nullptr; task = node->tasks().next(tasks)) {
      UiListCursor cursor = nullptr;
      for (QmResourceReq* req = task->resourceReqs().next(cursor); req != nullptr; req = task->resourceReqs().next(cursor)) {
        // Starting from 0, a task without a request of this name, or with a negative one, has no
        // effect. Tasks asking 2, 5 and 3 give 5; the caller multiplies that by its task count, so
        // each task is charged as if it were the largest.
        if (req->name == name && req->amount > largest) largest = req->amount;
      }
    }
  }
  return largest;
}

// Whether a consumable resource lacks room for the step (tasks of it there): available (0 when
// its virtual use is past its total) less its requirement (a signed 64-bit value), less the step's
// own need, below 0. Under SUSPEND only preemptable resources are tested, and only resources the
// cluster schedules by at all.
bool resource_overbooked(QmResource* resource, cmStep* step, int tasks, Method method) {
  // The pruning in schedule_step_using_preemption passes SUSPEND for a step that is itself in
  // state PREEMPTED, and TERMINATE for the others, which have every scheduled resource tested.
  if (method == PreemptResourcesTracker::SUSPEND && !PreemptResourcesTracker::isPreemptable(*resource)) return false;
  // A resource the cluster does not schedule by is never short.
  const QmCluster* cluster = QmConfig::this_cluster;
  if (cluster == nullptr || !cluster->schedules_by(resource->name().chars())) return false;
  auto& amount = resource->usage();
  const unsigned long long total = resource->initial();
  const unsigned long long used = amount.getVirtual();
  // Both amounts are unsigned, so use past the total is caught before the subtraction, which would
  // otherwise wrap to a huge remainder. With total 100, used 60, requirement 10, a step request of
  // 5 and 6 per task, 4 tasks leave 40 - 10 - 5 - 24 = 1 and fit, while 5 tasks leave -5 and do
  // not.
  __int128 left = used > total ? 0 : static_cast<__int128>(total - used);
  // Read as signed before it is widened, so a negative requirement adds room instead of being
  // taken for an enormous one.
  left -= static_cast<long long>(amount.requirement);
  left -= amount_used_by_step(step, resource->name());
  // The task count is widened first so that the product is formed in 128 bits and cannot overflow.
  left -= static_cast<__int128>(tasks) * amount_used_by_task(step, resource->name());
  // An exact fit, with nothing left over, still passes.
  return left < 0;
}

// Visits the resources in list order until fn returns true. The sense is the reverse of
// for_each_rule in HardStartClass.cpp, where a visitor returns false to stop.
template <class Fn>
void for_each_resource(QmResourceList& resources, Fn fn) {
  UiListCursor cursor = nullptr;
  for (QmResource* resource = resources.first(cursor); resource != nullptr; resource = resources.next(cursor)) {
    if (fn(resource)) return;
  }
}

// The CPU books' requirement test of a usage (a machine without the central manager's CPU books
// lets every usage pass).
bool cpu_usage_fits(cmMachine* machine, CpuUsage* usage) {
  // The cast gives null both when the machine has no CPU manager and when its manager is of
  // another type, so the two cases are treated alike.
  auto* cpus = dynamic_cast<cmCpuManager*>(machine->cpuManager());
  return cpus == nullptr || cpus->test_schedule_with_requirements(usage);
}

// The tests of one machine of the step; true when one fails.
bool machine_overbooked(cmStep* step, Node* node, cmMachine* machine, NodeMachineUsage* usage, Method method) {
  const char* name = machine->name().chars();
  // The need on this one machine, not of the whole step: a usage count of 3 with 4 initiators
  // gives 12 tasks. The product is formed in 64 bits before it is brought down to int.
  const int tasks = clamp_to_int(static_cast<long long>(usage->count) * node->initiatorCount(0));
  if (!machine->has_flag(cmMachine::ON_SERVERPATH)) {
    dprintfx(D_NEGOTIATE, 0, "BF PR: test_schedule_with_requirements() - machine %s is not on serverpath\n", name);
    return true;
  }
  const QmCluster* cluster = QmConfig::this_cluster;
  const int per_machine = cm::thecm->max_steps_running_per_machine;
  // This limit applies only when a cluster is configured and reports rqv_enabled; otherwise the
  // number of steps on the machine is not tested here.
  if (cluster != nullptr && cluster->rqv_enabled() && per_machine >= 0 && overbooked(machine->steps_running, 1, per_machine)) {
    dprintfx(D_NEGOTIATE, 0,
             "BF PR: test_schedule_with_requirements() - machine::steps_running overbooked (mach=%s step needs 1 req=%d "
             "virt=%d max=%d)\n",
             name, machine->steps_running.requirement, machine->steps_running.getVirtual(), per_machine);
    return true;
  }
  const bool not_shared = step->exclusive_use_step();
  const ResourceAmount<int>& exclusive = machine->exclusive_use;
  const ResourceAmount<int>& running = machine->steps_running;
  // Exclusive use that is booked or required on the machine refuses every step, sharing or not.
  // Running steps matter only to a step that wants the machine to itself: with one running step in
  // the requirement and none in the virtual count, a sharing step goes on and an exclusive one
  // fails.
  if (exclusive.requirement > 0 || (not_shared && static_cast<long long>(running.getVirtual()) + running.requirement > 0) ||
      exclusive.getVirtual() > 0) {
    dprintfx(D_NEGOTIATE, 0,
             "BF PR: test_schedule_with_requirements() - machine::exclusive overbooked (mach=%s step needs exclusive=%s "
             "req=%d virt=%d step_running_req=%d steps_running_virtual=%d)\n",
             name, not_shared ? "TRUE" : "FALSE", exclusive.requirement, exclusive.getVirtual(), running.requirement,
             running.getVirtual());
    return true;
  }
  if (overbooked(machine->tasks_running, tasks, machine->max_starters)) {
    dprintfx(D_NEGOTIATE, 0,
             "BF PR: test_schedule_with_requirements() - machine::tasks_running overbooked (mach=%s step needs %d req=%d "
             "virt=%d max=%d)\n",
             name, tasks, machine->tasks_running.requirement, machine->tasks_running.getVirtual(), machine->max_starters);
    return true;
  }
  // cur_runclass_rec belongs to the machine, not to the step, so it is read only after the reload
  // has been called with this step. A null record skips the class test.
  machine->curRunClassRecReload(step);
  RunClassRec* run_class = machine->cur_runclass_rec;
  if (run_class != nullptr && overbooked(run_class->count, tasks, run_class->max)) {
    dprintfx(D_NEGOTIATE, 0,
             "BF PR: test_schedule_with_requirements() - mach->rcr::count overbooked (mach=%s rcr=%s step needs %d req=%d "
             "virt=%d max=%d)\n",
             name, step->class_rec != nullptr ? step->class_rec->className() : "", tasks, run_class->count.requirement,
             run_class->count.getVirtual(), run_class->max);
    return true;
  }
  if (machine->overlapWithReservation(step, 0) != 0) {
    dprintfx(D_NEGOTIATE, 0, "BF PR: test_schedule_with_requirements() - overlap with reservation.\n");
    return true;
  }
  // Adapter usage is tested only while requirements_consumed is 0; with another value control goes
  // straight on to the CPU usages.
  if (step->requirements_consumed == 0) {
    UiListCursor cursor = nullptr;
    auto& adapters = usage->adapters();
    for (auto* pair = adapters.next(cursor); pair != nullptr; pair = adapters.next(cursor)) {
      if (pair->object == nullptr || pair->attribute == nullptr) continue;
      // Zero is the refusal here, the opposite of the partition test in
      // Hard::test_schedule_with_requirements, where a nonzero answer refuses.
      if (pair->object->test_schedule_with_requirements(pair->attribute) == 0) {
        dprintfx(D_NEGOTIATE, 0, "BF PR: test_schedule_with_requirements() - mach->adapters overbooked\n");
        return true;
      }
    }
  }
  for (CpuUsage* cpu_usage : usage->cpuUsages()) {
    if (cpu_usage != nullptr && !cpu_usage_fits(machine, cpu_usage)) {
      dprintfx(D_NEGOTIATE, 0, "BF PR: test_schedule_with_requirements() - mach->cpus overbooked\n");
      return true;
    }
  }
  // Each visit overwrites the flag, but the walk stops at the first true, so it ends true exactly
  // when some resource was short. An empty list leaves it false.
  bool short_of = false;
  for_each_resource(machine->resource_list(), [&](QmResource* resource) {
    short_of = resource_overbooked(resource, step, tasks, method);
    return short_of;
  });
  if (short_of) {
    dprintfx(D_NEGOTIATE, 0, "BF PR: test_schedule_with_requirements() - mach->qmres overbooked\n");
    return true;
  }
  return false;
}

}  // namespace

// Tests the machines already assigned to the step and searches for no others. The requirement
// counters must be set up beforehand: the pruning locks the step's machines, initializes the
// requirements, adds the candidate's needs, calls this and then unlocks. True tells it that the
// step fits even if the candidate keeps its resources, so the candidate is dropped from the
// victims.
bool Hard::test_schedule_with_requirements(cmStep* step, PreemptResourcesTracker::_backfill_preempt_method method) {
  // Passing true adds the requirement to the running tasks in the START_CLASS tests. Those compare
  // strictly and leave out the step's own tasks: with a limit of 4, a sum of 3 passes and 4
  // refuses.
  if (checkStartClass(step, true) != 0) return false;

  const int step_tasks = minimum_tasks(step);
  cmMachine* schedd = step->schedd_machine;
  if (schedd != nullptr && overbooked(schedd->steps_scheduled, 1, schedd->scheduled_limit)) {
    dprintfx(D_NEGOTIATE, 0,
             "BF PR: test_schedule_with_requirements() - cmMachine::steps_scheduled overbooked (step needs 1 req=%d "
             "virt=%d max=%d)\n",
             schedd->steps_scheduled.requirement, schedd->steps_scheduled.getVirtual(), schedd->scheduled_limit);
    return false;
  }
  UserRec* user = step->user_rec;
  GroupRec* group = step->group_rec;
  AuxClassRec* user_in_class = step->user_class_rec;
  ClassRec* record = step->class_rec;
  // The null checks cannot be left to the helpers, because each limit is read through the record's
  // pointer before the helper is entered. The chain stops at the first failure, so a single line
  // is logged.
  if ((user != nullptr &&
       steps_overbooked(user, user->max_steps_running,
                        "BF PR: test_schedule_with_requirements() - UserRec::steps_running overbooked (step needs 1 req=%d "
                        "virt=%d max=%d)\n")) ||
      (group != nullptr &&
       steps_overbooked(group, group->max_steps_running,
                        "BF PR: test_schedule_with_requirements() - GroupRec::steps_running overbooked (step needs 1 "
                        "req=%d virt=%d max=%d)\n")) ||
      (user_in_class != nullptr &&
       steps_overbooked(user_in_class, user_in_class->max_steps_running,
                        "BF PR: test_schedule_with_requirements() - AuxClassRec::steps_running (user) overbooked (step "
                        "needs 1 req=%d virt=%d max=%d)\n")) ||
      (record != nullptr &&
       steps_overbooked(record, record->max_jobs,
                        "BF PR: test_schedule_with_requirements() - ClassRec::steps_running overbooked (step needs 1 "
                        "req=%d virt=%d max=%d)\n")) ||
      (user != nullptr &&
       tasks_overbooked(user, step_tasks, user->max_total_tasks,
                        "BF PR: test_schedule_with_requirements() - UserRec::cur_total_steps overbooked (step needs %d "
                        "req=%d virt=%d max=%d)\n")) ||
      (group != nullptr &&
       tasks_overbooked(group, step_tasks, group->max_total_tasks,
                        "BF PR: test_schedule_with_requirements() - GroupRec::cur_total_steps overbooked (step needs %d "
                        "req=%d virt=%d max=%d)\n")) ||
      (user_in_class != nullptr &&
       tasks_overbooked(user_in_class, step_tasks, user_in_class->max_total_tasks,
                        "BF PR: test_schedule_with_requirements() - AuxClassRec::cur_total_tasks (user) overbooked (step "
                        "needs %d req=%d virt=%d max=%d)\n")) ||
      (record != nullptr &&
       tasks_overbooked(record, step_tasks, record->max_total_tasks,
                        "BF PR: test_schedule_with_requirements() - ClassRec::cur_total_steps overbooked (step needs %d "
                        "req=%d virt=%d max=%d)\n"))) {
    return false;
  }

  if (record != nullptr) {
    const int free_initiators = record->initiators.getVirtual();
    // The virtual value here is what remains free, not what is used, so it takes the place of the
    // limit instead of joining the sum. With 8 free and a requirement of 3, 5 tasks pass and 6
    // fail; a negative value skips the test.
    if (free_initiators >= 0 && static_cast<long long>(step_tasks) + record->initiators.requirement > free_initiators) {
      dprintfx(D_NEGOTIATE, 0,
               "BF PR: test_schedule_with_requirements() - ClassRec::num_init_avail overbooked (step needs %d req=%d "
               "max=%d)\n",
               step_tasks, record->initiators.requirement, free_initiators);
      return false;
    }
  }

  bool failed = false;
  PreemptResourcesTracker::forEachMachineUsage(step, [&](Node* node, cmMachine* machine, NodeMachineUsage* usage) {
    // The visitor returns nothing and so cannot end the walk; the flag keeps the machines after
    // the first failure from being tested and logging lines of their own.
    if (!failed) failed = machine_overbooked(step, node, machine, usage, method);
  });
  if (failed) return false;

  QmCluster* cluster = QmConfig::this_cluster;
  if (cluster != nullptr) {
    bool short_of = false;
    for_each_resource(cluster->resource_list(), [&](QmResource* resource) {
      // Cluster resources are charged with the tasks of the whole step, where the machine tests
      // used each machine's share.
      short_of = resource_overbooked(resource, step, step_tasks, method);
      return short_of;
    });
    if (short_of) {
      dprintfx(D_NEGOTIATE, 0, "BF PR: test_schedule_with_requirements() - qmres overbooked\n");
      return false;
    }
  }
  // A torus step's partition: its components must serve it in the window.
  cmObMachine* model = cm::obMachine();
  if (step->mode == Step::ORBIS && step->partition != nullptr && model != nullptr) {
    model->contextLock();
    int answer = model->test_schedule_with_requirements(step, step->partition, false);
    // The lock is released before the answer is examined, so the refusing return below does not
    // leave with it held.
    model->contextUnLock();
    if (answer != 0) {
      dprintfx(D_NEGOTIATE, 0, "OB: test_schedule_with_requirements() - Orbis resources overbooked\n");
      return false;
    }
  }

  dprintfx(D_NEGOTIATE, 0, "BF PR: test_schedule_with_requirements(%s) - There is solution.\n", step->id().chars());
  return true;
}
