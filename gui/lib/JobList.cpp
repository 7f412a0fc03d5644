/*
 * Turns the job filter in force into a query, fetches the matching job steps and keeps them as
 * sorted records with one formatted line each for the jobs window. cmdParseQueryParms translates
 * the selection text into QuParms, and cmdJobList sends that as a request, copies each returned
 * step into a StepRecord, applies the filters the request can't express and hands over to
 * cmdResortJobList. Parsing a step filter must come before the listing, because convert_stepname
 * looks step names up in the records of the previous listing and cmdJobList frees those first. The
 * filter number, QuParms and cmd_ProcList are globals shared by these steps, while owned_records
 * holds the records that cmd_ProcList only points to.
 */
#include "JobList.h"

#include <regex.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "Bridge.h"
#include "GuiState.h"
#include "ListHeaders.h"
#include "ListOrder.h"
#include "MachineList.h"
#include "Messages.h"
#include "CmdUtil.h"
#include "qm/ClientText.h"
#include "qm/QueryApi.h"

QueryParameters QuParms;
std::vector<std::string> QuParms_procstring;
std::string JobGroupCompareString;
int JobSelectionParameters = 0, oldJobSelectionParameters = 0;
std::string JobUserSelectionString, JobHostSelectionString, JobGroupSelectionString, JobSelectionString;
std::vector<StepRecord*> cmd_ProcList;
std::vector<std::string> cmd_ProcStrings;
int cmd_Nprocs = 0;

