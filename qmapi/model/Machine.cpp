// Machine: construction, references, names, set-up from the configuration and the lists.
// The item coding is in MachineItems.cpp, the table in MachineTable.cpp.
#include "qm/Machine.h"

#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/utsname.h>

#include <cstring>

#include "qm/Adapter.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/ContextAlloc.h"
#include "qm/Log.h"
#include "qm/MachineTable.h"
#include "qm/SubTypes.h"
#include "qm/TracedLock.h"
#include "util/ContextList.h"

// The hook through which a program supplies its own kind of machine. While it is null, allocate()
// builds a plain Machine. The decoder's maker goes through allocate() as well, so decoded machines
// are of the same kind.
Machine* (*Machine::_allocFcn)() = nullptr;

namespace {

Context* make_machine() { return Machine::allocate(); }

// Registered while the process starts, so that every decode of sub_type 6 comes here.
const bool machine_maker_registered = (register_context_alloc(QM_TYPE_MACHINE, make_machine), true);

// Both flags have to be set: reference counts are traced for many kinds of object, and the second
// flag selects machines.
int machine_traces_on() { return dprintf_flag_is_set(D_REFCOUNT, 0) && dprintf_flag_is_set(D_MACHINE, 0); }

const char* label_text(const char* label) { return label != nullptr ? label : "NULL"; }

// The length of the part of a name that a comparison with the other name looks at: a full name
// (with a dot) compared with a short one is cut at its first dot.
size_t compared_length(const char* name, bool other_is_full) {
  // With "node1.site.org" against the short "node1" the length is 5, so the domain is left out;
  // against another full name it is the whole 14.
  const char* dot = std::strchr(name, '.');
  if (dot != nullptr && !other_is_full) return static_cast<size_t>(dot - name);
  return std::strlen(name);
}

}  // namespace

Machine::AdapterListHolder::AdapterListHolder() : list(new ContextList<QmAdapter>) {
  // Adapters are shared (failed-adapter lists, usages hold them too): clearing the list releases
  // its references and never deletes an adapter somebody else holds.
  list->setDeleteOnClear(0);
}

Machine::AdapterListHolder::~AdapterListHolder() { delete list; }

Machine::Machine() : protocol_lock(1, 0) { stanza_type_ = QM_TYPE_MACHINE; }

Machine::Machine(const string& name) : Machine() { set_name(name); }

Machine* Machine::allocate() {
  (void)machine_maker_registered;
  if (_allocFcn != nullptr) return _allocFcn();
  return new Machine;
}

// Reads under the same lock that setLastKnownVersion() takes for writing. The value is copied out
// before the guard lets go, so it can be outdated by the time the caller looks at it.
int Machine::getLastKnownVersion() {
  TracedLock guard(protocol_lock, "protocol lock", "int Machine::getLastKnownVersion()", TracedLock::READ);
  return last_known_version_;
}

void Machine::setLastKnownVersion(int version) {
  TracedLock guard(protocol_lock, "protocol lock", "void Machine::setLastKnownVersion(int)", TracedLock::WRITE);
  last_known_version_ = version;
}

int Machine::get_ref(const char* label) {
  // Counting first is right here, in contrast to rel_ref(): the new reference keeps the machine
  // alive while the trace reads its name.
  int count = Context::get_ref(label);
  if (machine_traces_on()) {
    dprintfx(D_ALWAYS, 0, "+REF(MACHINE): %s: count incremented to %d, label %s.\n", name().chars(), count,
             label_text(label));
  }
  return count;
}

int Machine::rel_ref(const char* label) {
  // Without tracing the release goes straight through and no copy of the name is made.
  if (!machine_traces_on()) return Context::rel_ref(label);
  // Copied first: the release that reaches 0 deletes the machine.
  string copy = name();
  int count = Context::rel_ref(label);
  dprintfx(D_ALWAYS, 0, "-REF(MACHINE): %s: count decremented to %d, label %s.\n", copy.chars(), count,
           label_text(label));
  return count;
}

// Answers 1 when the name stands in the cluster's list. The match is nameCompare()'s, so "cm1" is
// found where the list says "cm1.site.org". Before a cluster is configured the answer is 0.
int Machine::onCentralManagerList(const string& name) {
  QmCluster* cluster = QmConfig::this_cluster;
  if (cluster == nullptr) return 0;
  const Vector<string>& list = cluster->central_manager_list();
  for (int i = 0; i < list.size(); ++i) {
    if (nameCompare(list[i], name) == 0) return 1;
  }
  return 0;
}

