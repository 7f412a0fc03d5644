// cmMachine: the central manager's own kind of machine.
//
// Every Machine the library finds, decodes or creates in the central manager is a cmMachine
// (cm::alloccmMachine is the library's machine hook). It adds to what the start daemon and the
// schedd report the central manager's own view: the flag word, the machine lock, MACHPRIO and the
// adjusted load average, the scheduling counters, the steps that involve the machine, the
// initiators per class and the reservations that cover the machine.
//
// Ownership: machines are reference-counted (Machine); the machine table holds one reference.
// None of the trees owns its elements: the four plain trees hold no references; schedd_steppath
// and reservation_path hold one reference on each member (BTreeManager). The machine owns its
// run-class records.
//
// Locks: machine_lock guards every member except machine_flags (an atomic word, changed with
// atomic or/and so that the monitor may flip MISMATCH_NOTED under a read hold while other bits
// change under the write hold), schedd_steppath and reservation_path (each its own lock). The
// daemon's machine_number_lock serialises the choice of index. Lock order: the daemon's serverpath,
// then queues_lock, then machine_lock; no two machine locks are held at once.
#ifndef QM_CM_CMMACHINE_H
#define QM_CM_CMMACHINE_H

#include <atomic>
#include <cstdint>
#include <list>
#include <vector>

#include "ClassRec.h"
#include "ReservationAvailability.h"
#include "cmReservation.h"
#include "cmStep.h"
#include "qm/Adapter.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Semaphore.h"
#include "qm/String.h"
#include "util/BTreeManager.h"
#include "util/ResourceAmount.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"

class Element;
class NodeSchedule;
class QmAdapter;
class QmRunpolicy;
class RSetReq;
class RSetUsage;
class QmZephanAdapter;
class StepScheduleResult;
class StepVars;

// Ratings of a machine for a new or changed reservation, best last.
enum RESPrio {
  RES_NOT_PERMITTED = 0,
  RES_OVERLAPS_RESERVATION = 1,
  RES_OVERLAPS_RUNNING_STEPS = 2,
  RES_ADMIN_ONLY = 3,
  RES_FREE = 4,
};


// Which steps a running-steps end time takes in.
enum StepSubset { ALL_STEPS = 0, NONPREEMPTABLE_STEPS = 1 };

class cmMachine : public QmMachine {
 public:
  // Bits of machine_flags.
  enum : uint32_t {
    CONNECTED = 0x1,
    SCHEDD_UP = 0x2,
    STARTD_UP = 0x4,
    SERVERPATH_CHANGE = 0x8,
    VERIFY_STARTD = 0x10,
    VERIFY_SCHEDD_STEPS = 0x20,
    ON_SERVERPATH = 0x40,
    STEP_ASSIGNED = 0x80,
    INITIATORS_UNCHECKED = 0x100,
    SCHEDD_CONTACTED = 0x200,
    MASTER_NODE_EXCLUSIVE = 0x400,
    MATRIX_CHANGED = 0x800,
    STARTD_SEEN = 0x1000,
    VERIFYING_JOBS = 0x2000,
    INITIATORS_MISMATCH = 0x4000,
    MISMATCH_NOTED = 0x8000,
    // The machine leaves the server path at its next load-average adjustment (adjust_loadavg_machs).
    NO_LONGER_AVAILABLE = 0x10000,
  };

  // The machine's role for a step in the requirement operations.
  enum _cm_machine_type { EXECUTES_STEP = 0, OWNS_STEP = 1 };

  // The attribute code whose answer is the machine's reservation names.
  static constexpr int kReservationListSpec = 25154;

  // Takes the next index under the daemon's machine_number_lock and enters the machine in the
  // daemon's machines_by_index (a daemon object must exist).
  cmMachine();
  ~cmMachine() override;

  // Initialisation after configuration, under machine_lock: logs the index and adapters, copies
  // the initial ConsumableCpus and hands the machine to the scheduler (cm::incMachineIndex).
  void cmInit(const string& name);

