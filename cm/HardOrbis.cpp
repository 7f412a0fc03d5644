// The backfill scheduler's refresh of the torus machine model at the start of every pass: the
// machine from the control system, then the drain marks and the partition data, the partition
// table, the control-system jobs and the steps' partitions, each phase under its own locks.
#include "cm/Hard.h"

#include <vector>

#include "cm/JobStartPreemptCollection.h"
#include "cm/PreemptResourcesTracker.h"
#include "cm/cm.h"
#include "cm/cmObMachine.h"
#include "cm/cmObManager.h"
#include "cm/cmObPartition.h"
#include "cm/cmObPartitionManager.h"
#include "cm/cmStep.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/Log.h"
#include "qm/TracedLock.h"

namespace {

const char kRefresh[] = "void Hard::initializeOrbisResources()";
const char kPartLock[] = "ob_part_manager.lock";
const char kManagerLock[] = "ob_manager.lock";

// Every torus step that placement gave a partition gets that partition's object of this pass:
// the rebuild of the table has replaced the objects read from the control system.
void linkStepsToPartitions(cm* central) {
  cmObPartitionManager* partitions = central->ob_part_manager;
  TracedLock::lock_read(central->global_steppath, "global_steppath", kRefresh);
  BTreeManager<cmStep, string>::Path path(0, 5);
  for (void* member = central->global_steppath.tree_path.locate_first(path); member != nullptr;
       member = central->global_steppath.tree_path.locate_next(path)) {
    cmStep* step = static_cast<cmStep*>(member);
    if (step->mode != Step::ORBIS) continue;
    StepLockGuard hold(step, StepLockGuard::WRITE, kRefresh);
    TracedLock::lock_write(partitions->table_lock, kPartLock, kRefresh);
    if (step->partition != nullptr && step->partition->defined) step->obPartition(nullptr);
    const string& id = step->ob_partition_id;
    if (step->partition == nullptr && id.length() > 0 && step->partition_assigned) {
      cmObPartition* partition = partitions->findPartition(id);
      dprintfx(D_FULLDEBUG, 0, "OB: step's assigned partition id = %s; it is %sin the cmObPartitionManager\n",
               id.chars(), partition != nullptr ? "" : "not ");
      if (partition == nullptr) {
        partition = partitions->getPartition(id);
        if (partition->loadResources() != 0) {
          dprintfx(D_FULLDEBUG, 0, "OB: ERROR in %s: cannot load step's %s partition %s. Maybe it is not in database.\n",
                   kRefresh, step->id().chars(), id.chars());
          partition = nullptr;
        }
      }
      if (partition == nullptr) {
        dprintfx(D_FULLDEBUG, 0, "OB: partition %s was not found in database.\n", id.chars());
      } else {
        step->ob_partition_state = partition->state;
        step->obPartition(partition);
        partition->step = step;
        dprintfx(D_FULLDEBUG, 0, "OB: step %s assigned to partition %s\n", step->id().chars(),
                 partition->partition_id.chars());
      }
    }
    TracedLock::unlock(partitions->table_lock, kPartLock, kRefresh);
  }
  TracedLock::unlock(central->global_steppath, "global_steppath", kRefresh);
}

}  // namespace

void Hard::initializeOrbisResources() {
  QmCluster* cluster = QmConfig::this_cluster;
  if (cluster == nullptr || !cluster->obSupported()) return;
  cmObManager::logKpnsServerIp();
  if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::instance();
  cm* central = cm::thecm;
  if (central == nullptr || central->ob_manager == nullptr || central->ob_machine == nullptr ||
      central->ob_part_manager == nullptr) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR - Orbis is enabled but not configured properly.\n");
    return;
  }
  cmObManager* manager = central->ob_manager;
  cmObMachine* model = central->ob_machine;

  model->contextLock();
  int rc = manager->loadResources(model, 1);
  model->contextUnLock();
  if (rc != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR on loading Orbis resources (code=%d)\n", rc);
    return;
  }

  model->contextLock();
  manager->readBPDrainFile(model);
  manager->cleanPartitionData(model);
  model->contextUnLock();

  cmObPartitionManager* partitions = central->ob_part_manager;
  model->contextReadLock();
  TracedLock::lock_write(partitions->table_lock, kPartLock, kRefresh);
  partitions->loadPartitions();
  TracedLock::unlock(partitions->table_lock, kPartLock, kRefresh);
  model->contextUnLock();

  TracedLock::lock_write(manager->managerLock(), kManagerLock, kRefresh);
  manager->loadJobs();
  TracedLock::unlock(manager->managerLock(), kManagerLock, kRefresh);

  linkStepsToPartitions(central);

  // The busy partitions' real use, and each partition's control-system job.
  model->contextLock();
  TracedLock::lock_read(manager->managerLock(), kManagerLock, kRefresh);
  TracedLock::lock_read(partitions->table_lock, kPartLock, kRefresh);
  manager->setupPartitionData(partitions);
  TracedLock::unlock(partitions->table_lock, kPartLock, kRefresh);
  TracedLock::unlock(manager->managerLock(), kManagerLock, kRefresh);
  model->contextUnLock();

  if (cluster->orbis_reuse_partitions() == 0) {
    // Without reuse no booted partition stays idle: each is shut down, with no lock held over the
    // control system's work.
    std::vector<cmObPartition*> reusable;
    TracedLock::lock_read(partitions->table_lock, kPartLock, kRefresh);
    partitions->getReusablePartitions(reusable);
    TracedLock::unlock(partitions->table_lock, kPartLock, kRefresh);
    for (cmObPartition* partition : reusable) partition->destroyPartition();
  }
  // Still to come here: with reuse on, the partitions that starting steps take down are booked
  // free in the scheduling spaces.

  if (dprintf_flag_is_set(D_FULLDEBUG, 0)) PreemptResourcesTracker::printInventory();
}
