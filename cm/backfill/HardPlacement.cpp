// The backfill scheduler's placements now by nodes and by host list (Hard.h), on the shared walk
// and tests of cm/PlacementWalk.h.
//
// Locks: the caller holds the pass's locks and the step's write lock; one machine lock at a time,
// taken by the walk (by nodes) or around each named machine's tests (by host list).
#include <string>
#include <vector>

#include "ClassRec.h"
#include "GroupRec.h"
#include "Hard.h"
#include "PlacementWalk.h"
#include "SchedStructs.h"
#include "UserRec.h"
#include "cm.h"
#include "cmReservation.h"
#include "qm/Adapter.h"
#include "qm/CText.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Node.h"
#include "qm/Stanzas.h"
#include "qm/StepScheduleResult.h"
#include "qm/StepVars.h"

namespace {

using placement::nodes_of;
using placement::StepReservation;

// These strings name the calling method to the machine walk, the machine lookup and the lock
// guards below.
const char kByNodes[] =
    "int Hard::schedule_by_nodes(cmStep*, Accumulator*, long long unsigned int, Backfill*, UiList<Backfill>*, int)";
const char kByHostlist[] =
    "int Hard::schedule_by_hostlist(cmStep*, Accumulator*, long long unsigned int, Backfill*, UiList<Backfill>*, int)";

QmCluster* cluster() { return QmConfig::this_cluster; }


// Adds up the fewest machines each node can start with. It feeds the not-enough-machines reports
// and takes no part in choosing machines.
int summed_minimums(const std::vector<Node*>& nodes) {
  int sum = 0;
  for (Node* node : nodes) sum += node->min_instances;
  return sum;
}


// The virtual value of a task counter over the current step's spaces.
int in_use(const ResourceAmount<int>& tasks) { return tasks.getVirtual(); }

// The max_total_tasks test of one more machine of the node: the first record whose limit the
// prospective total exceeds is logged; true when one is exceeded.
bool exceeds_task_limits(cmStep* step, int assigned, int additional) {
  // Widened before adding, so two large int counts cannot overflow. The assigned tasks belong to
  // the placement being built and are counted on top of what the records' virtual counters hold.
  const long long prospective = static_cast<long long>(assigned) + additional;
  // who names the record as the line does ("user u", "class c and user u").
  auto exceeded = [&](int limit, const ResourceAmount<int>& tasks, const std::string& who) {
    // A negative limit means no limit, and reaching the limit exactly is allowed. With limit 10, 4
    // in use and 3 assigned, 3 additional tasks give 10 and pass, while 4 give 11 and are refused.
    if (limit < 0 || in_use(tasks) + prospective <= limit) return false;
    dprintfx(D_NEGOTIATE, 0,
             "Hard::schedule_by_nodes: max_total_tasks(%d) exceeded for %s. %d in use, %d already assigned, %d "
             "additional for this assignment.\n",
             limit, who.c_str(), in_use(tasks), assigned, additional);
    return true;
  };
  UserRec* user = step->user_rec;
  GroupRec* group = step->group_rec;
  ClassRec* record = step->class_rec;
  AuxClassRec* user_class = step->user_class_rec;
  const std::string user_name = user != nullptr ? user->name.chars() : "";
  // The order is user, group, class, then class with user. Evaluation stops at the first limit
  // exceeded, so at most one line is logged per call, and a record the step does not have is
  // skipped.
  return (user != nullptr && exceeded(user->max_total_tasks, user->cur_total_tasks, "user " + user_name)) ||
         (group != nullptr &&
          exceeded(group->max_total_tasks, group->cur_total_tasks, std::string("group ") + group->name.chars())) ||
         (record != nullptr &&
          exceeded(record->max_total_tasks, record->cur_total_tasks, std::string("class ") + record->className())) ||
         (user_class != nullptr &&
          exceeded(user_class->max_total_tasks, user_class->cur_total_tasks,
                   std::string("class ") + (user_class->class_rec != nullptr ? user_class->class_rec->className() : "") +
                       " and user " + (user_class->owner != nullptr ? user_class->owner->name.chars() : "")));
}

// Unlinks and destroys the first allocation of the machine in the list, if any.
void drop_first_of(UiList<Machine_Allocation>& list, cmMachine* machine) {
  // The method returns right after the unlink, so the walking cursor is not used again once its
  // element is gone. The list owns its allocations, hence the delete after the unlink.
  UiListCursor cursor = nullptr;
  for (Machine_Allocation* allocation = list.next(cursor); allocation != nullptr; allocation = list.next(cursor)) {
    if (allocation->machine != machine) continue;
    UiListCursor at = nullptr;
    list.delete_elem(allocation, at);
    delete allocation;
    return;
  }
}

// Moves the first set-aside allocation of node n to its run list; the set-aside entries of the same
// machine in the later nodes' lists go.
void use_set_aside(Accumulator* acc, int n, int node_count, int tasks_per_machine) {
  // The list must not be empty, because the allocation is dereferenced below; both callers test
  // the count first. Ownership moves from one list to the other, so nothing is freed here.
  Machine_Allocation* allocation = acc->non_pref_list[n].delete_first();
  acc->run_list[n].insert_last(allocation);
  acc->incrementTaskCount(tasks_per_machine);
  // The walk goes on offering a machine to the following nodes after setting it aside, so the same
  // machine may wait in several lists, each time with its own allocation. Without this loop a
  // later node could take the machine just used here.
  for (int later = n + 1; later < node_count; ++later) drop_first_of(acc->non_pref_list[later], allocation->machine);
}

void log_list_sizes(cmStep* step, Accumulator* acc, int n, Node* node) {
  dprintfx(D_NEGOTIATE | D_RESERVATION, 0,
           "AR: Hard::preference_nodes: step %s: non_pref_list[%d].size()=%d, run_list[%d].size()=%d, "
           "cm_step->theNode(%d)->minInstances()=%d\n",
           step->id().chars(), n, acc->non_pref_list[n].count(), n, acc->run_list[n].count(), n, node->min_instances);
}



// Whether the machine is in the tree (the very object).
bool tree_holds(BTreeManager<cmMachine, cmMachine>& tree, cmMachine* machine) {
  BTreeManager<cmMachine, cmMachine>::Path path(0, 5);
  cmMachine* found = tree.do_find(path, machine);
  if (found == nullptr) return false;
  // The find hands back a counted reference, which must be given up on this path. Only the
  // pointer's value is compared afterwards, so the machine is not touched after the release. A
  // different object found under the same key counts as not held.
  found->rel_ref(nullptr);
  return found == machine;
}

}  // namespace

