// The job records of qmq (see QmqRecords.h).
#include "QmqRecords.h"

#include <cinttypes>
#include <cstring>
#include <cstdio>
#include <limits>
#include <new>

#include "CmdUtil.h"
#include "qm/Adapter.h"
#include "qm/AdapterReq.h"
#include "qm/AdapterUsage.h"
#include "qm/ClientText.h"
#include "qm/CpuUsage.h"
#include "qm/Credential.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Node.h"
#include "qm/ResourceReq.h"
#include "qm/Status.h"
#include "qm/Step.h"
#include "qm/StepVars.h"
#include "qm/SubTypes.h"
#include "qm/Task.h"

// Set by -D: debug lines of the command on.
int Cmd_Debug = 0;

namespace {

// The longest joined list of schedds a job record keeps.
constexpr size_t kMaxScheddListLength = 2048;

// A new cleared record; a failed allocation ends the command.
template <class Record>
Record* new_record() {
  // Plain new would throw past the check below; the nothrow form returns null, so the failure
  // reaches OutOfMemory. The empty parentheses value-initialise the record, so plain members
  // without an initialiser of their own start at zero.
  Record* record = new (std::nothrow) Record();
  if (record == nullptr) OutOfMemory();
  return record;
}

// Releases each record of the vector with its Free_ function, deletes it and empties the vector.
template <class Record>
void free_records(std::vector<Record*>& records, void (*release)(Record*)) {
  // The Free_ functions clear what a record owns but leave the record itself allocated, so the
  // delete has to happen here. Null entries are legitimate: the Create_ functions return null for
  // a null library object and their callers push that result unchecked.
  for (Record* record : records) {
    if (record == nullptr) continue;
    release(record);
    delete record;
  }
  records.clear();
}

// Copies by length, so the record's text does not depend on the library string's lifetime.
std::string text_of(const string& text) { return std::string(text.chars(), text.length()); }

// The joined schedd list of a job, cut to the record's limit.
std::string schedd_list(const Vector<string>& schedds) {
  std::string joined = VectorStringToChar3(&schedds);
  if (joined.size() > kMaxScheddListLength) joined.resize(kMaxScheddListLength);
  return joined;
}

// Whether the blank-separated list already holds the entry as one of its words.
bool holds_entry(const std::string& list, const std::string& entry) {
  // Compares whole words, not substrings: in "ab(2) c(1)" the entry "b(2)" is not found, although
  // its characters occur there. After the last word start becomes size + 1, which ends the loop;
  // an empty list makes one pass and matches only an empty entry.
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(' ', start);
    if (end == std::string::npos) end = list.size();
    if (list.compare(start, end - start, entry) == 0) return true;
    start = end + 1;
  }
  return false;
}

// An unknown kind reads as RSET_NONE. copy_step_vars does not ask for the user-defined kind,
// because it shows the set's own name instead.
const char* rset_kind_name(int kind) {
  switch (kind) {
    case StepVars::RSET_MCM_AFFINITY:
      return "RSET_MCM_AFFINITY";
    case StepVars::RSET_CONSUMABLE_CPUS:
      return "RSET_CONSUMABLE_CPUS";
    case StepVars::RSET_USER_DEFINED:
      return "RSET_USER_DEFINED";
    case StepVars::RSET_NONE:
      return "RSET_NONE";
  }
  return "RSET_NONE";
}

// The table is indexed by the option's value, so its order must stay that of the StepVars
// enumerators, with MCM_NOT_GIVEN last. The range check turns a negative or too large option into
// "MCM_NOT_GIVEN" instead of reading outside the table.
const char* mcm_option_name(int option) {
  static const char* const kNames[] = {"MCM_MEM_REQ",  "MCM_MEM_PREF",   "MCM_MEM_NONE",
                                       "MCM_SNI_REQ",  "MCM_SNI_PREF",   "MCM_SNI_NONE",
                                       "MCM_ACCUMULATE", "MCM_DISTRIBUTE", "MCM_NOT_GIVEN"};
  return option >= 0 && option <= StepVars::MCM_NOT_GIVEN ? kNames[option] : "MCM_NOT_GIVEN";
}

// Returns 0 for a serial step and other types without a code here, which tells Create_QMQ_JOB to
// look at the next step.
int job_type_of_step_type(int step_type) {
  switch (step_type) {
    case Step::PARALLEL:
      return 2;
    case Step::PVM:
      return 4;
    case Step::NQS:
      return 8;
  }
  return 0;
}

