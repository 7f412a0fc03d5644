// PurgeSchedd: the process object of qmpurgeschedd, the administrator's tool that clears the
// cluster of the job steps a failed schedd had scheduled, once the central manager has fenced
// that schedd off.
//
// It is a command built on the daemon frame (QmNetProcess(3), mode word 1: no log file, every
// line through its own printers, its stream listener on an ephemeral port). It asks the central
// manager for all machines (32) and the target schedd's jobs (31), sends each machine's start
// daemon a purge request (16) carrying its listener's port, takes the step status (63) there in
// the schedd's place, asks the start daemons to remove the step's files (17) and reports each step
// to the central manager as removed (8); then it prints what was purged and exits.
//
// Exit statuses: 0 a purge done, or nothing to purge once both queries were answered (and -?, -H,
// -v); 1 a usage error or the administrator test of do_sec_setup; 2 the target schedd is not
// fenced; 3 a query the central manager never answered (the purge goes on with what arrived);
// 4 an internal failure (a step still not reported to the central manager a minute after the
// time-out forced every step); 16 no administrators configured, or the user is not one.
//
// Threads: the frame's main thread, the stream listener and its transaction threads (63), the
// purge thread, the time-out thread, short-lived removal threads and the queues' sending threads.
// Locks, in order: a step's write lock, then globalScheddTreeLock, a machine's lock, a PurgeJob's
// reference lock; no thread takes a step's lock while it holds one of the others.
#ifndef QM_PURGE_SCHEDD_PURGESCHEDD_H
#define QM_PURGE_SCHEDD_PURGESCHEDD_H

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "PurgeStep.h"
#include "qm/BTree.h"
#include "qm/ListenInfo.h"
#include "qm/NetProcess.h"
#include "qm/Semaphore.h"
#include "qm/String.h"
#include "util/UiList.h"

class LocalMailer;
class QmPrinter;

// A countdown of n completions: each release counts one; wait returns once all n came.
class PurgeCountdown {
 public:
  explicit PurgeCountdown(int completions) : semaphore_(1 - completions) {}
  void release() { semaphore_.v(); }
  void wait() {
    semaphore_.p();
    semaphore_.v();
  }

 private:
  Semaphore semaphore_;
};

class PurgeSchedd : public QmNetProcess {
 public:
  enum ExitStatus {
    kExitDone = 0,
    kExitUsage = 1,
    kExitNotFenced = 2,
    kExitNoAnswer = 3,
    kExitInternal = 4,
    kExitNotAdministrator = 16,
  };
  enum MailId { kJobCompletionMail = 1 };
  // PURGE_SCHEDD_TIMEOUT's default, in seconds.
  static constexpr int kDefaultTimeoutSeconds = 600;
  // How long after the time-out the purge may take to report the last steps.
  static constexpr int kReportGraceSeconds = 60;

  static PurgeSchedd* thePurgeSchedd;

  PurgeSchedd();
  ~PurgeSchedd() override;

  // --- The frame's operations ------------------------------------------------------------------
  void startThreads() override;
  void initialize(int argc, char** argv) override;
  void config() override;
  void set_sigs() override {}
  void usage() override;
  const char* netprocessService() override;
  const char* myName() override { return "qmpurgeschedd"; }
  void do_sec_setup() override;
  const char* myDCEName() override;

  // --- The indexes (non-locking forms virtual, in this order) ---------------------------------
  virtual PurgeStep* doFindStep(const string& id);
  virtual PurgeStep* doFindFirstStep(const char* label);
  virtual PurgeStep* doFindNextStep(const char* label);
  virtual PurgeJob* doFindFirstJob(const char* label);
  virtual PurgeJob* doFindNextJob(const char* label);
  virtual void doInsertStep(PurgeStep* step);
  virtual PurgeJob* doFindJob(const string& id);
  virtual void doDeleteJob(Job* job);
  virtual void doInsertJob(Job* job);

  PurgeStep* findStep(const string& id);
  PurgeStep* findFirstStep(const char* label);
  PurgeStep* findNextStep(const char* label);
  PurgeJob* findFirstJob(const char* label);
  PurgeJob* findNextJob(const char* label);
  PurgeJob* findJob(const string& id);
  // Indexes the job and its steps; a job (step) whose id is indexed already is a duplicate: it is
  // logged and deleted (a step: left out). Takes over the caller's reference on the job.
  void insertJob(Job* job);
  void insertStep(PurgeStep* step);
  void deleteJob(Job* job);
  // Every step (job) indexed now, each with a reference for the caller.
  void indexedSteps(UiList<PurgeStep>& steps, const char* label);
  int indexedJobCount();
  int indexedStepCount();
  // Empties both indexes (shutdown's work; the tests' too).
  void clearIndexes();

