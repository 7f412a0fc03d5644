// Gang: the gang scheduler (scheduler kind 3), and Gdisjset, the disjoint machine sets into which
// it divides the cluster.
//
// The daemon makes one Gang when SCHEDULER_TYPE selects it (cm::create_scheduler) and keeps it
// until it ends; the Gang owns its matrix manager and its list of class names. It owns no set:
// every Gdisjset belongs to the daemon's disjoint-set path cm::Gdisjsetpath (ordered by
// set_mpl_compare, holding no references), and whoever takes a set out of the path for good
// deletes it. A set owns its two machine bit vectors, its tree of preemptable steps (not the
// steps) and one reference on its gang matrix; it refers to machines and steps it does not own.
//
// Locks, outermost first (cm/cm.h lists the daemon's order): "Update Queues", the path lock
// Gdisjsetpath (taken for writing by whoever walks or changes the path), one set's lock (a merge
// holds its survivor's and one more), one machine's machine_lock, one step's lock. A set whose
// set_avail_mpl, set_nodes or set_domain changes is out of the path while it changes. The
// per-slice counters and counted_machines describe the current gang pass only.
#ifndef QM_CM_GANG_H
#define QM_CM_GANG_H

#include <atomic>
#include <ctime>

#include <mutex>
#include <set>
#include <string>

#include "ClassRec.h"
#include "qm/GangSchedulingMatrix.h"
#include "Scheduler.h"
#include "qm/BitArray.h"
#include "qm/Semaphore.h"
#include "qm/String.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"

class Accumulator;
class Backfill;
class Machine;
typedef Machine QmMachine;
class cmMachine;
class Machine_Allocation;
class OutboundTransAction;
class cmStep;
class cm;
class HierarchicalCommunique;

class Gdisjset {
 public:
  // A set with two empty machine bit vectors of bits bits; the creator sets set_domain and enters
  // the set into the path. Each set takes the next number of a process-wide counter as set_id.
  explicit Gdisjset(int bits);
  // The set is out of the path and nobody else holds it.
  ~Gdisjset();
  Gdisjset(const Gdisjset&) = delete;
  Gdisjset& operator=(const Gdisjset&) = delete;

  // Adds one machine (the caller holds the set's and the machine's lock; the set is out of the
  // path); apply 1 applies changed MPL counts at once, 0 leaves that to the caller.
  void set_node_add(cmMachine* machine, int apply);
  // Adds each machine of the list once in list order, or each machine whose bit is set in index
  // order, taking one machine lock at a time, and applies the MPL counts once at the end. The
  // caller holds the set's lock (or alone knows the set), no machine lock.
  void set_node_add(UiList<cmMachine>* machines);
  void set_node_add(BitVector* machines);
  // Counts a member not yet counted in this pass; same locks as set_node_add(machine, apply). With
  // apply and changed MPL counts the machine's lock is given up around update_mpl_counts and
  // taken again.
  void set_node_update(cmMachine* machine, int apply);
  // Takes the machine out (a non-member only leaves the matrix). Same locks as set_node_add.
  void set_node_delete(cmMachine* machine);
  // Applies the gathered maximum and current MPL to every counted machine, each locked in turn.
  // The caller holds the set's lock and none of its machines' locks.
  void update_mpl_counts();
  // A step took (negative changes) or gave back (positive) CPUs and machines of the slice. The
  // caller holds the path lock and the set's lock; the set is out of the path.
  void set_mpl_update(int slice, int cpus, int nodes);
  // Moves the members named in machines into a new set of this set's domain and returns it locked
  // and out of the path. The caller holds this set's lock; this set is out of the path.
  Gdisjset* set_bisect(BitVector* machines);
  // Adds the other set's machines; the other set is not changed (the caller deletes it). The
  // caller holds both locks; both sets are out of the path.
  void set_merge(Gdisjset* other);
  // Clears the counters for a new pass; set_machines keeps its bits. Same locks as set_node_add.
  void set_reset_data();
  // Gathers into preemptable_steppath the running steps on the given machines that may be
  // preempted for the step (mode 1: ALL and ENOUGH rules, 0: ALL rules only). The caller holds the
  // path lock and the set's lock.
  void set_preemptable_create(cmStep* step, BitVector* machines, int mode);

