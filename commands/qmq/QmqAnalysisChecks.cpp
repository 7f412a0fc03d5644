// The step-wide machine, class and expression checks of qmq -s: the executable and image sizes,
// the class's initiators, the START expressions and START_CLASS rules, the max_total_tasks limits,
// the step's requirements, the start daemons' states with the class on every machine, and the
// running-step ceiling under consumable-resource enforcement.
#include <cctype>
#include <climits>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "QmqAnalysis.h"
#include "QmqDriver.h"
#include "QmqListing.h"
#include "qm/Catalog.h"
#include "qm/Cluster.h"
#include "qm/Expr.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Printer.h"
#include "qm/Runpolicy.h"
#include "qm/Stanzas.h"
#include "qm/Step.h"

namespace {

constexpr DebugMask kMessage = D_ALWAYS | D_NOHEADER | D_NLS;
constexpr int kClassStanza = 2, kGroupStanza = 5, kUserStanza = 9;
// The steps a machine may run while consumable resources are enforced.
constexpr int kEnforcedStepCeiling = 64;

// Guards the checks that end in "no machine can": with an empty list their loops would find no
// suitable machine and blame the step. Callers answer -1 instead.
bool has_list() { return hostlist_machines != nullptr && !hostlist_machines->empty(); }

std::string kilobytes(long long size) { return std::to_string(size) + " KB"; }

// Machine figures can be negative; they are raised to 0 so that one of them cannot reduce a sum or
// turn a product negative.
long long not_negative(long long value) { return value < 0 ? 0 : value; }

// Brings a 128-bit intermediate back to 64 bits by pinning it at the nearest limit. A plain cast
// could turn a huge capacity into a small or negative one.
long long clamp_to_64(__int128 value) {
  if (value > LLONG_MAX) return LLONG_MAX;
  if (value < LLONG_MIN) return LLONG_MIN;
  return static_cast<long long>(value);
}

bool is_down(QmMachine* machine) { return machine->startd_state() == "Down"; }

// The count of a name among a machine's active records; 0 when absent.
int count_in(const std::vector<QMQ_MACH_ACTIVE_RECORD*>* records, const std::string& name) {
  // A name without a record means nothing is in use under it, which lets MaxTotalTasksChecks add
  // up machines without testing for absence.
  const QMQ_MACH_ACTIVE_RECORD* record = find_qmq_mach_active_record(name.c_str(), records);
  return record != nullptr ? record->count : 0;
}

bool same_without_case(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// The machine lines of a report: the summary, then each line after three blanks.
void print_machine_lines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    PrintBlankSpaces(3);
    dprintfx(kMessage, 0, 15, 6, "%1$s\n", line.c_str());
  }
}

// The max_total_tasks limit of a stanza type for a name (its "default" stanza when it has none
// of its own); false when there is neither.
bool total_tasks_limit(const char* name, int type, int* limit) {
  // The stanza comes with a reference that has to be given back. Each path that obtained one calls
  // rel_ref before returning, and the limit is read before that call.
  QmConfig* stanza = QmConfig::get_stanza(name, type);
  if (stanza == nullptr) return false;
  // Class stanzas and principal stanzas (used for groups and users) have no common accessor here,
  // so the real type decides which one is asked. Any other type counts as having no limit to read.
  if (auto* section = dynamic_cast<QmClassStanza*>(stanza)) {
    *limit = section->max_total_tasks();
  } else if (auto* principal = dynamic_cast<QmPrincipalStanza*>(stanza)) {
    *limit = principal->max_total_tasks();
  } else {
    stanza->rel_ref("MaxTotalTasksChecks");
    return false;
  }
  stanza->rel_ref("MaxTotalTasksChecks");
  return true;
}

}  // namespace

// Evaluates an expression without letting its diagnostics reach the report. The answer is 1 for
// true, 0 for false and -1 when there is no expression or it cannot be evaluated. Callers compare
// with 0, so that "unknown" does not count against the step.
int EvaluateQuietly(const Expr* expression, Context* c1, Context* c2, Context* c3) {
  if (expression == nullptr) return -1;
  int result = 1;
  if (silent_printer != nullptr) Printer::setDefPrinter(silent_printer);
  const int rc = evaluate_bool(expression, &result, c1, c2, c3);
  // Output goes back to the standard printer before the result is examined, so the failure return
  // below cannot leave later report lines going to the silent printer.
  if (stdout_printer != nullptr) Printer::setDefPrinter(stdout_printer);
  if (rc < 0) return -1;
  return result != 0 ? 1 : 0;
}

