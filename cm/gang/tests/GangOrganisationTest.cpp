// The organisation of the gang scheduler's disjoint sets in-process on the gang fixture: the sets
// cut at start-up, the reorganisation along the groups that running steps tie together, the
// union of small groups, the merge of every set, the set of a step, and the walk over the
// machines a chain of running steps connects (its depth and its lock order).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "GangFixture.h"
#include "LogCapture.h"

namespace {

// Builds gang machines and disjoint sets, lets the scheduler cut, regroup or merge them, and
// compares the resulting members. Start-up tests go through init(), which finds its machines on
// serverpath. The others file hand-made sets with new_set and enter, so their machines can stay
// off serverpath, and then call one reorganisation method directly. Results are read back through
// sizes() and layout(), both in path order, so a test that does not care about that order sorts
// before comparing.
class GangOrganisationTest : public GangTest {
 protected:
  // n gang machines of the class (8 CPUs, MPL 1), optionally on serverpath.
  std::vector<cmMachine*> machines(int n, const std::string& prefix, bool serverpath = true, const char* cls = "small") {
    std::vector<cmMachine*> made;
    for (int i = 0; i < n; ++i) {
      made.push_back(gang_machine(prefix + std::to_string(i), 8, 1, {cls}));
      if (serverpath) on_serverpath(made.back());
    }
    return made;
  }
  // The start-up walk runs between p() and v() on serverpath, so the caller holds that lock for
  // scheduler_init. A test that starts up twice gets the lock afresh each time.
  void init() {
    central->serverpath.p();
    gang_->scheduler_init();
    central->serverpath.v();
  }
  std::vector<size_t> sizes() {
    std::vector<size_t> found;
    for (Gdisjset* set : sets()) found.push_back(members(set).size());
    return found;
  }
  // The indexes of all members of every set, sets in path order.
  std::vector<std::vector<int>> layout() {
    std::vector<std::vector<int>> found;
    for (Gdisjset* set : sets()) found.push_back(members(set));
    return found;
  }
};

TEST_F(GangOrganisationTest, StartUpCutsEachDomainIntoSetsOfTheSubsetSizeInIndexOrder) {
  // Ten machines cut by four give sets of 4, 4 and 2: the remainder forms a short set of its own
  // and is not spread over the others.
  gang_->node_subset_size = 4;
  std::vector<cmMachine*> ten = machines(10, "init-");
  // This machine is on serverpath like the rest but has no class, so it belongs to no domain and
  // must turn up in none of the sets.
  cmMachine* classless = gang_machine("init-none", 8, 1, {});
  on_serverpath(classless);
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  init();
  ASSERT_EQ(sets().size(), 3u);
  std::vector<int> index_order = indexes(ten);
  std::vector<std::vector<int>> expected = {{index_order.begin(), index_order.begin() + 4},
                                            {index_order.begin() + 4, index_order.begin() + 8},
                                            {index_order.begin() + 8, index_order.end()}};
  std::vector<std::vector<int>> found = layout();
  // Sorting takes the path order out of the comparison; what counts is which indexes share a set.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, expected);
  EXPECT_EQ(log.count_containing("Gang::scheduler_init: add machine "), 10);
  EXPECT_EQ(log.count_containing("Gang::scheduler_init: add machine init-none"), 0);
  EXPECT_EQ(log.count_containing(" LOCK: Released lock for disjoint set path in scheduler_init with disjset number = 3"),
            1);
  for (Gdisjset* set : sets()) {
    EXPECT_FALSE(set->set_machines->test(classless->index));
    EXPECT_EQ(set->set_domain, class_named("small")->domain_num);
  }

  // Starting again deletes the sets in the path first.
  LogCapture again(D_FULLDEBUG);
  init();
  EXPECT_EQ(again.count_containing("Gang::scheduler_init: delete disjset set "), 3);
  EXPECT_EQ(sets().size(), 3u);
}

TEST_F(GangOrganisationTest, StartUpWithoutDomainsLeavesOneEmptySet) {
  gang_->node_subset_size = 4;
  // The single machine has no class, hence there is no domain to cut. Start-up still files one
  // set, with domain 0 and no nodes, so the path is not left empty.
  on_serverpath(gang_machine("nodomain", 8, 1, {}));
  LogCapture log(D_ALWAYS);
  init();
  ASSERT_EQ(sets().size(), 1u);
  EXPECT_EQ(sets()[0]->set_domain, 0);
  EXPECT_EQ(sets()[0]->set_nodes, 0);
  EXPECT_EQ(log.count_containing("with disjset number = 1"), 1);
}

TEST_F(GangOrganisationTest, SubsetSizeBelowOneCountsAsOne) {
  LogCapture log(D_ALWAYS);
  // The first argument is the subset size. The 0 is reported and raised to 1, which is why three
  // machines then end in three sets of one.
  gang_->copy_settings(0, 300, 10);
  EXPECT_EQ(log.count_containing("Gang Matrix Node Subset Size 0 is below 1"), 1);
  machines(3, "one-");
  init();
  EXPECT_EQ(sizes(), (std::vector<size_t>{1, 1, 1}));
}

TEST_F(GangOrganisationTest, FullSetsAreLeftAlone) {
  // Both sets hold exactly two machines, the subset size, so the reorganisation has no short or
  // oversized set to work on and returns with the layout as it was.
  gang_->node_subset_size = 2;
  std::vector<cmMachine*> four = machines(4, "full-", false);
  enter(new_set({four[0], four[1]}));
  enter(new_set({four[2], four[3]}));
  const std::vector<std::vector<int>> before = layout();
  LogCapture log(D_FULLDEBUG);
  gang_->reorganize_disjoint_sets();
  EXPECT_EQ(log.count_containing("void Gang::reorganize_disjoint_sets(): disjoints sets do not need to be reorganized."),
            1);
  EXPECT_EQ(layout(), before);
}

TEST_F(GangOrganisationTest, ReorganisationFollowsTheGroupsOfRunningSteps) {
  // Steps and expected sets are written as positions in the case's own machine list. The machines
  // are new in each case and their indexes differ, so positions keep the table readable and
  // independent of what earlier cases created.
  struct Case {
    const char* what;
    int size;
    int machines;
    std::vector<std::vector<int>> steps;  // machines (by position) of each running step
    std::vector<std::vector<int>> expected;  // members (by position) of each set, sorted
  };
  // In the first case the steps share machine 1, which ties 0, 1 and 2 together; of the lone
  // machines 3, 4 and 5, splitting off two would leave one, below the size of 2, so they stay
  // together. In the second, a further set of four would leave two. In the third, splitting off
  // the five tied machines would leave one, below 4.
  const std::vector<Case> cases = {
      {"a chain of two steps is one group; the small groups union to two, the last one stays",
       2, 6, {{0, 1}, {1, 2}}, {{0, 1, 2}, {3, 4, 5}}},
      {"ten idle machines of size 4: 4 and 6 (the last two cannot reach 4)",
       4, 10, {}, {{0, 1, 2, 3}, {4, 5, 6, 7, 8, 9}}},
      {"a large group is not split off when the merged set would keep fewer than S",
       4, 6, {{0, 1, 2, 3, 4}}, {{0, 1, 2, 3, 4, 5}}},
  };
  // The step number runs on across the cases, because the steps of earlier cases are still there
  // and must not share a number with new ones.
  int number = 1;
  int case_number = 0;
  for (const Case& c : cases) {
    ++case_number;
    gang_->node_subset_size = c.size;
    std::vector<cmMachine*> made = machines(c.machines, "reorg" + std::to_string(case_number) + "-", false);
    for (const std::vector<int>& on : c.steps) {
      std::vector<cmMachine*> step_machines;
      for (int p : on) step_machines.push_back(made[static_cast<size_t>(p)]);
      running_step(number++, step_machines, 0, 1);
    }
    // Two sets that are not full, of domain 7.
    std::vector<cmMachine*> first(made.begin(), made.begin() + c.machines / 2);
    std::vector<cmMachine*> second(made.begin() + c.machines / 2, made.end());
    enter(new_set(first, 7));
    enter(new_set(second, 7));
    gang_->reorganize_disjoint_sets();
    std::vector<std::vector<int>> found;
    for (Gdisjset* set : sets()) {
      EXPECT_EQ(set->set_domain, 7) << c.what;
      std::vector<int> positions;
      // Member indexes are turned back into positions so that they can be compared with the table.
      for (int index : members(set)) {
        for (size_t p = 0; p < made.size(); ++p) {
          if (made[p]->index == index) positions.push_back(static_cast<int>(p));
        }
      }
      found.push_back(positions);
    }
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.expected) << c.what;
    // Empty the path for the next case.
    gang_->merge_all_disjoint_sets();
    Gdisjset* left = sets()[0];
    central->Gdisjsetpath.do_dequeue(left);
    delete left;
  }
}

