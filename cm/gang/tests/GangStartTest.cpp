// The gang start path of a placed step, with the order peer as the step's schedd: go_start_job
// assigns the step at the placement's MPL, takes its tasks and machines off its set, sends the
// start order and raises the machines' load; schedule_others picks the placement that succeeded.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "GangVictimsFixture.h"
#include "LogCapture.h"
#include "ClassRec.h"
#include "WindowPoolAdapter.h"
#include "qm/AdapterReq.h"
#include "qm/Node.h"
#include "qm/StepVars.h"
#include "qm/Task.h"

namespace {

class GangStartTest : public GangWorkersTest {
 protected:
  void SetUp() override {
    GangWorkersTest::SetUp();
    central->loadavg_increment = 1.0;
  }

  // A waiting step of the class B: its first node asks for instances machines, each further node
  // for one (the counts are set before the step is entered, which sizes its machine array).
  cmStep* waiting(int instances, int further_nodes = 0, int further_instances = 1) {
    cmStep* s = intake_->new_step(intake_->new_job(++jobs_, "localhost"), "first", Step::IDLE);
    s->stepVars()->job_class = "B";
    UiListCursor c = nullptr;
    Node* node = s->nodes().next(c);
    node->min_instances = node->max_instances = instances;
    for (int i = 0; i < further_nodes; ++i) {
      Node* more = new Node;
      Task* task = new Task;
      task->num_tasks = 1;
      more->addTask(task);
      more->min_instances = more->max_instances = further_instances;
      s->addNode(more);
    }
    intake_->enter(s);
    EXPECT_EQ(s->state, Step::IDLE);
    return s;
  }
  // Places one task of node n on each machine, CPU cpu of each, at the MPL.
  static void placement(Accumulator& acc, int n, const std::vector<cmMachine*>& machines, int cpu, int mpl) {
    for (cmMachine* m : machines) {
      auto* a = new Machine_Allocation;
      a->machine = m;
      a->num_tasks = 1;
      a->max_tasks = 1;
      acc.run_list[n].insert_last(a);
      acc.run_list_cpu[n].insert(cpu);
    }
    acc.mpl_id = mpl;
  }
  // go_start_job as the gang pass calls it: queues, step, server list and set path held.
  void go_start(cmStep* step, Accumulator& acc) {
    UpdateQueuesGuard queues("test");
    StepLockGuard lock(step, StepLockGuard::WRITE, "test");
    central->Gdisjsetpath.p();
    EXPECT_EQ(gang_->go_start_job(step, &acc, 0, static_cast<QmAdapter::_can_service_when>(0)), 0);
    central->Gdisjsetpath.v();
  }
  // Requirement r of the step may use the machines (the vector map the intake made, else a new one).
  void eligible(cmStep* step, int r, const std::vector<cmMachine*>& machines) {
    while (r >= step->vector_map.size()) step->vector_map.insert(nullptr);
    if (step->vector_map[r] == nullptr) step->vector_map[r] = new BitVector(std::max(gang_->NumberOfBits, 64), 0);
    for (cmMachine* m : machines) *step->vector_map[r] += m->index;
  }
  // schedule_others as the gang pass calls it: queues, step, server list and set path held.
  int others(cmStep* step) {
    UiList<Backfill> backfills;
    UpdateQueuesGuard queues("test");
    StepLockGuard lock(step, StepLockGuard::WRITE, "test");
    central->serverpath.p();
    central->Gdisjsetpath.p();
    const int rc = gang_->schedule_others(step, backfills);
    central->Gdisjsetpath.v();
    central->serverpath.v();
    return rc;
  }
  static std::string start_of(cmStep* s) { return std::string("flag 32000003 code 3 \"") + s->id().chars() + "\""; }
  static int at(const Vector<int>& v, int slice) { return slice < v.size() ? v[slice] : 0; }
  static float load_added(cmMachine* m) { return m->adjusted_loadavg - static_cast<float>(m->load_average()); }
};

TEST_F(GangStartTest, AStartedStepFillsItsCellsAtTheMplLowersItsSetAndReachesTheSchedd) {
  Gdisjset* set = set_of({workers_[0], workers_[1], workers_[2]});
  Gdisjset* other = set_of({workers_[3]});
  const int cpus_before = at(set->set_mpl_cpus, 1);
  const int nodes_before = at(set->set_mpl_nodes, 1);
  const int other_before = at(other->set_mpl_cpus, 1);
  ASSERT_GT(cpus_before, 2);

  cmStep* step = waiting(2);
  Accumulator acc(step->nodeTaskTotal());
  placement(acc, 0, {workers_[0], workers_[1]}, 2, 1);
  LogCapture log(D_LOCKING);
  go_start(step, acc);

  EXPECT_EQ(step->mplID(), 1);
  EXPECT_EQ(step->run_machine_count, 2);
  EXPECT_EQ(step->first_machine, workers_[0]);
  EXPECT_EQ(workers_[0]->queryGangMatrixSlot(2, 1), step);
  EXPECT_EQ(workers_[1]->queryGangMatrixSlot(2, 1), step);
  EXPECT_EQ(workers_[0]->queryGangMatrixSlot(2, 0), nullptr);
  EXPECT_EQ(at(set->set_mpl_cpus, 1), cpus_before - 2) << "free CPUs at the MPL lower by the tasks";
  EXPECT_EQ(at(set->set_mpl_nodes, 1), nodes_before - 2);
  EXPECT_EQ(at(other->set_mpl_cpus, 1), other_before);
  EXPECT_EQ(load_added(workers_[0]), 1.0f);
  EXPECT_EQ(load_added(workers_[1]), 1.0f);
  EXPECT_EQ(workers_[2]->loadavg_adjustments, 0);
  // Every machine lock is given back (each taken once around the assignment).
  EXPECT_EQ(log.count_containing("Gang::go_start_job(cmStep*, Accumulator*, long long unsigned int, "
                                 "QmAdapter::_can_service_when): Acquired lock for machine " +
                                 std::string(workers_[0]->name().chars())),
            1);
  ASSERT_TRUE(eventually([&] { return recorded(start_of(step)) == 1; })) << record();
  EXPECT_TRUE(idle());
}

}  // namespace

