// The backfill scheduler's placements now of a step that asks for tasks rather than machines: by
// blocking factor and by packing (every task on the first node, one allocation per machine with
// its task count) and by task geometry (one machine per group, the largest groups first), on the
// shared walk and tests of cm/PlacementWalk.h.
//
// Locks: the caller holds the pass's locks and the step's write lock; the walk takes one machine
// lock at a time.
#include <algorithm>
#include <memory>
#include <vector>

#include "ClassRec.h"
#include "Hard.h"
#include "PlacementWalk.h"
#include "SchedStructs.h"
#include "cm.h"
#include "cmReservation.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/Node.h"
#include "qm/StepScheduleResult.h"
#include "qm/StepVars.h"

namespace {

using placement::nodes_of;
using placement::StepReservation;

const char kByBlocking[] =
    "int Hard::schedule_by_blocking(cmStep*, Accumulator*, long long unsigned int, Backfill*, UiList<Backfill>*, int)";
const char kByPacking[] =
    "int Hard::schedule_by_packing(cmStep*, Accumulator*, long long unsigned int, Backfill*, UiList<Backfill>*, int)";
const char kByGeometry[] =
    "int Hard::schedule_by_task_geometry(cmStep*, Accumulator*, long long unsigned int, Backfill*, "
    "UiList<Backfill>*, int)";
const char kTaskInstances[] = "satisfied task instances";



// A step with no first map, or a null one, qualifies no machine, so each placement here then ends
// without a single allocation.
bool in_first_map(cmStep* step, cmMachine* machine) {
  return step->vector_map.size() > 0 && step->vector_map[0] != nullptr && step->vector_map[0]->test(machine->index);
}

// The step's max_machine_tasks entry of the machine (mode 1's free task slots).
int listed_machine_tasks(cmStep* step, cmMachine* machine) {
  // An index past the end of the list counts as 0 free slots, which makes the placements pass over
  // that machine.
  return machine->index < step->max_machine_tasks().size() ? step->max_machine_tasks()[machine->index] : 0;
}

bool master_required(cmStep* step) {
  return step->class_rec != nullptr && (step->class_rec->flags & ClassRec::CLASS_STANZA_FLAG) != 0;
}

struct ScrubUsages {
  void operator()(Machine_Allocation* allocation) { allocation->scrubUsages(); }
};

// The end of a placement by tasks: 0 when every task found a slot (each allocation then keeps the
// usages of its own tasks only), else -1 with the 709 record of the satisfied task instances.
int tasks_placed(StepScheduleResult* result, const char* method, const char* id, Accumulator* acc, int total) {
  // acc->worker counts the tasks still without a slot. With 10 tasks in all and 3 left over, the
  // failure record says 7 of 10. On failure the allocations already made stay in the run list and
  // their usages are not scrubbed.
  if (acc->worker <= 0) {
    dprintfx(D_NEGOTIATE, 0, "%s: Step %s can start\n", method, id);
    ScrubUsages scrub;
    acc->traverseMachineAllocations(scrub);
    return 0;
  }
  dprintfx(D_NEGOTIATE, 0, "%s: Step %s cannot start\n", method, id);
  placement::store_not_enough(result, kTaskInstances, id, total - acc->worker, total);
  return -1;
}

}  // namespace

// --- By blocking factor ----------------------------------------------------------------------------

