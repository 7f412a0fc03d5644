// The backfill scheduler's torus machine: the refresh of the model at the start of every pass
// (the machine from the control system, then the drain marks and the partition data, the
// partition table, the control-system jobs and the steps' partitions, each phase under its own
// locks), and the placement of a torus step into a partition by name, size or shape.
#include "Hard.h"

#include <algorithm>
#include <vector>

#include "JobStartPreemptCollection.h"
#include "PreemptResourcesTracker.h"
#include "cm.h"
#include "cmObMachine.h"
#include "cmObManager.h"
#include "cmObPartition.h"
#include "cmObPartitionManager.h"
#include "cmObWiring.h"
#include "SchedStructs.h"
#include "cmStep.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/Credential.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/ResourceAmountTime.h"
#include "qm/StepVars.h"
#include "qm/TracedLock.h"

namespace {

// Keeps the scheduler's picture of the torus current and picks partitions for torus steps from it.
// initializeOrbisResources rebuilds model, table and step links in a fixed order, since each phase
// uses what the one before it filled. schedule_orbis then tries a reusable partition first and
// otherwise goes by name, size or shape; the size and shape paths meet in
// evaluate_and_compare_orbis_solutions, which keeps one best candidate. Where the model's lock and
// the table's lock are held together, the model's is taken first. Partitions are reference
// counted, and the chosen one travels in the Accumulator.
const char kRefresh[] = "void Hard::initializeOrbisResources()";
const char kPartLock[] = "ob_part_manager.lock";
const char kManagerLock[] = "ob_manager.lock";

// Runs change(step) on every torus step of the central manager, with the step's lock and the
// table's lock held for writing.
template <class Change>
void eachTorusStep(cm* central, Change change) {
  cmObPartitionManager* partitions = central->ob_part_manager;
  // The tree stays locked for reading during the whole walk, so the path cursor remains valid.
  // Lock order here is tree, step, table; a caller must not already hold the table's lock, because
  // it is taken for writing below.
  TracedLock::lock_read(central->global_steppath, "global_steppath", kRefresh);
  BTreeManager<cmStep, string>::Path path(0, 5);
  for (void* member = central->global_steppath.tree_path.locate_first(path); member != nullptr;
       member = central->global_steppath.tree_path.locate_next(path)) {
    cmStep* step = static_cast<cmStep*>(member);
    // Other steps are passed over before their lock is taken, so the walk does not wait on them.
    if (step->mode != Step::ORBIS) continue;
    // The guard lives to the end of the loop body and therefore outlasts the table's lock, which
    // is released explicitly below.
    StepLockGuard hold(step, StepLockGuard::WRITE, kRefresh);
    TracedLock::lock_write(partitions->table_lock, kPartLock, kRefresh);
    change(step);
    TracedLock::unlock(partitions->table_lock, kPartLock, kRefresh);
  }
  TracedLock::unlock(central->global_steppath, "global_steppath", kRefresh);
}

// Every torus step that placement gave a partition gets that partition's object of this pass:
// the rebuild of the table has replaced the objects read from the control system.
void linkStepsToPartitions(cm* central) {
  cmObPartitionManager* partitions = central->ob_part_manager;
  eachTorusStep(central, [partitions](cmStep* step) {
    // A defined partition held from the last pass is let go, so that the block below can look it
    // up again. A candidate that is not defined stays with its step, and the null test below then
    // skips it.
    if (step->partition != nullptr && step->partition->defined) step->obPartition(nullptr);
    const string& id = step->ob_partition_id;
    // Three things are needed for a new link: the step holds no partition, it has an id to look
    // up, and placement marked the partition as assigned. An id without that mark is ignored.
    if (step->partition == nullptr && id.length() > 0 && step->partition_assigned) {
      cmObPartition* partition = partitions->findPartition(id);
      dprintfx(D_FULLDEBUG, 0, "OB: step's assigned partition id = %s; it is %sin the cmObPartitionManager\n",
               id.chars(), partition != nullptr ? "" : "not ");
      if (partition == nullptr) {
        // findPartition has just answered null, so the id is absent from the rebuilt table.
        // getPartition supplies an object for it, which is then loaded singly; this changes the
        // table and is why the walk holds its lock for writing.
        partition = partitions->getPartition(id);
        if (partition->loadResources() != 0) {
          dprintfx(D_FULLDEBUG, 0, "OB: ERROR in %s: cannot load step's %s partition %s. Maybe it is not in database.\n",
                   kRefresh, step->id().chars(), id.chars());
          // Clearing the pointer sends a failed load into the same branch as a missing partition,
          // and the step stays unlinked for this pass.
          partition = nullptr;
        }
      }
      if (partition == nullptr) {
        dprintfx(D_FULLDEBUG, 0, "OB: partition %s was not found in database.\n", id.chars());
      } else {
        // The link runs both ways: the step gets the partition and its current state, and the
        // partition gets the step. dropStepsPartitions undoes both directions.
        step->ob_partition_state = partition->state;
        step->obPartition(partition);
        partition->step = step;
        dprintfx(D_FULLDEBUG, 0, "OB: step %s assigned to partition %s\n", step->id().chars(),
                 partition->partition_id.chars());
      }
    }
  });
}

// After a wipe of the model every torus step lets go of its partition, whether read from the
// control system or a candidate waiting to start: it points at the freed components. An assigned
// partition is linked again from the control system; a starting step left without its candidate
// goes back to the idle queue at its dispatch.
void dropStepsPartitions(cm* central) {
  eachTorusStep(central, [](cmStep* step) {
    if (step->partition == nullptr) return;
    // The back pointer is cleared while the step still gives access to the partition. It is left
    // alone when it names another step, since that link is not this step's to remove.
    if (step->partition->step == step) step->partition->step = nullptr;
    step->obPartition(nullptr);
  });
}

// With reuse on: the partitions that starting torus steps will take down (their interfering
// partitions) are free in the scheduling spaces, and the starting steps' own partitions are in
// use there.
void bookStartingTorusSteps(cm* central) {
  cmObMachine* model = central->ob_machine;
  cmObPartitionManager* partitions = central->ob_part_manager;
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  std::vector<cmObPartition*> own;  // the starting steps' partitions
  std::vector<cmObPartition*> interfering;
  // The collection is locked before the model, and the table inside both. The locks cover the
  // gathering of the two lists; the booking after them relies on the references taken here.
  TracedLock::lock_read(*collection, JobStartPreemptCollection::kLockName, kRefresh);
  model->contextLock();
  for (StartingCMStepContainer* record : collection->StartingSet) {
    cmStep* step = record->step;
    // A starting step with no interfering partitions is skipped entirely: its own partition is not
    // booked here either.
    if (step->mode != Step::ORBIS || step->partition == nullptr || step->interfering_partitions().size() == 0) continue;
    step->partition->get_ref(kRefresh);
    own.push_back(step->partition);
    for (int i = 0; i < step->interfering_partitions().size(); ++i) {
      TracedLock::lock_read(partitions->table_lock, kPartLock, kRefresh);
      cmObPartition* partition = partitions->findPartition(step->interfering_partitions()[i]);
      TracedLock::unlock(partitions->table_lock, kPartLock, kRefresh);
      // Two starting steps can name the same interfering partition. Listing it once keeps its
      // resources from being given back twice, and its reference from being taken twice.
      if (partition == nullptr || std::find(interfering.begin(), interfering.end(), partition) != interfering.end()) {
        continue;
      }
      partition->get_ref(kRefresh);
      interfering.push_back(partition);
    }
  }
  model->contextUnLock();
  TracedLock::unlock(*collection, JobStartPreemptCollection::kLockName, kRefresh);
  // The requirements work as a scratch sum: cleared, raised by each partition in a list, then
  // applied to the virtual resources in one go. The first round adds what the interfering
  // partitions give up, the second subtracts what the starting steps take. Clearing again in
  // between keeps the first sum out of the second.
  model->initializeRequirementsOnResources(nullptr);
  for (cmObPartition* partition : interfering) {
    model->increaseRequirementsOnResourcesBy(partition);
    // The weight 1 lies below the values from 2 upwards that preschedule_orbis_reusable_partitions
    // hands out.
    partition->reuse_weight = 1;
    partition->update_reuse_weights();
  }
  model->increaseVirtualResourcesByRequirements(nullptr);
  model->initializeRequirementsOnResources(nullptr);
  for (cmObPartition* partition : own) model->increaseRequirementsOnResourcesBy(partition);
  model->decreaseVirtualResourcesByRequirements(nullptr);
  // References are dropped last, after both lists have been used for the booking.
  for (cmObPartition* partition : interfering) partition->rel_ref(kRefresh);
  for (cmObPartition* partition : own) partition->rel_ref(kRefresh);
}

}  // namespace

