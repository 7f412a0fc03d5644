// The machine model of qmq -s: the active steps per schedd and per machine, the initiators each
// machine's classes still have, the occupation tests and the lookups.
#include <cstring>
#include <unordered_map>

#include "QmqAnalysis.h"
#include "qm/Cluster.h"
#include "qm/Machine.h"
#include "qm/Runpolicy.h"

// Holds the machine model that the analysis queries: active steps are counted onto the machine
// records, free initiators are derived from those counts, and the lookups and occupation tests
// read the result. The order matters: machines are appended first, then
// AddActiveJobStepsInfoToMachines counts the running work, then ComputeConfigAvailableInitiators
// subtracts it from the configured limits. All state is global, and cluster_all_machines owns the
// machine records along with the vectors hanging off them; host lists and fabric lists borrow
// those vectors. ClearAnalysisModel takes everything down in an order that respects this
// ownership.
int scheduler_is_gang = 0, scheduler_is_backfill = 0, scheduler_is_api = 0;
std::vector<QMQ_SCHEDD_MACHINE*> qmq_schedd_machines;
std::vector<QMQ_ACTIVE_JOBSTEP*> global_active_jobsteps;
MachInfoList cluster_all_machines;
MachInfoList* hostlist_machines = nullptr;
// The value 1 makes a Busy machine unable to start work, except under the gang scheduler; see
// BusyPolicyApplies.
int cluster_busy_setting = 1;
// Nonzero sends searches of cluster_all_machines through the hash index, and zero makes them scan.
// Both return the first record of a name.
int qmq_mach_name_index = 1;

namespace {

// The name index of cluster_all_machines: each name to its first record.
std::unordered_map<std::string, QMQ_MACH_INFO*> machine_index;

bool same(const char* a, const std::string& b) { return a != nullptr && b == a; }

bool machine_named(const QMQ_MACH_INFO* record, const char* name) {
  return record != nullptr && record->machine != nullptr && strcmp(record->machine->name().chars(), name) == 0;
}

bool class_in_rule(const QmPreemptclass* rule, const std::string& class_name) {
  for (int i = 0; i < rule->class_names.size(); ++i) {
    if (class_name == rule->class_names[i].chars()) return true;
  }
  return false;
}

// Null means that no preemption rule exists for the class, or that there is no cluster; callers
// then treat nothing as preemptable.
const QmPreemptclass* preempt_rule(const char* class_name) {
  QmCluster* cluster = QmConfig::this_cluster;
  return cluster != nullptr ? cluster->getPreemptclass(string(class_name)) : nullptr;
}

bool not_shared(const _qmq_step* step) { return StepIsNotShared(step); }

// Frees the elements and the vector, but not what the elements point to. The caller's pointer is
// left as it was and must be reset if it lives on.
template <class T>
void delete_all(std::vector<T*>* list) {
  if (list == nullptr) return;
  for (T* element : *list) delete element;
  delete list;
}

}  // namespace

// Either flag is enough. A null step counts as shared.
bool StepIsNotShared(const _qmq_step* step) {
  return step != nullptr && (step->flags & (QMQ_NODE_NOT_SHARED_STEP | QMQ_NODE_NOT_SHARED)) != 0;
}

bool BusyPolicyApplies() { return !scheduler_is_gang && cluster_busy_setting == 1; }

// Keeps one record per schedd host and each step id once within it. A repeated id still returns 0;
// -1 is kept for a null or empty argument.
int AddStepTo_QMQ_ScheddMachines(const char* step_id, const char* schedd_host) {
  if (step_id == nullptr || *step_id == '\0' || schedd_host == nullptr || *schedd_host == '\0') return -1;
  QMQ_SCHEDD_MACHINE* schedd = find_qmq_schedd_machine(schedd_host);
  if (schedd == nullptr) {
    schedd = new QMQ_SCHEDD_MACHINE{schedd_host, new std::vector<std::string>{step_id}};
    qmq_schedd_machines.push_back(schedd);
    return 0;
  }
  for (const std::string& known : *schedd->step_ids) {
    if (known == step_id) return 0;
  }
  schedd->step_ids->push_back(step_id);
  return 0;
}

