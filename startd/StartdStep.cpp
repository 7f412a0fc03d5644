/*
 * Covers the life of a step record outside its specialised files: creation, teardown, rejection,
 * signals to its starter, and the traced job references and status lock that other code leans on.
 * A rejection writes reason and code into the step's Status, gives back a reserved CPU and
 * forwards the result with the step lock released for that moment. Signals go out as root, by one
 * of three routes depending on how the daemon came to know the starter. A job reference keeps the
 * step alive, so whoever works on a step outside the table holds one, usually through the scope
 * guard at the end.
 */
#include "StartdStep.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "Startd.h"
#include "StartdCpuManagers.h"
#include "StartdMachine.h"
#include "StarterProcess.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/MachineQueue.h"
#include "qm/NetProcess.h"
#include "qm/Status.h"

Step* StartdStep::createStartdStep() { return new StartdStep(0); }

StartdStep::StartdStep(int flag_word) : flags(flag_word) {
  dprintfx(D_FULLDEBUG, 0, "inside StartdStep constructor for %d \n", static_cast<int>(reinterpret_cast<intptr_t>(this)));
  wasStopped = 0;
}

// The wall-clock threads end on their events; the file objects go without touching the files.
StartdStep::~StartdStep() {
  dprintfx(D_FULLDEBUG, 0, "inside destructor for StartdStep %d \n", static_cast<int>(reinterpret_cast<intptr_t>(this)));
  const char* signature = "virtual StartdStep::~StartdStep()";
  endWallClockThreads();
  dropAdoptedStarter();
  detachFiles();
  if (dispatchUsage != nullptr) {
    int count = dispatchUsage->rel_ref(nullptr);
    dprintfx(D_LOCKING, 0, "%s: DispatchUsage reference count decremented to %d\n", signature, count);
    dispatchUsage = nullptr;
  }
  delete savedUsage;
  savedUsage = nullptr;
  if (scheddQueue != nullptr) {
    scheddQueue->rel_ref(nullptr);
    scheddQueue = nullptr;
  }
  if (starterQueue != nullptr) {
    // The queue's name is copied before the reference goes back, because that release may be the
    // last one and the trace below still needs the text.
    string description = starterQueue->identity();
    int count = starterQueue->rel_ref(nullptr);
    dprintfx(D_LOCKING, 0, "%s: Machine Queue %s reference count decremented to %d\n", signature, description.chars(),
             count);
    starterQueue = nullptr;
  }
  // The queue to the purge requester (queueToSchedd) goes with the step: it finishes what it
  // holds, and a later status of another step purged to the same port makes a new one.
  if (purgePort >= 0 && purgeHost.length() > 0) {
    // The lookup hands out a reference on the machine, which is given back once the queue is
    // dropped. A purgePort of -1 means no purge requester; 0 already counts as one.
    if (Machine* requester = Machine::find_machine(const_cast<char*>(purgeHost.chars()))) {
      requester->deleteQueue("PurgeSchedd", purgePort, SOCKET_STREAM);
      requester->rel_ref(nullptr);
    }
  }
}

// State and stateTimer are set even when no daemon object exists; only the machine's stamp is
// skipped then. Step and machine get the same second, since the clock is read once.
void StartdStep::change_state(int new_state) {
  state = new_state;
  int now = static_cast<int>(time(nullptr));
  stateTimer = now;
  Startd* daemon = Startd::theStartd;
  if (daemon == nullptr) return;
  if (StartdMachine* machine = daemon->startdMachine()) machine->timeStamp(now);
}

// The argument becomes 0xffffffff, the value cleanup_dir takes for an unknown user when the step
// has no owner.
void StartdStep::finish() {
  cleanup_dir(static_cast<unsigned>(-1));
  move_files();
}

// A step without a Status answers 0, so callers that go on to change the status must still test
// the pointer themselves.
int StartdStep::isTerminated() { return status != nullptr && status->isTerminated(); }

// --- Rejection ----------------------------------------------------------------------------------

