#include "qm/MachineQueue.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "qm/FileDesc.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/MachineTable.h"
#include "qm/NetSettings.h"
#include "qm/Stream.h"
#include "qm/TcpNoDelay.h"
#include "qm/Thread.h"
#include "qm/TransActionCounter.h"

namespace {

const char* const kConstructor = "MachineQueue::MachineQueue(QueueKind, const char*, int, SocketType)";
const char* const kDestructor = "virtual MachineQueue::~MachineQueue()";

string queue_identity(MachineQueue::QueueKind kind, const char* path, int port) {
  if (kind == MachineQueue::QUEUE_TO_PATH) return string("path ") + path;
  if (kind == MachineQueue::QUEUE_TO_PORT) return string("port ") + string(port);
  return string("local");
}

// The lane threads that linger, for the end of the process: exit() (a daemon's shutdown calls it)
// destroys the process's static objects, and a lingering thread that woke meanwhile would close
// its connection through some of them. The first linger registers end_lingering, which exit()
// runs before it destroys what was made before that: no thread starts to linger from then on, and
// it waits until those lingering have closed their connections (each within its linger, kLingerMs
// unless a test set another). Never destroyed.
struct Lingering {
  std::mutex mutex;
  std::condition_variable changed;
  int threads = 0;  // lingering, or closing the connection after a linger
  bool exiting = false;
};

Lingering& lingering() {
  static Lingering* const state = new Lingering;
  return *state;
}

void end_lingering() {
  Lingering& state = lingering();
  std::unique_lock<std::mutex> hold(state.mutex);
  state.exiting = true;
  state.changed.wait_for(hold, std::chrono::milliseconds(5 * MachineQueue::kLingerMs),
                         [&state] { return state.threads == 0; });
}

// Counts the calling thread as lingering: false (not counted) once the process is ending.
bool start_lingering() {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(end_lingering); });
  Lingering& state = lingering();
  std::lock_guard<std::mutex> hold(state.mutex);
  if (state.exiting) return false;
  ++state.threads;
  return true;
}

void stop_lingering() {
  Lingering& state = lingering();
  std::lock_guard<std::mutex> hold(state.mutex);
  --state.threads;
  state.changed.notify_all();
}

void count(Machine* machine, int type) {
  if (machine != nullptr) machine->getTransActionCounter()->incrData(type);
}

// The wait before attempt n + 1: min(2^(n-1), 60) seconds.
int back_off_seconds(int attempts) {
  if (attempts < 1) return 0;
  if (attempts > 7) return 60;
  int seconds = 1 << (attempts - 1);
  return seconds > 60 ? 60 : seconds;
}

std::atomic<unsigned long long> unreachable_flags{D_ALWAYS};

}  // namespace

void MachineQueue::setUnreachableFlags(unsigned long long flags) { unreachable_flags.store(flags); }

unsigned long long MachineQueue::unreachableFlags() { return unreachable_flags.load(); }

MachineQueue::MachineQueue(QueueKind kind, const char* path_or_host, int port, SocketType type)
    : eot_(new EOTCmd(type)),
      kind_(kind),
      port_(port),
      identity_(queue_identity(kind, path_or_host != nullptr ? path_or_host : "", port)),
      socket_type_(type) {
  if (kind == QUEUE_TO_PATH) path_ = path_or_host;
  if (kind == QUEUE_TO_PORT) host_ = path_or_host;
  int eot_count = eot_->get_ref(nullptr);
  dprintfx(D_LOCKING, 0, "%s: Transaction reference count incremented to %d\n", kConstructor, eot_count);
  int queue_count = get_ref(nullptr);
  dprintfx(D_LOCKING, 0, "%s: Machine Queue %s reference count incremented to %d\n", kConstructor, identity_.chars(),
           queue_count);
}

MachineQueue::~MachineQueue() {
  // Nothing runs any more (the thread holds a reference), so the list is ours alone. Every
  // transaction still queued is let go, the last one as well.
  while (!list_.empty()) {
    Entry entry = list_.front();
    list_.pop_front();
    entry.transaction->purge();
    entry.transaction->dequeued();
    entry.transaction->rel_ref(nullptr);
    if (entry.destination != nullptr) entry.destination->rel_ref("MachineQueue");
  }
  dprintfx(D_LOCKING, 0, "%s: Transaction reference count decremented to %d\n", kDestructor, eot_->display_ref() - 1);
  eot_->rel_ref(nullptr);
}