namespace {

// A machine that a preemption placement lists for both node requirements is locked once around
// the assignment (the lock is not re-entrant: a second request would never return).
TEST_F(GangStartTest, AMachineListedForTwoNodeRequirementsIsLockedOnceAroundTheAssignment) {
  set_of({workers_[0], workers_[1]});
  cmStep* step = waiting(1, 1);
  Accumulator acc(step->nodeTaskTotal());
  ASSERT_GE(acc.max_nodes, 2);
  placement(acc, 0, {workers_[0]}, 0, 1);
  placement(acc, 1, {workers_[0]}, 1, 1);
  LogCapture log(D_LOCKING);
  go_start(step, acc);
  const std::string fn = "Gang::go_start_job(cmStep*, Accumulator*, long long unsigned int, QmAdapter::_can_service_when): ";
  const std::string name = workers_[0]->name().chars();
  EXPECT_EQ(log.count_containing(fn + "Acquired lock for machine " + name), 1);
  EXPECT_EQ(log.count_containing(fn + "Released lock for machine " + name), 1);
  EXPECT_EQ(workers_[0]->queryGangMatrixSlot(0, 1), step);
  EXPECT_EQ(workers_[0]->queryGangMatrixSlot(1, 1), step);
  // The load counts once per node requirement (the initiator count of each).
  EXPECT_EQ(load_added(workers_[0]), 2.0f);
  ASSERT_TRUE(eventually([&] { return recorded(start_of(step)) == 1; })) << record();
  EXPECT_TRUE(idle());
}

// A blocking step's load counts are its allocations' task counts; a step placed by node
// requirements counts the initiators of the requirement on every machine.
TEST_F(GangStartTest, TheLoadCountsAreTheAllocationsTasksOnlyForABlockingStep) {
  struct Row {
    const char* what;
    int kind;
    float first, second;
  } rows[] = {
      {"by nodes", StepVars::BLOCKING_UNSPECIFIED, 1.0f, 1.0f},
      {"blocking", StepVars::BLOCKING_FACTOR, 3.0f, 1.0f},
  };
  set_of({workers_[0], workers_[1], workers_[2], workers_[3]});
  int mpl = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    cmStep* step = waiting(2);
    step->stepVars()->blocking_kind = r.kind;
    step->stepVars()->blocking_factor = 3;
    Accumulator acc(step->nodeTaskTotal());
    placement(acc, 0, {workers_[0], workers_[1]}, 0, mpl++);
    UiListCursor c = nullptr;
    acc.run_list[0].next(c)->num_tasks = 3;
    acc.run_list_cpu[0].clear();
    for (int i = 0; i < 4; ++i) acc.run_list_cpu[0].insert(i);
    const int before0 = workers_[0]->loadavg_adjustments;
    const float load0 = load_added(workers_[0]);
    const float load1 = load_added(workers_[1]);
    go_start(step, acc);
    EXPECT_EQ(workers_[0]->loadavg_adjustments, before0 + 1);
    EXPECT_EQ(load_added(workers_[0]) - load0, r.first);
    EXPECT_EQ(load_added(workers_[1]) - load1, r.second);
    ASSERT_TRUE(eventually([&] { return recorded(start_of(step)) == 1; })) << record();
  }
  EXPECT_TRUE(idle());
}