int Hard::schedule_by_blocking(cmStep* step, Accumulator* acc, uint64_t fabric, Backfill*,
                               UiList<Backfill>* backfill_list, int mode) {
  const char* id = step->id().chars();
  const std::vector<Node*> nodes = nodes_of(step);
  // A step without node requirements fails here with no record stored in the schedule result.
  if (nodes.empty()) return -1;
  Node* first = nodes[0];
  // For placement by tasks, min_instances of the first node requirement is the number of tasks to
  // place; other node requirements are not looked at.
  const int total = first->min_instances;
  // The machine table: one entry per machine index, for this call.
  std::vector<Machine_Allocation> table(static_cast<size_t>(std::max(NumberOfBits, 0)));
  // The run-list allocation of each machine index, once it has one.
  std::vector<Machine_Allocation*> placed(table.size(), nullptr);
  // No master is placed separately here, and worker counts tasks still to place rather than
  // machines.
  acc->master = 0;
  acc->worker = total;
  // A factor below 1 (a schedd may send one) places as factor 1.
  int factor = std::max(step->stepVars()->blocking_factor, 1);
  // The tasks that do not fill a whole block. 10 tasks with factor 4 make two blocks and a
  // remainder of 2, which the passes below try to put on top of a whole block on one machine.
  int remainder = total % factor;
  dprintfx(D_NEGOTIATE, 0, "schedule_by_blocking: Step %s has blocking factor = %d, tasks = %d, remainder=%d\n", id,
           factor, total, remainder);

  placement::reset_resource_requirements(step, true);
  {
    // The reservation is held for the measuring walk and all the assigning walks, so both test
    // machines against the same one; the enclosing block ends its life before the result is
    // reported.
    StepReservation reservation(step, mode);
    // The first walk measures and places nothing: it fills the table with the free task slots of
    // each machine. Returning true moves the walk on to the next machine.
    placement::walk_machines(mode, kByBlocking, schedule_result_, [&](cmMachine* machine) {
      placement::set_adapter_fabric(machine, fabric);
      const int i = machine->index;
      if (i < 0 || i >= static_cast<int>(table.size())) return true;
      Machine_Allocation& entry = table[static_cast<size_t>(i)];
      // The entry is set to zero slots before the tests, so a machine that fails one of them keeps
      // max_tasks 0 and can get neither a block nor the remainder later.
      entry.machine = machine;
      entry.max_tasks = 0;
      entry.num_tasks = 0;
      // Mode 1 skips check_machine, as it also takes its slot counts from the step's own list
      // instead of computing them.
      if (!in_first_map(step, machine) || !placement::in_reservation(reservation.get(), machine, false) ||
          (mode != 1 && check_machine(step, machine) != 0)) {
        return true;
      }
      const int free = mode == 1 ? listed_machine_tasks(step, machine)
                                 : get_free_machine_slots(step, first, &entry, backfill_list);
      entry.max_tasks = free;
      if (schedule_result_ != nullptr) schedule_result_->storeMachineTasksMet(free);
      dprintfx(D_NEGOTIATE | D_RESERVATION, 0, "AR: schedule_by_blocking: Machine %s [%d] has %d free task slots\n",
               machine->name().chars(), i, free);
      return true;
    });

    // Starts at 1 just to enter the loop. After that it counts the machines served in a pass, and
    // a pass that serves none ends the search, since another one would find the same room.
    int blocks = 1;
    while (blocks > 0 && acc->worker > 0) {
      blocks = 0;
      // One pass offers each machine at most one block, plus possibly the remainder, so tasks are
      // dealt out in turns rather than filling the first machine. With factor 4, two machines of 8
      // slots and 16 tasks, each gets 4 in the first pass and 4 in the second.
      placement::walk_machines(mode, kByBlocking, nullptr, [&](cmMachine* machine) {
        const int i = machine->index;
        const char* name = machine->name().chars();
        if (!in_first_map(step, machine) || i < 0 || i >= static_cast<int>(table.size())) return true;
        if (!placement::in_reservation(reservation.get(), machine, true)) return true;
        if (placement::overlaps_reservation(step, machine, mode, "schedule_by_blocking")) return true;
        Machine_Allocation& entry = table[static_cast<size_t>(i)];
        // Shrinks the block for good once fewer tasks than a block are left, so a remainder that
        // no machine could take earlier becomes a last short block. With 10 tasks, factor 4 and
        // machines of 4 and 8 slots, the first pass gives 4 and 4; the factor then drops to 2 and
        // the second machine takes the last 2.
        factor = std::min(factor, acc->worker);
        const int block = factor;
        dprintfx(D_NEGOTIATE, 0,
                 "schedule_by_blocking : Consider machine %s, index = %d, max_tasks = %d, tasks assigned = %d, "
                 "blocking_factor = %d, remainder = %d\n",
                 name, i, entry.max_tasks, entry.num_tasks, block, remainder);
        int give = 0;
        const int to_place = acc->worker;
        const int room = entry.max_tasks - entry.num_tasks;
        // The remainder goes to a machine whose slots beyond whole blocks can hold it, so it costs
        // no block. With 10 tasks, factor 4 and 6 slots, 6 % 4 = 2 holds the remainder of 2, and
        // the machine takes 2 + 4 = 6. Requiring more tasks than one block ensures that remainder
        // and block together never exceed what is left to place.
        if (remainder >= 1 && to_place > block && remainder <= entry.max_tasks % block) {
          dprintfx(D_NEGOTIATE, 0, "schedule_by_blocking : Assigning remainder block of %d tasks to machine %s, index = %d\n",
                   remainder, name, i);
          give = remainder;
          // Cleared so that the remainder is handed out once.
          remainder = 0;
        }
        // Testing the block against room alone is enough even when the remainder was just added:
        // num_tasks is still a multiple of the block here, and the remainder fits in the slots
        // past the last whole block.
        if (block <= to_place && block <= room) give += block;
        if (give == 0) return true;
        // The table entry keeps the machine's running total, from which the next pass works out
        // its room.
        entry.num_tasks += give;
        // A reference, so that the first assignment below also records the new allocation for
        // later passes.
        Machine_Allocation*& allocation = placed[static_cast<size_t>(i)];
        if (allocation != nullptr) {
          // A later block raises the count of the allocation already in the run list, so a machine
          // appears there once however many blocks it gets.
          allocation->num_tasks += give;
          dprintfx(D_NEGOTIATE, 0, "schedule_by_blocking: Subsequent block assignment of %d more tasks of Step %s to machine %s\n",
                   give, id, name);
        } else {
          allocation = placement::new_allocation(machine);
          *allocation = entry;
          // The copied entry holds the machine's measured state; the task count is then set to
          // this first assignment.
          allocation->num_tasks = give;
          acc->run_list[0].insert_last(allocation);
          dprintfx(D_NEGOTIATE, 0, "schedule_by_blocking: First block assignment of %d tasks of Step %s to machine %s\n",
                   give, id, name);
        }
        acc->incrementTaskCount(give);
        acc->worker -= give;
        blocks += 1;
        dprintfx(D_NEGOTIATE, 0, "Machine %s[%d] assigned %d tasks, machine_total = %d, tasks remaining = %d\n", name, i,
                 give, allocation->num_tasks, acc->worker);
        // Ends the walk as soon as the last task is placed.
        return acc->worker > 0;
      });
    }
  }

  return tasks_placed(schedule_result_, "schedule_by_blocking", id, acc, total);
}

