// The schedd's relay between the clusters of a multicluster (ScheddRelay.h).
#include "ScheddRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/xdr.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>

#include "ClusterTls.h"
#include "Schedd.h"
#include "ScheddUserCommands.h"
#include "qm/ClusterRelay.h"
#include "qm/Cluster.h"
#include "qm/CmdParms.h"
#include "qm/Config.h"
#include "qm/ContextRef.h"
#include "qm/Element.h"
#include "qm/ElementKinds.h"
#include "qm/FileDesc.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/MCluster.h"
#include "qm/Machine.h"
#include "qm/MachineQueue.h"
#include "qm/NetProcess.h"
#include "qm/NetSettings.h"
#include "qm/PeerCheck.h"
#include "qm/QmUserCommand.h"
#include "qm/Query.h"
#include "qm/Stream.h"
#include "qm/Thread.h"
#include "qm/TransAction.h"
#include "qm/UserDatabase.h"

namespace schedd_relay {

namespace {

const char kLabel[] = "ScheddRelay";
constexpr int kFrameVersion = 1;
constexpr int kSubmitCode = 200;
constexpr int kModifyCode = 35;
constexpr int kMoveCode = 143;
constexpr int kReturnCode = kCmdReturnDataCode;
// How often a hand-over whose answer was lost is asked again.
constexpr int kMoveRepeats = 3;
// The bounds of a request frame (a job carries its command file) and of one record of an answer.
constexpr size_t kMostRequest = 16u << 20;
constexpr size_t kMostRecord = 256u << 20;

// The local cluster's multicluster record (a reference for the caller), or null.
QmMCluster* multicluster() {
  QmCluster* cluster = QmConfig::this_cluster;
  return cluster != nullptr ? cluster->getMCluster() : nullptr;
}

std::string key_directory() {
  QmCluster* cluster = QmConfig::this_cluster;
  return cluster != nullptr ? cluster->cluster_key_dir().chars() : std::string();
}

bool listed(const Vector<string>& hosts, const string& host) {
  for (int i = 0; i < hosts.size(); ++i) {
    if (Machine::nameCompare(hosts[i], host) == 0) return true;
  }
  return false;
}

// Whether the address is one of the hosts'.
bool address_of_one(const Vector<string>& hosts, const struct sockaddr* address, socklen_t length) {
  for (int i = 0; i < hosts.size(); ++i) {
    if (sender_matches_address(hosts[i], address, length)) return true;
  }
  return false;
}

std::string address_text(const struct sockaddr* address, socklen_t length) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (address != nullptr && address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, host, sizeof host);
  } else if (address != nullptr && address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, host, sizeof host);
  }
  return host;
}

// The bytes of one XDR record that write() fills.
template <class Write>
std::string record_bytes(Write write) {
  datum buffer = {nullptr, 0};
  std::string bytes;
  {
    QmStream stream(&buffer, XDR_ENCODE);
    if (write(stream) && stream.endofrecord(1) && buffer.dptr != nullptr) {
      bytes.assign(buffer.dptr, static_cast<size_t>(buffer.dsize));
    }
  }
  std::free(buffer.dptr);
  return bytes;
}

// The first int of a record's bytes (0 when it has none).
int first_int(const std::string& record) {
  datum buffer = {const_cast<char*>(record.data()), static_cast<int>(record.size())};
  QmStream stream(&buffer, XDR_DECODE);
  int value = 0;
  return stream.route(value) ? value : 0;
}

// Whether the element of a 143 is a job its schedd hands over rather than a user's move request.
bool moved_job_element(int code, Element* element) {
  return code == kMoveCode && element != nullptr && element->sub_type() == 30;
}

Answer refusal(int status, const std::string& message) {
  Answer answer;
  answer.status = status;
  answer.message = message;
  return answer;
}

// --- Towards this cluster's central manager -------------------------------------------------------

// The outcome of one relayed request to the central manager, shared with its transaction.
struct Forwarded {
  int connected = 1;
  int answered = 0;
  std::vector<std::string> records;
};

// The request's element with this daemon's credential, then the records of the central
// manager's answer as they are: one, and for a refused modify (35 answered -1) its second.
class ToCentralManager : public OutboundTransAction {
 public:
  ToCentralManager(int code, Element* body, std::shared_ptr<Forwarded> outcome)
      : OutboundTransAction(code, SOCKET_STREAM), code_(code), body_(body), outcome_(std::move(outcome)) {}

  void do_command() override {
    stream->encode();
    Element* const element = body_;
    if (!stream->route(element) || !stream->endofrecord(1)) {
      status = 0;
      return;
    }
    stream->decode();
    for (int record = 0; record < 2; ++record) {
      datum bytes = {nullptr, 0};
      if (!stream->skiprecord() || stream->read_datum(&bytes, kMostRecord) != 1) {
        status = 0;
        return;
      }
      outcome_->records.emplace_back(bytes.dptr != nullptr ? bytes.dptr : "", static_cast<size_t>(bytes.dsize));
      std::free(bytes.dptr);
      if (code_ != kModifyCode || first_int(outcome_->records.back()) != -1) break;
    }
    outcome_->answered = 1;
  }

  int reInit(int rc) override {
    if (rc == -1) outcome_->connected = 0;
    return 0;
  }

