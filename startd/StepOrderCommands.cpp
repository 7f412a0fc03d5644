/*
 * Turns orders about job steps that arrive on a connection into calls on the starter table, the
 * step and its status file. Apart from a job start, which decodes a whole job, an order first
 * reads and checks a step id, looks the step up under a StepJobRef and answers one int. The stream
 * direction and the status word are shared state: read_step_id leaves the stream decoding so that
 * further fields can follow, and reply turns it to encoding, so the whole request must be read
 * before the answer. Where a status is sent, processStatus runs under the status lock, with no
 * step lock guard open.
 */
#include "StepOrderCommands.h"

#include <cctype>
#include <cerrno>

#include "Startd.h"
#include "StartdStep.h"
#include "StarterOrders.h"
#include "StarterTable.h"
#include "qm/ContextRef.h"
#include "qm/Element.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/NetSettings.h"
#include "qm/StatusFile.h"
#include "qm/Stream.h"

namespace {

// The route-flag word under which the schedd writes a job for the start daemon.
constexpr unsigned int kJobStartRouteFlag = 0x24000003;

// The status file of the step id in the terminated directory.
string terminated_status_path(const string& step_id) {
  // The id becomes part of a file name, so callers pass one that read_step_id has already
  // accepted.
  return StatusFile::pathFor(Startd::theStartd->terminatedDir, step_id);
}

// Logs a step id that is not taken. The text came from the wire: it is cut, and anything but a
// printable character shows as '?', so it cannot forge log lines.
void log_refused_id(const char* prefix, const char* id) {
  char shown[256];
  size_t n = 0;
  // The bound keeps one byte for the terminator: of a 300-character id the first 255 are shown.
  // The cast matters because isprint is undefined for negative char values.
  for (; id[n] != '\0' && n + 1 < sizeof shown; ++n) shown[n] = isprint(static_cast<unsigned char>(id[n])) ? id[n] : '?';
  shown[n] = '\0';
  dprintfx(D_ALWAYS, 0, "%s: Step id \"%s\" is refused: it is not of the form host.cluster.step.\n", prefix, shown);
}

}  // namespace

// --- Shared steps --------------------------------------------------------------------------------

int StepOrderCommand::read_step_id(const char* read_failure, const char* prefix) {
  stream->decode();
  status = stream->route(step_id_);
  if (!status) {
    // read_failure is itself the format; one without a %d simply leaves errno unused.
    dprintfx(D_ALWAYS, 0, read_failure, errno);
    return 0;
  }
  // This check stands before every use of the id in a path or a lookup. A refused id clears the
  // status word, so it ends the transaction just as a failed read does.
  if (StatusFile::isSafeStepId(step_id_.chars())) return 1;
  log_refused_id(prefix, step_id_.chars());
  status = 0;
  return 0;
}

int StepOrderCommand::fromDaemonOrAdministrator(const char* refusal) {
  if (NetSettings::is_daemon_uid(stream->getIdentity().uid) || stream->isQuarrymillAdministrator()) return 1;
  // The refusal text must hold exactly one %s, for the sender's user name.
  dprintfx(D_ALWAYS, 0, refusal, stream->userName().chars());
  status = 0;
  return 0;
}

// Zero means success here, the reverse of read_step_id. Callers log errno after a nonzero result,
// so nothing that may change it should come between the failed call and the return.
int StepOrderCommand::reply(int value) {
  stream->encode();
  status = stream->route(value);
  if (!status) return 1;
  status = stream->endofrecord(1);
  return status ? 0 : 2;
}

// --- Job start (3) ----------------------------------------------------------------------------------

JobStartInboundTransaction::JobStartInboundTransaction(QmStream& connection, Machine* peer)
    : InboundStartd(connection, peer) {
  // The name stays empty for a peer that is null or failed validation; the log lines then show no
  // sender.
  if (!peer_failed_validation(peer) && peer != nullptr) peer_name_ = peer->name();
}

