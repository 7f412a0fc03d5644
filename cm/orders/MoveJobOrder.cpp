// The move-job order (143, NegotiatorCmd.h): the request's record to the job's schedd, resent a
// bounded number of times, and the give-back of its steps when the schedd cannot be reached.
#include "NegotiatorCmd.h"
#include "UserCmd.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/CmdParms.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/NetProcess.h"
#include "qm/Stream.h"

namespace {

const char kDoCommand[] = "virtual void MoveJobOutboundTransaction::do_command()";
const char kReInit[] = "virtual int MoveJobOutboundTransaction::reInit(int)";
const char kGiveBack[] = "void MoveJobOutboundTransaction::give_back_steps()";

}  // namespace

// Either pointer may be null, but no entry of steps may be: each is used without a test. The
// pointers are copied into steps_, so the caller's vector may change or go away once the order is
// built.
MoveJobOutboundTransaction::MoveJobOutboundTransaction(QmMoveJobParms* parms, cmMachine* schedd,
                                                       Vector<cmStep*>& steps)
    : OutboundTransAction(kCode, SOCKET_STREAM), parms_(parms), schedd_(schedd) {
  if (parms_ != nullptr) parms_->get_ref("MoveJobOutboundTransaction");
  if (schedd_ != nullptr) schedd_->get_ref("MoveJobOutboundTransaction");
  for (int i = 0; i < steps.size(); ++i) {
    steps[i]->get_ref("MoveJobOutboundTransaction");
    steps_.insert(steps[i]);
  }
}

// Releases just what the constructor took, under the same labels. steps_ is not changed in
// between, not even by give_back_steps, so each get_ref meets one rel_ref.
MoveJobOutboundTransaction::~MoveJobOutboundTransaction() {
  for (int i = 0; i < steps_.size(); ++i) steps_[i]->rel_ref("MoveJobOutboundTransaction");
  steps_.clear();
  if (schedd_ != nullptr) schedd_->rel_ref("MoveJobOutboundTransaction");
  if (parms_ != nullptr) parms_->rel_ref("MoveJobOutboundTransaction");
}

void MoveJobOutboundTransaction::do_command() {
  const char* destination = order_destination(*this);
  dprintfx(D_MUSTER, 0, "%s: Sending MoveJob data to Schedd on %s.\n", kDoCommand, destination);
  stream->encode();
  // A local pointer is handed to route, so parms_ keeps the record whose reference the destructor
  // releases, whatever the call does with its argument.
  Element* record = parms_;
  if (parms_ == nullptr || !stream->route(record)) {
    dprintfx(D_ALWAYS, 0, "%s: Error routing move job data to %s.\n", kDoCommand, destination);
    status = 0;
    return;
  }
  if (!stream->endofrecord(1)) dprintfx(D_ALWAYS, 0, "%s: Failed to send endofrecord to %s.\n", kDoCommand, destination);
  int answer = -1;
  // Only whether an answer could be read decides the status: an answer of 0 and one of 7 both
  // count as delivered. A failed read leaves status 0, and the requester is told nothing yet.
  status = read_order_answer(*stream, answer);
  if (!status) {
    dprintfx(D_ALWAYS, 0, "%s: Failed to receive acknowledgement from %s.\n", kDoCommand, destination);
    return;
  }
  // The order can no longer be given up: a relayed requester that waits for its final word
  // learns so now (0 and no text) rather than when its wait runs out.
  QmNetProcess::sendCmdReturnData(parms_->return_address(), RETURN_TO_REQUESTER, DATA_RESULT_AND_MESSAGE, kCode, 0,
                                  string(""));
}

int MoveJobOutboundTransaction::reInit(int) {
  // Counted before the test. With kMaxAttempts 3, calls 1 to 3 return 1 while the schedd is marked
  // up; call 4 sees 4 and gives up, so the record is sent at most four times. A null schedd or one
  // marked down ends it at the first call.
  ++attempts_;
  const char* host = schedd_ != nullptr ? schedd_->name().chars() : order_destination(*this);
  if (attempts_ <= kMaxAttempts && schedd_ != nullptr && schedd_->has_flag(cmMachine::SCHEDD_UP)) {
    dprintfx(D_MUSTER, 0, "%s: Failed to send MoveJobCmd to Schedd on %s, will retry. Retry count = %d.\n", kReInit,
             host, attempts_);
    return 1;
  }
  dprintfx(D_ALWAYS, 0, "%s: Job %s cannot be moved, cannot connect to the schedd on %s.\n", kReInit,
           parms_ != nullptr ? parms_->job_name.chars() : "", host);
  // Without a record there is no return address, so nobody is told; the steps are given back all
  // the same.
  if (parms_ != nullptr) {
    string message;
    dprintfToBuf(message, D_NOHEADER | D_NLS, 1, 15, "%1$s: 4071-021 Cannot connect to Qmill_schedd on host %2$s.\n",
                 dprintf_command(), host);
    QmNetProcess::sendCmdReturnData(parms_->return_address(), RETURN_TO_REQUESTER, DATA_RESULT_AND_MESSAGE, kCode,
                                    kNotReached, message);
  }
  give_back_steps();
  return 0;
}

// Refiles the steps one by one. queues_lock stays held over the whole loop, while each step's
// write lock lasts for one pass, so two step locks are never held together here.
void MoveJobOutboundTransaction::give_back_steps() {
  cm* central = cm::thecm;
  {
    // A change of queues holds queues_lock first, as everywhere in the daemon.
    UpdateQueuesGuard queues(kGiveBack);
    for (int i = 0; i < steps_.size(); ++i) {
      cmStep* step = steps_[i];
      StepLockGuard lock(step, StepLockGuard::WRITE, kGiveBack);
      // A step that ended in the meantime keeps its mark and is not filed again.
      if (step->state == Step::TERMINATED) continue;
      // Out of its queue before the mark is cleared and back in after, so that the step's flags do
      // not change while it is filed.
      central->dequeue_step(step);
      step->flags &= ~static_cast<unsigned int>(Step::MOVE_JOB_HOLD);
      HoldCommand::count_unheld_step(step);
      central->enqueue_step(step);
    }
    central->negotiation_requested = 1;
  }
  // Tapped once the guard's block has ended, so the woken thread does not have to wait for a
  // queues_lock held here, and it finds negotiation_requested already set.
  central->tapNegotiatorThread();
}
