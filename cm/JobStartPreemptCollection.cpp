// The job start preemption collection (JobStartPreemptCollection.h).
#include "cm/JobStartPreemptCollection.h"

#include <functional>
#include <mutex>

#include "cm/Hard.h"
#include "cm/cmStep.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/TracedLock.h"

// Keeps the process's one collection of starting and victim records: instance() builds it under a
// mutex, and the queries and dumps walk its containers. The records borrow their steps, so this
// code locks, prints and compares steps through them but never deletes one. The pass operations
// that clean up or start records take the collection's write lock themselves. The searches, the
// dump and addStartingCMStep() take no collection lock and rely on the one their caller holds.
JobStartPreemptCollection* JobStartPreemptCollection::me = nullptr;

namespace {
// Makes the null test and the construction one step, so two threads that call instance() first at
// the same time get the same object.
std::mutex collection_made;
}  // namespace

JobStartPreemptCollection* JobStartPreemptCollection::instance() {
  std::lock_guard<std::mutex> hold(collection_made);
  if (me == nullptr) me = new JobStartPreemptCollection();
  return me;
}

JobStartPreemptCollection::~JobStartPreemptCollection() {
  // The containers hold raw pointers, so their own destructors would free the nodes but not the
  // records. Destroying the set afterwards does not call its comparator, so the deleted victim
  // records are not read again.
  for (StartingCMStepContainer* record : StartingSet) delete record;
  for (PreemptPendingCMStepContainer* record : PreemptPendingSet) delete record;
}

bool lt_pp_container_p::operator()(const PreemptPendingCMStepContainer* a,
                                   const PreemptPendingCMStepContainer* b) const {
  // std::less gives a total order even for pointers to unrelated objects, which the built-in <
  // does not promise. Two records for one step compare as equal, so the set refuses the second; a
  // record's step must not change while it is in the set.
  return std::less<const cmStep*>()(a->step, b->step);
}

void StartingCMStepContainer::print() const {
  // With both flags off this returns before the step's id and state name are fetched.
  if (!dprintf_flag_is_set(D_FULLDEBUG, 0) && !dprintf_flag_is_set(D_NEGOTIATE, 0)) return;
  dprintfx(D_NEGOTIATE, 0, "BF PR: starting step %s in %s\n", step->id().chars(), step->stateName());
}

namespace {

constexpr const char kLockStepFn[] = "void StartingCMStepContainer::lock_step(cmStep*)";
constexpr const char kUnlockStepFn[] = "void StartingCMStepContainer::unlock_step(cmStep*)";
constexpr const char kLockVictimsFn[] = "void StartingCMStepContainer::lock_p_steps(cmStep*)";
constexpr const char kUnlockVictimsFn[] = "void StartingCMStepContainer::unlock_p_steps(cmStep*)";

// The step behind a victim position.
cmStep* victim_of(const PreemptPendingPosition& position) { return (*position)->step; }

}  // namespace

// The same held step must be passed to unlock_step(); a different one would leave a lock behind or
// release one the caller still counts on.
void StartingCMStepContainer::lock_step(cmStep* held) {
  if (step != held) Step::writeLock(step, kLockStepFn);
}

void StartingCMStepContainer::unlock_step(cmStep* held) {
  if (step != held) Step::unlock(step, kUnlockStepFn);
}

// With direct victims A, B, C and held B, only A and C are locked; the indirect dependencies are
// not touched. unlock_p_steps() walks the list afresh, so the list must stay unchanged between the
// two calls.
void StartingCMStepContainer::lock_p_steps(cmStep* held) {
  for (const PreemptPendingPosition& victim : directDependencies) {
    if (victim_of(victim) != held) Step::writeLock(victim_of(victim), kLockVictimsFn);
  }
}

void StartingCMStepContainer::unlock_p_steps(cmStep* held) {
  for (const PreemptPendingPosition& victim : directDependencies) {
    if (victim_of(victim) != held) Step::unlock(victim_of(victim), kUnlockVictimsFn);
  }
}

