// The job tools' command objects over TCP (cm/core/tests/CmRunWorld.h: a private munged, free
// ports).
// Priority, remove, hold, favour user, favour job and clean machines go to the real
// Qmill_negotiator, with the order peer as the schedd that brings the jobs in as the machine
// "localhost"; the answers the real daemon never gives an administrator come from qm_request_peer
// listening on the central manager's port, which records each request as it decoded it. qm_job_command_client makes every request in a process of its own as the user
// under test: "nobody" owns the steps, "daemon" is another user, "bin" an administrator.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CmRunWorld.h"
#include "qm/CmFile.h"

namespace {

const char kOwner[] = "nobody";
const char kOther[] = "daemon";
const char kAdministrator[] = "bin";

class JobCommandWorld : public CmRunWorld {
 protected:
  // The client's line for the request, without its line end.
  std::string request(const std::string& user, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {QM_JOB_COMMAND_CLIENT, "--as-user", user};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string why;
    int status = run_tool(argv, "client", why);
    if (!why.empty()) return "not started: " + why;
    return printed_or_exit("client", status);
  }
  // The "sent <s>" field of the client's line (the whole line when it has none).
  std::string sent(const std::string& user, const std::vector<std::string>& arguments) {
    std::string line = request(user, arguments);
    size_t at = line.rfind(" sent ");
    return at == std::string::npos ? line : line.substr(at + 1);
  }
  // The commands run as other users: the scratch directory must be open to them.
  void open_scratch() { ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0); }
};

// --- Priority, remove and hold against the central manager ---------------------------------------

class JobCommandCmWorld : public JobCommandWorld {
 protected:
  void SetUp() override {
    CmRunWorld::SetUp();
    if (HasFatalFailure()) return;
    keywords_["QMILL_ADMIN"] = std::string(kAdministrator) + " root";
    keywords_["NEGOTIATOR_INTERVAL"] = "3600";
    ASSERT_TRUE(start());
    ASSERT_EQ(send("NEGOTIATOR_STREAM_PORT", "localhost", {"--code", "22"}), "exit 0 ");
    ASSERT_TRUE(recorded("schedd", "code 118"));
    open_scratch();
    // The central manager as the master records it; CENTRAL_MANAGER_LIST names no such machine.
    ASSERT_EQ(write_cm_rec(dir_.file("log").c_str(), "localhost"), 0);
    ASSERT_EQ(send("NEGOTIATOR_STREAM_PORT", "localhost",
                   {"--code", "7", "--jobs", "1 0:0 1:0 user=nobody;2 0:0 user=nobody;3 0:0 user=nobody"}),
              "answer 1");
    ASSERT_TRUE(logged("New step id - localhost.3.0,"));
  }
  std::string orders() const { return ScratchDir::read(record("schedd")); }
  bool ordered(const std::string& part) {
    return eventually([&] { return count_of(orders(), part) >= 1; });
  }
};

TEST_F(JobCommandCmWorld, TheAnswerOfTheCentralManagerIsTheResult) {
  struct Case {
    const char* user;
    std::vector<std::string> arguments;
    const char* result;
  } cases[] = {
      // Another user's step is refused: -1.
      {kOther, {"--command", "prio", "--value", "150", "--steps", "localhost.1.0"}, "sent -1"},
      {kOther, {"--command", "hold", "--steps", "localhost.1.0"}, "sent -1"},
      {kOther, {"--command", "cancel", "--jobs", "localhost.1"}, "sent -1"},
      // The owner's requests are sent: 1.
      {kOwner, {"--command", "prio", "--value", "150", "--steps", "localhost.1.0"}, "sent 1"},
      {kOwner, {"--command", "prio", "--type", "1", "--value", "-5", "--steps", "localhost.1.1"}, "sent 1"},
      {kOwner, {"--command", "hold", "--jobs", "localhost.2"}, "sent 1"},
      {kAdministrator, {"--command", "hold", "--type", "1", "--steps", "localhost.1.1"}, "sent 1"},
      {kOwner, {"--command", "cancel", "--steps", "localhost.3.0"}, "sent 1"},
      // A system hold by a user gets no answer at all: not sent.
      {kOwner, {"--command", "hold", "--type", "1", "--steps", "localhost.1.0"}, "sent 0"},
      // Every list empty: the filler refuses and nothing goes out.
      {kOwner, {"--command", "hold"}, "fill 1 sent -"},
  };
  for (const Case& c : cases) {
    std::string got = request(c.user, c.arguments);
    EXPECT_NE(got.find(c.result), std::string::npos) << c.user << " " << c.arguments[1] << ": " << got << everything();
  }
  // The central manager acted on the owner's requests: the clamped priority, a held job.
  EXPECT_TRUE(ordered("code 5 \"localhost.1.0\" 100")) << orders();
  EXPECT_TRUE(logged("localhost.3.0 state change ")) << orders();
}

TEST_F(JobCommandCmWorld, TheNextCentralManagerIsTriedAndNoneListeningIsNotSent) {
  // The recorded machine cannot be reached: the configured list is tried after it.
  ASSERT_EQ(write_cm_rec(dir_.file("log").c_str(), "nohost.invalid"), 0);
  keywords_["CENTRAL_MANAGER_LIST"] = "otherhost.invalid localhost";
  write_config();
  EXPECT_EQ(sent(kOwner, {"--command", "prio", "--value", "7", "--steps", "localhost.2.0"}), "sent 1");
  EXPECT_TRUE(ordered("code 5 \"localhost.2.0\" 7")) << orders();
  daemon_.stop(SIGKILL, 5000);
  EXPECT_EQ(sent(kOwner, {"--command", "cancel", "--jobs", "localhost.2"}), "sent 0");
}

