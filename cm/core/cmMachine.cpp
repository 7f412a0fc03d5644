// cmMachine: construction, the step trees, MACHPRIO, availability, items and the orderings.
#include "cmMachine.h"

#include "Gang.h"
#include "cm.h"
#include "cmMcmManager.h"
#include "qm/Adapter.h"
#include "qm/CText.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Element.h"
#include "qm/Expr.h"
#include "qm/Log.h"
#include "qm/NodeSchedule.h"
#include "qm/Resource.h"
#include "qm/Runpolicy.h"
#include "util/ContextList.h"

namespace {

const char kMachinePrioFailed[] = "Cannot evaluate \"MACHPRIO\" for machine %s\n";
// Stands in for MACHPRIO when the expression fails. Since machine_prio_compare puts larger values
// first, such a machine sorts behind those with ordinary priorities instead of dropping out of the
// ordering.
constexpr float kUnusableMachprio = -1000000000.0f;

}  // namespace

cmMachine::cmMachine() {
  register_cm_cpu_books(false);
  node_schedule = new NodeSchedule;
  node_schedule->get_ref("cmMachine::cmMachine()");
  static const char kCaller[] = "cmMachine constructor";
  cm* daemon = cm::thecm;
  if (daemon != nullptr) {
    dprintfx(D_LOCKING, 0, " LOCK: Update MachineNumber lock requested for %s\n", kCaller);
    daemon->machine_number_lock.p();
    dprintfx(D_LOCKING, 0, " LOCK: Update MachineNumber lock was acquired for %s\n", kCaller);
    // The index is the old machine_count, so slot and count must change under one hold of the
    // lock: with 4 machines counted, this one takes index 4 and the count becomes 5. Two
    // constructors reading the same count would share a slot.
    index = daemon->machine_count;
    daemon->machines_by_index[index] = this;
    daemon->machine_count += 1;
    daemon->machine_number_lock.v();
    dprintfx(D_LOCKING, 0, " LOCK: MachineNumber lock was released for %s\n", kCaller);
  }
  // State 7 agrees with the initial flag word, in which SCHEDD_UP is clear; a state of 0 here
  // would count as a disagreement between the two.
  set_schedd_state(7);
  // "Down" is none of the states check_state_avail accepts, so a new machine is unavailable until
  // another state is set.
  set_startd_state(string("Down"));
}

cmMachine::~cmMachine() {
  while (start_class_names.count() > 0) delete start_class_names.delete_first();
  // Gives back the one reference the constructor took; the schedule may live on if others hold
  // references.
  node_schedule->rel_ref("cmMachine::~cmMachine()");
  node_schedule = nullptr;
  deleteCpuManager();
  deleteMcmManager();
  // The daemon's index must not keep a pointer to a machine that is gone.
  cm* daemon = cm::thecm;
  if (daemon != nullptr) {
    daemon->machine_number_lock.p();
    // The slot is cleared only if it holds this very machine. One built without a daemon still has
    // index 0, and without the comparison its destruction would wipe the entry of the machine that
    // owns slot 0.
    if (index < daemon->machines_by_index.size() && daemon->machines_by_index[index] == this) {
      daemon->machines_by_index[index] = nullptr;
    }
    daemon->machine_number_lock.v();
  }
  // The machine's reservations lose their hold on it.
  reservation_path.do_clear();
  while (RunClassRec* record = runclasspath.first()) {
    // The record leaves the tree before it is deleted, because the tree does not own its elements
    // and is searched by the class name reached through the record. Removal is also what lets the
    // loop advance to the next first record.
    runclasspath.remove(const_cast<char*>(record->class_rec->className()));
    delete record;
  }
}

void cmMachine::consumeGangMatrixSlot(int cpu, int slice, cmStep* step) {
  // A null step is accepted and writes an empty cell with factor 0, the same as
  // releaseGangMatrixSlot.
  node_schedule->setTimeSlice(step, step != nullptr ? step->execution_factor : 0, slice, cpu);
  set_flag(MATRIX_CHANGED);
}

void cmMachine::releaseGangMatrixSlot(int cpu, int slice) {
  node_schedule->setTimeSlice(nullptr, 0, slice, cpu);
  set_flag(MATRIX_CHANGED);
}

cmStep* cmMachine::queryGangMatrixSlot(int cpu, int slice) {
  const NodeSchedule::TimeSlice* cell = node_schedule->cellAt(cpu, slice);
  return cell != nullptr ? static_cast<cmStep*>(cell->step) : nullptr;
}

