// The fixture of the in-process step command tests: one cm object with the test scheduler, ann's
// jobs of the schedd "localhost" (the order peer as that schedd), two worker machines m1 and m2 on
// which started steps run, "root" on QMILL_ADMIN.
#ifndef QM_CM_TESTS_STEPCOMMANDFIXTURE_H
#define QM_CM_TESTS_STEPCOMMANDFIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "OrderFixture.h"
#include "StepIntake.h"
#include "TestScheduler.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"

class StepCommandTest : public OrderTest {
 protected:
  std::string admin_text() const override {
    return "[class default]\npriority = 7\n[class small]\npriority = 3\n[class large]\npriority = 9\n"
           "[class closed]\nexclude_users = ann\n[class nogroup]\nexclude_groups = staff\n"
           "[class neither]\nexclude_users = ann\nexclude_groups = staff\n";
  }
  void SetUp() override {
    OrderTest::SetUp();
    if (HasFatalFailure()) return;
    central->scheduler = new TestScheduler;
    central->set_queue_delays(3600, 3600, 3600);
    Vector<string> administrators(0, 5);
    administrators.insert(string("root"));
    NetSettings::set_administrators(administrators);
    intake_ = std::make_unique<StepIntake>(*central);
    for (int i = 0; i < 2; ++i) {
      workers_[i] = new cmMachine();
      workers_[i]->get_ref(nullptr);
      workers_[i]->init(string(i == 0 ? "m1" : "m2"));
    }
    start_peer(SCHEDD);
  }
  void TearDown() override {
    EXPECT_TRUE(idle());
    intake_.reset();
    for (cmMachine*& worker : workers_) {
      if (worker != nullptr) worker->rel_ref(nullptr);
      worker = nullptr;
    }
    OrderTest::TearDown();
  }

  // A step of a new job of ann, entered in the state; a started one runs on the machines named.
  cmStep* entered(Step::state_code state, std::initializer_list<int> on = {0}, int mode = Step::SERIAL) {
    cmStep* s = intake_->new_step(intake_->new_job(++jobs_, "localhost"), "first", state);
    s->mode = mode;
    if (state != Step::IDLE) {
      UiListCursor cursor = nullptr;
      Node* node = s->nodes().next(cursor);
      for (int i : on) {
        node->addMachine(workers_[i]);
        s->addMachine(workers_[i]);
      }
      StepIntake::dispatched_now(s);
    }
    intake_->enter(s);
    EXPECT_EQ(s->state, state);
    return s;
  }

  static std::string id(cmStep* s) { return s->id().chars(); }

  std::unique_ptr<StepIntake> intake_;
  cmMachine* workers_[2] = {nullptr, nullptr};
  int jobs_ = 0;
};

#endif
