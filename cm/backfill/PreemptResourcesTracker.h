// PreemptResourcesTracker: the bookkeeper that moves a step's needs into the requirements of the
// counters it touches.
//
// The tracker has no objects: its operations are static and work on the counters that live in the
// central manager's records (the step's user, group, class and user-class records, its schedd
// machine, each machine of its machine usages with its consumable resources and CPU books, and the
// cluster's consumable resources). A change a step causes is made in phases: reset the
// requirements of everything the step touches, add the step's needs to them, then apply them.
// Requirements are scratch values, valid from a reset until the next reset that touches the same
// counter.
//
// Walking a step: for each node in list order, each (machine, usage) association of the node in
// list order; a machine that serves several nodes is visited once per node.
//
// Applying: a machine's requirements (its counters, its consumable resources, its CPU and module
// books) add up over every usage of the step on it and are applied once per distinct machine; an
// adapter's once per step (its pending-apply flag); virtuallyPreemptedStepCount moves once per
// machine usage. Integer requirements below 0 apply as 0; the 64-bit consumable ones apply with
// their sign.
//
// Locks: lockMachinesOf write-locks each distinct machine of the step once, in walking order (the
// machine lock is not recursive, so a machine that serves two nodes is taken once); the daemon's
// "one machine lock at a time" rule is the exception here, and every holder of several machine
// locks takes them in this order, under "Update Queues". The locking forms take the step locks
// first (the starting step, then its victims, never a held step again), then the machines. The
// plain operations take no lock: their caller holds the step's machines.
#ifndef QM_CM_PREEMPTRESOURCESTRACKER_H
#define QM_CM_PREEMPTRESOURCESTRACKER_H

#include <vector>

#include "cmMachine.h"
#include "cmStep.h"
#include "qm/Node.h"
#include "qm/String.h"

class QmResource;
class QmResourceReq;
class StartingCMStepContainer;

class PreemptResourcesTracker {
 public:
  // Why a step's resources move.
  enum _backfill_preempt_method { SUSPEND = 0, TERMINATE = 1, ASSIGN_STEP = 2, ASSIGN_SUSPENDED_STEP = 3 };

  // "SUSPEND", "TERMINATE", "ASSIGN_STEP", "ASSIGN_SUSPENDED_STEP"; "UNDEFINED" for any other value.
  static const char* toString(int method);

  static void lockMachinesOf(cmStep* step);
  static void unlockMachinesOf(cmStep* step);
  // Set / clear the mark (preempt_mark) of the machine of every machine usage of the step.
  static void markMachinesOf(cmStep* step);
  static void unmarkMachinesOf(cmStep* step);

  // Sets to 0 the requirements of everything the step touches (the method is not used).
  static void initializeRequirementsOnResources(cmStep* step, _backfill_preempt_method method);
  // Adds the step's needs to the requirements: per machine usage the machine's execute-side
  // requirement (one step, its tasks there, exclusive use), the adapters (when they move), the CPU
  // books, the node-level and task-level consumable requirements; then the records' steps and task
  // totals and the schedd machine's scheduled step.
  static void increaseRequirementsOnResourcesBy(cmStep* step, _backfill_preempt_method method);

  // Subtracts from the preemptor's requirements what the victim frees (method: the victim's). The
  // preemptor's requirements are built and its machines are marked.
  static void decreaseRequirementsOnResourcesBy(cmStep* victim, cmStep* preemptor, _backfill_preempt_method method);

  // The requirements applied to the virtual spaces (current to last interfering): increase gives
  // the resources back, decrease takes them; count moves each machine usage's
  // virtuallyPreemptedStepCount (up for increase, down for decrease).
  static void increaseVirtualResourcesByRequirements(cmStep* step, _backfill_preempt_method method, int count);
  static void decreaseVirtualResourcesByRequirements(cmStep* step, _backfill_preempt_method method, int count);
  // The requirements charged to the real amounts; the step then holds its adapters
  // (requirements_consumed). ASSIGN_STEP also marks the machines assigned and fills run_mach.
  static void decreaseRealResourcesByRequirements(cmStep* step, _backfill_preempt_method method);

