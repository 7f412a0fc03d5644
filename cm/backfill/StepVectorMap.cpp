// The scheduler base's step qualification bit map (create_vector_map): per node requirement the
// machines that could take the step at all, judged on what changes rarely, with the most tasks
// each machine and the cluster could take.
//
// The maps are kept between passes: a later build examines only the machines changed since the
// map time, unless the maps must be made anew (more node requirements, the refresh flag, more
// machines than they hold). The caller holds the server-path lock; each machine's lock is taken
// while it is examined.
#include <time.h>

#include <algorithm>
#include <climits>

#include "ClassRec.h"
#include "GroupRec.h"
#include "SchedStructs.h"
#include "Scheduler.h"
#include "ServerPathWalk.h"
#include "StepStatements.h"
#include "UserRec.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/AdapterReq.h"
#include "qm/BitArray.h"
#include "qm/CText.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Expr.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Node.h"
#include "qm/StepScheduleResult.h"
#include "qm/StepVars.h"

namespace {

const char kSignature[] = "void Scheduler::create_vector_map(cmStep*)";
constexpr DebugMask kAr = D_NEGOTIATE | D_RESERVATION;
constexpr DebugMask kCons = D_FULLDEBUG | D_RESOURCE;

// The product is formed in 64 bits, so two large ints cannot overflow before the cap is applied.
// INT_MAX stands for "no limit" in this code and survives: INT_MAX * 4 gives INT_MAX, while 3 * 4
// gives 12.
int saturating_product(int a, int b) {
  const long long product = static_cast<long long>(a) * b;
  return product > INT_MAX ? INT_MAX : static_cast<int>(product);
}

// The machine's configured max_starters, as its configuration gives it (0 without one).
int configured_starters(cmMachine* machine) {
  QmMachineStanza* stanza = machine->machine_config();
  return stanza != nullptr ? stanza->runpolicy().max_starters() : machine->max_starters;
}

// Whether one of the step's adapter requirements uses user space.
bool asks_user_space(cmStep* step) {
  UiListCursor cursor = nullptr;
  for (AdapterReq* r = step->adapterReqs().next(cursor); r != nullptr; r = step->adapterReqs().next(cursor)) {
    if (r->subsystem == AdapterReq::US) return true;
  }
  return false;
}


// Holds the machine's lock for one examination. The visitors in create_vector_map leave at many
// points, and the destructor releases the lock at each of them. Copying is deleted because a
// second copy would release the same lock twice.
class MachineWriteLock {
 public:
  explicit MachineWriteLock(cmMachine* machine) : machine_(machine) {
    dprintfx(D_LOCKING, 0, "%s: Requesting lock for machine %s.\n", kSignature, machine_->name().chars());
    machine_->machine_lock.p();
    dprintfx(D_LOCKING, 0, "%s: Acquired lock for machine %s.\n", kSignature, machine_->name().chars());
  }
  ~MachineWriteLock() {
    machine_->machine_lock.v();
    dprintfx(D_LOCKING, 0, " LOCK: Released lock for cm_machine for machine %s in Scheduler::create_vector_map\n",
             machine_->name().chars());
  }
  MachineWriteLock(const MachineWriteLock&) = delete;
  MachineWriteLock& operator=(const MachineWriteLock&) = delete;

 private:
  cmMachine* machine_;
};

// The first node's REQUIREMENTS on the machine: 1 true, 2 false, -1 not yet determinable.
int evaluate_requirements(cmStep* step, Node* first, cmMachine* machine) {
  // An empty text asks nothing of the machine, as in the default negotiation.
  const char* text = first->requirements.chars();
  if (text[0] == '\0') return 1;
  const CompiledStatement& compiled = current_statement(step->statements.requirements, "REQUIREMENTS", text);
  dprintfx(D_NEGOTIATE, 0, "requirement str %s \n", compiled.statement());
  int value = 1;
  // A text the bounded scanner refused cannot be evaluated: "cannot yet be determined".
  if (compiled.expression() == nullptr || evaluate_bool(compiled.expression(), &value, machine, step, step->job()) < 0) {
    // Both a missing expression and a failed evaluation end here. The caller then leaves the
    // machine's bit clear and stores a map time of 0, so the question is put again at the next
    // build.
    dprintfx(D_NEGOTIATE, 0, "\tRequirements cannot yet be determined for step %s\n", step->id().chars());
    return -1;
  }
  // False is 2 and not 0, because the caller keeps 0 for a machine whose requirements have not
  // been evaluated yet.
  return value != 0 ? 1 : 2;
}

}  // namespace

