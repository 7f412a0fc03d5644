// The transaction layer's test client: queues transactions to the test daemon through a
// MachineQueue and prints what comes back.
//
// Output (standard output), one line each:
//   "answer <v+1> <user> <administrator>"   an echo answer
//   "answer <n>"                            the answer of the other codes
//   "attempt failed value <v> rc <rc> at <ms>"   a failed attempt (ms since the start)
//   "counts c0 c1 c2 c3 c4 c5"              the destination machine's counts at the end
//   "dequeued <n> freed <n>"                how many transactions left the queue and were freed
// Exit status 0 when every transaction went through, 1 when one did not, 2 for bad options, 3
// when the queue did not finish in time. Without munged (for TCP and UDP) it prints one line
// naming the socket and exits 1.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "NetTestCodes.h"
#include "TestProgram.h"
#include "qm/FileDesc.h"
#include "qm/MungeCredential.h"
#include "qm/NetSettings.h"

namespace {

long long start_ms = 0;

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Report {
  std::atomic<int> succeeded{0};
  std::atomic<int> dequeued{0};
  std::atomic<int> freed{0};
  std::atomic<int> failed_attempts{0};
};

// Besides the common ones, a UDP port or Unix datagram socket may name the daemon.
struct Options : TestClientOptions {
  std::string host = "localhost";
  int udp_port = 0;
  std::string unix_dgram_path;
  int code = kEchoCode;
  int value = 1;
  int count = 1;
  std::string text;
  std::string sender;
  std::vector<int> reinit;
  int wait_ms = 30000;
};

class ClientTransaction : public OutboundTransAction {
 public:
  ClientTransaction(const Options& options, SocketType type, int value, Report& report)
      : OutboundTransAction(options.code, type), options_(options), value_(value), report_(report) {}
  ~ClientTransaction() override { report_.freed++; }

  void do_command() override {
    stream->encode();
    int sent;
    if (code == kMachineKnownCode) {
      string name = options_.text.c_str();
      sent = stream->route(name);
    } else {
      sent = stream->route(value_);
    }
    sent = sent && stream->endofrecord(1);
    if (!sent || socket_type == SOCKET_DGRAM) {
      status = sent;
      if (sent) report_.succeeded++;
      return;
    }
    stream->decode();
    status = stream->skiprecord() ? read_answer() : 0;
    if (status) report_.succeeded++;
  }

  int reInit(int rc) override {
    int attempt = report_.failed_attempts++;
    std::printf("attempt failed value %d rc %d at %lld\n", value_, rc, now_ms() - start_ms);
    std::fflush(stdout);
    if (attempt >= static_cast<int>(options_.reinit.size())) return 0;
    return options_.reinit[attempt];
  }

  void dequeued() override {
    report_.dequeued++;
    OutboundTransAction::dequeued();
  }

 private:
  int read_answer() {
    int number = 0;
    if (!stream->route(number)) return 0;
    if (code != kEchoCode) {
      std::printf("answer %d\n", number);
      std::fflush(stdout);
      return 1;
    }
    string user;
    int admin = 0;
    if (!stream->route(user) || !stream->route(admin)) return 0;
    std::printf("answer %d %s %d\n", number, user.chars(), admin);
    std::fflush(stdout);
    return 1;
  }

  const Options& options_;
  int value_;
  Report& report_;
};

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--munge-socket PATH] (--port N | --udp-port N | --unix PATH | --unix-dgram PATH)\n"
               "          [--host H] [--code C] [--value V] [--count K] [--text S] [--as-user NAME]\n"
               "          [--sender NAME] [--reinit 1,1,0] [--wait-ms N] [--io-timeout S]\n",
               program);
  return 2;
}

std::vector<int> split_numbers(const char* text) {
  std::vector<int> numbers;
  std::string word;
  for (const char* p = text;; ++p) {
    if (*p == ',' || *p == '\0') {
      if (!word.empty()) numbers.push_back(std::atoi(word.c_str()));
      word.clear();
      if (*p == '\0') break;
    } else {
      word += *p;
    }
  }
  return numbers;
}

int parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (i + 1 >= argc) return usage(argv[0]);
    const char* value = argv[++i];
    if (o.take(option, value))
      continue;
    else if (option == "--host")
      o.host = value;
    else if (option == "--udp-port")
      o.udp_port = std::atoi(value);
    else if (option == "--unix-dgram")
      o.unix_dgram_path = value;
    else if (option == "--code")
      o.code = std::atoi(value);
    else if (option == "--value")
      o.value = std::atoi(value);
    else if (option == "--count")
      o.count = std::atoi(value);
    else if (option == "--text")
      o.text = value;
    else if (option == "--sender")
      o.sender = value;
    else if (option == "--reinit")
      o.reinit = split_numbers(value);
    else if (option == "--wait-ms")
      o.wait_ms = std::atoi(value);
    else if (option == "--io-timeout")
      FileDesc::set_io_timeout(std::atoi(value));
    else
      return usage(argv[0]);
  }
  int targets = (o.port > 0) + (o.udp_port > 0) + !o.unix_path.empty() + !o.unix_dgram_path.empty();
  return targets == 1 ? 0 : usage(argv[0]);
}

MachineQueue* make_queue(const Options& o) {
  if (o.port > 0) return new MachineStreamQueue(o.host.c_str(), o.port);
  if (o.udp_port > 0) return new MachineDgramQueue(o.host.c_str(), o.udp_port);
  if (!o.unix_path.empty()) return new MachineStreamQueue(o.unix_path.c_str());
  return new MachineDgramQueue(o.unix_dgram_path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  start_ms = now_ms();
  StderrLog stderr_log("qm_net_test_client");
  Options o;
  if (int rc = parse(argc, argv, o)) return rc;
  NetSettings::set_process_kind(SENDER_COMMAND);
  if (o.become_user("qm_net_test_client") != 0) return 2;
  if (!o.sender.empty()) set_local_host_name(o.sender.c_str());
  int networked = o.port > 0 || o.udp_port > 0;
  string error;
  if (networked && MungeCredential::check_available(error) != 0) {
    std::fprintf(stderr, "%s\n", error.chars());
    return 1;
  }
  Machine* destination = Machine::get_machine(networked ? o.host.c_str() : local_host_name().chars());
  MachineQueue* queue = make_queue(o);
  SocketType type = (o.port > 0 || !o.unix_path.empty()) ? SOCKET_STREAM : SOCKET_DGRAM;
  Report report;
  for (int k = 0; k < o.count; ++k) queue->enQueue(new ClientTransaction(o, type, o.value + k, report), destination);
  if (!queue->wait_idle(o.wait_ms)) {
    std::printf("queue still busy after %d ms\n", o.wait_ms);
    std::fflush(stdout);
    std::_Exit(3);
  }
  TransActionCounter* c = destination->getTransActionCounter();
  std::printf("counts %d %d %d %d %d %d\n", c->getData(0), c->getData(1), c->getData(2), c->getData(3), c->getData(4),
              c->getData(5));
  std::printf("dequeued %d freed %d\n", report.dequeued.load(), report.freed.load());
  std::fflush(stdout);
  queue->rel_ref(nullptr);
  destination->rel_ref("qm_net_test_client");
  return report.succeeded.load() == o.count ? 0 : 1;
}