 private:
  int code_;
  Element* body_;
  std::shared_ptr<Forwarded> outcome_;
};

Answer to_central_manager(int code, CmdParms* parms) {
  string manager = Schedd::theSchedd()->centralManagerName();
  if (manager.length() == 0) return refusal(RELAY_FAILED, "this cluster knows no central manager");
  auto outcome = std::make_shared<Forwarded>();
  Machine* destination = Machine::get_machine(manager.chars());
  auto* queue = new MachineStreamQueue(manager.chars(), NetSettings::port(NetSettings::CENTRAL_MANAGER_STREAM_PORT));
  queue->sendHere(new ToCentralManager(code, parms, outcome), destination);
  queue->rel_ref(nullptr);
  if (destination != nullptr) destination->rel_ref("static Machine* Machine::get_machine(const char*)");
  if (!outcome->answered) {
    return refusal(RELAY_FAILED, std::string("the central manager ") + manager.chars() +
                                     (outcome->connected ? " did not answer the request" : " could not be reached"));
  }
  Answer answer;
  answer.records = std::move(outcome->records);
  return answer;
}

// --- A request of another cluster, acted on ------------------------------------------------------

// The step analysis asked for (31 with 0x1000): its text, and an answer without jobs.
Answer analyse(QueryParms& parms, const std::string& user) {
  std::vector<std::string> ids;
  for (int i = 0; i < parms.step_list.size(); ++i) ids.emplace_back(parms.step_list[i].chars());
  for (int i = 0; i < parms.job_list.size(); ++i) ids.emplace_back(parms.job_list[i].chars());
  std::string text, why;
  int ran = 0;
  {
    BlockingSection runs;
    ran = run_step_analysis(ids, user, text, why);
  }
  if (!ran) return refusal(RELAY_FAILED, "the step analysis could not be run: " + why);
  Answer answer;
  answer.message = text;
  answer.records.push_back(record_bytes([](QmStream& stream) {
    Element* ending = Element::allocate_int(0);
    int ok = stream.route(ending);
    ending->deallocate();
    return ok;
  }));
  return answer;
}

// The answer record of a job taken: rc, then on SUBMIT_OK the number and the host.
std::string taken_record(int rc, int number, const string& host) {
  return record_bytes([&](QmStream& stream) {
    int code = rc;
    int job_number = number;
    string name = host;
    return stream.route(code) && (code != SUBMIT_OK || (stream.route(job_number) && stream.route(name)));
  });
}

// A job of the sending cluster, taken by this schedd for the user: a submission, or (moved) a
// job that cluster's schedd hands over, which keeps its identity word and the id it had there.
// Either way the user proxy parses the job again as its owner by this cluster's rules.
Answer submit(ContextRef<Job>& job, const std::string& from, const std::string& user, bool moved = false) {
  const string original_id = job->id();
  const int identity = job->identity;
  UserEntry owner = user_entry_named(user);
  PeerIdentity requester;
  requester.known = 1;
  requester.uid = owner.uid;
  requester.gid = owner.gid;
  requester.user = user.c_str();
  // The machine it was submitted on, in the sending cluster (what it says: the name is shown,
  // never trusted; the user proxy parses the job again as the owner whatever it names).
  requester.machine = job->submit_host;
  Answer answer;
  submit_received_job(
      job, requester, nullptr,
      [&from, &user, moved, identity, &original_id](Job* taken, const string& host) {
        QmMCluster* local = multicluster();
        if (local != nullptr) {
          taken->scheduling_cluster = local->name();
          local->rel_ref(kLabel);
        }
        if (taken->submitting_cluster.text().length() == 0) taken->submitting_cluster = string(from.c_str());
        taken->sending_cluster = string(from.c_str());
        if (!moved || taken->submitting_user.text().length() == 0) taken->submitting_user = string(user.c_str());
        taken->schedd_history.insert(host);
        taken->remote = 1;
        if (moved) {
          taken->identity = identity;
          taken->moved_from = original_id;
        }
      },
      [&answer](int rc, int number, const string& host) { answer.records.push_back(taken_record(rc, number, host)); },
      1);
  return answer;
}

// A job handed over by the sending cluster's schedd. The same move taken once already (a
// schedd that asks again after its answer was lost) is answered with the job it made then, so
// a job is never doubled by a repeated hand-over.
Answer take_moved_job(ContextRef<Job>& job, const std::string& from, const std::string& user) {
  const string original_id = job->id();
  int number = 0;
  string host;
  {
    ScheddJobTable& table = Schedd::theSchedd()->jobs();
    ScheddJobTable::Guard hold(table, "take_moved_job");
    table.for_each([&](Job* held) {
      if (number == 0 && held->identity == job->identity && held->moved_from.text() == original_id) {
        number = held->number();
        host = held->scheddHost();
      }
    });
  }
  if (number != 0) {
    dprintfx(D_ALWAYS, 0, "ClusterRelay: job %s of cluster %s was taken already as %s.%d.\n", original_id.chars(),
             from.c_str(), host.chars(), number);
    Answer answer;
    answer.records.push_back(taken_record(SUBMIT_OK, number, host));
    return answer;
  }
  Answer answer = submit(job, from, user, true);
  dprintfx(D_ALWAYS, 0, "ClusterRelay: job %s moved here from cluster %s for user %s: %s.\n", original_id.chars(),
           from.c_str(), user.c_str(),
           !answer.records.empty() && first_int(answer.records[0]) == SUBMIT_OK ? "stored" : "refused");
  return answer;
}

