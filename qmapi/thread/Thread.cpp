/*
 * Starts detached threads and keeps a record for each thread of its share of the two process-wide
 * locks, the control lock and the configuration lock. launch() passes a StartBlock to
 * thread_entry(), which takes the starting holds, runs the caller's function and gives back
 * whatever is still held. The record is found through a thread-local pointer, and
 * Thread::current() makes one for a thread started elsewhere. Where both locks are taken, the
 * configuration comes before the control lock. Asynchronous signals are blocked and handled on one
 * thread that waits for them.
 */
#include "qm/Thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>

#include "ThreadStart.h"
#include "qm/Log.h"
#include "qm/Semaphore.h"

namespace {

const char kStartOne[] = "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)";
const char kStartTwo[] =
    "static int Thread::start(ThreadAttrs&, void (*)(void*, void*), void*, void*, int, char*)";

// The control lock itself. The owner is known only through holds_control_ in its thread's record,
// so the flag and the mutex must change together.
std::mutex control_mutex;
std::atomic<int> running_threads{0};

// Threads started by Thread::start that have not yet taken their holds (Thread::synchronize).
std::mutex beginning_mutex;
std::condition_variable beginning_changed;
int not_yet_begun = 0;

// The count goes up by one in launch() and down by one when the thread has its holds or could not
// be created. Reaching 0 wakes the threads in synchronize().
void count_beginning(int delta) {
  std::lock_guard<std::mutex> guard(beginning_mutex);
  not_yet_begun += delta;
  if (not_yet_begun == 0) beginning_changed.notify_all();
}
thread_local Thread* this_thread = nullptr;

// The record of a thread that start() did not make lives as long as the thread and gives back
// what the thread still holds when it ends.
struct AdoptedRecord {
  Thread* record = nullptr;
  // The holds go back first, because give_back() reads them from the record that is deleted here.
  ~AdoptedRecord() {
    if (record == nullptr) return;
    ThreadStart::give_back(record);
    this_thread = nullptr;
    delete record;
  }
};
thread_local AdoptedRecord adopted;

// What a new thread runs and what it begins holding.
struct StartBlock {
  void (*one)(void*) = nullptr;
  void (*two)(void*, void*) = nullptr;
  void* first = nullptr;
  void* second = nullptr;
  Thread* record = nullptr;
  // Threads of Thread::start begin holding the control lock and a configuration read hold and
  // are counted; the library's own threads hold nothing and are not counted.
  int take_holds = 1;
};

// The asynchronous signals that the signal thread waits for.
const int kAsyncSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2};

int is_async_signal(int signo) {
  for (int s : kAsyncSignals) {
    if (s == signo) return 1;
  }
  return 0;
}

sigset_t async_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kAsyncSignals) sigaddset(&set, s);
  return set;
}

// Indexed by signal number. A null entry means that no handler is routed, and the signal thread
// then lets the signal take its ordinary action.
std::atomic<Thread::SignalHandler> signal_handlers[NSIG];

// A signal nobody routed gets the action it would have had without the thread layer: it is
// delivered to this thread with the signal unblocked for that moment.
void deliver_unrouted(int signo) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signo);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(signo);
  // Blocked again so that the next such signal waits for sigwait() instead of interrupting this
  // thread.
  pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

void* signal_thread_main(void*) {
  pthread_setname_np(pthread_self(), "signals");
  sigset_t set = async_set();
  for (;;) {
    int signo = 0;
    if (sigwait(&set, &signo) != 0) continue;
    Thread::SignalHandler handler = signal_handlers[signo].load();
    if (handler == nullptr) {
      deliver_unrouted(signo);
      continue;
    }
    // A handler runs with the same holds as a thread from Thread::start. They are taken anew for
    // each signal, so the thread keeps neither lock while it sleeps in sigwait().
    SemaphoreConfig::pr();
    Thread::gainControl();
    handler(signo);
    ThreadStart::give_back(Thread::current());
  }
  return nullptr;
}

Thread* origin_record() {
  // Never destroyed: other threads may still look at it while the process exits.
  static Thread* origin = nullptr;
  static std::once_flag made;
  std::call_once(made, [] { origin = ThreadStart::make_record("", 0); });
  return origin;
}