void Hard::initializeOrbisResources() {
  QmCluster* cluster = QmConfig::this_cluster;
  // The test is for support, not for activity: the model is refreshed even when the torus is
  // configured but not active, while schedule_orbis refuses in that case.
  if (cluster == nullptr || !cluster->obSupported()) return;
  cmObManager::logKpnsServerIp();
  // Called for its side effect: the collection is brought into being before bookStartingTorusSteps
  // locks it.
  if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::instance();
  cm* central = cm::thecm;
  if (central == nullptr || central->ob_manager == nullptr || central->ob_machine == nullptr ||
      central->ob_part_manager == nullptr) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR - Orbis is enabled but not configured properly.\n");
    return;
  }
  cmObManager* manager = central->ob_manager;
  cmObMachine* model = central->ob_machine;

  // A wipe (the control system reports another machine, or a fill failed) frees every base
  // partition, node card, switch and wire. No partition pointing at them may be used again,
  // whatever else fails in this pass: the table goes with the model, under its lock (the rebuild
  // below refills it when it can), and so do the steps' partitions.
  cmObPartitionManager* partitions = central->ob_part_manager;
  // The model's lock spans the load and the dropping of the table, so nobody who takes that lock
  // can see the new components together with partitions that point at the old ones.
  model->contextLock();
  // The counter is compared across the load because the return code does not tell whether a wipe
  // took place: a load can wipe and then fail. The two results are handled separately, the wipe
  // first.
  const unsigned int wipes = model->wipes;
  int rc = manager->loadResources(model, 1);
  const bool wiped = model->wipes != wipes;
  if (wiped) {
    TracedLock::lock_write(partitions->table_lock, kPartLock, kRefresh);
    partitions->dropPartitions();
    TracedLock::unlock(partitions->table_lock, kPartLock, kRefresh);
  }
  model->contextUnLock();
  // Runs after the model's lock is released, since the walk takes the tree's and the steps' locks,
  // and before the return on failure, so that no step keeps a pointer into freed components.
  if (wiped) dropStepsPartitions(central);
  if (rc != 0) {
    // A failed load ends the refresh here. Without a wipe the table, jobs and links stay as the
    // last pass left them; after one, the table has been emptied and the steps' links are gone.
    dprintfx(D_ALWAYS, 0, "OB: ERROR on loading Orbis resources (code=%d)\n", rc);
    return;
  }

  // Drain marks and partition data are written into the model, so this phase needs the writing
  // lock. It comes before the table is rebuilt because the old partition data has to be gone by
  // then.
  model->contextLock();
  manager->readBPDrainFile(model);
  manager->cleanPartitionData(model);
  model->contextUnLock();

  // The table is what changes now; the model is locked for reading so that its components stay in
  // place while partitions are loaded against them.
  model->contextReadLock();
  TracedLock::lock_write(partitions->table_lock, kPartLock, kRefresh);
  partitions->loadPartitions();
  TracedLock::unlock(partitions->table_lock, kPartLock, kRefresh);
  model->contextUnLock();

  // The jobs are loaded under the manager's lock alone, so the model and the table are free for
  // others during this call.
  TracedLock::lock_write(manager->managerLock(), kManagerLock, kRefresh);
  manager->loadJobs();
  TracedLock::unlock(manager->managerLock(), kManagerLock, kRefresh);

  // Has to follow loadPartitions, which supplies the objects to link to, and runs with no lock
  // held because the walk takes its own.
  linkStepsToPartitions(central);

  // The busy partitions' real use, and each partition's control-system job.
  model->contextLock();
  // Three locks are nested in the order model, manager, table and released in reverse.
  // setupPartitionData brings the jobs and the table together, so both must be filled before this
  // point.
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
    // The list is gathered under the lock and worked off after it, so the slow shutdowns do not
    // hold up other users of the table.
    TracedLock::lock_read(partitions->table_lock, kPartLock, kRefresh);
    partitions->getReusablePartitions(reusable);
    TracedLock::unlock(partitions->table_lock, kPartLock, kRefresh);
    for (cmObPartition* partition : reusable) partition->destroyPartition();
  } else {
    bookStartingTorusSteps(central);
  }

  // The flag is tested first so that the inventory is not put together when it would not be
  // written.
  if (dprintf_flag_is_set(D_FULLDEBUG, 0)) PreemptResourcesTracker::printInventory();
}

// --- Placement ----------------------------------------------------------------------------------

namespace {

const char kScheduleOrbis[] = "int Hard::schedule_orbis(cmStep*, Accumulator*)";
// The wiring tables never use a position beyond this one of a dimension.
constexpr int kMaxSide = 11;

// The user name of the owner of the step's job ("" without a job or credential).
string owner_name(cmStep* step) {
  Job* job = step->job();
  Credential* credential = job != nullptr ? job->credential() : nullptr;
  return credential != nullptr ? credential->user_name : string("");
}

// Compute nodes in one base partition, the unit for turning sizes into counts of base partitions:
// 8x8x8 gives 512. It is 0 when a side is 0, so callers test it before dividing.
int bp_cnodes(const cmObMachine* model) { return model->bpSize.x * model->bpSize.y * model->bpSize.z; }

// Answers false without a cluster configuration, so callers need no test of their own.
bool reuse_on() {
  QmCluster* cluster = QmConfig::this_cluster;
  return cluster != nullptr && cluster->orbis_reuse_partitions() != 0;
}

// The partition the placement holds (moved out: the caller gets the reference), or null.
cmObPartition* take_partition(Accumulator* placement) {
  auto* partition = static_cast<cmObPartition*>(placement->partition);
  // The field is cleared directly and not through setPartition: the reference is handed to the
  // caller, so none may be released here.
  placement->partition = nullptr;
  return partition;
}

// Stores the reference the caller holds in the placement (the placement keeps it).
void give_partition(Accumulator* placement, cmObPartition* partition) {
  // The placement gets the partition before the caller's reference is released. The other way
  // round, the count could reach zero and the object be gone before it is stored. A null partition
  // empties the placement.
  placement->setPartition(partition);
  if (partition != nullptr) partition->rel_ref(nullptr);
}

}  // namespace

