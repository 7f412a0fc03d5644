// The start command's placement: validating the external scheduler's machine and adapter lists,
// booking and recording the machines of each node, the undo, and the restart of a preempted step
// (cm/StartCommand.h).
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "ClassRec.h"
#include "NegotiatorCmd.h"
#include "StartCommand.h"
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
#include "qm/SubTypes.h"
#include "qm/Task.h"

// A booked machine without the step's run-class record cannot come from a request: check_mach
// found the record under the same locks.
#define START_FATAL(...) \
  (_qmexcept_File = "cm/UserCmd", _qmexcept_Line = __LINE__, _qmexcept_Exit = 1, qmexcept(__VA_ARGS__))

namespace {

// These signatures serve as labels in log lines and as the caller's name for the machine lock
// guards; no decision depends on them.
constexpr const char kVerifyFn[] =
    "int StartCommand::verifyUsage(cmStep*, Vector<cmMachine*>*, Vector<string>&, Vector<string>&, Vector<string>&)";
constexpr const char kStartExtFn[] =
    "int StartCommand::start_step_ext(cmStep*, Vector<cmMachine*>*, Vector<string>&, Vector<string>&, "
    "Vector<string>&, Vector<int>&, Vector<long long unsigned int>&)";
constexpr const char kAssignFn[] = "int StartCommand::assign_step(cmStep*, UiList<cmMachine>*, Node*)";
constexpr const char kAssignToMachFn[] = "void StartCommand::assign_step_to_mach(cmStep*, Node*, int, cmMachine*, int)";
constexpr const char kAssignExtFn[] =
    "int StartCommand::assign_step_ext(cmStep*, UiList<cmMachine>*, Node*, int&, int, Vector<string>&, "
    "Vector<string>&, Vector<string>&, Vector<int>&, Vector<long long unsigned int>&)";
constexpr const char kReassignFn[] = "int StartCommand::reassign_step(cmStep*)";
constexpr const char kDecrementFn[] = "void StartCommand::decrement_preempted_initiators(cmStep*)";

// The step's task distribution: by nodes, by packing (unlimited blocking) or blocking by a factor.
enum Distribution { BY_NODES = 0, BY_PACKING = 1, BY_BLOCKING = 2 };

// Reads the distribution from the step's variables and sets the factor in every case, so callers
// need no default of their own. A missing or non-positive factor becomes 1. An unspecified kind
// gives BY_NODES even if a factor is set; an unlimited kind gives BY_PACKING; any other kind, say
// with factor 4, gives BY_BLOCKING and 4.
int distribution_of(cmStep* step, int* blocking_factor) {
  const StepVars* vars = step->stepVars();
  *blocking_factor = vars != nullptr && vars->blocking_factor > 0 ? vars->blocking_factor : 1;
  if (vars == nullptr || vars->blocking_kind == StepVars::BLOCKING_UNSPECIFIED) return BY_NODES;
  return vars->blocking_kind == StepVars::BLOCKING_UNLIMITED ? BY_PACKING : BY_BLOCKING;
}

// Makes the same choice as check_mach, so that booking looks up the run class under the name that
// was tested.
const char* class_name_of(cmStep* step) {
  return step->class_rec != nullptr ? step->class_rec->className() : step->stepVars()->job_class.chars();
}

bool asks_not_shared(cmStep* step) { return step->sharing == Step::NOT_SHARED; }

// Works as a switch, not a counter: turning it on twice leaves the amount at 1, and turning it off
// takes away whatever is there. Repeated bookings of one machine therefore do not pile up.
void set_not_shared(cmMachine* machine, int on) {
  const int space = ResourceAmountTime::lastInterferingVirtualSpace;
  if (on && machine->exclusive_use.amount == 0) machine->exclusive_use.increaseReal(1, space);
  if (!on && machine->exclusive_use.amount > 0) machine->exclusive_use.decreaseReal(machine->exclusive_use.amount, space);
}

// The named devices of one task, looked up on its machine: 0 or -21.
int look_up_devices(cmMachine* machine, int task, int per_task, Vector<string>& devices) {
  // Each task owns a run of per_task entries: task 2 with 2 per task covers entries 4 and 5. With
  // per_task 0 the range is empty and the lookup succeeds; the size test cuts off a list that is
  // too short.
  for (int i = task * per_task; i < task * per_task + per_task && i < devices.size(); ++i) {
    if (machine->get_adapter(devices[i]) == nullptr) {
      dprintfx(D_ALWAYS, 0, "Adapter %s could not be found for machine %s\n", devices[i].chars(),
               machine->name().chars());
      return StartCommand::API_BAD_ADAPTER;
    }
  }
  return 0;
}

bool is_protocol(const char* protocol) {
  for (const char* known : {"MPI", "DEXI", "MPI_DEXI", "PVM"}) {
    if (stricmp(protocol, known) == 0) return true;
  }
  return false;
}

// Every adapter usage the step's nodes hold on their machines, given back to its adapter when it
// was taken into use, then dropped with the machines.
void release_usages(cmStep* step, bool booked) {
  UiListCursor node_cursor = nullptr;
  for (Node* node = step->nodes().next(node_cursor); node != nullptr; node = step->nodes().next(node_cursor)) {
    UiListCursor cursor = nullptr;
    for (auto* pair = node->machines().next(cursor); pair != nullptr; pair = node->machines().next(cursor)) {
      NodeMachineUsage* usage = pair->attribute;
      if (usage == nullptr) continue;
      UiListCursor adapter_cursor = nullptr;
      // With booked false the loop body is skipped, because nothing was taken from the adapters
      // and giving it back would inflate their resources. The records themselves are dropped below
      // in either case.
      for (auto* used = usage->adapters().next(adapter_cursor); booked && used != nullptr;
           used = usage->adapters().next(adapter_cursor)) {
        if (used->object == nullptr || used->attribute == nullptr) continue;
        if (QmError* error = used->object->increaseRealResources(used->attribute, step->mplID())) delete error;
      }
    }
  }
  step->removeAdapters();
}

template <class Visit>
void for_each_held_machine(cmStep* step, Visit visit) {
  // Walks node by node and calls visit for each machine that is a cmMachine and has a usage
  // record; other pairs are passed over. A false return from visit ends the whole walk, not just
  // the current node. The index counts visited machines and starts again at 0 for each node.
  UiListCursor node_cursor = nullptr;
  for (Node* node = step->nodes().next(node_cursor); node != nullptr; node = step->nodes().next(node_cursor)) {
    UiListCursor cursor = nullptr;
    int index = 0;
    for (auto* pair = node->machines().next(cursor); pair != nullptr; pair = node->machines().next(cursor)) {
      auto* machine = dynamic_cast<cmMachine*>(pair->object);
      if (machine == nullptr || pair->attribute == nullptr) continue;
      if (!visit(node, machine, pair->attribute, index++)) return;
    }
  }
}

}  // namespace

