// The gang scheduler's preemption by resources in-process on the gang fixture, with the
// PREEMPT_CLASS rules read from the configuration: which named machines a step's node lists gain
// and which classes the preemption would remove.
#include <gtest/gtest.h>

#include <map>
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

class GangResourcePreemptionTest : public GangTest {
 protected:
  std::string setup_keywords() const override {
    return "PREEMPT_CLASS.B = all:A all:E\n"
           "PREEMPT_CLASS.D = all:allclasses\n";
  }
  void TearDown() override {
    for (cmMachine* m : table_) m->rel_ref(nullptr);
    table_.clear();
    GangTest::TearDown();
  }

  // A machine of the machine table (host lists are looked up there) with 4 CPUs, 2 slices and
  // run-class records of A, B, D and E with 4 initiators each. Table machines outlive the test,
  // so every name is new.
  cmMachine* named(const std::string& base) {
    std::string name = "rbp" + std::to_string(serial_) + base;
    cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(name.c_str()));
    table_.push_back(m);
    short_names_[m] = base;
    m->set_cpus(4);
    m->max_starters = 4;
    m->max_mpl_cnt = 2;
    for (const char* cls : {"A", "B", "D", "E"}) m->get_runclass(class_named(cls))->max = 4;
    return m;
  }
  std::string full(cmMachine* m) const { return m->name().chars(); }
  // A running step of the class on the machine in the slice (negative: none).
  cmStep* runs(cmMachine* m, const char* cls, int slice) {
    cmStep* s = running_step(++numbers_, {m}, slice, 1);
    s->class_rec = class_named(cls);
    return s;
  }
  // A waiting step of the class with one node per entry, each of tasks initiators per machine.
  cmStep* waiting(const char* cls, int nodes, int tasks = 2) {
    cmStep* step = make_step(++numbers_);
    step->get_ref(nullptr);
    steps_.push_back(step);
    step->state = Step::IDLE;
    step->class_rec = class_named(cls);
    for (int i = 0; i < nodes; ++i) {
      Node* node = new Node;
      Task* task = new Task;
      task->num_tasks = tasks;
      node->addTask(task);
      step->addNode(node);
    }
    return step;
  }
  static void host_list(cmStep* step, const std::vector<std::string>& names) {
    for (const std::string& n : names) step->host_list.insert(string(n.c_str()));
  }
  // The node's own machines (a step being rescheduled).
  static void holds(cmStep* step, int node, const std::vector<cmMachine*>& machines) {
    UiListCursor c = nullptr;
    Node* n = step->nodes().next(c);
    for (int i = 0; i < node; ++i) n = step->nodes().next(c);
    for (cmMachine* m : machines) {
      n->addMachine(m);
      step->addMachine(m);
    }
  }
  Names names(Accumulator& acc, int n) {
    Names found;
    UiListCursor c = nullptr;
    for (Machine_Allocation* a = acc.run_list[n].next(c); a != nullptr; a = acc.run_list[n].next(c)) {
      found.push_back(short_names_[a->machine]);
    }
    return found;
  }
  Names run_class_list() {
    Names found;
    UiListCursor c = nullptr;
    for (string* s = gang_->StartExprRunClassList.next(c); s != nullptr; s = gang_->StartExprRunClassList.next(c)) {
      found.push_back(s->chars());
    }
    return found;
  }
  static int references(cmMachine* m) {
    int count = m->get_ref(nullptr);
    m->rel_ref(nullptr);
    return count - 1;
  }

  static int serial_;
  std::vector<cmMachine*> table_;
  std::map<cmMachine*, std::string> short_names_;
  int numbers_ = 700;
};
int GangResourcePreemptionTest::serial_ = 0;

