// The job records of qmq: plain copies of what the listings and the step analysis read of the
// library's jobs, steps, nodes, tasks, task instances, machines and adapters.
//
// Create_QMQ_JOB copies one library Job into a _qmq_job that holds its _qmq_step records, each
// step its machines, nodes (with their machines, tasks and task instances), adapter requirements,
// limits and usage. Texts are std::string copies of the library's texts (a library text that is
// empty stays empty). Arrays of sub-records are std::vector of records made with new; a slot may
// be null where a library object could not be copied, and every walker skips null slots; each
// count field equals its vector's size.
//
// Ownership: a record owns its texts and sub-records. The job and step records hold a reference
// on their library object (taken under the creating function's name, given back under the
// releasing function's name). The other records point at library objects without a reference:
// they stay valid while the job record's reference keeps the job (and so its steps) alive. Back
// pointers (step -> job, node -> step, ...) own nothing. Free_QMQ_X releases what a record owns
// and leaves the record itself to the caller (delete). A failed allocation of a record ends the
// command through OutOfMemory.
//
// Records are built and read by one thread (the command's).
#ifndef QMQ_RECORDS_H
#define QMQ_RECORDS_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "qm/BitArray.h"
#include "qm/Status.h"
#include "qm/String.h"
#include "util/SimpleVector.h"

class AdapterReq;
class CpuUsage;
class Job;
class Machine;
class Node;
class QmAdapter;
class QmAdapterUsage;
class Step;
class StepScheduleResult;
class StepVars;
class Task;
class TaskInstance;
typedef Machine QmMachine;

// A message buffer of the step analysis: per switch fabric (at least one) the lines written for
// it, in order (CreateVecVecCharPtrs).
using QmqMessageVectors = std::vector<std::vector<std::string>>;

struct _qmq_job;
struct _qmq_node;
struct _qmq_step;
struct _qmq_task;

// An adapter of a machine with the usage a task (or a node) has of it.
struct _qmq_adapter {
  QmAdapter* adapter = nullptr;
  QmAdapterUsage* usage = nullptr;  // null without usage
  std::string usage_text;           // the usage's adapter name; empty without usage
  std::string sharing;              // "Not Shared" for exclusive use, else "Shared"
  int switch_value_1 = 0;           // a switch adapter's window count; 0 for other adapters
  std::string adapter_text_1;       // interface name
  std::string adapter_text_2;       // interface address
  std::string mode;                 // "US" user space, "IP"; empty without usage; "IP" off a switch
  std::string network_type;
  int switch_value_2 = -1;  // a switch adapter's window connectivity (whole part); -1 otherwise
  int window_id = -1;       // the usage's window; -1 without usage
  std::string window_text;  // the usage's protocol; empty without usage
  int64_t memory = 0;       // the usage's adapter memory (bytes)
};

// One CPU usage in the library's text form.
struct _qmq_task_cpu {
  std::string text;
};

// A machine a step, node or task instance uses.
struct _qmq_mach {
  std::string name;
  std::string state;  // the step's Status on the machine by name; empty without step or status
  int adapter_count = 0;
  int cpu_count = 0;
  std::vector<_qmq_adapter*> adapters;  // with a node: its usage's adapters there
  std::vector<_qmq_task_cpu*> cpus;     // with a node: its usage's CPU usages there
};

struct _qmq_task_inst {
  int task_id = 0;
  std::string state_name;
  _qmq_mach* machine = nullptr;  // null when the instance has no machine
  int adapter_count = 0;
  int cpu_count = 1;
  std::vector<_qmq_adapter*> adapters;
  std::vector<_qmq_task_cpu*> cpus;  // one: the instance's CPU usage (a null slot without one)
  _qmq_task* task = nullptr;
};

struct _qmq_task {
  std::string name;
  int task_kind = 0;  // 1 the master task
  std::string executable;
  std::string exec_args;
  std::string task_text_1;  // the task executable
  std::string task_text_2;  // its arguments
  std::string resources;    // "name(amount)" per requirement, joined by one blank
  int task_value_1 = 0;     // the executable's size (KB, cut to int)
  int task_value_2 = 0;     // 1 when the task runs the job's command file text
  int instance_count = 0;
  std::vector<_qmq_task_inst*> instances;
  _qmq_node* node = nullptr;
  Task* task = nullptr;
};