// Slots may differ in depth, so the maximum is taken: slots with 2, 3 and 1 slices give level 3.
// With max_starters at 0 or below the loop does not run and the level is 0.
int cmMachine::getCurrentMPL() {
  int level = 0;
  for (int cpu = 0; cpu < max_starters; ++cpu) {
    const int slices = node_schedule->getTimeSliceCount(cpu);
    if (slices > level) level = slices;
  }
  return level;
}

NodeSchedule* cmMachine::getExpandedNodeSchedule() {
  Gang* gang = Gang::current();
  if (gang == nullptr || gang->matrix_manager == nullptr) return nullptr;
  return gang->matrix_manager->getExpandedNodeSchedule(name());
}

int cmMachine::getLowestAvailableMPL() {
  const int current = getCurrentMPL();
  // Slices form the outer loop so that the lowest one with a gap wins, whichever slot has it. With
  // two filled slots of 2 and 1 slices, slice 0 is full, but slot 1 has no slice 1, so the answer
  // is 1. An answer equal to the current level means a further slice would be needed.
  for (int slice = 0; slice < current; ++slice) {
    for (int cpu = 0; cpu < max_starters; ++cpu) {
      if (queryGangMatrixSlot(cpu, slice) == nullptr) return slice;
    }
  }
  return current;
}

void cmMachine::setCurrentMPL(int n) {
  const int current = getCurrentMPL();
  if (n == current) return;
  // The new top slice, made empty, brings every lower missing slice of the slot with it.
  for (int cpu = 0; n > current && cpu < max_starters; ++cpu) {
    // Going from level 1 to 3 writes slice 2 of each slot, which creates slice 1 as well.
    if (node_schedule->getTimeSliceCount(cpu) < n) node_schedule->setTimeSlice(nullptr, 0, n - 1, cpu);
  }
  set_flag(MATRIX_CHANGED);
}

void cmMachine::cmInit(const string& name) {
  dprintfx(D_FULLDEBUG, 0, "Machine Number index is %d, adapter list size is %d\n", index, adapterCount());
  UiListCursor cursor = nullptr;
  for (QmAdapter* adapter = adapter_list().next(cursor); adapter != nullptr; adapter = adapter_list().next(cursor)) {
    // The adapters on the machine's list are the ones in force.
    dprintfx(D_FULLDEBUG, 0, "The adapter \"%s\" is in machine %s with type %s and isCurrent = %d\n",
             adapter->adapterName().chars(), name.chars(), adapter->networkType().chars(), 1);
  }
  QmResource* cpus = resource_list().find(string("ConsumableCpus"));
  consumable_cpus_initial = cpus != nullptr ? static_cast<int>(cpus->initial()) : 0;
  if (cm::thecm != nullptr) cm::thecm->incMachineIndex(this);
}

// --- Steps whose first machine this is --------------------------------------------------------

int cmMachine::enqueue_step(RecordTree<cmStep>& tree, cmStep* step, const char* caller, const char* requested_for) {
  // The lock covers only the insertion and is given up before the walk below. This machine may
  // itself be in run_mach, and locking it again there would make the thread wait for itself;
  // holding it while locking another would break the rule of one machine lock at a time.
  machine_lock.p();
  int added = tree.insert(step, step);
  machine_lock.v();
  // A duplicate stops here, before any machine's step list or running count is touched.
  if (!added) return 0;
  for (int i = 0; i < step->run_machine_count; ++i) {
    cmMachine* machine = step->run_mach[i];
    if (machine == nullptr) continue;
    const char* name = machine->name().chars();
    dprintfx(D_LOCKING, 0, " LOCK: Requested lock%s cm_machine[%d] for machine %s in cmMachine::%s\n",
             requested_for, i, name, caller);
    machine->machine_lock.p();
    dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for cm_machine[%d] for machine %s in cmMachine::%s\n", i, name,
             caller);
    // Only a first entry in machine_steppath extends the step list and the gang count. A step
    // moved from pending to running is still in this tree, since dequeue_step leaves it there, so
    // the second enqueue does not count it twice.
    if (machine->machine_steppath.insert(step, step)) {
      machine->append_step(step->id());
      if (cm::thecm != nullptr && cm::thecm->scheduler_kind() == Scheduler::GANG) {
        machine->count_running_step(step, caller);
      }
    }
    machine->machine_lock.v();
    dprintfx(D_LOCKING, 0, " LOCK: Released lock for cm_machine[%d] for machine %s in cmMachine::%s\n\n", i, name,
             caller);
  }
  return 1;
}

