// The hold and release command (40): user and system holds are set and released in the step
// flags, a released idle step goes back into its queues, and the schedd gets the new flags (4).
#include "NegotiatorCmd.h"
#include "UserCmd.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/CmdParms.h"
#include "qm/ContextRef.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/NetSettings.h"
#include "qm/SecurityCredentials.h"
#include "qm/Stream.h"

namespace {

const char kDoCommand[] = "HoldCommand::do_command";
const char kCheckStep[] = "virtual int HoldCommand::check_step(cmStep*)";
const char kProcessStep[] = "virtual void HoldCommand::process_step(cmStep*)";

// The numbers arrive in the request, and do_command takes RELEASE_MOVE_TYPE as the highest valid
// one, so a type added after it needs that bound moved too.
enum HoldType { USER_HOLD_TYPE = 0, SYSTEM_HOLD_TYPE = 1, RELEASE_TYPE = 2, RELEASE_MOVE_TYPE = 3 };
// The origin word of a request sent on the system's behalf.
constexpr int kSystemOrigin = 2;

constexpr unsigned int kSystemHolds = Step::SYSTEM_HOLD | Step::MOVE_JOB_HOLD;
constexpr unsigned int kAnyHold = Step::USER_HOLD | kSystemHolds;
constexpr unsigned int kNotQueuedReasons = Step::MAX_QUEUED_USER | Step::MAX_QUEUED_GROUP | Step::MAX_QUEUED_CLASS;

bool is_release(int hold_type) { return hold_type == RELEASE_TYPE || hold_type == RELEASE_MOVE_TYPE; }

}  // namespace

HoldCommand::~HoldCommand() {
  if (cm::thecm != nullptr) cm::thecm->tapNegotiatorThread();
}

// Computes the new flag word without touching the step. A user and a system hold are separate
// bits: with both set, an administrator's first release leaves the user hold and the second clears
// it, while another user's release clears only the user hold.
unsigned int HoldCommand::changed_flags(unsigned int flags, int hold_type, bool administrator, int origin) {
  switch (hold_type) {
    case USER_HOLD_TYPE:
      return flags | Step::USER_HOLD;
    case SYSTEM_HOLD_TYPE:
      return flags | Step::SYSTEM_HOLD;
    case RELEASE_TYPE:
      // An administrator releases the system holds first, the user hold after them.
      if (administrator && (flags & kSystemHolds) != 0) return flags & ~kSystemHolds;
      return flags & ~static_cast<unsigned int>(Step::USER_HOLD);
    case RELEASE_MOVE_TYPE:
      return origin == kSystemOrigin ? flags & ~static_cast<unsigned int>(Step::MOVE_JOB_HOLD) : flags;
    default:
      return flags;
  }
}

// Must run after the new flags are stored, since it tests them. A step that keeps another hold, or
// that is not idle, is left alone: releasing a running step only clears its bit.
void HoldCommand::count_unheld_step(cmStep* step) {
  if ((step->flags & kAnyHold) != 0 || step->state != Step::IDLE) return;
  // The last hold is gone: the step counts for its user and group again.
  cm* central = cm::thecm;
  // The step is taken out before it is added again, and the old queue-limit reasons are cleared in
  // between, so that add_to_user starts without them.
  central->remove_from_user_queues(step, false);
  step->flags &= ~kNotQueuedReasons;
  central->add_to_user(step);
}

