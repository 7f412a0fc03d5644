// The central manager's orders on the wire: each order's record as the schedd or start daemon
// peer decodes it, the answer rules (a refusal is final, a transport failure is sent again after
// the queue's back-off), the limit of the duplicate removal and the step's pending list.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "LogCapture.h"
#include "OrderFixture.h"
#include "NegotiatorCmd.h"
#include "qm/DebugFlags.h"
#include "qm/FileDesc.h"
#include "qm/Stream.h"
#include "qm/Thread.h"

namespace {

const DebugMask kOrderLog = D_ALWAYS | D_FULLDEBUG;

using StepOrderTest = OrderTest;

TEST_F(StepOrderTest, EachScheddOrderCarriesItsRecordAndItsSentLine) {
  start_peer(SCHEDD);
  struct Case {
    const char* name;
    std::function<OutboundTransAction*(cmStep*)> make;
    const char* record;  // the peer's line
    const char* sent;    // the D_FULLDEBUG line of the order
    const char* also;    // a further line, or null
  } cases[] = {
      {"machine down",
       [](cmStep* s) {
         Vector<string> names;
         names.insert(string("node1"));
         names.insert(string("node2"));
         return new MachineDownCommand(s, names);
       },
       "code 2 \".11\" [\"node1\" \"node2\"]\n", "Sent MachineDown (2) for .11",
       "Received ack=1 from MachineDown for .11"},
      {"flags",
       [](cmStep* s) {
         s->flags = 0xFFFFFFFFu;
         return new JobFlagsCommand(s);
       },
       "code 4 \".12\" 0x1ffd01f\n", "Sent JOB_FLAGS (4) for .12", "Sending _flags value 1ffd01f for .12 to Schedd"},
      {"priority",
       [](cmStep* s) {
         s->user_priority = 42;
         return new JobPrioCommand(s);
       },
       "code 5 \".13\" 42\n", "Sent JOB_PRIO (5) for .13", nullptr},
      {"remove", [](cmStep* s) { return new JobRemoveCommand(s, string("gang scheduler")); },
       "code 6 \".14\" \"gang scheduler\"\n", "Sent JOB_REMOVE (6) for .14 by gang scheduler", nullptr},
      {"terminate, remove", [](cmStep* s) { return new JobTerminateCommand(s, string("ann"), 0); },
       "code 133 \".15\" \"ann\" 0\n", "Sent JOB_REMOVE (133) for .15 by ann", nullptr},
      {"terminate, vacate 1", [](cmStep* s) { return new JobTerminateCommand(s, string("bob"), 1); },
       "code 133 \".16\" \"bob\" 1\n", "Sent JOB_VACATE (133) for .16 by bob", nullptr},
      {"terminate, vacate 3", [](cmStep* s) { return new JobTerminateCommand(s, string("cm"), 3); },
       "code 133 \".17\" \"cm\" 3\n", "Sent JOB_VACATE (133) for .17 by cm", nullptr},
  };
  int number = 11;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(kOrderLog);
    cmStep* s = step(number++);
    send(c.make(s));
    ASSERT_TRUE(eventually([&] { return recorded(c.record) == 1; })) << record();
    ASSERT_TRUE(idle());
    EXPECT_EQ(log.count_containing(c.sent), 1);
    if (c.also != nullptr) {
      EXPECT_EQ(log.count_containing(c.also), 1);
    }
    EXPECT_EQ(log.count_containing("refused"), 0);
    EXPECT_EQ(s->transactionCount(), 0);
  }
}

TEST_F(StepOrderTest, NotRunNoticeCarriesTheCopiedIdAndMessageAfterTheStepIsGone) {
  start_peer(SCHEDD);
  LogCapture log(kOrderLog);
  cmStep* s = make_step(21);
  s->get_ref(nullptr);
  s->message = "4083-869 Step .21 was marked \"not runnable\" at noon";
  JobNotRunCommand* order = new JobNotRunCommand(s);
  EXPECT_EQ(s->display_ref(), 1) << "the notice holds no reference on the step";
  s->rel_ref(nullptr);
  send(order);
  ASSERT_TRUE(eventually([&] { return recorded("code 65 \".21\" \"4083-869 Step .21 was marked \"not runnable\" at noon\"\n") == 1; }))
      << record();
  ASSERT_TRUE(idle());
  EXPECT_EQ(log.count_containing("Sent JOB_NOTRUN (65) for .21"), 1);
}

