// Startd: the start daemon's process object, one per process (Startd::theStartd).
//
// The start daemon runs as root on every execute machine, started by the master with -f. Its
// object is a daemon on the frame (QmNetProcess): the frame's main drives initialize (the command
// line and the command table), config (allocation hooks, parameters, start banner, environment),
// init_printer (the daemon log and the starter log), set_sigs and startThreads (the TCP stream
// port, the Unix stream socket and the Unix datagram socket in the communication directory),
// then serves them.
//
// Ownership: the daemon owns starterLogPrinter (one reference) and cpuAffinity.
//
// Locks, in the order they may be taken: shutdown_lock, then the starter table's lock (with the
// starter table). count_lock guards jobStateCounts, bad_adapters_lock badAdapters and
// adapterEventLock the test and set of adapterEventsPending; none of them is held while another is taken.
// shuttingDown and pollCounter are plain words read and written without a lock: shuttingDown goes
// from 0 to 1 once, and a lost update of pollCounter only moves a report by one poll.
// ioErrorHandled and switchTableErrorHandled are atomic: the threads that meet an error set them
// (exchange, so that one of them mails) and a resume clears them. The
// settings copied from the configuration (starterProgram, switchTableErrorAction, machineFactor,
// prestartedStarters) are written by init_params under the configuration write hold
// (SemaphoreConfig) and read under a read hold.
#ifndef QM_STARTD_STARTD_H
#define QM_STARTD_STARTD_H

#include <atomic>
#include <ctime>
#include <string>
#include <vector>

#include "qm/Config.h"
#include "qm/Hivecore.h"
#include "qm/NetProcess.h"
#include "qm/QmError.h"
#include "qm/Semaphore.h"
#include "qm/String.h"
#include "util/UiList.h"
#include "StarterTable.h"
#include "StartdTimers.h"

class DaemonLog;
class Gee;
class QmMachineStanza;
class QmPrinter;
class QmSwitchAdapter;
class StartdStep;
class StartdLinuxCpuAffinity;
class StartdMachine;
struct RusageBlock;
struct timeval;

// The per-thread data of the start daemon, held in the thread record's daemon data.
struct StartdSpecific {
  int cfg_errno = -1;
};

// The stanza object of the start daemon's frame: a QmConfig with one further word, the
// adapter-reconfiguration mark (1 while a reconfiguration for adapter changes runs; such a
// reconfiguration does not post to the prestarter thread). Set and read under the configuration
// write hold.
class QmConfigStart : public QmConfig {
 public:
  QmConfigStart() = default;
  ~QmConfigStart() override {}
  int adapterReconfig = 0;
};

class Startd : public QmNetProcess {
 public:
  static Startd* theStartd;
  // Nonzero while the daemon object exists and shuts down.
  static int daemonShuttingDown() { return theStartd != nullptr && theStartd->shuttingDown; }

  explicit Startd(int daemon);
  ~Startd() override;
  Startd(const Startd&) = delete;
  Startd& operator=(const Startd&) = delete;

  // --- Frame slots ----------------------------------------------------------------------------
  void startThreads() override;
  void initialize(int argc, char** argv) override;
  void config() override;
  void set_sigs() override;
  void usage() override;
  const char* netprocessService() override;
  int netprocessStreamPort() override;
  int netprocessDgramPort() override;
  const char* netprocessUnixPath() override;
  const char* netprocessUnixDgramPath() override;
  const char* myName() override;
  const char* myDebugName() override;
  void init_printer(int kind) override;
  void form_logfilename(string& name) override;
  string get_debugflags() override;
  long long get_max_log_size() override;
  int get_trunc_on_open() override;
  // Reads and checks the parameters; a fatal parameter error is explained to the log and the
  // process ends with status 1, at start and on every reconfiguration alike.
  int init_params() override;
  int transactionOrigin() override;
  const char* myDCEName() override;
  QmConfig* allocateConfig() override;

  // --- The daemon's own operations ------------------------------------------------------------
  // The checks of init_params: 0, or -1 with the fatal error filled in.
  int read_params(QmError& error);
  // Installs the starters' environment (the PATH rule of StartdEnviron.h) and logs the names of
  // its variables.
  static void init_environ();
  // Logs the names of the variables init_environ installed (never their values).
  static void log_environment();
  static int IsAnActiveProcess(int) { return 1; }
  static int check_for_multiple_startd() { return 0; }
  // The running thread's configuration error number (-1 when none is recorded).
  static void cfgErrno(int value);
  static int cfgErrno();

  // The command line is kept by the frame: programPath, programName, foregroundCount (-f),
  // drainCount (-d: the starter table refuses new steps from the start) and directorySetting (-C).
  int prestartedStarters() const { return prestarted_starters_; }

