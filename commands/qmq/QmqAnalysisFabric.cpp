// Switch fabrics and the machines' adapter records of qmq -s, and the names an adapter
// requirement may use.
#include <algorithm>

#include "QmqAnalysis.h"
#include "qm/Adapter.h"
#include "qm/Machine.h"
#include "qm/SubTypes.h"
#include "util/ContextList.h"

// Numbers the cluster's switch fabrics and sorts the machines' adapters by them. A network id's
// position in cluster_virt_to_real_network_id is its virtual number, and that number indexes the
// per-machine adapter arrays, the connectivity vectors and the per-fabric host lists. So the ids
// must be registered, and has_aggregate_adapters and cluster_swf_count set, before any of those
// are built. The adapter records held in cluster_all_machines then supply the names an adapter
// requirement may use, and the requirement tests look names up in the cluster_*_req_names lists.
std::vector<MachInfoList*>* fabricn_hostlist_machines = nullptr;
int has_aggregate_adapters = 0;
int has_pre_zephan_css0_or_sn_single_requirement = 0;
int use_rcxt_blocks_for_adapter_memory = 1;
std::vector<unsigned long long> cluster_virt_to_real_network_id;
int cluster_swf_count = 0;
Vector<string>* cluster_switch_req_names = nullptr;
Vector<string>* cluster_multilink_req_names = nullptr;
Vector<string>* cluster_non_switch_req_names = nullptr;

namespace {

// The walk cannot be cut short: a return inside visit ends the work for that adapter only. A null
// list counts as empty, so callers pass managedAdapters() on unchecked.
template <class F>
void each_adapter(ContextList<QmAdapter>* list, F&& visit) {
  if (list == nullptr) return;
  ContextList<QmAdapter>::cursor_t cursor = nullptr;
  for (QmAdapter* adapter = list->next(cursor); adapter != nullptr; adapter = list->next(cursor)) visit(adapter);
}

// The second test keeps local switch adapters out of the fabrics even when they also pass as
// switch adapters.
bool is_fabric_kind(const QmAdapter* adapter) {
  return adapter->isType(QM_TYPE_SWITCH_ADAPTER) && !adapter->isType(QM_TYPE_LOCAL_SWITCH_ADAPTER);
}

// The machine's fabric adapters in walk order: the managed switch adapters of its aggregate
// adapters when the cluster has aggregate adapters, else its own switch adapters.
template <class F>
void each_fabric_adapter(QmMachine* machine, F&& visit) {
  if (machine == nullptr) return;
  each_adapter(&machine->adapter_list(), [&](QmAdapter* adapter) {
    // The flag is cluster-wide, not per machine. Once it is set, a switch adapter listed directly
    // on a machine is passed over and only those managed by an aggregate adapter are visited, so
    // the flag must be settled before the first walk.
    if (has_aggregate_adapters) {
      if (!adapter->isType(QM_TYPE_AGGREGATE_ADAPTER)) return;
      each_adapter(adapter->managedAdapters(), [&](QmAdapter* managed) {
        if (is_fabric_kind(managed)) visit(managed);
      });
    } else if (is_fabric_kind(adapter)) {
      visit(adapter);
    }
  });
}

void add_name_once(Vector<string>& names, const std::string& name) {
  string text(name.c_str());
  if (!names.find(text)) names.insert(text);
}

// A null list matches nothing, which lets the name builders return null for "no names".
bool in_names(const Vector<string>* names, const char* name) {
  if (names == nullptr || name == nullptr) return false;
  for (int i = 0; i < names->size(); ++i) {
    if ((*names)[i] == name) return true;
  }
  return false;
}

// Shared by the multilink and non-switch lists, with the record field as parameter. Both the
// network type and the adapter name go in, so a requirement can match on either. The caller owns
// the result; null means no machine had such an adapter.
template <class Record>
Vector<string>* names_of(std::vector<Record*>* QMQ_MACH_INFO::*field) {
  auto* names = new Vector<string>(0, 5);
  for (QMQ_MACH_INFO* record : cluster_all_machines) {
    if (record == nullptr || record->*field == nullptr) continue;
    for (const Record* adapter : *(record->*field)) {
      add_name_once(*names, adapter->network_type);
      add_name_once(*names, adapter->name);
    }
  }
  if (names->size() == 0) {
    delete names;
    return nullptr;
  }
  return names;
}

}  // namespace

