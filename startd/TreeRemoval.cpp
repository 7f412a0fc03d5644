#include "TreeRemoval.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qm/Process.h"
#include "qm/Thread.h"

namespace startd {
namespace {

// The group a removal runs with when the owner has no password entry.
constexpr gid_t kNoGroup = 65534;
constexpr int kMaxDepth = 64;
constexpr size_t kPathBytes = 4096;
// The child's stack: a directory level takes a few KiB of it (its entry buffer and a log line),
// with room for the sanitizers' frames; only what the walk reaches is ever touched.
constexpr size_t kRemovalStackBytes = 8 * 1024 * 1024;

// The child's exit codes.
enum ChildResult { REMOVED = 0, FAILED = 1, TOP_REFUSED = 2, NO_IDENTITY = 3 };

struct linux_dirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// One log line built on the stack and written to the pipe whole.
class Line {
 public:
  explicit Line(int fd) : fd_(fd) {}
  Line& text(const char* part) {
    while (*part != '\0' && used_ < sizeof buffer_ - 1) buffer_[used_++] = *part++;
    return *this;
  }
  Line& number(long long value) {
    char digits[24];
    int n = 0;
    unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value) : value;
    do {
      digits[n++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) digits[n++] = '-';
    while (n > 0 && used_ < sizeof buffer_ - 1) buffer_[used_++] = digits[--n];
    return *this;
  }
  void send() {
    buffer_[used_++] = '\n';
    ssize_t ignored = write(fd_, buffer_, used_);
    (void)ignored;
    used_ = 0;
  }

 private:
  int fd_;
  char buffer_[kPathBytes + 128];
  size_t used_ = 0;
};

// The path of the entry being worked on, for the log lines: the tree's path with the names of
// the levels below it.
class PathText {
 public:
  int push(const char* name) {
    size_t length = strlen(name);
    if (used_ + 1 + length >= sizeof buffer_) return 0;
    marks_[depth_++] = used_;
    buffer_[used_++] = '/';
    memcpy(buffer_ + used_, name, length);
    used_ += length;
    buffer_[used_] = '\0';
    return 1;
  }
  void set(const char* path) {
    used_ = 0;
    depth_ = 0;
    while (*path != '\0' && used_ < sizeof buffer_ - 1) buffer_[used_++] = *path++;
    buffer_[used_] = '\0';
  }
  void pop() {
    used_ = marks_[--depth_];
    buffer_[used_] = '\0';
  }
  const char* text() const { return buffer_; }

 private:
  char buffer_[kPathBytes];
  size_t used_ = 0;
  size_t marks_[kMaxDepth + 2] = {};
  int depth_ = 0;
};

// Removes everything inside the open directory: 0, or -1 when anything stayed.
int empty_directory(int fd, PathText& path, int depth, int log_fd) {
  if (depth > kMaxDepth) {
    Line(log_fd).text("Unable to remove ").text(path.text()).text(": the tree is too deep").send();
    return -1;
  }
  alignas(8) char entries[4096];
  int failed = 0;
  for (;;) {
    long count = syscall(SYS_getdents64, fd, entries, sizeof entries);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      Line(log_fd).text("Unable to read ").text(path.text()).text(", errno(").number(errno).text(")").send();
      return -1;
    }
    if (count == 0) break;
    for (long at = 0; at < count;) {
      auto* entry = reinterpret_cast<linux_dirent64*>(entries + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
      if (!path.push(name)) {
        Line(log_fd).text("Unable to remove an entry of ").text(path.text()).text(": its path is too long").send();
        failed = 1;
        continue;
      }
      struct stat info;
      if (fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        int number = errno;
        path.pop();
        if (number == ENOENT) continue;
        path.push(name);
        Line(log_fd).text("Unable to fetch status on ").text(path.text()).text(", errno(").number(number).text(")").send();
        return -1;
      }
      if (S_ISDIR(info.st_mode)) {
        int below = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (below < 0) {
          Line(log_fd).text("Unable to open ").text(path.text()).text(", errno(").number(errno).text(")").send();
          failed = 1;
        } else {
          int emptied = empty_directory(below, path, depth + 1, log_fd);
          close(below);
          if (emptied != 0) {
            failed = 1;
          } else if (unlinkat(fd, name, AT_REMOVEDIR) != 0) {
            Line(log_fd).text("Failed to remove ").text(path.text()).text(", errno(").number(errno).text(")").send();
            failed = 1;
          }
        }
      } else if (unlinkat(fd, name, 0) != 0) {
        Line(log_fd)
            .text("Failed to remove ")
            .text(path.text())
            .text(" inode(")
            .number(static_cast<long long>(info.st_ino))
            .text("), errno(")
            .number(errno)
            .text(")")
            .send();
        failed = 1;
      }
      path.pop();
    }
  }
  return failed ? -1 : 0;
}

// parent_fd is the daemon's own directory, opened before the child starts (the owner may lack
// the right to look up its path), or -1: then the child opens the parent's path as the owner.
[[noreturn]] void run_removal(const RemovalRequest& request, int parent_fd, const char* parent, const char* name,
                              gid_t group, int log_fd) {
  ProcessManager::reset_child_signals();
  uid_t owner = request.owner;
  // The system calls themselves: the C library's forms would signal the daemon's threads, whose
  // memory this child runs on.
  if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setgid, group) != 0 || syscall(SYS_setuid, owner) != 0 ||
      getuid() != owner || geteuid() != owner || getgid() != group) {
    Line(log_fd).text("Unable to become user ").number(owner).text(", errno(").number(errno).text(")").send();
    _exit(NO_IDENTITY);
  }
  Line(log_fd).text("ruid(").number(getuid()).text(") euid(").number(geteuid()).text(")").send();
  PathText path;
  path.set(parent);
  path.push(name);
  if (parent_fd < 0) parent_fd = open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) {
    Line(log_fd).text("Unable to open ").text(parent).text(", errno(").number(errno).text(")").send();
    _exit(FAILED);
  }
  if (request.tree) {
    int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      Line(log_fd).text("Unable to open ").text(path.text()).text(", errno(").number(errno).text(")").send();
      _exit(FAILED);
    }
    int emptied = empty_directory(fd, path, 0, log_fd);
    close(fd);
    if (emptied != 0) _exit(FAILED);
  }
  int removed = unlinkat(parent_fd, name, request.tree ? AT_REMOVEDIR : 0);
  // One entry that is a directory goes only when it is empty.
  if (removed != 0 && !request.tree && errno == EISDIR) removed = unlinkat(parent_fd, name, AT_REMOVEDIR);
  if (removed == 0 || errno == ENOENT) _exit(REMOVED);
  if ((errno == EACCES || errno == EPERM) && request.daemon_parent) _exit(TOP_REFUSED);
  Line(log_fd).text("Failed to remove ").text(path.text()).text(", errno(").number(errno).text(")").send();
  _exit(FAILED);
}

