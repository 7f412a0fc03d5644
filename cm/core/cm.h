// cm: the central manager daemon object, one per process, reached through cm::thecm.
//
// The object owns every cluster-wide structure of the central manager: the indexes ("paths") of
// steps, jobs and classes, the negotiation event, the listeners, the job-key table and the
// fair-share table. The paths hold a reference on each reference-counted object they index
// (BTreeManager); class records are held without references and live as long as the daemon.
//
// Lock order of the daemon (a function that needs an earlier lock while holding a later one
// releases the later one, takes the earlier, takes the later again and tests its condition again):
//   1. the configuration lock (SemaphoreConfig);
//   2. serverpath;
//   3. queues_lock ("Update Queues");
//   4. Machine::MachineSync (read);
//   5. one machine_lock at a time (Gdisjsetpath comes before any machine_lock); only
//      PreemptResourcesTracker::lockMachinesOf holds several: a step's machines, each once, in the
//      order of its nodes and their machines;
//   6. the class tree's lock, or a tree's own lock;
//   7. a step's lock.
// The gang scheduler (cm/Gang.h): "Update Queues", then Gdisjsetpath (the disjoint-set path, taken
// for writing by whoever walks or changes it), then one set's lock (a merge holds its survivor's and
// one more), then one machine_lock, then one step's lock.
// The backfill scheduler (cm/Hard.h) takes a step's lock before the machine locks of that step
// (as StepCharging's increment_count does). Both orders hold because every path that takes a
// step's and a machine's lock together holds queues_lock first, so no two such paths interleave.
// On the job intake path: queues_lock, then global_steppath, then jobpath, then a job's lock; a
// step's lock is taken only after global_steppath has been released. job_key_lock is innermost.
//
// Guards: job_key_lock guards duplicate_keys, job_keys and last_job_key; machine_number_lock guards
// machine_count; queues_lock serialises queue changes against scheduling passes; each path is its
// own lock. The numeric settings are written only while the configuration is held for writing.
#ifndef QM_CM_CM_H
#define QM_CM_CM_H

#include <stdio.h>

#include <atomic>
#include <functional>

#include "ClassRec.h"
#include "GroupRec.h"
#include "IntervalTimers.h"
#include "ThreadQueues.h"
#include "UserRec.h"
#include "cmJob.h"
#include "cmMachine.h"
#include "cmReservation.h"
#include "cmStep.h"
#include "qm/Adapter.h"
#include "qm/BitArray.h"
#include "qm/Context.h"
#include "qm/DebugFlags.h"
#include "qm/Event.h"
#include "qm/FileDesc.h"
#include "qm/ListenInfo.h"
#include "qm/Log.h"
#include "qm/NetProcess.h"
#include "qm/Semaphore.h"
#include "qm/String.h"
#include "util/BTreeManager.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"

class cmFairShareHashtable;
class Gdisjset;
int set_mpl_compare(void* a, void* b);
class cmObMachine;
class QmCluster;
class cmObManager;
class cmObPartitionManager;
class Job;
class Node;
class ScanSteps;
class Scheduler;
enum Sched_Type : int;
class Step;

// Texts the schedulers build their reasons in: two empty strings.
class SchedulingReasons {
 public:
  // Appends the reason unless an equal text is there.
  static void add(const string& reason);
  static Vector<string> reasons;
};

// How the daemon's indexes log and get their members.
template <>
struct BTreeManagerPolicy<cmJob, string> : ReferencedGet<cmJob, string> {
  static void log(cmJob*) {}
};

class cm : public QmNetProcess {
 public:
  // A job key held by more than one step: one record for each holder after the first; every
  // record of one key carries the same count of holders.
  struct DuplicateKey {
    int key;
    cmStep* step;
    int count;
  };

  // Keys run from 1 to kMaxJobKey (0 is never a key).
  static constexpr int kMaxJobKey = 65519;

  static cm* thecm;

  cm();
  ~cm() override;

