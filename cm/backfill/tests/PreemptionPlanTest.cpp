// Starting a step by preemption, in-process on the backfill fixture: the refusals, the top dog's
// booking alone, the shortest enough prefix of the candidates and its pruning, a starting step
// among the candidates, a Preempted preemptor, and the counters after a refusal.
//
// The candidates' order is the tie order in every case here (all candidates weigh alike in both
// standing sorters), so the preemption counts set by each test decide it whatever the draws.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "BackfillFixture.h"
#include "JobSortHeuristic.h"
#include "JobStartPreemptCollection.h"
#include "PreemptResourcesTracker.h"
#include "qm/DebugFlags.h"
#include "qm/ResourceAmountTime.h"

namespace {

const DebugMask kPlanLog = D_ALWAYS | D_NEGOTIATE | D_FULLDEBUG;

}  // namespace

class PreemptionPlanTest : public BackfillTest {
 protected:
  // Two machines with two starters each running the classes small, big and huge, reported Idle;
  // the rules follow the fixture's keywords.
  void start_two(const std::string& prefix, const std::string& rules) {
    names_ = {prefix + "0", prefix + "1"};
    start("PREEMPTION_SUPPORT = 2\n" + rules,
          machines(names_, "small small big big huge huge other other", 2) +
              "[class small]\n[class big]\n[class huge]\n[class other]\n");
    report(names_, 2);
  }

  // A Running step of the class on machine m (0 or 1), dispatched now.
  std::string running(int number, int m, const std::string& cls = "small", int tasks = 1, int wall = 600) const {
    return std::to_string(number) + " 0:3:class=" + cls + ":tasks=" + std::to_string(tasks) +
           ":wall=" + std::to_string(wall) + ":dispatch=" + std::to_string(clock_) + ":machines=" + names_[m];
  }

  // The steps of jobs 1 to count, their preemption counts rising with the job number.
  std::vector<cmStep*> jobs(int count) {
    std::vector<cmStep*> s = {nullptr};
    for (int n = 1; n <= count; ++n) {
      s.push_back(held_step(std::to_string(n) + ".0"));
      if (s.back() != nullptr) s.back()->preempts = n;
    }
    return s;
  }

  // The spaces of a pass: space 0 now, space 1 (the top dog's future) at future.
  void spaces(int future, int last) {
    // The class counters of free machines and initiators, as the pass sets them first.
    central->serverpath.p();
    {
      UpdateQueuesGuard queues("test");
      int free_machines = 0;
      int domains = 0;
      hard_->initializeResources(free_machines, domains);
    }
    central->serverpath.v();
    ResourceAmountTime::numberVirtualSpaces = 2;
    SimpleVector<int>& times = ResourceAmountTime::systemTimeAtVirtualSpace;
    times.clear();
    times.insert(static_cast<int>(clock_));
    times.insert(future);
    int one = 1;
    PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(one);
    ResourceAmountTime::currentVirtualSpace = 0;
    ResourceAmountTime::lastInterferingVirtualSpace = last;
  }

  // The call as the scan makes it: serverpath, "Update Queues", the collection's and the step's
  // write locks.
  bool plan(cmStep* s, cmStep*& top_dog) {
    central->serverpath.p();
    bool answer = false;
    {
      UpdateQueuesGuard queues("test");
      QmConfig::this_cluster->initResolveResources();
      JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
      TracedLock held(*collection, JobStartPreemptCollection::kLockName, "test", TracedLock::WRITE);
      StepLockGuard lock(s, StepLockGuard::WRITE, "test");
      answer = hard_->schedule_step_using_preemption(s, top_dog);
    }
    central->serverpath.v();
    return answer;
  }

  // The top dog booked in space 1 as a pass books it, the step's bit maps made; the step runs
  // into the top dog (last interfering space 1).
  void top_dog_booked(cmStep* top, cmStep* s) {
    for (cmStep* t : {s, top}) prepare(t);
    spaces(INT_MAX, 0);
    central->serverpath.p();
    {
      UpdateQueuesGuard queues("test");
      JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
      TracedLock held(*collection, JobStartPreemptCollection::kLockName, "test", TracedLock::WRITE);
      StepLockGuard lock(top, StepLockGuard::WRITE, "test");
      EXPECT_TRUE(hard_->compute_top_dog_start_time(top));
    }
    central->serverpath.v();
    ResourceAmountTime::lastInterferingVirtualSpace = 1;
  }

