// A running step's usage through the real Qmill_startd and Qmill_starter, with qm_schedd_side as
// the job's schedd: the CPU limits of the limit sweep (JOB_LIMIT_POLICY 1) on a busy loop, and
// the accounting totals (60) of the accounting sweep, the accounting event (61) in an ended step's
// usage file.
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "ControlSenderClient.h"
#include "StarterRunWorld.h"
#include "qm/Status.h"

namespace {

using starter_run::Report;

class StepUsageRun : public StarterRunWorld {
 protected:
  void start_both() {
    ASSERT_TRUE(start_schedd());
    ASSERT_TRUE(start_daemon()) << everything();
  }

  // Starts step <cluster> with the extra order options and waits until it runs: its starter's pid.
  int running_step(int cluster, const std::string& script, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> order = job_options(cluster, script);
    order.insert(order.end(), extra.begin(), extra.end());
    std::string answer = schedd_order(order);
    EXPECT_EQ(answer, "answer 1") << everything();
    int pid = answer == "answer 1" ? wait_starter(cluster) : 0;
    if (pid <= 0 || !received(63, id_of(cluster), Status::RUNNING)) {
      ADD_FAILURE() << "step " << id_of(cluster) << " does not run\n" << record() << everything();
      return 0;
    }
    return pid;
  }