// Orders two host names without regard to case, null counting as empty. "NODE1" and "node1.a.org"
// are equal, as the domain is dropped when the other name is short; "node1.a.org" and
// "node1.b.org" are both full and differ. One short name can therefore equal several full names
// that differ among themselves, which matters to anyone who wants to sort or key by this order.
int Machine::nameCompare(const char* machine, const char* name) {
  const char* a = machine != nullptr ? machine : "";
  const char* b = name != nullptr ? name : "";
  bool a_full = std::strchr(a, '.') != nullptr;
  bool b_full = std::strchr(b, '.') != nullptr;
  size_t a_length = compared_length(a, b_full);
  size_t b_length = compared_length(b, a_full);
  // Only the shorter length is compared, so a name that begins the other gives 0 here and the
  // lengths decide below: "node1" against "node12" compares 5 characters and ends as -1.
  int order = strncasecmp(a, b, a_length < b_length ? a_length : b_length);
  if (order != 0) return order;
  if (a_length == b_length) return 0;
  return a_length < b_length ? -1 : 1;
}

// --- Set-up from the configuration -------------------------------------------------------------

void Machine::fill_local_identity() {
  struct utsname names;
  // On failure the architecture and system keep the values they had.
  if (uname(&names) != 0) return;
  architecture_ = names.machine;
  opsys_ = names.sysname;
}

// Stores the name and, when it is this host's, fills in the architecture and system from the
// kernel. A machine with another name keeps whatever those two members held.
void Machine::set_name(const string& name) {
  ConfigContext::init(name);
  // Read once (the kernel's host name does not change under a running daemon) and never
  // destroyed, so that threads still naming machines while the process ends find it.
  static const string& kernel_host_name = *[] {
    struct utsname names;
    return new string(uname(&names) == 0 ? names.nodename : "");
  }();
  // The length test matters for an unnamed machine: its empty name would compare equal to the
  // empty text left by a failed uname().
  if (kernel_host_name.length() > 0 && nameCompare(name, kernel_host_name) == 0) fill_local_identity();
}

// Names the machine and then takes over its values from the configuration. The order counts: the
// stanza is looked up by the new name. When no machine stanza is found, the name and local
// identity are set but the configured values stay as they were.
void Machine::init(const string& name) {
  string own = name;  // the argument may be this machine's own name, which set_name replaces
  set_name(own);
  // The frame's local host name may differ from the kernel's (a test's, an alias).
  if (nameCompare(own, local_host_name()) == 0) fill_local_identity();
  QmConfig* found = QmConfig::get_stanza(own.chars(), QM_TYPE_MACHINE);
  auto* stanza = dynamic_cast<QmMachineStanza*>(found);
  if (stanza == nullptr) {
    // The lookup handed out a reference. A stanza of another type is not adopted, so its reference
    // is given back here; on the normal path machine_config_ takes it over.
    if (found != nullptr) found->rel_ref("void QmMachine::init(const string&)");
    return;
  }
  machine_config_.adopt(stanza);
  // Only a machine the configuration names is current; the others live on the default stanza.
  bool named = std::strcmp(stanza->name().chars(), "default") != 0 || own == "default";
  // For example, node7 without a stanza of its own is served by the one called "default" and gets
  // generation 0, while a machine that is itself called "default" gets the stanza's generation.
  generation_ = named ? stanza->generation() : 0;
  features_ = stanza->feature();
  pools_ = stanza->pool_list();
  machine_speed_ = stanza->speed();
  master_node_exclusive_ = stanza->master_node_exclusive();
  min_ckpt_interval_ = stanza->ckpt_interval_min();
  max_ckpt_interval_ = stanza->ckpt_interval_max();
  reservation_permitted_ = stanza->reservation_permitted();
  schedd_fenced_ = stanza->schedd_fenced();
  activity_devices_[0] = stanza->activity_device(0);
  activity_devices_[1] = stanza->activity_device(1);
  public_schedd_ = stanza->schedd_host();
  startd_configured_ = stanza->startd_runs_here();
  resources_.configure(*stanza);
}

// Creates the CPU and module managers that are still missing and tells each its machine. It may be
// called again at any time: existing managers are kept, with what they have counted. The insertion
// of reported resource sets relies on it before using either manager.
void Machine::initDynamicMembers() {
  if (!cpu_manager_) {
    cpu_manager_.reset(CpuManager::allocate());
    if (cpu_manager_) cpu_manager_->set_machine(this);
  }
  if (!mcm_manager_) {
    mcm_manager_.reset(McmManager::allocate());
    if (mcm_manager_) mcm_manager_->set_machine(this);
  }
}

// Resolves the machine's name to an IPv4 address: 1 with the address set, or 0 with it untouched.
// When the name has several addresses, the first one the resolver lists is taken.
int Machine::get_host_entry(struct in_addr& address) const {
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  if (getaddrinfo(name().chars(), nullptr, &hints, &found) != 0 || found == nullptr) return 0;
  // The cast holds because the hints ask for AF_INET only. The address is copied out before the
  // list is freed.
  address = reinterpret_cast<struct sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return 1;
}

