// cmStep: the central manager's own kind of job step.
//
// Every step the library decodes in the central manager is a cmStep (cm::allocStep is the
// decoders' step hook). It adds to the library's Step what scheduling needs: the records of its
// owner, group and class, its job, the orderings of the step queues, the SYSPRIO variables, the
// outbound transactions still queued about it, and its job and accounting keys.
//
// Ownership: the step owns run_mach, the bit vectors of vector_map, its extension (cmStepExtras)
// and its lists (not the members of gang_victims), one reference on cm_job, one on
// schedd_machine and one on every member of active_transactions.
// Steps are reference-counted (Step); the indexes that hold a step hold a reference on it.
//
// Locks: activeTransactions guards active_transactions alone (both in the step's transaction
// record, made by the first enqueued, dequeued or transactionCount, from any thread); every
// other field is guarded by the daemon's queues_lock and, where the caller says so, the step's
// own lock. The orderings take no lock and read only the fields they name.
#ifndef QM_CM_CMSTEP_H
#define QM_CM_CMSTEP_H

#include <sys/time.h>

#include <atomic>
#include <memory>

#include "StepStatements.h"
#include "qm/BitArray.h"
#include "qm/Node.h"
#include "util/BTreeManager.h"
#include "qm/Semaphore.h"
#include "qm/Step.h"
#include "qm/String.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"

class AuxClassRec;
class ClassRec;
class cmJob;
class cmMachine;
class cmObPartition;
class cmReservation;
class GroupRec;
class OutboundTransAction;
class RejectedStepMach;
class cmStep;
class UserRec;

// The parts of a step that a queued idle step does not use (gang victims and CPUs, the down
// machines being reported, the task geometry's node order, the placement's per-machine vectors,
// the torus step's interfering partitions and the interface names): made by cmStep::extras on
// the first write, so that a large queue of idle steps does not carry their empty containers.
struct cmStepExtras {
  // The steps the gang scheduler preempts for this one (no references owned by the list).
  UiList<cmStep> gang_victims;
  Vector<int> gang_cpus;
  // The names of the step's machines found down, waiting for the report to the schedd.
  Vector<string> down_machines;
  // A task geometry's node indexes by falling initiator count.
  Vector<int> node_order;
  // By machine index: the node requirement a task geometry's machine is kept for (-1 none).
  Vector<int> geometry_slots;
  // By machine index: the tasks of the step the machine can take.
  Vector<int> max_machine_tasks;
  Vector<string> interfering_partitions;
  // The interface names of a general parallel step's nodes, by node position (empty: each
  // machine's own name).
  Vector<string> interface_names{0, 5};
};

class cmStep : public Step {
 public:
  // Bits of cm_flags (they overlap Step::flags in value, so they are named apart).
  enum : unsigned int {
    CM_VERIFY = 0x1,
    CM_RESCAN = 0x2,
    CM_QUEUED_STEP = 0x8,
    CM_ACTIVE_IN_JOB = 0x10,
  };

  // The number of steps set up so far; each set-up takes the next value as its sequence.
  static int GlobalStepCnt;

  cmStep();
  ~cmStep() override;

  // --- Set-up (cmStepSetup.cpp) ------------------------------------------------------------------
  // Sets the step up once when it enters the daemon: links its schedd machine, its user, group,
  // class, user-class and group-class records and its job (which must already be in jobpath),
  // sizes run_mach and vector_map, copies the stanza priorities, takes its sequence number,
  // normalises its state, marks a dependency, orders the nodes of a task geometry and computes its
  // SYSPRIO. The caller holds queues_lock and none of classpath, jobpath or the job's lock.
  void initialize();
  // A state change as every caller writes it: logs the step id with the names of the previous,
  // the current and the next state under D_FULLDEBUG, then previous state := state and
  // state := next. Moving the step between queues around it is the caller's.
  void change_state(state_code next);

  // The user name of the job's owner ("" for a step without a job).
  const char* ownerName() const;

  // --- Machine use (cmStepSetup.cpp) --------------------------------------------------------------
  // Whether a node of the step uses the machine (the very object); false for null.
  bool usesMachine(cmMachine* machine);
  // Whether the step uses any machine of the tree, walked through the tree's own cursor; the
  // caller holds the tree's lock.
  bool usesMachine(BTreeManager<cmMachine, cmMachine>& machines);
  // Whether the step uses any machine named; a name the machine table does not know is logged.
  bool usesMachine(Vector<string>& names);

