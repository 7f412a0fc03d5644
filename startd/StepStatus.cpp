// A step's status from its starter, its forwarding to the schedd, and the end of the step: the
// final report of the starter, the end of the starter process (its reaper thread), and the
// removal of a step the schedd does not know.
//
// Every status is handled under the step's statusLock; the step lock is taken only around the
// field changes (statusLock first). processStatusAlways runs the table's removal of an ended
// step, which takes the table lock inside statusLock, never the other way round.
#include <cstdlib>
#include <ctime>

#include "CheckpointCommands.h"
#include "ScheddReports.h"
#include "StarterOrders.h"
#include "Startd.h"
#include "StartdLocks.h"
#include "StartdMachine.h"
#include "StarterTable.h"
#include "qm/ContextRef.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Status.h"
#include "qm/Tavrune.h"
#include "qm/StatusFile.h"
#include "qm/Thread.h"
#include "qm/UsageFile.h"

namespace {

// Whether a usage has the larger user time of the step (seconds, then microseconds).
bool more_user_time(const Rusage& candidate, const Rusage& current) {
  if (candidate.usage.utime_sec != current.usage.utime_sec) return candidate.usage.utime_sec > current.usage.utime_sec;
  return candidate.usage.utime_usec > current.usage.utime_usec;
}

// The text of the step's last usage event.
string last_event_text(int code) {
  switch (code) {
    case Status::COMPLETED:
      return "completed";
    case Status::REJECTED:
      return "rejected";
    case Status::REMOVED:
      return "removed";
    case Status::VACATED:
      return "vacated";
    default:
      return string(std::to_string(code).c_str());
  }
}

}  // namespace

// --- A status from the starter ----------------------------------------------------------------------

int StarterTable::receive_status(StartdStep* step) {
  step->receive_status();
  return 1;
}

void StartdStep::receive_status() {
  const char* signature = "void StartdStep::receive_status()";
  if (status == nullptr) return;
  Startd* daemon = Startd::theStartd;
  int previous = status->old_state;
  int now = status->code;
  if (previous != Status::PREEMPTED && now == Status::PREEMPTED) daemon->starterTable.preemptEntry(this);
  if (previous == Status::PREEMPTED && now != Status::PREEMPTED) daemon->starterTable.unpreemptEntry(this);
  if (isTerminated()) {
    {
      StepLockGuard lock(this, StepLockGuard::WRITE, signature);
      daemon->cpuscaleRusage(&status->starter_usage.usage);
      daemon->cpuscaleRusage(&status->job_usage.usage);
      const RusageBlock& starter = status->starter_usage.usage;
      const RusageBlock& job = status->job_usage.usage;
      dprintfx(D_FULLDEBUG, 0,
               "STARTD: cpu usage after scaling received from starter for %s\n starter stime = %d.%06d, utime = "
               "%d.%06d\n job stime = %d.%06d, utime = %d.%06d\n",
               id().chars(), starter.stime_sec, starter.stime_usec, starter.utime_sec, starter.utime_usec, job.stime_sec,
               job.stime_usec, job.utime_sec, job.utime_usec);
      jobUsage = status->job_usage;
      starterUsage = status->starter_usage;
    }
    step_dies();
    return;
  }
  dprintfx(D_FULLDEBUG, 0, "receive_status: process status\n");
  processStatus();
  StepLockGuard lock(this, StepLockGuard::WRITE, signature);
  handle_state_change(now);
}

void StartdStep::handle_state_change(int code) {
  Startd* daemon = Startd::theStartd;
  switch (code) {
    case Status::READY:
      if (mode != Step::SERIAL && wasStopped) {
        stopStepProcesses();
        ignoreWallClock();
      }
      if (pendingPreempt == 1) {
        preempt();
        pendingPreempt = 0;
      }
      break;
    case Status::STARTED:
      change_state(STEP_RUNNING);
      if (ckptInterval == 0) startCkptInterval();
      break;
    case Status::RUNNING:
      ++runningCount;
      change_state(STEP_RUNNING);
      if (ckptInterval == 0) startCkptInterval();
      if (runningCount == 1 && mode == Step::SERIAL && wasStopped) stopStepProcesses();
      break;
    case Status::COMPLETED:
      change_state(STEP_COMPLETED);
      break;
    case Status::REJECTED:
    case Status::REMOVED:
      change_state(STEP_KILLING);
      break;
    case Status::VACATED:
      change_state(STEP_VACATING);
      break;
    case Status::PREEMPTED:
      daemon->starterTable.postPrestarterEvent(StarterTable::POST_UPDATE);
      break;
    default:
      break;
  }
  daemon->wakePollUnlessHeld();
}

