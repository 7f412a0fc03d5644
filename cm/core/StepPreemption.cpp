// cmStep: preemption, its way back, termination, the preemption rule between two classes and the
// predicates the schedulers ask about a running step. The callers hold queues_lock.
#include <string.h>
#include <time.h>

#include "ClassRec.h"
#include "NegotiatorCmd.h"
#include "PreemptResourcesTracker.h"
#include "Scheduler.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/MachineQueue.h"
#include "qm/Printer.h"
#include "qm/ResourceAmountTime.h"
#include "qm/StepVars.h"

namespace {

// The backfill scheduler releases a preempted step's resources in its own pass.
constexpr int kBackfillScheduler = 1;

// Only raises a flag for the central manager, so repeated requests before it is read collapse into
// one; without a central manager the call does nothing.
void request_negotiation() {
  if (cm::thecm != nullptr) cm::thecm->negotiation_requested = 1;
}

// The step must already have a schedd machine, since the pointer is used unchecked. The order is
// queued here, not sent on the spot.
void send_to_schedd(cmStep* step, OutboundTransAction* order) {
  cmMachine* schedd = step->schedd_machine;
  schedd->machineQueue(Machine::SCHEDD_QUEUE)->enQueue(order, schedd);
}

// The step moves between the queues the one way a step changes state.
void refile(cmStep* step, Step::state_code next) {
  cm* central = cm::thecm;
  // The step leaves its queues while it still has the old state and enters the new ones only after
  // the change, the same order cm::start_step keeps.
  central->dequeue_step(step);
  step->change_state(next);
  central->enqueue_step(step);
}

bool queue_tracing() {
  return Printer::defPrinter() != nullptr && dprintf_flag_is_set(D_QUEUE, 0);
}

}  // namespace

// Sends the order and does the accounting but leaves the step's state and queues alone;
// preempt_hold adds that part.
void cmStep::preempt() {
  PreemptJobOutboundTransaction* order = new PreemptJobOutboundTransaction(id(), preempting_step_id);
  order->setRouteVersion(3);
  order->setRouteType(2);
  send_to_schedd(this, order);
  request_negotiation();
  cm* central = cm::thecm;
  // Under any other scheduler, or with none, the resources have to be released right here.
  if (central == nullptr || central->scheduler == nullptr || central->scheduler->kind != kBackfillScheduler) {
    preempt_used_resources();
  }
  preempts += 1;
  preemption_time = static_cast<int>(time(nullptr));
  // Cleared last, so the order and the release above still run with the step's mplID in place.
  mplID(-1);
}

void cmStep::preempt_hold() {
  preempt();
  // Read before refile overwrites the state, and stored after it, so last_queued_state ends up as
  // the state the step was preempted from.
  int old = state;
  refile(this, PREEMPT_PENDING);
  last_queued_state = old;
}

void cmStep::preempt_nohold() { preempt_hold(); }

void cmStep::preempt_unhold() {
  cm* central = cm::thecm;
  // A step that is not in the user preempted queue is left as it was, with no new negotiation
  // requested.
  if (central->dequeue_userpreempted(this) == 0) {
    dprintfx(D_ALWAYS, 0, "step %s not found in user preempted queue\n", id().chars());
    return;
  }
  preempting_step_id = "user-initiated-unpreempted";
  central->enqueue_step_system_preempted(this);
  request_negotiation();
}

// The first matching entry wins, so list order matters: with entries A and allclasses, a step of
// class A gets rule 0 and one of class B gets rule 1. Steps of the same class never match, not
// even through allclasses. On false, type and value stay untouched.
bool cmStep::getPreemptRuleForStep(cmStep* other, int& type, int& value) {
  if (class_rec == other->class_rec || class_rec == nullptr || class_rec->preempt_rules == nullptr) return false;
  PreemptClassRec* rules = class_rec->preempt_rules;
  // The lists run in parallel; a null class record stands for "allclasses".
  UiListCursor names = nullptr;
  UiListCursor records = nullptr;
  for (int i = 0; i < rules->class_names.count(); ++i) {
    string* name = rules->class_names.next(names);
    ClassRec* record = rules->class_recs.next(records);
    bool all = name != nullptr && strcmp(name->chars(), "allclasses") == 0;
    // The null test keeps a step without a class record from matching an entry merely because both
    // pointers are null.
    if ((record != nullptr && record == other->class_rec) || all) {
      type = rules->preemption_type[i];
      value = rules->preemption_value[i];
      return true;
    }
  }
  return false;
}

