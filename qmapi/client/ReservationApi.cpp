// The make-reservation request (qm/ReservationApi.h).
#include "qm/ReservationApi.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "OneExchange.h"
#include "qm/ApiProcess.h"
#include "qm/ClientText.h"
#include "qm/Cluster.h"
#include "qm/Job.h"
#include "qm/CmdParms.h"
#include "qm/Config.h"
#include "qm/ContextRef.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/ProcId.h"
#include "qm/QmError.h"
#include "qm/Reservation.h"
#include "qm/Stanzas.h"
#include "qm/Step.h"
#include "qm/StepBinding.h"
#include "qm/Stream.h"
#include "qm/Submit.h"
#include "qm/TransAction.h"

namespace {

constexpr int kMakeReservationCode = 123;
constexpr int kBindCode = 126;
constexpr int kRemoveCode = 125;
const char kLabel[] = "qm_make_reservation";
const char kBindLabel[] = "qm_bind";
const char kRemoveLabel[] = "qm_remove_reservation";
constexpr int kChangeCode = 124;
const char kChangeLabel[] = "qm_change_reservation";

// 123: the request record as one element; the answer is int rc and, on 0, the string id.
class MakeReservationOutbound : public OutboundTransAction {
 public:
  MakeReservationOutbound(QmMakeReservationParms* record, int& answered, int& rc, string& id)
      : OutboundTransAction(kMakeReservationCode, SOCKET_STREAM), record_(record), answered_(answered), rc_(rc),
        id_(id) {}

  void do_command() override {
    stream->encode();
    Element* const element = record_;
    if (!stream->route(element) || !stream->endofrecord(1)) {
      status = 0;
      return;
    }
    stream->decode();
    int rc = 0;
    if (!stream->skiprecord() || !stream->route(rc)) {
      status = 0;
      return;
    }
    if (rc == 0 && !stream->route(id_)) {
      status = 0;
      return;
    }
    rc_ = rc;
    answered_ = 1;
  }

  // A request is never sent twice.
  int reInit(int) override { return 0; }

