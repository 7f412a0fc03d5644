// Starters adopted by a restarted Qmill_startd (the real starter, qm_schedd_side as the schedd):
// the daemon was killed while a step ran, so the step's starter is no child of the new daemon.
// Its end is seen through its pidfd; a recorded pid that is no starter is neither watched nor
// signalled; the shutdown's SIGTERM reaches an adopted starter. With no starter left to adopt,
// a recovery starter ends the step: completed when the job ran on, vacated when it was killed too.
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "StarterRunWorld.h"
#include "qm/Status.h"
#include "qm/StatusFile.h"

namespace {

using starter_run::Report;

class AdoptedStarters : public StarterRunWorld {
 protected:
  void TearDown() override {
    if (impostor_ > 0) {
      kill(impostor_, SIGKILL);
      waitpid(impostor_, nullptr, 0);
    }
    StarterRunWorld::TearDown();
  }

  // Starts step <cluster> and waits until it runs: its starter's pid (0 with a failure recorded).
  int running_step(int cluster, const std::string& script) {
    std::string answer = start_step(cluster, script);
    EXPECT_EQ(answer, "answer 1") << everything();
    int pid = answer == "answer 1" ? wait_starter(cluster) : 0;
    if (pid <= 0 || !received(63, id_of(cluster), Status::RUNNING)) {
      ADD_FAILURE() << "step " << id_of(cluster) << " does not run\n" << record() << everything();
      return 0;
    }
    return pid;
  }

  // The daemon killed and started again while the step runs: its starter is adopted.
  ::testing::AssertionResult restart_adopting(int cluster, int starter) {
    kill_daemon();
    ::testing::AssertionResult restarted = restart_daemon();
    if (!restarted) return restarted;
    if (!log_holds("Step " + id_of(cluster) + ": starter " + std::to_string(starter) +
                   ", started before this daemon, is watched.")) {
      return ::testing::AssertionFailure() << "the starter is not adopted\n" << everything();
    }
    return ::testing::AssertionSuccess();
  }

  std::string ended_line(int cluster, int starter) {
    return "Starter " + std::to_string(starter) + " of step " + id_of(cluster) +
           ", adopted after a restart, has ended; its exit status is unknown.";
  }
  std::string output_of(int cluster) { return ScratchDir::read(job_file("out." + std::to_string(cluster))); }
  std::string state() { return "\nschedd received:\n" + record() + "\n" + execute_listing() + everything(); }