// Builds the flag word partly from the record and partly from the library step. The record's
// checkpoint, step_type, interactive, node_usage and restart must therefore be filled before the
// call.
int step_flags(const _qmq_step& record, const Step& step) {
  // The three tables map a setting's value to its bit by position. A 0 entry adds no bit:
  // checkpoint 3 gives QMQ_CKPT_YES, while 4 gives nothing.
  static const int kCheckpointBits[] = {0, 0, QMQ_CKPT_NO, QMQ_CKPT_YES, 0, QMQ_CKPT_INTERVAL};
  static const int kTypeBits[] = {QMQ_TYPE_SERIAL, QMQ_TYPE_PARALLEL, QMQ_TYPE_PVM, QMQ_TYPE_NQS, QMQ_TYPE_ORBIS};
  static const int kNodeUsageBits[] = {QMQ_NODE_SHARED, QMQ_NODE_SHARED_STEP, QMQ_NODE_NOT_SHARED_STEP,
                                       QMQ_NODE_NOT_SHARED, QMQ_NODE_SLICE_NOT_SHARED};
  int flags = 0;
  if (step.flags & Step::USER_HOLD) flags |= QMQ_USER_HOLD;
  // A move-job hold also counts as a system hold, so such a step carries both bits, the second one
  // from the next line.
  if (step.flags & (Step::SYSTEM_HOLD | Step::MOVE_JOB_HOLD)) flags |= QMQ_SYSTEM_HOLD;
  if (step.flags & Step::MOVE_JOB_HOLD) flags |= QMQ_MOVE_JOB_HOLD;
  // The settings come from the library as plain numbers; a value outside its table adds no bit
  // rather than indexing past the end.
  if (record.checkpoint >= 0 && record.checkpoint <= 5) flags |= kCheckpointBits[record.checkpoint];
  if (record.step_type >= 0 && record.step_type <= 4) flags |= kTypeBits[record.step_type];
  flags |= record.interactive ? QMQ_INTERACTIVE : QMQ_BATCH;
  if (record.node_usage >= 0 && record.node_usage <= 4) flags |= kNodeUsageBits[record.node_usage];
  flags |= record.restart ? QMQ_RESTART : QMQ_NO_RESTART;
  if (step.ckpt_in_progress) flags |= QMQ_CKPT_IN_PROGRESS;
  if (step.flags & Step::FAVORED) flags |= QMQ_FAVORED;
  return flags;
}

// Fills the part of the step record that comes from the step's variables. It expects a fresh
// record, since the limits pointer is overwritten without releasing an earlier one.
void copy_step_vars(_qmq_step& record, StepVars& vars) {
  record.account = text_of(vars.account);
  switch (vars.blocking_kind) {
    case StepVars::BLOCKING_UNSPECIFIED:
      record.blocking = "UNSPECIFIED";
      break;
    case StepVars::BLOCKING_UNLIMITED:
      record.blocking = "UNLIMITED";
      break;
    // Any other kind means a blocking factor was given, and its number becomes the text, for
    // example "4".
    default:
      record.blocking = std::to_string(vars.blocking_factor);
  }
  record.limits = Create_QMQ_LIMITS(&vars);
  record.checkpoint = vars.checkpoint;
  record.class_name = text_of(vars.job_class);
  record.comment = text_of(vars.comment);
  record.environment = VectorStringToChar3(vars.env_ref != nullptr ? vars.env_ref->strings.get() : nullptr);
  record.error_file = text_of(vars.error_file);
  record.input_file = text_of(vars.input_file);
  record.output_file = text_of(vars.output_file);
  // A negative size is shown as 0.
  record.image_size = vars.image_size < 0 ? 0 : vars.image_size;
  record.initial_dir = text_of(vars.initial_dir);
  record.step_text_4 = text_of(vars.ob_partition);
  record.shell = text_of(vars.shell);
  record.group_name = text_of(vars.group);
  record.step_value_4 = vars.max_req_tasks;
  record.notification = vars.notification;
  record.notify_user = text_of(vars.notify_user);
  record.restart = (vars.flags & StepVars::RESTART) ? 1 : 0;
  record.hold_until = vars.start_date;
  record.restart_same_nodes = (vars.flags & StepVars::RESTART_ON_SAME_NODES) ? 1 : 0;
  record.restart_from_ckpt = (vars.flags & StepVars::RESTART_FROM_CKPT) ? 1 : 0;
  record.ckpt_dir = text_of(vars.ckpt_dir);
  // Drops one trailing slash, so "/ckpt/" becomes "/ckpt". The size test keeps the root directory
  // "/" from turning into an empty text.
  if (record.ckpt_dir.size() > 1 && record.ckpt_dir.back() == '/') record.ckpt_dir.pop_back();
  record.ckpt_file = text_of(vars.ckpt_file);
  record.ckpt_execute_dir = text_of(vars.ckpt_execute_dir);
  record.large_page = vars.large_page;
  // For a user-defined set the name given by the user is kept; the other kinds are shown by their
  // keyword.
  record.rset = vars.rset_kind == StepVars::RSET_USER_DEFINED ? text_of(vars.rset_name) : rset_kind_name(vars.rset_kind);
  // Three words in fixed order, memory, adapter, task allocation, for example "MCM_MEM_PREF
  // MCM_SNI_NONE MCM_ACCUMULATE". An option out of range still yields a word, so the count stays
  // three.
  record.mcm_affinity = std::string(mcm_option_name(vars.mcm_memory_affinity)) + " " +
                        mcm_option_name(vars.mcm_adapter_affinity) + " " + mcm_option_name(vars.mcm_task_allocation);
}