  // --- Members ---------------------------------------------------------------------------------
  Semaphore adapterEventLock{1, 0};
  Semaphore count_lock{1, 0};
  StarterTable starterTable;
  string starterProgram;
  // The "-C" directories of the starters (STARTER_COREDIR for a step's starter, STARTD_COREDIR for
  // a prestarted or recovery starter) and CPU_AFFINITY, copied with starterProgram.
  string starterCoreDir;
  string startdCoreDir;
  string cpuAffinitySetting;
  Gee* gee = nullptr;
  string unixDgramPath;
  string unixStreamPath;
  int pollsPerUpdate = 24;
  int pollCounter = 0;
  // Written by the poll, the subscription and the event threads: atomic.
  std::atomic<int> reconfig_adapters{0};
  std::atomic<int> dynamic_adapters{0};
  float machineFactor = 1.0f;
  string terminatedDir;
  // 1 while the subscription thread runs, and for good once the layer or its session failed;
  // written by the poll and the subscription thread: atomic.
  std::atomic<int> qrtSubscriptionActive{0};
  // Set by the adapter-change callback under adapterEventLock, cleared by the processing thread
  // without it: atomic.
  std::atomic<int> adapterEventsPending{0};
  QmPrinter* starterLogPrinter = nullptr;  // one reference, given back by the destructor
  string switchTableErrorAction;
  Semaphore shutdown_lock{1, 0};
  int shuttingDown = 0;
  int jobStateCounts[6] = {0, 0, 0, 0, 0, 0};
  std::atomic<int> ioErrorHandled{0};
  std::atomic<int> switchTableErrorHandled{0};
  Semaphore bad_adapters_lock{1, 0};
  // The adapters whose switch table could not be unloaded, each holding one reference (given
  // back by the destructor).
  UiList<QmSwitchAdapter> badAdapters;
  StartdLinuxCpuAffinity* cpuAffinity = nullptr;
  // The four timers (StartdTimers.h); stopped by the destructor before any other member goes.
  ContextTimer contextTimer;
  AcctTimer acctTimer;
  LimitTimer limitTimer;
  TerminatedJobTimer terminatedJobTimer;

  // An immediate machine report: the next poll reports, and unless the daemon shuts down the
  // polling timer is woken (once the timers are set) so that the poll runs at once.
  void requestImmediateReport();

  // --- Polling, timers, reconfiguration and shutdown ----------------------------------------
  // (StartdTimers.cpp, StartdPolling.cpp, StartdShutdown.cpp)
  // Reads the timer keywords and sets the four intervals; nothing once the daemon shuts down.
  void init_wakeup_timers();
  // Stops the four timers, then waits until none of their actions runs.
  void cancelAllTimers();
  // One poll: the evaluation, and every pollsPerUpdate-th poll a machine report.
  void updateContext();
  int evaluate_situation();
  // Samples memory and the configuration and queues a machine report (20).
  void update_central_manager();
  // A keyboard-activity notice: stamps the machine and wakes the polling timer.
  void xEvent();
  // Starts the shutdown when the parent process is gone (the parent is process 1).
  void check_orphan() override;
  void handleSighup() override;
  void handleSigint() override;
  void handleSigquit() override;
  void handleSigterm() override;
  // Rereads the configuration (a fatal error ends the process with status 1).
  void reconfig();
  void do_reconfig();
  // The frame's configuration object, null before the frame made one.
  static QmConfigStart* frameConfig();
  // The later-reading branch of the prolog and epilog check: drain on a thread of its own and mail
  // the administrators (kind "job_prolog" or "job_epilog").
  void prologAccessError(const char* kind, const string& path, int number, const char* reason);
  void PrologErrorMail(const char* kind, const char* path);
  // Starts the shutdown on a thread of its own ("Startd::startShutdown").
  void sigShutdown();
  static void startShutdown(void* daemon);
  // The orderly shutdown; ends the process with status 0. A second one returns at once.
  void shutdown();
  // Writes the performance data on the stream (query 82).
  void performanceDataRequest(QmStream& stream);
  // CPU-time scaling by machineFactor.
  int limitsUnFactor(int value);
  void cpuscaleTimeval(struct timeval* time);
  void cpuscaleRusage(RusageBlock* usage);
  // The frame's recovery after a failed exchange with the central manager: above
  // cmRecoveryThreshold seconds, 66 to the local master (report_cm_timeout).
  void cmRecovery(string name, int seconds) override;
  // Drains the daemon: the starter table refuses new steps (the -d option, the drain order).
  static void drainStartd();
  // Counts a step status event by its code (1, 5, 11, 12, 13, 15; others count nothing).
  void incrJobCount(int code);
  // The execute machine (the frame's local machine), or null before the first configuration.
  StartdMachine* startdMachine();
  // 1 when CPU_AFFINITY asks for CPUs reserved per step ("PHYSICAL" or "LOGICAL").
  int reservesCpus() const;
  // After a reading of the configuration: carries the live state of the previous run policy
  // (starters in use, drained marks, step ids) into the new one; a class no longer configured
  // that still runs steps stays, flagged as created (ClassControl.cpp).
  void merge_runpolicy();
  // The configuration time stamps the machine reports (seconds and the microseconds part),
  // renewed at every reading of the configuration and every class drain or resume.
  static void CalculateTime(int* seconds, int* microseconds);
  static int ConfigTimeStamp;
  static int StartdMicroSecTime;

