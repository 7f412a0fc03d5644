// Listeners: ListenInfo, InetListenInfo (TCP or UDP port) and UnixListenInfo (Unix-domain path).
//
// A listener is made idle (no socket), opened (bound; open()) and started (start()): one thread
// per listener accepts connections, or receives datagrams, until stop(). Each accepted connection
// gets a thread of its own, which reads a header, checks the peer (qm/PeerCheck.h), makes the
// thread record's current peer the peer machine, runs the command table's entry for the code and
// then reads the next header (the entry answered 1) or closes the connection (it answered 0, the
// code was 0 (end of transmission) or had no entry, the header or the peer did not pass, or the
// peer sent nothing for the I/O time-out). A datagram is one transaction: its header is checked
// the same way and a datagram that does not pass is dropped.
//
// A listener never ends on its own: a failed accept (descriptors exhausted) or a failed thread
// start closes that one connection, is logged once (until a connection is served again) and
// pauses briefly.
//
// TCP and UDP sockets set SO_REUSEADDR before they bind, so a restarted daemon binds at once. A
// Unix-domain socket is bound only in a directory that this process's user owns and that others
// cannot write; an old file at the path is removed only when it is a socket. The socket itself is
// open to every local user (the kernel names who connects).
//
// The state word is atomic: 0 listening, 1 idle, 2 stopping. The command table, the listener's
// own daemon-only codes and the dispatch data are set before start() and not changed while the
// listener runs; the active connections are guarded by the listener's mutex.
#ifndef QM_LISTENINFO_H
#define QM_LISTENINFO_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "qm/String.h"
#include "qm/TransAction.h"

class CommandTable;
class DaemonOnlyCodes;

class ListenInfo {
 public:
  enum State { LISTENING = 0, IDLE = 1, STOPPING = 2 };

  virtual ~ListenInfo();
  ListenInfo(const ListenInfo&) = delete;
  ListenInfo& operator=(const ListenInfo&) = delete;

  // Binds the socket: 0, or -1 with the reason logged.
  virtual int open() = 0;
  // Closes the socket when there is one.
  virtual void close();
  // The listener's identity text for log lines.
  virtual const string& identity() = 0;

  // Opens the socket if need be and starts the listener's thread; the table (not owned) must
  // outlive the listener. codes (not owned, may be null) are daemon-only on this listener in
  // addition to the process's. 0, or -1 (logged).
  int start(CommandTable* table, void* data, const DaemonOnlyCodes* codes = nullptr);
  // Stops listening, ends the connections being served and waits for all the listener's
  // threads; then closes the socket.
  void stop();

  int state() const { return state_.load(); }
  int fd() const { return socket_fd; }
  SocketType socketType() const { return socket_type; }

  // Test hook: the next n connection-thread starts are treated as failed.
  static void fail_next_thread_starts(int n);

 protected:
  explicit ListenInfo(SocketType type);
  // Binds and, for a stream socket, listens: the descriptor, or -1 with errno set.
  int bind_socket(int family, const struct sockaddr* address, socklen_t length);

  int socket_fd = -1;
  SocketType socket_type;
  string identity_text;

 private:
  friend struct ListenerThreads;
  void accept_loop();
  // After a failed accept: the failure's text (the connection is shed when descriptors ran out).
  string refuse_connection();
  // Serves an accepted connection on a thread of its own: empty, or the failure's text (the
  // connection is then closed).
  string start_connection(int fd);
  void receive_loop();
  void serve(int fd);
  // Waits until the socket is readable or stop() was called: 1 readable, 0 stop.
  int wait_readable();
  int track(int fd);
  void untrack(int fd);
  void thread_started();
  void thread_ended();

  std::atomic<int> state_{IDLE};
  CommandTable* table_ = nullptr;
  const DaemonOnlyCodes* codes_ = nullptr;
  void* data_ = nullptr;
  int wake_pipe_[2] = {-1, -1};
  int reserve_fd_ = -1;  // kept for closing a connection when descriptors run out

  std::mutex mutex_;  // guards what follows
  std::condition_variable threads_changed_;
  int threads_ = 0;
  std::set<int> connections_;
};

class InetListenInfo : public ListenInfo {
 public:
  InetListenInfo();
  // port -1 binds an ephemeral port and then holds the port it got.
  InetListenInfo(int port, const string& service, SocketType type = SOCKET_STREAM);
  ~InetListenInfo() override;

  int open() override;
  // "port " and the port in decimal, made on first use.
  const string& identity() override;

  int port() const { return port_; }
  const string& service() const { return service_; }
  // Set on an idle listener, before start() (the identity text is made from the port on first use).
  void set_port(int port) { port_ = port; }
  void set_service(const string& service) { service_ = service; }

 private:
  int port_ = 0;
  string service_;
};

class UnixListenInfo : public ListenInfo {
 public:
  UnixListenInfo();
  UnixListenInfo(const string& path, SocketType type = SOCKET_STREAM);
  ~UnixListenInfo() override;

  int open() override;
  // Also removes the socket file it bound.
  void close() override;
  // "path " and the path, made on first use.
  const string& identity() override;

  const string& path() const { return path_; }

 private:
  string path_;
  int bound_ = 0;
};

#endif
