// The commands' query objects: the request, the exchange with the daemon, the received objects.
#include "qm/Query.h"

#include <pwd.h>
#include <rpc/xdr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qm/Cluster.h"
#include "qm/ClusterRelay.h"
#include "qm/CmFile.h"
#include "qm/CmdParms.h"
#include "qm/Config.h"
#include "qm/Context.h"
#include "qm/DebugFlags.h"
#include "qm/Element.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/MachineQueue.h"
#include "qm/NetSettings.h"
#include "qm/ObModel.h"
#include "qm/Reservation.h"
#include "qm/Specifications.h"
#include "qm/Stream.h"
#include "qm/TransAction.h"

const int kStandardListingCodes[29] = {
    SpecJobStepList,      SpecJobNumber,          SpecJobSubmitHost,         SpecJobScheddHost,
    SpecJobName,          SpecJobQueueDate,       SpecCredentialUserName,    SpecStepNumber,
    SpecStepState,        SpecStepListSteps,      SpecStepVarsClass,         SpecStepFlags,
    SpecStepMode,         SpecStepMachineNames,   SpecStepDispatchTime,      SpecStepPreemptingStepId,
    SpecStepCkptInProgress, SpecStepUserPriority, SpecStepSysprio,           SpecStepClassSysprio,
    SpecStepGroupSysprio, SpecStepUserSysprio,    SpecStepQSysprio,          SpecStepPreviousQSysprio,
    SpecStepVarsBlockingKind, SpecStepVarsBlockingFactor, SpecStepVarsMaxReqTasks, SpecStepVarsMachineOrder,
    SpecStepVarsLargePage,
};

namespace {

const char kQueryLabel[] = "QmQuery";

// The longest a query waits for its one exchange: the connect and I/O time-outs bound the
// exchange itself; this only keeps a hung queue thread from holding the command for ever.
constexpr int kExchangeWaitMs = 3600 * 1000;

void release_element(Element* element) {
  if (element == nullptr) return;
  if (auto* context = dynamic_cast<Context*>(element)) {
    context->rel_ref(kQueryLabel);
  } else {
    element->deallocate();
  }
}

// Gives back an element just decoded and refused: a shared object starts without references, so
// it takes one before the release that deletes it.
void discard_decoded(Element* element) {
  if (auto* context = dynamic_cast<Context*>(element)) context->get_ref(kQueryLabel);
  release_element(element);
}

// What every exchange's outcome holds, shared by the query and its transaction (which the queue
// may release after the query stopped waiting): the request, how far the exchange got, and
// whether the transaction has ended.
struct ExchangeBase {
  std::unique_ptr<QueryParms, void (*)(QueryParms*)> parms{nullptr, [](QueryParms* p) {
                                                              if (p != nullptr) p->rel_ref(kQueryLabel);
                                                            }};
  int error = QM_QUERY_SEND_FAILED;  // until the request went out
  std::atomic<int> done{0};
};

// The outcome of one exchange of objects.
struct Exchange : ExchangeBase {
  int object_sub_type = 0;
  int (*reader)(QmStream&, int, SimpleVector<Element*>&, int&) = nullptr;
  int administrator = 0;
  SimpleVector<Element*> objects{0, 5};
  // Through the relay: its answer and message (the text of a remote step analysis with RELAY_DONE).
  int relay_status = RELAY_DONE;
  string relay_message;

