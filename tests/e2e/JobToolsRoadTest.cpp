// The job tools on the road of a job, each case on its own scratch cluster and under the default
// scheduler and BACKFILL: a running job that qmcancel removes (its processes end, the schedd's
// history and the central manager's log show the removal), and a waiting job that qmhold holds and
// releases and qmprio reprioritises before it starts, as qmq shows, and that then runs. Under
// BACKFILL alone: a job without a wall-clock limit refused at intake, a user's task limit that
// keeps a step from starting, the books balanced once every job ended, and parallel steps placed
// by packing, by blocking and by task geometry on the machine's four starters.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ClusterWorld.h"
#include "TextCount.h"
#include "Waiting.h"
#include "qm/Step.h"

namespace {

using e2e::Ran;

constexpr auto kLong = std::chrono::seconds(120);
// Harmless under the default scheduler; BACKFILL refuses a step without one at intake.
constexpr const char* kLimit = "# @ wall_clock_limit = 00:10:00\n";

// A process of a job, known by its pid and its start time (so that a pid used again by another
// process is not taken for it).
struct JobProcess {
  pid_t pid = 0;
  std::string started;
};

// The start time of the process, empty when it is gone or a zombie (a job's orphans end as
// children of the test process, which reaps them only now and then).
std::string start_time_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return "";
  size_t name_end = text.rfind(')');
  if (name_end == std::string::npos || name_end + 2 > text.size()) return "";
  std::istringstream fields(text.substr(name_end + 2));
  std::string field, state;
  fields >> state;
  if (state == "Z") return "";
  // starttime is the 19th field after the state.
  for (int i = 0; i < 19 && fields >> field; ++i) {
  }
  return field;
}

bool alive(const JobProcess& process) {
  std::string started = start_time_of(process.pid);
  return !started.empty() && started == process.started;
}

class JobToolsWorld : public e2e::ClusterWorld {
 protected:
  void SetUp() override {
    // One starter: a blocking job's step is enough to keep another job waiting.
    starters_ = tool_starters_;
    extra_["NEGOTIATOR_DEBUG"] = negotiator_debug_;
    e2e::ClusterWorld::SetUp();
    if (HasFatalFailure()) return;
    // The jobs run as nobody in a directory of nobody's.
    work_ = users_directory("work", "nobody");
    ASSERT_FALSE(work_.empty());
  }

  // A job command file whose steps (one, or as many as asked) each start a long sleep, write the
  // shell's and the sleep's pid into <work>/<name>.<shell's pid>.pids and wait. A stubborn job's
  // processes ignore SIGTERM.
  std::string long_job(const std::string& name, int steps = 1, bool stubborn = false) {
    std::string text = "#!/bin/sh\n# @ job_name = " + name + "\n# @ initialdir = " + work_ + "\n" + kLimit;
    for (int i = 0; i < steps; ++i) text += "# @ queue\n";
    if (stubborn) text += "trap '' TERM\n";
    text += "/bin/sleep 3600 &\necho $$ $! > " + work_ + "/" + name + ".$$.pids\nwait\n";
    return write_job(name + ".cmd", text);
  }
  // A job command file whose one step writes a line into <work>/<name>.out; keywords go before
  // its queue line (the wall-clock limit BACKFILL requires unless limited is false).
  std::string short_job(const std::string& name, const std::string& keywords = "", bool limited = true) {
    return write_job(name + ".cmd", "#!/bin/sh\n# @ job_name = " + name + "\n# @ initialdir = " + work_ +
                                        "\n# @ output = " + name + ".out\n" + (limited ? kLimit : "") + keywords +
                                        "# @ queue\necho " + name + " ran\n");
  }
  std::string submit_as_nobody(const std::string& file) {
    Ran ran;
    std::string id = submit(file, ran, "nobody");
    EXPECT_FALSE(id.empty()) << ran.all();
    return id;
  }