// --- Validation -----------------------------------------------------------------------------------

int StartCommand::verifyUsage(cmStep* step, Vector<cmMachine*>* machines, Vector<string>& devices,
                              Vector<string>& protocols, Vector<string>& subsystems) {
  // The machine list has one entry per task, so M is a task count. Q and D divide the protocol and
  // device entries among the tasks: 8 entries for 4 machines give 2 each. Without protocols Q is
  // 0, and the device lookups in the order checks test nothing.
  const int M = machines->size();
  const int Q = M > 0 ? protocols.size() / M : 0;
  const int D = M > 0 ? devices.size() / M : 0;
  int min_tasks = 0, max_tasks = 0, min_instances = 0, max_instances = 0;
  UiListCursor cursor = nullptr;
  for (Node* node = step->nodes().next(cursor); node != nullptr; node = step->nodes().next(cursor)) {
    // A node of 1 to 3 instances with 2 tasks each adds 2 to min_tasks and 6 to max_tasks; alone
    // it accepts lists of 2 to 6 entries.
    const int k = node->initiatorCount(0);
    min_tasks += node->min_instances * k;
    max_tasks += node->max_instances * k;
    min_instances += node->min_instances;
    max_instances += node->max_instances;
  }
  if (M < min_tasks || M > max_tasks) {
    dprintfx(D_FULLDEBUG, 0, "%s: Min tasks=%d, Machine List Size=%d, Max tasks=%d\n", kVerifyFn, min_tasks, M,
             max_tasks);
    return API_BAD_MACHINE_LIST;
  }

  int blocking = 1;
  // Packing has no branch of its own: only the task totals bind its list, and its devices are
  // first looked up in assign_step_ext.
  const int mode = distribution_of(step, &blocking);
  if (mode == BY_NODES) {
    // First pass: the entries of one machine must stand together. In a, a, b, a the last a is
    // already known but follows b, so the list is out of order. The set then gives the number of
    // distinct machines, which is compared with the instances instead of the tasks.
    std::unordered_set<cmMachine*> seen;
    for (int e = 0; e < M; ++e) {
      cmMachine* machine = (*machines)[e];
      cmMachine* previous = e > 0 ? (*machines)[e - 1] : nullptr;
      const bool known = !seen.insert(machine).second;
      if (known && machine != previous) {
        dprintfx(D_FULLDEBUG, 0, "%s: Out of order node %s (follows %s)\n", kVerifyFn, machine->name().chars(),
                 previous->name().chars());
        return API_OUT_OF_ORDER;
      }
    }
    const int N = static_cast<int>(seen.size());
    if (N < min_instances || N > max_instances) {
      dprintfx(D_FULLDEBUG, 0, "%s: Min node instances=%d, Node list size=%d, Max node instances=%d\n", kVerifyFn,
               min_instances, N, max_instances);
      return API_BAD_MACHINE_LIST;
    }
    // Second pass: deals the list out to the instances, k equal entries each. With k = 2, the list
    // a, a, b, b fills two instances, and a, a, a, a fails at its third entry because successive
    // instances may not share a machine. As previous survives the change of node, that rule also
    // holds between the last instance of one node and the first of the next.
    int e = 0;
    cmMachine* previous = nullptr;
    cursor = nullptr;
    for (Node* node = step->nodes().next(cursor); node != nullptr; node = step->nodes().next(cursor)) {
      const int k = node->initiatorCount(0);
      // A node takes entries up to its max_instances before the next node gets any. start_step_ext
      // deals out the list by the same bounds, so a change to one walk needs the same change in
      // the other.
      for (int instance = 0; instance < node->max_instances && e < M; ++instance) {
        cmMachine* machine = (*machines)[e];
        if (machine == previous) {
          dprintfx(D_FULLDEBUG, 0, "%s: Machine %s assigned to node after  %s\n", kVerifyFn, machine->name().chars(),
                   previous->name().chars());
          return API_BAD_MACHINE_LIST;
        }
        previous = machine;
        if (int rc = look_up_devices(machine, e, Q, devices)) return rc;
        ++e;
        for (int t = 1; t < k; ++t, ++e) {
          // A list that ends inside an instance does not fit the node.
          if (e >= M) return API_BAD_MACHINE_LIST;
          if ((*machines)[e] != machine) {
            dprintfx(D_FULLDEBUG, 0, "%s: Found Machine %s instead of %d occurances of %s\n", kVerifyFn,
                     (*machines)[e]->name().chars(), k, machine->name().chars());
            return API_BAD_MACHINE_LIST;
          }
          if (int rc = look_up_devices(machine, e, Q, devices)) return rc;
        }
      }
    }
  } else if (mode == BY_BLOCKING) {
    // Here equal entries come in blocks of the blocking factor. With factor 3, the list a, a, a,
    // b, b is two blocks; the last may be short because the inner loop ends with the list. Two
    // blocks in a row on one machine are accepted, unlike in the branch by nodes.
    int e = 0;
    cursor = nullptr;
    for (Node* node = step->nodes().next(cursor); node != nullptr; node = step->nodes().next(cursor)) {
      for (int block = 0; block < node->max_instances && e < M; ++block) {
        cmMachine* machine = (*machines)[e];
        if (int rc = look_up_devices(machine, e, Q, devices)) return rc;
        ++e;
        for (int t = 1; t < blocking && e < M; ++t, ++e) {
          if ((*machines)[e] != machine) {
            dprintfx(D_FULLDEBUG, 0, "%s: Found Machine %s instead of %d occurances of %s\n", kVerifyFn,
                     (*machines)[e]->name().chars(), blocking, machine->name().chars());
            return API_BAD_MACHINE_LIST;
          }
          if (int rc = look_up_devices(machine, e, Q, devices)) return rc;
        }
      }
    }
  }

  // The machine rules have been met by now, and without protocols the remaining checks have
  // nothing to test.
  if (protocols.size() == 0) {
    dprintfx(D_ALWAYS, 0, "%s Node check OK.  No adapter resources being assigned.  Returning API_OK\n", kVerifyFn);
    return API_OK;
  }
  dprintfx(D_FULLDEBUG, 0, "%s: Protocols = %d, Machines = %d\n", kVerifyFn, protocols.size(), M);
  // Without device entries per task the protocol entries cannot be divided among the tasks.
  if (D == 0 || protocols.size() % D != 0) return API_BAD_ADAPTER_COUNT;
  // Compares each later group of D protocols with the first group, position by position. With D =
  // 2 and 6 protocols, entries 2 and 3, then 4 and 5, are held against 0 and 1.
  for (int t = 1; t * D + D <= protocols.size(); ++t) {
    for (int i = 0; i < D; ++i) {
      const string& protocol = protocols[t * D + i];
      if (strcmpx(protocol.chars(), protocols[i].chars()) != 0) {
        dprintfx(D_ALWAYS, 0, "Window %d on task %d has protocol %s but previous tasks had protocol %s.\n", i, t,
                 protocol.chars(), protocols[i].chars());
        return API_WINDOW_PROTOCOL;
      }
    }
  }
  // The subsystem each protocol was first given with (by upper-case protocol name).
  std::map<std::string, std::string> recorded;
  for (int i = 0; i < protocols.size(); ++i) {
    const char* protocol = protocols[i].chars();
    if (!is_protocol(protocol)) return API_BAD_PROTOCOL;
    std::string key = protocol;
    for (char& c : key) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    const std::string subsystem = i < subsystems.size() ? subsystems[i].chars() : "";
    // The lookup creates an empty entry on first sight, and an empty subsystem settles nothing: a
    // later US or IP can still fill it. Once US is kept, IP for the same protocol is a conflict,
    // and so is an entry with no subsystem.
    std::string& kept = recorded[key];
    if (kept.empty()) {
      kept = subsystem;
    } else if (kept != subsystem) {
      dprintfx(D_ALWAYS, 0, "The protocol for %s communication is specified as both IP and User\n", protocol);
      return API_PROTOCOL_SUBSYSTEMS;
    }
  }
  // A protocol counts as used only when a subsystem was kept for it. MPI and DEXI together make a
  // count of 2 and pass; MPI_DEXI or PVM must be the only one counted.
  auto used = [&](const char* name) {
    auto found = recorded.find(name);
    return found != recorded.end() && !found->second.empty();
  };
  int used_count = 0;
  for (const auto& entry : recorded) used_count += entry.second.empty() ? 0 : 1;
  if (used("MPI_DEXI") && used_count > 1) {
    dprintfx(D_ALWAYS, 0, "MPI_DEXI cannot be specified with any other protocol\n");
    return API_PROTOCOL_COMBINATION;
  }
  if (used("PVM") && used_count > 1) {
    dprintfx(D_ALWAYS, 0, "PVM cannot be specified with any other protocol\n");
    return API_PROTOCOL_COMBINATION;
  }
  // Checks the kept values, one for each protocol, after the conflicts are ruled out. A protocol
  // without a subsystem passes.
  for (const auto& entry : recorded) {
    const char* subsystem = entry.second.c_str();
    if (subsystem[0] != '\0' && stricmp(subsystem, "US") != 0 && stricmp(subsystem, "IP") != 0) {
      dprintfx(D_ALWAYS, 0, "%s is an unrecognized protocol\n", subsystem);
      return API_BAD_SUBSYSTEM;
    }
  }
  dprintfx(D_ALWAYS, 0, "%s successful\n", kVerifyFn);
  return API_OK;
}

