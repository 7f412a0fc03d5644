#include "Startd.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "CentralManagerReports.h"
#include "StartdChecks.h"
#include "StartdCommands.h"
#include "StartdCpuManagers.h"
#include "StartdEnviron.h"
#include "Gee.h"
#include "StartdLocks.h"
#include "StartdMachine.h"
#include "StartdNames.h"
#include "StartdStep.h"
#include "virt_mem.h"
#include "qm/Hivecore.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/NetSettings.h"
#include "qm/Printer.h"
#include "qm/Runpolicy.h"
#include "qm/Stanzas.h"
#include "qm/StatusFile.h"
#include "qm/SwitchTable.h"
#include "qm/Thread.h"
#include "qm/Version.h"

extern char** environ;

Startd* Startd::theStartd = nullptr;

Startd::Startd(int daemon) : QmNetProcess(daemon) { theStartd = this; }

// The gang engine is never made in this edition, so there is nothing of its to delete.
Startd::~Startd() {
  // The timers' actions use the other members.
  cancelAllTimers();
  if (starterLogPrinter != nullptr) {
    starterLogPrinter->rel_ref();
    starterLogPrinter = nullptr;
  }
  delete cpuAffinity;
  cpuAffinity = nullptr;
  while (QmSwitchAdapter* adapter = badAdapters.delete_first()) adapter->rel_ref(nullptr);
  if (gee != nullptr) gee->rel_ref("Startd::~Startd");
  gee = nullptr;
  if (theStartd == this) theStartd = nullptr;
}

// --- Command line -------------------------------------------------------------------------------

void Startd::initialize(int argc, char** argv) {
  setProgramPath(argc > 0 && argv[0] != nullptr ? argv[0] : startdName);
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (word[0] != '-') continue;
    if (strlen(word) != 2) usage();
    int has_next = i + 1 < argc;
    switch (word[1]) {
      case 'C':
        if (has_next) setDirectorySetting(argv[++i]);
        break;
      case 'c':
        if (has_next) setCommDirectory(argv[++i]);
        break;
      case 'd':
        // The starter table refuses new steps from the start once it exists.
        setDrainCount(1);
        drainStartd();
        break;
      case 'f':
        setForegroundCount(1);
        break;
      case 'i':
        ++i;
        break;
      case 'v':
        print_version_and_exit(programName().chars());
      default:
        usage();
    }
  }
  initCommandTable();
  register_startd_commands(commandTable());
  register_startd_daemon_only_codes();
  setUnixStreamCodes(&startd_unix_stream_root_codes());
}

void Startd::usage() {
  dprintfx(D_ALWAYS | D_NLS, 0, 28, 41, "%1$s: Usage: %2$s [-f] [-v] [-d] [-c <directory>]\n", dprintf_command(),
           programName().length() > 0 ? programName().chars() : startdName);
  exit(1);
}

// --- Configuration ------------------------------------------------------------------------------

void Startd::config() {
  // Every machine object the library makes in this process is the daemon's own.
  Machine::_allocFcn = StartdMachine::createStartdMachine;
  Step::_allocFcn = StartdStep::createStartdStep;
  CpuManager::registerAlloc(StartdCpuManager::allocCpuMgr);
  McmManager::registerAlloc(StartdMcmManager::allocMcmMgr);
  if (cpuAffinity == nullptr) cpuAffinity = new StartdLinuxCpuAffinity;
  // The configuration files are read under the write hold, as every reconfiguration reads them.
  SemaphoreConfig::v();
  SemaphoreConfig::p();
  init_params();
  SemaphoreConfig::v();
  SemaphoreConfig::pr();
  check_comm_directory();
  dprintfx(D_ALWAYS, 0, "************************************************\n");
  dprintfx(D_ALWAYS, 0, "**          QMILL_STARTD STARTING UP          **\n");
  dprintfx(D_ALWAYS, 0, "************************************************\n");
  dprintfx(D_ALWAYS, 0, "\n");
  // A step's Status keeps its own record in the step's status file from now on.
  StatusFile::install_status_hooks();
  cleanup_execute_dir();
  init_environ();
}

