// The standard listing of qmq (see QmqListing.h).
#include "QmqListing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "CmdUtil.h"
#include "qm/ClientText.h"
#include "qm/Log.h"
#include "qm/ObStates.h"
#include "qm/Step.h"
#include "qm/String.h"

// Turns a job step record into one text row and prints the rows in order of importance.
// DisplayStepStandard takes the state text, idle flag and sort rank from GetStepStatus and the
// machine column from RunningOnText, then formats the row. Extended rows go straight to
// print_line; the other modes store the row with its sort keys in query_status_lines, the state
// these functions share. Stored rows appear when DisplayQueryStatusLines runs, and
// ClearQueryStatusLines has to follow, or the next pass prints them again.
SimpleVector<QMQ_STATUS_LINE*> query_status_lines(0, 5);

namespace {

// A user message: no line header, catalogue text by set and number.
constexpr DebugMask kUserMessage = D_ALWAYS | D_NOHEADER | D_NLS;

// One row of the state table. A higher rank sorts nearer the top, so Running (15) comes before
// Idle (12) and Completed (1).
struct StateName {
  const char* full;
  const char* abbreviation;
  int rank;
};

// States 0 to 22; the hold names of 0, 15 and 17, the checkpoint name of 3 and the preemption
// names of 20 and 21 are decided by GetStepStatus.
const StateName kStates[] = {
    {"Idle", "I", 12},
    {"Pending", "P", 13},
    {"Starting", "ST", 14},
    {"Running", "R", 15},
    {"Complete Pending", "CP", 6},
    {"Reject Pending", "XP", 6},
    {"Remove Pending", "RP", 3},
    {"Vacate Pending", "VP", 6},
    {"Completed", "C", 1},
    {"Rejected", "X", 6},
    {"Removed", "RM", 2},
    {"Vacated", "V", 6},
    {"Canceled", "CA", 6},
    {"Not Run", "NR", 6},
    {"Terminated", "TX", 6},
    {"Idle", "I", 11},
    {"Submission Error", "SX", 6},
    {"User Hold", "H", 10},
    {"Deferred", "D", 6},
    {"Not Queued", "NQ", 9},
    {"Preempted", "E", 6},
    {"Preempt Pending", "EP", 6},
    {"Resume Pending", "MP", 6},
};
// Stands in for a state number outside the table, such as -1 or 23.
const StateName kUnknownState = {"Unknown", "?", 6};

// The hold name of a waiting or held step by its hold flags; null when it holds none.
const StateName* hold_name(int flags) {
  // The entries are static because callers receive a pointer to them. Their rank of 0 is not read:
  // GetStepStatus takes the rank from the state's own row.
  static const StateName kUserSystemMove = {"User & System Hold (Move Job)", "HS", 0};
  static const StateName kUserSystem = {"User & System Hold", "HS", 0};
  static const StateName kUser = {"User Hold", "H", 0};
  static const StateName kSystemMove = {"System Hold (MoveJob)", "S", 0};
  static const StateName kSystem = {"System Hold", "S", 0};
  bool user = flags & QMQ_USER_HOLD;
  bool move = flags & QMQ_MOVE_JOB_HOLD;
  // A move hold counts as a system hold even without the system flag, so user plus move gives
  // "User & System Hold (Move Job)".
  bool system = (flags & QMQ_SYSTEM_HOLD) || move;
  if (user && system) return move ? &kUserSystemMove : &kUserSystem;
  if (user) return &kUser;
  if (system) return move ? &kSystemMove : &kSystem;
  return nullptr;
}

// The text goes in as an argument and not as the format, so a '%' in a job or class name prints as
// it is.
void print_line(const std::string& text) { dprintfx(kUserMessage, 0, 15, 6, "%1$s\n", text.c_str()); }

void print_header(int call, int mode) {
  bool header = call == QMQ_CALL_HEADER;
  switch (mode) {
    case QMQ_LIST_EXTENDED:
      if (header) {
        dprintfx(kUserMessage, 0, 14, 6,
                 "Id                Owner     Submitted   ST PRI Class    Running On Job CPU      \n");
      } else {
        dprintfx(kUserMessage, 0, 14, 8,
                 "----------------- --------- ----------- -- --- -------- ---------- -------------\n");
      }
      return;
    case QMQ_LIST_ORBIS:
      if (header) {
        dprintfx(kUserMessage, 0, 14, 314,
                 "Id                       Owner      Submitted   QM OB PT Partition        Size  \n");
      } else {
        dprintfx(kUserMessage, 0, 14, 315,
                 "________________________ __________ ___________ __ __ __ ________________ ______\n");
      }
      return;
    default:
      if (header) {
        dprintfx(kUserMessage, 0, 14, 5,
                 "Id                       Owner      Submitted   ST PRI Class        Running On \n");
      } else {
        dprintfx(kUserMessage, 0, 14, 7,
                 "------------------------ ---------- ----------- -- --- ------------ -----------\n");
      }
  }
}

// The step's CPU time on its first machine: user plus system seconds with their microseconds.
std::string job_cpu_text(const _qmq_step& step) {
  // Without a usage record the column holds these words; its 13 characters fit "none recorded"
  // exactly.
  if (step.usage == nullptr) return "none recorded";
  const RusageBlock& usage = step.usage->step_rusage;
  // The sums are made in double before format_time sees them: 1 s 700000 us user plus 2 s 500000
  // us system gives 4.2 seconds.
  double seconds = static_cast<double>(usage.utime_sec) + static_cast<double>(usage.stime_sec) +
                   (static_cast<double>(usage.utime_usec) + static_cast<double>(usage.stime_usec)) / 1000000.0;
  return format_time(seconds).chars();
}

// Names shorter than two characters come back whole. The text must not be null, since std::string
// is built from it.
std::string first_two(const char* text) { return std::string(text).substr(0, 2); }

}  // namespace

