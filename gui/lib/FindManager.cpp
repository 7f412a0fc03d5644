/*
 * Answers three questions about the cluster from the configuration record and reports in the
 * message area. Only the central manager test touches the network: cmdFindCM tries CM_connected,
 * then the listed managers in order, and keeps the position of the one that accepted, from which
 * its messages follow. do_connect makes each attempt with a bounded wait, and the socket it
 * returns is closed by cmdFindCM. The schedd and scheduler answers are read from config_info as it
 * stands.
 */
#include "FindManager.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "GuiState.h"
#include "Messages.h"
#include "qm/Except.h"

namespace {

constexpr int kSet = 33;

// Waits for the pending connect of the non-blocking socket: 0 when it was made, else -1 with
// errno set (ETIMEDOUT when the time ran out).
int finish_connect(int socket_fd) {
  // POLLOUT is reported once the connect has ended, whether it was made or refused, so readiness
  // alone proves nothing and SO_ERROR has to be read afterwards.
  struct pollfd wanted = {socket_fd, POLLOUT, 0};
  int ready;
  // poll is not restarted after a signal handler such as the one for SIGCHLD, so EINTR means wait
  // again and not a failed connect.
  do {
    ready = poll(&wanted, 1, kConnectTimeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  if (ready < 0) return -1;
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(socket_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return -1;
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

void try_central_manager(const char* host, int port, int& socket_fd) {
  xqmill_dprintf(GUI_D_FULLDEBUG, 0, "status: Attempting to connect with Central Manager at %s\n", host);
  socket_fd = do_connect(host, port);
}

// The position of the name in the configured list of central managers; cm_count when it is not
// listed.
int listed_position(const char* name) {
  for (int i = 0; i < config_info.cm_count; i++) {
    if (name != nullptr && strcmp(config_info.cm_list[i], name) == 0) return i;
  }
  return config_info.cm_count;
}

}  // namespace

int do_connect(const char* host, int port) {
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  if (host == nullptr || getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
    xqmill_dprintf(GUI_D_FULLDEBUG, 0, "do_connect: Can't find host \"%s\".\n", host != nullptr ? host : "");
    return -1;
  }
  struct sockaddr_in address = {};
  // The AF_INET hint makes each result a sockaddr_in, so the copy fits; it is taken before
  // freeaddrinfo releases the list.
  memcpy(&address, found->ai_addr, sizeof address);
  freeaddrinfo(found);
  address.sin_family = AF_INET;
  // getaddrinfo was given no service name, so the port has to be put in here, in network byte
  // order.
  address.sin_port = htons(static_cast<uint16_t>(port));

  // SOCK_CLOEXEC keeps the descriptor out of the programs the interface starts.
  int socket_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_fd < 0) _EXCEPT_("socket");
  int on = 1;
  if (setsockopt(socket_fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) _EXCEPT_("setsockopt( SO_KEEPALIVE )");
  // A silent host would hold the interface for the system's own time-out: the connect waits at
  // most kConnectTimeoutMs.
  int flags = fcntl(socket_fd, F_GETFL);
  fcntl(socket_fd, F_SETFL, flags | O_NONBLOCK);
  int result = connect(socket_fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
  if (result != 0 && errno == EINPROGRESS) result = finish_connect(socket_fd);
  if (result != 0) {
    // errno is copied first, since the calls that follow may overwrite it.
    int error = errno;
    xqmill_dprintf(GUI_D_FULLDEBUG, 0, "do_connect: connect returns %d, errno = %d\n", result, error);
    close(socket_fd);
    return -1;
  }
  // Puts the blocking mode back, so that the caller gets an ordinary socket.
  fcntl(socket_fd, F_SETFL, flags);
  return socket_fd;
}

void cmdFindCM() {
  if (config_info.cm_count < 1) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 185, "4076-077 Cannot find a central manager\n");
    return;
  }
  int socket_fd = -1;
  int position = config_info.cm_count;
  try_central_manager(CM_connected, config_info.cm_port, socket_fd);
  if (socket_fd >= 0) {
    position = listed_position(CM_connected);
  } else {
    // Ends at the first manager that accepts. Each silent one can take 5,000 ms of the interface's
    // only thread: CM_connected and three listed managers add up to about 20 seconds.
    for (int i = 0; i < config_info.cm_count && socket_fd < 0; i++) {
      try_central_manager(config_info.cm_list[i], config_info.cm_port, socket_fd);
      if (socket_fd >= 0) position = i;
    }
  }
  const char* primary = config_info.cm_list[0];
  // With the list a, b, c, position 0 means that a accepted, 1 or 2 that b or c serves as the
  // alternate, and 3, the cm_count, that no listed manager was matched, so neither branch reports.
  if (position == 0) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 103, "Central manager is running on %1$s.\n", primary);
  } else if (position < config_info.cm_count) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 104, "The Central Manager is defined on %s, but is unusable\n",
                   primary);
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 105, "Alternate Central Manager is serving from %s\n",
                   config_info.cm_list[position]);
  }
  if (socket_fd < 0) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 184,
                   "XEMSG076 Central manager is defined on %s. Cannot connect to Quarrymill Central Manager.\n",
                   primary);
  } else {
    close(socket_fd);
  }
}

void cmdFindSchedd() {
  if (config_info.schedd_count == 0) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 107, "Cannot find any machines running a Schedd host.\n");
    return;
  }
  xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 106, "Quarrymill Schedd hosts are defined on\n");
  for (int i = 0; i < config_info.schedd_count; i++) {
    xqmill_dprintf(GUI_D_ALWAYS, 0, "\t%s\n", config_info.schedd_hosts[i]);
  }
}

void cmdFindScheduler() {
  if (config_info.scheduler_type == nullptr) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 294, "Cannot determine which scheduler is in use.\n");
    return;
  }
  xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 293, "The %1$s scheduler is in use.\n", config_info.scheduler_type);
}