  // The starting record of the step, or null.
  static StartingCMStepContainer* record_of(cmStep* s) {
    JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
    auto position = collection->findStartingStep(s);
    return position == collection->StartingSet.end() ? nullptr : *position;
  }
  static std::vector<cmStep*> victims_of(cmStep* s) {
    std::vector<cmStep*> out;
    if (StartingCMStepContainer* record = record_of(s)) {
      for (const PreemptPendingPosition& victim : record->directDependencies) out.push_back((*victim)->step);
    }
    return out;
  }

  static std::vector<std::string> inventory() {
    LogCapture dump(D_ALWAYS);
    PreemptResourcesTracker::printInventory();
    return dump.lines();
  }

  void prefix_case(const std::string& rule);

  std::vector<std::string> names_;
};

TEST_F(PreemptionPlanTest, ABoundStepAndAClassWithoutRulesAreRefusedFirst) {
  start_two("ppr", "PREEMPT_CLASS.big = enough:small:vacate\n");
  ASSERT_EQ(take_in(running(1, 0) + ";2 0:0:class=big:wall=60;3 0:0:class=small:wall=60"), 3);
  std::vector<cmStep*> s = jobs(3);
  s[2]->reservation_id = string("ppr.r.1");
  cmStep* none = nullptr;
  struct Case {
    cmStep* step;
    std::string line;
  } cases[] = {
      {s[2], "BF PR: PREEMPT. " + id("2.0") + " is bound to reservation; preemption disabled for it."},
      {s[3], "BF PR: PREEMPT. " + id("3.0") + " has no preempt rules defined."},
  };
  for (const Case& c : cases) {
    LogCapture log(kPlanLog);
    EXPECT_FALSE(plan(c.step, none));
    EXPECT_EQ(log.count_containing(c.line), 1) << c.line;
    EXPECT_EQ(log.count_containing("Will preemption help?"), 0) << c.line;
  }
  s[2]->reservation_id = string("");
}

// Under ENOUGH the prefix of three loses the candidate on the other machine; under ALL a
// candidate sharing the step's machine stays without a test.
void PreemptionPlanTest::prefix_case(const std::string& rule) {
  start_two("ppp" + rule.substr(0, 1), "PREEMPT_CLASS.big = " + rule + ":small:vacate\n");
  // 3 on the second machine goes first, then 1 and 2 on the first, then 4.
  ASSERT_EQ(take_in(running(1, 0) + ";" + running(2, 0) + ";" + running(3, 1) + ";" + running(4, 1) +
                    ";5 0:0:class=big:tasks=2:wall=60"),
            5);
  std::vector<cmStep*> s = jobs(5);
  s[3]->preempts = 0;
  LogCapture log(kPlanLog);
  pass();
  EXPECT_EQ(log.count_containing("BF PR: PREEMPT. Will preemption help?"), 1);
  EXPECT_EQ(log.count_containing("BF PR: ClusterAvailabilityPreemptSpace - |P_s| = 4"), 1);
  EXPECT_EQ(log.count_containing("BF PR: PREEMPT. Preemption helps!!!!"), 1);
  EXPECT_EQ(log.count_containing("BF PR: JSH - no global constraints found"), 1);
  EXPECT_EQ(log.count_containing("BF PR: JSH [0] = " + id("3.0")), 1);
  EXPECT_EQ(log.count_containing("BF PR: JSH [1] = " + id("1.0")), 1);
  EXPECT_EQ(log.count_containing("BF PR: JSH [3] = " + id("4.0")), 1);
  EXPECT_EQ(victims_of(s[5]), (std::vector<cmStep*>{s[1], s[2]}));
  EXPECT_EQ(log.count_containing("BF PR: req=" + id("3.0") + ", cur=" + id("5.0")), 1);
  const int tested = rule == "all" ? 0 : 1;
  EXPECT_EQ(log.count_containing("BF PR: req=" + id("1.0") + ", cur=" + id("5.0")), tested);
  EXPECT_EQ(log.count_containing("BF PR: req=" + id("2.0") + ", cur=" + id("5.0")), tested);
  EXPECT_EQ(log.count_containing("BF PR: req=" + id("4.0")), 0);
  EXPECT_EQ(s[5]->start_waiting, 1);
  ASSERT_NE(record_of(s[5]), nullptr);
  EXPECT_EQ(record_of(s[5])->method, PreemptResourcesTracker::TERMINATE);
}

