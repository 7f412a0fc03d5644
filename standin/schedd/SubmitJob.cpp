// Job submission (200): the received job made the schedd's own, stored, answered, reported.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "Schedd.h"
#include "UserProxyClient.h"
#include "ScheddReports.h"
#include "ScheddUserCommands.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/MCluster.h"
#include "qm/ContextRef.h"
#include "qm/Credential.h"
#include "qm/Element.h"
#include "qm/ElementKinds.h"
#include "qm/Identity.h"
#include "qm/Job.h"
#include "qm/Thread.h"
#include "qm/UserDatabase.h"
#include "qm/FileDesc.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Node.h"
#include "qm/Process.h"
#include "qm/Stanzas.h"
#include "qm/Step.h"
#include "qm/StepBinding.h"
#include "qm/StepVars.h"
#include "qm/Stream.h"
#include "qm/Task.h"

namespace {

constexpr int kCode = 200;
const char kSubmit[] = "void SubmitJobCommand::do_command()";

// The name the group database gives the gid (empty when it has none), asked at every submission.
string group_name(gid_t gid) {
  bool found = false;
  return string(group_name_now(gid, found).c_str());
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

// The account validation program as the job's owner: the identity switch before exec.
class AccountValidationProcess : public Process {
 public:
  // The owner's groups are found here, before the fork: the child allocates nothing.
  AccountValidationProcess(const char* user, uid_t uid, gid_t gid) {
    prepare_process_identity(user, uid, gid, identity_);
  }
  int initialize() override { return apply_process_identity(identity_) == IDENTITY_SWITCHED ? 0 : 1; }

 private:
  IdentityPlan identity_;
};

constexpr int kUserStanzaType = 9;

// Why the program refused the account, or empty when it accepted it.
std::string run_account_validation(const std::string& program, Credential* owner, const std::string& group,
                                   const std::string& account, const Vector<string>& allowed, int timeout_ms) {
  ArgList words;
  for (const std::string& word : {program, std::string(owner->user_name.chars()), group, account}) {
    words.append(word.c_str());
  }
  for (int i = 0; i < allowed.size(); ++i) words.append(allowed[i].chars());
  AccountValidationProcess process(owner->user_name.chars(), static_cast<uid_t>(owner->uid),
                                   static_cast<gid_t>(owner->gid));
  if (ProcessManager::spawn(process, nullptr, words) < 0) return std::string("it could not be started: ") + strerror(errno);
  if (process.wait(timeout_ms) == 0) {
    process.kill(SIGKILL);
    process.wait(-1);
    return "it did not end within " + std::to_string(timeout_ms / 1000) + " seconds and was killed";
  }
  int status = process.getStatus();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  if (WIFEXITED(status)) return "it exited with " + std::to_string(WEXITSTATUS(status));
  return "it ended by signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

int validate_job_accounts(Job* job, int timeout_ms) {
  char* setting = param("ACCOUNT_VALIDATION");
  std::string program = setting != nullptr ? setting : "";
  std::free(setting);
  if (program.empty()) return SUBMIT_OK;
  Credential* owner = job->credential();
  if (program[0] != '/') {
    dprintfx(D_ALWAYS, 0, "SubmitJob: job of %s refused: ACCOUNT_VALIDATION \"%s\" is not an absolute path.\n",
             owner->user_name.chars(), program.c_str());
    return SUBMIT_ACCOUNT_REFUSED;
  }
  ContextRef<QmConfig> stanza("validate_job_accounts");
  stanza.adopt(QmConfig::get_stanza(owner->user_name.chars(), kUserStanzaType));
  auto* user = dynamic_cast<QmUserStanza*>(stanza.get());
  Vector<string> allowed(0, 5);
  if (user != nullptr) allowed = user->account();
  std::vector<std::string> checked;
  UiListCursor cursor = nullptr;
  for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor)) {
    std::string account = step->stepVars()->account.chars();
    if (std::find(checked.begin(), checked.end(), account) != checked.end()) continue;
    checked.push_back(account);
    std::string why =
        run_account_validation(program, owner, step->stepVars()->group.chars(), account, allowed, timeout_ms);
    if (!why.empty()) {
      dprintfx(D_ALWAYS, 0, "SubmitJob: job of %s refused: %s refused the account number \"%s\": %s.\n",
               owner->user_name.chars(), program.c_str(), account.c_str(), why.c_str());
      return SUBMIT_ACCOUNT_REFUSED;
    }
  }
  return SUBMIT_OK;
}

void drop_task_instances(Task* task) {
  // The task took one reference on each instance when it was added ("Task").
  while (task->instances().count() > 0) {
    TaskInstance* instance = task->instances().delete_first();
    if (instance != nullptr) instance->rel_ref("Task");
  }
}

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
    UiListCursor tasks = nullptr;
    for (Task* task = node->tasks().next(tasks); task != nullptr; task = node->tasks().next(tasks)) {
      drop_task_instances(task);
    }
  }
}

