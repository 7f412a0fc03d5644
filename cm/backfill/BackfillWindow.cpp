// The scheduler base's backfill check of one machine for one node of a step
// (check_backfill_resources) and its window test beside a reserved top dog
// (check_for_resource_window), which the gang scheduler's placements call.
//
// Counters are read at their virtual value over the current step's spaces
// (ResourceAmount::getVirtual()); the machine's values at the delay time are those that
// resource_at_delay_time wrote. User messages go to an immediate step, once per look
// (addUserMessage); 4083-855 and 4083-877 to every immediate step, the others only to one with a
// host list. No lock is taken: the gang pass holds its own and the step's.
#include <climits>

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
#include "qm/StepVars.h"

namespace {

const char kBackfillResources[] = "int Scheduler::check_backfill_resources(cmStep*, Node*, cmMachine*, UiList<Backfill>&)";
const char kResourceWindow[] = "int Scheduler::check_for_resource_window(cmStep*, Node*, cmMachine*, Backfill*, Node*)";
constexpr DebugMask kCons = D_FULLDEBUG | D_RESOURCE;

const char k868[] =
    "%s: 4083-868 Step %s cannot be scheduled at this time because it requires resources already reserved for a "
    "higher priority step.\n";
// The calls pass arguments from the second placeholder on: machine, real step count, step id,
// limit. As in the other messages here, the leading one is left to addUserMessage, so do not add
// it at the call.
const char k877[] =
    "%1$s: 4083-877 Machine %2$s has %3$d steps running. Scheduling a new step %4$s would exceed the number of "
    "allowed steps %5$d.\n";

bool listed(cmStep* step) { return step->host_list.size() > 0; }

// Without a central manager object the limit is INT_MAX, which in effect switches the
// steps-per-machine tests off.
int steps_per_machine() { return cm::thecm != nullptr ? cm::thecm->max_steps_running_per_machine : INT_MAX; }

bool uses_blocking(cmStep* step) { return step->stepVars()->blocking_kind != StepVars::BLOCKING_UNSPECIFIED; }

// The 868 refusal of the window test: the message for a listed immediate step, then -1.
int refuse_window(cmStep* step) {
  if (listed(step)) Scheduler::addUserMessage(step, 18, k868, step->id().chars());
  return -1;
}

}  // namespace

