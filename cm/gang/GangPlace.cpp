// The gang placements of a step now: by host list and by node requirements (Gang.h). Both fill
// the caller's record per node requirement, apply the START_CLASS rules and hand the record to the
// disjoint-set placement, with placement by preemption as the fallback.
//
// Locks: the caller (the gang pass) holds serverpath and Gdisjsetpath; one machine lock at a time.
#include <algorithm>
#include <new>
#include <vector>

#include "ClassRec.h"
#include "Gang.h"
#include "PlacementWalk.h"
#include "SchedStructs.h"
#include "ServerPathWalk.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/BitArray.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Node.h"
#include "qm/Stanzas.h"
#include "qm/StepVars.h"

namespace {

const char kHostlistFn[] =
    "int Gang::schedule_by_hostlist(cmStep*, Accumulator*, long long unsigned int, Backfill*, UiList<Backfill>&)";
const char kNodesFn[] =
    "int Gang::schedule_by_nodes(cmStep*, Accumulator*, long long unsigned int, Backfill*, UiList<Backfill>&)";
constexpr DebugMask kCons = D_FULLDEBUG | D_RESOURCE;

QmCluster* cluster() { return QmConfig::this_cluster; }

bool has_preempt_rules(cmStep* step) { return step->class_rec != nullptr && step->class_rec->preempt_rules != nullptr; }

// The rules can come from the step's own class or from a cluster-wide "allclasses" entry. Testing
// just the class would skip the latter.
bool start_class_applies(cmStep* step) {
  if (step->class_rec != nullptr && step->class_rec->start_rules != nullptr) return true;
  return cluster() != nullptr && cluster()->getCMStartclass(string("allclasses")) != nullptr;
}



// The search goes by the tree's own comparison, so an entry found need not be this object; the
// pointer comparison settles that. The reference from the search is given back at once, as only
// the address is compared afterwards.
bool on_server_list(cmMachine* machine) {
  BTreeManager<cmMachine, cmMachine>::Path path(0, 5);
  cmMachine* found = cm::thecm->serverpath.do_find(path, machine);
  if (found == nullptr) return false;
  found->rel_ref(nullptr);
  return found == machine;
}

// The host-list entry a node names; false (nothing read) for an index outside the list.
bool host_of(cmStep* step, Node* node, string& host) {
  // The index comes with the node and is checked against the list before it is used, so that a bad
  // value ends in a log line and not in a read outside the list.
  const int index = node->hostlist_index;
  if (index < 0 || index >= step->host_list.size()) {
    dprintfx(D_ALWAYS, 0, "Gang::schedule_by_hostlist: Step %s names host list index %d outside its host list\n",
             step->id().chars(), index);
    return false;
  }
  host = step->host_list[index];
  dprintfx(D_NEGOTIATE, 0, "schedule_by_hostlist:host list index is %i, machine is %s\n", index, host.chars());
  return true;
}

// The START_CLASS step over every node requirement (the method's own log texts).
void start_class_step(Gang* gang, cmStep* step, Accumulator* acc, int nodes, const char* before, const char* after) {
  if (!start_class_applies(step)) return;
  for (int i = 0; i < nodes; ++i) {
    dprintfx(D_FULLDEBUG, 0, before, i, acc->run_list[i].count());
    gang->ChkStartExpression(step, acc, i);
    dprintfx(D_FULLDEBUG, 0, after, acc->run_list[i].count());
  }
}

// A machine without the resources for the top dog now: its busy-list slot, in time order (the CONS
// line carries the calling method's signature).
void add_busy_slot(Scheduler* s, const char* fn, Backfill* backfill, cmStep* step, Node* node, cmMachine* machine,
                   Accumulator* acc, int n) {
  dprintfx(D_NEGOTIATE, 0, "Machine %d - insuf. resource for step %s\n", machine->index, step->id().chars());
  machine->initFuture();
  dprintfx(kCons, 0, "CONS %s: called initFuture on machine %s for step %s, node %d\n", fn,
           machine->name().chars(), step->id().chars(), n);
  Slot* slot = s->update_busy_list(backfill, step, node, machine);
  if (slot != nullptr) {
    // Takes the address of the list head, because a slot that sorts first becomes the new head.
    slot->order_insert(&acc->slots[n]);
    acc->num_slots[n] += 1;
  }
}

// Empties a list together with the allocations it owns.
void delete_allocations(UiList<Machine_Allocation>& list) {
  while (Machine_Allocation* a = list.delete_first()) delete a;
}

}  // namespace

