// The procedural interface of the modify, preempt, move and run-scheduler tools (qm/JobToolApi.h).
#include "qm/JobToolApi.h"

#include <cstring>
#include <string>

#include "OneExchange.h"
#include "qm/ApiProcess.h"
#include "qm/CmdParms.h"
#include "qm/ClusterRelay.h"
#include "qm/ContextRef.h"
#include "qm/Element.h"
#include "qm/Log.h"
#include "qm/ProcId.h"
#include "qm/QmError.h"
#include "qm/Submit.h"

namespace {

const char kLabel[] = "JobToolApi";
const char kNegotiator[] = "Qmill_negotiator";

// The request codes go out twice in each call: as parms->command and as the transaction code of
// the exchange. exchange_with_central_manager sets both from one argument, so they can't differ.
constexpr int kModifyCode = 35;
constexpr int kPreemptCode = 95;
constexpr int kMoveJobCode = 143;
constexpr int kRunSchedulerCode = 134;

// The catalogue set of this interface's own texts.
constexpr int kSet = 41;

// The central manager's refusal words.
constexpr int kNotAdministratorReply = -1;
constexpr int kIntervalNotZeroReply = -4;
// For the scheduler request this code, not -1, leads to the administrator message.
constexpr int kRunSchedulerRefusedReply = -7;

// The messages of one call go into the caller's error object, made on the first message.
class Messages {
 public:
  // A null error pointer is allowed: the messages are then dropped and the caller has the return
  // code alone.
  explicit Messages(QmError** error) : error_(error) {}

  // The command name is always put in front of the caller's arguments. It is %1$s in every format,
  // and the first argument passed to add is %2$: in the version message, version fills %2$d and
  // QM_API_VERSION fills %3$d.
  template <class... Args>
  void add(int set, int number, const char* format, Args... args) {
    if (error_ == nullptr) return;
    // An error object that is already there is added to, not replaced. This lets qm_move_job and
    // qm_send_move_job, each with its own Messages, write to the same object. It is not freed
    // here; it stays with the caller.
    if (*error_ == nullptr) *error_ = new QmError;
    (*error_)->add(QmError::ERROR, set, number, format, dprintf_command(), args...);
  }
  // A text that is already whole (the central manager's own message).
  void add_text(int set, int number, const char* text) {
    // The text goes in as an argument of "%s", so a percent sign in it is not taken for a format.
    // No command name is put in front.
    if (error_ == nullptr) return;
    if (*error_ == nullptr) *error_ = new QmError;
    (*error_)->add(QmError::ERROR, set, number, "%s", text);
  }

