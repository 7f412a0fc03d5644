// The gang scheduler's preemption of the steps a placement displaces, on steps filed in the queues
// with the order peer as their schedd ("localhost"): which steps an ALL rule takes from the
// step's disjoint set, the victim list of the preempting step, and the one preempt order each
// victim holding a time slice sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "GangVictimsFixture.h"
#include "LogCapture.h"
#include "Gang.h"
#include "SchedStructs.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/DebugFlags.h"
#include "qm/Node.h"
#include "qm/Task.h"

namespace {

// Runs the gang scheduler's victim handling on filed steps and checks each result from several
// sides: the accumulator and victim lists, the step states, the trace and the orders the peer
// recorded. A test enters running class A steps as victims and an idle class B step as preemptor,
// fills an Accumulator and calls Gang inside a block that holds the locks. The block ends before
// any order is awaited. Totals of recorded orders are read only after idle(), so an extra order
// would show up in the count.
const DebugMask kTrace = D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE | D_LOCKING;

// Calls update_machine_step_preemption directly with a hand-filled accumulator. The two victims
// differ in machine and slice: slice 1 leads to a preemption, while slice -1 leads to a list entry
// only.
TEST_F(GangVictimsTest, EveryVictimJoinsTheListAndOnlyOneHoldingASliceIsPreempted) {
  start_peer(SCHEDD);
  cmStep* sliced = entered("A", Step::RUNNING, workers_[0], 1);
  cmStep* unsliced = entered("A", Step::RUNNING, workers_[1], -1);
  cmStep* by = preemptor("B");
  // The step already has references from being entered, so the count is read before the call and
  // only the difference is checked. references() takes one reference and gives it back, which
  // leaves the count unchanged.
  const int refs_unsliced = references(unsliced);
  Accumulator acc(1);
  acc.preempt_steps.insert_last(sliced);
  acc.preempt_steps.insert_last(unsliced);
  LogCapture log(kTrace);
  {
    UpdateQueuesGuard queues("test");
    UiList<Backfill> unused;
    gang_->update_machine_step_preemption(unused, by, &acc);
  }
  EXPECT_EQ(log.count_containing("Gang::update_machine_step_preeemption: number of preempt_steps 2"), 1);
  // Compared as vectors, so the victim list must also keep the order of preempt_steps.
  EXPECT_EQ(listed(by->extras().gang_victims), (std::vector<cmStep*>{sliced, unsliced}));
  // The list's own reference (the preempted one also moved between queues).
  EXPECT_EQ(references(unsliced), refs_unsliced + 1);

  EXPECT_EQ(sliced->state, Step::PREEMPT_PENDING);
  EXPECT_EQ(std::string(sliced->preempting_step_id.chars()), std::string(by->id().chars()));
  EXPECT_EQ(log.count_containing(std::string("Gang::step preempted ") + sliced->id().chars() +
                                 " with state = Preempt Pending"),
            1);
  EXPECT_EQ(unsliced->state, Step::RUNNING);
  EXPECT_EQ(log.count_containing(std::string("Gang::step preempted ") + unsliced->id().chars()), 0);
  const std::string signature = "void Gang::update_machine_step_preemption(UiList<Backfill>&, cmStep*, Accumulator*): ";
  for (cmStep* s : {sliced, unsliced}) {
    // The text after the id matters: with " for write" or " ," behind it, an id that is the
    // beginning of another id cannot match that step's line as well.
    EXPECT_EQ(log.count_containing(signature + "Attempting to lock Step " + s->id().chars() + " for write"), 1);
    EXPECT_EQ(log.count_containing(signature + "Releasing lock on Step " + s->id().chars() + " ,"), 1);
  }
  ASSERT_TRUE(eventually([&] { return recorded(order_for(sliced, by)) == 1; })) << record();
  ASSERT_TRUE(idle());
  // One order in total: the line above found the sliced step's, so the unsliced one sent none.
  EXPECT_EQ(recorded(" code 95 "), 1) << record();

  // An empty entry is logged and passed over.
  Accumulator holes(1);
  holes.preempt_steps.insert_last(nullptr);
  LogCapture empty(kTrace);
  {
    UpdateQueuesGuard queues("test");
    UiList<Backfill> unused;
    gang_->update_machine_step_preemption(unused, by, &holes);
  }
  EXPECT_EQ(empty.count_containing(signature + "Attempt to lock null Step exclusive at line"), 1);
  // The same preemptor is used again, so the 2 are the victims of the first call; the null entry
  // added nothing.
  EXPECT_EQ(by->gang_victims().count(), 2);
}

// Three placements against one set of g1, g2 and g3: a class without a rule, a first machine
// outside the set, and a two-node placement that reaches partly outside it. The first two must
// leave v1 running, because the third needs it as a victim.
TEST_F(GangVictimsTest, TheAllRuleVictimsOfThePlacementsSetArePreemptedAroundTheStepsAlreadyListed) {
  start_peer(SCHEDD);
  cmMachine *g1 = workers_[0], *g2 = workers_[1], *g3 = workers_[2], *outside = workers_[3];
  Gdisjset* set = set_of({g1, g2, g3});
  cmStep* v1 = entered("A", Step::RUNNING, g1, 0);
  cmStep* v2 = entered("A", Step::RUNNING, g2, 0);
  cmStep* v3 = entered("A", Step::RUNNING, g1, 1);
  cmStep* spared = entered("A", Step::RUNNING, g3, 0);  // not a machine of the placement
  // With slice -1 this step can be listed but gets no order, which is why the end of the test
  // expects 4 victims and 3 orders.
  cmStep* listed_before = entered("A", Step::RUNNING, g3, -1);

  // A class without a rule: nothing is gathered and nothing preempted.
  {
    cmStep* plain = preemptor("small");
    Accumulator acc(1);
    place(acc, 0, {g1, g2});
    acc.preempt_steps.insert_last(listed_before);
    LogCapture log(kTrace);
    preempt_alls(plain, acc);
    EXPECT_EQ(listed(acc.preempt_steps), (std::vector<cmStep*>{listed_before}));
    EXPECT_EQ(log.count_containing("void Gang::do_preempt_alls(cmStep*, Accumulator*): "
                                   "disjset_for_cm_step->preempt_all_steps = 0"),
              1);
    EXPECT_EQ(log.count_containing("Gang::update_machine_step_preeemption"), 0);
    EXPECT_EQ(plain->gang_victims().count(), 0);
    EXPECT_EQ(v1->state, Step::RUNNING);
  }

  // A placement whose first machine lies in no set preempts nothing.
  {
    cmStep* by = preemptor("B");
    Accumulator acc(1);
    // The order is the point: g1 is in the set and runs v1 and v3, but the set is looked up by the
    // first machine, so nothing is gathered.
    place(acc, 0, {outside, g1});
    LogCapture log(kTrace);
    preempt_alls(by, acc);
    EXPECT_EQ(log.count_containing("void Gang::do_preempt_alls(cmStep*, Accumulator*): couldn't find disjset for "
                                   "cm_step THIS IS BEYOND BELIEF"),
              1);
    EXPECT_EQ(acc.preempt_steps.count(), 0);
    EXPECT_EQ(v1->state, Step::RUNNING);
  }

  cmStep* by = preemptor("B");
  // A second node with a task of its own goes with the second run list of Accumulator acc(2), so
  // that the victims must be gathered over both lists.
  Node* second = new Node;
  second->addTask(new Task);
  by->addNode(second);
  Accumulator acc(2);
  place(acc, 0, {g1});
  // The machine outside the set comes second here, so the set is still found, through g1 in run
  // list 0. Its bit must stay 0.
  place(acc, 1, {g2, outside});
  acc.preempt_steps.insert_last(listed_before);
  LogCapture log(kTrace);
  preempt_alls(by, acc);
  std::vector<cmStep*> order = listed(acc.preempt_steps);
  ASSERT_EQ(order.size(), 4u);
  // The first gathered step goes in front of the step already listed and the others behind it:
  // gathered a, b, c around x gives a, x, b, c. The taken steps are therefore at 0, 2 and 3.
  EXPECT_EQ(order[1], listed_before);
  std::vector<cmStep*> taken = {order[0], order[2], order[3]};
  std::vector<cmStep*> gathered;
  // The set still holds the gathered steps after the call, which lets the test check that they
  // were taken in the set's own order.
  set->preemptable_steppath.for_each([&](cmStep* s) { gathered.push_back(s); });
  EXPECT_EQ(taken, gathered);
  // Which victim is gathered first is not fixed by this test, so both lists are sorted by pointer
  // and compared as sets.
  std::sort(taken.begin(), taken.end());
  std::vector<cmStep*> victims = {v1, v2, v3};
  std::sort(victims.begin(), victims.end());
  EXPECT_EQ(taken, victims);
  // Its machine g3 is in the set, but the placement does not use it.
  EXPECT_EQ(spared->state, Step::RUNNING);

  // The bit vector holds the set's machines of the placement only.
  const std::string prefix = "void Gang::do_preempt_alls(cmStep*, Accumulator*): After creating cm_step_bitvec = ";
  std::string bits;
  for (const std::string& line : log.lines()) {
    // Should several lines match, the last one wins. What follows the prefix is one character per
    // machine index.
    if (line.rfind(prefix, 0) == 0) bits = line.substr(prefix.size());
  }
  ASSERT_FALSE(bits.empty());
  for (cmMachine* m : {g1, g2, g3, outside}) {
    // Must stop the test rather than just record a failure, since the next line indexes the
    // string.
    ASSERT_LT(static_cast<size_t>(m->index), bits.size());
    EXPECT_EQ(bits[static_cast<size_t>(m->index)], (m == g1 || m == g2) ? '1' : '0') << m->name().chars();
  }
  // The loop checks four known machines; the total shows that no other bit is set either.
  EXPECT_EQ(std::count(bits.begin(), bits.end(), '1'), 2);

  EXPECT_EQ(log.count_containing("Gang::update_machine_step_preeemption: number of preempt_steps 4"), 1);
  for (cmStep* v : {v1, v2, v3}) {
    EXPECT_EQ(v->state, Step::PREEMPT_PENDING) << v->id().chars();
    ASSERT_TRUE(eventually([&] { return recorded(order_for(v, by)) == 1; })) << record();
  }
  ASSERT_TRUE(idle());
  EXPECT_EQ(recorded(" code 95 "), 3) << record();
  EXPECT_EQ(by->gang_victims().count(), 4);
}

}  // namespace

