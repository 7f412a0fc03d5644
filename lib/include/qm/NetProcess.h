// The daemon frame: NetProcess and QmNetProcess, the base of every daemon object.
//
// A daemon's main makes its one daemon object (a QmNetProcess) and calls NetProcess::main, which
// drives the virtual operations below in this order:
//   the process reaper (and with it the signal thread, before any other thread), SIGPIPE
//   ignored, a read hold of SemaphoreConfig and the control lock taken, the process's sender
//   kind set (transactionOrigin), init_userid, initialize(argc, argv), theConfig =
//   allocateConfig(), config() (entered and left holding the configuration for reading; each
//   daemon's config reads the configuration files by calling init_params under the write
//   hold), init_printer(4) and init_log() (lines logged before the log opens wait in the early
//   buffer and open the log file), do_sec_setup() (munged must answer), set_sigs(),
//   startThreads(), listen(); then the daemon serves its listeners until it ends through exit(),
//   usually after shutdown().
//
// Operations are listed in slot order with the default the frame supplies. "Daemon" marks those
// every daemon object supplies itself (pure here).
//
// Signals: registerSignal(n) routes n to the signal thread, which runs the matching handleSig*
// holding the control lock and a configuration read hold, never in signal context.
//
// Ownership: the frame owns its command table, the listeners it makes itself, its log printer
// (one reference), the queues to the central manager and one reference on the local machine.
// Listeners passed in by the daemon (startStreamConnectionThread(InetListenInfo*)) stay the
// daemon's; the frame stops them at shutdown.
//
// Locks, in the order they may be taken: the control lock (held by daemon code), the effective
// user lock (setEuid to unsetEuid; waiting for it gives up the control lock), the frame's state
// mutex (guards the stored directories, the central manager, the queues, the listeners, the
// local machine, the flags that 111 and 112 set and the process's user name; the only call made
// while it is held sets the default printer), then the printers' locks (qm/Printer.h). The
// frame's own threads follow the same order.
#ifndef QM_NETPROCESS_H
#define QM_NETPROCESS_H

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <vector>

#include "qm/CmdParms.h"
#include "qm/CommandTable.h"
#include "qm/ListenInfo.h"
#include "qm/String.h"

class GangSchedulingMatrix;
class InboundProtocol;
class LocalMailer;
class Machine;
class MachineQueue;
class NetRecordStream;
class OutboundTransAction;
class QmConfig;
class QmPrinter;
class QmStream;
class QmSwitchAdapter;
class Socket;
class Step;

class NetProcess {
 public:
  // The usage text of the frame's options.
  static constexpr const char* kUsage = "Usage: %s [-f] [-v] [-c directory] [-C directory] [-d]\n";
  // The codes every daemon serves (initCommandTable), each daemon-only.
  static constexpr int kLogControlCode = 111;
  static constexpr int kSaveLogsCode = 112;
  static constexpr int kInProtocolResetCode = 36;

  virtual ~NetProcess();
  NetProcess(const NetProcess&) = delete;
  NetProcess& operator=(const NetProcess&) = delete;

