// The master's object: its constant answers, the root check, the options, the start-up report
// and the start of its listeners.
#include "Master.h"

#include "DaemonProcess.h"
#include "FileSystemMonitor.h"
#include "MasterCommands.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "qm/Cluster.h"
#include "qm/ConfigMaster.h"
#include "qm/DaemonNames.h"
#include "qm/ErrorLog.h"
#include "qm/Log.h"
#include "qm/NetSettings.h"
#include "qm/Printer.h"
#include "qm/Process.h"
#include "qm/Stanzas.h"
#include "qm/Thread.h"
#include "qm/TracedLock.h"
#include "qm/Version.h"

// Brings the master process up and down: main insists on root, initialize reads the options,
// init_printer gives the start-up report once and opens the log, and startThreads starts the
// listeners and moves the daemons. The option counters set in initialize steer the later steps, so
// it has to run before them. Messages go to whichever default printer is set at the moment, first
// the terminal's and later the log's, while terminal_printer_ holds a reference to one terminal
// printer in the meantime. The log settings come from the local machine's stanza, and each reader
// gives its reference back.
int quietmode = 0;
Master* Master::theMaster = nullptr;
int Master::background = 1;
// release_invoker writes one byte here and closes it; -1 means there is nobody to release.
int Master::invoker_release_fd = -1;

