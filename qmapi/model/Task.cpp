// Task, TaskVars and TaskInstance: their lists and item coding.
#include "qm/Task.h"

#include "ModelItems.h"
#include "qm/Adapter.h"
#include "qm/AdapterUsage.h"
#include "qm/CpuUsage.h"
#include "qm/Machine.h"
#include "qm/ResourceReq.h"
#include "qm/Specifications.h"
#include "qm/Status.h"

using model_items::Field;
using model_items::FieldTable;

namespace {

// The label goes with every get_ref and has to be the same in the matching rel_ref or list
// release, so both sides use these constants.
const char* const kTaskLabel = "Task";
const char* const kInstanceLabel = "TaskInstance";

const FieldTable<TaskVars>& taskvars_fields() {
  static const Field<TaskVars> rows[] = {
      QM_MODEL_FIELD(TaskVars, SpecTaskVarsExecutable, executable),
      QM_MODEL_FIELD(TaskVars, SpecTaskVarsExecArgs, exec_args),
      QM_MODEL_FIELD(TaskVars, SpecTaskVarsExecBase, exec_base),
      QM_MODEL_FIELD(TaskVars, SpecTaskVarsExecPath, exec_path),
      QM_MODEL_FIELD(TaskVars, SpecTaskVarsTaskExecutable, task_executable),
      QM_MODEL_FIELD(TaskVars, SpecTaskVarsTaskExecArgs, task_exec_args),
      QM_MODEL_FIELD(TaskVars, SpecTaskVarsTaskExecBase, task_exec_base),
      QM_MODEL_FIELD(TaskVars, SpecTaskVarsTaskExecPath, task_exec_path),
      QM_MODEL_FIELD(TaskVars, SpecTaskVarsExecSize, exec_size),
      QM_MODEL_FIELD(TaskVars, SpecTaskVarsRunsJobText, runs_job_text),
  };
  static const FieldTable<TaskVars> table(rows, "TaskVars");
  return table;
}

// An instance without a machine gives an empty name, which the insert function of the machine row
// reads back as no machine.
string machine_name_of(const TaskInstance& instance) {
  return instance.machine() != nullptr ? instance.machine()->name() : string();
}

// The machine travels as its name, not as an object, and the receiving side looks the name up
// among its own machines.
const FieldTable<TaskInstance>& instance_fields() {
  static const Field<TaskInstance> rows[] = {
      QM_MODEL_ID_FIELD(TaskInstance, SpecTaskInstanceNumber, number),
      {SpecTaskInstanceMachineName, false, [](TaskInstance& o) { return model_items::element_of(machine_name_of(o)); },
       [](TaskInstance& o, Element* v) {
         string name;
         // An unreadable value returns before setMachine, so the current machine is kept. Only a
         // readable empty name clears it.
         if (!model_items::value_of(v, name)) return 0;
         ContextRef<Machine> found("TaskInstance::do_insert");
         if (name.length() > 0) found.adopt(Machine::get_machine(name.chars()));
         // setMachine takes a reference of its own, so the instance does not rely on the one that
         // found holds just for this call.
         o.setMachine(found.get());
         return 1;
       },
       [](TaskInstance& o, QmStream& s) {
         return model_items::put(s, SpecTaskInstanceMachineName, machine_name_of(o));
       }},
      QM_MODEL_FIELD(TaskInstance, SpecTaskInstanceState, state),
  };
  static const FieldTable<TaskInstance> table(rows, "TaskInstance");
  return table;
}

const FieldTable<Task>& task_fields() {
  static const Field<Task> rows[] = {
      QM_MODEL_FIELD(Task, SpecTaskName, name),
      QM_MODEL_FIELD(Task, SpecTaskParallelType, parallel_type),
      QM_MODEL_FIELD(Task, SpecTaskNumTasks, num_tasks),
  };
  static const FieldTable<Task> table(rows, "Task");
  return table;
}

}  // namespace

// --- TaskVars ------------------------------------------------------------------------------------

TaskVars::TaskVars() { (void)model_items::makers_registered(); }

TaskVars::~TaskVars() = default;

int TaskVars::encode(QmStream& stream) { return taskvars_fields().encode(*this, stream); }

Element* TaskVars::fetch(QM_Specification code) { return taskvars_fields().fetch(*this, code); }

int TaskVars::do_insert(QM_Specification code, Element* value) {
  // The table's result is dropped on purpose of the return value below: unknown codes and refused
  // values are passed over and do not stop the decoding.
  taskvars_fields().insert(*this, code, value);
  return 1;
}

// --- TaskInstance --------------------------------------------------------------------------------

TaskInstance::TaskInstance() { (void)model_items::makers_registered(); }

// Gives back everything the instance holds references to. Passing null to the two setters releases
// the old object without taking a new one.
TaskInstance::~TaskInstance() {
  model_items::detach_all(adapters_, kInstanceLabel);
  setCpuUsage(nullptr);
  setMachine(nullptr);
}

const char* TaskInstance::stateName() const { return Status::stateName(state); }

void TaskInstance::setMachine(QmMachine* machine) {
  // Setting the same machine again changes no reference count.
  if (machine == machine_) return;
  // The new reference is taken before the old one is given back, and the member already points to
  // the new machine when rel_ref runs. If that release destroys the old machine, nothing here
  // still points at it.
  if (machine != nullptr) machine->get_ref(kInstanceLabel);
  QmMachine* old = machine_;
  machine_ = machine;
  if (old != nullptr) old->rel_ref(kInstanceLabel);
}

