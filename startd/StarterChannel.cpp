// The starter channel: the step's two Unix-domain endpoints at its starter, the stream queue of
// its orders and the hand-over of a user-side connection to the starter.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Startd.h"
#include "StartdMachine.h"
#include "StartdStep.h"
#include "qm/FileDesc.h"
#include "qm/Log.h"
#include "qm/MachineQueue.h"
#include "qm/Stream.h"

namespace {

// "<comm>/.<pid><ending>".
string starter_endpoint(int pid, const char* ending) {
  // For process 4711 and the ending "_pos_sun" this gives "<comm>/.4711_pos_sun".
  return Startd::theStartd->commDirectory() + "/." + string(pid) + ending;
}

// Whether the kernel names the listener at the other end of the connection as root with the
// starter's process id; the endpoint's name is predictable, so another process may hold it.
int listener_is_starter(const FileDesc& socket, int starter_pid) {
  pid_t pid = 0;
  uid_t uid = 0;
  // Unreadable credentials count as a refusal. Both values must match, so another root process is
  // turned away as well.
  if (socket.peer_credentials(pid, uid) != 0) return 0;
  return uid == 0 && pid == starter_pid;
}

}  // namespace

const char* StartdStep::starterUnixPath() {
  // Built on first use from the current starterPid and then kept; dropStarterChannel empties it,
  // so that the next starter gets a path of its own.
  if (starterUnixPathText.length() == 0) starterUnixPathText = starter_endpoint(starterPid, "_startd_sun");
  return starterUnixPathText.chars();
}

// Called holding starterChannelMutex.
MachineStreamQueue* StartdStep::starterQueueLocked() {
  // The queue is bound to the path and process id of the moment it is created. When the step gets
  // another starter, dropStarterChannel has to run first, or orders keep going to the old
  // endpoint.
  if (starterQueue == nullptr) {
    starterQueue = new MachineStreamQueue(starterUnixPath(), SOCKET_STREAM);
    starterQueue->requireListener(0, starterPid);
  }
  return starterQueue;
}

MachineStreamQueue* StartdStep::unixStreamQueue() {
  // The lock is taken here and not in starterQueueLocked, because std::mutex is not recursive and
  // queueToStarter already holds it when it calls that method.
  std::lock_guard<std::mutex> guard(starterChannelMutex);
  return starterQueueLocked();
}

int StartdStep::queueToStarter(OutboundTransAction* transaction) {
  Startd* daemon = Startd::theStartd;
  StartdMachine* machine = daemon != nullptr ? daemon->startdMachine() : nullptr;
  // Held through enQueue, so that dropStarterChannel can't release the queue between lookup and
  // use.
  std::lock_guard<std::mutex> guard(starterChannelMutex);
  return starterQueueLocked()->enQueue(transaction, machine);
}

void StartdStep::dropStarterChannel() {
  const char* signature = "void StartdStep::dropStarterChannel()";
  std::lock_guard<std::mutex> guard(starterChannelMutex);
  // Cleared before the early return, since the path may have been built without a queue.
  starterUnixPathText = string();
  if (starterQueue == nullptr) return;
  // Read before the release, which may end the queue's life.
  string description = starterQueue->identity();
  int count = starterQueue->rel_ref(nullptr);
  dprintfx(D_LOCKING, 0, "%s: Machine Queue %s reference count decremented to %d\n", signature, description.chars(),
           count);
  starterQueue = nullptr;
}

FileDesc* StartdStep::contact_starter() {
  string path = starter_endpoint(starterPid, "_pos_sun");
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The length must be strictly smaller, which leaves a zero byte of the cleared address as
  // terminator: with the 108 bytes of Linux, a path of 107 fits and one of 108 doesn't.
  int fd = path.length() < static_cast<int>(sizeof address.sun_path) ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)
                                                                     : -1;
  if (fd < 0) {
    // No system call has failed in this case, so errno is set by hand for the log line.
    if (path.length() >= static_cast<int>(sizeof address.sun_path)) errno = ENAMETOOLONG;
    dprintfx(D_ALWAYS, 0, "STARTD_INIT: Job %s can't contact starter, errno = %d.\n", id().chars(), errno);
    return nullptr;
  }
  std::memcpy(address.sun_path, path.chars(), path.length());
  auto* socket = new FileDesc(fd);
  if (socket->connect(reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    dprintfx(D_ALWAYS, 0, "STARTD_INIT: Job %s can't contact starter, errno = %d.\n", id().chars(), errno);
    delete socket;
    return nullptr;
  }
  // Peer credentials exist only once connected; the check precedes the first byte, so neither
  // command nor descriptor reaches a stranger. On success the caller owns the returned object and
  // deletes it.
  if (!listener_is_starter(*socket, starterPid)) {
    dprintfx(D_ALWAYS, 0,
             "STARTD_INIT: Job %s: the listener on %s is not the step's starter (root, process %d); the connection "
             "is dropped.\n",
             id().chars(), path.chars(), starterPid);
    delete socket;
    return nullptr;
  }
  return socket;
}

void StartdStep::pass_open_socket(QmStream& stream, int command) {
  FileDesc* held = stream.detachFileDesc();
  // Detaching takes the descriptor out of its wrapper, so deleting the wrapper leaves the
  // connection open. From here on the stream has lost its connection, whether or not the hand-over
  // succeeds.
  int passed = held != nullptr ? held->detach_fd() : -1;
  delete held;
  if (passed < 0) {
    dprintfx(D_ALWAYS, 0, "PASS_OPEN_SOCKET: Job %s has no connection to pass to the starter.\n", id().chars());
    return;
  }
  int blocking = 0;
  // The blocking mode belongs to the open file description, which the passed descriptor shares, so
  // the starter receives a blocking socket.
  ioctl(passed, FIONBIO, &blocking);

  // Aligned because a cmsghdr is laid over these bytes. CMSG_SPACE counts the trailing padding and
  // CMSG_LEN doesn't: 24 and 20 bytes for one int on 64-bit Linux.
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  std::memset(control, 0, sizeof control);
  struct msghdr message;
  std::memset(&message, 0, sizeof message);
  // A stream socket needs at least one byte of ordinary data to carry a descriptor; these two
  // serve as that carrier.
  char data[2] = {0, 0};
  struct iovec block = {data, sizeof data};
  message.msg_iov = &block;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  struct cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_len = CMSG_LEN(sizeof(int));
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  std::memcpy(CMSG_DATA(header), &passed, sizeof passed);

  FileDesc* starter = contact_starter();
  if (starter == nullptr) {
    dprintfx(D_ALWAYS, 0, "PASS_OPEN_SOCKET: Job %s Cannot contact starter. errno = %d\n", id().chars(), errno);
  } else if (starter->write(&command, sizeof command) != static_cast<int>(sizeof command)) {
    dprintfx(D_ALWAYS, 0, "PASS_OPEN_SOCKET: Job %s Cannot send command to starter. errno = %d\n", id().chars(), errno);
  } else {
    ssize_t sent;
    do {
      // MSG_NOSIGNAL turns a starter that has gone away into an EPIPE error instead of a SIGPIPE
      // for the daemon. A call interrupted by a signal before sending is repeated.
      sent = ::sendmsg(starter->fd(), &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof data)) {
      dprintfx(D_ALWAYS, 0, "PASS_OPEN_SOCKET Job %s Cannot pass fd to starter. errno = %d\n", id().chars(), errno);
    }
  }
  // Reached on success and failure alike, and harmless on null. After a successful send the
  // starter holds its own duplicate, so closing the daemon's descriptor doesn't end the user's
  // connection.
  delete starter;
  ::close(passed);
}