  // --- Frame operations ---------------------------------------------------------------------
  void config() override;
  void set_sigs() override;
  const char* myName() override;
  const char* myDebugName() override { return "cm_debug"; }
  const char* myDCEName() override;
  const char* netprocessService() override;
  int transactionOrigin() override { return 3; }
  void init_cm() override {}
  void init_cm_recovery() override {}
  virtual int default_timer_interval() { return 60; }

  // --- Start-up, signals, threads and the negotiation loop (cmStartup.cpp, cmConfig.cpp,
  // cmNegotiation.cpp, cmFrame.cpp) ---------------------------------------------------------------
  // The frame's options, then the central manager's command rows and daemon-only codes.
  void initialize(int argc, char** argv) override;
  // The configuration values of the daemon; 0, or -1 when the files could not be read. A
  // scheduler type or a torus setting this edition does not run ends the process with status 1.
  int init_params() override;
  // The torus machine's part of init_params (cm/cmObStartup.cpp): a scheduler other than backfill
  // refuses the start; the first time, the manager, the two models and the partition table are
  // made and the control system's library is loaded; the bridge log is started under
  // D_FULLDEBUG, and the library's messages go to it while the machine is active.
  void init_torus(QmCluster& cluster);
  void start_bridge_log();
  static void obBridgeLogThread(void* central, void* pipe);
  // Copies the pipe's lines into the log (D_FULLDEBUG, without header) until a read fails.
  static void startObBridgeLog(FileDesc* pipe);
  // The scheduling model of the torus machine, or null when the torus machine is not enabled.
  static cmObMachine* obMachine();
  // Makes the scheduler object of the type once (nothing when one exists): the external (API),
  // backfill (recorded in the job start preemption collection), gang (its three settings copied and
  // logged before its sets are cut) or default kind, logged, with its class domains built except for
  // the external kind. init_params refuses the gang type before it calls this.
  void create_scheduler(Sched_Type type);
  void startThreads() override;
  int netprocessStreamPort() override;
  // The communication directory, "/" and the socket's file name, built once.
  const char* netprocessUnixPath() override;
  // The log opens as soon as the first reading of the configuration names it (init_params), so
  // the debug lines of the start-up reach it; later calls keep that log.
  int init_log() override;
  void form_logfilename(string& name) override;
  string get_debugflags() override;
  long long get_max_log_size() override;
  int get_trunc_on_open() override;
  void handleSigint() override;
  void handleSigterm() override;
  // SIGHUP, on the library's signal thread: reconfig.
  void handleSighup() override;
  // Gives up the thread's configuration hold and takes it again for writing (write) or reading,
  // with the traces naming signature; nothing without a daemon object.
  static void reacquireConfiguration(bool write, const char* signature);
  // Once the collector listener was started, the central manager's shutdown steps run before the
  // process ends, whoever ends it.
  void exit(int status) override;
  // A master reported that a gang matrix could not be delivered (107): under the gang scheduler
  // the matrix is taken from the matrix manager, cancelled on its nodes and sent again, at most
  // three times in all; then it is discarded and the broadcast request set.
  void failedToSendGangSchedulingMatrix(long id) override;
  // The frame's shutdown, the collector listener stopped and closed, printing off, then the end
  // of the process with the status (0 for a requested stop). Never returns.
  [[noreturn]] void shutdown(int status = 0);
  // The central manager's own shutdown steps: the collector listener stopped (once, whoever else
  // asks) and closed, printing disabled. Part of shutdown.
  void stopCollectorAndPrinting();
  // The collector port of the configuration, 9612 without one.
  int collectorStreamPort();
  // The collector listener on that port.
  int startCollectorConnectionThread();
  // A recorded negotiation request wakes the loop (only with a positive interval).
  void tapNegotiatorThread();
  static void negotiateThread(void* central);
  [[noreturn]] void startNegotiations();
  // What a negotiation thread start result means: 0 go on, else the process's exit status.
  static int negotiationStartExitStatus(int rc);
  // Microseconds from the daemon's start to now (the scans' time stamps).
  double timeStamp() const;
  // Scan callback: marks an Idle step (not the skip step) and its class for a rescan.
  static void set_rescan_on(cmStep* step, void* skip, void* unused);
  // The directory of the B-tree dumps: LOG of this machine.
  string btree_dump_directory();
  // Ends the start-up with status 1: the line names the setting this edition does not run, in
  // the log and on standard error.
  [[noreturn]] void refuse_start(const char* keyword, const char* value);