TEST_F(StepOrderTest, PreemptResumeDuplicateAndVerifyOrders) {
  start_peer(SCHEDD);
  start_peer(STARTD);
  PreemptJobOutboundTransaction* preempt = new PreemptJobOutboundTransaction(string(".31"), string(".32"));
  ResumeJobOutboundTransaction* resume = new ResumeJobOutboundTransaction(string(".31"));
  for (OutboundTransAction* order : {static_cast<OutboundTransAction*>(preempt), static_cast<OutboundTransAction*>(resume)}) {
    order->setRouteVersion(3);
    order->setRouteType(2);
  }
  send(preempt);
  send(resume);
  send(new RemoveDuplicateRemoteJobOutboundTransaction(string("host.9")));
  send(new VerifyJobsOutboundTransaction, STARTD);
  ASSERT_TRUE(eventually([&] { return recorded("\n") == 3 && recorded("\n", STARTD) == 1; })) << record();
  ASSERT_TRUE(idle());
  ASSERT_TRUE(idle(STARTD));
  EXPECT_EQ(recorded("flag 3200005f code 95 \".31\" \".32\"\n"), 1) << record();
  EXPECT_EQ(recorded("flag 32000060 code 96 \".31\"\n"), 1) << record();
  EXPECT_EQ(recorded(" code 148 \"host.9\"\n"), 1) << record();
  // Nothing follows the code: no field, no rest of the record.
  EXPECT_EQ(recorded(" code 50\n", STARTD), 1) << record(STARTD);
}

// An answer other than 1 is final for the orders under the refusal rule; the machine-down notice
// takes any answer.
TEST_F(StepOrderTest, ARefusalIsFinalAndLoggedOnce) {
  start_peer(SCHEDD, "4=0;133=0;95=0;2=0");
  LogCapture log(kOrderLog);
  send(new JobFlagsCommand(step(41)));
  send(new JobTerminateCommand(step(42), string("ann"), 1));
  PreemptJobOutboundTransaction* preempt = new PreemptJobOutboundTransaction(string(".43"), string(".44"));
  preempt->setRouteVersion(3);
  preempt->setRouteType(2);
  send(preempt);
  send(new MachineDownCommand(step(45), Vector<string>()));
  // The last order's arrival shows that the refused ones were not retried in front of it.
  ASSERT_TRUE(eventually([&] { return recorded(" code 2 ") == 1; })) << record();
  ASSERT_TRUE(idle());
  EXPECT_EQ(recorded(" code 4 "), 1);
  EXPECT_EQ(recorded(" code 133 "), 1);
  EXPECT_EQ(recorded(" code 95 "), 1);
  EXPECT_EQ(log.count_containing("JOB_FLAGS for .41 was refused by localhost (answer 0)"), 1);
  EXPECT_EQ(log.count_containing("JOB_VACATE for .42 was refused by localhost (answer 0)"), 1);
  EXPECT_EQ(log.count_containing("Preempt command for .43 was refused by localhost (answer 0)"), 1);
  EXPECT_EQ(log.count_containing("refused"), 3);
  EXPECT_EQ(log.count_containing("Received ack=0 from MachineDown for .45"), 1);
  EXPECT_EQ(log.count_containing("attempt 1 failed"), 0);
}

// A peer that closes without an answer: the class's receive line, and the order goes again after
// the back-off; the duplicate removal sends a refusal again.
TEST_F(StepOrderTest, ATransportFailureIsSentAgainAfterTheBackOff) {
  start_peer(SCHEDD, "5=close;133=close;95=close;148=0");
  LogCapture log(kOrderLog);
  send(new JobPrioCommand(step(51)));
  send(new JobTerminateCommand(step(52), string("ann"), 0));
  send(new PreemptJobOutboundTransaction(string(".53"), string(".54")));
  send(new RemoveDuplicateRemoteJobOutboundTransaction(string("host.55")));
  ASSERT_TRUE(eventually([&] { return recorded(" code 148 ") == 2; }, std::chrono::seconds(60))) << record();
  ASSERT_TRUE(idle());
  EXPECT_EQ(recorded(" code 5 \".51\""), 2);
  EXPECT_EQ(recorded(" code 133 \".52\""), 2);
  EXPECT_EQ(recorded(" code 95 \".53\""), 2);
  EXPECT_EQ(log.count_containing("Error receiving JOB_PRIO ack from localhost"), 1);
  EXPECT_EQ(log.count_containing("Error receiving JOB_REMOVE ack from localhost"), 1);
  EXPECT_EQ(log.count_containing("Error receiving Preempt command ack from localhost"), 1);
  EXPECT_EQ(log.count_containing(": attempt 1 failed, next in 1 s."), 4);
  EXPECT_EQ(log.count_containing("refused"), 0);
}

