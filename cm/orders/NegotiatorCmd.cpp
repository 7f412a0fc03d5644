// The central manager's outbound transactions (NegotiatorCmd.h): the shared pieces, the step
// order base, the orders that carry copied fields only (65, 95, 96, 148, 50, 67) and the matrix
// list (105), which carries a buffer encoded at construction. The step orders 2, 4, 5, 6 and 133 are in StepOrders.cpp, the job start in JobStartCommand.cpp.
#include "NegotiatorCmd.h"

#include <cstdlib>

#include "Gang.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/CmdParms.h"
#include "qm/CurrentTransaction.h"
#include "qm/DebugFlags.h"
#include "qm/GangSchedulingMatrix.h"
#include "qm/Job.h"
#include "qm/Machine.h"
#include "qm/MachineQueue.h"
#include "qm/Stream.h"
#include "qm/TracedLock.h"

const char* order_destination(const OutboundTransAction& order) {
  MachineQueue* queue = order.getQueue();
  return queue != nullptr ? queue->host().chars() : "";
}

// Turns the stream round to reading and leaves it so, which is why the do_command methods here
// call encode before they write. If skiprecord fails, route is not tried and answer stays -1,
// which cannot be mistaken for the accepting 1.
int read_order_answer(QmStream& stream, int& answer) {
  answer = -1;
  stream.decode();
  return stream.skiprecord() && stream.route(answer);
}

// --- OutboundStepTransAction ------------------------------------------------------------------

OutboundStepTransAction::OutboundStepTransAction(int code, SocketType type, cmStep* step)
    : OutboundTransAction(code, type), step_(step) {
  // The base part is complete by now; a null step just leaves the order without a reference and
  // without a lane key of its own.
  if (step_ == nullptr) return;
  step_->get_ref("OutboundStepTransAction");
  // The orders about one job keep their order on the schedd's queue; others' may pass them.
  if (Job* job = step_->job()) {
    const string& job_id = job->id();
    setLaneKey(laneKeyOf(job_id.chars(), job_id.length()));
  }
}

OutboundStepTransAction::~OutboundStepTransAction() {
  if (step_ != nullptr) step_->rel_ref("OutboundStepTransAction");
}

// The returned string is built before the guard is destroyed, so the copy is made under the lock
// and the caller can use it without one. step_ must not be null here.
string OutboundStepTransAction::locked_step_id(const char* caller) {
  StepLockGuard hold(step_, StepLockGuard::READ, caller);
  return step_->id();
}

void OutboundStepTransAction::enqueued(MachineQueue* owner) {
  OutboundTransAction::enqueued(owner);
  if (step_ != nullptr) step_->enqueued(this);
}

// Undoes enqueued in reverse order. The step is still valid here, because its reference is dropped
// only by the destructor.
void OutboundStepTransAction::dequeued() {
  if (step_ != nullptr) step_->dequeued(this);
  OutboundTransAction::dequeued();
}

// --- Orders with copied fields ----------------------------------------------------------------

JobNotRunCommand::JobNotRunCommand(cmStep* step)
    : cmRetriedOrder(kCode, SOCKET_STREAM), step_id_(step->id()), message_(step->message) {}

// Works on the copies made at construction, so no step lock is needed while the stream is written.
void JobNotRunCommand::do_command() {
  dprintfx(D_FULLDEBUG, 0, "Sent JOB_NOTRUN (%d) for %s\n", kCode, step_id_.chars());
  stream->encode();
  // The chain stops at the first field that fails; finish_schedd_order then logs the failure and
  // sets status 0 without waiting for an answer.
  int written = stream->route(step_id_) && stream->route(message_);
  finish_schedd_order(written, "JOB_NOTRUN", step_id_);
}

void PreemptJobOutboundTransaction::do_command() {
  stream->encode();
  int written = stream->route(step_id_) && stream->route(preempting_step_id_);
  finish_schedd_order(written, "Preempt command", step_id_);
}

ModifyJobOutboundTransaction::ModifyJobOutboundTransaction(QmModifyParms* parms)
    : cmRetriedOrder(kCode, SOCKET_STREAM), parms_(parms) {
  if (parms_ != nullptr) parms_->get_ref("ModifyJobOutboundTransaction");
}

ModifyJobOutboundTransaction::~ModifyJobOutboundTransaction() {
  if (parms_ != nullptr) parms_->rel_ref("ModifyJobOutboundTransaction");
}