// Each node requirement names one host, and all of them must be usable. The tests run from cheap
// to costly: policy (-2), resources of the cluster (-4), each host (-4), then the disjoint-set
// placement. A later stage runs only while result is still 0. A null backfill marks a secondary
// step, otherwise the step is a top dog and collects busy slots for machines that lack resources.
int Gang::schedule_by_hostlist(cmStep* step, Accumulator* acc, unsigned long long fabric, Backfill* backfill,
                               UiList<Backfill>& backfills) {
  const char* id = step->id().chars();
  const std::vector<Node*> nodes = placement::nodes_of(step);
  const bool immediate = (step->flags & Step::IMMEDIATE) != 0;
  const bool interactive = step->job() != nullptr && step->job()->isInteractive();
  int result = 0;

  cluster()->initFuture();
  dprintfx(kCons, 0, "CONS %s: called initFuture for step %s\n", kHostlistFn, id);
  // Without a reserved top dog there is nothing the step could conflict with, so the policy test
  // is left out.
  if (backfills.count() > 0 && check_policy(step, backfills) < 0) {
    dprintfx(D_NEGOTIATE, 0, "step %s does not pass policy contraints test\n", id);
    result = -2;
  }
  if (result == 0) {
    cluster()->initResolveResources();
    dprintfx(kCons, 0, "CONS %s: called initResolveResources for step %s\n", kHostlistFn, id);
    int resolved = 0;
    for (Node* node : nodes) {
      resolved += cluster()->resolveResources(node, QmCluster::IDEAL, nullptr, 0, 0);
      dprintfx(kCons, 0, "CONS %s: called resolveResources IDEAL on cluster for step %s. allResolved=%d\n", kHostlistFn,
               id, resolved);
    }
    if (resolved < 0) result = -4;
  }
  if (result == 0) {
    // Drops by one for each host that gets an allocation; anything above 0 after the loop fails
    // the attempt. Nodes beyond acc->max_nodes are not visited and so fail it too.
    int to_place = static_cast<int>(nodes.size());
    // Set to false by a host that cannot be used at all. The loop still goes on, so that the user
    // gets the messages for the other hosts as well.
    bool usable = true;
    for (int i = 0; i < static_cast<int>(nodes.size()) && i < acc->max_nodes; ++i) {
      Node* node = nodes[i];
      string host;
      if (!host_of(step, node, host)) {
        usable = false;
        continue;
      }
      placement::FoundMachine found(host, kHostlistFn);
      cmMachine* machine = found.get();
      if (machine == nullptr) {
        addUserMessage(step, 11, "%s: 4083-860 Machine %s in hostlist is not in the cluster when Step %s is being considered.\n",
                       host.chars(), id);
        usable = false;
        continue;
      }
      const char* name = machine->name().chars();
      // The machine is known to the cluster but not on the server list at present, which gets a
      // message of its own.
      if (!on_server_list(machine)) {
        addUserMessage(step, 12, "%s: 4083-861 Machine %s in hostlist is unavailable when Step %s is being considered.\n",
                       name, id);
        usable = false;
        continue;
      }
      // Declared outside the locked block because it is used after the machine lock is released.
      Machine_Allocation* allocation = nullptr;
      {
        MachineLockGuard lock(machine, kHostlistFn);
        dprintfx(D_NEGOTIATE, 0, "schedule_by_hostlist:Step %s is looking at Machine %s\n", id, name);
        const char* mode = placement::machine_mode_of(machine);
        dprintfx(D_NEGOTIATE, 0, "schedule_by_hostlist: machine %s mode is %s\n", name, mode);
        // A batch step is refused by an interactive machine and an interactive step by a batch
        // machine. Other modes accept both. The continue statements leave the block, so the guard
        // releases the lock.
        if (!interactive && strcmpx(mode, "interactive") == 0) {
          dprintfx(D_NEGOTIATE, 0, "Batch step %s cannot run on machine %s, mode is %s\n", id, name, mode);
          usable = false;
          continue;
        }
        if (interactive && strcmpx(mode, "batch") == 0) {
          dprintfx(D_NEGOTIATE, 0, "Interactive step %s cannot run on machine %s, mode is %s\n", id, name, mode);
          addUserMessage(step, 25, "%s: 4083-875 Interactive step cannot run on machine %s, machine mode is %s.\n", name,
                         mode);
          usable = false;
          continue;
        }
        // After an earlier unusable host the attempt cannot succeed, so the costly tests are
        // skipped; the messages above have been given by now.
        if (!usable) continue;
        // The adapter test runs with fabric 0, and the fabric of this attempt is set afterwards
        // for the resource tests.
        placement::set_adapter_fabric(machine, 0);
        if (step->adapterReqCount() > 0 && check_adapter_usage(step, machine, node, QmAdapter::IDEAL, 2) == 0) {
          addUserMessage(step, 17, "%s: 4083-867 Machine %s does not have free adapter to run the Step %s.\n", name, id);
          // usable stays true here, so the remaining hosts are still tested in full and a top dog
          // can still collect their busy slots. The attempt fails through to_place.
          continue;
        }
        placement::set_adapter_fabric(machine, fabric);
        allocation = gang_allocation(machine, 1);
        // A secondary step must leave room for the reserved top dogs and is therefore tested
        // against their records. A top dog is tested against the machine's resources alone.
        const int resources = backfill == nullptr ? check_backfill_resources(step, node, machine, backfills)
                                                  : check_resources(node, allocation);
        // check_machine is called only when the resources suffice.
        if (resources != 0 || check_machine(step, machine) != 0) {
          delete allocation;
          allocation = nullptr;
        }
      }
      // The list takes over the allocation. Without one, a top dog notes the machine as busy,
      // while a secondary step records nothing.
      if (allocation != nullptr) {
        to_place -= 1;
        acc->run_list[i].insert_last(allocation);
        acc->incrementTaskCount(node->initiatorCount(0));
      } else if (backfill != nullptr) {
        add_busy_slot(this, kHostlistFn, backfill, step, node, machine, acc, i);
      }
    }
    if (to_place > 0) result = -4;
  }
  if (result == 0) {
    // The START_CLASS rules come before the placement, so that it works on the lists they leave.
    start_class_step(this, step, acc, static_cast<int>(nodes.size()),
                     "Gang::schedule_by_hostlist: available machine for node[%d]=%d before ChkStartExpress\n",
                     "Gang::Schedule_by_hostlist: available machines for scheduling after ChkStartExpression %d\n");
    result = schedule_by_disjset(step, acc, backfill);
    dprintfx(D_FULLDEBUG, 0, "Gang::schedule_by_hostlist:return code after schedule_by_disjset=%d, best possible mpl= %d\n",
             result, acc->mpl_id);
    if (result >= 0) return result;
    // A step that is not immediate ends here when the disjoint-set placement fails. An immediate
    // one goes on to try preemption.
    if (!immediate) {
      dprintfx(D_FULLDEBUG, 0,
               "Gang::schedule_by_hostlist: failed with return code=%d, number of possible nodes=%d, best mpl=%d\n",
               result, acc->max_nodes > 0 ? acc->run_list[0].count() : 0, acc->mpl_id);
      return result;
    }
  }
  // Reached with -2 or -4 from the tests above, or by an immediate step whose disjoint-set
  // placement failed. The hosts are collected again without resource tests, since preemption may
  // free what is missing now.
  if (result < 0 && has_preempt_rules(step)) {
    // The named hosts pass the server-list and mode tests here too: a host that is down or of the
    // wrong mode counts as missing, so preemption never chooses a machine off the server list.
    Accumulator second(step->nodeTaskTotal());
    bool all_found = true;
    for (int i = 0; i < static_cast<int>(nodes.size()) && i < second.max_nodes; ++i) {
      string host;
      if (!host_of(step, nodes[i], host)) {
        all_found = false;
        continue;
      }
      placement::FoundMachine found(host, kHostlistFn);
      cmMachine* machine = found.get();
      if (machine == nullptr) {
        addUserMessage(step, 11, "%s: 4083-860 Machine %s in hostlist is not in the cluster when Step %s is being considered.\n",
                       host.chars(), id);
        all_found = false;
        continue;
      }
      bool fits = on_server_list(machine);
      if (fits) {
        MachineLockGuard lock(machine, kHostlistFn);
        const char* mode = placement::machine_mode_of(machine);
        fits = !((!interactive && strcmpx(mode, "interactive") == 0) || (interactive && strcmpx(mode, "batch") == 0));
      }
      if (!fits) {
        all_found = false;
        continue;
      }
      second.run_list[i].insert_last(gang_allocation(machine, 1));
      second.incrementTaskCount(nodes[i]->initiatorCount(0));
    }
    // One missing host rules out preemption, and the earlier negative result stands.
    if (all_found) {
      result = schedule_by_preempt_disjset(step, &second, backfill, backfills, 1);
      // The caller reads the outcome from acc, so the placement is moved over from second. The old
      // allocations are deleted first, and the new ones are taken out of second's lists so that
      // they have a single owner.
      acc->mpl_id = second.mpl_id;
      acc->master = second.master;
      for (int i = 0; i < static_cast<int>(nodes.size()) && i < acc->max_nodes && i < second.max_nodes; ++i) {
        delete_allocations(acc->run_list[i]);
        while (Machine_Allocation* a = second.run_list[i].delete_first()) acc->run_list[i].insert_last(a);
        acc->run_list_cpu[i] = second.run_list_cpu[i];
      }
    }
  }
  return result;
}

