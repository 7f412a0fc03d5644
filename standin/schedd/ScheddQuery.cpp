// The job query (31) and the history query (201).
#include <rpc/xdr.h>

#include <cstdlib>
#include <string>

#include "Schedd.h"
#include "ScheddHistory.h"
#include "ScheddUserCommands.h"
#include "qm/CText.h"
#include "qm/CmdParms.h"
#include "qm/Credential.h"
#include "qm/Element.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Step.h"
#include "qm/StepVars.h"
#include "qm/Stream.h"
#include "qm/TransActionHeader.h"

namespace {

const char kQueryJobs[] = "virtual int ScheddQueryJobs::route_jobs()";

// The host part and the numbers of "<host>.<job>" (step -1) or "<host>.<job>.<step>"; false for a
// text that is neither.
bool parse_id(const std::string& id, bool with_step, std::string& host, int& job, int& step) {
  // Takes the text between the dot and end, digits only. The limit of 9 digits keeps std::stoi
  // within an int, so it cannot throw on a long number.
  auto number_after = [&](size_t dot, size_t end, int& value) {
    std::string digits = id.substr(dot + 1, end - dot - 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) return false;
    value = std::stoi(digits);
    return true;
  };
  step = -1;
  size_t end = id.size();
  if (with_step) {
    size_t dot = id.rfind('.');
    if (dot == std::string::npos || !number_after(dot, end, step)) return false;
    end = dot;
  }
  // The search starts before end, so the dot that cut off the step is not found again: "a.b.12.3"
  // gives step 3 and end 6, then the dot at 3, job 12 and host "a.b". With end 0, end - 1 would
  // wrap round, hence the 0. A dot at 0 means an empty host and is refused.
  size_t dot = id.rfind('.', end == 0 ? 0 : end - 1);
  if (dot == std::string::npos || dot == 0 || dot >= end || !number_after(dot, end, job)) return false;
  host = id.substr(0, dot);
  return true;
}

int on_list(const Vector<string>& list, const string& name) {
  for (int i = 0; i < list.size(); ++i) {
    if (Machine::nameCompare(list[i], name) == 0) return 1;
  }
  return 0;
}

}  // namespace

// --- JobSelection ---------------------------------------------------------------------------------

JobSelection::JobSelection(const QueryParms& parms)
    : all_(parms.query_flags & QUERY_ALL),
      flags_(parms.query_flags),
      jobs_(parms.job_list),
      steps_(parms.step_list),
      users_(parms.user_list),
      classes_(parms.class_list),
      hosts_(parms.host_list),
      reservations_(parms.reservation_list) {}

// The first rule that applies decides: all_ passes even a null job or step, then listed ids, then
// the filters. Once one job or step id is listed, the filters are not looked at.
int JobSelection::selects(Job* job, Step* step) const {
  if (all_) return 1;
  if (job == nullptr || step == nullptr) return 0;
  if (jobs_.size() > 0 || steps_.size() > 0) return named(job, step);
  return passes_filters(job, step);
}

// A job without steps is not selected, even when all_ is set, because the question is put to its
// steps.
int JobSelection::selectsAny(Job* job) const {
  UiListCursor cursor = nullptr;
  for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor)) {
    if (selects(job, step)) return 1;
  }
  return 0;
}

// A listed job id matches each step of that job; a listed step id must match in host, job and step
// number. A text that parse_id refuses matches nothing and raises no error.
int JobSelection::named(Job* job, Step* step) const {
  std::string host;
  int job_number = 0, step_number = 0;
  for (int i = 0; i < jobs_.size(); ++i) {
    if (parse_id(jobs_[i].chars(), false, host, job_number, step_number) && job_number == job->number() &&
        Machine::nameCompare(host.c_str(), job->scheddHost().chars()) == 0) {
      return 1;
    }
  }
  for (int i = 0; i < steps_.size(); ++i) {
    if (parse_id(steps_[i].chars(), true, host, job_number, step_number) && job_number == job->number() &&
        step_number == step->number() && Machine::nameCompare(host.c_str(), job->scheddHost().chars()) == 0) {
      return 1;
    }
  }
  return 0;
}

// The filters combine with "and", and one whose flag is not set is passed over, so flags of 0 let
// each step through.
int JobSelection::passes_filters(Job* job, Step* step) const {
  if ((flags_ & kByReservation) && (step->reservation_id.length() == 0 || !reservations_.find(step->reservation_id))) {
    return 0;
  }
  if ((flags_ & QUERY_USER) && !users_.find(job->credential()->user_name)) return 0;
  if ((flags_ & kByClass) && !classes_.find(step->stepVars()->job_class)) return 0;
  // Either the job's schedd host or one of the step's machines is enough. A step without machines
  // can match by its schedd host alone.
  if (flags_ & QUERY_HOST) {
    int found = on_list(hosts_, job->scheddHost());
    UiListCursor cursor = nullptr;
    for (Machine* machine = step->getFirstMachine(cursor); machine != nullptr && !found;
         machine = step->getNextMachine(cursor)) {
      found = on_list(hosts_, machine->name());
    }
    if (!found) return 0;
  }
  return 1;
}

// --- ScheddQueryCommand ---------------------------------------------------------------------------

ScheddQueryCommand::~ScheddQueryCommand() {
  // parms_ is still null when do_command never ran.
  if (parms_ != nullptr) parms_->rel_ref("ScheddQueryCommand");
}

