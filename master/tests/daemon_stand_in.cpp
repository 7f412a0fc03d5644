// A stand-in for a supervised daemon, for the master's tests that need a behaviour the real
// daemons do not show. It is started as the daemon's program (argument 0 is the daemon's name)
// and, when QM_STAND_IN_RECORD names a directory, appends one line per event to
// <dir>/<argument 0>: "start <pid> <arguments>" (once its signal handlers are set), "hup <pid>",
// "term <pid>".
// QM_STAND_IN_<argument 0> chooses the behaviour:
//   exit-once:<n>  the first start (no <dir>/<argument 0>.exited yet) exits with status n;
//   ignore-term    SIGTERM is ignored;
//   (unset)        runs until SIGTERM, then exits 0.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string record_path;
volatile sig_atomic_t terminated = 0;

void record(const std::string& line) {
  if (record_path.empty()) return;
  int fd = open(record_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  std::string text = line + "\n";
  ssize_t written = write(fd, text.data(), text.size());
  (void)written;
  close(fd);
}

void on_hup(int) {
  char line[64];
  int n = snprintf(line, sizeof line, "hup %d\n", static_cast<int>(getpid()));
  int fd = open(record_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  ssize_t written = write(fd, line, static_cast<size_t>(n));
  (void)written;
  close(fd);
}

void on_term(int) { terminated = 1; }

}  // namespace

int main(int argc, char** argv) {
  std::string name = argc > 0 && argv[0] != nullptr ? argv[0] : "stand_in";
  const char* dir = getenv("QM_STAND_IN_RECORD");
  if (dir != nullptr) record_path = std::string(dir) + "/" + name;
  std::string mode;
  if (const char* chosen = getenv(("QM_STAND_IN_" + name).c_str())) mode = chosen;
  if (mode.rfind("exit-once:", 0) == 0 && dir != nullptr) {
    std::string marker = std::string(dir) + "/" + name + ".exited";
    if (access(marker.c_str(), F_OK) != 0) {
      int fd = open(marker.c_str(), O_WRONLY | O_CREAT, 0644);
      if (fd >= 0) close(fd);
      return atoi(mode.c_str() + strlen("exit-once:"));
    }
  }
  struct sigaction action = {};
  action.sa_handler = on_hup;
  sigaction(SIGHUP, &action, nullptr);
  action.sa_handler = mode == "ignore-term" ? SIG_IGN : on_term;
  sigaction(SIGTERM, &action, nullptr);
  // Recorded once the handlers are in place: from here on the signals are seen.
  std::string line = "start " + std::to_string(getpid());
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  record(line);
  while (!terminated) pause();
  record("term " + std::to_string(getpid()));
  return 0;
}
