// StartdStep: the start daemon's record of one job step that runs, or has run, on this execute
// machine. Every step of a job the library decodes in this daemon is one (createStartdStep is
// Step::_allocFcn); a step rebuilt from the terminated directory carries SF_TERMINATED_RECORD.
//
// Ownership: the step lives as long as references on its job exist; the job's step list holds
// the step. The starter table holds one job reference per listed step, and every lookup hands the
// caller one more (StepJobRef gives it back). status belongs to the step's machine-status list;
// dispatchUsage, starterQueue and scheddQueue are reference-counted; savedUsage is owned.
//
// Locks, in order: statusLock (the handling of one status of the step), then the step lock of the
// library's Step (Step::writeLock), taken for short changes of the fields and released before
// anything that waits. The library's context lock operations do nothing here: the daemon
// serialises work on a step with those two locks. Never take statusLock inside the starter table
// lock; the table lock comes before the step lock.
#ifndef QM_STARTD_STARTDSTEP_H
#define QM_STARTD_STARTDSTEP_H

#include <mutex>
#include <string>

#include "qm/Limit.h"
#include "qm/Semaphore.h"
#include "qm/Status.h"
#include "qm/Step.h"
#include "qm/String.h"
#include "util/SimpleVector.h"

class DispatchUsage;
class FileDesc;
class QmStream;
class StartdMachine;
class MachineStreamQueue;
class OutboundTransAction;
class OutboundTransAction;
class StatusFile;
class UsageFile;
class ProcessTableEntry;
class TimeDelayQueue;

class StartdStep : public Step {
 public:
  // The state word: one value at a time.
  enum step_state : int {
    STEP_NEW = 1,
    STEP_RUNNING = 2,
    STEP_KILLING = 4,
    STEP_VACATING = 8,
    STEP_SUSPENDED = 16,
    STEP_RECOVERING = 128,
    STEP_PENDING = 2048,
    STEP_COMPLETED = 4096,
    STEP_TERMINATING = 16384,
  };
  // The flag word: any combination.
  enum step_flag : int {
    SF_STARTER_STARTED = 0x4,
    SF_USAGE_SEEN = 0x10,
    SF_SOFT_CPU_REPORTED = 0x20,
    SF_HARD_CPU_REPORTED = 0x40,
    SF_USAGE_FROZEN = 0x100,
    SF_KILL_REQUESTED = 0x800,
    SF_VACATE_REQUESTED = 0x1000,
    SF_JOB_SENT = 0x2000,
    SF_RECOVERY_STARTED = 0x4000,
    SF_TERMINATED_RECORD = 0x8000,
  };
  // The result of a stop or resume order.
  enum rc_stop_resume : int {
    STOP_RESUME_OK = 0,
    STOP_RESUME_ADAPTER_FAILED = 1,
    STOP_RESUME_PROCESS_FAILED = 2,
    STOP_RESUME_TERMINATING = 3,
  };

  // The allocation hook of decoded steps: a new step with flags 0.
  static Step* createStartdStep();

  explicit StartdStep(int flags);
  ~StartdStep() override;
  StartdStep(const StartdStep&) = delete;
  StartdStep& operator=(const StartdStep&) = delete;

  int verify_content() override { return 1; }
  void contextLock() override {}
  void contextReadLock() override {}
  void contextUnLock() override {}

  // Sets the state word and stamps stateTimer and the machine (StartdMachine::timeStamp), even
  // when the state does not change. Takes no lock of its own.
  void change_state(int new_state);
  // Called once when the step leaves the starter table; the clean-up of its directory and the
  // move of its files to the terminated directory belong to the step's file handling.
  void finish();
  // 0 while this machine's status of the step is active (codes 1 to 5 and 18 to 20), else 1; a
  // step without a status here counts as active.
  int isTerminated();

  // Rejects the step with the reason of the code: rejectJob takes the step lock around
  // doRejectJob, whose caller holds it. The reason argument is not used: the text comes from the
  // code (rejectReason).
  void rejectJob(int code, const string& reason);
  void doRejectJob(int code, const string& reason);
  // The reason text of a reject code; empty for a code without one. 16, 17 and 20 carry the
  // release number.
  static string rejectReason(int code);

  // Sends the signal to the step's starter, the effective user switched to root for the call. A
  // process this daemon did not start (a starter known from the status file after a restart) is
  // signalled only when it runs the configured starter program as root; otherwise the refusal is
  // logged and nothing is sent.
  void kill_starter(int signal);
  // 1 when the process runs the configured starter program as root (real and effective uid 0);
  // else 0 with the reason in why.
  static int runsStarterAsRoot(int pid, std::string& why);

