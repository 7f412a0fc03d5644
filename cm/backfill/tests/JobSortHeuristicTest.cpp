// The order of the preemption candidates, in-process on the backfill fixture: which limits of the
// preemptor make sorters, the sorters' best fit and tie order, the interleave, and the sort's
// safety with comparisons that are no strict weak ordering.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "BackfillFixture.h"
#include "GroupRec.h"
#include "JobSortHeuristic.h"
#include "ResourceUpdatingContainer.h"
#include "UserRec.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/DebugFlags.h"
#include "qm/Resource.h"

namespace {

// Builds a preemptor and running candidates from configuration and job text, hands them to the
// preemption heuristic and compares sorter names, weights, orders and log lines with worked
// values. start_with fills the machines, steps and candidates, so a test calls it before touching
// preemptor_ or candidates_. Constructing a JobSortHeuristic already examines the limits, logs the
// findings and makes the sorters, so log captures open before the construction; sort() then
// reorders the sequence it was given. Limits and usage are set directly on the user, group,
// machine and cluster records and are put back afterwards.
const DebugMask kHeuristicLog = D_ALWAYS | D_NEGOTIATE | D_FULLDEBUG;

// Candidate entries over steps, and the positions a sorter is made over.
struct Candidates {
  // The unique_ptr vectors own the objects, and entries and positions hold plain pointers to them.
  // When a vector grows it moves the unique_ptrs but not what they point to, so the plain pointers
  // stay valid as long as the Candidates object lives.
  std::vector<std::unique_ptr<ResourceUpdatingCMStepContainer>> owned;
  std::vector<ResourceUpdatingContainer*> entries;
  std::vector<std::unique_ptr<StepPosition>> held;
  std::vector<StepPosition*> positions;

  void add(cmStep* step) {
    owned.push_back(std::make_unique<ResourceUpdatingCMStepContainer>(step, 0, PreemptResourcesTracker::TERMINATE));
    entries.push_back(owned.back().get());
    // The entry is pushed before its position is made, so size() - 1 is the entry's own place: the
    // first step gets index 0. The expected orders in the tests are lists of these indexes.
    held.push_back(std::make_unique<StepPosition>(entries.back(), static_cast<int>(entries.size()) - 1));
    positions.push_back(held.back().get());
  }
};

// Follows the sorter's own iteration, so after sort() it gives the sorted order as original
// places: {2, 0, 1} means the third candidate comes first.
std::vector<int> indexes(StepSorter& sorter) {
  std::vector<int> order;
  for (auto it = sorter.begin(); it != sorter.end(); ++it) order.push_back((*it)->index);
  return order;
}

// The names carry the computed shortage, as in "req_inits=3", so comparing them checks the
// arithmetic as well as which sorters exist and in what order.
std::vector<std::string> names(const JobSortHeuristic& heuristic) {
  std::vector<std::string> out;
  for (StepSorter* sorter : heuristic.sorters) out.push_back(sorter->sorterName());
  return out;
}

// A comparison that answers at random.
class RandomSorter : public StepSorterImpl {
 public:
  RandomSorter(cmStep* preemptor, const std::vector<StepPosition*>& positions, unsigned seed)
      : StepSorterImpl(preemptor, positions, 1), generator(seed) {
    // The sorter is made directly, without a JobSortHeuristic, so the constructor itself makes
    // this call before sort() or analyze(), as the tests do by hand for Global_initiators_Sorter.
    compute_step_inits(false);
  }
  // The arguments are ignored and each call draws anew, so the same pair may get different
  // answers, and a before b may be claimed along with b before a. The fixed seed keeps a run
  // repeatable.
  bool operator()(StepPosition*, StepPosition*) override { return (generator() & 1) != 0; }
  std::mt19937 generator;
};

}  // namespace