int MachineQueue::get_ref(const char* label) {
  std::lock_guard<std::mutex> guard(mutex_);
  int count = ++reference_count_;
  if (label != nullptr) {
    dprintfx(D_LOCKING, 0, "%s: Machine Queue %s reference count incremented to %d\n", label, identity_.chars(), count);
  }
  return count;
}

int MachineQueue::rel_ref(const char* label) {
  int count;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    count = --reference_count_;
  }
  if (label != nullptr) {
    dprintfx(D_LOCKING, 0, "%s: Machine Queue %s reference count decremented to %d\n", label, identity_.chars(), count);
  }
  if (count < 0) QM_EXCEPT("Reference count of machine queue %s dropped below 0 (%d).", identity_.chars(), count);
  if (count == 0) delete this;
  return count;
}

int MachineQueue::display_ref() {
  std::lock_guard<std::mutex> guard(mutex_);
  return reference_count_;
}

std::unique_lock<std::mutex> MachineQueue::add_entry(OutboundTransAction* transaction, Machine* destination) {
  transaction->get_ref(nullptr);
  if (destination != nullptr) destination->get_ref("MachineQueue");
  transaction->enqueued(this);
  std::unique_lock<std::mutex> lock(mutex_);
  list_.push_back(Entry{transaction, destination, 0, 0});
  return lock;
}

int MachineQueue::enQueue(OutboundTransAction* transaction, Machine* destination) {
  if (transaction == nullptr) return 0;
  std::unique_lock<std::mutex> lock = add_entry(transaction, destination);
  start_thread_locked();
  return 1;
}

int MachineQueue::sendHere(OutboundTransAction* transaction, Machine* destination) {
  if (transaction == nullptr) return 0;
  std::unique_lock<std::mutex> lock = add_entry(transaction, destination);
  if (running_) {
    // A running thread takes it, a lingering one too.
    changed_.notify_all();
    lock.unlock();
    while (!wait_idle(1000)) {
    }
    return 1;
  }
  // The running reference and count, as start_thread_locked takes them for a queue's thread.
  ++reference_count_;
  running_ = 1;
  const int lanes = lanes_;
  lock.unlock();
  // The queue's thread holds nothing while it sends; neither does the caller meanwhile.
  BlockingSection sending;
  run(0);
  // Threads that the caller's run started may still send.
  if (lanes > 1) {
    while (!wait_idle(1000)) {
    }
  }
  return 1;
}

void MachineQueue::setLanes(int lanes) {
  std::lock_guard<std::mutex> guard(mutex_);
  lanes_ = lanes >= 1 && lanes <= kMaxLanes ? lanes : 1;
}

void MachineQueue::setLinger(int milliseconds) {
  std::lock_guard<std::mutex> guard(mutex_);
  linger_ms_ = milliseconds > 0 ? milliseconds : 0;
  changed_.notify_all();
}

int MachineQueue::lingering_threads() {
  std::lock_guard<std::mutex> guard(mutex_);
  return lingering_;
}

void MachineQueue::requireListener(uid_t uid, pid_t pid) {
  std::lock_guard<std::mutex> guard(mutex_);
  listener_required_ = 1;
  listener_uid_ = uid;
  listener_pid_ = pid;
}

void MachineQueue::requireDaemonListener() {
  std::lock_guard<std::mutex> guard(mutex_);
  listener_required_ = 2;
}

void MachineQueue::setOutcomeObserver(void (*observer)(void*, int), void* context) {
  std::lock_guard<std::mutex> guard(mutex_);
  observer_ = observer;
  observer_context_ = context;
}

int MachineQueue::pending() {
  std::lock_guard<std::mutex> guard(mutex_);
  return static_cast<int>(list_.size());
}

int MachineQueue::wait_idle(int timeout_ms) {
  BlockingSection waiting;
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return list_.empty() && !running_; })
             ? 1
             : 0;
}

MachineQueue::Entries::iterator MachineQueue::next_startable() {
  // The keys of the entries passed so far: each holds back the later entries of its key. The
  // front entry may always start when no thread has it.
  unsigned long passed[kLookahead + 1];
  int count = 0;
  for (auto entry = list_.begin(); entry != list_.end() && count <= kLookahead; ++entry) {
    const unsigned long key = entry->transaction->laneKey();
    if (!entry->under_way) {
      if (entry == list_.begin()) return entry;
      if (key == 0) break;
      bool held = false;
      for (int i = 0; i < count && !held; ++i) held = passed[i] == key;
      if (!held) return entry;
    } else if (key == 0) {
      break;
    }
    passed[count++] = key;
  }
  return list_.end();
}

