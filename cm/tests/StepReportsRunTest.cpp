// The reports about single steps against the real Qmill_negotiator over TCP: a private munged,
// free ports, SCHEDULER_TYPE API; the order peer plays the schedd (it answers the central
// manager's 25 with no jobs) and, a second one, the start daemon (it records the relayed 90); the
// order peer's sending side sends the schedd's transactions as the machine "localhost". The steps
// are brought into the state a test needs by a JobNew that reports them so, as after a restart.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MungeFixture.h"
#include "ScratchDir.h"
#include "TestSockets.h"
#include "TextCount.h"
#include "Waiting.h"

namespace {

// Drives a negotiator started on a generated configuration with coded transactions and checks the
// traces they leave: the answer, and text that later shows up in the daemon's log or a peer's
// record. report() turns its arguments into a call of send(), which runs the order peer program
// once and gives back one string. The daemon's work is seen through its files, so logged(),
// became() and wait_for() poll them instead of reading once. Reports repeat the dispatch time the
// steps were loaded with, and kDispatch is the value both sides share.
const int kDispatch = 1700000100;

// Googletest builds a new fixture object for each test, so ports, configuration, log and peers are
// fresh and counts taken from the log start at zero.
class StepReportsWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(munge_.ok()) << munge_.error();
    for (const char* sub : {"log", "comm"}) ASSERT_EQ(mkdir(dir_.file(sub).c_str(), 0755), 0);
    std::vector<int> ports = test_sockets::free_ports(7);
    // The seven names pair by position with the seven ports asked for above, and the loop below
    // runs over the same count; a further port keyword changes the three together.
    const char* names[] = {"NEGOTIATOR_STREAM_PORT", "COLLECTOR_STREAM_PORT", "MASTER_STREAM_PORT",
                           "MASTER_DGRAM_PORT",      "STARTD_STREAM_PORT",    "STARTD_DGRAM_PORT",
                           "SCHEDD_STREAM_PORT"};
    for (int i = 0; i < 7; ++i) keywords_[names[i]] = std::to_string(ports[i]);
    keywords_["MUNGE_SOCKET"] = munge_.socket();
    keywords_["SCHEDULER_TYPE"] = "API";
    keywords_["CENTRAL_MANAGER_LIST"] = "otherhost.invalid";
    keywords_["LOG"] = dir_.file("log");
    keywords_["NEGOTIATOR_LOG"] = dir_.file("log/NegotiatorLog");
    keywords_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG D_PROC D_QUEUE";
    keywords_["NEGOTIATOR_REMOVE_COMPLETED"] = "1";
    keywords_["COMM"] = dir_.file("comm");
    keywords_["IO_TIMEOUT"] = "10";
    std::string text = "ADMIN_FILE = " + dir_.write("Qmill_admin", "") + "\n";
    for (const auto& entry : keywords_) text += entry.first + " = " + entry.second + "\n";
    // The children find this path in the environment they inherit, so it has to be set before the
    // first start.
    setenv("QMILL_CONFIG", dir_.write("Qmill_config", text).c_str(), 1);

