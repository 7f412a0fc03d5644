// qmprio: sets the user priority of job steps (-p <priority>) or adjusts it (+<integer>,
// -<integer>). The words are read by hand, since "-5" is an adjustment and not an option letter;
// the job list comes last.
//
//   qmprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | -<integer> | -p <priority>]
//            <joblist> }
//
// Exit status: 0 after -?, -H, -v or a request that was sent; 1 otherwise.
#include <cstdlib>
#include <cstring>

#include "ToolFrame.h"
#include "qm/CText.h"
#include "qm/Version.h"

using namespace jobtools;

namespace {

constexpr int kSet = 13;

const Message kUsage = {kSet, 1,
                        "%1$s: Usage: qmprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | -<integer> | "
                        "-p <priority>] <joblist> }\n"};
const Message kHelp = {
    kSet, 2,
    "%1$s: Usage: qmprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | -<integer> | -p <priority>] "
    "<joblist> }\n\n"
    QM_TOOL_STANDARD_HELP
    "        -X <cluster_name>\n"
    "            Changes the priority of the jobs in the named remote cluster.\n\n"
    "        +<integer> | -<integer>\n"
    "            Adds the integer to, or subtracts it from, the current priority\n"
    "            of the job steps. A higher priority brings a step closer to\n"
    "            execution.\n\n"
    "        -p <priority>\n"
    "            Sets the new priority of the job steps. The valid range is 0 to\n"
    "            100 inclusive.\n\n"
    "        joblist\n"
    "            Blank-delimited job steps of the form host.jobid.stepid. The host\n"
    "            defaults to the local machine; a missing stepid means all steps\n"
    "            of the job.\n\n"};
const Message kSent = {kSet, 3, "%1$s: Priority command has been sent to the central manager.\n"};
const Message kNotSent = {kSet, 4, "%1$s: 4071-243 Priority command has not been sent to the central manager.\n"};
const Message kBlankAfterSign = {kSet, 5,
                                 "%1$s: 4071-244 Blank space is not allowed between + or - sign and priority "
                                 "adjustment specification.\n"};

enum PrioType { ABSOLUTE = 0, ADJUSTMENT = 1 };

void usage() { say(kUsage); }

// The frame's form: the usage text, then the exit.
[[noreturn]] void usage_and_exit(int status) {
  usage();
  exit(status);
}

[[noreturn]] void extended_usage() {
  say(kHelp);
  exit(0);
}

int init_params() { return 0; }

bool only_digits(const char* text) { return *text != '\0' && IsStringOfDigits(text) != 0; }

// A value word: digits only (after the sign, for an adjustment) and within the int range.
int checked_value(const char* word, const char* digits) {
  int err = 0;
  int value = atoi32x(word, &err);
  if (!only_digits(digits) || err != 0) usage_and_exit(1);
  return value;
}

struct PrioChange {
  bool absolute = false;
  bool adjustment = false;
  int value = 0;
  bool given() const { return absolute || adjustment; }
};

void take_adjustment(const char* word, PrioChange& change) {
  if (change.given()) usage_and_exit(1);
  if (word[1] == '\0') {
    say(kBlankAfterSign);
    usage_and_exit(1);
  }
  change.value = checked_value(word, word + 1);
  change.adjustment = true;
}

}  // namespace

int main(int argc, char** argv) {
  static char name[] = "qmprio";
  MyName = name;
  ToolFrame frame(argc, argv, {usage_and_exit, extended_usage, init_params});
  // The standard options work before any configuration is read as the first word.
  if (argv[1][0] == '-') {
    if (strcmp(argv[1], "-?") == 0) usage_and_exit(0);
    if (strcmp(argv[1], "-H") == 0) extended_usage();
    if (strcmp(argv[1], "-v") == 0) {
      print_version_line(MyName);
      frame.finish(0);
    }
  }
  // static: the tool ends by exit(), its command object stays reachable.
  static QmPrioCommand* command = frame.make_command<QmPrioCommand>();
  frame.readiness_test();
  command->verifyConfig();
  if (!frame.configuration_test()) exit(1);
  frame.adopt_host_name();

  static ToolRequest request;  // static: the tool ends by exit(), its records stay reachable
  PrioChange change;
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (word[0] == '+') {
      take_adjustment(word, change);
      continue;
    }
    if (word[0] != '-') {
      char** cursor = argv + i;
      PROC_ID* procs = nullptr;
      if (GetProcs(&cursor, &procs) == 0) exit(1);
      request.procs = procs;
      break;
    }
    switch (word[1]) {
      case '?':
        frame.standard_default();
        usage_and_exit(0);
      case 'H':
        frame.standard_default();
        extended_usage();
      case 'v':
        frame.standard_default();
        print_version_line(MyName);
        frame.finish(0);
      case 'q':
        request.quiet = 1;
        break;
      case 'X': {
        const char* value = i + 1 < argc && argv[i + 1][0] != '-' ? argv[++i] : nullptr;
        frame.take_cluster(value, request);
        break;
      }
      case 'o':
        usage_and_exit(1);
      case 'p':
        if (change.given() || i + 1 >= argc) usage_and_exit(1);
        ++i;
        change.value = checked_value(argv[i], argv[i]);
        change.absolute = true;
        break;
      default:
        take_adjustment(word, change);
        break;
    }
  }
  if (!request.has_jobs() || !change.given()) usage_and_exit(1);

  static char** steps = nullptr;
  static char** jobs = nullptr;
  CreateSteplistJoblist(&steps, &jobs, request.procs);
  static QmPrioParms* parms = new QmPrioParms(0);
  if (parms->setQmPrioParms(change.absolute ? ABSOLUTE : ADJUSTMENT, change.value, steps, jobs) != 0) {
    usage_and_exit(1);
  }
  frame.report(send_request(command, parms, request), request, kSent, print_not_authorized, kNotSent);
}
