// The step analysis driver of qmq -s, the step state diagnostics and the analysis banners.
#include "QmqAnalysis.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <unordered_set>

#include "CmdUtil.h"
#include "QmqDriver.h"
#include "QmqListing.h"
#include "QmqLong.h"
#include "qm/ClientText.h"
#include "qm/Cluster.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Node.h"
#include "qm/Printer.h"
#include "qm/ProcId.h"
#include "qm/Query.h"
#include "qm/Specifications.h"
#include "qm/Step.h"
#include "qm/StepScheduleResult.h"

namespace {

// The mask decides how dprintfx is called: with kMessage a catalogue set and number stand before
// the default text, with kPlain the format follows directly. Changing the mask of a call means
// changing its arguments as well.
constexpr DebugMask kMessage = D_ALWAYS | D_NOHEADER | D_NLS;
constexpr DebugMask kPlain = D_ALWAYS | D_NOHEADER;

}  // namespace

// The fields asked of the central manager in gather_active_steps. The state, the job and step
// numbers and the schedd host are read from that answer to sort the active steps by schedd, so
// these have to stay in the list; the steps in full come from the schedds afterwards.
const int kActiveStepCodes[15] = {
    SpecJobStepList, SpecJobNumber,    SpecJobSubmitHost, SpecJobScheddHost,     SpecJobName,
    SpecJobQueueDate, SpecCredentialUserName, SpecStepNumber, SpecStepState,     SpecStepListSteps,
    SpecStepVarsClass, SpecStepFlags,  SpecStepMode,      SpecStepMachineNames, SpecStepPreemptingStepId,
};