void MachineQueue::start_thread_locked() {
  if (lingering_ > 0) {
    // A lingering thread takes it on its connection (and starts more threads as it goes).
    changed_.notify_all();
    return;
  }
  if (running_ >= lanes_ || next_startable() == list_.end()) return;
  // The thread's own reference keeps the queue while it sends; taken under the lock we hold.
  ++reference_count_;
  ++running_;
  string name = string("queue ") + identity_;
  int rc = Thread::start(Thread::default_attrs, run_thread, this, 0, name.chars());
  if (rc >= 0) return;
  // Thread::start logged why; the transactions wait for the next enQueue to try again.
  dprintfx(D_ALWAYS, 0, "Machine Queue %s cannot start its thread; %d transactions wait.\n", identity_.chars(),
           static_cast<int>(list_.size()));
  --running_;
  --reference_count_;
}

void MachineQueue::run_thread(void* queue) { static_cast<MachineQueue*>(queue)->run(1); }

void MachineQueue::run(int may_linger) {
  // The queue waits on the network most of the time; transactions take the control lock
  // themselves (set_thread_control).
  Thread::loseControl();
  Link link;
  std::unique_lock<std::mutex> lock(mutex_);
  // The entry this thread sends again after a back-off, which it keeps meanwhile.
  Entries::iterator again = list_.end();
  for (;;) {
    Entries::iterator entry = again != list_.end() ? again : next_startable();
    again = list_.end();
    if (entry == list_.end()) {
      const bool lingered = may_linger && lanes_ > 1 && link.stream != nullptr && start_lingering();
      if (lingered) {
        ++lingering_;
        // The end is taken from the linger at each wake-up, so that a new setting counts at once.
        const auto since = std::chrono::steady_clock::now();
        while (next_startable() == list_.end()) {
          const auto until = since + std::chrono::milliseconds(linger_ms_);
          if (std::chrono::steady_clock::now() >= until) break;
          changed_.wait_until(lock, until);
        }
        --lingering_;
        if (next_startable() != list_.end()) {
          stop_lingering();
          continue;
        }
      }
      lock.unlock();
      finish_connection(link);
      if (lingered) stop_lingering();
      lock.lock();
      if (next_startable() == list_.end()) break;
      continue;
    }
    if (entry->transaction->isPurged()) {
      // Purged while it waited (its step was terminated): it leaves unsent.
      finish_entry(lock, entry, 0);
      continue;
    }
    entry->under_way = 1;
    // What this one does not hold back goes on another thread, up to the lanes.
    start_thread_locked();
    OutboundTransAction* transaction = entry->transaction;
    Machine* destination = entry->destination;
    lock.unlock();
    transaction->start();
    int rc = 0;
    int sent = send_one(transaction, destination, link, rc);
    Thread::loseControl();
    count(destination, TransActionCounter::OUT_TRANSACTIONS);
    if (!sent) count(destination, TransActionCounter::FAILED_OUT_TRANSACTIONS);
    lock.lock();
    if (observer_ != nullptr) {
      void (*observer)(void*, int) = observer_;
      void* context = observer_context_;
      lock.unlock();
      observer(context, sent);
      lock.lock();
    }
    int attempts = ++entry->attempts;
    if (sent) {
      finish_entry(lock, entry, 0);
      continue;
    }
    lock.unlock();
    int resend = 0;
    if (retries()) {
      resend = transaction->reInit(rc);
    } else if (tells_failures()) {
      // A datagram is never sent again, but the transaction hears of the failure.
      transaction->reInit(rc);
    }
    lock.lock();
    if (!resend) {
      finish_entry(lock, entry, 1);
      continue;
    }
    transaction->requeue();
    back_off(lock, attempts);
    again = entry;
  }
  --running_;
  changed_.notify_all();
  lock.unlock();
  rel_ref(nullptr);
}

void MachineQueue::finish_entry(std::unique_lock<std::mutex>& lock, Entries::iterator position, int dropped) {
  // The transaction's own code may queue more work here, so it runs without the lock.
  Entry entry = *position;
  list_.erase(position);
  lock.unlock();
  if (dropped) entry.transaction->purge();
  entry.transaction->dequeued();
  entry.transaction->rel_ref(nullptr);
  if (entry.destination != nullptr) entry.destination->rel_ref("MachineQueue");
  lock.lock();
  changed_.notify_all();
}

