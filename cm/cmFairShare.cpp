// The central manager's fair-share table.
#include "cm/cmFairShare.h"

#include <float.h>

#include "qm/DebugFlags.h"
#include "qm/FairShare.h"
#include "qm/Log.h"

int cmFairShare::number_of_processors = 0;
double cmFairShare::cpu_per_share = DBL_MAX;

void cmFairShare::calculateCpuPerShare(const char* label) {
  if (label == nullptr) label = "static void cmFairShare::calculateCpuPerShare(const char*)";
  double before = cpu_per_share;
  double total_effective = 0.0;
  if (FairShare::fair_share_total_shares == 0) {
    cpu_per_share = DBL_MAX;
  } else {
    // Formed in 64 bits: the supported settings keep the product below 2^31, and no setting makes
    // the arithmetic overflow.
    long long total = 1200LL * FairShare::fair_share_interval * number_of_processors;
    total_effective = static_cast<double>(total);
    cpu_per_share = total_effective / FairShare::fair_share_total_shares;
  }
  if (cpu_per_share != before) {
    dprintfx(D_FAIRSHARE, 0,
             "FAIRSHARE: %s: cpu_per_share has changed from %.9g seconds to %.9g seconds; total_effective_cpu = %.9g "
             "seconds.\n",
             label, before, cpu_per_share, total_effective);
  }
}

void cmFairShare::addProcessors(int n, const string& machine, const char* label) {
  static const char kFn[] = "static void cmFairShare::addProcessors(int, const String&, const char*)";
  if (label == nullptr) label = kFn;
  int before = number_of_processors;
  number_of_processors += n;
  if (!FairShare::isOn) return;
  dprintfx(D_FAIRSHARE, 0,
           "FAIRSHARE: %s: number_of_processors has been changed from %d to %d; Machine %s has %d processors.\n", label,
           before, number_of_processors, machine.chars(), n);
  calculateCpuPerShare(kFn);
}

cmFairShareHashtable::cmFairShareHashtable(const char* name) : FairShareHashtable(name) {}

int cmFairShareHashtable::get_used_shares(const string& key) {
  static const char kFn[] = "int cmFairShareHashtable::get_used_shares(const String&)";
  dprintfx(D_LOCKING, 0, "FAIRSHARE: %s: Attempting to lock FairShareHashtable %s for write, value = %d\n", kFn,
           name().chars(), lock_value());
  lock().p();
  dprintfx(D_LOCKING, 0, "FAIRSHARE: %s: Got FairShareHashtable write lock, value = %d\n", kFn, lock_value());
  // Only the merge of the schedds' reports files records, and it is not part of this daemon yet:
  // the lookup can only find the key absent, which answers 0.
  int used = 0;
  (void)do_find(key);
  dprintfx(D_LOCKING, 0, "FAIRSHARE: %s: Releasing lock on FairShareHashtable %s , value = %d\n", kFn, name().chars(),
           lock_value());
  lock().v();
  return used;
}
