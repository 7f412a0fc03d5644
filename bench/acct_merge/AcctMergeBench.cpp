// qmacctmrg against the real schedd: a schedd history of N one-step jobs (one job's record
// written N times) merged over loopback into a new global file by one run of the tool.
//
// Counters: wall time of the run (ms), MB/s of history moved, and the tool's peak resident memory
// (VmHWM of /proc/<pid>/status, sampled every millisecond while it runs): the transfer streams,
// so the peak must not grow with the history.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchCluster.h"
#include "MungeFixture.h"
#include "qm/ContextRef.h"
#include "qm/HistoryFile.h"
#include "qm/Job.h"
#include "qm/Node.h"
#include "qm/Step.h"
#include "qm/Task.h"

namespace {

long peak_kib_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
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
    mkdir(dir.file("global").c_str(), 0755);
    if (!start(central_manager, QM_NEGOTIATOR_PROGRAM, "cm", {"NEGOTIATOR_STREAM_PORT", "COLLECTOR_STREAM_PORT"})) return;
    start(schedd, QM_SCHEDD_PROGRAM, "schedd", {"SCHEDD_STREAM_PORT"});
  }
  ~World() {
    if (schedd.running()) schedd.stop(SIGTERM, 15000);
    if (central_manager.running()) central_manager.stop(SIGTERM, 15000);
  }

  // The schedd's history: jobs copies of one finished one-step job's record. Its size.
  long long fill_history(int jobs) {
    ContextRef<Job> job(new Job, "AcctMergeBench");
    job->setNumber(1);
    job->setScheddHost(host.c_str());
    job->credential()->user_name = "root";
    Step* step = new Step;
    step->setNumber(0);
    step->state = Step::COMPLETED;
    Node* node = new Node;
    node->addTask(new Task);
    step->addNode(node);
    job->steps()->addStep(step);
    const std::string one = dir.file("one");
    if (HistoryFile::append(string(one.c_str()), job.get()) != 0) {
      error = "no record";
      return 0;
    }
    const std::string record = ScratchDir::read(one);
    std::string block;
    for (int i = 0; i < 100; ++i) block += record;
    int fd = ::open(dir.file("spool/history").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int i = 0; i < jobs / 100; ++i) {
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) error = "short write";
    }
    ::close(fd);
    return static_cast<long long>(record.size()) * (jobs / 100) * 100;
  }

  // One run of the tool: its output, with the peak resident memory in KiB.
  std::string merge(long* peak_kib) {
    TestProcess process;
    std::string why;
    if (process.start({QM_QMACCTMRG, "-h", host, "-d", dir.file("global")}, dir.file("merge.out"),
                      dir.file("merge.err"), why) != 0) {
      error = why;
      return "";
    }
    std::atomic<bool> ended{false};
    *peak_kib = 0;
    std::thread sampler([&] {
      while (!ended.load()) {
        long now = peak_kib_of(process.pid());
        if (now > *peak_kib) *peak_kib = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    process.wait(1800000);
    ended = true;
    sampler.join();
    return ScratchDir::read(dir.file("merge.out"));
  }
};

void BM_MergeHistory(benchmark::State& state) {
  const int jobs = static_cast<int>(state.range(0));
  World world;
  long long bytes = world.error.empty() ? world.fill_history(jobs) : 0;
  if (!world.error.empty()) {
    state.SkipWithError(world.error.c_str());
    return;
  }
  double seconds = 0;
  long peak_kib = 0;
  std::string report;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    report = world.merge(&peak_kib);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    state.SetIterationTime(seconds);
  }
  const std::string wanted = "(" + std::to_string(bytes) + " bytes)";
  if (report.find(wanted) == std::string::npos) {
    state.SkipWithError(("the history did not move whole: " + world.error + report.substr(0, 400)).c_str());
    return;
  }
  state.counters["MB_per_s"] = static_cast<double>(bytes) / 1e6 / seconds;
  state.counters["history_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["tool_peak_rss_KiB"] = static_cast<double>(peak_kib);
}

BENCHMARK(BM_MergeHistory)
    ->ArgNames({"jobs"})
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