  // The SYSPRIO variables by name (ignoring case) as a new integer element, else the library's.
  Element* fetch(const char* name) override;
  // 40003 last_dispatch_time, 40078 preempt_wait_list (an array of strings), else the library's;
  // an unknown code is logged and answers null.
  Element* fetch(QM_Specification code) override;
  // 40003 sets last_dispatch_time (0 keeps it), else the library's.
  int do_insert(QM_Specification code, Element* value) override;

  // --- Outbound transactions about the step -------------------------------------------------------
  void enqueued(OutboundTransAction* t);
  void dequeued(OutboundTransAction* t);
  void purgeTransActions();
  int transactionCount();

  // --- Job key and accounting key --------------------------------------------------------------
  void createJobKey();
  void createAcctKey();
  void dispatched(int t);
  // Lowers oldest_qm_version to the lowest last known protocol version among the step's
  // machines (each lowering is logged); never raises it.
  void updateOldestQMVersion();

  // The SYSPRIO of the step (not stored): the fixed ordering key when the modify command fixed
  // it, else the cluster's SYSPRIO expression evaluated with the step as its context; 0 (logged)
  // when it cannot be evaluated.
  int calculate_sysprio();
  // Stores a new system priority: sysprio becomes it, and q_sysprio too, the old q_sysprio kept as
  // previous_q_sysprio when it changes.
  void store_sysprio(int value);
  // The cluster's SYSPRIO expression for the step whatever the fixed mark; 0 (logged) when it
  // cannot be evaluated.
  int evaluate_sysprio();
  // Refreshes the four share variables (all 0 unless fair share is on).
  void get_fair_share_values();

  // The sum of the largest machine counts of the step's nodes.
  int get_maximum_nodes() {
    int total = 0;
    UiListCursor cursor = nullptr;
    for (Node* node = nodes().next(cursor); node != nullptr; node = nodes().next(cursor)) total += node->max_instances;
    return total;
  }
  // The sum of the machines in the machine lists of the step's nodes.
  int totalMachines() {
    int total = 0;
    UiListCursor cursor = nullptr;
    for (Node* node = nodes().next(cursor); node != nullptr; node = nodes().next(cursor)) total += node->machineCount();
    return total;
  }

  // The reservation the step is bound to, with a reference the caller releases, or null (a step
  // bound to none takes no lock) (cmStepReservation.cpp).
  cmReservation* getReservation();

  // --- Preemption and termination (StepPreemption.cpp) ----------------------------------------
  // Queues the preempt order (95: the id and preempting_step_id) to the schedd, asks for a
  // negotiation pass, releases the step's resources unless the backfill scheduler does that in its
  // pass, and books the preemption (preempts, preemption_time, no MPL id).
  void preempt();
  // preempt, then the step is filed Preempt Pending; last_queued_state keeps the state it left.
  // preempting_step_id, set by the caller, picks the user or the system preempted queue.
  void preempt_hold();
  void preempt_nohold();
  // A user's preemption becomes a system one ("user-initiated-unpreempted"); a step not on the
  // user preempted queue is logged and left alone.
  void preempt_unhold();
  // Whether this step's class rule lets it preempt other (never within one class); the first
  // entry naming other's class or "allclasses" gives the rule's type and value.
  bool getPreemptRuleForStep(cmStep* other, int& type, int& value);
  bool getPreemptRuleForStep(cmStep* other, int& type);
  bool canPreemptStep(cmStep* other);
  // Whether other uses a machine of this step (through the tracker's machine marks, which the
  // caller's scheduling pass owns).
  bool sharesMachinesWithStep(cmStep* other);
  // how 0: Remove Pending, the queued orders purged; 1-3: Vacate Pending (2 sets USER_HOLD, 3
  // SYSTEM_HOLD). Then the terminate order (133: id, who, how) goes to the schedd.
  void terminate(string& who, int how);
  // Whether the running step, lengthened by add seconds, meets a reservation on one of its
  // machines (each machine locked in turn); false for a step not running.
  bool overlapWithReservation(int add);
  // Whether the step, started at the time of the current virtual space, ends by t (no hard limit,
  // -1, ends in time); the sum is taken in 64 bits.
  bool willEndBy(long t);