// Whether the return address names the cluster and one of its outbound schedds.
bool address_of_sender(const RemoteCmdParms& address, const std::string& from) {
  if (address.cluster.length() == 0 || from != address.cluster.chars()) return false;
  QmMCluster* local = multicluster();
  if (local == nullptr) return false;
  QmRemoteCluster* sender = local->find(address.cluster);
  const bool listed_host = sender != nullptr && listed(sender->usage.outbound_schedds, address.host);
  local->rel_ref(kLabel);
  return listed_host;
}

// Return data of another cluster: only for a request of this cluster (this host's, or another
// outbound schedd's of this cluster); never passed on to a third cluster.
Answer take_return_data(QmReturnCmdParms* parms, const std::string& from) {
  if (parms->remote_return.cluster.length() == 0) return refusal(RELAY_FAILED, "it has no return address");
  QmMCluster* local = multicluster();
  const bool here = local != nullptr && local->isLocal(parms->remote_return.cluster);
  if (local != nullptr) local->rel_ref(kLabel);
  if (!here) {
    return refusal(RELAY_FAILED, std::string("its return address names cluster ") +
                                     parms->remote_return.cluster.chars() + ", not this one");
  }
  // The word's cluster is the relay's authenticated peer, whatever the record said.
  parms->remote_cluster = from.c_str();
  route_return_data(parms, "cluster " + from, true);
  Answer answer;
  answer.records.push_back(record_bytes([](QmStream& stream) {
    int taken = 1;
    return stream.route(taken);
  }));
  return answer;
}

// What the request does here, once every check passed.
Answer act(int code, Element* element, const std::string& from, const std::string& user) {
  if (code == kSubmitCode || moved_job_element(code, element)) {
    ContextRef<Job> job(kLabel);
    job.reset(dynamic_cast<Job*>(element));
    return code == kMoveCode ? take_moved_job(job, from, user) : submit(job, from, user);
  }
  if (code == kReturnCode) return take_return_data(static_cast<QmReturnCmdParms*>(element), from);
  auto* parms = dynamic_cast<CmdParms*>(element);
  // The return address of a move is kept only when it names the sending cluster and one of its
  // outbound schedds: a request can have this cluster's daemons send data to no other place.
  if (code != kMoveCode || !address_of_sender(parms->remote_return, from)) parms->remote_return = RemoteCmdParms();
  UserEntry owner = user_entry_named(user);
  parms->user_name = user.c_str();
  parms->uid = static_cast<int>(owner.uid);
  parms->origin = 0;
  parms->remote_cluster = from.c_str();
  parms->command = code;
  auto* query = dynamic_cast<QueryParms*>(element);
  if (query != nullptr && code == 31 && (query->query_flags & QM_QUERY_REMOTE_ANALYSIS) != 0) {
    return analyse(*query, user);
  }
  return to_central_manager(code, parms);
}

// Every check of an inbound request, in order: the peer's certificate is the one filed for the
// cluster it claims, a cluster of the multicluster, from one of its outbound schedds' addresses;
// the request is for this cluster, of a known code and element, for a user who may act here.
std::string inbound_refusal(QmMCluster& local, const cluster_tls::Channel& channel, const struct sockaddr* address,
                            socklen_t length, const string& from, const string& to, int code, Element* element,
                            const string& user) {
  std::string claim = channel.peer_claim_refusal(key_directory(), from.chars());
  if (!claim.empty()) return claim;
  QmRemoteCluster* sender = local.find(from);
  if (sender == nullptr) return std::string("the cluster ") + from.chars() + " is not one of this multicluster";
  if (!address_of_one(sender->usage.outbound_schedds, address, length)) {
    return std::string("the connection does not come from an outbound schedd of cluster ") + from.chars();
  }
  if (!local.isLocal(to)) return std::string("the request is for cluster ") + to.chars() + ", not for this one";
  int sub_type = request_sub_type(code);
  if (sub_type == 0 || element == nullptr || (element->sub_type() != sub_type && !moved_job_element(code, element))) {
    return "request " + std::to_string(code) + " is not one that is relayed";
  }
  // Return data acts for no user: its address alone says where it goes (act).
  if (code == kReturnCode) return std::string();
  return relayed_user_refusal(user);
}

}  // namespace

int request_sub_type(int code) {
  switch (code) {
    case 31:
    case 32:
      return 71;  // QueryParms
    case 35:
      return 76;  // QmModifyParms
    case 38:
      return 81;  // QmPrioParms
    case 39:
      return 75;  // QmCancelParms
    case 40:
      return 80;  // QmHoldParms
    case 143:
      return 88;  // QmMoveJobParms (a job its schedd hands over comes as a Job: moved_job_element)
    case 200:
      return 30;  // Job
    case kCmdReturnDataCode:
      return 89;  // QmReturnCmdParms
    default:
      return 0;
  }
}

std::string request_frame(const string& from, const string& to, int code, const string& user, Element* element) {
  return record_bytes([&](QmStream& stream) {
    int version = kFrameVersion;
    int request = code;
    string sender = from, receiver = to, name = user;
    Element* const body = element;
    return stream.route(version) && stream.route(sender) && stream.route(receiver) && stream.route(request) &&
           stream.route(name) && stream.route(body);
  });
}

