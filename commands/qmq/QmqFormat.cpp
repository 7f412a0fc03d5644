// The custom listings of qmq (see QmqFormat.h).
#include "QmqFormat.h"

#include <cstdio>
#include <string>

#include "CmdUtil.h"
#include "QmqListing.h"
#include "qm/Catalog.h"
#include "qm/CText.h"
#include "qm/ClientText.h"
#include "qm/Log.h"
#include "qm/Printer.h"
#include "qm/Step.h"

namespace {

constexpr DebugMask kUserMessage = D_ALWAYS | D_NOHEADER | D_NLS;

// The category values of the keywords.
enum : int {
  F_JOB_NAME = 0x1,
  F_STEP_NAME = 0x2,
  F_STEP_ID = 0x4,
  F_OWNER = 0x8,
  F_STATE = 0x10,
  F_QUEUE_DATE = 0x20,
  F_DISPATCH_DATE = 0x40,
  F_COMPLETION_DATE = 0x100,
  F_HOLD_UNTIL = 0x200,
  F_COMPLETION_CODE = 0x400,
  F_PRIORITY = 0x800,
  F_IMAGE_SIZE = 0x1000,
  F_JOB_TYPE = 0x2000,
  F_MACHINE_COUNT = 0x4000,
  F_WINDOWS = 0x8000,
  F_CLASS = 0x10000,
  F_GROUP = 0x20000,
  F_UNIX_GROUP = 0x40000,
  F_ACCOUNT = 0x80000,
  F_RUNNING_ON = 0x100000,
  F_RESERVATION = 0x200000,
  F_SCHEDULING_CLUSTER = 0x400000,
  F_SUBMITTING_CLUSTER = 0x800000,
  F_REQUESTED_CLUSTER = 0x1000000,
  F_SUBMITTING_USER = 0x2000000,
  F_SENDING_CLUSTER = 0x4000000,
};

// A keyword: its category value, its column title, the column's width (of the title, the dash
// string and every text value) and the catalogue number of its dash string.
struct Keyword {
  const char* name;
  int value;
  const char* title;
  int title_number;
  int width;
  int dash_number;
};

constexpr Keyword kKeywords[] = {
    {"jn", F_JOB_NAME, "Job Name", 146, 20, 166},
    {"sn", F_STEP_NAME, "Step Name", 147, 20, 166},
    {"id", F_STEP_ID, "Step Id", 148, 24, 167},
    {"o", F_OWNER, "Owner", 149, 11, 168},
    {"st", F_STATE, "ST", 150, 2, 169},
    {"dq", F_QUEUE_DATE, "Queue Date", 151, 11, 168},
    {"dd", F_DISPATCH_DATE, "Disp. Date", 152, 11, 168},
    {"dc", F_COMPLETION_DATE, "Comp. Date", 153, 11, 168},
    {"dh", F_HOLD_UNTIL, "Hold Until", 154, 11, 168},
    {"cc", F_COMPLETION_CODE, "CC", 155, 3, 170},
    {"p", F_PRIORITY, "PRI", 156, 3, 170},
    {"is", F_IMAGE_SIZE, "Im.Size", 157, 11, 168},
    {"jt", F_JOB_TYPE, "Type", 158, 4, 171},
    {"nh", F_MACHINE_COUNT, "NM", 159, 4, 171},
    {"nw", F_WINDOWS, "NW", 160, 4, 171},
    {"c", F_CLASS, "Class", 161, 10, 173},
    {"gl", F_GROUP, "QM Group", 162, 10, 173},
    {"gu", F_UNIX_GROUP, "Unix Group", 163, 10, 173},
    {"a", F_ACCOUNT, "Account", 164, 8, 174},
    {"h", F_RUNNING_ON, "Running On", 165, 24, 167},
    {"R", F_RESERVATION, "Reservation ID", 617, 24, 167},
    {"X", F_SCHEDULING_CLUSTER, "Scheduling Cluster", 652, 18, 658},
    {"Xs", F_SUBMITTING_CLUSTER, "Submitting Cluster", 653, 18, 658},
    {"Xk", F_REQUESTED_CLUSTER, "User Requested Cluster", 654, 24, 167},
    {"Xu", F_SUBMITTING_USER, "Submitting User", 657, 18, 658},
    {"Xf", F_SENDING_CLUSTER, "Sending Cluster", 676, 18, 658},
};

const Keyword* keyword_of_value(int value) {
  for (const Keyword& keyword : kKeywords) {
    if (keyword.value == value) return &keyword;
  }
  return nullptr;
}

// The catalogue text of set 14 by number, the default when the catalogue has none.
std::string catalogue_text(int number, const char* default_text) {
  Printer* printer = Printer::defPrinter();
  Catalog* catalogue = printer != nullptr ? printer->catalogue() : nullptr;
  return catalogue != nullptr ? catalogue->text(14, number, default_text) : default_text;
}

// A text in a column of the width: cut to it and padded with blanks on the right.
std::string column(const std::string& text, int width) {
  char buffer[64];
  snprintf(buffer, sizeof buffer, "%-*.*s", width, width, text.c_str());
  return buffer;
}

std::string number_text(const char* format, long long value) {
  char buffer[64];
  snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

std::string date_text(long when, bool raw) { return when < 1 ? std::string() : CreateTimeString(&when, raw ? 1 : 0); }

std::string job_type_text(int type, bool raw) {
  static const char* const kColumn[] = {"SER", "PAR", "PVM3", "NQS"};
  static const char* const kRaw[] = {"Serial", "General Parallel", "PVM3", "Serial"};
  if (type < 0 || type > 3) return std::string();
  return raw ? kRaw[type] : kColumn[type];
}

// One field of a step: the -f column (formatted to its width) or the raw -r value.
std::string field(const _qmq_step& step, const Keyword& keyword, bool raw) {
  static const std::string kNone;
  const _qmq_job& job = *step.job;
  auto text = [&](const std::string& value) { return raw ? value : column(value, keyword.width); };
  switch (keyword.value) {
    case F_JOB_NAME:
      return text(job.job_name);
    case F_STEP_NAME:
      return text(step.step_name);
    case F_STEP_ID:
      if (raw) return step.schedd_host + "." + std::to_string(step.job_number) + "." + std::to_string(step.step_number);
      return text(CreateIdString(&step, 24, 18, 5));
    case F_OWNER:
      return text(job.owner);
    case F_STATE:
      return text(GetStepStatus(step.state, step.flags, 2, nullptr, nullptr, step.preempt_reason));
    case F_QUEUE_DATE:
      return text(date_text(job.queue_date, raw));
    case F_DISPATCH_DATE:
      return text(date_text(step.dispatch_time, raw));
    case F_HOLD_UNTIL:
      return text(date_text(step.hold_until, raw));
    case F_COMPLETION_DATE:
      return text(ShowsCompletionDate(step.state) ? date_text(step.completion_date, raw) : kNone);
    case F_COMPLETION_CODE:
      if (!ShowsCompletionCode(step.state)) return text(kNone);
      return raw ? std::to_string(step.completion_code) : number_text("%-3lld", z_imax(step.completion_code, 999));
    case F_PRIORITY:
      return raw ? std::to_string(step.user_priority) : number_text("%-3lld", z_imax(step.user_priority, 999));
    case F_IMAGE_SIZE:
      if (raw) return std::to_string(step.image_size);
      if (step.image_size > 99999999999LL) {
        char buffer[64];
        snprintf(buffer, sizeof buffer, "%-11.3e", static_cast<double>(step.image_size));
        return buffer;
      }
      return number_text("%-11lld", step.image_size);
    case F_JOB_TYPE:
      return text(job_type_text(step.step_type, raw));
    case F_MACHINE_COUNT:
      if (raw) return step.machine_count < 1 ? "0" : std::to_string(step.machine_count);
      return number_text("%-4lld", z_imax(step.machine_count, 9999));
    case F_WINDOWS:
      return raw ? std::to_string(step.user_space_windows) : number_text("%-4lld", z_imax(step.user_space_windows, 9999));
    case F_CLASS:
      return text(step.class_name);
    case F_GROUP:
      return text(step.group_name);
    case F_UNIX_GROUP:
      return text(job.unix_group);
    case F_ACCOUNT:
      return text(step.account);
    case F_RUNNING_ON:
      return text(RunningOnText(step, raw));
    case F_RESERVATION:
      if (raw || step.reservation_id.empty()) return text(step.reservation_id);
      return text(trunc_reservation_id(step.reservation_id.c_str(), 24));
    case F_SCHEDULING_CLUSTER:
      return text(job.scheduling_cluster);
    case F_SUBMITTING_CLUSTER:
      return text(job.submitting_cluster);
    case F_REQUESTED_CLUSTER:
      return text(job.requested_cluster);
    case F_SUBMITTING_USER:
      return text(job.submitting_user);
    case F_SENDING_CLUSTER:
      return text(job.sending_cluster);
  }
  return text(kNone);
}

void print_line(const std::string& line) { dprintfx(kUserMessage, 0, 15, 6, "%1$s\n", line.c_str()); }

}  // namespace

int CheckUserFormat(const char* name, const int* values, int count, int* value) {
  for (const Keyword& keyword : kKeywords) {
    if (strcmpx(name, keyword.name) != 0) continue;
    *value = keyword.value;
    for (int i = 0; values != nullptr && i < count; ++i) {
      if (values[i] == keyword.value) return -2;
    }
    return 0;
  }
  *value = -1;
  return -1;
}

int GetUserFormatList(char*** cursor, int* values, int* count) {
  *count = 0;
  char** word = *cursor;
  if (word == nullptr || *word == nullptr) return -1;
  int result = 0;
  int taken = 0;
  for (; *word != nullptr && (*word)[0] == '%'; ++word, ++taken) {
    int stored = taken < kMaxUserFormats ? taken : kMaxUserFormats;
    int value = -1;
    int found = CheckUserFormat(*word + 1, values, stored, &value);
    if (found == -1) {
      dprintfx(kUserMessage, 0, 15, 88,
               "%1$s: 4071-296 An invalid category associated with -f or -r option has been specified.\n", MyName);
      result = -1;
    } else if (found == -2) {
      dprintfx(kUserMessage, 0, 15, 85,
               "%1$s: 4071-293 A duplicate category associated with -f or -r option has been specified.\n", MyName);
      result = -1;
    }
    // Only 26 keywords exist, so a list longer than the array always holds a bad word: it is
    // reported above, and the excess is never stored.
    if (taken < kMaxUserFormats) {
      values[taken] = value;
    } else {
      result = -1;
    }
  }
  *count = taken < kMaxUserFormats ? taken : kMaxUserFormats;
  *cursor = word;
  return result;
}

void Display_F_Format(int call, _qmq_step* step, const int* values, int count) {
  if (call != 1 && call != 2 && (step == nullptr || step->job == nullptr)) return;
  std::string line;
  for (int i = 0; values != nullptr && i < count; ++i) {
    const Keyword* keyword = keyword_of_value(values[i]);
    if (keyword == nullptr) continue;
    if (!line.empty()) line += ' ';
    if (call == 1) {
      line += column(catalogue_text(keyword->title_number, keyword->title), keyword->width);
    } else if (call == 2) {
      line += catalogue_text(keyword->dash_number, std::string(keyword->width, '-').c_str());
    } else {
      line += field(*step, *keyword, false);
    }
  }
  print_line(line);
}

void Display_R_Format(_qmq_step* step, const int* values, int count) {
  if (step == nullptr || step->job == nullptr) return;
  std::string line;
  for (int i = 0; values != nullptr && i < count; ++i) {
    const Keyword* keyword = keyword_of_value(values[i]);
    if (keyword == nullptr) continue;
    line += field(*step, *keyword, true);
    line += '!';
  }
  if (!line.empty()) line.pop_back();
  print_line(line);
}
