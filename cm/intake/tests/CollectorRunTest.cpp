// The collector's machine reports against the real Qmill_negotiator over TCP, in the scratch
// world of CmRunWorld.h. The order peer's sending side plays the start daemon of this host
// (--as-startd, to COLLECTOR_STREAM_PORT) and the schedd "localhost"; the listening order peers
// play the schedd (they answer the central manager's 25) and the start daemon (it records the
// 50). The local transactions run after the connection has gone, so every check waits for the
// log line it expects.
#include <ctype.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CmRunWorld.h"

namespace {

const char kScheddHost[] = "localhost";

class CollectorRun : public CmRunWorld {
 protected:
  void SetUp() override {
    CmRunWorld::SetUp();
    keywords_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG D_MACHINE D_NEGOTIATE D_FAIRSHARE";
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    // The machine's name as the central manager knows it: lower-cased.
    for (char* c = host; *c != '\0'; ++c) *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
    host_ = host;
    // The start daemon's machine is this host, configured with one class of two initiators.
    admin_ = "[machine " + host_ + "]\nclass = a a\n";
  }

  // The start daemon of this host reports to the collector port.
  std::string startd_sends(const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {"--as-startd"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return send("COLLECTOR_STREAM_PORT", host_, all);
  }
  // The schedd "localhost" reports to the collector port.
  std::string schedd_sends(const std::vector<std::string>& arguments) {
    return send("COLLECTOR_STREAM_PORT", kScheddHost, arguments);
  }

  // Sends 20 and waits until the central manager has begun to apply it: the n-th update.
  ::testing::AssertionResult update(const std::vector<std::string>& arguments, int nth) {
    std::vector<std::string> all = {"--code", "20"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::string printed = startd_sends(all);
    if (printed.rfind("exit 0 ", 0) != 0) return ::testing::AssertionFailure() << "sender: " << printed;
    return logged("STARTD update for \"" + host_ + "\"", nth);
  }

  std::string host_;
};

const char kFullReport[] = "cpus=4,state=Idle,configtime=100,load=1.0,adapters=sw0:4+sw1:4";

TEST_F(CollectorRun, StartdInfoBringsTheMachineOntoTheServerPathOnce) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(update({"--machine", kFullReport}, 1));
  const std::string& m = host_;
  EXPECT_TRUE(logged("Marking startd available in machine object for " + m));
  EXPECT_TRUE(logged("All initiators accounted for; machine " + m));
  EXPECT_TRUE(logged("update server path thread with machine " + m + " "));
  EXPECT_TRUE(logged("Adding machine " + m + " to server list with priority "));
  ASSERT_TRUE(logged("Updating from context for " + m));

  // The same configuration time again: no initiators rebuilt, no second server-path update.
  ASSERT_TRUE(update({"--machine", kFullReport}, 2));
  ASSERT_TRUE(logged("Updating from context for " + m, 2));
  EXPECT_EQ(count("Updating initiators for " + m), 1);
  EXPECT_EQ(count("update server path thread with machine " + m + " "), 1);
  EXPECT_EQ(count("Marking startd available"), 1);

  // Both switch adapters changed their window count: one line.
  ASSERT_TRUE(update({"--machine", "cpus=4,state=Idle,configtime=100,load=1.0,adapters=sw0:8+sw1:8"}, 3));
  ASSERT_TRUE(logged("Updating from context for " + m, 3));
  EXPECT_EQ(count("Adapter window count of sw0 on " + m + " has changed from 4 to 8"), 1);
  EXPECT_EQ(count("Adapter window"), 1);

  // A record naming another machine changes nothing.
  ASSERT_TRUE(update({"--machine", "name=other.invalid,cpus=64,configtime=300,load=9.0"}, 4));
  EXPECT_TRUE(logged("A report from " + m + " names the machine other.invalid; the report is refused."));
  EXPECT_TRUE(logged("Cannot receive update info from startd at " + m));
  EXPECT_EQ(count("Updating from context for " + m), 3);
  EXPECT_EQ(count("Updating initiators for " + m), 1);

  // The start daemon's change-bit form (no name) is applied to the sender's machine: a new
  // configuration time rebuilds the initiators, the new load is taken.
  ASSERT_TRUE(update({"--partial", "configtime=200,load=5.0"}, 5));
  EXPECT_TRUE(logged("Updating from context for " + m, 4));
  EXPECT_EQ(count("Updating initiators for " + m), 2);
  EXPECT_TRUE(logged("Machine " + m + "  loadavg =  5.00"));
  EXPECT_EQ(daemon_.wait(0), -1) << everything();
}

TEST_F(CollectorRun, SendAllAdaptersAnswersByVersionAndReachesTheSender) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(update({"--machine", kFullReport}, 1));
  // Scheduler type API (2), no preemption support (0).
  EXPECT_EQ(startd_sends({"--code", "120", "--adapters", "sw1:6+sw2:2", "--reply", "list"}),
            "reply 17038 2 17080 0 4001");
  ASSERT_TRUE(logged("Got SendAllAdapters command from " + host_));
  EXPECT_EQ(startd_sends({"--code", "120", "--version", "90", "--adapters", "sw2:2", "--reply", "none"}), "no answer");
  ASSERT_TRUE(logged("Got SendAllAdapters command from " + host_, 2));
  // The whole-machine form under the adapter flag names the machine; another name is refused.
  EXPECT_EQ(startd_sends({"--code", "120", "--machine", "name=other.invalid,adapters=sw3:1", "--reply", "list"}),
            "reply 17038 2 17080 0 4001");
  EXPECT_TRUE(logged("SendAllAdaptersInboundTransaction::do_command: Error receiving machine context from Startd at " +
                     host_));
  EXPECT_EQ(count("Error receiving machine context"), 1) << "the adapter-only forms were applied";
  EXPECT_EQ(daemon_.wait(0), -1) << everything();
}

TEST_F(CollectorRun, StartdShutdownTakesTheMachineOffTheServerPath) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(update({"--machine", kFullReport}, 1));
  ASSERT_TRUE(logged("Adding machine " + host_ + " to server list with priority "));
  EXPECT_EQ(startd_sends({"--code", "27"}), "exit 0 ");
  EXPECT_TRUE(logged("STARTD shutdown for \"" + host_ + "\""));
  EXPECT_TRUE(logged("Deleting machine " + host_ + " from server list "));
  // It comes back with its next update.
  ASSERT_TRUE(update({"--machine", kFullReport}, 2));
  EXPECT_TRUE(logged("Marking startd available in machine object for " + host_, 2));
  EXPECT_TRUE(logged("Adding machine " + host_ + " to server list with priority ", 2));
}

