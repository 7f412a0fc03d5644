// An exceeded limit of a step: the CPU limits of the limit sweep, the wall-clock limits that the
// central manager announces (90) and the checkpoint time limits all end here. The starter decides
// what to do about the limit; the daemon only tells it (78) and keeps the usage at that moment.
#include "Startd.h"
#include "StartdMachine.h"
#include "StartdStep.h"
#include "StarterOrders.h"
#include "qm/Log.h"
#include "qm/Status.h"

void StartdStep::redline_cpu(int kind, const char* text, long long value, QmLimit& limit) {
  const char* signature = "void StartdStep::redline_cpu(int, char*, int64_t, QmLimit&)";
  dprintfx(D_ALWAYS, 0, "startd: Children of starter %d exceeded the %s limit of %lld\n", starterPid, text, value);
  if (starterPid > 0) {
    save_usage();
    // After a hard limit the usage stays what it was when the limit was passed.
    if (kind == 0 || kind == 2) flags |= SF_USAGE_FROZEN;
    queueToStarter(new JobLimitOutboundTransaction(this, limit, kind));
    return;
  }
  dprintfx(D_ALWAYS, 0, "redline_cpu: no starter process active for step %s.\n", id().chars());
  if (!isTerminated() && status != nullptr) status->state(Status::REMOVED);
  forwardStatusWithoutStepLock(signature);
  Step::writeLock(this, signature);
}

// statusLock comes before the step lock, so the step lock is given up first.
void StartdStep::forwardStatusWithoutStepLock(const char* signature) {
  Step::unlock(this, signature);
  statusLockWrite(signature);
  processStatus();
  statusUnlock(signature);
  if (Startd* daemon = Startd::theStartd) daemon->wakePollUnlessHeld();
}
