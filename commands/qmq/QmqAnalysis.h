// The step analysis of qmq -s: why a named waiting step has not been started.
//
// Process_QMQDS_Query gathers what the cluster does (the active steps from the central manager and
// the schedds, the machines, the cluster's floating resources), builds the machine model below,
// then prints for each named step its long listing and the answer of the first check that explains
// why the step waits.
//
// The model: one QMQ_MACH_INFO per machine the central manager reports (cluster_all_machines, in
// its order, index = position), with what the active steps occupy there (per class, group and
// owner), the initiators each configured class still has, the machine's consumable resources and
// its switch, multilink and other adapters per switch fabric. Fabrics are numbered by the order in
// which their 64-bit network ids first appear over the machines (cluster_virt_to_real_network_id).
// hostlist_machines is the list the analysis works on: cluster_all_machines itself, or with -h a
// list of copies (a copy shares every pointer of its record and has its own index).
//
// Records are plain structs made with new and owned by the lists of this unit (std::string texts,
// std::vector lists); copies own nothing. ClearAnalysisModel gives everything back (the driver at
// its end, and the tests). A failed allocation ends the command through OutOfMemory.
//
// The command's one thread builds and reads everything here.
#ifndef QMQ_ANALYSIS_H
#define QMQ_ANALYSIS_H

#include <cstdint>
#include <string>
#include <vector>

#include "QmqRecords.h"
#include "qm/ProcId.h"
#include "qm/String.h"

class Expr;
class Job;
class QmAdapter;
class QmResource;
class Context;
class Reservation;

// --- Records ------------------------------------------------------------------------------------

// A schedd that holds active steps, with their ids (host.job.step) each once.
struct QMQ_SCHEDD_MACHINE {
  std::string name;
  std::vector<std::string>* step_ids = nullptr;
};

// An active step of the cluster, taken over from its job record.
struct QMQ_ACTIVE_JOBSTEP {
  std::string step_id;
  std::string owner;
  _qmq_step* step = nullptr;  // owned
};

// What a machine can give a step with a blocking factor (CreateBlockingRecords, narrowed by the
// blocking pseudo-assignment): usable 1 with task_capacity tasks, or usable 0 with the reason
// code of its line (BlockingReasonLine).
struct QMQ_BLOCKING_RECORD {
  std::string class_name;
  int task_capacity = 0;
  int usable = 0;
  int reason = 0;
};

struct QMQ_MACH_CLASS {
  std::string name;
  int available = 0;   // initiators of the class that can still be given out
  int configured = 0;  // configured initiators of the class
  int drained = 0;     // 2 when the class is drained on the machine
};

struct QMQ_MACH_ACTIVE_RECORD {
  std::string name;
  int count = 1;
};

struct QMQ_MACH_ACTIVE_JOBSTEP {
  std::string step_id;
  int count = 1;              // task instances of the step on the machine
  _qmq_step* step = nullptr;  // not owned
};

struct MACH_SW_ADAPTER {
  std::string name;
  std::string network_type;
  unsigned exclusive = 0;
  unsigned free_windows = 0;
  unsigned total_windows = 0;
  QmAdapter* adapter = nullptr;
};

struct MACH_MULTILINK_ADAPTER {
  std::string name;
  std::string network_type;
  QmAdapter* adapter = nullptr;
};

struct MACH_NON_SW_ADAPTER {
  std::string name;
  std::string network_type;
  QmAdapter* adapter = nullptr;
};

// A consumable resource of a machine or of the cluster (available = total - in use, 0 when more
// is in use than there is).
struct CONSUM_RES {
  std::string name;
  long double total = 0;
  long double available = 0;
};

// A step's requirement of a consumable resource.
struct REQUIRED_RES {
  std::string name;
  long double amount = 0;
};

// A step's switch adapter requirements counted (ComputeSwitchRequirements), zeroed when made:
// words 0-11 user-space instances at base (0 not striped, 6 striped) + sharing (0 shared, 3 not
// shared) + level (1 and 2 for communication levels 1 and 2, 0 for any other); 12 IP use of a
// non-striped name or a multilink name, 13 that use not shared; 14 striped IP use, 15 not shared;
// 16 the rCxt blocks of one task.
struct REQ_SW_ADAPTER_INFO {
  int word[17] = {};
};

