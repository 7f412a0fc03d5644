// The state directory of the simulated control system: `state` (the whole state in the
// description format), `lock` and `journal`. A change takes an exclusive flock on `lock`, reads
// `state`, changes it, writes `state.new`, syncs it, renames it over `state`, appends its line to
// `journal` and unlocks; a read takes a shared flock. Between the processes that share a
// directory the flock is the only order.
//
// One StateDirectory per directory and process (`StateDirectory::named`), never deleted. Its
// mutex guards the cached state, the descriptor of the cached `state` file and its inode; the
// mutex is taken before the flock. The cache is parsed again only when the inode of `state`
// changed; the cached file stays open, so that its inode number cannot be reused while it is
// cached.
#ifndef QM_OBSIM_STORE_H
#define QM_OBSIM_STORE_H

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "ObsimState.h"

namespace obsim {

// Who asks for a change: the C interface ("api") or the qmobsim command ("cmd").
enum class Origin { kApi, kCommand };

// What a change does, filled in by the change itself: the journal line's operation and
// key=value words, whether the state is to be stored, whether the attempt is journalled.
struct Change {
  std::string operation;
  std::string details;
  bool store = false;
  bool journal = true;
  std::optional<int> journal_rc;  // the code the line shows when it is not the change's own
};

class StateDirectory {
 public:
  // The process's object for `path`, or for QM_OBSIM_STATE when `path` is empty; nullptr, with
  // *reason, when neither names a directory.
  static StateDirectory* named(const std::string& path, std::string* reason);

  // Makes the directory (0755) when it is missing and stores `state` as its whole state. A
  // directory that is a symbolic link, not a directory or writable by group or others is refused.
  int init(Origin origin, const State& state, std::string* reason);

  // The state in effect now (timed states applied).
  int read(State* state, std::string* reason);

  // Runs `change` on the state in effect now under the exclusive lock; stores the result when the
  // change returns 0 and asks for it; journals the attempt with its code.
  int change(Origin origin, const std::function<int(State&, Change&)>& change, std::string* reason);

  int read_journal(std::string* text, std::string* reason);

  const std::string& path() const { return path_; }

 private:
  explicit StateDirectory(std::string path) : path_(std::move(path)) {}
  int open_lock(int operation, int* fd, std::string* reason);
  int refresh(std::string* reason);
  int store(const State& state, std::string* reason);
  int append_journal(Origin origin, const Change& change, int rc, std::string* reason);

  const std::string path_;
  std::mutex mutex_;
  State cached_;
  int cached_fd_ = -1;
  dev_t cached_dev_ = 0;
  ino_t cached_ino_ = 0;
};

// Whether `path` may hold a state: a real directory (no symbolic link) that neither group nor
// others may write (the central manager reads it as root). kDone, else kNoState with *reason.
int check_state_directory(const std::string& path, std::string* reason);

}  // namespace obsim

#endif