// No answer is read, so judge_answer is never called and the inherited reInit returns 1 after a
// failure. On success status keeps the value it had on entry.
void ModifyJobOutboundTransaction::do_command() {
  dprintfx(D_FULLDEBUG, 0, "ModifyJobOutboundTransaction::do_command: Sending Modify data to Schedd.\n");
  stream->encode();
  Element* record = parms_;
  if (parms_ == nullptr || !stream->route(record) || !stream->endofrecord(1)) {
    dprintfx(D_FULLDEBUG, 0, "ModifyJobOutboundTransaction::do_command: Error routing data.\n");
    status = 0;
  }
}

// An answer of 1 leaves status as it was. An answer of 0, for example, marks the order refused,
// and the inherited reInit then returns 0; a lost connection leaves the mark unset and returns 1.
void ResumeJobOutboundTransaction::do_command() {
  stream->encode();
  int written = stream->route(step_id_);
  finish_schedd_order(written, "Resume command", step_id_);
}

void queue_resume_order(cmStep* step, const char* caller) {
  cmMachine* schedd = step->schedd_machine;
  if (schedd == nullptr) {
    dprintfx(D_ALWAYS, 0, "%s: step %s has no schedd machine; its resume order is dropped\n", caller,
             step->id().chars());
    return;
  }
  // The order copies the id and keeps no pointer to the step, so the step may go away while the
  // order waits.
  auto* order = new ResumeJobOutboundTransaction(step->id());
  // Set before enQueue, since the order runs on the queue's own thread from then on.
  order->setRouteVersion(3);
  order->setRouteType(2);
  schedd->machineQueue(Machine::SCHEDD_QUEUE)->enQueue(order, schedd);
}

void RemoveDuplicateRemoteJobOutboundTransaction::do_command() {
  static const char kFn[] = "virtual void RemoveDuplicateRemoteJobOutboundTransaction::do_command()";
  stream->encode();
  if (!stream->route(job_id_) || !stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, 0, "%s: Cannot send data to schedd on %s\n", kFn, order_destination(*this));
    status = 0;
    return;
  }
  int answer = -1;
  if (!read_order_answer(*stream, answer)) {
    dprintfx(D_ALWAYS, 0, "%s: Error receiving ack from %s\n", kFn, order_destination(*this));
    status = 0;
    return;
  }
  // A refusal ends like a broken exchange, with status 0, so both use up the same count of resends
  // in reInit.
  if (answer != 1) status = 0;
}

int RemoveDuplicateRemoteJobOutboundTransaction::reInit(int) {
  // Counted before the test: with kMaxAttempts 5, calls 1 to 5 return 1 and call 6 returns 0, so
  // the order goes out at most six times.
  if (++attempts_ <= kMaxAttempts) return 1;
  dprintfx(D_ALWAYS, 0, "%s: Could not send cancel order for job %s to schedd on %s.\n",
           "virtual int RemoveDuplicateRemoteJobOutboundTransaction::reInit(int)", job_id_.chars(),
           order_destination(*this));
  return 0;
}

// Shared by orders 50 and 67, which differ in what follows a failure: 50 takes its reInit from
// cmRetriedOrder, 67 from the library's base.
void EmptyRecordOrder::do_command() {
  stream->encode();
  status = stream->endofrecord(1) ? 1 : 0;
}

// --- Matrix list (105) ---------------------------------------------------------------------------

SendGangSchedulingMatrixOut::SendGangSchedulingMatrixOut(QmMachine* machine, UiList<GangSchedulingMatrix>& list,
                                                         unsigned int first, unsigned int second)
    : OutboundTransAction(kCode, SOCKET_STREAM), list_(list), first_(first), second_(second) {
  static const char kSignature[] =
      "SendGangSchedulingMatrixOut::SendGangSchedulingMatrixOut(QmMachine*, UiList<GangSchedulingMatrix>&, unsigned "
      "int, unsigned int)";
  // Both words must be set before routeFlag() is read below, as the matrices are encoded into the
  // buffer under that flag.
  setRouteVersion(static_cast<int>(first_));
  setRouteType(static_cast<int>(second_));
  buffer_stream_ = new QmStream(&buffer_, NetStream::ENCODE);
  dprintfx(D_ALWAYS, 0, "%s: Routing matricies to buffer\n", kSignature);
  // Makes this order the current transaction while the matrices are encoded, although it is not
  // yet on a queue.
  CurrentTransactionScope running(this);
  buffer_stream_->setRouteFlag(routeFlag());
  buffer_stream_->encode();
  // Held over the whole walk, encoding included, and released after the buffer's record is ended.
  // No return may be added in between without an unlock.
  TracedLock::lock_read(transaction_lock, kSignature, kSignature);
  const char* name = machine != nullptr ? machine->name().chars() : "";
  UiList<GangSchedulingMatrix>::cursor_t at = nullptr;
  while (GangSchedulingMatrix* matrix = list_.next(at)) {
    const Vector<string>& nodes = matrix->getNodeList();
    bool named = false;
    // Stops at the first match, so a matrix that lists the machine twice is still encoded once.
    for (int n = 0; n < nodes.size() && !named; ++n) named = strcmpx(nodes[n].chars(), name) == 0;
    if (!named) continue;
    string text;
    matrix->to_string(text);
    dprintfx(D_ALWAYS | D_NOHEADER, 0, "\n\t%s\n", text.chars());
    Element* element = matrix;
    if (!buffer_stream_->route(element)) {
      dprintfx(D_ALWAYS, 0, "%s: Cannot route Gang Matrix with id = %s to the buffer\n", kSignature,
               GangSchedulingMatrix::idText(matrix->id()).chars());
      continue;
    }
    // Counts only matrices that were routed, since do_command sends this number ahead of the
    // buffer. With three matrices of which two name the machine, it ends at 2.
    ++count_;
  }
  // Ends the record inside the memory buffer; the one on the connection is ended separately by
  // do_command.
  buffer_stream_->endofrecord(1);
  TracedLock::unlock(transaction_lock, kSignature, kSignature);
}

