/*
 * Runs both ends of each order on the stream: do_command writes the order, reads the starter's
 * reply where there is one, and leaves the outcome in status. After a failed attempt reInit
 * decides what follows: 1 asks for another attempt, 0 ends the order, in several cases after
 * giving the step to the starter table or to recovery. Small helpers shared by the orders hold the
 * resend rule, the header-only record, the int reply and the status processing. Orders with a wait
 * lock wake their caller from the destructor, so all that the caller relies on must be done in
 * do_command or reInit.
 */
#include "StarterOrders.h"

#include <cerrno>

#include "Startd.h"
#include "StartdLocks.h"
#include "StartdStep.h"
#include "StarterTable.h"
#include "qm/Element.h"
#include "qm/ElementKinds.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Semaphore.h"
#include "qm/Stream.h"

namespace {

// The route-flag words of the job: written for a prestarted starter (128), read back from a
// starter after a restart (88).
constexpr unsigned int kJobToStarterRouteFlag = 0x45000080;
constexpr unsigned int kJobFromStarterRouteFlag = 0x54000058;
// The reader kind of every order: the starter.
constexpr int kStarterKind = 5;

// The resend rule of 128 and 78: none once the daemon shuts down, else while the count of
// resends stays within the limit.
int resend_within_limit(int& count, int limit, const char* failed_line) {
  // Tested before counting, so a refusal during shutdown leaves the count as it was and logs
  // nothing.
  if (Startd::daemonShuttingDown()) return 0;
  ++count;
  dprintfx(D_ALWAYS, 0, failed_line, count);
  // With a limit of 3, failures one to three make the count 1, 2, 3 and return 1; the fourth makes
  // it 4 and returns 0, so there are four attempts in all.
  return count <= limit ? 1 : 0;
}

// An order whose record carries only the header: the code is the order.
int end_header_only_record(QmStream& stream) {
  stream.encode();
  return stream.endofrecord(1) ? 1 : 0;
}

// Reads the int of the starter's reply record: 1, or 0 when it did not arrive.
int read_reply_int(QmStream& stream, int& value) {
  // The stream was last used for writing, so it is turned to decoding before the reply is read. A
  // 1 says that an int arrived; its value is left to the caller.
  stream.decode();
  return stream.skiprecord() && stream.route(value) ? 1 : 0;
}

// Takes the status lock itself, so a caller must not already hold it, nor the step's write lock,
// since message 63 takes the status lock first and the write lock second.
void process_status_under_status_lock(StartdStep* step, const char* signature) {
  step->statusLockWrite(signature);
  step->processStatus();
  step->statusUnlock(signature);
}

}  // namespace

// --- 128: the job for a prestarted starter ----------------------------------------------------------

JobStepOutboundTransaction::JobStepOutboundTransaction(StartdStep* step)
    : StartdOutboundTransaction(128, SOCKET_STREAM, step) {
  setRouteType(kStarterKind);
}

void JobStepOutboundTransaction::do_command() {
  const char* signature = "virtual void JobStepOutboundTransaction::do_command()";
  stream->encode();
  // Held until the function returns, so the job cannot change while it is being written and
  // SF_JOB_SENT is set under the same lock. Other users of the step's lock wait for the starter's
  // answer meanwhile.
  StepLockGuard lock(step, StepLockGuard::WRITE, signature);
  stream->setRouteFlag(kJobToStarterRouteFlag);
  Element* job = step->job();
  status = stream->route(job) && stream->endofrecord(1) ? 1 : 0;
  if (!status) {
    dprintfx(D_ALWAYS, 0, "%s: Cannot send job to Starter for step %s, errno = %d\n", signature, step->id().chars(),
             errno);
    return;
  }
  int acknowledgement = 0;
  // A missing acknowledgement fails the attempt just as an unsent job does, so a resend repeats
  // the whole exchange and the starter may see the job twice.
  status = read_reply_int(*stream, acknowledgement);
  if (status) {
    step->flags |= StartdStep::SF_JOB_SENT;
  } else {
    dprintfx(D_ALWAYS, 0, "%s: Cannot receive ack from Starter for step %s, errno = %d\n", signature,
             step->id().chars(), errno);
  }
}

