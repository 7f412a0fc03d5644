// FileDesc: one open descriptor (file, pipe or socket) and the waiting I/O the streams use on it.
//
// The object owns its descriptor: deleting it closes the descriptor, unless detach_fd() handed
// the descriptor to the caller first. Reads, writes and socket operations wait with poll, at most
// the I/O time-out; connect waits at most the connect time-out. A time-out answers -1 with errno
// ETIMEDOUT. Before a wait that cannot be satisfied at once, the calling thread gives up the
// process control lock and its read hold of the configuration lock, and takes back exactly what
// it held afterwards, so that other threads run while this one waits on the network.
//
// Socket operations never raise SIGPIPE: a write to a closed peer answers -1 with EPIPE.
//
// A FileDesc is used by one thread at a time; its holder (a stream) serialises the use.
#ifndef QM_FILEDESC_H
#define QM_FILEDESC_H

#include <sys/socket.h>
#include <sys/types.h>

class FileDesc {
 public:
  // Takes over an open descriptor (-1 makes an object without one).
  explicit FileDesc(int fd);
  virtual ~FileDesc();
  FileDesc(const FileDesc&) = delete;
  FileDesc& operator=(const FileDesc&) = delete;

  // A pipe: ends[0] reads, ends[1] writes. 0 on success; otherwise -1 with errno set and both
  // ends null.
  static int pipe(FileDesc* ends[2]);
  // Opens a file (open(2) flags and mode); null on failure with errno set.
  static FileDesc* open(const char* path, int flags, int mode = 0);

  int fd() const { return fd_; }
  // Hands the descriptor to the caller, who closes it from now on; the object keeps -1.
  int detach_fd();

  // Waits until data or the end arrives, then reads what is there: bytes read, 0 at the end of
  // the input, -1 on error or time-out.
  int read(void* buffer, unsigned length);
  // Writes all length bytes, waiting as the peer takes them: length, or -1 on error or time-out.
  int write(const void* buffer, unsigned length);
  off_t lseek(off_t offset, int whence);

  // Socket forms of the same, with the socket call's flags.
  int send(const void* buffer, unsigned length, int flags);
  // One datagram; fills the sender's address and its length when from is not null.
  int recvfrom(void* buffer, unsigned length, int flags, struct sockaddr* from, socklen_t* from_length);
  int sendto(const void* buffer, unsigned length, int flags, const struct sockaddr* to, socklen_t to_length);
  // Connects a socket within the connect time-out: 0, or -1 with errno (ETIMEDOUT on time-out).
  int connect(const struct sockaddr* address, socklen_t length);

  // Waits until the descriptor is ready for events (POLLIN, POLLOUT) within seconds: 1 ready
  // (also on hang-up or error, so that the next call reports it), 0 time-out, -1 poll failure.
  int wait(short events, int seconds);

  bool is_socket() const { return is_socket_; }
  // The kernel's credentials of the other end of a connected Unix-domain stream socket
  // (SO_PEERCRED: for a socket this process connected, the listener's process and user): 0, or
  // -1 with errno set.
  int peer_credentials(pid_t& pid, uid_t& uid) const;

  // The settings CONNECT_TIMEOUT and IO_TIMEOUT, in seconds, for every descriptor of the process.
  // The library defaults (10 and 300) hold until the configuration sets them; a value below 1
  // is ignored.
  static int connect_timeout();
  static void set_connect_timeout(int seconds);
  static int io_timeout();
  static void set_io_timeout(int seconds);
  static constexpr int kDefaultConnectTimeout = 10;
  static constexpr int kDefaultIoTimeout = 300;

 private:
  int fd_;
  bool is_socket_;
};

#endif