  ~Exchange() {
    for (int i = 0; i < objects.size(); ++i) release_element(objects[i]);
  }
};

// A decoded element taken as an object of the sub_type: referenced into objects (true); anything
// else is logged and given back (false).
bool take_object(Element* element, int sub_type, SimpleVector<Element*>& objects) {
  auto* context = dynamic_cast<Context*>(element);
  if (context == nullptr || element->sub_type() != sub_type) {
    dprintfx(D_ALWAYS, 0, "Query: the reply holds an element of type %d, not an object of type %d.\n",
             element->sub_type(), sub_type);
    discard_decoded(element);
    return false;
  }
  context->get_ref(kQueryLabel);
  objects.insert(element);
  return true;
}

// Reads object elements up to the ending integer. 1 when the integer arrived; kReplyRefused when
// it is the refusal; 0 on a failed or unexpected element (what was read stays in objects).
int read_objects(QmStream& stream, int sub_type, SimpleVector<Element*>& objects, int& administrator) {
  for (;;) {
    Element* element = nullptr;
    if (!Element::route_decode(stream, element) || element == nullptr) return 0;
    if (element->type() == 29) {
      int ending = 0;
      element->to_int(ending);
      element->deallocate();
      if (ending == kQueryRefusedAnswer) return QmQuery::kReplyRefused;
      administrator = ending == 1 ? 1 : 0;
      return 1;
    }
    if (!take_object(element, sub_type, objects)) return 0;
  }
}

// The reservation query's reply: the count, the end of its record, then count objects of the
// sub_type and the end of their record. kReplyRefused for the refusal's count; 0 on a count out of
// range or a short or malformed second record (what was read stays in objects).
int read_counted_objects(QmStream& stream, int sub_type, SimpleVector<Element*>& objects, int&) {
  int count = 0;
  if (!stream.route(count)) return 0;
  if (count == kQueryRefusedAnswer) return QmQuery::kReplyRefused;
  if (!stream.skiprecord()) return 0;
  if (count < 0 || count > QM_MAX_WIRE_COUNT) {
    dprintfx(D_ALWAYS, 0, "Query: the reply announces %d objects.\n", count);
    return 0;
  }
  for (int i = 0; i < count; ++i) {
    Element* element = nullptr;
    if (!Element::route_decode(stream, element) || element == nullptr) return 0;
    if (!take_object(element, sub_type, objects)) return 0;
  }
  return stream.skiprecord();
}

// Sends a query's request record and turns the stream round for the answer; the exchange's error
// says how far it got. false when the request did not go out.
bool send_request(QmStream& stream, Element* record, int& error) {
  stream.encode();
  if (!stream.route(record) || !stream.endofrecord(1)) {
    error = QM_QUERY_SEND_FAILED;
    return false;
  }
  error = QM_QUERY_RECEIVE_FAILED;
  stream.decode();
  return true;
}

// The transaction of one exchange: it marks the exchange ended when the queue releases it, and
// makes one attempt only (a connection that could not be made is QM_QUERY_CANNOT_CONNECT; the
// command reports the failure itself).
template <class Outcome>
class ExchangeTransaction : public OutboundTransAction {
 public:
  ExchangeTransaction(int code, std::shared_ptr<Outcome> exchange)
      : OutboundTransAction(code, SOCKET_STREAM), exchange_(std::move(exchange)) {}
  ~ExchangeTransaction() override { exchange_->done.store(1); }

  int reInit(int rc) override {
    if (rc == -1) exchange_->error = QM_QUERY_CANNOT_CONNECT;
    return 0;
  }

 protected:
  std::shared_ptr<Outcome> exchange_;
};

// An exchange whose answer follows the request directly: read_answer reads it into the exchange
// (false on a short or malformed answer, which leaves QM_QUERY_RECEIVE_FAILED and status 0).
template <class Outcome>
class AnswerTransaction : public ExchangeTransaction<Outcome> {
 public:
  using ExchangeTransaction<Outcome>::ExchangeTransaction;

  void do_command() override {
    Outcome& exchange = *this->exchange_;
    if (!send_request(*this->stream, exchange.parms.get(), exchange.error) || !read_answer(*this->stream, exchange)) {
      this->status = 0;
      return;
    }
    exchange.error = QM_QUERY_OK;
    this->status = 1;
  }

 protected:
  virtual bool read_answer(QmStream& stream, Outcome& exchange) = 0;
};

class QueryTransaction : public ExchangeTransaction<Exchange> {
 public:
  // A query for another cluster (relay_cluster not empty) goes as the relay's transaction, with
  // the query's code and the cluster before the request's element.
  QueryTransaction(int code, std::shared_ptr<Exchange> exchange, const string& relay_cluster = string())
      : ExchangeTransaction(relay_cluster.length() > 0 ? kClusterRequestCode : code, std::move(exchange)),
        code_(code),
        relay_cluster_(relay_cluster) {}

