// Master: the master daemon's process object, one per process (Master::theMaster).
//
// The master runs as root on every machine of the cluster and is the first daemon started there.
// Its object is a daemon on the frame (QmNetProcess): the frame's main drives initialize (options),
// config (environment and configuration), init_printer (the start-up report on the invoking
// terminal), set_sigs and startThreads (the TCP and UDP master listeners), then serves them.
//
// Start in the background (QM_Master.cpp): unless the first argument is -f the program forks; the
// invoking process waits on a pipe until the master releases it (release_invoker, once its
// listeners are open) and then exits 0, or, when the master ends first, exits with the master's
// status. A master that re-executes itself (restart_master) starts again that way with "-r".
//
// Ending: sigShutdown asks for the orderly shutdown on a thread of its own (requested stops end
// with 0, failures with 1); exit(code) ends at once without stopping the daemons. The first of
// them to set the shutting-down flag decides the exit code.
//
// Ownership: the master owns the central-manager list (cmr_list) and its names, the
// listening_count semaphore and its start-up printers. The daemon table holds one reference on
// each present daemon object.
//
// Locks, in the order they may be taken: shutting_down_lock (the shutting-down flag and the exit
// code), daemon_list_lock (the daemon table; always taken for reading), kept_orders_mutex_ (the
// orders kept for daemons the table does not hold, and the placing of a daemon in the table), a
// daemon's own lock.
// The settings copied from the configuration (the paths, the counts, the intervals, the
// central-manager list, the role and the state) are written by init_params under the
// configuration write hold (SemaphoreConfig) and read under a read hold.
#ifndef QM_MASTER_MASTER_H
#define QM_MASTER_MASTER_H

#include <ctime>
#include <mutex>

#include "CMRTimer.h"
#include "RestartTimer.h"
#include "ScheddList.h"
#include "qm/NetProcess.h"
#include "qm/Semaphore.h"
#include "qm/String.h"
#include "util/SimpleVector.h"

class DaemonProcess;
template <class T>
class UiList;
class FileSystemIntervalTimer;
class LocalMailer;
class CtlParms;
class Machine;
class OutboundTransAction;
class Printer;
class QmMachineStanza;

// Set by -q: the start-up report prints neither the version line nor the central manager.
extern int quietmode;
// The PATH entry the master's environment gains when it has none, and the whole environment of
// a master whose real user is not root.
extern const char DefaultPath[];

// One machine of the configured central-manager list.
struct CMRentry {
  char* name;             // owned copy (strdup)
  time_t last_heartbeat;  // when a heartbeat or announcement from it was last taken into account
  int alive;              // 1 alive, 0 counted as down
};

class Master : public QmNetProcess {
 public:
  // The daemon table's slots.
  enum daemon_index { CM_DAEMON = 0, SCHEDD_DAEMON = 1, STARTD_DAEMON = 2, KBDD_DAEMON = 3, GSMONITOR_DAEMON = 4 };
  static constexpr int kDaemonKinds = 5;
  // The central-manager state.
  enum { CM_NONE = 0, CM_STANDBY = 1, CM_ACTIVE = 2 };
  // Role marks: this machine heads the central-manager list; this machine is an alternate.
  static constexpr int kPrimaryRole = 0x01;
  static constexpr int kAlternateRole = 0x80;
  static constexpr int kMaxRestartsPerHour = 120;

  static Master* theMaster;
  // 1 unless the first argument was -f.
  static int background;
  // The write end of the pipe the invoking process waits on; -1 when nobody waits.
  static int invoker_release_fd;

  Master();
  ~Master() override;

  // --- Frame slots ----------------------------------------------------------------------------
  // The root check, then the frame's main; a real user other than root leaves the master the
  // environment DefaultPath alone.
  int main(int argc, char** argv) override;
  void startThreads() override;
  void exit(int code) override;
  void initialize(int argc, char** argv) override;
  void config() override;
  void set_sigs() override;
  void usage() override;
  const char* netprocessService() override;
  int netprocessStreamPort() override;
  int netprocessDgramPort() override;
  const char* myName() override;
  void handleOpenReturn(int rc) override;
  void init_printer(int kind) override;
  void form_logfilename(string& name) override;
  string get_debugflags() override;
  long long get_max_log_size() override;
  int get_trunc_on_open() override;
  int init_params() override;
  int transactionOrigin() override { return 9; }
  const char* myDCEName() override;
  // The communication directory, checked on first use; a directory the daemons cannot use ends
  // the master (mail to the administrators, exit 1).
  string commDirectory() override;
  QmConfig* allocateConfig() override;
  void handleSigquit() override;
  void handleSigint() override;
  void handleSigterm() override;
  void handleSighup() override;

