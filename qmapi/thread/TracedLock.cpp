/*
 * Takes and releases a semaphore for reading or writing, and logs its state around those steps
 * while D_LOCKING is set. A TracedLock object runs the same functions for a scope: its constructor
 * locks according to the mode, and its destructor unlocks through release() unless the hold was
 * already given up.
 */
#include "qm/TracedLock.h"

#include "qm/Log.h"

namespace {

int locking_traced() { return dprintf_flag_is_set(D_LOCKING, 0); }

// One trace line with the signature, the name, the state and the shared holders.
void trace(const char* format, Semaphore& lock, const char* name, const char* signature) {
  SemInternal* sem = lock.internal();
  // The values follow the order of the format strings, signature before name, although callers
  // pass the name first.
  dprintfx(D_LOCKING, 0, format, signature, name, sem->state(), sem->reader_count());
}

}  // namespace

void TracedLock::lock_read(Semaphore& lock, const char* name, const char* signature) {
  if (locking_traced()) {
    trace("LOCK: (%s) Attempting to lock %s for read.  Current state is %s, %d shared locks\n", lock, name,
          signature);
  }
  lock.pr();
  if (locking_traced()) trace("%s : Got %s read lock.  state = %s, %d shared locks\n", lock, name, signature);
}

void TracedLock::lock_write(Semaphore& lock, const char* name, const char* signature) {
  if (locking_traced()) {
    trace("LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared locks\n", lock, name,
          signature);
  }
  lock.p();
  if (locking_traced()) trace("%s : Got %s write lock.  state = %s, %d shared locks\n", lock, name, signature);
}

void TracedLock::unlock(Semaphore& lock, const char* name, const char* signature) {
  // Traced before v(), while the hold still stands; afterwards another thread could already have
  // changed the state.
  if (locking_traced()) {
    trace("LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", lock, name, signature);
  }
  lock.v();
}

TracedLock::TracedLock(Semaphore& lock, const char* name, const char* signature, Mode mode)
    : lock_(lock), name_(name), signature_(signature), held_(1) {
  if (mode == READ) {
    lock_read(lock_, name_, signature_);
  } else {
    lock_write(lock_, name_, signature_);
  }
}

TracedLock::~TracedLock() { release(); }

void TracedLock::release() {
  if (!held_) return;
  // Cleared first, so the destructor after an early release() returns above and v() runs once per
  // hold.
  held_ = 0;
  unlock(lock_, name_, signature_);
}
