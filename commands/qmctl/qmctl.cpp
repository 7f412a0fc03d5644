// qmctl: the administrator's control command for the daemons of one machine or of the whole
// cluster. It starts the master on the target machines (directly here, through the remote shell
// elsewhere), shows the daemons' versions, runs the purge program for a failed schedd, and
// otherwise sends one control request (71) to the master of each target machine, or for purge to
// the schedd.
//
//   qmctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword> [<words>]
//
// Exit status: 0 when every request went out (and after -?, -H, -v; an empty host list sends
// nothing and exits 0), 1 after an error, 22 when the class list of a class drain or resume is
// refused, and for purgeschedd the purge program's own exit status (128 + the signal when it was
// killed; 1 when neither the schedd program's path nor BIN is absolute, so that no program of the
// caller's current directory is run).
//
// Programs are started with argument vectors (fork and execv), never through a shell, so no
// configured or typed word can change what runs. The administrator test made here is a courtesy
// to the caller: the master and the schedd decide on the connection's authenticated identity.
#include <getopt.h>
#include <libgen.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "ToolFrame.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/ControlRequest.h"
#include "qm/Machine.h"
#include "qm/Printer.h"
#include "qm/Process.h"
#include "qm/Stanzas.h"
#include "qm/Version.h"

using jobtools::kMessage;
using jobtools::Message;
using jobtools::say;