// Fills two records in one walk over the servers. acc lists each machine under the requirements it
// could serve, as choices for the placement. counting assigns a machine to at most one requirement
// and so shows whether the minimum can be met at all. Returns a negative value on failure, 2 for a
// placement by preemption, otherwise the result of schedule_by_disjset.
int Gang::schedule_by_nodes(cmStep* step, Accumulator* acc, unsigned long long fabric, Backfill* backfill,
                            UiList<Backfill>& backfills) {
  const char* id = step->id().chars();
  const std::vector<Node*> nodes = placement::nodes_of(step);
  // Bounds the loops by the smaller of the step's requirements and the lists the record has room
  // for.
  const int node_count = static_cast<int>(nodes.size()) < acc->max_nodes ? static_cast<int>(nodes.size()) : acc->max_nodes;
  // The step gives an order of its requirements. They then share one eligibility map and are tried
  // in that order.
  const bool geometry = step->node_order().size() > 0;
  Accumulator counting(step->nodeTaskTotal());

  PrintStartExprList(step);
  cluster()->initFuture();
  dprintfx(kCons, 0, "CONS %s: called initFuture on cluster for step %s\n", kNodesFn, id);
  // The START_CLASS names, limits and counts on the machines belong to an earlier evaluation. They
  // are dropped before this step's rules are checked below.
  for_each_server_while(cm::thecm->serverpath, [&](cmMachine* machine) {
    MachineLockGuard lock(machine, kNodesFn);
    while (string* name = machine->start_class_names.delete_first()) delete name;
    machine->start_class_limits.clear();
    machine->start_class_counts.clear();
    // Returning true keeps the walk going.
    return true;
  });

  // With an order given, all requirements use map 0, otherwise each has its own. A missing map
  // gives nullptr, which counts as no eligible machine.
  auto vector_of = [&](int r) -> BitVector* {
    const int v = geometry ? 0 : r;
    return v < step->vector_map.size() ? step->vector_map[v] : nullptr;
  };
  int result = 0;
  int needed = 0;
  // The sum of the minimum counts: requirements of 2 and 3 nodes give a worker count of 5, which
  // the walk below counts down.
  for (int i = 0; i < node_count; ++i) needed += nodes[i]->min_instances;
  acc->worker = needed;
  for (int i = 0; i < node_count; ++i) {
    BitVector* vector = vector_of(i);
    const int eligible = vector != nullptr ? vector->ones() : 0;
    dprintfx(D_FULLDEBUG, 0, "Gang::schedule_by_nodes: eligible machine for node[%d]=%d\n", i, eligible);
    // An early exit before the servers are tested: with fewer eligible machines than the minimum
    // no placement is possible. The loop still finishes, so that each requirement is logged.
    if (eligible < nodes[i]->min_instances) result = -4;
  }
  acc->master = 0;
  counting.worker = needed;
  counting.master = 0;
  dprintfx(D_FULLDEBUG, 0, "Gang::schedule_by_nodes: step %s asking for master=%d, worker=%d\n", id, acc->master,
           acc->worker);
  if (result == -4) {
    dprintfx(D_NEGOTIATE, 0, "Gang::schedule_by_nodes: not enough eligible machines for step %s\n", id);
    return -4;
  }

  // Turns a position in the walk into a requirement. With an order of 2, 0, 1 position 0 means
  // requirement 2; a position past the end of the order stands for itself.
  auto position = [&](int p) { return geometry && p < step->node_order().size() ? step->node_order()[p] : p; };
  auto place = [&](cmMachine* machine, int r) {
    // A top dog also remembers the machine in its record, as a bit under the requirement.
    if (backfill != nullptr && r < backfill->node_count) *backfill->vector_map_to_run[r] += machine->index;
    // Such a machine goes to the front of the list and its tasks are left out of the task count;
    // others are appended and counted.
    if (machine->master_node_exclusive()) {
      acc->run_list[r].insert_first(gang_allocation(machine, 1));
    } else {
      acc->run_list[r].insert_last(gang_allocation(machine, 1));
      acc->incrementTaskCount(nodes[r]->initiatorCount(0));
    }
  };
  for_each_server_while(cm::thecm->serverpath, [&](cmMachine* machine) {
    MachineLockGuard lock(machine, kNodesFn);
    dprintfx(D_NEGOTIATE, 0, "schedule_by_nodes:Step %s is looking at Machine %s\n", id, machine->name().chars());
    // Set anew for each machine: one machine may be listed under several requirements but lowers
    // the worker count at most once.
    bool counted = false;
    placement::set_adapter_fabric(machine, fabric);
    for (int p = 0; p < node_count; ++p) {
      const int r = position(p);
      // The values of the order are not checked elsewhere in this method, so one that names no
      // requirement is skipped before it is used as an index.
      if (r < 0 || r >= node_count) continue;
      BitVector* vector = vector_of(r);
      if (vector == nullptr || !vector->test(machine->index)) continue;
      dprintfx(D_NEGOTIATE, 0, "Machine %d is in [%d] bit map for step %s\n", machine->index, r, id);
      // A machine with recovery initiators is left out entirely; it does not become a busy slot
      // either.
      if (machine->recovery_initiators != 0) {
        dprintfx(D_NEGOTIATE, 0, "Gang::schedule_by_nodes: machine %s not available, recovery_initiators = %d\n",
                 machine->name().chars(), machine->recovery_initiators);
        continue;
      }
      cluster()->initResolveResources();
      dprintfx(kCons, 0, "CONS %s: called initResolveResources for step %s\n", kNodesFn, id);
      // Serves the resource test only and is deleted right after it; place creates the allocations
      // that stay in the lists.
      Machine_Allocation* trial = gang_allocation(machine, 1);
      const int resources = backfill == nullptr ? check_backfill_resources(step, nodes[r], machine, backfills)
                                                : check_resources(nodes[r], trial);
      delete trial;
      if (resources == 0) {
        // A machine refused here is skipped without a busy slot, unlike one that only lacks
        // resources.
        if (check_machine(step, machine) != 0) continue;
        dprintfx(D_NEGOTIATE, 0, "Gang::Schedule_by_nodes:Machine %d is reserved for step %s node %d, master %d, worker %d\n",
                 machine->index, id, r, acc->master, acc->worker);
        place(machine, r);
        // With a maximum of 4, a fifth fitting machine still goes into acc as a choice but is not
        // counted. A machine with an exclusive master node counts only for requirement 0.
        if (counting.run_list[r].count() < nodes[r]->max_instances && (!machine->master_node_exclusive() || r == 0) &&
            !counted) {
          counted = true;
          // May fall below 0: a minimum of 2 and a maximum of 4 with four fitting machines end at
          // -2. The test after the walk therefore asks for less than 1 and not for 0.
          acc->worker -= 1;
          counting.worker -= 1;
          counting.run_list[r].insert_last(gang_allocation(machine, 1));
          counting.incrementTaskCount(nodes[r]->initiatorCount(0));
          if (geometry) {
            // With an order given, a machine that fits at one position is listed for all later
            // positions without further tests, and the break then ends its turn. In the order 2,
            // 0, 1 a machine that fits at position 0 is listed under 2, 0 and 1.
            for (int q = p + 1; q < node_count; ++q) {
              const int later = position(q);
              if (later >= 0 && later < node_count) place(machine, later);
            }
            break;
          }
        }
      } else if (backfill != nullptr) {
        // Only a top dog keeps track of machines that come free later.
        add_busy_slot(this, kNodesFn, backfill, step, nodes[r], machine, acc, r);
      }
    }
    return true;
  });

  start_class_step(this, step, acc, node_count,
                   "Gang::schedule_by_nodes: available machine for node[%d]=%d before ChkStartExpress\n",
                   "Gang::Schedule_by_nodes: available machines for scheduling after ChkStartExpression %d\n");
  // The placement is tried only if the counted machines covered the minimum. Otherwise -2 goes on
  // to the preemption attempt.
  const bool disjset_tried = acc->master < 1 && acc->worker < 1;
  result = disjset_tried ? schedule_by_disjset(step, acc, backfill) : -2;
  dprintfx(D_FULLDEBUG, 0, "Gang::schedule_by_nodes:return code after schedule_by_disjset=%d, best possible mpl= %d\n",
           result, acc->mpl_id);
  if (result >= 0) return result;
  const bool preempt = has_preempt_rules(step);
  if (preempt && schedule_by_preempt_disjset(step, acc, backfill, backfills, 0) >= 0) return 2;
  // Neither placement ran, so acc still holds the wide list of choices. It is replaced by the
  // counted machines, where each machine stands under one requirement.
  if (!disjset_tried && !preempt) {
    for (int r = 0; r < node_count; ++r) {
      delete_allocations(acc->run_list[r]);
      while (Machine_Allocation* a = counting.run_list[r].delete_first()) {
        bool failed = false;
        // A counted machine that has a busy slot under the same requirement by now is dropped, so
        // it does not appear as both available and busy.
        for (Slot* s = acc->slots[r]; s != nullptr; s = s->next) failed = failed || s->machine == a->machine;
        if (failed) {
          dprintfx(D_FULLDEBUG, 0,
                   "Gang::schedule_by_nodes: deleting acc entry for machine %s that failed start class expression\n",
                   a->machine->name().chars());
          delete a;
        } else {
          // delete_first took the entry out of counting, so it has one owner again: either this
          // list, or nobody after the delete above.
          acc->run_list[r].insert_last(a);
        }
      }
    }
  }
  const int possible = node_count > 0 ? acc->run_list[0].count() : 0;
  dprintfx(D_FULLDEBUG, 0, "Gang::schedule_by_nodes: failed with return code=%d, number of possible nodes=%d, best mpl=%d\n",
           result, possible, acc->mpl_id);
  dprintfx(D_FULLDEBUG, 0, "Gang:: schedule_by_nodes: exiting rc=%d acc->mpl.id=%d, acc->run_list->size=%d\n", result,
           acc->mpl_id, possible);
  return result;
}