  // --- Start-up -------------------------------------------------------------------------------
  void write_to_stderr();
  // 1 when a daemon holds the TCP port already, else 0.
  static int daemon_running(int port);
  void give_startup_errors(const char* name);
  // Lets the invoking process go (it exits 0); nothing when nobody waits.
  static void release_invoker();

  // --- Configuration --------------------------------------------------------------------------
  void init_environ();
  void run_qmillrc();
  void reconfigCmd();
  void cmr_init();
  void free_cmr_list();

  // --- Supervision of the daemons --------------------------------------------------------------
  // Which daemons this machine wants (1) by daemon_index.
  void runnableDaemons(SimpleVector<int>& wanted);
  // The wanted list, each wanted daemon validated on a temporary object: the combined result.
  int validateRunnableDaemons(SimpleVector<int>& wanted);
  // Applies the wanted list to the table; the objects taken out are appended to stopped.
  int startStopReconfig(SimpleVector<int>& wanted, UiList<DaemonProcess>& stopped);
  // The whole decision: start, stop and SIGHUP the daemons, wait for the stopped, the verdict.
  void moveDaemons();
  // Stops every daemon of the table and waits for each to end.
  void terminateDaemons();
  void decrementRestartCounts();
  // Virtual for the failover tests, whose masters record the starts and stops.
  virtual void startCentralManager();
  virtual void stopCentralManager();
  // Any negative result wins, else any 0, else 1.
  static int combine_results(int combined, int result);
  // The daemon's death as mailed and logged: "died due to signal %d" or "exited with status %d".
  static int died_by_signal(int status) { return status & 0x7f; }
  static int exit_status_of(int status) { return ((status < 0 ? -status : status) >> 8) & 0xff; }
  void obituary(int status, const string& name, const string& log);
  void mail_exceeded_restarts_per_hour(const char* name);
  // Milliseconds a stopped daemon has between SIGTERM and SIGKILL (DAEMON_STOP_TIMEOUT).
  int daemonStopTimeout() const { return daemon_stop_timeout_ms_; }

  // --- File-system monitor (MasterFileSystems.cpp) ----------------------------------------------
  // Replaces the file-system monitors and their timer from the configuration (init_params).
  void start_fs_monitor();
  // The directory of a history file: up to and including its last slash, "." without one, empty
  // for an empty path.
  static string history_directory(const string& path);
  FileSystemIntervalTimer* fileSystemTimer() const { return fs_timer_; }

  // --- Mail -----------------------------------------------------------------------------------
  // Mails every administrator: the subject, the body and, when lines > 0, the last lines of the
  // master log, read in-process.
  void mail_to_admin(const char* subject, const char* body, int lines);

  // --- Ending ---------------------------------------------------------------------------------
  void shutdownCmd();
  // The orderly shutdown on a thread of its own; returns at once. exit_code: 0 for a requested
  // stop, 1 when a failure asks for it. Only the first request counts.
  void sigShutdown(int exit_code = 0);
  // The frame's shutdown, printing disabled, then the process ends with the exit code.
  [[noreturn]] void shutdown();
  int shuttingDown();
  void stopTimers();
  void restart_master();

  // --- Active schedd list (ScheddList.cpp) ----------------------------------------------------
  // Replaces the list; the list takes a reference of each machine and drops the old ones'.
  void setActiveSchedds(SimpleVector<Machine*>& list);
  // The names of the public machines of the list, each call starting one public machine further
  // along; a new vector the caller deletes.
  Vector<string>* getActivePublicSchedds();
  // The names of every machine of the list in list order; a new vector the caller deletes.
  Vector<string>* getActiveSchedds();
  ScheddHostTimer& scheddHostTimer() { return schedd_host_timer_; }
  // Sets up every machine the configuration names from its section (among others its
  // public-schedd flag, schedd_host), making it in the machine table when it is not there yet.
  void set_up_configured_machines();

