// CpuUsage: the CPUs that one task of a step uses on one machine, and the multi-chip modules
// they lie on.
//
// A usage is a shared object: whoever stores one holds a reference (get_ref), and handing one
// over means the new holder takes a reference and the old one releases its own; the last release
// deletes it. A usage is filled before it is handed out and read afterwards; it carries no lock.
#ifndef QM_CPUUSAGE_H
#define QM_CPUUSAGE_H

#include <vector>

#include "qm/BitArray.h"
#include "qm/Context.h"
#include "qm/String.h"

class CpuUsage : public Context {
 public:
  CpuUsage() = default;
  explicit CpuUsage(const BitArray& cpus) : cpus_(cpus) {}

  using Context::type_name;
  const char* type_name() const override { return "CpuUsage"; }

  const BitArray& cpuBArray() const { return cpus_; }
  // A copy of the ids of the modules the CPUs lie on, in the order they were added.
  std::vector<int> mcmIds() const { return mcm_ids_; }
  void addMcmIds(const std::vector<int>& ids) { mcm_ids_.insert(mcm_ids_.end(), ids.begin(), ids.end()); }
  void addMcmIds(int id) { mcm_ids_.push_back(id); }

  // The CPU numbers, each followed by one blank, then "MCM " and each module id followed by one
  // blank when the usage has module ids ("0 1 MCM 3 ").
  explicit operator string() const;

 private:
  BitArray cpus_;
  std::vector<int> mcm_ids_;
};

#endif
