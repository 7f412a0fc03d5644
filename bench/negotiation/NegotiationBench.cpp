// One default negotiation pass (cm::do_negotiations) on a synthetic cluster, cold (every run
// class unscanned) and warm (the pass after it, nothing changed from outside), with the resident
// memory a queued step costs.
//
// The cluster is built through the real intake code (cm/core/tests/SyntheticCluster.h): each
// machine (2 starters, one class of 2 slots) by cmMachine::startdInfo on an in-memory start daemon
// record; the schedd ("localhost") by the real reset exchange with a sink thread on
// SCHEDD_STREAM_PORT, which answers 25 with an empty job list and every other order with 1; the
// idle steps as one-step jobs of 10 users in one class through cm::receive_steps and
// cm::process_received_steps from an in-memory record, 250 jobs per record. Sizes: 1,000 machines x
// 10,000 steps, 100 x 1,000 and 5,000 x 50,000; workloads: every step fits every machine, and no
// step fits any machine (requirements false everywhere). Each case has machines and a class of its
// own; the machines of earlier cases leave the server path first.
//
// The central manager's stream listener serves on a free port. During each cold none-fit pass a
// client thread asks it, 100 ms after the pass began, for the jobs of one user (31, QmQueryJobs,
// as qmq -u does), and times the answer.
//
// Counters: cold_ms and warm_ms (wall time around cm::do_negotiations), cold_cpu_ms and
// warm_cpu_ms (the processor time of the pass's thread: on a loaded machine the wall time is
// mostly waiting for a processor), KiB_per_step ((peak RSS after the passes - RSS before the
// steps were loaded) / steps; the peak is reset through /proc/self/clear_refs before the steps are
// loaded), placed (steps made Pending by the two passes), query_ms (none-fit cases: from sending
// the query to its last job, -1 when it failed). heap_KiB_queued and free_KiB_queued: the growth
// per step, while the steps are taken in, of the heap the allocator has handed out (with its
// block headers) and of the free memory it keeps in its heap (mallinfo2), which together with the
// pages touched for the first time make up the resident growth of KiB_queued.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchHostLookups.h"
#include "BenchMain.h"
#include "BenchMemory.h"
#include "PeerJobs.h"
#include "SyntheticCluster.h"
#include "TestSockets.h"
#include "cm.h"
#include "cmCommands.h"
#include "qm/ListenInfo.h"
#include "qm/MachineQueue.h"
#include "qm/NetSettings.h"
#include "qm/Query.h"

namespace {

constexpr int kUsers = 10;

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

using bench_memory::heap_kib;
using bench_memory::reset_peak_rss;
using bench_memory::rss_kib;

// The configuration: every case's machines with their class.
struct World : synthetic_cluster::SyntheticCluster {
  World() : SyntheticCluster("MACHPRIO = 0 - (LoadAvg)\nSYSPRIO = 0 - QDate\n", machines_and_classes()) {}

  static std::string machines_and_classes() {
    std::string admin;
    for (const Case& c : kCases) {
      for (int i = 0; i < c.machines; ++i) {
        admin += "[machine " + machine_name(c, i) + "]\nclass = " + class_name(c) + " " + class_name(c) +
                 "\nmax_starters = 2\n";
      }
      admin += "[class " + class_name(c) + "]\n";
    }
    return admin;
  }
};

World* world = nullptr;

// The case's machines, each reported by its start daemon once; answers when all are on the
// server path.
std::vector<cmMachine*> report_machines(const Case& c) {
  std::vector<std::string> names;
  for (int i = 0; i < c.machines; ++i) names.push_back(machine_name(c, i));
  return world->report_machines(names, 2);
}

// The jobs of one job list: the schedd's copies of a list's jobs and their encoded form exist only
// while the list is received, so small lists keep them out of the memory measured per step.
constexpr int kJobsPerList = 250;

// The case's steps: one-step jobs of the schedd, users round-robin, all Idle in the case's class.
int load_steps(const Case& c, int first_job) {
  const std::string requirements = c.fits ? "" : peer_jobs::to_hex("(OpSys == \"NoSuchSystem\")");
  int received = 0;
  for (int first = 0; first < c.steps; first += kJobsPerList) {
    std::ostringstream text;
    for (int i = first; i < c.steps && i < first + kJobsPerList; ++i) {
      if (i != first) text << ';';
      text << (first_job + i) << "@localhost 0:0:class=" << class_name(c);
      if (!requirements.empty()) text << ":requirements=" << requirements;
      text << " user=user" << (i % kUsers);
    }
    received += world->load_steps(text.str());
  }
  return received;
}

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

void BM_NegotiationPass(benchmark::State& state) {
  if (world == nullptr || !world->error.empty()) {
    state.SkipWithError(world == nullptr ? "no world" : world->error.c_str());
    return;
  }
  static int next_job = 1;
  const Case& c = kCases[state.range(0)];
  PassTimes cold, warm;
  double kib = 0, queued_kib = 0, query_ms = -1, heap_queued_kib = 0, free_queued_kib = 0;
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
    const bench_memory::HeapKiB heap_before = heap_kib();
    const int jobs = load_steps(c, next_job);
    next_job += c.steps;
    if (jobs != c.steps) {
      state.SkipWithError("the steps were not received");
      return;
    }
    queued_kib = static_cast<double>(rss_kib("VmHWM") - before) / c.steps;
    const bench_memory::HeapKiB heap_queued = heap_kib();
    heap_queued_kib = (heap_queued.in_use - heap_before.in_use) / c.steps;
    free_queued_kib = (heap_queued.free_kept - heap_before.free_kept) / c.steps;
    cold = timed_pass(c.fits ? nullptr : delayed_query);
    if (!c.fits) query_ms = delayed_query->answer_ms();
    world->schedd->machineQueue(Machine::SCHEDD_QUEUE)->wait_idle(600000);
    warm = timed_pass();
    world->schedd->machineQueue(Machine::SCHEDD_QUEUE)->wait_idle(600000);
    kib = static_cast<double>(rss_kib("VmHWM") - before) / c.steps;
    placed = booked(machines);
    state.SetIterationTime((cold.wall_ms + warm.wall_ms) / 1000.0);
    world->leave_server_path(machines);
  }
  state.counters["machines"] = c.machines;
  state.counters["steps"] = c.steps;
  state.counters["fits"] = c.fits ? 1 : 0;
  state.counters["cold_ms"] = cold.wall_ms;
  state.counters["warm_ms"] = warm.wall_ms;
  state.counters["cold_cpu_ms"] = cold.cpu_ms;
  state.counters["warm_cpu_ms"] = warm.cpu_ms;
  state.counters["KiB_per_step"] = kib;
  state.counters["KiB_queued"] = queued_kib;
  state.counters["heap_KiB_queued"] = heap_queued_kib;
  state.counters["free_KiB_queued"] = free_queued_kib;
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
  // The world's 12,200 machine names exist nowhere: looked up in /etc/hosts alone, they cost
  // microseconds instead of a name server's answer each.
  const std::string lookups = bench_host_lookups::local_host_lookups_only();
  if (!lookups.empty()) fprintf(stderr, "host names are looked up as configured (%s)\n", lookups.c_str());
  return bench_main::run_with_world(argc, argv, world, [](World& made) {
    if (made.error.empty()) made.error = start_listener();
    // Lives until the process ends, as the world does.
    delayed_query = new DelayedQuery;
  });
}
