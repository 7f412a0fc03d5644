// Scheduler: the abstract base of the central manager's one scheduler object.
//
// The daemon makes one object of a kind derived from Scheduler when it first reads its
// parameters and keeps it (cm::scheduler) until it ends. The core calls it through the virtual
// operations below: once at start-up to group the classes into scheduling domains, on every
// negotiation pass, whenever a machine changes and whenever a machine takes its index. Each kind
// replaces the operations its scheduling needs; the base bodies are the behaviour of a kind that
// does not.
//
// Kinds: 0 hold and defer (the default negotiation), 1 backfill, 2 external (API), 3 gang.
//
// Locks: the members are written by the negotiation thread and by inform_changes under the
// caller's machine_lock; scheduler_init takes classpath, then each machine's machine_lock in turn,
// and the caller holds serverpath.
#ifndef QM_CM_SCHEDULER_H
#define QM_CM_SCHEDULER_H

#include <cstdint>

#include "cmStep.h"
#include "qm/Adapter.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/String.h"
#include "util/UiList.h"

class Accumulator;
class Backfill;
class ClassRec;
class Machine_Allocation;
class RunClassRec;
class Slot;
class StepScheduleResult;
class cmMachine;

class Scheduler {
 public:
  enum Kind { HOLD_AND_DEFER = 0, BACKFILL = 1, API = 2, GANG = 3 };
  // The domain of a machine that runs no class.
  static constexpr int kNoDomain = 99999999;

  explicit Scheduler(int kind) : kind(kind) {}
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  virtual ~Scheduler() = default;

  // Numbers the classes of classpath (from 0 under the gang scheduler, else from 1), then joins
  // the classes of each machine of serverpath into one domain; sets num_domains.
  virtual void scheduler_init();
  // One negotiation pass.
  virtual void do_dispatching() = 0;
  // Records that the machine changed in a way that invalidates the steps' machine bit maps.
  virtual void inform_changes(cmMachine* machine);
  // START_CLASS constraints of a step, alone or on one machine: 0, none.
  virtual int checkStartClass(cmStep*, bool) { return 0; }
  virtual int checkStartClass(cmStep*, cmMachine*, bool) { return 0; }
  // Puts a Pending or Running step with a hard (soft) wall-clock limit on the daemon's hard (soft)
  // wall-clock queue and takes an Idle, Completed or Removed one off; other states change
  // nothing. The caller holds queues_lock and the step's lock.
  virtual void manage_wallclockqueue(cmStep* step);
  // The CPU-set (resource-set) test of the node on the allocation's machine: the task instances
  // the machine's resource set allows (0 none, 2147483647 no restriction). With when NOW the
  // CPU and adapter usages found are recorded in the allocation (the adapter usages only when
  // they are more than the instances needed).
  virtual int check_rset_usage(Node* node, Machine_Allocation* allocation, QmAdapter::_can_service_when when);
  // The instances of the node the machine's adapters can serve for the step at the level mpl:
  // 2147483647 at once for a step that holds its adapters; 0 or less, they cannot.
  virtual int check_adapter_usage(cmStep* step, cmMachine* machine, Node* node, QmAdapter::_can_service_when when,
                                  int mpl);
  // A machine took its index (cm::incMachineIndex); nothing to record in the base.
  virtual void addMachine(int, cmMachine&) {}
  // The scheduling result of the step being placed, to which the machine tests add their reasons;
  // null outside a placement and for the kinds that keep none.
  virtual StepScheduleResult* schedule_result() { return nullptr; }

  // The consumable resources of a machine (the caller holds its machine_lock) or of the cluster,
  // logged with what is available when D_FULLDEBUG and D_NEGOTIATE are both on; nothing else.
  static void consumableResourceInventoryForMachine(cmMachine* machine);
  static void consumableResourceInventoryForCluster();