 private:
  QmMakeReservationParms* record_;
  int& answered_;
  int& rc_;
  string& id_;
};

void fill_list(Vector<string>& into, char** words) {
  for (char** word = words; word != nullptr && *word != nullptr; ++word) into.insert(string(*word));
}

// The owning group: the record's, else the caller's default group, else "No_Group".
string owning_group(const char* asked) {
  if (asked != nullptr && *asked != '\0') return string(asked);
  string group("No_Group");
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return group;
  QmConfig* stanza = QmConfig::get_stanza(found->pw_name, 9);
  if (QmUserStanza* user = dynamic_cast<QmUserStanza*>(stanza)) {
    if (user->default_group().length() > 0) group = user->default_group();
  }
  if (stanza != nullptr) stanza->rel_ref(kLabel);
  return group;
}

// The method and its data into the request; 0 when they are not valid.
int take_method(const ReservationParms& parms, QmMakeReservationParms& request) {
  switch (parms.method) {
    case RESERVATION_BY_NODE:
      if (parms.data == nullptr) return 0;
      request.reserve_by = RESERVATION_BY_NODE;
      request.number_of_nodes = *static_cast<int*>(parms.data);
      return 1;
    case RESERVATION_BY_HOSTLIST: {
      char** hosts = static_cast<char**>(parms.data);
      if (hosts == nullptr || hosts[0] == nullptr) return 0;
      request.reserve_by = RESERVATION_BY_HOSTLIST;
      if (std::strcmp(hosts[0], "all") == 0) {
        request.node_list.insert(string("all"));
        return 1;
      }
      for (char** host = hosts; *host != nullptr; ++host) {
        string name(*host);
        formFullHostname(name);
        request.node_list.insert(name);
      }
      return 1;
    }
    case RESERVATION_BY_JOBSTEP: {
      const char* text = static_cast<const char*>(parms.data);
      PROC_ID* id = text != nullptr ? ConvertToProcId(text) : nullptr;
      if (id == nullptr || id->step_number < 0) return 0;
      request.reserve_by = RESERVATION_BY_JOBSTEP;
      request.job_step = string(id->host_name) + "." + string(id->job_number) + "." + string(id->step_number);
      return 1;
    }
    default:  // the job command file is submitted first (make_by_job_file)
      return 0;
  }
}

// The request to the schedd on host, once; -5 with 4071-301 (naming the schedd) when nothing came
// back. On 0 the new id becomes the record's first id.
int send_make_request(const char* host, QmMakeReservationParms* request, ReservationParms& parms,
                      QmError& messages) {
  int answered = 0;
  int rc = RESERVATION_API_CANT_CONNECT;
  string id;
  one_exchange::run_on_stream_queue(new MakeReservationOutbound(request, answered, rc, id), string(host),
                                    QmConfig::this_cluster->schedd_stream_port(), kLabel);
  if (!answered) {
    messages.add(QmError::ERROR, 15, 112,
                 "%1$s: 4071-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
                 dprintf_command(), "Qmill_schedd", host);
    return RESERVATION_API_CANT_CONNECT;
  }
  if (rc == RESERVATION_OK) {
    char** ids = static_cast<char**>(std::calloc(2, sizeof(char*)));
    if (ids != nullptr) ids[0] = strdup(id.chars());
    parms.ids = ids;
  }
  return rc;
}

// Method 10: the file is submitted with every step asking for the reservation being made
// ("MAKERES"), then the job's first step is the request's step; the request goes to the schedd
// that took the job, which holds it until the central manager knows the job. The error object
// gets the submitted-job message as the submit command words it.
// The submission of the job command file: on 0 host is the schedd that took the job and step the
// job's first step ("host.job.step").
int submit_for_reservation(const char* file, QmError*& messages, string& host, string& step);

int make_by_job_file(const ReservationParms& parms, QmMakeReservationParms& request, ReservationParms& record,
                     QmError*& messages) {
  const char* file = static_cast<const char*>(parms.data);
  string host;
  string step;
  const int rc = submit_for_reservation(file, messages, host, step);
  if (rc != RESERVATION_OK) return rc;
  request.reserve_by = RESERVATION_BY_JOBSTEP;
  request.job_step = step;
  return send_make_request(host.chars(), &request, record, *messages);
}

int submit_for_reservation(const char* file, QmError*& messages, string& host_out, string& step_out) {
  if (file == nullptr || *file == '\0') return RESERVATION_REQUEST_DATA_NOT_VALID;
  JobManagement* submitted = nullptr;
  const int rc = qm_submit_prepared(file, &submitted, &messages, [](Job* job) {
    UiListCursor cursor = nullptr;
    for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor)) {
      step->requested_reservation_id = kMakeReservationRequest;
    }
  });
  std::unique_ptr<JobManagement> owned(submitted);
  if (rc == QM_SUBMIT_NO_CONFIG || rc == QM_SUBMIT_NO_CONNECT || rc == QM_SUBMIT_SEND_FAILED ||
      rc == QM_SUBMIT_RECEIVE_FAILED) {
    return RESERVATION_API_CANT_CONNECT;
  }
  Job* job = owned != nullptr ? owned->job() : nullptr;
  if (rc != QM_SUBMIT_OK || job == nullptr) return RESERVATION_REQUEST_DATA_NOT_VALID;
  const string host = job->scheddHost();
  if (job->stepCount() < 2) {
    messages->add(QmError::INFORMATIONAL, 2, 4, "%1$s: The job \"%2$s.%3$d\" has been submitted.\n",
                  dprintf_command(), host.chars(), job->number());
  } else {
    messages->add(QmError::INFORMATIONAL, 2, 3, "%1$s: The job \"%2$s.%3$d\" with %4$d job steps has been submitted.\n",
                  dprintf_command(), host.chars(), job->number(), job->stepCount());
  }
  UiListCursor cursor = nullptr;
  Step* first = job->steps()->first(cursor);
  if (first == nullptr) return RESERVATION_REQUEST_DATA_NOT_VALID;
  host_out = host;
  step_out = host + "." + string(job->number()) + "." + string(first->number());
  return RESERVATION_OK;
}

}  // namespace

int qm_init_reservation_param(int version, QmError** error, ReservationParms** record) {
  (void)version;
  (void)error;
  if (record == nullptr) return RESERVATION_REQUEST_DATA_NOT_VALID;
  *record = static_cast<ReservationParms*>(std::calloc(1, sizeof(ReservationParms)));
  return *record != nullptr ? RESERVATION_OK : RESERVATION_NO_STORAGE;
}

