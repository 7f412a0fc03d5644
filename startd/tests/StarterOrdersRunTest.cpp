// The schedd's orders to a running step through the real Qmill_startd and the real Qmill_starter:
// kill (53) and vacate (56) end it, preempt (95) stops its processes and resume (96) continues
// them, each seen in the statuses the job's schedd (qm_schedd_side) receives; a preemption that
// comes before the step is ready waits for it; preemption and resumption stand in the ended
// step's usage file, with the usage measured for them under usage accounting only.
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>

#include "StarterRunWorld.h"
#include "qm/Status.h"

namespace {

class StarterOrdersRun : public StarterRunWorld {
 protected:
  void start_both() {
    ASSERT_TRUE(start_schedd());
    ASSERT_TRUE(start_daemon()) << everything();
  }

  std::string state() { return "\nschedd received:\n" + record() + "\n" + everything() + "\nstarters:\n" + all_starter_logs(); }

  std::string order(int code, const std::string& id) { return schedd_order({"--code", std::to_string(code), "--id", id}); }

  // The process states ("T" stopped, ...) of the jobs running in the jobs directory.
  std::string job_states() {
    std::string states;
    for (const starter_run::ProcessEntry& process : starter_run::processes()) {
      if (process.cwd != jobs_dir()) continue;
      std::string stat = ScratchDir::read("/proc/" + std::to_string(process.pid) + "/stat");
      size_t close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size()) states += stat[close + 2];
    }
    return states;
  }

  bool jobs_all(char state) {
    return eventually([&] {
      std::string states = job_states();
      return !states.empty() && states.find_first_not_of(state) == std::string::npos;
    });
  }
};

struct EndingOrder {
  const char* name;
  int code;
  int final_status;
};

std::ostream& operator<<(std::ostream& out, const EndingOrder& given) { return out << given.name; }

class EndingOrders : public StarterOrdersRun, public ::testing::WithParamInterface<EndingOrder> {};

TEST_P(EndingOrders, OrderEndsTheRunningStepWithItsFinalStatus) {
  const EndingOrder& given = GetParam();
  start_both();
  const std::string id = id_of(1);
  ASSERT_EQ(start_step(1, "sleep 60"), "answer 1") << state();
  ASSERT_TRUE(received(63, id, Status::RUNNING)) << state();
  EXPECT_EQ(order(given.code, id), "answer 1") << state();
  ASSERT_TRUE(received(63, id, given.final_status)) << state();
  EXPECT_TRUE(eventually([&] { return starter_of(1) == 0 && job_states().empty(); })) << state();
}

INSTANTIATE_TEST_SUITE_P(Orders, EndingOrders,
                         ::testing::Values(EndingOrder{"KillEndsRemoved", 53, Status::REMOVED},
                                           EndingOrder{"VacateEndsVacated", 56, Status::VACATED}),
                         [](const ::testing::TestParamInfo<EndingOrder>& info) { return std::string(info.param.name); });

TEST_F(StarterOrdersRun, PreemptStopsTheJobAndResumeContinuesIt) {
  start_both();
  const std::string id = id_of(1);
  ASSERT_EQ(start_step(1, "sleep 60"), "answer 1") << state();
  ASSERT_TRUE(received(63, id, Status::RUNNING)) << state();
  // 95 and 96 have no answer.
  EXPECT_EQ(order(95, id), "no answer");
  ASSERT_TRUE(received(63, id, Status::PREEMPTED)) << state();
  EXPECT_TRUE(log_holds("JOB_PREEMPT: received preemption order for " + id));
  EXPECT_TRUE(jobs_all('T')) << job_states() << state();
  size_t running_before = reports_of(63, id, Status::RUNNING).size();
  EXPECT_EQ(order(96, id), "no answer");
  EXPECT_TRUE(eventually([&] { return reports_of(63, id, Status::RUNNING).size() > running_before; })) << state();
  EXPECT_TRUE(eventually([&] { return job_states().find('T') == std::string::npos && !job_states().empty(); }))
      << job_states();
}

// ACCT A_ON, or A_ON A_DETAIL; the final status is held, so the usage file stays in the
// terminated directory.
class PreemptionEvents : public StarterOrdersRun, public ::testing::WithParamInterface<const char*> {};

TEST_P(PreemptionEvents, PreemptAndResumeStandInTheUsageFile) {
  keywords_["ACCT"] = GetParam();
  const bool measured = std::string(GetParam()).find("A_DETAIL") != std::string::npos;
  ASSERT_TRUE(start_schedd({"--hold-63", "11"}));
  ASSERT_TRUE(start_daemon()) << everything();
  const std::string id = id_of(1);
  // Busy until the test lets it end, so the events have CPU time to show.
  ASSERT_EQ(start_step(1, "while [ ! -e go ]; do :; done"), "answer 1") << state();
  ASSERT_TRUE(received(63, id, Status::RUNNING)) << state();
  EXPECT_EQ(order(95, id), "no answer");
  ASSERT_TRUE(received(63, id, Status::PREEMPTED)) << state();
  size_t running_before = reports_of(63, id, Status::RUNNING).size();
  EXPECT_EQ(order(96, id), "no answer");
  ASSERT_TRUE(eventually([&] { return reports_of(63, id, Status::RUNNING).size() > running_before; })) << state();
  dir_.write("jobs/go", "");
  ASSERT_TRUE(eventually([&] {
    std::vector<starter_run::Report> finals = reports_of(63, id, Status::COMPLETED);
    return !finals.empty() && finals.front().held;
  })) << state();
  std::vector<EventUsage> events = ended_usage_events(1, 4);
  EXPECT_EQ(texts_of(events), (std::vector<std::string>{"started", "preempt_start", "preempt_end", "completed"}))
      << execute_listing();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(has_cpu(events[1]), measured);
  EXPECT_EQ(has_cpu(events[2]), measured);
}

INSTANTIATE_TEST_SUITE_P(Accounting, PreemptionEvents, ::testing::Values("A_ON", "A_ON A_DETAIL"));

// The starter starts 2 s late (a wrapper that then execs the real one, keeping its process id),
// so the 95 finds the step not yet ready.
TEST_F(StarterOrdersRun, PreemptionBeforeReadyIsCarriedOutWhenTheStepIsReady) {
  std::string wrapper = dir_.write("late_starter", std::string("#!/bin/sh\nsleep 2\nexec ") + starter_run::kStarter +
                                                       " \"$@\"\n");
  ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
  keywords_["STARTER"] = wrapper;
  start_both();
  const std::string id = id_of(1);
  ASSERT_EQ(start_step(1, "sleep 60"), "answer 1") << state();
  EXPECT_EQ(order(95, id), "no answer");
  EXPECT_TRUE(log_holds("JOB_PREEMPT: step " + id +
                        " has not reached READY state, setting a pending preempt request."))
      << state();
  ASSERT_TRUE(received(63, id, Status::PREEMPTED)) << state();
  EXPECT_TRUE(jobs_all('T')) << job_states() << state();
}

}  // namespace
