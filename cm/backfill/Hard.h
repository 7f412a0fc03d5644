// Hard: the backfill scheduler (SCHEDULER_TYPE = BACKFILL, kind 1).
//
// One negotiation pass (do_dispatching) walks the preempted queue and then the global wait queue
// in priority order. For each step the scan skips it, places it now (charged to the virtual
// counters and handed to the job start preemption collection), places it by preemption, or makes
// it the top dog: the one step whose future start is protected while later steps are backfilled
// around it. Immediate steps that no look placed are reported to their schedds as not run.
//
// Made once by cm::create_scheduler and owned by the cm object; between passes it keeps only the
// base's schedule_count. The pass-wide state (the virtual spaces, SchedulingReasons::reasons) is
// process-wide and assumes one pass at a time, on the negotiation thread.
//
// Locks, outer first (every path below holds "Update Queues" first, so this order and the
// default negotiation's machine-before-step order of cm/cm.h never meet on one path):
//   serverpath (write) -> "Update Queues" -> "classpath", each machine's lock in turn, the
//   preempted queue's "Sys preempted path lock", each only inside the stage that needs it ->
//   within a queue scan: the queue's lock (read, only while the cursor moves), then
//   "JobStartPreemptCollection" (write) -> the step's lock (write) -> the machines' locks in the
//   step's node and machine order.
// The walk of the active reservations holds "active_reservation_path.lock" for reading around
// its queue scans (between "Update Queues" and the scan's locks); a reservation's own lock is
// taken only to raise its update count. The REMOVE_ON_IDLE removals take the path's lock again,
// for writing, after the walk has released it.
// The scan's cursor holds no reference on the steps it walks: every removal from a step queue
// holds "Update Queues", which the pass holds throughout, so no step leaves a queue (nor goes
// away) while the pass looks at it; debug builds assert that the lock is held.
#ifndef QM_CM_HARD_H
#define QM_CM_HARD_H

#include <cstdint>
#include <vector>

#include "PreemptResourcesTracker.h"
#include "Scheduler.h"
#include "qm/ObModel.h"
#include "util/BTreeManager.h"
#include "util/UiList.h"

class Accumulator;
class Backfill;
class Machine_Allocation;
class Node;
class NodeMachineUsage;
class StepScheduleResult;
class cmObPartition;
class cmReservation;

class Hard : public Scheduler {
 public:
  Hard() : Scheduler(Scheduler::BACKFILL) {}
  ~Hard() override = default;

  // --- The pass --------------------------------------------------------------------------------
  // One pass: the preempted queue, the active reservations' bound steps (and their SHARED and
  // REMOVE_ON_IDLE changes), the preempted queue again when a reservation freed its machines,
  // then the global wait queue, the collection's start dispatch, the immediate steps not placed,
  // the time report. Takes serverpath and "Update Queues".
  void do_dispatching() override;
  // The walk of the active reservations in start-time order: each one's idle bound steps are
  // scanned (the top dog cleared first unless the preempted queue made one); an idle
  // REMOVE_ON_IDLE reservation (no bound step running or waiting) is cancelled onto the remove
  // queue after the walk; an ACTIVE SHARED one with no idle bound step left, or with no top dog,
  // becomes ACTIVE_SHARED and is sent to its schedd. Whether a reservation was shared or
  // cancelled. The caller holds serverpath and "Update Queues".
  bool dispatch_reservations(cmStep*& top_dog, long& deadline, bool top_dog_after_preempted);
  StepScheduleResult* schedule_result() override { return schedule_result_; }
  // Whether a deadline is set and passed; then logs that the queue is not examined.
  bool do_dispatching_time_is_up(long deadline, char const* queue_name);
  // The per-class counters of machines with free initiators (ClassRec::nodes) and free
  // initiators (ClassRec::initiators), real and in space 0; sets the first argument to the
  // machines with a free initiator. The caller holds serverpath.
  void initializeResources(int& machines_with_free, int& domains);
  // The per-pass refresh of the torus machine model (cm/HardOrbis.cpp): nothing when the cluster
  // does not support the torus machine; the machine, then the drain marks and partition data.
  void initializeOrbisResources();
  // Sets preempt_dependency on each waiting step that a step queued after it may preempt.
  void computeStepPreemptDependencies();
  // 1 when every machine assigned to the step is on the server path, else 0 (logged).
  int verify_assigned_resources(cmStep* step);

