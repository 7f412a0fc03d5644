// Reconfiguration and the periodic timers in one process: the configuration pass as the frame
// runs it, then cm::reconfig as the signal thread runs it (holding the configuration for reading),
// over real configuration files rewritten in between.
#include <float.h>
#include <math.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "CmFixture.h"
#include "LogCapture.h"
#include "ScratchDir.h"
#include "StepIntake.h"
#include "SyntheticCluster.h"
#include "Waiting.h"
#include "UserRec.h"
#include "cmFairShare.h"
#include "qm/DebugFlags.h"
#include "qm/Machine.h"
#include "qm/Semaphore.h"

namespace {

class ReconfigTest : public CmTest {
 protected:
  void TearDown() override {
    for (Machine* m : machines_) m->rel_ref(nullptr);
    machines_.clear();
    CmTest::TearDown();
  }

  std::string keywords(const std::string& more) { return "SCHEDULER_TYPE = API\nLOG = " + dir_.path() + "\n" + more; }

  void configure(const std::string& more, const std::string& admin = "") {
    ASSERT_TRUE(install(keywords(more), admin));
    setenv("QMILL_CONFIG", files->config_file().c_str(), 1);
    SemaphoreConfig::pr();
    central->config();
    SemaphoreConfig::v();
  }

  // New files, then the reconfiguration as SIGHUP runs it.
  void reconfigure(const std::string& more, const std::string& admin = "") {
    files->write(keywords(more), admin);
    SemaphoreConfig::pr();
    central->reconfig();
    SemaphoreConfig::v();
  }

  cmMachine* table_machine(const char* name) {
    cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(name));
    machines_.push_back(m);
    return m;
  }

  // The global wait queue of the idle steps, first to last.
  std::vector<cmStep*> idle_order() { return synthetic_cluster::global_wait_order(*central); }

  ScratchDir dir_;
  std::vector<Machine*> machines_;
};

