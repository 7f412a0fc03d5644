// ScheddJobTable: the schedd's jobs, keyed by number, held in memory and in the spool.
//
// The table owns one reference on every job it holds (and through the job its steps). The spool
// is the library's JobQueue on <spool>/job_queue (files 0600, the spool directory 0700); open()
// scans it into the table, so a restarted schedd holds every job it had accepted. Job numbers go
// on after the spool's CLUSTER and are never given out twice.
//
// The store-before-answer rule: every change of a job is stored (save, add, retire) before the
// transaction that caused it answers or acknowledges anything, so a schedd killed at any moment
// loses no accepted job and no acknowledged change. The stores hand the change to the spool's
// database at once (it survives the death of the process from then on) and leave the flush to the
// disk to commit(), which every answer calls first: the changes of transactions that run together
// share one flush (group commit), and no answer leaves before the changes made before it are on
// the disk.
//
// History: retire(job) appends the job to the history file (ScheddHistory.h) when job
// accounting is on and takes it out of the table; the record is in the file at once (history
// requests read it) but not yet on the disk. The next commit() flushes the history together
// with the spool, and the first holder of the table lock after that flush has ended removes the
// job from the spool (its Guard's release does it), so the removal never reaches the disk before
// the record: a crash at any moment leaves the job in the spool, in the history or in both (then
// it is retired again and its record repeated), never in neither. Without a history record the
// job leaves the spool at once. No fsync of the history runs under the table lock.
//
// Step notes: a small record per step kept in memory only (what the schedd asked of the step and
// which final report the central manager has acknowledged); a restart starts them anew.
//
// Lock: the table lock (lock(), or a Guard) guards the table, every job in it, its steps, their
// notes and the spool; commit() needs none (commit_mutex_ guards the flush's bookkeeping), and
// the flush runs without the table lock, so stores go on while it waits for the disk. Every transaction that reads or changes jobs holds it; it is a library
// Semaphore, so a thread that waits for it gives up the control lock. It is not recursive. The
// answers of find_job, find_step and step_notes carry no reference and stay valid only while the
// lock is held.
#ifndef QM_STANDIN_SCHEDD_SCHEDDJOBS_H
#define QM_STANDIN_SCHEDD_SCHEDDJOBS_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qm/Semaphore.h"
#include "qm/String.h"
#include "qm/TracedLock.h"

class Job;
class JobQueue;
class Step;

// What the schedd keeps of one step beside the step itself. Fields are added by whoever needs them.
struct StepNotes {
  int removal_asked = 0;       // a removal (6, 133 with vacate 0, 71) is under way
  int vacate_asked = 0;        // a vacate (133 with vacate != 0) is under way
  int final_reported = 0;      // the final report (8 or 10) was queued to the central manager
  int final_acknowledged = 0;  // the central manager answered it, or 118 acknowledged a 25 holding it
  int final_in_resync = 0;     // the step was final in the last 25 answer
  int started_reported = 0;    // 9 was sent for the current dispatch
  int preempted = 0;           // the last status of a machine was 18 (PREEMPTED)
  // Per assigned machine (by name): the status code that ended the step there; absent while the
  // machine has not ended it.
  std::map<std::string, int> machine_ended;
};

