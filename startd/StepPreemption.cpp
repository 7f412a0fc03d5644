// Preemption of one step and its undoing: the step's stop and resume bookkeeping, and the
// preempt (95) and unpreempt (96) orders to its starter, which stops and continues the job's
// processes. A preemption that arrives before the step is ready waits in pendingPreempt.
#include "Startd.h"
#include "StartdStep.h"
#include "StarterOrders.h"
#include "qm/Log.h"
#include "qm/Status.h"

// Beside the library's ready and running states, a step still PENDING counts (a preemption that
// arrives before the step is ready waits for it in pendingPreempt) and so does a PREEMPTED one
// (else it could never be unpreempted).
int StartdStep::isPreemptable() {
  if (status == nullptr) return 0;
  if (!status->isPreemptable() && status->code != Status::PENDING && status->code != Status::PREEMPTED) return 0;
  return state != STEP_KILLING && state != STEP_VACATING && state != STEP_COMPLETED && state != STEP_TERMINATING;
}

int StartdStep::preempt() {
  if (!isPreemptable()) {
    dprintfx(D_ALWAYS, 0, "Step %s is either terminated or in the process of termination. Skipping preemption.\n",
             id().chars());
    return 1;
  }
  if (status->code == Status::PENDING) {
    dprintfx(D_STARTD, 0,
             "JOB_PREEMPT: step %s has not reached READY state, setting a pending preempt request.\n", id().chars());
    pendingPreempt = 1;
    return 0;
  }
  rc_stop_resume rc = stop(18);
  explainStopResumeRC(rc);
  if (rc == STOP_RESUME_ADAPTER_FAILED || rc == STOP_RESUME_PROCESS_FAILED) return 1;
  dprintfx(D_ALWAYS, 0, "Sending preempt trans to starter\n");
  queueToStarter(new PreemptOutboundTransaction);
  return 0;
}

int StartdStep::unpreempt() {
  if (!isPreemptable()) {
    dprintfx(D_ALWAYS, 0, "Step %s is either terminated or in the process of termination. Skipping unpreemption\n",
             id().chars());
    return 1;
  }
  if (pendingPreempt) {
    pendingPreempt = 0;
    return 0;
  }
  rc_stop_resume rc = resume();
  explainStopResumeRC(rc);
  dprintfx(D_ALWAYS, 0, "Sending unpreempt trans to starter\n");
  queueToStarter(new UnpreemptOutboundTransaction);
  return rc == STOP_RESUME_OK || rc == STOP_RESUME_TERMINATING ? 0 : 1;
}

// The processes are not touched here: the starter stops them on the preempt order. A stopped
// step's wall-clock timers stand still until resume.
StartdStep::rc_stop_resume StartdStep::stop(int) {
  const char* signature = "StartdStep::stop";
  dprintfx(D_ALWAYS, 0, "stop: Starter %d step Id %s \n", starterPid, id().chars());
  if (stopped) {
    dprintfx(D_STARTD, 0, "%s: Step %s is already stopped.\n", signature, id().chars());
    stopRC = STOP_RESUME_OK;
    return STOP_RESUME_OK;
  }
  if (state == STEP_KILLING || state == STEP_VACATING) {
    dprintfx(D_STARTD, 0, "%s: Step %s is being terminated, call to ke to suspend job will not be made.\n", signature,
             id().chars());
    stopRC = STOP_RESUME_TERMINATING;
    wasStopped = 1;
    stopped = 1;
    return STOP_RESUME_TERMINATING;
  }
  dprintfx(D_STARTD, 0, "stop: Suspended Starter %d with id %s\n", starterPid, id().chars());
  stopRC = STOP_RESUME_OK;
  // Marked stopped, as update_stop would: else the matching resume would leave the timers held.
  stopped = 1;
  ignoreWallClock();
  return STOP_RESUME_OK;
}

StartdStep::rc_stop_resume StartdStep::resume() {
  if (isTerminated()) {
    resumeRC = STOP_RESUME_TERMINATING;
    return STOP_RESUME_TERMINATING;
  }
  if (stopped) {
    dprintfx(D_ALWAYS, 0, "resume: Resumed Starter %d %s\n", starterPid, id().chars());
    stopped = 0;
    monitorWallClock();
  }
  resumeRC = STOP_RESUME_OK;
  return STOP_RESUME_OK;
}

void StartdStep::explainStopResumeRC(rc_stop_resume rc) {
  const char* step_id = id().chars();
  switch (rc) {
    case STOP_RESUME_OK:
      dprintfx(D_ALWAYS, 0, "Operation successful for step %s\n", step_id);
      return;
    case STOP_RESUME_ADAPTER_FAILED:
      dprintfx(D_ALWAYS, 0, "Operation failed for step %s due to a failure managing adapter window(s).\n", step_id);
      dprintfx(D_ALWAYS, 0, "The step will be vacated.\n");
      return;
    case STOP_RESUME_PROCESS_FAILED:
      dprintfx(D_ALWAYS, 0, "Operation failed for step %s due to a failure to change the processes' state.\n",
               step_id);
      dprintfx(D_ALWAYS, 0, "The step will be vacated.\n");
      return;
    case STOP_RESUME_TERMINATING:
      dprintfx(D_ALWAYS, 0, "Step %s is terminated or is about to be.\n", step_id);
      return;
  }
  dprintfx(D_ALWAYS, 0, "Operation failed for step %s - reason unknown.\n", step_id);
}

void StartdStep::update_stop() {
  StepLockGuard lock(this, StepLockGuard::WRITE, "void StartdStep::update_stop()");
  stopped = 1;
}
