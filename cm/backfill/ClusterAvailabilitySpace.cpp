// The availability spaces of the backfill scheduler: moving, probing, retrieving
// (ClusterAvailabilitySpace.h).
#include "ClusterAvailabilitySpace.h"

#include <algorithm>
#include <cassert>
#include <climits>

#include "Hard.h"
#include "JobStartPreemptCollection.h"
#include "SchedStructs.h"
#include "cm.h"
#include "cmReservation.h"
#include "cmStep.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/ResourceAmountTime.h"
#include "qm/StepVars.h"
#include "qm/TracedLock.h"

namespace {

const char kPreemptRetrieval[] = "virtual void ClusterAvailabilityPreemptSpace::retrieveResourceContainers()";
const char kTopDogRetrieval[] = "virtual void ClusterAvailabilityTDSpace::retrieveResourceContainers()";
const char kReservationLock[] = "global_reservation_path.lock";

// now + the step's hard wall-clock limit, in 64 bits, at most 2147483647; a sum below now (a
// negative limit, none) is 2147483647 as well.
long end_after_limit(cmStep* step, long now) {
  // Example: now 2147483000 with a limit of 1000 gives 2147484000, which is over the int range, so
  // 2147483647 is returned.
  const long long sum = static_cast<long long>(now) + clamp_to_int(step->stepVars()->wall_clock_limit.hard);
  if (sum < now || sum > INT_MAX) return INT_MAX;
  return static_cast<long>(sum);
}

// A reservation's start plus its duration, at most 2147483647.
long reservation_end(const cmReservation* reservation) {
  const long long end = reservation->end_time();
  return end > INT_MAX ? INT_MAX : static_cast<long>(end);
}

bool bound_to_reservation(const cmStep* step) { return step->reservation_id.length() > 0; }

const char* rule_letter(int rule) { return rule == 0 ? "A" : "E"; }

// The removal invariant of the entries' pointers (ClusterAvailabilitySpace.h).
void assert_queues_held() { assert(cm::thecm->queues_lock.internal()->value() <= 0); }

}  // namespace

// Each visit runs while the reservation path is read-locked, so the callback must not take that
// lock for writing or remove members from the tree. Canceled and completed reservations are not
// visited.
void forEachComingReservation(const char* caller, const std::function<void(cmReservation*)>& visit) {
  cm* central = cm::thecm;
  TracedLock hold(central->global_reservation_path, kReservationLock, caller, TracedLock::READ);
  BTreeManager<cmReservation, string>::Path path(0, 5);
  for (void* member = central->global_reservation_path.tree_path.locate_first(path); member != nullptr;
       member = central->global_reservation_path.tree_path.locate_next(path)) {
    auto* reservation = static_cast<cmReservation*>(member);
    const int state = reservation->state();
    if (state == Reservation::CANCEL || state == Reservation::COMPLETE) continue;
    visit(reservation);
  }
}

// --- Positions -----------------------------------------------------------------------------------

bool ClusterAvailabilitySpaceIter::operator*() const {
  // Reading a position is not a passive look: it moves the space's virtual resources there and may
  // run a placement. The space stays at that index, and the next read moves on from it.
  space->setCurrentIndex(*this);
  return space->solutionExistsAtCurrentIndex();
}

// --- The base ------------------------------------------------------------------------------------

ClusterAvailabilitySpace::~ClusterAvailabilitySpace() {
  // The space owns its entries and the kept solution.
  for (ResourceUpdatingContainer* entry : containers) delete entry;
  delete solutionAccumulator;
}

// Takes over the pointers. The old entries are deleted first, so the new list must not contain any
// of them.
void ClusterAvailabilitySpace::replaceContainers(std::vector<ResourceUpdatingContainer*> entries) {
  for (ResourceUpdatingContainer* entry : containers) delete entry;
  containers = std::move(entries);
}

// Keeps the rule that the entries up to currentIndex have their resources counted as free and the
// later ones do not. Moving from 2 to 5 raises entries 3, 4 and 5; moving back lowers the same
// three. Only the difference is applied, so every move has to go through here. The target must be
// below entryCount, because it indexes the entries directly.
void ClusterAvailabilitySpace::setCurrentIndex(ClusterAvailabilitySpaceIter position) {
  const int target = position.index;
  dprintfx(D_NEGOTIATE, 0, "BF PR: setCurrentIndex(thisIndex=%d, lastIndex=%d)\n", target, currentIndex);
  if (target == currentIndex || empty != 0) return;
  if (currentIndex < target) {
    for (int i = currentIndex + 1; i <= target; ++i) containers[i]->increaseVirtualResources();
  } else {
    for (int i = target + 1; i <= currentIndex; ++i) containers[i]->decreaseVirtualResources();
  }
  currentIndex = target;
}

