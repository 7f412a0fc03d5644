// The step commands' shared part (the answer, the requester's text, the selection table) and the
// run-the-scheduler command.
#include "UserCmd.h"

#include "NegotiatorCmd.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/CText.h"
#include "qm/CmdParms.h"
#include "qm/ContextRef.h"
#include "qm/DebugFlags.h"
#include "qm/Element.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/NetSettings.h"
#include "qm/Printer.h"
#include "qm/SecurityCredentials.h"
#include "qm/Stream.h"

// --- StepCommand ---------------------------------------------------------------------------------

int StepCommand::accept_request(CmdParms* record) {
  // Nonzero needs both a decoded record and its acceptance by initialize_for_usercommand. A
  // decoding failure also clears status; for a refused record this method leaves status alone.
  stream->decode();
  Element* target = record;
  if (!Element::route_decode(*stream, target)) {
    status = 0;
    return 0;
  }
  return initialize_for_usercommand(record);
}

// Status becomes the result of endofrecord, or 0 when the value could not be written; in that case
// no end of record is attempted.
void StepCommand::send_reply(int value) {
  stream->encode();
  int reply = value;
  int written = stream->route(reply);
  status = written ? stream->endofrecord(1) : 0;
}

// False has two causes: a request that was not accepted, which is only logged here, and a
// requester who is not an administrator, for whom refuse_administration is also called.
bool StepCommand::admit_administrator(CmdParms* record, const char* command, const char* admin_command) {
  if (!accept_request(record)) {
    dprintfx(D_ALWAYS, 0, "Error found processing %s command\n", command);
    return false;
  }
  if (user_is_administrator()) return true;
  dprintfx(D_ALWAYS, 0, "Quarrymill administrator must issue %s command\n", admin_command);
  refuse_administration();
  return false;
}

// A DCE name wins over an HCSEC identity, which is used only if the caller asks for it; otherwise
// the plain user name is returned, without a "with ..." prefix.
string StepCommand::requester_text(bool with_hcsec) {
  if (CredDCE::enabled()) return string("with DCE id ") + CredDCE::usersDceName(*stream);
  if (with_hcsec && CredHcSec::mechanismInUse()) {
    char* identity = CredHcSec::usersHcSecIdentity();
    // The text is built before release_name gives the identity back; the pointer must not be used
    // after that.
    string text = string("with HCSEC identity ") + identity;
    CredHcSec::release_name(identity);
    return text;
  }
  return user_name;
}

int StepCommand::requester_is_administrator() const { return NetSettings::is_administrator(user_name); }

// The first empty entry ends the list: with "a", "", "b" only "a" is compared. A step without a
// job has the host "", which therefore matches no entry.
bool StepCommand::from_listed_host(cmStep* step) {
  const Job* job = step->job();
  const char* host = job != nullptr ? job->scheddHost().chars() : "";
  for (int i = 0; i < host_list.size() && host_list[i].length() > 0; ++i) {
    if (strcmpx(host_list[i].chars(), host) == 0) return true;
  }
  return false;
}

// Applies one kind of selection by precedence. A user list wins outright, so with users and jobs
// both given only scan_userlist runs. False means that no list was given and the selection is
// untouched.
bool StepCommand::select_named_steps(Vector<cmStep*>* selection, HostRule rule) {
  const bool hosts = host_list.size() > 0;
  const bool jobs_or_steps = job_list.size() > 0 || step_list.size() > 0;
  match_hosts = 0;
  if (user_list.size() > 0) {
    match_hosts = hosts;
    scan_userlist(selection);
    return true;
  }
  // With hosts and jobs both given, HOSTS_BEFORE_JOBS selects by host alone; under another rule
  // the jobs and steps are scanned with match_hosts set.
  if (hosts && (rule == HOSTS_BEFORE_JOBS || !jobs_or_steps)) {
    scan_hostlist(selection);
    return true;
  }
  if (!jobs_or_steps) return false;
  match_hosts = hosts;
  if (job_list.size() > 0) scan_cmdjoblist(selection);
  if (step_list.size() > 0) scan_cmdsteplist(selection);
  return true;
}

