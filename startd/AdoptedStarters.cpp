// Starters adopted after a restart. The starter of a rebuilt step (its pid from the status file)
// is no child of this daemon, so no reaper of its own would see it end: a starter that dies
// without a final report would leave its step listed for ever. Once the recorded process is
// checked to be the starter program run as root, a pidfd held for it carries the signals to it
// and the library's reaper watches it; its end runs the table's reaper as for a child that ended
// with exit code 255 (nothing when the final report came, else a recovery starter).
//
// Locks: the callers hold the step's write lock or own the step alone (the rebuild at start-up);
// the end runs on a thread of its own, which takes what the table's reaper takes.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "Startd.h"
#include "StartdStep.h"
#include "StarterTable.h"
#include "qm/Log.h"
#include "qm/Process.h"
#include "qm/Thread.h"

namespace {

// The wait status of a process that ended with exit code 255.
constexpr int kUnknownEndStatus = 255 << 8;

void adopted_starter_main(void* heap_pid) {
  int pid = *static_cast<int*>(heap_pid);
  delete static_cast<int*>(heap_pid);
  Startd* daemon = Startd::theStartd;
  if (daemon == nullptr) return;
  string step_id = "unknown";
  if (StartdStep* step = daemon->starterTable.getEntry(pid)) {
    step_id = step->id();
    step->releaseJobRef("adopted_starter_main", __LINE__);
  }
  dprintfx(D_ALWAYS, 0, "Starter %d of step %s, adopted after a restart, has ended; its exit status is unknown.\n",
           pid, step_id.chars());
  daemon->starterTable.reaper(pid, kUnknownEndStatus);
}

// On the library's reaper thread, which must not wait: the work goes to a thread of its own.
void adopted_starter_ended(int pid, void*) {
  int* heap_pid = new int(pid);
  if (Thread::start(Thread::default_attrs, adopted_starter_main, heap_pid, 0, "StartdStep::adoptedStarterEnded") < 0) {
    delete heap_pid;
    dprintfx(D_ALWAYS, 0, "Cannot start a thread for the end of starter %d.\n", pid);
  }
}

}  // namespace

int StartdStep::adoptStarter() {
  int pid = starterPid;
  if (pid <= 0 || starterPidfd >= 0) return 0;
  // Opened first, then checked: the pidfd names the process that passed the check as long as it
  // is still alive afterwards (the probe with signal 0).
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    dprintfx(D_ALWAYS, 0, "Step %s: starter %d of the status file is not running (%s); it is not watched.\n",
             id().chars(), pid, strerror(errno));
    return 0;
  }
  std::string why;
  int adopted = runsStarterAsRoot(pid, why);
  if (adopted && syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) != 0) {
    adopted = 0;
    why = "it has ended";
  }
  if (!adopted) {
    dprintfx(D_ALWAYS, 0, "Step %s: process %d of the status file is not a starter of this daemon (%s); it is not watched.\n",
             id().chars(), pid, why.c_str());
    close(pidfd);
    return 0;
  }
  if (ProcessManager::watch_foreign(pid, pidfd, adopted_starter_ended, nullptr) != 0) {
    dprintfx(D_ALWAYS, 0, "Step %s: starter %d cannot be watched (%s).\n", id().chars(), pid, strerror(errno));
    close(pidfd);
    return 0;
  }
  starterPidfd = pidfd;
  dprintfx(D_ALWAYS, 0, "Step %s: starter %d, started before this daemon, is watched.\n", id().chars(), pid);
  return 1;
}

void StartdStep::dropAdoptedStarter() {
  if (starterPidfd < 0) return;
  ProcessManager::unwatch_foreign(starterPid);
  close(starterPidfd);
  starterPidfd = -1;
}
