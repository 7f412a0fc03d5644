// The control command across processes: the real Qmill_master with its daemons, the control
// tool's stand-in (qm_master_control_client) as an administrator or an ordinary user. The orders
// reach a recording start daemon (qm_order_peer on STARTD_STREAM_PORT, started by the master as
// its start daemon), the real Qmill_startd and the schedd stand-in; shutdown, recycle and
// reconfiguration run on the master itself. The recording peer shows a body as hexadecimal bytes
// (peer_jobs::to_hex).
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <functional>

#include "DaemonsWorld.h"
#include "PeerJobs.h"

namespace master_test {
namespace {

class ControlWorld : public DaemonsWorld {
 protected:
  void SetUp() override {
    DaemonsWorld::SetUp();
    if (HasFatalFailure()) return;
    keywords_["SCHEDD_RUNS_HERE"] = "true";
    keywords_["STARTD_RUNS_HERE"] = "true";
    keywords_["SCHEDD_DEBUG"] = "D_FULLDEBUG";
    keywords_["STARTD_DEBUG"] = "D_FULLDEBUG";
    // The real start daemon wants its release directory.
    mkdir(dir_.file("release").c_str(), 0755);
    keywords_["RELEASEDIR"] = dir_.file("release");
    setenv("QM_ORDER_PEER_RECORD", dir_.file("startd.record").c_str(), 1);
    unsetenv("QM_ORDER_PEER_ROLE");
  }

  // The start daemon is the recording peer.
  void recording_startd() { keywords_["STARTD"] = QM_ORDER_PEER; }