 private:
  QmError** error_;
};

// What every call does before it builds its request: the version, the configuration and the
// cluster list. A call that goes to other clusters (routes, qm_modify) gets the cluster
// QM_CLUSTER_LIST names in remote (empty: this one); every other call refuses a cluster list.
// QM_API_OK when the call may go on.
int open_call(int version, Messages& messages, string* remote = nullptr) {
  // The version is tested before the process object is made, so a caller built for another
  // interface is turned away before anything else happens.
  if (version != QM_API_VERSION) {
    messages.add(kSet, 1, "%1$s: The interface version %2$d is not supported; this library serves version %3$d.\n",
                 version, QM_API_VERSION);
    return QM_API_BAD_ARGUMENTS;
  }
  ApiProcess::create(1);
  if (ApiProcess::config() == nullptr) {
    messages.add(1, 16, "%1$s: 4071-023 Could not obtain configuration data.\n");
    return QM_API_NO_CONFIG;
  }
  // With no cluster list, remote stays as the caller made it, empty, which later means the central
  // manager of this cluster.
  if (requested_clusters().empty()) return QM_API_OK;
  if (remote == nullptr) {
    messages.add(15, 137, "%1$s: No multicluster environment found.\n");
    return QM_API_BAD_ARGUMENTS;
  }
  ClusterChoice choice = chosen_cluster();
  if (choice.kind == ClusterChoice::REFUSED) {
    messages.add_text(choice.set, choice.number, choice.why.c_str());
    return QM_API_BAD_ARGUMENTS;
  }
  // A LOCAL choice also leaves remote empty. Naming this cluster in the list thus takes the direct
  // way, not the relay.
  if (choice.kind == ClusterChoice::REMOTE) *remote = choice.cluster;
  return QM_API_OK;
}

// The request to the active central manager, or through the relay to the central manager of the
// remote cluster when one is named: QM_API_OK with the exchange's answer, or the transport's
// failure with 4071-301 (the relays' own refusal with their message).
int exchange_with_central_manager(int code, CmdParms* parms, one_exchange::ReplyForm form, Messages& messages,
                                  one_exchange::Exchange& exchange, const string& remote = string()) {
  // The command and the requester are stamped on the caller's parms here, so every request needs
  // to pass through this function rather than call one_exchange itself.
  parms->command = code;
  stamp_requester(*parms);
  exchange = remote.length() > 0 ? one_exchange::to_relay(code, remote, parms, form)
                                 : one_exchange::to_central_manager(code, parms, form);
  // The relay's own refusal is handled before the general transport checks, because its message
  // says more than theirs. RELAY_NOT_REACHED counts as a failed connection, any other status as a
  // missing answer. A request that was not written skips this and is sorted out below.
  if (remote.length() > 0 && exchange.written && exchange.relay_status != RELAY_DONE) {
    messages.add_text(kClusterMessageSet, 4,
                      relay_message(exchange.relay_status, exchange.relay_message, remote).c_str());
    return exchange.relay_status == RELAY_NOT_REACHED ? QM_API_CANT_CONNECT : QM_API_NO_ANSWER;
  }
  // The stages are tested in the order they happen, so the result names the first one that failed.
  // A connection that broke during the send gives QM_API_SEND_FAILED, not QM_API_NO_ANSWER.
  int result = QM_API_OK;
  if (!exchange.connected) {
    result = QM_API_CANT_CONNECT;
  } else if (!exchange.written) {
    result = QM_API_SEND_FAILED;
  } else if (!exchange.replied) {
    result = QM_API_NO_ANSWER;
  }
  if (result != QM_API_OK && remote.length() > 0) {
    messages.add(15, 154,
                 "%1$s: 4071-304 An error occurred while receiving data from the %2$s daemon in cluster %3$s.\n",
                 kNegotiator, remote.chars());
  } else if (result != QM_API_OK) {
    messages.add(15, 112, "%1$s: 4071-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
                 kNegotiator, exchange.host.chars());
  }
  return result;
}

void not_administrator(Messages& messages) {
  messages.add(1, 18, "%1$s: 4071-025 Only the Quarrymill administrator is permitted to issue this command.\n");
}

void unknown_refusal(Messages& messages, int reply) {
  messages.add(kSet, 11, "%1$s: The central manager refused the request (code %2$d).\n", reply);
}

// A step or job word made canonical: "host.job.step", or "host.job" for a whole job; false for a
// malformed word.
bool canonical_id(const char* word, std::string& id, bool& whole_job) {
  // A negative step number marks a word without a step. Host h, job 12 and step 0 give "h.12.0"
  // with whole_job false; without a step they give "h.12" with whole_job true. A null or malformed
  // word returns false and leaves both outputs untouched.
  PROC_ID* parsed = word != nullptr ? ConvertToProcId(word) : nullptr;
  if (parsed == nullptr) return false;
  id = std::string(parsed->host_name) + "." + std::to_string(parsed->job_number);
  whole_job = parsed->step_number < 0;
  if (!whole_job) id += "." + std::to_string(parsed->step_number);
  return true;
}

// --- qm_modify -------------------------------------------------------------------------------

// The messages of the central manager's refusal codes, each with the returned string.
struct ModifyRefusal {
  int code;
  const char* text;
};
// Looked up by code, so the order of the rows doesn't matter. The catalogue number is worked out
// from the code and not from the position: a new row's text must be in the catalogue at 20 + (-10
// - code).
const ModifyRefusal kModifyRefusals[] = {
    {-10, "%1$s: The execution factor of job step %2$s can not be changed in its present state.\n"},
    {-11, "%1$s: Job step %2$s must be starting or running to change its execution factor to or from 99.\n"},
    {-12, "%1$s: Job step %2$s is not idle; this change is made only to an idle job step.\n"},
    {-13, "%1$s: Only a Quarrymill administrator may make this change to job step %2$s.\n"},
    {-14, "%1$s: Only the owner of job step %2$s or a Quarrymill administrator may change it.\n"},
    {-15, "%1$s: Job step %2$s does not exist.\n"},
    {-16, "%1$s: Job step %2$s is not running; its wall clock limits can not be extended.\n"},
    {-17, "%1$s: The new class is not open to user %2$s.\n"},
    {-18, "%1$s: The new class is not open to group %2$s.\n"},
    {-19, "%1$s: Job step %2$s with the extended wall clock limits would overlap a reservation.\n"},
    {-20, "%1$s: Job step %2$s is terminating; it can no longer be changed.\n"},
    {-21, "%1$s: Job step %2$s overlaps a reservation and can not be made non-preemptable.\n"},
    {-22, "%1$s: The shape requested for job step %2$s is not valid: it must be XxYxZ with X, Y and Z greater "
          "than zero.\n"},
    {-23, "%1$s: Job step %2$s: the torus attributes apply only to torus jobs, and a torus job can not be made "
          "preemptable.\n"},
    {-24, "%1$s: The size requested for job step %2$s is not valid: it must be greater than zero.\n"},
    {-25, "%1$s: The connection requested for job step %2$s is not valid: it must be torus, mesh or "
          "prefer_torus.\n"},
    {-26, "%1$s: The partition requested for job step %2$s can not be empty.\n"},
    {-27, "%1$s: The value requested for job step %2$s is not valid.\n"},
};
// Catalogue numbers: 20 for -10 up to 37 for -27.
constexpr int kModifyRefusalNumber = 20;

void modify_refusal(Messages& messages, int code, const string& text) {
  for (const ModifyRefusal& refusal : kModifyRefusals) {
    if (refusal.code == code) {
      // For example, -17 gives 20 + (-10 + 17) = 27.
      messages.add(kSet, kModifyRefusalNumber + (-10 - code), refusal.text, text.chars());
      return;
    }
  }
  // A code without a row is still reported, by its number; the returned string is dropped.
  unknown_refusal(messages, code);
}

// The change's value as the element its type reads; null when there is none.
Element* modify_value(const QmModifyChange& change) {
  // The type decides how the caller's untyped pointer is read: a long long for CONSUMABLE_MEMORY,
  // a C string for the four text types, an int for the rest. A value of another type than that
  // would be misread, and nothing here can detect it.
  if (change.value == nullptr) return nullptr;
  switch (change.type) {
    case CONSUMABLE_MEMORY:
      return Element::allocate_int64(*static_cast<long long*>(change.value));
    case JOB_CLASS:
    case ACCOUNT_NO:
    case OB_SHAPE:
    case OB_PARTITION:
      return Element::allocate_string(string(static_cast<const char*>(change.value)));
    default:
      return Element::allocate_int(*static_cast<int*>(change.value));
  }
}

}  // namespace

