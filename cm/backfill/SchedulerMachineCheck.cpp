// The scheduler base's machine check: whether a machine can take a step at all, whatever its free
// initiators, CPUs and consumable resources (the resource check counts those).
#include "MachineFit.h"
#include "Scheduler.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/Adapter.h"
#include "qm/AdapterReq.h"
#include "qm/DebugFlags.h"
#include "qm/Expr.h"
#include "qm/Log.h"
#include "qm/SubTypes.h"

// Runs a step through a fixed chain of tests on one machine and returns 0 when all pass, or -1 at
// the first refusal. Flags and unpreemptable work come first, then the step's adapter
// requirements, image and disk fit, the START expression, the start class and the recent-rejection
// test. The adapter walk holds back its verdict on adapters that are not ready until the walk
// ends.
int Scheduler::check_machine(cmStep* step, cmMachine* machine) {
  const char* name = machine->name().chars();
  if (machine->has_flag(cmMachine::NO_LONGER_AVAILABLE)) {
    dprintfx(D_NEGOTIATE, 0, "Machine %s is no longer available.\n", name);
    return -1;
  }
  if (machine->unpreemptable_running > 0) {
    dprintfx(D_NEGOTIATE, 0, "Machine %s is running an unpreemptable step, so is not available.\n", name);
    return -1;
  }

  int not_ready = 0;
  UiListCursor cursor = nullptr;
  for (AdapterReq* requirement = step->adapterReqs().next(cursor); requirement != nullptr;
       requirement = step->adapterReqs().next(cursor)) {
    QmAdapter* adapter = machine->get_adapter(*requirement);
    // A requirement with no matching adapter ends the check at once, and is logged under D_ALWAYS
    // because it counts as an internal error, not an ordinary refusal.
    if (adapter == nullptr) {
      dprintfx(D_ALWAYS, 0,
               "%s: Internal Error -- machine %s does not satisfy adapter requirement for %s, machine will not be "
               "used\n",
               "int Scheduler::check_machine(cmStep*, cmMachine*)", name, requirement->name.chars());
      return -1;
    }
    // Readiness matters for switch adapters only. They are counted instead of returning here, so
    // each one that is not ready gets its own log line.
    if (adapter->isType(QM_TYPE_SWITCH_ADAPTER) && !adapter->isReady()) {
      dprintfx(D_NEGOTIATE, 0, "check_machine %s, adapter %s not ready\n", name, adapter->adapterName().chars());
      ++not_ready;
    }
  }
  if (not_ready > 0) return -1;

  const char* id = step->id().chars();
  if (!machine_fit::image_fits(step, machine, machine_fit::free_paging_algorithm(), id)) return -1;
  if (!machine_fit::disk_fits(step, machine)) return -1;

  // A machine without a START expression admits every step.
  int start = 1;
  const Expr* expression = machine_fit::start_expression(machine);
  // A negative result from evaluate_bool refuses the machine just as a false expression does.
  if (expression != nullptr && (evaluate_bool(expression, &start, step, machine, nullptr) < 0 || start == 0)) {
    dprintfx(D_NEGOTIATE, 0, "%s", machine_fit::kStartRefused);
    return -1;
  }
  if (checkStartClass(step, machine, false) != 0) return -1;

  if (machine_fit::recently_rejected(step, machine)) {
    dprintfx(D_NEGOTIATE, 0, "\tStep %s was recently rejected by machine %s\n", id, name);
    dprintfx(D_NEGOTIATE, 0, "Machine %s has been rejected before and will not be used.\n", name);
    return -1;
  }
  return 0;
}
