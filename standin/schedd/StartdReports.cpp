// The start daemons' step reports: 63, 60 and 115 (StartdReports.h).
#include "StartdReports.h"

#include "Schedd.h"
#include "ScheddJobs.h"
#include "ScheddOrders.h"
#include "qm/CkptOrderTransaction.h"
#include "qm/CkptUpdateData.h"
#include "qm/ContextRef.h"
#include "qm/Element.h"
#include "qm/ElementKinds.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Status.h"
#include "qm/Step.h"
#include "qm/Stream.h"
#include "qm/SubTypes.h"

namespace {

// The answers beside 1.
constexpr int kUnknown = -1;
// The change could not be stored: no answer, so that the start daemon sends it again.
constexpr int kNotStored = -2;

// A Status element from the stream (one reference for the holder), or null.
Status* decode_status(QmStream& stream) {
  Element* element = nullptr;
  if (!Element::route_decode(stream, element) || element == nullptr) return nullptr;
  if (element->type() != QM_TYPE_CONTEXT || static_cast<Context*>(element)->sub_type() != QM_TYPE_STATUS) {
    release_decoded(element);
    return nullptr;
  }
  return static_cast<Status*>(element);
}

// The step of the id and the sending machine among its machines, looked up holding the table
// lock; null (logged) when the schedd does not hold them. dispatch < 0 matches any dispatch.
Step* reported_step(int code, const string& id, int dispatch, Machine* peer, Job*& job, Machine*& machine) {
  ScheddJobTable& table = Schedd::theSchedd()->jobs();
  Step* step = table.find_step(id, &job);
  if (step == nullptr) {
    schedd_refused(code, peer, "step %s is not known", id.chars());
    return nullptr;
  }
  if (dispatch >= 0 && step->dispatch_time != dispatch) {
    schedd_refused(code, peer, "step %s is not dispatched at %d (its dispatch is %d)", id.chars(), dispatch,
                   step->dispatch_time);
    return nullptr;
  }
  if (!schedd_from_step_machine(code, peer, step)) return nullptr;
  machine = step_machine_named(step, peer->name());
  return machine != nullptr ? step : nullptr;
}

// Writes the integer answer in a record of its own; the transaction's status is the result.
int answer_with(QmStream& stream, int answer) {
  stream.encode();
  return stream.route(answer) && stream.endofrecord(1) ? 1 : 0;
}

// The answer, or none when the change could not be stored or flushed to the disk (the start
// daemon sends the report again): the transaction's status.
int answer_unless_not_stored(QmStream& stream, int answer) {
  if (answer == kNotStored) return 0;
  if (Schedd::theSchedd()->jobs().commit() != 0) {
    dprintfx(D_ALWAYS, 0, "The spool could not be flushed; the report is not answered.\n");
    return 0;
  }
  return answer_with(stream, answer);
}

// Saves the job: 1, or kNotStored (logged).
int stored(Job* job, int answer) {
  if (Schedd::theSchedd()->jobs().save(job) == 0) return answer;
  dprintfx(D_ALWAYS, 0, "Job %s could not be stored; the report is not answered.\n", job->id().chars());
  return kNotStored;
}

}  // namespace

// --- 63 -------------------------------------------------------------------------------------------

void JobStatusInbound::do_command() {
  stream->decode();
  string id;
  int dispatch = 0;
  ContextRef<Status> received("JobStatus");
  if (!stream->route(id) || !stream->route(dispatch)) {
    schedd_refused(kCode, peer_machine, "the step id or dispatch time cannot be read");
    status = 0;
    return;
  }
  received.reset(decode_status(*stream));
  // The empty second record is read here, so that the next header is read from the record after.
  if (!received || !stream->skiprecord()) {
    schedd_refused(kCode, peer_machine, "the status of step %s cannot be read", id.chars());
    status = 0;
    return;
  }
  schedd_received(kCode, "JobStatus", peer_machine, "step %s dispatch %d status %s (%d) exit %d", id.chars(), dispatch,
                  received->stateName(), received->code, received->exit_status);
  int answer = kUnknown;
  {
    ScheddJobTable::Guard guard(Schedd::theSchedd()->jobs(), "void JobStatusInbound::do_command()");
    Job* job = nullptr;
    Machine* machine = nullptr;
    Step* step = reported_step(kCode, id, dispatch, peer_machine, job, machine);
    if (step != nullptr && has_ended_on(step, machine)) {
      // A final status that comes again (after a verify answered 2) changes nothing.
      answer = 1;
    } else if (step != nullptr) {
      Status* known = step->machineStatus(machine);
      int previous = known->code;
      // The usage comes with 60; a status without one keeps what the machine reported last.
      ContextRef<DispatchUsage> usage(known->dispatchUsage(), "JobStatus");
      known->assign(*received);
      if (received->dispatchUsage() == nullptr && usage) known->dispatchUsage(usage.get());
      apply_machine_status(step, machine, received->code, previous);
      answer = stored(job, 1);
    }
  }
  status = answer_unless_not_stored(*stream, answer);
}