class JobSortHeuristicTest : public BackfillTest {
 protected:
  // Four machines of class small and big; candidates 1 to count run on them (two of user bob,
  // the others of qmtest), the preemptor P (class big, Idle, tasks tasks) is job 9.
  void start_with(int count, const std::string& keywords = "", int tasks = 1) {
    // Machines outlive a test: each test names its own.
    static int test_number = 0;
    // The counter is static and so lasts for the whole process: the first test gets jsh0m0 to
    // jsh0m3, the next jsh1m0 to jsh1m3.
    const std::string prefix = "jsh" + std::to_string(test_number++) + "m";
    names_ = {prefix + "0", prefix + "1", prefix + "2", prefix + "3"};
    start(keywords, machines(names_, "small small big", 3) + "[class small]\n[class big]\n");
    report(names_, 3);
    std::string jobs;
    // Every third job is bob's, so with six candidates these are jobs 3 and 6, at indexes 2 and 5.
    // Machines are taken by n % 4: job 1 runs on machine 1, job 4 on machine 0 and job 5 on
    // machine 1 again. Keep count below 9, because 9 is the preemptor's job number.
    for (int n = 1; n <= count; ++n) {
      jobs += std::to_string(n) + (n % 3 == 0 ? " user=bob" : "") + " 0:3:class=small:wall=600:dispatch=" +
              std::to_string(clock_) + ":machines=" + names_[n % 4] + ";";
    }
    jobs += "9 0:0:class=big:wall=60:tasks=" + std::to_string(tasks);
    ASSERT_EQ(take_in(jobs), count + 1);
    for (int n = 1; n <= count; ++n) {
      steps_.push_back(held_step(std::to_string(n) + ".0"));
      candidates_.add(steps_.back());
    }
    // The preemptor is kept out of steps_ and candidates_, so candidate n has index n - 1 in both.
    preemptor_ = held_step("9.0");
  }

  std::vector<std::string> names_;
  std::vector<cmStep*> steps_;
  Candidates candidates_;
  cmStep* preemptor_ = nullptr;
};

TEST_F(JobSortHeuristicTest, FewerThanTwoCandidatesMakeNothingAndSayNothing) {
  start_with(1);
  std::vector<ResourceUpdatingContainer*> none;
  // The cases are no sequence at all, an empty one and one with a single entry. The cast gives the
  // null pointer the same type as the other two, which the braced list needs to deduce its element
  // type.
  for (std::vector<ResourceUpdatingContainer*>* sequence : {static_cast<std::vector<ResourceUpdatingContainer*>*>(nullptr),
                                                            &none, &candidates_.entries}) {
    // A copy from before the sort, so that the comparison below would notice a sort that changed
    // the single entry.
    const std::vector<ResourceUpdatingContainer*> before = sequence != nullptr ? *sequence : none;
    LogCapture log(kHeuristicLog);
    JobSortHeuristic heuristic(preemptor_, sequence);
    heuristic.sort();
    EXPECT_TRUE(heuristic.positions.empty());
    EXPECT_TRUE(heuristic.sorters.empty());
    EXPECT_EQ(log.count_containing("BF PR: JSH"), 0);
    if (sequence != nullptr) {
      EXPECT_EQ(*sequence, before);
    }
  }
}

TEST_F(JobSortHeuristicTest, WithoutAShortLimitOnlyTheTwoStandingSortersAreMade) {
  start_with(3, "NEGOTIATOR_DEBUG = D_NEGOTIATE D_FULLDEBUG\n", 2);
  LogCapture log(kHeuristicLog);
  JobSortHeuristic heuristic(preemptor_, &candidates_.entries);
  EXPECT_EQ(log.count_containing("BF PR: JSH for " + id("9.0") + ":"), 1);
  EXPECT_EQ(log.count_containing("BF PR: JSH - Need in total 2 initiators"), 1);
  EXPECT_EQ(log.count_containing("BF PR: JSH - no global constraints found"), 1);
  EXPECT_EQ(names(heuristic), (std::vector<std::string>{"ALL_ENOUGH_Sorter req=1", "NumberNodes_Sorter req_nodes=1"}));
  ASSERT_EQ(heuristic.positions.size(), 3u);
  // A position's index is its place in the sequence handed in, which lets sorted results be traced
  // back to candidates.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(heuristic.positions[i]->index, i);
}

