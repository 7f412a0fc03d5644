// The gang scheduler's preemptive placement into one time slice, in-process on the gang fixture:
// which machines and CPUs the four members give a step when the gathered preemptable steps'
// CPUs count as free, what they refuse, and what they leave in the caller's accumulator.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "GangFixture.h"
#include "LogCapture.h"
#include "SchedStructs.h"
#include "qm/Adapter.h"
#include "qm/AdapterReq.h"
#include "qm/AdapterUsage.h"
#include "qm/MachineTable.h"
#include "qm/Node.h"
#include "qm/Resource.h"
#include "qm/ResourceReq.h"
#include "qm/Specifications.h"
#include "qm/StepVars.h"
#include "qm/Task.h"

namespace {

using Names = std::vector<std::vector<std::string>>;
using Cpus = std::vector<std::vector<int>>;
using Tasks = std::vector<std::pair<std::string, int>>;

// Names the entry points that run() can call. The first four reach one placement member directly;
// kByType goes through schedule_preempt_gang_slot_by_type, which picks the member from the step's
// state and its blocking variables, so a test that uses it checks the choice as well as the
// placement.
enum Member { kPlain, kBlocking, kPacking, kRecursive, kByType };

// The tests share one path: build machines, fill CPUs of a slice with occupant(), make the step to
// be placed with waiting() or task_step(), let call() prepare the accumulator and eligibility
// vectors, then let run() invoke a member and copy out what it left. A gathered step is an
// occupant also passed to call(); an occupant not passed there is an outside step whose CPUs stay
// taken. A return of 0 means placed, -2 refused.
class GangPreemptTest : public GangTest {
 protected:
  struct Req {
    int min;
    int max;
    int tasks;  // per instance
  };
  // A waiting step of the fixture's class, one node per requirement.
  cmStep* waiting(const std::vector<Req>& reqs, int sharing = Step::SHARED) {
    // The number comes from the counter that occupant() also uses, so waiting and running steps of
    // one test never share a number.
    cmStep* step = make_step(++serial_);
    step->get_ref(nullptr);
    steps_.push_back(step);
    step->state = Step::IDLE;
    step->class_rec = class_;
    step->sharing = sharing;
    for (const Req& r : reqs) {
      Node* node = new Node;
      Task* task = new Task;
      task->num_tasks = r.tasks;
      node->addTask(task);
      node->min_instances = r.min;
      node->max_instances = r.max;
      step->addNode(node);
    }
    return step;
  }
  // A step of tasks tasks (its first node's minInstances) with the blocking factor (0: packing).
  cmStep* task_step(int tasks, int factor) {
    // The task count is carried by the instance count, with one task per instance: task_step(10,
    // 4) makes a node of 10 instances, to be split into blocks such as 4, 4 and 2.
    cmStep* step = waiting({{tasks, tasks, 1}});
    auto* vars = new StepVars;
    // A factor of 0 selects packing here. The combination of BLOCKING_FACTOR with a factor of 0 or
    // less cannot be made with this helper, which is why the test of the member choice builds its
    // StepVars by hand.
    vars->blocking_kind = factor > 0 ? StepVars::BLOCKING_FACTOR : StepVars::BLOCKING_UNLIMITED;
    vars->blocking_factor = factor;
    step->stepVars(vars);
    return step;
  }
  std::vector<cmMachine*> machines(const std::string& prefix, int count, int cpus = 4) {
    std::vector<cmMachine*> made;
    // The third argument gives two slices, 0 and 1. Machines are created in index order, which
    // matters because candidates that no gathered step uses are taken by index.
    for (int i = 0; i < count; ++i) made.push_back(gang_machine(prefix + std::to_string(i), cpus, 2, {"small"}));
    return made;
  }
  // A machine in the process's machine table, so that a host list finds it.
  cmMachine* listed_machine(const std::string& name, int cpus = 4) {
    cmMachine* m = dynamic_cast<cmMachine*>(Machine::get_machine(name.c_str()));
    EXPECT_NE(m, nullptr);
    m->set_cpus(cpus);
    m->max_starters = cpus;
    m->max_mpl_cnt = 2;
    m->get_runclass(class_named("small"))->max = cpus;
    listed_.push_back(m);
    return m;
  }
  void TearDown() override {
    // The base teardown runs while the listed machines are still referenced; the one rel_ref per
    // entry of listed_ comes after it, so nothing the base teardown touches loses its machine
    // early.
    GangTest::TearDown();
    for (cmMachine* m : listed_) m->rel_ref(nullptr);
  }
  // A running step in the slice holding count CPUs from first on each machine.
  cmStep* occupant(const std::vector<cmMachine*>& on, int slice, int first, int count, int sharing = Step::SHARED) {
    // The order of the CPU arguments changes here: occupant() takes first and then count,
    // running_step() takes count and then first. For example, occupant(ms, 0, 3, 1) holds just CPU
    // 3 of slice 0; with the two swapped it would hold CPUs 1 to 3.
    cmStep* s = running_step(++serial_, on, slice, count, first);
    s->sharing = sharing;
    return s;
  }