  // The set's lock, traced under D_LOCKING with the caller's signature text and set_id.
  void lock(const char* caller);
  void unlock(const char* caller);

  // The bias of a running step of size have against a request of size wanted: the shortfall
  // times the request below it (formed in 64 bits, at most 2147483647), else the excess.
  static int preemption_bias(int wanted, int have);

  int set_cur_mpl_cnt = 0;
  int new_cur_mpl_cnt = 0;
  int set_max_mpl_cnt = 0;
  int new_max_mpl_cnt = 0;
  int set_cpus = 0;
  int set_nodes = 0;
  int new_set_nodes = 0;
  int set_domain = 0;
  int set_id = 0;
  BitVector* set_machines = nullptr;
  BitVector* counted_machines = nullptr;
  Semaphore set_lock{1, 0};
  int set_avail_mpl = 1;
  int new_set_avail_mpl = 1;
  Vector<int> set_mpl_cpus{0, 5};
  Vector<int> set_mpl_nodes{0, 5};
  int preempt_all_steps = 0;
  // Ordered by step_preempt_prio_compare; refers to the steps, owns none and holds no reference.
  RecordTree<cmStep> preemptable_steppath;
  GangSchedulingMatrix* matrix = nullptr;

 private:
  // Brings the bit vectors up to the daemon's machine count and the gang bit length.
  void lengthen_bit_vectors();
  // Adds the free CPUs and one machine per slice from first to last - 1 of the machine.
  void count_slices(cmMachine* machine, int first, int last);
  // Empties preemptable_steppath by position (the steps' keys may have changed since).
  void clear_preemptable_steppath();
};

// Marks, for a scope, that the calling thread holds the path lock Gdisjsetpath (it takes no lock):
// code reached both from the gang pass, which holds the path, and from threads that do not (a
// preempt command) asks held() before it takes the lock itself.
class DisjsetPathHold {
 public:
  DisjsetPathHold();
  ~DisjsetPathHold();
  DisjsetPathHold(const DisjsetPathHold&) = delete;
  DisjsetPathHold& operator=(const DisjsetPathHold&) = delete;
  static bool held();
};

// The order of Gdisjsetpath: set_avail_mpl, set_nodes, set_domain, set_id, each ascending.
int set_mpl_compare(void* a, void* b);

// The matrices sent to the start daemons and the machines they cover, newest first.
//
// The manager holds one reference on each listed matrix; nodeSets[n] is the set (by machine index)
// of the registered machines named in matrices[n]'s node list, sized to machineNames when the
// matrix was added. A committed matrix (timeUntilCommit() < 0) leaves the list once newer
// committed matrices cover all of its machines; an uncommitted one stays. The lock (the base,
// Semaphore(1, 0)) guards the three lists and is traced under D_LOCKING ("Matrix Manager List",
// "Matrix Manager Semaphore", or the operation's signature text). The pending refresh marks have
// their own mutex, taken inside nothing else.
class MatrixManager : public Semaphore {
 public:
  MatrixManager() : Semaphore(1, 0) {}
  // Releases every listed matrix.
  ~MatrixManager() override;
  MatrixManager(const MatrixManager&) = delete;
  MatrixManager& operator=(const MatrixManager&) = delete;

  // The entry at index becomes the machine's name; the vector grows as needed. Takes no lock: a
  // machine is numbered before any matrix naming it is sent.
  void registerMachine(int index, cmMachine& machine);
  // Lists a sent matrix at the head with a reference of the manager's, then prunes (processList).
  // A null matrix changes nothing.
  void addMatrix(GangSchedulingMatrix* matrix);
  // Drops every committed matrix whose registered machines newer committed matrices all cover.
  void processList();
  // The node schedule of the named machine in the newest listed matrix that has one, or null.
  // It belongs to the matrix: the caller copies it before the manager's lock could let it go.
  GangSchedulingMatrix::NodeSchedule* getExpandedNodeSchedule(const string& name);
  // The same look-up, copied into the matrix under the machine's name while the manager's read
  // lock holds the schedule's matrix on the list: true when a schedule was found.
  bool copyExpandedNodeSchedule(QmMachine* machine, GangSchedulingMatrix* into);
  // The listed matrix with the id with one more reference for the caller, or null.
  GangSchedulingMatrix* locate(long id);
  // Unlists the matrix with the id and hands the caller the manager's reference, or null.
  GangSchedulingMatrix* remove(long id);
  // Thread entry: manager->refreshMatrix(machine).
  static void refreshMatrix(void* manager, void* machine);
  // Encodes, under the read lock, every listed matrix naming the machine into a matrix-list
  // transaction (105) and queues it to the machine's start daemon; then clears the machine's
  // pending mark.
  void refreshMatrix(QmMachine* machine);

