// The scheduler base's machine check in-process on the backfill fixture: the order of its tests,
// the adapter tests, memory and disk, START, START_CLASS by kind and the recent rejections.
#include <gtest/gtest.h>

#include <string>

#include "BackfillFixture.h"
#include "TestScheduler.h"
#include "ClassRec.h"
#include "RejectedStepMach.h"
#include "qm/Adapter.h"
#include "qm/AdapterReq.h"
#include "qm/Expr.h"
#include "qm/Runpolicy.h"
#include "qm/StepVars.h"
#include "qm/SubTypes.h"

// Puts one step and one machine into a chosen state, calls check_machine and compares the result,
// 0 for admitted and -1 for refused, with the logged reason. set_up makes both with generous
// memory and disk, so that a test need only spoil the property it is about. Because several tests
// refuse with the same -1, order is shown by making more than one condition fail and looking at
// which line appears and which does not. hard_ does most of the checks, while gang_ shows where
// another kind of scheduler differs. TearDown releases the rejection records and the step before
// the fixture goes down.
class MachineCheckTest : public BackfillTest {
 protected:
  // Classes a and b, one machine (both classes) named after the test, a step of class a with the
  // adapter requirements asked and one of class b running nothing.
  void set_up(const std::string& keywords, int adapter_requirements = 0) {
    // The machine is named after the running test, so tests in one process do not share a machine.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    name_ = "mc-" + test;
    start(keywords, "[class a]\n[class b]\n" + machines({name_}, "a b", 8));
    report({name_}, 8);
    ASSERT_EQ(take_in("1 0:0:wall=600:class=a:adapters=" + std::to_string(adapter_requirements)), 1);
    step_ = step("1.0");
    ASSERT_NE(step_, nullptr);
    machine_ = machines_[0];
    // With 1048576 each of swap and disk, and no image size or disk demanded, the memory and disk
    // tests pass by default. A refusal then comes from what the test itself has changed.
    machine_->set_swap_space(1 << 20);
    machine_->set_disk(1 << 20);
    step_->stepVars()->image_size = 0;
    step_->disk_needed = 0;
  }
  void TearDown() override {
    // step_ is still null if set_up stopped early. The records, which were made from the step, are
    // released first; each rel_ref here matches the get_ref taken when the record was inserted.
    if (step_ != nullptr) {
      while (RejectedStepMach* record = step_->rejected_machines.delete_first()) record->rel_ref(nullptr);
      step_->rel_ref(nullptr);
    }
    BackfillTest::TearDown();
  }
  // The step's adapter requirements named in order.
  void name_requirements(const std::vector<std::string>& names) {
    UiListCursor cursor = nullptr;
    size_t i = 0;
    // The cursor starts at null and next() moves it along until it returns null. names.at() throws
    // if there are fewer names than requirements, so a mismatch cannot go unnoticed.
    for (AdapterReq* r = step_->adapterReqs().next(cursor); r != nullptr; r = step_->adapterReqs().next(cursor)) {
      r->name = string(names.at(i++).c_str());
    }
  }
  QmAdapter* add_adapter(const std::string& name, int kind, bool ready) {
    auto* adapter = new QmAdapter(kind);
    adapter->set_adapterName(string(name.c_str()));
    adapter->set_ready(ready ? 1 : 0);
    machine_->append_adapter(adapter);
    return adapter;
  }
  std::string sid() const { return step_->id().chars(); }

  std::string name_;
  cmStep* step_ = nullptr;
  cmMachine* machine_ = nullptr;
  Gang gang_;
};

