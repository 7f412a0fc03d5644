// Filing steps with their user and group per class: queued or not, the queued and idle limits of
// the user, the group and the user's class record, dependency waits and the key exchange.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CmFixture.h"
#include "LogCapture.h"
#include "cm/GroupRec.h"
#include "cm/UserRec.h"
#include "qm/DebugFlags.h"

namespace {

// Files hand-made steps through central->add_to_user and checks where they land. The fixture
// builds one class, one user and one group, plus a class record for the user and one for the
// group, each with a queued and a not-queued queue. step() makes a step wired to these records, a
// test sets limits, flags or a dependency on them, and queued() then reads the outcome from the
// four queues and the step's own flag. TearDown must empty the queues before the steps and records
// go.
class AdmissionTest : public CmTest {
 protected:
  void SetUp() override {
    CmTest::SetUp();
    class_ = std::make_unique<ClassRec>(const_cast<char*>("small"));
    user_ = std::make_unique<UserRec>(const_cast<char*>("ann"));
    group_ = std::make_unique<GroupRec>(const_cast<char*>("staff"));
    uclass_ = std::make_unique<AuxClassRec>(class_.get(), step_uprio_compare);
    uclass_->owner = user_.get();
    gclass_ = std::make_unique<AuxClassRec>(class_.get(), step_prio_compare);
  }
  void TearDown() override {
    // Steps leave the four queues before their reference is given back, so no queue is left
    // pointing at a step that may be gone. A step sits in two of the four queues at most, yet
    // remove is called on all four, so the loop needn't know where it was filed.
    for (cmStep* s : steps_) {
      for (StepQueue* q : {&uclass_->queued_queue, &uclass_->not_queued_queue, &gclass_->queued_queue,
                           &gclass_->not_queued_queue})
        q->remove(s);
      s->rel_ref(nullptr);
    }
    steps_.clear();
    // The records go in the reverse order of SetUp: the class records hold plain pointers to the
    // class, and uclass_ to its owner, so they must go before what they point to.
    gclass_.reset();
    uclass_.reset();
    group_.reset();
    user_.reset();
    class_.reset();
    CmTest::TearDown();
  }
  cmStep* step(int number, Step::state_code state = Step::IDLE) {
    cmStep* s = make_step(number);
    // This reference belongs to the fixture and keeps the step alive whatever add_to_user does
    // with it; TearDown gives it back.
    s->get_ref(nullptr);
    s->sequence = static_cast<unsigned>(number);
    s->state = state;
    s->user_rec = user_.get();
    s->group_rec = group_.get();
    s->class_rec = class_.get();
    s->user_class_rec = uclass_.get();
    s->group_class_rec = gclass_.get();
    // The step is counted by hand here, since add_to_user ends the process when it queues a step
    // of a user whose step count is zero.
    user_->step_count++;
    group_->step_count++;
    steps_.push_back(s);
    return s;
  }
  // Reads the user's queued queue for the answer and holds the other places to it: the group's
  // queue, the CM_QUEUED_STEP flag and both not-queued queues must agree. A step found in no queue
  // at all therefore fails the test instead of passing for a step kept back.
  bool queued(cmStep* s) {
    bool in_user = uclass_->queued_queue.find(s) != nullptr;
    bool in_group = gclass_->queued_queue.find(s) != nullptr;
    EXPECT_EQ(in_user, in_group);
    EXPECT_EQ(in_user, (s->cm_flags & cmStep::CM_QUEUED_STEP) != 0);
    EXPECT_EQ(uclass_->not_queued_queue.find(s) == nullptr, in_user);
    EXPECT_EQ(gclass_->not_queued_queue.find(s) == nullptr, in_user);
    return in_user;
  }

