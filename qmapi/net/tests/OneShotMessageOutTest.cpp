// The forwarding of one hierarchical message: its retries over a queue to a port where nothing
// listens, the caller's status word and the forwarding lock released when the message goes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "LogCapture.h"
#include "TestSockets.h"
#include "Waiting.h"
#include "qm/DebugFlags.h"
#include "qm/MachineQueue.h"
#include "qm/OneShotMessageOut.h"

namespace {

class EmptyMessage : public OneShotMessageOut {
 public:
  EmptyMessage(int retries, int* status_word, Semaphore* lock) : OneShotMessageOut(77, retries, status_word, lock) {}
  void do_command() override {
    stream->encode();
    status = stream->endofrecord(1) ? 1 : 0;
  }
};

struct Forwarding {
  int status_word = 1;
  Semaphore lock{1, 0};
  std::atomic<bool> released{false};
};

// Sends a message with the given retries to a port where nothing listens; the caller holds the
// forwarding lock meanwhile and takes it again to wait for the message's fate.
void forward_to_nowhere(int retries, Forwarding& forwarding) {
  static const int closed_port = test_sockets::free_ports(1)[0];
  MachineStreamQueue* queue = new MachineStreamQueue("127.0.0.1", closed_port);
  forwarding.lock.p();
  queue->enQueue(new EmptyMessage(retries, &forwarding.status_word, &forwarding.lock), nullptr);
  std::thread waiter([&] {
    forwarding.lock.p();
    forwarding.released = true;
    forwarding.lock.v();
  });
  EXPECT_TRUE(eventually([&] { return forwarding.released.load(); }, std::chrono::seconds(60)));
  waiter.join();
  EXPECT_EQ(queue->wait_idle(20000), 1);
  queue->rel_ref(nullptr);
}

TEST(OneShotMessageOutTest, OneRetryFailsAtTheFirstFailureAndReleasesTheCaller) {
  LogCapture log(D_HIERARCHICAL | D_LOCKING);
  Forwarding forwarding;
  forward_to_nowhere(1, forwarding);
  EXPECT_EQ(forwarding.status_word, 0);
  EXPECT_EQ(log.count_containing("OneShotMessageOut::reInit(int): Transaction failed! Setting status to zero"), 1);
  EXPECT_EQ(log.count_containing("retries left"), 0);
  EXPECT_EQ(log.count_containing("OneShotMessageOut(): Transaction is complete. Final status is 0"), 1);
  EXPECT_EQ(log.count_containing("Releasing lock on forwardMessage."), 1);
}

TEST(OneShotMessageOutTest, ThreeRetriesCountDownBeforeTheyFail) {
  LogCapture log(D_HIERARCHICAL);
  Forwarding forwarding;
  forward_to_nowhere(3, forwarding);
  EXPECT_EQ(forwarding.status_word, 0);
  EXPECT_EQ(log.count_containing("Transmission failed! 2 retries left"), 1);
  EXPECT_EQ(log.count_containing("Transmission failed! 1 retries left"), 1);
  EXPECT_EQ(log.count_containing("Transaction failed! Setting status to zero"), 1);
  EXPECT_EQ(log.count_containing("Final status is 0"), 1);
}

TEST(OneShotMessageOutTest, WithoutAStatusWordTheDeletionIsLogged) {
  LogCapture log(D_HIERARCHICAL);
  EmptyMessage* message = new EmptyMessage(1, nullptr, nullptr);
  message->get_ref(nullptr);
  message->rel_ref(nullptr);
  EXPECT_EQ(log.count_containing("~OneShotMessageOut(): Transaction is deleted."), 1);
  EXPECT_EQ(log.count_containing("Final status"), 0);
}

}  // namespace
