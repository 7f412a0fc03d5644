// The gang scheduler's return of steps that already had machines: the steps of the recovery path
// (active steps counted again after a restart of the central manager) and of the system-preempted
// path are put back onto exactly their assigned machines, in one time slice of the disjoint set
// that holds them, before the pass looks at waiting steps.
//
// Locks: the pass holds its locks (Gdisjsetpath among them), so the path operations used here do
// not lock. Per step: the step's write lock, then one set lock at a time (search and update) and
// per machine its lock with the set's lock inside it. The machine lock is given up around
// IsMachineCandidate, which takes machine locks of its own. The plain way's run list holds the
// locks of all machines of one node requirement at once.
#include <cstdint>
#include <ctime>
#include <vector>

#include "ClassRec.h"
#include "Gang.h"
#include "PlacementWalk.h"
#include "SchedStructs.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/Node.h"
#include "qm/ResourceAmountTime.h"
#include "qm/StepVars.h"
#include "qm/TracedLock.h"

namespace {

const char kStepFn[] = "int Gang::reschedule_step(cmStep*, Gdisjset*, Backfill*, UiList<Backfill>*, Accumulator*, int)";
const char kStepsFn[] = "void Gang::reschedule_steps(UiList<Backfill>&, int)";
// An address for the log lines, whole.
unsigned long address(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

void lock_machine(cmMachine* machine, const char* caller) {
  dprintfx(D_LOCKING, 0, "%s: Requesting lock for machine %s.\n", caller, machine->name().chars());
  machine->machine_lock.p();
  dprintfx(D_LOCKING, 0, "%s: Acquired lock for machine %s.\n", caller, machine->name().chars());
}
void unlock_machine(cmMachine* machine, const char* caller) {
  machine->machine_lock.v();
  dprintfx(D_LOCKING, 0, "%s: Released lock for machine %s.\n", caller, machine->name().chars());
}

// The machine of the step's machine array at index (null past its end).
cmMachine* assigned_machine(cmStep* step, int index) {
  if (step->run_mach == nullptr || index < 0 || index >= step->run_machine_count) return nullptr;
  return step->run_mach[index];
}

// The first machine of the step's first node requirement, or null.
cmMachine* first_node_machine(cmStep* step) {
  UiListCursor cursor = nullptr;
  Node* node = step->nodes().next(cursor);
  if (node == nullptr) return nullptr;
  UiListCursor m = nullptr;
  auto* assoc = node->machines().next(m);
  return assoc != nullptr ? dynamic_cast<cmMachine*>(assoc->object) : nullptr;
}

int machine_associations(Node* node) { return node->machines().count(); }

// Deletes the slot chains of the first nodes entries and zeroes their counts. It runs at the start
// of reschedule_step, so that slots left in the accumulator are not counted, and again when the
// reservation ends. The heads are null afterwards, so a second call deletes nothing.
void free_slot_lists(Accumulator* acc, int nodes) {
  for (int i = 0; i < nodes; ++i) {
    if (acc->slots[i] != nullptr) acc->slots[i]->delete_list();
    acc->slots[i] = nullptr;
    acc->num_slots[i] = 0;
  }
}

bool exclusive_slice(const Step* step) {
  // NOT_SHARED is treated as SLICE_NOT_SHARED is: a step that keeps its machines to itself
  // shares no time slice either.
  return step->sharing == Step::SLICE_NOT_SHARED || step->sharing == Step::NOT_SHARED;
}

int running_mpl_entry(cmMachine* machine, int mpl) {
  return mpl < machine->running_steps_mpl.size() ? machine->running_steps_mpl[mpl] : 0;
}

}  // namespace

// Tries to put the step back on exactly its assigned machines, for recovery (mode 0) or after
// preemption (mode 1). The machines are checked one by one, tallying the time slices in which each
// could take its share, and the lowest slice that suits them all becomes the mplID. Failing that,
// mode 1 may preempt others or, with a backfill record, reserve the machines for later. An answer
// of 0 means placed. acc must arrive with one allocation per assigned machine in its run lists.
int Gang::reschedule_step(cmStep* step, Gdisjset* set, Backfill* backfill, UiList<Backfill>* list, Accumulator* acc,
                          int mode) {
  const char* id = step->id().chars();
  std::vector<Node*> nodes = placement::nodes_of(step);
  if (static_cast<int>(nodes.size()) > acc->max_nodes) nodes.resize(static_cast<size_t>(acc->max_nodes));
  const int node_count = static_cast<int>(nodes.size());
  UiList<Backfill> no_records;
  UiList<Backfill>& records = list != nullptr ? *list : no_records;
  ClassRec* cls = step->class_rec;

  // 1. The needs: every pre-filled allocation a worker, one master when the class asks for it.
  int workers = 0;
  // Counts the allocations the caller put in, so the run lists have to be filled beforehand: 4
  // entries give 4 workers, or 1 master and 3 workers for a class with the flag.
  for (int i = 0; i < node_count; ++i) workers += acc->run_list[i].count();
  free_slot_lists(acc, node_count);
  acc->worker = workers;
  if (cls != nullptr && (cls->flags & ClassRec::CLASS_STANZA_FLAG) != 0) {
    acc->master = 1;
    acc->worker -= 1;
  } else {
    acc->master = 0;
  }

  // 2. and 3.
  if (set == nullptr) {
    cmMachine* first = assigned_machine(step, 0);
    if (first == nullptr) first = first_node_machine(step);
    dprintfx(D_NEGOTIATE, 0,
             "Gang::reschedule_step %s using machine %s but it is no longer in any set. Will retry later.\n", id,
             first != nullptr ? first->name().chars() : "");
    return -2;
  }
  dprintfx(D_FULLDEBUG, 0, "Gang::reschedule_step %s with machine req=%d\n", id, step->run_machine_count);
  // Clears the earlier slice, so that after a failed search mplID is negative and step 6 has
  // nothing to count. A value of -9 is kept, as reschedule_steps tests for it when it picks the
  // way a step goes.
  if (step->mplID() != -9) step->mplID(-1);

  const int levels = set->set_max_mpl_cnt > 0 ? set->set_max_mpl_cnt : 0;
  std::vector<int> mpl_machine_cnt(static_cast<size_t>(levels), 0);
  const StepVars* vars = step->stepVars();
  const bool blocked = vars != nullptr && vars->blocking_kind != StepVars::BLOCKING_UNSPECIFIED;
  const bool step_exclusive = exclusive_slice(step);
  const int current_space = ResourceAmountTime::currentVirtualSpace;
  const int last_space = ResourceAmountTime::lastInterferingVirtualSpace;
  QmCluster* cluster = QmConfig::this_cluster;

  // 4. The machine scan, one running index over the machine array.
  int index = 0;
  for (int i = 0; i < node_count; ++i) {
    Node* node = nodes[i];
    const int count = machine_associations(node);
    for (int j = 0; j < count; ++j) {
      cmMachine* machine = assigned_machine(step, index++);
      if (machine == nullptr) {
        dprintfx(D_ALWAYS, 0, "Gang::reschedule_step: step %s has fewer assigned machines than node %d names\n", id, i);
        return -3;
      }
      const char* name = machine->name().chars();
      // Held through the checks of this machine, except around IsMachineCandidate. A return from
      // here on has to release it, which refuse() does for the checks after the membership test.
      lock_machine(machine, kStepFn);

      // 4.1 Still a member of the set.
      set->lock(kStepFn);
      // reschedule_steps finds a set by the first machine alone, so membership is tested here for
      // each machine, with the set's lock taken inside the machine's.
      if (!set->set_machines->test(machine->index)) {
        dprintfx(D_NEGOTIATE, 0,
                 "Gang::reschedule_step %s using machine %s but it is no longer in the set. Will retry later.\n", id,
                 name);
        set->unlock(kStepFn);
        unlock_machine(machine, kStepFn);
        return -2;
      }
      set->unlock(kStepFn);

      auto refuse = [&]() {
        unlock_machine(machine, kStepFn);
        return -3;
      };
      // 4.2 On the server path, or draining with work still running.
      if (!machine->has_flag(cmMachine::ON_SERVERPATH) &&
          !(machine->startd_state() == string("Drain") && machine->startd_running() > 0)) {
        dprintfx(D_NEGOTIATE, 0,
                 "Gang::reschedule_step %s using machine %s but it is unavailable since not on the severpath and not "
                 "draining. Will retry later.\n",
                 id, name);
        return refuse();
      }
      // 4.3 and 4.4
      if (mode == 1 && machine->recovery_initiators != 0) {
        dprintfx(D_NEGOTIATE, 0,
                 "Gang::reschedule_step: step %s can not use machine %s that is reserved for other "
                 "job...recovery_initiators>0\n",
                 id, name);
        return refuse();
      }
      if (mode == 1 && machine->unpreemptable_running != 0) {
        dprintfx(D_NEGOTIATE, 0,
                 "Gang::reschedule_step: step %s can not use machine %s that is running an unpreemptable step\n", id,
                 name);
        return refuse();
      }
      // 4.5 The starters in use.
      int starter_inuse = 0;
      machine->runclasspath.for_each([&](RunClassRec* record) {
        dprintfx(D_NEGOTIATE, 0, "\tChecking class %s max=%d count=%d\n",
                 record->class_rec != nullptr ? record->class_rec->className() : "", record->max,
                 record->count.amount);
        starter_inuse += record->count.amount;
      });
      dprintfx(D_NEGOTIATE, 0,
               "Gang::reschedule_step:: machine %s has total starter_inuse=%d total preempted_initiators=%d total "
               "recovery_initiators=%d\n",
               name, starter_inuse, machine->preempted_initiators, machine->recovery_initiators);
      // True when more starters are counted than preempted and recovering steps explain, while no
      // task is recorded as running. With 5 in use, 2 preempted and 1 recovering, 5 > 3 holds, so
      // tasks_running 0 makes it true and tasks_running 2 makes it false. The cast widens the sum
      // to 64 bits, so the addition can't overflow an int.
      const bool unreported =
          static_cast<long long>(starter_inuse) >
              static_cast<long long>(machine->preempted_initiators) + machine->recovery_initiators &&
          machine->tasks_running.amount == 0;
      // 4.6
      if (mode == 1 && unreported) {
        dprintfx(D_NEGOTIATE, 0,
                 "Gang::reschedule_step: preempted step %s can not use machine %s that has jobs not reported back for "
                 "schedd\n",
                 id, name);
        return refuse();
      }
      // 4.7 The class's maxjobs over the scheduling window.
      if (cls != nullptr && cls->max_jobs >= 0) {
        const int running = cls->steps_running.getVirtual(current_space, last_space);
        if (running >= cls->max_jobs) {
          dprintfx(D_NEGOTIATE, 0,
                   "%s: Job %s can not run because class %s already has %i jobs running and will exceed its maxjob "
                   "limit of %i. \n",
                   kStepFn, id, cls->className(), running, cls->max_jobs);
          return refuse();
        }
      }
      // 4.8 The switch adapters on fabric 0.
      placement::set_adapter_fabric(machine, 0);
      // 4.9 The node's usage of the machine.
      NodeMachineUsage* usage = node->machineUsage(machine);
      if (usage == nullptr) {
        dprintfx(D_ALWAYS, 0, "Gang::reschedule_step: step %s has no usage of machine %s in node %d\n", id, name, i);
        return refuse();
      }
      // Tasks on this machine times initiators per task: 2 tasks with 4 initiators each need 8
      // processors in one slice.
      const int needed = usage->count * node->initiatorCount(0);
      // 4.10
      if (mode == 0 && unreported) {
        dprintfx(D_NEGOTIATE, 0,
                 "Gang::reschedule_step: recovering step %s can not use machine %s that has jobs not reported back for "
                 "schedd\n",
                 id, name);
        return refuse();
      }
      // From here on a failure may clear this flag instead of returning: the machine can't be used
      // now, but with a backfill record it may still be reserved. A refuse() gives up the whole
      // step.
      bool usable = true;
      // 4.11 Resources (mode 1).
      if (mode == 1) {
        Machine_Allocation* allocation = gang_allocation(machine, 1);
        int rc = 0;
        if (backfill == nullptr) {
          rc = check_backfill_resources(step, node, machine, records);
          dprintfx(D_FULLDEBUG, 0,
                   "Gang::reschedule_step:  check_backfill_resources for step %s, machine %s, returned %d\n", id, name,
                   rc);
        } else {
          rc = check_resources(node, allocation);
          dprintfx(D_FULLDEBUG, 0, "Gang::reschedule_step:  check_resources for step %s, machine %s, returned %d\n", id,
                   name, rc);
        }
        delete allocation;
        if (rc != 0) {
          dprintfx(D_NEGOTIATE, 0,
                   "Gang::reschedule_step:  cannot use machine %s due to insufficient resources for step %s, "
                   "check_resources returned %d.\n",
                   name, id, rc);
          usable = false;
        }
      }
      // 4.12 The START_CLASS rules, the machine lock given up around them.
      if (usable) {
        // The matrix cells are read further down, after the lock is back, so the level test does
        // not rest on cells seen before the gap.
        unlock_machine(machine, kStepFn);
        const int candidate = IsMachineCandidate(machine, step);
        lock_machine(machine, kStepFn);
        if (!candidate) {
          dprintfx(D_NEGOTIATE, 0,
                   "Gang::reschedule_step:  cannot use machine %s since it is not a candidate based on the start class "
                   "expression.\n",
                   name);
          usable = false;
        }
      }
      if (usable) {
        // 4.13
        if (check_machine(step, machine) != 0) {
          dprintfx(D_NEGOTIATE, 0, "Gang::reschedule_step:  cannot use machine %s since fails check_machine.\n", name);
          return refuse();
        }
        // 4.14 The level test.
        const int cpus = machine->cpus();
        bool last_counted = false;
        for (int level = 0; level < machine->max_mpl_cnt; ++level) {
          last_counted = false;
          int used = 0;
          bool occupant_exclusive = false;
          for (int c = 0; c < cpus; ++c) {
            cmStep* occupant = machine->queryGangMatrixSlot(c, level);
            if (occupant == nullptr) continue;
            ++used;
            if (exclusive_slice(occupant)) occupant_exclusive = true;
          }
          dprintfx(D_NEGOTIATE, 0,
                   "Gang::reschedule_step: used initiator_cnt = %d, max_smp_task = %d requesting initiator %d\n", used,
                   cpus, needed);
          // Three grounds to pass over a slice: too few free processors (of 8, a need of 4 fits
          // beside 4 used, as 8 is not over 8, but not beside 5), an occupant that shares its
          // slice with nobody, or a step that shares with nobody meeting a slice already in use.
          if (static_cast<long long>(used) + needed > cpus || occupant_exclusive || (step_exclusive && used > 0)) {
            continue;
          }
          dprintfx(D_NEGOTIATE, 0, "Gang::reschedule_step: sucessful checking  used initiator_cnt = %d, max_smp_task = %d\n",
                   used, cpus);
          if (step->adapterReqCount() > 0 && usage->adapterCount() > 0 &&
              check_adapter_usage(step, machine, node, QmAdapter::NOW, level) == 0) {
            continue;
          }
          // Without a cluster resolved stays 0, which counts as granted; a negative answer refuses
          // the slice.
          int resolved = 0;
          if (cluster != nullptr) {
            resolved = cluster->resolveResources(node, QmCluster::NOW, machine, level, mode == 0 ? 0 : 2);
            dprintfx(D_FULLDEBUG, 4,
                     mode == 0
                         ? "CONS %s: called resolveResources on machine %s for step %s, mpl %d.  allResolved = %d\n"
                         : "CONS %s: called resolveResource on machine %s for step %s, mpl %d.  allResolved = %d\n",
                     kStepFn, name, id, level, resolved);
          }
          if (resolved >= 0) {
            // The bound keeps a machine with more slices than the set from writing past the table.
            if (level < levels) mpl_machine_cnt[static_cast<size_t>(level)] += 1;
            last_counted = true;
          } else {
            dprintfx(D_NEGOTIATE, 0,
                     "Gang::reschedule_step: cannot reschedule step %s due to insufficient consumable resources\n", id);
          }
        }
        usable = machine->max_mpl_cnt <= 0 || last_counted;
      }
      // 4.15 Blocked tasks.
      if (blocked) machine->top_dog_inits_at_delay_time = needed;
      // 4.16 and 4.17
      if (usable) {
        dprintfx(D_NEGOTIATE, 0, "Gang::reschedule_step: add machine %s for step %s to run list \n", name, id);
        if (backfill != nullptr && i < backfill->node_count) *backfill->vector_map_to_run[i] += machine->index;
        // The master and worker counts run down as machines are accepted. What is left of worker
        // is the number of machines a reservation still has to find slots for, compared with the
        // slots in step 9: 4 workers with 3 accepted leaves 1.
        if (machine->master_node_exclusive()) {
          acc->master -= 1;
        } else {
          acc->incrementTaskCount(node->initiatorCount(0));
          acc->worker -= 1;
        }
      } else if (backfill != nullptr) {
        dprintfx(D_NEGOTIATE, 0, "Gang::reschedule_step: add machine %s for step %s to slot_anchor \n", name, id);
        machine->initFuture();
        if (Slot* slot = update_busy_list(backfill, step, node, machine)) {
          if (i < backfill->node_count) *backfill->vector_map_to_run[i] += machine->index;
          slot->order_insert(&acc->slots[i]);
          acc->num_slots[i] += 1;
        }
      }
      // 4.18
      unlock_machine(machine, kStepFn);
    }
  }

  // 5. The level choice.
  dprintfx(D_NEGOTIATE, 0, "%s: Step %s has mplID %d\n", kStepFn, id, step->mplID());
  int result = -2;
  int best_count = -1;
  int best_level = -1;
  const int total_nodes = step->run_machine_count;
  set->lock(kStepFn);
  // The lowest slice that takes all assigned machines wins. The best partial one is kept for a
  // reservation, the lower one on a tie: for 4 machines and counts 2, 3, 3 no slice is chosen and
  // best_level becomes 1. Without levels it stays -1.
  for (int level = 0; level < levels; ++level) {
    const int cnt = mpl_machine_cnt[static_cast<size_t>(level)];
    dprintfx(D_NEGOTIATE, 0, "%s: mpl_machine_cnt[%d] = %d, total_nodes = %d, mc_cnt = %d\n", kStepFn, level, cnt,
             total_nodes, best_count);
    if (cnt >= total_nodes) {
      step->mplID(level);
      result = 0;
      dprintfx(D_NEGOTIATE, 0, "%s: Step %s new mplID is %d\n", kStepFn, id, level);
      break;
    }
    if (cnt > best_count) {
      best_count = cnt;
      best_level = level;
    }
  }
  set->unlock(kStepFn);
  dprintfx(D_NEGOTIATE, 0, "%s: After checking mpl_machine_cnt, step %s has mplID %d\n", kStepFn, id, step->mplID());

  // 6. A recovered step's slice counts on its machines.
  if (mode == 0) {
    const int mpl = step->mplID();
    for (int k = 0; k < step->run_machine_count && mpl >= 0; ++k) {
      cmMachine* machine = assigned_machine(step, k);
      if (machine == nullptr) continue;
      const char* name = machine->name().chars();
      dprintfx(D_NEGOTIATE, 0,
               "Gang::reschedule_step: - running_steps_mpl for step %s on machine %s with mplid %d  "
               "cm_machine->running_steps_mpl[%d]= %d\n",
               id, name, mpl, mpl, running_mpl_entry(machine, mpl));
      // The vector is grown with zeros up to the slice before the count is raised: with size 1 and
      // slice 2, two zeros are added and entry 2 becomes 1. Both happen under the machine's lock.
      lock_machine(machine, kStepFn);
      dprintfx(D_NEGOTIATE, 0, "Gang::reschedule_step: - increment running_steps_mpl for step %s on machine %s with mplid %d\n",
               id, name, mpl);
      while (machine->running_steps_mpl.size() <= mpl) machine->running_steps_mpl.insert(0);
      machine->running_steps_mpl[mpl] += 1;
      dprintfx(D_NEGOTIATE, 0,
               "Gang::reschedule_step: - increment running_steps_mpl for step %s on machine %s with "
               "cm_machine->running_steps_mpl[%d]= %d %d\n",
               id, name, mpl, machine->running_steps_mpl[mpl], mpl);
      unlock_machine(machine, kStepFn);
    }
  }

  // 7. Recursive preemption of a preempted step.
  if (mode == 1 && result < 0 && cls != nullptr && cls->preempt_rules != nullptr) {
    dprintfx(D_NEGOTIATE, 0, "%s: Try recursive preemption\n", kStepFn);
    const int rc = schedule_by_preempt_disjset(step, acc, backfill, records, 1);
    dprintfx(D_NEGOTIATE, 0, "%s: schedule_by_preempt_disjset returned %d\n", kStepFn, rc);
    if (rc == 0) {
      step->mplID(acc->mpl_id);
      dprintfx(D_NEGOTIATE, 0, "%s: After schedule_by_preempt_disjset, step %s has mplID %d\n", kStepFn, id,
               step->mplID());
      return 0;
    }
    result = rc;
  }

  // 8.
  if (result == 0 || backfill == nullptr || mode == 0) return result;

  // 9. The reservation of the assigned machines.
  dprintfx(D_NEGOTIATE, 0, "Gang::reschedule_step: can not find an mpl to start the step %s\n", id);
  result = -2;
  int slot_total = 0;
  int latest = 0;
  bool any_slot = false;
  for (int i = 0; i < node_count; ++i) {
    // latest becomes the latest time of any slot, as the step needs its machines together: slots
    // at 100, 250 and 180 give 250. With no slots it stays 0. any_slot makes the first time count
    // whatever its value.
    slot_total += acc->num_slots[i];
    for (Slot* s = acc->slots[i]; s != nullptr; s = s->next) {
      if (!any_slot || s->time > latest) latest = s->time;
      any_slot = true;
    }
  }
  // Compares with the workers left over from the scan: 2 machines to wait for with 1 slot is too
  // few.
  if (slot_total < acc->worker) {
    dprintfx(D_NEGOTIATE, 0, "Gang::reschedule_step: could not reserve nodes for step %s\n", id);
    free_slot_lists(acc, node_count);
    return -3;
  }
  backfill->delay_time = latest;
  backfill->mpl = best_level;
  index = 0;
  for (int i = 0; i < node_count; ++i) {
    const int count = machine_associations(nodes[i]);
    const int node_start = index;
    for (int j = 0; j < count; ++j) {
      // Uses node_start + j, and index is set from count afterwards, so the break below does not
      // shift the next node: with 3 machines in node 0, node 1 starts at entry 3 even if node 0
      // stopped at its second.
      cmMachine* machine = assigned_machine(step, node_start + j);
      if (machine == nullptr || i >= backfill->node_count) continue;
      BitVector* map = backfill->vector_map_to_run[i];
      // Machines that earned no bit in the scan get one here, provided they still belong to the
      // set; membership is tested again because the set was unlocked in between.
      if (!map->test(machine->index)) {
        set->lock(kStepFn);
        const bool member = set->set_machines->test(machine->index) != 0;
        if (member) *map += machine->index;
        set->unlock(kStepFn);
        if (!member) {
          dprintfx(D_NEGOTIATE, 0, "Gang::reschedule_step: cannot find originally assigned machine for the step %s\n",
                   id);
          result = -3;
          break;
        }
      }
      resource_at_delay_time(backfill, machine, nodes[i]);
    }
    index = node_start + count;
  }
  free_slot_lists(acc, node_count);
  return result;
}

void Gang::schedule_recovery_steps(UiList<Backfill>& list) {
  dprintfx(D_FULLDEBUG, 0, "Gang::schedule_recovery_steps: reschedule steps due to recovery\n");
  reschedule_steps(list, 0);
}

void Gang::schedule_preempted_steps(UiList<Backfill>& list) {
  dprintfx(D_FULLDEBUG, 0, "Gang::schedule_preempted_steps: reschedule steps due to preemption\n");
  reschedule_steps(list, 1);
}

// Works through one path, recovery for mode 0 and system-preempted for mode 1. The top-dog way
// tries a step with a backfill record, which can become its class's reservation if the step can't
// start; the plain way, for mode 1, tries it without one. A placed step is charged to its machines
// by reassign_step and then to the set by update_set. Steps are handled one at a time, each under
// its own write lock.
void Gang::reschedule_steps(UiList<Backfill>& list, int mode) {
  cm* central = cm::thecm;
  // 1.
  dprintfx(D_FULLDEBUG, 0, "Gang::reschedule_steps: StartExprRunClassList addr=%lx, size=%d\n",
           address(&StartExprRunClassList), StartExprRunClassList.count());
  clear_start_expr_run_class_list();
  if (central == nullptr) return;

  // 2. The snapshot of the path, one reference per step.
  BTreeManager<cmStep, cmStep>& path = mode == 0 ? central->recoverypath : central->systempreemptedpath;
  const char* path_lock = mode == 0 ? "Sys recovery path lock" : "Sys preempted path lock";
  // A copy of the path, because reassign_step dequeues steps in mode 1 while this runs, and so
  // that the path's lock is not held while steps are locked and placed. The reference keeps a step
  // alive until its turn.
  UiList<cmStep> taken;
  {
    BTreeManager<cmStep, cmStep>::Path search(0, 5);
    TracedLock hold(path, path_lock, kStepsFn, TracedLock::READ);
    for (void* s = path.tree_path.locate_first(search); s != nullptr; s = path.tree_path.locate_next(search)) {
      cmStep* step = static_cast<cmStep*>(s);
      step->get_ref(kStepsFn);
      taken.insert_last(step);
    }
  }

  BTreeManager<Gdisjset, Gdisjset>& sets = central->Gdisjsetpath;
  const int limit = QmConfig::this_cluster != nullptr ? QmConfig::this_cluster->negotiator_cycle_time_limit() : 0;
  // Once set, the remaining steps pass through handle() untouched, but the loop still unlocks them
  // and drops their references.
  bool stopped = false;
  Accumulator* acc = nullptr;
  // A record used again from step to step until one becomes a reservation; then list takes it and
  // this is null again.
  Backfill* spare = nullptr;

  auto update_set = [&](cmStep* step, Gdisjset* set) {
    set->lock(kStepsFn);
    // Off the path while its values change and back on afterwards, with the set locked throughout.
    // The signs are negative because the step uses up the set: 8 initiators on 2 machines go in as
    // -8 and -2, for the slice in mplID.
    if (!sets.do_dequeue(set)) dprintfx(D_FULLDEBUG, 0, "%s: can't dequeue disjoint set %d\n", kStepsFn, set->set_id);
    set->set_mpl_update(step->mplID(), -step->initiator_total, -step->run_machine_count);
    sets.do_enqueue(set, nullptr);
    set->unlock(kStepsFn);
  };

  // 3.1 to 3.13 for one step under its write lock.
  auto handle = [&](cmStep* step) {
    if (stopped) return;
    const char* id = step->id().chars();
    dprintfx(D_FULLDEBUG, 0, "Gang::reschedule_steps: looking at step %s\n", id);
    // The time limit binds mode 1 alone, and a deadline of 0 means there is none. Recovery is
    // carried through whatever the time.
    if (mode == 1 && cycle_deadline != 0) {
      steps_examined += 1;
      if (time(nullptr) > cycle_deadline) {
        dprintfx(D_ALWAYS, 0,
                 "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of %d, ending this dispatching cycle after looking at %d steps\n",
                 limit, steps_examined);
        stopped = true;
        return;
      }
    }
    // Read under the step's write lock, since the state may have changed after the snapshot. Mode
    // 1 takes preempted steps; mode 0 takes the active states.
    const int state = step->state;
    if (mode == 1 ? state != Step::PREEMPTED
                  : !(state == Step::PENDING || state == Step::STARTING || state == Step::RUNNING ||
                      state == Step::RESUME_PENDING)) {
      return;
    }
    if (step->vector_map_machines < central->machine_count || step->vector_map_time <= domain_changed_time) {
      create_vector_map(step);
    }
    if (step->run_machine_count == 0) {
      dprintfx(D_FULLDEBUG, 0, "Gang::reschedule_steps: step with no assigned nodes\n");
      reassign_step(step, mode);
      return;
    }

    // 3.8 The set of the first machine.
    cmMachine* first = first_node_machine(step);
    if (first == nullptr) return;
    Gdisjset* set = nullptr;
    {
      BTreeManager<Gdisjset, Gdisjset>::Path search(0, 5);
      for (void* s = sets.tree_path.locate_first(search); s != nullptr && set == nullptr;
           s = sets.tree_path.locate_next(search)) {
        Gdisjset* candidate = static_cast<Gdisjset*>(s);
        candidate->lock(kStepsFn);
        if (candidate->set_machines->test(first->index)) set = candidate;
        candidate->unlock(kStepsFn);
      }
    }
    if (set == nullptr) return;

    // 3.9 The accumulator of the step's machines.
    delete acc;
    acc = new Accumulator(step->nodeTaskTotal());
    const std::vector<Node*> nodes = placement::nodes_of(step);
    for (int i = 0; i < static_cast<int>(nodes.size()) && i < acc->max_nodes; ++i) {
      UiListCursor cursor = nullptr;
      for (auto* assoc = nodes[i]->machines().next(cursor); assoc != nullptr; assoc = nodes[i]->machines().next(cursor)) {
        cmMachine* machine = dynamic_cast<cmMachine*>(assoc->object);
        if (machine != nullptr) acc->run_list[i].insert_last(gang_allocation(machine, 1));
      }
    }

    ClassRec* cls = step->class_rec;
    // Three conditions: the class has its gang_scratch_b mark, no reservation sits in
    // gang_scratch_a yet, and the slice is not -9. A reservation clears the mark for its whole
    // domain further down, so later steps of that domain take the plain way, or in mode 0 are left
    // alone.
    const bool top_dog_way = cls != nullptr && cls->gang_scratch_b != 0 && cls->gang_scratch_a == nullptr &&
                             step->mplID() != -9;
    if (top_dog_way) {
      // 3.11 The top-dog way.
      const int tasks = step->nodeTaskTotal();
      if (spare != nullptr) {
        spare->reallocate_vector_map_to_run(tasks, NumberOfBits);
      } else {
        spare = new Backfill(tasks, NumberOfBits);
        dprintfx(D_FULLDEBUG, 0, "Gang::reschedule_steps: new backfill_pointer %lx\n", address(spare));
      }
      spare->step = step;
      spare->class_rec = cls;
      spare->user = step->user_rec;
      spare->group = step->group_rec;
      spare->schedd = step->schedd_machine;
      spare->counter = 0;
      spare->flag = 1;
      // A reused record would carry the values of an earlier step (later checks read both).
      spare->delay_time = 0;
      spare->mpl = -1;
      const int rc = mode == 0 ? schedule_recovery_step(step, set, spare, nullptr, acc)
                               : schedule_preempted_step(step, set, spare, nullptr, acc);
      if (rc == -3) return;
      if (rc < 0) {
        // Ownership moves here: list holds the record, the class points to it, and spare is nulled
        // so that the delete at the end does not reach it.
        cls->gang_scratch_a = spare;
        list.insert_last(spare);
        spare = nullptr;
        const int domain = cls->domain_num;
        TracedLock hold(central->classpath, "classpath", kStepsFn, TracedLock::WRITE);
        BTreeManager<ClassRec, char>::Path search(0, 5);
        for (void* r = central->classpath.tree_path.locate_first(search); r != nullptr;
             r = central->classpath.tree_path.locate_next(search)) {
          ClassRec* record = static_cast<ClassRec*>(r);
          if (record->domain_num == domain) record->gang_scratch_b = 0;
        }
        return;
      }
      // The displaced steps go first, because reassign_step takes empty matrix cells alone and
      // would otherwise come up short of processors.
      if (mode == 1) do_preempt_alls(step, acc);
      // A nonzero answer means an adapter usage was refused and nothing was charged, so the set's
      // counts must stay as they are too.
      if (reassign_step(step, mode) != 0) return;
      dprintfx(D_FULLDEBUG, 0, "Gang::reassigned step %s\n", id);
      // Mode 1 needs no dequeue here, since reassign_step has already moved the step itself.
      if (mode == 0 && central->recoverypath.dequeue(step)) {
        dprintfx(D_FULLDEBUG, 0, "Gang::reassigned step: Step %s dequeued from recoverypath\n", id);
      }
      update_set(step, set);
      return;
    }

    // 3.12 The plain way, for preempted steps only.
    if (mode != 1) return;
    const int rc = schedule_preempted_step(step, set, nullptr, &list, acc);
    if (rc < 0) return;
    do_preempt_alls(step, acc);
    if (reassign_step(step, 1) != 0) return;
    dprintfx(D_FULLDEBUG, 0, "Gang::reassigned step %s\n", id);
    for (Node* node : nodes) {
      UiList<Machine_Allocation> run;
      std::vector<cmMachine*> locked;
      UiListCursor cursor = nullptr;
      int k = 0;
      for (auto* assoc = node->machines().next(cursor); assoc != nullptr; assoc = node->machines().next(cursor)) {
        cmMachine* machine = dynamic_cast<cmMachine*>(assoc->object);
        if (machine == nullptr || assoc->attribute == nullptr) continue;
        // Locked after reassign_step has returned, because it takes these machine locks itself.
        // They are kept until adjust_resource_count has gone over the node's run list, and locked
        // remembers them for the release.
        lock_machine(machine, kStepsFn);
        locked.push_back(machine);
        run.insert_last(gang_allocation(machine, assoc->attribute->count));
        dprintfx(D_FULLDEBUG, 0, "Gang::reschedule_steps: run_list[%d] -- machine %s has %d tasks\n", k++,
                 machine->name().chars(), assoc->attribute->count);
      }
      adjust_resource_count(list, &run, step, node);
      for (cmMachine* machine : locked) unlock_machine(machine, kStepsFn);
      while (Machine_Allocation* a = run.delete_first()) delete a;
    }
    update_set(step, set);
  };

  while (cmStep* step = taken.delete_first()) {
    Step::writeLock(step, kStepsFn);
    handle(step);
    // Unlocked before the reference goes, because dropping it may end the step's life.
    Step::unlock(step, kStepsFn);
    step->rel_ref(kStepsFn);
  }

  // 4.
  if (spare != nullptr) {
    dprintfx(D_FULLDEBUG, 0, "%s: delete backfill_pointer = %lx\n", kStepsFn, address(spare));
    delete spare;
  }
  delete acc;
}