void MachineQueue::back_off(std::unique_lock<std::mutex>& lock, int attempts) {
  // Waits without the queue's lock and without the thread's control lock and configuration hold.
  int seconds = back_off_seconds(attempts);
  dprintfx(D_FULLDEBUG, 0, "Machine Queue %s: attempt %d failed, next in %d s.\n", identity_.chars(), attempts,
           seconds);
  lock.unlock();
  {
    BlockingSection waiting;
    struct timespec ts = {seconds, 0};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
  lock.lock();
}

int MachineQueue::write_header(QmStream& stream, OutboundTransAction& transaction, int with_credential) {
  TransActionHeader header;
  header.route_flag = transaction.routeFlag();
  header.sender = local_host_name();
  header.sender_kind = NetSettings::process_kind();
  header.issue_time = static_cast<long long>(time(nullptr));
  if (with_credential) {
    string error;
    int rc;
    {
      BlockingSection asking_munged;
      rc = MungeCredential::encode(header.signed_fields(), 0, header.credential, error);
    }
    if (rc != 0) {
      dprintfx(D_ALWAYS, 0, "Machine Queue %s: cannot make a credential for transaction %d (MUNGE_SOCKET %s): %s\n",
               identity_.chars(), header.code(), MungeCredential::socket().chars(), error.chars());
      return 0;
    }
  }
  stream.encode();
  if (header.route(stream)) return 1;
  dprintfx(D_ALWAYS, 0, "Machine Queue %s: cannot send the header of transaction %d.\n", identity_.chars(),
           header.code());
  return 0;
}

FileDesc* MachineQueue::connect_socket(int socket_kind) {
  if (kind_ == QUEUE_TO_PATH) {
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path_.length() == 0 || path_.length() >= static_cast<int>(sizeof(address.sun_path))) {
      dprintfx(D_ALWAYS, 0, "Machine Queue %s: the path is empty or too long.\n", identity_.chars());
      return nullptr;
    }
    std::memcpy(address.sun_path, path_.chars(), path_.length());
    int s = ::socket(AF_UNIX, socket_kind | SOCK_CLOEXEC, 0);
    if (s < 0) {
      dprintfx(D_ALWAYS, 0, "Machine Queue %s: cannot make a socket: %s\n", identity_.chars(), strerror(errno));
      return nullptr;
    }
    FileDesc* fd = new FileDesc(s);
    if (fd->connect(reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
      dprintfx(unreachableFlags(), 0, "Machine Queue %s: cannot connect: %s\n", identity_.chars(), strerror(errno));
      delete fd;
      return nullptr;
    }
    if (!listener_required_) return fd;
    pid_t pid = 0;
    uid_t uid = 0;
    int known = fd->peer_credentials(pid, uid) == 0;
    if (listener_required_ == 2) {
      if (known && NetSettings::is_daemon_uid(uid)) return fd;
      dprintfx(D_ALWAYS, 0,
               "Machine Queue %s: the listener runs neither as root nor as the product user (the kernel names uid "
               "%d, process %d); the connection is dropped.\n",
               identity_.chars(), static_cast<int>(uid), static_cast<int>(pid));
      delete fd;
      return nullptr;
    }
    if (known && uid == listener_uid_ && pid == listener_pid_) return fd;
    dprintfx(D_ALWAYS, 0,
             "Machine Queue %s: the listener is not uid %d with process id %d (the kernel names uid %d, process "
             "%d); the connection is dropped.\n",
             identity_.chars(), static_cast<int>(listener_uid_), static_cast<int>(listener_pid_),
             static_cast<int>(uid), static_cast<int>(pid));
    delete fd;
    return nullptr;
  }
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socket_kind;
  struct addrinfo* found = nullptr;
  string service(port_);
  int rc;
  {
    BlockingSection resolving;
    rc = getaddrinfo(host_.chars(), service.chars(), &hints, &found);
  }
  if (rc != 0) {
    dprintfx(unreachableFlags(), 0, "Machine Queue %s: cannot resolve %s: %s\n", identity_.chars(), host_.chars(),
             gai_strerror(rc));
    return nullptr;
  }
  FileDesc* connected = nullptr;
  int last_errno = 0;
  for (struct addrinfo* a = found; a != nullptr && connected == nullptr; a = a->ai_next) {
    int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) {
      last_errno = errno;
      continue;
    }
    FileDesc* fd = new FileDesc(s);
    if (fd->connect(a->ai_addr, a->ai_addrlen) == 0) {
      set_tcp_no_delay(s);
      connected = fd;
    } else {
      last_errno = errno;
      delete fd;
    }
  }
  freeaddrinfo(found);
  if (connected == nullptr) {
    dprintfx(unreachableFlags(), 0, "Machine Queue %s: cannot connect to %s: %s\n", identity_.chars(), host_.chars(),
             strerror(last_errno));
  }
  return connected;
}

