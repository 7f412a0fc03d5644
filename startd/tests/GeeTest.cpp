// The gang context-switch engine in the test process, with real steps of a configured daemon
// object and library matrices: the switch that stops and resumes steps by the current time slice,
// the matrix list's order and cancellation, the commit thread, the step records and the
// destruction that ends both threads and gives back what the lists hold.
#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Gee.h"
#include "LogCapture.h"
#include "StartdStepWorld.h"
#include "qm/DebugFlags.h"
#include "qm/GangSchedulingMatrix.h"
#include "qm/Thread.h"

namespace {

class GeeTest : public StartdStepWorld {
 protected:
  void SetUp() override {
    StartdStepWorld::SetUp();
    start_daemon();
    job_a_ = make_job(1);
    job_b_ = make_job(2);
    a_ = step_of(*job_a_);
    b_ = step_of(*job_b_);
  }

  void TearDown() override {
    if (engine_ != nullptr) engine_->rel_ref("GeeTest");
    EXPECT_EQ(Gee::_theGee, nullptr);
    StartdStepWorld::TearDown();
  }

  // A matrix of one time slice over the CPUs, naming the steps given (empty: none), or of no time
  // slice at all; it commits commit_in seconds from now. One reference, for whoever it is handed to.
  static GangSchedulingMatrix* matrix(long id, int ordering, int commit_in, std::vector<std::string> steps,
                                      bool slices = true) {
    auto* made = new GangSchedulingMatrix;
    made->get_ref(nullptr);
    made->set_id(id);
    made->set_ordering(ordering);
    made->set_commitTime(time(nullptr) + commit_in);
    made->set_cpuCount(static_cast<int>(steps.size()));
    made->set_slices(600, time(nullptr));
    if (slices) {
      for (size_t cpu = 0; cpu < steps.size(); ++cpu) made->setStep(0, static_cast<int>(cpu), string(steps[cpu].c_str()));
    }
    return made;
  }

  Gee* engine() {
    if (engine_ == nullptr) engine_ = Gee::get();
    return engine_;
  }
  std::string id(StartdStep* step) { return step->id().chars(); }