// Makes one change to one job step: only the first entry of each array is read, and later ones are
// ignored. The arguments are checked in full before the request is built, so a bad one costs no
// exchange.
int qm_modify(int version, QmError** error, QmModifyChange** changes, char** steps) {
  Messages messages(error);
  string remote;
  int opened = open_call(version, messages, &remote);
  if (opened != QM_API_OK) return opened;
  QmModifyChange* change = changes != nullptr ? changes[0] : nullptr;
  const char* word = steps != nullptr ? steps[0] : nullptr;
  if (change == nullptr || word == nullptr) {
    messages.add(kSet, 3, "%1$s: The request names no change or no job step.\n");
    return QM_API_BAD_ARGUMENTS;
  }
  // This range check has to come before modify_value, whose default case would read the value of
  // an unknown type as an int.
  if (change->type < EXECUTION_FACTOR || change->type > OB_ROTATE) {
    messages.add(kSet, 4, "%1$s: %2$d is not a modification type.\n", change->type);
    return QM_API_BAD_ARGUMENTS;
  }
  std::string step;
  bool whole_job = false;
  // A whole job is refused too: "h.12" fails here where "h.12.0" passes.
  if (!canonical_id(word, step, whole_job) || whole_job) {
    messages.add(kSet, 2, "%1$s: \"%2$s\" is not a valid job step; a job step is named host.jobid.stepid.\n", word);
    return QM_API_BAD_ARGUMENTS;
  }
  // Built last of all the checks, so that no earlier return has an element to release.
  Element* value = modify_value(*change);
  if (value == nullptr) {
    messages.add(kSet, 3, "%1$s: The request names no change or no job step.\n");
    return QM_API_BAD_ARGUMENTS;
  }
  ContextRef<QmModifyParms> parms(new QmModifyParms(0), kLabel);
  // The type and its value go in as a pair, one of each.
  parms->types.insert(change->type);
  parms->add_value(value);
  parms->step_list.insert(string(step.c_str()));

  one_exchange::Exchange exchange;
  int sent = exchange_with_central_manager(kModifyCode, parms.get(), one_exchange::INT_THEN_REFUSAL_LISTS, messages,
                                           exchange, remote);
  if (sent != QM_API_OK) return sent;
  if (exchange.reply == 0) return QM_API_OK;
  // A reply of -1 with codes can carry several refusals, and each gets its own message. The texts
  // may be fewer than the codes; the step's name then fills the gap. A -1 without codes is
  // reported as an unknown refusal.
  if (exchange.reply == -1 && exchange.codes.size() > 0) {
    for (int i = 0; i < exchange.codes.size(); ++i) {
      modify_refusal(messages, exchange.codes[i], i < exchange.texts.size() ? exchange.texts[i] : string(step.c_str()));
    }
  } else {
    unknown_refusal(messages, exchange.reply);
  }
  return QM_API_REFUSED;
}