  // --- Charging (StepCharging.cpp) ----------------------------------------------------------------
  // Charges the step that holds its machines to the books: run_mach and first_machine from the
  // machine list, the requirements placed through the tracker, the consumable resources, and per
  // machine usage the run-class count, the machine's task and step counts, exclusive use,
  // unpreemptable_running, adapters and CPUs; then the end times are rebuilt from the dispatch time
  // and the scheduler files the step on the wall-clock queues. The caller holds queues_lock; the
  // machine locks are taken here (all of the step's around the tracker's phases, then one at a
  // time).
  // Under the backfill scheduler the tracker charges everything (decreaseRealResourcesBy with
  // TERMINATE); a Preempted step is released again at once, a step in any other state but Preempt
  // Pending gives back its unit of the four running-steps amounts (its queue charges it) and runs
  // at MPL id 0.
  // Under the gang scheduler (increment_gang_count) the step gets MPL id -1, the disjoint sets are
  // merged into one, the end times run from now, and the task totals are charged; a running-like
  // step (one reported after a restart) also charges its machines' recovery initiators and joins
  // the recovery path. The calling thread must not hold Gdisjsetpath (asserted in debug builds).
  void increment_count();
  void increment_gang_count();
  // run_mach, run_machine_count and first_machine from the step's machine list.
  void fill_run_machines();
  // One unit of the four running-steps amounts (the schedd machine's steps_scheduled, the user's,
  // the group's and the class's steps_running), charged (change > 0) or released, from now
  // through the last interfering space.
  void change_running_steps(int change);
  // Gives back what increment_count charged: the step leaves machine_steppath of each machine, the
  // counts, exclusive use, adapters, CPUs and consumable resources are released, run_mach is
  // emptied (run_machine_count stays) and the preemption marks are cleared. Same locks.
  void decrement_count();
  // Releases what a preempted step holds on its machines (counts, exclusive use, adapter usages,
  // CPUs; the run class gets the starters back) and takes it out of machine_steppath; sets
  // released_by_preempt, so that decrement_count does not release those counts again. The
  // step's preemptable consumable resources go back too; under the backfill scheduler also its
  // step and tasks on the user, group, user-class and class records and the schedd's step.
  void preempt_used_resources();
  // Whether the step asks for its machines to itself (node usage not shared, or a slice not shared
  // under any scheduler but the gang one).
  bool exclusive_use_step() const;
  // Whether the step's CPU usages are charged to the CPU books (its ConsumableCpus count is above
  // 0) and to the module books (its resource set asks for module affinity).
  bool uses_consumable_cpus();
  bool needs_affinity() const;
  // Whether the step's tasks are distributed by nodes (no blocking): it is placed by its nodes'
  // machine counts, each machine running a node's tasks per instance (StepCharging.cpp).
  bool distributes_by_nodes() const;

  // --- Stripping and reshaping (StepCharging.cpp) -------------------------------------------------
  // Every machine off every node.
  void removeMachines();
  // Every adapter off every machine usage of every node.
  void removeAdapters();
  // Gives a reshaped step its original nodes back (Step::restoreStepToIdle); when the node count
  // changed, the machine bit maps of the old nodes go (for a task geometry only the first) and the
  // schedulers rebuild them.
  void transformStep();
  // Replaces the step's torus partition, moving the reference: the old one's is released, the new
  // one (when not null) gets one.
  void obPartition(cmObPartition* partition);
  // Whether none of the partitions named in interfering_partitions is in use (names the partition
  // table lacks count as free). Reads the table under "ob_part_manager.lock" for reading.
  bool interferingPartitionsAreFree();

  // --- End times -----------------------------------------------------------------------------
  void adj_expected_end_time(int n);
  void adj_soft_limit_end_time(int n);

