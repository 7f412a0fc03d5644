// The frame across processes: the test daemon runs as a program of its own with a private munged,
// its configuration, sockets and log in a scratch directory, on an ephemeral port. Readiness is
// asked for (the daemon's ready file, its answers, its log), never waited for by a fixed sleep.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "FrameTestCodes.h"
#include "FrameTestSupport.h"
#include "MungeFixture.h"
#include "ScratchDir.h"
#include "TestSockets.h"

namespace {

const char* const kDaemon = QM_FRAME_TEST_DAEMON;
const char* const kClient = QM_FRAME_TEST_CLIENT;
const char* const kNetClient = QM_NET_TEST_CLIENT;

using test_sockets::connects_tcp;

bool is_root() { return geteuid() == 0; }

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
  int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Runs a program to its end (at most 30 s) with its output in files of the directory.
RunResult run(const ScratchDir& dir, const std::vector<std::string>& argv) {
  static int runs = 0;
  std::string out = dir.file("run" + std::to_string(++runs) + ".out");
  std::string err = dir.file("run" + std::to_string(runs) + ".err");
  TestProcess process;
  std::string why;
  RunResult result;
  if (process.start(argv, out, err, why) != 0) {
    result.err = why;
    return result;
  }
  result.status = process.wait(30000);
  if (result.status == -1) result.status = process.stop(SIGKILL, 5000);
  result.out = ScratchDir::read(out);
  result.err = ScratchDir::read(err);
  return result;
}

// The test daemon's world: munged, the configuration, the communication directory.
class FrameProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(munge_.ok()) << munge_.error();
    // The client reaches the daemon's sockets after it became nobody.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    configure("MACHINE_UPDATE_INTERVAL = 111\n");
  }

  void configure(const std::string& extra, const std::string& munge_socket = "") {
    write_configuration(dir_, "MUNGE_SOCKET = " + (munge_socket.empty() ? munge_.socket() : munge_socket) +
                                  "\nQMILL_ADMIN = root\nCENTRAL_MANAGER_LIST = localhost\n" + extra);
  }

  std::vector<std::string> daemon_argv(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {kDaemon, "-f", "-c", dir_.path()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  ::testing::AssertionResult start_daemon() {
    std::string why;
    if (daemon_.start(daemon_argv(), dir_.file("daemon.out"), dir_.file("daemon.err"), why) != 0) {
      return ::testing::AssertionFailure() << why;
    }
    return wait_ready();
  }

  // The ready file the daemon writes once its listeners run.
  ::testing::AssertionResult wait_ready() {
    std::string ready = dir_.file("testd.ready");
    if (!eventually([&] { return !ScratchDir::read(ready).empty(); })) {
      return ::testing::AssertionFailure() << "no ready file; stderr: " << ScratchDir::read(dir_.file("daemon.err"))
                                           << " log: " << log();
    }
    std::istringstream lines(ScratchDir::read(ready));
    std::string key, value;
    while (lines >> key >> value) ready_[key] = value;
    return ::testing::AssertionSuccess();
  }

  int port() { return std::stoi(ready_["port"]); }
  const std::string& unix_path() { return ready_["unix"]; }
  pid_t daemon_pid() { return static_cast<pid_t>(std::stoi(ready_["pid"])); }
  std::string log() { return ScratchDir::read(dir_.file("testd.log")); }

  RunResult client(std::vector<std::string> steps, std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {kClient, "--munge-socket", munge_.socket(), "--port", std::to_string(port())};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), steps.begin(), steps.end());
    return run(dir_, argv);
  }

  MungeFixture munge_;
  ScratchDir dir_;
  TestProcess daemon_;
  std::map<std::string, std::string> ready_;
};

