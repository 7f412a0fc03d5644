/*
 * Keeps the list of active job steps and the books that go with it: starters in use per run policy
 * and class, switch tables, CPU reservations, the daemon's state flags and the shutdown count. A
 * step enters through addEntry, which lists it, counts it and then loads what it needs to run;
 * when its starter ends, reaper passes the wait status to the step, and removeEntry undoes the
 * listing, the counts and the switch tables. The list holds one job reference per step, and
 * lookups add another before the table lock is dropped. Slow or nested work runs after that lock
 * is released, because the machine lock and the shutdown lock must not be taken under it.
 */
#include "StarterTable.h"

#include <cstring>

#include "Startd.h"
#include "StartdCpuManagers.h"
#include "StartdLocks.h"
#include "StartdMachine.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Runpolicy.h"

namespace {

// The run-policy change bit of the machine report.
constexpr int kRunpolicySpecification = 25034;

// Gang, backfill and external scheduling load the steps' switch tables; the default does not.
int loads_switch_tables() {
  QmCluster* cluster = QmConfig::this_cluster;
  // With no cluster the answer is 0, so a caller that got 1 has a cluster pointer to work with;
  // addEntry relies on this when it reads the scheduler type again.
  if (cluster == nullptr) return 0;
  Sched_Type type = cluster->scheduler_type();
  return type == GANG || type == BACKFILL || type == API;
}

// Only drops const for the cpuAffinity calls. Nothing is copied, so the result must not outlive
// the string.
char* text_of(const string& text) { return const_cast<char*>(text.chars()); }

}  // namespace

// --- Switch-table functors ----------------------------------------------------------------------

int LoadSWT::operator()(QmSwitchAdapter* adapter, Step* step, QmSwitchTable* table) {
  // A table with a missing piece is skipped, not failed: 1 lets the walk go on and leaves
  // lastResult alone.
  if (adapter == nullptr || step == nullptr || table == nullptr) return 1;
  int index = -1;
  // Each protocol gets one slot, shared by all adapters that carry it. Its loaded mark goes to 1
  // on the first success and is not reset by a later failure, which is what status() builds on.
  for (int i = 0; i < protocols.size(); ++i) {
    if (protocols[i] == table->table_protocol) index = i;
  }
  if (index < 0) {
    // The slot just past the end is written, so the code counts on the vector growing by
    // assignment.
    index = protocols.size();
    protocols[index] = table->table_protocol;
    loaded[index] = 0;
  }
  lastResult = adapter->loadSwitchTable(*step, *table, errorText);
  if (lastResult == 0) {
    loaded[index] = 1;
    return 1;
  }
  // The mode is kept for status(). Mode 1 ends the walk here, so lastResult stays at this
  // adapter's error; in another mode the next adapter still gets its try.
  failureMode = adapter->failureMode();
  return failureMode == 1 ? 0 : 1;
}

// A failure of an adapter whose mode is not 1 is forgiven when another adapter loaded the same
// protocol.
int LoadSWT::status() {
  // Mode 1 is also the starting value, so a walk without a failure returns the initial or last
  // result, 0. Example for another mode: adapter one fails a protocol with mode 2 and result 5,
  // adapter two loads the same protocol; failureMode is 2, loaded[0] is 1, and the answer is 0.
  if (failureMode == 1) return lastResult;
  for (int i = 0; i < protocols.size(); ++i) {
    if (loaded[i] == 0) return lastResult;
  }
  return 0;
}

// Answers 1 even after an error, so one table that cannot be cleaned does not keep the rest from
// being tried. lastResult tells only about the latest table.
int CleanSWT::operator()(QmSwitchAdapter* adapter, Step*, QmSwitchTable* table) {
  if (adapter != nullptr && table != nullptr) lastResult = adapter->cleanSwitchTable(*table, errorText);
  return 1;
}