  // A sleep of nobody, no starter of anybody's.
  int start_impostor() {
    struct passwd* nobody = getpwnam("nobody");
    pid_t pid = fork();
    if (pid == 0) {
      if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(126);
      execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
      _exit(127);
    }
    impostor_ = pid;
    return pid;
  }
  // Gone, or a zombie nobody reaped yet.
  static bool ended(int pid) {
    std::string stat = ScratchDir::read("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
  }
  // Alive and neither stopped nor a zombie: it got no signal that ends or stops a sleep.
  static bool untouched(int pid) {
    std::string stat = ScratchDir::read("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
  }

  int impostor_ = 0;
};

TEST_F(AdoptedStarters, AKilledAdoptedStarterIsFollowedByARecoveryStarterAndTheJobRunsOnce) {
  ASSERT_TRUE(start_schedd());
  ASSERT_TRUE(start_daemon()) << everything();
  int starter = running_step(1, "sleep 8; echo done");
  ASSERT_GT(starter, 0);
  ASSERT_TRUE(restart_adopting(1, starter));
  ASSERT_EQ(kill(starter, SIGKILL), 0);
  EXPECT_TRUE(log_holds(ended_line(1, starter))) << state();
  EXPECT_TRUE(log_holds("Step " + id_of(1) + ": Starting Qmill_starter in recovery mode")) << state();
  ASSERT_TRUE(received(63, id_of(1), Status::COMPLETED)) << state();
  Report final_status = reports_of(63, id_of(1), Status::COMPLETED).back();
  EXPECT_TRUE(WIFEXITED(final_status.exit_status) && WEXITSTATUS(final_status.exit_status) == 0);
  EXPECT_EQ(reports_of(63, id_of(1), Status::COMPLETED).size(), 1u) << record();
  EXPECT_EQ(output_of(1), "done\n");
}

// The daemon killed while four steps run: each adopted starter reports its step's end once.
TEST_F(AdoptedStarters, EveryStepRunningAtTheKillEndsOnceThroughItsAdoptedStarter) {
  ASSERT_TRUE(start_schedd());
  ASSERT_TRUE(start_daemon()) << everything();
  std::vector<int> starters;
  for (int cluster = 1; cluster <= 4; ++cluster) starters.push_back(running_step(cluster, "sleep 5; echo done"));
  for (int starter : starters) ASSERT_GT(starter, 0);
  kill_daemon();
  ASSERT_TRUE(restart_daemon()) << everything();
  for (int cluster = 1; cluster <= 4; ++cluster) {
    EXPECT_TRUE(log_holds("Step " + id_of(cluster) + ": starter " + std::to_string(starters[cluster - 1]) +
                          ", started before this daemon, is watched."))
        << state();
    ASSERT_TRUE(received(63, id_of(cluster), Status::COMPLETED)) << state();
  }
  for (int cluster = 1; cluster <= 4; ++cluster) {
    EXPECT_EQ(reports_of(63, id_of(cluster), Status::COMPLETED).size(), 1u) << record();
    EXPECT_EQ(output_of(cluster), "done\n") << cluster;
  }
  EXPECT_EQ(count_of(log(), "Starting Qmill_starter in recovery mode"), 0) << state();
}

// Daemon and starter killed together, the job running on under its keeper: the restarted daemon
// finds no starter to adopt and starts a recovery starter, which reports the job's end.
TEST_F(AdoptedStarters, DaemonAndStarterKilledTogetherTheJobEndsThroughARecoveryStarter) {
  ASSERT_TRUE(start_schedd());
  ASSERT_TRUE(start_daemon()) << everything();
  int starter = running_step(1, "sleep 6; echo done");
  ASSERT_GT(starter, 0);
  kill_daemon();
  ASSERT_EQ(kill(starter, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return ended(starter); }));
  ASSERT_TRUE(restart_daemon()) << everything();
  EXPECT_TRUE(log_holds("Step " + id_of(1) + ": Starting Qmill_starter in recovery mode")) << state();
  ASSERT_TRUE(received(63, id_of(1), Status::COMPLETED)) << state();
  Report final_status = reports_of(63, id_of(1), Status::COMPLETED).back();
  EXPECT_TRUE(WIFEXITED(final_status.exit_status) && WEXITSTATUS(final_status.exit_status) == 0);
  EXPECT_EQ(output_of(1), "done\n");
}

// Daemon, starter, keeper and job all killed: the recovery starter finds no job and reports the
// step vacated; nothing of the step is left.
TEST_F(AdoptedStarters, DaemonStarterKeeperAndJobKilledTheRecoveryStarterReportsTheStepVacated) {
  ASSERT_TRUE(start_schedd());
  ASSERT_TRUE(start_daemon()) << everything();
  int starter = running_step(1, "sleep 60; echo done");
  ASSERT_GT(starter, 0);
  kill_daemon();
  kill_leftovers();
  ASSERT_TRUE(leftovers().empty());
  ASSERT_TRUE(restart_daemon()) << everything();
  EXPECT_TRUE(log_holds("Step " + id_of(1) + ": Starting Qmill_starter in recovery mode")) << state();
  ASSERT_TRUE(received(63, id_of(1), Status::VACATED)) << state();
  EXPECT_EQ(reports_of(63, id_of(1), Status::VACATED).size(), 1u) << record();
  EXPECT_TRUE(reports_of(63, id_of(1), Status::COMPLETED).empty()) << record();
  EXPECT_EQ(output_of(1), "");
  EXPECT_TRUE(eventually([&] { return !starter_run::exists(status_path(1)); })) << state();
  EXPECT_TRUE(eventually([&] { return leftovers().empty(); })) << state();
}

TEST_F(AdoptedStarters, AnAdoptedStarterEndingAfterItsFinalReportStartsNoRecovery) {
  ASSERT_TRUE(start_schedd());
  ASSERT_TRUE(start_daemon()) << everything();
  int starter = running_step(1, "sleep 4; echo done");
  ASSERT_GT(starter, 0);
  ASSERT_TRUE(restart_adopting(1, starter));
  ASSERT_TRUE(received(63, id_of(1), Status::COMPLETED)) << state();
  // Whether its end is seen before the step leaves the table or not, nothing more happens.
  EXPECT_TRUE(eventually([&] { return ended(starter); }));
  EXPECT_TRUE(eventually([&] { return starter_run::exists(terminated("job_status." + id_of(1))); })) << state();
  EXPECT_EQ(count_of(log(), "Starting Qmill_starter in recovery mode"), 0) << state();
  EXPECT_EQ(reports_of(63, id_of(1), Status::COMPLETED).size(), 1u) << record();
  EXPECT_EQ(output_of(1), "done\n");
}

// While daemon and starter are down, the status file gains a record 6 naming a sleep of nobody:
// that process gets no pidfd and no signal; the step ends through its recovery.
TEST_F(AdoptedStarters, ARecordedPidThatIsNoStarterIsNeitherWatchedNorSignalled) {
  ASSERT_TRUE(start_schedd());
  ASSERT_TRUE(start_daemon()) << everything();
  int starter = running_step(1, "sleep 60; echo done");
  ASSERT_GT(starter, 0);
  kill_daemon();
  kill_leftovers();
  int impostor = start_impostor();
  ASSERT_GT(impostor, 0);
  ASSERT_TRUE(eventually([&] { return untouched(impostor); }));
  ASSERT_EQ(StatusFile(string(status_path(1).c_str())).save(StatusFile::STARTER_PID, impostor), 0);
  ASSERT_TRUE(restart_daemon()) << everything();
  EXPECT_TRUE(log_holds("Step " + id_of(1) + ": process " + std::to_string(impostor) +
                        " of the status file is not a starter of this daemon"))
      << state();
  ASSERT_TRUE(received(63, id_of(1), Status::VACATED)) << state();
  EXPECT_TRUE(untouched(impostor)) << state();
  EXPECT_EQ(count_of(log(), "adopted after a restart, has ended"), 0) << state();
  EXPECT_EQ(count_of(log(), "to starter " + std::to_string(impostor) + "."), 0) << state();
  EXPECT_EQ(output_of(1), "");
}

TEST_F(AdoptedStarters, TheShutdownSignalReachesAnAdoptedStarter) {
  ASSERT_TRUE(start_schedd());
  ASSERT_TRUE(start_daemon()) << everything();
  int starter = running_step(1, "sleep 60; echo done");
  ASSERT_GT(starter, 0);
  ASSERT_TRUE(restart_adopting(1, starter));
  ASSERT_EQ(daemon_.signal(SIGTERM), 0);
  EXPECT_TRUE(log_holds("kill_starter: Sending signal 15 to starter " + std::to_string(starter) + ".")) << state();
  int status = daemon_.wait(65000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << state();
  EXPECT_TRUE(eventually([&] { return ended(starter); })) << state();
  EXPECT_TRUE(received(63, id_of(1), Status::VACATED)) << state();
}

}  // namespace
