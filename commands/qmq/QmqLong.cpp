// The long listing of qmq (see QmqLong.h).
#include "QmqLong.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CmdUtil.h"
#include "QmqListing.h"
#include "qm/Adapter.h"
#include "qm/AdapterReq.h"
#include "qm/AdapterUsage.h"
#include "qm/ClientText.h"
#include "qm/Credential.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/ObStates.h"
#include "qm/ResourceReq.h"
#include "qm/Step.h"
#include "qm/StepVars.h"

// Prints the full description of one job step as labelled lines, and builds the texts those lines
// need from the step's records. DisplayStepLong sets the order: identity, status, priorities,
// checkpointing, files, limits and resource use, followed by usage detail in extended mode and a
// node listing for parallel and PVM steps. The Format functions turn adapter, cpu and task records
// into short strings, which the node listing puts together. A missing record mostly gives a label
// with an empty value, so the layout stays stable. Two functions return malloc'd text that the
// caller frees.
int DCE_is_inuse = 0;
// When non-zero, each machine line of the node listing carries the machine's state; otherwise the
// field between the colons stays empty.
int schedd_query = 0;

namespace {

constexpr DebugMask kUserMessage = D_ALWAYS | D_NOHEADER | D_NLS;

// One line of set 14 by its number, with its default format.
#define QMQ_LONG_LINE(number, format, ...) dprintfx(kUserMessage, 0, 14, number, format __VA_OPT__(, ) __VA_ARGS__)

// Bounds the text of one task instance while adapters are being added; see FormatTaskInstance.
constexpr int kTaskInstanceBuffer = 512;
// An adapter text longer than this is cut to kAdapterTextKept characters plus "...)", which makes
// 127 and keeps the closing parenthesis.
constexpr size_t kAdapterTextLimit = 128;
constexpr size_t kAdapterTextKept = 123;
constexpr size_t kAdapterReqLimit = 1018;
constexpr size_t kAdapterReqKept = 1019;
// The length of a machine name in a task instance, counting the '-' that marks a cut name.
constexpr size_t kMachineNameKept = 48;

const char* yes_no(int on) { return on ? "yes" : "no"; }

const char* notification_name(int notification) {
  static const char* const kNames[] = {"Always", "Error", "Start", "Never", "Complete"};
  // A value outside 0 to 4 gives an empty text, so the index stays inside kNames.
  return notification >= 0 && notification <= 4 ? kNames[notification] : "";
}

const char* large_page_name(int large_page) {
  if (large_page == StepVars::LARGE_PAGE_Y) return "Y";
  if (large_page == StepVars::LARGE_PAGE_M) return "M";
  // Every value other than the two above reads as "N".
  return "N";
}

const char* checkpoint_name(int checkpoint) {
  // The values 3 and 5 have their own names; any other value reads as "no".
  if (checkpoint == 3) return "yes";
  if (checkpoint == 5) return "interval";
  return "no";
}

std::string step_type_name(const _qmq_step& step) {
  std::string name;
  // A type not listed here leaves the name empty, and an interactive step of such a type shows
  // just " (Interactive)".
  switch (step.step_type) {
    case Step::SERIAL:
    case Step::NQS:
      name = "Serial";
      break;
    case Step::PARALLEL:
      name = "General Parallel";
      break;
    case Step::PVM:
      name = "PVM3";
      break;
    case Step::ORBIS:
      name = "Orbis";
      break;
  }
  if (step.flags & QMQ_INTERACTIVE) name += " (Interactive)";
  return name;
}

const char* node_usage_name(int flags) {
  // Tested first, so it wins when both flags are set.
  if (flags & QMQ_NODE_SLICE_NOT_SHARED) return "slice_not_shared";
  if (flags & QMQ_NODE_NOT_SHARED) return "not_shared";
  return "shared";
}

// A torus wiring; other values read as unknown, which the allocated wiring shows empty.
const char* wiring_name(int wiring, const char* unknown) {
  switch (wiring) {
    case StepVars::OB_MESH:
      return "MESH";
    case StepVars::OB_TORUS:
      return "TORUS";
    case StepVars::OB_PREFER_TORUS:
      return "PREFER TORUS";
  }
  return unknown;
}

// Zero and negative numbers show as blank, so a step without a partition has an empty size and not
// "0".
std::string positive_number(int value) { return value < 1 ? std::string() : std::to_string(value); }

std::string shape_text(const int shape[3]) {
  // The first extent decides for all three: {4,2,1} gives "4x2x1", while {0,2,1} gives an empty
  // text.
  if (shape[0] < 1) return std::string();
  char text[64];
  snprintf(text, sizeof text, "%dx%dx%d", shape[0], shape[1], shape[2]);
  return text;
}

// The checkpoint file's directory part: the directory with a final '/' for a relative file.
std::string checkpoint_directory(const _qmq_step& step) {
  // An absolute checkpoint file already holds its full path, so no directory goes before it. The
  // empty() tests come first because [0] and back() need a character to read.
  if (step.ckpt_dir.empty() || (!step.ckpt_file.empty() && step.ckpt_file[0] == '/')) return std::string();
  std::string directory = step.ckpt_dir;
  // The caller prints directory and file with nothing between them: "/ckpt" and "a.1" become
  // "/ckpt/a.1".
  if (directory.back() != '/') directory += '/';
  return directory;
}

// The first task of the first node, or null.
const _qmq_task* first_task(const _qmq_step& step) {
  // The pointer returned may itself be null if the task slot is, so callers test it even when the
  // node has tasks.
  if (step.nodes.empty() || step.nodes[0] == nullptr || step.nodes[0]->tasks.empty()) return nullptr;
  return step.nodes[0]->tasks[0];
}

// The task whose resources stand for the step's tasks: a parallel step's first task that is not
// the master task, else the first node's first task.
const _qmq_task* worker_task(const _qmq_step& step) {
  if (step.nodes.empty() || step.nodes[0] == nullptr) return nullptr;
  const _qmq_node& node = *step.nodes[0];
  if (step.step_type != Step::PARALLEL) return node.tasks.empty() ? nullptr : node.tasks[0];
  // Kind 1 is the master task, as in print_task. A parallel step whose first node holds nothing
  // else gives null, not the master.
  for (const _qmq_task* task : node.tasks) {
    if (task != nullptr && task->task_kind != 1) return task;
  }
  return nullptr;
}

// The walk's stop at the first switch adapter.
class DetermineSwitchAdapterType : public StepAdapterFunctor {
 public:
  DetermineSwitchAdapterType() : StepAdapterFunctor("void DisplayStepLong(int, QMQ_STEP*, int, Job*)") {}
  int operator()(QmAdapter* adapter) override {
    // Returning 1 lets the walk go on to the next adapter and 0 ends it. Null entries are passed
    // over.
    if (adapter == nullptr || adapter->isType(QM_TYPE_SWITCH_ADAPTER) != 1) return 1;
    switch_adapter = adapter;
    return 0;
  }
  // Stays null when the walk meets no switch adapter; counts_rcxt_blocks accepts that and answers
  // false.
  QmAdapter* switch_adapter = nullptr;
};

// A member switch adapter (94, and so one with windows, 145) counts rCxt blocks, not memory.
bool counts_rcxt_blocks(const QmAdapter* adapter) {
  return adapter != nullptr && adapter->isType(QM_TYPE_MEMBER_SWITCH_ADAPTER) == 1;
}

// A limit line's value: empty without a limits record.
std::string time_limit(const _qmq_limits* limits, int64_t _qmq_limits::*field) {
  // The pointer to member picks the field, so one helper serves every time limit and the null test
  // stands in one place.
  return limits == nullptr ? std::string() : FormatTimeLimit(limits->*field);
}
std::string byte_limit(const _qmq_limits* limits, int64_t _qmq_limits::*field) {
  return limits == nullptr ? std::string() : FormatByteLimit(limits->*field);
}
std::string checkpoint_limit(const _qmq_limits* limits, int _qmq_limits::*field) {
  // The checkpoint limits are int fields, unlike the int64_t ones above, so they need a helper of
  // their own that widens the value.
  return limits == nullptr ? std::string() : FormatTimeLimit(static_cast<int64_t>(limits->*field));
}

// The amount of the step's consumable requirement of that name; 0 without one.
long long consumable_used(const _qmq_step& step, const char* name) {
  // Gives 0 both without a library step and without such a requirement, so the caller prints a
  // number in each case.
  if (step.step == nullptr) return 0;
  QmResourceReq* requirement = step.step->getQmResourceReq(name);
  return requirement == nullptr ? 0 : requirement->amount;
}

void print_limits(const _qmq_limits* limits) {
  // All eighteen lines are printed even when limits is null, with empty values. Each helper
  // returns a temporary string that lives until the end of the full call, which keeps its c_str()
  // valid while dprintfx reads it.
  QMQ_LONG_LINE(424, "    Ckpt Hard Limit: %1$s\n", checkpoint_limit(limits, &_qmq_limits::ckpt_time_hard).c_str());
  QMQ_LONG_LINE(426, "    Ckpt Soft Limit: %1$s\n", checkpoint_limit(limits, &_qmq_limits::ckpt_time_soft).c_str());
  QMQ_LONG_LINE(52, "     Cpu Hard Limit: %1$s\n", time_limit(limits, &_qmq_limits::cpu_hard).c_str());
  QMQ_LONG_LINE(54, "     Cpu Soft Limit: %1$s\n", time_limit(limits, &_qmq_limits::cpu_soft).c_str());
  QMQ_LONG_LINE(56, "    Data Hard Limit: %1$s\n", byte_limit(limits, &_qmq_limits::data_hard).c_str());
  QMQ_LONG_LINE(58, "    Data Soft Limit: %1$s\n", byte_limit(limits, &_qmq_limits::data_soft).c_str());
  QMQ_LONG_LINE(60, "    Core Hard Limit: %1$s\n", byte_limit(limits, &_qmq_limits::core_hard).c_str());
  QMQ_LONG_LINE(62, "    Core Soft Limit: %1$s\n", byte_limit(limits, &_qmq_limits::core_soft).c_str());
  QMQ_LONG_LINE(64, "    File Hard Limit: %1$s\n", byte_limit(limits, &_qmq_limits::file_hard).c_str());
  QMQ_LONG_LINE(66, "    File Soft Limit: %1$s\n", byte_limit(limits, &_qmq_limits::file_soft).c_str());
  QMQ_LONG_LINE(68, "   Stack Hard Limit: %1$s\n", byte_limit(limits, &_qmq_limits::stack_hard).c_str());
  QMQ_LONG_LINE(70, "   Stack Soft Limit: %1$s\n", byte_limit(limits, &_qmq_limits::stack_soft).c_str());
  QMQ_LONG_LINE(72, "     Rss Hard Limit: %1$s\n", byte_limit(limits, &_qmq_limits::rss_hard).c_str());
  QMQ_LONG_LINE(74, "     Rss Soft Limit: %1$s\n", byte_limit(limits, &_qmq_limits::rss_soft).c_str());
  QMQ_LONG_LINE(76, "Step Cpu Hard Limit: %1$s\n", time_limit(limits, &_qmq_limits::step_cpu_hard).c_str());
  QMQ_LONG_LINE(78, "Step Cpu Soft Limit: %1$s\n", time_limit(limits, &_qmq_limits::step_cpu_soft).c_str());
  QMQ_LONG_LINE(80, "Wall Clk Hard Limit: %1$s\n", time_limit(limits, &_qmq_limits::wall_clock_hard).c_str());
  QMQ_LONG_LINE(82, "Wall Clk Soft Limit: %1$s\n", time_limit(limits, &_qmq_limits::wall_clock_soft).c_str());
}

// Lines 64 to 75: the torus request and placement of an Orbis step.
void print_orbis_lines(const _qmq_step& step) {
  const Step* library_step = step.step;
  // Requested values come from the StepVars and allocated ones from the library step. Either may
  // be missing, so each line below tests its own source.
  const StepVars* vars = library_step != nullptr ? library_step->stepVars() : nullptr;
  static const int kNoShape[3] = {0, 0, 0};
  QMQ_LONG_LINE(692, "     Size Requested: %1$s\n", positive_number(vars != nullptr ? vars->ob_size : 0).c_str());
  QMQ_LONG_LINE(693, "     Size Allocated: %1$s\n",
                positive_number(library_step != nullptr ? library_step->ob_partition_size : 0).c_str());
  QMQ_LONG_LINE(694, "    Shape Requested: %1$s\n", shape_text(vars != nullptr ? vars->ob_shape : kNoShape).c_str());
  int allocated[3] = {0, 0, 0};
  // The loop reads three extents, so a shape of any other size is ignored. The zeros then stay and
  // shape_text prints an empty value.
  if (library_step != nullptr && library_step->ob_partition_shape.size() == 3) {
    for (int i = 0; i < 3; ++i) allocated[i] = library_step->ob_partition_shape[i];
  }
  QMQ_LONG_LINE(695, "    Shape Allocated: %1$s\n", shape_text(allocated).c_str());
  QMQ_LONG_LINE(696, "   Wiring Requested: %1$s\n",
                wiring_name(vars != nullptr ? vars->ob_connection : -1, "Unknown"));
  QMQ_LONG_LINE(697, "   Wiring Allocated: %1$s\n",
                wiring_name(library_step != nullptr ? library_step->ob_partition_connection : -1, ""));
  QMQ_LONG_LINE(699, "             Rotate: %1$s\n", vars != nullptr && vars->ob_rotate ? "True" : "False");
  // Without a library step the name of state 0 is shown, since enum_to_string needs some state to
  // name.
  QMQ_LONG_LINE(704, "   Orbis Status: %1$s\n",
                enum_to_string(static_cast<ob_job_state_t>(library_step != nullptr ? library_step->ob_job_state : 0)));
  QMQ_LONG_LINE(700, "   Orbis Job Id: %1$s\n",
                positive_number(library_step != nullptr ? library_step->ob_job_number : 0).c_str());
  QMQ_LONG_LINE(703, "Partition Requested: %1$s\n", vars != nullptr ? vars->ob_partition.chars() : "");
  QMQ_LONG_LINE(701, "Partition Allocated: %1$s\n",
                library_step != nullptr ? library_step->ob_partition_id.chars() : "");
  // No error text of the torus control system reaches the step in this edition.
  QMQ_LONG_LINE(702, "         Error Text: %1$s\n", "");
}

// Lines 112 and 113: the adapter resources, as blocks when the first switch adapter counts them.
void print_adapter_memory(const _qmq_step& step) {
  // The same total is printed either as a plain block count or as a byte amount; the walk below
  // decides which, not the number.
  long long total = step.step != nullptr ? step.step->accountingTotalAdapterMemoryUsed() : 0;
  DetermineSwitchAdapterType walker;
  if (step.step != nullptr) step.step->traverseAdapters(walker);
  if (counts_rcxt_blocks(walker.switch_adapter)) {
    QMQ_LONG_LINE(498, "   Step rCxt Blocks: %1$lld\n", total);
  } else {
    QMQ_LONG_LINE(497, "Step Adapter Memory: %1$s\n", FormatByteLimit(total).c_str());
  }
}

// The detail section of -l -x.
void print_detail(const _qmq_step& step) {
  // Reads step.usage without a test, so the caller must have checked that it is not null.
  QMQ_LONG_LINE(90, "--------------- Detail for %s.%d.%d ---------------\n", step.schedd_host.c_str(), step.job_number,
                step.step_number);
  QMQ_LONG_LINE(91, "       Running Host: %1$s\n", step.usage->running_host.c_str());
  QMQ_LONG_LINE(92, "      Machine Speed: %1$f\n", step.usage->machine_speed);
  display_rusage_starter(&step.usage->starter_rusage);
  display_rusage_step(&step.usage->step_rusage);
}

// One machine line of the node listing: the first with 136, the later ones with 137.
void print_node_machine(const _qmq_step& step, const _qmq_mach& machine, bool first) {
  std::string status;
  // The one state that is renamed: SOME_RUNNING is shown as RUNNING, and the others appear as
  // recorded.
  if (schedd_query) status = machine.state == "SOME_RUNNING" ? "RUNNING" : machine.state;
  // Stays in place when a parallel step's machine has no adapters, and for every PVM step.
  std::string adapters = "-1";
  if (step.step_type == Step::PARALLEL) {
    // The order matters: FormatAdapterList clears the string before filling it, while
    // FormatCpuList appends. The other way round, the cpus would be lost.
    if (!machine.adapters.empty()) FormatAdapterList(machine.adapters.data(), machine.adapter_count, adapters);
    if (!machine.cpus.empty()) FormatCpuList(machine.cpus.data(), machine.cpu_count, adapters);
  }
  if (first) {
    QMQ_LONG_LINE(136, "   Allocated Hosts : %1$s:%2$s:%3$s\n", machine.name.c_str(), status.c_str(), adapters.c_str());
  } else {
    QMQ_LONG_LINE(137, "                   + %1$s:%2$s:%3$s\n", machine.name.c_str(), status.c_str(), adapters.c_str());
  }
}

void print_task(const _qmq_task& task) {
  NewLine();
  // The executable and its arguments are printed for the master task; other tasks get just a
  // heading before the instance lines.
  if (task.task_kind == 1) {
    QMQ_LONG_LINE(307, "   Master Task\n");
    QMQ_LONG_LINE(308, "   -----------\n");
    NewLine();
    QMQ_LONG_LINE(142, "      Executable   : %1$s\n", task.executable.c_str());
    QMQ_LONG_LINE(143, "      Exec Args    : %1$s\n", task.exec_args.c_str());
  } else {
    QMQ_LONG_LINE(139, "   Task\n");
    QMQ_LONG_LINE(140, "   ----\n");
    NewLine();
  }
  QMQ_LONG_LINE(144, "      Num Task Inst: %1$s\n", std::to_string(task.instance_count).c_str());
  // The label is printed once with an empty value, so a task without instances still shows the
  // line.
  if (task.instances.empty()) {
    QMQ_LONG_LINE(145, "      Task Instance: %1$s\n", "");
    return;
  }
  for (const _qmq_task_inst* instance : task.instances) {
    QMQ_LONG_LINE(145, "      Task Instance: %1$s\n", FormatTaskInstance(instance).c_str());
  }
}

// The node listing of a parallel or PVM step.
void print_nodes(const _qmq_step& step) {
  QMQ_LONG_LINE(361, "--------------------------------------------------------------------------------\n");
  // "UNSPECIFIED" is a value the record can hold and counts as no blocking, just like an empty
  // text.
  bool blocked = !step.blocking.empty() && step.blocking != "UNSPECIFIED";
  for (const _qmq_node* node : step.nodes) {
    if (node == nullptr) continue;
    QMQ_LONG_LINE(128, "Node\n");
    QMQ_LONG_LINE(129, "----\n");
    NewLine();
    QMQ_LONG_LINE(130, "   Name            : %1$s\n", node->name.c_str());
    QMQ_LONG_LINE(131, "   Requirements    : %1$s\n", node->requirements.c_str());
    QMQ_LONG_LINE(132, "   Preferences     : %1$s\n", node->preferences.c_str());
    if (blocked) {
      QMQ_LONG_LINE(358, "   Blocking        : %1$s\n", step.blocking.c_str());
      // With blocking in use, max_nodes is printed as the task total and the minimum line is left
      // out.
      QMQ_LONG_LINE(359, "   Total Tasks     : %1$d\n", node->max_nodes);
    } else {
      QMQ_LONG_LINE(133, "   Node minimum    : %1$d\n", node->min_nodes);
      QMQ_LONG_LINE(134, "   Node maximum    : %1$d\n", node->max_nodes);
    }
    QMQ_LONG_LINE(135, "   Node actual     : %1$d\n", node->machine_count);
    if (node->machines.empty()) {
      QMQ_LONG_LINE(138, "   Allocated Hosts :\n");
    } else {
      // A flag and not the index marks the first line, because a null entry at the front is
      // skipped and the heading must still go to the first machine printed.
      bool first = true;
      for (const _qmq_mach* machine : node->machines) {
        if (machine == nullptr) continue;
        print_node_machine(step, *machine, first);
        first = false;
      }
    }
    // A PVM step's nodes end here; task lines are for parallel steps.
    if (step.step_type != Step::PARALLEL) continue;
    for (const _qmq_task* task : node->tasks) {
      if (task != nullptr) print_task(*task);
    }
  }
}

// One usage block: the three time lines and the fourteen counters, under the block's word.
void display_rusage(const RusageBlock* usage, const char* word, int first_time_number, int first_counter_number) {
  // A null usage block prints nothing at all, not even labels.
  if (usage == nullptr) return;
  // The names and the values below are matched by position. A counter added to one array must go
  // to the same place in the other, and the loop bound of 14 must follow.
  static const char* const kCounters[] = {"maxrss",  "ixrss",  "idrss",  "isrss",    "minflt", "majflt", "nswap",
                                          "inblock", "oublock", "msgsnd", "msgrcv", "nsignals", "nvcsw", "nivcsw"};
  const long long values[] = {usage->maxrss,  usage->ixrss,   usage->idrss,  usage->isrss,    usage->minflt,
                              usage->majflt,  usage->nswap,   usage->inblock, usage->oublock, usage->msgsnd,
                              usage->msgrcv,  usage->nsignals, usage->nvcsw, usage->nivcsw};
  // Widened to long long before adding, so two large int fields cannot overflow the sum.
  long long total_seconds = static_cast<long long>(usage->utime_sec) + usage->stime_sec;
  long long total_micros = static_cast<long long>(usage->utime_usec) + usage->stime_usec;
  // One carry is enough while each part is below 1000000, as the sum is then at most 1999998.
  // 700000 plus 500000 gives 1200000, which becomes one more second and 200000.
  if (total_micros > 999999) {
    total_seconds += 1;
    total_micros -= 1000000;
  }
  struct TimeLine {
    const char* label;
    long long seconds;
    long long micros;
  } times[] = {{"User Time", usage->utime_sec, usage->utime_usec},
               {"System Time", usage->stime_sec, usage->stime_usec},
               {"Total Time", total_seconds, total_micros}};
  char label[64];
  for (int i = 0; i < 3; ++i) {
    snprintf(label, sizeof label, "%s %s", word, times[i].label);
    // Pads the label to 19 characters so the colons line up: "Starter User Time" has 17 and gets
    // two blanks, "Starter System Time" has 19 and gets none. The min keeps the unsigned
    // subtraction from wrapping for a longer label. %6.6d fills with zeros, so 4200 microseconds
    // print as .004200.
    std::string format = std::string(19 - std::min<size_t>(19, strlen(label)), ' ') + label + ": %1$s.%2$6.6d\n";
    // Whole seconds alone go to format_time, since the microseconds are printed separately after
    // the point.
    string seconds = format_time(static_cast<double>(times[i].seconds));
    dprintfx(kUserMessage, 0, 14, first_time_number + i, format.c_str(), seconds.chars(), static_cast<int>(times[i].micros));
  }
  for (int i = 0; i < 14; ++i) {
    snprintf(label, sizeof label, "%s %s", word, kCounters[i]);
    // The label becomes part of the format string, so words and counter names must not contain a
    // '%'.
    std::string format = std::string(19 - std::min<size_t>(19, strlen(label)), ' ') + label + ": %1$lld\n";
    dprintfx(kUserMessage, 0, 14, first_counter_number + i, format.c_str(), values[i]);
  }
}

}  // namespace

