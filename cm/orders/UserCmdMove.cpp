// The move-job command (143): an administrator's request to move a job that has not started to
// another cluster. The steps are checked and marked under queues_lock, the requester is told the
// outcome (with the refusal's text), and the job's schedd gets the order.
#include "NegotiatorCmd.h"
#include "UserCmd.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/CmdParms.h"
#include "qm/ContextRef.h"
#include "qm/DebugFlags.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/NetProcess.h"
#include "qm/Stream.h"

namespace {

const char kDoCommand[] = "MoveCommand::do_command";
const char kProcessStepList[] = "int MoveJobInboundTransaction::process_step_list(Vector<cmStep*>*, QmMoveJobParms*)";
const char kTool[] = "qmmovejob";

// The refusal codes of the checks.
constexpr int kInteractive = -1;
// Two refusals share this code, a step in the wrong state and a job already being moved. Only the
// message text tells them apart.
constexpr int kNotMovable = -32;

// A step in any other state makes process_step_list refuse the whole job with kNotMovable.
bool movable_state(int state) { return state == Step::IDLE || state == Step::HOLD || state == Step::NOTQUEUED; }

}  // namespace

// do_command returns from several places, so the references held by selected_steps are dropped
// here, whichever way it ended. The negotiator is tapped only while the central manager object
// exists.
MoveJobInboundTransaction::~MoveJobInboundTransaction() {
  release_refs(&selected_steps);
  if (cm::thecm != nullptr) cm::thecm->tapNegotiatorThread();
}

// The parameters are copied into locals because message is const and route is given variables it
// can work on in place. The && stops at the first failed write; status then becomes 0 and the
// record is not closed.
void MoveJobInboundTransaction::send_move_reply(int value, const string& message) {
  stream->encode();
  int reply = value;
  string text = message;
  int written = stream->route(reply) && stream->route(text);
  status = written ? stream->endofrecord(1) : 0;
}

void MoveJobInboundTransaction::do_command() {
  dprintfx(D_ALWAYS, 0, "Got MoveJob command\n");
  ContextRef<QmMoveJobParms> record(new QmMoveJobParms(0), kDoCommand);
  if (!admit_administrator(record.get(), "MoveJob", "MoveJob")) return;
  job_list.insert(record->job_name);
  // The scan works from job_list, so the job name has to be inserted first.
  scan_cmdjoblist(&selected_steps);
  if (selected_steps.size() == 0) {
    dprintfx(D_ALWAYS, 0, "Job %s does not exist.\n", record->job_name.chars());
    send_move_reply(-2, string(""));
    return;
  }
  dprintfx(D_ALWAYS, 0, "User %s requested to move job %s to cluster %s\n", user_name.chars(),
           record->job_name.chars(), record->target_cluster.chars());

  // Checked before the answer, so that a refusal is never answered as a success.
  cm* central = cm::thecm;
  string message;
  int result = 0;
  {
    // The guard lives only in this block, so the queues are free again before the reply goes over
    // the network.
    UpdateQueuesGuard queues(kDoCommand);
    result = process_step_list(&selected_steps, record.get(), message);
  }
  send_move_reply(result, message);
  if (result != 0) {
    // A relayed requester waits in its own cluster for the word its relay was given no answer for.
    QmNetProcess::sendCmdReturnData(record->return_address(), RETURN_TO_REQUESTER, DATA_RESULT_AND_MESSAGE,
                                    MoveJobOutboundTransaction::kCode, result, message);
    // Nothing has to be undone after a refusal, since process_step_list marks no step until every
    // step has passed.
    return;
  }

  // The selection is not empty here, and the first step's schedd stands for the whole job, which
  // gets one order for all its steps.
  cmMachine* schedd = selected_steps[0]->schedd_machine;
  if (schedd == nullptr) {
    dprintfx(D_ALWAYS, 0, "Job %s has no schedd to move it.\n", record->job_name.chars());
    return;
  }
  MoveJobOutboundTransaction* order = new MoveJobOutboundTransaction(record.get(), schedd, selected_steps);
  order->setRouteVersion(3);
  order->setRouteType(2);
  schedd->queueStreamSchedd(order);
  if (central->negotiation_requested) {
    dprintfx(D_ALWAYS, 0, "Tapping the negotiator thread.\n");
    central->tapNegotiatorThread();
  }
}

// Accepts a step whatever its state. A step that cannot be moved thus stays in the selection and
// makes process_step_list refuse the job, instead of being left out while the rest moves.
int MoveJobInboundTransaction::check_step(cmStep*) {
  step_found = 1;
  return 1;
}

// Works in two passes so that a move is all or nothing. With steps in IDLE, IDLE and RUNNING, the
// first pass returns -32 at the third step and the first two keep their flags and queue places.
int MoveJobInboundTransaction::process_step_list(Vector<cmStep*>* steps, QmMoveJobParms* record, string& message) {
  const char* job = record->job_name.chars();
  for (int i = 0; i < steps->size(); ++i) {
    cmStep* step = (*steps)[i];
    const Job* owner = step->job();
    // Tested before the state, so a running interactive job is refused with -1 and not with -32.
    if (owner != nullptr && owner->isInteractive()) {
      dprintfToBuf(message, D_NOHEADER | D_NLS, 55, 4,
                   "%s: 4071-385 Cannot move job %s because interactive jobs cannot be moved.\n", kTool, job);
      return kInteractive;
    }
    if (!movable_state(step->state)) {
      dprintfToBuf(message, D_NOHEADER | D_NLS, 55, 2,
                   "%s: 4071-383 Cannot move job %s because step %s is not in an idle state, current state is %s.\n",
                   kTool, job, step->id().chars(), step->stateName());
      return kNotMovable;
    }
    // The mark set by an earlier request's second pass stops a second move of the same job.
    if ((step->flags & Step::MOVE_JOB_HOLD) != 0) {
      dprintfToBuf(message, D_NOHEADER | D_NLS, 55, 7,
                   "%s: 4071-388 Cannot move job %s because the job is already in the process of being moved.\n",
                   kTool, job);
      return kNotMovable;
    }
  }
  cm* central = cm::thecm;
  for (int i = 0; i < steps->size(); ++i) {
    cmStep* step = (*steps)[i];
    StepLockGuard lock(step, StepLockGuard::WRITE, kProcessStepList);
    // The step leaves its queues before its flags change and enters them again afterwards, all
    // under its write lock, so it is never queued while the mark changes.
    central->dequeue_step(step);
    step->flags |= Step::MOVE_JOB_HOLD;
    central->enqueue_step(step);
  }
  central->negotiation_requested = 1;
  return 0;
}