    // The peers listen before the daemon starts, so an order it sends early does not meet a closed
    // port.
    ASSERT_TRUE(start_peer(schedd_, "schedd", "SCHEDD_STREAM_PORT"));
    ASSERT_TRUE(start_peer(startd_, "startd", "STARTD_STREAM_PORT"));
    std::string why;
    ASSERT_EQ(daemon_.start({QM_NEGOTIATOR_PROGRAM, "-f", "-c", dir_.file("comm")}, dir_.file("cm.out"),
                            dir_.file("cm.err"), why),
              0)
        << why;
    // The wait ends on either outcome, the port answering or the daemon exiting, so a daemon that
    // dies at once does not use up the whole time; the assertion after it tells the two apart.
    // wait(0) gives -1 while the process runs.
    ASSERT_TRUE(eventually([&] {
      return daemon_.wait(0) != -1 || test_sockets::connects_tcp(port("NEGOTIATOR_STREAM_PORT"));
    }));
    ASSERT_EQ(daemon_.wait(0), -1) << everything();
    // The schedd comes up: its reset, then the central manager's resend of all jobs (none).
    ASSERT_EQ(send({"--code", "22"}), "exit 0 ");
    // Holding here until the peer has recorded this order keeps a test from sending its jobs in
    // the middle of the exchange with the schedd.
    ASSERT_TRUE(wait_for(record("schedd"), "code 118")) << everything();
  }

  void TearDown() override {
    // Googletest calls TearDown even after a fatal failure in SetUp, when some of the processes
    // may not have been started; hence the test for running.
    for (TestProcess* process : {&daemon_, &schedd_, &startd_}) {
      if (process->running()) process->stop(SIGKILL, 5000);
    }
  }

  int port(const std::string& name) { return std::stoi(keywords_[name]); }
  std::string log() const { return ScratchDir::read(dir_.file("log/NegotiatorLog")); }
  std::string record(const std::string& role) const { return dir_.file("peer." + role + ".record"); }
  std::string everything() const {
    return "log:\n" + log() + "\nstderr:\n" + ScratchDir::read(dir_.file("cm.err")) + "\nschedd peer:\n" +
           ScratchDir::read(record("schedd")) + ScratchDir::read(dir_.file("peer.schedd.err"));
  }

  ::testing::AssertionResult start_peer(TestProcess& peer, const std::string& role, const std::string& port_name) {
    // Role and record file reach the child through the environment. The next call overwrites them,
    // by which time the earlier peer has its own copy.
    setenv("QM_ORDER_PEER_ROLE", role.c_str(), 1);
    setenv("QM_ORDER_PEER_RECORD", record(role).c_str(), 1);
    std::string why;
    if (peer.start({QM_ORDER_PEER, "-f"}, dir_.file("peer." + role + ".out"), dir_.file("peer." + role + ".err"), why) !=
        0) {
      return ::testing::AssertionFailure() << why;
    }
    // The second wait(0) rejects a peer that exited: the first condition is also met by its death.
    if (eventually([&] { return peer.wait(0) != -1 || test_sockets::tcp_port_taken(port(port_name)); }) &&
        peer.wait(0) == -1) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << role << " peer does not serve: "
                                         << ScratchDir::read(dir_.file("peer." + role + ".err"));
  }

  // One transaction of the schedd stand-in, as "localhost": what it printed ("answer <n>" or
  // "no answer"), else its exit status ("exit 0 " for a sent transaction that has no answer).
  std::string send(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {QM_ORDER_PEER, "--send", "--port", keywords_["NEGOTIATOR_STREAM_PORT"],
                                     "--munge-socket", munge_.socket(), "--sender", "localhost"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    TestProcess sender;
    std::string why, out = dir_.file("sender.out");
    // The sends of a test share one output file; removing it first keeps an earlier answer from
    // being taken for this one.
    unlink(out.c_str());
    if (sender.start(argv, out, dir_.file("sender.err"), why) != 0) return "not started: " + why;
    int status = sender.wait(60000);
    std::string printed = ScratchDir::read(out);
    while (!printed.empty() && printed.back() == '\n') printed.pop_back();
    if (!printed.empty()) return printed;
    // A sender that did not exit by itself is shown as -1. The text of its error file follows the
    // space, so a silent success reads "exit 0 " with the space at the end.
    return "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + " " +
           ScratchDir::read(dir_.file("sender.err"));
  }
  std::string report(const std::string& code, const std::string& id, std::vector<int> ints = {},
                     const char* text = nullptr) {
    // The arguments keep the order of the fields: code 11 with {1700000100} and "localhost"
    // becomes --code 11 --string id --int 1700000100 --string localhost.
    std::vector<std::string> arguments = {"--code", code, "--string", id};
    for (int value : ints) {
      arguments.push_back("--int");
      arguments.push_back(std::to_string(value));
    }
    if (text != nullptr) {
      arguments.push_back("--string");
      arguments.push_back(text);
    }
    return send(arguments);
  }

  bool wait_for(const std::string& file, const std::string& part, int times = 1) {
    // times is a lower bound; further copies of the text do not fail the check.
    return eventually([&] { return count_of(ScratchDir::read(file), part) >= times; });
  }
  bool logged(const std::string& part, int times = 1) {
    return eventually([&] { return count_of(log(), part) >= times; });
  }
  // Whether the step's state change into the state was logged.
  bool became(const std::string& id, const std::string& state) {
    // The whole log is searched from its start, so a state the step has since left still counts.
    // To check a later change into the same state, this is not enough.
    return eventually([&] {
      std::string text = log();
      for (size_t at = text.find(id + " state change "); at != std::string::npos;
           at = text.find(id + " state change ", at + 1)) {
        // The search stays within one line, so another step's change cannot match. When the line
        // has no newline yet, end is npos and substr stops at the end of the text.
        size_t end = text.find('\n', at);
        if (text.substr(at, end - at).find("->" + state + "(new)") != std::string::npos) return true;
      }
      return false;
    });
  }

  MungeFixture munge_;
  ScratchDir dir_;
  std::map<std::string, std::string> keywords_;
  TestProcess daemon_, schedd_, startd_;
};