  // --- Fields ----------------------------------------------------------------------------------
  // First, together (and next to the base's lock and node list): what the negotiation pass reads
  // of every idle step it examines for a machine, so that a walk over a large queue touches a few
  // adjacent cache lines per step.
  //
  // The answers of the pass's examination that no machine changes (negotiation pass): filled at
  // the step's first examination in a pass and read by its other examinations in that pass,
  // beside the base's lock, so that they cost no walk to the node, its tasks, the variables or
  // the class. Valid only while pass is the number of the running pass (0: filled outside a
  // pass, never read again): the pass holds queues_lock, under which alone these values change.
  // With the lock, the answers and the fields up to rejected_machines's head an examination
  // reads 112 adjacent bytes of the step.
  struct PassAnswers {
    unsigned long pass = 0;
    Job* job = nullptr;
    // The first node's requirements as compiled (null for an empty text), once
    // requirements_known is set.
    const CompiledStatement* requirements = nullptr;
    long long image_size = 0;   // StepVars::image_size
    long long disk_needed = 0;  // disk_needed
    signed char mode = 0;
    signed char large_page = 0;   // StepVars::large_page
    bool has_adapters = false;    // adapter requirements
    bool needs_master = false;    // the class's CLASS_STANZA_FLAG
    bool schedd_down = false;     // Step::SCHEDD_DOWN
    bool limit_marked = false;    // one of the running-limit markers of flags is set
    bool asks_resources = false;  // QmCluster::asksForResources of the first node
    bool requirements_known = false;
  };
  PassAnswers pass_answers;
  double rescan_stamp = 0.0;
  cmMachine* schedd_machine = nullptr;
  UserRec* user_rec = nullptr;
  GroupRec* group_rec = nullptr;
  int run_machine_count = 0;
  UiList<RejectedStepMach> rejected_machines;
  cmMachine** run_mach = nullptr;
  ClassRec* class_rec = nullptr;
  long long disk_needed = 0;
  // The first node's requirements and preferences as the negotiation pass last compiled them.
  StepStatements statements;
  cmMachine* first_machine = nullptr;
  AuxClassRec* user_class_rec = nullptr;
  AuxClassRec* group_class_rec = nullptr;
  cmJob* cm_job = nullptr;
  // The gang time-slice cells the step was put into (Scheduler::assign_step).
  int consumed_gang_cells = 0;
  int initiator_total = 0;
  int on_recoverypath = 0;
  int bias = 0;
  int vector_map_time = 0;
  int queue_date = 0;
  int prio_date = 0;
  unsigned int sequence = 0;
  int last_queued_state = 0;
  int assigned_time = 0;
  struct timeval state_change_time = {0, 0};
  SimpleVector<BitVector*> vector_map{0, 5};
  int vector_map_machines = -1;
  unsigned int cm_flags = 0;
  int start_waiting = 0;
  int recreate_step_vector = 0;
  unsigned int max_cluster_tasks = 0;
  int expected_end_time = 0;
  int planned_end_time = 0;
  int soft_limit_end_time = 0;
  int GroupQueuedJobs = 0;
  int GroupRunningJobs = 0;
  int GroupTotalJobs = 0;
  int GroupTotalShares = 0;
  int GroupUsedShares = 0;
  int UserQueuedJobs = 0;
  int UserRunningJobs = 0;
  int UserTotalJobs = 0;
  int UserTotalShares = 0;
  int UserUsedShares = 0;
  int QDate = -1;
  // The sum of the nodes' taskCount, computed on first use by the gang scheduler (0 = not
  // computed); read and filled through nodeTaskTotal.
  int node_task_total = 0;
  // 1 while the gang pass handles the step as its class domain's top dog, 0 as a secondary step.
  int top_dog = 0;
  // node_task_total, computed and kept when it is still 0. The caller holds the step's lock or
  // is the negotiation thread.
  int nodeTaskTotal();
  int soft_limit_passed = 0;
  int last_dispatch_time = 0;
  // The preemption type among preemptable steps (0 sorts first).
  int preempt_type = 0;
  int preempts = 0;
  int torus_transformed = 0;
  // The one-byte fields side by side (no padding between them).
  // Set once the gang scheduler has charged the step again on its machines (recovery or resume):
  // a later resume does not take its adapter usages again.
  unsigned char reassigned = 0;
  char use_pre = 0;
  char preempt_dependency = 0;
  char released_by_preempt = 0;
  char suspendable = 0;
  char wait_list_clear = 1;
  char requirements_consumed = 0;
  char partition_assigned = 0;
  // How the torus step counts (cmObManager) counted the step when it entered the queues.
  bool ob_counted_total = false;
  bool ob_counted_running = false;
  // The step's job key is on the daemon's books (cm::createJobKey or cm::recordJobKey took it):
  // only then does the step give it back. A schedd's copy that never entered carries the key of
  // the daemon's own step and must not free it.
  bool job_key_held = false;
  cmObPartition* partition = nullptr;

