// The scheduler base's real assignment of a placed step (assign_step): the gang scheduler's start
// path turns the accumulator of a placement into the step's machines, node usages, adapters,
// time-slice cells and counters just before the step is started.
//
// A counter raised by n grows by n now and through ResourceAmountTime::lastInterferingVirtualSpace
// (ResourceAmount::increaseReal); an availability counter is taken with decreaseReal over the same
// reach. The operation takes no lock: the gang pass that calls it serialises the changes.
#include "ClassRec.h"
#include "GroupRec.h"
#include "SchedStructs.h"
#include "Scheduler.h"
#include "UserRec.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/Adapter.h"
#include "qm/AdapterReq.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/Log.h"
#include "qm/Node.h"
#include "qm/QmError.h"
#include "qm/ResourceAmountTime.h"
#include "qm/SubTypes.h"

namespace {

const char kAssignStep[] =
    "void Scheduler::assign_step(cmStep*, Accumulator*, long long unsigned int, QmAdapter::_can_service_when)";

[[noreturn]] void no_run_class(const char* id) {
  _qmexcept_File = "cm/Scheduler";
  _qmexcept_Line = 1626;
  _qmexcept_Exit = 1;
  qmexcept("Server run class record not found for step %s", id);
}

// The adapters of the machine that take part in the step's service give each requirement they took
// on for the step's level to the node instance's usage, for the placement's tasks; a refusal is
// explained and the walk goes on.
void assign_adapters(cmStep* step, cmMachine* machine, NodeMachineUsage* usage, int initiators, int tasks,
                     unsigned long long fabric, const char* id) {
  const int level = step->mplID();
  UiList<QmAdapter>& adapters = machine->adapter_list().getList();
  UiListCursor cursor = nullptr;
  for (QmAdapter* adapter = adapters.next(cursor); adapter != nullptr; adapter = adapters.next(cursor)) {
    if (!adapter->takesPart()) continue;
    for (AdapterReq* requirement = adapter->getFirstAdapterReq(level); requirement != nullptr;
         requirement = adapter->getNextAdapterReq(level)) {
      if (adapter->isType(QM_TYPE_ADAPTER_MANAGER)) adapter->selectFabric(fabric);
      if (QmError* error = adapter->serviceRequirement(usage, *requirement, tasks, level)) {
        error->explain(D_ALWAYS);
        delete error;
      }
      dprintfx(D_NEGOTIATE, 0, "Step %s has adapter req't; adding adapter, Not Shared %d, US %d, protocol %s, tasks %d\n",
               id, requirement->sharing == AdapterReq::NOT_SHARED ? 1 : 0, requirement->subsystem == AdapterReq::US ? 1 : 0,
               requirement->protocol.chars(), initiators);
    }
  }
}

}  // namespace

