// Daemons killed with SIGKILL on the road of a job, each case on its own scratch cluster: the
// master starts the daemon again and nothing is lost. The start daemon killed while a step runs:
// the step's final status still reaches the schedd and qmq. The schedd killed: its queue (a
// running and a held job) is intact after its restart and the central manager takes it again; the
// schedd killed among eight qmsubmit loops: every job answered "has been submitted" is in its
// queue or its history afterwards. The
// central manager killed: the restarted one asks the schedd for every job (25) and lists them.
// Ten running steps through a kill of the start daemon: each runs once and sends one final status.
// Twenty steps through three kills of the start daemon at seeded moments: each runs once and ends.
// On the same road, the start daemon's measure of a step's usage: a job CPU limit ends the step
// removed, `qmctl capture` collects every step's usage, and a preemption and its resume stand in
// the step's usage file.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ClusterWorld.h"
#include "TextCount.h"
#include "Waiting.h"
#include "qm/Status.h"
#include "qm/Step.h"
#include "qm/UsageFile.h"

namespace {

using e2e::Ran;

constexpr auto kLong = std::chrono::seconds(150);

class RestartRoad : public e2e::ClusterWorld {
 protected:
  void SetUp() override {
    e2e::ClusterWorld::SetUp();
    if (HasFatalFailure()) return;
    // The jobs run as nobody in a directory of nobody's.
    work_ = users_directory("work", "nobody");
    ASSERT_FALSE(work_.empty());
  }

  // A job of nobody's whose one step writes <name>.started, waits until the test makes the file
  // <name>.go, then prints "<name> finished" into <name>.out. With hold the step is held by its
  // owner from the submission on.
  std::string gated_job(const std::string& name, bool hold = false) {
    std::string text = "#!/bin/sh\n# @ job_name = " + name + "\n# @ initialdir = " + work_ + "\n# @ output = " +
                       name + ".out\n# @ error = " + name + ".err\n# @ wall_clock_limit = 00:10:00\n";
    if (hold) text += "# @ hold = user\n";
    text += "# @ queue\necho $$ >> " + name + ".started\nwhile [ ! -e " + name +
            ".go ]; do sleep 0.2; done\necho " + name + " finished\n";
    Ran ran;
    std::string id = submit(write_job(name + ".cmd", text), ran, "nobody");
    EXPECT_FALSE(id.empty()) << ran.all();
    return id;
  }
  void central_manager_restart();
  bool started(const std::string& name) const { return access((work_ + "/" + name + ".started").c_str(), F_OK) == 0; }
  void let_finish(const std::string& name) const { dir_.write("work/" + name + ".go", ""); }
  ::testing::AssertionResult finished(const std::string& name) const {
    std::string out;
    if (eventually([&] { return (out = ScratchDir::read(work_ + "/" + name + ".out")) == name + " finished\n"; },
                   kLong)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << name << ".out holds \"" << out << "\"\nStartLog:\n" << log("StartLog");
  }

  // The step ran once: its shell wrote one line.
  ::testing::AssertionResult ran_once(const std::string& name) const {
    std::string lines = ScratchDir::read(work_ + "/" + name + ".started");
    if (count_of(lines, "\n") == 1) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << name << " started " << count_of(lines, "\n") << " times:\n" << lines;
  }

  // The schedd's own record of the job's steps (its query, 31, as root): a line per step with its
  // state, flags, dispatch time, job key and machine count.
  std::string schedd_steps(const std::string& job_id) const {
    Ran asked = run({QM_SCHEDD_TEST_CLIENT, "--munge-socket", munge_.socket(), "--port",
                     std::to_string(port("SCHEDD_STREAM_PORT")), "--query", "--flags", "1"});
    std::string steps;
    std::istringstream lines(asked.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("step " + job_id + ".", 0) != 0) continue;
      steps += line.substr(0, line.find(" class=")) + "\n";
    }
    return steps;
  }

  // The schedd's history (201, as root: every job's): the state of the job's step 0, -1 when the
  // history does not hold it.
  int history_state(const std::string& job_id) const {
    Ran asked = run({QM_SCHEDD_TEST_CLIENT, "--munge-socket", munge_.socket(), "--port",
                     std::to_string(port("SCHEDD_STREAM_PORT")), "--query", "--code", "201"});
    const std::string opening = "step " + job_id + ".0 state=";
    size_t at = asked.out.find(opening);
    return at == std::string::npos ? -1 : std::atoi(asked.out.c_str() + at + opening.size());
  }