void* thread_entry(void* argument) {
  // Copied so that the heap block can be freed at once; from here on the thread owns the record
  // and deletes it at the end.
  StartBlock block = *static_cast<StartBlock*>(argument);
  delete static_cast<StartBlock*>(argument);
  Thread* self = block.record;
  this_thread = self;
  if (self->name()[0] != '\0') pthread_setname_np(pthread_self(), self->name());
  if (block.take_holds) {
    SemaphoreConfig::pr();
    Thread::gainControl();
    // Reported only after both holds are taken, since synchronize() promises its caller exactly
    // that.
    count_beginning(-1);
  }
  if (block.one != nullptr) {
    block.one(block.first);
  } else {
    block.two(block.first, block.second);
  }
  ThreadStart::give_back(self);
  this_thread = nullptr;
  delete self;
  if (block.take_holds) --running_threads;
  return nullptr;
}

// The error number the next launch fails with (the test hook), 0 for none.
std::atomic<int> next_start_failure{0};

// Takes ownership of the block and its record: the new thread frees them, or this function does if
// the start fails. Returns the running thread count, or minus the error number.
int launch(ThreadAttrs& attrs, StartBlock* block, const char* signature) {
  ThreadStart::initialize_process();
  pthread_attr_t pattrs;
  pthread_attr_init(&pattrs);
  pthread_attr_setdetachstate(&pattrs, PTHREAD_CREATE_DETACHED);
  int rc = 0;
  if (attrs.stack_size > 0) rc = pthread_attr_setstacksize(&pattrs, attrs.stack_size);
  // Kept in a local because the new thread may already have deleted the block when
  // pthread_create() returns.
  int counted = block->take_holds;
  int count = counted ? ++running_threads : running_threads.load();
  // Counted before the thread exists. Otherwise a fast thread could count itself down first, and
  // synchronize() could miss a thread that is about to begin.
  if (counted) count_beginning(1);
  pthread_t id;
  // The exchange clears the hook, so one request fails one launch. It is left in place when
  // setting the stack size has already failed.
  if (rc == 0) rc = next_start_failure.exchange(0);
  if (rc == 0) rc = pthread_create(&id, &pattrs, thread_entry, block);
  pthread_attr_destroy(&pattrs);
  if (rc != 0) {
    count = counted ? --running_threads : running_threads.load();
    if (counted) count_beginning(-1);
    delete block->record;
    delete block;
    dprintfx(D_ALWAYS, 0, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
             signature, count, strerror(rc));
    return -rc;
  }
  if (counted && dprintf_flag_is_set(D_THREAD, 0)) {
    dprintfx(D_ALWAYS, 0, "%s: Allocated new thread, running thread count = %d\n", signature, count);
  }
  return count;
}

}  // namespace

Thread* Thread::origin_thread = origin_record();
ThreadAttrs Thread::default_attrs;

Thread* ThreadStart::make_record(const char* name, int flags) { return new Thread(name, flags); }

Thread::Thread(const char* name, int flags) : flags_(flags) {
  name_[0] = '\0';
  if (name != nullptr) {
    // A longer name is cut to fit; strncpy() writes no terminator in that case, so the next line
    // sets it.
    strncpy(name_, name, sizeof name_ - 1);
    name_[sizeof name_ - 1] = '\0';
  }
}

Thread::~Thread() {
  if (daemon_data_release_ != nullptr && daemon_data_ != nullptr) daemon_data_release_(daemon_data_);
}

void Thread::set_daemon_data(void* data, void (*release)(void*)) {
  // The old data is released only when a different pointer replaces it. Setting the same pointer
  // again just changes the release function.
  if (daemon_data_release_ != nullptr && daemon_data_ != nullptr && daemon_data_ != data) {
    daemon_data_release_(daemon_data_);
  }
  daemon_data_ = data;
  daemon_data_release_ = release;
}

int Thread::start(ThreadAttrs& attrs, void (*function)(void*), void* argument, int flags,
                  const char* name) {
  auto* block = new StartBlock;
  block->one = function;
  block->first = argument;
  block->record = new Thread(name, flags);
  return launch(attrs, block, kStartOne);
}

int Thread::start(ThreadAttrs& attrs, void (*function)(void*, void*), void* first, void* second,
                  int flags, const char* name) {
  auto* block = new StartBlock;
  block->two = function;
  block->first = first;
  block->second = second;
  block->record = new Thread(name, flags);
  return launch(attrs, block, kStartTwo);
}