  // The caller's accumulator and combine vector of a call.
  struct Call {
    // The gathered steps enter preempt_steps in the order given, and one zeroed eligibility vector
    // is made per node. combine stores raw pointers into owned; they stay valid while owned grows,
    // because only the unique_ptrs move and not the BitVectors they point to.
    Call(int nodes, const std::vector<cmStep*>& gathered, int bits) : acc(nodes) {
      for (cmStep* p : gathered) acc.preempt_steps.insert_last(p);
      for (int k = 0; k < nodes; ++k) {
        owned.push_back(std::make_unique<BitVector>(bits, 0));
        combine.insert(owned.back().get());
      }
    }
    // Every machine eligible for every node (per_node overrides node by node).
    void eligible(const std::vector<cmMachine*>& all, const std::vector<std::vector<cmMachine*>>& per_node = {}) {
      // Nodes beyond the end of per_node fall back to the common list. With two nodes, {{b}, {a}}
      // makes b eligible for node 0 alone and a for node 1 alone; an empty per_node makes the
      // common list count for both.
      for (size_t k = 0; k < owned.size(); ++k) {
        for (cmMachine* m : k < per_node.size() ? per_node[k] : all) *owned[k] += m->index;
      }
    }
    Accumulator acc;
    // Owns the vectors combine points to, so a Call must outlive the member call that reads them.
    std::vector<std::unique_ptr<BitVector>> owned;
    SimpleVector<BitVector*> combine{0, 5};
  };
  // preempt_acc with needs set as the caller sets them: master, workers, per node its maxInstances.
  std::unique_ptr<Call> call(cmStep* step, const std::vector<cmStep*>& gathered, int master, int workers) {
    // The accumulator gets one run list per node of the step, so the nodes must have been added
    // before this is called.
    const int n = step->nodes().count();
    auto c = std::make_unique<Call>(n, gathered, gang_->NumberOfBits + 64);
    c->acc.master = master;
    c->acc.worker = workers;
    UiListCursor cursor = nullptr;
    int k = 0;
    for (Node* node = step->nodes().next(cursor); node != nullptr; node = step->nodes().next(cursor)) {
      // The need is the node's maximum, not its minimum. A node of 1 to 3 instances therefore
      // starts with 3 to go, and a member that finds two machines has not met it.
      c->acc.instances_to_go[k++] = node->max_instances;
    }
    return c;
  }

  // A copy of the accumulator's lists, indexed by node first. machines[k][i] and tasks[k][i]
  // belong together, but cpus[k] is one flat list over the node's machines: three machines with
  // two CPUs each read as {0, 1, 0, 1, 0, 1}.
  struct Result {
    int rc;
    Names machines;
    Cpus cpus;
    std::vector<std::vector<int>> tasks;
  };
  // Runs a member and checks the machine locks: every one free again, its traces balanced.
  Result run(Member member, cmStep* step, Call& c, int restricted, const std::vector<cmMachine*>& all,
             LogCapture* log = nullptr) {
    // The recursive member takes no restriction flag, so restricted has no effect for kRecursive.
    Result r;
    switch (member) {
      case kPlain: r.rc = gang_->schedule_preempt_gang_slot(step, &c.combine, &c.acc, restricted); break;
      case kBlocking: r.rc = gang_->schedule_preempt_gang_slot_blocking(step, &c.combine, &c.acc, restricted); break;
      case kPacking: r.rc = gang_->schedule_preempt_gang_slot_packing(step, &c.combine, &c.acc, restricted); break;
      case kRecursive: r.rc = gang_->schedule_preempt_gang_slot_recursive(step, &c.combine, &c.acc); break;
      case kByType: r.rc = gang_->schedule_preempt_gang_slot_by_type(step, &c.combine, &c.acc, restricted); break;
    }
    // The lists are read whatever the return code was. After a refusal they show what the caller
    // had put there, which is how the tests see that a failed call wrote nothing.
    for (int k = 0; k < c.acc.max_nodes; ++k) {
      std::vector<std::string> names;
      std::vector<int> tasks;
      UiListCursor cursor = nullptr;
      for (Machine_Allocation* a = c.acc.run_list[k].next(cursor); a != nullptr; a = c.acc.run_list[k].next(cursor)) {
        names.push_back(a->machine->name().chars());
        tasks.push_back(a->num_tasks);
      }
      r.machines.push_back(names);
      r.tasks.push_back(tasks);
      std::vector<int> cpus;
      for (int i = 0; i < c.acc.run_list_cpu[k].size(); ++i) cpus.push_back(c.acc.run_list_cpu[k][i]);
      r.cpus.push_back(cpus);
    }
    for (cmMachine* m : all) {
      // The lock's value is 1 when nobody holds it, so a member that returns early without
      // releasing a machine fails here.
      EXPECT_EQ(m->machine_lock.internal()->value(), 1) << "lock of " << m->name().chars() << " left held";
      if (log != nullptr) {
        const std::string name = m->name().chars();
        // Balance of the lock traces, meaningful only when the capture includes D_LOCKING; without
        // it both counts would be 0. The dot that ends the text keeps a name such as pk1 from also
        // matching pk10.
        EXPECT_EQ(log->count_containing("Requesting lock for machine " + name + "."),
                  log->count_containing("Released lock for machine " + name + "."))
            << name;
      }
    }
    return r;
  }
  static std::string id(cmStep* s) { return s->id().chars(); }
  // Returns the node at position k counted from 0, or null when the step has fewer nodes.
  static Node* node_of(cmStep* s, int k) {
    UiListCursor cursor = nullptr;
    Node* node = s->nodes().next(cursor);
    while (k-- > 0 && node != nullptr) node = s->nodes().next(cursor);
    return node;
  }
  // The setting is stored in the cluster object that the cases of a test share, so a case has to
  // set it before its call. A failed ASSERT in this helper returns from the helper only; the
  // calling test goes on with its failure recorded.
  static void preemption_support(int value) {
    ASSERT_EQ(QmConfig::this_cluster->insert(SpecClusterPreemptionSupport, Element::allocate_int(value)), 1);
  }

