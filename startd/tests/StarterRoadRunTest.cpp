// A step's whole road through the real Qmill_startd and the real Qmill_starter, with
// qm_schedd_side as the job's schedd: the start and the reports (63 RUNNING, 63 COMPLETED with the
// job's wait status, 60), the files afterwards, the recovery of a killed starter, a killed and
// restarted daemon, the orderly shutdown while a step runs, the schedd's -1 answers (also to a
// final status held unanswered at a kill and sent again at the restart), the messages of
// processes that name an unknown step, and start orders of the same steps that come at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <thread>
#include <vector>

#include "ControlSenderClient.h"
#include "StarterRunWorld.h"
#include "qm/Status.h"

namespace {

using starter_run::exists;
using starter_run::Report;

class StarterRoad : public StarterRunWorld {
 protected:
  // The listening schedd and the daemon, both serving.
  void start_both(std::vector<std::string> schedd_options = {}, int cluster = 1, const std::string& script = "exit 0") {
    ASSERT_TRUE(start_schedd(std::move(schedd_options), cluster, script));
    ASSERT_TRUE(start_daemon()) << everything();
  }

  // Starts step <cluster> running the script and waits until it runs: its starter's pid (0 with a
  // failure recorded).
  int running_step(int cluster, const std::string& script) {
    std::string answer = start_step(cluster, script);
    EXPECT_EQ(answer, "answer 1") << state();
    int pid = answer == "answer 1" ? wait_starter(cluster) : 0;
    EXPECT_GT(pid, 0) << state();
    if (pid <= 0 || !received(63, id_of(cluster), Status::RUNNING)) {
      ADD_FAILURE() << "step " << id_of(cluster) << " does not run" << state();
      return 0;
    }
    return pid;
  }

  // The lines of a job's output file.
  std::string output_of(int cluster) { return ScratchDir::read(job_file("out." + std::to_string(cluster))); }

  std::string state() {
    return "\nschedd received:\n" + record() + "\n" + execute_listing() + everything() + "\nstarters:\n" +
           all_starter_logs();
  }

