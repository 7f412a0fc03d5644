// The purge road: the queries, the fencing test, the rebuilding of jobs from the machines' run
// classes, the purge of every step on its machines, the removal and report of each step, the
// time-out's forcing and the final report.
#include <time.h>

#include <cstdlib>

#include "PurgeCommands.h"
#include "PurgeSchedd.h"
#include "qm/Config.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/Printer.h"
#include "qm/Stanzas.h"
#include "qm/SubTypes.h"
#include "qm/Thread.h"

namespace {

constexpr DebugMask kMessage = D_ALWAYS | D_NOHEADER | D_NLS;
// Without D_NLS the call has no set and message numbers: the format follows the second argument
// directly.
constexpr DebugMask kReportLine = D_ALWAYS | D_NOHEADER;
// These three are codes of a step's Status on one machine, not states of the step itself. A step
// counts as removed when every one of its machines has kRemovedThere.
constexpr int kPurging = 1;
constexpr int kRemovedThere = 13;
constexpr int kVacatedThere = 11;
const char kRoadLabel[] = "purgeJobs";

bool is_target(QmMachine* machine, const string& target) { return Machine::nameCompare(machine->name(), target) == 0; }

// The schedd_fenced setting of the target's own configuration (its [machine] section).
int configured_fenced(const string& target) {
  QmConfig* found = QmConfig::get_stanza(target.chars(), QM_TYPE_MACHINE);
  auto* stanza = dynamic_cast<QmMachineStanza*>(found);
  // The cast gives null both for a missing stanza and for one of another type; either counts as
  // not fenced.
  int fenced = stanza != nullptr && stanza->schedd_fenced();
  // The reference is dropped through found, since stanza may be null while a stanza is still held.
  if (found != nullptr) found->rel_ref("configured_fenced");
  return fenced;
}

// The first "."-separated field of the text as an integer (n = 1 the first, 2 the second).
int field_of(const string& text, int n) {
  // For "12.3", n = 1 reads 12 because atoi stops at the dot, and n = 2 skips past the dot and
  // reads 3. A missing field gives 0, as n = 2 does for "12".
  const char* start = text.chars();
  for (int i = 1; i < n && start != nullptr; ++i) {
    start = strchr(start, '.');
    if (start != nullptr) ++start;
  }
  return start != nullptr ? atoi(start) : 0;
}

// A step without machines passes, because no machine contradicts it; queueStepPurge and
// forceAllStepsThread rely on this to remove such a step. The answer holds only while the step's
// lock is held.
int all_removed(PurgeStep* step) {
  UiListCursor cursor = nullptr;
  for (QmMachine* machine = step->getFirstMachine(cursor); machine != nullptr; machine = step->getNextMachine(cursor)) {
    Status* status = step->machineStatus(machine);
    if (status == nullptr || status->code != kRemovedThere) return 0;
  }
  return 1;
}

}  // namespace

// --- purgeJobs ------------------------------------------------------------------------------------

int PurgeSchedd::scheddFenced(UiList<QmMachine>& machines) {
  UiListCursor cursor = nullptr;
  int listed = 0;
  while (QmMachine* machine = machines.next(cursor)) {
    if (!is_target(machine, target_host_)) continue;
    listed = 1;
    if (machine->schedd_fenced()) return 1;
    // The first matching entry settles it: a target that is listed but not fenced is refused, and
    // the local configuration is not asked.
    break;
  }
  // A target the central manager does not list: the administrator's own file must fence it.
  if (!listed && configured_fenced(target_host_)) return 1;
  dprintfx(kMessage, 0, 8, 18, "Central Manager has not fenced off the target schedd (%1$s).\n", target_host_.chars());
  dprintfx(kMessage, 0, 8, 19, "Specify schedd_fenced = true in the admin file for the target schedd (%1$s).\n",
           target_host_.chars());
  dprintfx(kMessage, 0, 8, 20, "Reconfig the central manager and then retry this command.\n");
  return 0;
}