int read_request_frame(const std::string& frame, string& from, string& to, int& code, string& user,
                       Element*& element) {
  element = nullptr;
  datum buffer = {const_cast<char*>(frame.data()), static_cast<int>(frame.size())};
  QmStream stream(&buffer, XDR_DECODE);
  int version = 0;
  if (!stream.route(version) || version != kFrameVersion || !stream.route(from) || !stream.route(to) ||
      !stream.route(code) || !stream.route(user)) {
    return 0;
  }
  if (!Element::route_decode(stream, element) || element == nullptr) {
    if (element != nullptr) release_decoded(element);
    element = nullptr;
    return 0;
  }
  return 1;
}

std::string answer_frame(const Answer& answer) {
  return record_bytes([&](QmStream& stream) {
    int status = answer.status;
    string message = answer.message.c_str();
    int records = static_cast<int>(answer.records.size());
    return stream.route(status) && stream.route(message) && stream.route(records);
  });
}

int read_answer_frame(const std::string& frame, Answer& answer, int& records) {
  datum buffer = {const_cast<char*>(frame.data()), static_cast<int>(frame.size())};
  QmStream stream(&buffer, XDR_DECODE);
  string message;
  if (!stream.route(answer.status) || !stream.route(message) || !stream.route(records) || records < 0 ||
      records > 4) {
    return 0;
  }
  answer.message = message.chars();
  return 1;
}

void serve_peer(int fd, const struct sockaddr* address, socklen_t length) {
  const std::string peer = address_text(address, length);
  QmMCluster* local = multicluster();
  if (local == nullptr) {
    close(fd);
    return;
  }
  std::unique_ptr<cluster_tls::Channel> channel;
  std::string why, frame;
  int received = 0;
  {
    BlockingSection talking;
    channel = cluster_tls::open_server(fd, key_directory(), FileDesc::io_timeout(), why);
    if (channel) received = channel->receive(frame, kMostRequest, why);
  }
  if (!channel || !received) {
    dprintfx(D_ALWAYS, 0, "ClusterRelay: refused a connection from %s: %s.\n", peer.c_str(), why.c_str());
    local->rel_ref(kLabel);
    return;
  }
  string from, to, user;
  int code = 0;
  Element* element = nullptr;
  Answer answer;
  if (!read_request_frame(frame, from, to, code, user, element)) {
    answer = refusal(RELAY_REFUSED, "the request does not decode");
  } else if (Schedd::theSchedd()->shuttingDown()) {
    answer = refusal(RELAY_REFUSED, "the schedd is shutting down");
  } else {
    std::string refused = inbound_refusal(*local, *channel, address, length, from, to, code, element, user);
    if (!refused.empty()) answer = refusal(RELAY_REFUSED, refused);
  }
  if (answer.status != RELAY_DONE) {
    dprintfx(D_ALWAYS, 0, "ClusterRelay: refused the request %d for user %s from %s (claiming cluster %s): %s.\n", code,
             user.chars(), peer.c_str(), from.length() > 0 ? from.chars() : "?", answer.message.c_str());
    answer.message = "The cluster " + std::string(local->name().chars()) + " refused the request: " + answer.message + ".";
    if (element != nullptr) release_decoded(element);
  } else {
    dprintfx(D_ALWAYS, 0, "ClusterRelay: request %d for user %s of cluster %s from %s.\n", code, user.chars(),
             from.chars(), peer.c_str());
    // A job is act's to keep or release; anything else is released here.
    const bool job_taken = code == kSubmitCode || moved_job_element(code, element);
    answer = act(code, element, from.chars(), user.chars());
    if (!job_taken) release_decoded(element);
    if (answer.status != RELAY_DONE) {
      answer.message = "The cluster " + std::string(local->name().chars()) + " could not act on the request: " +
                       answer.message + ".";
    }
  }
  {
    BlockingSection talking;
    if (channel->send(answer_frame(answer))) {
      for (const std::string& record : answer.records) {
        if (!channel->send(record)) break;
      }
    }
  }
  local->rel_ref(kLabel);
}

// --- The listener -------------------------------------------------------------------------------------