TEST_F(MachineCheckTest, AvailabilityAndAdaptersAreTestedFirstInTheirOrder) {
  // Three requirements meet only two adapters at first, which leaves en0 unserved until the second
  // block adds it.
  set_up("", 3);
  name_requirements({"sw0", "sw1", "en0"});
  add_adapter("sw0", QM_TYPE_SWITCH_ADAPTER, false);
  add_adapter("sw1", QM_TYPE_LOCAL_SWITCH_ADAPTER, false);
  // A requirement no adapter serves is an internal error before any readiness failure.
  {
    LogCapture log(D_ALWAYS | D_NEGOTIATE);
    EXPECT_EQ(hard_->check_machine(step_, machine_), -1);
    EXPECT_EQ(log.count_containing("int Scheduler::check_machine(cmStep*, cmMachine*): Internal Error -- machine " +
                                   name_ + " does not satisfy adapter requirement for en0, machine will not be used"),
              1);
    EXPECT_EQ(log.count_containing("not ready"), 2) << "the two switch adapters before it";
  }
  // A plain network adapter that is not ready is no failure; two switch adapters not ready give
  // two lines and one failure.
  add_adapter("en0", QM_TYPE_ADAPTER, false);
  {
    LogCapture log(D_NEGOTIATE);
    EXPECT_EQ(hard_->check_machine(step_, machine_), -1);
    EXPECT_EQ(log.count_containing("check_machine " + name_ + ", adapter sw0 not ready"), 1);
    EXPECT_EQ(log.count_containing("check_machine " + name_ + ", adapter sw1 not ready"), 1);
    EXPECT_EQ(log.count_containing("adapter en0 not ready"), 0);
  }
  machine_->get_adapter(string("sw0"))->set_ready(1);
  machine_->get_adapter(string("sw1"))->set_ready(1);
  // en0 is still not ready, yet the machine is admitted: readying the two switch adapters was
  // enough.
  EXPECT_EQ(hard_->check_machine(step_, machine_), 0);

  struct Case {
    const char* what;
    bool gone;
    int unpreemptable;
    std::string line;
  };
  // In the first row both conditions hold, and the expected line is the one about availability, so
  // that test comes before the one for unpreemptable steps. The second row leaves only the
  // unpreemptable step.
  const Case cases[] = {
      {"no longer available", true, 1, "Machine " + name_ + " is no longer available."},
      {"an unpreemptable step", false, 1, "Machine " + name_ + " is running an unpreemptable step, so is not available."},
  };
  // With sw0 not ready, a check that got as far as the adapters would log "not ready". The count
  // of 0 in the loop therefore proves the earlier decision.
  machine_->get_adapter(string("sw0"))->set_ready(0);
  for (const Case& c : cases) {
    if (c.gone) machine_->set_flag(cmMachine::NO_LONGER_AVAILABLE);
    machine_->unpreemptable_running = c.unpreemptable;
    LogCapture log(D_NEGOTIATE);
    EXPECT_EQ(hard_->check_machine(step_, machine_), -1) << c.what;
    EXPECT_EQ(log.count_containing(c.line), 1) << c.what;
    EXPECT_EQ(log.count_containing("not ready"), 0) << c.what << ": decided before the adapters";
    // Both conditions are undone after each row; otherwise the flag from the first row would also
    // decide the second.
    machine_->clear_flag(cmMachine::NO_LONGER_AVAILABLE);
    machine_->unpreemptable_running = 0;
  }
}

TEST_F(MachineCheckTest, ImageAndDiskUnderTheFreePagingAlgorithm) {
  set_up("VM_IMAGE_ALGORITHM = free_paging_space_plus_free_real_memory\n");
  struct Case {
    const char* what;
    int large_page;
    long long swap, free_mb, image, disk, disk_needed;
    std::string line;  // empty: admitted
  };
  const int Y = StepVars::LARGE_PAGE_Y, N = StepVars::LARGE_PAGE_N;
  // Real memory is given in MB and the rest in KB: 1000 MB is 1024000 KB, and with 1000000 KB of
  // swap the sum is 2024000. An image of that size is admitted and 2024001 is refused. With -5 MB
  // the sum stays 10, so an image of 11 is refused. The disk rows ask for no image, leaving disk
  // alone to decide, and equality passes there too.
  const Case cases[] = {
      {"the sum exactly", Y, 1000000, 1000, 2024000, 0, 0, ""},
      {"one KB more", Y, 1000000, 1000, 2024001, 0, 0,
       "Sum of swap space (1000000 KB), free real memory (1024000 KB), and free Large Page memory (0 KB) of machine " +
           name_ + " is less than  image_size requirement (2024001 KB) of Step " + sid() + "."},
      {"negative memory counts 0", N, 10, -5, 11, 0, 0,
       "Sum of swap space (10 KB), and free real memory (0 KB) of machine " + name_ +
           " is less than image_size requirement (11 KB) of Step " + sid() + "."},
      {"disk equal to the requirement", N, 10, 0, 0, 500, 500, ""},
      {"disk one short", N, 10, 0, 0, 499, 500, "\tdisk space 499 does not meet required value 500"},
  };
  for (const Case& c : cases) {
    // Every input is set again for each row, so the rows do not depend on their order. The
    // large_page value also selects the wording: free Large Page memory is named for Y but not for
    // N.
    step_->stepVars()->large_page = c.large_page;
    step_->stepVars()->image_size = c.image;
    step_->disk_needed = c.disk_needed;
    machine_->set_swap_space(c.swap);
    machine_->set_free_real_memory(c.free_mb);
    machine_->set_large_page_free(0);
    machine_->set_disk(c.disk);
    LogCapture log(D_NEGOTIATE);
    EXPECT_EQ(hard_->check_machine(step_, machine_), c.line.empty() ? 0 : -1) << c.what;
    if (!c.line.empty()) {
      EXPECT_EQ(log.count_containing(c.line), 1) << c.what;
    }
  }
}