namespace {

// The set number passed ahead of the message number in the GUI_MESSAGE calls that carry one.
constexpr int kSet = 33;
// The sort kind that leaves the records in the order they have. Its entry in kJobCompare is null,
// so cmdResortJobList must test for it before treating a null comparator as an unknown kind.
constexpr int kNoSort = 16;
constexpr int kSortKinds = 19;

// qsort hands a comparator the address of an array element, and the elements are themselves
// StepRecord pointers, hence the double indirection.
const StepRecord* record_of(const void* pointer) { return *static_cast<StepRecord* const*>(pointer); }

using list_order::ascending;
using list_order::bytewise;
using list_order::caseless;

using list_order::Comparator;

// The job sort kinds 0 to 18; a null entry has no comparator.
const Comparator kJobCompare[kSortKinds] = {
    cmdJobNameCompare,  cmdJobDateCompare, cmdJobUsageCompare, cmdJobClassCompare, cmdJobMachineCompare,
    cmdJobPriorityCompare, nullptr,        nullptr,            cmdJobStateCompare, nullptr,
    nullptr,            nullptr,           nullptr,            cmdJobRunMachineCompare, nullptr,
    nullptr,            nullptr,           cmdJobGroupCompare, cmdJobDispatchCompare};

// A kind outside 0 to 18 gives null just like an unassigned kind, so callers have a single test
// for "no such sort".
Comparator comparator_of(int kind) { return kind >= 0 && kind < kSortKinds ? kJobCompare[kind] : nullptr; }

// Whether the state has allocated machines (the running-host column and the record's block).
bool has_machines(int state) { return (state >= 1 && state <= 3) || (state >= 20 && state <= 22); }

// The hold abbreviation of an idle step, by the hold bits.
const char* idle_text(int flags) {
  // Only the two hold bits count, so the favoured bit 0x04 or others don't disturb the choice:
  // flags 0x14 still reads "H".
  switch (flags & 0x18) {
    case 0x10: return "H";
    case 0x08: return "S";
    case 0x18: return "HS";
    default: return "I";
  }
}

// A text column in the format of the table: L (cut to the width) or l (padded, never cut).
void put_left(std::string& out, const std::string& value, unsigned width, bool cut) {
  // The separating blank comes on top of the width, so a column takes width + 1 characters. An
  // uncut value longer than the width pushes the columns after it to the right.
  out += ' ';
  std::string text = cut ? value.substr(0, width) : value;
  out += text;
  if (text.size() < width) out.append(width - text.size(), ' ');
}

// Pads on the left so that numbers line up at their last digit. A value longer than the width is
// written in full.
void put_right(std::string& out, const std::string& value, unsigned width) {
  out += ' ';
  if (value.size() < width) out.append(width - value.size(), ' ');
  out += value;
}

// A date column: " MM/DD HH:MM" of the local time and, in a wider column, blanks to its width;
// one blank and width blanks when the date is blank.
void put_date(std::string& out, time_t when, unsigned width, bool blank) {
  if (blank) {
    out.append(width + 1, ' ');
    return;
  }
  // localtime_r fills the caller's own struct, so no static buffer is shared with other users of
  // the time functions.
  struct tm local {};
  localtime_r(&when, &local);
  char text[64];
  snprintf(text, sizeof text, " %2d/%-2d %02d:%02d", local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
  out += text;
  // The text is 12 characters, one separating blank and 11 of date, so only 11 count against the
  // width: a width of 14 gets 3 more blanks and ends at the same place as a blank date.
  if (width > 11) out.append(width - 11, ' ');
}

// The host name without its domain (the library's trim_domain).
void strip_domain(std::string& name) {
  // trim_domain takes a plain char buffer, so the name goes through a null-terminated copy and is
  // read back up to the first null character.
  std::vector<char> text(name.begin(), name.end());
  text.push_back('\0');
  trim_domain(text.data(), 1);
  name = text.data();
}

// Cuts the text to length characters, the last one becoming "-".
void cut_with_dash(std::string& text, size_t length) {
  text.resize(length);
  if (length > 0) text[length - 1] = '-';
}

// The identifier column: host.job number.step name shortened to the column's width.
std::string identifier_of(const StepRecord& record) {
  const size_t w = JobColumnLen[JOB_ID];
  // m is the share of "host.job" and n that of the step name, and with the dot they fill the
  // column: 18 + 1 + 5 = 24. Width beyond 24 is split between them, so w = 30 gives e = 3, m = 21
  // and n = 8, again 30 in all.
  size_t m = 18, n = 5;
  if (w > 24) {
    size_t e = (w - 24) / 2;
    m = 18 + e;
    n = w - e - 19;
  }
  // The bound is applied before any length is measured, so an overlong step name can't influence
  // the decision to strip the domain beyond kStepNameMax characters.
  std::string step = record.step_name.substr(0, kStepNameMax);
  std::string job = "." + std::to_string(record.job_number);
  std::string host = record.host;
  if (host.size() + job.size() + step.size() > w - 1) strip_domain(host);
  std::string h = host + job;
  std::string s = step;
  if (h.size() + s.size() > w - 1) {
    // Both parts exceed their shares, so each is cut down to exactly its share.
    if (h.size() > m && s.size() > n) {
      cut_with_dash(h, m);
      cut_with_dash(s, n);
    } else if (s.size() > n) {
      // Only the step name is too long, so it also gets what "host.job" leaves free: with w = 24
      // and a 10-character h, the step name may keep 13 characters instead of 5.
      cut_with_dash(s, w - h.size() - 1);
    } else {
      // Here s is within its share, so the excess lies in h, which gets the rest of the column
      // after the step name and the dot.
      cut_with_dash(h, w - s.size() - 1);
    }
  }
  std::string column = h + "." + s;
  if (column.size() < w) column.append(w - column.size(), ' ');
  return column;
}

// The domain is dropped only when the full name doesn't fit the column. A step whose state has no
// machines, or that has no allocated host, yields an empty text and so a blank column.
std::string running_host_of(const StepRecord& record) {
  if (!has_machines(record.state) || !record.has_alloc_host) return "";
  std::string name = record.alloc_host;
  if (name.size() > JobColumnLen[JOB_HOST]) strip_domain(name);
  return name;
}

// An extended regular expression compiled once for many texts.
class CompiledPattern {
 public:
  // A pattern that doesn't compile is reported here, once per object, and not again for each text.
  // The error is kept so that match can return it.
  explicit CompiledPattern(const char* pattern) {
    error_ = regcomp(&expression_, pattern, REG_EXTENDED | REG_NOSUB);
    if (error_ != 0) {
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 194, "4076-086 Problem with regular expression, regex.h error no. = %1$ld\n",
                     static_cast<long>(error_));
    }
  }
  ~CompiledPattern() {
    // regfree may only be given an expression that regcomp accepted, so a failed compile has
    // nothing to release.
    if (error_ == 0) regfree(&expression_);
  }
  // regex_t holds memory that the destructor frees; a copied object would free the same memory a
  // second time.
  CompiledPattern(const CompiledPattern&) = delete;
  CompiledPattern& operator=(const CompiledPattern&) = delete;
  // regmatch's answer: 0 a match, REG_NOMATCH none, the compile error when it did not compile.
  int match(const char* text) const { return error_ != 0 ? error_ : regexec(&expression_, text, 0, nullptr, 0); }

 private:
  regex_t expression_{};
  int error_ = 0;
};

// The words of a text as a null-terminated list of heap strings (free with free_strings).
char** word_list(const std::string& text) {
  std::istringstream words(text);
  std::vector<std::string> all;
  std::string word;
  while (words >> word) all.push_back(word);
  // The extra element, zeroed by calloc, is the terminating null. A text without words therefore
  // gives a valid list whose first entry is null, which callers test as words[0].
  char** list = static_cast<char**>(calloc(all.size() + 1, sizeof(char*)));
  for (size_t i = 0; i < all.size(); i++) list[i] = strdup(all[i].c_str());
  return list;
}

// Moves a heap list into strings: the words are copied first, then the list is released, so the
// caller must not use it afterwards.
std::vector<std::string> taken(char** list) {
  std::vector<std::string> out;
  for (char** word = list; word != nullptr && *word != nullptr; word++) out.emplace_back(*word);
  free_strings(list);
  return out;
}

// The machine names that match the host pattern (the pattern compiled once for all of them), each
// followed by a blank.
std::string matching_hosts(const char* pattern) {
  std::string matched;
  CompiledPattern compiled(pattern);
  for (const std::string& name : all_machine_names) {
    int answer = compiled.match(name.c_str());
    if (answer == 0) {
      matched += name + " ";
    } else if (answer == REG_NOMATCH) {
      xqmill_dprintf(GUI_D_FULLDEBUG, 0, "No match on reg expr.\n");
    } else {
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 155, "4076-044 Error returned on reg expr match.\n");
      // A compile error would come back for each further name, so the loop stops at the first
      // error. Names matched before it are still returned.
      break;
    }
  }
  return matched;
}

