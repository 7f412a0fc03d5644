// The gang scheduler across test hosts (HostsWorld.h). The master refuses SCHEDULER_TYPE GANG, so
// each cluster runs without masters: the central manager and the one schedd on qmh01, a start
// daemon on every host, each started as its master would. The steps are parallel steps of nobody's
// from qmsubmit, each with a wall-clock limit, run by the real starters; the negotiator's and the
// schedd's logs, the central manager's step query and qmq are the checks.
#include <signal.h>
#include <sys/wait.h>

#include <sstream>
#include <string>
#include <vector>

#include "GangHosts.h"
#include "TextCount.h"

namespace {

using e2e::Ran;
using e2e_gang::GangHosts;
using e2e_gang::kLong;

// --- The pass's locks and timing -------------------------------------------------------------------

class GangPassLocks : public GangHosts {
 protected:
  void SetUp() override {
    extra_["NEGOTIATOR_DEBUG"] = "D_NEGOTIATE D_LOCKING";
    hosts_ = hosts(2, 1);
    start_cluster();
  }
};

// Every pass logs its time; its three locks are requested serverpath, Update Queues, Gdisjsetpath
// and released Gdisjsetpath, serverpath, then the queues lock last, before the time.
TEST_F(GangPassLocks, EveryPassLogsItsTimeAndTakesItsLocksInOrder) {
  ASSERT_TRUE(logged("Do_Gang_dispatching_time = ", 3));
  const std::vector<std::string> order = {" LOCK: Requested lock for serverpath in Gang::do_dispatching",
                                          " LOCK: Update Queues lock requested for do_dispatching",
                                          " LOCK: Requesting lock for Gdisjsetpath in Gang::do_dispatching.",
                                          " LOCK: Gang Released lock for Gdisjsetpath in Gang:do_dispatching",
                                          " LOCK: Released lock for serverpath in Gang::do_dispatching",
                                          " LOCK: Queues lock was released for do_dispatching",
                                          "Do_Gang_dispatching_time = "};
  // Each pass, from its first request to its time line, holds the lines in that order.
  std::istringstream lines(negotiator());
  size_t next = 0;
  int passes = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(order[0]) != std::string::npos) {
      EXPECT_EQ(next, 0u) << "a pass began before the last one logged its time: " << line;
      next = 1;
      continue;
    }
    if (next == 0) continue;
    for (size_t i = 0; i < order.size(); ++i) {
      if (line.find(order[i]) == std::string::npos) continue;
      EXPECT_EQ(i, next) << line;
      next = i + 1;
    }
    if (next == order.size()) {
      ++passes;
      EXPECT_NE(line.find(" seconds"), std::string::npos) << line;
      next = 0;
    }
  }
  EXPECT_GE(passes, 3);
  EXPECT_EQ(count_of(negotiator(), "Do_Gang_dispatching_time = "),
            count_of(negotiator(), order[0]));
}

// --- Hosts of one starter ----------------------------------------------------------------------

class GangOneStarter : public GangHosts {
 protected:
  void SetUp() override { hosts_ = hosts(2, 1);
    start_cluster(); }
};

// A two-node step is the top dog of its domain and starts at MPL 0 on both hosts; a second one
// waits while the first runs (every starter is busy) and starts once the first has ended.
TEST_F(GangOneStarter, ATwoNodeStepStartsAndTheNextWaitsUntilItsCellsAreFree) {
  const std::string first = submit_step("first", "# @ node = 2\n# @ tasks_per_node = 1\n");
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(wait_state(first, "Running"));
  EXPECT_FALSE(lines_with("Scheduling top dog - step " + first + " in domain ").empty()) << negotiator();
  EXPECT_FALSE(lines_with("Gang: Step " + first + " can start at mpl = 0 with number of nodes = 2").empty())
      << negotiator();
  EXPECT_TRUE(wait_log("qmh01", "SchedLog", "JobStart (3) from ", 1, kLong));
  EXPECT_NE(schedd().find("step " + first + ", dispatch "), std::string::npos) << schedd();
  EXPECT_NE(qmq_line("first").find(" R "), std::string::npos) << qmq_line("first");
  const std::string machines = step(first).machines;
  EXPECT_NE(machines.find("qmh01.qmtest"), std::string::npos) << machines;
  EXPECT_NE(machines.find("qmh02.qmtest"), std::string::npos) << machines;

  const std::string second = submit_step("second", "# @ node = 2\n# @ tasks_per_node = 1\n");
  ASSERT_FALSE(second.empty());
  const int passes = count_of(negotiator(), "Do_Gang_dispatching_time = ");
  ASSERT_TRUE(logged("Do_Gang_dispatching_time = ", passes + 2));
  EXPECT_EQ(step(second).state, "Idle") << negotiator();
  EXPECT_TRUE(lines_with("Gang: Step " + second + " can start").empty()) << negotiator();

  let_finish("first");
  EXPECT_TRUE(gone("first"));
  ASSERT_TRUE(wait_state(second, "Running"));
  EXPECT_FALSE(lines_with("Gang: Step " + second + " can start at mpl = 0 with number of nodes = 2").empty())
      << negotiator();
  let_finish("second");
  EXPECT_TRUE(gone("second"));
}