TEST_F(MachineCheckTest, ImageUnderAnyOtherAlgorithmComparesTheSwapAlone) {
  set_up("");
  // The image size is still 0 and large pages are plentiful, so the refusal comes from the setting
  // M under this algorithm and not from a lack of memory.
  step_->stepVars()->large_page = StepVars::LARGE_PAGE_M;
  machine_->set_large_page_free(1 << 20);
  machine_->set_large_page_size(1 << 20);
  {
    LogCapture log(D_NEGOTIATE);
    EXPECT_EQ(hard_->check_machine(step_, machine_), -1);
    EXPECT_EQ(log.count_containing("Step " + sid() + " has specified large_page = M. Machine " + name_ +
                                   " can not be used for this step unless vm_image_algorithm = "
                                   "free_paging_space_plus_free_real_memory."),
              1);
  }
  step_->stepVars()->large_page = StepVars::LARGE_PAGE_N;
  step_->stepVars()->image_size = 1000;
  // The free real memory would easily cover the 1000 KB if it were added in. The refusal with 0 KB
  // of swap shows that it is not.
  machine_->set_swap_space(0);
  machine_->set_free_real_memory(1 << 20);
  LogCapture log(D_NEGOTIATE);
  EXPECT_EQ(hard_->check_machine(step_, machine_), -1);
  EXPECT_EQ(log.count_containing("Swap space (0 KB) of " + name_ + " does not meet image_size requirement (1000 KB) of Step " +
                                 sid() + "."),
            1);
}

TEST_F(MachineCheckTest, StartFalseRefusesBeforeStartClass) {
  set_up("START_CLASS.a = allclasses<1\n");
  // The start daemon reports START false after the machine joined the server path.
  QmRunpolicy* reported = machine_->machine_config()->runpolicy().clone();
  const QmRunpolicy& configured = machine_->machine_config()->runpolicy();
  // The expression returned by scan is released through free_expr, which the shared_ptr is given
  // as its deleter.
  std::shared_ptr<const Expr> never(scan("START = F"), free_expr);
  // The aliasing constructor with an empty owner makes a shared_ptr that frees nothing. The other
  // four expressions are thus borrowed from the configured policy, which must outlive the
  // pointers.
  auto same = [](const Expr* e) { return std::shared_ptr<const Expr>(std::shared_ptr<const Expr>(), e); };
  reported->set_expressions(never, same(configured.suspend_expr()), same(configured.continue_expr()),
                            same(configured.vacate_expr()), same(configured.kill_expr()));
  machine_->setCurrentRunpolicy(reported);
  // One running task also breaks allclasses<1, so both START and START_CLASS would refuse. Finding
  // the START line and no START_CLASS line shows which is tested first.
  machine_->tasks_running.amount = 1;
  LogCapture log(D_NEGOTIATE);
  EXPECT_EQ(hard_->check_machine(step_, machine_), -1);
  EXPECT_EQ(log.count_containing("\tStart expression could not be evaluated or evaluated to FALSE"), 1);
  EXPECT_EQ(log.count_containing("START_CLASS"), 0);
  machine_->tasks_running.amount = 0;
}

TEST_F(MachineCheckTest, StartClassByKindThenTheRecentRejections) {
  set_up("START_CLASS.a = allclasses<1\n");
  // The rule wants fewer than 1 running task, so a single one is already too many.
  machine_->tasks_running.amount = 1;
  {
    LogCapture log(D_NEGOTIATE);
    EXPECT_EQ(hard_->check_machine(step_, machine_), -1);
    EXPECT_EQ(log.count_containing("because of the START_CLASS[a] constraint of 1"), 1);
  }
  // The running task is still counted here, so the same state that hard_ refused is admitted by
  // gang_.
  EXPECT_EQ(gang_.check_machine(step_, machine_), 0) << "other kinds have no START_CLASS test";
  // Back to no running tasks, so that START_CLASS passes and the refusal below can only come from
  // the rejection records.
  machine_->tasks_running.amount = 0;

  // Two records for the same step and machine go in, yet each message is expected once, so the
  // lines are not repeated per record.
  for (int i = 0; i < 2; ++i) {
    RejectedStepMach* rejection = new RejectedStepMach(step_, machine_);
    rejection->get_ref(nullptr);
    step_->rejected_machines.insert_last(rejection);
  }
  LogCapture log(D_NEGOTIATE);
  EXPECT_EQ(hard_->check_machine(step_, machine_), -1);
  EXPECT_EQ(log.count_containing("\tStep " + sid() + " was recently rejected by machine " + name_), 1);
  EXPECT_EQ(log.count_containing("Machine " + name_ + " has been rejected before and will not be used."), 1);
}
