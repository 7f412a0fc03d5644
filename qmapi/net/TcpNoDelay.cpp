/*
 * Turns off the delay of small segments on a TCP socket, so that short records go out at once.
 * Other sockets, such as Unix ones, are left alone and give 0; -1 means that a socket call failed.
 */
#include "qm/TcpNoDelay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

int set_tcp_no_delay(int fd) {
  struct sockaddr_storage address = {};
  socklen_t length = sizeof address;
  int type = 0;
  socklen_t type_length = sizeof type;
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length) != 0 ||
      getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0) {
    return -1;
  }
  if ((address.ss_family != AF_INET && address.ss_family != AF_INET6) || type != SOCK_STREAM) return 0;
  int on = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 0 : -1;
}
