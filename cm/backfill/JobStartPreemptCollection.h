// JobStartPreemptCollection: the backfill scheduler's one record of the steps that wait to start
// until the steps they preempt have left their machines.
//
// The collection is a process-wide singleton (me), made on first use by whoever needs it
// (instance()); it is never deleted. It derives from its lock, a read-write Semaphore whose traces
// name it "JobStartPreemptCollection": the lock guards the three containers and every record.
// Lock order: serverpath, queues_lock ("Update Queues"), then the collection, then step locks (the
// starting step, then its direct victims), then machine locks.
//
// The scheduling pass hands each placed step to addStartingCMStep: one without victims is
// dispatched at once, one with victims gets a starting record and waits, and the victims are
// ordered to leave by their preempt method. The schedd's reports (JobStarted, JobResumed,
// JobPreempted and the four end reports) move the records on through the event handlers; the pass
// cleans the collection at its start and end and dispatches the records that became independent.
// The collection owns both kinds of records; whenever an entry is erased, every position that
// refers to it is removed first.
#ifndef QM_CM_JOBSTARTPREEMPTCOLLECTION_H
#define QM_CM_JOBSTARTPREEMPTCOLLECTION_H

#include <list>
#include <optional>
#include <set>
#include <vector>

#include "PreemptResourcesTracker.h"
#include "qm/Semaphore.h"
#include "qm/String.h"
#include "util/SimpleVector.h"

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
  // "BF PR: starting step <id> in <state>" and the records of its direct and indirect victims,
  // only with D_FULLDEBUG or D_NEGOTIATE on.
  void print() const;

  // Write-lock (release) the step lock of the starting step, or of every direct victim in list
  // order, except the held step (null: none), which its caller already holds. Traced under
  // D_LOCKING with the step-lock lines.
  void lock_step(cmStep* held);
  void unlock_step(cmStep* held);
  void lock_p_steps(cmStep* held);
  void unlock_p_steps(cmStep* held);

  // Every direct victim reported preempted or ended: its indirect preemptors drop it, its record
  // is erased from the collection and freed, and the dependency goes.
  void removePreemptSuccessDirectDependencies();
  // The preempted direct victims go as above; the other victims lose this record as their direct
  // or indirect preemptor (own: this record's position); both lists end empty.
  void removeAllDependencies(StartingPosition own);
  // Drops the first indirect dependency on the victim (logged either way).
  void removeIndirectDependency(PreemptPendingPosition victim);

  // Torus steps aside: every direct victim is preempted (true for none).
  bool isIndependentDirectly() const;
  bool isIndependentIndirectly() const;
  // The step is Idle or Preempted and both tests above hold.
  bool isIndependent() const;
  // The ids of the direct victims' steps, in dependency order, in place of the list's entries.
  void buildPreemptWaitList(Vector<string>* list) const;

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
  // The methods that send an order: 0 suspend, 1 vacate, 2 remove, 3 system hold, 4 user hold.
  static constexpr int kLastMethod = 4;

  explicit PreemptPendingCMStepContainer(cmStep* victim) : step(victim) {}
  virtual ~PreemptPendingCMStepContainer() = default;
  // What the victim frees, as the tracker sees it: SUSPEND for method 0, TERMINATE otherwise.
  virtual PreemptResourcesTracker::_backfill_preempt_method getPreemptMethod() const;
  // Reported preempted or ended, or the step is Preempted or in an end state (8, 10, 11, 12, 14).
  virtual bool isPreempted() const;
  // The step is Pending or Running.
  virtual bool isPreemptable() const;
  // "BF PR:     <id> in state <state>", its direct preemptor and its indirect ones (D_NEGOTIATE).
  void print() const;

  // The step lock of the victim (Step's traces).
  void lock_step();
  void unlock_step();

  // Orders the victim to leave by its method under its step lock: a Starting or Resume Pending
  // victim waits on toBePreempted for its start report instead; one neither Pending nor Running
  // is left alone (logged). reason (null: the direct preemptor's id) becomes its preemption note.
  // The caller holds the collection (write).
  void preempt(const char* reason);

  // The record no longer has a direct preemptor.
  void removeDirectDependency();
  // Drops the first indirect preemptor at that position (logged either way); the second form
  // drops the entry itself.
  void removeIndirectDependency(StartingPosition preemptor);
  void removeIndirectDependency(std::list<StartingPosition>::iterator entry);
  // Each indirect preemptor drops its dependency on this victim (own: this record's position);
  // the list ends empty.
  void removeIndirectPreemptorDependencies(PreemptPendingPosition own);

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
  int buildPreemptWaitList(StartingCMStepContainer* record);

  // Whether the step has a starting record / a victim record (the caller holds the lock).
  bool isStarting(const cmStep* step) const;
  bool isPreemptPending(const cmStep* step) const;

  // --- Records (the caller holds the collection for writing) -----------------------------------
  // The victim's record, made (not preempted, method 0, no preemptor) when it has none.
  PreemptPendingPosition getPreemptPendingCMStepContainer(cmStep* victim);
  // The victim's record, or PreemptPendingSet.end().
  PreemptPendingPosition findPreemptPendingStep(cmStep* victim);
  PreemptPendingPosition findPreemptPendingStep(PreemptPendingCMStepContainer* record);
  // The first entry of toBePreempted of that step, or its end.
  std::vector<PreemptPendingCMStepContainer*>::iterator findToBePreemptedStep(cmStep* victim);
  std::vector<PreemptPendingCMStepContainer*>::iterator findToBePreemptedStep(PreemptPendingCMStepContainer* record);
  // Queues the victim on toBePreempted (a duplicate is refused with an error line).
  void addToBePreemptedStep(PreemptPendingCMStepContainer* record);
  // Takes it off, keeping the order of the rest (logged with the sizes).
  void removeToBePreemptedStep(PreemptPendingCMStepContainer* record);
  StartingPosition insertStartingCMStepContainer(StartingCMStepContainer* record);
  // The first starting record of that step, or StartingSet.end().
  StartingPosition findStartingStep(cmStep* step);
  StartingPosition findStartingStep(StartingCMStepContainer* record);
  // The record leaves the collection and is freed: the step's marker and wait list are cleared,
  // its dependencies removed (removeAllDependencies).
  void removeStartingCMStep(StartingCMStepContainer* record);
  void removeStartingCMStep(StartingCMStepContainer* record, StartingPosition position);

  // --- What the backfill pass asks of the collection ---------------------------------------------
  // A placed step to start once its victims (direct: preempted for it, by the preemptor class's
  // rule method; indirect: preempted for another step) are gone. Without victims, a later
  // preemptor's mark or interfering partitions it is dispatched now and no record is made. The
  // caller holds the collection (write) and the step's write lock.
  void addStartingCMStep(cmStep* step, std::vector<cmStep*>& direct, std::vector<cmStep*>& indirect);
  void addStartingCMStep(cmStep* step);
  // A waiting step chosen as a victim itself: its record goes, and a step that holds machines is
  // preempted. The caller holds the collection (write).
  void preemptStartingCMStep(StartingCMStepContainer* record);
  // At the start of a pass: the independent records are dispatched, and the others drop their
  // preempted victims (their extra needs re-booked against the rest). At its end: the independent
  // records are dispatched, those older than kStuckSeconds are dropped. Each takes the collection
  // (write) itself.
  void removePreemptSuccessCMSteps();
  void startStartableCMSteps();
  void removeStuckStartingCMSteps();

  // --- The schedd's reports ------------------------------------------------------------------------
  // The step became Preempted (its used resources released): the records waiting for it move on.
  // The caller holds the collection (write) and the step's write lock.
  void preemptSuccessEventHandler(cmStep* step);
  // The step became Running: a preemption deferred until its start is ordered now. Takes the
  // collection (write) itself; the caller holds neither it nor the step's lock.
  void startSuccessEventHandler(cmStep* step);
  // The step ended or will not run: the position of the starting record it was the direct victim
  // of (StartingSet.end() when none), and, once the caller released the step's resources, that
  // record's dispatch or its re-booking. The caller holds the collection (write) and the step's
  // write lock.
  StartingPosition terminateSuccessEventHandler(cmStep* step);
  void postTerminateSuccessEventHandler(cmStep* step, StartingPosition position);

  // --- Dispatch (the caller holds the collection for writing) -----------------------------------
  // The record became independent: its extra needs leave the virtual spaces, then it is
  // dispatched and leaves the collection. held: a step whose lock the caller holds, or null.
  void startStartableCMStep(StartingPosition position, cmStep* held);
  void pullOutStartableCMStep(StartingCMStepContainer* record, cmStep* held);
  void dispatchStartableCMStep(StartingPosition position);
  // The start order (3) of an Idle step or the resume order (96) of a Preempted one, once its
  // machines are verified on the server path, with the real charge of its resources. A start
  // whose machines are gone goes back to the pass unassigned; such a resume stays Preempted.
  // The caller holds the server path and "Update Queues" and the step's write lock (the
  // WithLocking form takes the step's lock itself).
  void dispatchStartCMStepTransaction(cmStep* step);
  void dispatchStartCMStepTransactionWithLocking(cmStep* step);
  // The torus part of a start: the interfering definitions removed, the step's partition
  // defined and booted (or given to the job's owner) under "ob_part_manager.lock", then its
  // placement copied into the step and, when it is booted, its real charge under
  // "ob_machine.lock". False when the step went back to the pass (the reason in its message).
  bool prepareTorusPartition(cmStep* step);
  void removeStuckStartingCMStep(StartingPosition position);

  // How long a starting record may wait for its victims (seconds); records take their time from
  // the pass's clock (Hard::now).
  static constexpr int kStuckSeconds = 1800;

  std::list<StartingCMStepContainer*> StartingSet;
  PreemptPendingSetType PreemptPendingSet;
  std::vector<PreemptPendingCMStepContainer*> toBePreempted;
  Hard* scheduler = nullptr;

 private:
  JobStartPreemptCollection() : Semaphore(1, 0) {}
  ~JobStartPreemptCollection() override;
};

#endif
