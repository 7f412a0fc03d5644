// The user proxy through the schedd's client, as root for nobody: one -p run of a 40-line job
// command file (both runs of the proxy included), and -r, -w and a -rw copy of a 256 MiB file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "ProxyWorld.h"
#include "UserProxyClient.h"

namespace {

// 268,435,456 bytes.
constexpr size_t kBigFile = 256u << 20;

// Made at the first call and never deleted. Each benchmark tests for root before calling this, so
// a run without root builds no world at all.
ProxyWorld& world() {
  static ProxyWorld* made = new ProxyWorld;
  return *made;
}

// The comment lines are numbered 0 to 34, so no two are alike. The queue statement has to come
// after the other keywords, since it is what ends a step's description.
std::string forty_lines() {
  std::string text = "#!/bin/sh\n# @ job_name = bench\n# @ output = out.$(jobid).$(stepid)\n# @ error = err.$(stepid)\n";
  for (int i = 0; i < 35; ++i) text += "# @ comment = line " + std::to_string(i) + "\n";
  return text + "# @ queue\n/bin/true\n";
}

void BM_ParseFortyLines(benchmark::State& state) {
  if (geteuid() != 0) return state.SkipWithError("needs root");
  UserProxyClient client = world().client();
  // The request, with its command text, is built once outside the loop, so only the parse is
  // timed.
  UserProxyClient::ParseRequest request{forty_lines(), "/home/far", 1, "qmh01", 1, "bench.cmd"};
  for (auto _ : state) {
    // A new empty reference in each pass makes the test for a job below speak of this parse and
    // not of an earlier one.
    ContextRef<Job> job("bench");
    UserProxyClient::Result result = client.parseJobCommandFile(world().owner(), request, job);
    if (result.exit_code != 0 || !job) return state.SkipWithError("the parse failed");
  }
}
// Real time covers the wait for the proxy, which the CPU time of this process would leave out.
BENCHMARK(BM_ParseFortyLines)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// Built by the first caller, then shared by the read, write and copy benchmarks and kept until the
// process ends. It is handed out by reference to avoid another 256 MiB copy.
const std::string& big_bytes() {
  static std::string* bytes = new std::string(kBigFile, 'q');
  return *bytes;
}

void BM_Read256MiB(benchmark::State& state) {
  if (geteuid() != 0) return state.SkipWithError("needs root");
  // The source file is prepared before the loop and stays out of the timing.
  std::string path = world().owned("big.read", big_bytes());
  UserProxyClient client = world().client();
  for (auto _ : state) {
    // The buffer starts empty in every pass, so its growth is part of the time and the size test
    // cannot be met by bytes of an earlier pass. Only the length is compared, not the content.
    std::string got;
    UserProxyClient::Result result = client.readFile(world().owner(), path, got);
    if (result.exit_code != 0 || got.size() != kBigFile) return state.SkipWithError("the read failed");
  }
  // Three iterations come to 805,306,368 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBigFile));
}
BENCHMARK(BM_Read256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Write256MiB(benchmark::State& state) {
  if (geteuid() != 0) return state.SkipWithError("needs root");
  UserProxyClient client = world().client();
  for (auto _ : state) {
    // Every pass writes to the same name, so the iterations do not pile up separate 256 MiB files.
    UserProxyClient::Result result = client.writeFile(world().owner(), world().work("big.written"), big_bytes());
    if (result.exit_code != 0) return state.SkipWithError("the write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBigFile));
}
BENCHMARK(BM_Write256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Copy256MiB(benchmark::State& state) {
  if (geteuid() != 0) return state.SkipWithError("needs root");
  std::string path = world().owned("big.source", big_bytes());
  UserProxyClient client = world().client();
  for (auto _ : state) {
    // Sources and targets are parallel lists, here of one entry each. The bytes are counted once
    // per copy, although each is both read and written.
    UserProxyClient::Result result = client.copyFiles(world().owner(), {path}, {world().work("big.copy")});
    if (result.exit_code != 0) return state.SkipWithError("the copy failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBigFile));
}
BENCHMARK(BM_Copy256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