// Answers 0 with the chosen partition in the placement, or -1. Both locks are taken here and held
// across the whole choice, so the helpers below rely on them and do not lock for themselves.
int Hard::schedule_orbis(cmStep* step, Accumulator* placement) {
  const char* id = step->id().chars();
  QmCluster* cluster = QmConfig::this_cluster;
  cm* central = cm::thecm;
  if (cluster == nullptr || !cluster->obSupported() || central == nullptr || central->ob_machine == nullptr ||
      central->ob_part_manager == nullptr) {
    dprintfx(D_FULLDEBUG, 0, "OB: schedule_orbis(%s) - No resource available. Orbis is not configured.\n", id);
    addObReason(string("No resource available. Orbis is not configured.\n"));
    return -1;
  }
  // Separate from the test above so that the recorded reason tells a missing configuration from
  // one that is switched off.
  if (!cluster->obActive()) {
    dprintfx(D_FULLDEBUG, 0, "OB: schedule_orbis(%s) - No resource available. Orbis is configured but not active.\n", id);
    addObReason(string("No resource available. Orbis is configured but not active.\n"));
    return -1;
  }
  StepVars* vars = step->stepVars();
  const Size3D shape{vars->ob_shape[0], vars->ob_shape[1], vars->ob_shape[2]};
  const ob_connection_t connection = rm_to_ObConnection_t(vars->ob_connection);
  dprintfx(D_FULLDEBUG, 0, "OB: schedule_orbis(%s) step requests the following:\n", id);
  dprintfx(D_FULLDEBUG, 0, "OB:    - Partition : \"%s\"\n", vars->ob_partition.chars());
  dprintfx(D_FULLDEBUG, 0, "OB:    - Size      : %d compute nodes\n", vars->ob_size);
  dprintfx(D_FULLDEBUG, 0, "OB:    - Shape     : %dx%dx%d BPs\n", shape.x, shape.y, shape.z);
  dprintfx(D_FULLDEBUG, 0, "OB:    - Connection: %s\n", enum_to_string(connection));
  dprintfx(D_FULLDEBUG, 0, "OB:    - Rotate    : %s\n", vars->ob_rotate ? "TRUE" : "FALSE");

  cmObMachine* model = central->ob_machine;
  cmObPartitionManager* partitions = central->ob_part_manager;
  int result = -1;
  model->contextLock();
  // Taken for writing, since a step that names a partition can cause it to be fetched into the
  // table and loaded. The model's lock comes first, as in the refresh.
  TracedLock::lock_write(partitions->table_lock, kPartLock, kScheduleOrbis);

  if (reuse_on()) {
    // Names left from an earlier attempt are dropped, since bookStartingTorusSteps reads this list
    // and would free partitions that the new placement does not touch.
    step->extras().interfering_partitions.clear();
    // Reuse is tried in virtual space 0 only, and not for a step that names its partition, which
    // has to get that one.
    if (ResourceAmountTime::currentVirtualSpace == 0 && vars->ob_partition.length() == 0) {
      result = schedule_orbis_by_reusable_partition(step, placement) == 0 ? 0 : -1;
    }
  }
  // A reusable MESH partition of a PREFER_TORUS step waits until no TORUS partition is found.
  cmObPartition* remembered = nullptr;
  if (result == 0 && connection == OB_PREFER_TORUS) {
    auto* reusable = static_cast<cmObPartition*>(placement->partition);
    // Partitions of up to 128 compute nodes are exempt because waiting would gain nothing:
    // schedule_orbis_by_small refuses TORUS and turns PREFER_TORUS into MESH. A larger one, say
    // 512, is set aside while TORUS is searched.
    if (reusable != nullptr && reusable->size > 128 && reusable->connection == OB_MESH) {
      remembered = take_partition(placement);
      // Setting the result back to -1 is what lets the ordinary search below run although a
      // partition is already in hand.
      result = -1;
    }
  }

  if (result != 0) {
    // The first request that is filled in decides: a name wins over a size, and a size over a
    // shape.
    if (vars->ob_partition.length() > 0) {
      const string& name = vars->ob_partition;
      dprintfx(D_FULLDEBUG, 0, "OB: Scheduling orbis step %s by Partition = \"%s\"\n", id, name.chars());
      cmObPartition* named = partitions->getPartition(name);
      // An entry that was loaded before is used as it stands; a new one is loaded on first use.
      if (!named->loaded) {
        if (named->loadResources() == 0) {
          dprintfx(D_FULLDEBUG, 0, "OB: Partition \"%s\" successfully loaded from database.\n", name.chars());
        } else {
          dprintfx(D_ALWAYS, 0, "OB: ERROR in %s: step %s requests partition %s but it is not found.\n", kScheduleOrbis,
                   id, name.chars());
          addObReason("Requested partition %s not in Stordex\n", name.chars());
          result = -1;
        }
      } else {
        dprintfx(D_FULLDEBUG, 0, "OB: Partition \"%s\" is found in cmObPartitionManager.\n", name.chars());
      }
      // Tested again because the branch above may have just loaded it. After a failed load the
      // result stays -1 and the recorded reason stands.
      if (named->loaded) result = schedule_orbis_by_partition(step, placement, named);
    } else if (vars->ob_size >= 1) {
      dprintfx(D_FULLDEBUG, 0, "OB: Scheduling orbis step %s by size = %d c-nodes\n", id, vars->ob_size);
      result = schedule_orbis_by_size(step, placement);
    } else if (shape.x >= 1) {
      std::vector<Size3D> shapes;
      // Without rotation the shape is tried exactly as given. With it, the rotations that fit the
      // machine are tried in order of preference, which matters because without reuse the first
      // one that can be placed wins.
      if (!vars->ob_rotate) {
        shapes.push_back(shape);
      } else {
        model->addValidRotationsOf(shape, shapes);
        model->sortShapesByRotationPreference(shapes);
      }
      dprintfx(D_FULLDEBUG, 0, "OB: Scheduling orbis step %s by shape = %dx%dx%d BPs, rotate = %s\n", id, shape.x,
               shape.y, shape.z, vars->ob_rotate ? "YES" : "NO");
      result = schedule_orbis_by_shapes(step, shapes, placement);
    } else {
      dprintfx(D_ALWAYS, 0, "OB: ERROR in %s: step %s does not request to be scheduled by partition/size/shape\n",
               kScheduleOrbis, id);
      addObReason(string("Job did not request partition/size/shape\n"));
      result = -1;
    }
  }

  if (remembered != nullptr) {
    auto* found = static_cast<cmObPartition*>(placement->partition);
    // The remembered partition is used when the search failed or itself ended with MESH: a booted
    // MESH partition then beats a new one. If the search found TORUS, that stays in the placement.
    if (result == -1 || (found != nullptr && found->connection == OB_MESH)) {
      dprintfx(D_FULLDEBUG, 0, "OB: TORUS not found for PREFER_TORUS step %s. Reusable MESH partition %s can be used.\n",
               id, remembered->partition_id.chars());
      placement->setPartition(remembered);
    }
    // Drops the reference taken over from the placement. If the partition was put back, the
    // placement has its own by now; if not, this ends the step's claim. Either way a partition is
    // in place, so the result is 0.
    remembered->rel_ref(nullptr);
    result = 0;
  }

  TracedLock::unlock(partitions->table_lock, kPartLock, kScheduleOrbis);
  model->contextUnLock();
  return result;
}

