// The gang scheduler's placement by preemption in-process on the gang fixture: which machines a
// step could obtain by displacing running steps, which disjoint sets are tried, the MPL chosen
// and the victims, and what every failure leaves behind.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "GangFixture.h"
#include "LogCapture.h"
#include "SchedStructs.h"
#include "qm/DebugFlags.h"
#include "qm/Node.h"
#include "qm/Task.h"

namespace {

using Names = std::vector<std::string>;

const DebugMask kTrace = D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE | D_LOCKING;

class GangPreemptPlaceTest : public GangTest {
 protected:
  void SetUp() override {
    GangTest::SetUp();
    other_ = class_named("other");
    third_ = class_named("third");
  }
  struct Req {
    int min;
    int max;
    int tasks;
  };
  // A waiting step of the fixture's class, one node per requirement, eligible everywhere given.
  cmStep* waiting(int number, const std::vector<Req>& reqs, const std::vector<cmMachine*>& eligible) {
    cmStep* step = make_step(number);
    step->get_ref(nullptr);
    steps_.push_back(step);
    step->state = Step::IDLE;
    step->class_rec = class_;
    for (const Req& r : reqs) {
      Node* node = new Node;
      Task* task = new Task;
      task->num_tasks = r.tasks;
      node->addTask(task);
      node->min_instances = r.min;
      node->max_instances = r.max;
      step->addNode(node);
      auto* bits = new BitVector(gang_->NumberOfBits + 64, 0);
      for (cmMachine* m : eligible) *bits += m->index;
      step->vector_map.insert(bits);
    }
    return step;
  }
  // Machines of 4 CPUs and 2 slices on serverpath with records of the three classes.
  std::vector<cmMachine*> servers(const std::string& prefix, int count, int max_mpl = 2) {
    std::vector<cmMachine*> made;
    for (int i = 0; i < count; ++i) {
      made.push_back(gang_machine(prefix + std::to_string(i), 4, max_mpl, {"small", "other", "third"}));
      on_serverpath(made.back());
    }
    return made;
  }
  // A running step of the class on the machines, the whole slice on each.
  cmStep* runs(ClassRec* cls, const std::vector<cmMachine*>& on, int slice, int cpus = 4) {
    cmStep* s = running_step(++numbers_, on, slice, cpus);
    s->class_rec = cls;
    return s;
  }
  static Names names(Accumulator& acc, int n) {
    Names found;
    UiListCursor c = nullptr;
    for (Machine_Allocation* a = acc.run_list[n].next(c); a != nullptr; a = acc.run_list[n].next(c)) {
      found.push_back(a->machine->name().chars());
    }
    return found;
  }
  static Names step_names(UiList<cmStep>& list) {
    Names found;
    UiListCursor c = nullptr;
    for (cmStep* s = list.next(c); s != nullptr; s = list.next(c)) found.push_back(s->id().chars());
    return found;
  }
  int disjset(cmStep* step, Accumulator& acc, int r) {
    UiList<Backfill> unused;
    central->serverpath.p();
    central->Gdisjsetpath.p();
    const int rc = gang_->schedule_by_preempt_disjset(step, &acc, nullptr, unused, r);
    central->Gdisjsetpath.v();
    central->serverpath.v();
    return rc;
  }
  void expect_unlocked(const std::vector<cmMachine*>& ms) {
    for (cmMachine* m : ms) EXPECT_EQ(m->machine_lock.internal()->value(), 1) << "machine lock left held";
    for (Gdisjset* s : sets()) EXPECT_EQ(s->set_lock.internal()->value(), 1) << "set lock left held";
  }