// The stanza comes with a reference that the caller has to give back. Null means that there is no
// default, or that what was found is not a machine stanza, in which case the reference is released
// here.
QmMachineStanza* Machine::default_values() {
  QmConfig* found = QmConfig::find_stanza("default", QM_TYPE_MACHINE);
  auto* stanza = dynamic_cast<QmMachineStanza*>(found);
  if (stanza == nullptr && found != nullptr) found->rel_ref("static QmMachineStanza* QmMachine::default_values()");
  return stanza;
}

int Machine::default_is_initialized() {
  ContextRef<QmMachineStanza> defaults("int QmMachine::default_is_initialized()");
  // Adopting takes over the reference default_values() returned, and the holder releases it on
  // return.
  defaults.adopt(default_values());
  return defaults ? 1 : 0;
}

// Reads the configuration again under the present name. It answers 0 when there is no default
// stanza and leaves the machine untouched then, so the values of the last good configuration stay.
// For a hybrid configuration there is nothing to do, and it answers 1.
int Machine::reInit() {
  if (QmConfig::isHybrid(QM_TYPE_MACHINE)) return 1;
  if (!default_is_initialized()) return 0;
  init(string(name()));
  return 1;
}

// --- Features, pools, step names -----------------------------------------------------------------

namespace {

void add_features(Element* list, Vector<string>& features) {
  if (list == nullptr) return;
  QmConfig::add_stringlist(list, QM_TYPE_FEATURE_STANZA);
  QmConfig::insert_stringlist(list, features);
}

void add_pools(Element* list, Vector<int>& pools) {
  if (list == nullptr) return;
  QmConfig::add_intlist(list, QM_TYPE_POOL_STANZA);
  QmConfig::insert_intlist(list, pools);
}

template <class T>
int count_equal(const Vector<T>& values, const T& wanted) {
  int n = 0;
  for (int i = 0; i < values.size(); ++i) n += vector_detail::elements_equal(values[i], wanted) ? 1 : 0;
  return n;
}

}  // namespace

// A null list empties the features here, whereas append_feature_list() with null changes nothing.
// The pool and step lists follow the same rule.
void Machine::set_feature_list(Element* list) {
  features_.clear();
  add_features(list, features_);
}

void Machine::append_feature_list(Element* list) { add_features(list, features_); }

void Machine::set_pool_list(Element* list) {
  pools_.clear();
  add_pools(list, pools_);
}

void Machine::append_pool_list(Element* list) { add_pools(list, pools_); }

void Machine::set_step_list(Element* list) {
  step_names_.clear();
  append_step_list(list);
}

void Machine::append_step_list(Element* list) {
  if (list != nullptr) QmConfig::insert_stringlist(list, step_names_);
}

// The answer is the number of equal entries found before the call: 0 means the feature was added,
// a positive number that the list was left alone.
int Machine::append_feature(const string& name) {
  int present = count_equal(features_, name);
  if (present > 0) return present;
  features_.insert(name);
  QmConfig* stanza = QmConfig::add_stanza(name.chars(), QM_TYPE_FEATURE_STANZA);
  // The stanza only has to exist in the configuration; the reference that came with it is not
  // kept.
  if (stanza != nullptr) stanza->rel_ref("virtual int QmMachine::append_feature(const string&)");
  return 0;
}

int Machine::append_pool(int pool) {
  int present = count_equal(pools_, pool);
  if (present > 0) return present;
  pools_.insert(pool);
  // Stanzas are looked up by text, so the pool's number is turned into a name.
  QmConfig* stanza = QmConfig::add_stanza(string(pool).chars(), QM_TYPE_POOL_STANZA);
  if (stanza != nullptr) stanza->rel_ref("virtual int QmMachine::append_pool(int)");
  return 0;
}

// The caller owns the new vector and deletes it, as fetch() does once it has made its element.
Vector<string>* Machine::build_reservation_list() {
  auto* list = new Vector<string>(reservation_list_.size(), 5);
  list->insert(reservation_list_);
  return list;
}

// --- Adapters ------------------------------------------------------------------------------------

bool Machine::isConsumableCpusEnabled() {
  const QmCluster* cluster = QmConfig::this_cluster;
  // Two conditions have to hold: the cluster schedules by ConsumableCpus, and this machine has
  // that resource. Without a cluster the answer is false.
  if (cluster == nullptr || !cluster->schedules_by("ConsumableCpus")) return false;
  return resources_.find(string("ConsumableCpus")) != nullptr;
}

int Machine::adapterCount() const { return adapters_.list->count(); }