  // --- The virtual operations, in slot order --------------------------------------------------
  // The frame's order of calls (above); never returns while the daemon runs.
  virtual int main(int argc, char** argv);
  // What main does before do_sec_setup: from the reaper's start to init_log. Main's first half;
  // the fuzz targets of the daemons' transactions start a daemon object this far.
  void start_up(int argc, char** argv);
  // Serve the listener: each accepted connection (datagram) is served on a thread of its own
  // through the command table. 0, or -1 when the socket could not be opened (logged).
  virtual int acceptStreamConnection(InetListenInfo* listener);
  virtual int acceptUnixConnection(UnixListenInfo* listener);
  // The stream listener and, when netprocessUnixPath() names one, the Unix-domain listener.
  virtual void startThreads();
  virtual void listen() {}
  // Flushes the log and ends the process with the status (never returns).
  virtual void exit(int status);
  // Options: -f (foreground count), -c dir (communication directory), -C dir (the directory
  // setting), -d (drain count), -v (the version line on standard output, then exit 0, as the
  // master's version report asks of every daemon); anything else, or -c/-C without a value, calls
  // usage(). Then initCommandTable().
  virtual void initialize(int argc, char** argv);
  virtual void config() = 0;    // daemon
  virtual void set_sigs() = 0;  // daemon
  // kUsage with the program's base name on standard error, then exit(1).
  virtual void usage();
  // 1 when the listener's identity check vouched for the stream's peer, else 0.
  virtual int validate(QmStream& stream, Socket* socket);
  // No protocol needs recovering in this edition: 0.
  virtual int protocol_recovery(NetRecordStream& stream, InboundProtocol& protocol);
  virtual const char* netprocessService();  // "qmnetprocess"
  virtual int netprocessStreamPort();       // 0
  virtual int netprocessDgramPort() { return 0; }
  virtual const char* netprocessUnixPath();  // null: no Unix-domain listener
  virtual const char* netprocessUnixDgramPath() { return nullptr; }
  virtual const char* myName() = 0;  // daemon
  virtual const char* myDebugName();  // "qmnetprocess_debug"
  virtual void handleOpenReturn(int rc) { (void)rc; }
  // The base rows of every daemon: 111, 112 and 36, all daemon-only.
  virtual void initCommandTable();
  // Makes the log printer (waiting for its log) the default printer; the argument is not used.
  virtual void init_printer(int kind);
  // The log file; empty (the default) logs to standard error.
  virtual void form_logfilename(string& name);
  virtual string get_debugflags();  // "D_ALWAYS"
  virtual long long get_max_log_size();  // 65536
  virtual int get_trunc_on_open();  // 0
  // Opens the log of form_logfilename with the settings above: 0, or -1 (logged; the log then
  // goes to standard error).
  virtual int init_log();
  // Store the machine's SPOOL and EXECUTE directories (spoolDirectory(), executeDirectory()),
  // which must be directories: 0, or -1 (logged).
  virtual int init_spool();
  virtual int init_execute();
  // 0 when the path exists, carries every bit of mode and, unless owner is (unsigned)-1, is
  // owned by that uid; -1 (logged) otherwise.
  virtual int check_path_permissions(const string& path, unsigned mode, unsigned owner);
  // The name of the process's (effective) user, kept for getProcessUidName().
  virtual void init_userid();
  virtual void reinit_userid();
  // The accounting flags of the configuration (ACCT; accountingFlags()).
  virtual void init_accounting();
  // The central manager: the first of CENTRAL_MANAGER_LIST until cmChange names another.
  virtual void init_cm();
  // Ends the run of failed exchanges with the central manager (see cmRecovery); a new central
  // manager (cmChange) and a 66 sent (report_cm_timeout) end it too.
  virtual void init_cm_recovery();
  // The library's one reading of the configuration files: a new snapshot swapped in (the
  // caller holds SemaphoreConfig for writing), then do_init_params(). 0, or -1 when the files
  // could not be read (logged; the snapshot in force stays; without any, the daemon exits 1).
  virtual int init_params();
  // Applies the configuration in force: the transaction layer's settings (ports through
  // set_daemon_port_numbers, administrators, product user, MUNGE_SOCKET, time-outs, the machines
  // named), the communication directory, init_accounting, the local machine, init_cm and
  // init_queues.
  virtual void do_init_params();
  // The identity start check: without an answering munged the daemon writes one line naming
  // MUNGE_SOCKET's path to standard error and the log, and exits 1.
  virtual void do_sec_setup();
  // The queues to the current central manager's stream and collector ports.
  virtual void init_queues();
  // The daemon port table (NetSettings) from the configuration.
  virtual void set_daemon_port_numbers();
  // Whether the cluster-technology layer loads (qm/Hivecore.h).
  virtual int minHivecoreinstalled();
  // After the first reading of the configuration: the frame's configuration gets its dynamic
  // machine (qm/DynamicMachine.h), whose interfaces come from the layer; when the layer loads the
  // daemon's adapters are dynamic (set_dynamic_adapters).
  void init_dynamic_machine();
  // Hand the transaction to the queue to the current central manager's stream (collector) port;
  // the queue owns it from then on. 1, or 0 when no central manager is known (the transaction
  // is released).
  virtual int queueNegotiator(OutboundTransAction* transaction);
  // The lanes (MachineQueue::setLanes) of the queues to the central manager's stream port: the
  // current one and those made later. 1 until set.
  void setNegotiatorLanes(int lanes);
  virtual int queueCollector(OutboundTransAction* transaction);
  virtual int transactionOrigin() { return 10; }
  // Called after each failed attempt on the queues to the central manager (its stream and
  // collector ports) with the central manager's name and the seconds since the first failure of
  // the run; a delivered transaction ends the run. Nothing by default; a daemon that reports to
  // the central manager calls report_cm_timeout.
  virtual void cmRecovery(string name, int seconds) {
    (void)name;
    (void)seconds;
  }
  // Ends the daemon (log line, shutdown, exit(0)) when its parent process is gone: the parent
  // process id differs from the one at start.
  virtual void check_orphan();
  virtual int statusUpdateAck(int value, Step*) { return value; }
  virtual string getProcessUidName();
  virtual const char* myDCEName() = 0;  // daemon
  virtual void newGangSchedulingMatrix(GangSchedulingMatrix*) {}
  // Logs that the matrix could not be sent.
  virtual void failedToSendGangSchedulingMatrix(long id);
  virtual void cancelGangSchedulingMatrix(long) {}
  // The stored communication directory; when it is empty it is first copied from the
  // configured one (COMM of the local machine).
  virtual string commDirectory();
  virtual void adapterFailure(QmSwitchAdapter*) {}
  virtual void adapterRecovery(QmSwitchAdapter*) {}
  // A new, empty QmConfig.
  virtual QmConfig* allocateConfig();
  virtual void set_reconfig_adapters() {}
  virtual int get_reconfig_adapters() { return 0; }
  virtual void clear_reconfig_adapters() {}
  virtual void set_dynamic_adapters() {}
  virtual int get_dynamic_adapters() { return 0; }
  virtual void clear_dynamic_adapters() {}
  virtual int switchTableIndex() { return 0; }
  virtual void sendRemoteMail(string&, string&, string&, string&, string*) {}
  virtual void sendLocalMailAdmin(string&, string&, string&, string&, string&) {}
  virtual void handleSigquit() {}
  virtual void handleSigint() {}
  virtual void handleSigterm() {}
  virtual void handleSighup() {}
  virtual void handleSigtstp() {}
  virtual void handleSigusr1() {}
  virtual void handleSigusr2() {}
  virtual void handleSigcont() {}
  virtual void handleSigpipe() {}

