// The placement that qmq -s imitates once a step passed every step-wide check: its nodes (or, with
// a blocking factor, its tasks) handed to the machines of a list as the central manager would
// hand them, with a line for every machine that cannot take part. It decides nothing for the
// central manager; its answer only chooses the report the analysis prints.
#include <climits>
#include <string>
#include <vector>

#include "CmdUtil.h"
#include "QmqAnalysis.h"
#include "QmqDriver.h"
#include "qm/Catalog.h"
#include "qm/Cluster.h"
#include "qm/Expr.h"
#include "qm/Job.h"
#include "qm/Machine.h"
#include "qm/Node.h"
#include "qm/Runpolicy.h"
#include "qm/Stanzas.h"
#include "qm/Step.h"
#include "qm/StepVars.h"

namespace {

// The steps a machine may run while consumable resources are enforced.
constexpr int kEnforcedStepCeiling = 64;
// Stands for a cap that limits nothing: narrow() lowers a capacity only when the cap is smaller,
// so this value passes through it without effect.
constexpr int kNoLimit = 2147483647;

// A catalogue line with its newline (appended when the text has none).
std::string with_newline(const string& text) {
  // The text may arrive with or without its newline, so callers can pass either kind and still
  // store one complete line. An empty text becomes a bare newline, not an empty string.
  std::string line = text.chars();
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

// The line of the first reservation test the machine fails; empty when it fails none (a test
// that cannot decide counts as passed).
std::string reservation_failure(QmMachine* machine, const _qmq_step* step) {
  // The order matters, because the first refusal supplies the line. Only an answer of exactly 0 is
  // a refusal, and each test writes into a fresh string, so no text carries over from a test that
  // passed.
  for (auto test : {MachinesReservationTest1, MachinesReservationTest2, MachinesReservationTest3}) {
    std::string line;
    if (test(machine, step, &line) == 0) return line;
  }
  return std::string();
}

// Same verdict as in reservation_failure, but for one chosen test and with the text dropped.
// CreateBlockingRecords needs to know which of the three tests refused, because each has its own
// reason code; BlockingReasonLine runs the test again when it needs the words.
bool fails_reservation_test(int (*test)(QmMachine*, const _qmq_step*, std::string*), QmMachine* machine,
                            const _qmq_step* step) {
  std::string line;
  return test(machine, step, &line) == 0;
}

// The text carries its own equals sign because the disk message puts it straight between
// parentheses, as in "(= 500 KB)".
std::string kilobytes_is(long long size) { return "= " + std::to_string(size) + " KB"; }

// Clamps instead of truncating. A count of 3000000000 becomes 2147483647; a plain cast would
// typically wrap it to -1294967296, which narrow() would take for a machine without resources.
int to_int(long long value) {
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// The comparison is inclusive: a machine with 63 running steps may still take one, a machine with
// 64 may not. Without a cluster object the ceiling is never reached.
bool enforced_ceiling_reached(QmMachine* machine) {
  const QmCluster* cluster = QmConfig::this_cluster;
  // Every machine enforces consumable resources exactly when the cluster does.
  return cluster != nullptr && cluster->rqv_enabled() && machine->startd_running() >= kEnforcedStepCeiling;
}

// Guards every call of EvalStartClassExpr here. The class rule counts only under the gang or
// backfill scheduler and only when the cluster has a stanza for the step's class; otherwise the
// test is skipped and the machine passes it.
bool start_class_rule_exists(const _qmq_step* step) {
  const QmCluster* cluster = QmConfig::this_cluster;
  return (scheduler_is_gang || scheduler_is_backfill) && cluster != nullptr &&
         cluster->getStartclass(string(step->class_name.c_str())) != nullptr;
}

// Null when the record has no step object behind it, so callers must test the result before asking
// the job anything.
Job* job_of(const _qmq_step* step) { return step->step != nullptr ? step->step->job() : nullptr; }

// Without a step object the size is 0, so the disk test then refuses no machine that reports zero
// or more free space.
long long exec_size_of(const _qmq_step* step) { return step->step != nullptr ? step->step->execSize() : 0; }

// The fallback "unknown" equals neither "interactive" nor "batch", so a machine without a stanza
// is not refused because of its mode.
std::string machine_mode_of(QmMachine* machine) {
  QmMachineStanza* stanza = machine->machine_config();
  return stanza != nullptr ? stanza->machine_mode().chars() : "unknown";
}

// The machine's max_starters: its run policy's (negative: no limit), 0 without a run policy.
int max_starters_of(QmMachine* machine) {
  // The two special cases go opposite ways: a missing policy gives 0, which refuses any node that
  // needs an initiator, while a negative setting means unlimited and becomes kNoLimit so that a
  // plain "less than" comparison works.
  const QmRunpolicy* policy = machine->currentRunpolicy();
  if (policy == nullptr) return 0;
  return policy->max_starters() < 0 ? kNoLimit : policy->max_starters();
}

// A null adapter needs neither windows nor the non-user-space check, so callers can pass null and
// the fabric tests are skipped.
bool windows_needed(const REQ_SW_ADAPTER* adapter) { return adapter != nullptr && adapter->word[6] > 0; }
bool ip_needed(const REQ_SW_ADAPTER* adapter) { return adapter != nullptr && adapter->word[7] == 1; }

// The not-shared lines of the gang scheduler or of the others.
std::string preemption_line(const char* name) {
  return scheduler_is_gang
             ? with_newline(qmcatgets(catd, 14, 604,
                                      "%1$s : This job step has the specification \"node_usage = not_shared\". However, "
                                      "there is a non-preemptable job step running on this machine.\n",
                                      name))
             : with_newline(qmcatgets(catd, 14, 605,
                                      "%1$s : This job step has the specification \"node_usage = not_shared\". However, "
                                      "there is another job step running on this machine.\n",
                                      name));
}

// Speaks of the opposite case to preemption_line: there the step being analysed refuses to share,
// here a step already on the machine does.
std::string not_shared_running_line(const char* name) {
  return scheduler_is_gang
             ? with_newline(qmcatgets(catd, 14, 515,
                                      "%1$s : A non-preemptable job step with the specification \"node_usage = "
                                      "not_shared\" is running on this machine.",
                                      name))
             : with_newline(qmcatgets(catd, 14, 516,
                                      "%1$s : A job step with the specification \"node_usage = not_shared\" is running "
                                      "on this machine.",
                                      name));
}

// Used by the basic tests and by reason code 13, so both placements word the refusal alike. The
// number printed is the constant that enforced_ceiling_reached compares against.
std::string ceiling_line(const char* name) {
  return with_newline(qmcatgets(catd, 14, 449,
                                "%1$s : The maximum number of steps (%2$d) that can be running when consumable "
                                "resources are enforced has been exceeded.",
                                name, kEnforcedStepCeiling));
}

// Both sizes are printed as KB and compared directly by the callers, so they must stay in the same
// unit. The temporary strings live until the whole call expression ends, which keeps their c_str()
// pointers valid while the message is built.
std::string disk_line(const char* name, QmMachine* machine, const _qmq_step* step) {
  return with_newline(qmcatgets(catd, 14, 585,
                                "%1$s : The free disk space of Quarrymill \"execute\" directory (%2$s) is less than "
                                "the size of the executable of this job step (%3$s).\n",
                                name, kilobytes_is(machine->disk()).c_str(), kilobytes_is(exec_size_of(step)).c_str()));
}

std::string image_size_line(const char* name, const _qmq_step* step) {
  const std::string size = std::to_string(static_cast<long long>(step->image_size)) + " KB";
  return with_newline(qmcatgets(catd, 14, 596,
                                "%1$s : This machine can not meet the \"image_size\" requirement (%2$s) of this job "
                                "step.\n",
                                name, size.c_str()));
}

// The parameter is the index of the fabric, the same one that selects a message vector; what the
// user sees is the number Real_NID gives for it.
std::string non_user_space_line(const char* name, int fabric) {
  return with_newline(qmcatgets(catd, 14, 734,
                                "%1$s : This machine can not meet the switch adapter requirement(s) of job step using "
                                "switch fabric number %2$llu.\n",
                                name, Real_NID(fabric)));
}

// The first basic test the machine fails, as its line; empty when it passes them all.
std::string basic_test_failure(const QMQ_MACH_INFO* record, const _qmq_step* step, const RequiredResList* node_list,
                               const Expr* requirements, int fabric, const REQ_SW_ADAPTER* adapter) {
  // Only the first failure is reported, so the order of the tests decides which reason the user
  // reads. The caller must have checked that the record has a machine, since it is dereferenced at
  // once.
  QmMachine* machine = record->machine;
  const char* name = machine->name().chars();
  const std::string state = machine->startd_state().chars();
  // A busy machine is refused only when BusyPolicyApplies says so; the other four states refuse
  // without a condition.
  if (state == "Down" || state == "Drain" || state == "Suspend" || state == "Flush" ||
      (state == "Busy" && BusyPolicyApplies())) {
    return with_newline(qmcatgets(catd, 14, 520, "%1$s : The state of the Qmill_startd daemon on this machine is \"%2$s\".",
                                  name, state.c_str()));
  }
  std::string text;
  // Only the answer 1 is a refusal here, and the check fills the text that the message quotes. Any
  // other answer lets the machine go on to the next test.
  if (MachineNodeResRequirementCheck(machine, node_list, &text) == 1) {
    return with_newline(qmcatgets(catd, 14, 633, "%1$s : Machine does not meet the consumable resource requirement: %2$s\n",
                                  name, text.c_str()));
  }
  if (std::string line = reservation_failure(machine, step); !line.empty()) return line;
  // Equality passes: 500 KB free is enough for a 500 KB executable.
  if (machine->disk() < exec_size_of(step)) return disk_line(name, machine, step);
  if (ImageSizeRequirementIsOK(machine, step) == 0) return image_size_line(name, step);
  const char* class_name = step->class_name.c_str();
  // Configured initiators are tested before available ones, so a machine that does not have the
  // class at all is reported as not supporting it, not as being temporarily out of initiators.
  if (ConfiguredInitiatorsCount(class_name, record) == 0) {
    return with_newline(qmcatgets(catd, 14, 276, "%1$s : class = %2$s is not supported by this machine.", name, class_name));
  }
  if (AvailableInitiatorsCount(class_name, record) == 0) {
    return with_newline(qmcatgets(catd, 14, 513,
                                  "%1$s : No initiator of class \"%2$s\" is currently available on this machine.", name,
                                  class_name));
  }
  if (enforced_ceiling_reached(machine)) return ceiling_line(name);
  const std::string mode = machine_mode_of(machine);
  Job* job = job_of(step);
  // A step without a job counts as not batch here, so it is refused by a machine whose mode is
  // "batch" and accepted by one whose mode is "interactive".
  const bool batch = job != nullptr && job->isBatch();
  if (batch && mode == "interactive") {
    return with_newline(qmcatgets(catd, 14, 277, "%1$s : Job step is batch. However, machine_mode of machine is interactive.", name));
  }
  if (!batch && mode == "batch") {
    return with_newline(qmcatgets(catd, 14, 278, "%1$s : Job step is not batch. However, machine_mode of machine is batch.", name));
  }
  // Only a result of 0 refuses; an expression that gives any other answer counts as passed. The
  // two evaluations swap their subjects: the step's requirements are evaluated with the machine
  // first, the machine's START expression with the step first.
  if (EvaluateQuietly(requirements, machine, step->step, job) == 0) {
    return with_newline(qmcatgets(catd, 14, 385, "%1$s : The requirements expression of the job step evaluates to FALSE.\n", name));
  }
  if (EvaluateQuietly(MachineStartExpression(machine), step->step, machine, nullptr) == 0) {
    return with_newline(qmcatgets(catd, 14, 386, "%1$s : The START expression of this machine evaluates to FALSE.", name));
  }
  if (start_class_rule_exists(step) && EvalStartClassExpr(class_name, record) == 0) {
    return with_newline(qmcatgets(catd, 14, 514, "%1$s : The START_CLASS[%2$s] expression evaluates to FALSE on this machine.",
                                  name, class_name));
  }
  if (NetworkTypeNamesOK(record, step) == 0) {
    return with_newline(qmcatgets(catd, 14, 598,
                                  "%1$s : This machine does not support one of the adapter specifications requested by "
                                  "this job step.\n",
                                  name));
  }
  // Adapter tests apply only to a step that needs windows or the non-user-space check. Here
  // anything but a clear 1 refuses the machine, whereas blocking_capacity treats -1 as undecided
  // and gives up the whole placement. Counting windows is left to node_tests_pass, because it
  // depends on how many tasks the node needs.
  if (windows_needed(adapter) || ip_needed(adapter)) {
    if (MachineIsConnectedToFabric(record, fabric) != 1) {
      return with_newline(qmcatgets(catd, 14, 733,
                                    "%1$s : This machine is not connected to the switch using switch fabric number "
                                    "%2$llu.\n",
                                    name, Real_NID(fabric)));
    }
    if (ip_needed(adapter) && MachineCanMeetNonUserSpaceSwitchRequirement(record, adapter, fabric) == 0) {
      return non_user_space_line(name, fabric);
    }
  }
  // These come last, so a machine is blamed for what runs on it only after everything else has
  // passed. Both calls must answer exactly 1 to refuse.
  if (StepIsNotShared(step) && MachineHasActiveStepsAfterPreemption(class_name, record) == 1) return preemption_line(name);
  if (MachineHasNotSharedRunningTask(class_name, record) == 1) return not_shared_running_line(name);
  return std::string();
}

// The node tests of one machine for node j: a line into the node's fail buffer and false at the
// first that fails.
bool node_tests_pass(const QMQ_MACH_INFO* record, const _qmq_step* step, int j, int need, int fabric,
                     const REQ_SW_ADAPTER* adapter, std::vector<std::string>* fails) {
  QmMachine* machine = record->machine;
  const char* name = machine->name().chars();
  const char* class_name = step->class_name.c_str();
  // The three initiator limits go from the most general to the most momentary: starters of the
  // machine, configured initiators of the class, then those free now. With need 4, limits of 8, 6
  // and 3 pass the first two tests and fail the third, so the user reads about availability.
  const int starters = max_starters_of(machine);
  if (starters < need) {
    fails->push_back(with_newline(qmcatgets(catd, 14, 517,
                                            "%1$s : Machine max_starters = %2$d. Node Type %3$d needs %4$d initiator(s) "
                                            "to support %5$d task(s).",
                                            name, starters, j, need, need)));
    return false;
  }
  const int configured = ConfiguredInitiatorsCount(class_name, record);
  if (configured < need) {
    fails->push_back(with_newline(qmcatgets(catd, 14, 518,
                                            "%1$s : Machine has %2$d configured initiator(s) of class \"%3$s\". Node Type "
                                            "%4$d needs %5$d initiator(s) of this class.",
                                            name, configured, class_name, j, need)));
    return false;
  }
  const int available = AvailableInitiatorsCount(class_name, record);
  if (available < need) {
    fails->push_back(with_newline(qmcatgets(catd, 14, 519,
                                            "%1$s : Machine has %2$d available initiator(s) of class \"%3$s\". Node Type "
                                            "%4$d needs %5$d initiator(s) of this class.",
                                            name, available, class_name, j, need)));
    return false;
  }
  // A step that needs no windows has nothing left to prove here; its other fabric tests were
  // already made in basic_test_failure.
  if (!windows_needed(adapter)) return true;
  const int windows = TaskCountUserSpaceWindows(record, adapter, fabric);
  // A negative count means undecided and is treated as 0, so it fails any need of at least 1. The
  // blocking placement handles the same answer differently and returns -1.
  if ((windows < 0 ? 0 : windows) < need) {
    fails->push_back(with_newline(qmcatgets(catd, 14, 735,
                                            "%1$s : Can not meet the user space switch adapter requirement(s) using fabric "
                                            "number %2$llu for Node type %3$d. Insufficient adapter windows.\n",
                                            name, Real_NID(fabric), j)));
    return false;
  }
  // Adapter memory is counted in rCxt blocks.
  const int memory = TaskCountUserSpaceMemory(record, adapter, step, fabric);
  // Same rule as for windows. The flag changes just the wording, rCxt blocks or memory; the count
  // and the comparison are the same.
  if ((memory < 0 ? 0 : memory) < need) {
    if (use_rcxt_blocks_for_adapter_memory) {
      fails->push_back(with_newline(qmcatgets(catd, 14, 741,
                                              "%1$s : Can not meet the user space switch adapter requirement(s) using "
                                              "fabric number %2$llu for Node type %3$d. Insufficient adapter rCxt "
                                              "blocks.\n",
                                              name, Real_NID(fabric), j)));
    } else {
      fails->push_back(with_newline(qmcatgets(catd, 14, 736,
                                              "%1$s : Can not meet the user space switch adapter requirement(s) using "
                                              "fabric number %2$llu for Node type %3$d. Insufficient adapter memory.\n",
                                              name, Real_NID(fabric), j)));
    }
    return false;
  }
  return true;
}

// The fabric's vector of a buffer (the first when the fabric is out of its range).
std::vector<std::string>& lines_of(QmqMessageVectors* buffer, int fabric) {
  // The fallback index 0 is valid only because ensured() builds buffers with at least one vector;
  // pass its result here, not a raw pointer. With two fabrics, index 5 writes into vector 0. The
  // returned reference points into the buffer itself, so the lines pushed through it stay there.
  if (fabric < 0 || fabric >= static_cast<int>(buffer->size())) fabric = 0;
  return (*buffer)[fabric];
}

// A buffer that the step has not been given yet: made for every fabric.
QmqMessageVectors* ensured(QmqMessageVectors*& buffer) {
  // The pointer is taken by reference, so a new buffer is stored in the step or node and outlives
  // the call. An existing buffer is reused as it is, and later lines are appended to what it
  // holds. A fabric count of 0 still makes one vector.
  if (buffer == nullptr) buffer = CreateVecVecCharPtrs(cluster_swf_count > 0 ? cluster_swf_count : 1);
  return buffer;
}

// Narrows a usable blocking record by one cap: false (capacity 0) with the reason code when the
// cap is below 1.
bool narrow(QMQ_BLOCKING_RECORD* blocking, int* capacity, int cap, int code) {
  // With a capacity of 8, a cap of 5 lowers it to 5, a cap of 12 leaves it at 8, and a cap of 0
  // marks the record unusable with the given code. The mark stays in the record after the call;
  // the lowered number does not, since task_capacity is left untouched.
  if (cap < 1) {
    blocking->usable = 0;
    blocking->reason = code;
    *capacity = 0;
    return false;
  }
  if (cap < *capacity) *capacity = cap;
  return true;
}

// The capacity of one machine for a blocking step (step 2 of the blocking placement); -1 when a
// test cannot decide.
int blocking_capacity(const QMQ_MACH_INFO* record, int fabric, const RequiredResList* node_list,
                      const RequiredResList* task_list, const REQ_SW_ADAPTER* adapter, const _qmq_step* step) {
  QMQ_BLOCKING_RECORD* blocking = record->blocking;
  // A record refused earlier keeps its first reason, which BlockingReasonLine will print. Since
  // this function also writes refusals into the record, a second placement over the same records
  // stops here until CreateBlockingRecords has rebuilt them.
  if (blocking->usable == 0 || blocking->task_capacity < 1) return 0;
  int capacity = blocking->task_capacity;
  QmMachine* machine = record->machine;
  // Returns 0 so that a refusal can be recorded and returned in one statement. The tests below use
  // it for yes-or-no refusals; numeric limits go through narrow().
  auto fail = [blocking](int code) {
    blocking->usable = 0;
    blocking->reason = code;
    return 0;
  };
  if (enforced_ceiling_reached(machine)) return fail(13);
  if (windows_needed(adapter) || ip_needed(adapter)) {
    const int connected = MachineIsConnectedToFabric(record, fabric);
    // An undecided answer returns -1 without marking the record, and the placement then ends with
    // -1 as a whole, because one unknown capacity makes the total unknown.
    if (connected == -1) return -1;
    if (connected == 0) return fail(16);
    if (ip_needed(adapter)) {
      const int met = MachineCanMeetNonUserSpaceSwitchRequirement(record, adapter, fabric);
      if (met == -1) return -1;
      if (met == 0) return fail(20);
    }
  }
  const int windows = windows_needed(adapter) ? TaskCountUserSpaceWindows(record, adapter, fabric) : kNoLimit;
  // The negative test has to come before narrow(), which would otherwise take an undecided count
  // for a shortage and record reason 7.
  if (windows < 0) return -1;
  if (!narrow(blocking, &capacity, windows, 7)) return 0;
  const int memory = windows_needed(adapter) ? TaskCountUserSpaceMemory(record, adapter, step, fabric) : kNoLimit;
  if (memory < 0) return -1;
  // The code keeps the distinction between the two kinds of adapter memory, so that
  // BlockingReasonLine can later choose the matching sentence without asking again.
  if (!narrow(blocking, &capacity, memory, use_rcxt_blocks_for_adapter_memory ? 26 : 22)) return 0;
  // The node list is a yes-or-no requirement, while the task list below gives the number of tasks
  // the machine's consumables can carry. Both report code 8, whose sentence is fixed, so no
  // explanatory text is requested here.
  if (node_list != nullptr && MachineNodeResRequirementCheck(machine, node_list, nullptr) == 1) return fail(8);
  // The count is wider than int and is clamped first. Without a task list the consumables set no
  // limit.
  const int tasks = task_list != nullptr ? to_int(TaskCountMachineConsumRes(task_list, record->consumables)) : kNoLimit;
  if (!narrow(blocking, &capacity, tasks, 8)) return 0;
  return capacity;
}

// The step's blocking factor: 0 unlimited, the block size, or -1 (no factor, or one below 1).
int block_size_of(const _qmq_step* step) {
  const StepVars* vars = step->step != nullptr ? step->step->stepVars() : nullptr;
  // The caller tells the three outcomes apart by sign: negative ends the placement with -1, 0
  // selects the unlimited spread, and a positive value is the block size. A stored factor of 0
  // must therefore not be passed on, as it would read as unlimited; it becomes -1.
  if (vars == nullptr || vars->blocking_kind == StepVars::BLOCKING_UNSPECIFIED) return -1;
  if (vars->blocking_kind == StepVars::BLOCKING_UNLIMITED) return 0;
  return vars->blocking_factor >= 1 ? vars->blocking_factor : -1;
}

// For a machine that can hold 10 tasks with a block size of 4, the line reads "4*2 + 2".
std::string tasks_line(const char* name, int block, int blocks, int rest) {
  return with_newline(qmcatgets(catd, 14, 392, "%1$s : Number of tasks = %2$d*%3$d + %4$d\n", name, block, blocks, rest));
}

}  // namespace

// --- Blocking records --------------------------------------------------------------------------------

int CreateBlockingRecords(_qmq_step* step) {
  // The records in cluster_all_machines own their blocking data, so they are the ones deleted
  // through. Host list records merely borrow the same pointers, and deleting through both would
  // free the data twice.
  for (QMQ_MACH_INFO* record : cluster_all_machines) {
    delete record->blocking;
    record->blocking = nullptr;
  }
  // By now the cluster's records have no blocking data, so a placement over them after this
  // failure returns -1 too.
  if (step == nullptr || step->class_name.empty()) return -1;
  const char* class_name = step->class_name.c_str();
  Expr* requirements = CreateStepRequirementExpr(step);
  Job* job = job_of(step);
  for (QMQ_MACH_INFO* record : cluster_all_machines) {
    // Starts out as unusable with capacity 0 and reason 0. A record without a machine keeps these
    // values.
    auto* blocking = new QMQ_BLOCKING_RECORD{step->class_name, 0, 0, 0};
    record->blocking = blocking;
    QmMachine* machine = record->machine;
    if (machine == nullptr) continue;
    const std::string state = machine->startd_state().chars();
    const Expr* start = MachineStartExpression(machine);
    const QMQ_MACH_CLASS* entry = find_qmq_mach_class(class_name, record->classes);
    // A class missing from the machine and a count of zero or less both end as 0, which gives
    // reason 6 at the end of the chain.
    const int available = entry != nullptr && entry->available > 0 ? entry->available : 0;
    const bool interactive = job != nullptr && job->isInteractive();
    const std::string mode = machine_mode_of(machine);
    // The first matching branch wins, so the chain ranks the reasons. Lack of an initiator comes
    // last and is given only when nothing else objects. Limits that depend on the fabric or the
    // resource lists are not tested here: codes 7, 8, 13, 16, 20, 22 and 26 come from
    // blocking_capacity.
    int reason = 0;
    if (state == "Down") reason = 1;
    else if (state == "Drain") reason = 2;
    else if (state == "Busy" && BusyPolicyApplies()) reason = 3;
    else if (state == "Suspend") reason = 4;
    else if (state == "Flush") reason = 5;
    else if (fails_reservation_test(MachinesReservationTest1, machine, step)) reason = 23;
    else if (fails_reservation_test(MachinesReservationTest2, machine, step)) reason = 24;
    else if (fails_reservation_test(MachinesReservationTest3, machine, step)) reason = 25;
    else if (NetworkTypeNamesOK(record, step) == 0) reason = 19;
    else if (machine->disk() < exec_size_of(step)) reason = 17;
    else if (ImageSizeRequirementIsOK(machine, step) == 0) reason = 18;
    else if (EvaluateQuietly(requirements, machine, step->step, job) == 0) reason = 9;
    else if (start != nullptr && EvaluateQuietly(start, step->step, machine, nullptr) == 0) reason = 10;
    else if (start_class_rule_exists(step) && EvalStartClassExpr(class_name, record) == 0) reason = 14;
    else if (MachineHasNotSharedRunningTask(class_name, record) == 1) reason = 15;
    else if (StepIsNotShared(step) && MachineHasActiveStepsAfterPreemption(class_name, record) == 1) reason = 21;
    else if (machine->machine_config() != nullptr && !interactive && mode == "interactive") reason = 11;
    else if (machine->machine_config() != nullptr && interactive && mode == "batch") reason = 12;
    else if (available == 0) reason = 6;
    if (reason != 0) {
      blocking->reason = reason;
    } else {
      // The capacity starts at the number of free initiators; blocking_capacity can only lower it.
      blocking->usable = 1;
      blocking->task_capacity = available;
    }
  }
  // The expression is shared by all machines in the loop, so it can be freed only once the loop is
  // done.
  if (requirements != nullptr) free_expr(requirements);
  // When the host list is the cluster list itself, its records already hold their data. Otherwise
  // each listed machine is looked up by name and given the pointer of the cluster's record, so a
  // reason recorded through one is visible through the other. A listed machine the cluster does
  // not know makes the call fail.
  if (hostlist_machines != nullptr && hostlist_machines != &cluster_all_machines) {
    for (QMQ_MACH_INFO* record : *hostlist_machines) {
      QMQ_MACH_INFO* original =
          record->machine != nullptr ? find_qmq_mach_info(record->machine->name().chars(), &cluster_all_machines) : nullptr;
      if (original == nullptr) return -1;
      record->blocking = original->blocking;
    }
  }
  return 0;
}

std::string BlockingReasonLine(const QMQ_MACH_INFO* record, const _qmq_step* step, int fabric) {
  QmMachine* machine = record->machine;
  const char* name = machine->name().chars();
  static const char* const kStates[] = {"Down", "Drain", "Busy", "Suspend", "Flush"};
  // Missing blocking data gives code 0, which ends in the default sentence about initiators, with
  // the class name then taken from the step.
  const int code = record->blocking != nullptr ? record->blocking->reason : 0;
  switch (code) {
    // The codes 1 to 5 index the table directly, so code 3 prints "Busy". The table's order must
    // match the codes that CreateBlockingRecords assigns.
    case 1: case 2: case 3: case 4: case 5:
      return with_newline(qmcatgets(catd, 14, 381, "%1$s : The state of Qmill_startd daemon is \"%2$s\".\n", name,
                                    kStates[code - 1]));
    case 7:
      return with_newline(qmcatgets(catd, 14, 383, "%1$s : The number of available user space adapter windows is insufficient.\n", name));
    case 8:
      return with_newline(qmcatgets(catd, 14, 384, "%1$s : The amount of available consumable resources is insufficient.\n", name));
    case 9:
      return with_newline(qmcatgets(catd, 14, 385, "%1$s : The requirements expression of the job step evaluates to FALSE.\n", name));
    case 10:
      return with_newline(qmcatgets(catd, 14, 386, "%1$s : The START expression of this machine evaluates to FALSE.", name));
    case 11:
      return with_newline(qmcatgets(catd, 14, 387,
                                    "%1$s : Machine is configured to run only interactive jobs and can not run a batch "
                                    "job step.\n",
                                    name));
    case 12:
      return with_newline(qmcatgets(catd, 14, 388,
                                    "%1$s : Machine is configured to run only batch jobs and can not run a non-batch job "
                                    "step.\n",
                                    name));
    case 13:
      return ceiling_line(name);
    case 14:
      return with_newline(qmcatgets(catd, 14, 514, "%1$s : The START_CLASS[%2$s] expression evaluates to FALSE on this machine.",
                                    name, step->class_name.c_str()));
    case 15:
      return not_shared_running_line(name);
    case 16:
      return with_newline(qmcatgets(catd, 14, 558,
                                    "%1$s : Machine has no adapter connected to the switch. Job step has switch adapter "
                                    "requirements.\n",
                                    name));
    case 17:
      return disk_line(name, machine, step);
    case 18:
      return image_size_line(name, step);
    case 19:
      return with_newline(qmcatgets(catd, 14, 602, "%1$s : This machine can not meet one or more adapter requirement(s) of this job step.\n", name));
    case 20:
      return non_user_space_line(name, fabric);
    case 21:
      return preemption_line(name);
    case 22:
      return with_newline(qmcatgets(catd, 14, 608, "%1$s : The amount of available user space adapter memory is insufficient.\n", name));
    case 26:
      return with_newline(qmcatgets(catd, 14, 687, "%1$s : The number of available user space adapter rCxt blocks is insufficient.\n", name));
    case 23:
    case 24: {
      std::string line;
      // The record keeps just the code, so the test runs again to obtain its text. If it no longer
      // answers 0, its line does not describe a refusal and the general sentence is used instead.
      const int answer = (code == 23 ? MachinesReservationTest1 : MachinesReservationTest2)(machine, step, &line);
      if (answer == 0) return with_newline(string(line.c_str()));
      return with_newline(qmcatgets(catd, 14, 638, "%1$s : Machine has an active reservation that is not compatible with this job step.\n", name));
    }
    case 25: {
      std::string line;
      if (MachinesReservationTest3(machine, step, &line) == 0) return with_newline(string(line.c_str()));
      return with_newline(qmcatgets(catd, 14, 639, "%1$s : Machine has a waiting reservation that is not compatible with this job step.\n", name));
    }
    // Reason 6 lands here together with any code that has no sentence of its own.
    default: {
      // 6, 0 and every other code.
      const std::string class_name = record->blocking != nullptr ? record->blocking->class_name : step->class_name;
      return with_newline(qmcatgets(catd, 14, 382, "%1$s : No initiator of job class \"%2$s\" is available.\n", name,
                                    class_name.c_str()));
    }
  }
}

// --- Node bit sets -------------------------------------------------------------------------------------

int count_available_machine(const _qmq_node* node) { return node != nullptr ? node->machine_bits.ones() : 0; }

void remove_assigned_machines(const _qmq_node* node, _qmq_node* later_node, int count) {
  if (node == nullptr || later_node == nullptr) return;
  // Takes the lowest set bits of the node, up to the count, and clears them in the later node.
  // With bits 1, 3, 4 and 7 and a count of 2, the later node loses 1 and 3. A bit counts as
  // removed even if the later node never had it, and the first node's own bits do not change.
  // These are the machines PseudoAssignNonBlockingStep listed as long as its list runs in index
  // order.
  int removed = 0;
  for (int bit = 0; bit < node->machine_bits.size() && removed < count; ++bit) {
    if (!node->machine_bits.test(bit)) continue;
    later_node->machine_bits -= bit;
    ++removed;
  }
}

// --- The placements ------------------------------------------------------------------------------------

int PseudoAssignNonBlockingStep(_qmq_step* step, int fabric, const RequiredResList* node_list,
                                const RequiredResList* task_list, MachInfoList* machines, const REQ_SW_ADAPTER* adapter) {
  if (step == nullptr) return -1;
  // No machines is an answer, 0 for "does not fit"; -1 is kept for input that cannot be analysed.
  if (machines == nullptr || machines->empty()) return 0;
  // All nodes are checked before anything is changed, because the loops below dereference them
  // without testing again.
  for (const _qmq_node* node : step->nodes) {
    if (node == nullptr || node->node == nullptr) return -1;
  }
  const int n = static_cast<int>(machines->size());
  // Rounds up to whole groups of 32 and always leaves room beyond n: 40 machines give 64 bits, and
  // 32 machines also give 64. Fresh arrays drop the bits of an earlier call, which would otherwise
  // count as machines that passed.
  for (_qmq_node* node : step->nodes) node->machine_bits = BitArray(32 * (n / 32 + 1), 0);
  // 2. The basic tests.
  std::vector<std::string>& basic_fails = lines_of(ensured(step->basic_fail_msgs), fabric);
  Expr* requirements = CreateStepRequirementExpr(step);
  for (QMQ_MACH_INFO* record : *machines) {
    if (record == nullptr) continue;
    // Cleared first, so a mark from an earlier placement does not keep the machine out of the node
    // tests. A mark set below means that the machine already has its line and needs no node lines
    // as well.
    record->reported = 0;
    if (record->machine == nullptr) continue;
    std::string line = basic_test_failure(record, step, node_list, requirements, fabric, adapter);
    if (line.empty()) continue;
    basic_fails.push_back(std::move(line));
    record->reported = 1;
  }
  if (requirements != nullptr) free_expr(requirements);
  // 3. The node tests.
  for (QMQ_MACH_INFO* record : *machines) {
    if (record == nullptr || record->machine == nullptr || record->reported != 0) continue;
    // A machine without a stanza gets no bit and no line, so it drops out of the assignment
    // silently.
    if (record->machine->machine_config() == nullptr) continue;
    // The machine is tested against each node type on its own and may earn a bit in several of
    // them. Failing one type does not stop the tests for the next; the assignment below settles
    // who gets the machine.
    for (int j = 0; j < static_cast<int>(step->nodes.size()); ++j) {
      _qmq_node* node = step->nodes[j];
      std::vector<std::string>& fails = lines_of(ensured(node->node_fail_msgs), fabric);
      if (!node_tests_pass(record, step, j, node->node->initiatorCount(0), fabric, adapter, &fails)) continue;
      if (MachineResRequirementCheck(step, node, record->machine, task_list, record->consumables, j, &fails) != 0) {
        // The bit is the record's index, not its position in this list, and the assignment must
        // look it up the same way.
        node->machine_bits += record->index;
      }
    }
  }
  // 4. The assignment.
  std::vector<std::string>& summary = lines_of(ensured(step->summary_msgs), fabric);
  // Chooses between the two shortage sentences: once an earlier node type has taken machines, the
  // text speaks of the unassigned ones that remain.
  bool assigned_before = false;
  for (int j = 0; j < static_cast<int>(step->nodes.size()); ++j) {
    _qmq_node* node = step->nodes[j];
    const int min = node->min_nodes;
    const int available = count_available_machine(node);
    // Node types are served in order and an earlier choice is never revisited. If type 0 needs 2
    // of the machines 0, 1 and 2, it takes 0 and 1; a type 1 that only machine 0 suits then finds
    // none available, and the answer is 0.
    if (available < min) {
      if (assigned_before) {
        summary.push_back(with_newline(qmcatgets(catd, 14, 522, "The unassigned machine(s) can not meet the requirements of Node Type %1$d.\n", j)));
      } else {
        summary.push_back(with_newline(qmcatgets(catd, 14, 523, "The machine(s) available for assignment can not meet the requirements of Node Type %1$d.\n", j)));
      }
      summary.push_back(with_newline(qmcatgets(catd, 14, 409,
                                               "Minimum machine instance(s) required: %1$d; Number of machine(s) meeting "
                                               "requirements: %2$d.\n",
                                               min, available)));
      return 0;
    }
    std::vector<std::string>& assigned = lines_of(ensured(node->node_assigned_msgs), fabric);
    int taken = 0;
    for (QMQ_MACH_INFO* record : *machines) {
      // Stops at the minimum, so a node type that could use more machines is still given no more
      // than that.
      if (taken >= min) break;
      if (record == nullptr || record->machine == nullptr || !node->machine_bits.test(record->index)) continue;
      // Written as soon as the machine is taken, so these lines remain in the node even if a later
      // node type fails and the answer is 0.
      assigned.push_back(std::string(record->machine->name().chars()) + "\n");
      ++taken;
    }
    if (taken > 0) assigned_before = true;
    // Without this step a machine could be counted again for a later node type. The check above
    // guarantees that the node has at least this many bits.
    for (size_t later = j + 1; later < step->nodes.size(); ++later) remove_assigned_machines(node, step->nodes[later], min);
  }
  return 1;
}

int PseudoAssignBlockingStep(_qmq_step* step, int fabric, const RequiredResList* node_list,
                             const RequiredResList* task_list, MachInfoList* machines, const REQ_SW_ADAPTER* adapter) {
  if (step == nullptr || machines == nullptr) return -1;
  if (machines->empty()) return 0;
  // 1. The blocking factor and the tasks.
  const int block = block_size_of(step);
  if (block < 0) return -1;
  // For a blocking step the number of tasks is read from max_nodes of the first node.
  const int total = !step->nodes.empty() && step->nodes[0] != nullptr ? step->nodes[0]->max_nodes : 0;
  if (total <= 0) return -1;
  // 2. The capacities.
  std::vector<int> capacities;
  for (QMQ_MACH_INFO* record : *machines) {
    // Stricter than the other placement, which skips incomplete records: here one gap ends the
    // analysis. It also keeps the capacities parallel to the list, which the loops below rely on
    // when they use one index for both.
    if (record == nullptr || record->machine == nullptr || record->blocking == nullptr) return -1;
    const int capacity = blocking_capacity(record, fabric, node_list, task_list, adapter, step);
    if (capacity < 0) return -1;
    capacities.push_back(capacity);
  }
  std::vector<std::string>& some_tasks = lines_of(ensured(step->some_tasks_msgs), fabric);
  std::vector<std::string>& no_task = lines_of(ensured(step->no_task_msgs), fabric);
  // 3. Unlimited: any spread of the tasks.
  if (block == 0) {
    // Added up in 64 bits, because single capacities can be large and their int sum could
    // overflow. With 10 tasks and capacities 4, 0 and 7 the sum is 11 and the step fits. The line
    // for each machine is written in either case.
    long long sum = 0;
    for (size_t i = 0; i < machines->size(); ++i) {
      const QMQ_MACH_INFO* record = (*machines)[i];
      const char* name = record->machine->name().chars();
      sum += capacities[i];
      if (capacities[i] > 0) {
        some_tasks.push_back(with_newline(qmcatgets(catd, 14, 379, "%1$s : Number of task(s) = %2$d\n", name, capacities[i])));
      } else {
        no_task.push_back(BlockingReasonLine(record, step, fabric));
      }
    }
    return total <= sum ? 1 : 0;
  }
  // 4. Blocks of the size, then the remainder.
  const int rest = total % block;
  // For 10 tasks in blocks of 4 the rest is 2 and the target 8. With fewer tasks than one block,
  // such as 3, the target is 0 and the placement gives up with -1.
  const int target = total - rest;
  if (target == 0) return -1;
  // A copy is used up, since the report at the end needs the original capacities.
  std::vector<int> remaining = capacities;
  int placed = 0;
  for (bool progress = true; placed < target && progress;) {
    // Each pass hands out at most one block per machine. With capacities 9 and 4, blocks of 4 and
    // a target of 8, one pass leaves 5 and 0. A pass that places nothing leaves this false and
    // ends the loop, which would otherwise never finish when the machines are too small.
    progress = false;
    for (int& left : remaining) {
      if (placed >= target) break;
      if (left < block) continue;
      left -= block;
      placed += block;
      progress = true;
    }
  }
  // The target is a multiple of the block size and tasks are added one block at a time, so the
  // count meets it exactly or stays below it.
  const bool blocks_fit = placed == target;
  bool rest_fits = rest == 0;
  // The remainder has to fit on one machine as a whole: a rest of 3 is not split over two machines
  // with 2 places each. It is looked for in what the blocks left over, so a machine that already
  // took blocks may take it too.
  if (blocks_fit && rest > 0) {
    for (int left : remaining) {
      if (left >= rest) {
        rest_fits = true;
        break;
      }
    }
  }
  // Success returns before any line is written; the reports below are for steps that do not fit.
  if (blocks_fit && rest_fits) return 1;
  // Reached only when the blocks fit and the remainder does not, so the summary explains the
  // split, for example 10 = 4*2 + 2, before naming the part that failed. When the blocks
  // themselves do not fit, only the lines per machine are given.
  if (blocks_fit) {
    std::vector<std::string>& summary = lines_of(ensured(step->summary_msgs), fabric);
    summary.push_back(with_newline(qmcatgets(catd, 14, 389, "This job step has (%1$d = %2$d*%3$d + %4$d) task(s).\n", total,
                                             block, total / block, rest)));
    const bool listed = Host_List != nullptr;
    // The fabric is named only when the step depends on one and the cluster has more than one;
    // otherwise the number would tell the user nothing.
    if ((windows_needed(adapter) || ip_needed(adapter)) && cluster_swf_count > 1) {
      if (listed) {
        summary.push_back(with_newline(qmcatgets(catd, 14, 728,
                                                 "The %1$d \"remainder\" task(s) can not be assigned to the machines in "
                                                 "host list connected to switch fabric %2$llu.\n",
                                                 rest, Real_NID(fabric))));
      } else {
        summary.push_back(with_newline(qmcatgets(catd, 14, 729,
                                                 "The %1$d \"remainder\" task(s) can not be assigned to the machines "
                                                 "connected to switch fabric %2$llu.\n",
                                                 rest, Real_NID(fabric))));
      }
    } else if (listed) {
      summary.push_back(with_newline(qmcatgets(catd, 14, 528,
                                               "The %1$d \"remainder\" task(s) can not be assigned to the machines in the "
                                               "specified host list.\n",
                                               rest)));
    } else {
      summary.push_back(with_newline(qmcatgets(catd, 14, 529,
                                               "The %1$d \"remainder\" task(s) can not be assigned to the machines in the "
                                               "Quarrymill cluster.\n",
                                               rest)));
    }
  }
  std::vector<std::string>& blocks = lines_of(ensured(step->block_msgs), fabric);
  for (size_t i = 0; i < machines->size(); ++i) {
    const QMQ_MACH_INFO* record = (*machines)[i];
    const char* name = record->machine->name().chars();
    // This is the capacity before any block was placed, so the lines show what each machine could
    // hold, not what the trial gave it. With blocks of 4, a capacity of 10 is listed as 4*2 + 2, a
    // capacity of 3 goes to the machines with some tasks as 4*0 + 3, and 0 gets the reason stored
    // in its record.
    const int c = capacities[i];
    if (c / block >= 1) {
      blocks.push_back(tasks_line(name, block, c / block, c % block));
    } else if (c > 0) {
      some_tasks.push_back(tasks_line(name, block, 0, c));
    } else {
      no_task.push_back(BlockingReasonLine(record, step, fabric));
    }
  }
  return 0;
}