  // The refresh marks: markRefresh answers 1 and marks the machine when no refresh of it is
  // pending, else 0; clearRefresh takes the mark off.
  int markRefresh(const string& name);
  void clearRefresh(const string& name);

  UiList<GangSchedulingMatrix> matrices;
  Vector<string> machineNames{0, 5};
  UiList<BitVector> nodeSets;

 private:
  std::mutex pending_lock_;
  std::set<std::string> pending_;
};

class Gang : public Scheduler {
 public:
  Gang();
  ~Gang() override;

  // The gang scheduler of the daemon object, or null under another kind.
  static Gang* current();

  // Groups the machines of serverpath into disjoint sets by class domain and node_subset_size,
  // replacing the sets in the path. The caller holds serverpath; takes the path lock.
  void scheduler_init() override;
  // One gang pass (GangPass.cpp), in the negotiation thread. It first starts the threads of the
  // orders still waiting for one, then takes serverpath, "Update Queues" and Gdisjsetpath (in that
  // order), rebuilds the class counts and the sets' totals from the machines, puts recovered and
  // preempted steps back, walks globalwaitpath (the first admissible step of each class domain a
  // top dog, the later ones secondary steps around the blocked top dogs' reservations), frees
  // the pass's backfill records, reorganises the sets on an idle pass every reorg_cycle passes
  // or merges them while work is queued, and tells the immediate steps that got no machine not
  // to run (transaction 65, state Not Run). NEGOTIATOR_CYCLE_TIME_LIMIT bounds the walk (a
  // negative value counts as none); a pending preemption defers the walk for at most 300 s
  // after the last walk that finished in time (last_cycle_end_time).
  void do_dispatching() override;
  // The pass's clock in seconds (time() unless a test puts in its own; null restores it).
  static void set_pass_clock(time_t (*clock)());
  static time_t (*pass_clock)();
  // Nothing under the gang scheduler.
  void manage_wallclockqueue(cmStep*) override {}
  // Registers the machine's name with the matrix manager.
  void addMachine(int index, cmMachine& machine) override;
  // The base adapter check at one level, or (mpl 2) at each level 0 .. max_mpl_cnt - 1 until one
  // passes: the passing or last result, 0 when there was no level to try.
  int check_adapter_usage(cmStep* step, cmMachine* machine, Node* node, QmAdapter::_can_service_when when,
                          int mpl) override;

  // Looks in [beg_mpl, end_mpl) for the time slice in which the step's node requirements find
  // machines of select_vector among acc's candidates, and fills work_acc's run and CPU lists at
  // the chosen slice: 0, or -1 with work_acc->mpl_id the best partial slice (-1 when none). The
  // caller holds the pass's locks and the set's lock; one machine lock at a time is taken.
  int schedule_gang_slot(cmStep* step, BitVector* select_vector, Accumulator* acc, int beg_mpl, int end_mpl,
                         Accumulator* work_acc);

  // The searches for a step sized in tasks (its first node requirement's minimum): by blocks of
  // the blocking factor with one remainder block, or packing each machine (largest max_tasks
  // first). Same arguments and answer as schedule_gang_slot; work_acc->worker is the tasks
  // still to place.
  int schedule_gang_slot_blocking(cmStep* step, BitVector* select_vector, Accumulator* acc, int beg_mpl, int end_mpl,
                                  Accumulator* work_acc);
  int schedule_gang_slot_packing(cmStep* step, BitVector* select_vector, Accumulator* acc, int beg_mpl, int end_mpl,
                                 Accumulator* work_acc);