  void do_command() override {
    const bool relayed = relay_cluster_.length() > 0;
    if (relayed) {
      stream->encode();
      if (!write_relay_prefix(*stream, code_, relay_cluster_)) {
        exchange_->error = QM_QUERY_SEND_FAILED;
        status = 0;
        return;
      }
    }
    if (!send_request(*stream, exchange_->parms.get(), exchange_->error)) {
      status = 0;
      return;
    }
    if (relayed) {
      if (!read_relay_status(*stream, exchange_->relay_status, exchange_->relay_message)) {
        status = 0;
        return;
      }
      if (exchange_->relay_status != RELAY_DONE) {
        exchange_->error = exchange_->relay_status == RELAY_NOT_REACHED ? QM_QUERY_CANNOT_CONNECT
                           : exchange_->relay_status == RELAY_FAILED    ? QM_QUERY_RECEIVE_FAILED
                                                                        : QM_QUERY_BAD_REQUEST;
        return;
      }
    }
    int read = stream->skiprecord() ? exchange_->reader(*stream, exchange_->object_sub_type, exchange_->objects,
                                                        exchange_->administrator)
                                    : 0;
    if (read == 0) {
      status = 0;
      return;
    }
    exchange_->error = read == QmQuery::kReplyRefused ? QM_QUERY_REFUSED : QM_QUERY_OK;
    status = 1;
  }

 private:
  int code_;
  string relay_cluster_;
};

void append_words(Vector<string>& into, char** list) {
  if (list == nullptr) return;
  for (char** word = list; *word != nullptr; ++word) into.insert(string(*word));
}

// The name of the central manager for a query without a host: Qmill_CM in LOG, else the first
// configured one; empty when there is neither.
string central_manager_name() {
  string name;
  char* log_directory = param("LOG");
  if (log_directory != nullptr) {
    char* recorded = read_cm_rec(log_directory);
    if (recorded != nullptr && recorded[0] != '\0') name = recorded;
    std::free(recorded);
    std::free(log_directory);
  }
  if (name.length() == 0 && QmConfig::this_cluster != nullptr &&
      QmConfig::this_cluster->central_manager_list().size() > 0) {
    name = QmConfig::this_cluster->central_manager_list()[0];
  }
  return name;
}

// The outcome of one workload-statistics exchange.
struct RqvExchange : ExchangeBase {
  int answer = 1;
  RqvStat statistics;
};

// 97: the request record; the answer's integer in its record; after 0 the statistics' record.
class RqvStatTransaction : public AnswerTransaction<RqvExchange> {
 public:
  explicit RqvStatTransaction(std::shared_ptr<RqvExchange> exchange)
      : AnswerTransaction(QmQueryRqvStat::kTransactionCode, std::move(exchange)) {}

 private:
  bool read_answer(QmStream& stream, RqvExchange& exchange) override {
    int answer = 0;
    if (!stream.skiprecord() || !stream.route(answer)) return false;
    if (answer == 0 && (!stream.skiprecord() || !exchange.statistics.route(stream))) return false;
    exchange.answer = answer;
    return true;
  }
};

// Whether the exchange's run (ran: what runExchange answered) ended with the answer; else false,
// with *err the reason (QM_QUERY_RECEIVE_FAILED when the transaction did not end).
bool exchanged(int ran, const ExchangeBase& exchange, int* err) {
  if (!ran) {
    *err = QM_QUERY_RECEIVE_FAILED;
    return false;
  }
  if (exchange.error != QM_QUERY_OK) {
    *err = exchange.error;
    return false;
  }
  return true;
}

}  // namespace

std::string query_refused_line(const char* program, const char* daemon, const char* host) {
  return std::string(program != nullptr ? program : "") + ": The " + (daemon != nullptr ? daemon : "") +
         " daemon on host " + (host != nullptr ? host : "") +
         " refused the query: the request failed its validation check.\n";
}

// --- QmQuery ------------------------------------------------------------------------------------

QmQuery::QmQuery(int transaction_code)
    : transaction_code_(transaction_code),
      wanted_(0, 5),
      jobs_(0, 5),
      steps_(0, 5),
      users_(0, 5),
      classes_(0, 5),
      hosts_(0, 5),
      reservations_(0, 5),
      groups_(0, 5),
      objects_(0, 5) {}

QmQuery::~QmQuery() { freeObjs(); }

int QmQuery::setRequest(int flags, char** list, int, int) {
  constexpr int kKnown = QM_QUERY_ALL | QM_QUERY_JOBID | QM_QUERY_STEPID | QM_QUERY_USER | QM_QUERY_GROUP |
                         QM_QUERY_CLASS | QM_QUERY_HOST | QM_QUERY_RESERVATION | QM_QUERY_REMOTE_ANALYSIS;
  if ((flags & ~kKnown) != 0) return -1;
  request_flags_ |= flags;
  if (flags & QM_QUERY_JOBID) append_words(jobs_, list);
  if (flags & QM_QUERY_STEPID) append_words(steps_, list);
  if (flags & QM_QUERY_USER) append_words(users_, list);
  if (flags & QM_QUERY_GROUP) append_words(groups_, list);
  if (flags & QM_QUERY_CLASS) append_words(classes_, list);
  if (flags & QM_QUERY_HOST) append_words(hosts_, list);
  if (flags & QM_QUERY_RESERVATION) append_words(reservations_, list);
  return 0;
}

