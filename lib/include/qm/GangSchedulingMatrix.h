// GangSchedulingMatrix: the time-slice table that the central manager distributes to the start
// daemons of gang-scheduled machines (sub_type 103). This is its least form: per time slice and CPU
// the id of the step that runs there (empty: none), with the matrix's id (a time value, shown as a
// calendar time), the ordering value that ranks matrices ahead of the id, the commit time (seconds
// since the epoch), and the slice length and start (seconds; the slices follow each other from the
// start in a cycle).
//
// The current time slice: before the start, the first; then the one the seconds since the start
// fall in, slice after slice in a cycle. tsTimeLeft is the seconds left in it (at least 1), and
// timeUntilCommit the seconds until the commit time (zero or less once committed).
//
// On the wire the matrix is a context of items 47001-47011: id (64 bits), ordering, commit time,
// slice length, slice start, CPU count, the step ids slice by slice (CPU count entries each), the
// node names, the cells of their schedules as texts "<node> <cpu> <slice> <value> <step id>" (node
// the name's position; an empty cell has no step id and is sent only when it ends its slot), the
// attempt count and the names of the nodes to which it is the first matrix.
//
// The matrix also lists the machines it covers: their names in insertion order, each with the
// matrix's own copy of the machine's node schedule (qm/NodeSchedule.h; one reference each, given
// back when the name goes or the matrix does). A decoded matrix gets the names with copies made
// from the cells.
//
// A matrix is a shared object (get_ref/rel_ref labelled with the caller, display_ref the count);
// its values are set before it is shared and then only read, so it carries no lock. A gang set's
// matrix is the exception: the set's lock guards its node list.
#ifndef QM_GANGSCHEDULINGMATRIX_H
#define QM_GANGSCHEDULINGMATRIX_H

#include <ctime>
#include <vector>

#include "qm/Context.h"
#include "qm/HierarchicalData.h"
#include "qm/NodeSchedule.h"
#include "qm/String.h"
#include "util/SimpleVector.h"

namespace model_items {
template <class C>
class FieldTable;
}

class Machine;

class GangSchedulingMatrix : public HierarchicalData {
 public:
  // A copy of one CPU's entry in a time slice, made by getTimeSlice for its caller: the step that
  // holds it (its id; empty when none), the slice's MPL (its place in the CPU's slices) and the
  // value kept beside the step. sub_type 82 names a slice held by a step, 0 an empty one.
  class TimeSlice {
   public:
    explicit TimeSlice(const string& step, int mpl = 0, int value = 0) : step_(step), mpl_(mpl), value_(value) {}
    // The id of the step that runs there, empty when none.
    const string& stepName() const { return step_; }
    int mpl() const { return mpl_; }
    int value() const { return value_; }
    int sub_type() const { return step_.length() > 0 ? kStepSlice : 0; }
    const char* type_name() const { return step_.length() > 0 ? "StepTimeSlice" : "EmptyTimeSlice"; }
    static constexpr int kStepSlice = 82;

   private:
    string step_;
    int mpl_;
    int value_;
  };

  // The machine row class, as the gang scheduler names it.
  using NodeSchedule = ::NodeSchedule;

  GangSchedulingMatrix();
  // A matrix of time slices of value seconds from the time given (the gang scheduler's creation).
  GangSchedulingMatrix(int value, long creation_time);
  // A copy of the matrix (its values, node list with copies of the schedules, attempt count and
  // first-sent marks). With expand 1 every CPU's slices are repeated cyclically up to the longest
  // slice count of the matrix; with 0 the copy is plain.
  GangSchedulingMatrix(GangSchedulingMatrix& other, int expand);
  ~GangSchedulingMatrix() override;

  int sub_type() override;
  using Context::type_name;
  const char* type_name() const override { return "GangSchedulingMatrix"; }
  Element* fetch(const char* name) override { return Context::fetch(name); }
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  int do_insert(QM_Specification code, Element* value) override;

  int hierarchicalKind() const override { return GANG_MATRIX; }
  long long hierarchicalId() const override { return id_; }

  long id() const { return static_cast<long>(id_); }
  void set_id(long id) { id_ = id; }
  int ordering() const { return ordering_; }
  void set_ordering(int value) { ordering_ = value; }
  long long commitTime() const { return commit_time_; }
  void set_commitTime(long long when) { commit_time_ = when; }
  int sliceLength() const { return slice_length_; }
  long long sliceStart() const { return slice_start_; }
  // The slice length and start together.
  void set_slices(int length, long long start) {
    slice_length_ = length;
    slice_start_ = start;
  }
  // Sets the CPU count; the table grows or shrinks to it in every slice.
  void set_cpuCount(int count);
  // Names the step of a slice and CPU (the table grows to the slice; a CPU at or beyond the count
  // changes nothing).
  void setStep(int slice, int cpu, const string& step);