// ---- MachineStreamQueue -----------------------------------------------------------------------

MachineStreamQueue::MachineStreamQueue(const char* path, SocketType type)
    : MachineQueue(QUEUE_TO_PATH, path, 0, type) {}

MachineStreamQueue::MachineStreamQueue(const char* host, int port, SocketType type)
    : MachineQueue(QUEUE_TO_PORT, host, port, type) {}

MachineStreamQueue::~MachineStreamQueue() {}

int MachineStreamQueue::connect_stream(Machine* destination, Link& link) {
  count(destination, TransActionCounter::CONNECTIONS);
  FileDesc* fd = connect_socket(SOCK_STREAM);
  if (fd == nullptr) {
    count(destination, TransActionCounter::FAILED_CONNECTIONS);
    return 0;
  }
  link.stream = new QmStream(fd);
  return 1;
}

int MachineStreamQueue::send_one(OutboundTransAction* transaction, Machine* destination, Link& link, int& rc) {
  if (link.stream == nullptr && !connect_stream(destination, link)) {
    rc = -1;
    return 0;
  }
  rc = 0;
  QmStream* stream = link.stream;
  int sent = write_header(*stream, *transaction, kind() == QUEUE_TO_PORT);
  if (sent) {
    stream->setRouteFlag(transaction->routeFlag());
    stream->set_peer_version(destination != nullptr ? destination->getLastKnownVersion() : 0);
    sent = transaction->executeCommand(stream) != 0 && !stream->failed();
  }
  // A failed exchange leaves the connection in an unknown place: the next attempt starts afresh.
  if (!sent) {
    delete link.stream;
    link.stream = nullptr;
  }
  return sent;
}

void MachineStreamQueue::finish_connection(Link& link) {
  if (link.stream == nullptr) return;
  {
    // The queue's one EOT runs on one link at a time.
    std::lock_guard<std::mutex> one_at_a_time(eot_mutex_);
    if (!link.stream->failed() && write_header(*link.stream, *eot_, 0)) {
      eot_->executeCommand(link.stream);
      Thread::loseControl();
    }
  }
  delete link.stream;
  link.stream = nullptr;
}

// ---- MachineDgramQueue ------------------------------------------------------------------------

MachineDgramQueue::MachineDgramQueue(const char* path, SocketType type) : MachineQueue(QUEUE_TO_PATH, path, 0, type) {}

MachineDgramQueue::MachineDgramQueue(const char* host, int port, SocketType type)
    : MachineQueue(QUEUE_TO_PORT, host, port, type) {}

MachineDgramQueue::~MachineDgramQueue() {}

int MachineDgramQueue::send_one(OutboundTransAction* transaction, Machine* destination, Link& link, int& rc) {
  (void)destination;
  (void)link;
  FileDesc* fd = connect_socket(SOCK_DGRAM);
  if (fd == nullptr) {
    rc = -1;
    return 0;
  }
  rc = 0;
  QmStream datagram(fd, NetRecordStream::DATAGRAM);
  if (!write_header(datagram, *transaction, kind() == QUEUE_TO_PORT)) return 0;
  datagram.setRouteFlag(transaction->routeFlag());
  if (transaction->executeCommand(&datagram) == 0) return 0;
  if (kind() != QUEUE_TO_PORT) return 1;
  // A refusal of the peer's host (ICMP port unreachable) comes back on the connected socket as a
  // pending error.
  struct pollfd waiting = {datagram.get_fd(), 0, 0};
  int ready;
  {
    BlockingSection awaiting_refusal;
    ready = poll(&waiting, 1, kRefusalWaitMs);
  }
  if (ready <= 0 || (waiting.revents & POLLERR) == 0) return 1;
  int error = 0;
  socklen_t length = sizeof(error);
  if (getsockopt(datagram.get_fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error == 0) return 1;
  dprintfx(D_FULLDEBUG, 0, "Machine Queue %s: datagram %d to %s refused: %s\n", identity().chars(),
           transaction->getCode(), host().chars(), strerror(error));
  return 0;
}

// ---- MachineLocalQueue ------------------------------------------------------------------------

MachineLocalQueue::MachineLocalQueue() : MachineQueue(QUEUE_LOCAL, nullptr, 0, SOCKET_STREAM) {}

MachineLocalQueue::~MachineLocalQueue() {}

int MachineLocalQueue::send_one(OutboundTransAction* transaction, Machine* destination, Link& link, int& rc) {
  (void)destination;
  (void)link;
  rc = 0;
  return transaction->executeCommand(nullptr) != 0;
}
