// Consumable resources of a node resolved against the cluster and a machine, and charged
// (qm/Cluster.h). They live here rather than with the rest of the cluster record because they
// read nodes, tasks and machines, which the configuration library does not know.
#include <climits>
#include <map>
#include <string>

#include "qm/Cluster.h"
#include "qm/Machine.h"
#include "qm/Node.h"
#include "qm/Resource.h"
#include "qm/Step.h"
#include "qm/ResourceReq.h"
#include "qm/Task.h"

namespace {

// Calls visit(requirement, tasks) for every requirement of the node and of its tasks, with the
// number of times one instance of the node asks for it: once for the node's own, once per task
// of the node for a task's. The negotiation pass resolves every step it examines, most of which
// ask for no resource: the tasks are counted only when one of them has a requirement.
template <class Visit>
void for_each_requirement(Node* node, Visit visit) {
  if (node == nullptr) return;
  UiListCursor cursor = nullptr;
  for (QmResourceReq* requirement = node->resourceReqs().next(cursor); requirement != nullptr;
       requirement = node->resourceReqs().next(cursor)) {
    visit(requirement, 1LL);
  }
  long long tasks = -1;
  UiListCursor task_cursor = nullptr;
  for (Task* task = node->tasks().next(task_cursor); task != nullptr; task = node->tasks().next(task_cursor)) {
    UiListCursor req_cursor = nullptr;
    for (QmResourceReq* requirement = task->resourceReqs().next(req_cursor); requirement != nullptr;
         requirement = task->resourceReqs().next(req_cursor)) {
      if (tasks < 0) tasks = node->initiatorCount(0);
      visit(requirement, tasks);
    }
  }
}

// Whether the cluster schedules by the requirement's resource (SCHEDULE_BY_RESOURCES). One it
// does not schedule by keeps state 0 ("not scheduling by"): it is neither checked nor charged.
bool scheduled(const QmCluster& cluster, const QmResourceReq* requirement) {
  return cluster.schedules_by(requirement->name.chars());
}

// The resources of the context: the cluster's for null, a machine's, else none.
QmResourceList* resources_of(QmCluster* cluster, Context* where) {
  if (where == nullptr) return &cluster->resource_list();
  if (auto* machine = dynamic_cast<Machine*>(where)) return &machine->resource_list();
  return nullptr;
}

// A request amount (a negative one asks for nothing) times a count, saturated instead of wrapping.
unsigned long long saturating_product(long long amount, unsigned long long times) {
  if (amount <= 0 || times == 0) return 0;
  const auto a = static_cast<unsigned long long>(amount);
  return a > ULLONG_MAX / times ? ULLONG_MAX : a * times;
}

unsigned long long saturating_sum(unsigned long long a, unsigned long long b) {
  return a > ULLONG_MAX - b ? ULLONG_MAX : a + b;
}

// Every resource of the list empties its given-back tally, and with future set notes its use.
void start_afresh(QmResourceList& resources, bool future) {
  UiListCursor cursor = nullptr;
  for (QmResource* resource = resources.first(cursor); resource != nullptr; resource = resources.next(cursor)) {
    resource->emptyGivenBack();
    if (future) resource->future_used = resource->used(resource->mpl_id());
  }
}

// What is free of the resource now: total - used + what the ended steps give back, at most the total.
unsigned long long free_of(const QmResource& resource, int when, int mpl) {
  const unsigned long long total = resource.initial();
  const unsigned long long used = when == QmCluster::IDEAL ? 0 : resource.used(mpl);
  const unsigned long long taken = used > resource.given_back ? used - resource.given_back : 0;
  return taken < total ? total - taken : 0;
}

}  // namespace

void QmCluster::initFuture() { start_afresh(resource_list(), true); }

void Machine::initFuture() { start_afresh(resource_list(), true); }

void Machine::initResolveResources() { start_afresh(resource_list(), false); }


void QmCluster::initializeResourceReqState(Node* node, int /*type*/) {
  for_each_requirement(node, [](QmResourceReq* requirement, long long) {
    requirement->setStates(QmResourceReq::REQ_UNRESOLVED);
  });
}

bool QmCluster::asksForResources(Node* node) {
  if (node == nullptr) return false;
  if (node->resourceReqs().count() > 0) return true;
  UiListCursor cursor = nullptr;
  for (Task* task = node->tasks().next(cursor); task != nullptr; task = node->tasks().next(cursor)) {
    if (task->resourceReqs().count() > 0) return true;
  }
  return false;
}