  // --- The decoders' allocation hooks -----------------------------------------------------------
  static Step* allocStep();
  static Job* allocJob();
  static Machine* alloccmMachine();

  // --- Time-delay queues (ThreadQueues.cpp) -----------------------------------------------------
  // Writes the configured delays (seconds), each under its queue's own lock: the parallel hold
  // interval into assignedqueue, the remove completed interval into inactivequeue and the reject
  // defer interval into rejectqueue. Called by init_params.
  void set_queue_delays(int parallel_hold, int remove_completed, int reject_defer);

  // --- Step queues (Queues.cpp) -----------------------------------------------------------------
  // A step changes state in one way only: with queues_lock and the step's write lock held,
  // dequeue_step while it has its old state, change_state, then enqueue_step. enqueue_step files
  // the step in the queues of its state and may move it on itself: an IDLE step to HOLD, DEFERRED
  // or NOTQUEUED, a step that should hold machines and holds none to TERMINATED (discarded).
  // HOLD, DEFERRED and states no queue takes are fatal in enqueue_step.
  void enqueue_step(cmStep* step);
  void enqueue_step_idle(cmStep* step);
  // PENDING, STARTING, RUNNING, VACATE_PENDING, RESUME_PENDING; 1 when the step was discarded.
  int enqueue_step_running(cmStep* step);
  // PREEMPTED, PREEMPT_PENDING (a discarded step is gone when this returns).
  void enqueue_step_preempted(cmStep* step);
  void enqueue_step_user_preempted(cmStep* step);
  void enqueue_step_system_preempted(cmStep* step);
  // REMOVE_PENDING, COMPLETED, REMOVED, CANCELED, NOTRUN; 1 when the step was COMPLETED already
  // and nothing changed. dependent is 1 only for the release of a completing step's dependants.
  int enqueue_step_completed(cmStep* step, int dependent);
  // Takes the step out of the daemon: global_steppath, the user queues, schedd_steppath, its job.
  void enqueue_step_terminated(cmStep* step);
  // Takes the step out of the queues of its state and gives back what that state held.
  void dequeue_step(cmStep* step);
  void dequeue_preempted(cmStep* step);
  // Takes the step out of its user-class and group-class queued queues (queued true) or
  // not-queued queues; a step missing from one of them is fatal.
  void remove_from_user_queues(cmStep* step, bool queued);
  // The step leaves its user-class and group-class records: their queued queues while it counts as
  // queued, else their not-queued queues with its not-queued reasons cleared. The caller holds
  // queues_lock and the step's lock.
  void leave_user_queues(cmStep* step);
  // Refiles a step whose reservation binding changes: dequeue_step (which also takes it off its
  // reservation's path or orphanpath), leave_user_queues, change(step), add_to_user and
  // enqueue_step (where enqueue_step_reservation files it by its new ids). The caller holds
  // queues_lock and the step's write lock.
  void refile_binding(cmStep* step, const std::function<void(cmStep*)>& change);
  // The caller holds queues_lock and the step's lock. The hold, completed and minimum pairs
  // answer true when the step was inserted (false: already there) or found and removed.
  bool enqueue_hold(cmStep* step);
  bool dequeue_hold(cmStep* step);
  bool enqueue_completed(cmStep* step);
  bool dequeue_completed(cmStep* step);
  bool enqueue_minimum(cmStep* step);
  bool dequeue_minimum(cmStep* step);
  // The preempted paths count the step for its user and group; an insertion that finds the step
  // there is fatal. The dequeues answer 1 when the step was removed, else 0.
  void enqueue_userpreempted(cmStep* step);
  void enqueue_systempreempted(cmStep* step);
  int dequeue_userpreempted(cmStep* step);
  int dequeue_systempreempted(cmStep* step);
  // globalwaitpath; a step already there (not there) is fatal.
  void enqueue_globalwait(cmStep* step);
  void dequeue_globalwait(cmStep* step);

