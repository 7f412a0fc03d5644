// The preemption tracker's requirement phases and machine locks over one placed step.
#include "PreemptResourcesTracker.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "ChargingFixture.h"
#include "LogCapture.h"
#include "JobStartPreemptCollection.h"
#include "cmMcmManager.h"
#include "qm/Adapter.h"
#include "qm/AdapterUsage.h"
#include "qm/Cluster.h"
#include "qm/CpuUsage.h"
#include "qm/DebugFlags.h"
#include "qm/Resource.h"
#include "qm/ResourceReq.h"
#include "qm/StepVars.h"

namespace {

using Tracker = PreemptResourcesTracker;

// Shared base of the fixtures here. Machines, placed steps and the user, group, class and schedd
// records come from ChargingTest; this class adds the two builders that decide whether the tracker
// sees a requirement and a matching resource.
class PreemptResourcesTrackerTest : public ChargingTest {
 protected:
  // REQ_SATISFIED is what makes the tracker count the requirement;
  // ARequirementTheClusterDoesNotScheduleByIsLeftOut builds one without it and expects it to be
  // skipped. The raw pointer is meant to go straight into addResourceReq, as all callers do.
  static QmResourceReq* satisfied(const char* name, long long amount) {
    QmResourceReq* requirement = new QmResourceReq(string(name), amount);
    requirement->setStates(QmResourceReq::REQ_SATISFIED);
    return requirement;
  }
  // The returned pointer is the object in the machine's own list, so a test can read its usage()
  // after the tracker has run. Calling this twice with one name appends a second entry, since
  // nothing checks for an existing one.
  static QmResource* resource_of(cmMachine* m, const char* name) {
    QmResource* resource = new QmResource(string(name), 100, 0);
    m->resource_list().append(resource);
    return resource;
  }
};

// Pins the numeric values as well as the names: 0 to 3 are the four methods, and a number on
// either side of that range (-1, 7) gives UNDEFINED. The starting records further down rely on 1
// being TERMINATE.
TEST_F(PreemptResourcesTrackerTest, MethodNames) {
  const char* names[] = {"SUSPEND", "TERMINATE", "ASSIGN_STEP", "ASSIGN_SUSPENDED_STEP", "UNDEFINED", "UNDEFINED"};
  const int methods[] = {0, 1, 2, 3, 7, -1};
  for (int i = 0; i < 6; ++i) EXPECT_STREQ(Tracker::toString(methods[i]), names[i]) << methods[i];
}

// One step of 4 tasks on two machines: 2 tasks per instance, one instance on each machine. Node
// requirement "Licenses" 5 (only node1 has the resource), task requirement "Memory" 10 per task
// (node2 has it; node1 falls back to the cluster's).
TEST_F(PreemptResourcesTrackerTest, RequirementsOfOneStepOfFourTasksOnTwoMachines) {
  cmMachine* m1 = machine("node1");
  cmMachine* m2 = machine("node2");
  QmResource* licenses = resource_of(m1, "Licenses");
  QmResource* memory = resource_of(m2, "Memory");
  QmResourceList& cluster = QmConfig::this_cluster->resource_list();
  // The cluster's resource list is reached through a static pointer and outlives the test, so the
  // test insists on finding it empty and clears it at the end. A leftover Memory entry would
  // compete with the floating one read below.
  ASSERT_EQ(cluster.count(), 0);
  QmResource* floating = new QmResource(string("Memory"), 1000, 0);
  cluster.append(floating);

  struct Case {
    Tracker::_backfill_preempt_method method;
    int steps;                    // the user's, group's and class's steps_running and the schedd's
    unsigned long long licenses;  // node1's Licenses requirement
    unsigned long long memory;    // node2's and the cluster's Memory requirements
    const char* decision;         // the functor's verdict on Licenses
  };
  // TERMINATE and ASSIGN_STEP move any resource, the two others just preemptable ones. Licenses
  // has no type set here and is reported as not preemptable, so it stays 0 under SUSPEND and
  // ASSIGN_SUSPENDED_STEP. Otherwise node1 takes 5 once for its instance, and Memory takes 10 x 2
  // tasks = 20 on node2 and another 20 on the cluster's entry, which stands in for node1.
  const Case cases[] = {
      {Tracker::SUSPEND, 1, 0, 0, "must_change=No, Licenses is NOT preemptable, increaseRequirementsOnResources will NOT"},
      {Tracker::TERMINATE, 1, 5, 20, "must_change=Yes, Licenses is NOT preemptable, increaseRequirementsOnResources(5)"},
      {Tracker::ASSIGN_STEP, 0, 5, 20, "must_change=Yes, Licenses is NOT preemptable, increaseRequirementsOnResources(5)"},
      {Tracker::ASSIGN_SUSPENDED_STEP, 0, 0, 0, "will NOT be called"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Tracker::toString(c.method));
    cmStep* step = placed_step(1, Step::RUNNING, 2, {{{m1, 1}, {m2, 1}}});
    // NOT_SHARED is what makes the step count in exclusive_use of its machines, expected as 1
    // below.
    step->sharing = Step::NOT_SHARED;
    UiListCursor node_cursor = nullptr;
    Node* node = step->nodes().next(node_cursor);
    node->addResourceReq(satisfied("Licenses", 5));
    UiListCursor task_cursor = nullptr;
    node->tasks().next(task_cursor)->addResourceReq(satisfied("Memory", 10));
    // Leftovers of an earlier step are reset first.
    user_->steps_running.requirement = 9;
    class_->nodes.requirement = 9;
    licenses->usage().requirement = 9;
    floating->usage().requirement = 9;

    LogCapture log(D_FULLDEBUG | D_RESOURCE);
    // The phases have a fixed order under the machine locks: initialize zeroes the requirement of
    // each record the step touches, increase then adds the step's share. Without the reset, the 9
    // planted on Licenses would still be there under SUSPEND, where 0 is expected.
    Tracker::lockMachinesOf(step);
    Tracker::initializeRequirementsOnResources(step, c.method);
    Tracker::increaseRequirementsOnResourcesBy(step, c.method);
    Tracker::unlockMachinesOf(step);

    for (auto* record : {&user_->steps_running, &group_->steps_running, &class_->steps_running}) {
      EXPECT_EQ(record->requirement, c.steps);
    }
    // The user's record within the class counts the step under all four methods, unlike the user,
    // group and class records above, which leave it out when a step is being assigned.
    EXPECT_EQ(uclass_->steps_running.requirement, 1);
    for (auto* tasks : {&user_->cur_total_tasks, &group_->cur_total_tasks, &uclass_->cur_total_tasks,
                        &class_->cur_total_tasks}) {
      EXPECT_EQ(tasks->requirement, 4);
    }
    // Nodes and initiators of the class are reset but get no share from the step: the planted 9 on
    // nodes must end as 0, not as 9 or more.
    EXPECT_EQ(class_->nodes.requirement, 0);
    EXPECT_EQ(class_->initiators.requirement, 0);
    EXPECT_EQ(schedd_->steps_scheduled.requirement, c.steps);
    for (cmMachine* m : {m1, m2}) {
      EXPECT_EQ(m->steps_running.requirement, 1) << m->name().chars();
      EXPECT_EQ(m->tasks_running.requirement, 2) << m->name().chars();
      EXPECT_EQ(m->exclusive_use.requirement, 1) << m->name().chars();
      // The phases leave cur_runclass_rec pointing at the machine's record for the step's class,
      // and its count goes up by tasks (2 per machine), not by steps. The assertion guards the
      // dereference that follows.
      ASSERT_NE(m->cur_runclass_rec, nullptr);
      EXPECT_EQ(m->cur_runclass_rec->count.requirement, 2) << m->name().chars();
    }
    EXPECT_EQ(licenses->usage().requirement, c.licenses);
    EXPECT_EQ(memory->usage().requirement, c.memory);
    EXPECT_EQ(floating->usage().requirement, c.memory);
    EXPECT_EQ(log.count_containing("Checking existence of Licenses resource on node1"), 1);
    EXPECT_EQ(log.count_containing("Licenses resource does not exist on node2"), 1);
    EXPECT_EQ(log.count_containing(c.decision), 1);
  }
  cluster.clear();
}

TEST_F(PreemptResourcesTrackerTest, ARequirementTheClusterDoesNotScheduleByIsLeftOut) {
  cmMachine* m1 = machine("node1");
  QmResource* licenses = resource_of(m1, "Licenses");
  cmStep* step = placed_step(1, Step::RUNNING, 1, {{{m1, 1}}});
  UiListCursor cursor = nullptr;
  // No state is set on this requirement, in contrast to satisfied(). That alone keeps it out:
  // TERMINATE would otherwise put 5 on Licenses, as in the test above.
  step->nodes().next(cursor)->addResourceReq(new QmResourceReq(string("Licenses"), 5));
  LogCapture log(D_FULLDEBUG | D_RESOURCE);
  Tracker::initializeRequirementsOnResources(step, Tracker::TERMINATE);
  Tracker::increaseRequirementsOnResourcesBy(step, Tracker::TERMINATE);
  EXPECT_EQ(licenses->usage().requirement, 0u);
  EXPECT_EQ(log.count_containing("Not scheduling by Licenses"), 1);
}

// A machine that serves two nodes of the step is locked once (the lock is not recursive: a second
// take would never return), in walking order, and released once.
TEST_F(PreemptResourcesTrackerTest, AMachineServingTwoNodesIsLockedOnce) {
  cmMachine* m1 = machine("node1");
  cmMachine* m2 = machine("node2");
  cmStep* step = placed_step(1, Step::RUNNING, 1, {{{m1, 1}}, {{m2, 1}, {m1, 1}}});
  LogCapture log(D_LOCKING);
  Tracker::lockMachinesOf(step);
  Tracker::unlockMachinesOf(step);
  std::vector<std::string> taken;
  // The step has three machine usages but two distinct machines, so two "Got" lines are expected;
  // a third would mean that node1 was taken once per node.
  for (const std::string& line : log.lines()) {
    if (line.find("Got cm_machine write lock") != std::string::npos) taken.push_back(line);
  }
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_EQ(log.count_containing("Releasing lock on cm_machine"), 2);
  // Both are free again.
  m1->machine_lock.p();
  // p() takes the lock and v() gives it back. If unlockMachinesOf had left it held, p() would
  // block, so a missed release shows up as a hang of the test rather than as a failed expectation.
  m1->machine_lock.v();
  m2->machine_lock.p();
  m2->machine_lock.v();
  // The tracker walks each usage: node1 counts for both nodes.
  Tracker::initializeRequirementsOnResources(step, Tracker::TERMINATE);
  Tracker::increaseRequirementsOnResourcesBy(step, Tracker::TERMINATE);
  EXPECT_EQ(m1->steps_running.requirement, 2);
  EXPECT_EQ(m2->steps_running.requirement, 1);
}

// --- The books of one step over two spaces ------------------------------------------------------

// One counter's (real, space 0, space 1, requirement).
struct Quad {
  // real is the charged amount, v0 and v1 are what getVirtual reports for the two spaces, and
  // requirement is the scratch value of the last phases. Signed fields matter, because a
  // requirement can go below zero when victims free more than the starting step needs.
  long long real, v0, v1, requirement;
  bool operator==(const Quad&) const = default;
};
// gtest uses this operator to print a Quad when an expectation fails, also inside the maps that
// books() returns.
std::ostream& operator<<(std::ostream& out, const Quad& q) {
  return out << "(" << q.real << "," << q.v0 << "," << q.v1 << "," << q.requirement << ")";
}
Quad quad(const ResourceAmount<int>& a) { return {a.amount, a.getVirtual(0), a.getVirtual(1), a.requirement}; }
// Resource amounts are unsigned, so a negative requirement is stored wrapped round. The casts turn
// it back into a signed number: a surplus of 20 reads as -20 and not as a huge value.
Quad quad(QmResource* r) {
  QmResource::Amount& a = r->usage();
  return {static_cast<long long>(a.amount), static_cast<long long>(a.getVirtual(0)),
          static_cast<long long>(a.getVirtual(1)), static_cast<long long>(a.requirement)};
}

// Two machines, node1 and node2, each with the preemptable "Licenses" and the plain "Memory"; the
// adapter en0 on node1. The step's first node runs on node1, its second on node1 and node2, with
// `tasks` tasks per instance; every node asks for Licenses 3 (node level) and Memory 10 per task;
// each usage on node1 uses en0, the first one exclusively.
class TrackerBooksTest : public PreemptResourcesTrackerTest {
 protected:
  void SetUp() override {
    PreemptResourcesTrackerTest::SetUp();
    m1_ = machine("node1");
    m2_ = machine("node2");
    for (cmMachine* m : {m1_, m2_}) {
      // Only Licenses gets the preemptable type, so the two resources tell the methods apart:
      // SUSPEND moves Licenses and leaves Memory alone, TERMINATE moves both.
      resource_of(m, "Licenses")->set_resource_type(QmResource::PREEMPTABLE);
      resource_of(m, "Memory");
    }
    adapter_ = new QmAdapter();
    adapter_->set_adapterName(string("en0"));
    m1_->append_adapter(adapter_);
    spaces(2, 0, 0);
  }