// --- By packing --------------------------------------------------------------------------------------

int Hard::schedule_by_packing(cmStep* step, Accumulator* acc, uint64_t fabric, Backfill*,
                              UiList<Backfill>* backfill_list, int mode) {
  const char* id = step->id().chars();
  const std::vector<Node*> nodes = nodes_of(step);
  if (nodes.empty()) return -1;
  Node* first = nodes[0];
  const int total = first->min_instances;
  // The records in walk order; sorted by descending free slots once the walk is done.
  std::vector<Machine_Tasks*> found;

  placement::reset_resource_requirements(step, true);
  {
    StepReservation reservation(step, mode);
    placement::walk_machines(mode, kByPacking, schedule_result_, [&](cmMachine* machine) {
      placement::set_adapter_fabric(machine, fabric);
      // Overlap is tested before the slots are measured, so a machine ruled out by a reservation
      // is not counted in the tasks-met record.
      if (placement::overlaps_reservation(step, machine, mode, "schedule_by_packing")) return true;
      if (!in_first_map(step, machine) || !placement::in_reservation(reservation.get(), machine, false) ||
          (mode != 1 && check_machine(step, machine) != 0)) {
        return true;
      }
      placement::set_adapter_fabric(machine, fabric);
      // Held by a unique_ptr so that the early return for a machine without free slots frees it.
      std::unique_ptr<Machine_Allocation> allocation(placement::new_allocation(machine));
      const int free = mode == 1 ? listed_machine_tasks(step, machine)
                                 : get_free_machine_slots(step, first, allocation.get(), backfill_list);
      if (schedule_result_ != nullptr) schedule_result_->storeMachineTasksMet(free);
      dprintfx(D_NEGOTIATE | D_RESERVATION, 0, "AR: schedule_by_packing: Machine %s [%d] has %d free task slots\n",
               machine->name().chars(), machine->index, free);
      if (free < 1) return true;
      Machine_Tasks* record = new Machine_Tasks;
      record->free_slots = free;
      // Ownership passes to the record, which keeps the allocation until the assignment loop takes
      // it over.
      record->allocation = allocation.release();
      found.push_back(record);
      return true;
    });
  }
  // The order Machine_Tasks::order_insert gives (ties keep the walk order), in M log M.
  std::stable_sort(found.begin(), found.end(),
                   [](const Machine_Tasks* a, const Machine_Tasks* b) { return a->free_slots > b->free_slots; });
  Machine_Tasks* list = nullptr;
  // The list is linked from the back, so its head is the machine with the most free slots.
  for (auto record = found.rbegin(); record != found.rend(); ++record) {
    (*record)->next = list;
    list = *record;
  }

  acc->master = 0;
  acc->worker = total;
  // Fills each machine as far as possible before going to the next, which keeps the number of
  // machines low. With 10 tasks and 6, 8 and 3 free slots, the order is 8, 6, 3: the first gets 8,
  // the second 2, and the third stays unused.
  for (Machine_Tasks* record = list; record != nullptr && acc->worker > 0; record = record->next) {
    const int give = std::min(record->free_slots, acc->worker);
    Machine_Allocation* allocation = record->allocation;
    // Detached from the record before it enters the run list, so that discarding the records at
    // the end does not touch an allocation in use.
    record->allocation = nullptr;
    allocation->num_tasks = give;
    acc->incrementTaskCount(give);
    acc->run_list[0].insert_last(allocation);
    acc->worker -= give;
    dprintfx(D_NEGOTIATE, 0, "Machine %s[%d] assigned %d tasks, tasks remaining = %d\n", allocation->machine->name().chars(),
             allocation->machine->index, give, acc->worker);
  }
  // Discards all records, including those of machines that were not needed; this has to come after
  // the assignment loop, which still walks the list.
  if (list != nullptr) list->delete_list();
  return tasks_placed(schedule_result_, "schedule_by_packing", id, acc, total);
}

