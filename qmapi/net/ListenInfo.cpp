/*
 * Listens on a socket and runs the registered command for each transaction record that arrives.
 * start() opens the socket and starts one thread, in accept_loop for streams or receive_loop for
 * datagrams; accept_loop hands each connection to a thread of its own, which runs serve. Both ways
 * lead to serve_record, which reads the header, looks the code up, checks the peer and calls the
 * command. The threads share state_, the thread count and the set of open connections, and stop()
 * uses these to wake them and wait for them before it closes the socket.
 */
#include "qm/ListenInfo.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qm/CommandTable.h"
#include "qm/FileDesc.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/NetSettings.h"
#include "qm/PeerCheck.h"
#include "qm/Stream.h"
#include "qm/TcpNoDelay.h"
#include "qm/Thread.h"
#include "qm/TransActionHeader.h"

namespace {

// Starts still to be failed on purpose: start_connection takes one off for each and acts as if the
// thread could not be made.
std::atomic<int> thread_start_failures{0};

// The pause after a failed accept or thread start, so that a listener short of descriptors or
// threads does not spin.
void pause_briefly() {
  BlockingSection pausing;
  struct timespec ts = {0, 100 * 1000 * 1000};
  // nanosleep leaves the unslept time in ts, so a signal after 30 ms is followed by a sleep of the
  // other 70 ms.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

string address_text(const struct sockaddr* address, socklen_t length) {
  if (length == 0 || address == nullptr) return string("unknown peer");
  char text[INET6_ADDRSTRLEN] = "";
  if (address->sa_family == AF_INET) {
    const struct sockaddr_in* in = reinterpret_cast<const struct sockaddr_in*>(address);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    return string(text) + ":" + string(static_cast<int>(ntohs(in->sin_port)));
  }
  if (address->sa_family == AF_INET6) {
    const struct sockaddr_in6* in6 = reinterpret_cast<const struct sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    return string(text) + ":" + string(static_cast<int>(ntohs(in6->sin6_port)));
  }
  return string("local peer");
}

ConnectionPeer stream_peer(int fd) {
  ConnectionPeer peer;
  struct sockaddr_storage address = {};
  socklen_t length = sizeof(address);
  // Length 0 stands for a peer that could not be named: address_text then says "unknown peer", and
  // serve sets no peer address on the stream.
  if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&address), &length) != 0) length = 0;
  if (length > 0 && address.ss_family == AF_UNIX) {
    peer.transport = ConnectionPeer::UNIX_STREAM;
    struct ucred credentials = {};
    socklen_t size = sizeof(credentials);
    // The kernel recorded these when the connection was made, so the process named may have ended
    // since.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) {
      peer.kernel_credentials = 1;
      peer.uid = credentials.uid;
      peer.gid = credentials.gid;
      peer.pid = credentials.pid;
      peer.address = string("local process ") + string(static_cast<int>(credentials.pid));
    } else {
      peer.address = string("local peer");
    }
    return peer;
  }
  peer.transport = ConnectionPeer::TCP;
  peer.address = address_text(reinterpret_cast<struct sockaddr*>(&address), length);
  peer.origin = address;
  peer.origin_length = length;
  return peer;
}

// One datagram into the buffer, with its sender: the kernel's credentials on a Unix socket (the
// socket passes them), the address otherwise. The byte count, or -1 with errno set.
ssize_t receive_datagram(int fd, std::vector<char>& buffer, int unix_socket, ConnectionPeer& peer) {
  struct sockaddr_storage from = {};
  struct iovec part = {buffer.data(), buffer.size()};
  // The union gives the byte array the alignment that the cmsghdr macros need.
  union {
    char bytes[CMSG_SPACE(sizeof(struct ucred))];
    struct cmsghdr align;
  } control;
  struct msghdr message = {};
  message.msg_name = &from;
  message.msg_namelen = sizeof(from);
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof(control.bytes);
  // A datagram that poll announced can still be gone by now. Without MSG_DONTWAIT the thread would
  // then block here, where the wake-up pipe cannot reach it.
  ssize_t n = recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) return n;
  peer.transport = unix_socket ? ConnectionPeer::UNIX_DGRAM : ConnectionPeer::UDP;
  if (!unix_socket) {
    peer.origin = from;
    peer.origin_length = message.msg_namelen;
  }
  peer.address =
      unix_socket ? string("local peer") : address_text(reinterpret_cast<struct sockaddr*>(&from), message.msg_namelen);
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&message); unix_socket && c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS) continue;
    struct ucred credentials;
    // CMSG_DATA need not be aligned for a ucred, so the bytes are copied out rather than read
    // through a cast pointer.
    std::memcpy(&credentials, CMSG_DATA(c), sizeof(credentials));
    peer.kernel_credentials = 1;
    peer.uid = credentials.uid;
    peer.gid = credentials.gid;
    peer.pid = credentials.pid;
    peer.address = string("local process ") + string(static_cast<int>(credentials.pid));
  }
  return n;
}

}  // namespace

