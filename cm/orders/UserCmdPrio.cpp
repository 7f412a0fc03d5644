// The priority command (38): the user priority of the named steps is set or changed, each step
// refiled in its queues by the new order, and its schedd told the new value (5).
#include <algorithm>

#include "NegotiatorCmd.h"
#include "UserCmd.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/CmdParms.h"
#include "qm/ContextRef.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"

namespace {

const char kDoCommand[] = "PrioCommand::do_command";
const char kProcessStep[] = "virtual void PrioCommand::process_step(cmStep*)";

// Both bounds are themselves valid priorities.
constexpr int kLowestPriority = 0;
constexpr int kHighestPriority = 100;

}  // namespace

PrioCommand::~PrioCommand() {
  if (cm::thecm != nullptr) cm::thecm->tapNegotiatorThread();
}

// With request_flags 0 the value replaces the old priority, otherwise it is added to it, and the
// result is clamped to the bounds. Adding 10 to 95 gives 105 and is stored as 100; setting -5
// stores 0. The sum is made in long long so that a huge value is clamped instead of overflowing
// int.
int PrioCommand::calc_new_prio(int old) {
  long long wanted = request_flags == 0 ? request_value : static_cast<long long>(old) + request_value;
  return static_cast<int>(std::clamp<long long>(wanted, kLowestPriority, kHighestPriority));
}

void PrioCommand::do_command() {
  dprintfx(D_FULLDEBUG, 0, "Got Prio command\n");
  ContextRef<QmPrioParms> record(new QmPrioParms(0), kDoCommand);
  if (!accept_request(record.get())) {
    dprintfx(D_ALWAYS, 0, "Error found processing Prio command\n");
    return;
  }
  // The cast turns a negative type into a large number, so one comparison leaves just 0 (set) and
  // 1 (change).
  if (static_cast<unsigned int>(record->prio_type) > 1) {
    dprintfx(D_ALWAYS, 0, "Unknown priority command type\n");
    return;
  }
  step_list = record->step_list;
  job_list = record->job_list;
  request_flags = record->prio_type;
  request_value = record->prio_value;

  Vector<cmStep*> selection(0, 5);
  if (job_list.size() > 0) scan_cmdjoblist(&selection);
  if (step_list.size() > 0) scan_cmdsteplist(&selection);
  // The reply comes from the tally that check_step fills during the scans, so it has to follow
  // them.
  send_reply(tally.reply());

  UpdateQueuesGuard queues(kDoCommand);
  process_step_list(&selection);
}

// A refused step is counted as examined and as refused. A completed or removed step the user may
// change is only counted as examined, then left out.
int PrioCommand::check_step(cmStep* step) {
  step_found = 1;
  permitted = 1;
  tally.examined();
  if (!check_permission(user_name, step)) {
    permitted = 0;
    tally.refused();
    dprintfx(D_ALWAYS, 0, "User %s cannot change priority of step %s\n", requester_text(false).chars(),
             step->id().chars());
    return 0;
  }
  return completed_or_removed(step) ? 0 : 1;
}

void PrioCommand::process_step(cmStep* step) {
  cm* central = cm::thecm;
  int new_priority = 0;
  {
    StepLockGuard lock(step, StepLockGuard::WRITE, kProcessStep);
    trace_queues_before(step, "Changing prioity of step %s\n", "Queues before changing priority\n");
    // The order matters: the step leaves its state queues and user trees under the old priority,
    // and enters them again only once the new one is stored.
    central->dequeue_step(step);
    // The user-class and group-class trees are ordered by priority: out with the old one.
    central->leave_user_queues(step);
    new_priority = calc_new_prio(step->user_priority);
    step->user_priority = new_priority;
    central->add_to_user(step);
    central->enqueue_step(step);
    central->negotiation_requested = 1;
    trace_queues_after(step, "Queues after changing priority\n");
    // Queued after the new priority is stored and while the step is still locked.
    if (step->schedd_machine != nullptr) step->schedd_machine->queueStreamSchedd(new JobPrioCommand(step));
  }
  dprintfx(D_FULLDEBUG, 0, "Changed priority of step %s to %d\n", step->id().chars(), new_priority);
}