TEST_F(JobCommandCmWorld, FavourAndCleanRequestsAreCarriedOut) {
  EXPECT_EQ(sent(kAdministrator, {"--command", "favoruser", "--users", "alice,bob"}), "sent 1");
  EXPECT_TRUE(logged("Ordered user alice"));
  EXPECT_TRUE(logged("Ordered user bob"));
  EXPECT_EQ(sent(kAdministrator, {"--command", "favoruser", "--type", "1", "--users", "alice"}), "sent 1");
  EXPECT_TRUE(logged("Unordered user alice"));
  // Only an administrator's favour counts.
  EXPECT_EQ(sent(kOwner, {"--command", "favorjob", "--jobs", "localhost.3", "--steps", "localhost.1.1"}), "sent -1");
  EXPECT_TRUE(logged("Quarrymill administrator must issue ORDER_JOB command"));
  EXPECT_EQ(sent(kAdministrator, {"--command", "favorjob", "--jobs", "localhost.3", "--steps", "localhost.1.1"}),
            "sent 1");
  EXPECT_TRUE(ordered("code 4 \"localhost.3.0\"")) << orders();
  EXPECT_TRUE(ordered("code 4 \"localhost.1.1\"")) << orders();
  // 21 has no answer: written is sent.
  EXPECT_EQ(sent(kAdministrator, {"--command", "clean", "--hosts", "node1.example.org,node2.example.org"}), "sent 1");
  EXPECT_TRUE(logged("Machine node1.example.org not found"));
  EXPECT_TRUE(logged("Machine node2.example.org not found"));
  // An empty user list makes no request.
  EXPECT_NE(request(kAdministrator, {"--command", "favoruser"}).find("fill 1 sent -"), std::string::npos);
}

// --- Favour user, favour job, clean machines and the identity functions ---------------------------

class JobCommandPeerWorld : public JobCommandWorld {
 protected:
  void SetUp() override {
    CmRunWorld::SetUp();
    if (HasFatalFailure()) return;
    keywords_["QMILL_ADMIN"] = kAdministrator;
    keywords_["CENTRAL_MANAGER_LIST"] = "nohost.invalid localhost";
    open_scratch();
    write_config();
  }
  void TearDown() override {
    if (listener_.running()) listener_.stop(SIGKILL, 5000);
    CmRunWorld::TearDown();
  }

  // Starts the listener answering the value, and waits until it serves.
  ::testing::AssertionResult listen(const std::string& answer = "0") {
    if (listener_.running()) listener_.stop(SIGTERM, 5000);
    setenv("QM_REQUEST_PEER_RECORD", requests_path().c_str(), 1);
    setenv("QM_REQUEST_PEER_ANSWER", answer.c_str(), 1);
    std::string why, err = dir_.file("listener.err");
    if (listener_.start({QM_REQUEST_PEER, "-f"}, dir_.file("listener.out"), err, why) != 0) {
      return ::testing::AssertionFailure() << why;
    }
    int wanted = port("NEGOTIATOR_STREAM_PORT");
    if (eventually([&] { return listener_.wait(0) != -1 || test_sockets::connects_tcp(wanted); }) &&
        listener_.wait(0) == -1) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the listener does not serve: " << ScratchDir::read(err);
  }
  std::string requests_path() const { return dir_.file("requests"); }
  std::string requests() const { return ScratchDir::read(requests_path()); }
  bool received(const std::string& part) {
    return eventually([&] { return count_of(requests(), part) >= 1; });
  }
  static std::string uid_of(const char* user) { return std::to_string(getpwnam(user)->pw_uid); }

  TestProcess listener_;
};

TEST_F(JobCommandPeerWorld, OnlyZeroIsSentAndMinusOneIsRefused) {
  struct Case {
    const char* answer;
    const char* result;
  } cases[] = {{"0", "sent 1"}, {"-1", "sent -1"}, {"1", "sent 0"}, {"-3", "sent 0"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(listen(c.answer));
    EXPECT_EQ(sent(kAdministrator, {"--command", "favorjob", "--jobs", "localhost.1"}), c.result) << c.answer;
  }
  listener_.stop(SIGTERM, 5000);
  EXPECT_EQ(sent(kAdministrator, {"--command", "favoruser", "--users", "alice"}), "sent 0");
  EXPECT_EQ(sent(kAdministrator, {"--command", "clean", "--hosts", "node1"}), "sent 0");
}

TEST_F(JobCommandPeerWorld, ConfigurationAndIdentity) {
  keywords_["SEC_ADMIN_GROUP"] = "qmadmins";
  keywords_["DCE_ADMIN_GROUP"] = "dceadmins";
  write_config();
  // No DCE here: the identity is unknown and the credentials have no life left.
  EXPECT_EQ(request(kAdministrator, {"--command", "favoruser"}),
            "verify 0 admin 1 dce 1 life 0 local 0 dcegroup \"dceadmins\" secgroup \"qmadmins\" fill 1 sent -");
  EXPECT_EQ(request(kOwner, {"--command", "hold"}).substr(0, 23), "verify -3 admin 0 dce 1");
  keywords_.erase("QMILL_ADMIN");
  write_config();
  EXPECT_EQ(request(kAdministrator, {"--command", "prio"}).substr(0, 23), "verify -2 admin 0 dce 1");
  // No configuration at all: -1, and nothing can be sent.
  setenv("QMILL_CONFIG", dir_.file("missing").c_str(), 1);
  EXPECT_EQ(request(kAdministrator, {"--command", "cancel", "--jobs", "localhost.1"}),
            "verify -1 admin 0 dce 1 life 0 local 0 dcegroup \"\" secgroup \"\" fill 0 sent 0");
}

}  // namespace
