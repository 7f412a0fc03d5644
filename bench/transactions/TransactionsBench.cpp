// Transactions per second through the whole layer: 1, 8 and 50 concurrent clients (one machine
// queue, hence one connection, each) of 1,000 echo transactions against the test daemon on
// loopback, over TCP with a MUNGE credential per transaction and over the Unix socket; and the
// cost of one credential encode plus decode. The daemon and munged run as processes of their own.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "MungeFixture.h"
#include "qm/Machine.h"
#include "qm/MachineQueue.h"
#include "qm/MachineTable.h"
#include "qm/MungeCredential.h"
#include "qm/Stream.h"
#include "qm/Thread.h"
#include "qm/TransAction.h"
#include "qm/TransActionHeader.h"

namespace {

constexpr int kEchoCode = 200;  // the test daemon's echo
// A run with 50 clients therefore puts 50,000 echoes through the daemon.
constexpr int kTransactionsPerClient = 1000;

// Starts munged and the test daemon and learns the daemon's TCP port. A failure is not thrown but
// left as text in error, so the benchmarks must test that for empty before they use the port or
// the socket path. Members are destroyed in reverse order, so daemon has to stay declared after
// munge and dir, whose socket and files it uses.
struct Harness {
  MungeFixture munge{8};
  ScratchDir dir;
  TestProcess daemon;
  int port = 0;
  std::string unix_path;
  std::string error;

  Harness() {
    if (!munge.ok()) {
      error = munge.error();
      return;
    }
    MungeCredential::set_socket(munge.socket().c_str());
    unix_path = dir.file("bench.sock");
    std::string ready = dir.file("ready");
    std::string why;
    if (daemon.start({QM_NET_TEST_DAEMON, "--munge-socket", munge.socket(), "--ready", ready, "--unix", unix_path,
                      "--quiet", "--io-timeout", "60"},
                     dir.file("daemon.out"), dir.file("daemon.log"), why) != 0) {
      error = why;
      return;
    }
    // The daemon announces itself through the ready file as pairs of a key and a value, and only
    // the key "tcp" matters here. Port 0 means not announced yet. With 2000 rounds of 10 ms the
    // wait ends after about 20 seconds, and a port still at 0 is then reported with the daemon's
    // log.
    for (int i = 0; i < 2000 && port == 0; ++i) {
      std::istringstream lines(ScratchDir::read(ready));
      std::string key, value;
      while (lines >> key >> value) {
        if (key == "tcp") port = std::stoi(value);
      }
      struct timespec nap = {0, 10 * 1000 * 1000};
      nanosleep(&nap, nullptr);
    }
    if (port == 0) error = "the test daemon did not start: " + ScratchDir::read(dir.file("daemon.log"));
  }
  // The body runs before the members are destroyed, so the daemon is stopped while munged and the
  // scratch directory still exist.
  ~Harness() { daemon.stop(SIGTERM, 20000); }
};

// The benchmarks are registered before main runs and take no argument for the harness, so they
// reach it through this pointer. It is null except while main's harness is alive.
Harness* harness = nullptr;

// One echo: it sends a number and accepts the answer only if it is that number plus one. The
// counter is held by reference, so it must outlive every queued transaction; run_clients ensures
// this by waiting for its queues before it returns.
class BenchEcho : public OutboundTransAction {
 public:
  BenchEcho(int value, std::atomic<int>& answered)
      : OutboundTransAction(kEchoCode, SOCKET_STREAM), value_(value), answered_(answered) {}
  // Many clients in one process: the exchange runs without the control lock.
  void set_thread_control() override { Thread::loseControl(); }
  // The order of the routes is the wire format: one int out, then an int, a string and an int
  // back. Adding or moving one here without the same change in the daemon breaks the exchange.
  void do_command() override {
    int value = value_;
    stream->encode();
    if (!stream->route(value) || !stream->endofrecord(1)) {
      status = 0;
      return;
    }
    stream->decode();
    int next = 0, admin = 0;
    string user;
    // The chain stops at the first failure, so next is compared only after the whole answer has
    // been read. For value 7 the answer must carry 8.
    status = stream->skiprecord() && stream->route(next) && stream->route(user) && stream->route(admin) &&
             next == value_ + 1;
    // The count is atomic because exchanges of different clients can finish at the same time.
    if (status) answered_++;
  }
  int reInit(int) override { return 0; }