// Null when the machine has no stanza, and whatever the run policy holds otherwise, which may be
// null too. The machine itself must not be null.
const Expr* MachineStartExpression(QmMachine* machine) {
  QmMachineStanza* stanza = machine->machine_config();
  return stanza != nullptr ? stanza->runpolicy().start_expr() : nullptr;
}

// --- Sizes ----------------------------------------------------------------------------------------

int ExecDirectoryCheck(_qmq_step* step) {
  if (step == nullptr || step->step == nullptr || !has_list()) return -1;
  const long long size = step->step->execSize();
  for (const QMQ_MACH_INFO* record : *hostlist_machines) {
    // One machine with enough disk space settles the check. Records without a machine are passed
    // over here, whereas ImageSizeCheck gives up with -1 on them.
    if (record != nullptr && record->machine != nullptr && record->machine->disk() >= size) return 0;
  }
  Print_QMQDS_SimpleBanner(step);
  dprintfx(kMessage, 0, 14, 582, "The size of the executable of this job step: %1$s.\n", kilobytes(size).c_str());
  // The wording depends on whether the user named hosts: Host_List is null when the whole cluster
  // was considered. The other reports make the same distinction.
  if (Host_List != nullptr) {
    dprintfx(kMessage, 0, 14, 583,
             "No machine in the specified host list has enough disk space in the Quarrymill \"execute\" directory to "
             "support this job step.\n");
  } else {
    dprintfx(kMessage, 0, 14, 584,
             "No machine in the Quarrymill cluster has enough disk space in the \"execute\" directory to support this "
             "job step.\n");
  }
  return 1;
}

// Compares the step's image size with what the machine can back, both in KB. The answer is 1 or 0,
// or -1 when an argument is missing.
int ImageSizeRequirementIsOK(QmMachine* machine, const _qmq_step* step) {
  if (machine == nullptr || step == nullptr) return -1;
  const long long swap = not_negative(machine->swap_space());
  // The free memory is scaled by 1024 to match the KB of the other figures: 512 becomes 524288.
  // The product is formed in 128 bits, so a very large reported value is clamped and does not
  // overflow.
  const long long memory_kb = clamp_to_64(static_cast<__int128>(not_negative(machine->free_real_memory())) * 1024);
  // Two reported 64-bit figures: their product is taken in 128 bits and the quotient clamped.
  const long long large_pages = clamp_to_64(static_cast<__int128>(not_negative(machine->large_page_size())) *
                                            not_negative(machine->large_page_free()) / 1024);
  const QmCluster* cluster = QmConfig::this_cluster;
  const bool paging_plus_memory =
      cluster != nullptr && cluster->vm_image_algorithm() == "free_paging_space_plus_free_real_memory";
  __int128 capacity = 0;
  if (paging_plus_memory) {
    // The step's large_page value selects what counts: 2 means large pages alone, 1 means large
    // pages on top of paging space and memory, and other values leave large pages out. With
    // 1000000 KB of swap and 524288 KB of memory, an ordinary step has 1524288 KB.
    if (step->large_page == 2) {
      capacity = large_pages;
    } else if (step->large_page == 1) {
      capacity = static_cast<__int128>(swap) + memory_kb + large_pages;
    } else {
      capacity = static_cast<__int128>(swap) + memory_kb;
    }
  } else {
    // Under any other algorithm paging space alone counts. A step with large_page 2 then has a
    // capacity of 0, so it passes only if its image size is not above 0.
    capacity = step->large_page == 2 ? 0 : swap;
  }
  // The sum of up to three clamped 64-bit values can itself exceed 64 bits, hence the second clamp
  // before the comparison.
  return clamp_to_64(capacity) >= step->image_size ? 1 : 0;
}

