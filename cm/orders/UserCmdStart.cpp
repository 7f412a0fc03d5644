// The external scheduler's start command (84): the request, who may send it, the step and machine
// checks and the answer (cm/StartCommand.h).
#include <string>

#include "ClassRec.h"
#include "StartCommand.h"
#include "StepReports.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/CmdParms.h"
#include "qm/ContextRef.h"
#include "qm/DebugFlags.h"
#include "qm/Expr.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/NetSettings.h"
#include "qm/Node.h"
#include "qm/Runpolicy.h"
#include "qm/SecurityCredentials.h"
#include "qm/Stream.h"
#include "qm/TracedLock.h"

namespace {

// These signature strings are labels: the lock guards, the step lookup and rel_ref take them as
// the name of their caller, and no decision here depends on them.
constexpr const char kDoCommandFn[] = "virtual void StartCommand::do_command()";
constexpr const char kQueuesFor[] = "StartCommand::do_command";
constexpr const char kCheckMachFn[] = "int StartCommand::check_mach(cmStep*, cmMachine*, Vector<cmMachine*>*)";

// Whether the step's requirement text holds on the machine: the text "REQUIREMENTS = " and the
// node's expression, scanned and evaluated against the machine and the step. An empty expression
// asks nothing of the machine, as in the default negotiation.
bool requirements_hold(cmStep* step, Node* node, cmMachine* machine) {
  if (node->requirements.length() == 0) return true;
  std::string text = "REQUIREMENTS = ";
  text += node->requirements.chars();
  Expr* expression = scan(text.c_str());
  // Text that cannot be scanned counts as a requirement that is not met, so a malformed expression
  // refuses the machine.
  if (expression == nullptr) return false;
  int value = 0;
  const int rc = evaluate_bool(expression, &value, machine, step, step->job());
  free_expr(expression);
  // A negative rc refuses the machine whatever value holds; otherwise 0 means the requirement is
  // false and anything else means it holds.
  return rc >= 0 && value != 0;
}

// The starters in use over every run class of the machine's run policy. The caller holds the
// machine's lock; the class tree's lock is taken here (do_get may make a record).
int total_starters_inuse(cmMachine* machine) {
  QmRunpolicy* policy = machine->currentRunpolicy();
  // The configured policy stands in only while the machine has no current one; with neither, the
  // total is 0.
  if (policy == nullptr && machine->machine_config() != nullptr) {
    policy = const_cast<QmRunpolicy*>(&machine->machine_config()->runpolicy());
  }
  if (policy == nullptr) return 0;
  int total = 0;
  TracedLock classes(cm::thecm->classpath, "classpath", kCheckMachFn, TracedLock::WRITE);
  UiListCursor cursor = nullptr;
  UiList<QmRunclass>& runclasses = policy->runclass_list();
  // Adds up one count per run class: classes with 2, 0 and 3 starters in use give 5. A class
  // without a record adds nothing.
  for (QmRunclass* runclass = runclasses.next(cursor); runclass != nullptr; runclass = runclasses.next(cursor)) {
    ClassRec* record = cm::thecm->classpath.do_get(const_cast<char*>(runclass->name().chars()));
    if (record == nullptr) continue;
    total += machine->get_runclass(record)->count.amount;
  }
  return total;
}

}  // namespace

// Sends the single reply of a request: each way out of do_command passes here once. A failed send
// is only logged; a step that was started stays started.
void StartCommand::answer(int code) {
  send_reply(code);
  if (status == 0) dprintfx(D_ALWAYS, 0, "Error sending ack for Start command.\n");
}

// One authority decides alone: DCE if enabled, else HCSEC if in use, else the administrator test
// on the requester. A refusal does not fall through, so a requester outside the DCE group is
// rejected without the later tests being asked.
bool StartCommand::requester_may_start() {
  if (CredDCE::enabled()) {
    if (CredDCE::userInDceAdminGroup(*stream)) return true;
    dprintfx(D_ALWAYS, 0, "User with DCE id %s is not an adminstrator, job start command rejected.\n",
             CredDCE::usersDceName(*stream).chars());
    return false;
  }
  if (CredHcSec::mechanismInUse()) {
    if (CredHcSec::userInSecAdminGroup()) return true;
    dprintfx(D_ALWAYS, 0, "HCSEC is enabled and %s is not an administrator, job start command rejected.\n",
             user_name.chars());
    return false;
  }
  if (requester_is_administrator()) return true;
  dprintfx(D_ALWAYS, 0, "%s not an adminstrator, job start command rejected.\n", user_name.chars());
  return false;
}

