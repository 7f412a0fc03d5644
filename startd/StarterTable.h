// StarterTable: the start daemon's register of the job steps active on this machine, one entry per
// step, each run by one starter process; also the daemon-wide state flags (Flush, Drain, Suspend),
// the count of starters a shutdown waits for, and the prestarted starters' lists and event. It is
// a member of Startd (starterTable), made and destroyed with the daemon object.
//
// Ownership: the step list holds one reference on the job of each listed step (taken when the
// step is appended, given back when it is unlinked) and never deletes a step. getEntry hands the
// caller one more job reference, which the caller gives back (StepJobRef). The prestarter lists
// only point to their StarterProcess objects, which their reaper threads own.
//
// Locks, in order: the daemon's shutdown_lock, then the table lock ("starter table"), then a
// step's write lock. The table lock guards the step list and the state flags (Global_Status is
// also read without it, as one word, by the state text); it is never held while the machine lock
// or a step's statusLock is taken, and work that calls into steps runs on a private copy of the
// list with a job reference on each step (traverse). shutdown_active_count is guarded by
// shutdown_lock. The prestarter lock ("Prestarted Starters Table") guards the two prestarter
// lists and is independent of the table lock.
#ifndef QM_STARTD_STARTERTABLE_H
#define QM_STARTD_STARTERTABLE_H

#include <atomic>
#include <string>
#include <vector>

#include "CkptQueues.h"
#include "ProcessTable.h"
#include "StartdStep.h"
#include "StarterProcess.h"
#include "qm/Event.h"
#include "qm/Semaphore.h"
#include "qm/String.h"
#include "qm/SwitchTable.h"
#include "qm/Timer.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"

class QmRunpolicy;
class QmStream;
class StartdMachine;

// Loads a step's switch tables; status() is the outcome of the whole walk (nonzero: failed, the
// error text holds the adapter's reason).
class LoadSWT : public StepSwitchTableFunctor {
 public:
  explicit LoadSWT(const string& name) : StepSwitchTableFunctor(name) {}
  int operator()(QmSwitchAdapter* adapter, Step* step, QmSwitchTable* table) override;
  int status();

  string errorText;
  SimpleVector<QmSwitchTable::protocol> protocols{0, 5};
  SimpleVector<int> loaded{0, 5};
  int failureMode = 1;
  int lastResult = 0;
};

// Cleans, or unloads, each of a step's switch tables; the walk always goes on.
class CleanSWT : public StepSwitchTableFunctor {
 public:
  explicit CleanSWT(const string& name) : StepSwitchTableFunctor(name) {}
  int operator()(QmSwitchAdapter* adapter, Step* step, QmSwitchTable* table) override;

  string errorText;
  int lastResult = 0;
};

class UnloadSWT : public StepSwitchTableFunctor {
 public:
  explicit UnloadSWT(const string& name) : StepSwitchTableFunctor(name) {}
  int operator()(QmSwitchAdapter* adapter, Step* step, QmSwitchTable* table) override;

  string errorText;
  int lastResult = 0;
};

class StarterTable {
 public:
  // The state flags.
  static constexpr unsigned int FLUSH = 0x100;
  static constexpr unsigned int DRAIN = 0x200;
  static constexpr unsigned int SUSPEND = 0x400;
  static constexpr unsigned int STARTD_DRAINED_ON_SWITCH_TABLE_ERROR = 0x2000;
  // The drain types.
  enum drain_type { DRAIN_ORDINARY = 0, DRAIN_SWITCH_TABLE_ERROR = 1 };
  // The codes posted to the prestarter thread.
  enum thread_post_code { POST_RECONFIG = 1, POST_UPDATE = 2, POST_KILL = 3 };
  // The longest a shutdown waits for the starters, in seconds.
  static constexpr int kShutdownWaitSeconds = 60;

  // The action traverse applies to each step; nonzero goes on.
  class StepFunctor {
   public:
    virtual ~StepFunctor() = default;
    virtual int operator()(StartdStep* step) = 0;
  };

  StarterTable();
  ~StarterTable();
  StarterTable(const StarterTable&) = delete;
  StarterTable& operator=(const StarterTable&) = delete;

  // --- Admission and removal -------------------------------------------------------------------
  // 1 admitted; -2 rejected (code 14, 10 or 25; the reject is done).
  int addEntry(StartdStep* step);
  void removeEntry(StartdStep* step);
  // 1 when the daemon takes starts, 0 when it is suspended, flushed or drained (logged).
  int startdStateOk();
  // 1 when a listed step has the job key; always 0 for -1. The caller holds the table lock.
  int duplicateJobKey(int key);

  // --- Start of an admitted step (StepAdmission.cpp) ----------------------------------------------
  // 0 when the step was started, else the code it was just rejected with (2, 3, 4, 5, 16, 17, 20).
  int start_job_request(StartdStep* step);
  // The start itself, under the step's write lock: 0, or 3, 5, 16, 17, 20.
  int jobStarts(StartdStep* step);
  // The listed step of that id, without a reference; the caller holds the table lock.
  StartdStep* find_listed(const string& step_id);