  // These are static members shared by all ResourceAmount arithmetic, so a value set here stays in
  // force until the next call; SetUp puts back (2, 0, 0) for each test. An apply reaches the
  // spaces from current to last: (2, 0, 0) changes space 0 alone, (2, 0, 1) changes both.
  static void spaces(int number, int current, int last) {
    ResourceAmountTime::numberVirtualSpaces = number;
    ResourceAmountTime::currentVirtualSpace = current;
    ResourceAmountTime::lastInterferingVirtualSpace = last;
  }
  // Only this configuration's keywords hold from now on (the cm object stays).
  void keywords(const std::string& text) {
    files = std::make_unique<qm_config_test::ConfigFiles>(text, "");
    std::string problem;
    // A failed ASSERT returns from this helper only. The calling test carries on with its next
    // statement, although it is already marked as failed.
    ASSERT_TRUE(files->install(&problem)) << problem;
  }

  static QmResource* resource(cmMachine* m, const char* name) { return m->resource_list().find(string(name)); }

  // An empty uses means the default layout of three usages: node1 for the first node, node1 and
  // node2 for the second. Passing {{{m2_, 1}}} gives a single usage that leaves the adapter out.
  // The number becomes the step's id, so 1 appears as ".1" in the log.
  cmStep* two_node_step(int number, int tasks = 2, long long licenses = 3, long long memory = 10,
                        const std::vector<std::vector<Use>>& uses = {}) {
    std::vector<std::vector<Use>> nodes = uses;
    if (nodes.empty()) nodes = {{{m1_, 1}}, {{m1_, 1}, {m2_, 1}}};
    cmStep* step = placed_step(number, Step::RUNNING, tasks, nodes);
    step->sharing = Step::NOT_SHARED;
    // The flag lives outside the node loop, so it is used up by the first usage on node1 in the
    // whole step. The default layout therefore gives en0 two uses of which one is exclusive.
    bool exclusive = true;
    UiListCursor node_cursor = nullptr;
    for (Node* node = step->nodes().next(node_cursor); node != nullptr; node = step->nodes().next(node_cursor)) {
      node->addResourceReq(satisfied("Licenses", licenses));
      UiListCursor task_cursor = nullptr;
      node->tasks().next(task_cursor)->addResourceReq(satisfied("Memory", memory));
      UiListCursor cursor = nullptr;
      for (auto* use = node->machines().next(cursor); use != nullptr; use = node->machines().next(cursor)) {
        if (use->object != m1_) continue;
        QmAdapterUsage* usage = new QmAdapterUsage();
        usage->exclusive = exclusive ? 1 : 0;
        exclusive = false;
        use->attribute->addAdapter(adapter_, usage);
      }
    }
    return step;
  }