// --- Blocking on two hosts of 6 starters -------------------------------------------------------

// Both hosts have 6 starters, so the placement does not hang on which host reported first: the
// remainder block goes to the first host of the candidate list, and a host of 4 starters that got
// it would have no room left for a block of 4.
class GangBlocking : public GangHosts {
 protected:
  void SetUp() override {
    hosts_ = hosts(2, 6);
    start_cluster();
  }
};

// Ten tasks in blocks of 4 need both hosts (the remainder 2 and a block on one, a block on the
// other); unlimited blocking of five tasks runs as well.
TEST_F(GangBlocking, BlocksOfFourAcrossBothHostsAndUnlimitedBlocking) {
  const std::string blocked = submit_step("blocked", "# @ total_tasks = 10\n# @ blocking = 4\n");
  ASSERT_FALSE(blocked.empty());
  ASSERT_TRUE(wait_state(blocked, "Running"));
  EXPECT_FALSE(
      lines_with("Gang::schedule_by_blocking: Step " + blocked + " has blocking factor = 4, tasks = 10, remainder=2")
          .empty())
      << negotiator();
  const std::string machines = step(blocked).machines;
  EXPECT_NE(machines.find("qmh01.qmtest"), std::string::npos) << machines;
  EXPECT_NE(machines.find("qmh02.qmtest"), std::string::npos) << machines;
  let_finish("blocked");
  EXPECT_TRUE(gone("blocked"));

  const std::string unlimited = submit_step("unlimited", "# @ total_tasks = 5\n# @ blocking = unlimited\n");
  ASSERT_FALSE(unlimited.empty());
  ASSERT_TRUE(wait_state(unlimited, "Running"));
  EXPECT_FALSE(
      lines_with("Gang::schedule_by_blocking: Step " + unlimited + " requests unlimited blocking for 5 tasks").empty())
      << negotiator();
  let_finish("unlimited");
  EXPECT_TRUE(gone("unlimited"));
}

// --- A user's max_total_tasks ---------------------------------------------------------------------

class GangUserLimit : public GangHosts {
 protected:
  void SetUp() override {
    admin_text_ = "[user nobody]\nmax_total_tasks = 2\n";
    hosts_ = hosts(3, 1);
    start_cluster();
  }
};

// Three nodes exceed nobody's two tasks: the step never starts, and the limit's line says why;
// a two-task step of the same user starts.
TEST_F(GangUserLimit, AStepOverTheUsersTotalTasksNeverStartsOneWithinItDoes) {
  const std::string big = submit_step("big", "# @ node = 3\n# @ tasks_per_node = 1\n");
  ASSERT_FALSE(big.empty());
  ASSERT_TRUE(logged("check_max_limit: user nobody requesting minimum 3. max_total_tasks=2, current=0."));
  const std::string small = submit_step("small", "# @ node = 2\n# @ tasks_per_node = 1\n");
  ASSERT_FALSE(small.empty());
  ASSERT_TRUE(wait_state(small, "Running"));
  EXPECT_EQ(step(big).state, "Idle");
  EXPECT_TRUE(lines_with("Gang: Step " + big + " can start").empty()) << negotiator();
  let_finish("small");
  EXPECT_TRUE(gone("small"));
  const int passes = count_of(negotiator(), "Do_Gang_dispatching_time = ");
  ASSERT_TRUE(logged("Do_Gang_dispatching_time = ", passes + 2));
  EXPECT_EQ(step(big).state, "Idle") << negotiator();
  EXPECT_EQ(qmq_line("big").find(" R "), std::string::npos) << qmq_line("big");
}

// --- Immediate steps (the submitter of interactive and host-list jobs) -------------------------------

