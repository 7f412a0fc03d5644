// Machine queues: the outbound transactions of this process, sent in order by a thread each (or
// by a few, see the lanes below).
//
// MachineQueue::enQueue(transaction, machine) takes the transaction over (a reference for the
// queue) and calls its enqueued(). The queue's own thread, started when work arrives and ended
// when the queue runs empty, takes the transactions one after another in arrival order:
//  - a stream queue (MachineStreamQueue) connects once, writes each transaction's header and runs
//    its do_command on that connection, and sends its EOTCmd before it closes the connection
//    when the list runs empty. After a failed attempt (no connection, or a status of 0) it closes
//    the connection and asks the transaction's reInit(rc): nonzero sends it again after
//    min(2^(n-1), 60) seconds, n being its attempts so far, the transactions behind it waiting in
//    their order; 0 drops it.
//  - a datagram queue (MachineDgramQueue) sends each transaction as one datagram and drops what
//    it cannot deliver, without a retry; the transaction's reInit(rc) is told of the failure all
//    the same (its answer is not asked), so that it may send itself another way. Over UDP a
//    datagram counts as not delivered also when the peer's host refuses it (ICMP port
//    unreachable) within kRefusalWaitMs of the send.
//  - the local queue (MachineLocalQueue) runs each transaction in this process, with no stream.
//
// Lanes: a queue may have several transactions under way at once (setLanes(n), 1 by default),
// each of its up to n threads sending on a connection of its own: a transaction starts once none
// queued before it has its lane key (OutboundTransAction::laneKey) and none queued before it has
// key 0, and one of key 0 starts only once everything queued before it has left, so transactions
// of one key keep their arrival order and a key-0 transaction keeps its place among all. A failed
// attempt backs off on its own thread, holding back only what its key (or key 0) holds back. A
// thread looks at most kLookahead transactions past the first for one it may start; a thread that
// finds none ends. A lane thread of a queue of several lanes that still holds a connection keeps it
// for kLingerMs first (the linger; a test may set another) and takes what arrives meanwhile (a
// chain of orders and their answers, one transaction each way at a time, would otherwise make a
// connection and a thread for each).
//
// A transaction that leaves the queue, sent or dropped, gets dequeued() (a dropped one purge()
// first) and then the queue's rel_ref. One purged while it waits leaves unsent at its turn. Every
// connection attempt raises the destination machine's count 0 (and 1 when it fails); every attempt
// of a transaction raises count 4 (and 5 when it fails).
//
// A peer that cannot be resolved or reached is reported under unreachableFlags (D_ALWAYS, the
// daemons' logs). A command sets D_STREAM: it reports the failure itself in its own words, and its
// terminal should not get the library's line as well.
//
// Headers: over TCP and UDP each carries a MUNGE credential of this process; over Unix-domain
// sockets the credential is empty and the receiver asks the kernel.
//
// Ownership and locks: a queue is reference-counted (it starts with count 1, held by its maker);
// each running thread holds one more, so a queue never goes away while it sends. The list, the
// running count, the lanes and the counters are guarded by the queue's own mutex; no transaction
// runs under it. The destination machines of queued transactions are held by a reference each.
#ifndef QM_MACHINEQUEUE_H
#define QM_MACHINEQUEUE_H

#include <sys/types.h>

#include <condition_variable>
#include <list>
#include <mutex>

#include "qm/String.h"
#include "qm/TransAction.h"

class FileDesc;
class Machine;
class QmStream;

class MachineQueue {
 public:
  // The queue's kind: to a Unix-domain path, to a host and port, or in this process.
  enum QueueKind { QUEUE_TO_PATH = 1, QUEUE_TO_PORT = 2, QUEUE_LOCAL = 3 };

  virtual ~MachineQueue();
  MachineQueue(const MachineQueue&) = delete;
  MachineQueue& operator=(const MachineQueue&) = delete;

