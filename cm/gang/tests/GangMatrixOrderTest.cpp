// The gang scheduler's matrix list to a start daemon (105) and the start daemon's request for it
// (108), with the order peer as the start daemon of "localhost": what the list carries, its repeat
// after a lost answer, the one refresh per machine that a request may start, and the requests
// that start none.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "OrderFixture.h"
#include "ReportChannel.h"
#include "Gang.h"
#include "NegotiatorCmd.h"
#include "cm.h"
#include "cmMachine.h"
#include "qm/CommandTable.h"
#include "qm/GangSchedulingMatrix.h"
#include "qm/Thread.h"

namespace {

class GangMatrixOrderTest : public OrderTest {
 protected:
  void SetUp() override {
    OrderTest::SetUp();
    gang_ = new Gang;
    central->scheduler = gang_;
    for (const char* name : {"gm-x", "gm-y"}) {
      cmMachine* m = new cmMachine();
      m->get_ref(nullptr);
      m->init(string(name));
      others_.push_back(m);
    }
    manager().registerMachine(0, *machine_);
    manager().registerMachine(1, *others_[0]);
    manager().registerMachine(2, *others_[1]);
    machine_->set_startd_state(string("Idle"));
  }
  void TearDown() override {
    EXPECT_TRUE(idle(STARTD));
    OrderTest::TearDown();
    for (cmMachine* m : others_) m->rel_ref(nullptr);
  }
  MatrixManager& manager() { return *gang_->matrix_manager; }
  // Lists an uncommitted matrix over the machines.
  void listed(long id, const std::vector<cmMachine*>& nodes) {
    auto* m = new GangSchedulingMatrix(30, 1000);
    m->get_ref("test");
    m->set_id(id);
    m->set_commitTime(time(nullptr) + 3600);
    for (cmMachine* node : nodes) {
      GangSchedulingMatrix::NodeSchedule* none = nullptr;
      m->addNode(node, none);
    }
    manager().addMatrix(m);
    m->rel_ref("test");
  }
  // The peer recorded at least that many matrix lists and the queue is empty again.
  // The refresh thread runs under the control lock, which the test thread gives up meanwhile.
  bool sent(int lines) {
    const int held = Thread::holdsControl();
    if (held) Thread::loseControl();
    const bool done = eventually([&] { return recorded("code 105", STARTD) >= lines; }) && idle(STARTD);
    if (held) Thread::gainControl();
    return done;
  }
  InboundAnswer request(Machine* peer) {
    return run_inbound<RequestMatrixInboundTransaction>([](QmStream&) {}, peer, QM_PROTOCOL_VERSION,
                                                        daemon_identity());
  }

  Gang* gang_ = nullptr;
  std::vector<cmMachine*> others_;
};

TEST_F(GangMatrixOrderTest, TheListCarriesTheMatricesNamingTheMachineAndIsSentAgainAfterALostAnswer) {
  start_peer(STARTD, "105=close");
  // Named in no listed matrix: count 0 and no buffer; the first answer is lost, so it comes twice.
  listed(201, {others_[0]});
  gang_->refreshMatrix(machine_);
  ASSERT_TRUE(sent(2));
  EXPECT_EQ(recorded("flag 34000069 code 105 count 0\n", STARTD), 2) << record(STARTD);

  // Three listed, two of them name the machine: newest first, with their node lists.
  listed(202, {machine_, others_[1]});
  listed(203, {others_[1], machine_});
  gang_->refreshMatrix(machine_);
  ASSERT_TRUE(sent(3));
  EXPECT_EQ(recorded("flag 34000069 code 105 count 2 [\"gm-y\" \"localhost\"] [\"localhost\" \"gm-y\"]\n", STARTD), 1)
      << record(STARTD);
}

TEST_F(GangMatrixOrderTest, ARefreshRequestStartsOneRefreshPerMachineAndOnlyForAKnownStartDaemon) {
  start_peer(STARTD);
  listed(301, {machine_});
  LogCapture log(D_ALWAYS);
  InboundAnswer answer = request(machine_);
  EXPECT_TRUE(answer.answered);
  EXPECT_EQ(answer.value, 1);
  EXPECT_EQ(log.count_containing(
                "virtual void RequestMatrixInboundTransaction::do_command(): Request for Matrix Refresh received from "
                "localhost"),
            1);
  ASSERT_TRUE(sent(1));
  EXPECT_EQ(recorded("code 105 count 1 [\"localhost\"]", STARTD), 1) << record(STARTD);

  // While the list is locked the refresh waits; further requests for the machine start none.
  manager().p();
  EXPECT_EQ(request(machine_).value, 1);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(request(machine_).value, 1);
  EXPECT_EQ(log.count_containing("A refresh of the gang scheduling matrices of localhost is already pending."), 2);
  manager().v();
  ASSERT_TRUE(sent(2));
  EXPECT_EQ(recorded("code 105", STARTD), 2);

  // Answered, but nothing sent: a machine whose start daemon never reported, a peer that failed
  // validation (a user's credential on a daemon-only code), and under another scheduler.
  struct Case {
    const char* what;
    Machine* peer;
    bool gang;
    const char* logged;
  };
  const Case cases[] = {
      {"no start daemon report", others_[0], true, "gm-x is no machine whose start daemon has reported"},
      {"validation failure", validation_failure_mark(), true, nullptr},
      {"default scheduler", machine_, false,
       "Received a request to refresh the gang scheduling matricies from localhost but Gang Scheduling is not "
       "active"},
  };
  for (const Case& c : cases) {
    LogCapture quiet(D_ALWAYS);
    if (!c.gang) central->scheduler = nullptr;
    InboundAnswer refused = request(c.peer);
    central->scheduler = gang_;
    if (c.logged != nullptr) {
      EXPECT_EQ(refused.value, 1) << c.what;
      EXPECT_EQ(quiet.count_containing(c.logged), 1) << c.what;
    }
    EXPECT_EQ(quiet.count_containing("Sending matricies"), 0) << c.what;
  }
  EXPECT_TRUE(idle(STARTD));
  EXPECT_EQ(recorded("code 105", STARTD), 2);
}

}  // namespace