// The group filter's expression of the words: (^a$|^b$).
std::string group_expression(const char* text) {
  std::istringstream words(text);
  std::string word, expression = "(";
  bool first = true;
  while (words >> word) {
    if (!first) expression += "|";
    expression += "^" + word + "$";
    first = false;
  }
  return expression + ")";
}

}  // namespace

// Compiles the pattern on each call. Loops over many texts hold one CompiledPattern instead, which
// also reports a bad pattern just once.
int regmatch(const char* text, const char* pattern) { return CompiledPattern(pattern).match(text); }

// Chooses one kind of request by assigning QuParms.flags, not by adding bits, and clears the lists
// that belong to other kinds as needed. What the request can't express, such as a pattern for
// owners or groups, is asked for as "all jobs" (1) and narrowed later in cmdJobList.
int cmdParseQueryParms(const char* text) {
  int filter = JobSelectionParameters;
  const char* given = text != nullptr ? text : "";
  QuParms.procs.clear();
  if (filter >= 0 && filter <= 2) {
    // Old users and the user bit go before the text is examined, so a text without words returns 0
    // without leaving the previous selection behind.
    QuParms.users.clear();
    QuParms.flags &= ~8;
    // A leading "(" marks the text as a regular expression. All jobs are then requested, and
    // cmdJobList matches the owners against the pattern.
    if (given[0] == '(') {
      QuParms.flags = 1;
      return 1;
    }
    char** words = word_list(given);
    if (words[0] == nullptr || words[0][0] == '\0') {
      free_strings(words);
      return 0;
    }
    // The callee gets the address of this cursor and can move it; words keeps the start of the
    // list, which free_strings needs.
    char** cursor = words;
    QuParms.users = taken(GetStrings(&cursor));
    free_strings(words);
    QuParms.flags = 8;
  } else if (filter >= 3 && filter <= 5) {
    QuParms.hosts.clear();
    QuParms.flags &= ~64;
    std::string names = given;
    // A host pattern is resolved here into the names of known machines, because the request takes
    // a list of host names. That differs from the user pattern, which is tested per step after the
    // query.
    if (given[0] == '(') {
      names = matching_hosts(given);
      if (names.empty()) return 1;
    }
    char** words = word_list(names);
    if (words[0] == nullptr) {
      free_strings(words);
      return 0;
    }
    char** cursor = words;
    QuParms.hosts = taken(GetHosts(&cursor));
    free_strings(words);
    QuParms.flags = 64;
  } else if (filter == 6) {
    QuParms.users.clear();
    QuParms.hosts.clear();
    std::string converted = convert_stepname(given);
    // A single blank is what convert_stepname returns for one word it had to drop, so there is
    // nothing to query.
    if (converted == " ") return 0;
    char** words = word_list(converted);
    char** cursor = words;
    PROC_ID* ids = nullptr;
    // An empty list is not passed to GetProcs. It counts as nothing parsed, which covers an empty
    // text and several words that were all dropped.
    int parsed = words[0] != nullptr ? GetProcs(&cursor, &ids) : 0;
    free_strings(words);
    if (parsed == 0) return 0;
    QuParms_procstring.clear();
    // An entry with job number 0 ends the array. Each identifier is stored twice: as numbers for
    // cmdShowQueryParms and as text for the request, for example "hosta.12.3", or "hosta.12" when
    // the step number is negative and the whole job is meant.
    for (PROC_ID* id = ids; id->job_number != 0; id++) {
      QuParms.procs.push_back({id->job_number, id->step_number, id->host_name != nullptr ? id->host_name : ""});
      std::string entry = std::string(id->host_name != nullptr ? id->host_name : "") + "." + std::to_string(id->job_number);
      if (id->step_number >= 0) entry += "." + std::to_string(id->step_number);
      QuParms_procstring.push_back(entry);
    }
    free(ids);
    QuParms.flags = 4;
  } else if (filter >= 10 && filter <= 12) {
    QuParms.users.clear();
    QuParms.hosts.clear();
    QuParms.flags = 1;
    // The group is not part of the request, so the expression is left in JobGroupCompareString for
    // cmdJobList to compile. A text that starts with "(" is taken as an expression already; plain
    // words are turned into one.
    JobGroupCompareString = given[0] == '(' ? std::string(given) : group_expression(given);
  } else {
    // Filters 7, 8 and 9 need no text: all jobs are requested, and state_kept picks the running or
    // not running ones.
    QuParms.users.clear();
    QuParms.hosts.clear();
    QuParms.flags = 1;
  }
  return 1;
}