void cmMachine::count_running_step(cmStep* step, const char* caller) {
  const char* id = step->id().chars();
  const char* machine = name().chars();
  const int mpl = step->mplID();
  // The bounds test keeps this read, made for the trace, inside the vector; a level not yet
  // present shows as 0.
  const int running = mpl >= 0 && mpl < running_steps_mpl.size() ? running_steps_mpl[mpl] : 0;
  dprintfx(D_NEGOTIATE, 0, "%s - running_steps_mpl for step %s on machine %s with mplid %d running_steps_mpl[%d]= %d\n",
           caller, id, machine, mpl, mpl, running);
  if (mpl < 0) return;
  // The two queues' lines differ by where a space stands.
  const bool pending = strcmpx(caller, "enqueue_pending") == 0;
  dprintfx(D_NEGOTIATE, 0,
           pending ? " %s - increment running_steps_mpl for step %s on machine %s with mplid %d\n"
                   : "%s - increment running_steps_mpl for step %s on machine %s with mplid %d \n",
           caller, id, machine, mpl);
  while (running_steps_mpl.size() <= mpl) running_steps_mpl.insert(0);
  // The vector has been padded with zeros up to this level: with size 1 and mpl 3, three zeros are
  // added and entry 3 then goes from 0 to 1.
  running_steps_mpl[mpl] += 1;
  dprintfx(D_NEGOTIATE, 0, "%s - increment running_steps_mpl for step %s on machine %s with running_steps_mpl[%d]= %d \n",
           caller, id, machine, mpl, running_steps_mpl[mpl]);
}

int cmMachine::enqueue_pending(cmStep* step) { return enqueue_step(pending_steppath, step, "enqueue_pending", " for"); }
int cmMachine::enqueue_running(cmStep* step) { return enqueue_step(running_steppath, step, "enqueue_running", ""); }

// Removes the step from the given tree only. The machine_steppath and running_steps_mpl entries
// made by enqueue_step stay, on this machine and the step's others.
int cmMachine::dequeue_step(RecordTree<cmStep>& tree, cmStep* step) {
  machine_lock.p();
  int removed = tree.remove(step);
  machine_lock.v();
  return removed;
}

int cmMachine::dequeue_pending(cmStep* step) { return dequeue_step(pending_steppath, step); }
int cmMachine::dequeue_running(cmStep* step) { return dequeue_step(running_steppath, step); }

// --- MACHPRIO and availability ---------------------------------------------------------------

void cmMachine::adjust_loadavg(int n) {
  double increment = cm::thecm != nullptr ? cm::thecm->loadavg_increment : 0.0;
  // The first adjustment starts from the reported load, later ones build on the adjusted value.
  // With 1.0 reported and an increment of 0.5, n = 1 gives 1.5 and a following n = 2 gives 2.5,
  // although the reported load is still 1.0. Setting loadavg_adjustments back to 0 starts afresh.
  if (loadavg_adjustments <= 0) {
    adjusted_loadavg = static_cast<float>(static_cast<float>(load_average()) + increment * n);
  } else {
    adjusted_loadavg = static_cast<float>(adjusted_loadavg + increment * n);
  }
  float reported = static_cast<float>(load_average());
  // Counts calls, not increments: a call with n = 3 adds 1.
  loadavg_adjustments += 1;
  // The expression is evaluated against this machine, so the adjusted load is put in place of the
  // reported one for the evaluation. The reported value was saved just before.
  set_load_average(adjusted_loadavg);
  const Expr* expression = QmConfig::this_cluster != nullptr ? QmConfig::this_cluster->machprio() : nullptr;
  double value = 0.0;
  if (evaluate_float(expression, &value, this, nullptr, nullptr) < 0) {
    dprintfx(D_ALWAYS, 0, kMachinePrioFailed, name().chars());
    machprio = kUnusableMachprio;
  } else {
    machprio = static_cast<float>(value);
    dprintfx(D_ALWAYS, 0, "MACHPRIO for machine %s is %f\n", name().chars(), static_cast<double>(machprio));
  }
  new_machprio = machprio;
  // Reached after success and failure alike; without it the adjusted load would pass for the start
  // daemon's own figure.
  set_load_average(reported);
}

