/*
 * Caches the interface list that source_ delivers, read on the first ready call and replaced whole
 * by each successful refresh.
 */
#include "qm/DynamicMachine.h"

#include <cstring>

int QmDynamicMachine::ready() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (read_) return 1;
  }
  // Called after the guard's scope has ended, since the refresh locks mutex_ itself.
  refreshDynamicMachine();
  return 1;
}

void QmDynamicMachine::refreshDynamicMachine() {
  std::vector<QmDynamicInterface> fresh;
  int rc = source_ ? source_(fresh) : 1;
  std::lock_guard<std::mutex> guard(mutex_);
  // Set even when the source fails or is absent, so ready does not ask again; the previous list
  // then stays.
  read_ = 1;
  if (rc == 0) interfaces_.swap(fresh);
}

int QmDynamicMachine::replaceOpState(unsigned state, const unsigned char* handle) {
  if (handle == nullptr) return 0;
  std::lock_guard<std::mutex> guard(mutex_);
  for (QmDynamicInterface& interface : interfaces_) {
    if (std::memcmp(interface.handle, handle, QmDynamicInterface::kHandleBytes) != 0) continue;
    interface.op_state = state;
    return 1;
  }
  return 0;
}

std::vector<QmDynamicInterface> QmDynamicMachine::interfaces() {
  std::lock_guard<std::mutex> guard(mutex_);
  return interfaces_;
}
