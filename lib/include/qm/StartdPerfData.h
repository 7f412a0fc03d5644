// StartdPerfData: the start daemon's performance record, sixteen 32-bit counters: the running,
// pending and suspended steps and the steps with a starter; the step status events of the codes
// 1, 11, 13, 15, 12 and 5; the transactions of the count types 0, 1, 4, 5, 2 and 3 summed over
// every machine the daemon knows.
//
// On the wire it is a Context (sub_type 17, as every PerfData) whose items are the counters in
// order, coded 49201 to 49216, each an integer element; a receiver without this class reads and
// drops them. Owned by the transaction that builds it; no lock of its own.
#ifndef QM_STARTDPERFDATA_H
#define QM_STARTDPERFDATA_H

#include "qm/Element.h"
#include "qm/PerfData.h"
#include "qm/Stream.h"

class StartdPerfData : public PerfData {
 public:
  static constexpr int kCounters = 16;
  static constexpr int kFirstCode = 49201;

  StartdPerfData() = default;
  ~StartdPerfData() override {}

  using PerfData::type_name;
  const char* type_name() const override { return "StartdPerfData"; }
  int encode(QmStream& stream) override {
    for (int i = 0; i < kCounters; ++i) {
      int code = kFirstCode + i;
      Element* value = Element::allocate_int(counters[i]);
      int ok = stream.route(code) && stream.route(value);
      value->deallocate();
      if (!ok) return 0;
    }
    return 1;
  }

  // Counter n of the table (1 to 16) is counters[n - 1].
  int counters[kCounters] = {};
};

#endif
