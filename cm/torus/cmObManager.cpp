// Reading the torus machine from its control system, and the torus step counts.
#include "cmObManager.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <utility>
#include <vector>

#include "cmObPartitionManager.h"
#include "cmStep.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/Log.h"
#include "qm/TracedLock.h"

namespace {

const char kReadBPDrainFile[] = "int cmObManager::readBPDrainFile(cmObMachine*) const";
// A drain-file line holds at most this many characters.
constexpr size_t kDrainLineMax = 254;

// Whether the line is empty, blank, or a comment (its first character other than a blank or tab
// is "#").
bool skipped_drain_line(const char* line) {
  while (*line == ' ' || *line == '\t') ++line;
  return *line == '\0' || *line == '#';
}

}  // namespace

void cmObManager::logKpnsServerIp() {
  const char* value = getenv("KPNS_SERVER_IP");
  dprintfx(D_FULLDEBUG, 0, "OB: KPNS_SERVER_IP=%s\n", value != nullptr ? value : "<NULL>");
}

// The table and the flags are cleared before the file is looked for, so a BP taken off the list
// becomes usable again at the next read. Without the variable or a readable file no BP is drained
// and the result is -1.
int cmObManager::readBPDrainFile(cmObMachine* model) const {
  const char* path = getenv("QM_BP_DRAIN_FILE");
  model->drainTable.clear();
  dprintfx(D_FULLDEBUG, 0, "QM_OB_DRAIN_FILE=%s\n", path != nullptr ? path : "<NULL>");
  UiListCursor cursor = nullptr;
  for (ObBP* bp = model->bpList.next(cursor); bp != nullptr; bp = model->bpList.next(cursor)) {
    static_cast<cmObBP*>(bp)->drained = false;
  }
  if (path == nullptr) {
    dprintfx(D_FULLDEBUG, 0, "%s: Environment variable, QM_BP_DRAIN_FILE, is not set\n", "readBPDrainFile");
    return -1;
  }
  FILE* file = fopen(path, "r");
  if (file == nullptr) {
    // Saved at once, because later calls may overwrite errno.
    int error = errno;
    dprintfx(D_ALWAYS, 0, "ERROR in %s: Cannot open drain bp file, %s. errno=%d [%s]\n", kReadBPDrainFile, path, error,
             strerror(error));
    return -1;
  }
  // Room for the longest line, its newline and the end mark: a longer line fills the buffer
  // without its newline, and ends the reading.
  char line[kDrainLineMax + 2];
  while (fgets(line, sizeof line, file) != nullptr) {
    size_t length = strlen(line);
    if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
    // A line of 254 characters and its newline just fit the 255 that fgets can store here. A
    // longer one arrives as 255 characters without a newline and stops the loop; the BPs drained
    // up to then stay drained, and the result is still 0.
    if (length > kDrainLineMax) break;
    if (skipped_drain_line(line)) continue;
    // The line is looked up as it stands, so blanks before or after an id are part of the name
    // searched for.
    cmObBP** bp = model->bpTable.find(string(line));
    if (bp == nullptr) {
      dprintfx(D_ALWAYS, 0, "OB: ERROR in %s: BP \"%s\" listed in drain file %s is not a valid BP\n", kReadBPDrainFile,
               line, path);
      continue;
    }
    model->drainTable.insert((*bp)->id, *bp);
    (*bp)->drained = true;
    dprintfx(D_FULLDEBUG, 0, "OB: %s: BP \"%s\" added to drain list\n", "readBPDrainFile", line);
  }
  fclose(file);
  return 0;
}