bool ClusterAvailabilitySpace::solutionExistsAtCurrentIndex() {
  if (empty != 0) return false;
  // The solution kept for this index still stands, so the costly placement is not run again.
  if (solutionIndex == currentIndex) return true;
  lastScheduledIndex = currentIndex;
  // The class's free machines and initiators keep their pass-start values in every space, so the
  // placement skips those two tests in a probe (Hard::availability_probe); quotas and machines are
  // tested in the probed space.
  scheduler->availability_probe = true;
  Accumulator* placement = scheduler->schedule_step(step, 0);
  // Cleared at once, since the same scheduler object also does placements that are not probes.
  scheduler->availability_probe = false;
  dprintfx(D_NEGOTIATE, 0, "BF PR: solutionExistsAtCurrentIndex(), lo,mid,hi,sol?: %2d %2d %2d %s\n", 0, currentIndex,
           entryCount - 1, placement != nullptr ? "T" : "F");
  if (placement == nullptr) return false;
  // Only the solution with the lowest index is kept: one found at 3 replaces one from 5, while one
  // found at 7 is deleted and the answer is still true. Either way the placement returned by
  // schedule_step is disposed of here.
  if (currentIndex < solutionIndex) {
    delete solutionAccumulator;
    solutionIndex = currentIndex;
    solutionEndTime = static_cast<int>(containers[currentIndex]->getExpectedEndTime());
    solutionAccumulator = placement;
  } else {
    delete placement;
  }
  return true;
}

// Walks forward from the position, that entry included, to the first one ending at or after the
// time. With ends 100, 200 and 300, a time of 200 gives index 1 and a time of 301 gives 3, which
// is entryCount and means none. The start must not lie beyond entryCount, or the loop would not
// stop there.
ClusterAvailabilitySpaceIter ClusterAvailabilitySpace::nextInterference(ClusterAvailabilitySpaceIter position, long time) {
  int index = position.index;
  while (index != entryCount && containers[index]->getExpectedEndTime() < time) ++index;
  return {index, position.space};
}

// Runs scan on every step of the global path. The caller must hold the collection's lock and the
// step's lock. Both are given up and taken again after global_steppath, because the path comes
// first in the lock order; taking it while holding them could deadlock. On return the caller holds
// its two locks as before, but what they protect may have changed in between.
template <class Scan>
void ClusterAvailabilitySpace::scanStepPath(const char* function, Scan scan) {
  cm* central = cm::thecm;
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  assert_queues_held();
  Step::unlock(step, function);
  TracedLock::unlock(*collection, JobStartPreemptCollection::kLockName, function);
  TracedLock::lock_write(central->global_steppath, "global_steppath", function);
  TracedLock::lock_write(*collection, JobStartPreemptCollection::kLockName, function);
  Step::writeLock(step, function);
  BTreeManager<cmStep, string>::Path path(0, 5);
  for (void* member = central->global_steppath.tree_path.locate_first(path); member != nullptr;
       member = central->global_steppath.tree_path.locate_next(path)) {
    // The scan runs with all three locks held and must not take any of them again.
    scan(static_cast<cmStep*>(member));
  }
  TracedLock::unlock(central->global_steppath, "global_steppath", function);
}

// --- The top dog's space -------------------------------------------------------------------------

void ClusterAvailabilityTDSpace::setCurrentIndex(ClusterAvailabilitySpaceIter position) {
  // The base moves the resources first; then the clock of the current virtual space is set to the
  // end time of the entry reached, so that time and free resources agree. An index outside the
  // entries leaves the clock as it was.
  ClusterAvailabilitySpace::setCurrentIndex(position);
  if (empty != 0 || position.index < 0 || position.index >= entryCount) return;
  SimpleVector<int>& times = ResourceAmountTime::systemTimeAtVirtualSpace;
  const int space = ResourceAmountTime::currentVirtualSpace;
  if (space >= 0 && space < times.size()) times[space] = static_cast<int>(containers[position.index]->getExpectedEndTime());
}

