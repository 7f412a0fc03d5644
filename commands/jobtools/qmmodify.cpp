// qmmodify: changes one attribute of one queued job step through the procedural interface
// (qm_modify): its execution factor, consumable CPUs or memory, wall-clock limits, class,
// account number, system priority, preemptability or one of its torus requirements.
//
//   qmmodify { -? | -H | -v | [-q] [-X cluster_name] { -x execution_factor | -c consumable_cpus |
//              -m consumable_real_memory | -W wclimit_add_min | -C job_class | -a account_no |
//              -s q_sysprio | -p {preempt|nopreempt} | -k keyword=value } jobstep }
//
// Exit status: 0 after -v, -H, a word beginning "-?" and a request that was sent; 1 otherwise.
// A step word without a change option gives the usage text and exit 1.
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "ToolFrame.h"
#include "qm/CText.h"
#include "qm/JobToolApi.h"

using namespace jobtools;

namespace {

constexpr int kSet = 38;

const Message kInvalidInput = {1, 32, "%1$s: 4071-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n"};
const Message kIncompatible = {1, 31,
                               "%1$s: 4071-039 The -%2$c option is not compatible with any of the following options: "
                               "%3$s.\n"};
const Message kNotAssignment = {1, 134, "%1$s: %2$s is not a valid keyword assignment.\n"};
const char kChangeOptions[] = "-x, -c, -m, -W, -C, -a, -s, -p";
const char kOptions[] = "qv?Hx:c:m:W:C:a:s:X:p:k:";

const Message kQuietOption = {1, 62, " -q"};
const Message kJobStep = {1, 64, " jobstep"};
const Message kClusterOption = {kSet, 30, " -X cluster_name"};
const Message kFactorOption = {kSet, 13, " -x execution_factor"};
const Message kCpusOption = {kSet, 14, " -c consumable_cpus"};
const Message kMemoryOption = {kSet, 15, " -m consumable_real_memory"};
const Message kWallClockOption = {kSet, 20, " -W wclimit_add_min"};
const Message kClassOption = {kSet, 21, " -C job_class"};
const Message kAccountOption = {kSet, 22, " -a account_no"};
const Message kSysprioOption = {kSet, 28, " -s q_sysprio"};
const Message kPreemptOption = {kSet, 26, " -p {preempt|nopreempt}"};
const Message kKeywordOption = {kSet, 34, " -k keyword=value ..."};
const Message kKeywordHeading = {kSet, 32, " -k keyword=value"};

void print_usage() {
  for (const Message* piece :
       {&kUsageOpening, &kBraceOpen, &kQuestionOption, &kBar, &kHelpOption, &kBar, &kVersionOption, &kBar,
        &kBracketOpen, &kQuietOption, &kBracketClose, &kBracketOpen, &kClusterOption, &kBracketClose, &kBraceOpen,
        &kFactorOption, &kBar, &kCpusOption, &kBar, &kMemoryOption, &kBar, &kWallClockOption, &kBar, &kClassOption,
        &kBar, &kAccountOption, &kBar, &kSysprioOption, &kBar, &kPreemptOption, &kBar, &kKeywordOption, &kBraceClose,
        &kJobStep, &kBraceClose}) {
    say(*piece);
  }
  say_line_end();
}

[[noreturn]] void usage(int status) {
  print_usage();
  exit(status);
}

// The long help: the usage text, then each option's heading and paragraph.
[[noreturn]] void extended_usage() {
  print_usage();
  say_standard_options();
  struct Entry {
    Message heading;
    Message text;
  };
  static const Entry kEntries[] = {
      {kClusterOption,
       {kSet, 31, "\n\n     Specifies the name of the cluster where the job step is to be modified.\n\n"}},
      {kFactorOption,
       {kSet, 16,
        "\n\n     Changes the execution factor of the job step. For gang scheduling only;\n"
        "     valid values are 1 through 3 and 99.\n\n"}},
      {kCpusOption,
       {kSet, 17,
        "\n\n     Resets the CPU requirement of the job step: an integer of 0 or more,\n"
        "     following the rules of the resources keyword of the job command file.\n\n"}},
      {kMemoryOption,
       {kSet, 18, "\n\n     Resets the real memory requirement of the job step in megabytes (an integer\n"
                  "     greater than 0).\n\n"}},
      {kWallClockOption,
       {kSet, 23,
        "\n\n     Adds minutes to the hard and the soft wall clock limits of the job step.\n"
        "     Effective only when a limit is set and not yet exceeded; a change made just\n"
        "     before a limit expires may fail although it seems to succeed.\n\n"}},
      {kClassOption, {kSet, 24, "\n\n     Resets the class of the job step.\n\n"}},
      {kAccountOption, {kSet, 25, "\n\n     Resets the account number of the job step.\n\n"}},
      {kSysprioOption,
       {kSet, 29, "\n\n     Sets the system priority of the job step. For backfill scheduling only.\n\n"}},
      {kPreemptOption,
       {kSet, 27, "\n\n     Marks the job step preemptable or not preemptable. For backfill scheduling\n"
                  "     only.\n\n"}},
      {kKeywordHeading,
       {kSet, 33,
        "\n\n     Changes one job command file keyword of the job step: account_no,\n"
        "     ob_connection, ob_partition, ob_rotate, ob_shape, ob_size, class,\n"
        "     consumable_cpus, consumable_memory, execution_factor, preemptable, sysprio,\n"
        "     wallclock.\n\n"}},
  };
  for (const Entry& entry : kEntries) {
    say(entry.heading);
    say(entry.text);
  }
  say({kSet, 19,
       " jobstep\n\n     The job step to modify, of the form host.jobid.stepid. The host defaults to\n"
       "     the local machine; the step is required.\n"});
  exit(0);
}

int init_params() { return 0; }

// The one change of the run and where its value lives until qm_modify returns.
struct Change {
  QmModifyChange record = {-1, nullptr};
  int number = 0;
  long long wide = 0;
  std::string text;
  int count = 0;  // change options seen
};

[[noreturn]] void not_sent() {
  say(kRequestNotSent);
  exit(1);
}

[[noreturn]] void invalid(const char* value, const char* name) {
  dprintfx(kMessage, 0, kInvalidInput.set, kInvalidInput.number, kInvalidInput.text, MyName, value, name);
  not_sent();
}

void take_int(Change& change, int type, int value) {
  change.record.type = type;
  change.number = value;
  change.record.value = &change.number;
}

void take_text(Change& change, int type, const char* value) {
  change.record.type = type;
  change.text = value;
  change.record.value = const_cast<char*>(change.text.c_str());
}

void take_wide(Change& change, int type, long long value) {
  change.record.type = type;
  change.wide = value;
  change.record.value = &change.wide;
}

// A whole number in the int range after the prefix the option allows: true with the value.
bool signed_number(const char* text, bool leading_blanks, bool plus_allowed, int& value) {
  const char* digits = text;
  if (leading_blanks) {
    while (*digits == ' ' || *digits == '\t') ++digits;
  }
  const char* sign = digits;
  if (*digits == '-' || (plus_allowed && *digits == '+')) ++digits;
  if (!IsStringOfDigits(digits)) return false;
  int failed = 0;
  value = atoi32x(sign, &failed);
  return failed == 0;
}

int word_value(const char* word, std::initializer_list<std::pair<const char*, int>> words) {
  for (const auto& entry : words) {
    if (strcasecmp(word, entry.first) == 0) return entry.second;
  }
  return -1;
}

// -k keyword=value: the change of the keyword's row.
void take_keyword(Change& change, const char* assignment) {
  char* keyword = nullptr;
  char* value = nullptr;
  if (!get_keyword_value_pair(assignment, &keyword, &value)) {
    dprintfx(kMessage, 0, kNotAssignment.set, kNotAssignment.number, kNotAssignment.text, MyName, assignment);
    usage(1);
  }
  auto is = [keyword](const char* name) { return strcasecmp(keyword, name) == 0; };
  auto digits_only = [&](int type) {
    if (!IsStringOfDigits(value)) invalid(value, keyword);
    take_int(change, type, atoix(value));
  };
  if (is("execution_factor")) {
    digits_only(EXECUTION_FACTOR);
  } else if (is("consumableCpus")) {
    digits_only(CONSUMABLE_CPUS);
  } else if (is("consumableMemory")) {
    int failed = 0;
    int megabytes = atoi32x(value, &failed);
    if (!IsStringOfDigits(value) || failed) invalid(value, keyword);
    take_wide(change, CONSUMABLE_MEMORY, megabytes);
  } else if (is("wclimit_add")) {
    digits_only(WCLIMIT_ADD_MIN);
  } else if (is("class")) {
    take_text(change, JOB_CLASS, value);
  } else if (is("account_no")) {
    take_text(change, ACCOUNT_NO, value);
  } else if (is("preemptable")) {
    int flag = word_value(value, {{"yes", 1}, {"no", 0}});
    if (flag < 0) invalid(value, keyword);
    take_int(change, PREEMPTABLE, flag);
  } else if (is("sysprio")) {
    int priority = 0;
    if (!signed_number(value, true, true, priority)) invalid(value, keyword);
    take_int(change, SYSPRIO, priority);
  } else if (is("ob_size")) {
    digits_only(OB_SIZE);
  } else if (is("ob_shape")) {
    SimpleVector<int> dims(0, 3);
    if (parseDimension(value, dims) != 3) invalid(value, keyword);
    take_text(change, OB_SHAPE, value);
  } else if (is("ob_connection")) {
    int connection = word_value(value, {{"torus", 1}, {"mesh", 0}, {"prefer_torus", 3}});
    if (connection < 0) invalid(value, keyword);
    take_int(change, OB_CONNECTION, connection);
  } else if (is("ob_partition")) {
    take_text(change, OB_PARTITION, value);
  } else if (is("ob_rotate")) {
    int rotate = word_value(value, {{"true", 1}, {"false", 0}});
    if (rotate < 0) invalid(value, keyword);
    take_int(change, OB_ROTATE, rotate);
  } else {
    dprintfx(kMessage, 0, kNotAssignment.set, kNotAssignment.number, kNotAssignment.text, MyName, assignment);
    not_sent();
  }
  std::free(keyword);
  std::free(value);
}

// One change option with its value.
void take_option(Change& change, char letter, const char* value) {
  if (++change.count > 1) {
    dprintfx(kMessage, 0, kIncompatible.set, kIncompatible.number, kIncompatible.text, MyName, letter, kChangeOptions);
    usage(1);
  }
  switch (letter) {
    case 'x':
      if (!IsStringOfDigits(value)) invalid(value, "execution_factor");
      take_int(change, EXECUTION_FACTOR, atoix(value));
      break;
    case 'c':
      if (!IsStringOfDigits(value)) invalid(value, "ConsumableCpus");
      take_int(change, CONSUMABLE_CPUS, atoix(value));
      break;
    case 'm':
      if (!IsStringOfDigits(value)) invalid(value, "ConsumableMemory");
      take_wide(change, CONSUMABLE_MEMORY, atoi64(value));
      break;
    case 'W':
      // Taken as it converts: a value without digits adds 0 minutes, which the central manager
      // refuses.
      take_int(change, WCLIMIT_ADD_MIN, atoix(value));
      break;
    case 'C':
      take_text(change, JOB_CLASS, value);
      break;
    case 'a':
      take_text(change, ACCOUNT_NO, value);
      break;
    case 's': {
      int priority = 0;
      if (!signed_number(value, false, false, priority)) invalid(value, "q_sysprio");
      take_int(change, SYSPRIO, priority);
      break;
    }
    case 'p': {
      int flag = word_value(value, {{"preempt", 1}, {"nopreempt", 0}});
      if (flag < 0) invalid(value, "Preemptable");
      take_int(change, PREEMPTABLE, flag);
      break;
    }
    default:
      take_keyword(change, value);
      break;
  }
}

// The environment entry of -X; putenv keeps the text, so it lives for the whole run.
char clusterName[4096];
char kNoCluster[] = "QM_CLUSTER_LIST=";

}  // namespace

