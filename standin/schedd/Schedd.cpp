#include "Schedd.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "ScheddCommands.h"
#include "ScheddFairShare.h"
#include "ScheddOrders.h"
#include "ScheddRelay.h"
#include "ScheddReports.h"
#include "ScheddReservations.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/DaemonNames.h"
#include "qm/Log.h"
#include "qm/NetSettings.h"
#include "qm/Printer.h"
#include "qm/Semaphore.h"
#include "qm/Stanzas.h"
#include "qm/Thread.h"
#include "qm/Version.h"

Schedd* Schedd::the_schedd_ = nullptr;

Schedd::Schedd() : QmNetProcess(1) {
  the_schedd_ = this;
  jobs_.setHistory([this] { return historyFile(); }, [this] { return jobAccountingOn(); });
}

Schedd::~Schedd() {
  if (the_schedd_ == this) the_schedd_ = nullptr;
}

// --- Command line -------------------------------------------------------------------------------

void Schedd::initialize(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-c") == 0 || strcmp(argv[i], "-C") == 0) {
      ++i;  // a directory, whatever it is called
    } else if (strcmp(argv[i], "-v") == 0) {
      const char* path = argv[0] != nullptr ? argv[0] : scheddName;
      const char* slash = strrchr(path, '/');
      print_version_and_exit(slash != nullptr ? slash + 1 : path);
    }
  }
  NetProcess::initialize(argc, argv);
  register_schedd_commands(commandTable());
  register_schedd_daemon_only_codes();
}

// --- Configuration ------------------------------------------------------------------------------

void Schedd::config() {
  // The configuration files are read under the write hold, as every reconfiguration reads them.
  SemaphoreConfig::v();
  SemaphoreConfig::p();
  init_params();
  SemaphoreConfig::v();
  SemaphoreConfig::pr();
  dprintfx(D_ALWAYS, 0, "************************************************\n");
  dprintfx(D_ALWAYS, 0, "**          QMILL_SCHEDD STARTING UP          **\n");
  dprintfx(D_ALWAYS, 0, "************************************************\n");
  dprintfx(D_ALWAYS, 0, "\n");
}

int Schedd::init_params() {
  int rc = QmNetProcess::init_params();
  string spool;
  string history;
  string reservation_history;
  if (QmMachineStanza* stanza = local_stanza()) {
    spool = stanza->spool();
    history = stanza->history();
    reservation_history = stanza->reservation_history();
    stanza->rel_ref("Schedd::init_params");
  }
  {
    std::lock_guard<std::mutex> guard(settings_mutex_);
    if (QmConfig::this_cluster != nullptr) machine_update_interval_ = QmConfig::this_cluster->machine_update_interval();
    history_file_ = history.length() > 0 ? history : spool + "/history";
    reservation_history_file_ =
        reservation_history.length() > 0 ? reservation_history : spool + "/reservation_history";
    // A reading of ACCT is the latest word on accounting.
    job_accounting_switch_ = -1;
    reservation_accounting_switch_ = -1;
  }
  dprintfx(D_ALWAYS, 0, "%s: SPOOL = %s, HISTORY = %s, MACHINE_UPDATE_INTERVAL = %d\n", myName(), spool.chars(),
           historyFile().chars(), machineUpdateInterval());
  // The spool is opened once, at the first reading, before any listener serves: the table lock
  // is not taken under the configuration's write hold.
  if (!jobs_.isOpen()) {
    if (spool.length() == 0 || jobs_.open(spool) != 0 || schedd_reservations::open(spool.chars()) != 0) {
      dprintfx(D_ALWAYS, 0, "%s: the spool \"%s\" cannot be used; the schedd ends.\n", myName(), spool.chars());
      exit(1);
    }
    init_spool();
    Machine* local = localMachine();
    open_fair_share_usage(spool, local != nullptr ? local->name() : localHostName());
  }
  return rc;
}

void Schedd::reconfig() {
  dprintfx(D_ALWAYS, 0, "%s: rereading the configuration.\n", myName());
  SemaphoreConfig::v();
  SemaphoreConfig::p();
  init_params();
  SemaphoreConfig::v();
  SemaphoreConfig::pr();
  update_schedd_state_interval();
  update_fair_share_report_interval();
}

QmMachineStanza* Schedd::local_stanza() {
  QmConfig* found = QmConfig::get_stanza(localHostName().chars(), 6);
  QmMachineStanza* stanza = dynamic_cast<QmMachineStanza*>(found);
  if (stanza == nullptr && found != nullptr) found->rel_ref("Schedd::local_stanza");
  return stanza;
}

QmDaemonSettings Schedd::own_settings() {
  QmDaemonSettings settings;
  if (QmMachineStanza* stanza = local_stanza()) {
    settings = stanza->daemon(QM_SCHEDD);
    stanza->rel_ref("Schedd::own_settings");
  }
  return settings;
}

void Schedd::form_logfilename(string& name) { name = own_settings().log; }

string Schedd::get_debugflags() {
  string flags = own_settings().debug;
  return flags.length() > 0 ? flags : string("D_ALWAYS");
}

long long Schedd::get_max_log_size() { return own_settings().max_log; }
int Schedd::get_trunc_on_open() { return own_settings().trunc_on_open; }

// --- Settings -----------------------------------------------------------------------------------

