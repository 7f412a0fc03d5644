// The job start order (NegotiatorCmd.h): the exchange with the schedd and its retry rule, which
// gives the step back to negotiation once the schedd is marked down.
#include "NegotiatorCmd.h"
#include "Scheduler.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/Stream.h"
#include "qm/Thread.h"

// A step missing from a class queue it must be in ends the daemon, naming the step's source.
#define STEP_FATAL(...) \
  (_qmexcept_File = "cm/cmStep", _qmexcept_Line = __LINE__, _qmexcept_Exit = 1, qmexcept(__VA_ARGS__))

namespace {

const char kReInit[] = "JobStartCommand::reInit";

// Whether the schedd is marked up, read under its machine lock held shared (a step without a
// schedd machine has no schedd to wait for).
bool schedd_up(cmMachine* schedd) {
  if (schedd == nullptr) return false;
  const char* name = schedd->name().chars();
  dprintfx(D_LOCKING, 0, " LOCK: Requested shared lock for cm_machine for machine %s in %s\n", name, kReInit);
  schedd->machine_lock.pr();
  dprintfx(D_LOCKING, 0, " LOCK: Acquired shared lock for cm_machine for machine %s in %s\n", name, kReInit);
  bool up = schedd->has_flag(cmMachine::SCHEDD_UP);
  schedd->machine_lock.v();
  dprintfx(D_LOCKING, 0, " LOCK: Released shared lock for cm_machine for machine %s in %s\n", name, kReInit);
  return up;
}

}  // namespace

JobStartCommand::JobStartCommand(cmStep* step) : OutboundStepTransAction(kCode, SOCKET_STREAM, step) {
  setRouteVersion(3);
  setRouteType(2);
}

void JobStartCommand::do_command() {
  static const char kFn[] = "virtual void JobStartCommand::do_command()";
  dprintfx(D_FULLDEBUG, 0, "Sent JOB_START (%d) for %s\n", kCode, step_->id().chars());
  string id;
  {
    StepLockGuard hold(step_, StepLockGuard::WRITE, kFn);
    id = step_->id();
    stream->encode();
    if (status) status = stream->route(id) ? 1 : 0;
    // The step's encoder chooses what it writes by the route-flag word.
    stream->setRouteFlag(kStepRouteFlag);
    if (status) status = step_->route(*stream) ? 1 : 0;
    stream->setRouteFlag(0);
  }
  if (status) status = stream->endofrecord(1) ? 1 : 0;
  if (!status) {
    dprintfx(D_ALWAYS, 0, "Cannot send JOB_START command to schedd on %s\n", order_destination(*this));
    return;
  }
  int ack = -1;
  if (!read_order_answer(*stream, ack)) {
    dprintfx(D_ALWAYS, 0, "Error receiving JOB_START ack from %s\n", order_destination(*this));
    status = 0;
    return;
  }
  dprintfx(D_FULLDEBUG, 0, "Received ack=%d from JOB_START for %s\n", ack, id.chars());
  // Any other answer: the schedd reports the step's fate itself.
  if (ack != 1) return;
  StepLockGuard hold(step_, StepLockGuard::WRITE, kFn);
  if (step_->state == Step::PENDING) step_->change_state(Step::STARTING);
}

int JobStartCommand::reInit(int) {
  // Like the exchange, the decision runs under the control lock; the queue waits without it.
  Thread::gainControl();
  int again = decide_resend();
  Thread::loseControl();
  return again;
}

int JobStartCommand::decide_resend() {
  cmMachine* schedd = step_->schedd_machine;
  const char* machine = schedd != nullptr ? schedd->name().chars() : order_destination(*this);
  if (schedd_up(schedd)) {
    dprintfx(D_ALWAYS, 0, "JOB_START: Job %s retrying on %s.\n", step_->id().chars(), machine);
    return 1;
  }
  dprintfx(D_ALWAYS, 0,
           "JOB_START: Job %s Cannot contact schedd on %s because schedd is down.  Job Start will not be retried.\n",
           step_->id().chars(), machine);
  give_up();
  return 0;
}

void JobStartCommand::give_up() {
  cm* central = cm::thecm;
  UpdateQueuesGuard queues(kReInit);
  StepLockGuard hold(step_, StepLockGuard::WRITE, kReInit);
  if (step_->state != Step::PENDING) {
    dprintfx(D_ALWAYS, 0, "Step not pending when JobStart command aborted.\n");
    return;
  }
  central->dequeue_step(step_);
  const char* id = step_->id().chars();
  if (!step_->user_class_rec->queued_queue.remove(step_)) STEP_FATAL("Step %s not in user class queue.", id);
  if (!step_->group_class_rec->queued_queue.remove(step_)) STEP_FATAL("Step %s not in group class queue.", id);
  step_->change_state(Step::IDLE);
  central->add_to_user(step_);
  if (central->scheduler != nullptr) central->scheduler->manage_wallclockqueue(step_);
  central->enqueue_step(step_);
  step_->dispatched(0);
  // Asked for whether or not a pass was wanted already: the step is free for the next one.
  central->requestNegotiationCycle("JobStartCommand::reInit requests NEGOTIATOR CYCLE\n");
}
