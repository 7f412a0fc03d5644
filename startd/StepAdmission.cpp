// Step admission and start: the set-up of a received step for this machine, its acceptance
// against the dispatches active or ended here, the start decision of the starter table and the
// start of its starter (an idle prestarted starter or a new StarterProcess; a recovery starter
// after a starter died).
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "Startd.h"
#include "StartdCpuManagers.h"
#include "StartdLocks.h"
#include "StartdMachine.h"
#include "StartdStep.h"
#include "StarterOrders.h"
#include "StarterProcess.h"
#include "StarterTable.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Node.h"
#include "qm/Runpolicy.h"
#include "qm/Status.h"
#include "qm/StatusFile.h"
#include "qm/StepVars.h"
#include "qm/Task.h"
#include "qm/UsageFile.h"
#include "qm/Version.h"

namespace {

char* text_of(const string& text) { return const_cast<char*>(text.chars()); }

}  // namespace

string StartdStep::dispatchTimeText(int time) {
  if (time == 0) return string("UNKNOWN");
  time_t when = time;
  struct tm local;
  char text[64];
  if (localtime_r(&when, &local) == nullptr || strftime(text, sizeof text, "%m/%d/%Y %H:%M:%S", &local) == 0) {
    return string("UNKNOWN");
  }
  return string(text);
}

// --- Set-up for this machine ----------------------------------------------------------------------

void StartdStep::holdDispatchUsage(const char* signature, const string& directory) {
  if (dispatchUsage == nullptr) {
    dispatchUsage = new DispatchUsage;
    int count = dispatchUsage->get_ref(nullptr);
    dprintfx(D_LOCKING, 0, "%s: DispatchUsage reference count incremented to %d\n", signature, count);
  }
  if (dispatchUsage->usageFile() == nullptr) dispatchUsage->setUsageFile(new UsageFile(directory, id()));
}

int StartdStep::initialize() {
  const char* signature = "int StartdStep::initialize()";
  Startd* daemon = Startd::theStartd;
  className = stepVars()->job_class;
  if (Job* owner = job()) {
    ownerUid = owner->credential()->uid;
    ownerName = owner->credential()->user_name;
  }
  int tasks = 0;
  UiListCursor cursor = nullptr;
  for (Node* node = nodes().next(cursor); node != nullptr; node = nodes().next(cursor)) {
    tasks += node->initiatorCount(0);
  }
  // A step without node requirements (a serial step as the schedd may send it) takes one.
  initiatorCount = tasks > 0 ? tasks : 1;
  cpuHardLimit = limitsFactor(stepVars()->step_cpu_limit.hard);
  cpuSoftLimit = limitsFactor(stepVars()->step_cpu_limit.soft);

  string execute = daemon->executeDir();
  holdDispatchUsage(signature, execute);
  if (statusFile == nullptr) statusFile = new StatusFile(execute, id());

  StartdMachine* machine = daemon->startdMachine();
  Status* here = machine != nullptr ? machineStatus(machine) : nullptr;
  if (here != nullptr) {
    status = here;
    status->setStatusFile(statusFile);
    status->dispatchUsage(dispatchUsage);
    return 0;
  }
  const char* this_machine = machine != nullptr ? machine->name().chars() : "";
  UiListCursor machines = nullptr;
  if (QmMachine* first = getFirstMachine(machines)) {
    dprintfx(D_ALWAYS, 0,
             "%s:Initialize failed to retrieve machine status for step %s, machine %s. Wrong machine \"%s\" was "
             "found in the job.\n",
             signature, id().chars(), this_machine, first->name().chars());
  } else {
    dprintfx(D_ALWAYS, 0,
             "%s:Initialize failed to retrieve machine status for step %s, machine %s. No machine found in the job.\n",
             signature, id().chars(), this_machine);
  }
  return 1;
}

// --- Acceptance -------------------------------------------------------------------------------------

namespace {

// The comparison of a new dispatch with the one already here: 2 when the times match, else -1.
int compare_dispatch(StartdStep& incoming, StartdStep& active) {
  dprintfx(D_ALWAYS, 0, "Already active step %s was dispatched at %s.\n", active.id().chars(),
           StartdStep::dispatchTimeText(active.dispatch_time).chars());
  if (incoming.dispatch_time == active.dispatch_time) {
    dprintfx(D_ALWAYS, 0, "Dispatch times for new request and already active step match, start order is ignored.\n");
    return 2;
  }
  dprintfx(D_ALWAYS, 0,
           "Dispatch times for new request and already active step DO NOT match, start order is rejected.\n");
  return -1;
}

}  // namespace

