// The scheduler base's resource check of a machine allocation: whether the allocation's machine
// has room now for one more instance of a node (check_resources), with its CPU-set test
// (check_rset_usage) and its adapter test (check_adapter_usage and its two answers).
//
// Counters are read at their value over the current step's virtual spaces
// (ResourceAmount::getVirtual()); user messages go to immediate steps only. The caller holds the
// pass's locks; nothing here takes one.
#include <vector>

#include "AdapterService.h"
#include "ClassRec.h"
#include "SchedStructs.h"
#include "Scheduler.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/Node.h"
#include "qm/RSetReq.h"
#include "qm/RSetUsage.h"
#include "qm/ResourceAmountTime.h"
#include "qm/StepVars.h"

namespace {

// Decides whether one more instance of a node fits by a chain of tests that stops at the first
// failure: sharing and exclusive use, starter and class limits, CPU sets, adapters, the cluster's
// cap on running steps, then cluster resources. check_resources drives the chain and returns 0 or
// -1, while the CPU-set and adapter tests return a count in which 0 means no service. The CPU-set
// test can put usages into the allocation, so it has to run before the adapter test, which is
// skipped when adapter usages are already there.
const char kCheckResources[] = "int Scheduler::check_resources(Node*, Machine_Allocation*)";

// The step's host-list entries.
int host_list_entries(cmStep* step) { return step->host_list.size(); }

// The step's id for lines written under D_NEGOTIATE alone, looked up only when they are written
// (the id is built under the step's mutex, and the checks run for every step and machine).
const char* negotiate_line_id(cmStep* step) { return dprintf_flag_is_set(D_NEGOTIATE, 0) ? step->id().chars() : ""; }

// A placement now in front of a planned top dog: the top dog's limits count as well.
bool before_a_top_dog() {
  // Both parts are needed: with the current space at 0 and the last interfering space at 3 this is
  // true, but with the last interfering space at 0 the ordinary limits alone decide.
  return ResourceAmountTime::lastInterferingVirtualSpace > 0 && ResourceAmountTime::currentVirtualSpace == 0;
}

// Tells whether a failed CPU-set test may be overlooked. A step that prefers affinity but also has
// MCM_MEM_REQ or MCM_SNI_REQ gets false, so for it the failure still rejects the machine.
bool affinity_preferred_only(const StepVars* vars) {
  const bool preferred = vars->affinityPreferred();
  const bool required =
      vars->mcm_memory_affinity == StepVars::MCM_MEM_REQ || vars->mcm_adapter_affinity == StepVars::MCM_SNI_REQ;
  return preferred && !required;
}

}  // namespace

