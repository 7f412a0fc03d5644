// The frame's central-manager recovery: the run of failed exchanges on the queues to the central
// manager, the daemon's cmRecovery after each failure, and the 66 a daemon sends its master.
#include <ctime>

#include "qm/Cluster.h"
#include "qm/CmTimeout.h"
#include "qm/Config.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/NetProcess.h"
#include "qm/Stream.h"

CMtimeoutOutboundTransaction::CMtimeoutOutboundTransaction(const string& central_manager)
    : OutboundTransAction(kCode, SOCKET_STREAM), central_manager_(central_manager) {}

void CMtimeoutOutboundTransaction::do_command() {
  stream->encode();
  status = stream->route(central_manager_) && stream->endofrecord(1) ? 1 : 0;
}

void NetProcess::init_cm_recovery() {
  std::lock_guard<std::mutex> guard(cm_recovery_mutex_);
  cm_failures_since_ = 0;
}

void NetProcess::cm_exchange_outcome(void* frame, int delivered) {
  static_cast<NetProcess*>(frame)->note_cm_exchange(delivered);
}

// A cm_failures_since_ of 0 means that no run is open. The first failure stores the present time
// and passes on 0 seconds, a failure 90 seconds later passes on 90, and a delivery closes the run
// without a call to cmRecovery.
void NetProcess::note_cm_exchange(int delivered) {
  int seconds;
  {
    std::lock_guard<std::mutex> guard(cm_recovery_mutex_);
    if (delivered) {
      cm_failures_since_ = 0;
      return;
    }
    time_t now = time(nullptr);
    if (cm_failures_since_ == 0) cm_failures_since_ = now;
    long long elapsed = static_cast<long long>(now - cm_failures_since_);
    seconds = elapsed > 2147483647LL ? 2147483647 : static_cast<int>(elapsed);
  }
  // The guard has ended by here: a cmRecovery that calls report_cm_timeout reaches
  // init_cm_recovery, which locks the same mutex, and a std::mutex cannot be locked twice by one
  // thread.
  cmRecovery(currentCentralManager(), seconds);
}

// The product is formed as long long and then capped, so large settings cannot overflow the int.
// An interval of 300 and a timeout of 6 give 1800, the same as without a cluster.
int NetProcess::cmRecoveryThreshold() {
  long long seconds = 300LL * 6;
  if (QmConfig::this_cluster != nullptr) {
    seconds = static_cast<long long>(QmConfig::this_cluster->central_manager_heartbeat_interval()) *
              QmConfig::this_cluster->central_manager_timeout();
  }
  return seconds > 2147483647LL ? 2147483647 : static_cast<int>(seconds);
}

int NetProcess::report_cm_timeout(const string& name, int seconds) {
  // Reaching the threshold is not enough: with 1800, a run of 1800 seconds returns 0 and one of
  // 1801 is reported.
  if (seconds <= cmRecoveryThreshold()) return 0;
  dprintfx(D_ALWAYS, 0, "cmRecovery: CM \"%s\" timed out after %d seconds.\n", name.chars(), seconds);
  // The next failure begins a new run: one 66 per threshold at most.
  init_cm_recovery();
  Machine* machine = localMachine();
  if (machine == nullptr) {
    dprintfx(D_ALWAYS, 0, "cmRecovery: Unable to queue CMtimeout to %s.\n", localHostName().chars());
    return 0;
  }
  machine->queueStreamMaster(new CMtimeoutOutboundTransaction(name));
  return 1;
}