// --- qm_preempt_jobs -------------------------------------------------------------------------

int preemptMethodEnum(const char* word) {
  // A word's position is its method number, so the order must not change: "su" is 0 and "uh" is 4.
  // qm_preempt_jobs accepts this same range, 0 to 4.
  static const char* const kWords[] = {"su", "vc", "rm", "sh", "uh"};
  if (word == nullptr) return -1;
  for (int method = 0; method < 5; ++method) {
    if (std::strcmp(word, kWords[method]) == 0) return method;
  }
  return -1;
}

int qm_preempt_jobs(int version, QmError** error, QmPreemptRecord** records) {
  Messages messages(error);
  int opened = open_call(version, messages);
  if (opened != QM_API_OK) return opened;
  QmPreemptRecord* record = records != nullptr ? records[0] : nullptr;
  if (record == nullptr) {
    messages.add(kSet, 6, "%1$s: The request selects no job steps: name job steps, users or hosts.\n");
    return QM_API_BAD_ARGUMENTS;
  }
  // A method of -1 stands for the default and becomes 0. The test below looks at the record's own
  // value as well, since -2 would otherwise also have turned into 0 and passed.
  const int method = record->method < 0 ? 0 : record->method;
  if (record->method < -1 || method > 4) {
    messages.add(kSet, 7, "%1$s: %2$d is not a preempt method.\n", record->method);
    return QM_API_BAD_ARGUMENTS;
  }
  ContextRef<QmPreemptParms> parms(new QmPreemptParms(record->resume ? 1 : 0), kLabel);
  parms->method = method;
  // A null list and an empty one are treated alike. One malformed word refuses the whole request,
  // even when the words before it were good; nothing has been sent by then.
  for (char** word = record->job_list; word != nullptr && *word != nullptr; ++word) {
    std::string id;
    bool whole_job = false;
    if (!canonical_id(*word, id, whole_job)) {
      messages.add(kSet, 5, "%1$s: \"%2$s\" is not a valid job or job step.\n", *word);
      return QM_API_BAD_ARGUMENTS;
    }
    (whole_job ? parms->job_list : parms->step_list).insert(string(id.c_str()));
  }
  for (char** word = record->user_list; word != nullptr && *word != nullptr; ++word) {
    parms->user_list.insert(string(*word));
  }
  for (char** word = record->host_list; word != nullptr && *word != nullptr; ++word) {
    // Hosts are brought to their full name before they go into the list, while user names go in as
    // given.
    string host(*word);
    formFullHostname(host);
    parms->host_list.insert(host);
  }
  // Users without hosts: the steps of this machine's schedd; hosts without users: the caller's.
  if (parms->user_list.size() > 0 && parms->host_list.size() == 0) {
    parms->host_list.insert(ApiProcess::theApiProcess->officialHostName());
  } else if (parms->host_list.size() > 0 && parms->user_list.size() == 0) {
    string caller = get_userid();
    if (caller.length() > 0) parms->user_list.insert(caller);
  }
  // The user list needs no test here: users without hosts have just been given this machine, so a
  // request with users has a host as well.
  if (parms->job_list.size() == 0 && parms->step_list.size() == 0 && parms->host_list.size() == 0) {
    messages.add(kSet, 6, "%1$s: The request selects no job steps: name job steps, users or hosts.\n");
    return QM_API_BAD_ARGUMENTS;
  }

  one_exchange::Exchange exchange;
  // No remote cluster is passed, because open_call without a remote argument has already refused
  // any cluster list.
  int sent = exchange_with_central_manager(kPreemptCode, parms.get(), one_exchange::ONE_INT, messages, exchange);
  if (sent != QM_API_OK) return sent;
  if (exchange.reply == 0) return QM_API_OK;
  if (exchange.reply == kNotAdministratorReply) {
    not_administrator(messages);
  } else {
    unknown_refusal(messages, exchange.reply);
  }
  return QM_API_REFUSED;
}

