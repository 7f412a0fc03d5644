// Process and the process manager: fork and exec with the child's set-up, and the reaper.
//
// The reaper watches each child through a pidfd, so it reaps exactly the children the library
// started and never one that system() or popen() waits for. A child whose pidfd could not be
// made (descriptors exhausted) is looked at by a periodic waitpid(pid, WNOHANG) instead.
#include "qm/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define QM_ADDRESS_SANITIZER 1
#else
#define QM_ADDRESS_SANITIZER 0
#endif

#include "ThreadStart.h"
#include "qm/Event.h"
#include "qm/Log.h"
#include "qm/Thread.h"

namespace {

// The signals the thread layer routes or ignores (qm/Thread.h): a child gets their default
// actions back before it runs anything.
const int kChildDefaultSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE};

// The stack of a child started without a copy: its set-up and the exec call need little.
constexpr size_t kSharedChildStackBytes = 64 * 1024;

// How often the reaper looks at children it could not make a pidfd for.
constexpr int kSweepMs = 100;

constexpr int kInitFailureStatus = 1;
constexpr int kSetupFailureStatus = 126;
constexpr int kExecFailureStatus = 127;

struct Watched {
  int pidfd;
  Process* process;  // null once the object went away; the child is reaped all the same
};

// A process the library did not start.
struct Foreign {
  int pidfd;  // the registry's own duplicate
  void (*ended)(int pid, void* arg);
  void* arg;
};

// Made once and never destroyed: the reaper uses it until the process ends.
struct Registry {
  std::mutex mutex;  // guards everything here and the manager's fields of every Process
  std::condition_variable changed;
  std::map<pid_t, Watched> watched;
  std::map<pid_t, Foreign> foreign;
  int wake[2] = {-1, -1};
  int running = 0;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

void wake_reaper(Registry& r) {
  char byte = 1;
  if (write(r.wake[1], &byte, 1) < 0) {
    // The pipe is full: the reaper has a wake-up pending already.
  }
}

void close_from(int first) {
  if (syscall(SYS_close_range, first, ~0U, 0) == 0) return;
  struct rlimit limit;
  int top = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                ? static_cast<int>(limit.rlim_cur)
                : 65536;
  for (int fd = first; fd < top; ++fd) close(fd);
}

// Descriptor set-up of the child (async-signal-safe calls only). moved has nfds slots.
int set_up_descriptors(int nfds, const int* fdlist, int* moved) {
  int top = nfds > 3 ? nfds : 3;
  for (int i = 0; i < nfds; ++i) {
    moved[i] = -1;
    if (fdlist[i] < 0) continue;
    // Out of the way first, so that no descriptor of the list is overwritten before it is used.
    moved[i] = fcntl(fdlist[i], F_DUPFD, top);
    if (moved[i] < 0) return -1;
  }
  for (int i = 0; i < top; ++i) {
    if (i < nfds && moved[i] >= 0) {
      if (dup2(moved[i], i) < 0) return -1;
      continue;
    }
    if (i >= 3) {
      close(i);
      continue;
    }
    int fd = open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
    if (fd < 0) return -1;
    if (fd != i) {
      if (dup2(fd, i) < 0) return -1;
      close(fd);
    }
  }
  close_from(top);
  return 0;
}

// A child on the parent's memory: every signal with a handler (the parent's code) gets its
// default action before the mask, blocked in full by the parent around the start, is emptied, so
// that no handler runs on the shared memory. The exec would give them their defaults anyway.
void reset_handled_signals() {
  struct sigaction fresh;
  memset(&fresh, 0, sizeof fresh);
  fresh.sa_handler = SIG_DFL;
  sigemptyset(&fresh.sa_mask);
  for (int signo = 1; signo < NSIG; ++signo) {
    if (signo == SIGKILL || signo == SIGSTOP) continue;
    struct sigaction current;
    if (sigaction(signo, nullptr, &current) != 0) continue;  // one the C library keeps for itself
    if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) continue;
    sigaction(signo, &fresh, nullptr);
  }
}

