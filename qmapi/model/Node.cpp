// Node and NodeMachineUsage: placement bookkeeping and item coding.
#include "qm/Node.h"

#include "ModelItems.h"
#include "qm/Adapter.h"
#include "qm/AdapterUsage.h"
#include "qm/ContextRef.h"
#include "qm/CpuUsage.h"
#include "qm/Machine.h"
#include "qm/ResourceReq.h"
#include "qm/Specifications.h"
#include "qm/Task.h"

using model_items::Field;
using model_items::FieldTable;

namespace {

const char* const kNodeLabel = "Node";
const char* const kUsageLabel = "NodeMachineUsage";

// The rows and the table are function-local statics, built at the first call, so code that runs
// during static initialization of another file can already use them.
const FieldTable<NodeMachineUsage>& usage_fields() {
  static const Field<NodeMachineUsage> rows[] = {
      QM_MODEL_FIELD(NodeMachineUsage, SpecNodeMachineUsageCount, count),
  };
  static const FieldTable<NodeMachineUsage> table(rows, "NodeMachineUsage");
  return table;
}

const FieldTable<Node>& node_fields() {
  static const Field<Node> rows[] = {
      QM_MODEL_FIELD(Node, SpecNodeName, name),
      QM_MODEL_FIELD(Node, SpecNodeMinInstances, min_instances),
      QM_MODEL_FIELD(Node, SpecNodeMaxInstances, max_instances),
      QM_MODEL_FIELD(Node, SpecNodeRequirements, requirements),
      QM_MODEL_FIELD(Node, SpecNodePreferences, preferences),
      QM_MODEL_FIELD(Node, SpecNodeHostlistIndex, hostlist_index),
  };
  static const FieldTable<Node> table(rows, "Node");
  return table;
}

}  // namespace

// --- NodeMachineUsage ------------------------------------------------------------------------------

NodeMachineUsage::NodeMachineUsage() { (void)model_items::makers_registered(); }

// Gives back what the add methods took: the adapter associations, and one reference for each entry
// of cpu_usages_. The label is the same as on the way in, so traced counts pair up.
NodeMachineUsage::~NodeMachineUsage() {
  model_items::detach_all(adapters_, kUsageLabel);
  for (CpuUsage* usage : cpu_usages_) {
    if (usage != nullptr) usage->rel_ref(kUsageLabel);
  }
}

void NodeMachineUsage::addAdapter(QmAdapter* adapter, QmAdapterUsage* usage) {
  model_items::attach(adapters_, adapter, usage, kUsageLabel);
}

int NodeMachineUsage::removeAdapter(QmAdapter* adapter) { return model_items::detach(adapters_, adapter, kUsageLabel); }

// Takes one reference per entry. A usage added twice is stored twice and released twice by the
// destructor; a null is ignored.
void NodeMachineUsage::addCpuUsage(CpuUsage* usage) {
  if (usage == nullptr) return;
  usage->get_ref(kUsageLabel);
  cpu_usages_.push_back(usage);
}

int NodeMachineUsage::encode(QmStream& stream) { return usage_fields().encode(*this, stream); }

Element* NodeMachineUsage::fetch(QM_Specification code) { return usage_fields().fetch(*this, code); }

// Answers 1 whatever the table says, so a code without a row is passed over and not reported as a
// failure.
int NodeMachineUsage::do_insert(QM_Specification code, Element* value) {
  usage_fields().insert(*this, code, value);
  return 1;
}

// --- Node --------------------------------------------------------------------------------------------

Node::Node() { (void)model_items::makers_registered(); }

// Drops the node's hold on its machines, tasks and requirements under the label used to take it.
// Objects that others still refer to live on.
Node::~Node() {
  model_items::detach_all(machines_, kNodeLabel);
  model_items::release_list(tasks_, kNodeLabel);
  model_items::release_list(resource_reqs_, kNodeLabel);
}

// Sums num_tasks over the tasks, leaving out master tasks unless with_master is nonzero. With a
// master of 1 and a worker task of 4, the result is 4 for with_master 0 and 5 for 1.
int Node::initiatorCount(int with_master) const {
  int count = 0;
  UiListCursor cursor = nullptr;
  // The cast is there because the list is walked through its non-const interface; the loop itself
  // only reads the tasks.
  auto& tasks = const_cast<UiList<Task>&>(tasks_);
  for (Task* task = tasks.next(cursor); task != nullptr; task = tasks.next(cursor)) {
    if (task->isMaster() && !with_master) continue;
    count += task->num_tasks;
  }
  return count;
}