  // --- Listeners --------------------------------------------------------------------------------
  // Each makes its listener (netprocessStreamPort, netprocessUnixPath, netprocessUnixDgramPath,
  // netprocessDgramPort), serves it, calls handleOpenReturn(rc) once it has tried its socket and
  // answers rc (0, or -1).
  int startStreamConnectionThread();
  // The daemon's own listener (the central manager's collector), stopped at shutdown.
  int startStreamConnectionThread(InetListenInfo* listener);
  int startUnixConnectionThread();
  int startUnixDgramConnectThread();
  int startDgramConnectionThread();
  // The port the frame's stream listener holds (an ephemeral one once bound), 0 without one.
  int streamListenerPort();
  // Codes that the Unix stream listener restricts beyond the process's set (not owned; set before
  // startThreads, kept for the process's life). Null: none.
  void setUnixStreamCodes(const DaemonOnlyCodes* codes) { unix_stream_codes_ = codes; }

  // --- Central-manager recovery ----------------------------------------------------------------
  // Seconds of silence of the central manager after which a daemon tells its master:
  // CENTRAL_MANAGER_HEARTBEAT_INTERVAL x CENTRAL_MANAGER_TIMEOUT (1800 without configuration).
  int cmRecoveryThreshold();
  // When seconds is above the threshold: "cmRecovery: CM ... timed out after ... seconds.", 66
  // with the name to the local master, and the run ends. 1 when the 66 was queued, else 0.
  int report_cm_timeout(const string& name, int seconds);
  // The outcome of one attempt on a queue to the current central manager (the queues' observer
  // passes on only those).
  static void cm_exchange_outcome(void* frame, int delivered);

  // --- The effective user -----------------------------------------------------------------------
  // Process-wide changes of the effective uid, serialised: setEuid takes the library's lock and
  // holds it until unsetEuid, which puts the effective uid of the setEuid back. Not nested. 0, or
  // -1 when seteuid failed (logged; the lock is held all the same until unsetEuid).
  static int setEuid(uid_t uid);
  static int unsetEuid();

  // --- What the frame keeps ---------------------------------------------------------------------
  const string& programPath() const { return program_path_; }
  const string& programName() const { return program_name_; }
  int foregroundCount() const { return foreground_; }
  int drainCount() const { return drain_; }
  // The -C directory.
  string directorySetting();
  // For a daemon that reads its own command line: what the default initialize would store. The
  // program path also sets the program name (the text after its last "/"). Called by initialize,
  // before any thread of the daemon runs.
  void setProgramPath(const string& path);
  void setForegroundCount(int count) { foreground_ = count; }
  void setDrainCount(int count) { drain_ = count; }
  void setDirectorySetting(const string& directory);
  void setCommDirectory(const string& directory);
  // The frame's mode word: 0 for the daemons; 1 for a program of which any number of copies may
  // run at once, whose stream listener (startStreamConnectionThread()) takes an ephemeral port
  // whatever netprocessStreamPort answers.
  int frameMode() const { return frame_mode_; }
  void setFrameMode(int mode) { frame_mode_ = mode; }
  // 1 for a command on the frame (QmNetProcess(3)): init_printer and init_log leave the printers
  // the program made as they are, so there is no log file and every line goes through them.
  int commandOnFrame() const { return command_on_frame_; }
  string spoolDirectory();
  string executeDirectory();
  int accountingFlags();
  // The host name of this machine (one library call) and its machine object (no reference for
  // the caller; null before the first init_params).
  string localHostName();
  Machine* localMachine();
  string currentCentralManager();
  // Later transactions of queueNegotiator and queueCollector go to this central manager.
  void cmChange(const string& name);
  CommandTable& commandTable() { return command_table_; }
  // The log file the frame opened (empty: standard error).
  string logFile();
  // 111: the daemon's log lines on (1) or off (0); 112: the save-logs flag, which starts as
  // SAVELOGS of the first configuration read.
  void setLogging(int on);
  int loggingOn();
  // 1 once the frame has made its log printer (init_printer), else 0.
  int hasLogPrinter();
  void setSaveLogs(int on);
  int saveLogs();