int ImageSizeCheck(_qmq_step* step) {
  if (step == nullptr || !has_list()) return -1;
  for (const QMQ_MACH_INFO* record : *hostlist_machines) {
    // A missing machine is handed on as null and comes back as -1. List order matters: a machine
    // that fits, found earlier, has already ended the check with 0.
    const int answer = ImageSizeRequirementIsOK(record != nullptr ? record->machine : nullptr, step);
    if (answer == -1) return -1;
    if (answer == 1) return 0;
  }
  Print_QMQDS_SimpleBanner(step);
  dprintfx(kMessage, 0, 14, 593, "The effective value of \"image_size\" of this job step: %1$s.\n",
           kilobytes(step->image_size).c_str());
  if (Host_List != nullptr) {
    dprintfx(kMessage, 0, 14, 594, "No machine in the specified host list can meet the image_size requirement of this job step.\n");
  } else {
    dprintfx(kMessage, 0, 14, 595, "No machine in the Quarrymill cluster can meet the image_size requirement of this job step.\n");
  }
  return 1;
}

// --- The class -------------------------------------------------------------------------------------

int ClassGroupUserCheck(_qmq_step* step) {
  // Only a null list is refused. An empty one goes through with both sums at 0 and is reported as
  // a shortage whenever the step needs an initiator.
  if (step == nullptr || step->class_name.empty() || hostlist_machines == nullptr) return -1;
  const int m = MinRequiredInitiators(step);
  long long configured = 0, available = 0;
  for (const QMQ_MACH_INFO* record : *hostlist_machines) {
    if (record == nullptr) continue;
    // A machine that does not know the class contributes nothing to either sum.
    const QMQ_MACH_CLASS* entry = find_qmq_mach_class(step->class_name.c_str(), record->classes);
    if (entry == nullptr) continue;
    configured += entry->configured;
    available += entry->available;
  }
  // Both totals are taken over all listed machines together, so this check does not tell whether
  // the initiators are spread in a way that suits the step.
  if (configured >= m && available >= m) return 0;
  // The message formats take ints, so the wide sums are capped for printing only. The decisions
  // above and below use the full values.
  const int c = static_cast<int>(configured > INT_MAX ? INT_MAX : configured);
  const int a = static_cast<int>(available > INT_MAX ? INT_MAX : available);
  Print_QMQDS_SimpleBanner(step);
  dprintfx(kMessage, 0, 14, 579, "The class of this job step is \"%1$s\".\n", step->class_name.c_str());
  // The configured shortage is reported first, since waiting cannot cure it. With 8 required, 10
  // configured and 5 available, this block is skipped and the available count is reported below.
  if (configured < m) {
    if (Host_List != nullptr) {
      dprintfx(kMessage, 0, 14, 552, "Total number of configured initiators of this class on machines in specified host list: %1$d\n", c);
    } else {
      dprintfx(kMessage, 0, 14, 553, "Total number of configured initiators of this class on all machines in the cluster: %1$d\n", c);
    }
    dprintfx(kMessage, 0, 14, 554, "Minimum number of initiators of this class required by job step: %1$d\n", m);
    dprintfx(kMessage, 0, 14, 555, "The number of configured initiators of this class is not sufficient for this job step.\n");
    return 1;
  }
  if (Host_List != nullptr) {
    dprintfx(kMessage, 0, 14, 556, "Total number of available initiators of this class on machines in specified host list: %1$d\n", a);
  } else {
    dprintfx(kMessage, 0, 14, 557, "Total number of available initiators of this class on all machines in the cluster: %1$d\n", a);
  }
  dprintfx(kMessage, 0, 14, 554, "Minimum number of initiators of this class required by job step: %1$d\n", m);
  dprintfx(kMessage, 0, 14, 559, "The number of available initiators of this class is not sufficient for this job step.\n");
  return 1;
}

// --- START and START_CLASS ---------------------------------------------------------------------------

int StartExprCheck(_qmq_step* step) {
  if (step == nullptr || !has_list()) return -1;
  for (const QMQ_MACH_INFO* record : *hostlist_machines) {
    QmMachine* machine = record != nullptr ? record->machine : nullptr;
    // A record without a machine makes the outcome unknown, so the check stops with -1 instead of
    // claiming that all machines refuse.
    if (machine == nullptr) return -1;
    if (is_down(machine)) return 0;
    const Expr* start = MachineStartExpression(machine);
    // Without a START expression nothing on this machine refuses the step, which is enough for the
    // check to succeed.
    if (start == nullptr) return 0;
    // A START that cannot be evaluated may let the step run.
    if (EvaluateQuietly(start, step->step, machine, nullptr) != 0) return 0;
  }
  Print_QMQDS_Banner(step, 0);
  NewLine();
  if (Host_List != nullptr) {
    dprintfx(kMessage, 0, 14, 563,
             "This job step can not be started since the START expression(s) of all the machine(s) in the host list "
             "evaluate(s) to FALSE.\n");
  } else {
    dprintfx(kMessage, 0, 14, 564,
             "This job step can not be started since the START expressions of all the machines in the cluster "
             "evaluate to FALSE.\n");
  }
  return 1;
}