namespace {

// The owner of every record of the list.
std::vector<std::unique_ptr<StepRecord>> owned_records;

// The pointers in cmd_ProcList are dropped before their owners, so the list never refers to
// destroyed records. Any StepRecord pointer kept elsewhere is invalid after this call.
void free_records() {
  cmd_ProcList.clear();
  cmd_ProcStrings.clear();
  owned_records.clear();
  cmd_Nprocs = 0;
}

// Shows the general error to the user and writes the detail to the debug output. The trace text
// serves as the format, so it must take exactly one long value.
void job_data_error(const char* trace, long value) {
  xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 156, "4076-046 Error receiving job data.\n");
  xqmill_dprintf(GUI_D_FULLDEBUG, 0, trace, value);
}

// A text datum into the field (an absent text reads empty).
int text_into(void* object, int code, std::string& field) {
  char* text = nullptr;
  int rc = qm_get_data(object, code, &text);
  if (rc == 0) field = text != nullptr ? text : "";
  free(text);
  return rc;
}

// Whether the state filter of the filter in force keeps the step.
bool state_kept(int filter, int state) {
  switch (filter) {
    case 0: case 3: case 7: case 10: return state == 3;
    case 1: case 4: case 8: case 11: return state != 3;
    default: return true;
  }
}

}  // namespace

// Stops at the first item that can't be read, leaving the record partly filled, so a caller must
// discard it on a non-zero result. The state has to be read before the machine block, which
// depends on it.
int cmd_get_proc_from_obj(void* job, void* step, StepRecord& record) {
  int rc = 0;
  // rc is captured by reference, so the trace and the returned value show the result of the call
  // that has just failed.
  auto failed = [&](const char* item) {
    xqmill_dprintf(GUI_D_FULLDEBUG, 0, "cmd_get_proc_from_obj: rc = %ld trying to get %s\n", static_cast<long>(rc), item);
    return rc;
  };
  std::string id;
  if ((rc = text_into(step, QM_DATA_STEP_ID, id)) != 0) return failed("step id");
  // host.job.step, where the host may itself hold dots.
  size_t step_dot = id.rfind('.');
  // The search runs backwards from the last dot: "a.b.12.3" gives step 3, job 12 and host "a.b". A
  // dot at position 0 is excluded because step_dot - 1 would wrap around and search the whole
  // text. With only one dot, as in "12.3", the host stays empty.
  size_t job_dot = step_dot == std::string::npos || step_dot == 0 ? std::string::npos : id.rfind('.', step_dot - 1);
  if (step_dot != std::string::npos) {
    record.step_number = atoi(id.c_str() + step_dot + 1);
    if (job_dot != std::string::npos) {
      record.job_number = atoi(id.substr(job_dot + 1, step_dot - job_dot - 1).c_str());
      record.host = id.substr(0, job_dot);
    } else {
      record.job_number = atoi(id.substr(0, step_dot).c_str());
    }
  }
  if ((rc = text_into(job, QM_DATA_JOB_NAME, record.job_name)) != 0) return failed("job name");
  if ((rc = text_into(step, QM_DATA_STEP_NAME, record.step_name)) != 0) return failed("step name");
  // The credential is an object of its own; the owner and the group name are read from it and not
  // from the job.
  void* credential = nullptr;
  if ((rc = qm_get_data(job, QM_DATA_JOB_CREDENTIAL, &credential)) != 0) return failed("step credential");
  if ((rc = text_into(credential, QM_DATA_CREDENTIAL_USER_NAME, record.owner)) != 0) return failed("owner name");
  if ((rc = text_into(credential, QM_DATA_CREDENTIAL_GROUP_NAME, record.unix_group)) != 0) return failed("group name");
  if ((rc = qm_get_data(job, QM_DATA_JOB_QUEUE_DATE, &record.queue_date)) != 0) return failed("q_date");
  int remote = 0;
  if ((rc = qm_get_data(job, QM_DATA_JOB_IS_REMOTE, &remote)) != 0) return failed("IsRemote");
  if ((rc = text_into(job, QM_DATA_JOB_SUBMITTING_CLUSTER, record.submitting_cluster)) != 0) {
    return failed("submitting cluster");
  }
  if ((rc = text_into(job, QM_DATA_JOB_SCHEDULING_CLUSTER, record.scheduling_cluster)) != 0) {
    return failed("scheduling_cluster");
  }
  if ((rc = text_into(job, QM_DATA_JOB_SENDING_CLUSTER, record.sending_cluster)) != 0) return failed("sending_cluster");
  if ((rc = text_into(job, QM_DATA_JOB_REQUESTED_CLUSTER, record.requested_cluster)) != 0) {
    return failed("requested_cluster");
  }
  if ((rc = text_into(job, QM_DATA_JOB_SUBMITTING_USER, record.submitting_user)) != 0) return failed("submitting_user");
  if ((rc = qm_get_data(step, QM_DATA_STEP_STATE, &record.state)) != 0) return failed("step status");
  if ((rc = qm_get_data(step, QM_DATA_STEP_CHECKPOINTING, &record.checkpointing)) != 0) {
    return failed("checkpointing flag");
  }
  if ((rc = qm_get_data(step, QM_DATA_STEP_PRIORITY, &record.priority)) != 0) return failed("step prio");
  if ((rc = text_into(step, QM_DATA_STEP_CLASS, record.class_name)) != 0) return failed("step class");
  if (has_machines(record.state)) {
    // Set from the state alone. When the step reports no first machine, the flag stays true and
    // alloc_host stays empty.
    record.has_alloc_host = true;
    void* machine = nullptr;
    if ((rc = qm_get_data(step, QM_DATA_STEP_FIRST_MACHINE, &machine)) != 0) return failed("step node");
    if (machine != nullptr && (rc = text_into(machine, QM_DATA_MACHINE_NAME, record.alloc_host)) != 0) {
      return failed("step node");
    }
  }
  if ((rc = qm_get_data(step, QM_DATA_STEP_CHECKPOINTABLE, &record.checkpointable)) != 0) return failed("checkpointable");
  if ((rc = text_into(step, QM_DATA_STEP_CKPT_FILE, record.ckpt_file)) != 0) return failed("ckpt file");
  if ((rc = qm_get_data(step, QM_DATA_STEP_CKPT_TIME_HARD_LIMIT, &record.ckpt_hard_limit)) != 0) {
    return failed("ckpt time limit hard");
  }
  if ((rc = qm_get_data(step, QM_DATA_STEP_CKPT_TIME_SOFT_LIMIT, &record.ckpt_soft_limit)) != 0) {
    return failed("ckpt time limit soft");
  }
  if ((rc = text_into(step, QM_DATA_STEP_RESERVATION_ID, record.reservation_id)) != 0) return failed("reservation id");
  // The identifier is fitted to its column here, once per listing, so the record holds the
  // shortened form.
  xq_trunc_reservation_id(record.reservation_id, static_cast<int>(JobColumnLen[JOB_RID]));
  xq_get_stepfields(step, record);
  return 0;
}