  // The preemptive placement of a step into one time slice (the slice of preempt_acc's
  // preempt_steps, the gathered preemptable steps, whose CPUs, consumable resources and adapter
  // usages there count as free). combine_vector holds one bit vector per node of the machines
  // that may serve it; restricted nonzero takes, of the gathered steps' machines, only those of
  // the host list, else those the step holds. 0 placed: preempt_acc's run and CPU lists are
  // replaced (its needs and preempt_steps stay); -2 not placed, preempt_acc unchanged. The caller
  // holds the disjoint set's lock; one machine lock at a time is taken.
  //   plain: every node to its maxInstances machines, a machine serving one node;
  //   blocking: the first node's tasks in blocks of the blocking factor (one remainder block);
  //   packing: the first node's tasks, each machine filled to its capacity;
  //   recursive: a preempted step again, on the machines its nodes used (no restriction flag).
  // The blocking and packing members set preempt_acc's mpl_id on success.
  int schedule_preempt_gang_slot(cmStep* step, SimpleVector<BitVector*>* combine_vector, Accumulator* preempt_acc,
                                 int restricted);
  int schedule_preempt_gang_slot_blocking(cmStep* step, SimpleVector<BitVector*>* combine_vector,
                                          Accumulator* preempt_acc, int restricted);
  int schedule_preempt_gang_slot_packing(cmStep* step, SimpleVector<BitVector*>* combine_vector,
                                         Accumulator* preempt_acc, int restricted);
  int schedule_preempt_gang_slot_recursive(cmStep* step, SimpleVector<BitVector*>* combine_vector,
                                           Accumulator* preempt_acc);
  // The member for the step: a preempted step the recursive one, else by its blocking type (none
  // and unlimited the plain and packing ones, another type the blocking one when its factor is
  // above 0). -2 when no member applies.
  int schedule_preempt_gang_slot_by_type(cmStep* step, SimpleVector<BitVector*>* combine_vector,
                                         Accumulator* preempt_acc, int restricted);

  // Appends, in path order, every set of the step's class domain with a maximum MPL count above 0
  // that holds an eligible machine of the step: 0 when one was appended, -1 when none. The caller
  // holds the path lock; each set's lock is taken while it is looked at.
  int schedule_disjset_select(cmStep* step, VectorArray<Gdisjset*>& selected);
  // Searches the selected sets (then all sets merged into one, then the set with the best partial
  // slice) and copies the placement into acc: 0 placed, -1 not now (with a top dog's backfill
  // record, acc gets the future slots), -2 no set can serve the step, -9 no set was searched.
  // The caller holds serverpath and the path lock.
  int schedule_by_disjset(cmStep* step, Accumulator* acc, Backfill* backfill);
  // Placement of the step now for one switch fabric (backfill: the top dog's record, or null).
  // 0 or more: placed (2 by nodes: by preemption); -2 policy / too few usable machines; -4 the
  // step cannot run on these machines; other negatives come from the disjoint-set placement.
  int schedule_by_hostlist(cmStep* step, Accumulator* acc, unsigned long long fabric, Backfill* backfill,
                           UiList<Backfill>& backfills);
  int schedule_by_nodes(cmStep* step, Accumulator* acc, unsigned long long fabric, Backfill* backfill,
                        UiList<Backfill>& backfills);
  int schedule_by_blocking(cmStep* step, Accumulator* acc, unsigned long long fabric, Backfill* backfill,
                           UiList<Backfill>& backfills);
  // Places the gang pass's top-dog candidate once per switch fabric it may use and starts it when a
  // placement succeeds; else reserves for it the machines that free up first: the record gets its
  // MPL, its delay start time and what the reserved machines have free then. 1 started or nothing
  // reserved (the caller reuses the record), -1 reserved (the record is the class's top dog).
  // The caller holds the pass's locks; one machine lock at a time is taken.
  int schedule_top_dog(cmStep* step, Backfill* backfill, UiList<Backfill>& list);
  // Places a waiting step that is not a top dog, once per switch fabric it may use, and starts it
  // when a placement succeeds: 0 or more started, below 0 not (the last attempt's result).
  int schedule_others(cmStep* step, UiList<Backfill>& backfills);
  // Starts the step on the placement: assignment, its set's slice counts, start order, loads. 0.
  int go_start_job(cmStep* step, Accumulator* acc, unsigned long long fabric, QmAdapter::_can_service_when when);
  // Raises the record's delay time to the latest end of the steps holding a CPU of the machines at
  // the slice. Always 0.
  int reserving_nodes_mpl(Backfill* backfill, BitVector* machines, int mpl);

