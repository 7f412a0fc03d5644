// qmq: lists the jobs and steps of the cluster.
//
// The program start (printers, argument check, query object, configuration, central manager,
// administrator test), the option loop whose conflict rules are the table kRules, the checks after
// the loop, the loop over clusters, the central-manager query and DisplayJobInfo. The listings are
// the display library's (QmqListing.h); every daemon exchange is the query object's.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CmdUtil.h"
#include "QmqAnalysis.h"
#include "QmqDriver.h"
#include "QmqListing.h"
#include "QmqRecords.h"
#include "QmqTargets.h"
#include "QmqWorkload.h"
#include "qm/ApiProcess.h"
#include "qm/ClientText.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/Job.h"
#include "qm/MCluster.h"
#include "qm/Log.h"
#include "qm/Printer.h"
#include "qm/QmError.h"
#include "qm/Query.h"
#include "qm/Stanzas.h"
#include "qm/Version.h"
#include "util/QmGetOpt.h"

// Runs the qmq command from the command line to the exit code. qmq_main sets up printers,
// configuration and user, and parse_command_line fills a QmqRequest, refusing options that
// contradict each other. Then either the local analysis runs or run_cluster_loop sends the request
// to a central manager, to schedds or to start daemons, one cluster per pass. DisplayJobInfo
// prints the jobs and adds to the global step totals, which query_schedds sums up after its last
// schedd. The globals carry state between these stages, and the exit code is collected through
// set_rc.
char* activeCM = nullptr;
// Heap text or null, released at the end of qmq_main.
char* LogDir = nullptr;
string UserName;
// Points into UserName once qmq_main has set it, so UserName must not change after that.
const char* User_Name = "";
int UserIsAdministrator = 0;
int X_option = 0;
// Cleared by check_after_loop as soon as an option narrows the query; print_summary picks "in
// queue" or "in query" by it.
int query_all_jobs = 1;
// The same array as the request's hosts, not a copy. The request owns it, and free_request resets
// this pointer.
char** Host_List = nullptr;
int Host_List_len = 0;
// Cleared by run_cluster_loop in the pass for the last cluster, and after a workload query
// whatever clusters are left.
int keep_looping = 1;
// Set at the start of each cluster's pass and cleared at its first step, so that the headers are
// printed once per cluster even when several schedds are asked.
int first_trip = 1;
// DisplayJobInfo adds to these six totals on each call and nothing here resets them. With -x they
// grow over all schedds asked.
int TotalJobSteps_qmqx = 0;
int WaitingJobSteps_qmqx = 0;
int PendingJobSteps_qmqx = 0;
int RunningJobSteps_qmqx = 0;
int HeldJobSteps_qmqx = 0;
int PreemptedJobSteps_qmqx = 0;

// Both printers stay null until qmq_main creates them, which is why query_schedds tests them
// before switching.
Printer* silent_printer = nullptr;
Printer* stdout_printer = nullptr;