// --- By task geometry ------------------------------------------------------------------------------
// Row r is the node requirement step->node_order[r]; the set-aside machines of the whole step wait
// in the non_pref_list of node requirement 0.

namespace {

// Translates rows into node requirement numbers. Each method below builds its own copy from the
// same step, so row numbers kept in the accumulator between calls mean the same thing everywhere.
struct GeometryRows {
  explicit GeometryRows(cmStep* step) : nodes(nodes_of(step)), master(master_required(step)) {
    const int count = std::min(static_cast<int>(nodes.size()), step->node_order().size());
    for (int r = 0; r < count; ++r) {
      const int n = step->node_order()[r];
      // Numbers out of range are left out, so an entry of order can index nodes without another
      // check.
      if (n >= 0 && n < static_cast<int>(nodes.size())) order.push_back(n);
    }
  }
  int rows() const { return static_cast<int>(order.size()); }
  // Whether row r is the master's, which a required master keeps out of the filling from the top.
  bool masters_row(int r) const { return master && order[static_cast<size_t>(r)] == 0; }

  std::vector<Node*> nodes;
  std::vector<int> order;
  bool master;
};

// The topmost row the machine qualifies for. Rows run from the largest group down, so a machine
// with value 2 may fill row 2 and those after it but not rows 0 and 1. A machine past the end of
// the list gets -1, which bars it from no row.
int qualified_row(cmStep* step, cmMachine* machine) {
  return machine->index < step->geometry_slots().size() ? step->geometry_slots()[machine->index] : -1;
}

}  // namespace