TEST_F(GangOrganisationTest, SmallGroupsOfThreeTwoAndTwoGiveOneUnionOfFive) {
  SimpleVector<BitVector*> small(0, 5), out(0, 5);
  SimpleVector<int> small_counts(0, 5), out_counts(0, 5);
  const std::vector<std::vector<int>> groups = {{0, 1, 2}, {3, 4}, {5, 6}};
  for (const std::vector<int>& g : groups) {
    BitVector* bits = new BitVector(32, 0);
    for (int b : g) *bits += b;
    small.insert(bits);
    small_counts.insert(static_cast<int>(g.size()));
  }
  LogCapture log(D_FULLDEBUG);
  // The groups count 3, 2 and 2 against a size of 4. The first is joined with the last, 3 + 2 = 5,
  // which is enough; the middle group of 2 cannot reach 4 alone and is not appended. The return
  // value is the number of unions appended.
  EXPECT_EQ(gang_->merge_subset_by_size(4, &small, &small_counts, &out, &out_counts), 1);
  ASSERT_EQ(out.size(), 1);
  EXPECT_EQ(out_counts[0], 5);
  EXPECT_EQ(string(*out[0]), string("0 1 2 5 6 ")) << "the first group and the last one not taken";
  EXPECT_EQ(log.count_containing("Number of bitmaps in: 3."), 1);
  delete out[0];

  // Two groups of 1 cannot reach 4: nothing is appended.
  SimpleVector<BitVector*> two(0, 5), none(0, 5);
  SimpleVector<int> two_counts(0, 5), none_counts(0, 5);
  // The same bitmaps are passed again with counts of 1. Their bits would add up to 3 + 2 = 5 and
  // reach 4, while the counts give 1 + 1 = 2, so an empty result also shows that the counts
  // decide.
  for (int i = 0; i < 2; ++i) {
    two.insert(small[i]);
    two_counts.insert(1);
  }
  EXPECT_EQ(gang_->merge_subset_by_size(4, &two, &two_counts, &none, &none_counts), 0);
  EXPECT_EQ(none.size(), 0);
  // The inputs stay with the caller through both calls, and the union was a separate bitmap freed
  // on its own, so each one is deleted once here.
  for (int i = 0; i < small.size(); ++i) delete small[i];
}

