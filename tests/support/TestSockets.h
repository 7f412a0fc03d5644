// Ports and sockets in multi-process tests: free ports, whether a daemon holds a port, whether a
// TCP port or a Unix socket takes a connection. Header-only; only connect_tcp and connect_unix
// hand a socket to the caller, who closes it.
#ifndef QM_TESTS_TESTSOCKETS_H
#define QM_TESTS_TESTSOCKETS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

inline bool tcp_port_taken(int port) { return bind_error(port, SOCK_STREAM) == EADDRINUSE; }
inline bool udp_port_taken(int port) { return bind_error(port, SOCK_DGRAM) == EADDRINUSE; }

// Ports free for TCP and UDP alike, all different.
inline std::vector<int> free_ports(int count) {
  std::vector<int> ports, held;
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