  // --- Job intake (ReceiveSteps.cpp) --------------------------------------------------------------
  // Reads a schedd's job list (Job elements ended by one integer element) from the stream into
  // list: 1 after the end element, 0 on any failure, with the jobs decoded before the failure
  // deleted and the list left empty. Only jobs whose schedd host is the peer machine (the one the
  // authenticated header named, or the destination of an order) are taken; another ends the
  // reading with 0. Each job is marked new (new_job 1) or a repeat of a job in jobpath. The list
  // is decoded first, then jobpath is locked for the lookups.
  int receive_steps(QmStream& stream, Vector<cmJob*>* list, Machine* peer);
  // Enters the new jobs of the list and their steps, reconciles the known steps of repeated jobs
  // (update_step_queue) and deletes the repeats; runs the scheduler's limitation checks on each
  // new job's steps. The caller holds queues_lock and empties the list afterwards.
  void process_received_steps(Vector<cmJob*>* list);
  // A new step into its schedd's schedd_steppath, its user's records and the queues of its state.
  void add_step_queue(cmStep* step);
  // Reconciles the central manager's step with the schedd's copy (reported), under the step's
  // write lock: the schedd-down and verify marks, then the state table.
  void update_step_queue(cmStep* step, Step* reported);
  // The configured scheduler's limitation checks on the steps named (ids of one new job, in id
  // order); a step that fails becomes NOTRUN and its schedd gets a JobNotRunCommand. The caller
  // holds queues_lock and no tree lock.
  void check_new_steps(UiList<string>* ids);
  // Deletes a received job that the daemon does not keep: its steps go off the job first, so
  // that the references of job and steps on each other are given back.
  static void delete_received_job(cmJob* job);

  // --- Assigned machines (Scheduler.cpp) ---------------------------------------------------------
  // The machine left the server path: every step of assignedqueue that holds it is requeued
  // (dequeue_step, enqueue_step) and marked with its class for a rescan. The caller holds
  // serverpath; takes queues_lock, then each step's lock in turn.
  void release_assigned(cmMachine* machine);
  // Scan function of assignedqueue: appends the step (with a reference) to the
  // Vector<cmStep*> list once for every run_mach entry that is the machine.
  static void check_machine_assigned(Context* step, void* list, void* machine);

  // --- The default negotiation pass (NegotiationPass.cpp) ---------------------------------------
  // One pass of the HoldandDefer scheduler, on the negotiation thread: the run classes' stamps
  // brought up to date, two sub-passes over serverpath (preferences honoured, then ignored), the
  // booked machines' load averages raised, then either another pass requested (something was
  // placed) or the steps of the minimum queue started with the machines they hold. Takes
  // serverpath, then queues_lock, for the whole pass; adds its time to dispatch_time_total.
  void do_negotiations();
  // One sub-pass (pass 1 honours the steps' preferences, 0 ignores them): each machine of
  // serverpath with a free starter chooses at most one idle step among its run classes and books
  // it (assign_step, start_step). 1 when some machine chose a step, else 0. The caller holds
  // serverpath and queues_lock.
  int negotiate_machs(Vector<cmMachine*>* assigned, int pass);
  // The best idle step of the queue (a class's waiting queue, in priority order) that fits the
  // machine now, in chosen when it ranks before the step chosen already: 1 when a step fitted, -1
  // when none did and a refusal was only passing (START false, adapters or consumable resources
  // not available, a master machine wanted, requirements not yet determined), else 0. Steps not
  // changed since the record's run stamp are passed over. The caller holds serverpath, queues_lock
  // and the machine's write lock; each examined step is write-locked while it is examined.
  int negotiate_steps(cmMachine* machine, RunClassRec* record, StepQueue* idle_steps, cmStep*& chosen, int pass);