std::string GetStepStatus(int state, int flags, int form, int* active, int* idle, const std::string& preempt_text,
                          int* rank) {
  if (active != nullptr) *active = 0;
  if (idle != nullptr) *idle = 0;
  if (active != nullptr && state >= Step::PENDING && state <= Step::RUNNING) *active = 1;
  if (idle != nullptr && (state == Step::IDLE || state == Step::UNKNOWN)) *idle = 1;

  // The range check comes before the index, so an unexpected state number from a record cannot
  // read past the table.
  const StateName& entry = state >= 0 && state < static_cast<int>(sizeof kStates / sizeof kStates[0]) ? kStates[state]
                                                                                                        : kUnknownState;
  // Taken from the state's row before a hold name can replace it: an idle step shown as "H" still
  // sorts with rank 12.
  if (rank != nullptr) *rank = entry.rank;
  bool full = form == 1;
  const StateName* name = &entry;
  // Hold flags change the name in these three states alone; a running step with a hold flag still
  // shows as running.
  if (state == Step::IDLE || state == Step::UNKNOWN || state == Step::HOLD) {
    if (const StateName* hold = hold_name(flags)) name = hold;
  } else if (state == Step::RUNNING && (flags & QMQ_CKPT_IN_PROGRESS)) {
    return full ? "Checkpointing" : "CK";
  } else if (state == Step::PREEMPTED && full) {
    return preempt_text.empty() ? "Preempted (user-initiated)" : "Preempted (system-initiated-" + preempt_text + ")";
  } else if (state == Step::PREEMPT_PENDING && full) {
    return preempt_text.empty() ? "Preempt Pending (user-initiated)" : "Preempt Pending (system-initiated)";
  }
  return full ? name->full : name->abbreviation;
}

