// Job submission: the schedd choice (the local schedd, or the list transaction 15 asks of the
// master of the active central manager), the 200 exchange and the private copy of standard input.
#include "qm/Submit.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "OneExchange.h"
#include "qm/ApiProcess.h"
#include "qm/Cluster.h"
#include "qm/ClusterRelay.h"
#include "qm/CmdParms.h"
#include "qm/MCluster.h"
#include "qm/CmFile.h"
#include "qm/Config.h"
#include "qm/DaemonNames.h"
#include "qm/Element.h"
#include "qm/JobCommandFile.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/MachineTable.h"
#include "qm/QmError.h"
#include "qm/Stanzas.h"
#include "qm/Step.h"
#include "qm/StepVars.h"
#include "qm/Stream.h"
#include "qm/TransAction.h"

namespace {

constexpr int kMessageSet = 2;
constexpr int kParserInterface = 210;
constexpr int kScheddListCode = 15;
constexpr int kSubmitCode = 200;
const char kLabel[] = "qm_submit_xtnd";

// Set 2 texts of the submission call.
constexpr int kClusterListNumber = 190;
constexpr const char* kClusterListText =
    "%1$s: 4071-390 The job cannot be sent to the clusters \"%2$s\" of QM_CLUSTER_LIST: this cluster is not part "
    "of a multicluster.\n";
constexpr int kNoConfigNumber = 191;
constexpr const char* kNoConfigText = "%1$s: 4071-391 The configuration cannot be read; the job cannot be submitted.\n";
constexpr int kNoConnectNumber = 192;
constexpr const char* kNoConnectText = "%1$s: 4071-392 Unable to connect to the schedd on \"%2$s\".\n";
constexpr int kSendNumber = 193;
constexpr const char* kSendText = "%1$s: 4071-393 Unable to send the job to the schedd on \"%2$s\".\n";
constexpr int kReceiveNumber = 194;
constexpr const char* kReceiveText =
    "%1$s: 4071-394 No answer came from the schedd on \"%2$s\"; the job may have been submitted.\n";
constexpr int kRefusedNumber = 195;
constexpr const char* kRefusedText = "%1$s: 4071-395 The schedd on \"%2$s\" refused the job (%3$d: %4$s).\n";
constexpr int kNoScheddNumber = 196;
constexpr const char* kNoScheddText =
    "%1$s: 4071-396 No schedd is available: the master on \"%2$s\" named none or could not be asked.\n";
constexpr int kAccountNumber = 198;
constexpr const char* kAccountText =
    "%1$s: 4071-398 The account number \"%2$s\" is not valid for this user: the schedd on \"%3$s\" refused the "
    "job.\n";
constexpr int kNoFileNumber = 197;
constexpr const char* kNoFileText = "%1$s: 4071-397 No job command file was given.\n";

// What the schedd's refusal code means.
const char* refusal_meaning(int code) {
  switch (code) {
    case SCHEDD_SUBMIT_MALFORMED:
      return "the job is malformed";
    case SCHEDD_SUBMIT_DRAINED:
      return "the schedd is drained";
    case SCHEDD_SUBMIT_SPOOL_FAILED:
      return "the schedd could not write its spool";
    case SCHEDD_SUBMIT_ACCOUNT_REFUSED:
      return "an account number is not valid";
    case SCHEDD_SUBMIT_PROXY_REFUSED:
      return "the schedd could not parse the job command file again as its owner";
    default:
      return "unknown refusal";
  }
}

// 200: the Job as one element; the answer is int rc, on 0 also int number and string host. For
// another cluster (relay_cluster not empty) the relay's transaction, with its prefix before the
// job and its answer record before the schedd's.
class SubmitJobOutbound : public OutboundTransAction {
 public:
  SubmitJobOutbound(Job* job, SubmitAnswer& answer, const string& relay_cluster = string())
      : OutboundTransAction(relay_cluster.length() > 0 ? kClusterRequestCode : kSubmitCode, SOCKET_STREAM),
        job_(job, kLabel),
        answer_(answer),
        relay_cluster_(relay_cluster) {}