namespace {

// A random nonzero word: two jobs that come to share an id keep different words.
int new_identity_word() {
  static std::mutex mutex;
  static std::mt19937 words{std::random_device{}()};
  std::lock_guard<std::mutex> hold(mutex);
  int word = 0;
  while (word == 0) word = static_cast<int>(words());
  return word;
}

}  // namespace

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
  // The connection's check took the user name from the password database for this uid already.
  credential->user_name = requester.user;
  credential->group_name = group_name(requester.gid);
  job->setCredential(credential.get());
  job->setScheddHost(schedd_host);
  job->submit_host = requester.machine;
  job->queue_date = now;
  job->completion_date = 0;
  // A new job's own word (a moved job gets the one it had back from its stamp); the submitter's
  // counts for nothing, as the remote marker does.
  job->identity = new_identity_word();
  job->remote = 0;
  job->moved_from = string();

  UiListCursor cursor = nullptr;
  for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor)) {
    step->state = Step::IDLE;
    step->previous_state = Step::IDLE;
    step->dispatch_time = 0;
    step->job_key = -1;
    // The submitter's flags count for nothing: the holds come from the step's hold, and the steps
    // of an interactive job are immediate (started in the pass that looks at them, or not run).
    step->flags = hold_flags(step->stepVars()->hold) | (job->isInteractive() ? Step::IMMEDIATE : 0u);
    drop_machines(step);
    // Only the central manager binds a step; a submitter may ask no more than to be bound to the
    // reservation its own make request is about to make.
    step->reservation_id = string();
    if (step->requested_reservation_id != kMakeReservationRequest) step->requested_reservation_id = string();
  }
  return SUBMIT_OK;
}

void expand_job_variables(Job* job, int number) {
  const std::string job_number = std::to_string(number);
  UiListCursor cursor = nullptr;
  for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor)) {
    const std::string step_number = std::to_string(step->number());
    StepVars* vars = step->stepVars();
    for (SparseString* file : {&vars->input_file, &vars->output_file, &vars->error_file, &vars->initial_dir}) {
      string text = file->text();
      replace_all(text, "$(jobid)", job_number);
      replace_all(text, "$(stepid)", step_number);
      *file = static_cast<string&&>(text);
    }
  }
}

int submitted_here(const PeerIdentity& requester, const string& schedd_host) {
  if (requester.machine.length() == 0) return 1;
  if (Machine::nameCompare(requester.machine, schedd_host) == 0) return 1;
  Schedd* schedd = Schedd::theSchedd();
  return schedd != nullptr && Machine::nameCompare(requester.machine, schedd->localHostName()) == 0;
}

int reparse_as_owner(ContextRef<Job>& job, const PeerIdentity& requester, const string& schedd_host, int number) {
  UserProxyClient::ParseRequest request;
  request.text = job->command_file.chars();
  request.submit_directory = job->submit_directory.chars();
  request.job_number = number;
  request.schedd_host = schedd_host.chars();
  request.step_count = job->stepCount();
  request.executable = job->command_file_name.chars();
  std::string why;
  if (UserProxyClient::checkParseRequest(request, why) != 0) {
    dprintfx(D_ALWAYS, 0, "SubmitJob: the job of uid %d from %s is refused: %s.\n", static_cast<int>(requester.uid),
             requester.machine.chars(), why.c_str());
    return SUBMIT_PROXY_REFUSED;
  }
  char* bin = param("BIN");
  UserProxyClient client(bin != nullptr ? bin : "", FileDesc::io_timeout());
  std::free(bin);
  UserProxyClient::Owner owner;
  owner.uid = requester.uid;
  owner.gid = requester.gid;
  ContextRef<Job> parsed("reparse_as_owner");
  UserProxyClient::Result result;
  {
    // The proxy's run waits on its streams and its end: not while holding the control lock.
    BlockingSection proxy_runs;
    result = client.parseJobCommandFile(owner, request, parsed);
  }
  if (result.flag != 1 || result.exit_code != 0 || !parsed) {
    dprintfx(D_ALWAYS, 0, "SubmitJob: the user proxy refused the job of uid %d from %s: job flag %d, exit %d (%s)%s%s.\n",
             static_cast<int>(requester.uid), requester.machine.chars(), result.flag, result.exit_code,
             UserProxyClient::exitText(result.exit_code).c_str(), result.message.empty() ? "" : ": ",
             result.message.c_str());
    return SUBMIT_PROXY_REFUSED;
  }
  parsed->submit_directory = job->submit_directory;
  parsed->command_file_name = job->command_file_name;
  job.reset(parsed.get());
  return SUBMIT_OK;
}