  ClassRec* other_ = nullptr;
  ClassRec* third_ = nullptr;
  int numbers_ = 900;
};

TEST_F(GangPreemptPlaceTest, ObtainableMachinesFollowTheRuleTheStartExpressionAndTheNodeUsage) {
  std::vector<cmMachine*> ms = servers("rbp", 5);
  runs(other_, {ms[0]}, 0);          // preemptable
  runs(other_, {ms[1]}, 0);          // preemptable, with a third class beside it
  runs(third_, {ms[1]}, 1);
  runs(third_, {ms[2]}, 0);          // only a third class
  runs(other_, {ms[3]}, -1);         // no slice: does not count
  // ms[4] idle.
  struct Case {
    const char* what;
    bool rule;
    int sharing;
    Names obtained;
    Names classes;
  } cases[] = {
      {"no preemptable class: every eligible machine", false, Step::SHARED, {"rbp0", "rbp1", "rbp2", "rbp3", "rbp4"}, {}},
      {"shared: a machine with a match", true, Step::SHARED, {"rbp0", "rbp1"}, {"other"}},
      {"not shared: a third class keeps the machine out", true, Step::NOT_SHARED, {"rbp0"}, {"other"}},
  };
  for (const Case& c : cases) {
    if (c.rule) {
      preempt_rule(class_, {{"other", 1}});
    } else {
      delete class_->preempt_rules;
      class_->preempt_rules = new PreemptClassRec;
    }
    cmStep* step = waiting(++numbers_, {{1, 1, 1}}, ms);
    step->sharing = c.sharing;
    Accumulator acc(1);
    gang_->StartExprRunClassList.insert_first(new string("stale"));
    LogCapture log(kTrace);
    central->serverpath.p();
    gang_->resource_by_preemption(step, &acc);
    central->serverpath.v();
    EXPECT_EQ(names(acc, 0), c.obtained) << c.what;
    EXPECT_EQ(acc.taskCount(), static_cast<int>(c.obtained.size())) << c.what;
    Names classes;
    UiListCursor cur = nullptr;
    for (string* s = gang_->StartExprRunClassList.next(cur); s != nullptr; s = gang_->StartExprRunClassList.next(cur)) {
      classes.push_back(s->chars());
    }
    EXPECT_EQ(classes, c.classes) << c.what;
    EXPECT_EQ(log.count_containing("Gang::resource_by_preemption: starting number of machines already available 0 for node 0"), 1);
    expect_unlocked(ms);
    while (Machine_Allocation* a = acc.run_list[0].delete_first()) delete a;
  }
  // A machine already listed and one whose class initiators are used up are passed over.
  preempt_rule(class_, {});
  cmStep* step = waiting(++numbers_, {{1, 1, 2}}, ms);
  ms[2]->get_runclass(class_)->count.amount = 3;
  Accumulator acc(1);
  auto* listed = new Machine_Allocation;
  listed->machine = ms[0];
  listed->max_tasks = 0;
  acc.run_list[0].insert_last(listed);
  central->serverpath.p();
  gang_->resource_by_preemption(step, &acc);
  central->serverpath.v();
  EXPECT_EQ(names(acc, 0), (Names{"rbp0", "rbp1", "rbp3", "rbp4"}));
  while (Machine_Allocation* a = acc.run_list[0].delete_first()) delete a;
}

TEST_F(GangPreemptPlaceTest, FailuresLeaveTheAccumulatorAndEveryLockAsTheyWere) {
  std::vector<cmMachine*> ms = servers("fail", 2);
  preempt_rule(class_, {{"other", 1}});
  Gdisjset* set = new_set(ms);
  enter(set);
  // Nothing eligible: no candidate, nothing obtainable, no set locked.
  {
    cmStep* step = waiting(++numbers_, {{1, 1, 1}}, {});
    Accumulator acc(1);
    LogCapture log(kTrace);
    EXPECT_EQ(disjset(step, acc, 0), -2);
    EXPECT_EQ(log.count_containing("Gang::schedule_by_preempt_disjset(R=0): no resource after resource_by_preemption"), 1);
    EXPECT_EQ(log.count_containing("Requesting lock for disjoint set"), 0);
    EXPECT_EQ(acc.run_list[0].count(), 0);
  }
  // Only machines with nothing to preempt: the search finds an empty preemptable path.
  {
    cmStep* step = waiting(++numbers_, {{2, 2, 1}}, ms);
    runs(other_, {ms[0]}, 0, 1);
    runs(third_, {ms[1]}, 0);
    Accumulator acc(1);
    auto* mine = new Machine_Allocation;
    mine->machine = ms[1];
    mine->max_tasks = 0;
    acc.run_list[0].insert_last(mine);
    acc.mpl_id = 7;
    LogCapture log(kTrace);
    const int rc = disjset(step, acc, 0);
    EXPECT_LT(rc, 0);
    EXPECT_EQ(names(acc, 0), (Names{"fail1"}));
    EXPECT_EQ(acc.mpl_id, 7);
    EXPECT_EQ(log.count_containing("Gang::schedule_by_preempt_disjset(R=0) merging all disjoint sets"), 1);
    EXPECT_EQ(log.count_containing("Gang::schedule_by_preempt_disjset(R=0): successful"), 0);
    expect_unlocked(ms);
    EXPECT_EQ(step->gang_victims().count(), 0);
    while (Machine_Allocation* a = acc.run_list[0].delete_first()) delete a;
  }
}

TEST_F(GangPreemptPlaceTest, APreemptedStepTriesOnlyTheSetOfItsFirstMachine) {
  std::vector<cmMachine*> ms = servers("r1", 3);
  preempt_rule(class_, {{"other", 1}});
  Gdisjset* set = new_set({ms[0], ms[1]});
  enter(set);
  cmStep* step = waiting(++numbers_, {{1, 1, 1}}, ms);
  step->state = Step::PREEMPTED;
  step->run_mach = new cmMachine*[2]();
  step->run_mach[0] = ms[2];
  step->run_machine_count = 1;
  runs(other_, {ms[2]}, 0);
  Accumulator acc(1);
  auto* candidate = new Machine_Allocation;
  candidate->machine = ms[2];
  candidate->max_tasks = 0;
  acc.run_list[0].insert_last(candidate);
  LogCapture log(kTrace);
  // Its first machine lies in no set.
  EXPECT_EQ(disjset(step, acc, 1), 1);
  EXPECT_EQ(log.count_containing("Gang::schedule_by_preempt_disjset(R=1): failed to find a set of schedulable machines"), 1);
  EXPECT_EQ(names(acc, 0), (Names{"r12"}));
  step->run_mach[0] = nullptr;
  step->run_machine_count = 0;
  expect_unlocked(ms);
  while (Machine_Allocation* a = acc.run_list[0].delete_first()) delete a;
}

TEST_F(GangPreemptPlaceTest, TheVictimsAreTheShortestPrefixOfTheLowestMplThatFits) {
  std::vector<cmMachine*> ms = servers("mpl", 3);
  preempt_rule(class_, {{"other", 1}});
  // Slice 0: three steps of one machine each; slice 1: one step over two machines.
  cmStep* v0 = runs(other_, {ms[0]}, 0);
  cmStep* v1 = runs(other_, {ms[1]}, 0);
  cmStep* v2 = runs(other_, {ms[2]}, 0);
  runs(other_, {ms[0], ms[1]}, 1);
  runs(other_, {ms[2]}, 1);
  cmStep* step = waiting(++numbers_, {{2, 2, 4}}, ms);
  Gdisjset* set = new_set(ms);
  enter(set);
  Accumulator reduced(step->nodeTaskTotal() > 0 ? step->nodeTaskTotal() : 1);
  reduced.worker = 2;
  reduced.instances_to_go[0] = 2;
  for (cmMachine* m : ms) {
    auto* a = new Machine_Allocation;
    a->machine = m;
    a->max_tasks = 0;
    reduced.run_list[0].insert_last(a);
  }
  LogCapture log(kTrace);
  set->lock("test");
  const int rc = gang_->schedule_by_preemption(set, set->set_machines, step, &reduced, 0);
  set->unlock("test");
  ASSERT_GE(rc, 0);
  EXPECT_EQ(reduced.mpl_id, 0);
  // The path's order decides which two of the three go.
  std::vector<cmStep*> path;
  set->preemptable_steppath.for_each([&](cmStep* s) {
    if (s->mplID() == 0) path.push_back(s);
  });
  ASSERT_EQ(path.size(), 3u);
  (void)v0;
  (void)v1;
  (void)v2;
  EXPECT_EQ(step_names(reduced.preempt_steps), (Names{path[0]->id().chars(), path[1]->id().chars()}));
  EXPECT_EQ(reduced.run_list[0].count(), 2);
  EXPECT_EQ(log.count_containing("after insert_last: reduced_acc->preempt_steps.size()=2"), 1);
  expect_unlocked(ms);
  while (Machine_Allocation* a = reduced.run_list[0].delete_first()) delete a;

  // A set without slices is not searched.
  Accumulator none(1);
  none.instances_to_go[0] = 1;
  auto* a = new Machine_Allocation;
  a->machine = ms[0];
  a->max_tasks = 0;
  none.run_list[0].insert_last(a);
  const int saved = set->set_max_mpl_cnt;
  set->set_max_mpl_cnt = 0;
  LogCapture quiet(kTrace);
  EXPECT_EQ(gang_->schedule_by_preemption(set, set->set_machines, step, &none, 0), -2);
  EXPECT_EQ(quiet.count_containing("looking at preemptable step"), 0);
  set->set_max_mpl_cnt = saved;
  while (Machine_Allocation* m = none.run_list[0].delete_first()) delete m;
}

TEST_F(GangPreemptPlaceTest, APreemptedGangStepGivesBackItsCellsAndItsSetsSlice) {
  std::vector<cmMachine*> ms = servers("rel", 2);
  cmStep* step = runs(other_, ms, 1, 2);
  cmStep* neighbour = running_step(++numbers_, {ms[0]}, 1, 1, 2);  // CPU 2 of the same slice
  for (cmMachine* m : ms) {
    m->running_steps_mpl.insert(0);
    m->running_steps_mpl.insert(m == ms[0] ? 2 : 1);
  }
  Gdisjset* set = new_set(ms);
  enter(set);
  const int cpus_before = at(set->set_mpl_cpus, 1);
  const int nodes_before = at(set->set_mpl_nodes, 1);
  LogCapture log(kTrace);
  // As a preempt command's thread calls it: "Update Queues" only, not the path lock.
  {
    UpdateQueuesGuard queues("test");
    step->preempt_used_resources();
  }
  for (cmMachine* m : ms) {
    for (int cpu = 0; cpu < 2; ++cpu) EXPECT_EQ(m->queryGangMatrixSlot(cpu, 1), nullptr) << m->name().chars();
  }
  EXPECT_EQ(ms[0]->queryGangMatrixSlot(2, 1), neighbour);
  EXPECT_EQ(ms[0]->running_steps_mpl[1], 1);
  EXPECT_EQ(ms[1]->running_steps_mpl[1], 0);
  EXPECT_EQ(at(set->set_mpl_cpus, 1), cpus_before + step->initiator_total);
  EXPECT_EQ(at(set->set_mpl_nodes, 1), nodes_before + 2);
  EXPECT_EQ(log.count_containing("after decrement, running_steps_mpl[1]=0 on machine rel1"), 1);
  EXPECT_EQ(log.count_containing(std::string("cmStep::preempt(): take out preempted step ") + step->id().chars() +
                                 " for cpu 1 for mpl 1"),
            2);
  EXPECT_EQ(central->Gdisjsetpath.internal()->value(), 1) << "path lock left held";
  expect_unlocked(ms);

  // A step without a slice stops at once.
  cmStep* unsliced = runs(other_, {ms[1]}, -1);
  LogCapture none(kTrace);
  unsliced->preempt_used_resources();
  EXPECT_EQ(none.count_containing("void cmStep::preempt_used_resources(): mpl -1 - mpl not set returning"), 1);
  EXPECT_EQ(none.count_containing("after decrement on machine"), 0);
}

}  // namespace