  // --- Step control (StepOrders.cpp) -----------------------------------------------------------------
  // The poll's run-policy walk: pending steps are checked against their stay in STEP_PENDING,
  // the others evaluate their policy; kills and vacates run after the walk, outside the lock.
  void evaluate_situation();
  // Vacates every listed step (SIGTSTP); the orders run on a private copy of the list.
  void vacateAll();
  void vacate_order(StartdStep* step);
  // Kills the step of that id (StartdStep::kill_job(mode)) or logs that it is not here.
  void terminate_job(int mode, const string& step_id);

  // --- Preemption and the starter channel (StarterTableChannel.cpp) -----------------------------
  // A step became preempted, or left that status: under the backfill scheduler its task count
  // leaves (comes back to) the run policy's and its class's starters in use, under the machine
  // lock. Other schedulers change nothing.
  void preemptEntry(StartdStep* step);
  void unpreemptEntry(StartdStep* step);
  // Hands the connection of a 76 or 130 to the starter of the step of that id; for an id not
  // listed the rest of the record is skipped and -8 is answered.
  void pass_open_socket(QmStream& stream, const string& step_id, int command);
  // The answer for a step whose starter cannot take the connection: logged, the rest of the
  // record skipped, -8 in a record of its own.
  void refuse_open_socket(QmStream& stream, const string& step_id);

  // --- Lookups and walks -----------------------------------------------------------------------
  // The listed step with this starter process id, or this step id; the caller gets one job
  // reference (StepJobRef ADOPT). Null when none.
  StartdStep* getEntry(int pid);
  StartdStep* getEntry(const string& step_id);
  // Calls the functor on every listed step outside the table lock; the step on which it answered
  // 0 (no reference held for the caller), or null.
  StartdStep* traverse(StepFunctor& functor) const;
  // Logs the table; reads the list without the lock (its caller changes nothing meanwhile).
  void display_table();
  // The end of a starter process, on its reaper thread, with its wait status: a listed step's
  // starter hands it to the step (StartdStep::reaper), a prestarter leaves the prestarter lists.
  void reaper(int pid, int status);
  // A status from the step's starter was decoded into the step: StartdStep::receive_status; 1.
  // The caller holds the step's statusLock (StepStatus.cpp).
  int receive_status(StartdStep* step);
  // The execute machine's current run policy, or null.
  QmRunpolicy* runPolicy();
  int count() const { return stepList.count(); }
  // The performance counts, under the table lock for read: running steps, pending steps,
  // suspended steps, and every step with a starter (only steps whose starter runs are counted).
  struct JobCounts {
    int running = 0;
    int pending = 0;
    int suspended = 0;
    int with_starter = 0;
  };
  void setCurrentJobCounts(JobCounts& counts) const;

  // --- Sweeps (StarterTableSweeps.cpp) -----------------------------------------------------------
  // The usage of every step from one walk of /proc, recorded as the event kind (0 a refresh, 1
  // the step's own named event, 2 a machine's accounting event): 0, or -1 when /proc could not be
  // read (logged; no step changes). Each process entry goes to the first listed step not yet
  // measured in this sweep whose starter it is.
  int calc_job_usage(int kind, const char* event);
  // The same for one step; the table lock is not taken.
  int calc_job_usage(StartdStep* step, int kind, const char* event);
  // The accounting event of the whole machine (61): with steps and usage accounting only.
  void job_usage(int kind, const char* event);
  // A named accounting event of one step: measured under usage accounting, else only recorded.
  void recordAcctingEvent(StartdStep* step, const char* event);
  // Nonzero when a listed step has a CPU limit in force.
  int jobLimits();
  // The limit timer's action: the usage refreshed, then each started step's CPU limits checked.
  void job_limit_check();
  // The accounting timer's action: every started step's totals to its schedd (60).
  void send_acct_totals();
  // The central manager's verification (50): each started step whose status is READY sends it
  // again.
  void verifySteps();

  // --- Daemon states -----------------------------------------------------------------------------
  // Refuses new steps: type 0 sets Drain and ends the switch-table mark of an earlier drain; type 1
  // sets Drain with that mark while the daemon knows bad adapters or the cluster does not recover
  // from such errors, else only reports. A second drain reports nothing and kills no prestarter.
  void drain(drain_type type);
  // "Suspend", "Flush" or "Drain" in this order of precedence; otherwise state stays as it was.
  void getGlobalStateInfo(string& state);
  unsigned int globalStatus() const { return Global_Status.load(std::memory_order_relaxed); }
  // The daemon's flush, suspend and resume (StarterTableStates.cpp): the flags change under the
  // table lock and the machine is reported at once. flush gives every listed step the
  // checkpoint-and-vacate order (on a private copy of the list: a step without a starter forwards
  // its status) and posts POST_KILL; suspend and resume give the steps whose starter runs their
  // order under the table lock and the step's write lock; resume clears every flag, evaluates the
  // steps at once after a suspend, posts POST_UPDATE after a flush or drain and lets the next I/O
  // or switch-table error be handled again.
  void flush();
  void suspend();
  void resume();
  // An adapter is back in order: with SWITCH_TABLE_ERROR_RECOVERY on and the flags exactly
  // DRAIN | STARTD_DRAINED_ON_SWITCH_TABLE_ERROR, the daemon resumes.
  void resumeStartdOnAdapterRecovery();