 private:
  int value_;
  std::atomic<int>& answered_;
};

void run_clients(benchmark::State& state, bool tcp) {
  if (harness == nullptr || !harness->error.empty()) {
    state.SkipWithError(harness == nullptr ? "no harness" : harness->error.c_str());
    return;
  }
  int clients = static_cast<int>(state.range(0));
  Machine* destination = Machine::get_machine(tcp ? "localhost" : local_host_name().chars());
  std::atomic<int> answered{0};
  // Queues are made and released inside the timed loop, so the result includes setting up and
  // closing each client's connection.
  for (auto _ : state) {
    std::vector<MachineQueue*> queues;
    for (int c = 0; c < clients; ++c) {
      queues.push_back(tcp ? static_cast<MachineQueue*>(new MachineStreamQueue("localhost", harness->port))
                           : static_cast<MachineQueue*>(new MachineStreamQueue(harness->unix_path.c_str())));
    }
    // Transaction i goes to every queue before i + 1 goes to any, so all the clients are loaded
    // together instead of one after another.
    for (int i = 0; i < kTransactionsPerClient; ++i) {
      for (MachineQueue* q : queues) q->enQueue(new BenchEcho(i, answered), destination);
    }
    // The queue must be idle before its reference is given up, and all of them before answered is
    // compared below.
    for (MachineQueue* q : queues) {
      q->wait_idle(600000);
      q->rel_ref(nullptr);
    }
  }
  // The first factor is widened so that the whole product is computed in long long. Eight clients
  // and one iteration give 8,000, and a single lost or wrong echo makes the run an error instead
  // of a flattering rate.
  long long wanted = static_cast<long long>(clients) * kTransactionsPerClient * state.iterations();
  if (answered.load() != wanted) state.SkipWithError("not every echo was answered");
  state.SetItemsProcessed(wanted);
  destination->rel_ref("bench");
}

void BM_EchoTcpMunge(benchmark::State& state) { run_clients(state, true); }
void BM_EchoUnixSocket(benchmark::State& state) { run_clients(state, false); }

// One iteration is already thousands of transactions. Real time is used because the benchmark's
// own thread mostly waits, which its CPU time would not show.
BENCHMARK(BM_EchoTcpMunge)->Arg(1)->Arg(8)->Arg(50)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EchoUnixSocket)->Arg(1)->Arg(8)->Arg(50)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CredentialEncodeDecode(benchmark::State& state) {
  if (harness == nullptr || !harness->error.empty()) {
    state.SkipWithError("no munged");
    return;
  }
  TransActionHeader header;
  header.route_flag = compose_route_flag(SENDER_COMMAND, 0, kEchoCode);
  header.sender = local_host_name();
  int failures = 0;
  for (auto _ : state) {
    header.issue_time++;
    string credential, error;
    MungeCredential::Decoded decoded;
    // MUNGE refuses a credential decoded a second time as replayed, so each pass must encode a new
    // one. If the encode fails the decode is skipped, and the pass counts as one failure.
    if (MungeCredential::encode(header.signed_fields(), 0, credential, error) != 0 ||
        MungeCredential::decode(credential, decoded, error) != 0) {
      ++failures;
    }
  }
  if (failures > 0) state.SkipWithError("a credential failed");
}
BENCHMARK(BM_CredentialEncodeDecode)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Built after the benchmark options are parsed and kept on the stack until the end, so its
  // destructor stops the daemon on a normal return.
  Harness h;
  harness = &h;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  harness = nullptr;
  return 0;
}