QMQ_SCHEDD_MACHINE* find_qmq_schedd_machine(const char* host) {
  if (host == nullptr) return nullptr;
  for (QMQ_SCHEDD_MACHINE* schedd : qmq_schedd_machines) {
    if (schedd != nullptr && same(host, schedd->name)) return schedd;
  }
  return nullptr;
}

// Calls UpdateClusterMachines once per task instance, so the counts are of instances, not steps. A
// step with three instances on one machine leaves a single active_steps entry with count 3 and
// adds 3 to its class, group and user there.
int AddActiveJobStepsInfoToMachines() {
  for (QMQ_ACTIVE_JOBSTEP* active : global_active_jobsteps) {
    if (active == nullptr || active->step == nullptr) continue;
    _qmq_step* step = active->step;
    for (_qmq_node* node : step->nodes) {
      if (node == nullptr) continue;
      for (_qmq_task* task : node->tasks) {
        if (task == nullptr) continue;
        // Skipped before its instances are visited, so it uses up no initiator in the class
        // counts.
        if (step->step_type == 1 && task->task_kind == 1) continue;  // the master task
        for (_qmq_task_inst* instance : task->instances) {
          if (instance == nullptr) continue;
          // The placeholder goes through the ordinary name lookup, and an instance whose name
          // matches no machine record is simply not counted.
          const char* machine = instance->machine != nullptr ? instance->machine->name.c_str() : "unknown";
          UpdateClusterMachines(machine, step, active->step_id.c_str(), step->class_name.c_str(),
                                step->group_name.c_str(), active->owner.c_str());
        }
      }
    }
  }
  return 0;
}

// The four tallies of a machine are updated together, so each instance weighs the same in all of
// them.
void UpdateClusterMachines(const char* machine_name, _qmq_step* step, const char* step_id, const char* class_name,
                           const char* group, const char* owner) {
  QMQ_MACH_INFO* record = find_qmq_mach_info(machine_name, &cluster_all_machines);
  if (record == nullptr) return;
  UpdateActiveJobStepVector(record->active_steps, step_id, step);
  UpdateActiveRecordVector(record->class_counts, class_name);
  UpdateActiveRecordVector(record->group_counts, group);
  UpdateActiveRecordVector(record->user_counts, owner);
}

void UpdateActiveRecordVector(std::vector<QMQ_MACH_ACTIVE_RECORD*>* records, const char* name) {
  if (records == nullptr || name == nullptr) return;
  if (QMQ_MACH_ACTIVE_RECORD* known = find_qmq_mach_active_record(name, records)) {
    ++known->count;
    return;
  }
  records->push_back(new QMQ_MACH_ACTIVE_RECORD{name, 1});
}

// The record keeps the step pointer from the first call and does not own it; the step belongs to
// global_active_jobsteps.
void UpdateActiveJobStepVector(std::vector<QMQ_MACH_ACTIVE_JOBSTEP*>* records, const char* step_id, _qmq_step* step) {
  if (records == nullptr || step_id == nullptr || step == nullptr) return;
  if (QMQ_MACH_ACTIVE_JOBSTEP* known = find_qmq_mach_active_jobstep(step_id, records)) {
    ++known->count;
    return;
  }
  records->push_back(new QMQ_MACH_ACTIVE_JOBSTEP{step_id, 1, step});
}

// The only place that feeds the name index, so a record put into cluster_all_machines by other
// means would not be found while the index is on. The tally vectors are created here because
// ComputeConfigAvailableInitiators uses them without a null test.
QMQ_MACH_INFO* AppendClusterMachine(QmMachine* machine) {
  auto* record = new QMQ_MACH_INFO;
  // Taken before the push, so index equals the record's position in the list.
  record->index = static_cast<int>(cluster_all_machines.size());
  record->machine = machine;
  record->classes = new std::vector<QMQ_MACH_CLASS*>;
  record->active_steps = new std::vector<QMQ_MACH_ACTIVE_JOBSTEP*>;
  record->class_counts = new std::vector<QMQ_MACH_ACTIVE_RECORD*>;
  record->user_counts = new std::vector<QMQ_MACH_ACTIVE_RECORD*>;
  record->group_counts = new std::vector<QMQ_MACH_ACTIVE_RECORD*>;
  cluster_all_machines.push_back(record);
  if (machine != nullptr) machine_index.emplace(machine->name().chars(), record);  // the first keeps the name
  return record;
}