  // --- Starting and booking a placed step (StepPlacement.cpp) -----------------------------------
  // Starts a placed step whose machines are booked: out of its idle queues, Pending with its
  // dispatch time and wall-clock end times (sums clamped at 2147483647), into the Pending queues,
  // and the job start order (3) queued to its schedd. The caller holds queues_lock and the step's
  // write lock.
  void start_step(cmStep* step);
  // Books the machine for the step's first node (counts, adapters, consumable resources) and
  // moves the step between the assigned and minimum queues by its node's machine counts; appends
  // the machines whose booking became final to assigned. 1 when the step is to start now, else
  // 0. The caller holds serverpath, queues_lock and the machine's and the step's write locks.
  int assign_step(cmMachine* machine, cmStep* step, Vector<cmMachine*>* assigned);
  // Appends the machine to the step's assigned machines (run_mach, the first one also as
  // first_machine) and sets its STEP_ASSIGNED mark: the new run_machine_count. The caller holds
  // the machine's and the step's write locks.
  static int note_assigned_machine(cmStep* step, cmMachine* machine);
  // Raises each machine's load average by counts[i] increments (1 each without counts) and
  // re-sorts it on serverpath; a machine flagged NO_LONGER_AVAILABLE stays off it (the flag is
  // cleared). The caller holds serverpath; each machine's lock is taken in turn.
  void adjust_loadavg_machs(Vector<cmMachine*>* machines, Vector<int>* counts = nullptr);
  // The default negotiation's adapter test: the number of the node's tasks the machine's adapters
  // can serve, 0 when they cannot (logged with the adapters' errors). The last argument is unused.
  static int check_adapter_usage(cmStep* step, cmMachine* machine, Node* node, QmAdapter::_can_service_when when,
                                 int unused);

  // --- Machines -------------------------------------------------------------------------------
  // The machine monitor (CentralManagerMonitor.cpp), interval in seconds: machines silent for more
  // than an interval go down, the schedds of their steps are told one pass later (2), start daemons
  // whose initiators stayed mismatched over two passes are asked to verify their steps (50).
  void monitor_machines(int interval);
  // Re-reads the configuration without stopping (CentralManagerReconfig.cpp): the settings, the
  // limits of users, groups and classes, the machines' schedd limits and marks; machines dropped or
  // fenced go down; then a negotiation cycle is requested.
  void reconfig();
  // Logs text under D_NEGOTIATE and, while the negotiation interval is above 0, posts
  // negotiate_event with 1 unless it is posted already.
  void requestNegotiationCycle(const char* text);
  // Hands the machine to the scheduler under its index, when a scheduler exists.
  void incMachineIndex(cmMachine* m);

  // --- Job keys -----------------------------------------------------------------------------
  // A free key, marked in use; -1 (logged) when all keys are in use.
  int createJobKey();
  // Records that s already holds its key (nothing for key -1; a key outside 1..kMaxJobKey is
  // logged and ignored).
  void recordJobKey(cmStep* s);
  // Gives s's key back (nothing for key -1); the step's own key field is not changed.
  void getJobKey(cmStep* s);

