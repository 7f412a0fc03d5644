// The daemon's flush, suspend and resume through the starter table: the state flags change under
// the table lock, the machine is reported at once and the steps get their orders.
//
// suspend_order and resume_order change the step's fields, so each runs under the step's write
// lock, taken inside the table lock (the lock order of the table). The checkpoint-and-vacate
// order takes the step lock itself and, for a step without a starter, forwards the status under
// the step's statusLock, which is never taken inside the table lock: flush gives its orders on a
// private copy of the list (traverse), after the flag is set.
#include "Startd.h"
#include "StartdLocks.h"
#include "StartdStep.h"
#include "StarterTable.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/Log.h"

namespace {

// Every report that follows a change of the flags goes out at once, whatever the machine's
// hold_early_polls says.
void report_now() {
  if (Startd* daemon = Startd::theStartd) daemon->requestImmediateReport();
}

}  // namespace

void StarterTable::flush() {
  const char* signature = "void StarterTable::flush()";
  dprintfx(D_ALWAYS, 0, "Got FLUSH command.\n");
  calc_job_usage(0, "");
  {
    ValueTracedLock lock(tableLock, kStarterTableLockTexts, signature, ValueTracedLock::WRITE);
    Global_Status.fetch_or(FLUSH);
    report_now();
  }
  class CheckpointAndVacate : public StepFunctor {
   public:
    int operator()(StartdStep* step) override {
      step->ckpt_and_vacate_order();
      return 1;
    }
  } vacate;
  traverse(vacate);
  postPrestarterEvent(POST_KILL);
}

void StarterTable::suspend() {
  const char* signature = "void StarterTable::suspend()";
  dprintfx(D_ALWAYS, 0, "Got SUSPEND command.\n");
  ValueTracedLock lock(tableLock, kStarterTableLockTexts, signature, ValueTracedLock::WRITE);
  Global_Status.fetch_or(SUSPEND);
  report_now();
  UiListCursor cursor = nullptr;
  while (StartdStep* step = stepList.next(cursor)) {
    if (step->starterPid <= 0) continue;
    StepLockGuard step_lock(step, StepLockGuard::WRITE, signature);
    step->suspend_order();
  }
}

// resume ends every state, the drain after a switch-table error too: an administrator's resume
// is final, and a fault that lasts drains the daemon (and mails) again.
void StarterTable::resumeStartdOnAdapterRecovery() {
  unsigned int flags = globalStatus();
  dprintfx(D_FULLDEBUG, 0, "Called StarterTable::resumeStartdOnAdapterRecovery. Global_Status=%d\n", flags);
  QmCluster* cluster = QmConfig::this_cluster;
  if (cluster == nullptr || !cluster->switch_table_error_recovery()) return;
  if (flags != (DRAIN | STARTD_DRAINED_ON_SWITCH_TABLE_ERROR)) return;
  dprintfx(D_ALWAYS, 0, "Resume Startd on Adapter Recovery.\n");
  resume();
}

void StarterTable::resume() {
  const char* signature = "void StarterTable::resume()";
  dprintfx(D_ALWAYS, 0, "Got RESUME command.\n");
  unsigned int before;
  {
    ValueTracedLock lock(tableLock, kStarterTableLockTexts, signature, ValueTracedLock::WRITE);
    before = Global_Status.exchange(0);
    if (before & SUSPEND) {
      UiListCursor cursor = nullptr;
      while (StartdStep* step = stepList.next(cursor)) {
        if (step->starterPid <= 0) continue;
        StepLockGuard step_lock(step, StepLockGuard::WRITE, signature);
        step->resume_order();
      }
    }
  }
  if (before & SUSPEND) evaluate_situation();
  if (before & (FLUSH | DRAIN)) postPrestarterEvent(POST_UPDATE);
  if (Startd* daemon = Startd::theStartd) {
    daemon->ioErrorHandled = 0;
    daemon->switchTableErrorHandled = 0;
  }
  report_now();
}
