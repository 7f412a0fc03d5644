// The step reports to the schedd: 63, 60 and 115 (ScheddReports.h), and the choice of their queue.
#include "ScheddReports.h"

#include <atomic>
#include <cerrno>

#include "CentralManagerReports.h"
#include "Startd.h"
#include "StartdMachine.h"
#include "StarterTable.h"
#include "qm/Element.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/MachineQueue.h"
#include "qm/NetSettings.h"
#include "qm/StatusFile.h"

namespace {

// See SendStatusOutboundTransaction::finalReportsInFlight.
std::atomic<int> final_reports_in_flight{0};

// Sets the route kinds of a report to a schedd.
void to_schedd(OutboundTransAction& transaction) {
  transaction.setRouteVersion(kRouteStartd);
  transaction.setRouteType(kRouteSchedd);
}

// This machine's Status of the step, or null (the daemon's own machine is the key).
Status* status_here(StartdStep* step) {
  // theStartd is null before the daemon object is made and after it is destroyed, and
  // startdMachine() gives null when the local machine is not a StartdMachine, so both are checked
  // before the lookup.
  Startd* daemon = Startd::theStartd;
  StartdMachine* machine = daemon != nullptr ? daemon->startdMachine() : nullptr;
  if (step == nullptr || machine == nullptr) return nullptr;
  return step->machineStatus(machine);
}

// Used for log lines only; with no machine it gives "" and not null, so that %s has a string to
// print.
const char* machine_name() {
  Startd* daemon = Startd::theStartd;
  StartdMachine* machine = daemon != nullptr ? daemon->startdMachine() : nullptr;
  return machine != nullptr ? machine->name().chars() : "";
}

// A Status of its own (one reference, the caller's) holding every value of the source and a copy
// of its dispatch usage, so that the queue's thread never reads what the step goes on changing.
Status* copy_of(const Status& source) {
  auto* copy = new Status;
  copy->get_ref(nullptr);
  if (source.dispatchUsage() != nullptr) copy->dispatchUsage(source.dispatchUsage()->dup());
  copy->assign(source);
  return copy;
}

// Reads one int reply in a record of its own.
int read_reply(QmStream& stream, int& value) {
  stream.decode();
  // The reply starts in a new record, so the stream moves to it before the int is read. If that
  // move fails, value keeps what the caller put there; callers must look at the result first and
  // not at the value.
  return stream.skiprecord() && stream.route(value) ? 1 : 0;
}

}  // namespace

// --- The destination --------------------------------------------------------------------------------

int StartdStep::queueToSchedd(OutboundTransAction* transaction) {
  Job* owner = job();
  // A step without a job gives an empty host. The overload below then finds no machine, disposes
  // of the transaction and returns 0.
  string schedd_host = owner != nullptr ? owner->scheddHost() : string();
  // The status goes to the purge requester's host; the job fetch (115) always to the schedd's.
  if (purgePort >= 0 && transaction->getCode() == SendStatusOutboundTransaction::kCode) {
    return queueToSchedd(transaction, purgeHost, purgePort);
  }
  // With no purge requester purgePort is negative, and the overload below takes that as the choice
  // of the step's own queue.
  return queueToSchedd(transaction, schedd_host, purgePort);
}

