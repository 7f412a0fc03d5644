// Starting a step by preemption (Hard::schedule_step_using_preemption, Hard.h): the top dog's
// booking alone, then whether all of the step's candidates would be enough, then the shortest
// enough prefix of the candidates in the heuristic's order (a lower-bound search over the
// preemption space), pruned of the candidates the step does not really need.
//
// The search relies on the answer for a prefix growing from no to yes with its length; the pruning
// takes back what the order put in front without being needed. Every refusal leaves the virtual
// counters as they were; a start keeps only the releases of the starting steps it cancelled.
#include <algorithm>
#include <vector>

#include "ClassRec.h"
#include "ClusterAvailabilitySpace.h"
#include "Hard.h"
#include "JobSortHeuristic.h"
#include "JobStartPreemptCollection.h"
#include "SchedStructs.h"
#include "cmStep.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/ResourceAmountTime.h"
#include "qm/StepScheduleResult.h"

namespace {

const char kPreemption[] = "bool Hard::schedule_step_using_preemption(cmStep*, cmStep*&)";

using Tracker = PreemptResourcesTracker;

}  // namespace

bool Hard::schedule_step_using_preemption(cmStep* step, cmStep*& top_dog) {
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  const char* id = step->id().chars();
  dprintfx(D_NEGOTIATE, 0, "BF PR: schedule_step_using_preemption(%s)\n", id);
  if (step->reservation_id.length() > 0) {
    dprintfx(D_NEGOTIATE, 0, "BF PR: PREEMPT. %s is bound to reservation; preemption disabled for it.\n", id);
    return false;
  }
  if (step->class_rec == nullptr || step->class_rec->preempt_rules == nullptr) {
    dprintfx(D_NEGOTIATE, 0, "BF PR: PREEMPT. %s has no preempt rules defined.\n", id);
    return false;
  }
  int& last_interfering = ResourceAmountTime::lastInterferingVirtualSpace;
  StepScheduleResult::_current_schedule_phase = last_interfering == 0 ? 3 : 4;
  const bool preempted = step->state == Step::PREEMPTED;
  dprintfx(D_NEGOTIATE, 0, "BF PR: PREEMPT. Will preemption help?\n");
  const int entry_last = last_interfering;

  // The top dog's booking in space 1 alone: placements that ignore it.
  if (top_dog != nullptr && entry_last > 0 && top_dog->preemptable != 0 && step->canPreemptStep(top_dog)) {
    last_interfering = 0;
    Accumulator* placement = schedule_step(step, 0);
    if (placement == nullptr) {
      dprintfx(D_NEGOTIATE, 0, "BF PR: PREEMPT. With just TopDog preempted, not enough resources.\n");
    } else {
      dprintfx(D_NEGOTIATE, 0, "BF PR: PREEMPT. Preemption helps!!!!\n");
      dprintfx(D_NEGOTIATE, 0, "BF PR: PREEMPT. TopDog %s preempted by %s. Recomputing TopDog start time\n",
               top_dog->id().chars(), id);
      if (!preempted) virtual_assign_step(step, placement, false);
      delete placement;
      last_interfering = entry_last;
      collection->addStartingCMStep(step);
      // Two step locks are never held together: the step's goes before the top dog's is taken.
      Step::unlock(step, kPreemption);
      cmStep* locked = top_dog;
      Step::writeLock(locked, kPreemption);
      if (!compute_top_dog_start_time(locked)) {
        dprintfx(D_ALWAYS, 0, "BF PR: ERROR: After preempting only TopDog %s, could not recompute its future start time!!\n",
                 locked->id().chars());
        top_dog = nullptr;
      }
      Step::unlock(locked, kPreemption);
      Step::writeLock(step, kPreemption);
      return true;
    }
  }

  ClusterAvailabilityPreemptSpace space(step, this);
  space.retrieveResourceContainers();
  const int n = space.entryCount;
  if (n == 0) {
    dprintfx(D_NEGOTIATE, 0, "BF PR: PREEMPT. There is nothing to be preempted.\n");
    last_interfering = entry_last;
    return false;
  }
  JobSortHeuristic heuristic(step, &space.containers);

  if (!*ClusterAvailabilitySpaceIter(n - 1, &space)) {
    dprintfx(D_NEGOTIATE, 0, "BF PR: PREEMPT. If P_s is preempted, still no solution.\n");
    space.reset();
    last_interfering = entry_last;
    return false;
  }
  dprintfx(D_NEGOTIATE, 0, "BF PR: PREEMPT. Preemption helps!!!!\n");
  // Every entry is applied now, so reordering them moves no counter.
  heuristic.sort();

  int k = n - 1;
  if (n > 1) k = std::lower_bound(space.begin(), space.begin() + (n - 1), true).index;
  if (space.solutionAccumulator == nullptr || k == n) {
    dprintfx(D_ALWAYS, 0, "BF PR: ERROR: Computational inconsistency at schedule_step_using_preemption(%s)\n", id);
    space.reset();
    last_interfering = entry_last;
    return false;
  }
  space.setCurrentIndex({k, &space});
  if (!preempted) virtual_assign_step(step, space.solutionAccumulator, k != space.lastScheduledIndex);
  for (int i = k + 1; i < n; ++i) space.containers[i]->active = false;

  // Pruning: a candidate of the prefix stays a victim only when the step does not fit with the
  // candidate's needs counted as kept; the last one left is never tested.
  std::vector<cmStep*> direct;
  std::vector<cmStep*> indirect;
  int remaining = k + 1;
  for (int i = 0; i <= k; ++i) {
    ResourceUpdatingContainer* entry = space.containers[i];
    if (entry->type() == 1) {
      auto* candidate = static_cast<ResourceUpdatingCMStepContainer*>(entry);
      cmStep* t = candidate->step;
      int rule = 1;
      step->getPreemptRuleForStep(t, rule);
      bool needed = true;
      if (!(rule == 0 && step->sharesMachinesWithStep(t)) && remaining > 1) {
        Tracker::lockMachinesOf(step);
        Tracker::initializeRequirementsOnResources(step, Tracker::SUSPEND);
        Tracker::increaseRequirementsOnResourcesBy(t, candidate->method);
        dprintfx(D_NEGOTIATE, 0, "BF PR: req=%s, cur=%s\n", t->id().chars(), id);
        needed = !test_schedule_with_requirements(step, preempted ? Tracker::SUSPEND : Tracker::TERMINATE);
        Tracker::unlockMachinesOf(step);
      }
      if (needed) {
        direct.push_back(t);
      } else {
        entry->decreaseVirtualResources();
        entry->active = false;
        --remaining;
      }
    } else if (entry->type() == 2) {
      // A step that waits for its own victims gives up its start; what it would have freed stays
      // freed. The record goes with its cancellation, so the entry lets go of it.
      auto* starting = static_cast<ResourceUpdatingStartingCMStepContainer*>(entry);
      cmStep* s = starting->record->step;
      collection->preemptStartingCMStep(starting->record);
      starting->active = false;
      starting->record = nullptr;
      if (s->state == Step::IDLE) virtual_unassign_step(s);
    }
  }

  // The kept victims show their resources as used again until they are really preempted: taken
  // back in the spaces they were given back in, then the last interfering space is restored.
  for (int i = 0; i < n; ++i) space.containers[i]->decreaseVirtualResources();
  last_interfering = entry_last;
  collection->addStartingCMStep(step, direct, indirect);
  return true;
}
