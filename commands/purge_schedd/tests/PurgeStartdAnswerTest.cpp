// The purge order (16) of the tool's model, in-process, to a start daemon over loopback: the real
// start daemon that does not know the step (answer 0), the same daemon stopped (no answer at all)
// and the order peer answering -1, which a start daemon never does.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>

#include "LogCapture.h"
#include "StartdRunWorld.h"

#include "PurgeCommands.h"
#include "PurgeSchedd.h"
#include "qm/FileDesc.h"
#include "qm/Machine.h"
#include "qm/MachineQueue.h"
#include "qm/MungeCredential.h"
#include "qm/NetSettings.h"
#include "qm/Status.h"

namespace {

const char kTarget[] = "nodea.qmtest";
// The machine that runs the steps: its start daemon listens on this host.
const char kMachine[] = "localhost";

std::string joined(const LogCapture& log) {
  std::string text;
  for (const std::string& line : log.lines()) text += line;
  return text;
}

class PurgeStartdAnswer : public StartdWorld {
 protected:
  void SetUp() override {
    StartdWorld::SetUp();
    if (HasFatalFailure()) return;
    // The machine and its queue to the start daemon outlive a test: every test of the process
    // uses one port.
    static const int shared_port = test_sockets::free_ports(1)[0];
    keywords_["STARTD_STREAM_PORT"] = std::to_string(shared_port);
    MungeCredential::set_socket(munge_.socket().c_str());
    NetSettings::set_port(NetSettings::STARTD_STREAM_PORT, port());
    FileDesc::set_io_timeout(2);
    tool_ = new PurgeSchedd();
    tool_->setTargetHost(kTarget);
    Step::_allocFcn = &PurgeStep::createPurgeStep;
    machine_ = Machine::get_machine(kMachine);
  }
  void TearDown() override {
    if (daemon_.running()) daemon_.signal(SIGCONT);
    if (machine_ != nullptr) {
      machine_->machineQueue(Machine::STARTD_QUEUE)->wait_idle(30000);
      machine_->rel_ref("test");
    }
    if (step_ != nullptr) step_->rel_ref("test");
    delete tool_;
    FileDesc::set_io_timeout(FileDesc::kDefaultIoTimeout);
    NetSettings::reset_to_defaults();
    if (order_peer_.running()) order_peer_.stop(SIGKILL, 5000);
    StartdWorld::TearDown();
  }

  // Job 7 of the target with one Running step on the machine, waiting for the machine's purge
  // confirmation (mark 1).
  PurgeStep* waiting_step() {
    Job* job = new Job;
    job->get_ref("test");
    job->setNumber(7);
    job->setScheddHost(kTarget);
    job->setName("job7");
    auto* step = new PurgeStep;
    step->setNumber(0);
    step->state = Step::RUNNING;
    job->steps()->addStep(step);
    step->addMachine(machine_);
    tool_->insertJob(job);
    step_ = tool_->findStep(id());
    if (step_ == nullptr) return nullptr;
    Step::writeLock(step_, "test");
    step_->requeueStep(machine_, 1);
    step_->machineStatus(machine_)->spare = 1;
    Step::unlock(step_, "test");
    return step_;
  }
  static string id() { return string((std::string(kTarget) + ".7.0").c_str()); }

  // The order to the machine's start daemon, as the purge road queues it.
  int send_purge_order() {
    return machine_->queueStreamStartd(new PurgeJobOutboundTransaction(id(), 0, machine_->name()));
  }
  int mark() {
    Step::readLock(step_, "test");
    Status* status = step_->machineStatus(machine_);
    int spare = status != nullptr ? status->spare : -1;
    Step::unlock(step_, "test");
    return spare;
  }
  bool removed() {
    return eventually([&] {
      Step::readLock(step_, "test");
      bool done = step_->state == Step::REMOVED;
      Step::unlock(step_, "test");
      return done;
    });
  }

  // The removal ran to its end: the files' order went to the machine and the report of the
  // removal found no central manager (this process has none). Only then may the tool go.
  bool removal_ended(const LogCapture& log) {
    return eventually([&] {
      return log.count_containing("no central manager to report step " + std::string(id().chars())) > 0;
    });
  }