std::string step_at(int state, int dispatch = kDispatch) {
  // With state 3 and the default dispatch time this gives
  // 3:dispatch=1700000100:machines=localhost.
  return std::to_string(state) + ":dispatch=" + std::to_string(dispatch) + ":machines=localhost";
}

TEST_F(StepReportsWorld, StatusReportsMoveTheStepsOfAJob) {
  ASSERT_EQ(send({"--code", "7", "--jobs",
                  "1 0:" + step_at(2) + " 1:" + step_at(3) + " 2:" + step_at(3) + " 3:" + step_at(3) + ";2 0:" +
                      step_at(3)}),
            "answer 1");
  // The last step of the list is awaited, so the reports below find the job list entered.
  ASSERT_TRUE(logged("Adding new step localhost.2.0")) << everything();

  // JobStarted: one second off changes nothing; the dispatch time makes the step Running.
  EXPECT_EQ(report("9", "localhost.1.0", {kDispatch + 1}), "answer 1");
  // The answer was 1 although the step did not move, so the log is what tells an ignored report
  // from an applied one.
  EXPECT_TRUE(logged("Step localhost.1.0 dispatch time, ")) << everything();
  EXPECT_TRUE(logged(", differs from dispatch time in command, "));
  EXPECT_EQ(report("9", "localhost.1.0", {kDispatch}), "answer 1");
  EXPECT_TRUE(became("localhost.1.0", "Running")) << everything();

  EXPECT_EQ(report("10", "localhost.1.1", {kDispatch, 0}), "answer 1");
  EXPECT_TRUE(became("localhost.1.1", "Completed"));

  EXPECT_EQ(report("11", "localhost.1.2", {kDispatch}, "localhost"), "answer 1");
  EXPECT_TRUE(became("localhost.1.2", "Idle"));
  // Under the external scheduler a rejection makes no reject-queue entry (the in-process tests
  // cover the entry).
  EXPECT_EQ(count_of(log(), "Adding rejected_step_mach to rejectqueue"), 0);

  EXPECT_EQ(report("8", "localhost.1.3", {kDispatch}), "answer 1");
  EXPECT_TRUE(became("localhost.1.3", "Removed"));
  // Sent once the log shows Removed, so the same report now meets the step in another state: the
  // first gives Removed, the second Canceled, the third finds it finished.
  EXPECT_EQ(report("8", "localhost.1.3", {kDispatch}), "answer 1");
  EXPECT_TRUE(became("localhost.1.3", "Canceled"));
  EXPECT_EQ(report("8", "localhost.1.3", {kDispatch}), "answer 1");
  EXPECT_TRUE(logged("Step localhost.1.3 found already completed by JobRemoved command."));

  // The last step of job 2 completes: the job ends after NEGOTIATOR_REMOVE_COMPLETED.
  EXPECT_EQ(report("10", "localhost.2.0", {kDispatch}), "answer 1");
  // This report leaves out the second integer that the one for localhost.1.1 carries; the daemon
  // logs the gap and still completes the step.
  EXPECT_TRUE(logged("Cannot receive JobCompleted completion code for step localhost.2.0"));
  EXPECT_TRUE(became("localhost.2.0", "Completed"));
  EXPECT_TRUE(logged("Terminating job localhost.2")) << everything();

  EXPECT_EQ(report("9", "localhost.9.0", {kDispatch}), "answer 1");
  EXPECT_TRUE(logged("Step localhost.9.0 not found by JobStarted command."));

  // A user's credential runs no report.
  std::string as_user = send({"--as-user", "nobody", "--code", "9", "--string", "localhost.1.0", "--int", "0"});
  EXPECT_EQ(as_user, "no answer");
  EXPECT_TRUE(logged("Refused transaction 9 claimed from localhost")) << everything();
  EXPECT_EQ(daemon_.wait(0), -1) << "the daemon keeps serving";
}