  std::unique_ptr<ClassRec> class_;
  std::unique_ptr<UserRec> user_;
  std::unique_ptr<GroupRec> group_;
  std::unique_ptr<AuxClassRec> uclass_;
  std::unique_ptr<AuxClassRec> gclass_;
  std::vector<cmStep*> steps_;
};

TEST_F(AdmissionTest, QueuedLimitsKeepAThirdIdleStepBackWithTheirMark) {
  struct Case {
    const char* name;
    // A limit of -1 holds nothing back, as the first case shows. With a limit of 2, the two idle
    // steps filed beforehand use up either kind, so an idle limit leaves the same mark and log
    // line as a queued limit. In "group idle, user room" the user has 2 of 5 steps queued and
    // passes, while the group is at its 2.
    int user_queued, user_idle, group_queued, group_idle, class_queued;
    unsigned int mark;  // the not-queued marks of the third step; 0: it is queued
    const char* line;
  } cases[] = {
      {"no limits", -1, -1, -1, -1, -1, 0, nullptr},
      {"user queued", 2, -1, -1, -1, -1, Step::MAX_QUEUED_USER, "Step .3 not queued; user ann at max queued."},
      {"user idle", -1, 2, -1, -1, -1, Step::MAX_QUEUED_USER, "Step .3 not queued; user ann at max queued."},
      {"group idle, user room", 5, -1, -1, 2, -1, Step::MAX_QUEUED_GROUP,
       "Step .3 not queued; group staff at max queued."},
      {"class queued", -1, -1, -1, -1, 2, Step::MAX_QUEUED_CLASS,
       "Step .3 not queued; user ann at max queued for class small."},
      {"user and group", 2, -1, 2, -1, -1, Step::MAX_QUEUED_USER | Step::MAX_QUEUED_GROUP,
       "Step .3 not queued; group staff at max queued."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs zero counts, clear record flags and empty queues, so the fixture is taken
    // down and built again within the one test. This also empties steps_.
    TearDown();
    SetUp();
    user_->max_steps_queued = c.user_queued;
    user_->max_steps_idle = c.user_idle;
    group_->max_steps_queued = c.group_queued;
    group_->max_steps_idle = c.group_idle;
    uclass_->max_steps_queued = c.class_queued;
    cmStep* first = step(1);
    cmStep* second = step(2);
    central->add_to_user(first);
    central->add_to_user(second);
    // The smallest limit in the table is 2, so two steps fit in every case; the counts below are
    // worthless if either was kept back.
    ASSERT_TRUE(queued(first));
    ASSERT_TRUE(queued(second));

    // Opened after the first two steps are filed, so the log counts below concern the third step
    // alone.
    LogCapture log(D_QUEUE | D_FULLDEBUG);
    cmStep* third = step(3);
    central->add_to_user(third);
    EXPECT_EQ(third->flags & (Step::MAX_QUEUED_USER | Step::MAX_QUEUED_GROUP | Step::MAX_QUEUED_CLASS), c.mark);
    EXPECT_EQ(queued(third), c.mark == 0);
    EXPECT_EQ(user_->steps_queued, c.mark == 0 ? 3 : 2);
    EXPECT_EQ(group_->queued_count, c.mark == 0 ? 3 : 2);
    // Reaching a limit is marked twice, on the step and on the record that owns the limit, and the
    // two must tell the same story.
    EXPECT_EQ((user_->flags & UserRec::QUEUE_LIMIT) != 0, (c.mark & Step::MAX_QUEUED_USER) != 0);
    EXPECT_EQ((group_->flags & GroupRec::AT_MAX_QUEUED) != 0, (c.mark & Step::MAX_QUEUED_GROUP) != 0);
    EXPECT_EQ(uclass_->at_max, (c.mark & Step::MAX_QUEUED_CLASS) != 0);
    // The user test runs on the first pass and again on the second when a test failed.
    EXPECT_EQ(log.count_containing("test_maxqueued: user ann"), c.mark == 0 ? 1 : 2);
    // When both user and group are full the step carries both marks, but the case expects just the
    // group's line.
    if (c.line != nullptr) {
      EXPECT_EQ(log.count_containing(c.line), 1);
    }
  }
}

TEST_F(AdmissionTest, StepsNotIdleAreCountedWithoutATestAndFinishedOnesAreNotCounted) {
  // A limit of 0 leaves no room for a step that is tested, so the running step below can get in
  // only by skipping the test. It still counts: steps_queued goes from 0 to 1.
  user_->max_steps_queued = 0;
  LogCapture log(D_QUEUE);
  cmStep* running = step(1, Step::RUNNING);
  central->add_to_user(running);
  EXPECT_TRUE(queued(running));
  EXPECT_EQ(log.count_containing("test_maxqueued"), 0);
  EXPECT_EQ(user_->steps_queued, 1);

  // Held later: taken out by the caller, filed again as not queued and uncounted.
  uclass_->queued_queue.remove(running);
  gclass_->queued_queue.remove(running);
  // The step was counted while running. Filing it again on hold must take that count back, from 1
  // to 0 for user and group alike, and clear CM_QUEUED_STEP, which queued() checks.
  running->state = Step::HOLD;
  central->add_to_user(running);
  EXPECT_FALSE(queued(running));
  EXPECT_EQ(user_->steps_queued, 0);
  EXPECT_EQ(group_->queued_count, 0);

  cmStep* schedd_down = step(2);
  schedd_down->flags |= Step::SCHEDD_DOWN;
  central->add_to_user(schedd_down);
  EXPECT_FALSE(queued(schedd_down));
  EXPECT_EQ(user_->steps_queued, 0);
}

TEST_F(AdmissionTest, AnEmptyDependencyIsTrueAndAnyOtherTextWaits) {
  LogCapture log(D_FULLDEBUG);
  cmStep* empty = step(1);
  // The dependency text is left empty; the flag is what marks the step as waiting, and filing must
  // clear it before the step can be queued.
  empty->flags |= Step::UNRESOLVED_DEPENDENCY;
  central->add_to_user(empty);
  EXPECT_TRUE(queued(empty));
  EXPECT_EQ(empty->flags & Step::UNRESOLVED_DEPENDENCY, 0u);
  EXPECT_EQ(log.count_containing("Step .1 to be queued; dependency TRUE"), 1);

  cmStep* holds = step(2);
  holds->flags |= Step::UNRESOLVED_DEPENDENCY;
  holds->dependency = string("1 == 1 && T");
  central->add_to_user(holds);
  EXPECT_TRUE(queued(holds));
  EXPECT_EQ(holds->flags & Step::UNRESOLVED_DEPENDENCY, 0u);
  EXPECT_EQ(log.count_containing("Step .2 has dependency DEPENDENCY = (1 == 1 && T) "), 1);

  // A name nothing answers cannot be evaluated yet; hostile texts are refused by the parser.

  for (const std::string& text : {std::string("a == 0"), std::string(100000, 'x'), std::string(300, '(') + "1" + std::string(300, ')'), std::string("((a == 0)")}) {
    // Two steps are already filed, so the four texts get the numbers 3 to 6.
    cmStep* waiting = step(static_cast<int>(steps_.size()) + 1);
    waiting->flags |= Step::UNRESOLVED_DEPENDENCY;
    waiting->dependency = string(text.c_str());
    central->add_to_user(waiting);
    EXPECT_FALSE(queued(waiting));
    // The flag has to stay set along with the step being kept back; it marks the dependency as
    // still open.
    EXPECT_NE(waiting->flags & Step::UNRESOLVED_DEPENDENCY, 0u);
  }
  // One line for each of the four texts: a text the parser refuses ends the same way as a name
  // without a value. The two steps queued earlier add none.
  EXPECT_EQ(log.count_containing("not queued; dependency cannot yet be determined"), 4);
}

TEST_F(AdmissionTest, SwapKeyExchangesKeysUnlessASysprioIsFixed) {
  cmStep* a = step(1);
  cmStep* b = step(2);
  a->q_sysprio = 10;
  a->prio_date = 100;
  b->q_sysprio = 20;
  b->prio_date = 200;
  central->swap_key(a, b);
  // Each step takes the other's q_sysprio and keeps its own former value in previous_q_sysprio: a
  // goes from 10 to 20 and remembers 10. The sequences 1 and 2 come from the step numbers.
  EXPECT_EQ(a->q_sysprio, 20);
  EXPECT_EQ(a->previous_q_sysprio, 10);
  EXPECT_EQ(b->q_sysprio, 10);
  EXPECT_EQ(b->previous_q_sysprio, 20);
  EXPECT_EQ(a->prio_date, 200);
  EXPECT_EQ(a->sequence, 2u);
  EXPECT_EQ(b->sequence, 1u);

  // The flag on one of the two steps is enough to stop the exchange. Without it, this second call
  // would bring a back to 10, 100 and sequence 1.
  b->flags |= Step::FIXED_SYSPRIO;
  central->swap_key(a, b);
  EXPECT_EQ(a->q_sysprio, 20);
  EXPECT_EQ(a->prio_date, 200);
  EXPECT_EQ(a->sequence, 2u);
}

TEST_F(AdmissionTest, InconsistentFilingEndsTheDaemon) {
  cmStep* s = step(1);
  central->add_to_user(s);
  // add_to_user ends its process on such a mismatch, so it runs in a child and the test reads the
  // exit status and error text.
  ChildResult twice = run_in_child([&] { central->add_to_user(s); });
  EXPECT_NE(twice.status, 0);
  EXPECT_NE(twice.error.find("Step .1 already in user class queue."), std::string::npos) << twice.error;

  cmStep* orphan = step(2);
  // step() has just counted this step, so the count is set back to zero to create the mismatch.
  user_->step_count = 0;
  ChildResult uncounted = run_in_child([&] { central->add_to_user(orphan); });
  EXPECT_NE(uncounted.status, 0);
  EXPECT_NE(uncounted.error.find("User ann step count zero and step .2 is queued."), std::string::npos)
      << uncounted.error;
}

}  // namespace