TEST_F(GangResourcePreemptionTest, TheRulesClassesOnACandidateAdmitItWithinTheInitiatorsOfTheStepsClass) {
  ++serial_;
  cmMachine* a = named("a");          // an A step: admitted
  cmMachine* own = named("own");      // only a step of the step's own class
  cmMachine* noslice = named("nos");  // an A step without a time slice
  cmMachine* mixed = named("mix");    // an A step and a foreign one
  cmMachine* full_b = named("fullb");  // B initiators: 3 in use + 2 > 4
  cmMachine* edge_b = named("edgeb");  // 2 in use + 2 = 4: admitted
  cmMachine* two = named("two");      // A and E steps
  runs(a, "A", 0);
  runs(own, "B", 0);
  runs(noslice, "A", -1);
  runs(noslice, "small", -1);  // no slice: not foreign either
  runs(mixed, "A", 0);
  runs(mixed, "small", 1);
  runs(full_b, "A", 0);
  full_b->get_runclass(class_named("B"))->count.amount = 3;
  runs(edge_b, "A", 0);
  edge_b->get_runclass(class_named("B"))->count.amount = 2;
  runs(two, "E", 0);
  runs(two, "A", 1);
  const std::vector<cmMachine*> all = {a, own, noslice, mixed, full_b, edge_b, two};

  struct Case {
    const char* what;
    int sharing;
    Names admitted;
  } cases[] = {
      {"shared", Step::SHARED, {"a", "mix", "edgeb", "two"}},
      {"not_shared passes over a foreign step", Step::NOT_SHARED, {"a", "edgeb", "two"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cmStep* step = waiting("B", 1);
    step->sharing = c.sharing;
    Names hosts;
    for (cmMachine* m : all) hosts.push_back(full(m));
    host_list(step, hosts);
    gang_->StartExprRunClassList.insert_first(new string("stale"));
    std::vector<int> before;
    for (cmMachine* m : all) before.push_back(references(m));
    Accumulator acc(1);
    LogCapture log(D_NEGOTIATE | D_LOCKING);
    gang_->resource_by_preemption(step, &acc, 1);
    EXPECT_EQ(names(acc, 0), c.admitted);
    EXPECT_EQ(acc.taskCount(), 2 * static_cast<int>(c.admitted.size()));
    // Each class once, the newest first: A came from the first machine, E later.
    EXPECT_EQ(run_class_list(), (Names{"E", "A"}));
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(references(all[i]), before[i]) << full(all[i]);
      EXPECT_EQ(all[i]->machine_lock.internal()->value(), 1);
    }
    EXPECT_EQ(log.count_containing("Gang::resource_by_preemption(R=1): after destroy StartExprRunClassList addr="), 1);
    EXPECT_EQ(log.count_containing("void Gang::resource_by_preemption(cmStep*, Accumulator*, int): Acquired lock for "
                                   "machine " + full(a) + "."),
              1);
  }
}

TEST_F(GangResourcePreemptionTest, ARuleOfAllClassesAdmitsEveryCandidateWithoutLookingAtItsSteps) {
  ++serial_;
  cmMachine* idle = named("idle");
  cmMachine* own = named("own");
  cmMachine* full_d = named("fulld");
  runs(own, "D", 0);
  full_d->get_runclass(class_named("D"))->count.amount = 3;
  cmStep* step = waiting("D", 1);
  host_list(step, {full(idle), full(own), full(full_d)});
  Accumulator acc(1);
  gang_->resource_by_preemption(step, &acc, 1);
  EXPECT_EQ(names(acc, 0), (Names{"idle", "own"}));
  EXPECT_EQ(run_class_list(), Names{});
}

TEST_F(GangResourcePreemptionTest, TheCandidatesAreTheHostListsElseTheNodesOwnMachines) {
  ++serial_;
  cmMachine* a = named("a");
  cmMachine* b = named("b");
  cmMachine* c = named("c");
  for (cmMachine* m : {a, b, c}) runs(m, "A", 0);
  const std::string missing = "rbp" + std::to_string(serial_) + "nosuchmachine";

  struct Case {
    const char* what;
    std::vector<std::string> hosts;  // short names; "-" is a name with no machine
    std::vector<std::vector<cmMachine*>> own;  // per node
    std::vector<std::vector<cmMachine*>> placed;  // per node, before the call
    std::vector<Names> expected;
  } cases[] = {
      {"host list for every node", {"a", "c"}, {}, {}, {{"a", "c"}, {"a", "c"}}},
      {"a missing name ends each node's candidates", {"a", "-", "c"}, {}, {}, {{"a"}, {"a"}}},
      {"a machine named twice is examined twice", {"b", "b"}, {}, {}, {{"b", "b"}, {"b", "b"}}},
      {"placed machines are passed over", {"a", "b"}, {}, {{a, b}, {}}, {{"a", "b"}, {"a", "b"}}},
      {"the nodes' own machines", {}, {{a, b}, {c}}, {}, {{"a", "b"}, {"c"}}},
      {"a host list wins over the own machines", {"c"}, {{a, b}, {a}}, {}, {{"c"}, {"c"}}},
      {"no host list and no machines", {}, {}, {}, {{}, {}}},
  };
  std::map<std::string, cmMachine*> by_short = {{"a", a}, {"b", b}, {"c", c}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    cmStep* step = waiting("B", 2);
    Names hosts;
    for (const std::string& h : k.hosts) hosts.push_back(h == "-" ? missing : full(by_short[h]));
    host_list(step, hosts);
    for (size_t n = 0; n < k.own.size(); ++n) holds(step, static_cast<int>(n), k.own[n]);
    Accumulator acc(2);
    for (size_t n = 0; n < k.placed.size(); ++n) {
      for (cmMachine* m : k.placed[n]) {
        auto* allocation = new Machine_Allocation;
        allocation->machine = m;
        allocation->max_tasks = 0;
        acc.run_list[n].insert_last(allocation);
      }
    }
    gang_->resource_by_preemption(step, &acc, 1);
    EXPECT_EQ(names(acc, 0), k.expected[0]);
    EXPECT_EQ(names(acc, 1), k.expected[1]);
  }
}

}  // namespace