// Places tasks in blocks, using the first node requirement only. One walk over the servers notes
// the free task slots per machine; a second one turns them into blocks and fills run_list[0]. As
// in schedule_by_nodes, 2 means placed by preemption.
int Gang::schedule_by_blocking(cmStep* step, Accumulator* acc, unsigned long long fabric, Backfill* backfill,
                               UiList<Backfill>& backfills) {
  static const char kBlockingFn[] =
      "int Gang::schedule_by_blocking(cmStep*, Accumulator*, long long unsigned int, Backfill*, UiList<Backfill>&)";
  const char* id = step->id().chars();
  const std::vector<Node*> nodes = placement::nodes_of(step);
  const StepVars* vars = step->stepVars();
  // Without a requirement, a list to fill or the step's variables there is nothing to place.
  if (nodes.empty() || acc->max_nodes < 1 || vars == nullptr) return -4;
  Node* first = nodes[0];
  // For blocking, the minimum count of the first requirement is the number of tasks.
  const int total = first->min_instances;
  const bool unlimited = vars->blocking_kind == StepVars::BLOCKING_UNLIMITED;
  if (!unlimited && vars->blocking_factor <= 0) {
    // A factor the schedd should have refused: no search is made (the remainder would divide by it).
    dprintfx(D_ALWAYS, 0, "Gang::schedule_by_blocking: Step %s has an invalid blocking factor %d\n", id,
             vars->blocking_factor);
    return -4;
  }
  // The machine table: free task slots now per machine index, for this call.
  std::vector<int> max_tasks(static_cast<size_t>(NumberOfBits > 0 ? NumberOfBits : 0), 0);
  acc->master = 0;
  acc->worker = total;
  // Unlimited blocking is handled as blocks of one task with no remainder, so each free slot
  // counts by itself and the code below needs no second path.
  int block = 1;
  int remainder = 0;
  if (unlimited) {
    dprintfx(D_NEGOTIATE, 0, "Gang::schedule_by_blocking: Step %s requests unlimited blocking for %d tasks\n", id, total);
  } else {
    block = vars->blocking_factor;
    // 10 tasks in blocks of 4 make 2 full blocks and a remainder of 2.
    remainder = total % block;
    dprintfx(D_NEGOTIATE, 0, "Gang::schedule_by_blocking: Step %s has blocking factor = %d, tasks = %d, remainder=%d\n",
             id, block, total, remainder);
  }
  BitVector* eligible = step->vector_map.size() > 0 ? step->vector_map[0] : nullptr;
  for_each_server_while(cm::thecm->serverpath, [&](cmMachine* machine) {
    MachineLockGuard lock(machine, kBlockingFn);
    placement::set_adapter_fabric(machine, fabric);
    const int i = machine->index;
    // The table was sized by NumberOfBits; a machine whose index lies outside is passed over in
    // both walks.
    if (i < 0 || i >= static_cast<int>(max_tasks.size())) return true;
    max_tasks[i] = 0;
    // Machines that are not eligible, or that check_machine refuses, keep 0 slots and drop out of
    // the second walk.
    if (eligible != nullptr && eligible->test(i) && check_machine(step, machine) == 0) {
      // A local entry that only carries the machine into the slot count; it joins no list.
      Machine_Allocation entry;
      entry.machine = machine;
      entry.num_tasks = 0;
      const int free = get_free_machine_slots(step, first, &entry, &backfills);
      // The free slots are capped at the machine's number of starters.
      max_tasks[i] = free < machine->max_starters ? free : machine->max_starters;
      dprintfx(D_NEGOTIATE, 0, "Gang::schedule_by_blocking: Machine %s [%d] has %d free task slots\n",
               machine->name().chars(), i, max_tasks[i]);
    }
    return true;
  });
  for_each_server_while(cm::thecm->serverpath, [&](cmMachine* machine) {
    MachineLockGuard lock(machine, kBlockingFn);
    const int i = machine->index;
    if (i < 0 || i >= static_cast<int>(max_tasks.size())) return true;
    const char* name = machine->name().chars();
    int blocks = 0;
    const int s = max_tasks[i];
    // The remainder goes to the first machine that can hold it beside its full blocks. With blocks
    // of 4 and a remainder of 2, a machine with 7 slots has 3 left over and takes it, while one
    // with 8 has none left over and does not.
    if (remainder > 0 && remainder <= s % block) {
      dprintfx(D_NEGOTIATE, 0, "Gang::schedule_by_blocking: Machine %s can possibly run remainder block of %d tasks\n",
               name, remainder);
      acc->worker -= remainder;
      // Cleared so that no later machine takes the remainder again.
      remainder = 0;
      if (backfill != nullptr && backfill->node_count > 0) *backfill->vector_map_to_run[0] += i;
      blocks = 1;
    }
    if (s >= block) {
      blocks += 1;
      if (backfill != nullptr && backfill->node_count > 0) *backfill->vector_map_to_run[0] += i;
      dprintfx(D_NEGOTIATE, 0, "Gang::schedule_by_blocking: Machine %s can possibly run %d full blocks of %d tasks\n",
               name, s / block, block);
      // Continuing with 10 tasks and 7 slots: the remainder of 2 and one full block of 4 leave 4
      // tasks for other machines.
      acc->worker -= (s / block) * block;
    }
    // A machine that can hold neither the remainder nor a full block is not offered to the
    // placement.
    if (blocks != 0) {
      Machine_Allocation* allocation = gang_allocation(machine, 1);
      // Stores all free slots, not just those that fill whole blocks: 7 in the example, not 6.
      allocation->max_tasks = s;
      acc->run_list[0].insert_last(allocation);
      dprintfx(D_NEGOTIATE, 0, "Gang::schedule_by_blocking: Machine %s with max_tasks = %d can be used.\n", name, s);
    }
    return true;
  });
  if (start_class_applies(step)) {
    dprintfx(D_NEGOTIATE, 0, "Gang::schedule_by_blocking: available machine for node[%d]=%d before ChkStartExpress\n", 0,
             acc->run_list[0].count());
    ChkStartExpression(step, acc, 0);
    dprintfx(D_NEGOTIATE, 0, "Gang::schedule_by_blocking: available machines for scheduling after ChkStartExpression %d\n",
             acc->run_list[0].count());
  }
  const int result = schedule_by_disjset(step, acc, backfill);
  dprintfx(D_NEGOTIATE, 0, "Gang::schedule_by_blocking: return code after schedule_by_disjset=%d, best possible mpl= %d\n",
           result, acc->mpl_id);
  if (result >= 0) return result;
  if (backfill != nullptr) {
    dprintfx(D_NEGOTIATE, 0, "schedule_by_blocking: Top Dog Step is %s, getting future machine slots\n", id);
    // Only the negotiation thread writes and reads these counts: no machine lock.
    UiListCursor c = nullptr;
    for (Machine_Allocation* a = acc->run_list[0].next(c); a != nullptr; a = acc->run_list[0].next(c)) {
      // Stored before get_future_machine_slots runs, so the count is on the machine during that
      // call. count_machine sets it back to 0 in the next pass.
      a->machine->top_dog_inits_at_delay_time = a->num_tasks;
    }
    get_future_machine_slots(acc, step, first, block);
  }
  // The last resort, open only to classes with preemption rules; its result replaces the failed
  // one by 2.
  if (has_preempt_rules(step) && schedule_by_preempt_disjset(step, acc, backfill, backfills, 0) >= 0) return 2;
  dprintfx(D_NEGOTIATE, 0, "Gang::schedule_by_blocking: failed with return code=%d, number of possible nodes=%d, best mpl=%d\n",
           result, acc->run_list[0].count(), acc->mpl_id);
  return result;
}

