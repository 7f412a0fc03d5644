// A step's usage measured from the process table, its CPU limits on this machine, the copy of its
// usage kept when a limit stops measuring, and its accounting totals to the schedd.
#include <climits>

#include "ProcessTable.h"
#include "ScheddReports.h"
#include "Startd.h"
#include "StartdStep.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Status.h"
#include "qm/StepVars.h"
#include "qm/UsageFile.h"

namespace {

// A 64-bit limit is in force above 0 and below the largest value (unlimited).
int in_force(long long limit) { return limit > 0 && limit < LLONG_MAX; }

}  // namespace

long long StartdStep::limitsFactor(long long limit) {
  if (initiatorCount == 1 || limit == LLONG_MAX || limit < 0) return limit;
  long long product = 0;
  if (__builtin_mul_overflow(limit, static_cast<long long>(initiatorCount), &product)) return LLONG_MAX;
  return product;
}

int StartdStep::jobLimits() { return in_force(cpuHardLimit) || in_force(cpuSoftLimit) ? 1 : 0; }

int StartdStep::save_usage() {
  if (savedUsage == nullptr) savedUsage = new DispatchUsage;
  if (dispatchUsage != nullptr) {
    savedUsage->starter_usage = dispatchUsage->starter_usage;
    savedUsage->step_usage = dispatchUsage->step_usage;
  }
  return 0;
}

// --- Measuring and the limit check ---------------------------------------------------------------

namespace {

// User plus system seconds, the extra seconds, and 1 more when the microseconds pass a second.
long long cpu_total(const Rusage& usage) {
  long long total = static_cast<long long>(usage.usage.utime_sec) + usage.usage.stime_sec + usage.extra;
  if (usage.usage.utime_usec + usage.usage.stime_usec > 999999) ++total;
  return total;
}

}  // namespace

long long StartdStep::cpuTotal() const { return dispatchUsage != nullptr ? cpu_total(dispatchUsage->step_usage) : 0; }

void StartdStep::calc_job_usage(int event, const char* text, ProcessTableEntry* starterEntry) {
  Rusage starter;
  Rusage step;
  if (flags & SF_USAGE_FROZEN) return;
  dprintfx(D_FULLDEBUG, 0, "STARTD: collecting job usage for %s\n", id().chars());
  Startd::theStartd->starterTable.processTable.collect_job_usage(starterEntry, starter, step);
  dprintfx(D_FULLDEBUG, 0,
           "STARTD: cpu usage after scaling for %s (PID=%d)\n starter stime = %d.%06d, utime = %d.%06d\n job stime = "
           "%d.%06d, utime = %d.%06d\n",
           id().chars(), starterPid, starter.usage.stime_sec, starter.usage.stime_usec, starter.usage.utime_sec,
           starter.usage.utime_usec, step.usage.stime_sec, step.usage.stime_usec, step.usage.utime_sec,
           step.usage.utime_usec);
  if (dispatchUsage != nullptr) dispatchUsage->update_usage(event, text != nullptr ? text : "", starter, step);
}

int StartdStep::job_limit_check() {
  long long total = cpuTotal();
  const LimitPair& cpu = stepVars()->step_cpu_limit;
  QmLimit limit(QmLimit::STEP_CPU, cpu.hard, cpu.soft);
  if (!(flags & SF_HARD_CPU_REPORTED) && in_force(cpuHardLimit) && total >= cpuHardLimit) {
    flags |= SF_HARD_CPU_REPORTED;
    redline_cpu(0, "task cpu hard", cpuHardLimit, limit);
  }
  if (!(flags & SF_SOFT_CPU_REPORTED) && in_force(cpuSoftLimit) && total >= cpuSoftLimit) {
    flags |= SF_SOFT_CPU_REPORTED;
    redline_cpu(1, "task cpu soft", cpuSoftLimit, limit);
  }
  return 0;
}

// --- Accounting totals ----------------------------------------------------------------------------

void StartdStep::send_acct_totals() {
  if (isTerminated() || purgePort >= 0) return;
  if (dispatchUsage != nullptr) {
    if (UsageFile* file = dispatchUsage->usageFile()) file->fileWrite(*dispatchUsage);
  }
  Job* owner = job();
  string schedd_host = owner != nullptr ? owner->scheddHost() : string();
  if (!queueToSchedd(new AcctUpdateCommand(this), schedd_host, -1)) {
    dprintfx(D_ALWAYS, 0, "ACCT_UPDATE: Job %s unable to queue status file to %s.\n", id().chars(),
             schedd_host.chars());
  }
}
