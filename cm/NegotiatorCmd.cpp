// The central manager's outbound transactions (NegotiatorCmd.h): the shared pieces, the step
// order base, and the orders that carry copied fields only (65, 95, 96, 148, 50, 67). The step
// orders 2, 4, 5, 6 and 133 are in StepOrders.cpp, the job start in JobStartCommand.cpp.
#include "cm/NegotiatorCmd.h"

#include "cm/cmStep.h"
#include "qm/CmdParms.h"
#include "qm/DebugFlags.h"
#include "qm/MachineQueue.h"
#include "qm/Stream.h"

// Writes the central manager's orders to a stream and records in status whether that worked.
// Orders with copied fields need no step lock while they are sent; orders built on
// OutboundStepTransAction hold a counted reference to their step instead. Where an answer is
// expected, read_order_answer() turns the stream round and reads one int. The log lines name the
// receiver by its queue's host, or by an empty string while the order has no queue.
const char* order_destination(const OutboundTransAction& order) {
  MachineQueue* queue = order.getQueue();
  return queue != nullptr ? queue->host().chars() : "";
}

int read_order_answer(QmStream& stream, int& answer) {
  // Preset so that a failed read leaves -1 rather than an old value. The stream must be switched
  // to decoding and moved to the next record before the int can be read.
  answer = -1;
  stream.decode();
  return stream.skiprecord() && stream.route(answer);
}

// --- OutboundStepTransAction ------------------------------------------------------------------

OutboundStepTransAction::OutboundStepTransAction(int code, SocketType type, cmStep* step)
    : OutboundTransAction(code, type), step_(step) {
  // The reference keeps the step alive for as long as the order exists; the destructor gives it
  // back under the same name.
  if (step_ != nullptr) step_->get_ref("OutboundStepTransAction");
}

OutboundStepTransAction::~OutboundStepTransAction() {
  if (step_ != nullptr) step_->rel_ref("OutboundStepTransAction");
}

// Needs a non-null step. The id is returned by value, so it stays usable after the read lock is
// gone.
string OutboundStepTransAction::locked_step_id(const char* caller) {
  StepLockGuard hold(step_, StepLockGuard::READ, caller);
  return step_->id();
}

void OutboundStepTransAction::enqueued(MachineQueue* owner) {
  // The base class goes first here and last in dequeued(), so the step knows the order only within
  // the base class's queued period.
  OutboundTransAction::enqueued(owner);
  if (step_ != nullptr) step_->enqueued(this);
}

void OutboundStepTransAction::dequeued() {
  if (step_ != nullptr) step_->dequeued(this);
  OutboundTransAction::dequeued();
}

// --- Orders with copied fields ----------------------------------------------------------------

JobNotRunCommand::JobNotRunCommand(cmStep* step)
    : cmRetriedOrder(kCode, SOCKET_STREAM), step_id_(step->id()), message_(step->message) {}

void JobNotRunCommand::do_command() {
  dprintfx(D_FULLDEBUG, 0, "Sent JOB_NOTRUN (%d) for %s\n", kCode, step_id_.chars());
  stream->encode();
  // The && stops at the first field that fails, and finish_schedd_order() receives the result.
  int written = stream->route(step_id_) && stream->route(message_);
  finish_schedd_order(written, "JOB_NOTRUN", step_id_);
}

void PreemptJobOutboundTransaction::do_command() {
  stream->encode();
  // The receiver must read the two ids in this order: the step to preempt, then the step it makes
  // room for.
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

void ModifyJobOutboundTransaction::do_command() {
  dprintfx(D_FULLDEBUG, 0, "ModifyJobOutboundTransaction::do_command: Sending Modify data to Schedd.\n");
  stream->encode();
  Element* record = parms_;
  // Null parameters take the same path as a failed write. No answer is read, so an unchanged
  // status says only that the record was written.
  if (parms_ == nullptr || !stream->route(record) || !stream->endofrecord(1)) {
    dprintfx(D_FULLDEBUG, 0, "ModifyJobOutboundTransaction::do_command: Error routing data.\n");
    status = 0;
  }
}

void ResumeJobOutboundTransaction::do_command() {
  stream->encode();
  int written = stream->route(step_id_);
  finish_schedd_order(written, "Resume command", step_id_);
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
  // Only 1 counts as success; an answer of 0, for example, fails the order without a log line.
  if (answer != 1) status = 0;
}

int RemoveDuplicateRemoteJobOutboundTransaction::reInit(int) {
  // The count rises before the test: a limit of 3 would give 1 for three calls and 0 on the
  // fourth.
  if (++attempts_ <= kMaxAttempts) return 1;
  dprintfx(D_ALWAYS, 0, "%s: Could not send cancel order for job %s to schedd on %s.\n",
           "virtual int RemoveDuplicateRemoteJobOutboundTransaction::reInit(int)", job_id_.chars(),
           order_destination(*this));
  return 0;
}

void EmptyRecordOrder::do_command() {
  stream->encode();
  // The empty record is the whole message. Status is set both ways here, while the orders above
  // only lower it on failure.
  status = stream->endofrecord(1) ? 1 : 0;
}
