// How machines enter the gang scheduler's disjoint sets, in-process on the gang fixture: the reset
// of the sets at the start of a pass, the choice (or merge) of a new machine's set, the adapter
// check over a machine's levels, and the gang levels and first set of a machine whose start daemon
// reports for the first time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "GangFixture.h"
#include "LogCapture.h"
#include "cm.h"
#include "qm/Runpolicy.h"
#include "qm/Semaphore.h"

namespace {

bool open(Semaphore& lock) { return lock.internal()->value() == 1; }

class GangMembershipTest : public GangTest {
 protected:
  int small_domain() { return class_named("small")->domain_num; }
  // Adds the machine as the callers do: path lock, then the machine's lock.
  void add(cmMachine* m) {
    central->Gdisjsetpath.p();
    m->machine_lock.p();
    gang_->do_disjoint_add_node(m);
    m->machine_lock.v();
    central->Gdisjsetpath.v();
  }
  Gdisjset* set_of(cmMachine* m) {
    for (Gdisjset* set : sets()) {
      if (set->set_machines->test(m->index)) return set;
    }
    return nullptr;
  }
  void expect_all_open(const std::vector<cmMachine*>& machines) {
    EXPECT_TRUE(open(central->Gdisjsetpath));
    for (Gdisjset* set : sets()) EXPECT_TRUE(open(set->set_lock)) << "set " << set->set_id;
    for (cmMachine* m : machines) EXPECT_TRUE(open(m->machine_lock)) << m->name().chars();
  }
};

TEST_F(GangMembershipTest, InitDisjsetsResetsEverySetAndPutsItBack) {
  for (int n : {1, 3}) {
    SCOPED_TRACE(n);
    while (!sets().empty()) {
      Gdisjset* s = sets().front();
      central->Gdisjsetpath.do_dequeue(s);
      delete s;
    }
    std::vector<Gdisjset*> made;
    for (int i = 0; i < n; ++i) {
      cmMachine* m = gang_machine("init-" + std::to_string(n) + "-" + std::to_string(i), 4, 1, {"small"});
      made.push_back(new_set({m}));
      made.back()->set_cur_mpl_cnt = 5;
      made.back()->set_cpus = 9;
      enter(made.back());
    }
    LogCapture log(D_FULLDEBUG | D_LOCKING);
    central->Gdisjsetpath.p();
    gang_->init_disjsets();
    central->Gdisjsetpath.v();
    EXPECT_EQ(log.count_containing("Gang:: number of disjset set = " + std::to_string(n)), 1);
    std::vector<Gdisjset*> after = sets();
    ASSERT_EQ(after.size(), static_cast<size_t>(n));
    for (Gdisjset* set : made) {
      EXPECT_NE(std::find(after.begin(), after.end(), set), after.end());
      EXPECT_EQ(set->set_cur_mpl_cnt, 0);
      EXPECT_EQ(set->set_cpus, 0);
      EXPECT_EQ(members(set).size(), 1u) << "the members stay";
      EXPECT_TRUE(open(set->set_lock));
    }
    EXPECT_EQ(log.count_containing("void Gang::init_disjsets(): Acquired lock for disjoint set"), n);
    EXPECT_EQ(log.count_containing("void Gang::init_disjsets(): Released lock for disjoint set"), n);
  }
}

// The layout before the new machine n joins: set A (domain other) holds a1, a2; set B (the small
// domain) holds b1. Steps are made per case.
TEST_F(GangMembershipTest, ANewMachineJoinsTheSetItsStepsOrItsDomainLeadTo) {
  enum Expect { kA, kB, kFirst, kMerged, kOnly };
  struct Case {
    const char* what;
    bool one_set;
    bool domain_set;  // B has the small domain (else a third domain)
    bool classes;     // n has run classes
    int steps;        // 0 none, 1 on n only, 2 n+b1, 3 n+a1+b1, 4 chain n-a1, a1-x, x in B, 5 n+a1+a2
    Expect expect;
  };
  const Case cases[] = {
      {"one set: joins it whatever its domain and steps", true, true, true, 3, kOnly},
      {"no steps: first set of its domain", false, true, true, 0, kB},
      {"no steps, no set of its domain: first set of the path", false, false, true, 0, kFirst},
      {"no run classes: first set of the path", false, true, false, 0, kFirst},
      {"steps only on itself: as without steps", false, true, true, 1, kB},
      {"steps into one set lead into it", false, true, true, 2, kB},
      {"steps spanning two sets merge them", false, true, true, 3, kMerged},
      {"a chain of steps over three machines merges too", false, true, true, 4, kMerged},
      {"a set with several machines of the map is chosen once", false, true, true, 5, kA},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    while (!sets().empty()) {
      Gdisjset* s = sets().front();
      central->Gdisjsetpath.do_dequeue(s);
      delete s;
    }
    const std::string p = "m" + std::to_string(++serial) + "-";
    cmMachine* a1 = gang_machine(p + "a1", 4, 1, {"small"});
    cmMachine* a2 = gang_machine(p + "a2", 4, 1, {"small"});
    cmMachine* b1 = gang_machine(p + "b1", 4, 1, {"small"});
    cmMachine* x = gang_machine(p + "x", 4, 1, {"small"});
    cmMachine* n = c.classes ? gang_machine(p + "n", 4, 1, {"small"}) : gang_machine(p + "n", 4, 1, {});
    const int other = small_domain() + 1;
    Gdisjset* a = new_set({a1, a2}, other);
    Gdisjset* b = nullptr;
    enter(a);
    if (!c.one_set) {
      b = new_set({b1, x}, c.domain_set ? small_domain() : other + 1);
      enter(b);
    }
    const int a_id = a->set_id;
    const std::vector<Gdisjset*> before = sets();
    int number = 100 * serial;
    switch (c.steps) {
      case 1: running_step(++number, {n}, 0, 1); break;
      case 2: running_step(++number, {n, b1}, 0, 1); break;
      case 3: running_step(++number, {n, a1, b1}, 0, 1); break;
      case 4:
        running_step(++number, {n, a1}, 0, 1);
        running_step(++number, {a1, x}, 0, 1, 1);
        break;
      case 5: running_step(++number, {n, a1, a2}, 0, 1); break;
      default: break;
    }
    LogCapture log(D_LOCKING);
    add(n);
    Gdisjset* joined = set_of(n);
    ASSERT_NE(joined, nullptr);
    switch (c.expect) {
      case kOnly: EXPECT_EQ(joined, a); EXPECT_EQ(sets().size(), 1u); break;
      case kA: EXPECT_EQ(joined, a); EXPECT_EQ(sets().size(), 2u); break;
      case kB: EXPECT_EQ(joined, b); EXPECT_EQ(sets().size(), 2u); break;
      case kFirst: EXPECT_EQ(joined, before.front()); EXPECT_EQ(sets().size(), 2u); break;
      case kMerged: {
        ASSERT_EQ(sets().size(), 1u);
        // a1 (lower index than b1) is found first: its set keeps its number.
        EXPECT_EQ(joined->set_id, a_id);
        std::vector<int> want = indexes({a1, a2, b1, x, n});
        std::sort(want.begin(), want.end());
        EXPECT_EQ(members(joined), want);
        break;
      }
    }
    EXPECT_EQ(log.count_containing("void Gang::do_disjoint_add_node(cmMachine*): Acquired lock for disjoint set"),
              log.count_containing("void Gang::do_disjoint_add_node(cmMachine*): Released lock for disjoint set"));
    if (c.steps >= 2 && !c.one_set) {
      EXPECT_GE(log.count_containing("void Gang::do_disjoint_add_node(cmMachine*): Got Step write lock"), 1);
    }
    expect_all_open({a1, a2, b1, x, n});
  }
}

// Under a gang cluster the base check keeps the level it is given.
class GangAdapterTest : public GangMembershipTest {
 protected:
  void SetUp() override {
    GangMembershipTest::SetUp();
    ASSERT_TRUE(install("SCHEDULER_TYPE = GANG\n", ""));
    central->classpath.p();
    class_ = central->classpath.do_get(const_cast<char*>("small"));
    central->classpath.v();
    uclass_ = std::make_unique<AuxClassRec>(class_, step_uprio_compare);
    uclass_->owner = user_.get();
    schedd_ = machine("schedd1");
    install_gang();
  }
};

TEST_F(GangAdapterTest, AdapterCheckTriesTheLevelsOfTheMachineUntilOnePasses) {
  cmMachine* m = gang_machine("adapt", 4, 3, {"small"});
  cmStep* idle = placed_step(1, Step::IDLE, 1, {{{m, 1}}});
  cmStep* running = placed_step(2, Step::RUNNING, 1, {{{m, 1}}});
  UiListCursor c1 = nullptr;
  Node* idle_node = idle->nodes().next(c1);
  UiListCursor c2 = nullptr;
  Node* running_node = running->nodes().next(c2);
  struct Case {
    const char* what;
    cmStep* step;
    Node* node;
    int max_mpl;
    int level;
    bool passes;
    std::vector<int> tried;
  };
  const Case cases[] = {
      {"level 2 stops at the first level that passes", idle, idle_node, 3, 2, true, {0}},
      {"level 2 tries 0, 1, 2 when none passes", running, running_node, 3, 2, false, {0, 1, 2}},
      {"another level is tried alone", running, running_node, 3, 1, false, {1}},
      {"level 2 with max_mpl_cnt 0 has nothing to try", idle, idle_node, 0, 2, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m->max_mpl_cnt = c.max_mpl;
    LogCapture log(D_NEGOTIATE);
    const int result = gang_->check_adapter_usage(c.step, m, c.node, QmAdapter::NOW, c.level);
    EXPECT_EQ(result > 0, c.passes);
    if (c.tried.empty()) {
      EXPECT_EQ(result, 0);
    }
    const std::string id = c.step->id().chars();
    for (int level = 0; level < 4; ++level) {
      const bool tried = std::find(c.tried.begin(), c.tried.end(), level) != c.tried.end();
      const std::string pass = " adapter on machine adapt can service step " + id + " for mpl " + std::to_string(level);
      const std::string fail = "adapter on machine adapt cannot service step " + id + " for mpl " + std::to_string(level);
      // The base check logs its own line too: each level tried is reported twice.
      EXPECT_EQ(log.count_containing(c.passes ? pass : fail), tried ? 2 : 0) << level;
    }
    EXPECT_EQ(log.count_containing("check_adapter_usage PASSES"), c.passes ? 2 : 0);
  }
}

class GangInitiatorsTest : public GangMembershipTest {
 protected:
  // A machine whose start daemon reports starters configured starters and one class of classes
  // initiators.
  cmMachine* reporting(const std::string& name, int starters, int initiators) {
    cmMachine* m = machine(name.c_str());
    m->set_cpus(8);
    QmRunpolicy& policy = reported_policy(m);
    while (policy.runclass_list().count() > 0) {
      UiListCursor c = nullptr;
      policy.remove_runclass(policy.runclass_list().next(c));
    }
    policy.append_runclass_list(new QmRunclass(string("small"), initiators));
    policy.set_max_starters(starters);
    return m;
  }
  void set_initiators(cmMachine* m) {
    m->machine_lock.p();
    m->set_initiators();
    m->machine_lock.v();
  }
};

TEST_F(GangInitiatorsTest, GangLevelsComeFromTheFirstConfiguredStarters) {
  Gdisjset* only = new_set({});
  enter(only);
  cmMachine* m = reporting("lv", 4, 4);
  LogCapture log(D_FULLDEBUG | D_LOCKING);
  set_initiators(m);
  EXPECT_EQ(m->max_smp_tasks, 4);
  EXPECT_EQ(m->smp_tasks(), 4) << "the library's copy";
  EXPECT_EQ(m->max_mpl_cnt, 1);
  EXPECT_EQ(log.count_containing("Machine lv has max_mpl_cnt = 1"), 1);
  EXPECT_EQ(log.count_containing("Machine lv has 8 cpus and max_smp_tasks per machine = 4 with mpl = 1"), 1);
  EXPECT_TRUE(only->set_machines->test(m->index)) << "the first update puts the machine into a set";
  for (const char* line : {"Requesting lock for Gdisjsetpath", "Acquired lock for Gdisjsetpath",
                           "Released lock for Gdisjsetpath", "Update Queues lock was acquired for"}) {
    EXPECT_EQ(log.count_containing(line), 1) << line;
  }

  // Raised to 8, the first value stays: ceiling(8 / 4) is 2, and 1 is the most.
  m->set_flag(cmMachine::STARTD_SEEN);
  QmRunpolicy* policy = m->currentRunpolicy();
  policy->set_max_starters(8);
  policy->remove_runclass(policy->get_runclass(string("small")));
  policy->append_runclass_list(new QmRunclass(string("small"), 8));
  LogCapture again(D_FULLDEBUG | D_LOCKING);
  set_initiators(m);
  EXPECT_EQ(m->max_starters, 8);
  EXPECT_EQ(m->max_smp_tasks, 4);
  EXPECT_EQ(m->max_mpl_cnt, 1);
  EXPECT_EQ(again.count_containing("Gdisjsetpath"), 0) << "only the first update";

  // Seen before: the set's levels, which a member takes on when it joins, stay out of this.
  cmMachine* none = reporting("lv0", 0, 4);
  none->set_flag(cmMachine::STARTD_SEEN);
  set_initiators(none);
  EXPECT_EQ(none->max_smp_tasks, 0);
  EXPECT_EQ(none->max_mpl_cnt, 0);
  expect_all_open({m, none});
}

// A new machine's first update and step reports on its neighbours ("Update Queues", then the
// step's lock, then the set path, as a gang step report does) run together and all finish.
TEST_F(GangInitiatorsTest, FirstUpdatesAndStepReportsOnNeighboursDoNotDeadlock) {
  cmMachine* neighbour = gang_machine("nb", 8, 1, {"small"});
  Gdisjset* a = new_set({neighbour});
  enter(a);
  enter(new_set({}, small_domain() + 1));
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!done) {
      ADD_FAILURE() << "deadlock";
      std::abort();
    }
  });
  for (int round = 0; round < 40; ++round) {
    cmMachine* fresh = reporting("fresh" + std::to_string(round), 8, 8);
    cmStep* step = running_step(1000 + round, {neighbour, fresh}, 0, 1, round % 8);
    std::thread update([&] { set_initiators(fresh); });
    std::thread report([&] {
      UpdateQueuesGuard queues("step report");
      StepLockGuard lock(step, StepLockGuard::WRITE, "step report");
      central->Gdisjsetpath.p();
      neighbour->machine_lock.p();
      neighbour->machine_lock.v();
      central->Gdisjsetpath.v();
    });
    update.join();
    report.join();
    EXPECT_NE(set_of(fresh), nullptr);
  }
  done = true;
  watchdog.join();
  expect_all_open({neighbour});
}

}  // namespace
