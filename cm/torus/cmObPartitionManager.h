// cmObPartitionManager: the central manager's table of the torus machine's partitions, made on
// the scheduling model. The table holds one reference on each partition it lists; its lock
// ("ob_part_manager.lock") guards the table and the partitions' table flags. Made once at
// start-up when the torus machine is enabled.
//
// Only the garbage collector takes the lock itself (for reading, around each single lookup, and
// never across a control-system change). The other operations rely on their callers: the lock for
// writing around loadPartitions() and getPartition (which may add an entry), for reading at least
// around the others that read the table. The listing for the torus query reads the control
// system only and never touches the table.
#ifndef QM_CM_CMOBPARTITIONMANAGER_H
#define QM_CM_CMOBPARTITIONMANAGER_H

#include <vector>

#include "qm/Semaphore.h"
#include "util/SimpleVector.h"
#include "qm/String.h"
#include "util/Hashtable.h"

class ObMachine;
class cmObMachine;
class cmObManager;
class cmObPartition;
class cmStep;

class cmObPartitionManager {
 public:
  explicit cmObPartitionManager(cmObMachine* model);
  ~cmObPartitionManager();
  cmObPartitionManager(const cmObPartitionManager&) = delete;
  cmObPartitionManager& operator=(const cmObPartitionManager&) = delete;

  // Rebuilds the table from the control system's partitions in states 1 to 5: 0, or 1 with the
  // previous table kept whole (a list that cannot be read, or a partition that cannot be filled;
  // after a wipe of the model the previous table is the empty one dropPartitions left).
  int loadPartitions();
  // The table's partition of that id, or null.
  cmObPartition* findPartition(const string& id);
  // The table's partition of that id; an id it lacks gets a new empty partition entered, which
  // stays until the next rebuild.
  cmObPartition* getPartition(const string& id);
  // Enters a partition just defined for a starting step (one reference for the table), so that
  // the garbage collector knows it before the next rebuild; nothing when the id is listed.
  void enterPartition(cmObPartition* partition);
  // Appends the reusable partitions, the TORUS ones before the others.
  void getReusablePartitions(std::vector<cmObPartition*>& out);
  // Marks (topdog_interference) the partitions named in the top-dog step's list of interfering
  // partitions, after clearing the mark on every partition of the table.
  void setReusablePartitionTopDogInterference(cmStep* step);
  // The reusable partitions' components back to free in the scheduling window (the current to
  // the last interfering space) for the length of a pass; in top-dog mode (current space 0, the
  // window reaching a later space) a partition the top dog's plan needs is freed in the current
  // space only. The decrease undoes the last increase as it was booked (the same partitions over
  // the same spaces), even when the pass changed the spaces, the top dog's marks or the partitions
  // in between; with no increase booked it does nothing. The caller holds the model's lock for
  // writing and this table's for reading.
  void increaseVirtualByReusablePartitions();
  void decreaseVirtualByReusablePartitions();
  // Charges every busy partition (state 1 to 6, or a step attached) to the model's real use once,
  // except one whose step waits in the preemption collection to start, and records the job on
  // each partition (db_job) from the manager's partition-job table. The caller holds the model's
  // lock for writing, the manager's and this table's for reading. 0.
  int setupPartitionData(cmObManager* manager);
  // Empties the table and forgets the reuse booking, when the model was wiped: its partitions
  // point at the freed components. The caller holds the table's lock for writing.
  void dropPartitions();
  // Removes from the control system the definitions of this scheduler's partitions in state 0 or
  // 5 that the table lacks.
  void garbageCollector();
  // The torus query's listing: fills the listing model's partitionList with every partition (the
  // first name "all", in any case) or with the named ones the control system knows: 0, or 1 when
  // the list cannot be read.
  int loadPartitions(ObMachine* listing, Vector<string>& names) const;

  Semaphore table_lock{1, 0};  // "ob_part_manager.lock"
  cmObMachine* const machine;  // the scheduling model, not owned
  Hashtable<string, cmObPartition*> table{19, 0.75f};

 private:
  // What the last increase booked: the partitions freed over the window and those freed in the
  // current space only (one reference each), and the window.
  struct ReuseBooking {
    bool booked = false;
    int current = 0;
    int last = 0;
    std::vector<cmObPartition*> window;
    std::vector<cmObPartition*> current_only;
  };
  void applyBooking(bool free);
  void dropBooking();
  ReuseBooking booking_;
  // Releases the table's reference on every partition and empties it.
  void clearTable();
};

#endif
