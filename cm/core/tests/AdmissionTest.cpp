// Filing steps with their user and group per class: queued or not, the queued and idle limits of
// the user, the group and the user's class record and the admission of kept-back steps when room
// comes free, dependencies, the user's own order among its steps, the key exchange, the running
// limits' rescan and the pending-preemption test.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CmFixture.h"
#include "LogCapture.h"
#include "GroupRec.h"
#include "UserRec.h"
#include "cmJob.h"
#include "qm/DebugFlags.h"
#include "qm/Machine.h"

namespace {

const unsigned int kMarks = Step::MAX_QUEUED_USER | Step::MAX_QUEUED_GROUP | Step::MAX_QUEUED_CLASS;

class AdmissionTest : public CmTest {
 protected:
  void SetUp() override {
    CmTest::SetUp();
    class_ = klass("small");
    user_ = user("ann");
    group_ = group("staff");
  }
  void TearDown() override {
    release_steps();
    if (job_ != nullptr) job_->rel_ref(nullptr);
    job_ = nullptr;
    // The user and group records refer to the class records by name while they go.
    users_.clear();
    groups_.clear();
    classes_.clear();
    CmTest::TearDown();
  }

  ClassRec* klass(const char* name) {
    auto& record = classes_[name];
    if (!record) record = std::make_unique<ClassRec>(const_cast<char*>(name));
    return record.get();
  }
  UserRec* user(const char* name) {
    auto& record = users_[name];
    if (!record) record = std::make_unique<UserRec>(const_cast<char*>(name));
    return record.get();
  }
  GroupRec* group(const char* name) {
    auto& record = groups_[name];
    if (!record) record = std::make_unique<GroupRec>(const_cast<char*>(name));
    return record.get();
  }

  // A step of the user, group and class (the fixture's own unless named), with the records a set-up
  // links, in global_steppath and its schedd's schedd_steppath as a received step is.
  cmStep* step(int number, Step::state_code state = Step::IDLE, UserRec* u = nullptr, GroupRec* g = nullptr,
               ClassRec* c = nullptr) {
    cmStep* s = adopt(make_step(number), u, g, c);
    s->state = state;
    s->schedd_machine = static_cast<cmMachine*>(Machine::get_machine("schedd.example"));
    string key = s->id();
    EXPECT_EQ(central->global_steppath.enqueue(s, &key), 1);
    EXPECT_EQ(s->schedd_machine->schedd_steppath.enqueue(s, nullptr), 1);
    return s;
  }
  // Admission as a received step has it: filed with its user and group, then enqueued.
  void admit(cmStep* s) {
    central->add_to_user(s);
    central->enqueue_step(s);
    enqueued_.push_back(s);
  }
  // A state change as every caller makes it.
  void change(cmStep* s, Step::state_code next) {
    central->dequeue_step(s);
    s->change_state(next);
    central->enqueue_step(s);
  }
  void terminate(cmStep* s) { change(s, Step::TERMINATED); }

  // Two named steps of one job (ids "sub.example.4.0" and "sub.example.4.1"), active in it.
  std::vector<cmStep*> job_steps(const char* first_name, const char* second_name) {
    job_ = static_cast<cmJob*>(cm::allocJob());
    job_->get_ref(nullptr);
    job_->setScheddHost("sub.example");
    job_->setNumber(4);
    // More steps than these stay active, so the job never waits in the inactive queue here.
    job_->active_steps = 10;
    std::vector<cmStep*> made;
    int number = 0;
    for (const char* name : {first_name, second_name}) {
      cmStep* s = make_step(number);
      s->setName(name);
      job_->steps()->addStep(s);
      s->setNumber(number++);
      s->cm_job = job_;
      job_->get_ref(nullptr);
      s->cm_flags |= cmStep::CM_ACTIVE_IN_JOB;
      made.push_back(s);
    }
    for (cmStep*& s : made) s = adopt(s);
    return made;
  }
  // Links a made step to its records (the fixture's own unless named) as its set-up does; the
  // fixture keeps a reference on it.
  cmStep* adopt(cmStep* s, UserRec* u = nullptr, GroupRec* g = nullptr, ClassRec* c = nullptr) {
    u = u != nullptr ? u : user_;
    g = g != nullptr ? g : group_;
    c = c != nullptr ? c : class_;
    s->get_ref(nullptr);
    s->sequence = static_cast<unsigned>(s->number());
    s->user_rec = u;
    s->group_rec = g;
    s->class_rec = c;
    s->user_class_rec = u->get_uclass(c);
    s->group_class_rec = g->get_gclass(c);
    u->step_count++;
    g->step_count++;
    steps_.push_back(s);
    return s;
  }