// Goes on after errors like CleanSWT, but needs the step too, since the adapter unloads a table
// for a given step.
int UnloadSWT::operator()(QmSwitchAdapter* adapter, Step* step, QmSwitchTable* table) {
  if (adapter != nullptr && step != nullptr && table != nullptr) {
    lastResult = adapter->unloadSwitchTable(*step, *table, errorText);
  }
  return 1;
}

// --- The table ------------------------------------------------------------------------------------

StarterTable::StarterTable() = default;

StarterTable::~StarterTable() {
  const char* signature = "StarterTable::~StarterTable()";
  dprintfx(D_FULLDEBUG, 0, "startd: starter table clean up begins, %d entries.\n", stepList.count());
  // Held across the whole emptying, so no lookup can find a step whose list reference is already
  // given back. delete_first unlinks the step before the release.
  ValueTracedLock lock(tableLock, kStarterTableLockTexts, signature, ValueTracedLock::WRITE);
  while (StartdStep* step = stepList.delete_first()) step->releaseJobRef(signature, __LINE__);
  postPrestarterEvent(POST_KILL);
  lock.release();
  dprintfx(D_FULLDEBUG, 0, "startd: starter table clean up finished\n");
}

StartdMachine* StarterTable::machine() {
  Startd* daemon = Startd::theStartd;
  return daemon != nullptr ? daemon->startdMachine() : nullptr;
}

// Takes no machine lock itself; account_step therefore fetches the policy anew once it holds that
// lock.
QmRunpolicy* StarterTable::runPolicy() {
  StartdMachine* execute = machine();
  return execute != nullptr ? execute->currentRunpolicy() : nullptr;
}

void StarterTable::log_starter_counts(QmRunpolicy* policy, const char* signature) {
  dprintfx(D_STARTD, 0, "%s: The max_starters  are (%d) and the starters in use are (%d).\n", signature,
           policy->max_starters(), policy->starters_in_use());
}

void StarterTable::account_step(StartdStep* step, int admit) {
  const char* signature = admit ? "int StarterTable::addEntry(StartdStep*)" : "void StarterTable::removeEntry(StartdStep*)";
  StartdMachine* execute = machine();
  if (execute == nullptr) return;
  int tasks = step->initiatorCount;
  // A preempted step's starters are not in use; it rejoins the count when it is resumed.
  int counted = !admit || step->status == nullptr || step->status->code != Status::PREEMPTED;
  // Locked and released by hand, without a guard object: a return added before the release below
  // would leave the machine locked.
  execute->write_lock(signature);
  QmRunpolicy* policy = execute->currentRunpolicy();
  if (policy != nullptr) {
    // Example: with 6 starters in use, admitting a step of 4 tasks gives 10. Admitting a step that
    // is already preempted leaves the 6 as it is.
    if (counted) policy->set_starters_in_use(policy->starters_in_use() + (admit ? tasks : -tasks));
    log_starter_counts(policy, signature);
    execute->setChangebit(kRunpolicySpecification);
    if (step->className.length() > 0) {
      QmRunclass* runclass = policy->get_runclass(step->className);
      // Only an admission makes a missing class. The CREATED flag tells it apart from the others,
      // so that the removal below can drop it again.
      if (runclass == nullptr && admit) {
        runclass = new QmRunclass(step->className, 0);
        runclass->set_flags(runclass->flags() | QmRunclass::CREATED);
        policy->append_runclass_list(runclass);
      }
      if (runclass != nullptr && admit && counted) {
        runclass->step_ids().insert(step->id());
        runclass->set_starters_in_use(runclass->starters_in_use() + tasks);
      } else if (runclass != nullptr && !admit) {
        runclass->decr_starter_inuse(tasks, step->id());
        // Both conditions matter: a class without the flag stays at zero use, and a created one
        // stays while other steps still use it.
        if ((runclass->flags() & QmRunclass::CREATED) && runclass->starters_in_use() == 0) {
          policy->remove_runclass(runclass);
        }
      }
    }
  }
  execute->release(signature);
}

