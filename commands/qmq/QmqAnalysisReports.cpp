// The reports that end the analysis of a step once the placement has answered: the fail reports
// (with or without a blocking factor, over the fabrics or over fabric zero alone), the striped
// fail reports of one fabric, the success reports and the report of a fabric without host-list
// machines. They print the lines the placement left in the step's and nodes' message buffers.
#include <string>
#include <vector>

#include "QmqAnalysis.h"
#include "QmqDriver.h"
#include "QmqListing.h"
#include "qm/Log.h"
#include "qm/Node.h"
#include "qm/Step.h"
#include "qm/StepScheduleResult.h"
#include "qm/StepVars.h"

namespace {

// Prints the outcome of a step's analysis from message buffers indexed by fabric; it tests no
// machine itself. The fail reports start with an empty line, the banner and the requirements. They
// then hand a per-fabric printer to one of two walkers or, when striped, print the one fabric they
// are given. Buffers are read through lines_of, so a missing or empty buffer simply leaves its
// section out. Host_List, cluster_swf_count and fabricn_hostlist_machines choose the wording and
// the fabrics shown, so they and the buffers must be filled before a report is called. The success
// reports share one function.
constexpr DebugMask kMessage = D_ALWAYS | D_NOHEADER | D_NLS;
// Without D_NLS the call takes a bare format and no catalog numbers, which suits a report text
// that is already complete.
constexpr DebugMask kPlain = D_ALWAYS | D_NOHEADER;

bool listed() { return Host_List != nullptr; }

// The fabric's lines of a buffer; none when the buffer or its fabric is missing.
const std::vector<std::string>& lines_of(const QmqMessageVectors* buffer, int fabric) {
  // Callers hold the returned reference while they print, so the empty answer has to be static; a
  // local vector would be gone on return.
  static const std::vector<std::string> kNone;
  if (buffer == nullptr || fabric < 0 || fabric >= static_cast<int>(buffer->size())) return kNone;
  return (*buffer)[fabric];
}

// Either requirement alone is enough to make the reports speak of separate fabrics. Without both,
// the walk is cut down to index 0 and the headings name the host list or the cluster.
bool adapters_asked(const _qmq_step* step) {
  return StepHasSwitchRequirement(step) != 0 || StepHasMultilinkRequirement(step) != 0;
}

// A fabric counts only when its slot exists, is not null and holds a machine. With two slots,
// fabric 2 answers false before the vector is indexed.
bool has_fabric_machines(int fabric) {
  if (fabricn_hostlist_machines == nullptr || fabric < 0 ||
      fabric >= static_cast<int>(fabricn_hostlist_machines->size())) {
    return false;
  }
  const MachInfoList* list = (*fabricn_hostlist_machines)[fabric];
  return list != nullptr && !list->empty();
}

// A null node, or one without its inner node, counts as 0 initiators, so its requirement line can
// still be printed.
int initiators_of(const _qmq_node* node) { return node != nullptr && node->node != nullptr ? node->node->initiatorCount(0) : 0; }

// The figure shown as Total Tasks is max_nodes of the first node alone; later nodes are not added.
// An empty node list or a null first node gives 0.
int total_tasks_of(const _qmq_step* step) {
  return !step->nodes.empty() && step->nodes[0] != nullptr ? step->nodes[0]->max_nodes : 0;
}

// The step's block size; -1 for an unlimited blocking factor (or none).
int block_size_of(const _qmq_step* step) {
  // A step without StepVars is treated like an unlimited factor. Callers test for a negative
  // value, so a factor of 0 would still count as a block size.
  const StepVars* vars = step->step != nullptr ? step->step->stepVars() : nullptr;
  if (vars == nullptr || vars->blocking_kind == StepVars::BLOCKING_UNLIMITED) return -1;
  return vars->blocking_factor;
}

// No line end is added here, so each buffered line has to bring its own; otherwise the next one
// continues on the same row.
void indented(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    PrintBlankSpaces(3);
    dprintfx(kMessage, 0, 14, 403, "%1$s", line.c_str());
  }
}