int cmMachine::check_state_avail() {
  const string& state = startd_state();
  dprintfx(D_MACHINE, 0, "Machine %s with state %s in check_state_avail\n", name().chars(), state.chars());
  return strcmpx(state.chars(), "Idle") == 0 || strcmpx(state.chars(), "Running") == 0 ||
         strcmpx(state.chars(), "Busy") == 0;
}

const QmRunpolicy* cmMachine::run_policy() const {
  if (currentRunpolicy() != nullptr) return currentRunpolicy();
  return machine_config() != nullptr ? &machine_config()->runpolicy() : nullptr;
}

int cmMachine::check_server_avail() {
  // INITIATORS_UNCHECKED is set from construction, so a new machine is refused here until that
  // flag is cleared, whatever its START expression says.
  if (max_starters <= 0 || has_flag(INITIATORS_UNCHECKED)) return 0;
  const QmRunpolicy* policy = run_policy();
  const Expr* start = policy != nullptr ? policy->start_expr() : nullptr;
  int value = 0;
  // A START expression that cannot be evaluated counts as not available, not as an error for the
  // caller.
  if (evaluate_bool(start, &value, this, nullptr, nullptr) < 0) {
    dprintfx(D_ALWAYS, 0, "Machine %s - start expression cannot be evaluated\n", name().chars());
    return 0;
  }
  dprintfx(D_MACHINE, 0, "%s: %s START expression evaluates to %s\n", "bool_t cmMachine::check_server_avail()",
           name().chars(), value ? "TRUE" : "FALSE");
  return value;
}

void cmMachine::update_status_from_startd(QmMachine* from) {
  // A null source changes nothing. No lock is taken here, and the adjusted load average, its
  // adjustment count and MACHPRIO keep their values, so they can lag behind the load just copied.
  if (from == nullptr) return;
  set_cpus(from->cpus());
  set_disk(from->disk());
  set_load_average(from->load_average());
  set_real_memory(from->real_memory());
  set_swap_space(from->swap_space());
  set_keyboard_idle(from->keyboard_idle());
  set_tmp(from->tmp());
  set_startd_configtime(from->startd_configtime());
  set_startd_enteredstate(from->startd_enteredstate());
  set_startd_running(from->startd_running());
}

// --- Items ------------------------------------------------------------------------------------

Element* cmMachine::fetch(QM_Specification spec) {
  if (static_cast<int>(spec) != kReservationListSpec) return QmMachine::fetch(spec);
  Vector<string>* names = build_reservation_list();
  Element* element = Element::allocate_array(55, *names);
  // build_reservation_list hands its vector to the caller, so it is released here once the element
  // has been built.
  delete names;
  return element;
}

// --- Orderings --------------------------------------------------------------------------------

namespace {

// -1 when a is larger, 1 when b is, else 0.
template <class T>
int larger_first(T a, T b) {
  // Comparing rather than subtracting keeps the order right for floats less than 1 apart, which
  // would truncate to 0 as an int, and for integers whose difference would overflow.
  if (a > b) return -1;
  if (a < b) return 1;
  return 0;
}

}  // namespace

// Equal priorities fall back to the name, which gives machines of different names a definite
// order.
int cmMachine::machine_prio_compare(void* a, void* b) {
  cmMachine* x = static_cast<cmMachine*>(a);
  cmMachine* y = static_cast<cmMachine*>(b);
  if (int order = larger_first(x->machprio, y->machprio)) return order;
  int order = strcmpx(x->name().chars(), y->name().chars());
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

int cmMachine::RESmachine_prio_compare(void* a, void* b) {
  cmMachine* x = static_cast<cmMachine*>(a);
  cmMachine* y = static_cast<cmMachine*>(b);
  if (int order = larger_first(x->already_reserved, y->already_reserved)) return order;
  if (int order = larger_first(x->RESprio, y->RESprio)) return order;
  // The arguments are swapped on purpose, so the smaller time comes first: for ends of 100 and
  // 200, the machine ending at 100 precedes. This decides only when already_reserved and RESprio
  // are both equal.
  if (int order = larger_first(y->latest_end_time, x->latest_end_time)) return order;
  return machine_prio_compare(a, b);
}

// Larger indexes come first: index 7 precedes index 3, so machines registered later lead.
int cmMachine::machine_index_compare(void* a, void* b) {
  return larger_first(static_cast<cmMachine*>(a)->index, static_cast<cmMachine*>(b)->index);
}