void QmQuery::clearRequest() {
  request_flags_ = 0;
  for (Vector<string>* list : {&jobs_, &steps_, &users_, &classes_, &hosts_, &reservations_, &groups_}) list->clear();
}

void QmQuery::setWantedCodes(const int* codes, int count) {
  wanted_.clear();
  for (int i = 0; codes != nullptr && i < count; ++i) wanted_.insert(codes[i]);
}

QueryParms* QmQuery::makeParms() const {
  auto* parms = new QueryParms(0);
  parms->get_ref(kQueryLabel);
  parms->command = transaction_code_;
  parms->query_flags = request_flags_;
  parms->query_flags2 = (options_ & 0x1) ? 0x1 : 0;
  // Informational only (the daemon authenticates the connection), but always the process's own.
  struct passwd* self = getpwuid(getuid());
  parms->user_name = self != nullptr ? self->pw_name : "";
  parms->uid = static_cast<int>(getuid());
  parms->job_list = jobs_;
  parms->step_list = steps_;
  parms->user_list = users_;
  parms->group_list = groups_;
  parms->class_list = classes_;
  parms->host_list = hosts_;
  parms->reservation_list = reservations_;
  parms->specifications = wanted_;
  return parms;
}

int QmQuery::prepareExchange(int daemon, const char* host, int* count, int* err) {
  freeObjs();
  administrator_ = 0;
  host_used_ = "";
  remote_cluster_ = "";
  *count = 0;
  if (daemon < QM_QUERY_STARTD || daemon > QM_QUERY_CM || request_flags_ == 0 ||
      (daemon != QM_QUERY_CM && (host == nullptr || host[0] == '\0'))) {
    *err = QM_QUERY_BAD_REQUEST;
    return 0;
  }
  if (QmConfig::this_cluster == nullptr) {
    *err = QM_QUERY_NO_CONFIG;
    return 0;
  }
  // QM_CLUSTER_LIST: the job and machine queries of a central manager go to the one cluster it
  // names; every other query serves this cluster alone and refuses another.
  ClusterChoice choice = chosen_cluster();
  if (choice.kind == ClusterChoice::REMOTE && (!routesToOtherClusters() || daemon != QM_QUERY_CM)) {
    choice.kind = ClusterChoice::REFUSED;
    choice.set = kClusterMessageSet;
    choice.number = 6;
    choice.why = std::string(dprintf_command()) + ": This query is not sent to another cluster; QM_CLUSTER_LIST names " +
                 choice.cluster.chars() + ".\n";
  }
  if (choice.kind == ClusterChoice::REFUSED) {
    add_pending_message(choice.set, choice.number, choice.why);
    *err = QM_QUERY_BAD_REQUEST;
    return 0;
  }
  if (choice.kind == ClusterChoice::REMOTE) {
    remote_cluster_ = choice.cluster;
    return 1;
  }
  host_used_ = host != nullptr && host[0] != '\0' ? string(host) : central_manager_name();
  if (host_used_.length() == 0) {
    *err = QM_QUERY_NO_CONFIG;
    return 0;
  }
  return 1;
}

int QmQuery::runExchange(int daemon, OutboundTransAction* transaction, const std::function<int()>& done) {
  NetSettings::DaemonPort which = daemon == QM_QUERY_CM       ? NetSettings::CENTRAL_MANAGER_STREAM_PORT
                                  : daemon == QM_QUERY_SCHEDD ? NetSettings::SCHEDD_STREAM_PORT
                                                              : NetSettings::STARTD_STREAM_PORT;
  return run_exchange_on(NetSettings::port(which), transaction, done);
}

int QmQuery::run_exchange_on(int port, OutboundTransAction* transaction, const std::function<int()>& done) {
  Machine* destination = Machine::get_machine(host_used_.chars());
  auto* queue = new MachineStreamQueue(host_used_.chars(), port);
  queue->enQueue(transaction, destination);
  int idle = queue->wait_idle(kExchangeWaitMs);
  queue->rel_ref(kQueryLabel);
  if (destination != nullptr) destination->rel_ref("static Machine* Machine::get_machine(const char*)");
  return idle && done();
}

