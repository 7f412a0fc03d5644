// Job intake and the schedd's state against the real Qmill_negotiator over TCP, in the scratch
// world of CmRunWorld.h: the order peer plays the schedd of the machine "localhost" (it records the
// central manager's orders and answers 25 with the jobs of its jobs file) and its sending side
// sends the schedd's transactions (22, 24, 7, 13).
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "CmRunWorld.h"

namespace {

class IntakeWorld : public CmRunWorld {
 protected:
  void SetUp() override {
    CmRunWorld::SetUp();
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    keywords_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG D_QUEUE";
    keywords_["NEGOTIATOR_REMOVE_COMPLETED"] = "3600";
    // The schedd alone: nobody listens on the start daemon's port.
    peers_ = {"schedd"};
    setenv("QM_ORDER_PEER_JOBS_FILE", dir_.file("peer.jobs").c_str(), 1);
    setenv("QM_ORDER_PEER_BEFORE_JOBS_FILE", dir_.file("peer.before").c_str(), 1);
    setenv("QM_ORDER_PEER_CM_PORT", keywords_["NEGOTIATOR_STREAM_PORT"].c_str(), 1);
    setenv("QM_ORDER_PEER_SENDER", "localhost", 1);
  }

  // The configuration (with the administration file's text), the schedd peer and the daemon.
  void start(const std::string& admin = "") {
    admin_ = admin;
    ASSERT_TRUE(CmRunWorld::start());
  }

  // The schedd resets and its first resend of all jobs is over.
  void schedd_comes_up() {
    ASSERT_EQ(schedd_sends({"--code", "22"}), "exit 0 ");
    ASSERT_TRUE(recorded("schedd", "code 118"));
  }

  std::string schedd_orders() const { return ScratchDir::read(record("schedd")); }

