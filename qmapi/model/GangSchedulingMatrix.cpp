#include "qm/GangSchedulingMatrix.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "ModelItems.h"
#include "qm/CText.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Specifications.h"
#include "qm/Stream.h"
#include "qm/SubTypes.h"

GangSchedulingMatrix::GangSchedulingMatrix() { model_items::makers_registered(); }

GangSchedulingMatrix::GangSchedulingMatrix(int value, long creation_time) : GangSchedulingMatrix() {
  set_slices(value, creation_time);
}

GangSchedulingMatrix::GangSchedulingMatrix(GangSchedulingMatrix& other, int expand) : GangSchedulingMatrix() {
  static const char kLabel[] = "GangSchedulingMatrix::GangSchedulingMatrix(GangSchedulingMatrix&, int)";
  id_ = other.id_;
  ordering_ = other.ordering_;
  commit_time_ = other.commit_time_;
  slice_length_ = other.slice_length_;
  slice_start_ = other.slice_start_;
  cpu_count_ = other.cpu_count_;
  attempt_count_ = other.attempt_count_;
  first_sent_ = other.first_sent_;
  steps_ = other.steps_;
  node_names_ = other.node_names_;
  int longest = 0;
  if (expand == 1) {
    for (const NodeSchedule* schedule : other.node_schedules_) {
      for (int cpu = 0; cpu < schedule->getStarterSlotCount(); ++cpu) {
        if (schedule->getTimeSliceCount(cpu) > longest) longest = schedule->getTimeSliceCount(cpu);
      }
    }
  }
  for (const NodeSchedule* schedule : other.node_schedules_) {
    auto* copy = new NodeSchedule(*schedule);
    copy->get_ref(kLabel);
    if (expand == 1) {
      for (int cpu = 0; cpu < copy->getStarterSlotCount(); ++cpu) {
        const int own = schedule->getTimeSliceCount(cpu);
        for (int slice = own; own > 0 && slice < longest; ++slice) {
          const NodeSchedule::TimeSlice* cell = schedule->cellAt(cpu, slice % own);
          copy->setCell(cpu, slice, cell->step_id, cell->value);
        }
      }
    }
    node_schedules_.push_back(copy);
  }
}

int GangSchedulingMatrix::cpuCount(int node) const {
  if (node < 0 || node >= static_cast<int>(node_schedules_.size())) return 0;
  return node_schedules_[static_cast<size_t>(node)]->getStarterSlotCount();
}

int GangSchedulingMatrix::getTimeSliceCount(int node, int cpu) const {
  if (node < 0 || node >= static_cast<int>(node_schedules_.size())) return 0;
  return node_schedules_[static_cast<size_t>(node)]->getTimeSliceCount(cpu);
}

int GangSchedulingMatrix::getTimeSlice(int node, int cpu, int slice, int& mpl, TimeSlice*& out) const {
  out = nullptr;
  if (node < 0 || node >= static_cast<int>(node_schedules_.size())) return -1;
  const NodeSchedule::TimeSlice* cell = node_schedules_[static_cast<size_t>(node)]->cellAt(cpu, slice);
  if (cell == nullptr) return -1;
  mpl = slice;
  out = new TimeSlice(cell->step_id, slice, cell->value);
  return 0;
}

int GangSchedulingMatrix::compress() {
  int longest = 0;
  for (const NodeSchedule* schedule : node_schedules_) {
    for (int cpu = 0; cpu < schedule->getStarterSlotCount(); ++cpu) {
      if (schedule->getTimeSliceCount(cpu) > longest) longest = schedule->getTimeSliceCount(cpu);
    }
  }
  int moved = 0;
  // From the back, so that a slice's index still names it when the earlier ones are looked at;
  // the last slice has nothing after it to move down.
  for (int slice = longest - 2; slice >= 0; --slice) {
    bool empty = true;
    for (const NodeSchedule* schedule : node_schedules_) {
      for (int cpu = 0; empty && cpu < schedule->getStarterSlotCount(); ++cpu) {
        const NodeSchedule::TimeSlice* cell = schedule->cellAt(cpu, slice);
        if (cell != nullptr && cell->step_id.length() > 0) empty = false;
      }
      if (!empty) break;
    }
    if (!empty) continue;
    for (NodeSchedule* schedule : node_schedules_) schedule->removeSlice(slice);
    moved = 1;
  }
  return moved;
}

int GangSchedulingMatrix::maxExpansionFactor() const {
  int longest = 0;
  for (const NodeSchedule* schedule : node_schedules_) {
    for (int cpu = 0; cpu < schedule->getStarterSlotCount(); ++cpu) {
      if (schedule->getTimeSliceCount(cpu) > longest) longest = schedule->getTimeSliceCount(cpu);
    }
  }
  int factor = 1;
  for (const NodeSchedule* schedule : node_schedules_) {
    for (int cpu = 0; cpu < schedule->getStarterSlotCount(); ++cpu) {
      const int own = schedule->getTimeSliceCount(cpu);
      if (own <= 0) continue;
      const int ratio = (longest + own - 1) / own;
      if (ratio > factor) factor = ratio;
    }
  }
  return factor;
}

