// The start daemon's own timing of a step's wall-clock limits under the external scheduler, on a
// step of the real Qmill_starter: the expiry goes to the central manager (90, received by a
// recording peer on the negotiator port), whose 90 sent back ends the step; a preemption holds
// the timer; a restarted daemon keeps the deadline; the schedd's extension (35) prolongs it.
// Under the default scheduler the central manager times the limits and the daemon sends no 90.
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "ControlSenderClient.h"
#include "StarterRunWorld.h"
#include "qm/Status.h"

namespace {

using Clock = std::chrono::steady_clock;

class WallClockRun : public StarterRunWorld {
 protected:
  // The central manager is this machine: the collector peer answers 120 with the scheduler type,
  // the negotiator peer records the 90s.
  void start_central_manager(const char* scheduler, int type) {
    use_local_central_manager();
    keywords_["SCHEDULER_TYPE"] = scheduler;
    write_config();
    ASSERT_TRUE(start_collector_peer("17038:" + std::to_string(type) + " 17080:0"));
    ASSERT_TRUE(start_negotiator_peer());
  }

  // Starts step 1 running the script with the limits and waits until it runs: the time of the
  // start order.
  Clock::time_point running_step(const std::string& script, long long hard, long long soft) {
    std::vector<std::string> job = job_options(1, script);
    for (const std::string& word : {std::string("--wall-clock-hard"), std::to_string(hard),
                                    std::string("--wall-clock-soft"), std::to_string(soft), std::string("--master"),
                                    std::string("1")}) {
      job.push_back(word);
    }
    EXPECT_TRUE(start_schedd());
    EXPECT_TRUE(start_daemon()) << everything();
    Clock::time_point started = Clock::now();
    EXPECT_EQ(schedd_order(job), "answer 1") << everything();
    EXPECT_GT(wait_starter(1), 0) << everything();
    EXPECT_TRUE(received(63, id_of(1), Status::RUNNING)) << record() << everything();
    return started;
  }

  // The 90s the negotiator peer received: the limit type of each, for this step.
  std::vector<int> limits_received() {
    std::vector<int> types;
    std::istringstream lines(negotiator_record());
    std::string line;
    std::string hex_id;
    for (char c : id_of(1)) {
      static const char kHex[] = "0123456789abcdef";
      hex_id += kHex[static_cast<unsigned char>(c) >> 4];
      hex_id += kHex[static_cast<unsigned char>(c) & 0xF];
    }
    while (std::getline(lines, line)) {
      if (line.compare(0, 8, "code 90 ") != 0 || line.find(hex_id) == std::string::npos) continue;
      types.push_back(std::stoi(line.substr(line.size() - 8), nullptr, 16));
    }
    return types;
  }

  // Waits for the first 90: the seconds since the start, or -1.
  double first_limit_after(Clock::time_point started, std::chrono::seconds limit = std::chrono::seconds(30)) {
    if (!eventually([&] { return !limits_received().empty(); }, limit)) return -1;
    return std::chrono::duration<double>(Clock::now() - started).count();
  }

