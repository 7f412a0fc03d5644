// The schedd's reports and job arrival (InboundScheddCmd.h).
#include "InboundScheddCmd.h"

#include "cm.h"
#include "cmMachine.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/Log.h"
#include "qm/Stream.h"

namespace {

const char kReceive[] = "InboundScheddTransAction::receive_steps";
const char kReceiveFull[] = "void InboundScheddTransAction::receive_steps()";

}  // namespace

// The tap comes once do_command has ended, so a pass that process_received_steps asked for through
// negotiation_requested is already noted.
InboundScheddTransAction::~InboundScheddTransAction() {
  if (cm::thecm != nullptr) cm::thecm->tapNegotiatorThread();
}

cmMachine* InboundScheddTransAction::peer_cm_machine() const { return dynamic_cast<cmMachine*>(peer_machine); }

void InboundScheddTransAction::log_trans_start() {
  TransAction::log_trans_start();
  cmMachine* machine = peer_cm_machine();
  // The cast in peer_cm_machine also gives null for a peer of another machine class, so such a
  // peer ends here too; receive_steps relies on this and uses its machine without a test.
  if (machine == nullptr) QM_EXCEPT("InboundScheddTransAction created with qmmachine NULL.");
  if (!machine->schedd_fenced()) machine->schedd_up();
}

void InboundScheddTransAction::receive_steps() {
  cm* central = cm::thecm;
  cmMachine* machine = peer_cm_machine();
  Vector<cmJob*> list(0, 5);
  status = central->receive_steps(*stream, &list, machine);
  // The jobs of a list that could not be read to its end are gone already; nothing is answered.
  if (status != 1) return;

  int schedd_available;
  {
    UpdateQueuesGuard queues(kReceive, kReceive);
    {
      // The machine's lock covers only the reading of the mark, while the queues guard lasts until
      // the jobs are taken in.
      MachineLockGuard hold(machine, kReceiveFull);
      schedd_available = machine->has_flag(cmMachine::SCHEDD_UP);
    }
    if (schedd_available) central->process_received_steps(&list);
  }

  // The answer is written after the queues guard has gone, so a slow schedd does not hold up the
  // queues.
  stream->encode();
  int answer = 1;
  if (stream->route(answer)) stream->endofrecord(1);

  // process_received_steps empties the list when it runs, so jobs are left here only for a schedd
  // that is down.
  if (!schedd_available) {
    for (int i = 0; i < list.size(); ++i) {
      dprintfx(D_FULLDEBUG, 0, "receive_steps:Deleting cm job %s because schedd is down\n", list[i]->id().chars());
      cm::delete_received_job(list[i]);
    }
  }
  list.clear();
}

void JobNewCommand::do_command() {
  dprintfx(D_FULLDEBUG, 0, "Got JobNewCmd command from %s\n", peer_machine->name().chars());
  receive_steps();
}

void JobUpdateCommand::do_command() {
  dprintfx(D_FULLDEBUG, 0, "Got JobUpdate command from %s\n", peer_machine->name().chars());
  receive_steps();
}