// Body of the purge thread. Each way out goes through shutdown, which ends the process, so nothing
// after a shutdown call runs.
void PurgeSchedd::purgeJobs() {
  // One count for each of the two queries below.
  PurgeCountdown queries(2);
  UiList<QmMachine> machines;
  UiList<Job> jobs;
  // Each query releases the countdown when it goes, also when it could not be queued.
  queueNegotiator(new QueryMachOutboundTx(&machines, &queries));
  queueNegotiator(new QueryJobOutboundTx(&jobs, target_host_, &queries));
  // The queries fill the two lists and release a countdown that all live on this stack, so the
  // method must not go on or leave before both are finished.
  queries.wait();

  if (!scheddFenced(machines)) {
    while (QmMachine* machine = machines.delete_first()) machine->rel_ref("purgeJobs");
    while (Job* job = jobs.delete_first()) job->rel_ref("purgeJobs");
    shutdown(kExitNotFenced);
  }
  // An empty answer is not yet proof that there are no jobs: the run classes of the listed
  // machines may still name steps of the target.
  if (jobs.count() == 0) reconstructJobs(machines, jobs);
  if (jobs.count() == 0) {
    dprintfx(kMessage, 0, 8, 21, "No jobs were found that were scheduled from %1$s.\n", target_host_.chars());
    while (QmMachine* machine = machines.delete_first()) machine->rel_ref("purgeJobs");
    // shutdown turns this success into kExitNoAnswer when a query went unanswered, so "no jobs" is
    // not mistaken for a sure result.
    shutdown(kExitDone);
  }
  while (Job* job = jobs.delete_first()) insertJob(job);

  UiList<PurgeStep> steps;
  // Every step in the list carries a reference under kRoadLabel. It keeps the step usable for the
  // report after its job has left the indexes; printReport gives it back.
  indexedSteps(steps, kRoadLabel);
  if (steps.count() > 0) {
    {
      // All ids go in before the first purge is queued. stepReported ignores an id that is not in
      // the set, so a step reported before its entry existed would leave its count unreleased and
      // the wait below would not end.
      std::lock_guard<std::mutex> guard(pending_mutex_);
      UiListCursor cursor = nullptr;
      while (PurgeStep* step = steps.next(cursor)) pending_reports_.insert(step->purgeId().chars());
    }
    // Sized by the set and not by the list, because stepReported releases once per id erased from
    // the set. It is on the heap, as other threads reach it through stepCountdown().
    auto* countdown = new PurgeCountdown(static_cast<int>(pending_reports_.size()));
    setStepCountdown(countdown);
    UiListCursor cursor = nullptr;
    while (PurgeStep* step = steps.next(cursor)) {
      // queueStepPurge may end in removeStep, which gives up this write lock for a while and takes
      // it again, so the lock must be held exactly here.
      Step::writeLock(step, "void PurgeSchedd::purgeJobs()");
      queueStepPurge(step);
      Step::unlock(step, "void PurgeSchedd::purgeJobs()");
    }
    // Ends when every pending step has been reported. If some are not, reportGraceEnded shuts the
    // tool down from the time-out thread.
    countdown->wait();
    // Set before printing, so that a grace period ending now finds the work done and does not end
    // the process in the middle of the report.
    purge_done_.store(1);
    Printer::setDefPrinter(output_printer_);
    printReport(steps);
  }
  while (QmMachine* machine = machines.delete_first()) machine->rel_ref("purgeJobs");
  shutdown(kExitDone);
}