  // Wakes the polling timer unless the machine holds back early polls or the daemon shuts down
  // (pollCounter stays as it is).
  void wakePollUnlessHeld();

  // --- Execute and terminated directories (ExecuteDirectories.cpp) -------------------------------
  // The start-up scan of the execute directory; ends the process with status 1 when the execute
  // or the terminated directory cannot be used. Leftovers are removed as their lstat owner.
  void cleanup_execute_dir();
  // The terminated-directory scan: every status file there older than an hour is rebuilt and its
  // status sent again; other leftovers are removed. An unreadable directory ends the process at
  // start-up; on the hourly run (hourly 1) it is logged and tried again an hour later.
  void check_terminated_dir(int hourly = 0);
  // Whether a status file last modified then is old enough, now, to be rebuilt and resent: more
  // than an hour before.
  static bool terminatedFileIsOld(time_t now, time_t modified);
  // Removes a directory tree, or one file, as the user owner in a child process that drops to
  // that user (the daemon's own effective user never changes). The tree is walked with
  // openat/unlinkat without following a symbolic link; a path that lstat does not show as a real
  // directory is refused. An owner of 0xffffffff (unknown) removes nothing and is logged.
  int cleanup_dir(const char* path, unsigned owner);
  void cleanup_file(const char* path, unsigned owner);
  // Rebuilds an ended step from its status file in the terminated directory and sends its
  // status again: 1; 0 when it was dropped (its files deleted).
  int reconstruct_terminated_step(const char* path);
  // Deletes the status and usage files of the step id in the terminated directory.
  void delete_status_files(const string& stepId);

  // --- Step removal (StepStatus.cpp) ---------------------------------------------------------
  // Terminates the step of that id (StarterTable::terminate_job with mode 0) on a thread of its
  // own ("Startd::removeJob"), so that the caller (a queue's thread) is not held; a thread that
  // cannot be started ends the process with status 1.
  void removeJob(const string& id);
  static void removeJobMain(void* heapId);
  // Merges the per-starter logs of that process id into the starter log.
  void clean_starter_log(int pid);
  int clean_starter_pid(const string& file, int tries);
  // The execute directory (the frame's EXECUTE) and the terminated directory beneath it.
  string executeDir();

  // --- I/O errors (IoErrorMail.cpp) ----------------------------------------------------------------
  // A status file that cannot be written: the administrators are mailed once (until a resume
  // clears ioErrorHandled) and the daemon is drained on a thread of its own, every time. With a
  // process id of 0 or more the mail quotes that starter's log, otherwise the daemon's own.
  void handleIOerror() { handleIOerror(-1); }
  void handleIOerror(int starterPid);
  void ioErrorMail(int starterPid);
  // Starts drainStartd on a thread of its own ("Startd::drainStartd"), or for a switch-table
  // error drainStartdOnSWTBLerror on one without a name; a thread that cannot be started ends the
  // process with status 1.
  static void startDrainThread(StarterTable::drain_type type = StarterTable::DRAIN_ORDINARY);
  // The administrators as mail recipients: each name followed by one blank.
  static string adminRecipients();
  // The lines of a log the error mails quote: the cluster's OBITUARY_LOG_LENGTH, 20 when it is 0.
  static int logTailLines();
  // The names the error mails give: the execute machine's (empty before the first configuration)
  // and the daemon's program name.
  string mailMachineName();
  const char* mailDaemonName();