// Passes the request through gates in a fixed order: receipt, external scheduler, requester, step
// lookup, step state, machines, start. The first gate that fails decides the reply code, and no
// step is looked up before the requester is accepted.
void StartCommand::do_command() {
  dprintfx(D_FULLDEBUG, 0, "Got Start command\n");
  ContextRef<StartParms> record(new StartParms(0), "StartCommand::do_command");
  const int accepted = accept_request(record.get());
  dprintfx(D_FULLDEBUG, 0, "After route of StartParms\n");
  if (!accepted) {
    dprintfx(D_ALWAYS, 0, "Error found processing Start command\n");
    answer(API_INIT_FAILED);
    return;
  }
  cm* central = cm::thecm;
  if (central->external_scheduler == 0) {
    dprintfx(D_ALWAYS, 0, "Internal scheduler on, can't start job.\n");
    answer(API_INTERNAL_SCHEDULER);
    return;
  }
  if (!requester_may_start()) {
    answer(API_NOT_ADMINISTRATOR);
    return;
  }
  const string& step_id = record->step_id;
  Vector<string>& names = record->machine_list;
  dprintfx(D_FULLDEBUG, 0, "Received Start Command for step %s\n", step_id.chars());

  // The step comes with a reference, which rel_ref returns near the end; the not-found exit has
  // none to return.
  cmStep* step = find_step_for(step_id, kDoCommandFn);
  if (step == nullptr) {
    dprintfx(D_ALWAYS, 0, "Step %s not found by Start command.\n", step_id.chars());
    answer(API_STEP_NOT_FOUND);
    return;
  }

  int result = API_OK;
  {
    // Locking nests as queues, step, machine and, within check_mach, class tree. New code must
    // keep that order or risk a deadlock. The block closes before the reply, so none of these is
    // held while the answer is sent.
    UpdateQueuesGuard queues(kQueuesFor);
    StepLockGuard lock(step, StepLockGuard::WRITE, kDoCommandFn);
    const bool queued = (step->cm_flags & cmStep::CM_QUEUED_STEP) != 0;
    if (!queued || (step->state != Step::IDLE && step->state != Step::PREEMPTED)) {
      dprintfx(D_ALWAYS, 0, "Step %s is not in a valid state to be started.\n", step_id.chars());
      result = API_STEP_STATE;
    } else {
      Vector<cmMachine*> machines(0, 5);
      // Both branches use this test. It holds the machine's lock for the one check and leaves the
      // outcome in result, which ends either loop at the first code other than API_OK.
      auto test = [&](cmMachine* machine) {
        MachineLockGuard hold(machine, kDoCommandFn);
        result = check_mach(step, machine, &machines);
      };
      if (step->state == Step::IDLE) {
        // Each name is one entry: the list a, a, b runs check_mach three times and fills machines
        // with a, a, b. verifyUsage reads the repeats as tasks, so duplicates must not be dropped
        // here.
        for (int i = 0; i < names.size() && result == API_OK; ++i) {
          Machine* found = Machine::find_machine(const_cast<char*>(names[i].chars()));
          auto* machine = dynamic_cast<cmMachine*>(found);
          if (machine == nullptr) {
            // The object found may be a Machine but no cmMachine; its reference still has to go
            // back.
            if (found != nullptr) found->rel_ref(kDoCommandFn);
            dprintfx(D_ALWAYS, 0, "Cannot find machine %s.\n", names[i].chars());
            result = API_MACHINE_NOT_AVAILABLE;
            break;
          }
          test(machine);
          machine->rel_ref(kDoCommandFn);
        }
      } else {
        // A preempted step goes back to the machines it holds; the request's names are not used.
        UiListCursor cursor = nullptr;
        for (QmMachine* held = step->getFirstMachine(cursor); held != nullptr && result == API_OK;
             held = step->getNextMachine(cursor)) {
          if (auto* machine = dynamic_cast<cmMachine*>(held)) test(machine);
        }
      }
      if (result == API_OK) {
        if (record->device_list.size() == 0) {
          result = start_step(step, &machines);
        } else {
          // Trace only. The lists have not been compared in length yet, hence the defaults for the
          // four that do not drive the loop.
          for (int i = 0; i < record->device_list.size(); ++i) {
            dprintfx(D_FULLDEBUG, 0, "Device = %s, Protocol = %s, Subsystem = %s, window = %d, Memory = %llu\n",
                     record->device_list[i].chars(),
                     i < record->protocol_list.size() ? record->protocol_list[i].chars() : "",
                     i < record->subsystem_list.size() ? record->subsystem_list[i].chars() : "",
                     i < record->window_list.size() ? record->window_list[i] : 0,
                     i < record->memory_list.size() ? record->memory_list[i] : 0ULL);
          }
          result = start_step_ext(step, &machines, record->device_list, record->protocol_list, record->subsystem_list,
                                  record->window_list, record->memory_list);
        }
      }
    }
  }
  // Must follow the block: the step's lock guard has to be gone before the reference that keeps
  // the step alive is dropped.
  step->rel_ref(kDoCommandFn);
  answer(result);
}

