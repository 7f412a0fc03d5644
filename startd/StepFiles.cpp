// A step's status and usage files: the records the daemon writes and reads back, the rebuild of a
// step from its status file, and the three ways a step lets go of its files.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Startd.h"
#include "StartdLocks.h"
#include "StartdMachine.h"
#include "StartdStep.h"
#include "qm/Credential.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Status.h"
#include "qm/StatusFile.h"
#include "qm/StepVars.h"
#include "qm/UsageFile.h"

namespace {

constexpr unsigned kUnknownOwner = 0xffffffffu;

// The user name of the uid from the password database, or the empty string.
string user_name_of(int uid) {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[1024];
  if (uid < 0 || getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return string();
  }
  return string(found->pw_name);
}

// Moves the file into the terminated directory: the same name there.
void move_into_terminated(const string& path, const string& terminated) {
  // A daemon object that has not scanned its execute directory yet has no terminated directory.
  if (terminated.length() == 0) {
    dprintfx(D_ALWAYS, 0, "No terminated directory is known; %s stays where it is.\n", path.chars());
    return;
  }
  const char* slash = strrchr(path.chars(), '/');
  string target = terminated + "/" + (slash != nullptr ? slash + 1 : path.chars());
  int renamed;
  int error;
  {
    // Only the two paths are read; the step's lock stays held (the removal of its directory gave
    // up the control lock before, too).
    ControlReleased moving;
    renamed = rename(path.chars(), target.chars());
    error = errno;
  }
  if (renamed != 0) {
    dprintfx(D_ALWAYS, 0, "Unable to rename %s to %s, errno = %d.\n", path.chars(), target.chars(), error);
  }
}

// A record that only some starters write (the checkpoint records: there is no checkpoint software
// on this platform) or that exists only once a starter ran (its pid and start time): a missing one leaves the
// field as it is; an unreadable file still fails the restore.
template <class T>
int restore_optional(StatusFile& file, int code, T& value) {
  int rc = file.restore(code, value);
  return rc == StatusFile::RECORD_MISSING ? 0 : rc;
}

}  // namespace

UsageFile* StartdStep::usageFile() const { return dispatchUsage != nullptr ? dispatchUsage->usageFile() : nullptr; }

int StartdStep::saveToFile() {
  if (statusFile == nullptr) return StatusFile::SAVE_FAILED;
  StatusFile& file = *statusFile;
  string schedd_host = job() != nullptr ? job()->scheddHost() : string();
  int rc = 0;
  if ((rc = file.save(StatusFile::CLASS_NAME, className)) == StatusFile::SAVE_FAILED) return rc;
  if ((rc = file.save(StatusFile::SCHEDD_HOST, schedd_host)) == StatusFile::SAVE_FAILED) return rc;
  if ((rc = file.save(StatusFile::OWNER_UID, ownerUid)) == StatusFile::SAVE_FAILED) return rc;
  if ((rc = file.save(StatusFile::CPU_SOFT_LIMIT, cpuSoftLimit)) == StatusFile::SAVE_FAILED) return rc;
  if ((rc = file.save(StatusFile::CPU_HARD_LIMIT, cpuHardLimit)) == StatusFile::SAVE_FAILED) return rc;
  if ((rc = file.save(StatusFile::INITIATOR_COUNT, initiatorCount)) == StatusFile::SAVE_FAILED) return rc;
  if ((rc = file.save(StatusFile::JOB_KEY, job_key)) == StatusFile::SAVE_FAILED) return rc;
  if ((rc = file.save(StatusFile::DISPATCH_TIME, dispatch_time)) == StatusFile::SAVE_FAILED) return rc;
  // The wall-clock limits, so that a step rebuilt after a restart times them on.
  LimitPair wall_clock;
  if (StepVars* vars = stepVars()) wall_clock = vars->wall_clock_limit;
  if ((rc = file.save(StatusFile::HARD_WALL_CLOCK_LIMIT, wall_clock.hard)) == StatusFile::SAVE_FAILED) return rc;
  if ((rc = file.save(StatusFile::SOFT_WALL_CLOCK_LIMIT, wall_clock.soft)) == StatusFile::SAVE_FAILED) return rc;
  return file.save(StatusFile::PRIMARY_NODE, isPrimaryNode());
}

