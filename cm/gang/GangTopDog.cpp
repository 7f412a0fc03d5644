// The gang pass's top dog: the first waiting step of an open class domain is placed now, once per
// switch fabric it may use, and started when a placement succeeds; otherwise the machines that
// free up first are reserved for it in the pass's backfill record, so that the backfill checks of
// the later steps of the pass keep off them.
#include <algorithm>
#include <new>
#include <vector>

#include "Gang.h"
#include "PlacementWalk.h"
#include "SchedStructs.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/BitArray.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/Log.h"
#include "qm/Node.h"
#include "qm/StepVars.h"

namespace {

// The step's _flags bit that forbids a reservation.
constexpr unsigned int kNoReservation = 0x10000;

// Sets the machine's blocked-task count under its lock.
void set_blocked_tasks(cmMachine* machine, int tasks) {
  const char* name = machine->name().chars();
  dprintfx(D_LOCKING, 0, " LOCK: Requested lock for cm_machine for machine %s in Gang::schedule_top_dog\n", name);
  machine->machine_lock.p();
  dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for cm_machine for machine %s in Gang::schedule_top_dog\n", name);
  machine->top_dog_inits_at_delay_time = tasks;
  machine->machine_lock.v();
  dprintfx(D_LOCKING, 0, " LOCK: Released lock for cm_machine for machine %s in Gang::schedule_top_dog\n", name);
}

// The attempts' accumulators and the reserved-machine vector of one call, freed when it ends.
struct TopDogWork {
  std::vector<Accumulator*> attempts;
  ~TopDogWork() {
    for (Accumulator* acc : attempts) delete acc;  // frees the slot lists too
  }
};

}  // namespace