// A child started without a copy has had its handlers reset by startSharing's trampoline.
[[noreturn]] void run_child(Process& process, int nfds, const int* fdlist, int* moved) {
  ProcessManager::reset_child_signals();
  if (set_up_descriptors(nfds, fdlist, moved) != 0) _exit(kSetupFailureStatus);
  if (process.initialize() != 0) {
    process.init_failure();
    _exit(kInitFailureStatus);
  }
  process.execIt();
  process.exec_failure();
  _exit(kExecFailureStatus);
}

// Waits on the registry's condition until done() holds or the time is up, as a blocking call:
// the caller's holds are given up while it waits and the registry's mutex is released before
// they are taken back. The lock is held on entry and on return.
template <class Done>
int wait_until(std::unique_lock<std::mutex>& lock, int timeout_ms, Done done) {
  if (done()) return 1;
  if (timeout_ms == 0) return 0;
  Registry& r = registry();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  lock.unlock();
  int result = 0;
  {
    BlockingSection section;
    std::unique_lock<std::mutex> inner(r.mutex);
    if (timeout_ms < 0) {
      r.changed.wait(inner, done);
      result = 1;
    } else {
      result = r.changed.wait_until(inner, deadline, done) ? 1 : 0;
    }
  }
  lock.lock();
  return result || done();
}

}  // namespace

// --- ArgList ------------------------------------------------------------------------------------

ArgList::ArgList() = default;
ArgList::~ArgList() = default;

int ArgList::make(const char* line) {
  words_.clear();
  pointers_.clear();
  if (line == nullptr) return -1;
  const char* blanks = " \t";
  const char* p = line;
  while (*(p += strspn(p, blanks)) != '\0') {
    size_t length = strcspn(p, blanks);
    words_.emplace_back(p, length);
    p += length;
  }
  return words_.empty() ? -1 : 0;
}

int ArgList::append(const char* word) {
  if (word == nullptr) return -1;
  words_.emplace_back(word);
  pointers_.clear();
  return 0;
}

char* const* ArgList::argv() {
  pointers_.clear();
  for (std::string& word : words_) pointers_.push_back(word.data());
  pointers_.push_back(nullptr);
  return pointers_.data();
}

// --- Process ------------------------------------------------------------------------------------

Process::Process() = default;

Process::~Process() { ProcessManager::forget(*this); }

int Process::execIt() {
  execv(path_.c_str(), argv_.data());
  return -1;
}

void Process::exec_failure() {
  int error = errno;
  char text[1024];
  int n = snprintf(text, sizeof text, "Error: exec of %s process failed, errno = %d.\n", path_.c_str(), error);
  if (n < 0) return;
  size_t length = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
  if (write(STDERR_FILENO, text, length) < 0) {
    // Nothing else can be told from here.
  }
}

int Process::spawnl(Event* done, int nfds, const int* fdlist, const char* path, const char* arg0, ...) {
  std::vector<char*> words;
  va_list ap;
  va_start(ap, arg0);
  for (const char* word = arg0; word != nullptr; word = va_arg(ap, const char*)) {
    words.push_back(const_cast<char*>(word));
  }
  va_end(ap);
  words.push_back(nullptr);
  return spawnv(done, nfds, fdlist, path, words.data());
}

int Process::spawnv(Event* done, int nfds, const int* fdlist, const char* path, char* const argv[]) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  {
    std::lock_guard<std::mutex> guard(registry().mutex);
    if (!ended_) {
      errno = EBUSY;
      return -1;
    }
  }
  path_ = path;
  words_.clear();
  for (int i = 0; argv != nullptr && argv[i] != nullptr; ++i) words_.emplace_back(argv[i]);
  argv_.clear();
  for (std::string& word : words_) argv_.push_back(word.data());
  argv_.push_back(nullptr);
  return ProcessManager::launch(*this, done, nfds < 0 || fdlist == nullptr ? 0 : nfds, fdlist);
}

int Process::kill(int signo) { return ProcessManager::signal(*this, signo); }

int Process::wait(int timeout_ms) { return ProcessManager::wait(*this, timeout_ms); }

int Process::waitOrKill(int timeout_ms) {
  int ended = wait(timeout_ms);
  if (ended != 0) return ended;
  kill(SIGKILL);
  wait(-1);
  return 0;
}

pid_t Process::getpid() const {
  std::lock_guard<std::mutex> guard(registry().mutex);
  return pid_;
}