// The entry points of the listener's threads.
struct ListenerThreads {
  static void accept_main(void* listener) { static_cast<ListenInfo*>(listener)->accept_loop(); }
  static void receive_main(void* listener) { static_cast<ListenInfo*>(listener)->receive_loop(); }
  static void connection_main(void* listener, void* fd) {
    // The descriptor itself travels in the pointer argument, as start_connection packed it; there
    // is nothing to free.
    static_cast<ListenInfo*>(listener)->serve(static_cast<int>(reinterpret_cast<intptr_t>(fd)));
  }
  // One record: header, peer, command. 1 to read the next record, 0 to close.
  static int serve_record(ListenInfo& listener, QmStream& stream, const ConnectionPeer& peer);
};

void ListenInfo::fail_next_thread_starts(int n) { thread_start_failures.store(n < 0 ? 0 : n); }

ListenInfo::ListenInfo(SocketType type) : socket_type(type) {}

ListenInfo::~ListenInfo() {
  // stop() returns at once unless the listener runs, so a socket that was opened but never started
  // is left for close().
  stop();
  close();
}

void ListenInfo::close() {
  if (socket_fd >= 0) ::close(socket_fd);
  socket_fd = -1;
}

int ListenInfo::bind_socket(int family, const struct sockaddr* address, socklen_t length) {
  int kind = socket_type == SOCKET_DGRAM ? SOCK_DGRAM : SOCK_STREAM;
  // Non-blocking, because a connection can vanish between poll and accept4; the accept then
  // returns EAGAIN instead of hanging. On Linux the accepted sockets do not inherit this and block
  // as usual.
  int fd = ::socket(family, kind | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int on = 1;
  int prepared = 1;
  if (family != AF_UNIX) prepared = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0;
  // Set before bind, so that even the first datagram to reach the path carries its sender's
  // credentials.
  if (family == AF_UNIX && kind == SOCK_DGRAM) prepared = setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) == 0;
  if (prepared && ::bind(fd, address, length) == 0 && (kind == SOCK_DGRAM || ::listen(fd, 128) == 0)) return fd;
  // close may change errno, and the callers print it as the reason for the failure.
  int err = errno;
  ::close(fd);
  errno = err;
  return -1;
}

int ListenInfo::start(CommandTable* table, void* data, const DaemonOnlyCodes* codes) {
  if (state_.load() != IDLE) {
    dprintfx(D_ALWAYS, 0, "%s: the listener is running already.\n", identity().chars());
    return -1;
  }
  if (socket_fd < 0 && open() != 0) return -1;
  if (pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    dprintfx(D_ALWAYS, 0, "%s: cannot make the listener's wake-up pipe: %s\n", identity().chars(), strerror(errno));
    return -1;
  }
  // The threads read these three without a lock, so they are set before the thread starts.
  table_ = table;
  data_ = data;
  codes_ = codes;
  if (reserve_fd_ < 0) reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The state and the count both come before the thread: wait_readable ends the loop in any state
  // but LISTENING, and the thread takes itself off the count when it ends. If the start fails,
  // both are put back below.
  state_.store(LISTENING);
  thread_started();
  string name = string("listen ") + identity();
  void (*main)(void*) = socket_type == SOCKET_DGRAM ? ListenerThreads::receive_main : ListenerThreads::accept_main;
  if (Thread::start(Thread::default_attrs, main, this, 0, name.chars()) >= 0) return 0;
  thread_ended();
  state_.store(IDLE);
  dprintfx(D_ALWAYS, 0, "%s: cannot start the listener's thread.\n", identity().chars());
  return -1;
}