  // The qmq state of the job's step 0 ("" when it is not listed).
  std::string state_of(const std::string& job_id) const {
    const std::string host_part = job_id.substr(0, job_id.find('.'));
    const std::string listed = host_part + job_id.substr(job_id.rfind('.')) + ".0";
    for (const e2e::ListedStep& step : listed_steps()) {
      if (step.id == listed) return step.state;
    }
    return "";
  }
  ::testing::AssertionResult lists(const std::string& job_id, const std::string& state) const {
    std::string last;
    if (eventually([&] { return (last = state_of(job_id)) == state; }, kLong)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << job_id << " is listed as \"" << last << "\", not " << state << "\n"
                                         << tool("qmq", {}).all();
  }

  // Two jobs before a daemon is killed: "running", whose step runs (at its gate), and "held",
  // held by its owner.
  ::testing::AssertionResult running_and_held(std::string& running, std::string& held) {
    running = gated_job("running");
    held = gated_job("held", true);
    if (running.empty() || held.empty()) return ::testing::AssertionFailure() << "not submitted";
    if (!eventually([&] { return started("running"); }, kLong)) {
      return ::testing::AssertionFailure() << "the step does not start\n" << log("StartLog");
    }
    ::testing::AssertionResult listed = lists(running, "R");
    return listed ? lists(held, "H") : listed;
  }
  // Afterwards: the running job ends, the held one is released and runs, each step once.
  void both_run_to_the_end(const std::string& running, const std::string& held) {
    let_finish("running");
    EXPECT_TRUE(finished("running"));
    EXPECT_TRUE(wait_job_gone(running));
    Ran release = tool("qmhold", {"-r", held}, "nobody");
    EXPECT_EQ(release.code(), 0) << release.all();
    EXPECT_TRUE(eventually([&] { return started("held"); }, kLong)) << log("NegotiatorLog");
    let_finish("held");
    EXPECT_TRUE(finished("held"));
    EXPECT_TRUE(wait_job_gone(held));
    EXPECT_TRUE(ran_once("running"));
    EXPECT_TRUE(ran_once("held"));
  }

  // A job of nobody's whose one step writes its shell's pid into <name>.started, sleeps the
  // seconds and writes "done" into <name>.done.
  std::string sleeping_job(const std::string& name, int seconds) {
    std::string text = "#!/bin/sh\n# @ job_name = " + name + "\n# @ initialdir = " + work_ + "\n# @ output = " +
                       name + ".out\n# @ error = " + name + ".err\n# @ queue\necho $$ >> " + name +
                       ".started\nsleep " + std::to_string(seconds) + "\necho done >> " + name + ".done\n";
    Ran ran;
    std::string id = submit(write_job(name + ".cmd", text), ran, "nobody");
    EXPECT_FALSE(id.empty()) << ran.all();
    return id;
  }
  ::testing::AssertionResult done(const std::string& name) const {
    std::string out;
    if (eventually([&] { return (out = ScratchDir::read(work_ + "/" + name + ".done")) == "done\n"; }, kLong)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << name << ".done holds \"" << out << "\"";
  }

  // kill -9 of the start daemon (which names the kill in a failure): true once the master runs it again.
  ::testing::AssertionResult restart_killed_start_daemon(const std::string& which) const {
    pid_t old_pid = daemon_pid("Qmill_startd");
    if (old_pid <= 0 || kill(old_pid, SIGKILL) != 0) {
      return ::testing::AssertionFailure() << which << ": no start daemon to kill\n" << log("MasterLog");
    }
    if (wait_daemon("Qmill_startd", old_pid) <= 0) {
      return ::testing::AssertionFailure() << which << ": the start daemon was not restarted\n" << log("MasterLog");
    }
    return ::testing::AssertionSuccess();
  }

  // A kill between a step's final report and its forwarding leaves the report in the terminated
  // directory, from where the daemon sends it again at a start once the file is an hour old. For
  // each job (names[i] submitted as ids[i]) the schedd still holds a minute after the others left,
  // its status file there is dated two hours back; the start daemon is then killed once more
  // (one obituary more) so that the reports reach the schedd.
  ::testing::AssertionResult resend_waiting_reports(const std::vector<std::string>& names,
                                                    const std::vector<std::string>& ids) {
    auto held = [&] {
      std::vector<std::string> jobs = schedd_jobs();
      std::vector<size_t> waiting;
      for (size_t i = 0; i < ids.size(); ++i) {
        if (std::find(jobs.begin(), jobs.end(), ids[i]) != jobs.end()) waiting.push_back(i);
      }
      return waiting;
    };
    std::vector<size_t> waiting;
    eventually([&] { return (waiting = held()).empty(); }, std::chrono::seconds(60));
    if (waiting.empty()) return ::testing::AssertionSuccess();
    for (size_t i : waiting) {
      std::cout << names[i] << " (" << ids[i] << "): its final report waits in the terminated directory" << std::endl;
      const std::string status_file = path("execute/terminated/job_status." + ids[i] + ".0");
      if (access(status_file.c_str(), F_OK) != 0) {
        return ::testing::AssertionFailure() << names[i] << " is held by the schedd and its final report is not "
                                             << "waiting\n" << log("StartLog");
      }
      Ran dated = run({"/usr/bin/touch", "-d", "2 hours ago", status_file});
      if (dated.code() != 0) return ::testing::AssertionFailure() << dated.all();
    }
    ::testing::AssertionResult restarted = restart_killed_start_daemon("the resend");
    return restarted ? wait_ready() : restarted;
  }

  // After a crash, for the sleeping jobs (names[i] submitted as ids[i]; note is added to each
  // failure): each left the schedd, ran once and stands Completed in the schedd's history; no
  // process of a step is left, and nothing of any step in the execute directory but its files
  // in the terminated one.
  void each_ended_once(const std::vector<std::string>& names, const std::vector<std::string>& ids,
                       const std::string& note) const {
    for (size_t i = 0; i < ids.size(); ++i) {
      const std::string& name = names[i];
      EXPECT_TRUE(wait_job_gone(ids[i])) << name << note << "\n" << log("StartLog");
      EXPECT_TRUE(ran_once(name)) << note;
      int state = -1;
      EXPECT_TRUE(eventually([&] { return (state = history_state(ids[i])) == Step::COMPLETED; }, kLong))
          << name << " state " << state << note << "\n" << log("SchedLog");
      pid_t shell = static_cast<pid_t>(std::atoi(ScratchDir::read(work_ + "/" + name + ".started").c_str()));
      std::string comm;
      char state_letter = 0;
      pid_t parent = 0;
      EXPECT_FALSE(shell > 0 && e2e::proc_stat(shell, comm, state_letter, parent) && comm == "sh" && state_letter != 'Z')
          << name << ": its shell " << shell << " runs on" << note;
      std::string starters;
      EXPECT_TRUE(eventually([&] { return (starters = processes_naming(" " + ids[i] + ".0 ")).empty(); }, kLong))
          << name << ": its starter runs on:\n" << starters << note;
    }
    std::string listing;
    EXPECT_TRUE(eventually([&] {
      listing = run({"/bin/ls", "-A", path("execute")}).out;
      return listing == "terminated\n";
    }, kLong)) << listing << note;
  }

  // The command lines (one a line, words separated by blanks) of the processes that hold the text.
  static std::string processes_naming(const std::string& text) {
    std::string found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return found;
    for (struct dirent* entry = readdir(proc); entry != nullptr; entry = readdir(proc)) {
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
      std::string line = ScratchDir::read(std::string("/proc/") + entry->d_name + "/cmdline");
      std::replace(line.begin(), line.end(), '\0', ' ');
      if (line.find(text) != std::string::npos) found += std::string(entry->d_name) + ": " + line + "\n";
    }
    closedir(proc);
    return found;
  }

  // The final statuses (63) of the job's step 0 the schedd received with the status code.
  int final_statuses(const std::string& job_id, int code) const {
    const std::string opening = "JobStatus (63) from ";
    const std::string step = ": step " + job_id + ".0 dispatch ";
    const std::string status = " (" + std::to_string(code) + ") exit ";
    int found = 0;
    std::istringstream lines(log("SchedLog"));
    for (std::string line; std::getline(lines, line);) {
      if (line.find(opening) != std::string::npos && line.find(step) != std::string::npos &&
          line.find(status) != std::string::npos) {
        ++found;
      }
    }
    return found;
  }

  // Kills the daemon with SIGKILL and waits for the master to start it again: the new pid.
  pid_t kill_and_await_restart(const std::string& program) {
    pid_t old_pid = daemon_pid(program);
    EXPECT_GT(old_pid, 0) << program << " does not run";
    if (old_pid <= 0) return -1;
    allow_obituaries(1);
    EXPECT_EQ(kill(old_pid, SIGKILL), 0);
    pid_t new_pid = wait_daemon(program, old_pid);
    EXPECT_GT(new_pid, 0) << program << " was not restarted\n" << log("MasterLog");
    EXPECT_TRUE(wait_log("MasterLog", "died due to signal"));
    return new_pid;
  }

  std::string work_;
};

TEST_F(RestartRoad, StartDaemonKilledWhileAStepRunsTheStepStillEnds) {
  std::string id = gated_job("gated");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] { return started("gated"); }, kLong)) << log("StartLog");
  ASSERT_TRUE(lists(id, "R"));