void ClusterAvailabilityTDSpace::retrieveResourceContainers() {
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  // Virtual space 0 supplies the present time from which the ends are estimated.
  const long now = ResourceAmountTime::systemTimeAtVirtualSpace[0];
  std::vector<ResourceUpdatingContainer*> collected;

  // The starting records are read under the caller's collection lock.
  for (StartingCMStepContainer* record : collection->StartingSet) {
    if (record->step->state == Step::REMOVE_PENDING) continue;
    // A step from the starting set gets its end estimated as now plus its hard limit, while the
    // steps of the path below bring their own expected_end_time.
    auto* entry = new ResourceUpdatingStartingCMStepContainer(record, end_after_limit(record->step, now));
    entry->method = PreemptResourcesTracker::TERMINATE;
    collected.push_back(entry);
  }

  scanStepPath(kTopDogRetrieval, [&](cmStep* t) {
    // Only steps in these states get an entry; the others are passed over, as are those marked
    // released_by_preempt.
    switch (t->state) {
      case Step::PENDING: case Step::STARTING: case Step::RUNNING: case Step::REMOVE_PENDING: case Step::RESUME_PENDING:
        break;
      default:
        return;
    }
    if (t->released_by_preempt != 0) return;
    collected.push_back(new ResourceUpdatingCMStepContainer(t, t->expected_end_time, PreemptResourcesTracker::TERMINATE));
  });

  // Called after the scan has released global_steppath, so that the path lock and the reservation
  // lock are not held together here.
  forEachComingReservation(kTopDogRetrieval, [&](cmReservation* reservation) {
    collected.push_back(new ResourceUpdatingCMReservationContainer(reservation, reservation_end(reservation)));
  });

  // With empty set, moving and probing return at once; the entries of an earlier retrieval are
  // still deleted.
  if (collected.empty()) {
    empty = 1;
    uniqueEndTimeCount = 0;
    containerCount = 0;
    entryCount = 0;
    replaceContainers({});
    return;
  }
  empty = 0;
  // The grouping below compares neighbours only, so equal end times must stand side by side.
  std::sort(collected.begin(), collected.end(), ResourceUpdatingContainerEndTimeLessThan());
  containerCount = static_cast<int>(collected.size());
  uniqueEndTimeCount = 0;
  std::vector<ResourceUpdatingContainer*> grouped;
  grouped.reserve(collected.size());
  long previous_end = 0;
  for (ResourceUpdatingContainer* entry : collected) {
    const long end = entry->getExpectedEndTime();
    // Entries with the same end become one index, as their resources come free together. Ends of
    // 100, 100, 100 and 200 give containerCount 4 and entryCount 2. The check for an empty list
    // keeps the starting value of previous_end from matching a real end.
    if (!grouped.empty() && end == previous_end) {
      ResourceUpdatingContainer*& last = grouped.back();
      // last is a reference into the vector, so a single entry is replaced in place by a list that
      // holds it. Type 0 marks such a list, which is what makes the cast below valid.
      if (last->type() != 0) {
        auto* group = new ResourceUpdatingContainerList(last->getExpectedEndTime());
        group->members.push_back(last);
        last = group;
      }
      static_cast<ResourceUpdatingContainerList*>(last)->members.push_back(entry);
    } else {
      grouped.push_back(entry);
      ++uniqueEndTimeCount;
    }
    previous_end = end;
  }
  replaceContainers(std::move(grouped));
  entryCount = uniqueEndTimeCount;
  printResourceContainers();
}

void ClusterAvailabilityTDSpace::printResourceContainers() {
  if (!dprintf_flag_is_set(D_NEGOTIATE, 0)) return;
  for (ResourceUpdatingContainer* entry : containers) entry->dprintfMe();
  dprintfx(D_NEGOTIATE, 0, "BF PR: total running steps = %d; total unique end times = %d\n", containerCount,
           uniqueEndTimeCount);
}

// --- The preemption candidates -------------------------------------------------------------------

