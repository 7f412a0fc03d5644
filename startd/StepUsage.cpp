// A step's CPU limits on this machine and the copy of its usage kept when a limit stops measuring.
#include <climits>

#include "StartdStep.h"
#include "qm/Status.h"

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