  // Whether the machine can be considered for the step at all: still available, running no
  // unpreemptable step, every adapter the step asks for present (and ready when it is a switch
  // adapter), memory for the image, disk, START, the kind's START_CLASS rules and no recent
  // rejection, tested in that order: 0, or -1 with one D_NEGOTIATE line naming the first failure.
  // The caller holds the pass's server-path lock; nothing is changed.
  int check_machine(cmStep* step, cmMachine* machine);
  // Whether the allocation's machine has room now for one more instance of the node, in the
  // current virtual space: not shared, exclusive use, starters, run class, CPU set, adapters,
  // steps per machine and consumable resources, in that order: 0, or -1 with the debug line of
  // the first failure (and for an immediate step its user message). The caller holds the pass's
  // locks.
  int check_resources(Node* node, Machine_Allocation* allocation);
  // The two answers of check_adapter_usage: the machine's adapters take the requirements on one
  // adapter at a time (a step not started), or the step's recorded adapter usages on the machine
  // are asked (a started one).
  int check_au_for_nonstarted_job(cmStep* step, cmMachine* machine, Node* node, QmAdapter::_can_service_when when,
                                  int mpl);
  int check_au_for_started_job(cmStep* step, cmMachine* machine, Node* node, QmAdapter::_can_service_when when,
                               int mpl);
  // Builds the step's machine bit map under serverpath (write). No operation calls it.
  void step_init(cmStep* step);
  // Builds or brings up to date the step's machine bit maps (vector_map: one per node, one in all
  // for a task geometry, with geometry_slots), max_machine_tasks and max_cluster_tasks, and the map
  // machine count and time (0 when some machine's REQUIREMENTS could not yet be determined, so
  // that the next look examines every machine again). Only the machines changed since the map
  // time are examined again unless the maps are made anew. The caller holds serverpath; each
  // machine's lock is taken while it is examined. May raise NumberOfBits.
  void create_vector_map(cmStep* step);
  // Whether one more running step is allowed for the step's schedd machine, user, group, user
  // within class (backfill only) and class, and whether the step has a wall-clock limit: 0 go on,
  // -1 not in this pass. A failing limit sets its bit of RUNNING_LIMIT_BITS (the others cleared);
  // a pass clears them all under every kind but the backfill one, whose look clears them itself.
  // An immediate step gets the reason in its message. A step of a schedd marked down ends the
  // daemon: the passes hold "Update Queues", under which such steps leave the queues.
  int check_global_quotas(cmStep* step);
  // Whether starting the step now would take a running-step slot of its user, group, class or
  // schedd that one of the reserved top dogs of the list needs when it starts: 0 no, -1 yes. Only
  // the message of an immediate step changes.
  int check_policy(cmStep* step, UiList<Backfill>& top_dogs);
  // Whether the step's minimum tasks stay within the max_total_tasks of its user, group, user
  // within class (backfill only) and class: 0, or -1 with the first failing bit of
  // TASK_LIMIT_BITS set. A pass clears TASK_LIMIT_BITS under every kind but the backfill one.
  int check_max_limit(cmStep* step);
  // After a placement of the node on the allocations' machines: for each allocation and each
  // reserved top dog whose machines for one of its nodes hold the allocation's machine, the
  // machine's free starters at delay time go down by the node's initiators times the allocation's
  // tasks, and so do its free class initiators at delay time for a top dog of the step's class.
  void adjust_resource_count(UiList<Backfill>& top_dogs, UiList<Machine_Allocation>* allocations, cmStep* step,
                             Node* node);
  // The step's tasks at its nodes' minimum machine counts (the master task not counted).
  static int minimum_tasks(cmStep* step);
  // How many tasks of the node the allocation's machine can take now, in the current virtual
  // space (not shared, exclusive use, run class, starters, CPU set, adapters, steps per machine,
  // consumable resources, cheapest first): 0 none. With a list of reserved top dogs, lowered to
  // what a step still running at a top dog's delay time leaves beside it on a machine reserved
  // for it (the last such record stands). The CPU-set test records its usages in the allocation.
  int get_free_machine_slots(cmStep* step, Node* node, Machine_Allocation* allocation, UiList<Backfill>* backfills);
  // How many tasks of the node fit on the machine beside the record's top dog, whose node
  // top_dog_node has the machine reserved, at the record's delay time: class initiators (of the
  // top dog's class only), starters, a not shared top dog, adapters, consumable resources. 0 none.
  int get_resource_window_tasks(cmStep* step, Node* node, cmMachine* machine, Backfill* reserved, Node* top_dog_node);
  // The machine's run-class record of the step's class, or null.
  static RunClassRec* run_class_of(cmMachine* machine, cmStep* step);
  // Whether a step of its node usage keeps its machines to itself under this kind: not shared,
  // or a slice not shared under every kind but the gang one.
  bool runs_not_shared(const Step* step) const {
    return step->sharing == Step::NOT_SHARED || (step->sharing == Step::SLICE_NOT_SHARED && kind != GANG);
  }
  // The end of the step if it started now: now + its hard wall-clock limit, added in 64 bits and
  // clamped to 2147483647, so that a limit near the largest int cannot wrap into the past.
  static int end_if_started_now(cmStep* step);
  // A count formed in 64 bits, kept within int.
  static int clamped(long long value);
  // Ends the daemon for a working record that could not be made (source cm/Scheduler).
  [[noreturn]] static void no_storage(const char* text);
  // The first node of the record's top dog whose machine map holds the machine, or null.
  static Node* reserved_node_of(Backfill* reserved, cmMachine* machine);
  // The class domain of a class record (-1 for none).
  static int class_domain(const ClassRec* record);