// --- Forwarding to the schedd ----------------------------------------------------------------------

void StartdStep::processStatus() {
  if (status != nullptr && status->old_state == Status::RUNNING && status->code == Status::READY) {
    Job* owner = job();
    dprintfx(D_STARTD, 0, "JOB_STATUS: Job %s had status->old_state = RUNNING so not sending to schedd at %s.\n",
             id().chars(), owner != nullptr ? owner->scheddHost().chars() : "");
    return;
  }
  processStatusAlways();
}

void StartdStep::processStatusAlways() {
  const char* signature = "void StartdStep::processStatusAlways()";
  Startd* daemon = Startd::theStartd;
  // The removal from the table gives back the table's reference; this one keeps the step alive
  // until the status is queued.
  int held = getJobRef(signature, __LINE__);
  dprintfx(D_STARTD, 0, "JOB_STATUS: Job %s Status = %s\n", id().chars(),
           status != nullptr ? status->stateName() : Status::stateName(-1));
  Job* owner = job();
  string schedd_host = owner != nullptr ? owner->scheddHost() : string();
  const string& destination = purgePort >= 0 ? purgeHost : schedd_host;
  int ended = isTerminated();
  int rebuilt = flags & SF_TERMINATED_RECORD;
  Machine* machine = destination.length() > 0 ? Machine::get_machine(destination.chars()) : nullptr;
  if (machine == nullptr) {
    dprintfx(D_ALWAYS, 0, "QUEUED_STATUS: Job %s unable locate schedd on %s.\n", id().chars(), destination.chars());
    // An ended step still leaves the table and its files move to the terminated directory,
    // whose hourly scan sends the status again.
    if (ended && !rebuilt) daemon->starterTable.removeEntry(this);
    if (ended) daemon->starterTable.decrShutdownActiveCount(this);
    if (held) releaseJobRef(signature, __LINE__);
    return;
  }
  machine->rel_ref(nullptr);
  if (ended && purgePort < 0 && !rebuilt) queueToSchedd(new AcctUpdateCommand(this), schedd_host, -1);
  dprintfx(D_STARTD, 0, "QUEUED_STATUS: Step %s queueing status to schedd at %s\n", id().chars(), destination.chars());
  auto* report = new SendStatusOutboundTransaction(this);
  if (ended && !rebuilt) daemon->starterTable.removeEntry(this);
  queueToSchedd(report);
  // A known checkpoint of an active step goes with the status: started, or ended with its result.
  if (!ended && ckpt_start_time > 0 && isPrimaryNode()) {
    ContextRef<StartdCkptUpdateData> update(new StartdCkptUpdateData, signature);
    update->set_step_id(id());
    update->set_start_time(ckpt_start_time);
    if (ckpt_in_progress == 1) {
      update->set_kind(CkptUpdateData::CKPT_START);
    } else {
      update->set_kind(CkptUpdateData::CKPT_END);
      update->set_end_value(ckptEndValue);
      update->set_return_code(ckptReturnCode);
    }
    queueToSchedd(new StartdCkptUpdateOutboundTransaction(update.get(), 2));
  }
  if (ended) daemon->starterTable.decrShutdownActiveCount(this);
  if (held) releaseJobRef(signature, __LINE__);
}

// --- The end of the starter ------------------------------------------------------------------------

void StartdStep::validateStatus() {
  if (status == nullptr) return;
  Status::state_code fixed;
  switch (status->code) {
    case Status::PENDING:
    case Status::READY:
      fixed = Status::REJECTED;
      break;
    case Status::STARTED:
    case Status::RUNNING:
      fixed = Status::VACATED;
      break;
    case Status::PREEMPTED:
      Startd::theStartd->starterTable.unpreemptEntry(this);
      fixed = Status::VACATED;
      break;
    default:
      return;
  }
  // The message first: setting the code writes the Status into the step's status file.
  status->setMessage(string("Starter terminated abnormally without reporting status."), 2);
  status->state(fixed);
}

