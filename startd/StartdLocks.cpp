/*
 * Wraps taking and releasing a Semaphore in trace lines whose wording comes from one text table
 * per lock. The scoped object goes through the same static functions that callers may use
 * directly, so both forms log alike.
 */
#include "StartdLocks.h"

#include "qm/Log.h"

const ValueLockTexts kStarterTableLockTexts = {
    "%s: Attempting to lock starter table for write, value = %d\n",
    "%s: Got starter table write lock, value = %d\n",
    "%s: Attempting to lock starter table for read, value = %d\n",
    "%s: Got starter table read lock, value = %d\n",
    "%s: Releasing lock on starter table, value = %d\n",
};

// Read and write share their wording here, so the log does not tell the two modes apart.
const ValueLockTexts kShutdownLockTexts = {
    "%s: Attempting to get shutdown lock, value = %d\n",
    "%s: Got shutdown lock, value = %d\n",
    "%s: Attempting to get shutdown lock, value = %d\n",
    "%s: Got shutdown lock, value = %d\n",
    "%s: Releasing shutdown lock, value = %d\n",
};

const ValueLockTexts kCountLockTexts = {
    "%s: Attempting to get count_lock, value = %d\n",
    "%s: Got count_lock, value = %d\n",
    "%s: Attempting to get share of count_lock, value = %d\n",
    "%s: Got share of count_lock, value = %d\n",
    "%s: Releasing count_lock, value = %d\n",
};

const ValueLockTexts kProcessTableLockTexts = {
    "%s: Attempting to lock process table for write, value = %d\n",
    "%s: Got process table write lock, value = %d\n",
    "%s: Attempting to lock process table for read, value = %d\n",
    "%s: Got process table read lock, value = %d\n",
    "%s: Releasing lock on process table, value = %d\n",
};

namespace {

// The flag is tested first so that the count is not fetched when tracing is off. The count is a
// snapshot that another thread may change at once.
void trace(const char* format, const char* signature, Semaphore& lock) {
  if (!dprintf_flag_is_set(D_LOCKING, 0)) return;
  dprintfx(D_LOCKING, 0, format, signature, lock.internal()->value());
}

}  // namespace

void ValueTracedLock::lock_write(Semaphore& lock, const ValueLockTexts& texts, const char* signature) {
  // Traced before the wait: an attempt line with no matching got line shows a thread still
  // blocked.
  trace(texts.attempt_write, signature, lock);
  lock.p();
  trace(texts.got_write, signature, lock);
}

void ValueTracedLock::lock_read(Semaphore& lock, const ValueLockTexts& texts, const char* signature) {
  trace(texts.attempt_read, signature, lock);
  lock.pr();
  trace(texts.got_read, signature, lock);
}

void ValueTracedLock::unlock(Semaphore& lock, const ValueLockTexts& texts, const char* signature) {
  // Traced while the lock is still held, so a write hold shows its own count.
  trace(texts.release, signature, lock);
  lock.v();
}

// The lock, texts and signature are kept by reference or pointer and must outlive this object.
ValueTracedLock::ValueTracedLock(Semaphore& lock, const ValueLockTexts& texts, const char* signature, Mode mode)
    : lock_(lock), texts_(texts), signature_(signature), held_(1) {
  if (mode == WRITE) {
    lock_write(lock_, texts_, signature_);
  } else {
    lock_read(lock_, texts_, signature_);
  }
}

ValueTracedLock::~ValueTracedLock() { release(); }

void ValueTracedLock::release() {
  if (!held_) return;
  // Cleared so that the destructor, after an early release, does not call v() a second time.
  held_ = 0;
  unlock(lock_, texts_, signature_);
}
