// The scratch world of a process-level central manager test: a private munged, a keyword file
// named by QMILL_CONFIG with free ports for every daemon, SCHEDULER_TYPE API, the log and comm
// directories, the order peer listening as the schedd (SCHEDD_STREAM_PORT) and as the start
// daemon (STARTD_STREAM_PORT), each recording what it gets, and the real Qmill_negotiator. A test
// changes keywords_, admin_ (the administration file) and peers_ (the peers to start) before
// start(); readiness is asked of the processes (their ports), never waited for.
//
// The test target defines QM_NEGOTIATOR_PROGRAM and QM_ORDER_PEER.
#ifndef QM_CM_TESTS_CMRUNWORLD_H
#define QM_CM_TESTS_CMRUNWORLD_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "MungeFixture.h"
#include "ScratchDir.h"
#include "TestSockets.h"
#include "TextCount.h"
#include "Waiting.h"

class CmRunWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(munge_.ok()) << munge_.error();
    for (const char* sub : {"log", "comm"}) ASSERT_EQ(mkdir(dir_.file(sub).c_str(), 0755), 0);
    const char* names[] = {"NEGOTIATOR_STREAM_PORT", "COLLECTOR_STREAM_PORT", "MASTER_STREAM_PORT",
                           "MASTER_DGRAM_PORT",      "STARTD_STREAM_PORT",    "STARTD_DGRAM_PORT",
                           "SCHEDD_STREAM_PORT"};
    std::vector<int> ports = test_sockets::free_ports(7);
    for (int i = 0; i < 7; ++i) keywords_[names[i]] = std::to_string(ports[i]);
    keywords_["MUNGE_SOCKET"] = munge_.socket();
    keywords_["SCHEDULER_TYPE"] = "API";
    keywords_["CENTRAL_MANAGER_LIST"] = "otherhost.invalid";
    keywords_["LOG"] = dir_.file("log");
    keywords_["NEGOTIATOR_LOG"] = dir_.file("log/NegotiatorLog");
    keywords_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG";
    keywords_["COMM"] = dir_.file("comm");
    keywords_["IO_TIMEOUT"] = "10";
  }

  void TearDown() override {
    for (TestProcess* process : {&daemon_, &schedd_, &startd_}) {
      if (process->running()) process->stop(SIGKILL, 5000);
    }
  }

  // Writes the configuration, starts the peers of peers_ and the central manager and waits until
  // all of them serve.
  ::testing::AssertionResult start() {
    write_config();
    for (const std::string& role : peers_) {
      ::testing::AssertionResult peer = start_peer(role);
      if (!peer) return peer;
    }
    ::testing::AssertionResult daemon = start_daemon();
    if (!daemon) return daemon;
    bool up = eventually([&] {
      return daemon_.wait(0) != -1 || (test_sockets::connects_tcp(port("NEGOTIATOR_STREAM_PORT")) &&
                                       test_sockets::connects_tcp(port("COLLECTOR_STREAM_PORT")));
    });
    if (up && daemon_.wait(0) == -1) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the central manager does not serve; " << everything();
  }

  // The keyword file of keywords_ and admin_, named by QMILL_CONFIG (again after a change, for a
  // reconfiguration).
  void write_config() {
    std::string text = "ADMIN_FILE = " + dir_.write("Qmill_admin", admin_) + "\n";
    for (const auto& entry : keywords_) text += entry.first + " = " + entry.second + "\n";
    setenv("QMILL_CONFIG", dir_.write("Qmill_config", text).c_str(), 1);
  }

  // Only starts the program as the central manager (start() also waits for it).
  ::testing::AssertionResult start_daemon(const char* program = QM_NEGOTIATOR_PROGRAM) {
    std::string why;
    if (daemon_.start({program, "-f", "-c", dir_.file("comm")}, dir_.file("cm.out"), dir_.file("cm.err"), why) != 0) {
      return ::testing::AssertionFailure() << why;
    }
    return ::testing::AssertionSuccess();
  }

  int port(const std::string& name) { return std::stoi(keywords_[name]); }
  std::string log() const { return ScratchDir::read(dir_.file("log/NegotiatorLog")); }
  // The record file of the peer of the role ("schedd" or "startd").
  std::string record(const std::string& role) const { return dir_.file("peer." + role + ".record"); }
  std::string everything() const {
    return "log:\n" + log() + "\nstderr:\n" + ScratchDir::read(dir_.file("cm.err")) + "\nschedd peer:\n" +
           ScratchDir::read(record("schedd")) + "\nstartd peer:\n" + ScratchDir::read(record("startd"));
  }

  // One transaction of the order peer's sending side (qm_order_peer --send, PeerSender.h) to the
  // port (a keyword's name), as the sender machine ("" for this host's name): what the sender
  // printed ("answer <n>" or "no answer"), else "exit <status> <standard error>" ("exit 0 " for a
  // transaction that has no answer).
  std::string send(const std::string& port_name, const std::string& sender, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {QM_ORDER_PEER, "--send",   "--port", keywords_[port_name], "--munge-socket",
                                     munge_.socket(), "--sender", sender};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string why;
    int status = run_tool(argv, "sender", why);
    if (!why.empty()) return "not started: " + why;
    return printed_or_exit("sender", status);
  }

  // Runs one of the test's programs to its end (a minute at most), its output in <name>.out and
  // <name>.err of the scratch directory: the wait status; why says why when it did not start.
  int run_tool(const std::vector<std::string>& argv, const std::string& name, std::string& why) {
    TestProcess process;
    std::string out = dir_.file(name + ".out");
    unlink(out.c_str());
    if (process.start(argv, out, dir_.file(name + ".err"), why) != 0) return -1;
    return process.wait(60000);
  }
  // What the tool run under the name printed, without its closing newlines; when it printed
  // nothing, "exit <status> <standard error>".
  std::string printed_or_exit(const std::string& name, int status) const {
    std::string printed = ScratchDir::read(dir_.file(name + ".out"));
    while (!printed.empty() && printed.back() == '\n') printed.pop_back();
    if (!printed.empty()) return printed;
    return "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + " " +
           ScratchDir::read(dir_.file(name + ".err"));
  }

  ::testing::AssertionResult logged(const std::string& part, int times = 1) {
    if (eventually([&] { return count_of(log(), part) >= times; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << part << "\" not logged " << times << " times; " << everything();
  }
  ::testing::AssertionResult recorded(const std::string& role, const std::string& part, int times = 1) {
    if (eventually([&] { return count_of(ScratchDir::read(record(role)), part) >= times; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "\"" << part << "\" not recorded by the " << role << " peer; "
                                         << everything();
  }
  int count(const std::string& part) const { return count_of(log(), part); }

  MungeFixture munge_;
  ScratchDir dir_;
  std::map<std::string, std::string> keywords_;
  std::string admin_;
  // The roles of the listening order peers start() starts.
  std::vector<std::string> peers_ = {"schedd", "startd"};
  TestProcess daemon_, schedd_, startd_;

 private:
  ::testing::AssertionResult start_peer(const std::string& role) {
    bool schedd = role == "schedd";
    TestProcess& peer = schedd ? schedd_ : startd_;
    setenv("QM_ORDER_PEER_ROLE", role.c_str(), 1);
    setenv("QM_ORDER_PEER_RECORD", record(role).c_str(), 1);
    std::string why, err = dir_.file("peer." + role + ".err");
    if (peer.start({QM_ORDER_PEER, "-f"}, dir_.file("peer." + role + ".out"), err, why) != 0) {
      return ::testing::AssertionFailure() << why;
    }
    int wanted = port(schedd ? "SCHEDD_STREAM_PORT" : "STARTD_STREAM_PORT");
    if (eventually([&] { return peer.wait(0) != -1 || test_sockets::tcp_port_taken(wanted); }) && peer.wait(0) == -1) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << role << " peer does not serve: " << ScratchDir::read(err);
  }
};

#endif
