// Host-name look-ups of a benchmark process that stay on this machine.
//
// A benchmark world names thousands of machines that exist nowhere; the daemon code resolves each
// name (getaddrinfo with AI_CANONNAME) several times while it reads the configuration and takes
// the machines in, and each miss waits for the name server: minutes before the first case runs.
// local_host_lookups_only gives the process a mount namespace of its own in which
// /etc/nsswitch.conf is the machine's with "hosts: files": names are looked up in /etc/hosts
// alone. A name the name server does not know (every synthetic machine) still does not resolve, and
// keeps its lower-cased name as its canonical one, so the daemon code sees what it saw before.
// The machine's own files and mounts are not touched. Called first in main, before the process
// has a second thread (the namespace is per process only then); needs root. Answers "" or why the
// look-ups stay as they are (the benchmark then runs as before, only slower).
#ifndef QM_BENCH_BENCHHOSTLOOKUPS_H
#define QM_BENCH_BENCHHOSTLOOKUPS_H

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace bench_host_lookups {

inline std::string local_host_lookups_only() {
  if (geteuid() != 0) return "not root";
  std::ifstream current("/etc/nsswitch.conf");
  std::ostringstream text;
  std::string line;
  bool replaced = false;
  while (std::getline(current, line)) {
    if (line.compare(0, 6, "hosts:") == 0) {
      line = "hosts: files";
      replaced = true;
    }
    text << line << '\n';
  }
  if (!replaced) text << "hosts: files\n";
  char path[] = "/tmp/qm-bench-nsswitch-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return std::string("no scratch file: ") + strerror(errno);
  const std::string body = text.str();
  const bool written = write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  fchmod(fd, 0644);
  close(fd);
  std::string why;
  if (!written) {
    why = "the scratch file cannot be written";
  } else if (unshare(CLONE_NEWNS) != 0) {
    why = std::string("unshare: ") + strerror(errno);
  } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    // Without private propagation the bind mount below would reach the machine's own namespace.
    why = std::string("private mounts: ") + strerror(errno);
  } else if (mount(path, "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
    why = std::string("bind mount: ") + strerror(errno);
  }
  unlink(path);  // the bind mount keeps the file
  return why;
}

}  // namespace bench_host_lookups

#endif