// Looks at this machine alone and leaves has_aggregate_adapters untouched.
int MachineHasAggegateAdapter(QmMachine* machine) {
  if (machine == nullptr) return 0;
  int found = 0;
  each_adapter(&machine->adapter_list(), [&](QmAdapter* adapter) {
    if (adapter->isType(QM_TYPE_AGGREGATE_ADAPTER)) found = 1;
  });
  return found;
}

int Use_rCxt_Blocks_For_Adapter_Memory() { return 1; }

// Yields one id per fabric adapter in walk order, repeats included;
// Add_To_Cluster_Virt_To_Real_Network_ID folds the repeats. Earlier contents of ids are dropped,
// and a null machine leaves the vector empty.
int Create_Machine_Virtual_To_Real_Network_ID(QmMachine* machine, std::vector<unsigned long long>* ids) {
  if (ids == nullptr) return 0;
  ids->clear();
  each_fabric_adapter(machine, [&](QmAdapter* adapter) { ids->push_back(adapter->networkId()); });
  return 0;
}

// Ids are only appended, in the order first seen, so a virtual number already handed out stays
// valid when more machines are added. Example: 900, 500, 900 gives 900 the number 0 and 500 the
// number 1.
void Add_To_Cluster_Virt_To_Real_Network_ID(const std::vector<unsigned long long>& ids) {
  for (unsigned long long id : ids) {
    if (std::find(cluster_virt_to_real_network_id.begin(), cluster_virt_to_real_network_id.end(), id) ==
        cluster_virt_to_real_network_id.end()) {
      cluster_virt_to_real_network_id.push_back(id);
    }
  }
}

// Inverse of Real_NID. An id that was never registered gives -1, which callers must test before
// using the result as an index.
int Virtual_NID(unsigned long long real_id) {
  auto found = std::find(cluster_virt_to_real_network_id.begin(), cluster_virt_to_real_network_id.end(), real_id);
  if (found == cluster_virt_to_real_network_id.end()) return -1;
  return static_cast<int>(found - cluster_virt_to_real_network_id.begin());
}

unsigned long long Real_NID(int virtual_number) {
  if (virtual_number < 0 || virtual_number >= static_cast<int>(cluster_virt_to_real_network_id.size())) {
    // All bits set marks a number outside the table.
    return ~0ULL;
  }
  return cluster_virt_to_real_network_id[virtual_number];
}

// Index i of the result is the fabric with virtual number i. Fabrics on which the machine has no
// adapter hold null, so readers must test each slot, and a machine with no fabric adapter at all
// gets null instead of an array. The caller owns the array, its lists and their records.
SwAdapterFabrics* GetSwitchAdapterInfo(QmMachine* machine) {
  if (machine == nullptr || cluster_swf_count <= 0) return nullptr;
  auto* array = new SwAdapterFabrics(static_cast<size_t>(cluster_swf_count), nullptr);
  for (SwAdapterList*& slot : *array) slot = new SwAdapterList;
  each_fabric_adapter(machine, [&](QmAdapter* adapter) { AddAdapterInfoToArrayVector_MACH_SW_ADAPTER(adapter, array); });
  bool any = false;
  // The lists were created up front for every fabric; the ones left empty are removed here so that
  // null alone stands for "no adapter".
  for (SwAdapterList*& slot : *array) {
    if (slot->empty()) {
      delete slot;
      slot = nullptr;
    } else {
      any = true;
    }
  }
  if (!any) {
    delete array;
    return nullptr;
  }
  return array;
}

void AddAdapterInfoToArrayVector_MACH_SW_ADAPTER(QmAdapter* adapter, SwAdapterFabrics* array) {
  if (adapter == nullptr || array == nullptr) return;
  const int fabric = Virtual_NID(adapter->networkId());
  // Checked against both the cluster's count and the array's own size, since the table of ids may
  // hold more entries than either. Adapters beyond them are dropped silently.
  if (fabric < 0 || fabric >= cluster_swf_count || fabric >= static_cast<int>(array->size())) return;
  SwAdapterList*& slot = (*array)[fabric];
  if (slot == nullptr) slot = new SwAdapterList;
  // An adapter name appears once per fabric, and the first one met wins. The same name on another
  // fabric still gets its own record.
  for (const MACH_SW_ADAPTER* known : *slot) {
    if (known->name == adapter->adapterName().chars()) return;
  }
  auto* record = new MACH_SW_ADAPTER;
  record->name = adapter->adapterName().chars();
  record->network_type = adapter->networkType().chars();
  record->total_windows = static_cast<unsigned>(adapter->windowCount());
  // Usage figures are taken only from a ready adapter; otherwise the two fields keep the record's
  // initial values.
  if (adapter->isReady()) {
    record->exclusive = static_cast<unsigned>(adapter->exclusiveUse());
    record->free_windows = static_cast<unsigned>(adapter->freeWindows());
  }
  // The record only points at the adapter and does not own it, so the machine's adapter list has
  // to outlive it.
  record->adapter = adapter;
  slot->push_back(record);
}