  bool queued(cmStep* s) {
    bool in_user = s->user_class_rec->queued_queue.find(s) != nullptr;
    bool in_group = s->group_class_rec->queued_queue.find(s) != nullptr;
    EXPECT_EQ(in_user, in_group);
    EXPECT_EQ(in_user, (s->cm_flags & cmStep::CM_QUEUED_STEP) != 0);
    EXPECT_EQ(s->user_class_rec->not_queued_queue.find(s) == nullptr, in_user);
    EXPECT_EQ(s->group_class_rec->not_queued_queue.find(s) == nullptr, in_user);
    return in_user;
  }

  // Takes every step out of whatever holds it, then gives back the test's references.
  void release_steps() {
    for (cmStep* s : enqueued_) {
      if (s->state != Step::TERMINATED) central->dequeue_step(s);
    }
    for (cmStep* s : steps_) {
      for (StepQueue* q : {&s->user_class_rec->queued_queue, &s->user_class_rec->not_queued_queue,
                           &s->group_class_rec->queued_queue, &s->group_class_rec->not_queued_queue})
        q->remove(s);
      string key = s->id();
      central->global_steppath.dequeue(&key);
      if (s->schedd_machine != nullptr) s->schedd_machine->schedd_steppath.dequeue(s);
      if (job_ != nullptr) job_->steps()->removeStep(s);
    }
    for (cmStep* s : steps_) s->rel_ref(nullptr);
    steps_.clear();
    enqueued_.clear();
  }