  ASSERT_GT(kill_and_await_restart("Qmill_startd"), 0);
  // The new start daemon takes the step over from its status file.
  EXPECT_TRUE(wait_log("StartLog", "QMILL_STARTD STARTING UP", 2));
  ASSERT_TRUE(wait_ready());
  let_finish("gated");

  EXPECT_TRUE(finished("gated"));
  EXPECT_TRUE(ran_once("gated"));
  EXPECT_TRUE(wait_job_gone(id));
  EXPECT_TRUE(wait_log("NegotiatorLog", "Running(cur)->Completed(new)")) << log("SchedLog");
  // The schedd took the final status: the job's history has the step Completed.
  int state = -1;
  EXPECT_TRUE(eventually([&] { return (state = history_state(id)) == Step::COMPLETED; }, kLong))
      << "state " << state << "\n" << log("SchedLog");
  // The execute directory keeps nothing of the step.
  EXPECT_TRUE(eventually([&] { return run({"/bin/ls", "-A", path("execute")}).out.find(id) == std::string::npos; },
                         kLong))
      << run({"/bin/ls", "-lAR", path("execute")}).out;
}

TEST_F(RestartRoad, ScheddKilledKeepsItsQueueAndTheCentralManagerTakesItAgain) {
  std::string running, held;
  ASSERT_TRUE(running_and_held(running, held));
  const std::string queue = schedd_steps(running) + schedd_steps(held);
  ASSERT_EQ(count_of(queue, "step "), 2) << queue;
  const int resyncs = count_of(log("NegotiatorLog"), "Sent SEND_ALL_JOBS");

  ASSERT_GT(kill_and_await_restart("Qmill_schedd"), 0);
  // The restarted schedd reports itself (22) and the central manager asks for every job (25).
  EXPECT_TRUE(wait_log("NegotiatorLog", "Sent SEND_ALL_JOBS", resyncs + 1));
  ASSERT_TRUE(wait_ready());
  // The schedd's queue is as it was: the running step keeps its dispatch, the held one its hold.
  std::string again;
  EXPECT_TRUE(eventually([&] { return (again = schedd_steps(running) + schedd_steps(held)) == queue; }, kLong))
      << "before:\n" << queue << "after:\n" << again;
  EXPECT_TRUE(lists(running, "R"));
  EXPECT_TRUE(lists(held, "H"));

  // Both jobs still go their way.
  both_run_to_the_end(running, held);
}