namespace {

// The master-node flag of the class, with two node requirements: one master, and as workers the
// sum of the requirements' maxima less that one. No machine here may be a master: nothing is
// placed and nothing is preempted.
TEST_F(GangPreemptPlaceTest, TheMasterNodeFlagAsksOneMasterAndTheOtherMaximaAsWorkers) {
  std::vector<cmMachine*> ms = servers("mn", 5);
  preempt_rule(class_, {{"other", 1}});
  for (cmMachine* m : ms) runs(other_, {m}, 0);
  enter(new_set(ms));
  cmStep* step = waiting(++numbers_, {{1, 2, 1}, {1, 3, 1}}, ms);
  const unsigned int flags = class_->flags;
  class_->flags |= ClassRec::CLASS_STANZA_FLAG;
  Accumulator acc(2);
  LogCapture log(kTrace);
  EXPECT_LT(disjset(step, acc, 0), 0);
  class_->flags = flags;
  EXPECT_GE(log.count_containing("worker_node_needed=4, master_needed=1 with number of nodes="), 1);
  EXPECT_EQ(log.count_containing("worker_node_needed=5"), 0);
  EXPECT_EQ(step->gang_victims().count(), 0);
  EXPECT_EQ(acc.run_list[0].count() + acc.run_list[1].count(), 0);
  expect_unlocked(ms);
}

// A step of fewer candidates in the set than the machines it needs is searched when it packs or
// blocks its tasks, and not at all otherwise.
TEST_F(GangPreemptPlaceTest, PackingAndBlockingStepsAreSearchedWithFewerCandidatesThanNeeded) {
  std::vector<cmMachine*> ms = servers("pb", 2);
  preempt_rule(class_, {{"other", 1}});
  for (cmMachine* m : ms) runs(other_, {m}, 0);
  Gdisjset* set = new_set(ms);
  enter(set);
  struct Case {
    const char* what;
    int kind;
    int factor;
    const char* member;  // a line of the member searched, null when none is
  } cases[] = {
      {"plain: not searched", StepVars::BLOCKING_UNSPECIFIED, 0, nullptr},
      {"packing", StepVars::BLOCKING_UNLIMITED, 0, "Gang::schedule_preempt_gang_slot_packing"},
      {"blocking", StepVars::BLOCKING_FACTOR, 2, "Gang::schedule_preempt_gang_slot_blocking"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cmStep* step = waiting(++numbers_, {{4, 4, 1}}, ms);
    step->stepVars()->blocking_kind = c.kind;
    step->stepVars()->blocking_factor = c.factor;
    Accumulator reduced(4);
    reduced.worker = 4;
    reduced.instances_to_go[0] = 4;
    for (cmMachine* m : ms) reduced.run_list[0].insert_last(gang_allocation(m, 1));
    LogCapture log(kTrace);
    set->lock("test");
    const int rc = gang_->schedule_by_preemption(set, set->set_machines, step, &reduced, 0);
    set->unlock("test");
    if (c.member == nullptr) {
      EXPECT_EQ(rc, -2);
      EXPECT_EQ(log.count_containing("looking at preemptable step"), 0);
    } else {
      EXPECT_GE(log.count_containing("looking at preemptable step"), 1);
      EXPECT_GE(log.count_containing(c.member), 1);
    }
    expect_unlocked(ms);
    while (Machine_Allocation* a = reduced.run_list[0].delete_first()) delete a;
  }
}

// The class's START_CLASS rules judge the obtainable machines: a machine running a copy of a
// class the rule allows none of, which the preemption does not remove, is no longer obtained.
TEST_F(GangPreemptPlaceTest, TheStartClassRulesDropAnObtainableMachineRunningAClassTheyForbid) {
  std::vector<cmMachine*> ms = servers("sc", 2);
  preempt_rule(class_, {{"other", 1}});
  runs(other_, {ms[0]}, 0);
  runs(other_, {ms[1]}, 0);
  runs(third_, {ms[1]}, 1);
  ms[1]->get_runclass(third_)->count.amount = 1;  // as its assignment counted it
  enter(new_set(ms));
  delete class_->start_rules;
  class_->start_rules = new StartClassRec;
  class_->start_rules->startclass_constraint_name.insert_last(new string("third"));
  class_->start_rules->startclass_constraint_class.insert_last(third_);
  class_->start_rules->startclass_constraint_value.insert(1);
  cmStep* step = waiting(++numbers_, {{2, 2, 1}}, ms);
  Accumulator acc(1);
  LogCapture log(kTrace);
  EXPECT_LT(disjset(step, acc, 0), 0);
  delete class_->start_rules;
  class_->start_rules = nullptr;
  EXPECT_EQ(log.count_containing("Gang::schedule_by_preempt_disjset(R=0): number of machines obtained by preempting "
                                 "jobs 1"),
            1);
  EXPECT_EQ(log.count_containing("Gang::schedule_by_preempt_disjset(R=0): successful"), 0);
  EXPECT_EQ(step->gang_victims().count(), 0);
  EXPECT_EQ(acc.run_list[0].count(), 0);
  expect_unlocked(ms);
}

}  // namespace
