// The consumable resources of qmq -s: the cluster's floating resources and scheduling settings,
// the machines' resources, their host-list maxima and sums, and a step's requirement lists.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "CmdUtil.h"
#include "QmqAnalysis.h"
#include "QmqDriver.h"
#include "qm/Catalog.h"
#include "qm/Cluster.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Node.h"
#include "qm/Query.h"
#include "qm/QueryApi.h"
#include "qm/Resource.h"
#include "qm/ResourceReq.h"
#include "qm/Task.h"

ConsumResList* cluster_floating_resources = nullptr;
Vector<string>* schedule_by_resources_list = nullptr;
int sysprio_threshold = INT_MIN;
ConsumResList* hostlist_max_machine_resources = nullptr;
ConsumResList* hostlist_total_machine_resources = nullptr;

namespace {

constexpr DebugMask kMessage = D_ALWAYS | D_NOHEADER | D_NLS;

bool scheduled_by(const char* name) {
  if (schedule_by_resources_list == nullptr || name == nullptr) return false;
  for (int i = 0; i < schedule_by_resources_list->size(); ++i) {
    if ((*schedule_by_resources_list)[i] == name) return true;
  }
  return false;
}

template <class T>
std::vector<T*>* null_when_empty(std::vector<T*>* list) {
  if (list != nullptr && list->empty()) {
    delete list;
    return nullptr;
  }
  return list;
}

long double available_of(QmResource* resource) {
  const unsigned long long total = resource->initial();
  const unsigned long long used = resource->used(resource->mpl_id());
  return static_cast<long double>(used > total ? 0ULL : total - used);
}

// The requirements of a list with an amount and a scheduled name; skip tells which to leave out.
template <class Skip>
void add_requirements(UiList<QmResourceReq>& requirements, Skip&& skip, RequiredResList* into,
                      RequiredResList* floating) {
  UiList<QmResourceReq>::cursor_t cursor = nullptr;
  for (QmResourceReq* requirement = requirements.next(cursor); requirement != nullptr;
       requirement = requirements.next(cursor)) {
    if (requirement->amount == 0 || !scheduled_by(requirement->name.chars()) || skip(requirement)) continue;
    auto* record = new REQUIRED_RES{requirement->name.chars(),
                                    static_cast<long double>(static_cast<unsigned long long>(requirement->amount))};
    if (floating != nullptr && is_a_floating_resource(record->name.c_str()) != nullptr) {
      floating->push_back(record);
    } else {
      into->push_back(record);
    }
  }
}

// The task whose requirements a step's tasks have: for a parallel step the first task of the
// first node that is not the master task, else the first node's first task.
const _qmq_task* worker_task(const _qmq_step* step) {
  if (step->nodes.empty() || step->nodes[0] == nullptr) return nullptr;
  const _qmq_node* first = step->nodes[0];
  if (step->step_type == 1) {
    for (const _qmq_task* task : first->tasks) {
      if (task != nullptr && task->task_kind != 1) return task;
    }
    return nullptr;
  }
  return first->tasks.empty() ? nullptr : first->tasks[0];
}

}  // namespace

ConsumResList* GetClusterFloatingResources() {
  QmQueryHandle* query = qm_query(QM_KIND_OF_CLUSTER);
  if (query == nullptr) return nullptr;
  if (qm_set_request(query, 1, nullptr, 0) != 0) {
    qm_deallocate(query);
    return nullptr;
  }
  int count = 0;
  int err = 0;
  void* cluster = qm_get_objs(query, QM_QUERY_CM, activeCM, &count, &err);
  if (cluster == nullptr && err < 0 && err != QM_QUERY_NO_OBJECTS) {
    dprintfx(kMessage, 0, 15, 112, "%1$s: 4071-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
             MyName, kNegotiatorName, activeCM != nullptr ? activeCM : "");
    qm_deallocate(query);
    EndAnalysis();
    exit(1);
  }
  if (cluster == nullptr || count != 1) {
    qm_deallocate(query);
    return nullptr;
  }
  ConsumResList* list = FloatingResourcesOf(cluster);
  qm_deallocate(query);
  return list;
}

