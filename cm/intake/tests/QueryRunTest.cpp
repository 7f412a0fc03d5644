// The job query (31) against the real Qmill_negotiator over TCP: a private munged, free ports,
// SCHEDULER_TYPE API; the order peer plays the schedd and its sending side sends the jobs, as the
// schedds "localhost" and this host's own name; cm_test_client asks as an ordinary user (nobody)
// or as the administrator (daemon, on QMILL_ADMIN), each a separate process with its own MUNGE
// credential. The world is CmRunWorld.h.
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "CmRunWorld.h"
#include "qm/MachineTable.h"

namespace {

const int kDispatch = 1700000100;
const char kUser[] = "nobody";
const char kAdministrator[] = "daemon";

class QueryWorld : public CmRunWorld {
 protected:
  void SetUp() override {
    CmRunWorld::SetUp();
    if (HasFatalFailure()) return;
    keywords_["QMILL_ADMIN"] = kAdministrator;
    keywords_["NEGOTIATOR_REMOVE_COMPLETED"] = "3600";
    keywords_["IO_TIMEOUT"] = "60";
    ASSERT_TRUE(start());
    // Both schedds come up (their resets, then the central manager's resend of all jobs: none).
    for (const std::string& schedd : {std::string("localhost"), own_host_}) {
      ASSERT_EQ(send(schedd, {"--code", "22"}), "exit 0 ");
    }
    ASSERT_TRUE(recorded("schedd", "code 118", 2));
  }

  // One transaction of the schedd stand-in as the schedd on that host.
  std::string send(const std::string& schedd, const std::vector<std::string>& arguments) {
    return CmRunWorld::send("NEGOTIATOR_STREAM_PORT", schedd, arguments);
  }

  // What a test program printed on its standard output, else "exit <status> <standard error>";
  // its files are <name>.out and <name>.err in the scratch directory.
  std::string output_of(const std::vector<std::string>& argv, const std::string& name) {
    TestProcess process;
    std::string why, out = dir_.file(name + ".out");
    unlink(out.c_str());
    if (process.start(argv, out, dir_.file(name + ".err"), why) != 0) return "not started: " + why;
    int status = process.wait(120000);
    std::string printed = ScratchDir::read(out);
    if (!printed.empty()) return printed;
    return "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + " " +
           ScratchDir::read(dir_.file(name + ".err"));
  }

  // Takes the jobs in as the schedd's JobNew does and waits until the last step is in.
  void submit(const std::string& schedd, const std::string& jobs, const std::string& last_step) {
    ASSERT_EQ(send(schedd, {"--code", "7", "--jobs", jobs}), "answer 1");
    ASSERT_TRUE(logged("New step id - " + last_step + ","));
  }

  std::vector<std::string> client_argv(const std::string& as_user, const std::vector<std::string>& query,
                                       const std::string& munge_socket = "") {
    std::vector<std::string> argv = {QM_CM_TEST_CLIENT,
                                     "--munge-socket",
                                     munge_socket.empty() ? munge_.socket() : munge_socket,
                                     "--port",
                                     keywords_["NEGOTIATOR_STREAM_PORT"],
                                     "--as-user",
                                     as_user,
                                     "--query",
                                     "--code",
                                     "31"};
    argv.insert(argv.end(), query.begin(), query.end());
    return argv;
  }
  // The reply of one query as the client printed it.
  std::string query(const std::vector<std::string>& arguments, const std::string& as_user = kUser) {
    return output_of(client_argv(as_user, arguments), "client");
  }