// Tells whether the machine's running work leaves room under the class's START_CLASS rule: 1 for
// yes, 0 when a limit is reached, -1 when the question does not apply or an argument is null. A
// class without a rule is not restricted.
int EvalStartClassExpr(const char* class_name, const QMQ_MACH_INFO* record) {
  if (!scheduler_is_gang && !scheduler_is_backfill) return -1;
  if (class_name == nullptr || record == nullptr) return -1;
  const QmCluster* cluster = QmConfig::this_cluster;
  const QmStartclass* rule = cluster != nullptr ? cluster->getStartclass(string(class_name)) : nullptr;
  if (rule == nullptr) return 1;
  // Names and limits are parallel arrays, and the loop ends with the shorter one so that each term
  // has its limit.
  for (int i = 0; i < rule->class_names.size() && i < rule->limits.size(); ++i) {
    const char* term = rule->class_names[i].chars();
    long long count = 0;
    // The word "allclasses" stands for the sum over the classes active on the machine. Records in
    // class_counts are dereferenced without a test, so the list must not hold null entries.
    if (same_without_case(term, "allclasses")) {
      if (record->class_counts == nullptr) continue;
      for (const QMQ_MACH_ACTIVE_RECORD* counted : *record->class_counts) count += counted->count;
    } else {
      const QMQ_MACH_ACTIVE_RECORD* counted = find_qmq_mach_active_record(term, record->class_counts);
      if (counted == nullptr) continue;
      count = counted->count;
    }
    // Reaching the limit is already a refusal, as one more start would pass it: with a limit of 2
    // and 2 running, the answer is 0. The terms are independent, so a single one at its limit
    // decides.
    if (count >= rule->limits[i]) return 0;
  }
  return 1;
}

int StartClassCheck(_qmq_step* step) {
  // The scheduler test comes before the argument test, so under other schedulers the answer is 0
  // even for a null step.
  if (!scheduler_is_gang && !scheduler_is_backfill) return 0;
  if (step == nullptr || hostlist_machines == nullptr) return -1;
  const QmCluster* cluster = QmConfig::this_cluster;
  // A class without a rule cannot be held back by one. Leaving here also means that the loop below
  // does not look up a rule in vain on each machine.
  if (cluster == nullptr || cluster->getStartclass(string(step->class_name.c_str())) == nullptr) return 0;
  for (const QMQ_MACH_INFO* record : *hostlist_machines) {
    // Any answer other than 0 ends the check, including -1, so the report appears only when the
    // rule is known to refuse on each machine in the list.
    if (EvalStartClassExpr(step->class_name.c_str(), record) != 0) return 0;
  }
  Print_QMQDS_SimpleBanner(step);
  if (Host_List != nullptr) {
    dprintfx(kMessage, 0, 14, 548,
             "This job step can not be started since the START_CLASS expression for class \"%1$s\" evaluates to FALSE "
             "for all machines in the specified host list.\n",
             step->class_name.c_str());
  } else {
    dprintfx(kMessage, 0, 14, 549,
             "This job step can not be started since the START_CLASS expression for class \"%1$s\" evaluates to FALSE "
             "for all machines in the cluster.\n",
             step->class_name.c_str());
  }
  return 1;
}

// --- max_total_tasks ---------------------------------------------------------------------------------

