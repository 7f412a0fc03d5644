// The machine status intake in one process: start daemon and schedd reports decoded from a real
// record stream into the real cmMachine, the server path they lead to (through its worker), and
// the machine going down.
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>

#include <functional>
#include <memory>

#include "LogCapture.h"
#include "MachineFixture.h"
#include "ReportChannel.h"
#include "Waiting.h"
#include "Scheduler.h"
#include "qm/Adapter.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Element.h"
#include "qm/Expr.h"
#include "qm/FileDesc.h"
#include "qm/Specifications.h"
#include "qm/Stream.h"
#include "qm/SubTypes.h"

namespace {

// Feeds encoded machine records through startdInfo, scheddInfo and decode_report and checks the
// resulting fields, flags and log lines. An accepted start daemon report may queue a server path
// update, which a worker carries out later, so tests wait for the worker before they look at the
// path. Reports are built as separate Machine objects, which the fixture keeps referenced until
// TearDown. Some tests skip the stream and call the update methods directly.
class MachineStatusTest : public MachineTest {
 protected:
  void SetUp() override { ASSERT_TRUE(configure("[machine m]\nclass = a a\n")); }

  // The order matters: the worker must have finished its updates before the path is cleared, and
  // the path must drop its references before the base class releases the machines.
  void TearDown() override {
    EXPECT_TRUE(eventually([] { return cmMachine::serverpath_updates_outstanding() == 0; }));
    for (Machine* reporter : reporters_) reporter->rel_ref(nullptr);
    reporters_.clear();
    // The server path's references go before the machines are released.
    if (central) central->serverpath.do_clear();
    MachineTest::TearDown();
  }

  // A configuration with the default MACHPRIO the daemon supplies.
  bool configure(const std::string& admin, const std::string& keywords = "") {
    if (!install(keywords, admin)) return false;
    QmConfig::this_cluster->set_machprio(scan("MACHPRIO = 0 - (LoadAvg)"));
    // This is both the rise a reported load must exceed to count as a change and the amount each
    // placement adds to the adjusted load.
    central->loadavg_increment = 0.5;
    return true;
  }

  // A new reading of the configuration files, as a reconfiguration makes it (the cm object stays),
  // with the machine set up from it.
  void reconfigure(const std::string& admin, cmMachine* m) {
    files->write("", admin);
    std::string problem;
    ASSERT_TRUE(files->install(&problem)) << problem;
    // The new reading needs the default MACHPRIO supplied again, while loadavg_increment sits in
    // the cm object and keeps its value.
    QmConfig::this_cluster->set_machprio(scan("MACHPRIO = 0 - (LoadAvg)"));
    m->init(m->name());
  }

  // The start daemon's view of machine m: Idle, configured at time 100.
  Machine* reporter(const char* name = "m") {
    Machine* report = new Machine(string(name));
    report->get_ref(nullptr);
    reporters_.push_back(report);
    report->set_startd_state(string("Idle"));
    // The time stays the same in every report, so a repeated report looks like the same
    // configuration and causes no rebuild of the initiators.
    report->set_startd_configtime(100);
    report->set_cpus(4);
    report->set_load_average(1.0);
    return report;
  }

  // Waits for the outstanding updates first, because the worker sets the flag. A timeout gives
  // false without reading the flag.
  bool on_server_path(cmMachine* m) {
    return eventually([&] { return cmMachine::serverpath_updates_outstanding() == 0; }) &&
           m->has_flag(cmMachine::ON_SERVERPATH);
  }