void GangSchedulingMatrix::markFirstSent(const string& name) {
  if (!firstSent(name)) first_sent_.insert(name);
}

bool GangSchedulingMatrix::firstSent(const string& name) const {
  for (int i = 0; i < first_sent_.size(); ++i) {
    if (strcmpx(first_sent_[i].chars(), name.chars()) == 0) return true;
  }
  return false;
}

GangSchedulingMatrix::~GangSchedulingMatrix() {
  for (NodeSchedule* schedule : node_schedules_) schedule->rel_ref("GangSchedulingMatrix::~GangSchedulingMatrix()");
}

void GangSchedulingMatrix::addNode(Machine* machine, NodeSchedule*& schedule) {
  static const char kLabel[] = "void GangSchedulingMatrix::addNode(Machine*, NodeSchedule*&)";
  if (machine == nullptr) return;
  NodeSchedule* copy = schedule != nullptr ? new NodeSchedule(*schedule) : new NodeSchedule;
  copy->get_ref(kLabel);
  const string& name = machine->name();
  for (int i = 0; i < node_names_.size(); ++i) {
    if (strcmpx(node_names_[i].chars(), name.chars()) != 0) continue;
    node_schedules_[static_cast<size_t>(i)]->rel_ref(kLabel);
    node_schedules_[static_cast<size_t>(i)] = copy;
    schedule = copy;
    return;
  }
  node_names_.insert(name);
  node_schedules_.push_back(copy);
  schedule = copy;
}

void GangSchedulingMatrix::removeNode(string& name) {
  for (int i = 0; i < node_names_.size(); ++i) {
    if (strcmpx(node_names_[i].chars(), name.chars()) != 0) continue;
    node_schedules_[static_cast<size_t>(i)]->rel_ref("void GangSchedulingMatrix::removeNode(string&)");
    node_schedules_.erase(node_schedules_.begin() + i);
    node_names_.remove(i);
    return;
  }
}

GangSchedulingMatrix::NodeSchedule* GangSchedulingMatrix::getNodeSchedule(const string& name) const {
  for (int i = 0; i < node_names_.size(); ++i) {
    if (strcmpx(node_names_[i].chars(), name.chars()) == 0) return node_schedules_[static_cast<size_t>(i)];
  }
  return nullptr;
}

int GangSchedulingMatrix::sub_type() { return QM_TYPE_GANGSCHEDULINGMATRIX; }

const model_items::FieldTable<GangSchedulingMatrix>& GangSchedulingMatrix::fields() {
  static const model_items::Field<GangSchedulingMatrix> rows[] = {
      QM_MODEL_ID_FIELD(GangSchedulingMatrix, SpecGangMatrixId, id_),
      QM_MODEL_FIELD(GangSchedulingMatrix, SpecGangMatrixOrdering, ordering_),
      QM_MODEL_FIELD(GangSchedulingMatrix, SpecGangMatrixCommitTime, commit_time_),
      QM_MODEL_FIELD(GangSchedulingMatrix, SpecGangMatrixSliceLength, slice_length_),
      QM_MODEL_FIELD(GangSchedulingMatrix, SpecGangMatrixSliceStart, slice_start_),
      QM_MODEL_FIELD(GangSchedulingMatrix, SpecGangMatrixCpuCount, cpu_count_),
      QM_MODEL_FIELD(GangSchedulingMatrix, SpecGangMatrixSteps, steps_),
      QM_MODEL_FIELD(GangSchedulingMatrix, SpecGangMatrixNodes, node_names_),
      QM_MODEL_FIELD(GangSchedulingMatrix, SpecGangMatrixNodeCells, node_cells_),
      QM_MODEL_FIELD(GangSchedulingMatrix, SpecGangMatrixAttemptCount, attempt_count_),
      QM_MODEL_FIELD(GangSchedulingMatrix, SpecGangMatrixFirstSent, first_sent_),
  };
  static const model_items::FieldTable<GangSchedulingMatrix> table(rows, "GangSchedulingMatrix");
  return table;
}

int GangSchedulingMatrix::encode(QmStream& stream) {
  cells_from_schedules();
  return fields().encode(*this, stream);
}

Element* GangSchedulingMatrix::fetch(QM_Specification code) { return fields().fetch(*this, code); }

int GangSchedulingMatrix::do_insert(QM_Specification code, Element* value) {
  fields().insert(*this, code, value);
  if (code == SpecGangMatrixNodes || code == SpecGangMatrixNodeCells) schedules_from_cells();
  return 1;
}