  // --- The queue scan ----------------------------------------------------------------------------
  // Scans one queue in its order; reservation names the reservation whose bound steps form the
  // queue (null for the preempted and the global wait queue) and is not consulted.
  void do_dispatching(BTreeManager<cmStep, cmStep>& queue, cmStep*& top_dog, long& deadline,
                      cmReservation* reservation);
  // One step of a scan, under the collection's and the step's write locks; index counts the steps
  // looked at so far.
  virtual void do_dispatching_schedule_step(cmStep* step, int& index, long& now, cmStep*& top_dog);
  // Sets lastInterferingVirtualSpace: 1 (true) when a top dog exists and the step, started at the
  // current virtual time, would not end by its start time; else 0 (false).
  bool compute_top_dog_interference(cmStep* step, cmStep* top_dog);
  // A placement of the step (the caller deletes it), or null. Mode 0: a pass, the preemption
  // planning and the availability spaces; mode 1: machines for a reservation (no reservation-end,
  // class, quota or limit checks).
  Accumulator* schedule_step(cmStep* step, int mode);

  // --- START_CLASS constraints (HardStartClass.cpp) ---------------------------------------------
  // Every machine assigned to the step's nodes, through the one-machine form: 0, or the first
  // negative answer.
  int checkStartClass(cmStep* step, bool with_requirements) override;
  // The step's class rules, then the cluster's "allclasses" rules other than the step's own class,
  // against the running tasks on the machine (plus their requirement counters when asked): 0 the
  // step may start there, -1 a rule forbids it (logged). A rule for a class the machine does not
  // run never refuses. Reads the counters unlocked: the caller holds the pass's locks.
  int checkStartClass(cmStep* step, cmMachine* machine, bool with_requirements) override;
  // On each machine assigned to the top dog, under its lock, every rule of the top dog's class
  // with limit L lowers the machine's top-dog limit ("allclasses") or that of its run class to
  // L - 1; the pass resets them (cmMachine::resetTopDogStartClassConstraints).
  void setTopDogStartClassConstraints(cmStep* top_dog);