int StarterTable::duplicateJobKey(int key) {
  // Key -1 is exempt, so several steps carrying it can be listed side by side.
  if (key == -1) return 0;
  UiListCursor cursor = nullptr;
  while (StartdStep* step = stepList.next(cursor)) {
    if (step->job_key == key) return 1;
  }
  return 0;
}

int StarterTable::addEntry(StartdStep* step) {
  const char* signature = "int StarterTable::addEntry(StartdStep*)";
  // The duplicate check and the insertion share one write lock; with a gap between them, two steps
  // with the same key could both get in. It is released before the reject and the accounting, as
  // the machine lock must not be taken under it.
  ValueTracedLock lock(tableLock, kStarterTableLockTexts, signature, ValueTracedLock::WRITE);
  int duplicate = duplicateJobKey(step->job_key);
  if (!duplicate) {
    step->getJobRef(signature, __LINE__);
    stepList.insert_last(step);
  }
  lock.release();
  // A duplicate was neither listed nor counted and the list took no reference on its job, so
  // nothing is rolled back here.
  if (duplicate) {
    step->rejectJob(14, string());
    return -2;
  }

  account_step(step, 1);
  Startd* daemon = Startd::theStartd;
  if (daemon != nullptr && step->status != nullptr) daemon->incrJobCount(step->status->code);

  // Under the default and backfill schedulers the central manager times the wall-clock limits.
  if (loads_switch_tables()) {
    LoadSWT load(string(signature) + ": Load Switch Table");
    step->traverseSwitchTables(load);
    if (load.status() != 0) {
      dprintfx(D_ALWAYS, 0, "Load switch table failed for step %s, reason %s.\n", step->id().chars(),
               load.errorText.chars());
      step->rejectJob(10, string());
      return -2;
    }
    // Reached only after loads_switch_tables answered 1, so the type here is GANG, BACKFILL or
    // API, and the first and last set up the wall clock in this daemon.
    if (QmConfig::this_cluster->scheduler_type() != BACKFILL) step->setupWallClock();
  }

  if (daemon != nullptr && daemon->reservesCpus() && daemon->cpuAffinity != nullptr) {
    // Three outcomes: -1 rejects the step with 25; 0 or more is a reservation, which is also
    // applied to a starter that already runs, as a rebuilt step can have; -2, for example, passes
    // both tests by and the step is admitted.
    int reserved = daemon->cpuAffinity->reserveCpu(text_of(step->id()));
    if (reserved == -1) {
      step->rejectJob(25, string());
      return -2;
    }
    // Another negative answer: this platform reserves no CPUs, and the step runs all the same.
    if (reserved >= 0 && step->starterPid > 0) daemon->cpuAffinity->recoverCpu(text_of(step->id()), step->starterPid);
  }
  return 1;
}

void StarterTable::removeEntry(StartdStep* step) {
  const char* signature = "void StarterTable::removeEntry(StartdStep*)";
  Startd* daemon = Startd::theStartd;
  if (daemon != nullptr && daemon->reservesCpus() && daemon->cpuAffinity != nullptr) {
    daemon->cpuAffinity->clearAffinity(text_of(step->id()), step->starterPid);
  }
  ValueTracedLock lock(tableLock, kStarterTableLockTexts, signature, ValueTracedLock::WRITE);
  // Null means the step was not on the list, perhaps because an earlier call unlinked it. The
  // answer decides below whether there are counts and a reference to give back, so a repeated
  // removal does not subtract twice.
  int listed = stepList.delete_elem(step) != nullptr;
  lock.release();
  {
    // The step is finished even when it was not listed. The inner block ends the step's lock
    // before account_step takes the machine lock.
    StepLockGuard step_lock(step, StepLockGuard::WRITE, signature);
    step->finish();
    step->dropAdoptedStarter();
  }
  if (!listed) return;

  account_step(step, 0);
  QmCluster* cluster = QmConfig::this_cluster;
  // A step that is not stopped has its tables cleaned; a stopped one only when the cluster's
  // preemption support is PREEMPT_NO_ADAPTER.
  if (loads_switch_tables() &&
      (!step->stopped || (cluster != nullptr && cluster->preemption_support() == QmCluster::PREEMPT_NO_ADAPTER))) {
    CleanSWT clean(string(signature) + " StartdStep");
    step->traverseSwitchTables(clean);
  }
  // The last use of the step: the release may end its job and with it the step.
  step->releaseJobRef(signature, __LINE__);

  // Without a machine object the report is requested all the same; only a machine that holds early
  // polls puts it off.
  StartdMachine* execute = machine();
  if (daemon != nullptr && (execute == nullptr || !execute->hold_early_polls)) daemon->requestImmediateReport();
  postPrestarterEvent(POST_UPDATE);
}