// Returns 0 when the machine has room and -1 at the first failed test. Both node and allocation
// are dereferenced without a test, so neither may be null.
int Scheduler::check_resources(Node* node, Machine_Allocation* allocation) {
  cmMachine* machine = allocation->machine;
  cmStep* step = static_cast<cmStep*>(node->step());
  const char* name = machine->name().chars();
  const char* id = step->id().chars();
  // Every user message but 4083-877 goes only to an immediate step with a host list.
  const bool listed = host_list_entries(step) > 0;
  // The initiators one instance of the node takes; the starter and class limits below are both
  // tested against this number.
  const int need = node->initiatorCount(0);
  dprintfx(D_NEGOTIATE, 0, "Checking resources on machine %s for step %s\n", name, id);

  // SLICE_NOT_SHARED counts as not shared only outside the gang scheduler; under GANG such a step
  // may join a machine that already runs steps.
  if (step->sharing == Step::NOT_SHARED || (step->sharing == Step::SLICE_NOT_SHARED && kind != GANG)) {
    if (machine->steps_running.getVirtual() > 0) {
      dprintfx(D_NEGOTIATE, 0, "Machine %s is running steps, job %s asks for not shared nodes\n", name, id);
      if (listed) addUserMessage(step, 13, "%s: 4083-862 Machine %s is running steps, Step %s asks for not shared nodes.\n", name, id);
      return -1;
    }
  }
  if (machine->exclusive_use.getVirtual() != 0) {
    dprintfx(D_NEGOTIATE, 0, "Machine %s is busy; it is being used exclusively\n", name);
    if (listed) {
      addUserMessage(step, 14,
                     "%s: 4083-863 Machine %s is busy running steps and is being used exclusively when Step %s is "
                     "being considered.\n",
                     name, id);
    }
    return -1;
  }

  int tasks = machine->tasks_running.getVirtual();
  int limit = machine->starters_limit();
  // The sum is widened so that a large count plus need cannot overflow an int. Reaching the limit
  // is allowed: 6 running tasks and a need of 2 fit a limit of 8, while 7 and 2 make 9 and do not.
  bool busy = static_cast<long long>(tasks) + need > limit;
  // The second test runs only if the first one passed, and it overwrites tasks and limit, so the
  // log line and user message below show the pair that actually failed.
  if (!busy && before_a_top_dog()) {
    tasks = machine->tasks_running.getVirtual(ResourceAmountTime::lastInterferingVirtualSpace);
    limit = machine->topdog_start_class_limit;
    busy = static_cast<long long>(tasks) + need > limit;
  }
  if (busy) {
    dprintfx(D_NEGOTIATE, 0,
             "Machine %s is busy: steps_running(r, v)=(%d, %d) tasks_running(r, v)=(%d, %d) max_starters=%d\n", name,
             machine->steps_running.amount, machine->steps_running.getVirtual(), machine->tasks_running.amount, tasks,
             limit);
    if (listed) {
      addUserMessage(step, 15,
                     "%s: 4083-864 Machine %s is running %d tasks with max_starters of %d when Step %s is being "
                     "considered.\n",
                     name, tasks, limit, id);
    }
    return -1;
  }

  RunClassRec* record = nullptr;
  for (RunClassRec* r = machine->runclasspath.first(); r != nullptr; r = machine->runclasspath.next()) {
    // Classes are matched by record address, not by name, so the step and the machine's run class
    // must point to the same class record.
    if (r->class_rec == step->class_rec) {
      record = r;
      break;
    }
  }
  if (record == nullptr) {
    dprintfx(D_NEGOTIATE, 0, "Machine %s no longer has the runclass to run the job step %s\n", name, id);
    if (listed) {
      addUserMessage(step, 16,
                     "%s: 4083-865 Machine %s in hostlist no longer supports the class required to run step %s.\n",
                     name, id);
    }
    return -1;
  }
  const char* class_name = record->class_rec->className();
  dprintfx(D_NEGOTIATE, 0, "Checking class %s max=%d count(r, v)=(%d, %d) steps waiting=%d\n", class_name,
           record->max, record->count.amount, record->count.getVirtual(), record->class_rec->waiting_queue.count());
  int in_use = record->count.getVirtual();
  int class_limit = record->max;
  busy = static_cast<long long>(in_use) + need > class_limit;
  // Same two-stage test as for the starters, now with the class count at the last interfering
  // space against topdog_limit. For example, a count of 3 now may fit a max of 5, yet a count of 4
  // there with a need of 2 exceeds a top-dog limit of 5.
  if (!busy && before_a_top_dog()) {
    in_use = record->count.getVirtual(ResourceAmountTime::lastInterferingVirtualSpace);
    class_limit = record->topdog_limit;
    busy = static_cast<long long>(in_use) + need > class_limit;
  }
  if (busy) {
    dprintfx(D_NEGOTIATE, 0, "RunClass %s is busy: tasks_running(r, v)=(%d, %d) max=%d\n", class_name,
             record->count.amount, in_use, class_limit);
    if (listed) {
      addUserMessage(step, 6,
                     "%s: 4083-855 Class %s with %d initiators defined and %d currently in use is too busy to run "
                     "Step %s requiring %d initiators.\n",
                     class_name, class_limit, in_use, id, need);
    }
    return -1;
  }

  const StepVars* vars = step->stepVars();
  // The CPU-set test is skipped only when machine and step both have RSET_NONE; if either one uses
  // CPU sets, it runs. Only an answer of 0 counts as failure here.
  if (!(machine->rsetSupportType() == StepVars::RSET_NONE && vars->rset_kind == StepVars::RSET_NONE) &&
      check_rset_usage(node, allocation, QmAdapter::NOW) == 0) {
    if (!affinity_preferred_only(vars)) {
      dprintfx(D_NEGOTIATE, 0, "AFNT : RSET check fails on machine %s for step %s\n", name, id);
      return -1;
    }
    dprintfx(D_NEGOTIATE, 0,
             "AFNT : RSET check fails on %s for %s, still returining success since affinity is requested as "
             "preference\n",
             name, id);
  }

  // Adapter usages already in the allocation make this test unnecessary. The level 2 passed here
  // is only a request: check_adapter_usage lowers it to 0 unless the cluster runs the gang
  // scheduler with a preemption support other than 3.
  if (step->adapterReqCount() > 0 && allocation->adapter_usages.empty() &&
      check_adapter_usage(step, machine, node, QmAdapter::NOW, 2) == 0) {
    dprintfx(D_NEGOTIATE, 0, "Machine %s does not have free adapter to run the job step %s\n", name, id);
    if (listed) addUserMessage(step, 17, "%s: 4083-867 Machine %s does not have free adapter to run the Step %s.\n", name, id);
    return -1;
  }

  QmCluster* cluster = QmConfig::this_cluster;
  // Without a cm object the cap is the largest int, which in practice means no limit.
  const int per_machine = cm::thecm != nullptr ? cm::thecm->max_steps_running_per_machine : 2147483647;
  // The cap is applied with >= because the new step would come on top: at a cap of 4, a machine
  // with 3 running steps passes and one with 4 is refused.
  if (cluster != nullptr && cluster->rqv_enabled() && kind != GANG &&
      machine->steps_running.getVirtual() >= per_machine) {
    dprintfx(D_NEGOTIATE, 0,
             "RQV(check_resources): Machine %s has %d real steps running. Scheduling a new step %s would exceed the "
             "number of allowed steps %d.\n",
             name, machine->steps_running.amount, id, per_machine);
    addUserMessage(step, 27,
                   "%1$s: 4083-877 Machine %2$s has %3$d steps running. Scheduling a new step %4$s would exceed the "
                   "number of allowed steps %5$d.\n",
                   name, machine->steps_running.amount, id, per_machine);
    return -1;
  }

  if (cluster != nullptr) {
    // The node's requirement state is initialised before it is resolved, so the answer below
    // belongs to this machine and not to one tried earlier.
    cluster->initializeResourceReqState(node, 0);
    dprintfx(D_FULLDEBUG | D_RESOURCE, 0, "CONS %s: called initializeResourceReqState for step %s (STATE: %s) mpl: %d.\n",
             kCheckResources, id, step->stateName(), step->mplID());
    const int resolved = cluster->resolveResourcesAllMpls(node, QmCluster::NOW, machine);
    dprintfx(D_FULLDEBUG | D_RESOURCE, 0,
             "CONS %s: called resolveResourcesAllMpls on machine %s for step %s (STATE: %s) mpl: %d.  allResolved=%d.\n",
             kCheckResources, name, id, step->stateName(), step->mplID(), resolved);
    // Only a negative answer rejects the machine; 0 lets it pass.
    if (resolved < 0) return -1;
  }
  return 0;
}