// Starts by emptying the list, so a return on an error leaves no records of the previous listing.
// Local filters run while the steps are read, and sorting and formatting come last, on the
// complete list.
void cmdJobList() {
  free_records();
  int filter = JobSelectionParameters;
  if (filter >= 3 && filter <= 5 && JobHostSelectionString[0] == '(') {
    // A host pattern is resolved again for each listing, so the request names the machines that
    // are in all_machine_names now and not those known when the filter was set.
    cmdParseQueryParms(JobHostSelectionString.c_str());
  }
  int target = Query_Host != nullptr ? 1 : 2;
  // Query_Host comes first and also selects target 1. Without it the target is 2, and
  // Override_Host takes precedence over CM_connected.
  const char* host = Query_Host != nullptr ? Query_Host : (Override_Host != nullptr ? Override_Host : CM_connected);
  QmQueryHandle* query = xq_query(QM_KIND_OF_JOBS);
  if (query == nullptr) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 156, "4076-046 Error receiving job data.\n");
    xqmill_dprintf(GUI_D_FULLDEBUG, 0, "qm_query(JOBS) did not return an object.\n");
    return;
  }
  // The request lists as null-terminated word lists of the query interface.
  std::vector<char*> words;
  // The returned array points into the strings of QuParms and into words itself. It is valid only
  // until the next call of this lambda or a change to those strings; words is declared outside the
  // switch so that it outlives the request calls.
  auto listed = [&](std::vector<std::string>& texts) {
    words.clear();
    for (std::string& text : texts) words.push_back(text.data());
    words.push_back(nullptr);
    return words.data();
  };
  int rc = 0;
  switch (QuParms.flags) {
    case 4:
      rc = qm_set_request(query, 2, listed(QuParms_procstring), 2);
      rc = qm_set_request(query, 4, listed(QuParms_procstring), 2);
      break;
    case 8: rc = qm_set_request(query, 8, listed(QuParms.users), 2); break;
    case 64: rc = qm_set_request(query, 64, listed(QuParms.hosts), 2); break;
    default: rc = qm_set_request(query, QuParms.flags, nullptr, 2); break;
  }
  if (rc == -1) {
    job_data_error("qm_set_request error is %1$ld.\n", rc);
    qm_deallocate(query);
    return;
  }
  int count = 0, error = 0;
  void* job = xq_get_objs(query, target, host, &count, &error);
  if (error != 0) {
    // With DCE enabled, any query error is followed by a look at the remaining credential life: 0
    // or less is reported as expired, 1 to 299 seconds as a warning, and from 300 on nothing is
    // shown.
    if (config_info.dce_enabled) {
      int life = xq_get_dce_cred_life();
      if (life <= 0) {
        xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 279, "Your DCE credentials have expired.\n");
      } else if (life <= 299) {
        xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 280, "Your DCE credentials expire in %1$d seconds.\n", life);
      }
    }
    // -6 is treated as an empty answer and not as a failure: the function goes on, so the count
    // and the lines are still brought up to date.
    if (error != -6) {
      job_data_error("qm_get_objs error is %1$ld.\n", error);
      qm_deallocate(query);
      return;
    }
    xqmill_dprintf(GUI_D_FULLDEBUG, 0, "No job objects meet request.\n");
  }
  // The local filters: each pattern compiled once for the listing; a pattern that does not
  // compile matches nothing.
  std::unique_ptr<CompiledPattern> owner_pattern, group_pattern;
  // Plain user names were already part of the request, so only a pattern needs testing here. The
  // group filter requests all jobs and therefore needs its pattern in both cases.
  if (filter >= 0 && filter <= 2 && JobUserSelectionString[0] == '(') {
    owner_pattern = std::make_unique<CompiledPattern>(JobUserSelectionString.c_str());
  }
  if (filter >= 10 && filter <= 12) group_pattern = std::make_unique<CompiledPattern>(JobGroupCompareString.c_str());
  for (; job != nullptr; job = qm_next_obj(query)) {
    void* step = nullptr;
    for (qm_get_data(job, QM_DATA_JOB_FIRST_STEP, &step); step != nullptr; qm_get_data(job, QM_DATA_JOB_NEXT_STEP, &step)) {
      auto record = std::make_unique<StepRecord>();
      record->kind = 10;
      // A failed read abandons the remaining steps of this job only; the outer loop carries on
      // with the next job. The same holds for a job number of 0, which is skipped without a
      // message.
      if (cmd_get_proc_from_obj(job, step, *record) != 0) {
        xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 156, "4076-046 Error receiving job data.\n");
        break;
      }
      if (record->job_number == 0) break;
      // Any non-zero answer drops the step, so a pattern that failed to compile leaves an empty
      // list and not an unfiltered one.
      if (owner_pattern != nullptr && owner_pattern->match(record->owner.c_str()) != 0) continue;
      if (group_pattern != nullptr && group_pattern->match(record->group.c_str()) != 0) continue;
      if (!state_kept(filter, record->state)) continue;
      // The plain pointer must be taken before the move, which leaves record null. The StepRecord
      // itself stays at its heap address when either vector grows.
      cmd_ProcList.push_back(record.get());
      owned_records.push_back(std::move(record));
    }
  }
  // The records hold their own copies of the texts, so the query can be released before sorting
  // and formatting.
  qm_deallocate(query);
  cmd_Nprocs = static_cast<int>(cmd_ProcList.size());
  cmdResortJobList(JobSortParametersPrimary, JobSortParametersSecondary);
}

