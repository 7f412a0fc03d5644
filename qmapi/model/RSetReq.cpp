// A step's resource-set request (qm/RSetReq.h).
#include "qm/RSetReq.h"

#include <strings.h>

#include <climits>

#include "qm/AdapterReq.h"
#include "qm/Node.h"
#include "qm/ResourceReq.h"
#include "qm/Step.h"
#include "qm/StepVars.h"
#include "qm/Task.h"

namespace {

// The step's first task that is not a master task, or null.
Task* first_worker_task(Step& step) {
  // Nodes without tasks, or with master tasks only, are passed over, so the result can come from a
  // later node.
  UiListCursor node_cursor = nullptr;
  for (Node* node = step.nodes().next(node_cursor); node != nullptr; node = step.nodes().next(node_cursor)) {
    UiListCursor task_cursor = nullptr;
    for (Task* task = node->tasks().next(task_cursor); task != nullptr; task = node->tasks().next(task_cursor)) {
      if (!task->isMaster()) return task;
    }
  }
  return nullptr;
}

// Brings a 64-bit amount into the range 0 to INT_MAX: -5 becomes 0 and 3000000000 becomes
// 2147483647.
int clamp_cpus(long long amount) {
  if (amount < 0) return 0;
  return amount > INT_MAX ? INT_MAX : static_cast<int>(amount);
}

}  // namespace

// Only the first worker task is consulted, and in it the first requirement with this name,
// compared without regard to case. With no worker task or no such requirement the answer is 0.
int RSetReq::consumable_cpus_per_task(Step& step) {
  Task* task = first_worker_task(step);
  if (task == nullptr) return 0;
  UiListCursor cursor = nullptr;
  for (QmResourceReq* req = task->resourceReqs().next(cursor); req != nullptr; req = task->resourceReqs().next(cursor)) {
    if (strcasecmp(req->name.chars(), "ConsumableCpus") == 0) return clamp_cpus(req->amount);
  }
  return 0;
}

// Without step variables type_ keeps its initial value and the three affinity settings are
// NOT_GIVEN; the cpu count and the adapter request are passed on either way.
RSetReq::RSetReq(Step& step) {
  const StepVars* vars = step.stepVars();
  if (vars != nullptr) type_ = vars->rset_kind;
  UiListCursor cursor = nullptr;
  // Takes the first adapter request of the step, or null if it has none; further requests are not
  // looked at.
  const AdapterReq* adapter = step.adapterReqs().next(cursor);
  const int cpus = consumable_cpus_per_task(step);
  if (vars == nullptr) {
    mcm_ = McmReq(McmReq::NOT_GIVEN, McmReq::NOT_GIVEN, McmReq::NOT_GIVEN, cpus, adapter);
    return;
  }
  mcm_ = McmReq(vars->mcm_memory_affinity, vars->mcm_adapter_affinity, vars->mcm_task_allocation, cpus, adapter);
}