// Checks a named partition from cheap tests to costly ones and leaves the first failure as the
// reason. The caller holds the model's and the table's locks and has loaded the partition.
int Hard::schedule_orbis_by_partition(cmStep* step, Accumulator* placement, cmObPartition* partition) {
  const char caller[] = "schedule_orbis_by_partition";
  const char* id = step->id().chars();
  const char* name = partition->partition_id.chars();
  if (partition->isReusable()) {
    dprintfx(D_FULLDEBUG, 0, "OB: %s: step %s explicitly requests reusable partition \"%s\". Not allowed.\n", caller, id,
             name);
    addObReason("Explicitly requested reusable partition %s. Not allowed.\n", name);
    return -1;
  }
  const string user = owner_name(step);
  // The owner's name is empty for a step without a job or credential, and checkUser then decides
  // on the empty name.
  if (!partition->checkUser(user)) {
    dprintfx(D_FULLDEBUG, 0, "OB: %s: User \"%s\" is not allowed to use requested partition \"%s\".\n", caller,
             user.chars(), name);
    addObReason("User not allowed to use requested partition %s.\n", name);
    return -1;
  }
  // A small partition is part of a single base partition, so it needs at least one node card and
  // exactly one base partition; other data is refused before the resource test uses it.
  if (partition->small && partition->nodecard_ids.size() == 0) {
    addObReason("Requested small partition %s has no nodecards assigned.\n", name);
    return -1;
  }
  if (partition->small && partition->bp_ids.size() != 1) {
    addObReason("Requested small partition %s has %d BP assigned (must have 1).\n", name, partition->bp_ids.size());
    return -1;
  }
  // A partition defined elsewhere is used only as it stands: booted and ready.
  if (!partition->qm_owned && partition->state != OB_PARTITION_READY) {
    dprintfx(D_FULLDEBUG, 0, "OB: %s: partition \"%s\" is in \"%s\" state so it can not be used.\n", caller, name,
             enum_to_string(partition->state));
    addObReason("partition \"%s\" is in \"%s\" state so it can not be used.\n", name, enum_to_string(partition->state));
    return -1;
  }
  cmObMachine* model = cm::thecm->ob_machine;
  // The requirements are set from this partition first, because the test that follows compares
  // them with what is available.
  model->initializeRequirementsOnResources(partition);
  if (model->test_schedule_with_requirements(step, partition, false) != 0) {
    dprintfx(D_FULLDEBUG, 0, "OB: %s: partition \"%s\" needs component that is not usable at the moment.\n", caller,
             name);
    addObReason("Partition \"%s\" needs component that is not usable at the moment.\n", name);
    return -1;
  }
  // Computed for the named partition as well, so that it carries the same reuse data as one found
  // by search.
  if (reuse_on()) partition->compute_reuse_weight_vector();
  // The partition belongs to the table and no reference was taken here, so it is stored directly
  // and none is released, unlike the candidates that go through give_partition.
  placement->setPartition(partition);
  dprintfx(D_FULLDEBUG, 0, "OB: %s: partition \"%s\" is available for step \"%s\".\n", caller, name, id);
  return 0;
}

int Hard::schedule_orbis_by_shapes(cmStep* step, std::vector<Size3D>& shapes, Accumulator* placement) {
  const char caller[] = "schedule_orbis_by_shapes";
  const ob_connection_t own = rm_to_ObConnection_t(step->stepVars()->ob_connection);
  std::vector<ob_connection_t> passes;
  // PREFER_TORUS becomes two passes, TORUS and then MESH, because schedule_orbis_by_shape handles
  // just these two. Another connection gets one pass.
  if (own == OB_PREFER_TORUS) {
    passes = {OB_TORUS, OB_MESH};
  } else {
    passes = {own};
  }
  cmObPartition* best = nullptr;
  bool stop = false;
  for (size_t pass = 0; pass < passes.size() && !stop; ++pass) {
    // The MESH pass of a PREFER_TORUS step only when no TORUS candidate was found.
    if (pass > 0 && best != nullptr) break;
    for (size_t i = 0; i < shapes.size() && !stop; ++i) {
      // A shape that cannot be placed does not end the search. Its reasons stay recorded even when
      // a later shape succeeds.
      if (schedule_orbis_by_shape(step, shapes[i], passes[pass], placement) != 0) continue;
      // The candidate is moved out of the placement, which is empty again for the next shape. Its
      // reference then passes to the comparison, which either keeps it as best or releases it.
      cmObPartition* current = take_partition(placement);
      stop = evaluate_and_compare_orbis_solutions(current, best, caller);
    }
  }
  if (best == nullptr) {
    dprintfx(D_FULLDEBUG, 0, "OB: schedule_orbis_by_shapes: no free resources available for step %s\n",
             step->id().chars());
    return -1;
  }
  // The loops leave one reference, in best, and it goes to the placement here.
  give_partition(placement, best);
  return 0;
}

// Tries one shape in one connection, without turning it: on a 4x4x2 machine the shape 2x2x4 is
// refused although 4x2x2 would fit. Rotations are the caller's task.
int Hard::schedule_orbis_by_shape(cmStep* step, Size3D shape, ob_connection_t connection, Accumulator* placement) {
  const char caller[] = "schedule_orbis_by_shape";
  dprintfx(D_FULLDEBUG, 0, "OB: schedule_orbis_by_shape(%s, shape=%dx%dx%d, conn=%s)\n", step->id().chars(), shape.x,
           shape.y, shape.z, enum_to_string(connection));
  // A side below 1 cannot be searched either: it is refused like an oversized one.
  if (shape.x > kMaxSide || shape.y > kMaxSide || shape.z > kMaxSide || shape.x < 1 || shape.y < 1 || shape.z < 1) {
    dprintfx(D_FULLDEBUG, 0, "OB: schedule_orbis_by_shape: shape %dx%dx%d does not fit maximal QM lookup table size %d\n",
             shape.x, shape.y, shape.z, kMaxSide);
    addObReason("Shape %dx%dx%d does not fit maximal supported configuration (side<=%d).\n", shape.x, shape.y, shape.z,
                kMaxSide);
    return -1;
  }
  // PREFER_TORUS is refused here as well; schedule_orbis_by_shapes has to split it up first. The
  // test also guards the table lookup below, which uses the connection as an index.
  if (connection != OB_MESH && connection != OB_TORUS) {
    dprintfx(D_FULLDEBUG, 0, "OB: schedule_orbis_by_shape: don't know how to handle connection %s in this method\n",
             enum_to_string(connection));
    addObReason("Requested connection %s can not be handled (internal error).\n", enum_to_string(connection));
    return -1;
  }
  cmObMachine* model = cm::thecm->ob_machine;
  const Size3D& machine = model->machineSize;
  if (shape.x > machine.x || shape.y > machine.y || shape.z > machine.z) {
    string reason;
    dprintfToBuf(reason, D_NOHEADER, "shape %dx%dx%d does not fit machine %dx%dx%d.\n", shape.x, shape.y, shape.z,
                 machine.x, machine.y, machine.z);
    dprintfx(D_FULLDEBUG, 0, "OB: schedule_orbis_by_shape: %s", reason.chars());
    addObReason(reason);
    return -1;
  }
  // Without wiring tables there is nothing to search, and the shape counts as not placeable.
  if (model->sizeToWirings == nullptr) return -1;
  // The lists are indexed by side minus one, so side 1 is at index 0 and side 11 at index 10. The
  // range test above keeps these indexes inside the table.
  std::vector<cmObWiring>& sol_x = model->sizeToWirings->lists[connection][OB_DIM_X][shape.x - 1];
  std::vector<cmObWiring>& sol_y = model->sizeToWirings->lists[connection][OB_DIM_Y][shape.y - 1];
  std::vector<cmObWiring>& sol_z = model->sizeToWirings->lists[connection][OB_DIM_Z][shape.z - 1];
  if (dprintf_flag_is_set(D_FULLDEBUG, 0)) {
    for (size_t i = 0; i < sol_x.size(); ++i)
      dprintfx(D_FULLDEBUG, 0, "OB: solX[%d]=%s\n", static_cast<int>(i), sol_x[i].toString().chars());
    for (size_t i = 0; i < sol_y.size(); ++i)
      dprintfx(D_FULLDEBUG, 0, "OB: solY[%d]=%s\n", static_cast<int>(i), sol_y[i].toString().chars());
    for (size_t i = 0; i < sol_z.size(); ++i)
      dprintfx(D_FULLDEBUG, 0, "OB: solZ[%d]=%s\n", static_cast<int>(i), sol_z[i].toString().chars());
  }
  const bool reuse = reuse_on();
  const int mode = step->stepVars()->ob_node_mode;
  cmObPartition* best = nullptr;
  bool stop = false;
  // Tries the combinations of one wiring per dimension: lists of 2, 3 and 4 entries give up to 24
  // checks. With reuse off the first combination that passes ends the three loops through stop.
  for (size_t i = 0; i < sol_x.size() && !stop; ++i) {
    for (size_t j = 0; j < sol_y.size() && !stop; ++j) {
      for (size_t k = 0; k < sol_z.size() && !stop; ++k) {
        if (model->check_solution(sol_x[i], sol_y[j], sol_z[k]) != 0) continue;
        cmObPartition* current = new cmObPartition(model);
        // The new candidate starts with one reference, which evaluate_and_compare_orbis_solutions
        // takes over in the call below.
        current->get_ref(nullptr);
        current->setWiring(sol_x[i], sol_y[j], sol_z[k]);
        current->partition_id = string("");
        current->connection = connection;
        current->mode = rm_to_ObNodeMode_t(mode);
        current->small = 0;
        current->setDefaultParameters();
        current->shape = shape;
        // Whole base partitions counted in compute nodes: shape 2x1x1 with 512 per base partition
        // gives 1024.
        current->size = shape.x * shape.y * shape.z * bp_cnodes(model);
        // Without reuse the comparison accepts a candidate before it looks at the vector, so the
        // work is saved.
        if (reuse) current->compute_reuse_weight_vector();
        stop = evaluate_and_compare_orbis_solutions(current, best, caller);
      }
    }
  }
  if (best == nullptr) return -1;
  give_partition(placement, best);
  return 0;
}