// --- By nodes ------------------------------------------------------------------------------------

int Hard::schedule_by_nodes(cmStep* step, Accumulator* acc, uint64_t fabric, Backfill*, UiList<Backfill>*, int mode) {
  const char* id = step->id().chars();
  const std::vector<Node*> nodes = nodes_of(step);
  // The placement's lists are indexed by node number, so the count is cut to max_nodes to keep
  // those indices in range.
  const int node_count = static_cast<int>(nodes.size()) < acc->max_nodes ? static_cast<int>(nodes.size()) : acc->max_nodes;
  int worker = 0;
  for (Node* node : nodes) worker += node->max_instances;
  // A class with the master flag takes one machine out of the workers' share. Nodes with maximums
  // 3 and 2 give 5 workers without a master, or 1 master and 4 workers with one.
  const bool master_required = step->class_rec != nullptr && (step->class_rec->flags & ClassRec::CLASS_STANZA_FLAG) != 0;
  acc->master = master_required ? 1 : 0;
  if (master_required) worker -= 1;
  acc->worker = worker;
  int nodes_left = node_count;

  placement::reset_resource_requirements(step, false);
  // The nodes' bitmaps are joined before counting, so a machine that qualifies for two nodes
  // counts once. Bitmaps 0110 and 0011 give 3 machines, not 4.
  BitVector joined(NumberOfBits, 0);
  for (int i = 0; i < step->vector_map.size() && step->vector_map[i] != nullptr; ++i) joined.bitORbit(step->vector_map[i]);
  const int qualified = joined.ones();
  if (qualified < acc->worker) {
    placement::store_not_enough(schedule_result_, "machines", id, qualified, summed_minimums(nodes));
    return -1;
  }

  cluster()->initFuture();
  const bool preferences = placement::has_preferences(step);
  const bool affinity_preferred = step->stepVars()->affinityPreferred();
  bool complete = false;
  {
    StepReservation reservation(step, mode);
    // The callback returns true to go on to the next machine and false to end the walk. It hands a
    // machine to the first node that accepts it, in node order.
    placement::walk_machines(mode, kByNodes, schedule_result_, [&](cmMachine* machine) {
      dprintfx(D_NEGOTIATE, 0, "schedule_by_nodes:Step %s is looking at Machine %s, master %d, workers %d, virt preempt cnt=%d\n",
               id, machine->name().chars(), acc->master, acc->worker, machine->virtuallyPreemptedStepCount);
      if (placement::overlaps_reservation(step, machine, mode, "schedule_by_nodes")) return true;
      const bool master_only = machine->has_flag(cmMachine::MASTER_NODE_EXCLUSIVE);
      // A master-only machine is of use only while the master's place is open, and an ordinary one
      // only while workers are still wanted. Neither can stand in for the other.
      if ((master_only && acc->master == 0) || (!master_only && acc->worker == 0)) return true;
      placement::set_adapter_fabric(machine, fabric);
      for (int n = 0; n < node_count; ++n) {
        Node* node = nodes[n];
        const int tasks = node->initiatorCount(0);
        const int placed = acc->run_list[n].count();
        if (placed >= node->max_instances) {
          dprintfx(D_NEGOTIATE, 0, "schedule_by_nodes: runlist %d = max instance %d, skip\n", placed, placed);
          continue;
        }
        // The master belongs to the first node. Once that node has been passed over, a master-only
        // machine has nowhere else to go, so the next machine is looked at.
        if (master_only && n > 0) return true;
        if (n >= step->vector_map.size() || step->vector_map[n] == nullptr || !step->vector_map[n]->test(machine->index)) {
          continue;
        }
        if (!placement::in_reservation(reservation.get(), machine, true)) continue;
        dprintfx(D_NEGOTIATE, 0, "Machine %d is in [%d] bit map for step %s\n", machine->index, n, id);
        // Only a node with a variable machine count is held to the task limits here. Returning
        // false ends the whole walk, not just this machine's turn; what has been placed by then is
        // judged against the minimums after the walk.
        if (node->min_instances != node->max_instances && exceeds_task_limits(step, acc->taskCount(), tasks)) {
          return false;
        }
        Machine_Allocation* allocation = placement::new_allocation(machine);
        // For a reservation the task cap replaces the resource and machine tests. The allocation
        // is in no list yet, so it must be deleted by hand here, and the walk goes on with the
        // next machine.
        if (mode == 1) {
          const long long assigned = static_cast<long long>(acc->taskCount()) + tasks;
          if (assigned > static_cast<long long>(step->max_cluster_tasks)) {
            dprintfx(D_NEGOTIATE | D_RESERVATION, 0,
                     "AR: Hard::schedule_by_nodes: assigned_tasks(%d) exceeded max_cluster_tasks(%d). Break.\n",
                     static_cast<int>(assigned), static_cast<int>(step->max_cluster_tasks));
            delete allocation;
            return true;
          }
        } else if (check_resources(node, allocation) != 0 || check_machine(step, machine) != 0) {
          delete allocation;
          if (schedule_result_ != nullptr) schedule_result_->storeMachineTasksMet(0);
          continue;
        }
        dprintfx(D_NEGOTIATE, 0, "Machine %d is reserved for step %s node %d, master %d, worker %d\n", machine->index, id,
                 n, acc->master, acc->worker);
        if (preferences || affinity_preferred) {
          // A machine counts as preferred unless one of the two tests demotes it. For affinity,
          // level -1 still passes and -2 demotes. A machine that already failed the preferences
          // skips the affinity test.
          int preferred = 1;
          if (preferences) preferred = placement::evaluate_preferences(step, machine);
          if (preferred != 0 && affinity_preferred && allocation->pref_level < -1) {
            dprintfx(D_NEGOTIATE, 0, "AFNT: Step %s can use this node only as a non preferred machine with pref level %d\n",
                     id, allocation->pref_level);
            preferred = 0;
          }
          // Setting a machine aside changes neither the worker count nor the task count, since it
          // may never be used. The loop then goes on, so later nodes may take the machine or set
          // it aside as well. A master-only machine is placed whatever its preference.
          if (!master_only && preferred == 0) {
            acc->non_pref_list[n].insert_last(allocation);
            continue;
          }
        }
        // The master goes to the front of the run list, ahead of the workers, and adds no tasks to
        // the placement's count. It does fill one of the first node's instances, which is why one
        // worker was taken off at the start.
        if (master_only) {
          acc->run_list[n].insert_first(allocation);
          acc->master -= 1;
        } else {
          acc->run_list[n].insert_last(allocation);
          acc->incrementTaskCount(tasks);
          acc->worker -= 1;
        }
        // nodes_left counts the nodes still below their maximum, not their minimum. The walk
        // therefore keeps adding machines to a node that could already start, and stops early only
        // when every node is full and the master is placed.
        if (acc->run_list[n].count() >= node->max_instances) nodes_left -= 1;
        if (acc->master == 0 && nodes_left == 0) {
          complete = true;
          return false;
        }
        // An accepted machine is not offered to the remaining nodes, so one visit of the walk puts
        // it in at most one run list.
        return true;
      }
      return true;
    });
  }

  // The walk ran out before every maximum was reached, but the minimums are enough to start. A
  // node with minimum 2 and maximum 4 that received 3 machines passes here. Without its master the
  // step cannot be saved, so neither stage is tried.
  if (!complete && acc->master == 0) {
    if (!preferences && !affinity_preferred) {
      complete = minimum_nodes(step, acc) == 0;
    } else {
      dprintfx(D_NEGOTIATE | D_RESERVATION, 0, "AR: Hard::schedule_by_nodes: step %s: whatfor==%d: calling preference_nodes\n",
               id, mode);
      complete = preference_nodes(step, acc, mode) == 0;
    }
  }
  // The torus partition is sought last, only for a step whose machines are already settled, and
  // failing to find one turns the whole placement into a failure.
  if (complete && step->mode == Step::ORBIS && schedule_orbis(step, acc) == -1) {
    dprintfx(D_ALWAYS, 0, "OB: not enough orbis resources for step %s\n", id);
    complete = false;
  }
  if (complete) return 0;
  const int needed = summed_minimums(nodes);
  placement::store_not_enough(schedule_result_, "machines", id, needed - nodes_left, needed);
  return -1;
}