// --- Booking and recording ------------------------------------------------------------------------

void StartCommand::book_machine(cmStep* step, cmMachine* machine, int k, int sign, int index) {
  // The counters change here: the machine's write lock, not a read lock.
  MachineLockGuard lock(machine, kStartExtFn);
  // Adds (sign 1) or takes back (sign -1) one node instance of k tasks on this machine. The
  // machine's running tasks and the run class's count move one way while the class's free
  // initiators move the other, so both directions must change the same set of counters.
  const char* name = machine->name().chars();
  dprintfx(D_NEGOTIATE | D_FULLDEBUG | D_NOHEADER, 0,
           sign > 0 ? "mach_list[%d] = %s added to node\n" : "undoing mach_list[%d] = %s \n", index, name);
  RunClassRec* runclass = machine->runclasspath.find(const_cast<char*>(class_name_of(step)));
  if (runclass == nullptr || step->class_rec == nullptr) {
    START_FATAL("Server run class record not found for step %s", step->id().chars());
  }
  ClassRec* cls = step->class_rec;
  const int space = ResourceAmountTime::lastInterferingVirtualSpace;
  const bool not_shared = asks_not_shared(step);
  // Full means that either limit is reached: the run class's maximum or the machine's starter
  // limit. It reads the counters at the moment of the call, so its place among the updates
  // matters.
  auto full = [&] {
    return runclass->count.amount >= runclass->max || machine->tasks_running.amount >= machine->starters_limit();
  };
  if (sign > 0) {
    machine->tasks_running.increaseReal(k, space);
    runclass->count.increaseReal(k, space);
    cls->initiators.decreaseReal(k, space);
    // Tested after the counts went up: with max 4, a count of 2 and k = 2 the class reaches 4, and
    // the machine no longer counts among the nodes available to the class.
    if (full()) cls->nodes.decreaseReal(1, space);
    machine->set_flag(cmMachine::STEP_ASSIGNED);
    machine->steps_running.increaseReal(1, space);
    if (not_shared) set_not_shared(machine, 1);
  } else {
    if (not_shared) set_not_shared(machine, 0);
    // Must run before the counts go down, so that it sees the state the booking left. In the
    // example of max 4 it finds 4 and returns the node; after the decrease it would find 2 and the
    // node would stay lost.
    if (full()) cls->nodes.increaseReal(1, space);
    machine->tasks_running.decreaseReal(k, space);
    runclass->count.decreaseReal(k, space);
    cls->initiators.increaseReal(k, space);
    machine->clear_flag(cmMachine::STEP_ASSIGNED);
    machine->steps_running.decreaseReal(1, space);
  }
  dprintfx(D_FULLDEBUG, 0, "(%d) %s (%s)\n", index, name, not_shared ? "NOT SHARED" : "SHARED");
  dprintfx(D_NEGOTIATE | D_FULLDEBUG, 0,
           "Runclass count %d, machine steps running %d, machine tasks running %d, runclass nodes available %d, "
           "runclass initiators available %d\n",
           runclass->count.amount, machine->steps_running.amount, machine->tasks_running.amount, cls->nodes.amount,
           cls->initiators.amount);
}

