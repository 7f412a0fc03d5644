// The real Qmill_negotiator reconfigured by kill -HUP, and its machine monitor and SYSPRIO timer on
// their intervals, in a scratch world: a private munged, a keyword file named by QMILL_CONFIG,
// free ports, the order peer as the local schedd (it answers the request for all jobs) and as the
// sender of the schedd's reports. Readiness is asked of the processes, never waited for.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MungeFixture.h"
#include "ScratchDir.h"
#include "TestSockets.h"
#include "TextCount.h"
#include "Waiting.h"

namespace {

class ReconfigRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(munge_.ok()) << munge_.error();
    for (const char* sub : {"log", "comm"}) ASSERT_EQ(mkdir(dir_.file(sub).c_str(), 0755), 0);
    std::vector<int> ports = test_sockets::free_ports(5);
    const char* names[] = {"NEGOTIATOR_STREAM_PORT", "COLLECTOR_STREAM_PORT", "MASTER_STREAM_PORT",
                           "STARTD_STREAM_PORT", "SCHEDD_STREAM_PORT"};
    for (int i = 0; i < 5; ++i) keywords_[names[i]] = std::to_string(ports[i]);
    keywords_["MUNGE_SOCKET"] = munge_.socket();
    keywords_["SCHEDULER_TYPE"] = "API";
    keywords_["CENTRAL_MANAGER_LIST"] = "otherhost.invalid";
    keywords_["LOG"] = dir_.file("log");
    keywords_["NEGOTIATOR_LOG"] = dir_.file("log/NegotiatorLog");
    keywords_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG D_NEGOTIATE";
    keywords_["COMM"] = dir_.file("comm");
    keywords_["IO_TIMEOUT"] = "10";
    keywords_["SYSPRIO"] = "0";
    setenv("QM_ORDER_PEER_RECORD", dir_.file("schedd.record").c_str(), 1);
    setenv("QM_ORDER_PEER_ROLE", "schedd", 1);
    // The local machine is the schedd's: the configuration names it, so the monitor looks at it.
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    admin_ = std::string("[machine ") + host + "]\n";
  }
  void TearDown() override {
    if (daemon_.running()) daemon_.stop(SIGKILL, 5000);
    if (schedd_.running()) schedd_.stop(SIGKILL, 5000);
  }

  void write_config() {
    std::string text = "ADMIN_FILE = " + dir_.write("Qmill_admin", admin_) + "\n";
    for (const auto& entry : keywords_) text += entry.first + " = " + entry.second + "\n";
    setenv("QMILL_CONFIG", dir_.write("Qmill_config", text).c_str(), 1);
  }

  // The negotiator serving on both ports, and the order peer as the schedd.
  ::testing::AssertionResult start() {
    write_config();
    std::string why;
    if (schedd_.start({QM_ORDER_PEER, "-f"}, dir_.file("schedd.out"), dir_.file("schedd.err"), why) != 0 ||
        daemon_.start({QM_NEGOTIATOR_PROGRAM, "-f", "-c", dir_.file("comm")}, dir_.file("cm.out"), dir_.file("cm.err"),
                      why) != 0) {
      return ::testing::AssertionFailure() << why;
    }
    bool up = eventually([&] {
      if (daemon_.wait(0) != -1) return true;
      return test_sockets::connects_tcp(port("NEGOTIATOR_STREAM_PORT")) &&
             test_sockets::tcp_port_taken(port("SCHEDD_STREAM_PORT"));
    });
    if (up && daemon_.wait(0) == -1) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the central manager does not serve; " << everything();
  }

  // One transaction of the local schedd: the sender's output ("answer <n>" or "no answer").
  std::string schedd_sends(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {QM_ORDER_PEER, "--send", "--port", keywords_["NEGOTIATOR_STREAM_PORT"],
                                     "--munge-socket", munge_.socket()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    TestProcess sender;
    std::string why, out = dir_.file("send.out");
    unlink(out.c_str());
    if (sender.start(argv, out, dir_.file("send.err"), why) != 0) return "cannot start: " + why;
    sender.wait(60000);
    return ScratchDir::read(out);
  }

  ::testing::AssertionResult wait_log(const std::string& text, int times = 1) {
    if (eventually([&] { return count_of(log(), text) >= times; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << text << "\" not in the log; " << everything();
  }

  int port(const char* keyword) { return std::stoi(keywords_[keyword]); }
  std::string log() { return ScratchDir::read(dir_.file("log/NegotiatorLog")); }
  std::string everything() {
    return "stderr:\n" + ScratchDir::read(dir_.file("cm.err")) + "\nlog:\n" + log();
  }

  MungeFixture munge_;
  ScratchDir dir_;
  std::map<std::string, std::string> keywords_;
  std::string admin_;
  TestProcess schedd_;
  TestProcess daemon_;
};

TEST_F(ReconfigRun, SighupReReadsTheConfigurationAndRequeuesByTheNewSysprio) {
  keywords_["NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL"] = "1";
  ASSERT_TRUE(start());
  // The schedd announces itself (22), then sends a job with one idle step.
  schedd_sends({"--code", "22"});
  ASSERT_NE(schedd_sends({"--code", "7", "--jobs", "1 0:0"}).find("answer"), std::string::npos) << everything();
  ASSERT_TRUE(wait_log("Entering Rebalancing waiting jobs interval - 1 secs "));

  keywords_["SYSPRIO"] = "5";
  write_config();
  ASSERT_EQ(daemon_.signal(SIGHUP), 0);
  ASSERT_TRUE(wait_log("Re reading config file"));
  ASSERT_TRUE(wait_log("cm::reconfig requests NEGOTIATOR CYCLE"));
  ASSERT_TRUE(wait_log("has changed from 0 to 5"));
  ASSERT_TRUE(wait_log("Changed sysprio of step "));
  std::string text = log();
  size_t changed = text.find("Sysprio of step ");
  ASSERT_NE(changed, std::string::npos);
  EXPECT_NE(text.find("Changed sysprio of step ", changed), std::string::npos) << "chosen, then requeued";

  // Still serving: a following JobNew is answered.
  EXPECT_NE(schedd_sends({"--code", "7", "--jobs", "2 0:0"}).find("answer"), std::string::npos) << everything();
  EXPECT_EQ(daemon_.wait(0), -1) << everything();
}

TEST_F(ReconfigRun, TheMonitorDeclaresASilentScheddMachineDown) {
  keywords_["MACHINE_UPDATE_INTERVAL"] = "2";
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_log("Entering Monitor Machines interval - 2 secs "));
  // The schedd reports once and then falls silent.
  schedd_sends({"--code", "22"});
  ASSERT_TRUE(wait_log(" no longer available.")) << everything();
  std::string text = log();
  size_t down = text.find("cm_machine ");
  ASSERT_NE(down, std::string::npos);
  EXPECT_NE(text.find(" down\n", down), std::string::npos) << everything();
  EXPECT_EQ(daemon_.wait(0), -1) << everything();
}

}  // namespace
