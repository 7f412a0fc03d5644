// Child processes: what the child runs with, what the reaper reports, and the identity switch.
// Every test starts real children (the helper program, /bin/sh) in a scratch directory; waits
// are for the child's end or for a file the child writes, never for a fixed time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "MungeFixture.h"
#include "ScratchDir.h"
#include "Waiting.h"
#include "qm/Event.h"
#include "qm/Identity.h"
#include "qm/Process.h"
#include "qm/Thread.h"

namespace {

const char* const kHelper = QM_PROCESS_HELPER;

// An event that counts its posts.
class CountingEvent : public Event {
 public:
  void do_post(int code) override {
    ++posts;
    Event::do_post(code);
  }
  std::atomic<int> posts{0};
};

// The probe's report: key -> value (the rest of the line).
std::map<std::string, std::string> read_report(const std::string& path) {
  std::map<std::string, std::string> report;
  std::istringstream lines(ScratchDir::read(path));
  std::string line;
  while (std::getline(lines, line)) {
    size_t blank = line.find(' ');
    std::string key = line.substr(0, blank);
    std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (key == "open") {
      report["open"] += value + ";";
    } else {
      report[key] = value;
    }
  }
  return report;
}

bool gone(pid_t pid) { return ScratchDir::read("/proc/" + std::to_string(pid) + "/stat").empty(); }

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ProcessManager::start_reaper(), 0); }
  ScratchDir dir;
};

// A child whose initialize() leaves a file behind and marks the object it ran in.
class MarkingProcess : public Process {
 public:
  explicit MarkingProcess(std::string path) : path_(std::move(path)) {}
  int initialize() override {
    ran_here = 1;
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 1;
    char pid_text[32];
    int n = snprintf(pid_text, sizeof pid_text, "%d", static_cast<int>(::getpid()));
    if (write(fd, pid_text, n) != n) return 1;
    close(fd);
    return 0;
  }
  int ran_here = 0;

 private:
  std::string path_;
};

struct EndCase {
  const char* name;
  std::vector<std::string> argv;
  int signal_to_send;    // 0: none
  int exit_code;         // the wanted exit code, -1: none (ended by a signal)
  int end_signal;        // the wanted signal, 0: none
  const char* stderr_text;  // text the child's standard error must hold, or null
};

// How a child starts: as a copy of this process (fork), or on its memory (without a copy).
enum StartMode { COPY, WITHOUT_COPY };

std::string mode_name(StartMode mode) { return mode == COPY ? "Copy" : "WithoutCopy"; }

class ProcessEndTest : public ProcessTest, public ::testing::WithParamInterface<std::tuple<EndCase, StartMode>> {};

TEST_P(ProcessEndTest, StatusAndEventTellHowTheChildEnded) {
  const EndCase& c = std::get<0>(GetParam());
  std::string err = dir.file("stderr");
  int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(err_fd, 0);
  int fdlist[3] = {-1, -1, err_fd};
  std::vector<char*> argv;
  for (const std::string& word : c.argv) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  CountingEvent ended;
  Process process;
  process.setStartWithoutCopy(std::get<1>(GetParam()) == WITHOUT_COPY);
  EXPECT_EQ(process.getpid(), -1);
  pid_t pid = process.spawnv(&ended, 3, fdlist, argv[0], argv.data());
  close(err_fd);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(process.getpid(), pid);
  if (c.signal_to_send != 0) {
    EXPECT_EQ(process.kill(c.signal_to_send), 0);
  }
  int code = ended.wait();
  ASSERT_EQ(process.wait(-1), 1);
  int status = process.getStatus();
  EXPECT_EQ(code, status);
  EXPECT_EQ(ended.posts.load(), 1);
  if (c.exit_code >= 0) {
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
  }
  if (c.end_signal != 0) {
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.end_signal);
  }
  if (c.stderr_text != nullptr) {
    EXPECT_NE(ScratchDir::read(err).find(c.stderr_text), std::string::npos);
  }
  // An ended child is never signalled again: its process id may belong to another process now.
  errno = 0;
  EXPECT_EQ(process.kill(SIGTERM), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(gone(pid));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessEndTest,
    ::testing::Combine(::testing::Values(
        EndCase{"ExitThree", {"/bin/sh", "-c", "exit 3"}, 0, 3, 0, nullptr},
        // The test process has SIGTERM blocked and SIGPIPE ignored (thread layer); the child
        // must not inherit either, or this child would never end.
        EndCase{"TermSignal", {"/bin/sleep", "60"}, SIGTERM, -1, SIGTERM, nullptr},
        EndCase{"MissingProgram",
                {"/nonexistent/qmill-program", "x"},
                0,
                127,
                0,
                "Error: exec of /nonexistent/qmill-program process failed, errno = 2.\n"}),
                       ::testing::Values(COPY, WITHOUT_COPY)),
    [](const ::testing::TestParamInfo<std::tuple<EndCase, StartMode>>& info) {
      return std::string(std::get<0>(info.param).name) + mode_name(std::get<1>(info.param));
    });