namespace {

struct Listener {
  std::mutex mutex;
  std::condition_variable ended;
  int socket = -1;
  int wake[2] = {-1, -1};
  int running = 0;  // the accept thread and the connection threads
  bool stopping = false;
  std::set<int> open;  // the connections being served
};

Listener& listener() {
  static Listener* one = new Listener();
  return *one;
}

struct Connection {
  int fd;
  struct sockaddr_storage address;
  socklen_t length;
};

void thread_ended() {
  Listener& l = listener();
  std::lock_guard<std::mutex> hold(l.mutex);
  --l.running;
  l.ended.notify_all();
}

void serve_connection(void* argument) {
  std::unique_ptr<Connection> connection(static_cast<Connection*>(argument));
  // The channel closes its own copy; the listed descriptor stays open until it is off the list,
  // so the stop never shuts down a number another connection took meanwhile.
  int served = fcntl(connection->fd, F_DUPFD_CLOEXEC, 0);
  if (served >= 0) serve_peer(served, reinterpret_cast<const sockaddr*>(&connection->address), connection->length);
  {
    std::lock_guard<std::mutex> hold(listener().mutex);
    listener().open.erase(connection->fd);
  }
  close(connection->fd);
  thread_ended();
}

void accept_loop(void*) {
  Listener& l = listener();
  for (;;) {
    struct pollfd ready[2] = {{l.socket, POLLIN, 0}, {l.wake[0], POLLIN, 0}};
    int polled = 0;
    {
      BlockingSection waiting;
      polled = poll(ready, 2, -1);
    }
    {
      std::lock_guard<std::mutex> hold(l.mutex);
      if (l.stopping) break;
    }
    if (polled <= 0 || (ready[0].revents & POLLIN) == 0) continue;
    auto* connection = new Connection();
    connection->length = sizeof connection->address;
    connection->fd = accept4(l.socket, reinterpret_cast<sockaddr*>(&connection->address), &connection->length, SOCK_CLOEXEC);
    if (connection->fd < 0) {
      delete connection;
      continue;
    }
    {
      std::lock_guard<std::mutex> hold(l.mutex);
      l.open.insert(connection->fd);
      ++l.running;
    }
    if (Thread::start(Thread::default_attrs, serve_connection, connection, 0, "cluster relay") < 0) {
      close(connection->fd);
      {
        std::lock_guard<std::mutex> hold(l.mutex);
        l.open.erase(connection->fd);
      }
      delete connection;
      thread_ended();
    }
  }
  thread_ended();
}

}  // namespace

void start_listener() {
  QmMCluster* local = multicluster();
  if (local == nullptr) return;
  Schedd* schedd = Schedd::theSchedd();
  const bool inbound = listed(local->usage().inbound_schedds, schedd->localHostName());
  const int port = local->relay_port();
  const string name = local->name();
  local->rel_ref(kLabel);
  if (!inbound) return;
  Listener& l = listener();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0 ||
      pipe2(l.wake, O_CLOEXEC) != 0) {
    dprintfx(D_ALWAYS, 0, "ClusterRelay: the relay port %d of cluster %s cannot be served: %s.\n", port, name.chars(),
             std::strerror(errno));
    if (fd >= 0) close(fd);
    return;
  }
  l.socket = fd;
  l.running = 1;
  if (Thread::start(Thread::default_attrs, accept_loop, nullptr, 0, "cluster relay") < 0) {
    l.running = 0;
    close(fd);
    l.socket = -1;
    return;
  }
  dprintfx(D_ALWAYS, 0, "ClusterRelay: cluster %s takes requests of other clusters on port %d.\n", name.chars(), port);
}

void stop_listener() {
  Listener& l = listener();
  {
    std::lock_guard<std::mutex> hold(l.mutex);
    if (l.socket < 0) return;
    l.stopping = true;
    for (int fd : l.open) shutdown(fd, SHUT_RDWR);
  }
  if (write(l.wake[1], "x", 1) < 0) {
    // The accept thread then ends at its next connection; the wait below still bounds nothing.
  }
  BlockingSection waiting;
  std::unique_lock<std::mutex> hold(l.mutex);
  l.ended.wait(hold, [&l] { return l.running == 0; });
  close(l.socket);
  l.socket = -1;
}

// --- 203 -----------------------------------------------------------------------------------------

namespace {

// The request for the other cluster, over TLS to the first of its inbound schedds that takes a
// connection; the answer as it came. Nothing is sent to a host whose certificate is not the one
// filed for the cluster.
Answer to_cluster(QmRemoteCluster& cluster, const std::string& frame) {
  Answer answer;
  answer.status = RELAY_NOT_REACHED;
  std::string reasons;
  const std::string directory = key_directory();
  BlockingSection talking;
  for (int i = 0; i < cluster.usage.inbound_schedds.size(); ++i) {
    const std::string host = cluster.usage.inbound_schedds[i].chars();
    std::string why;
    int fd = cluster_tls::connect_to(host, cluster.relay_port, FileDesc::connect_timeout(), why);
    if (fd < 0) {
      reasons += (reasons.empty() ? "" : "; ") + why;
      continue;
    }
    std::unique_ptr<cluster_tls::Channel> channel = cluster_tls::open_client(fd, directory, cluster.name.chars(),
                                                                             FileDesc::io_timeout(), why);
    if (!channel) {
      answer.status = RELAY_REFUSED;
      answer.message = "The request for cluster " + std::string(cluster.name.chars()) + " was not sent to " + host +
                       ": " + why + ".";
      return answer;
    }
    std::string reply;
    int records = 0;
    if (!channel->send(frame) || !channel->receive(reply, kMostRecord, why) ||
        !read_answer_frame(reply, answer, records)) {
      answer = Answer();
      answer.status = RELAY_FAILED;
      answer.message = "The answer of cluster " + std::string(cluster.name.chars()) + " (" + host +
                       ") did not come back whole" + (why.empty() ? std::string() : ": " + why) + ".";
      return answer;
    }
    for (int r = 0; r < records; ++r) {
      std::string record;
      if (!channel->receive(record, kMostRecord, why)) {
        answer = Answer();
        answer.status = RELAY_FAILED;
        answer.message = "The answer of cluster " + std::string(cluster.name.chars()) + " (" + host +
                         ") did not come back whole: " + why + ".";
        return answer;
      }
      answer.records.push_back(std::move(record));
    }
    return answer;
  }
  answer.message = "The cluster " + std::string(cluster.name.chars()) + " could not be reached" +
                   (reasons.empty() ? std::string(": it has no inbound schedd") : " (" + reasons + ")") +
                   "; nothing was sent.";
  return answer;
}

}  // namespace