  // --- Shutdown --------------------------------------------------------------------------------------
  // Sends the signal to the starter of every listed step that has one.
  void kill_starters(int signal);
  // The caller holds the daemon's shutdown_lock.
  void incrShutdownActiveCount();
  // A step's starter has ended; takes the shutdown lock.
  void decrShutdownActiveCount(StartdStep* step);
  // Waits, at most 60 seconds, until the counted starters have ended. The caller holds the
  // daemon's shutdown_lock for write, which is given up while waiting.
  void active_starters_wait();
  int shutdownActiveCount() const { return shutdown_active_count; }

  // Posts the code to the prestarter thread unless a post waits already (the first code wins).
  void postPrestarterEvent(thread_post_code code);

  // --- Prestarted starters (Prestarters.cpp) ---------------------------------------------------
  // Starts the prestarter thread ("StarterTable::preStartersMain"); the daemon ends with status 1
  // when it cannot be started. Called once, after the listeners.
  void startPrestartersThread();
  static void preStartersMain(void* table);
  // The thread's loop: acts on each post until the daemon shuts down.
  void monitorPrestarters();
  // Brings the pool to its target (SIGHUP to every prestarter for POST_RECONFIG); the caller holds
  // the prestarter lock.
  void updatePrestarters(thread_post_code code);
  // The pool's target: the configured number, held at max_starters less the starters in use.
  int prestarterTarget();
  // Takes the first idle prestarter off its list (posts POST_UPDATE), or null.
  startd::StarterProcess* getAvailableStarterProcess();
  // The prestarter of that process id reported that it is idle (129).
  void makeAvailable(int pid);
  // The prestarter of that process id has ended: 1 when it was on a list, else 0.
  int removeStarterProcess(int pid);
  // Terminates every prestarter (SIGTERM) and posts POST_KILL; the shutdown's.
  void cleanPrestarters();
  // The sum of the task counts of the listed steps whose status is preempted (18).
  int preemptedInitiators();

  // --- Rebuild after a restart (StepReconstruction.cpp) --------------------------------------
  // Rebuilds one step from the status file of that bare name in the execute directory: admitted
  // and asked for its state (queueDeferredStatus), or its job fetched from its starter or schedd.
  void reconstruct_step(const char* file);
  // Rebuilds the steps of the status files the start-up scan found (stepsToReconstruct), before
  // the listeners start.
  void reconstruct_steps();
  // A rebuilt step whose job was fetched: set up, admitted, counted for the shutdown and its
  // status forwarded.
  void insertStep(StartdStep* step);
  // A rebuilt step whose job could not be fetched: admitted and ended (failedRecovery).
  void insertReconStep(StartdStep* step);

  // --- Members, in order ------------------------------------------------------------------------
  mutable Semaphore tableLock{1, 0};
  int shutdown_active_count = 0;
  Timer shutdownWaitTimer;
  Event shutdownWaitEvent;
  std::atomic<unsigned int> Global_Status{0};
  mutable UiList<StartdStep> stepList;
  ProcessTable processTable;
  UiList<startd::StarterProcess> spawned_prestarters;
  UiList<startd::StarterProcess> available_prestarters;
  Event prestarterEvent;
  Semaphore prestarterLock{1, 0};
  // The bare names of the status files found in the execute directory at start-up; filled by the
  // scan (config), emptied by reconstruct_steps (startThreads), both before any other thread runs.
  std::vector<std::string> stepsToReconstruct;
  // The steps' checkpoint interval and checkpoint time limits (CkptQueues.h).
  CkptIntervalQueue ckptIntervalQueue;
  CkptHardLimitQueue ckptHardLimitQueue;
  CkptSoftLimitQueue ckptSoftLimitQueue;

 private:
  StartdMachine* machine();
  // Every listed step whose starter runs, with a job reference, taken under the table lock.
  void hold_started_steps(HeldSteps& held, const char* signature);
  // Adds (sign 1) or subtracts (-1) the step's task count from the run policy's starters in use
  // and, with the step id, from its class's; under the machine lock. admit makes the class of an
  // unknown name; remove drops a created class whose last step left.
  void account_step(StartdStep* step, int admit);
  void log_starter_counts(QmRunpolicy* policy, const char* signature);
  // The preemption bookkeeping of preemptEntry (sign -1) and unpreemptEntry (1).
  void count_preempted_starters(StartdStep* step, int sign, const char* signature);
};

#endif