// One load brings the libraries up if needed, reads the machine once and fills the model from that
// handle: a full initialisation the first time, an update afterwards. From a successful read on,
// the paths lead through free_OB.
int cmObManager::loadResources(cmObMachine* model, int mode) {
  dprintfx(D_FULLDEBUG, 0, "OB: cmObManager::loadResources() start\n");
  QmCluster* cluster = QmConfig::this_cluster;
  if (cluster == nullptr || !cluster->obSupported()) {
    dprintfx(D_FULLDEBUG, 0, "OB: cmObManager::loadResources() - exiting since obSupported() returns false\n");
    return NOT_SUPPORTED;
  }
  if (!cluster->obActive()) {
    dprintfx(D_FULLDEBUG, 0, "OB: cmObManager::loadResources() - Orbis is not active\n");
    if (initializeOb(model) != 0) return LOAD_FAILED;
    dprintfx(D_FULLDEBUG, 0, "OB: cmObManager::loadResources() - successfully loaded Orbis libraries\n");
  }
  rm_OBX_t* handle = nullptr;
  int rc = rm_get_OBX(&handle);
  if (rc != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR - rm_get_OBX failed (rc=%d)\n", rc);
    // The handle starts as null, so a value here means the failed read left something to release.
    if (handle != nullptr) free_OB(handle);
    // Marks the connection as down, so that the next load goes through initializeOb again.
    cluster->setObActive(false);
    return ERROR;
  }
  dprintfx(D_NEGOTIATE, 0, "OB: BRIDGE API - read of OB/X data from DB completed. Now populating CM data.\n");
  if (!model->resourcesInitialized) {
    dprintfx(D_NEGOTIATE, 0, "OB: cmObManager::loadResources() - resources not initialized; invoking initResources()\n");
    rc = initResources(handle, model, mode);
  } else {
    rc = updateResources(handle, model, mode);
    // The data read describes a different machine, so the old model is emptied and built anew. The
    // same handle serves for this, without a second read.
    if (rc == OTHER_MACHINE) {
      dprintfx(D_ALWAYS, 0,
               "OB: cmObManager::loadResources() - resources have changed. Must wipe old info and re-init!\n");
      wipeResources(model);
      rc = initResources(handle, model, mode);
    }
  }
  // A fill that failed part way would stop every later fill at its first check: start afresh.
  if (rc != 0 && !model->resourcesInitialized) wipeResources(model);
  // A failed release is reported as ERROR even when the fill went well, and it replaces the fill's
  // own code.
  if (free_OB(handle) != 0) return ERROR;
  if (rc == 0) dprintfx(D_FULLDEBUG, 0, "OB: cmObManager::loadResources() - end successfully\n");
  return rc;
}

int cmObManager::initResources(rm_OBX_t* handle, cmObMachine* model, int mode) {
  dprintfx(D_ALWAYS, 0, "OB: cmObManager::initResources() - starting initialization of OB resources\n");
  logKpnsServerIp();
  int rc = model->initResources(handle, mode);
  if (rc != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR initializing OB Machine resources (rc=%d)\n", rc);
    return rc;
  }
  // The first fill ends with a regular update from the same handle, and a failure of either half
  // is returned to loadResources, which decides about wiping.
  rc = updateResources(handle, model, mode);
  if (rc != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR updating OB Machine resources (rc=%d)\n", rc);
    return rc;
  }
  dprintfx(D_ALWAYS, 0,
           "OB: cmObManager::initResources() - initialization of OB resources completed successfully\n");
  return 0;
}

// The model's code is passed on unchanged, because loadResources must be able to recognise
// OTHER_MACHINE in it.
int cmObManager::updateResources(rm_OBX_t* handle, cmObMachine* model, int mode) {
  dprintfx(D_FULLDEBUG, 0, "OB: cmObManager::updateResources() - start\n");
  int rc = model->updateResources(handle, mode);
  if (rc != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR updating OB Machine resources (rc=%d)\n", rc);
  } else {
    dprintfx(D_FULLDEBUG, 0, "OB: cmObManager::updateResources() - end successfully\n");
  }
  return rc;
}

int cmObManager::free_OB(rm_OBX_t* handle) {
  int rc = rm_free_OBX(handle);
  if (rc != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR - rm_free_OBX failed (rc=%d)\n", rc);
    return ERROR;
  }
  return OK;
}