// Clears what an attempt recorded on the step. The usages go first because release_usages finds
// them through the nodes' machine lists, which removeMachines then empties. The flag tells whether
// the adapters' resources were taken and must be given back.
void StartCommand::forget_assignment(cmStep* step, bool usages_booked) {
  release_usages(step, usages_booked);
  step->removeMachines();
  for (int i = 0; step->run_mach != nullptr && i < step->run_machine_count; ++i) step->run_mach[i] = nullptr;
  step->run_machine_count = 0;
  step->first_machine = nullptr;
}

// With five empty lists the extended start finds no adapters per task, and each node goes through
// assign_step, which works from the step's own adapter requirements.
int StartCommand::start_step(cmStep* step, Vector<cmMachine*>* machines) {
  Vector<string> devices(0, 5), protocols(0, 5), subsystems(0, 5);
  Vector<int> windows(0, 5);
  Vector<unsigned long long> memory(0, 5);
  return start_step_ext(step, machines, devices, protocols, subsystems, windows, memory);
}

// Validates first, then books and assigns node by node, and finally either hands the step to the
// central manager or undoes it all. do_command calls it with the queues guard and the step's write
// lock held, and the counters tested by check_mach are changed only from here on.
int StartCommand::start_step_ext(cmStep* step, Vector<cmMachine*>* machines, Vector<string>& devices,
                                 Vector<string>& protocols, Vector<string>& subsystems, Vector<int>& windows,
                                 Vector<unsigned long long>& memory) {
  const char* id = step->id().chars();
  dprintfx(D_FULLDEBUG, 0, "%s: %s\n", kStartExtFn, id);
  cm* central = cm::thecm;
  // A preempted step still has its machines, so the machine and adapter lists are ignored. The
  // resume order is queued only after reassign_step has booked everything again.
  if (step->state == Step::PREEMPTED) {
    const int rc = reassign_step(step);
    if (rc == API_OK) queue_resume_order(step, kStartExtFn);
    return rc;
  }

  const int M = machines->size();
  const int P = M > 0 ? devices.size() / M : 0;
  int rc = verifyUsage(step, machines, devices, protocols, subsystems);
  if (rc != API_OK) return rc;
  // The five adapter lists are parallel: lists of unequal length are refused before any booking.
  const int entries = devices.size();
  // assign_step_ext reads all five lists with one position and no bounds test, and this check is
  // what allows it. Five empty lists are equal too and mean a start without named adapters.
  if (protocols.size() != entries || subsystems.size() != entries || windows.size() != entries ||
      memory.size() != entries) {
    dprintfx(D_ALWAYS, 0, "%s: adapter lists of unequal length for step %s\n", kStartExtFn, id);
    return API_BAD_ADAPTER_COUNT;
  }

  struct Booking {
    cmMachine* machine;
    int k;
    int index;
  };
  // Remembers each booking with the k it was made with, so that the undo reverses exactly those.
  // This includes the machines of the node whose assignment failed, since they are booked before
  // it is tried.
  std::vector<Booking> booked;
  int m = 0;
  int position = 0;
  UiListCursor cursor = nullptr;
  for (Node* node = step->nodes().next(cursor); node != nullptr && rc == API_OK; node = step->nodes().next(cursor)) {
    const int k = node->initiatorCount(0);
    UiList<cmMachine> working;
    // One pass handles one instance, and m jumps over its k entries: with k = 2, the list a, a, b,
    // b books a at 0 and b at 2, two tasks each. m is not reset between nodes, so each node goes
    // on where the last one stopped.
    for (int j = 0; j < node->max_instances && m < M; ++j) {
      cmMachine* machine = (*machines)[m];
      working.insert_last(machine);
      book_machine(step, machine, k, 1, m);
      booked.push_back({machine, k, m});
      // A node with no initiators still uses up one entry.
      m += k > 0 ? k : 1;
    }
    // Without devices per task the step's own requirements choose the adapters; otherwise the
    // request's lists do. position is passed by reference so that the next node continues in those
    // lists.
    rc = P == 0 ? assign_step(step, &working, node)
                : assign_step_ext(step, &working, node, position, P, devices, protocols, subsystems, windows, memory);
    working.destroy();
  }
  if (rc != API_OK) {
    // The counters are reversed machine by machine under each machine's lock before the step
    // forgets which machines it had.
    for (const Booking& booking : booked) book_machine(step, booking.machine, booking.k, -1, booking.index);
    // What this request recorded on the step goes too: a later start finds no stale machines.
    forget_assignment(step, P > 0 || step->adapterReqCount() > 0);
  }
  step->refreshMachineList();
  if (rc == API_OK) {
    if (M > 0) step->first_machine = (*machines)[0];
    // Reached only once each node is booked and recorded, as a later failure would have no undo.
    central->start_step(step);
    dprintfx(D_FULLDEBUG, 0, "Started step %s\n", id);
  } else {
    dprintfx(D_ALWAYS, 0, "%s: Cannot start step %s.  rc = %d\n", kStartExtFn, id, rc);
  }
  return rc;
}

