// RSetUsage: one task instance's usage of a machine's resource set, a CPU usage paired with an
// adapter usage (either may be absent), as a machine's resource-set test hands them out.
//
// The record holds a reference on each usage it has and releases them when it is destroyed
// (release() lets them go earlier). It is a plain object owned by whoever holds it (the vector a
// test fills), never shared.
#ifndef QM_RSETUSAGE_H
#define QM_RSETUSAGE_H

#include "qm/AdapterUsage.h"
#include "qm/CpuUsage.h"

class RSetUsage {
 public:
  RSetUsage(CpuUsage* cpu, QmAdapterUsage* adapter) : cpu_(cpu), adapter_(adapter) {
    if (cpu_ != nullptr) cpu_->get_ref("RSetUsage");
    if (adapter_ != nullptr) adapter_->get_ref("RSetUsage");
  }
  ~RSetUsage() { release(); }
  RSetUsage(const RSetUsage&) = delete;
  RSetUsage& operator=(const RSetUsage&) = delete;

  CpuUsage* cpuUsage() const { return cpu_; }
  QmAdapterUsage* adapterUsage() const { return adapter_; }
  // Releases the record's references; the usages are gone from the record.
  void release() {
    if (cpu_ != nullptr) cpu_->rel_ref("RSetUsage");
    if (adapter_ != nullptr) adapter_->rel_ref("RSetUsage");
    cpu_ = nullptr;
    adapter_ = nullptr;
  }

 private:
  CpuUsage* cpu_;
  QmAdapterUsage* adapter_;
};

#endif