 protected:
  NetProcess();

  // Stops every listener the frame started (or was given); on a thread inside a transaction the
  // stops run on a thread of their own, since they wait for that transaction.
  void stopListeners();
  void setCommandOnFrame() { command_on_frame_ = 1; }

 private:
  void serve_listener(ListenInfo* listener, int owned);
  MachineQueue* central_manager_queue(int collector, string& host);
  void note_cm_exchange(int delivered);

  string program_path_;
  string program_name_;
  int foreground_ = 0;
  int drain_ = 0;
  int frame_mode_ = 0;        // set by initialize, before any thread of the program runs
  int command_on_frame_ = 0;  // set by the constructor
  pid_t start_parent_ = 0;
  CommandTable command_table_;
  const DaemonOnlyCodes* unix_stream_codes_ = nullptr;  // set before the listeners start
  QmPrinter* printer_ = nullptr;

  std::mutex state_mutex_;  // guards what follows
  string directory_setting_;
  string comm_directory_;
  string configured_comm_directory_;
  string spool_directory_;
  string execute_directory_;
  string process_user_;
  string log_file_;
  string central_manager_;
  int central_manager_changed_ = 0;
  int accounting_flags_ = 0;
  int logging_on_ = 1;
  int save_logs_ = 1;
  int save_logs_configured_ = 0;  // save_logs_ has taken SAVELOGS
  Machine* local_machine_ = nullptr;
  MachineQueue* negotiator_queue_ = nullptr;
  MachineQueue* collector_queue_ = nullptr;
  string queue_host_;
  int negotiator_queue_port_ = 0;
  int negotiator_lanes_ = 1;
  int collector_queue_port_ = 0;
  InetListenInfo* stream_listener_ = nullptr;
  std::mutex cm_recovery_mutex_;  // guards cm_failures_since_
  time_t cm_failures_since_ = 0;  // the first failure of the run, 0 without one
  std::vector<std::unique_ptr<ListenInfo>> owned_listeners_;
  std::vector<ListenInfo*> listeners_;
};

class QmNetProcess : public NetProcess {
 public:
  // The daemon object and its configuration object (null without configuration).
  static QmNetProcess* theQmNetProcess;
  static QmConfig* theConfig;

  // The constructor's argument of a command built on the frame (the purge tool).
  static constexpr int kCommandOnFrame = 3;
  // daemon: 1 for a daemon object (every daemon passes 1); kCommandOnFrame for a command on the
  // frame (see commandOnFrame).
  explicit QmNetProcess(int daemon = 1);
  ~QmNetProcess() override;

  int isDaemon() const { return daemon_; }

  // Routes the signal to its handleSig* (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2);
  // SIGPIPE is ignored. 0, or -1 (logged) for a signal the signal thread cannot take.
  int registerSignal(int signo);
  // Stops the listeners and returns; the caller ends the process (exit(0) for a requested stop,
  // exit(status) with the failure's status otherwise).
  void shutdown();
  // Mails the text to every QMILL_ADMIN entry.
  void sendMailToAdmin(const string& text);
  // What a daemon learns of a request relayed from another cluster after it answered it goes to
  // the request's return address (qm/CmdParms.h RemoteCmdParms): a QmReturnCmdParms with the
  // kinds, the request's code, its result and the message, as transaction kCmdReturnDataCode to
  // the first of this cluster's outbound schedds, whose relay sends it on to the requester's
  // cluster (ReturnData.cpp). A null address sends nothing; without a multicluster or an
  // outbound schedd the text is logged and dropped. Resent up to 5 times, then dropped with its
  // line. Any thread; queued, never waited for.
  static void sendCmdReturnData(RemoteCmdParms* address, ReturnCmdType return_type, DataType data_type, int code,
                                int rc, const string& text);
  // The record as kCmdReturnDataCode to the schedd of the host (a relay forwarding it within its
  // cluster): 1 when it was queued.
  static int queueCmdReturnData(const string& host, QmReturnCmdParms* parms);
  // Appends the last lines of the daemon's log to the mail, read in-process: the number of lines
  // appended, or -1 when the daemon logs to standard error or the log cannot be read.
  int tailLogIntoMail(LocalMailer& mailer, int lines);

 private:
  int daemon_;
};

#endif