// "name(amount)" of a resource requirement, the memory amounts in short byte form when asked.
std::string resource_entry(const QmResourceReq& requirement, bool bytes_abbreviated) {
  const char* name = requirement.name.chars();
  // These two resources are counted in megabytes, so only they may go through MegabyteAmountText;
  // other amounts stay plain numbers even when short form is asked for.
  bool memory = strcmp(name, "ConsumableMemory") == 0 || strcmp(name, "ConsumableVirtualMemory") == 0;
  std::string amount = bytes_abbreviated && memory ? MegabyteAmountText(requirement.amount)
                                                   : std::to_string(requirement.amount);
  return std::string(name) + "(" + amount + ")";
}

}  // namespace

// --- Building -----------------------------------------------------------------------------------

_qmq_job* Create_QMQ_JOB(Job* job) {
  // Unlike the other Create_ functions that take a library object, this one returns an empty
  // record for null, so the caller has a record to release in either case. Free_QMQ_JOB clears its
  // contents but does not delete the record itself.
  _qmq_job* record = new_record<_qmq_job>();
  if (job == nullptr) return record;
  record->job = job;
  // The record keeps a pointer to the library job, so it holds a reference until Free_QMQ_JOB
  // gives it back.
  job->get_ref("_qmq_job* Create_QMQ_JOB(Job*)");
  record->version = 10;
  record->job_number = job->number();
  record->job_name = text_of(job->name());
  record->schedd_host = text_of(job->scheddHost());
  record->submit_host = text_of(job->submit_host);
  record->job_queue_key = job->queue_key;
  record->queue_date = job->queue_date;
  record->job_value_1 = job->identity;
  record->job_value_2 = job->completion_date;

  record->scheduling_cluster = text_of(job->scheduling_cluster);
  record->submitting_cluster = text_of(job->submitting_cluster);
  record->sending_cluster = text_of(job->sending_cluster);
  record->requested_cluster = text_of(job->requested_cluster);
  record->schedd_history = schedd_list(job->schedd_history);
  record->outbound_schedds = schedd_list(job->outbound_schedds);
  record->submitting_user = text_of(job->submitting_user);

  // A job without a credential keeps the default owner and group fields.
  if (Credential* credential = job->credential()) {
    record->owner = text_of(credential->user_name);
    record->owner_uid = credential->uid;
    record->unix_group = text_of(credential->group_name);
    record->unix_gid = credential->gid;
  }

  StepList* steps = job->steps();
  record->step_count = steps != nullptr ? steps->count() : 0;
  // Create_QMQ_STEP reads the record's job and job_number, so both must be set before this loop
  // starts.
  UiListCursor cursor = nullptr;
  for (int index = 0; index < record->step_count; ++index) {
    Step* step = index == 0 ? steps->first(cursor) : steps->next(cursor);
    _qmq_step* step_record = Create_QMQ_STEP(step, record);
    // A null step record is stored too, which keeps steps.size() equal to step_count and each
    // index equal to the step's place in the library list. Code walking the steps must check for
    // null.
    record->steps.push_back(step_record);
    if (step_record == nullptr && Cmd_Debug) {
      dprintfx(D_ALWAYS | D_NOHEADER, 0, "Warning: Cannot process step number %d of Job %s\n", index,
               record->job_name.c_str());
    }
    // Runs once the step's nodes, tasks and adapters exist, because it counts over them; a null
    // record is accepted and ignored.
    Update_QMQ_STEP(step_record);
  }

  // The first step with a type code decides for the whole job: serial, parallel, PVM gives 2. With
  // no steps, or none that has a code, the 1 stays.
  record->job_type = 1;
  for (const _qmq_step* step_record : record->steps) {
    if (step_record == nullptr) continue;
    int job_type = job_type_of_step_type(step_record->step_type);
    if (job_type != 0) {
      record->job_type = job_type;
      break;
    }
  }
  return record;
}

