// The central manager's periodic timers: the SYSPRIO recalculation, the machine monitor and the
// counter report.
#include "IntervalTimers.h"

#include "cm.h"
#include "cmStep.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/MachineTable.h"
#include "qm/Step.h"
#include "qm/TracedLock.h"
#include "qm/TransActionCounter.h"

// --- Counter report -----------------------------------------------------------------------------

void ShowThreadCount::IntervalAction() {
  static const char kFn[] = "virtual void ShowThreadCount::IntervalAction()";
  TransActionCounter total;
  // Held for the scan alone; the totals are a local copy, so they are logged after the lock is
  // released.
  TracedLock::lock_read(Machine::MachineSync, "MachineSync", kFn);
  Machine::machineNamePath.scan([&](Machine* machine) { total.accumData(*machine->getTransActionCounter()); });
  TracedLock::unlock(Machine::MachineSync, "MachineSync", kFn);
  dprintfx(D_ACCOUNT, 0, "Total Connections = %d.\n", total.getData(0));
  dprintfx(D_ACCOUNT, 0, "Failed Connections = %d.\n", total.getData(1));
  dprintfx(D_ACCOUNT, 0, "Total Out Transactions = %d.\n", total.getData(4));
  dprintfx(D_ACCOUNT, 0, "Failed Out Transactions = %d.\n", total.getData(5));
  dprintfx(D_ACCOUNT, 0, "Total In Transactions = %d.\n", total.getData(2));
  dprintfx(D_ACCOUNT, 0, "Failed In Transactions = %d.\n", total.getData(3));
}

// --- Machine monitor ----------------------------------------------------------------------------

void MonitorMachines::IntervalAction() {
  // Converts milliseconds to whole seconds: 5000 gives 5.
  if (cm::thecm != nullptr) cm::thecm->monitor_machines(interval() / 1000);
}

// --- SYSPRIO recalculation ----------------------------------------------------------------------

namespace {

// States whose steps hold or have held machines, or are done: their SYSPRIO orders nothing.
bool orders_by_sysprio(Step::state_code state) {
  switch (state) {
    case Step::PENDING:
    case Step::STARTING:
    case Step::RUNNING:
    case Step::REMOVE_PENDING:
    case Step::VACATE_PENDING:
    case Step::COMPLETED:
    case Step::REMOVED:
    case Step::CANCELED:
    case Step::NOTRUN:
      return false;
    default:
      return true;
  }
}

constexpr unsigned int kQueuedLimitMarks = 0x20 | 0x40 | 0x80;

}  // namespace

// The wait has to come before the object goes away, because a running IntervalAction still uses
// its members and virtual methods.
Rebalance::~Rebalance() {
  update_interval(0);
  wait_till_inactive();
}

// Has two modes. While selecting is set, a step qualifies if its recomputed priority differs from
// q_sysprio: 10 against 12 gives 1, equal values give 0. Otherwise the state alone decides.
int Rebalance::check_step(cmStep* step) {
  static const char kFn[] = "virtual int Rebalance::check_step(cmStep*)";
  StepLockGuard hold(step, StepLockGuard::READ, kFn);
  if (!orders_by_sysprio(step->state)) return 0;
  if (!selecting) return 1;
  int computed = step->calculate_sysprio();
  if (computed == step->q_sysprio) return 0;
  dprintfx(D_FULLDEBUG, 0, "Sysprio of step %s has changed from %d to %d\n", step->id().chars(), step->q_sysprio,
           computed);
  return 1;
}

void Rebalance::process_step(cmStep* step) {
  static const char kFn[] = "virtual void Rebalance::process_step(cmStep*)";
  cm* daemon = cm::thecm;
  StepLockGuard hold(step, StepLockGuard::WRITE, kFn);
  // Computed again under the write lock, because check_step held its read lock only for its own
  // call and the step may have changed since.
  int computed = step->calculate_sysprio();
  if (computed == step->q_sysprio) return;
  // The step leaves the queues while its old priority is still in place, and returns once the new
  // one is set. Changing the value inside an ordered queue would break the order that lookups rely
  // on.
  daemon->dequeue_step(step);
  bool queued = (step->cm_flags & cmStep::CM_QUEUED_STEP) != 0;
  daemon->remove_from_user_queues(step, queued);
  // For a step not counted as queued, old limit marks are dropped before add_to_user runs.
  if (!queued) step->flags &= ~kQueuedLimitMarks;
  step->sysprio = computed;
  // Saved before q_sysprio is overwritten: going from 10 to 12 leaves 10 here and 12 there.
  step->previous_q_sysprio = step->q_sysprio;
  step->q_sysprio = computed;
  daemon->add_to_user(step);
  daemon->enqueue_step(step);
  dprintfx(D_FULLDEBUG, 0, "Changed sysprio of step %s to %d\n", step->id().chars(), computed);
}

// Works in two phases: candidates are collected first, then changed under the queues guard, so the
// guard is not held while the priorities of all scanned steps are computed.
void Rebalance::IntervalAction() {
  static const char kFn[] = "Rebalance::IntervalAction";
  cm* daemon = cm::thecm;
  if (daemon == nullptr) return;
  dprintfx(D_FULLDEBUG, 0, "Entering Rebalancing waiting jobs interval - %d secs \n", interval() / 1000);
  Vector<cmStep*> steps(0, 5);
  selecting = 1;
  daemon->scan_steps(&steps, this);
  // From here check_step looks at the state alone; process_step makes its own comparison of
  // priorities.
  selecting = 0;
  // Held to the end of the function, so a step's removal and return happen under one guard.
  UpdateQueuesGuard queues(kFn);
  process_step_list(&steps);
  steps.clear();
}
