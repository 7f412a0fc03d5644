// HierarchicalData: the payload of a hierarchical communique (qm/HierarchicalCommunique.h), a
// context that travels as an element. The masters that forward a communique ask its kind, to hand
// it to their start daemon in the matching transaction, and its id, to name it in a failure report.
#ifndef QM_HIERARCHICALDATA_H
#define QM_HIERARCHICALDATA_H

#include "qm/Context.h"

class HierarchicalData : public Context {
 public:
  // The kinds, as the failure report (102) carries them.
  enum Kind { GANG_MATRIX = 1, GANG_MATRIX_CANCELLATION = 2 };

  ~HierarchicalData() override {}
  virtual int hierarchicalKind() const = 0;
  // The id of the matrix the payload is or cancels (a time value).
  virtual long long hierarchicalId() const = 0;
};

#endif