  // --- Switch-table errors (SwitchTableErrorMail.cpp) ----------------------------------------------
  // A switch table that cannot be unloaded: handled once until a resume clears
  // switchTableErrorHandled (later errors do nothing at all). With an adapter the administrators
  // are mailed; ACTION_ON_SWITCH_TABLE_ERROR runs through the shell, waited for at most
  // kSwitchTableActionSeconds; with SWITCH_TABLE_ERROR_DRAIN the daemon is drained on a thread of
  // its own. 0; 1 when an earlier error is still handled.
  int handleSWTBLerror(QmSwitchAdapter* adapter);
  void swtblErrorMail(QmSwitchAdapter* adapter);
  // The mail that the node runs another version of the kernel extension (nothing sends it).
  void KE_ErrorMail();
  // Drains the daemon after a switch-table error (StarterTable::drain of type 1).
  static void drainStartdOnSWTBLerror();
  // Runs the administrator's command through /bin/sh -c: 0 when it ended in time, -1 when it
  // could not be started, 1 when it was killed after the time limit.
  static int runSwitchTableErrorAction(const string& command, int seconds);
  static constexpr int kSwitchTableActionSeconds = 120;

  // --- Adapters (BadAdapters.cpp) -----------------------------------------------------------------
  // A switch table could not be unloaded from the adapter: it joins badAdapters once (with one
  // reference) and the switch-table error is handled (handleSWTBLerror) every time.
  void adapterFailure(QmSwitchAdapter* adapter) override;
  // The adapter is back in order: it leaves badAdapters; with none left the starter table is
  // asked to resume the daemon (resumeStartdOnAdapterRecovery).
  void adapterRecovery(QmSwitchAdapter* adapter) override;
  // Every poll: each bad adapter tries to restore its windows (outside bad_adapters_lock).
  void restoreWindows();
  // Every reconfiguration: adapters whose state test answers 0 leave the list with their bad
  // windows reset; with adapters still bad the switch-table error is handled without an adapter,
  // with none the daemon is asked to resume. Answers the number still bad.
  int reviewWindows();
  void set_reconfig_adapters() override;
  void clear_reconfig_adapters() override;
  int get_reconfig_adapters() override;
  void set_dynamic_adapters() override;
  void clear_dynamic_adapters() override;
  int get_dynamic_adapters() override;
  // --- Adapter events (AdapterEvents.cpp) ----------------------------------------------------------
  // Every poll: with a dynamic machine that is ready and no subscription, the subscription thread
  // ("Startd::qrt_subscription") starts; a thread that cannot start ends the process with 1.
  void setup_qrt_subscription();
  static void qrt_subscription(void* daemon);
  // The subscription: the layer's session, the two registrations and the dispatch until it fails
  // (then a reconfiguration of the adapters is asked for and the next poll subscribes again). A
  // layer that cannot be loaded or a session that cannot start leave qrtSubscriptionActive at 1.
  void do_qrt_subscription();
  // The callbacks of the dispatch: an adapter change starts one processing thread at a time; an
  // operational-state change reaches the dynamic machine. Errors and null events change nothing.
  static void qrt_callback_adapter_changed(void*, mc_event_2_t* event, void*);
  static void qrt_callback_opstate_changed(void*, mc_event_2_t* event, void*);
  // Thread entry ("Startd::process_adapter_events"): refreshes the dynamic machine, asks for the
  // adapter reconfiguration and an immediate report, so the next poll, at once, reconfigures.
  static void process_adapter_events(void*);
  // Every poll: with reconfig_adapters and dynamic_adapters both set, reconfigAdapters: the
  // configuration is read again as for SIGHUP, with the frame configuration's adapter mark set.
  static void checkReconfigAdapters();
  static void reconfigAdapters();
  // With dynamic adapters, the execute machine's adapter list takes the dynamic machine's
  // interfaces (StartdMachine::takeDynamicInterfaces, under the machine's write lock): after an
  // operational-state change and before each adapter report (120). Static adapters stay as they are.
  void takeDynamicAdapters();
  // Gang-scheduling matrices (GangMatrixTransactions.cpp): handed to the gang engine, which this
  // daemon never has, so each is logged and dropped (the matrix's reference is given back).
  void newGangSchedulingMatrix(GangSchedulingMatrix* matrix) override;
  void cancelGangSchedulingMatrix(long time) override;
  // The number of bad adapters, read under bad_adapters_lock; 0 without a daemon object.
  static int get_bad_adapters_size();
  // The step that holds the process: none, since this daemon does not map process ids to steps.
  StartdStep* getStepFromPID(int pid);
  // The starter log's file name (the machine's STARTER_LOG), empty before it opened.
  string starterLogName();
  // Opens the starter log (STARTER_LOG) once the daemon's own log is open (startThreads).
  void open_starter_log();

 private:
  // The machine stanza of this machine, referenced; null before a configuration is in force.
  QmMachineStanza* local_stanza();
  int check_program(const string& path, const char* kind, const char* ending, QmError& error);
  void check_comm_directory();
  static std::vector<std::string>& environment_names();

  int prestarted_starters_ = 1;
  int starter_log_open_ = 0;
  // The starter log's file, owned by starterLogPrinter (set once it opened).
  DaemonLog* starter_log_ = nullptr;
};

#endif