void GangSchedulingMatrix::cells_from_schedules() {
  // The vector grows by the whole count at once: growing by a few slots would copy it over and
  // over for a matrix of thousands of nodes.
  int total = 0;
  for (const NodeSchedule* schedule : node_schedules_) {
    for (int cpu = 0; cpu < schedule->getStarterSlotCount(); ++cpu) total += schedule->getTimeSliceCount(cpu);
  }
  Vector<string> cells(0, total > 5 ? total : 5);
  for (int node = 0; node < node_names_.size(); ++node) {
    const NodeSchedule* schedule = node_schedules_[static_cast<size_t>(node)];
    for (int cpu = 0; cpu < schedule->getStarterSlotCount(); ++cpu) {
      const int slices = schedule->getTimeSliceCount(cpu);
      for (int slice = 0; slice < slices; ++slice) {
        const NodeSchedule::TimeSlice* cell = schedule->cellAt(cpu, slice);
        if (cell->step_id.length() == 0 && slice + 1 < slices) continue;
        cells.insert(string(node) + " " + string(cpu) + " " + string(slice) + " " + string(cell->value) + " " +
                     cell->step_id);
      }
    }
  }
  node_cells_ = cells;
}

void GangSchedulingMatrix::schedules_from_cells() {
  static const char kLabel[] = "void GangSchedulingMatrix::schedules_from_cells()";
  for (NodeSchedule* schedule : node_schedules_) schedule->rel_ref(kLabel);
  node_schedules_.clear();
  for (int node = 0; node < node_names_.size(); ++node) {
    auto* schedule = new NodeSchedule;
    schedule->get_ref(kLabel);
    node_schedules_.push_back(schedule);
  }
  // The cells a peer's texts may make the schedules hold, all nodes together: a CPU or slice
  // index is the size the row grows to, so one text could otherwise ask for any amount of storage.
  long long held = 0;
  for (int i = 0; i < node_cells_.size(); ++i) {
    int node = -1, cpu = -1, slice = -1, value = 0, used = 0;
    const char* text = node_cells_[i].chars();
    // A text of another form (or naming no listed node) is passed over.
    if (sscanf(text, "%d %d %d %d %n", &node, &cpu, &slice, &value, &used) < 4) continue;
    if (node < 0 || node >= node_names_.size() || cpu < 0 || slice < 0) continue;
    NodeSchedule* schedule = node_schedules_[static_cast<size_t>(node)];
    const long long cpus = schedule->getStarterSlotCount();
    const long long slices = schedule->getTimeSliceCount(cpu);
    const long long at_cpu = cpu, at_slice = slice;
    const long long grows = (at_cpu >= cpus ? at_cpu + 1 - cpus : 0) + (at_slice >= slices ? at_slice + 1 - slices : 0);
    if (held + grows > QM_MAX_WIRE_COUNT) {
      dprintfx(D_ALWAYS, 0, "%s: cell \"%s\" of node %d passed over: the matrix would hold more than %d cells\n", kLabel,
               text, node, QM_MAX_WIRE_COUNT);
      continue;
    }
    held += grows;
    schedule->setCell(cpu, slice, string(text + used), value);
  }
}

GangSchedulingMatrix::NodeSchedule* GangSchedulingMatrix::schedule_of(const string& name) {
  if (NodeSchedule* listed = getNodeSchedule(name)) return listed;
  auto* schedule = new NodeSchedule;
  schedule->get_ref("NodeSchedule* GangSchedulingMatrix::schedule_of(const string&)");
  node_names_.insert(name);
  node_schedules_.push_back(schedule);
  return schedule;
}

void GangSchedulingMatrix::setTimeSlice(const string& name, const string& step, int slice, int value, int cpu) {
  if (cpu < 0) return;
  NodeSchedule* schedule = schedule_of(name);
  schedule->setCell(cpu, slice < 0 ? schedule->getTimeSliceCount(cpu) : slice, step, value);
}

void GangSchedulingMatrix::set_cpuCount(int count) {
  if (count < 0) count = 0;
  int slices = getTimeSliceCount();
  Vector<string> resized(0, 5);
  for (int slice = 0; slice < slices; ++slice) {
    for (int cpu = 0; cpu < count; ++cpu) {
      int old = slice * cpu_count_ + cpu;
      resized.insert(cpu < cpu_count_ && old < steps_.size() ? steps_[old] : string());
    }
  }
  cpu_count_ = count;
  steps_ = resized;
}

void GangSchedulingMatrix::setStep(int slice, int cpu, const string& step) {
  if (slice < 0 || cpu < 0 || cpu >= cpu_count_) return;
  int index = slice * cpu_count_ + cpu;
  while (steps_.size() <= index) steps_.insert(string());
  steps_[index] = step;
}