  int serial_ = 7000;
  std::vector<cmMachine*> listed_;
};

// --- The plain member --------------------------------------------------------------------------

TEST_F(GangPreemptTest, PlainMemberMachineFitTable) {
  // One machine of 4 CPUs in slice 1; a step of one node (1 machine, tasks CPUs).
  struct Occupant {
    // The step holds CPUs first to first + count - 1 of slice 1. gathered decides whether it goes
    // into preempt_steps, so that its CPUs count as free, or remains an outside step.
    int first, count, sharing;
    bool gathered;
  };
  struct Case {
    const char* what;
    std::vector<Occupant> occupants;
    int step_sharing;
    int tasks;
    int rc;
    std::vector<int> cpus;
  };
  const int S = Step::SHARED, NS = Step::NOT_SHARED, SNS = Step::SLICE_NOT_SHARED;
  // Two rows traced: with CPU 1 held outside and CPU 0 by a gathered step, CPUs 0, 2 and 3 are
  // usable and two tasks get 0 and 2. With CPUs 0 and 1 held outside, two CPUs remain for three
  // tasks and the call is refused. The exclusive rows show that sharing works both ways: an
  // outside exclusive step blocks the machine, and an outside shared step blocks an exclusive
  // newcomer.
  const Case cases[] = {
      {"every CPU held by gathered steps is usable", {{0, 2, S, true}, {2, 2, S, true}}, S, 4, 0, {0, 1, 2, 3}},
      {"an outside NOT_SHARED step keeps the machine out", {{0, 1, NS, false}}, S, 1, -2, {}},
      {"an outside SLICE_NOT_SHARED step keeps the machine out", {{3, 1, SNS, false}, {0, 1, S, true}}, S, 1, -2, {}},
      {"a gathered exclusive step does not", {{0, 4, SNS, true}}, S, 2, 0, {0, 1}},
      {"an outside shared step's CPUs are not usable", {{0, 2, S, false}}, S, 3, -2, {}},
      {"the usable CPUs in ascending order", {{1, 1, S, false}, {0, 1, S, true}}, S, 2, 0, {0, 2}},
      {"a NOT_SHARED step with a CPU held by an outside step", {{0, 1, S, false}}, NS, 1, -2, {}},
      {"a NOT_SHARED step on free and gathered CPUs", {{0, 3, S, true}}, NS, 1, 0, {0}},
      {"a SLICE_NOT_SHARED step with a CPU held by an outside step", {{3, 1, S, false}}, SNS, 1, -2, {}},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new prefix per case gives each case its own machine, so occupants left over from earlier
    // rows cannot take part.
    std::vector<cmMachine*> ms = machines("fit" + std::to_string(serial++) + "-", 1);
    std::vector<cmStep*> gathered;
    for (const Occupant& o : c.occupants) {
      cmStep* s = occupant(ms, 1, o.first, o.count, o.sharing);
      if (o.gathered) gathered.push_back(s);
    }
    // A row without a gathered step still gets a nonempty gathered list. This step runs on a
    // machine that is not eligible for the waiting step, so it frees nothing that could change the
    // row's result.
    if (gathered.empty()) gathered.push_back(occupant(machines("fitx" + std::to_string(serial) + "-", 1), 1, 0, 1));
    cmStep* step = waiting({{1, 1, c.tasks}}, c.step_sharing);
    auto cl = call(step, gathered, 0, 1);
    cl->eligible(ms);
    Result r = run(kPlain, step, *cl, 0, ms);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.cpus[0], c.cpus);
  }
}

TEST_F(GangPreemptTest, PlainMemberMasterNodeExclusiveMachine) {
  // Node 0 of two machines, node 1 of one. The gathered step runs on b then a, so the candidates
  // are b, a, c; a is master-node exclusive.
  std::vector<cmMachine*> ms = machines("mne", 3);
  cmMachine *a = ms[0], *b = ms[1], *c = ms[2];
  a->set_master_node_exclusive(1);
  // The machine order of the gathered step matters: b comes first as a candidate, yet a must end
  // up first in node 0's list. That separates placing the master at the head from merely keeping
  // candidate order.
  cmStep* p = occupant({b, a}, 0, 0, 4);
  cmStep* step = waiting({{1, 2, 1}, {1, 1, 1}});
  auto cl = call(step, {p}, 1, 2);
  cl->eligible(ms);
  LogCapture log(D_FULLDEBUG | D_NEGOTIATE | D_LOCKING);
  Result r = run(kPlain, step, *cl, 0, ms, &log);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.machines, (Names{{"mne0", "mne1"}, {"mne2"}})) << "the master at the head of node 0";
  EXPECT_EQ(r.tasks, (std::vector<std::vector<int>>{{1, 1}, {1}}));
  // The member counts its needs down on its own copies; if it changed the caller's, the same
  // accumulator could not be used for another attempt.
  EXPECT_EQ(cl->acc.master, 1) << "preempt_acc's needs stay";
  EXPECT_EQ(cl->acc.worker, 2);
  EXPECT_EQ(cl->acc.instances_to_go[0], 2);
  EXPECT_EQ(cl->acc.preempt_steps.count(), 1);
  // The first count covers the machines contributed by the gathered step, mne0 and mne1; the
  // second adds mne2, which no gathered step uses.
  EXPECT_EQ(log.count_containing("Gang::schedule_preempt_gang_slot: machines selected = 2"), 1);
  EXPECT_EQ(log.count_containing("Gang::schedule_preempt_gang_slot: machines selected included available ones = 3"), 1);

  // On node 1 the master-node-exclusive machine counts as a worker: the master is still missing.
  cmStep* second = waiting({{1, 1, 1}, {1, 1, 1}});
  auto c2 = call(second, {p}, 1, 1);
  // Restricting node 0 to b and node 1 to a leaves the master-node-exclusive machine usable on
  // node 1 only. Both nodes get their one instance, so nodes_to_go reaches 0, and the refusal
  // comes from the master alone.
  c2->eligible(ms, {{b}, {a}});
  LogCapture log2(D_FULLDEBUG);
  r = run(kPlain, second, *c2, 0, ms);
  EXPECT_EQ(r.rc, -2);
  EXPECT_EQ(log2.count_containing("Gang::schedule_preempt_gang_slot: nodes_to_go 0, node accumulated 1"), 1);
  EXPECT_EQ(log2.count_containing("try to schedule minimum"), 0) << "the master was not found";
  (void)c;
}