namespace {

constexpr int kSet = 8;

const Message kUsage = {kSet, 7, "%1$s: Usage: qmctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n"};
const Message kLongUsage = {kSet, 16,
                            "%1$s: Usage: qmctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n"
                            "\n"
                            "        -H             display usage\n"
                            "        -v             display command version\n"
                            "        -q             display error messages only\n"
                            "        -g             send command to all machines in the cluster\n"
                            "        -h <hostname>  send command to <hostname>\n"
                            "\n"
                            "        <keyword> is one of:\n"
                            "            \"version\"\n"
                            "            \"start [drained]\"\n"
                            "            \"stop\"\n"
                            "            \"recycle\"\n"
                            "            \"reconfig\"\n"
                            "            \"flush\"\n"
                            "            \"suspend\"\n"
                            "            \"drain [schedd | startd [<classlist> | allclasses]]\"\n"
                            "            \"resume [schedd | startd [<classlist> | allclasses]]\"\n"
                            "            \"purge <machinelist>\"\n"
                            "            \"capture <eventname>\"\n"
                            "            \"purgeschedd\"\n"};
const Message kAttemptingStart = {kSet, 2, "%1$s: Attempting to start Quarrymill on host %2$s\n"};
const Message kSent = {kSet, 3, "%1$s: Sent %2$s command to host %3$s\n"};
const Message kNotInMachineList = {kSet, 5, "%s: Host name %s not in machine list.\n"};
const Message kNotStarting = {kSet, 6, "%s: Not starting Quarrymill on %s.\n"};
const Message kNoPurgeMachines = {kSet, 8,
                                  "%1$s: 4071-181 No machinelist specified for purge. Command was not sent.\n"};
const Message kBadKeyword = {kSet, 9, "%1$s: 4071-182 The keyword %2$s is not valid.\n"};
const Message kSendError = {kSet, 10, "%1$s: 4071-183 Error occurred sending %2$s command to %3$s\n"};
const Message kNoEventName = {kSet, 12, "%1$s: 4071-185 No event name specified for capture. Command was not sent.\n"};
const Message kNoMachineObject = {kSet, 14, "%1$s: 4071-188 Error allocating machine object for %2$s.\n"};
const Message kNoDceGroup = {kSet, 33,
                             "%1$s: 4071-195 Unable to determine the existence of the DCE group %2$s associated "
                             "with the %3$s keyword.\n"};
// The administrator group's text has two blanks after "The"; the services group's has one
// (jobtools::kKeywordMissing).
const Message kDceAdminGroupMissing = {kSet, 35,
                                       "%1$s: 4071-191 %2$s is enabled for this Quarrymill cluster. The  %3$s keyword "
                                       "of the configuration file must be assigned a value.\n"};
const Message kNoAdminList = {1, 8,
                              "%1$s: 4071-007 QMILL_ADMIN not specified in configuration file!\n"
                              "No administrator commands are permitted.\n"};
const Message kRshMissing = {26, 181,
                             "%1$s: 4071-629 The configuration keyword %2$s is set to \"%3$s\".  However, \"%4$s\" "
                             "is not found on the system.  Please verify that the full path name of the "
                             "executable is specified.\n"};

// The option letters for getopt; the leading '+' keeps the words in order and ends the options at the keyword,
// so that a word after the keyword that begins with '-' is an operand (and refused as such).
const char kOptions[] = "+h:avgqs?H";
const char kDefaultRemoteShell[] = "/usr/bin/rsh";
// The pause after a host of recycle, reconfig and a remote start: 0.1 s.
constexpr long kPauseNanoseconds = 100000000;
// The exit status of a refused class list.
constexpr int kClassRefused = 22;

enum Daemon { SCHEDD = 1, MASTER = 3 };

Printer* standard_printer = nullptr;
Printer* error_printer = nullptr;
int silent = 0;
// The one -h host as a null-terminated list, for the class check of resume startd.
char** ptp_hostlist = nullptr;
// The command object lives until the command exits.
ControlCommand* control_command = nullptr;

void standard_default() { Printer::setDefPrinter(standard_printer); }

// The ordinary end: the printers given back, then exit.
[[noreturn]] void finish(int status) {
  fflush(stdout);
  Printer::setDefPrinter(nullptr);
  standard_printer->rel_ref();
  error_printer->rel_ref();
  exit(status);
}

void long_usage() {
  if (!silent) say(kLongUsage);
}

[[noreturn]] void long_usage_exit(int status) {
  long_usage();
  finish(status);
}

void make_printers() {
  standard_printer = new Printer(new PrinterToStdout(), 1);
  error_printer = new Printer(new PrinterToStderr(), 0x80000000LL);
  for (Printer* printer : {standard_printer, error_printer}) {
    printer->get_ref();
    printer->catalog("qmill.cat", MyName, 0);
  }
  standard_default();
}

// A message with MyName and the further arguments.
template <class... Words>
void tell(const Message& message, Words... words) {
  dprintfx(kMessage, 0, message.set, message.number, message.text, MyName, words...);
}

bool same_name(const string& a, const char* b) { return strcasecmp(a.chars(), b) == 0; }

std::string keyword_text(const char* keyword) {
  char* text = param(keyword);
  std::string value = text != nullptr ? text : "";
  free(text);
  return value;
}

// The local machine's settings of one daemon (program path, directory) and, when asked, its BIN.
QmDaemonSettings local_daemon(const string& local_host, QmDaemon which, std::string* bin = nullptr) {
  QmDaemonSettings settings;
  QmConfig* found = QmConfig::get_stanza(local_host.chars(), 6);
  if (QmMachineStanza* stanza = dynamic_cast<QmMachineStanza*>(found)) {
    settings = stanza->daemon(which);
    if (bin != nullptr) *bin = stanza->bin().chars();
  }
  if (found != nullptr) found->rel_ref("qmctl local_daemon");
  return settings;
}

// A child that runs its program found along PATH (the DCE control program is named bare).
class SearchedProcess : public Process {
 public:
  int execIt() override {
    execvp(path(), arguments());
    return -1;
  }
};

// Starts the words as a child that keeps this command's standard input, output and error (or
// /dev/null for its output when quiet_output), and waits for it. The wait status through
// *status; the child's process id, or -1 when it could not be started. An interrupt ends the
// wait early (0 in *status then).
int run_and_wait(Process& child, ArgList& words, bool quiet_output, int* status) {
  const int terminal[] = {0, quiet_output ? -1 : 1, 2};
  *status = 0;
  fflush(stdout);
  fflush(stderr);
  int pid = child.spawnv(nullptr, 3, terminal, words[0], words.argv());
  if (pid < 0) return -1;
  int waited = 0;
  if (waitpid(pid, &waited, 0) == pid) *status = waited;
  return pid;
}

// The exit code a child's wait status stands for: its exit status, or 128 + the signal.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

void pause_between_hosts() {
  struct timespec pause = {0, kPauseNanoseconds};
  nanosleep(&pause, nullptr);
}

void sigint_handler(int) {}

// SIGINT cuts a wait or a pause short instead of ending the command: no SA_RESTART.
void set_sig_handler(int signo, void (*handler)(int)) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigfillset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(signo, &action, nullptr);
}