struct _qmq_node {
  std::string name;
  int min_nodes = 0;
  int max_nodes = 0;
  std::string requirements;
  std::string preferences;
  int machine_count = 0;
  std::vector<_qmq_mach*> machines;
  int task_count = 0;
  std::vector<_qmq_task*> tasks;
  _qmq_step* step = nullptr;
  Node* node = nullptr;
  std::string resources;  // "name(amount)" per requirement, each once, joined by one blank
  // The step analysis' buffers of the node: why machines cannot serve it, the machines assigned.
  QmqMessageVectors* node_fail_msgs = nullptr;
  QmqMessageVectors* node_assigned_msgs = nullptr;
  // The machines (list positions) that can serve the node in the step analysis' placement.
  BitArray machine_bits;
};

struct _qmq_adapter_req {
  std::string network;
  std::string protocol;
  int mode = 0;     // 1 user space, other IP
  int sharing = 0;  // 2 not shared
  int req_value_1 = 0;  // communication level
  int req_value_2 = 0;  // rCxt blocks
  int req_value_3 = 0;  // instances
  AdapterReq* requirement = nullptr;
};

// Hard and soft limits, each pair kept within its hard limit (AdjustSoftLimit64/32).
struct _qmq_limits {
  int64_t cpu_hard = -1, cpu_soft = -1;
  int64_t data_hard = -1, data_soft = -1;
  int64_t core_hard = -1, core_soft = -1;
  int64_t file_hard = -1, file_soft = -1;
  int64_t rss_hard = -1, rss_soft = -1;
  int64_t stack_hard = -1, stack_soft = -1;
  int64_t step_cpu_hard = -1, step_cpu_soft = -1;
  int64_t wall_clock_hard = -1, wall_clock_soft = -1;
  int ckpt_time_hard = -1, ckpt_time_soft = -1;
};

// The usage of a step on its first machine.
struct _qmq_usage {
  std::string running_host;
  double machine_speed = 0;
  RusageBlock starter_rusage;
  RusageBlock step_rusage;
};

// NQS data of a step of type 3; the library carries none in this edition, so no record is made.
struct _qmq_nqs {
  int flag = 0;
  std::string submit_queue;
  std::string query_queues;
  std::string nqs_text;
};

// Switch data: never filled (Create_QMQ_SWITCH gives null).
struct _qmq_switch {};

// Bits of _qmq_step::flags.
enum : int {
  QMQ_USER_HOLD = 0x4,
  QMQ_SYSTEM_HOLD = 0x8,
  QMQ_CKPT_NO = 0x80,
  QMQ_CKPT_YES = 0x100,
  QMQ_CKPT_INTERVAL = 0x200,
  QMQ_TYPE_SERIAL = 0x400,
  QMQ_TYPE_PARALLEL = 0x800,
  QMQ_TYPE_PVM = 0x1000,
  QMQ_TYPE_NQS = 0x2000,
  QMQ_TYPE_ORBIS = 0x4000,
  QMQ_BATCH = 0x8000,
  QMQ_INTERACTIVE = 0x10000,
  QMQ_NODE_SHARED = 0x20000,
  QMQ_NODE_SHARED_STEP = 0x40000,
  QMQ_NODE_NOT_SHARED_STEP = 0x80000,
  QMQ_NODE_NOT_SHARED = 0x100000,
  QMQ_NO_RESTART = 0x200000,
  QMQ_RESTART = 0x400000,
  QMQ_CKPT_IN_PROGRESS = 0x800000,
  QMQ_NODE_SLICE_NOT_SHARED = 0x4000000,
  QMQ_MOVE_JOB_HOLD = 0x8000000,
  QMQ_FAVORED = 0x10000000,
};