// Builds the step with its machines, adapter requirements, limits, usage and nodes. The job record
// may be null; the job number and host then come from the library step's own job, or stay 0 and
// unset when it has none.
_qmq_step* Create_QMQ_STEP(Step* step, _qmq_job* job) {
  if (step == nullptr) return nullptr;
  _qmq_step* record = new_record<_qmq_step>();
  record->step = step;
  // Paired with the rel_ref in Free_QMQ_STEP; it keeps the library step alive while the record
  // points to it.
  step->get_ref("_qmq_step* Create_QMQ_STEP(Step*, _qmq_job*)");
  record->job = job;
  // The step's own link wins; the job record's library job is the fallback for a step that is not
  // linked to one.
  Job* library_job = step->job() != nullptr ? step->job() : (job != nullptr ? job->job : nullptr);
  record->job_number = job != nullptr ? job->job_number : (library_job != nullptr ? library_job->number() : 0);
  record->step_number = step->number();
  if (library_job != nullptr) {
    std::string id = text_of(library_job->id());
    // The host itself may contain dots, so the cut is at the last one: "c01.site.77" gives
    // "c01.site". An id without a dot is taken whole.
    size_t dot = id.rfind('.');
    record->schedd_host = dot == std::string::npos ? id : id.substr(0, dot);
  }
  record->step_name = text_of(step->name());
  record->step_type = step->mode;
  record->interactive = library_job != nullptr && library_job->isInteractive() ? 1 : 0;
  record->dispatch_time = step->dispatch_time;
  record->step_value_1 = step->dispatch_count;
  record->step_value_2 = step->start_time;
  record->completion_date = step->completion_time;
  record->completion_code = step->completion_code;
  record->state = step->state;
  record->user_priority = step->user_priority;
  record->system_priority = step->sysprio;
  record->class_sysprio = step->class_sysprio;
  record->group_sysprio = step->group_sysprio;
  record->user_sysprio = step->user_sysprio;
  record->q_sysprio = step->q_sysprio;
  record->previous_q_sysprio = step->previous_q_sysprio;

  UiListCursor cursor = nullptr;
  for (QmMachine* machine = step->getFirstMachine(cursor); machine != nullptr; machine = step->getNextMachine(cursor)) {
    // Without a node the machine record gets name and state but no adapters or CPUs; those are
    // filled per node in Create_QMQ_NODE.
    record->machines.push_back(Create_QMQ_MACH(machine, step, nullptr));
  }
  record->machine_count = static_cast<int>(record->machines.size());

  // The library carries no NQS queues, so an NQS step has nothing to fill an NQS record with.
  record->nqs = nullptr;
  record->step_text_1 = text_of(step->tracker);
  record->step_text_2 = text_of(step->tracker_args);
  record->step_value_3 = step->preemption_time;
  record->step_text_3 = text_of(step->message);
  record->node_usage = step->sharing;
  record->dependency = text_of(step->dependency);
  record->task_geometry = text_of(step->task_geometry);
  record->usage = Create_QMQ_USAGE(step);
  record->bulk_transfer = (step->flags & Step::BULKXFER) ? 1 : 0;

  UiListCursor req_cursor = nullptr;
  while (AdapterReq* requirement = step->adapterReqs().next(req_cursor)) {
    record->adapter_reqs.push_back(Create_QMQ_ADAPTER_REQ(requirement));
  }
  record->adapter_req_count = static_cast<int>(record->adapter_reqs.size());

  // Without step variables the fields copy_step_vars would fill keep their defaults, so limits may
  // be null. It must run before step_flags below, which reads checkpoint and restart from the
  // record.
  if (StepVars* vars = step->stepVars()) copy_step_vars(*record, *vars);

  record->switch_info = Create_QMQ_SWITCH(step);
  record->ckpt_start_time = step->ckpt_start_time;
  record->good_ckpt_time = step->good_ckpt_time;
  record->ckpt_elapse_time = step->ckpt_elapse_time;
  record->fail_ckpt_time = step->fail_ckpt_time;
  record->ckpt_accum_time = step->ckpt_accum_time;
  record->reservation_id = text_of(step->reservation_id);
  record->requested_res_id = text_of(step->requested_reservation_id);
  record->execution_factor = step->execution_factor;
  record->preemptable = step->preemptable;
  // Points into the library step rather than copying the list, so it is valid only while the
  // record holds its reference. The count on the next line is a snapshot taken now.
  record->preempt_wait_list = &step->preempt_wait_list;
  record->preempt_wait_count = step->preempt_wait_list.size();
  record->preempt_reason = text_of(step->preempting_step_id);
  record->schedule_result = step->scheduleResult();
  // Comes after the assignments above because step_flags takes several settings from the record.
  record->flags = step_flags(*record, *step);

  UiListCursor node_cursor = nullptr;
  while (Node* node = step->nodes().next(node_cursor)) {
    record->nodes.push_back(Create_QMQ_NODE(node, record, step));
  }
  record->node_count = static_cast<int>(record->nodes.size());
  return record;
}

// Takes both forms of the step: the record becomes the back pointer, the library step supplies the
// machine states.
_qmq_node* Create_QMQ_NODE(Node* node, _qmq_step* step_record, Step* step) {
  if (node == nullptr) return nullptr;
  _qmq_node* record = new_record<_qmq_node>();
  record->node = node;
  record->step = step_record;
  record->name = text_of(node->name);
  record->min_nodes = node->min_instances;
  record->max_nodes = node->max_instances;
  record->requirements = text_of(node->requirements);
  record->preferences = text_of(node->preferences);

  UiListCursor cursor = nullptr;
  while (auto* association = node->machines().next(cursor)) {
    record->machines.push_back(Create_QMQ_MACH(association->object, step, node));
  }
  record->machine_count = static_cast<int>(record->machines.size());

  UiListCursor req_cursor = nullptr;
  while (QmResourceReq* requirement = node->resourceReqs().next(req_cursor)) {
    std::string entry = resource_entry(*requirement, false);
    // A requirement listed twice with the same name and amount appears once; the same name with
    // another amount is a separate entry. Comparing by words works here because the amounts are
    // plain numbers without blanks.
    if (holds_entry(record->resources, entry)) continue;
    if (!record->resources.empty()) record->resources += ' ';
    record->resources += entry;
  }

  UiListCursor task_cursor = nullptr;
  while (Task* task = node->tasks().next(task_cursor)) {
    record->tasks.push_back(Create_QMQ_TASK(task, record));
  }
  record->task_count = static_cast<int>(record->tasks.size());
  return record;
}

