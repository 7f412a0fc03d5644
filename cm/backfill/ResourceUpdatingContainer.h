// ResourceUpdatingContainer: one event of the backfill scheduler's look ahead, at which resources
// come back (a running step ends, a starting step ends, a reservation ends), and the candidate
// wrapper the preemption ordering works on (StepPosition).
//
// An availability space (cm/ClusterAvailabilitySpace.h) sorts its entries by expected end time and
// applies them in order: applying an entry (increaseVirtualResources) gives its resources back in
// the virtual spaces through the preempt resources tracker, unapplying (decreaseVirtualResources)
// takes them again. An inactive entry changes nothing and never touches what it stands for.
//
// A step entry whose end time is not later than the time of the last interfering space moves its
// resources in the current space only (it has ended by then); a later one moves them from the
// current through the last interfering space. The last interfering space is restored after each
// call.
//
// Ownership: a list owns its members; the other kinds own nothing they point to (steps, starting
// records and reservations stay with the daemon; the availability space's user holds "Update
// Queues", so none of them goes while an entry points to it). Used from the negotiation thread; the
// step kinds take the tracker's locking forms, nothing else locks here.
#ifndef QM_CM_RESOURCEUPDATINGCONTAINER_H
#define QM_CM_RESOURCEUPDATINGCONTAINER_H

#include <vector>

#include "PreemptResourcesTracker.h"

class cmReservation;
class cmStep;
class StartingCMStepContainer;

class ResourceUpdatingContainer {
 public:
  ResourceUpdatingContainer() = default;
  virtual ~ResourceUpdatingContainer() = default;
  ResourceUpdatingContainer(const ResourceUpdatingContainer&) = delete;
  ResourceUpdatingContainer& operator=(const ResourceUpdatingContainer&) = delete;

  // When the event happens (seconds since the epoch).
  virtual long getExpectedEndTime() = 0;
  // The event's resources come back in the virtual spaces / are taken again.
  virtual void increaseVirtualResources() = 0;
  virtual void decreaseVirtualResources() = 0;
  // A text naming the event.
  virtual const char* name() = 0;
  // 0 list, 1 running step, 2 starting step, 3 reservation.
  virtual int type() = 0;
  // One D_NEGOTIATE line about the event (a list: each member's).
  virtual void dprintfMe() = 0;

  // While false, increasing and decreasing change nothing.
  bool active = true;
};

// Entries applied together: those that end at one second.
class ResourceUpdatingContainerList : public ResourceUpdatingContainer {
 public:
  explicit ResourceUpdatingContainerList(long end_time) : end_time(end_time) {}
  ~ResourceUpdatingContainerList() override;

  long getExpectedEndTime() override { return end_time; }
  // When active, each member's operation in list order; members keep their own flags.
  void increaseVirtualResources() override;
  void decreaseVirtualResources() override;
  const char* name() override { return "ResourceUpdatingContainerList"; }
  int type() override { return 0; }
  void dprintfMe() override;

  std::vector<ResourceUpdatingContainer*> members;  // owned
  long end_time;
};

// A running (or pending) step: its resources move by the entry's method.
class ResourceUpdatingCMStepContainer : public ResourceUpdatingContainer {
 public:
  ResourceUpdatingCMStepContainer(cmStep* step, long end_time, PreemptResourcesTracker::_backfill_preempt_method method)
      : step(step), end_time(end_time), method(method) {}

  long getExpectedEndTime() override { return end_time; }
  void increaseVirtualResources() override;
  void decreaseVirtualResources() override;
  const char* name() override;
  int type() override { return 1; }
  void dprintfMe() override;

  cmStep* step;  // not owned
  long end_time;
  PreemptResourcesTracker::_backfill_preempt_method method;
};

// A step that waits to start after its victims: only what it needs beyond what they free moves.
class ResourceUpdatingStartingCMStepContainer : public ResourceUpdatingContainer {
 public:
  // The method is the record's own (start or resume); a creator may set another.
  ResourceUpdatingStartingCMStepContainer(StartingCMStepContainer* record, long end_time);

  long getExpectedEndTime() override { return end_time; }
  void increaseVirtualResources() override;
  void decreaseVirtualResources() override;
  const char* name() override;
  int type() override { return 2; }
  void dprintfMe() override;

  StartingCMStepContainer* record;  // not owned
  long end_time;
  PreemptResourcesTracker::_backfill_preempt_method method;
};

// A reservation's end: an event of the walk without resources of its own to move.
class ResourceUpdatingCMReservationContainer : public ResourceUpdatingContainer {
 public:
  ResourceUpdatingCMReservationContainer(cmReservation* reservation, long end_time)
      : reservation(reservation), end_time(end_time) {}

  long getExpectedEndTime() override { return end_time; }
  void increaseVirtualResources() override {}
  void decreaseVirtualResources() override {}
  const char* name() override;
  int type() override { return 3; }
  void dprintfMe() override;

  cmReservation* reservation;  // not owned
  long end_time;
};

// Ascending expected end time; equal end times compare equal.
struct ResourceUpdatingContainerEndTimeLessThan {
  bool operator()(ResourceUpdatingContainer* a, ResourceUpdatingContainer* b) const {
    return a->getExpectedEndTime() < b->getExpectedEndTime();
  }
};

// One preemption candidate: an entry of kind 1 (a running step, starting 0) or 2 (a starting step,
// starting 1), at index in the candidate list it came from.
class StepPosition {
 public:
  StepPosition(ResourceUpdatingContainer* container, int index);

  ResourceUpdatingContainer* container;  // not owned
  cmStep* step = nullptr;
  int starting = 0;
  int index;
  bool taken = false;
};

#endif