  const std::string own_host_ = local_host_name().chars();
};

std::string idle_step(int number, const std::string& keys = "") { return std::to_string(number) + ":0" + keys; }

// Jobs of both schedds: localhost.1 (nobody, three steps), localhost.2 (daemon), <own>.5 (nobody).
class QueryJobsWorld : public QueryWorld {
 protected:
  void SetUp() override {
    QueryWorld::SetUp();
    if (HasFatalFailure()) return;
    submit("localhost",
           "1 " + idle_step(0) + " " + idle_step(1) + " " + idle_step(2) + " user=nobody;2 " + idle_step(0) +
               " user=daemon",
           "localhost.2.0");
    if (HasFatalFailure()) return;
    submit(own_host_, "5 " + idle_step(0) + " user=nobody", own_host_ + ".5.0");
  }

  std::string all_jobs(int ending) const {
    return "job localhost.1 localhost.1.0,localhost.1.1,localhost.1.2\njob localhost.2 localhost.2.0\njob " +
           own_host_ + ".5 " + own_host_ + ".5.0\nend " + std::to_string(ending) + "\n";
  }
};

TEST_F(QueryJobsWorld, AFullQueryGivesEveryJobThenTheEndingInteger) {
  EXPECT_EQ(query({"--flags", "0x1"}), all_jobs(0)) << everything();
  EXPECT_TRUE(logged("Got Query jobs command"));
  EXPECT_TRUE(logged("Query requested by nobody from "));
  // The administrator gets the same jobs, ended by 1.
  EXPECT_EQ(query({"--flags", "0x1"}, kAdministrator), all_jobs(1));
  // A record naming another user than the caller is refused: the ending integer alone.
  EXPECT_EQ(query({"--flags", "0x1", "--record-user", kAdministrator}), "end 0\n");
  EXPECT_TRUE(logged("Error found processing Query command"));
  EXPECT_EQ(count_of(log(), "Query requested by daemon from "), 1) << "only the administrator's own query";
  // A request that wants only the job's name gets the jobs without their steps.
  EXPECT_EQ(query({"--flags", "0x1", "--spec", "22010"}),
            "job localhost.1 \njob localhost.2 \njob " + own_host_ + ".5 \nend 0\n");
}

TEST_F(QueryJobsWorld, SelectiveQueriesGiveTheSelectedStepsOfEachJobOnce) {
  struct Case {
    const char* what;
    std::vector<std::string> request;
    std::string reply;
  };
  const std::string own = own_host_;
  const std::vector<Case> cases = {
      {"two steps of the three-step job", {"--step", "localhost.1.2", "--step", "localhost.1.0"},
       "job localhost.1 localhost.1.0,localhost.1.2\nend 0\n"},
      {"no filter at all", {"--flags", "0"}, all_jobs(0)},
      {"a listed host and a listed user", {"--flags", "0x48", "--host", "localhost", "--user", "nobody"},
       "job localhost.1 localhost.1.0,localhost.1.1,localhost.1.2\nend 0\n"},
      {"named jobs whatever their owners", {"--flags", "0x8", "--user", "root", "--job", "localhost.2", "--job",
                                            own + ".5"},
       "job localhost.2 localhost.2.0\njob " + own + ".5 " + own + ".5.0\nend 0\n"},
      {"a job that does not exist", {"--job", "localhost.99"}, "end 0\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(query(c.request), c.reply) << c.what << "\n" << everything();
  EXPECT_TRUE(logged("Job localhost.99 does not exist"));
}

TEST_F(QueryWorld, APeerThatFailsValidationGetsTheRefusalAlone) {
  // A credential of another munged (another key) cannot be decoded by the daemon's. The ending
  // value -1 is no accepted reply's, so the requester tells the refusal from an empty answer.
  MungeFixture stranger;
  ASSERT_TRUE(stranger.ok()) << stranger.error();
  std::string reply = output_of(client_argv(kUser, {"--flags", "0x1"}, stranger.socket()), "stranger");
  EXPECT_EQ(reply, "end -1\n") << everything();
  EXPECT_TRUE(logged("Validation check failed for Query, returning null step"));
  EXPECT_TRUE(logged("Refused transaction 31 claimed from "));
  EXPECT_EQ(count_of(log(), "Got Query jobs command"), 0) << "nothing of the query ran";
  EXPECT_EQ(daemon_.wait(0), -1);
}

TEST_F(QueryJobsWorld, ManyClientsQueryWhileTheScheddReportsSteps) {
  const int kClients = 8, kQueriesEach = 125;
  std::vector<std::unique_ptr<TestProcess>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TestProcess>());
    std::string why, name = "load" + std::to_string(i);
    ASSERT_EQ(clients.back()->start(client_argv(i % 2 ? kAdministrator : kUser,
                                                {"--flags", "0x1", "--repeat", std::to_string(kQueriesEach), "--summary"}),
                                    dir_.file(name + ".out"), dir_.file(name + ".err"), why),
              0)
        << why;
  }
  auto all_ended = [&] {
    for (auto& client : clients) {
      if (client->running() && client->wait(0) == -1) return false;
    }
    return true;
  };
  // Meanwhile the schedd brings new jobs, starts and completes their steps.
  std::string at = ":dispatch=" + std::to_string(kDispatch) + ":machines=localhost";
  int reported = 0;
  for (int job = 100; !all_ended(); ++job) {
    std::string id = "localhost." + std::to_string(job) + ".0";
    ASSERT_EQ(send("localhost", {"--code", "7", "--jobs", std::to_string(job) + " 0:2" + at}), "answer 1");
    EXPECT_EQ(send("localhost", {"--code", "9", "--string", id, "--int", std::to_string(kDispatch)}), "answer 1");
    EXPECT_EQ(send("localhost", {"--code", "10", "--string", id, "--int", std::to_string(kDispatch), "--int", "0"}),
              "answer 1");
    ++reported;
  }
  EXPECT_GT(reported, 0);
  for (int i = 0; i < kClients; ++i) {
    std::string name = "load" + std::to_string(i);
    EXPECT_EQ(ScratchDir::read(dir_.file(name + ".out")),
              "replies " + std::to_string(kQueriesEach) + " ended " + std::to_string(kQueriesEach) + "\n")
        << name << ": " << ScratchDir::read(dir_.file(name + ".err"));
  }
  EXPECT_EQ(daemon_.wait(0), -1) << everything();
  // The daemon still serves.
  EXPECT_EQ(query({"--job", "localhost.2"}), "job localhost.2 localhost.2.0\nend 0\n");
  std::string errors = ScratchDir::read(dir_.file("cm.err"));
  EXPECT_EQ(count_of(errors, "Sanitizer"), 0) << errors;
  EXPECT_EQ(count_of(errors, "runtime error"), 0) << errors;
}

}  // namespace

