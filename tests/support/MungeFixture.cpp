/*
 * Starts child processes with fork and exec and polls them with waitpid until they end or a
 * deadline passes. On top of that it runs mungekey, then munged, inside a scratch directory and
 * repeats a trial encode and decode until the daemon answers. A positive pid_ marks a child not
 * yet reaped; wait() resets it to -1, and start(), stop() and the destructor decide by it. Failure
 * text travels up through why into error_.
 */
#include "MungeFixture.h"

#include <fcntl.h>
#include <munge.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// nanosleep writes the time left back into ts, so a nap cut short by a signal goes on with the
// rest. 1500 ms becomes 1 s and 500000000 ns.
void nap_ms(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// In the child between fork and exec: only calls that are safe there.
int open_output(const std::string& path) {
  if (path.empty()) return open("/dev/null", O_WRONLY);
  return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
}

[[noreturn]] void exec_child(char* const* argv, int in, int out, int err, pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have ended before the line above took effect.
  if (getppid() != parent) _exit(127);
  // A blocked signal stays blocked across exec, so a mask inherited from the test could keep
  // SIGTERM from ending the program.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  // start() has already answered 0 by now, so a file that did not open shows up as exit code 126
  // in the wait status.
  if (in < 0 || out < 0 || err < 0) _exit(126);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  execv(argv[0], argv);
  _exit(127);
}

}  // namespace

TestProcess::~TestProcess() {
  if (pid_ > 0) stop(SIGKILL, 5000);
}

int TestProcess::start(const std::vector<std::string>& argv, const std::string& stdout_path,
                       const std::string& stderr_path, std::string& why) {
  if (pid_ > 0 || argv.empty()) {
    why = pid_ > 0 ? "a child is running already" : "no program named";
    return -1;
  }
  // Everything the child needs is made before fork.
  std::vector<char*> args;
  // The pointers borrow the strings of argv, which stay alive until the fork copies them; execv
  // needs the closing null.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = open_output(stdout_path);
  int err = open_output(stderr_path);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) exec_child(args.data(), in, out, err, parent);
  // Saved at once because the close calls below may change errno.
  int fork_errno = errno;
  for (int fd : {in, out, err}) {
    if (fd >= 0) close(fd);
  }
  if (pid < 0) {
    why = std::string("fork failed: ") + strerror(fork_errno);
    return -1;
  }
  pid_ = pid;
  return 0;
}

int TestProcess::wait(int timeout_ms) {
  if (pid_ <= 0) return -1;
  long long deadline = now_ms() + timeout_ms;
  for (;;) {
    int status = 0;
    // Polled before the deadline is checked, so a timeout of 0 still makes one check and returns
    // immediately.
    pid_t rc = waitpid(pid_, &status, WNOHANG);
    if (rc == pid_ || (rc < 0 && errno == ECHILD)) {
      pid_ = -1;
      return status;
    }
    if (now_ms() >= deadline) return -1;
    nap_ms(10);
  }
}

int TestProcess::stop(int signal_number, int timeout_ms) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal_number);
  int status = wait(timeout_ms);
  // -1 with pid_ still set means the time ran out, and SIGKILL follows, which the child cannot
  // catch or block.
  if (status >= 0 || pid_ <= 0) return status;
  kill(pid_, SIGKILL);
  return wait(10000);
}

int TestProcess::signal(int signal_number) const {
  if (pid_ <= 0) return -1;
  return kill(pid_, signal_number);
}

MungeFixture::MungeFixture(int threads) {
  std::string why;
  // munged refuses a socket directory that others cannot search.
  if (chmod(dir_.path().c_str(), 0755) != 0) {
    error_ = "cannot open up " + dir_.path() + ": " + strerror(errno);
    return;
  }
  socket_ = dir_.file("munge.socket");
  // The order matters: munged reads the key at start, and the trial needs its socket. The first
  // step to fail leaves its reason in why and skips the rest.
  if (!make_key(why) || !start(threads, why) || !wait_ready(why)) {
    error_ = why;
    daemon_.stop(SIGTERM, 5000);
  }
}

MungeFixture::~MungeFixture() { stop(); }

bool MungeFixture::make_key(std::string& why) {
  TestProcess keygen;
  std::string log = dir_.file("mungekey.log");
  if (keygen.start({"/usr/sbin/mungekey", "--create", "--keyfile=" + dir_.file("munge.key")}, log, log, why) != 0)
    return false;
  int status = keygen.wait(30000);
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    why = "mungekey failed: " + ScratchDir::read(log);
    return false;
  }
  // mungekey makes it 0600 already; the fixture relies on it, so it says so.
  if (chmod(dir_.file("munge.key").c_str(), 0600) != 0) {
    why = std::string("cannot set the key's mode: ") + strerror(errno);
    return false;
  }
  return true;
}

bool MungeFixture::start(int threads, std::string& why) {
  std::string log = dir_.file("munged.log");
  std::vector<std::string> argv = {"/usr/sbin/munged",
                                   "--foreground",
                                   "--socket=" + socket_,
                                   "--key-file=" + dir_.file("munge.key"),
                                   "--pid-file=" + dir_.file("munged.pid"),
                                   "--log-file=" + log,
                                   "--seed-file=" + dir_.file("munged.seed"),
                                   "--num-threads=" + std::to_string(threads < 1 ? 1 : threads)};
  // The child's output goes to the file munged also logs to, so wait_ready() can quote either from
  // one place.
  return daemon_.start(argv, log, log, why) == 0;
}

bool MungeFixture::answers() const {
  munge_ctx_t ctx = munge_ctx_create();
  if (ctx == nullptr) return false;
  bool good = false;
  char* cred = nullptr;
  if (munge_ctx_set(ctx, MUNGE_OPT_SOCKET, socket_.c_str()) == EMUNGE_SUCCESS &&
      munge_encode(&cred, ctx, "ready", 5) == EMUNGE_SUCCESS) {
    void* payload = nullptr;
    int length = 0;
    good = munge_decode(cred, ctx, &payload, &length, nullptr, nullptr) == EMUNGE_SUCCESS && length == 5;
    // payload starts as null, so this also holds when the encode failed or the decode set nothing.
    free(payload);
  }
  free(cred);
  munge_ctx_destroy(ctx);
  return good;
}

bool MungeFixture::wait_ready(std::string& why) {
  long long deadline = now_ms() + 20000;
  while (now_ms() < deadline) {
    if (answers()) return true;
    // Reaps a munged that has already ended, so a bad start is reported at once instead of after
    // 20 s.
    int status = daemon_.wait(0);
    if (status >= 0) {
      why = "munged ended at start: " + ScratchDir::read(dir_.file("munged.log"));
      return false;
    }
    nap_ms(20);
  }
  why = "munged did not answer within 20 s: " + ScratchDir::read(dir_.file("munged.log"));
  return false;
}

int MungeFixture::stop() {
  if (!daemon_.running()) return -1;
  daemon_.stop(SIGTERM, 5000);
  return 0;
}