struct _qmq_step {
  int job_number = 0;
  int step_number = 0;
  std::string schedd_host;  // the job's id cut at its last dot
  std::string step_name;
  int step_type = 0;    // 0 serial, 1 parallel, 2 PVM, 3 NQS, 4 Orbis
  int interactive = 0;  // 0 batch, 1 interactive
  int dispatch_time = 0;
  int step_value_1 = 0;  // dispatch count
  int step_value_2 = 0;  // start time
  int completion_date = 0;
  int completion_code = 0;
  int flags = 0;  // QMQ_* bits
  int state = 0;
  int user_priority = 0;
  int system_priority = 0;
  int class_sysprio = 0;
  int group_sysprio = 0;
  int user_sysprio = 0;
  int q_sysprio = 0;
  int previous_q_sysprio = 0;
  int machine_count = 0;
  std::vector<_qmq_mach*> machines;  // built without node
  _qmq_nqs* nqs = nullptr;
  std::string step_text_1;  // tracker
  std::string step_text_2;  // tracker arguments
  int step_value_3 = 0;     // last preemption time
  std::string step_text_3;  // the step's message
  int node_usage = 0;       // 0..4 (3 not_shared, 4 slice_not_shared)
  std::string dependency;
  std::string task_geometry;
  _qmq_usage* usage = nullptr;  // null when the step has no machine
  int bulk_transfer = 0;
  int adapter_req_count = 0;
  std::vector<_qmq_adapter_req*> adapter_reqs;
  std::string account;
  std::string blocking;  // "UNSPECIFIED", "UNLIMITED" or the factor in decimal
  _qmq_limits* limits = nullptr;
  int checkpoint = 2;  // 3 yes, 5 interval, other no
  std::string class_name;
  std::string comment;
  std::string environment;
  std::string error_file;
  std::string input_file;
  std::string output_file;
  int64_t image_size = 0;  // KB; a negative size is 0
  std::string initial_dir;
  std::string step_text_4;  // the requested torus partition
  std::string shell;
  std::string group_name;
  int step_value_4 = 0;  // the most tasks asked for
  int notification = 0;
  std::string notify_user;
  int restart = 0;
  int hold_until = 0;
  int user_space_windows = 0;  // set by Update_QMQ_STEP
  _qmq_switch* switch_info = nullptr;
  int node_count = 0;
  std::vector<_qmq_node*> nodes;
  _qmq_job* job = nullptr;
  Step* step = nullptr;  // referenced
  int ckpt_start_time = 0;
  int good_ckpt_time = 0;
  int ckpt_elapse_time = 0;
  int fail_ckpt_time = 0;
  int ckpt_accum_time = 0;
  int restart_same_nodes = 0;
  int restart_from_ckpt = 0;
  std::string ckpt_dir;
  std::string ckpt_file;
  std::string ckpt_execute_dir;
  std::string reservation_id;
  std::string requested_res_id;
  int execution_factor = 0;
  int large_page = 0;
  int preemptable = 0;
  // The steps that wait for this one (the library step's list).
  const Vector<string>* preempt_wait_list = nullptr;
  int preempt_wait_count = 0;
  std::string rset;
  std::string mcm_affinity;
  std::string preempt_reason;  // empty when a user preempted the step
  // The step analysis' buffers (null until it sets them up): the step-wide summary, the machines
  // failing a basic test, and of a blocking step those running whole blocks, some tasks, none.
  QmqMessageVectors* summary_msgs = nullptr;
  QmqMessageVectors* basic_fail_msgs = nullptr;
  QmqMessageVectors* block_msgs = nullptr;
  QmqMessageVectors* some_tasks_msgs = nullptr;
  QmqMessageVectors* no_task_msgs = nullptr;
  StepScheduleResult* schedule_result = nullptr;
};

struct _qmq_job {
  int version = 10;
  int job_number = 0;
  std::string job_name;
  std::string schedd_host;
  std::string submit_host;
  int queue_date = 0;
  int job_value_1 = 0;  // the job's identity word
  int job_type = 1;     // 1, or 2 parallel, 4 PVM, 8 NQS by the first such step
  std::string owner;
  int owner_uid = -1;
  std::string unix_group;
  int unix_gid = -1;
  std::string dce_principal;  // empty: this edition carries no DCE
  int job_value_2 = 0;        // the job's completion date
  int step_count = 0;
  std::vector<_qmq_step*> steps;
  Job* job = nullptr;  // referenced
  std::string scheduling_cluster;
  std::string submitting_cluster;
  std::string sending_cluster;
  std::string requested_cluster;
  std::string schedd_history;    // joined by one blank, at most 2048 characters
  std::string outbound_schedds;  // the same
  std::string submitting_user;
  int job_queue_key = 0;
};

