// One default negotiation pass (cm::do_negotiations) on a synthetic cluster, cold (every run
// class unscanned) and warm (the pass after it, nothing changed from outside), with the resident
// memory a queued step costs.
//
// The cluster is built through the real intake code: each machine (2 starters, one class of 2
// slots) by cmMachine::startdInfo on an in-memory start daemon record; the schedd ("localhost")
// by the real reset exchange with a sink thread on SCHEDD_STREAM_PORT, which answers 25 with an
// empty job list and every other order with 1; the idle steps as one-step jobs of 10 users in one
// class through cm::receive_steps and cm::process_received_steps from an in-memory record. Sizes:
// 1,000 machines x 10,000 steps, 100 x 1,000 and 5,000 x 50,000; workloads: every step fits every
// machine, and no step fits any machine (requirements false everywhere). Each case has machines
// and a class of its own; the machines of earlier cases leave the server path first.
//
// The central manager's stream listener serves on a free port. During each cold none-fit pass a
// client thread asks it, 100 ms after the pass began, for the jobs of one user (31, QmQueryJobs,
// as qmq -u does), and times the answer.
//
// Counters: cold_ms and warm_ms (wall time around cm::do_negotiations), cold_cpu_ms and
// warm_cpu_ms (the processor time of the pass's thread: on a loaded machine the wall time is
// mostly waiting for a processor), KiB_per_step ((peak RSS
// after the passes - RSS before the steps were loaded) / steps; the peak is reset through
// /proc/self/clear_refs before the steps are loaded), placed (steps made Pending by the two
// passes), query_ms (none-fit cases: from sending the query to its last job, -1 when it failed).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchMemory.h"
#include "ConfigTestSupport.h"
#include "MungeFixture.h"
#include "PeerJobs.h"
#include "TestSockets.h"
#include "cm/HoldandDefer.h"
#include "cm/cm.h"
#include "cm/cmCommands.h"
#include "qm/Cluster.h"
#include "qm/Element.h"
#include "qm/FileDesc.h"
#include "qm/ListenInfo.h"
#include "qm/MachineQueue.h"
#include "qm/MungeCredential.h"
#include "qm/NetSettings.h"
#include "qm/Printer.h"
#include "qm/Query.h"
#include "qm/Stream.h"
#include "qm/TransActionHeader.h"

namespace {

constexpr int kUsers = 10;
constexpr int kSendAllJobs = 25;

struct Case {
  const char* tag;  // the prefix of the case's machines and class
  int machines;
  int steps;
  bool fits;
};
const Case kCases[] = {
    {"a", 1000, 10000, true},
    {"b", 1000, 10000, false},
    {"c", 100, 1000, true},
    {"d", 100, 1000, false},
    {"e", 5000, 50000, true},
    {"f", 5000, 50000, false},
};
constexpr int kCaseCount = sizeof kCases / sizeof kCases[0];

std::string machine_name(const Case& c, int i) {
  char name[32];
  snprintf(name, sizeof name, "%sm%04d", c.tag, i);
  return name;
}
std::string class_name(const Case& c) { return std::string(c.tag) + "class"; }

// The schedd's side of every order on a loopback port: each record's header is read, the rest of
// it skipped; 25 is answered with an empty job list (the end element), every other code with 1.
class ScheddSink {
 public:
  explicit ScheddSink(int port) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listener_, 16) == 0;
    if (ok_) thread_ = std::thread([this] { accept_loop(); });
  }
  ~ScheddSink() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }

 private:
  void accept_loop() {
    while (!stopping_) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      serve(fd);
    }
  }
  static void serve(int fd) {
    QmStream stream(new FileDesc(fd));
    for (;;) {
      stream.decode();
      if (!stream.skiprecord()) return;
      TransActionHeader header;
      if (!header.route(stream)) return;
      if (header.code() == 0) continue;  // the end of a run of orders
      stream.encode();
      int ok;
      if (header.code() == kSendAllJobs) {
        Element* end = Element::allocate_int(1);
        ok = stream.route(end);
        end->deallocate();
      } else {
        int one = 1;
        ok = stream.route(one);
      }
      if (!ok || !stream.endofrecord(1)) return;
    }
  }

  int listener_ = -1;
  bool ok_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

using bench_memory::reset_peak_rss;
using bench_memory::rss_kib;

// The configuration (every case's machines with their class), munged, the sink and one daemon.
struct World {
  MungeFixture munge{4};
  ScratchDir dir;
  std::unique_ptr<qm_config_test::ConfigFiles> files;
  std::unique_ptr<ScheddSink> sink;
  std::unique_ptr<cm> central;
  cmMachine* schedd = nullptr;
  std::string error;