// An empty line, the header, an empty line and the lines after three blanks.
template <class Header>
void machine_list(const std::vector<std::string>& lines, Header&& header) {
  // The test comes before any output, so an empty list leaves neither a header nor stray empty
  // lines behind.
  if (lines.empty()) return;
  NewLine();
  header();
  NewLine();
  indented(lines);
}

// A null node still gets its section, with both figures at 0. The printed type number is the index
// in step->nodes, the same number node_lists uses, so the two parts of a report can be matched.
void node_requirements(const _qmq_step* step) {
  for (int j = 0; j < static_cast<int>(step->nodes.size()); ++j) {
    const _qmq_node* node = step->nodes[j];
    NewLine();
    dprintfx(kMessage, 0, 14, 294, "Requirements of Node Type %1$d :\n", j);
    NewLine();
    dprintfx(kMessage, 0, 14, 295, "   Minimum Instance(s) : %1$d\n", node != nullptr ? node->min_nodes : 0);
    dprintfx(kMessage, 0, 14, 296, "   Number of Initiator(s)/Task(s) : %1$d\n", initiators_of(node));
  }
}

void blocking_requirements(const _qmq_step* step) {
  const int block = block_size_of(step);
  // The message takes a string because the value may be a word: a factor of 4 prints "4", while -1
  // prints "UNLIMITED".
  const std::string text = block < 0 ? "UNLIMITED" : std::to_string(block);
  dprintfx(kMessage, 0, 14, 376, "   Blocking : %1$s\n", text.c_str());
  dprintfx(kMessage, 0, 14, 377, "   Total Tasks : %1$d\n", total_tasks_of(step));
}

void cluster_or_list_heading() {
  if (listed()) {
    dprintfx(kMessage, 0, 14, 531, "Status of machines in specified host list:\n");
  } else {
    dprintfx(kMessage, 0, 14, 532, "Status of machines in the Quarrymill cluster:\n");
  }
}

// The number shown is what Real_NID returns for the index; the index itself only selects buffers
// and machine lists.
void fabric_heading(int fabric) {
  if (listed()) {
    dprintfx(kMessage, 0, 14, 730, "Status of machines in host list connected to switch fabric number %1$llu:\n",
             Real_NID(fabric));
  } else {
    dprintfx(kMessage, 0, 14, 725, "Status of machines connected to switch fabric number %1$llu:\n", Real_NID(fabric));
  }
}

// The heading of a fabric of the fail reports, after an empty line.
void fail_report_heading(const _qmq_step* step, int fabric) {
  NewLine();
  // With fewer than two fabrics a fabric number would tell the reader nothing. no_block_line makes
  // the same test, and the two must stay alike so that a heading and the line below it speak of
  // the same machines.
  if (!adapters_asked(step) || cluster_swf_count < 2) {
    cluster_or_list_heading();
  } else {
    fabric_heading(fabric);
  }
}

bool fabric_shown(const _qmq_step* step, int fabric) {
  // Index 0 stands for the whole cluster or host list when no adapters are asked for, so its
  // section appears even if no machine is recorded under that fabric. With adapters asked for, a
  // fabric without machines is passed over.
  if (fabric == 0 && !adapters_asked(step)) return true;
  return has_fabric_machines(fabric);
}

void no_block_line(const _qmq_step* step, int fabric, int block) {
  // Two questions pick one of four texts: whether a fabric is named, and whether a host list was
  // given. For example, adapters asked for, two fabrics and no host list lead to message 727.
  if (!adapters_asked(step) || cluster_swf_count < 2) {
    if (listed()) {
      dprintfx(kMessage, 0, 14, 541, "No machine in the specified host list can run a block of %1$d task(s) of this job step.\n",
               block);
    } else {
      dprintfx(kMessage, 0, 14, 393, "No machine in the Quarrymill cluster can run a block of %1$d task(s) of this job step.\n",
               block);
    }
  } else if (listed()) {
    dprintfx(kMessage, 0, 14, 731,
             "No machine in host list connected to switch fabric %1$llu can run a block of %2$d task(s) of this job "
             "step.\n",
             Real_NID(fabric), block);
  } else {
    dprintfx(kMessage, 0, 14, 727,
             "No machine connected to switch fabric %1$llu can run a block of %2$d task(s) of this job step.\n",
             Real_NID(fabric), block);
  }
}