TEST_F(ProcessTest, InitializeRunsInTheChildBeforeExec) {
  std::string mark = dir.file("mark");
  MarkingProcess process(mark);
  Event ended;
  pid_t pid = process.spawnl(&ended, 0, nullptr, "/bin/true", "true", nullptr);
  ASSERT_GT(pid, 0);
  ended.wait();
  EXPECT_EQ(process.ran_here, 0);  // not in this process
  EXPECT_EQ(ScratchDir::read(mark), std::to_string(pid));
  EXPECT_TRUE(WIFEXITED(process.getStatus()) && WEXITSTATUS(process.getStatus()) == 0);
}

TEST_F(ProcessTest, AFailingInitializeEndsTheChildWithoutExec) {
  // The mark's directory does not exist, so initialize() fails; exec would have made "ran".
  std::string ran = dir.file("ran");
  MarkingProcess process(dir.file("missing/mark"));
  ASSERT_GT(process.spawnl(nullptr, 0, nullptr, "/bin/sh", "sh", "-c", ("touch " + ran).c_str(), nullptr), 0);
  ASSERT_EQ(process.wait(-1), 1);
  EXPECT_TRUE(WIFEXITED(process.getStatus()));
  EXPECT_NE(WEXITSTATUS(process.getStatus()), 0);
  EXPECT_EQ(access(ran.c_str(), F_OK), -1);
}

class StartModeTest : public ProcessTest, public ::testing::WithParamInterface<StartMode> {
 protected:
  int without_copy() const { return GetParam() == WITHOUT_COPY; }
};

TEST_P(StartModeTest, DescriptorsOutsideTheListAreClosedAndTheStandardOnesAreDevNull) {
  // Open in this process without close-on-exec: the child must not see it.
  std::string secret = dir.write("secret", "x");
  int leaked = open(secret.c_str(), O_RDONLY);
  ASSERT_GE(leaked, 3);
  std::string out = dir.file("report");
  Process process;
  process.setStartWithoutCopy(without_copy());
  ASSERT_GT(process.spawnl(nullptr, 0, nullptr, kHelper, "helper", "probe", out.c_str(), nullptr), 0);
  ASSERT_EQ(process.wait(-1), 1);
  close(leaked);
  ASSERT_EQ(process.getStatus(), 0);
  auto report = read_report(out);
  EXPECT_EQ(report["fd0"], "/dev/null read");
  EXPECT_EQ(report["fd1"], "/dev/null write");
  EXPECT_EQ(report["fd2"], "/dev/null write");
  EXPECT_EQ(report["open"], "");
}