  static std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  bool starters_gone(int cluster) {
    return eventually([&] { return starter_run::processes_with(starter_words(cluster)).empty() &&
                                   starter_run::processes_with(starter_words(cluster, true)).empty(); },
                      std::chrono::seconds(60));
  }
};

// --- A step from its start to its end -----------------------------------------------------------------

TEST_F(StarterRoad, StepRunsAsItsOwnerAndReportsItsEndToTheSchedd) {
  start_both();
  const std::string id = id_of(1);
  ASSERT_EQ(start_step(1, "echo hi; exit 3"), "answer 1") << state();
  // Its starter may already have ended when the job is quick; the start line names its pid.
  EXPECT_TRUE(log_holds("JOB_START: Step " + id + ": Starting. Starter process id = ")) << state();

  ASSERT_TRUE(received(63, id, Status::COMPLETED)) << state();
  // RUNNING (after READY, which is forwarded too), then COMPLETED, the last.
  std::vector<Report> statuses = reports_of(63, id);
  ASSERT_GE(statuses.size(), 2u);
  std::vector<int> codes;
  for (const Report& report : statuses) {
    codes.push_back(report.status);
    EXPECT_EQ(report.dispatch, starter_run::kDispatch);
  }
  auto running = std::find(codes.begin(), codes.end(), static_cast<int>(Status::RUNNING));
  EXPECT_NE(running, codes.end()) << record();
  EXPECT_EQ(std::count(codes.begin(), running, static_cast<int>(Status::READY)), running - codes.begin()) << record();
  const Report& final_status = statuses.back();
  EXPECT_EQ(final_status.status, Status::COMPLETED) << record();
  EXPECT_TRUE(WIFEXITED(final_status.exit_status)) << final_status.exit_status;
  EXPECT_EQ(WEXITSTATUS(final_status.exit_status), 3) << final_status.exit_status;
  EXPECT_EQ(reports_of(63, id, Status::COMPLETED).size(), 1u) << record();
  EXPECT_TRUE(eventually([&] { return reports_of(60, id).size() == 1; })) << record();

  EXPECT_EQ(output_of(1), "hi\n");
  EXPECT_EQ(starter_run::owner_of(job_file("out.1")), "nobody");
  EXPECT_TRUE(eventually([&] {
    return exists(terminated("job_status." + id)) && exists(terminated("job_usage." + id)) &&
           !exists(status_path(1)) && !exists(execute() + "/" + id);
  })) << state();
  EXPECT_TRUE(starters_gone(1));
  EXPECT_EQ(reports_of(60, id).size(), 1u) << record();
}

// The status files of a start order are written while the daemon's other threads go on; the
// table lock still takes the orders of one step one after the other. Three steps, each started
// by two schedds at the same moment: each step is accepted once (the other order is told it is
// running or ended here), runs once and reports its end once.
TEST_F(StarterRoad, TheSameStartOrderTwiceAtOnceRunsItsStepOnce) {
  start_both();
  constexpr int kSteps = 3;
  const std::string runs = job_file("runs");
  std::vector<std::string> answers(2 * kSteps);
  std::vector<std::thread> senders;
  for (int i = 0; i < 2 * kSteps; ++i) {
    senders.emplace_back([&, i] {
      const int cluster = i / 2 + 1;
      std::vector<std::string> argv = {QM_SCHEDD_SIDE, "--munge-socket", munge_.socket(), "--port",
                                       std::to_string(port())};
      std::vector<std::string> job = job_options(cluster, "echo " + std::to_string(cluster) + " >> " + runs);
      argv.insert(argv.end(), job.begin(), job.end());
      const std::string name = "client." + std::to_string(i);
      TestProcess client;
      std::string why;
      if (client.start(argv, dir_.file(name + ".out"), dir_.file(name + ".err"), why) != 0) {
        answers[static_cast<size_t>(i)] = "cannot start: " + why;
        return;
      }
      client.wait(60000);
      std::string printed = ScratchDir::read(dir_.file(name + ".out"));
      while (!printed.empty() && printed.back() == '\n') printed.pop_back();
      answers[static_cast<size_t>(i)] = printed;
    });
  }
  for (std::thread& sender : senders) sender.join();

  for (int cluster = 1; cluster <= kSteps; ++cluster) {
    const std::string id = id_of(cluster);
    std::multiset<std::string> pair = {answers[static_cast<size_t>(2 * cluster - 2)],
                                       answers[static_cast<size_t>(2 * cluster - 1)]};
    EXPECT_EQ(pair, (std::multiset<std::string>{"answer 1", "answer 2"})) << id << state();
    ASSERT_TRUE(received(63, id, Status::COMPLETED)) << state();
    EXPECT_TRUE(eventually([&] { return exists(terminated("job_status." + id)); })) << state();
    EXPECT_EQ(reports_of(63, id, Status::COMPLETED).size(), 1u) << record();
  }
  std::vector<std::string> ran = lines_with(ScratchDir::read(runs), "");
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"1", "2", "3"})) << "each step runs once" << state();
}

TEST_F(StarterRoad, StarterRunsWithTheStepsCommandLine) {
  start_both();
  ASSERT_EQ(start_step(1, "sleep 60"), "answer 1") << state();
  int pid = wait_starter(1);
  ASSERT_GT(pid, 0) << state();
  EXPECT_TRUE(log_holds("JOB_START: Step " + id_of(1) + ": Starting. Starter process id = " + std::to_string(pid)));
  ASSERT_TRUE(received(63, id_of(1), Status::RUNNING)) << state();
}

// --- Starters killed ----------------------------------------------------------------------------------

TEST_F(StarterRoad, KilledStarterIsFollowedByARecoveryStarterAndTheJobGoesOn) {
  start_both();
  const std::string id = id_of(1);
  int pid = running_step(1, "sleep 5; echo done");
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);

  EXPECT_TRUE(log_holds("Step " + id + ": Starting Qmill_starter in recovery mode")) << state();
  EXPECT_GT(wait_starter(1, true), 0) << state();
  ASSERT_TRUE(received(63, id, Status::COMPLETED)) << state();
  Report final_status = reports_of(63, id, Status::COMPLETED).back();
  EXPECT_TRUE(WIFEXITED(final_status.exit_status) && WEXITSTATUS(final_status.exit_status) == 0)
      << final_status.exit_status;
  EXPECT_EQ(output_of(1), "done\n");
  EXPECT_TRUE(starters_gone(1));
}

TEST_F(StarterRoad, KilledRecoveryStarterEndsTheStepAsVacated) {
  start_both();
  const std::string id = id_of(1);
  int pid = running_step(1, "sleep 60; echo done");
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int recovery = wait_starter(1, true);
  ASSERT_GT(recovery, 0) << state();
  ASSERT_EQ(kill(recovery, SIGKILL), 0);

  ASSERT_TRUE(received(63, id, Status::VACATED)) << state();
  EXPECT_EQ(reports_of(63, id, Status::VACATED).back().message, "Starter terminated abnormally without reporting status.")
      << record();
  EXPECT_TRUE(reports_of(63, id, Status::COMPLETED).empty()) << record();
  EXPECT_TRUE(eventually([&] { return exists(terminated("job_status." + id)); })) << state();
}

