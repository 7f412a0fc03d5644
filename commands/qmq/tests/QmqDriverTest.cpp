// The driver's display of an answer and its loop over clusters, in the test process: jobs built
// here travel through a prepared reply (the wire of a central manager's answer) into the query
// object, and DisplayJobInfo and run_cluster_loop print through a capturing printer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "CmdUtil.h"
#include "LogCapture.h"
#include "QmqDriver.h"
#include "QmqListing.h"
#include "QmqRecords.h"
#include "QmqTestJobs.h"
#include "qm/Printer.h"
#include "qm/Query.h"

namespace {

const char kLabel[] = "QmqDriverTest";
const char kHeader[] = "Id                       Owner      Submitted   ST PRI Class        Running On \n";
const char kDashes[] = "------------------------ ---------- ----------- -- --- ------------ -----------\n";

struct StepSpec {
  int state;
  unsigned int flags;
};

// A job of hosta.example.org with one step per spec, numbered from 0 (a reference for the caller).
Job* make_job(int number, const std::vector<StepSpec>& steps) {
  Job* job = qmq_test::make_job("hosta.example.org", number, "alice", qmq_test::local_time(2006, 3, 14, 9, 5));
  job->get_ref(kLabel);
  for (size_t i = 0; i < steps.size(); ++i) {
    qmq_test::add_step(job, static_cast<int>(i), steps[i].state)->flags = steps[i].flags;
  }
  return job;
}

// The prepared reply of the jobs (the references stay the caller's).
std::string reply_of(const std::vector<Job*>& jobs) {
  std::string bytes;
  EXPECT_EQ(encode_query_reply(jobs.data(), static_cast<int>(jobs.size()), bytes), 1);
  return bytes;
}

std::string joined(const LogCapture& capture) {
  std::string text;
  for (const std::string& line : capture.lines()) text += line;
  return text;
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class QmqDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    static char name[] = "qmq";
    MyName = name;
    Cmd_Debug = 0;
    X_option = 0;
    query_all_jobs = 1;
    first_trip = 1;
    set_rc(0);
    TotalJobSteps_qmqx = WaitingJobSteps_qmqx = PendingJobSteps_qmqx = 0;
    RunningJobSteps_qmqx = HeldJobSteps_qmqx = PreemptedJobSteps_qmqx = 0;
    unsetenv("QM_CLUSTER_LIST");
  }
  void TearDown() override {
    for (Job* job : jobs_) job->rel_ref(kLabel);
    ClearQueryStatusLines();
  }

  Job* job(int number, const std::vector<StepSpec>& steps) {
    jobs_.push_back(make_job(number, steps));
    return jobs_.back();
  }

  // DisplayJobInfo over the reply of the jobs, in the standard listing or the one asked.
  std::string display(const std::vector<Job*>& jobs, int display_mode = QMQ_SHOW_STANDARD,
                      const std::vector<int>& formats = {}, int query_mode = QMQ_ASK_CENTRAL_MANAGER) {
    std::string bytes = reply_of(jobs);
    QmQueryJobs query;
    int count = 0;
    int err = 0;
    Job* first = query.readReply(bytes.data(), bytes.size(), &count, &err);
    EXPECT_NE(first, nullptr) << "err " << err;
    LogCapture capture(D_ALWAYS);
    DisplayJobInfo(&query, first, count, formats.data(), static_cast<int>(formats.size()), display_mode, query_mode);
    return joined(capture);
  }

  std::vector<Job*> jobs_;
};