TEST_F(PreemptionPlanTest, AnEnoughPrefixIsPrunedOfTheCandidatesTheStepDoesNotNeed) { prefix_case("enough"); }
TEST_F(PreemptionPlanTest, AnAllCandidateSharingTheStepsMachineStaysWithoutATest) { prefix_case("all"); }

// One enough candidate: neither a prefix search nor a pruning test.
TEST_F(PreemptionPlanTest, ASingleCandidateIsTakenWithoutSearchOrTest) {
  start_two("pps", "PREEMPT_CLASS.big = enough:small:vacate\n");
  ASSERT_EQ(take_in(running(1, 0, "small", 2) + ";" + running(2, 1, "big", 2) + ";3 0:0:class=big:tasks=2:wall=60"), 3);
  std::vector<cmStep*> s = jobs(3);
  LogCapture log(kPlanLog);
  pass();
  EXPECT_EQ(log.count_containing("BF PR: ClusterAvailabilityPreemptSpace - |P_s| = 1"), 1);
  EXPECT_EQ(log.count_containing("BF PR: solutionExistsAtCurrentIndex()"), 1);
  EXPECT_EQ(log.count_containing("BF PR: req="), 0);
  EXPECT_EQ(log.count_containing("BF PR: JSH"), 0);
  EXPECT_EQ(victims_of(s[3]), (std::vector<cmStep*>{s[1]}));
}

// A starting step in the prefix gives up its own start instead of becoming a victim.
TEST_F(PreemptionPlanTest, AStartingStepInThePrefixLosesItsPendingStart) {
  start_two("ppw", "PREEMPT_CLASS.big = enough:small:vacate\n");
  ASSERT_EQ(take_in(running(1, 0) + ";" + running(2, 0) + ";" + running(3, 1) + ";" + running(4, 1) +
                    ";5 0:0:class=big:tasks=2:wall=60;6 0:0:class=small:wall=60"),
            6);
  std::vector<cmStep*> s = jobs(6);
  s[6]->preempts = 0;  // first in the order
  s[3]->preempts = 7;  // last
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  {
    TracedLock held(*collection, JobStartPreemptCollection::kLockName, "test", TracedLock::WRITE);
    collection->insertStartingCMStepContainer(new StartingCMStepContainer(s[6]));
  }
  cmStep* none = nullptr;
  spaces(INT_MAX, 0);
  prepare(s[5]);
  // The interleave of the sorters draws at random: a fixed seed that draws the sorter putting
  // the starting step first.
  struct FixedSeed {
    explicit FixedSeed(unsigned seed) { JobSortHeuristic::fixed_seed = seed; }
    ~FixedSeed() { JobSortHeuristic::fixed_seed.reset(); }
  } fixed(1);
  LogCapture log(kPlanLog);
  ASSERT_TRUE(plan(s[5], none));
  EXPECT_EQ(log.count_containing("BF PR: JSH [0] = " + id("6.0")), 1);
  EXPECT_EQ(log.count_containing("BF PR: PREEMPT_STARTING_CMSTEP(" + id("6.0") + ")"), 1);
  EXPECT_EQ(record_of(s[6]), nullptr);
  EXPECT_EQ(s[6]->totalMachines(), 0);
  EXPECT_EQ(victims_of(s[5]), (std::vector<cmStep*>{s[1], s[2]}));
}

// A Preempted step is resumed where it ran: no virtual placement, a resume record.
TEST_F(PreemptionPlanTest, APreemptedPreemptorGetsNoVirtualPlacement) {
  start_two("ppq", "PREEMPT_CLASS.big = enough:small:vacate\n");
  ASSERT_EQ(take_in(running(1, 0) + ";" + running(2, 0) + ";" + running(3, 1) + ";" + running(4, 1) +
                    ";5 0:20:class=big:tasks=2:wall=300:machines=" + names_[0]),
            5);
  std::vector<cmStep*> s = jobs(5);
  ASSERT_EQ(s[5]->state, Step::PREEMPTED);
  ASSERT_EQ(s[5]->totalMachines(), 1);
  spaces(INT_MAX, 0);
  prepare(s[5]);
  cmStep* none = nullptr;
  LogCapture log(kPlanLog);
  ASSERT_TRUE(plan(s[5], none));
  EXPECT_EQ(log.count_containing("BF PR: PREEMPT. Preemption helps!!!!"), 1);
  EXPECT_EQ(victims_of(s[5]), (std::vector<cmStep*>{s[1], s[2]}));
  ASSERT_NE(record_of(s[5]), nullptr);
  EXPECT_EQ(record_of(s[5])->method, PreemptResourcesTracker::SUSPEND);
  EXPECT_EQ(s[5]->totalMachines(), 1);
}