int ThreadStart::start_plain(void (*function)(void*), void* argument, const char* name) {
  auto* block = new StartBlock;
  block->one = function;
  block->first = argument;
  block->record = new Thread(name, 0);
  block->take_holds = 0;
  int rc = launch(Thread::default_attrs, block, kStartOne);
  // launch() returns the count of other threads on success, which means nothing to this caller, so
  // it becomes 0.
  return rc < 0 ? rc : 0;
}

int Thread::running_thread_count() { return running_threads.load(); }

void Thread::fail_next_start(int error) { next_start_failure.store(error); }

void Thread::synchronize() {
  // The new threads need the control lock to begin, so a caller that kept it would wait forever.
  // Declared before the mutex lock, the section ends after it, and the holds are taken back with
  // beginning_mutex free.
  BlockingSection section;
  std::unique_lock<std::mutex> lock(beginning_mutex);
  beginning_changed.wait(lock, [] { return not_yet_begun == 0; });
}

Thread* Thread::current() {
  if (this_thread != nullptr) return this_thread;
  // On Linux the main thread's id equals the process id, so this picks out the main thread, which
  // shares the origin record instead of adopting a new one.
  if (syscall(SYS_gettid) == getpid()) {
    this_thread = origin_record();
    return this_thread;
  }
  adopted.record = new Thread("", 0);
  this_thread = adopted.record;
  return this_thread;
}

void Thread::gainControl() {
  Thread* self = current();
  // The hold does not nest: a second call changes nothing, and a single loseControl() releases the
  // lock however often it was gained.
  if (self->holds_control_) return;
  control_mutex.lock();
  self->holds_control_ = 1;
}

void Thread::loseControl() {
  Thread* self = current();
  if (!self->holds_control_) return;
  self->holds_control_ = 0;
  control_mutex.unlock();
}

int Thread::holdsControl() { return current()->holds_control_; }

// Works from the record, so it suits a thread that dropped or added holds while it ran. Each field
// is cleared, and a second call finds nothing to give back.
void ThreadStart::give_back(Thread* self) {
  if (self->holds_control_) {
    self->holds_control_ = 0;
    control_mutex.unlock();
  }
  if (self->config_write_) {
    self->config_write_ = 0;
    SemaphoreConfig::lock().v();
  }
  if (self->config_reads_ > 0) {
    SemaphoreConfig::lock().release_reads(self->config_reads_);
    self->config_reads_ = 0;
  }
}

void ThreadStart::initialize_process() {
  static std::once_flag done;
  std::call_once(done, [] {
    sigset_t set = async_set();
    // Threads created later inherit this mask, so the signals stay pending until the signal thread
    // collects them. It must therefore be set before that thread is created.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pthread_t id;
    pthread_attr_t pattrs;
    pthread_attr_init(&pattrs);
    pthread_attr_setdetachstate(&pattrs, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&id, &pattrs, signal_thread_main, nullptr);
    pthread_attr_destroy(&pattrs);
    if (rc != 0) {
      // Without the signal thread the signals must reach the process as before.
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      dprintfx(D_ALWAYS, 0, "Unable to start the signal thread.  Reason is %s\n", strerror(rc));
    }
  });
}

// Accepts only the signals in kAsyncSignals, since no other signal reaches the signal thread. A
// null handler brings back the unrouted action.
int Thread::route_signal(int signo, SignalHandler handler) {
  if (!is_async_signal(signo)) return -EINVAL;
  ThreadStart::initialize_process();
  signal_handlers[signo].store(handler);
  return 0;
}

// Takes SIGPIPE alone and ignores it, so a write to a closed pipe or socket fails with EPIPE
// instead of ending the process.
int Thread::handle_signal(int signo) {
  if (signo != SIGPIPE) return -EINVAL;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGPIPE, &action, nullptr) != 0) return -errno;
  return 0;
}

// Remembers the holds and gives them up for the length of a blocking call. A configuration write
// hold is not given up.
BlockingSection::BlockingSection()
    : self_(Thread::current()), had_control_(self_->holds_control_), config_reads_(self_->config_reads_) {
  if (had_control_) Thread::loseControl();
  if (config_reads_ > 0) {
    SemaphoreConfig::lock().release_reads(config_reads_);
    self_->config_reads_ = 0;
  }
}

BlockingSection::~BlockingSection() {
  // All read holds come back in one step, and before the control lock, so the thread does not keep
  // others from control while it waits for a configuration writer.
  if (config_reads_ > 0) {
    SemaphoreConfig::lock().wait_pr(config_reads_);
    self_->config_reads_ = config_reads_;
  }
  if (had_control_) Thread::gainControl();
}