int main(int argc, char** argv) {
  static char name[] = "qmmodify";
  MyName = name;
  ToolFrame frame(argc, argv, {usage, extended_usage, init_params});
  frame.adopt_catalogue();
  if (asks_for_usage(argc, argv)) usage(0);

  static Change change;
  int quiet = 0;
  opterr = 0;
  int letter = 0;
  while ((letter = getopt(argc, argv, kOptions)) != -1) {
    if (frame.getopt_standard_option(letter, quiet)) continue;
    switch (letter) {
      case 'x':
      case 'c':
      case 'm':
      case 'W':
      case 'C':
      case 'a':
      case 's':
      case 'p':
      case 'k':
        take_option(change, static_cast<char>(letter), optarg);
        break;
      case 'X': {
        ToolRequest cluster;
        frame.take_cluster(optarg, cluster);
        std::snprintf(clusterName, sizeof clusterName, "QM_CLUSTER_LIST=%s", optarg);
        putenv(clusterName);
        break;
      }
      default:
        usage(1);
    }
  }
  // Exactly one job step, and a change for it.
  if (argc - optind != 1 || change.count == 0) usage(1);

  static char* steps[2] = {argv[optind], nullptr};
  static QmModifyChange* changes[2] = {&change.record, nullptr};
  QmError* error = nullptr;
  int result = qm_modify(QM_API_VERSION, &error, changes, steps);
  putenv(kNoCluster);
  if (result == QM_API_OK) {
    if (!quiet) say(kRequestSent);
    frame.finish(0);
  }
  qm_error(error, 1);
  delete error;
  not_sent();
}