// Must not be called from one of the listener's own threads, a running command included: it waits
// for the thread count to reach 0, and the caller's own thread would keep it at 1. Only the caller
// that moves the state from LISTENING to STOPPING does the work; others return at once without
// waiting.
void ListenInfo::stop() {
  int expected = LISTENING;
  if (!state_.compare_exchange_strong(expected, STOPPING)) return;
  // Nobody reads this byte, so the pipe stays readable and a poll that begins later wakes as well.
  char wake = 'x';
  if (write(wake_pipe_[1], &wake, 1) < 0) {
    // The pipe is ours and empty; a failure leaves the thread to its next poll.
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Shut down, not closed: this ends a read that is blocked in the serving thread, which still
    // owns the descriptor and closes it itself.
    for (int fd : connections_) shutdown(fd, SHUT_RDWR);
  }
  {
    BlockingSection waiting;
    std::unique_lock<std::mutex> lock(mutex_);
    threads_changed_.wait(lock, [this] { return threads_ == 0; });
  }
  for (int& fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  if (reserve_fd_ >= 0) ::close(reserve_fd_);
  reserve_fd_ = -1;
  // Only now, with no thread left, may the socket go; the loops use socket_fd without a lock.
  close();
  state_.store(IDLE);
}

void ListenInfo::thread_started() {
  std::lock_guard<std::mutex> guard(mutex_);
  ++threads_;
}

// Must be a thread's last use of the listener, since stop() may return, and the listener be
// destroyed, once the count is 0. For the same reason the notification is sent with the lock still
// held.
void ListenInfo::thread_ended() {
  std::lock_guard<std::mutex> guard(mutex_);
  --threads_;
  threads_changed_.notify_all();
}

int ListenInfo::track(int fd) {
  std::lock_guard<std::mutex> guard(mutex_);
  // stop() stores STOPPING before it takes this mutex. So either the connection is in the set when
  // stop() walks it and gets shut down, or the new state is seen here and the connection is
  // refused; none slips between.
  if (state_.load() != LISTENING) return 0;
  connections_.insert(fd);
  return 1;
}

void ListenInfo::untrack(int fd) {
  std::lock_guard<std::mutex> guard(mutex_);
  connections_.erase(fd);
}

int ListenInfo::wait_readable() {
  struct pollfd wanted[2] = {{socket_fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
  for (;;) {
    if (state_.load() != LISTENING) return 0;
    int rc;
    {
      BlockingSection waiting;
      rc = poll(wanted, 2, -1);
    }
    if (rc < 0 && errno == EINTR) continue;
    // The pipe is looked at before the socket, so a stop wins over connections that are still
    // waiting.
    if (rc < 0 || wanted[1].revents != 0 || state_.load() != LISTENING) return 0;
    // An error on the socket counts as readable too: the accept or receive that follows reports
    // it.
    if (wanted[0].revents != 0) return 1;
  }
}

void ListenInfo::accept_loop() {
  Thread::loseControl();
  int failures = 0;
  while (wait_readable()) {
    int fd = accept4(socket_fd, nullptr, nullptr, SOCK_CLOEXEC);
    // These say only that there is nothing to accept after all, for instance because the peer has
    // already left; they are no failures and need no pause.
    if (fd < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED)) continue;
    if (fd >= 0) set_tcp_no_delay(fd);
    string failure = fd < 0 ? refuse_connection() : start_connection(fd);
    if (failure.length() == 0) {
      if (failures > 0) {
        dprintfx(D_ALWAYS, 0, "%s: serving connections again after %d that failed.\n", identity().chars(), failures);
      }
      failures = 0;
      continue;
    }
    // Only the first failure in a row is logged. After five in a row the log holds one line for
    // the first, and the next connection served adds "after 5 that failed".
    if (failures++ == 0) {
      dprintfx(D_ALWAYS, 0,
               "%s: %s; that connection is closed (further failures are not logged until one is served).\n",
               identity().chars(), failure.chars());
    }
    pause_briefly();
  }
  thread_ended();
}

string ListenInfo::refuse_connection() {
  string failure = string("cannot accept a connection: ") + strerror(errno);
  if ((errno == EMFILE || errno == ENFILE) && reserve_fd_ >= 0) {
    // Out of descriptors: the one kept in reserve lets us take the connection and close it, so
    // that the peer hears at once and the backlog does not fill.
    ::close(reserve_fd_);
    int shed = accept4(socket_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (shed >= 0) ::close(shed);
    reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  return failure;
}

// Returns an empty string when the thread runs, and from then on serve owns the descriptor;
// otherwise closes it and returns the reason.
string ListenInfo::start_connection(int fd) {
  thread_started();
  int rc;
  int forced = thread_start_failures.load();
  // The exchange takes exactly one forced failure off the counter even when several listeners get
  // here together; the one that loses the race starts its thread normally.
  if (forced > 0 && thread_start_failures.compare_exchange_strong(forced, forced - 1)) {
    rc = -EAGAIN;
  } else {
    rc = Thread::start(Thread::default_attrs, ListenerThreads::connection_main, this,
                       reinterpret_cast<void*>(static_cast<intptr_t>(fd)), 0, "connection");
  }
  if (rc >= 0) return string();
  thread_ended();
  ::close(fd);
  // A failed start gives a negative errno value, so -rc is the number strerror wants.
  return string("cannot start a thread for a connection: ") + strerror(-rc);
}

void ListenInfo::serve(int fd) {
  Thread::loseControl();
  // The connection was accepted while stop() was under way, so this thread closes it and leaves.
  if (!track(fd)) {
    ::close(fd);
    thread_ended();
    return;
  }
  ConnectionPeer peer = stream_peer(fd);
  QmStream* stream = new QmStream(new FileDesc(fd));
  if (peer.origin_length > 0) stream->set_peer_address(reinterpret_cast<struct sockaddr*>(&peer.origin), peer.origin_length);
  for (;;) {
    stream->decode();
    // The end of the connection, a time-out or a broken record mark ends it quietly.
    if (!stream->skiprecord()) break;
    if (!ListenerThreads::serve_record(*this, *stream, peer)) break;
  }
  // Comes before the delete, which gives up the descriptor: the system may reuse its number at
  // once, and stop() would then shut down somebody else's connection.
  untrack(fd);
  delete stream;
  thread_ended();
}

void ListenInfo::receive_loop() {
  Thread::loseControl();
  // One buffer serves all datagrams; each stream made over it below is gone before the next
  // receive fills it again.
  std::vector<char> buffer(NetRecordStream::kDatagramSize);
  struct sockaddr_storage own = {};
  socklen_t own_length = sizeof(own);
  int unix_socket =
      getsockname(socket_fd, reinterpret_cast<struct sockaddr*>(&own), &own_length) == 0 && own.ss_family == AF_UNIX;
  int failures = 0;
  while (wait_readable()) {
    ConnectionPeer peer;
    ssize_t n = receive_datagram(socket_fd, buffer, unix_socket, peer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) {
      if (failures++ == 0)
        dprintfx(D_ALWAYS, 0, "%s: cannot receive a datagram: %s\n", identity().chars(), strerror(errno));
      pause_briefly();
      continue;
    }
    failures = 0;
    datum bytes = {buffer.data(), static_cast<int>(n)};
    QmStream stream(&bytes, NetStream::DECODE);
    if (peer.origin_length > 0) stream.set_peer_address(reinterpret_cast<struct sockaddr*>(&peer.origin), peer.origin_length);
    // The result does not matter here, as there is no connection to close; the next datagram is
    // read either way.
    ListenerThreads::serve_record(*this, stream, peer);
  }
  thread_ended();
}

int ListenerThreads::serve_record(ListenInfo& listener, QmStream& stream, const ConnectionPeer& peer) {
  const char* where = listener.identity().chars();
  TransActionHeader header;
  if (!header.route(stream)) {
    dprintfx(D_ALWAYS, 0, "%s: cannot read a transaction header from %s; closing.\n", where, peer.address.chars());
    return 0;
  }
  if (header.magic != TransActionHeader::kMagic) {
    dprintfx(D_ALWAYS, 0, "%s: a record from %s is not a transaction (magic 0x%08X); closing.\n", where,
             peer.address.chars(), static_cast<unsigned>(header.magic));
    return 0;
  }
  int code = header.code();
  // Code 0 ends the connection with no log line and no look into the table.
  if (code == 0) return 0;
  CommandTableEntry entry;
  if (listener.table_ == nullptr || !listener.table_->lookup(code, entry)) {
    dprintfx(D_ALWAYS, 0, "%s: transaction %d claimed from %s (%s) has no command; closing.\n", where, code,
             header.sender.chars(), peer.address.chars());
    return 0;
  }
  PeerIdentity identity;
  Machine* machine = nullptr;
  int passed = check_peer(header, peer, listener.codes_, identity, machine);
  stream.setRouteFlag(header.route_flag);
  stream.set_peer_version(header.version);
  // For a peer that failed the check the command sees an empty identity and no administrator's
  // rights, whatever the header claimed.
  stream.setIdentity(passed ? identity : PeerIdentity());
  stream.setQuarrymillAdministrator(passed ? NetSettings::is_administrator(identity.user) : 0);
  // Relies on check_peer setting machine whenever it passes a peer.
  if (passed) machine->setLastKnownVersion(header.version);
  Thread* self = Thread::current();
  self->set_peer_machine(machine);
  // The command runs for a refused peer too, with the failure mark in the machine's place, so each
  // command must compare against validation_failure_mark() before it uses the pointer.
  int answer = entry.run(stream, passed ? machine : validation_failure_mark(), listener.data_);
  // Cleared before the reference is released below, so that the thread never points to a machine
  // it no longer holds.
  self->set_peer_machine(nullptr);
  // The command may have taken the control lock; the thread must not keep it while it waits for
  // the next record.
  Thread::loseControl();
  if (machine != nullptr) machine->rel_ref("ListenInfo");
  // A refused peer sends nothing more on this connection.
  return passed && answer;
}

// ---- InetListenInfo ---------------------------------------------------------------------------

InetListenInfo::InetListenInfo() : ListenInfo(SOCKET_STREAM) {}

InetListenInfo::InetListenInfo(int port, const string& service, SocketType type)
    : ListenInfo(type), port_(port), service_(service) {}

// Stops here as well as in the base class, because the threads call identity(), which needs this
// part of the object still alive.
InetListenInfo::~InetListenInfo() { stop(); }

const string& InetListenInfo::identity() {
  if (identity_text.length() == 0) identity_text = string("port ") + string(port_);
  return identity_text;
}

int InetListenInfo::open() {
  if (socket_fd >= 0) return 0;
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port_ < 0 ? 0 : port_));
  int fd = bind_socket(AF_INET, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
  if (fd < 0) {
    dprintfx(D_ALWAYS, 0, "Cannot listen on port %d (%s): %s\n", port_, service_.chars(), strerror(errno));
    return -1;
  }
  // For port 0 or below the kernel chose a free one; it is read back, so that port_ holds, say,
  // 40001 and not 0.
  if (port_ <= 0) {
    socklen_t length = sizeof(address);
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length) == 0) port_ = ntohs(address.sin_port);
  }
  socket_fd = fd;
  return 0;
}

// ---- UnixListenInfo ---------------------------------------------------------------------------

UnixListenInfo::UnixListenInfo() : ListenInfo(SOCKET_STREAM) {}

UnixListenInfo::UnixListenInfo(const string& path, SocketType type) : ListenInfo(type), path_(path) {}

// Both calls are needed here: once the base destructor runs, close() means the base version, which
// would leave the socket's file behind.
UnixListenInfo::~UnixListenInfo() {
  stop();
  close();
}

const string& UnixListenInfo::identity() {
  if (identity_text.length() == 0) identity_text = string("path ") + path_;
  return identity_text;
}

void UnixListenInfo::close() {
  ListenInfo::close();
  // Only a path this object bound itself is removed; after a failed open() the file there belongs
  // to someone else.
  if (!bound_) return;
  bound_ = 0;
  struct stat st;
  if (lstat(path_.chars(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path_.chars());
}

int UnixListenInfo::open() {
  if (socket_fd >= 0) return 0;
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // A length equal to the size is refused too, which leaves room for the closing zero that the
  // zeroed address supplies.
  if (path_.length() == 0 || path_.length() >= static_cast<int>(sizeof(address.sun_path))) {
    dprintfx(D_ALWAYS, 0, "Cannot listen on %s: the path is empty or too long.\n", identity().chars());
    return -1;
  }
  std::memcpy(address.sun_path, path_.chars(), path_.length());
  // Only a directory that is ours alone: nobody else can put a socket of theirs in our place.
  std::string directory(path_.chars());
  size_t slash = directory.rfind('/');
  // "/run/qm/sock" gives "/run/qm", "/sock" gives "/" and a bare "sock" gives ".".
  directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : directory.substr(0, slash));
  struct stat st;
  if (stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    dprintfx(D_ALWAYS, 0, "Cannot listen on %s: the directory %s is missing, not ours or writable by others.\n",
             identity().chars(), directory.c_str());
    return -1;
  }
  // lstat does not follow a symbolic link, so a link counts as a file in the way even when it
  // points to a socket. A socket left at the path has to go, since bind fails on an existing name.
  if (lstat(path_.chars(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      dprintfx(D_ALWAYS, 0, "Cannot listen on %s: a file that is not a socket is in the way; it is left alone.\n",
               identity().chars());
      return -1;
    }
    unlink(path_.chars());
  }
  int fd = bind_socket(AF_UNIX, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
  if (fd < 0) {
    dprintfx(D_ALWAYS, 0, "Cannot listen on %s: %s\n", identity().chars(), strerror(errno));
    return -1;
  }
  bound_ = 1;
  // Every local user may connect: the kernel tells who did.
  chmod(path_.chars(), 0666);
  socket_fd = fd;
  return 0;
}