// Asks the machine how many instances its CPU sets can serve and returns that count. For NOW it
// also hands the resulting usages to the allocation; for other times they are only deleted.
int Scheduler::check_rset_usage(Node* node, Machine_Allocation* allocation, QmAdapter::_can_service_when when) {
  cmStep* step = static_cast<cmStep*>(node->step());
  cmMachine* machine = allocation->machine;
  const StepVars* vars = step->stepVars();
  // By nodes (the test that chose the placement method), each machine takes a node's tasks per
  // instance; otherwise one instance of the step's requested tasks.
  int instances = 1;
  int tasks = vars->max_req_tasks;
  // With 4 initiators on the node, a step distributed by nodes asks for 4 instances and 4 tasks;
  // any other step asks for 1 instance with max_req_tasks tasks.
  if (step->distributes_by_nodes()) instances = tasks = node->initiatorCount(0);

  std::vector<RSetUsage*> usages;
  int pref_level = 0;
  const int result =
      machine->checkRSetUsage(RSetReq(*step), instances, tasks, usages, when, pref_level, schedule_result());
  if (when == QmAdapter::NOW && !usages.empty()) {
    std::vector<CpuUsage*> cpus;
    std::vector<QmAdapterUsage*> adapters;
    // Adapter usages are gathered only if the step states an adapter affinity other than none.
    const bool with_adapters =
        vars->mcm_adapter_affinity != StepVars::MCM_SNI_NONE && vars->mcm_adapter_affinity != StepVars::MCM_NOT_GIVEN;
    for (RSetUsage* usage : usages) {
      if (usage->cpuUsage() != nullptr) cpus.push_back(usage->cpuUsage());
      if (with_adapters && usage->adapterUsage() != nullptr) adapters.push_back(usage->adapterUsage());
    }
    // The adapter usages reach the allocation only when they are more than the instances needed.
    if (static_cast<int>(adapters.size()) <= instances) adapters.clear();
    // The records' references keep the usages alive until the allocation has taken its own.
    allocation->addUsages(cpus.data(), cpus.data() + cpus.size(), adapters.data(), adapters.data() + adapters.size(),
                          result, pref_level);
    // The list is cleared after the deletes so that the loop at the end of the method does not
    // delete the same usages again.
    for (RSetUsage* usage : usages) delete usage;
    usages.clear();
    if (vars->affinityPreferred() && pref_level < -1) {
      dprintfx(D_NEGOTIATE, 0, "AFNT:#Scheduler# check_rset_usages pref_level %d \n", pref_level);
    }
  }
  dprintfx(D_NEGOTIATE, 0, "AFNT:#Scheduler# check_rset_usages %s rc_rset_ins %d \n", result < instances ? "FAILS" : "PASSES",
           result);
  for (RSetUsage* usage : usages) delete usage;
  return result;
}