// Eight qmsubmit loops at once while the schedd is killed with SIGKILL (and started again by the
// master): every job a qmsubmit was told "has been submitted" is afterwards in the schedd's queue
// or, run and retired meanwhile, in its history. Submissions that arrive together share one flush
// of the spool, and none is answered before its flush.
TEST_F(RestartRoad, ScheddKilledAmongEightSubmittersKeepsEveryAnsweredJob) {
  const std::string job = write_job("true.cmd", "# @ executable = /bin/true\n# @ initialdir = " + work_ +
                                                    "\n# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n");
  constexpr int kSubmitters = 8;
  std::vector<TestProcess> loops(kSubmitters);
  for (int i = 0; i < kSubmitters; ++i) {
    std::string why;
    ASSERT_EQ(loops[i].start({"/bin/sh", "-c", "i=0; while [ $i -lt 30 ]; do \"$0\" \"$1\"; i=$((i + 1)); done",
                              path("bin/qmsubmit"), job},
                             path("loop" + std::to_string(i) + ".out"), path("loop" + std::to_string(i) + ".err"), why),
              0)
        << why;
  }
  // The job ids qmsubmit reported submitted, over every loop.
  auto answered = [&] {
    std::set<std::string> ids;
    const std::string opening = "qmsubmit: The job \"";
    for (int i = 0; i < kSubmitters; ++i) {
      std::istringstream lines(ScratchDir::read(path("loop" + std::to_string(i) + ".out")));
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind(opening, 0) != 0 || line.find("\" has been submitted.") == std::string::npos) continue;
        ids.insert(line.substr(opening.size(), line.find('"', opening.size()) - opening.size()));
      }
    }
    return ids;
  };
  ASSERT_TRUE(eventually([&] { return answered().size() >= 40; }, kLong)) << log("SchedLog");
  ASSERT_GT(kill_and_await_restart("Qmill_schedd"), 0);
  for (TestProcess& loop : loops) EXPECT_NE(loop.wait(180000), -1) << "a submission loop did not end";
  ASSERT_TRUE(wait_ready());
  const std::set<std::string> acknowledged = answered();
  ASSERT_GE(acknowledged.size(), 40u);

  // The queue first, then the history: a job retired between the two is in the second.
  std::set<std::string> kept;
  for (const std::string& id : schedd_jobs()) kept.insert(id);
  ASSERT_EQ(kept.count("?"), 0u) << "the schedd did not answer";
  Ran history = run({QM_SCHEDD_TEST_CLIENT, "--munge-socket", munge_.socket(), "--port",
                     std::to_string(port("SCHEDD_STREAM_PORT")), "--query", "--code", "201"});
  ASSERT_EQ(history.code(), 0) << history.all();
  std::istringstream lines(history.out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> words = e2e::words_of(line);
    if (words.size() < 2 || words[0] != "step") continue;
    kept.insert(words[1].substr(0, words[1].rfind('.')));
  }
  std::vector<std::string> lost;
  for (const std::string& id : acknowledged) {
    if (kept.count(id) == 0) lost.push_back(id);
  }
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << acknowledged.size() << " answered jobs are lost, the first "
                            << (lost.empty() ? "" : lost.front()) << "\n" << log("SchedLog");
}