// Offers the machines one by one to check_all_nodes until the groups are all placed, and falls
// back on machines set aside for lack of preference if the walk ends first. The progress lives in
// the accumulator: top_row is the row to be filled next, worker and master count the machines
// still needed of each kind.
int Hard::schedule_by_task_geometry(cmStep* step, Accumulator* acc, uint64_t fabric, Backfill* backfill,
                                    UiList<Backfill>* backfill_list, int mode) {
  const char* id = step->id().chars();
  const GeometryRows rows(step);
  const int node_count = std::min(static_cast<int>(rows.nodes.size()), acc->max_nodes);
  acc->top_row = 0;
  acc->worker = node_count;
  if (rows.master) {
    acc->master = 1;
    // The master takes one of the machines, so 4 node requirements with a required master leave 3
    // workers.
    acc->worker -= 1;
    // If the master's row comes first, the filling from the top starts at the row below it.
    if (rows.rows() > 0 && rows.order[0] == 0) acc->top_row = 1;
  } else {
    acc->master = 0;
  }
  // Counts master and workers together; it is passed by reference through check_all_nodes and
  // move_top_row_down, which lower it with each machine placed.
  int nodes_to_go = node_count;

  QmConfig::this_cluster->initFuture();
  placement::reset_resource_requirements(step, false);
  bool complete = false;
  {
    StepReservation reservation(step, mode);
    placement::walk_machines(mode, kByGeometry, schedule_result_, [&](cmMachine* machine) {
      dprintfx(D_NEGOTIATE, 0,
               "schedule_by_task_geometry:Step %s is looking at Machine %s, master %d, workers %d, virt preempt cnt=%d\n",
               id, machine->name().chars(), acc->master, acc->worker, machine->virtuallyPreemptedStepCount);
      if (placement::overlaps_reservation(step, machine, mode, "schedule_by_task_geometry")) return true;
      const bool master_only = machine->has_flag(cmMachine::MASTER_NODE_EXCLUSIVE);
      // Skips a machine whose kind is no longer needed: an exclusive master machine serves just
      // the master, and the others serve just the workers.
      if ((master_only && acc->master == 0) || (!master_only && acc->worker == 0)) return true;
      if (!in_first_map(step, machine)) return true;
      if (!placement::in_reservation(reservation.get(), machine, true)) return true;
      placement::set_adapter_fabric(machine, fabric);
      complete = check_all_nodes(step, acc, backfill, backfill_list, machine, nodes_to_go, mode) == 1;
      return !complete;
    });
  }
  // Tried once the walk is over, so preferred machines had their chance first. It cannot supply a
  // master, hence the test that none is still missing.
  if (!complete && acc->master == 0 && placement::has_preferences(step)) {
    complete = preference_nodes_for_tg(backfill, step, acc) == 0;
  }
  return complete ? 0 : -1;
}

