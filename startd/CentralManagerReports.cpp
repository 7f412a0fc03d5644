/*
 * Reports to the central manager are transactions: the constructor sets the route and prepares the
 * data, and do_command later writes it to the stream. For 20 and 120 the constructor encodes the
 * machine into a MachineSnapshot, so do_command sends finished bytes and a repeated run sends the
 * same ones. 120 also reads a reply on that stream, compares the types it carries with the local
 * configuration and shuts the daemon down on a difference. 27 sends only an end of record; its
 * real effect is to release the semaphore of the shutdown. Each reInit tells whether the
 * transaction is to be sent again.
 */
#include "CentralManagerReports.h"

#include <cstdlib>

#include "Startd.h"
#include "StartdMachine.h"
#include "qm/Element.h"
#include "qm/ElementKinds.h"
#include "qm/Log.h"
#include "qm/Specifications.h"
#include "qm/Thread.h"

// A value that is none of the three named types comes back as its decimal digits, so a type
// received from the central manager can be logged whatever its value.
string preempt_support_name(int type) {
  switch (type) {
    case QmCluster::PREEMPT_NONE:
      return "NONE";
    case QmCluster::PREEMPT_FULL:
      return "FULL";
    case QmCluster::PREEMPT_NO_ADAPTER:
      return "NO_ADAPTER";
    default:
      return string(std::to_string(type).c_str());
  }
}

// --- The machine buffer -----------------------------------------------------------------------------

MachineSnapshot::~MachineSnapshot() { free(buffer_.dptr); }

// Answers 0 with the buffer untouched when there is no daemon or no machine yet, and 0 as well
// when routing or ending the record fails.
int MachineSnapshot::take(unsigned int route_flag, int mark_changed, const char* signature) {
  Startd* daemon = Startd::theStartd;
  StartdMachine* machine = daemon != nullptr ? daemon->startdMachine() : nullptr;
  if (machine == nullptr) return 0;
  // Held until the encoding is over, so that the buffer shows one state of the machine.
  machine->read_lock(signature);
  if (mark_changed) machine->setChangebits();
  int ok;
  {
    // The encoder lives in a scope of its own: it is destroyed before the machine is released.
    QmStream encoder(&buffer_, NetStream::ENCODE);
    encoder.setRouteFlag(route_flag);
    encoder.encode();
    Element* const element = machine;
    // The record is ended only after the machine was routed; 1 needs both steps.
    ok = encoder.route(element) != 0 && encoder.endofrecord(1) != 0;
    encoder.setRouteFlag(0);
  }
  machine->release(signature);
  return ok;
}

namespace {

// Sets the route kinds of a report to the central manager.
void to_central_manager(OutboundTransAction& transaction) {
  // Called first in each constructor, because 20 and 120 pass routeFlag() to their snapshot a few
  // lines later.
  transaction.setRouteVersion(kRouteStartd);
  transaction.setRouteType(kRouteCentralManager);
}

// Routes the buffer as one block and ends the record; the log line of the step that failed.
int send_buffer(QmStream* stream, datum* buffer, const char* route_failed, const char* end_failed) {
  // Stops at the first step that fails, so a block that did not get through is not followed by an
  // end of record. 20 takes the answer as its status, while 120 ignores it.
  stream->encode();
  if (!stream->route(buffer)) {
    dprintfx(D_ALWAYS, 0, "%s", route_failed);
    return 0;
  }
  if (!stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, 0, "%s", end_failed);
    return 0;
  }
  return 1;
}

}  // namespace

// --- 20 -------------------------------------------------------------------------------------------

SendContextOutboundTransaction::SendContextOutboundTransaction() : OutboundTransAction(kCode, SOCKET_STREAM) {
  to_central_manager(*this);
  dprintfx(D_FULLDEBUG, 0, "SEND_CONTEXT: Preparing machine context buffer to send to central manager.\n");
  // The encoders behave as for a transfer from the daemon itself while the buffer is built.
  Thread* self = Thread::current();
  // The context belongs to the thread that happens to make the report, so its old value is kept
  // and put back after the snapshot, also when the snapshot fails.
  int saved = self->encoder_context();
  self->set_encoder_context(kRouteStartd);
  if (!snapshot_.take(routeFlag(), 1, "SendContextOutboundTransaction::SendContextOutboundTransaction()")) {
    dprintfx(D_ALWAYS, 0, "SEND_CONTEXT: Failed to buffer machine context.\n");
  }
  self->set_encoder_context(saved);
}