int Process::getStatus() const {
  std::lock_guard<std::mutex> guard(registry().mutex);
  return status_;
}

int Process::hasEnded() const {
  std::lock_guard<std::mutex> guard(registry().mutex);
  return ended_;
}

Event* Process::getEvent() const {
  std::lock_guard<std::mutex> guard(registry().mutex);
  return event_;
}

// --- The process manager ------------------------------------------------------------------------

// The manager's hands on a Process's own fields; every caller holds the registry's mutex.
struct ProcessFields {
  static void ended(Process& p, int status) {
    p.status_ = status;
    p.ended_ = 1;
    p.watched_ = 0;
    if (p.pidfd_ >= 0) close(p.pidfd_);
    p.pidfd_ = -1;
  }

  // The end of a child: status stored, terminated() and the event. The lock is given up while
  // the object's own code runs; waiters see the end only once that code has returned.
  static void finish(std::unique_lock<std::mutex>& lock, Process* process, int status) {
    if (process == nullptr) return;
    Registry& r = registry();
    ended(*process, status);
    process->notifying_ = 1;
    Event* event = process->event_;
    lock.unlock();
    process->terminated();
    if (event != nullptr) event->do_post(status);
    lock.lock();
    process->notifying_ = 0;
    r.changed.notify_all();
  }
};

namespace {

// One pass over the children that may have ended.
void reap_ready(std::unique_lock<std::mutex>& lock, const std::vector<pid_t>& ready) {
  Registry& r = registry();
  for (pid_t pid : ready) {
    auto it = r.watched.find(pid);
    if (it == r.watched.end()) continue;
    int status = 0;
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == 0 || (got < 0 && errno == EINTR)) continue;
    // ECHILD: somebody reaped it behind the library's back; its status is unknown.
    if (got < 0) status = -1;
    Watched child = it->second;
    r.watched.erase(it);
    if (child.pidfd >= 0) close(child.pidfd);
    ProcessFields::finish(lock, child.process, status);
  }
}

// The foreign processes whose pidfd became readable: forgotten, and their callbacks run outside
// the registry's mutex.
void end_foreign(std::unique_lock<std::mutex>& lock, const std::vector<pid_t>& ended) {
  Registry& r = registry();
  std::vector<std::pair<pid_t, Foreign>> fired;
  for (pid_t pid : ended) {
    auto it = r.foreign.find(pid);
    if (it == r.foreign.end()) continue;
    fired.emplace_back(pid, it->second);
    close(it->second.pidfd);
    r.foreign.erase(it);
  }
  lock.unlock();
  for (const auto& entry : fired) entry.second.ended(static_cast<int>(entry.first), entry.second.arg);
  lock.lock();
}

void reaper_main(void*) {
  Registry& r = registry();
  std::vector<struct pollfd> fds;
  std::vector<pid_t> pids;
  std::vector<pid_t> ready;
  std::vector<pid_t> foreign_ended;
  size_t first_foreign = 0;
  for (;;) {
    int sweep = 0;
    fds.assign(1, pollfd{r.wake[0], POLLIN, 0});
    pids.assign(1, 0);
    {
      std::lock_guard<std::mutex> guard(r.mutex);
      for (const auto& entry : r.watched) {
        if (entry.second.pidfd < 0) {
          sweep = 1;
          continue;
        }
        fds.push_back(pollfd{entry.second.pidfd, POLLIN, 0});
        pids.push_back(entry.first);
      }
      first_foreign = fds.size();
      for (const auto& entry : r.foreign) {
        fds.push_back(pollfd{entry.second.pidfd, POLLIN, 0});
        pids.push_back(entry.first);
      }
    }
    int rc = poll(fds.data(), fds.size(), sweep ? kSweepMs : -1);
    if (rc < 0 && errno != EINTR) {
      struct timespec pause = {0, kSweepMs * 1000000L};
      nanosleep(&pause, nullptr);
    }
    if (fds[0].revents != 0) {
      char drain[64];
      while (read(r.wake[0], drain, sizeof drain) > 0) {
      }
    }
    ready.clear();
    foreign_ended.clear();
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      (i < first_foreign ? ready : foreign_ended).push_back(pids[i]);
    }
    std::unique_lock<std::mutex> lock(r.mutex);
    if (sweep) {
      for (const auto& entry : r.watched) {
        if (entry.second.pidfd < 0) ready.push_back(entry.first);
      }
    }
    reap_ready(lock, ready);
    if (!foreign_ended.empty()) end_foreign(lock, foreign_ended);
  }
}

}  // namespace