int QmCluster::resolveResources(Node* node, int when, Context* where, int mpl, int /*type*/) {
  QmResourceList* resources = resources_of(this, where);
  // What one instance asks of each resource of the context that is still to be resolved.
  std::map<std::string, unsigned long long> wanted;
  for_each_requirement(node, [&](QmResourceReq* requirement, long long times) {
    if (resources == nullptr || requirement->state(0) != QmResourceReq::REQ_UNRESOLVED) return;
    if (!scheduled(*this, requirement) || resources->find(requirement->name) == nullptr) return;
    unsigned long long& sum = wanted[requirement->name.chars()];
    sum = saturating_sum(sum, saturating_product(requirement->amount, static_cast<unsigned long long>(times)));
  });
  std::map<std::string, bool> met;
  for (const auto& [name, amount] : wanted) {
    met[name] = amount <= free_of(*resources->find(string(name.c_str())), when, mpl);
  }
  bool all_satisfied = true;
  bool any_refused = false;
  for_each_requirement(node, [&](QmResourceReq* requirement, long long) {
    requirement->set_mpl_id(mpl);
    if (!scheduled(*this, requirement)) return;
    auto found = met.find(requirement->name.chars());
    if (found != met.end() && requirement->state(0) == QmResourceReq::REQ_UNRESOLVED) {
      requirement->setStates(found->second ? QmResourceReq::REQ_SATISFIED : QmResourceReq::REQ_NOT_SATISFIED);
    }
    const auto state = requirement->state(0);
    if (state != QmResourceReq::REQ_SATISFIED) all_satisfied = false;
    if (state == QmResourceReq::REQ_NOT_SATISFIED) any_refused = true;
  });
  if (where == nullptr) return all_satisfied ? 0 : -1;
  return any_refused ? -1 : 0;
}

int QmCluster::floatingResourceReqSatisfied(Node* node) {
  QmResourceList* resources = resources_of(this, nullptr);
  bool satisfied = true;
  for_each_requirement(node, [&](QmResourceReq* requirement, long long) {
    if (resources == nullptr || resources->find(requirement->name) == nullptr) return;
    if (requirement->state(0) != QmResourceReq::REQ_SATISFIED) satisfied = false;
  });
  return satisfied ? 0 : 1;
}

int QmCluster::machineResourceReqSatisfied(Node* node, int /*mpl*/, int /*type*/) {
  bool refused = false;
  for_each_requirement(node, [&](QmResourceReq* requirement, long long) {
    if (requirement->state(0) == QmResourceReq::REQ_NOT_SATISFIED) refused = true;
  });
  return refused ? -1 : 0;
}

int QmCluster::resolveResourcesAllMpls(Node* node, int when, Context* where) {
  return resolveResources(node, when, where, 0, 0);
}

int QmCluster::resolveHowManyResources(Node* node, int when, Context* where, int mpl, int /*type*/) {
  QmResourceList* resources = resources_of(this, where);
  if (resources == nullptr || node == nullptr) return INT_MAX;
  std::map<std::string, unsigned long long> wanted;
  for_each_requirement(node, [&](QmResourceReq* requirement, long long times) {
    if (!scheduled(*this, requirement) || resources->find(requirement->name) == nullptr) return;
    unsigned long long& sum = wanted[requirement->name.chars()];
    sum = saturating_sum(sum, saturating_product(requirement->amount, static_cast<unsigned long long>(times)));
  });
  const unsigned long long per_instance = node->initiatorCount(0) > 0 ? node->initiatorCount(0) : 1;
  unsigned long long least = INT_MAX;
  for (const auto& [name, amount] : wanted) {
    if (amount == 0) continue;
    const unsigned long long instances = free_of(*resources->find(string(name.c_str())), when, mpl) / amount;
    const unsigned long long tasks = instances > INT_MAX / per_instance ? INT_MAX : instances * per_instance;
    if (tasks < least) least = tasks;
  }
  return static_cast<int>(least);
}

int QmCluster::resolveHowManyResourcesAllMpls(Node* node, int when, Context* where) {
  return resolveHowManyResources(node, when, where, 0, 0);
}