namespace {

constexpr const char* kErrorLogSource = "src/qm/master/Master";
constexpr unsigned int kStartErrorId = 0x7E329831;
constexpr unsigned int kStartDaemonsErrorId = 0xAF2764D6;

// A user message of the catalogue on the default printer (no header).
constexpr DebugMask kMessage = D_ALWAYS | D_NOHEADER | D_NLS;

// "/usr/sbin/prog" gives "prog", a name without a slash is returned whole, and a path ending in a
// slash gives an empty string. The result points into path, so it lives no longer than path does.
const char* base_name(const char* path) {
  if (path == nullptr) return "";
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

QmPrinter* terminal_printer_on(PrinterObj* destination) {
  QmPrinter* printer = new QmPrinter(destination, D_ALWAYS);
  printer->catalog("qmill.cat", "Quarrymill", 0);
  return printer;
}

// Puts /dev/null on the descriptor (0 read-only, otherwise read-write): 0, or -1 with errno.
int to_dev_null(int descriptor) {
  int fd = open("/dev/null", descriptor == 0 ? O_RDONLY : O_RDWR);
  if (fd < 0) return -1;
  // open returns the lowest free number, which is the wanted one if that descriptor was closed;
  // closing it below would undo the work.
  if (fd == descriptor) return 0;
  int rc = dup2(fd, descriptor) < 0 ? -1 : 0;
  // close may change errno, and the callers print the one from dup2.
  int saved = errno;
  close(fd);
  errno = saved;
  return rc;
}

// Runs "<path> -v" on the master's own standard descriptors and waits for it. A program that
// cannot be run gives one line naming it (the keyword, when none is configured).
void run_version_of(const string& path, const char* keyword = nullptr) {
  // The keyword may be left out only when the path cannot be empty, as with the commands, whose
  // path has at least the slash and the name.
  if (path.length() == 0) {
    dprintfx(D_ALWAYS | D_NOHEADER, 0, "%s names no program; its version cannot be shown.\n", keyword);
    return;
  }
  // Tested ahead of the spawn so that a missing or non-executable program gives its reason without
  // a process being started.
  if (access(path.chars(), X_OK) != 0) {
    dprintfx(D_ALWAYS | D_NOHEADER, 0, "%s -v cannot be run: %s\n", path.chars(), strerror(errno));
    return;
  }
  Process program;
  const int descriptors[3] = {0, 1, 2};
  char* const argv[] = {const_cast<char*>(path.chars()), const_cast<char*>("-v"), nullptr};
  if (program.spawnv(nullptr, 3, descriptors, path.chars(), argv) < 0) {
    dprintfx(D_ALWAYS | D_NOHEADER, 0, "%s -v cannot be run: %s\n", path.chars(), strerror(errno));
    return;
  }
  // Waiting for each program keeps the version texts in the order of the list.
  program.wait(-1);
}

// The commands whose versions -V reports, in its order.
constexpr const char* kCommands[] = {"qmacctmrg", "qmacctval", "qmcancel", "qmcheckpriv", "qmclass", "qmctl",
                                     "qmfavorjob", "qmfavoruser", "qmhold", "qmmodify", "qmprio", "qmpurgeschedd",
                                     "qmq", "qmstatus", "qmsubmit", "qmsummary", "xqmill"};

}  // namespace

Master::Master()
    : daemon_table_(kDaemonKinds, 1),
      daemon_list_lock(1, 0),
      shutting_down_lock(1, 0),
      schedd_list_lock(1, 0),
      schedd_list_(0, 5) {
  // Null marks a kind without a daemon; the destructor relies on it when it gives the references
  // back.
  for (int i = 0; i < kDaemonKinds; ++i) daemon_table_[i] = nullptr;
  theMaster = this;
}

Master::~Master() {
  // Stopped, waited for and freed with its monitors.
  delete fs_timer_;
  fs_timer_ = nullptr;
  // The timers are stopped and waited for before the lists and the daemon table are released, so
  // none of their actions can still be running then.
  schedd_host_timer_.update_interval(0);
  schedd_host_timer_.wait_till_inactive();
  cmr_timer_.update_interval(0);
  cmr_timer_.wait_till_inactive();
  release_machines(schedd_list_, "virtual Master::~Master()");
  {
    TracedLock guard(daemon_list_lock, "daemon_list_lock", "virtual Master::~Master()", TracedLock::READ);
    for (int i = 0; i < kDaemonKinds; ++i) {
      // This gives up the table's own reference; a daemon that others still hold lives on.
      if (daemon_table_[i] != nullptr) daemon_table_[i]->rel_ref("virtual Master::~Master()");
      daemon_table_[i] = nullptr;
    }
  }
  delete listening_count;
  listening_count = nullptr;
  free_cmr_list();
  keep_terminal_printer(nullptr);
  if (theMaster == this) theMaster = nullptr;
}

// --- Constant answers -------------------------------------------------------------------------

const char* Master::netprocessService() { return MasterService; }

// The fixed number serves as long as no cluster configuration is loaded.
int Master::netprocessStreamPort() {
  return QmConfig::this_cluster != nullptr ? QmConfig::this_cluster->master_stream_port() : 9616;
}

int Master::netprocessDgramPort() {
  return QmConfig::this_cluster != nullptr ? QmConfig::this_cluster->master_dgram_port() : 9617;
}

const char* Master::myName() { return masterName; }

const char* Master::myDCEName() { return masterName_DCE; }

QmConfig* Master::allocateConfig() { return new QmConfigMaster; }

// A stanza that is returned carries a reference, which the caller must give back with rel_ref. One
// of another type is released here and the answer is null, as when none is found.
QmMachineStanza* Master::local_stanza() {
  QmConfig* found = QmConfig::get_stanza(localHostName().chars(), 6);
  QmMachineStanza* stanza = dynamic_cast<QmMachineStanza*>(found);
  if (stanza == nullptr && found != nullptr) found->rel_ref("Master::local_stanza");
  return stanza;
}

// With -t the log stays on standard error: no file name, so the frame's log goes there.
void Master::form_logfilename(string& name) {
  name = "";
  if (terminal_) return;
  if (QmMachineStanza* stanza = local_stanza()) {
    // Copied out while the reference is held, since the stanza may be freed once it is given back.
    name = stanza->daemon(QM_MASTER).log;
    stanza->rel_ref("Master::form_logfilename");
  }
}

string Master::get_debugflags() {
  string flags;
  if (QmMachineStanza* stanza = local_stanza()) {
    flags = stanza->daemon(QM_MASTER).debug;
    stanza->rel_ref("Master::get_debugflags");
  }
  return flags;
}

long long Master::get_max_log_size() {
  long long size = 0;
  if (QmMachineStanza* stanza = local_stanza()) {
    size = stanza->daemon(QM_MASTER).max_log;
    stanza->rel_ref("Master::get_max_log_size");
  }
  return size;
}

int Master::get_trunc_on_open() {
  int truncate = 0;
  if (QmMachineStanza* stanza = local_stanza()) {
    truncate = stanza->daemon(QM_MASTER).trunc_on_open;
    stanza->rel_ref("Master::get_trunc_on_open");
  }
  return truncate;
}

// --- Start ------------------------------------------------------------------------------------

extern char** environ;

int Master::main(int argc, char** argv) {
  // Either id being 0 is enough: a set-user-id start by user 500 has real id 500 and effective id
  // 0 and passes, while a plain start by that user is refused.
  if (getuid() != 0 && geteuid() != 0) {
    fprintf(stderr, "The %s binary must be owned by root and have its set-user-id bit set.\n", masterName);
    string record;
    dprintfToBuf(record, D_NOHEADER, "%s owner must be root, and set-user-id bit set. Exiting.",
                 argc > 0 && argv[0] != nullptr ? argv[0] : masterName);
    TarnixErrorLog(kStartErrorId, kErrorLogSource, record.chars());
    exit(1);
  }
  // Started set-user-id by another user: nothing of the caller's environment is trusted, not
  // even where the configuration is (the default one is read).
  if (getuid() != 0) {
    // Static because environ goes on pointing at the array after this block has ended.
    static char* only_path[] = {const_cast<char*>(DefaultPath), nullptr};
    environ = only_path;
  }
  NetProcess::main(argc, argv);
  return 0;
}

// The new reference is taken before the old one is dropped, so passing the printer already held
// cannot free it. Null just lets go of the current one.
void Master::keep_terminal_printer(Printer* printer) {
  if (printer != nullptr) printer->get_ref();
  Printer* old = terminal_printer_;
  terminal_printer_ = printer;
  if (old != nullptr) old->rel_ref();
}

void Master::initialize(int argc, char** argv) {
  // Until the log opens, the master's lines go to the invoking terminal.
  QmPrinter* start_printer = terminal_printer_on(new PrinterToStderr);
  Printer::setDefPrinter(start_printer);
  // A second hold beside the default printer's, so that start_printer outlives a change of the
  // default.
  keep_terminal_printer(start_printer);
  dprintfx(D_FULLDEBUG, 0, "Entering Master::initialize\n");
  base_name_ = base_name(argc > 0 ? argv[0] : masterName);
  // Allows five words after the program name; -C and its directory take two of them, as in "-C dir
  // -f -n -q".
  if (argc > 6) return usage();
  // -C and -t would let a caller who is not root choose what root reads or where it writes.
  int privileged = getuid() == 0;
  int foreground = 0;
  const char* directory = nullptr;
  drain_ = 0;
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (word[0] != '-') return usage();
    // Only the letter after the dash counts: "-foo" is read as -f, and a lone "-" ends in the
    // default case.
    switch (word[1]) {
      case 'C':
        if (i + 1 >= argc || !privileged) return usage();
        // Steps over the directory, so the loop does not take it for an option.
        directory = argv[++i];
        break;
      case 'V':
        ++version_report_;
        break;
      case 'd':
        drain_ = 1;
        break;
      case 'f':
        ++foreground;
        break;
      case 'n':
        // Together with -r this makes write_to_stderr return at once, without a report or a check
        // for running daemons.
        ++no_start_;
        break;
      case 'q':
        quietmode = 1;
        break;
      case 'r':
        ++restarted_;
        break;
      case 't':
        if (!privileged) return usage();
        ++terminal_;
        break;
      case 'v': {
        // The version is the answer asked for, so it goes to standard output. The process ends
        // here, before the frame is initialized.
        QmPrinter* out = terminal_printer_on(new PrinterToStdout);
        Printer::setDefPrinter(out);
        keep_terminal_printer(out);
        print_version_line(base_name_.chars());
        return exit(0);
      }
      default:
        return usage();
    }
  }
  // The frame keeps the program's path and name, the foreground count and the -C directory. Its
  // option parser stores them; the master hands it only those, already checked.
  std::vector<char*> frame_words = {argc > 0 ? argv[0] : const_cast<char*>(masterName)};
  // The frame gets its words in a fixed order whatever the caller's: "-C /etc/q -q -f" becomes the
  // name, "-f", "-C" and "/etc/q", a count of 4.
  for (int i = 0; i < foreground; ++i) frame_words.push_back(const_cast<char*>("-f"));
  if (directory != nullptr) {
    frame_words.push_back(const_cast<char*>("-C"));
    frame_words.push_back(const_cast<char*>(directory));
  }
  // Closes the list as argv requires; the count passed on leaves this entry out.
  frame_words.push_back(nullptr);
  NetProcess::initialize(static_cast<int>(frame_words.size()) - 1, frame_words.data());
  register_master_commands(commandTable());
  dprintfx(D_FULLDEBUG, 0, "Leaving Master::initialize\n");
}