// Decides whether a new candidate replaces the best so far. A non-null current is used up: its
// reference moves to best or is released, and the caller's pointer is null afterwards. True tells
// the caller to end its search.
bool Hard::evaluate_and_compare_orbis_solutions(cmObPartition*& current, cmObPartition*& best, const char* caller) {
  auto replace_best = [&]() {
    // The old best is released before its pointer is overwritten, or its reference would be lost.
    if (best != nullptr) best->rel_ref(nullptr);
    best = current;
    current = nullptr;
  };
  if (current == nullptr) return false;
  // With reuse off candidates are not ranked, so the first one is taken and the search ends.
  if (!reuse_on()) {
    dprintfx(D_FULLDEBUG, 0, "OB: %s: solution found!\n", caller);
    replace_best();
    return true;
  }
  // An empty vector means the candidate disturbs no reusable partition. Nothing later could be
  // better, so it replaces even an earlier best and ends the search.
  if (current->reuse_weight_vector.empty()) {
    dprintfx(D_FULLDEBUG, 0, "OB: %s: cur solution not interfering with reusable partitions! Will use it.\n", caller);
    replace_best();
    return true;
  }
  // The first candidate that does interfere is kept for want of another, and false lets the search
  // go on for a better one.
  if (best == nullptr) {
    dprintfx(D_FULLDEBUG, 0, "OB: %s: cur reuse_weight_vector=%s; remembered cur.\n", caller,
             current->reuse_weight_vector_string().chars());
    replace_best();
    return false;
  }
  // The question is put to the old best, with the new candidate as argument: true means the
  // candidate is preferred.
  if (best->compare_reuse_weight_vector(current)) {
    dprintfx(D_FULLDEBUG, 0, "OB: %s: cur reuse_weight_vector %s pref. to prev %s; remember cur.\n", caller,
             current->reuse_weight_vector_string().chars(), best->reuse_weight_vector_string().chars());
    replace_best();
  } else {
    dprintfx(D_FULLDEBUG, 0, "OB: %s: cur reuse_weight_vector %s not pref. to prev %s; ignore cur.\n", caller,
             current->reuse_weight_vector_string().chars(), best->reuse_weight_vector_string().chars());
    current->rel_ref(nullptr);
    current = nullptr;
  }
  return false;
}

// Turns a number of compute nodes into a size the machine can give and passes it on. With 512 per
// base partition and a minimum of 32, a request for 20 becomes 32, one for 100 becomes 128, and
// one for 600 becomes 1024, which is two base partitions.
int Hard::schedule_orbis_by_size(cmStep* step, Accumulator* placement) {
  const char* id = step->id().chars();
  cmObMachine* model = cm::thecm->ob_machine;
  const int ob_size = step->stepVars()->ob_size;
  const int per_bp = bp_cnodes(model);
  const int volume = model->machineSize.x * model->machineSize.y * model->machineSize.z;
  // The configured minimum raises the request for choosing the size class; the step's own number
  // is used for the rounding further down.
  const int requested = std::max(QmConfig::this_cluster->orbis_min_partition_size(), ob_size);
  int allowed = 0;
  if (requested <= 32) {
    allowed = 32;
  } else if (requested <= 128) {
    allowed = 128;
  } else {
    // The step's own size is rounded, not the raised one (a minimum above one base partition
    // still gives the base partitions the step asked for).
    allowed = per_bp > 0 ? static_cast<int>((static_cast<long long>(ob_size) + per_bp - 1) / per_bp * per_bp) : 0;
  }
  // Integer division gives 0 for a size below one base partition, such as 128 / 512, and that 0
  // selects the small path.
  const int bps = per_bp > 0 ? allowed / per_bp : 0;
  // Besides refusing what is too large, this keeps the index into sizeToShapes from exceeding the
  // machine's volume. The second condition catches a model whose base partition size is not known.
  if (bps > volume || per_bp <= 0) {
    string reason;
    dprintfToBuf(reason, D_NOHEADER, "request more c-nodes than this machine physically contains (step req %d, ob has %d).\n",
                 requested, volume * per_bp);
    dprintfx(D_FULLDEBUG, 0, "OB: schedule_orbis_by_size: step %s %s", id, reason.chars());
    addObReason(reason);
    return -1;
  }
  if (bps == 0) {
    dprintfx(D_FULLDEBUG, 0, "OB: schedule_orbis_by_size: step = %s, size req = %d, actual = %d c-nodes (small partition)\n",
             id, requested, allowed);
    return schedule_orbis_by_small(step, allowed, placement);
  }
  if (model->sizeToShapes == nullptr) return -1;
  // Shapes are looked up by their count of base partitions. The rotations of the stored shapes are
  // gathered into one list and sorted together, so the preference holds across shapes and not
  // merely within one.
  std::vector<Size3D>& entry = model->sizeToShapes[bps];
  std::vector<Size3D> shapes;
  for (const Size3D& shape : entry) model->addValidRotationsOf(shape, shapes);
  model->sortShapesByRotationPreference(shapes);
  // Worked out for the debug line: the size of the first stored shape, or 0 when there is none. An
  // empty entry gives an empty list of shapes, and the search then answers -1.
  const int rep = entry.empty() ? 0 : entry.front().x * entry.front().y * entry.front().z * per_bp;
  dprintfx(D_FULLDEBUG, 0, "OB: schedule_orbis_by_size: step %s, size req=%d, allowed=%d, rep=%d c-nodes\n", id,
           requested, allowed, rep);
  return schedule_orbis_by_shapes(step, shapes, placement);
}