int QmCluster::resolveResources(Node* node, Node* reserved, int tasks, int when, Context* where, int /*type*/) {
  QmResourceList* resources = resources_of(this, where);
  if (resources == nullptr) return 0;
  std::map<std::string, unsigned long long> wanted;
  auto add = [&](Node* asking, unsigned long long instances) {
    for_each_requirement(asking, [&](QmResourceReq* requirement, long long times) {
      if (!scheduled(*this, requirement) || resources->find(requirement->name) == nullptr) return;
      unsigned long long& sum = wanted[requirement->name.chars()];
      const unsigned long long per_instance = saturating_product(requirement->amount, static_cast<unsigned long long>(times));
      const unsigned long long amount =
          instances != 0 && per_instance > ULLONG_MAX / instances ? ULLONG_MAX : per_instance * instances;
      sum = saturating_sum(sum, amount);
    });
  };
  unsigned long long reserved_instances = 1;
  if (reserved != nullptr && tasks > 0) {
    const int per_instance = reserved->initiatorCount(0) > 0 ? reserved->initiatorCount(0) : 1;
    reserved_instances = (static_cast<unsigned long long>(tasks) + per_instance - 1) / per_instance;
  }
  if (reserved != nullptr) add(reserved, reserved_instances);
  add(node, 1);
  for (const auto& [name, amount] : wanted) {
    if (amount > free_of(*resources->find(string(name.c_str())), when, 0)) return -1;
  }
  return 0;
}

int QmCluster::resolveHowManyResources(Node* node, Step* running, Context* where, int mpl, int type) {
  QmResourceList* resources = resources_of(this, where);
  if (resources != nullptr && running != nullptr) {
    const string id = running->id();
    UiListCursor cursor = nullptr;
    for (QmResource* resource = resources->first(cursor); resource != nullptr; resource = resources->next(cursor)) {
      resource->giveBack(id);
    }
  }
  return resolveHowManyResources(node, NOW, where, mpl, type);
}

int QmCluster::resolveResources(Node* node, Step* running, Context* where, int mpl, int type) {
  // A count of tasks comes in whole instances: one task or more means one instance fits.
  return resolveHowManyResources(node, running, where, mpl, type) >= 1 ? 0 : -1;
}

void QmCluster::undoResolveResources(Node* node, Context* where, int /*mpl*/, int /*type*/) {
  QmResourceList* resources = resources_of(this, where);
  if (resources == nullptr) return;
  for_each_requirement(node, [&](QmResourceReq* requirement, long long) {
    if (resources->find(requirement->name) != nullptr) requirement->setStates(QmResourceReq::REQ_UNRESOLVED);
  });
}

int QmCluster::useResources(Node* node, int instances, Context* where, int /*space*/, const string& step_id) {
  QmResourceList* machine_resources = where != nullptr ? resources_of(this, where) : nullptr;
  int charged = 0;
  for_each_requirement(node, [&](QmResourceReq* requirement, long long times) {
    if (!scheduled(*this, requirement)) return;
    QmResource* resource = machine_resources != nullptr ? machine_resources->find(requirement->name) : nullptr;
    if (resource == nullptr) resource = resource_list().find(requirement->name);
    if (resource == nullptr) return;
    const unsigned long long amount =
        instances <= 0 ? 0 : saturating_product(requirement->amount, static_cast<unsigned long long>(times) * instances);
    if (amount == 0) return;
    resource->consume(amount, step_id);
    ++charged;
  });
  return charged;
}

int QmCluster::mustUseResources(Task* task, int tasks, Context* where, int /*space*/, const string& step_id) {
  QmResourceList* resources = resources_of(this, where);
  if (task == nullptr || resources == nullptr || tasks <= 0) return 0;
  int charged = 0;
  UiListCursor cursor = nullptr;
  for (QmResourceReq* requirement = task->resourceReqs().next(cursor); requirement != nullptr;
       requirement = task->resourceReqs().next(cursor)) {
    if (!scheduled(*this, requirement)) continue;
    QmResource* resource = resources->find(requirement->name);
    if (resource == nullptr) continue;
    const unsigned long long amount = saturating_product(requirement->amount, static_cast<unsigned long long>(tasks));
    if (amount == 0) continue;
    resource->consume(amount, step_id);
    ++charged;
  }
  return charged;
}

int QmCluster::mustUseResources(Node* node, Machine* machine, int space) {
  if (node == nullptr || machine == nullptr || node->step() == nullptr) return 0;
  NodeMachineUsage* usage = node->machineUsage(machine);
  if (usage == nullptr || usage->count <= 0) return 0;
  return useResources(node, usage->count, machine, space, node->step()->id());
}
