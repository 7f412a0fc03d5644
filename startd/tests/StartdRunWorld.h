// The world of the tests that run the real Qmill_startd as a process of its own: a private munged,
// a keyword file named by QMILL_CONFIG, free ports and a communication directory of its own.
// Readiness is asked of the daemon (its port answers, its sockets exist), never waited for.
//
// The central manager is either absent (CENTRAL_MANAGER_LIST names a host that does not resolve)
// or this machine, where a test starts the collector peer (qm_collector_peer: it records each
// transaction of the daemon's reports and answers 120 as told) or the real central manager.
#ifndef QM_STARTD_TESTS_STARTDRUNWORLD_H
#define QM_STARTD_TESTS_STARTDRUNWORLD_H

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MungeFixture.h"
#include "ScratchDir.h"
#include "TestSockets.h"
#include "TextCount.h"
#include "Waiting.h"

namespace startd_run {

inline const char* const kStartd = QM_STARTD_PROGRAM;

inline int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

inline std::string this_host() {
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  return host;
}

// The start daemon's own directories below the scratch directory (log, comm, execute, release
// with its bin; made when missing) and the keywords that name them, STARTER /bin/true, MAIL into
// the log directory and IO_TIMEOUT 10. Ports, munged and the central manager are the caller's.
inline ::testing::AssertionResult add_daemon_files(const ScratchDir& dir, std::map<std::string, std::string>& keywords) {
  for (const char* sub : {"log", "comm", "execute", "release", "release/bin"}) {
    struct stat made;
    if (mkdir(dir.file(sub).c_str(), 0755) != 0 && (stat(dir.file(sub).c_str(), &made) != 0 || !S_ISDIR(made.st_mode))) {
      return ::testing::AssertionFailure() << "cannot make " << dir.file(sub);
    }
  }
  keywords["RELEASEDIR"] = dir.file("release");
  keywords["STARTER"] = "/bin/true";
  keywords["LOG"] = dir.file("log");
  keywords["STARTD_LOG"] = dir.file("log/StartLog");
  keywords["STARTER_LOG"] = dir.file("log/StarterLog");
  keywords["COMM"] = dir.file("comm");
  keywords["EXECUTE"] = dir.file("execute");
  keywords["MAIL"] = "file:" + dir.file("log");
  keywords["IO_TIMEOUT"] = "10";
  return ::testing::AssertionSuccess();
}

}  // namespace startd_run

class StartdWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(munge_.ok()) << munge_.error();
    ASSERT_TRUE(startd_run::add_daemon_files(dir_, keywords_));
    std::vector<int> ports = test_sockets::free_ports(5);
    keywords_["STARTD_STREAM_PORT"] = std::to_string(ports[0]);
    keywords_["STARTD_DGRAM_PORT"] = std::to_string(ports[1]);
    keywords_["COLLECTOR_STREAM_PORT"] = std::to_string(ports[2]);
    keywords_["NEGOTIATOR_STREAM_PORT"] = std::to_string(ports[3]);
    keywords_["MASTER_STREAM_PORT"] = std::to_string(ports[4]);
    keywords_["MUNGE_SOCKET"] = munge_.socket();
    keywords_["CENTRAL_MANAGER_LIST"] = "otherhost.invalid";
    admin_ = "[machine default]\nmax_starters = 2\n";
  }

  void TearDown() override {
    if (daemon_.running()) daemon_.stop(SIGKILL, 5000);
    if (peer_.running()) peer_.stop(SIGKILL, 5000);
    if (negotiator_peer_.running()) negotiator_peer_.stop(SIGKILL, 5000);
  }

  // The central manager is this machine.
  void use_local_central_manager() { keywords_["CENTRAL_MANAGER_LIST"] = startd_run::this_host(); }

  // Starts the collector peer (after write_config), answering 120 with the pairs of reply
  // ("17038:3 17080:0"; empty: no answer), and waits until it listens.
  ::testing::AssertionResult start_collector_peer(const std::string& reply) {
    setenv("QM_COLLECTOR_PEER_RECORD", dir_.file("collector.record").c_str(), 1);
    if (reply.empty()) {
      unsetenv("QM_COLLECTOR_PEER_REPLY");
    } else {
      setenv("QM_COLLECTOR_PEER_REPLY", reply.c_str(), 1);
    }
    std::string why;
    if (peer_.start({QM_COLLECTOR_PEER, "-f"}, dir_.file("peer.out"), dir_.file("peer.err"), why) != 0) {
      return ::testing::AssertionFailure() << why;
    }
    int port = std::stoi(keywords_["COLLECTOR_STREAM_PORT"]);
    if (eventually([&] { return peer_.wait(0) != -1 || test_sockets::connects_tcp(port); }) && peer_.wait(0) == -1) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the collector peer does not listen: "
                                         << ScratchDir::read(dir_.file("peer.err"));
  }

  // Starts the collector peer as the negotiator (after write_config), recording into
  // negotiator.record and answering 90 with 1, and waits until it listens.
  ::testing::AssertionResult start_negotiator_peer() {
    setenv("QM_COLLECTOR_PEER_RECORD", dir_.file("negotiator.record").c_str(), 1);
    setenv("QM_COLLECTOR_PEER_NEGOTIATOR", "1", 1);
    std::string why;
    int started = negotiator_peer_.start({QM_COLLECTOR_PEER, "-f"}, dir_.file("negotiator.out"),
                                         dir_.file("negotiator.err"), why);
    unsetenv("QM_COLLECTOR_PEER_NEGOTIATOR");
    setenv("QM_COLLECTOR_PEER_RECORD", dir_.file("collector.record").c_str(), 1);
    if (started != 0) return ::testing::AssertionFailure() << why;
    int port = std::stoi(keywords_["NEGOTIATOR_STREAM_PORT"]);
    if (eventually([&] { return negotiator_peer_.wait(0) != -1 || test_sockets::connects_tcp(port); }) &&
        negotiator_peer_.wait(0) == -1) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the negotiator peer does not listen: "
                                         << ScratchDir::read(dir_.file("negotiator.err"));
  }
  std::string negotiator_record() { return ScratchDir::read(dir_.file("negotiator.record")); }

  // The codes the collector peer received, in order.
  std::vector<int> peer_codes() {
    std::vector<int> codes;
    std::istringstream lines(ScratchDir::read(dir_.file("collector.record")));
    std::string word;
    int code;
    while (lines >> word) {
      if (word == "code" && lines >> code) codes.push_back(code);
    }
    return codes;
  }
  int peer_count(int code) {
    int n = 0;
    for (int received : peer_codes()) n += received == code;
    return n;
  }

  void write_config() {
    std::string text = "ADMIN_FILE = " + dir_.write("Qmill_admin", admin_) + "\n";
    for (const auto& entry : keywords_) {
      if (entry.second != "<absent>") text += entry.first + " = " + entry.second + "\n";
    }
    setenv("QMILL_CONFIG", dir_.write("Qmill_config", text).c_str(), 1);
  }

  ::testing::AssertionResult start(std::vector<std::string> arguments) {
    std::vector<std::string> argv = {startd_run::kStartd};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string why;
    if (daemon_.start(argv, dir_.file("startd.out"), dir_.file("startd.err"), why) != 0) {
      return ::testing::AssertionFailure() << why;
    }
    return ::testing::AssertionSuccess();
  }

  // Writes the configuration and starts the daemon in the foreground (-f and the arguments); it
  // serves on return.
  ::testing::AssertionResult start_daemon(std::vector<std::string> arguments = {}) {
    write_config();
    arguments.insert(arguments.begin(), "-f");
    ::testing::AssertionResult started = start(arguments);
    if (!started) return started;
    return wait_serving();
  }

  // Runs the daemon to its end: the exit status.
  int run(std::vector<std::string> arguments) {
    EXPECT_TRUE(start(std::move(arguments)));
    return daemon_.wait(60000);
  }

  int port() { return std::stoi(keywords_["STARTD_STREAM_PORT"]); }
  std::string log() { return ScratchDir::read(dir_.file("log/StartLog")); }
  std::string out() { return ScratchDir::read(dir_.file("startd.out")); }
  std::string err() { return ScratchDir::read(dir_.file("startd.err")); }
  std::string everything() { return "stdout:\n" + out() + "\nstderr:\n" + err() + "\nlog:\n" + log(); }
  std::string stream_path() { return dir_.file("comm/startd_stream"); }
  std::string dgram_path() { return dir_.file("comm/startd_dgram"); }

  // The daemon serves: its TCP port takes a connection and both sockets exist.
  ::testing::AssertionResult wait_serving() {
    bool up = eventually([&] {
      if (!daemon_.running() || daemon_.wait(0) != -1) return true;
      struct stat status;
      if (stat(stream_path().c_str(), &status) != 0 || stat(dgram_path().c_str(), &status) != 0) return false;
      return test_sockets::connects_tcp(port());
    });
    if (up && daemon_.wait(0) == -1) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the start daemon does not serve; " << everything();
  }

  bool log_holds(const std::string& text) {
    return eventually([&] { return log().find(text) != std::string::npos; }, std::chrono::seconds(20));
  }

#ifdef QM_SCHEDD_SIDE
  // One order of the schedd's side (qm_schedd_side) to the daemon's port: what it printed
  // ("answer <n>" or "no answer"), without the final newlines.
  std::string schedd_order(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--port", std::to_string(port())});
    return schedd_side(std::move(arguments));
  }

  // qm_schedd_side with the arguments (after the munge socket): what it printed.
  std::string schedd_side(std::vector<std::string> arguments) {
    std::vector<std::string> argv = {QM_SCHEDD_SIDE, "--munge-socket", munge_.socket()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    TestProcess client;
    std::string why;
    std::string out = dir_.file("client.out");
    unlink(out.c_str());
    if (client.start(argv, out, dir_.file("client.err"), why) != 0) return "cannot start: " + why;
    client.wait(60000);
    std::string printed = ScratchDir::read(out);
    while (!printed.empty() && printed.back() == '\n') printed.pop_back();
    return printed;
  }
#endif

  MungeFixture munge_;
  ScratchDir dir_;
  std::map<std::string, std::string> keywords_;
  std::string admin_;
  TestProcess daemon_;
  TestProcess peer_;
  TestProcess negotiator_peer_;
};

#endif