  ContextRef<Job> job_a_;
  ContextRef<Job> job_b_;
  StartdStep* a_ = nullptr;
  StartdStep* b_ = nullptr;
  Gee* engine_ = nullptr;
};

TEST_F(GeeTest, TheCurrentSliceResumesItsStepsAndAMatrixWithoutSlicesStopsThem) {
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  engine()->newStep(a_);
  engine()->newStep(b_);
  engine()->newGangSchedulingMatrix(matrix(100, 1, 100, {id(a_), id(b_), id(a_)}));
  ASSERT_TRUE(eventually([&] { return engine()->runningCount() == 2; }));
  EXPECT_GE(log.count_containing("Step " + id(a_) + " running on cpu 2"), 1);

  // A step the slice names that has not arrived is logged; the others keep running.
  engine()->newGangSchedulingMatrix(matrix(200, 1, 100, {id(a_), "elsewhere.9.0"}));
  ASSERT_TRUE(log.wait_for("Step elsewhere.9.0 has not arrived"));
  ASSERT_TRUE(eventually([&] { return engine()->runningCount() == 1 && engine()->isRunning(a_); }));
  EXPECT_GE(log.count_containing("Step " + id(a_) + " will continue running"), 1);

  engine()->newGangSchedulingMatrix(matrix(300, 2, 100, {id(a_)}, false));
  ASSERT_TRUE(eventually([&] { return engine()->runningCount() == 0; }));
  EXPECT_EQ(engine()->startedCount(), 2);
}

TEST_F(GeeTest, EqualKeysPutTheLaterMatrixFirstAndMakeItCurrent) {
  LogCapture log(D_FULLDEBUG | D_HIERARCHICAL);
  engine()->newStep(a_);
  engine()->newStep(b_);
  engine()->newGangSchedulingMatrix(matrix(100, 1, 100, {id(a_)}));
  ASSERT_TRUE(eventually([&] { return engine()->isRunning(a_); }));
  engine()->newGangSchedulingMatrix(matrix(100, 1, 100, {id(b_)}));
  ASSERT_TRUE(eventually([&] { return engine()->isRunning(b_) && !engine()->isRunning(a_); }));
  EXPECT_EQ(log.count_containing("inserting new matrix before matrix at " + std::string(GangSchedulingMatrix::idText(100).chars())),
            1);
  EXPECT_EQ(log.count_containing("Current matrix changing from"), 2);
  // A lower-ranked matrix goes to the end and changes nothing.
  engine()->newGangSchedulingMatrix(matrix(50, 0, 100, {id(a_)}));
  EXPECT_EQ(log.count_containing("inserting new matrix at end of list"), 2) << "the first and this one";
  EXPECT_EQ(engine()->matrixIds(), (std::vector<long>{100, 100, 50}));
  EXPECT_EQ(log.count_containing("Current matrix changing from"), 2);
}

TEST_F(GeeTest, CancellationRemovesOnlyAMatrixThatHasNotCommitted) {
  LogCapture log(D_FULLDEBUG);
  engine()->newGangSchedulingMatrix(matrix(100, 1, 100, {""}));
  ASSERT_TRUE(log.wait_for("schedule next context switch for"));
  engine()->cancelGangSchedulingMatrix(100);
  EXPECT_EQ(log.count_containing("Found matrix, time until commit is "), 1);
  EXPECT_EQ(log.count_containing("suspending context switching"), 1) << "the only matrix went";
  EXPECT_EQ(engine()->matrixCount(), 0);

  engine()->newGangSchedulingMatrix(matrix(200, 1, -5, {""}));
  engine()->cancelGangSchedulingMatrix(200);
  EXPECT_EQ(log.count_containing("Found matrix, time until commit is -"), 1);
  EXPECT_EQ(engine()->matrixCount(), 1) << "a committed matrix stays";

  engine()->cancelGangSchedulingMatrix(999);
  EXPECT_EQ(log.count_containing("Couldn't find matrix"), 1);
  EXPECT_EQ(engine()->matrixCount(), 1);
}

TEST_F(GeeTest, TheSameStepTwiceIsRecordedOnce) {
  int references = job_a_->display_ref();
  LogCapture log(D_FULLDEBUG);
  engine()->newStep(a_);
  engine()->newStep(a_);
  EXPECT_EQ(engine()->startedCount(), 1);
  EXPECT_EQ(job_a_->display_ref(), references + 1);
  EXPECT_EQ(log.count_containing("recorded by Gee, added to started list."), 1);
  EXPECT_EQ(log.count_containing("Step " + id(a_) + " is already recorded by Gee."), 1);
  engine()->activeStep(a_);
  EXPECT_EQ(engine()->startedCount(), 1) << "listed already";
  EXPECT_EQ(job_a_->display_ref(), references + 1) << "and no second reference";
  engine()->activeStep(b_);
  EXPECT_EQ(engine()->startedCount(), 2);
}

struct CommitCase {
  const char* name;
  std::vector<int> commit_in;  // per matrix, from the highest ranked down
  size_t kept;
};

std::ostream& operator<<(std::ostream& out, const CommitCase& given) { return out << given.name; }

class GeeCommit : public GeeTest, public ::testing::WithParamInterface<CommitCase> {};

TEST_P(GeeCommit, TheCommitThreadDropsMatricesThatNewerCommittedOnesReplaced) {
  const CommitCase& given = GetParam();
  struct Made {
    long id;
    int ordering;
    int commit_in;
  };
  std::vector<Made> made;
  int ordering = static_cast<int>(given.commit_in.size());
  long id = 100;
  for (int commit_in : given.commit_in) made.push_back({id++, ordering--, commit_in});
  // Pending matrices go in first: the first arms the commit timer, so that no commit runs between
  // the insertions (one that ran between them would drop what a later insertion keeps).
  std::stable_partition(made.begin(), made.end(), [](const Made& m) { return m.commit_in > 0; });
  for (const Made& m : made) engine()->newGangSchedulingMatrix(matrix(m.id, m.ordering, m.commit_in, {""}));
  ASSERT_TRUE(eventually([&] { return engine()->matrixCount() == static_cast<int>(given.kept); }));
  // The commit thread has settled: the timer is armed for a pending matrix, or nothing is left to do.
  ASSERT_TRUE(eventually([&] { return engine()->commitTimerArmed() == (given.kept > 1); }));
  EXPECT_EQ(engine()->matrixCount(), static_cast<int>(given.kept));
  EXPECT_EQ(engine()->matrixIds().front(), 100) << "the first stays";
}

INSTANTIATE_TEST_SUITE_P(Cases, GeeCommit,
                         ::testing::Values(CommitCase{"ThreeCommittedKeepTheFirst", {-3, -2, -1}, 1},
                                           CommitCase{"APendingOneBeforeTheLastKeepsAll", {-3, 100, -1}, 3}),
                         [](const ::testing::TestParamInfo<CommitCase>& info) { return std::string(info.param.name); });

// The last release while both threads wait for their events ends them, and every reference the
// lists held goes back.
TEST_F(GeeTest, DestructionEndsBothThreadsAndGivesBackWhatTheListsHold) {
  int references = job_a_->display_ref();
  GangSchedulingMatrix* held = matrix(100, 1, 100, {id(a_)});
  held->get_ref(nullptr);  // the test's own, to look at the count afterwards
  engine()->newStep(a_);
  engine()->newGangSchedulingMatrix(held);
  ASSERT_TRUE(eventually([&] { return engine()->isRunning(a_); }));
  Gee* again = Gee::get();
  EXPECT_EQ(again, engine_) << "one instance";
  EXPECT_EQ(again->rel_ref("GeeTest"), 1);
  LogCapture log(D_FULLDEBUG);
  engine_->rel_ref("GeeTest");
  engine_ = nullptr;
  EXPECT_EQ(Gee::_theGee, nullptr);
  EXPECT_EQ(log.count_containing("deleting Gee"), 1);
  EXPECT_EQ(log.count_containing("context switching no longer alive"), 1);
  EXPECT_TRUE(eventually([] { return Thread::running_thread_count() == 0; }));
  EXPECT_EQ(held->display_ref(), 1);
  EXPECT_EQ(job_a_->display_ref(), references);
  held->rel_ref(nullptr);
}

}  // namespace