// Does not return, so "return usage()" in initialize ends the process with status 1. The text is
// written straight to stderr and does not depend on the default printer.
void Master::usage() {
  string text;
  dprintfToBuf(text, kMessage, 21, 4, "Usage: %s [-f] [-n] [-t] [-d] [-q] [-v] [-V]\n",
               base_name_.length() > 0 ? base_name_.chars() : masterName);
  fputs(text.chars(), stderr);
  exit(1);
}

void Master::init_printer(int) {
  if (!report_done_) {
    // Set before the report is given, so a later call, such as one after a reconfiguration, goes
    // straight to the log printer.
    report_done_ = 1;
    write_to_stderr();
  }
  // The log printer; with -t its log is standard error (form_logfilename).
  NetProcess::init_printer(4);
  // Done only after the log printer is set up, and only for the first configuration. With -t
  // standard error is the log itself and must stay open.
  if (!terminal_ && QmConfig::global_config_count == 1 && to_dev_null(2) != 0) {
    int error = errno;
    dprintfx(D_ALWAYS, 0, "Unable to open /dev/null (errno = %d) to re-direct stderr. Continuing.\n", error);
  }
  keep_terminal_printer(nullptr);
}

// Tests by trying to bind the port: only "address in use" counts as running. Any other failure,
// even having no socket to test with, counts as not running, so it does not block the start.
int Master::daemon_running(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int one = 1;
  // Without this, old connections to the port in TIME_WAIT could make bind fail; on Linux a
  // listening socket still makes it fail.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  int taken = bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
  close(fd);
  return taken;
}