  // --- Placement now (HardPlacement.cpp, on cm/PlacementWalk.h) ----------------------------------
  // Each fills the placement for the fabric (already stored in it) and answers 0 when it holds a
  // complete placement, -1 when the step cannot be placed now with this fabric (the caller then
  // discards it). No backfill record or list is used here. Mode 1 chooses machines for a
  // reservation: the reservation-priority order, no overlap, resource or machine test.
  // Each node on the machine its host-list entry names; every entry is visited, and an immediate
  // step gets the user message of each unusable one, in node order.
  int schedule_by_hostlist(cmStep* step, Accumulator* placement, uint64_t fabric, Backfill* backfill,
                           UiList<Backfill>* backfill_list, int mode);
  // Between each node's minimum and maximum machines, from the walk of the machines (those with
  // virtually preempted steps first), honouring the class's master machine, the preferences, the
  // max_total_tasks limits and, in mode 1, max_cluster_tasks.
  int schedule_by_nodes(cmStep* step, Accumulator* placement, uint64_t fabric, Backfill* backfill,
                        UiList<Backfill>* backfill_list, int mode);
  // 0 when the run list of every node holds at least its minimum machines, else -1.
  int minimum_nodes(cmStep* step, Accumulator* placement);
  // Tops the nodes up from their set-aside machines: to the minimums first (-1 when one is not
  // met), then to the maximums (in mode 1 within max_cluster_tasks); a set-aside machine used for a
  // node leaves the later nodes' set-aside lists.
  int preference_nodes(cmStep* step, Accumulator* placement, int mode);
  // --- Torus placement (cm/HardOrbis.cpp) --------------------------------------------------------
  // Each answers 0 with the partition found in the placement (one reference), else -1 with the
  // reasons in SchedulingReasons. The entry point takes "ob_machine.lock" and then
  // "ob_part_manager.lock" for writing for the whole placement; the others run under both.
  // Strategy order: a reusable partition, then by name, by size, by shape; a PREFER_TORUS step's
  // reusable MESH partition above 128 c-nodes is taken only when no TORUS one is found.
  int schedule_orbis(cmStep* step, Accumulator* placement);
  // The named partition (from the table) when the step's owner may use it and it is usable now.
  int schedule_orbis_by_partition(cmStep* step, Accumulator* placement, cmObPartition* partition);
  // Each shape in order: for PREFER_TORUS every shape as TORUS first, and as MESH only when no
  // TORUS candidate was found; the candidates compared as they come.
  int schedule_orbis_by_shapes(cmStep* step, std::vector<Size3D>& shapes, Accumulator* placement);
  // The candidates of one shape and connection (MESH or TORUS) from the wiring tables.
  int schedule_orbis_by_shape(cmStep* step, Size3D shape, ob_connection_t connection, Accumulator* placement);
  // Keeps the better of the two candidates (each a counted reference, or null) in best; the
  // other is released and its pointer nulled. True when the search is to stop.
  bool evaluate_and_compare_orbis_solutions(cmObPartition*& current, cmObPartition*& best, const char* caller);
  // The size raised to the minimum partition size: 32, 128 or whole base partitions.
  int schedule_orbis_by_size(cmStep* step, Accumulator* placement);
  // Partitions of 32 or 128 c-nodes: one node card or one quarter of a base partition, packed
  // where small partitions already run.
  int schedule_orbis_by_small(cmStep* step, int size, Accumulator* placement);
  // 0 when the step may run in the reusable partition as it stands (connection, node mode, drain,
  // size or shape), else -1. Takes no lock.
  // quiet: the valid rotations of a shape are taken without reasons (no machine lock held).
  int check_orbis_reusable_partition(cmStep* step, cmObPartition* partition, bool quiet = false);
  // Before the waiting steps are placed: the torus steps of the queue, in its order, claim
  // reusable partitions that fit them (one each); the first claim gets the highest weight, the
  // unclaimed ones 2; the weights are copied onto the partitions' components.
  void preschedule_orbis_reusable_partitions(BTreeManager<cmStep, cmStep>& queue);
  // The first reusable partition (TORUS ones first) that no step of the pass took, that fits
  // the step and whose components are usable now and later.
  int schedule_orbis_by_reusable_partition(cmStep* step, Accumulator* placement);
  // Around the scan of the global wait queue when torus support is on, the machine active and
  // partition reuse on: before it, the pre-scheduling of the queue and the reusable partitions
  // booked free in the scheduling spaces (free true); after it, that booking undone. Each takes
  // "ob_machine.lock" for writing and then "ob_part_manager.lock" for reading.
  void bookOrbisReusablePartitions(BTreeManager<cmStep, cmStep>& queue, bool free);

  // --- Placement by tasks (HardTaskPlacement.cpp) -----------------------------------------------
  // Each answers 0 placed, -1 not placed, as above; the backfill list reaches the free task slots.
  // One machine per group of the task geometry, the largest groups first: the rows (the step's
  // node_order) are filled strictly from the top; a machine that qualifies only for lower rows
  // waits as a candidate in their slot lists, a non-preferred one in the first node's set-aside
  // list.
  int schedule_by_task_geometry(cmStep* step, Accumulator* placement, uint64_t fabric, Backfill* backfill,
                                UiList<Backfill>* backfill_list, int mode);
  // Offers the machine to the rows: 1 when the placement became complete, else 0.
  int check_all_nodes(cmStep* step, Accumulator* placement, Backfill* backfill, UiList<Backfill>* backfill_list,
                      cmMachine* machine, int& nodes_to_go, int mode);
  // Enters the machine as a candidate of the row and of the following ones, up to the first whose
  // list was open; each list keeps as many candidates as it may need.
  int process_secondary_nodes(cmStep* step, Accumulator* placement, Backfill* backfill, cmMachine* machine,
                              int prefer, int row);
  // Fills the rows below a newly filled top row from their first candidates: 1 when complete.
  int move_top_row_down(cmStep* step, Accumulator* placement, Backfill* backfill, int& nodes_to_go);
  // Fills the rows still below their minimum from the candidates, then from the set-aside machines
  // (one set aside at row r serves only rows at or below r): 0 when every row is filled, else -1.
  int preference_nodes_for_tg(Backfill* backfill, cmStep* step, Accumulator* placement);
  // The tasks of the first node (its minimum instances) on the machines' free task slots: packing
  // fills the machines with the most free slots first (ties in walk order); blocking hands out
  // blocks of the step's blocking factor (below 1 counts as 1) machine after machine, sweep after
  // sweep while a sweep places a block, and the remainder once as a block of its own. Too few
  // slots: the 709 "satisfied task instances" record, and the allocations made stay in the
  // placement.
  int schedule_by_packing(cmStep* step, Accumulator* placement, uint64_t fabric, Backfill* backfill,
                          UiList<Backfill>* backfill_list, int mode);
  int schedule_by_blocking(cmStep* step, Accumulator* placement, uint64_t fabric, Backfill* backfill,
                           UiList<Backfill>* backfill_list, int mode);

