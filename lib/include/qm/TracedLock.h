// Traced named locks: a Semaphore taken and released with the lock trace lines under D_LOCKING.
//
// The lines carry the caller's signature text (a literal such as "virtual void
// IntervalTimer::post_ready()"), the lock's name, SemInternal::state() and the number of shared
// holders:
//   "LOCK: (%s) Attempting to lock %s for read.  Current state is %s, %d shared locks\n"
//   "%s : Got %s read lock.  state = %s, %d shared locks\n"
//   "LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared locks\n"
//   "%s : Got %s write lock.  state = %s, %d shared locks\n"
//   "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n"
// With D_LOCKING off nothing is formatted and the lock's state is not even read.
//
// TracedLock is the scoped form: it takes the lock in its constructor and releases it when it goes
// away (or at release()). The static functions serve the places where the take and the release lie
// in different scopes or threads.
#ifndef QM_TRACEDLOCK_H
#define QM_TRACEDLOCK_H

#include "qm/Semaphore.h"

class TracedLock {
 public:
  enum Mode { READ, WRITE };

  TracedLock(Semaphore& lock, const char* name, const char* signature, Mode mode);
  ~TracedLock();
  TracedLock(const TracedLock&) = delete;
  TracedLock& operator=(const TracedLock&) = delete;

  // Releases the lock before the scope ends; later calls do nothing.
  void release();

  static void lock_read(Semaphore& lock, const char* name, const char* signature);
  static void lock_write(Semaphore& lock, const char* name, const char* signature);
  static void unlock(Semaphore& lock, const char* name, const char* signature);

 private:
  Semaphore& lock_;
  const char* name_;
  const char* signature_;
  int held_;
};

#endif