  // Every counter the tracker moves for the fixture's steps.
  std::map<std::string, Quad> books() {
    // All counters go into one map so that a single comparison covers the lot, including those a
    // test did not expect to move. A new counter moved by the tracker should be added here, or the
    // round-trip tests won't notice it.
    std::map<std::string, Quad> out;
    out["user.steps"] = quad(user_->steps_running);
    out["user.tasks"] = quad(user_->cur_total_tasks);
    out["group.steps"] = quad(group_->steps_running);
    out["group.tasks"] = quad(group_->cur_total_tasks);
    out["uclass.steps"] = quad(uclass_->steps_running);
    out["uclass.tasks"] = quad(uclass_->cur_total_tasks);
    out["class.steps"] = quad(class_->steps_running);
    out["class.tasks"] = quad(class_->cur_total_tasks);
    out["class.nodes"] = quad(class_->nodes);
    out["class.initiators"] = quad(class_->initiators);
    out["schedd.steps"] = quad(schedd_->steps_scheduled);
    for (cmMachine* m : {m1_, m2_}) {
      const std::string name = m->name().chars();
      out[name + ".steps"] = quad(m->steps_running);
      out[name + ".tasks"] = quad(m->tasks_running);
      out[name + ".exclusive"] = quad(m->exclusive_use);
      // The run-class record may not exist before the first reset for a step of this class. Its
      // key is then left out, so maps taken before and after that reset differ by a key even when
      // no amount has changed.
      RunClassRec* run_class = m->runclasspath.find(const_cast<char*>(class_->className()));
      if (run_class != nullptr) out[name + ".runclass"] = quad(run_class->count);
      out[name + ".Licenses"] = quad(resource(m, "Licenses"));
      out[name + ".Memory"] = quad(resource(m, "Memory"));
      // This is a plain count without virtual spaces or a requirement, so it fills the first field
      // and leaves zeros in the others.
      out[name + ".vpsc"] = {m->virtuallyPreemptedStepCount, 0, 0, 0};
    }
    out["en0.uses"] = quad(adapter_->use_count);
    out["en0.exclusive"] = quad(adapter_->exclusive_count);
    return out;
  }
  // The books without the scratch requirements.
  std::map<std::string, Quad> amounts() {
    std::map<std::string, Quad> out = books();
    // The requirement keeps the result of the last computation even after an increase and its
    // decrease have cancelled out, for instance the -20 left in the two-victims test. It is
    // blanked so that comparisons before and after look at amounts alone.
    for (auto& [name, q] : out) q.requirement = 0;
    return out;
  }

