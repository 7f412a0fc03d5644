// The partition table: its rebuild from the control system, lookups, reusable partitions, the
// garbage collector and its timer, and the torus query's partition listing.
#include "cmObPartitionManager.h"

#include <stdlib.h>
#include <strings.h>

#include <algorithm>

#include "IntervalTimers.h"
#include "cm.h"
#include "cmObMachine.h"
#include "cmObManager.h"
#include "cmObPartition.h"
#include "cmStep.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/Log.h"
#include "qm/ObManager.h"
#include "qm/ResourceAmountTime.h"
#include "qm/TracedLock.h"

namespace {

const char kLoadPartitions[] = "ObManager::return_codes cmObPartitionManager::loadPartitions()";
const char kListing[] =
    "ObManager::return_codes cmObPartitionManager::loadPartitions(ObMachine*, Vector<String>&) const";
const char kCollector[] = "void cmObPartitionManager::garbageCollector()";
const char kTableLock[] = "ob_part_manager.lock";
// The table's references and the booking's are taken and released under this one label. A
// partition in both therefore carries two references, and each holder must release just its own.
const char kLabel[] = "cmObPartitionManager";

// The raw states in which a partition of ours may go: free, or in error.
bool removable_state(int rm_state) { return rm_state == 0 || rm_state == 5; }

}  // namespace

// Links both ways: the model's back pointer is set here, and the destructor clears it.
cmObPartitionManager::cmObPartitionManager(cmObMachine* model) : machine(model) {
  if (machine != nullptr) machine->partitions = this;
}

cmObPartitionManager::~cmObPartitionManager() {
  // The back pointer is cleared only while it still names this object. If another manager has
  // since registered itself on the model, its link stays.
  if (machine != nullptr && machine->partitions == this) machine->partitions = nullptr;
  dropPartitions();
}

// Works in three stages: reset the model's requirements, add up those of the partitions to charge,
// then take the sum from the real resources in a single call after the loop. Needs a model, since
// the pointer is used without a test.
int cmObPartitionManager::setupPartitionData(cmObManager* manager) {
  machine->initializeRequirementsOnResources(nullptr);
  for (auto& node : table) {
    cmObPartition* partition = node.value;
    bool busy = (partition->state >= OB_PARTITION_CONFIGURING && partition->state <= OB_PARTITION_NAV) ||
                partition->step != nullptr;
    // A starting step's partition is charged by the start path, with the step.
    bool starting = partition->step != nullptr && partition->step->start_waiting != 0;
    if (busy && !starting) machine->increaseRequirementsOnResourcesBy(partition);
    string* job = manager->partitionToJob(partition->partition_id);
    // A partition the manager lists no job for keeps the db_job it had.
    if (job != nullptr) partition->db_job = *job;
  }
  machine->decreaseRealResourcesByRequirements(nullptr, nullptr);
  return 0;
}

void cmObPartitionManager::dropPartitions() {
  // The booking holds references of its own, so clearing the table alone would keep booked
  // partitions alive. A rebuild calls only clearTable for that reason: a pass in progress can
  // still undo its booking afterwards.
  dropBooking();
  clearTable();
}

void cmObPartitionManager::clearTable() {
  // A partition that a step or the booking also references outlives this release. The entries are
  // erased right after, as their pointers may no longer be valid.
  for (auto& node : table) node.value->rel_ref(kLabel);
  table.clear();
}