// The first argument is not used. The job is handed on to DisplayClusterFiles and nothing else;
// the job fields printed here come from the step's own job record.
void DisplayStepLong(int, _qmq_step* step, int mode, Job* job) {
  if (step == nullptr || step->job == nullptr) return;
  const _qmq_job& job_record = *step->job;
  const _qmq_step& s = *step;
  // Extended mode does more than add the detail section: it also fills the environment, the job
  // queue key and the user space windows, and it blanks the system priorities.
  const bool extended = mode == QMQ_LONG_EXTENDED;
  const int type = s.step_type;
  const bool serial_like = type == Step::SERIAL || type == Step::NQS;
  // These types show command, arguments, requirements and preferences among the step's own lines.
  // For a parallel step they appear under its nodes and tasks instead.
  const bool with_command = serial_like || type == Step::ORBIS;
  // Points into the step's record, which this function holds as const, so it stays valid for both
  // lines that use it.
  const char* host = s.schedd_host.c_str();

  QMQ_LONG_LINE(9, "=============== Job Step %1$s.%2$d.%3$d ===============\n", host, s.job_number, s.step_number);
  QMQ_LONG_LINE(10, "        Job Step Id: %1$s.%2$d.%3$d\n", host, s.job_number, s.step_number);
  QMQ_LONG_LINE(11, "           Job Name: %1$s\n", job_record.job_name.c_str());
  QMQ_LONG_LINE(12, "          Step Name: %1$s\n", s.step_name.c_str());
  QMQ_LONG_LINE(13, "  Structure Version: %1$d\n", job_record.version);
  QMQ_LONG_LINE(14, "              Owner: %1$s\n", job_record.owner.c_str());
  QMQ_LONG_LINE(15, "         Queue Date: %1$s\n", NLS_Time_r(job_record.queue_date).c_str());
  QMQ_LONG_LINE(16, "             Status: %1$s\n",
                GetStepStatus(s.state, s.flags, 1, nullptr, nullptr, s.preempt_reason).c_str());
  QMQ_LONG_LINE(620, "     Reservation ID: %1$s\n", s.reservation_id.c_str());
  QMQ_LONG_LINE(621, "  Requested Res. ID: %1$s\n", s.requested_res_id.c_str());
  QMQ_LONG_LINE(659, " Scheduling Cluster: %1$s\n", job_record.scheduling_cluster.c_str());
  QMQ_LONG_LINE(660, " Submitting Cluster: %1$s\n", job_record.submitting_cluster.c_str());
  QMQ_LONG_LINE(675, "    Sending Cluster: %1$s\n", job_record.sending_cluster.c_str());
  QMQ_LONG_LINE(661, "  Requested Cluster: %1$s\n", job_record.requested_cluster.c_str());
  QMQ_LONG_LINE(662, "     Schedd History: %1$s\n", job_record.schedd_history.c_str());
  QMQ_LONG_LINE(663, "   Outbound Schedds: %1$s\n", job_record.outbound_schedds.c_str());
  QMQ_LONG_LINE(664, "    Submitting User: %1$s\n", job_record.submitting_user.c_str());
  QMQ_LONG_LINE(505, "   Execution Factor: %1$d\n", s.execution_factor);
  QMQ_LONG_LINE(17, "      Dispatch Time: %1$s\n", NLS_Time_r(s.dispatch_time).c_str());
  // Date and code have different conditions: a rejected or not-run step shows a date but an empty
  // code.
  std::string completion_date = ShowsCompletionDate(s.state) ? NLS_Time_r(s.completion_date) : std::string();
  std::string completion_code = ShowsCompletionCode(s.state) ? std::to_string(s.completion_code) : std::string();
  QMQ_LONG_LINE(19, "    Completion Date: %1$s\n", completion_date.c_str());
  QMQ_LONG_LINE(20, "    Completion Code: %1$s\n", completion_code.c_str());
  QMQ_LONG_LINE(691, "        Favored Job: %1$s\n", (s.flags & QMQ_FAVORED) ? "Yes" : "No");
  QMQ_LONG_LINE(21, "      User Priority: %1$d\n", s.user_priority);
  QMQ_LONG_LINE(22, "       user_sysprio: %1$d\n", s.user_sysprio);
  QMQ_LONG_LINE(23, "      class_sysprio: %1$d\n", s.class_sysprio);
  QMQ_LONG_LINE(24, "      group_sysprio: %1$d\n", s.group_sysprio);
  if (extended) {
    // The labels stay in extended mode without their values, under catalogue numbers of their own.
    QMQ_LONG_LINE(591, "    System Priority:\n");
    QMQ_LONG_LINE(592, "          q_sysprio: \n");
    QMQ_LONG_LINE(634, " Previous q_sysprio: \n");
  } else {
    QMQ_LONG_LINE(25, "    System Priority: %1$d\n", s.system_priority);
    QMQ_LONG_LINE(306, "          q_sysprio: %1$d\n", s.q_sysprio);
    QMQ_LONG_LINE(635, " Previous q_sysprio: %1$d\n", s.previous_q_sysprio);
  }
  QMQ_LONG_LINE(26, "      Notifications: %1$s\n", notification_name(s.notification));
  // The field counts units of 1024 bytes, so 2048 is passed on as 2097152.
  QMQ_LONG_LINE(28, " Virtual Image Size: %1$s\n", AbbreviatedByteFormat2(s.image_size * 1024).c_str());
  QMQ_LONG_LINE(597, "         Large Page: %1$s\n", large_page_name(s.large_page));
  QMQ_LONG_LINE(427, "     Checkpointable: %1$s\n", checkpoint_name(s.checkpoint));
  QMQ_LONG_LINE(416, "    Ckpt Start Time: %1$s\n", NLS_Time_r(s.ckpt_start_time).c_str());
  QMQ_LONG_LINE(417, "Good Ckpt Time/Date: %1$s\n", NLS_Time_r(s.good_ckpt_time).c_str());
  QMQ_LONG_LINE(418, "   Ckpt Elapse Time: %1$d seconds\n", s.ckpt_elapse_time);
  QMQ_LONG_LINE(419, "Fail Ckpt Time/Date: %1$s\n", NLS_Time_r(s.fail_ckpt_time).c_str());
  QMQ_LONG_LINE(420, "    Ckpt Accum Time: %1$d seconds\n", s.ckpt_accum_time);
  QMQ_LONG_LINE(421, "    Checkpoint File: %1$s%2$s\n", checkpoint_directory(s).c_str(), s.ckpt_file.c_str());
  QMQ_LONG_LINE(677, "   Ckpt Execute Dir: %1$s\n", s.ckpt_execute_dir.c_str());
  QMQ_LONG_LINE(512, "  Restart From Ckpt: %1$s\n", yes_no(s.restart_from_ckpt));
  QMQ_LONG_LINE(422, " Restart Same Nodes: %1$s\n", yes_no(s.restart_same_nodes));
  QMQ_LONG_LINE(30, "            Restart: %1$s\n", yes_no(s.restart));
  QMQ_LONG_LINE(622, "        Preemptable: %1$s\n", yes_no(s.preemptable));
  QMQ_LONG_LINE(623, " Preempt Wait Count: %1$d\n", s.preempt_wait_count);
  QMQ_LONG_LINE(31, "     Hold Job Until: %1$s\n", NLS_Time_r(s.hold_until).c_str());
  QMQ_LONG_LINE(706, "               RSet: %1$s\n", s.rset.c_str());
  QMQ_LONG_LINE(707, "Mcm Affinity Options: %1$s\n", s.mcm_affinity.c_str());
  if (with_command) {
    const _qmq_task* task = first_task(s);
    QMQ_LONG_LINE(32, "                Cmd: %1$s\n", task != nullptr ? task->executable.c_str() : "");
    QMQ_LONG_LINE(33, "               Args: %1$s\n", task != nullptr ? task->exec_args.c_str() : "");
  }
  QMQ_LONG_LINE(34, "                Env: %1$s\n", extended ? s.environment.c_str() : "");
  QMQ_LONG_LINE(35, "                 In: %1$s\n", s.input_file.c_str());
  QMQ_LONG_LINE(36, "                Out: %1$s\n", s.output_file.c_str());
  QMQ_LONG_LINE(37, "                Err: %1$s\n", s.error_file.c_str());
  QMQ_LONG_LINE(38, "Initial Working Dir: %1$s\n", s.initial_dir.c_str());
  QMQ_LONG_LINE(39, "         Dependency: %1$s\n", s.dependency.c_str());
  // Unlike most lines, this one is left out entirely when it has no value. The macro expands to a
  // single call, so it can stand under an if without braces.
  if (!s.task_geometry.empty()) QMQ_LONG_LINE(356, "      Task_geometry: %1$s\n", s.task_geometry.c_str());
  // The text is allocated by the callee and released after the print; free accepts the null
  // returned for a step without nodes.
  char* resources = step_consumable_resource_requirements(step);
  QMQ_LONG_LINE(357, "          Resources: %1$s\n", resources != nullptr ? resources : "");
  free(resources);
  if (with_command) {
    const _qmq_node* node = s.nodes.empty() ? nullptr : s.nodes[0];
    QMQ_LONG_LINE(40, "       Requirements: %1$s\n", node != nullptr ? node->requirements.c_str() : "");
    QMQ_LONG_LINE(41, "        Preferences: %1$s\n", node != nullptr ? node->preferences.c_str() : "");
  }
  QMQ_LONG_LINE(42, "          Step Type: %1$s\n", step_type_name(s).c_str());
  if (serial_like) {
    // Both processor lines are printed with empty values for serial and NQS steps, and are absent
    // for other types.
    QMQ_LONG_LINE(43, "     Min Processors: %1$s\n", "");
    QMQ_LONG_LINE(44, "     Max Processors: %1$s\n", "");
  }
  if (type == Step::ORBIS) print_orbis_lines(s);
  if (serial_like) {
    const _qmq_mach* first = s.machines.empty() ? nullptr : s.machines[0];
    QMQ_LONG_LINE(45, "     Allocated Host: %1$s\n", first != nullptr ? first->name.c_str() : "");
  }
  QMQ_LONG_LINE(337, "         Node Usage: %1$s\n", node_usage_name(s.flags));
  QMQ_LONG_LINE(46, "    Submitting Host: %1$s\n", job_record.submit_host.c_str());
  QMQ_LONG_LINE(651, "        Schedd Host: %1$s\n", job_record.schedd_host.c_str());
  char queue_key[32] = "";
  // The key stays empty outside extended mode. In it, 42 prints as 000042; longer numbers are not
  // cut, and the buffer has room for any int.
  if (extended) snprintf(queue_key, sizeof queue_key, "%06d", job_record.job_queue_key);
  QMQ_LONG_LINE(665, "      Job Queue Key: %1$s\n", queue_key);
  QMQ_LONG_LINE(47, "        Notify User: %1$s\n", s.notify_user.c_str());
  QMQ_LONG_LINE(48, "              Shell: %1$s\n", s.shell.c_str());
  QMQ_LONG_LINE(49, "  Quarrymill Group: %1$s\n", s.group_name.c_str());
  QMQ_LONG_LINE(50, "              Class: %1$s\n", s.class_name.c_str());
  print_limits(s.limits);
  QMQ_LONG_LINE(83, "            Comment: %1$s\n", s.comment.c_str());
  QMQ_LONG_LINE(84, "            Account: %1$s\n", s.account.c_str());
  QMQ_LONG_LINE(85, "         Unix Group: %1$s\n", job_record.unix_group.c_str());
  if (DCE_is_inuse) QMQ_LONG_LINE(411, "      DCE Principal: %1$s\n", job_record.dce_principal.c_str());
  if (type == Step::PARALLEL && extended) {
    QMQ_LONG_LINE(86, " User Space Windows: %1$d\n", s.user_space_windows);
  }
  // Both tests are needed: the queue names are read through s.nqs, and they are shown for NQS
  // steps alone.
  const bool nqs = type == Step::NQS && s.nqs != nullptr;
  QMQ_LONG_LINE(87, "   NQS Submit Queue: %1$s\n", nqs ? s.nqs->submit_queue.c_str() : "");
  QMQ_LONG_LINE(88, "   NQS Query Queues: %1$s\n", nqs ? s.nqs->query_queues.c_str() : "");
  char* message = GetNegotiatorMessage(s.step);
  // The format has no line end of its own because the message brings one; the "\n" used for null
  // closes the line in the same way.
  QMQ_LONG_LINE(89, "Negotiator Messages: %1$s", message != nullptr ? message : "\n");
  free(message);
  QMQ_LONG_LINE(616, "      Bulk Transfer: %1$s\n", s.bulk_transfer > 0 ? "Yes" : "No");
  print_adapter_memory(s);
  QMQ_LONG_LINE(208, "Adapter Requirement: %1$s\n",
                FormatAdapterReqList(s.adapter_reqs.data(), s.adapter_req_count).c_str());
  // The amount is a long long and the format takes a %d, so the cast is needed to pass the right
  // argument size.
  QMQ_LONG_LINE(412, "          Step Cpus: %1$d\n", static_cast<int>(consumable_used(s, "ConsumableCpus")));
  QMQ_LONG_LINE(495, "Step Virtual Memory: %1$s\n",
                MegabyteAmountText(consumable_used(s, "ConsumableVirtualMemory")).c_str());
  QMQ_LONG_LINE(496, "   Step Real Memory: %1$s\n", MegabyteAmountText(consumable_used(s, "ConsumableMemory")).c_str());
  DisplayClusterFiles(job);
  // The usage test guards print_detail, which reads the record without checking it.
  if (mode == QMQ_LONG_EXTENDED && s.usage != nullptr) print_detail(s);
  if (type == Step::PARALLEL || type == Step::PVM) print_nodes(s);
}

