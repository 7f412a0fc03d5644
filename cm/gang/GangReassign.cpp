// The gang scheduler's reassignment of a step to the machines it runs or ran on: after a restart
// of the central manager (recovery, mode 0) and when a step the system preempted runs again
// (resume, mode 1).
//
// Locks: the caller holds the step's write lock; one machine's lock at a time is taken, first
// to take every adapter usage of the step (so that a refusal leaves nothing charged anywhere),
// then again to charge the machine.
#include <vector>

#include "ClassRec.h"
#include "Gang.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/Adapter.h"
#include "qm/AdapterUsage.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/Log.h"
#include "qm/Node.h"
#include "qm/QmError.h"
#include "qm/ResourceAmountTime.h"
#include "qm/StepVars.h"

namespace {

const char kReassignFn[] = "int Gang::reassign_step(cmStep*, int)";

// Calls visit(node, machine, usage, j) for every machine association of every node, in order; j
// counts the machines of the node from 0. A visit answering false stops the walk (false).
template <class Visit>
bool for_each_machine(cmStep* step, Visit visit) {
  UiListCursor node_cursor = nullptr;
  for (Node* node = step->nodes().next(node_cursor); node != nullptr; node = step->nodes().next(node_cursor)) {
    UiListCursor cursor = nullptr;
    int j = 0;
    for (auto* assoc = node->machines().next(cursor); assoc != nullptr; assoc = node->machines().next(cursor), ++j) {
      cmMachine* machine = dynamic_cast<cmMachine*>(assoc->object);
      if (machine == nullptr || assoc->attribute == nullptr) continue;
      if (!visit(node, machine, assoc->attribute, j)) return false;
    }
  }
  return true;
}

struct TakenUsage {
  cmMachine* machine;
  QmAdapter* adapter;
  QmAdapterUsage* usage;
};

// Takes every adapter usage of the step; on a refusal gives back those taken (each machine
// locked again) and answers false.
bool take_adapter_usages(cmStep* step) {
  std::vector<TakenUsage> taken;
  const bool all = for_each_machine(step, [&](Node*, cmMachine* machine, NodeMachineUsage* usage, int) {
    MachineLockGuard lock(machine, kReassignFn);
    UiListCursor cursor = nullptr;
    for (auto* a = usage->adapters().next(cursor); a != nullptr; a = usage->adapters().next(cursor)) {
      if (a->object == nullptr) continue;
      if (QmError* error = a->object->takeUsage(a->attribute, 0)) {
        error->explain(D_ALWAYS);
        delete error;
        return false;
      }
      taken.push_back({machine, a->object, a->attribute});
    }
    return true;
  });
  if (all) return true;
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    MachineLockGuard lock(it->machine, kReassignFn);
    if (QmError* error = it->adapter->increaseRealResources(it->usage, 0)) delete error;
  }
  return false;
}

void no_run_class(const char* id) {
  _qmexcept_File = "cm/Gang";
  _qmexcept_Line = __LINE__;
  _qmexcept_Exit = 1;
  qmexcept("Server run class record not found for step %s", id);
}

}  // namespace

int Gang::reassign_step(cmStep* step, int mode) {
  const char* id = step->id().chars();
  const int mpl = step->mplID();
  const int last = ResourceAmountTime::lastInterferingVirtualSpace;
  StepVars* vars = step->stepVars();
  const bool blocked = vars != nullptr && vars->blocking_kind != StepVars::BLOCKING_UNSPECIFIED;

  if (!(step->reassigned && mode == 1) && !take_adapter_usages(step)) return -1;

  for_each_machine(step, [&](Node* node, cmMachine* machine, NodeMachineUsage* usage, int j) {
    const char* name = machine->name().chars();
    MachineLockGuard lock(machine, kReassignFn);
    UiListCursor cursor = nullptr;
    for (auto* a = usage->adapters().next(cursor); a != nullptr; a = usage->adapters().next(cursor)) {
      if (a->object == nullptr) continue;
      a->object->commitUsage(a->attribute, 0);
      if (a->attribute != nullptr && a->attribute->window >= 0) {
        dprintfx(D_NEGOTIATE, 0, "Gang::reassign_step: step %s has adapter %s, window: %d, exclusive: %d\n", id,
                 a->object->adapterName().chars(), a->attribute->window, a->attribute->exclusive);
      }
    }

    if (QmConfig::this_cluster != nullptr) QmConfig::this_cluster->mustUseResources(node, machine, 0);
    dprintfx(D_RESOURCE | D_FULLDEBUG, 0, "CONS %s: called mustUseResources PREEMPTABLE for machine %s on step %s\n",
             kReassignFn, name, id);

    const int n = blocked ? usage->count : node->initiatorCount(0);
    int got = 0;
    for (int c = 0; c < machine->cpus() && got < n; ++c) {
      if (machine->queryGangMatrixSlot(c, mpl) != nullptr) continue;
      step->extras().gang_cpus.insert(c);
      machine->consumeGangMatrixSlot(c, mpl, step);
      step->consumed_gang_cells += 1;
      ++got;
    }
    if (got < n) {
      dprintfx(D_ALWAYS, 0, "Gang::reassign_step: step %s got %d of %d processors on machine %s\n", id, got, n, name);
    }
    if (machine->getCurrentMPL() < mpl + 1) machine->setCurrentMPL(mpl + 1);
    dprintfx(D_NEGOTIATE | D_FULLDEBUG, 0, "Machine %s reassigned to step %s as machine %d with %d processors\n", name,
             id, j, n);

    RunClassRec* runclass =
        step->class_rec != nullptr ? machine->runclasspath.find(const_cast<char*>(step->class_rec->className())) : nullptr;
    if (runclass == nullptr) no_run_class(id);
    runclass->count.increaseReal(n, last);
    // The initiators held by preempted steps are the machine's preempted_initiators, which the
    // queues keep: a resumed step gives them back when mode 1 dequeues it from Preempted below.
    step->class_rec->initiators.decreaseReal(n, last);
    machine->tasks_running.increaseReal(n, last);
    machine->steps_running.increaseReal(1, last);
    if (mode == 0) {
      step->on_recoverypath = 0;
      machine->recovery_initiators -= n;
      dprintfx(D_NEGOTIATE, 0, "%s: recovery_initiators on machine %s decremented to %d\n", kReassignFn, name,
               machine->recovery_initiators);
    }
    if (step->sharing == Step::NOT_SHARED) machine->exclusive_use.increaseReal(1 - machine->exclusive_use.amount, last);
    const bool machine_full = machine->tasks_running.amount >= machine->starters_limit();
    if (runclass->count.amount >= runclass->max || machine_full) step->class_rec->nodes.decreaseReal(1, last);
    if (machine_full) machines_with_free_initiators -= 1;
    dprintfx(D_NEGOTIATE, 0, "%s: machine %s: tasks_running=%d steps_running=%d runclass_rec->count=%d\n", kReassignFn,
             name, machine->tasks_running.amount, machine->steps_running.amount, runclass->count.amount);
    return true;
  });

  step->reassigned = 1;
  if (mode != 1) return 0;

  cm* central = cm::thecm;
  central->dequeue_step(step);
  step->preempting_step_id = string("");
  step->change_state(Step::RESUME_PENDING);
  central->enqueue_step(step);
  start_order_thread(step, 1);
  return 0;
}