namespace {

// The reasons by code; a code without an entry has none. Entries with %s carry the release.
struct RejectReason {
  int code;
  const char* text;
};

// Codes may have gaps, since the lookup compares each entry's code and does not index by it. A
// text may hold at most one %s, because exactly one argument is passed when it is formatted.
const RejectReason kRejectReasons[] = {
    {1, "Startd can't read Status File or reach the Starter."},
    {2, "Startd machine suspended, drained or flushed."},
    {3, "Startd unable to start Starter process."},
    {4, "Startd Class specified is not available."},
    {5, "Startd can't eval START expression or is false."},
    {6, "Startd has reached maximum Starters for this machine."},
    {7, "Job step killed prior to starting."},
    {10, "Startd could not load the adapter windows."},
    {11, "Startd could not unload the adapter windows."},
    {12, "Startd could not enable the adapter windows."},
    {13, "Startd could not disable the adapter windows."},
    {14, "Duplicate job key encountered."},
    {15, "Adapter usage specifed in job step specifies incorrect adapter characteristics."},
    {16, "The job step is a PVM job. Version %s of Quarrymill does not support PVM."},
    {17, "The job step is an NQS job. Version %s of Quarrymill for Linux does not support NQS."},
    {20, "The job step is a checkpoint job. Version %s of Quarrymill for Linux does not support checkpointing on "
         "the current platform."},
    {25, "All available CPUs on this machine are currently busy. Startd is unable to allocate exclusive CPU for "
         "this job step."},
};

constexpr int kNoCpuFree = 25;

}  // namespace

// Code 5 comes back as its table text, code 16 has its %s replaced by the release, and code 8,
// which has no entry, gives an empty string.
string StartdStep::rejectReason(int code) {
  for (const RejectReason& reason : kRejectReasons) {
    if (reason.code != code) continue;
    if (strstr(reason.text, "%s") == nullptr) return string(reason.text);
    string text;
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER, reason.text, QM_RELEASE);
    return text;
  }
  return string();
}

// The lock and unlock here pair up although the lock is given up in between: doRejectJob takes it
// again before it returns.
void StartdStep::rejectJob(int code, const string& reason) {
  const char* signature = "void StartdStep::rejectJob(int, const string&)";
  Step::writeLock(this, signature);
  doRejectJob(code, reason);
  Step::unlock(this, signature);
}

// Called and left with the step lock held, but not held throughout, so a caller must read fields
// again afterwards. A step that has already ended keeps its old status and message, yet its CPU is
// still released and its status still forwarded.
void StartdStep::doRejectJob(int code, const string& reason) {
  (void)reason;
  const char* signature = "void StartdStep::doRejectJob(int, const string&)";
  if (!isTerminated()) {
    string text = rejectReason(code);
    // The message first: setting the code writes the Status into the step's status file.
    if (text.length() > 0 && status != nullptr) status->setMessage(text, 2);
    if (status != nullptr) status->state(Status::REJECTED);
    if (text.length() > 0) {
      dprintfx(D_ALWAYS, 0, "Job step %s is being rejected for the following reason:\n%s\n", id().chars(), text.chars());
    } else {
      dprintfx(D_ALWAYS, 0, "Job step %s is being rejected.\n", id().chars());
    }
  }
  Startd* daemon = Startd::theStartd;
  // With code 25 the step never got a CPU, so there is none to give back.
  if (daemon != nullptr && daemon->reservesCpus() && code != kNoCpuFree && daemon->cpuAffinity != nullptr) {
    daemon->cpuAffinity->releaseCpu(const_cast<char*>(id().chars()));
  }
  // The status goes to the schedd under the status lock, never with the step lock held.
  forwardStatusWithoutStepLock(signature);
  // Restores the lock the caller believes it holds; without this its own unlock would release a
  // lock it does not have.
  Step::writeLock(this, signature);
}

// --- Signals to the starter ---------------------------------------------------------------------

namespace {

// The resolved path of a file, or the text itself when it cannot be resolved.
std::string resolved(const char* path) {
  char buffer[PATH_MAX];
  if (realpath(path, buffer) == nullptr) return path;
  return buffer;
}

// Whether the process runs the program as root (real and effective uid 0): a starter this daemon
// started before a restart. Why not, in the text, when it does not.
bool runs_starter_as_root(int pid, const string& program, std::string& why) {
  std::string proc = "/proc/" + std::to_string(pid);
  char exe[PATH_MAX];
  // readlink does not terminate the text, so one byte of the buffer is kept back for the zero
  // added below.
  ssize_t length = readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
  if (length < 0) {
    why = std::string("its program cannot be read: ") + strerror(errno);
    return false;
  }
  exe[length] = '\0';
  // The exe link names the real file, so a configured path that runs through symbolic links must
  // be resolved before the two can be equal.
  if (program.length() == 0 || resolved(program.chars()) != exe) {
    why = std::string("it runs ") + exe + ", not the starter program";
    return false;
  }
  std::ifstream status_file(proc + "/status");
  std::string line;
  while (std::getline(status_file, line)) {
    if (line.compare(0, 4, "Uid:") != 0) continue;
    long real = -1, effective = -1;
    // The line lists the real uid first and the effective uid second. "Uid: 0 0 0 0" passes, while
    // "Uid: 1000 0 0 0" fails because the real user is not root.
    if (sscanf(line.c_str() + 4, "%ld %ld", &real, &effective) == 2 && real == 0 && effective == 0) return true;
    why = "it does not run as root";
    return false;
  }
  why = "its user cannot be read";
  return false;
}

}  // namespace