// A task without task variables keeps the default executable and argument fields, but its
// resources and instances are still collected.
_qmq_task* Create_QMQ_TASK(Task* task, _qmq_node* node) {
  if (task == nullptr) return nullptr;
  _qmq_task* record = new_record<_qmq_task>();
  record->task = task;
  record->node = node;
  record->name = text_of(task->name);
  record->task_kind = task->parallel_type;
  if (TaskVars* vars = task->taskVars()) {
    record->executable = text_of(vars->executable);
    record->exec_args = text_of(vars->exec_args);
    record->task_text_1 = text_of(vars->task_executable);
    record->task_text_2 = text_of(vars->task_exec_args);
    record->task_value_1 = static_cast<int>(vars->exec_size);
    record->task_value_2 = vars->runs_job_text;
  }

  // Duplicates are found in a vector of whole entries, not in the joined text as for the node.
  // Short byte forms can contain a blank, as in the " mb" text of MegabyteAmountText, and a search
  // by words would miss such an entry.
  Vector<string> entries;
  UiListCursor req_cursor = nullptr;
  while (QmResourceReq* requirement = task->resourceReqs().next(req_cursor)) {
    string entry(resource_entry(*requirement, true).c_str());
    if (!entries.find(entry)) entries.insert(entry);
  }
  record->resources = VectorStringToChar3(&entries);

  UiListCursor instance_cursor = nullptr;
  while (TaskInstance* instance = task->instances().next(instance_cursor)) {
    record->instances.push_back(Create_QMQ_TASK_INST(instance, record));
  }
  record->instance_count = static_cast<int>(record->instances.size());
  return record;
}

_qmq_task_inst* Create_QMQ_TASK_INST(TaskInstance* instance, _qmq_task* task) {
  if (instance == nullptr) return nullptr;
  _qmq_task_inst* record = new_record<_qmq_task_inst>();
  record->task = task;
  record->task_id = instance->number;
  record->state_name = instance->stateName();
  // With neither step nor node the machine record carries the name alone; the adapters and CPUs of
  // an instance are its own, collected below.
  record->machine = Create_QMQ_MACH(instance->machine(), nullptr, nullptr);
  UiListCursor cursor = nullptr;
  while (auto* association = instance->adapters().next(cursor)) {
    record->adapters.push_back(Create_QMQ_ADAPTER(association->object, association->attribute));
  }
  record->adapter_count = static_cast<int>(record->adapters.size());
  // An instance has exactly one CPU entry, which is null when it has no CPU usage, so readers of
  // cpus must check the pointer even though the count is 1.
  record->cpu_count = 1;
  record->cpus.push_back(Create_QMQ_TASK_CPU(instance->cpuUsage()));
  return record;
}

// How much is filled depends on the arguments: the name always, the state when a step with a
// status for this machine is given, adapters and CPUs when the node has a usage for it.
_qmq_mach* Create_QMQ_MACH(QmMachine* machine, Step* step, Node* node) {
  if (machine == nullptr) return nullptr;
  _qmq_mach* record = new_record<_qmq_mach>();
  record->name = text_of(machine->name());
  if (step != nullptr) {
    if (Status* status = step->machineStatus(machine)) record->state = status->stateName();
  }
  NodeMachineUsage* usage = node != nullptr ? node->machineUsage(machine) : nullptr;
  // Nothing below applies without a usage, so the record goes back with name and perhaps state,
  // its adapter and CPU lists empty.
  if (usage == nullptr) return record;
  UiListCursor cursor = nullptr;
  while (auto* association = usage->adapters().next(cursor)) {
    record->adapters.push_back(Create_QMQ_ADAPTER(association->object, association->attribute));
  }
  for (CpuUsage* cpu : usage->cpuUsages()) record->cpus.push_back(Create_QMQ_TASK_CPU(cpu));
  record->adapter_count = static_cast<int>(record->adapters.size());
  record->cpu_count = static_cast<int>(record->cpus.size());
  return record;
}