  // The step charged for real over both spaces.
  void charge(cmStep* step) {
    // With last set to 1 the real charge shows in both spaces. Going back to (2, 0, 0) afterwards
    // matters: a later apply would otherwise change space 1 too, and the tests could not tell the
    // spaces apart.
    spaces(2, 0, 1);
    // Decrease and increase speak of what is available, not of what is used. Decreasing by the
    // step raises the used amounts, for example user.steps from 0 to 1, and increasing lowers them
    // again.
    Tracker::decreaseRealResourcesBy(step, Tracker::TERMINATE);
    spaces(2, 0, 0);
  }

  cmMachine* m1_ = nullptr;
  cmMachine* m2_ = nullptr;
  QmAdapter* adapter_ = nullptr;
};

TEST_F(TrackerBooksTest, TheRealChargeOfATerminatedStepReachesEveryCounterOnceAndBothSpaces) {
  cmStep* step = two_node_step(1);
  LogCapture log(D_FULLDEBUG);
  charge(step);
  EXPECT_EQ(log.count_containing("BF PR: VR -R(.1 by TERMINATE)"), 1);
  std::map<std::string, Quad> b = books();
  // Six tasks: two on node1 for each node, two on node2.
  const std::map<std::string, Quad> expected = {
      {"user.steps", {1, 1, 1, 1}},       {"user.tasks", {6, 6, 6, 6}},      {"uclass.steps", {1, 1, 1, 1}},
      {"class.steps", {1, 1, 1, 1}},      {"schedd.steps", {1, 1, 1, 1}},    {"node1.steps", {2, 2, 2, 2}},
      {"node1.tasks", {4, 4, 4, 4}},      {"node1.exclusive", {1, 1, 1, 1}}, {"node1.runclass", {4, 4, 4, 4}},
      {"node2.steps", {1, 1, 1, 1}},      {"node2.tasks", {2, 2, 2, 2}},     {"node1.Licenses", {6, 6, 6, 6}},
      {"node1.Memory", {40, 40, 40, 40}}, {"node2.Licenses", {3, 3, 3, 3}},  {"node2.Memory", {20, 20, 20, 20}},
      {"en0.uses", {2, 2, 2, 2}},         {"en0.exclusive", {1, 1, 1, 1}},
  };
  // The figures follow from three usages of 2 tasks. Licenses is per usage: 3 x 2 on node1, 3 on
  // node2. Memory is per task: 10 x 2 x 2 = 40 on node1 and 20 on node2. User and class count the
  // step once, whereas steps_running counts usages, hence 2 on node1. exclusive_use stays at 1 on
  // node1 despite its two usages.
  for (const auto& [name, q] : expected) EXPECT_EQ(b[name], q) << name;
  EXPECT_EQ(step->requirements_consumed, 1);
  // The mark belongs to ASSIGN_STEP; a real charge by TERMINATE must not set it.
  EXPECT_FALSE(m1_->has_flag(cmMachine::STEP_ASSIGNED));
}

// The step charged for real, then freed in space 0 by each method: the requirement of a counter
// is what leaves space 0; space 1 keeps the real amount.
TEST_F(TrackerBooksTest, EachMethodFreesItsShareInSpaceZeroOnly) {
  struct Row {
    Tracker::_backfill_preempt_method method;
    const char* keywords;
    int steps;             // user, group, class and schedd steps
    long long memory;      // node1's Memory: moves only when every resource does
    int adapter;           // en0's uses
  };
  // Licenses is preemptable here and is freed by all the methods, so it has no column. NO_ADAPTER
  // keeps en0 out of a SUSPEND but not out of a TERMINATE. The halves used below come from the
  // layout: node2 has one of the three usages and node1 two, and one of en0's two uses is
  // exclusive.
  const Row rows[] = {
      {Tracker::SUSPEND, "", 1, 0, 2},
      {Tracker::SUSPEND, "PREEMPTION_SUPPORT = NO_ADAPTER\n", 1, 0, 0},
      {Tracker::TERMINATE, "PREEMPTION_SUPPORT = NO_ADAPTER\n", 1, 40, 2},
      {Tracker::ASSIGN_STEP, "", 0, 40, 2},
      {Tracker::ASSIGN_SUSPENDED_STEP, "", 0, 0, 2},
  };
  int number = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(Tracker::toString(row.method)) + " " + row.keywords);
    keywords(row.keywords);
    cmStep* step = two_node_step(number++);
    charge(step);
    // Real charges pile up from row to row, because nothing here takes them back. Expectations are
    // therefore built on this snapshot: in the second row user.steps is 2 for real, so freeing 1
    // must give (2, 1, 2, 1).
    std::map<std::string, Quad> before = books();
    LogCapture log(D_NEGOTIATE);
    Tracker::increaseVirtualResourcesBy(step, row.method);
    EXPECT_EQ(log.count_containing("BF PR: VR +V0(" + std::string(step->id().chars()) + " by " +
                                   Tracker::toString(row.method) + ")"),
              1);
    std::map<std::string, Quad> after = books();
    const std::map<std::string, long long> freed = {
        {"user.steps", row.steps},  {"group.steps", row.steps},  {"class.steps", row.steps},
        {"schedd.steps", row.steps}, {"uclass.steps", 1},         {"user.tasks", 6},
        {"uclass.tasks", 6},        {"node1.steps", 2},          {"node1.tasks", 4},
        {"node1.exclusive", 1},     {"node2.steps", 1},          {"node1.Licenses", 6},
        {"node2.Licenses", 3},      {"node1.Memory", row.memory}, {"node2.Memory", row.memory / 2},
        {"en0.uses", row.adapter},  {"en0.exclusive", row.adapter / 2},
    };
    for (const auto& [name, amount] : freed) {
      const Quad& was = before[name];
      EXPECT_EQ(after[name], (Quad{was.real, was.real - amount, was.real, amount})) << name;
    }
    // Once per machine usage: node1 serves both nodes.
    EXPECT_EQ(m1_->virtuallyPreemptedStepCount - before["node1.vpsc"].real, 2);
    EXPECT_EQ(m2_->virtuallyPreemptedStepCount - before["node2.vpsc"].real, 1);
    // Takes back in space 0 what this row freed, so that the next row again starts with its
    // virtual amounts equal to the real ones.
    Tracker::decreaseVirtualResourcesBy(step, row.method);
  }
}

