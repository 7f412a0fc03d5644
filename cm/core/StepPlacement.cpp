// Starting a placed step, booking machines for it, the load-average adjustment of the booked
// machines and the default negotiation's adapter test (cm/cm.h).
#include <time.h>

#include <algorithm>

#include "AdapterService.h"
#include "ClassRec.h"
#include "Gang.h"
#include "NegotiatorCmd.h"
#include "Scheduler.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/Adapter.h"
#include "qm/AdapterReq.h"
#include "qm/AdapterUsage.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/Log.h"
#include "qm/MachineQueue.h"
#include "qm/Node.h"
#include "qm/QmError.h"
#include "qm/ResourceAmountTime.h"
#include "qm/StepVars.h"

// The invariants of the booking queues and of the server path end the daemon: no request or
// report can break them.
#define SCHEDULER_FATAL(...) \
  (_qmexcept_File = "cm/Scheduler", _qmexcept_Line = __LINE__, _qmexcept_Exit = 1, qmexcept(__VA_ARGS__))

namespace {

constexpr const char kAssignFn[] = "int cm::assign_step(cmMachine*, cmStep*, Vector<cmMachine*>*)";
constexpr const char kAdjustFn[] = "void cm::adjust_loadavg_machs(Vector<cmMachine*>*, Vector<int>*)";

Node* first_node(cmStep* step) {
  UiListCursor cursor = nullptr;
  return step->nodes().next(cursor);
}

// The queue listing around a start, written only when D_QUEUE is on.
void show_queues_around_start(cm* central, cmStep* step, const char* heading) {
  if (!dprintf_flag_is_set(D_QUEUE, 0)) return;
  dprintfx(D_QUEUE, 0, "\n");
  dprintfx(D_QUEUE, 0, "%s", heading);
  central->show_queues(step);
  dprintfx(D_QUEUE, 0, "\n");
}

// The step's machine array has room for the nodes' machine maxima, at least one machine
// (cmStep::initialize); past that it is made again one slot larger at each booking, so that it
// always holds the slots booked before: every one of them moves to the larger array.
void store_booked_machine(cmStep* step, int slot, cmMachine* machine) {
  const int room = std::max(step->get_maximum_nodes(), 1);
  if (step->run_mach == nullptr || slot >= room) {
    auto** larger = new cmMachine*[std::max(room, slot + 1)]();
    for (int i = 0; step->run_mach != nullptr && i < slot; ++i) larger[i] = step->run_mach[i];
    delete[] step->run_mach;
    step->run_mach = larger;
  }
  step->run_mach[slot] = machine;
}

// Every requirement an adapter of the machine took on for the step (by the adapter test) booked
// on that adapter for the machine's usage.
void book_adapter_requirements(cmStep* step, cmMachine* machine, Node* node, NodeMachineUsage* usage) {
  // The adapters hold the requirements of the step tested last on the machine, which need not be
  // this one: they take this step's on again first.
  adapter_service::serve_requirements(step, machine, node, QmAdapter::NOW, nullptr);
  UiList<QmAdapter>& adapters = machine->adapter_list().getList();
  UiListCursor cursor = nullptr;
  for (QmAdapter* adapter = adapters.next(cursor); adapter != nullptr; adapter = adapters.next(cursor)) {
    for (AdapterReq* requirement = adapter->getFirstAdapterReq(step->mplID()); requirement != nullptr;
         requirement = adapter->getNextAdapterReq(step->mplID())) {
      if (usage != nullptr) {
        if (QmError* error = adapter->serviceRequirement(usage, *requirement, requirement->instances, step->mplID())) {
          error->explain(D_ALWAYS);
          delete error;
        }
      }
      dprintfx(D_NEGOTIATE, 0,
               "Step %s has adapter req't; adding adapter, Not Shared %d, US %d, protocol %s, tasks %d\n",
               step->id().chars(), requirement->sharing == AdapterReq::NOT_SHARED ? 1 : 0,
               requirement->subsystem == AdapterReq::US ? 1 : 0, requirement->protocol.chars(), 1);
    }
  }
}

void append_booked_machines(cmStep* step, int n, Vector<cmMachine*>* assigned) {
  for (int i = 0; i < n; ++i) assigned->insert(step->run_mach[i]);
}

}  // namespace