  void do_command() override {
    began_ = true;
    stream->encode();
    Element* const element = job_.get();
    const bool relayed = relay_cluster_.length() > 0;
    if ((relayed && !write_relay_prefix(*stream, kSubmitCode, relay_cluster_)) || !stream->route(element) ||
        !stream->endofrecord(1)) {
      fail(QM_SUBMIT_SEND_FAILED);
      return;
    }
    stream->decode();
    if (relayed) {
      if (!read_relay_status(*stream, answer_.relay_status, answer_.relay_message)) {
        fail(QM_SUBMIT_RECEIVE_FAILED);
        return;
      }
      if (answer_.relay_status != RELAY_DONE) {
        // Only a relay that reached none of the cluster's schedds surely kept nothing.
        answer_.result = answer_.relay_status == RELAY_NOT_REACHED ? QM_SUBMIT_NO_CONNECT
                         : answer_.relay_status == RELAY_FAILED    ? QM_SUBMIT_RECEIVE_FAILED
                                                                   : QM_SUBMIT_REFUSED;
        return;
      }
    }
    int rc = 0;
    if (!stream->skiprecord() || !stream->route(rc)) {
      fail(QM_SUBMIT_RECEIVE_FAILED);
      return;
    }
    if (rc != 0) {
      answer_.result = QM_SUBMIT_REFUSED;
      answer_.schedd_rc = rc;
      return;
    }
    int number = 0;
    string host;
    if (!stream->route(number) || !stream->route(host)) {
      fail(QM_SUBMIT_RECEIVE_FAILED);
      return;
    }
    answer_.result = QM_SUBMIT_OK;
    answer_.job_number = number;
    answer_.schedd_host = host;
  }

  // Never sent twice: a second copy could make a second job. No connection at all is -3; a
  // failure before the body went is a failed send.
  int reInit(int rc) override {
    if (!began_) answer_.result = rc == -1 ? QM_SUBMIT_NO_CONNECT : QM_SUBMIT_SEND_FAILED;
    return 0;
  }

 private:
  void fail(int result) {
    answer_.result = result;
    status = 0;
  }

  ContextRef<Job> job_;
  SubmitAnswer& answer_;
  string relay_cluster_;
  bool began_ = false;
};

// 15: an empty request; the answer is one string-array element of schedd names.
class ScheddListOutbound : public OutboundTransAction {
 public:
  ScheddListOutbound(Vector<string>& names, int& answered)
      : OutboundTransAction(kScheddListCode, SOCKET_STREAM), names_(names), answered_(answered) {}

  void do_command() override {
    stream->encode();
    if (!stream->endofrecord(1)) {
      status = 0;
      return;
    }
    stream->decode();
    Element* reply = nullptr;
    if (!stream->skiprecord() || !Element::route_decode(*stream, reply) || reply == nullptr) {
      if (reply != nullptr) reply->deallocate();
      status = 0;
      return;
    }
    answered_ = reply->to_vector(names_) ? 1 : 0;
    reply->deallocate();
    if (!answered_) {
      names_.clear();
      status = 0;
    }
  }

  int reInit(int) override { return 0; }