// Tries one machine against the rows from the top and uses it for the first that accepts it: it is
// placed, set aside as not preferred, or kept as a spare for a lower row. Returns 1 once the whole
// step is placed, else 0 to ask for the next machine.
int Hard::check_all_nodes(cmStep* step, Accumulator* acc, Backfill* backfill, UiList<Backfill>*, cmMachine* machine,
                          int& nodes_to_go, int mode) {
  const char* id = step->id().chars();
  const char* name = machine->name().chars();
  const GeometryRows rows(step);
  dprintfx(D_NEGOTIATE, 0, "Check_all_nodes: Machine %s, step %s, top row %d\n", name, id, acc->top_row);
  const bool preferences = placement::has_preferences(step);
  int prefer = 0;
  if (preferences) {
    prefer = placement::evaluate_preferences(step, machine);
    dprintfx(D_NEGOTIATE, 0, "Step %s has preferences %s, prefer = %d \n", id, rows.nodes[0]->preferences.chars(), prefer);
  }
  const bool master_only = machine->has_flag(cmMachine::MASTER_NODE_EXCLUSIVE);
  const int qualified = qualified_row(step, machine);
  for (int r = 0; r < rows.rows(); ++r) {
    const int n = rows.order[static_cast<size_t>(r)];
    if (n >= acc->max_nodes) continue;
    Node* node = rows.nodes[static_cast<size_t>(n)];
    // The row already has its machines.
    if (acc->run_list[n].count() >= node->max_instances) {
      dprintfx(D_NEGOTIATE, 0, "Check_all_nodes: Runlist for n %d = max instance %d\n", n, node->max_instances);
      continue;
    }
    // With a required master, node requirement 0 belongs to the exclusive master machines: they
    // serve nothing else, and ordinary machines stay out of it.
    if ((!master_only && rows.master && n == 0) || (master_only && n != 0)) continue;
    dprintfx(D_NEGOTIATE, 0, "Check_all_nodes: Machine %s, step %s, node qualified %d, seq %d \n", name, id, qualified, r);
    if (qualified > r) continue;
    dprintfx(D_NEGOTIATE, 0, "Check_all_nodes: Machine %d is in [%d] bit map for step %s and index is %d\n",
             machine->index, n, id, qualified);
    Machine_Allocation* allocation = placement::new_allocation(machine);
    if (mode != 1) {
      // Lacking resources rules out this row alone, so a later row with a smaller group may still
      // accept the machine. A failed check_machine further down concerns the machine itself and
      // ends the search.
      if (check_resources(node, allocation) != 0) {
        delete allocation;
        continue;
      }
      if (check_machine(step, machine) != 0) {
        delete allocation;
        return 0;
      }
    }
    dprintfx(D_NEGOTIATE, 0, "Check_all_nodes: Machine %d is reserved for step %s node %d, master %d, worker %d, seq %d\n",
             machine->index, id, n, acc->master, acc->worker, r);
    // The machine fits, but not the row to be filled next. It waits as a slot for that lower row;
    // slots hold the machine and not an allocation, so the one made here is freed.
    if (r != acc->top_row && !master_only) {
      process_secondary_nodes(step, acc, backfill, machine, prefer, r);
      delete allocation;
      return 0;
    }
    if (preferences && !master_only && prefer == 0) {
      // The machine could fill the top row but is not preferred. The row stays open for a
      // preferred machine later in the walk, and machine_row remembers from which row down this
      // one can serve if preference_nodes_for_tg needs it.
      acc->non_pref_list[0].insert_last(allocation);
      acc->machine_row[machine->index] = r;
      dprintfx(D_NEGOTIATE, 0,
               "Check_all_nodes: Step %s has preference - machine %s is saved in non pref. list, seq %d, list size %d\n",
               id, name, r, acc->non_pref_list[0].count());
      return 0;
    }
    nodes_to_go -= 1;
    if (master_only) {
      acc->run_list[n].insert_first(allocation);
      acc->master -= 1;
    } else {
      // Filling the top row moves top_row on before move_top_row_down runs, because that method
      // starts from the new top row. The tasks counted are those of the group's first initiator
      // count.
      acc->run_list[n].insert_last(allocation);
      acc->incrementTaskCount(node->initiatorCount(0));
      acc->top_row = r + 1;
      acc->worker -= 1;
    }
    // Tested before the move down, so a finished step does not take further machines from the
    // slots.
    if (acc->master == 0 && nodes_to_go == 0) return 1;
    // A newly filled top row may let waiting spares move in at once; a placed master changes no
    // row and needs no such step.
    return master_only ? 0 : move_top_row_down(step, acc, backfill, nodes_to_go);
  }
  return 0;
}