  // --- Admission (Admission.cpp) ---------------------------------------------------------------
  // The caller holds queues_lock and the step's lock. add_to_user files a step that is in none of
  // its user-class and group-class queues: not queued when it never counts, waits for its
  // dependency or is kept back by a queued limit (marked 0x20/0x40/0x80), else queued and counted.
  void add_to_user(cmStep* step);
  // Clears QUEUED_STEP and takes the step out of its user's and group's queued counts.
  void unqueue_step(cmStep* step);
  // Exchanges the ordering keys, prio_date and sequence of two steps (neither with a fixed SYSPRIO).
  void swap_key(cmStep* a, cmStep* b);
  // Lets a step that a queued limit kept back into the queues: out of its not-queued queues, its
  // marks cleared, queued now with a fresh SYSPRIO, filed and enqueued. Takes the step's lock.
  void addmax_step(cmStep* step);
  // After the step gave back its running slot (last_queued_state running-like or VACATE_PENDING):
  // the waiting steps of its schedd, user and group that stood at their running limit are marked
  // for a rescan.
  void check_maxrunning(cmStep* step);
  // 1 while a step of systempreemptedpath or userpreemptedpath is still PREEMPT_PENDING, else 0.
  int pendingPreempt();

  // --- Step scans, status sends and queue dumps (StepScans.cpp) ------------------------------------
  // Each scan appends the steps the scanner accepts to the caller's vector, with one reference
  // each that the caller releases. The user, machine and job scans run under the caller's
  // queues_lock; the all-steps scan takes queues_lock itself.
  // The user's steps: each user-class record's queued queue, then its not-queued queue.
  void scan_steps(Vector<cmStep*>* list, UserRec* user, ScanSteps* scanner);
  // The steps of a schedd machine's schedd_steppath.
  void scan_steps(Vector<cmStep*>* list, cmMachine* schedd, ScanSteps* scanner);
  // The steps of a job (found in jobpath) that are still in global_steppath, in the job's order.
  void scan_steps(Vector<cmStep*>* list, string* job_id, ScanSteps* scanner);
  // Every step of the current machines, the classes, deferredqueue, the hold and completed queues
  // (never a preempted one).
  void scan_steps(Vector<cmStep*>* list, ScanSteps* scanner);
  // Calls fn(machine, arg) for each current machine whose schedd was heard from, under that
  // machine's read lock, stopping after the first 0; the last result, 1 when fn was never called.
  int send_status(int (*fn)(cmMachine*, void*), void* arg);
  // fn(null, arg).
  int send_cluster_status(int (*fn)(cmMachine*, void*), void* arg);
  // Under D_QUEUE: the step's user-class, group-class and class queues. The caller holds queues_lock.
  void show_queues(cmStep* step);
  // Under D_QUEUE: every user's and every group's class queues. The caller holds queues_lock.
  void show_queues_usergroup();

  // --- User and group records ---------------------------------------------------------------
  // The record of the name, made (with its limits from the configuration) when there is none.
  UserRec* do_get_user(char* name);
  GroupRec* do_get_group(char* name);

  // The daemon-wide record and step indexes (each a plain tree with its own path, held without
  // references, guarded by queues_lock). The records live until the cm object goes.
  static RecordTree<UserRec> UserList;
  static RecordTree<GroupRec> GroupList;
  static RecordTree<cmStep> HoldList;
  static RecordTree<cmStep> MinumumList;
  static RecordTree<cmStep> CompletedList;