// Checks and records the machines of one node using the step's own requirements. User space
// requirements are treated as AVERAGE for the duration of the call and get their old level back
// before it returns, whether it succeeds or not.
int StartCommand::assign_step(cmStep* step, UiList<cmMachine>* machines, Node* node) {
  const int k = node->initiatorCount(0);
  std::vector<int> service_classes;
  bool changed = false;
  UiListCursor cursor = nullptr;
  UiList<AdapterReq>& requirements = step->adapterReqs();
  for (AdapterReq* requirement = requirements.next(cursor); requirement != nullptr;
       requirement = requirements.next(cursor)) {
    static const char* const kServiceClasses[] = {"Low", "Average", "High"};
    const int level = requirement->comm_level;
    dprintfx(D_FULLDEBUG, 0, "Service Class = %s\n",
             level >= AdapterReq::LOW && level <= AdapterReq::HIGH ? kServiceClasses[level] : "Unknown");
    // Each level is saved, changed or not, because the restoring loop matches by position. For a
    // Low US and a High IP requirement the list is Low, High, though only the first is altered.
    service_classes.push_back(requirement->comm_level);
    if (requirement->subsystem == AdapterReq::US && requirement->comm_level != AdapterReq::AVERAGE) {
      requirement->comm_level = AdapterReq::AVERAGE;
      changed = true;
    }
  }
  if (changed) dprintfx(D_FULLDEBUG, 0, "One or more network statements was changed to AVERAGE\n");

  int rc = API_OK;
  if (step->adapterReqCount() > 0) {
    // All machines of the node are checked before one is added to it, so a refusal at the third
    // machine leaves none of them recorded on the node. The caller reverses the bookings.
    UiListCursor machine_cursor = nullptr;
    for (cmMachine* machine = machines->next(machine_cursor); machine != nullptr;
         machine = machines->next(machine_cursor)) {
      if (cm::check_adapter_usage(step, machine, node, QmAdapter::NOW, step->mplID()) == 0) {
        rc = API_REQ_NOT_MET;
        break;
      }
    }
  }
  if (rc == API_OK) {
    // The adapter queries in assign_step_to_mach ask for requirements under this id, so it has to
    // be set before the first machine is assigned.
    step->mplID(0);
    int index = 0;
    UiListCursor machine_cursor = nullptr;
    for (cmMachine* machine = machines->next(machine_cursor); machine != nullptr;
         machine = machines->next(machine_cursor)) {
      // The machine must be on the node first: assign_step_to_mach then asks the node for that
      // machine's usage record.
      node->addMachine(machine);
      assign_step_to_mach(step, node, k, machine, index++);
    }
  } else {
    dprintfx(D_ALWAYS, 0, "%s: Adapter check returns API_REQ_NOT_MET \n", kAssignFn);
  }
  if (changed) {
    dprintfx(D_ALWAYS, 0,
             "COMM_LEVEL of network statements in %s was forced to AVERAGE because external scheduler is active\n",
             step->id().chars());
    // Runs after the assignment, which still needs the forced level, and walks the same list in
    // the same order as the saving loop.
    cursor = nullptr;
    size_t i = 0;
    for (AdapterReq* requirement = requirements.next(cursor); requirement != nullptr && i < service_classes.size();
         requirement = requirements.next(cursor)) {
      requirement->comm_level = service_classes[i++];
    }
  }
  return rc;
}