  World() {
    if (!munge.ok()) {
      error = munge.error();
      return;
    }
    const int port = test_sockets::free_ports(1)[0];
    std::string admin = "[machine localhost]\nschedd_host = true\n";
    for (const Case& c : kCases) {
      for (int i = 0; i < c.machines; ++i) {
        admin += "[machine " + machine_name(c, i) + "]\nclass = " + class_name(c) + " " + class_name(c) +
                 "\nmax_starters = 2\n";
      }
      admin += "[class " + class_name(c) + "]\n";
    }
    files = std::make_unique<qm_config_test::ConfigFiles>(
        "SCHEDD_STREAM_PORT = " + std::to_string(port) + "\nMUNGE_SOCKET = " + munge.socket() + "\nLOG = " +
            dir.path() + "\nMACHPRIO = 0 - (LoadAvg)\nSYSPRIO = 0 - QDate\n",
        admin);
    std::string why;
    if (!files->install(&why)) {
      error = why;
      return;
    }
    MungeCredential::set_socket(munge.socket().c_str());
    NetSettings::set_port(NetSettings::SCHEDD_STREAM_PORT, port);
    sink = std::make_unique<ScheddSink>(port);
    if (!sink->ok()) {
      error = "the schedd sink cannot listen";
      return;
    }
    central = std::make_unique<cm>();
    central->scheduler = new HoldandDefer;
    central->loadavg_increment = QmConfig::this_cluster->negotiator_loadavg_increment();
    central->rescan_queue_interval = QmConfig::this_cluster->negotiator_rescan_queue();
    central->set_queue_delays(3600, 3600, 3600);
    schedd = static_cast<cmMachine*>(Machine::get_machine("localhost"));
    {
      UpdateQueuesGuard queues("bench");
      MachineLockGuard lock(schedd, "bench");
      schedd->schedd_reset();
    }
    schedd->machineQueue(Machine::SCHEDD_QUEUE)->wait_idle(60000);
    if (!schedd->has_flag(cmMachine::SCHEDD_UP)) error = "the schedd did not come up";
  }
};

World* world = nullptr;

// The central manager's stream listener (its command table, as the daemon's initialize registers
// it) on a free port, which the queries of the library ask.
std::string start_listener() {
  const int port = test_sockets::free_ports(1)[0];
  NetSettings::set_port(NetSettings::CENTRAL_MANAGER_STREAM_PORT, port);
  register_central_manager_commands(world->central->commandTable());
  // Served for the rest of the process, which ends without taking the daemon down.
  auto* listener = new InetListenInfo(port, string(world->central->netprocessService()), SOCKET_STREAM);
  return world->central->startStreamConnectionThread(listener) == 0 ? "" : "the central manager cannot listen";
}

// A client that, once armed, waits 100 ms and asks the central manager for the jobs of one user
// as qmq -u does; the answer time is ready after the pass.
class DelayedQuery {
 public:
  DelayedQuery() : thread_([this] { run(); }) {}
  ~DelayedQuery() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  void arm() {
    std::lock_guard<std::mutex> hold(mutex_);
    armed_ = true;
    answered_ = false;
    changed_.notify_all();
  }
  // The time the answer took, in milliseconds; -1 when the query failed.
  double answer_ms() {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [this] { return answered_; });
    return answer_ms_;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      changed_.wait(hold, [this] { return armed_ || stopping_; });
      if (stopping_) return;
      armed_ = false;
      hold.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const double ms = ask();
      hold.lock();
      answer_ms_ = ms;
      answered_ = true;
      changed_.notify_all();
    }
  }
  static double ask() {
    auto start = std::chrono::steady_clock::now();
    QmQueryJobs query;
    char user[] = "user0";
    char* users[] = {user, nullptr};
    if (query.setRequest(QM_QUERY_USER, users, 0, 0) != 0) return -1;
    int count = 0, err = 0;
    for (Job* job = query.getObjs(QM_QUERY_CM, "localhost", &count, &err); job != nullptr; job = query.nextObj()) {
    }
    query.freeObjs();
    if (err != QM_QUERY_OK && err != QM_QUERY_NO_OBJECTS) return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false, answered_ = false, stopping_ = false;
  double answer_ms_ = -1;
  std::thread thread_;
};

DelayedQuery* delayed_query = nullptr;

// The case's machines, each reported by its start daemon once; answers when all are on the
// server path.
std::vector<cmMachine*> report_machines(const Case& c) {
  std::vector<cmMachine*> machines;
  for (int i = 0; i < c.machines; ++i) {
    const std::string name = machine_name(c, i);
    auto* machine = static_cast<cmMachine*>(Machine::get_machine(name.c_str()));
    {
      // As the daemon's configuration pass sets up every machine its configuration names.
      MachineLockGuard lock(machine, "bench");
      machine->init(string(name.c_str()));
    }
    ContextRef<Machine> report(new Machine(string(name.c_str())), "bench");
    report->set_startd_state(string("Idle"));
    report->set_startd_configtime(100);
    report->set_cpus(2);
    report->set_load_average(0.0);
    datum bytes{nullptr, 0};
    {
      QmStream out(&bytes, NetStream::ENCODE);
      Element* const element = report.get();
      out.route(element);
    }
    {
      QmStream in(&bytes, NetStream::DECODE);
      machine->startdInfo(in);
    }
    free(bytes.dptr);
    machines.push_back(machine);
  }
  for (int i = 0; i < 60000 && cmMachine::serverpath_updates_outstanding() != 0; ++i) usleep(1000);
  return machines;
}