TEST_F(GangPreemptTest, PlainMemberNodeSlotsAndGeometry) {
  std::vector<cmMachine*> ms = machines("slot", 2);
  cmStep* p = occupant({ms[0]}, 0, 0, 1);
  // A machine fitting two nodes serves the first slot only.
  cmStep* one = waiting({{1, 1, 1}, {1, 1, 1}});
  auto c1 = call(one, {p}, 0, 2);
  c1->eligible({ms[0]});
  LogCapture log(D_FULLDEBUG);
  Result r = run(kPlain, one, *c1, 0, ms);
  EXPECT_EQ(r.rc, -2);
  // The machine is accepted once and then spent. Node 1 finds no other candidate, so the step is
  // refused although slot0 has CPUs enough for both nodes.
  EXPECT_EQ(log.count_containing("ok at mpl=0 for machine slot0"), 1);

  // Two machines: list order without a geometry, the map's order with one.
  cmStep* two = waiting({{1, 1, 1}, {1, 1, 2}});
  auto c2 = call(two, {p}, 0, 2);
  c2->eligible(ms);
  r = run(kPlain, two, *c2, 0, ms);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.machines, (Names{{"slot0"}, {"slot1"}}));
  EXPECT_EQ(r.cpus, (Cpus{{0}, {0, 1}}));
  two->task_geometry = string("{(0) (1,2)}");
  // The order vector is emptied before it is filled, so that it holds exactly {1, 0}: the first
  // slot served is node 1 and the second node 0. Node 1 therefore takes slot0, the first
  // candidate, and node 0 takes slot1. The CPU lists do not change, because they follow the nodes'
  // task counts of 1 and 2.
  two->extras().node_order.resize(0);
  two->extras().node_order.insert(1);
  two->extras().node_order.insert(0);
  auto c3 = call(two, {p}, 0, 2);
  c3->eligible(ms);
  r = run(kPlain, two, *c3, 0, ms);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.machines, (Names{{"slot1"}, {"slot0"}}));
  EXPECT_EQ(r.cpus, (Cpus{{0}, {0, 1}}));
}

TEST_F(GangPreemptTest, PlainMemberMinimumIsRefusedAndTheCallersListsStay) {
  std::vector<cmMachine*> ms = machines("min", 3);
  occupant({ms[2]}, 0, 0, 4);  // an outside step fills min2
  // The gathered step holds CPUs 1 to 3 of min0 and CPU 0 is free, so min0 offers four CPUs. min1
  // is idle and min2 is full with an outside step, which leaves two machines for the two tasks of
  // each instance.
  cmStep* p = occupant({ms[0]}, 0, 1, 3);
  cmStep* step = waiting({{1, 3, 2}});
  auto c = call(step, {p}, 0, 3);
  c->eligible(ms);
  cmMachine* before = machines("minold", 1)[0];
  Machine_Allocation* old = new Machine_Allocation;
  // An entry from before the call, together with CPU 7 below. A refusal must leave both in place,
  // and a success must replace them instead of appending to them.
  old->machine = before;
  old->max_tasks = 0;
  c->acc.run_list[0].insert_last(old);
  c->acc.run_list_cpu[0].insert(7);
  LogCapture log(D_FULLDEBUG);
  Result r = run(kPlain, step, *c, 0, ms);
  EXPECT_EQ(r.rc, -2) << "two machines reach the minimum, not the maximum of 3";
  EXPECT_EQ(log.count_containing("Gang::schedule_preempt_gang_slot: rc = -2, try to schedule minimum"), 1);
  EXPECT_EQ(r.machines, (Names{{"minold0"}}));
  EXPECT_EQ(r.cpus, (Cpus{{7}}));

  // With the outside step gone from min2's slice the step is placed; the lists are replaced.
  for (int cpu = 0; cpu < 4; ++cpu) ms[2]->releaseGangMatrixSlot(cpu, 0);
  // The same Call is used again, which works because the refused attempt left its needs and lists
  // as they were.
  r = run(kPlain, step, *c, 0, ms);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.machines, (Names{{"min0", "min1", "min2"}}));
  // num_tasks stays 1 per entry although an instance has two tasks; the two CPUs of each machine
  // appear in the CPU list instead.
  EXPECT_EQ(r.tasks, (std::vector<std::vector<int>>{{1, 1, 1}}));
  EXPECT_EQ(r.cpus, (Cpus{{0, 1, 0, 1, 0, 1}}));
  EXPECT_EQ(c->acc.worker, 3);
  EXPECT_EQ(c->acc.instances_to_go[0], 3);
}

// --- The restriction flag ------------------------------------------------------------------------

TEST_F(GangPreemptTest, RestrictionFlagTable) {
  // selected counts the gathered step's machines that pass the restriction. The others are not
  // lost: with a host list of {3, 1}, two are selected and the remaining two enter as available
  // machines, so the total stays 4 in each row.
  struct Case {
    const char* what;
    Member member;
    int restricted;
    std::vector<int> host_list;  // indexes of the machines the host list names
    std::vector<int> held;       // indexes of the machines the step holds
    int selected;
  };
  const Case cases[] = {
      {"R 0: every machine of the gathered step", kPlain, 0, {}, {}, 4},
      {"R 1, host list: the machines it names, the later ones still looked at", kPlain, 1, {3, 1}, {}, 2},
      {"R 1, no host list: the machines the step holds", kPlain, 1, {}, {2}, 1},
      {"blocking, R 1, host list: the plain member's test", kBlocking, 1, {0}, {}, 1},
      {"packing, R 1: held machines only, whatever the host list", kPacking, 1, {0, 1}, {3}, 1},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<cmMachine*> ms;
    // These machines must be in the process's table, since the host list holds names that have to
    // be resolved to machines.
    for (int i = 0; i < 4; ++i) ms.push_back(listed_machine("prehl" + std::to_string(serial) + "-" + std::to_string(i)));
    ++serial;
    cmStep* p = occupant(ms, 0, 0, 1);
    // The packing row also gets a step with a factor of 1. That does no harm, because run() calls
    // the member directly and the blocking kind does not route the call.
    cmStep* step = c.member == kPlain ? waiting({{1, 1, 1}}) : task_step(1, 1);
    for (int i : c.host_list) step->host_list.insert(string(ms[static_cast<size_t>(i)]->name()));
    for (int i : c.held) {
      // A held machine is recorded twice, in the node's machine list and through
      // note_assigned_machine on the step. The step's array is allocated, zeroed, before the first
      // such note.
      node_of(step, 0)->addMachine(ms[static_cast<size_t>(i)]);
      if (step->run_mach == nullptr) step->run_mach = new cmMachine*[8]();
      cm::note_assigned_machine(step, ms[static_cast<size_t>(i)]);
    }
    auto cl = call(step, {p}, 0, 1);
    cl->eligible(ms);
    LogCapture log(D_FULLDEBUG | D_NEGOTIATE);
    run(c.member, step, *cl, c.restricted, ms);
    const std::string prefix = c.member == kPlain      ? "Gang::schedule_preempt_gang_slot:"
                               : c.member == kBlocking ? "Gang::schedule_preempt_gang_slot_blocking:"
                                                       : "Gang::schedule_preempt_gang_slot_packing:";
    EXPECT_EQ(log.count_containing(prefix + " machines selected = " + std::to_string(c.selected)), 1);
    EXPECT_EQ(log.count_containing(prefix + " machines selected included available ones = 4"), 1)
        << "the others enter as available machines";
  }
}