// Fills in the node's usage record for one machine while holding that machine's lock. The adapter,
// requirement and usage being worked on are kept in members of the command, so calls on one
// command object must not overlap.
void StartCommand::assign_step_to_mach(cmStep* step, Node* node, int k, cmMachine* machine, int index) {
  MachineLockGuard lock(machine, kAssignToMachFn);
  current_usage = node->machineUsage(machine);
  if (step->adapterReqCount() == 0) {
    // Without adapter requirements only a parallel step gets an entry, an IP adapter for its k
    // tasks; other steps are just noted on the machine.
    if (step->mode == Step::PARALLEL) step->addIPAdapter(machine->name(), machine, current_usage, k, 0);
  } else {
    UiList<QmAdapter>& adapters = machine->adapter_list().getList();
    for (int t = 0; t < k; ++t) {
      adapter_cursor = nullptr;
      for (current_adapter = adapters.next(adapter_cursor); current_adapter != nullptr;
           current_adapter = adapters.next(adapter_cursor)) {
        for (current_requirement = current_adapter->getFirstAdapterReq(step->mplID()); current_requirement != nullptr;
             current_requirement = current_adapter->getNextAdapterReq(step->mplID())) {
          if (QmError* error = current_adapter->serviceRequirement(current_usage, *current_requirement, k,
                                                                   step->mplID())) {
            error->explain(D_ALWAYS);
            delete error;
          }
          dprintfx(D_NEGOTIATE, 0, "Step %s has adapter req't; adding adapter, Not Shared %d, US %d, instances %d\n",
                   step->id().chars(), current_requirement->sharing == AdapterReq::NOT_SHARED ? 1 : 0,
                   current_requirement->subsystem == AdapterReq::US ? 1 : 0, current_requirement->instances);
        }
      }
    }
  }
  cm::note_assigned_machine(step, machine);
  dprintfx(D_NEGOTIATE | D_FULLDEBUG, 0, "Machine %s assigned to step %s as machine %d, not shared = %d\n",
           machine->name().chars(), step->id().chars(), index, asks_not_shared(step) ? 1 : 0);
  // The members are cleared so that they do not keep pointing at this machine's adapters and usage
  // after its lock is released.
  current_requirement = nullptr;
  current_adapter = nullptr;
  current_usage = nullptr;
}