// Empties the list as it prints, and releases the reference that indexedSteps took for each step.
void PurgeSchedd::printReport(UiList<PurgeStep>& steps) {
  if (steps.count() == 1) {
    dprintfx(kMessage, 0, 8, 22, "\nThe following job step, which was scheduled from %1$s, was purged:\n",
             target_host_.chars());
  } else {
    dprintfx(kMessage, 0, 8, 23, "\nThe following %1$d job steps, which were scheduled from %2$s, were purged:\n",
             steps.count(), target_host_.chars());
  }
  while (PurgeStep* step = steps.delete_first()) {
    if (step->machineCount() > 0) {
      dprintfx(kMessage, 0, 8, 24, "\t%1$s was running on the following nodes:\n", step->purgeId().chars());
      UiListCursor cursor = nullptr;
      for (QmMachine* machine = step->getFirstMachine(cursor); machine != nullptr;
           machine = step->getNextMachine(cursor)) {
        Status* status = step->machineStatus(machine);
        // spare is 1 from the sending of the purge request until the machine reports back. A
        // forced removal leaves it at 1, so that machine is shown as not confirmed although the
        // step was removed.
        if (status != nullptr && status->spare != 0) {
          dprintfx(kMessage, 0, 8, 25, "\t\t%s - PURGE NOT CONFIRMED\n", machine->name().chars());
        } else {
          dprintfx(kReportLine, 0, "\t\t%s\n", machine->name().chars());
        }
      }
    } else {
      dprintfx(kReportLine, 0, "\t%s\n", step->purgeId().chars());
    }
    step->rel_ref(kRoadLabel);
  }
}

// --- Rebuilding the jobs --------------------------------------------------------------------------

void PurgeSchedd::reconstructJobs(UiList<QmMachine>& machines, UiList<Job>& jobs) {
  UiListCursor machine_cursor = nullptr;
  while (QmMachine* listed = machines.next(machine_cursor)) {
    // Only a PurgeMachine can list the target's step ids; allocateMachine is installed so that new
    // machines are of that type.
    auto* purge_machine = dynamic_cast<PurgeMachine*>(listed);
    if (purge_machine == nullptr) continue;
    SimpleVector<string> ids(0, 5);
    purge_machine->getTargetStepIds(target_host_, ids);
    for (int i = 0; i < ids.size(); ++i) {
      // Ids "17.0" and "17.1", found on two different machines, lead to one job 17 with steps 0
      // and 1.
      int job_number = field_of(ids[i], 1);
      int step_number = field_of(ids[i], 2);
      Job* job = nullptr;
      UiListCursor job_cursor = nullptr;
      while (Job* candidate = jobs.next(job_cursor)) {
        if (candidate->number() == job_number) {
          job = candidate;
          break;
        }
      }
      if (job == nullptr) {
        job = new Job;
        // This reference goes with the job into the list, and insertJob gives it up later.
        job->get_ref("reconstructJobs");
        job->setNumber(job_number);
        job->setScheddHost(target_host_);
        auto* list = new StepList;
        list->job(job);
        job->setSteps(list);
        jobs.insert_last(job);
      }
      // A parallel step turns up once per machine it runs on, so an existing step is looked for
      // first and only gains another machine.
      PurgeStep* step = nullptr;
      UiListCursor step_cursor = nullptr;
      for (Step* member = job->steps()->first(step_cursor); member != nullptr; member = job->steps()->next(step_cursor)) {
        if (member->number() == step_number) {
          step = dynamic_cast<PurgeStep*>(member);
          break;
        }
      }
      if (step == nullptr) {
        step = new PurgeStep;
        step->setNumber(step_number);
        // Makes notifyUser skip the step.
        step->reconstructed = 1;
        job->steps()->addStep(step);
        step->id();
      }
      Machine* machine = Machine::get_machine(listed->name().chars());
      if (machine == nullptr) continue;
      // The same step may be named twice by one machine; it must still have one Status there, or
      // the machine would be purged and counted twice.
      if (step->machineStatus(machine) == nullptr) step->addMachine(machine);
      machine->rel_ref("reconstructJobs");
    }
  }
}

// --- One step ---------------------------------------------------------------------------------------

void PurgeSchedd::queueStepPurge(PurgeStep* step) {
  // No machine will ever report for this step, so nothing else on this road would start its
  // removal before the time-out.
  if (step->machineCount() == 0) {
    removeStep(step);
    return;
  }
  UiListCursor cursor = nullptr;
  for (QmMachine* machine = step->getFirstMachine(cursor); machine != nullptr; machine = step->getNextMachine(cursor)) {
    if (is_target(machine, target_host_)) {
      dprintfx(kMessage, 0, 8, 27, "Job step %1$s is declared to be removed from %2$s.\n", step->purgeId().chars(),
               machine->name().chars());
      // The target itself is not asked: its part is declared removed, and no reply is awaited from
      // it.
      step->requeueStep(machine, kRemovedThere);
      continue;
    }
    step->requeueStep(machine, kPurging);
    // Set before the request is queued. Set afterwards, it could overwrite the clearing done by a
    // quick reply, and a confirmed machine would be reported as unconfirmed.
    if (Status* status = step->machineStatus(machine)) status->spare = 1;
    machine->queueStreamStartd(new PurgeJobOutboundTransaction(step->purgeId(), listenPort(), machine->name()));
  }
  // Takes effect here only if the target was the step's sole machine. With codes 13, 1 and 1 it
  // returns at once, and the last machine's report finishes the step.
  removeStep(step);
}

