// The prestarted starters: a pool of starter processes started ahead of any step, so that a step
// starts without the delay of starting a program. One thread (the prestarter thread) keeps the
// pool at its target, re-signals it after a reconfiguration and empties it on a drain, a flush or
// the shutdown; the other threads only post to it. A prestarter is spawned (started, not yet
// idle), then available (it reported idle with 129), then taken for a step, terminated, or gone
// by itself.
//
// The lists only point to their StarterProcess objects; the reaper thread of each process owns
// it and deletes it after removeStarterProcess has taken it off the lists. So every signal to a
// listed prestarter is sent while the prestarter lock is held: the reaper cannot pass
// removeStarterProcess, and delete the object, before the lock is free.
#include <signal.h>

#include "Startd.h"
#include "StartdLocks.h"
#include "StarterTable.h"
#include "qm/Log.h"
#include "qm/Runpolicy.h"
#include "qm/Thread.h"
#include "qm/TracedLock.h"

namespace {

const char* const kPrestarterLockName = "Prestarted Starters Table";

// Takes every prestarter off the list and sends it the signal; the caller holds the prestarter
// lock.
void signal_and_forget(UiList<startd::StarterProcess>& list, int signal) {
  while (startd::StarterProcess* starter = list.delete_first()) starter->kill(signal);
}

// Sends the signal to every listed prestarter, which stays listed.
void signal_all(UiList<startd::StarterProcess>& list, int signal) {
  UiListCursor cursor = nullptr;
  while (startd::StarterProcess* starter = list.next(cursor)) starter->kill(signal);
}

// Takes the first prestarter of that process id off the list: 1 when one was there.
int take_off(UiList<startd::StarterProcess>& list, int pid, startd::StarterProcess*& found) {
  UiListCursor cursor = nullptr;
  while (startd::StarterProcess* starter = list.next(cursor)) {
    if (starter->getpid() != pid) continue;
    list.delete_elem(starter);
    found = starter;
    return 1;
  }
  return 0;
}

}  // namespace

// --- The thread -------------------------------------------------------------------------------------

void StarterTable::startPrestartersThread() {
  int rc = Thread::start(Thread::default_attrs, StarterTable::preStartersMain, this, 0,
                         "StarterTable::preStartersMain");
  if (rc >= 0) return;
  dprintfx(D_ALWAYS, 0, "Cannot start new pre_starters thread. rc = %d\n", rc);
  Startd::theStartd->exit(1);
}

void StarterTable::preStartersMain(void* table) { static_cast<StarterTable*>(table)->monitorPrestarters(); }

void StarterTable::monitorPrestarters() {
  const char* signature = "void StarterTable::monitorPrestarters()";
  Startd* daemon = Startd::theStartd;
  int code = POST_UPDATE;
  for (;;) {
    {
      TracedLock lock(prestarterLock, kPrestarterLockName, signature, TracedLock::WRITE);
      if (code == POST_RECONFIG) {
        dprintfx(D_FULLDEBUG, 0, "POST_RECONFIG event is posted.\n");
        updatePrestarters(POST_RECONFIG);
      } else if (code == POST_KILL) {
        dprintfx(D_STARTD, 0, "POST_KILL event is posted.\n");
        signal_and_forget(available_prestarters, SIGTERM);
        signal_and_forget(spawned_prestarters, SIGTERM);
      } else {
        dprintfx(D_STARTD, 0, "POST_UPDATE event is posted.\n");
        updatePrestarters(static_cast<thread_post_code>(code));
      }
    }
    if (daemon->shuttingDown) break;
    code = prestarterEvent.wait();
    // Posts that came while the code was taken were dropped: the first code wins.
    prestarterEvent.lock();
    prestarterEvent.reset();
    prestarterEvent.unlock();
  }
  {
    // The thread may leave on a post that came before the shutdown's cleanPrestarters: what is
    // still listed is terminated here, since nothing else would reach it once it is forgotten.
    TracedLock lock(prestarterLock, kPrestarterLockName, signature, TracedLock::WRITE);
    signal_and_forget(available_prestarters, SIGTERM);
    signal_and_forget(spawned_prestarters, SIGTERM);
  }
  dprintfx(D_FULLDEBUG, 0, "The Prestarted Starters Monitor thread is exiting.\n");
}

// --- The pool ---------------------------------------------------------------------------------------

// The run-policy counters are read without the machine lock: a stale count only moves the pool's
// size until the next post.
int StarterTable::prestarterTarget() {
  const char* signature = "void StarterTable::updatePrestarters(thread_post_code)";
  Startd* daemon = Startd::theStartd;
  QmRunpolicy* policy = runPolicy();
  int configured = daemon->prestartedStarters();
  int max_starters = policy != nullptr ? policy->max_starters() : 0;
  int in_use = policy != nullptr ? policy->starters_in_use() : 0;
  dprintfx(D_FULLDEBUG, 0, "%s: The max_starters(%d) ,Starters in use(%d), and configured Prestarted Starters(%d).\n",
           signature, max_starters, in_use, configured);
  int room = max_starters - in_use;
  if (room < 0) room = 0;
  return configured < room ? configured : room;
}

