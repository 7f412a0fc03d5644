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

#include "MungeFixture.h"
#include "TestSockets.h"
#include "Waiting.h"

namespace {

std::string host_name() {
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  return host;
}

// munged, the configuration and the central manager, serving.
struct World {
  MungeFixture munge{8};
  ScratchDir dir;
  std::map<std::string, std::string> keywords;
  TestProcess central_manager;
  std::string error;

  World() {
    if (!munge.ok()) {
      error = munge.error();
      return;
    }
    const char* names[] = {"NEGOTIATOR_STREAM_PORT", "COLLECTOR_STREAM_PORT", "MASTER_STREAM_PORT",
                           "MASTER_DGRAM_PORT",      "STARTD_STREAM_PORT",    "STARTD_DGRAM_PORT",
                           "SCHEDD_STREAM_PORT"};
    std::vector<int> ports = test_sockets::free_ports(7);
    for (int i = 0; i < 7; ++i) keywords[names[i]] = std::to_string(ports[i]);
    mkdir(dir.file("log").c_str(), 0755);
    mkdir(dir.file("comm").c_str(), 0755);
    keywords["MUNGE_SOCKET"] = munge.socket();
    keywords["CENTRAL_MANAGER_LIST"] = host_name();
    keywords["LOG"] = dir.file("log");
    keywords["COMM"] = dir.file("comm");
    keywords["NEGOTIATOR_LOG"] = dir.file("log/NegotiatorLog");
    keywords["IO_TIMEOUT"] = "60";
    std::string text = "ADMIN_FILE = " + dir.write("Qmill_admin", "") + "\n";
    for (const auto& entry : keywords) text += entry.first + " = " + entry.second + "\n";
    setenv("QMILL_CONFIG", dir.write("Qmill_config", text).c_str(), 1);
    std::string why;
    if (central_manager.start({QM_NEGOTIATOR_PROGRAM, "-f", "-c", dir.file("comm")}, dir.file("cm.out"),
                              dir.file("cm.err"), why) != 0) {
      error = why;
      return;
    }
    int wanted = std::stoi(keywords["NEGOTIATOR_STREAM_PORT"]);
    if (!eventually([&] { return central_manager.wait(0) != -1 || test_sockets::connects_tcp(wanted); }) ||
        !central_manager.running()) {
      error = "the central manager does not serve: " + ScratchDir::read(dir.file("cm.err"));
    }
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
  const std::vector<std::string> hold = {host_name() + ".999999.0"};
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
