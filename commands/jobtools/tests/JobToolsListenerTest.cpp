// The favour requests (41, 42) and the clean-machines request (21) of the job tools: sent to the
// real central manager of a scratch cluster, and, for the answers the real daemon never gives the
// administrator, to a second scratch cluster whose central manager is a test listener
// (qm_request_peer) that records each decoded request and answers the value it is given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RequestListenerWorld.h"

namespace {

using jobtools_test::Ran;

class JobToolsListener : public jobtools_test::RequestListenerWorld {};

// The real central manager, root its administrator.
class JobToolsCentralManager : public jobtools_test::ToolsWorld<CmRunWorld> {
 protected:
  void SetUp() override {
    jobtools_test::ToolsWorld<CmRunWorld>::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(start());
  }
};

TEST_F(JobToolsCentralManager, FavourRequestsAndCleanMachinesReachTheCentralManager) {
  Ran user = tool(QM_QMFAVORUSER, {"alice"});
  EXPECT_EQ(user.out, "qmfavoruser: Favoruser command has been sent to the central manager.\n") << user.all();
  EXPECT_EQ(user.code, 0);
  EXPECT_TRUE(logged("Ordered user alice"));
  Ran unfavour = tool(QM_QMFAVORUSER, {"-u", "bob", "-u"});
  EXPECT_EQ(unfavour.code, 0) << unfavour.all();
  EXPECT_TRUE(logged("User bob not ordered"));

  const std::string host = schedd_run::full_host();
  Ran job = tool(QM_QMFAVORJOB, {host + ".7", host + ".8.1"});
  EXPECT_EQ(job.out, "qmfavorjob: Favorjob command has been sent to the central manager.\n") << job.all();
  EXPECT_EQ(job.code, 0);
  EXPECT_TRUE(logged("Job " + host + ".7 does not exist"));
  EXPECT_TRUE(logged("Step " + host + ".8.1 does not exist"));

  Ran force = tool(QM_QMCANCEL, {"-f", "nohost.invalid"});
  EXPECT_EQ(force.out, "qmcancel -f: Cancel command has been sent to the central manager.\n") << force.all();
  EXPECT_EQ(force.code, 0);
  EXPECT_TRUE(logged("Got CleanMach command"));
  EXPECT_TRUE(logged("Machine nohost.invalid not found"));
}

TEST_F(JobToolsListener, ARefusalNamesTheMechanismInForce) {
  ASSERT_TRUE(listen("-1"));
  const std::string not_sent = "qmfavoruser: 4071-225 Favoruser command has not been sent to the central manager.\n";
  Ran plain = tool(QM_QMFAVORUSER, {"alice"});
  EXPECT_EQ(plain.out,
            "qmfavoruser: 4071-025 Only the Quarrymill administrator is permitted to issue this command.\n" + not_sent)
      << plain.all();
  EXPECT_EQ(plain.code, 1);
  Ran quiet = tool(QM_QMFAVORJOB, {"-q", schedd_run::full_host() + ".7"});
  EXPECT_EQ(quiet.out, "qmfavorjob: 4071-025 Only the Quarrymill administrator is permitted to issue this command.\n")
      << quiet.all();
  EXPECT_EQ(quiet.code, 1);

  keywords_["SECURITY_MECHANISM"] = "HCSEC";
  keywords_["SEC_ADMIN_GROUP"] = "qmadmins";
  write_config();
  Ran hcsec = tool(QM_QMFAVORUSER, {"alice"}, "nobody");
  EXPECT_EQ(hcsec.out,
            "qmfavoruser: 4071-193 HCSEC is enabled for this Quarrymill cluster. Only members of the UNIX group "
            "qmadmins are permitted to issue this command.\n" +
                not_sent)
      << hcsec.all();
  EXPECT_EQ(hcsec.code, 1);
}

// What qmmodify and qmpreempt put on the wire: the record the library builds from the tool's
// options, with the requester of getuid() and the words made canonical.
TEST_F(JobToolsListener, TheModifyAndPreemptRecordsCarryTheChangeAndTheSelection) {
  ASSERT_TRUE(listen("0"));
  const std::string host = schedd_run::full_host();
  const std::string sent = ": request has been sent to Quarrymill.\n";
  const std::string requester = "code 35 from root modify user \"root\" uid 0 command 35 type ";
  struct Case {
    std::vector<std::string> arguments;
    std::string record;
  } cases[] = {
      {{"-k", "ob_connection=Torus", "5.0"}, requester + "10 value 1 steps [\"" + host + ".5.0\"]"},
      {{"-m", "3", host + ".5.1"}, requester + "2 value 3 steps [\"" + host + ".5.1\"]"},
      {{"-k", "consumableMemory=4", "5.0"}, requester + "2 value 4 steps [\"" + host + ".5.0\"]"},
      {{"-s", "-5", "5.0"}, requester + "7 value -5 steps [\"" + host + ".5.0\"]"},
      {{"-k", "ob_shape=2x2x1", "5.0"}, requester + "9 value \"2x2x1\" steps [\"" + host + ".5.0\"]"},
      {{"-W", "abc", "5.0"}, requester + "3 value 0 steps [\"" + host + ".5.0\"]"},
  };
  for (const Case& c : cases) {
    Ran ran = tool(QM_QMMODIFY, c.arguments);
    EXPECT_EQ(ran.out, "qmmodify" + sent) << ran.all();
    EXPECT_TRUE(received(c.record));
  }

  const std::string preempt = "code 95 from root preempt user \"root\" uid 0 command 95 type ";
  Ran users = tool(QM_QMPREEMPT, {"-m", "rm", "-u", "nobody"});
  EXPECT_EQ(users.out, "qmpreempt" + sent) << users.all();
  EXPECT_TRUE(received(preempt + "0 method 2 users [\"nobody\"] hosts [\"" + host + "\"] jobs [] steps []"));
  Ran hosts = tool(QM_QMPREEMPT, {"-r", "-h", host});
  EXPECT_EQ(hosts.code, 0) << hosts.all();
  EXPECT_TRUE(received(preempt + "1 method 0 users [\"root\"] hosts [\"" + host + "\"] jobs [] steps []"));
  Ran words = tool(QM_QMPREEMPT, {"7", host + ".8.1"});
  EXPECT_EQ(words.code, 0) << words.all();
  EXPECT_TRUE(received(preempt + "0 method 0 users [] hosts [] jobs [\"" + host + ".7\"] steps [\"" + host + ".8.1\"]"));

  // A modify refusal without its code and string lists is an answer the library cannot read.
  ASSERT_TRUE(listen("-1"));
  Ran unreadable = tool(QM_QMMODIFY, {"-a", "acct9", "5.0"});
  EXPECT_EQ(unreadable.out, "qmmodify: 4071-301 An error occurred while receiving data from the Qmill_negotiator "
                            "daemon on host " + schedd_run::this_host() + ".\nqmmodify: request has not been sent to "
                            "Quarrymill.\n")
      << unreadable.all();
  EXPECT_EQ(unreadable.code, 1);
}

}  // namespace