  // --- The gang scheduler's base operations --------------------------------------------------------
  // The placement becomes the step's real assignment (StepAssignment.cpp): per allocation the
  // consumable resources, the machine's steps running, the step's machine list; per node instance
  // the node's machine usage, its adapters (or the IP adapter of a parallel step), under the gang
  // kind the CPUs' time-slice cells at the step's level, and the run-class, class, user, group and
  // machine counters (now and through the last interfering space). Ends with the step's adapters
  // held. A machine without the step's run class ends the daemon. The caller holds the pass's locks.
  void assign_step(cmStep* step, Accumulator* acc, unsigned long long fabric, QmAdapter::_can_service_when when);
  // Whether the machine can take one instance of the node now, counting what the pass assigned
  // virtually (BackfillWindow.cpp): not shared, exclusive use, run class, starters, adapters,
  // steps per machine, consumable resources: -1 at the first that fails. Then each reserved top
  // dog of the list in the step's class domain whose first node with the machine reserved is
  // tested by check_for_resource_window (the last such answer stands; 0 when none applies).
  int check_backfill_resources(cmStep* step, Node* node, cmMachine* machine, UiList<Backfill>& backfills);
  // Whether the step fits beside the record's top dog, whose node top_dog_node has the machine
  // reserved: 0 when it ends by the delay time or leaves the top dog its class initiators,
  // starters, sharing, adapters, steps per machine, consumable resources and START_CLASS limits
  // there; else -1.
  int check_for_resource_window(cmStep* step, Node* node, cmMachine* machine, Backfill* reserved, Node* top_dog_node);
  // Takes machines for node node_index of the record's top dog from the time-ordered slot list
  // (TopDogReservation.cpp): master machines only on master-node-exclusive machines, workers on
  // the others; their bits are set in the node's map and the delay time becomes the last slot's
  // time (a blocking top dog's tasks are added to each machine taken). 0, or -1 for an empty or
  // too short list (what was set stays). Takes no lock.
  int reserving_nodes(Backfill* reserved, int node_index, Slot* slots, int master, int workers);
  // The machine's free starters and free initiators of the top dog's class at the record's delay
  // time, counting back the running steps that end by then, with the adapters' look-ahead prepared
  // for the top dog's node. Always 0. Takes the machine's lock, then each running step's for read.
  int resource_at_delay_time(Backfill* reserved, cmMachine* machine, Node* top_dog_node);
  // The slot at which the busy machine can take one instance of the node, going through its
  // running steps by end time until starters, class initiators, adapters and consumable resources
  // suffice; null when the machine check fails, the machine lacks the class, runs nothing or never
  // frees enough. The caller owns the slot. The record is not read. Each running step is locked
  // for read while it is read; the step itself, when it is on the machine's step path (a step
  // returning to its machines, write-locked by the caller), is passed over.
  Slot* update_busy_list(Backfill* reserved, cmStep* step, Node* node, cmMachine* machine);

  // Bits of the step's flag word written by the limit checks.
  enum : unsigned int {
    CLASS_USER_TASK_LIMIT = 0x800,
    USER_TASK_LIMIT = 0x100,
    GROUP_TASK_LIMIT = 0x200,
    CLASS_TASK_LIMIT = 0x400,
    TASK_LIMIT_BITS = 0xF00,
    CLASS_USER_RUNNING_LIMIT = 0x2000,
    CLASS_RUNNING_LIMIT = 0x4000000,
    RUNNING_LIMIT_BITS = 0x9C002000,
  };
  // The slots at which the machines of the step's first qualifying-machine map will have room for
  // a block of the node's tasks (block tasks; below 1 counts as 1), one per block that fits once
  // each step dispatched there ends, by ascending end time: initiators, class initiators, adapters
  // and consumable resources less what the machine's top dog takes at its delay time. Appended to
  // the accumulator's first slot list (its slot count raised for each). Under the gang kind a
  // machine holding recovery initiators gives none. Locks each machine in turn, then each of its
  // steps for read.
  void get_future_machine_slots(Accumulator* acc, cmStep* step, Node* node, int block);
  // The inventories of the backfill pass, only with D_FULLDEBUG and D_NEGOTIATE both on: a
  // machine's adapters, then its consumable resources (the caller holds its machine_lock); the
  // cluster's consumable resources, then each class's real counts of machines with free initiators
  // and of free initiators, under classpath (write).
  static void printResourceInventoryForMachine(cmMachine* machine);
  static void printResourceInventoryForCluster();

  // A user message of the catalogue (set 30, the number given) for an immediate step: the daemon's
  // name, then the arguments, formatted without a log header, appended to the step's message
  // unless the message already holds that line (one look may try a step once per fabric and per
  // probe, which would repeat its reasons). Nothing for a step that is not immediate.
  template <class... Args>
  static void addUserMessage(cmStep* step, int number, const char* format, Args... args) {
    if (step == nullptr || (step->flags & Step::IMMEDIATE) == 0) return;
    string line;
    dprintfToBuf(line, D_NOHEADER | D_NLS, 30, number, format, daemonName(), args...);
    appendMessageLine(step, line);
  }
  // Appends the text to the step's message unless the message holds it as a line already.
  static void appendMessageLine(cmStep* step, const string& line);
  // The daemon's name for the user messages.
  static const char* daemonName();

  int kind;
  int machines_with_free_initiators = 0;
  int domain_changed_time = 1;
  int num_domains = 0;
  uint64_t schedule_count = 0;
  int NumberOfBits = 32;
};

#endif