namespace {

// The multicluster data of a job, which the user proxy's parse of the file does not hold.
void copy_cluster_data(const Job& from, Job& to) {
  to.submitting_user = from.submitting_user;
  to.scheduling_cluster = from.scheduling_cluster;
  to.submitting_cluster = from.submitting_cluster;
  to.sending_cluster = from.sending_cluster;
  to.requested_cluster = from.requested_cluster;
  to.schedd_history = from.schedd_history;
  to.outbound_schedds = from.outbound_schedds;
}

// Stores the job under a new number: the number, or a SubmitResult.
int accept(Job* job) {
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

}  // namespace

void stamp_local_cluster_data(Job* job, const PeerIdentity& requester, const string& schedd_host) {
  QmCluster* cluster = QmConfig::this_cluster;
  QmMCluster* multicluster = cluster != nullptr ? cluster->getMCluster() : nullptr;
  if (multicluster == nullptr) return;
  // What the submitter said of itself counts for nothing but the clusters it asked for.
  job->scheduling_cluster = multicluster->name();
  job->submitting_cluster = multicluster->name();
  job->sending_cluster = string();
  job->submitting_user = requester.user;
  job->schedd_history.clear();
  job->schedd_history.insert(schedd_host);
  job->outbound_schedds.clear();
  multicluster->rel_ref("stamp_local_cluster_data");
}

void submit_received_job(ContextRef<Job>& job, const PeerIdentity& requester, Machine* peer,
                         const std::function<void(Job*, const string&)>& stamp,
                         const std::function<void(int, int, const string&)>& reply, int parse_again) {
  Schedd* schedd = Schedd::theSchedd();
  if (schedd->drained()) {
    schedd_refused(kCode, peer, "the schedd is drained");
    reply(SUBMIT_DRAINED, 0, string());
    return;
  }
  Machine* local = schedd->localMachine();
  string host = local != nullptr ? local->name() : schedd->localHostName();
  if (requester.known && (parse_again || !submitted_here(requester, host))) {
    int next = 0;
    {
      ScheddJobTable& table = schedd->jobs();
      ScheddJobTable::Guard hold(table, kSubmit);
      next = table.lastNumber() + 1;
    }
    // The file does not say which steps a make request submitted; the submitted job does.
    std::vector<int> asking;
    UiListCursor cursor = nullptr;
    for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor)) {
      if (step->requested_reservation_id == kMakeReservationRequest) asking.push_back(step->number());
    }
    ContextRef<Job> received(job.get(), "submit_received_job");
    if (reparse_as_owner(job, requester, host, next) != SUBMIT_OK) {
      schedd_refused(kCode, peer, "the user proxy could not parse the job as its owner");
      reply(SUBMIT_PROXY_REFUSED, 0, string());
      return;
    }
    if (job.get() != received.get()) copy_cluster_data(*received, *job);
    cursor = nullptr;
    for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor)) {
      if (std::find(asking.begin(), asking.end(), step->number()) != asking.end()) {
        step->requested_reservation_id = kMakeReservationRequest;
      }
    }
  }
  int rc = prepare_submitted_job(job.get(), requester, host, static_cast<int>(std::time(nullptr)));
  if (rc != SUBMIT_OK) {
    schedd_refused(kCode, peer, "malformed job");
    reply(rc, 0, string());
    return;
  }
  if (stamp) stamp(job.get(), host);
  if (validate_job_accounts(job.get()) != SUBMIT_OK) {
    schedd_refused(kCode, peer, "an account number of the job is not valid for its owner");
    reply(SUBMIT_ACCOUNT_REFUSED, 0, string());
    return;
  }
  int number = accept(job.get());
  ScheddJobTable& table = schedd->jobs();
  // On the disk before the answer; the submissions that arrive together share the flush.
  if (number >= 0 && table.commit() != 0) {
    ScheddJobTable::Guard hold(table, kSubmit);
    table.withdraw(job.get());
    number = SUBMIT_SPOOL_FAILED;
  }
  if (number < 0) {
    schedd_refused(kCode, peer, "the spool write failed");
    reply(number, 0, string());
    return;
  }
  const string job_id = job->id();
  hold_new_job_answer(job_id);
  reply(SUBMIT_OK, number, host);
  // Stored and answered: now the central manager hears of it, unless it has left the table
  // meanwhile (a 25 may also have carried it already; the central manager drops a duplicate).
  {
    ScheddJobTable::Guard hold(table, kSubmit);
    if (table.find_job(number) == job.get()) report_new_job(job.get());
  }
  release_new_job_hold(job_id);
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
  submit_received_job(
      job, requester, peer(),
      [&requester](Job* taken, const string& host) { stamp_local_cluster_data(taken, requester, host); },
      [this](int rc, int number, const string& host) { reply(rc, number, host); });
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