int MaxTotalTasksChecks(_qmq_step* step) {
  // Owner, group and class are each needed to look up a stanza and to count usage, so an empty one
  // makes the check impossible and does not merely drop its limit.
  if (step == nullptr || step->job == nullptr || step->job->owner.empty() || step->group_name.empty() ||
      step->class_name.empty()) {
    return -1;
  }
  if (!scheduler_is_gang && !scheduler_is_backfill) return 0;
  const std::string& owner = step->job->owner;
  // A negative value means "no limit". The three are kept apart because each is compared with its
  // own usage.
  int class_limit = -1, group_limit = -1, user_limit = -1;
  if (!total_tasks_limit(step->class_name.c_str(), kClassStanza, &class_limit) ||
      !total_tasks_limit(step->group_name.c_str(), kGroupStanza, &group_limit) ||
      !total_tasks_limit(owner.c_str(), kUserStanza, &user_limit)) {
    return -1;
  }
  // With no limit in force the walk over the cluster's machines can be spared.
  if (class_limit < 0 && group_limit < 0 && user_limit < 0) return 0;
  const int m = MinRequiredInitiators(step);
  long long in_class = 0, in_group = 0, of_user = 0;
  // Usage is summed over the whole cluster, not the host list, because the limits apply to a
  // class, group or user wherever its tasks run.
  for (const QMQ_MACH_INFO* record : cluster_all_machines) {
    if (record == nullptr) continue;
    in_class += count_in(record->class_counts, step->class_name);
    in_group += count_in(record->group_counts, step->group_name);
    of_user += count_in(record->user_counts, owner);
  }
  // In the order class, group, user: the limit, what is in use, and the two messages.
  struct Limit {
    int limit;
    long long used;
    const char* name;
    int exceeded_number;
    const char* exceeded;
    int figures_number;
    const char* figures;
  } const limits[] = {
      {class_limit, in_class, step->class_name.c_str(), 542,
       "This job step can not be started since the max_total_tasks limit of class \"%1$s\" will be exceeded.\n", 543,
       "max_total_tasks of \"%1$s\": %2$d; Minimum initiator(s) required: %3$d; Initiator(s) of this class in use: "
       "%4$d.\n"},
      {group_limit, in_group, step->group_name.c_str(), 544,
       "This job step can not be started since the max_total_tasks limit of group \"%1$s\" will be exceeded.\n", 545,
       "max_total_tasks of \"%1$s\": %2$d; Minimum initiator(s) required: %3$d; Initiator(s) of this group in use: "
       "%4$d.\n"},
      {user_limit, of_user, owner.c_str(), 546,
       "This job step can not be started since the max_total_tasks limit of user \"%1$s\" will be exceeded.\n", 547,
       "max_total_tasks of \"%1$s\": %2$d; Minimum initiator(s) required: %3$d; Initiator(s) of this user in use: "
       "%4$d.\n"},
  };
  for (const Limit& l : limits) {
    // The limit may be met exactly but not passed. With a limit of 10 and 7 in use, a step needing
    // 3 passes and one needing 4 is reported. The sum is formed in a long long, so it cannot
    // overflow.
    if (l.limit < 0 || l.limit >= l.used + m) continue;
    Print_QMQDS_SimpleBanner(step);
    dprintfx(kMessage, 0, 14, l.exceeded_number, l.exceeded, l.name);
    // The figures must follow the placeholders of the three format strings: name, limit, required,
    // in use. Only the first exceeded limit is reported, in table order.
    dprintfx(kMessage, 0, 14, l.figures_number, l.figures, l.name, l.limit, m,
             static_cast<int>(l.used > INT_MAX ? INT_MAX : l.used));
    return 1;
  }
  return 0;
}

// --- The requirements expression ----------------------------------------------------------------------

std::string ModifyMachineRequirement(const char* text) {
  // Replaces a term of the form Machine == machine.name by the constant (T) and keeps the rest of
  // the expression. An empty result means that nothing was rewritten, and the caller then stays
  // with its own text.
  if (text == nullptr || *text == '\0') return std::string();
  std::string copy(text);
  const size_t at = copy.find("Machine");
  // A cheap test that the three parts occur somewhere. Whether they follow one another is settled
  // step by step below, and only for the first "Machine" in the text.
  if (at == std::string::npos || copy.find("==") == std::string::npos || copy.find("machine.") == std::string::npos) {
    return std::string();
  }
  auto skip_blanks = [&copy](size_t i) {
    while (i < copy.size() && (copy[i] == ' ' || copy[i] == '\t')) ++i;
    return i;
  };
  // Each part is overwritten with as many blanks as it had characters. The length does not change,
  // so positions found earlier stay valid.
  copy.replace(at, 7, 7, ' ');
  size_t i = skip_blanks(at + 7);
  // Blanks may separate the parts, but anything else there means a different kind of term. The
  // half-blanked copy is then dropped and the empty string returned. At the end of the text
  // compare sees no characters and simply reports a mismatch.
  if (copy.compare(i, 2, "==") != 0) return std::string();
  copy.replace(i, 2, 2, ' ');
  i = skip_blanks(i + 2);
  if (copy.compare(i, 8, "machine.") != 0) return std::string();
  copy.replace(i, 8, 8, ' ');
  // The machine name runs to a blank, a tab, a closing parenthesis or the end; the parenthesis
  // closes an enclosing group and stays.
  for (i += 8; i < copy.size() && copy[i] != ' ' && copy[i] != '\t' && copy[i] != ')'; ++i) copy[i] = ' ';
  // The three characters fit into the seven blanks left by "Machine". The text (Machine ==
  // machine.n1) becomes ((T), then 18 blanks, then the closing parenthesis, so the grouping is
  // intact.
  copy.replace(at, 3, "(T)");
  return copy;
}

