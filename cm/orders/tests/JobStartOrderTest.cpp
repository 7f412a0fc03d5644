// The job start order on the wire: the step as the schedd peer decodes it, the acknowledgement's
// effect on the step, the resends while the schedd is marked up and the return of the step to
// negotiation once it is marked down.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>

#include <string>
#include <vector>

#include "LogCapture.h"
#include "OrderFixture.h"
#include "PeerJobs.h"
#include "TestScheduler.h"
#include "NegotiatorCmd.h"
#include "StepReports.h"
#include "qm/DebugFlags.h"
#include "qm/FileDesc.h"

namespace {

const DebugMask kOrderLog = D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE;

// Keeps the route-flag word that the order leaves on its stream.
class WatchedJobStart : public JobStartCommand {
 public:
  WatchedJobStart(cmStep* step, unsigned int* flag_after) : JobStartCommand(step), flag_after_(flag_after) {}
  void do_command() override {
    JobStartCommand::do_command();
    *flag_after_ = stream->routeFlag();
  }

 private:
  unsigned int* flag_after_;
};

class JobStartOrderTest : public OrderTest {
 protected:
  void TearDown() override {
    machine_->clear_flag(cmMachine::SCHEDD_UP);
    OrderTest::TearDown();
  }

  // A Pending step on the machine "orders-exec" with a wall-clock limit, taken in as the schedd's
  // job list brings it, with localhost as its schedd; the fixture releases it.
  cmStep* received_pending_step(int job_number) {
    central->scheduler = new TestScheduler;
    machine_->set_connected(1);
    static_cast<cmMachine*>(Machine::get_machine("orders-exec"))->rel_ref(nullptr);
    // Dispatched now: the limit lies an hour ahead.
    std::string jobs = std::to_string(job_number) + "@localhost 0:1:dispatch=" + std::to_string(time(nullptr)) +
                       ":wall=3600:machines=orders-exec";
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    QmStream writer(new FileDesc(fds[0]));
    QmStream reader(new FileDesc(fds[1]));
    writer.encode();
    EXPECT_TRUE(peer_jobs::route_job_list(writer, jobs, "localhost"));
    EXPECT_TRUE(writer.endofrecord(1));
    reader.decode();
    EXPECT_TRUE(reader.skiprecord());
    Vector<cmJob*> list(0, 5);
    EXPECT_EQ(central->receive_steps(reader, &list, machine_), 1);
    {
      UpdateQueuesGuard queues("test");
      central->process_received_steps(&list);
    }
    list.clear();
    std::string id = "localhost." + std::to_string(job_number) + ".0";
    cmStep* s = find_step_for(string(id.c_str()), "test");
    EXPECT_NE(s, nullptr) << id;
    if (s == nullptr) return nullptr;
    steps_.push_back(s);
    // Set-up takes a received Pending step for Starting: the test moves it back as the start does.
    UpdateQueuesGuard queues("test");
    StepLockGuard lock(s, StepLockGuard::WRITE, "test");
    central->dequeue_step(s);
    s->change_state(Step::PENDING);
    central->enqueue_step(s);
    // As the start of a placed step files it by its wall-clock limit.
    central->scheduler->manage_wallclockqueue(s);
    return s;
  }
};

TEST_F(JobStartOrderTest, TheAcknowledgementDecidesTheStepsState) {
  start_peer(SCHEDD, "3=1,0,1");
  LogCapture log(kOrderLog);
  unsigned int flag_after = 1;
  cmStep* accepted = step(1);
  accepted->state = Step::PENDING;
  send(new WatchedJobStart(accepted, &flag_after));
  ASSERT_TRUE(idle());
  EXPECT_EQ(recorded("flag 32000003 code 3 \".1\" step \".1\"\n"), 1) << record();
  EXPECT_EQ(log.count_containing("Sent JOB_START (3) for .1"), 1);
  EXPECT_EQ(log.count_containing("Received ack=1 from JOB_START for .1"), 1);
  EXPECT_EQ(log.count_containing(".1 state change Idle(old)->Pending(cur)->Starting(new)"), 1);
  EXPECT_EQ(accepted->state, Step::STARTING);
  EXPECT_EQ(flag_after, 0u);

  // Answer 0: the schedd reports the step's fate itself; nothing is resent.
  cmStep* refused = step(2);
  refused->state = Step::PENDING;
  send(new JobStartCommand(refused));
  ASSERT_TRUE(idle());
  EXPECT_EQ(log.count_containing("Received ack=0 from JOB_START for .2"), 1);
  EXPECT_EQ(refused->state, Step::PENDING);
  EXPECT_EQ(recorded(" code 3 \".2\""), 1);

  // Answer 1 for a step that left Pending meanwhile changes nothing.
  cmStep* running = step(3);
  running->state = Step::RUNNING;
  send(new JobStartCommand(running));
  ASSERT_TRUE(idle());
  EXPECT_EQ(log.count_containing("Received ack=1 from JOB_START for .3"), 1);
  EXPECT_EQ(running->state, Step::RUNNING);
  EXPECT_EQ(log.count_containing(".3 state change"), 0);
  EXPECT_EQ(log.count_containing("attempt 1 failed"), 0);
  EXPECT_EQ(log.count_containing("Error receiving"), 0);
}

TEST_F(JobStartOrderTest, APeerThatClosesWithoutAnAnswerGetsTheOrderAgain) {
  start_peer(SCHEDD, "3=close");
  machine_->set_flag(cmMachine::SCHEDD_UP);
  LogCapture log(kOrderLog);
  cmStep* s = step(4);
  s->state = Step::PENDING;
  send(new JobStartCommand(s));
  ASSERT_TRUE(eventually([&] { return recorded(" code 3 \".4\"") == 2; })) << record();
  ASSERT_TRUE(idle());
  EXPECT_EQ(log.count_containing("Error receiving JOB_START ack from localhost"), 1);
  EXPECT_EQ(log.count_containing("JOB_START: Job .4 retrying on localhost."), 1);
  EXPECT_EQ(s->state, Step::STARTING);
}

TEST_F(JobStartOrderTest, RetriedWhileTheScheddIsUpAndGivenBackOnceItIsDown) {
  cmStep* s = received_pending_step(10);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->state, Step::PENDING);
  ASSERT_EQ(central->wallclockhardqueue.count(), 1);
  central->Max_CM_cycle_delay = 60;
  s->job_key = central->createJobKey();
  ASSERT_NE(s->job_key, -1);
  int key = s->job_key;
  machine_->set_flag(cmMachine::SCHEDD_UP);
  LogCapture log(kOrderLog);