PreemptResourcesTracker::_backfill_preempt_method PreemptPendingCMStepContainer::getPreemptMethod() const {
  // Vacate, remove and both holds (1 to 4) all count as TERMINATE.
  return method == 0 ? PreemptResourcesTracker::SUSPEND : PreemptResourcesTracker::TERMINATE;
}

void PreemptPendingCMStepContainer::print() const {
  dprintfx(D_NEGOTIATE, 0, "BF PR:     %s in state %s\n", step->id().chars(), step->stateName());
}

void JobStartPreemptCollection::print() {
  dprintfx(D_NEGOTIATE, 0, "BF PR: StartingSet: \n");
  for (StartingCMStepContainer* record : StartingSet) record->print();
  dprintfx(D_NEGOTIATE, 0, "BF PR: PreemptPendingSet: \n");
  for (PreemptPendingCMStepContainer* record : PreemptPendingSet) record->print();
}

bool JobStartPreemptCollection::isStarting(const cmStep* step) const {
  for (const StartingCMStepContainer* record : StartingSet) {
    if (record->step == step) return true;
  }
  return false;
}

bool JobStartPreemptCollection::isPreemptPending(const cmStep* step) const {
  // The comparator reads nothing but the step, so a temporary record on the stack is enough as a
  // search key. The const_cast only satisfies the constructor; the step is not modified.
  PreemptPendingCMStepContainer probe(const_cast<cmStep*>(step));
  return PreemptPendingSet.find(&probe) != PreemptPendingSet.end();
}

int JobStartPreemptCollection::buildPreemptWaitList(cmStep* step) {
  // A starting record lists its direct victims; records come with the backfill scheduler, so a
  // step here never has one and waits for nothing.
  step->preempt_wait_list.clear();
  step->wait_list_clear = 1;
  return 0;
}

// --- The backfill pass's operations --------------------------------------------------------------
// Interim until the starting and victim records are built: the containers stay empty, so there is
// no record to drop, dispatch or release.

void JobStartPreemptCollection::addStartingCMStep(cmStep* step) {
  dprintfx(D_NEGOTIATE, 0, "BF PR: addStartingCMStep(%s)\n", step->id().chars());
  // No record is made for the step. Without a scheduler the call does no more than write the trace
  // line.
  if (scheduler != nullptr) scheduler->virtual_unassign_step(step);
}

void JobStartPreemptCollection::removePreemptSuccessCMSteps() {
  // The guard holds the lock until the end of the scope, so a caller must not already hold the
  // collection when it calls this.
  TracedLock hold(*this, kLockName, "void JobStartPreemptCollection::removePreemptSuccessCMSteps()", TracedLock::WRITE);
}

void JobStartPreemptCollection::startStartableCMSteps() {
  TracedLock hold(*this, kLockName, "void JobStartPreemptCollection::startStartableCMSteps()", TracedLock::WRITE);
}

void JobStartPreemptCollection::removeStuckStartingCMSteps() {
  TracedLock hold(*this, kLockName, "void JobStartPreemptCollection::removeStuckStartingCMSteps()", TracedLock::WRITE);
}

// Only looks the record up and leaves it in the list. A list position survives changes to other
// entries, so the caller can keep it while it releases the step's resources, but must compare it
// with StartingSet.end() before using it.
std::list<StartingCMStepContainer*>::iterator JobStartPreemptCollection::terminateSuccessEventHandler(cmStep* step) {
  for (auto position = StartingSet.begin(); position != StartingSet.end(); ++position) {
    if ((*position)->step == step) return position;
  }
  return StartingSet.end();
}

// Ignores both arguments, so StartingSet.end() is accepted as the position.
void JobStartPreemptCollection::postTerminateSuccessEventHandler(cmStep*,
                                                                 std::list<StartingCMStepContainer*>::iterator) {}