// Joins the adapter's fixed properties with one usage of it. No reference is taken on either
// object, so the two stored pointers last only as long as the library objects do.
_qmq_adapter* Create_QMQ_ADAPTER(QmAdapter* adapter, QmAdapterUsage* usage) {
  if (adapter == nullptr) return nullptr;
  _qmq_adapter* record = new_record<_qmq_adapter>();
  record->adapter = adapter;
  record->usage = usage;
  bool switch_adapter = adapter->isType(QM_TYPE_SWITCH_ADAPTER);
  // An adapter without a usage counts as shared.
  record->sharing = usage != nullptr && usage->exclusive ? "Not Shared" : "Shared";
  record->switch_value_1 = switch_adapter ? adapter->windowCount() : 0;
  // The -1 marks an adapter that is not a switch adapter, for which connectivity has no meaning; 0
  // is left free as a real value.
  record->switch_value_2 = switch_adapter ? static_cast<int>(adapter->windowConnectivity()) : -1;
  record->adapter_text_1 = text_of(adapter->interfaceName());
  record->adapter_text_2 = text_of(adapter->interfaceAddress());
  record->network_type = text_of(adapter->networkType());
  if (usage != nullptr) {
    record->usage_text = text_of(usage->adapterName());
    // "US" needs both a switch adapter and a user-space usage; any other combination is IP.
    record->mode = switch_adapter && usage->user_space ? "US" : "IP";
    record->window_id = usage->window;
    record->window_text = text_of(usage->protocol);
    record->memory = usage->memory;
  } else if (!switch_adapter) {
    // Without a usage a non-switch adapter can still be named IP, while a switch adapter could be
    // either, so its mode keeps the default.
    record->mode = "IP";
  }
  return record;
}

// Copies the values and keeps a pointer to the requirement without taking a reference on it.
_qmq_adapter_req* Create_QMQ_ADAPTER_REQ(AdapterReq* requirement) {
  if (requirement == nullptr) return nullptr;
  _qmq_adapter_req* record = new_record<_qmq_adapter_req>();
  record->requirement = requirement;
  record->network = text_of(requirement->name);
  record->protocol = text_of(requirement->protocol);
  record->mode = requirement->subsystem;
  record->sharing = requirement->sharing;
  record->req_value_1 = requirement->comm_level;
  record->req_value_2 = requirement->rcxt_blocks;
  record->req_value_3 = requirement->instances;
  return record;
}

// The text comes from the usage's own conversion to the library string, so the record has no
// pointer back to the usage.
_qmq_task_cpu* Create_QMQ_TASK_CPU(CpuUsage* usage) {
  if (usage == nullptr) return nullptr;
  _qmq_task_cpu* record = new_record<_qmq_task_cpu>();
  record->text = text_of(static_cast<string>(*usage));
  return record;
}

_qmq_limits* Create_QMQ_LIMITS(StepVars* vars) {
  if (vars == nullptr) return nullptr;
  _qmq_limits* record = new_record<_qmq_limits>();
  struct Pair {
    const LimitPair& from;
    int64_t* hard;
    int64_t* soft;
  };
  // Ties each limit of the step variables to its two fields in the record, so that copying and
  // adjusting are written once. A new 64-bit limit needs a row here, or its fields keep their
  // defaults.
  const Pair pairs[] = {
      {vars->cpu_limit, &record->cpu_hard, &record->cpu_soft},
      {vars->data_limit, &record->data_hard, &record->data_soft},
      {vars->core_limit, &record->core_hard, &record->core_soft},
      {vars->file_limit, &record->file_hard, &record->file_soft},
      {vars->rss_limit, &record->rss_hard, &record->rss_soft},
      {vars->stack_limit, &record->stack_hard, &record->stack_soft},
      {vars->step_cpu_limit, &record->step_cpu_hard, &record->step_cpu_soft},
      {vars->wall_clock_limit, &record->wall_clock_hard, &record->wall_clock_soft},
  };
  for (const Pair& pair : pairs) {
    *pair.hard = pair.from.hard;
    *pair.soft = pair.from.soft;
    // The helper takes both addresses, so hard and soft must already be copied when it runs.
    AdjustSoftLimit64(pair.hard, pair.soft);
  }
  // The checkpoint time limit is kept as int, so it cannot share the table of int64_t pointers and
  // goes through the 32-bit helper.
  record->ckpt_time_hard = static_cast<int>(vars->ckpt_time_limit.hard);
  record->ckpt_time_soft = static_cast<int>(vars->ckpt_time_limit.soft);
  AdjustSoftLimit32(&record->ckpt_time_hard, &record->ckpt_time_soft);
  return record;
}

_qmq_usage* Create_QMQ_USAGE(Step* step) {
  if (step == nullptr) return nullptr;
  UiListCursor cursor = nullptr;
  // Usage is taken from the step's first machine alone. A step that has no machine gets no usage
  // record, so step->usage may be null.
  QmMachine* machine = step->getFirstMachine(cursor);
  if (machine == nullptr) return nullptr;
  _qmq_usage* record = new_record<_qmq_usage>();
  record->running_host = text_of(machine->name());
  record->machine_speed = machine->machine_speed();
  if (Status* status = step->machineStatus(machine)) {
    // The dispatch's usage is the starter's latest report; a status without one carries the
    // usage the start daemon reported with the status itself.
    if (DispatchUsage* dispatch = status->dispatchUsage()) {
      record->starter_rusage = dispatch->starter_usage.usage;
      record->step_rusage = dispatch->step_usage.usage;
    } else {
      record->starter_rusage = status->starter_usage.usage;
      record->step_rusage = status->job_usage.usage;
    }
  }
  return record;
}