namespace {

int _rc = 0;

// A user message: no line header, from the catalogue by set and number.
constexpr DebugMask kMessage = D_ALWAYS | D_NOHEADER | D_NLS;
// Without D_NLS the calls pass no catalogue set and number, just the format.
constexpr DebugMask kPlain = D_ALWAYS | D_NOHEADER;

// A letter added here also needs a case in option_loop; without one the default branch prints the
// usage line and ends with 1.
constexpr const char* kOptionString = "?HvDX^j^h^u^c^xdsblr!%f!%wR^";

#define QMQ_INCOMPATIBLE_FORMAT "%1$s: 4071-038 The %2$s option and the %3$s option are not compatible.\n"

// --- Usage line and help text -------------------------------------------------------------------

struct CatalogText {
  // Set and number find the message in the catalogue, and text is its wording in the code. A null
  // text marks an unused entry.
  int set;
  int number;
  const char* text;
};

// One bracketed piece of the usage line: " [", its texts, " ]"; a piece with a nested one (-x [ -d ])
// lists the nested texts after a null text.
struct UsagePiece {
  CatalogText texts[2];
  // Printed in brackets of its own inside the piece, and only when its text is not null.
  CatalogText nested;
};

// The order here is the order of the usage line. The -x entry, with its nested -d, comes out as "
// [ -x [ -d ] ]".
constexpr UsagePiece kUsagePieces[] = {
    {{{1, 46, " -?"}, {}}, {}},
    {{{1, 44, " -H"}, {}}, {}},
    {{{1, 47, " -v"}, {}}, {}},
    {{{1, 48, " -x"}, {}}, {1, 76, " -d"}},
    {{{1, 49, " -s"}, {}}, {}},
    {{{1, 51, " -l"}, {}}, {}},
    {{{1, 50, " -w"}, {}}, {}},
    {{{1, 187, " -X {cluster_list | all}"}, {}}, {}},
    {{{1, 52, " -j joblist | joblist"}, {}}, {}},
    {{{1, 53, " -u userlist"}, {}}, {}},
    {{{1, 54, " -h hostlist"}, {}}, {}},
    {{{1, 55, " -c classlist"}, {}}, {}},
    {{{1, 89, " -R"}, {42, 5, " reservationlist"}}, {}},
    {{{1, 56, " -f category_list"}, {}}, {}},
    {{{1, 57, " -r category_list"}, {}}, {}},
    {{{1, 75, " -b"}, {}}, {}},
};

void append_text(std::string& line, const CatalogText& text) {
  if (text.text == nullptr) return;
  string piece;
  // The text is passed as an argument of "%s", so a percent sign in it is not read as a format,
  // unlike in append_help_text.
  dprintfToBuf(piece, kMessage, text.set, text.number, "%s", text.text);
  line += piece.chars();
}

void append_open(std::string& line) { append_text(line, {1, 40, " ["}); }
void append_close(std::string& line) { append_text(line, {1, 41, " ]"}); }

// Only builds the line; usage prints it, and extended_usage puts it at the head of the help text.
std::string usage_line() {
  string start;
  dprintfToBuf(start, kMessage, 1, 39, "Usage: %1$s", MyName);
  std::string line = start.chars();
  for (const UsagePiece& piece : kUsagePieces) {
    append_open(line);
    for (const CatalogText& text : piece.texts) append_text(line, text);
    if (piece.nested.text != nullptr) {
      append_open(line);
      append_text(line, piece.nested);
      append_close(line);
    }
    append_close(line);
  }
  return line + "\n";
}

// Prints the usage line; with exit_code 1 the process then ends with 1.
void usage(int exit_code) {
  dprintfx(kPlain, 0, "%s", usage_line().c_str());
  // With 0 the function returns, so the -? case has to end the process itself.
  if (exit_code != 0) exit(exit_code);
}

// The help text's entries, each followed by its separator.
struct HelpEntry {
  CatalogText text;
  // An empty separator joins an entry to the next one: " -R" and " reservationlist" form one line
  // this way.
  const char* separator;
};

constexpr const char* kEntrySeparator = "\n\n";

// These texts are used as formats, so a literal percent sign has to be written twice, as in
// "%%jn".
const HelpEntry kHelpEntries[] = {
    {{1, 60, " -?  Provides a short usage message."}, kEntrySeparator},
    {{1, 59, " -H  Provides extended help information."}, kEntrySeparator},
    {{1, 108,
      " -v  Outputs the name of the command, release number, service level,\n     service level date, and operating "
      "system used to build the command."},
     kEntrySeparator},
    {{14, 428, " -x  Provides extended information about a selected job."}, kEntrySeparator},
    {{14, 655,
      " -d  Displays the user-specified unfiltered job command\n     file keyword statements. You can only specify the "
      "-d flag\n     in combination with the -x flag."},
     kEntrySeparator},
    {{14, 429,
      " -s  Provides information on why a selected list of jobs remain in\n     the Hold, NotQueued, Idle or Deferred "
      "state."},
     kEntrySeparator},
    {{14, 430, " -l  Specifies that a long listing be generated for each job for\n     which status is requested."},
     kEntrySeparator},
    {{14, 445,
      " -w  Provides Tarnix RQV CPU and real memory statistics\n     for running jobs only. This option only accepts a "
      "single hostname\n     and a single step id when used in conjunction with the -h flag."},
     kEntrySeparator},
    {{1, 187, " -X {cluster_list | all}"}, kEntrySeparator},
    {{14, 666,
      "     List of clusters (or all) where qmq is to be executed.\n     This option must come after the joblist if "
      "both are to be used.\n\n"},
     ""},
    {{1, 52, " -j joblist | joblist"}, kEntrySeparator},
    {{14, 431,
      "     Is a blank-delimited list of job steps of the form \n     host.jobid.stepid where:\n\n     host   - name "
      "of the machine to which the job was submitted\n              (delimited by dot). Defaults to the local "
      "machine.\n     jobid  - job ID assigned to the job when it was submitted\n              using the qmsubmit "
      "command.\n     stepid - step ID assigned to the job step when it was submitted\n              using the "
      "qmsubmit command. Default is to include all\n              steps of the job."},
     kEntrySeparator},
    {{1, 53, " -u userlist"}, kEntrySeparator},
    {{14, 432,
      "     Is a blank-delimited list of users. When used with -h option,\n     only the user's jobs monitored on the "
      "machines in the hostlist\n     are queried. When used alone, only the user's jobs monitored \n     on the "
      "schedd host are queried."},
     kEntrySeparator},
    {{1, 54, " -h hostlist"}, kEntrySeparator},
    {{14, 433,
      "     Is a blank-delimited list of machines. If the -s flag is not\n     specified, all jobs monitored on the "
      "machines in the hostlist\n     are queried. If the -s flag is specified, the list of machines\n     is "
      "considered when determining why a job remains in Idle state.\n     When used with -u option, the userlist is "
      "used to further select\n     jobs for querying."},
     kEntrySeparator},
    {{1, 55, " -c classlist"}, kEntrySeparator},
    {{14, 434,
      "     Is a blank-delimited list of classes. If -s option is specified,\n     this option is ignored. When used "
      "with -h option, only the classes\n     specified on the machines in the hostlist are queried. When\n     used "
      "alone, only the classes specified on the schedd host\n     are queried."},
     kEntrySeparator},
    {{1, 89, " -R"}, ""},
    {{42, 5, " reservationlist"}, kEntrySeparator},
    {{14, 618,
      "     Specifies a blank-delimited list of reservation IDs.\n     Input for the reservation IDs take the form "
      "[host.]rid[.r] where:"},
     kEntrySeparator},
    {{42, 6,
      "     host - Is the name of the schedd machine to which the reservation\n            was submitted. The default "
      "is the local machine.\n     rid  - Is the ID assigned to the reservation when it was created.\n            A "
      "reservation ID is required.\n     r    - Indicates that this is a reservation ID. Optional."},
     kEntrySeparator},
    {{1, 56, " -f category_list"}, kEntrySeparator},
    {{14, 435,
      "     Specifies that a listing consisting of fields specified in\n     category_list be generated for each job "
      "for which status is\n     requested. The category_list is a blank delimited list and can be\n     any "
      "combinations and permutations of the following categories:\n\n     %%jn    Job Name\n     %%sn    Step "
      "Name\n     %%id    Step ID\n     %%o     Owner\n     %%st    Status\n     %%dq    Queue Date\n     %%dd    "
      "Dispatch Date\n     %%dc    Completion Date\n     %%dh    Hold Date\n     %%cc    Completion Code\n     %%p  "
      "   User Priority\n     %%is    Virtual Image Size\n     %%jt    Job Type (serial/parallel/pvm)\n     %%nh    "
      "Number of hosts allocated to job\n     %%c     Class\n     %%gl    Quarrymill Group\n     %%gu    Unix "
      "Group\n     %%a     Account Number\n     %%h     Host (First hostname if more than one host allocated to "
      "job)"},
     "\n"},
    {{14, 619, "     %%R     Reservation ID"}, "\n"},
    {{14, 669, "     %%X     Scheduling Cluster\n"}, ""},
    {{14, 670, "     %%Xs    Submitting Cluster\n"}, ""},
    {{14, 682, "     %%Xf    Sending Cluster\n"}, ""},
    {{14, 671, "     %%Xk    Requested Cluster\n"}, ""},
    {{14, 674, "     %%Xu    Submitting User\n"}, "\n"},
    {{1, 57, " -r category_list"}, kEntrySeparator},
    {{14, 436,
      "     Specifies that a raw listing consisting of fields\n     specified in category_list be generated for each "
      "machine for which\n     status is requested. The supported categories of -r option are the\n     same as "
      "those associated with the -f option.\n\n     NOTE: -f, -r, -l options are mutually exclusive."},
     "\n"},
    {{1, 75, " -b"}, kEntrySeparator},
    {{14, 705,
      "     Displays a summary listing of jobs with jobtype=orbis that includes Orbis information\n\n     NOTE: -f, "
      "-r, -w, -d and -l options are mutually exclusive with -b."},
     kEntrySeparator},
};

// The help text's entries are formats: their "%%" print as one '%'.
void append_help_text(std::string& text, const CatalogText& entry) {
  string piece;
  dprintfToBuf(piece, kMessage, entry.set, entry.number, entry.text);
  text += piece.chars();
}

// Collects the whole help in one string and prints it with a single call.
[[noreturn]] void extended_usage() {
  std::string text = usage_line() + "\n";
  append_help_text(text, {1, 58, "Options:"});
  text += "\n";
  for (const HelpEntry& entry : kHelpEntries) {
    append_help_text(text, entry.text);
    text += entry.separator;
  }
  // By now "%%jn" has become "%jn". Printing through "%s" keeps that single percent sign from
  // being read as a format again.
  dprintfx(kPlain, 0, "%s", text.c_str());
  exit(0);
}

// --- Option conflicts ---------------------------------------------------------------------------

// One check of an option against the options read before it: when any of the earlier options is
// present, the message is printed and the command ends, with the usage line first where
// with_usage is set. 'j' stands for a job list. The message's second argument is the text given,
// or the option being read when none is; its third the text given, or the earlier option present
// when none is (4071-038 names the option read and then the earlier one).
struct ConflictCheck {
  // A string of option letters, each tested on its own; one that has been read is enough to
  // trigger the check.
  const char* earlier;
  int set;
  int number;
  const char* format;
  const char* second;
  const char* third;
  // Refusals that print the usage line leave through usage(1), the others through a plain exit(1).
  int with_usage;
};

// Leaves second and third null so that check_conflicts fills in the option being read and the
// earlier one.
constexpr ConflictCheck incompatible(const char* earlier) {
  return {earlier, 1, 30, QMQ_INCOMPATIBLE_FORMAT, nullptr, nullptr, 1};
}

struct OptionRule {
  char option;
  std::vector<ConflictCheck> checks;
};

#define QMQ_JOB_LIST_WITH "%1$s: 4071-254 The %2$s option can not be used when a job list is also specified.\n"

// An option is compared only with those read before it, so a pair is refused in both orders only
// if each option's rule names the other. Within a rule the checks run from left to right and the
// first hit ends the command, so their order decides which message appears.
const OptionRule kRules[] = {
    {'R', {incompatible("b"), incompatible("s"), incompatible("w"), incompatible("d"),
           {"j", 14, 627, QMQ_JOB_LIST_WITH, "-R", "", 1}}},
    {'b', {incompatible("r"), incompatible("f"), incompatible("w"), incompatible("d"), incompatible("l")}},
    {'c', {{"s", 14, 323, "%1$s: 4071-264 The -c option and the -s option are incompatible.\n", "", "", 1},
           incompatible("w"), incompatible("d"), {"j", 14, 627, QMQ_JOB_LIST_WITH, "-c", "", 1}}},
    {'d', {incompatible("b"),
           {"wlfsrucR", 1, 31, "%1$s: 4071-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
            nullptr, "-l, -s, -f, -c, -u, -w, -r, -R or -b", 1}}},
    {'f', {incompatible("l"), incompatible("s"), incompatible("x"), incompatible("r"), incompatible("w"),
           incompatible("d")}},
    {'j', {{"j", 14, 332, "%1$s: 4071-273 A job list can be specified only once.\n", "", "", 1},
           {"u", 14, 333, "%1$s: 4071-274 A job list can not be specified when a user list has also been specified.\n",
            "", "", 0},
           {"c", 14, 627, QMQ_JOB_LIST_WITH, "-c", "", 1},
           {"R", 14, 627, QMQ_JOB_LIST_WITH, "-R", "", 1}}},
    {'l', {incompatible("r"), incompatible("f"), incompatible("w"), incompatible("d"), incompatible("b")}},
    {'r', {incompatible("l"), incompatible("s"), incompatible("x"), incompatible("f"), incompatible("w"),
           incompatible("d"), incompatible("b")}},
    {'s', {incompatible("b"), incompatible("u"), incompatible("x"), incompatible("r"), incompatible("f"),
           incompatible("c"), incompatible("w"), incompatible("d"), incompatible("R")}},
    {'u', {{"s", 14, 318, "%1$s: 4071-253 The -u option and the -s option are incompatible.\n", "", "", 1},
           incompatible("w"),
           {"j", 14, 320, "%1$s: 4071-261 The -u option can not be used when a job list has already been specified.\n",
            "", "", 1}}},
    {'w', {incompatible("l"), incompatible("f"), incompatible("s"), incompatible("x"), incompatible("r"),
           incompatible("c"), incompatible("R"), incompatible("d"), incompatible("b")}},
    {'x', {{"srf", 14, 326, "%1$s: 4071-267 The -x option is not compatible with the -s, -r, or -f options.\n", "",
            "", 1},
           incompatible("w")}},
};

// The options read so far.
struct SeenOptions {
  // One flag per 7-bit character. The cast and the mask keep the index between 0 and 127 even
  // where char is signed.
  bool seen[128] = {};
  bool has(char option) const { return seen[static_cast<unsigned char>(option) & 0x7f]; }
  void mark(char option) { seen[static_cast<unsigned char>(option) & 0x7f] = true; }
};

std::string option_name(char option) { return std::string("-") + option; }

// For "-s -r" the rule of 'r' is used: 'l' has not been read, 's' has, so the message names -r and
// then -s, the usage line follows and the process ends with 1. Without a hit the function returns
// and the option is carried out.
void check_conflicts(char option, const SeenOptions& seen) {
  for (const OptionRule& rule : kRules) {
    if (rule.option != option) continue;
    for (const ConflictCheck& check : rule.checks) {
      const char* present = nullptr;
      for (const char* earlier = check.earlier; *earlier != '\0'; ++earlier) {
        if (seen.has(*earlier)) {
          // The first match in the order of the rule's letters, which need not be the option read
          // first.
          present = earlier;
          break;
        }
      }
      if (present == nullptr) continue;
      // Both names are kept in local strings because second and third may point into them until
      // the message is printed.
      std::string reading = option_name(option);
      std::string earlier = option_name(*present);
      const char* second = check.second != nullptr ? check.second : reading.c_str();
      const char* third = check.third != nullptr ? check.third : earlier.c_str();
      dprintfx(kMessage, 0, check.set, check.number, check.format, MyName, second, third);
      if (check.with_usage) usage(1);
      exit(1);
    }
  }
}

// A message of the option loop or the checks after it, then the end: with the usage line when
// with_usage is set.
[[noreturn]] void refuse(int set, int number, const char* format, int with_usage) {
  // Passes only the command's name, so the formats given here may use no argument beyond %1$s.
  dprintfx(kMessage, 0, set, number, format, MyName);
  if (with_usage) usage(1);
  exit(1);
}

// The words of the option just read (a heap list the caller gives back with freelist).
struct OptionWords {
  // Takes over the list the parser returns and gives it back when the reader function returns,
  // whichever return it takes.
  explicit OptionWords(QmGetOpt& parser) : words(parser.list()) {}
  ~OptionWords() { QmGetOpt::freelist(&words); }
  // A copy would hand the same list to freelist twice.
  OptionWords(const OptionWords&) = delete;
  OptionWords& operator=(const OptionWords&) = delete;
  char** words;
};

// -R: the reservation ids, each made full.
void read_reservations(QmGetOpt& parser, QmqRequest& request) {
  OptionWords given(parser);
  if (given.words == nullptr) {
    refuse(14, 625, "%1$s: 4071-249 No reservation list was specified. A reservation list is required with the -R option.\n", 1);
  }
  // GetStrings2 is given the address of a copy, so that given.words still holds the start of the
  // list for freelist.
  char** cursor = given.words;
  int count = 0;
  char** ids = GetStrings2(&cursor, &count);
  for (int i = 0; ids != nullptr && i < count; ++i) {
    if (Cmd_Debug) dprintfx(kPlain, 0, "relist[%d]=%s ", i, ids[i]);
    string id(ids[i]);
    // One identifier that cannot be completed discards the whole list; a partly completed list is
    // not queried.
    if (formFullRid(id) < 0) {
      free_strings(ids);
      ids = nullptr;
      count = 0;
      break;
    }
    // The short text is released only after id holds the full form, which then takes its slot.
    free(ids[i]);
    ids[i] = strdup(id.chars());
    if (ids[i] == nullptr) OutOfMemory();
    if (Cmd_Debug) dprintfx(kPlain, 0, "%s\n", ids[i]);
  }
  if (ids == nullptr || count == 0) {
    free_strings(ids);
    refuse(14, 626, "%1$s: 4071-252 Encountered one or more errors while processing the list of reservation IDs.\n", 0);
  }
  // A repeated -R replaces the earlier list instead of adding to it.
  free_strings(request.reservations);
  request.reservations = ids;
  request.reservation_count = count;
}

// -u, -c, -h: a list of names (hosts made full), with the messages for a missing and an empty list.
struct NameListMessages {
  // Both numbers belong to set 14. The missing-list message brings the usage line with it, the
  // empty-list message does not.
  int missing_number;
  const char* missing;
  int empty_number;
  const char* empty;
};

using NameReader = char** (*)(char*** cursor, int* count);

// list and count refer to fields of the request and are changed only after the reader has returned
// at least one name. The reader decides how words are treated: GetHosts2 for -h, GetStrings2 for
// -u and -c.
void read_names(QmGetOpt& parser, const NameListMessages& messages, NameReader reader, char**& list, int& count) {
  OptionWords given(parser);
  if (given.words == nullptr) refuse(14, messages.missing_number, messages.missing, 1);
  char** cursor = given.words;
  int taken = 0;
  char** names = reader(&cursor, &taken);
  if (names == nullptr || taken == 0) {
    free_strings(names);
    refuse(14, messages.empty_number, messages.empty, 0);
  }
  // As with -R, giving the option again drops the names read before.
  free_strings(list);
  list = names;
  count = taken;
}

// The words become PROC_ID entries first, which are then divided into step identifiers and job
// identifiers. A second job list is refused by kRules before this is reached, so there are no
// earlier lists to release.
void read_job_list(QmGetOpt& parser, QmqRequest& request) {
  OptionWords given(parser);
  PROC_ID* ids = nullptr;
  int count = 0;
  int taken = 0;
  if (given.words != nullptr) {
    char** cursor = given.words;
    taken = GetProcs2(&cursor, &ids, &count);
  }
  char** steps = nullptr;
  char** jobs = nullptr;
  int step_count = 0;
  int job_count = 0;
  // The split is skipped when GetProcs2 reports failure or there were no words; steps and jobs
  // then stay null and the list is refused below.
  int listed = taken && CreateSteplistJoblist2(&steps, &jobs, ids, &step_count, &job_count);
  free(ids);
  if (!listed || step_count + job_count == 0) {
    free_strings(steps);
    free_strings(jobs);
    refuse(14, 334, "%1$s: 4071-275 An error was detected while processing the list of job names.\n", 0);
  }
  // Later code asks this flag whether a job list was given, because either of the two lists alone
  // may be empty.
  request.job_list_given = 1;
  request.step_ids = steps;
  request.step_id_count = step_count;
  request.job_ids = jobs;
  request.job_id_count = job_count;
}

// -f, -r: the %-keywords become their category values.
void read_formats(QmGetOpt& parser, QmqRequest& request) {
  OptionWords given(parser);
  char** cursor = given.words;
  int count = 0;
  int parsed = GetUserFormatList(&cursor, request.formats, &count);
  if (parsed == -1 || count < 1) {
    refuse(14, 330, "%1$s: 4071-271 An error was detected while processing the parameters of the -r or -f option.\n", 0);
  }
  request.format_count = count;
}

// Null when there is no configuration or when it is not a QmCluster; the callers that use the
// result directly test for that.
QmCluster* local_cluster() { return dynamic_cast<QmCluster*>(ApiProcess::config()); }

void read_clusters(QmGetOpt& parser, QmqRequest& request) {
  // Set before the words are looked at, so -X without a list counts too. cluster_list then stays
  // empty and the loop makes one pass under the local cluster's name.
  X_option = 1;
  OptionWords given(parser);
  if (given.words == nullptr) return;
  char** cursor = given.words;
  GetClusters(&cursor, local_cluster(), request.cluster_list);
}

// Whether the local cluster belongs to a multicluster.
bool in_multicluster() {
  QmCluster* cluster = local_cluster();
  return cluster != nullptr && cluster->in_multicluster();
}

// The local cluster's name within its multicluster (empty without one).
string local_multicluster_name() {
  QmCluster* cluster = local_cluster();
  QmMCluster* multicluster = cluster != nullptr ? cluster->getMCluster() : nullptr;
  if (multicluster == nullptr) return string();
  // The name is copied before rel_ref gives up the hold on the multicluster.
  string name = multicluster->name();
  multicluster->rel_ref("qmq");
  return name;
}

// Each option is checked against the earlier ones, carried out and then marked. Carrying it out
// mostly sets bits in the two modes; what depends on the full set of options is left to
// check_after_loop.
void option_loop(int argc, char** argv, QmqRequest& request) {
  QmGetOpt parser(argc, argv, kOptionString, ' ', SimpleVector<string>(0, 5), 0, 1, 1);
  if (parser.check_valid_optlist() != 0) InternalErrors();
  SeenOptions seen;
  char letter = 0;
  while (parser.next(&letter) != -1) {
    // '@' takes the path of 'j' from here on, so the rules, the switch and the seen flags treat
    // both alike.
    char option = letter == '@' ? 'j' : letter;
    check_conflicts(option, seen);
    switch (option) {
      case '?':
        usage(0);
        exit(0);
      case 'H':
        extended_usage();
      case 'v':
        print_version_line(MyName);
        exit(0);
      case 'D':
        // Takes effect for the options after it: the reservation trace appears only when -D comes
        // before -R.
        Cmd_Debug = 1;
        break;
      case 'X':
        read_clusters(parser, request);
        break;
      case 'R':
        read_reservations(parser, request);
        break;
      case 'b':
        // Modes are added as bits, so a mix that the rules let through is still visible to
        // valid_query_mode.
        request.query_mode |= QMQ_ASK_ORBIS;
        break;
      case 'c':
        read_names(parser,
                   {324, "%1$s: 4071-265 No class list was specified. A class list is required with the -c option.\n",
                    325, "%1$s: 4071-266 Encountered one or more errors while processing the list of class names.\n"},
                   GetStrings2, request.classes, request.class_count);
        break;
      case 'd':
        request.display_mode |= QMQ_SHOW_JCF;
        break;
      case 'f':
        request.display_mode |= QMQ_SHOW_FORMAT;
        read_formats(parser, request);
        break;
      case 'h':
        read_names(parser,
                   {316, "%1$s: 4071-250 No hostlist was specified. A hostlist is required with the -h option.\n",
                    321, "%1$s: 4071-262 Encountered one or more errors while processing the list of host names.\n"},
                   GetHosts2, request.hosts, request.host_count);
        break;
      case 'j':
        read_job_list(parser, request);
        break;
      case 'l':
        request.display_mode |= QMQ_SHOW_LONG;
        break;
      case 'r':
        request.display_mode |= QMQ_SHOW_RAW_FORMAT;
        read_formats(parser, request);
        break;
      case 's':
        request.query_mode |= QMQ_ASK_ANALYSIS;
        break;
      case 'u':
        read_names(parser,
                   {317, "%1$s: 4071-251 No userlist was specified. A userlist is required with the -u option.\n",
                    322, "%1$s: 4071-263 Encountered one or more errors while processing the list of user names.\n"},
                   GetStrings2, request.users, request.user_count);
        break;
      case 'w':
        // Assigns instead of adding a bit; the options that set the other query modes are already
        // refused before -w by its rule.
        request.query_mode = QMQ_ASK_WORKLOAD;
        break;
      case 'x':
        request.query_mode |= QMQ_ASK_SCHEDDS;
        break;
      default:
        usage(1);
    }
    // Marked after the check, so an option does not conflict with itself on first use; the 'j'
    // rule that lists 'j' therefore catches only a second job list.
    seen.mark(option);
  }
}

// Compares for equality, so two query bits set at once are not valid.
bool valid_query_mode(int mode) {
  return mode == QMQ_ASK_CENTRAL_MANAGER || mode == QMQ_ASK_SCHEDDS || mode == QMQ_ASK_ANALYSIS ||
         mode == QMQ_ASK_WORKLOAD || mode == QMQ_ASK_ORBIS;
}

bool valid_display_mode(int mode) {
  return mode == QMQ_SHOW_LONG || mode == QMQ_SHOW_STANDARD || mode == QMQ_SHOW_FORMAT ||
         mode == QMQ_SHOW_RAW_FORMAT || mode == QMQ_SHOW_JCF;
}

// The checks after the option loop, in their order.
void check_after_loop(QmqRequest& request) {
  // A copy from before the defaults are filled in; it is read again once query_mode has its final
  // value.
  int query = request.query_mode;
  if (X_option && (query & (QMQ_ASK_SCHEDDS | QMQ_ASK_WORKLOAD))) {
    dprintfx(kMessage, 0, 1, 30, QMQ_INCOMPATIBLE_FORMAT, MyName, "-X", "-x or -w");
    exit(1);
  }
  // Without a multicluster there is nothing to ask with -X; this comes after the conflict above so
  // that a contradictory command line is refused as such.
  if (X_option && !in_multicluster()) {
    dprintfx(kMessage, 0, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
    exit(0);
  }
  // A host, user, class, job or reservation list limits the query, and the summary then speaks of
  // the query instead of the queue.
  if (request.user_count > 0 || request.hosts != nullptr || request.job_list_given || request.reservations != nullptr ||
      request.classes != nullptr) {
    query_all_jobs = 0;
  }
  // Can only be decided after the loop, because -x may stand after -d on the command line.
  if ((request.display_mode & QMQ_SHOW_JCF) && !(query & QMQ_ASK_SCHEDDS)) {
    dprintfx(kMessage, 0, 14, 685, "%1$s: 4071-416 The %2$s option must be specified with the %3$s option.\n", MyName,
             "-d", "-x");
    exit(1);
  }
  // The query default has to be settled first, since the display default depends on it: long for
  // the analysis, standard otherwise.
  if (request.query_mode == 0) request.query_mode = QMQ_ASK_CENTRAL_MANAGER;
  if (request.display_mode == 0) {
    request.display_mode = request.query_mode == QMQ_ASK_ANALYSIS ? QMQ_SHOW_LONG : QMQ_SHOW_STANDARD;
  }
  if (request.hosts != nullptr) {
    Host_List = request.hosts;
    Host_List_len = request.host_count;
  }
  if (!valid_query_mode(request.query_mode) || !valid_display_mode(request.display_mode)) InternalErrors();
  query = request.query_mode;
  int analysis = query & QMQ_ASK_ANALYSIS;
  int workload = query & QMQ_ASK_WORKLOAD;
  if (analysis && !request.job_list_given) {
    refuse(14, 319, "%1$s: 4071-255 A job list must be specified if the -s option is used.\n", 1);
  }
  // With a job list, hosts are accepted for the analysis and the workload only.
  if (request.job_list_given && request.hosts != nullptr && !analysis && !workload) {
    refuse(14, 336, "%1$s: 4071-277 The -h option is compatible with a job list only when the -s option is also specified.\n",
           1);
  }
  if (workload && request.hosts != nullptr) {
    const char* step_needed = "%1$s: 4071-278 A step id must be specified when the -w and -h options are specified.\n";
    if (!request.job_list_given) refuse(14, 446, step_needed, 1);
    if (request.host_count > 1) refuse(14, 447, "%1$s: 4071-279 The -w option only supports a single hostname.\n", 1);
    // read_job_list guarantees at least one identifier. With no job identifiers allowed here and
    // at most one step below, exactly one step is left for ProcessRqvStat.
    if (request.job_id_count > 0) refuse(14, 446, step_needed, 1);
    if (request.step_id_count > 1) {
      refuse(14, 448, "%1$s: 4071-280 The combination of -w and -h only supports a single step id.\n", 1);
    }
  }
  if (analysis && !X_option) {
    if (request.job_id_count + request.step_id_count == 0) {
      refuse(14, 576,
             "%1$s: 4071-424 A list of job names or step names must be specified when the -s option is specified.\n", 1);
    }
    if (Host_List != nullptr && Host_List_len == 0) {
      refuse(14, 321, "%1$s: 4071-262 Encountered one or more errors while processing the list of host names.\n", 0);
    }
  }
  if (query & QMQ_ASK_SCHEDDS) schedd_query = 1;
  // Both names start equal. The cluster loop changes only cluster_name, and their difference later
  // tells a remote cluster from the local one.
  if (in_multicluster()) request.cluster_name = request.local_cluster_name = local_multicluster_name();
}

// --- Queries ------------------------------------------------------------------------------------

// Queries and status lines of clusters whose query failed: kept until the end of the process.
std::vector<std::unique_ptr<QmQueryJobs>> failed_queries;

// A job list is used by itself, and the other criteria are ignored then. Without one, each given
// list becomes a request of its own: -u and -c together set a user request and a class request.
void set_requests(const QmqRequest& request, QmQueryJobs& query) {
  if (request.job_list_given) {
    if (request.remote_analysis) query.setRequest(QM_QUERY_REMOTE_ANALYSIS, nullptr, 0, 0);
    if (request.job_id_count > 0) query.setRequest(QM_QUERY_JOBID, request.job_ids, 0, 0);
    if (request.step_id_count > 0) query.setRequest(QM_QUERY_STEPID, request.step_ids, 0, 0);
    return;
  }
  if (request.hosts != nullptr) query.setRequest(QM_QUERY_HOST, request.hosts, 0, 0);
  // Everything is asked for only when no criterion was given; a request for all next to a narrower
  // one would contradict it.
  if (request.hosts == nullptr && request.users == nullptr && request.classes == nullptr &&
      request.reservations == nullptr) {
    query.setRequest(QM_QUERY_ALL, nullptr, 0, 0);
  }
  if (request.users != nullptr) query.setRequest(QM_QUERY_USER, request.users, 0, 0);
  if (request.classes != nullptr) query.setRequest(QM_QUERY_CLASS, request.classes, 0, 0);
  if (request.reservations != nullptr) query.setRequest(QM_QUERY_RESERVATION, request.reservations, 0, 0);
}

// One cluster's central-manager query and its display: 0, or -1 when the answer could not be
// received.
int query_central_manager(const QmqRequest& request, QmQueryJobs& query, const QmqAsk& ask) {
  set_requests(request, query);
  // Only the standard listing limits what the query asks for; the other displays leave the query
  // as it is.
  if (request.display_mode == QMQ_SHOW_STANDARD) query.setWantedCodes(kStandardListingCodes, 29);
  int count = 0;
  int err = 0;
  Job* first = ask(query, activeCM, &count, &err);
  QmError remote_messages;
  // Tested before the general failure so that a refusal gets its own line.
  if (err == QM_QUERY_REFUSED) {
    // Never "no job status": the central manager did not say what it holds.
    dprintfx(kPlain, 0, "%s", query_refused_line(MyName, kNegotiatorName, query.cmHost()).c_str());
    set_rc(1);
    return -1;
  }
  if (first == nullptr && err < 0 && err != QM_QUERY_NO_OBJECTS) {
    // For another cluster the message names the cluster, for the local one the central manager's
    // host.
    if (X_option && strcmp(request.cluster_name.chars(), request.local_cluster_name.chars()) != 0) {
      qm_error(&remote_messages, 1);
      dprintfx(kMessage, 0, 15, 154,
               "%1$s: 4071-304 An error occurred while receiving data from the %2$s daemon in cluster %3$s.\n", MyName,
               kNegotiatorName, request.cluster_name.chars());
    } else {
      if (X_option) qm_error(&remote_messages, 1);
      dprintfx(kMessage, 0, 15, 112,
               "%1$s: 4071-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n", MyName,
               kNegotiatorName, query.cmHost());
    }
    set_rc(1);
    return -1;
  }
  // A remote analysis ends here without a job listing, and before the "no job status" line could
  // be printed.
  if (request.remote_analysis) {
    qm_error(&remote_messages, 1);
    return 0;
  }
  if (first == nullptr || err == QM_QUERY_NO_OBJECTS || count == 0) {
    dprintfx(kMessage, 0, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
    return 0;
  }
  DisplayJobInfo(&query, first, count, request.formats, request.format_count, request.display_mode,
                 request.query_mode);
  return 0;
}

// Which counter a step of the state goes to.
enum StepCount { COUNT_NONE, COUNT_WAITING, COUNT_PENDING, COUNT_RUNNING, COUNT_HELD, COUNT_PREEMPTED };

// State 0 with flags 0x4 is counted as held, with flags 0 as waiting. States without a case, such
// as 4, go to no counter, though DisplayJobInfo still prints their steps.
StepCount count_of_state(int state, int flags) {
  constexpr int kHoldFlags = 0x4 | 0x8;
  switch (state) {
    case 0:
    case 15:
      return (flags & kHoldFlags) ? COUNT_HELD : COUNT_WAITING;
    case 1:
    case 2:
    case 21:
    case 22:
      return COUNT_PENDING;
    case 3:
      return COUNT_RUNNING;
    case 17:
    case 18:
    case 19:
      return COUNT_HELD;
    case 20:
      return COUNT_PREEMPTED;
    default:
      return COUNT_NONE;
  }
}

struct StepCounters {
  int total = 0, waiting = 0, pending = 0, running = 0, held = 0, preempted = 0;
  void add(StepCount kind) {
    // Indexed by StepCount, so this order has to follow the enum. Slot 0 belongs to COUNT_NONE,
    // which returns before the pointer is used.
    int* counter[] = {nullptr, &waiting, &pending, &running, &held, &preempted};
    if (kind == COUNT_NONE) return;
    ++*counter[kind];
    // Raised only for counted steps, so the total equals the sum of the five other counters.
    ++total;
  }
};

// Steps with a higher state are left out by DisplayJobInfo; 22 itself is still counted, as
// pending.
constexpr int kLastKnownState = 22;

// An empty line and the summary line of the counts.
void print_summary(const StepCounters& counted) {
  NewLine();
  if (query_all_jobs) {
    dprintfx(kMessage, 0, 14, 506,
             "%1$d job step(s) in queue, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d preempted\n",
             counted.total, counted.waiting, counted.pending, counted.running, counted.held, counted.preempted);
  } else {
    dprintfx(kMessage, 0, 14, 590,
             "%1$d job step(s) in query, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d preempted\n",
             counted.total, counted.waiting, counted.pending, counted.running, counted.held, counted.preempted);
  }
}

void no_job_status() { dprintfx(kMessage, 0, 14, 3, "%1$s: There is currently no job status to report.\n", MyName); }

// The targets of -x: the job list grouped by schedd, the -h hosts, or every active schedd; null
// when there is no active schedd (the "no job status" line printed).
QMQ_SCHEDD_TARGET** schedd_targets(const QmqRequest& request) {
  if (request.job_list_given) {
    // An empty list is passed as null because CreateScheddRecords chooses by null. At least one
    // list is not empty here, so the identifiers are grouped and the local host fallback is not
    // taken.
    return CreateScheddRecords(request.job_id_count > 0 ? request.job_ids : nullptr,
                               request.step_id_count > 0 ? request.step_ids : nullptr, nullptr, nullptr);
  }
  if (request.hosts != nullptr) return CreateScheddRecords(nullptr, nullptr, request.hosts, nullptr);
  Vector<string> names(0, 5);
  // Covers both -1, when the central manager has no machines, and 0, when no active schedd was
  // found.
  if (getActiveScheddList(names) <= 0) {
    no_job_status();
    return nullptr;
  }
  // The first name creates the list and the rest are appended; add_string_to_list skips a name
  // that is already in it, so no schedd is asked twice.
  char** hosts = create_new_list(names[0].chars());
  for (int i = 1; i < names.size(); ++i) add_string_to_list(&hosts, names[i].chars());
  QMQ_SCHEDD_TARGET** targets = CreateScheddRecords(nullptr, nullptr, hosts, nullptr);
  // The targets hold their own copies of the host names, so the list can go now.
  free_strings(hosts);
  return targets;
}

// -x: each target's schedd is asked with a query of its own; the totals and the summary after the
// last. A schedd that cannot be asked is named (4071-301), sets the exit code 1, and the next one
// is asked.
void query_schedds(const QmqRequest& request) {
  // The rules refuse -x with -f or -r, and the display call below passes no format list.
  if (request.display_mode == QMQ_SHOW_FORMAT || request.display_mode == QMQ_SHOW_RAW_FORMAT) InternalErrors();
  QMQ_SCHEDD_TARGET** targets = schedd_targets(request);
  if (targets == nullptr) return;
  for (int i = 0; targets[i] != nullptr; ++i) {
    QMQ_SCHEDD_TARGET* target = targets[i];
    auto query = std::make_unique<QmQueryJobs>();
    // A target carries only the identifiers its own schedd holds, so no schedd is asked about
    // another's jobs.
    if (target->job_ids != nullptr) query->setRequest(QM_QUERY_JOBID, target->job_ids, 0, 0);
    if (target->step_ids != nullptr) query->setRequest(QM_QUERY_STEPID, target->step_ids, 0, 0);
    // A target without identifiers stands for a whole host, and only then do the user, class and
    // reservation lists narrow the query.
    if (target->job_ids == nullptr && target->step_ids == nullptr) {
      if (request.users != nullptr) query->setRequest(QM_QUERY_USER, request.users, 0, 0);
      if (request.classes != nullptr) query->setRequest(QM_QUERY_CLASS, request.classes, 0, 0);
      if (request.reservations != nullptr) query->setRequest(QM_QUERY_RESERVATION, request.reservations, 0, 0);
      if (request.users == nullptr && request.classes == nullptr && request.reservations == nullptr) {
        query->setRequest(QM_QUERY_ALL, nullptr, 0, 0);
      }
    }
    int count = 0;
    int err = 0;
    // While the schedd is asked, output to the default printer goes to the silent one. Standard
    // output is restored before the next message, which would otherwise be lost.
    if (silent_printer != nullptr) Printer::setDefPrinter(silent_printer);
    Job* first = query->getObjs(QM_QUERY_SCHEDD, target->schedd_host, &count, &err);
    if (stdout_printer != nullptr) Printer::setDefPrinter(stdout_printer);
    if (first == nullptr && err < 0 && err != QM_QUERY_NO_OBJECTS) {
      dprintfx(kMessage, 0, 15, 112,
               "%1$s: 4071-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n", MyName,
               kScheddName, target->schedd_host);
      set_rc(1);
      // The failed target's query is released by its unique_ptr at the end of this turn.
      continue;
    }
    if (first != nullptr) {
      DisplayJobInfo(query.get(), first, count, nullptr, 0, request.display_mode, request.query_mode);
    }
    query->freeObjs();
  }
  FreeScheddRecords(targets);
  // Judged over all schedds together, so one schedd without jobs does not bring up this line while
  // another had some.
  if (TotalJobSteps_qmqx == 0) {
    no_job_status();
  } else if (request.display_mode != QMQ_SHOW_JCF) {
    StepCounters totals;
    totals.total = TotalJobSteps_qmqx;
    totals.waiting = WaitingJobSteps_qmqx;
    totals.pending = PendingJobSteps_qmqx;
    totals.running = RunningJobSteps_qmqx;
    totals.held = HeldJobSteps_qmqx;
    totals.preempted = PreemptedJobSteps_qmqx;
    print_summary(totals);
  }
}

// -w: nothing is asked when the cluster does not enforce consumable resources; with -h the one
// host about the one step, else every running step the query finds.
void query_workload(const QmqRequest& request, QmQueryJobs& query) {
  // Asks the local configuration first; when resources are not enforced no daemon is contacted and
  // the exit code is left alone.
  QmCluster* cluster = local_cluster();
  if (cluster == nullptr || !cluster->rqv_enabled()) {
    dprintfx(kPlain, 0, "%1$s: Consumable resources are not being enforced for this cluster.\n", MyName);
    return;
  }
  if (request.hosts != nullptr) {
    if (request.step_id_count > 0) ProcessRqvStat(request.hosts, request.step_ids);
    return;
  }
  // Steps and jobs may both be requested in one query; all jobs are requested only when neither
  // was given.
  if (request.step_id_count > 0) query.setRequest(QM_QUERY_STEPID, request.step_ids, 0, 0);
  if (request.job_id_count > 0) query.setRequest(QM_QUERY_JOBID, request.job_ids, 0, 0);
  if (request.step_id_count == 0 && request.job_id_count == 0) query.setRequest(QM_QUERY_ALL, nullptr, 0, 0);
  ProcessJobsForRqvStat(&query);
}

// The headers of a cluster's listing, printed at its first step. The long listing has none, but
// it needs the invoking user's password entry and ends the command without one.
void print_headers(QMQ_STEP* step, const int* formats, int format_count, int display_mode, int query_mode) {
  switch (display_mode) {
    case QMQ_SHOW_LONG:
      // Tested once per cluster, before the first step is printed, so the command does not stop in
      // the middle of a listing.
      if (getpwuid(getuid()) == nullptr) {
        dprintfx(kMessage, 0, 2, 77, "%1$s: 4071-122 Unable to get passwd entry for uid \"%2$d\"\n", MyName,
                 static_cast<int>(getuid()));
        exit(1);
      }
      return;
    case QMQ_SHOW_FORMAT:
      // The first argument selects the part to print: 1 and 2 here for the headers, 4 in
      // DisplayJobInfo for a step.
      Display_F_Format(1, step, formats, format_count);
      Display_F_Format(2, step, formats, format_count);
      return;
    case QMQ_SHOW_RAW_FORMAT:
      // The raw listing consists of its data lines alone, without headers or a summary.
      return;
    default:
      DisplayStepStandard(1, step, query_mode);
      DisplayStepStandard(2, step, query_mode);
  }
}

}  // namespace

// The last value wins. The callers here pass 1, so a failure is not undone by a later success.
void set_rc(int rc) { _rc = rc; }
int get_rc() { return _rc; }

void free_request(QmqRequest& request) {
  for (char** list : {request.job_ids, request.step_ids, request.users, request.hosts, request.classes,
                      request.reservations}) {
    free_strings(list);
  }
  // Host_List shares the array just released, so it must not keep pointing there.
  if (Host_List == request.hosts) {
    Host_List = nullptr;
    Host_List_len = 0;
  }
  // Leaves null lists and zero counts behind, so that released lists are not reached through the
  // request again.
  request = QmqRequest();
}

// The checks need the complete set of options, so they follow the loop. Both steps may end the
// process, and a return means the request is usable.
void parse_command_line(int argc, char** argv, QmqRequest& request) {
  option_loop(argc, argv, request);
  check_after_loop(request);
}

Job* ask_the_daemon(QmQueryJobs& query, const char* host, int* count, int* err) {
  return query.getObjs(QM_QUERY_CM, host, count, err);
}

// Prints one answer and counts its steps. The first job is handed in and the rest come from the
// query, at most count in all. It may be called several times per pass, once for each schedd with
// -x.
void DisplayJobInfo(QmQueryJobs* query, Job* first, int count, const int* formats, int format_count, int display_mode,
                    int query_mode) {
  StepCounters counted;
  Job* job = first;
  for (int index = 0; job != nullptr && index < count; ++index, job = query->nextObj()) {
    // Prints the job's command file text and counts the job itself; its steps are not looked at
    // and no headers appear.
    if (display_mode == QMQ_SHOW_JCF) {
      ++counted.total;
      DisplayUsersJCF(job);
      continue;
    }
    QMQ_JOB* record = Create_QMQ_JOB(job);
    for (QMQ_STEP* step : record->steps) {
      // A step that could not be copied ends the job's steps.
      if (step == nullptr) break;
      // Comes before the state test, so the headers are printed even if the first step is then
      // left out.
      if (first_trip) {
        first_trip = 0;
        print_headers(step, formats, format_count, display_mode, query_mode);
      }
      // A step with a state above 22 is neither printed nor counted, and only -D makes it visible.
      if (step->state > kLastKnownState) {
        if (Cmd_Debug) {
          dprintfx(kPlain, 0, "Status of job step %s.%d.%d can not be determined. Status = %d\n",
                   step->schedd_host.c_str(), step->job_number, step->step_number,
                   step->state);
        }
        continue;
      }
      counted.add(count_of_state(step->state, step->flags));
      switch (display_mode) {
        case QMQ_SHOW_LONG:
          DisplayStepLong(4, step, query_mode, job);
          break;
        case QMQ_SHOW_FORMAT:
          Display_F_Format(4, step, formats, format_count);
          break;
        case QMQ_SHOW_RAW_FORMAT:
          Display_R_Format(step, formats, format_count);
          break;
        default:
          DisplayStepStandard(4, step, query_mode);
      }
    }
    // What the record holds is released first, then the record itself.
    Free_QMQ_JOB(record);
    delete record;
  }
  if (query_status_lines.size() > 0) DisplayQueryStatusLines();
  // Added up here for query_schedds, which prints the sum over all its calls of this function.
  TotalJobSteps_qmqx += counted.total;
  WaitingJobSteps_qmqx += counted.waiting;
  PendingJobSteps_qmqx += counted.pending;
  RunningJobSteps_qmqx += counted.running;
  HeldJobSteps_qmqx += counted.held;
  PreemptedJobSteps_qmqx += counted.preempted;
  // With -x the caller prints one summary at the end instead of one for each schedd.
  if (display_mode == QMQ_SHOW_RAW_FORMAT || query_mode == QMQ_ASK_SCHEDDS) return;
  print_summary(counted);
}

// Takes over the query for the first pass and makes a new one for each further pass. With clusters
// a and b, the index goes from 0 to 1 and the loop continues, then from 1 to 2, which clears
// keep_looping. An empty list still gives one pass.
void run_cluster_loop(QmqRequest& request, const QmqAsk& ask, std::unique_ptr<QmQueryJobs> query) {
  keep_looping = 1;
  if (query == nullptr) query = std::make_unique<QmQueryJobs>();
  for (;;) {
    first_trip = 1;
    // Emptied in each pass, so that a pass without a cluster name does not keep a value inherited
    // from the environment.
    setenv("QM_CLUSTER_LIST", "", 1);
    if (request.cluster_index < request.cluster_list.size()) {
      request.cluster_name = request.cluster_list[request.cluster_index++];
      setenv("QM_CLUSTER_LIST", request.cluster_name.chars(), 1);
      if (request.cluster_index >= request.cluster_list.size()) keep_looping = 0;
    } else {
      keep_looping = 0;
    }
    if (X_option) {
      dprintfx(kMessage, 0, 1, 124, "=================== Cluster %1$s ====================================\n\n",
               request.cluster_name.chars());
      // The analysis is asked of that cluster's central manager.
      if (request.query_mode & QMQ_ASK_ANALYSIS) {
        // Happens in the first pass only, since query_mode then no longer has the analysis bit;
        // remote_analysis stays set for the clusters that follow.
        request.remote_analysis = 1;
        request.query_mode = QMQ_ASK_CENTRAL_MANAGER;
      }
    }
    // Only the central-manager path can turn this negative; the other two report their failures
    // through set_rc.
    int asked = 0;
    switch (request.query_mode) {
      case QMQ_ASK_CENTRAL_MANAGER:
      case QMQ_ASK_ORBIS:
        asked = query_central_manager(request, *query, ask);
        break;
      case QMQ_ASK_SCHEDDS:
        query_schedds(request);
        break;
      case QMQ_ASK_WORKLOAD:
        // The workload statistics end the command: no further cluster.
        query_workload(request, *query);
        keep_looping = 0;
        break;
      default:
        InternalErrors();
    }
    if (asked < 0) {
      // Moving the query away leaves it null; the next pass creates its own. The status lines are
      // not cleared in this case.
      failed_queries.push_back(std::move(query));
    } else {
      query->freeObjs();
      query.reset();
      ClearQueryStatusLines();
    }
    if (!keep_looping) break;
    query = std::make_unique<QmQueryJobs>();
    dprintfx(kPlain, 0, "\n\n");
  }
}

// The order matters: printers before any message, configuration before the options (-X needs the
// local cluster), and the default printer detached before the printers are released.
int qmq_main(int argc, char** argv) {
  static char program_name[] = "qmq";
  MyName = program_name;
  FILE* null_file = fopen("/dev/null", "a");
  // If /dev/null cannot be opened, the silent printer is made without an output.
  Printer* silent = new Printer(null_file != nullptr ? new PrinterToFile(null_file, "/dev/null", 1) : nullptr, 0);
  Printer* to_stdout = new Printer(new PrinterToStdout(), 1);
  Printer* to_stderr = new Printer(new PrinterToStderr(), 0x80000000LL);
  for (Printer* printer : {silent, to_stdout, to_stderr}) {
    // This reference is the one given back by rel_ref at the end of the function.
    printer->get_ref();
    printer->catalog("qmill.cat", MyName, 0);
  }
  Printer::setDefPrinter(to_stdout);
  silent_printer = silent;
  stdout_printer = to_stdout;

  if (NLS_CommandLineCheck(argc, argv, MyName) != 0) {
    refuse(15, 89,
           "%1$s: 4071-297 The arguments of this command contain characters not in the ASCII character set. "
           "Exiting.\n",
           0);
  }
  // The query object is made while standard error is the default printer, so that what its making
  // reports goes there.
  Printer::setDefPrinter(to_stderr);
  auto query = std::make_unique<QmQueryJobs>();
  Printer::setDefPrinter(to_stdout);

  ApiProcess* process = ApiProcess::create(1);
  // Missing configuration is only reported here; whether the command ends is decided by
  // statusCheck below.
  if (ApiProcess::config() == nullptr) {
    dprintfx(kMessage, 0, 1, 16, "%1$s: 4071-023 Could not obtain configuration data.\n", MyName);
  }
  if (process->statusCheck() < 0) exit(1);

  string host = process->officialHostName();
  string first_central_manager;
  QmCluster* cluster = local_cluster();
  if (cluster != nullptr && cluster->central_manager_list().size() > 0) {
    first_central_manager = cluster->central_manager_list()[0];
  }
  QmConfig* stanza = QmConfig::get_stanza(host.chars(), 6);
  // Copied because the stanza is released on the next line. LogDir stays null when the stanza is
  // not a machine stanza.
  if (auto* machine = dynamic_cast<QmMachineStanza*>(stanza)) LogDir = strdup(machine->log().chars());
  if (stanza != nullptr) stanza->rel_ref("qmq");
  // The recorded central manager is preferred, and the first one in the configuration is the
  // fallback. The fallback is duplicated because activeCM is passed to free at the end.
  activeCM = ReadCmRec(LogDir);
  if (activeCM == nullptr) activeCM = strdup(first_central_manager.chars());

  if (struct passwd* entry = getpwuid(getuid())) UserName = entry->pw_name;
  User_Name = UserName.chars();
  if (cluster != nullptr) {
    const Vector<string>& admins = cluster->admin_list();
    for (int i = 0; i < admins.size(); ++i) {
      if (strcmp(admins[i].chars(), User_Name) == 0) UserIsAdministrator = 1;
    }
  }

  QmqRequest request;
  parse_command_line(argc, argv, request);
  // The local analysis bypasses the cluster loop. With -X the same option goes through the loop,
  // which turns it into a remote analysis for each cluster.
  if ((request.query_mode & QMQ_ASK_ANALYSIS) && !X_option) {
    // -s on the local cluster: the analysis, then the end of the command.
    Process_QMQDS_Query(request.job_ids, request.job_id_count, request.step_ids, request.step_id_count);
  } else {
    run_cluster_loop(request, ask_the_daemon, std::move(query));
  }

  // Emptied here, while the printers still exist, instead of at static destruction after the
  // function has returned.
  failed_queries.clear();
  ClearQueryStatusLines();
  free_request(request);
  free(activeCM);
  free(LogDir);
  // Detached first, so that the default printer does not refer to a printer whose reference is
  // released below.
  Printer::setDefPrinter(nullptr);
  silent_printer = stdout_printer = nullptr;
  for (Printer* printer : {silent, to_stdout, to_stderr}) printer->rel_ref();
  return get_rc();
}