// Builds the expression that the requirement check evaluates against each machine. The result
// belongs to the caller, who releases it with free_expr; it is null when there is no step or scan
// yields nothing.
Expr* CreateStepRequirementExpr(const _qmq_step* step) {
  if (step == nullptr) return nullptr;
  std::string text = "( 1 == 1 )";
  // Only the first node's requirements are used. If there are none, the text remains a condition
  // that is true on any machine, so later code needs no special case.
  if (!step->nodes.empty() && step->nodes[0] != nullptr && !step->nodes[0]->requirements.empty()) {
    text = step->nodes[0]->requirements;
  }
  std::string rewritten = ModifyMachineRequirement(text.c_str());
  if (!rewritten.empty()) text = rewritten;
  // The text is put into the form of an assignment so that scan receives a complete named
  // statement.
  return scan(("STEP_REQUIREMENTS = " + text).c_str());
}

int SerialStepRequirementCheck(_qmq_step* step) {
  if (step == nullptr || cluster_all_machines.empty()) return -1;
  // From here on the expression is owned by this function, so the loop leaves through break and
  // not return; both early outcomes thereby pass the free_expr call.
  Expr* requirements = CreateStepRequirementExpr(step);
  if (requirements == nullptr) return -1;
  Job* job = step->step != nullptr ? step->step->job() : nullptr;
  // Starts as "no machine qualifies" and is changed by the first machine that might, or by a
  // record that cannot be judged.
  int answer = 1;
  for (const QMQ_MACH_INFO* record : cluster_all_machines) {
    QmMachine* machine = record != nullptr ? record->machine : nullptr;
    if (machine == nullptr) {
      answer = -1;
      break;
    }
    // Down machines are not considered. If all of them are down, the answer stays 1 and the
    // requirements are reported as not met.
    if (is_down(machine)) continue;
    // Requirements that cannot be evaluated may be met.
    if (EvaluateQuietly(requirements, machine, step->step, job) != 0) {
      answer = 0;
      break;
    }
  }
  free_expr(requirements);
  if (answer != 1) return answer;
  Print_QMQDS_SimpleBanner(step);
  dprintfx(kMessage, 0, 14, 193,
           "The requirements specified in the job command file can not be met by any host in the specified (or "
           "defaulted to) list of Quarrymill hosts.\n");
  return 1;
}

// The test looks at one machine at a time, so parallel and PVM steps get the same answer as serial
// ones.
int ParallelStepRequirementCheck(_qmq_step* step) { return SerialStepRequirementCheck(step); }

int PVM3StepRequirementCheck(_qmq_step* step) { return SerialStepRequirementCheck(step); }

// --- The machines' states ---------------------------------------------------------------------------

