// A node's consumable resources resolved against the cluster and a machine, taken back and
// charged.
#include <gtest/gtest.h>

#include <climits>
#include <initializer_list>

#include "qm/Cluster.h"
#include "qm/ContextRef.h"
#include "qm/Element.h"
#include "qm/Specifications.h"
#include "qm/Step.h"
#include "qm/Machine.h"
#include "qm/Node.h"
#include "qm/Resource.h"
#include "qm/ResourceReq.h"
#include "qm/Task.h"

namespace {

class ClusterResources : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_.reset(new QmCluster);
    machine_.reset(new Machine("nodeq"));
    node_.reset(new Node);
    task_ = new Task;
    task_->num_tasks = 3;
    node_->addTask(task_);
    schedule_by({"Licences", "Memory", "ConsumableMemory", "Tokens"});
  }
  // The cluster's SCHEDULE_BY_RESOURCES.
  void schedule_by(std::initializer_list<const char*> names) {
    Vector<string> list(0, 5);
    for (const char* name : names) list.insert(string(name));
    ASSERT_EQ(cluster_->insert(SpecClusterScheduleByResources, Element::allocate_array(55, list)), 1);
  }
  QmResource* add(QmResourceList& list, const char* name, unsigned long long total, unsigned long long used) {
    auto* resource = new QmResource(string(name), total, 0);
    if (used != 0) resource->consume(used, string("other.1.0"));
    list.append(resource);
    return resource;
  }
  QmResourceReq* per_task(const char* name, long long amount) {
    auto* requirement = new QmResourceReq(string(name), amount);
    task_->addResourceReq(requirement);
    return requirement;
  }
  QmResourceReq* per_instance(const char* name, long long amount) {
    auto* requirement = new QmResourceReq(string(name), amount);
    node_->addResourceReq(requirement);
    return requirement;
  }
  // The default negotiation's order: the cluster, then the machine when the cluster leaves some.
  int resolve() {
    cluster_->initializeResourceReqState(node_.get(), 0);
    cluster_->initResolveResources();
    machine_->initResolveResources();
    int answer = cluster_->resolveResources(node_.get(), QmCluster::NOW, nullptr, 0, 0);
    if (answer < 0) answer = cluster_->resolveResources(node_.get(), QmCluster::NOW, machine_.get(), 0, 0);
    return answer;
  }

  ContextRef<QmCluster> cluster_{"test"};
  ContextRef<Machine> machine_{"test"};
  ContextRef<Node> node_{"test"};
  Task* task_ = nullptr;
};

TEST_F(ClusterResources, APerTaskRequestCountsOncePerTaskAgainstWhatIsLeft) {
  struct Case {
    const char* name;
    unsigned long long total, used;
    long long per_task;
    int answer;
  };
  const Case cases[] = {
      {"fits exactly", 10, 4, 2, 0},     // 3 tasks × 2 = 6 of 6 left
      {"one short", 10, 5, 2, -1},       // 6 of 5 left
      {"used beyond the total", 4, 9, 1, -1},
      {"asks for nothing", 0, 0, 0, 0},
      {"huge request", ULLONG_MAX - 1, 0, LLONG_MAX, -1},  // the product saturates, never wraps
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    add(machine_->resource_list(), "Licences", c.total, c.used);
    QmResourceReq* requirement = per_task("Licences", c.per_task);
    EXPECT_EQ(resolve(), c.answer);
    EXPECT_EQ(requirement->state(0), c.answer == 0 ? QmResourceReq::REQ_SATISFIED : QmResourceReq::REQ_NOT_SATISFIED);
  }
}