  // --- Flag word ---------------------------------------------------------------------------------
  bool has_flag(uint32_t bits) const { return (machine_flags.load() & bits) != 0; }
  void set_flag(uint32_t bits) { machine_flags.fetch_or(bits); }
  void clear_flag(uint32_t bits) { machine_flags.fetch_and(~bits); }

  // --- Steps whose first machine this is (Algorithms of the step queues) -------------------------
  // 1 when the step was added to the tree (and to every machine's machine_steppath and step
  // list), 0 when it was there already.
  int enqueue_pending(cmStep* step);
  int enqueue_running(cmStep* step);
  // Under the gang scheduler: a step just entered in machine_steppath counts as running at its MPL
  // id (none when below 0) in running_steps_mpl. machine_lock held; caller names the queue.
  void count_running_step(cmStep* step, const char* caller);
  // 1 when the step was found and removed, else 0.
  int dequeue_pending(cmStep* step);
  int dequeue_running(cmStep* step);

  // --- Gang node schedule (machine_lock held) ---------------------------------------------------
  // The cell of starter slot cpu in the slice gets the step with its execution factor; the
  // schedule is marked changed (MATRIX_CHANGED). The cell holds no reference: the step's cells
  // are released before the step goes.
  void consumeGangMatrixSlot(int cpu, int slice, cmStep* step);
  // Empties the cell; marks the schedule changed.
  void releaseGangMatrixSlot(int cpu, int slice);
  // The step in the cell, or null when the cell is empty or the schedule has none.
  cmStep* queryGangMatrixSlot(int cpu, int slice);
  // The machine's multiprogramming level: the most slices of a starter slot among slots 0 to
  // max_starters - 1 (0 when there are none).
  int getCurrentMPL();
  // A higher level gives every starter slot empty slices up to level n - 1; a lower one removes
  // nothing. Either way, when n differs from the level, the schedule is marked changed.
  void setCurrentMPL(int n);
  // The lowest slice below the current level in which a starter slot's cell is empty (a slot
  // without that slice counts as empty); the current level when every cell below it is filled.
  int getLowestAvailableMPL();
  // The machine's schedule in the newest matrix the gang scheduler's manager lists for it, or
  // null (also under another scheduler). It belongs to that matrix: copy it at once.
  NodeSchedule* getExpandedNodeSchedule();

  // --- MACHPRIO and availability -----------------------------------------------------------------
  // Adds n load-average increments and evaluates MACHPRIO with the adjusted load average into
  // machprio and new_machprio; load_average is left as reported.
  void adjust_loadavg(int n);
  int check_state_avail();
  int check_server_avail();

  // Copies the start daemon's figures of another machine object through the setters.
  void update_status_from_startd(QmMachine* from);

  // --- Items ------------------------------------------------------------------------------------
  // 25154: a new array element holding build_reservation_list(); else the library's.
  Element* fetch(QM_Specification spec) override;
  Element* fetch(const char* name) override { return QmMachine::fetch(name); }

