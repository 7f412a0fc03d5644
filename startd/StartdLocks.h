// The start daemon's own locks taken with their trace lines: each line carries the caller's
// signature text and the lock's count (SemInternal::value, 1 when free, 0 while held for
// writing), under D_LOCKING. ValueTracedLock is the scoped form; its static functions serve the
// places where the take and the release lie in different scopes. ControlReleased gives up the
// control lock alone for a scope.
#ifndef QM_STARTD_STARTDLOCKS_H
#define QM_STARTD_STARTDLOCKS_H

#include "qm/Semaphore.h"
#include "qm/Thread.h"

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

// The control lock given up for a scope, every other hold kept (the daemon's locks, the
// configuration read hold): for work that touches only objects no other thread can reach, and
// that takes long enough (a fork, the creation of a file) that the other threads should not wait
// for it. Taking the control lock back at the end waits for nothing, since nobody waits while
// holding it; unlike a BlockingSection, the configuration is not given up, so a caller may hold a
// lock that a reconfiguration wants.
class ControlReleased {
 public:
  ControlReleased() : had_(Thread::holdsControl()) {
    if (had_) Thread::loseControl();
  }
  ~ControlReleased() {
    if (had_) Thread::gainControl();
  }
  ControlReleased(const ControlReleased&) = delete;
  ControlReleased& operator=(const ControlReleased&) = delete;

 private:
  int had_;
};

#endif