// A table whose length is no multiple of the CPU count (from another sender) counts its whole
// slices only.
int GangSchedulingMatrix::getTimeSliceCount() const { return cpu_count_ > 0 ? steps_.size() / cpu_count_ : 0; }

int GangSchedulingMatrix::currentTimeSlice(time_t now) const {
  int count = getTimeSliceCount();
  if (count <= 0 || slice_length_ <= 0 || now < slice_start_) return 0;
  return static_cast<int>(((now - slice_start_) / slice_length_) % count);
}

int GangSchedulingMatrix::getTimeSlice(TimeSlice*& slice, int cpu) const {
  slice = nullptr;
  if (cpu < 0 || cpu >= cpu_count_ || getTimeSliceCount() <= 0) return -1;
  slice = new TimeSlice(steps_[currentTimeSlice(time(nullptr)) * cpu_count_ + cpu]);
  return 0;
}

int GangSchedulingMatrix::tsTimeLeft(time_t now) const {
  if (slice_length_ <= 0) return 1;
  long long left = now < slice_start_ ? slice_start_ - now : slice_length_ - (now - slice_start_) % slice_length_;
  return left < 1 ? 1 : left > 0x7fffffffLL ? 0x7fffffff : static_cast<int>(left);
}

int GangSchedulingMatrix::timeUntilCommit(time_t now) const {
  long long left = commit_time_ - now;
  if (left > 0x7fffffffLL) return 0x7fffffff;
  if (left < -0x7fffffffLL) return -0x7fffffff;
  return static_cast<int>(left);
}

string GangSchedulingMatrix::idText(long id) {
  time_t when = static_cast<time_t>(id);
  char text[64] = "";
  if (ctime_r(&when, text) == nullptr) return string(static_cast<long long>(id));
  size_t length = std::strlen(text);
  if (length > 0 && text[length - 1] == '\n') text[length - 1] = '\0';
  return string(text);
}

// Built in one std::string (a matrix of thousands of nodes is megabytes of text), copied out once.
void GangSchedulingMatrix::to_string(string& out) const {
  std::string text = std::string("GangSchedulingMatrix ") + idText(id()).chars() + " (id " + std::to_string(id_) +
                     "), ordering " + std::to_string(ordering_) + ", commit " + std::to_string(commit_time_) + ", " +
                     std::to_string(getTimeSliceCount()) + " time slices of " + std::to_string(slice_length_) +
                     " seconds from " + std::to_string(slice_start_) + ", " + std::to_string(cpu_count_) + " cpus";
  for (int slice = 0; slice < getTimeSliceCount(); ++slice) {
    text += "\n  slice " + std::to_string(slice) + ":";
    for (int cpu = 0; cpu < cpu_count_; ++cpu) {
      const string& step = steps_[slice * cpu_count_ + cpu];
      text += " ";
      text += step.length() > 0 ? step.chars() : "-";
    }
  }
  for (int node = 0; node < node_names_.size(); ++node) {
    const NodeSchedule* schedule = node_schedules_[static_cast<size_t>(node)];
    text += "\n  node ";
    text += node_names_[node].chars();
    text += ":";
    for (int cpu = 0; cpu < schedule->getStarterSlotCount(); ++cpu) {
      text += " cpu " + std::to_string(cpu) + " [";
      for (int slice = 0; slice < schedule->getTimeSliceCount(cpu); ++slice) {
        const string& step = schedule->cellAt(cpu, slice)->step_id;
        if (slice > 0) text += " ";
        text += step.length() > 0 ? step.chars() : "-";
      }
      text += "]";
    }
  }
  out = string(text.c_str());
}

GangSchedulingMatrixCancellation::GangSchedulingMatrixCancellation(long long id) : id_(id) {
  model_items::makers_registered();
}

int GangSchedulingMatrixCancellation::sub_type() { return QM_TYPE_GANGSCHEDULINGMATRIXCANCELLATION; }

const model_items::FieldTable<GangSchedulingMatrixCancellation>& GangSchedulingMatrixCancellation::fields() {
  static const model_items::Field<GangSchedulingMatrixCancellation> rows[] = {
      QM_MODEL_ID_FIELD(GangSchedulingMatrixCancellation, SpecGangMatrixCancellationId, id_),
  };
  static const model_items::FieldTable<GangSchedulingMatrixCancellation> table(rows,
                                                                               "GangSchedulingMatrixCancellation");
  return table;
}

int GangSchedulingMatrixCancellation::encode(QmStream& stream) { return fields().encode(*this, stream); }

Element* GangSchedulingMatrixCancellation::fetch(QM_Specification code) { return fields().fetch(*this, code); }

int GangSchedulingMatrixCancellation::do_insert(QM_Specification code, Element* value) {
  fields().insert(*this, code, value);
  return 1;
}