// Returns a constant text that must not be freed. The null entries of kText belong to states 0, 3,
// 15 and 17, which the switch answers itself; dropping one of those cases would hand a null
// pointer to put_left.
const char* job_state_text(const StepRecord& record) {
  static const char* const kText[23] = {nullptr, "P",  "ST", nullptr, "CP", "XP", "RP", "VP",
                                        "C",     "X",  "RM", "V",     "CA", "NR", "X",  nullptr,
                                        "SX",    nullptr, "D", "NQ",  "E",  "EP", "MP"};
  switch (record.state) {
    case 0:
    case 15: return idle_text(record.flags);
    case 3: return record.checkpointing == 1 ? "CK" : "R";
    case 17: {
      int hold = record.flags & 0x18;
      // State 17 shows a hold abbreviation even without hold bits: both 0x10 and no bit at all
      // read "H".
      return hold == 0x08 ? "S" : (hold == 0x18 ? "HS" : "H");
    }
    // Codes outside 1 to 22 are caught before the table is indexed and read "?".
    default: return record.state > 0 && record.state < 23 ? kText[record.state] : "?";
  }
}

// Builds the line column by column in the order of the column numbers, starting with the
// identifier, which is present whatever the widths are. Null selects the header, cut to the same
// limit as a job line.
std::string format_proc_gui(const StepRecord* record) {
  if (record == nullptr) return job_header_line().substr(0, kJobLineMax);
  const StepRecord& r = *record;
  const unsigned* width = JobColumnLen;
  std::string out = identifier_of(r);
  auto number = [](long long value) { return std::to_string(value); };
  for (int column = 1; column < kJobColumns && out.size() < kJobLineMax; column++) {
    unsigned w = width[column];
    // A column of width 0 is left out together with its separating blank. JOB_HOST is the
    // exception: at width 0 it still adds its one blank.
    if (w == 0 && column != JOB_HOST) continue;
    switch (column) {
      case JOB_NAME: put_left(out, r.job_name, w, true); break;
      case JOB_OWNER: put_left(out, r.owner, w, true); break;
      case JOB_STIME: put_date(out, r.queue_date, w, false); break;
      // Times below 1 mean "not set" and give a blank column, so the columns behind it keep their
      // places. The queue date above is printed without this test.
      case JOB_DH: put_date(out, r.hold_until, w, r.hold_until < 1); break;
      case JOB_DD: put_date(out, r.dispatch_time, w, r.dispatch_time < 1); break;
      case JOB_DS: put_date(out, r.start_time, w, r.start_time < 1); break;
      case JOB_STAT: put_left(out, job_state_text(r), w, false); break;
      case JOB_PRIO: put_left(out, number(r.priority), w, false); break;
      case JOB_CLASS: put_left(out, r.class_name, w, true); break;
      case JOB_GROUP: put_left(out, r.group, w, true); break;
      case JOB_JT: put_left(out, r.job_type, w, true); break;
      case JOB_HOST: put_left(out, running_host_of(r), w, true); break;
      case JOB_NH: put_right(out, number(r.host_count), w); break;
      // -1 is the record's default for nw and stands for no value, so it shows as blanks and not
      // as a number.
      case JOB_NW: put_right(out, r.nw == -1 ? "" : number(r.nw), w); break;
      case JOB_DC: put_date(out, r.completion_date, w, r.completion_date < 1); break;
      // The completion code is tied to the completion date: without one, a code of 0 would look
      // like a result, so the column stays blank.
      case JOB_CC: put_right(out, r.completion_date < 1 ? "" : number(r.completion_code), w); break;
      case JOB_A: put_left(out, r.account_number, w, true); break;
      case JOB_GU: put_left(out, r.unix_group, w, true); break;
      case JOB_IS: put_right(out, number(r.image_size), w); break;
      case JOB_RID: put_left(out, r.reservation_id, w, true); break;
      case JOB_SCHEDULING_CLUSTER: put_left(out, r.scheduling_cluster, w, true); break;
      case JOB_SUBMITTING_CLUSTER: put_left(out, r.submitting_cluster, w, true); break;
      case JOB_SENDING_CLUSTER: put_left(out, r.sending_cluster, w, true); break;
      case JOB_REQUESTED_CLUSTER: put_left(out, r.requested_cluster, w, true); break;
      case JOB_SUBMITTING_USER: put_left(out, r.submitting_user, w, true); break;
      default: break;
    }
  }
  // The loop tests the length only before adding a column, so the last one can run past the limit
  // and is trimmed here.
  if (out.size() > kJobLineMax) out.resize(kJobLineMax);
  return out;
}

