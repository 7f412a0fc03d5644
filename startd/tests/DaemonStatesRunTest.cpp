// The daemon's states with a step on the real Qmill_starter: a drain lets the running step end and
// empties the prestarter pool until a resume, running steps shrink the pool, a flush vacates the
// step, a suspend stops the job's processes until a resume, and the run policy's SUSPEND, CONTINUE
// and VACATE act at the polls.
// The master is qm_control_sender, the schedd qm_schedd_side listening.
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "ControlSenderClient.h"
#include "StarterRunWorld.h"
#include "qm/Status.h"

namespace {

class DaemonStatesRoad : public StarterRunWorld {
 protected:
  void start_both() {
    ASSERT_TRUE(start_schedd());
    ASSERT_TRUE(start_daemon()) << everything();
  }

  std::string control(int code) { return run_control_sender(dir_, munge_, port(), {"--code", std::to_string(code)}); }

  // Starts step <cluster> with the script and waits until the schedd heard it runs.
  bool runs(int cluster, const std::string& script) {
    return start_step(cluster, script) == "answer 1" && received(63, id_of(cluster), Status::RUNNING);
  }

  // The job's processes (those working in the jobs directory) and their states ('S', 'T', ...).
  std::vector<char> job_states() {
    std::vector<char> states;
    for (const starter_run::ProcessEntry& process : starter_run::processes()) {
      if (process.cwd != jobs_dir()) continue;
      std::string stat = ScratchDir::read("/proc/" + std::to_string(process.pid) + "/stat");
      size_t close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size()) states.push_back(stat[close + 2]);
    }
    return states;
  }
  bool job_stopped() {
    return eventually([&] {
      std::vector<char> states = job_states();
      return !states.empty() && std::all_of(states.begin(), states.end(), [](char state) { return state == 'T'; });
    });
  }

  // The daemon's starters: those of the running steps and the idle prestarted ones (a prestarted
  // starter that took a step keeps its command line, so the two are counted together).
  size_t starters() {
    size_t n = 0;
    for (const starter_run::ProcessEntry& process : starter_run::processes_with({"Qmill_starter"})) {
      n += process.parent == daemon_.pid();
    }
    return n;
  }
  bool starters_are(size_t count) { return eventually([&] { return starters() == count; }, std::chrono::seconds(30)); }

  std::string state() { return "\nschedd received:\n" + record() + "\n" + everything() + "\nstarters:\n" + all_starter_logs(); }
};

TEST_F(DaemonStatesRoad, DrainLetsTheStepEndAndEmptiesThePoolUntilResume) {
  admin_ = "[machine default]\nmax_starters = 4\nprestarted_starters = 2\nclass = small small small small\n";
  start_both();
  ASSERT_TRUE(starters_are(2)) << state();
  ASSERT_TRUE(runs(1, "sleep 3")) << state();
  ASSERT_TRUE(starters_are(3)) << "the pool is refilled after the step took one" << state();
  EXPECT_EQ(control(45), "");
  EXPECT_TRUE(log_holds("POST_KILL event is posted.")) << state();
  // The idle ones end; the step's starter runs on.
  ASSERT_TRUE(starters_are(1)) << state();
  EXPECT_EQ(start_step(2, "exit 0"), "answer 1");
  EXPECT_TRUE(log_holds("JOB_START: Machine is Drained. Job refused.")) << state();
  ASSERT_TRUE(received(63, id_of(2), Status::REJECTED)) << state();
  EXPECT_EQ(reports_of(63, id_of(2), Status::REJECTED).back().message, "Startd machine suspended, drained or flushed.")
      << state();
  EXPECT_TRUE(received(63, id_of(1), Status::COMPLETED)) << state();
  EXPECT_TRUE(starters_are(0)) << "none starts while drained" << state();

  EXPECT_EQ(control(46), "");
  EXPECT_TRUE(log_holds("POST_UPDATE event is posted.")) << state();
  ASSERT_TRUE(starters_are(2)) << state();
  EXPECT_TRUE(runs(3, "exit 0")) << state();
  EXPECT_TRUE(received(63, id_of(3), Status::COMPLETED)) << state();
}

