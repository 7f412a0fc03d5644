// The wall-clock queues' order on the wire: a due step's limit reaches the start daemon of its
// first machine (the order peer) as transaction 90 with the step id and the limit type.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/time.h>

#include <string>

#include "CmFixture.h"
#include "LogCapture.h"
#include "MungeFixture.h"
#include "ScratchDir.h"
#include "TestSockets.h"
#include "Waiting.h"
#include "ThreadQueues.h"
#include "qm/DebugFlags.h"
#include "qm/MachineQueue.h"
#include "qm/MungeCredential.h"
#include "qm/NetSettings.h"

namespace {

// Whole seconds with the fraction dropped, so a limit taken from it is not later than the moment
// of the call: at 1000.9 s it gives 1000.
int now() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int>(tv.tv_sec);
}

// The fixture runs the order peer as a separate process in the start daemon role and points this
// process at its port. A test enqueues due_step() on one of the central manager's queues and then
// polls the peer's record file, which is the only evidence of what arrived on the wire.
class WallClockOrderTest : public CmTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(munge_.ok()) << munge_.error();
    // Every test of the process uses one port: a queue of a machine that an earlier test made may
    // still be closing its connection.
    static const int shared_port = test_sockets::free_ports(1)[0];
    port_ = shared_port;
    std::string keywords = "STARTD_STREAM_PORT = " + std::to_string(port_) + "\nMUNGE_SOCKET = " + munge_.socket() +
                           "\nLOG = " + dir_.path() + "\nIO_TIMEOUT = 10\n";
    ASSERT_TRUE(install(keywords, ""));
    MungeCredential::set_socket(munge_.socket().c_str());
    NetSettings::set_port(NetSettings::STARTD_STREAM_PORT, port_);
    // These must be set before peer_.start(), since a child process sees only the environment it
    // is started with. The last argument 1 overwrites what an earlier test of the same process
    // left, whose files lay in another scratch directory.
    setenv("QMILL_CONFIG", files->config_file().c_str(), 1);
    setenv("QM_ORDER_PEER_RECORD", dir_.file("peer.record").c_str(), 1);
    setenv("QM_ORDER_PEER_ROLE", "startd", 1);
    std::string why;
    ASSERT_EQ(peer_.start({QM_ORDER_PEER, "-f"}, dir_.file("peer.out"), dir_.file("peer.err"), why), 0) << why;
    // The wait ends on either outcome, the peer's exit or its port being taken, so a peer that
    // dies at once fails the next assertion with its error output instead of using up the timeout.
    ASSERT_TRUE(eventually([&] { return peer_.wait(0) != -1 || test_sockets::tcp_port_taken(port_); }));
    ASSERT_EQ(peer_.wait(0), -1) << ScratchDir::read(dir_.file("peer.err"));
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, so the machine and the step may still
    // be null here.
    if (machine_ != nullptr) {
      // The queue drains while the peer can still answer; stopping the peer first could leave an
      // order failing and waiting for its next attempt.
      machine_->machineQueue(Machine::STARTD_QUEUE)->wait_idle(20000);
      machine_->rel_ref(nullptr);
    }
    if (step_ != nullptr) step_->rel_ref(nullptr);
    if (peer_.running()) peer_.stop(SIGTERM, 5000);
    NetSettings::reset_to_defaults();
    CmTest::TearDown();
  }

  std::string record() const { return ScratchDir::read(dir_.file("peer.record")); }

  // A Running step on localhost whose limit ends now.
  cmStep* due_step() {
    step_ = make_step(7);
    // This reference and the one that get_machine returns are both given back in TearDown.
    step_->get_ref(nullptr);
    step_->state = Step::RUNNING;
    machine_ = static_cast<cmMachine*>(Machine::get_machine("localhost"));
    step_->first_machine = machine_;
    step_->expected_end_time = now();
    step_->soft_limit_end_time = now();
    return step_;
  }

  MungeFixture munge_;
  ScratchDir dir_;
  TestProcess peer_;
  int port_ = 0;
  cmMachine* machine_ = nullptr;
  cmStep* step_ = nullptr;
};

TEST_F(WallClockOrderTest, TheHardLimitSendsType2ToTheFirstMachine) {
  LogCapture log(D_ALWAYS | D_FULLDEBUG | D_DAEMON);
  cmStep* step = due_step();
  ASSERT_EQ(central->wallclockhardqueue.enqueue(step), 1);
  // The newline is part of the searched text, so a record that is only partly written does not
  // match.
  ASSERT_TRUE(eventually([&] { return record().find("code 90 \".7\" 2\n") != std::string::npos; }))
      << record() << ScratchDir::read(dir_.file("peer.err"));
  EXPECT_EQ(log.count_containing("Step .7 exceeded the hard wallclock limit"), 1);
  EXPECT_EQ(log.count_containing("Sent STEP_LIMIT (90) for Hard Wall Clock limit for step .7 to localhost"), 1);
  EXPECT_EQ(log.count_containing("Sent StepLimitOutboundTransaction for step .7 to Startd on machine localhost"), 1);
  EXPECT_EQ(central->wallclockhardqueue.count(), 0);
  // The soft limit of this step has ended too, but the step was put on the hard queue alone, so
  // the flag must stay clear.
  EXPECT_EQ(step->soft_limit_passed, 0);
}

TEST_F(WallClockOrderTest, TheSoftLimitSetsTheFlagAndSendsType3) {
  LogCapture log(D_ALWAYS | D_FULLDEBUG | D_DAEMON);
  cmStep* step = due_step();
  ASSERT_EQ(central->wallclocksoftqueue.enqueue(step), 1);
  ASSERT_TRUE(eventually([&] { return record().find("code 90 \".7\" 3\n") != std::string::npos; })) << record();
  EXPECT_EQ(step->soft_limit_passed, 1);
  EXPECT_EQ(log.count_containing("Step .7 has reached soft wallclock limit"), 1);
  EXPECT_EQ(log.count_containing("Sent STEP_LIMIT (90) for Soft Wall Clock limit for step .7 to localhost"), 1);
}

}  // namespace