  // --- Control commands (ControlCommands.cpp) --------------------------------------------------
  // Queues one transaction to a daemon of this machine that the daemon table holds, reading the
  // table under daemon_list_lock (read): the start daemon through the local machine's start-daemon
  // queue, the schedd through its schedd queue, the negotiator through queueNegotiator. The queue
  // owns the transaction from then on; when the table does not hold the daemon the transaction is
  // dropped (released) and 0 answered, else 1.
  int queueToLocalDaemon(int daemon_index, OutboundTransAction* transaction);
  // Orders that find no daemon in the table are kept for it, the latest of a kind winning: a
  // drain, and a switch turned off; the resume or the switch turned on cancels the kept one.
  // place_daemon delivers what is kept when the daemon enters the table. These are their bits.
  enum KeptOrder { KEPT_DRAIN = 1, KEPT_LOGS_OFF = 2, KEPT_SAVELOGS_OFF = 4, KEPT_ACCOUNTING_OFF = 8,
                   KEPT_RESERVATION_ACCOUNTING_OFF = 16 };
  // Hands the order to the daemon the table holds, or keeps (keep 1) or cancels (keep 0) the kept
  // order of that kind and releases the transaction: 1 handed on, else 0.
  int queueOrKeep(int daemon_index, int kept_order, int keep, OutboundTransAction* transaction);
  // The kept orders' bits of a daemon slot.
  int keptOrders(int daemon_index);
  // Drain and resume orders; target bits 2 the start daemon, 1 the schedd. Nothing with -n.
  void sendDrainCommand(int target);
  void sendResumeCommand(int target);
  // Class orders to the start daemon (target 2); nothing when the class list is empty.
  void sendDrainClassCommand(int target, CtlParms* parms);
  void sendResumeClassCommand(int target, CtlParms* parms);
  void sendAcctEventCommand(CtlParms* parms);
  void sendFlushCommand();
  void sendSuspendCommand();

  // --- Switches and the protocol reset (MasterSwitches.cpp) -----------------------------------
  // 111 to the start daemon, the schedd and the negotiator, then the master's own log on or off:
  // 1 when the master's log printed before the call (or there is no log printer), else 0.
  int enableLogs(int on);
  // 112 to the start daemon, the schedd and the negotiator, then the save-logs flag.
  void enableSavelogs(int on);
  // 113 (job accounting) and 145 (reservation accounting) to the schedd.
  void enableAccounting(int on);
  void enableReservationAccounting(int on);
  // The protocol reset (36) with the same name and value to the negotiator, the start daemon and
  // the schedd.
  void reset_protocol(string& name, int value);
  // The save-logs-enabled flag of 121: 1 at start and after every reconfiguration. Read and
  // changed under the control lock.
  int savelogEnabled() const { return savelog_; }
  void setSavelogEnabled(int on) { savelog_ = on; }

  // --- Central-manager announcements (CMNotify.cpp) -------------------------------------------
  // A 67 naming a central manager: an alternate or a machine off the list switches to it (see
  // CMNotify.h). Runs under the configuration write hold.
  void cm_notify(string& name);
  // The frame's central manager, the last known one and Qmill_CM in LOG become the name.
  void changeLastKnownCM(string& name);
  // 67 with the last known central manager to the local start daemon and schedd.
  void sendLocalCMnotifications();
  // 67 to the masters after this machine on the central-manager list, the local daemons, and the
  // masters of the cluster's machines off the list.
  void sendCMnotifications();
  // Entry index becomes the watched one, alive, stamped now.
  void updateCMRentry(int index);