// Two hosts of one starter; qmh02 takes batch work only.
class GangImmediate : public GangHosts {
 protected:
  void SetUp() override {
    admin_text_ = "[machine qmh02]\nmachine_mode = batch\n";
    hosts_ = hosts(2, 1);
    start_cluster();
  }

  // An interactive job of nobody's from tests/e2e's submitter, with the host list when one is
  // given; `after` follows the first step's queue line (a second step). Its first step's id
  // (empty when the submitter printed no job).
  std::string submit_interactive(const std::string& name, const std::string& keywords,
                                 const std::string& host_list = "", const std::string& after = "") {
    const std::string text = "#!/bin/sh\n# @ job_name = " + name + "\n# @ job_type = parallel\n# @ initialdir = " +
                             work_ + "\n# @ wall_clock_limit = 00:10:00\n" + keywords + "# @ queue\n" + after +
                             "true\n";
    std::vector<std::string> argv = {e2e::build_tree() + "/tests/e2e/qm_e2e_submit", "-i"};
    if (!host_list.empty()) argv.insert(argv.end(), {"-h", host_list});
    argv.push_back(write_job(name + ".cmd", text));
    const Ran ran = on("qmh01", argv, "nobody");
    const std::string opening = "qm_e2e_submit: The job \"";
    size_t at = ran.out.find(opening);
    EXPECT_TRUE(ran.code() == 0 && at != std::string::npos) << ran.all();
    if (ran.code() != 0 || at == std::string::npos) return "";
    at += opening.size();
    const size_t end = ran.out.find('"', at);
    if (end == std::string::npos) return "";
    jobs_[name] = ran.out.substr(at, end - at);
    return jobs_[name] + ".0";
  }

  // The text of the schedd's 65 for the step, once it came (empty when none came).
  std::string not_run_text(const std::string& id) const {
    const std::string opening = "JobNotRun (65) from ";
    const std::string step_text = ": step " + id + ", text \"";
    std::string found;
    eventually(
        [&] {
          const std::string text = schedd();
          for (size_t at = text.find(opening); at != std::string::npos; at = text.find(opening, at + 1)) {
            const size_t line_end = text.find('\n', at);
            const size_t begin = text.find(step_text, at);
            if (begin == std::string::npos || begin > line_end) continue;
            const size_t from = begin + step_text.size();
            const size_t close = text.find('"', from);
            if (close == std::string::npos) return false;
            found = text.substr(from, close - from);
            return true;
          }
          return false;
        },
        kLong);
    return found;
  }
};

// With every starter busy an immediate step is not run: the schedd gets 65 with 4083-870 and the
// step shows NR. Once the starters are free, a host list naming a machine not in the cluster gives
// 4083-860 (and no 4083-870), and an interactive step naming the batch host 4083-875.
TEST_F(GangImmediate, ImmediateStepsNotScheduledInThePassAreToldWhyAndNotRun) {
  const std::string busy = submit_step("busy", "# @ node = 2\n# @ tasks_per_node = 1\n");
  ASSERT_FALSE(busy.empty());
  ASSERT_TRUE(wait_state(busy, "Running"));

  // A held second step keeps the job in the queue once its first step is not run, so that qmq
  // still lists it.
  const std::string now =
      submit_interactive("now", "# @ node = 1\n# @ tasks_per_node = 1\n", "", "# @ hold = user\n# @ queue\n");
  ASSERT_FALSE(now.empty());
  const std::string told = not_run_text(now);
  const std::string reason = "Qmill_negotiator: 4083-870 Step " + now +
                             " was not considered to be run in this scheduling cycle due to its relatively low priority "
                             "or because there are not enough free resources.";
  ASSERT_NE(told.find(reason), std::string::npos) << told << "\n" << schedd();
  EXPECT_TRUE(logged("Sent JobNotRunCommand to schedd on " + canonical("qmh01") + " for immediate step " + now +
                     " that was not scheduled in this cycle"));
  EXPECT_TRUE(eventually([&] { return qmq_line("now").find(" NR ") != std::string::npos; }, kLong))
      << on("qmh01", {"qmq"}).out;
  EXPECT_EQ(step(busy).state, "Running");
  let_finish("busy");
  ASSERT_TRUE(gone("busy"));

  const std::string missing =
      submit_interactive("missing", "# @ node = 1\n# @ tasks_per_node = 1\n", "nosuchhost");
  ASSERT_FALSE(missing.empty());
  const std::string missing_told = not_run_text(missing);
  EXPECT_NE(missing_told.find("Qmill_negotiator: 4083-860 Machine nosuchhost in hostlist is not in the cluster when Step " + missing +
                              " is being considered."),
            std::string::npos)
      << missing_told << "\n" << schedd();
  EXPECT_EQ(missing_told.find("4083-870"), std::string::npos) << missing_told;

  const std::string batch =
      submit_interactive("batch", "# @ node = 1\n# @ tasks_per_node = 1\n", canonical("qmh02"));
  ASSERT_FALSE(batch.empty());
  const std::string batch_told = not_run_text(batch);
  EXPECT_NE(batch_told.find("Qmill_negotiator: 4083-875 Interactive step cannot run on machine " + canonical("qmh02") +
                            ", machine mode is batch."),
            std::string::npos)
      << batch_told << "\n" << schedd();
  EXPECT_EQ(batch_told.find("4083-870"), std::string::npos) << batch_told;
}

