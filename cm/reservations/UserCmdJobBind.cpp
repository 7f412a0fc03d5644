// The bind command (JobBindInboundTransaction, UserCmd.h): steps bound to a reservation or
// unbound from theirs.
#include "UserCmd.h"
#include "cm.h"
#include "cmReservation.h"
#include "cmStep.h"
#include "qm/Cluster.h"
#include "qm/CmdParms.h"
#include "qm/Config.h"
#include "qm/ContextRef.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/Reservation.h"
#include "qm/Stream.h"

namespace {

// Binds steps to a reservation, or takes them out of the one they have, as a request from the API
// asks. do_command tests the scheduler, reads the record, has check_reservation judge the target
// of a bind, collects the steps and answers before it hands them one by one to bind_one. The
// requester therefore learns whether the request as a whole was taken up, not what became of a
// single step. bind_one makes its change through refile_binding under the step's write lock and
// raises the negotiation flag; the tap in the destructor follows later.
const char kDoCommand[] = "virtual void JobBindInboundTransaction::do_command()";
const char kQueuesCaller[] = "RES: JobBindInboundTransaction::do_command";

}  // namespace

// Refused requests end here too, so the negotiator thread is tapped whatever the outcome. A flag
// raised in bind_one is already set by then.
JobBindInboundTransaction::~JobBindInboundTransaction() {
  if (cm::thecm != nullptr) cm::thecm->tapNegotiatorThread();
}

void JobBindInboundTransaction::do_command() {
  dprintfx(D_RESERVATION, 0, "RES: Got JobBindCmd from API\n");
  QmCluster* cluster = QmConfig::this_cluster;
  // Without a cluster object the type counts as QM_DEFAULT and takes the same test as a configured
  // one. The test comes first, so a refusal here does not read the record.
  Sched_Type type = cluster != nullptr ? cluster->scheduler_type() : QM_DEFAULT;
  if (type != BACKFILL) {
    dprintfx(D_ALWAYS, 0, "RES: JobBindCmd: %s: Advance Reservation does not support the %s scheduler.\n",
             reservation_rc(RESERVATION_NOT_SUPPORTED), enum_to_string(type));
    send_reply(RESERVATION_NOT_SUPPORTED);
    return;
  }
  ContextRef<QmBindParms> record(new QmBindParms(0), kDoCommand);
  if (!accept_request(record.get())) {
    dprintfx(D_ALWAYS, 0, "RES: %s: Error found processing JobBindCmd command.\n",
             reservation_rc(RESERVATION_API_CANT_CONNECT));
    send_reply(RESERVATION_API_CANT_CONNECT);
    return;
  }
  job_list = record->job_list;
  step_list = record->step_list;
  record->printData();
  const bool administrator = stream->isQuarrymillAdministrator() != 0;
  dprintfx(D_RESERVATION, 0, "RES: JobBindCmd: requestor=%s, isQMadmin=%d, securityId=%s\n", user_name.chars(),
           administrator ? 1 : 0, stream->getIdentity().user.chars());
  reservation_id = record->reservation_id;
  const bool unbind = record->unbind != 0;

  // A bind needs a live target. An unbind skips the check, so steps can still be released from a
  // reservation that is cancelled or gone.
  if (!unbind) {
    dprintfx(D_RESERVATION, 0, "RES: JobBindCmd: Bind Request to Reservation %s\n", reservation_id.chars());
    const int refused = check_reservation(administrator);
    if (refused != 0) {
      send_reply(refused);
      return;
    }
  } else {
    dprintfx(D_RESERVATION, 0, "RES: JobBindCmd: Unbind Request\n");
  }

  // Each entry carries a reference, which the loop at the end gives back. The one early return
  // after this point is taken with an empty vector, so it has nothing to release.
  Vector<cmStep*> selection(0, 5);
  if (job_list.size() > 0) scan_cmdjoblist(&selection);
  if (step_list.size() > 0) scan_cmdsteplist(&selection);
  dprintfx(D_RESERVATION, 0, "RES: JobBindCmd: step_list contains %d step(s).\n", selection.size());
  if (selection.size() == 0) {
    dprintfx(D_RESERVATION, 0, "RES: JobBindCmd: %s: step_list is empty.\n",
             reservation_rc(RESERVATION_REQUEST_DATA_NOT_VALID));
    send_reply(RESERVATION_REQUEST_DATA_NOT_VALID);
    return;
  }
  // Accepted before any step is changed: the refusals of single steps below are logged only.
  send_reply(RESERVATION_OK);

  UpdateQueuesGuard queues(kQueuesCaller);
  for (int i = 0; i < selection.size(); ++i) {
    cmStep* step = selection[i];
    bind_one(step, administrator, unbind);
    // Must follow bind_one, not precede it: the lock guard in there uses the step until it
    // returns.
    step->rel_ref(kDoCommand);
  }
}