// Running-steps limits: 0 is at its limit whatever the count, -1 never; total tasks short by 3.
TEST_F(JobSortHeuristicTest, EachShortLimitAddsItsSorterInFront) {
  start_with(2, "", 5);
  UserRec* user = preemptor_->user_rec;
  GroupRec* group = preemptor_->group_rec;
  ASSERT_NE(user, nullptr);
  ASSERT_NE(group, nullptr);
  // Each row opens at most one limit and leaves the others at -1, so one extra sorter can be
  // blamed on one limit. With a total of 10 tasks and 8 in use, the preemptor's 5 make 13, which
  // is 3 too many. With 5 in use the sum is exactly 10, which still fits and adds no sorter.
  struct Case {
    int user_steps, group_steps, schedd_steps, user_tasks, user_tasks_used;
    std::vector<std::string> first;  // the sorters before the two standing ones
    const char* line;
  } cases[] = {
      {0, -1, -1, -1, 0, {"UserRec_stepsRunning_Sorter req=1"}, "BF PR: JSH - too many user_rec->steps_running"},
      {-1, 0, -1, -1, 0, {"GroupRec_stepsRunning_Sorter req=1"}, "BF PR: JSH - too many group_rec->steps_running"},
      {-1, -1, 0, -1, 0, {"Machine_stepsScheduled_Sorter req=1"}, "BF PR: JSH - too many cm_machine->steps_scheduled"},
      {-1, -1, -1, 10, 8, {"UserRec_tasksRunning_Sorter req_inits=3"},
       "BF PR: JSH - too many user_rec->cur_total_tasks (need 3 more)"},
      {-1, -1, -1, 10, 5, {}, "BF PR: JSH - no global constraints found"},
      {-1, -1, -1, -1, 0, {}, "BF PR: JSH - no global constraints found"},
  };
  for (const Case& c : cases) {
    // All the inputs are assigned for every row, so nothing from the row before carries over.
    user->max_steps_running = c.user_steps;
    group->max_steps_running = c.group_steps;
    preemptor_->schedd_machine->scheduled_limit = c.schedd_steps;
    user->max_total_tasks = c.user_tasks;
    user->cur_total_tasks.amount = c.user_tasks_used;
    LogCapture log(kHeuristicLog);
    JobSortHeuristic heuristic(preemptor_, &candidates_.entries);
    std::vector<std::string> expected = c.first;
    // The standing sorters come after the one for the short limit. The comparison covers the whole
    // list, so a sorter in the wrong place fails just like a missing one.
    expected.push_back("ALL_ENOUGH_Sorter req=1");
    expected.push_back("NumberNodes_Sorter req_nodes=1");
    EXPECT_EQ(names(heuristic), expected) << c.line;
    EXPECT_EQ(log.count_containing(c.line), 1) << c.line;
  }
  user->max_steps_running = -1;
  group->max_steps_running = -1;
  preemptor_->schedd_machine->scheduled_limit = -1;
  user->max_total_tasks = -1;
  user->cur_total_tasks.amount = 0;
}