 private:
  Vector<string>& names_;
  int& answered_;
};

// The local machine's stanza (its section, else "default") with a reference, or null.
QmMachineStanza* local_machine_stanza(const string& host) {
  QmConfig* stanza = QmConfig::get_stanza(host.chars(), 6);
  QmMachineStanza* machine = dynamic_cast<QmMachineStanza*>(stanza);
  if (machine == nullptr && stanza != nullptr) stanza->rel_ref(kLabel);
  return machine;
}

// The machine whose master hands out the schedd list: the name in the central-manager file of
// the local LOG directory, else the first of CENTRAL_MANAGER_LIST.
string active_central_manager(const string& log_directory) {
  if (char* recorded = read_cm_rec(log_directory.chars())) {
    string name(recorded);
    std::free(recorded);
    if (name.length() > 0) return name;
  }
  QmCluster* cluster = QmConfig::this_cluster;
  if (cluster != nullptr && cluster->central_manager_list().size() > 0) return cluster->central_manager_list()[0];
  return string();
}

// The schedds to try, in order, into hosts; 0 with a message in error when there are none. When
// the local schedd is the one, local_socket is its Unix stream socket (else it is left empty).
int choose_schedds(Vector<string>& hosts, QmError& error, string* local_socket = nullptr) {
  string local = ApiProcess::theApiProcess->officialHostName();
  int runs_here = 1;
  string log_directory;
  string comm_directory;
  if (QmMachineStanza* stanza = local_machine_stanza(local)) {
    runs_here = stanza->schedd_runs_here();
    log_directory = stanza->log();
    comm_directory = stanza->comm();
    stanza->rel_ref(kLabel);
  }
  if (runs_here) {
    hosts.insert(local);
    if (local_socket != nullptr && comm_directory.length() > 0) {
      *local_socket = comm_directory + "/" + ScheddUnixStreamFileName;
    }
    return 1;
  }
  string manager = active_central_manager(log_directory);
  if (manager.length() > 0 &&
      request_schedd_list(manager.chars(), QmConfig::this_cluster->master_stream_port(), hosts) && hosts.size() > 0) {
    return 1;
  }
  error.add(QmError::ERROR, kMessageSet, kNoScheddNumber, kNoScheddText, dprintf_command(), manager.chars());
  return 0;
}

// The distinct account numbers of the job's steps in step order, separated by blanks (a step
// without one adds nothing).
std::string job_accounts(Job* job) {
  std::vector<std::string> accounts;
  UiListCursor cursor = nullptr;
  for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor)) {
    std::string account = step->stepVars()->account.chars();
    if (!account.empty() && std::find(accounts.begin(), accounts.end(), account) == accounts.end()) {
      accounts.push_back(account);
    }
  }
  std::string text;
  for (const std::string& account : accounts) text += (text.empty() ? "" : " ") + account;
  return text;
}

// Adds the message of a failed exchange with the host (or the relay's for another cluster).
void report_failure(const SubmitAnswer& answer, Job* job, const char* host, QmError& error) {
  const char* program = dprintf_command();
  if (answer.relay_status != RELAY_DONE) {
    error.add(QmError::ERROR, kClusterMessageSet, 4, "%s",
              relay_message(answer.relay_status, answer.relay_message, string(host)).c_str());
    return;
  }
  if (answer.result == QM_SUBMIT_REFUSED && answer.schedd_rc == SCHEDD_SUBMIT_ACCOUNT_REFUSED) {
    error.add(QmError::ERROR, kMessageSet, kAccountNumber, kAccountText, program, job_accounts(job).c_str(), host);
    return;
  }
  switch (answer.result) {
    case QM_SUBMIT_NO_CONNECT:
      error.add(QmError::ERROR, kMessageSet, kNoConnectNumber, kNoConnectText, program, host);
      break;
    case QM_SUBMIT_SEND_FAILED:
      error.add(QmError::ERROR, kMessageSet, kSendNumber, kSendText, program, host);
      break;
    case QM_SUBMIT_RECEIVE_FAILED:
      error.add(QmError::ERROR, kMessageSet, kReceiveNumber, kReceiveText, program, host);
      break;
    default:
      error.add(QmError::ERROR, kMessageSet, kRefusedNumber, kRefusedText, program, host, answer.schedd_rc,
                refusal_meaning(answer.schedd_rc));
      break;
  }
}

// Whether the next schedd of the list may be tried after this answer: only when this one surely
// kept nothing of the job.
bool try_next_schedd(const SubmitAnswer& answer) {
  return answer.result == QM_SUBMIT_NO_CONNECT || answer.result == QM_SUBMIT_SEND_FAILED ||
         (answer.result == QM_SUBMIT_REFUSED && answer.schedd_rc == SCHEDD_SUBMIT_DRAINED);
}

// The files write_stdin made, so that the job made of one is named as the parser names a job
// read from standard input.
std::mutex stdin_files_mutex;
std::string stdin_file;  // guarded by stdin_files_mutex

bool made_by_write_stdin(const char* path) {
  std::lock_guard<std::mutex> hold(stdin_files_mutex);
  return !stdin_file.empty() && stdin_file == path;
}

}  // namespace

