// The clean machine command (21): the named machines are gone. Each is marked down at once, and
// the schedd of every step that ran on one of them gets one machine-down notice (2) naming those
// of its machines; the schedds decide what becomes of the steps. Nothing is answered.
#include "NegotiatorCmd.h"
#include "UserCmd.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/DebugFlags.h"
#include "qm/Element.h"
#include "qm/ElementKinds.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/NetSettings.h"
#include "qm/Stream.h"

namespace {

const char kQueuesFor[] = "CleanMachCommand";
const char kDoCommand[] = "virtual void CleanMachCommand::do_command()";

}  // namespace

CleanMachCommand::~CleanMachCommand() {
  if (cm::thecm != nullptr) cm::thecm->tapNegotiatorThread();
}

bool CleanMachCommand::sender_may_clean() {
  const PeerIdentity& identity = stream->getIdentity();
  if (identity.known && (NetSettings::is_daemon_uid(identity.uid) || stream->isQuarrymillAdministrator())) return true;
  dprintfx(D_ALWAYS, 0, "CleanMachCommand: user %s is not a Quarrymill administrator; no machine is marked down\n",
           identity.known && identity.user.length() > 0 ? identity.user.chars() : "(unknown)");
  return false;
}

void CleanMachCommand::do_command() {
  dprintfx(D_ALWAYS, 0, "Got CleanMach command\n");
  stream->decode();
  Element* request = nullptr;
  status = Element::route_decode(*stream, request);
  if (!status) {
    dprintfx(D_ALWAYS, 0, "CleanMachCommand: routing error\n");
    return;
  }
  Vector<string> names(0, 5);
  if (request != nullptr) request->to_vector(names);
  release_decoded(request);
  // Marking machines down stops their work for the cluster: an administrator's or a daemon's call.
  if (!sender_may_clean()) return;
  dprintfx(D_FULLDEBUG, 0, "CleanMachCommand: number of machines to check = %d\n", names.size());

  UpdateQueuesGuard queues(kQueuesFor);
  Vector<cmStep*> to_notify(0, 5);
  for (int i = 0; i < names.size(); ++i) {
    Machine* found = Machine::find_machine(const_cast<char*>(names[i].chars()));
    cmMachine* machine = dynamic_cast<cmMachine*>(found);
    if (machine == nullptr) {
      dprintfx(D_ALWAYS, 0, "Machine %s not found\n", names[i].chars());
      if (found != nullptr) found->rel_ref(nullptr);
      continue;
    }
    {
      MachineLockGuard lock(machine, kDoCommand);
      RecordTree<cmStep>& running = machine->machine_steppath;
      dprintfx(D_FULLDEBUG, 0, "CleanMachCommand: checking machine =%s with %d steps running\n",
               machine->name().chars(), running.count());
      if (machine->has_flag(cmMachine::STARTD_UP) && running.count() > 0) {
        for (cmStep* step = running.first(); step != nullptr; step = running.next()) {
          step->extras().down_machines.insert(machine->name());
          if (step->schedd_machine != nullptr && step->schedd_machine->has_flag(cmMachine::SCHEDD_UP)) {
            machine->set_flag(cmMachine::VERIFY_STARTD);
          }
          if (step->down_machines().size() != 1) continue;
          // Met for the first time in this command: it gets one notice for all its machines.
          step->get_ref("CleanMachCommand");
          to_notify.insert(step);
          dprintfx(D_ALWAYS, 0, "cm_step %s added to to_be_added_steps, mode %d\n", step->id().chars(), step->mode);
        }
      }
      machine->machine_down();
    }
    machine->rel_ref(nullptr);
  }

  for (int i = 0; i < to_notify.size(); ++i) {
    cmStep* step = to_notify[i];
    cmMachine* schedd = step->schedd_machine;
    if (schedd != nullptr && schedd->has_flag(cmMachine::SCHEDD_UP)) {
      schedd->queueStreamSchedd(new MachineDownCommand(step, step->down_machines()));
      dprintfx(D_ALWAYS, 0, "Queued MachineDownCommand for step %s to %s\n", step->id().chars(),
               schedd->name().chars());
    }
    step->extras().down_machines.clear();
    step->rel_ref("CleanMachCommand");
  }
}
