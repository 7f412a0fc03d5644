// NodeSchedule: one machine's row of a gang-scheduling matrix, a grid of time-slice cells per
// starter slot (a CPU of the schedule). A cell holds the step that runs in that slot during that
// slice, with the value the gang scheduler keeps beside it (the step's execution factor).
//
// It serves the central manager's own bookkeeping (cmMachine::node_schedule) and the matrices that
// copy a machine's row (GangSchedulingMatrix::addNode). It travels nowhere (encode writes no items;
// sub_type 104). A cell of the machine's own schedule holds no reference on its step: whoever fills
// a cell empties it before the step goes (cmMachine::releaseGangMatrixSlot). A copy outlives the
// steps, so it keeps each cell's step id and value but no step pointer (its cells' step is null).
//
// Owner and lock: the holder of the schedule (a reference: the machine's cmMachine::node_schedule,
// or the matrix that holds the copy); the machine lock guards the machine's cells, a matrix's
// copies are written before the matrix is shared.
#ifndef QM_NODESCHEDULE_H
#define QM_NODESCHEDULE_H

#include <vector>

#include "qm/Context.h"
#include "qm/String.h"

class Step;

class NodeSchedule : public Context {
 public:
  // One cell: the step (null when the cell is empty, and always in a copy), its id (empty when the
  // cell is empty) and its value.
  struct TimeSlice {
    Step* step = nullptr;
    string step_id;
    int value = 0;
  };

  NodeSchedule() = default;
  // A copy of the cells: the step ids and values, no step pointers; the copy has no references.
  NodeSchedule(const NodeSchedule& other);
  NodeSchedule& operator=(const NodeSchedule&) = delete;
  ~NodeSchedule() override = default;

  int sub_type() override { return 104; }
  using Context::type_name;
  const char* type_name() const override { return "NodeSchedule"; }

  // Fills the cell of the starter slot cpu in the slice with the step and value (a null step
  // empties it); the slot gets as many slices as the slice needs. Negative indexes change nothing.
  void setTimeSlice(Step* step, int value, int slice, int cpu);
  // Fills the cell as a copy holds it: the step's id and value, no step pointer. Same growth and
  // bounds as setTimeSlice.
  void setCell(int cpu, int slice, const string& step_id, int value);
  // 0 with the cell in result when the slot has that slice; -1 (result left alone) when not.
  int getTimeSlice(int cpu, int slice, TimeSlice& result) const;
  // The cell itself (valid until the schedule changes), or null when the slot lacks that slice.
  const TimeSlice* cellAt(int cpu, int slice) const;
  // The slices of the starter slot (0 for a slot the schedule does not have).
  int getTimeSliceCount(int cpu) const;
  // Takes the slice out of every starter slot that has it; the later slices move down by one.
  void removeSlice(int slice);
  // The starter slots the schedule has cells for.
  int getStarterSlotCount() const { return static_cast<int>(slots_.size()); }

 private:
  std::vector<std::vector<TimeSlice>> slots_;
};

#endif