SendGangSchedulingMatrixOut::~SendGangSchedulingMatrixOut() {
  // The stream was built on buffer_, so it goes before the memory is freed.
  delete buffer_stream_;
  std::free(buffer_.dptr);
  buffer_.dptr = nullptr;
  buffer_.dsize = 0;
}

// Sends only what the constructor encoded. list_ is not read again, so later changes to the list
// do not show in a resend and no list lock is taken here.
void SendGangSchedulingMatrixOut::do_command() {
  QmStream& out = *stream;
  out.encode();
  // A local copy is routed, so that count_ stays as it is for the next attempt and for the log
  // line.
  int count = count_;
  if (!out.route(count)) {
    dprintfx(D_ALWAYS, 0, "SendGangSchedulingMatrixOut: Failed to send matrix count of %d.\n", count_);
    status = 0;
    return;
  }
  // With a count of 0 the integer stands alone in the record, and the receiver must not expect a
  // datum after it.
  if (count_ > 0) {
    datum* from = &buffer_;
    if (!out.route(from)) {
      dprintfx(D_ALWAYS, 0, "SendGangSchedulingMatrixOut: Failed to send matrix list.\n");
      status = 0;
      return;
    }
  }
  if (!out.endofrecord(1)) {
    dprintfx(D_ALWAYS, 0, "SendGangSchedulingMatrixOut: Failed to send endofrecord.\n");
    status = 0;
  }
  // The answer's value is not examined; the rest of its record is skipped by the next read.
  int answer = 0;
  if (!read_order_answer(out, answer)) status = 0;
}

// Tests the old value, then lowers it: calls 1 to 10 see 10 down to 1 and return 1, call 11 sees 0
// and returns 0. The buffer can thus go out eleven times, the first attempt included.
int SendGangSchedulingMatrixOut::reInit(int) { return attempts_-- > 0 ? 1 : 0; }

// --- Matrix refresh request (108) ----------------------------------------------------------------

void RequestMatrixInboundTransaction::do_command() {
  static const char kSignature[] = "virtual void RequestMatrixInboundTransaction::do_command()";
  // The reply goes out before anything is checked, so the peer learns from it only that the
  // request arrived, not whether matrices will follow. A failed reply does not stop the refresh
  // below.
  stream->encode();
  int one = 1;
  status = stream->route(one);
  if (status) status = stream->endofrecord(1);
  const char* peer = peer_machine != nullptr ? peer_machine->name().chars() : "an unknown machine";
  Gang* gang = Gang::current();
  if (gang == nullptr) {
    dprintfx(D_ALWAYS, 0,
             "Received a request to refresh the gang scheduling matricies from %s but Gang Scheduling is not active\n",
             peer);
    return;
  }
  dprintfx(D_ALWAYS, 0, "%s: Request for Matrix Refresh received from %s\n", kSignature, peer);
  // Only a start daemon the daemon knows and has heard from (its state is "Down" until its first
  // report and again once it is marked down) gets matrices sent to it.
  auto* machine = dynamic_cast<cmMachine*>(peer_machine);
  // The cast gives null both for a missing peer and for a machine that is no cmMachine, so that
  // test must stay first: the other two use the pointer.
  if (machine == nullptr || machine->startd_state().length() == 0 || machine->startd_state() == "Down") {
    dprintfx(D_ALWAYS, 0, "%s: %s is no machine whose start daemon has reported; no matrices are sent.\n", kSignature,
             peer);
    return;
  }
  gang->refreshMatrix(machine);
}
