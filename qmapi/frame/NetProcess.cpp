// The daemon frame's order of calls, its options and its plain defaults.
#include "qm/NetProcess.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "LogDetail.h"
#include "qm/Config.h"
#include "qm/DynamicMachine.h"
#include "qm/Event.h"
#include "qm/Hivecore.h"
#include "qm/ListenInfo.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/MachineQueue.h"
#include "qm/NetSettings.h"
#include "qm/Printer.h"
#include "qm/Process.h"
#include "qm/Semaphore.h"
#include "qm/SwitchTable.h"
#include "qm/Thread.h"
#include "qm/Version.h"

QmNetProcess* QmNetProcess::theQmNetProcess = nullptr;
QmConfig* QmNetProcess::theConfig = nullptr;

NetProcess::NetProcess() : start_parent_(getppid()) {}

// The listeners the frame made stop as they go (before the command table they serve).
NetProcess::~NetProcess() {
  std::lock_guard<std::mutex> guard(state_mutex_);
  if (negotiator_queue_ != nullptr) negotiator_queue_->rel_ref(nullptr);
  if (collector_queue_ != nullptr) collector_queue_->rel_ref(nullptr);
  negotiator_queue_ = collector_queue_ = nullptr;
  if (local_machine_ != nullptr) local_machine_->rel_ref("NetProcess");
  local_machine_ = nullptr;
  if (printer_ != nullptr) {
    if (Printer::defPrinter() == printer_) Printer::setDefPrinter(nullptr);
    printer_->rel_ref();
    printer_ = nullptr;
  }
}

int NetProcess::main(int argc, char** argv) {
  start_up(argc, argv);
  do_sec_setup();
  set_sigs();
  startThreads();
  listen();
  // Serving: the listeners' threads do the work; the daemon ends through exit().
  Event never_posted;
  never_posted.wait();
  return 0;
}

void NetProcess::start_up(int argc, char** argv) {
  // The reaper's start is the thread layer's first use: it blocks the routed signals here and
  // starts the signal thread before any other thread of the daemon.
  ProcessManager::start_reaper();
  Thread::origin_thread->handle_signal(SIGPIPE);
  SemaphoreConfig::pr();
  Thread::gainControl();
  start_parent_ = getppid();
  NetSettings::set_process_kind(transactionOrigin());
  init_userid();
  initialize(argc, argv);
  QmNetProcess::theConfig = allocateConfig();
  if (QmNetProcess::theConfig != nullptr) QmNetProcess::theConfig->get_ref("NetProcess::main");
  config();
  init_dynamic_machine();
  init_printer(4);
  init_log();
}

void NetProcess::exit(int status) {
  fflush(stdout);
  fflush(stderr);
  // The printers flushed, and the early buffer written to standard error when no log opened.
  qm_log_detail::flush_for_exit();
  // Not ::exit: static destructors would run while the daemon's threads still work.
  _exit(status);
}

void NetProcess::setProgramPath(const string& path) {
  program_path_ = path;
  const char* slash = strrchr(program_path_.chars(), '/');
  program_name_ = slash != nullptr ? slash + 1 : program_path_.chars();
}

void NetProcess::setDirectorySetting(const string& directory) {
  std::lock_guard<std::mutex> guard(state_mutex_);
  directory_setting_ = directory;
}

void NetProcess::initialize(int argc, char** argv) {
  setProgramPath(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  for (int i = 1; i < argc; ++i) {
    const char* option = argv[i];
    if (option[0] != '-' || option[1] == '\0' || option[2] != '\0') return usage();
    char letter = option[1];
    if (letter == 'f') {
      ++foreground_;
      continue;
    }
    if (letter == 'd') {
      ++drain_;
      continue;
    }
    if (letter == 'v') print_version_and_exit(program_name_.length() > 0 ? program_name_.chars() : myName());
    if (letter != 'c' && letter != 'C') return usage();
    // A value is required: the next argument is never taken when there is none.
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    std::lock_guard<std::mutex> guard(state_mutex_);
    if (letter == 'c') {
      comm_directory_ = value;
    } else {
      directory_setting_ = value;
    }
  }
  initCommandTable();
}

void NetProcess::usage() {
  fprintf(stderr, kUsage, program_name_.length() > 0 ? program_name_.chars() : myName());
  exit(1);
}

int NetProcess::protocol_recovery(NetRecordStream&, InboundProtocol&) { return 0; }

const char* NetProcess::netprocessService() { return "qmnetprocess"; }

int NetProcess::netprocessStreamPort() { return 0; }

const char* NetProcess::netprocessUnixPath() { return nullptr; }

const char* NetProcess::myDebugName() { return "qmnetprocess_debug"; }

void NetProcess::form_logfilename(string& name) { name = ""; }

string NetProcess::get_debugflags() { return string("D_ALWAYS"); }

long long NetProcess::get_max_log_size() { return 65536; }

int NetProcess::get_trunc_on_open() { return 0; }

void NetProcess::init_userid() {
  char buffer[4096];
  struct passwd entry;
  struct passwd* found = nullptr;
  string name;
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    name = found->pw_name;
  } else {
    name = string(static_cast<int>(geteuid()));
  }
  std::lock_guard<std::mutex> guard(state_mutex_);
  process_user_ = name;
}