int StartdStep::accept_start_job_request() {
  const char* signature = "int StartdStep::accept_start_job_request()";
  Startd* daemon = Startd::theStartd;
  StarterTable& table = daemon->starterTable;
  string dispatched = dispatchTimeText(dispatch_time);
  int result = 1;
  ValueTracedLock lock(table.tableLock, kStarterTableLockTexts, signature, ValueTracedLock::WRITE);
  // The step is not listed yet, so no other thread reaches it or its files: their creation (a
  // new inode and its records) runs without the control lock. The table lock stays held, so a
  // second order of the same step waits for the outcome.
  int created;
  {
    ControlReleased writing;
    created = statusFile->create();
  }
  if (created == StatusFile::ALREADY_EXISTS) {
    result = -1;
    dprintfx(D_ALWAYS, 0, "Step %s (dispatched at %s) is already active on this node.\n", id().chars(),
             dispatched.chars());
    if (StartdStep* active = table.find_listed(id())) {
      result = compare_dispatch(*this, *active);
    } else {
      dprintfx(D_ALWAYS, 0,
               "Unable to find already active step %s in starter table, attempting to reconstruct from status "
               "file.\n",
               id().chars());
      // The rebuilt step is only read; it never enters the table. The reference on the step keeps
      // it while its job (made by the rebuild, if any) comes and goes.
      StartdStep* rebuilt = new StartdStep(0);
      rebuilt->get_ref(nullptr);
      string execute = daemon->executeDir();
      int rebuilt_ok = rebuilt->reconstruct(statusFile->fileName().chars(), execute.chars()) == 1;
      {
        // A job the rebuild made, even one that failed, goes with this reference.
        StepJobRef held(rebuilt->job() != nullptr ? rebuilt : nullptr, StepJobRef::TAKE, signature);
        if (rebuilt_ok) result = compare_dispatch(*this, *rebuilt);
      }
      rebuilt->rel_ref(nullptr);
    }
    return result;
  }
  int saved = 0;
  if (created != StatusFile::CREATE_FAILED) {
    ControlReleased writing;
    saved = saveToFile() != StatusFile::SAVE_FAILED;
  }
  if (!saved || status->state(Status::PENDING) == 2) {
    result = 0;
  } else if (alreadyTerminated() == 1) {
    dprintfx(D_ALWAYS, 0, "Step %s (dispatched at %s) has already terminated on this node, start order is ignored.\n",
             id().chars(), dispatched.chars());
    delete_files();
    result = 2;
  } else {
    daemon->delete_status_files(id());
    result = 1;
  }
  if (result != 0) return result;
  delete_files();
  // The mail and the drain do not wait inside the table lock.
  lock.release();
  daemon->handleIOerror();
  return 0;
}

// --- The start decision ----------------------------------------------------------------------------

StartdStep* StarterTable::find_listed(const string& step_id) {
  UiListCursor cursor = nullptr;
  while (StartdStep* step = stepList.next(cursor)) {
    if (strcmp(step->id().chars(), step_id.chars()) == 0) return step;
  }
  return nullptr;
}

int StarterTable::start_job_request(StartdStep* step) {
  const char* signature = "int StarterTable::start_job_request(StartdStep*)";
  StartdMachine* execute = machine();
  int class_ok = 0;
  if (execute != nullptr) {
    execute->write_lock(signature);
    QmRunpolicy* policy = execute->currentRunpolicy();
    QmRunclass* runclass = policy != nullptr ? policy->get_runclass(step->className) : nullptr;
    class_ok = runclass != nullptr && (runclass->flags() & QmRunclass::DRAINED) == 0;
    execute->release(signature);
  }
  int code;
  if (!startdStateOk()) {
    code = 2;
  } else if (!class_ok) {
    code = 4;
  } else {
    code = jobStarts(step);
    Startd* daemon = Startd::theStartd;
    if (daemon != nullptr && (execute == nullptr || !execute->hold_early_polls)) daemon->requestImmediateReport();
  }
  if (code != 0) step->rejectJob(code, string());
  return code;
}

int StarterTable::jobStarts(StartdStep* step) {
  const char* signature = "int StarterTable::jobStarts(StartdStep*)";
  StepLockGuard lock(step, StepLockGuard::WRITE, signature);
  if (step->isTerminated()) {
    dprintfx(D_ALWAYS, 0, "The job step %s was already terminated, exiting from jobStarts()\n", step->id().chars());
    return 3;
  }
  if (step->mode == Step::PVM) {
    dprintfx(D_ALWAYS, 0, "The job step %s is a PVM job. Version %s of Quarrymill for Linux does not support PVM.\n",
             step->id().chars(), QM_RELEASE);
    return 16;
  }
  if (step->mode == Step::NQS) {
    dprintfx(D_ALWAYS, 0, "The job step %s is an NQS job. Version %s of Quarrymill for Linux does not support NQS.\n",
             step->id().chars(), QM_RELEASE);
    return 17;
  }
  // This platform has no checkpoint software: only a step that does not checkpoint can run.
  if (step->stepVars()->checkpoint != StepVars::CHECKPOINT_NO) {
    dprintfx(D_ALWAYS, 0,
             "The job step %s is a checkpointing job. Version %s of Quarrymill for Linux does not support "
             "checkpointing on the current platform.\n",
             step->id().chars(), QM_RELEASE);
    return 20;
  }
  StartdMachine* execute = machine();
  if (execute == nullptr) return 5;
  execute->memoryRealVirtual();
  if (!execute->jobMatch(step)) return 5;
  return step->start_job() > 0 ? 0 : 3;
}