int cmObManager::wipeResources(cmObMachine* model) {
  const char* fn = "ObManager::return_codes cmObManager::wipeResources(cmObMachine*)";
  dprintfx(D_ALWAYS, 0, "OB: %s: wipeResources() start\n", fn);
  model->wipeResources();
  dprintfx(D_ALWAYS, 0, "OB: %s: wipeResources() end\n", fn);
  return 0;
}

// What was counted is noted on the step itself, so that decrementObJobCounts takes back exactly
// that, whatever state the step has reached by then. A step in state 3 or 7 raises both counters,
// one in state 14 neither, others the total alone. A counted step that changes state must be taken
// out and entered again for the running count to follow.
void cmObManager::incrementObJobCounts(cmStep* step) {
  const char* fn = "void cmObManager::incrementObJobCounts(int)";
  TracedLock::lock_write(job_count_lock_, "ob_job_count_lock", fn);
  // A step counted already (entered twice without leaving) is counted once.
  if (!step->ob_counted_total && !step->ob_counted_running) {
    const int state = step->state;
    step->ob_counted_total = state != 14;
    step->ob_counted_running = state == 3 || state == 7;
    if (step->ob_counted_total) ++total_ob_steps_;
    if (step->ob_counted_running) ++running_ob_steps_;
  }
  TracedLock::unlock(job_count_lock_, "ob_job_count_lock", fn);
}

// Goes by the flags and not by the step's present state. Clearing them makes a second call for the
// same step change nothing.
void cmObManager::decrementObJobCounts(cmStep* step) {
  const char* fn = "void cmObManager::decrementObJobCounts(int)";
  TracedLock::lock_write(job_count_lock_, "ob_job_count_lock", fn);
  if (step->ob_counted_total) --total_ob_steps_;
  if (step->ob_counted_running) --running_ob_steps_;
  step->ob_counted_total = false;
  step->ob_counted_running = false;
  TracedLock::unlock(job_count_lock_, "ob_job_count_lock", fn);
}

// Both counters are read under one lock, so they belong to the same moment.
void cmObManager::getObJobCounts(int& total, int& running) {
  const char* fn = "void cmObManager::getObJobCounts(int&, int&)";
  TracedLock::lock_read(job_count_lock_, "ob_job_count_lock", fn);
  total = total_ob_steps_;
  running = running_ob_steps_;
  TracedLock::unlock(job_count_lock_, "ob_job_count_lock", fn);
}

namespace {

const char kLoadJobs[] = "ObManager::return_codes cmObManager::loadJobs()";
const char kGetObJobStatus[] = "void cmObManager::getObJobStatus(cmStep*)";

}  // namespace