// Works in three stages: decide whether the maps can be kept, work out the cluster-wide task
// limit, then walk the machines and set a bit for those that pass the tests. The bit at
// machine->index in map n says that node n could run there.
void Scheduler::create_vector_map(cmStep* step) {
  cm* central = cm::thecm;
  if (central == nullptr || step->nodeCount() == 0) return;
  const char* id = step->id().chars();
  dprintfx(kAr, 0, "AR: Create_vector_map is called for step %s\n", id);

  const bool geometry = step->task_geometry.length() > 0;
  // A geometry step gives each machine to one node position, so a single shared map is enough and
  // geometry_slots says which position it is.
  const int k = geometry ? 1 : step->nodeCount();
  const int machine_number = central->machine_count;
  SimpleVector<BitVector*>& maps = step->vector_map;
  auto free_maps = [&](int count) {
    for (int i = 0; i < count && i < maps.size(); ++i) {
      delete maps[i];
      maps[i] = nullptr;
    }
  };

  bool make_new = false;
  bool kept = false;
  if (maps.size() == 0 || maps[0] == nullptr) {
    make_new = true;
  } else if (k > maps.size()) {
    dprintfx(D_FULLDEBUG, 0, "Step previously had %d Node objects, reallocating step_vector with %d entries\n",
             maps.size(), k);
    free_maps(maps.size());
    maps.resize(k);
    make_new = true;
  } else if (step->recreate_step_vector > 0) {
    dprintfx(D_FULLDEBUG, 0, "create_vector_map: recreate_step_vector = %d\n", step->recreate_step_vector);
    free_maps(k);
    make_new = true;
  } else if (step->vector_map_machines >= machine_number && domain_changed_time < step->vector_map_time) {
    // Nothing changed since the maps were built. The comparison is strict because times are whole
    // seconds: a change in the same second as the build may have come after it, so it leads to
    // another look.
    return;
  } else if (step->vector_map_machines >= machine_number || NumberOfBits >= machine_number) {
    // The bits stay and the walk examines only changed machines. With a build at time 500, a
    // machine changed at 500 or 640 is examined again and one changed at 499 is skipped.
    kept = true;
    step->vector_map_machines = machine_number;
  } else {
    free_maps(k);
    make_new = true;
  }
  if (make_new) {
    dprintfx(D_FULLDEBUG, 0, "create_vector_map: server path count:%d; MachineNumber:%d; NumberOfBits %d\n",
             central->serverpath.count(), machine_number, NumberOfBits);
    while (NumberOfBits <= machine_number) NumberOfBits += 32;
    // NumberOfBits grows in steps of 32 until it exceeds the machine count: from 0, 40 machines
    // give 64 bits and 64 machines give 96. The spare bits let later machines join without new
    // maps.
    for (int i = 0; i < k; ++i) maps[i] = new BitVector(NumberOfBits, 0);
    step->vector_map_machines = machine_number;
  }

  if (step->adapterReqCount() > 0) {
    dprintfx(D_NEGOTIATE, 0, "Step %s has adapter req't; count is %d\n", id, step->adapterReqCount());
  }
  const int min_tasks = minimum_tasks(step);
  Vector<Node*> nodes(0, 5);
  UiListCursor node_cursor = nullptr;
  for (Node* node = step->nodes().next(node_cursor); node != nullptr; node = step->nodes().next(node_cursor)) {
    nodes.insert(node);
  }
  Node* first = nodes[0];
  QmCluster* cluster = QmConfig::this_cluster;
  const char* state = step->stateName();
  const int level = step->mplID();

  // A node that asks for no consumable resource resolves to "all available" on the cluster and on
  // every machine: the calls are made only for their traces then.
  const bool resolve = cluster != nullptr && (QmCluster::asksForResources(first) || dprintf_flag_is_set(kCons, 0));
  int cluster_tasks = INT_MAX;
  if (resolve) {
    cluster->initializeResourceReqState(first, 0);
    dprintfx(kCons, 0, "CONS %s: called initializeResourceReqState on the cluster for step %s (STATE: %s) mpl: %d.\n",
             kSignature, id, state, level);
    cluster_tasks = cluster->resolveHowManyResources(first, QmCluster::IDEAL, nullptr, 0, 0);
    dprintfx(kCons, 0, "CONS %s: called resolveHowManyResources IDEAL on the cluster for step %s (STATE: %s) mpl: %d.\n",
             kSignature, id, state, level);
  }
  // A negative value means no limit, and a missing record counts the same. With resources for 20
  // tasks and limits of 16, -1 and 10 for user, group and class, cluster_tasks ends at 10.
  const int user_tasks = step->user_rec != nullptr ? step->user_rec->max_total_tasks : -1;
  const int group_tasks = step->group_rec != nullptr ? step->group_rec->max_total_tasks : -1;
  const int class_tasks = step->class_rec != nullptr ? step->class_rec->max_total_tasks : -1;
  const int user_steps = step->user_rec != nullptr ? step->user_rec->max_steps_running : -1;
  const int group_steps = step->group_rec != nullptr ? step->group_rec->max_steps_running : -1;
  const int class_steps = step->class_rec != nullptr ? step->class_rec->max_jobs : -1;
  for (int limit : {user_tasks, group_tasks, class_tasks}) {
    if (limit >= 0) cluster_tasks = std::min(cluster_tasks, limit);
  }
  // A step limit of exactly 0 lets the user, group or class run no step at all. Positive limits
  // are not compared with the steps now running.
  if (user_steps == 0 || group_steps == 0 || class_steps == 0) cluster_tasks = 0;
  step->max_cluster_tasks = static_cast<unsigned int>(cluster_tasks);
  dprintfx(kAr, 0,
           "AR: Create_vector_map: step %s: max_total_tasks=%d/%d/%d(user/group/class), "
           "maxjobs=%d/%d/%d(user/group/class)\n",
           id, user_tasks, group_tasks, class_tasks, user_steps, group_steps, class_steps);
  dprintfx(kAr, 0, "AR: Create_vector_map: step %s: min_tasks=%d cm_step->max_cluster_tasks=%d\n", id, min_tasks,
           cluster_tasks);

  bool undetermined = false;
  // Even the whole cluster cannot supply the minimum, so no machine is tested. The bits still have
  // to be cleared, since kept maps may hold machines from an earlier build.
  if (cluster_tasks < min_tasks) {
    dprintfx(kAr, 0,
             "AR: Create_vector_map: step %s: cm_step->max_cluster_tasks<min_tasks, vector_map will not be created.\n",
             id);
    for_each_server(central->serverpath, [&](cmMachine* machine) {
      MachineWriteLock lock(machine);
      if (geometry) step->extras().geometry_slots[machine->index] = -1;
      for (int i = 0; i < k; ++i) *maps[i] -= machine->index;
    });
  } else {
    StepScheduleResult* result = schedule_result();
    cmMachine* schedd = step->schedd_machine;
    const int schedd_version = schedd != nullptr ? schedd->getLastKnownVersion() : -1;
    const bool user_space = asks_user_space(step);
    const StepVars* vars = step->stepVars();
    const bool no_rset = vars->rset_kind == StepVars::RSET_NONE;
    const bool batch = step->job() == nullptr || step->job()->job_type == 0;
    const bool gang = cluster != nullptr && cluster->scheduler_type() == ::GANG;
    const int map_time = step->vector_map_time;
    // Sized once for the machines known, not grown a few slots at a time along the path.
    if (step->max_machine_tasks().size() < machine_number) step->extras().max_machine_tasks.resize(machine_number);
    for_each_server(central->serverpath, [&](cmMachine* machine) {
      MachineWriteLock lock(machine);
      const int i = machine->index;
      const char* name = machine->name().chars();
      const bool changed = machine->last_change_time >= map_time;
      if (kept && !changed) return;
      // Old bits and the old slot go before any test, because the refusals below just leave and
      // rely on the bits being clear already. An unchanged machine gets here only when the maps
      // are new and therefore zero.
      if (changed) {
        for (int m = 0; m < k; ++m) *maps[m] -= i;
        if (geometry) step->extras().geometry_slots[i] = -1;
      }
      if (result != nullptr) result->setupMachineScheduleResult(machine->name());

      // A schedd below version 80 is not paired with a machine at 80 or above for a user space
      // step. Without a schedd machine the test does not apply.
      if (schedd != nullptr && schedd_version < 80 && machine->getLastKnownVersion() >= 80 && user_space) return;
      RunClassRec* record = nullptr;
      for (RunClassRec* r = machine->runclasspath.first(); r != nullptr; r = machine->runclasspath.next()) {
        if (r->class_rec == step->class_rec) {
          record = r;
          break;
        }
      }
      if (record == nullptr) return;
      dprintfx(D_NEGOTIATE, 0, "create_vector_map: pass runclass check\n");
      QmMachineStanza* stanza = machine->machine_config();
      const char* mode = stanza != nullptr ? stanza->machine_mode().chars() : "";
      dprintfx(D_NEGOTIATE, 0, "create_vector_map: machine %s mode is %s\n", name, mode);
      // Only the opposite mode excludes a machine: a batch step avoids "interactive" and an
      // interactive step avoids "batch". Other texts pass, including the empty mode of a machine
      // without a stanza.
      if (batch ? strcmpx(mode, "interactive") == 0 : strcmpx(mode, "batch") == 0) return;
      dprintfx(D_NEGOTIATE, 0, "create_vector_map: pass machine mode check\n");

      int r = INT_MAX;
      if (resolve) {
        cluster->initializeResourceReqState(first, 0);
        dprintfx(kCons, 0,
                 "CONS %s: called initializeResourceReqState on the cluster for step %s (STATE: %s) mpl: %d.\n",
                 kSignature, id, state, level);
        r = cluster->resolveHowManyResources(first, QmCluster::IDEAL, machine, 0, 0);
        dprintfx(kCons, 0,
                 "CONS %s: called resolveHowManyResources IDEAL on machine %s for step %s (STATE: %s) mpl: %d.\n",
                 kSignature, name, id, state, level);
      }
      const int configured = configured_starters(machine);
      // A negative setting means no limit and becomes INT_MAX, so that it drops out of the minimum
      // below. With resources for 8, 4 starters and 6 class initiators, r is 4.
      const int starters = configured < 0 ? INT_MAX : configured;
      dprintfx(kAr, 0, "AR: %s: machine_max_starters = %d, initiators for job class %s = %d\n", name, starters,
               record->class_rec->className(), record->max);
      r = std::min({r, starters, record->max});

      int a = INT_MAX;
      int d = 0;
      int requirements = 0;  // 0 not yet evaluated, else the result (1, 0 or -1)
      for (int p = 0; p < nodes.size(); ++p) {
        // For a geometry step p is the position in node_order and n the node found there. With
        // node_order 2, 0, 1 and r = 3, node 2 asking for 4 initiators is passed over; if node 0
        // asking for 2 passes the other tests, the machine gets slot 1.
        const int n = geometry && p < step->node_order().size() ? step->node_order()[p] : p;
        if (n < 0 || n >= nodes.size()) continue;
        Node* node = nodes[n];
        const int t = node->initiatorCount(0);
        if (t > r) continue;
        dprintfx(D_NEGOTIATE, 0, "passed checking max count,consumable resource and MAX_STARTERS\n");
        if (gang) {
          const int x = configured;
          dprintfx(D_NEGOTIATE, 0, "Tasks per node is %d, and max_smp_task is %d\n", t, x);
          if (x < t) continue;
          if (vars->blocking_kind != StepVars::BLOCKING_UNSPECIFIED &&
              vars->blocking_kind != StepVars::BLOCKING_UNLIMITED) {
            // A factor below 1 counts as 1: no division by zero.
            const int b = std::max(vars->blocking_factor, 1);
            const int rem = node->min_instances % b;
            dprintfx(D_NEGOTIATE, 0, "total_tasks = %d, blocking factor = %d, remainder = %d, max_smp_tasks = %d\n",
                     node->min_instances, b, rem, x);
            // A remainder need only fit itself: 10 instances in blocks of 4 leave 2, so 3 starters
            // pass this test although a full block would not fit. With 8 instances the remainder
            // is 0 and 4 starters are needed.
            if ((rem != 0 ? rem : b) > x) continue;
          }
          dprintfx(D_NEGOTIATE, 0, "Pass Gang max_smp_task check\n");
        }
        // The library's adapters model no network fabrics: there is no fabric to select.
        a = INT_MAX;
        // The check is left out only when neither the machine nor the step uses rsets; a then
        // stays INT_MAX and limits nothing. Otherwise 0 means that not one instance fits.
        if (!(machine->rsetSupportType() == StepVars::RSET_NONE && no_rset)) {
          Machine_Allocation allocation;
          allocation.machine = machine;
          a = check_rset_usage(node, &allocation, QmAdapter::IDEAL);
          if (a == 0) continue;
        }
        d = a;
        if (!vars->needsSniAffinity()) {
          d = check_adapter_usage(step, machine, node, QmAdapter::IDEAL, 2);
          if (d == 0) continue;
        }
        dprintfx(D_NEGOTIATE, 0, "%s AFNT: Pass MCM check, max_adapter_tasks=%d\n", kSignature, d);
        // Up to here both figures count instances of the node; times t they count tasks and can be
        // compared with r. Three instances of 4 tasks become 12.
        a = saturating_product(a, t);
        d = saturating_product(d, t);
        dprintfx(kAr, 0, "AR: Pass adapter check, max_adapter_tasks=%d\n", d);

        // The text comes from the first node only, so one evaluation per machine serves all the
        // nodes. It is put off until a node has passed the other tests.
        if (requirements == 0) requirements = evaluate_requirements(step, first, machine);
        if (requirements < 0) {
          undetermined = true;
          break;
        }
        if (requirements == 1) {
          if (geometry) {
            *maps[0] += i;
            step->extras().geometry_slots[i] = p;
            dprintfx(D_NEGOTIATE, 0, "Step %s seq = %d, n = %d, machine index = %d\n", id, p, n, i);
          } else {
            *maps[n] += i;
          }
        } else {
          dprintfx(D_NEGOTIATE, 0, "\tRequirements fails for step %s\n", id);
        }
        // The first node in order that passes the tests above takes the machine. A failed
        // requirement ends the search as well, since later nodes would get the same answer.
        if (geometry) break;
      }
      // A step without rsets is not held to a. With a = 6, d = 10 and r = 8 the result is 6 for a
      // step with an rset and 8 for one without.
      const int most = no_rset ? std::min(d, r) : std::min({a, d, r});
      step->extras().max_machine_tasks[i] = most;
      dprintfx(kAr, 0, "AR: cm_step->max_machine_tasks[%d] = %d\n", i, most);
      if (result != nullptr) result->storeMachineTasksMet(most);
    });
  }

  // A time of 0 makes the next build treat the machines as changed, so that an undetermined
  // requirement does not stand as a lasting refusal.
  step->vector_map_time = undetermined ? 0 : static_cast<int>(time(nullptr));
  for (int m = 0; m < k; ++m) {
    // output_vector hands over a buffer that has to be released here with delete[]; a null result
    // is printed as empty text.
    char* text = maps[m]->output_vector();
    dprintfx(kAr, 0, "AR: Step %s vector[%d]: %s\n", id, m, text != nullptr ? text : "");
    delete[] text;
  }
  if (geometry) {
    dprintfx(D_NEGOTIATE, 0, "Step %s node_qualified array:\n", id);
    for (int i = 0; i < step->vector_map_machines; ++i) {
      const int slot = i < step->geometry_slots().size() ? step->geometry_slots()[i] : -1;
      dprintfx(D_NEGOTIATE | D_NOHEADER, 0, i + 1 < step->vector_map_machines ? "%d " : "%d \n", slot);
    }
  }
  // Cleared only once the rebuild is done; left set, it would make each later pass build the maps
  // anew.
  if (step->recreate_step_vector > 0) {
    step->recreate_step_vector = 0;
    dprintfx(D_NEGOTIATE, 0, "Resetting recreate_step_vector to 0\n");
  }
}