int JobStepOutboundTransaction::reInit(int) {
  return resend_within_limit(resendCount, resendLimit, "JobStep outbound transaction failed, retry_count=%d.\n");
}

// --- 78: an exceeded limit ------------------------------------------------------------------------

JobLimitOutboundTransaction::JobLimitOutboundTransaction(StartdStep* step, const QmLimit& exceeded, int type)
    : StartdOutboundTransaction(78, SOCKET_STREAM, step), limit(new QmLimit(QmLimit::WALL_CLOCK)), limitType(type) {
  limit->get_ref(nullptr);
  limit->resource_code = exceeded.resource_code;
  limit->hard_limit = exceeded.hard_limit;
  limit->soft_limit = exceeded.soft_limit;
  // Called after the copying, so the labels are set with the copied resource code in place and not
  // the WALL_CLOCK kind given to the constructor.
  limit->setLabels();
  setRouteType(kStarterKind);
}

JobLimitOutboundTransaction::~JobLimitOutboundTransaction() { limit->rel_ref(nullptr); }

void JobLimitOutboundTransaction::do_command() {
  const char* signature = "virtual void JobLimitOutboundTransaction::do_command()";
  stream->encode();
  // The type goes first and the limit second, in one record; the starter has to read them in this
  // order.
  status = stream->route(limitType);
  if (!status) {
    dprintfx(D_ALWAYS, 0, "%s: Could not send limit type to Starter, errno=%d.\n", signature, errno);
    return;
  }
  Element* element = limit;
  status = stream->route(element);
  if (!status) {
    dprintfx(D_ALWAYS, 0, "%s: Could not send limit to Starter, errno=%d.\n", signature, errno);
    return;
  }
  status = stream->endofrecord(1) ? 1 : 0;
}

int JobLimitOutboundTransaction::reInit(int) {
  return resend_within_limit(resendCount, resendLimit, "JobLimit outbound transaction failed, retry_count=%d.\n");
}

// --- 88: the job back from the starter ------------------------------------------------------------

SendJobOutboundTransaction::SendJobOutboundTransaction(StartdStep* step, Semaphore* wait)
    : StartdOutboundTransaction(88, SOCKET_STREAM, step), waitLock(wait) {
  setRouteType(kStarterKind);
}

SendJobOutboundTransaction::~SendJobOutboundTransaction() {
  if (received != nullptr) received->rel_ref(nullptr);
  // Comes after the release of the received job, so the waiting caller does not resume while that
  // is still going on.
  if (waitLock != nullptr) waitLock->v();
}

void SendJobOutboundTransaction::do_command() {
  const char* signature = "virtual void SendJobOutboundTransaction::do_command()";
  if (!end_header_only_record(*stream)) {
    status = 0;
    dprintfx(D_ALWAYS, 0, "%s Could not send transaction to starter, errno=%d.\n", "SendJobOutboundTransaction:",
             errno);
    return;
  }
  stream->setRouteFlag(kJobFromStarterRouteFlag);
  stream->decode();
  Element* element = nullptr;
  int decoded = stream->skiprecord() && Element::route_decode(*stream, element) && element != nullptr;
  Job* job = decoded ? dynamic_cast<Job*>(element) : nullptr;
  UiListCursor cursor = nullptr;
  // Null covers every unusable answer at once: nothing decoded, an element that is no Job, or a
  // job whose first entry is no StartdStep.
  StartdStep* fetched = job != nullptr ? dynamic_cast<StartdStep*>(job->steps()->first(cursor)) : nullptr;
  if (fetched == nullptr) {
    status = 0;
    // No reference has been taken yet at this point, so the element goes through release_decoded;
    // after the get_ref below, the destructor's rel_ref takes over.
    if (element != nullptr) release_decoded(element);
    dprintfx(D_ALWAYS, 0, "%s Could not receive job from starter. errno=%d.\n", "SendJobOutboundTransaction:", errno);
    return;
  }
  received = job;
  received->get_ref(nullptr);
  int pid = -1;
  // A missing process id does not fail the fetch: the step is still listed, with starterPid -1.
  if (!stream->route(pid)) pid = -1;
  fetched->starterPid = pid;
  {
    // The lock is on the old step, not the fetched one, and ends with this block, so insertStep is
    // called without it.
    StepLockGuard lock(step, StepLockGuard::WRITE, signature);
    step->detachFiles();
  }
  Startd::theStartd->starterTable.insertStep(fetched);
}