// Builds "machine:task" followed by adapters and cpus. Machine "n1.site" with task 3 starts as
// "n1:3", and the first adapter follows after another colon.
std::string FormatTaskInstance(const _qmq_task_inst* instance) {
  if (instance == nullptr) return std::string();
  // Shown in place of the name when the instance has no machine or the machine has no name.
  std::string text = "null";
  if (instance->machine != nullptr && !instance->machine->name.empty()) {
    // Keeps the part before the first dot. A name without one is kept whole, because find then
    // returns npos and substr takes everything.
    text = instance->machine->name.substr(0, instance->machine->name.find('.'));
    if (text.size() > kMachineNameKept) {
      text.resize(kMachineNameKept);
      // The last kept character is replaced, so a cut name shows 47 of its own characters and then
      // '-'.
      text.back() = '-';
    }
  }
  text += ":" + std::to_string(instance->task_id);
  bool first = true;
  // The flag and not the index picks the separator, since null adapters are skipped: the first one
  // printed gets ':', later ones ','.
  for (const _qmq_adapter* adapter : instance->adapters) {
    if (adapter == nullptr) continue;
    text += first ? ":" : ",";
    first = false;
    std::string adapter_text = FormatAdapterRecord(adapter);
    // An adapter text is added whole or not at all. The first that would bring the length to 512
    // or more ends the loop, so a shorter one after it is not tried.
    if (text.size() + adapter_text.size() >= static_cast<size_t>(kTaskInstanceBuffer)) break;
    text += adapter_text;
  }
  if (!instance->cpus.empty()) FormatCpuList(instance->cpus.data(), instance->cpu_count, text);
  return text;
}