TEST_F(CollectorRun, ScheddInfoAnswersByVersionAndFollowsTheScheddState) {
  ASSERT_TRUE(start());
  // State 0 from a schedd still marked down: reset, which asks the schedd for all its jobs.
  EXPECT_EQ(schedd_sends({"--code", "19", "--version", "130", "--machine", "schedd_state=0"}), "answer 0");
  ASSERT_TRUE(recorded("schedd", "code 25"));
  ASSERT_TRUE(logged("SCHEDD update for \"localhost\""));
  // From 129 on: no answer.
  EXPECT_EQ(schedd_sends({"--code", "19", "--version", "129", "--machine", "schedd_state=0", "--reply", "none"}),
            "no answer");
  ASSERT_TRUE(logged("SCHEDD update for \"localhost\"", 2));
  EXPECT_EQ(count_of(ScratchDir::read(record("schedd")), "code 25"), 1) << "an up schedd is not reset again";

  // 23, immediately: a nonzero state while up takes the schedd down.
  EXPECT_EQ(schedd_sends({"--code", "23", "--machine", "schedd_state=3", "--reply", "none"}), "no answer");
  EXPECT_TRUE(logged("Schedd on machine localhost is down"));
  // And 0 again brings it back.
  EXPECT_EQ(schedd_sends({"--code", "23", "--machine", "schedd_state=0", "--reply", "none"}), "no answer");
  EXPECT_TRUE(recorded("schedd", "code 25", 2));
  EXPECT_EQ(daemon_.wait(0), -1) << everything();
}