  // --- Central-manager failover (MasterFailover.cpp) ------------------------------------------
  // One stand-by check (the failover timer's): the machines before this one silent for a timeout
  // count as down; a down watched machine moves the watch one entry on, or, when this machine is
  // next, makes it the active central manager. Under the configuration write hold.
  void check_on_cm(long now);
  // This alternate becomes the active central manager: the negotiator started, the change
  // recorded and announced, heartbeats at once, the administrators mailed.
  void enter_CM_state();
  // This active alternate returns to stand-by in favour of entry index, which is told (70).
  void exit_CM_state(int index);
  // 68 by datagram to the master of every machine after this one on the list.
  void send_heartbeats();
  // 69 to the master of every machine of the list, this one's included.
  void send_CM_requests();
  // 68 from a machine of the list: its entry alive and stamped; a machine that was counted as
  // down is taken as announcing itself (cm_notify). Under the configuration write hold.
  void cm_heartbeat(string& name);
  // 70: an active master that has been so for more than one heartbeat interval restarts its
  // negotiator.
  void cm_retiring(const char* name);
  // 69: an active master answers with 67 naming the last known central manager.
  void cm_request(const char* name);
  // 66 from a local daemon that could not reach the named central manager.
  void cm_timeout(string name);
  // The entry of cmr_list that names the machine (Machine::nameCompare), or -1.
  int cmr_index_of(const char* name) const;
  // The clock of the failover code (time(2); the tests' masters set their own).
  virtual time_t currentTime();
  // Hands a transaction to the master of the named machine, by datagram (MASTER_DGRAM_PORT) or
  // by stream; the queue owns it from then on. 1, or 0 when the machine is unknown (the
  // transaction is released). The tests' masters record instead.
  virtual int queue_to_master(const char* machine_name, OutboundTransAction* transaction, int datagram);
  CMRTimer& cmrTimer() { return cmr_timer_; }
  int myIndex() const { return my_index_; }
  int watchedIndex() const { return watched_index_; }
  int cmrCount() const { return cmr_count_; }
  const CMRentry* cmrList() const { return cmr_list_; }
  time_t stateChangeTime() const { return state_change_time_; }
  // The configuration's write hold around work, taken from and given back to a read hold, with
  // the lock traces under the caller's signature.
  void with_configuration_written(const char* signature, void (*work)(Master*, void*), void* argument);

  // --- Rules, for the tests and the callers above ---------------------------------------------
  static int capped_restarts_per_hour(int configured);
  // DAEMON_STOP_TIMEOUT (seconds, a heap text or null; freed here) in milliseconds: 120 s when
  // unset or not a positive number.
  static int daemon_stop_timeout_ms(char* configured);
  // Milliseconds between restart-count decrements.
  static int restart_interval_ms(int restarts_per_hour);
  static int heartbeat_interval(int configured);
  // Seconds: the configured number of heartbeat intervals (6 when below 1) times the interval.
  static int central_manager_timeout(int configured, int heartbeat);
  // The failover timer's interval (seconds) for the role; previous when neither.
  static int failover_interval(int primary, int roles, int heartbeat, int timeout, int previous);
  // The environment init_environ makes of env: every entry in order, a PATH entry copied, and
  // DefaultPath appended when there is none. The array and the copies are the caller's.
  static char** master_environment(char* const* env);
  // Why the communication directory cannot serve (the first body line of the mail), or an empty
  // text when it can.
  static string comm_directory_problem(const char* directory);
  // Why the start-up script is not run, or an empty text when it may run.
  static string qmillrc_refusal(const char* path, uid_t product_uid, const char* product_user);
  // The administrators as recipients ("a b "), empty when the first entry is empty.
  static string admin_recipients(const Vector<string>& admins);
  // The mail's body: the text and, when lines > 0, the log's last lines between the two notes.
  static void compose_admin_mail(LocalMailer& mailer, const char* body, int lines, const char* log_path);

  // --- What the master keeps (read under a configuration read hold) ---------------------------
  int centralManagerState() const { return cm_state_; }
  int roleFlags() const { return role_flags_; }
  int isPrimary() const { return primary_; }
  const string& masterProgram() const { return master_program_; }
  const string& masterLog() const { return master_log_; }
  const string& lastKnownCM() const { return last_known_cm_; }
  const string& commandsDirectory() const { return commands_directory_; }
  const string& logDirectory() const { return log_directory_; }
  int restartsPerHour() const { return restarts_per_hour_; }
  int restartInterval() const { return restart_interval_; }
  int failoverInterval() const { return cmr_timer_interval_; }
  int heartbeatInterval() const { return cm_heartbeat_interval_; }
  int centralManagerTimeout() const { return cm_timeout_; }
  int drainFlag() const { return drain_; }
  int noStartFlag() const { return no_start_; }
  int publishObituaries() const { return PublishObituaries; }
  int obituaryLines() const { return obituary_lines_; }
  int reconfigCount() const { return reconfig_count_; }

