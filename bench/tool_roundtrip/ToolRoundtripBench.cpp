// qmhold runs against a running central manager: a hold of a step that does not exist, 200 runs
// one after another and 200 from 16 callers at once (each run a process of its own: start-up,
// configuration, one transaction, exit).
//
// Counters: milliseconds per run and runs per second (wall clock), and the share of a run spent
// reading the configuration: the runs of "qmhold -o x" (which end after the configuration is read)
// less the runs of "qmhold" alone (which end before it), over the full runs.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "BenchCluster.h"
#include "MungeFixture.h"
#include "TestSockets.h"
#include "Waiting.h"

namespace {

// munged, the configuration and the central manager, serving.
struct World : bench_cluster::BenchCluster {
  TestProcess central_manager;

  World() {
    if (!error.empty()) return;
    start(central_manager, QM_NEGOTIATOR_PROGRAM, "cm", {"NEGOTIATOR_STREAM_PORT"});
  }
  ~World() {
    if (central_manager.running()) central_manager.stop(SIGTERM, 15000);
  }

  // One run of qmhold with the arguments: true when it ended with the status (-1: any exit).
  bool run(const std::vector<std::string>& arguments, int status, int caller) {
    std::vector<std::string> argv = {QM_QMHOLD};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    TestProcess process;
    std::string why, name = "run" + std::to_string(caller);
    if (process.start(argv, dir.file(name + ".out"), dir.file(name + ".err"), why) != 0) return false;
    int ended = process.wait(60000);
    return WIFEXITED(ended) && (status == -1 || WEXITSTATUS(ended) == status);
  }

  // Seconds for the runs, shared out over the callers.
  double timed(const std::vector<std::string>& arguments, int status, int runs, int callers, int& failed) {
    std::atomic<int> bad{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
      int share = runs / callers + (c < runs % callers ? 1 : 0);
      threads.emplace_back([&, c, share] {
        for (int i = 0; i < share; ++i) {
          if (!run(arguments, status, c)) bad++;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    failed = bad.load();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

void BM_QmholdRoundtrip(benchmark::State& state) {
  const int runs = 200, callers = static_cast<int>(state.range(0));
  World world;
  if (!world.error.empty()) {
    state.SkipWithError(world.error.c_str());
    return;
  }
  // A step that does not exist: the central manager answers (the tool may report it not sent),
  // nothing changes.
  const std::vector<std::string> hold = {bench_cluster::host_name() + ".999999.0"};
  double seconds = 0, configuration = 0;
  int failed = 0, other_failed = 0;
  for (auto _ : state) {
    seconds = world.timed(hold, -1, runs, callers, failed);
    double bare = world.timed({}, 1, runs, callers, other_failed);
    double configured = world.timed({"-o", "x"}, 1, runs, callers, other_failed);
    configuration = (configured - bare) / seconds;
  }
  if (failed != 0) state.SkipWithError("some runs did not end");
  state.counters["ms_per_run"] = seconds * 1000.0 / runs;
  state.counters["runs_per_s"] = runs / seconds;
  state.counters["config_share"] = configuration;
}

BENCHMARK(BM_QmholdRoundtrip)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