// Only checks; the placement is left as it is. Nodes past max_nodes have no run list and are not
// looked at.
int Hard::minimum_nodes(cmStep* step, Accumulator* acc) {
  int n = 0;
  UiListCursor cursor = nullptr;
  for (Node* node = step->nodes().next(cursor); node != nullptr && n < acc->max_nodes; node = step->nodes().next(cursor), ++n) {
    if (acc->run_list[n].count() < node->min_instances) return -1;
  }
  return 0;
}

// Works in two passes over the nodes. All minimums are served before any node grows towards its
// maximum, so extra machines for an early node are not taken ahead of what a later node needs to
// start.
int Hard::preference_nodes(cmStep* step, Accumulator* acc, int mode) {
  const char* id = step->id().chars();
  std::vector<Node*> nodes = nodes_of(step);
  const int node_count = static_cast<int>(nodes.size()) < acc->max_nodes ? static_cast<int>(nodes.size()) : acc->max_nodes;
  int nodes_to_go = node_count;
  dprintfx(D_NEGOTIATE | D_RESERVATION, 0, "AR: Hard::preference_nodes: step %s: nodes_to_go = %d\n", id, nodes_to_go);
  for (int n = 0; n < node_count; ++n) {
    Node* node = nodes[n];
    log_list_sizes(step, acc, n, node);
    // Stops at the minimum or when the set-aside machines run out; in the latter case the node
    // stays counted in nodes_to_go.
    while (acc->run_list[n].count() < node->min_instances && acc->non_pref_list[n].count() > 0) {
      use_set_aside(acc, n, node_count, node->initiatorCount(0));
    }
    if (acc->run_list[n].count() >= node->min_instances) nodes_to_go -= 1;
    dprintfx(D_NEGOTIATE | D_RESERVATION, 0, "AR: Hard::preference_nodes: step %s: nodes_to_go = %d\n", id, nodes_to_go);
  }
  // Machines moved so far stay in the run lists on failure, so the placement is partly filled and
  // must not be used.
  if (nodes_to_go != 0) return -1;
  for (int n = 0; n < node_count; ++n) {
    Node* node = nodes[n];
    const int tasks = node->initiatorCount(0);
    log_list_sizes(step, acc, n, node);
    while (acc->run_list[n].count() < node->max_instances && acc->non_pref_list[n].count() > 0) {
      const long long assigned = static_cast<long long>(acc->taskCount()) + tasks;
      // The break leaves this node only. With a cap of 16 and 12 tasks assigned, a node of 8 tasks
      // stops at 20, yet a following node of 4 tasks may still take a machine and reach exactly
      // 16.
      if (mode == 1 && assigned > static_cast<long long>(step->max_cluster_tasks)) {
        dprintfx(D_NEGOTIATE | D_RESERVATION, 0,
                 "AR: Hard::preference_nodes: assigned_tasks(%d) exceeded max_cluster_tasks(%d).\n",
                 static_cast<int>(assigned), static_cast<int>(step->max_cluster_tasks));
        break;
      }
      use_set_aside(acc, n, node_count, tasks);
    }
  }
  return 0;
}

