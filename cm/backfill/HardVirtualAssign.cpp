// The backfill scheduler's virtual assignment of a placement to its step and its unassignment
// (Hard.h).
//
// An assignment writes the placement's machines into the step's nodes: one Node::addMachine per
// node instance, which gives the instances of one machine one usage whose count grows, so that
// every instance's share of the allocation's CPU and adapter usages goes onto that usage in
// instance order. No real counter changes; the adapter usages computed here are booked in the
// virtual counters while they are made and given back by virtual_free_res_adapters.
//
// Locks: the caller holds the pass's locks and the step's write lock. The assignment holds the
// placement's machines from the first hand-over to the last, each distinct machine locked once, in
// placement order (node position, then allocation order), and released in the same order; every
// holder of several machine locks takes them in that order under "Update Queues".
#include <memory>
#include <vector>

#include "Hard.h"
#include "SchedStructs.h"
#include "cmMachine.h"
#include "cmObPartition.h"
#include "cmStep.h"
#include "qm/Adapter.h"
#include "qm/AdapterReq.h"
#include "qm/AdapterUsage.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/Node.h"
#include "qm/QmError.h"
#include "qm/Resource.h"
#include "util/ContextList.h"

namespace {

const char kAssign[] = "void Hard::virtual_assign_step(cmStep*, Accumulator*, bool)";

// The allocations of the placement's run lists at the step's node positions, in placement order,
// with their nodes.
template <class Visit>
void for_each_placed(cmStep* step, Accumulator* acc, Visit visit) {
  int i = 0;
  UiListCursor nodes = nullptr;
  for (Node* node = step->nodes().next(nodes); node != nullptr && i < acc->max_nodes; node = step->nodes().next(nodes), ++i) {
    UiListCursor cursor = nullptr;
    for (Machine_Allocation* allocation = acc->run_list[i].next(cursor); allocation != nullptr;
         allocation = acc->run_list[i].next(cursor)) {
      visit(node, allocation);
    }
  }
}

// The placement's machines, each locked once in placement order and released in the same order.
class PlacementLocks {
 public:
  PlacementLocks(cmStep* step, Accumulator* acc) {
    for_each_placed(step, acc, [&](Node*, Machine_Allocation* allocation) {
      cmMachine* machine = allocation->machine;
      for (auto& held : held_) {
        if (held.first == machine) return;
      }
      held_.emplace_back(machine, std::make_unique<MachineLockGuard>(machine, kAssign));
    });
  }
  ~PlacementLocks() {
    for (auto& held : held_) held.second.reset();
  }
  PlacementLocks(const PlacementLocks&) = delete;
  PlacementLocks& operator=(const PlacementLocks&) = delete;

 private:
  std::vector<std::pair<cmMachine*, std::unique_ptr<MachineLockGuard>>> held_;
};

// Calls visit(machine, usage) for every (machine, usage) association of every node of the step.
template <class Visit>
void for_each_machine_usage(cmStep* step, Visit visit) {
  UiListCursor nodes = nullptr;
  for (Node* node = step->nodes().next(nodes); node != nullptr; node = step->nodes().next(nodes)) {
    UiListCursor machines = nullptr;
    for (auto* pair = node->machines().next(machines); pair != nullptr; pair = node->machines().next(machines)) {
      visit(pair->object, pair->attribute);
    }
  }
}

// Calls visit(adapter, usage) for every adapter usage of every machine usage of every node.
template <class Visit>
void for_each_adapter_usage(cmStep* step, Visit visit) {
  for_each_machine_usage(step, [&](QmMachine*, NodeMachineUsage* usage) {
    if (usage == nullptr) return;
    UiListCursor adapters = nullptr;
    auto& list = usage->adapters();
    for (auto* used = list.next(adapters); used != nullptr; used = list.next(adapters)) {
      if (used->object != nullptr) visit(used->object, used->attribute);
    }
  });
}

// Whether the requirement is one of the step's (an adapter's list of taken-on requirements may
// still name those of a step looked at before).
bool is_requirement_of(cmStep* step, const AdapterReq* requirement) {
  UiListCursor cursor = nullptr;
  for (AdapterReq* own = step->adapterReqs().next(cursor); own != nullptr; own = step->adapterReqs().next(cursor)) {
    if (own == requirement) return true;
  }
  return false;
}

// The node's position in the step's node list.
int position_of(cmStep* step, Node* node) {
  int i = 0;
  UiListCursor cursor = nullptr;
  for (Node* n = step->nodes().next(cursor); n != nullptr; n = step->nodes().next(cursor), ++i) {
    if (n == node) return i;
  }
  return -1;
}

// Explains and deletes an adapter error; true when there was one.
bool explained(QmError* error) {
  if (error == nullptr) return false;
  error->explain(D_ALWAYS);
  delete error;
  return true;
}

}  // namespace