ConsumResList* FloatingResourcesOf(void* cluster) {
  auto* cluster_object = dynamic_cast<QmCluster*>(static_cast<Element*>(cluster));
  if (cluster_object == nullptr) return nullptr;
  delete schedule_by_resources_list;
  schedule_by_resources_list = new Vector<string>(0, 5);
  const Vector<string>& names = cluster_object->schedule_by_resources();
  for (int i = 0; i < names.size(); ++i) schedule_by_resources_list->insert(names[i]);

  auto* list = new ConsumResList;
  void* resource = nullptr;
  qm_get_data(cluster, QM_DATA_CLUSTER_FIRST_FLOATING_RESOURCE, &resource);
  while (resource != nullptr) {
    char* name = nullptr;
    long long total = 0, available = 0;
    const bool read = qm_get_data(resource, QM_DATA_RESOURCE_NAME, &name) == 0 &&
                      qm_get_data(resource, QM_DATA_RESOURCE_TOTAL, &total) == 0 &&
                      qm_get_data(resource, QM_DATA_RESOURCE_AVAILABLE, &available) == 0 && name != nullptr;
    if (!read) {
      if (Cmd_Debug) {
        dprintfx(D_ALWAYS | D_NOHEADER, 0,
                 "qm_get_data failed while trying to obtain information of a floating resource object.\n");
      }
    } else if (scheduled_by(name)) {
      list->push_back(new CONSUM_RES{name, static_cast<long double>(total), static_cast<long double>(available)});
    }
    free(name);
    resource = nullptr;
    qm_get_data(cluster, QM_DATA_CLUSTER_NEXT_FLOATING_RESOURCE, &resource);
  }
  qm_get_data(cluster, QM_DATA_CLUSTER_SYSPRIO_THRESHOLD, &sysprio_threshold);
  return null_when_empty(list);
}

ConsumResList* GetMachineConsumableResources(QmMachine* machine) {
  if (machine == nullptr) return nullptr;
  auto* list = new ConsumResList;
  UiListCursor cursor = nullptr;
  for (QmResource* resource = machine->getFirstResource(cursor); resource != nullptr;
       resource = machine->getNextResource(cursor)) {
    if (!scheduled_by(resource->name().chars())) continue;
    list->push_back(new CONSUM_RES{resource->name().chars(), static_cast<long double>(resource->initial()),
                                   available_of(resource)});
  }
  return null_when_empty(list);
}

void TotalHostListConsumableResources() {
  for (ConsumResList** list : {&hostlist_max_machine_resources, &hostlist_total_machine_resources}) {
    if (*list != nullptr) {
      for (CONSUM_RES* record : **list) delete record;
      delete *list;
      *list = nullptr;
    }
  }
  if (hostlist_machines == nullptr || hostlist_machines->empty()) return;
  auto* maxima = new ConsumResList;
  auto* totals = new ConsumResList;
  for (const QMQ_MACH_INFO* record : *hostlist_machines) {
    if (record == nullptr || record->consumables == nullptr) continue;
    for (const CONSUM_RES* resource : *record->consumables) {
      if (CONSUM_RES* known = locate_consum_res_rec(resource->name.c_str(), maxima)) {
        if (resource->total > known->total) known->total = resource->total;
        if (resource->available > known->available) known->available = resource->available;
      } else {
        maxima->push_back(new CONSUM_RES(*resource));
      }
      if (CONSUM_RES* known = locate_consum_res_rec(resource->name.c_str(), totals)) {
        known->total += resource->total;
        known->available += resource->available;
      } else {
        totals->push_back(new CONSUM_RES(*resource));
      }
    }
  }
  hostlist_max_machine_resources = null_when_empty(maxima);
  hostlist_total_machine_resources = null_when_empty(totals);
}

QmResource* GetMachineConsResByName(QmMachine* machine, const char* name) {
  if (machine == nullptr || name == nullptr) return nullptr;
  UiListCursor cursor = nullptr;
  for (QmResource* resource = machine->getFirstResource(cursor); resource != nullptr;
       resource = machine->getNextResource(cursor)) {
    if (resource->name() == name) return resource;
  }
  return nullptr;
}

CONSUM_RES* locate_consum_res_rec(const char* name, const ConsumResList* list) {
  if (name == nullptr || list == nullptr) return nullptr;
  for (CONSUM_RES* record : *list) {
    if (record != nullptr && record->name == name) return record;
  }
  return nullptr;
}

CONSUM_RES* is_a_floating_resource(const char* name) { return locate_consum_res_rec(name, cluster_floating_resources); }

