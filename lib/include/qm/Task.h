// Task, TaskVars and TaskInstance: the tasks of a node requirement of a job step.
//
// A Task is one kind of task of a node: its parallel type (0 unspecified, 1 the master task, 2
// parallel), how many instances of it run per node instance (numTasks), its variables (TaskVars:
// the executable, its arguments, base and path, the task-exec variants and the executable's size
// in KB), its consumable-resource requirements and, once placed, its instances. A TaskInstance
// is one placed task: its number, the machine it runs on, the adapter usages it holds and its CPU
// usage, and its state (a Status code, named as Status::stateName names it).
//
// Ownership: a node holds a reference on each of its tasks; a task holds a reference on its
// TaskVars, on each resource requirement and on each instance; an instance holds a reference on its
// machine, its adapters with their usages and its CPU usage. All of them are guarded by the lock
// of the step they belong to. Wire: Task 52, TaskVars 53, TaskInstance 54 (an instance travels
// with its number, its machine's name and its state; the machine is found or made by name on
// receipt; its adapter and CPU usages stay where they were made).
#ifndef QM_TASK_H
#define QM_TASK_H

#include "qm/Context.h"
#include "qm/ContextRef.h"
#include "qm/SparseString.h"
#include "qm/String.h"
#include "util/UiList.h"

class CpuUsage;
class Machine;
typedef Machine QmMachine;
class QmAdapter;
class QmAdapterUsage;
class QmResourceReq;
class QmStream;

class TaskVars : public Context {
 public:
  TaskVars();
  ~TaskVars() override;

  int sub_type() override { return 53; }
  const char* type_name() const override { return "TaskVars"; }
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  Element* fetch(const char* name) override { return Context::fetch(name); }
  int do_insert(QM_Specification code, Element* value) override;

  string executable;
  string exec_args;
  string exec_base;
  string exec_path;
  // A task's own program (set for few tasks): 8 bytes each while empty.
  SparseString task_executable;
  SparseString task_exec_args;
  SparseString task_exec_base;
  SparseString task_exec_path;
  long long exec_size = 0;  // KB
  // 1: the task runs the job's command-file text (the job carries it); executable then names the
  // file the text was read from on the submitting machine, which the starter does not run.
  int runs_job_text = 0;
};

class TaskInstance : public Context {
 public:
  TaskInstance();
  ~TaskInstance() override;

  int sub_type() override { return 54; }
  const char* type_name() const override { return "TaskInstance"; }
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  Element* fetch(const char* name) override { return Context::fetch(name); }
  int do_insert(QM_Specification code, Element* value) override;

  const char* stateName() const;

  // The machine the instance runs on (no reference for the caller), or null; setting one takes
  // a reference and drops the earlier one.
  QmMachine* machine() const { return machine_; }
  void setMachine(QmMachine* machine);
  // The CPU usage (no reference for the caller), or null; setting one takes a reference.
  CpuUsage* cpuUsage() const { return cpu_usage_; }
  void setCpuUsage(CpuUsage* usage);
  // The adapters and their usages; the instance holds a reference on both of each pair.
  AttributedList<QmAdapter, QmAdapterUsage>& adapters() { return adapters_; }
  void addAdapter(QmAdapter* adapter, QmAdapterUsage* usage);
  // Drops the adapter's pair: 1, or 0 when the adapter has none here.
  int removeAdapter(QmAdapter* adapter);

  int number = 0;
  int state = 0;

 private:
  QmMachine* machine_ = nullptr;
  CpuUsage* cpu_usage_ = nullptr;
  AttributedList<QmAdapter, QmAdapterUsage> adapters_;
};

class Task : public Context {
 public:
  enum { UNSPECIFIED = 0, MASTER = 1, PARALLEL = 2 };

  Task();
  ~Task() override;

  int sub_type() override { return 52; }
  const char* type_name() const override { return "Task"; }
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  Element* fetch(const char* name) override { return Context::fetch(name); }
  int do_insert(QM_Specification code, Element* value) override;

  int isMaster() const { return parallel_type == MASTER; }
  // The dump's name of a parallel type ("?" outside the table).
  static const char* parallelTypeName(int value);

  // The task's variables (never null; the task holds a reference).
  TaskVars* taskVars() const { return task_vars_.get(); }
  // Replaces the variables (a reference is taken; null is refused).
  void setTaskVars(TaskVars* vars);

  // The resource requirements and instances; the task holds a reference on each.
  UiList<QmResourceReq>& resourceReqs() { return resource_reqs_; }
  void addResourceReq(QmResourceReq* requirement);
  // The requirement of that name (exact), or null.
  QmResourceReq* getResourceReq(const char* name);
  UiList<TaskInstance>& instances() { return instances_; }
  void addInstance(TaskInstance* instance);

  string name;
  int parallel_type = UNSPECIFIED;
  int num_tasks = 1;

 private:
  ContextRef<TaskVars> task_vars_{"Task::taskVars"};
  UiList<QmResourceReq> resource_reqs_;
  UiList<TaskInstance> instances_;
};

#endif
