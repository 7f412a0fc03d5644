// Job intake and the schedd's state against the real Qmill_negotiator over TCP: a private munged,
// free ports, SCHEDULER_TYPE API; the order peer plays the schedd of the machine "localhost" (it
// records the central manager's orders and answers 25 with the jobs of its jobs file) and its
// sending side sends the schedd's transactions (22, 24, 7, 13).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MungeFixture.h"
#include "ScheddSender.h"
#include "ScratchDir.h"
#include "TestSockets.h"
#include "TextCount.h"
#include "Waiting.h"

namespace {

class IntakeWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(munge_.ok()) << munge_.error();
    // Lets processes of other users enter the directory, such as a sender run under another name.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    for (const char* sub : {"log", "comm"}) ASSERT_EQ(mkdir(dir_.file(sub).c_str(), 0755), 0);
    // All six ports come from one call and are matched to the keywords by position, so the number
    // here, the names and the loop bound must change together.
    std::vector<int> ports = test_sockets::free_ports(6);
    const char* names[] = {"NEGOTIATOR_STREAM_PORT", "COLLECTOR_STREAM_PORT", "MASTER_STREAM_PORT",
                           "MASTER_DGRAM_PORT",      "STARTD_STREAM_PORT",    "SCHEDD_STREAM_PORT"};
    for (int i = 0; i < 6; ++i) keywords_[names[i]] = std::to_string(ports[i]);
    keywords_["MUNGE_SOCKET"] = munge_.socket();
    keywords_["SCHEDULER_TYPE"] = "API";
    keywords_["CENTRAL_MANAGER_LIST"] = "otherhost.invalid";
    keywords_["LOG"] = dir_.file("log");
    keywords_["NEGOTIATOR_LOG"] = dir_.file("log/NegotiatorLog");
    keywords_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG D_QUEUE";
    keywords_["NEGOTIATOR_REMOVE_COMPLETED"] = "3600";
    keywords_["COMM"] = dir_.file("comm");
    keywords_["IO_TIMEOUT"] = "10";
    // The peer takes its settings from the environment it inherits, so these must be set before
    // start_peer(). The jobs and before files are just named here; a test that wants them writes
    // them itself.
    setenv("QM_ORDER_PEER_ROLE", "schedd", 1);
    setenv("QM_ORDER_PEER_RECORD", dir_.file("peer.record").c_str(), 1);
    setenv("QM_ORDER_PEER_JOBS_FILE", dir_.file("peer.jobs").c_str(), 1);
    setenv("QM_ORDER_PEER_BEFORE_JOBS_FILE", dir_.file("peer.before").c_str(), 1);
    setenv("QM_ORDER_PEER_CM_PORT", keywords_["NEGOTIATOR_STREAM_PORT"].c_str(), 1);
    setenv("QM_ORDER_PEER_SENDER", "localhost", 1);
  }

  void TearDown() override {
    // A test may have stopped the peer already or failed before the daemon started, hence the
    // running() check.
    for (TestProcess* process : {&daemon_, &peer_}) {
      if (process->running()) process->stop(SIGKILL, 5000);
    }
  }

  // The configuration (with the administration file's text), the schedd peer and the daemon.
  void start(const std::string& admin = "") {
    std::string text = "ADMIN_FILE = " + dir_.write("Qmill_admin", admin) + "\n";
    // The keywords are written out at this point, so a test that wants other values must change
    // keywords_ before calling start().
    for (const auto& entry : keywords_) text += entry.first + " = " + entry.second + "\n";
    setenv("QMILL_CONFIG", dir_.write("Qmill_config", text).c_str(), 1);
    // The peer serves before the daemon starts, so the daemon's orders find a listener from the
    // beginning.
    ASSERT_TRUE(start_peer());
    std::string why;
    ASSERT_EQ(daemon_.start({QM_NEGOTIATOR_PROGRAM, "-f", "-c", dir_.file("comm")}, dir_.file("cm.out"),
                            dir_.file("cm.err"), why),
              0)
        << why;
    // wait(0) gives -1 while the process runs. The wait also ends when the daemon exits, so a
    // failed start shows up at once, and the assertion below tells the two endings apart.
    ASSERT_TRUE(eventually([&] {
      return daemon_.wait(0) != -1 || test_sockets::connects_tcp(port("NEGOTIATOR_STREAM_PORT"));
    }));
    ASSERT_EQ(daemon_.wait(0), -1) << everything();
  }

  ::testing::AssertionResult start_peer() {
    std::string why;
    if (peer_.start({QM_ORDER_PEER, "-f"}, dir_.file("peer.out"), dir_.file("peer.err"), why) != 0) {
      return ::testing::AssertionFailure() << why;
    }
    if (eventually([&] { return peer_.wait(0) != -1 || test_sockets::tcp_port_taken(port("SCHEDD_STREAM_PORT")); }) &&
        peer_.wait(0) == -1) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the schedd peer does not serve: " << ScratchDir::read(dir_.file("peer.err"));
  }

  // The schedd resets and its first resend of all jobs is over.
  void schedd_comes_up() {
    ASSERT_EQ(send({"--code", "22"}), "exit 0 ");
    // Order 118 follows the answer to order 25, so seeing it in the record means the resend is
    // finished and later jobs don't mix with it.
    ASSERT_TRUE(peer_got("code 118")) << everything();
  }

  // Looking up a name that isn't in the map adds it with an empty text, on which stoi throws.
  int port(const std::string& name) { return std::stoi(keywords_[name]); }
  std::string log() const { return ScratchDir::read(dir_.file("log/NegotiatorLog")); }
  std::string record() const { return ScratchDir::read(dir_.file("peer.record")); }
  std::string everything() const {
    return "log:\n" + log() + "\nstderr:\n" + ScratchDir::read(dir_.file("cm.err")) + "\nschedd peer:\n" + record() +
           ScratchDir::read(dir_.file("peer.err"));
  }
  // Waits for at least this many matches and reads the whole log again on each try. An exact
  // count, or the absence of a line, needs count_of once the daemon is known to have got that far.
  bool logged(const std::string& part, int times = 1) {
    return eventually([&] { return count_of(log(), part) >= times; });
  }
  bool peer_got(const std::string& part, int times = 1) {
    return eventually([&] { return count_of(record(), part) >= times; });
  }

  // One transaction of the schedd stand-in as "localhost" (ScheddSender.h).
  std::string send(const std::vector<std::string>& arguments) {
    return send_as_schedd(QM_ORDER_PEER, keywords_["NEGOTIATOR_STREAM_PORT"], munge_.socket(), dir_, arguments);
  }
  // The text gives a job number, then one entry per step that begins with the step's number: "1
  // 0:0 1:0" makes localhost.1.0 and localhost.1.1. A semicolon separates jobs, and "7@host" names
  // another schedd host.
  std::string job_new(const std::string& jobs, const std::vector<std::string>& more = {}) {
    std::vector<std::string> arguments = {"--code", "7", "--jobs", jobs};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return send(arguments);
  }

  // Declared first and so destroyed last, after the processes that use its socket.
  MungeFixture munge_;
  ScratchDir dir_;
  TestProcess daemon_;
  TestProcess peer_;
  std::map<std::string, std::string> keywords_;
};