int StartdStep::runsStarterAsRoot(int pid, std::string& why) {
  Startd* daemon = Startd::theStartd;
  // Set beforehand for the case of no daemon object; the check overwrites it whenever it fails.
  // The text means something only when the answer is 0.
  why = "no configuration names the starter program";
  return daemon != nullptr && runs_starter_as_root(pid, daemon->starterProgram, why) ? 1 : 0;
}

void StartdStep::kill_starter(int signal) {
  int pid = starterPid;
  // To kill(), 0 means the caller's whole process group and -1 every process it may signal, so
  // neither may get through.
  if (pid <= 0) return;
  NetProcess::setEuid(0);
  int rc = 0;
  if (starterPidfd >= 0) {
    // An adopted starter: the pidfd names the process that was checked, whatever its pid is now.
    rc = static_cast<int>(syscall(SYS_pidfd_send_signal, starterPidfd, signal, nullptr, 0));
  } else if (!startd::StarterProcess::signalIfOwn(pid, signal, rc)) {
    std::string why;
    // Checked while the effective user is still root, which reading the exe link of another user's
    // process requires. The refusal must switch the user back itself, as it returns before the
    // common unsetEuid.
    if (!runsStarterAsRoot(pid, why)) {
      NetProcess::unsetEuid();
      dprintfx(D_ALWAYS, 0, "kill_starter: Process %d of step %s is not a starter of this daemon (%s); signal %d is not sent.\n",
               pid, id().chars(), why.c_str(), signal);
      return;
    }
    rc = ::kill(pid, signal);
  }
  NetProcess::unsetEuid();
  (void)rc;
  dprintfx(D_ALWAYS, 0, "kill_starter: Sending signal %d to starter %d.\n", signal, pid);
}

// --- References and the status lock --------------------------------------------------------------

int StartdStep::getJobRef(const char* signature, int line) {
  // A 0 tells the caller that nothing was taken and nothing is to be given back, as HeldSteps::add
  // relies on.
  Job* owner = job();
  if (owner == nullptr) {
    dprintfx(D_LOCKING, 0, "%s: Attempt to get a reference on a NULL step or a step with a NULL job at line %d\n",
             signature, line);
    return 0;
  }
  int count = owner->get_ref(nullptr);
  dprintfx(D_LOCKING, 0, "%s: Step %s reference count incremented to %d\n", signature, id().chars(), count);
  return 1;
}

// After a 1 the caller may touch the step only if it holds another reference.
int StartdStep::releaseJobRef(const char* signature, int line) {
  Job* owner = job();
  if (owner == nullptr) {
    dprintfx(D_LOCKING, 0,
             "%s: Attempt to release a reference on a NULL step or a step with a NULL job at line %d\n", signature,
             line);
    return 0;
  }
  // The text first: the release may delete the job and with it this step.
  string name = id();
  int count = owner->rel_ref(nullptr);
  dprintfx(D_LOCKING, 0, "%s: Step %s reference count decremented to %d\n", signature, name.chars(), count);
  return 1;
}

void StartdStep::statusLockWrite(const char* signature) {
  // The flag is tested first because id() and the lock value would otherwise be worked out as
  // arguments even with lock tracing off.
  if (dprintf_flag_is_set(D_LOCKING, 0)) {
    dprintfx(D_LOCKING, 0, "%s: Attempting to statusLock Status %s for write, value = %d\n", signature, id().chars(),
             statusLock.internal()->value());
  }
  statusLock.p();
  dprintfx(D_LOCKING, 0, "%s, : Got Status write statusLock, value = %d\n", signature, statusLock.internal()->value());
}

void StartdStep::statusUnlock(const char* signature) {
  if (dprintf_flag_is_set(D_LOCKING, 0)) {
    dprintfx(D_LOCKING, 0, "%s: Releasing statusLock on Status %s , value = %d\n", signature, id().chars(),
             statusLock.internal()->value());
  }
  statusLock.v();
}

StepJobRef::StepJobRef(StartdStep* step, Mode mode, const char* signature) : step_(step), signature_(signature) {
  if (step_ == nullptr) return;
  // ADOPT counts nothing here, since the lookup has already taken the reference; using TAKE for
  // such a step would leave one reference too many and keep the job from being deleted.
  if (mode == TAKE) step_->getJobRef(signature_, __LINE__);
}

StepJobRef::~StepJobRef() { release(); }

void StepJobRef::release() {
  if (step_ == nullptr) return;
  StartdStep* step = step_;
  // Cleared before the reference goes back, so an early release() followed by the destructor gives
  // back only one, and get() answers null from then on.
  step_ = nullptr;
  step->releaseJobRef(signature_, __LINE__);
}
