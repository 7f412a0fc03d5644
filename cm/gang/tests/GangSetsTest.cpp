// The gang scheduler's disjoint sets in-process on the gang fixture: the path order, the counting
// of machines and time slices, the slice updates of starting and ending steps, deletion, reset,
// split and merge, and the gathering of preemptable steps with their bias.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "GangFixture.h"
#include "LogCapture.h"
#include "qm/GangSchedulingMatrix.h"
#include "qm/Node.h"
#include "qm/StepVars.h"

namespace {

using GangSetsTest = GangTest;

// A set whose order keys are given directly.
std::unique_ptr<Gdisjset> keyed(int avail, int nodes, int domain) {
  // The 32 is the length in bits of the set's machine vectors. No machine is added, so the three
  // keys assigned below stay exactly as given.
  auto set = std::make_unique<Gdisjset>(32);
  set->set_avail_mpl = avail;
  set->set_nodes = nodes;
  set->set_domain = domain;
  return set;
}

// The keys are compared as slice, machine count, domain, then set_id, and the first difference
// decides. In the third case {1,3,2} against {1,3,1} ties on slice and machines, so domain 2
// against 1 gives 1 even though a has the lower id.
TEST_F(GangSetsTest, PathOrderReadsTheFourKeysInOrder) {
  struct Case {
    const char* what;
    int a[3];
    int b[3];
    int expected;  // with a's id below b's
  };
  const Case cases[] = {
      {"lower available slice first", {0, 9, 9}, {1, 0, 0}, -1},
      {"then fewer machines", {1, 2, 9}, {1, 3, 0}, -1},
      {"then the lower domain", {1, 3, 2}, {1, 3, 1}, 1},
      {"equal in three keys: by set_id", {1, 3, 1}, {1, 3, 1}, -1},
      {"a new set before a counted set of slice 1", {1, 0, 0}, {1, 4, 0}, -1},
      {"a new set before a counted set of slice 2", {1, 0, 0}, {2, 0, 0}, -1},
  };
  for (const Case& c : cases) {
    auto a = keyed(c.a[0], c.a[1], c.a[2]);
    auto b = keyed(c.b[0], c.b[1], c.b[2]);
    // The fourth case differs in nothing but set_id, so its expected -1 holds only while a is
    // built before b.
    ASSERT_LT(a->set_id, b->set_id);
    EXPECT_EQ(set_mpl_compare(a.get(), b.get()), c.expected) << c.what;
    // An ordered path needs a comparison that flips its sign when the arguments are swapped and
    // gives 0 only for the same set. Otherwise a lookup could miss a set that is on the path.
    EXPECT_EQ(set_mpl_compare(b.get(), a.get()), -c.expected) << c.what;
    EXPECT_EQ(set_mpl_compare(a.get(), a.get()), 0) << c.what;
  }
}

TEST_F(GangSetsTest, SetIdsComeFromOneCounterAndNeverRepeatAmongLiveSets) {
  // Sets made and freed in turn reuse the same memory; their ids still differ, so the path never
  // refuses a set as a duplicate of another.
  std::vector<int> ids;
  // Each set is freed at the end of its pass, which lets the allocator hand the same address to
  // the next one. An id derived from the address could then repeat; one taken from a rising
  // counter cannot.
  for (int i = 0; i < 4; ++i) {
    auto set = std::make_unique<Gdisjset>(32);
    ids.push_back(set->set_id);
  }
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_GT(ids[i], ids[i - 1]);
  // Neither set is given any keys here, so they tie on slice, machines and domain. The path can
  // hold both only because their ids differ.
  Gdisjset* a = new Gdisjset(32);
  Gdisjset* b = new Gdisjset(32);
  enter(a);
  enter(b);
  EXPECT_EQ(central->Gdisjsetpath.count(), 2);
}

TEST_F(GangSetsTest, CountingAddsFreeCpusPerSliceAndAppliesTheLargestMpl) {
  cmMachine* a = gang_machine("count-a", 8, 2, {"small"});
  // The step takes 3 of the 8 CPUs in slice 0, which leaves 5 free there and 8 in slice 1. The
  // current level becomes 1, one more than the highest slice in use.
  cmStep* s = running_step(1, {a}, 0, 3);
  std::unique_ptr<Gdisjset> set(new_set({a}));
  EXPECT_EQ(set->set_max_mpl_cnt, 2);
  EXPECT_EQ(set->set_cur_mpl_cnt, 1);
  EXPECT_EQ(at(set->set_mpl_cpus, 0), 5) << "three cells of slice 0 are held";
  EXPECT_EQ(at(set->set_mpl_cpus, 1), 8);
  EXPECT_EQ(at(set->set_mpl_nodes, 0), 1);
  EXPECT_EQ(at(set->set_mpl_nodes, 1), 1);
  EXPECT_EQ(set->set_cpus, 8);
  EXPECT_EQ(set->set_nodes, 1);
  EXPECT_EQ(set->set_avail_mpl, 0) << "slice 0 still has an empty cell";
  EXPECT_NE(set->matrix->getNodeSchedule(a->name()), nullptr);

  // Below the set's maximum: raised to it. Above: the set's maximum follows, every counted machine
  // gets the new slices counted and its schedule grown to the new current level.
  cmMachine* low = gang_machine("count-low", 4, 1, {"small"});
  cmMachine* high = gang_machine("count-high", 4, 3, {"small"});
  running_step(2, {high}, 1, 4);
  struct Case {
    cmMachine* machine;
    int max_after, set_max, set_cur, cpus0, cpus1, cpus2, lines;
  };
  // The cases build on each other in the same set. Adding low gives 5 + 4 = 9 and 8 + 4 = 12.
  // Adding high gives 9 + 4 = 13 in slice 0, nothing in slice 1 because its step fills it, and 8 +
  // 4 + 4 = 16 in the new slice 2, where the machines already counted contribute too.
  const Case cases[] = {
      {low, 2, 2, 1, 9, 12, 0, 0},
      {high, 3, 3, 2, 13, 12, 16, 1},
  };
  for (const Case& c : cases) {
    LogCapture log(D_FULLDEBUG);
    // The test holds the machine's lock around the single-machine form of set_node_add, which may
    // change the machine's own slice maximum and schedule.
    c.machine->machine_lock.p();
    set->set_node_add(c.machine, 1);
    c.machine->machine_lock.v();
    EXPECT_EQ(c.machine->max_mpl_cnt, c.max_after) << c.machine->name().chars();
    EXPECT_EQ(set->set_max_mpl_cnt, c.set_max);
    EXPECT_EQ(set->set_cur_mpl_cnt, c.set_cur);
    EXPECT_EQ(at(set->set_mpl_cpus, 0), c.cpus0);
    EXPECT_EQ(at(set->set_mpl_cpus, 1), c.cpus1);
    EXPECT_EQ(at(set->set_mpl_cpus, 2), c.cpus2);
    // The line is logged when the set's maximum changes. Adding low leaves it at 2, so there is
    // none; adding high moves it from 2 to 3, so there is one.
    EXPECT_EQ(log.count_containing("set_max_mpl_cnt="), c.lines);
  }
  // Machines counted earlier must follow a later rise: a started with 2 slices and low with 1, yet
  // both end at 3, with a current level of 2 taken from the step that high runs in slice 1.
  for (cmMachine* m : {a, low, high}) {
    EXPECT_EQ(m->max_mpl_cnt, 3) << m->name().chars();
    EXPECT_EQ(m->getCurrentMPL(), 2) << m->name().chars();
  }
  EXPECT_EQ(a->queryGangMatrixSlot(0, 0), s) << "growing keeps the filled cells";
}

TEST_F(GangSetsTest, AddingByListOrBitsAppliesTheCountsOnceAtTheEnd) {
  std::vector<cmMachine*> list;
  // The machines come with 1, 2 and 3 slices in that order, so applying the counts after each one
  // would raise the maximum in three steps instead of one.
  for (int i = 0; i < 3; ++i) list.push_back(gang_machine("batch-" + std::to_string(i), 4, i + 1, {"small"}));
  for (int by_bits = 0; by_bits < 2; ++by_bits) {
    LogCapture log(D_FULLDEBUG);
    std::unique_ptr<Gdisjset> set;
    if (by_bits == 0) {
      set.reset(new_set(list));
    } else {
      set = std::make_unique<Gdisjset>(gang_->NumberOfBits);
      // The vector needs the gang's current bit length so that each machine index has a bit; the
      // index is the only link from a bit back to its machine.
      BitVector bits(gang_->NumberOfBits, 0);
      for (cmMachine* m : list) bits += m->index;
      set->set_node_add(&bits);
    }
    // A single line going straight from 0 to 3 shows that the maximum was collected over the whole
    // batch before it was applied.
    EXPECT_EQ(log.count_containing("void Gdisjset::update_mpl_counts(): set_max_mpl_cnt=0, new_max_mpl_cnt=3, "
                                   "set_cur_mpl_cnt=0, new_cur_mpl_cnt=0"),
              1)
        << by_bits;
    EXPECT_EQ(set->set_nodes, 3);
    // Slice 2 counts 3 x 4 = 12 CPUs although only the last machine began with three slices; the
    // other two were raised to the common maximum and counted there as well.
    EXPECT_EQ(at(set->set_mpl_cpus, 2), 12);
    EXPECT_EQ(log.count_containing("void Gdisjset::set_node_add(cmMachine*, int): Add machine batch-1"), 1);
  }
}

TEST_F(GangSetsTest, TheThirtyThirdMachineLengthensBothBitVectorsAndTheGangBitLength) {
  // The loop goes by the central machine count rather than by the number made here, so the last
  // index is 32 even if the fixture already holds machines.
  std::vector<cmMachine*> made;
  while (central->machine_count < 33) made.push_back(gang_machine("wide-" + std::to_string(made.size()), 2, 1, {"small"}));
  cmMachine* last = made.back();
  ASSERT_EQ(last->index, 32);
  // A 32-bit vector covers indexes 0 to 31, so index 32 is the first that does not fit. The
  // lengths grow to 64, and the gang's own length must grow with them because new vectors are
  // sized from it.
  std::unique_ptr<Gdisjset> set = std::make_unique<Gdisjset>(32);
  ASSERT_EQ(gang_->NumberOfBits, 32);
  last->machine_lock.p();
  set->set_node_add(last, 1);
  last->machine_lock.v();
  EXPECT_EQ(gang_->NumberOfBits, 64);
  EXPECT_EQ(set->set_machines->size(), 64);
  EXPECT_EQ(set->counted_machines->size(), 64);
  EXPECT_TRUE(set->set_machines->test(32));
  EXPECT_TRUE(set->counted_machines->test(32));
}

TEST_F(GangSetsTest, SliceUpdatesOfStartingAndEndingSteps) {
  cmMachine* a = gang_machine("slice-a", 4, 4, {"small"});
  cmMachine* b = gang_machine("slice-b", 4, 4, {"small"});
  // Two idle machines of 4 CPUs and 4 slices give 8 free CPUs in each slice, the starting point
  // for the table below.
  std::unique_ptr<Gdisjset> set(new_set({a, b}));
  ASSERT_EQ(set->set_cur_mpl_cnt, 0);
  ASSERT_EQ(set->set_avail_mpl, 0);
  struct Case {
    const char* what;
    int slice, cpus, nodes;
    int avail, cur, cpus_there;
  };
  // Negative amounts are CPUs and machines taken by a starting step, positive ones those given
  // back by an ending step. The order of the rows matters, as each starts from the counters the
  // previous one left: slice 2 goes from 8 to 4 in the first row and from 4 to 0 in the fifth.
  const Case cases[] = {
      {"a start at or above the current level raises it", 2, -4, -1, 0, 3, 4},
      {"filling the available slice moves it to the highest free one", 0, -8, -2, 2, 3, 0},
      {"a step leaving a slice below the available one makes it available", 0, 8, 2, 0, 3, 8},
      {"filling a slice that is not the available one leaves it", 1, -8, -2, 0, 3, 0},
      {"the same for the slice above", 2, -4, -1, 0, 3, 0},
      {"filling the available slice with nothing free above leaves it", 0, -8, -2, 0, 3, 0},
  };
  for (const Case& c : cases) {
    LogCapture log(D_FULLDEBUG);
    set->set_mpl_update(c.slice, c.cpus, c.nodes);
    // The search for another available slice stays below the current level. In the second row
    // slice 2 is chosen, not the idle slice 3, because the level is 3. In the last row slices 0 to
    // 2 are all full, so the value stays 0 although slice 3 still has 8 free CPUs.
    EXPECT_EQ(set->set_avail_mpl, c.avail) << c.what;
    EXPECT_EQ(set->set_cur_mpl_cnt, c.cur) << c.what;
    EXPECT_EQ(at(set->set_mpl_cpus, c.slice), c.cpus_there) << c.what;
    const std::string line = "void Gdisjset::set_mpl_update(int, int, int): new_set_avail_mpl=" +
                             std::to_string(c.avail) + ", set_cur_mpl_cnt=" + std::to_string(c.cur) + ", set_mpl_cpus[" +
                             std::to_string(c.slice) + "]=" + std::to_string(c.cpus_there);
    EXPECT_EQ(log.count_containing(line), 1) << c.what;
  }
  for (cmMachine* m : {a, b}) EXPECT_EQ(m->getCurrentMPL(), 3) << "applied to every counted machine";
}

TEST_F(GangSetsTest, DeletionResetSplitAndMerge) {
  cmMachine* a = gang_machine("ops-a", 4, 2, {"small"});
  cmMachine* b = gang_machine("ops-b", 4, 2, {"small"});
  cmMachine* outside = gang_machine("ops-out", 4, 2, {"small"});
  // The step fills all 4 CPUs of slice 0, which is why the set starts with slice 1 as its
  // available one.
  running_step(1, {a}, 0, 4);
  std::unique_ptr<Gdisjset> set(new_set({a}));
  ASSERT_EQ(set->set_avail_mpl, 1);
  ASSERT_EQ(at(set->set_mpl_cpus, 1), 4);

  // A non-member changes no counter, but its name leaves the matrix.
  GangSchedulingMatrix::NodeSchedule* schedule = nullptr;
  // The machine is entered in the matrix directly, so the matrix knows its name while the set's
  // member bits do not. Deletion must handle the two separately.
  set->matrix->addNode(outside, schedule);
  const int cpus = set->set_cpus;
  set->set_node_delete(outside);
  EXPECT_EQ(set->set_cpus, cpus);
  EXPECT_EQ(set->set_nodes, 1);
  EXPECT_EQ(at(set->set_mpl_cpus, 1), 4);
  EXPECT_EQ(set->matrix->getNodeSchedule(outside->name()), nullptr);

  // A member whose free CPUs fill the available slice lowers it by one.
  set->set_node_delete(a);
  EXPECT_EQ(set->set_avail_mpl, 0);
  EXPECT_EQ(set->set_nodes, 0);
  EXPECT_EQ(set->set_cpus, 0);
  EXPECT_FALSE(set->set_machines->test(a->index));
  // Deletion clears the member bit but leaves the counted bit, so counted_machines alone does not
  // tell whether a machine belongs to the set.
  EXPECT_TRUE(set->counted_machines->test(a->index));

  // The reset keeps the members and only element 0 of the slice counters.
  std::unique_ptr<Gdisjset> kept(new_set({a, b}));
  // Without a nonzero count in slice 1, the later check that the reset leaves it alone would prove
  // nothing.
  ASSERT_GT(at(kept->set_mpl_cpus, 1), 0);
  const int slice1 = at(kept->set_mpl_cpus, 1);
  kept->set_reset_data();
  EXPECT_EQ(members(kept.get()), indexes({a, b}));
  EXPECT_EQ(kept->counted_machines->ones(), 0);
  EXPECT_EQ(at(kept->set_mpl_cpus, 0), 0);
  EXPECT_EQ(at(kept->set_mpl_cpus, 1), slice1);
  EXPECT_EQ(kept->set_nodes, 0);
  // The reset puts the available slice at 1, the value the path order table uses for a new set,
  // and does not work it out from the slice counters.
  EXPECT_EQ(kept->set_avail_mpl, 1);

  // A split by machines of which none is a member makes a set of them; the split set loses none.
  std::unique_ptr<Gdisjset> whole(new_set({a}, 5));
  BitVector others(gang_->NumberOfBits, 0);
  others += b->index;
  others += outside->index;
  // The new set takes its domain, 5, from the set being split, and its two machines are already
  // counted on return. It comes back locked and belongs to the caller, hence the unlock before the
  // delete.
  Gdisjset* split = whole->set_bisect(&others);
  EXPECT_EQ(members(split), indexes({b, outside}));
  EXPECT_EQ(split->set_domain, 5);
  EXPECT_EQ(split->set_nodes, 2);
  EXPECT_EQ(members(whole.get()), indexes({a}));
  split->unlock("test");
  delete split;

  // A merge leaves the other set as it was.
  std::unique_ptr<Gdisjset> other(new_set({b}));
  const std::vector<int> before = members(other.get());
  const int other_nodes = other->set_nodes;
  // The machine b ends up a member of both sets; a caller that needs the sets disjoint has to
  // dispose of the merged one itself.
  whole->set_merge(other.get());
  EXPECT_EQ(members(whole.get()), indexes({a, b}));
  EXPECT_EQ(members(other.get()), before);
  EXPECT_EQ(other->set_nodes, other_nodes);
}

// --- Preemptable steps -------------------------------------------------------------------------

class GangPreemptableTest : public GangTest {
 protected:
  void SetUp() override {
    GangTest::SetUp();
    other_ = class_named("other");
    for (int i = 0; i < 8; ++i) machines_in_.push_back(gang_machine("pre-" + std::to_string(i), 4, 2, {"small"}));
    // The step that needs room: one node of four machines.
    want_ = placed_step(100, Step::IDLE, 1, {{}});
    UiListCursor cursor = nullptr;
    // The request for 4 machines is the wanted amount in the bias by nodes, so the expected biases
    // in the tests below depend on it.
    want_->nodes().next(cursor)->max_instances = 4;
  }
  // Runs a step of the class on the machines in slice 0 (one CPU on each).
  cmStep* runs(int number, ClassRec* cls, const std::vector<int>& on, int slice = 0) {
    std::vector<cmMachine*> machines;
    for (int i : on) machines.push_back(machines_in_[static_cast<size_t>(i)]);
    cmStep* step = running_step(number, machines, slice, 1, number % 4);
    // The class is set after the step is already running, since the rules are matched against the
    // class record of the running step.
    step->class_rec = cls;
    return step;
  }
  // The steps come back in path order. Tests of the ordering compare this list directly, while the
  // rule test sorts it first.
  std::vector<cmStep*> gathered(Gdisjset& set) {
    std::vector<cmStep*> found;
    set.preemptable_steppath.for_each([&](cmStep* s) { found.push_back(s); });
    return found;
  }
  BitVector all() {
    BitVector bits(gang_->NumberOfBits, 0);
    for (cmMachine* m : machines_in_) bits += m->index;
    return bits;
  }