  // --- Starters adopted after a restart (AdoptedStarters.cpp) ------------------------------------
  // The step's starter, known from its status file, is no child of this daemon: when it is the
  // starter program run as root, a pidfd is opened for it (signals go through it) and the
  // library's reaper watches it; its end runs the table's reaper with the wait status of exit
  // code 255. Any other process gets no pidfd, no watch and no signal. 1 adopted, else 0.
  int adoptStarter();
  // Closes the pidfd and drops the watch (the step leaves the table, or gets a new starter).
  void dropAdoptedStarter();

  // The step's job reference with its trace: 1 taken (released), 0 for a step without a job (the
  // attempt is traced with the line, no reference changes).
  int getJobRef(const char* signature, int line);
  int releaseJobRef(const char* signature, int line);

  // statusLock for write and its release, with the traces.
  void statusLockWrite(const char* signature);
  void statusUnlock(const char* signature);

  // --- Step files (StepFiles.cpp) ----------------------------------------------------------------
  // Writes the step's records (105, 107, 0, 15, 14, 13, 24, 18, 108, 109, 23) into its status file: the
  // result of the last write, 2 at the first failure.
  int saveToFile();
  // Reads the Status and the records back: 0, or the code of the first read that failed.
  int restoreFromFile();
  // Rebuilds the step from a status file (its usage file is read from directory): 1 rebuilt,
  // else 0.
  int reconstruct(const char* statusFileName, const char* directory);
  // 1 when this dispatch of the step (same dispatch time) already ended on this machine.
  int alreadyTerminated();
  // Ends a step whose rebuild or restart failed: VACATED with record 101, the status forwarded.
  void failedRecovery();
  // The three ways the step lets go of its files: moved to the terminated directory, deleted,
  // or detached without touching them.
  void move_files();
  void delete_files();
  void detachFiles();
  // Removes the step's working directory (as ownerUid; unknown when uid is 0xffffffff and the
  // step has no owner) and merges its starter's log.
  void cleanup_dir(unsigned uid);
  // The step's usage file (hangs on dispatchUsage), or null.
  UsageFile* usageFile() const;

  // --- Usage and limits (StepUsage.cpp) ------------------------------------------------------------
  // The limit for the whole step on this machine: times initiatorCount, held at the largest
  // 64-bit value; 1 initiator, a negative limit and the largest value stay as they are.
  long long limitsFactor(long long limit);
  // 1 when the hard or the soft CPU limit is in force.
  int jobLimits();
  // Keeps a copy of dispatchUsage's two usages in savedUsage (always 0).
  int save_usage();
  // Measures the usage of the starter of that process table entry and of its tree and records it
  // in dispatchUsage as the event (0 a refresh only, 1 the step's event named text, 2 a machine's
  // accounting event); nothing once SF_USAGE_FROZEN is set. The caller holds the process table
  // lock and the step's write lock.
  void calc_job_usage(int event, const char* text, ProcessTableEntry* starterEntry);
  // The CPU total the limits use: user plus system seconds of the step usage, its extra seconds,
  // and 1 more when the two microsecond parts pass 999999.
  long long cpuTotal() const;
  // Reports each CPU limit in force (hard first) once, when the total reaches it (always 0). The
  // caller holds the step's write lock.
  int job_limit_check();
  // Writes the usage file and queues the accounting totals (60) to the step's schedd; nothing for
  // an ended step or one with a purge requester. The caller holds the step's read lock.
  void send_acct_totals();
  // A limit of the step was passed (StepLimits.cpp); the caller holds the step's write lock.
  // With a starter: the usage is saved (and frozen for kinds 0 and 2, the hard limits) and the
  // job-limit order (78) of that kind and limit goes to the starter. Without one: an active step
  // becomes REMOVED and its status is forwarded, the step lock given up around the forwarding.
  void redline_cpu(int kind, const char* text, long long value, QmLimit& limit);
  // Gives up the step lock the caller holds, forwards the status under statusLock (processStatus)
  // and wakes the poll unless early polls are held or the daemon shuts down; the step lock stays
  // released.
  void forwardStatusWithoutStepLock(const char* signature);

