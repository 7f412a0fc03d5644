// FairShareHashtable: a table of fair-share records (FairShareData) by key.
//
// Records are filed under the key the record forms from its name and type ("USER_<name>",
// "GROUP_<name>"). The table's holder takes its lock around every use of the records; the lock
// is a read-write Semaphore(1, 0) whose value appears in the holders' lock traces.
//
// The class has no virtual destructor: a table is always destroyed through its own type.
#ifndef QM_FAIRSHAREHASHTABLE_H
#define QM_FAIRSHAREHASHTABLE_H

#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/Semaphore.h"
#include "qm/String.h"
#include "util/Hashtable.h"

class FairShareData;

class FairShareHashtable {
 public:
  // A null name gives "NewTable".
  explicit FairShareHashtable(const char* name)
      : name_(name != nullptr ? name : "NewTable"), records_(19, 0.75f), lock_(1, 0) {
    dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: FairShareHashtable %s has been created.\n", name_.chars());
  }
  FairShareHashtable(const FairShareHashtable&) = delete;
  FairShareHashtable& operator=(const FairShareHashtable&) = delete;

  const string& name() const { return name_; }
  Semaphore& lock() { return lock_; }
  // The lock's present value for the lock traces (0 before the lock has its inner part).
  int lock_value() { return lock_.internal() != nullptr ? lock_.internal()->value() : 0; }
  // The record filed under key, or null; the caller holds the lock.
  FairShareData* do_find(const string& key);
  unsigned int recordCount() const { return records_.count(); }

 private:
  string name_;
  Hashtable<string, FairShareData*> records_;
  Semaphore lock_;
};

#endif