int cmObPartitionManager::loadPartitions() {
  dprintfx(D_NEGOTIATE, 0, "OB: %s begin\n", kLoadPartitions);
  rm_partition_list_t* list = nullptr;
  // Bit n of the mask asks for state n: 0x3e is binary 111110, so states 1 to 5. Free partitions
  // (state 0) are left out, so after a rebuild the collector finds this scheduler's free
  // definitions missing from the table.
  int rc = ObManager::rm_get_partitions(0x3e, &list);
  if (rc != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR - failed to read partition list (rm_get_partitions) from bridge (rc=%d)\n", rc);
    return 1;
  }
  // The new table is built aside and takes the old one's place only when every partition was
  // read: a partial table would leave busy partitions uncharged, and the collector would take
  // the unread ones for unused.
  std::vector<cmObPartition*> fresh;
  int count = 0;
  ObManager::rm_get_data(list, RM_PARTITION_LIST_COUNT, &count);
  bool failed = false;
  for (int i = 0; i < count; ++i) {
    rm_partition_t* handle = nullptr;
    // The list is read through a cursor: the first element once, then the next one on each later
    // turn. The fetch result is tested before initResources, so a handle that was not delivered is
    // never read.
    int got = ObManager::rm_get_data(list, i == 0 ? RM_PARTITION_LIST_FIRST : RM_PARTITION_LIST_NEXT, &handle);
    cmObPartition* partition = new cmObPartition(machine);
    if (got != 0 || partition->initResources(handle) != 0) {
      dprintfx(D_ALWAYS, 0, "OB: ERROR in %s: Failed to initialize partition. Stopping partition load.\n",
               kLoadPartitions);
      // No reference has been taken yet, so this one is deleted directly. Those already in fresh
      // hold one each and are released through rel_ref below.
      delete partition;
      failed = true;
      break;
    }
    partition->get_ref(kLabel);
    fresh.push_back(partition);
  }
  // Done ahead of the failure test so that both outcomes release the list. The handles taken from
  // it are not used after this point.
  ObManager::rm_free_partition_list(list);
  if (failed) {
    for (cmObPartition* partition : fresh) partition->rel_ref(kLabel);
    return 1;
  }
  clearTable();
  for (cmObPartition* partition : fresh) {
    // An id listed twice keeps the last one read, with the table's one reference.
    if (cmObPartition** there = table.find(partition->partition_id)) (*there)->rel_ref(kLabel);
    table.insert(partition->partition_id, partition);
  }
  dprintfx(D_NEGOTIATE, 0, "OB: %s end successfully\n", kLoadPartitions);
  return 0;
}

cmObPartition* cmObPartitionManager::findPartition(const string& id) {
  cmObPartition** found = table.find(id);
  return found != nullptr ? *found : nullptr;
}

cmObPartition* cmObPartitionManager::getPartition(const string& id) {
  // For an unknown id the new entry has nothing but its id set; nothing is read from the control
  // system, so it looks like a free, inactive-in-use partition with no components.
  if (cmObPartition* found = findPartition(id)) return found;
  cmObPartition* partition = new cmObPartition(machine);
  partition->partition_id = id;
  partition->get_ref(kLabel);
  table.insert(id, partition);
  return partition;
}

void cmObPartitionManager::enterPartition(cmObPartition* partition) {
  // When the id is already listed, the existing object stays and the one passed in gains no
  // reference, so the caller's own reference must keep it alive.
  if (findPartition(partition->partition_id) != nullptr) return;
  partition->get_ref(kLabel);
  table.insert(partition->partition_id, partition);
}

void cmObPartitionManager::getReusablePartitions(std::vector<cmObPartition*>& out) {
  for (auto& node : table) {
    if (node.value->isReusable()) out.push_back(node.value);
  }
  // Reorders the whole vector, including entries the caller had put there before. The order within
  // the TORUS group and within the rest is not kept. The pointers carry no reference, so they hold
  // only as long as the table's entries do.
  std::partition(out.begin(), out.end(), [](const cmObPartition* p) { return p->connection == OB_TORUS; });
}

void cmObPartitionManager::setReusablePartitionTopDogInterference(cmStep* step) {
  // Marks left from an earlier top dog are cleared first, otherwise its partitions would still
  // count as interfering. Ids the table lacks are skipped below.
  for (auto& node : table) node.value->topdog_interference = false;
  for (int i = 0; i < step->interfering_partitions().size(); ++i) {
    if (cmObPartition* partition = findPartition(step->interfering_partitions()[i])) partition->topdog_interference = true;
  }
}

void cmObPartitionManager::increaseVirtualByReusablePartitions() {
  // An open booking is forgotten here, not undone: its partitions would stay freed in the virtual
  // spaces. Each increase therefore needs its decrease before the next one. With nothing reusable
  // the booking stays unset and the later decrease does nothing.
  dropBooking();
  std::vector<cmObPartition*> reusable;
  getReusablePartitions(reusable);
  if (reusable.empty()) return;
  // With current space 0 and last space 3, a marked partition is freed in space 0 only and an
  // unmarked one in spaces 0 to 3. With both at 0 the window is a single space, so the marks make
  // no difference.
  const bool top_dog_mode =
      ResourceAmountTime::currentVirtualSpace == 0 && ResourceAmountTime::lastInterferingVirtualSpace >= 1;
  booking_.booked = true;
  booking_.current = ResourceAmountTime::currentVirtualSpace;
  booking_.last = ResourceAmountTime::lastInterferingVirtualSpace;
  for (cmObPartition* partition : reusable) {
    // The reference keeps the partition in existence until the decrease, even if a rebuild drops
    // it from the table meanwhile.
    partition->get_ref(kLabel);
    (top_dog_mode && partition->topdog_interference ? booking_.current_only : booking_.window).push_back(partition);
  }
  applyBooking(true);
}