  // --- Admission and start (StepAdmission.cpp) ----------------------------------------------------
  // Sets the step up for this machine: class, owner, initiators, CPU limits, the dispatch usage,
  // the status and usage file objects and this machine's Status. 0, or 1 when the step has no
  // status for this machine (logged).
  int initialize();
  // Makes the step's dispatch usage (one reference, traced with the signature) and hangs the usage
  // file of the directory on it, each unless it is there already.
  void holdDispatchUsage(const char* signature, const string& directory);
  // Under the starter table's write lock: creates the status file and writes the step's records.
  // 1 accept, 2 ignore (this dispatch is active or ended here), -1 reject (another dispatch is
  // active here), 0 the status file could not be written (the daemon's I/O-error handling runs).
  int accept_start_job_request();
  // Starts a new starter for the step: its process id once the status file holds it, else 0.
  int start_job();
  // Starts a recovery starter for a step whose starter died.
  void recover_starter();
  // A step rebuilt after a restart: its job is fetched from its starter (88) or from its schedd
  // (115); each blocks until its transaction has run (the transaction enters the step into the
  // starter table, insertStep or insertReconStep).
  void fetchJob();
  void fetchJobSchedd();
  // 1 when this machine runs the step's master task (cached in primaryNode), else 0.
  int isPrimaryNode();
  // A dispatch time as the log shows it: local date and time, or "UNKNOWN" for 0.
  static string dispatchTimeText(int time);

  // --- Status and end (StepStatus.cpp), reports to the schedd (ScheddReports.cpp) ------------------
  // A status from the starter is in the step's Status; the caller holds statusLock, not the step
  // lock. An ended status ends the step (step_dies); any other is forwarded and acted on.
  void receive_status();
  // The step's reaction to a new status code; the caller holds the step lock.
  void handle_state_change(int code);
  // Forwards the status to the schedd (or the purge requester) unless it is a READY right after
  // RUNNING; the caller holds statusLock and not the step lock.
  void processStatus();
  // Forwards unconditionally: 63 (and 60 for an ended step without purge requester that is not
  // a terminated record); an ended step that is not a terminated record leaves the table.
  void processStatusAlways();
  // Fixes up the status of a step whose starter ended without a final report: 1 or 2 REJECTED,
  // 3, 4 and 18 VACATED (18 unpreempted first), each with the message; others unchanged.
  void validateStatus();
  // The step's starter ended with that wait status (on its reaper thread).
  void reaper(int waitStatus);
  // The final bookkeeping of an ended step (best usage, last event), then processStatus.
  void step_dies();
  void set_best_usage();
  void last_acct_event();
  // After a restart: asks the step's starter for its state (75) and waits for the answer.
  void queueDeferredStatus();
  // Queues the transaction toward the step's schedd: the purge requester's port when purgePort
  // is 0 or more (queueTransaction on the machine named purgeHost), else the step's own stream
  // queue to the schedd machine's SCHEDD_STREAM_PORT (scheddQueue): the reports of one step keep
  // their order, and those of different steps travel side by side, so that the schedd stores
  // what arrives together with one flush. 1 queued; 0 when no machine has the name (the
  // transaction is released, nothing is logged here).
  int queueToSchedd(OutboundTransAction* transaction);
  int queueToSchedd(OutboundTransAction* transaction, const string& host, int port);

  // --- Starter channel (StarterChannel.cpp) ------------------------------------------------------
  // The step's two endpoints at its starter: "<comm>/.<pid>_startd_sun" for the orders (on the
  // step's stream queue) and "<comm>/.<pid>_pos_sun" for handing over a connection. Both are
  // built from starterPid on first use and kept until the step's starter is replaced
  // (dropStarterChannel). Every connection to either endpoint is kept only when the kernel names
  // its listener as uid 0 with the process id of the name; the names are predictable, so anyone
  // who could bind one first would otherwise receive the daemon's orders or a user's connection.
  const char* starterUnixPath();
  MachineStreamQueue* unixStreamQueue();
  // A connected socket to the descriptor endpoint (the caller deletes it), or null (logged).
  FileDesc* contact_starter();
  // Hands the connection under the stream to the starter (command 76 or 130): the 4-byte command
  // in native byte order, then 2 zero bytes carrying the descriptor (SCM_RIGHTS). The daemon's
  // copy of the descriptor is closed on every path.
  void pass_open_socket(QmStream& stream, int command);
  // Queues an order on the step's starter queue for the daemon's machine (the queue owns it from
  // now on): 1. Use this rather than unixStreamQueue()->enQueue: the queue is taken and used
  // under starterChannelMutex, so a recovery that replaces it meanwhile cannot free it under the
  // caller.
  int queueToStarter(OutboundTransAction* transaction);
  // Forgets the cached path and queue (the queue's reference is given back), so that the next
  // order reaches a new starter of the step (a recovery starter).
  void dropStarterChannel();
  // The queue, made on first use; the caller holds starterChannelMutex.
  MachineStreamQueue* starterQueueLocked();