void HoldCommand::do_command() {
  dprintfx(D_FULLDEBUG, 0, "Got Hold command\n");
  ContextRef<QmHoldParms> record(new QmHoldParms(0), kDoCommand);
  if (!accept_request(record.get())) {
    dprintfx(D_ALWAYS, 0, "Error found processing Hold command\n");
    return;
  }
  const int hold_type = record->hold_type;
  // The cast turns a negative type into a very large number, so one comparison refuses both ends:
  // -1 and 4 are both unknown.
  if (static_cast<unsigned int>(hold_type) > RELEASE_MOVE_TYPE) {
    dprintfx(D_ALWAYS, 0, "Unknown hold command type\n");
    return;
  }
  // The system's origin waives the per-step permission test: only a daemon may claim it.
  origin = record->origin;
  const PeerIdentity& identity = stream->getIdentity();
  if (origin == kSystemOrigin && !(identity.known && NetSettings::is_daemon_uid(identity.uid))) {
    dprintfx(D_FULLDEBUG, 0, "Origin %d of user %s's Hold command is not taken: not a daemon's credential\n", origin,
             user_name.chars());
    // The command is not refused here; it goes on as an ordinary request, and check_step then
    // tests the permission for the step.
    origin = 0;
  }

  // Only placing a system hold is decided for the whole request. Releasing one depends on the
  // flags of the step and is tested in check_step.
  if (hold_type == SYSTEM_HOLD_TYPE) {
    if (CredHcSec::mechanismInUse()) {
      if (!CredHcSec::userInSecAdminGroup()) {
        dprintfx(D_ALWAYS, 0, "User %s cannot place steps in system hold\n", requester_text(true).chars());
        send_reply(-1);
        return;
      }
    } else if (!requester_is_administrator()) {
      dprintfx(D_ALWAYS, 0, "User %s cannot place steps in system hold\n", user_name.chars());
      return;
    }
  }

  take_lists(*record);
  // Set before the selection, because check_step and process_step read the hold type from this
  // field.
  request_flags = hold_type;
  Vector<cmStep*> selection(0, 5);
  if (!select_named_steps(&selection)) {
    dprintfx(D_ALWAYS, 0, "Unknown hold command type\n");
    return;
  }
  // Selected first, so that the answer tells whether a step was refused.
  send_reply(tally.reply());

  // Taken only after the answer has gone out, so the requester does not wait for the queues.
  UpdateQueuesGuard queues(kDoCommand);
  process_step_list(&selection);
}

// Answers 1 if the step is to be changed and 0 if it is to be left out. Only a missing permission
// counts as a refusal in the tally; a step that is finished or already in the wanted state is
// passed over without one.
int HoldCommand::check_step(cmStep* step) {
  // Tested before step_found is set, so a step filtered out by host does not count as found.
  if (match_hosts && !from_listed_host(step)) return 0;
  step_found = 1;
  tally.examined();
  const char* id = step->id().chars();
  if (origin != kSystemOrigin && !check_permission(user_name, step)) {
    tally.refused();
    dprintfx(D_ALWAYS, 0, "User %s cannot hold or release step %s\n", requester_text(true).chars(), id);
    return 0;
  }

  StepLockGuard lock(step, StepLockGuard::READ, kCheckStep);
  if (completed_or_removed(step)) return 0;
  const unsigned int flags = step->flags;
  int answer = 1;
  if (is_release(request_flags)) {
    if ((flags & kAnyHold) == 0) {
      dprintfx(D_ALWAYS, 0, "Step %s not on hold\n", id);
      answer = 0;
    }
    // With the user hold set, a user without administrator rights passes even if a system hold is
    // there too; changed_flags then leaves the system hold in place.
    if ((flags & Step::USER_HOLD) == 0 && !requester_is_administrator()) {
      dprintfx(D_ALWAYS, 0, "User %s cannot release step %s from system hold\n", user_name.chars(), id);
      answer = 0;
    }
    return answer;
  }
  // This only logs. The answer stays 1, so the hold bit is still set on a step that is under way.
  switch (step->state) {
    case Step::PENDING:
    case Step::RUNNING:
    case Step::STARTING:
    case Step::VACATE_PENDING:
      dprintfx(D_ALWAYS, 0, "Step %s will be held when next idle\n", id);
      break;
    default:
      break;
  }
  if (request_flags == USER_HOLD_TYPE && (flags & Step::USER_HOLD) != 0) {
    dprintfx(D_ALWAYS, 0, "Step %s already on user hold\n", id);
    answer = 0;
  }
  // A step held for a move also counts as being on system hold. A user hold does not, so the two
  // kinds can be set on top of each other.
  if (request_flags == SYSTEM_HOLD_TYPE && (flags & kSystemHolds) != 0) {
    dprintfx(D_ALWAYS, 0, "Step %s already on system hold\n", id);
    answer = 0;
  }
  return answer;
}

// The new flags are worked out inside the callback from the flags the step has then, not from
// those check_step saw under its own lock.
void HoldCommand::process_step(cmStep* step) {
  refile_with_flags(step, kProcessStep, "Holding step %s\n", "Queues before hold\n", "Queues after hold\n",
                    [this](cmStep* held) {
                      held->flags = changed_flags(held->flags, request_flags, requester_is_administrator(), origin);
                      if (is_release(request_flags)) count_unheld_step(held);
                    });
}
