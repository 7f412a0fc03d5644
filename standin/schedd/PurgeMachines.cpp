// The control tool's purge (71): the steps of machines that are gone end without contacting them.
#include "Schedd.h"
#include "ScheddOrders.h"
#include "ScheddUserCommands.h"
#include "qm/ContextRef.h"
#include "qm/CtlParms.h"
#include "qm/Element.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Status.h"
#include "qm/Step.h"
#include "qm/Stream.h"

namespace {

constexpr int kCode = 71;
constexpr int kAccepted = 0;
constexpr int kRefused = -1;
const char kPurge[] = "void PurgeMachinesCommand::do_command()";

int listed(const Vector<string>& machines, Machine* machine) {
  for (int i = 0; i < machines.size(); ++i) {
    if (Machine::nameCompare(machines[i], machine->name()) == 0) return 1;
  }
  return 0;
}

}  // namespace

void PurgeMachinesCommand::do_command() {
  // The right to purge rests on the connection's identity, not on a user named in the record.
  const PeerIdentity& requester = stream->getIdentity();
  ContextRef<CtlParms> parms(new CtlParms(0), "PurgeMachinesCommand");
  stream->decode();
  Element* record = parms.get();
  int decoded = Element::route_decode(*stream, record);
  // Starts as refused, so each branch that gives up still sends -1 to the tool.
  int answer = kRefused;
  if (!decoded) {
    schedd_refused(kCode, peer(), "the control record cannot be read");
  } else {
    schedd_received(kCode, "Control", peer(), "user %s (uid %d), code %d, %d machines", requester.user.chars(),
                    static_cast<int>(requester.uid), parms->control_code, parms->list.size());
    if (!requester.known || !stream->isQuarrymillAdministrator()) {
      schedd_refused(kCode, peer(), "%s is not a Quarrymill administrator", requester.user.chars());
    } else if (parms->control_code != CtlParms::PURGE) {
      schedd_refused(kCode, peer(), "control code %d is not served by the schedd", parms->control_code);
    } else {
      ScheddJobTable& table = Schedd::theSchedd()->jobs();
      // One hold covers the walk over all jobs and ends with this block, so the commit below runs
      // after its release.
      ScheddJobTable::Guard hold(table, kPurge);
      int steps = 0;
      table.for_each([&](Job* job) { steps += purge_job(job, parms->list); });
      dprintfx(D_ALWAYS, 0, "Purge from %s: %d steps ended on %d machines.\n", requester.user.chars(), steps,
               parms->list.size());
      // purge_job sets save_failed_: one job that could not be stored makes the whole answer -1,
      // though the steps of the other jobs stay ended.
      answer = save_failed_ ? kRefused : kAccepted;
    }
  }
  // The changes are stored and on the disk: now the answer.
  if (answer == kAccepted && Schedd::theSchedd()->jobs().commit() != 0) answer = kRefused;
  stream->encode();
  // status drops to 0 for an answer that cannot be sent, not for a refusal, which is an answer
  // too.
  if (!stream->route(answer) || !stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, 0, "Purge: the answer to %s could not be sent.\n", schedd_peer_name(peer()));
    status = 0;
  }
}

// Returns the number of steps touched, not of machines; do_command holds the table around it. Take
// a purge of A and a job with unfinished steps on A, on A and B, and on C: the first has A ended
// as removed, the second has A ended and B told to kill it, the third is left alone, and the
// result is 2.
int PurgeMachinesCommand::purge_job(Job* job, const Vector<string>& machines) {
  ScheddJobTable& table = Schedd::theSchedd()->jobs();
  int touched = 0;
  UiListCursor cursor = nullptr;
  for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor)) {
    if (ScheddJobTable::isFinalState(step->state)) continue;
    StepNotes& notes = table.step_notes(step);
    int on_listed = 0;
    UiListCursor machine_cursor = nullptr;
    for (Machine* machine = step->getFirstMachine(machine_cursor); machine != nullptr;
         machine = step->getNextMachine(machine_cursor)) {
      on_listed |= listed(machines, machine);
    }
    if (!on_listed) continue;
    ++touched;
    notes.removal_asked = 1;
    // The machines that are gone end the step as removed; the others of a step that spans more
    // machines are told to end it, and the step ends when they have.
    machine_cursor = nullptr;
    for (Machine* machine = step->getFirstMachine(machine_cursor); machine != nullptr;
         machine = step->getNextMachine(machine_cursor)) {
      // A machine that has already ended its part is neither ended twice nor sent a kill.
      if (notes.machine_ended.count(machine->name().chars()) != 0) continue;
      if (listed(machines, machine)) {
        dprintfx(D_FULLDEBUG, 0, "Purge: step %s ends on machine %s.\n", step->id().chars(), machine->name().chars());
        // A nonzero result stops the walk, so no kill goes to the machines after this one.
        if (machine_ended(step, machine, Status::REMOVED)) break;
      } else {
        order_kill(step, machine);
      }
    }
  }
  // One save covers all the steps of the job, and a job without a touched step is not written.
  if (touched > 0 && table.save(job) != 0) {
    dprintfx(D_ALWAYS, 0, "Purge: job %s could not be stored.\n", job->id().chars());
    save_failed_ = 1;
  }
  return touched;
}