TEST_P(StartModeTest, TheListPlacesDescriptorsAtTheirIndex) {
  std::string out = dir.file("report");
  std::string named = dir.write("named", "x");
  int fd = open(named.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Index 1 from a descriptor of this process, 3 from another; 0 and 2 unnamed.
  int fdlist[4] = {-1, fd, -1, fd};
  Process process;
  process.setStartWithoutCopy(without_copy());
  ASSERT_GT(process.spawnl(nullptr, 4, fdlist, kHelper, "helper", "probe", out.c_str(), nullptr), 0);
  ASSERT_EQ(process.wait(-1), 1);
  close(fd);
  auto report = read_report(out);
  EXPECT_EQ(report["fd0"], "/dev/null read");
  EXPECT_EQ(report["fd1"], named + " read");
  EXPECT_EQ(report["fd2"], "/dev/null write");
  EXPECT_EQ(report["open"], "3 " + named + ";");
}

struct ProbeStart {
  std::string out;
  int without_copy;
  Event done;
  sigset_t mask_before;
  sigset_t mask_after;
};

void spawn_probe_from_thread(void* argument) {
  auto* start = static_cast<ProbeStart*>(argument);
  Process process;
  process.setStartWithoutCopy(start->without_copy);
  pthread_sigmask(SIG_SETMASK, nullptr, &start->mask_before);
  if (process.spawnl(nullptr, 0, nullptr, kHelper, "helper", "probe", start->out.c_str(), nullptr) > 0) {
    pthread_sigmask(SIG_SETMASK, nullptr, &start->mask_after);
    process.wait(-1);
  }
  start->done.do_post(0);
}

TEST_P(StartModeTest, AChildOfADaemonThreadHasNoBlockedOrIgnoredSignals) {
  ASSERT_EQ(Thread::origin_thread->handle_signal(SIGPIPE), 0);
  ProbeStart start;
  start.out = dir.file("report");
  start.without_copy = without_copy();
  sigemptyset(&start.mask_before);
  sigfillset(&start.mask_after);
  ASSERT_GE(Thread::start(Thread::default_attrs, spawn_probe_from_thread, &start, 0, "spawner"), 0);
  start.done.wait();
  // The starting thread's own mask is what it was.
  for (int signo = 1; signo < NSIG; ++signo) {
    EXPECT_EQ(sigismember(&start.mask_after, signo), sigismember(&start.mask_before, signo)) << signo;
  }
  auto report = read_report(start.out);
  EXPECT_EQ(report["SigBlk"], "0000000000000000");
  ASSERT_FALSE(report["SigIgn"].empty());
  unsigned long long ignored = std::stoull(report["SigIgn"], nullptr, 16);
  EXPECT_EQ(ignored & 0x1000ULL, 0u) << report["SigIgn"];
}

TEST_P(StartModeTest, FiveHundredChildrenLeaveNoZombieAndPostOnceEach) {
  constexpr int kChildren = 500;
  std::vector<std::unique_ptr<CountingEvent>> events;
  std::vector<std::unique_ptr<Process>> processes;
  for (int i = 0; i < kChildren; ++i) {
    events.push_back(std::make_unique<CountingEvent>());
    processes.push_back(std::make_unique<Process>());
    processes.back()->setStartWithoutCopy(without_copy());
    ASSERT_GT(processes.back()->spawnl(events.back().get(), 0, nullptr, "/bin/true", "true", nullptr), 0) << i;
  }
  for (int i = 0; i < kChildren; ++i) {
    events[i]->wait();
    ASSERT_EQ(processes[i]->wait(-1), 1);
  }
  // Nothing is left to reap, and nothing was posted twice.
  int status = 0;
  errno = 0;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  for (int i = 0; i < kChildren; ++i) EXPECT_EQ(events[i]->posts.load(), 1) << i;
}

INSTANTIATE_TEST_SUITE_P(Modes, StartModeTest, ::testing::Values(COPY, WITHOUT_COPY),
                         [](const ::testing::TestParamInfo<StartMode>& info) { return mode_name(info.param); });

TEST_F(ProcessTest, AChildIsReapedAfterItsObjectWentAway) {
  int feed[2];
  ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);
  int fdlist[1] = {feed[0]};
  pid_t pid;
  {
    Process process;
    pid = process.spawnl(nullptr, 1, fdlist, "/bin/sh", "sh", "-c", "read line", nullptr);
    ASSERT_GT(pid, 0);
  }
  close(feed[0]);
  EXPECT_FALSE(gone(pid));
  close(feed[1]);  // the child reads the end of its input and ends
  EXPECT_TRUE(eventually([pid] { return gone(pid); }));
}

TEST_F(ProcessTest, ASecondStartWhileTheChildRunsIsRefused) {
  int feed[2];
  ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);
  int fdlist[1] = {feed[0]};
  Process process;
  ASSERT_GT(process.spawnl(nullptr, 1, fdlist, "/bin/sh", "sh", "-c", "read line", nullptr), 0);
  errno = 0;
  EXPECT_EQ(process.spawnl(nullptr, 0, nullptr, "/bin/true", "true", nullptr), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(process.wait(0), 0);
  close(feed[0]);
  close(feed[1]);
  ASSERT_EQ(process.wait(-1), 1);
  // Once it ended, the same object starts the next child.
  EXPECT_GT(process.spawnl(nullptr, 0, nullptr, "/bin/true", "true", nullptr), 0);
  EXPECT_EQ(process.wait(-1), 1);
}