// Appends the machine only when each test passes, and books nothing: the counters change later, in
// book_machine. The caller holds the machine's lock, so the counts stay put between the tests.
int StartCommand::check_mach(cmStep* step, cmMachine* machine, Vector<cmMachine*>* machines) {
  const char* name = machine->name().chars();
  if (!machine->has_flag(cmMachine::ON_SERVERPATH)) {
    dprintfx(D_ALWAYS, 0, "Machine %s not available.\n", name);
    return API_MACHINE_NOT_AVAILABLE;
  }
  const char* class_name = step->class_rec != nullptr ? step->class_rec->className() : step->stepVars()->job_class.chars();
  RunClassRec* runclass = machine->runclasspath.find(const_cast<char*>(class_name));
  if (runclass == nullptr) {
    dprintfx(D_ALWAYS, 0, "Run class %s not found on machine %s.\n", class_name, name);
    return API_NO_INITIATOR;
  }
  // With max 4, a count of 3 passes and a count of 4 is refused.
  if (runclass->count.amount >= runclass->max) {
    dprintfx(D_ALWAYS, 0, "count %d max_count %d.\n", runclass->count.amount, runclass->max);
    dprintfx(D_ALWAYS, 0, "Initiator for class %s not available on machine %s.\n", class_name, name);
    return API_NO_INITIATOR;
  }
  dprintfx(D_FULLDEBUG, 0, "machine:%s class: %s starter_inuse=%d\n", name, class_name, runclass->count.amount);

  // Requirements are evaluated only for a step without a host list. The text of each node of the
  // step must then hold on this machine.
  if (step->host_list.size() == 0) {
    UiListCursor cursor = nullptr;
    for (Node* node = step->nodes().next(cursor); node != nullptr; node = step->nodes().next(cursor)) {
      if (!requirements_hold(step, node, machine)) {
        dprintfx(D_ALWAYS, 0, "Requirements not met on machine %s.\n", name);
        return API_REQ_NOT_MET;
      }
    }
  }
  // A second limit, over all classes together: with a limit of 8, 7 in use passes and 8 is
  // refused, even if the step's own class has room.
  const int in_use = total_starters_inuse(machine);
  if (in_use < machine->starters_limit()) {
    machines->insert(machine);
    return API_OK;
  }
  dprintfx(D_ALWAYS, 0, "Machine %s busy: total_starters_inuse=%d max_starters=%d\n", name, in_use,
           machine->max_starters);
  return API_MACHINE_NOT_AVAILABLE;
}

// The arguments are addresses of array elements that are themselves cmMachine pointers, hence the
// extra dereference. The order is by machine name.
int StartCommand::mach_compare_qsort(const void* a, const void* b) {
  const cmMachine* left = *static_cast<cmMachine* const*>(a);
  const cmMachine* right = *static_cast<cmMachine* const*>(b);
  return strcmpx(left->name().chars(), right->name().chars());
}
