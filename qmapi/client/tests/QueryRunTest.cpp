// The job query of the commands against the real Qmill_negotiator over TCP (the world of
// cm/core/tests/CmRunWorld.h: a private munged, free ports, the order peer as the schedd, which
// sends the jobs). qm_query_client makes each query in a process of its own, as a user, through
// QmQueryJobs; it finds the central manager as a command does (Qmill_CM in LOG, else the first
// of CENTRAL_MANAGER_LIST).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CmRunWorld.h"
#include "qm/CmFile.h"
#include "qm/MachineTable.h"

namespace {

const char kUser[] = "nobody";
const char kAdministrator[] = "daemon";

class QueryClientWorld : public CmRunWorld {
 protected:
  void SetUp() override {
    CmRunWorld::SetUp();
    if (HasFatalFailure()) return;
    keywords_["QMILL_ADMIN"] = kAdministrator;
    keywords_["IO_TIMEOUT"] = "60";
    ASSERT_TRUE(start());
    ASSERT_EQ(send("NEGOTIATOR_STREAM_PORT", "localhost", {"--code", "22"}), "exit 0 ");
    ASSERT_TRUE(recorded("schedd", "code 118"));
    // The central manager as the master records it, in a log directory every user can read, as
    // a command finds it.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
    ASSERT_EQ(write_cm_rec(dir_.file("log").c_str(), "localhost"), 0);
  }

  void submit(const std::string& jobs, const std::string& last_step) {
    ASSERT_EQ(send("NEGOTIATOR_STREAM_PORT", "localhost", {"--code", "7", "--jobs", jobs}), "answer 1");
    ASSERT_TRUE(logged("New step id - " + last_step + ","));
  }

  // What the client printed (its first line and the jobs), else "exit <status> <stderr>".
  std::string query(const std::vector<std::string>& arguments, const std::string& as_user = kUser) {
    std::vector<std::string> argv = {QM_QUERY_CLIENT, "--as-user", as_user};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    TestProcess process;
    std::string why, out = dir_.file("client.out");
    unlink(out.c_str());
    if (process.start(argv, out, dir_.file("client.err"), why) != 0) return "not started: " + why;
    int status = process.wait(120000);
    std::string printed = ScratchDir::read(out);
    if (!printed.empty()) return printed;
    return "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + " " +
           ScratchDir::read(dir_.file("client.err"));
  }

  static std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }
  static std::string after_first_line(const std::string& text) {
    size_t end = text.find('\n');
    return end == std::string::npos ? "" : text.substr(end + 1);
  }
};

TEST_F(QueryClientWorld, AnEmptyQueueIsNothingMatches) {
  EXPECT_EQ(query({"--flags", "1"}), "err -6 count 0 admin 0 host localhost\n") << everything();
  EXPECT_EQ(query({"--flags", "1"}, kAdministrator), "err -6 count 0 admin 1 host localhost\n");
}

TEST_F(QueryClientWorld, JobsAreTheSameWithAndWithoutTheStandardCodes) {
  submit("1 0:0 1:0:flags=4:class=small user=nobody;2 0:0:prev=0 user=daemon", "localhost.2.0");
  std::string full = query({"--flags", "1"});
  EXPECT_EQ(first_line(full), "err 0 count 2 admin 0 host localhost") << full << everything();
  EXPECT_NE(full.find("job localhost.1 owner=nobody"), std::string::npos) << full;
  EXPECT_NE(full.find("step localhost.1.1 state=0 flags=4 "), std::string::npos) << full;
  EXPECT_NE(full.find("class=small"), std::string::npos) << full;
  EXPECT_NE(full.find("job localhost.2 owner=daemon"), std::string::npos) << full;
  std::string standard = query({"--flags", "1", "--standard-codes"});
  EXPECT_EQ(standard, full);
  EXPECT_TRUE(logged("Query requested by nobody from "));
  // The administrator flag is the central manager's word on the authenticated caller.
  EXPECT_EQ(first_line(query({"--flags", "1", "--standard-codes"}, kAdministrator)),
            "err 0 count 2 admin 1 host localhost");
  // Selections add up to one request: the user's jobs only.
  std::string mine = query({"--flags", "8", "daemon"});
  EXPECT_EQ(first_line(mine), "err 0 count 1 admin 0 host localhost") << mine;
  EXPECT_EQ(after_first_line(mine).rfind("job localhost.2 ", 0), 0u) << mine;
  std::string named = query({"--flags", "4", "localhost.1.1"});
  EXPECT_EQ(first_line(named), "err 0 count 1 admin 0 host localhost") << named;
  EXPECT_EQ(named.find("localhost.1.0"), std::string::npos) << named;
}

TEST_F(QueryClientWorld, ACentralManagerThatDoesNotListenCannotBeReached) {
  // Without Qmill_CM the first configured central manager is asked; this one is nowhere.
  ASSERT_EQ(remove_cm_rec(dir_.file("log").c_str()), 0);
  EXPECT_EQ(query({"--flags", "1"}), "err -3 count 0 admin 0 host otherhost.invalid\n");
  // A named host that takes no connection on the port.
  daemon_.stop(SIGKILL, 5000);
  EXPECT_EQ(query({"--flags", "1", "--host", "localhost"}), "err -3 count 0 admin 0 host localhost\n");
}

TEST_F(QueryClientWorld, ADaemonThatClosesWithoutAnAnswerIsAReceiveFailure) {
  // The start daemon's peer takes the connection but has no job query.
  std::string startd = query({"--flags", "1", "--daemon", "0", "--host", "localhost"});
  EXPECT_EQ(first_line(startd), "err -5 count 0 admin 0 host localhost") << startd;
}

}  // namespace