TEST_F(JobSortHeuristicTest, BestFitThenTheTieOrder) {
  start_with(5);
  // Weights that cover the need come first, smallest first; those that fall short follow, largest
  // first. For a need of 4, the weights 4 and 6 go ahead of 3 and 2, giving indexes 1, 2, 3, 0.
  // For a need of 5 the order of weights is 5, 7, 9, then 4, 3.
  struct Case {
    int need;
    std::vector<int> weights;
    std::vector<int> order;  // indexes
  } cases[] = {
      {4, {2, 4, 6, 3}, {1, 2, 3, 0}},
      {5, {7, 5, 9, 3, 4}, {1, 0, 2, 4, 3}},
  };
  for (const Case& c : cases) {
    Candidates some;
    for (size_t i = 0; i < c.weights.size(); ++i) some.add(steps_[i]);
    Global_initiators_Sorter sorter(preemptor_, some.positions, c.need);
    sorter.compute_step_inits(false);
    // The table's weights are put in after compute_step_inits and before sort, so the order
    // depends on these numbers and not on the steps themselves.
    sorter.weights = c.weights;
    sorter.sort();
    EXPECT_EQ(indexes(sorter), c.order) << c.need;
  }

  cmStep* a = steps_[0];
  cmStep* b = steps_[1];
  // The keys are tested from strongest to weakest, each with the earlier ones equal. Fewer
  // preempts win, then the smaller preemption_time (900 before 1000), then the lower job number.
  // Both argument orders are asked each time, since an ordering must not say yes to both, and a
  // step must not come before itself.
  a->preempts = 0;
  b->preempts = 2;
  EXPECT_TRUE(greater_than_heuristic_2(a, b));
  EXPECT_FALSE(greater_than_heuristic_2(b, a));
  b->preempts = 0;
  a->preemption_time = 1000;
  b->preemption_time = 900;
  EXPECT_TRUE(greater_than_heuristic_2(b, a));
  EXPECT_FALSE(greater_than_heuristic_2(a, b));
  b->preemption_time = 1000;
  EXPECT_TRUE(greater_than_heuristic_2(a, b)) << "job 1 before job 2";
  EXPECT_FALSE(greater_than_heuristic_2(b, a));
  EXPECT_FALSE(greater_than_heuristic_2(a, a));
  a->preemption_time = 0;
  b->preemption_time = 0;
}

// A floating resource short by 1 makes one sorter; a candidate without it weighs 0.
TEST_F(JobSortHeuristicTest, AShortFloatingResourceRanksByTheCandidatesAmounts) {
  start_with(3, "FLOATING_RESOURCES = lic(10)\nSCHEDULE_BY_RESOURCES = lic\n", 4);
  QmResource* lic = QmConfig::this_cluster->resource_list().find(string("lic"));
  ASSERT_NE(lic, nullptr);
  preemptor_->setTaskResourceReq("lic", 1);
  steps_[0]->setTaskResourceReq("lic", 2);
  steps_[2]->setTaskResourceReq("lic", 1);
  // Four tasks at 1 lic each need 4. With 7 of 10 used only 3 are left, so the shortage is 1 and a
  // third sorter appears; with 6 used exactly 4 are left and the two standing sorters remain.
  for (const auto& [used, sorters] : {std::pair{7, 3}, std::pair{6, 2}}) {
    lic->usage().amount = used;
    LogCapture log(kHeuristicLog);
    JobSortHeuristic heuristic(preemptor_, &candidates_.entries);
    // An ASSERT, because sorters[0] is read below.
    ASSERT_EQ(heuristic.sorters.size(), static_cast<size_t>(sorters)) << used;
    if (used == 6) {
      EXPECT_EQ(log.count_containing("too many QmResource"), 0);
      continue;
    }
    EXPECT_EQ(log.count_containing("BF PR: JSH - too many QmResource(lic) used (need 4, but 3 is available)"), 1);
    auto* floating = dynamic_cast<QmResource_floating_Sorter*>(heuristic.sorters[0]);
    ASSERT_NE(floating, nullptr);
    EXPECT_EQ(floating->sorterName(), "QmResource_floating_Sorter name=lic req=1");
    EXPECT_EQ(floating->amounts, (std::vector<unsigned long long>{2, 0, 1}));
    EXPECT_EQ(floating->getWeightString(heuristic.positions[1]), "0");
    floating->sort();
    // The need is 1 and the amounts are 2, 0 and 1. Index 2 fits exactly, index 0 has more than
    // enough, and index 1 frees nothing and so comes last.
    EXPECT_EQ(indexes(*floating), (std::vector<int>{2, 0, 1}));
  }

  // Only master tasks: the first task of the first node stands for the preemptor; a master task
  // counts no initiator, so nothing is short.
  lic->usage().amount = 7;
  UiListCursor cursor = nullptr;
  Node* node = preemptor_->nodes().next(cursor);
  UiListCursor tasks = nullptr;
  Task* first = node->tasks().next(tasks);
  first->parallel_type = Task::MASTER;
  LogCapture log(kHeuristicLog);
  JobSortHeuristic heuristic(preemptor_, &candidates_.entries);
  EXPECT_EQ(log.count_containing("BF PR: JSH - Need in total 0 initiators"), 1);
  EXPECT_EQ(log.count_containing("BF PR: JSH - too many QmResource(lic) used"), 0);
  EXPECT_EQ(heuristic.sorters.size(), 2u);
  // Restores the task type so that the four tasks count again in the saturation case, and the
  // usage of 0 leaves all 10 available for its message.
  first->parallel_type = Task::UNSPECIFIED;
  lic->usage().amount = 0;

  // A per-task amount so large that the need wraps in 64 bits: the need saturates.
  EXPECT_EQ(saturated_product(4, ULLONG_MAX / 2), ULLONG_MAX);
  EXPECT_EQ(saturated_product(4, 3), 12ULL);
  EXPECT_EQ(saturated_product(0, 3), 0ULL);
  // LLONG_MAX is 2^63 - 1, and four times that is 2^65 - 4. Wrapped to 64 bits it would print as
  // 18446744073709551612; the expected number is ULLONG_MAX, which shows that the product was
  // capped.
  preemptor_->setTaskResourceReq("lic", LLONG_MAX);
  LogCapture huge(kHeuristicLog);
  JobSortHeuristic saturated(preemptor_, &candidates_.entries);
  EXPECT_EQ(huge.count_containing("(need 18446744073709551615, but 10 is available)"), 1);
}