struct SplitCase {
  const char* name;
  const char* line;
  int result;
  std::vector<std::string> words;
};

class ArgListTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ArgListTest, SplitsAtBlanksOnly) {
  const SplitCase& c = GetParam();
  ArgList args;
  args.append("stale");
  EXPECT_EQ(args.make(c.line), c.result);
  ASSERT_EQ(args.count(), static_cast<int>(c.words.size()));
  char* const* argv = args.argv();
  for (int i = 0; i < args.count(); ++i) {
    EXPECT_EQ(std::string(args[i]), c.words[i]);
    EXPECT_EQ(std::string(argv[i]), c.words[i]);
  }
  EXPECT_EQ(argv[args.count()], nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ArgListTest,
    ::testing::Values(SplitCase{"BlanksAndTabs", "/bin/prog -a  b\tc", 0, {"/bin/prog", "-a", "b", "c"}},
                      SplitCase{"LeadingAndTrailing", "  lead and trail  ", 0, {"lead", "and", "trail"}},
                      SplitCase{"Semicolon", "a;touch x", 0, {"a;touch", "x"}},
                      SplitCase{"ShellText", "'a b' $(c) `d` | e", 0, {"'a", "b'", "$(c)", "`d`", "|", "e"}},
                      SplitCase{"Empty", "", -1, {}}, SplitCase{"OnlyBlanks", " \t ", -1, {}},
                      SplitCase{"Null", nullptr, -1, {}}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

TEST_F(ProcessTest, TheProcessManagerStartsTheFirstWordWithoutAShell) {
  std::string out = dir.file("report");
  std::string created = dir.file("created");
  ArgList words;
  // Were this run by a shell, the second command would make the file.
  ASSERT_EQ(words.make((std::string(kHelper) + " probe " + out + ";touch " + created).c_str()), 0);
  Process process;
  pid_t pid = ProcessManager::spawn(process, nullptr, words);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(process.wait(-1), 1);
  // The helper saw three arguments (probe, the path with ";touch", the file) and refused them.
  EXPECT_TRUE(WIFEXITED(process.getStatus()));
  EXPECT_EQ(WEXITSTATUS(process.getStatus()), 2);
  EXPECT_EQ(access(created.c_str(), F_OK), -1);

  ArgList empty;
  empty.make("   ");
  EXPECT_EQ(ProcessManager::spawn(process, nullptr, empty), -1);
  ArgList probe;
  ASSERT_EQ(probe.make((std::string(kHelper) + " probe " + out).c_str()), 0);
  ASSERT_GT(ProcessManager::spawn(process, nullptr, probe), 0);
  ASSERT_EQ(process.wait(-1), 1);
  EXPECT_EQ(process.getStatus(), 0);
  EXPECT_EQ(read_report(out)["fd0"], "/dev/null read");
}

TEST(PlainProgram, SpawnsAndReapsItsChildWithoutTheReaper) {
  ScratchDir dir;
  TestProcess helper;
  std::string why;
  ASSERT_EQ(helper.start({kHelper, "plain-spawn"}, dir.file("out"), dir.file("err"), why), 0) << why;
  int status = helper.wait(30000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << ScratchDir::read(dir.file("err"));
}

// --- The identity switch (needs root) ------------------------------------------------------------

class UserProcess : public Process {
 public:
  UserProcess(const char* user, uid_t uid, gid_t gid) { prepare_process_identity(user, uid, gid, identity_); }
  int initialize() override { return apply_process_identity(identity_) == IDENTITY_SWITCHED ? 0 : 1; }

 private:
  IdentityPlan identity_;
};

TEST_F(ProcessTest, AChildRunsAsTheUserItSwitchedTo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // The child writes its report on a descriptor opened here, so its uid needs no access.
  std::string out = dir.file("report");
  int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out_fd, 0);
  int fdlist[2] = {-1, out_fd};
  UserProcess process("nobody", nobody->pw_uid, nobody->pw_gid);
  ASSERT_GT(process.spawnl(nullptr, 2, fdlist, kHelper, "helper", "probe", "-", nullptr), 0);
  close(out_fd);
  ASSERT_EQ(process.wait(-1), 1);
  ASSERT_EQ(process.getStatus(), 0) << ScratchDir::read(out);
  auto report = read_report(out);
  EXPECT_EQ(report["uid"], std::to_string(nobody->pw_uid));
  EXPECT_EQ(report["gid"], std::to_string(nobody->pw_gid));
}

TEST_F(ProcessTest, AFailingSetuidEndsTheChildWithoutRunningTheProgram) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  std::string ran = dir.file("ran");
  // No process may have the uid (uid_t)-1: setuid refuses it after initgroups and setgid passed.
  UserProcess process("nobody", static_cast<uid_t>(-1), nobody->pw_gid);
  ASSERT_GT(process.spawnl(nullptr, 0, nullptr, "/bin/sh", "sh", "-c", ("touch " + ran).c_str(), nullptr), 0);
  ASSERT_EQ(process.wait(-1), 1);
  EXPECT_TRUE(WIFEXITED(process.getStatus()));
  EXPECT_NE(WEXITSTATUS(process.getStatus()), 0);
  EXPECT_EQ(access(ran.c_str(), F_OK), -1);
}

struct SwitchCase {
  const char* name;
  const char* user;
  int bad_uid;
  int want;
};

class IdentitySwitchTest : public ::testing::TestWithParam<SwitchCase> {};

// Each step's failure is told apart; the switch runs in a forked child so the test keeps root.
TEST_P(IdentitySwitchTest, TellsWhichStepFailed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const SwitchCase& c = GetParam();
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  uid_t uid = c.bad_uid ? static_cast<uid_t>(-1) : nobody->pw_uid;
  gid_t gid = nobody->pw_gid;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(-switch_process_identity(c.user, uid, gid));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), -c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, IdentitySwitchTest,
    ::testing::Values(SwitchCase{"Switched", "nobody", 0, IDENTITY_SWITCHED},
                      SwitchCase{"NoUserName", "", 0, IDENTITY_INITGROUPS_FAILED},
                      SwitchCase{"BadUid", "nobody", 1, IDENTITY_SETUID_FAILED}),
    [](const ::testing::TestParamInfo<SwitchCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

std::atomic<int> foreign_ended_pid{0};
void note_foreign_end(int pid, void* arg) {
  foreign_ended_pid = pid;
  static_cast<std::atomic<int>*>(arg)->fetch_add(1);
}

// A process the library did not start: started here with fork, so the test reaps it itself.
pid_t sleeping_child() {
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

}  // namespace

TEST_F(ProcessTest, AForeignProcessIsWatchedThroughItsPidfdUntilItEndsOrIsUnwatched) {
  std::atomic<int> calls{0};
  pid_t watched = sleeping_child();
  ASSERT_GT(watched, 0);
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, watched, 0));
  ASSERT_GE(pidfd, 0);
  ASSERT_EQ(ProcessManager::watch_foreign(watched, pidfd, note_foreign_end, &calls), 0);
  EXPECT_EQ(ProcessManager::watch_foreign(watched, pidfd, note_foreign_end, &calls), -1);
  EXPECT_EQ(errno, EEXIST);

  pid_t dropped = sleeping_child();
  int dropped_fd = static_cast<int>(syscall(SYS_pidfd_open, dropped, 0));
  ASSERT_EQ(ProcessManager::watch_foreign(dropped, dropped_fd, note_foreign_end, &calls), 0);
  ProcessManager::unwatch_foreign(dropped);
  ASSERT_EQ(kill(dropped, SIGKILL), 0);
  ASSERT_EQ(waitpid(dropped, nullptr, 0), dropped);

  ASSERT_EQ(kill(watched, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return calls.load() == 1; }));
  EXPECT_EQ(foreign_ended_pid.load(), watched);
  // The library does not reap it: its wait status is still the caller's.
  int status = 0;
  EXPECT_EQ(waitpid(watched, &status, 0), watched);
  EXPECT_TRUE(WIFSIGNALED(status));
  // The caller's pidfd stays open for it to close.
  EXPECT_EQ(close(pidfd), 0);
  EXPECT_EQ(close(dropped_fd), 0);
  EXPECT_EQ(calls.load(), 1);
}