// Records the named adapters for one node. Each machine takes the next P * k entries of the
// parallel lists: with P = 2 and k = 2 the first machine uses entries 0 to 3 and the second 4 to
// 7. An error return can leave earlier machines and usages recorded; start_step_ext then clears
// them through forget_assignment.
int StartCommand::assign_step_ext(cmStep* step, UiList<cmMachine>* machines, Node* node, int& position, int P,
                                  Vector<string>& devices, Vector<string>& protocols, Vector<string>& subsystems,
                                  Vector<int>& windows, Vector<unsigned long long>& memory) {
  const int k = node->initiatorCount(0);
  dprintfx(D_FULLDEBUG, 0,
           "Processing %d node instances, %d tasks per node instance, each task using %d adapter usages, starting "
           "with %d\n",
           machines->count(), k, P, position);
  UiListCursor cursor = nullptr;
  for (cmMachine* machine = machines->next(cursor); machine != nullptr; machine = machines->next(cursor)) {
    dprintfx(D_FULLDEBUG, 0, "Locate usage for %s on %p\n", machine->name().chars(), static_cast<void*>(node));
    // The adapter books change here: the machine's write lock.
    MachineLockGuard lock(machine, kAssignExtFn);
    current_usage = node->addMachine(machine);
    cm::note_assigned_machine(step, machine);
    for (int u = 0; u < P * k; ++u, ++position) {
      const string& device = devices[position];
      current_adapter = machine->get_adapter(device);
      // Needed although verifyUsage looks devices up, because a packed step's devices are not
      // tested there.
      if (current_adapter == nullptr) {
        dprintfx(D_ALWAYS, 0, "Adapter %s could not be found for machine %s\n", device.chars(),
                 machine->name().chars());
        return API_BAD_ADAPTER;
      }
      const bool user_space = strcmpx(subsystems[position].chars(), "US") == 0;
      dprintfx(D_FULLDEBUG, 0, "%s: %s: Device = %s, Protocol = %s, Subsystem = %s, Window = %d, Memory = %llu, instance = %d\n",
               kAssignExtFn, current_adapter->adapterName().chars(), device.chars(), protocols[position].chars(),
               subsystems[position].chars(), windows[position], memory[position], u % P);
      // An adapter manager can be found by name like any other adapter but is not a physical one,
      // so it is refused before a usage is made for it.
      if (current_adapter->isType(QM_TYPE_ADAPTER_MANAGER)) {
        dprintfx(D_ALWAYS, 0,
                 "Adapter %s on machine %s is not a physical adapter.  Only physical adapters can be assigned to a "
                 "step\n",
                 device.chars(), machine->name().chars());
        return API_BAD_ADAPTER;
      }
      // User space needs a switch adapter; an IP usage may sit on any physical adapter.
      if (user_space && !current_adapter->isType(QM_TYPE_SWITCH_ADAPTER)) {
        dprintfx(D_ALWAYS, 0, "Non-switch adapter requested\n");
        return API_BAD_SUBSYSTEM;
      }
      auto* record = new QmAdapterUsage;
      // Numbers the usages within a task: with P = 2, u = 0, 1, 2, 3 gives 0, 1, 0, 1.
      record->instance_number = u % P;
      record->adapter_name = current_adapter->adapterName();
      record->protocol = protocols[position];
      record->ip = user_space ? 0 : 1;
      record->user_space = user_space ? 1 : 0;
      record->exclusive = 0;
      record->interface_address = current_adapter->interfaceAddress();
      // Window, memory and usage ids are filled in for user space alone; for an IP usage the
      // request's window and memory entries are not read into the record.
      if (user_space) {
        record->window = windows[position];
        record->window2 = windows[position];
        // The kind of switch adapter decides which field carries the requested memory: amount32
        // for a member adapter, memory for the others.
        if (current_adapter->isType(QM_TYPE_MEMBER_SWITCH_ADAPTER)) {
          record->amount32 = static_cast<int>(memory[position]);
        } else {
          record->memory = static_cast<long long>(memory[position]);
        }
        current_adapter->fillUsageIds(record);
      }
      // The usage is attached to the node's record before resources are taken, so release_usages
      // can find it and return them if a later entry fails.
      current_usage->addAdapter(current_adapter, record);
      // Taken into use, as the step's end gives every usage back.
      if (QmError* error = current_adapter->decreaseRealResources(record, step->mplID())) delete error;
      dprintfx(D_FULLDEBUG, 0, "%s\n", record->text().chars());
    }
  }
  current_adapter = nullptr;
  current_usage = nullptr;
  return API_OK;
}

// --- Restarting a preempted step ------------------------------------------------------------------

void StartCommand::decrement_preempted_initiators(cmStep* step) {
  // The -1 lowers the count on the step's machines; reassign_step calls this only when all its
  // tests have passed.
  change_preempted_initiators(step, -1, kDecrementFn,
                              "decrement_preempted_initiators: preempted_initiators decremented to %d on machine %s\n");
}