int SendJobOutboundTransaction::reInit(int) {
  Startd::theStartd->starterTable.insertReconStep(step);
  return 0;
}

// --- 75: the liveness check -----------------------------------------------------------------------

PingOutboundTransaction::PingOutboundTransaction(StartdStep* step, Semaphore* wait)
    : StartdOutboundTransaction(75, SOCKET_STREAM, step), waitLock(wait) {
  setRouteType(kStarterKind);
}

PingOutboundTransaction::~PingOutboundTransaction() {
  if (waitLock != nullptr) waitLock->v();
}

void PingOutboundTransaction::do_command() {
  const char* signature = "PingOutboundTransaction::do_command";
  status = end_header_only_record(*stream);
  if (!status) return;
  int alive = 0;
  status = read_reply_int(*stream, alive);
  if (!status) return;
  Startd* daemon = Startd::theStartd;
  {
    // The block ends before the status is processed, so the shutdown lock is released before the
    // status lock is taken.
    ValueTracedLock shutdown(daemon->shutdown_lock, kShutdownLockTexts, signature, ValueTracedLock::WRITE);
    daemon->starterTable.incrShutdownActiveCount();
  }
  process_status_under_status_lock(step, signature);
}

int PingOutboundTransaction::reInit(int) {
  const char* signature = "virtual int PingOutboundTransaction::reInit(int)";
  if (step->isTerminated()) {
    process_status_under_status_lock(step, signature);
    return 0;
  }
  // The flag test and recover_starter share one hold of the write lock, so no other holder can
  // change the flag between them.
  StepLockGuard lock(step, StepLockGuard::WRITE, signature);
  if (step->flags & StartdStep::SF_RECOVERY_STARTED) return 0;
  step->recover_starter();
  return 0;
}

// --- 64 and 89 --------------------------------------------------------------------------------------

InitiateExecOutboundTransaction::InitiateExecOutboundTransaction(StartdStep* step)
    : StartdOutboundTransaction(64, SOCKET_STREAM, step) {
  setRouteType(kStarterKind);
}

// There is no reply to read: status 1 means the record was written, not that the starter has acted
// on it.
void InitiateExecOutboundTransaction::do_command() { status = end_header_only_record(*stream); }

int InitiateExecOutboundTransaction::reInit(int) {
  dprintfx(D_ALWAYS, 0, "Unable to pass start executable order to starter for step %s. Vacating step.\n",
           step->id().chars());
  Startd::theStartd->starterTable.vacate_order(step);
  return 0;
}

CompleteJobOutboundTransaction::CompleteJobOutboundTransaction(StartdStep* step)
    : StartdOutboundTransaction(89, SOCKET_STREAM, step) {
  setRouteType(kStarterKind);
}

void CompleteJobOutboundTransaction::do_command() { status = end_header_only_record(*stream); }

int CompleteJobOutboundTransaction::reInit(int) {
  Startd::theStartd->starterTable.terminate_job(0, step->id());
  return 0;
}

// --- 95 and 96 --------------------------------------------------------------------------------------

void PreemptionOrderTransaction::do_command() { status = end_header_only_record(*stream); }

// The budget is tested before it is lowered: 3, 2 and 1 each allow a resend, and 0 ends the order
// at the fourth failure. No shutdown test is made here, unlike in resend_within_limit.
int PreemptionOrderTransaction::reInit(int) { return resendBudget-- > 0 ? 1 : 0; }
