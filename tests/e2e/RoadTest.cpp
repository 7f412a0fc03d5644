// The road of a job through a whole cluster: qmsubmit to the schedd, the central manager's queues
// and negotiation pass, the start order to the schedd and on to the start daemon, the starter that
// runs the job, and the step's status back along the same road until the job leaves the queue;
// under the default scheduler and under BACKFILL.
#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ClusterWorld.h"
#include "TextCount.h"
#include "Waiting.h"

namespace {

using e2e::ClusterWorld;
using e2e::ListedStep;
using e2e::Ran;

// A job's program: waits until the gate file of its fourth argument exists (when one is given),
// appends "<step name> ran on <host> at <time>" to the file of its first argument and prints
// "<step name> done" on its standard output; exits with its second argument.
const char kStepProgram[] =
    "#!/bin/sh\n"
    "while [ -n \"$4\" ] && [ ! -e \"$4\" ]; do sleep 0.1; done\n"
    "echo \"$3 ran on $(uname -n) at $(date +%s.%N)\" >> \"$1\"\n"
    "echo \"$3 done\"\n"
    "exit \"$2\"\n";

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

class RoadWorld : public ClusterWorld {
 protected:
  void SetUp() override {
    ClusterWorld::SetUp();
    if (HasFatalFailure()) return;
    program_ = write_job("step.sh", kStepProgram);
    ASSERT_EQ(chmod(program_.c_str(), 0755), 0);
  }

  // The directives of one step that runs the step program with these arguments (with the
  // wall-clock limit BACKFILL requires).
  std::string step(const std::string& name, int exit_code, const std::string& extra = "",
                   const std::string& gate = "") const {
    return "# @ step_name = " + name + "\n# @ wall_clock_limit = 00:10:00\n" + extra + "# @ executable = " + program_ +
           "\n"
           "# @ arguments = " +
           path("ran.txt") + " " + std::to_string(exit_code) + " " + name + (gate.empty() ? "" : " " + gate) +
           "\n"
           "# @ output = " +
           path(name + ".$(jobid).$(stepid).out") +
           "\n"
           "# @ error = " +
           path(name + ".$(jobid).$(stepid).err") + "\n# @ queue\n";
  }

  // The states of a step in the central manager, in order, as its log names the changes
  // ("<step> state change <old>(old)-><cur>(cur)-><new>(new)"): the first change's current
  // state, then every new one.
  std::string states_of(const std::string& step_id) const {
    std::vector<std::string> states;
    const std::string text = log("NegotiatorLog");
    const std::string opening = step_id + " state change ";
    for (size_t at = text.find(opening); at != std::string::npos; at = text.find(opening, at + 1)) {
      size_t line_end = text.find('\n', at);
      std::string line = text.substr(at + opening.size(), line_end - at - opening.size());
      size_t cur = line.find("(cur)->"), old_end = line.find("(old)->");
      if (cur == std::string::npos || old_end == std::string::npos || !line.ends_with("(new)")) continue;
      if (states.empty()) states.push_back(line.substr(old_end + 7, cur - old_end - 7));
      states.push_back(line.substr(cur + 7, line.size() - cur - 7 - 5));
    }
    return joined(states);
  }

  // The id of the job's step n as the central manager names it: "<schedd host>.<job>.<n>".
  static std::string step_id(const std::string& job_id, int n) { return job_id + "." + std::to_string(n); }

  // The entries of the execute directory other than the start daemon's own.
  std::vector<std::string> execute_entries() const {
    std::vector<std::string> entries;
    DIR* dir = opendir(path("execute").c_str());
    if (dir == nullptr) return entries;
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") entries.push_back(name);
    }
    closedir(dir);
    return entries;
  }

  std::string program_;
};

// The road under a scheduler type, with the central manager's negotiation lines logged.
class RoadTest : public RoadWorld, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    use_scheduler(GetParam());
    extra_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG D_NEGOTIATE";
    RoadWorld::SetUp();
  }
  bool backfill() const { return std::string(GetParam()) == "BACKFILL"; }
};