// --- The daemon killed and started again --------------------------------------------------------------

TEST_F(StarterRoad, RestartedDaemonTakesUpTheRunningStep) {
  start_both();
  const std::string id = id_of(1);
  int pid = running_step(1, "echo ran >> ran.1; sleep 15; echo done");
  ASSERT_GT(pid, 0);
  size_t before = reports_of(63, id).size();
  kill_daemon();

  ASSERT_TRUE(restart_daemon()) << state();
  // The step's files stay for the running step; its starter is asked whether it lives.
  EXPECT_TRUE(eventually([&] { return reports_of(63, id).size() > before; }, std::chrono::seconds(60))) << state();
  // Until the job ends (it sleeps on), no clean-up touches the step's files.
  std::string taken_up = log();
  ASSERT_TRUE(received(63, id, Status::COMPLETED)) << state();
  EXPECT_EQ(reports_of(63, id, Status::COMPLETED).back().exit_status, 0) << record();
  for (const std::string& line : lines_with(taken_up, "Cleanup")) EXPECT_EQ(line.find(id), std::string::npos) << line;
  EXPECT_TRUE(starter_log_holds("Transaction 75 starting.")) << state();
  EXPECT_EQ(ScratchDir::read(job_file("ran.1")), "ran\n");
  EXPECT_EQ(output_of(1), "done\n");
}

// --- Orderly shutdown ---------------------------------------------------------------------------------