// The worker tasks of one instance times the instances placed on this machine: 4 worker tasks and
// a usage count of 2 give 8. A machine without a usage on this node gives 0.
int Node::initiatorCount(QmMachine& machine) {
  NodeMachineUsage* usage = machineUsage(&machine);
  return usage == nullptr ? 0 : initiatorCount(0) * usage->count;
}

// Null means either that the machine is not associated with the node or that its association
// carries no usage. The pointer is borrowed from the association.
NodeMachineUsage* Node::machineUsage(const QmMachine* machine) {
  auto* association = model_items::association_of(machines_, machine);
  return association == nullptr ? nullptr : association->attribute;
}

// Adding a machine that already has a usage raises its count and makes no second association:
// three calls for one machine leave one usage with count 3.
NodeMachineUsage* Node::addMachine(QmMachine* machine) {
  if (machine == nullptr) return nullptr;
  if (NodeMachineUsage* usage = machineUsage(machine)) {
    ++usage->count;
    return usage;
  }
  // The local reference keeps the new usage alive while it is being attached. After the return the
  // association is what holds it, so the caller gets a borrowed pointer that ends with
  // removeMachine or removeMachines.
  ContextRef<NodeMachineUsage> usage(new NodeMachineUsage, kNodeLabel);
  usage->count = 1;
  model_items::attach(machines_, machine, usage.get(), kNodeLabel);
  return usage.get();
}

int Node::removeMachine(QmMachine* machine) { return model_items::detach(machines_, machine, kNodeLabel); }

void Node::removeMachines() { model_items::detach_all(machines_, kNodeLabel); }

// Folds the associations that name the same machine into the first of them. Such duplicates can
// come from decoding, where insert_machine_usage attaches without looking for an earlier entry.
// Counts of 2, 1 and 3 for one machine end as a single usage with count 6.
void Node::compactMachines() {
  UiListCursor cursor = nullptr;
  for (auto* later = machines_.next(cursor); later != nullptr;) {
    // The lookup finds the machine's first association; if that is the one the walk stands on,
    // there is nothing earlier to merge into and it stays.
    auto* first = model_items::association_of(machines_, later->object);
    if (first == later) {
      later = machines_.next(cursor);
      continue;
    }
    NodeMachineUsage* into = first->attribute;
    NodeMachineUsage* from = later->attribute;
    if (into != nullptr && from != nullptr) {
      into->count += from->count;
      // addCpuUsage and addAdapter give the surviving usage its own hold on what it takes over,
      // which has to happen before the duplicate is released below.
      for (CpuUsage* cpu : from->cpuUsages()) into->addCpuUsage(cpu);
      UiListCursor adapters = nullptr;
      for (auto* pair = from->adapters().next(adapters); pair != nullptr; pair = from->adapters().next(adapters)) {
        into->addAdapter(pair->object, pair->attribute);
      }
    } else if (into == nullptr && from != nullptr) {
      // The first association had no usage, so it takes this one over. The extra reference is
      // needed because releasing the duplicate association gives back the reference that one held.
      from->get_ref(kNodeLabel);
      first->attribute = from;
    }
    // The cursor stands on the association that goes; the walk resumes at its successor.
    auto* gone = later;
    later = machines_.next(cursor);
    // The deletion gets a cursor of its own, so the walk's cursor, already moved on, is left
    // alone.
    UiListCursor at = nullptr;
    machines_.delete_elem(gone, at);
    model_items::release_association<QmMachine, NodeMachineUsage>(gone, kNodeLabel);
  }
}

// The node takes a reference that the destructor, or a newly decoded task count, gives back. The
// caller keeps its own.
void Node::addTask(Task* task) {
  if (task == nullptr) return;
  task->get_ref(kNodeLabel);
  tasks_.insert_last(task);
}

void Node::addResourceReq(QmResourceReq* requirement) {
  if (requirement == nullptr) return;
  requirement->get_ref(kNodeLabel);
  resource_reqs_.insert_last(requirement);
}

// Looks through the node's own requirements first and then through those of its tasks in list
// order, so a node requirement hides a task's requirement of the same name. The result is
// borrowed, and null if nothing matches.
QmResourceReq* Node::getResourceReq(const char* wanted) {
  UiListCursor cursor = nullptr;
  for (QmResourceReq* requirement = resource_reqs_.next(cursor); requirement != nullptr;
       requirement = resource_reqs_.next(cursor)) {
    if (requirement->name == wanted) return requirement;
  }
  cursor = nullptr;
  for (Task* task = tasks_.next(cursor); task != nullptr; task = tasks_.next(cursor)) {
    if (QmResourceReq* requirement = task->getResourceReq(wanted)) return requirement;
  }
  return nullptr;
}