// --- NEGOTIATOR_CYCLE_TIME_LIMIT --------------------------------------------------------------------

class GangCycleLimit : public GangHosts, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    extra_["NEGOTIATOR_CYCLE_TIME_LIMIT"] = std::to_string(GetParam());
    if (GetParam() == 0) extra_["NEGOTIATOR_DEBUG"] = "D_NEGOTIATE D_FULLDEBUG";
    hosts_ = hosts(2, 1);
    start_cluster();
  }
};

// A limit of 5 is logged by every pass; with 0 the line never appears. With D_FULLDEBUG and
// D_NEGOTIATE (the 0 case) every pass writes the cluster's and each machine's inventory.
TEST_P(GangCycleLimit, TheLimitIsLoggedByEveryPassOnlyWhenSet) {
  ASSERT_TRUE(logged("Do_Gang_dispatching_time = ", 4));
  const std::string text = negotiator();
  const int passes = count_of(text, "Do_Gang_dispatching_time = ");
  const int limits = count_of(text, "NEGOTIATOR_CYCLE_TIME_LIMIT is set to ");
  if (GetParam() > 0) {
    EXPECT_EQ(count_of(text, "NEGOTIATOR_CYCLE_TIME_LIMIT is set to 5 seconds\n"), limits) << text;
    // The last pass may have logged its limit and not yet its time.
    EXPECT_GE(limits, passes) << text;
    EXPECT_LE(limits, passes + 1) << text;
  } else {
    EXPECT_EQ(limits, 0) << text;
    const int clusters = count_of(text, "CONS| Consumable Resource inventory for cluster:\n");
    EXPECT_GE(clusters, passes) << text;
    EXPECT_LE(clusters, passes + 1) << text;
    // A pass before a start daemon's first report has no machine to list: from the first
    // listing of a machine on, every pass lists it.
    for (const char* host : {"qmh01", "qmh02"}) {
      const std::string listed = "CONS| Consumable Resource inventory for machine " + canonical(host) + ": \n";
      const size_t first = text.find(listed);
      ASSERT_NE(first, std::string::npos) << text;
      const std::string since = text.substr(first);
      EXPECT_GE(count_of(since, "Do_Gang_dispatching_time = "), 2) << text;
      EXPECT_GE(count_of(since, listed), count_of(since, "Do_Gang_dispatching_time = ")) << text;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, GangCycleLimit, ::testing::Values(5, 0),
                         [](const ::testing::TestParamInfo<int>& info) { return "Limit" + std::to_string(info.param); });

// --- Recovery after the central manager is killed ---------------------------------------------------

class GangRecovery : public GangHosts {
 protected:
  void SetUp() override {
    extra_["NEGOTIATOR_DEBUG"] = "D_NEGOTIATE D_FULLDEBUG";
    hosts_ = hosts(2, 1);
    start_cluster();
  }
  pid_t negotiator_pid() const {
    for (pid_t pid : host_processes("qmh01")) {
      std::string comm;
      char state = 0;
      pid_t parent = 0;
      if (e2e::proc_stat(pid, comm, state, parent) && comm.rfind("Qmill_negotiat", 0) == 0) return pid;
    }
    return -1;
  }
};

// A two-host step runs; the negotiator is killed and started again: the schedd's jobs come back,
// each machine is reassigned to the step, a pass takes it off recoverypath, no second JobStart is
// sent, and the step completes.
TEST_F(GangRecovery, ARunningStepIsReassignedItsMachinesAfterTheCentralManagerIsKilled) {
  const std::string id = submit_step("kept", "# @ node = 2\n# @ tasks_per_node = 1\n");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(wait_state(id, "Running"));
  ASSERT_TRUE(wait_log("qmh01", "SchedLog", "JobStart (3) from ", 1, kLong));
  const pid_t killed = negotiator_pid();
  ASSERT_GT(killed, 0);
  ASSERT_EQ(kill(killed, SIGKILL), 0);
  // The fixture's process is the daemons' subreaper: the killed one is reaped here.
  ASSERT_TRUE(eventually([&] { return waitpid(killed, nullptr, WNOHANG) == killed || kill(killed, 0) != 0; }));
  ASSERT_TRUE(start_daemon("qmh01", "negotiator"));
  for (int machine = 0; machine < 2; ++machine) {
    const std::string tail = " reassigned to step " + id + " as machine " + std::to_string(machine) +
                             " with 1 processors";
    EXPECT_TRUE(logged(tail)) << negotiator();
  }
  // Counted again by a pass, the step leaves recoverypath and keeps running.
  EXPECT_TRUE(logged("Gang::reassigned step: Step " + id + " dequeued from recoverypath\n")) << negotiator();
  EXPECT_TRUE(wait_state(id, "Running"));
  let_finish("kept");
  EXPECT_TRUE(gone("kept"));
  EXPECT_EQ(count_of(schedd(), "JobStart (3) from "), 1) << schedd();
}

// --- Preemption and START_CLASS ---------------------------------------------------------------------

// Each host's classes keep each road on its own hosts: low and high only on qmh01 (one starter);
// A and B on qmh01 and qmh02 (one starter each); C and D only on qmh03 (two starters). high
// preempts every low step, B every A step; a C step does not start where a D step runs.
class GangPreemption : public GangHosts {
 protected:
  void SetUp() override {
    extra_["NEGOTIATOR_DEBUG"] = "D_NEGOTIATE D_FULLDEBUG";
    extra_["PREEMPT_CLASS.high"] = "all:low";
    extra_["PREEMPT_CLASS.B"] = "ALL:A";
    extra_["START_CLASS.C"] = "D<1";
    admin_text_ = "[class low]\n[class high]\n[class A]\n[class B]\n[class C]\n[class D]\n";
    hosts_ = hosts(3, 1);
    hosts_[0].classes = {"low", "high", "A", "B"};
    hosts_[1].classes = {"A", "B"};
    hosts_[2].starters = 2;
    hosts_[2].classes = {"C", "D"};
    start_cluster();
  }
  std::string submit_in(const std::string& name, const std::string& cls, int nodes) {
    return submit_step(name, "# @ class = " + cls + "\n# @ node = " + std::to_string(nodes) +
                                 "\n# @ tasks_per_node = 1\n");
  }
  ::testing::AssertionResult scheduled(const std::string& text, int times = 1) const {
    return wait_log("qmh01", "SchedLog", text, times, kLong);
  }
  // The schedd's lines of an order it received: "<order> from <cm>: <fields>".
  int received(const std::string& order, const std::string& fields) const {
    std::istringstream lines(schedd());
    int found = 0;
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.find(order + " from ");
      if (at != std::string::npos && line.size() >= fields.size() &&
          line.compare(line.size() - fields.size(), fields.size(), fields) == 0 &&
          line.find(": ", at) == line.size() - fields.size() - 2)
        ++found;
    }
    return found;
  }
  ::testing::AssertionResult receives(const std::string& order, const std::string& fields) const {
    if (eventually([&] { return received(order, fields) > 0; }, kLong)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no " << order << " with " << fields << "\n" << schedd();
  }
  // Where the text first stands in the schedd's log (npos: nowhere).
  size_t at(const std::string& text) const { return schedd().find(text); }
};

TEST_F(GangPreemption, PreemptionByAnAllRuleResumptionAndAStartRule) {
  // START_CLASS.C = D<1: the only machine of class C runs a D step, so the C step waits for it.
  const std::string d = submit_in("d", "D", 1);
  ASSERT_FALSE(d.empty());
  ASSERT_TRUE(wait_state(d, "Running"));
  const std::string c = submit_in("c", "C", 1);
  ASSERT_FALSE(c.empty());
  EXPECT_TRUE(logged("Gang::ChkMachineLoad(): There are 1 copies of class(\"D\") running on machine(\"" +
                     canonical("qmh03") + "\")"));
  EXPECT_TRUE(logged("int Gang::IsMachineCandidate(cmMachine*, cmStep*): IsMachineCandidate is returning 0"));
  int passes = count_of(negotiator(), "Do_Gang_dispatching_time = ");
  ASSERT_TRUE(logged("Do_Gang_dispatching_time = ", passes + 2));
  EXPECT_EQ(step(c).state, "Idle") << negotiator();
  let_finish("d");
  EXPECT_TRUE(gone("d"));
  ASSERT_TRUE(wait_state(c, "Running"));
  let_finish("c");
  EXPECT_TRUE(gone("c"));

  // PREEMPT_CLASS.B = ALL:A: an A step on qmh01 and qmh02 is preempted for a B step needing both.
  const std::string a = submit_in("a", "A", 2);
  ASSERT_FALSE(a.empty());
  ASSERT_TRUE(wait_state(a, "Running"));
  const std::string b = submit_in("b", "B", 2);
  ASSERT_FALSE(b.empty());
  EXPECT_TRUE(receives("PreemptJob (95)", "step " + a + ", preempting step " + b));
  EXPECT_TRUE(logged("Gang::update_machine_step_preeemption: number of preempt_steps 1\n"));
  EXPECT_TRUE(scheduled("Sending PreemptedJob (98) for " + a + " to the central manager."));
  EXPECT_TRUE(scheduled("step " + b + ", dispatch "));
  EXPECT_LT(at("Sending PreemptedJob (98) for " + a + " "), at("step " + b + ", dispatch ")) << schedd();
  ASSERT_TRUE(wait_state(b, "Running"));
  EXPECT_EQ(step(a).state, "Preempted");
  EXPECT_TRUE(eventually([&] { return tasks_stopped("a", 2, true); }, kLong));
  // B ends: A is resumed (96), its tasks go on, and it completes.
  let_finish("b");
  EXPECT_TRUE(gone("b"));
  EXPECT_TRUE(logged("Gang::reassigned step " + a + "\n"));
  EXPECT_TRUE(receives("ResumeJob (96)", "step " + a));
  ASSERT_TRUE(wait_state(a, "Running"));
  EXPECT_TRUE(eventually([&] { return tasks_stopped("a", 2, false); }, kLong));
  let_finish("a");
  EXPECT_TRUE(gone("a"));

  // PREEMPT_CLASS.high = all:low on qmh01's one starter.
  const std::string low = submit_in("low", "low", 1);
  ASSERT_FALSE(low.empty());
  ASSERT_TRUE(wait_state(low, "Running"));
  const std::string high = submit_in("high", "high", 1);
  ASSERT_FALSE(high.empty());
  EXPECT_TRUE(receives("PreemptJob (95)", "step " + low + ", preempting step " + high));
  // The start daemon of qmh01 stops its starter (the A step was stopped there before).
  EXPECT_TRUE(wait_log("qmh01", "StartLog", " step Id " + low + " \n", 1, kLong));
  EXPECT_TRUE(scheduled("Sending PreemptedJob (98) for " + low + " to the central manager."));
  EXPECT_TRUE(scheduled("step " + high + ", dispatch "));
  EXPECT_LT(at("Sending PreemptedJob (98) for " + low + " "), at("step " + high + ", dispatch ")) << schedd();
  EXPECT_TRUE(logged(" step " + low + " changed state to preempted\n"));
  ASSERT_TRUE(wait_state(high, "Running"));
  EXPECT_EQ(step(low).state, "Preempted");
  EXPECT_TRUE(eventually([&] { return tasks_stopped("low", 1, true); }, kLong));
  EXPECT_NE(qmq_line("low").find(" E "), std::string::npos) << qmq_line("low");
  EXPECT_EQ(received("ResumeJob (96)", "step " + low), 0);
  let_finish("high");
  EXPECT_TRUE(gone("high"));
  EXPECT_TRUE(logged("Gang::reassigned step " + low + "\n"));
  EXPECT_TRUE(receives("ResumeJob (96)", "step " + low));
  ASSERT_TRUE(wait_state(low, "Running"));
  EXPECT_TRUE(eventually([&] { return tasks_stopped("low", 1, false); }, kLong));
  let_finish("low");
  EXPECT_TRUE(gone("low"));
  // Each step was started once by its start order, and each victim resumed once.
  for (const std::string& id : {a, b, low, high}) EXPECT_EQ(count_of(schedd(), "step " + id + ", dispatch "), 1) << id;
  EXPECT_EQ(received("ResumeJob (96)", "step " + a), 1);
  EXPECT_EQ(received("ResumeJob (96)", "step " + low), 1);
}

}  // namespace