// The pool's target is prestarted_starters held at max_starters less the starters in use.
TEST_F(DaemonStatesRoad, RunningStepsShrinkThePoolAndItsTargetComesBack) {
  admin_ = "[machine default]\nmax_starters = 4\nprestarted_starters = 2\nclass = small small small small\n";
  start_both();
  ASSERT_TRUE(starters_are(2)) << state();
  // Three steps running: one idle prestarter beside their three starters; four: none.
  for (int cluster = 1; cluster <= 3; ++cluster) ASSERT_TRUE(runs(cluster, "sleep 8")) << state();
  EXPECT_TRUE(starters_are(4)) << state();
  ASSERT_TRUE(runs(4, "sleep 4")) << state();
  EXPECT_TRUE(starters_are(4)) << state();
  for (int cluster = 1; cluster <= 4; ++cluster) EXPECT_TRUE(received(63, id_of(cluster), Status::COMPLETED)) << state();
  EXPECT_TRUE(starters_are(2)) << state();
}

TEST_F(DaemonStatesRoad, FlushVacatesTheRunningStep) {
  start_both();
  ASSERT_TRUE(runs(1, "sleep 600")) << state();
  int pid = wait_starter(1);
  ASSERT_GT(pid, 0) << state();
  EXPECT_EQ(control(47), "");
  EXPECT_TRUE(log_holds("Called ckpt_and_vacate_order() for step " + id_of(1) + ".")) << state();
  EXPECT_TRUE(log_holds("kill_starter: Sending signal 12 to starter " + std::to_string(pid) + ".")) << state();
  EXPECT_TRUE(received(63, id_of(1), Status::VACATED)) << state();
  EXPECT_EQ(start_step(2, "exit 0"), "answer 1");
  EXPECT_TRUE(log_holds("JOB_START: Machine is Flushed. Job refused.")) << state();
}

TEST_F(DaemonStatesRoad, SuspendStopsTheJobUntilResume) {
  start_both();
  ASSERT_TRUE(runs(1, "sleep 4")) << state();
  int pid = wait_starter(1);
  ASSERT_GT(pid, 0) << state();
  EXPECT_EQ(control(48), "");
  EXPECT_TRUE(log_holds("kill_starter: Sending signal 10 to starter " + std::to_string(pid) + ".")) << state();
  EXPECT_TRUE(job_stopped()) << state();
  EXPECT_EQ(control(46), "");
  EXPECT_TRUE(log_holds("Called resume_order()")) << state();
  EXPECT_TRUE(log_holds("kill_starter: Sending signal 18 to starter " + std::to_string(pid) + ".")) << state();
  EXPECT_TRUE(received(63, id_of(1), Status::COMPLETED)) << state();
}

// SUSPEND at the poll after RUNNING; CONTINUE once a reconfiguration makes it true.
TEST_F(DaemonStatesRoad, RunPolicySuspendsAndContinues) {
  keywords_["POLLING_FREQUENCY"] = "1";
  keywords_["SUSPEND"] = "T";
  keywords_["CONTINUE"] = "F";
  start_both();
  ASSERT_TRUE(runs(1, "sleep 4")) << state();
  int pid = wait_starter(1);
  ASSERT_GT(pid, 0) << state();
  EXPECT_TRUE(log_holds("Called suspend_order()")) << state();
  EXPECT_TRUE(log_holds("kill_starter: Sending signal 10 to starter " + std::to_string(pid) + ".")) << state();
  EXPECT_TRUE(job_stopped()) << state();
  keywords_["SUSPEND"] = "F";
  keywords_["CONTINUE"] = "T";
  write_config();
  ASSERT_EQ(daemon_.signal(SIGHUP), 0);
  EXPECT_TRUE(log_holds("Called resume_order()")) << state();
  EXPECT_TRUE(log_holds("kill_starter: Sending signal 18 to starter " + std::to_string(pid) + ".")) << state();
  EXPECT_TRUE(received(63, id_of(1), Status::COMPLETED)) << state();
}

// SUSPEND and VACATE: suspended in one poll, vacated in the next.
TEST_F(DaemonStatesRoad, RunPolicySuspendsThenVacates) {
  keywords_["POLLING_FREQUENCY"] = "1";
  keywords_["SUSPEND"] = "T";
  keywords_["VACATE"] = "T";
  keywords_["CONTINUE"] = "F";
  start_both();
  ASSERT_TRUE(runs(1, "sleep 600")) << state();
  EXPECT_TRUE(log_holds("Called suspend_order()")) << state();
  EXPECT_TRUE(log_holds("Called ckpt_and_vacate_order() for step " + id_of(1) + ".")) << state();
  std::string text = log();
  EXPECT_LT(text.find("Called suspend_order()"), text.find("Called ckpt_and_vacate_order() for step")) << state();
  EXPECT_TRUE(received(63, id_of(1), Status::VACATED)) << state();
}

}  // namespace