int Startd::init_params() {
  QmError error;
  if (read_params(error) == 0) return 0;
  error.explain(D_ALWAYS);
  exit(1);
  return -1;
}

QmMachineStanza* Startd::local_stanza() {
  QmConfig* found = QmConfig::get_stanza(localHostName().chars(), 6);
  QmMachineStanza* stanza = dynamic_cast<QmMachineStanza*>(found);
  if (stanza == nullptr && found != nullptr) found->rel_ref("Startd::local_stanza");
  return stanza;
}

int Startd::read_params(QmError& error) {
  QmNetProcess::init_params();
  QmConfig::print_STARTD_btree_info();
  char* action = param("ACTION_ON_SWITCH_TABLE_ERROR");
  switchTableErrorAction = action != nullptr ? action : "";
  free(action);
  dprintfx(D_ALWAYS, 0, "ACTION_ON_SWITCH_TABLE_ERROR = %s\n", switchTableErrorAction.chars());

  QmMachineStanza* stanza = local_stanza();
  if (stanza == nullptr) {
    error.add(1, 0, 0, "No configuration of this machine is in force, aborting\n");
    return -1;
  }
  StartdMachine* machine = dynamic_cast<StartdMachine*>(localMachine());
  if (machine != nullptr) {
    // The frame finds the machine by name only; set up here from the configuration in force (its
    // managers are made the first time), on every reading.
    machine->init(string(machine->name()));
    machine->reset(MemorySnapshots::process());
    // The configured run policy is the machine's from now on; merge_runpolicy carries the live
    // state of the one it replaces over.
    machine->installRunpolicy(stanza->runpolicy());
  }
  CalculateTime(&ConfigTimeStamp, &StartdMicroSecTime);
  machineFactor = static_cast<float>(stanza->speed());
  starterProgram = stanza->daemon(QM_STARTER).program;
  starterCoreDir = stanza->daemon(QM_STARTER).coredir;
  startdCoreDir = stanza->daemon(QM_STARTD).coredir;
  cpuAffinitySetting = stanza->cpu_affinity();
  int rc = 0;
  if (starterProgram.length() == 0) {
    error.add(1, 0, 0, "No Starter executable specified in config file, aborting\n");
    rc = -1;
  }
  if (rc == 0 && machine != nullptr) machine->initState();
  if (rc == 0 && stanza->releasedir().length() == 0) {
    error.add(1, 0, 0, "RELEASEDIR not specified in config file, aborting\n");
    rc = -1;
  }
  if (rc == 0 && (check_program(stanza->job_prolog(), "prolog", ", aborting.\n", error) != 0 ||
                  check_program(stanza->job_epilog(), "epilog", ", aborting\n", error) != 0)) {
    rc = -1;
  }
  if (rc == 0) {
    init_execute();
    std::vector<string> lines;
    const QmRunpolicy& policy = stanza->runpolicy();
    prestarted_starters_ = bound_prestarted_starters(policy.prestarted_starters(), policy.max_starters(), lines);
    for (const string& line : lines) dprintfx(D_ALWAYS, 0, "%s", line.chars());
  }
  stanza->rel_ref("Startd::read_params");
  return rc;
}

// A configured prolog or epilog that cannot be executed is fatal on the first reading of the
// configuration; later readings drain the daemon instead, which the draining code does.
int Startd::check_program(const string& path, const char* kind, const char* ending, QmError& error) {
  if (path.length() == 0 || access(path.chars(), X_OK) == 0) return 0;
  int number = errno;
  char text[128];
  const char* reason = strerror_r(number, text, sizeof text);
  if (QmConfig::global_config_count >= 2) {
    prologAccessError(kind, path, number, reason);
    return 0;
  }
  error.add(1, 0, 0, "Access error for %s program, %s. errno = %d: %s%s", kind, path.chars(), number, reason, ending);
  return -1;
}

