// The purge tool's six transactions.
#include "PurgeCommands.h"

#include <errno.h>
#include <unistd.h>

#include "PurgeSchedd.h"
#include "qm/ClientText.h"
#include "qm/Context.h"
#include "qm/DebugFlags.h"
#include "qm/Element.h"
#include "qm/Log.h"
#include "qm/Stream.h"

namespace {

// The holder's name under which this file takes and drops the references of its queries; each
// get_ref() with it needs a matching rel_ref().
const char kQueryLabel[] = "PurgeQuery";
constexpr DebugMask kMessage = D_ALWAYS | D_NOHEADER | D_NLS;
// The type of the element that closes the central manager's list of answers; it carries no machine
// or job.
constexpr int kEndingElement = 29;

// Builds the request record of a query. It comes back with one reference already taken, which the
// transaction's destructor drops.
QueryParms* make_parms(int code, int flags) {
  auto* parms = new QueryParms(0);
  parms->get_ref(kQueryLabel);
  parms->command = code;
  // The central manager takes the requester from the connection and checks the name against it.
  parms->user_name = get_userid();
  parms->uid = static_cast<int>(getuid());
  enCryptData(parms);
  parms->query_flags = flags;
  return parms;
}

// Gives up an element that nobody else has taken. A Context is reference counted, so a reference
// is taken and dropped again to let the count decide; other elements are deallocated directly.
// Null is accepted.
void release_element(Element* element) {
  if (element == nullptr) return;
  if (auto* context = dynamic_cast<Context*>(element)) {
    context->get_ref(kQueryLabel);
    context->rel_ref(kQueryLabel);
  } else {
    element->deallocate();
  }
}

}  // namespace

// --- 32 and 31 ------------------------------------------------------------------------------------

QueryMachOutboundTx::QueryMachOutboundTx(UiList<QmMachine>* machines, PurgeCountdown* countdown_)
    : QueryMachOutboundTx(32, countdown_) {
  // Set in the body because a constructor that delegates to another cannot have member
  // initializers beside it.
  machines_ = machines;
  parms = make_parms(32, QUERY_ALL);
}

// The part shared by both queries. It leaves parms null, so the constructor that uses it must fill
// parms in before the transaction runs.
QueryMachOutboundTx::QueryMachOutboundTx(int code_, PurgeCountdown* countdown_)
    : OutboundTransAction(code_, SOCKET_STREAM), parms(nullptr), countdown(countdown_) {}

// The result is reported here and not in do_command(), because a failed attempt may be followed by
// another. Whichever way the transaction ends, it ends here: without a complete answer the tool is
// told, and the countdown is released in both cases. The report comes first, so it is already made
// when a waiter is let go.
QueryMachOutboundTx::~QueryMachOutboundTx() {
  if (!answered_ && PurgeSchedd::thePurgeSchedd != nullptr) {
    PurgeSchedd::thePurgeSchedd->queryUnanswered(code == 32 ? "machine" : "job");
  }
  if (countdown != nullptr) countdown->release();
  if (parms != nullptr) parms->rel_ref(kQueryLabel);
}

// Keeps a machine of the answer, with a reference for the list. Inserting at the front leaves the
// list in the reverse order of arrival. Returning 0 means the element was not taken and still
// belongs to the caller.
int QueryMachOutboundTx::take(Element* element) {
  auto* machine = dynamic_cast<QmMachine*>(element);
  if (machine == nullptr) return 0;
  machine->get_ref(kQueryLabel);
  machines_->insert_first(machine);
  return 1;
}

// Sends the request as one record, then reads elements until the closing one. The loop serves both
// queries, as the virtual take() decides which elements belong to the answer. Setting status to 0
// marks the attempt as failed.
void QueryMachOutboundTx::do_command() {
  stream->encode();
  Element* const record = parms;
  if (!stream->route(record) || !stream->endofrecord(1)) {
    status = 0;
    return;
  }
  stream->decode();
  if (!stream->skiprecord()) {
    status = 0;
    return;
  }
  // For two machines the loop runs three times: take() keeps each machine, then the closing
  // element sets answered_. An answer holding the closing element alone is complete too, and
  // leaves the list empty.
  for (;;) {
    Element* element = nullptr;
    if (!Element::route_decode(*stream, element) || element == nullptr) {
      status = 0;
      return;
    }
    // Tested before take(), which would reject this element as foreign and fail a complete answer.
    if (element->type() == kEndingElement) {
      element->deallocate();
      answered_ = 1;
      return;
    }
    if (!take(element)) {
      dprintfx(D_ALWAYS, 0, "%s: the central manager's answer to %d holds an element of type %d.\n",
               PurgeSchedd::thePurgeSchedd != nullptr ? PurgeSchedd::thePurgeSchedd->myName() : "qmpurgeschedd",
               code, element->sub_type());
      // take() holds no reference to an element it rejects, so it must be given up here.
      release_element(element);
      status = 0;
      return;
    }
  }
}