namespace {

const char kBySmall[] = "schedule_orbis_by_small";

// A reason that is also written as debug output.
template <typename... Args>
void small_reason(const char* format, Args... args) {
  string reason;
  dprintfToBuf(reason, D_NOHEADER, format, args...);
  // The finished text goes in as an argument and not as the format, so a percent sign inside a
  // name is not interpreted a second time.
  dprintfx(D_FULLDEBUG, 0, "OB: %s: %s", kBySmall, reason.chars());
  addObReason(reason);
}

const char* use_text(const ResourceAmount<int>& amount) {
  // Use over the window can come from a reservation for the top-dog as well as from running work;
  // the reason given to the user keeps the two apart.
  return obSetAsideForTopDog(amount) ? "set aside for top-dog" : "busy";
}

// A candidate of the base partition's node cards: shape 0x0x0, not yet finished.
cmObPartition* small_candidate(cmObMachine* model, cmObBP* bp, const std::vector<cmObNodeCard*>& cards,
                               ob_connection_t connection, int size, bool reuse) {
  cmObPartition* candidate = new cmObPartition(model);
  // The caller gets the candidate with this one reference. Mode, the small flag and the default
  // parameters are still open; schedule_orbis_by_small sets them once, on the winner.
  candidate->get_ref(nullptr);
  candidate->partition_id = string("");
  candidate->connection = connection;
  candidate->bps.push_back(bp);
  candidate->bp_ids.insert(bp->id);
  for (cmObNodeCard* card : cards) {
    candidate->nodecards.push_back(card);
    candidate->nodecard_ids.insert(card->id);
  }
  candidate->shape = Size3D{};
  candidate->size = size;
  if (reuse) candidate->compute_reuse_weight_vector();
  return candidate;
}

}  // namespace

// Finds 32 compute nodes as one node card or 128 as one quarter of a base partition. It first
// ranks the usable base partitions, then looks inside them in that order.
int Hard::schedule_orbis_by_small(cmStep* step, int size, Accumulator* placement) {
  const char* id = step->id().chars();
  if (size != 32 && size != 128) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR in %s: invoked with size = %d; valid sizes are 32 or 128 only\n", kBySmall, size);
    return -1;
  }
  const ob_connection_t own = rm_to_ObConnection_t(step->stepVars()->ob_connection);
  // A small partition cannot be a TORUS: an explicit wish for one fails here, while PREFER_TORUS
  // settles for MESH below.
  if (own == OB_TORUS) {
    small_reason("ob_connection=TORUS not supported for small partitions.\n");
    return -1;
  }
  const ob_connection_t connection = own == OB_PREFER_TORUS ? OB_MESH : own;
  cmObMachine* model = cm::thecm->ob_machine;
  // The candidate base partitions by their stepsRunning use over the window, largest first;
  // unused ones at the end, equal uses in the machine's order.
  std::vector<std::pair<cmObBP*, int>> candidates;
  UiListCursor cursor = nullptr;
  for (ObBP* base = model->bpList.next(cursor); base != nullptr; base = model->bpList.next(cursor)) {
    cmObBP* bp = static_cast<cmObBP*>(base);
    // A base partition in exclusive use as a whole has no part to give. When it is drained too,
    // the drain is what gets reported.
    if (obUseOverWindow(bp->exclusive) != 0) {
      if (bp->drained) {
        small_reason("BP \"%s\" is on drain list.\n", bp->id.chars());
      } else {
        small_reason(obSetAsideForTopDog(bp->exclusive) ? "BP \"%s\" is set aside for top-dog.\n" : "BP \"%s\" is busy.\n",
                     bp->id.chars());
      }
      continue;
    }
    // Catches a drained base partition that shows no exclusive use and would otherwise become a
    // candidate.
    if (bp->drained) {
      small_reason("BP \"%s\" is on drain list.\n", bp->id.chars());
      continue;
    }
    const int steps = obUseOverWindow(bp->stepsRunning);
    auto at = candidates.end();
    if (steps > 0) {
      // Inserts before the first entry with less use, which sorts downwards and keeps equals in
      // order. Uses A=0, B=2, C=1, D=2 end as B, D, C, A. Base partitions that are partly in use
      // are thus tried before unused ones.
      at = std::find_if(candidates.begin(), candidates.end(), [steps](const auto& c) { return c.second < steps; });
    }
    candidates.insert(at, {bp, steps});
  }
  if (candidates.empty()) {
    dprintfx(D_FULLDEBUG, 0, "OB: %s: all BPs are busy/drained; no solution for step %s\n", kBySmall, id);
    addObReason(string("All BPs are busy and/or drained.\n"));
    return -1;
  }
  const bool reuse = reuse_on();
  cmObPartition* best = nullptr;
  bool stop = false;
  for (size_t b = 0; b < candidates.size() && !stop; ++b) {
    cmObBP* bp = candidates[b].first;
    const char* bp_id = bp->id.chars();
    dprintfx(D_FULLDEBUG, 0, "OB: %s: considering BP \"%s\"; steps virtual Q1=%d, Q2=%d, Q3=%d, Q4=%d\n", kBySmall,
             bp_id, obUseOverWindow(bp->quarters[0].stepsRunning), obUseOverWindow(bp->quarters[1].stepsRunning),
             obUseOverWindow(bp->quarters[2].stepsRunning), obUseOverWindow(bp->quarters[3].stepsRunning));
    // The state is tested here and not while ranking, so a base partition that is down still
    // counts as a candidate and does not lead to the message that they are busy or drained.
    if (bp->state != OB_BP_UP) {
      dprintfx(D_FULLDEBUG, 0, "OB: %s: BP \"%s\" is not UP (state=\"%s\")\n", kBySmall, bp_id, enum_to_string(bp->state));
      addObReason("BP \"%s\" is not UP (state = %s).\n", bp_id, enum_to_string(bp->state));
      continue;
    }
    // A request for 128 takes a whole quarter, so the tests below apply to its node cards
    // together. Quarters are tried in index order, without the ranking used for 32.
    if (size == 128) {
      for (int q = 0; q < 4 && !stop; ++q) {
        cmObQuarter& quarter = bp->quarters[q];
        const char* quarter_name = enum_to_string(static_cast<ob_quarter_t>(q));
        int io_nodes = 0;
        bool refused = false;
        for (cmObNodeCard* card : quarter.nodeCards) {
          if (card->state != OB_NODE_CARD_UP) {
            small_reason("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is not UP (state = %s).\n", card->id.chars(),
                         enum_to_string(card->quarter), bp_id, enum_to_string(card->state));
            // One node card that is not up rules out the whole quarter. For size 32 it would rule
            // out just that card.
            refused = true;
            break;
          }
          io_nodes += card->ioNodes;
        }
        if (refused) continue;
        // The I/O nodes are summed over the quarter, so one card that has them is enough for the
        // four.
        if (io_nodes == 0) {
          small_reason("Quarter \"%s\" of BP \"%s\" does not have a nodecard with > 0 io_nodes.\n", quarter_name, bp_id);
          continue;
        }
        // A quarter the control system reported with fewer than four node cards cannot hold 128.
        if (quarter.nodeCards.size() < 4) {
          small_reason("Quarter \"%s\" of BP \"%s\" has fewer than 4 nodecards.\n", quarter_name, bp_id);
          continue;
        }
        // A single step on one of its cards makes the quarter unusable, because the new partition
        // needs the whole of it.
        if (obUseOverWindow(quarter.stepsRunning) != 0) {
          addObReason("Quarter \"%s\" of BP \"%s\" is %s.\n", quarter_name, bp_id, use_text(quarter.stepsRunning));
          continue;
        }
        dprintfx(D_FULLDEBUG, 0, "OB: %s: Quarter \"%s\" of BP \"%s\" is available!\n", kBySmall, quarter_name, bp_id);
        std::vector<cmObNodeCard*> cards(quarter.nodeCards.begin(), quarter.nodeCards.begin() + 4);
        cmObPartition* current = small_candidate(model, bp, cards, connection, size, reuse);
        stop = evaluate_and_compare_orbis_solutions(current, best, kBySmall);
      }
      continue;
    }
    // Size 32: the quarters by their stepsRunning use over the window, largest first.
    std::vector<int> quarters;
    // Sorts the quarter numbers by insertion in the same way: uses 0, 2, 0, 1 for quarters 0 to 3
    // give the order 1, 3, 0, 2. Quarters already broken into are tried first, which tends to
    // leave whole ones for size 128.
    for (int q = 0; q < 4; ++q) {
      const int use = obUseOverWindow(bp->quarters[q].stepsRunning);
      auto at = std::find_if(quarters.begin(), quarters.end(),
                             [&](int other) { return obUseOverWindow(bp->quarters[other].stepsRunning) < use; });
      quarters.insert(at, q);
    }
    for (size_t q = 0; q < quarters.size() && !stop; ++q) {
      for (cmObNodeCard* card : bp->quarters[quarters[q]].nodeCards) {
        // The range loop has no condition of its own, so the end of the search has to be tested
        // inside it.
        if (stop) break;
        const char* card_id = card->id.chars();
        const char* quarter_name = enum_to_string(card->quarter);
        if (card->state != OB_NODE_CARD_UP) {
          small_reason("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is not UP (state = %s).\n", card_id, quarter_name,
                       bp_id, enum_to_string(card->state));
          continue;
        }
        // With a single card there is no neighbour to supply I/O nodes, so the card must have its
        // own.
        if (card->ioNodes <= 0) {
          small_reason("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" has no io_nodes.\n", card_id, quarter_name, bp_id);
          continue;
        }
        // For one card its own exclusive use counts; steps on other cards of the quarter do not
        // stand in the way.
        if (obUseOverWindow(card->exclusive) != 0) {
          addObReason("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is %s.\n", card_id, quarter_name, bp_id,
                      use_text(card->exclusive));
          continue;
        }
        dprintfx(D_FULLDEBUG, 0, "OB: %s: NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is available!\n", kBySmall,
                 card_id, quarter_name, bp_id);
        cmObPartition* current = small_candidate(model, bp, {card}, connection, size, reuse);
        stop = evaluate_and_compare_orbis_solutions(current, best, kBySmall);
      }
    }
  }
  if (best == nullptr) return -1;
  // The winner is completed here, once, instead of during the search for candidates that may be
  // thrown away.
  best->connection = connection;
  best->mode = rm_to_ObNodeMode_t(step->stepVars()->ob_node_mode);
  best->small = 1;
  best->setDefaultParameters();
  give_partition(placement, best);
  return 0;
}

