// The daemon's hold, completed, preempted and global wait queues, and the filing of a step's
// reservation ids under a scheduler without reservations.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "CmFixture.h"
#include "LogCapture.h"
#include "qm/DebugFlags.h"

namespace {

class QueuesTest : public CmTest {
 protected:
  void TearDown() override {
    for (cmStep* step : steps_) step->rel_ref(nullptr);
    steps_.clear();
    group_owner_.reset();
    user_owner_.reset();
    CmTest::TearDown();
  }
  cmStep* step(int number) {
    cmStep* s = make_step(number);
    s->get_ref(nullptr);
    s->sequence = static_cast<unsigned>(number);  // as set-up numbers them: the priority orders tell steps apart
    s->user_rec = user_owner_.get();
    s->group_rec = group_owner_.get();
    steps_.push_back(s);
    return s;
  }
  void SetUp() override {
    CmTest::SetUp();
    user_owner_ = std::make_unique<UserRec>(const_cast<char*>("ann"));
    group_owner_ = std::make_unique<GroupRec>(const_cast<char*>("staff"));
  }
  std::unique_ptr<UserRec> user_owner_;
  std::unique_ptr<GroupRec> group_owner_;
  std::vector<cmStep*> steps_;
};

TEST_F(QueuesTest, PlainQueuesInsertOnceAndRemoveWhatTheyHold) {
  cmStep* s = step(1);
  struct Pair {
    bool (cm::*enqueue)(cmStep*);
    bool (cm::*dequeue)(cmStep*);
    RecordTree<cmStep>& tree;
  } pairs[] = {{&cm::enqueue_hold, &cm::dequeue_hold, cm::HoldList},
               {&cm::enqueue_completed, &cm::dequeue_completed, cm::CompletedList},
               {&cm::enqueue_minimum, &cm::dequeue_minimum, cm::MinumumList}};
  for (Pair& p : pairs) {
    EXPECT_TRUE((central.get()->*p.enqueue)(s));
    EXPECT_FALSE((central.get()->*p.enqueue)(s));
    EXPECT_EQ(p.tree.count(), 1);
    EXPECT_TRUE((central.get()->*p.dequeue)(s));
    EXPECT_FALSE((central.get()->*p.dequeue)(s));
    EXPECT_EQ(p.tree.count(), 0);
  }
}

TEST_F(QueuesTest, PreemptedPathsCountTheirKindForUserAndGroup) {
  LogCapture log(D_FULLDEBUG);
  cmStep* by_user = step(1);
  cmStep* by_system = step(2);
  central->enqueue_userpreempted(by_user);
  central->enqueue_systempreempted(by_system);
  EXPECT_EQ(user_owner_->user_preempted_steps_queued, 1);
  EXPECT_EQ(group_owner_->user_preempted_steps_queued, 1);
  EXPECT_EQ(user_owner_->sys_preempted_steps_queued, 1);
  EXPECT_EQ(group_owner_->sys_preempted_steps_queued, 1);
  EXPECT_EQ(log.count_containing("enqueue_userpreempted: user_rec user_preempted_steps_queued = 1 , group_rec "
                                 "user_preempted_steps_queued=1 "),
            1);

  // The user-preempted step is not on the system path: only the user counts change.
  EXPECT_EQ(central->dequeue_systempreempted(by_user), 0);
  EXPECT_EQ(user_owner_->sys_preempted_steps_queued, 1);
  EXPECT_EQ(central->dequeue_userpreempted(by_user), 1);
  EXPECT_EQ(user_owner_->user_preempted_steps_queued, 0);
  EXPECT_EQ(group_owner_->user_preempted_steps_queued, 0);
  EXPECT_EQ(central->dequeue_userpreempted(by_user), 0);
  EXPECT_EQ(central->dequeue_systempreempted(by_system), 1);
  EXPECT_EQ(group_owner_->sys_preempted_steps_queued, 0);
  EXPECT_EQ(log.count_containing("dequeue_systempreempted:  systempreemptedpath.dequeue returned 0."), 1);
}

TEST_F(QueuesTest, InconsistentFilingEndsTheDaemon) {
  cmStep* s = step(4);
  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] {
         central->enqueue_globalwait(s);
         central->enqueue_globalwait(s);
       },
       "Step .4 already in global wait queue."},
      {[&] { central->dequeue_globalwait(s); }, "Step .4 not in global wait queue."},
      {[&] {
         central->enqueue_userpreempted(s);
         central->enqueue_userpreempted(s);
       },
       "Step .4 already in user preempted queue."},
      {[&] {
         central->enqueue_systempreempted(s);
         central->enqueue_systempreempted(s);
       },
       "Step .4 already in system preempted queue."},
  };
  for (const Case& c : cases) {
    ChildResult result = run_in_child(c.call);
    EXPECT_EQ(result.status, 1) << c.message;
    EXPECT_NE(result.error.find(c.message), std::string::npos) << result.error;
  }
  // The parent's paths are untouched.
  central->enqueue_globalwait(s);
  central->dequeue_globalwait(s);
}

TEST_F(QueuesTest, WithoutTheBackfillSchedulerAStepLosesItsReservationIds) {
  LogCapture log(D_RESERVATION);
  cmStep* asking = step(1);
  asking->requested_reservation_id = string("r.1");
  cmStep* bound = step(2);
  bound->reservation_id = string("r.2");
  cmStep* plain = step(3);
  for (cmStep* s : {asking, bound, plain}) enqueue_step_reservation(s);
  for (cmStep* s : {asking, bound}) {
    EXPECT_EQ(s->requested_reservation_id.length(), 0);
    EXPECT_EQ(s->reservation_id.length(), 0);
  }
  EXPECT_EQ(log.count_containing("RES: enqueue_step_reservation: step .1: Advance Reservation does not support the "
                                 "QM_DEFAULT scheduler."),
            1);
  EXPECT_EQ(log.count_containing("Advance Reservation does not support"), 2);
}

TEST_F(QueuesTest, LeavingTheQueuesTakesAnAskingOrUnboundStepOffTheOrphanPath) {
  LogCapture log(D_RESERVATION);
  cmStep* asking = step(1);
  asking->requested_reservation_id = string("r.1");
  ASSERT_EQ(central->orphanpath.enqueue(asking, nullptr), 1);
  dequeue_step_reservation(asking);
  EXPECT_EQ(log.count_containing("Step .1(requested_reservation_id=r.1) has been removed from the orphanpath (rc=1)."), 1);
  cmStep* bound = step(2);
  bound->reservation_id = string("r.9");
  ASSERT_EQ(central->orphanpath.enqueue(bound, nullptr), 1);
  dequeue_step_reservation(bound);
  EXPECT_EQ(log.count_containing("Reservation r.9 doesn't exist. Step .2 has been removed from the orphanpath (rc=1)."),
            1);
  EXPECT_EQ(central->orphanpath.count(), 0);
  dequeue_step_reservation(step(3));  // neither id: nothing
  EXPECT_EQ(log.count_containing("RES: dequeue_step_reservation"), 3);
}

}  // namespace