int StarterTable::startdStateOk() {
  // One snapshot serves all three tests, and the first match gives the logged reason: with SUSPEND
  // and DRAIN both set (0x600) only the suspension is logged. No table lock is taken, so the flags
  // may change right after the answer.
  unsigned int flags = globalStatus();
  if (flags & SUSPEND) {
    dprintfx(D_ALWAYS, 0, "JOB_START: Machine is Suspended. Job refused.\n");
    return 0;
  }
  if (flags & FLUSH) {
    dprintfx(D_ALWAYS, 0, "JOB_START: Machine is Flushed. Job refused.\n");
    return 0;
  }
  if (flags & DRAIN) {
    dprintfx(D_ALWAYS, 0, "JOB_START: Machine is Drained. Job refused.\n");
    return 0;
  }
  return 1;
}

// --- Lookups and walks ------------------------------------------------------------------------------

StartdStep* StarterTable::getEntry(int pid) {
  const char* signature = "StartdStep* StarterTable::getEntry(int)";
  // The reference is taken while the lock is still held; otherwise the step could be removed, and
  // its job ended, between the lookup and the caller's first use.
  ValueTracedLock lock(tableLock, kStarterTableLockTexts, signature, ValueTracedLock::WRITE);
  UiListCursor cursor = nullptr;
  while (StartdStep* step = stepList.next(cursor)) {
    if (step->starterPid != pid) continue;
    step->getJobRef(signature, __LINE__);
    return step;
  }
  return nullptr;
}

StartdStep* StarterTable::getEntry(const string& step_id) {
  const char* signature = "StartdStep* StarterTable::getEntry(const string&)";
  ValueTracedLock lock(tableLock, kStarterTableLockTexts, signature, ValueTracedLock::WRITE);
  UiListCursor cursor = nullptr;
  while (StartdStep* step = stepList.next(cursor)) {
    // The whole id is compared, case included.
    if (strcmp(step->id().chars(), step_id.chars()) != 0) continue;
    step->getJobRef(signature, __LINE__);
    return step;
  }
  return nullptr;
}

StartdStep* StarterTable::traverse(StepFunctor& functor) const {
  const char* signature = "StarterTable step list traversal";
  SimpleVector<StartdStep*> copies(0, 5);
  {
    ValueTracedLock lock(tableLock, kStarterTableLockTexts, signature, ValueTracedLock::READ);
    UiListCursor cursor = nullptr;
    while (StartdStep* step = stepList.next(cursor)) {
      // The reference keeps the step alive after the lock is dropped, even if it is unlinked
      // meanwhile. The functor may therefore add or remove entries: a step removed during the walk
      // is still visited, one added is not.
      step->getJobRef(signature, __LINE__);
      copies.insert(step);
    }
  }
  StartdStep* stopped_at = nullptr;
  // The loop does not break when the functor answers 0: each remaining pass adopts, and so gives
  // back, the reference taken above. An early exit would leak those.
  for (int i = 0; i < copies.size(); ++i) {
    StepJobRef held(copies[i], StepJobRef::ADOPT, signature);
    if (stopped_at == nullptr && functor(copies[i]) == 0) stopped_at = copies[i];
  }
  return stopped_at;
}