TEST_F(ClusterResources, RequestsOfOneNameAddUpAndTheClustersResourcesCountToo) {
  add(machine_->resource_list(), "Memory", 100, 0);
  add(cluster_->resource_list(), "Licences", 5, 1);
  per_instance("Memory", 40);
  per_task("Memory", 20);    // 40 + 3 × 20 = 100
  per_task("Licences", 1);   // 3 of 4 left
  QmResourceReq* unknown = per_task("Tokens", 1000);  // neither holds it: not scheduled by
  EXPECT_EQ(cluster_->resolveResources(node_.get(), QmCluster::NOW, nullptr, 0, 0), -1);  // Memory is open
  EXPECT_EQ(cluster_->resolveResources(node_.get(), QmCluster::NOW, machine_.get(), 0, 0), 0);
  EXPECT_EQ(unknown->state(0), QmResourceReq::REQ_UNRESOLVED);

  // One more per-task unit of memory is too much; the cluster alone answers 0 once every
  // requirement is its own.
  per_task("Memory", 1);
  EXPECT_EQ(resolve(), -1);
  ContextRef<Node> cluster_only(new Node, "test");
  cluster_only->addResourceReq(new QmResourceReq(string("Licences"), 4));
  cluster_->initializeResourceReqState(cluster_only.get(), 0);
  EXPECT_EQ(cluster_->resolveResources(cluster_only.get(), QmCluster::NOW, nullptr, 0, 0), 0);
  // Configured, the total alone counts.
  cluster_only->addResourceReq(new QmResourceReq(string("Licences"), 1));
  cluster_->initializeResourceReqState(cluster_only.get(), 0);
  EXPECT_EQ(cluster_->resolveResources(cluster_only.get(), QmCluster::NOW, nullptr, 0, 0), -1);
  cluster_->initializeResourceReqState(cluster_only.get(), 0);
  EXPECT_EQ(cluster_->resolveResources(cluster_only.get(), QmCluster::IDEAL, nullptr, 0, 0), 0);
}

TEST_F(ClusterResources, AnUndoneResolutionIsUnresolvedAgainForThatContextOnly) {
  add(machine_->resource_list(), "Memory", 10, 0);
  add(cluster_->resource_list(), "Licences", 1, 0);
  QmResourceReq* memory = per_task("Memory", 5);
  QmResourceReq* licences = per_task("Licences", 1);
  EXPECT_EQ(resolve(), -1);
  EXPECT_EQ(memory->state(0), QmResourceReq::REQ_NOT_SATISFIED);
  EXPECT_EQ(licences->state(0), QmResourceReq::REQ_NOT_SATISFIED);
  cluster_->undoResolveResources(node_.get(), machine_.get(), 0, 0);
  EXPECT_EQ(memory->state(0), QmResourceReq::REQ_UNRESOLVED);
  EXPECT_EQ(licences->state(0), QmResourceReq::REQ_NOT_SATISFIED);
  cluster_->undoResolveResources(node_.get(), nullptr, 0, 0);
  EXPECT_EQ(licences->state(0), QmResourceReq::REQ_UNRESOLVED);
}

TEST_F(ClusterResources, UseChargesTheMachineFirstThenTheClusterForTheStep) {
  QmResource* memory = add(machine_->resource_list(), "Memory", 100, 0);
  QmResource* licences = add(cluster_->resource_list(), "Licences", 10, 0);
  per_instance("Memory", 10);
  per_task("Memory", 5);
  per_task("Licences", 2);
  per_task("Tokens", 7);
  EXPECT_EQ(cluster_->useResources(node_.get(), 2, machine_.get(), 0, string("s.1.0")), 3);
  EXPECT_EQ(memory->used(0), 2u * (10 + 3 * 5));
  EXPECT_EQ(licences->used(0), 2u * 3 * 2);
  // What the step took makes the next resolution fail, and its release gives it back.
  EXPECT_EQ(memory->release(string("s.1.0")), 50u);
  EXPECT_EQ(licences->release(string("s.1.0")), 12u);
  EXPECT_EQ(cluster_->useResources(node_.get(), 0, machine_.get(), 0, string("s.1.0")), 0);
}

}  // namespace

