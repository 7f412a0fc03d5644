// The control tool's command object (qm/ControlRequest.h): the control request to a master or a
// schedd, the class check of a class drain or resume, and the cluster's machine names.
#include "qm/ControlRequest.h"

#include <cstdlib>
#include <cstring>

#include "OneExchange.h"
#include "qm/ApiProcess.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/ProcId.h"
#include "qm/Query.h"
#include "qm/Runpolicy.h"
#include "qm/Stanzas.h"
#include "qm/SubTypes.h"

namespace {

constexpr int kControlCode = 71;
constexpr int kSchedd = 1;
constexpr int kMaster = 3;

const char kLabel[] = "ControlCommand";

// The configuration's cluster, or null when none could be read.
QmCluster* configured_cluster() { return ApiProcess::config() != nullptr ? QmConfig::this_cluster : nullptr; }

// The names of the machines the central manager reports (with hosts: those it matched against
// them). The query's err (QM_QUERY_OK, QM_QUERY_NO_OBJECTS, or a failure).
int reported_machines(char** hosts, Vector<string>& names) {
  QmQueryMachines query;
  int selected = hosts != nullptr && hosts[0] != nullptr ? query.setRequest(QM_QUERY_HOST, hosts, 0, 0)
                                                          : query.setRequest(QM_QUERY_ALL, nullptr, 0, 0);
  if (selected != 0) return QM_QUERY_BAD_REQUEST;
  int count = 0, err = 0;
  for (Machine* machine = query.getObjs(QM_QUERY_CM, nullptr, &count, &err); machine != nullptr;
       machine = query.nextObj()) {
    names.insert(machine->name());
  }
  query.freeObjs();
  return err;
}

// Whether the list names the machine (Machine::nameCompare).
bool names_machine(char** hosts, const string& machine) {
  for (char** host = hosts; host != nullptr && *host != nullptr; ++host) {
    if (Machine::nameCompare(machine.chars(), *host) == 0) return true;
  }
  return false;
}

// Adds the run classes of the machine's configured run policy (its stanza, else the default one).
void add_run_classes(const string& machine, Vector<string>& classes) {
  QmConfig* found = QmConfig::get_stanza(machine.chars(), QM_TYPE_MACHINE);
  if (auto* stanza = dynamic_cast<QmMachineStanza*>(found)) {
    UiList<QmRunclass>& list = const_cast<QmRunpolicy&>(stanza->runpolicy()).runclass_list();
    UiList<QmRunclass>::cursor_t cursor = nullptr;
    for (QmRunclass* runclass = list.next(cursor); runclass != nullptr; runclass = list.next(cursor)) {
      if (!classes.find(runclass->name())) classes.insert(runclass->name());
    }
  }
  if (found != nullptr) found->rel_ref(kLabel);
}

}  // namespace

ControlCommand::ControlCommand(const string& program_name) : JobCommand(program_name, kControlCode) {}

int ControlCommand::sendTransaction(CtlParms* parms, int daemon, const string& host) {
  status_ = -1;
  QmCluster* cluster = configured_cluster();
  if (parms == nullptr || cluster == nullptr || host.length() == 0) return 0;
  int port = 0;
  if (daemon == kMaster) {
    port = cluster->master_stream_port();
  } else if (daemon == kSchedd) {
    port = cluster->schedd_stream_port();
  } else {
    return 0;
  }
  parms->command = kControlCode;
  one_exchange::Exchange exchange = one_exchange::run_once(kControlCode, parms, 1, host, port);
  if (exchange.replied) {
    if (exchange.reply == 0) status_ = 0;
    else if (exchange.reply == -1) status_ = -3;
  }
  return exchange.written;
}

int ControlCommand::verifyClasses(CtlParms* parms, int, char** hosts) {
  if (parms == nullptr || configured_cluster() == nullptr) return -2;
  Vector<string> reported(0, 5);
  int err = reported_machines(hosts, reported);
  if (err == QM_QUERY_NO_OBJECTS) return 0;
  if (err != QM_QUERY_OK) return -2;
  Vector<string> classes(0, 5);
  int targets = 0;
  for (int i = 0; i < reported.size(); ++i) {
    if (hosts != nullptr && hosts[0] != nullptr && !names_machine(hosts, reported[i])) continue;
    ++targets;
    add_run_classes(reported[i], classes);
  }
  if (targets == 0) return 0;
  for (int i = 0; i < parms->list.size(); ++i) {
    if (classes.find(parms->list[i])) continue;
    dprintfx(0x83, 0, 8, 37, "%1$s: 4071-196 The class %2$s is not a run class of the machines this command is for.\n",
             programName().chars(), parms->list[i].chars());
    return -1;
  }
  return 1;
}

int getClusterMachineNames(Vector<string>& names, Vector<string>&, Vector<string>&, int flag) {
  QmCluster* cluster = configured_cluster();
  if (cluster == nullptr) return -1;
  if (flag == 1) {
    Vector<string> reported(0, 5);
    // A central manager that cannot be asked reports no machine.
    if (reported_machines(nullptr, reported) == QM_QUERY_OK) {
      for (int i = 0; i < reported.size(); ++i) names.insert(reported[i]);
    }
    return 0;
  }
  const Vector<string>& sections = cluster->machine_list();
  for (int i = 0; i < sections.size(); ++i) {
    string name = sections[i];
    formFullHostname(name);
    names.insert(name);
  }
  return 0;
}

void set_ptp_hostlist(char*** list, const char* host, int* count) {
  if (list == nullptr) return;
  auto* made = static_cast<char**>(std::malloc(2 * sizeof(char*)));
  if (made == nullptr) return;
  made[0] = strdup(host != nullptr ? host : "");
  made[1] = nullptr;
  *list = made;
  if (count != nullptr) *count = 1;
}

void free_ptp_hostlist(char*** list) {
  if (list == nullptr || *list == nullptr) return;
  for (char** name = *list; *name != nullptr; ++name) std::free(*name);
  std::free(*list);
  *list = nullptr;
}