void Hard::virtual_assign_step(cmStep* step, Accumulator* acc, bool reinit) {
  const char* id = step->id().chars();
  dprintfx(D_FULLDEBUG, 0, "BF PR: virtual_assign_step(%s)\n", id);
  {
    // The machines stay locked for the assignment of the placement's machines only.
    PlacementLocks locks(step, acc);
    if (reinit) {
      dprintfx(D_FULLDEBUG, 0, "BF PR: virtual_assign_step(%s) will re-init adapters by invoking canService()\n", id);
      for_each_placed(step, acc, [&](Node* node, Machine_Allocation* allocation) {
        cmMachine* machine = allocation->machine;
        machine->initCanService();
        UiListCursor reqs = nullptr;
        for (AdapterReq* r = step->adapterReqs().next(reqs); r != nullptr; r = step->adapterReqs().next(reqs)) {
          r->service_mark = 0;
        }
        ContextList<QmAdapter>::cursor_t cursor = nullptr;
        auto& adapters = machine->adapter_list();
        for (QmAdapter* adapter = adapters.next(cursor); adapter != nullptr; adapter = adapters.next(cursor)) {
          QmError* error = nullptr;
          adapter->canService(*node, step->adapterReqs(), QmAdapter::NOW, &error, 1);
          explained(error);
        }
      });
    }

    Machine_Allocation* last = nullptr;
    int i = 0;
    UiListCursor nodes = nullptr;
    for (Node* node = step->nodes().next(nodes); node != nullptr && i < acc->max_nodes;
         node = step->nodes().next(nodes), ++i) {
      const int task_count = acc->taskCount();
      UiListCursor cursor = nullptr;
      for (Machine_Allocation* allocation = acc->run_list[i].next(cursor); allocation != nullptr;
           allocation = acc->run_list[i].next(cursor)) {
        cmMachine* machine = allocation->machine;
        for (int instance = 0; instance < allocation->num_tasks; ++instance) {
          NodeMachineUsage* usage = node->addMachine(machine);
          virtual_assign_cpus_adps(usage, allocation, node->initiatorCount(0));
          if (allocation->adapter_usages.empty()) {
            virtual_assign_adapters(step, node, machine, usage, task_count, acc->fabric);
          }
        }
        last = allocation;
      }
      node->compactMachines();
    }
    if (last != nullptr && last->adapter_usages.empty()) virtual_free_res_adapters(step);
  }

  if (step->mode != Step::ORBIS) return;
  auto* partition = static_cast<cmObPartition*>(acc->partition);
  if (partition == nullptr) {
    dprintfx(D_ALWAYS, 0,
             "OB: ERROR in %s: Accumulator object for Orbis step %s does not contain a pointer to partition. Data "
             "integrity error.\n",
             kAssign, id);
    return;
  }
  step->ob_partition_id = partition->partition_id;
  step->obPartition(partition);
  step->partition_assigned = 1;
  dprintfx(D_FULLDEBUG, 0, "OB: virtual_assign_step(%s) assigned partition %s\n", id, partition->partition_id.chars());
  if (partition->bp_ids.size() > 0) {
    std::vector<string> names;
    partition->get_interfering_partitions(names);
    for (const string& name : names) {
      // A reusable partition taken as it stands carries its own weights: it is the step's, not
      // one to take down for it.
      if (name == partition->partition_id) continue;
      if (!step->interfering_partitions().find(name)) step->extras().interfering_partitions.insert(name);
    }
  }
}

void Hard::virtual_assign_cpus_adps(NodeMachineUsage* usage, Machine_Allocation* allocation, int n) {
  if (usage == nullptr) return;
  allocation->assignUsages(usage, n);
}