  // --- Virtual assignment (HardVirtualAssign.cpp) -----------------------------------------------
  // Writes the placement into the step's nodes (machines and usages) without touching a real
  // counter; reinit first lets the placement's adapters take the step's requirements on again. The
  // placement is not consumed (its usages move to the step).
  void virtual_assign_step(cmStep* step, Accumulator* placement, bool reinit);
  // Hands the allocation's first n CPU and adapter usages to one instance's machine usage.
  void virtual_assign_cpus_adps(NodeMachineUsage* usage, Machine_Allocation* allocation, int n);
  // The adapter usages of one node instance on the machine, from the step's adapter requirements
  // (or, for a general parallel step without any, the machine's adapter of the node's interface).
  void virtual_assign_adapters(cmStep* step, Node* node, cmMachine* machine, NodeMachineUsage* usage, int task_count,
                               unsigned long long fabric);
  // Gives back in the virtual counters what the step's adapter usages hold.
  void virtual_free_res_adapters(cmStep* step);
  // Takes the virtual assignment out of the step: its consumable-resource usage records, its
  // machines and usages, its count of assigned machines.
  void virtual_unassign_step(cmStep* step);
  // --- The top dog and the requirement test (HardTopDog.cpp, HardRequirementTest.cpp) -----------
  // The earliest future moment at which the step fits (ClusterAvailabilityTDSpace), booked in
  // virtual space 1 with the step's START_CLASS constraints: true when found ("BF PR: TopDog = ...,
  // future = ..."), false ("NO SOLUTION"). Leaves numberVirtualSpaces 2 and the current and last
  // interfering spaces as on entry. The caller holds the step's and the collection's write locks.
  bool compute_top_dog_start_time(cmStep* step);
  // Whether the step still fits on the machines its nodes list, counting each counter's virtual
  // value, its requirement (set by the caller through the tracker) and the step's own needs; false
  // at the first failing test, with its line. The caller holds the step's machine locks.
  bool test_schedule_with_requirements(cmStep* step, PreemptResourcesTracker::_backfill_preempt_method method);
  // --- Starting by preemption (HardPreemption.cpp) ------------------------------------------------
  // Whether the step starts by preempting others: the top dog's booking alone (the step's lock is
  // released while the top dog's start is recomputed under its own), else the shortest enough
  // prefix of its candidates in JobSortHeuristic's order, pruned of those it does not need. True:
  // the step is registered in the collection with its victims (virtually placed unless
  // Preempted); top_dog is cleared when its start cannot be recomputed. False: the virtual
  // counters are as on entry. Called and returning with the collection's and the step's write
  // locks held.
  bool schedule_step_using_preemption(cmStep* step, cmStep*& top_dog);

  // Set while an availability space probes an index: schedule_step then skips the class's
  // free-machine and free-initiator tests (ClassRec::nodes, ClassRec::initiators keep their
  // pass-start values in every space); the quotas and every machine test still run.
  bool availability_probe = false;

  // The clock of the deadline and of the pass start (seconds); tests set their own.
  static long (*now)();

 private:
  // The scheduling result of the step being looked at (null outside a look).
  StepScheduleResult* schedule_result_ = nullptr;
};

#endif
