/*
 * Wraps one descriptor and gives its I/O calls a bounded wait. On sockets the calls first try
 * without blocking; when the kernel would block they wait in poll() for the needed event, then try
 * again. A wait that runs out is reported as -1 with ETIMEDOUT, and a descriptor that has been
 * detached as -1 with EBADF. The two timeouts are process-wide atomics, read anew for each wait.
 */
#include "qm/FileDesc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "qm/Thread.h"

namespace {

std::atomic<int> connect_timeout_seconds{FileDesc::kDefaultConnectTimeout};
std::atomic<int> io_timeout_seconds{FileDesc::kDefaultIoTimeout};

// A negative or unusable descriptor counts as no socket, so constructing a FileDesc on it does not
// fail.
bool descriptor_is_socket(int fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return false;
  return S_ISSOCK(st.st_mode);
}

// The monotonic clock keeps deadlines right when the wall clock is set. For example 2 s and
// 345678901 ns give 2345.
long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// poll() on one descriptor, restarted after signals with what is left of the time.
int poll_until(int fd, short events, long long deadline_ms) {
  for (;;) {
    struct pollfd p = {fd, events, 0};
    long long left = deadline_ms - now_ms();
    if (left < 0) left = 0;
    int rc = poll(&p, 1, static_cast<int>(left));
    if (rc >= 0) return rc > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
  }
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

// The kind of descriptor is determined once, here; read() and write() choose their system call by
// it.
FileDesc::FileDesc(int fd) : fd_(fd), is_socket_(descriptor_is_socket(fd)) {}

FileDesc::~FileDesc() {
  if (fd_ >= 0) ::close(fd_);
}

// On failure both ends are null; on success the caller owns both objects. Index 0 is the reading
// end and index 1 the writing end.
int FileDesc::pipe(FileDesc* ends[2]) {
  ends[0] = ends[1] = nullptr;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  ends[0] = new FileDesc(fds[0]);
  ends[1] = new FileDesc(fds[1]);
  return 0;
}

FileDesc* FileDesc::open(const char* path, int flags, int mode) {
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  return new FileDesc(fd);
}

// Ownership passes to the caller: with fd_ at -1 the destructor closes nothing.
int FileDesc::detach_fd() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

int FileDesc::wait(short events, int seconds) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  // The deadline is fixed before the first probe, so the time spent on that counts too.
  long long deadline = now_ms() + static_cast<long long>(seconds) * 1000;
  // Ready now: no need to give up the control lock.
  int rc = poll_until(fd_, events, 0);
  if (rc != 0) return rc;
  BlockingSection released;
  return poll_until(fd_, events, deadline);
}

// Returns what one call delivers, which may be less than length; 0 means end of input.
// MSG_DONTWAIT applies to sockets, while other descriptors follow their own blocking mode.
int FileDesc::read(void* buffer, unsigned length) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  for (;;) {
    ssize_t n = is_socket_ ? ::recv(fd_, buffer, length, MSG_DONTWAIT) : ::read(fd_, buffer, length);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (!would_block(errno)) return -1;
    int ready = wait(POLLIN, io_timeout());
    if (ready < 0) return -1;
    if (ready == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
  }
}

// Unlike send(), this goes on until the whole buffer is written, so the result is length or -1.
// The timeout applies to each wait and not to the whole transfer, so a slow but steady reader does
// not trip it.
int FileDesc::write(const void* buffer, unsigned length) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  const char* next = static_cast<const char*>(buffer);
  unsigned left = length;
  while (left > 0) {
    // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of a SIGPIPE that could end the
    // process.
    ssize_t n = is_socket_ ? ::send(fd_, next, left, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(fd_, next, left);
    if (n > 0) {
      next += n;
      left -= static_cast<unsigned>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !would_block(errno)) return -1;
    int ready = wait(POLLOUT, io_timeout());
    if (ready < 0) return -1;
    if (ready == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
  }
  return static_cast<int>(length);
}

off_t FileDesc::lseek(off_t offset, int whence) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  return ::lseek(fd_, offset, whence);
}

// One successful send ends the call, so on a stream socket the result can be less than length.
int FileDesc::send(const void* buffer, unsigned length, int flags) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  for (;;) {
    ssize_t n = ::send(fd_, buffer, length, flags | MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (!would_block(errno)) return -1;
    int ready = wait(POLLOUT, io_timeout());
    if (ready <= 0) {
      if (ready == 0) errno = ETIMEDOUT;
      return -1;
    }
  }
}

int FileDesc::recvfrom(void* buffer, unsigned length, int flags, struct sockaddr* from, socklen_t* from_length) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  for (;;) {
    ssize_t n = ::recvfrom(fd_, buffer, length, flags | MSG_DONTWAIT, from, from_length);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (!would_block(errno)) return -1;
    int ready = wait(POLLIN, io_timeout());
    if (ready <= 0) {
      if (ready == 0) errno = ETIMEDOUT;
      return -1;
    }
  }
}

int FileDesc::sendto(const void* buffer, unsigned length, int flags, const struct sockaddr* to, socklen_t to_length) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  for (;;) {
    ssize_t n = ::sendto(fd_, buffer, length, flags | MSG_DONTWAIT | MSG_NOSIGNAL, to, to_length);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (!would_block(errno)) return -1;
    int ready = wait(POLLOUT, io_timeout());
    if (ready <= 0) {
      if (ready == 0) errno = ETIMEDOUT;
      return -1;
    }
  }
}

int FileDesc::connect(const struct sockaddr* address, socklen_t length) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  // A non-blocking connect, so that the wait is ours and bounded; the descriptor's own mode is
  // restored afterwards.
  int flags = fcntl(fd_, F_GETFL);
  if (flags < 0) return -1;
  if (!(flags & O_NONBLOCK) && fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  int rc = ::connect(fd_, address, length);
  int err = rc == 0 ? 0 : errno;
  // An interrupted connect goes on in the kernel just like one in progress, so both wait for the
  // socket to become writable instead of calling connect again.
  if (rc != 0 && (err == EINPROGRESS || err == EINTR)) {
    int ready = wait(POLLOUT, connect_timeout());
    if (ready > 0) {
      socklen_t size = sizeof(err);
      // Writable means only that the attempt has finished. SO_ERROR tells how: 0 for connected,
      // otherwise the error.
      if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &size) != 0) err = errno;
    } else {
      err = ready == 0 ? ETIMEDOUT : errno;
    }
  }
  if (!(flags & O_NONBLOCK)) fcntl(fd_, F_SETFL, flags);
  if (err == 0) return 0;
  // errno is set last, because restoring the mode could have overwritten it.
  errno = err;
  return -1;
}

int FileDesc::peer_credentials(pid_t& pid, uid_t& uid) const {
  struct ucred credentials;
  socklen_t size = sizeof credentials;
  if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return -1;
  pid = credentials.pid;
  uid = credentials.uid;
  return 0;
}

int FileDesc::connect_timeout() { return connect_timeout_seconds.load(std::memory_order_relaxed); }

// Values below 1 are ignored and the former timeout stays.
void FileDesc::set_connect_timeout(int seconds) {
  if (seconds >= 1) connect_timeout_seconds.store(seconds, std::memory_order_relaxed);
}

int FileDesc::io_timeout() { return io_timeout_seconds.load(std::memory_order_relaxed); }

void FileDesc::set_io_timeout(int seconds) {
  if (seconds >= 1) io_timeout_seconds.store(seconds, std::memory_order_relaxed);
}