// --- Adapter marks and consumable resources -------------------------------------------------------

TEST_F(GangPreemptTest, AdapterMarksBySettingAndMember) {
  struct Case {
    const char* what;
    Member member;
    int setting;
    int old_marks_left;  // the mark made before the call on the machine of no gathered step
    int gathered_marks;  // marks on the gathered step's machine
  };
  const Case cases[] = {
      {"plain, adapters preempted", kPlain, 2, 0, 1},
      {"plain, adapters left out: cleared, none marked", kPlain, 3, 0, 0},
      {"blocking, adapters preempted", kBlocking, 2, 0, 1},
      {"blocking, adapters left out: nothing cleared", kBlocking, 3, 1, 0},
      {"packing, adapters left out: nothing cleared", kPacking, 3, 1, 0},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    preemption_support(c.setting);
    std::vector<cmMachine*> ms = machines("am" + std::to_string(serial++) + "-", 2);
    std::vector<QmAdapter*> adapters;
    for (cmMachine* m : ms) {
      auto* adapter = new QmAdapter(66);
      adapter->set_adapterName(string("en0"));
      m->append_adapter(adapter);
      adapters.push_back(adapter);
    }
    cmStep* p = occupant({ms[0]}, 1, 0, 4);
    p->addAdapterReq(new AdapterReq(string("en0"), string("MPI"), AdapterReq::IP, AdapterReq::SHARED, 1, 0));
    UiListCursor cursor = nullptr;
    auto* pair = node_of(p, 0)->machines().next(cursor);
    auto* usage = new QmAdapterUsage;
    // The usage record ties the adapter to the gathered step on this machine. The adapter of the
    // second machine has no such record, so any mark left on it is the one made before the call.
    pair->attribute->addAdapter(adapters[0], usage);
    // Both adapters start with a mark in slice 1, the slice of the gathered step, to tell clearing
    // apart from marking.
    adapters[1]->markPreemptable(QmAdapterUsage(), 1);
    adapters[0]->markPreemptable(QmAdapterUsage(), 1);
    cmStep* step = c.member == kPlain ? waiting({{1, 1, 1}}) : task_step(1, 1);
    auto cl = call(step, {p}, 0, 1);
    cl->eligible(ms);
    LogCapture log(D_FULLDEBUG);
    run(c.member, step, *cl, 0, ms);
    EXPECT_EQ(adapters[1]->preemptMarks(1), c.old_marks_left);
    // A count of 1 here can arise in two ways. In the blocking row with setting 2 the old mark is
    // cleared and a new one made, 1 + 0; with setting 3 the old one stays and none is added, 0 +
    // 1. The other adapter's count, 0 or 1, tells which happened.
    EXPECT_EQ(adapters[0]->preemptMarks(1), c.gathered_marks + c.old_marks_left);
    EXPECT_EQ(adapters[0]->preemptMarks(0), 0) << "other slices untouched";
    if (c.member == kPlain) {
      // serial was already advanced when the machines were named, hence the minus 1. The text ends
      // in -1, the index of the machine without a gathered step.
      EXPECT_EQ(log.count_containing(id(step) + " calling clearPreempt for en0 on machine am" + std::to_string(serial - 1) +
                                     "-1"),
                1);
    } else if (c.old_marks_left == 0) {
      // The searched text has two spaces before the adapter name and must keep them to match. It
      // appears once per machine, so 2 in total.
      EXPECT_EQ(log.count_containing("calling clearPreempt for  en0 on machine"), 2);
    }
  }
}

TEST_F(GangPreemptTest, GatheredStepsResourcesCountAsFree) {
  std::vector<cmMachine*> ms = machines("res", 1);
  ms[0]->resource_list().append(new QmResource(string("Memory"), 10, 0));
  schedule_by({"Memory"});
  cmStep* p = occupant(ms, 0, 0, 1);
  // The gathered step consumes the whole 10, so the waiting step's 10 fit only when this step is
  // among those counted as gone.
  ms[0]->resource_list().find(string("Memory"))->consume(10, p->id());
  // Gathering this step keeps the list nonempty without giving back any of res0's memory.
  cmStep* q = occupant(machines("resq", 1), 0, 0, 1);  // gathered elsewhere
  cmStep* step = waiting({{1, 1, 1}});
  UiListCursor t = nullptr;
  node_of(step, 0)->tasks().next(t)->addResourceReq(new QmResourceReq(string("Memory"), 10));

  auto without = call(step, {q}, 0, 1);
  without->eligible(ms);
  LogCapture log(D_FULLDEBUG);
  EXPECT_EQ(run(kPlain, step, *without, 0, ms).rc, -2) << "the memory is in use";
  EXPECT_EQ(log.count_containing("called resolveResources NOW on node for machine res0 for step " + id(step) +
                                 ", mpl = 0.  allResolved = -1"),
            1);
  auto with = call(step, {p}, 0, 1);
  with->eligible(ms);
  Result r = run(kPlain, step, *with, 0, ms);
  EXPECT_EQ(r.rc, 0) << "the gathered step's memory counts as free";
  EXPECT_EQ(r.machines, (Names{{"res0"}}));
}

