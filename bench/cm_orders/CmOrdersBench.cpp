// Job start orders through the machine queues: 10,000 orders to the schedd stand-in (the order
// peer, answering 1) on loopback, all to one destination and spread over ten, with a MUNGE
// credential per order; and the mean time from enQueue to the step's Starting state change.
//
// The ten destinations are ten loopback addresses (127.0.0.1 to 127.0.0.10), each a machine of
// its own with its own schedd queue and connection; the peer and munged run as processes of
// their own.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ConfigTestSupport.h"
#include "MungeFixture.h"
#include "TestSockets.h"
#include "NegotiatorCmd.h"
#include "cm.h"
#include "qm/MachineQueue.h"
#include "qm/MungeCredential.h"
#include "qm/NetSettings.h"
#include "qm/Node.h"
#include "qm/Task.h"

namespace {

constexpr int kOrders = 10000;

struct Harness {
  MungeFixture munge{8};
  ScratchDir dir;
  std::unique_ptr<qm_config_test::ConfigFiles> files;
  std::unique_ptr<cm> central;
  TestProcess peer;
  std::string error;

  Harness() {
    if (!munge.ok()) {
      error = munge.error();
      return;
    }
    int port = test_sockets::free_ports(1)[0];
    files = std::make_unique<qm_config_test::ConfigFiles>(
        "SCHEDD_STREAM_PORT = " + std::to_string(port) + "\nMUNGE_SOCKET = " + munge.socket() + "\nLOG = " +
            dir.path() + "\n",
        "");
    std::string why;
    if (!files->install(&why)) {
      error = why;
      return;
    }
    central = std::make_unique<cm>();
    MungeCredential::set_socket(munge.socket().c_str());
    NetSettings::set_port(NetSettings::SCHEDD_STREAM_PORT, port);
    setenv("QMILL_CONFIG", files->config_file().c_str(), 1);
    setenv("QM_ORDER_PEER_ROLE", "schedd", 1);
    unsetenv("QM_ORDER_PEER_RECORD");
    if (peer.start({QM_ORDER_PEER, "-f"}, dir.file("peer.out"), dir.file("peer.err"), why) != 0) {
      error = why;
      return;
    }
    for (int i = 0; i < 3000 && !test_sockets::tcp_port_taken(port); ++i) {
      struct timespec nap = {0, 10 * 1000 * 1000};
      nanosleep(&nap, nullptr);
    }
    if (!test_sockets::tcp_port_taken(port)) error = "the order peer did not start: " + ScratchDir::read(dir.file("peer.err"));
  }
  ~Harness() { peer.stop(SIGTERM, 20000); }
};

Harness* harness = nullptr;

// The time from enQueue to the state change, summed over the orders that made the step Starting.
std::atomic<long long> started_ns{0};
std::atomic<int> started{0};

class TimedJobStart : public JobStartCommand {
 public:
  explicit TimedJobStart(cmStep* step) : JobStartCommand(step) {}
  void enqueued(MachineQueue* owner) override {
    queued_at_ = std::chrono::steady_clock::now();
    JobStartCommand::enqueued(owner);
  }
  void do_command() override {
    JobStartCommand::do_command();
    if (step_->state != Step::STARTING) return;
    started_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - queued_at_)
                      .count();
    ++started;
  }

 private:
  std::chrono::steady_clock::time_point queued_at_;
};

// A Pending step of one node and one task, as a placed step is.
cmStep* pending_step(int number) {
  cmStep* step = new cmStep();
  step->get_ref("bench");
  step->setNumber(number);
  Node* node = new Node;
  node->max_instances = 1;
  Task* task = new Task;
  task->num_tasks = 1;
  node->addTask(task);
  step->addNode(node);
  step->state = Step::PENDING;
  return step;
}

void BM_JobStartOrders(benchmark::State& state) {
  if (harness == nullptr || !harness->error.empty()) {
    state.SkipWithError(harness == nullptr ? "no harness" : harness->error.c_str());
    return;
  }
  int destinations = static_cast<int>(state.range(0));
  std::vector<Machine*> machines;
  for (int d = 0; d < destinations; ++d) {
    std::string address = "127.0.0." + std::to_string(d + 1);
    machines.push_back(Machine::get_machine(address.c_str()));
  }
  started_ns = 0;
  started = 0;
  long long orders = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<cmStep*> steps;
    for (int i = 0; i < kOrders; ++i) steps.push_back(pending_step(i));
    state.ResumeTiming();
    for (int i = 0; i < kOrders; ++i) {
      Machine* machine = machines[i % destinations];
      machine->machineQueue(Machine::SCHEDD_QUEUE)->enQueue(new TimedJobStart(steps[i]), machine);
    }
    for (Machine* machine : machines) machine->machineQueue(Machine::SCHEDD_QUEUE)->wait_idle(600000);
    state.PauseTiming();
    for (cmStep* step : steps) step->rel_ref("bench");
    state.ResumeTiming();
    orders += kOrders;
  }
  if (started.load() != orders) state.SkipWithError("not every order made its step Starting");
  state.SetItemsProcessed(orders);
  state.counters["enqueue_to_starting_us"] = started > 0 ? started_ns.load() / 1000.0 / started.load() : 0.0;
  for (Machine* machine : machines) machine->rel_ref(nullptr);
}

BENCHMARK(BM_JobStartOrders)->Arg(1)->Arg(10)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Harness h;
  harness = &h;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  harness = nullptr;
  return 0;
}