// The central manager killed while a job runs and another is held: the new one learns both from
// the schedd again and both go their way.
void RestartRoad::central_manager_restart() {
  std::string running, held;
  ASSERT_TRUE(running_and_held(running, held));
  const int resyncs = count_of(log("NegotiatorLog"), "Sent SEND_ALL_JOBS");

  ASSERT_GT(kill_and_await_restart("Qmill_negotiator"), 0);
  // The new central manager learns the jobs from the schedd again.
  EXPECT_TRUE(wait_log("NegotiatorLog", "Sent SEND_ALL_JOBS", resyncs + 1));
  ASSERT_TRUE(wait_ready());
  EXPECT_TRUE(lists(running, "R"));
  EXPECT_TRUE(lists(held, "H"));

  // Both jobs still go their way.
  both_run_to_the_end(running, held);
}

TEST_F(RestartRoad, CentralManagerKilledGetsTheQueuedJobsAgain) { central_manager_restart(); }

class BackfillRestartRoad : public RestartRoad {
 protected:
  void SetUp() override {
    use_scheduler("BACKFILL");
    RestartRoad::SetUp();
  }
};

TEST_F(BackfillRestartRoad, CentralManagerKilledGetsTheQueuedJobsAgain) { central_manager_restart(); }

// --- The crash table: kill -9 of the start daemon, the master starting it again --------------

class StartDaemonCrash : public RestartRoad {
 protected:
  void SetUp() override {
    starters_ = 10;
    RestartRoad::SetUp();
  }
};