TEST_F(IntakeWorld, AResetAsksForAllJobsAndReservationsThenEnablesTheQueue) {
  start();
  // The schedd resets once more while its first answer is still to come.
  dir_.write("peer.before", "22");
  schedd_comes_up();
  EXPECT_TRUE(logged("Got ScheddReset command from localhost", 2));
  // Two resets arrive, but the second finds the first resend still active: the schedd is reported
  // up once and order 25 goes out once, while order 131 is sent twice.
  EXPECT_EQ(count_of(log(), "Schedd on machine localhost is up"), 1);
  EXPECT_EQ(count_of(log(), "New Send All Command not queued for machine localhost because one is already active."), 1);
  EXPECT_TRUE(peer_got("code 131 ", 2)) << everything();
  std::string orders = record();
  EXPECT_EQ(count_of(orders, "code 25 "), 1) << orders;
  // The queue may be enabled only after the jobs have been asked for.
  EXPECT_LT(orders.find("code 25 "), orders.find("code 118 ")) << orders;
}

TEST_F(IntakeWorld, JobNewEntersTheJobOnceAndARepeatIsIgnored) {
  start();
  schedd_comes_up();
  EXPECT_EQ(job_new("1 0:0 1:0"), "answer 1");
  EXPECT_TRUE(logged("Job localhost.1 is to be put in jobpath Btree")) << everything();
  EXPECT_TRUE(logged("Adding new step localhost.1.0 to system"));
  EXPECT_TRUE(logged("Adding new step localhost.1.1 to system"));

  // The same job sent as an update (code 13) takes the duplicate path too. It is still answered
  // with 1, so the answer alone doesn't show that a job was entered.
  EXPECT_EQ(send({"--code", "13", "--jobs", "1 0:0 1:0"}), "answer 1");
  EXPECT_TRUE(logged("Job localhost.1 already in jobpath Btree, duplicate job ignored")) << everything();
  EXPECT_TRUE(logged(" Deleting duplicate job localhost.1 and its job steps in cm::process_received_steps."));
  // Still the two steps of the first sending.
  EXPECT_EQ(count_of(log(), "Adding new step "), 2);
  EXPECT_EQ(count_of(log(), "Got JobUpdate command from localhost"), 1);
}

TEST_F(IntakeWorld, AShutdownDuringTheResendTerminatesNothing) {
  start();
  schedd_comes_up();
  ASSERT_EQ(job_new("1 0:0 1:0"), "answer 1");
  // The central manager knows steps 1.0 and 1.1, but this answer leaves out 1.0. Cut short by the
  // shutdown below, the resend must not be taken as proof that 1.0 has ended.
  dir_.write("peer.jobs", "1 1:0");
  dir_.write("peer.before", "24");
  ASSERT_EQ(send({"--code", "22"}), "exit 0 ");
  EXPECT_TRUE(logged("Not continuing SendAllJobs because schedd on localhost went down.")) << everything();
  EXPECT_TRUE(logged("SendAllJobsCommand:Deleting cm job localhost.1 because schedd is down"));
  // Checked after the deletion line has been logged, when the broken-off resend has been dealt
  // with.
  EXPECT_EQ(count_of(log(), "Terminated(new)"), 0) << everything();
}

