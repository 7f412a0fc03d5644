// JobStep and Step: one job step, the unit the cluster schedules and runs.
//
// JobStep holds what makes a step a member of its job: its name and number, its job, its step
// variables (qm/StepVars.h) and the steps that depend on it (successors). Its id() is the job's id,
// a dot and the step number ("hostA.7.0"), built on first use once the step belongs to a job and
// kept (a change of the number or the job builds it again). Step adds the step's life: its state
// (state_code, with the display names of stateName), previous state and flag word, mode, sharing,
// priorities, keys, times, reservation ids, the node requirements (qm/Node.h), the adapter
// requirements (qm/AdapterReq.h) and the machines it runs on, each with the step's Status there
// (qm/Status.h).
//
// References: a Step is reference-counted (Context); with D_REFCOUNT every get_ref and rel_ref is
// traced as "+REF(STEP): <id>: count incremented to <n>, label <label>." (or "-REF(STEP) ...
// decremented ..."), the label "NULL" when none is given. The step holds a reference on each node,
// adapter requirement, machine and Status of its lists and on its step variables; its job is a
// plain pointer (the job holds the step through its StepList).
//
// Lock: the step lock, a Semaphore(1, 0) of its own, taken by contextLock (write),
// contextReadLock (read) and released by contextUnLock, each traced under D_LOCKING; the static
// forms take a possibly null step and only log for a null one. It guards every field of the step
// and of what the step holds. The id cache has a mutex of its own. Encoding a step list takes each
// step's read lock, so a thread that holds a step's write lock does not route the step's job.
//
// Decoded steps are made through the allocation hook: a daemon that keeps its own subclass sets
// Step::_allocFcn. Wire (sub_type 50): every field in code order (the number always), then the
// machine list (the names, 40010, then one Status per name, 40011), the nodes, the adapter
// requirements and the step variables. A machine list decoded into a live step keeps the Status
// objects of the machines it names (matched by Machine::nameCompare), updating each in place
// (Status::assign: its dispatch usage too), and finds or makes the machines of new names through
// Machine::get_machine.
#ifndef QM_STEP_H
#define QM_STEP_H

#include <memory>
#include <mutex>

#include "qm/Context.h"
#include "qm/ContextRef.h"
#include "qm/Semaphore.h"
#include "qm/StepScheduleResult.h"
#include "qm/SparseString.h"
#include "qm/StepVars.h"
#include "qm/String.h"
#include "qm/Version.h"
#include "qm/WordMutex.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"

class AdapterReq;
class NodeMachineUsage;
class Job;
class QmAdapter;
class JobQueue;
class Machine;
class Node;
class QmResourceReq;
class QmStream;
class Status;
class Step;
class StepSwitchTableFunctor;
class Event;
class Timer;
typedef Machine QmMachine;

class JobStep : public Context {
 public:
  JobStep();
  ~JobStep() override;

  // The step's id: "<job id>.<number>" (".<number>" while the step has no job).
  const string& id();

  const string& name() const { return name_; }
  void setName(const string& name) { name_ = name; }
  int number() const { return number_; }
  void setNumber(int number);
  Job* job() const { return job_; }
  // Makes the step a member of the job (no reference is taken: the job holds the step).
  void job(Job* job);
  // Forgets the cached id (the job's id changed).
  void resetId();

  // The step variables (never null; the step holds a reference). Setting new ones takes a
  // reference; null is refused.
  StepVars* stepVars() const { return step_vars_.get(); }
  void stepVars(StepVars* vars);

  // The steps that wait for this one. No references are held. The list is made on first use
  // (most steps have no successor) and kept until the step is deleted.
  UiList<Step>& successors();
  void addSucc(Step* step) { successors().insert_last(step); }
  void removeSucc(Step* step) {
    if (UiList<Step>* list = successors_.load(std::memory_order_acquire)) list->delete_elem(step);
  }