// The load one task puts on one fabric, zeroed when made: words 0-2 shared user-space instances by
// level (0, 1, 2), 3-5 not-shared ones, 6 all user-space instances, 7 IP use, 8 that use not
// shared, 9 the rCxt blocks of one task.
struct REQ_SW_ADAPTER {
  int word[10] = {};
};

using ConsumResList = std::vector<CONSUM_RES*>;
using RequiredResList = std::vector<REQUIRED_RES*>;
using SwAdapterList = std::vector<MACH_SW_ADAPTER*>;
// Per fabric (cluster_swf_count slots) the machine's switch adapters there, a slot null when none.
using SwAdapterFabrics = std::vector<SwAdapterList*>;

// One machine of the model, its thirteen fields in this order.
struct QMQ_MACH_INFO {
  int index = 0;
  QmMachine* machine = nullptr;
  ConsumResList* consumables = nullptr;
  SwAdapterFabrics* switch_adapters = nullptr;
  std::vector<MACH_MULTILINK_ADAPTER*>* multilink_adapters = nullptr;
  std::vector<MACH_NON_SW_ADAPTER*>* non_switch_adapters = nullptr;
  QMQ_BLOCKING_RECORD* blocking = nullptr;
  int reported = 0;
  std::vector<QMQ_MACH_CLASS*>* classes = nullptr;
  std::vector<QMQ_MACH_ACTIVE_JOBSTEP*>* active_steps = nullptr;
  std::vector<QMQ_MACH_ACTIVE_RECORD*>* class_counts = nullptr;
  std::vector<QMQ_MACH_ACTIVE_RECORD*>* user_counts = nullptr;
  std::vector<QMQ_MACH_ACTIVE_RECORD*>* group_counts = nullptr;
};
using MachInfoList = std::vector<QMQ_MACH_INFO*>;

// --- Globals of one command run ------------------------------------------------------------------
extern int scheduler_is_gang, scheduler_is_backfill, scheduler_is_api;
extern std::vector<QMQ_SCHEDD_MACHINE*> qmq_schedd_machines;
extern std::vector<QMQ_ACTIVE_JOBSTEP*> global_active_jobsteps;
extern MachInfoList cluster_all_machines;
extern MachInfoList* hostlist_machines;
// Per fabric the host-list records connected to it (copies), cluster_swf_count + 1 slots, the
// last null; null when there are no fabrics.
extern std::vector<MachInfoList*>* fabricn_hostlist_machines;
extern int has_aggregate_adapters;
extern int has_pre_zephan_css0_or_sn_single_requirement;
extern int use_rcxt_blocks_for_adapter_memory;
extern std::vector<unsigned long long> cluster_virt_to_real_network_id;
extern int cluster_swf_count;
extern Vector<string>* cluster_switch_req_names;
extern Vector<string>* cluster_multilink_req_names;
extern Vector<string>* cluster_non_switch_req_names;
extern ConsumResList* cluster_floating_resources;
extern Vector<string>* schedule_by_resources_list;
extern int sysprio_threshold;
extern ConsumResList* hostlist_max_machine_resources;
extern ConsumResList* hostlist_total_machine_resources;
// The cluster's busy setting: a Busy start daemon has no free starter when it is 1 (and the
// scheduler is not the gang scheduler).
extern int cluster_busy_setting;
// 1: find_qmq_mach_info over cluster_all_machines uses the name index (the benchmark turns it off).
extern int qmq_mach_name_index;

// Gives back every record and list of the model and resets the globals.
void ClearAnalysisModel();