// --- Return data ---------------------------------------------------------------------------------

namespace {

struct Waiting {
  std::mutex mutex;
  std::condition_variable arrived;
  struct Slot {
    std::string cluster;               // where the waiting request went
    std::unique_ptr<FinalWord> word;   // null until the key's word arrived
  };
  std::map<int, Slot> words;
  int next = 0;
  bool stopping = false;  // the schedd shuts down: no request waits any longer
};

Waiting& waiting() {
  static Waiting* one = [] {
    auto* table = new Waiting();
    // Keys of a schedd that restarted do not meet those its earlier run gave out.
    table->next = static_cast<int>(std::random_device()() & 0x3fffffffu) + 1;
    return table;
  }();
  return *one;
}

}  // namespace

int open_waiting(const std::string& cluster) {
  Waiting& w = waiting();
  std::lock_guard<std::mutex> hold(w.mutex);
  int key = w.next;
  w.next = w.next >= 0x7ffffff0 ? 1 : w.next + 1;
  w.words[key] = Waiting::Slot{cluster, nullptr};
  return key;
}

int hand_word(int key, const std::string& cluster, const FinalWord& word) {
  Waiting& w = waiting();
  std::lock_guard<std::mutex> hold(w.mutex);
  auto slot = w.words.find(key);
  if (slot == w.words.end() || slot->second.word != nullptr || slot->second.cluster != cluster) return 0;
  slot->second.word = std::make_unique<FinalWord>(word);
  w.arrived.notify_all();
  return 1;
}

int await_word(int key, int seconds, FinalWord& word) {
  Waiting& w = waiting();
  BlockingSection waits;
  std::unique_lock<std::mutex> hold(w.mutex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  auto arrived = [&w, key] {
    auto slot = w.words.find(key);
    return w.stopping || slot == w.words.end() || slot->second.word != nullptr;
  };
  w.arrived.wait_until(hold, deadline, arrived);
  auto slot = w.words.find(key);
  int got = 0;
  if (slot != w.words.end()) {
    if (slot->second.word != nullptr) {
      word = *slot->second.word;
      got = 1;
    }
    w.words.erase(slot);
  }
  return got;
}

void end_waiting() {
  Waiting& w = waiting();
  std::lock_guard<std::mutex> hold(w.mutex);
  w.stopping = true;
  w.arrived.notify_all();
}

void close_waiting(int key) {
  Waiting& w = waiting();
  std::lock_guard<std::mutex> hold(w.mutex);
  w.words.erase(key);
}

ReturnRoute return_route(const RemoteCmdParms& address, const string& local_cluster, const string& local_host,
                         const Vector<string>& local_outbound_schedds, bool known_remote_cluster) {
  if (address.cluster.length() == 0) return ReturnRoute::NOWHERE;
  if (address.cluster != local_cluster) return known_remote_cluster ? ReturnRoute::OTHER_CLUSTER : ReturnRoute::NOWHERE;
  // Only an outbound schedd of this cluster holds a requester's connection.
  if (!listed(local_outbound_schedds, address.host)) return ReturnRoute::NOWHERE;
  return Machine::nameCompare(address.host, local_host) == 0 ? ReturnRoute::WAITING_HERE : ReturnRoute::OTHER_HOST;
}

void route_return_data(QmReturnCmdParms* parms, const std::string& from, bool from_other_cluster) {
  const RemoteCmdParms& address = parms->remote_return;
  QmMCluster* local = multicluster();
  if (local == nullptr) {
    dprintfx(D_ALWAYS, 0, "CmdReturnData: the result %d of request %d from %s is dropped: this cluster belongs to no "
             "multicluster.\n", parms->result, parms->code, from.c_str());
    return;
  }
  const string host = Schedd::theSchedd()->localHostName();
  QmRemoteCluster* remote = local->isLocal(address.cluster) ? nullptr : local->find(address.cluster);
  const ReturnRoute route =
      return_route(address, local->name(), host, local->usage().outbound_schedds, remote != nullptr);
  std::string dropped;
  switch (route) {
    case ReturnRoute::WAITING_HERE: {
      FinalWord word;
      word.result = parms->result;
      word.text = parms->text.chars();
      // The cluster the word came from: the relay that took it in wrote it (take_return_data).
      if (!hand_word(address.key, parms->remote_cluster.chars(), word)) {
        dropped = "no request for cluster " + std::string(parms->remote_cluster.chars()) + " waits here under its key";
      }
      break;
    }
    case ReturnRoute::OTHER_HOST:
      // Passed on within the cluster once, by the relay that took it from the other cluster: a
      // host that does not know itself under the address's name cannot send it round forever.
      if (!from_other_cluster) {
        dropped = "it was passed on to this host already, which is not the one its address names";
      } else if (!QmNetProcess::queueCmdReturnData(address.host, parms)) {
        dropped = "its schedd cannot be queued to";
      }
      break;
    case ReturnRoute::OTHER_CLUSTER: {
      Answer answer = to_cluster(*remote, request_frame(local->name(), address.cluster, kReturnCode, string(), parms));
      if (answer.status != RELAY_DONE) dropped = answer.message;
      break;
    }
    case ReturnRoute::NOWHERE:
      dropped = "its return address names no request of the multicluster";
      break;
  }
  if (!dropped.empty()) {
    dprintfx(D_ALWAYS, 0, "CmdReturnData: the result %d of request %d from %s for cluster %s, host %s (key %d) is "
             "dropped: %s.\n", parms->result, parms->code, from.c_str(), address.cluster.chars(), address.host.chars(),
             address.key, dropped.c_str());
  }
  local->rel_ref(kLabel);
}

namespace {

struct Moves {
  std::mutex mutex;
  std::condition_variable ended;
  int running = 0;
  bool stopping = false;
};

Moves& moves() {
  static Moves* one = new Moves();
  return *one;
}

void run_move_thread(void* argument) {
  std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(argument));
  (*work)();
  Moves& m = moves();
  std::lock_guard<std::mutex> hold(m.mutex);
  --m.running;
  m.ended.notify_all();
}

}  // namespace