  // --- Preemption, stop and resume (StepPreemption.cpp) ------------------------------------------
  // 0 done (or deferred until the step is READY), 1 not done; the caller holds the step lock.
  int preempt();
  int unpreempt();
  // Whether the step's status and state allow a preemption or its undoing.
  int isPreemptable();
  rc_stop_resume stop(int unused);
  rc_stop_resume resume();
  void explainStopResumeRC(rc_stop_resume rc);
  // Under the step's write lock: stopped = 1.
  void update_stop();
  // Operations this platform has nothing for; each answers a fixed value.
  int wait_for_checkpoint(int) { return 0; }
  int check_adapter_windows() { return -1; }
  int can_checkpoint_with_gang(int) { return -1; }
  void checkpoint_done_with_gang() {}
  void stopStepProcesses() {}
  int suspend_job() { return -1; }

  // --- Wall-clock limits (StepWallClock.cpp) ----------------------------------------------------
  // On the primary node only: a timer and a thread (waitForWallClock) for each wall-clock limit
  // that is set (not -1) and has no timer yet, soft first. The delay counts from startTime when
  // the step has one (a step rebuilt after a restart keeps its deadline).
  void setupWallClock();
  // The body of a limit thread; argv is its argument block (the step, the type, the timer, the
  // event), which it frees. An expiry sends 90 to the central manager; the thread waits on until
  // the event is posted with 1 (endWallClockThreads), then deletes the timer and the event.
  static void waitForWallClock(int argc, char** argv);
  // Posts the events with 1, ending the threads, and forgets the timers (the destructor).
  void endWallClockThreads();
  // On the primary node: resumes (monitor) or suspends (ignore) both timers, soft first.
  // ignoreWallClock answers the wall-clock seconds the step has used.
  int monitorWallClock();
  int ignoreWallClock();
  int wallClockUsed();
  // Prolongs the hard (inc_hard not 0) and the soft (inc_soft not 0) limit by inc_sec seconds,
  // and each running timer with it; an expired timer keeps its expiry.
  void adjustWallClock(long long inc_sec, int inc_hard, int inc_soft);
  // The operating system's workload-manager class of the step: nothing on this platform (-1).
  int createRQVClass(int) { return -1; }
  int deleteRQVClass() { return -1; }

  // --- Checkpoint timing (StepCheckpoint.cpp) ---------------------------------------------------
  // The periodic interval (only when ckptIntervalTimed): started at the machine's minimum, then
  // doubled after each checkpoint up to its maximum (a value outside the bounds becomes the
  // maximum); stopped by a checkpoint's start or order and by the step's end.
  void startCkptInterval();
  void stopCkptInterval();
  // Nothing on this platform: a suspended step's interval runs on.
  void suspendCkptInterval() {}
  void resumeCkptInterval() {}
  // The hard and soft time limits of a running checkpoint, on the primary node: started (the soft
  // one only when below the hard one), suspended and resumed with their time left (resuming
  // timers never started starts them), stopped at the checkpoint's end.
  void startCkptTimers();
  void suspendCkptTimers();
  void resumeCkptTimers();
  void stopCkptTimers();
  // Takes the job off both limit queues (the step's end).
  void leaveCkptLimitQueues();
  // 1 when the step's checkpoints are timed here: the checkpoint software handles them, this is
  // the primary node and the step asks for periodic checkpoints.
  int ckptIntervalTimed();
  // ckptTimeLimit from the step variables' checkpoint time limit.
  void refreshCkptTimeLimit();
  // A checkpoint queue's enqueue and dequeue of the step's job, which holds one job reference
  // while queued: 1 when the job went on (off), else 0.
  int enqueueCkpt(TimeDelayQueue& queue);
  int dequeueCkpt(TimeDelayQueue& queue);