// The sign of port picks the queue: 0 or more goes to that port through the machine object, a
// negative one to the queue this step keeps for its schedd. The caller must not use the
// transaction after the call, since it may already be gone.
int StartdStep::queueToSchedd(OutboundTransAction* transaction, const string& host, int port) {
  Machine* machine = host.length() > 0 ? Machine::get_machine(host.chars()) : nullptr;
  if (machine == nullptr) {
    // Nobody took it: it goes now.
    transaction->get_ref(nullptr);
    // Taking and dropping a reference destroys a transaction that nobody else holds. Its
    // destructor has work to do: a final status report leaves the in-flight count, and a job fetch
    // wakes the thread that waits for it. Without this an unknown host would leave both hanging.
    transaction->rel_ref(nullptr);
    return 0;
  }
  int queued;
  if (port >= 0) {
    queued = machine->queueTransaction("Qmill_schedd", port, transaction, SOCKET_STREAM);
  } else {
    // The schedd's two stream queues (below protocol version 3 and from it on) are one port of
    // the schedd's; the step's own queue to it keeps this step's reports in order without making
    // them wait for other steps' answers.
    std::lock_guard<std::mutex> hold(scheddQueueMutex);
    // The queue is made on first use and kept while the host stays the same. When the step's
    // schedd host differs from the remembered one, this step drops its reference to the old queue
    // and makes a new one.
    if (scheddQueue == nullptr || !(scheddQueueHost == host)) {
      if (scheddQueue != nullptr) scheddQueue->rel_ref(nullptr);
      scheddQueue = new MachineStreamQueue(host.chars(), NetSettings::port(NetSettings::SCHEDD_STREAM_PORT));
      // The remembered host must change together with the queue. If it kept the old name, each
      // later call would see a difference and replace the queue again, and the order of the step's
      // reports would be lost.
      scheddQueueHost = host;
    }
    // Still under the mutex, so that another thread cannot replace and release the queue between
    // the check above and this call.
    queued = scheddQueue->enQueue(transaction, machine);
  }
  // Gives back the reference that get_machine handed out, for both kinds of queue; the early
  // return above had no machine to give back.
  machine->rel_ref(nullptr);
  return queued;
}

// --- 63 -----------------------------------------------------------------------------------------------

SendStatusOutboundTransaction::SendStatusOutboundTransaction(StartdStep* step)
    : OutboundTransAction(kCode, SOCKET_STREAM) {
  to_schedd(*this);
  if (step->isTerminated()) {
    // Decided once, here, and remembered in final_, because the destructor must take away exactly
    // what was added even if the step changes meanwhile. It comes before the early return below,
    // which still ends in the destructor.
    final_ = 1;
    final_reports_in_flight.fetch_add(1);
  }
  step_id_ = step->id();
  // These values are copied because do_command runs later, on the queue's thread, when the step
  // may have moved on.
  dispatch_time_ = step->dispatch_time;
  purge_port_ = step->purgePort;
  Job* owner = step->job();
  // Follows the same choice as queueToSchedd, and serves as the name in log lines while the
  // transaction has no queue.
  destination_ = purge_port_ >= 0 ? step->purgeHost : (owner != nullptr ? owner->scheddHost() : string());
  Status* source = status_here(step);
  // Without a status the object is still made, with a null copy. do_command then sends nothing and
  // reports success, and reInit refuses a retry.
  if (source == nullptr) {
    dprintfx(D_ALWAYS, 0, "JOB_CLEAN: Step %s cannot find status object for %s.\n", step_id_.chars(), machine_name());
    return;
  }
  status_copy_ = copy_of(*source);
  // A starter that reported READY after the step was seen running still runs it.
  if (status_copy_->code == Status::READY && step->state == StartdStep::STEP_RUNNING) {
    // Only the copy changes; the step's own Status stays READY. For example, READY with the step
    // in STEP_RUNNING goes out as RUNNING, while READY with the step in another state goes out as
    // READY.
    status_copy_->code = Status::RUNNING;
  }
}

SendStatusOutboundTransaction::~SendStatusOutboundTransaction() {
  if (status_copy_ != nullptr) status_copy_->rel_ref(nullptr);
  // A report that was sent, given up or never queued ends here alike, so the count cannot stay
  // raised by one of them.
  if (final_) final_reports_in_flight.fetch_sub(1);
}

int SendStatusOutboundTransaction::finalReportsInFlight() { return final_reports_in_flight.load(); }

const char* SendStatusOutboundTransaction::destination() const {
  MachineQueue* owner = getQueue();
  return owner != nullptr ? owner->host().chars() : destination_.chars();
}

