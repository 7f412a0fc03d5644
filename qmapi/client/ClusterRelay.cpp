// The commands' side of the multicluster (qm/ClusterRelay.h).
#include "qm/ClusterRelay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "qm/ApiProcess.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/FileDesc.h"
#include "qm/Identity.h"
#include "qm/Log.h"
#include "qm/MCluster.h"
#include "qm/Process.h"
#include "qm/QmError.h"
#include "qm/Stream.h"
#include "qm/Thread.h"
#include "qm/UserDatabase.h"

extern char** environ;

namespace {

std::unique_ptr<QmError>& pending() {
  static std::unique_ptr<QmError> messages;
  return messages;
}

// The configured multicluster record (a reference for the caller), or null.
QmMCluster* configured_multicluster() {
  QmCluster* cluster = ApiProcess::config() != nullptr ? QmConfig::this_cluster : nullptr;
  return cluster != nullptr ? cluster->getMCluster() : nullptr;
}

std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char buffer[2048];
  vsnprintf(buffer, sizeof buffer, format, ap);
  va_end(ap);
  return buffer;
}

// A step id as qmq -s takes it: host.job.step made of host-name characters, never an option.
bool plain_step_id(const std::string& id) {
  if (id.empty() || id[0] == '-' || id[0] == '.') return false;
  for (char c : id) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

// A child whose standard output (and, for the analysis, standard error) the caller reads: run as
// the planned user when one is prepared, in the caller's environment without QM_CLUSTER_LIST (a
// child asks its own cluster).
class ReadChild : public Process {
 public:
  ReadChild() {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      if (std::strncmp(*entry, "QM_CLUSTER_LIST=", 16) != 0) environment_.push_back(*entry);
    }
    environment_.push_back(nullptr);
  }
  int prepare_user(const UserEntry& user) {
    switch_user_ = 1;
    return prepare_process_identity(user.name.c_str(), user.uid, user.gid, identity_);
  }
  int initialize() override { return switch_user_ && apply_process_identity(identity_) != IDENTITY_SWITCHED ? 1 : 0; }
  int execIt() override { return execve(path(), arguments(), environment_.data()); }

 private:
  std::vector<char*> environment_;
  IdentityPlan identity_;
  int switch_user_ = 0;
};

// Starts the program with its words, its standard output (and standard error when both) on a
// pipe, and reads at most most bytes of it until its end or the deadline; the child is waited
// for (killed at the deadline). 1 with the text and the wait status, 0 with why not.
int run_and_read(ReadChild& child, ArgList& words, bool both, size_t most, int seconds, std::string& text,
                 int& status, std::string& why) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    why = std::string("no pipe: ") + std::strerror(errno);
    return 0;
  }
  const int fds[3] = {-1, ends[1], both ? ends[1] : 2};
  int started = child.spawnv(nullptr, 3, fds, words[0], words.argv());
  close(ends[1]);
  if (started < 0) {
    why = std::string("it could not be started: ") + std::strerror(errno);
    close(ends[0]);
    return 0;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool timed_out = false;
  {
    BlockingSection reading;
    char buffer[4096];
    for (;;) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) {
        timed_out = true;
        break;
      }
      struct pollfd ready = {ends[0], POLLIN, 0};
      int polled = poll(&ready, 1, left);
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) continue;
      ssize_t got = read(ends[0], buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      if (text.size() < most) text.append(buffer, std::min(static_cast<size_t>(got), most - text.size()));
    }
  }
  close(ends[0]);
  int left = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
  if (child.waitOrKill(timed_out ? 0 : std::max(left, 0)) != 1) {
    why = "it did not end within " + std::to_string(seconds) + " seconds and was killed";
    return 0;
  }
  status = child.getStatus();
  return 1;
}

}  // namespace

std::vector<std::string> cluster_words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text + " ") {
    if (c == ' ' || c == '\t' || c == '\n') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return words;
}

ClusterChoice choose_cluster(const std::string& text) {
  ClusterChoice choice;
  std::vector<std::string> words = cluster_words(text);
  if (words.empty()) return choice;
  const char* program = dprintf_command();
  QmMCluster* multicluster = configured_multicluster();
  choice.kind = ClusterChoice::REFUSED;
  if (multicluster == nullptr) {
    choice.set = 15;
    choice.number = 137;
    choice.why = formatted("%s: No multicluster environment found.\n", program);
    return choice;
  }
  choice.set = kClusterMessageSet;
  if (words.size() > 1) {
    choice.number = 1;
    choice.why = formatted("%s: The request is for one cluster; QM_CLUSTER_LIST names %zu: \"%s\".\n", program,
                           words.size(), text.c_str());
  } else if (multicluster->isLocal(string(words[0].c_str()))) {
    choice.kind = ClusterChoice::LOCAL;
    choice.cluster = words[0].c_str();
  } else if (multicluster->find(string(words[0].c_str())) != nullptr) {
    choice.kind = ClusterChoice::REMOTE;
    choice.cluster = words[0].c_str();
  } else {
    choice.number = 2;
    choice.why = formatted("%s: The cluster \"%s\" is not a cluster of the multicluster of cluster %s.\n", program,
                           words[0].c_str(), multicluster->name().chars());
  }
  multicluster->rel_ref("choose_cluster");
  return choice;
}