namespace {

// The gang matrix requests under a scheduler other than the gang scheduler: the refresh request
// (108) of a daemon is answered and logged as not active; the matrix query (100) gets a matrix
// without nodes and the ending integer.
TEST_F(QueryWorld, GangMatrixRequestsUnderAnotherSchedulerAreAnsweredWithoutMatrices) {
  EXPECT_EQ(send("localhost", {"--code", "108"}), "answer 1") << everything();
  EXPECT_TRUE(logged("Received a request to refresh the gang scheduling matricies from localhost but Gang "
                     "Scheduling is not active"))
      << everything();
  std::vector<std::string> argv = {QM_CM_TEST_CLIENT, "--munge-socket", munge_.socket(), "--port",
                                   keywords_["NEGOTIATOR_STREAM_PORT"], "--as-user", kUser, "--matrix",
                                   "--expanded", "0", "--flags", "0x40", "--host", "localhost"};
  EXPECT_EQ(output_of(argv, "matrix"), "matrix nodes 0\nend 0\n") << everything();
  for (const char* line : {"Got QueryMatrix command.", "Requesting UNexpanded GANG matrix.",
                           "QueryMatrix: requesting partial matrix on nodes:"}) {
    EXPECT_TRUE(logged(line)) << line;
  }
  EXPECT_EQ(daemon_.wait(0), -1);
}

}  // namespace