namespace {

// A task's own requests for a number of tasks, charged to the one context named: the cluster's
// resources without a context, the machine's with it; a context without the resource is skipped.
TEST_F(ClusterResources, MustUseChargesTheTaskRequestsToTheNamedContextOnly) {
  QmResource* cluster_licences = add(cluster_->resource_list(), "Licences", 100, 0);
  QmResource* machine_memory = add(machine_->resource_list(), "ConsumableMemory", 1000, 0);
  per_task("Licences", 2);
  per_task("ConsumableMemory", 10);
  EXPECT_EQ(cluster_->mustUseResources(task_, 4, nullptr, 0, string("s.1.0")), 1);
  EXPECT_EQ(cluster_licences->used(0), 8u);
  EXPECT_EQ(machine_memory->used(0), 0u);
  EXPECT_EQ(cluster_->mustUseResources(task_, 4, machine_.get(), 0, string("s.1.0")), 1);
  EXPECT_EQ(machine_memory->used(0), 40u);
  EXPECT_EQ(cluster_licences->used(0), 8u);
  EXPECT_EQ(cluster_->mustUseResources(task_, 0, machine_.get(), 0, string("s.1.0")), 0);
}

// The node form: the node's requests for its instances on the machine, for the node's step; a
// machine the node does not use, or a node of no step, charges nothing.
TEST_F(ClusterResources, MustUseForANodeChargesItsInstancesOnTheMachineForItsStep) {
  QmResource* memory = add(machine_->resource_list(), "Memory", 1000, 0);
  per_instance("Memory", 10);
  per_task("Memory", 5);
  EXPECT_EQ(cluster_->mustUseResources(node_.get(), machine_.get(), 0), 0) << "no step";
  Step* step = Step::allocate();
  step->get_ref("test");
  step->setName(string("s"));
  step->addNode(node_.get());
  EXPECT_EQ(cluster_->mustUseResources(node_.get(), machine_.get(), 0), 0) << "the machine is not used";
  node_->addMachine(machine_.get());
  node_->addMachine(machine_.get());
  EXPECT_EQ(cluster_->mustUseResources(node_.get(), machine_.get(), 0), 2) << "both requests";
  EXPECT_EQ(memory->used(0), 2u * (10 + 3 * 5));
  EXPECT_EQ(memory->release(step->id()), 50u);
  step->rel_ref("test");
}

// A running step's holdings count as given back once until the holder starts a resolution again;
// what is free is then total - used + given back.
TEST_F(ClusterResources, ARunningStepsHoldingsAreGivenBackOnceUntilTheTallyIsEmptied) {
  QmResource* licences = add(machine_->resource_list(), "Licences", 10, 4);  // 4 held by other.1.0
  licences->consume(3, string("mine.2.0"));
  per_task("Licences", 1);
  // 3 tasks per instance: 3 free now, 6 once other.1.0 has ended (given back once only).
  EXPECT_EQ(cluster_->resolveHowManyResources(node_.get(), QmCluster::NOW, machine_.get(), 0, 0), 3);
  EXPECT_EQ(licences->amountUsedByStep(string("other.1.0")), 4u);
  licences->giveBack(string("other.1.0"));
  licences->giveBack(string("other.1.0"));
  EXPECT_EQ(licences->given_back, 4u);
  EXPECT_EQ(cluster_->resolveHowManyResources(node_.get(), QmCluster::NOW, machine_.get(), 0, 0), 6);
  machine_->initResolveResources();
  EXPECT_EQ(licences->given_back, 0u);
  EXPECT_EQ(cluster_->resolveHowManyResourcesAllMpls(node_.get(), QmCluster::NOW, machine_.get()), 3);
}

// At a reserved step's start: what is free must cover its tasks (one instance when none are
// named) and one instance of the node; nothing counts as given back with an empty tally.
TEST_F(ClusterResources, AFutureResolutionCoversTheReservedTasksAndOneInstance) {
  add(cluster_->resource_list(), "Licences", 10, 1);  // 9 free
  per_task("Licences", 1);                            // one instance: 3
  ContextRef<Node> reserved{"test"};
  reserved.reset(new Node);
  Task* reserved_task = new Task;
  reserved_task->num_tasks = 2;
  reserved_task->addResourceReq(new QmResourceReq(string("Licences"), 1));
  reserved->addTask(reserved_task);
  struct Case {
    int tasks;
    int answer;
  };
  // 0: one instance (2) + 3 = 5; 6 tasks (3 instances) + 3 = 9; 8 tasks (4 instances) + 3 = 11.
  const Case cases[] = {{0, 0}, {6, 0}, {8, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tasks);
    EXPECT_EQ(cluster_->resolveResources(node_.get(), reserved.get(), c.tasks, QmCluster::FUTURE, nullptr, 0), c.answer);
  }
}

// Only the resources on SCHEDULE_BY_RESOURCES are scheduled: a requirement of any other stays in
// state 0 ("not scheduling by"), never fails a resolution and is never charged, on the machine or
// on the cluster; one on the list is still refused.
TEST_F(ClusterResources, AResourceTheClusterDoesNotScheduleByIsNeitherCheckedNorCharged) {
  schedule_by({"Memory"});
  QmResource* machine_licences = add(machine_->resource_list(), "Licences", 10, 0);
  QmResource* cluster_licences = add(cluster_->resource_list(), "Licences", 10, 0);
  QmResource* memory = add(machine_->resource_list(), "Memory", 100, 0);
  QmResourceReq* licences = per_task("Licences", 50);  // far beyond either total
  QmResourceReq* wanted = per_task("Memory", 10);      // 30 of 100
  EXPECT_EQ(resolve(), 0);
  EXPECT_EQ(licences->state(0), QmResourceReq::REQ_UNRESOLVED);
  EXPECT_EQ(wanted->state(0), QmResourceReq::REQ_SATISFIED);
  EXPECT_EQ(cluster_->resolveHowManyResources(node_.get(), QmCluster::NOW, machine_.get(), 0, 0), 3 * (100 / 30));
  EXPECT_EQ(cluster_->resolveHowManyResources(node_.get(), QmCluster::NOW, nullptr, 0, 0), INT_MAX);
  EXPECT_EQ(cluster_->useResources(node_.get(), 1, machine_.get(), 0, string("s.1.0")), 1);
  EXPECT_EQ(cluster_->mustUseResources(task_, 3, nullptr, 0, string("s.1.0")), 0);
  EXPECT_EQ(machine_licences->used(0), 0u);
  EXPECT_EQ(cluster_licences->used(0), 0u);
  EXPECT_EQ(memory->used(0), 30u);

  // Names are compared exactly, as qmq -s compares them.
  schedule_by({"licences", "Memory"});
  EXPECT_EQ(resolve(), 0);
  EXPECT_EQ(licences->state(0), QmResourceReq::REQ_UNRESOLVED);
  schedule_by({"Licences", "Memory"});
  EXPECT_EQ(resolve(), -1);
  EXPECT_EQ(licences->state(0), QmResourceReq::REQ_NOT_SATISFIED);
}

}  // namespace

