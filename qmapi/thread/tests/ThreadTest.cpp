/*
 * Checks what a thread begun with Thread::start holds, counts, logs and leaves behind, and how the
 * control lock, the per-thread record and signal routing behave. Most tests start look_around,
 * which notes what it sees in a Seen on the test's stack and then parks on its event. The test
 * reads the notes, posts the event and waits for the running count to fall back, since the thread
 * uses that stack object until it wakes. The count covers the whole process, so tests usually
 * compare it with the value taken before the start.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <set>
#include <string>

#include "LogCapture.h"
#include "Waiting.h"
#include "qm/Event.h"
#include "qm/Log.h"
#include "qm/Semaphore.h"
#include "qm/Thread.h"

namespace {

// The trace and failure tests compare whole log lines, so these prefixes must match the logged
// signatures character for character.
const char kStartOne[] = "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)";
const char kStartTwo[] =
    "static int Thread::start(ThreadAttrs&, void (*)(void*, void*), void*, void*, int, char*)";

// What a started thread saw of itself.
struct Seen {
  // Keeps the thread alive after it has reported, so that its name and its place in the running
  // count can still be checked.
  Event go;
  std::atomic<int> ran{0};
  // The -1 marks a reading that was not taken, since 0 is a possible answer for each of these.
  std::atomic<int> control{-1};
  std::atomic<int> reads{-1};
  std::atomic<int> flags{-1};
  void* second = nullptr;
};

void look_around(void* argument) {
  auto* seen = static_cast<Seen*>(argument);
  seen->control = Thread::holdsControl();
  seen->reads = Thread::current()->config_read_holds();
  seen->flags = Thread::current()->flags();
  // Stored after the readings: a test that sees ran at 1 may use all of them.
  seen->ran = 1;
  seen->go.wait();
}

void look_around_two(void* first, void* second) {
  // A plain pointer is enough here, because it is written before look_around stores the atomic ran
  // that the test waits for.
  static_cast<Seen*>(first)->second = second;
  look_around(first);
}

// The names of the process's threads as the system shows them.
std::set<std::string> thread_names() {
  std::set<std::string> names;
  DIR* tasks = opendir("/proc/self/task");
  // An empty set makes the caller's name count 0, so a failure to list the threads shows up as a
  // failed check.
  if (tasks == nullptr) return names;
  while (struct dirent* entry = readdir(tasks)) {
    // Skips the . and .. entries; the others are named by thread id.
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    // A thread that ended after it was listed adds an empty name, which does not disturb a lookup
    // by name. Threads with equal names fall together into one entry.
    names.insert(name);
  }
  closedir(tasks);
  return names;
}

// Linux keeps 15 characters of a thread name. negotiateThread has exactly 15 and is shown whole,
// while StartdStep::waitForWallClock is cut to StartdStep::wai.
struct StartCase {
  int flags;
  const char* name;
  const char* shown;
};

class ThreadStarting : public ::testing::TestWithParam<StartCase> {};

TEST_P(ThreadStarting, NewThreadHoldsControlAndAReadHoldAndIsCounted) {
  const StartCase& c = GetParam();
  Seen seen;
  int before = Thread::running_thread_count();
  int rc = Thread::start(Thread::default_attrs, look_around, &seen, c.flags, c.name);
  // A successful start answers with the running count, the new thread included.
  ASSERT_EQ(rc, before + 1);
  ASSERT_TRUE(eventually([&] { return seen.ran.load() == 1; }));
  EXPECT_EQ(Thread::running_thread_count(), before + 1);
  EXPECT_EQ(seen.control.load(), 1);
  EXPECT_EQ(seen.reads.load(), 1);
  EXPECT_EQ(seen.flags.load(), c.flags);
  EXPECT_EQ(thread_names().count(c.shown), 1u);
  seen.go.do_post(0);
  // The count falls when the thread ends, so the checks below look at what is left after it.
  EXPECT_TRUE(eventually([&] { return Thread::running_thread_count() == before; }));
  // It gave back what it held.
  EXPECT_EQ(SemaphoreConfig::shared_count(), 0);
  // This would block for ever if the ended thread had kept the control lock.
  Thread::gainControl();
  Thread::loseControl();
}

INSTANTIATE_TEST_SUITE_P(Flags, ThreadStarting,
                         ::testing::Values(StartCase{0, "negotiateThread", "negotiateThread"},
                                           StartCase{1, "StartdStep::waitForWallClock", "StartdStep::wai"}));

TEST(Thread, TwoArgumentStartPassesBoth) {
  Seen seen;
  int marker = 0;
  int before = Thread::running_thread_count();
  ASSERT_GT(Thread::start(Thread::default_attrs, look_around_two, &seen, &marker, 0, "cm::obBridgeLog"), 0);
  ASSERT_TRUE(eventually([&] { return seen.ran.load() == 1; }));
  // Compares addresses, so the second argument must arrive as the very pointer that was passed.
  EXPECT_EQ(seen.second, &marker);
  seen.go.do_post(0);
  EXPECT_TRUE(eventually([&] { return Thread::running_thread_count() == before; }));
}

// The hook makes one start fail with the given errno: the answer is its negative, the function
// does not run, the count stays put and one line is logged with the count and the reason.
TEST(Thread, TheFailureHookFailsOnlyTheNextStart) {
  Seen seen;
  const int before = Thread::running_thread_count();
  LogCapture log(D_ALWAYS);
  Thread::fail_next_start(EAGAIN);
  EXPECT_EQ(Thread::start(Thread::default_attrs, look_around, &seen, 0, "hooked"), -EAGAIN);
  EXPECT_EQ(Thread::running_thread_count(), before);
  EXPECT_EQ(seen.ran.load(), 0);
  EXPECT_EQ(log.count_containing("Unable to allocate thread, running thread count = " + std::to_string(before) +
                                 ".  Reason is " + strerror(EAGAIN)),
            1);
  // The next start runs again.
  ASSERT_GT(Thread::start(Thread::default_attrs, look_around, &seen, 0, "after"), 0);
  ASSERT_TRUE(eventually([&] { return seen.ran.load() == 1; }));
  seen.go.do_post(0);
  EXPECT_TRUE(eventually([&] { return Thread::running_thread_count() == before; }));
}

// The field two selects the overload with two arguments, and lines is how many allocation lines
// the log must hold: 1 with D_THREAD among the flags, 0 without it.
struct TraceCase {
  const char* name;
  DebugMask flags;
  int two;
  int lines;
};

class ThreadStartTrace : public ::testing::TestWithParam<TraceCase> {};

TEST_P(ThreadStartTrace, AllocationLineOnlyWithD_THREAD) {
  const TraceCase& c = GetParam();
  LogCapture log(c.flags);
  Seen seen;
  int marker = 0;
  int rc = c.two ? Thread::start(Thread::default_attrs, look_around_two, &seen, &marker, 0, "two")
                 : Thread::start(Thread::default_attrs, look_around, &seen, 0, "one");
  ASSERT_GT(rc, 0);
  std::string expected = std::string(c.two ? kStartTwo : kStartOne) +
                         ": Allocated new thread, running thread count = " + std::to_string(rc) + "\n";
  int found = 0;
  // Adds 1 for each line that equals the expected text as a whole; other lines in the log do not
  // matter.
  for (const std::string& line : log.lines()) found += line == expected;
  EXPECT_EQ(found, c.lines);
  seen.go.do_post(0);
  // Since rc counts the new thread, rc - 1 is the count from before the start: with rc 1 this
  // waits for 0.
  eventually([&] { return Thread::running_thread_count() == rc - 1; });
}

INSTANTIATE_TEST_SUITE_P(
    Flags, ThreadStartTrace,
    ::testing::Values(TraceCase{"one_on", D_ALWAYS | D_THREAD, 0, 1}, TraceCase{"one_off", D_ALWAYS, 0, 0},
                      TraceCase{"two_on", D_ALWAYS | D_THREAD, 1, 1}, TraceCase{"two_off", D_ALWAYS, 1, 0}),
    [](const ::testing::TestParamInfo<TraceCase>& info) { return std::string(info.param.name); });

TEST(Thread, AFailedStartIsLoggedAndAnswersMinusTheErrno) {
  LogCapture log(D_ALWAYS);
  ThreadAttrs huge;
  // This asks for 64 TiB of stack, so that the start fails. The cast comes first because an int
  // cannot be shifted by 46.
  huge.stack_size = static_cast<size_t>(1) << 46;
  Seen seen;
  int before = Thread::running_thread_count();
  int rc = Thread::start(huge, look_around, &seen, 0, "too big");
  ASSERT_LT(rc, 0);
  EXPECT_NE(rc, -99);
  EXPECT_EQ(Thread::running_thread_count(), before);
  // The answer is the negated errno, so -rc gives strerror the reason that the log line must
  // carry.
  std::string expected = std::string(kStartOne) + ": Unable to allocate thread, running thread count = " +
                         std::to_string(before) + ".  Reason is " + strerror(-rc) + "\n";
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], expected);
}

// Gains do not nest: after two of them one loseControl() frees the lock, which is what lets the
// other thread in. A lose without a hold changes nothing.
TEST(ThreadControl, GainIsIdempotentAndLoseReleasesOnlyAHeldLock) {
  EXPECT_EQ(Thread::holdsControl(), 0);
  Thread::loseControl();  // not held: nothing happens
  Thread::gainControl();
  Thread::gainControl();
  EXPECT_EQ(Thread::holdsControl(), 1);
  std::atomic<int> other_got{0};
  std::thread other([&] {
    Thread::gainControl();
    other_got = 1;
    Thread::loseControl();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The second gain must not have released or toggled anything, so the other thread is still shut
  // out.
  EXPECT_EQ(other_got.load(), 0);
  Thread::loseControl();
  other.join();
  EXPECT_EQ(other_got.load(), 1);
  EXPECT_EQ(Thread::holdsControl(), 0);
}

// The section gives up the control lock and the read hold when it is built and takes them back at
// the end of its scope. The second block runs with nothing held and must end with nothing held.
TEST(ThreadControl, BlockingSectionGivesBackAndRetakesExactlyWhatWasHeld) {
  Thread* self = Thread::current();
  Thread::gainControl();
  SemaphoreConfig::pr();
  {
    BlockingSection section;
    EXPECT_EQ(Thread::holdsControl(), 0);
    EXPECT_EQ(self->config_read_holds(), 0);
    EXPECT_EQ(SemaphoreConfig::shared_count(), 0);
  }
  EXPECT_EQ(Thread::holdsControl(), 1);
  EXPECT_EQ(self->config_read_holds(), 1);
  SemaphoreConfig::v();
  Thread::loseControl();
  {
    BlockingSection section;
  }
  EXPECT_EQ(Thread::holdsControl(), 0);
  EXPECT_EQ(self->config_read_holds(), 0);
}

// The started threads need the control lock that the caller holds to begin: synchronize gives it
// up while it waits, returns once all of them began, and the caller holds it again.
TEST(ThreadControl, SynchronizeReturnsOnceEveryStartedThreadHasBegun) {
  Thread::gainControl();
  Seen seen[3];
  for (Seen& s : seen) ASSERT_GE(Thread::start(Thread::default_attrs, look_around, &s, 0, "sync"), 0);
  // The threads exist but cannot begin while this one holds the control lock, so none has run yet.
  for (Seen& s : seen) EXPECT_EQ(s.ran.load(), 0);
  Thread::synchronize();
  EXPECT_EQ(Thread::holdsControl(), 1);
  // Each began, holding the control lock until it waits for its go.
  for (Seen& s : seen) {
    EXPECT_EQ(s.ran.load(), 1);
    EXPECT_EQ(s.control.load(), 1);
  }
  for (Seen& s : seen) s.go.do_post(0);
  // A thread woken from its event takes the control lock back before it goes on, so the caller
  // must let go before it waits for them to end.
  Thread::loseControl();
  EXPECT_TRUE(eventually([] { return Thread::running_thread_count() == 0; }));
}

TEST(ThreadRecord, OriginThreadIsTheMainThreadsRecord) {
  // On Linux the thread id equals the process id in the main thread alone, so this makes sure the
  // comparison below is made there.
  ASSERT_EQ(syscall(SYS_gettid), getpid());
  EXPECT_EQ(Thread::current(), Thread::origin_thread);
  Thread* other = nullptr;
  std::thread t([&] { other = Thread::current(); });
  t.join();
  EXPECT_NE(other, Thread::origin_thread);
}

struct Daemon {
  std::atomic<int> released{0};
};

void release_daemon_data(void* data) { ++static_cast<Daemon*>(data)->released; }

// Returns at once after registering its data, so the release function is called as part of the
// thread's ending.
void keep_daemon_data(void* argument) {
  Thread::current()->set_daemon_data(argument, release_daemon_data);
  Thread::current()->set_encoder_context(7);
}

TEST(ThreadRecord, DaemonDataIsReleasedWhenTheThreadEnds) {
  Daemon daemon;
  int before = Thread::running_thread_count();
  ASSERT_GT(Thread::start(Thread::default_attrs, keep_daemon_data, &daemon, 0, "data"), 0);
  EXPECT_TRUE(eventually([&] { return daemon.released.load() == 1; }));
  EXPECT_TRUE(eventually([&] { return Thread::running_thread_count() == before; }));
  // The thread set its own word to 7; the test thread's record must not have changed.
  EXPECT_EQ(Thread::current()->encoder_context(), 0);
}

TEST(ThreadRecord, PeerMachineAndEncoderWordBelongToTheirThread) {
  // Just a recognisable pointer value: it is stored and compared here, and there is no object
  // behind it.
  auto* machine = reinterpret_cast<Machine*>(0x1000);
  Thread::current()->set_peer_machine(machine);
  Thread::current()->set_encoder_context(3);
  // Both start with values other than the expected defaults, so a thread that did not report would
  // fail the checks.
  Machine* seen_machine = machine;
  int seen_word = -1;
  std::thread t([&] {
    seen_machine = Thread::current()->peer_machine();
    seen_word = Thread::current()->encoder_context();
  });
  t.join();
  EXPECT_EQ(seen_machine, nullptr);
  EXPECT_EQ(seen_word, 0);
  EXPECT_EQ(Thread::current()->peer_machine(), machine);
  // The test thread's record lives on after this test, so the defaults are put back for the tests
  // that follow.
  Thread::current()->set_peer_machine(nullptr);
  Thread::current()->set_encoder_context(0);
}

// The SIGHUP handler: runs on the signal thread holding the control lock, takes a Semaphore and
// logs.
std::atomic<long> handler_thread{0};
std::atomic<int> handler_control{-1};
std::atomic<int> handler_reads{-1};
// A handler receives nothing but the signal number, so the test hands over its lock and collects
// the readings through globals.
Semaphore* handler_lock = nullptr;

void on_hangup(int signo) {
  handler_lock->p();
  handler_control = Thread::holdsControl();
  handler_reads = Thread::current()->config_read_holds();
  dprintfx(D_ALWAYS, 0, "Got signal %d on the signal thread\n", signo);
  // Stored after the other readings and the log call, so a nonzero value tells the test that those
  // are done.
  handler_thread = syscall(SYS_gettid);
  handler_lock->v();
}

TEST(ThreadSignals, RoutedHangupRunsItsHandlerOnTheSignalThread) {
  LogCapture log(D_ALWAYS);
  Semaphore lock(1, 0);
  // Must be set before the signal is routed, because the handler uses the pointer without checking
  // it.
  handler_lock = &lock;
  ASSERT_EQ(Thread::route_signal(SIGHUP, on_hangup), 0);
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  ASSERT_TRUE(eventually([] { return handler_thread.load() != 0; }));
  EXPECT_NE(handler_thread.load(), syscall(SYS_gettid));
  EXPECT_EQ(handler_control.load(), 1);
  EXPECT_EQ(handler_reads.load(), 1);
  EXPECT_TRUE(log.wait_for("Got signal 1 on the signal thread\n"));
  // The handler is still running when it stores its thread id, so the test waits until its read
  // hold is gone.
  EXPECT_TRUE(eventually([&] { return SemaphoreConfig::shared_count() == 0; }));
  Thread::route_signal(SIGHUP, nullptr);
}

TEST(ThreadSignals, OnlyAsynchronousSignalsCanBeRouted) {
  // SIGKILL and SIGSTOP cannot be caught, SIGPIPE and SIGSEGV arise from what a thread itself
  // does, and 0, -1 and 4096 are no signal numbers. Each must be refused with -EINVAL.
  const int refused[] = {SIGKILL, SIGSTOP, SIGPIPE, SIGSEGV, 0, -1, 4096};
  for (int signo : refused) EXPECT_EQ(Thread::route_signal(signo, on_hangup), -EINVAL) << signo;
}

TEST(ThreadSignals, IgnoredPipeMakesAWriteFailWithEPIPE) {
  EXPECT_EQ(Thread::origin_thread->handle_signal(SIGTERM), -EINVAL);
  // Without this the default action of SIGPIPE would end the test process at the write below.
  ASSERT_EQ(Thread::origin_thread->handle_signal(SIGPIPE), 0);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // With the peer end closed, the next write has no reader and fails instead of being buffered.
  close(fds[1]);
  errno = 0;
  EXPECT_EQ(write(fds[0], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[0]);
}

}  // namespace