// 1. One step from submission to completion.
TEST_P(RoadTest, OneStepRunsToCompletion) {
  const std::string gate = path("road.go");
  std::string file = write_job("road.cmd", "#!/bin/sh\n# @ job_name = road\n" + step("road", 0, "", gate));
  Ran submitted;
  std::string job = submit(file, submitted);
  ASSERT_FALSE(job.empty()) << submitted.all();
  EXPECT_EQ(submitted.out, "qmsubmit: The job \"" + job + "\" has been submitted.\n");

  // qmq shows the step on its way, then running here; it waits for the gate until the test has
  // seen that.
  const std::string listed_id = host() + job.substr(job.rfind('.')) + ".0";
  std::string seen;
  auto state_is = [&](std::initializer_list<const char*> states) {
    for (const ListedStep& s : listed_steps()) {
      if (s.id != listed_id) continue;
      seen = s.line;
      for (const char* state : states) {
        if (s.state == state) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(eventually([&] { return state_is({"I", "P", "ST", "R"}); }, std::chrono::seconds(60))) << seen;
  EXPECT_TRUE(eventually([&] { return state_is({"R"}); }, std::chrono::seconds(120))) << seen;
  EXPECT_NE(seen.find(host(), listed_id.size()), std::string::npos) << "running on this machine: " << seen;
  write_job("road.go", "");

  ASSERT_TRUE(wait_job_gone(job));
  const std::string number = job.substr(job.rfind('.') + 1);
  EXPECT_EQ(ScratchDir::read(path("road." + number + ".0.out")), "road done\n");
  EXPECT_EQ(ScratchDir::read(path("road." + number + ".0.err")), "");
  EXPECT_EQ(count_of(ScratchDir::read(path("ran.txt")), "road ran on "), 1);

  // Completed, and then the central manager's own end of the step.
  EXPECT_EQ(states_of(step_id(job, 0)), "Idle Pending Starting Running Completed Terminated")
      << log("NegotiatorLog");
  if (backfill()) {
    const std::string negotiator = log("NegotiatorLog");
    EXPECT_EQ(count_of(negotiator, "The BACKFILL scheduler will be used, the bitmap is currently 32 bit long .\n"), 1);
    EXPECT_GE(count_of(negotiator, "Enter Hard::do_dispatching\n"), 1);
    // Each pass reports its time (one may be under way as the log is read).
    EXPECT_GE(count_of(negotiator, "Do_hard_dispatching_time = "), count_of(negotiator, "Enter Hard::do_dispatching\n") - 1);
    EXPECT_EQ(count_of(negotiator, "Step " + step_id(job, 0) + " can start\n"), 1);
    EXPECT_EQ(count_of(negotiator, "BF PR: addStartingCMStep(" + step_id(job, 0) + ")\n"), 1);
  }

  // The start daemon leaves nothing of the step in its execute directory: the step's directory is
  // removed and its status files are moved to terminated/.
  std::vector<std::string> left;
  EXPECT_TRUE(eventually([&] { return (left = execute_entries()) == std::vector<std::string>{"terminated"}; }))
      << joined(left);
}

// 2. Two steps, the second depending on the first's exit code: with a first step that ends 0 both
// run, in order; with one that ends 1 the second is Not Run and never starts.
TEST_P(RoadTest, SecondStepFollowsTheFirstStepsExitCode) {
  struct Case {
    int first_exit;
    const char* second_states;
  };
  const Case cases[] = {
      {0, "Idle Not Queued Idle Pending Starting Running Completed"},
      {1, "Idle Not Queued Idle Not Run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("first step exits " + std::to_string(c.first_exit));
    unlink(path("ran.txt").c_str());
    std::string file = write_job("pair.cmd", "#!/bin/sh\n# @ job_name = pair\n" + step("first", c.first_exit) +
                                                 step("second", 0, "# @ dependency = (first == 0)\n"));
    Ran submitted;
    std::string job = submit(file, submitted);
    ASSERT_FALSE(job.empty()) << submitted.all();
    EXPECT_EQ(submitted.out, "qmsubmit: The job \"" + job + "\" with 2 job steps has been submitted.\n");
    ASSERT_TRUE(wait_job_gone(job));

    const std::string number = job.substr(job.rfind('.') + 1);
    EXPECT_EQ(ScratchDir::read(path("first." + number + ".0.out")), "first done\n");
    EXPECT_TRUE(states_of(step_id(job, 0)).starts_with("Idle Pending Starting Running Completed"))
        << states_of(step_id(job, 0));
    // The second step waits (not queued) for the first, then is queued or found not runnable.
    EXPECT_TRUE(states_of(step_id(job, 1)).starts_with(c.second_states)) << states_of(step_id(job, 1));
    const std::string ran = ScratchDir::read(path("ran.txt"));
    if (c.first_exit == 0) {
      EXPECT_EQ(ScratchDir::read(path("second." + number + ".1.out")), "second done\n");
      size_t first_at = ran.find("first ran on "), second_at = ran.find("second ran on ");
      EXPECT_TRUE(first_at != std::string::npos && second_at != std::string::npos && first_at < second_at) << ran;
    } else {
      EXPECT_EQ(ran.find("second ran on "), std::string::npos) << ran;
      EXPECT_EQ(access(path("second." + number + ".1.out").c_str(), F_OK), -1);
    }
  }
}

// A machine whose class list is its own, with a class stanza of the cluster's administration
// file: a step of that class runs here (none would with the default list of No_Class alone).
class ClassListRoadTest : public RoadWorld {
 protected:
  void SetUp() override {
    classes_ = {"small", "small"};
    starters_ = 2;
    admin_extra_ = "[class small]\n";
    RoadWorld::SetUp();
  }
};

TEST_F(ClassListRoadTest, StepOfTheMachinesClassRuns) {
  EXPECT_NE(ScratchDir::read(path("Qmill_admin")).find("class = small small\n"), std::string::npos);
  std::string file = write_job("small.cmd", "#!/bin/sh\n" + step("small", 0, "# @ class = small\n"));
  Ran submitted;
  std::string job = submit(file, submitted);
  ASSERT_FALSE(job.empty()) << submitted.all();
  ASSERT_TRUE(wait_job_gone(job));
  const std::string number = job.substr(job.rfind('.') + 1);
  EXPECT_EQ(ScratchDir::read(path("small." + number + ".0.out")), "small done\n");
  EXPECT_TRUE(states_of(step_id(job, 0)).starts_with("Idle Pending Starting Running Completed"))
      << states_of(step_id(job, 0));
}

INSTANTIATE_TEST_SUITE_P(Schedulers, RoadTest, ::testing::Values("QM_DEFAULT", "BACKFILL"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
