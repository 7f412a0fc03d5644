// Schedd: the schedd stand-in's process object, one per process (Schedd::theSchedd()).
//
// The schedd keeps the cluster's jobs of its machine: users submit and query them, the central
// manager schedules their steps and orders them started or ended, the start daemons report what
// their steps do. It is a daemon on the frame (QmNetProcess, sender kind 2), started by the master
// with "-f -c <comm> [-C <dir>]"; "-v" prints the version line and ends. The frame's main drives
// initialize (the command line and the command table), config (the configuration under the write
// hold, the spool opened and scanned into the job table), init_printer/init_log (SCHEDD_LOG),
// set_sigs and startThreads (the stream listener on SCHEDD_STREAM_PORT), then serves.
//
// Signals: SIGHUP rereads the configuration; SIGTERM and SIGINT report the shutdown to the central
// manager (waiting at most 10 s for it to leave), close the spool and end with 0.
//
// Ownership: the daemon owns its job table (and through it the spool and every job).
//
// Locks, in the order they may be taken: the control lock (held by daemon code), the job table's
// lock (ScheddJobs.h), then settings_mutex_ (guards the drained flag, the accounting switches and
// the settings copied from the configuration; nothing is called while it is held).
#ifndef QM_STANDIN_SCHEDD_SCHEDD_H
#define QM_STANDIN_SCHEDD_SCHEDD_H

#include <mutex>

#include "qm/NetProcess.h"
#include "qm/String.h"
#include "ScheddJobs.h"

class QmMachineStanza;
struct QmDaemonSettings;

class Schedd : public QmNetProcess {
 public:
  // The sender kind of the schedd's headers.
  static constexpr int kTransactionOrigin = 2;
  // Seconds the shutdown waits for its report to the central manager to leave.
  static constexpr int kShutdownReportWait = 10;
  // The accounting flag bits (ACCT): A_ON, job accounting; A_RES, reservation accounting.
  static constexpr int kJobAccountingFlag = 0x1;
  static constexpr int kReservationAccountingFlag = 0x8;

  static Schedd* theSchedd() { return the_schedd_; }

  Schedd();
  ~Schedd() override;
  Schedd(const Schedd&) = delete;
  Schedd& operator=(const Schedd&) = delete;

  // --- Frame slots ----------------------------------------------------------------------------
  // "-v" prints the version line and ends with 0; everything else is the frame's parsing (an
  // unknown option: the frame's usage line, status 1). Then the command table.
  void initialize(int argc, char** argv) override;
  void config() override;
  // The frame's reading, then the schedd's own settings. The first reading also opens the spool;
  // a spool that cannot be opened ends the daemon with 1.
  int init_params() override;
  void set_sigs() override;
  void startThreads() override;
  // A stream port that cannot be served ends the daemon with 1; a Unix stream socket that cannot
  // be made is logged, and the commands of this machine use the port.
  void handleOpenReturn(int rc) override;
  // As the start daemon: a central manager silent for longer than cmRecoveryThreshold seconds is
  // reported to the local master (66, report_cm_timeout).
  void cmRecovery(string name, int seconds) override { report_cm_timeout(name, seconds); }
  const char* netprocessService() override;
  int netprocessStreamPort() override;
  // <communication directory>/schedd_stream, made once per process.
  const char* netprocessUnixPath() override;
  const char* myName() override;
  const char* myDCEName() override;
  const char* myDebugName() override;
  int transactionOrigin() override { return kTransactionOrigin; }
  void form_logfilename(string& name) override;
  string get_debugflags() override;
  long long get_max_log_size() override;
  int get_trunc_on_open() override;
  void handleSighup() override;
  void handleSigterm() override;
  void handleSigint() override;

  // --- The daemon's own -----------------------------------------------------------------------
  ScheddJobTable& jobs() { return jobs_; }

  // Rereads the configuration under the write hold (the caller holds a read hold).
  void reconfig();
  // Reports the shutdown, stops the listeners, closes the spool and ends the process with 0. A
  // second call returns at once (the first one ends the process).
  void shutdownAndExit();
  // 1 once the shutdown has begun: inbound transactions are refused from then on.
  int shuttingDown();

  // Drained (45 on, 46 off): new jobs are refused.
  int drained();
  void setDrained(int on);
  // Job accounting: bit A_ON of ACCT, unless the master's switch (113) said otherwise since the
  // last reading of the configuration. Reservation accounting likewise (A_RES, switch 145).
  int jobAccountingOn();
  void setJobAccounting(int on);
  int reservationAccountingOn();
  void setReservationAccounting(int on);
  // MACHINE_UPDATE_INTERVAL of the configuration in force (seconds).
  int machineUpdateInterval();
  // HISTORY of this machine ($(SPOOL)/history by default).
  string historyFile();
  // RESERVATION_HISTORY of this machine ($(SPOOL)/reservation_history by default).
  string reservationHistoryFile();
  // The machine the schedd holds as central manager (the frame's current central manager).
  string centralManagerName() { return currentCentralManager(); }

 private:
  // The local machine's stanza, referenced; null before a configuration is in force.
  QmMachineStanza* local_stanza();
  // The schedd's log settings of the local machine's stanza (empty before a configuration).
  QmDaemonSettings own_settings();

  static Schedd* the_schedd_;

  string unix_stream_path_;
  int opening_unix_listener_ = 0;  // handleOpenReturn is about the Unix stream socket

  ScheddJobTable jobs_;
  std::mutex settings_mutex_;  // guards what follows
  int drained_ = 0;
  int job_accounting_switch_ = -1;  // -1: none since the last reading; else 0 or 1
  int reservation_accounting_switch_ = -1;
  int machine_update_interval_ = 300;
  string history_file_;
  string reservation_history_file_;
  int shutting_down_ = 0;
};

#endif