// Apart from a reply that could not be sent, each path finishes with the ending integer, so the
// requester can tell where the reply stops even when it is refused.
void ScheddQueryCommand::do_command() {
  const int code = getCode();
  const PeerIdentity& requester = stream->getIdentity();
  parms_ = new QueryParms(0);
  parms_->get_ref("ScheddQueryCommand");
  stream->decode();
  Element* record = parms_;
  if (!Element::route_decode(*stream, record)) {
    schedd_refused(code, peer(), "the %s record cannot be read", name());
    stream->encode();
    send_ending_integer();
    status = 0;
    return;
  }
  schedd_received(code, name(), peer(), "user %s, flags 0x%x, %d jobs, %d steps, %d users, %d classes, %d hosts",
                  requester.user.chars(), parms_->query_flags, parms_->job_list.size(), parms_->step_list.size(),
                  parms_->user_list.size(), parms_->class_list.size(), parms_->host_list.size());
  stream->encode();
  // An unknown sender is refused whatever name the record gives. status is left alone here, since
  // the bare ending is a complete reply.
  if (!requester.known || strcmpx(parms_->user_name.chars(), requester.user.chars()) != 0) {
    // The record names another user than the one who sent it: nothing but the end.
    schedd_refused(code, peer(), "the record names user \"%s\", the sender is %s", parms_->user_name.chars(),
                   requester.user.chars());
    send_ending_integer();
    return;
  }
  // The elements are made in memory first, then written as they are into the reply's record.
  datum bytes = {nullptr, 0};
  int made = 0;
  {
    // Writing to memory lets route_jobs give up any table lock before the socket is written, so a
    // slow requester does not hold up the job table. The block ends the writer before bytes is
    // used.
    QmStream memory(&bytes, XDR_ENCODE);
    memory.setRouteFlag(compose_route_flag(Schedd::kTransactionOrigin, SENDER_COMMAND, code));
    made = route_jobs(memory);
  }
  // A reply that cannot be made whole goes out as its end alone.
  if (!made) dprintfx(D_ALWAYS, 0, "%s: the reply to %s could not be made.\n", name(), schedd_peer_name(peer()));
  // Having nothing to write counts as sent: with dsize 0 only the ending integer follows.
  int sent = !made || bytes.dsize == 0 || stream->route(&bytes);
  std::free(bytes.dptr);
  if (!sent) {
    dprintfx(D_ALWAYS, 0, "%s: the reply to %s could not be sent.\n", name(), schedd_peer_name(peer()));
    status = 0;
    return;
  }
  send_ending_integer();
}

int ScheddQueryCommand::requester_is_administrator() const { return stream->isQuarrymillAdministrator() ? 1 : 0; }

// step_filter is static and gets just one data pointer, so the job and selection are parked in
// members for the length of the call. A null selection writes the whole job.
int ScheddQueryCommand::route_job(QmStream& out, Job* job, const JobSelection* selection) {
  routing_selection_ = selection;
  routing_job_ = job;
  if (selection != nullptr && !selection->wholeJobs()) out.setElementFilter(&ScheddQueryCommand::step_filter, this);
  Element* const element = job;
  int routed = out.route(element);
  // The filter must be off before routing_selection_ is cleared, because step_filter uses that
  // pointer without a check; out also serves the next job.
  out.setElementFilter(nullptr, nullptr);
  routing_selection_ = nullptr;
  routing_job_ = nullptr;
  return routed;
}

// Nonzero lets the element through. Elements of another sub type than 50 pass unasked, so the
// job's other content is written even when steps are left out.
int ScheddQueryCommand::step_filter(void* data, Element* element) {
  auto* command = static_cast<ScheddQueryCommand*>(data);
  if (element == nullptr || element->sub_type() != 50) return 1;
  auto* step = dynamic_cast<Step*>(element);
  return step != nullptr && command->routing_selection_->selects(command->routing_job_, step);
}

// The integer is 1 for an administrator, else 0. It also closes the record, so nothing may be
// routed into the reply after it.
void ScheddQueryCommand::send_ending_integer() {
  Element* ending = Element::allocate_int(requester_is_administrator());
  int ok = stream->route(ending) && stream->endofrecord(1);
  ending->deallocate();
  if (!ok) {
    dprintfx(D_ALWAYS, 0, "%s: the end of the reply to %s could not be sent.\n", name(), schedd_peer_name(peer()));
    status = 0;
  }
}

// --- 31 -------------------------------------------------------------------------------------------

int ScheddQueryJobs::route_jobs(QmStream& out) {
  JobSelection selection(*parms_);
  ScheddJobTable& table = Schedd::theSchedd()->jobs();
  ScheddJobTable::Guard hold(table, kQueryJobs);
  int ok = 1;
  table.for_each([&](Job* job) {
    // The callback cannot end the walk, so ok makes it skip the remaining jobs after one failed to
    // be written.
    if (ok && selection.selectsAny(job)) ok = route_job(out, job, &selection);
  });
  return ok;
}

// --- 201 ------------------------------------------------------------------------------------------

int GetHistoryCommand::route_jobs(QmStream& out) {
  const PeerIdentity& requester = stream->getIdentity();
  int every_job = requester_is_administrator();
  int ok = 1;
  // The lists and flags of the request are not consulted here: the null selection sends whole
  // jobs, and only ownership narrows them.
  int read = ScheddHistory::read(Schedd::theSchedd()->historyFile(), [&](Job* job) {
    if (!ok) return;
    // Ownership goes by uid, not by user name.
    if (every_job || job->credential()->uid == static_cast<int>(requester.uid)) ok = route_job(out, job, nullptr);
  });
  // A failed read is logged but leaves ok as it is, so jobs already written still go out.
  if (read < 0) dprintfx(D_ALWAYS, 0, "GetHistory: the history file cannot be read.\n");
  return ok;
}
