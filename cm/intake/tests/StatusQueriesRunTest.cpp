// The status queries (32, 18, 119, 14) and the daemon information request (82) against the real
// Qmill_negotiator over TCP, in the scratch world of CmRunWorld.h. The order peer's sending side is
// the schedd "localhost" (22, 24, 7) and its start daemon (20); cm_test_client sends the queries
// and prints the replies.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CmRunWorld.h"

namespace {

// Each test starts its own central manager daemon with one configured machine, localhost, and
// changes what that daemon knows through transactions sent as the schedd or the start daemon. A
// separate client process then sends a query, and the test compares the text it printed, and lines
// of the daemon's log, with what is expected. The order counts: after a state change a test waits
// for the daemon's log line about it before it queries, since otherwise the reply could show the
// state before.
class StatusQueryWorld : public CmRunWorld {
 protected:
  // The keywords and the machine stanza have to be in place before start(), which brings the
  // daemon up with them.
  void SetUp() override {
    CmRunWorld::SetUp();
    // The client as nobody reaches the directory.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    // D_NEGOTIATE is needed for the StartingSet line that the daemon information test counts; that
    // dump prints nothing under D_ALWAYS alone.
    keywords_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG D_NEGOTIATE";
    // With nobody as the administrator, root is an ordinary caller, so one test can show both the
    // refusal and the dump.
    keywords_["QMILL_ADMIN"] = "nobody";
    // Naming class a twice gives the machine two slots of it, which is where "maximum 2" and "free
    // 2" in the class query come from.
    admin_ = "[machine localhost]\nclass = a a\n";
    ASSERT_TRUE(start());
  }

  // The schedd "localhost" resets (it reports, so its machine is in the replies) or shuts down.
  void schedd(const char* code) { ASSERT_EQ(send("NEGOTIATOR_STREAM_PORT", "localhost", {"--code", code}), "exit 0 "); }