TEST_F(TrackerBooksTest, AssigningAStepTakesNoRunningStepButAllResourcesAndMarksItsMachines) {
  cmStep* step = two_node_step(1);
  step->state = Step::IDLE;
  // These two phases compute requirements alone; no amount moves until the real decrease further
  // down.
  Tracker::initializeRequirementsOnResources(step, Tracker::ASSIGN_STEP);
  Tracker::increaseRequirementsOnResourcesBy(step, Tracker::ASSIGN_STEP);
  for (auto* steps : {&user_->steps_running, &group_->steps_running, &class_->steps_running, &schedd_->steps_scheduled}) {
    EXPECT_EQ(steps->requirement, 0);
  }
  EXPECT_EQ(uclass_->steps_running.requirement, 1);
  EXPECT_EQ(resource(m1_, "Memory")->usage().requirement, 40u);
  EXPECT_EQ(resource(m1_, "Licenses")->usage().requirement, 6u);

  // This call does its own reset before it computes. Node2's Memory ends at 20, not at the 40 that
  // adding to the requirements left by the two phases above would give.
  Tracker::decreaseRealResourcesBy(step, Tracker::ASSIGN_STEP);
  EXPECT_EQ(user_->steps_running.amount, 0);
  EXPECT_EQ(uclass_->steps_running.amount, 1);
  EXPECT_EQ(schedd_->steps_scheduled.amount, 0);
  EXPECT_EQ(resource(m2_, "Memory")->used(0), 20u);
  for (cmMachine* m : {m1_, m2_}) EXPECT_TRUE(m->has_flag(cmMachine::STEP_ASSIGNED)) << m->name().chars();
  // The job start order carries the machines of the step's machine list.
  ASSERT_EQ(step->run_machine_count, 2);
  // The step has three usages but two entries here: node1 serves both nodes and is listed once, in
  // first place.
  EXPECT_EQ(step->run_mach[0], m1_);
  EXPECT_EQ(step->run_mach[1], m2_);
  EXPECT_EQ(step->first_machine, m1_);
}

TEST_F(TrackerBooksTest, WithOneSpaceAnApplyTouchesOnlySpaceZeroAndARealChargeOnlyTheRealAmounts) {
  spaces(1, 0, 0);
  cmStep* step = two_node_step(1);
  Tracker::decreaseRealResourcesBy(step, Tracker::TERMINATE);
  // deltas is read directly instead of through getVirtual, to show which space's slot was written.
  // With a single space the real charge leaves both slots at 0; the virtual increase then writes
  // -1 for the one step into slot 0, and slot 1 stays untouched.
  for (const ResourceAmount<int>* a : {&user_->steps_running, &m1_->tasks_running, &adapter_->use_count}) {
    EXPECT_EQ(a->deltas[0], 0);
    EXPECT_EQ(a->deltas[1], 0);
  }
  Tracker::increaseVirtualResourcesBy(step, Tracker::TERMINATE);
  EXPECT_EQ(user_->steps_running.deltas[0], -1);
  EXPECT_EQ(user_->steps_running.deltas[1], 0);
  EXPECT_EQ(m1_->tasks_running.deltas[1], 0);
  EXPECT_EQ(resource(m1_, "Memory")->usage().deltas[1], 0u);
}

