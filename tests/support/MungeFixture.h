// Test processes and a private munged.
//
// TestProcess: one program started by a test as a child process, its output in files, told by
// the kernel to end when the test process ends (so a crashed test leaves nothing running).
//
// MungeFixture: a private munged for one test. Its key, socket, pid, log and seed files all live
// in a scratch directory, so tests never touch the system's daemon and ctest -j can run many at
// once. The constructor makes a key with mungekey (mode 0600), starts munged in the foreground
// as a TestProcess and waits until a trial credential decodes through its socket (polled, no
// fixed sleep); the destructor or stop() ends it by its pid. ok() tells whether it came up;
// error() says why not.
//
// Both are used from the test's own thread.
#ifndef QM_TESTS_MUNGEFIXTURE_H
#define QM_TESTS_MUNGEFIXTURE_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "ScratchDir.h"

class TestProcess {
 public:
  TestProcess() = default;
  ~TestProcess();  // kills (SIGKILL) and reaps a child still running
  TestProcess(const TestProcess&) = delete;
  TestProcess& operator=(const TestProcess&) = delete;

  // Starts argv[0] (a path) with the arguments. Standard input is /dev/null; standard output and
  // error go to the named files (appended; empty: /dev/null). Answers 0, or -1 with why filled.
  int start(const std::vector<std::string>& argv, const std::string& stdout_path, const std::string& stderr_path,
            std::string& why);

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // Waits up to timeout_ms for the child to end: its wait status, or -1 when it has not ended
  // (it keeps running).
  int wait(int timeout_ms);
  // Sends the signal, then waits up to timeout_ms; after that time the child gets SIGKILL. The
  // wait status.
  int stop(int signal_number, int timeout_ms);
  // Sends a signal without waiting; 0 or -1.
  int signal(int signal_number) const;

 private:
  pid_t pid_ = -1;
};

class MungeFixture {
 public:
  // Starts munged; threads is its number of work threads (munged's default is 2).
  explicit MungeFixture(int threads = 2);
  ~MungeFixture();
  MungeFixture(const MungeFixture&) = delete;
  MungeFixture& operator=(const MungeFixture&) = delete;

  bool ok() const { return daemon_.running() && error_.empty(); }
  const std::string& error() const { return error_; }

  // The socket that clients name (libmunge's MUNGE_OPT_SOCKET).
  const std::string& socket() const { return socket_; }
  const std::string& directory() const { return dir_.path(); }
  pid_t pid() const { return daemon_.pid(); }

  // Ends munged by its pid and waits for it; afterwards the socket no longer answers. Answers 0,
  // or -1 when it was not running.
  int stop();

  // Whether a trial credential encodes and decodes through the socket now.
  bool answers() const;

 private:
  bool make_key(std::string& why);
  bool start(int threads, std::string& why);
  bool wait_ready(std::string& why);

  ScratchDir dir_;
  std::string socket_;
  TestProcess daemon_;
  std::string error_;
};

#endif