std::vector<MACH_MULTILINK_ADAPTER*>* GetMultilinkAdapterInfo(QmMachine* machine) {
  if (machine == nullptr) return nullptr;
  auto* records = new std::vector<MACH_MULTILINK_ADAPTER*>;
  each_adapter(&machine->adapter_list(), [&](QmAdapter* adapter) {
    // A non-empty multilink list is what makes an adapter multilink. GetNonSwitchAdapterInfo
    // demands an empty one, so no adapter lands in both results.
    if (adapter->multilinkList().length() == 0) return;
    records->push_back(new MACH_MULTILINK_ADAPTER{adapter->adapterName().chars(), adapter->networkType().chars(), adapter});
  });
  if (records->empty()) {
    delete records;
    return nullptr;
  }
  return records;
}

std::vector<MACH_NON_SW_ADAPTER*>* GetNonSwitchAdapterInfo(QmMachine* machine) {
  if (machine == nullptr) return nullptr;
  auto* records = new std::vector<MACH_NON_SW_ADAPTER*>;
  each_adapter(&machine->adapter_list(), [&](QmAdapter* adapter) {
    // The subtype must equal the plain adapter type exactly, which excludes the switch and
    // aggregate kinds.
    if (adapter->sub_type() != QM_TYPE_ADAPTER || adapter->multilinkList().length() != 0) return;
    records->push_back(new MACH_NON_SW_ADAPTER{adapter->adapterName().chars(), adapter->networkType().chars(), adapter});
  });
  if (records->empty()) {
    delete records;
    return nullptr;
  }
  return records;
}

// Entry i is 1 when at least one link of an adapter on fabric i is up. With ids 100 and 200
// registered as fabrics 0 and 1, a machine whose only live adapter is on 200 yields {0, 1}. An
// empty vector means there are no fabric adapters, while all zeros means there are some but none
// is connected.
std::vector<int> QMQDS_MachineConnectivity(QmMachine* machine) {
  std::vector<int> connected;
  if (machine == nullptr || cluster_swf_count == 0) return connected;
  bool any = false;
  std::vector<int> entries(static_cast<size_t>(cluster_swf_count), 0);
  each_fabric_adapter(machine, [&](QmAdapter* adapter) {
    any = true;
    const int fabric = Virtual_NID(adapter->networkId());
    if (fabric < 0 || fabric >= cluster_swf_count) return;
    for (int link = 0; link < adapter->linkCount(); ++link) {
      if (adapter->linkConnected(link) == 1) entries[fabric] = 1;
    }
  });
  if (any) connected = entries;
  return connected;
}

// Returns -1 for a null record or negative fabric, and 0 for a fabric past the end. Connectivity
// is worked out anew on each call, so loops over many fabrics are better served by one
// QMQDS_MachineConnectivity call.
int MachineIsConnectedToFabric(const QMQ_MACH_INFO* record, int fabric) {
  if (record == nullptr || fabric < 0) return -1;
  std::vector<int> connected = QMQDS_MachineConnectivity(record->machine);
  return fabric < static_cast<int>(connected.size()) && connected[fabric] == 1 ? 1 : 0;
}