class ScheddJobTable {
 public:
  // Holds the table lock for a scope, with the lock's trace lines under the caller's signature.
  // Before it gives the lock up it removes from the spool the retired jobs whose history
  // records a commit has flushed (remove_retired).
  class Guard {
   public:
    Guard(ScheddJobTable& table, const char* signature)
        : table_(table), lock_(table.lock(), "schedd job table", signature, TracedLock::WRITE) {}
    ~Guard() { release(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    void release() {
      if (!held_) return;
      held_ = false;
      table_.remove_retired();
      lock_.release();
    }

   private:
    ScheddJobTable& table_;
    TracedLock lock_;
    bool held_ = true;
  };

  ScheddJobTable();
  ~ScheddJobTable();
  ScheddJobTable(const ScheddJobTable&) = delete;
  ScheddJobTable& operator=(const ScheddJobTable&) = delete;

  Semaphore& lock() { return lock_; }

  // Makes the spool directory (0700) when missing, opens <spool>/job_queue (0600) and scans it
  // into the table: 0, or -1 (logged; the table stays closed and empty).
  int open(const string& spool_directory);
  // Closes the spool and drops every job of the table.
  void close();
  int isOpen() const { return queue_ != nullptr; }

  // What retire() asks at the moment it retires a job: the history file (empty: none) and
  // whether job accounting is on. Set before the table is shared.
  void setHistory(std::function<string()> history_file, std::function<int()> job_accounting_on) {
    history_file_ = std::move(history_file);
    accounting_on_ = std::move(job_accounting_on);
  }

  // The job of the number, or null.
  Job* find_job(int number);
  // The step of the id ("<schedd host>.<job>.<step>"), or null; job, when given, receives its job.
  Step* find_step(const string& id, Job** job = nullptr);
  // Stores the job in the spool (replacing its record): 0, or -1 (logged). On the disk after the
  // next commit().
  int save(Job* job);
  // Gives the job the next number (CLUSTER + 1), stores it and CLUSTER and keeps it (a reference
  // of the table's): the number, or -1 when the spool write failed (logged; nothing is kept and
  // the number is not used). On the disk after the next commit(); withdraw() takes it back when
  // that fails.
  int add(Job* job);
  // Takes a job of add() back out of the spool and the table (its commit failed, so it was
  // never answered).
  void withdraw(Job* job);
  // Waits until every change stored before the call is on the disk: 0, or -1 when the flush
  // failed (logged). The first caller flushes for everybody waiting; callers that arrive during
  // its flush share the next one. Gives up the control lock while it waits; the table lock may
  // be held or not.
  int commit();
  // Calls the function for every job in number order.
  void for_each(const std::function<void(Job*)>& function);
  int jobCount() const { return static_cast<int>(jobs_.size()); }
  // The last job number given out.
  int lastNumber() const { return last_number_; }

  // The step's notes, made on first use.
  StepNotes& step_notes(Step* step);
  // 1 when every step of the job is final (Completed, Rejected, Removed, Canceled, Not Run,
  // Terminated, Submission Error) and every final report was acknowledged, else 0.
  int all_final(Job* job);
  static int isFinalState(int state);
  // Appends the job to the history when job accounting is on and takes it out of the table (its
  // notes go too); the spool removal follows the history's flush (see History above), or comes
  // at once without a record. 0, or -1 when the history write or the removal failed (logged; the
  // job stays so that nothing is lost).
  int retire(Job* job);
  // For a caller of retire that holds no table lock: flushes the history (commit) and removes the
  // jobs it retired from the spool, so an idle schedd keeps no retired job in its spool.
  void settle_retired();
  // settle_retired on the table's settling thread (started on first use), so that a caller that
  // must not wait for a flush, the report queue's thread on the central manager's answer to 10 or
  // 8, goes on at once. Requests made while a settle runs are served by one more settle after it;
  // without a thread to spare the caller settles itself.
  void settle_retired_later();
  // Serves a settle still asked for, then ends the settling thread. The caller holds no table
  // lock (the settle takes it). The destructor calls it; settle_retired_later after it settles on
  // the caller's thread.
  void stop_settling();
  // Removes from the spool the retired jobs whose history records are on the disk (DEFERRED; on
  // the disk after the next commit). The caller holds the table lock (Guard::release calls it).
  void remove_retired();

 private:
  // A retired job (the table's reference) whose history record waits for a flush.
  struct RetiredJob {
    Job* job;
    string history;
    bool flushed;  // the record reached the disk: the job may leave the spool
  };

  void keep(Job* job);
  void forget_notes(Job* job);
  int remove_from_spool(Job* job);
  // The commit's flush, without any lock: the spool's journal and the histories the records name
  // at the same time. Answers the journal's result (0 or -1, its errno in error); each record
  // says whether its file reached the disk.
  static int flush_spool_and_history(JobQueue& queue, std::vector<RetiredJob>& records, int& error);
  // The commit's history part: fsyncs each file the records name once.
  static void flush_history(std::vector<RetiredJob>& records);

  Semaphore lock_{1, 0};
  std::unique_ptr<JobQueue> queue_;
  std::map<int, Job*> jobs_;  // one reference each
  std::map<std::string, StepNotes> notes_;
  int last_number_ = 0;
  std::function<string()> history_file_;
  std::function<int()> accounting_on_;

  // Group commit: stores count themselves in stored_ (under the table lock); commit() flushes up
  // to a snapshot of it. durable_ (every store up to it is on the disk), the stores of the last
  // failed flush (failed_after_, failed_through_] and flushing_ are under commit_mutex_, which
  // close() also takes to drop the spool only while no flush runs.
  std::atomic<unsigned long long> stored_{0};
  std::mutex commit_mutex_;
  std::condition_variable flushed_;
  unsigned long long durable_ = 0;
  unsigned long long failed_after_ = 0;
  unsigned long long failed_through_ = 0;
  bool flushing_ = false;
  // Retired jobs, under commit_mutex_: records not flushed yet (taken by the next flush, which
  // hands them to flushed_history_ whether or not it succeeded), and records flushed or failed,
  // waiting for remove_retired.
  std::vector<RetiredJob> unflushed_history_;
  std::vector<RetiredJob> flushed_history_;

  // The settling thread and its requests, under settle_mutex_ (never held with another lock).
  void settle_loop();
  std::mutex settle_mutex_;
  std::condition_variable settle_asked_;
  bool settle_wanted_ = false;
  bool settling_stopped_ = false;
  std::thread settler_;
};

#endif
