// qmcancel: removes job steps named by a job list or selected by user and host lists, or (an
// administrator, -f) vacates every job on machines that went down for good and marks them down.
//
//   qmcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] [-u <userlist>]
//              [-h <hostlist>] [<joblist>] }
//
// Exit status: 0 after -?, -H, -v or a request that was sent; 1 otherwise.
#include <cstdlib>

#include "ToolFrame.h"

using namespace jobtools;

namespace {

constexpr int kSet = 5;

const Message kUsage = {kSet, 1,
                        "%1$s: Usage: qmcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] [-u "
                        "<userlist>] [-h <hostlist>] [<joblist>] }\n"};
const Message kHelp = {
    kSet, 2,
    "%1$s: Usage: qmcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] [-u <userlist>] [-h "
    "<hostlist>] [<joblist>] }\n\n"
    QM_TOOL_STANDARD_HELP
    "        -f <hostlist>\n"
    "            Forces every job running on the listed machines to be vacated and\n"
    "            marks those machines \"Down\". Use it to clean up after a machine\n"
    "            crashed for good or left the cluster before its activity had\n"
    "            quiesced; clear its spool and execute directories before it\n"
    "            rejoins the cluster. For administrators only.\n\n"
    "        -X <cluster_name>\n"
    "            Cancels the jobs in the named remote cluster.\n\n"
    "        -u <userlist>\n"
    "            Cancels the jobs of the listed users. With -h, only their jobs\n"
    "            monitored on the listed machines; alone, only those monitored by\n"
    "            the issuing machine.\n\n"
    "        -h <hostlist>\n"
    "            Cancels all jobs monitored on the listed machines. When an\n"
    "            administrator gives -h, all jobs submitted by that administrator\n"
    "            are cancelled unless -u is given too.\n\n"
    "        joblist\n"
    "            Blank-delimited job steps of the form host.jobid.stepid. The host\n"
    "            defaults to the local machine; a missing stepid means all steps\n"
    "            of the job.\n\n"};
const Message kSent = {kSet, 3, "%1$s: Cancel command has been sent to the central manager.\n"};
const Message kNotSent = {kSet, 5, "%1$s: 4071-283 Cancel command has not been sent to the central manager.\n"};
const char kRemoteUsers[] =
    "%1$s: The hostlist must be specified when the cluster name and the userlist are specified.\n";
const char kOptions[] = "?Hvqf^h^u^o:X:";

[[noreturn]] void usage(int status) {
  say(kUsage);
  exit(status);
}

[[noreturn]] void extended_usage() {
  say(kHelp);
  exit(0);
}

int init_params() { return 0; }

void print_force_refusal(ToolFrame&) { say(kNotAdministrator); }

void drop_if_empty(char**& list) {
  if (list != nullptr && list[0] == nullptr) replace_list(list, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  static char name[] = "qmcancel";
  static char force_name[] = "qmcancel -f";
  MyName = name;
  ToolFrame frame(argc, argv, {usage, extended_usage, init_params});
  // static: the tool ends by exit(), its command object stays reachable.
  static QmCancelCommand* command = frame.make_command<QmCancelCommand>();
  frame.configuration_test();
  frame.readiness_test();
  frame.adopt_host_name();

  static ToolRequest request;  // static: the tool ends by exit(), its records stay reachable
  bool force = false;
  QmGetOpt parser(argc, argv, kOptions, ' ', SimpleVector<string>(0, 5), 0, 1, 1);
  if (parser.check_valid_optlist() != 0) InternalErrors();
  char letter = 0;
  while (parser.next(&letter) != -1) {
    switch (letter) {
      case 'f':
        force = true;
        request.selection = true;
        if (char** hosts = frame.read_hosts(parser)) replace_list(request.hosts, hosts);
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

  drop_if_empty(request.users);
  drop_if_empty(request.hosts);
  frame.remote_user_check(request, kRemoteUsers);
  if (!request.has_jobs()) {
    frame.list_defaults(request, kMessageWithHeader, true);
    if (request.users == nullptr && request.hosts == nullptr) usage(1);
  }

  if (force) {
    MyName = force_name;
    if (!user_is_qm_administrator(frame.process())) {
      say(kNotAdministrator);
      frame.finish(1);
    }
    Vector<string> machines(0, 5);
    for (char** host = request.hosts; host != nullptr && *host != nullptr; ++host) machines.insert(string(*host));
    if (machines.size() > 0) {
      frame.report(command->sendTransaction(machines), request, kSent, print_force_refusal, kNotSent);
    }
  }

  static char** steps = nullptr;
  static char** jobs = nullptr;
  CreateSteplistJoblist(&steps, &jobs, request.procs);
  static QmCancelParms* parms = new QmCancelParms(0);
  if (parms->setQmCancelParms(request.users, request.hosts, steps, jobs) != 0) usage(1);
  frame.report(send_request(command, parms, request), request, kSent, print_not_authorized, kNotSent);
}