// Call with the step's write lock held; it is held again on return, but is free while the
// machines' files are dealt with.
void PurgeSchedd::removeStep(PurgeStep* step) {
  // Once per step: a status report and a forced removal may finish its last machines together.
  if (step->removal_started || !all_removed(step)) return;
  // Must be set before the lock is given up below, or a second thread could pass the test and
  // remove the step again.
  step->removal_started = 1;
  const string id = step->purgeId();
  // The mail prints this time, so it is set before notifyUser.
  step->completion_time = static_cast<int>(time(nullptr));
  notifyUser(step, kJobCompletionMail, Step::REMOVED);
  int machine_count = step->machineCount();
  // One count per machine. With three machines, the target among them, one count is released in
  // the loop and two by the destructors of the queued transactions, which point to this stack
  // object.
  PurgeCountdown files(machine_count);
  UiListCursor cursor = nullptr;
  for (QmMachine* machine = step->getFirstMachine(cursor); machine != nullptr; machine = step->getNextMachine(cursor)) {
    if (is_target(machine, target_host_)) {
      files.release();
    } else {
      machine->queueStreamStartd(new RmStartdFilesOutboundTransaction(id, &files, machine->name()));
    }
  }
  requeueStep(step, Step::REMOVED);
  // The wait below depends on other machines; holding the lock through it would block every thread
  // that needs this step.
  Step::unlock(step, "void PurgeSchedd::removeStep(PurgeStep*)");
  // Without machines nothing would ever release the countdown. The wait also puts the release of
  // the files ahead of the report to the central manager.
  if (machine_count > 0) files.wait();
  // When it cannot be queued, the id is not taken out of pending_reports_ here, and
  // reportGraceEnded will name the step.
  if (!queueNegotiator(new JobStatusOutboundTransaction(id))) {
    dprintfx(D_ALWAYS, 0, "%s: no central manager to report step %s to.\n", myName(), id.chars());
  }
  Step::writeLock(step, "void PurgeSchedd::removeStep(PurgeStep*)");
}

// Common end of confirmed and forced removals; the write lock must be held, since removeStep
// releases and retakes it.
void PurgeSchedd::handleRemovePending(PurgeStep* step, QmMachine* machine) {
  step->requeueStep(machine, kRemovedThere);
  removeStep(step);
}

void PurgeSchedd::jobStatusCommand(QmMachine* machine, PurgeStep* step) {
  Status* status = step->machineStatus(machine);
  if (status == nullptr) return;
  // The first start time learned is kept; later machines do not change it.
  if (step->start_time == 0 && status->start_time > 0) step->start_time = status->start_time;
  // The machine has answered. This must come before the removal, which may be the step's last and
  // lead straight to the report.
  status->spare = 0;
  handleRemovePending(step, machine);
}

// --- Forced removals ------------------------------------------------------------------------------

namespace {

// Carries both pointers into the new thread. forceRemoveBody deletes it; the references on the
// step and the machine are dropped in forceRemoveThread.
struct ForcedMachine {
  PurgeStep* step;
  QmMachine* machine;
};

}  // namespace

void PurgeSchedd::forceRemoveBody(void* argument, void*) {
  auto* forced = static_cast<ForcedMachine*>(argument);
  thePurgeSchedd->forceRemoveThread(forced->step, forced->machine);
  delete forced;
}

