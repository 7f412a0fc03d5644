// The checkpoint transactions a daemon sends, and the inbound order's reading
// (qm/CkptOrderTransaction.h).
#include "qm/CkptOrderTransaction.h"

#include "qm/CkptUpdateData.h"
#include "qm/CmdParms.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/MachineQueue.h"
#include "qm/Stream.h"

namespace {

// With no queue the log line gets an empty host rather than a null pointer for its %s.
const char* host_of(MachineQueue* queue) { return queue != nullptr ? queue->host().chars() : ""; }

// Sends one context in one record: 1, or 0 after the log line.
int send_context(QmStream& stream, Element* context, const char* what, MachineQueue* queue) {
  stream.encode();
  if (stream.route(context) && stream.endofrecord(1)) return 1;
  dprintfx(D_ALWAYS, 0, "Cannot send %s to %s\n", what, host_of(queue));
  return 0;
}

// A failed attempt: 1 to send again while the budget lasts (-1: always).
int spend(int& budget) {
  // A budget of 2 goes to 1, 0 and then -1, so it allows two resends after the first attempt,
  // three attempts in all; 0 allows none.
  if (budget < 0) return 1;
  return --budget >= 0;
}

}  // namespace

CkptUpdateOutboundTransaction::CkptUpdateOutboundTransaction(CkptUpdateData* report, int, int budget, int)
    : OutboundTransAction(kCode, SOCKET_STREAM), report_(report), budget_(budget) {
  // The transaction may wait in a queue long after its creator is done, so it holds its own
  // reference; the destructor gives it back.
  if (report_ != nullptr) report_->get_ref("CkptUpdateOutboundTransaction");
}

CkptUpdateOutboundTransaction::~CkptUpdateOutboundTransaction() {
  if (report_ != nullptr) report_->rel_ref("CkptUpdateOutboundTransaction");
}

void CkptUpdateOutboundTransaction::do_command() {
  // A null report ends as status 0 without touching the stream.
  status = report_ != nullptr && send_context(*stream, report_, "CkptUpdateData", queue);
}

int CkptUpdateOutboundTransaction::reInit(int) { return spend(budget_); }

CkptOrderOutboundTransaction::CkptOrderOutboundTransaction(CkptParms* parms, int, int budget, int)
    : OutboundTransAction(kCode, SOCKET_STREAM), parms_(parms), budget_(budget) {
  if (parms_ != nullptr) parms_->get_ref("CkptOrderOutboundTransaction");
}

CkptOrderOutboundTransaction::~CkptOrderOutboundTransaction() {
  if (parms_ != nullptr) parms_->rel_ref("CkptOrderOutboundTransaction");
}

void CkptOrderOutboundTransaction::do_command() {
  status = parms_ != nullptr && send_context(*stream, parms_, "CkptParms", queue);
}

// ckptOrderFailure waits until the budget is spent, when the 0 returned here makes the queue drop
// the order; a negative budget never gets that far.
int CkptOrderOutboundTransaction::reInit(int) {
  if (spend(budget_)) return 1;
  if (parms_ != nullptr) parms_->ckptOrderFailure();
  return 0;
}

int CkptOrderInboundTransaction::receiveData(CkptParms* parms) {
  if (parms == nullptr || stream == nullptr) return -1;
  stream->decode();
  Element* target = parms;
  // route_decode takes the pointer by reference and may set it to another object, so the
  // comparison makes sure the order was read into the caller's parms.
  if (!Element::route_decode(*stream, target) || target != parms) {
    dprintfx(D_ALWAYS, 0, "CkptOrder: cannot receive the checkpoint order.\n");
    status = 0;
    return -1;
  }
  return 0;
}
