// Threads: the thread record, thread start, the process's control lock and its signals.
//
// The control lock. One per process: a mutex with an owner. Daemon code runs holding it, so that
// only one thread at a time works on the daemon's objects between blocking calls.
// gainControl() takes it (nothing when the caller holds it already); loseControl() releases it
// only when the caller holds it. Every library call that may block (a Semaphore wait that cannot
// be granted at once, Event::wait, a timer wait, socket I/O, connect and accept, a wait for a
// child) runs inside a BlockingSection: it releases the caller's control lock and its read holds
// of SemaphoreConfig and takes back exactly what the caller held, the configuration first and
// the control lock last, so a thread never waits for the configuration holding the control lock.
//
// Thread start. Thread::start runs a function on a new thread that begins holding the control
// lock and a read hold of SemaphoreConfig (for every flag value; the flag is kept in the thread
// record). It answers the running thread count (>= 0), or minus an errno (-99 would mean "already
// reported"). It writes itself "%s: Unable to allocate thread, running thread count = %d.  Reason
// is %s\n" for a failure and, when D_THREAD is on, "%s: Allocated new thread, running thread count
// = %d\n" under D_ALWAYS; callers add only their own lines. The name (at most 15 characters are
// kept) is the thread's name for the system. When the function returns, the thread gives back
// what it still holds and its record goes away.
//
// Signals. The first use of the thread layer (a start, a timer, a signal registration) blocks the
// asynchronous signals (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2) in the calling thread,
// which must be the origin thread before any other thread starts, so that every thread inherits
// the mask, and starts the signal thread. That thread sigwait()s for them and runs the handler
// registered for a signal (route_signal) as an ordinary call holding the control lock and a read
// hold of SemaphoreConfig, never in signal context. A signal without a handler gets the action it
// would have had without the thread layer (the default one ends the process). The origin thread's
// operation for signal 13 (handle_signal(SIGPIPE)) ignores SIGPIPE process-wide, so a write to a
// closed socket fails with EPIPE.
//
// The thread record (one per thread; Thread::current()) is used only by its own thread.
#ifndef QM_THREAD_H
#define QM_THREAD_H

#include <cstddef>

class Machine;

struct ThreadAttrs {
  // Bytes of stack for the new thread; 0 keeps the system's default.
  size_t stack_size = 0;
};

class Thread {
 public:
  typedef void (*SignalHandler)(int signo);

  // The record of the process's first thread (the one that runs main).
  static Thread* origin_thread;
  static ThreadAttrs default_attrs;

  static int start(ThreadAttrs& attrs, void (*function)(void*), void* argument, int flags,
                   const char* name);
  static int start(ThreadAttrs& attrs, void (*function)(void*, void*), void* first, void* second,
                   int flags, const char* name);
  // The number of threads started by start() that are still running.
  static int running_thread_count();
  // Test hook: the next start() fails as if the system had answered the error number (no thread
  // is made; the failure is logged and -error returned). 0 withdraws a pending failure.
  static void fail_next_start(int error);
  // Returns once every thread that start() has started so far has begun its work (taken its
  // control lock and configuration hold); the caller waits without its own holds and has them
  // back afterwards. A daemon calls it at the end of its start-up.
  static void synchronize();

  // The calling thread's record; threads that start() did not make get one on first use.
  static Thread* current();

  static void gainControl();
  static void loseControl();
  // Nonzero when the calling thread holds the control lock.
  static int holdsControl();

  // Runs handler on the signal thread whenever signo arrives. Only the asynchronous signals
  // listed above can be routed. 0, or -EINVAL.
  static int route_signal(int signo, SignalHandler handler);
  // The per-signal operation: SIGPIPE (13) is ignored process-wide; 0, or -EINVAL for any other
  // signal.
  int handle_signal(int signo);

  // --- The record ------------------------------------------------------------------------------
  const char* name() const { return name_; }
  int flags() const { return flags_; }
  // The peer machine of the transaction the thread is working on (null outside one).
  Machine* peer_machine() const { return peer_machine_; }
  void set_peer_machine(Machine* machine) { peer_machine_ = machine; }
  // The word the element encoders consult (0 unless a caller sets it for a while).
  int encoder_context() const { return encoder_context_; }
  void set_encoder_context(int word) { encoder_context_ = word; }
  // A daemon's own per-thread object; release (when not null) frees it when the thread ends or
  // when another object replaces it.
  void* daemon_data() const { return daemon_data_; }
  void set_daemon_data(void* data, void (*release)(void*));
  // The thread's read holds of SemaphoreConfig (0 or 1 normally), and whether it holds it for
  // writing.
  int config_read_holds() const { return config_reads_; }
  int config_write_held() const { return config_write_; }

  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

 private:
  friend class BlockingSection;
  friend class SemaphoreConfig;
  friend class SemInternal;
  friend class SemaphoreWait;
  friend struct ThreadStart;

  Thread(const char* name, int flags);

  char name_[16];
  int flags_;
  int holds_control_ = 0;
  int config_reads_ = 0;
  int config_write_ = 0;
  Machine* peer_machine_ = nullptr;
  int encoder_context_ = 0;
  void* daemon_data_ = nullptr;
  void (*daemon_data_release_)(void*) = nullptr;
};

// A scope in which the calling thread may block: it releases the control lock and the read holds
// of SemaphoreConfig that the thread holds, and takes back exactly those when it ends (the
// configuration holds first, waiting without the control lock, then the control lock).
class BlockingSection {
 public:
  BlockingSection();
  ~BlockingSection();
  BlockingSection(const BlockingSection&) = delete;
  BlockingSection& operator=(const BlockingSection&) = delete;

 private:
  Thread* self_;
  int had_control_;
  int config_reads_;
};

#endif