// Null is ignored, but duplicates are not looked for: merge_adapters() searches by name before it
// comes here.
void Machine::append_adapter(QmAdapter* adapter) {
  if (adapter != nullptr) adapters_.list->insert_last(adapter);
}

namespace {
// The machine's first adapter, in list order, that the test accepts, or null.
template <class Test>
QmAdapter* first_adapter(ContextList<QmAdapter>& adapters, Test test) {
  // A null cursor starts at the head of the list.
  ContextList<QmAdapter>::cursor_t cursor = nullptr;
  for (QmAdapter* adapter = adapters.next(cursor); adapter != nullptr; adapter = adapters.next(cursor)) {
    if (test(adapter)) return adapter;
  }
  return nullptr;
}
}  // namespace

QmAdapter* Machine::get_adapter(const string& name) {
  return first_adapter(*adapters_.list, [&](QmAdapter* adapter) { return adapter->adapterName() == name; });
}

QmAdapter* Machine::get_adapter_by_ifname(const string& name) {
  return first_adapter(*adapters_.list, [&](QmAdapter* adapter) { return adapter->interfaceName() == name; });
}

// The first adapter that serves the requirement wins; later ones are not weighed against it.
QmAdapter* Machine::get_adapter(AdapterReq& requirement) {
  return first_adapter(*adapters_.list, [&](QmAdapter* adapter) { return adapter->serves(requirement) != 0; });
}

void Machine::initCanService() {
  ContextList<QmAdapter>::cursor_t cursor = nullptr;
  for (QmAdapter* adapter = adapters_.list->next(cursor); adapter != nullptr; adapter = adapters_.list->next(cursor)) {
    adapter->clearReqs();
  }
}

const char* Machine::rsetTypeName(int type) {
  switch (type) {
    case RSET_MCM_AFFINITY: return "RSET_MCM_AFFINITY";
    case RSET_CONSUMABLE_CPUS: return "RSET_CONSUMABLE_CPUS";
    case RSET_USER_DEFINED: return "RSET_USER_DEFINED";
    case RSET_NONE: return "RSET_NONE";
    default: return "RSET_UNKNOWN";
  }
}

// Takes a reported list into the machine's own, by adapter name. With A and B present and B and C
// arriving, B is updated in place, so others who hold it see the new values, C is appended, and A
// stays but is left marked unreported. A goes only with the next scrubAdapterList().
void Machine::merge_adapters(ContextList<QmAdapter>& decoded) {
  const char* const label = "void QmMachine::merge_adapters(ContextList<QmAdapter>&)";
  UiList<QmAdapter>& arrived = decoded.getList();
  ContextList<QmAdapter>::cursor_t mark = nullptr;
  for (QmAdapter* adapter = adapters_.list->next(mark); adapter != nullptr; adapter = adapters_.list->next(mark)) {
    adapter->set_reported(0);
  }
  // Set for an empty list too: a report without adapters lets the next scrub remove them all.
  adapter_list_arrived_ = 1;
  while (arrived.count() > 0) {
    // Taking the adapter from the inner list releases nothing, so the decoded list's reference is
    // now this loop's to give back.
    QmAdapter* adapter = arrived.delete_first();
    if (adapter == nullptr) continue;
    QmAdapter* mine = get_adapter(adapter->adapterName());
    if (mine != nullptr) {
      mine->update_from(*adapter);
      mine->set_reported(1);
    } else {
      adapter->set_reported(1);
      // The machine's list has to take its hold before the release below, which could otherwise
      // delete the adapter. A name that arrives twice finds this entry the second time and updates
      // it.
      append_adapter(adapter);
    }
    // The decoded list's reference goes with the list.
    if (decoded.referenceCounting()) adapter->rel_ref(label);
  }
}

// Removes the adapters the last report did not name and returns how many went. It acts once for
// each report: with none since the last scrub it removes nothing.
int Machine::scrubAdapterList() {
  if (!adapter_list_arrived_) return 0;
  adapter_list_arrived_ = 0;
  UiList<QmAdapter>& list = adapters_.list->getList();
  // The count is taken once because kept adapters go back to the end of the same list. With A
  // unreported and B and C reported, three turns drop A, then move B and C behind, leaving B, C in
  // their old order; a loop until the list is empty would not end.
  int remaining = list.count();
  int removed = 0;
  for (int i = 0; i < remaining; ++i) {
    QmAdapter* adapter = list.delete_first();
    if (adapter == nullptr) continue;
    if (adapter->reported()) {
      list.insert_last(adapter);
      continue;
    }
    ++removed;
    // The inner list released nothing, so the reference is given back here. An adapter that a
    // usage still holds lives on outside the machine.
    if (adapters_.list->referenceCounting()) adapter->rel_ref("int QmMachine::scrubAdapterList()");
  }
  return removed;
}
