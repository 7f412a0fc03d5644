// The remove command (39): the named steps are terminated (Remove Pending, then the terminate
// order 133 to their schedd); under the external scheduler the idle step of an interactive job
// becomes Not Run instead and its schedd gets the not-run order (65).
#include <time.h>

#include "NegotiatorCmd.h"
#include "Scheduler.h"
#include "UserCmd.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/CmdParms.h"
#include "qm/ContextRef.h"
#include "qm/DebugFlags.h"
#include "qm/Job.h"
#include "qm/Log.h"

namespace {

const char kDoCommand[] = "RemoveCommand::do_command";
const char kProcessStep[] = "virtual void RemoveCommand::process_step(cmStep*)";
const char kNotRun[] = "void RemoveCommand::not_run(cmStep*, const string&)";

// Without a scheduler object the answer is false, and removal takes the ordinary road.
bool under_external_scheduler() {
  const cm* central = cm::thecm;
  return central->scheduler != nullptr && central->scheduler->kind == Scheduler::API;
}

}  // namespace

void RemoveCommand::do_command() {
  dprintfx(D_FULLDEBUG, 0, "Got Remove command.\n");
  ContextRef<QmCancelParms> record(new QmCancelParms(0), kDoCommand);
  if (!accept_request(record.get())) {
    dprintfx(D_ALWAYS, 0, "Error found processing Remove command.\n");
    return;
  }
  take_lists(*record);

  Vector<cmStep*> selection(0, 5);
  // The selection also runs check_step's permission tests, which is why the tally is sent only
  // after it.
  if (!select_named_steps(&selection)) {
    dprintfx(D_ALWAYS, 0, "Unknown remove command type.\n");
    return;
  }
  send_reply(tally.reply());
  if (selection.size() == 0) return;

  cmStep* first = selection[0];
  const Job* job = first->job();
  // The first selected step alone decides between the two roads. A step without a job record goes
  // the ordinary way.
  if (first->state == Step::IDLE && under_external_scheduler() && job != nullptr && job->isInteractive()) {
    // not_run takes the queues guard itself, so it is called before this method takes its own.
    not_run(first, record->message);
    // This road bypasses process_step_list, so the references held by the selection have to be
    // dropped here.
    release_refs(&selection);
    return;
  }
  UpdateQueuesGuard queues(kDoCommand);
  process_step_list(&selection);
  selection.clear();
}

// Hosts are compared first, so a step elsewhere is neither found nor tallied. A step the user may
// not remove is tallied as examined and refused; one that has already ended is examined but not
// selected.
int RemoveCommand::check_step(cmStep* step) {
  if (match_hosts && !from_listed_host(step)) return 0;
  step_found = 1;
  permission_mark = 1;
  tally.examined();
  if (!check_permission(user_name, step)) {
    permission_mark = 0;
    tally.refused();
    dprintfx(D_ALWAYS, 0, "User %s cannot remove step %s\n", requester_text(false).chars(), step->id().chars());
    return 0;
  }
  return completed_or_removed(step) ? 0 : 1;
}

void RemoveCommand::process_step(cmStep* step) {
  {
    StepLockGuard lock(step, StepLockGuard::WRITE, kProcessStep);
    // Code 0 is the one that the preempt command's terminate_code gives for REMOVE.
    step->terminate(user_name, 0);
  }
  dprintfx(D_FULLDEBUG, 0, "Removed step %s by user %s\n", step->id().chars(), user_name.chars());
}

// The step's messages are changed and copied into the order under its lock, so that a query
// never reads them half written.
void RemoveCommand::not_run(cmStep* step, const string& message) {
  dprintfx(D_FULLDEBUG, 0, "Got Remove command from external Scheduler.\n");
  cm* central = cm::thecm;
  UpdateQueuesGuard queues(kDoCommand);
  // The queues guard is taken before the step's lock, the same order as on the ordinary road,
  // where do_command holds the guard while process_step locks each step.
  StepLockGuard lock(step, StepLockGuard::WRITE, kNotRun);
  // A message sent with the request is used as it stands; without one, a text with the local time
  // is made up.
  if (message.length() == 0) {
    char when[256] = "";
    time_t now = time(nullptr);
    struct tm local;
    // If the time cannot be converted, the buffer keeps its initial empty string and the text is
    // written without a time.
    if (localtime_r(&now, &local) != nullptr) strftime(when, sizeof when, "%c", &local);
    string text;
    dprintfToBuf(text, D_NLS | D_NOHEADER, 20, 47, "The job step was canceled by %s at: %s\n", "the external scheduler",
                 when);
    // Appended, so messages the step already carries are kept.
    step->message += text;
  } else {
    step->message += message;
    dprintfx(D_FULLDEBUG, 0, "API step messages = %s\n", step->message.chars());
  }
  cmMachine* schedd = step->schedd_machine;
  if (schedd != nullptr) {
    // Built after the message was added, so the order can carry it. A step without a schedd skips
    // the order but still becomes Not Run below.
    schedd->queueStreamSchedd(new JobNotRunCommand(step));
    dprintfx(D_ALWAYS, 0,
             "Sent JobNotRunCommand to Schedd on %s for immediate step %s that was not scheduled by the external "
             "scheduler.\n",
             schedd->name().chars(), step->id().chars());
  }
  // The step is taken out while it still has its old state and filed again under the new one.
  // Changing the state first would leave dequeue_step working from a state the step was not queued
  // in.
  central->dequeue_step(step);
  step->change_state(Step::NOTRUN);
  central->enqueue_step(step);
}
