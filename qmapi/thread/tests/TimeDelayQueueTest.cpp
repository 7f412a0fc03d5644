#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "Waiting.h"
#include "qm/Context.h"
#include "qm/Thread.h"
#include "qm/TimeDelayQueue.h"

namespace {

int now_seconds() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<int>(now.tv_sec);
}

class Member : public Context {
 public:
  explicit Member(const char* id, int when = 0) : id(id), when(when) {}
  const char* type_name() const override { return "Member"; }
  std::string id;
  int when;
};

// Time first, then id, as the central manager's queues order their members.
int member_compare(void* left, void* right) {
  auto* a = static_cast<Member*>(left);
  auto* b = static_cast<Member*>(right);
  if (a->when != b->when) return a->when < b->when ? -1 : 1;
  int c = strcmp(a->id.c_str(), b->id.c_str());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

struct Processed {
  std::string id;
  int at;
  int with_control;
};

class TestQueue : public TimeDelayQueue {
 public:
  // stamp: set_timestamp puts the member at now + delay; otherwise the member keeps its time.
  explicit TestQueue(int stamp, int leave_queued = 0)
      : TimeDelayQueue(member_compare), stamp_(stamp), leave_queued_(leave_queued) {}
  ~TestQueue() override {
    update_interval(0);
    wait_till_inactive();
  }

  void set_timestamp(Context* member) override {
    if (stamp_) static_cast<Member*>(member)->when = now_seconds() + delay();
  }
  int get_timestamp(Context* member) override { return static_cast<Member*>(member)->when; }
  int process(Context* member) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      processed_.push_back(Processed{static_cast<Member*>(member)->id, now_seconds(), Thread::holdsControl()});
    }
    if (!leave_queued_) dequeue(member);
    return 0;
  }

  std::vector<Processed> processed() {
    std::lock_guard<std::mutex> guard(lock_);
    return processed_;
  }
  size_t processed_count() { return processed().size(); }

 private:
  int stamp_;
  int leave_queued_;
  std::mutex lock_;
  std::vector<Processed> processed_;
};