// --- qm_move_job -----------------------------------------------------------------------------

int qm_move_job(int version, QmError** error, QmMoveJobRecord** records) {
  Messages messages(error);
  string job_cluster;  // the send below routes by it
  // Handing over job_cluster is what makes open_call accept a QM_CLUSTER_LIST. qm_send_move_job
  // reads the list again and finds its route itself.
  int opened = open_call(version, messages, &job_cluster);
  if (opened != QM_API_OK) return opened;
  QmMoveJobRecord* record = records != nullptr ? records[0] : nullptr;
  if (record == nullptr || record->cluster_name == nullptr || record->job_id == nullptr) {
    messages.add(kSet, 8, "%1$s: A cluster name and a job id are both required.\n");
    return QM_API_BAD_ARGUMENTS;
  }
  // The target must be a cluster of the multicluster other than the job's own (the one
  // QM_CLUSTER_LIST names, else this one); nothing is sent otherwise.
  ClusterChoice target = choose_cluster(record->cluster_name);
  if (target.kind == ClusterChoice::REFUSED) {
    messages.add_text(target.set, target.number, target.why.c_str());
    return QM_API_BAD_ARGUMENTS;
  }
  // Compared by name when the job's cluster is remote, by kind when it is this one. With home
  // REMOTE "b", a target of "b" is the same cluster, but a target that is LOCAL is not: that move
  // brings the job here.
  ClusterChoice home = chosen_cluster();
  // (A QM_CLUSTER_LIST that names no one cluster is refused by the send.)
  const bool same = home.kind == ClusterChoice::REMOTE ? std::strcmp(home.cluster.chars(), record->cluster_name) == 0
                                                       : home.kind == ClusterChoice::LOCAL && target.kind == ClusterChoice::LOCAL;
  // An empty target name is refused with the same message.
  if (same || *record->cluster_name == '\0') {
    messages.add(kClusterMessageSet, 10,
                 "%1$s: The job cannot be moved to cluster \"%2$s\": it is the cluster that holds the job.\n",
                 record->cluster_name);
    return QM_API_BAD_ARGUMENTS;
  }
  // The job id has only been tested for null so far; its form is checked in the send.
  return qm_send_move_job(error, *record);
}