void ClusterAvailabilityPreemptSpace::retrieveResourceContainers() {
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  const long now = ResourceAmountTime::systemTimeAtVirtualSpace[0];
  // The old entries go first because this retrieval appends straight to containers. Unlike the top
  // dog's space, it neither sorts nor groups: each candidate keeps its own index in the order
  // found.
  replaceContainers({});
  dprintfx(D_NEGOTIATE, 0, "BF PR: computing P_s for %s:\n", step->id().chars());
  constexpr DebugMask kSkip = D_FULLDEBUG;
  constexpr DebugMask kReservationSkip = D_FULLDEBUG | D_RESERVATION;

  for (StartingCMStepContainer* record : collection->StartingSet) {
    cmStep* s = record->step;
    if (s->state == Step::REMOVE_PENDING) {
      dprintfx(kSkip, 0, "BF PR: retrieveResourceContainers() skip remove-pending step %s\n", s->id().chars());
      continue;
    }
    if (s->preemptable == 0) {
      dprintfx(kSkip, 0, "BF PR: retrieveResourceContainers() skip non-preemptable step %s\n", s->id().chars());
      continue;
    }
    if (bound_to_reservation(s)) {
      dprintfx(kReservationSkip, 0, "BF PR: retrieveResourceContainers() skip step %s which is bound to a reservation.\n",
               s->id().chars());
      continue;
    }
    int rule = 0;
    // No rule lets the current step preempt this one, so it is no candidate.
    if (!step->getPreemptRuleForStep(s, rule)) continue;
    containers.push_back(new ResourceUpdatingStartingCMStepContainer(record, end_after_limit(s, now)));
    dprintfx(D_NEGOTIATE, 0, "BF PR:   - %s(s) is in %s rule for current step\n", s->id().chars(), rule_letter(rule));
  }

  scanStepPath(kPreemptRetrieval, [&](cmStep* t) {
    const char* id = t->id().chars();
    if (t->mplID() < 0 || t->released_by_preempt != 0) {
      dprintfx(kSkip, 0, "BF PR: retrieveResourceContainers() skip %s step %s mplID=%d resourcesPreempted=%s\n",
               t->stateName(), id, t->mplID(), t->released_by_preempt != 0 ? "T" : "F");
      return;
    }
    if (t->preemptable == 0) {
      dprintfx(kSkip, 0, "BF PR: retrieveResourceContainers() skip non-preemptable step %s\n", id);
      return;
    }
    if (bound_to_reservation(t)) {
      dprintfx(kReservationSkip, 0, "BF PR: retrieveResourceContainers() skip step %s which is bound to a reservation.\n", id);
      return;
    }
    bool running = false;
    switch (t->state) {
      case Step::PENDING: case Step::RUNNING:
        running = true;
        break;
      case Step::STARTING: case Step::RESUME_PENDING:
        // Already chosen for preemption; a second entry would count its resources twice.
        if (collection->findToBePreemptedStep(t) != collection->toBePreempted.end()) return;
        running = true;
        break;
      case Step::COMPLETE_PENDING: case Step::REJECT_PENDING: case Step::REMOVE_PENDING: case Step::VACATE_PENDING:
        // A step on its way out stays a candidate unless its preemption is already pending;
        // running stays false for it, which matters for the method below.
        if (collection->findPreemptPendingStep(t) != collection->PreemptPendingSet.end()) {
          dprintfx(kSkip, 0, "BF PR: retrieveResourceContainers() skip on preempt list step %s\n", id);
          return;
        }
        break;
      default:
        dprintfx(kSkip, 0, "BF PR: retrieveResourceContainers() skip %s step %s\n", t->stateName(), id);
        return;
    }
    int rule = 0;
    int type = 0;
    if (!step->getPreemptRuleForStep(t, rule, type)) return;
    // Type 0 asks for suspension, so a step that cannot be suspended is dropped rather than
    // terminated instead.
    if (type == 0 && t->suspendable == 0) {
      dprintfx(kSkip, 0, "BF PR: retrieveResourceContainers() skip non-suspendable step %s\n", id);
      return;
    }
    // A RUNNING step with type 0 is suspended; with any other type it is terminated. A
    // VACATE_PENDING step gets TERMINATE even with type 0, because running is false.
    const auto method = running && type == 0 ? PreemptResourcesTracker::SUSPEND : PreemptResourcesTracker::TERMINATE;
    containers.push_back(new ResourceUpdatingCMStepContainer(t, t->expected_end_time, method));
    dprintfx(D_NEGOTIATE, 0, "BF PR:   - %s(r,%s) in %s rule, using %s\n", id, t->stateName(), rule_letter(rule),
             PreemptResourcesTracker::toString(method));
  });

  // Set only after both sources are read; until then entryCount does not match containers.
  entryCount = static_cast<int>(containers.size());
  empty = entryCount == 0 ? 1 : 0;
  dprintfx(D_NEGOTIATE, 0, "BF PR: ClusterAvailabilityPreemptSpace - |P_s| = %d\n", entryCount);
}

void ClusterAvailabilityPreemptSpace::printResourceContainers() {
  if (!dprintf_flag_is_set(D_NEGOTIATE, 0)) return;
  for (ResourceUpdatingContainer* entry : containers) entry->dprintfMe();
}