std::string requested_clusters() {
  const char* value = std::getenv("QM_CLUSTER_LIST");
  std::string text = value != nullptr ? value : "";
  return text.find_first_not_of(" \t\n") == std::string::npos ? std::string() : text;
}

int choose_request_schedds(Vector<string>& hosts, QmError& error) { return choose_schedds(hosts, error); }

namespace {

// The clusters a job may go to, in the order they are tried: the words (cluster names, or "any"
// for every cluster that can be asked, the local one first), each known to the multicluster.
// false with the message naming the first cluster the library cannot serve.
bool candidate_clusters(const std::string& words_text, std::vector<string>& candidates, QmError& error) {
  const char* program = dprintf_command();
  QmMCluster* multicluster = QmConfig::this_cluster->getMCluster();
  if (multicluster == nullptr) {
    error.add(QmError::ERROR, kMessageSet, kClusterListNumber, kClusterListText, program, words_text.c_str());
    return false;
  }
  auto add = [&candidates](const string& name) {
    for (const string& known : candidates) {
      if (known == name) return;
    }
    candidates.push_back(name);
  };
  bool known = true;
  std::vector<std::string> words = cluster_words(words_text);
  if (words.size() == 1 && words[0] == "any") {
    for (const string& name : multicluster->askableClusters()) add(name);
  } else {
    for (const std::string& word : words) {
      ClusterChoice choice = choose_cluster(word);
      if (choice.kind == ClusterChoice::REFUSED) {
        error.add(QmError::ERROR, choice.set, choice.number, "%s", choice.why.c_str());
        known = false;
        break;
      }
      add(choice.cluster);
    }
  }
  multicluster->rel_ref(kLabel);
  return known;
}

// With several candidates the installation exit chooses one; without one configured they stay,
// to be tried in their order. false with the message when the exit chose none.
bool apply_cluster_metric(std::vector<string>& candidates, QmError& error) {
  const string& metric = QmConfig::this_cluster->cluster_metric();
  if (candidates.size() < 2 || metric.length() == 0) return true;
  std::vector<std::string> names;
  for (const string& candidate : candidates) names.emplace_back(candidate.chars());
  std::string chosen, why;
  if (!run_cluster_metric(metric.chars(), names, chosen, why)) {
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : " ") + name;
    error.add(QmError::ERROR, kClusterMessageSet, 9,
              "%s: The installation exit CLUSTER_METRIC (%s) chose no cluster of \"%s\": %s.\n", dprintf_command(),
              metric.chars(), list.c_str(), why.c_str());
    return false;
  }
  candidates.assign(1, string(chosen.c_str()));
  return true;
}

// The job to this cluster's schedds (the local one first when it runs here), the next only when
// the last surely kept nothing. 0 when there is no schedd to try (the message in error).
int submit_here(Job* job, int attempts, QmError& error, SubmitAnswer& answer) {
  Vector<string> hosts(0, 5);
  string local_socket;
  if (!choose_schedds(hosts, error, &local_socket)) return 0;
  int port = QmConfig::this_cluster->schedd_stream_port();
  for (int i = 0; i < hosts.size() && i < attempts; ++i) {
    // The local schedd through its Unix socket first: the kernel names the submitter, so neither
    // end asks munged; the port when no daemon listens there.
    if (i == 0 && local_socket.length() > 0) {
      answer = send_job_to_local_schedd(job, local_socket.chars(), hosts[i].chars());
      if (answer.result == QM_SUBMIT_NO_CONNECT) answer = send_job_to_schedd(job, hosts[i].chars(), port);
    } else {
      answer = send_job_to_schedd(job, hosts[i].chars(), port);
    }
    if (answer.result == QM_SUBMIT_OK) break;
    report_failure(answer, job, hosts[i].chars(), error);
    if (!try_next_schedd(answer)) break;
  }
  return 1;
}