TEST_F(GangStartTest, AStepWhoseFirstMachineLiesInNoSetStartsWithoutASetUpdate) {
  Gdisjset* set = set_of({workers_[1]});
  const int cpus_before = at(set->set_mpl_cpus, 0);
  cmStep* step = waiting(1);
  Accumulator acc(step->nodeTaskTotal());
  placement(acc, 0, {workers_[0]}, 0, 0);
  go_start(step, acc);
  EXPECT_EQ(at(set->set_mpl_cpus, 0), cpus_before);
  EXPECT_EQ(workers_[0]->queryGangMatrixSlot(0, 0), step);
  ASSERT_TRUE(eventually([&] { return recorded(start_of(step)) == 1; })) << record();
  EXPECT_TRUE(idle());
}

}  // namespace

namespace {

// A step that needs a switch fabric.
class FabricStep : public cmStep {
 public:
  bool requiresFabric() const override { return true; }
};

class GangFabricTest : public GangStartTest {
 protected:
  void TearDown() override {
    QmConfig::this_cluster->switch_fabrics().clear();
    for (cmStep* s : made_) s->rel_ref("test");
    made_.clear();
    GangStartTest::TearDown();
  }
  // A fabric step of the class B that no machine qualifies for.
  cmStep* fabric_step() {
    FabricStep* s = new FabricStep;
    s->get_ref("test");
    made_.push_back(s);
    s->class_rec = class_b();
    Node* node = new Node;
    Task* task = new Task;
    task->num_tasks = 1;
    node->addTask(task);
    s->addNode(node);
    return s;
  }
  ClassRec* class_b() {
    central->classpath.p();
    ClassRec* cls = central->classpath.do_get(const_cast<char*>("B"));
    central->classpath.v();
    return cls;
  }
  std::vector<std::string> attempts(cmStep* step, int looks) {
    UiList<Backfill> backfills;
    LogCapture log(D_NEGOTIATE | D_ALWAYS);
    central->serverpath.p();
    central->Gdisjsetpath.p();
    for (int i = 0; i < looks; ++i) EXPECT_LT(gang_->schedule_others(step, backfills), 0);
    central->Gdisjsetpath.v();
    central->serverpath.v();
    std::vector<std::string> tried;
    lines_ = log.lines();
    for (const std::string& line : log.lines()) {
      if (line.rfind("Attempting fabric number ", 0) == 0) tried.push_back(line.substr(25, 3));
    }
    EXPECT_EQ(log.count_containing(std::string("Gang::schedule_other: Step ") + step->id().chars() + " can't start"), looks);
    return tried;
  }
  int logged(const std::string& part) const {
    int n = 0;
    for (const std::string& line : lines_) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  std::vector<cmStep*> made_;
  std::vector<std::string> lines_;  // the log of the last attempts
};

TEST_F(GangFabricTest, AFabricStepTriesEveryFabricFromTheRotationAndTheNextLookStartsOneFurther) {
  Vector<unsigned long long>& fabrics = QmConfig::this_cluster->switch_fabrics();
  for (unsigned long long f : {100ULL, 101ULL, 102ULL}) fabrics.insert(f);
  gang_->schedule_count = 6;
  cmStep* step = fabric_step();
  EXPECT_EQ(attempts(step, 2), (std::vector<std::string>{"101", "102", "100", "102", "100", "101"}));
  EXPECT_EQ(gang_->schedule_count, 8u);
}

TEST_F(GangFabricTest, AFabricStepOnAClusterWithoutFabricsGetsNoAttemptAndIsNotStarted) {
  cmStep* step = fabric_step();
  const auto state = step->state;
  EXPECT_TRUE(attempts(step, 1).empty());
  EXPECT_EQ(logged(std::string("Step ") + step->id().chars() +
                                 " requires a switch fabric but the cluster lists none"),
            1);
  EXPECT_EQ(step->state, state);
  EXPECT_EQ(step->run_machine_count, 0);
}

}  // namespace

namespace {

// A step of two node requirements placed by schedule_others: started once, and each
// requirement's resources adjusted with that requirement's machines locked.
TEST_F(GangStartTest, APlacedStepOfTwoNodeRequirementsIsStartedAndAdjustedOncePerRequirement) {
  set_of({workers_[0], workers_[1], workers_[2], workers_[3]});
  cmStep* step = waiting(1, 1);
  for (int r = 0; r < 2; ++r) {
    // The vector map the intake made for the step, else a new one.
    if (r >= step->vector_map.size()) step->vector_map.insert(nullptr);
    if (step->vector_map[r] == nullptr) step->vector_map[r] = new BitVector(std::max(gang_->NumberOfBits, 64), 0);
    *step->vector_map[r] += workers_[r]->index;
  }
  step->top_dog = 1;  // a top dog of an earlier pass
  UiList<Backfill> backfills;
  LogCapture log(D_NEGOTIATE | D_LOCKING | D_FULLDEBUG);
  int rc = 0;
  {
    UpdateQueuesGuard queues("test");
    StepLockGuard lock(step, StepLockGuard::WRITE, "test");
    central->serverpath.p();
    central->Gdisjsetpath.p();
    rc = gang_->schedule_others(step, backfills);
    central->Gdisjsetpath.v();
    central->serverpath.v();
  }
  EXPECT_GE(rc, 0);
  EXPECT_EQ(step->top_dog, 0) << "placed as a secondary step";
  EXPECT_EQ(log.count_containing(std::string("Gang::schedule_other: Step ") + step->id().chars() + " can start"), 1);
  const std::string fn = "int Gang::schedule_others(cmStep*, UiList<Backfill>&): ";
  for (int r = 0; r < 2; ++r) {
    const std::string name = workers_[r]->name().chars();
    EXPECT_EQ(log.count_containing(fn + "Acquired lock for machine " + name), 1) << name;
    EXPECT_EQ(log.count_containing(fn + "Released lock for machine " + name), 1) << name;
  }
  EXPECT_EQ(step->run_machine_count, 2);
  ASSERT_TRUE(eventually([&] { return recorded(start_of(step)) == 1; })) << record();
  EXPECT_TRUE(idle());
}

}  // namespace

namespace {

// Two node requirements of two machines each: each requirement's machines are locked together
// around its resource adjustment, and released before the next requirement's are taken.
TEST_F(GangStartTest, EachRequirementsMachinesAreHeldTogetherAroundItsAdjustment) {
  set_of({workers_[0], workers_[1], workers_[2], workers_[3]});
  cmStep* step = waiting(2, 1, 2);
  eligible(step, 0, {workers_[0], workers_[1]});
  eligible(step, 1, {workers_[2], workers_[3]});
  LogCapture log(D_LOCKING);
  EXPECT_GE(others(step), 0);
  const std::string fn = "int Gang::schedule_others(cmStep*, UiList<Backfill>&): ";
  std::vector<std::string> trace;
  for (const std::string& line : log.lines()) {
    for (const char* verb : {"Acquired", "Released"}) {
      const std::string head = fn + verb + " lock for machine ";
      const size_t at = line.find(head);
      if (at != std::string::npos) trace.push_back(std::string(verb) + " " + line.substr(at + head.size(), 2));
    }
  }
  EXPECT_EQ(trace, (std::vector<std::string>{"Acquired g1", "Acquired g2", "Released g1", "Released g2", "Acquired g3",
                                             "Acquired g4", "Released g3", "Released g4"}));
  EXPECT_EQ(step->run_machine_count, 4);
  ASSERT_TRUE(eventually([&] { return recorded(start_of(step)) == 1; })) << record();
  EXPECT_TRUE(idle());
}

// A fabric step as the intake makes it.
Step* fabric_step_alloc() { return new FabricStep; }

// A switch adapter on one fabric only: it serves the step's requirements once a placement tries it
// on that fabric.
class OneFabricAdapter : public WindowPoolAdapter {
 public:
  OneFabricAdapter(int windows, unsigned long long on) : WindowPoolAdapter(windows), on_(on) {}
  int canService(Node& node, UiList<AdapterReq>& requirements, _can_service_when when, QmError** error,
                 int flags) override {
    if (fabric() == on_) return WindowPoolAdapter::canService(node, requirements, when, error, flags);
    if (error != nullptr) *error = nullptr;
    return 0;
  }