// The case's steps: one-step jobs of the schedd, users round-robin, all Idle in the case's class.
int load_steps(const Case& c, int first_job) {
  std::ostringstream text;
  const std::string requirements = c.fits ? "" : peer_jobs::to_hex("(OpSys == \"NoSuchSystem\")");
  for (int i = 0; i < c.steps; ++i) {
    if (i != 0) text << ';';
    text << (first_job + i) << "@localhost 0:0:class=" << class_name(c);
    if (!requirements.empty()) text << ":requirements=" << requirements;
    text << " user=user" << (i % kUsers);
  }
  datum bytes{nullptr, 0};
  {
    QmStream out(&bytes, NetStream::ENCODE);
    peer_jobs::route_job_list(out, text.str(), "localhost");
  }
  Vector<cmJob*> list(0, 5);
  int received;
  {
    QmStream in(&bytes, NetStream::DECODE);
    received = world->central->receive_steps(in, &list, world->schedd);
  }
  free(bytes.dptr);
  if (!received) return 0;
  const int jobs = list.size();
  UpdateQueuesGuard queues("bench");
  world->central->process_received_steps(&list);
  list.clear();
  return jobs;
}

// The steps booked on the case's machines.
int booked(const std::vector<cmMachine*>& machines) {
  int placed = 0;
  for (cmMachine* machine : machines) placed += machine->steps_running.amount;
  return placed;
}

// The processor time of the calling thread, in milliseconds.
double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1000000.0;
}

struct PassTimes {
  double wall_ms = 0, cpu_ms = 0;
};

PassTimes timed_pass(DelayedQuery* query = nullptr) {
  const double cpu_start = thread_cpu_ms();
  auto start = std::chrono::steady_clock::now();
  if (query != nullptr) query->arm();
  world->central->do_negotiations();
  auto end = std::chrono::steady_clock::now();
  return {std::chrono::duration<double, std::milli>(end - start).count(), thread_cpu_ms() - cpu_start};
}

void leave_server_path(const std::vector<cmMachine*>& machines) {
  world->central->serverpath.p();
  for (cmMachine* machine : machines) {
    if (world->central->serverpath.do_dequeue(machine)) machine->clear_flag(cmMachine::ON_SERVERPATH);
  }
  world->central->serverpath.v();
}

void BM_NegotiationPass(benchmark::State& state) {
  if (world == nullptr || !world->error.empty()) {
    state.SkipWithError(world == nullptr ? "no world" : world->error.c_str());
    return;
  }
  static int next_job = 1;
  const Case& c = kCases[state.range(0)];
  PassTimes cold, warm;
  double kib = 0, query_ms = -1;
  int placed = 0;
  for (auto _ : state) {
    std::vector<cmMachine*> machines = report_machines(c);
    int on_path = 0;
    for (cmMachine* machine : machines) on_path += machine->has_flag(cmMachine::ON_SERVERPATH) ? 1 : 0;
    if (on_path != c.machines) {
      state.SkipWithError("not every machine reached the server path");
      return;
    }
    reset_peak_rss();
    const long before = rss_kib("VmRSS");
    const int jobs = load_steps(c, next_job);
    next_job += c.steps;
    if (jobs != c.steps) {
      state.SkipWithError("the steps were not received");
      return;
    }
    cold = timed_pass(c.fits ? nullptr : delayed_query);
    if (!c.fits) query_ms = delayed_query->answer_ms();
    world->schedd->machineQueue(Machine::SCHEDD_QUEUE)->wait_idle(600000);
    warm = timed_pass();
    world->schedd->machineQueue(Machine::SCHEDD_QUEUE)->wait_idle(600000);
    kib = static_cast<double>(rss_kib("VmHWM") - before) / c.steps;
    placed = booked(machines);
    state.SetIterationTime((cold.wall_ms + warm.wall_ms) / 1000.0);
    leave_server_path(machines);
  }
  state.counters["machines"] = c.machines;
  state.counters["steps"] = c.steps;
  state.counters["fits"] = c.fits ? 1 : 0;
  state.counters["cold_ms"] = cold.wall_ms;
  state.counters["warm_ms"] = warm.wall_ms;
  state.counters["cold_cpu_ms"] = cold.cpu_ms;
  state.counters["warm_cpu_ms"] = warm.cpu_ms;
  state.counters["KiB_per_step"] = kib;
  state.counters["placed"] = placed;
  if (!c.fits) state.counters["query_ms"] = query_ms;
}

BENCHMARK(BM_NegotiationPass)
    ->DenseRange(0, kCaseCount - 1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // QM_BENCH_LOG=<hex debug flags> writes the daemon's log to standard error.
  if (const char* flags = getenv("QM_BENCH_LOG")) {
    auto* printer = new Printer(new PrinterToStderr, static_cast<long long>(strtoull(flags, nullptr, 16)));
    printer->get_ref();
    Printer::setDefPrinter(printer);
  }
  World w;
  world = &w;
  if (w.error.empty()) w.error = start_listener();
  DelayedQuery query;
  delayed_query = &query;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  world = nullptr;
  // The daemon's threads and queues are not taken down one by one: the process ends here.
  fflush(nullptr);
  _exit(0);
}