void CreateNodeConsResRequirements(const _qmq_step* step, RequiredResList** node_list) {
  if (step == nullptr || node_list == nullptr) return;
  *node_list = nullptr;
  if (step->nodes.empty() || step->nodes[0] == nullptr || step->nodes[0]->node == nullptr) return;
  auto* list = new RequiredResList;
  add_requirements(step->nodes[0]->node->resourceReqs(), [](QmResourceReq*) { return false; }, list, nullptr);
  *node_list = null_when_empty(list);
}

void CreateTaskConsResRequirements(const _qmq_step* step, const RequiredResList* node_list,
                                   RequiredResList** floating_list, RequiredResList** task_list) {
  if (floating_list != nullptr) *floating_list = nullptr;
  if (task_list != nullptr) *task_list = nullptr;
  if (step == nullptr || floating_list == nullptr || task_list == nullptr) return;
  const _qmq_task* task = worker_task(step);
  if (task == nullptr || task->task == nullptr) return;
  auto* floating = new RequiredResList;
  auto* tasks = new RequiredResList;
  auto in_node_list = [node_list](QmResourceReq* requirement) {
    if (node_list == nullptr) return false;
    for (const REQUIRED_RES* known : *node_list) {
      if (requirement->name == known->name.c_str()) return true;
    }
    return false;
  };
  add_requirements(task->task->resourceReqs(), in_node_list, tasks, floating);
  *floating_list = null_when_empty(floating);
  *task_list = null_when_empty(tasks);
}

int MinRequiredInitiators(const _qmq_step* step) {
  if (step == nullptr) return 0;
  if (step->step_type == 0) return 1;
  if ((step->step_type == 1 || step->step_type == 2) && !step->blocking.empty() && step->blocking != "UNSPECIFIED") {
    return !step->nodes.empty() && step->nodes[0] != nullptr ? step->nodes[0]->max_nodes : 0;
  }
  long long sum = 0;
  for (const _qmq_node* node : step->nodes) {
    if (node == nullptr || node->node == nullptr) continue;
    sum += static_cast<long long>(node->node->initiatorCount(0)) * node->min_nodes;
  }
  return sum > INT_MAX ? INT_MAX : static_cast<int>(sum);
}

void FreeRequiredResList(RequiredResList* list) {
  if (list == nullptr) return;
  for (REQUIRED_RES* record : *list) delete record;
  delete list;
}

// --- The step-wide resource checks ------------------------------------------------------------------

namespace {

// An amount as the reports write it: truncated toward zero to a signed 64-bit integer.
long long truncated_amount(long double amount) {
  if (amount >= static_cast<long double>(LLONG_MAX)) return LLONG_MAX;
  if (amount <= static_cast<long double>(LLONG_MIN)) return LLONG_MIN;
  return static_cast<long long>(amount);
}

std::string amount_text(long double amount) { return std::to_string(truncated_amount(amount)); }

unsigned long long as_unsigned_amount(long double amount) {
  if (amount <= 0) return 0;
  if (amount >= static_cast<long double>(ULLONG_MAX)) return ULLONG_MAX;
  return static_cast<unsigned long long>(amount);
}

void requirement_line(const REQUIRED_RES* requirement, int m) {
  dprintfx(kMessage, 0, 14, 507, "Resource name = %1$s; Resource requirement per task = %2$s; Minimum number of tasks = %3$s\n",
           requirement->name.c_str(), amount_text(requirement->amount).c_str(), std::to_string(m).c_str());
}

void not_adequate() {
  dprintfx(kMessage, 0, 14, 375, "The amount of available resource is not adequate to satisfy the requirement of this job step.\n");
}

}  // namespace