// --- The driver ----------------------------------------------------------------------------------
// The analysis of the named jobs and steps; ends the process on the errors of its queries.
void Process_QMQDS_Query(char** job_ids, int job_count, char** step_ids, int step_count);
// Set-up A as the analysis runs it against the daemons (the scheduler flags, the active steps,
// the floating resources, the machine model, the host list); EndAnalysis gives back the model
// and the objects the queries received.
void SetUpAnalysisModel();
void EndAnalysis();
// "host.job.step" of the id; empty for a null id or host.
std::string procId_to_procName(const PROC_ID* id);
// 4071-281 and exit 1.
[[noreturn]] void AbortQuery();
// The set-up's steps over objects received (the driver asks the daemons; the benchmark reads
// prepared replies):
// the data the central manager is asked for its active steps;
extern const int kActiveStepCodes[15];
// the ids of the answer's active steps (pending, starting, running, resume pending), by schedd;
void AddActiveStepsToScheddMachines(const std::vector<Job*>& jobs);
// the schedd's answer: its active steps taken over into global_active_jobsteps;
void TakeActiveStepsOfSchedd(const std::vector<Job*>& jobs, const QMQ_SCHEDD_MACHINE& schedd);
// the machines: aggregate adapters, the fabric table, the records, the active steps on them and
// the initiators of their classes;
void BuildMachineRecords(const std::vector<QmMachine*>& machines);
// the host list (BuildHostListMachines), the requirement name lists, the fabric lists and the
// host-list resource totals.
void BuildHostListLists();
// hostlist_machines from Host_List (4071-425 per unknown name; 4071-426 and AbortQuery when none
// is known).
void BuildHostListMachines();
// The cluster object's scheduling list, floating resources (those of the list) and threshold:
// the list's part of GetClusterFloatingResources. Sets schedule_by_resources_list and
// sysprio_threshold.
ConsumResList* FloatingResourcesOf(void* cluster);

// --- Machine model ------------------------------------------------------------------------------
int AddStepTo_QMQ_ScheddMachines(const char* step_id, const char* schedd_host);
QMQ_SCHEDD_MACHINE* find_qmq_schedd_machine(const char* host);
int AddActiveJobStepsInfoToMachines();
void UpdateClusterMachines(const char* machine_name, _qmq_step* step, const char* step_id, const char* class_name,
                           const char* group, const char* owner);
void UpdateActiveRecordVector(std::vector<QMQ_MACH_ACTIVE_RECORD*>* records, const char* name);
void UpdateActiveJobStepVector(std::vector<QMQ_MACH_ACTIVE_JOBSTEP*>* records, const char* step_id, _qmq_step* step);
// Appends a new record of the machine to cluster_all_machines (index = its position, the five
// vectors empty) and enters its name in the name index; the caller fills the adapter and resource
// words.
QMQ_MACH_INFO* AppendClusterMachine(QmMachine* machine);
QMQ_MACH_INFO* find_qmq_mach_info(const char* machine_name, const MachInfoList* list);
QMQ_MACH_ACTIVE_RECORD* find_qmq_mach_active_record(const char* name, const std::vector<QMQ_MACH_ACTIVE_RECORD*>* list);
QMQ_MACH_ACTIVE_JOBSTEP* find_qmq_mach_active_jobstep(const char* step_id,
                                                       const std::vector<QMQ_MACH_ACTIVE_JOBSTEP*>* list);
QMQ_MACH_CLASS* find_qmq_mach_class(const char* class_name, const std::vector<QMQ_MACH_CLASS*>* list);
int ComputeConfigAvailableInitiators();
int ConfiguredInitiatorsCount(const char* class_name, const QMQ_MACH_INFO* record);
int AvailableInitiatorsCount(const char* class_name, const QMQ_MACH_INFO* record);
int MachineHasNotSharedRunningTask(const char* class_name, const QMQ_MACH_INFO* record);
int MachineHasActiveStepsAfterPreemption(const char* class_name, const QMQ_MACH_INFO* record);
int Update_hostlist_fabricn_hostlist_machines();
// The per-fabric message vectors; null when n <= 0.
QmqMessageVectors* CreateVecVecCharPtrs(int n);
void FreeVecVecCharPtr(QmqMessageVectors* array, int n);
// The busy policy: the state "Busy" counts as unable only under it.
bool BusyPolicyApplies();