void Startd::check_comm_directory() {
  string problem = comm_directory_problem(commDirectory().chars(), geteuid());
  if (problem.length() == 0) return;
  dprintfx(D_ALWAYS, 0, "%s", problem.chars());
  exit(1);
}

void Startd::init_environ() {
  std::vector<std::string> entries = starter_environment(environ);
  // The process environment from here on; never freed, since the process keeps using it.
  char** made = static_cast<char**>(calloc(entries.size() + 1, sizeof(char*)));
  if (made == nullptr) {
    dprintfx(D_ALWAYS, 0, "Startd::init_environ: no memory for the new environment; the old one stays.\n");
    return;
  }
  for (size_t i = 0; i < entries.size(); ++i) made[i] = strdup(entries[i].c_str());
  environ = made;
  environment_names().clear();
  for (const std::string& entry : entries) environment_names().push_back(environment_entry_name(entry));
}

// Logged once the daemon's log is open: debug lines of the start-up before it opened are not kept.
void Startd::log_environment() {
  dprintfx(D_FULLDEBUG, 0, "New environment\n");
  for (const std::string& name : environment_names()) dprintfx(D_FULLDEBUG, 0, "%s\n", name.c_str());
}

std::vector<std::string>& Startd::environment_names() {
  static std::vector<std::string>* names = new std::vector<std::string>;  // never destroyed
  return *names;
}

QmConfig* Startd::allocateConfig() { return new QmConfigStart; }

// --- Logs ---------------------------------------------------------------------------------------

// The starter log is opened only once the daemon's own log has opened (startThreads): the first
// log that opens receives the lines that waited for a log, and those are the daemon's.
void Startd::init_printer(int kind) {
  (void)kind;
  QmNetProcess::init_printer(4);
  if (starterLogPrinter != nullptr) return;
  starterLogPrinter = new QmPrinter;
  starterLogPrinter->get_ref();
}

void Startd::open_starter_log() {
  if (starterLogPrinter == nullptr || starter_log_open_) return;
  QmMachineStanza* stanza = local_stanza();
  if (stanza == nullptr) return;
  const QmDaemonSettings& starter = stanza->daemon(QM_STARTER);
  if (starter.log.length() > 0) {
    auto* log = new DaemonLog(starter.log.chars(), starter.debug.chars(), starter.max_log, starter.trunc_on_open);
    if (starterLogPrinter->initialize(1, log) == 0) starter_log_ = log;
    starter_log_open_ = 1;
  }
  stanza->rel_ref("Startd::open_starter_log");
}

void Startd::form_logfilename(string& name) {
  name = "";
  if (QmMachineStanza* stanza = local_stanza()) {
    name = stanza->daemon(QM_STARTD).log;
    stanza->rel_ref("Startd::form_logfilename");
  }
}

string Startd::get_debugflags() {
  string flags = "D_ALWAYS";
  if (QmMachineStanza* stanza = local_stanza()) {
    if (stanza->daemon(QM_STARTD).debug.length() > 0) flags = stanza->daemon(QM_STARTD).debug;
    stanza->rel_ref("Startd::get_debugflags");
  }
  return flags;
}

long long Startd::get_max_log_size() {
  long long size = 0;
  if (QmMachineStanza* stanza = local_stanza()) {
    size = stanza->daemon(QM_STARTD).max_log;
    stanza->rel_ref("Startd::get_max_log_size");
  }
  return size;
}

int Startd::get_trunc_on_open() {
  int truncate = 0;
  if (QmMachineStanza* stanza = local_stanza()) {
    truncate = stanza->daemon(QM_STARTD).trunc_on_open;
    stanza->rel_ref("Startd::get_trunc_on_open");
  }
  return truncate;
}