TEST_F(StarterRoad, ShutdownEndsTheRunningStepAndStillTakesItsStatus) {
  start_both();
  const std::string id = id_of(1);
  // The job ignores SIGTERM: the starter's SIGKILL ten seconds later ends it, which keeps the
  // daemon in its shutdown long enough for the orders below.
  ASSERT_GT(running_step(1, "trap \"\" TERM; sleep 120"), 0);
  auto since = std::chrono::steady_clock::now();
  ASSERT_EQ(daemon_.signal(SIGTERM), 0);

  EXPECT_TRUE(eventually([&] {
    return log().find("Attempt to shut down with 1 active starters. Will wait up to 60 seconds.") != std::string::npos ||
           log().find("Queued work completed. Exiting now.") != std::string::npos;
  })) << state();
  // The command filter stops the central manager's verify request and a start order (a peer's
  // periodic request that came in the same moment is stopped too: only the increase is counted).
  const char* const filtered = "Filter prevented transaction from executing.";
  int before = count_of(log(), filtered);
  EXPECT_EQ(run_control_sender(dir_, munge_, port(), {"--code", "50"}), "");
  EXPECT_TRUE(eventually([&] { return count_of(log(), filtered) >= before + 1; })) << state();
  EXPECT_EQ(count_of(log(), "VERIFY_ACTIVE"), 0) << state();
  EXPECT_EQ(start_step(2, "exit 0"), "no answer");
  EXPECT_TRUE(eventually([&] { return count_of(log(), filtered) >= before + 2; })) << state();

  int status = daemon_.wait(65000);
  EXPECT_LT(elapsed_ms(since), 65000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << state();
  // The starter's final 63 was answered during the shutdown and reached the schedd.
  EXPECT_FALSE(reports_of(63, id, Status::VACATED).empty()) << state();
  EXPECT_TRUE(starters_gone(1));
  EXPECT_TRUE(exists(terminated("job_status." + id))) << state();
  EXPECT_FALSE(exists(status_path(2)));
}

// --- The schedd does not know the step ----------------------------------------------------------------

TEST_F(StarterRoad, ScheddRefusingTheFinalStatusTakesTheFilesAway) {
  start_both({"--answer-63", "11=-1"});
  const std::string id = id_of(1);
  ASSERT_EQ(start_step(1, "exit 0"), "answer 1") << state();
  ASSERT_TRUE(received(63, id, Status::COMPLETED)) << state();
  EXPECT_EQ(reports_of(63, id, Status::COMPLETED).front().answer, -1);
  EXPECT_TRUE(log_holds("does not recognize terminated job step " + id)) << state();
  // Nothing of the step is left for the hourly scan to send again.
  EXPECT_TRUE(eventually([&] {
    return !exists(status_path(1)) && !exists(terminated("job_status." + id)) && !exists(terminated("job_usage." + id));
  })) << state();
  EXPECT_EQ(reports_of(63, id, Status::COMPLETED).size(), 1u) << record();
}

// The daemon killed while the schedd holds the step's final status unanswered: at the restart
// the status file in the terminated directory, two hours old by then, sends the final status
// again at start; the schedd's -1 to it takes both files of the step away.
TEST_F(StarterRoad, FinalStatusHeldAtTheKillIsSentAgainAtTheRestart) {
  start_both({"--hold-63", "11", "--answer-63", "11=-1"});
  const std::string id = id_of(1);
  const std::string ended_status = terminated("job_status." + id);
  ASSERT_EQ(start_step(1, "echo done"), "answer 1") << state();
  ASSERT_TRUE(eventually([&] {
    std::vector<Report> finals = reports_of(63, id, Status::COMPLETED);
    return !finals.empty() && finals.front().held;
  })) << state();
  ASSERT_TRUE(eventually([&] { return exists(ended_status) && !exists(status_path(1)); })) << state();
  kill_daemon();
  ASSERT_TRUE(eventually([&] { return leftovers().empty(); })) << state();
  struct timespec two_hours_back[2];
  clock_gettime(CLOCK_REALTIME, &two_hours_back[0]);
  two_hours_back[0].tv_sec -= 2 * 3600;
  two_hours_back[1] = two_hours_back[0];
  ASSERT_EQ(utimensat(AT_FDCWD, ended_status.c_str(), two_hours_back, 0), 0);

  ASSERT_TRUE(restart_daemon()) << state();
  ASSERT_TRUE(eventually([&] { return reports_of(63, id, Status::COMPLETED).size() >= 2; })) << state();
  std::vector<Report> finals = reports_of(63, id, Status::COMPLETED);
  EXPECT_EQ(finals[1].answer, -1);
  EXPECT_EQ(finals[1].exit_status, finals[0].exit_status);
  EXPECT_TRUE(log_holds("does not recognize terminated job step " + id +
                        ".  Files for this job step will be removed from the Quarrymill execute directory."))
      << state();
  EXPECT_TRUE(eventually([&] {
    return !exists(status_path(1)) && !exists(ended_status) && !exists(terminated("job_usage." + id));
  })) << state();
  // The job ran once, its final status came twice (the first never answered), nothing of it runs.
  EXPECT_EQ(output_of(1), "done\n");
  EXPECT_EQ(reports_of(63, id, Status::COMPLETED).size(), 2u) << record();
  EXPECT_TRUE(leftovers().empty()) << state();
}

TEST_F(StarterRoad, ScheddRefusingARunningStatusEndsTheStep) {
  start_both({"--answer-63", "4=-1"});
  const std::string id = id_of(1);
  // The refusal ends the starter at once, so its process may be gone before a look finds it.
  ASSERT_EQ(start_step(1, "sleep 120"), "answer 1") << state();
  ASSERT_TRUE(received(63, id, Status::RUNNING)) << state();
  EXPECT_EQ(reports_of(63, id, Status::RUNNING).front().answer, -1);
  EXPECT_TRUE(log_holds("does not recognize job step " + id)) << state();
  EXPECT_TRUE(starters_gone(1)) << state();
  EXPECT_TRUE(eventually([&] { return leftovers().empty(); }, std::chrono::seconds(60))) << state();
  EXPECT_TRUE(eventually([&] { return !exists(status_path(1)); })) << state();
}

// --- Messages that name a step the daemon does not run ------------------------------------------------

TEST_F(StarterRoad, MessagesForAnUnknownStepAreReadAndRefused) {
  start_both();
  const std::string unknown = id_of(9);
  auto send = [&](std::vector<std::string> options) {
    options.insert(options.begin(), {"--unix", stream_path()});
    return schedd_side(std::move(options));
  };

  // The whole buffer is read before the answer, so the connection serves the next message.
  EXPECT_EQ(send({"--code", "63", "--id", unknown, "--buffer-bytes", "70000"}), "answer -1") << state();
  EXPECT_EQ(send({"--code", "76", "--id", unknown, "--answers", "2"}), "answer 1\nanswer -8") << state();
  EXPECT_TRUE(log_holds("PASS_OPEN_SOCKET: Job " + unknown + " cannot find starter process.")) << state();

  // A running step's starter takes the connection over: it logs and closes it.
  ASSERT_GT(running_step(1, "sleep 120"), 0);
  EXPECT_EQ(send({"--code", "76", "--id", id_of(1), "--answers", "2"}), "answer 1\nconnection ended") << state();
  EXPECT_TRUE(starter_log_holds("command 76 with descriptor")) << state();
}

}  // namespace
