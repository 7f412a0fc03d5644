// The master with two test hooks, run as a program of its own by the tests (never installed):
// SIGUSR1 re-executes the master (restart_master, as the control command's recycle does), and
// SIGUSR2 puts a stand-in daemon into the daemon table: the program QM_PROBE_DAEMON names, run as
// the start daemon's slot. With QM_PROBE_NO_THREADS set, no thread of the master's can be started;
// QM_PROBE_NO_THREAD_FOR refuses only the thread of that name (a daemon's supervising thread).
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "DaemonProcess.h"
#include "Master.h"
#include "qm/Log.h"
#include "qm/TracedLock.h"

namespace {

class ProbeMaster : public Master {
 public:
  void set_sigs() override {
    Master::set_sigs();
    registerSignal(SIGUSR1);
    registerSignal(SIGUSR2);
  }

  void handleSigusr1() override { restart_master(); }

  void handleSigusr2() override {
    const char* program = getenv("QM_PROBE_DAEMON");
    if (program == nullptr) return;
    TracedLock guard(daemon_list_lock, "daemon_list_lock", "ProbeMaster::handleSigusr2", TracedLock::READ);
    if (daemon_table_[STARTD_DAEMON] != nullptr) return;
    DaemonProcess* daemon = DaemonProcess::allocateDaemonProcess(STARTD_DAEMON);
    daemon->get_ref("ProbeMaster::handleSigusr2");
    int pid = daemon->spawnl(nullptr, 0, nullptr, program, program, static_cast<char*>(nullptr));
    daemon_table_[STARTD_DAEMON] = daemon;
    dprintfx(D_ALWAYS, 0, "probe: stand-in daemon started, pid %d\n", pid);
  }

 protected:
  int start_master_thread(void (*function)(void*), void* argument, const char* name) override {
    if (getenv("QM_PROBE_NO_THREADS") != nullptr) return -EAGAIN;
    const char* refused = getenv("QM_PROBE_NO_THREAD_FOR");
    if (refused != nullptr && strcmp(refused, name) == 0) return -EAGAIN;
    return Master::start_master_thread(function, argument, name);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Always in the foreground: the tests start it with -f.
  Master::background = 0;
  ProbeMaster* master = new ProbeMaster;
  return master->main(argc, argv);
}