  // The processes the job's steps wrote (shell and sleep of each), once every step has written
  // them; each still runs.
  std::vector<JobProcess> job_processes(const std::string& name, size_t steps) {
    std::vector<JobProcess> processes;
    eventually(
        [&] {
          processes.clear();
          std::string listing = run({"/bin/sh", "-c", "cat " + work_ + "/" + name + ".*.pids"}).out;
          std::istringstream words(listing);
          for (pid_t pid; words >> pid;) processes.push_back({pid, start_time_of(pid)});
          if (processes.size() != 2 * steps) return false;
          for (const JobProcess& process : processes) {
            if (process.started.empty()) return false;
          }
          return true;
        },
        kLong);
    return processes;
  }

  // The step's id as qmq lists it ("<host>.<job>.<step>", the host without its domain).
  static std::string listed_id(const std::string& job_id, int step = 0) {
    size_t dot = job_id.find('.');
    size_t last = job_id.rfind('.');
    return job_id.substr(0, dot) + job_id.substr(last) + "." + std::to_string(step);
  }
  // The step's line in qmq's listing: its state and priority columns; "gone" when not listed.
  std::string state_of(const std::string& job_id, std::string* priority = nullptr) {
    for (const e2e::ListedStep& step : listed_steps()) {
      if (step.id != listed_id(job_id)) continue;
      if (priority != nullptr) {
        std::istringstream words(step.line);
        std::string id, owner, date, time, state;
        words >> id >> owner >> date >> time >> state >> *priority;
      }
      return step.state;
    }
    return "gone";
  }
  ::testing::AssertionResult shows(const std::string& job_id, const std::string& state) {
    std::string last;
    if (eventually([&] { return (last = state_of(job_id)) == state; }, kLong)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << listed_id(job_id) << " shows " << last << ", not " << state << "\n"
                                         << tool("qmq", {}).out;
  }

  // Whether the central manager logged a state change of the step ("<id> state change ...") that
  // holds the part, waiting for it.
  ::testing::AssertionResult changed_state(const std::string& step_id, const std::string& part) {
    const std::string opening = step_id + " state change ";
    bool found = eventually(
        [&] {
          std::istringstream lines(log("NegotiatorLog"));
          for (std::string line; std::getline(lines, line);) {
            if (line.find(opening) != std::string::npos && line.find(part) != std::string::npos) return true;
          }
          return false;
        },
        kLong);
    if (found) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no \"" << opening << "...\" line with \"" << part
                                         << "\" in NegotiatorLog:\n" << log("NegotiatorLog");
  }

  // The schedd's history (201) as the user asks for it: the client's lines.
  std::string history_of(const std::string& user) {
    return run({QM_SCHEDD_TEST_CLIENT, "--munge-socket", munge_.socket(), "--port",
                std::to_string(port("SCHEDD_STREAM_PORT")), "--as-user", user, "--query", "--code", "201"})
        .out;
  }

  // The administrator's daemon-information request with flag 0x80 (the dumps of the backfill
  // books into the central manager's log).
  e2e::Ran dump_books() {
    return run({QM_CM_TEST_CLIENT, "--munge-socket", munge_.socket(), "--port",
                std::to_string(port("NEGOTIATOR_STREAM_PORT")), "--query", "--code", "82", "--flags", "0x80",
                "--reply", "none"});
  }

  std::string work_;
  int tool_starters_ = 1;
  std::string negotiator_debug_ = "D_FULLDEBUG D_NEGOTIATE";
};

// The job tools under a scheduler type.
class JobToolsRoad : public JobToolsWorld, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    use_scheduler(GetParam());
    JobToolsWorld::SetUp();
  }
};