// Gives name(address,protocol,window,sharing,amount). Without a usage record and with an adapter
// that does not count blocks, the result is "(,IP,-1,Shared,0M)".
std::string FormatAdapterRecord(const _qmq_adapter* adapter) {
  if (adapter == nullptr) return std::string();
  const QmAdapterUsage* usage = adapter->usage;
  // A missing usage record counts as IP. That also guards the window line below, which reads usage
  // in the user space case alone.
  bool ip = usage == nullptr || !usage->user_space;
  std::string text = usage != nullptr ? usage->adapterName().chars() : "";
  text += "(";
  text += usage != nullptr ? usage->interfaceAddress().chars() : "";
  text += ip ? ",IP," : ",US,";
  text += ip ? "-1" : std::to_string(usage->window);
  text += usage != nullptr && usage->exclusive == 1 ? ",Not Shared," : ",Shared,";
  if (counts_rcxt_blocks(adapter->adapter)) {
    text += std::to_string(usage != nullptr ? usage->rcxt_blocks : 0) + " rCxt Blks";
  } else {
    // Whole megabytes by integer division: 1572864 bytes print as 1M, and anything under 1048576
    // as 0M.
    text += std::to_string((usage != nullptr ? usage->memory : 0) / 1048576) + "M";
  }
  // An adapter with windows gets one more field, its number of instances, before the parenthesis
  // closes.
  if (adapter->adapter != nullptr && adapter->adapter->isType(QM_TYPE_MEMBER_SWITCH_ADAPTER_WINDOWS) == 1) {
    text += "," + std::to_string(usage != nullptr ? usage->instances : 0);
  }
  text += ")";
  if (text.size() > kAdapterTextLimit) text = text.substr(0, kAdapterTextKept) + "...)";
  return text;
}