TEST_F(IntakeWorld, AShutdownMovesQueuedStepsAndLaterJobsAreDropped) {
  start();
  schedd_comes_up();
  // The two steps are in different states, so the shutdown treats them differently: step 0 is
  // moved, while step 1, which names a machine, stays where it is.
  ASSERT_EQ(job_new("1 0:0 1:3:machines=localhost"), "answer 1");
  ASSERT_EQ(send({"--code", "24"}), "exit 0 ");
  EXPECT_TRUE(logged("SCHEDD shutdown for \"localhost\"")) << everything();
  EXPECT_TRUE(logged("Moving step localhost.1.0 because schedd is down."));
  EXPECT_TRUE(logged("Schedd is down for step localhost.1.1, but no need to requeue step."));

  EXPECT_EQ(job_new("2 0:0"), "answer 1");
  EXPECT_TRUE(logged("receive_steps:Deleting cm job localhost.2 because schedd is down")) << everything();
  EXPECT_EQ(count_of(log(), "Adding new step localhost.2."), 0);
}

TEST_F(IntakeWorld, AResendToAScheddThatDoesNotListenRepeatsUntilItIsDown) {
  start();
  // With the peer gone nothing listens on the schedd's port. The transactions below still go out,
  // as send() doesn't need the serving peer.
  ASSERT_EQ(peer_.stop(SIGTERM, 5000) != -1, true);
  // schedd_comes_up() can't be used here: it waits for an order that no running peer could record.
  ASSERT_EQ(send({"--code", "22"}), "exit 0 ");
  EXPECT_TRUE(logged("Resending SendAllJobs to localhost", 2)) << everything();
  // The resend would go on repeating; the shutdown is what ends it. Its cancelling line gets a
  // limit of 90 seconds of its own.
  ASSERT_EQ(send({"--code", "24"}), "exit 0 ");
  EXPECT_TRUE(eventually([&] { return count_of(log(), "Canceling SendAllJobs because schedd on localhost is down") == 1; },
                         std::chrono::seconds(90)))
      << everything();
}

TEST_F(IntakeWorld, AFencedScheddsResetChangesNothing) {
  start("[machine localhost]\nschedd_fenced = true\n");
  // Sent directly, since a discarded reset leads to no order for schedd_comes_up() to wait for.
  ASSERT_EQ(send({"--code", "22"}), "exit 0 ");
  EXPECT_TRUE(logged("ScheddReset command for \"localhost\" discarded. Schedd has been fenced.")) << everything();
  EXPECT_EQ(count_of(log(), "Schedd on machine localhost is up"), 0);
  // The reset never marked the schedd as up, so the job is answered and then dropped, as after a
  // shutdown.
  EXPECT_EQ(job_new("1 0:0"), "answer 1");
  EXPECT_TRUE(logged("receive_steps:Deleting cm job localhost.1 because schedd is down"));
  EXPECT_EQ(count_of(record(), "code 25 "), 0);
}

TEST_F(IntakeWorld, BadJobListsAreRefusedAndTheDaemonKeepsServing) {
  start();
  schedd_comes_up();
  // Two jobs, then an element nobody makes: no answer, nothing queued.
  EXPECT_EQ(job_new("5 0:0;6 0:0", {"--no-end", "--hex", "0000001100000063"}), "no answer");
  EXPECT_TRUE(logged("Cannot receive Job from schedd")) << everything();
  // An array claiming 2^31 integers.
  EXPECT_EQ(job_new("", {"--no-end", "--hex", "0000000d0000001d80000000"}), "no answer");
  // The first bad list has already left one such line, so this one is shown by the second.
  EXPECT_TRUE(logged("Cannot receive Job from schedd", 2));
  // A job of another schedd.
  EXPECT_EQ(job_new("7@elsewhere.invalid 0:0"), "no answer");
  EXPECT_TRUE(logged("Job elsewhere.invalid.7 discarded because its schedd host elsewhere.invalid is not the "
                     "sending machine localhost."));
  // An ordinary user's credential runs nothing.
  EXPECT_EQ(job_new("8 0:0", {"--as-user", "nobody"}), "no answer");
  EXPECT_TRUE(logged("Refused transaction 7 claimed from localhost"));
  // None of the four sendings may leave a step behind, not even the well-formed jobs 5 and 6 that
  // came ahead of the bad element.
  EXPECT_EQ(count_of(log(), "Adding new step "), 0) << everything();

  // A proper job on a new connection shows that the refusals did not stop the intake, and wait(0)
  // giving -1 that the daemon still runs.
  EXPECT_EQ(job_new("9 0:0"), "answer 1");
  EXPECT_TRUE(logged("Adding new step localhost.9.0 to system")) << everything();
  EXPECT_EQ(daemon_.wait(0), -1);
}

}  // namespace