// Restarts a preempted step on the machines it holds, in two phases: tests that may refuse, then
// changes that may not. Taking the step off the preempted queue comes first and also proves that
// it was there; a refusal puts it back.
int StartCommand::reassign_step(cmStep* step) {
  cm* central = cm::thecm;
  const char* id = step->id().chars();
  if (!central->dequeue_systempreempted(step)) {
    dprintfx(D_ALWAYS, 0,
             " could not find step %s on system preempted steps queue. Request to restart step will be ignored\n", id);
    return API_STEP_NOT_FOUND;
  }
  // Every test runs before anything changes: a refused restart leaves the step Preempted on its
  // queue with its machines' counts as they were.
  int rc = API_OK;
  if (step->adapterReqCount() > 0) {
    // First test: the adapters of each held machine must be able to serve the step now. The lambda
    // returns false at the first refusal, which ends the walk with rc set.
    for_each_held_machine(step, [&](Node* node, cmMachine* machine, NodeMachineUsage*, int) {
      MachineLockGuard lock(machine, kReassignFn);
      if (cm::check_adapter_usage(step, machine, node, QmAdapter::NOW, 0) == 0) rc = API_REQ_NOT_MET;
      return rc == API_OK;
    });
  } else {
    dprintfx(D_ALWAYS, 0, "%s: No adapter resources need to be assigned. \n", kReassignFn);
  }
  if (rc == API_OK) {
    // Second test, made for steps with or without requirements: each adapter the step used must be
    // able to take its recorded usage back. Nothing is changed yet, so a failure on the last
    // machine needs no undo.
    for_each_held_machine(step, [&](Node*, cmMachine* machine, NodeMachineUsage* usage, int) {
      MachineLockGuard lock(machine, kReassignFn);
      UiListCursor cursor = nullptr;
      for (auto* used = usage->adapters().next(cursor); used != nullptr; used = usage->adapters().next(cursor)) {
        if (used->object == nullptr) continue;
        if (QmError* error = used->object->canTakeBack(used->attribute)) {
          error->explain(D_ALWAYS);
          delete error;
          rc = API_WINDOW_PROTOCOL;
          return false;
        }
      }
      return true;
    });
  }
  if (rc != API_OK) {
    central->enqueue_systempreempted(step);
    return rc;
  }

  // From here on there is no refusal path. The preempted counts are lowered, and the step changes
  // state before it joins the ordinary queue.
  decrement_preempted_initiators(step);
  step->preempting_step_id = string("");
  step->change_state(Step::RESUME_PENDING);
  central->enqueue_step(step);
  step->mplID(0);

  // Adapter resources are booked again unless the cluster's preemption support is
  // PREEMPT_NO_ADAPTER; with no cluster object they are booked. The result is the last argument of
  // each takeBack below.
  const bool rebook = QmConfig::this_cluster == nullptr ||
                      QmConfig::this_cluster->preemption_support() != QmCluster::PREEMPT_NO_ADAPTER;
  const int space = ResourceAmountTime::lastInterferingVirtualSpace;
  int blocking = 1;
  const int mode = distribution_of(step, &blocking);
  // Books each held machine again under its own lock. This mirrors the booking side of
  // book_machine, so a counter added there most likely belongs here too.
  for_each_held_machine(step, [&](Node* node, cmMachine* machine, NodeMachineUsage* usage, int index) {
    MachineLockGuard lock(machine, kReassignFn);
    UiListCursor cursor = nullptr;
    for (auto* used = usage->adapters().next(cursor); used != nullptr; used = usage->adapters().next(cursor)) {
      if (used->object == nullptr || used->attribute == nullptr) continue;
      used->object->takeBack(used->attribute, 0, rebook ? 1 : 0);
      if (used->attribute->window >= 0) {
        dprintfx(D_NEGOTIATE, 0, "StartCommand::reassign_step: step %s has adapter %s, window: %d, exclusive: %d\n",
                 id, used->object->adapterName().chars(), used->attribute->window, used->attribute->exclusive);
      }
    }
    const int k = node->initiatorCount(0);
    const int n = usage->count;
    if (QmConfig::this_cluster != nullptr) {
      UiListCursor task_cursor = nullptr;
      // Each task's resources are claimed twice, once without a machine and once for this machine,
      // in both cases for k * n task instances: k = 2 and a usage count of 3 claim 6.
      for (Task* task = node->tasks().next(task_cursor); task != nullptr; task = node->tasks().next(task_cursor)) {
        QmConfig::this_cluster->mustUseResources(task, k * n, nullptr, 0, step->id());
        QmConfig::this_cluster->mustUseResources(task, k * n, machine, 0, step->id());
      }
    }
    // By nodes, the machine runs the node's k initiators. For packing and blocking the number
    // varies by machine, so the usage's own count is taken: with k = 1 and n = 5, the counters
    // move by 5.
    const int p = mode == BY_NODES ? k : n;
    dprintfx(D_NEGOTIATE | D_FULLDEBUG, 0, "Machine %s reassigned to step %s as machine %d with %d processors\n",
             machine->name().chars(), id, index, p);
    RunClassRec* runclass = machine->runclasspath.find(const_cast<char*>(class_name_of(step)));
    if (runclass == nullptr || step->class_rec == nullptr) START_FATAL("Server run class record not found for step %s", id);
    runclass->count.increaseReal(p, space);
    step->class_rec->initiators.decreaseReal(p, space);
    machine->tasks_running.increaseReal(p, space);
    machine->steps_running.increaseReal(1, space);
    if (asks_not_shared(step)) set_not_shared(machine, 1);
    // Tested after the increases, as in book_machine: a machine that has just become full is taken
    // off the nodes available to the class.
    if (runclass->count.amount >= runclass->max || machine->tasks_running.amount >= machine->starters_limit()) {
      step->class_rec->nodes.decreaseReal(1, space);
    }
    dprintfx(D_NEGOTIATE | D_FULLDEBUG, 0,
             "runclass_rec->count %d, cm_machine->steps_running %d, cm_machine->tasks_running %d,\n",
             runclass->count.amount, machine->steps_running.amount, machine->tasks_running.amount);
    return true;
  });
  return API_OK;
}
