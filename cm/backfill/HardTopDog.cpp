// The top dog's future start (Hard::compute_top_dog_start_time, Hard.h): the earliest end time of
// the running and starting steps and reservations at which the step fits, searched sub-interval by
// sub-interval between the setup times of the advance reservations, and booked in virtual space 1.
#include <algorithm>
#include <climits>
#include <vector>

#include "ClusterAvailabilitySpace.h"
#include "Hard.h"
#include "SchedStructs.h"
#include "cm.h"
#include "cmObPartitionManager.h"
#include "cmStep.h"
#include "cmReservation.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/ResourceAmountTime.h"
#include "qm/StepVars.h"
#include "qm/TracedLock.h"

namespace {

const char kTopDog[] = "bool Hard::compute_top_dog_start_time(cmStep*)";

// The setup times of the advance reservations still to come or running, ascending.
std::vector<int> reservation_setup_times() {
  std::vector<int> times;
  forEachComingReservation(kTopDog, [&times](cmReservation* reservation) {
    dprintfx(D_RESERVATION, 0, "RES: %s: Adding reservation %s start time %d.\n", kTopDog,
             reservation->reservation_id().chars(), reservation->setup_time());
    times.push_back(reservation->setup_time());
  });
  dprintfx(D_RESERVATION, 0, "RES: %s: %d reservations in the system.\n", kTopDog, static_cast<int>(times.size()));
  std::sort(times.begin(), times.end());
  return times;
}

}  // namespace

bool Hard::compute_top_dog_start_time(cmStep* step) {
  ClusterAvailabilityTDSpace space(step, this);
  const int entry_last = ResourceAmountTime::lastInterferingVirtualSpace;
  const int entry_current = ResourceAmountTime::currentVirtualSpace;

  ResourceAmountTime::numberVirtualSpaces = 2;
  SimpleVector<int>& times = ResourceAmountTime::systemTimeAtVirtualSpace;
  while (times.size() < 2) times.insert(INT_MAX);
  int future = 1;
  PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(future);
  ResourceAmountTime::currentVirtualSpace = 1;
  ResourceAmountTime::lastInterferingVirtualSpace = 1;

  const bool preempted = step->state == Step::PREEMPTED;
  space.retrieveResourceContainers();
  const std::vector<int> reservations = reservation_setup_times();

  const long long limit = clamp_to_int(step->stepVars()->wall_clock_limit.hard);
  size_t next_reservation = 0;
  ClusterAvailabilitySpaceIter first = space.begin();
  ClusterAvailabilitySpaceIter last = space.begin();
  // A bound step must start by its reservation's end, and also end by it unless the cluster lets
  // it run past: no later time fits, so the search stops before the first such time (the binary
  // search of a sub-interval needs an answer that, once it fits, fits at every later time).
  ClusterAvailabilitySpaceIter end = space.end();
  if (!preempted) {
    if (cmReservation* reservation = step->getReservation()) {
      long long latest = reservation->end_time();
      if (!QmConfig::this_cluster->reservation_can_be_exceeded()) latest -= limit;
      reservation->rel_ref("cmReservation* cmStep::getReservation()");
      if (latest < LONG_MAX) end = space.nextInterference(space.begin(), static_cast<long>(latest + 1));
    }
  }
  ClusterAvailabilitySpaceIter found = end;
  while (last != end) {
    first = last;
    const long long begins = space.containers[first.index]->getExpectedEndTime();
    dprintfx(D_RESERVATION, 0, "RES: %s: Time at beginning of sub-interval: %d.\n", kTopDog, static_cast<int>(begins));
    while (next_reservation < reservations.size() && reservations[next_reservation] - limit <= begins) ++next_reservation;
    if (next_reservation == reservations.size()) {
      last = end;
      dprintfx(D_RESERVATION, 0, "RES: %s: This is the last sub-interval.\n", kTopDog);
    } else {
      last = space.nextInterference(first, reservations[next_reservation]);
      // A sub-interval holds at least its first index, so the walk always moves on.
      if (last == first) ++last;
      if (last.index > end.index) last = end;
      dprintfx(D_RESERVATION, 0, "RES: %s: Time at end of sub-interval: %d.\n", kTopDog, reservations[next_reservation]);
    }
    found = std::lower_bound(first, last, true);
    if (space.solutionAccumulator != nullptr) break;
    found = end;
  }

  const bool solved = space.solutionAccumulator != nullptr && found != end;
  if (solved) {
    space.setCurrentIndex(found);
    times[1] = space.solutionEndTime;
    if (!preempted) {
      virtual_assign_step(step, space.solutionAccumulator, found.index != space.lastScheduledIndex);
      // The reusable partitions the top dog's plan disturbs are freed for the present only.
      QmCluster* cluster = QmConfig::this_cluster;
      cm* central = cm::thecm;
      if (step->mode == Step::ORBIS && cluster != nullptr && cluster->orbis_reuse_partitions() != 0 &&
          central != nullptr && central->ob_part_manager != nullptr) {
        cmObPartitionManager* table = central->ob_part_manager;
        TracedLock::lock_read(table->table_lock, "ob_part_manager.lock", kTopDog);
        table->setReusablePartitionTopDogInterference(step);
        TracedLock::unlock(table->table_lock, "ob_part_manager.lock", kTopDog);
      }
    }
    const auto method = preempted ? PreemptResourcesTracker::SUSPEND : PreemptResourcesTracker::TERMINATE;
    PreemptResourcesTracker::lockMachinesOf(step);
    PreemptResourcesTracker::decreaseVirtualResourcesBy(step, method);
    PreemptResourcesTracker::unlockMachinesOf(step);
    setTopDogStartClassConstraints(step);
    if (!preempted) virtual_unassign_step(step);
  }

  ResourceAmountTime::currentVirtualSpace = entry_current;
  ResourceAmountTime::lastInterferingVirtualSpace = entry_last;
  if (solved) {
    dprintfx(D_ALWAYS, 0, "BF PR: TopDog = %s, now = %d, future = %d\n", step->id().chars(), times[0], times[1]);
    return true;
  }
  dprintfx(D_ALWAYS, 0, "BF PR: TopDog = %s, now = %d, NO SOLUTION :-(\n", step->id().chars(), times[0]);
  return false;
}
