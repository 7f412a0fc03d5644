// NodeSchedule: the cells of a machine's gang-scheduling row.
#include "qm/NodeSchedule.h"

#include <cstddef>

#include "qm/Step.h"

// The copy keeps each cell's step_id and value but not its Step pointer, so it does not depend on
// how long the steps live. The base is constructed afresh, which leaves the source's Context state
// behind.
NodeSchedule::NodeSchedule(const NodeSchedule& other) : Context() {
  slots_ = other.slots_;
  for (std::vector<TimeSlice>& slices : slots_) {
    for (TimeSlice& cell : slices) cell.step = nullptr;
  }
}

// The slice comes before the cpu here, the reverse of setCell and getTimeSlice. Rows grow on
// demand: slice 2 of cpu 3 in an empty schedule makes four rows, of which only the last has cells,
// three of them. No reference is taken on the step.
void NodeSchedule::setTimeSlice(Step* step, int value, int slice, int cpu) {
  if (slice < 0 || cpu < 0) return;
  const size_t slot = static_cast<size_t>(cpu);
  if (slots_.size() <= slot) slots_.resize(slot + 1);
  std::vector<TimeSlice>& slices = slots_[slot];
  if (slices.size() <= static_cast<size_t>(slice)) slices.resize(static_cast<size_t>(slice) + 1);
  TimeSlice& cell = slices[static_cast<size_t>(slice)];
  cell.step = step;
  // A null step blanks the cell, whatever value was passed, but does not shorten the row.
  cell.step_id = step != nullptr ? step->id() : string();
  cell.value = step != nullptr ? value : 0;
}

// Fills a cell from an id alone, for when no Step object is at hand; the value is stored as given.
void NodeSchedule::setCell(int cpu, int slice, const string& step_id, int value) {
  if (slice < 0 || cpu < 0) return;
  const size_t slot = static_cast<size_t>(cpu);
  if (slots_.size() <= slot) slots_.resize(slot + 1);
  std::vector<TimeSlice>& slices = slots_[slot];
  if (slices.size() <= static_cast<size_t>(slice)) slices.resize(static_cast<size_t>(slice) + 1);
  TimeSlice& cell = slices[static_cast<size_t>(slice)];
  cell.step = nullptr;
  cell.step_id = step_id;
  cell.value = value;
}

// Returns 0 with a copy of the cell, or -1 with result left untouched when there is no such cell.
int NodeSchedule::getTimeSlice(int cpu, int slice, TimeSlice& result) const {
  const TimeSlice* cell = cellAt(cpu, slice);
  if (cell == nullptr) return -1;
  result = *cell;
  return 0;
}

// The pointer leads into the row's vector, so a call that grows or removes cells can invalidate
// it.
const NodeSchedule::TimeSlice* NodeSchedule::cellAt(int cpu, int slice) const {
  if (cpu < 0 || slice < 0 || static_cast<size_t>(cpu) >= slots_.size()) return nullptr;
  const std::vector<TimeSlice>& slices = slots_[static_cast<size_t>(cpu)];
  if (static_cast<size_t>(slice) >= slices.size()) return nullptr;
  return &slices[static_cast<size_t>(slice)];
}

int NodeSchedule::getTimeSliceCount(int cpu) const {
  if (cpu < 0 || static_cast<size_t>(cpu) >= slots_.size()) return 0;
  return static_cast<int>(slots_[static_cast<size_t>(cpu)].size());
}

// Later slices move down by one in each row long enough: removing slice 1 from A, B, C leaves A,
// C, with C now at index 1. Shorter rows stay as they are.
void NodeSchedule::removeSlice(int slice) {
  if (slice < 0) return;
  for (std::vector<TimeSlice>& slices : slots_) {
    if (static_cast<size_t>(slice) < slices.size()) slices.erase(slices.begin() + slice);
  }
}
