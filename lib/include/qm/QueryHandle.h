// The handle behind the plain-function query interface (qm/QueryApi.h), for the code that also
// reads what only the query object knows (the reply's administrator flag) or feeds it a prepared
// reply in place of a daemon's.
#ifndef QM_QUERYHANDLE_H
#define QM_QUERYHANDLE_H

#include <memory>

#include "qm/Query.h"
#include "qm/QueryApi.h"

struct QmQueryHandle {
  int kind = 0;
  // The data word of the last request (which items the caller reads).
  int data = 0;
  std::unique_ptr<QmQuery> query;
  Element* (*next)(QmQuery&) = nullptr;
};

#endif
