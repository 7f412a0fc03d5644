// PerfData: the base of a daemon's performance record. The base carries no values: it encodes
// nothing (answering success), fetches nothing by attribute code and stores nothing; a daemon's
// performance report fills a record derived from it. Named attributes work as for every Context.
//
// Owned by the transaction that builds it; no lock of its own.
#ifndef QM_PERFDATA_H
#define QM_PERFDATA_H

#include "qm/Context.h"

class PerfData : public Context {
 public:
  PerfData() = default;
  ~PerfData() override {}

  using Context::type_name;
  const char* type_name() const override { return "PerfData"; }
  int encode(QmStream&) override { return 1; }
  Element* fetch(QM_Specification) override { return nullptr; }
  Element* fetch(const char* name) override { return Context::fetch(name); }
  // Stores nothing and answers 0 (the value is freed all the same).
  int insert(QM_Specification, Element* value) override {
    if (value != nullptr) value->deallocate();
    return 0;
  }
};

#endif
