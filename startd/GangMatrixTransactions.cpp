/*
 * Moves gang scheduling matrices from the connection to the gang engine in two stages: one
 * transaction takes in the raw buffer, and a second, queued one decodes it. The buffer has one
 * owner at a time, the receiver until it is queued and the queued transaction from then on. The
 * Startd methods at the end are the last step, passing matrices and cancellations to gee when
 * there is one. The outbound request stands apart from this path and only waits for an
 * acknowledgement.
 */
#include "GangMatrixTransactions.h"

#include <cstdlib>

#include "Gee.h"
#include "Startd.h"
#include "qm/GangMatrixCommands.h"
#include "qm/GangSchedulingMatrix.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Stream.h"

void SendGangSchedulingMatrixIn::do_command() {
  const char* signature = "virtual void SendGangSchedulingMatrixIn::do_command()";
  const char* from = peer_machine != nullptr ? peer_machine->name().chars() : "";
  int count = 0;
  stream->decode();
  status = stream->route(count);
  if (!status) {
    dprintfx(D_ALWAYS, 0, "Cannot receive count of gang scheduling matrices from central manager at %s\n", from);
    return;
  }
  dprintfx(D_FULLDEBUG, 0, "%s: Receiving %d gang scheduling matrices from central manager at %s\n", signature, count,
           from);
  // A zero or negative count ends the transaction with status still successful; no buffer is read.
  if (count <= 0) return;
  // Starting from a null pointer keeps the free() after a failed route harmless when nothing was
  // allocated.
  auto* buffer = new datum{nullptr, 0};
  status = stream->route(buffer);
  if (!status) {
    dprintfx(D_ALWAYS, 0, "Cannot receive gang scheduling matrix buffer from central manager at %s\n", from);
    std::free(buffer->dptr);
    delete buffer;
    return;
  }
  dprintfx(D_FULLDEBUG, 0, "%s: Sending buffer to local queue\n", signature);
  if (peer_machine != nullptr) {
    // Ownership of the buffer passes here, so it must not be touched or freed afterwards.
    peer_machine->queueLocal(new ReadMatrixFromBuffer(buffer, count));
  } else {
    std::free(buffer->dptr);
    delete buffer;
  }
}

ReadMatrixFromBuffer::ReadMatrixFromBuffer(datum* buffer, int count)
    : OutboundTransAction(kCode, SOCKET_STREAM), buffer_(buffer), count_(count) {}

ReadMatrixFromBuffer::~ReadMatrixFromBuffer() {
  if (buffer_ == nullptr) return;
  std::free(buffer_->dptr);
  delete buffer_;
}

void ReadMatrixFromBuffer::do_command() {
  dprintfx(D_FULLDEBUG, 0, "%s: Reading matricies from buffer on local queue\n",
           "virtual void ReadMatrixFromBuffer::do_command()");
  if (buffer_ != nullptr) deliver_matrices_from_buffer(*buffer_, count_);
}

void RequestMatrixOutboundTransaction::do_command() {
  if (!(status = stream->endofrecord(1))) {
    dprintfx(D_ALWAYS, 0, "Error sending RequestMatrixCmd\n");
    return;
  }
  int ack = -1;
  stream->decode();
  // A received -1 counts as no acknowledgement, just like a failed read; any other value, 0
  // included, is accepted.
  if (!stream->route(ack)) ack = -1;
  stream->skiprecord();
  if (ack == -1) {
    dprintfx(D_ALWAYS, 0, "Unable to receive ACK for RequestMatrixCmd\n");
    status = 0;
    return;
  }
  dprintfx(D_FULLDEBUG, 0, "%s: request sent\n", "virtual void RequestMatrixOutboundTransaction::do_command()");
}

int RequestMatrixOutboundTransaction::reInit(int rc) {
  (void)rc;
  // With resends_ at 3, three calls return 1 and the fourth returns 0, whatever rc is.
  return resends_-- > 0 ? 1 : 0;
}

// --- The daemon's hand-off to the gang engine ---------------------------------------------------------

void Startd::newGangSchedulingMatrix(GangSchedulingMatrix* matrix) {
  const char* signature = "virtual void Startd::newGangSchedulingMatrix(GangSchedulingMatrix*)";
  // Without an engine the matrix's reference is dropped here; otherwise the matrix goes on to gee
  // and no reference is released in this method.
  if (gee == nullptr) {
    dprintfx(D_ALWAYS, 0, "%s: Gang Scheduling Matrix received by Startd but no GEE is present\n", signature);
    if (matrix != nullptr) matrix->rel_ref(signature);
    return;
  }
  dprintfx(D_FULLDEBUG, 0, "%s: Gang Scheduling Matrix received by Startd\n", signature);
  gee->newGangSchedulingMatrix(matrix);
}

void Startd::cancelGangSchedulingMatrix(long time) {
  const char* signature = "virtual void Startd::cancelGangSchedulingMatrix(long int)";
  if (gee == nullptr) {
    dprintfx(D_ALWAYS, 0, "%s: Cancel Gang Scheduling Matrix command received by Startd but no GEE is present\n",
             signature);
    return;
  }
  dprintfx(D_FULLDEBUG, 0, "%s: Cancel Gang Scheduling Matrix command received by Startd for: %s\n", signature,
           GangSchedulingMatrix::idText(time).chars());
  gee->cancelGangSchedulingMatrix(time);
}
