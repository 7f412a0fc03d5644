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
// adapterEventLock adapterEventsPending; none of them is held while another is taken.
// shuttingDown and pollCounter are plain words read and written without a lock: shuttingDown goes
// from 0 to 1 once, and a lost update of pollCounter only moves a report by one poll. The
// settings copied from the configuration (starterProgram, switchTableErrorAction, machineFactor,
// prestartedStarters) are written by init_params under the configuration write hold
// (SemaphoreConfig) and read under a read hold.
#ifndef QM_STARTD_STARTD_H
#define QM_STARTD_STARTD_H

#include <string>
#include <vector>

#include "qm/Config.h"
#include "qm/NetProcess.h"
#include "qm/QmError.h"
#include "qm/Semaphore.h"
#include "qm/String.h"
#include "StarterTable.h"

class Gee;
class QmMachineStanza;
class QmPrinter;
class StartdLinuxCpuAffinity;
class StartdMachine;

// The per-thread data of the start daemon, held in the thread record's daemon data.
struct StartdSpecific {
  int cfg_errno = -1;
};

// The stanza object of the start daemon's frame: a QmConfig with one further word.
class QmConfigStart : public QmConfig {
 public:
  QmConfigStart() = default;
  ~QmConfigStart() override {}
  int extra = 0;
};

class Startd : public QmNetProcess {
 public:
  static Startd* theStartd;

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
  int reconfig_adapters = 0;
  int dynamic_adapters = 0;
  float machineFactor = 1.0f;
  string terminatedDir;
  int qrtSubscriptionActive = 0;
  int adapterEventsPending = 0;
  QmPrinter* starterLogPrinter = nullptr;  // one reference, given back by the destructor
  string switchTableErrorAction;
  Semaphore shutdown_lock{1, 0};
  int shuttingDown = 0;
  int jobStateCounts[6] = {0, 0, 0, 0, 0, 0};
  int ioErrorHandled = 0;
  int switchTableErrorHandled = 0;
  Semaphore bad_adapters_lock{1, 0};
  StartdLinuxCpuAffinity* cpuAffinity = nullptr;

  // An immediate machine report: the next poll reports.
  void requestImmediateReport();
  // Drains the daemon: the starter table refuses new steps (the -d option, the drain order).
  static void drainStartd();
  // Counts a step status event by its code (1, 5, 11, 12, 13, 15; others count nothing).
  void incrJobCount(int code);
  // The execute machine (the frame's local machine), or null before the first configuration.
  StartdMachine* startdMachine();
  // 1 when CPU_AFFINITY asks for CPUs reserved per step ("PHYSICAL" or "LOGICAL").
  int reservesCpus() const;

 private:
  // The machine stanza of this machine, referenced; null before a configuration is in force.
  QmMachineStanza* local_stanza();
  int check_program(const string& path, const char* kind, const char* ending, QmError& error);
  void check_comm_directory();
  void open_starter_log();
  static std::vector<std::string>& environment_names();

  int prestarted_starters_ = 1;
  int starter_log_open_ = 0;
};

#endif