  ClassRec* class_ = nullptr;
  UserRec* user_ = nullptr;
  GroupRec* group_ = nullptr;
  cmJob* job_ = nullptr;
  std::map<std::string, std::unique_ptr<ClassRec>> classes_;
  std::map<std::string, std::unique_ptr<UserRec>> users_;
  std::map<std::string, std::unique_ptr<GroupRec>> groups_;
  std::vector<cmStep*> steps_;
  std::vector<cmStep*> enqueued_;
};

TEST_F(AdmissionTest, QueuedLimitsKeepAThirdIdleStepBackUntilAQueuedOneLeaves) {
  struct Case {
    const char* name;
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
    TearDown();
    SetUp();
    user_->max_steps_queued = c.user_queued;
    user_->max_steps_idle = c.user_idle;
    group_->max_steps_queued = c.group_queued;
    group_->max_steps_idle = c.group_idle;
    AuxClassRec* uclass = user_->get_uclass(class_);
    uclass->max_steps_queued = c.class_queued;
    cmStep* first = step(1);
    cmStep* second = step(2);
    admit(first);
    admit(second);
    ASSERT_TRUE(queued(first));
    ASSERT_TRUE(queued(second));

    LogCapture log(D_QUEUE | D_FULLDEBUG);
    cmStep* third = step(3);
    admit(third);
    EXPECT_EQ(third->flags & kMarks, c.mark);
    EXPECT_EQ(queued(third), c.mark == 0);
    EXPECT_EQ(third->state, c.mark == 0 ? Step::IDLE : Step::NOTQUEUED);
    EXPECT_EQ(user_->steps_queued, c.mark == 0 ? 3 : 2);
    EXPECT_EQ(group_->queued_count, c.mark == 0 ? 3 : 2);
    EXPECT_EQ((user_->flags & UserRec::QUEUE_LIMIT) != 0, (c.mark & Step::MAX_QUEUED_USER) != 0);
    EXPECT_EQ((group_->flags & GroupRec::AT_MAX_QUEUED) != 0, (c.mark & Step::MAX_QUEUED_GROUP) != 0);
    EXPECT_EQ(uclass->at_max, (c.mark & Step::MAX_QUEUED_CLASS) != 0);
    // The user test runs on the first pass and again on the second when a test failed.
    EXPECT_EQ(log.count_containing("test_maxqueued: user ann"), c.mark == 0 ? 1 : 2);
    if (c.line != nullptr) {
      EXPECT_EQ(log.count_containing(c.line), 1);
    }

    // The first step leaves the daemon: its place goes to the third.
    terminate(first);
    EXPECT_EQ(log.count_containing("Adding maxqueued step .3 to system queues"), c.mark == 0 ? 0 : 1);
    EXPECT_TRUE(queued(third));
    EXPECT_EQ(third->state, Step::IDLE);
    EXPECT_EQ(third->flags & kMarks, 0u);
    EXPECT_EQ(class_->waiting_queue.find(third), third);
    EXPECT_EQ(class_->not_queued_queue.find(third), nullptr);
    EXPECT_EQ(user_->steps_queued, 2);
    EXPECT_EQ(group_->queued_count, 2);
    EXPECT_EQ(uclass->steps_idle, 2);
  }
}

TEST_F(AdmissionTest, RoomComingFreeAdmitsTheBestKeptBackStepFirstAndSkipsStepsOfRecordsAtALimit) {
  // One group, two users in two classes; the group lets two steps queue.
  group_->max_steps_queued = 2;
  UserRec* bob = user("bob");
  ClassRec* large = klass("large");
  bob->max_steps_queued = 0;  // bob's own limit keeps his steps back whatever the group has
  cmStep* a1 = step(1);
  cmStep* a2 = step(2);
  cmStep* low = step(3);               // ann, small
  cmStep* high = step(4, Step::IDLE, nullptr, nullptr, large);  // ann, large
  cmStep* bobs = step(5, Step::IDLE, bob, nullptr, large);
  high->q_sysprio = 100;
  bobs->q_sysprio = 1000;
  for (cmStep* s : {a1, a2, low, high, bobs}) admit(s);
  ASSERT_TRUE(queued(a1));
  ASSERT_TRUE(queued(a2));
  for (cmStep* s : {low, high, bobs}) ASSERT_FALSE(queued(s));
  ASSERT_NE(group_->flags & GroupRec::AT_MAX_QUEUED, 0);

  LogCapture log(D_QUEUE | D_FULLDEBUG);
  terminate(a1);
  // Of the group's kept-back steps, bob's is passed over (bob at his limit) and the better of
  // ann's two is admitted; the group is full again, so the other stays back.
  EXPECT_TRUE(queued(high));
  EXPECT_FALSE(queued(low));
  EXPECT_FALSE(queued(bobs));
  EXPECT_NE(bob->flags & UserRec::QUEUE_LIMIT, 0);
  EXPECT_EQ(log.count_containing("Adding maxqueued step .4 to system queues"), 1);
  EXPECT_EQ(log.count_containing("Adding maxqueued step"), 1);
  EXPECT_EQ(log.count_containing("\tFound max queued step .4"), 1);
  EXPECT_EQ(log.count_containing("\tFound max queued step .3"), 1);
  EXPECT_NE(group_->flags & GroupRec::AT_MAX_QUEUED, 0);

  // With the group's limit gone, the next leaving step lets the rest of ann's in and clears the
  // marks of the records that have nothing left to admit.
  group_->max_steps_queued = -1;
  terminate(a2);
  EXPECT_TRUE(queued(low));
  EXPECT_FALSE(queued(bobs));
  EXPECT_EQ(group_->flags & GroupRec::AT_MAX_QUEUED, 0);
}

TEST_F(AdmissionTest, StepsNotIdleAreCountedWithoutATestAndFinishedOnesAreNotCounted) {
  user_->max_steps_queued = 0;
  LogCapture log(D_QUEUE);
  cmStep* running = step(1, Step::RUNNING);
  central->add_to_user(running);
  EXPECT_TRUE(queued(running));
  EXPECT_EQ(log.count_containing("test_maxqueued"), 0);
  EXPECT_EQ(user_->steps_queued, 1);

  // Held later: taken out by the caller, filed again as not queued and uncounted.
  running->user_class_rec->queued_queue.remove(running);
  running->group_class_rec->queued_queue.remove(running);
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

TEST_F(AdmissionTest, ADependencyWaitsUntilItsStepEndsThenQueuesOrMakesTheStepNotRun) {
  struct Case {
    int completion_code;
    Step::state_code dependent_state;
  } cases[] = {{0, Step::IDLE}, {256, Step::NOTRUN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.completion_code);
    TearDown();
    SetUp();
    std::vector<cmStep*> ab = job_steps("a", "b");
    cmStep* a = ab[0];
    cmStep* b = ab[1];
    b->flags |= Step::UNRESOLVED_DEPENDENCY;
    b->dependency = string("a == 0");
    LogCapture log(D_FULLDEBUG);
    admit(a);
    admit(b);
    EXPECT_EQ(log.count_containing("Step sub.example.4.1 not queued; dependency cannot yet be determined"), 1);
    EXPECT_FALSE(queued(b));
    EXPECT_EQ(b->state, Step::NOTQUEUED);

    a->completion_code = c.completion_code;
    change(a, Step::COMPLETED);
    EXPECT_EQ(b->state, c.dependent_state);
    EXPECT_EQ(b->flags & Step::UNRESOLVED_DEPENDENCY, 0u);
    Element* machine = job_->fetch("machine.b");
    std::string text = b->message.chars();
    if (c.dependent_state == Step::IDLE) {
      EXPECT_TRUE(queued(b));
      EXPECT_EQ(log.count_containing("Step sub.example.4.1 to be queued; dependency TRUE"), 1);
      EXPECT_EQ(machine, nullptr);
      EXPECT_EQ(text, "");
    } else {
      EXPECT_FALSE(queued(b));
      EXPECT_EQ(log.count_containing("Step sub.example.4.1 not run; dependency FALSE"), 1);
      EXPECT_EQ(log.count_containing("Step sub.example.4.1 enqueued NOTRUN"), 1);
      ASSERT_NE(machine, nullptr);
      string value("unset");
      machine->to_string(value);
      EXPECT_EQ(std::string(value.chars()), "");
      EXPECT_NE(text.find("4083-869 Step sub.example.4.1 was marked \"not runnable\" at "), std::string::npos) << text;
      EXPECT_NE(text.find(" due to dependency."), std::string::npos) << text;
      // Without a schedd machine no order goes out (the order's trip is the order tests').
      EXPECT_EQ(log.count_containing("Step sub.example.4.1 has no schedd machine; no not-run order is sent."), 1);
    }
    if (machine != nullptr) machine->deallocate();
  }
}

TEST_F(AdmissionTest, AnEmptyDependencyIsTrueAndAnUnreadableOneWaitsWithItsFlag) {
  LogCapture log(D_FULLDEBUG);
  cmStep* empty = step(1);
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

  // A name nothing answers cannot be evaluated yet; hostile texts (100,000 characters, nested
  // deeper than the parser takes, unbalanced) cannot be read at all. Each waits; nothing ends.
  for (const std::string& text : {std::string("a == 0"), std::string(100000, 'x'),
                                  std::string(300, '(') + "1" + std::string(300, ')'), std::string("((a == 0)"),
                                  std::string("a == 0) || (1")}) {
    cmStep* waiting = step(static_cast<int>(steps_.size()) + 1);
    waiting->flags |= Step::UNRESOLVED_DEPENDENCY;
    waiting->dependency = string(text.c_str());
    central->add_to_user(waiting);
    EXPECT_FALSE(queued(waiting));
    EXPECT_NE(waiting->flags & Step::UNRESOLVED_DEPENDENCY, 0u);
    EXPECT_EQ(waiting->state, Step::IDLE);
  }
  EXPECT_EQ(log.count_containing("not queued; dependency cannot yet be determined"), 5);
}

TEST_F(AdmissionTest, AUsersNewStepTakesTheWorseKeyOfItsNeighboursInTheUsersOwnOrder) {
  struct Case {
    const char* name;
    int old_user_priority, old_key;  // the user's own order: the higher user priority first
    int new_user_priority, new_key;  // the system order: the higher key first
    Step::state_code old_state;
    unsigned int fixed;  // FIXED_SYSPRIO on the old step
    bool exchanged;
    const char* line;
  } cases[] = {
      {"new step after an idle one", 10, 5, 1, 50, Step::IDLE, 0, true, "Reposition previous steps on system queues"},
      {"new step before an idle one", 1, 50, 10, 5, Step::IDLE, 0, true, "Reposition following steps on system queues"},
      {"fixed SYSPRIO", 10, 5, 1, 50, Step::IDLE, Step::FIXED_SYSPRIO, false,
       "Reposition previous steps on system queues"},
      {"following step not idle", 1, 50, 10, 5, Step::PREEMPTED, 0, false,
       "Reposition following steps on system queues"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    cmStep* old_step = step(1, c.old_state);
    old_step->user_priority = c.old_user_priority;
    old_step->q_sysprio = c.old_key;
    old_step->prio_date = 100;
    old_step->flags |= c.fixed;
    if (c.old_state == Step::IDLE) {
      admit(old_step);
    } else {
      central->add_to_user(old_step);  // counted as queued; its state's queues play no part here
    }
    cmStep* new_step = step(2);
    new_step->user_priority = c.new_user_priority;
    new_step->q_sysprio = c.new_key;
    new_step->prio_date = 200;

    LogCapture log(D_FULLDEBUG);
    admit(new_step);
    ASSERT_TRUE(queued(new_step));
    EXPECT_EQ(log.count_containing(c.line), 1);
    EXPECT_EQ(old_step->q_sysprio, c.exchanged ? c.new_key : c.old_key);
    EXPECT_EQ(old_step->prio_date, c.exchanged ? 200 : 100);
    EXPECT_EQ(old_step->sequence, c.exchanged ? 2u : 1u);
    EXPECT_EQ(new_step->q_sysprio, c.exchanged ? c.old_key : c.new_key);
    EXPECT_EQ(new_step->prio_date, c.exchanged ? 100 : 200);
    EXPECT_EQ(new_step->sequence, c.exchanged ? 1u : 2u);
    if (c.exchanged) {
      // The system order of the class queue, the wait path and the group's queue follows the
      // user's own order: the user's first step holds the better key.
      cmStep* user_first = c.old_user_priority > c.new_user_priority ? old_step : new_step;
      EXPECT_EQ(user_->get_uclass(class_)->queued_queue.first(), user_first);
      EXPECT_EQ(class_->waiting_queue.first(), user_first);
      EXPECT_EQ(group_->get_gclass(class_)->queued_queue.first(), user_first);
      BT_Path::Path walk(0, 5);
      EXPECT_EQ(central->globalwaitpath.tree_path.locate_first(walk), user_first);
      EXPECT_EQ(user_first->q_sysprio, 50);
      EXPECT_EQ(user_first->previous_q_sysprio, 5);
    }
  }
}

TEST_F(AdmissionTest, SwapKeyExchangesKeysUnlessASysprioIsFixed) {
  cmStep* a = step(1);
  cmStep* b = step(2);
  a->q_sysprio = 10;
  a->prio_date = 100;
  b->q_sysprio = 20;
  b->prio_date = 200;
  central->swap_key(a, b);
  EXPECT_EQ(a->q_sysprio, 20);
  EXPECT_EQ(a->previous_q_sysprio, 10);
  EXPECT_EQ(b->q_sysprio, 10);
  EXPECT_EQ(b->previous_q_sysprio, 20);
  EXPECT_EQ(a->prio_date, 200);
  EXPECT_EQ(a->sequence, 2u);
  EXPECT_EQ(b->sequence, 1u);

  b->flags |= Step::FIXED_SYSPRIO;
  central->swap_key(a, b);
  EXPECT_EQ(a->q_sysprio, 20);
  EXPECT_EQ(a->prio_date, 200);
  EXPECT_EQ(a->sequence, 2u);
}

TEST_F(AdmissionTest, LeavingARunningSlotAtTheLimitRescansTheOtherWaitingSteps) {
  struct Case {
    const char* name;
    int last_state;
    int user_max, group_max, schedd_limit;
    int rescans;  // of the two other idle steps, once per record at its edge
  } cases[] = {
      {"user at its edge", Step::RUNNING, 1, -1, 0, 2},
      {"group at its edge", Step::VACATE_PENDING, -1, 1, 0, 2},
      {"schedd at its edge", Step::PENDING, -1, -1, 1, 2},
      {"all three", Step::STARTING, 1, 1, 1, 6},
      {"below the edge", Step::RUNNING, 3, 3, 3, 0},
      {"was idle", Step::IDLE, 1, 1, 1, 0},
      {"was preempted", Step::PREEMPTED, 1, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    user_->max_steps_running = c.user_max;
    group_->max_steps_running = c.group_max;
    cmStep* left = step(1);
    cmStep* other = step(2);
    cmStep* third = step(3);
    for (cmStep* s : {left, other, third}) central->add_to_user(s);
    left->schedd_machine->scheduled_limit = c.schedd_limit;
    left->last_queued_state = c.last_state;
    class_->flags &= ~ClassRec::RESCAN_ON;
    LogCapture log(D_NEGOTIATE);
    central->check_maxrunning(left);
    left->schedd_machine->scheduled_limit = 0;
    EXPECT_EQ(log.count_containing("Rescan needed for step .1"), 0);
    EXPECT_EQ(log.count_containing("Rescan needed for step"), c.rescans);
    EXPECT_EQ((class_->flags & ClassRec::RESCAN_ON) != 0, c.rescans > 0);
  }
}

TEST_F(AdmissionTest, APreemptionIsPendingWhileAPreemptedStepIsStillPreemptPending) {
  EXPECT_EQ(central->pendingPreempt(), 0);
  cmStep* by_system = step(1, Step::PREEMPTED);
  cmStep* by_user = step(2, Step::PREEMPTED);
  string key = by_user->id();
  ASSERT_EQ(central->systempreemptedpath.enqueue(by_system, nullptr), 1);
  ASSERT_EQ(central->userpreemptedpath.enqueue(by_user, &key), 1);
  EXPECT_EQ(central->pendingPreempt(), 0);
  by_user->state = Step::PREEMPT_PENDING;
  EXPECT_EQ(central->pendingPreempt(), 1);
  by_user->state = Step::PREEMPTED;
  by_system->state = Step::PREEMPT_PENDING;
  EXPECT_EQ(central->pendingPreempt(), 1);
  central->systempreemptedpath.dequeue(by_system);
  central->userpreemptedpath.dequeue(&key);
}

TEST_F(AdmissionTest, InconsistentFilingEndsTheDaemon) {
  cmStep* s = step(1);
  central->add_to_user(s);
  ChildResult twice = run_in_child([&] { central->add_to_user(s); });
  EXPECT_NE(twice.status, 0);
  EXPECT_NE(twice.error.find("Step .1 already in user class queue."), std::string::npos) << twice.error;

  cmStep* orphan = step(2);
  user_->step_count = 0;
  ChildResult uncounted = run_in_child([&] { central->add_to_user(orphan); });
  EXPECT_NE(uncounted.status, 0);
  EXPECT_NE(uncounted.error.find("User ann step count zero and step .2 is queued."), std::string::npos)
      << uncounted.error;
  user_->step_count = 2;
}

}  // namespace