// Ten steps of `sleep 5` killed under their start daemon: the restarted one takes each over from
// its status file, and each job runs once and sends one final status.
TEST_F(StartDaemonCrash, TenRunningStepsEachRunOnceAndSendOneFinalStatus) {
  std::vector<std::string> names, ids;
  for (int i = 0; i < 10; ++i) {
    names.push_back("c" + std::to_string(i));
    ids.push_back(sleeping_job(names.back(), 5));
    ASSERT_FALSE(ids.back().empty());
  }
  for (const std::string& name : names) {
    ASSERT_TRUE(eventually([&] { return started(name); }, kLong)) << name << "\n" << log("StartLog");
  }
  // The steps still running at the kill are the ones the new daemon takes over.
  int running = 0;
  for (const std::string& name : names) running += access((work_ + "/" + name + ".done").c_str(), F_OK) != 0;
  std::cout << running << " of the ten steps run at the kill" << std::endl;
  ASSERT_GT(running, 0) << "every step ended before the kill";
  allow_obituaries(2);
  ASSERT_TRUE(restart_killed_start_daemon("the kill"));
  EXPECT_TRUE(wait_log("StartLog", "QMILL_STARTD STARTING UP", 2));
  ASSERT_TRUE(wait_ready());

  for (const std::string& name : names) EXPECT_TRUE(done(name));
  ASSERT_TRUE(resend_waiting_reports(names, ids));
  each_ended_once(names, ids, "");
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(final_statuses(ids[i], Status::COMPLETED), 1) << names[i] << "\n" << log("SchedLog");
  }
}

// --- Kills at seeded moments ----------------------------------------------------------------

class SeededKills : public RestartRoad {
 protected:
  void SetUp() override {
    starters_ = 20;
    RestartRoad::SetUp();
  }
};

// The seed is printed; QM_KILL_SEED replays a run.
TEST_F(SeededKills, TwentyStepsThroughThreeKillsOfTheStartDaemonEachRunOnce) {
  const char* given = std::getenv("QM_KILL_SEED");
  const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : std::random_device()();
  std::cout << "kill seed " << seed << std::endl;
  RecordProperty("kill_seed", std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> gap_ms(1000, 6000);

  std::vector<std::string> names, ids;
  for (int i = 0; i < 20; ++i) {
    names.push_back("k" + std::to_string(i));
    ids.push_back(sleeping_job(names.back(), 8));
    ASSERT_FALSE(ids.back().empty());
  }
  allow_obituaries(4);
  for (int kill_number = 0; kill_number < 3; ++kill_number) {
    // The moment of the kill is what the seed chooses, not a wait for something.
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms(random)));
    ASSERT_TRUE(restart_killed_start_daemon("kill " + std::to_string(kill_number))) << "seed " << seed;
  }
  EXPECT_TRUE(wait_log("MasterLog", "died due to signal", 3));
  ASSERT_TRUE(wait_ready());

  // Every job ends; the final reports not forwarded before a kill wait in the terminated directory.
  for (const std::string& name : names) EXPECT_TRUE(done(name)) << "seed " << seed;
  ASSERT_TRUE(resend_waiting_reports(names, ids)) << "seed " << seed;
  each_ended_once(names, ids, " (seed " + std::to_string(seed) + ")");
}

// --- The start daemon's usage of a step -------------------------------------------

class StartdUsageRoad : public RestartRoad {
 protected:
  void SetUp() override {
    // The limit sweep every second; the usage is measured (A_DETAIL), but totals go to the schedd
    // only at the default interval.
    extra_["JOB_LIMIT_POLICY"] = "1";
    extra_["ACCT"] = "A_ON A_DETAIL";
    RestartRoad::SetUp();
  }

  // The id of the job's step 0 as the start daemon logs it.
  static std::string step_of(const std::string& job_id) { return job_id + ".0"; }

  // A job "busy" of nobody's with the keyword lines and the script: its id.
  std::string busy_job(const std::string& keywords, const std::string& script) {
    std::string text = "#!/bin/sh\n# @ job_name = busy\n# @ initialdir = " + work_ +
                       "\n# @ output = busy.out\n# @ error = busy.err\n" + keywords + "# @ queue\n" + script;
    Ran ran;
    std::string id = submit(write_job("busy.cmd", text), ran, "nobody");
    EXPECT_FALSE(id.empty()) << ran.all();
    return id;
  }