// The step comes out of the decoded job instead of the starter table, so its id can be checked
// only after decoding. The order of the rest matters: accept, acknowledge, then list and start.
void JobStartInboundTransaction::do_command() {
  const char* signature = "virtual void JobStartInboundTransaction::do_command()";
  dprintfx(D_ALWAYS, 0, "JOB_START: Received start order from %s.\n", peer_name_.chars());
  stream->setRouteFlag(kJobStartRouteFlag);
  stream->decode();
  ContextRef<Job> job(Job::allocate(), signature);
  Element* element = job.get();
  status = Element::route_decode(*stream, element);
  // The pointer is compared with the allocated job after decoding, so an order that yields some
  // other element is dropped like one that could not be read.
  if (!status || element != job.get()) {
    dprintfx(D_ALWAYS, 0, "JOB_START: Cannot receive the start order from %s; it is dropped.\n", peer_name_.chars());
    status = 0;
    return;
  }
  UiListCursor cursor = nullptr;
  // Only the first step of the job is looked at. The cast gives null for an empty list as well as
  // for a step of another type, and both are answered with 0.
  StartdStep* step = dynamic_cast<StartdStep*>(job->steps()->first(cursor));
  int answer = 0;
  if (step == nullptr) {
    dprintfx(D_ALWAYS, 0, "JOB_START: The job %s from %s holds no step of this daemon; it is not accepted.\n",
             job->id().chars(), peer_name_.chars());
    stream->encode();
    status = stream->route(answer);
    if (status) status = stream->endofrecord(1);
    return;
  }
  // Must come before anything touches the step's files. Unlike a job without a step, a refused id
  // gets no answer at all.
  if (!StatusFile::isSafeStepId(step->id().chars())) {
    log_refused_id("JOB_START", step->id().chars());
    status = 0;
    return;
  }
  dprintfx(D_STARTD, 0, "JOB_START: Step %s (dispatched at %s) received from schedd.\n", step->id().chars(),
           StartdStep::dispatchTimeText(step->dispatch_time).chars());
  if (step->job_key != -1) {
    dprintfx(D_STARTD, 0, "JOB_START: Step %s, is assigned job key %d.\n", step->id().chars(), step->job_key);
  }
  // TAKE, because this step was not returned by getEntry; the lookups in the other orders already
  // carry a reference and use ADOPT.
  StepJobRef held(step, StepJobRef::TAKE, signature);

  // A result of 1 from initialize means failure and becomes answer 0 without asking
  // accept_start_job_request. Only an answer of 1 leads to a start.
  answer = step->initialize() == 1 ? 0 : step->accept_start_job_request();
  stream->encode();
  int value = answer;
  status = stream->route(value);
  if (status) status = stream->endofrecord(1);
  if (!status) {
    // Saved first, since removing files or logging may overwrite errno.
    int error = errno;
    if (answer == 1) step->delete_files();
    dprintfx(D_ALWAYS, 0, "JOB_START: Step %s Can't send ack. errno = %d. Step will not be started.\n",
             step->id().chars(), error);
    return;
  }
  if (answer != 1) return;
  Startd* daemon = Startd::theStartd;
  // Reached only once the acknowledgement is out; a step that the table does not take is not
  // started.
  if (daemon->starterTable.addEntry(step) == 1) daemon->starterTable.start_job_request(step);
}

// --- Kill (53) -----------------------------------------------------------------------------------------

void KillJobCommand::do_command() {
  if (!read_step_id("TERMINATE_JOB: Cannot read sid\n", "TERMINATE_JOB")) return;
  Startd* daemon = Startd::theStartd;
  StatusFile file(daemon->executeDir(), step_id_);
  // The answer tells whether a status file exists in the execute directory, not whether the
  // starter table lists the step.
  if (reply(file.fileExists() == 1 ? 1 : 0) != 0) {
    dprintfx(D_ALWAYS, 0, "TERMINATE_JOB: Job %s Cannot send ack. errno = %d\n", step_id_.chars(), errno);
  }
  // Runs even when the answer could not be sent. Mode 1 reaches kill_job, which sends SIGINT to a
  // running starter or rejects a step that has none; an unlisted step is only logged.
  daemon->starterTable.terminate_job(1, step_id_);
}

// --- Verify (55) ---------------------------------------------------------------------------------------