namespace {

const char kOthersFn[] = "int Gang::schedule_others(cmStep*, UiList<Backfill>&)";
const char kGoStartFn[] = "int Gang::go_start_job(cmStep*, Accumulator*, long long unsigned int, QmAdapter::_can_service_when)";

// The distinct machines of the allocation lists, in first-appearance order: a machine that two
// node requirements of a preemption placement share is locked once (the lock is not re-entrant).
std::vector<cmMachine*> distinct_machines(UiList<Machine_Allocation>* lists, int count) {
  std::vector<cmMachine*> found;
  for (int i = 0; i < count; ++i) {
    UiListCursor c = nullptr;
    for (Machine_Allocation* a = lists[i].next(c); a != nullptr; a = lists[i].next(c)) {
      if (a->machine != nullptr && std::find(found.begin(), found.end(), a->machine) == found.end()) {
        found.push_back(a->machine);
      }
    }
  }
  return found;
}

// The machines must be distinct, as distinct_machines returns them, and the same vector has to go
// to unlock_all afterwards.
void lock_all(const std::vector<cmMachine*>& machines, const char* caller) {
  for (cmMachine* m : machines) {
    dprintfx(D_LOCKING, 0, "%s: Requesting lock for machine %s.\n", caller, m->name().chars());
    m->machine_lock.p();
    dprintfx(D_LOCKING, 0, "%s: Acquired lock for machine %s.\n", caller, m->name().chars());
  }
}
void unlock_all(const std::vector<cmMachine*>& machines, const char* caller) {
  for (cmMachine* m : machines) {
    m->machine_lock.v();
    dprintfx(D_LOCKING, 0, "%s: Released lock for machine %s.\n", caller, m->name().chars());
  }
}

}  // namespace

