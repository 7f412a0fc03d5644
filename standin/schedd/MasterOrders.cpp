// The local master's orders to the schedd (MasterOrders.h).
#include "MasterOrders.h"

#include "Schedd.h"
#include "ScheddReports.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/Element.h"
#include "qm/ElementKinds.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Stream.h"
#include "qm/SubTypes.h"

void MasterOrder::take_switch(const char* name, void (*apply)(Schedd*, int)) {
  Element* element = nullptr;
  int value = 0;
  int read = Element::route_decode(*stream, element) && element != nullptr && element->to_int(value);
  // Released on both paths, as an element may have been decoded and still not convert to an int.
  release_decoded(element);
  if (!read) {
    dprintfx(D_ALWAYS, 0, "%s (%d): cannot receive the accounting switch.\n", name, getCode());
    status = 0;
    return;
  }
  schedd_received(getCode(), name, peer_machine, "value %d", value);
  // Any value but 1 switches off: a 2 gives 0 here. The change stands even when the answer below
  // cannot be sent.
  apply(Schedd::theSchedd(), value == 1);
  int one = 1;
  stream->encode();
  status = stream->route(one) && stream->endofrecord(1) ? 1 : 0;
}

// The sender is checked before anything is read, so a refused order changes nothing. Each run
// counts on the stream being set to decode already.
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
  // Set before the report, so that the new state is in place when report_schedd_state runs.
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
  // The lambda captures nothing, so it converts to the plain function pointer take_switch wants.
  // The switch outranks the ACCT flags until init_params next resets it to -1.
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
  if (!Machine::onCentralManagerList(name)) {
    schedd_refused(kCode, peer_machine, "%s is not on CENTRAL_MANAGER_LIST", name.chars());
    return;
  }
  Schedd* daemon = Schedd::theSchedd();
  // Naming the current central manager again skips cmChange, but the report_reset below still
  // follows.
  if (Machine::nameCompare(name, daemon->currentCentralManager()) != 0) {
    dprintfx(D_ALWAYS, 0, "The central manager is now %s.\n", name.chars());
    daemon->cmChange(name);
  }
  report_reset();
}