QMQ_MACH_INFO* find_qmq_mach_info(const char* machine_name, const MachInfoList* list) {
  if (machine_name == nullptr || list == nullptr) return nullptr;
  // The index covers the cluster list only, recognised by its address; host lists and fabric lists
  // are scanned.
  if (list == &cluster_all_machines && qmq_mach_name_index) {
    auto found = machine_index.find(machine_name);
    return found != machine_index.end() ? found->second : nullptr;
  }
  for (QMQ_MACH_INFO* record : *list) {
    if (machine_named(record, machine_name)) return record;
  }
  return nullptr;
}

// The name tallies and the two finders below share one scheme: a linear, case-sensitive search
// that skips null entries and returns null when there is no match or no list.
QMQ_MACH_ACTIVE_RECORD* find_qmq_mach_active_record(const char* name, const std::vector<QMQ_MACH_ACTIVE_RECORD*>* list) {
  if (name == nullptr || list == nullptr) return nullptr;
  for (QMQ_MACH_ACTIVE_RECORD* record : *list) {
    if (record != nullptr && same(name, record->name)) return record;
  }
  return nullptr;
}

QMQ_MACH_ACTIVE_JOBSTEP* find_qmq_mach_active_jobstep(const char* step_id,
                                                       const std::vector<QMQ_MACH_ACTIVE_JOBSTEP*>* list) {
  if (step_id == nullptr || list == nullptr) return nullptr;
  for (QMQ_MACH_ACTIVE_JOBSTEP* record : *list) {
    if (record != nullptr && same(step_id, record->step_id)) return record;
  }
  return nullptr;
}

QMQ_MACH_CLASS* find_qmq_mach_class(const char* class_name, const std::vector<QMQ_MACH_CLASS*>* list) {
  if (class_name == nullptr || list == nullptr) return nullptr;
  for (QMQ_MACH_CLASS* record : *list) {
    if (record != nullptr && same(class_name, record->name)) return record;
  }
  return nullptr;
}

// Creates one class entry per run class of each machine's current run policy. Entries are
// appended, so a second run over the same model would duplicate them. Machines without a policy
// get none, and both initiator counts then read 0 for them.
int ComputeConfigAvailableInitiators() {
  for (QMQ_MACH_INFO* record : cluster_all_machines) {
    if (record == nullptr || record->machine == nullptr) continue;
    QmMachine* machine = record->machine;
    const string& state = machine->startd_state();
    // A machine in any of these states still gets its class entries, so the configured numbers can
    // be reported, but available is not computed.
    bool can_start = machine->startd_configured() != 0 && !(state == "Drain") && !(state == "Down") &&
                     !(state == "Suspend") && !(state == "Flush") && !(BusyPolicyApplies() && state == "Busy");
    QmRunpolicy* policy = machine->currentRunpolicy();
    if (policy == nullptr) continue;
    // Every class draws on the same machine-wide starter limit, so the instances of all classes
    // are added up, including classes the policy no longer lists.
    long long used = 0;
    for (const QMQ_MACH_ACTIVE_RECORD* counted : *record->class_counts) used += counted->count;
    // A negative max_starters means no limit and is replaced by the largest 32-bit int. The
    // arithmetic is done in long long so that the subtraction cannot overflow.
    const long long limit = policy->max_starters() < 0 ? 2147483647LL : policy->max_starters();
    // More running instances than the limit allows gives zero, not a negative number.
    const long long free = limit - used > 0 ? limit - used : 0;
    UiList<QmRunclass>& classes = policy->runclass_list();
    UiList<QmRunclass>::cursor_t cursor = nullptr;
    for (QmRunclass* runclass = classes.next(cursor); runclass != nullptr; runclass = classes.next(cursor)) {
      auto* entry = new QMQ_MACH_CLASS;
      entry->name = runclass->name().chars();
      entry->configured = runclass->initiators();
      entry->drained = runclass->flags() & QmRunclass::DRAINED;
      if (can_start) {
        long long a = 0;
        if (!entry->drained) {
          // Relies on the tallies being complete; instances counted later would not lower
          // available.
          const QMQ_MACH_ACTIVE_RECORD* in_use = find_qmq_mach_active_record(entry->name.c_str(), record->class_counts);
          a = entry->configured - (in_use != nullptr ? in_use->count : 0);
          if (a < 0) a = 0;
        }
        // The smaller of the class's and the machine's remainder. With 5 configured and 2 in use
        // the class has 3 left; with max_starters 4 and 3 instances running the machine has 1, so
        // available is 1. The machine's remainder is not divided among classes: two classes may
        // each show that same last starter.
        entry->available = static_cast<int>(a < free ? a : free);
      }
      record->classes->push_back(entry);
    }
  }
  return 0;
}