TEST_F(GangPreemptTest, ResourceResolutionsAnswerZeroOrMinusOneOnly) {
  // Every form the placement reads as "0 fits": never above 0, fitting or not.
  std::vector<cmMachine*> ms = machines("rz", 1);
  ms[0]->resource_list().append(new QmResource(string("Memory"), 10, 0));
  QmConfig::this_cluster->resource_list().append(new QmResource(string("Licences"), 2, 0));
  schedule_by({"Memory", "Licences"});
  cmStep* p = occupant(ms, 0, 0, 1);
  ms[0]->resource_list().find(string("Memory"))->consume(4, p->id());
  QmCluster* cluster = QmConfig::this_cluster;
  // The amounts sit on the boundaries. Of 10 units 4 are in use, so 6 is the most that fits as
  // things stand, 10 fits once the running step's 4 are given back, and 11 never fits. In the same
  // way 2 licences fit and 3 do not.
  for (int memory : {0, 6, 10, 11}) {
    for (int licences : {0, 2, 3}) {
      SCOPED_TRACE(std::to_string(memory) + " " + std::to_string(licences));
      cmStep* step = waiting({{1, 1, 1}});
      UiListCursor t = nullptr;
      Task* task = node_of(step, 0)->tasks().next(t);
      task->addResourceReq(new QmResourceReq(string("Memory"), memory));
      task->addResourceReq(new QmResourceReq(string("Licences"), licences));
      Node* node = node_of(step, 0);
      for (int given_back : {0, 1}) {
        // Both the cluster and the machine are reset before each resolution, so that a simulated
        // return of the running step's resources does not carry over into the next round.
        cluster->initResolveResources();
        ms[0]->initResolveResources();
        if (given_back != 0) {
          const int freed = cluster->resolveResources(nullptr, p, ms[0], -1, 2);
          EXPECT_EQ(freed, 0);
        }
        cluster->initializeResourceReqState(node, 0);
        // Resolved without a machine, the answer is checked just for being 0 or -1; the exact
        // expectation is placed on the resolution for the one machine below.
        const int all = cluster->resolveResources(node, QmCluster::NOW, nullptr, 0, 0);
        const int one = cluster->resolveResources(node, QmCluster::NOW, ms[0], 0, 0);
        EXPECT_TRUE(all == 0 || all == -1) << all;
        EXPECT_EQ(one, memory <= (given_back != 0 ? 10 : 6) && licences <= 2 ? 0 : -1);
      }
    }
  }
}

// --- The blocking member -------------------------------------------------------------------------

TEST_F(GangPreemptTest, BlockingMemberTable) {
  // 10 tasks, factor 4, minInstances 10 (remainder 2); candidates in order.
  struct Case {
    const char* what;
    std::vector<int> free;  // per machine: free CPUs of 8 (the rest held by an outside step)
    int licences;           // the cluster's count (0: no resource)
    int rc;
    Tasks tasks;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
  };
  // How 10 tasks split: with 8 free on three machines the blocks go 4, 4, 2. With 6 free the first
  // machine takes the remainder 2 and a full 4 in one visit, and the second takes 4. With two
  // machines of 8, the first pass places 4 and 4, and the second adds the last 2 to the first
  // machine. In the last row the cluster has 5 of a resource of which 10 tasks need one each, so
  // no machine offers a slot.
  const Case cases[] = {
      {"8 free CPUs each: 4, 4 and 2, no remainder block",
       {8, 8, 8},
       0,
       0,
       {{"bl0-0", 4}, {"bl0-1", 4}, {"bl0-2", 2}},
       {"First block assignment of 4 tasks"},
       {"remainder block"}},
      {"6 free: the remainder block and a full block in one visit",
       {6, 8},
       0,
       0,
       {{"bl1-0", 6}, {"bl1-1", 4}},
       {"schedule_preempt_gang_slot_blocking : Assigning remainder block of 2 tasks to machine bl1-0, index = "},
       {}},
      {"a machine of the first pass is looked at again in the second",
       {8, 8},
       0,
       0,
       {{"bl2-0", 6}, {"bl2-1", 4}},
       {"Subsequent block assignment of 2 tasks of Step"},
       {}},
      {"a cluster count below minInstances: no free slots anywhere",
       {8, 8, 8},
       5,
       -2,
       {},
       {"Gang::schedule_preempt_gang_slot_blocking: no free slots on machine bl3-2."},
       {"block assignment"}},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<cmMachine*> ms = machines("bl" + std::to_string(serial++) + "-", static_cast<int>(c.free.size()), 8);
    cmStep* p = occupant({ms[0]}, 1, 0, 1);
    for (size_t i = 0; i < ms.size(); ++i) {
      // The outside step takes the CPUs from free[i] up to 7; for 6 free that is CPUs 6 and 7. CPU
      // 0 of the first machine is held by the gathered step and still counts as free.
      if (c.free[i] < 8) occupant({ms[i]}, 1, c.free[i], 8 - c.free[i]);
    }
    cmStep* step = task_step(10, 4);
    if (c.licences > 0) {
      // The resource is added to the cluster shared by the cases, so its name carries the case's
      // number to stay distinct.
      const std::string name = "Lic" + std::to_string(serial);
      QmConfig::this_cluster->resource_list().append(new QmResource(string(name.c_str()), c.licences, 0));
      schedule_by({name.c_str()});
      UiListCursor t = nullptr;
      node_of(step, 0)->tasks().next(t)->addResourceReq(new QmResourceReq(string(name.c_str()), 1));
    }
    auto cl = call(step, {p}, 0, 10);
    cl->eligible(ms);
    // 9 is no slice of these two-slice machines, so a write by the member is visible: 1 after a
    // success, which is the gathered step's slice, and still 9 after a refusal.
    cl->acc.mpl_id = 9;
    LogCapture log(D_FULLDEBUG | D_NEGOTIATE | D_LOCKING);
    Result r = run(kBlocking, step, *cl, 0, ms, &log);
    EXPECT_EQ(r.rc, c.rc);
    Tasks got;
    for (size_t i = 0; i < r.machines[0].size(); ++i) got.emplace_back(r.machines[0][i], r.tasks[0][i]);
    EXPECT_EQ(got, c.tasks);
    EXPECT_EQ(cl->acc.mpl_id, c.rc == 0 ? 1 : 9) << "the slice on success";
    for (const std::string& line : c.lines) EXPECT_GE(log.count_containing(line), 1) << line;
    for (const std::string& line : c.absent) EXPECT_EQ(log.count_containing(line), 0) << line;
  }
}