// Queues a machine as a spare for the rows from the given one down, stopping after the first row
// that had no ready spare. If row 1 already has one and row 2 has none, a machine for row 1 is
// added to both and row 3 is left alone.
int Hard::process_secondary_nodes(cmStep* step, Accumulator* acc, Backfill*, cmMachine* machine, int prefer, int row) {
  const char* id = step->id().chars();
  const GeometryRows rows(step);
  dprintfx(D_NEGOTIATE, 0, "Process_secondary_nodes: Step %s, master %d, worker %d, seq %d, top row %d, prefer %d\n", id,
           acc->master, acc->worker, row, acc->top_row, prefer);
  for (int s = row; s < rows.rows(); ++s) {
    const int n = rows.order[static_cast<size_t>(s)];
    if (n >= acc->max_nodes || rows.masters_row(s)) continue;
    Slot* slot = new Slot(machine->index, machine, 0);
    slot->prefer = prefer;
    // Read before the insertion, since afterwards the list is never empty. A head with a nonzero
    // time counts as no spare.
    const bool was_open = acc->slots[n] == nullptr || acc->slots[n]->time != 0;
    slot->order_insert(&acc->slots[n]);
    acc->num_slots[n] += 1;
    // A row keeps at most as many spares as there are rows from the top row down to it: with top
    // row 1, row 3 keeps 3. The return value is the number dropped and corrects num_slots.
    const int dropped = Slot::within_bound(&acc->slots[n], s - acc->top_row + 1);
    acc->num_slots[n] -= dropped;
    dprintfx(D_NEGOTIATE, 0, "Process_secondary_nodes: Step %s, n %d, r %d, num_slot %d, seq %d, top row %d\n", id, n,
             dropped, acc->num_slots[n], s + 1, acc->top_row);
    if (was_open) break;
  }
  return 0;
}

// Fills rows from top_row down with their waiting spares until one has none ready. If row 0 has
// just been filled and rows 1 and 2 have spares but row 3 has none, rows 1 and 2 are placed and
// top_row ends at 3. Returns 1 when that completes the step.
int Hard::move_top_row_down(cmStep* step, Accumulator* acc, Backfill*, int& nodes_to_go) {
  const char* id = step->id().chars();
  const GeometryRows rows(step);
  dprintfx(D_NEGOTIATE, 0, "Move_top_row_down: Step %s, master %d, worker %d, top row %d\n", id, acc->master, acc->worker,
           acc->top_row);
  const bool preferences = placement::has_preferences(step);
  for (int r = acc->top_row; r < rows.rows(); ++r) {
    const int n = rows.order[static_cast<size_t>(r)];
    if (n >= acc->max_nodes) return 0;
    if (rows.masters_row(r)) {
      // The master's row is passed over without counting as a placement; top_row must still move
      // past it, or no later machine could match the top row.
      acc->top_row = r + 1;
      continue;
    }
    Slot* slot = acc->slots[n];
    // Rows are filled strictly in order, so a row without a ready spare stops the descent and
    // becomes the row the next machine has to fit.
    if (slot == nullptr || slot->time != 0) return 0;
    if (preferences && slot->prefer == 0) {
      acc->non_pref_list[0].insert_last(placement::new_allocation(slot->machine));
      acc->machine_row[slot->machine->index] = r;
      dprintfx(D_NEGOTIATE, 0,
               "Move_top_row_down: Step %s has preference - machine %s is saved in non pref. list, list size %d, more "
               "%d, m %d\n",
               id, slot->machine->name().chars(), acc->non_pref_list[0].count(), r, n);
      return 0;
    }
    acc->run_list[n].insert_last(placement::new_allocation(slot->machine));
    acc->incrementTaskCount(rows.nodes[static_cast<size_t>(n)]->initiatorCount(0));
    // Keeps top_row equal to the next row of the loop.
    acc->top_row += 1;
    acc->worker -= 1;
    nodes_to_go -= 1;
    dprintfx(D_NEGOTIATE, 0,
             "Move_top_row_down: Moving one row down  - Step %s node %d, master %d, worker %d, nodes_to_go %d, more %d, "
             "top row %d\n",
             id, n, acc->master, acc->worker, nodes_to_go, r, acc->top_row);
    if (acc->master == 0 && nodes_to_go == 0) return 1;
  }
  return 0;
}