// Works in two parts. First the machine is tested as it stands now, from cheap counter tests to
// the resource resolution, and the first failure returns -1. Then the reservations that touch this
// machine are compared with the step through check_for_resource_window, because a step that fits
// now may still be in the way of a top dog later.
int Scheduler::check_backfill_resources(cmStep* step, Node* node, cmMachine* machine, UiList<Backfill>& backfills) {
  const char* name = machine->name().chars();
  // id points into id_text, so the string has to live as long as the messages below use the
  // pointer.
  const string id_text = step->id();
  const char* id = id_text.chars();
  const bool host_list = listed(step);
  // Held in 64 bits so that the sums with the int counters below cannot overflow.
  const long long need = node->initiatorCount(0);
  dprintfx(D_NEGOTIATE, 0, "Checking backfill resources on machine %s for step %s\n", name, id);

  // A step that does not share needs the machine empty, so a single step in the virtual count is
  // enough to refuse it.
  if (runs_not_shared(step) && machine->steps_running.getVirtual() >= 1) {
    dprintfx(D_NEGOTIATE, 0, "Machine %s is running steps, job %s asks for not shared nodes\n", name, id);
    if (host_list) addUserMessage(step, 13, "%s: 4083-862 Machine %s is running steps, Step %s asks for not shared nodes.\n", name, id);
    return -1;
  }
  if (machine->exclusive_use.getVirtual() != 0) {
    dprintfx(D_NEGOTIATE, 0, "Machine %s is busy; it is being used exclusively\n", name);
    if (host_list) {
      addUserMessage(step, 14,
                     "%s: 4083-863 Machine %s is busy running steps and is being used exclusively when Step %s is "
                     "being considered.\n",
                     name, id);
    }
    return -1;
  }
  // The record holds the class's count and maximum on this machine and is dereferenced below, so
  // the null case has to leave here.
  RunClassRec* record = run_class_of(machine, step);
  if (record == nullptr) {
    dprintfx(D_NEGOTIATE, 0, "Machine %s no longer has the runclass to run the job step %s\n", name, id);
    if (host_list) {
      addUserMessage(step, 16,
                     "%s: 4083-865 Machine %s in hostlist no longer supports the class required to run step %s.\n",
                     name, id);
    }
    return -1;
  }
  const char* class_name = record->class_rec->className();
  // Filling the class exactly is allowed: with a maximum of 4 and 3 in use, a need of 1 passes (4
  // > 4 is false) and a need of 2 is refused (5 > 4). The test uses the virtual count, while the
  // user message quotes the real one.
  if (need + record->count.getVirtual() > record->max) {
    dprintfx(D_NEGOTIATE, 0, "RunClass %s is busy: steps_running(real, virt)=(%d, %d) max=%d\n", class_name,
             record->count.amount, record->count.getVirtual(), record->max);
    addUserMessage(step, 6,
                   "%s: 4083-855 Class %s with %d initiators defined and %d currently in use is too busy to run Step "
                   "%s requiring %d initiators.\n",
                   class_name, record->max, record->count.amount, id, static_cast<int>(need));
    return -1;
  }
  const int starters = machine->starters_limit();
  // The same sum over the tasks of all classes: a machine may have initiators left in this class
  // and still be out of starters.
  if (need + machine->tasks_running.getVirtual() > starters) {
    dprintfx(D_NEGOTIATE, 0,
             "Machine %s is busy: steps_running(real, virt)=(%d, %d) tasks_running(real, virt)=(%d, %d) "
             "max_starters=%d\n",
             name, machine->steps_running.amount, machine->steps_running.getVirtual(), machine->tasks_running.amount,
             machine->tasks_running.getVirtual(), starters);
    if (host_list) {
      addUserMessage(step, 15,
                     "%s: 4083-864 Machine %s is running %d tasks with max_starters of %d when Step %s is being "
                     "considered.\n",
                     name, machine->tasks_running.amount, starters, id);
    }
    return -1;
  }
  // Adapters are looked at only for a step that asks for them; 0 from check_adapter_usage means
  // that they do not suffice now.
  if (step->adapterReqCount() > 0 && check_adapter_usage(step, machine, node, QmAdapter::NOW, 2) == 0) {
    dprintfx(D_NEGOTIATE, 0, "Adapter check fails in machine %s for step %s\n", name, id);
    if (host_list) addUserMessage(step, 17, "%s: 4083-867 Machine %s does not have free adapter to run the Step %s.\n", name, id);
    return -1;
  }
  QmCluster* cluster = QmConfig::this_cluster;
  const int per_machine = steps_per_machine();
  // This limit counts steps, not tasks, and does not apply when this scheduler is the gang kind.
  // Equality refuses because the new step would come on top: with a limit of 4, 3 running steps
  // pass and 4 do not.
  if (cluster != nullptr && cluster->rqv_enabled() && kind != GANG && machine->steps_running.getVirtual() >= per_machine) {
    dprintfx(D_NEGOTIATE, 0,
             "RQV(check_backfill_resources): Machine %s has %d real steps, %d virtual steps running. Scheduling a new "
             "step %s would exceed the number of allowed steps %d.\n",
             name, machine->steps_running.amount, machine->steps_running.getVirtual(), id, per_machine);
    addUserMessage(step, 27, k877, name, machine->steps_running.amount, id, per_machine);
    return -1;
  }
  if (cluster != nullptr) {
    // The node's requirement state is reset before each resolution, so that results of an earlier
    // machine or look do not carry over. Without a cluster object the resource part is skipped.
    cluster->initializeResourceReqState(node, 0);
    dprintfx(kCons, 0, "CONS %s: called initializeResourceReqState for step %s (STATE: %s) mpl: %d.\n",
             kBackfillResources, id, step->stateName(), step->mplID());
    const int resolved = cluster->resolveResourcesAllMpls(node, QmCluster::NOW, machine);
    dprintfx(kCons, 0, "CONS %s: called resolveResourcesAllMpls on machine %s for step %s (STATE: %s) mpl: %d.\n",
             kBackfillResources, name, id, step->stateName(), step->mplID());
    if (resolved < 0) return -1;
  }

  int result = 0;
  // The leading :: picks the name at global scope; the plain GANG compared with kind above is
  // looked up in the class first.
  const bool gang_cluster = cluster != nullptr && cluster->scheduler_type() == ::GANG;
  const int domain = class_domain(step->class_rec);
  UiListCursor cursor = nullptr;
  for (Backfill* reserved = backfills.next(cursor); reserved != nullptr; reserved = backfills.next(cursor)) {
    // Reservations of another class domain do not compete for this machine's resources in this
    // check and are passed over.
    if (class_domain(reserved->class_rec) != domain) continue;
    Node* top_dog_node = reserved_node_of(reserved, machine);
    // No node of the reservation on this machine means that there is nothing here to protect for
    // that top dog.
    if (top_dog_node == nullptr) continue;
    cmStep* top_dog = reserved->step;
    // In a gang cluster a top dog that this step may preempt is no obstacle, so its window is not
    // tested.
    if (gang_cluster && step->canPreemptStep(top_dog)) {
      dprintfx(D_NEGOTIATE, 0,
               "Since the topdog step %s can be preempted by step %s, this step can run at delay time on machine %s \n",
               top_dog->id().chars(), id, name);
      result = 0;
      continue;
    }
    dprintfx(D_NEGOTIATE, 0, "Backfill-resource-window check for machine %s for step %s\n", name, id);
    result = check_for_resource_window(step, node, machine, reserved, top_dog_node);
    dprintfx(D_NEGOTIATE, 0, "Backfill-resource-window check for machine %s and step %s returns %d\n", name, id, result);
  }
  return result;
}