TEST(TimeDelayQueue, EachMemberIsProcessedOnceAfterItsTimeInCompareOrder) {
  TestQueue queue(1);
  queue.set_delay(1);
  EXPECT_EQ(queue.delay(), 1);
  Member c("c"), a("a"), b("b");
  ASSERT_EQ(queue.enqueue(&c), 1);
  ASSERT_EQ(queue.enqueue(&a), 1);
  ASSERT_EQ(queue.enqueue(&b), 1);
  // Stamped in the same second, they leave by id; enqueued in one second and the next, by time.
  ASSERT_TRUE(eventually([&] { return queue.processed_count() == 3; }));
  std::vector<Processed> done = queue.processed();
  std::vector<Member*> expected = {&a, &b, &c};
  std::sort(expected.begin(), expected.end(), [](Member* x, Member* y) { return member_compare(x, y) < 0; });
  for (size_t i = 0; i < done.size(); ++i) {
    EXPECT_EQ(done[i].id, expected[i]->id);
    EXPECT_GE(done[i].at, expected[i]->when) << done[i].id << " came before its time";
    EXPECT_EQ(done[i].with_control, 1);
  }
  EXPECT_EQ(queue.count(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(queue.processed_count(), 3u) << "a member was processed twice";
}

TEST(TimeDelayQueue, AnEarlierMemberEnqueuedWhileTheThreadWaitsComesFirst) {
  TestQueue queue(0);
  int now = now_seconds();
  Member late("late", now + 3);
  Member early("early", now + 1);
  ASSERT_EQ(queue.enqueue(&late), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(queue.enqueue(&early), 1);
  ASSERT_TRUE(eventually([&] { return queue.processed_count() == 2; }));
  std::vector<Processed> done = queue.processed();
  EXPECT_EQ(done[0].id, "early");
  EXPECT_EQ(done[1].id, "late");
  EXPECT_LT(done[0].at, late.when) << "the early member waited for the late one";
  EXPECT_GE(done[1].at, late.when);
}

TEST(TimeDelayQueue, EnqueueTwiceAndDequeueAbsentAnswerZero) {
  TestQueue queue(0);
  Member far("far", now_seconds() + 3600);
  Member other("other", now_seconds() + 3600);
  EXPECT_EQ(queue.enqueue(&far), 1);
  EXPECT_EQ(queue.enqueue(&far), 0);
  EXPECT_EQ(queue.dequeue(&other), 0);
  EXPECT_EQ(queue.enqueue(nullptr), 0);
  EXPECT_EQ(queue.count(), 1);
  EXPECT_EQ(queue.dequeue(&far), 1);
  EXPECT_EQ(queue.dequeue(&far), 0);
  EXPECT_EQ(queue.count(), 0);
}

TEST(TimeDelayQueue, ADequeuedMemberIsNotProcessed) {
  TestQueue queue(0);
  Member soon("soon", now_seconds() + 1);
  Member kept("kept", now_seconds() + 1);
  queue.enqueue(&soon);
  queue.enqueue(&kept);
  EXPECT_EQ(queue.dequeue(&soon), 1);
  ASSERT_TRUE(eventually([&] { return queue.processed_count() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(queue.processed_count(), 1u);
  EXPECT_EQ(queue.processed()[0].id, "kept");
}

TEST(TimeDelayQueue, TakesNoReferences) {
  TestQueue queue(0);
  Member member("m", now_seconds() + 3600);
  queue.enqueue(&member);
  EXPECT_EQ(member.display_ref(), 0);
  queue.dequeue(&member);
  EXPECT_EQ(member.display_ref(), 0);
}

void collect(Context* member, void* into, void* extra) {
  auto* ids = static_cast<std::vector<std::string>*>(into);
  ids->push_back(static_cast<Member*>(member)->id + *static_cast<std::string*>(extra));
}

TEST(TimeDelayQueue, ScanVisitsTheMembersInOrder) {
  TestQueue queue(0);
  int later = now_seconds() + 3600;
  Member x("x", later + 2), y("y", later), z("z", later + 1), w("w", later);
  for (Member* m : {&x, &y, &z, &w}) queue.enqueue(m);
  std::vector<std::string> ids;
  std::string suffix = "!";
  queue.scan(collect, &ids, &suffix);
  EXPECT_EQ(ids, (std::vector<std::string>{"w!", "y!", "z!", "x!"}));
  queue.scan(nullptr, &ids, nullptr);
  for (Member* m : {&x, &y, &z, &w}) queue.dequeue(m);
}

// By id only: a queue whose order is not its due order.
int id_compare(void* left, void* right) {
  return strcmp(static_cast<Member*>(left)->id.c_str(), static_cast<Member*>(right)->id.c_str());
}

// The due time read at the enqueue decides when a member is processed, whatever its place in the
// compare order: a member behind one due much later fires at its own time, members leave in due
// order, and scan() still walks the compare order. A time changed in place counts only after the
// member is enqueued again.
TEST(TimeDelayQueue, MembersAreDueByTheirOwnTimesNotByTheCompareOrder) {
  class Queue : public TimeDelayQueue {
   public:
    Queue() : TimeDelayQueue(id_compare) {}
    ~Queue() override {
      update_interval(0);
      wait_till_inactive();
    }
    int get_timestamp(Context* member) override { return static_cast<Member*>(member)->when; }
    int process(Context* member) override {
      {
        std::lock_guard<std::mutex> guard(lock);
        done.push_back(Processed{static_cast<Member*>(member)->id, now_seconds(), 1});
      }
      dequeue(member);
      return 0;
    }
    std::vector<Processed> processed() {
      std::lock_guard<std::mutex> guard(lock);
      return done;
    }
    std::mutex lock;
    std::vector<Processed> done;
  } queue;
  const int now = now_seconds();
  Member a("a", now + 3600), b("b", now + 2), c("c", now + 1), d("d", now + 3600);
  for (Member* m : {&a, &b, &c, &d}) ASSERT_EQ(queue.enqueue(m), 1);
  std::vector<std::string> ids;
  std::string suffix;
  queue.scan(collect, &ids, &suffix);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d"}));
  // d's time moved in place: it keeps the time it was enqueued with until it is enqueued again.
  d.when = now + 1;
  ASSERT_TRUE(eventually([&] { return queue.processed().size() == 2; }));
  std::vector<Processed> done = queue.processed();
  EXPECT_EQ(done[0].id, "c");
  EXPECT_EQ(done[1].id, "b");
  EXPECT_GE(done[0].at, c.when);
  EXPECT_GE(done[1].at, b.when);
  EXPECT_LT(done[1].at, now + 60) << "b waited for a, which comes before it in the compare order";
  EXPECT_EQ(queue.count(), 2);
  ASSERT_EQ(queue.dequeue(&d), 1);
  ASSERT_EQ(queue.enqueue(&d), 1);
  ASSERT_TRUE(eventually([&] { return queue.processed().size() == 3; }));
  EXPECT_EQ(queue.processed()[2].id, "d");
  EXPECT_EQ(queue.dequeue(&a), 1);
}

// A process() that leaves its member queued: the queue takes it off itself and says so, and does
// not call process() for it again.
TEST(TimeDelayQueue, AMemberLeftQueuedByProcessIsTakenOff) {
  LogCapture log(D_ALWAYS);
  TestQueue queue(0, 1);
  Member stuck("stuck", now_seconds());
  ASSERT_EQ(queue.enqueue(&stuck), 1);
  ASSERT_TRUE(log.wait_for("TimeDelayQueue: process() left Member "));
  EXPECT_EQ(log.count_containing("it is taken off the queue.\n"), 1);
  EXPECT_EQ(queue.count(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(queue.processed_count(), 1u);
  // It may be queued again afterwards.
  stuck.when = now_seconds();
  EXPECT_EQ(queue.enqueue(&stuck), 1);
  EXPECT_TRUE(eventually([&] { return queue.processed_count() == 2; }));
}

TEST(TimeDelayQueue, LockNeededIsOne) {
  TestQueue queue(0);
  EXPECT_EQ(queue.lock_needed(), 1);
}

}  // namespace