TEST_F(GangOrganisationTest, MergingAllSets) {
  std::vector<cmMachine*> six = machines(6, "all-", false);
  Gdisjset* only = new_set({six[0], six[1]});
  enter(only);
  const std::vector<std::vector<int>> before = layout();
  gang_->merge_all_disjoint_sets();
  ASSERT_EQ(sets().size(), 1u);
  // With a single set there is nothing to merge: the very same object must still be in the path,
  // not a copy with equal members.
  EXPECT_EQ(sets()[0], only);
  EXPECT_EQ(layout(), before);

  enter(new_set({six[2], six[3]}));
  enter(new_set({six[4], six[5]}));
  gang_->merge_all_disjoint_sets();
  ASSERT_EQ(sets().size(), 1u);
  EXPECT_EQ(members(sets()[0]), indexes(six));
  EXPECT_EQ(sets()[0]->set_nodes, 6);
}

// The list of a step's set, with its count readable.
class SetList : public VectorArray<Gdisjset*> {
 public:
  SetList() : VectorArray<Gdisjset*>(0, 5) {}
  ~SetList() { clear(); }
  int count() const { return count_; }
};

TEST_F(GangOrganisationTest, TheSetOfAStepIsTheSetOfItsFirstMachine) {
  std::vector<cmMachine*> three = machines(3, "find-", false);
  Gdisjset* holder = new_set({three[0], three[1]});
  enter(holder);
  cmStep* in_set = running_step(1, {three[1], three[0]}, 0, 1);
  // Its second machine is in the holder set but its first is in none, so a search that looked
  // beyond the first machine would wrongly find a set.
  cmStep* outside = running_step(2, {three[2], three[0]}, 0, 1, 1);
  SetList list;
  // False means that the set was found and appended; true means that the first machine belongs to
  // no set. The list is not emptied between the calls, so a count still at 1 proves that the
  // failed search added nothing.
  EXPECT_FALSE(gang_->InitGangDisjSet(in_set, list));
  ASSERT_EQ(list.count(), 1);
  EXPECT_EQ(list[0], holder);
  EXPECT_TRUE(gang_->InitGangDisjSet(outside, list));
  EXPECT_EQ(list.count(), 1) << "nothing appended";
}