// --- Switch fabrics and adapter records ----------------------------------------------------------
int MachineHasAggegateAdapter(QmMachine* machine);
int Use_rCxt_Blocks_For_Adapter_Memory();
// The network ids of the machine's fabric adapters in walk order, duplicates kept.
int Create_Machine_Virtual_To_Real_Network_ID(QmMachine* machine, std::vector<unsigned long long>* ids);
void Add_To_Cluster_Virt_To_Real_Network_ID(const std::vector<unsigned long long>& ids);
int Virtual_NID(unsigned long long real_id);
unsigned long long Real_NID(int virtual_number);
SwAdapterFabrics* GetSwitchAdapterInfo(QmMachine* machine);
void AddAdapterInfoToArrayVector_MACH_SW_ADAPTER(QmAdapter* adapter, SwAdapterFabrics* array);
std::vector<MACH_MULTILINK_ADAPTER*>* GetMultilinkAdapterInfo(QmMachine* machine);
std::vector<MACH_NON_SW_ADAPTER*>* GetNonSwitchAdapterInfo(QmMachine* machine);
std::vector<int> QMQDS_MachineConnectivity(QmMachine* machine);
int MachineIsConnectedToFabric(const QMQ_MACH_INFO* record, int fabric);
void GetHostListConnectivityInfo();
Vector<string>* GetClusterSwitchReqNames();
Vector<string>* GetClusterMultilinkReqNames();
Vector<string>* GetClusterNonSwitchReqNames();

// --- Requirement names --------------------------------------------------------------------------
int IsASwitchRequirement(const char* name);
int IsAMultilinkRequirement(const char* name);
int IsANonSwitchRequirement(const char* name);
int IsAStripedRequirement(const char* name);
int IsANotSharedAdapterRequirement(const _qmq_adapter_req* requirement);
int StepHasMultilinkRequirement(const _qmq_step* step);
int StepHasSwitchRequirement(const _qmq_step* step);
int StepHas_css0_or_sn_single_Requirement(const _qmq_step* step);

// --- Consumable and floating resources -----------------------------------------------------------
// The cluster query (qm_query(3)); sets schedule_by_resources_list and sysprio_threshold.
ConsumResList* GetClusterFloatingResources();
ConsumResList* GetMachineConsumableResources(QmMachine* machine);
void TotalHostListConsumableResources();
QmResource* GetMachineConsResByName(QmMachine* machine, const char* name);
CONSUM_RES* locate_consum_res_rec(const char* name, const ConsumResList* list);
CONSUM_RES* is_a_floating_resource(const char* name);
void CreateNodeConsResRequirements(const _qmq_step* step, RequiredResList** node_list);
void CreateTaskConsResRequirements(const _qmq_step* step, const RequiredResList* node_list,
                                   RequiredResList** floating_list, RequiredResList** task_list);
int MinRequiredInitiators(const _qmq_step* step);
void FreeRequiredResList(RequiredResList* list);
// 1 the machine lacks a node requirement (text: "name(amount)" of the first), 0 all met or none,
// -1 for a null machine or a requirement without name or amount.
int MachineNodeResRequirementCheck(QmMachine* machine, const RequiredResList* node_list, std::string* text);
// 1 the machine's consumables hold the task requirements for the node's tasks per machine, 0 not
// (one line appended to messages). A null step, node or machine ends the command.
int MachineResRequirementCheck(_qmq_step* step, _qmq_node* node, QmMachine* machine, const RequiredResList* task_list,
                               const ConsumResList* consumables, int node_index, std::vector<std::string>* messages);
// The tasks the consumables can hold: the smallest available / amount; LLONG_MAX without a task
// list, 0 without consumables or when one is missing, -1 for an amount below 1.
long long TaskCountMachineConsumRes(const RequiredResList* task_list, const ConsumResList* consumables);
// The step-wide resource checks: 1 reported (the analysis of the step stops), 0 passed, -1 cannot
// decide.
int GlobalNodeResRequirementCheck(_qmq_step* step, const RequiredResList* node_list);
int FloatingResRequirementCheck(_qmq_step* step, const RequiredResList* floating_list, int m);
int BasicMachineResRequirementCheck(_qmq_step* step, const RequiredResList* task_list, int m);