TEST_F(StepReportsWorld, PreemptionReportsFollowTheirStateTable) {
  // Steps 2 and 3 are loaded in the same state and part by the code sent: 99 leads to Running, 114
  // to Starting. Steps 0 and 1 get the same code 98 from different states, and it takes effect for
  // step 1 alone.
  ASSERT_EQ(send({"--code", "7", "--jobs", "3 0:" + step_at(3) + " 1:" + step_at(21) + " 2:" + step_at(22) + " 3:" +
                                              step_at(22)}),
            "answer 1");
  ASSERT_TRUE(logged("Adding new step localhost.3.3")) << everything();
  EXPECT_EQ(report("98", "localhost.3.0"), "answer 1");
  EXPECT_TRUE(logged("Step localhost.3.0 not found in preempt pending state by JobPreempted command."));
  EXPECT_EQ(report("98", "localhost.3.1"), "answer 1");
  EXPECT_TRUE(logged("Step localhost.3.1 state changed to preempted")) << everything();
  EXPECT_EQ(report("99", "localhost.3.2"), "answer 1");
  EXPECT_TRUE(became("localhost.3.2", "Running"));
  EXPECT_EQ(report("114", "localhost.3.3"), "answer 1");
  EXPECT_TRUE(became("localhost.3.3", "Starting"));
}

TEST_F(StepReportsWorld, AStepLimitIsAnsweredAndRelayedToTheFirstMachine) {
  ASSERT_EQ(send({"--code", "7", "--jobs", "4 0:" + step_at(3)}), "answer 1");
  ASSERT_TRUE(logged("Adding new step localhost.4.0")) << everything();
  // Unlike the status reports, which answer 1 for an unknown step too, this one answers 0.
  EXPECT_EQ(report("90", "localhost.4.9", {2}), "answer 0");
  EXPECT_TRUE(logged("Step localhost.4.9 not found by StepLimit command."));
  EXPECT_EQ(report("90", "localhost.4.0", {7}), "answer 1");
  EXPECT_TRUE(logged("Step localhost.4.0 exceeded the Soft Wall Clock limit")) << everything();
  // The relayed order is checked with its own integer, 3, which differs from the 7 that was
  // reported.
  EXPECT_TRUE(wait_for(record("startd"), "code 90 \"localhost.4.0\" 3")) << ScratchDir::read(record("startd"))
                                                                          << everything();
}

}  // namespace