void SendStatusOutboundTransaction::do_command() {
  // Success is assumed, and each failing step below sets 0 before it returns, which marks the
  // exchange as failed and leaves the decision about a resend to reInit.
  status = 1;
  if (status_copy_ == nullptr) return;
  stream->setRouteFlag(routeFlag());
  stream->encode();
  string dispatched = StartdStep::dispatchTimeText(dispatch_time_);
  dprintfx(D_STARTD, 0, "JOB_STATUS: Routing status %s, to schedd at %s for job step %s, dispatched at (%s).\n",
           status_copy_->stateName(), destination(), step_id_.chars(), dispatched.chars());
  if (!stream->route(step_id_)) {
    dprintfx(D_ALWAYS | D_NLS, 0, 28, 52, "%1$s: 4076-426 Cannot send step id %2$s.\n", dprintf_command(),
             step_id_.chars());
    status = 0;
    return;
  }
  if (!stream->route(dispatch_time_)) {
    dprintfx(D_ALWAYS, 0, "%s: Cannot send step %s dispatch time.\n", dprintf_command(), step_id_.chars());
    status = 0;
    return;
  }
  Element* const element = status_copy_;
  if (!stream->route(element)) {
    dprintfx(D_ALWAYS, 0, "%s: Cannot send step %s status.\n", dprintf_command(), step_id_.chars());
    status = 0;
    return;
  }
  if (!stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, 0, "%s: Cannot send end of record for step %s status.\n", dprintf_command(), step_id_.chars());
    status = 0;
    return;
  }
  // Nothing is routed since the last end of record, so this closes an empty record. It belongs to
  // the message and must go out before the reply is read.
  if (!stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, 0, "%s: Cannot send second end of record for step %s status.\n", dprintf_command(),
             step_id_.chars());
    status = 0;
    return;
  }
  // A failure here comes after the whole status was sent, so the schedd may have it already; a
  // resend then delivers the same status a second time.
  if (!read_reply(*stream, acknowledgement_)) {
    dprintfx(D_ALWAYS | D_NLS, 0, 28, 53, "%1$s: 4076-427 Error receiving acknowledgement for step %2$s.\n",
             dprintf_command(), step_id_.chars());
    status = 0;
    return;
  }
  dprintfx(D_STARTD, 0, "JOB_STATUS: Status %s routed successfully to schedd at %s for step %s, dispatched at (%s).\n",
           status_copy_->stateName(), destination(), step_id_.chars(), dispatched.chars());
  Startd* daemon = Startd::theStartd;
  // Counted only once a reply has arrived, so a report that needed several attempts counts once. A
  // negative reply counts too, since this stands before that check.
  if (status_copy_->isTerminated() && daemon != nullptr) daemon->incrJobCount(status_copy_->code);
  dprintfx(D_STARTD, 0, "JOB_STATUS: Acknowledgement, %d, received from Schedd on %s for job step %s.\n",
           acknowledgement_, destination(), step_id_.chars());
  // A reply of 0 or 5 ends the exchange here, while -1 goes on to the clean-up. In both cases
  // status stays 1, because a refusal is an answer and sending again would not change it.
  if (acknowledgement_ >= 0 || daemon == nullptr) return;
  // The copy decides, not the step's present state: if the step ended after a RUNNING copy was
  // taken, a refusal of that copy still takes the removeJob path.
  if (status_copy_->isTerminated()) {
    dprintfx(D_ALWAYS, 0,
             "JOB_STATUS: The Schedd on %s, does not recognize terminated job step %s.  Files for this job step will "
             "be removed from the Quarrymill execute directory.\n",
             destination(), step_id_.chars());
    daemon->delete_status_files(step_id_);
  } else {
    dprintfx(D_ALWAYS, 0,
             "JOB_STATUS: The Schedd on %s, does not recognize job step %s. The job step will be removed from this "
             "node.\n",
             destination(), step_id_.chars());
    daemon->removeJob(step_id_);
  }
}

