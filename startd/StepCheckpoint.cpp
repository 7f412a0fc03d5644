// The checkpoint timing of a step on its primary node: the periodic checkpoint interval and the
// hard and soft time limits of a running checkpoint, on the starter table's checkpoint queues
// (CkptQueues.h). Only a step whose checkpoints the checkpoint software handles
// (Tavrune::WendmoorProcessingNeeded; this platform is Linux) and that asks for periodic
// checkpoints (checkpoint setting 5) has an interval.
#include <climits>
#include <ctime>

#include "CkptQueues.h"
#include "Startd.h"
#include "StartdMachine.h"
#include "StartdStep.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/StepVars.h"
#include "qm/Tavrune.h"

namespace {

// now plus the seconds, or the largest int when that overflows.
int deadline_in(int seconds) {
  int now = static_cast<int>(time(nullptr));
  int when;
  if (__builtin_add_overflow(now, seconds, &when)) return INT_MAX;
  return when;
}

StarterTable& table() { return Startd::theStartd->starterTable; }

}  // namespace

int StartdStep::enqueueCkpt(TimeDelayQueue& queue) {
  Job* owner = job();
  if (owner == nullptr || !queue.enqueue(owner)) return 0;
  getJobRef("int StartdStep::enqueueCkpt(TimeDelayQueue&)", __LINE__);
  return 1;
}

int StartdStep::dequeueCkpt(TimeDelayQueue& queue) {
  Job* owner = job();
  if (owner == nullptr || !queue.dequeue(owner)) return 0;
  releaseJobRef("int StartdStep::dequeueCkpt(TimeDelayQueue&)", __LINE__);
  return 1;
}

int StartdStep::ckptIntervalTimed() {
  if (!Tavrune::WendmoorProcessingNeeded(this) || !isPrimaryNode()) return 0;
  StepVars* vars = stepVars();
  return vars != nullptr && vars->checkpoint == StepVars::CHECKPOINT_INTERVAL;
}

void StartdStep::refreshCkptTimeLimit() {
  LimitPair limit;
  if (StepVars* vars = stepVars()) limit = vars->ckpt_time_limit;
  ckptTimeLimit.resource_code = QmLimit::CKPT_TIME;
  ckptTimeLimit.hard_limit = limit.hard;
  ckptTimeLimit.soft_limit = limit.soft;
}

void StartdStep::startCkptInterval() {
  if (!ckptIntervalTimed()) return;
  StartdMachine* machine = Startd::theStartd->startdMachine();
  int minimum = machine != nullptr ? machine->min_ckpt_interval() : 900;
  int maximum = machine != nullptr ? machine->max_ckpt_interval() : 7200;
  int interval;
  if (ckptInterval == 0) {
    interval = minimum;
  } else if (__builtin_mul_overflow(ckptInterval, 2, &interval)) {
    interval = maximum;
  }
  if (interval > maximum || interval < minimum) interval = maximum;
  ckptInterval = interval;
  ckptIntervalTime = deadline_in(interval);
  ckptIntervalLast = interval;
  enqueueCkpt(table().ckptIntervalQueue);
  dprintfx(D_ALWAYS, 0, "Step %s added to ckpt interval queue, interval = %d.\n", id().chars(), interval);
}

void StartdStep::stopCkptInterval() {
  if (!ckptIntervalTimed()) return;
  dequeueCkpt(table().ckptIntervalQueue);
  dprintfx(D_ALWAYS, 0, "Step %s removed from ckpt interval queue.\n", id().chars());
}

void StartdStep::startCkptTimers() {
  if (!isPrimaryNode()) return;
  int hard = static_cast<int>(ckptTimeLimit.hard_limit);
  int soft = static_cast<int>(ckptTimeLimit.soft_limit);
  ckptHardTime = deadline_in(hard);
  enqueueCkpt(table().ckptHardLimitQueue);
  dprintfx(D_ALWAYS, 0, "%s Timer for hard checkpoint time limit started, hard limit = %d.\n", id().chars(), hard);
  ckptSoftTime = 0;
  if (soft < hard) {
    ckptSoftTime = deadline_in(soft);
    enqueueCkpt(table().ckptSoftLimitQueue);
    dprintfx(D_ALWAYS, 0, "%s Timer for soft checkpoint time limit started, soft limit = %d.\n", id().chars(), soft);
  }
}

void StartdStep::suspendCkptTimers() {
  if (!isPrimaryNode()) return;
  int now = static_cast<int>(time(nullptr));
  if (ckptHardTime > 0) {
    dequeueCkpt(table().ckptHardLimitQueue);
    ckptHardLeft = ckptHardTime - now;
    dprintfx(D_ALWAYS, 0, "Ckpt hard limit timer suspended for step %s, hard limit left = %d.\n", id().chars(),
             ckptHardLeft);
  }
  if (ckptSoftTime >= 1) {
    dequeueCkpt(table().ckptSoftLimitQueue);
    ckptSoftLeft = ckptSoftTime - now;
    dprintfx(D_ALWAYS, 0, "Ckpt soft limit timer suspended for step %s, soft limit left = %d.\n", id().chars(),
             ckptSoftLeft);
  }
}

void StartdStep::resumeCkptTimers() {
  if (!isPrimaryNode()) return;
  if (ckptHardTime == 0) {
    startCkptTimers();
    return;
  }
  ckptHardTime = deadline_in(ckptHardLeft);
  enqueueCkpt(table().ckptHardLimitQueue);
  dprintfx(D_ALWAYS, 0, "Ckpt hard limit timer resumed for step %s, hard limit left = %d.\n", id().chars(),
           ckptHardLeft);
  if (ckptSoftTime >= 1) {
    ckptSoftTime = deadline_in(ckptSoftLeft);
    enqueueCkpt(table().ckptSoftLimitQueue);
    dprintfx(D_ALWAYS, 0, "Ckpt soft limit timer resumed for step %s, soft limit left = %d.\n", id().chars(),
             ckptSoftLeft);
  }
}

void StartdStep::stopCkptTimers() {
  if (!isPrimaryNode()) return;
  dequeueCkpt(table().ckptHardLimitQueue);
  dprintfx(D_ALWAYS, 0, "Step %s removed from ckpt hard limit queue.\n", id().chars());
  if (ckptSoftTime > 0) {
    dequeueCkpt(table().ckptSoftLimitQueue);
    dprintfx(D_ALWAYS, 0, "Step %s removed from ckpt soft limit queue.\n", id().chars());
  }
  ckptHardTime = 0;
  ckptSoftLeft = 0;
  refreshCkptTimeLimit();
}

void StartdStep::leaveCkptLimitQueues() {
  dequeueCkpt(table().ckptSoftLimitQueue);
  dequeueCkpt(table().ckptHardLimitQueue);
}
