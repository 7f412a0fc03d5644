/*
 * Books and frees the windows of switch adapters as the switch tables of steps are loaded and
 * unloaded, and keeps one shared adapter per name. Loading and unloading both need the adapter to
 * be up, while cleaning frees windows in whatever state it is. Window changes happen under the
 * adapter's mutex, and the failure and recovery hooks run after it is released. Most methods
 * return 0 for success and 1 for failure, with the reason in an error string.
 */
#include "qm/SwitchTable.h"

#include <map>
#include <string>

#include "qm/CText.h"
#include "qm/Stanzas.h"
#include "qm/Step.h"

void (*QmSwitchAdapter::failure_hook)(QmSwitchAdapter*) = nullptr;
void (*QmSwitchAdapter::recovery_hook)(QmSwitchAdapter*) = nullptr;

namespace {

// Each number brings its own leading space, so 3 and 7 give " 3 7". The messages therefore put no
// space after the word "windows".
string window_text(const std::vector<int>& windows) {
  string text;
  for (int window : windows) text += string(" ") + string(window);
  return text;
}

}  // namespace

int QmSwitchAdapter::loadSwitchTable(Step& step, QmSwitchTable& table, string& error) {
  std::lock_guard<std::mutex> guard(mutex_);
  unsigned state = opState();
  if (state != kOpStateUp) {
    error = string("Adapter ") + adapterName() + " is not operational (state " + string(static_cast<int>(state)) +
            "); the switch table of step " + step.id() + " is not loaded.";
    return 1;
  }
  for (int window : table.windows) window_ids_.markUsed(window);
  return 0;
}

int QmSwitchAdapter::unloadSwitchTable(Step& step, QmSwitchTable& table, string& error) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    unsigned state = opState();
    if (state == kOpStateUp) {
      for (int window : table.windows) window_ids_.release(window);
      return 0;
    }
    error = string("Adapter ") + adapterName() + " is not operational (state " + string(static_cast<int>(state)) +
            "); the switch table of step " + step.id() + " (windows" + window_text(table.windows) +
            ") cannot be unloaded.";
  }
  // The inner block has ended, so the mutex is free here. A hook that calls back into this
  // adapter, say to checkAdapterState, would otherwise block on a lock its own thread holds.
  if (failure_hook != nullptr) failure_hook(this);
  return 1;
}

int QmSwitchAdapter::cleanSwitchTable(QmSwitchTable& table, string& error) {
  (void)error;
  std::lock_guard<std::mutex> guard(mutex_);
  // There is no state test here, unlike in unloadSwitchTable, so windows can be given back while
  // the adapter is down.
  for (int window : table.windows) window_ids_.release(window);
  return 0;
}

int QmSwitchAdapter::checkAdapterState() {
  std::lock_guard<std::mutex> guard(mutex_);
  return opState() == kOpStateUp ? 0 : 1;
}

void QmSwitchAdapter::restoreWindows() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (opState() != kOpStateUp) return;
    window_ids_.resetBadWindows();
  }
  // Reached only when the adapter was up and its bad windows were reset, and again outside the
  // lock.
  if (recovery_hook != nullptr) recovery_hook(this);
}

void QmSwitchAdapter::windowFailure(const std::vector<int>& windows, string& message) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (int window : windows) window_ids_.markBad(window);
  message = string("windows") + window_text(windows) + " marked bad";
}

void QmSwitchAdapter::resetBadWindows() {
  std::lock_guard<std::mutex> guard(mutex_);
  window_ids_.resetBadWindows();
}

QmSwitchAdapter* QmSwitchAdapter::of_stanza(QmConfig* stanza) {
  auto* adapter_stanza = dynamic_cast<QmAdapterStanza*>(stanza);
  if (adapter_stanza == nullptr || adapter_stanza->sub_type() != 0) return nullptr;
  if (strcmpx(adapter_stanza->network_type().chars(), "switch") != 0) return nullptr;
  static std::mutex table_mutex;
  // The references of the table are never given back: the adapters live as long as the process.
  static auto* table = new std::map<std::string, QmSwitchAdapter*>;
  string name = adapter_stanza->adapter_name().length() > 0 ? adapter_stanza->adapter_name() : adapter_stanza->name();
  std::lock_guard<std::mutex> guard(table_mutex);
  // Lookup and creation happen under one lock, so two threads asking for the same name get the
  // same adapter. The map's operator[] adds a null entry for a new name, which the test below then
  // fills.
  QmSwitchAdapter*& adapter = (*table)[name.chars()];
  if (adapter == nullptr) {
    adapter = new QmSwitchAdapter;
    adapter->set_adapterName(name);
    adapter->set_networkType(adapter_stanza->network_type());
    adapter->set_interfaceName(adapter_stanza->interface_name());
    adapter->set_interfaceAddress(adapter_stanza->interface_address());
    adapter->get_ref("QmSwitchAdapter::of_stanza table");
  }
  // This reference is the caller's and is taken on every call, on top of the one the table took at
  // creation. The first call for a name therefore takes two references and each later call one.
  adapter->get_ref("QmSwitchAdapter::of_stanza");
  return adapter;
}

// A step of this edition carries no switch table: the walk visits nothing and completes.
int Step::traverseSwitchTables(StepSwitchTableFunctor& functor) {
  (void)functor;
  return 1;
}
