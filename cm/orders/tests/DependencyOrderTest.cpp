// A step whose dependency turns out false is not run: admission files it NOTRUN and its schedd
// (the order peer) receives the not-run order with the step id and the step's message text.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "LogCapture.h"
#include "OrderFixture.h"
#include "ClassRec.h"
#include "GroupRec.h"
#include "UserRec.h"
#include "cmJob.h"
#include "qm/DebugFlags.h"

namespace {

class DependencyOrderTest : public OrderTest {
 protected:
  void TearDown() override {
    if (b_ != nullptr) {
      b_->user_class_rec->not_queued_queue.remove(b_);
      b_->group_class_rec->not_queued_queue.remove(b_);
      job_->steps()->removeStep(b_);
    }
    // The step's own reference on its job goes with the step.
    if (job_ != nullptr) job_->rel_ref(nullptr);
    OrderTest::TearDown();
    user_.reset();
    group_.reset();
    class_.reset();
  }

  std::unique_ptr<ClassRec> class_;
  std::unique_ptr<UserRec> user_;
  std::unique_ptr<GroupRec> group_;
  cmJob* job_ = nullptr;
  cmStep* b_ = nullptr;
};

TEST_F(DependencyOrderTest, AFalseDependencySendsTheNotRunOrderWithTheStepsMessage) {
  start_peer(SCHEDD);
  class_ = std::make_unique<ClassRec>(const_cast<char*>("small"));
  user_ = std::make_unique<UserRec>(const_cast<char*>("ann"));
  group_ = std::make_unique<GroupRec>(const_cast<char*>("staff"));

  // Step b of job localhost.4 waits for a, which ended with return code 1.
  job_ = static_cast<cmJob*>(cm::allocJob());
  job_->get_ref(nullptr);
  job_->setScheddHost("localhost");
  job_->setNumber(4);
  job_->addReturnCodeAttribute(string("a"), 1);
  b_ = step(1);
  b_->setName(string("b"));
  job_->steps()->addStep(b_);
  b_->setNumber(1);
  b_->cm_job = job_;
  job_->get_ref(nullptr);
  b_->user_rec = user_.get();
  b_->group_rec = group_.get();
  b_->class_rec = class_.get();
  b_->user_class_rec = user_->get_uclass(class_.get());
  b_->group_class_rec = group_->get_gclass(class_.get());
  user_->step_count = group_->step_count = 1;
  b_->flags |= Step::UNRESOLVED_DEPENDENCY;
  b_->dependency = string("a == 0");

  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  central->add_to_user(b_);
  EXPECT_EQ(b_->state, Step::NOTRUN);
  const std::string sent = "code 65 \"localhost.4.1\" \"";
  const std::string text = "4083-869 Step localhost.4.1 was marked \"not runnable\" at ";
  ASSERT_TRUE(eventually([&] { return record().find(sent) != std::string::npos; })) << record();
  std::string got = record();
  size_t at = got.find(sent);
  EXPECT_NE(got.find(text, at), std::string::npos) << got;
  EXPECT_NE(got.find(" due to dependency.\"", at), std::string::npos) << got;
  EXPECT_NE(std::string(b_->message.chars()).find(text), std::string::npos);
  EXPECT_TRUE(idle());
  EXPECT_EQ(log.count_containing("Sent JOB_NOTRUN (65) for localhost.4.1"), 1);
}

}  // namespace