  // Resets every set's counters for a new pass (each set out of the path while it changes). The
  // caller holds the path lock for writing.
  void init_disjsets();
  // Puts a machine that lies in no set into one: the only set, the first set of its domain when it
  // has no steps, the set (or the merge of the sets) of the machines its steps connect, else the
  // first set of its domain or of the path. The caller holds the path lock and the machine's lock;
  // the machine's lock is given up while the connected machines are gathered and taken again.
  void do_disjoint_add_node(cmMachine* machine);

  // Cuts the sets that are not full again along the groups that running steps connect. The
  // caller holds the path lock.
  void reorganize_disjoint_sets();
  // Sets in group the bits of every machine reachable from the running step through running
  // steps that share machines, recording the steps in visited: the number of bits newly set. The
  // caller has entered the step in visited and holds no machine or step lock; one machine lock at
  // a time is taken (to copy its running steps) and, inside it, one step's read lock at a time.
  int create_subset_by_step(cmStep* step, BitVector* group, SimpleVector<cmStep*>* visited);
  // Appends unions of small groups that reach size to out (with their sizes): 1 when one was.
  int merge_subset_by_size(int size, SimpleVector<BitVector*>* small, SimpleVector<int>* small_counts,
                           SimpleVector<BitVector*>* out, SimpleVector<int>* out_counts);
  // Merges every set of the path into one. The caller holds the path lock.
  void merge_all_disjoint_sets();
  // Appends the set that holds the step's first assigned machine: false when found, true when no
  // set holds it. Takes no lock; the caller holds the path lock.
  bool InitGangDisjSet(cmStep* step, VectorArray<Gdisjset*>& list);

  // --- START_CLASS rules (GangStartClass.cpp) ---------------------------------------------------
  // A class's rules are ClassRec::start_rules; the cluster's "allclasses" entry applies to every
  // step. A failing rule records on the machine the class and the copies that would have to go
  // (cmMachine::start_class_names, limits and counts). Trace lines D_NEGOTIATE, lock traces
  // D_LOCKING. Callers hold the pass's locks and no machine lock.
  //
  // Keeps the allocations of node n's run_list whose machine IsMachineCandidate accepts; each other
  // one becomes a slot of node n at the latest end of the steps in the machine's cells. Always 0.
  int ChkStartExpression(cmStep* step, Accumulator* acc, int n);
  // 1 when every rule of the cluster's "allclasses" entry and of the step's class holds on the
  // machine, else 0; every rule is tested (each failure is recorded).
  int IsMachineCandidate(cmMachine* machine, cmStep* step);
  // One rule: fewer than target copies of the class name (or tasks of all classes for
  // "allclasses") on the machine: 1, else 0 with the class recorded. Takes the machine's lock.
  int ChkMachineLoad(string& name, int target, cmMachine* machine, string& step_class);
  // The "allclasses" rule on a machine whose lock the caller holds: 1 while its running tasks
  // stay below target, else 0 with every running class whose count reaches target recorded.
  int ScanRunningSteps(int target, cmMachine* machine, string& unused);
  // After a placement by preemption: each rule of the step's class removes from acc the
  // allocations whose machine runs more than its target of a class the preemption leaves there;
  // then StartExprRunClassList is emptied. A class without rules changes nothing.
  void TestStartExprRules(cmStep* step, Accumulator* acc);
  // One such rule over node lists 0 .. node_lists - 1: an allocation goes when its machine runs
  // more than target copies of the class and ChkPreemptableList says the class stays.
  void ChkMachineStartExpr(Accumulator* acc, string name, int target, int node_lists);
  // 0 when the class counts as preempted (named in StartExprRunClassList, or "allclasses" while
  // the list is not empty), else 1.
  int ChkPreemptableList(string& name);
  // Counts the machines' recorded copies of the second step's class as preempted: 0 when a
  // machine of the second step had an entry (or the first step's class has no rules), else 1.
  int StartExprHandling(cmStep* first, cmStep* second, cmMachine* machine, Accumulator* acc, Gdisjset* set);
  // Empties StartExprRunClassList, deleting its strings.
  void clear_start_expr_run_class_list();