int GlobalNodeResRequirementCheck(_qmq_step* step, const RequiredResList* node_list) {
  if (step == nullptr) return -1;
  if (node_list == nullptr || node_list->empty()) return 0;
  if (hostlist_machines == nullptr || hostlist_machines->empty()) return -1;
  for (const REQUIRED_RES* requirement : *node_list) {
    const unsigned long long a = as_unsigned_amount(requirement->amount);
    if (a == 0) continue;
    bool met = false;
    for (const QMQ_MACH_INFO* record : *hostlist_machines) {
      if (record == nullptr || record->machine == nullptr) return -1;
      QmResource* resource = GetMachineConsResByName(record->machine, requirement->name.c_str());
      if (resource != nullptr && available_of(resource) >= static_cast<long double>(a)) {
        met = true;
        break;
      }
    }
    if (met) continue;
    Print_QMQDS_SimpleBanner(step);
    const std::string text = requirement->name + "(" + std::to_string(a) + ")";
    dprintfx(kMessage, 0, 14, 630, "This job step has the consumable resource requirement: %1$s\n", text.c_str());
    if (Host_List != nullptr) {
      dprintfx(kMessage, 0, 14, 631, "No machine in the specified host list can meet this requirement.\n");
    } else {
      dprintfx(kMessage, 0, 14, 632, "No machine in the Quarrymill cluster can meet this requirement.\n");
    }
    return 1;
  }
  return 0;
}

int FloatingResRequirementCheck(_qmq_step* step, const RequiredResList* floating_list, int m) {
  if (step == nullptr) return -1;
  if (floating_list == nullptr || floating_list->empty()) return 0;
  if (cluster_floating_resources == nullptr || cluster_floating_resources->empty()) return -1;
  for (const REQUIRED_RES* requirement : *floating_list) {
    const CONSUM_RES* resource = is_a_floating_resource(requirement->name.c_str());
    if (resource == nullptr) return -1;
    if (resource->available >= requirement->amount * m) continue;
    Print_QMQDS_SimpleBanner(step);
    dprintfx(kMessage, 0, 14, 363, "This job step has the following floating consumable resource requirement:\n");
    requirement_line(requirement, m);
    dprintfx(kMessage, 0, 14, 508, "Current status of floating consumable resource \"%1$s\": Total = %2$s; Available = %3$s\n",
             resource->name.c_str(), amount_text(resource->total).c_str(), amount_text(resource->available).c_str());
    not_adequate();
    return 1;
  }
  return 0;
}

int BasicMachineResRequirementCheck(_qmq_step* step, const RequiredResList* task_list, int m) {
  if (step == nullptr) return -1;
  if (task_list == nullptr || task_list->empty()) return 0;
  enum Verdict { NONE, NOT_CONFIGURED, BELOW_MAXIMUM, BELOW_TOTAL } verdict = NONE;
  const REQUIRED_RES* reported = nullptr;
  const CONSUM_RES* entry = nullptr;
  if (hostlist_max_machine_resources == nullptr || hostlist_max_machine_resources->empty()) {
    verdict = NOT_CONFIGURED;
    reported = task_list->front();
  }
  for (size_t i = 0; verdict == NONE && i < task_list->size(); ++i) {
    const REQUIRED_RES* requirement = (*task_list)[i];
    reported = requirement;
    const CONSUM_RES* most = locate_consum_res_rec(requirement->name.c_str(), hostlist_max_machine_resources);
    if (most == nullptr) {
      verdict = NOT_CONFIGURED;
      break;
    }
    if (most->available < requirement->amount) {
      verdict = BELOW_MAXIMUM;
      entry = most;
      break;
    }
    // Processors and memory are a machine's own: only the largest machine counts for them.
    const char* name = requirement->name.c_str();
    if (strcasecmp(name, "ConsumableCpus") == 0 || strcasecmp(name, "ConsumableVirtualMemory") == 0 ||
        strcasecmp(name, "ConsumableMemory") == 0) {
      continue;
    }
    const CONSUM_RES* sum = locate_consum_res_rec(name, hostlist_total_machine_resources);
    if (sum == nullptr) {
      verdict = NOT_CONFIGURED;
    } else if (sum->available < requirement->amount * m) {
      verdict = BELOW_TOTAL;
      entry = sum;
    }
  }
  if (verdict == NONE) return 0;
  Print_QMQDS_SimpleBanner(step);
  dprintfx(kMessage, 0, 14, 367, "This job step has the following machine consumable resource requirement:\n");
  requirement_line(reported, m);
  const bool listed = Host_List != nullptr;
  switch (verdict) {
    case BELOW_TOTAL:
      if (listed) {
        dprintfx(kMessage, 0, 14, 561, "Current status of consumable resource \"%1$s\" on all machines in host list: Total = %2$s; Available = %3$s\n",
                 entry->name.c_str(), amount_text(entry->total).c_str(), amount_text(entry->available).c_str());
      } else {
        dprintfx(kMessage, 0, 14, 509, "Current status of consumable resource \"%1$s\" on all machines: Total = %2$s; Available = %3$s\n",
                 entry->name.c_str(), amount_text(entry->total).c_str(), amount_text(entry->available).c_str());
      }
      not_adequate();
      break;
    case NOT_CONFIGURED:
      if (listed) {
        dprintfx(kMessage, 0, 14, 560, "No machine in the specified host list is configured to support this consumable resource.\n");
      } else {
        dprintfx(kMessage, 0, 14, 368, "No machine in this Quarrymill cluster is configured to support this consumable resource.\n");
      }
      break;
    case BELOW_MAXIMUM:
      if (listed) {
        dprintfx(kMessage, 0, 14, 562, "The maximum values of consumable resource \"%1$s\" on all machines in host list: Total = %2$s; Available = %3$s\n",
                 entry->name.c_str(), amount_text(entry->total).c_str(), amount_text(entry->available).c_str());
      } else {
        dprintfx(kMessage, 0, 14, 510, "The maximum values of consumable resource \"%1$s\" on all machines: Total = %2$s; Available = %3$s\n",
                 entry->name.c_str(), amount_text(entry->total).c_str(), amount_text(entry->available).c_str());
      }
      not_adequate();
      break;
    case NONE:
      break;
  }
  return 1;
}

