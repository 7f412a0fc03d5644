// qmacctmrg: the administrator's accounting merge. It moves the job history (or with -R the
// reservation history) of every schedd of the cluster, or of the machines named with -h, into
// one new global history file in the directory of -d or GLOBAL_HISTORY, one machine after the
// other, and says for each how the transfer went.
//
//   qmacctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>]
//
// Exit status: 0 after -?, -H, -v, and when every machine's history was transferred or was empty
// or missing; 1 after an error before the first machine and when any machine's transfer failed
// (a failed collection is not reported as success). A machine that fails does not stop the
// others. The administrator test made here is a courtesy: the schedd decides on the connection's
// authenticated identity.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ToolFrame.h"
#include "qm/AcctMrgCommand.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/ControlRequest.h"
#include "qm/Version.h"

using jobtools::kMessage;
using jobtools::Message;
using jobtools::say;

namespace {

constexpr int kSet = 3;

const Message kUsage = {kSet, 1, "%1$s: Usage: qmacctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n"};
const Message kExtendedHelp = {
    kSet, 8,
    "%1$s: Usage: qmacctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>]\n"
    "\n"
    "Options:\n"
    " -?  Provides a short usage message.\n"
    " -H  Provides extended help information.\n"
    " -v  Outputs the name of the command, release number, service level,\n"
    "     service level date, and operating system used to build the command.\n"
    " -R  Collect reservation history rather than job history.\n"
    " -h  Specifies a blank delimited list of machines from which to collect data.\n"
    "     The default is all machines in the Quarrymill cluster.\n"
    " -d  Specifies the directory in which to place the new global history file.\n"
    "     The default is the directory named by the GLOBAL_HISTORY keyword.\n"
    "\n"
    "This command merges the individual machine history files into a single\n"
    "history file named \"globalhist.YYYYMMDDHHmm\" or, with -R,\n"
    "\"reservation_globalhist.YYYYMMDDHHmm\". By default the history files of all\n"
    "machines in the administration file are collected; -h overrides this.\n"};
const Message kNoOutputDirectory = {kSet, 7,
                                    "%1$s: 4071-152 GLOBAL_HISTORY is not specified in config file\n"
                                    "and user did not specify output directory.\n"};
const Message kNoAdminList = {1, 8,
                              "%1$s: 4071-007 QMILL_ADMIN not specified in configuration file!\n"
                              "No administrator commands are permitted.\n"};
const Message kNoHostNames = {1, 17, "%1$s: 4071-024 Error occurred getting cluster hostnames.\n"};
const Message kTransferred = {kSet, 4, "%1$s: History transferred successfully from %2$s (%3$ld bytes)\n"};
const Message kTransmissionFailed = {1, 12, "%1$s: 4071-017 Command transmission to Qmill_schedd on host %2$s failed.\n"};
const Message kNoSpace = {kSet, 5,
                          "%1$s: 4071-150 Not enough available filesystem space for %2$s. Transfer from %3$s aborted.\n"};
const Message kEmptyHistory = {kSet, 3, "%1$s: History file has a length of 0 on host %2$s.\n"};
const Message kNoHistory = {kSet, 2, "%1$s: No history file is available on host %2$s.\n"};
const Message kReceiveError = {kSet, 6, "%1$s: Error receiving history file from %2$s.\n"};
const Message kCannotConnect = {1, 15, "%1$s: 4071-021 Cannot connect to Qmill_schedd on host %2$s.\n"};

const char kOptions[] = "H?vRh:d:";

template <class... Words>
void tell(const Message& message, Words... words) {
  dprintfx(kMessage, 0, message.set, message.number, message.text, MyName, words...);
}

[[noreturn]] void usage(int status) {
  say(kUsage);
  exit(status);
}

void extended_usage() { say(kExtendedHelp); }

// -h takes its value and every following word up to the first that begins with '-' or is empty,
// each taken out of the argument list (so getopt does not see them).
void take_host_words(int& argc, char** argv, std::vector<std::string>& hosts) {
  hosts.push_back(optarg);
  while (optind < argc && argv[optind] != nullptr && argv[optind][0] != '\0' && argv[optind][0] != '-') {
    hosts.push_back(argv[optind]);
    for (int i = optind; i < argc; ++i) argv[i] = argv[i + 1];
    --argc;
  }
}

// Reports one machine's transfer: true when it counts as collected (transferred, empty, none).
bool report(const AcctMrgCommand& command, const std::string& host, const std::string& admin_group) {
  const char* name = host.c_str();
  switch (command.status()) {
    case 1:
      tell(kTransferred, name, command.bytes());
      return true;
    case -1:
      tell(kTransmissionFailed, name);
      return false;
    case -2:
      tell(kNoSpace, command.globalFile().chars(), name);
      return false;
    case -3:
      tell(kEmptyHistory, name);
      return true;
    case -4:
      tell(kNoHistory, name);
      return true;
    case -5:
      tell(kReceiveError, name);
      return false;
    case -6:
      tell(kReceiveError, name);
      tell(jobtools::kAdminGroupRefusal, "HCSEC", "HCSEC", admin_group.c_str());
      return false;
    default:
      tell(kCannotConnect, name);
      return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  static char name[] = "qmacctmrg";
  MyName = name;
  const jobtools::ToolHooks hooks = {&usage, &extended_usage, nullptr};
  jobtools::ToolFrame frame(argc, argv, hooks, false);
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "-?", 2) == 0) {
      frame.standard_default();
      say(kUsage);
      frame.finish(0);
    }
  }

  int reservation = 0;
  const char* directory = nullptr;
  std::vector<std::string> host_words;
  bool host_option = false;
  opterr = 0;
  for (int letter; (letter = getopt(argc, argv, kOptions)) != -1;) {
    int quiet = 0;
    switch (letter) {
      case 'H':
      case 'v':
        frame.getopt_standard_option(letter, quiet);
        break;
      case 'R':
        reservation = 1;
        break;
      case 'd':
        directory = optarg;
        break;
      case 'h':
        host_option = true;
        take_host_words(argc, argv, host_words);
        break;
      default:
        frame.standard_default();
        usage(1);
    }
  }
  if (optind < argc) usage(1);

  AcctMrgCommand* command = frame.make_command<AcctMrgCommand>(reservation);
  frame.readiness_test();
  frame.user_security_check();
  switch (command->verifyConfig()) {
    case 0:
      break;
    case -1:
      say(jobtools::kNoConfiguration);
      exit(1);
    case -2:
      say(kNoAdminList);
      exit(1);
    case -3:
      say(jobtools::kNotAdministrator);
      exit(1);
    case -4: {
      QmCluster* cluster = frame.cluster();
      tell(jobtools::kAdminGroupRefusal, "DCE", "DCE", cluster != nullptr ? cluster->dce_admin_group().chars() : "");
      exit(1);
    }
    default:
      break;
  }
  if (directory != nullptr) command->outputDirectory() = string(directory);
  if (command->outputDirectory().length() == 0) {
    say(kNoOutputDirectory);
    exit(1);
  }

  std::vector<std::string> hosts;
  if (host_option) {
    for (const std::string& word : host_words) {
      string full(word.c_str());
      formFullHostname(full);
      hosts.push_back(full.chars());
    }
  } else {
    Vector<string> names(0, 5), second(0, 5), third(0, 5);
    if (getClusterMachineNames(names, second, third, 1) < 0) {
      say(kNoHostNames);
      exit(1);
    }
    for (int i = 0; i < names.size(); ++i) hosts.push_back(names[i].chars());
  }

  frame.standard_default();
  command->buildFileName();
  bool every_host_collected = true;
  for (const std::string& host : hosts) {
    command->sendTransaction(1, string(host.c_str()));
    if (!report(*command, host, frame.admin_group())) every_host_collected = false;
  }
  frame.finish(every_host_collected ? 0 : 1);
}