  // The job steps this one stands for; a plain step is its own only job step.
  virtual Step* getFirstJobStep(UiListCursor& cursor) = 0;
  virtual Step* getNextJobStep(UiListCursor& cursor) = 0;
  virtual int size() = 0;

  // Membership of the job's step list: the key is the step number.
  Element* key();
  int matches(Element* key);
  int enableRoute() { return 1; }

  Element* fetch(QM_Specification code) override { return Context::fetch(code); }
  Element* fetch(const char* name) override { return Context::fetch(name); }

 private:
  int number_ = 0;  // first: it takes the slot after the base's reference count
  string name_;
  Job* job_ = nullptr;
  ContextRef<StepVars> step_vars_{"JobStep::stepVars"};
  std::atomic<UiList<Step>*> successors_{nullptr};
  string id_;
  bool id_built_ = false;
  WordMutex id_mutex_;  // guards id_ and id_built_
};

// A walker's operation on each adapter a step uses (Step::traverseAdapters). It keeps the name of
// the function that walks, for its traces; operator() answers non-zero to go on to the next
// adapter, 0 to stop.
class StepAdapterFunctor {
 public:
  explicit StepAdapterFunctor(const char* caller) : caller_(caller) {}
  virtual ~StepAdapterFunctor() = default;
  virtual int operator()(QmAdapter* adapter) = 0;
  const string& caller() const { return caller_; }

 private:
  string caller_;
};

class Step : public JobStep {
 public:
  enum state_code : int {
    IDLE = 0,
    PENDING = 1,
    STARTING = 2,
    RUNNING = 3,
    COMPLETE_PENDING = 4,
    REJECT_PENDING = 5,
    REMOVE_PENDING = 6,
    VACATE_PENDING = 7,
    COMPLETED = 8,
    REJECTED = 9,
    REMOVED = 10,
    VACATED = 11,
    CANCELED = 12,
    NOTRUN = 13,
    TERMINATED = 14,
    UNKNOWN = 15,
    SUBMISSION_ERR = 16,
    HOLD = 17,
    DEFERRED = 18,
    NOTQUEUED = 19,
    PREEMPTED = 20,
    PREEMPT_PENDING = 21,
    RESUME_PENDING = 22,
  };
  // Bits of flags.
  enum : unsigned int {
    MOVE_JOB_HOLD = 0x2,
    FAVORED = 0x4,
    SYSTEM_HOLD = 0x8,
    USER_HOLD = 0x10,
    MAX_QUEUED_USER = 0x20,
    MAX_QUEUED_GROUP = 0x40,
    MAX_QUEUED_CLASS = 0x80,
    BULKXFER = 0x1000,
    IMMEDIATE = 0x10000,
    NO_ALLOCATE = 0x20000,
    FIXED_SYSPRIO = 0x200000,
    SCHEDD_DOWN = 0x2000000,
    // The running limit that last kept the step from a machine: its user's, its group's, its
    // schedd's (at most one is set).
    MAX_RUNNING_USER = 0x8000000,
    MAX_RUNNING_GROUP = 0x10000000,
    UNRESOLVED_DEPENDENCY = 0x40000000,
    MAX_RUNNING_SCHEDD = 0x80000000,
  };
  // The step's mode (its job type).
  enum { SERIAL = 0, PARALLEL = 1, PVM = 2, NQS = 3, ORBIS = 4 };
  // How the step shares its machines.
  enum { SHARED = 0, SHARED_STEP = 1, NOT_SHARED_STEP = 2, NOT_SHARED = 3, SLICE_NOT_SHARED = 4 };

  // The daemon's maker of decoded steps, or null for the plain Step.
  static Step* (*_allocFcn)();
  // Makes a step the way decoding does: through _allocFcn when set.
  static Step* allocate();

  Step();
  ~Step() override;

  int sub_type() override { return 50; }
  const char* type_name() const override { return "Step"; }
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  Element* fetch(const char* name) override { return Context::fetch(name); }
  int do_insert(QM_Specification code, Element* value) override;