  ClassRec* other_ = nullptr;
  std::vector<cmMachine*> machines_in_;
  cmStep* want_ = nullptr;
};

TEST_F(GangPreemptableTest, RulesDecideWhichRunningStepsAreGathered) {
  ClassRec* third = class_named("third");
  cmStep* own = runs(1, class_, {0});
  cmStep* other = runs(2, other_, {1});
  cmStep* third_step = runs(3, third, {2});
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, int>> rule;  // empty: no PREEMPT_CLASS rule
    int mode;
    std::vector<cmStep*> expected;
    int all_steps;
  };
  // In a rule, type 0 is ALL and type 1 is ENOUGH. Mode 1 takes both kinds, mode 0 only the ALL
  // entries. The entry allclasses leaves out the step's own class, which is gathered only when it
  // is named, as in the last row.
  const std::vector<Case> cases = {
      {"no rule", {}, 1, {}, 0},
      {"allclasses ENOUGH, mode 1: every other class", {{"allclasses", 1}}, 1, {other, third_step}, 0},
      {"allclasses ALL, mode 1", {{"allclasses", 0}}, 1, {other, third_step}, 2},
      {"allclasses ENOUGH, mode 0: nothing", {{"allclasses", 1}}, 0, {}, 0},
      {"allclasses ALL, mode 0", {{"allclasses", 0}}, 0, {other, third_step}, 2},
      {"named ENOUGH, mode 1", {{"other", 1}}, 1, {other}, 0},
      {"named ENOUGH then ALL, mode 0 takes the later ALL", {{"other", 1}, {"third", 1}, {"other", 0}}, 0, {other}, 1},
      {"named ENOUGH only, mode 0", {{"other", 1}}, 0, {}, 0},
      {"the step's own class named", {{"small", 0}}, 1, {own}, 1},
  };
  for (const Case& c : cases) {
    // The rules hang on the fixture's class record, so those of the previous case are freed and
    // cleared first; the case without a rule needs a null pointer here.
    delete class_->preempt_rules;
    class_->preempt_rules = nullptr;
    if (!c.rule.empty()) {
      class_->preempt_rules = new PreemptClassRec;
      for (const auto& [name, type] : c.rule) {
        class_->preempt_rules->class_names.insert_last(new string(name));
        // The three lists run in parallel, so an entry without a class record still needs its null
        // place. Leaving it out would pair later names with the wrong record and type.
        class_->preempt_rules->class_recs.insert_last(std::string(name) == "allclasses" ? nullptr : class_named(name));
        class_->preempt_rules->preemption_type.insert(type);
      }
    }
    Gdisjset set(gang_->NumberOfBits);
    BitVector machines = all();
    set.set_preemptable_create(want_, &machines, c.mode);
    std::vector<cmStep*> found = gathered(set);
    // Both lists are sorted by address, which makes this a comparison of contents only.
    std::sort(found.begin(), found.end());
    std::vector<cmStep*> expected = c.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected) << c.what;
    // Only steps gathered through an ALL entry are counted: both steps under allclasses with type
    // 0, none when the same steps come in through ENOUGH.
    EXPECT_EQ(set.preempt_all_steps, c.all_steps) << c.what;
  }
}

