// The central manager's announcement (67) across processes: the real negotiator's start-up notice
// forwarded by its master to the local schedd stand-in, and a remote master's announcement taken
// only from, and only about, a machine of CENTRAL_MANAGER_LIST, and only from a daemon's user.
#include "SwitchesWorld.h"

namespace master_test {
namespace {

const char kForwarding[] =
    "CMnotifyCommandIn::do_command: Notification received from local CM. Forwarding notifications to the cluster.";

TEST_F(SwitchesWorld, NegotiatorsStartUpNoticeReachesTheLocalSchedd) {
  keywords_["CENTRAL_MANAGER_LIST"] = this_host();
  keywords_["SCHEDD_RUNS_HERE"] = "true";
  write_config();
  ASSERT_TRUE(start({"-f"}));
  ASSERT_TRUE(wait_serving());
  ASSERT_TRUE(wait_log(kForwarding));
  // The first notice may come before the schedd listens (it is sent twice at most); the next
  // start of the negotiator announces it again to a schedd that certainly does.
  ASSERT_TRUE(wait_ports({"SCHEDD_STREAM_PORT", "NEGOTIATOR_STREAM_PORT"}));
  const std::string started = "Qmill_negotiator started, pid = ";
  std::string text = log();
  size_t at = text.find(started);
  ASSERT_NE(at, std::string::npos) << text;
  pid_t negotiator = static_cast<pid_t>(std::stoi(text.substr(at + started.size())));
  ASSERT_GT(negotiator, 0);
  ASSERT_EQ(kill(negotiator, SIGKILL), 0);
  ASSERT_TRUE(wait_log(kForwarding, 2));
  EXPECT_TRUE(wait_daemon_log("SchedLog", "CMChange (67) from"));
  EXPECT_TRUE(wait_daemon_log("SchedLog", ": central manager " + this_host()));
  EXPECT_EQ(exit_code(master_.stop(SIGTERM, 60000)), 0) << log();
}

TEST_F(SwitchesWorld, RemoteAnnouncementIsTakenOnlyFromAndAboutMachinesOfTheList) {
  keywords_["CENTRAL_MANAGER_LIST"] = "cm1.invalid cm2.invalid";
  keywords_["SCHEDD_RUNS_HERE"] = "true";
  write_config();
  ASSERT_TRUE(start({"-f"}));
  ASSERT_TRUE(wait_serving());
  ASSERT_TRUE(wait_ports({"SCHEDD_STREAM_PORT"}));

  // A sender that is not a central manager machine.
  EXPECT_EQ(send({"--code", "67", "--sender", "rogue.invalid", "--name", "cm2.invalid"}).code, 0);
  EXPECT_TRUE(wait_log("CM_NOTIFY: rogue.invalid is not on CENTRAL_MANAGER_LIST; its notification is ignored."));
  // A central manager machine naming a machine off the list.
  EXPECT_EQ(send({"--code", "67", "--sender", "cm2.invalid", "--name", "rogue.invalid"}).code, 0);
  EXPECT_TRUE(wait_log("CM_NOTIFY: rogue.invalid is not on CENTRAL_MANAGER_LIST; the central manager stays cm1.invalid."));
  // An ordinary user's announcement meets the identity check.
  EXPECT_EQ(send({"--code", "67", "--sender", "cm2.invalid", "--name", "cm2.invalid"}, "nobody").code, 0);
  EXPECT_TRUE(wait_log("Refused transaction 67"));
  EXPECT_EQ(count_of(log(), "Switching central manager to"), 0) << log();
  EXPECT_EQ(ScratchDir::read(dir_.file("log/Qmill_CM")), "");

  EXPECT_EQ(send({"--code", "67", "--sender", "cm2.invalid", "--name", "cm2.invalid"}).code, 0);
  EXPECT_TRUE(wait_log("CM_NOTIFY: Received new central manager: cm2.invalid"));
  EXPECT_TRUE(wait_log("Switching central manager to cm2.invalid"));
  EXPECT_EQ(ScratchDir::read(dir_.file("log/Qmill_CM")), "cm2.invalid");
  // The local schedd is told.
  EXPECT_TRUE(wait_daemon_log("SchedLog", ": central manager cm2.invalid"));
  EXPECT_EQ(exit_code(master_.stop(SIGTERM, 60000)), 0) << log();
}

}  // namespace
}  // namespace master_test