Element* QmQuery::getObjsElement(int daemon, const char* host, int* count, int* err) {
  int ignored_count = 0, ignored_err = 0;
  if (count == nullptr) count = &ignored_count;
  if (err == nullptr) err = &ignored_err;
  if (!prepareExchange(daemon, host, count, err)) return nullptr;
  if (remote_cluster_.length() == 0 && (request_flags_ & QM_QUERY_REMOTE_ANALYSIS) != 0) return analyseHere(count, err);
  if (remote_cluster_.length() > 0) return getRelayedElement(count, err);

  auto exchange = std::make_shared<Exchange>();
  exchange->parms.reset(makeParms());
  exchange->object_sub_type = objectSubType();
  exchange->reader = replyReader();
  if (!exchanged(
          runExchange(daemon, new QueryTransaction(transaction_code_, exchange), [&] { return exchange->done.load(); }),
          *exchange, err)) {
    return nullptr;
  }
  administrator_ = exchange->administrator;
  exchange->objects.assign(&objects_);
  return nextFrom(count, err);
}

Element* QmQuery::getRelayedElement(int* count, int* err) {
  const std::vector<std::string> relays = local_outbound_schedds();
  std::shared_ptr<Exchange> exchange;
  for (const std::string& relay : relays) {
    host_used_ = relay.c_str();
    exchange = std::make_shared<Exchange>();
    exchange->parms.reset(makeParms());
    exchange->object_sub_type = objectSubType();
    exchange->reader = replyReader();
    if (!run_exchange_on(NetSettings::port(NetSettings::SCHEDD_STREAM_PORT),
                         new QueryTransaction(transaction_code_, exchange, remote_cluster_),
                         [&] { return exchange->done.load(); })) {
      exchange->error = QM_QUERY_RECEIVE_FAILED;
    }
    // Only a relay that took no connection leaves the request unsent: the next one is asked.
    if (exchange->error != QM_QUERY_CANNOT_CONNECT || exchange->relay_status != RELAY_DONE) break;
  }
  if (!exchange || (exchange->error == QM_QUERY_CANNOT_CONNECT && exchange->relay_status == RELAY_DONE)) {
    add_pending_message(kClusterMessageSet, 3,
                        relay_message(RELAY_NOT_REACHED, unreachable_relays_text(remote_cluster_), remote_cluster_));
    *err = QM_QUERY_CANNOT_CONNECT;
    return nullptr;
  }
  if (exchange->relay_message.length() > 0) {
    add_pending_message(kClusterMessageSet, 4,
                        exchange->relay_status == RELAY_DONE
                            ? std::string(exchange->relay_message.chars())
                            : relay_message(exchange->relay_status, exchange->relay_message, remote_cluster_));
  }
  if (exchange->error != QM_QUERY_OK) {
    *err = exchange->error;
    return nullptr;
  }
  administrator_ = exchange->administrator;
  exchange->objects.assign(&objects_);
  return nextFrom(count, err);
}

Element* QmQuery::analyseHere(int* count, int* err) {
  std::vector<std::string> ids;
  for (int i = 0; i < steps_.size(); ++i) ids.emplace_back(steps_[i].chars());
  std::string text, why;
  if (!run_step_analysis(ids, "", text, why)) {
    add_pending_message(kClusterMessageSet, 7,
                        std::string(dprintf_command()) + ": The step analysis cannot be run: " + why + ".\n");
    *err = QM_QUERY_BAD_REQUEST;
    return nullptr;
  }
  if (!text.empty()) add_pending_message(kClusterMessageSet, 8, text);
  return nextFrom(count, err);
}

Element* QmQuery::readReplyElement(const char* bytes, size_t size, int* count, int* err) {
  freeObjs();
  administrator_ = 0;
  int ignored_count = 0, ignored_err = 0;
  if (count == nullptr) count = &ignored_count;
  if (err == nullptr) err = &ignored_err;
  *count = 0;
  if (bytes == nullptr || size > 0x7fffffffu) {
    *err = QM_QUERY_BAD_REQUEST;
    return nullptr;
  }
  datum buffer = {const_cast<char*>(bytes), static_cast<int>(size)};
  QmStream stream(&buffer, XDR_DECODE);
  int read = replyReader()(stream, objectSubType(), objects_, administrator_);
  if (read != 1) {
    freeObjs();
    *err = read == kReplyRefused ? QM_QUERY_REFUSED : QM_QUERY_RECEIVE_FAILED;
    return nullptr;
  }
  return nextFrom(count, err);
}

