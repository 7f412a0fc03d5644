// The real Qmill_negotiator (and the probe, the same daemon with test hooks) as a process of its
// own in the scratch world of CmRunWorld.h, without the order peers, with the master's stand-in
// on MASTER_STREAM_PORT. Readiness is asked of the processes (their ports take
// connections, their sockets exist), never waited for.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CmRunWorld.h"

namespace {

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

::testing::AssertionResult holds_in_order(const std::string& text, const std::vector<std::string>& parts) {
  int missing = first_out_of_order(text, parts);
  if (missing < 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << parts[missing] << "\" not in order in:\n" << text;
}

using test_sockets::connects_tcp;
using test_sockets::connects_unix;
using test_sockets::tcp_port_taken;
using test_sockets::udp_port_taken;

// The central manager alone (no order peers), started by the test itself (start_daemon), with the
// master's stand-in when a test starts it.
class CmWorld : public CmRunWorld {
 protected:
  void SetUp() override {
    CmRunWorld::SetUp();
    // Other users' programs (the client as nobody) reach the directory.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    peers_.clear();
    setenv("QM_MASTER_PEER_RECORD", dir_.file("master.record").c_str(), 1);
  }

  void TearDown() override {
    CmRunWorld::TearDown();
    if (master_.running()) master_.stop(SIGKILL, 5000);
    for (const char* name : {"QM_CM_PROBE_ROWS", "QM_CM_PROBE_PASS_MS"}) unsetenv(name);
  }

  ::testing::AssertionResult start_master() {
    std::string why;
    if (master_.start({QM_MASTER_PEER, "-f"}, dir_.file("peer.out"), dir_.file("peer.err"), why) != 0) {
      return ::testing::AssertionFailure() << why;
    }
    if (eventually([&] { return master_.wait(0) != -1 || tcp_port_taken(port("MASTER_STREAM_PORT")); }) &&
        master_.wait(0) == -1) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the master peer does not serve: " << ScratchDir::read(dir_.file("peer.err"));
  }

  // Runs the daemon to its end: the exit status.
  int run() {
    EXPECT_TRUE(start_daemon());
    int status = daemon_.wait(60000);
    return status == -1 ? daemon_.stop(SIGKILL, 5000) : status;
  }

  ::testing::AssertionResult wait_serving() {
    bool up = eventually([&] {
      if (daemon_.wait(0) != -1) return true;
      return connects_tcp(port("NEGOTIATOR_STREAM_PORT")) && connects_tcp(port("COLLECTOR_STREAM_PORT")) &&
             connects_unix(unix_path());
    });
    if (up && daemon_.wait(0) == -1) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the central manager does not serve; " << everything();
  }

  // Ends the daemon with the signal: the exit status, with both ports closed afterwards.
  void expect_clean_end(int signal_number, const char* line) {
    int status = daemon_.stop(signal_number, 30000);
    EXPECT_EQ(exit_code(status), 0) << everything();
    EXPECT_NE(log().find(line), std::string::npos) << everything();
    EXPECT_FALSE(tcp_port_taken(port("NEGOTIATOR_STREAM_PORT")));
    EXPECT_FALSE(tcp_port_taken(port("COLLECTOR_STREAM_PORT")));
  }

  // The test client: its exit status, its output in out.
  int client(const std::vector<std::string>& arguments, std::string* out = nullptr) {
    std::vector<std::string> argv = {QM_CM_TEST_CLIENT, "--munge-socket", munge_.socket(), "--port",
                                     keywords_["NEGOTIATOR_STREAM_PORT"]};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string why;
    int status = run_tool(argv, "client", why);
    if (!why.empty()) return -1;
    if (out != nullptr) *out = ScratchDir::read(dir_.file("client.out"));
    return exit_code(status);
  }

  std::string unix_path() { return dir_.file("comm/negotiator_stream"); }
  std::string err() { return ScratchDir::read(dir_.file("cm.err")); }
  std::string master_record() { return ScratchDir::read(dir_.file("master.record")); }

  TestProcess master_;
};

TEST_F(CmWorld, StartsServesNotifiesTheMasterAndEndsOnSigterm) {
  write_config();
  ASSERT_TRUE(start_master());
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(wait_serving());
  ASSERT_TRUE(logged("***       QMILL_NEGOTIATOR STARTING UP        ***"));
  EXPECT_TRUE(holds_in_order(log(), {"The API scheduler will be used, the bitmap is currently 32 bit long .n",
                                     "*************************************************\n",
                                     "***       QMILL_NEGOTIATOR STARTING UP        ***\n",
                                     "*************************************************\n"}));
  EXPECT_EQ(count_of(log(), "The API scheduler will be used"), 1);
  EXPECT_EQ(count_of(log(), "Max_CM_cycle_delay = 30"), 1);
  EXPECT_FALSE(udp_port_taken(port("NEGOTIATOR_STREAM_PORT")));
  EXPECT_FALSE(udp_port_taken(port("COLLECTOR_STREAM_PORT")));
  struct stat status;
  ASSERT_EQ(stat(unix_path().c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));

  // The master hears once that the central manager runs: code 67, an empty body.
  ASSERT_TRUE(eventually([&] { return count_of(master_record(), "code 67 ") >= 1; })) << master_record() << everything();

  // SIGHUP leaves it serving.
  ASSERT_EQ(daemon_.signal(SIGHUP), 0);
  EXPECT_TRUE(connects_tcp(port("NEGOTIATOR_STREAM_PORT")));
  EXPECT_EQ(daemon_.wait(0), -1) << everything();

  expect_clean_end(SIGTERM, "Killed by SIGTERM\n");
  EXPECT_EQ(master_record(), "code 67 body 0 \n");
}

TEST_F(CmWorld, EndsOnSigint) {
  write_config();
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(wait_serving());
  expect_clean_end(SIGINT, "Killed by SIGINT\n");
}

TEST_F(CmWorld, SigtermDuringAPassEndsCleanly) {
  keywords_["NEGOTIATOR_INTERVAL"] = "1";
  write_config();
  setenv("QM_CM_PROBE_PASS_MS", "4000", 1);
  ASSERT_TRUE(start_daemon(QM_CM_PROBE));
  ASSERT_TRUE(wait_serving());
  ASSERT_TRUE(logged("probe pass begins"));
  // The handler runs on the signal thread under the control lock, so it comes after the pass.
  expect_clean_end(SIGTERM, "Killed by SIGTERM\n");
  EXPECT_TRUE(holds_in_order(log(), {"probe pass begins", "probe pass ends", "Killed by SIGTERM"}));
}

struct RefusalCase {
  const char* keyword;
  const char* value;
  const char* named;
  const char* scheduler = nullptr;  // SCHEDULER_TYPE, when the refusal depends on it
};

class CmRefusals : public CmWorld, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(CmRefusals, StartIsRefusedWithALineNamingTheType) {
  keywords_[GetParam().keyword] = GetParam().value;
  if (GetParam().scheduler != nullptr) keywords_["SCHEDULER_TYPE"] = GetParam().scheduler;
  write_config();
  int status = run();
  EXPECT_NE(exit_code(status), 0) << everything();
  EXPECT_NE(exit_code(status), -1) << everything();
  std::string line = std::string(GetParam().keyword) + " = " + GetParam().named + " is not supported";
  EXPECT_NE(err().find(line), std::string::npos) << everything();
  EXPECT_NE(log().find(line), std::string::npos) << everything();
  EXPECT_FALSE(tcp_port_taken(port("NEGOTIATOR_STREAM_PORT")));
}

INSTANTIATE_TEST_SUITE_P(Cases, CmRefusals,
                         ::testing::Values(RefusalCase{"ORBIS_ENABLED", "true", "true with SCHEDULER_TYPE API", "API"},
                                           RefusalCase{"ORBIS_ENABLED", "true", "true with SCHEDULER_TYPE GANG", "GANG"}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                           if (info.param.keyword == std::string("ORBIS_ENABLED")) return std::string("ORBIS") + info.param.scheduler;
                           if (info.param.scheduler != nullptr) return std::string("Preemption") + info.param.named;
                           return std::string(info.param.value);
                         });

// The gang scheduler starts: it makes its sets at start-up and every pass logs its time.
TEST_F(CmWorld, TheGangSchedulerStartsAndItsPassesRun) {
  keywords_["SCHEDULER_TYPE"] = "GANG";
  keywords_["NEGOTIATOR_INTERVAL"] = "1";
  write_config();
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(wait_serving());
  EXPECT_EQ(count_of(log(), "The GANG scheduler will be used.\n"), 1) << everything();
  EXPECT_TRUE(logged("Do_Gang_dispatching_time = ")) << everything();
  EXPECT_EQ(count_of(log(), "is not supported"), 0) << everything();
  expect_clean_end(SIGTERM, "Killed by SIGTERM\n");
}

// A daemon's report of an undelivered gang matrix (107) that the matrix manager never held: logged,
// and nothing goes to the master (no cancellation); a user's report is refused by the filter.
TEST_F(CmWorld, AnUndeliveredMatrixNeverSentIsLoggedAndNothingIsCancelled) {
  keywords_["SCHEDULER_TYPE"] = "GANG";
  write_config();
  ASSERT_TRUE(start_master());
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(wait_serving());
  const long long id = 3000000000LL;  // beyond 2^31
  time_t when = static_cast<time_t>(id);
  char text[64] = "";
  ctime_r(&when, text);
  std::string shown(text);
  if (!shown.empty() && shown.back() == '\n') shown.pop_back();
  EXPECT_EQ(client({"--code", "107", "--id64", std::to_string(id)}), 0);
  EXPECT_TRUE(logged("virtual void cm::failedToSendGangSchedulingMatrix(long int): Could not find gang matrix with id = " +
                     shown + ", no cancellation will be done"))
      << everything();
  // A while for a cancellation that must not come.
  sleep(1);
  EXPECT_EQ(count_of(master_record(), "code 103 "), 0) << "no cancellation went to the master: " << master_record();
  if (geteuid() == 0) {
    EXPECT_EQ(client({"--as-user", "nobody", "--code", "107", "--id64", "3000000001"}), 0);
    EXPECT_TRUE(logged("Refused transaction 107 claimed from")) << everything();
    EXPECT_EQ(count_of(log(), "could not be sent\n"), 1) << "the daemon's report alone: " << everything();
  }
  expect_clean_end(SIGTERM, "Killed by SIGTERM\n");
}

// The backfill scheduler starts under every preemption support: NONE and FULL plan no
// preemption, 2 and NO_ADAPTER do.
class CmBackfillStarts : public CmWorld, public ::testing::WithParamInterface<const char*> {};

TEST_P(CmBackfillStarts, TheBackfillSchedulerStarts) {
  keywords_["SCHEDULER_TYPE"] = "BACKFILL";
  keywords_["PREEMPTION_SUPPORT"] = GetParam();
  write_config();
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(wait_serving());
  EXPECT_EQ(count_of(log(), "The BACKFILL scheduler will be used, the bitmap is currently 32 bit long .\n"), 1);
  EXPECT_EQ(count_of(log(), "is not supported"), 0) << everything();
  expect_clean_end(SIGTERM, "Killed by SIGTERM\n");
}

INSTANTIATE_TEST_SUITE_P(Support, CmBackfillStarts, ::testing::Values("FULL", "2", "NO_ADAPTER"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The torus machine with the backfill scheduler starts; without a bridge library it logs why the
// library was not loaded and serves on (each backfill pass tries the load again, so the line can
// come more than once).
TEST_F(CmWorld, TheTorusMachineStartsWithoutItsLibrary) {
  keywords_["SCHEDULER_TYPE"] = "BACKFILL";
  keywords_["ORBIS_ENABLED"] = "true";
  write_config();
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(wait_serving());
  EXPECT_GE(count_of(log(), "OB: ERROR - cannot load the Orbis bridge library <unset>: ORBIS_BRIDGE_LIBRARY is not set"), 1)
      << everything();
  EXPECT_EQ(count_of(log(), "is not supported"), 0) << everything();
  expect_clean_end(SIGTERM, "Killed by SIGTERM\n");
}

// The default scheduler type, named or left unset, runs the default negotiation.
TEST_F(CmWorld, TheDefaultSchedulerTypeStarts) {
  for (const char* type : {"QM_DEFAULT", ""}) {
    if (type[0] == '\0') {
      keywords_.erase("SCHEDULER_TYPE");
    } else {
      keywords_["SCHEDULER_TYPE"] = type;
    }
    write_config();
    ASSERT_TRUE(start_daemon());
    ASSERT_TRUE(wait_serving());
    EXPECT_TRUE(logged("The Hold_and_Defer scheduler will be used.")) << type;
    EXPECT_EQ(count_of(log(), "is not supported"), 0) << everything();
    expect_clean_end(SIGTERM, "Killed by SIGTERM\n");
    unlink(dir_.file("log/NegotiatorLog").c_str());
  }
}

TEST_F(CmWorld, DaemonOnlyCodesAndUnknownCodes) {
  if (geteuid() != 0) GTEST_SKIP() << "switching the client to uid nobody needs root";
  write_config();
  setenv("QM_CM_PROBE_ROWS", "1", 1);
  ASSERT_TRUE(start_daemon(QM_CM_PROBE));
  ASSERT_TRUE(wait_serving());
  std::string out;

  // A user's credential on a daemon-only code runs nothing; the same class at a free code runs.
  EXPECT_EQ(client({"--as-user", "nobody", "--code", "7", "--value", "1"}, &out), 1) << out;
  EXPECT_EQ(out, "");
  EXPECT_TRUE(logged("Refused transaction 7 claimed from"));
  EXPECT_EQ(count_of(log(), "probe row ran at code 7"), 0);
  EXPECT_EQ(client({"--as-user", "nobody", "--code", "200", "--value", "1"}, &out), 0) << everything();
  EXPECT_EQ(out, "answer 2 nobody 0\n");
  // The make-reservation request names its owner and schedd: only a schedd may send it.
  EXPECT_EQ(client({"--as-user", "nobody", "--code", "123", "--value", "1"}, &out), 1) << out;
  EXPECT_TRUE(logged("Refused transaction 123 claimed from"));
  EXPECT_EQ(count_of(log(), "RES: Got MakeReservationCmd from Schedd"), 0);
  // A daemon's credential on the daemon-only code runs it.
  EXPECT_EQ(client({"--code", "7", "--value", "5"}, &out), 0) << everything();
  EXPECT_EQ(out, "answer 6 root 0\n");
  EXPECT_EQ(count_of(log(), "probe row ran at code 7 for user root"), 1);

  // A code without a row: closed without an answer, and the next client is served.
  EXPECT_EQ(client({"--code", "1", "--value", "0"}, &out), 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(client({"--code", "200", "--value", "9"}, &out), 0) << everything();
  EXPECT_EQ(out, "answer 10 root 0\n");

  // A user's log-control order (111, off) is refused: the log stays on.
  EXPECT_EQ(client({"--as-user", "nobody", "--code", "111", "--value", "0"}, &out), 1);
  EXPECT_TRUE(logged("Refused transaction 111 claimed from"));
  EXPECT_EQ(client({"--code", "200", "--value", "20"}, &out), 0) << everything();
  EXPECT_TRUE(logged("probe row ran at code 200 for user root", 2));
}

}  // namespace