  // --- Initiators and run classes ---------------------------------------------------------------
  // Rebuilds the run-class records and max_starters from machine_config (machine_lock held).
  void set_initiators();
  // The gang part of set_initiators: max_smp_tasks (once), max_mpl_cnt, and at the machine's first
  // start daemon update its place in a disjoint set. The caller holds the machine's lock, which is
  // given up and taken again around "Update Queues" and the set path.
  void set_gang_levels(int configured_starters);
  // Compares the central manager's initiator counts with the start daemon's (machine_lock held).
  void check_initiators();
  // The machine's record of the class, made when absent; never null (machine_lock held).
  RunClassRec* get_runclass(ClassRec* cls);
  void curRunClassRecReload(cmStep* step);
  // The requirements of one step on the machine's counters (cmMachineRequirements.cpp; the caller
  // holds machine_lock). As the step's executing machine: reset steps_running, tasks_running,
  // exclusive_use and every run-class count, with the step's class record current; then per use
  // one step, the tasks, exclusive use at most once, and the tasks on the current run class. As
  // the step's schedd machine: steps_scheduled.
  void initializeRequirementsOnResources(_cm_machine_type role, cmStep* step);
  void increaseRequirementsOnResources(_cm_machine_type role, int tasks, int exclusive);
  // The reverse: exclusive use down only while above 0, the run class's count only for a step of
  // the current run class.
  void decreaseRequirementsOnResources(_cm_machine_type role, int tasks, int exclusive, cmStep* step);
  // The loaded requirements released in the scheduling spaces from the current through the last
  // interfering one (increaseVirtual...), taken there (decreaseVirtual...) or taken for real
  // (decreaseReal...: now and through the last interfering space). The run-class records and the
  // class counters of machines and initiators with free initiators follow the machine's free
  // initiators. A negative requirement counts as 0. The caller holds machine_lock.
  void increaseVirtualResourcesByRequirements(_cm_machine_type role);
  void decreaseVirtualResourcesByRequirements(_cm_machine_type role);
  void decreaseRealResourcesByRequirements(_cm_machine_type role);
  // The START_CLASS entry of the class: 1 when there is none (nothing changes); else mode 0 sets
  // its limit to value and its count to 0, mode 1 stores limit and count through the pointers,
  // other modes do nothing, and the answer is 0.
  int GetStartExprCount(const string& class_name, int* limit, int* count, int value, int mode);
  // The text of an availability for a reservation; "UNKNOWN" for a value outside the enumeration.
  static string RESAvailabilityString(RESAvailability value);
  void resetTopDogStartClassConstraints();
  // The tasks the machine may run at once as every scheduling check reads it: a negative
  // max_starters is no limit (2147483647).
  int starters_limit() const { return max_starters < 0 ? 2147483647 : max_starters; }
  // Marks each step of the machine suspendable unless one of its machines is not Tarnix.
  void update_step_suspendability();
  void initAdapters() override;
  // 1 when one of the machine's adapters matches a.
  int hasAdapter(QmAdapter* a);
  // The task instances the machine's resource set allows for the step's request (its
  // RSetReq::rsetType), needed and wanted the instances and tasks asked: 0 for a request that is
  // not none and differs from the machine's support (715 filed in the result when one is given);
  // the MCM manager's affinity check for type 0, the CPU manager's check for type 1 (and for none
  // on a machine of support 0 or 1), each CPU usage wrapped in an RSetUsage; 2147483647 for a
  // request of none on a machine without support, or of user-defined sets. RSET usages found are
  // appended to usages; pref_level is set on a failure; the checks file 713/714 in result.
  int checkRSetUsage(const RSetReq& request, int needed, int wanted, std::vector<RSetUsage*>& usages,
                     QmAdapter::_can_service_when when, int& pref_level, StepScheduleResult* result) const;
  // The instances the adapters, asked in order, serve for the requirement (each asked for all of
  // them, in the adapters' window space): as soon as the sum reaches instances, that sum; else the
  // sum after the last. Their adapter usages are appended to usages.
  int checkAffinityAdapterUsage(const AdapterReq* req, int instances, std::vector<QmAdapterUsage*>& usages,
                                const std::list<QmZephanAdapter*>& adapters, int when) const;