QmQuery::ReplyReader QmQuery::replyReader() const { return read_objects; }

Element* QmQuery::nextFrom(int* count, int* err) {
  cursor_ = 0;
  *count = objects_.size();
  *err = objects_.size() == 0 ? QM_QUERY_NO_OBJECTS : QM_QUERY_OK;
  return nextElement();
}

Element* QmQuery::nextElement() {
  if (cursor_ >= objects_.size()) return nullptr;
  return objects_[cursor_++];
}

void QmQuery::freeObjs() {
  for (int i = 0; i < objects_.size(); ++i) release_element(objects_[i]);
  objects_.clear();
  cursor_ = 0;
}

// --- QmQueryJobs, QmQueryMachines -----------------------------------------------------------------

Job* QmQueryJobs::getObjs(int daemon, const char* host, int* count, int* err) {
  return dynamic_cast<Job*>(getObjsElement(daemon, host, count, err));
}

Job* QmQueryJobs::readReply(const char* bytes, size_t size, int* count, int* err) {
  return dynamic_cast<Job*>(readReplyElement(bytes, size, count, err));
}

Job* QmQueryJobs::nextObj() { return dynamic_cast<Job*>(nextElement()); }

Machine* QmQueryMachines::getObjs(int daemon, const char* host, int* count, int* err) {
  return dynamic_cast<Machine*>(getObjsElement(daemon, host, count, err));
}

Machine* QmQueryMachines::readReply(const char* bytes, size_t size, int* count, int* err) {
  return dynamic_cast<Machine*>(readReplyElement(bytes, size, count, err));
}

Machine* QmQueryMachines::nextObj() { return dynamic_cast<Machine*>(nextElement()); }

QmCluster* QmQueryClusters::getObjs(int daemon, const char* host, int* count, int* err) {
  return dynamic_cast<QmCluster*>(getObjsElement(daemon, host, count, err));
}

QmCluster* QmQueryClusters::readReply(const char* bytes, size_t size, int* count, int* err) {
  return dynamic_cast<QmCluster*>(readReplyElement(bytes, size, count, err));
}

QmCluster* QmQueryClusters::nextObj() { return dynamic_cast<QmCluster*>(nextElement()); }

// --- QmQueryRqvStat ---------------------------------------------------------------------------------

RqvStat* QmQueryRqvStat::getObjs(int daemon, const char* host, int* count, int* err) {
  int ignored_count = 0, ignored_err = 0;
  if (count == nullptr) count = &ignored_count;
  if (err == nullptr) err = &ignored_err;
  statistics_.reset();
  if (daemon != QM_QUERY_STARTD) {
    *count = 0;
    *err = QM_QUERY_BAD_REQUEST;
    return nullptr;
  }
  if (!prepareExchange(daemon, host, count, err)) return nullptr;
  auto exchange = std::make_shared<RqvExchange>();
  exchange->parms.reset(makeParms());
  if ((exchange->parms->query_flags & QM_QUERY_STEPID) == 0) {
    *err = QM_QUERY_BAD_REQUEST;
    return nullptr;
  }
  if (!exchanged(runExchange(daemon, new RqvStatTransaction(exchange), [&] { return exchange->done.load(); }),
                 *exchange, err)) {
    return nullptr;
  }
  switch (exchange->answer) {
    case 0:
      statistics_ = std::make_unique<RqvStat>(exchange->statistics);
      *count = 1;
      *err = QM_QUERY_OK;
      return statistics_.get();
    case kNotEnforced:
    case kNotRunning:
      *err = exchange->answer;
      return nullptr;
    default:
      *err = QM_QUERY_BAD_REQUEST;
      return nullptr;
  }
}

void QmQueryRqvStat::freeObjs() {
  statistics_.reset();
  QmQuery::freeObjs();
}

// --- Prepared replies -------------------------------------------------------------------------------