// DCE's check that a configured group exists: "dcecp -c group show <group>", its output dropped.
bool dce_group_exists(const std::string& group) {
  ArgList words;
  for (const char* word : {"dcecp", "-c", "group", "show", group.c_str()}) words.append(word);
  SearchedProcess child;
  int status = 0;
  if (run_and_wait(child, words, true, &status) < 0) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// With DCE security on, the caller's DCE identity and the two configured groups.
void dce_security_check(const QmCluster& cluster) {
  bool dce_mechanism = same_name(cluster.security_mechanism(), "DCE");
  const char* admin_keyword = dce_mechanism ? "SEC_ADMIN_GROUP" : "DCE_ADMIN_GROUP";
  const char* services_keyword = dce_mechanism ? "SEC_SERVICES_GROUP" : "DCE_SERVICES_GROUP";
  char* name = nullptr;
  char* uuid = nullptr;
  int unknown = get_my_dce_identity(ApiProcess::theApiProcess, &name, &uuid);
  free(name);
  free(uuid);
  if (unknown != 0) {
    tell(jobtools::kNoDceIdentity, MyName);
    finish(1);
  }
  std::string admin_group = cluster.dce_admin_group().chars();
  if (admin_group.empty()) {
    tell(kDceAdminGroupMissing, "DCE", admin_keyword);
    finish(1);
  }
  if (!dce_group_exists(admin_group)) {
    tell(kNoDceGroup, admin_group.c_str(), admin_keyword);
    finish(1);
  }
  std::string services_group = keyword_text(services_keyword);
  if (services_group.empty()) {
    tell(jobtools::kKeywordMissing, "DCE", services_keyword);
    finish(1);
  }
  if (!dce_group_exists(services_group)) {
    tell(kNoDceGroup, services_group.c_str(), services_keyword);
    finish(1);
  }
}

// The cluster-technology security needs both of its groups.
void hcsec_security_check(const QmCluster& cluster) {
  if (!same_name(cluster.security_mechanism(), "HCSEC")) return;
  const char* missing = nullptr;
  if (cluster.sec_admin_group().length() == 0) {
    missing = "SEC_ADMIN_GROUP";
  } else if (keyword_text("SEC_SERVICES_GROUP").empty()) {
    missing = "SEC_SERVICES_GROUP";
  }
  if (missing == nullptr) return;
  tell(jobtools::kKeywordMissing, "HCSEC", missing);
  finish(1);
}

// The caller test; a non-administrator may still start the master.
void configuration_check(ControlCommand& command, const char* keyword) {
  switch (command.verifyConfig()) {
    case 0:
      return;
    case -1:
      say(jobtools::kNoConfiguration);
      break;
    case -2:
      say(kNoAdminList);
      break;
    case -3:
      if (strcmp(keyword, "start") == 0) return;
      say(jobtools::kNotAdministrator);
      break;
    case -4: {
      QmCluster* cluster = QmConfig::this_cluster;
      const char* group = cluster != nullptr ? cluster->dce_admin_group().chars() : "";
      tell(jobtools::kAdminGroupRefusal, "DCE", "DCE", group);
      break;
    }
    default:
      break;
  }
  finish(1);
}

// The remote shell, "/usr/bin/rsh" unless QM_RSH_COMMAND names another program, which
// must exist.
std::string remote_shell() {
  std::string configured = keyword_text("QM_RSH_COMMAND");
  if (configured.empty() || configured == "default") return kDefaultRemoteShell;
  struct stat info;
  if (stat(configured.c_str(), &info) != 0) {
    tell(kRshMissing, "QM_RSH_COMMAND", configured.c_str(), configured.c_str());
    finish(1);
  }
  return configured;
}

// The target host alone, or with -g the cluster's machines.
std::vector<std::string> host_list(bool all_machines, int code, const std::string& target_host) {
  if (!all_machines) return {target_host};
  Vector<string> names(0, 5), second(0, 5), third(0, 5);
  bool starting = code == CtlParms::START || code == CtlParms::START_DRAINED;
  getClusterMachineNames(names, second, third, starting ? 0 : 1);
  if (!starting && names.size() == 0) getClusterMachineNames(names, second, third, 0);
  std::vector<std::string> hosts;
  for (int i = 0; i < names.size(); i++) hosts.push_back(names[i].chars());
  return hosts;
}

// The directory the purge program is run from: that of the local machine's schedd program when
// its path is absolute, else BIN when it is absolute; empty when neither is. A relative directory
// would run whatever program of that name the administrator's current directory holds.
std::string purge_directory(const string& local_host) {
  std::string bin;
  std::string schedd = local_daemon(local_host, QM_SCHEDD, &bin).program.chars();
  if (!schedd.empty() && schedd[0] == '/') {
    std::vector<char> copy(schedd.begin(), schedd.end());
    copy.push_back('\0');
    return dirname(copy.data());
  }
  if (bin.empty()) bin = keyword_text("BIN");
  return !bin.empty() && bin[0] == '/' ? bin : std::string();
}

// The purge program beside the schedd's, for the target host; the command ends with its
// exit status.
[[noreturn]] void purge_schedd(const string& local_host, const std::string& target_host) {
  std::string directory = purge_directory(local_host);
  if (directory.empty()) {
    dprintfx(D_ALWAYS | D_NOHEADER, 0,
             "%1$s: qmpurgeschedd was not run: neither the schedd program (SCHEDD) nor BIN of %2$s is an "
             "absolute path.\n",
             MyName, local_host.chars());
    finish(1);
  }
  std::string program = directory + "/qmpurgeschedd";
  ArgList words;
  for (const char* word : {program.c_str(), "-h", target_host.c_str()}) words.append(word);
  Process child;
  int status = 0;
  if (run_and_wait(child, words, false, &status) < 0) finish(1);
  finish(exit_code_of(status));
}

// Is the host one of the configured machines? Only asked with machine authentication on.
bool in_machine_list(const QmCluster& cluster, const std::string& host) {
  const Vector<string>& machines = cluster.machine_list();
  for (int i = 0; i < machines.size(); i++) {
    if (Machine::nameCompare(machines[i].chars(), host.c_str()) == 0) return true;
  }
  return false;
}

// What the host loop needs of the configuration and the options.
struct StartWords {
  std::string master;     // the master's program path
  std::string quiet;      // "-q" after -q
  std::string drained;    // "-d" for start drained
  std::string directory;  // the master's -C directory, unless empty or /tmp
};

// One host's master start. Answers 1 when the host counts as an error.
int start_master(const std::string& host, bool local_alone, const std::string& shell, const StartWords& start) {
  if (!silent) tell(kAttemptingStart, host.c_str());
  int errors = 0;
  QmCluster* cluster = QmConfig::this_cluster;
  if (cluster != nullptr && cluster->machine_authenticate()) {
    bool found = false;
    Machine* machine = Machine::get_machine(host.c_str());
    if (machine == nullptr) {
      tell(kNoMachineObject, host.c_str());
      errors++;
    } else {
      machine->rel_ref("qmctl start_master");
      found = in_machine_list(*cluster, host);
    }
    if (!found) {
      tell(kNotInMachineList, host.c_str());
      tell(kNotStarting, host.c_str());
      return errors;
    }
  }
  ArgList words;
  if (!local_alone) {
    for (const std::string& word : {shell, host, std::string("-n")}) words.append(word.c_str());
  }
  words.append(start.master.c_str());
  for (const std::string& word : {start.quiet, start.drained}) {
    if (!word.empty()) words.append(word.c_str());
  }
  if (!start.directory.empty()) {
    words.append("-C");
    words.append(start.directory.c_str());
  }
  Process child;
  int status = 0;
  if (start.master.empty() || run_and_wait(child, words, false, &status) < 0) {
    tell(kNotStarting, host.c_str());
  }
  if (!local_alone) pause_between_hosts();
  return errors;
}

// The master's -V on the host, here or through the remote shell.
void show_versions(const std::string& host, bool local, const std::string& shell, const std::string& master) {
  ArgList words;
  if (!local) {
    for (const std::string& word : {shell, host, std::string("-n")}) words.append(word.c_str());
  }
  words.append(master.c_str());
  words.append("-V");
  Process child;
  int status = 0;
  if (!master.empty()) run_and_wait(child, words, false, &status);
}

// One host's request. Answers 1 when the host counts as an error.
int send_to_host(ControlCommand& command, CtlParms& parms, const char* keyword, const std::string& host) {
  int daemon = parms.control_code == CtlParms::PURGE ? SCHEDD : MASTER;
  int sent = command.sendTransaction(&parms, daemon, string(host.c_str()));
  int status = command.status();
  int errors = 0;
  QmCluster* cluster = QmConfig::this_cluster;
  if (daemon == MASTER && status == -3) {
    if (cluster != nullptr && same_name(cluster->security_mechanism(), "HCSEC")) {
      tell(jobtools::kAdminGroupRefusal, "HCSEC", "UNIX", cluster->sec_admin_group().chars());
    } else {
      say(jobtools::kNotAdministrator);
    }
    errors = 1;
    command.resetStatus();
  } else if (sent == 0 || status != 0) {
    tell(kSendError, keyword, host.c_str());
    errors = 1;
    command.resetStatus();
  } else if (!silent) {
    tell(kSent, keyword, host.c_str());
  }
  if (parms.control_code == CtlParms::RECYCLE || parms.control_code == CtlParms::RECONFIG) pause_between_hosts();
  return errors;
}

// The class list of a class drain or resume must name run classes.
void class_check(ControlCommand& command, CtlParms& parms, bool host_given) {
  if (parms.control_code != CtlParms::DRAIN_CLASS && parms.control_code != CtlParms::RESUME_CLASS) return;
  if (parms.list.size() > 0 && strcmp(parms.list[0].chars(), "allclasses") == 0) return;
  int result;
  if (parms.control_code == CtlParms::DRAIN_CLASS) {
    result = command.verifyClasses(&parms, 0, nullptr);
  } else if (host_given) {
    result = command.verifyClasses(&parms, 1, ptp_hostlist);
    free_ptp_hostlist(&ptp_hostlist);
  } else {
    result = command.verifyClasses(&parms, 1, nullptr);
  }
  if (result == 0 || result == -1 || result == -2) finish(kClassRefused);
}

}  // namespace