TEST_F(GangPreemptTest, BlockingAndPackingChooseTheCpusAtCopyBack) {
  // CPU 0 and 3 held by outside steps, 1 and 2 by the gathered step, 4..7 free.
  for (Member member : {kBlocking, kPacking}) {
    SCOPED_TRACE(member == kBlocking ? "blocking" : "packing");
    std::vector<cmMachine*> ms = machines(member == kBlocking ? "cbb" : "cbp", 1, 8);
    occupant(ms, 0, 0, 1);
    occupant(ms, 0, 3, 1);
    cmStep* p = occupant(ms, 0, 1, 2);
    cmStep* step = task_step(5, member == kBlocking ? 5 : 0);
    auto cl = call(step, {p}, 0, 5);
    cl->eligible(ms);
    LogCapture log(D_FULLDEBUG | D_NEGOTIATE);
    Result r = run(member, step, *cl, 0, ms);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.tasks, (std::vector<std::vector<int>>{{5}}));
    // CPUs 0 and 3 are skipped, leaving 1, 2, 4, 5, 6 and 7 usable; the five lowest serve the five
    // tasks and 7 is left over.
    EXPECT_EQ(r.cpus, (Cpus{{1, 2, 4, 5, 6}}));
    // cnt is the number of CPUs still to be chosen: 4 after CPU 1, 3 after CPU 2 and 2 after CPU
    // 4. CPUs of gathered steps and free ones are taken in one ascending run, not one kind before
    // the other.
    EXPECT_EQ(log.count_containing("Adding cpu 1 which is used by step " + id(p) + " to preempt_acc->run_list_cpu. cnt=4."), 1);
    EXPECT_EQ(log.count_containing("Adding cpu 4 which is free to preempt_acc->run_list_cpu. cnt=2."), 1);
    EXPECT_EQ(log.count_containing("Adding cpu 3"), 0);
    EXPECT_EQ(cl->acc.mpl_id, 0);
  }
}

// --- The packing member --------------------------------------------------------------------------

TEST_F(GangPreemptTest, PackingFillsInCandidateOrderAndVisitsEveryCandidate) {
  std::vector<cmMachine*> ms = machines("pk", 4, 4);
  cmStep* p = occupant({ms[2]}, 0, 0, 2);
  // With one CPU held outside, pk0 could take three tasks. pk2 comes first and takes four, since
  // its gathered step's two CPUs count as free, and pk0 then needs to take just the other two.
  occupant({ms[0]}, 0, 0, 1);  // pk0: 3 usable
  cmStep* step = task_step(6, 0);
  auto cl = call(step, {p}, 0, 6);
  cl->eligible(ms);
  LogCapture log(D_FULLDEBUG | D_NEGOTIATE | D_LOCKING);
  Result r = run(kPacking, step, *cl, 0, ms, &log);
  EXPECT_EQ(r.rc, 0);
  // Candidates: pk2 (the gathered step's), then pk0, pk1, pk3 by index.
  EXPECT_EQ(r.machines, (Names{{"pk2", "pk0"}}));
  EXPECT_EQ(r.tasks, (std::vector<std::vector<int>>{{4, 2}}));
  EXPECT_EQ(log.count_containing("Acquired lock for machine pk1."), 1) << "still locked and looked at";
  EXPECT_EQ(log.count_containing("Acquired lock for machine pk3."), 1);
  EXPECT_EQ(log.count_containing("First assignment of 2 tasks of Step " + id(step) + " to machine pk0 at mpl = 0"), 1);
  EXPECT_EQ(log.count_containing("to machine pk1"), 0);
}

// --- The recursive member ------------------------------------------------------------------------