void run_move(std::function<void()> work) {
  Moves& m = moves();
  bool counted = false;
  {
    std::lock_guard<std::mutex> hold(m.mutex);
    if (!m.stopping) {
      ++m.running;
      counted = true;
    }
  }
  if (counted) {
    auto* argument = new std::function<void()>(work);
    if (Thread::start(Thread::default_attrs, run_move_thread, argument, 0, "job move") >= 0) return;
    delete argument;
    std::lock_guard<std::mutex> hold(m.mutex);
    --m.running;
    m.ended.notify_all();
  }
  work();
}

void wait_for_moves() {
  Moves& m = moves();
  BlockingSection waiting;
  std::unique_lock<std::mutex> hold(m.mutex);
  m.stopping = true;
  m.ended.wait(hold, [&m] { return m.running == 0; });
}

std::string move_frame(const string& cluster, Job* job) {
  QmMCluster* local = multicluster();
  if (local == nullptr) return std::string();
  std::string frame = request_frame(local->name(), cluster, kMoveCode, job->credential()->user_name, job);
  local->rel_ref(kLabel);
  return frame;
}

int move_job(const string& cluster, const std::string& frame, const string& job_id, string& new_id, std::string& why) {
  QmMCluster* local = multicluster();
  if (local == nullptr) {
    why = "this cluster belongs to no multicluster";
    return 0;
  }
  Schedd* schedd = Schedd::theSchedd();
  QmRemoteCluster* target = local->find(cluster);
  int moved = 0;
  if (target == nullptr) {
    why = std::string("the cluster ") + cluster.chars() + " is not a cluster of the multicluster of cluster " +
          local->name().chars();
  } else if (!listed(local->usage().outbound_schedds, schedd->localHostName())) {
    why = std::string("the schedd on ") + schedd->localHostName().chars() + " is not an outbound schedd of cluster " +
          local->name().chars();
  } else if (frame.empty()) {
    why = "the job could not be encoded";
  } else {
    // An answer that did not come back may follow a job stored there: asked again, that schedd
    // answers with the job it made, so the hand-over is repeated before the job is given back.
    Answer answer = to_cluster(*target, frame);
    for (int again = 1; answer.status == RELAY_FAILED && again <= kMoveRepeats; ++again) {
      dprintfx(D_ALWAYS, 0, "MoveJob: the answer of cluster %s for job %s did not come back (%s); asked again (%d).\n",
               cluster.chars(), job_id.chars(), answer.message.c_str(), again);
      answer = to_cluster(*target, frame);
    }
    int rc = answer.records.empty() ? SUBMIT_MALFORMED : first_int(answer.records[0]);
    if (answer.status != RELAY_DONE) {
      why = answer.message;
    } else if (rc != SUBMIT_OK) {
      why = "the cluster " + std::string(cluster.chars()) + " did not store it (" + std::to_string(rc) + ")";
    } else {
      datum buffer = {const_cast<char*>(answer.records[0].data()), static_cast<int>(answer.records[0].size())};
      QmStream stream(&buffer, XDR_DECODE);
      int code = 0, number = 0;
      string host;
      if (stream.route(code) && stream.route(number) && stream.route(host)) {
        new_id = host;
        new_id += ".";
        new_id += string(std::to_string(number).c_str());
        moved = 1;
      } else {
        why = "the answer of cluster " + std::string(cluster.chars()) + " does not name the job it stored";
      }
    }
  }
  local->rel_ref(kLabel);
  return moved;
}

}  // namespace schedd_relay