// Answers whether the step can start now on this machine and still leave the top dog what it needs
// at the delay time: 0 for yes, -1 for no. The at_delay_time fields of the machine must already be
// filled for this reservation, since they are only read here. The tests run from class initiators
// and starters to adapters, consumable resources and the START_CLASS rules.
int Scheduler::check_for_resource_window(cmStep* step, Node* node, cmMachine* machine, Backfill* reserved,
                                         Node* top_dog_node) {
  const char* name = machine->name().chars();
  const string id_text = step->id();
  const char* id = id_text.chars();
  const long long need = node->initiatorCount(0);
  cmStep* top_dog = reserved->step;

  const int end = end_if_started_now(step);
  dprintfx(D_NEGOTIATE, 0, "Step %s end time is %d and delay time is %d \n", id, end, reserved->delay_time);
  // A step that is gone by the delay time cannot disturb the top dog, and ending exactly then
  // still counts: with a delay time of 1000, an end of 1000 returns 0 and an end of 1001 goes on
  // to the tests.
  if (end <= reserved->delay_time) return 0;

  const bool blocking = uses_blocking(top_dog);
  // With blocking, the top dog's share of this machine is the number recorded on the machine for
  // the delay time; otherwise the node's own initiator count holds.
  const long long top_dog_tasks = blocking ? machine->top_dog_inits_at_delay_time : top_dog_node->initiatorCount(0);
  RunClassRec* record = run_class_of(machine, step);
  dprintfx(D_NEGOTIATE, 0, "Step %s end time is beyond delay start time; Checking resource consumption \n", id);

  // Class initiators are contested only when both steps use the same class. With 6 free at the
  // delay time and a top dog of 4 tasks, a need of 2 fits (6 > 6 is false) and a need of 3 is
  // refused.
  if (record != nullptr && step->class_rec == reserved->class_rec &&
      need + top_dog_tasks > machine->free_class_initiators_at_delay_time) {
    // Computed for the log line only: the tasks counted now plus both demands, less what will be
    // free by then.
    const long long will_be =
        record->count.getVirtual() + need + top_dog_tasks - machine->free_class_initiators_at_delay_time;
    dprintfx(D_NEGOTIATE, 0, "\t\tRunClass %s is busy: tasks_running will be %d max is %d\n",
             record->class_rec->className(), static_cast<int>(will_be), record->max);
    return refuse_window(step);
  }
  // Starters are shared by all classes, so this test has no same-class condition.
  if (need + top_dog_tasks > machine->free_starters_at_delay_time) {
    const long long will_be =
        machine->tasks_running.getVirtual() + need + top_dog_tasks - machine->free_starters_at_delay_time;
    dprintfx(D_NEGOTIATE, 0, "Machine %s is busy: tasks_running_virt will be %d max_starters will be %d\n", name,
             static_cast<int>(will_be), machine->starters_limit());
    return refuse_window(step);
  }
  // A top dog that does not share needs the machine to itself at the delay time, and this step
  // would still be running.
  if (runs_not_shared(top_dog)) {
    dprintfx(D_NEGOTIATE, 0, "Top job will be running not shared; it cannot be used for secondary job\n");
    return refuse_window(step);
  }
  // Adapters conflict only when both steps use them. FUTURE asks about the delay time, where the
  // first check asked with NOW.
  if (top_dog->adapterReqCount() > 0 && step->adapterReqCount() > 0 &&
      check_adapter_usage(step, machine, node, QmAdapter::FUTURE, 2) == 0) {
    return refuse_window(step);
  }
  QmCluster* cluster = QmConfig::this_cluster;
  const int per_machine = steps_per_machine();
  // The extra 1 keeps a place for the top dog. With a limit of 4 and 3 steps running, the check
  // for now passes but this one refuses (3 + 1 >= 4); with 2 running both steps still fit. The sum
  // is widened first, as the count is an int.
  if (cluster != nullptr && cluster->rqv_enabled() && kind != GANG &&
      static_cast<long long>(machine->steps_running.getVirtual()) + 1 >= per_machine) {
    dprintfx(D_NEGOTIATE, 0,
             "RQV(check_for_resource_window): Step %s cannot be scheduled because the maximum steps running per "
             "machine %d will be exceeded.\n",
             id, per_machine);
    addUserMessage(step, 27, k877, name, machine->steps_running.amount, id, per_machine);
    return -1;
  }

  if (cluster != nullptr) {
    const char* state = step->stateName();
    const int level = step->mplID();
    // Both resets come before the resolution: the node's requirement state and then the machine's
    // own resolving state.
    cluster->initializeResourceReqState(node, 0);
    dprintfx(kCons, 0, "CONS %s: called initializeResourceReqState for step %s (STATE: %s) mpl: %d.\n", kResourceWindow,
             id, state, level);
    machine->initResolveResources();
    dprintfx(kCons, 0, "CONS %s: called initResolveResources on machine %s for step %s (STATE: %s) mpl: %d.\n",
             kResourceWindow, name, id, state, level);
    // Only a blocking top dog needs its task count passed along; otherwise 0 is handed over.
    const int tasks = blocking ? static_cast<int>(top_dog_tasks) : 0;
    // The first attempt names no machine. A negative answer is not final: the question is put
    // again with this machine, and only a second negative result refuses the step.
    int resolved = cluster->resolveResources(node, top_dog_node, tasks, QmCluster::FUTURE, nullptr, 0);
    dprintfx(kCons, 0, "CONS %s: called resolveResources FUTURE for step %s (STATE: %s) mpl: %d.  allResolved=%d.\n",
             kResourceWindow, id, state, level, resolved);
    if (resolved < 0) {
      // The gang scheduler asks over all MPLs, the others for level 0 only.
      resolved = kind == GANG ? cluster->resolveResourcesAllMpls(node, top_dog_node, tasks, QmCluster::FUTURE, machine)
                              : cluster->resolveResources(node, top_dog_node, tasks, QmCluster::FUTURE, machine, 0);
      dprintfx(kCons, 0,
               "CONS %s: called resolveResources FUTURE on machine %s for step %s (STATE: %s) mpl: %d.  "
               "allResolved=%d.\n",
               kResourceWindow, name, id, state, level, resolved);
      // This refusal returns directly, without the user message that refuse_window gives.
      if (resolved < 0) return -1;
    }

    // The cluster's START_CLASS rules for every class.
    const QmStartclass* all = step->class_rec != nullptr ? cluster->getCMStartclass(string("allclasses")) : nullptr;
    if (all != nullptr) {
      // Names and limits are parallel lists; the shorter one bounds the walk.
      for (int i = 0; i < all->class_names.size() && i < all->limits.size(); ++i) {
        if (!(all->class_names[i] == step->class_rec->name)) continue;
        RunClassRec* ruled = machine->runclasspath.find(const_cast<char*>(all->class_names[i].chars()));
        if (ruled == nullptr) continue;
        const long long will_be = ruled->count.getVirtual() + need;
        // Reaching the limit already refuses: with a limit of 4 and a count of 2, a need of 1
        // passes (3) and a need of 2 does not (4).
        if (will_be >= all->limits[i]) {
          dprintfx(D_NEGOTIATE, 0, "Machine %s is busy: tasks_running will be %d, Start_class constraint for class %s is %d\n",
                   name, static_cast<int>(will_be), all->class_names[i].chars(), all->limits[i]);
          return refuse_window(step);
        }
      }
    }
  }

  // The top dog's class rules: the step's tasks count against the top dog's class.
  ClassRec* top_class = reserved->class_rec;
  // From here on, having no class, no rules or no matching rule means no restriction, so the step
  // is let through with 0.
  if (top_class == nullptr) return 0;
  dprintfx(D_FULLDEBUG, 0, "Checking regular start_class expression -- looking for class %s\n", top_class->className());
  StartClassRec* rules = top_class->start_rules;
  if (rules == nullptr) return 0;
  UiListCursor cursor = nullptr;
  int i = 0;
  // The index is advanced in the loop header together with the cursor, so that a continue below
  // cannot put names and values out of step.
  for (string* constraint = rules->startclass_constraint_name.next(cursor); constraint != nullptr;
       constraint = rules->startclass_constraint_name.next(cursor), ++i) {
    // A name without a value ends the walk, and the names after it are not looked at.
    if (i >= rules->startclass_constraint_value.size()) break;
    const int limit = rules->startclass_constraint_value[i];
    dprintfx(D_FULLDEBUG, 0, "Checking regular start_class expression, constraint_class =%s, constraint_value = %d\n",
             constraint->chars(), limit);
    if (!(*constraint == top_class->name)) continue;
    dprintfx(D_FULLDEBUG, 0, "Match - constraint and top dog class...\n");
    RunClassRec* ruled = machine->runclasspath.find(const_cast<char*>(constraint->chars()));
    // The machine does not have the class, so there is no count to hold against the limit.
    if (ruled == nullptr) continue;
    dprintfx(D_FULLDEBUG, 0, "Checking regular start_class expression run_class->count = %d\n", ruled->count.getVirtual());
    const long long will_be = ruled->count.getVirtual() + need;
    if (will_be >= limit) {
      dprintfx(D_NEGOTIATE, 0, "Machine %s is busy: tasks_running will be %d, Start_class constraint for class %s is %d\n",
               name, static_cast<int>(will_be), constraint->chars(), limit);
      return refuse_window(step);
    }
  }
  return 0;
}