  // --- Schedd side (cmMachineSchedd.cpp) ---------------------------------------------------------
  // Sets (on nonzero) or clears CONNECTED.
  void set_connected(int on);
  // The machine's schedd was heard from (every inbound report of an unfenced schedd): sets
  // SCHEDD_CONTACTED; a disconnected machine is connected, and reset when its schedd_state is 0.
  // Takes queues_lock and machine_lock itself (in that order).
  void schedd_up();
  // The schedd is up: SCHEDD_UP, schedd_state 0, time_stamp now; the first reset of a verification
  // marks the schedd's steps and asks for all its jobs (25); every reset asks for its reservations
  // (131) unless the schedd is older than version 90. The caller holds queues_lock and machine_lock.
  void schedd_reset();
  // The schedd is down: SCHEDD_UP cleared, schedd_state 7, every step of the schedd marked schedd
  // down and the queued ones not running requeued. The caller holds queues_lock and machine_lock;
  // machine_lock is given up while steps move and taken back before the return.
  void schedd_down();
  // 1 while SCHEDD_UP is set; else the verification is called off (VERIFY_SCHEDD_STEPS and every
  // verify mark cleared) and 0. Takes machine_lock.
  int check_schedd();
  // Scan callbacks over schedd_steppath: the verify mark set or cleared under the step's lock
  // (both extra arguments null); a marked step appended with a reference to the Vector<cmStep*>
  // given first (the second null). Other arguments are fatal.
  static void set_verify_on(cmStep* step, void* unused1, void* unused2);
  static void set_verify_off(cmStep* step, void* unused1, void* unused2);
  static void add_verify_steps(cmStep* step, void* list, void* unused);
  // After the schedd's jobs were received: every step still marked becomes TERMINATED; then
  // VERIFY_SCHEDD_STEPS is cleared. The caller holds queues_lock.
  void verify_steps();

  // --- Status intake (cmMachineStatus.cpp) -------------------------------------------------------
  // A start daemon's report (20) decoded into the machine, all-or-nothing, and applied: the start
  // daemon marked up, the initiators rebuilt on a new configuration time, adapter changes told to
  // the scheduler, the load average and MACHPRIO refreshed, the server path updated, a negotiation
  // cycle requested, reservations told of the machine once, consumable resources reconciled.
  // Nonzero when the record decoded. Called without serverpath, queues_lock or machine_lock.
  int startdInfo(QmStream& stream);
  // A schedd's machine record (19, 23) decoded into the machine (read and dropped when the schedd
  // is fenced); a reported schedd state that disagrees with SCHEDD_UP resets or downs the schedd.
  // The decode result. Called without queues_lock or machine_lock.
  int scheddInfo(QmStream& stream);
  // Decodes one report of the machine's daemons into the machine: nothing changes unless the whole
  // record arrived, and a record whose name item names another machine is refused (D_ALWAYS,
  // answer 0). The caller holds machine_lock.
  int decode_report(QmStream& stream);
  // Whether the new figures count as a change (swap or disk grown by more than 5120, the load
  // average moved by more than the increment); changed or 1. machine_lock held.
  int update_from_context(int changed);
  // Re-evaluates availability and MACHPRIO and hands the machine to the server-path worker when
  // its membership or position must change (at most one update pending). machine_lock held.
  void update_serverpath();
  // The worker's entry for one machine: do_update_serverpath.
  static void start_update_serverpath(void* machine);
  // Moves the machine in, out of or within serverpath. Takes serverpath, then machine_lock.
  void do_update_serverpath();
  // The machine's daemons are gone: disconnected, schedd state 7, the start daemon marked down
  // (server path updated), the schedd downed. The caller holds queues_lock and machine_lock.
  void machine_down();
  // The name item of a report is checked against the machine's own name (decode_report).
  int decode(QM_Specification code, QmStream& stream) override;
  // Server-path updates queued or being applied (all machines); 0 once the worker is idle.
  static int serverpath_updates_outstanding();

  // --- Reservations -----------------------------------------------------------------------------
  void addReservation(cmReservation* res);
  void removeReservation(cmReservation* res);
  void requeueReservation(cmReservation* res);
  void resetReservationValues();
  // The first reservation other than skip whose period meets [start, end), or null.
  cmReservation* overlapWithReservation(int start, int end, cmReservation* skip);
  // Whether running step from now, extended by extra seconds, meets a reservation of the machine
  // that the step may not share.
  int overlapWithReservation(cmStep* step, int extra);
  RESPrio availableForReservation(int start, int end, cmReservation* existing, RESPrio prio);
  // The latest expected end of the machine's steps (subset NONPREEMPTABLE_STEPS leaves the
  // preemptable ones out), passing over steps bound to res; the caller holds machine_lock.
  int runningStepsEndtime(StepSubset subset, cmReservation* res);
  int runningBoundSteps(const string& name);
  RESAvailability prepareForReservationUse();
  // The names of the machine's reservations in start-time order; the caller owns the vector.
  Vector<string>* build_reservation_list() override;