 private:
  unsigned long long on_;
};

// Three fabrics, the step's machine reachable on the second one tried: the first attempt fails,
// the second places the step, and no further fabric is tried; the step is started once on that
// placement and its requirement adjusted once (every record is freed: the sanitizer's leak check).
TEST_F(GangStartTest, WhenTheSecondFabricPlacesTheStepOnlyThatPlacementIsStartedAndAdjusted) {
  Vector<unsigned long long>& fabrics = QmConfig::this_cluster->switch_fabrics();
  for (unsigned long long f : {100ULL, 101ULL, 102ULL}) fabrics.insert(f);
  set_of({workers_[0], workers_[1]});
  auto* adapter = new OneFabricAdapter(4, 101);
  adapter->set_adapterName(string("sw0"));
  workers_[0]->append_adapter(adapter);
  Step* (*hook)() = Step::_allocFcn;
  Step::_allocFcn = fabric_step_alloc;
  cmStep* step = waiting(1);
  Step::_allocFcn = hook;
  ASSERT_NE(dynamic_cast<FabricStep*>(step), nullptr);
  step->addAdapterReq(new AdapterReq(string("sw0"), string("MPI"), AdapterReq::US, AdapterReq::SHARED, 1, 0));
  eligible(step, 0, {workers_[0], workers_[1]});
  gang_->schedule_count = 2;  // r = 3: fabric 100 first, then 101
  LogCapture log(D_NEGOTIATE | D_LOCKING);
  const int rc = others(step);
  fabrics.clear();
  EXPECT_GE(rc, 0);
  std::vector<std::string> tried;
  for (const std::string& line : log.lines()) {
    if (line.rfind("Attempting fabric number ", 0) == 0) tried.push_back(line.substr(25, 3));
  }
  EXPECT_EQ(tried, (std::vector<std::string>{"100", "101"}));
  const std::string id = step->id().chars();
  EXPECT_EQ(log.count_containing("Gang::schedule_other: Step " + id + " can start"), 1);
  EXPECT_EQ(log.count_containing("Gang::schedule_other: Step " + id + " can't start"), 0);
  EXPECT_EQ(step->run_machine_count, 1);
  EXPECT_EQ(step->first_machine, workers_[0]);
  const std::string fn = "int Gang::schedule_others(cmStep*, UiList<Backfill>&): Acquired lock for machine ";
  EXPECT_EQ(log.count_containing(fn + "g1"), 1);
  EXPECT_EQ(log.count_containing(fn), 1);
  ASSERT_TRUE(eventually([&] { return recorded(start_of(step)) == 1; })) << record();
  EXPECT_TRUE(idle());
}

// A switch adapter that serves every ask on its own fabric; on any other it serves the first ask
// after the placement moved it there (the machine's resource check) and refuses the time-slice
// search's asks that follow, so that no slice fits on that fabric.
class SlicesOnOneFabricAdapter : public WindowPoolAdapter {
 public:
  SlicesOnOneFabricAdapter(int windows, unsigned long long on) : WindowPoolAdapter(windows), on_(on) {}
  int canService(Node& node, UiList<AdapterReq>& requirements, _can_service_when when, QmError** error,
                 int flags) override {
    if (fabric() != seen_) {
      seen_ = fabric();
      asks_ = 0;
    }
    if (fabric() == on_ || asks_++ == 0) return WindowPoolAdapter::canService(node, requirements, when, error, flags);
    if (error != nullptr) *error = nullptr;
    return 0;
  }