// Assigning a fresh record restores the declared defaults, so nw goes back to -1 and not to 0.
void cmd_free_qproc(StepRecord& record) { record = StepRecord{}; }

// Looks at the part after the last dot of each word. "hosta.12.build" becomes "hosta.12.4" if job
// 12 in the current list has a step "build" with number 4; the host is not compared, and the first
// record found decides.
std::string convert_stepname(const char* text) {
  std::string result;
  std::istringstream words(text != nullptr ? text : "");
  std::string word;
  while (words >> word) {
    size_t last_dot = word.rfind('.');
    std::string last = last_dot == std::string::npos ? word : word.substr(last_dot + 1);
    // A last part that starts with a digit counts as a number and the word is kept unchanged. A
    // step name starting with a digit is therefore not looked up.
    if (!last.empty() && isdigit(static_cast<unsigned char>(last[0]))) {
      result += word;
    } else if (last_dot != std::string::npos) {
      std::string cut = word.substr(0, last_dot);
      size_t job_dot = cut.rfind('.');
      // The job number follows the last dot of what remains, or is all of it when the word had no
      // host: both "hosta.12" and "12" give 12.
      int job = atoi(job_dot == std::string::npos ? cut.c_str() : cut.c_str() + job_dot + 1);
      for (const StepRecord* record : cmd_ProcList) {
        if (record != nullptr && record->job_number == job && record->step_name == last) {
          result += cut + "." + std::to_string(record->step_number);
          break;
        }
      }
    }
    result += ' ';
  }
  return result;
}

void cmdShowQueryParms() {
  const char* user = JobUserSelectionString.c_str();
  const char* host = JobHostSelectionString.c_str();
  const char* group = JobGroupSelectionString.c_str();
  switch (JobSelectionParameters) {
    case 0: xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 82, "Show all running jobs owned by %1$s.\n", user); break;
    case 1:
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 83, "Show all jobs not in running state owned by %1$s.\n", user);
      break;
    case 2: xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 84, "Show all jobs owned by %1$s.\n", user); break;
    case 3: xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 85, "Show all running jobs submitted to %1$s.\n", host); break;
    case 4:
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 86, "Show all jobs not in running state submitted to %1$s.\n", host);
      break;
    case 5: xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 87, "Show all jobs submitted to %1$s.\n", host); break;
    case 6:
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 91, "Show the following jobs:\n");
      // Without parsed identifiers the raw selection text is shown, so the user still sees what
      // was asked for.
      if (QuParms.procs.empty()) {
        xqmill_dprintf(GUI_MESSAGE, 0, "   %s\n", JobSelectionString.c_str());
      }
      for (const QueryProc& proc : QuParms.procs) {
        // A negative step number means the whole job, so no step part is printed.
        if (proc.step_number < 0) {
          xqmill_dprintf(GUI_MESSAGE, 0, "   %s.%d\n", proc.host.c_str(), proc.job_number);
        } else {
          xqmill_dprintf(GUI_MESSAGE, 0, "   %s.%d.%d\n", proc.host.c_str(), proc.job_number, proc.step_number);
        }
      }
      break;
    case 7: xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 79, "Show all running jobs.\n"); break;
    case 8: xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 80, "Show all jobs not running.\n"); break;
    case 9: xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 81, "Show all jobs.\n"); break;
    case 10: xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 88, "Show all running jobs in group %1$s.\n", group); break;
    case 11:
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 89, "Show all jobs not in running state in group %1$s.\n", group);
      break;
    case 12: xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 90, "Show all jobs in group %1$s.\n", group); break;
    default: break;
  }
}