ClusterChoice chosen_cluster() {
  const char* value = std::getenv("QM_CLUSTER_LIST");
  return choose_cluster(value != nullptr ? value : "");
}

QmError& pending_cluster_messages() {
  std::unique_ptr<QmError>& messages = pending();
  if (!messages) messages = std::make_unique<QmError>();
  return *messages;
}

void add_pending_message(int set, int number, const std::string& text) {
  pending_cluster_messages().add(QmError::ERROR, set, number, "%s", text.c_str());
}

void print_pending_cluster_messages(int flags) {
  std::unique_ptr<QmError>& messages = pending();
  if (!messages) return;
  std::unique_ptr<QmError> printed = std::move(messages);
  printed->explain(static_cast<DebugMask>(flags) | D_NOHEADER);
}

int write_relay_prefix(QmStream& stream, int code, const string& cluster) {
  string name = cluster;
  return stream.route(code) && stream.route(name);
}

int read_relay_status(QmStream& stream, int& status, string& message) {
  return stream.skiprecord() && stream.route(status) && stream.route(message);
}

std::string relay_message(int status, const string& message, const string& cluster) {
  const char* program = dprintf_command();
  if (message.length() > 0) return formatted("%s: %s\n", program, message.chars());
  return formatted("%s: The relay answered %d for the request to cluster %s.\n", program, status, cluster.chars());
}

int relayed_move_wait_seconds() {
  return 4 * (FileDesc::connect_timeout() + FileDesc::io_timeout()) + 7 + 60;
}

std::vector<std::string> local_outbound_schedds() {
  std::vector<std::string> hosts;
  QmMCluster* multicluster = configured_multicluster();
  if (multicluster == nullptr) return hosts;
  const Vector<string>& outbound = multicluster->usage().outbound_schedds;
  for (int i = 0; i < outbound.size(); ++i) hosts.emplace_back(outbound[i].chars());
  multicluster->rel_ref("local_outbound_schedds");
  return hosts;
}

string unreachable_relays_text(const string& cluster) {
  return formatted("No outbound schedd of this cluster could be reached: the request for cluster %s was not sent.",
                   cluster.chars())
      .c_str();
}

int run_step_analysis(const std::vector<std::string>& step_ids, const std::string& user_name, std::string& text,
                      std::string& why) {
  if (step_ids.empty()) {
    why = "no step was named";
    return 0;
  }
  for (const std::string& id : step_ids) {
    if (!plain_step_id(id)) {
      why = "\"" + id + "\" is not a job step";
      return 0;
    }
  }
  char* bin = param("BIN");
  std::string program = bin != nullptr ? std::string(bin) + "/qmq" : std::string();
  std::free(bin);
  if (program.empty() || program[0] != '/') {
    why = "BIN names no absolute directory of qmq";
    return 0;
  }
  ReadChild child;
  if (!user_name.empty()) {
    UserEntry user = user_entry_named(user_name);
    if (!user.found || child.prepare_user(user) != 0) {
      why = "the user " + user_name + " cannot be taken on";
      return 0;
    }
  }
  ArgList words;
  words.append(program.c_str());
  words.append("-s");
  for (const std::string& id : step_ids) words.append(id.c_str());
  int status = 0;
  constexpr size_t kMostText = 1 << 20;
  if (!run_and_read(child, words, true, kMostText, FileDesc::io_timeout(), text, status, why)) {
    why = program + ": " + why;
    return 0;
  }
  return 1;
}

int run_cluster_metric(const std::string& exit_program, const std::vector<std::string>& candidates, std::string& chosen,
                       std::string& why) {
  ArgList words;
  if (words.make(exit_program.c_str()) != 0 || words[0][0] != '/') {
    why = "\"" + exit_program + "\" is not an absolute path";
    return 0;
  }
  for (const std::string& candidate : candidates) words.append(candidate.c_str());
  ReadChild child;
  std::string text;
  int status = 0;
  constexpr int kMetricSeconds = 30;
  if (!run_and_read(child, words, false, 4096, kMetricSeconds, text, status, why)) return 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    why = WIFEXITED(status) ? "it exited with " + std::to_string(WEXITSTATUS(status))
                            : "it ended by signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return 0;
  }
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.erase(0, 1);
  for (const std::string& candidate : candidates) {
    if (candidate == line) {
      chosen = line;
      return 1;
    }
  }
  why = "it answered \"" + line + "\", which is none of the candidates";
  return 0;
}
