// ApiProcess: the command's process object and its one reading of the configuration.
#include "qm/ApiProcess.h"

#include "qm/Cluster.h"
#include "qm/ClusterRelay.h"
#include "qm/Config.h"
#include "qm/Log.h"
#include "qm/MachineQueue.h"
#include "qm/MachineTable.h"
#include "qm/NetSettings.h"
#include "qm/QmError.h"

ApiProcess* ApiProcess::theApiProcess = nullptr;

ApiProcess::ApiProcess() : official_host_name_(local_host_name()) {}

ApiProcess* ApiProcess::create(int read_config) {
  if (theApiProcess != nullptr) return theApiProcess;
  theApiProcess = new ApiProcess;
  // A command says in its own words that a daemon could not be reached.
  MachineQueue::setUnreachableFlags(D_STREAM);
  if (read_config != 0) theApiProcess->read_configuration();
  return theApiProcess;
}

int ApiProcess::read_configuration() {
  if (::config(dprintf_command(), 0) != 0) return -1;
  configured_ = 1;
  apply_configured_ports();
  apply_configured_net_settings();
  return 0;
}

QmConfig* ApiProcess::config() {
  if (theApiProcess == nullptr || theApiProcess->configured_ == 0) return nullptr;
  return QmConfig::this_cluster;
}

int ApiProcess::reconfig(ApiProcess* process, int) {
  if (process == nullptr) process = create(0);
  return process->read_configuration();
}

void qm_error(QmError* error, int flags) {
  if (error == nullptr) return;
  // An object without messages stands for what the library itself has to say of the last
  // request for another cluster.
  if (error->count() == 0) {
    print_pending_cluster_messages(flags);
    return;
  }
  // The messages are the user's: no log header before them.
  error->explain(static_cast<DebugMask>(flags) | D_NOHEADER);
}
