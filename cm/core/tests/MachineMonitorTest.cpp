// The machine monitor in one process, against the real machines of the machine table with chosen
// time stamps. Schedds here are down, so no order leaves the process (the orders on the wire are
// MonitorOrderTest's).
#include <time.h>

#include <memory>
#include <string>

#include "LogCapture.h"
#include "MachineFixture.h"
#include "qm/DebugFlags.h"
#include "qm/MachineTable.h"

namespace {

class MachineMonitorTest : public MachineTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(install("", "[machine mon-a]\n[machine mon-b]\n[machine mon-never]\n[machine mon-schedd]\n"));
  }
  void TearDown() override {
    for (auto& [m, step] : placed_) m->machine_steppath.remove(step);
    placed_.clear();
    central->machine_down_list.destroy();
    for (cmMachine* m : table_) m->rel_ref(nullptr);
    table_.clear();
    MachineTest::TearDown();
  }

  // A machine of the machine table set up from the configuration (current when the configuration
  // names it).
  cmMachine* table_machine(const char* name) {
    cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(name));
    m->init(m->name());
    table_.push_back(m);
    return m;
  }
  // A machine whose start daemon reported `age` seconds ago.
  cmMachine* reported(const char* name, int age) {
    cmMachine* m = table_machine(name);
    m->set_flag(cmMachine::CONNECTED | cmMachine::STARTD_UP);
    m->set_time_stamp(static_cast<int>(time(nullptr)) - age);
    return m;
  }
  // A step on the machines whose schedd is schedd.
  cmStep* running_on(int number, std::vector<cmMachine*> on, cmMachine* schedd) {
    cmStep* step = step_on(number, on);
    schedd->get_ref(nullptr);  // the step's own reference
    step->schedd_machine = schedd;
    for (cmMachine* m : on) {
      m->machine_steppath.insert(step, step);
      placed_.push_back({m, step});
    }
    return step;
  }

  std::vector<cmMachine*> table_;
  std::vector<std::pair<cmMachine*, cmStep*>> placed_;
};

TEST_F(MachineMonitorTest, AMachineIsStaleOnlyWhenSilentForMoreThanTheInterval) {
  for (int age : {10, 11}) {
    SCOPED_TRACE(age);
    std::unique_ptr<LogCapture> log;
    // The pass reads the clock once: try again when a second began between the stamp and the pass
    // (on a loaded machine a descheduled attempt may cross several seconds in a row).
    for (int attempt = 0; attempt < 50; ++attempt) {
      log = std::make_unique<LogCapture>(D_ALWAYS | D_FULLDEBUG);
      int before = static_cast<int>(time(nullptr));
      reported("mon-a", age);
      central->monitor_machines(10);
      if (static_cast<int>(time(nullptr)) == before) break;
    }
    int down = age > 10 ? 1 : 0;
    EXPECT_EQ(log->count_containing("DEBUG cm_machine mon-a current time - time_stamp " + std::to_string(age)), 1);
    EXPECT_EQ(log->count_containing("cm_machine mon-a down"), down);
    EXPECT_EQ(log->count_containing("Schedd on mon-a no longer available."), down);
    EXPECT_EQ(log->count_containing("Startd on machine mon-a is down"), down);
  }
}

TEST_F(MachineMonitorTest, ADownMachinesStepsAreCollectedAtTheNextPass) {
  cmMachine* schedd = table_machine("mon-schedd");  // its schedd is down: no notice goes out
  cmMachine* a = reported("mon-a", 100);
  cmMachine* b = reported("mon-b", 100);
  cmStep* step = running_on(7, {a, b}, schedd);
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  central->monitor_machines(10);
  EXPECT_EQ(log.count_containing("cm_machine mon-a added to machine-down-candidate list"), 1);
  EXPECT_EQ(log.count_containing("cm_machine mon-a is to be added to machine_down_list, found 0"), 1);
  EXPECT_EQ(central->machine_down_list.count(), 2);
  EXPECT_EQ(log.count_containing("down count is now"), 0);

  central->monitor_machines(10);
  EXPECT_EQ(log.count_containing("cm_machine mon-a down count is now 1"), 1);
  EXPECT_EQ(log.count_containing("cm_machine mon-b down count is now 1"), 1);
  EXPECT_EQ(log.count_containing("cm_step .7 added to to_be_added_steps, mode 0"), 2);
  EXPECT_EQ(log.count_containing("Queued command MachineMayBeDown"), 0) << "the step's schedd is down";
  EXPECT_EQ(step->down_machines().size(), 0) << "the collected names are dropped";
  EXPECT_EQ(central->machine_down_list.count(), 0);
  EXPECT_FALSE(a->has_flag(cmMachine::VERIFY_STARTD));
}

TEST_F(MachineMonitorTest, AMachineThatReportsAgainLeavesTheListWithoutNotice) {
  cmMachine* schedd = table_machine("mon-schedd");
  cmMachine* a = reported("mon-a", 100);
  running_on(8, {a}, schedd);
  central->monitor_machines(10);
  ASSERT_EQ(central->machine_down_list.count(), 1);
  a->set_flag(cmMachine::STARTD_UP);
  a->set_time_stamp(static_cast<int>(time(nullptr)));
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  central->monitor_machines(10);
  EXPECT_EQ(central->machine_down_list.count(), 0);
  EXPECT_EQ(log.count_containing("down count"), 0);
  EXPECT_EQ(log.count_containing("to_be_added_steps"), 0);
}

TEST_F(MachineMonitorTest, AMachineDownWithoutStepsNeverWaitsOnTheList) {
  reported("mon-a", 100);
  central->monitor_machines(10);
  EXPECT_EQ(central->machine_down_list.count(), 0);
}

TEST_F(MachineMonitorTest, AMachineNeverHeardFromWithStepsIsReportedEveryPass) {
  cmMachine* schedd = table_machine("mon-schedd");
  cmMachine* never = table_machine("mon-never");
  running_on(9, {never}, schedd);
  LogCapture log(D_ALWAYS);
  for (int pass = 0; pass < 3; ++pass) central->monitor_machines(10);
  EXPECT_EQ(log.count_containing("cm_machine mon-never is never up, but jobs are running in that machine"), 3);
  EXPECT_GE(log.count_containing("cm_machine mon-never added tomachine-down-candidate list because there is "
                                 "nostartd update"),
            1);
  EXPECT_EQ(log.count_containing("cm_machine mon-never down\n"), 0) << "it is not declared down";
}

TEST_F(MachineMonitorTest, MachinesOutsideTheConfigurationAreNeverExamined) {
  cmMachine* outside = reported("mon-outside", 100);
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  central->monitor_machines(10);
  EXPECT_EQ(log.count_containing("mon-outside"), 0);
  EXPECT_TRUE(outside->has_flag(cmMachine::STARTD_UP));
}

TEST_F(MachineMonitorTest, AMismatchSeenOnOnePassIsOnlyNoted) {
  cmMachine* a = reported("mon-a", 0);
  a->set_flag(cmMachine::INITIATORS_MISMATCH);
  LogCapture log(D_FULLDEBUG);
  central->monitor_machines(10);
  EXPECT_TRUE(a->has_flag(cmMachine::MISMATCH_NOTED));
  EXPECT_EQ(log.count_containing("Queueing VerifyJobsOutboundTransaction"), 0);
}

}  // namespace