TEST_F(ReconfigTest, ARunningLimitThatOpensRescansTheUsersSteps) {
  struct Case {
    const char* what;
    const char* before;
    const char* after;
    int rescans;
  } cases[] = {
      {"2 to 5 with 3 running", "2", "5", 1}, {"2 to no limit", "2", "-1", 1}, {"5 to 2", "5", "2", 0},
      {"no limit to 2", "-1", "2", 0},        {"unchanged", "2", "2", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string user = std::string("[user u]\nmaxjobs = ");
    configure("", user + c.before + "\n");
    UserRec* record = central->do_get_user(const_cast<char*>("u"));
    ASSERT_EQ(record->max_steps_running, atoi(c.before));
    record->steps_running.amount = 3;
    LogCapture log(D_ALWAYS | D_NEGOTIATE);
    reconfigure("", user + c.after + "\n");
    EXPECT_EQ(record->max_steps_running, atoi(c.after));
    EXPECT_EQ(log.count_containing("Rescanning all steps for user u"), c.rescans);
    EXPECT_EQ(log.count_containing("Re reading config file"), 1);
    EXPECT_EQ(log.count_containing("cm::reconfig requests NEGOTIATOR CYCLE"), 1);
  }
}

TEST_F(ReconfigTest, AMachineDroppedFromTheConfigurationGoesDownOnlyWithTheMachineCheck) {
  for (const char* check : {"false", "true"}) {
    SCOPED_TRACE(check);
    std::string setting = std::string("MACHINE_AUTHENTICATE = ") + check + "\n";
    configure(setting, "[machine dropped-node]\n");
    cmMachine* m = table_machine("dropped-node");
    ASSERT_TRUE(m->isCurrent());
    m->set_flag(cmMachine::SCHEDD_CONTACTED | cmMachine::CONNECTED);
    LogCapture log(D_ALWAYS);
    reconfigure(setting, "");
    bool down = std::string(check) == "true";
    EXPECT_EQ(log.count_containing("Schedd on dropped-node no longer available."), down ? 1 : 0);
    EXPECT_EQ(m->has_flag(cmMachine::SCHEDD_CONTACTED), !down);
    EXPECT_EQ(m->has_flag(cmMachine::CONNECTED), !down);
  }
}

TEST_F(ReconfigTest, AFencedScheddStillUpGoesDownAndTheBackLevelNoticeIsCleared) {
  configure("", "[machine fenced-node]\nschedd_fenced = true\n[machine quiet-node]\nschedd_fenced = true\n");
  cmMachine* fenced = table_machine("fenced-node");
  cmMachine* quiet = table_machine("quiet-node");
  fenced->set_flag(cmMachine::SCHEDD_UP);
  fenced->backlevel_notice = 1;
  LogCapture log(D_ALWAYS);
  reconfigure("", "[machine fenced-node]\nschedd_fenced = true\n[machine quiet-node]\nschedd_fenced = true\n");
  EXPECT_EQ(log.count_containing("Schedd on machine fenced-node is down"), 1);
  EXPECT_FALSE(fenced->has_flag(cmMachine::SCHEDD_UP));
  EXPECT_EQ(fenced->backlevel_notice, 0);
  EXPECT_EQ(log.count_containing("quiet-node is down"), 0) << "a schedd not counted up is passed over";
  EXPECT_FALSE(quiet->has_flag(cmMachine::SCHEDD_UP));
}

TEST_F(ReconfigTest, TheCycleIsPostedOnlyWithAPositiveInterval) {
  for (int interval : {0, 30}) {
    SCOPED_TRACE(interval);
    std::string setting = "NEGOTIATOR_INTERVAL = " + std::to_string(interval) + "\n";
    configure(setting);
    LogCapture log(D_NEGOTIATE);
    reconfigure(setting);
    EXPECT_EQ(log.count_containing("cm::reconfig requests NEGOTIATOR CYCLE"), 1);
    central->negotiate_event.lock();
    EXPECT_EQ(central->negotiate_event.isPosted() != 0, interval > 0);
    central->negotiate_event.unlock();
  }
}

TEST_F(ReconfigTest, TimersTakeTheirIntervalsFromEveryReading) {
  configure("MACHINE_UPDATE_INTERVAL = 2\n");
  EXPECT_EQ(central->machine_monitor_timer.interval(), 2000);
  EXPECT_EQ(central->rebalance_timer.interval(), 0) << "a recalculation interval of 0 never runs the timer";
  LogCapture log(D_FULLDEBUG);
  reconfigure("MACHINE_UPDATE_INTERVAL = 2\nNEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = 300\n");
  EXPECT_EQ(central->rebalance_timer.interval(), 300000);
  // A positive interval also runs a pass at once; without steps it logs only its entry line.
  ASSERT_TRUE(log.wait_for("Entering Rebalancing waiting jobs interval - 300 secs "));
  EXPECT_EQ(log.count_containing("Sysprio of step"), 0);
  reconfigure("NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = 0\n");
  EXPECT_EQ(central->rebalance_timer.interval(), 0);
}

TEST_F(ReconfigTest, TheCounterReportWithoutTrafficLogsSixZeros) {
  configure("");
  LogCapture log(D_ACCOUNT);
  central->thread_count_timer.IntervalAction();
  for (const char* line : {"Total Connections = 0.", "Failed Connections = 0.", "Total Out Transactions = 0.",
                           "Failed Out Transactions = 0.", "Total In Transactions = 0.", "Failed In Transactions = 0."}) {
    EXPECT_EQ(log.count_containing(line), 1) << line;
  }
  EXPECT_EQ(log.lines().size(), 6u);
}

// The SYSPRIO a reconfiguration brings reaches the waiting steps at the Rebalance timer's next
// pass: a step whose value changed is requeued in its new place; a fixed SYSPRIO stays.
TEST_F(ReconfigTest, ASysprioChangedByReconfigurationRequeuesTheStepInItsNewOrder) {
  configure("SYSPRIO = 0\nNEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = 0\n");
  StepIntake intake(*central);
  cmJob* job = intake.new_job(1);
  cmStep* fixed = intake.new_step(job, "fixed");
  fixed->flags |= Step::FIXED_SYSPRIO;
  cmStep* follows = intake.new_step(job, "follows");
  intake.enter(fixed);
  intake.enter(follows);
  ASSERT_EQ(idle_order(), (std::vector<cmStep*>{fixed, follows}));

  reconfigure("SYSPRIO = 5\nNEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = 0\n");
  EXPECT_EQ(idle_order(), (std::vector<cmStep*>{fixed, follows})) << "the order changes only with the timer";
  LogCapture log(D_FULLDEBUG);
  central->rebalance_timer.IntervalAction();
  EXPECT_EQ(follows->q_sysprio, 5);
  EXPECT_EQ(follows->previous_q_sysprio, 0);
  EXPECT_EQ(fixed->q_sysprio, 0);
  EXPECT_EQ(idle_order(), (std::vector<cmStep*>{follows, fixed}));
  EXPECT_EQ(log.count_containing("Changed sysprio of step "), 1);
}

}  // namespace

namespace {

// With fair share on, every merged record is aged with the settings still in force before the
// configuration is taken over; the new interval only applies from then on.
TEST_F(ReconfigTest, FairShareRecordsAreAgedBeforeTheConfigurationIsTakenOver) {
  configure("FAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 1\n");
  int stamp = static_cast<int>(time(nullptr)) - 1200;
  FairShareHashtable report("nodea");
  auto* record = new FairShareData(string("ann"), 1000.0, stamp, FairShareData::USER, 0);
  report.do_insert(record->record_key(), record, "test");
  central->fair_share_table->receiveNewData(string("nodea"), &report, "test");
  LogCapture log(D_ALWAYS | D_FAIRSHARE);
  reconfigure("FAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 1000\n");
  FairShareData* merged = central->fair_share_table->do_find(string("USER_ann"));
  ASSERT_NE(merged, nullptr);
  // One time constant of the old interval (1200 s) went by: e^-1 of the cpu is left.
  EXPECT_NEAR(merged->cpu(), 1000.0 * exp(-1.0), 5.0);
  std::vector<std::string> lines = log.lines();
  auto at = [&](const std::string& part) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(part) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  int aged = at("FAIRSHARE: void cm::reconfig(): Update all records in globalCMFairShareHashtable");
  ASSERT_GE(aged, 0);
  EXPECT_LT(aged, at("Re reading config file"));
  cmFairShare::cpu_per_share = DBL_MAX;  // the process-wide figures as the next test expects them
}

}  // namespace