// No switch record is built, so switch_info is null in every step made here and Free_QMQ_STEP
// passes over it.
_qmq_switch* Create_QMQ_SWITCH(Step*) { return nullptr; }

// Recounts from zero and overwrites the stored number, so calling it again does not add up. The
// null checks at each level match the null entries the Create_ functions may store.
int Update_QMQ_STEP(_qmq_step* step) {
  if (step == nullptr) return 0;
  int windows = 0;
  for (const _qmq_node* node : step->nodes) {
    if (node == nullptr) continue;
    for (const _qmq_task* task : node->tasks) {
      if (task == nullptr) continue;
      for (const _qmq_task_inst* instance : task->instances) {
        if (instance == nullptr) continue;
        for (const _qmq_adapter* adapter : instance->adapters) {
          // Counts adapter uses of the task instances, not distinct windows: two instances that
          // both list window 3 add 2. The adapters of the node's machine records are not visited.
          if (adapter != nullptr && adapter->window_id >= 0) ++windows;
        }
      }
    }
  }
  step->user_space_windows = windows;
  return windows;
}

// --- Releasing ------------------------------------------------------------------------------------

void Free_QMQ_JOB(_qmq_job* job) {
  if (job == nullptr) return;
  // Goes first, while the job record is intact, because the step records point back to it.
  free_records(job->steps, Free_QMQ_STEP);
  job->step_count = 0;
  if (job->job != nullptr) {
    // Gives back the reference taken in Create_QMQ_JOB; the library job may be destroyed here, so
    // the pointer is cleared at once.
    job->job->rel_ref("void Free_QMQ_JOB(_qmq_job*)");
    job->job = nullptr;
  }
  *job = _qmq_job();
}

// Releases what the step record owns and resets it, leaving the record itself to the caller.
// Because of the reset a second call finds empty lists and null pointers and does nothing.
void Free_QMQ_STEP(_qmq_step* step) {
  if (step == nullptr) return;
  free_records(step->machines, Free_QMQ_MACH);
  free_records(step->adapter_reqs, Free_QMQ_ADAPTER_REQ);
  free_records(step->nodes, Free_QMQ_NODE);
  delete step->nqs;
  if (step->usage != nullptr) {
    Free_QMQ_USAGE(step->usage);
    delete step->usage;
  }
  // The limits hold nothing but numbers, so they need no Free_ function; deleting a null pointer
  // has no effect.
  delete step->limits;
  if (step->switch_info != nullptr) {
    Free_QMQ_SWITCH(step->switch_info);
    delete step->switch_info;
  }
  // The step record owns these message buffers, whoever filled them, and a buffer must not be
  // shared between two of the pointers or it would be deleted twice.
  for (QmqMessageVectors* buffer :
       {step->summary_msgs, step->basic_fail_msgs, step->block_msgs, step->some_tasks_msgs, step->no_task_msgs}) {
    delete buffer;
  }
  // Released last of the record's holdings. The library step may go away with it, and
  // preempt_wait_list points into that step, so the reset that follows also removes a pointer that
  // is no longer valid.
  if (step->step != nullptr) step->step->rel_ref("void Free_QMQ_STEP(_qmq_step*)");
  *step = _qmq_step();
}

void Free_QMQ_NODE(_qmq_node* node) {
  if (node == nullptr) return;
  free_records(node->machines, Free_QMQ_MACH);
  free_records(node->tasks, Free_QMQ_TASK);
  // The node's two message buffers belong to it; its step and node pointers are borrowed and are
  // merely reset.
  delete node->node_fail_msgs;
  delete node->node_assigned_msgs;
  *node = _qmq_node();
}

void Free_QMQ_TASK(_qmq_task* task) {
  if (task == nullptr) return;
  free_records(task->instances, Free_QMQ_TASK_INST);
  *task = _qmq_task();
}

void Free_QMQ_TASK_INST(_qmq_task_inst* instance) {
  if (instance == nullptr) return;
  // The machine record was created for this instance alone, so it is cleared and deleted here, not
  // shared with the node's or step's machine lists.
  if (instance->machine != nullptr) {
    Free_QMQ_MACH(instance->machine);
    delete instance->machine;
  }
  free_records(instance->adapters, Free_QMQ_ADAPTER);
  free_records(instance->cpus, Free_QMQ_TASK_CPU);
  *instance = _qmq_task_inst();
}

void Free_QMQ_MACH(_qmq_mach* machine) {
  if (machine == nullptr) return;
  free_records(machine->adapters, Free_QMQ_ADAPTER);
  free_records(machine->cpus, Free_QMQ_TASK_CPU);
  *machine = _qmq_mach();
}

