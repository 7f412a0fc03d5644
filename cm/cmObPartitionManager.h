// cmObPartitionManager: the central manager's table of the torus machine's partitions, made on
// the scheduling model. The table holds one reference on each partition it lists; its lock
// ("ob_part_manager.lock") guards the table and the partitions' table flags. Made once at
// start-up when the torus machine is enabled.
#ifndef QM_CM_CMOBPARTITIONMANAGER_H
#define QM_CM_CMOBPARTITIONMANAGER_H

#include "qm/Semaphore.h"
#include "qm/String.h"
#include "util/Hashtable.h"

class cmObMachine;
class cmObPartition;

class cmObPartitionManager {
 public:
  explicit cmObPartitionManager(cmObMachine* model) : machine(model) {}
  cmObPartitionManager(const cmObPartitionManager&) = delete;
  cmObPartitionManager& operator=(const cmObPartitionManager&) = delete;

  Semaphore table_lock{1, 0};  // "ob_part_manager.lock"
  cmObMachine* const machine;  // the scheduling model, not owned
  Hashtable<string, cmObPartition*> table{19, 0.75f};
};

#endif