bool cmStep::getPreemptRuleForStep(cmStep* other, int& type) {
  int value = 0;
  return getPreemptRuleForStep(other, type, value);
}

bool cmStep::canPreemptStep(cmStep* other) {
  int type = 0;
  return getPreemptRuleForStep(other, type);
}

bool cmStep::sharesMachinesWithStep(cmStep* other) {
  // Marks live on the machines themselves, so leftovers on the other step's machines are cleared
  // first; a nonzero mark found below then comes from this step.
  PreemptResourcesTracker::unmarkMachinesOf(other);
  PreemptResourcesTracker::markMachinesOf(this);
  bool shared = false;
  PreemptResourcesTracker::forEachMachineUsage(other, [&](Node*, cmMachine* machine, NodeMachineUsage*) {
    if (machine->preempt_mark != 0) shared = true;
  });
  PreemptResourcesTracker::unmarkMachinesOf(this);
  return shared;
}

// A how of 0 removes the step; other values vacate it, with 2 adding a user hold and 3 a system
// hold.
void cmStep::terminate(string& who, int how) {
  cm* central = cm::thecm;
  if (how == 0) {
    if (queue_tracing()) {
      dprintfx(D_QUEUE, 0, "Removing step %s\n", id().chars());
      dprintfx(D_QUEUE, 0, "\n");
      dprintfx(D_QUEUE, 0, "Queues before remove\n");
      central->show_queues(this);
    }
    refile(this, REMOVE_PENDING);
    request_negotiation();
    if (queue_tracing()) {
      dprintfx(D_QUEUE, 0, "\n");
      dprintfx(D_QUEUE, 0, "Queues after remove\n");
      central->show_queues(this);
      dprintfx(D_QUEUE, 0, "\n");
    }
    // Purged before the terminate command is queued below, so the purge cannot take that command
    // with it.
    purgeTransActions();
  } else {
    refile(this, VACATE_PENDING);
    if (how == 2) flags |= USER_HOLD;
    if (how == 3) flags |= SYSTEM_HOLD;
  }
  send_to_schedd(this, new JobTerminateCommand(this, who, how));
}

bool cmStep::overlapWithReservation(int add) {
  static const char kFn[] = "bool cmStep::overlapWithReservation(int)";
  if (!isRunningLike()) return false;
  dprintfx(D_RESERVATION, 0, "RES: %s: step %s is running on %d machines. add_time=%d.\n", kFn, id().chars(),
           run_machine_count, add);
  bool found = false;
  // Stops at the first overlap and holds one machine's lock at a time.
  for (int i = 0; i < run_machine_count && !found && run_mach != nullptr; ++i) {
    cmMachine* machine = run_mach[i];
    if (machine == nullptr) continue;
    MachineLockGuard lock(machine, kFn);
    if (machine->overlapWithReservation(this, add)) {
      dprintfx(D_RESERVATION, 0, "RES: %s: step %s overlaps with a reservation on machine %s.\n", kFn, id().chars(),
               machine->name().chars());
      found = true;
    }
  }
  return found;
}

// Counts the whole hard limit from now, without credit for time already run. The bound is
// inclusive: at 1000 with a limit of 600, t = 1600 gives true and 1599 false.
bool cmStep::willEndBy(long t) {
  // 64-bit sum: a limit near the top of the int range must not wrap to a time in the past.
  SimpleVector<int>& times = ResourceAmountTime::systemTimeAtVirtualSpace;
  int space = ResourceAmountTime::currentVirtualSpace;
  // Before the first scheduling pass no space has a time: the present stands for space 0.
  long long now = space >= 0 && space < times.size() ? times[space] : static_cast<long long>(time(nullptr));
  long long hard = clamp_to_int(stepVars()->wall_clock_limit.hard);
  return now + hard <= static_cast<long long>(t);
}