  int get_ref(const char* label) override;
  int rel_ref(const char* label) override;

  // The step lock with its traces (see above).
  void contextLock() override { writeLock(this, "virtual void Step::contextLock()"); }
  void contextReadLock() override { readLock(this, "virtual void Step::contextReadLock()"); }
  void contextUnLock() override { unlock(this, "virtual void Step::contextUnLock()"); }
  // Where the fields every examination of an idle step reads begin (the lock; a derived step puts
  // its own next): a scan may ask the processor for these lines before it takes the lock.
  const void* examined_fields() const { return &step_lock_; }
  // The same for a step that may be null; caller is the signature text of the traces.
  static void writeLock(Step* step, const char* caller);
  static void readLock(Step* step, const char* caller);
  static void unlock(Step* step, const char* caller);

  // The display name of a state ("Idle", "Pending" ... "Resume Pending"; "Unknown" for 15 and
  // any code outside the table).
  static const char* stateName(int code);
  const char* stateName() const { return stateName(state); }
  // The step's text form for dumps: its id, then a line each of its state, its flags and
  // priorities, its keys and times, and its reservation.
  void to_string(string& text) override;
  // The dump's names of a mode and of a sharing value ("?" outside the tables).
  static const char* modeName(int mode);
  static const char* sharingName(int sharing);

  // Idle-like: the step waits to be scheduled (IDLE, HOLD, DEFERRED, NOTQUEUED). Running-like:
  // it holds machines (PENDING, STARTING, RUNNING, RESUME_PENDING).
  int isIdleLike() const;
  int isRunningLike() const;
  // 1 when the user name is the owner of the step's job (its credential's user), else 0 (also for
  // a step without a job).
  int isOwner(const string& user) const;

  // The gang time slice the step runs in; -1 when it holds none.
  int mplID() const { return mpl_id; }
  void mplID(int mpl) { mpl_id = mpl; }

  // The disk the step needs in a machine's execute directory: the largest executable size (KB)
  // of its tasks; 0 without tasks.
  long long execSize();
  // The step's consumable-resource requirement of that name (the first node that has it, looking
  // at each node's own requirements, then its tasks'), or null.
  QmResourceReq* getQmResourceReq(const char* name);
  // Gives every task of every node the consumable-resource requirement of that name (compared
  // without regard to case): an existing one gets the amount (and multiprogramming level 0), a task
  // without one gets a new one, except the master task of a parallel step.
  void setTaskResourceReq(const char* name, long long amount);

  // A plain step is its own only job step.
  Step* getFirstJobStep(UiListCursor& cursor) override {
    cursor = nullptr;
    return this;
  }
  Step* getNextJobStep(UiListCursor&) override { return nullptr; }
  int size() override { return 1; }

  // The spool (qm/JobQueue.h): a step is kept in its job's record. addToQueue stores the whole
  // job (the store's answer, -1 without a job); getFromQueue gives this step the stored values of
  // the step of its number (0, or -1 and the step unchanged when there is none or it is unreadable).
  int addToQueue(JobQueue& queue);
  int getFromQueue(JobQueue& queue);

  // --- Node requirements -----------------------------------------------------------------------
  UiList<Node>& nodes() { return nodes_; }
  int nodeCount() const { return nodes_.count(); }
  // Appends a node (a reference is taken).
  void addNode(Node* node);
  // Keeps the nodes the step has now as its original ones, and leaves it without nodes, before a
  // scheduler reshapes it (gives it other nodes).
  void saveNodesForReshape();
  // Puts back the original nodes kept by saveNodesForReshape (the reshaped ones are released);
  // nothing changes when none were kept.
  void restoreStepToIdle();

  // --- Adapter requirements --------------------------------------------------------------------
  UiList<AdapterReq>& adapterReqs() { return adapter_reqs_; }
  int adapterReqCount() const { return adapter_reqs_.count(); }
  void addAdapterReq(AdapterReq* requirement);