// A job that ignores SIGTERM is ended as surely as one that does not.
TEST_P(JobToolsRoad, CancelEndsARunningJobAndItsHistoryShowsItRemoved) {
  for (bool stubborn : {false, true}) {
    SCOPED_TRACE(stubborn ? "a job that ignores SIGTERM" : "a plain job");
    const std::string name = stubborn ? "stubborn" : "plain";
    std::string id = submit_as_nobody(long_job(name, 1, stubborn));
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(shows(id, "R"));
    std::vector<JobProcess> processes = job_processes(name, 1);
    ASSERT_EQ(processes.size(), 2u) << log("StartLog");

    Ran cancel = tool("qmcancel", {id}, "nobody");
    EXPECT_EQ(cancel.out, "qmcancel: Cancel command has been sent to the central manager.\n") << cancel.all();
    EXPECT_EQ(cancel.code(), 0) << cancel.all();

    EXPECT_TRUE(wait_job_gone(id));
    for (const JobProcess& process : processes) {
      EXPECT_TRUE(eventually([&] { return !alive(process); }, kLong)) << "job process " << process.pid;
    }

    // The owner's history holds the step Removed.
    const std::string removed = "step " + id + ".0 state=" + std::to_string(Step::REMOVED) + " ";
    std::string history;
    EXPECT_TRUE(eventually([&] { return (history = history_of("nobody")).find(removed) != std::string::npos; }, kLong))
        << history << log("SchedLog");
    // The central manager took the step through Removed to Canceled.
    EXPECT_TRUE(changed_state(id + ".0", "->Removed(new)"));
    EXPECT_TRUE(changed_state(id + ".0", "Removed(cur)->Canceled(new)"));
  }
}

TEST_P(JobToolsRoad, HoldReleaseAndPriorityOfAWaitingJobThenItRuns) {
  // Every starter of the machine is taken by a step of the blocking job, so the job under test
  // waits until the blocking job is cancelled.
  std::string blocker = submit_as_nobody(long_job("blocker", starters_));
  ASSERT_FALSE(blocker.empty());
  ASSERT_EQ(job_processes("blocker", starters_).size(), 2u * starters_) << log("StartLog");

  std::string id = submit_as_nobody(short_job("waiting"));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(shows(id, "I"));

  Ran hold = tool("qmhold", {id}, "nobody");
  EXPECT_EQ(hold.out, "qmhold: Hold command has been sent to the central manager.\n") << hold.all();
  EXPECT_EQ(hold.code(), 0) << hold.all();
  EXPECT_TRUE(shows(id, "H"));
  Ran release = tool("qmhold", {"-r", id}, "nobody");
  EXPECT_EQ(release.out, "qmhold: Hold command has been sent to the central manager.\n") << release.all();
  EXPECT_EQ(release.code(), 0) << release.all();
  EXPECT_TRUE(shows(id, "I"));

  std::string priority;
  ASSERT_EQ(state_of(id, &priority), "I");
  EXPECT_EQ(priority, "50");
  Ran prio = tool("qmprio", {"-p", "70", id}, "nobody");
  EXPECT_EQ(prio.out, "qmprio: Priority command has been sent to the central manager.\n") << prio.all();
  EXPECT_EQ(prio.code(), 0) << prio.all();
  EXPECT_TRUE(eventually([&] { return state_of(id, &priority) == "I" && priority == "70"; }, kLong)) << priority;

  // Released, the job runs once a starter is free.
  EXPECT_EQ(tool("qmcancel", {blocker}, "nobody").code(), 0);
  EXPECT_TRUE(wait_job_gone(id));
  EXPECT_TRUE(eventually([&] { return ScratchDir::read(work_ + "/waiting.out") == "waiting ran\n"; }, kLong))
      << log("StartLog");
  EXPECT_TRUE(wait_job_gone(blocker));
}