int qm_make_reservation(int version, QmError** error, ReservationParms** record) {
  (void)version;
  if (error != nullptr && *error == nullptr) *error = new QmError;
  if (record == nullptr || *record == nullptr) return RESERVATION_REQUEST_DATA_NOT_VALID;
  ReservationParms& parms = **record;
  long long start = cvt_dateTime_to_utc(parms.start_time, dprintf_command());
  long long seconds = static_cast<long long>(parms.duration) * 60;
  if (start < 0 || parms.duration <= 0 || seconds > INT_MAX) return RESERVATION_REQUEST_DATA_NOT_VALID;
  if (ApiProcess::theApiProcess == nullptr) ApiProcess::create(1);
  if (ApiProcess::theApiProcess == nullptr || QmConfig::this_cluster == nullptr) return RESERVATION_API_CANT_CONNECT;

  ContextRef<QmMakeReservationParms> request(new QmMakeReservationParms(0), kLabel);
  request->start_time = static_cast<int>(start);
  request->duration = static_cast<int>(seconds);
  if (parms.method != RESERVATION_BY_JCF && !take_method(parms, *request)) return RESERVATION_REQUEST_DATA_NOT_VALID;
  request->mode = parms.mode;
  fill_list(request->user_list, parms.users);
  fill_list(request->group_list, parms.groups);
  request->qm_group = owning_group(parms.group);

  QmError* scratch = nullptr;
  QmError*& messages = error != nullptr ? *error : scratch;
  if (messages == nullptr) messages = new QmError;
  std::unique_ptr<QmError> scratch_owner(scratch);
  if (parms.method == RESERVATION_BY_JCF) return make_by_job_file(parms, *request, parms, messages);
  Vector<string> hosts(0, 5);
  if (!choose_request_schedds(hosts, *messages) || hosts.size() == 0) return RESERVATION_API_CANT_CONNECT;
  return send_make_request(hosts[0].chars(), request.get(), parms, *messages);
}

