#include "StarterProcess.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "Startd.h"
#include "StartdLocks.h"
#include "qm/Log.h"
#include "qm/Thread.h"

extern char** environ;

namespace startd {

namespace {

// The starters of this daemon that run, by process id; an entry goes before its object is
// deleted, so a signal sent through the registry never reaches a reaped process id.
struct LiveStarters {
  std::mutex mutex;
  std::map<int, StarterProcess*> by_pid;
};

LiveStarters& live_starters() {
  static LiveStarters* live = new LiveStarters;  // never destroyed: reaper threads use it to the end
  return *live;
}

}  // namespace

// Started without a copy of the daemon's memory: the child's set-up below calls the kernel alone.
StarterProcess::StarterProcess() { setStartWithoutCopy(1); }

// The exit event is a member: the library must be done posting it before it goes (the base's
// destructor would wait for that only after the members are gone).
StarterProcess::~StarterProcess() { ProcessManager::forget(*this); }

int StarterProcess::exec_starter(const string& step_id) { return start(STEP_STARTER, step_id); }

int StarterProcess::exec_starter() {
  checkpointFlag = 1;
  return start(PRESTARTED_STARTER, string());
}

int StarterProcess::exec_recover_starter(const string& step_id) { return start(RECOVERY_STARTER, step_id); }

int StarterProcess::start(Form form, const string& step_id) {
  Startd* daemon = Startd::theStartd;
  // A step starter gets the starter's directory setting, the others the start daemon's.
  string directory = form == STEP_STARTER ? daemon->starterCoreDir : daemon->startdCoreDir;
  string program = daemon->starterProgram;
  string comm = daemon->commDirectory();
  prepare_environment();

  const char* args[10] = {};
  int n = 0;
  args[n++] = kProgramName;
  if (form == RECOVERY_STARTER) args[n++] = "-r";
  args[n++] = "-p";
  args[n++] = kProtocolArgument;
  if (form != PRESTARTED_STARTER) {
    args[n++] = "-s";
    args[n++] = step_id.chars();
  }
  args[n++] = "-c";
  args[n++] = comm.chars();
  if (directory.length() > 0) {
    args[n++] = "-C";
    args[n++] = directory.chars();
  }

  const char* signature = form == RECOVERY_STARTER ? "exec_recover_starter" : "exec_starter";
  int pid = -1;
  {
    ValueTracedLock shutdown(daemon->shutdown_lock, kShutdownLockTexts, signature, ValueTracedLock::WRITE);
    if (!daemon->shuttingDown) {
      int error = 0;
      {
        // The child reads only this object's prepared arguments and environment, and this thread
        // waits for its exec holding up no other thread. The shutdown lock stays held, so no
        // shutdown begins between the check and the start.
        ControlReleased forking;
        // The arguments end at the first null slot.
        pid = spawnl(&exitEvent, -1, nullptr, program.chars(), args[0], args[1], args[2], args[3], args[4], args[5],
                     args[6], args[7], args[8], args[9], static_cast<const char*>(nullptr));
        error = errno;
      }
      if (pid < 0) {
        if (form == STEP_STARTER) {
          dprintfx(D_ALWAYS, 0, "Can't spawn new Starter Process, Step %s errno %d.\n", step_id.chars(), error);
        } else if (form == PRESTARTED_STARTER) {
          dprintfx(D_ALWAYS, 0, "Can't spawn new Starter Process,  errno %d.\n", error);
        } else {
          dprintfx(D_ALWAYS, 0, "Can't spawn new Starter Process in recovery mode, Step %s errno %d.\n",
                   step_id.chars(), error);
        }
      } else if (form != PRESTARTED_STARTER) {
        daemon->starterTable.incrShutdownActiveCount();
      }
    }
  }
  if (pid <= 0) return -1;
  register_live();
  starterWait();
  return pid;
}

int StarterProcess::assignJobStep(const string& step_id) {
  stepId = step_id;
  Startd* daemon = Startd::theStartd;
  ValueTracedLock shutdown(daemon->shutdown_lock, kShutdownLockTexts, "assignJobStep", ValueTracedLock::WRITE);
  if (daemon->shuttingDown) return -1;
  daemon->starterTable.incrShutdownActiveCount();
  return getpid();
}

void StarterProcess::starterWait() {
  int rc = Thread::start(Thread::default_attrs, StarterProcess::reaper, this, 1, nullptr);
  if (rc >= 0) return;
  dprintfx(D_ALWAYS, 0, "Cannot start new thread to wait for starter. rc = %d\n", rc);
  Startd::theStartd->exit(1);
}

void StarterProcess::reaper(void* object) {
  StarterProcess* process = static_cast<StarterProcess*>(object);
  int status = process->exitEvent.wait();
  int pid = process->getpid();
  Startd::theStartd->starterTable.reaper(pid, status);
  process->unregister_live();
  delete process;
}

// Runs in the child before exec, on the daemon's memory: no lock, no allocation, no write to
// memory, the effective user set by the system call itself (the C library's seteuid would signal
// the daemon's threads). The daemon's log is closed there, so a failure is told on the child's
// standard error.
int StarterProcess::initialize() {
  if (syscall(SYS_setresuid, static_cast<uid_t>(-1), static_cast<uid_t>(0), static_cast<uid_t>(-1)) != 0) {
    static const char text[] = "Unable to SET_EFFECTIVE_ID(0)\n";
    if (write(STDERR_FILENO, text, sizeof text - 1) < 0) {
      // Nothing else can be told from here.
    }
  }
  return 0;
}

// The prestarted form runs with CHECKPOINT=yes added to the daemon's environment.
int StarterProcess::execIt() {
  if (checkpointFlag != 1) return Process::execIt();
  execve(path(), arguments(), environment_.data());
  return -1;
}

void StarterProcess::prepare_environment() {
  environment_text_.clear();
  environment_.clear();
  if (checkpointFlag != 1) return;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    environment_text_.emplace_back(*entry);
  }
  environment_text_.emplace_back("CHECKPOINT=yes");
  for (std::string& entry : environment_text_) environment_.push_back(entry.data());
  environment_.push_back(nullptr);
}

void StarterProcess::deleteStarterUnixPath() {
  char number[32];
  snprintf(number, sizeof number, "%d", static_cast<int>(getpid()));
  string path = Startd::theStartd->commDirectory() + "/." + number + "_startd_sun";
  struct stat unused;
  if (lstat(path.chars(), &unused) == 0) unlink(path.chars());
}

void StarterProcess::register_live() {
  LiveStarters& live = live_starters();
  std::lock_guard<std::mutex> guard(live.mutex);
  live.by_pid[getpid()] = this;
}

void StarterProcess::unregister_live() {
  LiveStarters& live = live_starters();
  std::lock_guard<std::mutex> guard(live.mutex);
  auto it = live.by_pid.find(getpid());
  if (it != live.by_pid.end() && it->second == this) live.by_pid.erase(it);
}

int StarterProcess::signalIfOwn(int pid, int signo, int& rc) {
  LiveStarters& live = live_starters();
  std::lock_guard<std::mutex> guard(live.mutex);
  auto it = live.by_pid.find(pid);
  if (it == live.by_pid.end()) return 0;
  rc = it->second->kill(signo);
  return 1;
}

}  // namespace startd
