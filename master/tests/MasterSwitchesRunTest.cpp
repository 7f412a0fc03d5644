// The master's switches and small transactions across processes: the protocol reset (36)
// forwarded to the real negotiator, schedd stand-in and start daemon; the log and accounting
// switches (111, 113, 145) reaching them and answered; the scheduler type (51) answered to any
// user; the save-logs notice (121) mailed once until the next reconfiguration, and refused, like
// 36, from an ordinary user.
#include <fstream>

#include "SwitchesWorld.h"

namespace master_test {
namespace {

TEST_F(SwitchesWorld, ProtocolResetAndSwitchesReachTheLocalDaemons) {
  keywords_["CENTRAL_MANAGER_LIST"] = this_host();
  keywords_["SCHEDD_RUNS_HERE"] = "true";
  keywords_["STARTD_RUNS_HERE"] = "true";
  write_config();
  std::string switches = dir_.file("switches");
  setenv("QM_PROBE_SWITCHES", switches.c_str(), 1);
  ASSERT_TRUE(start({"-f"}, QM_SWITCH_PROBE));
  ASSERT_TRUE(wait_serving());
  ASSERT_TRUE(wait_ports({"NEGOTIATOR_STREAM_PORT", "SCHEDD_STREAM_PORT", "STARTD_STREAM_PORT"}));

  const std::string reset = "the last known protocol version of pr.invalid is now 77.";
  EXPECT_EQ(send({"--code", "36", "--name", "pr.invalid", "--value", "77"}, "nobody").code, 0);
  EXPECT_TRUE(wait_log("Refused transaction 36"));
  EXPECT_EQ(send({"--code", "36", "--name", "pr.invalid", "--value", "77"}).code, 0);
  EXPECT_TRUE(wait_log(reset));
  for (const char* daemon : {"NegotiatorLog", "SchedLog", "StartLog"}) {
    EXPECT_TRUE(wait_daemon_log(daemon, reset));
  }
  EXPECT_EQ(count_of(log(), reset), 1) << log();

  dir_.write("switches", "accounting 0\nreservation 0\n");
  ASSERT_EQ(kill(master_.pid(), SIGUSR1), 0);
  ASSERT_TRUE(wait_log("probe: reservation 0 done"));
  EXPECT_TRUE(wait_log("Turning JobAccounting off."));
  EXPECT_TRUE(wait_log("Turning ReservationAccounting off."));
  EXPECT_TRUE(wait_daemon_log("SchedLog", "JobAccounting (113) from"));
  EXPECT_TRUE(wait_daemon_log("SchedLog", "ReservationAccounting (145) from"));
  // Answered: each switch went out once and ended well.
  EXPECT_TRUE(wait_log("Transaction 113 ended with status 1."));
  EXPECT_TRUE(wait_log("Transaction 145 ended with status 1."));
  EXPECT_EQ(count_of(log(), "Turning JobAccounting off."), 1) << log();
  EXPECT_EQ(count_of(daemon_log("SchedLog"), "value 0"), 2) << daemon_log("SchedLog");

  dir_.write("switches", "logs 0\nlogs 1\n");
  ASSERT_EQ(kill(master_.pid(), SIGUSR1), 0);
  ASSERT_TRUE(wait_log("probe: logs 1 done"));
  // The master's own log went off and came back; each daemon was told both.
  EXPECT_TRUE(holds_in_order(log(), {"Logs being turned off", "Resuming logs"}));
  for (const char* daemon : {"NegotiatorLog", "SchedLog", "StartLog"}) {
    EXPECT_TRUE(wait_daemon_log(daemon, "logging is turned on."));
    EXPECT_TRUE(holds_in_order(daemon_log(daemon), {"logging is turned off.", "logging is turned on."})) << daemon;
  }
  EXPECT_EQ(exit_code(master_.stop(SIGTERM, 60000)), 0) << log();
}

TEST_F(SwitchesWorld, SchedulerTypeIsAnsweredToAnyUserAndSavelogNoticeMailsOnceUntilReconfiguration) {
  keywords_["SCHEDULER_TYPE"] = "BACKFILL";
  keywords_["PREEMPTION_SUPPORT"] = "2";
  write_config();
  ASSERT_TRUE(start({"-f"}));
  ASSERT_TRUE(wait_serving());

  ClientRun old_peer = send({"--code", "51", "--version", "89"}, "nobody");
  EXPECT_EQ(old_peer.code, 0);
  EXPECT_EQ(old_peer.out, "17038 101\n17080 2\n4001\n");
  ClientRun peer = send({"--code", "51"}, "nobody");
  EXPECT_EQ(peer.code, 0);
  EXPECT_EQ(peer.out, "17038 1\n17080 2\n4001\n");

  const char kBody[] =
      "4071-434 There is an error attempting to write to the SAVELOG directory. Saving log files is disabled.";
  const char kDisabled[] = "Saving log files is disabled\n";
  EXPECT_EQ(send({"--code", "121"}, "nobody").code, 0);
  EXPECT_TRUE(wait_log("Refused transaction 121"));
  EXPECT_EQ(send({"--code", "121"}).code, 0);
  ASSERT_TRUE(wait_log(kDisabled));
  ASSERT_TRUE(eventually([&] { return mails().size() == 1; })) << log();
  EXPECT_NE(mails()[0].find("Subject: Quarrymill Problem"), std::string::npos) << mails()[0];
  EXPECT_NE(mails()[0].find(kBody), std::string::npos) << mails()[0];

  // Taken, and silent.
  EXPECT_EQ(send({"--code", "121"}).code, 0);
  ASSERT_TRUE(wait_log("Transaction 121 ended with status 1.", 2));
  EXPECT_EQ(mails().size(), 1u);
  EXPECT_EQ(count_of(log(), kDisabled), 1) << log();

  ASSERT_EQ(kill(master_.pid(), SIGHUP), 0);
  ASSERT_TRUE(wait_log("configuration reading 2 in force."));
  EXPECT_EQ(send({"--code", "121"}).code, 0);
  EXPECT_TRUE(eventually([&] { return mails().size() == 2; })) << log();
  EXPECT_EQ(count_of(log(), kDisabled), 2) << log();
  EXPECT_EQ(exit_code(master_.stop(SIGTERM, 60000)), 0) << log();
}

}  // namespace
}  // namespace master_test