namespace {

// Encodes what write writes into a buffer of its own; appends the buffer to bytes when write
// answered nonzero. write's answer.
int encode_appending(std::string& bytes, const std::function<int(QmStream&)>& write) {
  datum buffer = {nullptr, 0};
  int ok = 1;
  {
    QmStream stream(&buffer, XDR_ENCODE);
    ok = write(stream);
  }
  if (ok && buffer.dptr != nullptr) bytes.append(buffer.dptr, static_cast<size_t>(buffer.dsize));
  std::free(buffer.dptr);
  return ok;
}

// The count objects' elements, each as object(i) gives it; 0 at the first that fails.
int route_objects(QmStream& stream, int count, const std::function<Element*(int)>& object) {
  int ok = 1;
  for (int i = 0; ok && i < count; ++i) {
    Element* const element = object(i);
    ok = stream.route(element);
  }
  return ok;
}

// The objects' elements (each as object(i) gives it), then the ending integer.
int encode_objects(int count, const std::function<Element*(int)>& object, std::string& bytes,
                   const Vector<int>* wanted, int administrator) {
  return encode_appending(bytes, [&](QmStream& stream) {
    Vector<int> wanted_copy(0, 5);
    if (wanted != nullptr && wanted->size() > 0) {
      wanted_copy = *wanted;
      stream.setSpecificationVector(&wanted_copy);
    }
    int ok = route_objects(stream, count, object);
    stream.setSpecificationVector(nullptr);
    Element* ending = Element::allocate_int(administrator ? 1 : 0);
    ok = ok && stream.route(ending) && stream.endofrecord(1);
    ending->deallocate();
    return ok;
  });
}

}  // namespace

int encode_query_reply(Job* const* jobs, int count, std::string& bytes, const Vector<int>* wanted,
                       int administrator) {
  return encode_objects(count, [&](int i) -> Element* { return jobs[i]; }, bytes, wanted, administrator);
}

int encode_machine_reply(Machine* const* machines, int count, std::string& bytes, int administrator) {
  return encode_objects(count, [&](int i) -> Element* { return machines[i]; }, bytes, nullptr, administrator);
}

int encode_cluster_reply(QmCluster* const* clusters, int count, std::string& bytes) {
  return encode_objects(count, [&](int i) -> Element* { return clusters[i]; }, bytes, nullptr, 0);
}

// --- QmQueryReservations ------------------------------------------------------------------------

QmQuery::ReplyReader QmQueryReservations::replyReader() const { return read_counted_objects; }

Reservation* QmQueryReservations::getObjs(int daemon, const char* host, int* count, int* err) {
  return dynamic_cast<Reservation*>(getObjsElement(daemon, host, count, err));
}

Reservation* QmQueryReservations::readReply(const char* bytes, size_t size, int* count, int* err) {
  return dynamic_cast<Reservation*>(readReplyElement(bytes, size, count, err));
}

Reservation* QmQueryReservations::nextObj() { return dynamic_cast<Reservation*>(nextElement()); }

int encode_reservation_reply(Reservation* const* reservations, int count, std::string& bytes) {
  return encode_appending(bytes, [&](QmStream& stream) -> int {
    int announced = count;
    return stream.route(announced) && stream.endofrecord(1) &&
           route_objects(stream, count, [&](int i) -> Element* { return reservations[i]; }) && stream.endofrecord(1);
  });
}

// --- QmQueryFairShare ----------------------------------------------------------------------------

namespace {

// The outcome of one fair-share exchange.
struct FairShareExchange : ExchangeBase {
  int entries = 0;
  QmFairShareInfo info;
};

// 154: the request record; the answer's record: the number of entries, after 0 or more the
// settings and the four vectors, then the ending integer.
class FairShareQueryTransaction : public AnswerTransaction<FairShareExchange> {
 public:
  explicit FairShareQueryTransaction(std::shared_ptr<FairShareExchange> exchange)
      : AnswerTransaction(QmQueryFairShare::kTransactionCode, std::move(exchange)) {}

 private:
  bool read_answer(QmStream& stream, FairShareExchange& exchange) override {
    QmFairShareInfo& info = exchange.info;
    int entries = 0;
    if (!stream.skiprecord() || !stream.route(entries)) return false;
    if (entries >= 0 &&
        (!stream.route(info.current_time) || !stream.route(info.total_shares) || !stream.route(info.interval) ||
         !info.names.route(stream) || !info.types.route(stream) || !info.allocated.route(stream) ||
         !info.used.route(stream))) {
      return false;
    }
    // The ending integer closes the answer; its value is not needed here.
    Element* ending = nullptr;
    if (Element::route_decode(stream, ending) && ending != nullptr) ending->deallocate();
    exchange.entries = entries;
    return true;
  }
};

}  // namespace

QmQueryFairShare::~QmQueryFairShare() { freeObjs(); }