TEST_F(FrameProcessTest, ListensOnItsPortAndItsUnixSocketUnderTheDirectory) {
  ASSERT_TRUE(start_daemon());
  EXPECT_EQ(unix_path(), dir_.file("testd_stream"));
  struct stat st;
  ASSERT_EQ(stat(unix_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The transaction layer's own test client is answered on both.
  RunResult tcp = run(dir_, {kNetClient, "--munge-socket", munge_.socket(), "--port", std::to_string(port()), "--code",
                       std::to_string(kFrameEchoCode), "--value", "41"});
  EXPECT_EQ(tcp.exit_code(), 0) << tcp.err;
  EXPECT_NE(tcp.out.find("answer 42 root 1\n"), std::string::npos) << tcp.out;
  RunResult local =
      run(dir_, {kNetClient, "--unix", unix_path(), "--code", std::to_string(kFrameEchoCode), "--value", "7"});
  EXPECT_EQ(local.exit_code(), 0) << local.err;
  EXPECT_NE(local.out.find("answer 8 root 1\n"), std::string::npos) << local.out;
}

struct UsageCase {
  const char* name;
  std::vector<std::string> extra;
};

class FrameUsageTest : public FrameProcessTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(FrameUsageTest, PrintsTheUsageAndExitsOne) {
  RunResult result = run(dir_, daemon_argv(GetParam().extra));
  EXPECT_EQ(result.exit_code(), 1);
  EXPECT_EQ(result.err, "Usage: qm_frame_test_daemon [-f] [-v] [-c directory] [-C directory] [-d]\n");
}

// The master's version report runs every daemon with -v: one line, nothing started.
TEST_F(FrameProcessTest, VersionOptionPrintsTheVersionLineAndExitsZero) {
  RunResult result = run(dir_, daemon_argv({"-v"}));
  EXPECT_EQ(result.exit_code(), 0) << result.err;
  EXPECT_EQ(result.out.rfind("qm_frame_test_daemon", 0), 0u) << result.out;
  EXPECT_NE(result.out.find("131"), std::string::npos) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Lines, FrameUsageTest,
                         ::testing::Values(UsageCase{"BigCWithoutValue", {"-C"}}, UsageCase{"UnknownOption", {"-q"}}),
                         [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

TEST_F(FrameProcessTest, WithoutMungedItPrintsOneLineNamingTheSocketAndExits) {
  std::string missing = dir_.file("no-munged-here.socket");
  configure("", missing);
  RunResult result = run(dir_, daemon_argv());
  EXPECT_NE(result.exit_code(), 0);
  EXPECT_NE(result.exit_code(), -1) << "it did not exit";
  EXPECT_EQ(count_of(result.err, "\n"), 1) << result.err;
  EXPECT_NE(result.err.find(missing), std::string::npos) << result.err;
  EXPECT_EQ(access(dir_.file("testd.ready").c_str(), F_OK), -1);
}

TEST_F(FrameProcessTest, ALineOfItsConfigReachesItsLogFile) {
  ASSERT_TRUE(start_daemon());
  std::string text = log();
  EXPECT_NE(text.find("testd: init_params read MACHINE_UPDATE_INTERVAL 111 in reading 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("testd: config ran with reading 1\n"), std::string::npos) << text;
  RunResult value = client({"--config-value"});
  EXPECT_EQ(value.out, "answer 111 1\n") << value.err;
}

TEST_F(FrameProcessTest, HangupRereadsTheConfigurationOnTheSignalThread) {
  ASSERT_TRUE(start_daemon());
  configure("MACHINE_UPDATE_INTERVAL = 222\n");
  ASSERT_EQ(daemon_.signal(SIGHUP), 0);
  // Asked until the new reading is in force; the daemon answers all the while (no deadlock).
  std::string last;
  EXPECT_TRUE(eventually([&] {
    last = client({"--config-value"}).out;
    return last == "answer 222 2\n";
  })) << last;
  std::string text = log();
  EXPECT_NE(text.find("testd: SIGHUP handled on thread signals holding the control lock 1\n"), std::string::npos)
      << text;
  // Each reading logged its lines once.
  EXPECT_EQ(count_of(text, "testd: init_params read MACHINE_UPDATE_INTERVAL"), 2) << text;
  EXPECT_EQ(count_of(text, "qm_frame_test_daemon: configuration reading 1 in force.\n"), 1) << text;
  EXPECT_EQ(count_of(text, "qm_frame_test_daemon: configuration reading 2 in force.\n"), 1) << text;
  EXPECT_EQ(client({"--echo", "1"}).exit_code(), 0);
}

TEST_F(FrameProcessTest, TerminateShutsDownWithStatusZeroAndClosesItsPorts) {
  ASSERT_TRUE(start_daemon());
  int tcp_port = port();
  std::string path = unix_path();
  ASSERT_TRUE(connects_tcp(tcp_port));
  ASSERT_EQ(daemon_.signal(SIGTERM), 0);
  int status = daemon_.wait(30000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(connects_tcp(tcp_port));
  EXPECT_EQ(access(path.c_str(), F_OK), -1);
  EXPECT_NE(log().find("testd: SIGTERM handled on thread signals\n"), std::string::npos) << log();
}

// A shutdown from inside a transaction must not wait for that transaction's own listener.
TEST_F(FrameProcessTest, AShutdownInsideATransactionDoesNotWaitForItself) {
  ASSERT_TRUE(start_daemon());
  int tcp_port = port();
  client({"--shutdown"});
  int status = daemon_.wait(30000);
  ASSERT_NE(status, -1) << "the daemon still runs: " << log();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(log().find("testd: shutdown returned inside the transaction\n"), std::string::npos) << log();
  EXPECT_FALSE(connects_tcp(tcp_port));
}

TEST_F(FrameProcessTest, ItEndsWhenItsParentIsGone) {
  // Orphans come to this process, so the daemon's end can be waited for.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::string line;
  for (const std::string& word : daemon_argv()) line += "'" + word + "' ";
  TestProcess parent;
  std::string why;
  ASSERT_EQ(parent.start({"/bin/sh", "-c", line + "& wait"}, dir_.file("sh.out"), dir_.file("sh.err"), why), 0) << why;
  ASSERT_TRUE(wait_ready());
  pid_t daemon = daemon_pid();
  pid_t shell = parent.pid();
  parent.stop(SIGKILL, 5000);
  int status = -1;
  EXPECT_TRUE(eventually([&] { return waitpid(daemon, &status, WNOHANG) == daemon; })) << log();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(log().find("the parent process " + std::to_string(shell) + " is gone; the daemon ends.\n"),
            std::string::npos)
      << log();
}

TEST_F(FrameProcessTest, LogControlFromADaemonIdentityTurnsTheLogOffAndOn) {
  if (!is_root()) GTEST_SKIP() << "switching the client to uid nobody needs root";
  ASSERT_TRUE(start_daemon());
  // From a user: refused by the identity check, the log stays on.
  RunResult refused = client({"--log-control", "0"}, {"--as-user", "nobody"});
  EXPECT_NE(refused.exit_code(), 0);
  EXPECT_EQ(client({"--log-line", "after the user's request"}).exit_code(), 0);
  EXPECT_NE(log().find("testd says: after the user's request\n"), std::string::npos) << log();
  // From root: off, then on again.
  RunResult off = client({"--log-control", "0", "--log-line", "while off"});
  EXPECT_EQ(off.out, "answer 1\nanswer 1\n") << off.err;
  RunResult on = client({"--log-control", "1", "--log-line", "on again"});
  EXPECT_EQ(on.out, "answer 1\nanswer 1\n") << on.err;
  std::string text = log();
  EXPECT_EQ(text.find("testd says: while off"), std::string::npos) << text;
  EXPECT_NE(text.find("testd says: on again\n"), std::string::npos) << text;
}

TEST_F(FrameProcessTest, SaveLogsAndProtocolResetSetWhatTheyName) {
  ASSERT_TRUE(start_daemon());
  // The switch starts as SAVELOGS (false when unset).
  RunResult save = client({"--save-logs-query", "--save-logs", "1", "--save-logs-query", "--save-logs", "0",
                           "--save-logs-query"});
  EXPECT_EQ(save.out, "answer 0\nanswer 1\nanswer 1\nanswer 1\nanswer 0\n") << save.err;
  RunResult reset = client({"--protocol-reset", "hostx.invalid", "77", "--version-of", "hostx.invalid"});
  EXPECT_EQ(reset.exit_code(), 0) << reset.err;
  EXPECT_EQ(reset.out, "answer 77\n");
}

}  // namespace
