// Job submissions to a running schedd: 1,000 and 10,000 one-step jobs through the library's
// submission exchange (200), one after another over one connection and from 16 clients at once
// (a connection each), with the central manager up and taking every new job (7).
//
// Counters: submissions per second (wall clock from the first request to the last answer),
// spool bytes per job (the spool's two files after the run, divided by the jobs) and the schedd's
// peak resident memory (VmHWM of /proc/<pid>/status, KiB). Each case starts its own munged,
// central manager and schedd in a scratch directory, so every case begins with an empty spool.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "BenchCluster.h"
#include "MungeFixture.h"
#include "SubmitExchange.h"
#include "TestSockets.h"
#include "Waiting.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/MachineQueue.h"
#include "qm/MungeCredential.h"
#include "qm/NetSettings.h"

namespace {

// munged, the configuration, the central manager and the schedd, all serving.
struct World : bench_cluster::BenchCluster {
  TestProcess central_manager, schedd;

  World() : BenchCluster({{"SPOOL", "spool"}, {"SCHEDD_LOG", "log/SchedLog"}}) {
    if (!error.empty()) return;
    if (!start(central_manager, QM_NEGOTIATOR_PROGRAM, "cm", {"NEGOTIATOR_STREAM_PORT", "COLLECTOR_STREAM_PORT"})) return;
    start(schedd, QM_SCHEDD_PROGRAM, "schedd", {"SCHEDD_STREAM_PORT"});
  }

  ~World() {
    if (schedd.running()) schedd.stop(SIGTERM, 15000);
    if (central_manager.running()) central_manager.stop(SIGTERM, 15000);
  }

  int port() { return BenchCluster::port("SCHEDD_STREAM_PORT"); }

  long long spool_bytes() const {
    long long bytes = 0;
    for (const char* suffix : {".dir", ".pag"}) {
      struct stat st;
      if (stat(dir.file(std::string("spool/job_queue") + suffix).c_str(), &st) == 0) bytes += st.st_size;
    }
    return bytes;
  }

  long long schedd_peak_rss_kib() const {
    std::ifstream status("/proc/" + std::to_string(schedd.pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
    }
    return -1;
  }
};

// Sends the jobs from the clients (a stream queue each, sharing the jobs out) and waits for every
// answer: the number of jobs accepted.
int submit_all(int port, int jobs, int clients) {
  std::atomic<int> accepted{0};
  submit_exchange::SubmitOptions options;
  options.credential_user = "root";
  options.credential_uid = 0;
  Machine* destination = Machine::get_machine("localhost");
  std::vector<MachineQueue*> queues;
  for (int c = 0; c < clients; ++c) {
    MachineQueue* queue = new MachineStreamQueue("localhost", port);
    queues.push_back(queue);
    int share = jobs / clients + (c < jobs % clients ? 1 : 0);
    for (int i = 0; i < share; ++i) {
      queue->enQueue(new submit_exchange::SubmitRequest(options,
                                                        [&](const submit_exchange::SubmitOutcome& outcome) {
                                                          if (outcome.rc == 0) accepted++;
                                                        }),
                     destination);
    }
  }
  for (MachineQueue* queue : queues) {
    queue->wait_idle(600000);
    queue->rel_ref(nullptr);
  }
  destination->rel_ref("submit_all");
  return accepted.load();
}

void BM_ScheddSubmit(benchmark::State& state) {
  const int jobs = static_cast<int>(state.range(0));
  const int clients = static_cast<int>(state.range(1));
  World world;
  if (!world.error.empty()) {
    state.SkipWithError(world.error.c_str());
    return;
  }
  MungeCredential::set_socket(world.munge.socket().c_str());
  NetSettings::set_process_kind(SENDER_COMMAND);
  int accepted = 0;
  double seconds = 0;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    accepted = submit_all(world.port(), jobs, clients);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    state.SetIterationTime(seconds);
  }
  if (accepted != jobs) {
    state.SkipWithError(("only " + std::to_string(accepted) + " of the jobs were accepted").c_str());
    return;
  }
  state.counters["submissions_per_s"] = accepted / seconds;
  state.counters["spool_bytes_per_job"] = static_cast<double>(world.spool_bytes()) / accepted;
  state.counters["schedd_peak_rss_KiB"] = static_cast<double>(world.schedd_peak_rss_kib());
}

BENCHMARK(BM_ScheddSubmit)
    ->ArgNames({"jobs", "clients"})
    ->Args({1000, 1})
    ->Args({1000, 16})
    ->Args({10000, 1})
    ->Args({10000, 16})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