int Gang::schedule_top_dog(cmStep* step, Backfill* backfill, UiList<Backfill>& list) {
  // The gang pass holds Gdisjsetpath here and the placements can preempt.
  const DisjsetPathHold path_held;
  const string id_text = step->id();
  const char* id = id_text.chars();
  step->top_dog = 1;
  const Vector<unsigned long long>& fabrics = QmConfig::this_cluster->switch_fabrics();
  unsigned long long count = static_cast<unsigned long long>(fabrics.size());
  dprintfx(D_NEGOTIATE, 0, "schedule_top_dog: num_fabrics = %d.\n", static_cast<int>(count));
  if (!step->requiresFabric()) count = 1;

  TopDogWork work;
  for (unsigned long long a = 0; a < count; ++a) {
    Accumulator* acc = new (std::nothrow) Accumulator(step->nodeTaskTotal());
    if (acc == nullptr) {
      _qmexcept_File = "cm/Gang";
      _qmexcept_Line = __LINE__;
      _qmexcept_Exit = 1;
      qmexcept("No storage for an Accumulator.");
    }
    acc->mpl_id = 2;
    work.attempts.push_back(acc);
  }
  BitVector reserved(NumberOfBits, 0);
  schedule_count += 1;
  const uint64_t rotation = schedule_count;

  if (count == 0) {
    // A fabric step on a cluster that lists no fabric: nothing was tried, nothing is reserved.
    dprintfx(D_ALWAYS, 0, "Gang::schedule_top_dog: Step %s requires a switch fabric but the cluster lists none\n", id);
    return 1;
  }

  const StepVars* vars = step->stepVars();
  const bool by_nodes = vars == nullptr || vars->blocking_kind == StepVars::BLOCKING_UNSPECIFIED;
  int result = -1;
  for (unsigned long long a = 0; a < count; ++a) {
    const uint64_t index = (rotation + a) % count;
    const unsigned long long fabric = fabrics.size() > 0 ? fabrics[static_cast<int>(index)] : 0ULL;
    Accumulator* acc = work.attempts[static_cast<size_t>(index)];
    acc->fabric = fabric;
    dprintfx(D_NEGOTIATE, 0, "Attempting fabric number %llu\n", fabric);
    if (step->host_list.size() > 0) {
      result = schedule_by_hostlist(step, acc, fabric, backfill, list);
    } else if (by_nodes) {
      result = schedule_by_nodes(step, acc, fabric, backfill, list);
    } else {
      result = schedule_by_blocking(step, acc, fabric, backfill, list);
    }
    if (result >= 0) {
      dprintfx(D_NEGOTIATE, 0, "Step %s can start\n", id);
      do_preempt_alls(step, acc);
      go_start_job(step, acc, fabric, static_cast<QmAdapter::_can_service_when>(0));
      return 1;
    }
  }
  if (result == -4) return 1;  // not enough eligible machines: nothing to reserve

  Accumulator* best = work.attempts[0];
  for (Accumulator* acc : work.attempts) {
    if (acc->taskCount() >= best->taskCount()) best = acc;
  }
  const std::vector<Node*> nodes = placement::nodes_of(step);
  const int node_count = static_cast<int>(nodes.size()) < best->max_nodes ? static_cast<int>(nodes.size()) : best->max_nodes;

  if (!by_nodes && node_count > 0) {
    // Every attempt wrote the blocked-task counts of its candidates: only the best one's stay.
    std::vector<cmMachine*> named;
    for (Accumulator* acc : work.attempts) {
      UiListCursor c = nullptr;
      for (Machine_Allocation* m = acc->run_list[0].next(c); m != nullptr; m = acc->run_list[0].next(c)) {
        if (m->machine != nullptr && std::find(named.begin(), named.end(), m->machine) == named.end()) {
          named.push_back(m->machine);
        }
      }
    }
    for (cmMachine* machine : named) set_blocked_tasks(machine, 0);
    UiListCursor c = nullptr;
    for (Machine_Allocation* m = best->run_list[0].next(c); m != nullptr; m = best->run_list[0].next(c)) {
      if (m->machine != nullptr) set_blocked_tasks(m->machine, m->num_tasks);
    }
  }

  dprintfx(D_NEGOTIATE, 0, "Step %s can't start. Reserve nodes\n", id);
  for (int i = 0; i < node_count; ++i) {
    dprintfx(D_NEGOTIATE, 0, "Step %s min nodes is %d, busy slots # is %d\n", id, nodes[i]->min_instances,
             best->num_slots[i]);
  }
  if ((step->flags & kNoReservation) != 0) return 1;

  // The tasks of one block of slots (a blocked step).
  const long long block =
      by_nodes ? 1 : (vars->blocking_kind == StepVars::BLOCKING_UNLIMITED ? 1 : static_cast<long long>(vars->blocking_factor));
  const long long tasks = best->taskCount();
  for (int i = 0; i < node_count; ++i) {
    const long long wanted = nodes[i]->min_instances;
    if (by_nodes) {
      if (wanted > static_cast<long long>(best->num_slots[i]) + best->run_list[i].count()) return 1;
    } else if (block < 1 || wanted > tasks + block * best->num_slots[i]) {
      // A factor below 1 gives no blocks at all (the placements refuse such a step).
      dprintfx(D_NEGOTIATE, 0,
               "Cannot reserve nodes, assigned tasks = %d, future block slots = %d, blocking_factor = %d, total tasks = %d\n",
               best->taskCount(), best->num_slots[i], static_cast<int>(block), nodes[i]->min_instances);
      return 1;
    }
  }

  dprintfx(D_FULLDEBUG, 0, "Gang::schedule_top_dog: attempt to reserve machines for step %s with scheduling rc=%d\n", id,
           result);
  backfill->mpl = result == -1 ? best->mpl_id : -1;
  const bool geometry = step->task_geometry.length() > 0;
  auto node_index = [&](int statement) {
    return geometry && statement < step->node_order().size() ? step->node_order()[statement] : statement;
  };
  // What node i still needs: machines (by nodes) or blocks of slots.
  auto still_needed = [&](int i) -> int {
    if (by_nodes) return nodes[i]->min_instances - best->run_list[i].count();
    return clamped((static_cast<long long>(nodes[i]->min_instances) - tasks) / block);
  };
  for (int n = 0; n < node_count; ++n) {
    const int i = node_index(n);
    if (i < 0 || i >= node_count) continue;
    const int workers = still_needed(i);
    if (!by_nodes) {
      dprintfx(D_NEGOTIATE, 0, "Workers needed: %d (%d blocks of %d slots)\n", workers, workers, static_cast<int>(block));
    }
    if (reserving_nodes(backfill, i, best->slots[i], 0, workers) < 0) return 1;
    for (int m = n + 1; m < node_count; ++m) {
      const int j = node_index(m);
      if (j < 0 || j >= node_count || j == i) continue;
      int taken = 0;
      for (Slot* s = best->slots[i]; s != nullptr && taken < workers; s = s->next, ++taken) {
        dprintfx(D_NEGOTIATE, 0,
                 "Going to to delete slots of subsequent nodes; current node # is %d, nodes needed is %d, node stmt "
                 "processed is %d\n",
                 i, workers, j);
        Slot::find_delete(&best->slots[j], s->machine);
      }
    }
  }

  auto reserve = [&](cmMachine* machine, Node* node) {
    if (machine == nullptr || reserved.test(machine->index)) return;
    reserved += machine->index;
    resource_at_delay_time(backfill, machine, node);
  };
  for (int i = 0; i < node_count; ++i) {
    const int needed = still_needed(i);
    if (by_nodes) {
      dprintfx(D_NEGOTIATE, 0, "Step %s delay start time is %d; additional nodes req'd %d, available nodes %d \n", id,
               backfill->delay_time, needed, best->run_list[i].count());
    } else {
      dprintfx(D_NEGOTIATE, 0, "Step %s delay start time is %d; additional blocks req'd %d, available task slots %d \n",
               id, backfill->delay_time, needed, best->taskCount());
    }
    UiListCursor c = nullptr;
    for (Machine_Allocation* m = best->run_list[i].next(c); m != nullptr; m = best->run_list[i].next(c)) {
      reserve(m->machine, nodes[i]);
    }
    int taken = 0;
    for (Slot* s = best->slots[i]; s != nullptr && taken < needed; s = s->next, ++taken) reserve(s->machine, nodes[i]);
  }

  for (Accumulator* acc : work.attempts) {
    for (int i = 0; i < acc->max_nodes; ++i) {
      if (acc->slots[i] != nullptr) acc->slots[i]->delete_list();
      acc->slots[i] = nullptr;
      acc->num_slots[i] = 0;
    }
  }
  dprintfx(D_FULLDEBUG, 0, "Gang::schedule_top_dog: check if need to reserve machines for step %s by mpl %d\n", id,
           backfill->mpl);
  if (backfill->mpl == 0 || backfill->mpl == 1) reserving_nodes_mpl(backfill, &reserved, backfill->mpl);
  return -1;
}