// A floating resource the cluster does not schedule by constrains nothing, however short it is.
TEST_F(JobSortHeuristicTest, AFloatingResourceNotScheduledByMakesNoSorter) {
  start_with(3, "FLOATING_RESOURCES = lic(10)\n", 4);
  QmResource* lic = QmConfig::this_cluster->resource_list().find(string("lic"));
  ASSERT_NE(lic, nullptr);
  preemptor_->setTaskResourceReq("lic", 1);
  // All 10 are used while the preemptor needs 4, so the amounts alone would call for a sorter. The
  // difference from the previous test is the absent SCHEDULE_BY_RESOURCES keyword.
  lic->usage().amount = 10;
  LogCapture log(kHeuristicLog);
  JobSortHeuristic heuristic(preemptor_, &candidates_.entries);
  EXPECT_EQ(log.count_containing("too many QmResource"), 0);
  EXPECT_EQ(heuristic.sorters.size(), 2u);
  lic->usage().amount = 0;
}

// The predicate sorters put every match first; the interleave takes every candidate once.
TEST_F(JobSortHeuristicTest, PredicatesFirstAndTheInterleaveTakesEveryCandidateOnce) {
  start_with(6, "PREEMPT_CLASS.big = all:small\n");
  UserRec_stepsRunning_Sorter by_user(preemptor_, candidates_.positions);
  by_user.sort();
  // Jobs 3 and 6 are bob's; the preemptor is qmtest's.
  std::vector<int> order = indexes(by_user);
  // Within the matches, and within the rest, the candidates keep their original order: 0, 1, 3, 4
  // are of the preemptor's user, and 2, 5 are bob's.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4, 2, 5}));
  EXPECT_EQ(by_user.getWeightString(candidates_.positions[2]), "0");
  EXPECT_EQ(by_user.getWeightString(candidates_.positions[0]), "1");

  ALL_ENOUGH_Sorter all(preemptor_, candidates_.positions);
  // The PREEMPT_CLASS rule lets class big preempt class small, so a candidate counts 1 for the
  // preemptor. Below, a step of class small takes the preemptor's part; it has no such rule.
  EXPECT_EQ(all.getWeightString(candidates_.positions[0]), "1");
  // A preemptor whose class no rule covers the candidates' class: weight 0 for all.
  ALL_ENOUGH_Sorter none(steps_[0], candidates_.positions);
  for (StepPosition* p : candidates_.positions) EXPECT_EQ(none.getWeightString(p), "0");

  std::vector<ResourceUpdatingContainer*> first_order;
  // The modulo runs each of 20 seeds twice, so rounds 3 and 23 both use seed 3 and must give the
  // same order.
  for (unsigned seed = 0; seed < 40; ++seed) {
    // sort() rewrites the sequence it is given, so each round starts from a fresh copy. Otherwise
    // round 23 would start from a different order than round 3.
    std::vector<ResourceUpdatingContainer*> sequence = candidates_.entries;
    JobSortHeuristic heuristic(preemptor_, &sequence);
    heuristic.seed = seed % 20;
    heuristic.sort();
    // The set drops duplicates, so equal sizes mean that no candidate appears twice; with the
    // length unchanged as well, none has been lost.
    std::set<ResourceUpdatingContainer*> seen(sequence.begin(), sequence.end());
    EXPECT_EQ(seen.size(), sequence.size()) << seed;
    EXPECT_EQ(sequence.size(), candidates_.entries.size());
    for (StepPosition* p : heuristic.positions) EXPECT_TRUE(p->taken);
    if (seed == 3) first_order = sequence;
    if (seed == 23) {
      EXPECT_EQ(sequence, first_order) << "a fixed seed repeats the order";
    }
  }
}

