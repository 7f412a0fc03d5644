// Node and NodeMachineUsage: a node requirement of a job step and what it uses of each machine.
//
// A Node asks for between minInstances and maxInstances machines (instances) that meet its
// requirements (preferring those that meet its preferences), each running its tasks; it carries
// consumable-resource requirements of its own. Once placed it holds its machines, each with a
// NodeMachineUsage: how many of the node's instances run there, the adapters used there with
// their usages, and the CPU usages there.
//
// initiatorCount(0) is the node's tasks per instance (the instances of its tasks other than the
// master task; initiatorCount(1) counts the master task as well); initiatorCount(machine) is the
// node's tasks on that machine (tasks per instance times the machine's usage count).
//
// Ownership: the step holds a reference on each node; a node holds a reference on each task, each
// resource requirement, each machine and each usage of its machine list; a usage holds references
// on its adapters, their usages and its CPU usages. Guarded by the lock of the step. Wire: Node 51
// (its machines travel as their names with one usage each; a received name is found or made
// through Machine::get_machine), NodeMachineUsage 58 (its count; adapter and CPU usages stay
// where they were made).
#ifndef QM_NODE_H
#define QM_NODE_H

#include <memory>
#include <vector>

#include "qm/Context.h"
#include "qm/String.h"
#include "util/ContainerUtil.h"
#include "util/UiList.h"

class CpuUsage;
class Machine;
class QmAdapter;
class QmAdapterUsage;
class QmResourceReq;
class QmStream;
class Step;
class Task;
typedef Machine QmMachine;

class NodeMachineUsage : public Context {
 public:
  NodeMachineUsage();
  ~NodeMachineUsage() override;

  int sub_type() override { return 58; }
  const char* type_name() const override { return "NodeMachineUsage"; }
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  Element* fetch(const char* name) override { return Context::fetch(name); }
  int do_insert(QM_Specification code, Element* value) override;

  // The adapters used on the machine with their usages; the usage holds a reference on both.
  AttributedList<QmAdapter, QmAdapterUsage>& adapters() { return adapters_; }
  int adapterCount() const { return adapters_.count(); }
  void addAdapter(QmAdapter* adapter, QmAdapterUsage* usage);
  // Drops the adapter's pair: 1, or 0 when the adapter is not used here.
  int removeAdapter(QmAdapter* adapter);
  // The CPU usages on the machine; the usage holds a reference on each.
  RoutableContainerBase<std::vector<CpuUsage*>, CpuUsage>& cpuUsages() { return cpu_usages_; }
  void addCpuUsage(CpuUsage* usage);

  // How many of the node's instances run on the machine.
  int count = 0;

 private:
  AttributedList<QmAdapter, QmAdapterUsage> adapters_;
  RoutableContainerBase<std::vector<CpuUsage*>, CpuUsage> cpu_usages_;
};

class Node : public Context {
 public:
  Node();
  ~Node() override;

  int sub_type() override { return 51; }
  const char* type_name() const override { return "Node"; }
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  Element* fetch(const char* name) override { return Context::fetch(name); }
  int do_insert(QM_Specification code, Element* value) override;

  // The tasks per instance; with_master nonzero counts the master task's instances too.
  int initiatorCount(int with_master) const;
  // The node's tasks on the machine: tasks per instance times the machine's usage count (0 when
  // the node does not use the machine).
  int initiatorCount(QmMachine& machine);

  // The machines with their usages.
  AttributedList<QmMachine, NodeMachineUsage>& machines() { return machines_; }
  int machineCount() const { return machines_.count(); }
  // Places one more instance on the machine: its usage's count grows by one, a new usage (count
  // 1) is made for a machine the node does not use yet. Answers the usage (no reference for the
  // caller), null for a null machine.
  NodeMachineUsage* addMachine(QmMachine* machine);
  // The machine's usage, or null.
  NodeMachineUsage* machineUsage(const QmMachine* machine);
  // Drops the machine and its usage: 1, or 0 when the node does not use it.
  int removeMachine(QmMachine* machine);
  // Drops every machine with its usage.
  void removeMachines();
  // Merges the associations of one machine into its first one (a decoded list can hold several):
  // the later usages' CPU and adapter usages follow the first usage's, in list order, and their
  // counts add to its count. A list whose machines are all distinct is left as it is.
  void compactMachines();

  UiList<Task>& tasks() { return tasks_; }
  int taskCount() const { return tasks_.count(); }
  void addTask(Task* task);
  UiList<QmResourceReq>& resourceReqs() { return resource_reqs_; }
  void addResourceReq(QmResourceReq* requirement);
  // The node's own requirement of that name (exact), else the first of its tasks', else null.
  QmResourceReq* getResourceReq(const char* name);

  // The step whose node list holds the node (Step::addNode and the decoding of a step set it; the
  // step's destructor clears it), or null. Not owned.
  Step* step() const { return step_; }
  void set_step(Step* step) { step_ = step; }

  string name;
  int min_instances = 1;
  int max_instances = 1;
  // The node's entry in its step's host list (the machine it must run on), -1 for none (43012).
  int hostlist_index = -1;
  // Last, next to the task and resource lists: what the negotiation pass reads of a step's first
  // node for every machine it examines the step for.
  string requirements;
  string preferences;

 private:
  // Names and usages of a received machine list, paired as they arrive.
  int insert_machine_names(Element* value);
  int insert_machine_usage(Element* value);

  UiList<Task> tasks_;
  UiList<QmResourceReq> resource_reqs_;
  AttributedList<QmMachine, NodeMachineUsage> machines_;
  Step* step_ = nullptr;
  // The received machine names, while a received list has any (a queued node has none).
  std::unique_ptr<Vector<string>> received_names_;
  int received_usages_ = 0;
};

#endif