// Answer 1 sends the listed step's status again.
void VerifyJobCommand::do_command() {
  if (!read_step_id("VERIFY_JOB: Cannot read step id\n", "VERIFY_JOB")) return;
  int dispatch_time = 0;
  status = stream->route(dispatch_time);
  if (!status) {
    dprintfx(D_ALWAYS, 0, "VERIFY_JOB: Cannot read dispatch time for step %s\n", step_id_.chars());
    return;
  }
  Startd* daemon = Startd::theStartd;
  const char* signature = "virtual void VerifyJobCommand::do_command()";
  StepJobRef held(daemon->starterTable.getEntry(step_id_), StepJobRef::ADOPT, signature);
  int answer = 0;
  int terminate = 0;
  string terminated_path;
  if (held.get() != nullptr) {
    // The same step id can be dispatched again, so the dispatch time tells the runs apart. If the
    // schedd asks about 1000 and the listed step has 900, the answer is 0 and the listed step is
    // terminated after the reply.
    if (held.get()->dispatch_time == dispatch_time) {
      answer = 1;
    } else {
      terminate = 1;
    }
  } else {
    terminated_path = terminated_status_path(step_id_);
    StatusFile terminated(terminated_path);
    int recorded = 0;
    // The step is not listed, but its status file in the terminated directory records the same
    // dispatch: it ended here, and the answer is 2.
    if (terminated.fileExists() == 1 && terminated.restore(StatusFile::DISPATCH_TIME, recorded) == 0 &&
        recorded == dispatch_time) {
      answer = 2;
    }
  }
  // A failed reply stops everything below, including the termination of a step with another
  // dispatch time.
  if (reply(answer) != 0) {
    dprintfx(D_ALWAYS, 0, "VERIFY_JOB: Job %s Cannot send ack. errno = %d\n", step_id_.chars(), errno);
    return;
  }
  if (answer == 1) {
    held.get()->statusLockWrite(signature);
    held.get()->processStatus();
    held.get()->statusUnlock(signature);
  } else if (answer == 2) {
    daemon->reconstruct_terminated_step(terminated_path.chars());
  } else if (answer == 0) {
    dprintfx(D_ALWAYS, 0, "VERIFY_JOB: Step %s (dispatched at %s) not found.\n", step_id_.chars(),
             StartdStep::dispatchTimeText(dispatch_time).chars());
    // Mode 0 makes kill_job send SIGQUIT, where the kill order's mode 1 sends SIGINT.
    if (terminate) daemon->starterTable.terminate_job(0, step_id_);
  }
}

// --- Vacate (56) ---------------------------------------------------------------------------------------

void VacateJobCommand::do_command() {
  if (!read_step_id("VACATE_JOB: Can't receive sid\n", "VACATE_JOB")) return;
  // Sent before the lookup, so 1 only confirms receipt and does not say that the step was found.
  int failed = reply(1);
  if (failed == 1) {
    dprintfx(D_ALWAYS, 0, "VACATE_JOB: Job %s Can't send ack. errno = %d\n", step_id_.chars(), errno);
    return;
  }
  if (failed == 2) {
    dprintfx(D_ALWAYS, 0, "VACATE_JOB: Job %s Cannot send ack. errno = %d\n", step_id_.chars(), errno);
    return;
  }
  dprintfx(D_STARTD, 0, "VACATE_JOB: Received vacate order for step %s.\n", step_id_.chars());
  Startd* daemon = Startd::theStartd;
  StepJobRef held(daemon->starterTable.getEntry(step_id_), StepJobRef::ADOPT,
                  "virtual void VacateJobCommand::do_command()");
  if (held.get() != nullptr) {
    daemon->starterTable.vacate_order(held.get());
    return;
  }
  dprintfx(D_ALWAYS, 0, "VACATE_JOB: Step %s can not be found in the Starter table.\n", step_id_.chars());
  string terminated_path = terminated_status_path(step_id_);
  // A step that has already ended is reported from its terminated file. No dispatch time is
  // compared here, unlike in the verify order.
  if (StatusFile(terminated_path).fileExists() == 1) daemon->reconstruct_terminated_step(terminated_path.chars());
}

// --- Purge (16) ----------------------------------------------------------------------------------------