  // An order to the schedd as the central manager (this machine) sends it: what the sender
  // printed ("answer <n>").
  std::string central_manager_order(std::vector<std::string> arguments) const {
    std::vector<std::string> argv = {QM_CONTROL_SENDER, "--munge-socket", munge_.socket(), "--port",
                                     std::to_string(port("SCHEDD_STREAM_PORT")), "--kind", "3", "--reply", "1"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string out = run(argv).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

TEST_F(StartdUsageRoad, JobCpuLimitEndsTheBusyLoopRemoved) {
  std::string id = busy_job("# @ job_cpu_limit = 3\n", "while :; do :; done\n");
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(wait_log("StartLog", "exceeded the task cpu hard limit of 3", 1, kLong));
  EXPECT_TRUE(wait_job_gone(id)) << log("StartLog");
  int state = -1;
  EXPECT_TRUE(eventually([&] { return (state = history_state(id)) == Step::REMOVED; }, kLong))
      << "state " << state << "\n" << log("SchedLog");
}

TEST_F(StartdUsageRoad, CaptureCollectsTheUsageOfARunningStep) {
  std::string id = gated_job("running");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] { return started("running"); }, kLong)) << log("StartLog");
  ASSERT_TRUE(lists(id, "R"));
  size_t before = log("StartLog").size();
  Ran captured = tool("qmctl", {"capture", "nightly"});
  EXPECT_EQ(captured.code(), 0) << captured.all();
  // The collection the accounting event (61) made, between its start and its end in the log.
  std::string collected = "STARTD: collecting job usage for " + step_of(id);
  EXPECT_TRUE(eventually([&] {
    std::string text = log("StartLog");
    size_t opened = text.find("Transaction 61 starting.", before);
    size_t ended = opened == std::string::npos ? opened : text.find("Transaction 61 ended", opened);
    return ended != std::string::npos && text.find(collected, opened) < ended;
  }, kLong)) << log("StartLog").substr(before);
  let_finish("running");
  EXPECT_TRUE(finished("running"));
  EXPECT_TRUE(wait_job_gone(id));
  EXPECT_TRUE(ran_once("running"));
}

// Accounting totals every two seconds: each writes the running steps' usage files.
class PeriodicTotalsRoad : public StartdUsageRoad {
 protected:
  void SetUp() override {
    extra_["JOB_ACCT_Q_POLICY"] = "2";
    StartdUsageRoad::SetUp();
  }
};

// The central manager's preemption and resume orders (95, 96) to the schedd, which forwards them
// to the start daemon: the step's usage file holds both events, each with the usage measured.
TEST_F(PeriodicTotalsRoad, PreemptionAndResumeStandInTheRunningStepsUsageFile) {
  std::string id = busy_job("", "echo $$ >> busy.started\nwhile [ ! -e busy.go ]; do :; done\necho busy finished\n");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] { return started("busy"); }, kLong)) << log("StartLog");
  ASSERT_TRUE(lists(id, "R"));
  const std::string step = step_of(id);
  UsageFile file(string(path("execute").c_str()), string(step.c_str()));
  auto events = [&] {
    std::vector<EventUsage> found;
    DispatchUsage usage;
    if (file.fileRead(usage) == 0) {
      for (int i = 0; i < usage.events.size(); ++i) found.push_back(usage.events[i]);
    }
    return found;
  };
  auto texts = [&] {
    std::string joined;
    for (const EventUsage& event : events()) joined += std::string(event.text.chars()) + " ";
    return joined;
  };

  EXPECT_EQ(central_manager_order({"--code", "95", "--string", step, "--string", ""}), "answer 1");
  std::string seen;
  EXPECT_TRUE(eventually([&] { return (seen = texts()) == "started preempt_start "; }, kLong))
      << seen << "\n" << log("StartLog");
  EXPECT_EQ(central_manager_order({"--code", "96", "--string", step}), "answer 1");
  EXPECT_TRUE(eventually([&] { return (seen = texts()) == "started preempt_start preempt_end "; }, kLong))
      << seen << "\n" << log("StartLog");
  std::vector<EventUsage> found = events();
  ASSERT_EQ(found.size(), 3u);
  for (size_t i = 1; i < found.size(); ++i) {
    const RusageBlock& used = found[i].step;
    EXPECT_GT(used.utime_sec + used.utime_usec + used.stime_sec + used.stime_usec, 0) << found[i].text.chars();
  }

  let_finish("busy");
  EXPECT_TRUE(eventually([&] { return ScratchDir::read(work_ + "/busy.out") == "busy finished\n"; }, kLong))
      << log("StartLog");
  EXPECT_TRUE(wait_job_gone(id));
  EXPECT_TRUE(ran_once("busy"));
  int state = -1;
  EXPECT_TRUE(eventually([&] { return (state = history_state(id)) == Step::COMPLETED; }, kLong))
      << "state " << state << "\n" << log("SchedLog");
}

}  // namespace
