// The starter table's two lookups, StarterTable::getEntry by step id and by starter process id,
// with 16, 256 and 1024 listed steps. Each lookup takes the table lock, walks the list and hands
// back one job reference, which the loop gives back (as every caller does). The steps are
// admitted through addEntry in a daemon object configured in this process; the key looked up goes
// round every listed step, so the mean covers the whole walk.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "StartdTableWorld.h"

namespace {

// Looks up the listed steps in turn (the first count of them) with the lookup, giving back the
// reference each lookup hands out.
template <typename Key, typename Lookup>
void look_up_each(benchmark::State& state, const std::vector<Key>& keys, Lookup lookup) {
  const size_t count = static_cast<size_t>(state.range(0));
  world().grow_to(static_cast<int>(count));
  if (world().table().count() != static_cast<int>(count)) {
    state.SkipWithError("the table did not admit every step");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    StartdStep* step = lookup(keys[i]);
    if (step == nullptr) {
      state.SkipWithError("a listed step was not found");
      return;
    }
    StepJobRef held(step, StepJobRef::ADOPT, "StartdTableBench");
    benchmark::DoNotOptimize(step);
    if (++i == count) i = 0;
  }
  state.counters["steps"] = static_cast<double>(count);
}

void BM_getEntry_by_id(benchmark::State& state) {
  look_up_each(state, world().ids(), [](const string& id) { return world().table().getEntry(id); });
}

void BM_getEntry_by_pid(benchmark::State& state) {
  look_up_each(state, world().pids(), [](int pid) { return world().table().getEntry(pid); });
}

// In this order: both lookups at each size before the table grows.
BENCHMARK(BM_getEntry_by_id)->ArgName("steps")->Arg(16);
BENCHMARK(BM_getEntry_by_pid)->ArgName("steps")->Arg(16);
BENCHMARK(BM_getEntry_by_id)->ArgName("steps")->Arg(256);
BENCHMARK(BM_getEntry_by_pid)->ArgName("steps")->Arg(256);
BENCHMARK(BM_getEntry_by_id)->ArgName("steps")->Arg(1024);
BENCHMARK(BM_getEntry_by_pid)->ArgName("steps")->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