// Follows the same order as setMachine: take the new reference, switch the member, then release
// the old one.
void TaskInstance::setCpuUsage(CpuUsage* usage) {
  if (usage == cpu_usage_) return;
  if (usage != nullptr) usage->get_ref(kInstanceLabel);
  CpuUsage* old = cpu_usage_;
  cpu_usage_ = usage;
  if (old != nullptr) old->rel_ref(kInstanceLabel);
}

// The adapter and its usage are stored as a pair under the instance label, the same label that
// removeAdapter and the destructor use to let go of them.
void TaskInstance::addAdapter(QmAdapter* adapter, QmAdapterUsage* usage) {
  model_items::attach(adapters_, adapter, usage, kInstanceLabel);
}

int TaskInstance::removeAdapter(QmAdapter* adapter) { return model_items::detach(adapters_, adapter, kInstanceLabel); }

int TaskInstance::encode(QmStream& stream) { return instance_fields().encode(*this, stream); }

Element* TaskInstance::fetch(QM_Specification code) { return instance_fields().fetch(*this, code); }

int TaskInstance::do_insert(QM_Specification code, Element* value) {
  instance_fields().insert(*this, code, value);
  return 1;
}

// --- Task ------------------------------------------------------------------------------------------

Task::Task() {
  (void)model_items::makers_registered();
  // Each task starts with its own TaskVars, and setTaskVars ignores null, so encode and fetch can
  // use the pointer without a test.
  task_vars_.reset(new TaskVars);
}

Task::~Task() {
  // Both lists hold one reference per entry, taken in the add methods, and these calls give them
  // back. The TaskVars object goes with its owning pointer.
  model_items::release_list(resource_reqs_, kTaskLabel);
  model_items::release_list(instances_, kTaskLabel);
}

const char* Task::parallelTypeName(int value) {
  return model_items::name_of({"UNSPECIFIED", "MASTER", "PARALLEL"}, value);
}

// The task takes over the object it is given, and the previous one is dropped. The caller must not
// delete it afterwards.
void Task::setTaskVars(TaskVars* vars) {
  if (vars != nullptr) task_vars_.reset(vars);
}

// Takes a reference for the list entry and does not look for duplicates, so adding the same
// requirement twice gives two entries with a reference each.
void Task::addResourceReq(QmResourceReq* requirement) {
  if (requirement == nullptr) return;
  requirement->get_ref(kTaskLabel);
  resource_reqs_.insert_last(requirement);
}

// Walks the list from the front, so the first of several entries with the same name wins. No
// reference is taken for the caller: the pointer is good only as long as something else, such as
// this list, keeps the requirement alive.
QmResourceReq* Task::getResourceReq(const char* wanted) {
  UiListCursor cursor = nullptr;
  for (QmResourceReq* requirement = resource_reqs_.next(cursor); requirement != nullptr;
       requirement = resource_reqs_.next(cursor)) {
    if (requirement->name == wanted) return requirement;
  }
  return nullptr;
}

void Task::addInstance(TaskInstance* instance) {
  if (instance == nullptr) return;
  instance->get_ref(kTaskLabel);
  instances_.insert_last(instance);
}

// Writes the plain fields, then the variables, the resource requirements and the instances, and
// stops with 0 at the first write that fails. A part whose codes the stream does not want is
// skipped, and that is no failure.
int Task::encode(QmStream& stream) {
  if (!task_fields().encode(*this, stream)) return 0;
  using namespace model_items;
  if (wants_any(stream, SpecTaskVariables, {kTaskVarsCodes}) &&
      !put_context(stream, SpecTaskVariables, task_vars_.get())) {
    return 0;
  }
  if (wants_any(stream, SpecTaskResourceReqCount, {kResourceReqCodes}) &&
      !put_list(stream, SpecTaskResourceReqCount, SpecTaskResourceReq, resource_reqs_)) {
    return 0;
  }
  if (wants_any(stream, SpecTaskInstanceCount, {kTaskInstanceCodes}) &&
      !put_list(stream, SpecTaskInstanceCount, SpecTaskInstanceItem, instances_)) {
    return 0;
  }
  return 1;
}

// The two lists answer only with their counts; their entries cannot be fetched by code here. The
// variables come back as the task's own object and not as a new value, so a change made through
// that pointer changes the task.
Element* Task::fetch(QM_Specification code) {
  if (Element* value = task_fields().fetch(*this, code)) return value;
  switch (code) {
    case SpecTaskVariables:
      return task_vars_.get();
    case SpecTaskResourceReqCount:
      return model_items::element_of(resource_reqs_.count());
    case SpecTaskInstanceCount:
      return model_items::element_of(instances_.count());
    default:
      return nullptr;
  }
}

int Task::do_insert(QM_Specification code, Element* value) {
  if (task_fields().insert(*this, code, value)) return 1;
  switch (code) {
    case SpecTaskVariables:
      // A value of another type fails the cast and leaves the present variables in place.
      if (auto* vars = dynamic_cast<TaskVars*>(value)) setTaskVars(vars);
      return 1;
    // The count announces a new list: its number is not read, but the old entries are released. A
    // task with two requirements that receives a count and then three items ends with three, not
    // five. This works only if the count comes before the items, and the instance list follows the
    // same rule.
    case SpecTaskResourceReqCount:
      model_items::release_list(resource_reqs_, kTaskLabel);
      return 1;
    case SpecTaskResourceReq:
      model_items::append_decoded(resource_reqs_, value, kTaskLabel);
      return 1;
    case SpecTaskInstanceCount:
      model_items::release_list(instances_, kTaskLabel);
      return 1;
    case SpecTaskInstanceItem:
      model_items::append_decoded(instances_, value, kTaskLabel);
      return 1;
    default:
      return 1;
  }
}