gid_t group_of(uid_t owner) {
  if (owner == 0) return 0;
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(owner, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return kNoGroup;
  return found->pw_gid;
}

// The lines the child wrote into the file, from its start.
void collect_lines(int fd, std::vector<std::string>& lines) {
  std::string text;
  char chunk[4096];
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, chunk, sizeof chunk, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
    at += n;
  }
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
}

struct RemovalChild {
  const RemovalRequest* request;
  int parent_fd;
  gid_t group;
  int log_fd;
};

int removal_child(void* data) {
  const RemovalChild* child = static_cast<const RemovalChild*>(data);
  run_removal(*child->request, child->parent_fd, child->request->parent.c_str(), child->request->name.c_str(),
              child->group, child->log_fd);
}

}  // namespace

int remove_as_owner(const RemovalRequest& request, std::vector<std::string>& lines) {
  if (request.name.empty() || request.name.find('/') != std::string::npos || request.name == "." ||
      request.name == "..") {
    lines.push_back("Refusing to remove \"" + request.name + "\" in " + request.parent + ": not one entry");
    return -1;
  }
  gid_t group = group_of(request.owner);
  int parent_fd = -1;
  if (request.daemon_parent) {
    parent_fd = open(request.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent_fd < 0) {
      lines.push_back("Unable to open " + request.parent + ", errno(" + std::to_string(errno) + ")");
      return -1;
    }
  }
  // The child's log lines go to a file of memory, which takes any number of them while this
  // thread waits for the child's end.
  int log_fd = memfd_create("removal-log", MFD_CLOEXEC);
  if (log_fd < 0) {
    if (parent_fd >= 0) close(parent_fd);
    lines.push_back("Unable to make a log file for the removal of " + request.parent + "/" + request.name);
    return -1;
  }
  // The child runs on this process's memory, without a copy, and this thread waits for its end
  // without the control lock: the child reads only what this call made (the request, the group,
  // the two descriptors), so no daemon state needs the lock.
  int status = 0;
  pid_t child = -1;
  {
    BlockingSection waiting;
    RemovalChild removal = {&request, parent_fd, group, log_fd};
    child = ProcessManager::startSharing(removal_child, &removal, kRemovalStackBytes);
    if (child > 0) {
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  collect_lines(log_fd, lines);
  close(log_fd);
  if (child < 0) {
    if (parent_fd >= 0) close(parent_fd);
    lines.push_back("Unable to fork for the removal of " + request.parent + "/" + request.name);
    return -1;
  }
  int result = WIFEXITED(status) ? WEXITSTATUS(status) : FAILED;
  if (result != TOP_REFUSED) {
    if (parent_fd >= 0) close(parent_fd);
    return result == REMOVED ? 0 : -1;
  }
  // The owner emptied the tree (or owns the file) but may not change the daemon's directory.
  int rc = unlinkat(parent_fd, request.name.c_str(), request.tree ? AT_REMOVEDIR : 0);
  if (rc != 0 && !request.tree && errno == EISDIR) rc = unlinkat(parent_fd, request.name.c_str(), AT_REMOVEDIR);
  int number = errno;
  close(parent_fd);
  if (rc == 0 || number == ENOENT) return 0;
  lines.push_back("Failed to remove " + request.parent + "/" + request.name + ", errno(" + std::to_string(number) + ")");
  return -1;
}

}  // namespace startd