// Returns 0 or the code that do_command sends as its reply. The first failing test decides, in the
// order existence, state, permission: a cancelled reservation gives RESERVATION_WRONG_STATE even
// to a user who could not use it anyway.
int JobBindInboundTransaction::check_reservation(bool administrator) {
  if (reservation_id.length() == 0) return RESERVATION_NOT_EXIST;
  string key = reservation_id;
  ContextRef<cmReservation> reservation(kDoCommand);
  // find hands out a reference together with the reservation; adopt takes it over, so the returns
  // below need no release of their own.
  reservation.adopt(cm::thecm->global_reservation_path.find(&key));
  if (reservation.get() == nullptr) {
    dprintfx(D_RESERVATION, 0, "RES: JobBindCmd: %s: Reservation %s does not exist.\n",
             reservation_rc(RESERVATION_NOT_EXIST), reservation_id.chars());
    return RESERVATION_NOT_EXIST;
  }
  const int state = reservation->state();
  if (state == Reservation::CANCEL || state == Reservation::COMPLETE) {
    dprintfx(D_RESERVATION, 0, "RES: JobBindCmd: %s: reservation %s is in the %s state.\n",
             reservation_rc(RESERVATION_WRONG_STATE), reservation_id.chars(), reservation_state(state));
    return RESERVATION_WRONG_STATE;
  }
  if (!administrator && reservation->canUse(user_name) == 0) {
    dprintfx(D_ALWAYS, 0, "RES: JobBindCmd: %s: %s has no permission to bind steps to reservation %s.\n",
             reservation_rc(RESERVATION_NO_PERMISSION), user_name.chars(), reservation_id.chars());
    return RESERVATION_NO_PERMISSION;
  }
  // The reservation is not held while the steps are handled: one that goes meanwhile leaves its
  // steps on orphanpath.
  return 0;
}

// Holds the write lock from the permission test to the notice at the end, so the state that was
// tested is the state that is changed. A refusal leaves the step as it was, and do_command goes on
// with the next one.
void JobBindInboundTransaction::bind_one(cmStep* step, bool administrator, bool unbind) {
  StepLockGuard lock(step, StepLockGuard::WRITE, kDoCommand);
  const char* id = step->id().chars();
  dprintfx(D_RESERVATION, 0, "RES: JobBindCmd: step %s\n", id);
  if (!administrator && step->isOwner(user_name) == 0) {
    dprintfx(D_ALWAYS, 0, "RES: JobBindCmd: %s has no permission to bind or unbind step %s.\n", user_name.chars(), id);
    return;
  }
  if (!unbind) {
    if (step->isIdleLike() == 0) {
      dprintfx(D_ALWAYS, 0, "RES: JobBindCmd: step %s(STATE:%s) is not in an idle-like state. Bind request is ignored.\n",
               id, step->stateName());
      return;
    }
    // Just the same reservation is ignored. A step bound to r1 passes this test when the request
    // names r2, and is moved there below.
    if (step->reservation_id == reservation_id) {
      dprintfx(D_ALWAYS, 0, "RES: JobBindCmd: step %s is already bound to reservation %s. Bind request is ignored.\n",
               id, reservation_id.chars());
      return;
    }
  } else if (step->reservation_id.length() == 0 && step->requested_reservation_id.length() == 0) {
    // A step that merely has a requested id still counts as bound; both fields must be empty to
    // end up here. The reservation id of the request plays no part in an unbind.
    dprintfx(D_ALWAYS, 0, "RES: JobBindCmd: step %s is not bound to any reservation. Unbind request is ignored.\n", id);
    return;
  }
  cm* central = cm::thecm;
  // The old binding is undone before the new id is written, so the undoing cannot touch the new
  // id. An unbind stops after the first half.
  central->refile_binding(step, [&](cmStep* s) {
    unbind_step(s);
    if (!unbind) s->reservation_id = reservation_id;
  });
  dprintfx(D_RESERVATION, 0, "RES: Queues after JobBindInboundTransaction::do_command:\n");
  central->show_queues(step);
  // Storing 1 again for a later step changes nothing: ten steps in a request still leave one
  // raised flag.
  central->negotiation_requested.store(1);
  sendJobBindInfo(step);
}
