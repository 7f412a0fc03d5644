// JobStartPreemptCollection: the backfill scheduler's one record of the steps that wait to start
// until the steps they preempt have left their machines.
//
// The collection is a process-wide singleton (me), made on first use by whoever needs it
// (instance()); it is never deleted. It derives from its lock, a read-write Semaphore whose traces
// name it "JobStartPreemptCollection": the lock guards the three containers and every record.
// Lock order: queues_lock, then the collection, then step locks, then machine locks.
//
// This edition holds the collection's containers, its wait-list answer for the job query, its
// dump and the operations the backfill pass calls. Until the collection's records and events are
// built, those operations act on containers that stay empty, and a step handed to the collection
// is given back to the scheduler unplaced.
#ifndef QM_CM_JOBSTARTPREEMPTCOLLECTION_H
#define QM_CM_JOBSTARTPREEMPTCOLLECTION_H

#include <list>
#include <optional>
#include <set>
#include <vector>

#include "cm/PreemptResourcesTracker.h"
#include "qm/Semaphore.h"

class cmStep;
class Hard;
class PreemptPendingCMStepContainer;
class StartingCMStepContainer;

// Victim records in the order of their steps' addresses: one record per victim step.
struct lt_pp_container_p {
  bool operator()(const PreemptPendingCMStepContainer* a, const PreemptPendingCMStepContainer* b) const;
};

typedef std::set<PreemptPendingCMStepContainer*, lt_pp_container_p> PreemptPendingSetType;
// Positions in the collection's containers: they stay valid while other entries come and go.
typedef PreemptPendingSetType::iterator PreemptPendingPosition;
typedef std::list<StartingCMStepContainer*>::iterator StartingPosition;

// A step that waits to start (or resume) until its victims are gone. Not owned: the step.
class StartingCMStepContainer {
 public:
  explicit StartingCMStepContainer(cmStep* waiting,
                                   PreemptResourcesTracker::_backfill_preempt_method how = PreemptResourcesTracker::TERMINATE,
                                   int made = 0)
      : step(waiting), method(how), created(made) {}
  // "BF PR: starting step <id> in <state>", only with D_FULLDEBUG or D_NEGOTIATE on.
  void print() const;

  // Write-lock (release) the step lock of the starting step, or of every direct victim in list
  // order, except the held step (null: none), which its caller already holds. Traced under
  // D_LOCKING with the step-lock lines.
  void lock_step(cmStep* held);
  void unlock_step(cmStep* held);
  void lock_p_steps(cmStep* held);
  void unlock_p_steps(cmStep* held);

  cmStep* step;
  // The victims the step preempts itself, and those preempted for another starting step that it
  // must also wait for.
  std::list<PreemptPendingPosition> directDependencies;
  std::list<PreemptPendingPosition> indirectDependencies;
  // SUSPEND when the step was Preempted when the record was made (it will be resumed), TERMINATE
  // for a fresh start; the tracker's forms without a method use it.
  PreemptResourcesTracker::_backfill_preempt_method method;
  int created;  // seconds since the epoch
};

// A victim whose preemption is pending. Not owned: the step.
class PreemptPendingCMStepContainer {
 public:
  explicit PreemptPendingCMStepContainer(cmStep* victim) : step(victim) {}
  virtual ~PreemptPendingCMStepContainer() = default;
  // What the victim frees, as the tracker sees it: SUSPEND for method 0, TERMINATE otherwise.
  virtual PreemptResourcesTracker::_backfill_preempt_method getPreemptMethod() const;
  // "BF PR:     <id> in state <state>" (D_NEGOTIATE).
  void print() const;

  cmStep* step;
  // The starting record that preempts the victim itself (none: no such record), and those that
  // wait for it indirectly.
  std::optional<StartingPosition> directPreemptor;
  std::list<StartingPosition> indirectPreemptors;
  bool preempted = false;  // reported preempted or ended
  int method = 0;          // 0 suspend, 1 vacate, 2 remove, 3 system hold, 4 user hold
  bool onToBePreempted = false;
};

class JobStartPreemptCollection : public Semaphore {
 public:
  static constexpr const char* kLockName = "JobStartPreemptCollection";

  // The collection, or null before its first use.
  static JobStartPreemptCollection* me;
  // The collection, made (unlocked, with empty containers) when it does not exist yet.
  static JobStartPreemptCollection* instance();

  // "BF PR: StartingSet: ", each starting record, "BF PR: PreemptPendingSet: ", each victim
  // record; every line under D_NEGOTIATE. The caller holds the lock or accepts a passing view.
  void print();

  // Rebuilds the step's preempt wait list (the ids of the victims it waits for) and marks it
  // current; the number of entries. A step without a starting record gets an empty list and 0.
  // The caller holds the collection (read) and the step's write lock.
  int buildPreemptWaitList(cmStep* step);

  // Whether the step has a starting record / a victim record (the caller holds the lock).
  bool isStarting(const cmStep* step) const;
  bool isPreemptPending(const cmStep* step) const;

  // --- What the backfill pass asks of the collection ---------------------------------------------
  // A placed step to start once its victims are gone. Interim until the starting records are
  // built: the scheduler takes back the step's virtual charge and the step waits. The caller holds
  // the collection (write) and the step's write lock.
  void addStartingCMStep(cmStep* step);
  // At the start of a pass: the victim records whose preemption succeeded go. At its end: the
  // starting records that became independent are dispatched, those waiting too long are dropped.
  // Each takes the collection (write) itself.
  void removePreemptSuccessCMSteps();
  void startStartableCMSteps();
  void removeStuckStartingCMSteps();
  // The step ended or will not run: its starting record's position (StartingSet.end() when it has
  // none), and, once the caller released the step's resources, the dependants of that record. The
  // caller holds the collection (write) and the step's write lock.
  std::list<StartingCMStepContainer*>::iterator terminateSuccessEventHandler(cmStep* step);
  void postTerminateSuccessEventHandler(cmStep* step, std::list<StartingCMStepContainer*>::iterator position);

  std::list<StartingCMStepContainer*> StartingSet;
  PreemptPendingSetType PreemptPendingSet;
  std::vector<PreemptPendingCMStepContainer*> toBePreempted;
  Hard* scheduler = nullptr;

 private:
  JobStartPreemptCollection() : Semaphore(1, 0) {}
  ~JobStartPreemptCollection() override;
};

#endif
