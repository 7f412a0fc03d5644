// qmhold: puts job steps on user hold (the default) or system hold (-s, administrators only), or
// releases a hold (-r); steps are named by a job list or selected by user and host lists.
//
//   qmhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u <userlist>] [-h <hostlist>]
//            [<joblist>] }
//
// Exit status: 0 after -?, -H, -v or a request that was sent; 1 otherwise (also for a malformed job
// id and for job ids after -h or -u, so that a script never takes a refused command for a sent one).
#include <cstdlib>

#include "ToolFrame.h"

using namespace jobtools;

namespace {

constexpr int kSet = 12;

const Message kUsage = {kSet, 1,
                        "%1$s: Usage: qmhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u <userlist>] "
                        "[-h <hostlist>] [<joblist>] }\n"};
const Message kHelp = {
    kSet, 2,
    "%1$s: Usage: qmhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u <userlist>] [-h <hostlist>] "
    "[<joblist>] }\n\n"
    QM_TOOL_STANDARD_HELP
    "        -s  Puts the job steps on system hold. For administrators only.\n\n"
    "        -r  Releases the job steps from hold. A step held both ways needs two\n"
    "            releases; only an administrator releases a system hold.\n\n"
    "        -X <cluster_name>\n"
    "            Names the remote cluster that performs the request.\n\n"
    "        -u <userlist>\n"
    "            Holds or releases the jobs of the listed users. With -h, only\n"
    "            their jobs monitored on the listed machines; alone, only those\n"
    "            monitored by the issuing machine.\n\n"
    "        -h <hostlist>\n"
    "            Holds or releases all jobs monitored on the listed machines.\n\n"
    "        joblist\n"
    "            Blank-delimited job steps of the form host.jobid.stepid. The host\n"
    "            defaults to the local machine; a missing stepid means all steps\n"
    "            of the job.\n\n"};
const Message kSent = {kSet, 3, "%1$s: Hold command has been sent to the central manager.\n"};
const Message kSystemHold = {kSet, 4,
                             "%1$s: 4071-229 Only a Quarrymill administrator is permitted to use the -s option of "
                             "this command.\n"};
const Message kNotSent = {kSet, 6, "%1$s: 4071-231 Hold command has not been sent to the central manager.\n"};
const char kRemoteUsers[] =
    "%1$s: The hostlist is not specified when the cluster name and the userlist are specified.\n";
const char kOptions[] = "?Hvqsrh^u^o:X:";

enum HoldType { USER_HOLD = 0, SYSTEM_HOLD = 1, RELEASE = 2 };

[[noreturn]] void usage(int status) {
  say(kUsage);
  exit(status);
}

[[noreturn]] void extended_usage() {
  say(kHelp);
  exit(0);
}

int init_params() { return 0; }

// The central manager's refusal: the mechanism in force when DCE or HCSEC is configured, else the
// owner-or-administrator text.
void print_refusal(ToolFrame& frame) {
  if (!frame.mechanism_refusal()) print_not_authorized(frame);
}

}  // namespace

int main(int argc, char** argv) {
  static char name[] = "qmhold";
  MyName = name;
  ToolFrame frame(argc, argv, {usage, extended_usage, init_params});
  // static: the tool ends by exit(), its command object stays reachable.
  static QmHoldCommand* command = frame.make_command<QmHoldCommand>();
  frame.readiness_test();
  frame.user_security_check();
  command->verifyConfig();
  frame.adopt_host_name();

  static ToolRequest request;  // static: the tool ends by exit(), its records stay reachable
  int hold_type = USER_HOLD;
  QmGetOpt parser(argc, argv, kOptions, ' ', SimpleVector<string>(0, 5), 0, 1, 1);
  if (parser.check_valid_optlist() != 0) InternalErrors();
  char letter = 0;
  while (parser.next(&letter) != -1) {
    switch (letter) {
      case 's':
        hold_type = SYSTEM_HOLD;
        if (!user_is_qm_administrator(frame.process())) {
          say(kSystemHold);
          exit(1);
        }
        break;
      case 'r':
        hold_type = RELEASE;
        break;
      case 'h':
        request.selection = true;
        if (char** hosts = frame.read_hosts(parser)) replace_list(request.hosts, hosts);
        break;
      case 'u':
        request.selection = true;
        if (char** users = frame.read_users(parser)) replace_list(request.users, users);
        break;
      case '@':
        frame.read_operands(parser, request);
        break;
      default:
        frame.common_option(letter, parser, request);
        break;
    }
  }

  frame.remote_user_check(request, kRemoteUsers);
  if (!request.has_jobs()) frame.list_defaults(request, kMessage, false);

  static char** steps = nullptr;
  static char** jobs = nullptr;
  CreateSteplistJoblist(&steps, &jobs, request.procs);
  static QmHoldParms* parms = new QmHoldParms(0);
  if (parms->setQmHoldParms(hold_type, request.users, request.hosts, steps, jobs) != 0) usage(1);
  int result = send_request(command, parms, request);
  // A remote cluster's refusal is reported as a request not sent.
  if (request.remote && result == -1) result = 0;
  frame.report(result, request, kSent, print_refusal, kNotSent);
}