// An unknown class and a non-positive number both read as 0, so callers cannot tell them apart.
int ConfiguredInitiatorsCount(const char* class_name, const QMQ_MACH_INFO* record) {
  if (class_name == nullptr || record == nullptr) return 0;
  const QMQ_MACH_CLASS* entry = find_qmq_mach_class(class_name, record->classes);
  return entry != nullptr && entry->configured > 0 ? entry->configured : 0;
}

int AvailableInitiatorsCount(const char* class_name, const QMQ_MACH_INFO* record) {
  if (class_name == nullptr || record == nullptr) return 0;
  const QMQ_MACH_CLASS* entry = find_qmq_mach_class(class_name, record->classes);
  return entry != nullptr && entry->available > 0 ? entry->available : 0;
}

// Tells whether a step that refuses to share the node would keep class_name off this machine: 1
// yes, 0 no, -1 for null arguments. The -1 is nonzero, so a plain truth test would take it for
// yes.
int MachineHasNotSharedRunningTask(const char* class_name, const QMQ_MACH_INFO* record) {
  if (class_name == nullptr || record == nullptr) return -1;
  if (record->active_steps == nullptr || record->active_steps->empty()) return 0;
  if (!scheduler_is_gang) {
    for (const QMQ_MACH_ACTIVE_JOBSTEP* active : *record->active_steps) {
      if (not_shared(active->step)) return 1;
    }
    return 0;
  }
  // Under the gang scheduler a not-shared step stands in the way only if the rule for class_name
  // does not list that step's class, because listed classes can be preempted.
  const QmPreemptclass* rule = preempt_rule(class_name);
  for (const QMQ_MACH_ACTIVE_JOBSTEP* active : *record->active_steps) {
    if (!not_shared(active->step)) continue;
    if (rule == nullptr || !class_in_rule(rule, active->step->class_name)) return 1;
  }
  return 0;
}

// Answers whether anything would still run once class_name has preempted all it may. Without gang
// scheduling nothing is preempted, so one active step is enough for 1. With a rule listing classes
// A and B, steps of A and B alone give 0, while one step of C gives 1.
int MachineHasActiveStepsAfterPreemption(const char* class_name, const QMQ_MACH_INFO* record) {
  if (class_name == nullptr || record == nullptr) return -1;
  if (record->active_steps == nullptr || record->active_steps->empty()) return 0;
  if (!scheduler_is_gang) return 1;
  const QmPreemptclass* rule = preempt_rule(class_name);
  if (rule == nullptr) return 1;
  for (const QMQ_MACH_ACTIVE_JOBSTEP* active : *record->active_steps) {
    if (active->step == nullptr || !class_in_rule(rule, active->step->class_name)) return 1;
  }
  return 0;
}

// Host and fabric lists hold separate records, so a blocking pointer set on the cluster record has
// to be carried over to them by machine name. Call it again after the cluster's pointers change.
// It stops at the first record that is null or cannot be matched and returns -1, leaving the
// earlier ones updated.
int Update_hostlist_fabricn_hostlist_machines() {
  if (hostlist_machines == nullptr) return -1;
  auto take_blocking = [](MachInfoList& list) {
    for (QMQ_MACH_INFO* record : list) {
      if (record == nullptr || record->machine == nullptr) return -1;
      QMQ_MACH_INFO* original = find_qmq_mach_info(record->machine->name().chars(), &cluster_all_machines);
      if (original == nullptr) return -1;
      // The pointer is shared, not duplicated. The cluster record stays the owner, and
      // ClearAnalysisModel deletes it through that record alone.
      record->blocking = original->blocking;
    }
    return 0;
  };
  // When the host list is the cluster list itself there is nothing to carry over.
  if (hostlist_machines != &cluster_all_machines && take_blocking(*hostlist_machines) < 0) return -1;
  if (fabricn_hostlist_machines != nullptr) {
    for (int i = 0; i < cluster_swf_count && i < static_cast<int>(fabricn_hostlist_machines->size()); ++i) {
      MachInfoList* fabric = (*fabricn_hostlist_machines)[i];
      if (fabric != nullptr && take_blocking(*fabric) < 0) return -1;
    }
  }
  return 0;
}

