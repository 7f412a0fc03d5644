// The part of an object made only when first used (most objects never need it): a slot that
// starts empty, filled once by whichever thread needs the part first.
#ifndef QM_MADEONFIRSTUSE_H
#define QM_MADEONFIRSTUSE_H

#include <atomic>

// The object the slot holds; when it is still empty, the one make() returns, published by
// compare-and-swap: a thread that loses the race deletes its own and takes the winner's. The
// object stays until its owner deletes what the slot holds.
template <class T, class Make>
T* made_on_first_use(std::atomic<T*>& slot, Make make) {
  T* held = slot.load(std::memory_order_acquire);
  if (held != nullptr) return held;
  T* made = make();
  if (slot.compare_exchange_strong(held, made, std::memory_order_acq_rel)) return made;
  delete made;
  return held;
}

#endif