TEST_F(TrackerBooksTest, InSpaceOneTheVirtuallyPreemptedCountsStay) {
  cmStep* step = two_node_step(1);
  charge(step);
  spaces(2, 1, 1);
  Tracker::increaseVirtualResourcesBy(step, Tracker::SUSPEND);
  // The virtually preempted count follows applies to space 0 only. The same SUSPEND with space 0
  // as the current one adds 2 on node1, one per usage; here it adds nothing, although the step's
  // share does leave space 1.
  EXPECT_EQ(m1_->virtuallyPreemptedStepCount, 0);
  EXPECT_EQ(user_->steps_running.getVirtual(0), 1);
  EXPECT_EQ(user_->steps_running.getVirtual(1), 0);
}

// A task-level amount from a peer's record times the tasks does not wrap; a negative task count
// takes nothing.
TEST_F(TrackerBooksTest, ATaskLevelShareSaturatesAndANegativeTaskCountCountsZero) {
  // LLONG_MAX / 2 + 1 is 2^62, and times 2 tasks it makes 2^63, exactly one more than LLONG_MAX.
  // It is the smallest per-task amount that overflows with two tasks, and the share must stop at
  // LLONG_MAX.
  cmStep* big = two_node_step(1, 2, 0, LLONG_MAX / 2 + 1, {{{m2_, 1}}});
  Tracker::initializeRequirementsOnResources(big, Tracker::TERMINATE);
  Tracker::increaseRequirementsOnResourcesBy(big, Tracker::TERMINATE);
  EXPECT_EQ(resource(m2_, "Memory")->usage().requirement, static_cast<unsigned long long>(LLONG_MAX));
  // Here -3 x 10 would be -30, which in an unsigned requirement reads as an enormous amount. The
  // expected 0 also shows that the saturated value of the first step was reset.
  cmStep* negative = two_node_step(2, -3, 0, 10, {{{m2_, 1}}});
  Tracker::initializeRequirementsOnResources(negative, Tracker::TERMINATE);
  Tracker::increaseRequirementsOnResourcesBy(negative, Tracker::TERMINATE);
  EXPECT_EQ(resource(m2_, "Memory")->usage().requirement, 0u);
}

// The CPU books of a machine take part only when its resource-set support is MCM affinity or
// consumable CPUs: node1 supports none, node2 consumable CPUs.
TEST_F(TrackerBooksTest, TheCpuBooksTakePartOnlyOnAMachineThatSupportsResourceSets) {
  cmStep* step = two_node_step(1, 1, 0, 0, {{{m1_, 1}}, {{m2_, 1}}});
  UiListCursor node_cursor = nullptr;
  int cpu = 0;
  for (Node* node = step->nodes().next(node_cursor); node != nullptr; node = step->nodes().next(node_cursor)) {
    UiListCursor task_cursor = nullptr;
    node->tasks().next(task_cursor)->addResourceReq(satisfied("ConsumableCpus", 1));
    UiListCursor cursor = nullptr;
    BitArray set(4);
    // Each node's usage gets one CPU of its own: bit 0 for the usage on node1, bit 1 for the one
    // on node2.
    set += cpu++;
    node->machines().next(cursor)->attribute->addCpuUsage(new CpuUsage(set));
  }
  m2_->setRSetSupportType(StepVars::RSET_CONSUMABLE_CPUS);
  m1_->initDynamicMembers();
  m2_->initDynamicMembers();
  // Both machines must have a CPU manager of this type. That way the 0 expected for node1 means
  // that its books were passed over, not that it had none.
  auto* books1 = dynamic_cast<cmCpuManager*>(m1_->cpuManager());
  auto* books2 = dynamic_cast<cmCpuManager*>(m2_->cpuManager());
  ASSERT_NE(books1, nullptr);
  ASSERT_NE(books2, nullptr);
  charge(step);
  EXPECT_EQ(books1->_used_cpus_ba.amount.ones(), 0);
  EXPECT_EQ(books2->_used_cpus_ba.amount.ones(), 1);
  Tracker::increaseVirtualResourcesBy(step, Tracker::TERMINATE);
  // The one CPU that the real charge took on node2 leaves space 0 with the increase and is back
  // after the decrease.
  EXPECT_EQ(books2->_used_cpus_ba.getVirtual(0, 0).ones(), 0);
  Tracker::decreaseVirtualResourcesBy(step, Tracker::TERMINATE);
  EXPECT_EQ(books2->_used_cpus_ba.getVirtual(0, 0).ones(), 1);
  m2_->setRSetSupportType(StepVars::RSET_NONE);
}

// --- The Extra forms and the locks --------------------------------------------------------------

class TrackerExtraTest : public TrackerBooksTest {
 protected:
  void TearDown() override {
    // victims_ owns the pending records made in starting(), and a set of raw pointers does not
    // delete them on clear(). The starting records refer into this set, but they are locals of the
    // test body and are gone by the time TearDown runs.
    for (PreemptPendingCMStepContainer* record : victims_) delete record;
    victims_.clear();
    TrackerBooksTest::TearDown();
  }
  // A starting record for the step with the victims as its direct dependencies (method 1:
  // TERMINATE as the tracker sees it).
  StartingCMStepContainer starting(cmStep* step, const std::vector<cmStep*>& victims) {
    StartingCMStepContainer record(step, Tracker::TERMINATE);
    for (cmStep* victim : victims) {
      auto* pending = new PreemptPendingCMStepContainer(victim);
      pending->method = 1;
      // The dependency list stores what insert returns as first, a position in victims_ and not
      // the pointer itself. victims_ must therefore stay filled for as long as the starting record
      // is in use.
      record.directDependencies.push_back(victims_.insert(pending).first);
    }
    return record;
  }
  PreemptPendingSetType victims_;
};

