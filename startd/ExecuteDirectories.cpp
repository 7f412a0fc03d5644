// The execute and terminated directories: the start-up and hourly scans, the removal of
// leftovers as their owners, the rebuild of ended steps, the deletion of their files and the
// merge of the starters' own logs into the starter log.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "Startd.h"
#include "StartdStep.h"
#include "TreeRemoval.h"
#include "qm/Log.h"
#include "qm/Printer.h"
#include "qm/StatusFile.h"
#include "qm/Thread.h"
#include "qm/UsageFile.h"

namespace {

constexpr unsigned kUnknownOwner = 0xffffffffu;
// A status file in the terminated directory is resent once it is older than this.
constexpr time_t kTerminatedAgeSeconds = 3600;
constexpr int kMergeRetryMs = 100;

int begins_with(const char* name, const char* prefix) { return strncmp(name, prefix, strlen(prefix)) == 0; }

// 1 when the directory holds the status file of the step id (a regular file, not a link).
int has_status_file(const string& directory, const char* step_id) {
  StatusFile file(directory, string(step_id));
  return file.fileExists();
}

// The step id of a usage file's name: the text after "job_usage" and one more character.
const char* usage_step_id(const char* name) {
  size_t prefix = strlen(UsageFile::kNamePrefix);
  return strlen(name) > prefix ? name + prefix + 1 : "";
}

void split_path(const std::string& path, std::string& parent, std::string& name) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    parent = ".";
    name = path;
    return;
  }
  parent = slash == 0 ? "/" : path.substr(0, slash);
  name = path.substr(slash + 1);
}

void sleep_ms(int milliseconds) {
  BlockingSection waiting;
  struct timespec pause = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

}  // namespace

string Startd::executeDir() { return executeDirectory(); }

bool Startd::terminatedFileIsOld(time_t now, time_t modified) { return now - modified > kTerminatedAgeSeconds; }

string Startd::starterLogName() { return starter_log_ != nullptr ? string(starter_log_->getName()) : string(); }

// --- Scans --------------------------------------------------------------------------------------------

void Startd::cleanup_execute_dir() {
  string execute = executeDir();
  DIR* dir = opendir(execute.chars());
  if (dir == nullptr) {
    dprintfx(D_ALWAYS, 0, "Cannot open execute dir, %s, errno = %d. Exiting.\n", execute.chars(), errno);
    exit(1);
  }
  terminatedDir = execute + "/terminated";
  struct stat info;
  if (mkdir(terminatedDir.chars(), 0755) != 0 &&
      (errno != EEXIST || lstat(terminatedDir.chars(), &info) != 0 || !S_ISDIR(info.st_mode))) {
    int number = errno == EEXIST ? ENOTDIR : errno;
    dprintfx(D_ALWAYS, 0, "Cannot create terminated dir, %s, errno = %d. Exiting.\n", terminatedDir.chars(), number);
    closedir(dir);
    exit(1);
  }
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    string path = execute + "/" + name;
    // lstat: an entry is judged as what it is, never as what a link points to.
    if (lstat(path.chars(), &info) != 0) {
      dprintfx(D_ALWAYS, 0, "Could not stat file %s errno = %d\n", path.chars(), errno);
      continue;
    }
    if (begins_with(name, StatusFile::kNamePrefix)) {
      // A step that was here when the daemon stopped: rebuilt into the starter table once the
      // daemon's log and credentials are set up, before the listeners start (startThreads). Its
      // file and the directory it names stay.
      starterTable.stepsToReconstruct.push_back(name);
    } else if (S_ISDIR(info.st_mode) && strcmp(name, "terminated") == 0) {
      continue;
    } else if (S_ISDIR(info.st_mode)) {
      if (!has_status_file(execute, name)) cleanup_dir(path.chars(), info.st_uid);
    } else if (begins_with(name, UsageFile::kNamePrefix) && has_status_file(execute, usage_step_id(name))) {
      continue;
    } else {
      cleanup_file(path.chars(), info.st_uid);
    }
  }
  closedir(dir);
  check_terminated_dir(0);
}