  // --- Orderings (negative: a comes first) ------------------------------------------------------
  static int machine_prio_compare(void* a, void* b);
  static int RESmachine_prio_compare(void* a, void* b);
  static int machine_index_compare(void* a, void* b);

  // --- Members, in declaration order ------------------------------------------------------------
  std::atomic<uint32_t> machine_flags{INITIATORS_UNCHECKED};
  UiList<string> start_class_names;
  Vector<int> start_class_limits{0, 5};
  Vector<int> start_class_counts{0, 5};
  int max_smp_tasks = -2;
  // The gang node schedule, made by the constructor (one reference, released by the destructor).
  NodeSchedule* node_schedule = nullptr;
  // When a gang matrix was last sent to the machine (0: never); written with MATRIX_CHANGED
  // cleared, under machine_lock.
  time_t last_matrix_time = 0;
  int max_mpl_cnt = 0;
  int consumable_cpus_initial = 0;
  Semaphore machine_lock{1, 0};
  int last_startd_configtime = 0;
  int last_startd_microsec = 0;
  float adjusted_loadavg = 0.0f;
  int loadavg_adjustments = 0;
  float machprio = 0.0f;
  float new_machprio = 0.0f;
  int down_count = 0;
  ResourceAmount<int> steps_running{ResourceAmount<int>::AMOUNT_IN_USE};
  ResourceAmount<int> steps_scheduled{ResourceAmount<int>::AMOUNT_IN_USE};
  ResourceAmount<int> tasks_running{ResourceAmount<int>::AMOUNT_IN_USE};
  ResourceAmount<int> exclusive_use{ResourceAmount<int>::AMOUNT_IN_USE};
  int preempt_mark = 0;
  int virtuallyPreemptedStepCount = 0;
  RunClassRec* cur_runclass_rec = nullptr;
  // The configured limit of steps whose schedd this is (max_jobs_scheduled); no limit (-1) for a
  // machine no configuration names, so that a schedd the configuration does not list is not
  // refused every step.
  int scheduled_limit = -1;
  int preempted_initiators = 0;
  int recovery_initiators = 0;
  int max_starters = 0;
  int topdog_start_class_limit = 2147483647;
  // The scheduling working values of a machine reserved for a top dog: its free starters and free
  // initiators of the placed step's class at the top dog's start (lowered by
  // Scheduler::adjust_resource_count) and the top dog's initiators there. For a blocking top dog
  // the last is its blocked-task count, which the gang placements and the return of a step to its
  // machines set and the gang pass clears on every machine it walks; the backfill checks keep a
  // later step off those initiators.
  int free_starters_at_delay_time = 0;
  int free_class_initiators_at_delay_time = 0;
  int top_dog_inits_at_delay_time = 0;
  long long last_swap = 0;
  long long last_disk = 0;
  int last_change_time = 0;
  int unpreemptable_running = 0;
  int index = 0;
  RecordTree<cmStep> pending_steppath{32, 16, 16, step_compare};
  RecordTree<cmStep> running_steppath{32, 16, 16, step_compare};
  RecordTree<RunClassRec> runclasspath{32, 16, 16, runclass_name_compare};
  RecordTree<cmStep> machine_steppath{32, 16, 16, step_compare};
  BTreeManager<cmStep, cmStep> schedd_steppath{step_compare};
  Vector<int> running_steps_mpl{0, 5};
  BTreeManager<cmReservation, cmReservation> reservation_path{reservation_start_time_compare};
  int RESprio = 0;
  int latest_end_time = 0;
  int already_reserved = 0;
  string _active_reservation;
  // Set once the administrators were mailed about the schedd's back-level protocol; cleared by
  // reconfiguration.
  int backlevel_notice = 0;
  int _next_reservation_setup_begin_time = 2147483647;

 private:
  cmMachine(const cmMachine&) = delete;
  cmMachine& operator=(const cmMachine&) = delete;