  // Takes the transaction over; destination is the machine whose counts the exchange raises (may
  // be null). Answers 1; 0 for a null transaction.
  int enQueue(OutboundTransAction* transaction, Machine* destination);
  // enQueue for a caller that would only wait for the queue to run empty (a command's one
  // exchange): the calling thread sends what the queue holds, as the queue's own thread would, and
  // no thread is started. When the queue's thread is already running, the transaction waits its
  // turn behind that thread's work. Returns when the queue is empty and idle, with the caller's
  // control lock and configuration holds as they were (given up while it sends). Answers as
  // enQueue.
  int sendHere(OutboundTransAction* transaction, Machine* destination);

  // The debug flags of the lines that report an unresolvable or unreachable peer (see above).
  static void setUnreachableFlags(unsigned long long flags);
  static unsigned long long unreachableFlags();

  int get_ref(const char* label);
  int rel_ref(const char* label);
  int display_ref();

  QueueKind kind() const { return kind_; }
  SocketType socketType() const { return socket_type_; }
  const string& path() const { return path_; }
  const string& host() const { return host_; }
  int port() const { return port_; }
  // "path <path>", "port <port>" or "local".
  const string& identity() const { return identity_; }
  // The end-of-transmission transaction the queue keeps (one reference, the queue's).
  EOTCmd* eot() const { return eot_; }

  // A queue to a Unix-domain path keeps a connection only when the kernel names its listener as
  // this uid and process id (SO_PEERCRED); any other is closed and the attempt fails as one that
  // found no connection (logged). For paths that another user could bind first.
  void requireListener(uid_t uid, pid_t pid);
  // The same check for a listener of any process that runs as root or as the product user (a
  // daemon's socket, which a command reaches without knowing the daemon's process id).
  void requireDaemonListener();

  // Called on the queue's thread, without the queue's lock, after every attempt of a transaction
  // with 1 when it went through and 0 when it failed (the frame's central-manager recovery). Set
  // before the first enQueue.
  void setOutcomeObserver(void (*observer)(void* context, int delivered), void* context);

  // How many transactions may be under way at once (see above): 1 to kMaxLanes, else 1.
  static constexpr int kMaxLanes = 16;
  static constexpr int kLookahead = 64;
  static constexpr int kLingerMs = 20;
  void setLanes(int lanes);
  // The linger in milliseconds (kLingerMs unless set). A thread lingering already heeds the new
  // value at once: a shorter one that has run out ends its linger. For tests, which cannot rely
  // on the next transaction coming within kLingerMs on a busy machine.
  void setLinger(int milliseconds);
  // Lane threads lingering now.
  int lingering_threads();

  // Transactions waiting or being sent.
  int pending();
  // Waits until the queue is empty and its thread has ended, at most timeout_ms: 1 when it is,
  // else 0. The control lock is given up while waiting.
  int wait_idle(int timeout_ms);

 protected:
  MachineQueue(QueueKind kind, const char* path_or_host, int port, SocketType type);

  // What one sending thread keeps between its transactions: its connection, if the queue keeps
  // one.
  struct Link {
    QmStream* stream = nullptr;
  };

  // One attempt of the transaction on the thread's link; 1 when it went through. rc is set to -1
  // when no connection could be made and to 0 when the exchange failed.
  virtual int send_one(OutboundTransAction* transaction, Machine* destination, Link& link, int& rc) = 0;
  // Whether a failed transaction may be tried again (after reInit agreed); a datagram queue never
  // does.
  virtual int retries() const { return 1; }
  // Whether a queue that never sends again still calls reInit after a failure.
  virtual int tells_failures() const { return 0; }
  // Ends the connection of a thread's run, if the queue keeps one.
  virtual void finish_connection(Link& link) { (void)link; }
  // The header of a transaction: route flag, this host, this process's kind, now and, over TCP
  // and UDP, a credential. 1, or 0 with the reason logged.
  int write_header(QmStream& stream, OutboundTransAction& transaction, int with_credential);
  // A socket connected to the destination: a TCP or UDP socket to host and port, or a Unix
  // stream or datagram socket to the path; null (logged) on failure.
  FileDesc* connect_socket(int socket_kind);