void Startd::check_terminated_dir(int hourly) {
  DIR* dir = opendir(terminatedDir.chars());
  if (dir == nullptr) {
    int number = errno;
    if (hourly) {
      // The daemon keeps serving; the next hourly run tries again.
      dprintfx(D_ALWAYS, 0, "Cannot open terminated dir, %s, errno = %d. Trying again in an hour.\n",
               terminatedDir.chars(), number);
      return;
    }
    dprintfx(D_ALWAYS, 0, "Cannot open terminated dir, %s, errno = %d. Exiting.\n", terminatedDir.chars(), number);
    exit(1);
  }
  time_t now = time(nullptr);
  std::vector<std::string> old_status_files;
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    string path = terminatedDir + "/" + name;
    struct stat info;
    if (lstat(path.chars(), &info) != 0) {
      dprintfx(D_ALWAYS, 0, "Could not stat file %s errno = %d\n", path.chars(), errno);
      continue;
    }
    if (begins_with(name, StatusFile::kNamePrefix)) {
      if (terminatedFileIsOld(now, info.st_mtime)) old_status_files.push_back(path.chars());
    } else if (begins_with(name, UsageFile::kNamePrefix) && has_status_file(terminatedDir, usage_step_id(name))) {
      continue;
    } else {
      cleanup_file(path.chars(), info.st_uid);
    }
  }
  closedir(dir);
  // Rebuilt after the walk: a rebuild that fails deletes files of the directory being read.
  for (const std::string& path : old_status_files) reconstruct_terminated_step(path.c_str());
}

// --- Removals -------------------------------------------------------------------------------------------

int Startd::cleanup_dir(const char* path, unsigned owner) {
  dprintfx(D_ALWAYS, 0, "Cleanup_dir: Job %s Removing directory.\n", path);
  if (owner == kUnknownOwner) {
    dprintfx(D_ALWAYS, 0, "CLEANUP_DIR: The owner of %s is not known; the directory is not removed.\n", path);
    return -1;
  }
  struct stat info;
  if (lstat(path, &info) != 0) {
    dprintfx(D_ALWAYS, 0, "CLEANUP_DIR: Cannot stat %s. errno = %d.  Directory may not be removable\n", path, errno);
    return -1;
  }
  if (!S_ISDIR(info.st_mode)) {
    dprintfx(D_ALWAYS, 0, "CLEANUP_DIR: %s is not a directory; it is not removed.\n", path);
    return -1;
  }
  startd::RemovalRequest request;
  split_path(path, request.parent, request.name);
  request.owner = owner;
  request.tree = true;
  request.daemon_parent = request.parent == executeDir().chars() || request.parent == terminatedDir.chars();
  std::vector<std::string> lines;
  int rc = startd::remove_as_owner(request, lines);
  for (const std::string& line : lines) dprintfx(D_ALWAYS, 0, "%s\n", line.c_str());
  if (rc < 0) dprintfx(D_ALWAYS, 0, "Job %s Cannot remove directory\n", path);
  return rc;
}

void Startd::cleanup_file(const char* path, unsigned owner) {
  std::string parent, name;
  split_path(path, parent, name);
  if (name == "core") return;
  dprintfx(D_ALWAYS, 0, "Cleanup: erasing %s\n", path);
  if (owner == kUnknownOwner) {
    dprintfx(D_ALWAYS, 0, "CLEANUP_DIR: The owner of %s is not known; it is not removed.\n", path);
    return;
  }
  startd::RemovalRequest request;
  request.parent = parent;
  request.name = name;
  request.owner = owner;
  request.daemon_parent = request.parent == executeDir().chars() || request.parent == terminatedDir.chars();
  std::vector<std::string> lines;
  startd::remove_as_owner(request, lines);
  for (const std::string& line : lines) dprintfx(D_ALWAYS, 0, "%s\n", line.c_str());
}

// --- Ended steps -------------------------------------------------------------------------------------------