  // --- Placement by preemption (GangPreemptPlace.cpp) -------------------------------------------
  // Places the step by preempting running steps: acc's candidates plus the machines obtainable by
  // preemption (r 0 among all machines, else only those the step names), the START_CLASS rules,
  // then each selected set (r not 0 with a step that is not idle: the set of its first machine)
  // and at last all sets merged. 0 or more placed (acc holds the run and CPU lists and the MPL;
  // the victims are preempted), -2 nothing obtainable or found, -1 no set can serve the step, 1 no
  // set holds the first machine; acc is unchanged on failure. The caller holds the pass's locks.
  int schedule_by_preempt_disjset(cmStep* step, Accumulator* acc, Backfill* unused, UiList<Backfill>& list, int r);
  // Searches one set (locked by the caller) MPL by MPL, adding one preemptable step after another
  // in preemption order until the step fits: 0 or more with reduced_acc holding the placement and
  // its victims in preempt_steps, else -2 or the last search's result.
  int schedule_by_preemption(Gdisjset* set, BitVector* set_machines, cmStep* step, Accumulator* reduced_acc, int r);
  // Appends to each node's run_list the eligible machines of the server path whose START
  // expression holds and that run a step of a class the step's class may preempt (every eligible
  // machine when it names none), within the class's initiators there; refills
  // StartExprRunClassList. One machine lock at a time.
  void resource_by_preemption(cmStep* step, Accumulator* acc);

  // --- Preemption of all steps and by resources (GangPreemptAll.cpp) --------------------------
  // For a step whose machines are known by name (host list, else each node's own machines): adds
  // to each node's run_list the candidates on which steps of the classes of the step's
  // PREEMPT_CLASS rule could be preempted, within the class's initiators there, and refills
  // StartExprRunClassList with those classes. r only tags the log lines. One machine lock at a time.
  void resource_by_preemption(cmStep* step, Accumulator* acc, int r);
  // Appends to acc->preempt_steps the running steps of the step's disjoint set that ALL rules
  // preempt on acc's machines and preempts them (update_machine_step_preemption). The caller holds
  // the path lock; the set's lock is taken here.
  void do_preempt_alls(cmStep* step, Accumulator* acc);
  // Each victim of acc->preempt_steps joins the step's gang_victims with a reference; one holding
  // a time slice is preempted for the step. The caller holds "Update Queues"; each victim's write
  // lock is taken alone. The list is not used.
  void update_machine_step_preemption(UiList<Backfill>& list, cmStep* step, Accumulator* acc);

  // --- Start and resume orders of steps with victims (GangOrders.cpp) -------------------------
  // The order waiter's clock: the time and a sleep of whole seconds. By default time() and a sleep
  // that gives up the control lock; a test puts in its own (null restores the default).
  typedef time_t (*OrderClock)();
  typedef void (*OrderSleep)(int seconds);
  static void set_order_clock(OrderClock clock, OrderSleep sleep);
  // All measured from one start time of the waiter.
  static constexpr int kVictimPollSeconds = 1;
  static constexpr int kVictimCancelSeconds = 160;
  static constexpr int kVictimDeadlineSeconds = 180;