TEST_F(GangPreemptableTest, SkipsStepsWithoutSliceAndUnpreemptableMachinesAndGathersOnce) {
  preempt_rule(class_, {{"other", 1}});
  // The step is met once on each of its three machines. The first meeting puts it on the path and
  // the other two only log that it is already there, hence the count of 2 below.
  cmStep* wide = runs(1, other_, {0, 1, 2});
  cmStep* no_slice = runs(2, other_, {3}, -1);
  cmStep* guarded = runs(3, other_, {4});
  machines_in_[4]->unpreemptable_running = 1;
  Gdisjset set(gang_->NumberOfBits);
  BitVector machines = all();
  LogCapture log(D_NEGOTIATE);
  set.set_preemptable_create(want_, &machines, 1);
  EXPECT_EQ(gathered(set), std::vector<cmStep*>{wide});
  EXPECT_EQ(log.count_containing("skip preeempted step " + std::string(no_slice->id().chars())), 1);
  EXPECT_EQ(log.count_containing("running step " + std::string(wide->id().chars()) + " already on preemptable_steppath"),
            2);
  // The guarded machine is passed over before its steps are looked at, so its step leaves no line
  // at all, unlike the step without a slice, which is logged as skipped.
  EXPECT_EQ(log.count_containing("running step " + std::string(guarded->id().chars())), 0);
  EXPECT_EQ(log.count_containing("Gang::Gdisjset:set_preemptable_create: number of ALL steps is 0"), 1);
}