int StartdStep::restoreFromFile() {
  if (statusFile == nullptr || status == nullptr) return StatusFile::FILE_UNREADABLE;
  StatusFile& file = *statusFile;
  int rc = status->restoreStatus();
  if (rc != 0) return rc;
  if ((rc = file.restore(StatusFile::CLASS_NAME, className)) != 0) return rc;
  string schedd_host;
  if ((rc = file.restore(StatusFile::SCHEDD_HOST, schedd_host)) != 0) return rc;
  if (job() != nullptr) job()->setScheddHost(schedd_host);
  if ((rc = file.restore(StatusFile::OWNER_UID, ownerUid)) != 0) return rc;
  ownerName = user_name_of(ownerUid);
  if ((rc = file.restore(StatusFile::CPU_HARD_LIMIT, cpuHardLimit)) != 0) return rc;
  if ((rc = file.restore(StatusFile::CPU_SOFT_LIMIT, cpuSoftLimit)) != 0) return rc;
  if ((rc = restore_optional(file, StatusFile::STARTER_PID, starterPid)) != 0) return rc;
  if ((rc = file.restore(StatusFile::INITIATOR_COUNT, initiatorCount)) != 0) return rc;
  job_key = -1;
  if ((rc = file.restore(StatusFile::JOB_KEY, job_key)) != 0) return rc;
  dispatch_time = 0;
  if ((rc = file.restore(StatusFile::DISPATCH_TIME, dispatch_time)) != 0) return rc;
  if ((rc = restore_optional(file, StatusFile::CKPT_IN_PROGRESS, ckpt_in_progress)) != 0) return rc;
  if ((rc = restore_optional(file, StatusFile::CKPT_START_TIME, ckpt_start_time)) != 0) return rc;
  if ((rc = restore_optional(file, StatusFile::CKPT_END_VALUE, ckptEndValue)) != 0) return rc;
  if ((rc = restore_optional(file, StatusFile::CKPT_RETURN_CODE, ckptReturnCode)) != 0) return rc;
  // Files of an earlier edition have no wall-clock records: the limits stay unset.
  if (StepVars* vars = stepVars()) {
    if ((rc = restore_optional(file, StatusFile::HARD_WALL_CLOCK_LIMIT, vars->wall_clock_limit.hard)) != 0) return rc;
    if ((rc = restore_optional(file, StatusFile::SOFT_WALL_CLOCK_LIMIT, vars->wall_clock_limit.soft)) != 0) return rc;
  }
  if ((rc = restore_optional(file, StatusFile::START_TIME, startTime)) != 0) return rc;
  return file.restore(StatusFile::PRIMARY_NODE, primaryNode);
}

int StartdStep::reconstruct(const char* statusFileName, const char* directory) {
  const char* signature = "int StartdStep::reconstruct(char*, char*)";
  Startd* daemon = Startd::theStartd;
  StartdMachine* machine = daemon != nullptr ? daemon->startdMachine() : nullptr;
  delete statusFile;
  statusFile = new StatusFile(string(statusFileName));
  string host;
  int cluster = 0, step_number = 0;
  if (statusFile->stepIdParts(host, cluster, step_number) != 0) {
    dprintfx(D_ALWAYS, 0, "%s: %s does not name a step's status file.\n", signature, statusFileName);
    return 0;
  }
  if (machine != nullptr) addMachine(machine);

  setNumber(step_number);
  auto* steps = new StepList;
  steps->addStep(this);
  auto* owner = new Job;
  owner->setNumber(cluster);
  // The step id holds the schedd's host; record 107 confirms it when the records are read.
  owner->setScheddHost(host);
  owner->setName(host + "." + string(std::to_string(cluster).c_str()));
  owner->setSteps(steps);
  stepVars(new StepVars);

  holdDispatchUsage(signature, string(directory));
  dispatchUsage->usageFile()->fileRead(*dispatchUsage);

  status = machine != nullptr ? machineStatus(machine) : nullptr;
  if (status == nullptr) {
    const char* this_machine = machine != nullptr ? machine->name().chars() : "";
    UiListCursor cursor = nullptr;
    if (QmMachine* first = getFirstMachine(cursor)) {
      dprintfx(D_ALWAYS, 0,
               "%s:Reconstruct failed to retrieve machine status for file %s, dir %s, machine %s. Wrong machine "
               "\"%s\" was found in job.\n",
               signature, statusFileName, directory, this_machine, first->name().chars());
    } else {
      dprintfx(D_ALWAYS, 0,
               "%s:Reconstruct failed to retrieve machine status for file %s, dir %s, machine %s. No machine found "
               "in the job.\n",
               signature, statusFileName, directory, this_machine);
    }
    return 0;
  }
  status->setStatusFile(statusFile);
  status->dispatchUsage(dispatchUsage);
  if (restoreFromFile() != 0) return 0;
  owner->credential()->uid = ownerUid;
  owner->credential()->user_name = ownerName;
  return 1;
}