namespace {

// Goes through schedule_by_preempt_disjset, so the victims come from the scheduler's own search
// and not from a list the test fills.
TEST_F(GangVictimsTest, APlacementByPreemptionPreemptsItsVictimsForTheStep) {
  start_peer(SCHEDD);
  cmMachine *g1 = workers_[0], *g2 = workers_[1];
  // The base fixture leaves its workers off the server path, so this test files them itself and
  // clears the path at its end.
  for (cmMachine* m : {g1, g2}) ASSERT_EQ(central->serverpath.enqueue(m, nullptr), 1);
  cmStep* v1 = entered("A", Step::RUNNING, g1, 0);
  cmStep* v2 = entered("A", Step::RUNNING, g2, 0);
  // Takes all 4 CPUs of slice 0 on both machines, so the step finds no free CPU there and can be
  // placed at mpl 0 only by displacing v1 and v2.
  for (int cpu = 0; cpu < 4; ++cpu) {
    g1->consumeGangMatrixSlot(cpu, 0, v1);
    g2->consumeGangMatrixSlot(cpu, 0, v2);
  }
  g1->setCurrentMPL(1);
  g2->setCurrentMPL(1);
  Gdisjset* set = set_of({g1, g2});
  (void)set;
  cmStep* by = preemptor("B");
  UiListCursor cursor = nullptr;
  Node* node = by->nodes().next(cursor);
  // Minimum and maximum are both 2, so one machine is not enough and both victims have to go.
  node->min_instances = 2;
  node->max_instances = 2;
  while (by->vector_map.size() < 1) by->vector_map.insert(nullptr);
  // Entry 0 is created only when it is missing; the loop below then adds g1 and g2 to it by
  // machine index.
  if (by->vector_map[0] == nullptr) by->vector_map[0] = new BitVector(gang_->NumberOfBits + 64, 0);
  for (cmMachine* m : {g1, g2}) *by->vector_map[0] += m->index;
  const int refs1 = references(v1);
  const int refs2 = references(v2);
  Accumulator acc(2);
  LogCapture log(kTrace);
  int rc = 0;
  {
    UpdateQueuesGuard queues("test");
    // The server path is locked before the set path, and the two are released in reverse order.
    central->serverpath.p();
    central->Gdisjsetpath.p();
    UiList<Backfill> unused;
    rc = gang_->schedule_by_preempt_disjset(by, &acc, nullptr, unused, 0);
    central->Gdisjsetpath.v();
    central->serverpath.v();
  }
  ASSERT_GE(rc, 0);
  EXPECT_EQ(log.count_containing("Gang::schedule_by_preempt_disjset(R=0): successful at mpl 0"), 1);
  EXPECT_EQ(acc.mpl_id, 0);
  EXPECT_EQ(acc.run_list[0].count(), 2);
  std::vector<cmStep*> victims = listed(by->extras().gang_victims);
  std::sort(victims.begin(), victims.end());
  std::vector<cmStep*> expected = {v1, v2};
  std::sort(expected.begin(), expected.end());
  // Both steps held slice 0, so here every listed victim is also preempted, and two orders are
  // expected.
  EXPECT_EQ(victims, expected);
  // The list's reference (the preempted victims also moved between queues).
  EXPECT_GT(references(v1), refs1);
  EXPECT_GT(references(v2), refs2);
  for (cmStep* v : {v1, v2}) {
    EXPECT_EQ(v->state, Step::PREEMPT_PENDING);
    EXPECT_EQ(std::string(v->preempting_step_id.chars()), std::string(by->id().chars()));
  }
  for (cmStep* v : {v1, v2}) {
    ASSERT_TRUE(eventually([&] { return recorded(order_for(v, by)) == 1; })) << record();
  }
  ASSERT_TRUE(idle());
  EXPECT_EQ(recorded(" code 95 "), 2) << record();
  central->serverpath.do_clear();
}

}  // namespace
