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
// Locks: lockMachinesOf write-locks each distinct machine of the step once, in walking order (the
// machine lock is not recursive, so a machine that serves two nodes is taken once); the daemon's
// "one machine lock at a time" rule is the exception here, and every holder of several machine
// locks takes them in this order. The plain operations take no lock: their caller holds the
// step's machines.
#ifndef QM_CM_PREEMPTRESOURCESTRACKER_H
#define QM_CM_PREEMPTRESOURCESTRACKER_H

#include "cm/cmMachine.h"
#include "cm/cmStep.h"
#include "qm/Node.h"
#include "qm/String.h"

class QmResource;
class QmResourceReq;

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

  // --- Dumps for an administrator (PreemptResourcesTrackerDumps.cpp) ------------------------------
  // Log lines only (D_ALWAYS unless said otherwise); they take no lock of the records they read, so
  // a dump during a pass may show it half done. Counter triples are (real, space 0, space 1).
  // Every counter of the classes, groups, users, machines (run classes, consumable resources,
  // adapters) and of the cluster's consumable resources.
  static void printInventory();
  // Every step of global_steppath with its role in the preemption collection (s starting,
  // p preempt pending, r otherwise) and its state, each followed by printMachineList.
  static void printGlobalStepPath();
  // Under D_NEGOTIATE only: the step's machines with its tasks and switch windows on each.
  static void printMachineList(cmStep* step);
  // Per machine, the running steps and tasks (and the uses of the adapters csss, css0 and en0)
  // recounted from the steps against the machine's counters; true when any of them disagrees.
  static bool printAnalysis();

  // Calls f(node, machine, usage) for each machine usage of the step, in walking order.
  template <class F>
  static void forEachMachineUsage(cmStep* step, F f);

  // Whether a consumable resource is of the preemptable type: the library's resources carry no
  // type in this edition, so none is.
  static bool isPreemptable(const QmResource& resource);

  // The node-level consumable requirements of one node on one machine: each requirement the
  // cluster schedules by whose resource the machine has raises the requirement of the resource's
  // current entry by its amount, when every resource moves or the resource is preemptable. Each
  // decision is logged ("CONS ...", D_FULLDEBUG | D_RESOURCE).
  class StepResources {
   public:
    StepResources(const char* operation, cmMachine* machine, bool must_change)
        : operation_(operation), machine_(machine), must_change_(must_change) {}
    void operator()(QmResourceReq* requirement);
    void traverse(Node* node);

   private:
    const char* operation_;
    cmMachine* machine_;
    bool must_change_;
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