  // --- The rarely used parts (cmStepExtras) ---------------------------------------------------
  // The extension, made on first use: every write goes through here. The caller holds what
  // guards the field it writes (queues_lock, as for the fields below).
  cmStepExtras& extras() {
    if (!extras_) extras_ = std::make_unique<cmStepExtras>();
    return *extras_;
  }
  // Whether the extension exists yet.
  bool has_extras() const { return extras_ != nullptr; }
  // Reads: an empty value while the extension does not exist.
  const UiList<cmStep>& gang_victims() const { return extras_ ? extras_->gang_victims : empty_extras().gang_victims; }
  const Vector<int>& gang_cpus() const { return extras_ ? extras_->gang_cpus : empty_extras().gang_cpus; }
  const Vector<string>& down_machines() const { return extras_ ? extras_->down_machines : empty_extras().down_machines; }
  const Vector<int>& node_order() const { return extras_ ? extras_->node_order : empty_extras().node_order; }
  const Vector<int>& geometry_slots() const { return extras_ ? extras_->geometry_slots : empty_extras().geometry_slots; }
  const Vector<int>& max_machine_tasks() const {
    return extras_ ? extras_->max_machine_tasks : empty_extras().max_machine_tasks;
  }
  const Vector<string>& interfering_partitions() const {
    return extras_ ? extras_->interfering_partitions : empty_extras().interfering_partitions;
  }
  const Vector<string>& interface_names() const {
    return extras_ ? extras_->interface_names : empty_extras().interface_names;
  }

 private:
  // The empty extension the reads answer from before the step has its own (never written).
  static const cmStepExtras& empty_extras();
  std::unique_ptr<cmStepExtras> extras_;
  // The outbound transactions queued about the step and the activeTransactions lock that guards
  // them; null until the first one (published once with a compare-and-swap, never replaced).
  struct Transactions {
    UiList<OutboundTransAction> active_transactions;
    CompactSemaphore activeTransactions;
  };
  std::atomic<Transactions*> transactions_{nullptr};
  Transactions& transactions();

  void free_run_state();
  // Builds node_order from the nodes' initiator counts (a step with a task geometry).
  void order_geometry_nodes();
  // Whether a node of the step uses the machine.
  bool uses(const QmMachine* machine);
};

// The step orderings: negative when a sorts first, positive when b does.
int step_prio_compare(void* a, void* b);
int step_uprio_compare(void* a, void* b);
int step_preempted_prio_compare(void* a, void* b);
int step_preempt_prio_compare(void* a, void* b);
int step_compare(void* a, void* b);
// a is a cmStep, key a string (the step id).
int step_id_compare(void* a, void* key);

// How the step indexes list a step in a scan without a function.
template <>
struct BTreeManagerPolicy<cmStep, string> : StepScanLog<cmStep, &JobStep::id> {};
template <>
struct BTreeManagerPolicy<cmStep, cmStep> : StepScanLog<cmStep, &JobStep::id> {};

// Copies the disk requirement, the user, group and class stanza priorities (each the named
// stanza, else the "default" one) and QDate into the step; called by cmStep::initialize.
void build_step_context(cmStep* step);
// The priority of the class stanza of that name, else of the "default" class stanza: false when
// neither is configured (priority left alone).
bool class_stanza_priority(const char* class_name, int& priority);
// The step's disk requirement: its largest executable size (KB).
long long calc_disk_needed(cmStep* step);

// The state a step its schedd reports stands for in the central manager (the state a received step
// enters with, and the one a repeated report is compared as): 15 Idle, Pending Starting, Remove
// Pending Removed, Complete Pending and Reject Pending Running, any other state itself.
Step::state_code entry_state(Step::state_code reported);
// The state a new step is filed in: one the state queues hold (an unknown code is logged).
Step::state_code queueable_state(const string& step_id, Step::state_code state);

// The sum n + value clamped to the 32-bit signed range.
int add_clamped(int value, int n);
// A 64-bit value clamped to the 32-bit signed range.
int clamp_to_int(long long value);

#endif