// Replaces whatever the string held; a null array or a count of 0 leaves it empty. A null entry
// adds no text but keeps its comma, because the separator goes by index.
void FormatAdapterList(_qmq_adapter* const* adapters, int count, std::string& out) {
  out.clear();
  for (int i = 0; adapters != nullptr && i < count; ++i) {
    if (i > 0) out += ",";
    out += FormatAdapterRecord(adapters[i]);
  }
}

void FormatCpuList(_qmq_task_cpu* const* cpus, int count, std::string& out) {
  for (int i = 0; cpus != nullptr && i < count; ++i) {
    if (cpus[i] == nullptr) continue;
    // The comma goes before each cpu, the first included, because the list continues a text that
    // is already there. The string is not cleared, and null entries add nothing.
    out += ",";
    out += cpus[i]->text;
  }
}

std::string FormatAdapterReqList(_qmq_adapter_req* const* requirements, int count) {
  std::string text;
  for (int i = 0; requirements != nullptr && i < count; ++i) {
    if (requirements[i] == nullptr || requirements[i]->requirement == nullptr) continue;
    // Tests the text and not the index, so entries skipped at the front leave no leading comma.
    if (!text.empty()) text += ",";
    text += requirements[i]->requirement->format().chars();
  }
  if (text.size() > kAdapterReqLimit) text = text.substr(0, kAdapterReqKept) + "...)";
  return text;
}