// Last attempt for a step with preferences: goes through the rows again and fills the short ones
// from the spares or from the set-aside machines. Returns 0 when each node requirement counted has
// exactly its minimum of machines, else -1.
int Hard::preference_nodes_for_tg(Backfill*, cmStep* step, Accumulator* acc) {
  const char* id = step->id().chars();
  const GeometryRows rows(step);
  // Starts again from the full number, as the rows already filled during the walk are counted off
  // in the loop too.
  int nodes_to_go = std::min(static_cast<int>(rows.nodes.size()), acc->max_nodes);
  bool slots_usable = true;
  dprintfx(D_NEGOTIATE, 0, "preference_nodes_for_tg: - Step %s, nodes_to_go %d\n", id, nodes_to_go);
  UiList<Machine_Allocation>& set_aside = acc->non_pref_list[0];
  for (int r = 0; r < rows.rows() && nodes_to_go >= 1; ++r) {
    const int n = rows.order[static_cast<size_t>(r)];
    if (n >= acc->max_nodes) continue;
    Node* node = rows.nodes[static_cast<size_t>(n)];
    const int tasks = node->initiatorCount(0);
    UiList<Machine_Allocation>& run_list = acc->run_list[n];
    if (run_list.count() < node->min_instances) {
      dprintfx(D_NEGOTIATE, 0, "preference_nodes_for_tg: - Step %s, seq %d, n %d, nodes_to_go %d, non_pref_list size %d\n",
               id, r, n, nodes_to_go, set_aside.count());
      // A ready spare is used before a set-aside machine, as long as no earlier row was left
      // incomplete.
      if (slots_usable && acc->slots[n] != nullptr && acc->slots[n]->time == 0) {
        run_list.insert_last(placement::new_allocation(acc->slots[n]->machine));
        acc->incrementTaskCount(tasks);
        acc->worker -= 1;
        if (run_list.count() == node->min_instances) nodes_to_go -= 1;
        dprintfx(D_NEGOTIATE, 0, "preference_nodes_for_tg : get node from slot - Step %s node %d, worker %d, nodes_to_go %d\n",
                 id, n, acc->worker, nodes_to_go);
        continue;
      }
      // With neither a spare nor a set-aside machine for a short row, nodes_to_go stays above 0
      // and the method fails.
      if (set_aside.count() == 0) break;
      int i = 0;
      UiListCursor cursor = nullptr;
      for (Machine_Allocation* allocation = set_aside.next(cursor); allocation != nullptr;
           allocation = set_aside.next(cursor), ++i) {
        dprintfx(D_NEGOTIATE, 0, "preference_nodes_for_tg: - Step %s, list size %d, i %d, machine %s\n", id,
                 set_aside.count(), i, allocation->machine->name().chars());
        // A machine set aside at row 2 can serve row 2 or a later one, but not row 1, whose group
        // it did not qualify for. The first suitable machine in the order of setting aside is
        // taken.
        if (acc->machine_row[allocation->machine->index] > r) continue;
        // Taken off one list before it joins the other, so the allocation is never in both; the
        // break then leaves the loop without using the cursor again.
        set_aside.delete_elem(allocation, cursor);
        run_list.insert_last(allocation);
        acc->incrementTaskCount(tasks);
        acc->worker -= 1;
        break;
      }
      if (run_list.count() == node->min_instances) {
        nodes_to_go -= 1;
      } else {
        // A row still short here means the step cannot be completed any more by this pass, and
        // later rows stop drawing on the spares.
        slots_usable = false;
      }
    } else if (run_list.count() == node->min_instances) {
      nodes_to_go -= 1;
    } else {
      slots_usable = false;
    }
  }
  return nodes_to_go == 0 ? 0 : -1;
}