int Schedd::drained() {
  std::lock_guard<std::mutex> guard(settings_mutex_);
  return drained_;
}

void Schedd::setDrained(int on) {
  {
    std::lock_guard<std::mutex> guard(settings_mutex_);
    drained_ = on != 0;
  }
  dprintfx(D_ALWAYS, 0, "%s: %s.\n", myName(), on ? "drained: new jobs are refused" : "no longer drained");
}

int Schedd::jobAccountingOn() {
  int flags = accountingFlags();
  std::lock_guard<std::mutex> guard(settings_mutex_);
  return job_accounting_switch_ >= 0 ? job_accounting_switch_ : (flags & kJobAccountingFlag) != 0;
}

void Schedd::setJobAccounting(int on) {
  std::lock_guard<std::mutex> guard(settings_mutex_);
  job_accounting_switch_ = on != 0;
}

int Schedd::reservationAccountingOn() {
  int flags = accountingFlags();
  std::lock_guard<std::mutex> guard(settings_mutex_);
  return reservation_accounting_switch_ >= 0 ? reservation_accounting_switch_
                                             : (flags & kReservationAccountingFlag) != 0;
}

void Schedd::setReservationAccounting(int on) {
  std::lock_guard<std::mutex> guard(settings_mutex_);
  reservation_accounting_switch_ = on != 0;
}

int Schedd::machineUpdateInterval() {
  std::lock_guard<std::mutex> guard(settings_mutex_);
  return machine_update_interval_;
}

string Schedd::historyFile() {
  std::lock_guard<std::mutex> guard(settings_mutex_);
  return history_file_;
}

string Schedd::reservationHistoryFile() {
  std::lock_guard<std::mutex> guard(settings_mutex_);
  return reservation_history_file_;
}

int Schedd::shuttingDown() {
  std::lock_guard<std::mutex> guard(settings_mutex_);
  return shutting_down_;
}

// --- Threads, signals and the end -----------------------------------------------------------------

// The listener first, so that the start daemons' answers to the recovery and the central
// manager's requests after the reset find the schedd serving.
void Schedd::startThreads() {
  startStreamConnectionThread();
  opening_unix_listener_ = 1;
  startUnixConnectionThread();
  opening_unix_listener_ = 0;
  recover_steps();
  start_central_manager_link();
  start_fair_share_reports();
  schedd_relay::start_listener();
}

void Schedd::handleOpenReturn(int rc) {
  if (rc == 0) return;
  if (opening_unix_listener_) {
    dprintfx(D_ALWAYS, 0,
             "%s: the Unix stream socket %s cannot be served; this machine's commands use SCHEDD_STREAM_PORT.\n",
             myName(), netprocessUnixPath());
    return;
  }
  dprintfx(D_ALWAYS, 0, "%s: SCHEDD_STREAM_PORT %d cannot be served; the schedd ends.\n", myName(),
           netprocessStreamPort());
  exit(1);
}

void Schedd::set_sigs() {
  registerSignal(SIGHUP);
  registerSignal(SIGTERM);
  registerSignal(SIGINT);
  if (Thread::origin_thread != nullptr) Thread::origin_thread->handle_signal(SIGPIPE);
}

void Schedd::handleSighup() {
  dprintfx(D_ALWAYS, 0, "Got SIGHUP\n");
  reconfig();
}

void Schedd::handleSigterm() {
  dprintfx(D_ALWAYS, 0, "Got SIGTERM\n");
  shutdownAndExit();
}

void Schedd::handleSigint() {
  dprintfx(D_ALWAYS, 0, "Got SIGINT\n");
  shutdownAndExit();
}

// Runs on the signal thread, which takes one signal at a time, so a second call cannot overlap.
void Schedd::shutdownAndExit() {
  {
    std::lock_guard<std::mutex> guard(settings_mutex_);
    if (shutting_down_) return;
    shutting_down_ = 1;
  }
  report_shutdown_and_wait(kShutdownReportWait);
  // A relayed request that waits for its final word ends now, so that its transaction does too.
  schedd_relay::end_waiting();
  // No transaction runs once the listeners are stopped; the spool closes after the last change.
  shutdown();
  schedd_relay::stop_listener();
  // A job's hand-over changes the table: it ends before the spool closes.
  schedd_relay::wait_for_moves();
  // The settling thread takes the table lock: it ends before the lock is held for the close.
  jobs_.stop_settling();
  {
    ScheddJobTable::Guard guard(jobs_, "void Schedd::shutdownAndExit()");
    jobs_.close();
  }
  dprintfx(D_ALWAYS, 0, "Shutdown completed. Exiting now.\n");
  exit(0);
}

// --- Names and ports ----------------------------------------------------------------------------

const char* Schedd::netprocessService() { return ScheddService; }
int Schedd::netprocessStreamPort() { return NetSettings::port(NetSettings::SCHEDD_STREAM_PORT); }

// A later change of the communication directory leaves the socket where it is.
const char* Schedd::netprocessUnixPath() {
  if (unix_stream_path_.length() == 0) unix_stream_path_ = commDirectory() + "/" + ScheddUnixStreamFileName;
  return unix_stream_path_.chars();
}
const char* Schedd::myName() { return scheddName; }
const char* Schedd::myDCEName() { return scheddName_DCE; }
const char* Schedd::myDebugName() { return "schedd_debug"; }