void cm::start_step(cmStep* step) {
  const char* id = step->id().chars();
  if (dprintf_flag_is_set(D_QUEUE, 0)) dprintfx(D_QUEUE, 0, "Starting step %s\n", id);
  show_queues_around_start(this, step, "Queues before starting step\n");
  dequeue_step(step);
  step->change_state(Step::PENDING);

  const int t = static_cast<int>(time(nullptr));
  step->dispatched(t);
  dprintfx(D_NEGOTIATE, 0, "step %s dispatch time is %d\n", id, t);
  step->soft_limit_passed = 0;

  const LimitPair& limits = step->stepVars()->wall_clock_limit;
  const int hard = clamp_to_int(limits.hard);
  dprintfx(D_NEGOTIATE, 0, "Step %s hard limit is %d\n", id, hard);
  if (hard != -1) {
    // Added in 64 bits: a sum beyond the int range is the latest end there is.
    const int end = add_clamped(t, hard);
    step->expected_end_time = end;
    step->planned_end_time = end;
    dprintfx(D_NEGOTIATE, 0, "step %s end time is %d\n", id, end);
  }
  const int t2 = static_cast<int>(time(nullptr));
  const int soft = clamp_to_int(limits.soft);
  dprintfx(D_NEGOTIATE, 0, "Step %s soft limit is %d\n", id, soft);
  if (soft != -1) {
    step->soft_limit_end_time = add_clamped(t2, soft);
    dprintfx(D_NEGOTIATE, 0, "step %s soft limit end time is %d\n", id, step->soft_limit_end_time);
  }
  step->dispatch_count += 1;

  if (scheduler != nullptr) scheduler->manage_wallclockqueue(step);
  enqueue_step(step);
  show_queues_around_start(this, step, "Queues after starting step\n");
  step->refreshMachineList();
  step->updateOldestQMVersion();

  // A gang step placed over running steps waits for them in a thread of its own; every other
  // start order goes straight to the schedd.
  cmMachine* schedd = step->schedd_machine;
  if (schedd == nullptr) SCHEDULER_FATAL("Schedd for step %s is not available.", id);
  if (Gang* gang = Gang::current(); gang != nullptr && step->gang_victims().count() > 0) {
    gang->start_order_thread(step, 0);
    return;
  }
  schedd->machineQueue(Machine::SCHEDD_QUEUE)->enQueue(new JobStartCommand(step), schedd);
}

int cm::note_assigned_machine(cmStep* step, cmMachine* machine) {
  machine->set_flag(cmMachine::STEP_ASSIGNED);
  const int slot = step->run_machine_count;
  store_booked_machine(step, slot, machine);
  if (slot == 0) step->first_machine = machine;
  step->run_machine_count = slot + 1;
  return slot + 1;
}

