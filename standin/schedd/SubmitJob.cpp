// Job submission (200): the received job made the schedd's own, stored, answered, reported.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "Schedd.h"
#include "ScheddReports.h"
#include "ScheddUserCommands.h"
#include "qm/ContextRef.h"
#include "qm/Credential.h"
#include "qm/Element.h"
#include "qm/ElementKinds.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Node.h"
#include "qm/Step.h"
#include "qm/StepVars.h"
#include "qm/Stream.h"

namespace {

constexpr int kCode = 200;
const char kSubmit[] = "void SubmitJobCommand::do_command()";

// The names the databases give the uid and the gid (empty when they have none).
void identity_names(uid_t uid, gid_t gid, string& user, string& group) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  long group_size = sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<size_t>(std::max(std::max(size, group_size), 16384L)));
  struct passwd pw;
  struct passwd* found_user = nullptr;
  user = getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found_user) == 0 && found_user != nullptr
             ? string(found_user->pw_name)
             : string();
  struct group gr;
  struct group* found_group = nullptr;
  group = getgrgid_r(gid, &gr, buffer.data(), buffer.size(), &found_group) == 0 && found_group != nullptr
              ? string(found_group->gr_name)
              : string();
}

void replace_all(string& text, const char* variable, const std::string& value) {
  std::string result = text.chars();
  const std::string name = variable;
  size_t at = 0;
  bool changed = false;
  while ((at = result.find(name, at)) != std::string::npos) {
    result.replace(at, name.size(), value);
    at += value.size();
    changed = true;
  }
  if (changed) text = result.c_str();
}

unsigned int hold_flags(int hold) {
  unsigned int flags = 0;
  if (hold == StepVars::USER_HOLD || hold == StepVars::USERSYS_HOLD) flags |= Step::USER_HOLD;
  if (hold == StepVars::SYSTEM_HOLD || hold == StepVars::USERSYS_HOLD) flags |= Step::SYSTEM_HOLD;
  return flags;
}

// Why the job's steps cannot be taken, or null.
const char* step_fault(Job* job) {
  if (job->stepCount() == 0) return "it has no step";
  int expected = 0;
  UiListCursor cursor = nullptr;
  for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor), ++expected) {
    if (step->number() != expected) return "its steps are not numbered 0 to n-1 in order";
  }
  return nullptr;
}

}  // namespace

void drop_machines(Step* step) {
  UiListCursor cursor = nullptr;
  while (Machine* machine = step->getFirstMachine(cursor)) step->removeMachine(machine);
  UiListCursor nodes = nullptr;
  for (Node* node = step->nodes().next(nodes); node != nullptr; node = step->nodes().next(nodes)) {
    UiListCursor used = nullptr;
    while (auto* association = node->machines().next(used)) {
      node->removeMachine(association->object);
      used = nullptr;
    }
  }
}

int prepare_submitted_job(Job* job, const PeerIdentity& requester, const string& schedd_host, int now) {
  const char* fault = job == nullptr ? "no job" : step_fault(job);
  if (fault == nullptr && !requester.known) fault = "the submitter's identity is not known";
  if (fault != nullptr) {
    dprintfx(D_ALWAYS, 0, "SubmitJob: the job from %s is refused: %s.\n", requester.machine.chars(), fault);
    return SUBMIT_MALFORMED;
  }
  ContextRef<Credential> credential(new Credential, "prepare_submitted_job");
  credential->uid = static_cast<int>(requester.uid);
  credential->gid = static_cast<int>(requester.gid);
  identity_names(requester.uid, requester.gid, credential->user_name, credential->group_name);
  if (credential->user_name.length() == 0) credential->user_name = requester.user;
  job->setCredential(credential.get());
  job->setScheddHost(schedd_host);
  job->submit_host = requester.machine;
  job->queue_date = now;
  job->completion_date = 0;

  UiListCursor cursor = nullptr;
  for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor)) {
    step->state = Step::IDLE;
    step->previous_state = Step::IDLE;
    step->dispatch_time = 0;
    step->job_key = -1;
    step->flags = hold_flags(step->stepVars()->hold);
    drop_machines(step);
  }
  return SUBMIT_OK;
}