// Call it once for each daemon found and then with "final", which prints the closing line and
// exits with status 1. The heading appears on the first call only.
void Master::give_startup_errors(const char* name) {
  static int first = 1;
  if (first) {
    first = 0;
    dprintfx(kMessage, 0, 21, 5, "Quarrymill is already running on this machine.\n");
    dprintfx(kMessage, 0, 21, 6, "The following daemons must be killed before startup can continue:\n");
  }
  if (strcmp(name, "final") == 0) {
    dprintfx(kMessage, 0, 21, 7, "Quarrymill not started.\n");
    exit(1);
  }
  dprintfx(D_ALWAYS | D_NOHEADER, 0, "\t%s\n", name);
}

void Master::write_to_stderr() {
  if (reconfig_count_ != 0 || restarted_ || no_start_) return;
  string central_manager;
  if (QmConfig::this_cluster != nullptr && QmConfig::this_cluster->central_manager_list().size() > 0) {
    central_manager = QmConfig::this_cluster->central_manager_list()[0];
  }
  if (central_manager.length() == 0) {
    dprintfx(D_ALWAYS, 0, "Cannot get name of Primary Central Manager. Cannot continue.\n");
    sigShutdown(1);
  }
  QmPrinter* error_printer = terminal_printer_on(new PrinterToStderr);
  QmPrinter* output_printer = terminal_printer_on(new PrinterToStdout);
  // The default printer is changed several times below, so this extra reference keeps
  // output_printer usable for the banner. Each return after this point must give it back.
  output_printer->get_ref();
  Printer::setDefPrinter(output_printer);
  keep_terminal_printer(error_printer);
  // Does not come back: version_report ends the process itself, so -V never starts a daemon.
  if (version_report_) version_report(error_printer);
  Printer::setDefPrinter(error_printer);
  SimpleVector<int> wanted(0, 5);
  int verdict = validateRunnableDaemons(wanted);
  // Below 0 ends the master, 0 goes on with a notice, and above 0 goes on without one.
  if (verdict < 0) {
    dprintfx(D_ALWAYS, 0, "Quarrymill will be terminated.\n");
    sigShutdown(1);
    output_printer->rel_ref();
    return;
  }
  if (verdict == 0) dprintfx(D_ALWAYS, 0, "Quarrymill will be not be terminated.\n");

  set_daemon_port_numbers();
  daemon_running_ = 0;
  struct DaemonPortName {
    NetSettings::DaemonPort port;
    const char* name;
  };
  static const DaemonPortName ports[] = {{NetSettings::STARTD_STREAM_PORT, "Qmill_startd"},
                                         {NetSettings::CENTRAL_MANAGER_STREAM_PORT, "Qmill_negotiator"},
                                         {NetSettings::SCHEDD_STREAM_PORT, "Qmill_schedd"},
                                         {NetSettings::MASTER_STREAM_PORT, "Qmill_master"}};
  // All the ports are tried before the process ends, so the user sees the full list of daemons to
  // stop and not just the first.
  for (const DaemonPortName& entry : ports) {
    if (!daemon_running(NetSettings::port(entry.port))) continue;
    daemon_running_ = 1;
    give_startup_errors(entry.name);
  }
  if (daemon_running_) give_startup_errors("final");

  Printer::setDefPrinter(output_printer);
  // -q drops only these two lines; errors still reach the terminal.
  if (!quietmode) {
    print_version_line(base_name_.chars());
    dprintfx(kMessage, 0, 21, 1, "CentralManager = %s\n", central_manager.chars());
  }
  Printer::setDefPrinter(error_printer);
  output_printer->rel_ref();

  // Detached from the terminal's input and output; standard error stays until the log printer.
  if (to_dev_null(0) != 0) {
    fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdin. Continuing.\n", errno);
  }
  if (to_dev_null(1) != 0) {
    fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdout. Continuing.\n", errno);
  }

  // A machine without a stanza counts as one that starts its daemons.
  int start_daemons = 1;
  if (QmMachineStanza* stanza = local_stanza()) {
    start_daemons = stanza->start_daemons();
    stanza->rel_ref("Master::write_to_stderr");
  }
  if (!start_daemons) {
    TarnixErrorLog(kStartDaemonsErrorId, kErrorLogSource, "START_DAEMONS flag was set to False. Exiting.");
    dprintfx(D_ALWAYS, 0, "START_DAEMONS flag was set to False.  Exiting.\n");
    exit(1);
  }
}

