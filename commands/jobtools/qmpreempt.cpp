// qmpreempt: preempts job steps by a method, or with -r resumes steps preempted by suspension,
// through the procedural interface (qm_preempt_jobs). Steps are named by a job list or selected
// by user and host lists.
//
//   qmpreempt -? | -H | -v | [-q] [-r | -m method] { [-u userlist] [-h hostlist] | [joblist] }
//
// Exit status: 255 after an argument error, 1 after -?, 0 after -H and -v; otherwise the
// library's result (0 when the request was sent).
#include <cstdlib>

#include "ToolFrame.h"
#include "qm/JobToolApi.h"
#include "qm/Version.h"

using namespace jobtools;

namespace {

constexpr int kSet = 39;
constexpr int kArgumentError = -1;

const Message kUsage = {kSet, 2,
                        "Usage: qmpreempt -? | -H | -v | [-q] [-r | -m method]\n"
                        "        { [-u userlist] [-h hostlist] | [joblist] }\n"};
const Message kHelp = {
    kSet, 3,
    "Usage: qmpreempt -? | -H | -v | [-q] [-r | -m method]\n"
    "        { [-u userlist] [-h hostlist] | [joblist] }\n\n" QM_TOOL_STANDARD_HELP
    "        -r  Resumes the job steps that were preempted with the suspend method.\n\n"
    "        -m method\n"
    "            The preempt method: su (suspend, the default), vc (vacate),\n"
    "            rm (remove), sh (system hold) or uh (user hold).\n\n"
    "        -u userlist\n"
    "            Preempts the jobs of the listed users. With -h, only their jobs\n"
    "            monitored on the listed machines; alone, only those monitored by\n"
    "            the issuing machine.\n\n"
    "        -h hostlist\n"
    "            Preempts all jobs you submitted that are monitored on the listed\n"
    "            machines.\n\n"
    "        joblist\n"
    "            Blank-delimited job steps of the form host.jobid.stepid. The host\n"
    "            defaults to the local machine; a missing stepid means all steps\n"
    "            of the job.\n\n"};
const char kOptions[] = "?Hvqrm:h^u^";

void print_usage() { say(kUsage); }

[[noreturn]] void usage(int) {
  print_usage();
  exit(kArgumentError);
}

void extended_usage() { say(kHelp); }

int init_params() { return 0; }

// The words of a '^' option or of the operands (GetStrings); none: usage, exit -1.
char** words_of(QmGetOpt& parser) {
  char** list = parser.list();
  if (list == nullptr || list[0] == nullptr) usage(kArgumentError);
  char** cursor = list;
  char** words = GetStrings(&cursor);
  QmGetOpt::freelist(&list);
  if (words == nullptr || words[0] == nullptr) usage(kArgumentError);
  return words;
}

}  // namespace

int main(int argc, char** argv) {
  static char name[] = "qmpreempt";
  MyName = name;
  ToolFrame frame(argc, argv, {usage, extended_usage, init_params}, false, kArgumentError);
  frame.adopt_catalogue();

  static QmPreemptRecord record = {0, -1, nullptr, nullptr, nullptr};
  int selections = 0;
  int quiet = 0;
  QmGetOpt parser(argc, argv, kOptions, ' ', SimpleVector<string>(0, 5), 0, 1, 1);
  if (parser.check_valid_optlist() != 0) InternalErrors();
  char letter = 0;
  while (parser.next(&letter) != -1) {
    switch (letter) {
      case '?':
        frame.standard_default();
        print_usage();
        exit(1);
      case 'H':
        frame.standard_default();
        extended_usage();
        frame.finish(0);
      case 'v':
        frame.standard_default();
        print_version_line(MyName);
        frame.finish(0);
      case 'q':
        quiet = 1;
        break;
      case 'r':
        record.resume = 1;
        ++selections;
        break;
      case 'm': {
        ++selections;
        int method = preemptMethodEnum(parser.value());
        if (method < 0) usage(kArgumentError);
        record.method = method;
        break;
      }
      case 'h':
        ++selections;
        replace_list(record.host_list, words_of(parser));
        break;
      case 'u':
        ++selections;
        replace_list(record.user_list, words_of(parser));
        break;
      case '@':
        ++selections;
        replace_list(record.job_list, words_of(parser));
        break;
      default:
        usage(kArgumentError);
    }
  }
  if (selections == 0) usage(kArgumentError);

  static QmPreemptRecord* records[2] = {&record, nullptr};
  QmError* error = nullptr;
  int result = qm_preempt_jobs(QM_API_VERSION, &error, records);
  if (result == QM_API_OK) {
    if (!quiet) say(kRequestSent);
  } else {
    qm_error(error, 1);
    if (!quiet) say(kRequestNotSent);
  }
  delete error;
  frame.finish(result);
}