// Tries to start a step beside the reserved top dogs. It makes one attempt per fabric, each with
// its own record, and stops at the first that places the step. That record then drives the
// preemption, the start and the correction of the backfill records. Returns a negative value if
// the step was not started.
int Gang::schedule_others(cmStep* step, UiList<Backfill>& backfills) {
  // The gang pass holds Gdisjsetpath here and the placements can preempt.
  const DisjsetPathHold path_held;
  const char* id = step->id().chars();
  step->top_dog = 0;
  const Vector<unsigned long long>& fabrics = cluster()->switch_fabrics();
  unsigned long long n = static_cast<unsigned long long>(fabrics.size());
  dprintfx(D_NEGOTIATE, 0, "schedule_others: num_fabrics = %d.\n", static_cast<int>(n));
  int result = 1;
  if (step->requiresFabric() && n == 0) {
    // Nothing to try: the step is not started (the start path needs a placement).
    dprintfx(D_ALWAYS, 0, "Gang::schedule_others: Step %s requires a switch fabric but the cluster lists none\n", id);
    result = -1;
  }
  // A step that needs no fabric gets a single attempt, however many fabrics the cluster lists.
  if (!step->requiresFabric()) n = 1;
  // Separate records keep the allocations of a failed attempt out of the next one.
  std::vector<Accumulator*> records;
  for (unsigned long long i = 0; i < n; ++i) {
    Accumulator* record = new (std::nothrow) Accumulator(step->nodeTaskTotal());
    if (record == nullptr) no_storage("No storage for an Accumulator.");
    record->mpl_id = 2;
    records.push_back(record);
  }
  // Moves the starting fabric on by one with each call, so that the first fabric is not always
  // tried first. With a count of 7 and 3 fabrics the order is 1, 2, 0.
  schedule_count += 1;
  const uint64_t r = schedule_count;
  Accumulator* placed = nullptr;
  unsigned long long fabric = 0;
  // Every fabric is tried until one places the step: -1 is an attempt's common answer (no time
  // slice fits on that fabric), not the end of the rotation.
  for (unsigned long long i = 0; i < n; ++i) {
    // n is at least 1 inside the loop, so the remainder is defined.
    const uint64_t k = (r + i) % n;
    // Without any fabric in the cluster the attempt runs with 0.
    fabric = fabrics.size() > 0 ? fabrics[static_cast<int>(k)] : 0ULL;
    Accumulator* record = records[static_cast<size_t>(k)];
    record->fabric = fabric;
    dprintfx(D_NEGOTIATE, 0, "Attempting fabric number %llu\n", fabric);
    const StepVars* vars = step->stepVars();
    // A host list takes precedence over blocking, and placement by nodes is the case when neither
    // is given.
    if (step->host_list.size() > 0) {
      result = schedule_by_hostlist(step, record, fabric, nullptr, backfills);
    } else if (vars == nullptr || vars->blocking_kind == StepVars::BLOCKING_UNSPECIFIED) {
      result = schedule_by_nodes(step, record, fabric, nullptr, backfills);
    } else {
      result = schedule_by_blocking(step, record, fabric, nullptr, backfills);
    }
    if (result >= 0) {
      placed = record;
      break;
    }
  }
  if (placed == nullptr) {
    if (result >= 0) result = -1;
    dprintfx(D_NEGOTIATE, 0, "Gang::schedule_other: Step %s can't start\n", id);
  } else {
    dprintfx(D_NEGOTIATE, 0, "Gang::schedule_other: Step %s can start\n", id);
    // The placement may depend on preempting other steps, so this comes before the start.
    do_preempt_alls(step, placed);
    go_start_job(step, placed, fabric, static_cast<QmAdapter::_can_service_when>(0));
    const std::vector<Node*> nodes = placement::nodes_of(step);
    for (int i = 0; i < static_cast<int>(nodes.size()) && i < placed->max_nodes; ++i) {
      // go_start_job has released its machine locks by now. Locks are taken per requirement and
      // released before the next, so a machine shared by two requirements can be locked again.
      const std::vector<cmMachine*> machines = distinct_machines(&placed->run_list[i], 1);
      lock_all(machines, kOthersFn);
      adjust_resource_count(backfills, &placed->run_list[i], step, nodes[i]);
      unlock_all(machines, kOthersFn);
    }
  }
  // Includes the record of the successful placement, so this has to come after its last use above.
  for (Accumulator* record : records) delete record;  // frees the slot lists too
  return result;
}

