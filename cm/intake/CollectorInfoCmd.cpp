// The collector's machine reports (CollectorInfoCmd.h).
#include "CollectorInfoCmd.h"

#include <stdlib.h>
#include <time.h>

#include "cm.h"
#include "cmMachine.h"
#include "qm/Adapter.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/DebugFlags.h"
#include "qm/Element.h"
#include "qm/FairShare.h"
#include "qm/Log.h"
#include "qm/Specifications.h"
#include "qm/TracedLock.h"
#include "util/ContextList.h"

namespace {

// Takes in machine reports in two stages: an inbound transaction reads the raw bytes off the
// connection, and a local transaction queued on the machine decodes them later. The local one
// carries what decoding needs once the connection is out of reach: the buffer, the route flag and
// the peer's version. Answers to the peer follow the queueing and so say nothing about the decode.
// ScheddInfoCommand decodes straight from the stream instead, and StartdShutdownCommand changes
// the machine at once.
const char kLocalLabel[] = "CollectorLocalTransaction";

// The bytes are released with free and their holder with delete. A holder whose bytes are already
// gone is fine, because free accepts null.
void free_buffer(datum* buffer) {
  if (buffer == nullptr) return;
  free(buffer->dptr);
  delete buffer;
}

}  // namespace

// --- Local transactions -------------------------------------------------------------------------

CollectorLocalTransaction::CollectorLocalTransaction(int code, cmMachine* reporting, datum* buffer,
                                                     unsigned int route_flag, int peer_version)
    : OutboundTransAction(code, SOCKET_STREAM),
      machine(reporting),
      buffer_(buffer),
      report_route_flag_(route_flag),
      peer_version_(peer_version) {
  // Holds the machine while the transaction waits in the queue; the destructor gives the reference
  // back under the same label.
  machine->get_ref(kLocalLabel);
}

// Also covers a transaction destroyed before it ran, whose buffer still has its bytes.
CollectorLocalTransaction::~CollectorLocalTransaction() {
  free_buffer(buffer_);
  machine->rel_ref(kLocalLabel);
}

void CollectorLocalTransaction::do_command() {
  {
    // The stream reads from buffer_, so the inner block ends its life before the bytes are freed.
    QmStream report(buffer_, NetStream::DECODE);
    // The decoders choose by the report's route flag (the start daemon's change-bit form, the
    // adapter report) as they would on the connection.
    report.setRouteFlag(report_route_flag_);
    report.set_peer_version(peer_version_);
    status = apply(report);
  }
  // The bytes go right after the decode; the holder goes with the transaction.
  free(buffer_->dptr);
  // Cleared because the destructor passes the same holder to free_buffer, which would otherwise
  // free the bytes a second time.
  buffer_->dptr = nullptr;
  buffer_->dsize = 0;
}

int StartdInfoLocalTransaction::apply(QmStream& report) { return machine->startdInfo(report); }

// Reports success whatever scheddInfo returns, unlike ScheddInfoCommand, which makes that result
// its status.
int ScheddInfoLocalTransaction::apply(QmStream& report) {
  machine->scheddInfo(report);
  return 1;
}

int SendAllAdaptersLocalTransaction::apply(QmStream& report) {
  static const char kTransaction[] = "SendAllAdaptersInboundTransaction::do_command";
  dprintfx(D_FULLDEBUG, 0, "Got SendAllAdapters command from %s\n", machine->name().chars());
  cm* daemon = cm::thecm;
  // The server path is locked before the machine, and the holds end in reverse order on either
  // return.
  TracedLock serverpath_hold(daemon->serverpath, "serverpath", kTransaction, TracedLock::READ);
  CollectorMachineHold machine_hold(machine, kTransaction);
  ContextList<QmAdapter>::cursor_t cursor = nullptr;
  for (QmAdapter* a = machine->adapter_list().next(cursor); a != nullptr; a = machine->adapter_list().next(cursor)) {
    // Reset before decoding, so that marks left by an earlier report do not count for this one.
    a->set_reported(0);
  }
  if (machine->decode_report(report)) return 1;
  dprintfx(D_ALWAYS, 0,
           "SendAllAdaptersInboundTransaction::do_command: Error receiving machine context from Startd at %s\n",
           machine->name().chars());
  return 0;
}

// --- Inbound transactions -----------------------------------------------------------------------

datum* CollectorBufferedReport::receive_buffer(const char* failure_format) {
  auto* buffer = new datum{nullptr, 0};
  stream->decode();
  if (stream->route(buffer)) return buffer;
  dprintfx(D_ALWAYS, 0, failure_format, peer_cm_machine()->name().chars());
  free_buffer(buffer);
  status = 0;
  return nullptr;
}

