// The step commands' shared part (the answer, the requester's text, the selection table) and the
// run-the-scheduler command.
#include "cm/UserCmd.h"

#include "cm/cm.h"
#include "cm/cmStep.h"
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
  stream->decode();
  // The record is passed on as its Element base, the type that route_decode works with; the caller
  // keeps using its own CmdParms pointer afterwards.
  Element* target = record;
  if (!Element::route_decode(*stream, target)) {
    status = 0;
    return 0;
  }
  // Reached only with a fully decoded record. A refusal by the library is passed back as it is,
  // and status is not touched here.
  return initialize_for_usercommand(record);
}

void StepCommand::send_reply(int value) {
  stream->encode();
  int reply = value;
  int written = stream->route(reply);
  status = written ? stream->endofrecord(1) : 0;
}

string StepCommand::requester_text(bool with_hcsec) {
  // DCE is asked first, so its name wins when both mechanisms would apply.
  if (CredDCE::enabled()) return string("with DCE id ") + CredDCE::usersDceName(*stream);
  if (with_hcsec && CredHcSec::mechanismInUse()) {
    char* identity = CredHcSec::usersHcSecIdentity();
    // The text is built before release_name takes the name back; identity must not be read after
    // that call.
    string text = string("with HCSEC identity ") + identity;
    CredHcSec::release_name(identity);
    return text;
  }
  return user_name;
}

int StepCommand::requester_is_administrator() const { return NetSettings::is_administrator(user_name); }

bool StepCommand::from_listed_host(cmStep* step) {
  const Job* job = step->job();
  // A step without a job gets an empty host name, which matches nothing because the loop stops at
  // the first empty entry.
  const char* host = job != nullptr ? job->scheddHost().chars() : "";
  for (int i = 0; i < host_list.size() && host_list[i].length() > 0; ++i) {
    if (strcmpx(host_list[i].chars(), host) == 0) return true;
  }
  return false;
}

bool StepCommand::select_named_steps(Vector<cmStep*>* selection) {
  const bool hosts = host_list.size() > 0;
  // Users come first, then jobs and steps together, then hosts alone. A request with users, jobs
  // and hosts therefore runs scan_userlist only, with match_hosts set as a filter. With hosts
  // alone the flag stays 0, since the scan itself goes by host. True means that a list was named,
  // not that a step was found.
  match_hosts = 0;
  if (user_list.size() > 0) {
    match_hosts = hosts;
    scan_userlist(selection);
    return true;
  }
  if (job_list.size() == 0 && step_list.size() == 0) {
    if (!hosts) return false;
    scan_hostlist(selection);
    return true;
  }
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

namespace {

// The printer is tested before the flag, and both traces ask here first, so that show_queues is
// not run for nothing.
bool queue_tracing() { return Printer::defPrinter() != nullptr && dprintf_flag_is_set(D_QUEUE, 0); }

}  // namespace

void StepCommand::trace_queues_before(cmStep* step, const char* heading, const char* title) {
  if (!queue_tracing()) return;
  // The heading is itself the format and must take exactly one string, the step id; the title is
  // printed as plain text.
  dprintfx(D_QUEUE, 0, heading, step->id().chars());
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
  // The order of the tests decides the answer: a requester who is not an administrator gets -7
  // even when the interval is not zero either.
  if (!Element::route_decode(*stream, target) || !initialize_for_usercommand(record.get())) {
    // A request the library did not accept is refused as one from a non-administrator.
    dprintfx(D_ALWAYS, 0, "%s: Error found processing RunSchedulerCommand.\n", kFn);
    reply = -7;
  } else if (!stream->isQuarrymillAdministrator()) {
    dprintfx(D_ALWAYS, 0, "%s: %s has no permissions to issue RunScheduler command\n", kFn,
             stream->userName().chars());
    reply = -7;
  } else if (central->Max_CM_cycle_delay != 0) {
    dprintfx(D_ALWAYS, 0, "%s: Negotiator interval must be zero to issue RunScheduler command\n", kFn);
    reply = -4;
  } else {
    accepted = true;
  }

  // Refusals are answered too, and the answer leaves before the event is posted. A failed write
  // does not hold back the post.
  stream->encode();
  int value = reply;
  if (stream->route(value)) stream->endofrecord(1);
  if (!accepted) return;

  dprintfx(D_NEGOTIATE, 0, "%s: Posting event to do negotiation.\n", kFn);
  Event& event = central->negotiate_event;
  // Test and post happen under one hold of the event's lock, so an event that is already posted is
  // left alone and quick repeats do not post it again.
  event.lock();
  if (!event.isPosted()) event.do_post(1);
  event.unlock();
}