QmqMessageVectors* CreateVecVecCharPtrs(int n) {
  if (n <= 0) return nullptr;
  return new QmqMessageVectors(static_cast<size_t>(n));
}

// The count serves only as a guard: the array goes as a whole. It mirrors CreateVecVecCharPtrs,
// which returns null for a count of zero or less.
void FreeVecVecCharPtr(QmqMessageVectors* array, int n) {
  if (array == nullptr || n <= 0) return;
  delete array;
}

// Returns the model to its starting state so that another analysis can be built.
// cluster_busy_setting and qmq_mach_name_index are settings and keep their values.
void ClearAnalysisModel() {
  for (QMQ_SCHEDD_MACHINE* schedd : qmq_schedd_machines) {
    if (schedd != nullptr) delete schedd->step_ids;
    delete schedd;
  }
  qmq_schedd_machines.clear();
  for (QMQ_ACTIVE_JOBSTEP* active : global_active_jobsteps) {
    // The steps are owned here. The machines' active_steps records still point at them until their
    // own deletion below, which does not follow those pointers.
    if (active != nullptr && active->step != nullptr) {
      Free_QMQ_STEP(active->step);
      delete active->step;
    }
    delete active;
  }
  global_active_jobsteps.clear();
  // Fabric lists go before the cluster records. Only the copies themselves are deleted, because
  // the vectors they refer to are freed once, through cluster_all_machines.
  if (fabricn_hostlist_machines != nullptr) {
    for (MachInfoList* fabric : *fabricn_hostlist_machines) delete_all(fabric);
    delete fabricn_hostlist_machines;
    fabricn_hostlist_machines = nullptr;
  }
  // The host list may be the global cluster list, which is not heap-allocated and whose records
  // are still needed by the loop below.
  if (hostlist_machines != &cluster_all_machines) delete_all(hostlist_machines);
  hostlist_machines = nullptr;
  for (QMQ_MACH_INFO* record : cluster_all_machines) {
    if (record == nullptr) continue;
    delete_all(record->consumables);
    // Slots for fabrics without an adapter are null, which delete_all accepts.
    if (record->switch_adapters != nullptr) {
      for (SwAdapterList* fabric : *record->switch_adapters) delete_all(fabric);
      delete record->switch_adapters;
    }
    delete_all(record->multilink_adapters);
    delete_all(record->non_switch_adapters);
    delete_all(record->classes);
    delete_all(record->active_steps);
    delete_all(record->class_counts);
    delete_all(record->user_counts);
    delete_all(record->group_counts);
    delete record->blocking;
    delete record;
  }
  cluster_all_machines.clear();
  // Must be emptied along with the records, or a later lookup would return a pointer to a deleted
  // one; emplace would also keep that stale entry when the same machine name is appended again.
  machine_index.clear();
  // Virtual fabric numbers start again from 0 for the next model, so numbers obtained earlier must
  // not be kept across this call.
  cluster_virt_to_real_network_id.clear();
  cluster_swf_count = 0;
  has_aggregate_adapters = 0;
  has_pre_zephan_css0_or_sn_single_requirement = 0;
  use_rcxt_blocks_for_adapter_memory = 1;
  delete cluster_switch_req_names;
  delete cluster_multilink_req_names;
  delete cluster_non_switch_req_names;
  // Nulled after deletion, so the requirement tests answer 0 until new lists are assigned.
  cluster_switch_req_names = cluster_multilink_req_names = cluster_non_switch_req_names = nullptr;
  delete_all(cluster_floating_resources);
  FreeAdvanceReservationInfo(global_vec_qmqds_reservation);
  global_vec_qmqds_reservation = nullptr;
  qmqds_reservation_can_be_exceeded = 0;
  delete_all(hostlist_max_machine_resources);
  delete_all(hostlist_total_machine_resources);
  cluster_floating_resources = hostlist_max_machine_resources = hostlist_total_machine_resources = nullptr;
  delete schedule_by_resources_list;
  schedule_by_resources_list = nullptr;
  sysprio_threshold = 0;
  scheduler_is_gang = scheduler_is_backfill = scheduler_is_api = 0;
}