  PurgeSchedd* tool_ = nullptr;
  Machine* machine_ = nullptr;
  PurgeStep* step_ = nullptr;
  TestProcess order_peer_;
};

// The start daemon has no such step: the tool clears the mark and removes the step from the
// machine at once, without waiting for a status report.
TEST_F(PurgeStartdAnswer, AStepTheStartDaemonDoesNotKnowIsRemovedWithoutAReport) {
  ASSERT_TRUE(start_daemon());
  LogCapture log(D_ALWAYS);
  ASSERT_NE(waiting_step(), nullptr);
  ASSERT_EQ(send_purge_order(), 1);
  ASSERT_TRUE(removed()) << joined(log) << everything();
  ASSERT_TRUE(removal_ended(log)) << joined(log);
  EXPECT_EQ(mark(), 0);
  EXPECT_EQ(log.count_containing("Startd on machine " + std::string(kMachine) + " doesn't recognize step " +
                                 std::string(id().chars()) + ". Calling forceRemove."),
            1);
  EXPECT_EQ(log.count_containing(std::string(id().chars()) + " state change "), 1) << joined(log);
  EXPECT_EQ(tool_->indexedJobCount(), 0);
}

// A start daemon that takes the connection and never answers: the order is sent again until its
// tries are used up, then the step is declared removed from the machine.
TEST_F(PurgeStartdAnswer, ASilentStartDaemonGetsTheOrderFourTimesAndTheStepIsDeclaredRemoved) {
  ASSERT_TRUE(start_daemon());
  ASSERT_EQ(daemon_.signal(SIGSTOP), 0);
  LogCapture log(D_ALWAYS);
  ASSERT_NE(waiting_step(), nullptr);
  ASSERT_EQ(send_purge_order(), 1);
  ASSERT_TRUE(eventually([&] { return log.count_containing("Giving up.") > 0; }, std::chrono::seconds(60)))
      << joined(log);
  EXPECT_EQ(log.count_containing("Tried to send purge job transaction for step " + std::string(id().chars()) +
                                 " to Startd on " + kMachine + " 4 times. Giving up."),
            1)
      << joined(log);
  EXPECT_EQ(log.count_containing("Job step " + std::string(id().chars()) + " is declared to be removed from " +
                                 kMachine + "."),
            1);
  ASSERT_TRUE(removed()) << joined(log);
  // Awake again, the daemon takes the order to remove the step's files.
  ASSERT_EQ(daemon_.signal(SIGCONT), 0);
  ASSERT_TRUE(removal_ended(log)) << joined(log);
  EXPECT_EQ(log.count_containing("doesn't recognize step"), 0);
}

// An answer of -1: logged as no acknowledgement, nothing is sent again and the step keeps waiting
// for the machine's report (the mark stays).
TEST_F(PurgeStartdAnswer, AnAnswerOfMinusOneLeavesTheStepWaitingForTheReport) {
  write_config();
  setenv("QM_ORDER_PEER_ROLE", "startd", 1);
  setenv("QM_ORDER_PEER_RECORD", dir_.file("peer.record").c_str(), 1);
  setenv("QM_ORDER_PEER_ANSWER", "-1", 1);
  std::string why;
  ASSERT_EQ(order_peer_.start({QM_ORDER_PEER, "-f"}, dir_.file("order_peer.out"), dir_.file("order_peer.err"), why), 0)
      << why;
  unsetenv("QM_ORDER_PEER_ANSWER");
  ASSERT_TRUE(eventually([&] { return order_peer_.wait(0) != -1 || test_sockets::connects_tcp(port()); }));
  ASSERT_EQ(order_peer_.wait(0), -1) << ScratchDir::read(dir_.file("order_peer.err"));
  LogCapture log(D_ALWAYS);
  ASSERT_NE(waiting_step(), nullptr);
  ASSERT_EQ(send_purge_order(), 1);
  ASSERT_TRUE(eventually([&] { return log.count_containing("Cannot receive acknowledgement from Startd") > 0; }))
      << joined(log);
  ASSERT_EQ(machine_->machineQueue(Machine::STARTD_QUEUE)->wait_idle(20000), 1);
  EXPECT_EQ(count_of(ScratchDir::read(dir_.file("peer.record")), " code 16 "), 1);
  EXPECT_EQ(mark(), 1);
  Step::readLock(step_, "test");
  EXPECT_EQ(step_->state, Step::RUNNING);
  Step::unlock(step_, "test");
  EXPECT_EQ(log.count_containing("Calling forceRemove"), 0);
  EXPECT_EQ(log.count_containing("Giving up."), 0);
}

}  // namespace
