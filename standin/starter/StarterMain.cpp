// The program entry of Qmill_starter: the stop and continue signals blocked before any thread
// starts (a thread of the starter's own takes them), the start daemon noted, the frame's main.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "Starter.h"

int main(int argc, char** argv) {
  // The start daemon names itself in the environment (it may be gone already, and this process
  // the master's child); without the name, the parent is the start daemon.
  pid_t start_daemon = getppid();
  if (const char* named = getenv("QM_START_DAEMON_PID")) {
    char* end = nullptr;
    long pid = strtol(named, &end, 10);
    if (end != named && *end == '\0' && pid > 1 && pid <= 0x7fffffff) start_daemon = static_cast<pid_t>(pid);
    unsetenv("QM_START_DAEMON_PID");
  }
  Starter::set_start_daemon(start_daemon);
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTSTP);
  sigaddset(&stops, SIGCONT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  Starter* starter = new Starter;
  return starter->main(argc, argv);
}