void expand_job_variables(Job* job, int number) {
  const std::string job_number = std::to_string(number);
  UiListCursor cursor = nullptr;
  for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor)) {
    const std::string step_number = std::to_string(step->number());
    StepVars* vars = step->stepVars();
    for (string* file : {&vars->input_file, &vars->output_file, &vars->error_file, &vars->initial_dir}) {
      replace_all(*file, "$(jobid)", job_number);
      replace_all(*file, "$(stepid)", step_number);
    }
  }
}

void SubmitJobCommand::do_command() {
  const PeerIdentity& requester = stream->getIdentity();
  stream->decode();
  Element* element = nullptr;
  int decoded = Element::route_decode(*stream, element);
  ContextRef<Job> job("SubmitJobCommand");
  job.reset(decoded ? dynamic_cast<Job*>(element) : nullptr);
  if (!job) {
    if (element != nullptr) release_decoded(element);
    schedd_refused(kCode, peer(), "the record holds no complete job (user %s)", requester.user.chars());
    reply(SUBMIT_MALFORMED, 0, string());
    return;
  }
  schedd_received(kCode, "SubmitJob", peer(), "user %s (uid %d), %d steps", requester.user.chars(),
                  static_cast<int>(requester.uid), job->stepCount());

  Schedd* schedd = Schedd::theSchedd();
  if (schedd->drained()) {
    schedd_refused(kCode, peer(), "the schedd is drained");
    reply(SUBMIT_DRAINED, 0, string());
    return;
  }
  Machine* local = schedd->localMachine();
  string host = local != nullptr ? local->name() : schedd->localHostName();
  int rc = prepare_submitted_job(job.get(), requester, host, static_cast<int>(std::time(nullptr)));
  if (rc != SUBMIT_OK) {
    schedd_refused(kCode, peer(), "malformed job");
    reply(rc, 0, string());
    return;
  }
  int number = accept(job.get());
  if (number < 0) {
    schedd_refused(kCode, peer(), "the spool write failed");
    reply(number, 0, string());
    return;
  }
  reply(SUBMIT_OK, number, host);
  // Stored and answered: now the central manager hears of it, unless it has left the table
  // meanwhile (a 25 may also have carried it already; the central manager drops a duplicate).
  ScheddJobTable& table = schedd->jobs();
  ScheddJobTable::Guard hold(table, kSubmit);
  if (table.find_job(number) == job.get()) report_new_job(job.get());
}

int SubmitJobCommand::accept(Job* job) {
  ScheddJobTable& table = Schedd::theSchedd()->jobs();
  ScheddJobTable::Guard hold(table, kSubmit);
  // The table gives out the number after the last one; the names that carry it are written
  // before the job is stored, so the stored job is the one that runs.
  expand_job_variables(job, table.lastNumber() + 1);
  int number = table.add(job);
  if (number < 0) return SUBMIT_SPOOL_FAILED;
  dprintfx(D_FULLDEBUG, 0, "SubmitJob: job %s of %s stored with %d steps.\n", job->id().chars(),
           job->credential()->user_name.chars(), job->stepCount());
  return number;
}

void SubmitJobCommand::reply(int rc, int number, const string& host) {
  stream->encode();
  string name = host;
  int ok = stream->route(rc);
  if (ok && rc == SUBMIT_OK) ok = stream->route(number) && stream->route(name);
  ok = ok && stream->endofrecord(1);
  if (!ok) {
    dprintfx(D_ALWAYS, 0, "SubmitJob: the reply %d to %s could not be sent.\n", rc, schedd_peer_name(peer()));
    status = 0;
  }
}
