// The schedd resynchronisation orders (SendAllJobs.h).
#include "SendAllJobs.h"

#include "NegotiatorCmd.h"
#include "cm.h"
#include "cmMachine.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/Printer.h"
#include "qm/Stream.h"

namespace {

// Runs two outbound orders over a schedd's stream, each opening with an empty record and then
// reading what the schedd answers. do_command reports its outcome through status, and reInit
// answers 1 to send the order again or 0 to drop it. The first order queues the second only after
// the received jobs were taken in, so a failed or abandoned exchange never leads to the second one
// from here.
const char kSendAllJobs[] = "SendAllJobs::do_command";
const char kSendAllJobsReInit[] = "SendAllJobs::reInit";
const char kEnableFn[] = "virtual void EnableNegotiatorQueueOutboundTransaction::do_command()";

void show_user_and_group_queues(const char* heading) {
  if (!dprintf_flag_is_set(D_QUEUE, 0)) return;
  dprintfx(D_QUEUE, 0, "%s", heading);
  cm::thecm->show_queues_usergroup();
}

}  // namespace

// The reference taken here and released in the destructor keeps schedd_ usable in do_command and
// in any later reInit.
ScheddOrder::ScheddOrder(int code, cmMachine* schedd) : OutboundTransAction(code, SOCKET_STREAM), schedd_(schedd) {
  schedd_->get_ref("ScheddOrder");
}

ScheddOrder::~ScheddOrder() { schedd_->rel_ref("ScheddOrder"); }

void SendAllJobsCommand::do_command() {
  setRouteType(2);
  stream->encode();
  if (!stream->endofrecord(1)) {
    status = 0;
    return;
  }
  dprintfx(D_FULLDEBUG, 0, "Sent SEND_ALL_JOBS (%d) to %s\n", kCode, schedd_->name().chars());
  cm* central = cm::thecm;
  Vector<cmJob*> list(0, 5);
  stream->decode();
  // receive_steps runs only if skiprecord succeeded, and status becomes 1 only if both did.
  status = stream->skiprecord() && central->receive_steps(*stream, &list, schedd_) ? 1 : 0;

  bool processed = false;
  {
    // One guard spans the schedd check and the taking in, so both happen under the same hold. It
    // ends before the unused jobs are deleted.
    UpdateQueuesGuard queues(kSendAllJobs);
    if (!schedd_->check_schedd()) {
      dprintfx(D_ALWAYS, 0, "Not continuing SendAllJobs because schedd on %s went down.\n", schedd_->name().chars());
      // The schedd will ask again when it is back; this request is not sent again.
      status = 1;
    } else if (status) {
      show_user_and_group_queues("User and group queues before send all jobs\n");
      // The order matters: the reported steps go in before verify_steps ends the unreported ones,
      // and the permission to resume is queued last.
      central->process_received_steps(&list);
      schedd_->verify_steps();
      schedd_->queueStreamSchedd(new EnableNegotiatorQueueOutboundTransaction(schedd_));
      show_user_and_group_queues("User and group queues after send all jobs\n");
      processed = true;
    }
  }
  // Reached with processed false when the schedd went down or the answer was not read whole. The
  // jobs in list were then handed to nobody, so they are deleted here.
  if (!processed) {
    for (int i = 0; i < list.size(); ++i) {
      dprintfx(D_FULLDEBUG, 0, "SendAllJobsCommand:Deleting cm job %s because schedd is down\n",
               list[i]->id().chars());
      cm::delete_received_job(list[i]);
    }
  }
  list.clear();
  // Set before the tap, so that the woken thread finds the request. Both lines run even when the
  // jobs were dropped.
  central->negotiation_requested = 1;
  central->tapNegotiatorThread();
}

int SendAllJobsCommand::reInit(int) {
  UpdateQueuesGuard queues(kSendAllJobsReInit);
  if (schedd_->check_schedd()) {
    // The schedd is asked again: every step it has must be reported again.
    schedd_->schedd_steppath.scan(cmMachine::set_verify_on, nullptr, nullptr);
    dprintfx(D_ALWAYS, 0, "Resending SendAllJobs to %s\n", schedd_->name().chars());
    return 1;
  }
  dprintfx(D_ALWAYS, 0, "Canceling SendAllJobs because schedd on %s is down\n", schedd_->name().chars());
  return 0;
}

void EnableNegotiatorQueueOutboundTransaction::do_command() {
  stream->encode();
  if (!stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, 0, "%s: Failed to send transaction to %s\n", kEnableFn, schedd_->name().chars());
    status = 0;
    return;
  }
  int answer = -1;
  if (!read_order_answer(*stream, answer)) {
    dprintfx(D_ALWAYS, 0, "%s: Failed to receive acknowledgement from %s\n", kEnableFn, schedd_->name().chars());
    status = 0;
  }
}

// Unlike SendAllJobsCommand::reInit, no steps are marked: this order carries no jobs, so a resend
// has nothing to verify.
int EnableNegotiatorQueueOutboundTransaction::reInit(int) {
  if (schedd_->check_schedd()) {
    dprintfx(D_ALWAYS, 0, "Resending EnableNegotiatorQueueOutboundTransaction to %s\n", schedd_->name().chars());
    return 1;
  }
  dprintfx(D_ALWAYS, 0, "Canceling EnableNegotiatorQueueOutboundTransaction because schedd on %s is down\n",
           schedd_->name().chars());
  return 0;
}