// --- Starters ---------------------------------------------------------------------------------------

int StartdStep::start_job() {
  Startd* daemon = Startd::theStartd;
  startd::StarterProcess* starter = daemon->starterTable.getAvailableStarterProcess();
  int prestarted = starter != nullptr;
  if (!prestarted) {
    starter = new startd::StarterProcess;
    starter->checkpointFlag = stepVars()->checkpoint != StepVars::CHECKPOINT_NO ? 1 : 0;
  }
  dprintfx(D_STARTD, 0, "Step %s: Got the Qmill_starter\n", id().chars());
  int pid = prestarted ? starter->assignJobStep(id()) : starter->exec_starter(id());
  if (pid <= 0) {
    if (prestarted) {
      // Off the prestarter lists and given no step (the daemon shuts down): nobody else would
      // end it. Its reaper still owns the object.
      starter->kill(SIGTERM);
    } else {
      // A starter that did not start is not watched: it stays ours.
      delete starter;
    }
    return 0;
  }
  dropAdoptedStarter();
  starterPid = pid;
  dprintfx(D_ALWAYS, 0, "JOB_START: Step %s: Starting. Starter process id = %d\n", id().chars(), pid);
  flags = SF_STARTER_STARTED;
  if (daemon->reservesCpus() && daemon->cpuAffinity != nullptr) daemon->cpuAffinity->setAffinity(text_of(id()), pid);
  change_state(STEP_PENDING);
  startTime = dispatchUsage->update_usage(1, string("started"), Rusage(), Rusage());
  monitorWallClock();
  // The start time comes with the pid, so that a rebuilt step keeps its wall-clock deadlines.
  int result = statusFile->save(StatusFile::STARTER_PID, pid) == 0 &&
                       statusFile->save(StatusFile::START_TIME, startTime) == 0
                   ? pid
                   : 0;
  if (result != 0 && isPrimaryNode()) status->startTime(startTime);
  if (result == 0) {
    dprintfx(D_ALWAYS, 0, "JOB_START: %s can't to write status file, errno = %d\n", id().chars(), errno);
    int rc = 0;
    startd::StarterProcess::signalIfOwn(pid, SIGKILL, rc);
    daemon->handleIOerror();
  }
  // A new starter has the step on its command line; a prestarted one gets it in the job-step
  // order (128), which takes the step lock this caller holds only once it runs on its queue.
  if (prestarted && result != 0) queueToStarter(new JobStepOutboundTransaction(this));
  return result;
}

void StartdStep::recover_starter() {
  Startd* daemon = Startd::theStartd;
  int old_pid = 0;
  if (statusFile != nullptr && statusFile->restore(StatusFile::STARTER_PID, old_pid) == 0 && old_pid != 0) {
    daemon->clean_starter_log(old_pid);
  }
  flags = SF_RECOVERY_STARTED;
  auto* starter = new startd::StarterProcess;
  dprintfx(D_STARTD, 0, "Step %s: Starting Qmill_starter in recovery mode\n", id().chars());
  int pid = starter->exec_recover_starter(id());
  if (pid <= 0) {
    delete starter;
    return;
  }
  dropAdoptedStarter();
  starterPid = pid;
  // The orders from now on go to the recovery starter's own socket.
  dropStarterChannel();
  dprintfx(D_ALWAYS, 0, "JOB_RECOVERY: Step %s: Starting in recover mode. Starter process id = %d\n", id().chars(),
           pid);
  flags |= SF_STARTER_STARTED;
  change_state(STEP_RECOVERING);
  if (statusFile != nullptr && statusFile->save(StatusFile::STARTER_PID, pid) == 0) return;
  dprintfx(D_ALWAYS, 0, "JOB_RECOVERY: %s can't to write status file, errno = %d\n", id().chars(), errno);
  int rc = 0;
  startd::StarterProcess::signalIfOwn(pid, SIGKILL, rc);
  daemon->handleIOerror();
}

// The job carries no task-instance indicator in this edition, so the master task decides. A serial
// step has no master task but runs on one machine only: the machine that holds its task is its
// primary node, so that its wall-clock limits are timed.
int StartdStep::isPrimaryNode() {
  if (primaryNode == 0 || primaryNode == 1) return primaryNode;
  primaryNode = 0;
  UiListCursor node_cursor = nullptr;
  for (Node* node = nodes().next(node_cursor); node != nullptr && primaryNode == 0; node = nodes().next(node_cursor)) {
    UiListCursor task_cursor = nullptr;
    for (Task* task = node->tasks().next(task_cursor); task != nullptr; task = node->tasks().next(task_cursor)) {
      if (task->isMaster() || mode == Step::SERIAL) {
        primaryNode = 1;
        break;
      }
    }
  }
  return primaryNode;
}