// Counts first, then compares: with a limit of 3 the first three calls return 1 and the fourth
// returns 0, which ends the attempts.
int QueryMachOutboundTx::reInit(int) {
  ++tries;
  return tries <= limit ? 1 : 0;
}

QueryJobOutboundTx::QueryJobOutboundTx(UiList<Job>* jobs, const string& target, PurgeCountdown* countdown_)
    : QueryMachOutboundTx(31, countdown_), jobs_(jobs) {
  // The base constructor used here makes no request record. This one asks by host, and the host
  // list restricts the answer to the jobs of the target.
  parms = make_parms(31, QUERY_HOST);
  parms->host_list.insert(target);
}

QueryJobOutboundTx::~QueryJobOutboundTx() {}

// The counterpart for jobs, called from the base class's reading loop; an element of another kind
// goes back to that loop, which gives it up.
int QueryJobOutboundTx::take(Element* element) {
  auto* job = dynamic_cast<Job*>(element);
  if (job == nullptr) return 0;
  job->get_ref(kQueryLabel);
  jobs_->insert_first(job);
  return 1;
}

// --- 16 -------------------------------------------------------------------------------------------

PurgeJobOutboundTransaction::PurgeJobOutboundTransaction(const string& step_id, int reply_port, const string& machine)
    : OutboundTransAction(16, SOCKET_STREAM), step_id_(step_id), reply_port_(reply_port), machine_(machine) {}

// Sends the step id and the port for the reply as one record, then waits for a number. A failure
// to send or to read sets status to 0. The answer 0 says that the machine does not know the step,
// and the step is then removed for that machine here.
void PurgeJobOutboundTransaction::do_command() {
  const char* id = step_id_.chars();
  const char* machine = machine_.chars();
  dprintfx(D_ALWAYS, 0, "Enqueing purge job transaction for step %s to Startd on machine %s.\n", id, machine);
  stream->encode();
  if (!stream->route(step_id_)) {
    dprintfx(D_ALWAYS, 0, "Cannot send step id %s to Startd on machine %s. errno=%d.\n", id, machine, errno);
    status = 0;
    return;
  }
  if (!stream->route(reply_port_)) {
    dprintfx(D_ALWAYS, 0, "Cannot send port number %d to Startd on machine %s. errno=%d.\n", reply_port_, machine,
             errno);
    status = 0;
    return;
  }
  if (!stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, 0, "Cannot send purge job transaction data for step %s to Startd on machine %s. errno=%d.\n",
             id, machine, errno);
    status = 0;
    return;
  }
  stream->decode();
  int answer = -1;
  if (!stream->skiprecord() || !stream->route(answer)) {
    dprintfx(D_ALWAYS, 0, "Cannot receive acknowledgement from Startd on machine %s for purge job transaction for step%s.\n",
             machine, id);
    status = 0;
    return;
  }
  if (answer == -1) {
    dprintfx(D_ALWAYS, 0, "Cannot receive acknowledgement from Startd on machine %s for purge job transaction for step%s.\n",
             machine, id);
    return;
  }
  // Any other answer, such as 1, ends the exchange and leaves the step in place for this machine.
  if (answer != 0) return;
  dprintfx(D_ALWAYS, 0, "Startd on machine %s doesn't recognize step %s. Calling forceRemove.\n", machine, id);
  PurgeSchedd* tool = PurgeSchedd::thePurgeSchedd;
  PurgeStep* step = tool->findStep(step_id_);
  // The step may no longer be held by the tool, and then there is nothing to remove.
  if (step == nullptr) return;
  Machine* target = Machine::find_machine(const_cast<char*>(machine));
  if (target != nullptr) {
    // The write lock covers the change of the machine's status only and is given back before
    // forceRemove() is called. The step may have no status for this machine, hence the test.
    Step::writeLock(step, "virtual void PurgeJobOutboundTransaction::do_command()");
    if (Status* known = step->machineStatus(target)) known->spare = 0;
    Step::unlock(step, "virtual void PurgeJobOutboundTransaction::do_command()");
    tool->forceRemove(step, target);
    target->rel_ref("PurgeJobOutboundTransaction");
  }
  // Drops the reference that came with findStep(). It stands outside the test for the machine, so
  // it is dropped also when the machine was not found.
  step->rel_ref("PurgeJobOutboundTransaction");
}