  // Starts the master in the foreground and waits for its two daemons and their ports.
  ::testing::AssertionResult start_with_daemons(std::map<std::string, Child>& seen) {
    write_config();
    if (!start({"-f"})) return ::testing::AssertionFailure() << "not started";
    if (auto serving = wait_serving(); !serving) return serving;
    if (auto children = wait_children({"Qmill_schedd", "Qmill_startd"}, seen); !children) return children;
    if (eventually([&] { return tcp_port_taken(port("STARTD_STREAM_PORT")) && tcp_port_taken(port("SCHEDD_STREAM_PORT")); })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the daemons do not listen:\n" << log();
  }

  // Runs a test program to its end: what it printed (without the final newline), else its exit.
  std::string tool(std::vector<std::string> argv, const std::string& name) {
    TestProcess process;
    std::string out = dir_.file(name + ".out");
    unlink(out.c_str());
    std::string why;
    if (process.start(argv, out, dir_.file(name + ".err"), why) != 0) return "not started: " + why;
    int status = process.wait(60000);
    std::string printed = ScratchDir::read(out);
    while (!printed.empty() && printed.back() == '\n') printed.pop_back();
    if (!printed.empty()) return printed;
    return "exit " + std::to_string(exit_code(status)) + " " + ScratchDir::read(dir_.file(name + ".err"));
  }

  // One control command; extra options after the sub-code.
  std::string control(int sub_code, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {QM_MASTER_CONTROL_CLIENT, "--munge-socket", munge_.socket(), "--port",
                                     keywords_["MASTER_STREAM_PORT"], "--control-code", std::to_string(sub_code)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return tool(argv, "control");
  }

  std::string submit() {
    return tool({QM_SCHEDD_TEST_CLIENT, "--munge-socket", munge_.socket(), "--port", keywords_["SCHEDD_STREAM_PORT"],
                 "--submit"},
                "submit");
  }

  std::string startd_record() { return ScratchDir::read(dir_.file("startd.record")); }
  std::string schedd_log() { return ScratchDir::read(dir_.file("log/SchedLog")); }
  std::string startd_log() { return ScratchDir::read(dir_.file("log/StartLog")); }

  // The recording start daemon got an order of that code, whose body holds the hex text.
  ::testing::AssertionResult startd_got(int code, const std::string& body_part = "") {
    std::string wanted = " code " + std::to_string(code) + " ";
    bool got = eventually([&] {
      std::istringstream lines(startd_record());
      for (std::string line; std::getline(lines, line);) {
        if (line.find(wanted) != std::string::npos && line.find(body_part) != std::string::npos) return true;
      }
      return false;
    });
    if (got) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no" << wanted << "with " << body_part << " in:\n"
                                         << startd_record() << "\nlog:\n"
                                         << log();
  }

  static ::testing::AssertionResult waited(const std::function<std::string()>& text, const std::string& part,
                                           const char* what) {
    if (eventually([&] { return text().find(part) != std::string::npos; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << part << "\" not in the " << what << ":\n" << text();
  }
  ::testing::AssertionResult schedd_logged(const std::string& part) {
    return waited([this] { return schedd_log(); }, part, "schedd log");
  }
  ::testing::AssertionResult startd_logged(const std::string& part) {
    return waited([this] { return startd_log(); }, part, "start daemon log");
  }

  // "Got <name> command from "<user>" with uid = <uid> on machine "<this machine>"".
  std::string got_line(const std::string& name, const std::string& user, int uid) {
    return "Got " + name + " command from \"" + user + "\" with uid = " + std::to_string(uid) + " on machine \"" +
           lower(this_host());
  }
  static std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }
};

TEST_F(ControlWorld, OnlyTheConnectionsAdministratorIsObeyed) {
  recording_startd();
  std::map<std::string, Child> seen;
  ASSERT_TRUE(start_with_daemons(seen));
  const std::string refusal = "Only the Quarrymill administrator is permitted to issue control commands.";
  EXPECT_EQ(control(5, {"--as-user", "nobody"}), "control rc -1");
  // The record names an administrator; the credential says otherwise.
  EXPECT_EQ(control(5, {"--as-user", "nobody", "--user", "root", "--uid", "0"}), "control rc -1");
  EXPECT_TRUE(wait_log(refusal, 2));
  EXPECT_EQ(count_of(log(), "Got "), 0) << log();

  // An administrator whose record claims somebody else is named as who the credential says.
  EXPECT_EQ(control(5, {"--user", "nobody", "--uid", "65534"}), "control rc 0");
  EXPECT_TRUE(wait_log(got_line("DRAINSTARTD", "root", 0)));
  EXPECT_TRUE(startd_got(45, "body 0 "));
  EXPECT_EQ(count_of(startd_record(), " code 45 "), 1) << startd_record();
  EXPECT_EQ(count_of(log(), refusal), 2);
  EXPECT_EQ(exit_code(master_.stop(SIGTERM, 60000)), 0) << log();
}

TEST_F(ControlWorld, ClassOrdersCaptureUnknownCodesAndUndecodableParameters) {
  recording_startd();
  std::map<std::string, Child> seen;
  ASSERT_TRUE(start_with_daemons(seen));
  EXPECT_EQ(control(7), "control rc 0");
  EXPECT_TRUE(wait_log("Class list for DrainClassCommand is empty, not sending DrainClassCommand to StartD\n"));
  EXPECT_EQ(control(14, {"--class", "-", "--class", "large"}), "control rc 0");
  EXPECT_TRUE(wait_log("Class list for ResumeClassCommand is empty, not sending ResumeClassCommand to StartD\n"));
  EXPECT_EQ(control(7, {"--class", "small"}), "control rc 0");
  EXPECT_TRUE(startd_got(85, peer_jobs::to_hex("small")));
  EXPECT_EQ(control(14, {"--class", "large"}), "control rc 0");
  EXPECT_TRUE(startd_got(86, peer_jobs::to_hex("large")));
  EXPECT_EQ(control(15, {"--class", "checkpoint"}), "control rc 0");
  EXPECT_TRUE(startd_got(61, peer_jobs::to_hex("checkpoint")));
  // The empty class lists sent nothing: one 85 and one 86 in all.
  EXPECT_EQ(count_of(startd_record(), " code 85 "), 1) << startd_record();
  EXPECT_EQ(count_of(startd_record(), " code 86 "), 1) << startd_record();

  for (int unknown : {0, 9, 16}) EXPECT_EQ(control(unknown), "control rc 0") << unknown;
  EXPECT_TRUE(wait_log(got_line("unknown", "root", 0), 3));

  EXPECT_EQ(control(5, {"--truncate", "1"}), "no answer");
  EXPECT_TRUE(wait_log("Master: Cannot receive command parameters, command not executed.\n"));
  EXPECT_EQ(count_of(log(), "Got DRAINSTARTD"), 0) << log();
  EXPECT_EQ(exit_code(master_.stop(SIGTERM, 60000)), 0) << log();
}

TEST_F(ControlWorld, ScheddDrainRefusesSubmissionsUntilResumed) {
  recording_startd();
  std::map<std::string, Child> seen;
  ASSERT_TRUE(start_with_daemons(seen));
  ASSERT_EQ(submit().rfind("submit rc 0 number 1 ", 0), 0u) << submit();
  EXPECT_EQ(control(6), "control rc 0");
  ASSERT_TRUE(schedd_logged("The schedd is drained: new jobs are refused."));
  EXPECT_EQ(submit(), "submit rc -11");
  EXPECT_EQ(control(13), "control rc 0");
  ASSERT_TRUE(schedd_logged("The schedd takes new jobs again."));
  EXPECT_EQ(submit().rfind("submit rc 0 number 2 ", 0), 0u);
  // DRAIN: the start daemon and the schedd.
  EXPECT_EQ(control(4), "control rc 0");
  EXPECT_TRUE(startd_got(45));
  EXPECT_TRUE(eventually([&] { return count_of(schedd_log(), "The schedd is drained") == 2; })) << schedd_log();
  EXPECT_EQ(submit(), "submit rc -11");
  EXPECT_EQ(exit_code(master_.stop(SIGTERM, 60000)), 0) << log();
}

// The real start daemon serves the master's orders.
TEST_F(ControlWorld, RealStartDaemonTakesTheOrders) {
  std::map<std::string, Child> seen;
  ASSERT_TRUE(start_with_daemons(seen));
  struct Step {
    int sub_code;
    std::vector<std::string> extra;
    const char* startd_line;
  };
  const Step steps[] = {
      {5, {}, "Got DRAIN command."},
      {12, {}, "Transaction 46 ended"},
      {7, {"--class", "small"}, "Got DRAIN_CLASS command."},
      {14, {"--class", "small"}, "Got RESUMECLASS command."},
      {8, {}, "Transaction 47 ended"},
      {10, {}, "Transaction 48 ended"},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(control(step.sub_code, step.extra), "control rc 0") << step.sub_code;
    EXPECT_TRUE(startd_logged(step.startd_line)) << step.sub_code;
  }
  EXPECT_EQ(exit_code(master_.stop(SIGTERM, 60000)), 0) << log();
}

// With -n the master starts no daemon, but its table holds the wanted ones: the flush, suspend,
// class and capture orders still go to the start daemon's port, where the test's recording peer
// listens; drain and resume are not sent.
TEST_F(ControlWorld, WithNoStartOnlyDrainAndResumeStayAtHome) {
  write_config();
  TestProcess listener;
  std::string why;
  ASSERT_EQ(listener.start({QM_ORDER_PEER, "-f"}, dir_.file("peer.out"), dir_.file("peer.err"), why), 0) << why;
  ASSERT_TRUE(eventually([&] { return tcp_port_taken(port("STARTD_STREAM_PORT")); })) << ScratchDir::read(dir_.file("peer.err"));
  ASSERT_TRUE(start({"-f", "-n"}));
  ASSERT_TRUE(wait_serving());
  ASSERT_TRUE(wait_log("NOT Starting \"" + keywords_["STARTD"] + "\" because the -n option was specified.\n"));
  for (int sub_code : {4, 5, 11, 12}) EXPECT_EQ(control(sub_code), "control rc 0") << sub_code;
  EXPECT_EQ(control(8), "control rc 0");
  EXPECT_EQ(control(10), "control rc 0");
  EXPECT_EQ(control(7, {"--class", "small"}), "control rc 0");
  EXPECT_EQ(control(15, {"--class", "event"}), "control rc 0");
  // One queue carries them in order: once the capture is there, a drain or resume would be too.
  EXPECT_TRUE(startd_got(61));
  std::string record = startd_record();
  EXPECT_EQ(count_of(record, " code 47 "), 1) << record;
  EXPECT_EQ(count_of(record, " code 48 "), 1) << record;
  EXPECT_EQ(count_of(record, " code 85 "), 1) << record;
  EXPECT_EQ(count_of(record, " code 45 "), 0) << record;
  EXPECT_EQ(count_of(record, " code 46 "), 0) << record;
  EXPECT_EQ(exit_code(master_.stop(SIGTERM, 60000)), 0) << log();
  listener.stop(SIGTERM, 30000);
}

TEST_F(ControlWorld, ShutdownEndsTheDaemonsAndTheMasterWithZero) {
  recording_startd();
  std::map<std::string, Child> seen;
  ASSERT_TRUE(start_with_daemons(seen));
  EXPECT_EQ(control(1), "control rc 0");
  int status = master_.wait(60000);
  EXPECT_EQ(exit_code(status), 0) << status << "\n" << log();
  EXPECT_NE(log().find(got_line("SHUTDOWN", "root", 0)), std::string::npos) << log();
  EXPECT_NE(log().find("Master shutting down now.\n"), std::string::npos) << log();
  for (const auto& entry : seen) EXPECT_NE(kill(entry.second.pid, 0), 0) << entry.first;
}

TEST_F(ControlWorld, RecycleComesBackWithNewPidsAndNoReport) {
  recording_startd();
  std::map<std::string, Child> seen;
  ASSERT_TRUE(start_with_daemons(seen));
  pid_t first = master_.pid();
  EXPECT_EQ(count_of(out(), "CentralManager = "), 1) << out();
  EXPECT_EQ(control(2), "control rc 0");
  // The process that re-executed itself waits for its new child and ends with 0 once it serves.
  int status = master_.wait(120000);
  EXPECT_EQ(exit_code(status), 0) << status << "\n" << log();
  pid_t recycled = background_master();
  ASSERT_GT(recycled, 0) << log();
  EXPECT_NE(recycled, first);
  EXPECT_TRUE(eventually([&] { return tcp_port_taken(port("MASTER_STREAM_PORT")); }));
  std::map<std::string, Child> again;
  ASSERT_TRUE(eventually([&] {
    again = children_of(recycled);
    return again.count("Qmill_schedd") && again.count("Qmill_startd");
  })) << log();
  for (const auto& entry : again) EXPECT_NE(entry.second.pid, seen[entry.first].pid) << entry.first;
  EXPECT_NE(log().find(got_line("RECYCLE", "root", 0)), std::string::npos) << log();
  // No second start-up report.
  EXPECT_EQ(count_of(out(), "CentralManager = "), 1) << out();
  EXPECT_EQ(exit_code(stop_adopted(recycled, SIGTERM)), 0) << log();
}

// RESTARTS_PER_HOUR 0 read by the reconfiguration: the next death of a daemon is one too many.
// (The real start daemon, since the reconfiguration sends SIGHUP to the daemons.)
TEST_F(ControlWorld, ReconfigurationTakesAnEditedSetting) {
  keywords_["RESTARTS_PER_HOUR"] = "5";
  std::map<std::string, Child> seen;
  ASSERT_TRUE(start_with_daemons(seen));
  keywords_["RESTARTS_PER_HOUR"] = "0";
  write_config();
  EXPECT_EQ(control(3), "control rc 0");
  EXPECT_TRUE(wait_log("CONFIG - Master::init_params - RestartsPerHour = 0\n"));
  EXPECT_NE(log().find(got_line("RECONFIG", "root", 0)), std::string::npos) << log();
  // Both daemons were told to re-read theirs, and the master still serves.
  EXPECT_EQ(control(0), "control rc 0");
  ASSERT_EQ(kill(seen["Qmill_schedd"].pid, SIGKILL), 0);
  int status = master_.wait(60000);
  EXPECT_EQ(exit_code(status), 1) << status << "\n" << log();
  bool helped = false;
  for (const std::string& mail : mails()) helped = helped || mail.find("HELP!") != std::string::npos;
  EXPECT_TRUE(helped) << log();
}

}  // namespace
}  // namespace master_test
