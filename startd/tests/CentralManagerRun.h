// The real central manager (Qmill_negotiator) beside the start daemon in its process-level tests:
// started on the keyword file in force (QMILL_CONFIG), waited for until its collector port takes
// connections, and asked through the central manager tests' client (query 32, every machine).
// Header-only; the test target defines QM_NEGOTIATOR_PROGRAM and QM_CM_TEST_CLIENT.
#ifndef QM_STARTD_TESTS_CENTRALMANAGERRUN_H
#define QM_STARTD_TESTS_CENTRALMANAGERRUN_H

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "MungeFixture.h"
#include "ScratchDir.h"
#include "TestSockets.h"
#include "TextCount.h"
#include "Waiting.h"

class RunningCentralManager {
 public:
  // dir: the scratch directory (its log/NegotiatorLog is the central manager's log, which the
  // keyword file must name); comm: the communication directory.
  RunningCentralManager(const ScratchDir& dir, const std::string& comm) : dir_(dir), comm_(comm) {}
  ~RunningCentralManager() {
    if (process_.running()) process_.stop(SIGKILL, 5000);
  }

  ::testing::AssertionResult start(int collector_port) {
    std::string why;
    if (process_.start({QM_NEGOTIATOR_PROGRAM, "-f", "-c", comm_}, dir_.file("cm.out"), dir_.file("cm.err"), why) != 0) {
      return ::testing::AssertionFailure() << why;
    }
    bool up = eventually([&] { return process_.wait(0) != -1 || test_sockets::connects_tcp(collector_port); });
    if (up && process_.wait(0) == -1) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << log() << ScratchDir::read(dir_.file("cm.err"));
  }

  std::string log() const { return ScratchDir::read(dir_.file("log/NegotiatorLog")); }
  bool log_holds(const std::string& text, int count = 1) const {
    return eventually([&] { return count_of(log(), text) >= count; }, std::chrono::seconds(30));
  }

  // What the test client prints for the machine query (32, every machine).
  std::string machine_query(const MungeFixture& munge, int negotiator_port) const {
    TestProcess client;
    std::string why, output = dir_.file("query.out");
    unlink(output.c_str());
    if (client.start({QM_CM_TEST_CLIENT, "--munge-socket", munge.socket(), "--port", std::to_string(negotiator_port),
                      "--query", "--code", "32", "--flags", "0x1", "--reply", "machines"},
                     output, dir_.file("query.err"), why) != 0) {
      return "not started: " + why;
    }
    int status = client.wait(60000);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "client status " + std::to_string(status);
    return ScratchDir::read(output);
  }

  TestProcess& process() { return process_; }

 private:
  const ScratchDir& dir_;
  std::string comm_;
  TestProcess process_;
};

#endif