// Returns OK with both tables replaced, or ERROR with both as they were. An empty job list is a
// success and leaves the tables empty.
int cmObManager::loadJobs() {
  rm_job_list_t* list = nullptr;
  if (rm_get_jobs(0xfff, &list) != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR in %s: Unable to read job list data from database (rm_get_jobs)\n", kLoadJobs);
    return ERROR;
  }
  // Read aside and put in place only when every job was read: half tables would make busy
  // partitions look free of jobs, and so reusable.
  std::vector<std::pair<string, int>> jobs;
  std::vector<std::pair<string, string>> partition_jobs;
  int count = 0;
  int sum = rm_get_data(list, RM_JOB_LIST_COUNT, &count);
  for (int i = 0; sum == 0 && i < count; ++i) {
    rm_job_t* job = nullptr;
    sum += rm_get_data(list, i == 0 ? RM_JOB_LIST_FIRST : RM_JOB_LIST_NEXT, &job);
    // Null from the start, because the error path frees both even when they were not read; free
    // accepts null.
    char* name = nullptr;
    char* partition = nullptr;
    int number = 0;
    int rm_state = 0;
    if (sum == 0) {
      sum += rm_get_data(job, RM_JOB_NAME, &name);
      sum += rm_get_data(job, RM_JOB_PARTITION_ID, &partition);
      sum += rm_get_data(job, RM_JOB_NUMBER, &number);
      sum += rm_get_data(job, RM_JOB_STATE, &rm_state);
    }
    if (sum != 0) {
      dprintfx(D_ALWAYS, 0, "OB: ERROR in %s: Unable to read job info from queried data (rm_get_data)\n", kLoadJobs);
      free(name);
      free(partition);
      rm_free_job_list(list);
      return ERROR;
    }
    const string job_name(name != nullptr ? name : "");
    const string partition_id(partition != nullptr ? partition : "");
    dprintfx(D_FULLDEBUG, 0, "OB: loadJobs: DBJobID=\"%d\" JobID=\"%s\" JobState=%d PartitionID=\"%s\"\n", number,
             job_name.chars(), rm_state, partition_id.chars());
    jobs.emplace_back(job_name, number);
    // A partition is tied to a job unless the job is in state 0, 3 or 5. Such a job still enters
    // the job table, so its number can be found.
    if (partition_id.length() > 0 && rm_state != 0 && rm_state != 3 && rm_state != 5) {
      partition_jobs.emplace_back(partition_id, job_name);
    }
    free(name);
    free(partition);
  }
  // Reached with an error only when the count itself could not be read, as errors within the loop
  // return there.
  if (sum != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR in %s: Unable to read job info from queried data (rm_get_data)\n", kLoadJobs);
    rm_free_job_list(list);
    return ERROR;
  }
  job_table_.clear();
  partition_job_table_.clear();
  for (const auto& [name, number] : jobs) job_table_.insert(name, number);
  for (const auto& [partition_id, name] : partition_jobs) partition_job_table_.insert(partition_id, name);
  dprintfx(D_NEGOTIATE, 0, "OB: loadJobs() retrieved %d jobs total.\n", count);
  rm_free_job_list(list);
  return OK;
}

// Null when the last loadJobs did not list the name. loadJobs clears the table, so the pointer
// should not be kept across a reload.
int* cmObManager::jobToDbJob(const string& name) { return job_table_.find(name); }

int cmObManager::setupPartitionData(cmObPartitionManager* table) { return table->setupPartitionData(this); }

// Null when the last successful loadJobs tied no job to the partition; the answer is as old as
// that read.
string* cmObManager::partitionToJob(const string& partition_id) { return partition_job_table_.find(partition_id); }

// Refreshes the partition state, job state and job number on the step. A step without a partition
// id, or whose partition cannot be read, is left as it was.
void cmObManager::getObJobStatus(cmStep* step) {
  if (step->ob_partition_id.length() == 0) return;
  rm_partition_t* partition = nullptr;
  if (rm_get_partition(step->ob_partition_id.chars(), &partition) != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR in %s: Unable to read partition data from database (rm_get_partition %s)\n",
             kGetObJobStatus, step->ob_partition_id.chars());
    return;
  }
  int rm_state = 0;
  if (rm_get_data(partition, RM_PARTITION_STATE, &rm_state) == 0) {
    step->ob_partition_state = rm_to_ObPartitionState_t(rm_state);
  }
  rm_free_partition(partition);
  // Stands as the result if the job is not found or cannot be read below; only a successful read
  // replaces it.
  step->ob_job_state = 12;
  // The table in memory is asked first, and the job list is reloaded once if the name is missing.
  // If that reload fails, the old table remains and the second lookup finds nothing either.
  int* number = jobToDbJob(step->id());
  if (number == nullptr) {
    loadJobs();
    number = jobToDbJob(step->id());
  }
  if (number == nullptr) {
    dprintfx(D_NEGOTIATE, 0, "OB: getObJobStatus(): Job %s not found in database.\n", step->id().chars());
    return;
  }
  step->ob_job_number = *number;
  rm_job_t* job = nullptr;
  // The table holds only the number, so the job itself is read afresh to get its present state.
  if (rm_get_job(step->ob_job_number, &job) != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR in %s: Unable to read job data from database (rm_get_job %d)\n", kGetObJobStatus,
             step->ob_job_number);
    return;
  }
  int job_state = 0;
  if (rm_get_data(job, RM_JOB_STATE, &job_state) == 0) step->ob_job_state = rm_to_ObJobState_t(job_state);
  rm_free_job(job);
}
