// A stand-in starter program for the start daemon's tests: it writes its argument vector, its
// effective uid and its environment to <QM_RECORDER_DIR>/record.<pid> (one item a line), then
// waits for signals when QM_RECORDER_WAIT is set, else ends with status 3. While it waits it
// appends "signal:<number>" to <QM_RECORDER_DIR>/signals.<pid> for each SIGHUP, SIGINT,
// SIGQUIT, SIGUSR1, SIGUSR2, SIGCONT and SIGTSTP it gets and goes on waiting; SIGTERM ends it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

namespace {

int signals_fd = -1;

// Async-signal-safe: the line is formatted by hand and written in one write(2).
void record_signal(int signo) {
  char line[32] = "signal:";
  int n = 7;
  char digits[12];
  int d = 0;
  for (int value = signo; value > 0 && d < 11; value /= 10) digits[d++] = static_cast<char>('0' + value % 10);
  while (d > 0) line[n++] = digits[--d];
  line[n++] = '\n';
  if (write(signals_fd, line, static_cast<size_t>(n)) < 0) {
    // Nothing to be done in a handler.
  }
}

// Installed before the record is written: a test signals once it sees the record.
void catch_signals(const std::string& dir) {
  std::string path = dir + "/signals." + std::to_string(getpid());
  signals_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  struct sigaction action = {};
  action.sa_handler = record_signal;
  sigemptyset(&action.sa_mask);
  for (int signo : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGCONT, SIGTSTP}) sigaction(signo, &action, nullptr);
  // A daemon's thread may have started us with its signals blocked.
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_UNBLOCK, &all, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = getenv("QM_RECORDER_DIR");
  if (dir == nullptr) return 2;
  bool wait = getenv("QM_RECORDER_WAIT") != nullptr;
  if (wait) catch_signals(dir);
  std::string path = std::string(dir) + "/record." + std::to_string(getpid());
  std::string partial = path + ".partial";
  FILE* out = fopen(partial.c_str(), "w");
  if (out == nullptr) return 2;
  for (int i = 0; i < argc; ++i) fprintf(out, "argv:%s\n", argv[i]);
  fprintf(out, "euid:%d\n", static_cast<int>(geteuid()));
  for (char** entry = environ; *entry != nullptr; ++entry) fprintf(out, "env:%s\n", *entry);
  fclose(out);
  // Whole or not at all: the test reads the file once it has its name.
  if (rename(partial.c_str(), path.c_str()) != 0) return 2;
  if (!wait) return 3;
  for (;;) pause();
}