INSTANTIATE_TEST_SUITE_P(Schedulers, JobToolsRoad, ::testing::Values("QM_DEFAULT", "BACKFILL"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// BACKFILL with four starters and a task limit of two for nobody.
class BackfillRoad : public JobToolsWorld {
 protected:
  void SetUp() override {
    use_scheduler("BACKFILL");
    admin_extra_ = "[user nobody]\nmax_total_tasks = 2\n";
    tool_starters_ = 4;
    JobToolsWorld::SetUp();
  }

  // The central manager's name of the job's step: "<schedd host>.<job>.<step>".
  static std::string cm_step(const std::string& job_id) { return job_id + ".0"; }

};

// A job without a wall-clock limit is refused at intake: it leaves the queue, and the schedd's
// history holds its step Not Run.
TEST_F(BackfillRoad, AJobWithoutAWallClockLimitIsRefusedAtIntake) {
  std::string id = submit_as_nobody(short_job("unlimited", "", false));
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(wait_log("NegotiatorLog", "Step " + cm_step(id) +
                                            " cannot be scheduled because of the following reasons: Wall_clock_limit "
                                            "not specified, but is required when using Backfill scheduler."));
  EXPECT_TRUE(wait_job_gone(id));
  const std::string not_run = "step " + id + ".0 state=" + std::to_string(Step::NOTRUN) + " ";
  std::string history;
  EXPECT_TRUE(eventually([&] { return (history = history_of("nobody")).find(not_run) != std::string::npos; }, kLong))
      << history << log("SchedLog");
}

// Over nobody's task limit a three-task step never gets a start order; a two-task step starts and
// ends. Once every job ended the books hold nothing virtual: every (r,v0,v1) line of the inventory
// has r equal to v0, and the analysis finds no mismatch.
TEST_F(BackfillRoad, AUsersTaskLimitKeepsABiggerStepWaitingAndTheBooksEndBalanced) {
  const std::string parallel = "# @ job_type = parallel\n# @ node = 1\n";
  std::string big = submit_as_nobody(short_job("three", parallel + "# @ tasks_per_node = 3\n"));
  ASSERT_FALSE(big.empty());
  EXPECT_TRUE(wait_log("NegotiatorLog", "check_max_limit: user nobody requesting minimum 3. max_total_tasks=2, current=0."));
  std::string small = submit_as_nobody(short_job("two", parallel + "# @ tasks_per_node = 2\n"));
  ASSERT_FALSE(small.empty());
  EXPECT_TRUE(wait_job_gone(small));
  EXPECT_TRUE(eventually([&] { return ScratchDir::read(work_ + "/two.out").find("two ran") != std::string::npos; },
                         kLong))
      << log("StartLog");
  EXPECT_EQ(count_of(log("NegotiatorLog"), "Step " + cm_step(big) + " can start"), 0);
  EXPECT_EQ(state_of(big), "I");
  EXPECT_EQ(tool("qmcancel", {big}, "nobody").code(), 0);
  ASSERT_TRUE(wait_job_gone(big));

  e2e::Ran dumped = dump_books();
  EXPECT_EQ(dumped.code(), 0) << dumped.all();
  ASSERT_TRUE(wait_log("NegotiatorLog", "BF PR: inventory, START"));
  ASSERT_TRUE(wait_log("NegotiatorLog", "BF PR: inventory, TIME"));
  const std::string negotiator = log("NegotiatorLog");
  EXPECT_EQ(count_of(negotiator, "BF PR: Analysis for machine " + host()), 1) << negotiator;
  EXPECT_EQ(count_of(negotiator, "BF PR: ERROR!!!"), 0);
  int triples = 0;
  std::istringstream lines(negotiator);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("(r,v0,v1)");
    if (at == std::string::npos) continue;
    const size_t equals = line.find('=', at);
    int real = 0, space0 = 0, space1 = 0;
    ASSERT_EQ(sscanf(line.c_str() + equals + 1, " %d, %d, %d", &real, &space0, &space1), 3) << line;
    EXPECT_EQ(real, space0) << line;
    ++triples;
  }
  EXPECT_GT(triples, 0);
}

// BACKFILL with the machine's four starters, the placement lines logged.
class TaskPlacementRoad : public JobToolsWorld {
 protected:
  void SetUp() override {
    use_scheduler("BACKFILL");
    tool_starters_ = 4;
    negotiator_debug_ = "D_NEGOTIATE D_RESERVATION";
    JobToolsWorld::SetUp();
  }

  // A parallel job with the keywords whose one step writes "<name> ran" into <work>/<name>.out once
  // the gate file <work>/<name>.go exists.
  std::string parallel_job(const std::string& name, const std::string& keywords) {
    return submit_as_nobody(write_job(
        name + ".cmd", "#!/bin/sh\n# @ job_name = " + name + "\n# @ job_type = parallel\n# @ initialdir = " + work_ +
                           "\n# @ output = " + name + ".out\n" + kLimit + keywords + "# @ queue\nwhile [ ! -e " + work_ +
                           "/" + name + ".go ]; do sleep 0.1; done\necho " + name + " ran\n"));
  }
  // Opens the job's gate and waits until it ran and left the queue.
  ::testing::AssertionResult runs_to_the_end(const std::string& name, const std::string& id) {
    write_job(name + ".go.tmp", "");
    if (rename(path(name + ".go.tmp").c_str(), (work_ + "/" + name + ".go").c_str()) != 0) {
      return ::testing::AssertionFailure() << "no gate";
    }
    if (!wait_job_gone(id)) return ::testing::AssertionFailure() << id << " did not leave the queue";
    if (!eventually([&] { return ScratchDir::read(work_ + "/" + name + ".out").find(name + " ran") != std::string::npos; },
                    kLong)) {
      return ::testing::AssertionFailure() << "no output\n" << log("StartLog");
    }
    return ::testing::AssertionSuccess();
  }
};

TEST_F(TaskPlacementRoad, PackingPlacesFourTasksOnTheMachinesFourFreeSlots) {
  const std::string id = parallel_job("packed", "# @ total_tasks = 4\n# @ blocking = unlimited\n");
  ASSERT_FALSE(id.empty());
  const std::string step = id + ".0";
  EXPECT_TRUE(wait_log("NegotiatorLog", "AR: schedule_by_packing: Machine " + host() + " ["));
  EXPECT_TRUE(wait_log("NegotiatorLog", "] has 4 free task slots"));
  EXPECT_TRUE(wait_log("NegotiatorLog", "schedule_by_packing: Step " + step + " can start"));
  ASSERT_TRUE(shows(id, "R"));
  e2e::Ran dumped = dump_books();
  EXPECT_EQ(dumped.code(), 0) << dumped.all();
  EXPECT_TRUE(wait_log("NegotiatorLog", "tasks_running   (r,v0,v1) =  4,")) << log("NegotiatorLog");
  EXPECT_TRUE(runs_to_the_end("packed", id));
}

// Four tasks in blocks of three on the one machine: the remainder block first, then one block.
TEST_F(TaskPlacementRoad, BlockingPlacesTheStepOnTheMachineAndItRuns) {
  const std::string id = parallel_job("blocked", "# @ total_tasks = 4\n# @ blocking = 3\n");
  ASSERT_FALSE(id.empty());
  const std::string step = id + ".0";
  EXPECT_TRUE(wait_log("NegotiatorLog", "schedule_by_blocking: Step " + step + " has blocking factor = 3, tasks = 4, remainder=1"));
  EXPECT_TRUE(wait_log("NegotiatorLog", "schedule_by_blocking : Assigning remainder block of 1 tasks to machine " + host() + ", index = "));
  EXPECT_TRUE(wait_log("NegotiatorLog", "schedule_by_blocking: First block assignment of 4 tasks of Step " + step + " to machine " + host()));
  EXPECT_TRUE(wait_log("NegotiatorLog", "schedule_by_blocking: Step " + step + " can start"));
  EXPECT_TRUE(runs_to_the_end("blocked", id));
}

TEST_F(TaskPlacementRoad, ATaskGeometryGroupRunsOnTheMachine) {
  const std::string id = parallel_job("grouped", "# @ task_geometry = {(0,1)}\n");
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(wait_log("NegotiatorLog", "schedule_by_task_geometry:Step " + id + ".0 is looking at Machine " + host()));
  EXPECT_TRUE(runs_to_the_end("grouped", id));
}

}  // namespace
