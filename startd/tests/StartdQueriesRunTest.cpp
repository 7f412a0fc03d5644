// The query tools' and the schedd's smaller requests to the real Qmill_startd with a step of the
// real Qmill_starter: the job query (31) by step id, by process id and with a record that cannot
// be read, also during a shutdown; the performance data (82); the resource-enforcement query
// (97); the completion order (89) of a running step, of an unknown one and of an ended one whose
// files lie in the terminated directory. The query tools are qm_startd_query, the schedd
// qm_schedd_side.
#include <signal.h>

#include <sstream>
#include <string>
#include <vector>

#include "ControlSenderClient.h"
#include "StarterRunWorld.h"
#include "qm/Status.h"

namespace {

class QueriesRun : public StarterRunWorld {
 protected:
  void start_both() {
    ASSERT_TRUE(start_schedd());
    ASSERT_TRUE(start_daemon()) << everything();
  }

  // A step of the cluster running "sleep 60": its starter's process id.
  int running_step(int cluster) {
    EXPECT_EQ(start_step(cluster, "sleep 60"), "answer 1") << state();
    EXPECT_TRUE(received(63, id_of(cluster), Status::RUNNING)) << state();
    return wait_starter(cluster);
  }

  // qm_startd_query with the arguments (after the munge socket and the daemon's port).
  std::string query(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--munge-socket", munge_.socket(), "--port", std::to_string(port())});
    return query_program(arguments);
  }
  std::string query_program(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), QM_STARTD_QUERY);
    TestProcess client;
    std::string why, out = dir_.file("query.out");
    unlink(out.c_str());
    if (client.start(arguments, out, dir_.file("query.err"), why) != 0) return "cannot start: " + why;
    client.wait(60000);
    std::string printed = ScratchDir::read(out);
    while (!printed.empty() && printed.back() == '\n') printed.pop_back();
    return printed;
  }

  std::string job_line(int cluster, int times = 1) {
    std::string line;
    for (int i = 0; i < times; ++i) {
      line += "job " + startd_run::this_host() + "." + std::to_string(cluster) + " steps " + id_of(cluster) + "\n";
    }
    return line;
  }

  std::string state() { return "\nschedd received:\n" + record() + "\n" + everything(); }
};