  // Step state changes (the step's write lock held).
  void requeueStep(PurgeStep* step, int state);
  void enqueueStep(PurgeStep* step);

  // --- The purge road ----------------------------------------------------------------------------
  void purgeJobs();
  void reconstructJobs(UiList<QmMachine>& machines, UiList<Job>& jobs);
  void queueStepPurge(PurgeStep* step);
  void removeStep(PurgeStep* step);
  void handleRemovePending(PurgeStep* step, QmMachine* machine);
  void jobStatusCommand(QmMachine* machine, PurgeStep* step);
  void forceRemove(PurgeStep* step, QmMachine* machine);
  void forceRemoveThread(PurgeStep* step, QmMachine* machine);
  void forceAllSteps();
  void forceAllStepsThread(PurgeStep* step);
  // The fencing test over the machines of the central manager's answer: 1 passed; 0 refused
  // (messages 18 to 20 printed).
  int scheddFenced(UiList<QmMachine>& machines);
  // The report of the purged steps (heads 22/23, a block per step); takes the steps off the list.
  void printReport(UiList<PurgeStep>& steps);
  // Ends the run: the listener stopped, the indexes emptied, the process ended with the status.
  [[noreturn]] void shutdown(int status);

  // --- The mail ----------------------------------------------------------------------------------
  void notifyUser(PurgeStep* step, int mail_id, int state);
  void sendMail(PurgeStep* step, int mail_id, int state);
  void mailJobCompletion(PurgeStep* step, LocalMailer& mailer);
  static void mailFormatTime(LocalMailer& mailer, const char* label, int seconds);

  // --- What the rest of the tool reads -------------------------------------------------------------
  const string& targetHost() const { return target_host_; }
  void setTargetHost(const string& host) { target_host_ = host; }
  int listenPort() const;
  InetListenInfo& listenInfo() { return listen_; }
  PurgeCountdown* stepCountdown() const { return step_countdown_.load(); }
  void setStepCountdown(PurgeCountdown* countdown) { step_countdown_.store(countdown); }
  // The status report of the step went out: the step countdown is released once per step.
  void stepReported(const string& step_id);
  // A query to the central manager that gave up after its retries (the exit status becomes 3).
  void queryUnanswered(const char* what);
  int timeoutSeconds() const { return timeout_seconds_; }
  QmPrinter* outputPrinter() const { return output_printer_; }
  QmPrinter* errorPrinter() const { return error_printer_; }
  // main's step 2: the two printers with the catalogue; the error printer becomes the default.
  void makePrinters();
  // The steps this process started threads for at most at once, the purge and time-out threads
  // included (the time-out test quotes it).
  int peakThreads() const { return peak_threads_.load(); }
  void noteThreadCount(int running);

  static Machine* allocateMachine();
  static int ss_compare(void* element, void* key);
  static int sj_compare(void* element, void* key);

 private:
  void treeLock(const char* caller);
  void treeShare(const char* caller);
  void treeRelease(const char* caller);
  // The non-locking operation under the tree lock, exclusive or shared.
  template <class Operation>
  auto underTreeLock(const char* caller, int exclusive, Operation operation) {
    if (exclusive) {
      treeLock(caller);
    } else {
      treeShare(caller);
    }
    auto result = operation();
    treeRelease(caller);
    return result;
  }
  int startThread(const char* name, void (*body)(void*, void*), void* first, void* second);
  static void purgeJobsThread(void* self, void*);
  static void purgeJobsTimeoutThread(void* self, void*);
  static void forceRemoveBody(void* step, void* machine);
  static void forceAllStepsBody(void* step, void*);
  // The steps still not reported a minute after the time-out: named, then exit 4.
  void reportGraceEnded();

  QmPrinter* output_printer_ = nullptr;
  QmPrinter* error_printer_ = nullptr;
  BTree step_tree_;
  BT_Path step_path_;
  BT_Path::Path step_cursor_{0, 5};
  BTree job_tree_;
  BT_Path job_path_;
  BT_Path::Path job_cursor_{0, 5};
  Semaphore globalScheddTreeLock{1, 0};
  int exit_status_ = kExitDone;
  InetListenInfo listen_;
  string target_host_;
  std::atomic<PurgeCountdown*> step_countdown_{nullptr};
  int timeout_seconds_ = kDefaultTimeoutSeconds;
  std::atomic<int> unanswered_queries_{0};
  std::atomic<int> peak_threads_{0};
  std::atomic<int> purge_done_{0};
  std::mutex pending_mutex_;                  // guards pending_reports_
  std::set<std::string> pending_reports_;      // the steps not yet reported to the central manager
};

#endif
