// Child processes: Process, ArgList and the process manager that starts and reaps them.
//
// A Process is one child that the library starts with fork and exec. Its object holds the
// child's process id (-1 before the first start), its wait status once it has ended, and the
// termination Event that the library posts then (its caller owns the event, which must outlive
// the child or the object). The same object may start a new child once the previous one ended.
//
// In the child, between fork and exec, in this order:
//  1. every signal the library routes or ignores (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1,
//     SIGUSR2, SIGPIPE) gets its default action back and the signal mask is emptied, so that the
//     program does not inherit the daemon's blocked or ignored signals;
//  2. descriptor i of the child is fdlist[i] of the parent for every i below nfds with
//     fdlist[i] >= 0; descriptors 0, 1 and 2 that fdlist does not name are opened on /dev/null
//     (0 read-only, 1 and 2 write-only); every other descriptor is closed;
//  3. initialize() runs: a nonzero answer calls init_failure() and ends the child with status 1,
//     without exec (a child that must run as a user switches its identity here,
//     qm/Identity.h);
//  4. execIt() runs the program (execv); when that returns, exec_failure() writes
//     "Error: exec of %s process failed, errno = %d.\n" to standard error and the child ends
//     with status 127.
// initialize() and exec_failure() run in the child of a threaded process: they use only what is
// safe there (no lock another thread may have held at the fork).
//
// Started without a copy (setStartWithoutCopy): the child runs the same set-up on the parent's
// memory, on a stack of its own, and the calling thread waits until the child's exec or end
// (the other threads go on). A large threaded daemon then pays neither the copy of its page
// tables nor the copy-on-write faults and processor-wide TLB flushes that follow a fork. Point 1
// gives every signal with a handler its default action (the exec would do the same), so no
// handler of the parent ever runs in the child. Only for an object whose initialize(),
// init_failure(), execIt() and exec_failure() write no memory of the parent's and call the kernel
// alone: no allocation, no lock, no library call that signals other threads (an identity change
// goes through syscall(), never seteuid()).
//
// Reaping. A daemon has one reaper thread (ProcessManager::start_reaper, started by the daemon
// frame): it waits for the children the library started, stores each wait status, calls
// terminated() and posts the termination event once, so no child is left a zombie, also when
// its object went away first. Children the library did not start (system(), popen) are never
// touched. A program without the reaper (a command) waits for its child itself, with wait()
// below or with waitpid.
//
// Locks: the process manager's mutex guards every field below that the reaper writes and
// kill() reads, so a signal never reaches a process id that was reaped already. Waiting
// (wait(), a destructor waiting for terminated() to return) gives up the control lock.
#ifndef QM_PROCESS_H
#define QM_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

class Event;
class ProcessManager;
struct ProcessFields;

// A command line split into words, at blanks, never through a shell.
class ArgList {
 public:
  ArgList();
  ~ArgList();
  ArgList(const ArgList&) = delete;
  ArgList& operator=(const ArgList&) = delete;

  // Replaces the words by those of the line: runs of blanks (spaces, tabs) separate words and
  // empty words drop out; quotes, semicolons and every other character are plain text. 0, or -1
  // for a null line or one without a word (the list is then empty).
  int make(const char* line);
  // Adds one word at the end (a null word is refused with -1); 0.
  int append(const char* word);

  int count() const { return static_cast<int>(words_.size()); }
  const char* operator[](int i) const { return words_[i].c_str(); }
  // The words as a null-terminated argument vector, valid until the list changes.
  char* const* argv();

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

class Process {
 public:
  Process();
  virtual ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // --- The virtual operations, in slot order --------------------------------------------------
  // In the child: runs the program (execv of the path with the argument vector); answers only
  // when exec failed.
  virtual int execIt();
  // In the child, when initialize() answered nonzero; empty.
  virtual void init_failure() {}
  // In the child before exec; 0 goes on to exec. Empty (0).
  virtual int initialize() { return 0; }
  // In the child when exec failed (errno holds the reason).
  virtual void exec_failure();
  // On the reaper thread (which holds no lock of the daemon's) when the child has ended, before
  // the event is posted; empty. It must not destroy its own object.
  virtual void terminated() {}

  // Starts path with the arguments arg0 … and a null pointer that ends them. done (may be null)
  // is posted with the wait status when the child has ended. Answers the child's process id, or
  // -1 (errno set) when no child was started: a child of this object still runs, a null path,
  // or fork failed.
  int spawnl(Event* done, int nfds, const int* fdlist, const char* path, const char* arg0, ...)
      __attribute__((sentinel));
  int spawnv(Event* done, int nfds, const int* fdlist, const char* path, char* const argv[]);