  // What the client printed for one query, or its failure.
  std::string query(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {QM_CM_TEST_CLIENT, "--munge-socket", munge_.socket(), "--port",
                                     keywords_["NEGOTIATOR_STREAM_PORT"], "--query"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    TestProcess process;
    std::string why, output = dir_.file("client.out");
    // Output of an earlier query in the same test is removed first, so it cannot be taken for this
    // one's reply.
    unlink(output.c_str());
    if (process.start(argv, output, dir_.file("client.err"), why) != 0) return "not started: " + why;
    int status = process.wait(60000);
    // A failed client comes back as text that matches no expected reply. An empty result therefore
    // means that the client exited with 0 and printed nothing, which the daemon information test
    // relies on.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return "client status " + std::to_string(status) + ": " + ScratchDir::read(dir_.file("client.err"));
    }
    return ScratchDir::read(output);
  }
};

TEST_F(StatusQueryWorld, MachineQueryGivesReportedMachinesByItsFlags) {
  // The stanza alone does not put localhost in the reply; its schedd has to report first.
  EXPECT_EQ(query({"--code", "32", "--flags", "0x1"}), "end 0\n") << "no machine reported yet";
  schedd("22");
  ASSERT_TRUE(logged("Schedd on machine localhost is up"));
  EXPECT_EQ(query({"--code", "32", "--flags", "0x1"}), "machine localhost\nend 0\n") << everything();
  EXPECT_EQ(query({"--code", "32", "--flags", "0x40", "--host", "localhost"}), "machine localhost\nend 0\n");
  EXPECT_EQ(query({"--code", "32", "--flags", "0x40", "--host", "unknown.invalid"}), "end 0\n");
  // Flag 0x2 selects nothing here even though localhost has reported: the requester gets just the
  // ending integer, and the log tells why.
  EXPECT_EQ(query({"--code", "32", "--flags", "0x2"}), "end 0\n");
  EXPECT_TRUE(logged("Unknown query machines command type"));
}

TEST_F(StatusQueryWorld, ScheddListFollowsTheScheddsResetAndShutdown) {
  schedd("22");
  ASSERT_TRUE(logged("Schedd on machine localhost is up"));
  EXPECT_EQ(query({"--code", "14", "--no-parms"}), "string localhost\nend 0\n") << everything();
  schedd("24");
  EXPECT_TRUE(logged("SCHEDD shutdown for \"localhost\""));
  EXPECT_EQ(query({"--code", "14", "--no-parms"}), "end 0\n") << everything();
}

TEST_F(StatusQueryWorld, ClusterAndClassQueries) {
  EXPECT_EQ(query({"--code", "18", "--flags", "0x1"}), "cluster\nend 0\n") << everything();
  EXPECT_EQ(query({"--code", "18", "--flags", "0x0"}), "end 0\n");
  schedd("22");
  ASSERT_TRUE(logged("Schedd on machine localhost is up"));
  // The class figures need the start daemon's report too. It goes to the collector's port, not the
  // negotiator's, and says the machine is Idle.
  ASSERT_EQ(send("COLLECTOR_STREAM_PORT", "localhost",
                 {"--as-startd", "--code", "20", "--machine", "state=Idle,configtime=100"}),
            "exit 0 ");
  ASSERT_TRUE(logged("STARTD update for \"localhost\""));
  EXPECT_EQ(query({"--code", "119", "--flags", "0x0", "--reply", "classes"}),
            "classes a\nmaximum 2\nfree 2\nconstraints 0\nend 0\n")
      << everything();
  // No machine has class b, so the four lists come back empty, unlike the query above, which finds
  // a with 2 of 2 slots free.
  EXPECT_EQ(query({"--code", "119", "--flags", "0x20", "--class", "b", "--reply", "classes"}),
            "classes\nmaximum\nfree\nconstraints\nend 0\n");
}

TEST_F(StatusQueryWorld, DaemonInfoDumpsOnlyForAnAdministrator) {
  if (geteuid() != 0) GTEST_SKIP() << "switching the client to uid nobody needs root";
  schedd("22");
  ASSERT_TRUE(logged("Schedd on machine localhost is up"));
  // The job's one step has no dispatch time or machines, so it is still Idle when the dump lists
  // it.
  ASSERT_EQ(send("NEGOTIATOR_STREAM_PORT", "localhost", {"--code", "7", "--jobs", "1 0:0"}), "answer 1");
  ASSERT_TRUE(logged("New step id - localhost.1.0"));
  // root is not on QMILL_ADMIN.
  EXPECT_EQ(query({"--code", "82", "--flags", "0x80", "--reply", "none"}), "");
  EXPECT_TRUE(logged("DAEMON_INFO: Request from root refused: not an administrator."));
  // The refusal has been logged by now, so a count of zero shows that the request went no further
  // than the check.
  EXPECT_EQ(count("DAEMON_INFO: Got request"), 0);
  EXPECT_EQ(count("BF PR:"), 0);

  EXPECT_EQ(query({"--as-user", "nobody", "--code", "82", "--flags", "0x80", "--reply", "none"}), "");
  // This is the last line of the inventory, the last part of the dump. Waiting for it means the
  // copy of the log taken next holds the whole dump.
  EXPECT_TRUE(logged("BF PR: inventory, TIME;"));
  std::string text = log();
  EXPECT_EQ(count_of(text, "DAEMON_INFO: Got request for daemon info."), 1);
  EXPECT_EQ(count_of(text, "BF PR: Analysis for machine localhost:"), 1) << text;
  EXPECT_EQ(count_of(text, "ERROR!!!"), 0) << text;
  EXPECT_EQ(count_of(text, "BF PR: StartingSet: "), 1);
  EXPECT_EQ(count_of(text, "BF PR: global_step_path:"), 1);
  EXPECT_EQ(count_of(text, "BF PR:   - localhost.1.0(r) Idle"), 1) << text;
  EXPECT_EQ(count_of(text, "BF PR: inventory, START"), 1);
  // The parts must come in this order: machine analysis, preemption sets, step path, inventory.
  EXPECT_LT(text.find("BF PR: Analysis for machine"), text.find("BF PR: StartingSet: "));
  EXPECT_LT(text.find("BF PR: StartingSet: "), text.find("BF PR: global_step_path:"));
  EXPECT_LT(text.find("BF PR: global_step_path:"), text.find("BF PR: inventory, START"));

  EXPECT_EQ(query({"--as-user", "nobody", "--code", "82", "--flags", "0x1", "--reply", "none"}), "");
  EXPECT_TRUE(logged("DAEMON_INFO: Request for unknown data type."));
  // The count is still 1 from the 0x80 request, so an unknown data type is turned down before that
  // line is logged.
  EXPECT_EQ(count_of(log(), "DAEMON_INFO: Got request for daemon info."), 1);
  EXPECT_EQ(daemon_.wait(0), -1);
}

}  // namespace
