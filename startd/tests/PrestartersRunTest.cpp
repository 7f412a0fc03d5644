// Prestarted starters through the real Qmill_startd and the real Qmill_starter, with
// qm_schedd_side as the job's schedd: the pool is started with the daemon, a step goes to an idle
// prestarter in the job-step order (128) and a replacement takes its place; a daemon started
// drained starts none.
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "StarterRunWorld.h"
#include "qm/Status.h"

namespace {

class PrestartersRun : public StarterRunWorld {
 protected:
  void SetUp() override {
    StarterRunWorld::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = "[machine default]\nmax_starters = 4\nprestarted_starters = 2\nclass = small small small small\n";
    // The lock traces show each idle report (129) taken by the table.
    keywords_["STARTD_DEBUG"] = "D_STARTD D_FULLDEBUG D_LOCKING";
  }

  // The prestarted starters of the daemon: Qmill_starter -p 132 -c <comm> (no step).
  std::vector<int> prestarters() {
    std::vector<int> found;
    for (const starter_run::ProcessEntry& process :
         starter_run::processes_with({"Qmill_starter", "-p", "132", "-c", comm()})) {
      if (process.parent == daemon_.pid()) found.push_back(process.pid);
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  static std::string environment_of(int pid) {
    std::string text = ScratchDir::read("/proc/" + std::to_string(pid) + "/environ");
    std::replace(text.begin(), text.end(), '\0', '\n');
    return "\n" + text;
  }

  int idle_reports() {
    std::string text = log();
    const std::string mark = "LOCK: (void StarterTable::makeAvailable(int)) Releasing lock on Prestarted Starters Table";
    int n = 0;
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) ++n;
    return n;
  }

  std::string state() { return "\nschedd received:\n" + record() + "\n" + execute_listing() + everything(); }
};

TEST_F(PrestartersRun, AStepGoesToAnIdlePrestarterAndAReplacementAppears) {
  ASSERT_TRUE(start_schedd({}, 1, "echo hi; exit 0"));
  ASSERT_TRUE(start_daemon()) << everything();
  std::vector<int> pool;
  ASSERT_TRUE(eventually([&] { return (pool = prestarters()).size() == 2; }, std::chrono::seconds(60))) << state();
  for (int pid : pool) EXPECT_NE(environment_of(pid).find("\nCHECKPOINT=yes\n"), std::string::npos) << pid;
  // Both told the daemon that they are idle.
  ASSERT_TRUE(eventually([&] { return idle_reports() >= 2; }, std::chrono::seconds(60))) << state();

  const std::string id = id_of(1);
  ASSERT_EQ(start_step(1, "echo hi; exit 0"), "answer 1") << state();
  ASSERT_TRUE(log_holds("JOB_START: Step " + id + ": Starting. Starter process id = ")) << state();
  int taken = 0;
  for (int pid : pool) {
    if (log().find("JOB_START: Step " + id + ": Starting. Starter process id = " + std::to_string(pid) + "\n") !=
        std::string::npos) {
      taken = pid;
    }
  }
  ASSERT_GT(taken, 0) << "the step went to a new starter, not to a prestarted one" << state();
  // No starter was started for the step itself.
  EXPECT_TRUE(starter_run::processes_with(starter_words(1)).empty());

  // The job came with the 128 and ran to its end.
  ASSERT_TRUE(received(63, id, Status::COMPLETED)) << state();
  EXPECT_EQ(ScratchDir::read(job_file("out.1")), "hi\n");
  // A prestarter that is not one of the first two replaced the taken one.
  EXPECT_TRUE(eventually([&] {
    for (int pid : prestarters()) {
      if (std::find(pool.begin(), pool.end(), pid) == pool.end()) return true;
    }
    return false;
  }, std::chrono::seconds(60))) << state();
}

TEST_F(PrestartersRun, ADaemonStartedDrainedStartsNoPrestarter) {
  ASSERT_TRUE(start_schedd());
  ASSERT_TRUE(start_daemon({"-d"})) << everything();
  ASSERT_TRUE(log_holds("The Startd is Drain  or Flush state. No Prestarted Starters started.")) << state();
  EXPECT_TRUE(prestarters().empty()) << state();
}

// The end of a starter brings the next poll forward: with an hour between polls and a report at
// each, the central manager hears of an ended prestarter without waiting for the hour.
TEST_F(PrestartersRun, AnEndedPrestarterReachesTheCentralManagerBeforeTheNextPoll) {
  admin_ = "[machine default]\nmax_starters = 4\nprestarted_starters = 1\nclass = small small small small\n";
  use_local_central_manager();
  keywords_["POLLING_FREQUENCY"] = "3600";
  keywords_["POLLS_PER_UPDATE"] = "1";
  write_config();
  ASSERT_TRUE(start_collector_peer("17038:3 17080:0"));
  ASSERT_TRUE(start_daemon()) << everything();
  std::vector<int> pool;
  ASSERT_TRUE(eventually([&] { return (pool = prestarters()).size() == 1; }, std::chrono::seconds(60))) << state();
  ASSERT_TRUE(eventually([&] { return idle_reports() >= 1; }, std::chrono::seconds(60))) << state();
  ASSERT_TRUE(eventually([&] { return peer_count(20) >= 1; }, std::chrono::seconds(60))) << state();
  const int before = peer_count(20);
  ASSERT_EQ(kill(pool[0], SIGKILL), 0);
  ASSERT_TRUE(log_holds("Prestarted Starter pid " + std::to_string(pool[0]) + " is deleted from starter table"))
      << state();
  EXPECT_TRUE(eventually([&] { return peer_count(20) > before; }, std::chrono::seconds(60))) << state();
}

}  // namespace