TEST_F(GangPreemptableTest, BiasByNodesAndByTasksOrdersThePath) {
  preempt_rule(class_, {{"other", 1}});
  cmStep* six = runs(1, other_, {0, 1, 2, 3, 4, 5});
  cmStep* three = runs(2, other_, {5, 6, 7});
  Gdisjset set(gang_->NumberOfBits);
  BitVector machines = all();
  set.set_preemptable_create(want_, &machines, 1);
  // With 4 machines wanted, a step on 6 has 6 - 4 = 2 to spare. A step on 3 falls short, and the
  // shortage is weighted by the request: (4 - 3) x 4 = 4.
  EXPECT_EQ(six->bias, 2);
  EXPECT_EQ(three->bias, 4);
  EXPECT_EQ((gathered(set)), (std::vector<cmStep*>{six, three})) << "the smaller bias first";

  // By tasks: a request of 50,000 tasks against a step of 1 CPU would overflow 32 bits.
  auto* vars = new StepVars;
  // With unlimited blocking and a task request set, the bias compares tasks with initiator_total
  // instead of machines with machines.
  vars->blocking_kind = StepVars::BLOCKING_UNLIMITED;
  vars->max_req_tasks = 50000;
  want_->stepVars(vars);
  six->initiator_total = 60000;
  three->initiator_total = 1;
  // The same set is filled a second time. The path must end up with each step once and in the
  // order of the new biases, with nothing left from the first call.
  set.set_preemptable_create(want_, &machines, 1);
  EXPECT_EQ(six->bias, 10000);
  // The shortage is (50000 - 1) x 50000 = 2,499,950,000, above INT_MAX, so it is capped. Wrapped
  // to a negative number it would sort ahead of the step that has enough.
  EXPECT_EQ(three->bias, INT_MAX);
  EXPECT_EQ((gathered(set)), (std::vector<cmStep*>{six, three})) << "the overflowing step is not put first";

  // ALL steps come before ENOUGH ones whatever their bias.
  preempt_rule(class_, {{"other", 1}, {"third", 0}});
  three->class_rec = class_named("third");
  set.set_preemptable_create(want_, &machines, 1);
  // The step of class third has the worst possible bias, INT_MAX, against 10000, yet it leads
  // because the rule type is compared before the bias.
  EXPECT_EQ((gathered(set)), (std::vector<cmStep*>{three, six}));
}