// The three time lines take catalogue numbers 499 to 501, and the fourteen counters 450 to 463.
void display_rusage_starter(const RusageBlock* usage) { display_rusage(usage, "Starter", 499, 450); }

// Uses numbers 502 to 504 for the times and 464 to 477 for the counters, directly after those of
// the starter block. Adding a line to either block would make the ranges overlap.
void display_rusage_step(const RusageBlock* usage) { display_rusage(usage, "Step", 502, 464); }

// Explains why a step is waiting, using the flags of the library step. The result is allocated and
// ends with a line end; the caller frees it.
char* GetNegotiatorMessage(Step* step) {
  // Ties one flag bit to a message of set 14. The last field tells which names fill the
  // placeholders in the text.
  struct Reason {
    unsigned int flag;
    int number;
    const char* text;
    int values;  // 0 none; 1 user; 2 group; 3 class; 4 user, class; 5 user, group
  };
  // Order is priority: when several flags are set, the first matching row is the one reported.
  // Moving a row changes which reason users see.
  static const Reason kNotQueued[] = {
      {0x2000000, 181, "The Qmill_schedd daemon of the machine that schedules this job step is down.\n", 0},
      {0x40000000, 183, "This job step has a dependency which is not yet resolved.\n", 0},
      {0x20, 717, "User = %1$s has reached the maximum number of job steps allowed in the queue.\n", 1},
      {0x40, 718, "Group = %1$s has reached the maximum number of job steps allowed in the queue.\n", 2},
      {0x80, 719, "User = %1$s has reached the maximum number of job steps allowed in the queue for class %2$s.\n", 4},
      {0x20000000, 185, "User = %1$s or Group = %2$s has reached the maximum number jobs allowed in the queue.\n", 5},
  };
  static const Reason kIdle[] = {
      {0x80000000, 188, "The scheduling machine associated with this job step is at the max_jobs_scheduled limit.\n", 0},
      {0x4000000, 187, "Class = %1$s has reached the maximum number jobs allowed running.\n", 3},
      {0x8000000, 189, "User = %1$s has reached the maximum number jobs allowed running.\n", 1},
      {0x10000000, 190, "Group = %1$s has reached the maximum number jobs allowed running.\n", 2},
      {0x2000, 720, "User = %1$s has reached the maximum number of job steps allowed running in class %2$s.\n", 4},
      {0x400, 721, "Class = %1$s has reached the maximum number of total tasks allowed running.\n", 3},
      {0x100, 722, "User = %1$s has reached the maximum number of total tasks allowed running.\n", 1},
      {0x200, 723, "Group = %1$s has reached the maximum number of total tasks allowed running.\n", 2},
      {0x800, 724, "User = %1$s has reached the maximum number of total tasks allowed running in class %2$s.\n", 4},
  };
  // Any state other than not queued or idle, and a null step, leaves the table empty with 0 rows.
  // The search below then does not touch the step.
  const Reason* table = nullptr;
  size_t rows = 0;
  if (step != nullptr && step->state == Step::NOTQUEUED) {
    table = kNotQueued;
    rows = sizeof kNotQueued / sizeof kNotQueued[0];
  } else if (step != nullptr && step->state == Step::IDLE) {
    table = kIdle;
    rows = sizeof kIdle / sizeof kIdle[0];
  }
  const Reason* reason = nullptr;
  for (size_t i = 0; i < rows && reason == nullptr; ++i) {
    if (step->flags & table[i].flag) reason = &table[i];
  }
  // No reason found is still a text, a bare line end, which completes the label line the caller
  // prints.
  if (reason == nullptr) return strdup("\n");

  const char* user = "";
  // Each link of the chain is tested before use, so a step without a job or credential gives an
  // empty user name.
  if (step->job() != nullptr && step->job()->credential() != nullptr) user = step->job()->credential()->user_name.chars();
  const StepVars* vars = step->stepVars();
  const char* group = vars != nullptr ? vars->group.chars() : "";
  const char* job_class = vars != nullptr ? vars->job_class.chars() : "";
  // Example: values 4 gives user and class, 5 gives user and group, and 2 gives group first. A
  // second name is passed even to messages that use just %1$s, which do not refer to it.
  const char* first = reason->values == 2 ? group : (reason->values == 3 ? job_class : user);
  const char* second = reason->values == 5 ? group : job_class;
  string message;
  dprintfToBuf(message, kUserMessage, 14, reason->number, reason->text, first, second);
  // The message buffer is local and ends with this function, so the caller gets a copy of its own.
  char* copy = strdup(message.chars());
  if (copy == nullptr) OutOfMemory();
  return copy;
}