// --- Work ---------------------------------------------------------------------------------------

void Startd::drainStartd() {
  if (theStartd != nullptr) theStartd->starterTable.drain(StarterTable::DRAIN_ORDINARY);
}

void Startd::incrJobCount(int code) {
  static const int kCountedCodes[6] = {1, 11, 13, 15, 12, 5};
  ValueTracedLock::lock_write(count_lock, kCountLockTexts, "Startd::incrJobCount");
  for (int i = 0; i < 6; ++i) {
    if (kCountedCodes[i] == code) ++jobStateCounts[i];
  }
  ValueTracedLock::unlock(count_lock, kCountLockTexts, "Startd::incrJobCounts");
}

StartdMachine* Startd::startdMachine() { return dynamic_cast<StartdMachine*>(localMachine()); }

int Startd::reservesCpus() const { return cpuAffinitySetting == "PHYSICAL" || cpuAffinitySetting == "LOGICAL"; }

// No UDP listener: the daemon's datagrams arrive on its Unix datagram socket only.
void Startd::startThreads() {
  open_starter_log();
  log_environment();
  // The steps found in the execute directory are back in the table before any request is served.
  starterTable.reconstruct_steps();
  if (Hivecore* layer = Hivecore::get()) layer->ready();
  queueCollector(new SendAllAdaptersOutboundTransaction);
  init_wakeup_timers();
  requestImmediateReport();
  startStreamConnectionThread();
  startUnixConnectionThread();
  startUnixDgramConnectThread();
  starterTable.startPrestartersThread();
  Thread::synchronize();
}

void Startd::set_sigs() {
  registerSignal(SIGINT);
  registerSignal(SIGHUP);
  registerSignal(SIGTERM);
  registerSignal(SIGQUIT);
  if (Thread::origin_thread != nullptr) Thread::origin_thread->handle_signal(SIGPIPE);
}

// --- Names, ports and paths ---------------------------------------------------------------------

const char* Startd::netprocessService() { return StartdService; }
const char* Startd::myName() { return startdName; }
const char* Startd::myDCEName() { return startdName_DCE; }
const char* Startd::myDebugName() { return "startd_debug"; }
int Startd::transactionOrigin() { return kStartdTransactionOrigin; }

int Startd::netprocessStreamPort() { return NetSettings::port(NetSettings::STARTD_STREAM_PORT); }
int Startd::netprocessDgramPort() { return NetSettings::port(NetSettings::STARTD_DGRAM_PORT); }

// Both paths are made once per process: a later change of the communication directory leaves
// the sockets where they are.
const char* Startd::netprocessUnixPath() {
  if (unixStreamPath.length() == 0) unixStreamPath = commDirectory() + "/" + StartdUnixStreamFileName;
  return unixStreamPath.chars();
}

const char* Startd::netprocessUnixDgramPath() {
  if (unixDgramPath.length() == 0) unixDgramPath = commDirectory() + "/" + StartdUnixDgramFileName;
  return unixDgramPath.chars();
}

// --- The configuration error number of the running thread ---------------------------------------

namespace {

void release_specific(void* data) { delete static_cast<StartdSpecific*>(data); }

StartdSpecific& running_specific(const char* signature) {
  Thread* running = Thread::current();
  if (running == nullptr) {
    dprintfx(D_ALWAYS, 0, " %s,could not find the running thread\n", signature);
    abort();
  }
  if (running->daemon_data() == nullptr) running->set_daemon_data(new StartdSpecific, release_specific);
  return *static_cast<StartdSpecific*>(running->daemon_data());
}

}  // namespace

void Startd::cfgErrno(int value) {
  dprintfx(D_FULLDEBUG, 0, "setting cfgErrno() to %d\n", value);
  running_specific("static void Startd::cfgErrno(int)").cfg_errno = value;
}

int Startd::cfgErrno() { return running_specific("static int Startd::cfgErrno()").cfg_errno; }