// Returns 1 to have the same copy sent again and 0 to give up.
int SendStatusOutboundTransaction::reInit(int rc) {
  (void)rc;
  dprintfx(D_ALWAYS, 0, "JOB_STATUS: SendStatusOutboundTransaction failed.\n");
  Startd* daemon = Startd::theStartd;
  // Shutdown stops retries even for ended steps.
  if (daemon == nullptr || daemon->shuttingDown) return 0;
  if (status_copy_ == nullptr) return 0;
  StartdStep* listed = daemon->starterTable.getEntry(step_id_);
  // Being listed is enough to go on to the resend limit; the state of the listed step is not
  // compared with the copy.
  if (listed != nullptr) {
    StepJobRef held(listed, StepJobRef::ADOPT, "virtual int SendStatusOutboundTransaction::reInit(int)");
  } else {
    // A step that left the table keeps its status file: in the execute directory until its files
    // move, in the terminated directory after.
    StatusFile active(daemon->executeDir(), step_id_);
    StatusFile ended(daemon->terminatedDir, step_id_);
    // Only a result of 1 counts as found, and one of the two files is enough to go on.
    if (active.fileExists() != 1 && ended.fileExists() != 1) {
      dprintfx(D_ALWAYS, 0, "JOB_STATUS: Unable to locate job data for step %s. Will not retry.\n", step_id_.chars());
      return 0;
    }
    // The step is no longer listed, so a copy that says it is still active is out of date and
    // would mislead the receiver.
    if (!status_copy_->isTerminated()) {
      dprintfx(D_ALWAYS, 0, "JOB_STATUS: Step %s has already terminated. Will not retry sending of non-terminating status %s.\n",
               step_id_.chars(), status_copy_->stateName());
      return 0;
    }
  }
  // The count moves only for a purge requester, because the port is tested first; reports to a
  // schedd have no limit here. With a limit of 3, failures one to three raise the count to 1, 2
  // and 3 and are retried, and the fourth makes it 4 and gives up.
  if (purge_port_ >= 0 && ++resend_count_ > resend_limit_) {
    dprintfx(D_ALWAYS, 0, "JOB_STATUS: Step %s tried to send to purge command on %s %d times. Giving up.\n",
             step_id_.chars(), destination(), resend_limit_);
    return 0;
  }
  return 1;
}

// --- 60 -----------------------------------------------------------------------------------------------

AcctUpdateCommand::AcctUpdateCommand(StartdStep* step) : OutboundTransAction(kCode, SOCKET_STREAM) {
  to_schedd(*this);
  step_id_ = step->id();
  Status* source = status_here(step);
  if (source == nullptr) {
    dprintfx(D_ALWAYS, 0, "ACCT_UPDATE: Step %s cannot find status object for %s.\n", step_id_.chars(),
             machine_name());
    return;
  }
  // Unlike copy_of, this takes just the code and the usage, and READY is not turned into RUNNING.
  status_copy_ = new Status;
  status_copy_->get_ref(nullptr);
  status_copy_->code = source->code;
  // Duplicated, so that the step's usage can go on changing while the queue's thread sends this
  // one.
  if (source->dispatchUsage() != nullptr) status_copy_->dispatchUsage(source->dispatchUsage()->dup());
}

AcctUpdateCommand::~AcctUpdateCommand() {
  if (status_copy_ != nullptr) status_copy_->rel_ref(nullptr);
}

void AcctUpdateCommand::do_command() {
  const char* name = "virtual void AcctUpdateCommand::do_command()";
  status = 1;
  if (status_copy_ == nullptr) return;
  stream->encode();
  if (!stream->route(step_id_)) {
    dprintfx(D_ALWAYS, 0, "%s: Cannot send step id %s.\n", name, step_id_.chars());
    status = 0;
    return;
  }
  stream->setRouteFlag(routeFlag());
  Element* const element = status_copy_;
  if (!stream->route(element)) {
    dprintfx(D_ALWAYS, 0, "%s: Cannot send step %s.\n", name, step_id_.chars());
  } else if (!stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, 0, "%s: Cannot send end of record for step %s.\n", name, step_id_.chars());
  }
  int acknowledgement = -1;
  if (!read_reply(*stream, acknowledgement)) {
    dprintfx(D_ALWAYS, 0, "%s: Error receiving acknowledgement for step %s.\n", name, step_id_.chars());
    status = 0;
    return;
  }
  // Only -1 is a refusal; 0 or -2 would count as received. A refusal is logged and nothing more:
  // the step stays as it is here, unlike after a refused status report.
  if (acknowledgement != -1) {
    dprintfx(D_STARTD, 0, "%s: ACCT_UPDATE: %s acknowledgement received.\n", name, step_id_.chars());
  } else {
    dprintfx(D_ALWAYS, 0, "%s: Negative acknowledgement received for step %s.\n", name, step_id_.chars());
  }
}

