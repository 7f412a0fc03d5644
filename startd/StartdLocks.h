// The start daemon's own locks taken with their trace lines: each line carries the caller's
// signature text and the lock's count (SemInternal::value, 1 when free, 0 while held for
// writing), under D_LOCKING. ValueTracedLock is the scoped form; its static functions serve the
// places where the take and the release lie in different scopes.
#ifndef QM_STARTD_STARTDLOCKS_H
#define QM_STARTD_STARTDLOCKS_H

#include "qm/Semaphore.h"

// The five texts of one lock; each has the signature (%s) and the count (%d).
struct ValueLockTexts {
  const char* attempt_write;
  const char* got_write;
  const char* attempt_read;
  const char* got_read;
  const char* release;
};

extern const ValueLockTexts kStarterTableLockTexts;
extern const ValueLockTexts kShutdownLockTexts;
extern const ValueLockTexts kCountLockTexts;
extern const ValueLockTexts kProcessTableLockTexts;

class ValueTracedLock {
 public:
  enum Mode { READ, WRITE };
  ValueTracedLock(Semaphore& lock, const ValueLockTexts& texts, const char* signature, Mode mode);
  ~ValueTracedLock();
  ValueTracedLock(const ValueTracedLock&) = delete;
  ValueTracedLock& operator=(const ValueTracedLock&) = delete;
  // Releases before the scope ends; later calls do nothing.
  void release();

  static void lock_write(Semaphore& lock, const ValueLockTexts& texts, const char* signature);
  static void lock_read(Semaphore& lock, const ValueLockTexts& texts, const char* signature);
  static void unlock(Semaphore& lock, const ValueLockTexts& texts, const char* signature);

 private:
  Semaphore& lock_;
  const ValueLockTexts& texts_;
  const char* signature_;
  int held_;
};

#endif