void some_and_no_task_lists(const _qmq_step* step, int fabric) {
  machine_list(lines_of(step->some_tasks_msgs, fabric),
               [] { dprintfx(kMessage, 0, 14, 395, "The following machine(s) can run some tasks of this job step:\n"); });
  machine_list(lines_of(step->no_task_msgs, fabric),
               [] { dprintfx(kMessage, 0, 14, 539, "The following machine(s) can not run any task of this job step:\n"); });
}

void basic_fail_list(const _qmq_step* step, int fabric) {
  const std::vector<std::string>& lines = lines_of(step->basic_fail_msgs, fabric);
  // The header callback runs inside machine_list, before basic_fail_list returns, so capturing the
  // reference is enough. The list's size picks the singular or plural message.
  machine_list(lines, [&lines] {
    if (lines.size() == 1) {
      dprintfx(kMessage, 0, 14, 302, "The following machine is unable to meet the Basic Requirements.\n");
    } else {
      dprintfx(kMessage, 0, 14, 303, "The following machines are unable to meet the Basic Requirements.\n");
    }
  });
}

void node_lists(const _qmq_step* step, int fabric) {
  // Two passes keep the failures together ahead of the assignable machines. For types 0 and 1 the
  // order is failures of 0, failures of 1, then machines assignable to 0 and to 1.
  for (int j = 0; j < static_cast<int>(step->nodes.size()); ++j) {
    const std::vector<std::string>& lines = lines_of(step->nodes[j]->node_fail_msgs, fabric);
    machine_list(lines, [&lines, j] {
      if (lines.size() == 1) {
        dprintfx(kMessage, 0, 14, 533, "The following machine is unable to meet the requirements of Node Type %1$d.\n", j);
      } else {
        dprintfx(kMessage, 0, 14, 534, "The following machines are unable to meet the requirements of Node Type %1$d.\n", j);
      }
    });
  }
  for (int j = 0; j < static_cast<int>(step->nodes.size()); ++j) {
    machine_list(lines_of(step->nodes[j]->node_assigned_msgs, fabric),
                 [j] { dprintfx(kMessage, 0, 14, 408, "The following machine(s) can be assigned to Node Type %1$d.\n", j); });
  }
}

void non_blocking_summary(const _qmq_step* step, int fabric) {
  const std::vector<std::string>& lines = lines_of(step->summary_msgs, fabric);
  if (lines.empty()) return;
  NewLine();
  // The format adds the line end here, so these summary lines are expected without one, unlike
  // those blocking_summary prints.
  for (const std::string& line : lines) dprintfx(kMessage, 0, 15, 6, "%1$s\n", line.c_str());
}

void blocking_summary(const _qmq_step* step, int fabric) {
  const std::vector<std::string>& lines = lines_of(step->summary_msgs, fabric);
  if (lines.empty()) return;
  NewLine();
  // The same buffer is printed without an added line end, so on the blocking path each summary
  // line has to carry its own.
  for (const std::string& line : lines) dprintfx(kMessage, 0, 14, 403, "%1$s", line.c_str());
}

void non_blocking_fabric(const _qmq_step* step, int fabric) {
  fail_report_heading(step, fabric);
  basic_fail_list(step, fabric);
  node_lists(step, fabric);
  non_blocking_summary(step, fabric);
}

