// What the master's multi-process tests share: a scratch world for one real Qmill_master (a
// private munged, a keyword file, free ports, the log, mail and communication directories), ways
// to run it and to wait for it, and the checks of its ports (those of TestSockets.h).
//
// The test process makes itself the child subreaper, so a master that went to the background (or
// re-executed itself) becomes the test's child and can be found, signalled and reaped.
#ifndef QM_MASTER_TESTS_MASTERTESTSUPPORT_H
#define QM_MASTER_TESTS_MASTERTESTSUPPORT_H

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "MungeFixture.h"
#include "ScratchDir.h"
#include "TestSockets.h"
#include "TextCount.h"
#include "Waiting.h"

namespace master_test {

const char* const kMaster = QM_MASTER_PROGRAM;


inline int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Whether the text holds the lines (as parts) in this order.
inline ::testing::AssertionResult holds_in_order(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const std::string& part : parts) {
    size_t found = text.find(part, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "\"" << part << "\" not found (in order) in:\n" << text;
    }
    at = found + part.size();
  }
  return ::testing::AssertionSuccess();
}

using test_sockets::free_ports;
using test_sockets::tcp_port_taken;
using test_sockets::udp_port_taken;

// A socket holding a port for the test: a TCP listener or a bound UDP socket.
class HeldPort {
 public:
  HeldPort(int port, int type) : fd_(socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    // A daemon's TCP listener sets SO_REUSEADDR; a UDP socket that does would share the port.
    int one = 1;
    if (type == SOCK_STREAM) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (type != SOCK_STREAM || listen(fd_, 4) == 0);
  }
  ~HeldPort() { close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// The children of the test process (its own, and the orphans it adopted as subreaper) whose
// program name is the given one.
inline std::vector<pid_t> children_named(const std::string& name) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    size_t open = line.find('(');
    size_t close_at = line.rfind(')');
    if (open == std::string::npos || close_at == std::string::npos) continue;
    std::string comm = line.substr(open + 1, close_at - open - 1);
    std::istringstream rest(line.substr(close_at + 2));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    if (parent == getpid() && comm == name.substr(0, 15) && state != 'Z') found.push_back(pid);
  }
  closedir(proc);
  return found;
}

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
  int code() const { return exit_code(status); }
};

// One master's world.
class MasterWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(munge_.ok()) << munge_.error();
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // Other users' programs (the tests that run as nobody) reach the directory.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    for (const char* sub : {"log", "comm", "mail"}) mkdir(dir_.file(sub).c_str(), 0755);
    std::vector<int> ports = free_ports(7);
    const char* port_names[] = {"MASTER_STREAM_PORT",     "MASTER_DGRAM_PORT",     "STARTD_STREAM_PORT",
                                "STARTD_DGRAM_PORT",      "SCHEDD_STREAM_PORT",    "NEGOTIATOR_STREAM_PORT",
                                "COLLECTOR_STREAM_PORT"};
    for (int i = 0; i < 7; ++i) keywords_[port_names[i]] = std::to_string(ports[i]);
    keywords_["MUNGE_SOCKET"] = munge_.socket();
    keywords_["QMILL_ADMIN"] = "root";
    keywords_["CENTRAL_MANAGER_LIST"] = "otherhost.invalid";
    keywords_["MASTER"] = kMaster;
    keywords_["LOG"] = dir_.file("log");
    keywords_["MASTER_LOG"] = dir_.file("log/MasterLog");
    keywords_["COMM"] = dir_.file("comm");
    keywords_["SCHEDD_RUNS_HERE"] = "false";
    keywords_["STARTD_RUNS_HERE"] = "false";
    keywords_["MAIL"] = "file:" + dir_.file("mail");
    for (const char* name : {"MALLOCTYPE", "QM_MALLOCTYPE", "LDR_CNTRL"}) unsetenv(name);
    // The product user's home is where the start-up script is looked for: never root's here.
    setenv("QMILL_USER", "nobody", 1);
  }

  void TearDown() override {
    for (pid_t pid : children_named("Qmill_master")) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // The keyword file from keywords_ (and extra lines), named by QMILL_CONFIG.
  std::string write_config(const std::string& extra = "") {
    std::string admin = dir_.write("Qmill_admin", admin_text_);
    std::string text = "ADMIN_FILE = " + admin + "\n";
    for (const auto& entry : keywords_) text += entry.first + " = " + entry.second + "\n";
    text += extra;
    std::string path = dir_.write("Qmill_config", text);
    setenv("QMILL_CONFIG", path.c_str(), 1);
    return path;
  }

  int port(const char* keyword) { return std::stoi(keywords_[keyword]); }
  std::string log() { return ScratchDir::read(dir_.file("log/MasterLog")); }
  std::string out() { return ScratchDir::read(dir_.file("master.out")); }
  std::string err() { return ScratchDir::read(dir_.file("master.err")); }

  // Starts the program (the master unless argv names another) with its output in master.out and
  // master.err.
  ::testing::AssertionResult start(std::vector<std::string> arguments, const char* program = kMaster) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string why;
    if (master_.start(argv, dir_.file("master.out"), dir_.file("master.err"), why) != 0) {
      return ::testing::AssertionFailure() << why;
    }
    return ::testing::AssertionSuccess();
  }

  // Both master ports are held; fails when the process ended first.
  ::testing::AssertionResult wait_serving(TestProcess& process) {
    bool up = eventually([&] {
      if (process.wait(0) != -1) return true;
      return tcp_port_taken(port("MASTER_STREAM_PORT")) && udp_port_taken(port("MASTER_DGRAM_PORT"));
    });
    if (up && process.running()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the master does not serve; stdout:\n"
                                         << out() << "\nstderr:\n"
                                         << err() << "\nlog:\n"
                                         << log();
  }
  ::testing::AssertionResult wait_serving() { return wait_serving(master_); }

  // Waits for the log to hold the text.
  ::testing::AssertionResult wait_log(const std::string& text, int times = 1) {
    if (eventually([&] { return count_of(log(), text) >= times; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << text << "\" not in the log:\n" << log() << "\nstderr:\n" << err();
  }

  // Runs the program to its end (at most 60 s).
  RunResult run(std::vector<std::string> arguments, const char* program = kMaster) {
    RunResult result;
    if (!start(arguments, program)) return result;
    result.status = master_.wait(60000);
    if (result.status == -1) result.status = master_.stop(SIGKILL, 5000);
    result.out = out();
    result.err = err();
    return result;
  }

  // The master that went to the background: the one adopted child of that name.
  pid_t background_master() {
    pid_t pid = -1;
    eventually([&] {
      std::vector<pid_t> found = children_named("Qmill_master");
      if (found.size() != 1) return false;
      pid = found[0];
      return true;
    });
    return pid;
  }

  // Ends an adopted master with the signal: its wait status (-1 when it did not end in 30 s).
  static int stop_adopted(pid_t pid, int signal_number) {
    kill(pid, signal_number);
    int status = -1;
    bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    return ended ? status : -1;
  }

  MungeFixture munge_;
  ScratchDir dir_;
  std::map<std::string, std::string> keywords_;
  std::string admin_text_;
  TestProcess master_;
};

}  // namespace master_test

#endif