  // --- Machines and their statuses ----------------------------------------------------------------
  AttributedList<QmMachine, Status>& machineList() { return machines_; }
  int machineCount() const { return machines_.count(); }
  // Adds the machine with a new Status (or the given one) unless it is in the list; answers the
  // machine's Status (no reference for the caller), null for a null machine.
  Status* addMachine(QmMachine* machine, Status* status = nullptr);
  // The machine's Status here, or null.
  Status* machineStatus(const QmMachine* machine);
  // The first machine of the list (the cursor then walks on with getNextMachine), or null.
  QmMachine* getFirstMachine(UiListCursor& cursor);
  QmMachine* getNextMachine(UiListCursor& cursor);
  // Drops the machine and its Status: 1, or 0 when the machine is not in the list.
  int removeMachine(QmMachine* machine);
  // Forgets where the step was placed: every node's machines with their usages, and the step's
  // machine list with the statuses.
  void removeDispatchData();
  // Makes the machine list the machines of the nodes' machine lists: those missing are added (a
  // new Status each), those no node uses any more leave; the others keep their Status and place.
  void refreshMachineList();
  // Gives the node's usage of the machine the machine's IP adapter of that name (its adapter or
  // interface name) for the tasks: an IP, shared usage. 1 when the adapter was found and added,
  // 0 when the machine has no such adapter or the usage has it already. The service time is
  // unused in this edition.
  int addIPAdapter(const string& adapter_name, QmMachine* machine, NodeMachineUsage* usage, int tasks,
                   int service_time);
  // The step's adapter usages on the machine count as given back in the adapters' look-ahead
  // (QmAdapter::future_released of each usage's adapter rises by 1): how many there were.
  int releaseAdapterResourcesInQuark(QmMachine* machine);

  // Calls the functor on each adapter the step's nodes use on their machines (node by node, machine
  // by machine, in the usages' order) until it answers 0: 1 when the walk went through, else 0.
  int traverseAdapters(StepAdapterFunctor& functor);
  // The adapter resources the step's usages take, summed over every adapter usage of its nodes'
  // machines: the rCxt blocks of a usage of a member switch adapter (kind 94, and so 145), the
  // adapter memory in bytes of any other.
  long long accountingTotalAdapterMemoryUsed();

  // Calls the functor on each of the step's switch tables with the machine's adapter the table is
  // for, until it answers 0 (qm/SwitchTable.h): 1 when the walk went through, else 0.
  int traverseSwitchTables(StepSwitchTableFunctor& functor);

  // The step's last scheduling result, or null; the step owns it.
  // Whether the step's adapters need a switch fabric: never in this edition, whose adapters model
  // no fabrics; a placement tries a step that needs one once per fabric.
  virtual bool requiresFabric() const { return false; }

  StepScheduleResult* scheduleResult() const { return schedule_result_.get(); }
  void setScheduleResult(std::unique_ptr<StepScheduleResult> result) { schedule_result_ = std::move(result); }

