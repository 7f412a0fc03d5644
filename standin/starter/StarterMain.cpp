// The program entry of Qmill_starter: the stop and continue signals blocked before any thread
// starts (a thread of the starter's own takes them), the start daemon noted, the frame's main.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "Starter.h"

int main(int argc, char** argv) {
  Starter::set_start_daemon(getppid());
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTSTP);
  sigaddset(&stops, SIGCONT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  Starter* starter = new Starter;
  return starter->main(argc, argv);
}