TEST_F(GangPreemptableTest, BiasTable) {
  struct Case {
    int wanted, have, bias;
  };
  // Having enough gives have - wanted, falling short gives (wanted - have) x wanted, and an exact
  // fit gives 0, the best value. The request for 46340 gives 2,147,349,260, which still fits in 32
  // bits and must come through uncapped.
  const Case cases[] = {{4, 6, 2}, {4, 3, 4}, {4, 4, 0}, {50000, 1, INT_MAX}, {46340, 1, 46339 * 46340}, {0, 5, 5}};
  for (const Case& c : cases) EXPECT_EQ(Gdisjset::preemption_bias(c.wanted, c.have), c.bias) << c.wanted << " " << c.have;
}

TEST_F(GangPreemptableTest, TheDumpAppearsOnlyWhenItsCategoryIsOn) {
  preempt_rule(class_, {{"other", 1}});
  runs(1, other_, {0});
  for (DebugMask flags : {D_NEGOTIATE, D_NEGOTIATE | D_FULLDEBUG}) {
    // The capture starts before the set is built and is renewed on each pass, so the lines of one
    // flag setting are not counted for the other.
    LogCapture log(flags);
    Gdisjset set(gang_->NumberOfBits);
    BitVector machines = all();
    set.set_preemptable_create(want_, &machines, 1);
    const int expected = (flags & D_FULLDEBUG) != 0 ? 1 : 0;
    EXPECT_EQ(log.count_containing("preemptable_steppath contains 1 steps:"), expected);
    // The step runs on one machine of the four wanted, so its bias is (4 - 1) x 4 = 12; type 1 is
    // the ENOUGH entry of the rule.
    EXPECT_EQ(log.count_containing("  type(1) use_pre(0) bias(12) preempts(0) time(0)"), expected);
  }
}

}  // namespace
