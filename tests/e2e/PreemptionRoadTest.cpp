// Starting a step by preemption on a scratch cluster under the backfill scheduler: one machine
// of two starters runs two steps of class low; a step of class high, whose rule preempts low by
// vacating, arrives. The first low step (the candidates' tie order puts it first) is vacated for
// it, the second runs on; the high step waits for the vacated one to leave its machine, runs and
// ends, and the vacated step is Idle again and runs after it.
#include <time.h>

#include <map>
#include <string>

#include "ClusterWorld.h"
#include "ScratchDir.h"
#include "StepQuery.h"
#include "TextCount.h"
#include "Waiting.h"

namespace {

using e2e::Ran;

constexpr auto kLong = std::chrono::seconds(150);

using StepLine = e2e::QueriedStep;

class PreemptionRoad : public e2e::ClusterWorld {
 protected:
  void SetUp() override {
    use_scheduler("BACKFILL");
    extra_["PREEMPTION_SUPPORT"] = "2";
    extra_["PREEMPT_CLASS.high"] = "enough:low:vacate";
    extra_["NEGOTIATOR_DEBUG"] = "D_NEGOTIATE D_FULLDEBUG";
    extra_["SCHEDD_DEBUG"] = "D_FULLDEBUG";
    starters_ = 2;
    classes_ = {"low", "low", "high"};
    admin_extra_ = "[class low]\n[class high]\n";
    ClusterWorld::SetUp();
    if (HasFatalFailure()) return;
    work_ = users_directory("work", "nobody");
    ASSERT_FALSE(work_.empty());
  }

  // A serial job of nobody's of the class with the limit and the script body: its step id.
  std::string submit_job(const std::string& name, const std::string& cls, const std::string& limit,
                         const std::string& body) {
    const std::string text = "#!/bin/sh\n# @ job_name = " + name + "\n# @ initialdir = " + work_ + "\n# @ output = " +
                             name + ".out\n# @ error = " + name + ".err\n# @ class = " + cls +
                             "\n# @ wall_clock_limit = " + limit + "\n# @ queue\n" + body + "\n";
    Ran ran;
    const std::string id = submit(write_job(name + ".cmd", text), ran, "nobody");
    EXPECT_FALSE(id.empty()) << ran.all();
    return id.empty() ? "" : id + ".0";
  }

  std::map<std::string, StepLine> steps() const { return e2e::parse_queried_steps(run({query_program(), "steps"}).out); }
  StepLine step(const std::string& id) const {
    auto all = steps();
    auto found = all.find(id);
    return found == all.end() ? StepLine{} : found->second;
  }
  ::testing::AssertionResult wait_state(const std::string& id, const std::string& state) const {
    StepLine seen;
    if (eventually([&] { return (seen = step(id)).state == state; }, kLong)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << id << " is " << seen.state << ", not " << state;
  }

  std::string work_;
};

TEST_F(PreemptionRoad, TheHighStepVacatesTheFirstLowStepAndRunsBeforeIt) {
  // The low steps ignore SIGTERM: a vacated one ends only at the starter's SIGKILL.
  const std::string hold = "trap '' TERM; while [ ! -e low.go ]; do sleep 0.2; done";
  const std::string l1 = submit_job("L1", "low", "00:10:00", hold);
  ASSERT_FALSE(l1.empty());
  ASSERT_TRUE(wait_state(l1, "Running"));
  const std::string l2 = submit_job("L2", "low", "00:10:00", hold);
  ASSERT_FALSE(l2.empty());
  ASSERT_TRUE(wait_state(l2, "Running"));

  const std::string h = submit_job("H", "high", "00:05:00", "sleep 3");
  ASSERT_FALSE(h.empty());
  ASSERT_TRUE(wait_log("NegotiatorLog", "Sent JOB_VACATE (133) for " + l1 + " by Quarrymill"));
  const std::string negotiator = log("NegotiatorLog");
  EXPECT_EQ(count_of(negotiator, "BF PR: PREEMPT. Will preemption help?"), 1);
  EXPECT_EQ(count_of(negotiator, "BF PR: ClusterAvailabilityPreemptSpace - |P_s| = 2"), 1);
  EXPECT_EQ(count_of(negotiator, "BF PR: PREEMPT. Preemption helps!!!!"), 1);
  EXPECT_EQ(count_of(negotiator, "BF PR: JSH - no global constraints found"), 1);
  EXPECT_EQ(count_of(negotiator, "BF PR: JSH [0] = " + l1), 1);
  EXPECT_EQ(count_of(negotiator, "BF PR: JSH [1] = " + l2), 1);

  // The schedd got the vacate order for L1 alone, and no start order for H yet.
  ASSERT_TRUE(wait_log("SchedLog", "step " + l1 + ", requester Quarrymill, vacate "));
  const std::string schedd = log("SchedLog");
  EXPECT_EQ(count_of(schedd, "step " + l1 + ", requester Quarrymill, vacate 0"), 0) << schedd;
  EXPECT_EQ(count_of(schedd, "step " + l2 + ", requester"), 0);
  EXPECT_EQ(count_of(schedd, "step " + h + ", dispatch "), 0) << "no start order for H yet";
  // While L1 is being vacated H waits for it.
  StepLine waiting = step(h);
  EXPECT_EQ(waiting.state, "Idle");
  EXPECT_NE(waiting.wait.find(l1), std::string::npos) << waiting.wait;

  // L1 leaves: H starts, runs and ends; L2 runs throughout; L1 runs again after H.
  ASSERT_TRUE(wait_log("SchedLog", "step " + h + ", dispatch "));
  ASSERT_TRUE(eventually([&] { return step(h).state.empty(); }, kLong)) << step(h).state;
  EXPECT_EQ(step(l2).state, "Running");
  ASSERT_TRUE(wait_state(l1, "Running"));
  EXPECT_EQ(count_of(log("SchedLog"), "step " + l1 + ", dispatch "), 2);
  EXPECT_EQ(count_of(log("SchedLog"), "step " + l2 + ", dispatch "), 1);
  dir_.write("work/low.go", "");
  EXPECT_TRUE(wait_job_gone(l1.substr(0, l1.size() - 2)));
  EXPECT_TRUE(wait_job_gone(l2.substr(0, l2.size() - 2)));
  EXPECT_TRUE(wait_job_gone(h.substr(0, h.size() - 2)));
}

}  // namespace