// Prints the job command file as stored, under a title line with the job's id. A null job and an
// empty file give the same "no job status" message.
void DisplayUsersJCF(Job* job) {
  if (job == nullptr || job->command_file.length() == 0) {
    QMQ_LONG_LINE(3, "%1$s: There is currently no job status to report.\n", MyName);
    return;
  }
  QMQ_LONG_LINE(684, "================== Job %1$s ==================\n", job->id().chars());
  // Passed as an argument, so '%' characters in the user's file are printed unchanged. No line end
  // is added after it.
  QMQ_LONG_LINE(403, "%1$s", job->command_file.chars());
}

// Joins the first node's resources and those of one representative task with a blank. The caller
// frees the result; null means the step has no first node.
char* step_consumable_resource_requirements(const _qmq_step* step) {
  if (step == nullptr || step->nodes.empty() || step->nodes[0] == nullptr) return nullptr;
  // The blank is added even when no task text follows: "A(1)" and "B(2)" give "A(1) B(2)", and
  // without the task part "A(1) " remains.
  std::string text = step->nodes[0]->resources + " ";
  const _qmq_task* task = worker_task(*step);
  if (task != nullptr && !task->resources.empty()) text += task->resources;
  char* copy = strdup(text.c_str());
  if (copy == nullptr) OutOfMemory();
  return copy;
}
