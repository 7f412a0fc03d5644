// Signals routed to the daemon's handlers, the orphan check and the effective user.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qm/Log.h"
#include "qm/NetProcess.h"
#include "qm/Semaphore.h"
#include "qm/Thread.h"

namespace {

// Runs on the signal thread, which holds the control lock and a configuration read hold.
void dispatch_signal(int signo) {
  QmNetProcess* daemon = QmNetProcess::theQmNetProcess;
  if (daemon == nullptr) return;
  switch (signo) {
    case SIGHUP:
      daemon->handleSighup();
      break;
    case SIGINT:
      daemon->handleSigint();
      break;
    case SIGQUIT:
      daemon->handleSigquit();
      break;
    case SIGTERM:
      daemon->handleSigterm();
      break;
    case SIGUSR1:
      daemon->handleSigusr1();
      break;
    case SIGUSR2:
      daemon->handleSigusr2();
      break;
    default:
      break;
  }
}

// Held from setEuid to unsetEuid; made once and never destroyed.
Semaphore& effective_user_lock() {
  static Semaphore* lock = new Semaphore(1, 0);
  return *lock;
}
// The effective uid to return to, and whether somebody holds the lock; written only by the
// holder of the lock.
uid_t saved_effective_uid = 0;
int effective_user_held = 0;

}  // namespace

int QmNetProcess::registerSignal(int signo) {
  if (signo == SIGPIPE) return Thread::origin_thread->handle_signal(SIGPIPE) == 0 ? 0 : -1;
  if (Thread::route_signal(signo, dispatch_signal) == 0) return 0;
  dprintfx(D_ALWAYS, 0, "%s: signal %d cannot be routed to a handler.\n", myName(), signo);
  return -1;
}

void NetProcess::check_orphan() {
  pid_t parent = getppid();
  if (parent == start_parent_) return;
  dprintfx(D_ALWAYS, 0, "%s: the parent process %d is gone; the daemon ends.\n", myName(),
           static_cast<int>(start_parent_));
  if (QmNetProcess::theQmNetProcess != nullptr) QmNetProcess::theQmNetProcess->shutdown();
  exit(0);
}

int NetProcess::setEuid(uid_t uid) {
  effective_user_lock().p();
  effective_user_held = 1;
  saved_effective_uid = geteuid();
  if (uid == saved_effective_uid) return 0;
  if (seteuid(uid) == 0) return 0;
  dprintfx(D_ALWAYS, 0, "setEuid: cannot set the effective uid to %d: %s\n", static_cast<int>(uid), strerror(errno));
  return -1;
}

int NetProcess::unsetEuid() {
  // A release without a hold would open the lock to two holders at once.
  if (!effective_user_held) {
    dprintfx(D_ALWAYS, 0, "unsetEuid: called without setEuid; nothing is changed.\n");
    return -1;
  }
  int rc = 0;
  if (geteuid() != saved_effective_uid && seteuid(saved_effective_uid) != 0) {
    dprintfx(D_ALWAYS, 0, "unsetEuid: cannot set the effective uid back to %d: %s\n",
             static_cast<int>(saved_effective_uid), strerror(errno));
    rc = -1;
  }
  effective_user_held = 0;
  effective_user_lock().v();
  return rc;
}
