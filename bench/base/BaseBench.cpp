// Speed of the base facility: log calls whose category is off, enabled lines into a log file, and
// appends to growable arrays with the usual (0, 5) growth.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

#include "qm/Log.h"
#include "qm/Printer.h"
#include "qm/String.h"
#include "util/SimpleVector.h"

namespace {

// A call whose category no printer enables: one atomic load, nothing formatted, no lock.
void BM_DprintfxDisabled(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    dprintfx(D_FULLDEBUG, 0, "step %s has %d machines\n", "node1.7.0", ++i);
  }
}
BENCHMARK(BM_DprintfxDisabled)->Iterations(10000000);

// A D_ALWAYS line with header into a log file: format, lock, one write(2).
void BM_DprintfxToLogFile(benchmark::State& state) {
  char directory[] = "/tmp/qmill-bench-XXXXXX";
  if (mkdtemp(directory) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  std::string file = std::string(directory) + "/Log";
  QmPrinter* printer = new QmPrinter;
  printer->get_ref();
  if (printer->initialize(1, new DaemonLog(file.c_str(), "D_ALWAYS", 0, 1)) != 0) {
    state.SkipWithError("cannot open the log");
    return;
  }
  Printer::setDefPrinter(printer);
  int i = 0;
  for (auto _ : state) {
    dprintfx(D_ALWAYS, 0, "step %s has %d machines\n", "node1.7.0", ++i);
  }
  Printer::setDefPrinter(nullptr);
  printer->rel_ref();
  unlink(file.c_str());
  rmdir(directory);
}
BENCHMARK(BM_DprintfxToLogFile)->Iterations(1000000);

constexpr int kAppends = 100000;

void BM_SimpleVectorPointerAppends(benchmark::State& state) {
  for (auto _ : state) {
    SimpleVector<void*> vector(0, 5);
    for (int i = 0; i < kAppends; ++i) vector.insert(&vector);
    benchmark::DoNotOptimize(vector.size());
  }
  state.SetItemsProcessed(state.iterations() * kAppends);
}
BENCHMARK(BM_SimpleVectorPointerAppends)->Unit(benchmark::kMillisecond);

void BM_SimpleVectorStringAppends(benchmark::State& state) {
  const string text = "node1.cluster.example.7.0";  // longer than the inline texts
  for (auto _ : state) {
    SimpleVector<string> vector(0, 5);
    for (int i = 0; i < kAppends; ++i) vector.insert(text);
    benchmark::DoNotOptimize(vector.size());
  }
  state.SetItemsProcessed(state.iterations() * kAppends);
}
BENCHMARK(BM_SimpleVectorStringAppends)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