  ReportChannel channel_;
  std::vector<Machine*> reporters_;
};

// Only growth of more than 5120 since the last counted value is a change: 105121 against 100000
// counts, 105120 does not, and shrinking by any amount does not.
TEST_F(MachineStatusTest, UpdateFromContextCountsGrowthAboveTheThreshold) {
  struct Case {
    const char* what;
    long long swap_change;
    long long disk_change;
    int changed;
  } cases[] = {
      {"swap +5121", 5121, 0, 1},   {"swap +5120", 5120, 0, 0}, {"swap shrinks", -90000, 0, 0},
      {"disk +5121", 0, 5121, 1},   {"disk +5120", 0, 5120, 0}, {"disk shrinks", 0, -90000, 0},
  };
  for (const Case& c : cases) {
    cmMachine* m = machine("m");
    // Both baselines are set for each row, because a counted change moves them to the new reading.
    m->last_swap = 100000;
    m->last_disk = 200000;
    m->set_swap_space(100000 + c.swap_change);
    m->set_disk(200000 + c.disk_change);
    m->set_load_average(0.0);
    EXPECT_EQ(m->update_from_context(0), c.changed) << c.what;
    // In the disk rows the swap reading is itself 100000, so this check holds there whether or not
    // the change counted.
    EXPECT_EQ(m->last_swap, c.changed ? m->swap_space() : 100000) << c.what;
    EXPECT_EQ(m->update_from_context(1), 1) << c.what << ": a change passed in stays";
  }
}

// A rise counts when it exceeds the increment: 1.6 against 1.0 does, 1.5 does not. A fall of the
// same size counts only when no adjustments are outstanding, because the reported load may not yet
// include the work just placed.
TEST_F(MachineStatusTest, LoadAverageRules) {
  struct Case {
    const char* what;
    float adjusted;
    int adjustments;
    double reported;
    int changed;
  } cases[] = {
      {"rises by more than the increment", 1.0f, 2, 1.6, 1},
      {"rises by the increment", 1.0f, 0, 1.5, 0},
      {"falls by more, nothing outstanding", 2.0f, 0, 1.4, 1},
      {"falls by more, increments outstanding", 2.0f, 1, 1.4, 0},
  };
  for (const Case& c : cases) {
    cmMachine* m = machine("m");
    m->adjusted_loadavg = c.adjusted;
    m->loadavg_adjustments = c.adjustments;
    m->set_load_average(c.reported);
    EXPECT_EQ(m->update_from_context(0), c.changed) << c.what;
    EXPECT_FLOAT_EQ(m->adjusted_loadavg, c.changed ? static_cast<float>(c.reported) : c.adjusted) << c.what;
  }

  // Three placements, then three start daemon updates with the load unchanged.
  cmMachine* m = machine("m");
  m->set_load_average(1.0);
  for (int i = 0; i < 3; ++i) m->adjust_loadavg(1);
  EXPECT_EQ(m->loadavg_adjustments, 3);
  // The reported load of 1.0 plus three placements at 0.5 each gives 2.5.
  EXPECT_FLOAT_EQ(m->adjusted_loadavg, 2.5f);
  // Each update takes back one outstanding adjustment, so three updates bring the count from 3 to
  // 0.
  for (int i = 0; i < 3; ++i) m->update_from_context(0);
  EXPECT_EQ(m->loadavg_adjustments, 0);
}

TEST_F(MachineStatusTest, FirstReportBringsTheMachineOntoTheServerPath) {
  cmMachine* m = machine("m");
  LogCapture log(D_ALWAYS | D_MACHINE | D_FULLDEBUG);
  Machine* report = reporter();
  ASSERT_EQ(m->startdInfo(channel_.send_machine(report)), 1);
  EXPECT_EQ(log.count_containing("STARTD update for \"m\""), 1);
  EXPECT_EQ(log.count_containing("Marking startd available in machine object for m"), 1);
  EXPECT_EQ(log.count_containing("All initiators accounted for; machine m"), 1);
  EXPECT_EQ(log.count_containing("update server path thread with machine m "), 1);
  // The worker writes this line on its own thread, so the test waits for it instead of counting at
  // once. The priority is 0 - 1.0, from MACHPRIO and the reported load.
  ASSERT_TRUE(log.wait_for("Adding machine m to server list with priority -1.0"));
  EXPECT_TRUE(on_server_path(m));
  EXPECT_EQ(central->serverpath.count(), 1);
  EXPECT_EQ(m->cpus(), 4);
  EXPECT_TRUE(m->has_flag(cmMachine::STARTD_UP | cmMachine::STARTD_SEEN));
  // The line "class = a a" names two initiators, which gives two starters.
  EXPECT_EQ(m->max_starters, 2);

  // The same configuration time again: no rebuild, no second server-path update.
  ASSERT_EQ(m->startdInfo(channel_.send_machine(report)), 1);
  // The capture spans both reports, so a count of 1 shows that the second one added no line.
  EXPECT_EQ(log.count_containing("Updating initiators for m"), 1);
  EXPECT_EQ(log.count_containing("update server path thread with machine m "), 1);
  EXPECT_EQ(log.count_containing("Marking startd available"), 1);
}

TEST_F(MachineStatusTest, ChangedWindowCountsTellTheSchedulerOnce) {
  cmMachine* m = machine("m");
  Machine* report = reporter();
  report->append_adapter(switch_adapter("sw0", 4));
  report->append_adapter(switch_adapter("sw1", 4));
  ASSERT_EQ(m->startdInfo(channel_.send_machine(report)), 1);
  ASSERT_EQ(m->adapterCount(), 2);

  // The capture starts after the first report, so only the change from 4 to 8 can appear in it.
  LogCapture log(D_ALWAYS | D_NEGOTIATE);
  for (QmAdapter* a : {report->get_adapter(string("sw0")), report->get_adapter(string("sw1"))}) a->set_windowCount(8);
  ASSERT_EQ(m->startdInfo(channel_.send_machine(report)), 1);
  EXPECT_EQ(log.count_containing("Adapter window count of sw0 on m has changed from 4 to 8"), 1);
  // Both adapters changed, but only the first one found is logged; the next check shows that sw1
  // was updated all the same.
  EXPECT_EQ(log.count_containing("Adapter window"), 1);
  EXPECT_EQ(m->get_adapter(string("sw1"))->windowCount(), 8);
}

TEST_F(MachineStatusTest, AnAdapterTheReportNoLongerListsLeaves) {
  cmMachine* m = machine("m");
  Machine* report = reporter();
  report->append_adapter(switch_adapter("sw0", 4));
  report->append_adapter(switch_adapter("sw1", 4));
  ASSERT_EQ(m->startdInfo(channel_.send_machine(report)), 1);
  // A second report object for the same machine, with sw0 left out. A full report replaces the
  // adapter list, so absence from it means removal.
  Machine* shorter = reporter();
  shorter->append_adapter(switch_adapter("sw1", 4));
  ASSERT_EQ(m->startdInfo(channel_.send_machine(shorter)), 1);
  EXPECT_EQ(m->adapterCount(), 1);
  EXPECT_NE(m->get_adapter(string("sw1")), nullptr);
}

TEST_F(MachineStatusTest, ReportsOfEveryFormReachTheSendersMachine) {
  cmMachine* m = machine("m");
  ASSERT_EQ(m->startdInfo(channel_.send_machine(reporter())), 1);

  // The start daemon's change-bit form: bare items, no name, no end code.
  QmStream& partial = channel_.send([](QmStream& s) {
    return write_bare_item(s, SpecMachineCpus, Element::allocate_int(16)) &&
           write_bare_item(s, SpecMachineStartdState, Element::allocate_string(string("Busy")));
  }, 0x43000014);
  ASSERT_EQ(m->startdInfo(partial), 1);
  EXPECT_EQ(m->cpus(), 16);
  EXPECT_EQ(m->startd_state(), string("Busy"));

  // The adapter report: the name and the adapters only.
  Machine* adapters = reporter();
  adapters->append_adapter(switch_adapter("sw9", 2));
  ASSERT_EQ(m->decode_report(channel_.send_machine(adapters, Machine::kAdapterReportFlag)), 1);
  EXPECT_NE(m->get_adapter(string("sw9")), nullptr);
  // The adapter report's own object holds 4 cpus, so 16 shows that nothing but the adapters was
  // taken from it.
  EXPECT_EQ(m->cpus(), 16);
}

TEST_F(MachineStatusTest, ARecordNamingAnotherMachineChangesNothing) {
  cmMachine* m = machine("m");
  LogCapture log(D_ALWAYS);
  Machine* impostor = reporter("other");
  impostor->set_cpus(64);
  EXPECT_EQ(m->startdInfo(channel_.send_machine(impostor)), 0);
  // No report was accepted before this one, so cpus is still at its initial 0 and not the 64 that
  // was sent.
  EXPECT_EQ(m->cpus(), 0);
  EXPECT_FALSE(m->has_flag(cmMachine::STARTD_UP));
  EXPECT_EQ(log.count_containing("A report from m names the machine other; the report is refused."), 1);
  EXPECT_EQ(log.count_containing("Cannot receive update info from startd at m"), 1);
}

TEST_F(MachineStatusTest, ARecordFailingHalfwayLeavesThePreviousValues) {
  cmMachine* m = machine("m");
  ASSERT_EQ(m->startdInfo(channel_.send_machine(reporter())), 1);
  QmStream& broken = channel_.send([](QmStream& s) {
    int disk = SpecMachineDisk;
    int bad_kind = 4242;  // no element kind
    // The cpus item is complete and readable; decoding fails on the disk item after it. The 4
    // checked below shows that items read before a failure are not applied.
    return write_bare_item(s, SpecMachineCpus, Element::allocate_int(32)) && s.route(disk) && s.route(bad_kind);
  }, 0x43000014);
  EXPECT_EQ(m->startdInfo(broken), 0);
  EXPECT_EQ(m->cpus(), 4);
}

TEST_F(MachineStatusTest, StartTurnedFalseTakesTheMachineOffTheServerPath) {
  cmMachine* m = machine("m");
  Machine* report = reporter();
  ASSERT_EQ(m->startdInfo(channel_.send_machine(report)), 1);
  ASSERT_TRUE(on_server_path(m));

  reconfigure("[machine m]\nclass = a a\nSTART = F\n", m);
  LogCapture log(D_ALWAYS | D_MACHINE);
  // The report is the same as before, including its configuration time; the START expression alone
  // takes the machine off the path.
  ASSERT_EQ(m->startdInfo(channel_.send_machine(report)), 1);
  ASSERT_TRUE(log.wait_for("Deleting machine m from server list "));
  EXPECT_TRUE(eventually([] { return cmMachine::serverpath_updates_outstanding() == 0; }));
  EXPECT_FALSE(m->has_flag(cmMachine::ON_SERVERPATH));
  EXPECT_EQ(central->serverpath.count(), 0);
}

TEST_F(MachineStatusTest, StartTrueAgainBeforeTheUpdateRanLeavesTheMachineOn) {
  cmMachine* m = machine("m");
  ASSERT_EQ(m->startdInfo(channel_.send_machine(reporter())), 1);
  ASSERT_TRUE(on_server_path(m));
  LogCapture log(D_ALWAYS | D_MACHINE);
  // The worker waits for serverpath while START goes false and true again.
  central->serverpath.p();
  for (const char* admin : {"[machine m]\nclass = a a\nSTART = F\n", "[machine m]\nclass = a a\n"}) {
    reconfigure(admin, m);
    // update_serverpath is called with the machine's lock held.
    m->machine_lock.p();
    m->update_serverpath();
    m->machine_lock.v();
  }
  // The second change cancels the first, so nothing is pending by the time the worker gets
  // serverpath.
  EXPECT_FALSE(m->has_flag(cmMachine::SERVERPATH_CHANGE));
  // This must come before on_server_path, which waits for the worker, and the worker is waiting
  // for this lock.
  central->serverpath.v();
  EXPECT_TRUE(on_server_path(m));
  EXPECT_EQ(log.count_containing("Deleting machine m from server list"), 0);
  EXPECT_EQ(central->serverpath.count(), 1);
}

TEST_F(MachineStatusTest, ScheddRecordFromAFencedScheddIsReadAndDropped) {
  ASSERT_TRUE(configure("[machine m]\nschedd_fenced = true\n"));
  cmMachine* m = machine("m");
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  Machine* record = reporter();
  record->set_schedd_state(0);
  QmStream& in = channel_.send_machine(record);
  // A discarded record still returns 1, since it was read in full; a record with the wrong machine
  // name returns 0.
  EXPECT_EQ(m->scheddInfo(in), 1);
  EXPECT_EQ(log.count_containing("SCHEDD update for \"m\" discarded. Schedd has been fenced."), 1);
  // The record carried state 0, so 7, the state before any accepted schedd record, shows it was
  // not applied.
  EXPECT_EQ(m->schedd_state(), 7);
  EXPECT_EQ(m->cpus(), 0);
  EXPECT_EQ(m->time_stamp(), 0);
  // The record was consumed: the stream is at the end of it.
  EXPECT_FALSE(m->has_flag(cmMachine::CONNECTED));
}

TEST_F(MachineStatusTest, ScheddRecordNamingAnotherMachineChangesNothing) {
  cmMachine* m = machine("m");
  Machine* record = reporter("other");
  record->set_schedd_state(0);
  EXPECT_EQ(m->scheddInfo(channel_.send_machine(record)), 0);
  EXPECT_EQ(m->schedd_state(), 7);
  EXPECT_FALSE(m->has_flag(cmMachine::CONNECTED));
}

TEST_F(MachineStatusTest, ScheddStateDownWhileUpDownsTheSchedd) {
  cmMachine* m = machine("m");
  // The flag is set by hand because the test needs the change from up to down.
  m->set_flag(cmMachine::SCHEDD_UP);
  LogCapture log(D_ALWAYS);
  Machine* record = reporter();
  record->set_schedd_state(3);
  EXPECT_EQ(m->scheddInfo(channel_.send_machine(record)), 1);
  EXPECT_EQ(log.count_containing("Schedd on machine m is down"), 1);
  EXPECT_FALSE(m->has_flag(cmMachine::SCHEDD_UP));
  // CONNECTED tells that a record was accepted from the schedd, so it is set even when that record
  // reports the schedd down.
  EXPECT_TRUE(m->has_flag(cmMachine::CONNECTED));
  EXPECT_NE(m->time_stamp(), 0);
}

TEST_F(MachineStatusTest, MachineDownMarksBothDaemonsDown) {
  cmMachine* m = machine("m");
  ASSERT_EQ(m->startdInfo(channel_.send_machine(reporter())), 1);
  ASSERT_TRUE(on_server_path(m));
  m->set_flag(cmMachine::SCHEDD_UP | cmMachine::CONNECTED);
  LogCapture log(D_ALWAYS | D_MACHINE);
  {
    // The queue guard is taken before the machine lock, and both are held during machine_down. The
    // inner scope lets both go before the test waits for the worker.
    UpdateQueuesGuard queues("test");
    m->machine_lock.p();
    m->machine_down();
    m->machine_lock.v();
  }
  EXPECT_EQ(log.count_containing("Schedd on m no longer available."), 1);
  EXPECT_EQ(log.count_containing("Startd on machine m is down"), 1);
  EXPECT_EQ(log.count_containing("Schedd on machine m is down"), 1);
  EXPECT_EQ(m->startd_state(), string("Down"));
  EXPECT_FALSE(m->has_flag(cmMachine::CONNECTED | cmMachine::STARTD_UP | cmMachine::SCHEDD_UP));
  // machine_down only requests the removal; the worker takes the machine off the path afterwards.
  ASSERT_TRUE(log.wait_for("Deleting machine m from server list "));
}

}  // namespace