int main(int argc, char** argv) {
  static char name[] = "qmctl";
  MyName = name;
  make_printers();
  if (NLS_CommandLineCheck(argc, argv, MyName) != 0) {
    say(jobtools::kNotAscii);
    finish(1);
  }
  for (int i = 0; i < argc; i++) {
    if (strncmp(argv[i], "-?", 2) == 0) long_usage_exit(0);
  }

  bool all_machines = false;
  const char* host_option = nullptr;
  StartWords start;
  opterr = 0;
  silent = 0;
  for (int letter; (letter = getopt(argc, argv, kOptions)) != -1;) {
    switch (letter) {
      case 'H':
        standard_default();
        long_usage_exit(0);
      case 'v':
        standard_default();
        print_version_line(MyName);
        finish(0);
      case 'q':
        silent = 1;
        start.quiet = "-q";
        break;
      case 'g':
        all_machines = true;
        break;
      case 'h':
        host_option = optarg;
        break;
      case 'a':
      case 's':
        long_usage_exit(1);
      default:
        standard_default();
        say(kUsage);
        finish(1);
    }
  }
  if (optind >= argc || strcmp(argv[optind], "-") == 0) long_usage_exit(1);
  for (int i = optind; i < argc; i++) {
    if (argv[i][0] == '-') long_usage_exit(1);
  }
  const char* keyword = argv[optind];

  // What the library reports while it reads the configuration for a start goes to standard
  // error, so that the started masters' own output stays apart.
  if (strcmp(keyword, "start") == 0) Printer::setDefPrinter(error_printer);
  try {
    control_command = new ControlCommand(string(MyName));
  } catch (QmError& error) {
    standard_default();
    qm_error(&error, 1);
    finish(1);
  }
  standard_default();
  ControlCommand& command = *control_command;

  QmCluster* cluster = QmConfig::this_cluster;
  bool dce = cluster != nullptr && cluster->dce_enablement() == 1;
  if (dce) dce_security_check(*cluster);
  if (cluster != nullptr) hcsec_security_check(*cluster);
  configuration_check(command, keyword);

  string local_host = ApiProcess::theApiProcess->officialHostName();
  std::string target_host = local_host.chars();
  if (host_option != nullptr) {
    string full(host_option);
    formFullHostname(full);
    int count = 1;
    set_ptp_hostlist(&ptp_hostlist, full.chars(), &count);
    target_host = full.chars();
  }

  CtlParms parms(0);
  switch (parms.setCtlParms(argc, argv, optind)) {
    case -1:
      say(kNoPurgeMachines);
      long_usage_exit(1);
    case -2:
      tell(kBadKeyword, keyword);
      long_usage_exit(1);
    case -3:
      say(kNoEventName);
      long_usage_exit(1);
    default:
      break;
  }
  int code = parms.control_code;
  bool starting = code == CtlParms::START || code == CtlParms::START_DRAINED;
  if (!starting && dce && remaining_dce_cred_life(ApiProcess::theApiProcess) < 300) {
    say(jobtools::kShortCredentials);
    finish(1);
  }
  if (code == CtlParms::PURGE_SCHEDD) purge_schedd(local_host, target_host);
  class_check(command, parms, host_option != nullptr);

  std::vector<std::string> hosts = host_list(all_machines, code, target_host);
  if (code != CtlParms::PURGE && code != CtlParms::VERSION && code != CtlParms::START_DRAINED) {
    set_sig_handler(SIGINT, sigint_handler);
  }
  std::string shell = remote_shell();
  if (code == CtlParms::START_DRAINED) start.drained = "-d";
  QmDaemonSettings master = local_daemon(local_host, QM_MASTER);
  start.master = master.program.chars();
  if (master.coredir.length() > 0 && strcmp(master.coredir.chars(), "/tmp") != 0) {
    start.directory = master.coredir.chars();
  }

  int errors = 0;
  for (const std::string& host : hosts) {
    bool local = host == local_host.chars();
    if (starting) {
      errors += start_master(host, local && hosts.size() == 1, shell, start);
    } else if (code == CtlParms::VERSION) {
      show_versions(host, local, shell, start.master);
    } else {
      errors += send_to_host(command, parms, keyword, host);
    }
  }
  finish(errors != 0 ? 1 : 0);
}