bool StepCommand::completed_or_removed(cmStep* step) {
  switch (step->state) {
    case Step::REMOVE_PENDING:
    case Step::COMPLETED:
    case Step::REMOVED:
    case Step::CANCELED:
    case Step::NOTRUN:
      dprintfx(D_ALWAYS, 0, "Step %s is completed or removed\n", step->id().chars());
      return true;
    default:
      return false;
  }
}

// The step is off the queues while change runs, so enqueue_step files it by its altered state. The
// write lock is held until the method returns, hence change must not take it again.
void StepCommand::refile_with_flags(cmStep* step, const char* caller, const char* heading, const char* before,
                                    const char* after, const std::function<void(cmStep*)>& change) {
  cm* central = cm::thecm;
  cmMachine* schedd = step->schedd_machine;
  StepLockGuard lock(step, StepLockGuard::WRITE, caller);
  trace_queues_before(step, heading, before);
  central->dequeue_step(step);
  change(step);
  central->enqueue_step(step);
  central->negotiation_requested = 1;
  trace_queues_after(step, after);
  // Without a schedd machine the change still takes effect here, but no order is queued.
  if (schedd != nullptr) schedd->queueStreamSchedd(new JobFlagsCommand(step));
}

bool StepCommand::queue_tracing() { return Printer::defPrinter() != nullptr && dprintf_flag_is_set(D_QUEUE, 0); }

void StepCommand::trace_queues_before(cmStep* step, const char* heading, const char* title) {
  if (!queue_tracing()) return;
  // The heading itself is the format and must take exactly one string, the step id; titles are
  // printed through "%s", so a percent sign in them is harmless.
  dprintfx(D_QUEUE, 0, heading, step->id().chars());
  trace_queues_titled(step, title);
}

void StepCommand::trace_queues_titled(cmStep* step, const char* title) {
  if (!queue_tracing()) return;
  dprintfx(D_QUEUE, 0, "\n");
  dprintfx(D_QUEUE, 0, "%s", title);
  cm::thecm->show_queues(step);
}

void StepCommand::trace_queues_after(cmStep* step, const char* title) {
  if (!queue_tracing()) return;
  dprintfx(D_QUEUE, 0, "\n");
  dprintfx(D_QUEUE, 0, "%s", title);
  cm::thecm->show_queues(step);
  dprintfx(D_QUEUE, 0, "\n");
}

// --- RunSchedulerInboundTransaction --------------------------------------------------------------

void RunSchedulerInboundTransaction::do_command() {
  static const char kFn[] = "virtual void RunSchedulerInboundTransaction::do_command()";
  cm* central = cm::thecm;
  ContextRef<CmdParms> record(new CmdParms(0), kFn);
  stream->decode();
  Element* target = record.get();
  int reply = 0;
  bool accepted = false;
  if (!Element::route_decode(*stream, target) || !initialize_for_usercommand(record.get())) {
    // A request the library did not accept is refused as one from a non-administrator.
    dprintfx(D_ALWAYS, 0, "%s: Error found processing RunSchedulerCommand.\n", kFn);
    reply = -7;
  } else if (!stream->isQuarrymillAdministrator()) {
    dprintfx(D_ALWAYS, 0, "%s: %s has no permissions to issue RunScheduler command\n", kFn,
             stream->userName().chars());
    reply = -7;
  } else if (central->Max_CM_cycle_delay != 0) {
    // This test comes after the administrator test, so a non-administrator gets -7 even when the
    // interval is nonzero; -4 reaches administrators only.
    dprintfx(D_ALWAYS, 0, "%s: Negotiator interval must be zero to issue RunScheduler command\n", kFn);
    reply = -4;
  } else {
    accepted = true;
  }

  stream->encode();
  int value = reply;
  // The outcome of this write is not kept: an accepted request goes on to post the event even if
  // the reply could not be sent.
  if (stream->route(value)) stream->endofrecord(1);
  if (!accepted) return;

  dprintfx(D_NEGOTIATE, 0, "%s: Posting event to do negotiation.\n", kFn);
  Event& event = central->negotiate_event;
  // The event's lock makes the test and the post one step; an event already posted is left as it
  // is, so requests arriving before it is consumed share one post.
  event.lock();
  if (!event.isPosted()) event.do_post(1);
  event.unlock();
}