TEST_F(StepOrderTest, TheDuplicateRemovalIsDroppedAfterItsSixthAttempt) {
  LogCapture log(D_ALWAYS);
  RemoveDuplicateRemoteJobOutboundTransaction order{string("host.61")};
  for (int attempt = 1; attempt <= 5; ++attempt) EXPECT_EQ(order.reInit(0), 1) << attempt;
  EXPECT_EQ(log.count_containing("Could not send cancel order"), 0);
  EXPECT_EQ(order.reInit(0), 0);
  EXPECT_EQ(log.count_containing(": Could not send cancel order for job host.61 to schedd on ."), 1);
}

// A write that fails: each class's "Cannot send" line (no queue: the machine name is empty).
TEST_F(StepOrderTest, AFailedWriteLogsTheClassLine) {
  struct Case {
    std::function<OutboundTransAction*(cmStep*)> make;
    const char* line;
  } cases[] = {
      {[](cmStep* s) { return new MachineDownCommand(s, Vector<string>()); },
       "Cannot send MachineDown command to schedd on \n"},
      {[](cmStep* s) { return new JobFlagsCommand(s); }, "Cannot send JOB_FLAGS data to schedd on \n"},
      {[](cmStep* s) { return new JobPrioCommand(s); }, "Cannot send JOB_PRIO data to schedd on \n"},
      {[](cmStep* s) { return new JobRemoveCommand(s, string("x")); }, "Cannot send JOB_REMOVE data to schedd on \n"},
      {[](cmStep* s) { return new JobNotRunCommand(s); }, "Cannot send JOB_NOTRUN data to schedd on \n"},
      {[](cmStep* s) { return new JobTerminateCommand(s, string("x"), 2); },
       "Cannot send JOB_VACATE data to schedd on \n"},
      {[](cmStep*) { return new PreemptJobOutboundTransaction(string(".1"), string(".2")); },
       "Cannot send Preempt command data to schedd on \n"},
      {[](cmStep*) { return new ResumeJobOutboundTransaction(string(".1")); },
       "Cannot send Resume command data to schedd on \n"},
      {[](cmStep*) { return new RemoveDuplicateRemoteJobOutboundTransaction(string("h.1")); },
       "RemoveDuplicateRemoteJobOutboundTransaction::do_command(): Cannot send data to schedd on \n"},
      {[](cmStep* s) { return new JobStartCommand(s); }, "Cannot send JOB_START command to schedd on \n"},
  };
  int number = 71;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    close(sockets[1]);
    QmStream stream(new FileDesc(sockets[0]));
    LogCapture log(D_ALWAYS);
    OutboundTransAction* order = c.make(step(number++));
    order->get_ref(nullptr);
    EXPECT_EQ(order->executeCommand(&stream), 0);
    // The order took the control lock as it does on a queue's thread; the queues need it back.
    Thread::loseControl();
    EXPECT_EQ(log.count_containing(c.line), 1);
    order->rel_ref(nullptr);
  }
}

// An order on the queue is on its step's pending list and holds the step; the step's purge calls
// purge() on it and empties the list.
class WatchedFlagsOrder : public JobFlagsCommand {
 public:
  WatchedFlagsOrder(cmStep* step, int* purged) : JobFlagsCommand(step), purged_(purged) {}
  void purge() override { ++*purged_; }

 private:
  int* purged_;
};

TEST_F(StepOrderTest, AQueuedOrderIsOnItsStepsPendingListUntilTheQueueLetsGo) {
  // No peer yet: the order waits on the queue between attempts.
  LogCapture log(kOrderLog);
  cmStep* s = step(81);
  int before = s->display_ref();
  int purged = 0;
  send(new WatchedFlagsOrder(s, &purged));
  EXPECT_EQ(s->transactionCount(), 1);
  EXPECT_EQ(s->display_ref(), before + 1);
  ASSERT_TRUE(log.wait_for(": attempt 1 failed, next in 1 s.")) << [&] {
    std::string all;
    for (const std::string& line : log.lines()) all += line;
    return all;
  }();
  EXPECT_EQ(s->transactionCount(), 1);

  s->purgeTransActions();
  EXPECT_EQ(purged, 1);
  EXPECT_EQ(s->transactionCount(), 0);

  start_peer(SCHEDD);
  ASSERT_TRUE(eventually([&] { return recorded(" code 4 \".81\"") == 1; })) << record();
  ASSERT_TRUE(idle());
  EXPECT_EQ(purged, 1) << "a delivered order is not purged";
  EXPECT_EQ(s->display_ref(), before);

  // Delivered without a purge: off the list at the queue's end.
  send(new WatchedFlagsOrder(s, &purged));
  ASSERT_TRUE(idle());
  EXPECT_EQ(s->transactionCount(), 0);
  EXPECT_EQ(s->display_ref(), before);
}

}  // namespace