int qm_bind(int version, QmError** error, BindParms** record) {
  (void)version;
  if (error != nullptr && *error == nullptr) *error = new QmError;
  QmError scratch;
  QmError& messages = error != nullptr ? **error : scratch;
  if (record == nullptr || *record == nullptr) return RESERVATION_REQUEST_DATA_NOT_VALID;
  const BindParms& parms = **record;
  if (ApiProcess::theApiProcess == nullptr) ApiProcess::create(1);
  if (ApiProcess::theApiProcess == nullptr || ApiProcess::config() == nullptr) {
    messages.add(QmError::ERROR, 1, 16, "%1$s: 4071-023 Could not obtain configuration data.\n", dprintf_command());
    return RESERVATION_API_CANT_CONNECT;
  }

  ContextRef<QmBindParms> request(new QmBindParms(0), kBindLabel);
  for (char** word = parms.steps; word != nullptr && *word != nullptr; ++word) {
    PROC_ID* id = ConvertToProcId(*word);
    if (id == nullptr) {
      messages.add(QmError::ERROR, 41, 5, "%1$s: \"%2$s\" is not a valid job or job step.\n", dprintf_command(), *word);
      return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    string name = string(id->host_name) + "." + string(id->job_number);
    if (id->step_number < 0) {
      request->job_list.insert(name);
    } else {
      request->step_list.insert(name + "." + string(id->step_number));
    }
  }
  request->unbind = parms.unbind != 0 ? 1 : 0;
  if (!request->unbind && parms.id != nullptr) {
    string full(parms.id);
    if (full.length() > 0 && formFullRid(full) == 0) {
      request->reservation_id = full;
    } else {
      request->reservation_id = string(parms.id);
    }
  }
  request->command = kBindCode;
  stamp_requester(*request);
  one_exchange::Exchange exchange = one_exchange::to_central_manager(kBindCode, request.get(), one_exchange::ONE_INT);
  if (!exchange.connected || !exchange.written || !exchange.replied) {
    messages.add(QmError::ERROR, 15, 112,
                 "%1$s: 4071-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
                 dprintf_command(), "Qmill_negotiator", exchange.host.chars());
    return RESERVATION_API_CANT_CONNECT;
  }
  return exchange.reply;
}

int qm_remove_reservation(int version, QmError** error, char** ids, char** users, char** hosts, char** groups) {
  (void)version;
  if (error != nullptr && *error == nullptr) *error = new QmError;
  QmError scratch;
  QmError& messages = error != nullptr ? **error : scratch;
  if (ApiProcess::theApiProcess == nullptr) ApiProcess::create(1);
  if (ApiProcess::theApiProcess == nullptr || ApiProcess::config() == nullptr) {
    messages.add(QmError::ERROR, 1, 16, "%1$s: 4071-023 Could not obtain configuration data.\n", dprintf_command());
    return RESERVATION_API_CANT_CONNECT;
  }
  ContextRef<QmRemoveReservationParms> request(new QmRemoveReservationParms(0), kRemoveLabel);
  const bool every = ids != nullptr && ids[0] != nullptr && ids[1] == nullptr && std::strcmp(ids[0], "all") == 0;
  for (char** id = ids; id != nullptr && *id != nullptr; ++id) {
    string full(*id);
    // "all" alone goes as it is; an id the library cannot complete goes as given, for the central
    // manager to report as not existing.
    if (!every && full.length() > 0 && formFullRid(full) != 0) full = string(*id);
    request->reservation_list.insert(full);
  }
  for (char** host = hosts; host != nullptr && *host != nullptr; ++host) {
    string full(*host);
    formFullHostname(full);
    request->host_list.insert(full);
  }
  fill_list(request->user_list, users);
  fill_list(request->group_list, groups);
  request->command = kRemoveCode;
  stamp_requester(*request);
  one_exchange::Exchange exchange =
      one_exchange::to_central_manager(kRemoveCode, request.get(), one_exchange::ONE_INT);
  if (!exchange.connected || !exchange.written || !exchange.replied) {
    messages.add(QmError::ERROR, 15, 112,
                 "%1$s: 4071-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
                 dprintf_command(), "Qmill_negotiator", exchange.host.chars());
    return RESERVATION_API_CANT_CONNECT;
  }
  return exchange.reply;
}

namespace {

// The field a change kind sets (two records for one field are refused); -1 for an unknown kind.
int change_field(int type) {
  if (type < 0 || type > 20) return -1;
  if (type <= 1) return 0;    // start
  if (type <= 3) return 1;    // duration
  if (type <= 10) return 2;   // nodes
  if (type <= 13) return 3;   // users
  if (type <= 16) return 4;   // groups
  return type - 12;           // 17 shared 5, 18 remove on idle 6, 19 owner 7, 20 group 8
}

// Minutes into seconds; 0 when the data is missing or the seconds leave the 32-bit range.
int minutes_to_seconds(void* data, int& seconds) {
  if (data == nullptr) return 0;
  const long long value = static_cast<long long>(*static_cast<int*>(data)) * 60;
  if (value > INT_MAX || value < INT_MIN) return 0;
  seconds = static_cast<int>(value);
  return 1;
}

// The names of a list kind; 0 for a missing or empty list.
int take_names(void* data, Vector<string>& into, bool hosts) {
  char** names = static_cast<char**>(data);
  if (names == nullptr || names[0] == nullptr) return 0;
  for (char** name = names; *name != nullptr; ++name) {
    string text(*name);
    if (hosts && std::strcmp(*name, "all") != 0) formFullHostname(text);
    into.insert(text);
  }
  return 1;
}

// One record into the request; 0 when its data is not valid. A job command file is submitted
// later (fold_changes), once every other record has passed.
int fold_change(const ReservationChange& change, QmChangeReservationParms& request) {
  switch (change.type) {
    case 0: {
      if (change.data == nullptr) return 0;
      // The tool sends a lone time with a trailing blank.
      std::string text(static_cast<const char*>(change.data));
      while (!text.empty() && text.back() == ' ') text.pop_back();
      const long long start = cvt_dateTime_to_utc(text.c_str(), dprintf_command());
      if (start < 0 || start > INT_MAX) return 0;
      request.start_time_op = 0;
      request.start_time = static_cast<int>(start);
      return 1;
    }
    case 1:
      request.start_time_op = 1;
      return minutes_to_seconds(change.data, request.start_time);
    case 2:
    case 3:
      request.duration_op = change.type;
      return minutes_to_seconds(change.data, request.duration);
    case RESERVATION_BY_NODE:
    case RESERVATION_ADD_NUM_NODE:
      if (change.data == nullptr) return 0;
      request.node_op = change.type;
      request.number_of_nodes = *static_cast<int*>(change.data);
      return 1;
    case RESERVATION_BY_HOSTLIST:
    case RESERVATION_HOSTLIST_ADD:
    case RESERVATION_HOSTLIST_DELETE:
      request.node_op = change.type;
      return take_names(change.data, request.node_list_input, true);
    case RESERVATION_BY_JOBSTEP: {
      const char* text = static_cast<const char*>(change.data);
      PROC_ID* id = text != nullptr ? ConvertToProcId(text) : nullptr;
      if (id == nullptr || id->step_number < 0) return 0;
      request.node_op = RESERVATION_BY_JOBSTEP;
      request.job_step = string(id->host_name) + "." + string(id->job_number) + "." + string(id->step_number);
      return 1;
    }
    case RESERVATION_BY_JCF:
      return change.data != nullptr && *static_cast<const char*>(change.data) != '\0';
    case 11:
    case 12:
    case 13:
      request.user_list_op = change.type;
      return take_names(change.data, request.user_list, false);
    case 14:
    case 15:
    case 16:
      request.group_list_op = change.type;
      return take_names(change.data, request.group_list, false);
    case 17:
    case 18:
      if (change.data == nullptr) return 0;
      (change.type == 17 ? request.shared_mode : request.remove_on_idle_mode) =
          *static_cast<int*>(change.data) != 0 ? 1 : 0;
      return 1;
    case 19:
    case 20: {
      const char* name = static_cast<const char*>(change.data);
      if (name == nullptr) return 0;
      if (change.type == 19) {
        request.owner_op = 1;
        request.new_owner = string(name);
      } else {
        request.group_owner_op = 1;
        request.new_group_owner = string(name);
      }
      return 1;
    }
    default:
      return 0;
  }
}

}  // namespace

int qm_change_reservation(int version, QmError** error, char** id, ReservationChange** records) {
  (void)version;
  if (error != nullptr && *error == nullptr) *error = new QmError;
  QmError* scratch = nullptr;
  QmError*& messages = error != nullptr ? *error : scratch;
  if (messages == nullptr) messages = new QmError;
  std::unique_ptr<QmError> scratch_owner(scratch);
  if (id == nullptr || *id == nullptr || records == nullptr) return RESERVATION_REQUEST_DATA_NOT_VALID;

  ContextRef<QmChangeReservationParms> request(new QmChangeReservationParms(0), kChangeLabel);
  bool seen[9] = {};
  const char* job_file = nullptr;
  for (ReservationChange** record = records; *record != nullptr; ++record) {
    const int field = change_field((*record)->type);
    if (field < 0 || seen[field]) return RESERVATION_REQUEST_DATA_NOT_VALID;
    seen[field] = true;
    if (!fold_change(**record, *request)) return RESERVATION_REQUEST_DATA_NOT_VALID;
    if ((*record)->type == RESERVATION_BY_JCF) job_file = static_cast<const char*>((*record)->data);
  }
  if (ApiProcess::theApiProcess == nullptr) ApiProcess::create(1);
  if (ApiProcess::theApiProcess == nullptr || ApiProcess::config() == nullptr) {
    messages->add(QmError::ERROR, 1, 16, "%1$s: 4071-023 Could not obtain configuration data.\n", dprintf_command());
    return RESERVATION_API_CANT_CONNECT;
  }
  // The full id goes back to the caller for its message; an id the library cannot complete goes
  // as given, for the central manager to report as not existing.
  string full(*id);
  if (full.length() > 0 && formFullRid(full) == 0) {
    char* copy = strdup(full.chars());
    if (copy != nullptr) {
      std::free(*id);
      *id = copy;
    }
  } else {
    full = string(*id);
  }
  request->reservation_id = full;
  if (job_file != nullptr) {
    string host;
    string step;
    const int rc = submit_for_reservation(job_file, messages, host, step);
    if (rc != RESERVATION_OK) return rc;
    request->node_op = RESERVATION_BY_JOBSTEP;
    request->job_step = step;
  }
  request->command = kChangeCode;
  stamp_requester(*request);
  one_exchange::Exchange exchange =
      one_exchange::to_central_manager(kChangeCode, request.get(), one_exchange::ONE_INT);
  if (!exchange.connected || !exchange.written || !exchange.replied) {
    messages->add(QmError::ERROR, 15, 112,
                  "%1$s: 4071-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
                  dprintf_command(), "Qmill_negotiator", exchange.host.chars());
    return RESERVATION_API_CANT_CONNECT;
  }
  return exchange.reply;
}