TEST_F(TrackerExtraTest, TwoVictimsOfTheSameUserDriveItsStepsBelowZeroAndFreeMoreMemoryThanNeeded) {
  const std::vector<std::vector<Use>> on_node2 = {{{m2_, 1}}};
  cmStep* start = two_node_step(1, 2, 0, 10, on_node2);
  cmStep* first = two_node_step(2, 2, 0, 10, on_node2);
  cmStep* second = two_node_step(3, 2, 0, 10, on_node2);
  charge(first);
  charge(second);
  StartingCMStepContainer record = starting(start, {first, second});
  LogCapture log(D_FULLDEBUG | D_RESOURCE);
  Tracker::decreaseVirtualResourcesByExtra(&record);
  EXPECT_EQ(log.count_containing("BF PR: VR -eV0(.1 by TERMINATE)"), 1);
  // One line per victim: both run on node2, the single machine that the starting step uses.
  EXPECT_EQ(log.count_containing("CONS static void PreemptResourcesTracker::decreaseRequirementsOnResourcesBy"
                                 "(cmStep*, cmStep*, PreemptResourcesTracker::_backfill_preempt_method): Process "
                                 "resources on machine node2"),
            2);
  // s - 2, taken as 0.
  EXPECT_EQ(user_->steps_running.requirement, -1);
  // The starting step needs 1 and the victims free 2, which leaves -1. A step count below zero is
  // applied as 0, so space 0 keeps its 2 steps.
  EXPECT_EQ(quad(user_->steps_running), (Quad{2, 2, 2, -1}));
  // 20 needed, 40 freed: 20 more of it available in space 0.
  QmResource* memory = resource(m2_, "Memory");
  EXPECT_EQ(static_cast<long long>(memory->usage().requirement), -20);
  // A resource surplus is applied, unlike the step count: space 0 used 40, takes 20 for the
  // starting step and loses 40 from the victims, which leaves 20. Space 1 still shows the real 40.
  EXPECT_EQ(quad(memory), (Quad{40, 20, 40, -20}));
  // The marks set on the starting step's machines during the computation must be gone when the
  // call returns.
  EXPECT_EQ(m2_->preempt_mark, 0);
  Tracker::increaseVirtualResourcesByExtra(&record);
  EXPECT_EQ(quad(memory), (Quad{40, 40, 40, -20}));
}

TEST_F(TrackerExtraTest, AVictimThatSharesNothingChangesNothing) {
  cmStep* start = two_node_step(1);
  cmMachine* far = machine("node3");
  cmMachine* other_schedd = machine("schedd2");
  UserRec other_user(const_cast<char*>("bob"));
  GroupRec other_group(const_cast<char*>("guests"));
  cmStep* stranger = placed_step(2, Step::RUNNING, 2, {{{far, 1}}});
  stranger->user_rec = &other_user;
  stranger->group_rec = &other_group;
  stranger->class_rec = nullptr;
  stranger->user_class_rec = nullptr;
  // schedd_machine is assigned as a plain pointer, so the step's reference has to be moved by
  // hand: one is taken on the new machine and one released on the old.
  other_schedd->get_ref(nullptr);
  schedd_->rel_ref(nullptr);
  stranger->schedd_machine = other_schedd;
  Tracker::initializeRequirementsOnResources(start, Tracker::TERMINATE);
  Tracker::increaseRequirementsOnResourcesBy(start, Tracker::TERMINATE);
  // The full books are compared, requirements included, because subtracting a victim changes
  // requirements and not amounts; amounts() would hide a wrong share.
  const std::map<std::string, Quad> alone = books();
  // decreaseRequirementsOnResourcesBy runs between marking and unmarking the starting step's
  // machines. The victim runs on node3, which is not one of them, so node1 and node2 must keep the
  // requirements that the starting step put there.
  Tracker::markMachinesOf(start);
  Tracker::decreaseRequirementsOnResourcesBy(stranger, start, Tracker::TERMINATE);
  Tracker::unmarkMachinesOf(start);
  EXPECT_EQ(books(), alone);
  // Both records are locals of this test, while the step lives on into the fixture's teardown.
  // Clearing the pointers keeps the step from referring to destroyed objects.
  stranger->user_rec = nullptr;
  stranger->group_rec = nullptr;
}