void StartdInfoInboundTransaction::do_command() {
  datum* buffer = receive_buffer("Cannot receive context buffer from startd at %s\n");
  if (buffer == nullptr) return;
  cmMachine* machine = peer_cm_machine();
  // The route flag and version are copied now, while the connection they describe is still at
  // hand.
  machine->queueLocal(new StartdInfoLocalTransaction(kCode, machine, buffer, routeFlag(), remoteVersion()));
}

void ScheddInfoInboundTransaction::do_command() {
  static const char kFn[] = "virtual void ScheddInfoInboundTransaction::do_command()";
  datum* buffer = receive_buffer("Cannot receive context buffer from schedd at %s\n");
  if (buffer == nullptr) return;
  cmMachine* machine = peer_cm_machine();
  machine->queueLocal(new ScheddInfoLocalTransaction(kCode, machine, buffer, routeFlag(), remoteVersion()));
  // Older peers do not expect an answer, and sending one would put unread data on the connection.
  // Their report is already queued by now.
  if (remoteVersion() <= kLastVersionWithoutAnswer) return;

  // 0 stands for fair share being off, whatever interval is configured.
  int interval = FairShare::isOn ? FairShare::fair_share_interval : 0;
  const char* to = machine->name().chars();
  dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: %s: Send FAIR_SHARE_INTERVAL=%d to %s\n", kFn, interval, to);
  stream->encode();
  if (!stream->route(interval)) {
    dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: Failed to send ack=%d to %s\n", kFn, interval, to);
    // Only the answer has failed; the queued report is still decoded.
    status = 0;
    return;
  }
  if (!stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: Failed to send endofrecord to %s\n", kFn, to);
    status = 0;
  }
}

void SendAllAdaptersInboundTransaction::do_command() {
  datum* buffer =
      receive_buffer("SendAllAdapters: Cannot receive machine's adapter list buffer from Startd at %s\n");
  if (buffer == nullptr) return;
  cmMachine* machine = peer_cm_machine();
  machine->queueLocal(new SendAllAdaptersLocalTransaction(kCode, machine, buffer, routeFlag(), remoteVersion()));
  if (remoteVersion() >= kFirstVersionAnswered) answer_scheduler_settings();
}

// Sends code and value in pairs, then the end marker and the end of the record. Without a cluster
// both values go out as 0, so the peer still gets a complete list.
void SendAllAdaptersInboundTransaction::answer_scheduler_settings() {
  static const char kFn[] = "virtual void SendAllAdaptersInboundTransaction::do_command()";
  const QmCluster* cluster = QmConfig::this_cluster;
  struct Setting {
    int code;
    int value;
  } settings[] = {
      {SpecClusterSchedulerType, cluster != nullptr ? static_cast<int>(cluster->scheduler_type()) : 0},
      {SpecClusterPreemptionSupport, cluster != nullptr ? cluster->preemption_support() : 0},
  };
  stream->encode();
  for (Setting& setting : settings) {
    Element* value = Element::allocate_int(setting.value);
    bool sent = stream->route(setting.code) && stream->route(value);
    // Released before the result is tested, so the early return does not leak the element.
    value->deallocate();
    if (!sent) {
      dprintfx(D_ALWAYS, 0, "%s: Unable to send data (%s).\n", kFn, specification_name(setting.code));
      status = 0;
      return;
    }
  }
  int end = SpecEndOfValueList;
  if (!stream->route(end) || !stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, 0, "%s: Unable to send data.\n", kFn);
    status = 0;
  }
}

void ScheddInfoCommand::do_command() { status = peer_cm_machine()->scheddInfo(*stream); }

// Takes only the machine's lock, not queues_lock as the schedd's shutdown does.
void StartdShutdownCommand::do_command() {
  cmMachine* machine = peer_cm_machine();
  dprintfx(D_ALWAYS, 0, "STARTD shutdown for \"%s\"\n", machine->name().chars());
  CollectorMachineHold hold(machine, "StartdShutdownCommand::do_command");
  machine->set_time_stamp(static_cast<int>(time(nullptr)));
  machine->set_startd_running(0);
  machine->clear_flag(cmMachine::STARTD_UP);
  machine->set_startd_state(string("Down"));
  // Comes last, so that the machine's place on the server path is judged with the start daemon
  // already marked down.
  machine->update_serverpath();
}