// Writes the plain fields, then the requirements, machines and tasks, each group only if the
// stream wants one of its codes. The first failed write ends the encoding with 0.
int Node::encode(QmStream& stream) {
  using namespace model_items;
  if (!node_fields().encode(*this, stream)) return 0;
  if (wants_any(stream, SpecNodeResourceReqCount, {kResourceReqCodes}) &&
      !put_list(stream, SpecNodeResourceReqCount, SpecNodeResourceReq, resource_reqs_)) {
    return 0;
  }
  if (wants_any(stream, SpecNodeMachineNames, {kNodeMachineUsageCodes})) {
    Vector<string> names(0, 5);
    UiListCursor cursor = nullptr;
    for (auto* pair = machines_.next(cursor); pair != nullptr; pair = machines_.next(cursor)) {
      // An association without a machine still contributes an empty name. Leaving it out would
      // shift the names against the usages, which the decoder matches by position.
      names.insert(pair->object != nullptr ? pair->object->name() : string());
    }
    if (!put(stream, SpecNodeMachineNames, names)) return 0;
    // This second walk goes in the same order as the first, so the nth usage sent belongs to the
    // nth name. The names have to go out first, as insert_machine_usage drops a usage that arrives
    // before them.
    cursor = nullptr;
    for (auto* pair = machines_.next(cursor); pair != nullptr; pair = machines_.next(cursor)) {
      if (!put_context(stream, SpecNodeMachineUsage, pair->attribute)) return 0;
    }
  }
  if (wants_any(stream, SpecNodeTaskCount, {kTaskCodes, kTaskVarsCodes, kTaskInstanceCodes, kResourceReqCodes}) &&
      !put_list(stream, SpecNodeTaskCount, SpecNodeTask, tasks_)) {
    return 0;
  }
  return 1;
}

// Codes without a row in the table are answered only for the two list counts, which are computed
// from the lists at the time of the call.
Element* Node::fetch(QM_Specification code) {
  if (Element* value = node_fields().fetch(*this, code)) return value;
  switch (code) {
    case SpecNodeResourceReqCount:
      return model_items::element_of(resource_reqs_.count());
    case SpecNodeTaskCount:
      return model_items::element_of(tasks_.count());
    default:
      return nullptr;
  }
}

int Node::do_insert(QM_Specification code, Element* value) {
  if (node_fields().insert(*this, code, value)) return 1;
  switch (code) {
    case SpecNodeResourceReqCount:
      // The count comes ahead of its elements and empties the list, so decoding into a node
      // already filled replaces its requirements and does not append to them. The task count below
      // works the same way.
      model_items::release_list(resource_reqs_, kNodeLabel);
      return 1;
    case SpecNodeResourceReq:
      model_items::append_decoded(resource_reqs_, value, kNodeLabel);
      return 1;
    case SpecNodeMachineNames:
      return insert_machine_names(value);
    case SpecNodeMachineUsage:
      return insert_machine_usage(value);
    case SpecNodeTaskCount:
      model_items::release_list(tasks_, kNodeLabel);
      return 1;
    case SpecNodeTask:
      model_items::append_decoded(tasks_, value, kNodeLabel);
      return 1;
    default:
      return 1;
  }
}

// Starts a new set of machines: old associations go, and the names wait in received_names_ for the
// usages that follow. A value that cannot be read changes nothing, while an empty vector clears
// the machines and leaves no names, so later usages are ignored.
int Node::insert_machine_names(Element* value) {
  Vector<string> names(0, 5);
  if (!model_items::value_of(value, names)) return 1;
  model_items::detach_all(machines_, kNodeLabel);
  received_names_.reset();
  if (names.size() > 0) received_names_ = std::make_unique<Vector<string>>(names);
  received_usages_ = 0;
  return 1;
}

// Pairs each arriving usage with the next waiting name. After the names "m1" and "m2", the first
// usage goes to m1, the second to m2 and a third is ignored.
int Node::insert_machine_usage(Element* value) {
  auto* usage = dynamic_cast<NodeMachineUsage*>(value);
  if (usage == nullptr || !received_names_ || received_usages_ >= received_names_->size()) return 1;
  // The index moves on before the machine is looked up, so a name that yields no machine uses up
  // its own usage and the later pairs stay matched.
  const string& name = (*received_names_)[received_usages_++];
  ContextRef<Machine> machine("Node::do_insert");
  // The reference that comes with the lookup is adopted, so it is given back when this function
  // ends; the association keeps its own hold on the machine.
  machine.adopt(Machine::get_machine(name.chars()));
  if (machine) model_items::attach(machines_, machine.get(), usage, kNodeLabel);
  return 1;
}
