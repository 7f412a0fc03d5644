// The forwarding of one hierarchical message (qm/OneShotMessageOut.h).
#include "qm/OneShotMessageOut.h"

#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/TracedLock.h"

// Reads caller_status if it is set, so the caller's variable must outlive this object. A
// forward_lock handed in is released here, at the very end.
OneShotMessageOut::~OneShotMessageOut() {
  static const char kFn[] = "virtual OneShotMessageOut::~OneShotMessageOut()";
  if (caller_status != nullptr) {
    dprintfx(D_HIERARCHICAL, 0, "%s: Transaction is complete. Final status is %d\n", kFn, *caller_status);
  } else {
    dprintfx(D_HIERARCHICAL, 0, "%s: Transaction is deleted.\n", kFn);
  }
  if (forward_lock != nullptr) TracedLock::unlock(*forward_lock, "forwardMessage", kFn);
}

int OneShotMessageOut::reInit(int) {
  static const char kFn[] = "virtual int OneShotMessageOut::reInit(int)";
  // The count drops before the test: starting from 3, two calls return 1 with 2 and 1 left, and
  // the third sets the status to 0 and returns 0.
  if (--retries_left <= 0) {
    dprintfx(D_HIERARCHICAL, 0, "%s: Transaction failed! Setting status to zero\n", kFn);
    if (caller_status != nullptr) *caller_status = 0;
    return 0;
  }
  dprintfx(D_HIERARCHICAL, 0, "%s: Transmission failed! %d retries left\n", kFn, retries_left);
  return 1;
}