  EOTCmd* eot_;
  std::mutex eot_mutex_;  // the EOT runs on one link at a time

 private:
  struct Entry {
    OutboundTransAction* transaction;
    Machine* destination;
    int attempts;
    int under_way;  // a thread has taken it
  };
  using Entries = std::list<Entry>;
  static void run_thread(void* queue);
  // Sends until nothing is left that it may start, then lets go of the running reference (one of
  // the queue's threads, or the caller of sendHere, which never lingers).
  void run(int may_linger);
  // Takes the transaction over (its reference, the destination's, enqueued()) and puts it at the
  // end of the list; answers holding the lock.
  std::unique_lock<std::mutex> add_entry(OutboundTransAction* transaction, Machine* destination);
  // The first entry that may start now (see above), or the list's end. Called holding the lock.
  Entries::iterator next_startable();
  // Starts another thread when fewer than the lanes run and an entry may start. Holding the lock.
  void start_thread_locked();
  // Takes the entry off and lets it go (purge when dropped). Called holding the lock; the
  // transaction's own code runs without it.
  void finish_entry(std::unique_lock<std::mutex>& lock, Entries::iterator entry, int dropped);
  // Waits the back-off before the next attempt of an entry, without the lock.
  void back_off(std::unique_lock<std::mutex>& lock, int attempts);

  QueueKind kind_;
  string path_;
  string host_;
  int port_;
  string identity_;
  SocketType socket_type_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  Entries list_;
  int running_ = 0;  // threads sending (the caller of sendHere counts as one)
  int lingering_ = 0;  // of them, those keeping their connection for what may come (see above)
  int linger_ms_ = kLingerMs;
  int lanes_ = 1;
  int reference_count_ = 0;
  // The listener a Unix-domain connection must reach (requireListener: 1, that uid and process;
  // requireDaemonListener: 2, a daemon's uid); set before use.
  int listener_required_ = 0;
  uid_t listener_uid_ = 0;
  pid_t listener_pid_ = 0;
  void (*observer_)(void*, int) = nullptr;
  void* observer_context_ = nullptr;
};

// A queue over one stream connection (TCP to host and port, or a Unix stream socket).
class MachineStreamQueue : public MachineQueue {
 public:
  MachineStreamQueue(const char* path, SocketType type = SOCKET_STREAM);
  MachineStreamQueue(const char* host, int port, SocketType type = SOCKET_STREAM);
  ~MachineStreamQueue() override;

 protected:
  int send_one(OutboundTransAction* transaction, Machine* destination, Link& link, int& rc) override;
  void finish_connection(Link& link) override;

 private:
  int connect_stream(Machine* destination, Link& link);
};

// A queue of datagrams (UDP to host and port, or a Unix datagram socket); what cannot be
// delivered is dropped.
class MachineDgramQueue : public MachineQueue {
 public:
  // How long a UDP send waits for the peer's refusal, in milliseconds.
  static constexpr int kRefusalWaitMs = 200;

  MachineDgramQueue(const char* path, SocketType type = SOCKET_DGRAM);
  MachineDgramQueue(const char* host, int port, SocketType type = SOCKET_DGRAM);
  ~MachineDgramQueue() override;

 protected:
  int send_one(OutboundTransAction* transaction, Machine* destination, Link& link, int& rc) override;
  int retries() const override { return 0; }
  int tells_failures() const override { return 1; }
};

// The queue of transactions that run in this process, in arrival order, on the queue's thread.
class MachineLocalQueue : public MachineQueue {
 public:
  MachineLocalQueue();
  ~MachineLocalQueue() override;

 protected:
  int send_one(OutboundTransAction* transaction, Machine* destination, Link& link, int& rc) override;
  int retries() const override { return 0; }
};

#endif