int ProcessManager::start_reaper() {
  static std::mutex starting;
  std::lock_guard<std::mutex> once(starting);
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> guard(r.mutex);
    if (r.running) return 0;
  }
  if (pipe2(r.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    int error = errno;
    dprintfx(D_ALWAYS, 0, "Cannot start the process reaper: %s\n", strerror(error));
    return -error;
  }
  int rc = ThreadStart::start_plain(reaper_main, nullptr, "reaper");
  if (rc < 0) {
    close(r.wake[0]);
    close(r.wake[1]);
    r.wake[0] = r.wake[1] = -1;
    return rc;
  }
  std::lock_guard<std::mutex> guard(r.mutex);
  r.running = 1;
  return 0;
}

int ProcessManager::watch_foreign(int pid, int pidfd, void (*ended)(int pid, void* arg), void* arg) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  if (!r.running) {
    errno = ESRCH;
    return -1;
  }
  if (r.foreign.count(pid) != 0 || r.watched.count(pid) != 0) {
    errno = EEXIST;
    return -1;
  }
  int copy = fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return -1;
  r.foreign[pid] = Foreign{copy, ended, arg};
  wake_reaper(r);
  return 0;
}

void ProcessManager::unwatch_foreign(int pid) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  auto it = r.foreign.find(pid);
  if (it == r.foreign.end()) return;
  close(it->second.pidfd);
  r.foreign.erase(it);
  wake_reaper(r);
}

int ProcessManager::reaper_running() {
  std::lock_guard<std::mutex> guard(registry().mutex);
  return registry().running;
}

int ProcessManager::spawn(Process& process, Event* done, ArgList& words) {
  if (words.count() == 0) {
    errno = EINVAL;
    return -1;
  }
  char* const* argv = words.argv();
  return process.spawnv(done, 0, nullptr, argv[0], argv);
}