  // Sends the signal to the child while it runs: 0, or -1 (errno set; ESRCH when no child of
  // this object runs).
  int kill(int signo);
  // Waits until the child has ended, at most timeout_ms (a negative time: no limit): 1 when it
  // has (the status is stored), 0 when it still runs, -1 when no child was started.
  int wait(int timeout_ms);
  // The same wait for a child that must not outlive it: a child still running after timeout_ms
  // is killed (SIGKILL) and waited for. 1 when it ended in time, 0 when it was killed, -1 when no
  // child was started.
  int waitOrKill(int timeout_ms);

  // The process id of the child started last, -1 before the first start.
  pid_t getpid() const;
  // The wait status of the child that ended (waitpid's form); 0 before.
  int getStatus() const;
  // Nonzero once the child started last has ended.
  int hasEnded() const;
  Event* getEvent() const;

  // Whether the next children start without a copy of this process's memory (above); off by
  // default.
  void setStartWithoutCopy(int on) { start_without_copy_ = on; }
  int startsWithoutCopy() const { return start_without_copy_; }

  // What the child runs (valid from the start of a child until the next start).
  const char* path() const { return path_.c_str(); }
  char* const* arguments() { return argv_.data(); }

 private:
  friend class ProcessManager;
  friend struct ProcessFields;

  std::string path_;
  std::vector<std::string> words_;
  std::vector<char*> argv_;
  int start_without_copy_ = 0;
  // Guarded by the process manager's mutex.
  pid_t pid_ = -1;
  int status_ = 0;
  int ended_ = 1;
  int notifying_ = 0;  // the reaper is calling terminated() or posting the event
  int watched_ = 0;    // the reaper watches the child
  int pidfd_ = -1;     // a child the reaper does not watch: its pidfd, for wait()
  Event* event_ = nullptr;
};

// The library's process manager: the start of children and the reaper.
class ProcessManager {
 public:
  // Starts the reaper thread, once per process (later calls answer 0 at once): 0, or minus an
  // errno (logged). Only the daemon frame calls it; children started before it are not watched.
  static int start_reaper();
  static int reaper_running();
  // Starts the first word of the list as the program with the whole list as its argument
  // vector (argument 0 is that word), handing no descriptor to the child: the process id, or -1
  // for an empty list or a failed start.
  static int spawn(Process& process, Event* done, ArgList& words);
  // The signal part of a child's set-up (point 1 above), for code that forks and execs without
  // a Process. Safe between fork and exec.
  static void reset_child_signals();

  // Runs child(arg) in a new process on this process's memory, on a stack of its own of at
  // least stack_bytes (a page below it stops an overflow); the calling thread goes on once the
  // child has called exec or ended, the other threads at once. Until then the calling thread
  // takes no signal, so another thread's identity change through the C library (which signals
  // every thread of the process) waits for it: a child that runs long keeps it waiting. The child
  // starts with every signal blocked and every handler reset to the default action; it must end
  // in exec or _exit and keep to what a set-up without a copy may do (above). The child's process
  // id, or -1 with errno. Process uses it for the objects started without a copy.
  static pid_t startSharing(int (*child)(void*), void* arg, size_t stack_bytes);

  // The body of Process::spawnv.
  static int launch(Process& process, Event* done, int nfds, const int* fdlist);
  // Stops watching the object (its child, when still running, is reaped all the same) and waits
  // until the reaper no longer uses it. Called by ~Process.
  static void forget(Process& process);
  // Process::kill and Process::wait.
  static int signal(Process& process, int signo);
  static int wait(Process& process, int timeout_ms);

  // A process the library did not start (one a daemon knew before it restarted), watched by the
  // reaper through a duplicate of the pidfd the caller opened (the caller keeps its own). When
  // the process has ended, ended(pid, arg) runs once on the reaper thread, which it must not
  // block, and the watch is gone; its wait status is nobody's to read. 0, or -1 with errno
  // (ESRCH without the reaper, EEXIST when the pid is watched already, or the dup's).
  static int watch_foreign(int pid, int pidfd, void (*ended)(int pid, void* arg), void* arg);
  // Drops a watch that has not fired; nothing when there is none.
  static void unwatch_foreign(int pid);
};

#endif
