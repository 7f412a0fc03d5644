/*
 * Checks that an Event keeps a posted code for present and later waiters until it is reset, and
 * that its destruction releases those still waiting. Tests with a blocked waiter first poll
 * waiters() until the thread is inside wait(), then post or destroy. Results start at -100, a code
 * no test posts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "Waiting.h"
#include "qm/Event.h"

namespace {

class EventPostThenWait : public ::testing::TestWithParam<int> {};

TEST_P(EventPostThenWait, WaitAnswersThePostedValueAndTheMarkStays) {
  Event event;
  EXPECT_EQ(event.isPosted(), 0);
  event.do_post(GetParam());
  EXPECT_EQ(event.isPosted(), 1);
  EXPECT_EQ(event.wait(), GetParam());
  EXPECT_EQ(event.wait(), GetParam());
  event.reset();
  EXPECT_EQ(event.isPosted(), 0);
}

// 0 and -1 are included because a posted code must not be mistaken for "not posted": the mark is
// separate from the value.
INSTANTIATE_TEST_SUITE_P(Codes, EventPostThenWait, ::testing::Values(0, 1, -1, 90));

TEST(Event, PostReadyPostsZeroOnceAndKeepsAnEarlierPost) {
  Event fresh;
  fresh.post_ready();
  EXPECT_EQ(fresh.wait(), 0);
  fresh.do_post(5);  // a plain do_post replaces the code
  fresh.post_ready();
  EXPECT_EQ(fresh.wait(), 5);

  Event posted;
  posted.do_post(3);
  posted.post_ready();
  posted.post_ready();
  EXPECT_EQ(posted.wait(), 3);
}

TEST(Event, PostUnderTheLockUnlessPosted) {
  Event event;
  // The check and the post share one hold of the lock, so no other poster can slip between them.
  // The second pass finds the mark set and leaves 1 in place.
  for (int code : {1, 2}) {
    event.lock();
    if (!event.isPosted()) event.do_post(code);
    event.unlock();
  }
  EXPECT_EQ(event.wait(), 1);
}

TEST(Event, AWaiterWakesWithTheCode) {
  Event event;
  std::atomic<int> got{-100};
  std::thread waiter([&] { got = event.wait(); });
  ASSERT_TRUE(eventually([&] { return event.waiters() == 1; }));
  EXPECT_EQ(got.load(), -100);
  event.do_post(17);
  waiter.join();
  EXPECT_EQ(got.load(), 17);
  EXPECT_EQ(event.waiters(), 0);
}

TEST(Event, APostFollowedByResetStillWakesTheWaiter) {
  Event event;
  std::atomic<int> got{-100};
  std::thread waiter([&] { got = event.wait(); });
  ASSERT_TRUE(eventually([&] { return event.waiters() == 1; }));
  event.do_post(4);
  // The mark may be gone before the waiter runs again, so wait() must not depend on still seeing
  // it; the waiter gets 4 all the same.
  event.reset();
  waiter.join();
  EXPECT_EQ(got.load(), 4);
}

// The destructor wakes a waiter of an unposted event with -1 and lets it leave wait() before the
// event goes: the waiter returns without touching freed memory (ASan checks that).
TEST(Event, DestroyingAnUnpostedEventWakesItsWaitersWithMinusOne) {
  for (int round = 0; round < 20; ++round) {
    auto event = std::make_unique<Event>();
    // The waiters use a plain pointer, because the unique_ptr itself is changed by the reset below
    // while they run.
    Event* shared = event.get();
    std::atomic<int> got[3] = {-100, -100, -100};
    std::thread waiters[3];
    for (int i = 0; i < 3; ++i) waiters[i] = std::thread([&got, shared, i] { got[i] = shared->wait(); });
    ASSERT_TRUE(eventually([&] { return event->waiters() == 3; }));
    // This is the reset of unique_ptr, which destroys the event, not Event::reset().
    event.reset();
    for (int i = 0; i < 3; ++i) {
      waiters[i].join();
      EXPECT_EQ(got[i].load(), -1);
    }
  }
}

TEST(Event, DestroyingAPostedEventKeepsItsCode) {
  auto event = std::make_unique<Event>();
  event->do_post(8);
  std::atomic<int> got{-100};
  std::thread waiter([&] { got = event->wait(); });
  // Joined before the event is destroyed, as the lambda reaches it through the unique_ptr.
  waiter.join();
  event.reset();
  EXPECT_EQ(got.load(), 8);
}

}  // namespace