void cmObPartitionManager::decreaseVirtualByReusablePartitions() {
  if (!booking_.booked) return;
  // Must come before dropBooking, which empties the lists this reads.
  applyBooking(false);
  dropBooking();
}

// Shared by increase and decrease so that both walk the same lists over the same spaces. The
// model's calls get no window as an argument, so the two static space numbers are set to the
// booked window for the duration and put back at the end.
void cmObPartitionManager::applyBooking(bool free) {
  const char* sign = free ? "+" : "-";
  const int current = ResourceAmountTime::currentVirtualSpace;
  const int last = ResourceAmountTime::lastInterferingVirtualSpace;
  auto book = [this, free]() {
    if (free) {
      machine->increaseVirtualResourcesByRequirements(nullptr);
    } else {
      machine->decreaseVirtualResourcesByRequirements(nullptr);
    }
  };
  ResourceAmountTime::currentVirtualSpace = booking_.current;
  ResourceAmountTime::lastInterferingVirtualSpace = booking_.last;
  machine->initializeRequirementsOnResources(nullptr);
  for (cmObPartition* partition : booking_.window) {
    machine->increaseRequirementsOnResourcesBy(partition);
    dprintfx(D_FULLDEBUG, 0, "OB: %sV(%s) (reusable)\n", sign, partition->partition_id.chars());
  }
  book();
  if (!booking_.current_only.empty()) {
    // What the top dog's plan needs is free in the current space only.
    machine->initializeRequirementsOnResources(nullptr);
    for (cmObPartition* partition : booking_.current_only) {
      machine->increaseRequirementsOnResourcesBy(partition);
      dprintfx(D_FULLDEBUG, 0, "OB: %sV(%s) (reusable, interferes with top-dog)\n", sign, partition->partition_id.chars());
    }
    // Narrows the window to one space: a booking over 0 to 3 becomes 0 to 0 for this group.
    ResourceAmountTime::lastInterferingVirtualSpace = booking_.current;
    book();
  }
  ResourceAmountTime::currentVirtualSpace = current;
  ResourceAmountTime::lastInterferingVirtualSpace = last;
}

void cmObPartitionManager::dropBooking() {
  for (cmObPartition* partition : booking_.window) partition->rel_ref(kLabel);
  for (cmObPartition* partition : booking_.current_only) partition->rel_ref(kLabel);
  // Also sets booked to false, which turns a second decrease into a no-op.
  booking_ = ReuseBooking{};
}

