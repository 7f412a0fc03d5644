// ClusterAvailabilitySpace: the backfill scheduler's look at what becomes free, as an ordered
// sequence of entries (cm/ResourceUpdatingContainer.h) each of which, applied, gives back the
// resources of one running or starting step (or of a group of them) in the virtual counters.
// Entries 0 to currentIndex are applied; moving the index forward applies entries, moving it back
// unapplies them. At any index the scheduler's own placement (Hard::schedule_step, mode 0) tells
// whether the step fits there; because the answer only turns from no to yes as more is released,
// the first index with a solution is found by a lower-bound search over ClusterAvailabilitySpaceIter
// positions (std::lower_bound for the value true).
//
// ClusterAvailabilityTDSpace (top dog): running and starting steps and the advance reservations
// still to come or running (forEachComingReservation) by expected end time, one index per
// distinct end time; moving it also sets the time of the current virtual space to the end time of
// the index. ClusterAvailabilityPreemptSpace: the preemption candidates P_s of one waiting step;
// index k stands for the first k + 1 candidates preempted.
//
// Lifetime: on the stack of its user for one decision. Destroying a space deletes its entries and
// its placement without unapplying anything: a user that must leave the counters as they were
// moves the space back to -1 first (reset).
//
// Locks: both retrievals run under the caller's write locks of the step and of the
// JobStartPreemptCollection; they release both, take global_steppath (write), the collection
// (write) and the step (write) in that order, scan the step path, and release global_steppath.
// Entries point to steps and starting records without a reference: every path that removes a
// starting record or a step holds "Update Queues", which the pass holds throughout, so none of them
// goes while a space lives (debug builds assert that the lock is held at the retrieval). The
// virtual counters and ResourceAmountTime are only touched by the negotiation thread.
#ifndef QM_CM_CLUSTERAVAILABILITYSPACE_H
#define QM_CM_CLUSTERAVAILABILITYSPACE_H

#include <cstddef>
#include <functional>
#include <iterator>
#include <vector>

#include "ResourceUpdatingContainer.h"

class Accumulator;
class ClusterAvailabilitySpace;
class Hard;
class cmReservation;
class cmStep;

// A position in a space: dereferencing moves the space there and answers whether the step fits.
class ClusterAvailabilitySpaceIter {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = bool;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = bool;

  ClusterAvailabilitySpaceIter() = default;
  ClusterAvailabilitySpaceIter(int index, ClusterAvailabilitySpace* space) : index(index), space(space) {}

  // setCurrentIndex of the space with this position, then its solutionExistsAtCurrentIndex().
  bool operator*() const;

  ClusterAvailabilitySpaceIter& operator++() {
    ++index;
    return *this;
  }
  ClusterAvailabilitySpaceIter operator++(int) {
    ClusterAvailabilitySpaceIter before = *this;
    ++index;
    return before;
  }
  ClusterAvailabilitySpaceIter& operator--() {
    --index;
    return *this;
  }
  ClusterAvailabilitySpaceIter& operator+=(difference_type n) {
    index += static_cast<int>(n);
    return *this;
  }
  ClusterAvailabilitySpaceIter& operator-=(difference_type n) {
    index -= static_cast<int>(n);
    return *this;
  }
  ClusterAvailabilitySpaceIter operator+(difference_type n) const { return {index + static_cast<int>(n), space}; }
  ClusterAvailabilitySpaceIter operator-(difference_type n) const { return {index - static_cast<int>(n), space}; }
  difference_type operator-(const ClusterAvailabilitySpaceIter& other) const { return index - other.index; }
  bool operator==(const ClusterAvailabilitySpaceIter& other) const { return index == other.index; }
  bool operator!=(const ClusterAvailabilitySpaceIter& other) const { return index != other.index; }
  bool operator<(const ClusterAvailabilitySpaceIter& other) const { return index < other.index; }

  int index = 0;
  ClusterAvailabilitySpace* space = nullptr;
};