// --- Machine, class and expression checks (1 reported, 0 passed, -1 cannot decide) --------------
int ExecDirectoryCheck(_qmq_step* step);
int ImageSizeCheck(_qmq_step* step);
int ClassGroupUserCheck(_qmq_step* step);
int StartExprCheck(_qmq_step* step);
int MaxTotalTasksChecks(_qmq_step* step);
int StartClassCheck(_qmq_step* step);
int SerialStepRequirementCheck(_qmq_step* step);
int ParallelStepRequirementCheck(_qmq_step* step);
int PVM3StepRequirementCheck(_qmq_step* step);
int MachineAvailabilityCheck(_qmq_step* step);
int CheckMachineForRQVLimit(_qmq_step* step);
// 1 the machine's paging space (and memory, by the cluster's vm_image_algorithm) holds the step's
// image size, 0 not, -1 for a null argument.
int ImageSizeRequirementIsOK(QmMachine* machine, const _qmq_step* step);
// 1 the class's START_CLASS rule allows it on the machine (also without a rule), 0 not, -1 under
// a scheduler other than gang and backfill or for a null argument.
int EvalStartClassExpr(const char* class_name, const QMQ_MACH_INFO* record);
// The step's requirements expression ("( 1 == 1 )" without a text), rewritten by
// ModifyMachineRequirement; null when it does not scan. The caller frees it (free_expr).
Expr* CreateStepRequirementExpr(const _qmq_step* step);
// A "Machine == machine.<name>" comparison turned into "(T)"; empty when the text has none.
std::string ModifyMachineRequirement(const char* text);
// An expression evaluated with the silent printer in force: 1 true, 0 false, -1 not evaluable.
int EvaluateQuietly(const Expr* expression, Context* c1, Context* c2, Context* c3);
// The START expression of the machine's configuration section; null without a section or START.
const Expr* MachineStartExpression(QmMachine* machine);
// Whether the step asks for machines of its own (node_usage not_shared).
bool StepIsNotShared(const _qmq_step* step);
// The blocking records of every machine for the step, taken over by a host list of its own: 0, or
// -1 for a missing step or class or a host-list machine the cluster does not report.
int CreateBlockingRecords(_qmq_step* step);

// --- Adapter requirement checks and task capacity -------------------------------------------------
int ComputeSwitchRequirements(const _qmq_step* step, REQ_SW_ADAPTER_INFO* info);
int StepHasStripedAdapterReq(const REQ_SW_ADAPTER_INFO* info);
int ComputeNonStripedAdapterRequirements(const REQ_SW_ADAPTER_INFO* info, REQ_SW_ADAPTER* adapter);
int ComputeStripedAdapterRequirements(const REQ_SW_ADAPTER_INFO* info, REQ_SW_ADAPTER* adapter);
int MachineCanMeetNonUserSpaceSwitchRequirement(const QMQ_MACH_INFO* record, const REQ_SW_ADAPTER* adapter, int fabric);
// The tasks the machine's free windows (memory: free rCxt blocks, with aggregate adapters only) on
// the fabric can hold; 2147483647 for no limit.
int TaskCountUserSpaceWindows(const QMQ_MACH_INFO* record, const REQ_SW_ADAPTER* adapter, int fabric);
int TaskCountUserSpaceMemory(const QMQ_MACH_INFO* record, const REQ_SW_ADAPTER* adapter, const _qmq_step* step,
                             int fabric);
int NetworkTypeNamesOK(const QMQ_MACH_INFO* record, const _qmq_step* step);
int AdapterRequirementCheck1(_qmq_step* step);
int AdapterRequirementCheck2(_qmq_step* step);
int AdapterRequirementCheck3(_qmq_step* step);

// --- Step state diagnostics and banners -----------------------------------------------------------
void ShowNonWaitingDiag(_qmq_step* step);
void ShowErrorDiag(_qmq_step* step);
void ShowDeferredDiag(_qmq_step* step);
int NegotiatorFlagCheck(_qmq_step* step);
void Print_QMQDS_SimpleBanner(const _qmq_step* step);
void Print_QMQDS_Banner(const _qmq_step* step, int sufficient);
// The lines that tell that the cluster or the host list has room for the step (286, 525 or 524,
// then 287).
void PrintSufficientResourcesLines();

// --- Reports of the placement ----------------------------------------------------------------------
// The fail reports over the fabrics the step's requirements concern, or over fabric zero alone.
void Print_QMQDS_NonBlockingFailReport(const _qmq_step* step);
void Print_QMQDS_BlockingFailReport(const _qmq_step* step);
void Print_QMQDS_NonBlockingFabricZeroFailReport(const _qmq_step* step);
void Print_QMQDS_BlockingFabricZeroFailReport(const _qmq_step* step);
// The fail reports of a striped step on one fabric, and the report of a fabric no host-list
// machine is connected to.
void Print_QMQDS_StripedNonBlockingFailReport(const _qmq_step* step, int fabric);
void Print_QMQDS_StripedBlockingFailReport(const _qmq_step* step, int fabric);
void Show_No_Connection_To_Fabric(const _qmq_step* step, int fabric);
// The success reports (all the basic one).
void Print_QMQDS_BasicSuccessReport(const _qmq_step* step);
void Print_QMQDS_NonBlockingSuccessReport(const _qmq_step* step);
void Print_QMQDS_BlockingSuccessReport(const _qmq_step* step);
void Print_QMQDS_StripedAnalysisSuccessReport(const _qmq_step* step);