  // --- Step orders (StepOrders.cpp) --------------------------------------------------------------
  // The run policy of one poll, under the step lock that the walk holds: 1 when the table must
  // kill or vacate the step after the walk (SF_KILL_REQUESTED, SF_VACATE_REQUESTED), else 0. An
  // expression that cannot be evaluated counts as false for the step and is logged once per step
  // and expression.
  int evaluate_situation(StartdMachine* machine);
  // how 1 kills as OK (SIGINT), any other value as not OK (SIGQUIT); a step without a starter is
  // rejected with 7. Takes the step lock itself.
  void kill_job(int how);
  void send_kill_signal();
  // Signals the starter and moves the step to STEP_VACATING; without a starter the step's status
  // becomes VACATED. Takes the step lock itself.
  void vacate_order(int signal);
  void ckpt_and_vacate_order();
  // SIGUSR1 and STEP_SUSPENDED, SIGCONT and STEP_RUNNING; the caller holds the step lock.
  void suspend_order();
  void resume_order();
  // Mail the administrators that the step could not be stopped (by stopRC) or resumed (by
  // resumeRC), with the tail of the daemon's log (StopResumeMail.cpp).
  void stopErrorMail();
  void resumeErrorMail();
  // The expressions (bits by expression) whose evaluation failure this step has logged.
  int policyFailuresLogged = 0;

  // --- Fields, in the step's order ---------------------------------------------------------------
  // state and flags are the daemon's own words; they hide the library Step's members of the same
  // names, which the daemon does not use.
  int starterPid = 0;
  // The pidfd of a starter adopted after a restart, or -1.
  int starterPidfd = -1;
  string starterUnixPathText;
  int state = STEP_NEW;
  int flags;
  string className;
  int stateTimer = 0;
  int pendingStateTimer = 0;
  long long cpuHardLimit = -1;
  long long cpuSoftLimit = -1;
  int startTime = 0;
  int ownerUid = -1;
  string ownerName;
  int stopped = 0;
  int gangRegistered = 0;
  MachineStreamQueue* starterQueue = nullptr;
  // Guards starterQueue and starterUnixPathText against their replacement (dropStarterChannel).
  std::mutex starterChannelMutex;
  // The step's queue to its schedd, made by the first report (queueToSchedd), under
  // scheddQueueMutex; released with the step (its thread keeps it until its reports have gone).
  MachineStreamQueue* scheddQueue = nullptr;
  string scheddQueueHost;
  std::mutex scheddQueueMutex;
  Status* status = nullptr;
  StatusFile* statusFile = nullptr;
  DispatchUsage* dispatchUsage = nullptr;
  DispatchUsage* savedUsage = nullptr;
  Rusage jobUsage;
  Rusage starterUsage;
  int initiatorCount = 0;
  int runningCount = 0;
  int ckptEndValue = 0;
  int ckptReturnCode = 0;
  int ckptInterval = 0;
  int ckptIntervalTime = 0;
  int ckptIntervalLast = 0;
  int ckptHardTime = 0;
  int ckptHardLeft = 0;
  int ckptSoftTime = 0;
  int ckptSoftLeft = 0;
  int primaryNode = -1;
  QmLimit ckptTimeLimit{QmLimit::CKPT_TIME};
  Semaphore statusLock{1, 0};
  string purgeHost;
  int purgePort = -1;
  rc_stop_resume resumeRC = STOP_RESUME_OK;
  rc_stop_resume stopRC = STOP_RESUME_OK;
  int pendingPreempt = 0;
  int wasStopped = 0;
};

// Holds one reference on a step's job for a scope: adopted from a lookup that handed it out
// (StarterTable::getEntry), or taken here. A null step or a step without a job holds nothing.
class StepJobRef {
 public:
  enum Mode { ADOPT, TAKE };
  StepJobRef(StartdStep* step, Mode mode, const char* signature);
  ~StepJobRef();
  StepJobRef(const StepJobRef&) = delete;
  StepJobRef& operator=(const StepJobRef&) = delete;
  StartdStep* get() const { return step_; }
  // Gives the reference back before the scope ends.
  void release();

 private:
  StartdStep* step_;
  const char* signature_;
};

// Steps held for work after a walk of the starter table, each with a reference on its job, given
// back when the holder goes away.
class HeldSteps {
 public:
  explicit HeldSteps(const char* signature) : signature_(signature) {}
  ~HeldSteps() {
    for (int i = 0; i < steps_.size(); ++i) steps_[i]->releaseJobRef(signature_, __LINE__);
  }
  HeldSteps(const HeldSteps&) = delete;
  HeldSteps& operator=(const HeldSteps&) = delete;
  void add(StartdStep* step) {
    if (step->getJobRef(signature_, __LINE__)) steps_.insert(step);
  }
  int size() const { return steps_.size(); }
  StartdStep* operator[](int i) { return steps_[i]; }

 private:
  const char* signature_;
  SimpleVector<StartdStep*> steps_{0, 5};
};

#endif