 protected:
  // Every thread the master starts for itself (the shutdown and the SIGINT restart): 0 or above,
  // or minus an errno.
  virtual int start_master_thread(void (*function)(void*), void* argument, const char* name);
  // Hands an order for a daemon the table holds to that daemon's queue (queueToLocalDaemon
  // calls it under daemon_list_lock); the tests' masters record the orders instead.
  virtual int hand_to_daemon_queue(int daemon_index, OutboundTransAction* transaction);
  // When no thread can take a shutdown over: SIGTERM to every daemon the table holds, then the
  // process ends with status 1.
  [[noreturn]] void end_at_once();

  // Members in the object's order; those of the supervision, the failover timer, the control
  // commands and the schedd list are named here and used by their code.
  int cm_state_ = CM_NONE;
  int cm_timeout_ = 0;             // seconds
  int cm_heartbeat_interval_ = 0;  // seconds
  int reconfig_count_ = 0;
  time_t state_change_time_ = 0;
  SimpleVector<DaemonProcess*> daemon_table_;  // kDaemonKinds slots by daemon_index
  Semaphore daemon_list_lock;
  RestartTimer restart_timer_;
  CMRTimer cmr_timer_;
  FileSystemIntervalTimer* fs_timer_ = nullptr;
  string master_program_;
  string master_log_;
  string last_known_cm_;
  string commands_directory_;
  string log_directory_;
  int cmr_count_ = 0;           // entries of cmr_list
  int cmr_timer_interval_ = 0;  // seconds; 0 leaves the failover timer stopped
  int restart_interval_ = 0;    // milliseconds
  int role_flags_ = 0;
  int Machine_Authenticate = 0;
  int version_report_ = 0;  // -V
  int terminal_ = 0;        // -t
  int no_start_ = 0;        // -n
  int primary_ = 0;
  int PublishObituaries = 0;
  int restarts_per_hour_ = 0;
  int drain_ = 0;  // -d
  int obituary_lines_ = 0;
  int daemon_running_ = 0;
  int my_index_ = 0;       // this machine's entry in cmr_list
  int watched_index_ = 0;  // the entry taken for the active central manager
  CMRentry* cmr_list_ = nullptr;
  int restarted_ = 0;  // -r
  int savelog_ = 1;
  Semaphore* listening_count = nullptr;
  Semaphore shutting_down_lock;
  int shutting_down_ = 0;
  int exit_code_ = 0;
  Semaphore schedd_list_lock;
  SimpleVector<Machine*> schedd_list_;  // the active schedds' machines, one reference each
  int schedd_cursor_ = -1;              // first machine of the last rotation, -1 for none
  std::mutex schedd_cursor_mutex_;      // the cursor, which readers of the list move
  ScheddHostTimer schedd_host_timer_;
  std::mutex kept_orders_mutex_;
  int kept_orders_[kDaemonKinds] = {};  // KeptOrder bits by daemon_index

  // Puts the daemon in its table slot and queues the orders kept for it; the caller holds
  // daemon_list_lock.
  void place_daemon(int daemon_index, DaemonProcess* daemon);

 private:
  friend class DaemonProcess;
  static void startShutdown(void* self);
  static void sigintShutdownRestart(void* self);
  // The stanza of this machine, referenced for the caller (release with rel_ref), or null.
  QmMachineStanza* local_stanza();
  // The report's -V part; ends the process.
  [[noreturn]] void version_report(Printer* error_printer);
  // Checks the communication directory, unless nothing is wanted, before a pass that holds
  // shutting_down_lock.
  void check_comm_directory(SimpleVector<int>& wanted);
  // Logs the refusal's lines (at debug flag 1) and asks for the failure shutdown.
  void refuse(const char* first, const char* second = nullptr, const char* third = nullptr);
  // init_params' checks, step by step.
  void check_environment();
  void check_features(QmMachineStanza* stanza);
  void check_master_files(QmMachineStanza* stanza);
  void check_machine_list();
  void check_administrators();
  void copy_settings(QmMachineStanza* stanza);
  // The configuration re-read under the write hold; entered and left holding a read hold.
  void reread_configuration();
  // Replaces the start-up printer on the terminal (one reference kept), or drops it (null).
  void keep_terminal_printer(Printer* printer);

  string base_name_;  // argument 0 after its last '/'
  Printer* terminal_printer_ = nullptr;  // the start-up printer on the terminal, one reference
  int report_done_ = 0;
  int comm_checked_ = 0;
  int daemon_stop_timeout_ms_ = 120000;
};

#endif