  std::string output_of(int cluster) { return ScratchDir::read(job_file("out." + std::to_string(cluster))); }
  int occurrences(const std::string& text) { return count_of(log(), text); }
};

TEST_F(StepUsageRun, HardCpuLimitEndsTheBusyLoopRemoved) {
  keywords_["JOB_LIMIT_POLICY"] = "1";
  start_both();
  int pid = running_step(1, "while :; do :; done", {"--job-cpu-hard", "3"});
  ASSERT_GT(pid, 0);
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(log_holds("startd: Children of starter " + std::to_string(pid) +
                        " exceeded the task cpu hard limit of 3"))
      << everything();
  // Within a few seconds of the loop's third CPU second (the sweep runs every second).
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  ASSERT_TRUE(received(63, id_of(1), Status::REMOVED)) << record() << everything();
  EXPECT_TRUE(eventually([&] { return starter_log_holds("task cpu hard limit"); })) << all_starter_logs();
  ASSERT_TRUE(received(60, id_of(1)));
  std::vector<Report> totals = reports_of(60, id_of(1));
  EXPECT_GE(totals.back().user_seconds, 3) << record();
  EXPECT_EQ(occurrences("exceeded the task cpu hard limit"), 1);
}

TEST_F(StepUsageRun, SoftCpuLimitIsReportedOnceAndTheJobRunsOn) {
  keywords_["JOB_LIMIT_POLICY"] = "1";
  start_both();
  int pid = running_step(1, "trap \"echo caught\" XCPU; while :; do :; done", {"--job-cpu-soft", "2", "--job-cpu-hard", "30"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(log_holds("startd: Children of starter " + std::to_string(pid) +
                        " exceeded the task cpu soft limit of 2"))
      << everything();
  ASSERT_TRUE(eventually([&] { return output_of(1).find("caught") != std::string::npos; })) << all_starter_logs();
  // Two more sweeps: the limit is not reported again and the step still runs.
  int sweeps = count_of(log(), "STARTD: collecting job usage for " + id_of(1));
  ASSERT_TRUE(eventually([&] { return count_of(log(), "STARTD: collecting job usage for " + id_of(1)) >= sweeps + 2; }));
  EXPECT_EQ(occurrences("exceeded the task cpu soft limit of 2"), 1);
  for (const Report& report : reports_of(63, id_of(1))) {
    EXPECT_TRUE(report.status == Status::READY || report.status == Status::RUNNING) << record();
  }
}

// Usage accounting: every started step's totals go to its schedd at the accounting interval and
// its usage file is written each time.
TEST_F(StepUsageRun, AccountingTotalsOfEachStepAtTheInterval) {
  keywords_["ACCT"] = "A_ON A_DETAIL";
  keywords_["JOB_ACCT_Q_POLICY"] = "2";
  start_both();
  ASSERT_GT(running_step(1, "while :; do :; done"), 0);
  ASSERT_GT(running_step(2, "sleep 60"), 0);
  std::string usage_file = execute() + "/job_usage." + id_of(1);
  ASSERT_TRUE(received(60, id_of(1)));
  auto first = std::chrono::steady_clock::now();
  size_t base1 = reports_of(60, id_of(1)).size(), base2 = reports_of(60, id_of(2)).size();
  struct stat before = {};
  ASSERT_EQ(stat(usage_file.c_str(), &before), 0);
  ASSERT_TRUE(eventually(
      [&] { return reports_of(60, id_of(1)).size() >= base1 + 3 && reports_of(60, id_of(2)).size() >= base2 + 3; },
      std::chrono::seconds(30)))
      << record();
  // Three more intervals of two seconds each.
  auto elapsed = std::chrono::steady_clock::now() - first;
  EXPECT_GE(elapsed, std::chrono::milliseconds(4500)) << record();
  EXPECT_LE(elapsed, std::chrono::seconds(10)) << record();
  std::vector<Report> totals = reports_of(60, id_of(1));
  for (size_t i = 1; i < totals.size(); ++i) EXPECT_GE(totals[i].user_seconds, totals[i - 1].user_seconds);
  EXPECT_GT(totals.back().user_seconds, totals.front().user_seconds) << record();
  struct stat after = {};
  ASSERT_EQ(stat(usage_file.c_str(), &after), 0);
  EXPECT_TRUE(after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec);
}

// Job accounting alone: no totals while the step runs, though the limit sweep measures it.
TEST_F(StepUsageRun, WithoutUsageAccountingOnlyTheEndSendsTotals) {
  keywords_["ACCT"] = "A_ON";
  keywords_["JOB_LIMIT_POLICY"] = "1";
  start_both();
  ASSERT_GT(running_step(1, "sleep 4"), 0);
  ASSERT_TRUE(eventually([&] { return occurrences("STARTD: collecting job usage for " + id_of(1)) >= 2; }))
      << everything();
  EXPECT_TRUE(reports_of(60, id_of(1)).empty()) << record();
  ASSERT_TRUE(received(63, id_of(1), Status::COMPLETED)) << record();
  ASSERT_TRUE(received(60, id_of(1)));
  EXPECT_EQ(reports_of(60, id_of(1)).size(), 1u) << record();
}

// An accounting event while a step runs under usage accounting; the final status is held, so the
// ended step's usage file stays in the terminated directory: the start, the event with the usage
// measured for it, and the end, in that order.
TEST_F(StepUsageRun, AccountingEventStandsBetweenStartAndEndInTheEndedStepsUsageFile) {
  keywords_["ACCT"] = "A_ON A_DETAIL";
  ASSERT_TRUE(start_schedd({"--hold-63", "11"}));
  ASSERT_TRUE(start_daemon()) << everything();
  // Busy until the test lets it end, so the event has CPU time to show.
  ASSERT_GT(running_step(1, "while [ ! -e go ]; do :; done"), 0);
  const std::string id = id_of(1);
  int sweeps = occurrences("STARTD: collecting job usage for " + id);
  EXPECT_EQ(run_control_sender(dir_, munge_, port(), {"--code", "61", "--class", "nightly"}), "");
  ASSERT_TRUE(eventually([&] { return occurrences("STARTD: collecting job usage for " + id) > sweeps; }))
      << everything();
  dir_.write("jobs/go", "");
  ASSERT_TRUE(eventually([&] {
    std::vector<Report> finals = reports_of(63, id, Status::COMPLETED);
    return !finals.empty() && finals.front().held;
  })) << record() << everything();
  std::vector<EventUsage> events = ended_usage_events(1, 3);
  EXPECT_EQ(texts_of(events), (std::vector<std::string>{"started", "nightly", "completed"})) << execute_listing();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(has_cpu(events[1])) << "the event carries no usage";
}

}  // namespace