void Scheduler::assign_step(cmStep* step, Accumulator* acc, unsigned long long fabric,
                            QmAdapter::_can_service_when when) {
  const string id_copy = step->id();
  const char* id = id_copy.chars();
  const int task_count = acc->taskCount();
  const int last = ResourceAmountTime::lastInterferingVirtualSpace;
  const int level = step->mplID();
  const bool exclusive = step->sharing == Step::NOT_SHARED || (step->sharing == Step::SLICE_NOT_SHARED && kind != GANG);
  QmCluster* cluster = QmConfig::this_cluster;
  ClassRec* class_rec = step->class_rec;

  // The step's assigned tasks are counted anew: the start path takes them off the step's set.
  step->initiator_total = 0;
  int b = 0;
  UiListCursor nodes = nullptr;
  for (Node* node = step->nodes().next(nodes); node != nullptr && b < acc->max_nodes;
       node = step->nodes().next(nodes), ++b) {
    const int initiators = node->initiatorCount(0);
    Vector<int>& cpus = acc->run_list_cpu[b];
    int cpu_index = 0;
    int allocation_index = 0;
    UiListCursor at = nullptr;
    for (Machine_Allocation* allocation = acc->run_list[b].next(at); allocation != nullptr;
         allocation = acc->run_list[b].next(at), ++allocation_index) {
      cmMachine* machine = allocation->machine;
      const char* name = machine->name().chars();
      dprintfx(D_FULLDEBUG, 0, "%s: Machine allocation of %s, num_tasks=%d, max_tasks=%d\n", kAssignStep, name,
               allocation->num_tasks, allocation->max_tasks);
      if (cluster != nullptr) cluster->useResources(node, allocation->num_tasks, machine, 0, id_copy);
      dprintfx(D_FULLDEBUG | D_RESOURCE, 0, "CONS %s: called useResources on machine %s for step %s (STATE: %s) mpl: %d.\n",
               kAssignStep, name, id, step->stateName(), level);
      machine->steps_running.increaseReal(1, last);
      cm::note_assigned_machine(step, machine);

      for (int instance = 0; instance < allocation->num_tasks; ++instance) {
        NodeMachineUsage* usage = node->addMachine(machine);
        dprintfx(D_NEGOTIATE, 0, "just before adapterReqCount  machine %s and step %s\n", name, id);
        if (step->adapterReqCount() == 0) {
          if (step->mode == Step::PARALLEL) {
            const bool named = step->interface_names().size() > 0 && b < step->interface_names().size();
            step->addIPAdapter(named ? step->interface_names()[b] : machine->name(), machine, usage, initiators, when);
          }
        } else {
          dprintfx(D_NEGOTIATE, 0, "just after adapterReqCount  machine %s and step %s \n", name, id);
          for (int t = 0; t < initiators; ++t) {
            dprintfx(D_NEGOTIATE, 0, "just after if initiatorCount  machine %s and step %s \n", name, id);
            assign_adapters(step, machine, usage, initiators, task_count, fabric, id);
          }
        }

        if (kind == GANG) {
          for (int t = 0; t < initiators; ++t, ++cpu_index) {
            // A placement gives one CPU per task; a shorter list leaves the remaining tasks without a cell.
            if (cpu_index >= cpus.size()) break;
            const int cpu = cpus[cpu_index];
            dprintfx(D_FULLDEBUG, 0, "Scheduler::assign_step: cpu %d\n", cpu);
            machine->consumeGangMatrixSlot(cpu, level, step);
            step->consumed_gang_cells += 1;
          }
          if (machine->getCurrentMPL() < level + 1) machine->setCurrentMPL(level + 1);
        }
        dprintfx(D_FULLDEBUG | D_NEGOTIATE, 0,
                 "Machine %s assigned to step %s as machine %d, not shared = %d, slice not shared = %d\n", name, id,
                 allocation_index, step->sharing == Step::NOT_SHARED ? 1 : 0,
                 step->sharing == Step::SLICE_NOT_SHARED ? 1 : 0);

        RunClassRec* runclass =
            class_rec != nullptr ? machine->runclasspath.find(const_cast<char*>(class_rec->className())) : nullptr;
        if (runclass == nullptr) no_run_class(id);
        runclass->count.increaseReal(initiators, last);
        class_rec->initiators.decreaseReal(initiators, last);
        class_rec->cur_total_tasks.increaseReal(initiators, last);
        if (step->user_rec != nullptr) step->user_rec->cur_total_tasks.increaseReal(initiators, last);
        if (step->group_rec != nullptr) step->group_rec->cur_total_tasks.increaseReal(initiators, last);
        dprintfx(D_NEGOTIATE, 0, "%s: after increment, cur_total_tasks for class=%d user=%d group=%d\n", kAssignStep,
                 class_rec->cur_total_tasks.amount, step->user_rec != nullptr ? step->user_rec->cur_total_tasks.amount : 0,
                 step->group_rec != nullptr ? step->group_rec->cur_total_tasks.amount : 0);
        machine->tasks_running.increaseReal(initiators, last);
        step->initiator_total += initiators;

        // Exclusive use becomes 1 through the last interfering space; the spaces after it keep
        // the old value.
        if (exclusive) machine->exclusive_use.increaseReal(1 - machine->exclusive_use.amount, last);
        const bool starters_full = machine->steps_running.amount >= machine->starters_limit();
        if (runclass->count.amount >= runclass->max || starters_full) class_rec->nodes.decreaseReal(1, last);
        if (starters_full || exclusive) machines_with_free_initiators -= 1;
        dprintfx(D_NEGOTIATE, 0, "%s: machine %s: tasks_running=%d steps_running=%d runclass_rec->count=%d\n",
                 kAssignStep, name, machine->tasks_running.amount, machine->steps_running.amount, runclass->count.amount);
        if (machine->preempted_initiators > 0) step->use_pre = 1;
      }
    }
  }
  step->requirements_consumed = 1;
}
