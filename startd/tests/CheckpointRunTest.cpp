// Checkpoint orders (94) through the real Qmill_startd to the real Qmill_starter, which has no
// checkpointing and answers an order with a report that the checkpoint failed to start (93 of
// kind 3); the daemon passes the reports on to the job's schedd (qm_schedd_side listening, which
// records a 93 as its body). Refused orders reach the schedd as reports of kind 4.
#include <string>

#include "StarterRunWorld.h"
#include "qm/Status.h"

namespace {

std::string hex_of(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (char c : text) {
    hex += kHex[static_cast<unsigned char>(c) >> 4];
    hex += kHex[static_cast<unsigned char>(c) & 0xF];
  }
  return hex;
}

class CheckpointRun : public StarterRunWorld {
 protected:
  void running_step() {
    ASSERT_TRUE(start_schedd());
    ASSERT_TRUE(start_daemon()) << everything();
    std::vector<std::string> job = job_options(1, "sleep 600");
    job.insert(job.end(), {"--master", "1"});
    ASSERT_EQ(schedd_order(job), "answer 1") << everything();
    ASSERT_GT(wait_starter(1), 0) << everything();
    ASSERT_TRUE(received(63, id_of(1), Status::RUNNING)) << record() << everything();
  }
  std::string order(const std::string& id, std::vector<std::string> options = {}) {
    std::vector<std::string> words = {"--code", "94", "--id", id};
    words.insert(words.end(), options.begin(), options.end());
    return schedd_order(words);
  }
  // The 93s the schedd received whose body holds the text.
  bool schedd_report_holds(const std::string& text) {
    return eventually([&] {
      std::istringstream lines(record());
      std::string line;
      while (std::getline(lines, line)) {
        if (line.compare(0, 8, "code 93 ") == 0 && line.find(hex_of(text)) != std::string::npos) return true;
      }
      return false;
    }, std::chrono::seconds(30));
  }
  int starter_orders() { return count_of(all_starter_logs(), "Qmill_starter: checkpoint order of kind 1 for step"); }
};

// The owner's order is relayed; the starter's failed start clears the checkpoint, so that a second
// order is relayed too; both reports reach the schedd.
TEST_F(CheckpointRun, OwnersOrderIsRelayedAndTheFailedStartClearsIt) {
  running_step();
  const std::string id = id_of(1);
  EXPECT_EQ(order(id, {"--as-user", "nobody"}), "no answer");
  EXPECT_TRUE(starter_log_holds("Qmill_starter: checkpoint order of kind 1 for step " + id)) << all_starter_logs();
  EXPECT_TRUE(schedd_report_holds("checkpointing is not available")) << record() << log();
  EXPECT_EQ(order(id, {"--as-user", "nobody"}), "no answer");
  EXPECT_TRUE(eventually([&] { return starter_orders() == 2; })) << all_starter_logs() << log();
  EXPECT_EQ(log().find("checkpoint already in progess"), std::string::npos) << log();
}

// The order's sender is this machine, whose schedd hears of a step not held here.
TEST_F(CheckpointRun, OrderForAStepNotHereIsReportedToTheSchedd) {
  running_step();
  EXPECT_EQ(order("nohost.9.0"), "no answer");
  const std::string state = Status::stateName(Status::LOST);
  EXPECT_TRUE(log_holds("nohost.9.0 Checkpoint request is ignored, current state = " + state + ".")) << log();
  EXPECT_TRUE(schedd_report_holds(": Request to checkpoint job step nohost.9.0 is ignored because the job step is not "
                                  "running, current state = " +
                                  state + "."))
      << record();
  // A host that is neither the sender nor a machine of the cluster hears nothing.
  EXPECT_EQ(order("nohost.10.0", {"--error-host", "elsewhere.invalid"}), "no answer");
  EXPECT_TRUE(log_holds("CkptOrder: the report about step nohost.10.0 is dropped: elsewhere.invalid is neither a "
                        "machine of the cluster nor the order's sender."))
      << log();
}

TEST_F(CheckpointRun, AbortWithoutACheckpointAndOrdersOfOtherUsersAreNotRelayed) {
  running_step();
  const std::string id = id_of(1);
  EXPECT_EQ(order(id, {"--order-kind", "6"}), "no answer");
  EXPECT_TRUE(log_holds(id + " Request to abort checkpoint operation is ignored, job step is not currently "
                             "checkpointing."))
      << log();
  EXPECT_EQ(order(id, {"--as-user", "daemon"}), "no answer");
  EXPECT_TRUE(log_holds("CkptOrder: Refused checkpoint order for step " + id + " from user daemon")) << log();
  EXPECT_EQ(all_starter_logs().find("Qmill_starter: checkpoint order"), std::string::npos) << all_starter_logs();
}

}  // namespace
