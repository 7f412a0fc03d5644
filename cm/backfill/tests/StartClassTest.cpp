// The backfill scheduler's START_CLASS constraints in-process on the backfill fixture: a class's
// own rules and the cluster's "allclasses" rules against the running tasks of a machine, with and
// without the requirement counters, the assigned-machine form and the top dog's lowered limits.
#include <gtest/gtest.h>

#include <string>

#include "BackfillFixture.h"
#include "TestScheduler.h"
#include "ClassRec.h"

class StartClassTest : public BackfillTest {
 protected:
  // Classes a and b (a limited by its rules), the cluster's rules, machines m1 (both classes) and
  // m2 (class a only), named after the test, one step of class a on m1 and one of class b.
  void set_up(const std::string& rules) {
    // The machine table outlives the daemon object, whose class records the machines' run classes
    // point to: every test has machines of its own.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    m1_name_ = "sc1-" + test;
    start(rules, "[class a]\n[class b]\n" + machines({m1_name_}, "a b", 8) + machines({"sc2-" + test}, "a", 8));
    report({m1_name_, "sc2-" + test}, 8);
    ASSERT_EQ(take_in("1 0:0:wall=600:class=a:machines=" + m1_name_ + ";2 0:0:wall=600:class=b"), 2);
    of_a_ = step("1.0");
    of_b_ = step("2.0");
    ASSERT_NE(of_a_, nullptr);
    ASSERT_NE(of_b_, nullptr);
    m1_ = machines_[0];
    m2_ = machines_[1];
    ASSERT_NE(run_class(m1_, "a"), nullptr);
    ASSERT_NE(run_class(m1_, "b"), nullptr);
    ASSERT_EQ(run_class(m2_, "b"), nullptr);
  }
  void TearDown() override {
    if (of_a_ != nullptr) of_a_->rel_ref(nullptr);
    if (of_b_ != nullptr) of_b_->rel_ref(nullptr);
    BackfillTest::TearDown();
  }
  static RunClassRec* run_class(cmMachine* machine, const char* name) {
    return machine->runclasspath.find(const_cast<char*>(name));
  }

  std::string m1_name_;
  cmStep* of_a_ = nullptr;
  cmStep* of_b_ = nullptr;
  cmMachine* m1_ = nullptr;
  cmMachine* m2_ = nullptr;
};

TEST_F(StartClassTest, AClassRuleCountsTheOtherClassesTasksAndTheirRequirementWhenAsked) {
  set_up("START_CLASS.a = b<2\n");
  struct Case {
    int running, requirement;
    bool with_requirements;
    int result;
  };
  for (const Case& c : {Case{2, 0, false, -1}, Case{1, 0, false, 0}, Case{1, 1, true, -1}, Case{1, 1, false, 0}}) {
    run_class(m1_, "b")->count.amount = c.running;
    run_class(m1_, "b")->count.requirement = c.requirement;
    LogCapture log(D_NEGOTIATE);
    EXPECT_EQ(hard_->checkStartClass(of_a_, m1_, c.with_requirements), c.result) << c.running << " " << c.requirement;
    if (c.result < 0) {
      EXPECT_EQ(log.count_containing("Step " + std::string(of_a_->id().chars()) + " cannot run on machine " + m1_name_ + " " +
                                     "because of the START_CLASS[a] constraint of 2 for class b. Class b tasks "
                                     "running = " +
                                     std::to_string(c.running) + ", req = " +
                                     std::to_string(c.with_requirements ? c.requirement : 0) + "."),
                1);
    }
  }
  run_class(m1_, "b")->count.requirement = 0;
  // A machine without class b never refuses; a step of a class without rules always passes.
  EXPECT_EQ(hard_->checkStartClass(of_a_, m2_, true), 0);
  run_class(m1_, "b")->count.amount = 5;
  EXPECT_EQ(hard_->checkStartClass(of_b_, m1_, true), 0);
  // Other kinds accept every step.
  Gang gang;
  EXPECT_EQ(gang.checkStartClass(of_a_, m1_, true), 0);
  EXPECT_EQ(gang.checkStartClass(of_a_, true), 0);
  // The assigned-machine form asks each machine of the step's nodes.
  EXPECT_EQ(hard_->checkStartClass(of_a_, true), -1);
  EXPECT_EQ(hard_->checkStartClass(of_b_, true), 0);
  run_class(m1_, "b")->count.amount = 0;
}

TEST_F(StartClassTest, AnAllClassesRuleLimitsTheMachinesTotalTasks) {
  set_up("START_CLASS.a = allclasses<4\n");
  m1_->tasks_running.amount = 4;
  LogCapture log(D_NEGOTIATE);
  EXPECT_EQ(hard_->checkStartClass(of_a_, m1_, false), -1);
  EXPECT_EQ(log.count_containing("because of the START_CLASS[a] constraint of 4 for \"allclasses\". Total tasks "
                                 "running = 4, req = 0."),
            1);
  m1_->tasks_running.amount = 3;
  EXPECT_EQ(hard_->checkStartClass(of_a_, m1_, false), 0);
  m1_->tasks_running.amount = 0;
}

TEST_F(StartClassTest, TheClustersAllClassesRulesApplyToEveryOtherClass) {
  set_up("START_CLASS.allclasses = a<3\n");
  run_class(m1_, "a")->count.amount = 3;
  LogCapture log(D_NEGOTIATE);
  EXPECT_EQ(hard_->checkStartClass(of_b_, m1_, false), -1);
  EXPECT_EQ(log.count_containing("because of the START_CLASS[\"allclasses\"] constraint of 3 for class a. Class a "
                                 "tasks running = 3, req = 0."),
            1);
  EXPECT_EQ(hard_->checkStartClass(of_a_, m1_, false), 0);
  run_class(m1_, "a")->count.amount = 0;
}

TEST_F(StartClassTest, ATopDogLowersTheLimitsOnItsOwnMachinesOnly) {
  set_up("START_CLASS.a = b<2 allclasses<5\n");
  hard_->setTopDogStartClassConstraints(of_a_);
  EXPECT_EQ(run_class(m1_, "b")->topdog_limit, 1);
  EXPECT_EQ(m1_->topdog_start_class_limit, 4);
  EXPECT_EQ(m2_->topdog_start_class_limit, 2147483647);
  EXPECT_EQ(run_class(m1_, "a")->topdog_limit, 2147483647);
  // A top dog whose class has no rules writes nothing.
  m1_->resetTopDogStartClassConstraints();
  hard_->setTopDogStartClassConstraints(of_b_);
  EXPECT_EQ(m1_->topdog_start_class_limit, 2147483647);
}