  // Thread bodies: the start order (3) or the resume order (96, the id copied first) of the step
  // through sendJobOrder. The argument is the step with one reference, which the body gives back.
  static void sendJobStart(void* step);
  static void sendJobResume(void* step);
  // Waits until every victim of the step has left Preempt Pending, cancels (Remove Pending and a
  // remove order from the first administrator) one still there at the cancel time, and at the
  // deadline every one left, then queues the order on the step's schedd. The victim list ends
  // empty, each reference given back. The caller holds no lock.
  static void sendJobOrder(cmStep* step, OutboundTransAction* order);
  // Starts the start (resume 0) or resume (1) thread of the step with a reference of its own. A
  // thread that cannot be started leaves the step, with that reference, on the orders waiting
  // for their thread and asks for a negotiation cycle. The thread start's answer.
  int start_order_thread(cmStep* step, int resume);
  // Tries to start every waiting order's thread again (the gang pass does this first); those that
  // still fail stay, and then a negotiation cycle is asked for. The count left waiting.
  int retry_order_threads();
  // The steps waiting for their order's thread (one reference each).
  int orders_waiting_thread() const { return waiting_start_threads.count() + waiting_resume_threads.count(); }

  // --- Reassignment of a step to its machines (GangReassign.cpp) ---------------------------------
  // Charges a step that runs or ran on known machines there again: its cells at its MPL (free
  // ones, in CPU order, appended to gang_cpus), adapter usages, consumable resources and the
  // initiator counters of its machines, class and this scheduler. Mode 0 (recovery) also frees
  // the machines' recovery initiators; mode 1 (resume of a step preempted by the system) moves
  // the step to Resume Pending and starts its resume thread. Every adapter usage is taken first,
  // one machine lock at a time (not again in mode 1 once reassigned); a refusal gives back those
  // taken and answers -1 with nothing charged. 0 when reassigned. The caller holds the step's
  // write lock; a machine without the step's run-class record ends the daemon.
  int reassign_step(cmStep* step, int mode);

  // --- Return of recovered and preempted steps to their machines (GangReschedule.cpp) ----------
  // Whether the step fits again on exactly its assigned machines in one time slice of set (mode
  // 0: a recovered step, 1: a step the system preempted): 0 it fits (its MPL id names the slice);
  // -2 not now (a machine left the set, or no slice has room on every machine; in mode 1 with a
  // backfill record the machines are then reserved in it); -3 a machine refuses the step, or the
  // machines could not be reserved (such a step must not become a top dog); another negative the
  // answer of a failed recursive preemption. acc was made for the step's total task count with
  // one allocation per machine association in each node's run_list; list is the pass's list of
  // backfill records when backfill is null. The caller holds the pass's locks and the step's
  // write lock; one machine lock at a time is taken, the set's lock inside it.
  int reschedule_step(cmStep* step, Gdisjset* set, Backfill* backfill, UiList<Backfill>* list, Accumulator* acc,
                      int mode);
  int schedule_recovery_step(cmStep* step, Gdisjset* set, Backfill* backfill, UiList<Backfill>* list,
                             Accumulator* acc) {
    return reschedule_step(step, set, backfill, list, acc, 0);
  }
  int schedule_preempted_step(cmStep* step, Gdisjset* set, Backfill* backfill, UiList<Backfill>* list,
                              Accumulator* acc) {
    return reschedule_step(step, set, backfill, list, acc, 1);
  }
  // Puts the steps of the recovery path (mode 0) or of the system-preempted path (mode 1) back on
  // their machines, in path order: reassigned, made the top dog of their class domain (the record
  // appended to list, which the pass frees), or left on the path for the next pass. The caller
  // holds the pass's locks (the path lock Gdisjsetpath among them).
  void reschedule_steps(UiList<Backfill>& list, int mode);
  void schedule_recovery_steps(UiList<Backfill>& list);
  void schedule_preempted_steps(UiList<Backfill>& list);

  // Starts the thread "MatrixManager::refreshMatrix" that sends the machine's start daemon the
  // listed matrices naming it; at most one refresh per machine is pending (a further request
  // while one is logs a line and starts nothing). A failed start logs "Cannot start thread to
  // refresh matrix list to startd" and nothing else happens.
  void refreshMatrix(QmMachine* machine);