void Hard::virtual_assign_adapters(cmStep* step, Node* node, cmMachine* machine, NodeMachineUsage* usage, int task_count,
                                   unsigned long long fabric) {
  const char* id = step->id().chars();
  dprintfx(D_FULLDEBUG, 0, "BF PR: virtual_assign_adapters(): step %s on machine %s task_count = %d\n", id,
           machine->name().chars(), task_count);
  const int instances = node->initiatorCount(0);
  if (step->adapterReqCount() > 0) {
    for (int instance = 0; instance < instances; ++instance) {
      ContextList<QmAdapter>::cursor_t cursor = nullptr;
      auto& adapters = machine->adapter_list();
      for (QmAdapter* adapter = adapters.next(cursor); adapter != nullptr; adapter = adapters.next(cursor)) {
        if (!adapter->takesPart()) continue;
        for (AdapterReq* r = adapter->getFirstAdapterReq(0); r != nullptr; r = adapter->getNextAdapterReq(0)) {
          if (!is_requirement_of(step, r) || !adapter->acceptsForInstance(*r)) continue;
          if (QmAdapter* local = adapter->localSwitch()) local->selectFabric(fabric);
          explained(adapter->assignUsage(usage, *r, task_count));
          dprintfx(D_NEGOTIATE, 0,
                   "Step %s has adapter req't; adding adapter, Not Shared %d, US %d, protocol %s, tasks %d\n", id,
                   r->sharing == AdapterReq::NOT_SHARED ? 1 : 0, r->subsystem == AdapterReq::US ? 1 : 0,
                   r->protocol.chars(), instances);
        }
      }
    }
    return;
  }
  if (step->mode != Step::PARALLEL) return;
  const int position = position_of(step, node);
  const string interface = step->interface_names().size() > 0 && position >= 0 && position < step->interface_names().size()
                               ? step->interface_names()[position]
                               : machine->name();
  QmAdapter* adapter = machine->get_adapter_by_ifname(interface);
  if (adapter == nullptr) return;
  AdapterReq generated(adapter->adapterName(), string("NOT SPECIFIED"), AdapterReq::IP, AdapterReq::SHARED, 1, 0);
  for (int instance = 0; instance < instances; ++instance) {
    if (explained(adapter->assignUsage(usage, generated, task_count))) break;
  }
  dprintfx(D_NEGOTIATE, 0, "Adapter req't generated for step %s; adding adapter, Shared, IP, protocol %s, tasks %d\n", id,
           generated.protocol.chars(), instances);
}

void Hard::virtual_free_res_adapters(cmStep* step) {
  for_each_adapter_usage(step, [](QmAdapter* adapter, QmAdapterUsage*) { adapter->initializeRequirementsOnResources(); });
  for_each_adapter_usage(step, [](QmAdapter* adapter, QmAdapterUsage* usage) {
    adapter->increaseRequirementsOnResourcesBy(usage);
  });
  for_each_adapter_usage(step, [](QmAdapter* adapter, QmAdapterUsage*) {
    adapter->increaseVirtualResourcesByRequirements();
    adapter->initializeRequirementsOnResources();
  });
}

void Hard::virtual_unassign_step(cmStep* step) {
  const string id(step->id());
  dprintfx(D_FULLDEBUG, 0, "BF PR: virtual_unassign_step(%s)\n", id.chars());
  UiListCursor cursor = nullptr;
  QmCluster* cluster = QmConfig::this_cluster;
  for (QmResource* r = cluster->getFirstResource(cursor); r != nullptr; r = cluster->getNextResource(cursor)) {
    r->deleteUsage(id);
  }
  for_each_machine_usage(step, [&](QmMachine* machine, NodeMachineUsage*) {
    if (machine == nullptr) return;
    UiListCursor resources = nullptr;
    for (QmResource* r = machine->getFirstResource(resources); r != nullptr; r = machine->getNextResource(resources)) {
      r->deleteUsage(id);
    }
  });
  step->removeDispatchData();
  step->run_machine_count = 0;
  if (step->mode == Step::ORBIS && step->partition != nullptr) {
    step->obPartition(nullptr);
    step->ob_partition_id = string("");
    step->partition_assigned = 0;
  }
}