  // The three phases in one: the step's resources become free in the virtual spaces (as if it
  // were preempted by method), are taken there, or are taken for real.
  static void increaseVirtualResourcesBy(cmStep* step, _backfill_preempt_method method);
  static void decreaseVirtualResourcesBy(cmStep* step, _backfill_preempt_method method);
  static void decreaseRealResourcesBy(cmStep* step, _backfill_preempt_method method);
  // The same under the step's lock and its machines' locks; a null step is traced and changes
  // nothing.
  static void increaseVirtualResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method);
  static void decreaseVirtualResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method);
  static void decreaseRealResourcesWithLockingBy(cmStep* step, _backfill_preempt_method method);

  // What the starting step needs beyond what its recorded direct victims free on its machines
  // and records, given back (increase) or taken (decrease) in the virtual spaces; without a
  // method, the container's own.
  static void increaseVirtualResourcesByExtra(StartingCMStepContainer* container, _backfill_preempt_method method);
  static void decreaseVirtualResourcesByExtra(StartingCMStepContainer* container, _backfill_preempt_method method);
  static void increaseVirtualResourcesByExtra(StartingCMStepContainer* container);
  static void decreaseVirtualResourcesByExtra(StartingCMStepContainer* container);
  // The same under the locks of the starting step, its direct victims (the held step, which the
  // caller holds, is not locked again) and the starting step's machines.
  static void increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* container,
                                                        _backfill_preempt_method method, cmStep* held);
  static void decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* container,
                                                        _backfill_preempt_method method, cmStep* held);
  static void increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* container, cmStep* held);
  static void decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* container, cmStep* held);

  // Clears the deltas of space s and of every later space on every counter of the central
  // manager (users with their user-class records, groups, classes, every machine of the machine
  // table with its run classes, resources, adapters and CPU books, the cluster's resources). Real amounts, requirements and virtuallyPreemptedStepCount stay.
  static void initializeVirtualResourcesFromVirtualSpace(int& space);

  // Whether adapter resources move with a preemption: unless the cluster leaves adapters out of
  // preemption (PREEMPTION_SUPPORT = NO_ADAPTER).
  static bool isAdptPmpt();
  // The machines of the machine table (only those of the configuration in force when
  // current_only), in the table's order; the table never gives a machine up, so the copy needs no
  // references.
  static std::vector<cmMachine*> knownMachines(const char* signature, bool current_only);

  // --- Dumps for an administrator (PreemptResourcesTrackerDumps.cpp) ------------------------------
  // Log lines only (D_ALWAYS unless said otherwise); they take no lock of the records they read, so
  // a dump during a pass may show it half done. Counter triples are (real, space 0, space 1).
  // Every counter of the classes, groups, users, machines (run classes, consumable resources,
  // adapters) and of the cluster's consumable resources.
  static void printInventory();
  // The torus model's base partitions (their quarters and node cards), switches and wires, after
  // the partition table's lines; only an error line when the central manager has no model.
  static void printOrbisInventory();
  // One line per partition of the partition table, in table order.
  static void printOrbisPartitionInventory();
  // Every step of global_steppath with its role in the preemption collection (s starting,
  // p preempt pending, r otherwise) and its state, each followed by printMachineList.
  static void printGlobalStepPath();
  // Under D_NEGOTIATE only: the step's machines with its tasks and switch windows on each.
  static void printMachineList(cmStep* step);
  // Per machine, the running steps and tasks (and the uses of the adapters csss, css0 and en0)
  // recounted from the steps against the machine's counters; true when any of them disagrees.
  static bool printAnalysis();
  // Per machine, its count of virtually preempted steps.
  static void printVirtuallyPreemptedStepCounts();
  // Whether every counter printInventory shows has its real amount in space 0 (each mismatch is
  // logged): nothing is booked beyond what steps hold for real.
  static bool virtualSpaceZeroIsReal();

  // Calls f(node, machine, usage) for each machine usage of the step, in walking order.
  template <class F>
  static void forEachMachineUsage(cmStep* step, F f);

  // Whether a consumable resource is of the preemptable type (PREEMPTABLE_RESOURCES).
  static bool isPreemptable(const QmResource& resource);

  // The node-level consumable requirements of one node on one machine: each requirement the
  // cluster schedules by whose resource the machine has raises (SUBTRACT: lowers) the requirement
  // of the resource's current entry by its amount, when every resource moves or the resource is
  // preemptable. Each decision is logged ("CONS ...", D_FULLDEBUG | D_RESOURCE).
  class StepResources {
   public:
    enum Direction { ADD, SUBTRACT };
    StepResources(const char* operation, cmMachine* machine, bool must_change, Direction direction = ADD)
        : operation_(operation), machine_(machine), must_change_(must_change), direction_(direction) {}
    void operator()(QmResourceReq* requirement);
    void traverse(Node* node);

   private:
    const char* operation_;
    cmMachine* machine_;
    bool must_change_;
    Direction direction_;
  };
};

template <class F>
void PreemptResourcesTracker::forEachMachineUsage(cmStep* step, F f) {
  UiListCursor node_cursor = nullptr;
  for (Node* node = step->nodes().next(node_cursor); node != nullptr; node = step->nodes().next(node_cursor)) {
    UiListCursor cursor = nullptr;
    auto& machines = node->machines();
    for (auto* association = machines.next(cursor); association != nullptr; association = machines.next(cursor)) {
      if (association->object == nullptr || association->attribute == nullptr) continue;
      // Every machine the central manager knows is one of its own kind (cm::alloccmMachine).
      f(node, static_cast<cmMachine*>(association->object), association->attribute);
    }
  }
}

#endif