void SendContextOutboundTransaction::do_command() {
  // No reply is read for this report: a status of 1 means that it was written, not that the
  // central manager has accepted it.
  status = send_buffer(stream, snapshot_.buffer(), "SEND_CONTEXT: Failed to send machine context to central manager.\n",
                       "SEND_CONTEXT: Failed to send endofrecord to central manager.\n");
}

// No report is sent again once the daemon shuts down: the shutdown report (27) waits behind it
// in the collector queue, and a central manager that has already gone would hold the shutdown
// for the whole back-off.
int SendContextOutboundTransaction::reInit(int rc) {
  (void)rc;
  // Tested before the counter, so an answer given during the shutdown uses up no resend.
  if (Startd::daemonShuttingDown()) return 0;
  // Compares first and decrements afterwards: the answer is 1 with 3, 2 and 1 left, then 0 with
  // none left.
  return resends_-- > 0 ? 1 : 0;
}

// --- 120 ------------------------------------------------------------------------------------------

SendAllAdaptersOutboundTransaction::SendAllAdaptersOutboundTransaction() : OutboundTransAction(kCode, SOCKET_STREAM) {
  to_central_manager(*this);
  dprintfx(D_FULLDEBUG, 0, "SendAllAdapters: Preparing machine object buffer with adapter list only to Central Manager.\n");
  // Dynamic adapters are reported as the layer shows them now.
  if (Startd::theStartd != nullptr) Startd::theStartd->takeDynamicAdapters();
  // Passes 0, so nothing is marked as changed here. The dynamic adapters must be taken before this
  // call, as the buffer is not built again for a resend.
  if (!snapshot_.take(routeFlag(), 0, "SendAllAdaptersOutboundTransaction::SendAllAdaptersOutboundTransaction()")) {
    dprintfx(D_ALWAYS, 0, "SendAllAdapters: Failed to buffer machine context.\n");
  }
}

// Resent until it gets through, but not once the daemon shuts down (as 20).
int SendAllAdaptersOutboundTransaction::reInit(int rc) {
  (void)rc;
  return Startd::daemonShuttingDown() ? 0 : 1;
}

void SendAllAdaptersOutboundTransaction::do_command() {
  dprintfx(D_FULLDEBUG, 0, "SendAllAdapters: Sending machine object buffer with adapter list only to Central Manager.\n");
  // The reply decides the outcome, whether or not the buffer got through.
  send_buffer(stream, snapshot_.buffer(), "SendAllAdapters: Failed to send machine's adapter list to Central Manager.\n",
              "SendAllAdapters: Failed to send endofrecord to Central Manager.\n");
  // The have flags tell a type that was absent from the reply from one that was sent with the
  // value 0.
  int have_scheduler = 0, scheduler = 0, have_preempt = 0, preempt = 0;
  if (!read_reply(have_scheduler, scheduler, have_preempt, preempt)) {
    status = 0;
    return;
  }
  // A complete reply counts as success even when the types differ; the difference is handled by
  // the shutdown below and not by a resend.
  status = 1;
  // These defaults stand in the comparison when no cluster configuration is loaded.
  Sched_Type local_scheduler = QM_DEFAULT;
  int local_preempt = QmCluster::PREEMPT_NONE;
  if (QmConfig::this_cluster != nullptr) {
    local_scheduler = QmConfig::this_cluster->scheduler_type();
    local_preempt = QmConfig::this_cluster->preemption_support();
  }
  int differs = compare_types(have_scheduler ? &scheduler : nullptr, have_preempt ? &preempt : nullptr,
                              local_scheduler, local_preempt);
  if (differs && Startd::theStartd != nullptr) Startd::theStartd->sigShutdown();
}

