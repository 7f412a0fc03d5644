// The gang road tests' fixture (GangHostsRoadTest.cpp, GangHostsChecksRoadTest.cpp): test hosts
// (HostsWorld.h) under SCHEDULER_TYPE GANG without masters. The master refuses SCHEDULER_TYPE
// GANG, so the central manager and the one schedd run on qmh01 and a start daemon on every host,
// each started as its master would. The steps are parallel steps of nobody's from qmsubmit, each
// with a wall-clock limit, run by the real starters.
#ifndef QM_TESTS_E2E_GANGHOSTS_H
#define QM_TESTS_E2E_GANGHOSTS_H

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "HostsWorld.h"
#include "StepQuery.h"
#include "TextCount.h"
#include "Waiting.h"

namespace e2e_gang {

using e2e::Ran;

constexpr auto kLong = std::chrono::seconds(150);

class GangHosts : public e2e::HostsWorld {
 protected:
  // The hosts of hosts_, under GANG with a pass at least every 5 seconds.
  void start_cluster() {
    extra_["SCHEDULER_TYPE"] = "GANG";
    extra_["NEGOTIATOR_INTERVAL"] = "5";
    extra_["SCHEDD_DEBUG"] = "D_FULLDEBUG";
    if (extra_.count("NEGOTIATOR_DEBUG") == 0) extra_["NEGOTIATOR_DEBUG"] = "D_NEGOTIATE";
    masters_ = false;
    e2e::HostsWorld::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(start_daemon("qmh01", "negotiator"));
    ASSERT_TRUE(start_daemon("qmh01", "schedd"));
    for (const e2e::TestHost& host : hosts_) ASSERT_TRUE(start_daemon(host.name, "startd"));
    ASSERT_TRUE(wait_ready());
    work_ = users_directory("work", "nobody");
    ASSERT_FALSE(work_.empty());
  }

  // A parallel job of nobody's with the keywords; each task waits until the test makes <name>.go.
  // Its central-manager step id (empty when qmsubmit printed none).
  std::string submit_step(const std::string& name, const std::string& keywords) {
    const std::string text = "#!/bin/sh\n# @ job_name = " + name + "\n# @ job_type = parallel\n# @ initialdir = " +
                             work_ + "\n# @ output = " + name + ".out\n# @ error = " + name +
                             ".err\n# @ wall_clock_limit = 00:10:00\n" + keywords +
                             "# @ queue\necho $$ >> " + name + ".pids\nwhile [ ! -e " + name +
                             ".go ]; do sleep 0.2; done\n";
    Ran ran;
    const std::string id = submit("qmh01", write_job(name + ".cmd", text), ran, "nobody");
    EXPECT_FALSE(id.empty()) << ran.all();
    if (!id.empty()) jobs_[name] = id;
    return id.empty() ? "" : id + ".0";
  }
  void let_finish(const std::string& name) const { dir_.write("work/" + name + ".go", ""); }
  // Whether the job's tasks (the pids each wrote when it began; at least `tasks`) are all stopped
  // (true) or none is (false).
  bool tasks_stopped(const std::string& name, size_t tasks, bool stopped) const {
    std::istringstream lines(ScratchDir::read(dir_.file("work/" + name + ".pids")));
    size_t seen = 0;
    for (pid_t pid; lines >> pid;) {
      std::string comm;
      char state = 0;
      pid_t parent = 0;
      if (!e2e::proc_stat(pid, comm, state, parent) || (state == 'T') != stopped) return false;
      ++seen;
    }
    return seen >= tasks;
  }

  e2e::QueriedStep step(const std::string& id) const {
    auto all = e2e::parse_queried_steps(on("qmh01", {e2e::build_tree() + "/tests/e2e/qm_e2e_query", "steps"}).out);
    auto found = all.find(id);
    return found == all.end() ? e2e::QueriedStep{} : found->second;
  }
  ::testing::AssertionResult wait_state(const std::string& id, const std::string& state) const {
    e2e::QueriedStep seen;
    if (eventually([&] { return (seen = step(id)).state == state; }, kLong)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << id << " is " << seen.state << ", not " << state << "\n" << negotiator();
  }
  // qmq's line of the job's first step (empty when it is not listed).
  std::string qmq_line(const std::string& name) const {
    std::istringstream lines(on("qmh01", {"qmq"}).out);
    const std::string prefix = e2e::step_prefix(jobs_.at(name)) + "0";
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(prefix + " ", 0) == 0) return line;
    }
    return "";
  }
  ::testing::AssertionResult gone(const std::string& name) const { return wait_job_gone("qmh01", jobs_.at(name)); }

  std::string negotiator() const { return log("qmh01", "NegotiatorLog"); }
  std::string schedd() const { return log("qmh01", "SchedLog"); }
  // The lines of the negotiator's log holding the text.
  std::vector<std::string> lines_with(const std::string& text) const {
    std::vector<std::string> out;
    std::istringstream lines(negotiator());
    for (std::string line; std::getline(lines, line);) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // Waits until the negotiator's log holds the text at least `times` times.
  ::testing::AssertionResult logged(const std::string& text, int times = 1) const {
    return wait_log("qmh01", "NegotiatorLog", text, times, kLong);
  }

  std::string work_;
  std::map<std::string, std::string> jobs_;
};

}  // namespace e2e_gang

#endif
