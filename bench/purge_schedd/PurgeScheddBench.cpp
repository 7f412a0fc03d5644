// qmpurgeschedd against the real central manager: a schedd of one machine with N idle steps and
// no start daemon (jobs of 1,000 queue lines each, submitted with qmsubmit), the schedd killed,
// fenced in the administration file and the central manager reconfigured; then one run of the
// tool, which finds every step without a machine and reports each removed (8).
//
// Counters: wall time of the run (ms), steps per second, and the tool's peak thread count (the
// Threads line of /proc/<pid>/status, sampled every millisecond while it runs).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchCluster.h"
#include "MungeFixture.h"
#include "TextCount.h"
#include "Waiting.h"

namespace {

constexpr int kStepsPerJob = 1000;

int threads_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

// munged, the configuration (root the administrator), the central manager and the schedd.
struct World : bench_cluster::BenchCluster {
  TestProcess central_manager, schedd;
  std::string host = bench_cluster::host_name();

  World() : BenchCluster({{"SPOOL", "spool"}, {"SCHEDD_LOG", "log/SchedLog"}}) {
    if (!error.empty()) return;
    std::ofstream(dir.file("Qmill_config"), std::ios::app) << "QMILL_ADMIN = root\n";
    if (!start(central_manager, QM_NEGOTIATOR_PROGRAM, "cm", {"NEGOTIATOR_STREAM_PORT", "COLLECTOR_STREAM_PORT"})) return;
    start(schedd, QM_SCHEDD_PROGRAM, "schedd", {"SCHEDD_STREAM_PORT"});
  }
  ~World() {
    if (schedd.running()) schedd.stop(SIGTERM, 15000);
    if (central_manager.running()) central_manager.stop(SIGTERM, 15000);
  }

  // Runs the program to its end: its standard output, empty (error set) when it failed.
  std::string run(const std::vector<std::string>& argv, const std::string& name, int* peak_threads = nullptr) {
    TestProcess process;
    std::string why;
    if (process.start(argv, dir.file(name + ".out"), dir.file(name + ".err"), why) != 0) {
      error = why;
      return "";
    }
    std::atomic<bool> ended{false};
    std::thread sampler;
    if (peak_threads != nullptr) {
      *peak_threads = 0;
      sampler = std::thread([&] {
        while (!ended.load()) {
          int now = threads_of(process.pid());
          if (now > *peak_threads) *peak_threads = now;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
    int status = process.wait(1800000);
    ended = true;
    if (sampler.joinable()) sampler.join();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      error = name + " ended with status " + std::to_string(status) + ": " + ScratchDir::read(dir.file(name + ".err"));
      return "";
    }
    return ScratchDir::read(dir.file(name + ".out"));
  }

  // The schedd killed, fenced in the administration file, and the central manager reconfigured.
  bool fence() {
    schedd.stop(SIGKILL, 15000);
    std::ofstream(dir.file("Qmill_admin"), std::ios::app) << "\n[machine " << host << "]\nschedd_fenced = true\n";
    const std::string log = dir.file("log/NegotiatorLog");
    const int readings = count_of(ScratchDir::read(log), "in force.");
    central_manager.signal(SIGHUP);
    if (eventually([&] { return count_of(ScratchDir::read(log), "in force.") > readings; }, std::chrono::seconds(60))) {
      return true;
    }
    error = "the central manager read no new configuration";
    return false;
  }
};

void BM_PurgeIdleSteps(benchmark::State& state) {
  const int steps = static_cast<int>(state.range(0));
  World world;
  if (!world.error.empty() || !world.submit_idle(steps, kStepsPerJob, QM_QMSUBMIT, QM_QMQ, std::chrono::seconds(600)) || !world.fence()) {
    state.SkipWithError(world.error.c_str());
    return;
  }
  double seconds = 0;
  int peak_threads = 0;
  std::string report;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    report = world.run({QM_QMPURGESCHEDD, "-h", world.host}, "purge", &peak_threads);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    state.SetIterationTime(seconds);
  }
  const std::string head = "The following " + std::to_string(steps) + " job steps, which were scheduled from ";
  if (report.find(head) == std::string::npos) {
    state.SkipWithError(("the tool did not purge every step: " + world.error + report.substr(0, 400)).c_str());
    return;
  }
  state.counters["steps_per_s"] = steps / seconds;
  state.counters["peak_threads"] = peak_threads;
}

BENCHMARK(BM_PurgeIdleSteps)
    ->ArgNames({"steps"})
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
