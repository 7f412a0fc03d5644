/*
 * Checks the reader-writer locks from the outside, by who gets in, who has to wait and what the
 * lock reports. A test usually puts the lock in a known state, starts threads that block on it,
 * polls with eventually until the wait is visible, then releases and reads the atomics those
 * threads wrote. The same state table drives the full lock and the compact one, which must also
 * carry its holds over into a lock object made on demand. The SemaphoreControl tests add the
 * control lock and the configuration lock, which a waiting thread has to give up and take back. A
 * last test covers the one-word mutex.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Waiting.h"
#include "qm/Event.h"
#include "qm/Semaphore.h"
#include "qm/Thread.h"
#include "qm/WordMutex.h"

namespace {

// One row takes writes holds with p(), then reads holds with pr(), all on the test thread, and
// lists the report expected. No row mixes the two kinds. The value drops to 0 only in the row with
// a writer; readers leave it at 1 and show up in shared instead.
struct StateCase {
  const char* name;
  int writes;
  int reads;
  const char* state;
  int shared;
  int value;
};

class SemaphoreState : public ::testing::TestWithParam<StateCase> {};

TEST_P(SemaphoreState, ReportsStateSharedCountAndValue) {
  const StateCase& c = GetParam();
  Semaphore lock(1, 0);
  for (int i = 0; i < c.writes; ++i) lock.p();
  for (int i = 0; i < c.reads; ++i) lock.pr();
  EXPECT_STREQ(lock.internal()->state(), c.state);
  EXPECT_EQ(lock.internal()->reader_count(), c.shared);
  EXPECT_EQ(lock.internal()->value(), c.value);
  // One v() undoes one hold of either kind, so three_readers needs 0 + 3 = 3 calls before the lock
  // reads Unlocked.
  for (int i = 0; i < c.writes + c.reads; ++i) lock.v();
  EXPECT_STREQ(lock.internal()->state(), "Unlocked");
}

INSTANTIATE_TEST_SUITE_P(
    States, SemaphoreState,
    ::testing::Values(StateCase{"unlocked", 0, 0, "Unlocked", 0, 1},
                      StateCase{"written", 1, 0, "Locked Exclusive", 0, 0},
                      StateCase{"one_reader", 0, 1, "Shared Lock", 1, 1},
                      StateCase{"three_readers", 0, 3, "Shared Lock", 3, 1}),
    [](const ::testing::TestParamInfo<StateCase>& info) { return std::string(info.param.name); });

TEST(Semaphore, ManyReadersHoldItTogether) {
  Semaphore lock(1, 0);
  constexpr int kReaders = 4;
  std::atomic<int> inside{0};
  // The highest value inside has reached. Readers wait on this rather than on inside, because it
  // does not fall again when the first reader leaves.
  std::atomic<int> most{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      lock.pr();
      int now = ++inside;
      int seen = most.load();
      // Raises most to now unless another reader already stored a higher number. A failed exchange
      // reloads seen, so the test runs again on the fresh value: with now 2 and seen 3 the loop
      // ends without a store.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Stay until every reader is in: they can only all be in at once if reads share.
      eventually([&] { return most.load() == kReaders; });
      --inside;
      lock.v();
    });
  }
  for (auto& reader : readers) reader.join();
  // If reads excluded each other, inside would not pass 1 and this would find 1 instead of 4.
  EXPECT_EQ(most.load(), kReaders);
}

TEST(Semaphore, OneWriterKeepsOthersOut) {
  Semaphore lock(1, 0);
  lock.p();
  std::atomic<int> reader_in{0};
  std::atomic<int> writer_in{0};
  std::thread reader([&] {
    lock.pr();
    reader_in = 1;
    lock.v();
  });
  std::thread writer([&] {
    lock.p();
    writer_in = 1;
    lock.v();
  });
  // There is no event to poll for when something must not happen, so the test allows 100 ms for a
  // wrong entry to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(reader_in.load(), 0);
  EXPECT_EQ(writer_in.load(), 0);
  // The release has to come before the joins: both threads are waiting for this hold and could not
  // finish otherwise.
  lock.v();
  reader.join();
  writer.join();
  EXPECT_EQ(reader_in.load(), 1);
  EXPECT_EQ(writer_in.load(), 1);
}

// Each thread draws a ticket from order while it holds the lock, so the tickets give the order of
// entry: 1 for the writer, 2 for the reader that came later.
TEST(Semaphore, AWaitingWriterHoldsOffNewReaders) {
  Semaphore lock(1, 0);
  lock.pr();
  std::atomic<int> order{0};
  std::atomic<int> writer_turn{0};
  std::atomic<int> reader_turn{0};
  std::thread writer([&] {
    lock.p();
    writer_turn = ++order;
    lock.v();
  });
  // The reader may start only once the writer is queued. Earlier, it would rightly share the read
  // hold of this thread and draw the first ticket.
  ASSERT_TRUE(eventually([&] { return lock.internal()->waiting_writers() == 1; }));
  std::thread reader([&] {
    lock.pr();
    reader_turn = ++order;
    lock.v();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(reader_turn.load(), 0) << "a new reader went ahead of the waiting writer";
  lock.v();
  writer.join();
  reader.join();
  EXPECT_EQ(writer_turn.load(), 1);
  EXPECT_EQ(reader_turn.load(), 2);
}

// A hold belongs to the lock and not to the thread that took it, so p() on one thread may be
// paired with v() on another.
TEST(Semaphore, ReleaseFromAnotherThreadOpensTheLock) {
  Semaphore lock(1, 0);
  lock.p();
  std::thread other([&] { lock.v(); });
  other.join();
  EXPECT_STREQ(lock.internal()->state(), "Unlocked");
  // An answer of 1 means try_p() took the lock, hence the v() that follows.
  EXPECT_EQ(lock.internal()->try_p(), 1);
  lock.v();
}

TEST(Semaphore, AClosedLockWaitsForARelease) {
  // Created with 0 in place of the usual 1, the lock starts out closed: the first p() waits
  // although nobody holds it, until post_ready() lets it through.
  Semaphore gate(0, 0);
  std::atomic<int> through{0};
  std::thread waiter([&] {
    gate.p();
    through = 1;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(through.load(), 0);
  gate.post_ready();
  waiter.join();
  EXPECT_EQ(through.load(), 1);
}

// Runs the same rows as the full lock, first with the holds kept in the word and then, once a
// writer waits, with the lock object in place. Both must give the same report.
TEST_P(SemaphoreState, ACompactSemaphoreReportsTheSameBeforeAndAfterItMakesItsLock) {
  const StateCase& c = GetParam();
  CompactSemaphore lock;
  for (int i = 0; i < c.writes; ++i) lock.p();
  for (int i = 0; i < c.reads; ++i) lock.pr();
  EXPECT_STREQ(lock.state(), c.state);
  EXPECT_EQ(lock.reader_count(), c.shared);
  EXPECT_EQ(lock.value(), c.value);
  // Nobody has had to wait yet, so no lock object may exist.
  EXPECT_FALSE(lock.has_lock_object());
  // A writer that has to wait makes the lock object from the holds of the word.
  std::atomic<int> writer_in{0};
  std::thread writer([&] {
    lock.p();
    writer_in = 1;
    lock.v();
  });
  // In the unlocked row the writer gets in at once and nothing forces a lock object, so there is
  // no waiting state to check.
  if (c.writes + c.reads > 0) {
    ASSERT_TRUE(eventually([&] { return lock.has_lock_object(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(writer_in.load(), 0);
    EXPECT_STREQ(lock.state(), c.state);
    EXPECT_EQ(lock.reader_count(), c.shared);
    EXPECT_EQ(lock.value(), c.value);
  }
  // These holds were taken before the lock object existed and are released after it. The writer
  // gets in only if every one was carried over exactly once.
  for (int i = 0; i < c.writes + c.reads; ++i) lock.v();
  writer.join();
  EXPECT_EQ(writer_in.load(), 1);
  EXPECT_STREQ(lock.state(), "Unlocked");
  EXPECT_EQ(lock.value(), 1);
}

TEST(CompactSemaphore, AWaitingWriterHoldsOffNewReaders) {
  CompactSemaphore lock;
  lock.pr();
  std::atomic<int> order{0};
  std::atomic<int> writer_turn{0};
  std::atomic<int> reader_turn{0};
  std::thread writer([&] {
    lock.p();
    writer_turn = ++order;
    lock.v();
  });
  // The lock object appears when the writer has to wait, which makes it the sign that the writer
  // is queued and the reader may start.
  ASSERT_TRUE(eventually([&] { return lock.has_lock_object(); }));
  std::thread reader([&] {
    lock.pr();
    reader_turn = ++order;
    lock.v();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(writer_turn.load(), 0);
  EXPECT_EQ(reader_turn.load(), 0) << "a new reader went ahead of the waiting writer";
  lock.v();
  writer.join();
  reader.join();
  EXPECT_EQ(writer_turn.load(), 1);
  EXPECT_EQ(reader_turn.load(), 2);
}

// Two read holds taken here are released by one other thread, then a write hold by another, so the
// compact lock ties holds to no thread either.
TEST(CompactSemaphore, ReadersShareAndAReleaseFromAnotherThreadOpensIt) {
  CompactSemaphore lock;
  lock.pr();
  lock.pr();
  std::thread other([&] {
    lock.v();
    lock.v();
  });
  other.join();
  EXPECT_STREQ(lock.state(), "Unlocked");
  lock.p();
  std::thread releaser([&] { lock.v(); });
  releaser.join();
  EXPECT_EQ(lock.value(), 1);
  // Each thread was joined before the next step, so nobody waited and the holds stayed in the word
  // throughout.
  EXPECT_FALSE(lock.has_lock_object());
}

// Writers and readers race while the lock object is made under them: no hold may be lost or
// doubled (a lost one lets two writers in, a doubled one leaves the lock closed at the end).
TEST(CompactSemaphore, HoldsSurviveTheMoveIntoTheLockObject) {
  // Every round begins with a fresh lock, so the making of the lock object is raced again each
  // time.
  for (int round = 0; round < 20; ++round) {
    CompactSemaphore lock;
    std::atomic<int> writers_inside{0};
    std::atomic<int> overlaps{0};
    // Not atomic: the write hold alone protects it, so two writers inside together could lose an
    // increment.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 2000; ++i) {
          // About every third step reads. Adding t shifts the pattern between threads: thread 0
          // reads at i = 0, 3, 6 and thread 1 at i = 2, 5, 8, which mixes readers with writers.
          if ((i + t) % 3 == 0) {
            lock.pr();
            if (writers_inside.load() != 0) ++overlaps;
            lock.v();
            continue;
          }
          lock.p();
          // The increment yields 1 for a lone writer; anything higher means another writer is
          // inside too.
          if (++writers_inside != 1) ++overlaps;
          ++counter;
          --writers_inside;
          lock.v();
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    long expected = 0;
    for (int t = 0; t < 4; ++t) {
      // Counts the steps that took the write branch: 1333, 1334, 1333 and 1333 for threads 0 to 3,
      // together 5333.
      for (int i = 0; i < 2000; ++i) expected += (i + t) % 3 == 0 ? 0 : 1;
    }
    EXPECT_EQ(counter, expected);
    EXPECT_STREQ(lock.state(), "Unlocked");
    EXPECT_EQ(lock.value(), 1);
  }
}

// Thread A holds the control lock and waits in p() for a lock that B holds; B needs the control
// lock before it can release. A's wait must give the control lock up.
TEST(SemaphoreControl, AWaitGivesUpTheControlLock) {
  Semaphore lock(1, 0);
  std::atomic<int> b_has_lock{0};
  std::atomic<int> b_released{0};
  std::atomic<int> a_done{0};
  std::atomic<int> a_control_after{0};
  std::thread b([&] {
    lock.p();
    b_has_lock = 1;
    // B asks for the control lock only after A is queued in p(), so B can go on only if that wait
    // has let the control lock go.
    eventually([&] { return lock.internal()->waiting_writers() == 1; });
    Thread::gainControl();
    lock.v();
    b_released = 1;
    Thread::loseControl();
  });
  // A must find the lock taken, or its p() would return without a wait and prove nothing.
  ASSERT_TRUE(eventually([&] { return b_has_lock.load() == 1; }));
  std::thread a([&] {
    Thread::gainControl();
    lock.p();
    // Read straight after p() returns, so it shows whether the wait took the control lock back
    // before handing control to its caller.
    a_control_after = Thread::holdsControl();
    lock.v();
    Thread::loseControl();
    a_done = 1;
  });
  EXPECT_TRUE(eventually([&] { return a_done.load() == 1; })) << "deadlock";
  a.join();
  b.join();
  EXPECT_EQ(b_released.load(), 1);
  EXPECT_EQ(a_control_after.load(), 1) << "the wait did not take the control lock back";
}

// A started function gets a single pointer, so its arguments travel in a struct. The struct points
// at locals of the test, which must outlive the thread.
struct ReaderArgs {
  Event* event;
  std::atomic<int>* woke;
  std::atomic<int>* reads_after;
  std::atomic<int>* control_after;
};

// The flag woke is stored last, so a test that sees it set can rely on the two readings before it.
void wait_with_read_hold(void* argument) {
  auto* args = static_cast<ReaderArgs*>(argument);
  // A started thread holds the control lock and a configuration read hold.
  args->event->wait();
  args->reads_after->store(Thread::current()->config_read_holds());
  args->control_after->store(Thread::holdsControl());
  args->woke->store(1);
}

// A thread holding a configuration read hold waits in Event::wait; another takes the
// configuration for writing meanwhile.
TEST(SemaphoreControl, ConfigurationWriterGetsInWhileAReaderWaitsForAnEvent) {
  Event event;
  std::atomic<int> woke{0};
  std::atomic<int> reads_after{-1};
  std::atomic<int> control_after{-1};
  ReaderArgs args{&event, &woke, &reads_after, &control_after};
  int before = Thread::running_thread_count();
  ASSERT_GE(Thread::start(Thread::default_attrs, wait_with_read_hold, &args, 0, "reader"), 0);
  ASSERT_TRUE(eventually([&] { return event.waiters() == 1; }));
  std::atomic<int> written{0};
  std::thread writer([&] {
    // This write needs every read hold gone, so it succeeds only if the waiting reader has given
    // its own up.
    SemaphoreConfig::p();
    written = 1;
    SemaphoreConfig::v();
  });
  EXPECT_TRUE(eventually([&] { return written.load() == 1; })) << "the waiting reader kept its hold";
  writer.join();
  // Posted after the writer has finished, so the reader finds the configuration free when it takes
  // its hold back.
  event.do_post(1);
  ASSERT_TRUE(eventually([&] { return woke.load() == 1; }));
  EXPECT_EQ(reads_after.load(), 1);
  EXPECT_EQ(control_after.load(), 1);
  // The thread still runs for a moment after woke is set. Waiting for the count to fall keeps args
  // and event alive until it has ended.
  EXPECT_TRUE(eventually([&] { return Thread::running_thread_count() == before; }));
}

struct BackOffArgs {
  Semaphore* lock;
  std::atomic<int>* got;
  std::atomic<int>* reads_after;
};

void take_lock_with_read_hold(void* argument) {
  auto* args = static_cast<BackOffArgs*>(argument);
  // Gives up the control lock that the thread started with, leaving the configuration read hold as
  // the one thing p() has to juggle.
  Thread::loseControl();
  args->lock->p();
  args->reads_after->store(Thread::current()->config_read_holds());
  args->got->store(1);
  args->lock->v();
}

// T holds a configuration read hold and waits for a lock; while it waits a writer takes the
// configuration and then wants the same lock. When the lock comes free T must not keep it while it
// waits for its configuration hold, or the two would wait for each other for ever.
TEST(SemaphoreControl, ALockGrantedDuringAConfigurationWriteIsGivenBack) {
  Semaphore lock(1, 0);
  lock.p();  // held by this test thread
  std::atomic<int> got{0};
  std::atomic<int> reads_after{-1};
  BackOffArgs args{&lock, &got, &reads_after};
  int before = Thread::running_thread_count();
  ASSERT_GE(Thread::start(Thread::default_attrs, take_lock_with_read_hold, &args, 0, "backoff"), 0);
  // T must already be waiting, with its read hold given up, or the writer could not take the
  // configuration.
  ASSERT_TRUE(eventually([&] { return lock.internal()->waiting_writers() == 1; }));
  std::atomic<int> writer_step{0};
  std::thread writer([&] {
    SemaphoreConfig::p();
    writer_step = 1;
    lock.p();
    writer_step = 2;
    lock.v();
    SemaphoreConfig::v();
  });
  ASSERT_TRUE(eventually([&] { return writer_step.load() == 1; }));
  // The writer now has the configuration and wants the lock, so both threads compete for it. If T
  // wins, it must hand the lock back before the writer can reach step 2.
  lock.v();
  EXPECT_TRUE(eventually([&] { return writer_step.load() == 2; })) << "deadlock";
  writer.join();
  EXPECT_TRUE(eventually([&] { return got.load() == 1; }));
  // T comes out of p() with its read hold restored, which is possible once the writer has released
  // the configuration.
  EXPECT_EQ(reads_after.load(), 1);
  EXPECT_TRUE(eventually([&] { return Thread::running_thread_count() == before; }));
}

// The thread's record counts its own holds while state() and shared_count() describe the lock as a
// whole. The same v() ends a read hold or a write hold.
TEST(SemaphoreConfig, ReadHoldsAreCountedPerThread) {
  Thread* self = Thread::current();
  EXPECT_EQ(self->config_read_holds(), 0);
  SemaphoreConfig::pr();
  EXPECT_EQ(self->config_read_holds(), 1);
  EXPECT_STREQ(SemaphoreConfig::state(), "Shared Lock");
  EXPECT_EQ(SemaphoreConfig::shared_count(), 1);
  SemaphoreConfig::v();
  EXPECT_EQ(self->config_read_holds(), 0);
  SemaphoreConfig::p();
  EXPECT_EQ(self->config_write_held(), 1);
  EXPECT_STREQ(SemaphoreConfig::state(), "Locked Exclusive");
  SemaphoreConfig::v();
  EXPECT_EQ(self->config_write_held(), 0);
  EXPECT_STREQ(SemaphoreConfig::state(), "Unlocked");
}

TEST(SemaphoreConfig, AWriteWithAReadHoldIsAnInternalError) {
  // The error ends the process, so it is provoked in a child and the parent judges the exit
  // status.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SemaphoreConfig::pr();
    SemaphoreConfig::p();
    // Reached only if p() returned. Status 91 tells that apart from the expected 1, and _exit
    // keeps the child from running on into the test framework.
    _exit(91);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace

// The one-word mutex excludes: a try while it is held fails, and threads that contend for it
// (each counting under it, sleeping on the word when it is taken) lose no count.
TEST(WordMutex, HoldsExcludeAndContendingThreadsLoseNoUpdate) {
  WordMutex mutex;
  EXPECT_TRUE(mutex.try_lock());
  // The mutex is not recursive: even the thread that holds it fails a second try.
  EXPECT_FALSE(mutex.try_lock());
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    std::lock_guard<WordMutex> hold(mutex);
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got.load());
  mutex.unlock();
  waiter.join();
  EXPECT_TRUE(got.load());

  constexpr int kThreads = 4, kRounds = 20000;
  long long count = 0;  // not atomic: only the mutex keeps the increments whole
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard<WordMutex> hold(mutex);
        // Reading and writing back in separate steps leaves a gap in which an intruding thread's
        // update would be overwritten and the total of 4 * 20000 = 80000 missed.
        long long seen = count;
        if (i % 64 == 0) std::this_thread::yield();  // hold it across a switch now and then
        count = seen + 1;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(kThreads * kRounds, count);
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}