// Opens the call a second time, with the library's own version, so it doesn't depend on the checks
// qm_move_job made. It does not compare the target with the job's cluster; that rule is kept by
// qm_move_job alone.
int qm_send_move_job(QmError** error, const QmMoveJobRecord& record) {
  Messages messages(error);
  // QM_CLUSTER_LIST names the cluster whose central manager holds the job (this one by default).
  string remote;
  int opened = open_call(QM_API_VERSION, messages, &remote);
  if (opened != QM_API_OK) return opened;
  std::string job;
  bool whole_job = false;
  // The order of the tests matters: the null tests guard canonical_id, and whole_job means
  // something only after canonical_id succeeded. Here a step is refused: "h.12" passes and
  // "h.12.0" does not.
  if (record.cluster_name == nullptr || record.job_id == nullptr || !canonical_id(record.job_id, job, whole_job) ||
      !whole_job) {
    messages.add(kSet, 9, "%1$s: \"%2$s\" is not a valid job id; a job is named host.jobid.\n",
                 record.job_id != nullptr ? record.job_id : "");
    return QM_API_BAD_ARGUMENTS;
  }
  ContextRef<QmMoveJobParms> parms(new QmMoveJobParms(0), kLabel);
  parms->job_name = job.c_str();
  parms->target_cluster = record.cluster_name;

  one_exchange::Exchange exchange;
  // Relayed, an accepted move waits for its final word: the other cluster's central manager may
  // give its order to the job's schedd up after it answered.
  int sent = exchange_with_central_manager(kMoveJobCode, parms.get(), one_exchange::INT_AND_STRING_THEN_FINAL_WORD,
                                           messages, exchange, remote);
  if (sent != QM_API_OK) return sent;
  // A final word can overturn an acceptance but not a refusal. With reply 0 and final_reply -5,
  // the move is reported as refused with -5 and the final text; a first reply other than 0 stands
  // as it came.
  if (exchange.reply == 0 && exchange.final_word && exchange.final_reply != 0) {
    exchange.reply = exchange.final_reply;
    exchange.text = exchange.final_text;
  }
  if (exchange.reply == 0) return QM_API_OK;
  // The central manager's own text wins over the code, so even a -1 shows that text when there is
  // one. The length test also makes sure that back() below has a character to look at.
  if (exchange.text.length() > 0) {
    std::string text = exchange.text.chars();
    if (text.back() != '\n') text += '\n';
    messages.add_text(kSet, 12, text.c_str());
  } else if (exchange.reply == kNotAdministratorReply) {
    not_administrator(messages);
  } else {
    unknown_refusal(messages, exchange.reply);
  }
  return QM_API_REFUSED;
}

// --- qm_run_scheduler ------------------------------------------------------------------------

int qm_run_scheduler(int version, QmError** error) {
  Messages messages(error);
  int opened = open_call(version, messages);
  if (opened != QM_API_OK) return opened;
  // The plain parameter object is enough: the request carries just the command and the requester's
  // stamp.
  ContextRef<CmdParms> parms(new CmdParms(0), kLabel);
  one_exchange::Exchange exchange;
  int sent = exchange_with_central_manager(kRunSchedulerCode, parms.get(), one_exchange::ONE_INT, messages, exchange);
  if (sent != QM_API_OK) return sent;
  switch (exchange.reply) {
    case 0:
      return QM_API_OK;
    // Administrator refusal has its own code in this request. A -1, which means that for preempt
    // and move, would fall to the default case here and be shown as a number.
    case kRunSchedulerRefusedReply:
      not_administrator(messages);
      break;
    case kIntervalNotZeroReply:
      messages.add(kSet, 10,
                   "%1$s: The scheduler can be run on demand only when NEGOTIATOR_INTERVAL is 0 in the central "
                   "manager's configuration.\n");
      break;
    default:
      unknown_refusal(messages, exchange.reply);
  }
  return QM_API_REFUSED;
}