int cm::assign_step(cmMachine* machine, cmStep* step, Vector<cmMachine*>* assigned) {
  const char* id = step->id().chars();
  Node* node = first_node(step);
  NodeMachineUsage* usage = node != nullptr ? node->addMachine(machine) : nullptr;
  const int n = note_assigned_machine(step, machine);
  dprintfx(D_NEGOTIATE | D_FULLDEBUG, 0, "Machine %s assigned to step %s as processor %d.\n", machine->name().chars(),
           id, n);

  RunClassRec* runclass = nullptr;
  if (step->class_rec != nullptr) {
    runclass = machine->runclasspath.find(const_cast<char*>(step->class_rec->className()));
  }
  if (runclass == nullptr) SCHEDULER_FATAL("Server run class record not found for step %s", id);
  const int space = ResourceAmountTime::lastInterferingVirtualSpace;
  runclass->count.increaseReal(1, space);
  machine->steps_running.increaseReal(1, space);

  if (step->adapterReqCount() > 0) {
    book_adapter_requirements(step, machine, node, usage);
  } else if (step->mode == Step::PARALLEL && node != nullptr) {
    step->addIPAdapter(machine->name(), machine, usage, node->initiatorCount(0), 0);
  }

  if (QmConfig::this_cluster != nullptr && node != nullptr) {
    QmConfig::this_cluster->useResources(node, 1, machine, 0, step->id());
  }
  dprintfx(D_FULLDEBUG | D_RESOURCE, 0, "CONS %s: called useResources on machine %s for step %s (STATE: %s) mpl: %d.\n",
           kAssignFn, machine->name().chars(), id, step->stateName(), step->mplID());

  const int max = node != nullptr ? node->max_instances : 1;
  // A node that asks for a minimum above its maximum (the counts come from the job command file)
  // starts at its maximum: the queues never see a step they cannot account for.
  const int min = node != nullptr ? std::min(node->min_instances, max) : 1;
  if (max == 1) {
    assigned->insert(machine);
    return 1;
  }
  if (n == max && min != max) {
    if (!dequeue_minimum(step)) SCHEDULER_FATAL("Step %s not in minimum servers queue.", id);
    assigned->insert(machine);
    return 1;
  }
  if (n == max) {
    if (!assignedqueue.dequeue(step)) SCHEDULER_FATAL("Step %s not in assigned servers queue.", id);
    append_booked_machines(step, n, assigned);
    return 1;
  }
  if (n == min) {
    if (min != 1 && !assignedqueue.dequeue(step)) SCHEDULER_FATAL("Step %s not in assigned servers queue.", id);
    if (!enqueue_minimum(step)) SCHEDULER_FATAL("Step %s already in minimum servers queue.", id);
    append_booked_machines(step, n, assigned);
    return 0;
  }
  if (n == 1) {
    if (!assignedqueue.enqueue(step)) {
      dprintfx(D_ALWAYS, 0, "ERROR %s %d: Step %s already in assigned servers queue.\n", "cm/Scheduler", __LINE__, id);
    }
    return 0;
  }
  if (n > min) assigned->insert(machine);
  return 0;
}

void cm::adjust_loadavg_machs(Vector<cmMachine*>* machines, Vector<int>* counts) {
  const bool listing = dprintf_flag_is_set(D_MACHINE, 0) != 0;
  if (listing) {
    dprintfx(D_MACHINE, 0, "\n");
    dprintfx(D_MACHINE, 0, "Server list order before update\n");
    serverpath.do_scan(nullptr, nullptr, nullptr);
  }
  for (int i = 0; machines != nullptr && i < machines->size(); ++i) {
    cmMachine* machine = (*machines)[i];
    MachineLockGuard lock(machine, kAdjustFn);
    const char* name = machine->name().chars();
    if (!machine->has_flag(cmMachine::ON_SERVERPATH) || !serverpath.do_dequeue(machine)) {
      SCHEDULER_FATAL("Machine %s not found in server list.", name);
    }
    machine->clear_flag(cmMachine::ON_SERVERPATH);
    machine->adjust_loadavg(counts != nullptr ? (*counts)[i] : 1);
    if (machine->has_flag(cmMachine::NO_LONGER_AVAILABLE)) {
      machine->clear_flag(cmMachine::NO_LONGER_AVAILABLE);
      continue;
    }
    if (!serverpath.do_enqueue(machine, nullptr)) SCHEDULER_FATAL("Machine %s already on server list.", name);
    machine->set_flag(cmMachine::ON_SERVERPATH);
  }
  if (listing) {
    dprintfx(D_MACHINE, 0, "Server list order after update\n");
    serverpath.do_scan(nullptr, nullptr, nullptr);
    dprintfx(D_MACHINE, 0, "\n");
  }
}

int cm::check_adapter_usage(cmStep* step, cmMachine* machine, Node* node, QmAdapter::_can_service_when when,
                            int /*unused*/) {
  adapter_service::Outcome outcome = adapter_service::serve_requirements(step, machine, node, when, nullptr);
  if (outcome.met) return outcome.least;
  dprintfx(D_NEGOTIATE, 0, "%s: adapters on machine %s cannot service adapter requirements for step.\n",
           step->id().chars(), machine->name().chars());
  for (const auto& error : outcome.errors) error->explain(D_NEGOTIATE);
  return 0;
}
