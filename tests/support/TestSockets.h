// Ports and sockets in multi-process tests: free ports, whether a daemon holds a port, whether a
// TCP port or a Unix socket takes a connection. Header-only; only connect_tcp and connect_unix
// hand a socket to the caller, who closes it.
#ifndef QM_TESTS_TESTSOCKETS_H
#define QM_TESTS_TESTSOCKETS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace test_sockets {

// 0 when a socket of the type binds the port on every address, else the errno (a TCP socket sets
// SO_REUSEADDR first, as the daemons' listeners do).
inline int bind_error(int port, int type) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int error = errno;
  close(fd);
  return rc == 0 ? 0 : error;
}

// Whether a socket of this network namespace holds the local port, read from the kernel's tables
// (/proc/net/<table>, IPv4 and IPv6) rather than by binding it: a probing bind could take the port
// for an instant from the daemon that is about to listen there. For TCP only a listening socket
// counts (state 0A); for UDP any bound socket.
inline bool port_in_table(const char* table, int port, bool listening_only) {
  for (const char* family : {"", "6"}) {
    std::string path = std::string("/proc/net/") + table + family;
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) continue;
    char line[512];
    bool found = false;
    if (std::fgets(line, sizeof line, file) != nullptr) {  // the heading
      while (!found && std::fgets(line, sizeof line, file) != nullptr) {
        char local[64] = {}, remote[64] = {};
        unsigned state = 0;
        if (std::sscanf(line, " %*d: %63s %63s %x", local, remote, &state) != 3) continue;
        const char* colon = std::strrchr(local, ':');
        if (colon == nullptr) continue;
        const int local_port = static_cast<int>(std::strtol(colon + 1, nullptr, 16));
        found = local_port == port && (!listening_only || state == 0x0A);
      }
    }
    std::fclose(file);
    if (found) return true;
  }
  return false;
}

inline bool tcp_port_taken(int port) { return port_in_table("tcp", port, true); }
inline bool udp_port_taken(int port) { return port_in_table("udp", port, false); }

// The kernel's range of ephemeral ports (outgoing connections take their local port there).
inline void ephemeral_range(int& low, int& high) {
  low = 32768;
  high = 60999;
  if (FILE* file = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    int l = 0, h = 0;
    if (std::fscanf(file, "%d %d", &l, &h) == 2 && l > 0 && h >= l) {
      low = l;
      high = h;
    }
    std::fclose(file);
  }
}

// Claims the port for this test process until it ends: an exclusive lock on a file named after
// the port in a directory that every test shares, so that two tests running at once never draw
// the same port in the time between the draw and their daemons' listen. The descriptor stays open
// on purpose (the kernel drops the lock when the process ends; children do not inherit it).
//
// At its normal end a test process marks its claims as ended (one byte written, so the file's time
// is the end), and a port whose claim ended less than a minute ago is not drawn again: a daemon of
// that test that is still going down, or is started again by a master that outlived the test, may
// listen on it once more.
inline std::vector<int>& claimed_port_files() {
  // Never destroyed: the exit handler below reads it after the statics are gone.
  static std::vector<int>* files = new std::vector<int>;
  return *files;
}

inline void mark_port_claims_ended() {
  for (int fd : claimed_port_files()) {
    if (lseek(fd, 0, SEEK_SET) == 0) (void)!write(fd, "e", 1);
  }
}

inline bool claim_port(int port) {
  static const std::string directory = "/tmp/qmill-test-ports";
  constexpr time_t kQuietSeconds = 60;
  mkdir(directory.c_str(), 01777);
  chmod(directory.c_str(), 01777);
  std::string path = directory + "/" + std::to_string(port);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return true;  // no shared directory: the bind check alone decides
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  struct stat st = {};
  if (fstat(fd, &st) == 0 && st.st_size > 0 && time(nullptr) - st.st_mtime < kQuietSeconds) {
    close(fd);
    return false;
  }
  if (ftruncate(fd, 0) == 0) {
    static const bool registered = [] { return std::atexit(mark_port_claims_ended) == 0; }();
    (void)registered;
    claimed_port_files().push_back(fd);
  }
  return true;
}

// Ports free for TCP and UDP alike, all different, and claimed by no other running test. They are
// drawn at random below the ephemeral range, so that no connection of a parallel test takes one as
// its local port between the draw and the daemon's listen; without room there, the kernel's own
// choice is taken.
inline std::vector<int> free_ports(int count) {
  std::vector<int> ports;
  int low = 0, high = 0;
  ephemeral_range(low, high);
  constexpr int kFirst = 10000;
  if (low - kFirst >= 4096) {
    static std::mt19937 draw(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    std::uniform_int_distribution<int> pick(kFirst, low - 1);
    for (int tries = 0; static_cast<int>(ports.size()) < count && tries < 100000; ++tries) {
      const int port = pick(draw);
      if (std::find(ports.begin(), ports.end(), port) != ports.end()) continue;
      // The claim comes first: a port another test has claimed is never probed, since the probe's
      // bind could meet that test's daemon binding it.
      if (!claim_port(port)) continue;
      if (bind_error(port, SOCK_STREAM) == 0 && bind_error(port, SOCK_DGRAM) == 0) ports.push_back(port);
    }
    if (static_cast<int>(ports.size()) == count) return ports;
    ports.clear();
  }
  std::vector<int> held;
  while (static_cast<int>(ports.size()) < count) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      close(fd);
      continue;
    }
    held.push_back(fd);
    int port = ntohs(a.sin_port);
    if (!udp_port_taken(port)) ports.push_back(port);
  }
  for (int fd : held) close(fd);
  return ports;
}

// A connection to the TCP port on the loopback address: the socket, or -1.
inline int connect_tcp(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  close(fd);
  return -1;
}

// A socket of the type (stream or datagram) connected to the Unix socket at the path, or -1.
inline int connect_unix(const std::string& path, int type = SOCK_STREAM) {
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  close(fd);
  return -1;
}

inline bool connects_tcp(int port) {
  int fd = connect_tcp(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

inline bool connects_unix(const std::string& path) {
  int fd = connect_unix(path);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace test_sockets

#endif
