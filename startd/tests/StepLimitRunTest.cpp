// The central manager's wall-clock limit (90) on a step that runs on the real Qmill_starter: the
// hard limit removes the step (the final status goes to the schedd as REMOVED), the soft limit
// signals the job with SIGXCPU and leaves it running; every type but 2 counts as the soft limit.
// The central manager is qm_control_sender, the schedd qm_schedd_side listening.
#include <signal.h>

#include <string>
#include <vector>

#include "ControlSenderClient.h"
#include "StarterRunWorld.h"
#include "qm/Status.h"

namespace {

class StepLimitRoad : public StarterRunWorld {
 protected:
  // The listening schedd and the daemon, serving; step <cluster> running the script with the
  // wall-clock limit: its starter's pid.
  int running_step(int cluster, const std::string& script, long long hard, long long soft) {
    std::vector<std::string> job = job_options(cluster, script);
    for (const std::string& word : {std::string("--wall-clock-hard"), std::to_string(hard),
                                    std::string("--wall-clock-soft"), std::to_string(soft)}) {
      job.push_back(word);
    }
    EXPECT_TRUE(start_schedd());
    EXPECT_TRUE(start_daemon()) << everything();
    EXPECT_EQ(schedd_order(job), "answer 1") << everything();
    int pid = wait_starter(cluster);
    EXPECT_GT(pid, 0) << everything();
    EXPECT_TRUE(received(63, id_of(cluster), Status::RUNNING)) << record() << everything();
    return pid;
  }

  // The central manager's 90 (writer kind 3): what the sender printed.
  std::string step_limit(const std::string& id, int type) {
    return run_control_sender(dir_, munge_, port(),
                              {"--kind", "3", "--code", "90", "--string", id, "--int", std::to_string(type), "--reply", "1"});
  }
};

TEST_F(StepLimitRoad, HardWallClockLimitRemovesTheStep) {
  int pid = running_step(1, "sleep 600", 5, 3);
  ASSERT_GT(pid, 0);
  const std::string id = id_of(1);
  EXPECT_EQ(step_limit(id, 2), "answer 1");
  EXPECT_TRUE(log_holds("StepLimit: received StepLimit transaction of type \"Hard Wall Clock\" from cm for step " + id +
                        "."))
      << log();
  EXPECT_TRUE(log_holds("startd: Children of starter " + std::to_string(pid) + " exceeded the Hard Wall Clock limit of 5"))
      << log();
  EXPECT_TRUE(starter_log_holds("Qmill_starter: limit 2: ")) << all_starter_logs();
  EXPECT_TRUE(received(63, id, Status::REMOVED)) << record() << everything();
}

// The soft limit reaches the job as SIGXCPU, which it traps and runs on; a type 0 (the hard CPU
// limit's kind) from the central manager is taken as the soft wall-clock limit too.
TEST_F(StepLimitRoad, SoftWallClockLimitSignalsTheJobWhichRunsOn) {
  int pid = running_step(1, "trap \"echo xcpu\" XCPU; while :; do sleep 1; done", 50, 5);
  ASSERT_GT(pid, 0);
  const std::string id = id_of(1);
  EXPECT_EQ(step_limit(id, 0), "answer 1");
  EXPECT_TRUE(log_holds("StepLimit: received StepLimit transaction of type \"Soft Wall Clock\" from cm for step " + id +
                        "."))
      << log();
  EXPECT_TRUE(log_holds("exceeded the Soft Wall Clock limit of 5")) << log();
  EXPECT_TRUE(starter_log_holds("Qmill_starter: limit 3: ")) << all_starter_logs();
  std::string out = job_file("out.1");
  EXPECT_TRUE(eventually([&] { return ScratchDir::read(out).find("xcpu") != std::string::npos; },
                         std::chrono::seconds(30)))
      << ScratchDir::read(out) << all_starter_logs();
  EXPECT_EQ(step_limit(id, 3), "answer 1");
  EXPECT_TRUE(eventually([&] { return count_of(ScratchDir::read(out), "xcpu") >= 2; }, std::chrono::seconds(30)))
      << ScratchDir::read(out);
  EXPECT_TRUE(reports_of(63, id, Status::REMOVED).empty()) << record();
  EXPECT_TRUE(reports_of(63, id, Status::COMPLETED).empty()) << record();
  EXPECT_GT(starter_of(1), 0) << "the step still runs";
}

}  // namespace