namespace {

// The jobs of an answer, from the first on.
std::vector<Job*> jobs_of(QmQueryJobs& query, Job* first, int count) {
  // getObjs delivers the first object and nextObj the following ones. The walk stops at the
  // announced count or at the first null, and a null first job gives an empty list. The pointers
  // still belong to the query.
  std::vector<Job*> jobs;
  for (Job* job = first; job != nullptr && static_cast<int>(jobs.size()) < count; job = query.nextObj()) {
    jobs.push_back(job);
  }
  return jobs;
}

// The negotiator flag bits that tell the central manager held the step back.
constexpr unsigned int kNegotiatorMarks[] = {0x80000000u, 0x40000000u, 0x20000000u, 0x2000000u,
                                             0x1c002000u, 0xf00u,      0xe0u};

// The query objects of one run: the objects they received stay until the analysis ends.
std::vector<std::unique_ptr<QmQuery>> run_queries;

// The analysis ends the command: what it built goes back first.
[[noreturn]] void end_command(int code) {
  EndAnalysis();
  exit(code);
}

void status_line(const _qmq_step* step) {
  std::string name = GetStepStatus(step->state, step->flags, 1, nullptr, nullptr, step->preempt_reason);
  dprintfx(kMessage, 0, 14, 176, "The status of job step is : %1$s\n", name.c_str());
}

// Does not return, as end_command exits with 1. The callers go on without a return of their own
// and rely on that.
void receive_error(const char* daemon, const char* host) {
  dprintfx(kMessage, 0, 15, 112, "%1$s: 4071-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
           MyName, daemon, host != nullptr ? host : "");
  end_command(1);
}

void no_job_status() {
  // Finding no jobs is not treated as an error: the command ends here with status 0.
  dprintfx(kMessage, 0, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
  end_command(0);
}

template <class Query>
Query* new_query() {
  auto query = std::make_unique<Query>();
  Query* made = query.get();
  // run_queries owns the query and the caller gets a plain pointer, which stays valid until
  // EndAnalysis empties the list. Callers must not delete it.
  run_queries.push_back(std::move(query));
  return made;
}

std::string step_id_of(const _qmq_step* step) {
  // The ids collected from the central manager are later compared as text with those built from
  // the schedds' answers, so both sides have to go through this function.
  PROC_ID id{step->job_number, step->step_number, const_cast<char*>(step->schedd_host.c_str())};
  return procId_to_procName(&id);
}

// A. 1: the scheduler flags.
void set_scheduler_flags() {
  // All three are cleared first, so with no cluster object, or with another scheduler type, none
  // is set; the class and task limit checks and the API note are then skipped.
  scheduler_is_gang = scheduler_is_backfill = scheduler_is_api = 0;
  QmCluster* cluster = QmConfig::this_cluster;
  if (cluster == nullptr) return;
  switch (cluster->scheduler_type()) {
    case GANG: scheduler_is_gang = 1; break;
    case BACKFILL: scheduler_is_backfill = 1; break;
    case API: scheduler_is_api = 1; break;
    default: break;
  }
}

// A. 2: the active steps the central manager knows, by schedd.
void gather_active_steps() {
  auto* query = new_query<QmQueryJobs>();
  query->setRequest(QM_QUERY_ALL, nullptr, 0, 0);
  for (int code : kActiveStepCodes) query->addWantedCode(code);
  int count = 0, err = 0;
  Job* job = query->getObjs(QM_QUERY_CM, activeCM, &count, &err);
  // A null job has two meanings: a negative code other than QM_QUERY_NO_OBJECTS is a failed
  // transfer and ends with 1, anything else is an empty answer and ends with 0 on the next line.
  if (job == nullptr && err < 0 && err != QM_QUERY_NO_OBJECTS) receive_error(kNegotiatorName, query->cmHost());
  if (job == nullptr || err == QM_QUERY_NO_OBJECTS || count == 0) no_job_status();
  AddActiveStepsToScheddMachines(jobs_of(*query, job, count));
  // By now just ids and host names have been taken over, so these jobs can go back at once. The
  // jobs from the schedds are kept instead, because step records made from them live on in
  // global_active_jobsteps.
  query->freeObjs();
}

// A. 3: the active steps in full, from the schedds that hold them.
void take_active_steps_from_schedds() {
  for (QMQ_SCHEDD_MACHINE* schedd : qmq_schedd_machines) {
    auto* query = new_query<QmQueryJobs>();
    query->setRequest(QM_QUERY_ALL, nullptr, 0, 0);
    int count = 0, err = 0;
    // The default printer is swapped for this one call, so that what the library prints while
    // talking to a schedd stays hidden. It is put back before the result is tested; otherwise the
    // text of receive_error would be lost too.
    if (silent_printer != nullptr) Printer::setDefPrinter(silent_printer);
    Job* job = query->getObjs(QM_QUERY_SCHEDD, schedd->name.c_str(), &count, &err);
    if (stdout_printer != nullptr) Printer::setDefPrinter(stdout_printer);
    if (job == nullptr && err < 0 && err != QM_QUERY_NO_OBJECTS) receive_error(kScheddName, schedd->name.c_str());
    // A schedd that answers with no objects is not an error: the job list is empty and nothing is
    // added for it.
    TakeActiveStepsOfSchedd(jobs_of(*query, job, count), *schedd);
  }
  // The step ids have served their purpose as the filter in TakeActiveStepsOfSchedd. The vector is
  // cleared after the deletes so that no pointer to a deleted entry remains in it.
  for (QMQ_SCHEDD_MACHINE* schedd : qmq_schedd_machines) {
    delete schedd->step_ids;
    delete schedd;
  }
  qmq_schedd_machines.clear();
}

// A. 5 - 10: the machines and their records.
void build_machine_model() {
  auto* query = new_query<QmQueryMachines>();
  if (query->setRequest(QM_QUERY_ALL, nullptr, 0, 0) < 0) InternalErrors();
  int count = 0, err = 0;
  Machine* first = query->getObjs(QM_QUERY_CM, activeCM, &count, &err);
  if (first == nullptr && err < 0 && err != QM_QUERY_NO_OBJECTS) receive_error(kNegotiatorName, query->cmHost());
  // Unlike an empty job list, an empty machine list is an error: without machines there is nothing
  // to compare a step with, and the command ends with 1.
  if (first == nullptr || count == 0) {
    dprintfx(kMessage, 0, 7, 33, "%1$s: 4071-177 Unable to obtain machine status information from the central manager.\n",
             MyName);
    end_command(1);
  }
  std::vector<Machine*> machines;
  for (Machine* machine = first; machine != nullptr && static_cast<int>(machines.size()) < count;
       machine = query->nextObj()) {
    machines.push_back(machine);
  }
  BuildMachineRecords(machines);
}

// B. 9: the step-wide checks in their order; the answer of the first that does not pass (0 when
// all pass). -1 has been given the error diagnosis.
int step_wide_checks(_qmq_step* step, const RequiredResList* node_list, const RequiredResList* floating_list,
                     const RequiredResList* task_list) {
  // Worked out once, since both the floating resource check and the machine resource check need
  // it.
  const int m = MinRequiredInitiators(step);
  const bool switches = StepHasSwitchRequirement(step) != 0;
  const bool limits = scheduler_is_gang || scheduler_is_backfill;
  // The order of this list is the order of the diagnosis: the first check that objects decides
  // what the user reads. The entries run when they are called below and capture by reference, so
  // they must not outlive this function.
  const std::function<int()> checks[] = {
      [&] { return GlobalNodeResRequirementCheck(step, node_list); },
      [&] { return FloatingResRequirementCheck(step, floating_list, m); },
      [&] { return ExecDirectoryCheck(step); },
      [&] { return ImageSizeCheck(step); },
      [&] { return BasicReservationCheck(step); },
      [&] { return BasicReservationCheck2(step); },
      [&] { return BasicMachineResRequirementCheck(step, task_list, m); },
      [&] { return AdapterRequirementCheck1(step); },
      [&] { return AdapterRequirementCheck2(step); },
      [&] { return switches ? AdapterRequirementCheck3(step) : 0; },
      [&] { return ClassGroupUserCheck(step); },
      [&] { return StartExprCheck(step); },
      [&] { return limits ? MaxTotalTasksChecks(step) : 0; },
      [&] { return limits ? StartClassCheck(step) : 0; },
      [&] {
        // 1 and 2 select the parallel and the PVM3 check; any other value is handled as a serial
        // step.
        switch (step->step_type) {
          case 1: return ParallelStepRequirementCheck(step);
          case 2: return PVM3StepRequirementCheck(step);
          default: return SerialStepRequirementCheck(step);
        }
      },
      [&] { return MachineAvailabilityCheck(step); },
      [&] { return CheckMachineForRQVLimit(step); },
  };
  for (const std::function<int()>& check : checks) {
    // 0 moves on to the next check; any other answer ends the loop, so at most one check has
    // objected when this returns.
    const int answer = check();
    if (answer == -1) ShowErrorDiag(step);
    if (answer != 0) return answer;
  }
  return 0;
}

// B. 10 - 12: the placement of a step that passed every check, with its reports.
class Placement {
 public:
  // An empty blocking value and "UNSPECIFIED" both mean that there is none.
  // Set_QMQDS_MessageBuffers makes the same test to choose which buffers exist, so the two
  // conditions have to change together.
  Placement(_qmq_step* step, const RequiredResList* node_list, const RequiredResList* task_list)
      : step_(step), node_list_(node_list), task_list_(task_list),
        blocking_(!step->blocking.empty() && step->blocking != "UNSPECIFIED") {}

  // Gives 1 when the step fits, 0 when it does not and -1 after an error. The requirements choose
  // the path: no switch or multilink need takes one assignment over all candidate machines, the
  // css0 or sn_single case is held to fabric zero, and the rest try the fabrics in turn.
  int run() {
    if (blocking_ && !blocking_records()) return -1;
    if (!StepHasSwitchRequirement(step_) && !StepHasMultilinkRequirement(step_)) {
      // Without such adapter needs the fabric has no part in the choice, so the full machine list
      // is used with index 0 and no adapter.
      const int r = assign(hostlist_machines, 0, nullptr);
      if (r == 1) success();
      if (r == 0) fail();
      return r;
    }
    REQ_SW_ADAPTER_INFO info;
    REQ_SW_ADAPTER adapter;
    if (ComputeSwitchRequirements(step_, &info) == -1) return error();
    const bool striped = StepHasStripedAdapterReq(&info) != 0;
    ComputeNonStripedAdapterRequirements(&info, &adapter);
    // The flag is a global that analyse_step sets for each step before the placement starts; a
    // stale value would send the step down the wrong path.
    if (has_pre_zephan_css0_or_sn_single_requirement == 1) return fabric_zero(&adapter);
    int r = 0;
    // One fitting fabric is enough here. With three fabrics, if 0 has no machines, 1 answers 0 and
    // 2 answers 1, the loop ends with r at 1. If no fabric has machines, r keeps its initial 0 and
    // the step is reported as not fitting.
    for (int i = 0; i < cluster_swf_count && r != 1; ++i) {
      if (!fabric_has_machines(i)) continue;
      r = assign(fabric_list(i), i, &adapter);
      if (r == -1) return -1;
    }
    if (r == 0) {
      fail();
      return 0;
    }
    // Fitting one fabric settles the matter unless the step is striped and the cluster has
    // aggregate adapters; then the result so far is provisional and striped_pass decides.
    if (!striped || !has_aggregate_adapters) {
      success();
      return 1;
    }
    return striped_pass(&info);
  }

 private:
  // -1 has been given the error diagnosis.
  int error() {
    // Printing and returning -1 together lets a caller write "return error()", and keeps the
    // diagnosis to one place per failure.
    ShowErrorDiag(step_);
    return -1;
  }

  bool blocking_records() {
    if (CreateBlockingRecords(step_) == -1 || Update_hostlist_fabricn_hostlist_machines() == -1) {
      ShowErrorDiag(step_);
      return false;
    }
    return true;
  }

  // One assignment on the list; -1 has been given the error diagnosis.
  int assign(MachInfoList* list, int fabric, const REQ_SW_ADAPTER* adapter) {
    int r = 0;
    if (blocking_) {
      // Rebuilt before each attempt, so that a trial on one fabric does not start from the records
      // of the trial before it.
      if (!blocking_records()) return -1;
      r = PseudoAssignBlockingStep(step_, fabric, node_list_, task_list_, list, adapter);
    } else {
      r = PseudoAssignNonBlockingStep(step_, fabric, node_list_, task_list_, list, adapter);
    }
    return r == -1 ? error() : r;
  }

  void success() {
    if (blocking_) {
      Print_QMQDS_BlockingSuccessReport(step_);
    } else {
      Print_QMQDS_NonBlockingSuccessReport(step_);
    }
  }

  void fail() {
    if (blocking_) {
      Print_QMQDS_BlockingFailReport(step_);
    } else {
      Print_QMQDS_NonBlockingFailReport(step_);
    }
  }

  static MachInfoList* fabric_list(int fabric) {
    // The list may not exist and the index may be out of range; both give null, which
    // fabric_has_machines treats like an empty list. The callers test with it before they assign.
    if (fabricn_hostlist_machines == nullptr || fabric < 0 ||
        fabric >= static_cast<int>(fabricn_hostlist_machines->size())) {
      return nullptr;
    }
    return (*fabricn_hostlist_machines)[fabric];
  }

  static bool fabric_has_machines(int fabric) {
    const MachInfoList* list = fabric_list(fabric);
    return list != nullptr && !list->empty();
  }

  // A user-space css0 or sn_single requirement without aggregate adapters: fabric zero only.
  int fabric_zero(const REQ_SW_ADAPTER* adapter) {
    const int f = Virtual_NID(0);
    if (f < 0) {
      ShowErrorDiag(step_);
      return 0;
    }
    if (!fabric_has_machines(f)) {
      // The text speaks of fabric number 0, while the lists are indexed by f, the position that
      // Virtual_NID gives for it. The type has to be unsigned long long to match %1$llu.
      const unsigned long long zero = 0;
      dprintfx(kMessage, 0, 14, 742,
               "Job step has adapter network requirements for switch fabric number %1$llu that can not be satisfied.\n",
               zero);
      if (Host_List != nullptr) {
        dprintfx(kMessage, 0, 14, 743, "No machine in the specified host list is connected to switch fabric number %1$llu:\n",
                 zero);
      } else {
        dprintfx(kMessage, 0, 14, 744, "No machine in the Quarrymill cluster is connected to switch fabric number %1$llu:\n",
                 zero);
      }
      return 0;
    }
    const int r = assign(fabric_list(f), f, adapter);
    if (r == 1) success();
    if (r == 0) {
      if (blocking_) {
        Print_QMQDS_BlockingFabricZeroFailReport(step_);
      } else {
        Print_QMQDS_NonBlockingFabricZeroFailReport(step_);
      }
    }
    return r;
  }

  // With aggregate adapters a striped step must fit every fabric.
  int striped_pass(const REQ_SW_ADAPTER_INFO* info) {
    REQ_SW_ADAPTER adapter;
    ComputeStripedAdapterRequirements(info, &adapter);
    // The first pass may have left messages in the step's buffers. They are renewed so that the
    // striped reports speak of this pass alone.
    Set_QMQDS_MessageBuffers(step_);
    // The reverse of the loop in run(): one fabric without machines, or one that refuses the step,
    // is enough to fail, and success is reported only after the last fabric has accepted.
    for (int i = 0; i < cluster_swf_count; ++i) {
      if (!fabric_has_machines(i)) {
        Show_No_Connection_To_Fabric(step_, i);
        return 0;
      }
      const int r = assign(fabric_list(i), i, &adapter);
      if (r == -1) return -1;
      if (r == 0) {
        if (blocking_) {
          Print_QMQDS_StripedBlockingFailReport(step_, i);
        } else {
          Print_QMQDS_StripedNonBlockingFailReport(step_, i);
        }
        return 0;
      }
    }
    Print_QMQDS_StripedAnalysisSuccessReport(step_);
    return 1;
  }

  _qmq_step* step_;
  const RequiredResList* node_list_;
  const RequiredResList* task_list_;
  bool blocking_;
};

// B. 9 - 12: the checks, then the placement.
int check_and_place(_qmq_step* step, const RequiredResList* node_list, const RequiredResList* floating_list,
                    const RequiredResList* task_list) {
  const int r = step_wide_checks(step, node_list, floating_list, task_list);
  if (r != 0) return r;
  return Placement(step, node_list, task_list).run();
}

// B: one named step.
void analyse_step(_qmq_step* step, Job* job) {
  DisplayStepLong(4, step, 4, job);
  // The three waiting states go on. Deferred steps are answered separately below, so what follows
  // deals with idle and not-queued steps.
  if (step->state != Step::IDLE && step->state != Step::DEFERRED && step->state != Step::NOTQUEUED) {
    ShowNonWaitingDiag(step);
    return;
  }
  if (step->state == Step::DEFERRED) {
    ShowDeferredDiag(step);
    return;
  }
  // This is a note and not a stop: the analysis still runs under an external scheduler.
  if (scheduler_is_api) {
    NewLine();
    dprintfx(kMessage, 0, 14, 683,
             "The configuration keyword SCHEDULER_TYPE is set to API. qmq -s analysis may not be able to provide valid "
             "diagnostic information when an External Scheduler is used.\n");
    NewLine();
  }
  // 1 means that the central manager's own reason has been printed, and the local analysis is then
  // skipped; 0 means that it gave none.
  int r = NegotiatorFlagCheck(step);
  if (r == -1) ShowErrorDiag(step);
  if (r == 0) {
    // Placement::run reads this global. Aggregate adapters force it to 0, so the fabric-zero path
    // is taken only in clusters without them.
    has_pre_zephan_css0_or_sn_single_requirement = has_aggregate_adapters ? 0 : StepHas_css0_or_sn_single_Requirement(step);
    // The threshold itself still passes: with a threshold of 100, a value of 99 stops here and 100
    // goes on.
    if (step->q_sysprio < sysprio_threshold) {
      Print_QMQDS_SimpleBanner(step);
      dprintfx(kMessage, 0, 14, 636,
               "The job step can not be run because its q_sysprio value is below %1$d, the threshold specified by the "
               "SYSPRIO_THRESHOLD_TO_IGNORE_STEP keyword.\n",
               sysprio_threshold);
      // 1 records that a reason and its banner have been printed, so the closing message below
      // does not print the banner again.
      r = 1;
    } else if ((StepHasSwitchRequirement(step) || StepHasMultilinkRequirement(step)) && cluster_swf_count == 0) {
      Print_QMQDS_Banner(step, 0);
      NewLine();
      dprintfx(kMessage, 0, 14, 400,
               "Job step has switch adapter requirements. However, switch adapters are not defined on any target "
               "machines.\n");
      r = 1;
    } else {
      // Must follow the building of the machine model, because the number of buffers comes from
      // cluster_swf_count, and must precede the checks and reports of this step.
      Set_QMQDS_MessageBuffers(step);
      if (step->nodes.size() > 1) {
        // qsort moves the pointers in the vector, not the nodes. Comp_QMQ_NODE puts the node with
        // the most initiators first.
        qsort(step->nodes.data(), step->nodes.size(), sizeof(_qmq_node*), Comp_QMQ_NODE);
      }
      RequiredResList* node_list = nullptr;
      RequiredResList* floating_list = nullptr;
      RequiredResList* task_list = nullptr;
      CreateNodeConsResRequirements(step, &node_list);
      // The node list is an input here, so it has to be created first. All three lists belong to
      // this function and are released below whatever the result.
      CreateTaskConsResRequirements(step, node_list, &floating_list, &task_list);
      r = check_and_place(step, node_list, floating_list, task_list);
      FreeRequiredResList(node_list);
      FreeRequiredResList(floating_list);
      FreeRequiredResList(task_list);
    }
  }
  // B. 13: the central manager's own message on the step.
  if ((r == 0 || r == 1) && step->step != nullptr && step->step->message.length() > 0) {
    // A 1 from the flag check, the priority test or the missing-adapter test has already come with
    // a banner; at -1 the message is left out altogether.
    if (r == 0) Print_QMQDS_SimpleBanner(step);
    // The message is passed as a value for "%s" and not as the format, so a percent sign in it is
    // printed as it stands.
    dprintfx(kPlain, 0, "%s", step->step->message.chars());
  }
}

}  // namespace

void AddActiveStepsToScheddMachines(const std::vector<Job*>& jobs) {
  for (Job* job : jobs) {
    _qmq_job* record = Create_QMQ_JOB(job);
    if (record == nullptr) continue;
    for (_qmq_step* step : record->steps) {
      // A null entry ends the list of steps, hence a break and not a continue. The other walks
      // over record->steps follow the same rule.
      if (step == nullptr) break;
      // These are the states taken as active; a step in any other state is left out of the schedd
      // lists.
      if (step->state == Step::PENDING || step->state == Step::STARTING || step->state == Step::RUNNING ||
          step->state == Step::RESUME_PENDING) {
        AddStepTo_QMQ_ScheddMachines(step_id_of(step).c_str(), record->schedd_host.c_str());
      }
    }
    // Releasing a record takes two steps: Free_QMQ_JOB gives back what it holds and delete the
    // record itself.
    Free_QMQ_JOB(record);
    delete record;
  }
}

void TakeActiveStepsOfSchedd(const std::vector<Job*>& jobs, const QMQ_SCHEDD_MACHINE& schedd) {
  // The schedd's active step ids, each once (a schedd may hold many).
  std::unordered_set<std::string> wanted(schedd.step_ids->begin(), schedd.step_ids->end());
  for (Job* job : jobs) {
    _qmq_job* record = Create_QMQ_JOB(job);
    if (record == nullptr) continue;
    for (_qmq_step*& step : record->steps) {
      if (step == nullptr) break;
      std::string id = step_id_of(step);
      // The schedd was asked for all its jobs, so its answer can hold steps that are not active;
      // those stay with the record and are freed with it.
      if (wanted.count(id) == 0) continue;
      global_active_jobsteps.push_back(new QMQ_ACTIVE_JOBSTEP{id, record->owner, step});
      // The job record is deleted at the end of this pass, so the surviving step must not keep its
      // pointer to it.
      step->job = nullptr;
      step = nullptr;  // the step record is the active list's now
    }
    Free_QMQ_JOB(record);
    delete record;
  }
}

void BuildMachineRecords(const std::vector<QmMachine*>& machines) {
  has_aggregate_adapters = 0;
  for (QmMachine* machine : machines) {
    if (MachineHasAggegateAdapter(machine)) {
      // One machine with such an adapter is enough to set the flag for the whole cluster.
      has_aggregate_adapters = 1;
      break;
    }
  }
  use_rcxt_blocks_for_adapter_memory = Use_rCxt_Blocks_For_Adapter_Memory();
  cluster_swf_count = 0;
  std::vector<unsigned long long> ids;
  for (QmMachine* machine : machines) {
    Create_Machine_Virtual_To_Real_Network_ID(machine, &ids);
    if (!ids.empty()) Add_To_Cluster_Virt_To_Real_Network_ID(ids);
  }
  // The count can be taken only now, after each machine has added its network ids. It then sizes
  // the message buffers and bounds the fabric loops of the placement.
  cluster_swf_count = static_cast<int>(cluster_virt_to_real_network_id.size());
  // A second pass over the machines, so that the list of fabrics and its count are complete before
  // the first record is made.
  for (QmMachine* machine : machines) {
    // A machine arrives without its section and its consumable resources: the command's own
    // configuration gives them (with nothing in use).
    if (machine->machine_config() == nullptr) machine->init(string(machine->name()));
    QMQ_MACH_INFO* record = AppendClusterMachine(machine);
    record->consumables = GetMachineConsumableResources(machine);
    record->switch_adapters = GetSwitchAdapterInfo(machine);
    record->multilink_adapters = GetMultilinkAdapterInfo(machine);
    record->non_switch_adapters = GetNonSwitchAdapterInfo(machine);
  }
  // These two take no machine as an argument: they work on the records appended above, so they
  // have to wait until the loop is done.
  AddActiveJobStepsInfoToMachines();
  ComputeConfigAvailableInitiators();
}

void BuildHostListLists() {
  // Comes first because it sets hostlist_machines, the candidate list for the rest of the
  // analysis.
  BuildHostListMachines();
  cluster_switch_req_names = GetClusterSwitchReqNames();
  cluster_multilink_req_names = GetClusterMultilinkReqNames();
  cluster_non_switch_req_names = GetClusterNonSwitchReqNames();
  GetHostListConnectivityInfo();
  TotalHostListConsumableResources();
  global_vec_qmqds_reservation = GetAdvanceReservationInfo();
}

std::string procId_to_procName(const PROC_ID* id) {
  if (id == nullptr || id->host_name == nullptr) return std::string();
  // The form is host.job.step: host c1, job 12 and step 0 give "c1.12.0". A missing id or host
  // gives an empty string instead.
  return std::string(id->host_name) + "." + std::to_string(id->job_number) + "." + std::to_string(id->step_number);
}

void AbortQuery() {
  dprintfx(kMessage, 0, 14, 575, "%1$s: 4071-281 This operation did not terminate normally since a severe error had been detected.\n",
           MyName);
  end_command(1);
}

void BuildHostListMachines() {
  if (Host_List == nullptr) {
    // Without a host list the candidates are the cluster's machines themselves, not a copy. The
    // pointer then refers to a global, so clean-up must not delete it as it would the list made
    // below.
    hostlist_machines = &cluster_all_machines;
    return;
  }
  auto* list = new MachInfoList;
  for (int i = 0; i < Host_List_len && Host_List[i] != nullptr; ++i) {
    QMQ_MACH_INFO* record = find_qmq_mach_info(Host_List[i], &cluster_all_machines);
    if (record == nullptr) {
      dprintfx(kMessage, 0, 14, 577, "%1$s: 4071-425 Machine \"%2$s\" specified in the host list is not known to the Central Manager. Ignored.\n",
               MyName, Host_List[i]);
      continue;
    }
    // A host named twice is entered once, so its resources are not counted double.
    if (find_qmq_mach_info(Host_List[i], list) != nullptr) continue;
    // A copy is needed because the index differs between the lists: hosts c7 and c2 get 0 and 1
    // here, while the cluster's own records keep their positions.
    auto* copy = new QMQ_MACH_INFO(*record);
    copy->index = static_cast<int>(list->size());
    list->push_back(copy);
  }
  // Stored before the test for an empty list, because AbortQuery ends through EndAnalysis and the
  // list has to be reachable from there.
  hostlist_machines = list;
  if (list->empty()) {
    dprintfx(kMessage, 0, 14, 578, "%1$s: 4071-426 None of the machines in the specified host list is known to the Central Manager.\n",
             MyName);
    AbortQuery();
  }
}

// The order matters: the central manager names the active steps, the schedds deliver them in full,
// the machine records are built with those steps known, and the host list is then picked from the
// finished records.
void SetUpAnalysisModel() {
  set_scheduler_flags();
  gather_active_steps();
  take_active_steps_from_schedds();
  cluster_floating_resources = GetClusterFloatingResources();
  build_machine_model();
  BuildHostListLists();
}

void EndAnalysis() {
  // The model goes first, because its records can still point at objects that the queries hold;
  // freeing the queries earlier would leave those pointers dangling.
  ClearAnalysisModel();
  for (std::unique_ptr<QmQuery>& made : run_queries) made->freeObjs();
  run_queries.clear();
}

void Process_QMQDS_Query(char** job_ids, int job_count, char** step_ids, int step_count) {
  // The model describes the whole cluster and is built once, before the named jobs are fetched;
  // each step is then judged against it.
  SetUpAnalysisModel();

  auto* query = new_query<QmQueryJobs>();
  if (job_count > 0) query->setRequest(QM_QUERY_JOBID, job_ids, 0, 0);
  if (step_count > 0) query->setRequest(QM_QUERY_STEPID, step_ids, 0, 0);
  query->setOptions(query->options() | 0x1);
  int count = 0, err = 0;
  Job* job = query->getObjs(QM_QUERY_CM, activeCM, &count, &err);
  if (job == nullptr && err < 0 && err != QM_QUERY_NO_OBJECTS) receive_error(kNegotiatorName, query->cmHost());
  if (job == nullptr || err == QM_QUERY_NO_OBJECTS || count == 0) no_job_status();
  for (int j = 0; j < count && job != nullptr; ++j, job = query->nextObj()) {
    _qmq_job* record = Create_QMQ_JOB(job);
    if (record == nullptr) continue;
    for (_qmq_step* step : record->steps) {
      if (step == nullptr) break;
      analyse_step(step, job);
    }
    Free_QMQ_JOB(record);
    delete record;
  }
  // Needed for the normal return alone; the branches that exit early have already done this
  // through end_command.
  EndAnalysis();
}

// --- Step state diagnostics ----------------------------------------------------------------------

void ShowNonWaitingDiag(_qmq_step* step) {
  if (step == nullptr) return;
  Print_QMQDS_SimpleBanner(step);
  status_line(step);
  dprintfx(kMessage, 0, 14, 177,
           "Since job step status is not Idle, Not Queued, or Deferred, no attempt has been made to determine why this "
           "job step has not been started.\n");
}

void ShowErrorDiag(_qmq_step* step) {
  if (step == nullptr) return;
  Print_QMQDS_SimpleBanner(step);
  status_line(step);
  dprintfx(kMessage, 0, 14, 178, "The qmq command is unable to determine the reason why this job step is in this state.\n");
}

void ShowDeferredDiag(_qmq_step* step) {
  if (step == nullptr) return;
  Print_QMQDS_SimpleBanner(step);
  status_line(step);
  // 0 means that no hold time was given. A time that has already passed no longer explains the
  // state, so it leads to the "unable to determine" text as well.
  if (step->hold_until > 0 && step->hold_until > time(nullptr)) {
    dprintfx(kMessage, 0, 14, 180, "The job is being held until %1$s\n", NLS_Time_r(step->hold_until).c_str());
  } else {
    dprintfx(kMessage, 0, 14, 178, "The qmq command is unable to determine the reason why this job step is in this state.\n");
  }
}

int NegotiatorFlagCheck(_qmq_step* step) {
  if (step == nullptr) return -1;
  const unsigned int flags = step->step != nullptr ? step->step->flags : 0;
  bool marked = false;
  // A mask with several bits counts as soon as one of them is set: flags of 0x100 match 0xf00.
  for (unsigned int bit : kNegotiatorMarks) marked = marked || (flags & bit) != 0;
  const Vector<string>* waits = step->preempt_wait_list;
  const bool waiting = waits != nullptr && waits->size() > 0;
  // Returning here leaves nothing printed, so the caller can go on to its own analysis and banner.
  if (!marked && !waiting) return 0;
  Print_QMQDS_SimpleBanner(step);
  status_line(step);
  char* message = step->step != nullptr ? GetNegotiatorMessage(step->step) : nullptr;
  // A message made of a lone newline counts as none, so the list of steps being waited for can
  // still be shown.
  if (message != nullptr && strcmp(message, "\n") != 0) {
    dprintfx(kPlain, 0, "%s", message);
    // step->step needs no test here: without it message would be null and this branch would not be
    // reached.
    if ((flags & Step::UNRESOLVED_DEPENDENCY) != 0 && step->step->dependency.length() > 0) {
      dprintfx(kMessage, 0, 14, 184, "The following dependency expression is associated with this job step: %1$s\n",
               step->step->dependency.chars());
    }
    free(message);
    return 1;
  }
  // Covers the lone-newline message; for a null pointer free does nothing.
  free(message);
  if (waiting) {
    dprintfx(kMessage, 0, 14, 624,
             "This job step is scheduled to run but is waiting for the following job steps to be preempted:\n");
    for (int i = 0; i < waits->size(); ++i) dprintfx(kPlain, 0, "\t%s\n", (*waits)[i].chars());
  }
  // Still 1 when neither a message nor a wait list was printed: the status line has been shown and
  // the step counts as answered.
  return 1;
}

// --- Banners --------------------------------------------------------------------------------------

void Print_QMQDS_SimpleBanner(const _qmq_step* step) {
  if (step == nullptr) return;
  NewLine();
  dprintfx(kMessage, 0, 14, 574, "==================== EVALUATIONS FOR JOB STEP %1$s.%2$d.%3$d ====================\n\n",
           step->schedd_host.c_str(), step->job_number, step->step_number);
}

void PrintSufficientResourcesLines() {
  if (Host_List == nullptr) {
    dprintfx(kMessage, 0, 14, 286, "This Quarrymill cluster has sufficient resources to run this job step.\n");
  } else if (Host_List_len == 1) {
    dprintfx(kMessage, 0, 14, 525, "The machine in the specified host list has sufficient resources to run this job step.\n");
  } else {
    dprintfx(kMessage, 0, 14, 524, "The machines in the specified host list have sufficient resources to run this job step.\n");
  }
  dprintfx(kMessage, 0, 14, 287,
           "Dynamic constraints and other scheduling requirements may prevent the job step from running at the present "
           "time.\n");
}

void Print_QMQDS_Banner(const _qmq_step* step, int sufficient) {
  if (step == nullptr) return;
  Print_QMQDS_SimpleBanner(step);
  dprintfx(kMessage, 0, 14, 285, "SUMMARY\n");
  NewLine();
  std::string report;
  // The report is copied into a local string in the same statement, because the object that
  // getReport returns may be gone at its end.
  if (step->schedule_result != nullptr) report = step->schedule_result->getReport().chars();
  if (!report.empty()) dprintfx(kPlain, 0, "%s\n", report.c_str());
  // A report from the scheduler outweighs the argument: the "sufficient" wording needs both a
  // nonzero value and an empty report.
  if (sufficient != 0 && report.empty()) {
    PrintSufficientResourcesLines();
  } else if (Host_List == nullptr) {
    dprintfx(kMessage, 0, 14, 288,
             "This Quarrymill cluster does not have sufficient resources at the present time to run this job step.\n");
  } else if (Host_List_len == 1) {
    dprintfx(kMessage, 0, 14, 536,
             "The machine in the specified host list does not have sufficient resources to run this job step.\n");
  } else {
    dprintfx(kMessage, 0, 14, 535,
             "The machines in the specified host list do not have sufficient resources to run this job step.\n");
  }
  NewLine();
  dprintfx(kMessage, 0, 14, 289, "ANALYSIS\n");
  NewLine();
  dprintfx(kMessage, 0, 14, 290, "Basic Requirements :\n");
  NewLine();
  if (!step->class_name.empty()) dprintfx(kMessage, 0, 14, 291, "   Class : %1$s\n", step->class_name.c_str());
  if (!step->nodes.empty()) {
    // The first node stands for the step here; the requirements of further nodes are not shown.
    const char* requirements = step->nodes[0] != nullptr ? step->nodes[0]->requirements.c_str() : "";
    dprintfx(kMessage, 0, 14, 292, "   Machine : %1$s\n", requirements);
  }
  if (!step->adapter_reqs.empty()) {
    std::string adapters = FormatAdapterReqList(step->adapter_reqs.data(), step->adapter_req_count);
    dprintfx(kMessage, 0, 14, 293, "   Network/Adapter : %1$s\n", adapters.c_str());
  }
  // The text is handed over as an allocated string that is freed after printing; null means that
  // there is nothing to show.
  if (char* resources = step_consumable_resource_requirements(step)) {
    dprintfx(kMessage, 0, 14, 374, "   Consumable Resource : %1$s\n", resources);
    free(resources);
  }
}

// --- Step preparation ------------------------------------------------------------------------------

int Comp_QMQ_NODE(const void* a, const void* b) {
  // qsort passes the addresses of the elements, and the elements are pointers, hence the pointer
  // to a pointer.
  const _qmq_node* first = *static_cast<_qmq_node* const*>(a);
  const _qmq_node* second = *static_cast<_qmq_node* const*>(b);
  const int x = first != nullptr && first->node != nullptr ? first->node->initiatorCount(0) : 0;
  const int y = second != nullptr && second->node != nullptr ? second->node->initiatorCount(0) : 0;
  // The larger count sorts first: 8 against 2 gives -1. A missing node counts as 0 and so ends up
  // behind the nodes that have initiators.
  if (x > y) return -1;
  if (x < y) return 1;
  return 0;
}

_qmq_step* Set_QMQDS_MessageBuffers(_qmq_step* step) {
  if (step == nullptr) return nullptr;
  // At least one buffer is made even without any switch fabric, since a step with no switch needs
  // is assigned under index 0.
  const int n = cluster_swf_count > 0 ? cluster_swf_count : 1;
  // The old buffer is freed with the current n, so cluster_swf_count must not change between two
  // calls for the same step. The reference parameter puts the new buffer into the step's own
  // field.
  auto renew = [n](QmqMessageVectors*& buffer) {
    FreeVecVecCharPtr(buffer, n);
    buffer = CreateVecVecCharPtrs(n);
  };
  renew(step->summary_msgs);
  if (!step->blocking.empty() && step->blocking != "UNSPECIFIED") {
    renew(step->block_msgs);
    renew(step->some_tasks_msgs);
    renew(step->no_task_msgs);
  } else {
    renew(step->basic_fail_msgs);
  }
  for (_qmq_node* node : step->nodes) {
    if (node == nullptr) continue;
    renew(node->node_fail_msgs);
    renew(node->node_assigned_msgs);
  }
  return step;
}