void NetProcess::reinit_userid() { init_userid(); }

string NetProcess::getProcessUidName() {
  std::lock_guard<std::mutex> guard(state_mutex_);
  return process_user_;
}

int NetProcess::minHivecoreinstalled() { return Hivecore::get() != nullptr; }

void NetProcess::init_dynamic_machine() {
  QmConfig* frame_config = QmNetProcess::theConfig;
  if (frame_config == nullptr) return;
  frame_config->setDynamicMachine(new QmDynamicMachine([](std::vector<QmDynamicInterface>& interfaces) {
    Hivecore* layer = Hivecore::get();
    return layer != nullptr ? layer->queryInterfaces(interfaces) : 1;
  }));
  if (minHivecoreinstalled()) set_dynamic_adapters();
}

void NetProcess::failedToSendGangSchedulingMatrix(long id) {
  dprintfx(D_ALWAYS, 0, "%s: gang scheduling matrix %ld could not be sent.\n", myName(), id);
}

string NetProcess::directorySetting() {
  std::lock_guard<std::mutex> guard(state_mutex_);
  return directory_setting_;
}

void NetProcess::setCommDirectory(const string& directory) {
  std::lock_guard<std::mutex> guard(state_mutex_);
  comm_directory_ = directory;
}

string NetProcess::spoolDirectory() {
  std::lock_guard<std::mutex> guard(state_mutex_);
  return spool_directory_;
}

string NetProcess::executeDirectory() {
  std::lock_guard<std::mutex> guard(state_mutex_);
  return execute_directory_;
}

int NetProcess::accountingFlags() {
  std::lock_guard<std::mutex> guard(state_mutex_);
  return accounting_flags_;
}

Machine* NetProcess::localMachine() {
  std::lock_guard<std::mutex> guard(state_mutex_);
  return local_machine_;
}

string NetProcess::currentCentralManager() {
  std::lock_guard<std::mutex> guard(state_mutex_);
  return central_manager_;
}

string NetProcess::logFile() {
  std::lock_guard<std::mutex> guard(state_mutex_);
  return log_file_;
}

int NetProcess::loggingOn() {
  std::lock_guard<std::mutex> guard(state_mutex_);
  return logging_on_;
}

void NetProcess::setSaveLogs(int on) {
  std::lock_guard<std::mutex> guard(state_mutex_);
  save_logs_ = on != 0;
}

int NetProcess::saveLogs() {
  std::lock_guard<std::mutex> guard(state_mutex_);
  return save_logs_;
}

// --- QmNetProcess -------------------------------------------------------------------------------

namespace {

// The library's switch adapters tell the daemon object of their failure and recovery.
void adapter_failed(QmSwitchAdapter* adapter) {
  if (QmNetProcess* daemon = QmNetProcess::theQmNetProcess) daemon->adapterFailure(adapter);
}

void adapter_recovered(QmSwitchAdapter* adapter) {
  if (QmNetProcess* daemon = QmNetProcess::theQmNetProcess) daemon->adapterRecovery(adapter);
}

}  // namespace

QmNetProcess::QmNetProcess(int daemon) : daemon_(daemon) {
  theQmNetProcess = this;
  QmSwitchAdapter::failure_hook = adapter_failed;
  QmSwitchAdapter::recovery_hook = adapter_recovered;
  if (daemon == kCommandOnFrame) setCommandOnFrame();
}

QmNetProcess::~QmNetProcess() {
  if (theQmNetProcess != this) return;
  theQmNetProcess = nullptr;
  if (theConfig != nullptr) theConfig->rel_ref("NetProcess::main");
  theConfig = nullptr;
}
