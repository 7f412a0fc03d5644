// Recycle and the end without a shutdown thread, through the probe program (the master with
// test hooks).
#include <sys/stat.h>
#include <unistd.h>

#include "MasterTestSupport.h"

namespace master_test {
namespace {

const char* const kProbe = QM_MASTER_PROBE;

TEST_F(MasterWorld, RecycleComesBackInTheBackgroundLoggingToItsLog) {
  write_config();
  ASSERT_TRUE(start({"-f", "-t"}, kProbe));
  ASSERT_TRUE(wait_serving());
  EXPECT_EQ(log(), "");  // -t: the log is standard error
  ASSERT_EQ(master_.signal(SIGUSR1), 0);
  // The same process re-executes the master with "-r" alone and waits for its new child, which
  // releases it once it serves.
  int status = master_.wait(60000);
  EXPECT_EQ(exit_code(status), 0) << status << "\n" << err();
  pid_t master = background_master();
  ASSERT_GT(master, 0) << err();
  EXPECT_TRUE(tcp_port_taken(port("MASTER_STREAM_PORT")));
  EXPECT_TRUE(udp_port_taken(port("MASTER_DGRAM_PORT")));
  std::string cmdline = ScratchDir::read("/proc/" + std::to_string(master) + "/cmdline");
  EXPECT_NE(cmdline.find(std::string("-r") + '\0'), std::string::npos);
  EXPECT_EQ(cmdline.find(std::string("-t") + '\0'), std::string::npos);
  // No -t any more: the recycled master logs to its log file.
  kill(master, SIGHUP);
  EXPECT_TRUE(wait_log("Received SIGHUP. Rereading configuration files...\n"));
  EXPECT_EQ(exit_code(stop_adopted(master, SIGTERM)), 0);
}

TEST_F(MasterWorld, RecycleThatCannotExecuteShutsDownInOrder) {
  keywords_["MASTER"] = dir_.write("Qmill_master_script", "#!/bin/sh\n");
  chmod(keywords_["MASTER"].c_str(), 0755);
  write_config();
  ASSERT_TRUE(start({"-f", "-t"}, kProbe));
  ASSERT_TRUE(wait_serving());
  ASSERT_EQ(chmod(keywords_["MASTER"].c_str(), 0644), 0);
  ASSERT_EQ(master_.signal(SIGUSR1), 0);
  int status = master_.wait(60000);
  EXPECT_EQ(exit_code(status), 0) << status << "\n" << err();
  EXPECT_NE(err().find("Error: Exec of \"Qmill_master\" on \""), std::string::npos) << err();
  EXPECT_NE(err().find("failed - errno = 13. Quarrymill will be terminated.\n"), std::string::npos) << err();
  EXPECT_TRUE(children_named("Qmill_master").empty());
}

struct NoThreadCase {
  const char* name;
  int signal_number;
  const char* line;
};

void PrintTo(const NoThreadCase& c, std::ostream* os) { *os << c.name; }

class MasterWithoutThreads : public MasterWorld, public ::testing::WithParamInterface<NoThreadCase> {};

// When no thread can take the shutdown (or the SIGINT restart) over, the master ends at once with
// status 1, and first tells its daemons to stop.
TEST_P(MasterWithoutThreads, StopsItsDaemonsAndEndsWithOne) {
  write_config();
  std::string marker = dir_.file("daemon.term");
  std::string ready = dir_.file("daemon.ready");
  std::string daemon = dir_.write("standin_daemon",
                                  "#!/bin/sh\ntrap 'echo term > " + marker + "; kill $child; exit 0' TERM\n"
                                  "sleep 600 & child=$!\necho ready > " + ready + "\nwait\n");
  chmod(daemon.c_str(), 0755);
  setenv("QM_PROBE_DAEMON", daemon.c_str(), 1);
  setenv("QM_PROBE_NO_THREADS", "1", 1);
  ASSERT_TRUE(start({"-f", "-t"}, kProbe));
  ASSERT_TRUE(wait_serving());
  ASSERT_EQ(master_.signal(SIGUSR2), 0);
  // The stand-in's trap is set once it says it is ready.
  ASSERT_TRUE(eventually([&] { return ScratchDir::read(ready) == "ready\n"; })) << err();
  ASSERT_EQ(master_.signal(GetParam().signal_number), 0);
  int status = master_.wait(30000);
  EXPECT_EQ(exit_code(status), 1) << status << "\n" << err();
  EXPECT_NE(err().find(GetParam().line), std::string::npos) << err();
  EXPECT_TRUE(eventually([&] { return ScratchDir::read(marker) == "term\n"; })) << err();
}

INSTANTIATE_TEST_SUITE_P(
    Signals, MasterWithoutThreads,
    ::testing::Values(NoThreadCase{"Term", SIGTERM, "Cannot start new shutdown thread. rc = -11\n"},
                      NoThreadCase{"Int", SIGINT, "Cannot start new shutdown-restart thread. rc = -11\n"}),
    [](const ::testing::TestParamInfo<NoThreadCase>& info) { return info.param.name; });

}  // namespace
}  // namespace master_test