void Master::version_report(Printer* error_printer) {
  dprintfx(kMessage, 0, 21, 2, "***********************************************\n");
  dprintfx(kMessage, 0, 21, 3, "%s\n", localHostName().chars());
  print_version_line(base_name_.chars());
  QmMachineStanza* stanza = local_stanza();
  // Covers only the daemon programs; unsetEuid comes before the commands in the BIN directory are
  // run.
  setEuid(0);
  struct DaemonKeyword {
    QmDaemon which;
    const char* keyword;
  };
  static const DaemonKeyword daemons[] = {{QM_KBDD, "KBDD"},
                                          {QM_NEGOTIATOR, "NEGOTIATOR"},
                                          {QM_SCHEDD, "SCHEDD"},
                                          {QM_STARTD, "STARTD"},
                                          {QM_STARTER, "STARTER"}};
  for (const DaemonKeyword& daemon : daemons) {
    // Without a stanza the path is empty, and run_version_of then prints a line with the keyword.
    run_version_of(stanza != nullptr ? stanza->daemon(daemon.which).program : string(), daemon.keyword);
  }
  unsetEuid();
  commands_directory_ = stanza != nullptr ? stanza->bin() : string();
  if (stanza != nullptr) stanza->rel_ref("Master::version_report");
  if (commands_directory_.length() == 0) {
    // The default printer is the standard output one during this report, so the error is sent to
    // standard error explicitly.
    Printer::setDefPrinter(error_printer);
    dprintfx(D_ALWAYS, 0, "BIN not specified in config file; version option cannot complete.\n");
    exit(1);
  }
  // A BIN of "/opt/q/bin" gives "/opt/q/bin/qmq" and so on.
  for (const char* command : kCommands) run_version_of(commands_directory_ + "/" + command);
  exit(0);
  _exit(0);
}

void Master::startThreads() {
  const char* signature = "virtual void Master::startThreads()";
  listening_count = new Semaphore(1, 0);
  // Two read holds, one for each listener started below. They are taken before the threads exist,
  // so a fast listener finds its hold to give back in handleOpenReturn.
  listening_count->pr();
  listening_count->pr();
  dprintfx(D_LOCKING, 0,
           "LOCK: (%s) Initialized lock listening_count as held for read by %d readers.  Current state is %s, %d "
           "shared locks\n",
           signature, 2, listening_count->internal()->state(), listening_count->internal()->reader_count());
  startStreamConnectionThread();
  startDgramConnectionThread();
  // Both listeners have tried their sockets once this is granted.
  TracedLock::lock_write(*listening_count, "listening_count", signature);
  // Given back at once: the write lock serves only as a place to wait, and it protects no data
  // here.
  TracedLock::unlock(*listening_count, "listening_count", signature);
  if (cm_state_ == CM_ACTIVE) schedd_host_timer_.update_interval(ScheddHostTimer::kFirstInterval);
  moveDaemons();
  Thread::synchronize();
  // The interval was armed before the daemons were moved; this wakes the timer now that they have
  // been, without waiting for the interval to run out.
  if (cm_state_ == CM_ACTIVE) schedd_host_timer_.wakeup();
  // If the start has already turned into a shutdown, the invoker is not told that it succeeded.
  if (!shuttingDown()) release_invoker();
}

void Master::handleOpenReturn(int rc) {
  // The hold goes back even when the open failed, or startThreads would wait for ever. The count
  // is checked because a call after both holds are gone has none to return.
  if (listening_count != nullptr && listening_count->internal()->reader_count() > 0) listening_count->v();
  if (rc != 0) sigShutdown(1);
}

void Master::release_invoker() {
  int fd = invoker_release_fd;
  if (fd < 0) return;
  // Cleared before the write, so a second call does nothing and cannot write to a descriptor
  // number that has since been reused.
  invoker_release_fd = -1;
  char byte = 1;
  // Only an interrupted write is tried again; after any other error the descriptor is simply
  // closed.
  while (write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
  close(fd);
}
