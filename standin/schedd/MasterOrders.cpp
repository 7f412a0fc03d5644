// The local master's orders to the schedd (MasterOrders.h).
#include "MasterOrders.h"

#include "Schedd.h"
#include "ScheddReports.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/Element.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Stream.h"
#include "qm/SubTypes.h"

namespace {

// Whether CENTRAL_MANAGER_LIST names the machine.
bool on_central_manager_list(const string& name) {
  QmCluster* cluster = QmConfig::this_cluster;
  if (cluster == nullptr) return false;
  const Vector<string>& list = cluster->central_manager_list();
  for (int i = 0; i < list.size(); ++i) {
    if (Machine::nameCompare(list[i], name) == 0) return true;
  }
  return false;
}

}  // namespace

void MasterOrder::take_switch(const char* name, void (*apply)(Schedd*, int)) {
  Element* element = nullptr;
  int value = 0;
  int read = Element::route_decode(*stream, element) && element != nullptr && element->to_int(value);
  if (element != nullptr) element->deallocate();
  if (!read) {
    dprintfx(D_ALWAYS, 0, "%s (%d): cannot receive the accounting switch.\n", name, getCode());
    status = 0;
    return;
  }
  schedd_received(getCode(), name, peer_machine, "value %d", value);
  apply(Schedd::theSchedd(), value == 1);
  int one = 1;
  stream->encode();
  status = stream->route(one) && stream->endofrecord(1) ? 1 : 0;
}

void MasterOrder::do_command() {
  if (!schedd_from_local_machine(getCode(), peer_machine)) {
    status = 0;
    return;
  }
  stream->decode();
  run();
}

void DrainScheddOrder::run() {
  schedd_received(kCode, "DrainSchedd", peer_machine, "empty");
  Schedd::theSchedd()->setDrained(1);
  dprintfx(D_ALWAYS, 0, "The schedd is drained: new jobs are refused.\n");
  report_schedd_state();
}

void FlushScheddOrder::run() {
  schedd_received(kCode, "FlushSchedd", peer_machine, "empty");
  Schedd::theSchedd()->setDrained(0);
  dprintfx(D_ALWAYS, 0, "The schedd takes new jobs again.\n");
  report_schedd_state();
}

void JobAccountingOrder::run() {
  take_switch("JobAccounting", [](Schedd* daemon, int on) { daemon->setJobAccounting(on); });
}

void ReservationAccountingOrder::run() {
  take_switch("ReservationAccounting", [](Schedd* daemon, int on) { daemon->setReservationAccounting(on); });
}

void CentralManagerChangeOrder::run() {
  string name;
  if (!stream->route(name)) {
    dprintfx(D_ALWAYS, 0, "CMChange (67): cannot receive the central manager's name.\n");
    status = 0;
    return;
  }
  schedd_received(kCode, "CMChange", peer_machine, "central manager %s", name.chars());
  if (!on_central_manager_list(name)) {
    schedd_refused(kCode, peer_machine, "%s is not on CENTRAL_MANAGER_LIST", name.chars());
    return;
  }
  Schedd* daemon = Schedd::theSchedd();
  if (Machine::nameCompare(name, daemon->currentCentralManager()) != 0) {
    dprintfx(D_ALWAYS, 0, "The central manager is now %s.\n", name.chars());
    daemon->cmChange(name);
  }
  report_reset();
}