// The status of an ended step goes to the purge command with the status reports to the schedd;
// an active step is killed and its final status goes there when it ends.
void PurgeJobInboundTransaction::do_command() {
  const char* signature = "virtual void PurgeJobInboundTransaction::do_command()";
  // Sent for a failed schedd: by a daemon, or by an administrator running the purge command.
  if (!fromDaemonOrAdministrator("PURGE_JOB: %s is not a Quarrymill administrator; the purge order is refused.\n")) {
    return;
  }
  if (!read_step_id("PURGE_JOB: Cannot read sid\n", "PURGE_JOB")) return;
  status = stream->route(port_);
  if (!status) {
    dprintfx(D_ALWAYS, 0, "PURGE_JOB: Cannot read port\n");
    return;
  }
  Startd* daemon = Startd::theStartd;
  StepJobRef held(daemon->starterTable.getEntry(step_id_), StepJobRef::ADOPT, signature);
  // A failed answer is logged but does not stop the purge.
  if (reply(held.get() != nullptr ? 1 : 0) != 0) {
    dprintfx(D_ALWAYS, 0, "TERMINATE_JOB: Job %s Cannot send ack. errno = %d\n", step_id_.chars(), errno);
  }
  StartdStep* step = held.get();
  if (step == nullptr) return;
  int ended;
  {
    // The destination is stored before the status is sent or the kill ordered, so that the final
    // status finds it. The guard closes before the status lock is taken below, because that lock
    // comes before the step lock.
    StepLockGuard lock(step, StepLockGuard::WRITE, signature);
    step->purgePort = port_;
    // The host stays empty when the peer is null or failed validation.
    step->purgeHost = peer_failed_validation(peer_machine) || peer_machine == nullptr ? string() : peer_machine->name();
    ended = step->isTerminated();
  }
  if (ended) {
    // An ended step's final status goes to the purge command now.
    step->statusLockWrite(signature);
    step->processStatus();
    step->statusUnlock(signature);
    return;
  }
  // terminate_job looks the step up again and holds a reference of its own.
  daemon->starterTable.terminate_job(1, step_id_);
}

// --- Preempt (95) and resume (96) ----------------------------------------------------------------

namespace {

// The order of 95 (preempt 1) or 96 (preempt 0) on the listed step, under its write lock; one that
// was carried out is recorded as an accounting event of the step.
void preemption_order(const string& step_id, int preempt) {
  const char* signature = preempt ? "virtual void JobPreemptCommand::do_command()"
                                  : "virtual void JobResumeCommand::do_command()";
  StepJobRef held(Startd::theStartd->starterTable.getEntry(step_id), StepJobRef::ADOPT, signature);
  StartdStep* step = held.get();
  if (step == nullptr) {
    // The sender is not told about a missing step; this log line is the only trace.
    dprintfx(D_ALWAYS, 0,
             preempt ? "JOB_PREEMPT: Unable to locate job data for step %s.\n"
                     : "JOB_RESUME: Unable to locate job data for step %s.\n",
             step_id.chars());
    return;
  }
  dprintfx(D_STARTD, 0,
           preempt ? "JOB_PREEMPT: received preemption order for %s\n" : "JOB_RESUME: received resume order for %s\n",
           step_id.chars());
  int rc;
  {
    StepLockGuard lock(step, StepLockGuard::WRITE, signature);
    rc = preempt ? step->preempt() : step->unpreempt();
  }
  // The event takes the step lock itself (and the process table lock first).
  if (rc == 0) Startd::theStartd->starterTable.recordAcctingEvent(step, preempt ? "preempt_start" : "preempt_end");
}

}  // namespace

void JobPreemptCommand::do_command() {
  if (!read_step_id("JOB_PREEMPT: Cannot read step_id\n", "JOB_PREEMPT")) return;
  preemption_order(step_id_, 1);
}

void JobResumeCommand::do_command() {
  if (!read_step_id("JOB_RESUME: Cannot read step_id\n", "JOB_RESUME")) return;
  preemption_order(step_id_, 0);
}

// --- Initiate a foreign executable (64) ---------------------------------------------------------------

void InitiateExecInboundCommand::do_command() {
  if (!read_step_id("EXEC_START: Cannot read Step id. errno = %d\n", "EXEC_START")) return;
  dprintfx(D_STARTD, 0, "EXEC_START: received START_FRGN_EXECUTABLE from schedd for job %s.\n", step_id_.chars());
  StepJobRef held(Startd::theStartd->starterTable.getEntry(step_id_), StepJobRef::ADOPT,
                  "virtual void InitiateExecInboundCommand::do_command()");
  int answer = -1;
  if (held.get() != nullptr) {
    answer = 1;
    // The order is queued before the answer goes out, so 1 means queued, not carried out by the
    // starter, and a failed answer does not recall it.
    held.get()->queueToStarter(new InitiateExecOutboundTransaction(held.get()));
  } else {
    dprintfx(D_ALWAYS, 0, "EXEC_START: Unable to locate job data for step %s. Can't contact starter.\n",
             step_id_.chars());
  }
  if (reply(answer) != 0) dprintfx(D_ALWAYS, 0, "EXEC_START: Can't send ack. errno = %d\n", errno);
}