int Startd::reconstruct_terminated_step(const char* path) {
  const char* signature = "int Startd::reconstruct_terminated_step(char*)";
  auto* step = new StartdStep(StartdStep::SF_TERMINATED_RECORD);
  step->get_ref(nullptr);
  int rebuilt = step->reconstruct(path, terminatedDir.chars());
  int result = 0;
  {
    // A step whose rebuild made no job holds no reference; the attempt is traced.
    StepJobRef held(step, StepJobRef::TAKE, signature);
    if (rebuilt && step->isTerminated()) {
      step->starterPid = 0;
      // The final status goes to the schedd again under the status lock.
      step->statusLockWrite(signature);
      step->processStatus();
      step->statusUnlock(signature);
      result = 1;
    } else {
      step->failedRecovery();
      string id = StatusFile(string(path)).stepId();
      if (id.length() > 0) {
        delete_status_files(id);
      } else {
        dprintfx(D_STARTD, 0, "Removing status files:\n%s\n", path);
        if (unlink(path) != 0 && errno != ENOENT) {
          dprintfx(D_ALWAYS, 0, "Cannot remove %s, errno = %d.\n", path, errno);
        }
      }
    }
  }
  step->rel_ref(nullptr);
  return result;
}

void Startd::delete_status_files(const string& stepId) {
  string status_path = StatusFile::pathFor(terminatedDir, stepId);
  string usage_path = UsageFile::pathFor(terminatedDir, stepId);
  if (status_path.length() == 0) {
    dprintfx(D_ALWAYS, 0, "delete_status_files: \"%s\" is not a step id; nothing is removed.\n", stepId.chars());
    return;
  }
  dprintfx(D_STARTD, 0, "Removing status files:\n%s\n%s\n", status_path.chars(), usage_path.chars());
  char text[128];
  if (unlink(status_path.chars()) != 0 && errno != ENOENT) {
    int number = errno;
    dprintfx(D_ALWAYS | D_NLS, 0, 32, 20, "%1$s: 4076-605 Cannot remove status file, %2$s, errno = %3$d [%4$s].\n",
             dprintf_command(), status_path.chars(), number, strerror_r(number, text, sizeof text));
  }
  if (unlink(usage_path.chars()) != 0 && errno != ENOENT) {
    int number = errno;
    dprintfx(D_ALWAYS | D_NLS, 0, 32, 23, "%1$s: 4076-608 Cannot remove usage file, %2$s, errno = %3$d [%4$s].\n",
             dprintf_command(), usage_path.chars(), number, strerror_r(number, text, sizeof text));
  }
}

// --- Starter logs ------------------------------------------------------------------------------------------

void Startd::clean_starter_log(int pid) {
  string log = starterLogName();
  string number(std::to_string(pid).c_str());
  clean_starter_pid(log + "." + number + ".old", 1);
  clean_starter_pid(log + "." + number, 10);
}

int Startd::clean_starter_pid(const string& file, int tries) {
  if (tries <= 0) return 0;
  string log = starterLogName();
  for (int tried = 0; tried < tries; ++tried) {
    if (tried > 0) sleep_ms(kMergeRetryMs);
    struct stat info;
    if (lstat(file.chars(), &info) != 0) {
      dprintfx(D_STARTD, 0, "Log file %s does not exist, cannot merge with %s. Retry count = %d\n", file.chars(),
               log.chars(), tried);
      continue;
    }
    dprintfx(D_STARTD, 0, "Initiating merge of starter log %s with %s.\n", file.chars(), log.chars());
    // Only a starter's own log is merged: a regular file of root's, opened without following a link.
    int fd = open(file.chars(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0) {
      dprintfx(D_ALWAYS, 0, "Starter log %s is not a regular file of root's; it is not merged.\n", file.chars());
      if (fd >= 0) close(fd);
      return 0;
    }
    if (starter_log_ == nullptr) {
      dprintfx(D_ALWAYS, 0, "No starter log is open; %s is not merged.\n", file.chars());
      close(fd);
      return 0;
    }
    // The log copies the very file opened and checked here.
    std::string opened = "/proc/self/fd/" + std::to_string(fd);
    int copied = starter_log_->dcopy(opened.c_str());
    close(fd);
    // A merged log is removed, so that a starter with the same pid later is not merged twice.
    if (copied >= 0) unlink(file.chars());
    return 0;
  }
  return 0;
}
