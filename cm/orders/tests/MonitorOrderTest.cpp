// The machine monitor's orders on the wire: the machine-down notice (2) reaches the schedd of the
// steps of a machine that went down, and a start daemon is asked to verify its steps (50) when it
// reports again after such a notice or when its initiators stayed mismatched over two passes. The
// order peer plays the schedd and the start daemon of "localhost".
#include <time.h>

#include <string>

#include "LogCapture.h"
#include "OrderFixture.h"
#include "ReportChannel.h"
#include "qm/DebugFlags.h"
#include "qm/Node.h"

namespace {

class MonitorOrderTest : public OrderTest {
 protected:
  void SetUp() override {
    OrderTest::SetUp();
    // The same keywords, with the machines named.
    std::string text = ScratchDir::read(files->config_file());
    files->write(text.substr(text.find('\n') + 1), "[machine localhost]\n[machine mon-down-a]\n[machine mon-down-b]\n");
    std::string problem;
    ASSERT_TRUE(files->install(&problem)) << problem;
    machine_->init(machine_->name());
    start_peer(SCHEDD);
    start_peer(STARTD);
  }
  void TearDown() override {
    for (auto& [m, s] : placed_) m->machine_steppath.remove(s);
    placed_.clear();
    central->machine_down_list.destroy();
    for (Machine* m : others_) m->rel_ref(nullptr);
    others_.clear();
    OrderTest::TearDown();
  }

  // A current machine whose start daemon last reported `age` seconds ago.
  cmMachine* reported(cmMachine* m, int age) {
    m->init(m->name());
    m->set_flag(cmMachine::CONNECTED | cmMachine::STARTD_UP);
    m->set_time_stamp(static_cast<int>(time(nullptr)) - age);
    return m;
  }
  cmMachine* other(const char* name) {
    cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(name));
    others_.push_back(m);
    return m;
  }
  // A step of localhost's schedd running on the machines.
  cmStep* running_on(int number, std::vector<cmMachine*> on) {
    cmStep* s = step(number);
    Node* node = new Node;
    for (cmMachine* m : on) {
      node->addMachine(m);
      m->machine_steppath.insert(s, s);
      placed_.push_back({m, s});
    }
    s->addNode(node);
    return s;
  }

  std::vector<Machine*> others_;
  std::vector<std::pair<cmMachine*, cmStep*>> placed_;
};

TEST_F(MonitorOrderTest, TheScheddHearsOnceOfAStepWhoseMachinesWentDownTogether) {
  machine_->set_flag(cmMachine::SCHEDD_UP);
  cmMachine* a = reported(other("mon-down-a"), 100);
  cmMachine* b = reported(other("mon-down-b"), 100);
  running_on(7, {a, b});
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  central->monitor_machines(10);
  EXPECT_EQ(log.count_containing("Queued command MachineMayBeDown"), 0) << "one interval later";
  central->monitor_machines(10);
  EXPECT_EQ(log.count_containing("Queued command MachineMayBeDown for step .7 to localhost"), 1);
  ASSERT_TRUE(idle(SCHEDD));
  EXPECT_EQ(recorded("code 2 "), 1) << record();
  EXPECT_EQ(recorded("\".7\""), 1) << record();
  EXPECT_EQ(recorded("mon-down-a"), 1) << record();
  EXPECT_EQ(recorded("mon-down-b"), 1) << record();
  EXPECT_TRUE(a->has_flag(cmMachine::VERIFY_STARTD));
}

TEST_F(MonitorOrderTest, AStartDaemonReportingAgainAfterTheNoticeIsAskedToVerify) {
  cmMachine* m = reported(machine_, 100);
  running_on(8, {m});
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  central->monitor_machines(10);
  ASSERT_EQ(log.count_containing("cm_machine localhost down"), 1);
  // The schedd came back before the next pass: its steps' schedd hears of the machine.
  m->set_flag(cmMachine::SCHEDD_UP);
  central->monitor_machines(10);
  ASSERT_TRUE(idle(SCHEDD));
  EXPECT_EQ(recorded("code 2 "), 1) << record();
  ASSERT_TRUE(m->has_flag(cmMachine::VERIFY_STARTD));

  Machine* report = new Machine(m->name());
  report->get_ref(nullptr);
  others_.push_back(report);
  report->set_startd_state(string("Idle"));
  ReportChannel channel;
  ASSERT_EQ(m->startdInfo(channel.send_machine(report)), 1);
  EXPECT_FALSE(m->has_flag(cmMachine::VERIFY_STARTD));
  ASSERT_TRUE(idle(STARTD));
  EXPECT_TRUE(eventually([&] { return recorded("code 50", STARTD) == 1; })) << record(STARTD);
  EXPECT_TRUE(eventually([] { return cmMachine::serverpath_updates_outstanding() == 0; }));
  central->serverpath.do_clear();
}

TEST_F(MonitorOrderTest, InitiatorsMismatchedOverTwoPassesBringOneVerifyRequest) {
  cmMachine* m = reported(machine_, 0);
  m->set_flag(cmMachine::INITIATORS_MISMATCH);
  LogCapture log(D_FULLDEBUG);
  central->monitor_machines(300);
  central->monitor_machines(300);
  EXPECT_EQ(log.count_containing("Queueing VerifyJobsOutboundTransaction to Startd localhost"), 1);
  EXPECT_FALSE(m->has_flag(cmMachine::MISMATCH_NOTED));
  ASSERT_TRUE(idle(STARTD));
  // The empty order waits for no answer: the peer may record it a moment later.
  EXPECT_TRUE(eventually([&] { return recorded("code 50", STARTD) == 1; })) << record(STARTD);
}

TEST_F(MonitorOrderTest, AScheddRecordOfStateZeroWhileTheScheddIsDownResetsIt) {
  Machine* report = new Machine(machine_->name());
  report->get_ref(nullptr);
  others_.push_back(report);
  report->set_schedd_state(0);
  ReportChannel channel;
  LogCapture log(D_ALWAYS);
  ASSERT_EQ(machine_->scheddInfo(channel.send_machine(report)), 1);
  EXPECT_TRUE(machine_->has_flag(cmMachine::SCHEDD_UP | cmMachine::CONNECTED));
  EXPECT_EQ(machine_->schedd_state(), 0);
  EXPECT_EQ(log.count_containing("Schedd on machine localhost is up"), 1);
  ASSERT_TRUE(idle(SCHEDD));
  EXPECT_TRUE(eventually([&] { return recorded("code 25") == 1; })) << record();
}

}  // namespace