  // --- Matrix distribution (GangMatrixSend.cpp) ------------------------------------------------
  // Sends a copy that the caller made (and keeps its reference on) to the machines it names: a
  // hierarchical communique with the delivery delay of transmissionDelay (from the second attempt
  // on at least 1.0, doubled per attempt: 2 to the attempt count), the matrix's commit time set to
  // the communique's stamp, the matrix listed with the matrix manager, and the transmission
  // handed to the thread "HierarchicalCommunique::rootSend". A matrix without nodes is neither
  // listed nor sent. When the thread cannot be started the matrix is unlisted again (no failure
  // report would ever come for it) and the broadcast request is set.
  void do_matrix_send(GangSchedulingMatrix* matrix);
  // The doubled mean of the positive level delays of the named machines (unknown names passed
  // over), or -1.0 when at most half of the names have one.
  double transmissionDelay(Vector<string>& nodes);
  // The distribution pass over every disjoint set: the whole matrix after a compression, an
  // expansion, a due broadcast or a broadcast request, else the rows of the changed machines. It
  // takes every set out of the path (each locked) before it looks at any; the caller holds the
  // path lock Gdisjsetpath for writing. No part of the daemon calls it: matrices are only resent.
  void matrix_send();
  // After a compression moved steps to other time slices: releases the consumable and adapter
  // resources of every moved step, then takes them again at its new MPL. The caller holds the
  // set's lock; one step lock (and one machine lock) at a time is taken.
  void move_mpl(GangSchedulingMatrix* matrix);
  // Set when a matrix was given up after its last attempt (or could not be handed to its
  // thread): the next distribution pass sends an entire matrix and clears it.
  std::atomic<int> broadcast_request{0};
  // Where communiques go: the body of the sending thread (HierarchicalCommunique::rootSend, given
  // the communique's reference) and the queuing of a cancellation (HierarchicalCommunique::
  // sendToFirst). A test puts in its own; null restores them.
  typedef void (*RootSender)(void*);
  typedef int (*CommuniqueSender)(HierarchicalCommunique*);
  static void set_communique_senders(RootSender root, CommuniqueSender cancel);
  static RootSender root_sender;
  static CommuniqueSender cancel_sender;

  // The three cluster settings, copied in and logged (creation and every reconfiguration).
  void copy_settings(int subset_size, int broadcast, int reorg);
  // node_subset_size as the grouping uses it: below 1 counts as 1.
  int subset_size() const { return node_subset_size < 1 ? 1 : node_subset_size; }

  // The parts of the pass: one machine counted for its classes and its set (its lock held), the
  // sets' and classes' dump, the walk of the waiting steps (its records freed at its end; the
  // time last read is stored in last_read), and the immediate steps.
  void count_machine(cmMachine* machine);
  void log_sets_and_classes(cm* daemon, int backfills);
  void walk_waiting_steps(cm* daemon, UiList<Backfill>& backfill_list, time_t& last_read);
  void tell_immediate_steps(cm* daemon);
  // The end of the last pass whose walk finished before its deadline (creation at first).
  time_t last_cycle_end_time = 0;

  // The pass's cycle deadline (seconds; 0 none) and the count of steps it looked at, set by the
  // dispatching pass before the preempted steps are rescheduled.
  time_t cycle_deadline = 0;
  int steps_examined = 0;
  int broadcast_cycle = 0;
  int node_subset_size = 0;
  int reorg_pass_count = 0;
  int reorg_cycle = 0;
  time_t creation_time = 0;
  MatrixManager* matrix_manager = nullptr;
  // Class names (owned) that the current preemption search preempts, newest first, no duplicates.
  UiList<string> StartExprRunClassList;
  // The steps whose start or resume thread could not be started, each with one reference;
  // guarded by waiting_threads_lock.
  UiList<cmStep> waiting_start_threads;
  UiList<cmStep> waiting_resume_threads;
  Semaphore waiting_threads_lock{1, 0};
};

// Logs the START_CLASS rules of the step's class (D_NEGOTIATE); nothing for a class without.
void PrintStartExprList(cmStep* step);

// A run-list entry of the machine with the tasks (max_tasks 0). Without storage the daemon ends
// (file "cm/Gang") with the text.
Machine_Allocation* gang_allocation(cmMachine* machine, int tasks,
                                    const char* no_storage = "No storage for a Machine_Allocation.");

#endif