// Looks at the status under a read lock and leaves the removal to a thread. The caller must not
// hold the step's lock, because the fallback takes the write lock on this same thread.
void PurgeSchedd::forceRemove(PurgeStep* step, QmMachine* machine) {
  Step::readLock(step, "void PurgeSchedd::forceRemove(PurgeStep*, QmMachine*)");
  Status* status = step->machineStatus(machine);
  int finished = status == nullptr || status->code == kVacatedThere || status->code == kRemovedThere;
  Step::unlock(step, "void PurgeSchedd::forceRemove(PurgeStep*, QmMachine*)");
  if (finished) return;
  // Taken before the thread starts, since the thread may run to its end and drop them before
  // startThread returns.
  step->get_ref("forceRemove");
  machine->get_ref("forceRemove");
  auto* forced = new ForcedMachine{step, machine};
  int rc = startThread("forceRemoveThread", &PurgeSchedd::forceRemoveBody, forced, nullptr);
  if (rc < 0) {
    dprintfx(D_ALWAYS, 0, "forceRemove: Cannot start thread to remove step %s.  rc = %d\n", step->purgeId().chars(), rc);
    // The removal runs here instead, so that the step still reaches Removed.
    forceRemoveBody(forced, nullptr);
    return;
  }
  dprintfx(D_ALWAYS, 0, "forceRemove: Thread TI-%d successfully started to remove step.\n", rc);
}

void PurgeSchedd::forceRemoveThread(PurgeStep* step, QmMachine* machine) {
  Step::writeLock(step, "void PurgeSchedd::forceRemoveThread(PurgeStep*, QmMachine*)");
  Status* status = step->machineStatus(machine);
  // Tested again, because the machine may have reported between the read lock in forceRemove and
  // this write lock.
  if (status != nullptr && status->code != kRemovedThere) {
    if (step->start_time == 0 && status->start_time > 0) step->start_time = status->start_time;
    handleRemovePending(step, machine);
  }
  Step::unlock(step, "void PurgeSchedd::forceRemoveThread(PurgeStep*, QmMachine*)");
  // The references go after the unlock: the last one may destroy the step together with its lock.
  machine->rel_ref("forceRemove");
  step->rel_ref("forceRemove");
}

void PurgeSchedd::forceAllStepsBody(void* step, void*) { thePurgeSchedd->forceAllStepsThread(static_cast<PurgeStep*>(step)); }

void PurgeSchedd::forceAllSteps() {
  UiList<PurgeStep> steps;
  indexedSteps(steps, kRoadLabel);
  // Each step's reference from indexedSteps passes to forceAllStepsThread, so it is not released
  // here. A thread per step is used because removeStep can block on file transactions.
  while (PurgeStep* step = steps.delete_first()) {
    int rc = startThread("forceAllStepsThread", &PurgeSchedd::forceAllStepsBody, step, nullptr);
    if (rc < 0) {
      dprintfx(D_ALWAYS, 0, "forceAllSteps: Cannot start thread to remove step %s.  rc = %d\n", step->purgeId().chars(),
               rc);
      // The step is forced on this thread instead.
      forceAllStepsThread(step);
      continue;
    }
    dprintfx(D_ALWAYS, 0, "forceAllSteps: Thread TI-%d successfully started to remove step.\n", rc);
  }
}

void PurgeSchedd::forceAllStepsThread(PurgeStep* step) {
  Step::writeLock(step, "void PurgeSchedd::forceAllStepsThread(PurgeStep*)");
  if (step->state != Step::REMOVED) {
    UiListCursor cursor = nullptr;
    for (QmMachine* machine = step->getFirstMachine(cursor); machine != nullptr;
         machine = step->getNextMachine(cursor)) {
      Status* status = step->machineStatus(machine);
      // spare is left alone, so the report can still tell which machines did not confirm.
      // removeStep acts only when the last machine is marked, so the lock is not given up earlier
      // in this walk.
      if (status != nullptr && status->code != kRemovedThere) handleRemovePending(step, machine);
    }
    // A step without machines, or whose machines were all removed without it.
    removeStep(step);
  }
  Step::unlock(step, "void PurgeSchedd::forceAllStepsThread(PurgeStep*)");
  step->rel_ref(kRoadLabel);
}