 private:
  unsigned long long on_;
  unsigned long long seen_ = ~0ULL;
  int asks_ = 0;
};

// Two fabrics: on the first no time slice fits (-1 from the slice search), which is an attempt's
// common answer and does not end the rotation; the second fabric places and starts the step.
TEST_F(GangStartTest, ANoSliceFitsAnswerOnOneFabricLeavesTheNextFabricToTry) {
  Vector<unsigned long long>& fabrics = QmConfig::this_cluster->switch_fabrics();
  for (unsigned long long f : {100ULL, 101ULL}) fabrics.insert(f);
  set_of({workers_[0]});
  auto* adapter = new SlicesOnOneFabricAdapter(4, 101);
  adapter->set_adapterName(string("sw0"));
  workers_[0]->append_adapter(adapter);
  Step* (*hook)() = Step::_allocFcn;
  Step::_allocFcn = fabric_step_alloc;
  cmStep* step = waiting(1);
  Step::_allocFcn = hook;
  step->addAdapterReq(new AdapterReq(string("sw0"), string("MPI"), AdapterReq::US, AdapterReq::SHARED, 1, 0));
  eligible(step, 0, {workers_[0]});
  gang_->schedule_count = 1;  // r = 2: fabric 100 first, then 101
  LogCapture log(D_NEGOTIATE | D_FULLDEBUG);
  const int rc = others(step);
  fabrics.clear();
  std::vector<std::string> tried;
  for (const std::string& line : log.lines()) {
    if (line.rfind("Attempting fabric number ", 0) == 0) tried.push_back(line.substr(25, 3));
  }
  EXPECT_EQ(tried, (std::vector<std::string>{"100", "101"}));
  ASSERT_GE(rc, 0);
  const std::string id = step->id().chars();
  EXPECT_EQ(log.count_containing("Gang::schedule_gang_slot: Step " + id + " can not find a mpl to run"), 2)
      << "the first fabric's search and its retry at the best slice";
  EXPECT_EQ(log.count_containing("Gang::schedule_by_nodes:return code after schedule_by_disjset=-1"), 1);
  EXPECT_EQ(log.count_containing("Gang::schedule_other: Step " + id + " can start"), 1);
  EXPECT_EQ(step->run_machine_count, 1);
  EXPECT_EQ(step->first_machine, workers_[0]);
  ASSERT_TRUE(eventually([&] { return recorded(start_of(step)) == 1; })) << record();
  EXPECT_TRUE(idle());
}

}  // namespace

namespace {

// The gang pass's top dog that fits now is started as schedule_others starts a step: "can start",
// the placement's victims, the start order to its schedd, answer 1. Its attempt records and slot
// lists are freed (the sanitizer's leak check).
TEST_F(GangStartTest, ATopDogThatFitsNowIsStartedAtOnce) {
  set_of({workers_[0], workers_[1], workers_[2], workers_[3]});
  struct Row {
    const char* what;
    int instances, kind, factor, machines;
  } rows[] = {
      {"by nodes", 2, StepVars::BLOCKING_UNSPECIFIED, 0, 2},
      {"blocking, two blocks of 2", 4, StepVars::BLOCKING_FACTOR, 2, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    cmStep* step = waiting(r.instances);
    step->stepVars()->blocking_kind = r.kind;
    step->stepVars()->blocking_factor = r.factor;
    eligible(step, 0, {workers_[0], workers_[1]});
    Backfill top(1, gang_->NumberOfBits);
    top.step = step;
    top.class_rec = step->class_rec;
    UiList<Backfill> list;
    LogCapture log(D_NEGOTIATE | D_FULLDEBUG);
    int rc = 0;
    {
      UpdateQueuesGuard queues("test");
      StepLockGuard lock(step, StepLockGuard::WRITE, "test");
      central->serverpath.p();
      central->Gdisjsetpath.p();
      rc = gang_->schedule_top_dog(step, &top, list);
      central->Gdisjsetpath.v();
      central->serverpath.v();
    }
    EXPECT_EQ(rc, 1);
    const std::string id = step->id().chars();
    EXPECT_EQ(step->top_dog, 1);
    int can_start = 0;
    for (const std::string& line : log.lines()) can_start += line.rfind("Step " + id + " can start", 0) == 0 ? 1 : 0;
    EXPECT_EQ(can_start, 1);
    EXPECT_EQ(log.count_containing("Reserve nodes"), 0);
    // The placement's machines go through the ALL rules before the start.
    EXPECT_EQ(log.count_containing("Gang::do_preempt_alls(cmStep*, Accumulator*): disjset_for_cm_step->preempt_all_steps = 0"), 1);
    EXPECT_EQ(step->run_machine_count, r.machines);
    EXPECT_GE(step->mplID(), 0);
    ASSERT_TRUE(eventually([&] { return recorded(start_of(step)) == 1; })) << record();
  }
  EXPECT_TRUE(idle());
}

}  // namespace

namespace {

class GangTopDogFabricTest : public GangFabricTest {
 protected:
  // Calls of schedule_top_dog for the step (which fits nowhere): the fabrics of the attempts in
  // order, each call's "num_fabrics" line before its attempts.
  std::vector<std::string> top_dog_attempts(cmStep* step, int calls, int fabrics) {
    LogCapture log(D_NEGOTIATE | D_ALWAYS);
    for (int i = 0; i < calls; ++i) {
      Backfill top(1, gang_->NumberOfBits);
      top.step = step;
      top.class_rec = step->class_rec;
      UiList<Backfill> list;
      central->serverpath.p();
      central->Gdisjsetpath.p();
      EXPECT_EQ(gang_->schedule_top_dog(step, &top, list), 1);
      central->Gdisjsetpath.v();
      central->serverpath.v();
      EXPECT_EQ(top.delay_time, 0);
    }
    lines_ = log.lines();
    std::vector<std::string> tried;
    const std::string count_line = "schedule_top_dog: num_fabrics = " + std::to_string(fabrics) + ".";
    for (const std::string& line : lines_) {
      if (line.rfind(count_line, 0) == 0) tried.push_back("#");
      if (line.rfind("Attempting fabric number ", 0) == 0) tried.push_back(line.substr(25, line.find('\n') - 25));
    }
    return tried;
  }
};

// Three fabrics: each call raises the rotation counter first, so consecutive calls start their
// attempts at consecutive fabric indexes, modulo 3.
TEST_F(GangTopDogFabricTest, ConsecutiveCallsStartAtConsecutiveFabrics) {
  Vector<unsigned long long>& fabrics = QmConfig::this_cluster->switch_fabrics();
  for (unsigned long long f : {100ULL, 101ULL, 102ULL}) fabrics.insert(f);
  gang_->schedule_count = 6;
  cmStep* step = fabric_step();
  EXPECT_EQ(top_dog_attempts(step, 3, 3), (std::vector<std::string>{"#", "101", "102", "100", "#", "102", "100", "101",
                                                                     "#", "100", "101", "102"}));
  EXPECT_EQ(gang_->schedule_count, 9u);
  EXPECT_EQ(step->top_dog, 1);
}

// A step that needs no fabric makes one attempt: with the first fabric's id on a cluster with
// fabrics, with 0 on one without, whatever the rotation counter. A step that needs one on a
// cluster without fabrics gets no attempt, reserves nothing and answers 1.
TEST_F(GangTopDogFabricTest, TheAttemptsFollowTheStepsNeedOfAFabric) {
  struct Row {
    const char* what;
    bool needs_fabric;
    std::vector<unsigned long long> fabrics;
    std::vector<std::string> tried;
    int no_fabric_lines;
  } rows[] = {
      {"no fabric needed, three listed", false, {100, 101, 102}, {"#", "100"}, 0},
      {"no fabric needed, none listed", false, {}, {"#", "0"}, 0},
      {"a fabric needed, none listed", true, {}, {"#"}, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Vector<unsigned long long>& fabrics = QmConfig::this_cluster->switch_fabrics();
    fabrics.clear();
    for (unsigned long long f : r.fabrics) fabrics.insert(f);
    cmStep* step = r.needs_fabric ? fabric_step() : waiting(1);
    gang_->schedule_count = 4;
    EXPECT_EQ(top_dog_attempts(step, 1, static_cast<int>(r.fabrics.size())), r.tried);
    EXPECT_EQ(gang_->schedule_count, 5u);
    EXPECT_EQ(logged(std::string("Gang::schedule_top_dog: Step ") + step->id().chars() +
                     " requires a switch fabric but the cluster lists none"),
              r.no_fabric_lines);
    EXPECT_EQ(logged("Reserve nodes"), 0);
    EXPECT_EQ(step->run_machine_count, 0);
  }
}

}  // namespace