  int cpuCount() const { return cpu_count_; }
  int getTimeSliceCount() const;
  // Per node (its place in the node list): the CPUs of its schedule, the slices of one CPU (0 for
  // a node or CPU the matrix lacks), and a new copy of one slice, which the caller deletes: 0 with
  // mpl the slice's MPL, or -1 (slice left null) when there is no such slice.
  int cpuCount(int node) const;
  int getTimeSliceCount(int node, int cpu) const;
  int getTimeSlice(int node, int cpu, int slice, int& mpl, TimeSlice*& out) const;

  // Drops every slice that is empty on every CPU of every node while a later slice exists; the
  // later slices move down by one. 1 when a slice moved, else 0.
  int compress();
  // The largest ratio, rounded up, of the longest slice count of the matrix to a CPU's own (CPUs
  // without slices left out); 1 when all are equal or the matrix has no slices.
  int maxExpansionFactor() const;

  // The number of the transmission this matrix is (1 for the first; every failure report raises
  // it by one). A new matrix has 0.
  int attemptCount() const { return attempt_count_; }
  void set_attemptCount(int count) { attempt_count_ = count; }
  // Marks the node as one to which this is the first matrix sent; firstSent asks the mark.
  void markFirstSent(const string& name);
  bool firstSent(const string& name) const;
  // A new copy of the CPU's entry of the current time slice, which the caller deletes: 0, or -1
  // (slice left null) when the matrix has no time slice or no such CPU.
  int getTimeSlice(TimeSlice*& slice, int cpu) const;
  // The index of the current time slice (0 when there is none), at the time given.
  int currentTimeSlice(time_t now) const;
  int tsTimeLeft() const { return tsTimeLeft(time(nullptr)); }
  int tsTimeLeft(time_t now) const;
  int timeUntilCommit() const { return timeUntilCommit(time(nullptr)); }
  int timeUntilCommit(time_t now) const;
  // Lists the machine (at the end, or in its place when its name is listed) with a copy of the
  // schedule given (an empty schedule for null); schedule is set to the matrix's copy. A null
  // machine changes nothing.
  void addNode(Machine* machine, NodeSchedule*& schedule);
  // Fills the cell of the CPU in the slice of the named node's schedule with the step id and value;
  // the node is listed (with an empty schedule) when it was not. A negative slice adds a new last
  // slice to that CPU: setTimeSlice(name, "", -1, 0, cpu) gives the CPU one more empty slice.
  void setTimeSlice(const string& name, const string& step, int slice, int value, int cpu);
  // Takes the name and its schedule off the list; a name not listed changes nothing.
  void removeNode(string& name);
  // The names of the listed machines, in insertion order.
  const Vector<string>& getNodeList() const { return node_names_; }
  // The matrix's schedule of the listed machine, or null.
  NodeSchedule* getNodeSchedule(const string& name) const;

  // The matrix as text for the log: its values, one line per time slice, then one line per node
  // (its name and, CPU by CPU, the step id of each slice, "-" for an empty cell).
  void to_string(string& out) const;
  // The id as calendar time (ctime_r, without its newline).
  static string idText(long id);

 private:
  static const model_items::FieldTable<GangSchedulingMatrix>& fields();
  // The wire texts of the schedules' cells (node_cells_) from the schedules, and the schedules
  // from the names and those texts.
  void cells_from_schedules();
  void schedules_from_cells();
  // The named node's schedule, listed with an empty one when the name was not.
  NodeSchedule* schedule_of(const string& name);

  long long id_ = 0;
  int ordering_ = 0;
  long long commit_time_ = 0;
  int slice_length_ = 0;
  long long slice_start_ = 0;
  int cpu_count_ = 0;
  int attempt_count_ = 0;
  Vector<string> first_sent_{0, 5};
  // slice_count * cpu_count_ step ids, slice by slice.
  Vector<string> steps_{0, 5};
  Vector<string> node_names_{0, 5};
  // Parallel to node_names_.
  std::vector<NodeSchedule*> node_schedules_;
  // Wire form only: filled by encode, read after a decode.
  Vector<string> node_cells_{0, 5};
};

// The withdrawal of a matrix from its nodes (sub_type 105), a communique's payload that a master
// hands to its start daemon as the cancellation of the id (106). On the wire one item: the id
// (47012, 64 bits).
class GangSchedulingMatrixCancellation : public HierarchicalData {
 public:
  GangSchedulingMatrixCancellation() : GangSchedulingMatrixCancellation(0) {}
  explicit GangSchedulingMatrixCancellation(long long id);
  ~GangSchedulingMatrixCancellation() override {}

  int sub_type() override;
  using Context::type_name;
  const char* type_name() const override { return "GangSchedulingMatrixCancellation"; }
  Element* fetch(const char* name) override { return Context::fetch(name); }
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  int do_insert(QM_Specification code, Element* value) override;

  int hierarchicalKind() const override { return GANG_MATRIX_CANCELLATION; }
  long long hierarchicalId() const override { return id_; }
  long long id() const { return id_; }

 private:
  static const model_items::FieldTable<GangSchedulingMatrixCancellation>& fields();
  long long id_ = 0;
};

#endif