namespace {

// The machine's valid rotations of the shape, as cmObMachine::addValidRotationsOf gives them, but
// without a reason for those that do not fit (for callers that do not hold the machine's lock).
void quiet_rotations_of(const cmObMachine* model, const Size3D& shape, std::vector<Size3D>& out) {
  // The six orders of the sides, of which repeated ones and those larger than the machine are
  // dropped. Shape 4x2x2 on a 4x4x2 machine leaves 4x2x2 and 2x4x2, because 2x2x4 is too deep.
  // Entries already in out count as present.
  const Size3D candidates[6] = {{shape.x, shape.y, shape.z}, {shape.x, shape.z, shape.y}, {shape.y, shape.z, shape.x},
                                {shape.y, shape.x, shape.z}, {shape.z, shape.x, shape.y}, {shape.z, shape.y, shape.x}};
  const Size3D& machine = model->machineSize;
  for (const Size3D& c : candidates) {
    bool present = std::any_of(out.begin(), out.end(),
                               [&](const Size3D& o) { return o.x == c.x && o.y == c.y && o.z == c.z; });
    if (!present && c.x <= machine.x && c.y <= machine.y && c.z <= machine.z) out.push_back(c);
  }
}

}  // namespace

// Tells whether a booted partition fits the step's request, leaving aside whether its resources
// are free; schedule_orbis_by_reusable_partition tests that separately. With quiet set the
// rotations are worked out without recording reasons.
int Hard::check_orbis_reusable_partition(cmStep* step, cmObPartition* partition, bool quiet) {
  const char caller[] = "check_orbis_reusable_partition";
  const char* id = step->id().chars();
  const char* name = partition->partition_id.chars();
  StepVars* vars = step->stepVars();
  if (!partition->isReusable()) {
    dprintfx(D_FULLDEBUG, 0, "OB: %s: partition \"%s\" is not reusable\n", caller, name);
    return -1;
  }
  const ob_connection_t connection = rm_to_ObConnection_t(vars->ob_connection);
  // PREFER_TORUS accepts either connection here. It is schedule_orbis that sets a large MESH
  // partition aside while it looks for TORUS.
  if (connection != OB_PREFER_TORUS && connection != partition->connection) {
    dprintfx(D_FULLDEBUG, 0, "OB: %s: partition \"%s\" conn %s different from req conn %s\n", caller, name,
             enum_to_string(partition->connection), enum_to_string(connection));
    return -1;
  }
  // A partition booted in another node mode cannot serve the step.
  const ob_node_mode_t mode = rm_to_ObNodeMode_t(vars->ob_node_mode);
  if (mode != partition->mode) {
    dprintfx(D_FULLDEBUG, 0, "OB: %s: partition \"%s\" mode %s different from req mode %s\n", caller, name,
             enum_to_string(partition->mode), enum_to_string(mode));
    return -1;
  }
  if (partition->isOnDrain()) return -1;
  cmObMachine* model = cm::thecm->ob_machine;
  const Size3D shape{vars->ob_shape[0], vars->ob_shape[1], vars->ob_shape[2]};
  // The rounding has to agree with schedule_orbis_by_size, or a step would be given a reused
  // partition of another size than a new one would have.
  if (vars->ob_size >= 1) {
    const int per_bp = bp_cnodes(model);
    const int volume = model->machineSize.x * model->machineSize.y * model->machineSize.z;
    const int requested = std::max(QmConfig::this_cluster->orbis_min_partition_size(), vars->ob_size);
    int allowed = 0;
    if (requested <= 32) {
      allowed = 32;
    } else if (requested <= 128) {
      allowed = 128;
    } else {
      allowed = per_bp > 0 ? static_cast<int>((static_cast<long long>(vars->ob_size) + per_bp - 1) / per_bp * per_bp) : 0;
    }
    const int bps = per_bp > 0 ? allowed / per_bp : 0;
    if (bps > volume || per_bp <= 0) {
      dprintfx(D_FULLDEBUG, 0,
               "OB: %s: step %s requests more c-nodes than this machine physically contains (step req %d, ob has %d)\n",
               caller, id, requested, volume * per_bp);
      return -1;
    }
    // A small size is compared as it is. From one base partition upwards the size of the first
    // stored shape counts instead; with no shape for that count it stays 0 and is refused against
    // a partition of positive size.
    int actual = allowed;
    if (bps > 0) {
      actual = 0;
      if (model->sizeToShapes != nullptr && !model->sizeToShapes[bps].empty()) {
        const Size3D& first = model->sizeToShapes[bps].front();
        actual = first.x * first.y * first.z * per_bp;
      }
    }
    dprintfx(D_FULLDEBUG, 0, "OB: %s: req_size=%d; actual_size=%d c-nodes\n", caller, vars->ob_size, actual);
    // The size must match exactly: a request for 512 does not take a reusable partition of 1024,
    // however idle it is.
    if (partition->size != actual) {
      dprintfx(D_FULLDEBUG, 0, "OB: %s: need %d; \"%s\" has %d c-nodes; can't use it.\n", caller, actual, name,
               partition->size);
      return -1;
    }
  } else if (shape.x >= 1) {
    const Size3D& own = partition->shape;
    dprintfx(D_FULLDEBUG, 0, "OB: %s: req_shape=%dx%dx%d BPs, rotate=%s; \"%s\" shape=%dx%dx%d\n", caller, shape.x,
             shape.y, shape.z, vars->ob_rotate ? "T" : "F", name, own.x, own.y, own.z);
    // The partition already exists in one orientation, so the question is whether the requested
    // shape, or with rotation one of its turned forms, equals it side by side.
    std::vector<Size3D> tried;
    if (vars->ob_rotate && quiet) {
      quiet_rotations_of(model, shape, tried);
    } else if (vars->ob_rotate) {
      model->addValidRotationsOf(shape, tried);
    } else {
      tried.push_back(shape);
    }
    bool fits = false;
    for (const Size3D& one : tried) {
      if (one.x == own.x && one.y == own.y && one.z == own.z) {
        fits = true;
        break;
      }
      dprintfx(D_FULLDEBUG, 0, "OB: %s: req_shape %dx%dx%d doesn't fit partition shape %dx%dx%d\n", caller, one.x, one.y,
               one.z, own.x, own.y, own.z);
    }
    if (!fits) {
      dprintfx(D_FULLDEBUG, 0, "OB: %s: no shape fits partition shape.\n", caller);
      return -1;
    }
  } else if (vars->ob_partition.length() > 0) {
    // schedule_orbis does not come here for a named partition, but the walk over the idle queue
    // does, and such a step must not claim a reusable one.
    dprintfx(D_FULLDEBUG, 0, "OB: %s: can't use reusable: step requests partition \"%s\" explicitly\n", caller,
             vars->ob_partition.chars());
    return -1;
  } else {
    dprintfx(D_ALWAYS, 0, "OB: ERROR in %s: step %s does not request to be scheduled by partition/size/shape\n", caller,
             id);
    return -1;
  }
  dprintfx(D_FULLDEBUG, 0, "OB: %s: step %s can use partition %s.\n", caller, id, name);
  return 0;
}