int StartdStep::alreadyTerminated() {
  Startd* daemon = Startd::theStartd;
  if (daemon == nullptr) return 0;
  StatusFile ended(daemon->terminatedDir, id());
  int recorded = 0;
  if (!ended.fileExists() || ended.restore(StatusFile::DISPATCH_TIME, recorded) != 0) return 0;
  return recorded == dispatch_time;
}

void StartdStep::failedRecovery() {
  const char* signature = "void StartdStep::failedRecovery()";
  {
    StepLockGuard locked(this, StepLockGuard::WRITE, signature);
    if (status != nullptr) status->state(Status::VACATED);
    if (statusFile != nullptr) {
      statusFile->save(StatusFile::RECOVERY_FAILURE_TEXT,
                       string("Startd could not read Job Status File or reach the Starter."));
    }
  }
  // The status goes to the schedd under the status lock.
  statusLockWrite(signature);
  processStatus();
  statusUnlock(signature);
  if (Startd* daemon = Startd::theStartd) daemon->wakePollUnlessHeld();
}

void StartdStep::move_files() {
  Startd* daemon = Startd::theStartd;
  string terminated = daemon != nullptr ? daemon->terminatedDir : string();
  if (statusFile != nullptr) {
    if (statusFile->fileExists()) move_into_terminated(statusFile->fileName(), terminated);
    if (status != nullptr && status->statusFile() == statusFile) status->setStatusFile(nullptr);
    delete statusFile;
    statusFile = nullptr;
  }
  if (UsageFile* usage = usageFile()) {
    if (usage->fileExists()) move_into_terminated(usage->fileName(), terminated);
    dispatchUsage->setUsageFile(nullptr);
    delete usage;
  }
}

void StartdStep::delete_files() {
  if (statusFile != nullptr) {
    if (statusFile->fileExists()) statusFile->remove();
    if (status != nullptr && status->statusFile() == statusFile) status->setStatusFile(nullptr);
    delete statusFile;
    statusFile = nullptr;
  }
  if (UsageFile* usage = usageFile()) {
    if (usage->fileExists()) usage->remove();
    dispatchUsage->setUsageFile(nullptr);
    delete usage;
  }
}

void StartdStep::detachFiles() {
  if (status != nullptr && status->statusFile() == statusFile) status->setStatusFile(nullptr);
  delete statusFile;
  statusFile = nullptr;
  if (UsageFile* usage = usageFile()) {
    dispatchUsage->setUsageFile(nullptr);
    delete usage;
  }
}

void StartdStep::cleanup_dir(unsigned uid) {
  Startd* daemon = Startd::theStartd;
  if (daemon == nullptr) return;
  StepVars* vars = stepVars();
  // The owner is the step's, never one read from the path: a checkpoint directory is the user's.
  unsigned owner = uid != kUnknownOwner ? uid : (ownerUid >= 0 ? static_cast<unsigned>(ownerUid) : kUnknownOwner);
  string parent;
  if (vars != nullptr && vars->checkpoint == StepVars::CHECKPOINT_NO) {
    parent = daemon->executeDir();
  } else if (vars != nullptr && vars->ckpt_execute_dir.length() > 0) {
    parent = vars->ckpt_execute_dir;
  }
  if (parent.length() > 0 && (mode == SERIAL || mode == ORBIS || isPrimaryNode())) {
    // No checkpoint software exists on this platform, so a checkpoint directory is never kept
    // for it.
    string directory = parent + "/" + id();
    if (StatusFile::isSafeStepId(id().chars())) daemon->cleanup_dir(directory.chars(), owner);
  }
  if (starterPid > 0) daemon->clean_starter_log(starterPid);
}