// Allows another attempt up to the limit. Past it, the machine is treated as if it no longer had
// the step: forceRemove() is called for it, so an unreachable machine does not hold up the purge.
// Every path after the limit returns 0, also when the step or the machine is not found.
int PurgeJobOutboundTransaction::reInit(int) {
  ++tries;
  if (tries <= limit) return 1;
  dprintfx(kMessage, 0, 8, 26, "Tried to send purge job transaction for step %1$s to Startd on %2$s %3$d times. Giving up.\n",
           step_id_.chars(), machine_.chars(), tries);
  dprintfx(kMessage, 0, 8, 27, "Job step %1$s is declared to be removed from %2$s.\n", step_id_.chars(),
           machine_.chars());
  PurgeSchedd* tool = PurgeSchedd::thePurgeSchedd;
  PurgeStep* step = tool->findStep(step_id_);
  if (step == nullptr) return 0;
  Machine* target = Machine::find_machine(const_cast<char*>(machine_.chars()));
  if (target != nullptr) {
    tool->forceRemove(step, target);
    target->rel_ref("PurgeJobOutboundTransaction");
  }
  step->rel_ref("PurgeJobOutboundTransaction");
  return 0;
}

// --- 17 -------------------------------------------------------------------------------------------

RmStartdFilesOutboundTransaction::RmStartdFilesOutboundTransaction(const string& step_id, PurgeCountdown* countdown,
                                                                   const string& machine)
    : OutboundTransAction(17, SOCKET_STREAM), step_id_(step_id), countdown_(countdown), machine_(machine) {}

// Releases the countdown whether the record was sent or the attempts ran out, so a waiter is not
// left with an open count.
RmStartdFilesOutboundTransaction::~RmStartdFilesOutboundTransaction() {
  if (countdown_ != nullptr) countdown_->release();
}

// One-way: the step id goes out and no answer is read. Success here means only that the record was
// sent, not that the files have been removed.
void RmStartdFilesOutboundTransaction::do_command() {
  const char* id = step_id_.chars();
  const char* machine = machine_.chars();
  dprintfx(D_ALWAYS, 0, "REMOVE_STARTD_FILES: Step %s sending transaction to Startd on %s.\n", id, machine);
  stream->encode();
  if (!stream->route(step_id_)) {
    dprintfx(D_ALWAYS, 0, "REMOVE_STARTD_FILES: Step %s cannot send id to %s. errno = %d.\n", id, machine, errno);
    status = 0;
    return;
  }
  if (!stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, 0, "REMOVE_STARTD_FILES: Step %s cannot send transaction to %s. errno = %d.\n", id, machine,
             errno);
    status = 0;
    return;
  }
  dprintfx(D_ALWAYS, 0, "REMOVE_STARTD_FILES: Step %s successfully sent transaction to Startd on %s.\n", id, machine);
}

// Past the limit nothing more is done for the step, unlike the purge transaction, which then
// forces the removal.
int RmStartdFilesOutboundTransaction::reInit(int) {
  ++tries;
  return tries <= limit ? 1 : 0;
}

// --- 8 --------------------------------------------------------------------------------------------

JobStatusOutboundTransaction::JobStatusOutboundTransaction(const string& step_id)
    : OutboundTransAction(8, SOCKET_STREAM), step_id_(step_id) {}

// Reports a step to the central manager as its id and dispatch time. The step counts as reported
// once the record has gone out, before the reply is read, so a missing reply does not hold the
// tool back.
void JobStatusOutboundTransaction::do_command() {
  const char* id = step_id_.chars();
  dprintfx(D_ALWAYS, 0, "Sending status update for step %s to central manager.\n", id);
  stream->encode();
  if (!stream->route(step_id_)) {
    dprintfx(D_ALWAYS, 0, "Cannot send step id %s to central manager. Will retry.\n", id);
    status = 0;
    return;
  }
  if (!stream->route(dispatch_time_)) {
    // A dispatch time of 0 means that none is known; it is sent as it is and only the message
    // spells it out.
    std::string when = dispatch_time_ != 0 ? NLS_Time_r(dispatch_time_) : std::string("UNKNOWN");
    dprintfx(D_ALWAYS, 0, "JobStatusOutTx: Cannot send dispatch time, %s, for step id %s to central manager. Will retry.\n",
             when.c_str(), id);
    status = 0;
    return;
  }
  if (!stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, 0, "Cannot send endofrecord for step %s to central manager. Will retry.\n", id);
    status = 0;
    return;
  }
  // Once per step: a resend after the record went out does not count the step again.
  if (!released_) {
    released_ = 1;
    PurgeSchedd::thePurgeSchedd->stepReported(step_id_);
  }
  stream->decode();
  int answer = 0;
  // The reply is read to finish the exchange. A failure here leaves status alone, so it does not
  // cause a resend.
  if (stream->skiprecord() && stream->route(answer)) {
    // The answer's value is not used.
  }
}

