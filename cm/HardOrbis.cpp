// The backfill scheduler's refresh of the torus machine model at the start of every pass: the
// machine from the control system, then the drain marks and the partition data, each phase under
// its own locks.
#include "cm/Hard.h"

#include "cm/JobStartPreemptCollection.h"
#include "cm/PreemptResourcesTracker.h"
#include "cm/cm.h"
#include "cm/cmObMachine.h"
#include "cm/cmObManager.h"
#include "cm/cmObPartitionManager.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/Log.h"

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

  // Still to come here: the partitions (loadPartitions), the control-system jobs (loadJobs) and
  // the steps' partitions, once the partition table exists; the charge of the busy partitions and
  // of the reusable partitions, once partition accounting (reuse off) and partition reuse (reuse
  // on) exist.

  if (dprintf_flag_is_set(D_FULLDEBUG, 0)) PreemptResourcesTracker::printInventory();
}