// --- Pseudo-assignment ---------------------------------------------------------------------------
// The node's machine bit set: the count of its set bits; the first count set bits of node cleared
// in later_node.
int count_available_machine(const _qmq_node* node);
void remove_assigned_machines(const _qmq_node* node, _qmq_node* later_node, int count);
// The placement of the step's nodes (without a blocking factor) or of its tasks (with one) on the
// list's machines as the central manager would make it, using fabric (its virtual number) and
// the adapter summary (null: none); the lines of why machines fail go to the step's and nodes'
// message buffers of that fabric. 1 placed, 0 not, -1 cannot decide.
int PseudoAssignNonBlockingStep(_qmq_step* step, int fabric, const RequiredResList* node_list,
                                const RequiredResList* task_list, MachInfoList* machines, const REQ_SW_ADAPTER* adapter);
int PseudoAssignBlockingStep(_qmq_step* step, int fabric, const RequiredResList* node_list,
                             const RequiredResList* task_list, MachInfoList* machines, const REQ_SW_ADAPTER* adapter);
// The line of a blocking record's reason code for the machine (with its newline).
std::string BlockingReasonLine(const QMQ_MACH_INFO* record, const _qmq_step* step, int fabric);

// --- Reservations ---------------------------------------------------------------------------------
// One reservation of the cluster: its id and a copy of the central manager's reservation (owned).
struct QMQDS_RESERVATION {
  std::string id;
  Reservation* reservation = nullptr;
};
// The cluster's reservations in the central manager's order; null when there are none or the
// query failed.
extern std::vector<QMQDS_RESERVATION*>* global_vec_qmqds_reservation;
// 1 when steps bound to a reservation may run past its end (RESERVATION_CAN_BE_EXCEEDED).
extern int qmqds_reservation_can_be_exceeded;
// Reads the setting, then asks the central manager for every reservation: the records, or null
// (4071-301 and exit code 1 when the answer cannot be received).
std::vector<QMQDS_RESERVATION*>* GetAdvanceReservationInfo();
void FreeAdvanceReservationInfo(std::vector<QMQDS_RESERVATION*>* records);
QMQDS_RESERVATION* Find_QMQDS_RESERVATION(const char* id);
// 1 when both are given, the reservation is known and the user may use it; else 0.
int IsAllowedToUseReservationID(const char* id, const char* user);
// The first reservation of the machine's list that is known and ACTIVE or ACTIVE_SHARED (WAITING);
// a known record without its reservation is handed out as well (the tests answer -1 for it).
QMQDS_RESERVATION* MachineHasActiveReservation(QmMachine* machine);
QMQDS_RESERVATION* MachineHasWaitingReservation(QmMachine* machine);
// The machine tests: 1 passes, 0 fails (text = the machine's line), -1 a null argument, a record
// without its reservation or no clock. 1: an active not-shared reservation takes only its own
// steps; 2: a bound step ends before its active reservation does; 3: a step ends before a
// waiting reservation starts.
int MachinesReservationTest1(QmMachine* machine, const _qmq_step* step, std::string* text);
int MachinesReservationTest2(QmMachine* machine, const _qmq_step* step, std::string* text);
int MachinesReservationTest3(QmMachine* machine, const _qmq_step* step, std::string* text);
// The step's requested and bound reservation (1 reported, 0 passed, -1 cannot decide).
int BasicReservationCheck(_qmq_step* step);
// The machine tests over the host list: 0 when one machine passes them all, else 1 with every
// failing line reported (-1 when a test cannot decide).
int BasicReservationCheck2(_qmq_step* step);

// --- Step preparation ----------------------------------------------------------------------------
int Comp_QMQ_NODE(const void* a, const void* b);
_qmq_step* Set_QMQDS_MessageBuffers(_qmq_step* step);

#endif