// One collected line of the standard or torus listing, kept for sorting.
struct QMQ_STATUS_LINE {
  int state_rank = 0;
  int second_key = 0;  // q_sysprio
  int queue_time = 0;  // the job's queue date
  std::string text;    // the finished line, without line end
};

// Set by the command's -D: debug lines (such as a step that could not be copied) are printed.
extern int Cmd_Debug;

typedef _qmq_job QMQ_JOB;
typedef _qmq_step QMQ_STEP;

// --- Building -----------------------------------------------------------------------------------
// The job record with its steps (never null).
_qmq_job* Create_QMQ_JOB(Job* job);
// The step record; null for a null step.
_qmq_step* Create_QMQ_STEP(Step* step, _qmq_job* job);
_qmq_node* Create_QMQ_NODE(Node* node, _qmq_step* step_record, Step* step);
_qmq_task* Create_QMQ_TASK(Task* task, _qmq_node* node);
_qmq_task_inst* Create_QMQ_TASK_INST(TaskInstance* instance, _qmq_task* task);
// A machine: with a step its Status there names the state; with a node, the node's usage of the
// machine gives the adapters and CPUs. Null for a null machine.
_qmq_mach* Create_QMQ_MACH(QmMachine* machine, Step* step, Node* node);
_qmq_adapter* Create_QMQ_ADAPTER(QmAdapter* adapter, QmAdapterUsage* usage);
_qmq_adapter_req* Create_QMQ_ADAPTER_REQ(AdapterReq* requirement);
_qmq_task_cpu* Create_QMQ_TASK_CPU(CpuUsage* usage);
_qmq_limits* Create_QMQ_LIMITS(StepVars* vars);
// The step's usage on its first machine; null without a machine.
_qmq_usage* Create_QMQ_USAGE(Step* step);
_qmq_switch* Create_QMQ_SWITCH(Step* step);

// Recounts the adapter records of all task instances whose window is 0 or more into
// user_space_windows and returns it (0 for a null step).
int Update_QMQ_STEP(_qmq_step* step);

// --- Releasing: what the record owns, not the record (the caller deletes it) ---------------------
void Free_QMQ_JOB(_qmq_job* job);
void Free_QMQ_STEP(_qmq_step* step);
void Free_QMQ_NODE(_qmq_node* node);
void Free_QMQ_TASK(_qmq_task* task);
void Free_QMQ_TASK_INST(_qmq_task_inst* instance);
void Free_QMQ_MACH(_qmq_mach* machine);
void Free_QMQ_ADAPTER(_qmq_adapter* adapter);
void Free_QMQ_TASK_CPU(_qmq_task_cpu* cpu);
void Free_QMQ_ADAPTER_REQ(_qmq_adapter_req* requirement);
void Free_QMQ_USAGE(_qmq_usage* usage);
void Free_QMQ_SWITCH(_qmq_switch* info);

// --- Texts and column helpers -----------------------------------------------------------------
// The elements joined by one blank; empty for a null or empty vector.
std::string VectorStringToChar3(const Vector<string>* strings);
// The step's id for a column of width characters: host without domain, ".", "job.step"; when it
// does not fit, the host is cut to host_share and the id to id_share characters (or the longer
// one alone to what is left), the last kept character of a cut part becoming '-'.
std::string CreateIdString(const _qmq_step* step, int width, int host_share, int id_share);
// A memory resource amount (the ConsumableMemory and ConsumableVirtualMemory amounts are kept in
// megabytes) in abbreviated byte form: 512 gives "512 mb".
std::string MegabyteAmountText(long long megabytes);
// The text when shorter than length, else its first length characters (at most 4095).
std::string trunc_string(const std::string& text, int length);
int p_imax(int a, int b);           // 0 when a < 0, else min(a, b)
int z_imax(int a, int b);           // -1 when a < 0, else min(a, b)
int x_imax(int a, int b);           // a within [-(b/10), b]
double p_dmax(double a, double b);  // 0 when a < 0, else min(a, b)

#endif