TEST_F(QueriesRun, JobQueryAnswersTheJobsOfListedStepsThenNine) {
  start_both();
  const std::string id = id_of(1);
  int pid = running_step(1);
  ASSERT_GT(pid, 0) << state();
  const std::string by_pid = std::to_string(pid);
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string printed;
    const char* logged;
  } cases[] = {
      {"its id", {"--flags", "4", "--step", id}, job_line(1) + "end 9", "QUERY: Found job "},
      {"an id not here", {"--flags", "4", "--step", id_of(99)}, "end 9", "QUERY: Looking for stepid "},
      {"one id twice", {"--flags", "4", "--step", id, "--step", id}, job_line(1, 2) + "end 9", nullptr},
      {"its starter by pid", {"--flags", "1024", "--pid", by_pid}, "end 9", nullptr},
      {"flag 0", {"--flags", "0", "--step", id}, "end 9", nullptr},
      {"an unreadable record", {"--unreadable", "1"}, "end 9", "QUERY: Cannot receive command parameters."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = {"--code", "31"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    EXPECT_EQ(query(arguments), c.printed) << c.name << state();
    if (c.logged != nullptr) {
      EXPECT_TRUE(log_holds(c.logged)) << c.name;
    }
  }
  EXPECT_TRUE(log_holds("QUERY: Looking for pid " + by_pid + ".")) << log();

  // The library's job query, as a tool asks it.
  EXPECT_EQ(query_program({"jobs", startd_run::this_host(), id}), "err 0 count 1\n" + job_line(1).substr(0, job_line(1).size() - 1))
      << state();
}

TEST_F(QueriesRun, PerformanceDataCountsTheRunningStep) {
  start_both();
  ASSERT_GT(running_step(1), 0) << state();
  std::string printed = query({"--code", "82", "--flags", "0x80"});
  std::istringstream words(printed);
  std::string word;
  int running = -1, pending = -1, suspended = -1, with_starter = -1;
  words >> word >> running >> pending >> suspended >> with_starter;
  EXPECT_EQ(word, "perf") << printed;
  EXPECT_EQ(running, 1) << printed;
  EXPECT_EQ(pending, 0) << printed;
  EXPECT_EQ(suspended, 0) << printed;
  EXPECT_EQ(with_starter, 1) << printed;

  EXPECT_EQ(query({"--code", "82", "--flags", "4"}), "no answer");
  EXPECT_TRUE(log_holds("DaemonInfoCommand: Query flag was not QUERY_PERF.")) << log();
  EXPECT_TRUE(log_holds("DaemonInfoCommand: Transaction not performed.")) << log();
}

struct RqvCase {
  const char* name;
  const char* rqv_enabled;
  const char* flags;
  const char* printed;
  const char* logged;
};

class RqvStat : public QueriesRun, public ::testing::WithParamInterface<RqvCase> {};

TEST_P(RqvStat, ResourcesAreNotEnforcedHere) {
  const RqvCase& given = GetParam();
  keywords_["RQV_ENABLED"] = given.rqv_enabled;
  ASSERT_TRUE(start_daemon()) << everything();
  EXPECT_EQ(query({"--code", "97", "--flags", given.flags, "--step", id_of(1)}), given.printed);
  EXPECT_TRUE(log_holds(given.logged)) << log();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RqvStat,
    ::testing::Values(
        RqvCase{"EnabledCluster", "true", "4", "answer 3\nempty record",
                "RQV(RqvStatCommand): Resources are not enforced for Linux machines."},
        RqvCase{"DisabledCluster", "false", "4", "answer 3\nempty record",
                "RQV(RqvStatCommand): Resources are not enforced for this machine."},
        RqvCase{"OtherFlag", "true", "1", "answer 1\nempty record",
                "RQV(RqvStatCommand): The query flag specified for this transaction is not valid."}),
    [](const ::testing::TestParamInfo<RqvCase>& info) { return std::string(info.param.name); });

TEST_F(QueriesRun, CompletionOrderEndsARunningStepOrResendsAnEndedOne) {
  start_both();
  const std::string id = id_of(1);
  ASSERT_GT(running_step(1), 0) << state();
  EXPECT_EQ(schedd_order({"--code", "89", "--id", id}), "answer 1") << state();
  ASSERT_TRUE(received(63, id, 11)) << state();
  EXPECT_TRUE(log_holds("COMPLETE_JOB: received transaction from schedd for step " + id + ".")) << log();
  EXPECT_TRUE(eventually([&] { return starter_of(1) == 0; })) << state();
  // The final status goes to the schedd once the step has left the table.
  ASSERT_TRUE(eventually([&] { return starter_run::exists(terminated("job_status." + id)); })) << execute_listing();
  size_t finals = reports_of(63, id, 11).size();

  // Ended, its files in the terminated directory: 2, and the final status goes again.
  EXPECT_EQ(schedd_order({"--code", "89", "--id", id}), "answer 2") << state();
  EXPECT_TRUE(log_holds("COMPLETE_JOB: Step " + id + " has already terminated.")) << log();
  EXPECT_TRUE(eventually([&] { return reports_of(63, id, 11).size() > finals; })) << state();

  // Neither listed nor with a status file.
  EXPECT_EQ(schedd_order({"--code", "89", "--id", id_of(7)}), "answer 0") << state();
  EXPECT_TRUE(log_holds("COMPLETE_JOB: Unable to locate job data for step " + id_of(7) + ".")) << log();
}

// During a shutdown the job query is still answered; the other requests are refused.
TEST_F(QueriesRun, DuringAShutdownOnlyTheJobQueryIsAnswered) {
  start_both();
  // The job ignores SIGTERM: the starter's SIGKILL ten seconds later ends it, which keeps the
  // daemon in its shutdown long enough for the requests below.
  EXPECT_EQ(start_step(1, "trap \"\" TERM; sleep 120"), "answer 1") << state();
  ASSERT_TRUE(received(63, id_of(1), Status::RUNNING)) << state();
  ASSERT_EQ(daemon_.signal(SIGTERM), 0);
  ASSERT_TRUE(log_holds("Attempt to shut down with 1 active starters.")) << state();
  EXPECT_EQ(query({"--code", "31", "--flags", "4", "--step", id_of(1)}), job_line(1) + "end 9") << state();
  // A refused request's connection stays open until the daemon's I/O timeout, so 97, whose
  // answer the client waits for, comes last. A peer's periodic request that came in the same
  // moment is refused too: only the increase is counted.
  const char* const filtered = "Filter prevented transaction from executing.";
  int before = count_of(log(), filtered);
  EXPECT_EQ(run_control_sender(dir_, munge_, port(), {"--code", "80"}), "");
  EXPECT_TRUE(eventually([&] { return count_of(log(), filtered) >= before + 1; })) << state();
  EXPECT_EQ(query({"--code", "97", "--flags", "4", "--step", id_of(1)}), "no answer") << state();
  EXPECT_TRUE(eventually([&] { return count_of(log(), filtered) >= before + 2; })) << state();
  EXPECT_EQ(count_of(log(), "RQV(RqvStatCommand): Processing"), 0) << state();
}

}  // namespace