void StarterTable::updatePrestarters(thread_post_code code) {
  if (globalStatus() & (FLUSH | DRAIN)) {
    dprintfx(D_FULLDEBUG, 0, "The Startd is Drain  or Flush state. No Prestarted Starters started.\n");
    return;
  }
  int target = prestarterTarget();
  while (spawned_prestarters.count() + available_prestarters.count() > target) {
    startd::StarterProcess* excess = spawned_prestarters.delete_last();
    if (excess == nullptr) excess = available_prestarters.delete_last();
    dprintfx(D_STARTD, 0, "The excess pre started starter( Pid = %d) is killed.\n", static_cast<int>(excess->getpid()));
    excess->kill(SIGTERM);
  }
  if (code == POST_RECONFIG) {
    signal_all(available_prestarters, SIGHUP);
    signal_all(spawned_prestarters, SIGHUP);
  }
  while (spawned_prestarters.count() + available_prestarters.count() < target) {
    auto* starter = new startd::StarterProcess;
    if (starter->exec_starter() <= 0) {
      // Not started, so no reaper owns it. The next post tries again.
      delete starter;
      dprintfx(D_STARTD, 0, "Starter process could not be started.\n");
      return;
    }
    spawned_prestarters.insert_last(starter);
    dprintfx(D_STARTD, 0, "Starter process is started.\n");
  }
}

// --- Prestarters and steps ----------------------------------------------------------------------

void StarterTable::makeAvailable(int pid) {
  const char* signature = "void StarterTable::makeAvailable(int)";
  TracedLock lock(prestarterLock, kPrestarterLockName, signature, TracedLock::WRITE);
  startd::StarterProcess* starter = nullptr;
  if (!take_off(spawned_prestarters, pid, starter)) {
    dprintfx(D_FULLDEBUG, 0, "Starter(pid = %d) is not found in spawned_prestarters list.\n", pid);
    return;
  }
  available_prestarters.insert_last(starter);
}

startd::StarterProcess* StarterTable::getAvailableStarterProcess() {
  const char* signature = "StarterProcess* StarterTable::getAvailableStarterProcess()";
  // A first look without the lock; the taking below is under it.
  if (available_prestarters.count() == 0) {
    dprintfx(D_FULLDEBUG, 0, "GETSTARTER: NO Pre Started Starter found.\n");
    return nullptr;
  }
  startd::StarterProcess* starter = nullptr;
  {
    TracedLock lock(prestarterLock, kPrestarterLockName, signature, TracedLock::WRITE);
    starter = available_prestarters.delete_first();
  }
  if (starter != nullptr) postPrestarterEvent(POST_UPDATE);
  return starter;
}

int StarterTable::removeStarterProcess(int pid) {
  const char* signature = "int StarterTable::removeStarterProcess(int)";
  startd::StarterProcess* starter = nullptr;
  int was_available = 0;
  {
    TracedLock lock(prestarterLock, kPrestarterLockName, signature, TracedLock::WRITE);
    if (!take_off(spawned_prestarters, pid, starter)) was_available = take_off(available_prestarters, pid, starter);
  }
  if (was_available) postPrestarterEvent(POST_UPDATE);
  Startd::theStartd->clean_starter_log(pid);
  if (starter == nullptr) return 0;
  starter->deleteStarterUnixPath();
  return 1;
}

void StarterTable::cleanPrestarters() {
  const char* signature = "void StarterTable::cleanPrestarters()";
  dprintfx(D_FULLDEBUG, 0, "cleanPrestarters is called to kill all idle Prestarted Starters.\n");
  {
    TracedLock lock(prestarterLock, kPrestarterLockName, signature, TracedLock::WRITE);
    signal_and_forget(available_prestarters, SIGTERM);
    signal_and_forget(spawned_prestarters, SIGTERM);
  }
  postPrestarterEvent(POST_KILL);
}

int StarterTable::preemptedInitiators() {
  const char* signature = "StarterTable step list";
  int preempted = 0;
  ValueTracedLock lock(tableLock, kStarterTableLockTexts, signature, ValueTracedLock::READ);
  UiListCursor cursor = nullptr;
  while (StartdStep* step = stepList.next(cursor)) {
    dprintfx(D_FULLDEBUG, 0, "The Task count %d.\n", step->initiatorCount);
    if (step->status == nullptr || step->status->code != Status::PREEMPTED) continue;
    preempted += step->initiatorCount;
    dprintfx(D_FULLDEBUG, 0, "The preempted Starters %d.\n", preempted);
  }
  return preempted;
}
