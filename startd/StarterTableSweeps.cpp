// The sweeps over every step: usage from /proc, the CPU limit check, the accounting totals and
// events, and the central manager's verification of the active steps.
//
// Lock order: the process table lock, then the starter table lock, then a step's write lock. The
// usage sweep holds the process table lock for the whole sweep and takes the table lock once per
// process entry, so other threads may run between entries.
#include "Startd.h"
#include "StartdLocks.h"
#include "StarterTable.h"
#include "qm/Log.h"

namespace {

// The accounting flags' usage-accounting bit (ACCT's A_DETAIL).
constexpr int kUsageAccounting = 0x2;

int usage_accounting() {
  Startd* daemon = Startd::theStartd;
  return daemon != nullptr && (daemon->accountingFlags() & kUsageAccounting) != 0;
}

const char kWalkFailed[] = "STARTD: Unable to obtain resource usage for starters children in walk_tree().\n";

}  // namespace

int StarterTable::calc_job_usage(int kind, const char* event) {
  const char* signature = "int StarterTable::calc_job_usage(int, char*)";
  ValueTracedLock process_lock(processTable, kProcessTableLockTexts, signature, ValueTracedLock::WRITE);
  if (!processTable.walk_tree()) {
    dprintfx(D_ALWAYS, 0, kWalkFailed);
    return -1;
  }
  for (ProcessTableEntry* entry = processTable.begin(); entry != processTable.end(); ++entry) {
    ValueTracedLock lock(tableLock, kStarterTableLockTexts, signature, ValueTracedLock::WRITE);
    UiListCursor cursor = nullptr;
    StartdStep* found = nullptr;
    while (StartdStep* step = stepList.next(cursor)) {
      if (!(step->flags & StartdStep::SF_USAGE_SEEN) && step->starterPid > 0 && step->starterPid == entry->pid) {
        found = step;
        break;
      }
    }
    if (found == nullptr) continue;
    StepJobRef held(found, StepJobRef::TAKE, signature);
    StepLockGuard step_lock(found, StepLockGuard::WRITE, signature);
    found->calc_job_usage(kind, event, entry);
    found->flags |= StartdStep::SF_USAGE_SEEN;
  }
  {
    ValueTracedLock lock(tableLock, kStarterTableLockTexts, signature, ValueTracedLock::WRITE);
    UiListCursor cursor = nullptr;
    while (StartdStep* step = stepList.next(cursor)) {
      if (step->starterPid <= 0) continue;
      StepLockGuard step_lock(step, StepLockGuard::WRITE, signature);
      step->flags &= ~StartdStep::SF_USAGE_SEEN;
    }
  }
  processTable.freeNodes();
  return 0;
}

int StarterTable::calc_job_usage(StartdStep* step, int kind, const char* event) {
  const char* signature = "int StarterTable::calc_job_usage(StartdStep*, int, char*)";
  ValueTracedLock process_lock(processTable, kProcessTableLockTexts, signature, ValueTracedLock::WRITE);
  if (!processTable.walk_tree()) {
    dprintfx(D_ALWAYS, 0, kWalkFailed);
    return -1;
  }
  {
    StepLockGuard step_lock(step, StepLockGuard::WRITE, signature);
    for (ProcessTableEntry* entry = processTable.begin(); entry != processTable.end(); ++entry) {
      if (entry->pid != step->starterPid) continue;
      step->calc_job_usage(kind, event, entry);
      break;
    }
  }
  processTable.freeNodes();
  return 0;
}

void StarterTable::job_usage(int kind, const char* event) {
  if (count() == 0 || !usage_accounting()) return;
  if (calc_job_usage(kind, event) == -1) {
    dprintfx(D_ALWAYS, 0, "STARTD: Unable to obtain resource usage for starters children.\n");
  }
}

void StarterTable::recordAcctingEvent(StartdStep* step, const char* event) {
  if (usage_accounting()) {
    calc_job_usage(step, 1, event);
    return;
  }
  StepLockGuard step_lock(step, StepLockGuard::WRITE, "void StarterTable::recordAcctingEvent(StartdStep*, char*)");
  if (step->dispatchUsage != nullptr) step->dispatchUsage->update_event(1, event, static_cast<int>(time(nullptr)));
}

int StarterTable::jobLimits() {
  ValueTracedLock lock(tableLock, kStarterTableLockTexts, "int StarterTable::jobLimits()", ValueTracedLock::READ);
  UiListCursor cursor = nullptr;
  while (StartdStep* step = stepList.next(cursor)) {
    if (int answer = step->jobLimits()) return answer;
  }
  return 0;
}

void StarterTable::hold_started_steps(HeldSteps& held, const char* signature) {
  ValueTracedLock lock(tableLock, kStarterTableLockTexts, signature, ValueTracedLock::WRITE);
  UiListCursor cursor = nullptr;
  while (StartdStep* step = stepList.next(cursor)) {
    if (step->starterPid > 0) held.add(step);
  }
}

void StarterTable::job_limit_check() {
  const char* signature = "void StarterTable::job_limit_check()";
  if (count() == 0) return;
  if (calc_job_usage(0, "") == -1) {
    dprintfx(D_ALWAYS, 0, "STARTD: can't obtain res. usage for starters children.\n");
    return;
  }
  if (jobLimits() == 0) return;
  HeldSteps steps(signature);
  hold_started_steps(steps, signature);
  for (int i = 0; i < steps.size(); ++i) {
    StepLockGuard step_lock(steps[i], StepLockGuard::WRITE, signature);
    steps[i]->job_limit_check();
  }
}

void StarterTable::send_acct_totals() {
  const char* signature = "void StarterTable::send_acct_totals()";
  ValueTracedLock lock(tableLock, kStarterTableLockTexts, signature, ValueTracedLock::READ);
  UiListCursor cursor = nullptr;
  while (StartdStep* step = stepList.next(cursor)) {
    StepLockGuard step_lock(step, StepLockGuard::READ, signature);
    if (step->starterPid > 0) step->send_acct_totals();
  }
}

void StarterTable::verifySteps() {
  const char* signature = "void StarterTable::verifySteps()";
  HeldSteps steps(signature);
  hold_started_steps(steps, signature);
  for (int i = 0; i < steps.size(); ++i) {
    StartdStep* step = steps[i];
    step->statusLockWrite(signature);
    if (step->status != nullptr && step->status->code == Status::READY) step->processStatusAlways();
    step->statusUnlock(signature);
  }
}
