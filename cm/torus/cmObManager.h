// cmObManager: the central manager's side of the torus machine's control system. It reads the
// whole machine (loadResources: one rm_get_OBX, then the first fill of a model or its refresh,
// wiped and filled again when the control system reports another machine) and keeps the counts of
// torus steps in the queues.
//
// The manager holds no model: every operation is handed the one it works on, whose holder holds
// the model's lock ("ob_machine.lock" or "ob_query_machine.lock") for writing. The counts have
// their own lock ("ob_job_count_lock"); "ob_manager.lock" guards the job tables.
#ifndef QM_CM_CMOBMANAGER_H
#define QM_CM_CMOBMANAGER_H

#include "cmObMachine.h"
#include "qm/ObManager.h"
#include "qm/Semaphore.h"
#include "util/Hashtable.h"

class cmObPartitionManager;
class cmStep;

class cmObManager : public ObManager {
 public:
  cmObManager() = default;

  // Loads the library first while the machine is not active. 0; 1 a failed read (rm_get_OBX
  // failing also clears the active flag) or a failed release of the handle; 2 not supported;
  // 3 the library cannot be loaded; otherwise the fill's or refresh's result. A fill that fails
  // leaves the model wiped, so that the next call fills it from the start.
  int loadResources(cmObMachine* model, int mode);
  // The first fill of an empty model, followed by its refresh.
  int initResources(rm_OBX_t* handle, cmObMachine* model, int mode);
  int updateResources(rm_OBX_t* handle, cmObMachine* model, int mode);
  // Releases the handle: 0, or 1 with an error line.
  int free_OB(rm_OBX_t* handle);
  int wipeResources(cmObMachine* model);
  int cleanPartitionData(cmObMachine* model) const { return model->cleanPartitionData(); }
  // Rebuilds the drain marks (drainTable and each base partition's drained flag) from the file
  // QM_BP_DRAIN_FILE names, one base-partition id per line exactly as written: 0 read to the end
  // (or to a line longer than 254 characters), -1 the variable unset or the file not opened (no
  // base partition stays drained).
  int readBPDrainFile(cmObMachine* model) const;
  // The debug line of KPNS_SERVER_IP's value ("<NULL>" when it is not set).
  static void logKpnsServerIp();

  // Rebuilds the job table (job name to number) and the partition-job table (partition id to the
  // name of the job on it) from the control system: 0, or 1 with both tables kept as they were.
  // The caller holds "ob_manager.lock" for writing.
  int loadJobs();
  // The table's setupPartitionData with this manager's job tables.
  int setupPartitionData(cmObPartitionManager* table);
  // Lookups; the pointers stay valid until the next loadJobs. Under "ob_manager.lock".
  int* jobToDbJob(const string& name);
  string* partitionToJob(const string& partition_id);
  // The step's partition state, control-system job number and job state from the control system
  // (job state 12 when no job of the step's name runs). The caller holds the step's lock and
  // "ob_manager.lock" for writing.
  void getObJobStatus(cmStep* step);
  // The lock the job tables' users take ("ob_manager.lock").
  Semaphore& managerLock() { return manager_lock_; }

  // A torus step entered the queues in the state it has now: it counts in the total unless it is
  // still to be removed from the queues' view (state 14), and as running in a running state. The
  // step remembers how it was counted, and decrementObJobCounts undoes exactly that.
  void incrementObJobCounts(cmStep* step);
  void decrementObJobCounts(cmStep* step);
  void getObJobCounts(int& total, int& running);

 private:
  Semaphore manager_lock_{1, 0};  // "ob_manager.lock": the job tables
  Hashtable<string, int> job_table_{19, 0.75f};
  Hashtable<string, string> partition_job_table_{19, 0.75f};
  int total_ob_steps_ = 0;
  int running_ob_steps_ = 0;
  Semaphore job_count_lock_{1, 0};
};

#endif