class ClusterAvailabilitySpace {
 public:
  // The solutionIndex of a space that found none yet.
  static constexpr int kNoSolution = 100000000;

  ClusterAvailabilitySpace(cmStep* step, Hard* scheduler) : step(step), scheduler(scheduler) {}
  virtual ~ClusterAvailabilitySpace();
  ClusterAvailabilitySpace(const ClusterAvailabilitySpace&) = delete;
  ClusterAvailabilitySpace& operator=(const ClusterAvailabilitySpace&) = delete;

  // retrieveResourceContainers().
  virtual void initialize() { retrieveResourceContainers(); }
  // Moves the applied prefix to end at the position's index (nothing while empty).
  virtual void setCurrentIndex(ClusterAvailabilitySpaceIter position);
  // Back to -1: every applied entry is unapplied (preempt spaces only).
  virtual void reset() { setCurrentIndex(ClusterAvailabilitySpaceIter(-1, this)); }
  // Whether the step can be placed in the virtual state at currentIndex; keeps the placement of
  // the smallest index that succeeded. An index equal to solutionIndex answers true at once.
  virtual bool solutionExistsAtCurrentIndex();
  // Rebuilds the entries (and entryCount, empty) from the cluster's current state.
  virtual void retrieveResourceContainers() = 0;

  // The first position at or after the position's index whose entry does not end before time, or
  // entryCount.
  ClusterAvailabilitySpaceIter nextInterference(ClusterAvailabilitySpaceIter position, long time);
  ClusterAvailabilitySpaceIter begin() { return {0, this}; }
  ClusterAvailabilitySpaceIter end() { return {entryCount, this}; }

  // Replaces the entries (deleting the old ones).
  void replaceContainers(std::vector<ResourceUpdatingContainer*> entries);

  std::vector<ResourceUpdatingContainer*> containers;  // owned
  int empty = 0;
  cmStep* step;
  int currentIndex = -1;
  int lastScheduledIndex = -1;
  int solutionIndex = kNoSolution;
  int solutionEndTime = 0;
  Accumulator* solutionAccumulator = nullptr;  // owned
  Hard* scheduler;
  int entryCount = 0;

 protected:
  // Takes the locks of a retrieval (the caller's collection and step locks released, then
  // global_steppath, the collection and the step), calls scan for each step of global_steppath
  // in path order and releases global_steppath.
  template <class Scan>
  void scanStepPath(const char* function, Scan scan);
};

class ClusterAvailabilityTDSpace : public ClusterAvailabilitySpace {
 public:
  using ClusterAvailabilitySpace::ClusterAvailabilitySpace;

  // The base's move, then the current virtual space's time is the end time of the new index.
  void setCurrentIndex(ClusterAvailabilitySpaceIter position) override;
  // Starting steps, running steps and advance reservations, sorted by end time and grouped.
  void retrieveResourceContainers() override;
  // Each entry's line, then "BF PR: total running steps = ...; total unique end times = ...".
  void printResourceContainers();

  int uniqueEndTimeCount = 0;
  int containerCount = 0;
};

// Runs visit(reservation) on every reservation of the central manager's reservation path
// (global_reservation_path, in id order) that has not ended: waiting, in set-up or active. A
// cancelled or completed one, which stays on the path until its removal, is no future event.
// Takes the path's read lock ("global_reservation_path.lock", traced with the caller's name); the
// caller holds no "global_steppath" lock.
void forEachComingReservation(const char* caller, const std::function<void(cmReservation*)>& visit);

class ClusterAvailabilityPreemptSpace : public ClusterAvailabilitySpace {
 public:
  using ClusterAvailabilitySpace::ClusterAvailabilitySpace;

  // The candidates P_s of the step: starting steps first, then the step path's, in order found.
  void retrieveResourceContainers() override;
  // Each entry's line.
  void printResourceContainers();
};

#endif
