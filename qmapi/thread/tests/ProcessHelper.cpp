// The helper program of the process tests.
//
//   probe OUT      writes what a child sees of itself to OUT ("-": standard output), one
//                  "key value" line each:
//                  "fd<i> <target> <access mode>" for 0, 1 and 2 ("closed" when not open),
//                  "open <n>" for every other open descriptor, "SigBlk <hex>", "SigIgn <hex>",
//                  "uid <uid>", "gid <gid>", "groups <n>", "mark <QM_PROBE_MARK or ->".
//   plain-spawn    a program without the daemon frame (no reaper): spawns /bin/true through
//                  Process and reaps it with waitpid, then spawns "/bin/sh -c 'exit 5'" and
//                  waits with Process::wait; exits 0 when both ended as expected.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "qm/Process.h"

namespace {

std::string target_of(int fd) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return "closed";
  target[n] = '\0';
  return target;
}

const char* access_mode(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return "none";
  switch (flags & O_ACCMODE) {
    case O_RDONLY:
      return "read";
    case O_WRONLY:
      return "write";
    default:
      return "readwrite";
  }
}

int probe(const char* out_path) {
  // Opened before the listing, and left out of it, with the listing's own directory.
  FILE* out = strcmp(out_path, "-") == 0 ? fdopen(STDOUT_FILENO, "w") : fopen(out_path, "w");
  if (out == nullptr) return 2;
  int own = fileno(out);
  for (int fd = 0; fd < 3; ++fd) fprintf(out, "fd%d %s %s\n", fd, target_of(fd).c_str(), access_mode(fd));
  DIR* dir = opendir("/proc/self/fd");
  if (dir != nullptr) {
    int listing = dirfd(dir);
    while (struct dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      int fd = atoi(entry->d_name);
      if (fd < 3 || fd == own || fd == listing) continue;
      fprintf(out, "open %d %s\n", fd, target_of(fd).c_str());
    }
    closedir(dir);
  }
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) {
      std::string key = line.substr(0, 6);
      std::string value = line.substr(7);
      value.erase(0, value.find_first_not_of(" \t"));
      fprintf(out, "%s %s\n", key.c_str(), value.c_str());
    }
  }
  fprintf(out, "uid %d\ngid %d\ngroups %d\n", static_cast<int>(getuid()), static_cast<int>(getgid()),
          getgroups(0, nullptr));
  const char* mark = getenv("QM_PROBE_MARK");
  fprintf(out, "mark %s\n", mark != nullptr ? mark : "-");
  return fclose(out) == 0 ? 0 : 2;
}

int plain_spawn() {
  if (ProcessManager::reaper_running()) return 10;
  Process first;
  pid_t pid = first.spawnl(nullptr, 0, nullptr, "/bin/true", "true", nullptr);
  if (pid <= 0) return 11;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 12;
  Process second;
  if (second.spawnl(nullptr, 0, nullptr, "/bin/sh", "sh", "-c", "exit 5", nullptr) <= 0) return 13;
  if (second.wait(30000) != 1) return 14;
  if (!WIFEXITED(second.getStatus()) || WEXITSTATUS(second.getStatus()) != 5) return 15;
  // Nothing is left to reap.
  if (waitpid(-1, &status, WNOHANG) != -1) return 16;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "probe") == 0) return probe(argv[2]);
  if (argc == 2 && strcmp(argv[1], "plain-spawn") == 0) return plain_spawn();
  fprintf(stderr, "usage: %s probe OUT | plain-spawn\n", argv[0]);
  return 2;
}