int MachineAvailabilityCheck(_qmq_step* step) {
  // Looks for at least one machine that could start a step of this class now. The reason against
  // each unsuitable machine is collected on the way, but printed only if none is able.
  if (step == nullptr || !has_list()) return -1;
  std::vector<std::string> lines;
  // A record without a machine does not stop the scan, yet it outweighs the rest: the result is -1
  // even if another machine was found able.
  bool incomplete = false;
  bool any_able = false;
  for (const QMQ_MACH_INFO* record : *hostlist_machines) {
    QmMachine* machine = record != nullptr ? record->machine : nullptr;
    if (machine == nullptr) {
      incomplete = true;
      continue;
    }
    std::string state = machine->startd_state().chars();
    // "Drain" is split by whether steps are still running there: none gives "Drained", otherwise
    // "Draining". Both count as unavailable; the difference matters to the reader of the report.
    if (state == "Drain") state = machine->startd_running() == 0 ? "Drained" : "Draining";
    const char* name = machine->name().chars();
    // Busy is the conditional state: it rules the machine out only while BusyPolicyApplies agrees.
    // A machine in one of these states gets a single line, and its class is not examined.
    if (state == "Down" || state == "Suspend" || state == "Flush" || state == "Drained" || state == "Draining" ||
        (state == "Busy" && BusyPolicyApplies())) {
      lines.push_back(qmcatgets(catd, 14, 309, "%1$s : The state of the startd daemon on this machine is %2$s.", name,
                                state.c_str()).chars());
      continue;
    }
    const QMQ_MACH_CLASS* entry = find_qmq_mach_class(step->class_name.c_str(), record->classes);
    // Tested before availability, so that a class that is not configured is described as
    // unsupported and not as temporarily out of initiators.
    if (entry == nullptr || entry->configured <= 0) {
      lines.push_back(qmcatgets(catd, 14, 310, "%1$s : This machine does not support job class = %2$s.", name,
                                step->class_name.c_str()).chars());
    } else if (entry->available <= 0) {
      lines.push_back(qmcatgets(catd, 14, 312,
                                "%1$s : No initiator of job class = %2$s is available on this machine at the present time.",
                                name, step->class_name.c_str()).chars());
    } else {
      any_able = true;
    }
  }
  if (incomplete) return -1;
  if (any_able) return 0;
  Print_QMQDS_SimpleBanner(step);
  dprintfx(kMessage, 0, 14, 285, "SUMMARY\n");
  NewLine();
  dprintfx(kMessage, 0, 14, 579, "The class of this job step is \"%1$s\".\n", step->class_name.c_str());
  if (Host_List != nullptr) {
    dprintfx(kMessage, 0, 14, 550, "No machine in the specified host list can start a job step of this class at the present time.\n");
  } else {
    dprintfx(kMessage, 0, 14, 551, "No machine in the Quarrymill cluster can start a job step of this class at the present time.\n");
  }
  NewLine();
  dprintfx(kMessage, 0, 14, 289, "ANALYSIS\n");
  NewLine();
  print_machine_lines(lines);
  return 1;
}

int CheckMachineForRQVLimit(_qmq_step* step) {
  const QmCluster* cluster = QmConfig::this_cluster;
  // When consumable resources are not enforced the ceiling does not exist, so the answer is 0
  // before the step or the list is looked at.
  if (cluster == nullptr || !cluster->rqv_enabled()) return 0;
  if (step == nullptr || !has_list()) return -1;
  std::vector<std::string> lines;
  bool incomplete = false;
  for (const QMQ_MACH_INFO* record : *hostlist_machines) {
    QmMachine* machine = record != nullptr ? record->machine : nullptr;
    if (machine == nullptr) {
      incomplete = true;
      continue;
    }
    // Every machine enforces consumable resources exactly when the cluster does.
    if (machine->startd_running() >= kEnforcedStepCeiling) {
      lines.push_back(qmcatgets(catd, 14, 449,
                                "%1$s : The maximum number of steps (%2$d) that can be running when consumable "
                                "resources are enforced has been exceeded.",
                                machine->name().chars(), kEnforcedStepCeiling).chars());
    }
  }
  // This return has to precede the size comparison below, which relies on each record having been
  // examined.
  if (incomplete) return -1;
  // Each machine adds at most one line, so equal sizes mean that all are at the ceiling. With
  // three machines and two lines, one can still take a step and nothing is printed.
  if (lines.size() != hostlist_machines->size()) return 0;
  NewLine();
  Print_QMQDS_SimpleBanner(step);
  dprintfx(kMessage, 0, 14, 285, "SUMMARY\n");
  NewLine();
  if (Host_List != nullptr) {
    dprintfx(kMessage, 0, 14, 565,
             "All machines in the specified host list have exceeded the maximum number of steps running when "
             "consumable resources are enforced.\n");
  } else {
    dprintfx(kMessage, 0, 14, 566,
             "All machines in the Quarrymill cluster have exceeded the maximum number of steps running when "
             "consumable resources are enforced.\n");
  }
  NewLine();
  dprintfx(kMessage, 0, 14, 289, "ANALYSIS\n");
  NewLine();
  print_machine_lines(lines);
  return 1;
}