  // The shared body of enqueue_pending and enqueue_running; requested_for is the word the lock
  // request trace puts before "cm_machine".
  int enqueue_step(RecordTree<cmStep>& tree, cmStep* step, const char* caller, const char* requested_for);
  int dequeue_step(RecordTree<cmStep>& tree, cmStep* step);
  // The run policy the start daemon reported (its classes with their drained marks and starters in
  // use), else the configured one; null before the machine has a configuration.
  const QmRunpolicy* run_policy() const;
  // Set while decode_report decodes: the name item is then checked (machine_lock held).
  int checking_report_ = 0;
  // The end of every startdInfo: ConsumableCpus with "ALL" takes the reported processors; with
  // RQV the consumable CPUs and memory are kept within what the start daemon reports.
  void reconcile_consumable_resources();
  // A schedd state 0 while SCHEDD_UP is clear, or a nonzero one while it is set.
  bool schedd_state_disagrees();
  // MACHPRIO evaluated with the adjusted load average standing in for the reported one.
  int evaluate_adjusted_machprio(double* value);
};

// Holds a machine's machine_lock for a scope, traced under D_LOCKING as "<caller>: Requesting lock
// for machine <name>.", "... Acquired ..." and "... Released ..." (caller: the operation's full name).
class MachineLockGuard {
 public:
  MachineLockGuard(cmMachine* machine, const char* caller) : machine_(machine), caller_(caller) {
    dprintfx(D_LOCKING, 0, "%s: Requesting lock for machine %s.\n", caller_, machine_->name().chars());
    machine_->machine_lock.p();
    dprintfx(D_LOCKING, 0, "%s: Acquired lock for machine %s.\n", caller_, machine_->name().chars());
  }
  ~MachineLockGuard() {
    machine_->machine_lock.v();
    dprintfx(D_LOCKING, 0, "%s: Released lock for machine %s.\n", caller_, machine_->name().chars());
  }
  MachineLockGuard(const MachineLockGuard&) = delete;
  MachineLockGuard& operator=(const MachineLockGuard&) = delete;

 private:
  cmMachine* machine_;
  const char* caller_;
};

// Holds a machine's machine_lock for a scope in a daemon pass over machines, traced under D_LOCKING
// as " LOCK: Requested [shared ]lock for cm_machine for machine <name> in <where>", "... Acquired
// ..." and, after the release, " LOCK: Released [shared ]lock ... in <where>" ended by release_end.
class MachinePassLock {
 public:
  enum Mode { SHARED, EXCLUSIVE };
  MachinePassLock(cmMachine* machine, const char* where, Mode mode, const char* release_end)
      : machine_(machine), where_(where), kind_(mode == SHARED ? "shared " : ""), release_end_(release_end) {
    dprintfx(D_LOCKING, 0, " LOCK: Requested %slock for cm_machine for machine %s in %s\n", kind_,
             machine_->name().chars(), where_);
    if (mode == SHARED) {
      machine_->machine_lock.pr();
    } else {
      machine_->machine_lock.p();
    }
    dprintfx(D_LOCKING, 0, " LOCK: Acquired %slock for cm_machine for machine %s in %s\n", kind_,
             machine_->name().chars(), where_);
  }
  ~MachinePassLock() {
    machine_->machine_lock.v();
    dprintfx(D_LOCKING, 0, " LOCK: Released %slock for cm_machine for machine %s in %s%s", kind_,
             machine_->name().chars(), where_, release_end_);
  }
  MachinePassLock(const MachinePassLock&) = delete;
  MachinePassLock& operator=(const MachinePassLock&) = delete;

 private:
  cmMachine* machine_;
  const char* where_;
  const char* kind_;
  const char* release_end_;
};

// How the machine trees list a machine by a scan without a function.
template <>
struct BTreeManagerPolicy<cmMachine, cmMachine>
    : MachineScanLog<cmMachine, &Machine::name, &cmMachine::machine_lock, &cmMachine::machprio,
                     &cmMachine::adjusted_loadavg> {};

#endif