void ClusterRequestCommand::do_command() {
  using namespace schedd_relay;
  const PeerIdentity& requester = stream->getIdentity();
  stream->decode();
  int code = 0;
  string cluster;
  Element* element = nullptr;
  bool decoded = stream->route(code) && stream->route(cluster) && Element::route_decode(*stream, element) &&
                 element != nullptr;
  Answer answer;
  int waiting_key = 0;
  QmMCluster* local = multicluster();
  Schedd* schedd = Schedd::theSchedd();
  QmRemoteCluster* target = local != nullptr ? local->find(cluster) : nullptr;
  if (!decoded) {
    answer = refusal(RELAY_REFUSED, "The relay could not read the request.");
  } else if (local == nullptr) {
    answer = refusal(RELAY_UNKNOWN_CLUSTER, "This cluster belongs to no multicluster.");
  } else if (!listed(local->usage().outbound_schedds, schedd->localHostName())) {
    answer = refusal(RELAY_REFUSED, "The schedd on " + std::string(schedd->localHostName().chars()) +
                                                             " is not an outbound schedd of cluster " +
                                                             local->name().chars() + ".");
  } else if (target == nullptr) {
    answer = refusal(RELAY_UNKNOWN_CLUSTER, "The cluster " + std::string(cluster.chars()) +
                                                                     " is not a cluster of the multicluster of cluster " +
                                                                     local->name().chars() + ".");
  } else if (request_sub_type(code) == 0 || element->sub_type() != request_sub_type(code) ||
             code == kCmdReturnDataCode) {
    // A job is handed over by its schedd itself (move_job), never by a user; return data comes
    // from the daemons alone.
    answer = refusal(RELAY_REFUSED, "Request " + std::to_string(code) + " is not relayed.");
  } else if (!requester.known || requester.user.length() == 0) {
    answer = refusal(RELAY_REFUSED, "The requester's identity is not known.");
  } else {
    // The request is the authenticated user's, whatever its body says of its sender.
    if (auto* parms = dynamic_cast<CmdParms*>(element)) {
      parms->user_name = requester.user;
      parms->remote_cluster = string();
      parms->remote_return = RemoteCmdParms();
    } else if (auto* job = dynamic_cast<Job*>(element)) {
      job->credential()->user_name = requester.user;
      job->submitting_user = requester.user;
      job->submitting_cluster = local->name();
      job->sending_cluster = local->name();
      job->schedd_history.clear();
      job->schedd_history.insert(schedd->localHostName());
      job->outbound_schedds.clear();
      job->outbound_schedds.insert(schedd->localHostName());
    }
    // A move waits here for its final word: the other cluster's central manager sends it to this
    // address once its order reached the job's schedd or was given up.
    if (code == 143) {
      waiting_key = open_waiting(cluster.chars());
      auto* parms = static_cast<CmdParms*>(element);
      parms->remote_return.cluster = local->name();
      parms->remote_return.host = schedd->localHostName();
      parms->remote_return.key = waiting_key;
    }
    schedd_received(kClusterRequestCode, "ClusterRequest", peer(), "request %d for cluster %s, user %s", code,
                    cluster.chars(), requester.user.chars());
    answer = to_cluster(*target, request_frame(local->name(), cluster, code, requester.user, element));
    if (answer.status != RELAY_DONE) {
      dprintfx(D_ALWAYS, 0, "ClusterRelay: request %d of %s for cluster %s: %s\n", code, requester.user.chars(),
               cluster.chars(), answer.message.c_str());
    }
  }
  if (element != nullptr) release_decoded(element);
  if (local != nullptr) local->rel_ref("ClusterRequestCommand");
  stream->encode();
  int relay_status = answer.status;
  string message = answer.message.c_str();
  int ok = stream->route(relay_status) && stream->route(message) && stream->endofrecord(1);
  for (size_t i = 0; ok && i < answer.records.size(); ++i) {
    datum bytes = {const_cast<char*>(answer.records[i].data()), static_cast<int>(answer.records[i].size())};
    ok = stream->route(&bytes) && stream->endofrecord(1);
  }
  // An accepted move (the central manager's answer 0) gets its final word as one more record.
  if (waiting_key != 0) {
    const bool accepted = ok && answer.status == RELAY_DONE && !answer.records.empty() &&
                          first_int(answer.records[0]) == 0;
    if (!accepted) {
      close_waiting(waiting_key);
    } else {
      FinalWord word;
      if (!await_word(waiting_key, relayed_move_wait_seconds(), word)) {
        dprintfx(D_ALWAYS, 0, "ClusterRelay: no final word came for the move of %s for cluster %s (key %d).\n",
                 requester.user.chars(), cluster.chars(), waiting_key);
      }
      int result = word.result;
      string text = word.text.c_str();
      ok = stream->route(result) && stream->route(text) && stream->endofrecord(1);
    }
  }
  if (!ok) status = 0;
}

void CmdReturnDataCommand::do_command() {
  stream->decode();
  ContextRef<QmReturnCmdParms> parms(new QmReturnCmdParms(0), "CmdReturnDataCommand");
  Element* element = parms.get();
  if (!Element::route_decode(*stream, element)) {
    dprintfx(D_ALWAYS, 0, "CmdReturnData (%d) from %s: the record cannot be read.\n", kCmdReturnDataCode,
             schedd_peer_name(peer()));
    status = 0;
    return;
  }
  schedd_received(kCmdReturnDataCode, "CmdReturnData", peer(), "result %d of request %d for cluster %s, key %d",
                  parms->result, parms->code, parms->remote_return.cluster.chars(), parms->remote_return.key);
  // Taken before it is routed: the sender is done with it either way.
  stream->encode();
  int taken = 1;
  if (!stream->route(taken) || !stream->endofrecord(1)) status = 0;
  schedd_relay::route_return_data(parms.get(), std::string("host ") + schedd_peer_name(peer()), false);
}