// Whether the step has ended is read from the copied code, so an update made while it was running
// is not retried even if the step has ended since.
int AcctUpdateCommand::reInit(int rc) {
  (void)rc;
  // The totals of a running step come again with the next sweep.
  return !Startd::daemonShuttingDown() && status_copy_ != nullptr && status_copy_->isTerminated() ? 1 : 0;
}

// --- 115 ----------------------------------------------------------------------------------------------

SendJobObjectOutboundTransaction::SendJobObjectOutboundTransaction(StartdStep* step, const string& step_id,
                                                                   Semaphore* wait)
    : StartdOutboundTransaction(kCode, SOCKET_STREAM, step), step_id_(step_id), wait_(wait) {
  to_schedd(*this);
}

SendJobObjectOutboundTransaction::~SendJobObjectOutboundTransaction() {
  if (job_ != nullptr) job_->rel_ref(nullptr);
  // Done in the destructor so that the waiting thread wakes however the exchange ended, even if it
  // was never queued. It comes last because that thread may run on at once.
  if (wait_ != nullptr) wait_->v();
}

// Unlike the other two commands, this one does not preset status: each way out sets it, and a new
// return must do the same.
void SendJobObjectOutboundTransaction::do_command() {
  const char* name = "virtual void SendJobObjectOutboundTransaction::do_command()";
  // Each run decodes into a fresh Job, so nothing from an earlier attempt is mixed into the new
  // one.
  if (job_ != nullptr) job_->rel_ref(nullptr);
  job_ = Job::allocate();
  job_->get_ref(nullptr);
  MachineQueue* owner = getQueue();
  dprintfx(D_ALWAYS, 0, "Sending request for job step to schedd, %s.\n", owner != nullptr ? owner->host().chars() : "");
  stream->encode();
  if (!stream->route(step_id_)) {
    dprintfx(D_ALWAYS, 0, "%s Could not send job step id, errno=%d.\n", name, errno);
    status = 0;
    return;
  }
  stream->endofrecord(1);
  int answer = 0;
  if (!read_reply(*stream, answer)) {
    dprintfx(D_ALWAYS, 0, "%s Could not receive ack of step id from Schedd, errno=%d.\n", name, errno);
    status = 0;
    return;
  }
  // The schedd answered but will not send the job. The exchange itself worked, so status is 1 and
  // the step is not handed back through reInit.
  if (answer == 0) {
    dprintfx(D_ALWAYS, 0, "%s Request for job step from Schedd failed.\n", name);
    status = 1;
    return;
  }
  Element* element = job_;
  // The decode takes the pointer by reference and could leave another object in it. Only a decode
  // into job_ itself is accepted, since the step is read from job_ below.
  if (!Element::route_decode(*stream, element) || element != job_) {
    dprintfx(D_ALWAYS, 0, "%s Route of job step from Schedd failed.\n", name);
    status = 0;
    return;
  }
  UiListCursor cursor = nullptr;
  // Only the first step of the job is taken. The cast relies on Startd::config having set the step
  // allocator to StartdStep; a step of another class gives null and fails the exchange.
  auto* fetched = dynamic_cast<StartdStep*>(job_->steps()->first(cursor));
  if (fetched == nullptr) {
    dprintfx(D_ALWAYS, 0, "%s Route of job step from Schedd failed.\n", name);
    status = 0;
    return;
  }
  // Entered before the acknowledgement goes out, so the schedd is not told of success until the
  // table has the step.
  Startd::theStartd->starterTable.insertStep(fetched);
  stream->encode();
  int acknowledgement = 1;
  if (!stream->route(acknowledgement) || !stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, 0, "Job -.-.- could not send ack to Startd.\n");
  }
  // The fetched step is in the table now: a lost acknowledgement must not put the rebuilt one
  // back for reconstruction beside it, so the exchange counts as done.
  status = 1;
}

int SendJobObjectOutboundTransaction::reInit(int rc) {
  (void)rc;
  // Puts back the rebuilt step this object was made for, not a fetched one. The waiting thread
  // wakes only in the destructor, so by then the step is already back in the table's care.
  if (Startd::theStartd != nullptr && step != nullptr) Startd::theStartd->starterTable.insertReconStep(step);
  return 0;
}