// Assigns the machines, updates the disjoint set, starts the step and then corrects the load
// averages. The machine locks cover the assignment only and are released before a set is locked.
int Gang::go_start_job(cmStep* step, Accumulator* acc, unsigned long long fabric, QmAdapter::_can_service_when when) {
  const std::vector<Node*> nodes = placement::nodes_of(step);
  const int node_count = static_cast<int>(nodes.size()) < acc->max_nodes ? static_cast<int>(nodes.size()) : acc->max_nodes;
  {
    // Collects the machines of all requirements at once, because assign_step works on the whole
    // placement and needs them locked together.
    const std::vector<cmMachine*> machines = distinct_machines(acc->run_list, node_count);
    lock_all(machines, kGoStartFn);
    // The time-slice level is stored before the assignment and read again for the set's totals
    // below.
    step->mplID(acc->mpl_id);
    assign_step(step, acc, fabric, when);
    unlock_all(machines, kGoStartFn);
  }
  // Read after assign_step. If it is null, no set is updated, but the step is started all the
  // same.
  cmMachine* first = step->first_machine;
  if (first != nullptr) {
    BTreeManager<Gdisjset, Gdisjset>& sets = cm::thecm->Gdisjsetpath;
    BT_Path::Path path(0, 5);
    for (void* s = sets.tree_path.locate_first(path); s != nullptr; s = sets.tree_path.locate_next(path)) {
      Gdisjset* set = static_cast<Gdisjset*>(s);
      set->lock(kGoStartFn);
      // The sets are disjoint, so the step's first machine is enough to find the set to update.
      if (!set->set_machines->test(first->index)) {
        set->unlock(kGoStartFn);
        continue;
      }
      // As in count_machine, the set leaves the tree while its totals change, and the loop ends
      // afterwards because the path no longer fits.
      if (!sets.do_dequeue(set)) {
        dprintfx(D_FULLDEBUG, 0, "%s: can't dequeue disjoint set set %d\n", kGoStartFn, set->set_id);
      }
      // Negative amounts take capacity away: a step with 8 initiators on 2 machines passes -8 and
      // -2 for its level.
      set->set_mpl_update(step->mplID(), -step->initiator_total, -step->run_machine_count);
      sets.do_enqueue(set, nullptr);
      set->unlock(kGoStartFn);
      break;
    }
  }
  cm::thecm->start_step(step);
  const StepVars* vars = step->stepVars();
  const bool by_nodes = vars == nullptr || vars->blocking_kind == StepVars::BLOCKING_UNSPECIFIED;
  for (int i = 0; i < node_count; ++i) {
    // Two parallel vectors, filled in the same order: the count at a position belongs to the
    // machine at that position.
    Vector<cmMachine*> machines(0, 5);
    Vector<int> counts(0, 5);
    UiListCursor c = nullptr;
    for (Machine_Allocation* a = acc->run_list[i].next(c); a != nullptr; a = acc->run_list[i].next(c)) {
      machines.insert(a->machine);
      // By nodes, each machine runs the requirement's fixed number of tasks. With blocking the
      // number differs per machine and comes from the allocation.
      counts.insert(by_nodes ? nodes[i]->initiatorCount(0) : a->num_tasks);
    }
    cm::thecm->adjust_loadavg_machs(&machines, &counts);
  }
  return 0;
}