// Despite its name this orders by the owner, not by job_name.
int cmdJobNameCompare(const void* a, const void* b) { return bytewise(record_of(a)->owner, record_of(b)->owner); }
int cmdJobDateCompare(const void* a, const void* b) {
  return ascending(record_of(a)->queue_date, record_of(b)->queue_date);
}
// The listing fills no usage, so every step compares equal.
int cmdJobUsageCompare(const void*, const void*) { return 0; }
int cmdJobClassCompare(const void* a, const void* b) {
  return bytewise(record_of(a)->class_name, record_of(b)->class_name);
}
int cmdJobMachineCompare(const void* a, const void* b) { return caseless(record_of(a)->host, record_of(b)->host); }
int cmdJobPriorityCompare(const void* a, const void* b) {
  return ascending(record_of(a)->priority, record_of(b)->priority);
}
int cmdJobStateCompare(const void* a, const void* b) { return ascending(record_of(a)->state, record_of(b)->state); }
int cmdJobRunMachineCompare(const void* a, const void* b) {
  const StepRecord* first = record_of(a);
  const StepRecord* second = record_of(b);
  // If either step lacks an allocated host, only the presence is compared, so two steps without
  // one are equal and no empty name is compared with a real one.
  if (!first->has_alloc_host || !second->has_alloc_host) {
    return ascending(first->has_alloc_host ? 1 : 0, second->has_alloc_host ? 1 : 0);
  }
  return caseless(first->alloc_host, second->alloc_host);
}
int cmdJobGroupCompare(const void* a, const void* b) { return bytewise(record_of(a)->group, record_of(b)->group); }
// Orders steps by how near they are to running, through a rank per state: 3 and 20 to 22 rank 0,
// state 2 ranks 1, state 1 ranks 2 and idle state 0 ranks 3. States with the same rank, such as 3
// and 20, compare equal.
int cmdJobDispatchCompare(const void* a, const void* b) {
  static const int kRank[24] = {3, 2, 1, 0, 8, 8, 8, 8, 8, 8, 8, 8, 8, 5, 8, 9, 9, 7, 6, 4, 0, 0, 0, 99};
  auto rank = [](int state) { return state >= 0 && state < 24 ? kRank[state] : 99; };
  const StepRecord* first = record_of(a);
  const StepRecord* second = record_of(b);
  // Two steps that are both in state 0 or both in state 19 are told apart further. The arguments
  // are swapped to reverse the order: favoured steps come first, then the higher queue priority,
  // so 80 goes before 50.
  if (first->state == second->state && (first->state == 0 || first->state == 19)) {
    int favoured = ascending(second->flags & 0x04 ? 1 : 0, first->flags & 0x04 ? 1 : 0);
    if (favoured != 0) return favoured;
    return ascending(second->queue_priority, first->queue_priority);
  }
  return ascending(rank(first->state), rank(second->state));
}

// The kinds are stored before the check for an empty list, so a sort chosen while nothing is
// listed applies to the next listing. Only the pointers in cmd_ProcList are rearranged;
// owned_records keeps its order.
void cmdResortJobList(int primary, int secondary) {
  if (primary != -1) JobSortParametersPrimary = primary;
  if (secondary != -1) JobSortParametersSecondary = secondary;
  primary = JobSortParametersPrimary;
  secondary = JobSortParametersSecondary;
  cmd_ProcStrings.clear();
  std::vector<StepRecord*>& records = cmd_ProcList;
  if (records.empty()) return;
  Comparator first = comparator_of(primary);
  if (primary != kNoSort) {
    if (first == nullptr) {
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 180, "4076-072 Unrecognized job primary sort request: %1$ld.\n",
                     static_cast<long>(primary));
      return;
    }
    qsort(records.data(), records.size(), sizeof(StepRecord*), first);
  }
  // The secondary kind is still -1 here when the stored one is -1. With kNoSort as the primary
  // kind, first is null and the secondary sort is skipped as well, since there are no runs to
  // order.
  if (secondary != -1 && secondary != kNoSort) {
    Comparator second = comparator_of(secondary);
    if (second == nullptr) {
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 181, "4076-073 Unrecognized job secondary sort request: %1$ld.\n",
                     static_cast<long>(secondary));
    } else if (secondary == primary) {
      xqmill_dprintf(GUI_D_FULLDEBUG, 0, "Primary = Secondary (Ignored)\n");
    } else if (first != nullptr) {
      // Every run of records equal by the primary key is ordered by the secondary key.
      size_t start = 0;
      // i runs one past the last record so that the final run is closed too. With primary keys A A
      // B, i = 2 ends the run of two, which is sorted, and i = 3 ends the single B, which needs no
      // sorting. The runs are contiguous only because the primary sort came first.
      for (size_t i = 1; i <= records.size(); i++) {
        if (i < records.size() && first(&records[start], &records[i]) == 0) continue;
        if (i - start > 1) qsort(&records[start], i - start, sizeof(StepRecord*), second);
        start = i;
      }
    }
  }
  // The lines are made after both sorts, so each one has the same index as its record.
  for (const StepRecord* record : records) cmd_ProcStrings.push_back(format_proc_gui(record));
}