// Takes the first reusable partition that fits, in the order the table lists them, with no
// comparison of weights. The caller holds the locks of both the model and the table.
int Hard::schedule_orbis_by_reusable_partition(cmStep* step, Accumulator* placement) {
  const char caller[] = "schedule_orbis_by_reusable_partition";
  const char* id = step->id().chars();
  cmObMachine* model = cm::thecm->ob_machine;
  std::vector<cmObPartition*> reusable;
  cm::thecm->ob_part_manager->getReusablePartitions(reusable);
  dprintfx(D_FULLDEBUG, 0, "OB: %s: found %d total reusable partitions\n", caller, static_cast<int>(reusable.size()));
  if (reusable.empty()) return -1;
  model->initializeRequirementsOnResources(nullptr);
  for (cmObPartition* partition : reusable) {
    // Use over the window means that the partition is taken or promised to other work at some
    // point, so it is skipped although it is booted.
    const int exclusive_virt = obUseOverWindow(partition->exclusive_use);
    if (exclusive_virt != 0) {
      dprintfx(D_FULLDEBUG, 0, "OB: %s: step %s can not use reusable partition \"%s\" (exclusiveVirt=%d)\n", caller, id,
               partition->partition_id.chars(), exclusive_virt);
      continue;
    }
    if (check_orbis_reusable_partition(step, partition) != 0) continue;
    // The request fitted; this asks whether the components can be used. The last argument is true
    // here and false for a partition requested by name.
    if (model->test_schedule_with_requirements(step, partition, true) != 0) continue;
    placement->setPartition(partition);
    dprintfx(D_FULLDEBUG, 0, "OB: %s: step %s can use reusable partition \"%s\"\n", caller, id,
             partition->partition_id.chars());
    return 0;
  }
  return -1;
}

// Gives the reusable partitions weights from the idle queue: walking it in order, a torus step
// claims the first unclaimed partition that fits it, and earlier claims end with higher weights.
void Hard::preschedule_orbis_reusable_partitions(BTreeManager<cmStep, cmStep>& queue) {
  const char caller[] = "preschedule_orbis_reusable_partitions";
  cmObPartitionManager* table = cm::thecm->ob_part_manager;
  cmObMachine* model = cm::thecm->ob_machine;
  std::vector<cmObPartition*> reusable;
  TracedLock::lock_read(table->table_lock, kPartLock, caller);
  table->getReusablePartitions(reusable);
  // The table's lock is released before the partitions are used, so references keep the objects
  // alive until the end of the method.
  for (cmObPartition* partition : reusable) partition->get_ref(nullptr);
  TracedLock::unlock(table->table_lock, kPartLock, caller);
  dprintfx(D_FULLDEBUG, 0, "OB: Reusable partition count = %d\n", static_cast<int>(reusable.size()));
  if (reusable.empty()) return;
  // Weight 2 means unclaimed. Claims count upwards from 3, which is why last starts at 2 and is
  // raised before it is stored.
  for (cmObPartition* partition : reusable) partition->reuse_weight = 2;
  int last = 2;
  {
    TracedLock hold(queue, "idle_queue.lock", caller, TracedLock::READ);
    BTreeManager<cmStep, cmStep>::Path path(0, 5);
    for (auto* step = static_cast<cmStep*>(queue.tree_path.locate_first(path)); step != nullptr;
         step = static_cast<cmStep*>(queue.tree_path.locate_next(path))) {
      if (step->mode != Step::ORBIS) continue;
      StepLockGuard lock(step, StepLockGuard::WRITE, caller);
      dprintfx(D_FULLDEBUG, 0, "OB: preschedule_orbis_reusable_partitions: step = %s\n", step->id().chars());
      // The start path changes partitions under the table's lock: the fit tests hold it for
      // reading (never with the machine's lock) and record no reasons.
      TracedLock::lock_read(table->table_lock, kPartLock, caller);
      for (cmObPartition* partition : reusable) {
        // The weight test comes first and spares the costlier fit test for partitions that are
        // claimed. After a match the inner loop ends, so a step claims one partition at most.
        if (partition->reuse_weight != 2 || check_orbis_reusable_partition(step, partition, true) != 0) continue;
        partition->reuse_weight = ++last;
        break;
      }
      TracedLock::unlock(table->table_lock, kPartLock, caller);
    }
  }
  // The weights are passed on to the components under the model's lock, taken now that the queue,
  // step and table locks have been released.
  model->contextLock();
  for (size_t i = 0; i < reusable.size(); ++i) {
    cmObPartition* partition = reusable[i];
    // Turns the order of the claims round. Three claims give 3, 4, 5 and last = 5, so the new
    // weights are 5, 4, 3: the partition for the step nearest the head of the queue gets the
    // highest. Unclaimed ones keep 2.
    if (partition->reuse_weight > 2) partition->reuse_weight = last + 3 - partition->reuse_weight;
    partition->update_reuse_weights();
    dprintfx(D_FULLDEBUG, 0, "OB: [%d] reuseWeight of partition %s is %d\n", static_cast<int>(i),
             partition->partition_id.chars(), partition->reuse_weight);
  }
  model->contextUnLock();
  for (cmObPartition* partition : reusable) partition->rel_ref(nullptr);
}

// Adds the resources of the reusable partitions to the virtual resources when free is true and
// takes them off when it is false. It does nothing unless the torus is active and reuse is on.
void Hard::bookOrbisReusablePartitions(BTreeManager<cmStep, cmStep>& queue, bool free) {
  const char caller[] = "virtual void Hard::do_dispatching()";
  QmCluster* cluster = QmConfig::this_cluster;
  cm* central = cm::thecm;
  if (cluster == nullptr || !cluster->obSupported() || !cluster->obActive() || cluster->orbis_reuse_partitions() == 0 ||
      central == nullptr || central->ob_machine == nullptr || central->ob_part_manager == nullptr) {
    return;
  }
  // The weighing comes before the locks below because it takes the queue's, steps', table's and
  // model's locks itself. It is not repeated when the resources are taken back.
  if (free) preschedule_orbis_reusable_partitions(queue);
  cmObMachine* model = central->ob_machine;
  cmObPartitionManager* table = central->ob_part_manager;
  model->contextLock();
  TracedLock::lock_read(table->table_lock, kPartLock, caller);
  if (free) {
    table->increaseVirtualByReusablePartitions();
  } else {
    table->decreaseVirtualByReusablePartitions();
  }
  TracedLock::unlock(table->table_lock, kPartLock, caller);
  model->contextUnLock();
}