  std::string state() { return "\nnegotiator:\n" + negotiator_record() + "\n" + everything(); }
};

TEST_F(WallClockRun, HardLimitGoesToTheCentralManagerWhoseOrderEndsTheStep) {
  start_central_manager("API", 2);
  Clock::time_point started = running_step("sleep 600", 5, -1);
  const std::string id = id_of(1);
  double after = first_limit_after(started);
  EXPECT_GE(after, 5) << state();
  EXPECT_LE(after, 7) << state();
  EXPECT_EQ(limits_received(), std::vector<int>{2}) << state();
  EXPECT_TRUE(log_holds("Sent STEP_LIMIT (90) for Hard Wall Clock limit for step " + id + " to ")) << log();
  EXPECT_TRUE(log_holds("StartdStep::waitForWallClock: WALL_CLOCK_LIMIT_HARD exceeded for step " + id)) << log();
  // An extension after the expiry changes only the limit.
  EXPECT_EQ(schedd_order({"--code", "35", "--id", id, "--inc-sec", "600", "--inc-hard", "1", "--inc-soft", "0"}),
            "no answer");
  EXPECT_TRUE(log_holds("Current Hard Wall Clock Limit: old:  5 sec. new: 605 sec.")) << log();
  EXPECT_TRUE(log_holds("_hard_wall_clock_timer is already expired.")) << log();
  EXPECT_EQ(run_control_sender(dir_, munge_, port(), {"--kind", "3", "--code", "90", "--string", id, "--int", "2",
                                                      "--reply", "1"}),
            "answer 1");
  EXPECT_TRUE(received(63, id, Status::REMOVED)) << record() << state();
  // The expired limit's thread waited on until the step went.
  EXPECT_TRUE(log_holds("StartdStep::waitForWallClock: WALL_CLOCK_LIMIT_HARD timer for step " + id + " is being deleted"))
      << log();
  EXPECT_EQ(limits_received(), std::vector<int>{2}) << state();
}

TEST_F(WallClockRun, SoftLimitGoesFirst) {
  start_central_manager("API", 2);
  Clock::time_point started = running_step("sleep 600", 600, 3);
  double after = first_limit_after(started);
  EXPECT_GE(after, 3) << state();
  EXPECT_LE(after, 5) << state();
  EXPECT_EQ(limits_received(), std::vector<int>{3}) << state();
}

struct CentralManagerTimes {
  const char* scheduler;
  int type;
};

class CentralManagerTimesLimits : public WallClockRun, public ::testing::WithParamInterface<CentralManagerTimes> {};

// Under the default and backfill schedulers the table sets no limit up: no thread, no 90.
TEST_P(CentralManagerTimesLimits, DaemonSetsNoLimitUp) {
  start_central_manager(GetParam().scheduler, GetParam().type);
  running_step("sleep 600", 600, 3);
  EXPECT_TRUE(log_holds("JOB_STATUS: Job " + id_of(1) + " Status = Running")) << log();
  EXPECT_EQ(log().find("Waiting on"), std::string::npos) << log();
  EXPECT_TRUE(limits_received().empty()) << state();
}

INSTANTIATE_TEST_SUITE_P(Schedulers, CentralManagerTimesLimits,
                         ::testing::Values(CentralManagerTimes{"QM_DEFAULT", 3}, CentralManagerTimes{"BACKFILL", 1}),
                         [](const ::testing::TestParamInfo<CentralManagerTimes>& info) {
                           return std::string(info.param.scheduler);
                         });

// Stopped at about 2 s and resumed at about 7 s, a hard limit of 6 s runs out the time of the
// stop later: about 11 s after the start.
TEST_F(WallClockRun, PreemptionHoldsTheTimer) {
  start_central_manager("API", 2);
  Clock::time_point started = running_step("sleep 600", 6, -1);
  const std::string id = id_of(1);
  auto order = [&](int code) { return schedd_order({"--code", std::to_string(code), "--id", id}); };
  ASSERT_TRUE(eventually([&] { return Clock::now() - started >= std::chrono::seconds(2); }));
  Clock::time_point stop_sent = Clock::now();
  EXPECT_EQ(order(95), "no answer");
  Clock::time_point stop_done = Clock::now();
  ASSERT_TRUE(received(63, id, Status::PREEMPTED)) << record() << state();
  ASSERT_TRUE(eventually([&] { return Clock::now() - started >= std::chrono::seconds(7); }, std::chrono::seconds(20)));
  EXPECT_TRUE(limits_received().empty()) << "the limit ran out while the step was stopped" << state();
  Clock::time_point resume_sent = Clock::now();
  EXPECT_EQ(order(96), "no answer");
  Clock::time_point resume_done = Clock::now();
  double after = first_limit_after(started);
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  EXPECT_GE(after, 6 + seconds(resume_sent - stop_done)) << state();
  EXPECT_LE(after, 6 + seconds(resume_done - stop_sent) + 2) << state();
  EXPECT_GE(after, 10) << state();
}

// A daemon killed 2 s into a hard limit of 8 s and started again at once: the limit still runs
// out about 8 s after the step's start.
TEST_F(WallClockRun, RestartKeepsTheDeadline) {
  start_central_manager("API", 2);
  Clock::time_point started = running_step("sleep 600", 8, -1);
  ASSERT_TRUE(eventually([&] { return Clock::now() - started >= std::chrono::seconds(2); }));
  daemon_.stop(SIGKILL, 5000);
  ASSERT_TRUE(restart_daemon()) << everything();
  double after = first_limit_after(started);
  EXPECT_GE(after, 7) << state();
  EXPECT_LE(after, 10) << state();
}

// The schedd's 35 on a step with a hard limit of 5: prolonged by 600 s, no 90 at 5 s.
TEST_F(WallClockRun, ExtensionProlongsTheHardLimit) {
  start_central_manager("API", 2);
  Clock::time_point started = running_step("sleep 600", 5, -1);
  const std::string id = id_of(1);
  EXPECT_EQ(schedd_order({"--code", "35", "--id", id, "--inc-sec", "600", "--inc-hard", "1", "--inc-soft", "0"}),
            "no answer");
  EXPECT_TRUE(log_holds("EXTEND_WALLCLOCK_LIMIT: received modify order for " + id)) << log();
  EXPECT_TRUE(log_holds("Calling StartdStep::adjustWallClock: inc_sec=600, inc_hard=1, inc_soft=0.")) << log();
  EXPECT_TRUE(log_holds("Current Hard Wall Clock Limit: old:  5 sec. new: 605 sec.")) << log();
  EXPECT_TRUE(log_holds("_hard_wall_clock_timer prolonged by 600 sec.")) << log();
  ASSERT_TRUE(eventually([&] { return Clock::now() - started >= std::chrono::seconds(8); }, std::chrono::seconds(20)));
  EXPECT_TRUE(limits_received().empty()) << state();
}

struct BadExtension {
  const char* name;
  std::vector<std::string> options;
  const char* logged;
};

class BadExtensions : public WallClockRun, public ::testing::WithParamInterface<BadExtension> {};

// An unknown step, a short record and both flags 0 are logged and change nothing; from a user
// the order is not run.
TEST_P(BadExtensions, ChangeNothing) {
  const BadExtension& given = GetParam();
  start_central_manager("API", 2);
  running_step("sleep 600", 600, -1);
  std::vector<std::string> options = {"--code", "35"};
  for (const std::string& option : given.options) options.push_back(option == "ID" ? id_of(1) : option);
  EXPECT_EQ(schedd_order(options), "no answer");
  std::string logged = given.logged;
  size_t at = logged.find("ID");
  if (at != std::string::npos) logged.replace(at, 2, id_of(1));
  EXPECT_TRUE(log_holds(logged)) << log();
  EXPECT_EQ(log().find("prolonged by"), std::string::npos) << log();
  EXPECT_EQ(log().find("Current Hard Wall Clock Limit"), std::string::npos) << log();
}

INSTANTIATE_TEST_SUITE_P(
    Orders, BadExtensions,
    ::testing::Values(
        BadExtension{"UnknownStep",
                     {"--id", "nohost.9.0", "--inc-sec", "600", "--inc-hard", "1"},
                     "EXTEND_WALLCLOCK_LIMIT: Unable to locate job data for step nohost.9.0."},
        BadExtension{"OnlyTheStepId", {"--id", "ID", "--inc-fields", "0"}, "EXTEND_WALLCLOCK_LIMIT: Cannot read inc_sec"},
        BadExtension{"NoFlag", {"--id", "ID", "--inc-sec", "600"}, "EXTEND_WALLCLOCK_LIMIT: received modify order for ID"},
        BadExtension{"FromAUser",
                     {"--as-user", "nobody", "--id", "ID", "--inc-sec", "600", "--inc-hard", "1"},
                     "Refused transaction 35 claimed from"}),
    [](const ::testing::TestParamInfo<BadExtension>& info) { return std::string(info.param.name); });

}  // namespace