// Settles the level and the time, then passes the question to one of the two methods below. An
// answer below 1 means the adapters cannot serve the step.
int Scheduler::check_adapter_usage(cmStep* step, cmMachine* machine, Node* node, QmAdapter::_can_service_when when,
                                   int mpl) {
  QmCluster* cluster = QmConfig::this_cluster;
  const int preemption = cluster != nullptr ? cluster->preemption_support() : 0;
  // Levels other than 0 survive only on a gang cluster whose preemption support is not 3.
  if (preemption == 3 || cluster == nullptr || cluster->scheduler_type() != ::GANG) mpl = 0;
  const char* name = machine->name().chars();
  const char* id = negotiate_line_id(step);
  dprintfx(D_NEGOTIATE, 0, " checking adapters on machine %s to service step %s for mpl %d \n", name, id, mpl);
  // assign_step sets this flag once it has given the step its adapters, so there is nothing left
  // to ask for and the answer is the largest int.
  if (step->requirements_consumed) return 2147483647;
  if (preemption == 3 && static_cast<int>(when) == 4) when = QmAdapter::NOW;
  // An idle step is always treated as not started. For a step in another state the time decides:
  // values 1 to 3 also take that path, and the rest go to the check against the adapters it
  // already holds.
  const int answer = step->state == Step::IDLE || (when >= 1 && when <= 3)
                         ? check_au_for_nonstarted_job(step, machine, node, when, mpl)
                         : check_au_for_started_job(step, machine, node, when, mpl);
  if (answer < 1) {
    dprintfx(D_NEGOTIATE, 0, "adapter on machine %s cannot service step %s for mpl %d \n", name, id, mpl);
    dprintfx(D_NEGOTIATE, 0, "check_adapter_usage FAILS \n");
  } else {
    dprintfx(D_NEGOTIATE, 0, " adapter on machine %s can service step %s for mpl %d \n", name, id, mpl);
    dprintfx(D_NEGOTIATE, 0, "check_adapter_usage PASSES \n");
  }
  return answer;
}

// Lets the adapter service match the step's requirements as a whole and returns its least count
// when they are met, else 0.
int Scheduler::check_au_for_nonstarted_job(cmStep* step, cmMachine* machine, Node* node,
                                           QmAdapter::_can_service_when when, int mpl) {
  // The level goes in by address, so the log lines below print whatever it holds after the call.
  adapter_service::Outcome outcome = adapter_service::serve_requirements(step, machine, node, when, &mpl);
  const char* id = negotiate_line_id(step);
  const char* name = machine->name().chars();
  if (outcome.met) {
    dprintfx(D_NEGOTIATE, 0, "%s: adapters on machine %s can service adapter requirements for step in mpl %d.\n", id,
             name, mpl);
    return outcome.least;
  }
  dprintfx(D_NEGOTIATE, 0, "%s: adapters on machine %s cannot service adapter requirements for step in mpl %d.\n", id,
           name, mpl);
  // The newest reason, as a single error slot would hold it.
  if (!outcome.errors.empty()) outcome.errors.front()->explain(D_NEGOTIATE);
  return 0;
}

// Asks again only the adapters recorded in the node's usage of this machine. The answer is 0 when
// the node is null, does not hold the machine or has no usage for it.
int Scheduler::check_au_for_started_job(cmStep* step, cmMachine* machine, Node* node,
                                        QmAdapter::_can_service_when when, int mpl) {
  if (node == nullptr) return 0;
  UiListCursor at = nullptr;
  if (!node->machines().find(*machine, at)) return 0;
  NodeMachineUsage* usage = node->machineUsage(machine);
  if (usage == nullptr) return 0;
  const char* id = step->id().chars();
  const char* name = machine->name().chars();
  int answer = 0;
  UiListCursor cursor = nullptr;
  for (auto* pair = usage->adapters().next(cursor); pair != nullptr; pair = usage->adapters().next(cursor)) {
    QmAdapter* adapter = pair->object;
    // Entries without an adapter, or whose adapter the machine no longer has, are passed over. If
    // that leaves none, answer keeps its initial 0 and the step counts as not served.
    if (adapter == nullptr || !machine->hasAdapter(adapter)) continue;
    const char* adapter_name = adapter->adapterName().chars();
    dprintfx(D_NEGOTIATE, 0, " calling canServiceStartedJob for step %s on machine %s adapter %s mpl %d \n", id, name,
             adapter_name, mpl);
    answer = adapter->canServiceStartedJob(*node, pair->attribute, when, mpl);
    // One adapter that cannot serve the step settles the matter, so the remaining ones are not
    // asked.
    if (answer == 0) {
      dprintfx(D_FULLDEBUG, 0, " canServiceStartedJob failed for step %s on machine %s adapter %s mpl %d   \n", id,
               name, adapter_name, mpl);
      return 0;
    }
  }
  return answer;
}