void StartdStep::reaper(int waitStatus) {
  const char* signature = "void StartdStep::reaper(int)";
  statusLockWrite(signature);
  int pid = starterPid;
  if ((waitStatus & 0xff) != 0x7f && (waitStatus & 0x7f) != 0) {
    dprintfx(D_ALWAYS, 0, "Starter %d died on signal %d\n", pid, waitStatus & 0x7f);
    dprintfx(D_ALWAYS, 0, "Starter %d core file generated, coredump status = %d\n", pid, waitStatus & 0x80);
  } else {
    dprintfx(D_ALWAYS, 0, "Starter %d exited with status %d\n", pid, (waitStatus >> 8) & 0xff);
  }
  if (!isTerminated()) {
    if (flags & SF_RECOVERY_STARTED) {
      {
        StepLockGuard lock(this, StepLockGuard::WRITE, signature);
        if (statusFile == nullptr || statusFile->restore(StatusFile::JOB_USAGE, jobUsage.usage) != 0) {
          jobUsage = Rusage();
        }
        if (statusFile == nullptr || statusFile->restore(StatusFile::STARTER_USAGE, starterUsage.usage) != 0) {
          if (dispatchUsage != nullptr) starterUsage = dispatchUsage->starter_usage;
        }
        validateStatus();
      }
      step_dies();
    } else {
      Startd::theStartd->starterTable.decrShutdownActiveCount(this);
      StepLockGuard lock(this, StepLockGuard::WRITE, signature);
      recover_starter();
    }
  }
  statusUnlock(signature);
}

void StartdStep::step_dies() {
  const char* signature = "void StartdStep::step_dies()";
  {
    StepLockGuard lock(this, StepLockGuard::WRITE, signature);
    set_best_usage();
    last_acct_event();
    // The final usage goes into the usage file, which moves to the terminated directory with the
    // status file: a resend after a restart carries it. (The accounting sweep writes it while the
    // step runs, but a step shorter than a sweep would end without one.) Every writer of the file
    // and reader of the usage holds the step lock, so the write (for a short step, the file's
    // creation) goes without the control lock, and the other threads need not wait for it.
    if (UsageFile* file = usageFile()) {
      ControlReleased writing;
      file->fileWrite(*dispatchUsage);
    }
    if (Tavrune::WendmoorProcessingNeeded(this)) {
      leaveCkptLimitQueues();
      stopCkptInterval();
    }
  }
  processStatus();
}

void StartdStep::set_best_usage() {
  if (dispatchUsage == nullptr) return;
  if (savedUsage != nullptr && more_user_time(savedUsage->step_usage, dispatchUsage->step_usage)) {
    dispatchUsage->step_usage = savedUsage->step_usage;
    dispatchUsage->starter_usage = savedUsage->starter_usage;
  }
  if (more_user_time(jobUsage, dispatchUsage->step_usage)) {
    dispatchUsage->step_usage = jobUsage;
    dispatchUsage->starter_usage = starterUsage;
  }
}

void StartdStep::last_acct_event() {
  int now = static_cast<int>(time(nullptr));
  int code = status != nullptr ? status->code : -1;
  dprintfx(D_FULLDEBUG, 0, "LAST_EVENT: Job %s Process %d Status = %s\n", id().chars(), starterPid,
           Status::stateName(code));
  if (dispatchUsage != nullptr) dispatchUsage->update_event(1, last_event_text(code), now);
}

void StartdStep::queueDeferredStatus() {
  Semaphore answered(0, 0);
  // The ping reports the step's status once the starter answers; its end releases the lock.
  queueToStarter(new PingOutboundTransaction(this, &answered));
  answered.p();
  answered.v();
}

// --- Removal of a step the schedd does not know ------------------------------------------------------

void Startd::removeJob(const string& id) {
  auto* copy = new string(id);
  int rc = Thread::start(Thread::default_attrs, removeJobMain, copy, 0, "Startd::removeJob");
  if (rc < 0) {
    delete copy;
    dprintfx(D_ALWAYS, 0, "Cannot start new removeJob thread. rc = %d\n", rc);
    if (theStartd != nullptr) theStartd->exit(1);
    ::exit(1);
  }
}

void Startd::removeJobMain(void* heapId) {
  auto* id = static_cast<string*>(heapId);
  if (theStartd != nullptr) theStartd->starterTable.terminate_job(0, *id);
  delete id;
}