int submit(const char* file, int attempts, QmError*& error, int fill_job, ContextRef<Job>& built,
           string& schedd_host, const std::function<void(Job*)>& prepare = nullptr) {
  if (error == nullptr) error = new QmError;
  const char* program = dprintf_command();
  if (file == nullptr || *file == '\0') {
    error->add(QmError::ERROR, kMessageSet, kNoFileNumber, kNoFileText, program);
    return QM_SUBMIT_INVALID;
  }
  if (ApiProcess::theApiProcess == nullptr) ApiProcess::create(1);
  if (ApiProcess::theApiProcess == nullptr || ApiProcess::config() == nullptr || QmConfig::this_cluster == nullptr) {
    error->add(QmError::ERROR, kMessageSet, kNoConfigNumber, kNoConfigText, program);
    return QM_SUBMIT_NO_CONFIG;
  }
  // A cluster list names clusters of a multicluster: without one nothing is parsed.
  std::string clusters = requested_clusters();
  if (!clusters.empty() && !QmConfig::this_cluster->in_multicluster()) {
    error->add(QmError::ERROR, kMessageSet, kClusterListNumber, kClusterListText, program, clusters.c_str());
    return QM_SUBMIT_INVALID;
  }

  Job* job = nullptr;
  const char* executable_name = made_by_write_stdin(file) ? "-" : nullptr;
  if (qmparseM(file, &job, nullptr, nullptr, kParserInterface, nullptr, 0, nullptr, nullptr, &error, 0, nullptr,
               executable_name, 0) != 0 ||
      job == nullptr) {
    return QM_SUBMIT_INVALID;
  }
  built.adopt(job);
  // The clusters: QM_CLUSTER_LIST, else the file's cluster_list; none is this cluster alone.
  if (clusters.empty()) clusters = job->requested_cluster.chars();
  QmMCluster* multicluster = QmConfig::this_cluster->getMCluster();
  const string local_name = multicluster != nullptr ? multicluster->name() : string();
  if (multicluster != nullptr) multicluster->rel_ref(kLabel);
  std::vector<string> candidates;
  if (!cluster_words(clusters).empty()) {
    if (!candidate_clusters(clusters, candidates, *error) || !apply_cluster_metric(candidates, *error)) {
      return QM_SUBMIT_INVALID;
    }
    std::string requested;
    for (const std::string& word : cluster_words(clusters)) requested += (requested.empty() ? "" : " ") + word;
    job->requested_cluster = requested.c_str();
  } else {
    candidates.push_back(local_name);
  }
  if (local_name.length() > 0) {
    job->submitting_cluster = local_name;
    job->submitting_user = get_userid();
  }
  // A schedd on another machine parses the file again as its owner, from here.
  char cwd[4096];
  job->submit_directory = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
  job->command_file_name = executable_name != nullptr ? executable_name : file;

  SubmitAnswer answer;
  bool verified = false;
  for (const string& cluster : candidates) {
    if (cluster == local_name) {
      // Verified by this cluster's rules; another cluster verifies it by its own.
      if (!verified && qmparseV(job, nullptr, &error, 0) != 0) return QM_SUBMIT_INVALID;
      verified = true;
      if (prepare) prepare(job);
      if (!submit_here(job, attempts, *error, answer)) return QM_SUBMIT_NO_CONNECT;
    } else {
      if (prepare) prepare(job);
      answer = send_job_to_cluster(job, cluster);
      if (answer.result != QM_SUBMIT_OK) report_failure(answer, job, cluster.chars(), *error);
    }
    // The next cluster only when this one surely kept nothing.
    if (answer.result != QM_SUBMIT_NO_CONNECT) break;
  }
  if (answer.result != QM_SUBMIT_OK) return answer.result;
  schedd_host = answer.schedd_host;
  if (fill_job) {
    job->setNumber(answer.job_number);
    job->setScheddHost(answer.schedd_host);
  }
  return QM_SUBMIT_OK;
}

}  // namespace