void ProcessManager::reset_child_signals() {
  struct sigaction fresh;
  memset(&fresh, 0, sizeof fresh);
  fresh.sa_handler = SIG_DFL;
  sigemptyset(&fresh.sa_mask);
  for (int signo : kChildDefaultSignals) sigaction(signo, &fresh, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

namespace {

struct SharedChild {
  Process* process;
  int nfds;
  const int* fdlist;
  int* moved;
};

int shared_child_main(void* data) {
  SharedChild* child = static_cast<SharedChild*>(data);
  run_child(*child->process, child->nfds, child->fdlist, child->moved);
}

// The address sanitizer keeps the bounds of the stack each thread runs on, and the child runs
// this thread's code on a stack of its own: it is told of the change as of a switch between
// fibres, on the way in (in the child) and on the way back (here, once the child is gone), so
// that it neither warns nor leaves the child's frames marked on the stack's memory.
struct SanitizerSwitch {
#if QM_ADDRESS_SANITIZER
  void* fake_stack = nullptr;
  const void* thread_bottom = nullptr;
  size_t thread_size = 0;
  int child_switched = 0;

  void before_start(const void* bottom, size_t size) { __sanitizer_start_switch_fiber(&fake_stack, bottom, size); }
  void in_child() {
    __sanitizer_finish_switch_fiber(nullptr, &thread_bottom, &thread_size);
    child_switched = 1;
  }
  void after_end() {
    if (!child_switched) __sanitizer_finish_switch_fiber(nullptr, &thread_bottom, &thread_size);
    __sanitizer_start_switch_fiber(nullptr, thread_bottom, thread_size);
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
  }
#else
  void before_start(const void*, size_t) {}
  void in_child() {}
  void after_end() {}
#endif
};

struct SharingStart {
  int (*child)(void*);
  void* arg;
  SanitizerSwitch sanitizer;
};

int sharing_trampoline(void* data) {
  SharingStart* start = static_cast<SharingStart*>(data);
  start->sanitizer.in_child();
  reset_handled_signals();
  return start->child(start->arg);
}

}  // namespace

int ProcessManager::launch(Process& process, Event* done, int nfds, const int* fdlist) {
  // Everything the child needs is made before the fork: it allocates nothing.
  std::vector<int> moved(static_cast<size_t>(nfds) + 1);
  pid_t pid;
  if (process.startsWithoutCopy()) {
    SharedChild child = {&process, nfds, fdlist, moved.data()};
    pid = startSharing(shared_child_main, &child, kSharedChildStackBytes);
  } else {
    pid = fork();
    if (pid == 0) run_child(process, nfds, fdlist, moved.data());
  }
  if (pid < 0) return -1;
  int pidfd = open_pidfd(pid);
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  process.pid_ = pid;
  process.status_ = 0;
  process.ended_ = 0;
  process.event_ = done;
  if (r.running) {
    r.watched[pid] = Watched{pidfd, &process};
    process.watched_ = 1;
    process.pidfd_ = -1;
    wake_reaper(r);
  } else {
    process.watched_ = 0;
    process.pidfd_ = pidfd;
  }
  return pid;
}

pid_t ProcessManager::startSharing(int (*child)(void*), void* arg, size_t stack_bytes) {
  // The child's stack, with a page below it that stops an overflow.
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t length = (stack_bytes + page - 1) / page * page + page;
  void* region = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE,
                      -1, 0);
  if (region == MAP_FAILED) return -1;
  if (mprotect(region, page, PROT_NONE) != 0) {
    int error = errno;
    munmap(region, length);
    errno = error;
    return -1;
  }
  SharingStart start = {child, arg, {}};
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  // The stack grows down on every architecture this builds on.
  void* top = static_cast<char*>(region) + length;
  start.sanitizer.before_start(static_cast<char*>(region) + page, length - page);
  pid_t pid = clone(sharing_trampoline, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  int error = errno;
  start.sanitizer.after_end();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  munmap(region, length);
  errno = error;
  return pid;
}

void ProcessManager::forget(Process& process) {
  Registry& r = registry();
  std::unique_lock<std::mutex> lock(r.mutex);
  if (process.watched_) {
    auto it = r.watched.find(process.pid_);
    if (it != r.watched.end() && it->second.process == &process) it->second.process = nullptr;
    process.watched_ = 0;
  }
  wait_until(lock, -1, [&process] { return process.notifying_ == 0; });
  if (process.pidfd_ >= 0) close(process.pidfd_);
  process.pidfd_ = -1;
}

int ProcessManager::signal(Process& process, int signo) {
  std::lock_guard<std::mutex> guard(registry().mutex);
  if (process.pid_ <= 0 || process.ended_) {
    errno = ESRCH;
    return -1;
  }
  return ::kill(process.pid_, signo);
}

int ProcessManager::wait(Process& process, int timeout_ms) {
  Registry& r = registry();
  std::unique_lock<std::mutex> lock(r.mutex);
  if (process.pid_ <= 0) return -1;
  auto done = [&process] { return process.ended_ && process.notifying_ == 0; };
  if (process.watched_ || process.ended_) return wait_until(lock, timeout_ms, done);
  // Nobody else reaps this child: wait for its pidfd, then reap it here.
  int pidfd = process.pidfd_;
  pid_t pid = process.pid_;
  lock.unlock();
  {
    BlockingSection section;
    if (pidfd >= 0) {
      struct pollfd wanted = {pidfd, POLLIN, 0};
      while (poll(&wanted, 1, timeout_ms) < 0 && errno == EINTR) {
      }
    } else {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      siginfo_t info;
      auto exited = [&info, pid] {
        memset(&info, 0, sizeof info);
        return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
      };
      while (!exited() && (timeout_ms < 0 || std::chrono::steady_clock::now() < deadline)) {
        struct timespec pause = {0, 10 * 1000000L};
        nanosleep(&pause, nullptr);
      }
    }
  }
  lock.lock();
  if (process.ended_) return wait_until(lock, -1, done);
  int status = 0;
  pid_t got = waitpid(pid, &status, WNOHANG);
  if (got == 0 || (got < 0 && errno == EINTR)) return 0;
  if (got < 0) status = -1;
  ProcessFields::finish(lock, &process, status);
  return 1;
}