// Rebuilds the per-fabric host lists from hostlist_machines, freeing the previous ones first. A
// fabric that no listed host reaches gets an empty list, not null; the one extra slot at the end
// stays null.
void GetHostListConnectivityInfo() {
  if (fabricn_hostlist_machines != nullptr) {
    for (MachInfoList* fabric : *fabricn_hostlist_machines) {
      if (fabric == nullptr) continue;
      for (QMQ_MACH_INFO* copy : *fabric) delete copy;
      delete fabric;
    }
    delete fabricn_hostlist_machines;
    fabricn_hostlist_machines = nullptr;
  }
  if (cluster_swf_count <= 0 || hostlist_machines == nullptr) return;
  fabricn_hostlist_machines = new std::vector<MachInfoList*>(static_cast<size_t>(cluster_swf_count) + 1, nullptr);
  // One connectivity answer per machine, asked once for all fabrics.
  std::vector<std::vector<int>> connectivity;
  connectivity.reserve(hostlist_machines->size());
  for (QMQ_MACH_INFO* record : *hostlist_machines) {
    connectivity.push_back(record != nullptr ? QMQDS_MachineConnectivity(record->machine) : std::vector<int>());
  }
  for (int i = 0; i < cluster_swf_count; ++i) {
    auto* list = new MachInfoList;
    for (size_t m = 0; m < hostlist_machines->size(); ++m) {
      if (i >= static_cast<int>(connectivity[m].size()) || connectivity[m][i] != 1) continue;
      // Each fabric needs its own copy because index is the position within that fabric's list.
      // The copy is shallow: its vectors still belong to the original record, so deleting a copy
      // must not free them.
      auto* copy = new QMQ_MACH_INFO(*(*hostlist_machines)[m]);
      copy->index = static_cast<int>(list->size());
      list->push_back(copy);
    }
    (*fabricn_hostlist_machines)[i] = list;
  }
}

// The four fixed names are accepted even when the cluster has no fabric, so the result is never
// null. Adapter names are left out when aggregate adapters are in use, since the records then
// describe managed adapters; network types still count.
Vector<string>* GetClusterSwitchReqNames() {
  auto* names = new Vector<string>(0, 5);
  for (const char* fixed : {"css0", "csss", "sn_single", "sn_all"}) names->insert(string(fixed));
  if (cluster_swf_count <= 0) return names;
  for (QMQ_MACH_INFO* record : cluster_all_machines) {
    if (record == nullptr || record->switch_adapters == nullptr) continue;
    for (SwAdapterList* fabric : *record->switch_adapters) {
      if (fabric == nullptr) continue;
      for (const MACH_SW_ADAPTER* adapter : *fabric) {
        add_name_once(*names, adapter->network_type);
        if (!has_aggregate_adapters) add_name_once(*names, adapter->name);
      }
    }
  }
  return names;
}

// Unlike the non-switch names, these depend on the cluster having at least one fabric.
Vector<string>* GetClusterMultilinkReqNames() {
  if (cluster_swf_count <= 0) return nullptr;
  return names_of(&QMQ_MACH_INFO::multilink_adapters);
}

Vector<string>* GetClusterNonSwitchReqNames() { return names_of(&QMQ_MACH_INFO::non_switch_adapters); }

// --- Requirement names ---------------------------------------------------------------------------

int IsASwitchRequirement(const char* name) { return in_names(cluster_switch_req_names, name) ? 1 : 0; }
int IsAMultilinkRequirement(const char* name) { return in_names(cluster_multilink_req_names, name) ? 1 : 0; }
int IsANonSwitchRequirement(const char* name) { return in_names(cluster_non_switch_req_names, name) ? 1 : 0; }

// Decided by the two fixed names alone, whatever adapters the cluster has.
int IsAStripedRequirement(const char* name) {
  if (name == nullptr) return 0;
  return std::string(name) == "csss" || std::string(name) == "sn_all" ? 1 : 0;
}

int IsANotSharedAdapterRequirement(const _qmq_adapter_req* requirement) {
  return requirement != nullptr && requirement->sharing == 2 ? 1 : 0;
}

int StepHasMultilinkRequirement(const _qmq_step* step) {
  if (step == nullptr) return 0;
  for (const _qmq_adapter_req* requirement : step->adapter_reqs) {
    if (requirement != nullptr && IsAMultilinkRequirement(requirement->network.c_str())) return 1;
  }
  return 0;
}

int StepHasSwitchRequirement(const _qmq_step* step) {
  if (step == nullptr) return 0;
  for (const _qmq_adapter_req* requirement : step->adapter_reqs) {
    if (requirement != nullptr && IsASwitchRequirement(requirement->network.c_str())) return 1;
  }
  return 0;
}

// Only requirements with mode 1 are considered; the same network name under another mode does not
// count.
int StepHas_css0_or_sn_single_Requirement(const _qmq_step* step) {
  if (step == nullptr) return 0;
  for (const _qmq_adapter_req* requirement : step->adapter_reqs) {
    if (requirement == nullptr || requirement->mode != 1) continue;
    if (requirement->network == "css0" || requirement->network == "sn_single") return 1;
  }
  return 0;
}
