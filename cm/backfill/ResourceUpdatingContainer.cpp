// The entries of the availability spaces and the preemption candidates (ResourceUpdatingContainer.h).
#include "ResourceUpdatingContainer.h"

#include "JobStartPreemptCollection.h"
#include "cmReservation.h"
#include "cmStep.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/ResourceAmountTime.h"

namespace {

using Tracker = PreemptResourcesTracker;

// Runs the move with the last interfering space narrowed to the current one when the entry has
// ended by the time of the last interfering space; the space is restored afterwards.
template <class Move>
void move_by_end_time(long end_time, Move move) {
  // The last interfering space is read before anything changes, since the same value is both
  // looked up in the time table and put back after the move.
  const int last = ResourceAmountTime::lastInterferingVirtualSpace;
  const int current = ResourceAmountTime::currentVirtualSpace;
  const SimpleVector<int>& times = ResourceAmountTime::systemTimeAtVirtualSpace;
  // With current 0, last 2 and times[2] = 1000, an entry ending at 900 or 1000 moves in space 0
  // alone, while one ending at 1001 moves through space 2. The range tests stand before the
  // lookup, so a last space outside the table leaves the span as it is.
  if (current != last && last >= 0 && last < times.size() && end_time <= static_cast<long>(times[last])) {
    ResourceAmountTime::lastInterferingVirtualSpace = current;
  }
  move();
  // This is written on both paths. When nothing was narrowed it stores the value already there.
  ResourceAmountTime::lastInterferingVirtualSpace = last;
}

// The entry's name and end time on one line; end times are 32-bit seconds (clamped by the
// creators).
void print_end_time(const char* format, const char* name, long end_time) {
  // The cast fits the %d of the formats, as a long passed through variable arguments could have
  // another width.
  dprintfx(D_NEGOTIATE, 0, format, name, static_cast<int>(end_time));
}

}  // namespace

// --- The list ------------------------------------------------------------------------------------

ResourceUpdatingContainerList::~ResourceUpdatingContainerList() {
  // Members go through their virtual destructor, so a nested list frees its own members too. An
  // entry must therefore stand in one list only and once in it, or it would be deleted twice.
  for (ResourceUpdatingContainer* member : members) delete member;
}

void ResourceUpdatingContainerList::increaseVirtualResources() {
  // Each member tests its own flag again, so its resources move only when both the list and the
  // member are active.
  if (!active) return;
  for (ResourceUpdatingContainer* member : members) member->increaseVirtualResources();
}

void ResourceUpdatingContainerList::decreaseVirtualResources() {
  if (!active) return;
  for (ResourceUpdatingContainer* member : members) member->decreaseVirtualResources();
}

void ResourceUpdatingContainerList::dprintfMe() {
  // The flag is not consulted here: inactive entries are printed as well.
  for (ResourceUpdatingContainer* member : members) member->dprintfMe();
}

// --- A running step ------------------------------------------------------------------------------

void ResourceUpdatingCMStepContainer::increaseVirtualResources() {
  if (!active) return;
  // The method and end time are read at the time of the call. They must be the same when the entry
  // is unapplied, or what is taken would differ from what was given back.
  move_by_end_time(end_time, [this] { Tracker::increaseVirtualResourcesWithLockingBy(step, method); });
}

void ResourceUpdatingCMStepContainer::decreaseVirtualResources() {
  if (!active) return;
  // The end time test runs afresh here, so this undoes an increase exactly only while the current
  // and last interfering spaces and their times are as they were then.
  move_by_end_time(end_time, [this] { Tracker::decreaseVirtualResourcesWithLockingBy(step, method); });
}

const char* ResourceUpdatingCMStepContainer::name() { return step->id().chars(); }

void ResourceUpdatingCMStepContainer::dprintfMe() {
  print_end_time("BF PR: end time of %s (r) is at %d\n", name(), end_time);
}

// --- A starting step -----------------------------------------------------------------------------

ResourceUpdatingStartingCMStepContainer::ResourceUpdatingStartingCMStepContainer(StartingCMStepContainer* record,
                                                                                 long end_time)
    : record(record), end_time(end_time), method(record->method) {}

void ResourceUpdatingStartingCMStepContainer::increaseVirtualResources() {
  if (!active) return;
  // The tracker gets the whole starting record, not just its step as for a running one.
  move_by_end_time(end_time, [this] { Tracker::increaseVirtualResourcesWithLockingByExtra(record, method, nullptr); });
}

void ResourceUpdatingStartingCMStepContainer::decreaseVirtualResources() {
  if (!active) return;
  move_by_end_time(end_time, [this] { Tracker::decreaseVirtualResourcesWithLockingByExtra(record, method, nullptr); });
}

const char* ResourceUpdatingStartingCMStepContainer::name() { return record->step->id().chars(); }

void ResourceUpdatingStartingCMStepContainer::dprintfMe() {
  print_end_time("BF PR: end time of %s (s) is at %d\n", name(), end_time);
}

// --- A reservation -------------------------------------------------------------------------------

const char* ResourceUpdatingCMReservationContainer::name() { return reservation->reservation_id().chars(); }

void ResourceUpdatingCMReservationContainer::dprintfMe() {
  print_end_time("BF PR: end time of %s is at %d\n", name(), end_time);
}

// --- A candidate ---------------------------------------------------------------------------------

StepPosition::StepPosition(ResourceUpdatingContainer* container, int index) : container(container), index(index) {
  // The number from type() alone decides the unchecked cast, so it must match the class. Another
  // kind leaves step null and starting 0.
  if (container->type() == 1) {
    step = static_cast<ResourceUpdatingCMStepContainer*>(container)->step;
    starting = 0;
  } else if (container->type() == 2) {
    step = static_cast<ResourceUpdatingStartingCMStepContainer*>(container)->record->step;
    starting = 1;
  }
}
