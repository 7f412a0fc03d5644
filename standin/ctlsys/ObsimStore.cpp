/*
 * Keeps one State in a directory as a "state" file, with a "lock" file beside it and a "journal"
 * of operations. Each public operation takes mutex_ against other threads, then flock on the lock
 * file against other processes, and holds both to its end. Reads and changes go through refresh,
 * which parses the state file only when it has been replaced since the last look. A change runs
 * the caller's function on a copy, store puts the result in place by a rename, and append_journal
 * adds its line last.
 */
#include "ObsimStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>

#include "ObsimDescription.h"

namespace obsim {

namespace {

// Reads errno, so it has to run before any other call that could overwrite it.
std::string error_text(const std::string& what) { return what + ": " + strerror(errno); }

// Closes a descriptor at the end of a scope unless it was handed on.
class FdGuard {
 public:
  explicit FdGuard(int fd = -1) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor to the caller, who must close it; refresh and store use this to keep the
  // state file open in cached_fd_.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Reads to the end of the file, repeating a call that a signal interrupted. On failure the text
// may hold the part read so far.
bool read_all(int fd, std::string* text) {
  text->clear();
  char buffer[65536];
  while (true) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    text->append(buffer, static_cast<size_t>(got));
  }
}

// write may take fewer bytes than asked, so the loop goes on from `done`. A result of 0 counts as
// failure, which keeps the loop from spinning.
bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// The sequence number of the journal's last line; 0 for an empty journal.
int64_t last_sequence(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0 || status.st_size == 0) return 0;
  off_t end = status.st_size;
  std::string tail;
  // Read backwards until the line before the last one's end is in hand.
  while (true) {
    // Blocks of up to 4096 bytes are put in front of `tail` until it holds the whole last line, so
    // a long journal is not read in full.
    off_t start = end > 4096 ? end - 4096 : 0;
    std::string block(static_cast<size_t>(end - start), '\0');
    if (pread(fd, block.data(), block.size(), start) != static_cast<ssize_t>(block.size())) return 0;
    tail = block + tail;
    // Skips the newlines at the end, which would otherwise be found as the start of an empty last
    // line. For "6 a\n7 b\n" content_end is 7, the search finds the newline at 3, and the number
    // is read from 4, giving 7.
    size_t content_end = tail.size();
    while (content_end > 0 && tail[content_end - 1] == '\n') content_end--;
    size_t line_start = tail.rfind('\n', content_end == 0 ? 0 : content_end - 1);
    // With start at 0 the whole file is in hand, so a missing newline means the only line begins
    // at 0.
    if (line_start != std::string::npos || start == 0) {
      line_start = line_start == std::string::npos ? 0 : line_start + 1;
      return strtoll(tail.c_str() + line_start, nullptr, 10);
    }
    end = start;
  }
}

// Takes over a descriptor already locked by open_lock. Callers declare it after the mutex guard,
// so the file lock is given up before the mutex.
class FlockGuard {
 public:
  explicit FlockGuard(int fd) : fd_(fd) {}
  ~FlockGuard() {
    flock(fd_, LOCK_UN);
    close(fd_);
  }
  FlockGuard(const FlockGuard&) = delete;
  FlockGuard& operator=(const FlockGuard&) = delete;

 private:
  int fd_;
};

}  // namespace

int check_state_directory(const std::string& path, std::string* reason) {
  struct stat status;
  // lstat looks at the path itself, so a symbolic link is seen as a link and refused below instead
  // of being followed.
  if (lstat(path.c_str(), &status) != 0) {
    *reason = error_text("state directory " + path);
    return kNoState;
  }
  if (S_ISLNK(status.st_mode)) {
    *reason = "state directory " + path + " is a symbolic link";
    return kNoState;
  }
  if (!S_ISDIR(status.st_mode)) {
    *reason = "state directory " + path + " is not a directory";
    return kNoState;
  }
  // One of the two write bits is enough for a refusal: mode 0755 passes, 0775 does not. Write
  // permission on the directory would let other users replace the files in it.
  if (status.st_mode & (S_IWGRP | S_IWOTH)) {
    *reason = "state directory " + path + " is writable by group or others";
    return kNoState;
  }
  return kDone;
}

StateDirectory* StateDirectory::named(const std::string& path, std::string* reason) {
  std::string wanted = path;
  if (wanted.empty()) {
    const char* variable = getenv("QM_OBSIM_STATE");
    if (variable) wanted = variable;
  }
  if (wanted.empty()) {
    *reason = "no state directory (QM_OBSIM_STATE is not set)";
    return nullptr;
  }
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<StateDirectory>> registry;
  std::lock_guard<std::mutex> hold(registry_mutex);
  // One object for each path as spelled, so all threads using that spelling share its mutex and
  // cache. Entries are never erased, and the unique_ptr keeps an object's address fixed while the
  // map grows.
  auto& entry = registry[wanted];
  if (!entry) entry.reset(new StateDirectory(wanted));
  return entry.get();
}