TEST_F(CollectorRun, AFencedScheddsRecordIsReadAndDropped) {
  admin_ += "[machine localhost]\nschedd_fenced = true\n";
  ASSERT_TRUE(start());
  EXPECT_EQ(schedd_sends({"--code", "19", "--machine", "schedd_state=0"}), "answer 0");
  EXPECT_TRUE(logged("SCHEDD update for \"localhost\" discarded. Schedd has been fenced."));
  EXPECT_EQ(schedd_sends({"--code", "23", "--machine", "schedd_state=0", "--reply", "none"}), "no answer");
  EXPECT_TRUE(logged("SCHEDD update for \"localhost\" discarded. Schedd has been fenced.", 2));
  EXPECT_EQ(count_of(ScratchDir::read(record("schedd")), "code 25"), 0) << everything();
  EXPECT_EQ(daemon_.wait(0), -1) << everything();
}

TEST_F(CollectorRun, UsersCannotSendMachineReports) {
  ASSERT_TRUE(start());
  for (const char* code : {"19", "20", "23", "27", "120"}) {
    std::string printed = send("COLLECTOR_STREAM_PORT", host_,
                               {"--as-user", "nobody", "--code", code, "--machine", kFullReport, "--reply", "none"});
    EXPECT_TRUE(logged(std::string("Refused transaction ") + code + " claimed from ")) << printed;
  }
  EXPECT_EQ(count("STARTD update for"), 0);
  EXPECT_EQ(count("STARTD shutdown for"), 0);
  EXPECT_EQ(count("SCHEDD update for"), 0);
}

// The road of a machine through the monitor, with MACHINE_UPDATE_INTERVAL = 2: a running step on
// a machine never heard from, the machine's first report, its silence, the schedd's notice, its
// return and the start daemon's verification. The schedd "localhost" is not in the configuration,
// so the monitor never examines it and it stays up.
TEST_F(CollectorRun, TheMonitorFollowsAMachineThatFallsSilentAndComesBack) {
  keywords_["MACHINE_UPDATE_INTERVAL"] = "2";
  ASSERT_TRUE(start());
  ASSERT_EQ(send("NEGOTIATOR_STREAM_PORT", kScheddHost, {"--code", "22"}), "exit 0 ");
  ASSERT_TRUE(recorded("schedd", "code 118"));
  ASSERT_EQ(send("NEGOTIATOR_STREAM_PORT", kScheddHost,
                 {"--code", "7", "--jobs", "1 0:3:dispatch=1700000100:machines=" + host_}),
            "answer 1");
  const std::string& m = host_;
  ASSERT_TRUE(logged("cm_machine " + m + " is never up, but jobs are running in that machine", 2));

  ASSERT_TRUE(update({"--machine", kFullReport}, 1));
  ASSERT_TRUE(logged("Marking startd available in machine object for " + m));
  ASSERT_TRUE(logged("cm_machine " + m + " down"));
  EXPECT_TRUE(logged("Schedd on " + m + " no longer available."));
  EXPECT_TRUE(logged("Startd on machine " + m + " is down"));
  EXPECT_TRUE(recorded("schedd", "code 2 \"localhost.1.0\" [\"" + m + "\"]"));
  EXPECT_TRUE(logged("Queued command MachineMayBeDown for step localhost.1.0 to localhost"));

  // The machine reports again: its start daemon is asked to verify its jobs.
  ASSERT_TRUE(update({"--machine", kFullReport}, 2));
  EXPECT_TRUE(recorded("startd", "code 50"));
  EXPECT_TRUE(logged("Marking startd available in machine object for " + m, 2));
  EXPECT_EQ(daemon_.wait(0), -1) << everything();
}

}  // namespace