// --- 60 -------------------------------------------------------------------------------------------

void AcctUpdateInbound::do_command() {
  stream->decode();
  string id;
  ContextRef<Status> received("AcctUpdate");
  if (stream->route(id)) received.reset(decode_status(*stream));
  if (!received) {
    schedd_refused(kCode, peer_machine, "the step id or status cannot be read");
    status = 0;
    return;
  }
  schedd_received(kCode, "AcctUpdate", peer_machine, "step %s status %s (%d)%s", id.chars(), received->stateName(),
                  received->code, received->dispatchUsage() != nullptr ? " with usage" : "");
  int answer = kUnknown;
  {
    ScheddJobTable::Guard guard(Schedd::theSchedd()->jobs(), "void AcctUpdateInbound::do_command()");
    Job* job = nullptr;
    Machine* machine = nullptr;
    Step* step = reported_step(kCode, id, -1, peer_machine, job, machine);
    if (step != nullptr) {
      if (received->dispatchUsage() != nullptr) step->machineStatus(machine)->dispatchUsage(received->dispatchUsage());
      answer = stored(job, 1);
    }
  }
  status = answer_unless_not_stored(*stream, answer);
}

// --- 115 ------------------------------------------------------------------------------------------

void SendJobObjectInbound::do_command() {
  stream->decode();
  string id;
  if (!stream->route(id)) {
    schedd_refused(kCode, peer_machine, "the step id cannot be read");
    status = 0;
    return;
  }
  schedd_received(kCode, "SendJobObject", peer_machine, "step %s", id.chars());
  ContextRef<Job> copy("SendJobObject");
  {
    ScheddJobTable::Guard guard(Schedd::theSchedd()->jobs(), "void SendJobObjectInbound::do_command()");
    Job* job = nullptr;
    Machine* machine = nullptr;
    Step* step = reported_step(kCode, id, -1, peer_machine, job, machine);
    if (step != nullptr) copy.adopt(job_for_start_daemon(step));
  }
  if (!copy) {
    status = answer_with(*stream, 0);
    return;
  }
  if (!answer_with(*stream, 1)) {
    status = 0;
    return;
  }
  unsigned int previous = stream->routeFlag();
  stream->setRouteFlag(0x24000003u);
  Element* const element = copy.get();
  int sent = stream->route(element) && stream->endofrecord(1);
  stream->setRouteFlag(previous);
  int acknowledgement = 0;
  stream->decode();
  status = sent && stream->skiprecord() && stream->route(acknowledgement) ? 1 : 0;
  dprintfx(D_FULLDEBUG, 0, "SendJobObject: step %s sent to %s, acknowledgement %d.\n", id.chars(),
           schedd_peer_name(peer_machine), acknowledgement);
}

// --- 93 -----------------------------------------------------------------------------------------

void CkptUpdateInbound::do_command() {
  ContextRef<CkptUpdateData> report(new CkptUpdateData, "CkptUpdateInbound");
  stream->decode();
  Element* target = report.get();
  if (!Element::route_decode(*stream, target) || target != report.get()) {
    dprintfx(D_ALWAYS, 0, "CkptUpdate: cannot receive the checkpoint report.\n");
    status = 0;
    return;
  }
  const char* from = peer_machine != nullptr ? peer_machine->name().chars() : "";
  dprintfx(D_ALWAYS, 0, "CkptUpdate: report of kind %d for step %s from %s: %s\n", report->kind(),
           report->step_id().chars(), from, report->message().chars());
  if (Schedd* daemon = Schedd::theSchedd()) daemon->queueNegotiator(new CkptUpdateOutboundTransaction(report.get(), 0, 3, 0));
}