QmFairShareInfo* QmQueryFairShare::getObjs(int daemon, const char* host, int* count, int* err) {
  int ignored_count = 0, ignored_err = 0;
  if (count == nullptr) count = &ignored_count;
  if (err == nullptr) err = &ignored_err;
  freeObjs();
  if (daemon != QM_QUERY_CM) {
    *count = 0;
    *err = QM_QUERY_BAD_REQUEST;
    return nullptr;
  }
  if (!prepareExchange(daemon, host, count, err)) return nullptr;
  auto exchange = std::make_shared<FairShareExchange>();
  exchange->parms.reset(makeParms());
  if (!exchanged(runExchange(daemon, new FairShareQueryTransaction(exchange), [&] { return exchange->done.load(); }),
                 *exchange, err)) {
    return nullptr;
  }
  if (exchange->entries < 0) {
    *err = exchange->entries == kQueryRefusedAnswer ? QM_QUERY_REFUSED : exchange->entries;
    return nullptr;
  }
  const QmFairShareInfo& got = exchange->info;
  info_ = new QmFairShareInfo;
  info_->get_ref(kQueryLabel);
  info_->current_time = got.current_time;
  info_->total_shares = got.total_shares;
  info_->interval = got.interval;
  info_->names = got.names;
  info_->types = got.types;
  info_->allocated = got.allocated;
  info_->used = got.used;
  handed_out_ = 1;
  *count = 1;
  *err = QM_QUERY_OK;
  return info_;
}

QmFairShareInfo* QmQueryFairShare::nextObj() {
  if (info_ == nullptr || handed_out_) return nullptr;
  handed_out_ = 1;
  return info_;
}

void QmQueryFairShare::freeObjs() {
  if (info_ != nullptr) info_->rel_ref(kQueryLabel);
  info_ = nullptr;
  handed_out_ = 0;
}

// --- QmQueryOrbis --------------------------------------------------------------------------------

namespace {

// The outcome of one torus machine exchange; the model is the exchange's until the query takes
// it.
struct OrbisExchange : ExchangeBase {
  int answer = 0;
  ObMachine* model = nullptr;

  OrbisExchange() {
    model = new ObMachine("ob_query_machine.lock");
    model->get_ref(kQueryLabel);
  }
  ~OrbisExchange() {
    if (model != nullptr) model->rel_ref(kQueryLabel);
  }
};

// 150: the request record; the answer's int in its record; the model's record (empty after 0).
class OrbisQueryTransaction : public AnswerTransaction<OrbisExchange> {
 public:
  explicit OrbisQueryTransaction(std::shared_ptr<OrbisExchange> exchange)
      : AnswerTransaction(QmQueryOrbis::kTransactionCode, std::move(exchange)) {}

 private:
  bool read_answer(QmStream& stream, OrbisExchange& exchange) override {
    int answer = 0;
    if (!stream.skiprecord() || !stream.route(answer) || !stream.skiprecord()) return false;
    if (answer == 1 && !exchange.model->routeFastPath(stream)) return false;
    exchange.answer = answer;
    return true;
  }
};

}  // namespace

QmQueryOrbis::~QmQueryOrbis() { freeObjs(); }

ObMachine* QmQueryOrbis::getMachine(int flags, const Vector<string>& names, const char* host, int* answer, int* err) {
  int ignored_answer = 0, ignored_err = 0, count = 0;
  if (answer == nullptr) answer = &ignored_answer;
  if (err == nullptr) err = &ignored_err;
  freeObjs();
  *answer = 0;
  clearRequest();
  setRequestFlags(flags);
  if (!prepareExchange(QM_QUERY_CM, host, &count, err)) return nullptr;
  auto exchange = std::make_shared<OrbisExchange>();
  exchange->parms.reset(makeParms());
  exchange->parms->user_list = names;
  if (!exchanged(runExchange(QM_QUERY_CM, new OrbisQueryTransaction(exchange), [&] { return exchange->done.load(); }),
                 *exchange, err)) {
    return nullptr;
  }
  *answer = exchange->answer;
  *err = QM_QUERY_OK;
  if (exchange->answer != 1) return nullptr;
  model_ = exchange->model;
  exchange->model = nullptr;
  return model_;
}

void QmQueryOrbis::freeObjs() {
  if (model_ != nullptr) model_->rel_ref(kQueryLabel);
  model_ = nullptr;
  QmQuery::freeObjs();
}