// --- The per-machine tests of the placement --------------------------------------------------------

int MachineNodeResRequirementCheck(QmMachine* machine, const RequiredResList* node_list, std::string* text) {
  if (text != nullptr) text->clear();
  if (machine == nullptr) return -1;
  if (node_list == nullptr) return 0;
  for (const REQUIRED_RES* requirement : *node_list) {
    const unsigned long long a = as_unsigned_amount(requirement->amount);
    if (requirement->name.empty() || a == 0) return -1;
    QmResource* resource = GetMachineConsResByName(machine, requirement->name.c_str());
    if (resource != nullptr && as_unsigned_amount(available_of(resource)) >= a) continue;
    if (text != nullptr) *text = requirement->name + "(" + std::to_string(a) + ")";
    return 1;
  }
  return 0;
}

int MachineResRequirementCheck(_qmq_step* step, _qmq_node* node, QmMachine* machine, const RequiredResList* task_list,
                               const ConsumResList* consumables, int /*node_index*/, std::vector<std::string>* messages) {
  if (step == nullptr || node == nullptr || machine == nullptr) InternalErrors();
  if (task_list == nullptr || task_list->empty()) return 1;
  const int n = node->node != nullptr ? node->node->initiatorCount(0) : 0;
  const char* name = machine->name().chars();
  for (const REQUIRED_RES* requirement : *task_list) {
    const CONSUM_RES* entry = locate_consum_res_rec(requirement->name.c_str(), consumables);
    std::string line;
    if (entry == nullptr) {
      line = qmcatgets(catd, 14, 370, "%1$s : Consumable resource \"%2$s\" is not defined on this machine.", name,
                       requirement->name.c_str()).chars();
    } else if (entry->available < requirement->amount * n) {
      line = qmcatgets(catd, 14, 568,
                       "%1$s : Consumable resource limits of \"%2$s\" exceeded. Total = %3$s; Available = %4$s; "
                       "Required = (%5$s)*(%6$s).",
                       name, requirement->name.c_str(), amount_text(entry->total).c_str(),
                       amount_text(entry->available).c_str(), std::to_string(n).c_str(),
                       amount_text(requirement->amount).c_str()).chars();
    } else {
      continue;
    }
    if (messages != nullptr) messages->push_back(line + "\n");
    return 0;
  }
  return 1;
}

long long TaskCountMachineConsumRes(const RequiredResList* task_list, const ConsumResList* consumables) {
  if (task_list == nullptr || task_list->empty()) return LLONG_MAX;
  if (consumables == nullptr || consumables->empty()) return 0;
  long long smallest = LLONG_MAX;
  for (const REQUIRED_RES* requirement : *task_list) {
    const long long a = truncated_amount(requirement->amount);
    if (a <= 0) return -1;
    const CONSUM_RES* entry = locate_consum_res_rec(requirement->name.c_str(), consumables);
    if (entry == nullptr) return 0;
    const long long count = truncated_amount(entry->available) / a;
    if (count == 0) return 0;
    if (count < smallest) smallest = count;
  }
  return smallest;
}