void blocking_fabric(const _qmq_step* step, int fabric) {
  fail_report_heading(step, fabric);
  const int block = block_size_of(step);
  // An unlimited factor has no block to count, so both the block list and the summary are left out
  // and only the some-tasks and no-task lists remain.
  if (block >= 0) {
    const std::vector<std::string>& blocks = lines_of(step->block_msgs, fabric);
    if (blocks.empty()) {
      // no_block_line prints no empty line of its own, while machine_list in the other branch
      // does; this keeps the spacing equal.
      NewLine();
      no_block_line(step, fabric, block);
    } else {
      machine_list(blocks, [block] {
        dprintfx(kMessage, 0, 14, 396, "The following machine(s) can run some blocks of %1$d task(s) of this job step:\n",
                 block);
      });
    }
  }
  some_and_no_task_lists(step, fabric);
  if (block >= 0) blocking_summary(step, fabric);
}

// The fabrics the fail reports walk: every fabric, or one when adapters are not asked for.
template <class Fabric>
void walk_fabrics(const _qmq_step* step, Fabric&& print) {
  // A count of 0 still gives one pass, so a cluster without a switch fabric gets its report. With
  // a count of 4 and adapters asked for, indexes 0 to 3 are tried; without adapters only index 0
  // is.
  int n = cluster_swf_count > 0 ? cluster_swf_count : 1;
  if (!adapters_asked(step)) n = 1;
  for (int i = 0; i < n; ++i) {
    if (fabric_shown(step, i)) print(step, i);
  }
}

template <class Fabric>
void walk_fabric_zero(const _qmq_step* step, Fabric&& print) {
  // The buffers go by index, so fabric zero is first mapped by Virtual_NID. A negative answer
  // prints nothing, which leaves the report with its banner and requirements only.
  const int zero = Virtual_NID(0);
  if (zero >= 0 && fabric_shown(step, zero)) print(step, zero);
}

void striped_heading(int fabric) {
  // With at most one fabric the sentence about striped requirements is dropped as well, and only
  // the general heading is printed.
  if (cluster_swf_count < 2) {
    cluster_or_list_heading();
    return;
  }
  if (listed()) {
    dprintfx(kMessage, 0, 14, 737,
             "Job step has \"striped\" switch adapter requirements. However, machines in host list connected to switch "
             "fabric number %1$llu can not meet these requirements.\n",
             Real_NID(fabric));
  } else {
    dprintfx(kMessage, 0, 14, 738,
             "Job step has \"striped\" switch adapter requirements. However, machines connected to switch fabric number "
             "%1$llu can not meet these requirements.\n",
             Real_NID(fabric));
  }
  NewLine();
  fabric_heading(fabric);
}

}  // namespace

// --- Fail reports ------------------------------------------------------------------------------------

void Print_QMQDS_NonBlockingFailReport(const _qmq_step* step) {
  if (step == nullptr) return;
  NewLine();
  Print_QMQDS_Banner(step, 0);
  node_requirements(step);
  walk_fabrics(step, non_blocking_fabric);
}

void Print_QMQDS_BlockingFailReport(const _qmq_step* step) {
  if (step == nullptr) return;
  NewLine();
  Print_QMQDS_Banner(step, 0);
  blocking_requirements(step);
  walk_fabrics(step, blocking_fabric);
}

void Print_QMQDS_NonBlockingFabricZeroFailReport(const _qmq_step* step) {
  if (step == nullptr) return;
  NewLine();
  Print_QMQDS_Banner(step, 0);
  node_requirements(step);
  walk_fabric_zero(step, non_blocking_fabric);
}

void Print_QMQDS_BlockingFabricZeroFailReport(const _qmq_step* step) {
  if (step == nullptr) return;
  NewLine();
  Print_QMQDS_Banner(step, 0);
  blocking_requirements(step);
  walk_fabric_zero(step, blocking_fabric);
}

// --- Striped fail reports ------------------------------------------------------------------------------

void Print_QMQDS_StripedNonBlockingFailReport(const _qmq_step* step, int fabric) {
  if (step == nullptr) return;
  NewLine();
  Print_QMQDS_Banner(step, 0);
  node_requirements(step);
  // striped_heading starts without an empty line, unlike fail_report_heading, so the caller has to
  // print it.
  NewLine();
  striped_heading(fabric);
  // The fabric is not passed through fabric_shown here. An index outside the buffers just yields
  // no lists, because lines_of answers with an empty vector.
  basic_fail_list(step, fabric);
  node_lists(step, fabric);
  // This empty line appears even when there is no summary; when there is one, non_blocking_summary
  // adds a second.
  NewLine();
  non_blocking_summary(step, fabric);
}