// The top dog's booking alone: tried only for a preemptable top dog that the step's rules cover
// and that the step runs into.
TEST_F(PreemptionPlanTest, TheTopDogAloneIsTriedOnlyWhenItCanHelp) {
  start_two("ppt", "PREEMPT_CLASS.huge = enough:big enough:small:vacate\nPREEMPT_CLASS.other = enough:small\n");
  // 1 fills the first machine for ten minutes; T (2) needs both machines; H (3), 6 and 7 (huge)
  // fit on the second now; O (4, other) too; N (5) needs three machines and never fits.
  ASSERT_EQ(take_in(running(1, 0, "small", 2) + ";2 0:0:class=big:tasks=2:min=2:max=2:wall=300" +
                    ";3 0:0:class=huge:wall=3600;4 0:0:class=other:wall=3600" +
                    ";5 0:0:class=big:tasks=2:min=3:max=3:wall=300;6 0:0:class=huge:wall=3600" +
                    ";7 0:0:class=huge:wall=3600"),
            7);
  std::vector<cmStep*> s = jobs(7);
  const std::string alone = "BF PR: PREEMPT. TopDog " + id("2.0") + " preempted by ";
  struct Case {
    const char* what;
    cmStep* step;
    int preemptable;
  } refused[] = {
      {"not preemptable", s[3], 0},
      {"not covered by the rules", s[4], 1},
  };
  for (const Case& c : refused) {
    s[2]->preemptable = c.preemptable;
    top_dog_booked(s[2], c.step);
    cmStep* top = s[2];
    const std::vector<std::string> before = inventory();
    LogCapture log(kPlanLog);
    EXPECT_FALSE(plan(c.step, top)) << c.what;
    EXPECT_EQ(log.count_containing(alone), 0) << c.what;
    EXPECT_EQ(log.count_containing("With just TopDog preempted"), 0) << c.what;
    EXPECT_EQ(ResourceAmountTime::lastInterferingVirtualSpace, 1) << c.what;
    EXPECT_EQ(top, s[2]);
    EXPECT_EQ(inventory(), before) << c.what;
  }
  s[2]->preemptable = 1;

  // Enough alone: H starts without victims and T's start is recomputed.
  top_dog_booked(s[2], s[3]);
  cmStep* top = s[2];
  {
    LogCapture log(kPlanLog | D_LOCKING);
    ASSERT_TRUE(plan(s[3], top));
    EXPECT_EQ(log.count_containing("BF PR: PREEMPT. Preemption helps!!!!"), 1);
    EXPECT_EQ(log.count_containing(alone + id("3.0") + ". Recomputing TopDog start time"), 1);
    EXPECT_EQ(log.count_containing("BF PR: TopDog = " + id("2.0")), 1);
    EXPECT_EQ(log.count_containing("BF PR: computing P_s"), 0);
    EXPECT_EQ(top, s[2]);
    EXPECT_EQ(ResourceAmountTime::lastInterferingVirtualSpace, 1);
    EXPECT_EQ(record_of(s[3]), nullptr) << "no victims: dispatched at once";
    // The step's lock goes before the top dog's is taken and comes back after it is released.
    const std::string fn = "bool Hard::schedule_step_using_preemption(cmStep*, cmStep*&): ";
    std::vector<std::string> locks;
    for (const std::string& line : log.lines()) {
      if (line.rfind(fn, 0) == 0) locks.push_back(line.substr(fn.size(), line.find(", value") - fn.size()));
    }
    EXPECT_EQ(locks, (std::vector<std::string>{"Releasing lock on Step " + id("3.0") + " ",
                                               "Attempting to lock Step " + id("2.0") + " for write",
                                               "Got Step write lock", "Releasing lock on Step " + id("2.0") + " ",
                                               "Attempting to lock Step " + id("3.0") + " for write",
                                               "Got Step write lock"}));
  }

  // A top dog whose start cannot be recomputed: the reference is cleared, the answer stays true.
  prepare(s[5]);
  top_dog_booked(s[2], s[6]);
  top = s[5];
  {
    LogCapture log(kPlanLog);
    EXPECT_TRUE(plan(s[6], top));
    EXPECT_EQ(log.count_containing("BF PR: ERROR: After preempting only TopDog " + id("5.0") +
                                   ", could not recompute its future start time!!"),
              1);
    EXPECT_EQ(top, nullptr);
  }

  // A step that would not run into the top dog's start does not try it alone.
  top_dog_booked(s[2], s[7]);
  ResourceAmountTime::lastInterferingVirtualSpace = 0;
  top = s[2];
  LogCapture log(kPlanLog);
  plan(s[7], top);
  EXPECT_EQ(log.count_containing(alone), 0);
  EXPECT_EQ(log.count_containing("With just TopDog preempted"), 0);
  EXPECT_EQ(log.count_containing("BF PR: computing P_s for " + id("7.0")), 1);
}

