// The starter table's checkpoint queues (CkptQueues.h).
#include "CkptQueues.h"

#include <cstring>

#include "CheckpointCommands.h"
#include "Startd.h"
#include "StartdStep.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/ContextRef.h"
#include "qm/Job.h"
#include "qm/Limit.h"
#include "qm/Log.h"

// The static cast is valid only if the queue stored the member as a Context*. A member that is no
// Job, a job without steps and a first step of another class all come out as null, which the
// callers here test for.
StartdStep* ckpt_step_of(void* member) {
  Job* job = dynamic_cast<Job*>(static_cast<Context*>(member));
  if (job == nullptr || job->steps() == nullptr) return nullptr;
  UiListCursor cursor = nullptr;
  return dynamic_cast<StartdStep*>(job->steps()->first(cursor));
}

namespace {

// Smaller key first, then the step ids as strings.
int compare_by(void* first, void* second, int StartdStep::*key) {
  StartdStep* a = ckpt_step_of(first);
  StartdStep* b = ckpt_step_of(second);
  // A member without a step sorts before one with a step, and two such members count as equal.
  if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
  if (a->*key < b->*key) return -1;
  if (a->*key > b->*key) return 1;
  // The ids separate steps due in the same second. With both keys at 1000, "a.10" comes before
  // "a.9", because strcmp compares characters and not numbers.
  int order = std::strcmp(a->id().chars(), b->id().chars());
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

// A job without a step answers 0, the start of the epoch.
int timestamp_of(Context* job, int StartdStep::*key) {
  StartdStep* step = ckpt_step_of(job);
  return step != nullptr ? step->*key : 0;
}

// The report of a checkpoint time limit that ran out (78 of type 4 hard, 5 soft); the job is
// taken off the queue first.
void report_ckpt_limit(TimeDelayQueue& queue, Context* job, int type) {
  const char* signature = "int CkptLimitQueue::process(Context*)";
  StartdStep* step = ckpt_step_of(job);
  if (step == nullptr) {
    queue.dequeue(job);
    return;
  }
  // The dequeue below gives back the reference that the queue held, so this one keeps the job and
  // its step alive until the report is made and the lock released.
  StepJobRef held(step, StepJobRef::TAKE, signature);
  step->dequeueCkpt(queue);
  // redline_cpu expects the step's write lock (and gives it up and takes it back without a
  // starter).
  Step::writeLock(step, signature);
  // The limit carries both values whichever of them ran out. With hard 600 and soft 500, type 5
  // reports the value 500 and type 4 the value 600.
  QmLimit limit(QmLimit::CKPT_TIME, step->ckptTimeLimit.hard_limit, step->ckptTimeLimit.soft_limit);
  long long value = type == 4 ? step->ckptTimeLimit.hard_limit : step->ckptTimeLimit.soft_limit;
  step->redline_cpu(type, "CHECKPOINT TIME", value, limit);
  Step::unlock(step, signature);
}

}  // namespace

int ckptIntervalCompare(void* first, void* second) { return compare_by(first, second, &StartdStep::ckptIntervalTime); }
int ckptHardDateCompare(void* first, void* second) { return compare_by(first, second, &StartdStep::ckptHardTime); }
int ckptSoftDateCompare(void* first, void* second) { return compare_by(first, second, &StartdStep::ckptSoftTime); }

// Each queue calls this in its own destructor, while its overrides of get_timestamp and process
// still exist; in the base destructor a virtual call would no longer reach them.
CkptIntervalQueue::~CkptIntervalQueue() { update_interval(0); }
CkptHardLimitQueue::~CkptHardLimitQueue() { update_interval(0); }
CkptSoftLimitQueue::~CkptSoftLimitQueue() { update_interval(0); }

int CkptIntervalQueue::get_timestamp(Context* job) { return timestamp_of(job, &StartdStep::ckptIntervalTime); }
int CkptHardLimitQueue::get_timestamp(Context* job) { return timestamp_of(job, &StartdStep::ckptHardTime); }
int CkptSoftLimitQueue::get_timestamp(Context* job) { return timestamp_of(job, &StartdStep::ckptSoftTime); }

int CkptIntervalQueue::process(Context* job) {
  const char* signature = "virtual int CkptIntervalQueue::process(Context*)";
  StartdStep* step = ckpt_step_of(job);
  if (step == nullptr) {
    dequeue(job);
    return 0;
  }
  StepJobRef held(step, StepJobRef::TAKE, signature);
  StepLockGuard lock(step, StepLockGuard::WRITE, signature);
  // Leaving the queue comes before the checks, so an interval that is ignored below is not put
  // back here either.
  step->dequeueCkpt(*this);
  const char* id = step->id().chars();
  dprintfx(D_ALWAYS, 0, "Checkpoint interval occured for step %s.\n", id);
  if (step->ckpt_in_progress) {
    dprintfx(D_ALWAYS, 0, "Checkpoint interval for step %s is ignored, checkpoint is already in progress.\n", id);
    return 0;
  }
  QmCluster* cluster = QmConfig::this_cluster;
  if (cluster != nullptr && cluster->scheduler_type() == GANG) {
    // Under the gang scheduler only the answer 2 lets the order go out; any other is logged and
    // ends the work with ckpt_in_progress still unset.
    int answer = step->can_checkpoint_with_gang(3);
    if (answer != 2) {
      dprintfx(D_ALWAYS, 0, "Checkpoint interval for step %s is ignored, can_checkpoint_with_gang return code = %d.\n",
               id, answer);
      return 0;
    }
  }
  // Set under the write lock and before the order is queued, so that a later expiry finds the
  // checkpoint in progress and sends no second order.
  step->ckpt_in_progress = 1;
  step->refreshCkptTimeLimit();
  ContextRef<StartdCkptParms> parms(new StartdCkptParms, signature);
  parms->step_id = step->id();
  parms->order_kind = CkptParms::CHECKPOINT;
  parms->gang = 1;
  CkptOrderOutboundTransaction* order = ckpt_order_to_starter(parms.get());
  parms->command = CkptOrderOutboundTransaction::kCode;
  // Comes after the step id, order kind and command are filled in, and before queueToStarter hands
  // the order on.
  enCryptData(parms.get());
  step->queueToStarter(order);
  return 0;
}

int CkptHardLimitQueue::process(Context* job) {
  report_ckpt_limit(*this, job, 4);
  return 0;
}

int CkptSoftLimitQueue::process(Context* job) {
  report_ckpt_limit(*this, job, 5);
  return 0;
}