TEST_F(GangPreemptTest, RecursiveMemberPlacesOnTheNodesOwnMachines) {
  std::vector<cmMachine*> ms = machines("rc", 3);
  cmStep* p = occupant({ms[0], ms[1]}, 1, 0, 4);
  // A preempted step whose node used rc0 and rc2 (two instances on rc2), maxInstances 5.
  cmStep* step = waiting({{1, 5, 1}});
  step->state = Step::PREEMPTED;
  node_of(step, 0)->addMachine(ms[0]);
  node_of(step, 0)->addMachine(ms[2]);
  // The second entry for rc2 stands for a second instance there. The node thus has three entries
  // on two distinct machines, and the placement counts the machines: two are enough, although
  // instances_to_go was set to 5.
  node_of(step, 0)->addMachine(ms[2]);
  auto cl = call(step, {p}, 0, 2);
  cl->eligible(ms);
  cl->acc.mpl_id = 9;
  LogCapture log(D_FULLDEBUG | D_NEGOTIATE | D_LOCKING);
  Result r = run(kByType, step, *cl, 0, ms, &log);
  EXPECT_EQ(r.rc, 0) << "complete at the size of the machine list";
  EXPECT_EQ(r.machines, (Names{{"rc0", "rc2"}}));
  EXPECT_EQ(r.tasks, (std::vector<std::vector<int>>{{1, 1}})) << "blocking type 0: one task each";
  EXPECT_EQ(r.cpus, (Cpus{{0, 0}}));
  EXPECT_EQ(log.count_containing("Preemptable step " + id(p) + " and preempted step " + id(step) + " both use machine rc0"), 1);
  EXPECT_EQ(log.count_containing("both use machine rc1"), 0);
  EXPECT_EQ(log.count_containing("Gang::schedule_preempt_gang_slot_recursive: machines selected = 1"), 1);
  EXPECT_EQ(log.count_containing("Acquired lock for machine rc1."), 1) << "looked at as an available machine";
  EXPECT_EQ(log.count_containing("on machine rc1, node"), 0) << "a machine no node used takes no part";
  EXPECT_EQ(log.count_containing("OK for Step " + id(step) + ", node[0], tasks 2 at mpl=1 on machine rc2"), 1);
  // Unlike the blocking and packing members, this one does not store the slice, so a caller has to
  // set mpl_id itself after a success.
  EXPECT_EQ(cl->acc.mpl_id, 9) << "left to the caller";

  // With a blocking type the task counts are the node's tasks on the machine.
  auto* vars = new StepVars;
  vars->blocking_kind = StepVars::BLOCKING_UNLIMITED;
  step->stepVars(vars);
  // A new Call starts with empty lists. The same node now yields 1 task on rc0 and 2 on rc2, one
  // for each time the machine was added to the node.
  auto c2 = call(step, {p}, 0, 2);
  c2->eligible(ms);
  r = run(kRecursive, step, *c2, 0, ms);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.tasks, (std::vector<std::vector<int>>{{1, 2}}));
}

TEST_F(GangPreemptTest, RecursiveMachineFailingOneNodeIsNotTriedForLaterNodes) {
  std::vector<cmMachine*> ms = machines("rf", 1);
  cmStep* p = occupant(ms, 0, 0, 1);
  occupant(ms, 0, 1, 2);  // two CPUs stay held: 2 usable
  // CPUs 0 and 3 are usable, two in total. Node 0 needs three and fails; node 1 needs one and
  // would fit, but the machine has been given up by then, so the step as a whole is refused.
  cmStep* step = waiting({{1, 1, 3}, {1, 1, 1}});
  step->state = Step::PREEMPTED;
  node_of(step, 0)->addMachine(ms[0]);
  node_of(step, 1)->addMachine(ms[0]);
  auto cl = call(step, {p}, 0, 2);
  cl->eligible(ms);
  LogCapture log(D_FULLDEBUG | D_NEGOTIATE);
  Result r = run(kRecursive, step, *cl, 0, ms);
  EXPECT_EQ(r.rc, -2);
  EXPECT_EQ(log.count_containing("OK for Step"), 0) << "node 1 would fit, but the machine is finished";
  EXPECT_EQ(log.count_containing("initializResourceReqState"), 0);
}

// --- The choice of member ----------------------------------------------------------------------

TEST_F(GangPreemptTest, MemberByStateAndBlocking) {
  // The preempted state outranks the blocking variables: the first row has a factor of 4 and still
  // goes to the recursive member. A factor counts only with the kind BLOCKING_FACTOR, and there it
  // must be above 0 for a member to run.
  struct Case {
    const char* what;
    bool preempted;
    int kind;  // -1: no step variables
    int factor;
    const char* prefix;  // null: no member
  };
  const Case cases[] = {
      {"preempted", true, StepVars::BLOCKING_FACTOR, 4, "Gang::schedule_preempt_gang_slot_recursive:"},
      {"no step variables", false, -1, 0, "Gang::schedule_preempt_gang_slot:"},
      {"unspecified", false, StepVars::BLOCKING_UNSPECIFIED, 4, "Gang::schedule_preempt_gang_slot:"},
      {"unlimited", false, StepVars::BLOCKING_UNLIMITED, 0, "Gang::schedule_preempt_gang_slot_packing:"},
      {"a factor", false, StepVars::BLOCKING_FACTOR, 4, "Gang::schedule_preempt_gang_slot_blocking:"},
      {"factor 0", false, StepVars::BLOCKING_FACTOR, 0, nullptr},
      {"a negative factor", false, StepVars::BLOCKING_FACTOR, -1, nullptr},
  };
  std::vector<cmMachine*> ms = machines("ch", 1);
  cmStep* p = occupant(ms, 0, 0, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cmStep* step = waiting({{1, 1, 1}});
    if (c.preempted) step->state = Step::PREEMPTED;
    // A kind of -1 leaves the step without StepVars, which has to lead to the plain member just as
    // BLOCKING_UNSPECIFIED does.
    if (c.kind >= 0) {
      auto* vars = new StepVars;
      vars->blocking_kind = c.kind;
      vars->blocking_factor = c.factor;
      step->stepVars(vars);
    }
    auto cl = call(step, {p}, 0, 1);
    cl->eligible(ms);
    LogCapture log(D_FULLDEBUG | D_NEGOTIATE | D_LOCKING);
    const int rc = run(kByType, step, *cl, 0, ms).rc;
    if (c.prefix == nullptr) {
      EXPECT_EQ(rc, -2);
      // An empty capture shows that the refusal came from the choice itself; a member that ran
      // would have left its selection trace.
      EXPECT_TRUE(log.lines().empty()) << "no member ran";
    } else {
      // The colon that ends the prefix is needed: the plain member's name begins the names of the
      // other three, and without the colon a line of theirs would match it too.
      EXPECT_EQ(log.count_containing(std::string(c.prefix) + " machines selected = "), 1);
    }
  }
}

}  // namespace