// Turns the stream round to read. A reply of 17038, an element holding an integer, then 4001 sets
// have_scheduler and scheduler and leaves have_preempt at 0.
int SendAllAdaptersOutboundTransaction::read_reply(int& have_scheduler, int& scheduler, int& have_preempt,
                                                   int& preempt) {
  const char* name = "virtual void SendAllAdaptersOutboundTransaction::do_command()";
  stream->decode();
  if (!stream->skiprecord()) {
    dprintfx(D_ALWAYS, 0, "%s: Unable to route data specification.\n", name);
    return 0;
  }
  for (;;) {
    int code = 0;
    if (!stream->route(code)) {
      dprintfx(D_ALWAYS, 0, "%s: Unable to route data specification.\n", name);
      return 0;
    }
    if (code == kEndCode) break;
    Element* element = nullptr;
    if (!Element::route_decode(*stream, element)) {
      dprintfx(D_ALWAYS, 0, "%s: Unable to receive data (%s).\n", name, specification_name(code));
      return 0;
    }
    int value = 0;
    // An element with another code, or one that gives no integer, is passed over. It still had to
    // be decoded, since the next code follows it in the stream.
    if (element != nullptr && element->to_int(value)) {
      if (code == kSchedulerTypeCode) {
        have_scheduler = 1;
        scheduler = value;
      } else if (code == kPreemptSupportCode) {
        have_preempt = 1;
        preempt = value;
      }
    }
    release_decoded(element);
  }
  // What follows the end code in the record is not read.
  return 1;
}

// A type the reply did not carry is not compared: an older or partial reply is no reason to end.
int SendAllAdaptersOutboundTransaction::compare_types(const int* scheduler_type, const int* preempt_support,
                                                      Sched_Type local_scheduler, int local_preempt) {
  const char* name = "SendAllAdaptersOutboundTransaction::do_command";
  int differs = 0;
  if (scheduler_type != nullptr) {
    const char* received = enum_to_string(static_cast<Sched_Type>(*scheduler_type));
    const char* local = enum_to_string(local_scheduler);
    if (*scheduler_type == static_cast<int>(local_scheduler)) {
      dprintfx(D_ALWAYS, 0, "%s: Central Manager scheduler type, %s, matches local scheduler type, %s.\n", name,
               received, local);
    } else {
      dprintfx(D_ALWAYS, 0, "%s: Central Manager scheduler type, %s, does not match local scheduler type, %s.\n", name,
               received, local);
      dprintfx(D_ALWAYS, 0, "%s: Initiating shutdown.\n", name);
      differs = 1;
    }
  }
  // The local scheduler decides, not the received one: FULL received against a local NONE gives 1
  // under BACKFILL and is not even looked at under GANG. This runs after a scheduler mismatch too,
  // so both differences are logged.
  if (local_scheduler == BACKFILL && preempt_support != nullptr) {
    string received = preempt_support_name(*preempt_support);
    string local = preempt_support_name(local_preempt);
    if (*preempt_support == local_preempt) {
      dprintfx(D_ALWAYS, 0, "%s: Central Manager preempt support type, %s, matches local preempt support type, %s.\n",
               name, received.chars(), local.chars());
    } else {
      dprintfx(D_ALWAYS, 0,
               "%s: Central Manager preempt support type, %s, does not match local preempt support type, %s.\n", name,
               received.chars(), local.chars());
      dprintfx(D_ALWAYS, 0, "%s: Initiating shutdown.\n", name);
      differs = 1;
    }
  }
  return differs;
}

// --- 27 -------------------------------------------------------------------------------------------

StartdShutdownOutboundTransaction::StartdShutdownOutboundTransaction(Semaphore* shutdown_sync)
    : OutboundTransAction(kCode, SOCKET_STREAM), shutdown_sync_(shutdown_sync) {
  to_central_manager(*this);
}

// A transaction the queue drops without asking reInit still lets the waiting shutdown go on.
StartdShutdownOutboundTransaction::~StartdShutdownOutboundTransaction() { release_sync(); }

void StartdShutdownOutboundTransaction::do_command() {
  stream->encode();
  status = stream->endofrecord(1) ? 1 : 0;
  // After a failed send the semaphore stays held until reInit or the destructor releases it.
  if (status) release_sync();
}

int StartdShutdownOutboundTransaction::reInit(int rc) {
  (void)rc;
  release_sync();
  return 0;
}

// Reached from do_command, reInit and the destructor, in some runs more than once; the null
// pointer makes every call after the first do nothing.
void StartdShutdownOutboundTransaction::release_sync() {
  if (shutdown_sync_ == nullptr) return;
  dprintfx(D_LOCKING, 0, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n",
           "StartdShutdownOutboundTransaction", "shutdown_sync", shutdown_sync_->internal()->state(),
           shutdown_sync_->internal()->reader_count());
  Semaphore* sync = shutdown_sync_;
  // Cleared before v(), since the waiting shutdown may go on at once; the semaphore is the
  // caller's and is not touched afterwards.
  shutdown_sync_ = nullptr;
  sync->v();
}