void Print_QMQDS_StripedBlockingFailReport(const _qmq_step* step, int fabric) {
  if (step == nullptr) return;
  NewLine();
  Print_QMQDS_Banner(step, 0);
  blocking_requirements(step);
  NewLine();
  striped_heading(fabric);
  const int block = block_size_of(step);
  // The unlimited case ends inside this branch: it lists the machines for some tasks and for no
  // task, and prints neither blocks nor a summary.
  if (block < 0) {
    const std::vector<std::string>& some = lines_of(step->some_tasks_msgs, fabric);
    // The list is written out instead of going through machine_list, which would put an empty line
    // between the heading and the list.
    if (!some.empty()) {
      dprintfx(kMessage, 0, 14, 395, "The following machine(s) can run some tasks of this job step:\n");
      NewLine();
      indented(some);
    }
    machine_list(lines_of(step->no_task_msgs, fabric),
                 [] { dprintfx(kMessage, 0, 14, 539, "The following machine(s) can not run any task of this job step:\n"); });
    return;
  }
  // This one empty line serves both branches below, which is why the block list does not use
  // machine_list, whose own empty line would double it.
  NewLine();
  const std::vector<std::string>& blocks = lines_of(step->block_msgs, fabric);
  if (!blocks.empty()) {
    dprintfx(kMessage, 0, 14, 396, "The following machine(s) can run some blocks of %1$d task(s) of this job step:\n", block);
    NewLine();
    indented(blocks);
  } else {
    no_block_line(step, fabric, block);
  }
  some_and_no_task_lists(step, fabric);
  blocking_summary(step, fabric);
}

void Show_No_Connection_To_Fabric(const _qmq_step* step, int fabric) {
  if (step == nullptr) return;
  Print_QMQDS_Banner(step, 0);
  NewLine();
  if (listed()) {
    dprintfx(kMessage, 0, 14, 739,
             "Job step has \"striped\" switch adapter requirements. However, the machines in host list are not connected "
             "to switch fabric number %1$llu.\n",
             Real_NID(fabric));
  } else {
    dprintfx(kMessage, 0, 14, 740,
             "Job step has \"striped\" switch adapter requirements. However, the machines in the Quarrymill cluster are "
             "not connected to switch fabric number %1$llu.\n",
             Real_NID(fabric));
  }
}

// --- Success reports -------------------------------------------------------------------------------------

void Print_QMQDS_BasicSuccessReport(const _qmq_step* step) {
  if (step == nullptr) return;
  // No central manager fills a step's schedule result (another cluster runs the analysis itself,
  // its qmq -s run by its relay), so the report is the command's own unless a caller set one.
  Print_QMQDS_SimpleBanner(step);
  dprintfx(kMessage, 0, 14, 285, "SUMMARY\n");
  NewLine();
  std::string report;
  // The text is copied within this statement, so it stays usable even if getReport() hands out a
  // temporary.
  if (step->schedule_result != nullptr) report = step->schedule_result->getReport().chars();
  if (!report.empty()) {
    // The report is passed as an argument, not as the format, so a percent sign in it is printed
    // as it stands.
    dprintfx(kPlain, 0, "%s\n", report.c_str());
    return;
  }
  PrintSufficientResourcesLines();
}

// The three names below let callers pick a success report by kind of analysis, as they do for
// failures, though the output is the same.
void Print_QMQDS_NonBlockingSuccessReport(const _qmq_step* step) { Print_QMQDS_BasicSuccessReport(step); }
void Print_QMQDS_BlockingSuccessReport(const _qmq_step* step) { Print_QMQDS_BasicSuccessReport(step); }
void Print_QMQDS_StripedAnalysisSuccessReport(const _qmq_step* step) { Print_QMQDS_BasicSuccessReport(step); }