// The top dog alone is not enough: the candidates are searched, and the last interfering space
// is restored afterwards; the one candidate left of the prefix is not tested.
TEST_F(PreemptionPlanTest, WhenTheTopDogAloneIsNotEnoughTheCandidatesAreSearched) {
  start_two("ppn", "PREEMPT_CLASS.huge = enough:big enough:small:vacate\n");
  ASSERT_EQ(take_in(running(1, 0, "small", 2) + ";" + running(2, 1, "small", 2) +
                    ";3 0:0:class=big:tasks=2:min=2:max=2:wall=300;4 0:0:class=huge:tasks=2:wall=3600"),
            4);
  std::vector<cmStep*> s = jobs(4);
  top_dog_booked(s[3], s[4]);
  cmStep* top = s[3];
  LogCapture log(kPlanLog);
  ASSERT_TRUE(plan(s[4], top));
  EXPECT_EQ(log.count_containing("BF PR: PREEMPT. With just TopDog preempted, not enough resources."), 1);
  EXPECT_EQ(log.count_containing("BF PR: ClusterAvailabilityPreemptSpace - |P_s| = 2"), 1);
  EXPECT_EQ(log.count_containing("BF PR: req="), 0);
  EXPECT_EQ(ResourceAmountTime::lastInterferingVirtualSpace, 1);
  EXPECT_EQ(victims_of(s[4]), (std::vector<cmStep*>{s[1]}));
}

// A victim that runs past the top dog's start is given back through space 1 while the candidates
// are searched (the last interfering space 0 then) and taken back there alone: space 1 counts it
// once, as space 0 does.
TEST_F(PreemptionPlanTest, TheVictimsAreTakenBackInTheSpacesTheyWereGivenBackIn) {
  start_two("ppv", "PREEMPT_CLASS.huge = enough:big enough:small:vacate\n");
  ASSERT_EQ(take_in(running(1, 0, "small", 2, 600) + ";" + running(2, 1, "small", 2, 1200) +
                    ";3 0:0:class=big:tasks=2:wall=300;4 0:0:class=huge:tasks=2:wall=3600"),
            4);
  std::vector<cmStep*> s = jobs(4);
  s[2]->preempts = 0;
  top_dog_booked(s[3], s[4]);
  cmMachine* second = machines_[1];
  ASSERT_EQ(second->tasks_running.getVirtual(0), 2);
  ASSERT_EQ(second->tasks_running.getVirtual(1), 2);
  cmStep* top = s[3];
  LogCapture log(kPlanLog);
  ASSERT_TRUE(plan(s[4], top));
  EXPECT_EQ(log.count_containing("BF PR: PREEMPT. With just TopDog preempted, not enough resources."), 1);
  EXPECT_EQ(victims_of(s[4]), (std::vector<cmStep*>{s[2]}));
  EXPECT_EQ(second->tasks_running.getVirtual(1), second->tasks_running.getVirtual(0));
}

// Even every candidate preempted is not enough: the counters are as before the call.
TEST_F(PreemptionPlanTest, ARefusalLeavesEveryCounterAsItWas) {
  start_two("ppf", "PREEMPT_CLASS.big = enough:small:vacate\n");
  ASSERT_EQ(take_in(running(1, 0) + ";" + running(2, 1) + ";3 0:0:class=big:tasks=2:min=3:max=3:wall=60"), 3);
  std::vector<cmStep*> s = jobs(3);
  prepare(s[3]);
  spaces(INT_MAX, 0);
  const std::vector<std::string> before = inventory();
  cmStep* none = nullptr;
  LogCapture log(kPlanLog);
  EXPECT_FALSE(plan(s[3], none));
  EXPECT_EQ(log.count_containing("BF PR: PREEMPT. If P_s is preempted, still no solution."), 1);
  EXPECT_EQ(inventory(), before);
  EXPECT_EQ(record_of(s[3]), nullptr);
}