// The tasks sorters over candidates of mixed users and a comparison answering at random: the
// sort ends within the array; analyze names the broken triples.
TEST_F(JobSortHeuristicTest, TheSortEndsInBoundsWhateverTheComparisonAnswers) {
  start_with(6);
  // A fixed seed feeds the random sorters, so a failing size can be run again with the same
  // answers.
  std::mt19937 sizes(7);
  for (int n : {0, 1, 2, 3, 17, 256, 1000}) {
    Candidates many;
    // Beyond six entries the steps repeat, so the larger sizes hold many ties between entries of
    // the same step. The entries and their indexes stay distinct.
    for (int i = 0; i < n; ++i) many.add(steps_[i % steps_.size()]);
    UserRec_tasksRunning_Sorter tasks(preemptor_, many.positions, 2);
    GroupRec_tasksRunning_Sorter group_tasks(preemptor_, many.positions, 2);
    RandomSorter random(preemptor_, many.positions, static_cast<unsigned>(sizes()));
    for (StepSorterImpl* sorter : {static_cast<StepSorterImpl*>(&tasks), static_cast<StepSorterImpl*>(&group_tasks),
                                   static_cast<StepSorterImpl*>(&random)}) {
      sorter->sort();
      std::vector<int> order = indexes(*sorter);
      // std::sort works on plain integers here, not with the sorter under test. Once sorted, the
      // indexes must be exactly 0 to n - 1, which exposes a position that was lost, doubled or
      // read from outside the array.
      std::sort(order.begin(), order.end());
      std::vector<int> all(n);
      for (int i = 0; i < n; ++i) all[i] = i;
      EXPECT_EQ(order, all) << n << " " << sorter->sorterName();
      EXPECT_EQ(sorter->size(), n);
    }
  }

  Candidates few;
  for (int i = 0; i < 12; ++i) few.add(steps_[i % steps_.size()]);
  RandomSorter random(preemptor_, few.positions, 11);
  LogCapture log(D_ALWAYS);
  random.analyze();
  // Job 1 stands at indexes 0 and 6 of the twelve, and the index in the text selects one line.
  EXPECT_EQ(log.count_containing("BF PR: analyze; " + id("1.0") + " step_weight[0] = 0 preempts = 0 preemptStart = 0"), 1);
  EXPECT_GT(log.count_containing("BF PR: analyze; SWO broken! "), 0);

  // A strict weak ordering is reported whole: no broken triple.
  Global_initiators_Sorter plain(preemptor_, few.positions, 1);
  plain.compute_step_inits(true);
  LogCapture clean(D_ALWAYS);
  plain.analyze();
  EXPECT_EQ(clean.count_containing("SWO broken!"), 0);
}