TEST_F(GangOrganisationTest, AChainOfFiveThousandMachinesIsWalkedWithoutRecursion) {
  const int n = 5000;
  std::vector<cmMachine*> chain;
  for (int i = 0; i < n; ++i) chain.push_back(gang_machine("chain-" + std::to_string(i), 2, 1, {"small"}));
  cmStep* first = nullptr;
  for (int i = 0; i + 1 < n; ++i) {
    // Each step covers machines i and i + 1, so neighbouring steps share one machine. The last
    // argument alternates between 0 and 1, which keeps two steps on a shared machine from carrying
    // the same value.
    cmStep* s = running_step(i + 1, {chain[static_cast<size_t>(i)], chain[static_cast<size_t>(i) + 1]}, 0, 1, i % 2);
    if (first == nullptr) first = s;
  }
  BitVector group(gang_->NumberOfBits, 0);
  SimpleVector<cmStep*> visited(0, 5);
  // The starting step is put in the visited list by the caller. The final size of n - 1 = 4999
  // counts it once, so the walk neither adds it again nor misses a link.
  visited.insert(first);
  EXPECT_EQ(gang_->create_subset_by_step(first, &group, &visited), n);
  EXPECT_EQ(group.ones(), n);
  EXPECT_EQ(visited.size(), n - 1);
}

TEST_F(GangOrganisationTest, TheWalkHoldsOneMachineAndTakesStepsOnlyInsideIt) {
  // Six machines stay below the size of 8, and the step on machines 2 and 3 ties the two hand-made
  // sets together, so the walk has to cross from one set into the other.
  gang_->node_subset_size = 8;
  std::vector<cmMachine*> made = machines(6, "order-", false);
  for (int i = 0; i + 1 < 6; ++i) running_step(i + 1, {made[static_cast<size_t>(i)], made[static_cast<size_t>(i) + 1]}, 0, 1, i % 2);
  enter(new_set({made[0], made[1], made[2]}));
  enter(new_set({made[3], made[4], made[5]}));
  LogCapture log(D_LOCKING);
  gang_->reorganize_disjoint_sets();
  int machines_held = 0;
  int steps_held = 0;
  int machine_requests = 0;
  // The lock lines are replayed in order as two counters. Lines of other methods are skipped,
  // because their locks do not belong to the walk.
  for (const std::string& line : log.lines()) {
    const bool ours = line.find("Gang::create_subset_by_step") != std::string::npos ||
                      line.find("Gang::reorganize_disjoint_sets") != std::string::npos;
    if (!ours) continue;
    if (line.find("Requesting lock for machine") != std::string::npos) {
      ++machine_requests;
      // A machine may be requested only when neither a machine nor a step is held. Waiting for a
      // second lock while keeping the first could deadlock with a thread that takes the two in the
      // opposite order.
      EXPECT_EQ(machines_held, 0) << line;
      EXPECT_EQ(steps_held, 0) << line;
    }
    if (line.find("Acquired lock for machine") != std::string::npos) ++machines_held;
    if (line.find("Released lock for machine") != std::string::npos) --machines_held;
    if (line.find("Attempting to lock Step") != std::string::npos) ++steps_held;
    if (line.find("Releasing lock on Step") != std::string::npos) --steps_held;
  }
  // At least one request per machine guards against passing on an empty log, and the two zeros
  // show that each lock taken was given back.
  EXPECT_GE(machine_requests, 6);
  EXPECT_EQ(machines_held, 0);
  EXPECT_EQ(steps_held, 0);
  EXPECT_EQ(sizes(), std::vector<size_t>{6}) << "the chain ties every machine";
}

}  // namespace
