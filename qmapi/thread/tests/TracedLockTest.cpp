/*
 * Checks what TracedLock logs around a Semaphore and that it leaves the lock's state unread when
 * D_LOCKING is off. LogCapture is opened first with the flags under test, then the lock is taken
 * and given back, by a guard in an inner block or by the static calls. The captured lines, the
 * state and the read counts are compared after that.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogCapture.h"
#include "qm/TracedLock.h"

namespace {

const char kSignature[] = "virtual int Test::work(int)";

struct TraceCase {
  // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  TracedLock::Mode mode;
  std::vector<std::string> lines;
};

class TracedLockLines : public ::testing::TestWithParam<TraceCase> {};

TEST_P(TracedLockLines, WriteTheFiveTextsWithD_LOCKING) {
  LogCapture log(D_ALWAYS | D_LOCKING);
  Semaphore lock(1, 0);
  {
    // The inner block ends the guard, so its release line is in the log before the comparison.
    TracedLock guard(lock, "MachineSync", kSignature, GetParam().mode);
  }
  // Compares the whole list, so a missing, extra or reordered line fails.
  EXPECT_EQ(log.lines(), GetParam().lines);
  EXPECT_STREQ(lock.internal()->state(), "Unlocked");
}

// For read, the shared count goes 0, 1, 1: the release line still shows the lock as held, so it is
// written before the lock is given back.
INSTANTIATE_TEST_SUITE_P(
    Modes, TracedLockLines,
    ::testing::Values(
        TraceCase{"read",
                  TracedLock::READ,
                  {"LOCK: (virtual int Test::work(int)) Attempting to lock MachineSync for read.  Current state is "
                   "Unlocked, 0 shared locks\n",
                   "virtual int Test::work(int) : Got MachineSync read lock.  state = Shared Lock, 1 shared locks\n",
                   "LOCK: (virtual int Test::work(int)) Releasing lock on MachineSync.  state = Shared Lock, 1 "
                   "shared locks\n"}},
        TraceCase{"write",
                  TracedLock::WRITE,
                  {"LOCK: (virtual int Test::work(int)) Attempting to lock MachineSync for write.  Current state is "
                   "Unlocked, 0 shared locks\n",
                   "virtual int Test::work(int) : Got MachineSync write lock.  state = Locked Exclusive, 0 shared "
                   "locks\n",
                   "LOCK: (virtual int Test::work(int)) Releasing lock on MachineSync.  state = Locked Exclusive, 0 "
                   "shared locks\n"}}),
    [](const ::testing::TestParamInfo<TraceCase>& info) { return std::string(info.param.name); });

// A lock object that counts how often its state is read.
class CountingSem : public SemInternal {
 public:
  CountingSem() : SemInternal(1) {}
  const char* state() override {
    // Counts, then defers to the base class, so the logged text stays the same. The counters are
    // plain ints because a single thread uses the lock.
    ++state_calls;
    return SemInternal::state();
  }
  int reader_count() override {
    ++count_calls;
    return SemInternal::reader_count();
  }
  int state_calls = 0;
  int count_calls = 0;
};

class CountingLock : public Semaphore {
 public:
  CountingLock() : Semaphore(new CountingSem) {}
  // The cast holds because the constructor installs a CountingSem.
  CountingSem& counting() { return *static_cast<CountingSem*>(internal()); }
};

TEST(TracedLock, WithoutD_LOCKINGTheStateIsNotRead) {
  LogCapture log(D_ALWAYS);
  CountingLock lock;
  {
    TracedLock reading(lock, "protocol lock", kSignature, TracedLock::READ);
  }
  {
    TracedLock writing(lock, "protocol lock", kSignature, TracedLock::WRITE);
    writing.release();
    // A repeated release must do nothing, and so must the destructor that follows it.
    writing.release();
  }
  EXPECT_EQ(lock.counting().state_calls, 0);
  EXPECT_EQ(lock.counting().count_calls, 0);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_STREQ(lock.internal()->state(), "Unlocked");
}

TEST(TracedLock, WithD_LOCKINGTheStateIsReadForEachLine) {
  LogCapture log(D_ALWAYS | D_LOCKING);
  CountingLock lock;
  TracedLock::lock_write(lock, "interval timer synch", kSignature);
  TracedLock::unlock(lock, "interval timer synch", kSignature);
  // Attempting, got and releasing make three lines, and each reads the state and the reader count
  // once.
  EXPECT_EQ(lock.counting().state_calls, 3);
  EXPECT_EQ(lock.counting().count_calls, 3);
  EXPECT_EQ(log.lines().size(), 3u);
}

TEST(TracedLock, EarlyReleaseIsTheOnlyRelease) {
  LogCapture log(D_ALWAYS | D_LOCKING);
  Semaphore lock(1, 0);
  {
    TracedLock guard(lock, "MachineSync", kSignature, TracedLock::WRITE);
    guard.release();
    EXPECT_STREQ(lock.internal()->state(), "Unlocked");
  }
  EXPECT_EQ(log.count_containing("Releasing lock on MachineSync"), 1);
  // With one release line and the value at 1, the destructor neither logged nor released a second
  // time.
  EXPECT_EQ(lock.internal()->value(), 1);
}

}  // namespace