// Resetting is enough, since the adapter and usage pointers are borrowed from the library.
void Free_QMQ_ADAPTER(_qmq_adapter* adapter) {
  if (adapter != nullptr) *adapter = _qmq_adapter();
}

void Free_QMQ_TASK_CPU(_qmq_task_cpu* cpu) {
  if (cpu != nullptr) *cpu = _qmq_task_cpu();
}

void Free_QMQ_ADAPTER_REQ(_qmq_adapter_req* requirement) {
  if (requirement != nullptr) *requirement = _qmq_adapter_req();
}

void Free_QMQ_USAGE(_qmq_usage* usage) {
  if (usage != nullptr) *usage = _qmq_usage();
}

void Free_QMQ_SWITCH(_qmq_switch*) {}

// --- Texts and column helpers -----------------------------------------------------------------

std::string VectorStringToChar3(const Vector<string>* strings) {
  std::string joined;
  // A null list gives the same empty text as an empty one, which copy_step_vars relies on for a
  // step without an environment. Entries are not quoted, so a blank inside one looks like a
  // separator.
  if (strings == nullptr) return joined;
  for (int i = 0; i < strings->size(); ++i) {
    if (i > 0) joined += ' ';
    joined += (*strings)[i].chars();
  }
  return joined;
}

// Builds "host.id" for a column of width characters. With width 12 and shares 5 and 6, host
// "alpha01" and id "1234.0" need 14 with the dot; the id fits its share, so the host is cut to 12
// - 6 - 1 = 5 and the result is "alph-.1234.0". A missing step has an empty host and the id "0.0".
std::string CreateIdString(const _qmq_step* step, int width, int host_share, int id_share) {
  string host_text(step != nullptr ? step->schedd_host.c_str() : "");
  trim_domain(host_text, 1);
  std::string host = host_text.chars();
  std::string id = step != nullptr ? std::to_string(step->job_number) + "." + std::to_string(step->step_number) : "0.0";
  // Cuts the text to keep characters, its last kept one becoming '-'.
  auto cut = [](std::string& text, int keep) {
    // The space left for a part can be 0 or negative when the other part fills the column.
    // Clearing the text then avoids a huge resize and a call of back() on an empty string.
    if (keep < 1) {
      text.clear();
      return;
    }
    if (static_cast<int>(text.size()) <= keep) return;
    text.resize(keep);
    text.back() = '-';
  };
  int host_length = static_cast<int>(host.size());
  int id_length = static_cast<int>(id.size());
  // The 1 is the dot between the two parts.
  if (host_length + id_length > width - 1) {
    // When both exceed their shares, both are cut to them, so the shares plus the dot should add
    // up to width. Otherwise the part within its share stays whole and the other gets all the
    // remaining space, which may be more than its own share.
    if (host_length > host_share && id_length > id_share) {
      cut(host, host_share);
      cut(id, id_share);
    } else if (id_length > id_share) {
      cut(id, width - host_length - 1);
    } else {
      cut(host, width - id_length - 1);
    }
  }
  std::string result = host + "." + id;
  if (result.size() > 1023) result.resize(1023);
  return result;
}

std::string MegabyteAmountText(long long megabytes) {
  constexpr long long kMegabyte = 1024LL * 1024;
  // The product with 1048576 must fit in a long long. Amounts above 8796093022207 would overflow,
  // so they are printed as plain megabytes.
  if (megabytes > std::numeric_limits<long long>::max() / kMegabyte) return std::to_string(megabytes) + " mb";
  return AbbreviatedByteFormat3(megabytes * kMegabyte);
}

std::string trunc_string(const std::string& text, int length) {
  // A text shorter than length comes back whole; only a cut applies the cap of 4095. Length 4
  // turns "abcdef" into "abcd", and a negative length gives an empty text.
  if (static_cast<int>(text.size()) < length) return text;
  int keep = length < 0 ? 0 : (length > 4095 ? 4095 : length);
  return text.substr(0, keep);
}

// Despite its name it gives the smaller value, with b as upper bound and 0 as floor: for b = 999,
// 1200 gives 999 and -5 gives 0.
int p_imax(int a, int b) { return a < 0 ? 0 : (a < b ? a : b); }

// As p_imax, but a negative value becomes -1, so it stays distinguishable from a real 0.
int z_imax(int a, int b) { return a < 0 ? -1 : (a < b ? a : b); }

int x_imax(int a, int b) {
  // Leaves a column for the minus sign: with b = 999, the largest three-digit number, the lower
  // bound is -(999 / 10) = -99, which is also three characters wide.
  int low = -(b / 10);
  if (a < low) return low;
  return a > b ? b : a;
}

// The floating-point form of p_imax. A NaN in a fails both comparisons and yields b.
double p_dmax(double a, double b) { return a < 0 ? 0 : (a < b ? a : b); }