void cmObPartitionManager::garbageCollector() {
  dprintfx(D_FULLDEBUG, 0, "OB: Starting orbis partition cleanup\n");
  rm_partition_list_t* list = nullptr;
  // Mask 0xff includes bit 0, so free partitions are listed too; the rebuild's 0x3e would hide the
  // very ones to be collected.
  int rc = ObManager::rm_get_partitions(0xff, &list);
  if (rc != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR - failed to read partition list (rm_get_partitions) from bridge (rc=%d)\n", rc);
    return;
  }
  int count = 0;
  ObManager::rm_get_data(list, RM_PARTITION_LIST_COUNT, &count);
  int removed = 0;
  for (int i = 0; i < count; ++i) {
    rm_partition_t* handle = nullptr;
    // Leaving here skips no cleanup: id and description are not yet fetched on this turn, and the
    // list is released after the loop.
    if (ObManager::rm_get_data(list, i == 0 ? RM_PARTITION_LIST_FIRST : RM_PARTITION_LIST_NEXT, &handle) != 0) break;
    char* id = nullptr;
    char* description = nullptr;
    // Starts at -1, which removable_state rejects, so a state that was not delivered never makes a
    // candidate. In the same way a null id becomes an empty name and fails the length test.
    int rm_state = -1;
    ObManager::rm_get_data(handle, RM_PARTITION_ID, &id);
    ObManager::rm_get_data(handle, RM_PARTITION_STATE, &rm_state);
    ObManager::rm_get_data(handle, RM_PARTITION_DESCRIPTION, &description);
    const string name(id != nullptr ? id : "");
    bool candidate = description != nullptr && strcmp(description, ObPartition::qm_ob_partition) == 0 &&
                     removable_state(rm_state) && name.length() > 0;
    if (candidate) {
      TracedLock::lock_read(table_lock, kTableLock, kCollector);
      // A listed partition is kept even in state 0 or 5. That is what protects one just entered
      // for a starting step, still free because it has not booted.
      candidate = findPartition(name) == nullptr;
      TracedLock::unlock(table_lock, kTableLock, kCollector);
    }
    if (candidate) {
      // The list may be old by now: the start path may have booted the partition since. Only
      // what is still ours and free or in error goes.
      rm_partition_t* now = nullptr;
      int now_state = -1;
      char* now_description = nullptr;
      // A partition that can no longer be read by its id is passed over, not treated as an error.
      if (ObManager::rm_get_partition(name.chars(), &now) != 0) {
        candidate = false;
      } else {
        int read = ObManager::rm_get_data(now, RM_PARTITION_STATE, &now_state);
        read += ObManager::rm_get_data(now, RM_PARTITION_DESCRIPTION, &now_description);
        candidate = read == 0 && removable_state(now_state) && now_description != nullptr &&
                    strcmp(now_description, ObPartition::qm_ob_partition) == 0;
        free(now_description);
        ObManager::rm_free_partition(now);
      }
    }
    if (candidate) {
      int removal = ObManager::rm_remove_partition(name.chars());
      if (removal == 0) {
        dprintfx(D_FULLDEBUG, 0, "OB: partition %s removed\n", name.chars());
        ++removed;
      } else {
        dprintfx(D_ALWAYS, 0, "OB: ERROR - failed to remove partition %s (rc=%d)\n", name.chars(), removal);
      }
    }
    free(id);
    free(description);
  }
  ObManager::rm_free_partition_list(list);
  dprintfx(D_FULLDEBUG, 0, "OB: Partition cleanup completed, %d partitions removed.\n", removed);
}

// Partitions are made without a machine model, so they hold only names and scalar fields. No names
// at all gives an empty listing and 0. Only the first name is compared with "all"; in a later
// position it is looked up as an ordinary id.
int cmObPartitionManager::loadPartitions(ObMachine* listing, Vector<string>& names) const {
  if (names.size() > 0 && strcasecmp(names[0].chars(), "all") == 0) {
    rm_partition_list_t* list = nullptr;
    int rc = ObManager::rm_get_partitions(0xff, &list);
    if (rc != 0) {
      dprintfx(D_ALWAYS, 0, "OB: ERROR in %s: failed to read partition list (rm_get_partitions) from bridge (rc=%d)\n",
               kListing, rc);
      return 1;
    }
    int count = 0;
    ObManager::rm_get_data(list, RM_PARTITION_LIST_COUNT, &count);
    for (int i = 0; i < count; ++i) {
      rm_partition_t* handle = nullptr;
      if (ObManager::rm_get_data(list, i == 0 ? RM_PARTITION_LIST_FIRST : RM_PARTITION_LIST_NEXT, &handle) != 0) break;
      cmObPartition* partition = new cmObPartition(nullptr);
      if (partition->initResources(handle) != 0) {
        dprintfx(D_ALWAYS, 0, "OB: ERROR - Failed to initialize partition\n");
        delete partition;
        // Unlike the table's rebuild, one unreadable partition is left out and the rest are still
        // listed, since nothing is charged from this listing.
        continue;
      }
      listing->partitionList.insert_last(partition);
    }
    ObManager::rm_free_partition_list(list);
    return 0;
  }
  for (int i = 0; i < names.size(); ++i) {
    cmObPartition* partition = new cmObPartition(nullptr);
    partition->partition_id = names[i];
    // An unknown or unreadable name is dropped without changing the result, so a caller sees it
    // only by its absence from the list.
    if (partition->loadResources() != 0) {
      delete partition;
      continue;
    }
    listing->partitionList.insert_last(partition);
  }
  return 0;
}

// Runs the collector on each timer interval. The cluster, torus support and activation, and the
// partition table are tested every time, so an interval that finds one of them absent does nothing
// and the next tries again.
void CleanObPartitions::IntervalAction() {
  QmCluster* cluster = QmConfig::this_cluster;
  cm* central = cm::thecm;
  if (cluster == nullptr || !cluster->obSupported() || !cluster->obActive() || central == nullptr ||
      central->ob_part_manager == nullptr) {
    return;
  }
  central->ob_part_manager->garbageCollector();
}