void StarterTable::display_table() {
  dprintfx(D_ALWAYS, 0, "Starter Table: \n");
  UiListCursor cursor = nullptr;
  while (StartdStep* step = stepList.next(cursor)) {
    Job* job = step->job();
    // A missing job and an empty host both print as None. When there is a job, its credential is
    // read without a check, so it must have one.
    const char* machine_name = job != nullptr && job->submit_host.length() > 0 ? job->submit_host.chars() : "None";
    const char* user = job != nullptr && job->credential()->user_name.length() > 0
                           ? job->credential()->user_name.chars()
                           : "None";
    const char* id = step->id().length() > 0 ? step->id().chars() : "None";
    dprintfx(D_ALWAYS, 0,
             "StarterPid = %d, ClientMachine = %s, user = %s, State = %d, Flags = %d, sid = %s, StateTimer = %d\n",
             step->starterPid, machine_name, user, step->state, step->flags, id, step->stateTimer);
  }
}

// A listed step's starter hands its end to the step; any other process was a prestarter.
void StarterTable::reaper(int pid, int status) {
  dprintfx(D_FULLDEBUG, 0, "Starter pid %d ended with wait status %d.\n", pid, status);
  // The lookup also settles whose process this was. It comes with a reference, needed because the
  // step may leave the table while it handles its starter's end.
  StartdStep* step = getEntry(pid);
  if (step != nullptr) {
    StepJobRef held(step, StepJobRef::ADOPT, "void StarterTable::reaper(int, int)");
    step->reaper(status);
    held.release();
    postPrestarterEvent(POST_UPDATE);
  } else if (removeStarterProcess(pid)) {
    dprintfx(D_FULLDEBUG, 0, "Prestarted Starter pid %d is deleted from starter table\n", pid);
  } else {
    dprintfx(D_FULLDEBUG, 0, "Starter pid %d not found in starter table\n", pid);
    dprintfx(D_FULLDEBUG, 0, "It was probably removed when starter reported terminating status to startd\n");
  }
  Startd* daemon = Startd::theStartd;
  if (daemon != nullptr && daemon->reservesCpus() && daemon->cpuAffinity != nullptr) {
    // Done for each ended process, whichever branch ran, under a fixed name: the pid may belong to
    // no listed step.
    daemon->cpuAffinity->clearAffinity(const_cast<char*>("UNSPEC"), pid);
  }
  // The next poll, and the report it is due to send, comes now, not a polling interval later.
  if (daemon != nullptr) daemon->wakePollUnlessHeld();
}

// --- Daemon states ------------------------------------------------------------------------------------

// The drain after a switch-table unload error marks the daemon only while it knows bad adapters or
// the cluster does not recover from such errors; otherwise it reports and empties the prestarter
// pool without refusing steps. The bad adapters are counted before the table lock is taken (their
// lock is never held with it).
void StarterTable::drain(drain_type type) {
  const char* signature = "void StarterTable::drain(drain_type)";
  dprintfx(D_ALWAYS, 0, "Got DRAIN command%s.\n", type == DRAIN_SWITCH_TABLE_ERROR ? " due to switch table unload error" : "");
  int mark_switch_table = 0;
  if (type == DRAIN_SWITCH_TABLE_ERROR) {
    QmCluster* cluster = QmConfig::this_cluster;
    mark_switch_table = Startd::get_bad_adapters_size() > 0 || cluster == nullptr || !cluster->switch_table_error_recovery();
  }
  unsigned int before;
  {
    ValueTracedLock lock(tableLock, kStarterTableLockTexts, signature, ValueTracedLock::WRITE);
    // The flags from before the change are kept, because afterwards DRAIN no longer tells whether
    // this call or an earlier one set it.
    before = Global_Status.load();
    if (type == DRAIN_ORDINARY) {
      // An ordinary drain takes over an earlier switch-table drain: 0x2200 becomes 0x200, so the
      // recovery of an adapter no longer resumes the daemon. This happens even when the command is
      // then logged as ignored. Load and store are two operations, so the table lock must keep
      // other writers of the flags out.
      Global_Status.store((before & ~STARTD_DRAINED_ON_SWITCH_TABLE_ERROR) | DRAIN);
    } else if ((before & DRAIN) == 0 && mark_switch_table) {
      // Sets both bits at once, so a reader without the lock does not see one without the other: 0
      // becomes 0x2200, and a flushed 0x100 becomes 0x2300.
      Global_Status.fetch_or(STARTD_DRAINED_ON_SWITCH_TABLE_ERROR | DRAIN);
      dprintfx(D_FULLDEBUG, 0, "STARTD_DRAINED_ON_SWITCH_TABLE_ERROR.\n");
    }
  }
  if (before & DRAIN) {
    dprintfx(D_FULLDEBUG, 0, "Already drained. DRAIN command ignored.\n");
    return;
  }
  if (Startd::theStartd != nullptr) Startd::theStartd->requestImmediateReport();
  postPrestarterEvent(POST_KILL);
}