  // --- Plain fields ---------------------------------------------------------------------------
  state_code state = IDLE;
  state_code previous_state = IDLE;
  unsigned int flags = 0;
  int mode = SERIAL;
  int sharing = SHARED;
  int dependency_count = 0;
  SparseString dependency;
  int user_priority = 0;  // the step's own priority (from its job command file, or changed since)
  int sysprio = 0;        // the computed SYSPRIO
  int class_sysprio = 0;
  int group_sysprio = 0;
  int user_sysprio = 0;
  int q_sysprio = 0;           // the ordering key of the queues
  int previous_q_sysprio = 0;  // the ordering key before its last change
  int job_key = -1;
  unsigned long long accounting_key = 0;
  int dispatch_time = 0;
  int start_time = 0;
  int completion_time = 0;
  int preemption_time = 0;  // the last preemption
  int completion_code = 0;
  int dispatch_count = 0;
  SparseString reservation_id;
  SparseString requested_reservation_id;
  SparseString preempting_step_id;  // empty when a user asked for the preemption
  // The ids of the steps that wait for this one to be preempted (40078, an array of strings).
  Vector<string> preempt_wait_list{0, 5};
  // The machines the step must run on, by name (40099): each node names its entry
  // (Node::hostlist_index). No job command file keyword fills it in this edition.
  Vector<string> host_list{0, 5};
  SparseString message;
  SparseString task_geometry;
  SparseString tracker;
  SparseString tracker_args;
  SparseString umask;
  int execution_factor = 1;  // 99: never preempted
  int preemptable = 1;
  int mpl_id = -1;
  // The lowest protocol version among the machines the step was started on; a step that has not
  // met an older peer assumes this edition's own version.
  int oldest_qm_version = QM_PROTOCOL_VERSION;
  int ckpt_in_progress = 0;
  int ckpt_start_time = 0;
  int good_ckpt_time = 0;
  int ckpt_elapse_time = 0;
  int fail_ckpt_time = 0;
  int ckpt_accum_time = 0;
  // The wall-clock limits' timers and wake-up events of a daemon that times them: null until the
  // limit is set up. Once a limit's thread runs it owns its timer and event and deletes them when
  // the event is posted with 1; the step only posts.
  Timer* _hard_wall_clock_timer = nullptr;
  Timer* _soft_wall_clock_timer = nullptr;
  Event* _hard_wall_clock_event = nullptr;
  Event* _soft_wall_clock_event = nullptr;
  // The torus placement of a step of mode ORBIS (qm/ObStates.h): the partition it was given
  // (empty when none), that partition's size, state, shape (x, y, z in base partitions; empty
  // until allocated) and connection (-1 until allocated), and the number (below 1: none) and
  // state of the step's job in the torus control system.
  SparseString ob_partition_id;
  int ob_partition_size = 0;
  int ob_partition_state = 0;
  int ob_job_state = 0;
  int ob_job_number = 0;
  Vector<int> ob_partition_shape;
  int ob_partition_connection = -1;

 private:
  // The step's nodes stop naming it as theirs (the destructor).
  void forget_node_links(UiList<Node>& nodes);
  // The received machine list, applied as its parts arrive (names first, then the statuses).
  int insert_machine_names(Element* value);
  int insert_machine_status(Element* value);
  int encode_machines(QmStream& stream);

  // The count of statuses taken for the received names (first here: the slot after the last
  // public field).
  int received_statuses_ = 0;
  // The nodes kept by saveNodesForReshape (made then: most steps are never reshaped).
  std::unique_ptr<UiList<Node>> original_nodes_;
  AttributedList<QmMachine, Status> machines_;
  // The list positions of the received names, in order (-1: no machine); the statuses that follow
  // go to these positions. Made by the first received machine list.
  std::unique_ptr<SimpleVector<int>> received_targets_;
  std::unique_ptr<StepScheduleResult> schedule_result_;
  // Last, next to the fields a derived step puts first: the lists an examination of an idle step
  // reads, then the lock every examination takes (the negotiation pass takes it for each step
  // and machine, and a walk over a large queue then touches few cache lines per step).
  UiList<Node> nodes_;
  UiList<AdapterReq> adapter_reqs_;
  CompactSemaphore step_lock_;
};

// Holds the step lock for a scope (write or read), with the traces.
class StepLockGuard {
 public:
  enum Mode { READ, WRITE };
  StepLockGuard(Step* step, Mode mode, const char* caller) : step_(step), caller_(caller) {
    if (mode == WRITE) {
      Step::writeLock(step_, caller_);
    } else {
      Step::readLock(step_, caller_);
    }
  }
  ~StepLockGuard() { Step::unlock(step_, caller_); }
  StepLockGuard(const StepLockGuard&) = delete;
  StepLockGuard& operator=(const StepLockGuard&) = delete;

 private:
  Step* step_;
  const char* caller_;
};

#endif