  // One transaction of the schedd stand-in as "localhost".
  std::string schedd_sends(const std::vector<std::string>& arguments) {
    return send("NEGOTIATOR_STREAM_PORT", "localhost", arguments);
  }
  std::string job_new(const std::string& jobs, const std::vector<std::string>& more = {}) {
    std::vector<std::string> arguments = {"--code", "7", "--jobs", jobs};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return schedd_sends(arguments);
  }
};

TEST_F(IntakeWorld, AResetAsksForAllJobsAndReservationsThenEnablesTheQueue) {
  start();
  // The schedd resets once more while its first answer is still to come.
  dir_.write("peer.before", "22");
  schedd_comes_up();
  EXPECT_TRUE(logged("Got ScheddReset command from localhost", 2));
  EXPECT_EQ(count_of(log(), "Schedd on machine localhost is up"), 1);
  EXPECT_EQ(count_of(log(), "New Send All Command not queued for machine localhost because one is already active."), 1);
  EXPECT_TRUE(recorded("schedd", "code 131 ", 2));
  std::string orders = schedd_orders();
  EXPECT_EQ(count_of(orders, "code 25 "), 1) << orders;
  EXPECT_LT(orders.find("code 25 "), orders.find("code 118 ")) << orders;
}

TEST_F(IntakeWorld, JobNewEntersTheJobOnceAndARepeatIsIgnored) {
  start();
  schedd_comes_up();
  EXPECT_EQ(job_new("1 0:0 1:0"), "answer 1");
  EXPECT_TRUE(logged("Job localhost.1 is to be put in jobpath Btree")) << everything();
  EXPECT_TRUE(logged("Adding new step localhost.1.0 to system"));
  EXPECT_TRUE(logged("Adding new step localhost.1.1 to system"));

  EXPECT_EQ(schedd_sends({"--code", "13", "--jobs", "1 0:0 1:0"}), "answer 1");
  EXPECT_TRUE(logged("Job localhost.1 already in jobpath Btree, duplicate job ignored")) << everything();
  EXPECT_TRUE(logged(" Deleting duplicate job localhost.1 and its job steps in cm::process_received_steps."));
  EXPECT_EQ(count_of(log(), "Adding new step "), 2);
  EXPECT_EQ(count_of(log(), "Got JobUpdate command from localhost"), 1);
}

// A remote job that comes again with its identity word is a repeat; one with another word under a
// known id is another job: dropped before it touches a step, its schedd told to remove it (148),
// and the known job keeps its steps.
TEST_F(IntakeWorld, ARemoteJobUnderAKnownIdIsARepeatOnlyWithTheSameIdentity) {
  start();
  schedd_comes_up();
  ASSERT_EQ(job_new("2 0:0 remote identity=77"), "answer 1");
  ASSERT_TRUE(logged("Adding new step localhost.2.0 to system")) << everything();

  EXPECT_EQ(job_new("2 0:0 remote identity=77"), "answer 1");
  EXPECT_TRUE(logged("Job localhost.2 already in jobpath Btree, duplicate job ignored")) << everything();
  EXPECT_TRUE(logged(" Deleting duplicate job localhost.2 and its job steps in cm::process_received_steps."));

  EXPECT_EQ(job_new("2 0:0 1:0 remote identity=78"), "answer 1");
  EXPECT_TRUE(logged("Duplicate job localhost.2 is a remote job that is not the same as the job currently on the "
                     "queue.It will be discarded"))
      << everything();
  EXPECT_TRUE(recorded("schedd", "code 148 \"localhost.2\"")) << schedd_orders();
  EXPECT_EQ(count_of(schedd_orders(), "code 148 "), 1) << schedd_orders();
  EXPECT_EQ(count_of(log(), "Adding new step "), 1);
  EXPECT_EQ(count_of(log(), "Deleting duplicate job localhost.2 "), 1);

  // A local job under a known id stays a repeat, whatever its word.
  EXPECT_EQ(job_new("2 0:0 identity=79"), "answer 1");
  EXPECT_TRUE(logged("Deleting duplicate job localhost.2 ", 2));
  EXPECT_EQ(count_of(schedd_orders(), "code 148 "), 1) << schedd_orders();
}

TEST_F(IntakeWorld, AShutdownDuringTheResendTerminatesNothing) {
  start();
  schedd_comes_up();
  ASSERT_EQ(job_new("1 0:0 1:0"), "answer 1");
  dir_.write("peer.jobs", "1 1:0");
  dir_.write("peer.before", "24");
  ASSERT_EQ(schedd_sends({"--code", "22"}), "exit 0 ");
  EXPECT_TRUE(logged("Not continuing SendAllJobs because schedd on localhost went down.")) << everything();
  EXPECT_TRUE(logged("SendAllJobsCommand:Deleting cm job localhost.1 because schedd is down"));
  EXPECT_EQ(count_of(log(), "Terminated(new)"), 0) << everything();
}

TEST_F(IntakeWorld, AShutdownMovesQueuedStepsAndLaterJobsAreDropped) {
  start();
  schedd_comes_up();
  ASSERT_EQ(job_new("1 0:0 1:3:machines=localhost"), "answer 1");
  ASSERT_EQ(schedd_sends({"--code", "24"}), "exit 0 ");
  EXPECT_TRUE(logged("SCHEDD shutdown for \"localhost\"")) << everything();
  EXPECT_TRUE(logged("Moving step localhost.1.0 because schedd is down."));
  EXPECT_TRUE(logged("Schedd is down for step localhost.1.1, but no need to requeue step."));

  EXPECT_EQ(job_new("2 0:0"), "answer 1");
  EXPECT_TRUE(logged("receive_steps:Deleting cm job localhost.2 because schedd is down")) << everything();
  EXPECT_EQ(count_of(log(), "Adding new step localhost.2."), 0);
}

TEST_F(IntakeWorld, AResendToAScheddThatDoesNotListenRepeatsUntilItIsDown) {
  start();
  ASSERT_EQ(schedd_.stop(SIGTERM, 5000) != -1, true);
  ASSERT_EQ(schedd_sends({"--code", "22"}), "exit 0 ");
  EXPECT_TRUE(logged("Resending SendAllJobs to localhost", 2)) << everything();
  ASSERT_EQ(schedd_sends({"--code", "24"}), "exit 0 ");
  EXPECT_TRUE(eventually([&] { return count_of(log(), "Canceling SendAllJobs because schedd on localhost is down") == 1; },
                         std::chrono::seconds(90)))
      << everything();
}

TEST_F(IntakeWorld, AFencedScheddsResetChangesNothing) {
  start("[machine localhost]\nschedd_fenced = true\n");
  ASSERT_EQ(schedd_sends({"--code", "22"}), "exit 0 ");
  EXPECT_TRUE(logged("ScheddReset command for \"localhost\" discarded. Schedd has been fenced.")) << everything();
  EXPECT_EQ(count_of(log(), "Schedd on machine localhost is up"), 0);
  EXPECT_EQ(job_new("1 0:0"), "answer 1");
  EXPECT_TRUE(logged("receive_steps:Deleting cm job localhost.1 because schedd is down"));
  EXPECT_EQ(count_of(schedd_orders(), "code 25 "), 0);
}

TEST_F(IntakeWorld, BadJobListsAreRefusedAndTheDaemonKeepsServing) {
  start();
  schedd_comes_up();
  // Two jobs, then an element nobody makes: no answer, nothing queued.
  EXPECT_EQ(job_new("5 0:0;6 0:0", {"--no-end", "--hex", "0000001100000063"}), "no answer");
  EXPECT_TRUE(logged("Cannot receive Job from schedd")) << everything();
  // An array claiming 2^31 integers.
  EXPECT_EQ(job_new("", {"--no-end", "--hex", "0000000d0000001d80000000"}), "no answer");
  EXPECT_TRUE(logged("Cannot receive Job from schedd", 2));
  // A job of another schedd.
  EXPECT_EQ(job_new("7@elsewhere.invalid 0:0"), "no answer");
  EXPECT_TRUE(logged("Job elsewhere.invalid.7 discarded because its schedd host elsewhere.invalid is not the "
                     "sending machine localhost."));
  // An ordinary user's credential runs nothing.
  EXPECT_EQ(job_new("8 0:0", {"--as-user", "nobody"}), "no answer");
  EXPECT_TRUE(logged("Refused transaction 7 claimed from localhost"));
  EXPECT_EQ(count_of(log(), "Adding new step "), 0) << everything();

  EXPECT_EQ(job_new("9 0:0"), "answer 1");
  EXPECT_TRUE(logged("Adding new step localhost.9.0 to system")) << everything();
  EXPECT_EQ(daemon_.wait(0), -1);
}

TEST_F(IntakeWorld, RunningStepsWithoutMachinesAreDiscardedAndTheDaemonKeepsServing) {
  start();
  schedd_comes_up();
  // A running step that names no machine, alone and before an idle step of its job.
  EXPECT_EQ(job_new("10 0:3"), "answer 1");
  EXPECT_TRUE(logged("No machines assigned to pending or running step localhost.10.0; step discarded")) << everything();
  EXPECT_EQ(job_new("11 0:3 1:0"), "answer 1");
  EXPECT_TRUE(logged("No machines assigned to pending or running step localhost.11.0; step discarded")) << everything();
  EXPECT_TRUE(logged("Adding new step localhost.11.1 to system")) << everything();
  EXPECT_EQ(job_new("12 0:0"), "answer 1");
  EXPECT_TRUE(logged("Adding new step localhost.12.0 to system")) << everything();
  EXPECT_EQ(daemon_.wait(0), -1);
}

}  // namespace