int StateDirectory::open_lock(int operation, int* fd, std::string* reason) {
  int rc = check_state_directory(path_, reason);
  if (rc != kDone) return rc;
  std::string lock_path = path_ + "/lock";
  // Only an exclusive lock creates the file. A reader therefore leaves an empty directory
  // untouched and gets "no state" from the ENOENT below.
  int flags = O_CLOEXEC | O_NOFOLLOW | (operation == LOCK_EX ? O_RDWR | O_CREAT : O_RDONLY);
  int opened = open(lock_path.c_str(), flags, 0644);
  if (opened < 0) {
    *reason = errno == ENOENT ? "no state in " + path_ : error_text(lock_path);
    return kNoState;
  }
  // Waits until the lock is granted; a signal may interrupt the wait, which is then simply
  // repeated.
  while (flock(opened, operation) != 0) {
    if (errno == EINTR) continue;
    *reason = error_text("lock " + lock_path);
    close(opened);
    return kNoState;
  }
  *fd = opened;
  return kDone;
}

// Brings cached_ in line with the state file. The caller must hold the file lock, or the file
// could be replaced between the checks and the reading.
int StateDirectory::refresh(std::string* reason) {
  std::string state_path = path_ + "/state";
  struct stat status;
  if (lstat(state_path.c_str(), &status) != 0) {
    *reason = errno == ENOENT ? "no state in " + path_ : error_text(state_path);
    return kNoState;
  }
  // store puts a new file in place each time, so the same device and inode mean the same content.
  // Keeping cached_fd_ open is what makes this hold: the system cannot give the inode number to
  // another file while it is in use.
  if (cached_fd_ >= 0 && status.st_dev == cached_dev_ && status.st_ino == cached_ino_) return kDone;
  FdGuard fd(open(state_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  std::string text;
  if (fd.get() < 0 || !read_all(fd.get(), &text)) {
    *reason = error_text(state_path);
    return kNoState;
  }
  // Parsed into a local, so text that fails to parse leaves the cache and its descriptor as they
  // were.
  State parsed;
  std::string error;
  if (!parse_description(text, state_path, &parsed, &error)) {
    *reason = "incompatible state: " + error;
    return kIncompatibleState;
  }
  // Asks the descriptor that was read, not the path, so the recorded identity belongs to the text
  // just parsed.
  if (fstat(fd.get(), &status) != 0) {
    *reason = error_text(state_path);
    return kNoState;
  }
  if (cached_fd_ >= 0) close(cached_fd_);
  cached_ = std::move(parsed);
  cached_fd_ = fd.release();
  cached_dev_ = status.st_dev;
  cached_ino_ = status.st_ino;
  return kDone;
}

int StateDirectory::store(const State& state, std::string* reason) {
  std::string new_path = path_ + "/state.new", state_path = path_ + "/state";
  // Written under another name first, so that "state" is the complete old file or the complete new
  // one, even if the process stops halfway.
  FdGuard fd(open(new_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  // The steps stop at the first failure. fsync puts the content on disk before the rename can make
  // it current, and fchmod restores the 0644 that the umask may have cut down.
  if (fd.get() < 0 || !write_all(fd.get(), write_description(state, Section::kAll, false)) || fsync(fd.get()) != 0 ||
      fchmod(fd.get(), 0644) != 0) {
    *reason = error_text(new_path);
    unlink(new_path.c_str());
    return kNoState;
  }
  if (rename(new_path.c_str(), state_path.c_str()) != 0) {
    *reason = error_text("rename " + new_path);
    unlink(new_path.c_str());
    return kNoState;
  }
  // Syncs the directory so that the rename itself reaches the disk. This is an extra: a failure
  // here does not fail the store.
  FdGuard directory(open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0) fsync(directory.get());
  struct stat status;
  if (fstat(fd.get(), &status) != 0) {
    *reason = error_text(state_path);
    return kNoState;
  }
  if (cached_fd_ >= 0) close(cached_fd_);
  // The cache takes the state just written together with the new file's identity, so the next
  // refresh in this process need not parse it.
  cached_ = state;
  cached_fd_ = fd.release();
  cached_dev_ = status.st_dev;
  cached_ino_ = status.st_ino;
  return kDone;
}

// Needs the exclusive lock, since the new number is the last one plus 1 and two writers could
// otherwise pick the same. An empty journal starts at 1. The file is opened for reading too,
// because last_sequence reads it.
int StateDirectory::append_journal(Origin origin, const Change& change, int rc, std::string* reason) {
  std::string journal_path = path_ + "/journal";
  FdGuard fd(open(journal_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) {
    *reason = error_text(journal_path);
    return kNoState;
  }
  std::string line = std::to_string(last_sequence(fd.get()) + 1) + " " + std::to_string(time(nullptr)) + " " +
                     (origin == Origin::kApi ? "api:" : "cmd:") + std::to_string(getpid()) + " " + change.operation;
  if (!change.details.empty()) line += " " + change.details;
  line += " rc=" + std::to_string(rc) + "\n";
  if (!write_all(fd.get(), line)) {
    *reason = error_text(journal_path);
    return kNoState;
  }
  return kDone;
}

int StateDirectory::init(Origin origin, const State& state, std::string* reason) {
  std::lock_guard<std::mutex> hold(mutex_);
  struct stat status;
  if (lstat(path_.c_str(), &status) != 0 && errno == ENOENT) {
    // EEXIST is no failure: another process may have made the directory after the lstat above.
    if (mkdir(path_.c_str(), 0755) != 0 && errno != EEXIST) {
      *reason = error_text("mkdir " + path_);
      return kNoState;
    }
    // The creator's umask may have taken bits the central manager needs; never more than 0755.
    if (lstat(path_.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) chmod(path_.c_str(), 0755);
  }
  int fd = -1;
  int rc = open_lock(LOCK_EX, &fd, reason);
  if (rc != kDone) return rc;
  FlockGuard locked(fd);
  // There is no refresh before this, so an existing state is replaced without being read, even one
  // that would not parse. The journal is kept and its numbering goes on.
  rc = store(state, reason);
  if (rc != kDone) return rc;
  Change change;
  change.operation = "init";
  change.details = "machine=" + std::to_string(state.header.sides[0]) + "," + std::to_string(state.header.sides[1]) +
                   "," + std::to_string(state.header.sides[2]);
  return append_journal(origin, change, kDone, reason);
}

int StateDirectory::read(State* state, std::string* reason) {
  std::lock_guard<std::mutex> hold(mutex_);
  int fd = -1;
  int rc = open_lock(LOCK_SH, &fd, reason);
  if (rc != kDone) return rc;
  FlockGuard locked(fd);
  rc = refresh(reason);
  if (rc != kDone) return rc;
  *state = cached_;
  // Applied to the caller's copy only; cached_ must stay equal to what the file says.
  apply_delays(*state, time(nullptr));
  return kDone;
}

int StateDirectory::change(Origin origin, const std::function<int(State&, Change&)>& run, std::string* reason) {
  std::lock_guard<std::mutex> hold(mutex_);
  int fd = -1;
  int rc = open_lock(LOCK_EX, &fd, reason);
  if (rc != kDone) return rc;
  FlockGuard locked(fd);
  rc = refresh(reason);
  if (rc != kDone) return rc;
  // `run` works on a copy, so a refused change leaves both cache and file untouched. The delays
  // are applied first so that it sees the states in effect now; they reach the file only if the
  // change is stored.
  State working = cached_;
  apply_delays(working, time(nullptr));
  Change change;
  rc = run(working, change);
  if (rc != kDone && reason->empty()) *reason = "refused";
  // `run` decides through `change` whether anything is stored or journalled. If the store fails,
  // the function returns here and no journal line is written.
  if (rc == kDone && change.store) {
    int stored = store(working, reason);
    if (stored != kDone) return stored;
  }
  if (!change.journal) return rc;
  std::string journal_reason;
  // The journal records journal_rc where `run` set one, otherwise the code that `run` returned.
  int journalled = append_journal(origin, change, change.journal_rc.value_or(rc), &journal_reason);
  // A refusal keeps its own code and reason even when the journal fails too. After a success the
  // journal's failure is what the caller gets, although a stored state is already in place by
  // then.
  if (journalled != kDone && rc == kDone) {
    *reason = journal_reason;
    return journalled;
  }
  return rc;
}

int StateDirectory::read_journal(std::string* text, std::string* reason) {
  std::lock_guard<std::mutex> hold(mutex_);
  int fd = -1;
  int rc = open_lock(LOCK_SH, &fd, reason);
  if (rc != kDone) return rc;
  FlockGuard locked(fd);
  std::string journal_path = path_ + "/journal";
  FdGuard journal(open(journal_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // A journal that does not exist yet reads as empty text, not as an error.
  if (journal.get() < 0 && errno == ENOENT) {
    text->clear();
    return kDone;
  }
  if (journal.get() < 0 || !read_all(journal.get(), text)) {
    *reason = error_text(journal_path);
    return kNoState;
  }
  return kDone;
}

}  // namespace obsim