// Step locks first (the starting step, then its victims, never the held one), then each machine
// of the starting step once; the releases in reverse order.
TEST_F(TrackerExtraTest, TheLockingFormsTakeTheStepsThenEachMachineOnceAndSkipTheHeldStep) {
  cmStep* start = two_node_step(1);
  cmStep* first = two_node_step(2);
  cmStep* held = two_node_step(3);
  StartingCMStepContainer record = starting(start, {first, held});
  Step::writeLock(held, "test");
  // The capture starts after the held step has been locked and ends before it is unlocked, so the
  // lines come from the tracker call alone and any mention of locking step .3 is the tracker's
  // doing.
  auto log = std::make_unique<LogCapture>(D_LOCKING);
  Tracker::decreaseVirtualResourcesWithLockingByExtra(&record, held);
  const std::vector<std::string> lines = log->lines();
  log.reset();
  Step::unlock(held, "test");
  std::vector<std::string> order;
  for (const std::string& line : lines) {
    for (const char* mark : {"Attempting to lock Step", "Got cm_machine write lock", "Releasing lock on Step",
                             "Releasing lock on cm_machine"}) {
      if (line.find(mark) == std::string::npos) continue;
      order.push_back(std::string(mark) + line.substr(line.rfind(' ') + 1));
    }
  }
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("Attempting to lock Step .3"), std::string::npos) << line;
  }
  // Eight events: write locks on steps .1 and .2, locks on two machines, then two machine releases
  // and two step releases. The size is asserted first because the checks below index into the
  // vector.
  ASSERT_EQ(order.size(), 8u) << ::testing::PrintToString(lines);
  auto count = [&](const std::string& part) {
    int n = 0;
    for (const std::string& line : lines) n += line.find(part) != std::string::npos;
    return n;
  };
  EXPECT_NE(order[0].find("Attempting to lock Step"), std::string::npos);
  EXPECT_NE(order[1].find("Attempting to lock Step"), std::string::npos);
  EXPECT_EQ(count("Attempting to lock Step .1 for write"), 1);
  EXPECT_EQ(count("Attempting to lock Step .2 for write"), 1);
  EXPECT_NE(order[2].find("Got cm_machine write lock"), std::string::npos);
  EXPECT_NE(order[3].find("Got cm_machine write lock"), std::string::npos);
  EXPECT_NE(order[4].find("Releasing lock on cm_machine"), std::string::npos);
  EXPECT_NE(order[6].find("Releasing lock on Step"), std::string::npos);
  EXPECT_EQ(count("Got cm_machine write lock"), 2);

  LogCapture none(D_LOCKING);
  const std::map<std::string, Quad> before = books();
  // A null step still goes through the lock and the release, each of which logs its own message,
  // and no counter or requirement changes.
  Tracker::increaseVirtualResourcesWithLockingBy(nullptr, Tracker::SUSPEND);
  EXPECT_EQ(none.count_containing("Attempt to lock null Step exclusive at line"), 1);
  EXPECT_EQ(none.count_containing("Attempt to release lock on null Step at line"), 1);
  EXPECT_EQ(books(), before);
}

// For every method, each increase followed by its decrease leaves every amount as it was, over
// random steps and spaces.
TEST_F(TrackerExtraTest, EveryIncreaseFollowedByItsDecreaseLeavesTheBooksAsTheyWere) {
  // The fixed seed makes the generator produce the same sequence in each run. Several draws are
  // arguments of a single call, though, and the order in which those are evaluated is up to the
  // compiler, so the steps of a given round can differ between builds.
  std::mt19937 random(51);
  const Tracker::_backfill_preempt_method methods[] = {Tracker::SUSPEND, Tracker::TERMINATE, Tracker::ASSIGN_STEP,
                                                       Tracker::ASSIGN_SUSPENDED_STEP};
  int number = 1;
  for (int round = 0; round < 12; ++round) {
    const int tasks = 1 + static_cast<int>(random() % 4);
    cmStep* start = two_node_step(number++, tasks, random() % 7, random() % 50);
    // The victim runs on node2 alone, so it overlaps the starting step on one of its two machines.
    // The amounts can be drawn as 0, which covers steps that need nothing of a resource.
    cmStep* victim = two_node_step(number++, 1 + static_cast<int>(random() % 3), random() % 7, random() % 50,
                                   {{{m2_, 1}}});
    if (random() % 2) victim->sharing = Step::SHARED;
    charge(victim);
    const int n = 1 + static_cast<int>(random() % 2);
    const int current = n == 2 ? static_cast<int>(random() % 2) : 0;
    // Must come after charge(), which leaves the spaces at (2, 0, 0). The draws yield (1, 0, 0),
    // (2, 0, 0), (2, 0, 1) or (2, 1, 1), so last is never below current.
    spaces(n, current, n == 2 && random() % 2 ? 1 : current);
    StartingCMStepContainer record = starting(start, {victim});
    // The first reset makes the run-class records the step needs.
    Tracker::initializeRequirementsOnResources(start, Tracker::TERMINATE);
    for (Tracker::_backfill_preempt_method method : methods) {
      SCOPED_TRACE(std::string(Tracker::toString(method)) + " round " + std::to_string(round));
      const std::map<std::string, Quad> before = amounts();
      Tracker::increaseVirtualResourcesBy(start, method);
      Tracker::decreaseVirtualResourcesBy(start, method);
      EXPECT_EQ(amounts(), before) << "plain";
      // The Extra pair runs the other way round from the plain one: it first takes what the
      // starting step needs beyond its victim, then gives it back.
      Tracker::decreaseVirtualResourcesByExtra(&record, method);
      Tracker::increaseVirtualResourcesByExtra(&record, method);
      EXPECT_EQ(amounts(), before) << "extra";
      Tracker::increaseVirtualResourcesWithLockingBy(start, method);
      Tracker::decreaseVirtualResourcesWithLockingBy(start, method);
      // With nullptr no step counts as held, so the call locks the starting step and its victim
      // itself. Since these calls follow one another on the same steps and machines, a lock left
      // behind by one would stall the next.
      Tracker::increaseVirtualResourcesWithLockingByExtra(&record, method, nullptr);
      Tracker::decreaseVirtualResourcesWithLockingByExtra(&record, method, nullptr);
      EXPECT_EQ(amounts(), before) << "locking";
    }
  }
}

}  // namespace