SubmitAnswer send_job_to_cluster(Job* job, const string& cluster) {
  SubmitAnswer answer;
  for (const std::string& relay : local_outbound_schedds()) {
    answer = SubmitAnswer();
    one_exchange::run_on_stream_queue(new SubmitJobOutbound(job, answer, cluster), string(relay.c_str()),
                                      QmConfig::this_cluster->schedd_stream_port(), kLabel);
    // Only a relay that took no connection leaves the job unsent: the next one is tried.
    if (answer.result != QM_SUBMIT_NO_CONNECT || answer.relay_status != RELAY_DONE) return answer;
  }
  answer.result = QM_SUBMIT_NO_CONNECT;
  answer.relay_status = RELAY_NOT_REACHED;
  answer.relay_message = unreachable_relays_text(cluster);
  return answer;
}

SubmitAnswer send_job_to_schedd(Job* job, const char* host, int port) {
  SubmitAnswer answer;
  one_exchange::run_on_stream_queue(new SubmitJobOutbound(job, answer), string(host), port, kLabel);
  return answer;
}

SubmitAnswer send_job_to_local_schedd(Job* job, const char* path, const char* host) {
  SubmitAnswer answer;
  one_exchange::run_on_unix_stream_queue(new SubmitJobOutbound(job, answer), string(path), string(host), kLabel);
  return answer;
}

int request_schedd_list(const char* host, int port, Vector<string>& names) {
  names.clear();
  int answered = 0;
  one_exchange::run_on_stream_queue(new ScheddListOutbound(names, answered), string(host), port, kLabel);
  return answered;
}

namespace {

int submit_file(const char* file, JobManagement** job_management, Job** job, int attempts, QmError** error,
                int fill_job, const std::function<void(Job*)>& prepare) {
  if (job_management != nullptr) *job_management = nullptr;
  if (job != nullptr) *job = nullptr;
  QmError* local_error = nullptr;
  QmError*& messages = error != nullptr ? *error : local_error;
  ContextRef<Job> built(kLabel);
  string schedd_host;
  int rc = submit(file, attempts > 0 ? attempts : 1, messages, fill_job, built, schedd_host, prepare);
  delete local_error;
  if (built && job_management != nullptr) {
    JobManagement* context = new JobManagement;
    context->setScheddHost(schedd_host);
    if (job != nullptr) *job = built.get();
    context->adoptJob(built.release());
    *job_management = context;
  }
  return rc;
}

}  // namespace

int qm_submit_xtnd(const char* file, JobManagement** job_management, Job** job, const char* /*monitor_program*/,
                   const char* /*monitor_argument*/, int attempts, void* /*reserved*/, QmError** error,
                   int fill_job) {
  return submit_file(file, job_management, job, attempts, error, fill_job, nullptr);
}

int qm_submit_prepared(const char* file, JobManagement** job_management, QmError** error,
                       const std::function<void(Job*)>& prepare) {
  return submit_file(file, job_management, nullptr, 10, error, 1, prepare);
}

char* write_stdin() {
  // A closed standard input would hand its number to the file made here.
  if (fcntl(STDIN_FILENO, F_GETFD) < 0) return nullptr;
  const char* tmp = std::getenv("TMPDIR");
  std::string directory = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/qmsubmit.XXXXXX";
  if (mkdtemp(directory.data()) == nullptr) return nullptr;
  std::string path = directory + "/stdin.XXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) {
    rmdir(directory.c_str());
    return nullptr;
  }
  fchmod(fd, 0600);
  char buffer[65536];
  bool ok = true;
  for (;;) {
    ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    for (ssize_t written = 0; ok && written < got;) {
      ssize_t put = write(fd, buffer + written, static_cast<size_t>(got - written));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) ok = false;
      else written += put;
    }
    if (!ok) break;
  }
  if (close(fd) != 0) ok = false;
  if (!ok) {
    unlink(path.c_str());
    rmdir(directory.c_str());
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> hold(stdin_files_mutex);
    stdin_file = path;
  }
  return strdup(path.c_str());
}

int rm_temp_file(const char* path) {
  if (path == nullptr || *path == '\0') return -1;
  int rc = unlink(path) == 0 ? 0 : -1;
  std::string directory = path;
  size_t slash = directory.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    directory.resize(slash);
    if (rmdir(directory.c_str()) != 0) rc = -1;
  }
  {
    std::lock_guard<std::mutex> hold(stdin_files_mutex);
    if (stdin_file == path) stdin_file.clear();
  }
  return rc;
}