TEST_F(QmqDriver, StepsCountByTheirStateAndTheSummaryNamesTheCounts) {
  Job* first = job(1, {{0, Step::USER_HOLD}, {0, 0}, {9, 0}, {25, 0}, {3, 0}, {20, 0}, {1, 0}, {17, 0}, {15, Step::SYSTEM_HOLD}});
  Job* second = job(2, {{21, 0}, {8, 0}, {19, 0}});
  Cmd_Debug = 1;
  std::string printed = display({first, second});

  EXPECT_EQ(printed.rfind(std::string(kHeader) + kDashes, 0), 0u) << printed;
  EXPECT_EQ(count_of(printed, kHeader), 1);
  // Every step is listed but the one whose state is beyond the table, which -D names.
  EXPECT_EQ(count_of(printed, "hosta.1."), 8) << printed;
  EXPECT_EQ(count_of(printed, "hosta.2."), 3) << printed;
  EXPECT_NE(printed.find("Status of job step hosta.example.org.1.3 can not be determined. Status = 25\n"),
            std::string::npos)
      << printed;
  // Held: user hold, hold state, system hold on 15, not queued; rejected and completed count nowhere.
  EXPECT_NE(printed.find("\n\n9 job step(s) in queue, 1 waiting, 2 pending, 1 running, 4 held, 1 preempted\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(TotalJobSteps_qmqx, 9);
  EXPECT_EQ(HeldJobSteps_qmqx, 4);
  EXPECT_EQ(query_status_lines.size(), 11);
}

TEST_F(QmqDriver, ASelectiveQuerySaysInQueryAndAStepBeyondTheTableIsSilentWithoutDebug) {
  query_all_jobs = 0;
  std::string printed = display({job(3, {{0, 0}, {23, 0}})});
  EXPECT_EQ(printed.find("can not be determined"), std::string::npos) << printed;
  EXPECT_NE(printed.find("\n\n1 job step(s) in query, 1 waiting, 0 pending, 0 running, 0 held, 0 preempted\n"),
            std::string::npos)
      << printed;
}

// Two clusters: a banner each, the headers again for each, two empty lines between them, the
// cluster named in QM_CLUSTER_LIST while it is asked; a cluster whose answer does not arrive is
// reported by name and makes the exit code 1 while the others are still listed.
TEST_F(QmqDriver, TheClusterLoopAsksEachClusterInTurn) {
  std::string bytes = reply_of({job(4, {{0, 0}})});
  std::vector<std::string> asked_for;
  QmqAsk ask = [&](QmQueryJobs& query, const char*, int* count, int* err) -> Job* {
    const char* cluster = getenv("QM_CLUSTER_LIST");
    asked_for.push_back(cluster != nullptr ? cluster : "(unset)");
    if (asked_for.size() == 3) {
      *count = 0;
      *err = QM_QUERY_CANNOT_CONNECT;
      return nullptr;
    }
    return query.readReply(bytes.data(), bytes.size(), count, err);
  };
  QmqRequest request;
  request.query_mode = QMQ_ASK_CENTRAL_MANAGER;
  request.display_mode = QMQ_SHOW_STANDARD;
  // Names of growing length: each cluster's setting replaces the last one's text.
  const std::string long_name = "a-second-cluster-whose-name-is-longer-than-a-short-text";
  for (const std::string& name : {std::string("c1"), long_name, std::string("c3")}) {
    request.cluster_list.insert(string(name.c_str()));
  }
  request.local_cluster_name = "c1";
  X_option = 1;

  LogCapture capture(D_ALWAYS);
  run_cluster_loop(request, ask);
  std::string printed = joined(capture);

  EXPECT_EQ(asked_for, (std::vector<std::string>{"c1", long_name, "c3"}));
  const std::string listing = std::string(kHeader) + kDashes;
  std::string banner = "=================== Cluster %s ====================================\n\n";
  auto banner_of = [&](const char* cluster) {
    std::string text = banner;
    return text.replace(text.find("%s"), 2, cluster);
  };
  EXPECT_EQ(printed.rfind(banner_of("c1") + listing, 0), 0u) << printed;
  EXPECT_NE(printed.find(" preempted\n\n\n" + banner_of(long_name.c_str()) + listing), std::string::npos) << printed;
  EXPECT_NE(printed.find(" preempted\n\n\n" + banner_of("c3") +
                         "qmq: 4071-304 An error occurred while receiving data from the Qmill_negotiator daemon in "
                         "cluster c3.\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(count_of(printed, "hosta.4.0"), 2);
  EXPECT_EQ(get_rc(), 1);
  const char* left = getenv("QM_CLUSTER_LIST");
  EXPECT_STREQ(left, "c3");
  // The collected lines of each cluster are printed once and emptied before the next one.
  EXPECT_EQ(query_status_lines.size(), 0);
  free_request(request);
}

// The display modes: the long block per step, the custom columns under their header once, the raw
// fields without header or summary, and each job's command file (counted once per job) without
// summary when the schedds were asked.
TEST_F(QmqDriver, EachDisplayModePrintsItsHeadersStepsAndSummary) {
  std::vector<Job*> jobs = {job(1, {{0, 0}, {3, 0}}), job(2, {{0, Step::USER_HOLD}})};
  const std::string summary_of_three = "\n3 job step(s) in queue, 1 waiting, 0 pending, 1 running, 1 held, 0 preempted\n";

  std::string long_listing = display(jobs, QMQ_SHOW_LONG);
  EXPECT_EQ(count_of(long_listing, "=============== Job Step hosta.example.org."), 3) << long_listing;
  EXPECT_EQ(count_of(long_listing, kHeader), 0);
  EXPECT_NE(long_listing.find("             Status: User Hold\n"), std::string::npos) << long_listing;
  EXPECT_NE(long_listing.find(summary_of_three), std::string::npos) << long_listing;

  first_trip = 1;
  std::string columns = display(jobs, QMQ_SHOW_FORMAT, {0x4, 0x10});
  EXPECT_EQ(columns.rfind("Step Id" + std::string(17, ' ') + " ST\n" + std::string(24, '-') + " --\n", 0), 0u)
      << columns;
  EXPECT_EQ(count_of(columns, "Step Id"), 1);
  EXPECT_NE(columns.find("hosta.2.0" + std::string(15, ' ') + " H \n"), std::string::npos) << columns;
  EXPECT_NE(columns.find(summary_of_three), std::string::npos) << columns;

  first_trip = 1;
  std::string raw = display(jobs, QMQ_SHOW_RAW_FORMAT, {0x8, 0x4});
  EXPECT_EQ(raw, "alice!hosta.example.org.1.0\nalice!hosta.example.org.1.1\nalice!hosta.example.org.2.0\n");

  first_trip = 1;
  jobs[0]->command_file = "# @ queue\n/bin/true\n";
  int total_before = TotalJobSteps_qmqx;
  std::string files = display(jobs, QMQ_SHOW_JCF, {}, QMQ_ASK_SCHEDDS);
  EXPECT_EQ(files, "================== Job hosta.example.org.1 ==================\n# @ queue\n/bin/true\n"
                   "qmq: There is currently no job status to report.\n");
  EXPECT_EQ(TotalJobSteps_qmqx - total_before, 2);
}

// The long listing needs the invoking user's password entry: without one the command ends.
TEST_F(QmqDriver, TheLongListingEndsWithoutTheUsersPasswordEntry) {
  std::string bytes = reply_of({job(5, {{0, 0}})});
  // Lists the reply as a user id that no password entry names, printing to standard error.
  auto list_as_unknown_user = [&bytes] {
    if (setuid(54321) != 0) _exit(3);
    Printer* to_stderr = new Printer(new PrinterToStderr(), 1);
    to_stderr->get_ref();
    Printer::setDefPrinter(to_stderr);
    QmQueryJobs query;
    int count = 0;
    int err = 0;
    Job* first = query.readReply(bytes.data(), bytes.size(), &count, &err);
    DisplayJobInfo(&query, first, count, nullptr, 0, QMQ_SHOW_LONG, QMQ_ASK_CENTRAL_MANAGER);
    _exit(0);
  };
  EXPECT_EXIT(list_as_unknown_user(),
      ::testing::ExitedWithCode(1), "qmq: 4071-122 Unable to get passwd entry for uid \"54321\"\n");
}

}  // namespace