  // Nobody listens: each failed attempt is retried, the waits growing.
  send(new JobStartCommand(s));
  const char* id = s->id().chars();
  std::string retrying = std::string("JOB_START: Job ") + id + " retrying on localhost.";
  ASSERT_TRUE(eventually([&] { return log.count_containing(retrying) >= 2; }));
  EXPECT_EQ(log.count_containing(": attempt 1 failed, next in 1 s."), 1);
  EXPECT_EQ(log.count_containing(": attempt 2 failed, next in 2 s."), 1);
  EXPECT_EQ(s->state, Step::PENDING);
  EXPECT_EQ(s->transactionCount(), 1);

  machine_->clear_flag(cmMachine::SCHEDD_UP);
  ASSERT_TRUE(idle());
  EXPECT_EQ(log.count_containing(std::string("JOB_START: Job ") + id +
                                 " Cannot contact schedd on localhost because schedd is down.  Job Start will not be "
                                 "retried."),
            1);
  EXPECT_EQ(s->state, Step::IDLE);
  EXPECT_EQ(log.count_containing(std::string(id) + " state change Starting(old)->Pending(cur)->Idle(new)"), 1);
  EXPECT_NE(s->class_rec->waiting_queue.find(s), nullptr);
  EXPECT_EQ(central->wallclockhardqueue.count(), 0);
  EXPECT_EQ(central->wallclocksoftqueue.count(), 0);
  EXPECT_EQ(s->dispatch_time, 0);
  EXPECT_EQ(s->job_key, -1);
  EXPECT_EQ(central->job_keys == key, 0) << "the job key is free again";
  EXPECT_EQ(log.count_containing("JobStartCommand::reInit requests NEGOTIATOR CYCLE"), 1);
  EXPECT_TRUE(central->negotiate_event.isPosted());
  EXPECT_EQ(s->transactionCount(), 0);
}

TEST_F(JobStartOrderTest, AStepNoLongerPendingIsLeftAloneWhenTheOrderIsGivenUp) {
  LogCapture log(kOrderLog);
  cmStep* s = step(5);
  s->state = Step::RUNNING;
  send(new JobStartCommand(s));
  ASSERT_TRUE(idle());
  EXPECT_EQ(log.count_containing("JOB_START: Job .5 Cannot contact schedd on localhost because schedd is down."), 1);
  EXPECT_EQ(log.count_containing("Step not pending when JobStart command aborted."), 1);
  EXPECT_EQ(log.count_containing("requests NEGOTIATOR CYCLE"), 0);
  EXPECT_EQ(log.count_containing("retrying"), 0);
  EXPECT_EQ(s->state, Step::RUNNING);
}

}  // namespace
