// The reports about single steps against the real Qmill_negotiator over TCP, in the scratch world
// of CmRunWorld.h: the order peer plays the schedd (it answers the central manager's 25 with no
// jobs) and, a second one, the start daemon (it records the relayed 90); the
// order peer's sending side sends the schedd's transactions as the machine "localhost". The steps
// are brought into the state a test needs by a JobNew that reports them so, as after a restart.
#include <string>
#include <vector>

#include "CmRunWorld.h"

namespace {

const int kDispatch = 1700000100;

class StepReportsWorld : public CmRunWorld {
 protected:
  void SetUp() override {
    CmRunWorld::SetUp();
    keywords_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG D_PROC D_QUEUE";
    keywords_["NEGOTIATOR_REMOVE_COMPLETED"] = "1";
    ASSERT_TRUE(start());
    // The schedd comes up: its reset, then the central manager's resend of all jobs (none).
    ASSERT_EQ(schedd_sends({"--code", "22"}), "exit 0 ");
    ASSERT_TRUE(recorded("schedd", "code 118"));
  }

  // One transaction of the schedd stand-in, as "localhost".
  std::string schedd_sends(const std::vector<std::string>& arguments) {
    return send("NEGOTIATOR_STREAM_PORT", "localhost", arguments);
  }
  std::string report(const std::string& code, const std::string& id, std::vector<int> ints = {},
                     const char* text = nullptr) {
    std::vector<std::string> arguments = {"--code", code, "--string", id};
    for (int value : ints) {
      arguments.push_back("--int");
      arguments.push_back(std::to_string(value));
    }
    if (text != nullptr) {
      arguments.push_back("--string");
      arguments.push_back(text);
    }
    return schedd_sends(arguments);
  }

  // Whether the step's state change into the state was logged.
  bool became(const std::string& id, const std::string& state) {
    return eventually([&] {
      std::string text = log();
      for (size_t at = text.find(id + " state change "); at != std::string::npos;
           at = text.find(id + " state change ", at + 1)) {
        size_t end = text.find('\n', at);
        if (text.substr(at, end - at).find("->" + state + "(new)") != std::string::npos) return true;
      }
      return false;
    });
  }
};

std::string step_at(int state, int dispatch = kDispatch) {
  return std::to_string(state) + ":dispatch=" + std::to_string(dispatch) + ":machines=localhost";
}

TEST_F(StepReportsWorld, StatusReportsMoveTheStepsOfAJob) {
  ASSERT_EQ(schedd_sends({"--code", "7", "--jobs",
                  "1 0:" + step_at(2) + " 1:" + step_at(3) + " 2:" + step_at(3) + " 3:" + step_at(3) + ";2 0:" +
                      step_at(3)}),
            "answer 1");
  ASSERT_TRUE(logged("Adding new step localhost.2.0")) << everything();

  // JobStarted: one second off changes nothing; the dispatch time makes the step Running.
  EXPECT_EQ(report("9", "localhost.1.0", {kDispatch + 1}), "answer 1");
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
  EXPECT_EQ(report("8", "localhost.1.3", {kDispatch}), "answer 1");
  EXPECT_TRUE(became("localhost.1.3", "Canceled"));
  EXPECT_EQ(report("8", "localhost.1.3", {kDispatch}), "answer 1");
  EXPECT_TRUE(logged("Step localhost.1.3 found already completed by JobRemoved command."));

  // The last step of job 2 completes: the job ends after NEGOTIATOR_REMOVE_COMPLETED.
  EXPECT_EQ(report("10", "localhost.2.0", {kDispatch}), "answer 1");
  EXPECT_TRUE(logged("Cannot receive JobCompleted completion code for step localhost.2.0"));
  EXPECT_TRUE(became("localhost.2.0", "Completed"));
  EXPECT_TRUE(logged("Terminating job localhost.2")) << everything();

  EXPECT_EQ(report("9", "localhost.9.0", {kDispatch}), "answer 1");
  EXPECT_TRUE(logged("Step localhost.9.0 not found by JobStarted command."));

  // A user's credential runs no report.
  std::string as_user = schedd_sends({"--as-user", "nobody", "--code", "9", "--string", "localhost.1.0", "--int", "0"});
  EXPECT_EQ(as_user, "no answer");
  EXPECT_TRUE(logged("Refused transaction 9 claimed from localhost")) << everything();
  EXPECT_EQ(daemon_.wait(0), -1) << "the daemon keeps serving";
}

TEST_F(StepReportsWorld, PreemptionReportsFollowTheirStateTable) {
  ASSERT_EQ(schedd_sends({"--code", "7", "--jobs", "3 0:" + step_at(3) + " 1:" + step_at(21) + " 2:" + step_at(22) + " 3:" +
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
  ASSERT_EQ(schedd_sends({"--code", "7", "--jobs", "4 0:" + step_at(3)}), "answer 1");
  ASSERT_TRUE(logged("Adding new step localhost.4.0")) << everything();
  EXPECT_EQ(report("90", "localhost.4.9", {2}), "answer 0");
  EXPECT_TRUE(logged("Step localhost.4.9 not found by StepLimit command."));
  EXPECT_EQ(report("90", "localhost.4.0", {7}), "answer 1");
  EXPECT_TRUE(logged("Step localhost.4.0 exceeded the Soft Wall Clock limit")) << everything();
  EXPECT_TRUE(recorded("startd", "code 90 \"localhost.4.0\" 3"));
}

}  // namespace