// --- 63 -------------------------------------------------------------------------------------------

StatusUpdateInboundTransaction::~StatusUpdateInboundTransaction() {
  // The received element is kept in the member until the end, also when it had the wrong type, so
  // each early return in do_command() can leave it to this destructor.
  if (element_ != nullptr) release_element(element_);
}

// Takes a machine's report on a step: step id, dispatch time and a Status. It answers 1 when the
// step is known here and still open for that machine, otherwise -1, and only afterwards acts on a
// status that says the machine has finished.
void StatusUpdateInboundTransaction::do_command() {
  const char* peer = peer_machine != nullptr ? peer_machine->name().chars() : "";
  stream->decode();
  if (!stream->route(step_id_)) {
    dprintfx(D_ALWAYS, 0, "Error receiving step id from Startd on %s. errno = %d\n", peer, errno);
    status = 0;
    return;
  }
  const char* id = step_id_.chars();
  if (!stream->route(dispatch_time_)) {
    dprintfx(D_ALWAYS, 0, "Error receiving dispatch_time from Startd on %s, for step %s.\n", peer, id);
    status = 0;
    return;
  }
  dprintfx(D_ALWAYS, 0, "Received step id %s from Startd on %s.\n", id, peer);
  // The type is checked here, which makes the static_cast below valid.
  if (!Element::route_decode(*stream, element_) || element_ == nullptr ||
      dynamic_cast<Status*>(element_) == nullptr) {
    dprintfx(D_ALWAYS, 0, "Error receiving step %s status from Startd on %s. errno = %d\n", id, peer, errno);
    status = 0;
    return;
  }
  auto* received = static_cast<Status*>(element_);
  if (!stream->skiprecord()) {
    dprintfx(D_ALWAYS, 0, "Error receiving status data for step %s from Startd on %s. errno = %d\n", id, peer, errno);
    status = 0;
    return;
  }
  PurgeSchedd* tool = PurgeSchedd::thePurgeSchedd;
  // Stays -1 in three cases: the step is unknown, it has no status for this machine, or that
  // status is already terminated. A repeated report of an ended step is thus not counted twice.
  int answer = -1;
  step_ = tool->findStep(step_id_);
  if (step_ == nullptr) {
    dprintfx(D_ALWAYS, 0, "Could not find corresponding Step for %s.\n", id);
  } else {
    Step::readLock(step_, "virtual void StatusUpdateInboundTransaction::do_command()");
    machine_status_ = peer_machine != nullptr ? step_->machineStatus(peer_machine) : nullptr;
    // Copied while the read lock is held, so the messages below can be written after the unlock.
    int ended = machine_status_ != nullptr && machine_status_->isTerminated();
    Step::unlock(step_, "virtual void StatusUpdateInboundTransaction::do_command()");
    if (machine_status_ == nullptr) {
      dprintfx(D_ALWAYS, 0, "No Status was found for machine %s on step %s.\n", peer, id);
    } else if (ended) {
      dprintfx(D_ALWAYS, 0, "Status for machine %s on step %s is already terminated.\n", peer, id);
    } else {
      dprintfx(D_ALWAYS, 0, "Found corresponding Step for %s.\n", id);
      answer = 1;
    }
  }
  stream->encode();
  if (!stream->route(answer) || !stream->endofrecord(1)) status = 0;
  // The answer 1 also guarantees that step_ and machine_status_ are set, so both are used below
  // without a test. A status that is not terminated is acknowledged but changes nothing.
  if (answer == 1 && received->isTerminated()) {
    Step::writeLock(step_, "virtual void StatusUpdateInboundTransaction::do_command()");
    // The machine's start time, for a step that has none.
    if (received->start_time > 0 && machine_status_->start_time <= 0) machine_status_->start_time = received->start_time;
    // Called with the step's write lock still held, so the start time and the handling of the
    // ended machine form one change for other users of the lock.
    tool->jobStatusCommand(peer_machine, step_);
    Step::unlock(step_, "virtual void StatusUpdateInboundTransaction::do_command()");
  }
  // Drops the reference from findStep(), after the last use of the step and once its lock has been
  // given back.
  if (step_ != nullptr) step_->rel_ref("StatusUpdateInboundTransaction");
}