namespace {

TEST_F(ClusterResources, FloatingAndMachineSatisfactionAfterTheResolutions) {
  // No requirement at all: both satisfied.
  EXPECT_EQ(cluster_->floatingResourceReqSatisfied(node_.get()), 0);
  EXPECT_EQ(cluster_->machineResourceReqSatisfied(node_.get(), 0, 0), 0);

  add(cluster_->resource_list(), "Licences", 5, 0);
  add(machine_->resource_list(), "Memory", 100, 0);
  per_task("Licences", 1);  // 3 of 5
  per_task("Memory", 20);   // 60 of 100
  cluster_->initializeResourceReqState(node_.get(), 0);
  EXPECT_NE(cluster_->floatingResourceReqSatisfied(node_.get()), 0) << "not yet resolved";
  cluster_->resolveResources(node_.get(), QmCluster::NOW, nullptr, 0, 0);
  EXPECT_EQ(cluster_->floatingResourceReqSatisfied(node_.get()), 0);
  EXPECT_EQ(cluster_->machineResourceReqSatisfied(node_.get(), 0, 0), 0);
  EXPECT_EQ(cluster_->resolveResources(node_.get(), QmCluster::NOW, machine_.get(), 0, 0), 0);

  // A cluster requirement the cluster cannot meet, and a machine requirement the machine cannot.
  per_task("Licences", 1);  // 6 of 5
  cluster_->initializeResourceReqState(node_.get(), 0);
  cluster_->resolveResources(node_.get(), QmCluster::NOW, nullptr, 0, 0);
  EXPECT_NE(cluster_->floatingResourceReqSatisfied(node_.get()), 0);
  EXPECT_EQ(cluster_->machineResourceReqSatisfied(node_.get(), 0, 0), -1);
}

}  // namespace