void StarterTable::getGlobalStateInfo(string& state) {
  // Tested in the same order as in startdStateOk, so the state shown agrees with the reason logged
  // for a refusal.
  unsigned int flags = globalStatus();
  if (flags & SUSPEND) {
    state = "Suspend";
  } else if (flags & FLUSH) {
    state = "Flush";
  } else if (flags & DRAIN) {
    state = "Drain";
  }
}

// --- Shutdown -------------------------------------------------------------------------------------------

// The steps' usage is refreshed here once the usage sweeps exist.
void StarterTable::kill_starters(int signal) {
  // Comes before the signal, while the starters still have /proc entries to measure. Its result is
  // not looked at: a failed sweep does not hold up the kill.
  calc_job_usage(0, "");
  ValueTracedLock lock(tableLock, kStarterTableLockTexts, "void StarterTable::kill_starters(int)",
                       ValueTracedLock::WRITE);
  UiListCursor cursor = nullptr;
  while (StartdStep* step = stepList.next(cursor)) {
    // A pid of 0 or less means there is no starter process to signal.
    if (step->starterPid > 0) step->kill_starter(signal);
  }
}

void StarterTable::incrShutdownActiveCount() {
  dprintfx(D_ALWAYS, 0, "shutdown_active_count increasing from %d ", shutdown_active_count);
  ++shutdown_active_count;
  // D_NOHEADER lets this text continue the line begun above, which shows the count before the
  // change.
  dprintfx(D_ALWAYS | D_NOHEADER, 0, "to %d\n", shutdown_active_count);
}

void StarterTable::decrShutdownActiveCount(StartdStep* step) {
  const char* signature = "void StarterTable::decrShutdownActiveCount(StartdStep*)";
  Startd* daemon = Startd::theStartd;
  // Needs a living daemon object, and a caller that does not hold this lock already.
  ValueTracedLock lock(daemon->shutdown_lock, kShutdownLockTexts, signature, ValueTracedLock::WRITE);
  // A step without a starter is only logged; the test for a positive count keeps the number from
  // going below zero.
  if (step->starterPid < 1) {
    dprintfx(D_ALWAYS, 0, "decrShutdownActiveCount called with non-running step %s\n", step->id().chars());
  } else if (shutdown_active_count > 0) {
    dprintfx(D_ALWAYS, 0, "shutdown_active_count decreasing from %d ", shutdown_active_count);
    --shutdown_active_count;
    dprintfx(D_ALWAYS | D_NOHEADER, 0, "to %d\n", shutdown_active_count);
  }
  // Decided under the lock and acted on after it, so the woken thread can take the lock at once.
  // Example during a shutdown: going from 2 to 1 posts nothing, going from 1 to 0 ends the wait.
  int cancel = daemon->shuttingDown && shutdown_active_count <= 0;
  lock.release();
  if (!cancel) return;
  dprintfx(D_ALWAYS, 0, "decrShutdownActiveCount cancelling wait now.\n");
  shutdownWaitEvent.post_ready();
}

