// The start daemon's rules of reporting, timers and CPU-time scaling that need no process of their
// own: the timer settings, the scaling by the machine factor, the scheduler and preemption type
// comparison of the 120 reply, the resend decisions of 20 and 27, and the performance record.
#include <sys/time.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CentralManagerReports.h"
#include "LogCapture.h"
#include "Startd.h"
#include "StartdTimers.h"
#include "qm/StartdPerfData.h"
#include "qm/Status.h"
#include "qm/Stream.h"

namespace {

struct TimerCase {
  int polling_frequency, polls_per_update, acct_q_policy, limit_policy, accounting_flags, in_force;
  int polling_ms, expected_polls, acct_ms, acct_timer_ms, limit_ms;
};

class TimerSettings : public ::testing::TestWithParam<TimerCase> {};

TEST_P(TimerSettings, FromTheKeywords) {
  const TimerCase& c = GetParam();
  StartdTimerSettings s = compute_timer_settings(c.polling_frequency, c.polls_per_update, c.acct_q_policy,
                                                 c.limit_policy, c.accounting_flags, c.in_force);
  EXPECT_EQ(s.polling_ms, c.polling_ms);
  EXPECT_EQ(s.polls_per_update, c.expected_polls);
  EXPECT_EQ(s.acct_ms, c.acct_ms);
  EXPECT_EQ(s.acct_timer_ms, c.acct_timer_ms);
  EXPECT_EQ(s.limit_ms, c.limit_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimerSettings,
    ::testing::Values(
        // JOB_ACCT_Q_POLICY 0 and JOB_LIMIT_POLICY 0 with the other defaults: 300 s and min(5 x 24, 300).
        TimerCase{5, 24, 0, 0, 2, 24, 5000, 24, 300000, 300000, 120000},
        // Without usage accounting the accounting timer stops, yet still bounds the limit timer.
        TimerCase{5, 24, 200, 1000, 1, 24, 5000, 24, 200000, 0, 200000},
        // POLLS_PER_UPDATE 0 keeps the value in force; POLLING_FREQUENCY 0 is 5 s.
        TimerCase{0, 0, 300, 0, 0, 3, 5000, 3, 300000, 0, 15000},
        TimerCase{2, 3, 300, 60, 2, 24, 2000, 3, 300000, 300000, 60000},
        // Products beyond the int range are held at its top.
        TimerCase{INT_MAX, 24, INT_MAX, 0, 2, 24, INT_MAX, 24, INT_MAX, INT_MAX, INT_MAX}));

TEST(TimerSettingsLog, ZeroSettingsAreNamedAsLogged) {
  LogCapture log(D_ALWAYS);
  compute_timer_settings(0, 0, 0, 0, 0, 24);
  EXPECT_EQ(log.count_containing("Invalid \"POLLING_FEQUENCY\": 0. Using default."), 1);
  EXPECT_EQ(log.count_containing("Set POLLING_FREQENCY to 5"), 1);
  EXPECT_EQ(log.count_containing("Invalid \"POLLS_PER_UPDATE\". Using default."), 1);
  EXPECT_EQ(log.count_containing("Set POLLS_PER_UPDATE to 24"), 1);
  EXPECT_EQ(log.count_containing("Invalid \"JOB_ACCT_Q_POLICY\": 0. Using default."), 1);
  EXPECT_EQ(log.count_containing("Set JOB_ACCT_Q_POLICY to 300"), 1);
  EXPECT_EQ(log.count_containing("Invalid \"JOB_LIMIT_POLICY\": 0. Using default."), 1);
  EXPECT_EQ(log.count_containing("Set JOB_LIMIT_POLICY to 120"), 1);
}

TEST(TimerSettingsLog, AnAbsentLimitPolicyTakesTheDefaultSilently) {
  LogCapture log(D_ALWAYS);
  StartdTimerSettings s = compute_timer_settings(5, 24, 300, 0, 2, 24, false);
  EXPECT_EQ(s.limit_ms, 120000);
  EXPECT_EQ(log.count_containing("Invalid"), 0);
  EXPECT_EQ(log.count_containing("Set JOB_LIMIT_POLICY to 120"), 1);
}

class Scaling : public ::testing::Test {
 protected:
  Startd daemon_{1};
};

TEST_F(Scaling, LimitsByTheMachineFactor) {
  daemon_.machineFactor = 1.5f;
  struct {
    int in, out;
  } cases[] = {{10, 15}, {3, 4}, {-1, -1}, {INT_MAX, INT_MAX}, {2000000000, INT_MAX}, {0, 0}};
  for (const auto& c : cases) EXPECT_EQ(daemon_.limitsUnFactor(c.in), c.out) << c.in;
}

// Every whole second of the scaled microseconds is carried, also exactly one and more than one.
TEST_F(Scaling, TimesCarryWholeSeconds) {
  daemon_.machineFactor = 2.0f;
  struct {
    long sec, usec, out_sec, out_usec;
  } cases[] = {{1, 600000, 3, 200000}, {0, 500000, 1, 0}, {0, 999999, 1, 999998}, {2, 0, 4, 0}};
  for (const auto& c : cases) {
    timeval time{c.sec, c.usec};
    daemon_.cpuscaleTimeval(&time);
    EXPECT_EQ(time.tv_sec, c.out_sec) << c.sec << " " << c.usec;
    EXPECT_EQ(time.tv_usec, c.out_usec) << c.sec << " " << c.usec;
  }
  daemon_.machineFactor = 3.0f;
  RusageBlock usage;
  usage.utime_sec = 1;
  usage.utime_usec = 700000;
  usage.stime_sec = 0;
  usage.stime_usec = 400000;
  usage.maxrss = 77;
  daemon_.cpuscaleRusage(&usage);
  EXPECT_EQ(usage.utime_sec, 5);
  EXPECT_EQ(usage.utime_usec, 100000);
  EXPECT_EQ(usage.stime_sec, 1);
  EXPECT_EQ(usage.stime_usec, 200000);
  EXPECT_EQ(usage.maxrss, 77);
  daemon_.cpuscaleTimeval(nullptr);
  daemon_.cpuscaleRusage(nullptr);
}

struct TypeCase {
  bool has_scheduler;
  int scheduler;
  bool has_preempt;
  int preempt;
  Sched_Type local;
  int local_preempt;
  int differs;
  const char* logged;
};

class TypeComparison : public ::testing::TestWithParam<TypeCase> {};

TEST_P(TypeComparison, ShutsDownOnlyOnAPresentMismatch) {
  const TypeCase& c = GetParam();
  LogCapture log(D_ALWAYS);
  int differs = SendAllAdaptersOutboundTransaction::compare_types(c.has_scheduler ? &c.scheduler : nullptr,
                                                                  c.has_preempt ? &c.preempt : nullptr, c.local,
                                                                  c.local_preempt);
  EXPECT_EQ(differs, c.differs);
  if (c.logged[0] != '\0') {
    EXPECT_EQ(log.count_containing(c.logged), 1) << c.logged;
  }
  EXPECT_EQ(log.count_containing("Initiating shutdown."), c.differs != 0 ? log.count_containing("does not match") : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TypeComparison,
    ::testing::Values(
        TypeCase{true, 3, true, 0, QM_DEFAULT, 0, 0, "scheduler type, QM_DEFAULT, matches local scheduler type, QM_DEFAULT."},
        TypeCase{true, 2, true, 0, QM_DEFAULT, 0, 1,
                 "Central Manager scheduler type, API, does not match local scheduler type, QM_DEFAULT."},
        // Under the gang scheduler the preemption types are not compared.
        TypeCase{true, 0, true, 1, GANG, 0, 0, "matches local scheduler type, GANG."},
        TypeCase{true, 1, true, 1, BACKFILL, 0, 1,
                 "preempt support type, FULL, does not match local preempt support type, NONE."},
        TypeCase{true, 1, true, 3, BACKFILL, 3, 0, "preempt support type, NO_ADAPTER, matches"},
        // A reply with only 17038: the absent type is not compared, so no shutdown.
        TypeCase{true, 1, false, 0, BACKFILL, 1, 0, "matches local scheduler type, BACKFILL."},
        TypeCase{false, 0, false, 0, BACKFILL, 0, 0, ""}));

TEST(ReportResends, ContextReportIsTriedFourTimesShutdownReportOnce) {
  SendContextOutboundTransaction report;
  EXPECT_EQ(report.reInit(-1), 1);
  EXPECT_EQ(report.reInit(0), 1);
  EXPECT_EQ(report.reInit(0), 1);
  EXPECT_EQ(report.reInit(0), 0);

  Semaphore sync(0, 0);
  {
    StartdShutdownOutboundTransaction shutdown(&sync);
    EXPECT_EQ(shutdown.reInit(-1), 0);
    EXPECT_EQ(sync.internal()->value(), 1);
  }
  // Released once: the destructor does not release it again.
  EXPECT_EQ(sync.internal()->value(), 1);
  Semaphore dropped(0, 0);
  { StartdShutdownOutboundTransaction unsent(&dropped); }
  EXPECT_EQ(dropped.internal()->value(), 1);
}

// At shutdown the reports ahead of 27 in the collector queue are not sent again: a central
// manager that has gone would otherwise hold the shutdown for the whole back-off.
TEST(ReportResends, NoReportIsResentOnceTheDaemonShutsDown) {
  Startd daemon(1);
  SendContextOutboundTransaction context;
  SendAllAdaptersOutboundTransaction adapters;
  EXPECT_EQ(adapters.reInit(-1), 1);
  daemon.shuttingDown = 1;
  EXPECT_EQ(context.reInit(-1), 0);
  EXPECT_EQ(context.resendsLeft(), SendContextOutboundTransaction::kResends);
  EXPECT_EQ(adapters.reInit(-1), 0);
}

}  // namespace

namespace {

// The performance record: the step status events counted by code in their places, each counter an
// item of its own in order.
TEST(PerformanceData, CountersInTheirPlaces) {
  Startd daemon(1);
  for (int code : {1, 1, 11, 13, 15, 12, 5, 5, 5, 7}) daemon.incrJobCount(code);
  datum bytes{nullptr, 0};
  {
    QmStream out(&bytes, NetStream::ENCODE);
    daemon.performanceDataRequest(out);
  }
  QmStream in(&bytes, NetStream::DECODE);
  int type = 0, sub_type = 0;
  ASSERT_TRUE(in.route(type) && in.route(sub_type));
  EXPECT_EQ(type, 17);
  EXPECT_EQ(sub_type, 17);
  std::vector<int> counters;
  for (int i = 0; i < StartdPerfData::kCounters; ++i) {
    int code = 0, kind = 0, value = 0;
    ASSERT_TRUE(in.route(code) && in.route(kind) && in.route(value));
    EXPECT_EQ(code, StartdPerfData::kFirstCode + i);
    EXPECT_EQ(kind, 29);
    counters.push_back(value);
  }
  int end = -1;
  ASSERT_TRUE(in.route(end));
  EXPECT_EQ(end, 0);
  free(bytes.dptr);
  EXPECT_EQ(std::vector<int>(counters.begin(), counters.begin() + 4), std::vector<int>({0, 0, 0, 0}));
  EXPECT_EQ(std::vector<int>(counters.begin() + 4, counters.begin() + 10), std::vector<int>({2, 1, 1, 1, 1, 3}));
}

}  // namespace