void DisplayStepStandard(int call, _qmq_step* step, int mode) {
  if (call == QMQ_CALL_HEADER || call == QMQ_CALL_DASHES) {
    print_header(call, mode);
    return;
  }
  // The header calls are handled above because they may come without a step; from here on both the
  // step and its job are read.
  if (step == nullptr || step->job == nullptr) return;
  // The library step's mode takes precedence; the record's own step_type serves when no library
  // step is attached.
  int job_type = step->step != nullptr ? step->step->mode : step->step_type;
  if (mode == QMQ_LIST_ORBIS && job_type != Step::ORBIS) return;

  int active = 0, idle = 0, rank = 0;
  std::string state = GetStepStatus(step->state, step->flags, 2, &active, &idle, step->preempt_reason, &rank);

  time_t queued = step->job->queue_date;
  struct tm when = {};
  localtime_r(&queued, &when);

  string running_on(RunningOnText(*step, false).c_str());

  const char* owner = step->job->owner.c_str();
  const char* class_name = step->class_name.c_str();
  string line;
  if (mode == QMQ_LIST_EXTENDED) {
    // The first number matches the id column's width, 17 here and 24 in the other forms.
    std::string id = CreateIdString(step, 17, 12, 4);
    std::string cpu = job_cpu_text(*step);
    // A precision such as %-9.9s both pads and cuts, so a long owner or class cannot push the
    // later columns out of line with the header.
    dprintfToBuf(line, D_NOHEADER, "%-17s %-9.9s %2d/%-2d %02d:%02d %-2s %-3d %-8.8s %-10.10s %-13.13s", id.c_str(),
                 owner, when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, state.c_str(), step->user_priority,
                 class_name, running_on.chars(), cpu.c_str());
    print_line(line.chars());
    return;
  }

  std::string id = CreateIdString(step, 24, 18, 5);
  if (mode == QMQ_LIST_ORBIS) {
    std::string job_state, partition_state, partition, size;
    const Step* library_step = step->step;
    // The four torus columns stay blank for an idle step or one without a partition id.
    if (!idle && library_step != nullptr && library_step->ob_partition_id.length() > 0) {
      job_state = first_two(enum_to_string(static_cast<ob_job_state_t>(library_step->ob_job_state)));
      partition_state = first_two(enum_to_string(static_cast<ob_partition_state_t>(library_step->ob_partition_state)));
      partition = library_step->ob_partition_id.chars();
      size = std::to_string(library_step->ob_partition_size);
    }
    dprintfToBuf(line, D_NOHEADER, "%-24s %-10.10s %2d/%-2d %02d:%02d %-2s %-2s %-2s %-16.16s %s", id.c_str(), owner,
                 when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, state.c_str(), job_state.c_str(),
                 partition_state.c_str(), partition.c_str(), size.c_str());
  } else {
    dprintfToBuf(line, D_NOHEADER, "%-24s %-10.10s %2d/%-2d %02d:%02d %-2s %-3d %-12.12s %-s", id.c_str(), owner,
                 when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, state.c_str(), step->user_priority,
                 class_name, running_on.chars());
  }

  // The lines below use the pointer unchecked, so they rely on OutOfMemory not returning.
  QMQ_STATUS_LINE* collected = new (std::nothrow) QMQ_STATUS_LINE();
  if (collected == nullptr) OutOfMemory();
  collected->state_rank = rank;
  collected->second_key = step->q_sysprio;
  collected->queue_time = step->job->queue_date;
  collected->text = line.chars();
  // From here the list owns the record, and ClearQueryStatusLines deletes it.
  query_status_lines.insert(collected);
}

std::string RunningOnText(const _qmq_step& step, bool keep_domain) {
  // The first machine stands for the whole step; a null entry or empty name gives an empty column.
  const _qmq_mach* first = step.machines.empty() ? nullptr : step.machines[0];
  if (first == nullptr || first->name.empty()) return std::string();
  int active = 0, idle = 0;
  GetStepStatus(step.state, step.flags, 2, &active, &idle, step.preempt_reason);
  if (idle) return "(alloc)";
  if (!active) return std::string();
  string name(first->name.c_str());
  trim_domain(name, keep_domain ? 0 : 1);
  return name.chars();
}