// --- By host list --------------------------------------------------------------------------------

int Hard::schedule_by_hostlist(cmStep* step, Accumulator* acc, uint64_t fabric, Backfill*, UiList<Backfill>*, int mode) {
  const char* id = step->id().chars();
  const std::vector<Node*> nodes = nodes_of(step);
  cluster()->initResolveResources();
  placement::reset_resource_requirements(step, false);
  int cluster_total = 0;
  for (Node* node : nodes) cluster_total += cluster()->resolveResources(node, QmCluster::IDEAL, nullptr, 0, 0);
  if (cluster_total < 0) return -1;

  StepReservation reservation(step, mode);
  // nodes_left alone decides the result. all_placed only tells whether the costly tests are still
  // worth running, which is why some refusals below leave it true: the node they skip keeps
  // nodes_left above zero anyway.
  int nodes_left = static_cast<int>(nodes.size());
  bool all_placed = true;
  const StepVars* vars = step->stepVars();
  // A step without a job is treated as batch.
  const bool interactive = step->job() != nullptr && step->job()->isInteractive();
  for (int n = 0; n < static_cast<int>(nodes.size()); ++n) {
    Node* node = nodes[n];
    const int index = node->hostlist_index;
    // An index outside the host list yields an empty name instead of a read past the list.
    const string entry = index >= 0 && index < step->host_list.size() ? step->host_list[index] : string("");
    dprintfx(D_NEGOTIATE, 0, "schedule_by_hostlist:host list index is %i, machine is %s\n", index, entry.chars());
    placement::FoundMachine found(entry, kByHostlist);
    cmMachine* machine = found.get();
    if (machine == nullptr) {
      addUserMessage(step, 11, "%s: 4083-860 Machine %s in hostlist is not in the cluster when Step %s is being considered.\n",
                     entry.chars(), id);
      all_placed = false;
      continue;
    }
    const char* name = machine->name().chars();
    if (!placement::in_reservation(reservation.get(), machine, true)) {
      addUserMessage(step, 29,
                     "%s: 4083-879 Machine %s in hostlist is not in reservation %s when step %s is being considered.\n",
                     entry.chars(), reservation.get()->reservation_id().chars(), id);
      all_placed = false;
      continue;
    }
    // A machine can be known to the cluster and still be absent from the tree this mode chooses
    // from. The very object must be there, not merely one that compares equal.
    if (!tree_holds(placement::choose_machine_tree(mode), machine)) {
      addUserMessage(step, 12, "%s: 4083-861 Machine %s in hostlist is unavailable when Step %s is being considered.\n",
                     name, id);
      all_placed = false;
      continue;
    }
    // Declared outside the locked block because it is filed in the run list after the machine's
    // lock has been released. Null after the block means the machine was refused.
    Machine_Allocation* allocation = nullptr;
    {
      MachineLockGuard lock(machine, kByHostlist);
      dprintfx(D_NEGOTIATE, 0, "schedule_by_hostlist:Step %s is looking at Machine %s\n", id, name);
      if (placement::overlaps_reservation(step, machine, mode, "schedule_by_hostlist")) continue;
      const char* machine_mode = placement::machine_mode_of(machine);
      dprintfx(D_NEGOTIATE, 0, "schedule_by_hostlist: machine %s mode is %s\n", name, machine_mode);
      // Only these two pairings are refused; a machine in another mode takes both kinds of step.
      // The batch case is merely logged, while the interactive one also leaves a user message.
      if (!interactive && strcmpx(machine_mode, "interactive") == 0) {
        dprintfx(D_NEGOTIATE, 0, "Batch step %s cannot run on machine %s, mode is %s\n", id, name, machine_mode);
        all_placed = false;
        continue;
      }
      if (interactive && strcmpx(machine_mode, "batch") == 0) {
        dprintfx(D_NEGOTIATE, 0, "Interactive step %s cannot run on machine %s, mode is %s\n", id, name, machine_mode);
        addUserMessage(step, 25, "%s: 4083-875 Interactive step cannot run on machine %s, machine mode is %s.\n", name,
                       machine_mode);
        all_placed = false;
        continue;
      }
      // After an earlier entry has failed, the step cannot be placed from this list. The remaining
      // entries still pass through the tests above for their messages, but the resource tests and
      // the allocation are spared.
      if (!all_placed) continue;
      // The MCM and adapter tests below run with fabric 0. The requested fabric is set only after
      // them, and must be in place before check_resources runs.
      placement::set_adapter_fabric(machine, 0);
      // The test is left out only when neither the machine nor the step uses resource sets; one of
      // them doing so is enough to require it. It runs on a throwaway allocation, apart from the
      // one that may be kept. Here 0 means no fit, the reverse of check_resources.
      if (!(machine->rsetSupportType() == StepVars::RSET_NONE && vars->rset_kind == StepVars::RSET_NONE)) {
        Machine_Allocation trial;
        trial.machine = machine;
        if (check_rset_usage(node, &trial, QmAdapter::IDEAL) == 0) {
          dprintfx(D_NEGOTIATE, 0, "MCM check fails in machine %s for step %s\n", name, id);
          addUserMessage(step, 17, "%s: 4083-867 Machine %s does not have free mcm to run the Step %s.\n", name, id);
          dprintfx(D_LOCKING, 0, " LOCK: Released lock for cm_machine for machine %s in Hard::schedule_by_hostlist\n", name);
          continue;
        }
      }
      // Skipped for a step without adapter requirements and for one that needs SNI affinity. As
      // with the test before it, 0 is the refusal.
      if (step->adapterReqCount() > 0 && !vars->needsSniAffinity() &&
          check_adapter_usage(step, machine, node, QmAdapter::IDEAL, 2) == 0) {
        dprintfx(D_NEGOTIATE, 0, "Adapter check fails in machine %s for step %s\n", name, id);
        addUserMessage(step, 17, "%s: 4083-867 Machine %s does not have free adapter to run the Step %s.\n", name, id);
        dprintfx(D_LOCKING, 0, " LOCK: Released lock for cm_machine for machine %s in Hard::schedule_by_hostlist\n", name);
        continue;
      }
      placement::set_adapter_fabric(machine, fabric);
      allocation = placement::new_allocation(machine);
      // When machines are chosen for a reservation these tests are bypassed and the allocation is
      // kept as made. Resetting the pointer after the delete is what tells the code below the lock
      // that there is nothing to file.
      if (mode != 1 && (check_resources(node, allocation) != 0 || check_machine(step, machine) != 0)) {
        delete allocation;
        allocation = nullptr;
      }
    }
    // A node beyond max_nodes has no run list to go into, so its allocation is discarded even
    // though the machine passed. Deleting a null pointer does nothing, so one branch serves both
    // cases.
    if (allocation == nullptr || n >= acc->max_nodes) {
      delete allocation;
      continue;
    }
    // The run list takes over the allocation here. Each node gets exactly one machine on this
    // path; its minimum and maximum instances are not consulted.
    acc->run_list[n].insert_last(allocation);
    acc->incrementTaskCount(node->initiatorCount(0));
    nodes_left -= 1;
  }
  // Every node must have its machine. With three entries of which the second is unavailable, the
  // first is filed, the third is only checked for messages, nodes_left ends at 2 and the answer is
  // -1 with one allocation still in the placement.
  return nodes_left == 0 ? 0 : -1;
}