  // --- Members, in declaration order ------------------------------------------------------------
  int start_time = 0;
  int rescan_queue_interval = 0;
  double loadavg_increment = 0.0;
  // Written by every thread that asks for a negotiation pass.
  std::atomic<int> negotiation_requested{0};
  int gang_timestamp = 0;
  int machine_count = 0;
  UiList<cmMachine> machine_down_list;
  Scheduler* scheduler = nullptr;
  // The kind of the scheduler object (Scheduler::Kind); HOLD_AND_DEFER before one exists.
  int scheduler_kind() const;
  int Min_CM_cycle_delay = 0;
  int Max_CM_cycle_delay = 0;
  double dispatch_time_total = 0.0;
  // The gang scheduler's disjoint sets (cm/Gang.h) by set_mpl_compare, holding no references; the
  // path owns its sets (the destructor deletes those left). Its lock is named "Gdisjsetpath".
  BTreeManager<Gdisjset, Gdisjset> Gdisjsetpath{set_mpl_compare};
  // Every machine by MACHPRIO; its lock is traced as "serverpath".
  BTreeManager<cmMachine, cmMachine> serverpath{cmMachine::machine_prio_compare};
  BTreeManager<cmStep, string> global_steppath;
  BTreeManager<cmJob, string> jobpath;
  // The time-delay queues (cm/ThreadQueues.h); their delays are written by set_queue_delays.
  InactiveQueue inactivequeue;
  RejectQueue rejectqueue;
  WallClockHardQueue wallclockhardqueue;
  WallClockSoftQueue wallclocksoftqueue;
  BTreeManager<ClassRec, char> classpath;
  // Immediate steps not yet placed or reported; the list holds one reference on each entry.
  Vector<cmStep*> immediate_steps_list{0, 5};
  // Machines by machine index, guarded by machine_number_lock.
  Vector<cmMachine*> machines_by_index{0, 5};
  BTreeManager<cmStep, string> userpreemptedpath;
  BTreeManager<cmStep, cmStep> systempreemptedpath;
  BTreeManager<cmStep, cmStep> recoverypath;
  BTreeManager<cmStep, cmStep> globalwaitpath;
  BTreeManager<cmMachine, cmMachine> RESserverpath{cmMachine::RESmachine_prio_compare};
  // The machine tree the placement running now walks (serverpath, or RESserverpath when machines
  // are chosen for a reservation); null outside a placement. Written only by the negotiation thread.
  BTreeManager<cmMachine, cmMachine>* current_machine_tree = nullptr;
  BTreeManager<cmStep, cmStep> orphanpath;
  // Reservations by id; its lock is traced as "global_reservation_path.lock".
  BTreeManager<cmReservation, string> global_reservation_path{reservation_id_compare};
  BTreeManager<cmReservation, cmReservation> active_reservation_path{reservation_start_time_compare};
  // The reservation queues (cm/ThreadQueues.h), closed with the other six; destroyed remove,
  // end, start, setup (the reverse of this order).
  ReservationSetupQueue reservationsetupqueue;
  ReservationStartQueue reservationstartqueue;
  ReservationEndQueue reservationendqueue;
  ReservationRemoveQueue reservationremovequeue;
  cmFairShareHashtable* fair_share_table = nullptr;
  int max_steps_running_per_machine = 2147483647;
  string unix_path;
  InetListenInfo collector_listener;
  Semaphore queues_lock{1, 0};
  Semaphore machine_number_lock{1, 0};
  int external_scheduler = 0;
  AssignedQueue assignedqueue;
  DeferredQueue deferredqueue;
  Event negotiate_event;
  UnixListenInfo unix_listener;
  UiList<DuplicateKey> duplicate_keys;
  BitVector job_keys{kMaxJobKey};
  int last_job_key = -1;
  Semaphore job_key_lock{1, 0};
  cmObManager* ob_manager = nullptr;
  cmObMachine* ob_machine = nullptr;
  cmObMachine* ob_query_machine = nullptr;
  cmObPartitionManager* ob_part_manager = nullptr;
  FileDesc* bridge_pipe[2] = {nullptr, nullptr};
  FILE* bridge_log_stream = nullptr;
  int bridge_log_fd = -1;
  // The collector listener's state as shutdown sees it: 1 idle, 0 listening, 2 stopped by a
  // shutdown (changed only by compare-and-swap), and how often a shutdown stopped it.
  std::atomic<int> collector_state{1};
  std::atomic<int> collector_cancels{0};
  // Whether the log was opened (init_log).
  int log_ready = 0;
  // The periodic timers (cm/IntervalTimers.h), armed by startThreads and init_params. They are
  // declared last so that they stop before any member their actions use goes away.
  ShowThreadCount thread_count_timer;
  MonitorMachines machine_monitor_timer;
  Rebalance rebalance_timer;
  CleanObPartitions partition_cleanup_timer;

 private:
  cm(const cm&) = delete;
  cm& operator=(const cm&) = delete;
};