bool ShowsCompletionDate(int state) {
  return state == Step::COMPLETED || state == Step::REJECTED || state == Step::REMOVED || state == Step::CANCELED ||
         state == Step::NOTRUN || state == Step::TERMINATED;
}

bool ShowsCompletionCode(int state) {
  return state == Step::COMPLETED || state == Step::REMOVED || state == Step::CANCELED || state == Step::TERMINATED;
}

int Comp_QS_Lines(const void* first, const void* second) {
  // qsort passes the addresses of array elements, and the elements are themselves pointers, hence
  // the double indirection.
  const QMQ_STATUS_LINE* a = *static_cast<QMQ_STATUS_LINE* const*>(first);
  const QMQ_STATUS_LINE* b = *static_cast<QMQ_STATUS_LINE* const*>(second);
  // Comparing instead of subtracting keeps the sign right for large values. Ranks 15 and 12 give
  // -1, so the running step comes first.
  if (a->state_rank != b->state_rank) return a->state_rank > b->state_rank ? -1 : 1;
  if (a->second_key != b->second_key) return a->second_key > b->second_key ? -1 : 1;
  if (a->queue_time != b->queue_time) return a->queue_time < b->queue_time ? -1 : 1;
  // Lines equal in all three keys may appear in either order, as qsort does not promise to keep
  // their order.
  return 0;
}

void DisplayQueryStatusLines() {
  int count = query_status_lines.size();
  // One extra slot keeps the request above zero for an empty list, where calloc could return null
  // and look like a lack of memory.
  QMQ_STATUS_LINE** lines = static_cast<QMQ_STATUS_LINE**>(calloc(count + 1, sizeof(QMQ_STATUS_LINE*)));
  if (lines == nullptr) OutOfMemory();
  for (int i = 0; i < count; ++i) lines[i] = query_status_lines[i];
  qsort(lines, count, sizeof(QMQ_STATUS_LINE*), Comp_QS_Lines);
  for (int i = 0; i < count; ++i) print_line(lines[i]->text);
  // Frees the array of pointers and not the lines, which still belong to query_status_lines.
  free(lines);
}

void ClearQueryStatusLines() {
  // The records are deleted while the list still holds their pointers; after the clear they could
  // not be reached.
  for (int i = 0; i < query_status_lines.size(); ++i) delete query_status_lines[i];
  query_status_lines.clear();
}

std::string CreateTimeString(const long* when, int with_year) {
  // A null pointer is read as time 0, the epoch, shown in local time.
  time_t moment = when != nullptr ? static_cast<time_t>(*when) : 0;
  struct tm local = {};
  localtime_r(&moment, &local);
  char text[64];
  if (with_year == 1) {
    // struct tm counts months from 0 and years from 1900, so tm_mon 2 prints as 03 and tm_year 99
    // as 1999.
    snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d", local.tm_mon + 1, local.tm_mday, local.tm_year + 1900,
             local.tm_hour, local.tm_min);
  } else {
    snprintf(text, sizeof text, "%02d/%02d %02d:%02d", local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
  }
  return text;
}

void NewLine() { dprintfx(kUserMessage, 0, 15, 6, "%1$s\n", ""); }

void PrintBlankSpaces(int n) {
  if (n < 0) n = 0;
  // The extra byte holds the terminating null, so n of 0 still gets a valid empty string.
  char* blanks = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
  if (blanks == nullptr) OutOfMemory();
  memset(blanks, ' ', static_cast<size_t>(n));
  blanks[n] = '\0';
  // The mask lacks D_NLS, so the call passes no catalogue set or number before the format.
  dprintfx(D_ALWAYS | D_NOHEADER, 0, "%s", blanks);
  free(blanks);
}