// The timer answers 1 when it is armed: only then is there a post to wait for.
void StarterTable::active_starters_wait() {
  const char* signature = "void StarterTable::active_starters_wait()";
  Startd* daemon = Startd::theStartd;
  ValueTracedLock::lock_read(tableLock, kStarterTableLockTexts, signature);
  if (shutdown_active_count < 1) {
    dprintfx(D_ALWAYS, 0, "Queued work completed. Exiting now.\n");
    ValueTracedLock::unlock(tableLock, kStarterTableLockTexts, signature);
    return;
  }
  dprintfx(D_ALWAYS, 0, "Attempt to shut down with %d active starters. Will wait up to %d seconds.\n",
           shutdown_active_count, kShutdownWaitSeconds);
  // The timer posts the same event as decrShutdownActiveCount, after 60 * 1000 milliseconds, so
  // wait() returns at whichever comes first. If the timer is not armed, the wait is skipped and
  // the starters still active are logged.
  if (shutdownWaitTimer.enable(kShutdownWaitSeconds * 1000, shutdownWaitEvent) == 1) {
    ValueTracedLock::unlock(tableLock, kStarterTableLockTexts, signature);
    // Must be given up before the wait: decrShutdownActiveCount needs this lock for write, and
    // while it was held no starter's end could be counted, so each wait would last until the
    // timer.
    ValueTracedLock::unlock(daemon->shutdown_lock, kShutdownLockTexts, signature);
    shutdownWaitEvent.wait();
    // Retaken in the fixed order, shutdown lock before table lock; the caller gets the shutdown
    // lock back as it gave it.
    ValueTracedLock::lock_write(daemon->shutdown_lock, kShutdownLockTexts, signature);
    ValueTracedLock::lock_read(tableLock, kStarterTableLockTexts, signature);
    shutdownWaitTimer.cancel();
  }
  // The count is read again because the event does not tell whether the last starter or the timer
  // posted it.
  if (shutdown_active_count < 1) {
    dprintfx(D_ALWAYS, 0, "Queued work completed. Exiting now.\n");
  } else {
    dprintfx(D_ALWAYS, 0, "Shutting down with %d active starters\n", shutdown_active_count);
  }
  ValueTracedLock::unlock(tableLock, kStarterTableLockTexts, signature);
}

void StarterTable::postPrestarterEvent(thread_post_code code) {
  // Test and post happen under the event's own lock, so two threads cannot both find it unposted
  // and post twice.
  prestarterEvent.lock();
  if (!prestarterEvent.isPosted()) prestarterEvent.do_post(code);
  prestarterEvent.unlock();
}

void StarterTable::setCurrentJobCounts(JobCounts& counts) const {
  const char* signature = "void StarterTable::setCurrentJobCounts(StartdPerfData&)";
  JobCounts found;
  ValueTracedLock lock(tableLock, kStarterTableLockTexts, signature, ValueTracedLock::READ);
  UiList<StartdStep>::cursor_t cursor = nullptr;
  for (StartdStep* step = stepList.next(cursor); step != nullptr; step = stepList.next(cursor)) {
    // Steps without a starter are left out of all four counts. One in a state other than the three
    // below adds only to with_starter: 2 running, 1 pending and 1 in another state give 4 there.
    if (step->starterPid <= 0) continue;
    if (step->state == StartdStep::STEP_RUNNING) ++found.running;
    if (step->state == StartdStep::STEP_PENDING) ++found.pending;
    if (step->state == StartdStep::STEP_SUSPENDED) ++found.suspended;
    ++found.with_starter;
  }
  lock.release();
  // Replaces the caller's numbers instead of adding to them, in one assignment after the lock is
  // released.
  counts = found;
}