// A shared object without attributes of its own: encode, both fetches and insert answer 0. The
// base of the central manager's small bookkeeping objects.
class cmContext : public Context {
 public:
  int encode(QmStream&) override { return 0; }
  Element* fetch(QM_Specification) override { return nullptr; }
  Element* fetch(const char*) override { return nullptr; }
  int insert(QM_Specification, Element*) override { return 0; }
};

// Holds queues_lock ("Update Queues") for writing for a scope, traced under D_LOCKING as
// " LOCK: Update Queues lock requested for <requested_for>", "... was acquired for ..." and, after
// the release, " LOCK: Queues lock was released for <released_for>".
class UpdateQueuesGuard {
 public:
  UpdateQueuesGuard(const char* requested_for, const char* released_for) : released_for_(released_for) {
    dprintfx(D_LOCKING, 0, " LOCK: Update Queues lock requested for %s\n", requested_for);
    cm::thecm->queues_lock.p();
    dprintfx(D_LOCKING, 0, " LOCK: Update Queues lock was acquired for %s\n", requested_for);
  }
  explicit UpdateQueuesGuard(const char* caller) : UpdateQueuesGuard(caller, caller) {}
  ~UpdateQueuesGuard() { release(); }
  // Gives the lock back before the scope ends (once).
  void release() {
    if (released_for_ == nullptr) return;
    cm::thecm->queues_lock.v();
    dprintfx(D_LOCKING, 0, " LOCK: Queues lock was released for %s\n", released_for_);
    released_for_ = nullptr;
  }
  UpdateQueuesGuard(const UpdateQueuesGuard&) = delete;
  UpdateQueuesGuard& operator=(const UpdateQueuesGuard&) = delete;

 private:
  const char* released_for_;
};

// A step's reservation ids as the step enters the queues (Queues.cpp). Under any scheduler but
// the backfill one a step that names a reservation loses both ids (logged). Under the backfill
// scheduler the id it asks for (requested_reservation_id), else the one it is bound to
// (reservation_id), is looked up: a bound step is filed with its reservation
// (cmReservation::enqueue_step), an asking step whose owner may use the reservation is bound to
// it (cmReservation::bind_step); a step whose reservation does not exist, or whose owner may not
// use it, waits on orphanpath, and an IDLE step counted on its queues is then changed to
// STATE_NOTQUEUED (so that cm::enqueue_step files it as not queued). The caller holds queues_lock
// and the step's lock; the reservation's lock is taken inside and released before returning.
void enqueue_step_reservation(cmStep* step);
// As the step leaves the queues: out of orphanpath when it asks for a reservation; a bound step
// off its reservation's step path, or out of orphanpath when that reservation does not exist.
// The ids stay.
void dequeue_step_reservation(cmStep* step);
// Unbinds a step that the caller took out of the queues (cm::dequeue_step): its
// requested_reservation_id is cleared, its id leaves the bound_steps of the reservation its
// reservation_id names (when that still exists), and its reservation_id is cleared. The schedd is
// not told here (the caller follows with sendJobBindInfo).
void unbind_step(cmStep* step);
// Queues the bind order (126, JobBindOutboundTransaction) with the step's id and its current
// reservation_id (empty: unbound) on the schedd queue of the step's schedd machine; nothing for a
// step without one.
void sendJobBindInfo(cmStep* step);

// Scan callback: appends the element (first argument) to the SimpleVector<Context*> given as the
// first datum, with a reference taken that the vector's owner releases.
void insert_context(Context* element, void* vector, void* unused);

// Adds (change 1) or takes back (-1) the initiators a preempted step holds on each machine of each
// of its nodes (preempted_initiators, by the node's tasks per instance times the machine's
// instances there), one machine lock at a time, each traced with caller and logged with line
// (its values: the new count and the machine).
void change_preempted_initiators(cmStep* step, int change, const char* caller, const char* line);

// qsort's comparison of two cmStep* entries: step_compare of the steps (ascending id, byte order).
int step_compare_qsort(const void* a, const void* b);

#endif
