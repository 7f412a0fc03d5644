// One usage sweep of the starter table, StarterTable::calc_job_usage over every listed step, on
// fixture /proc trees of 500, 2,000, 10,000 and 30,000 processes with 1, 16, 64 and 256 listed
// steps, and one sweep of this machine's real /proc with 16 listed steps. Every step's starter
// (pid 100000 + n) has 4 descendants in the fixture (starter, keeper, job, and the job's two
// children); the other processes hang below pid 1. A sweep walks the whole tree once, takes the
// starter table lock once per process entry and measures each found starter's tree.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "ProcFixture.h"
#include "ScratchDir.h"
#include "StartdTableWorld.h"

namespace {

constexpr int kMostTrees = 256;

// The fixture tree of that many processes (built once per size): the trees of up to 256 starters,
// as many as fit, then filler processes.
struct FixtureTree {
  ScratchDir dir;
  int trees = 0;
};

FixtureTree& fixture(int processes) {
  static std::map<int, std::unique_ptr<FixtureTree>> made;
  std::unique_ptr<FixtureTree>& tree = made[processes];
  if (tree) return *tree;
  tree = std::make_unique<FixtureTree>();
  const std::string root = tree->dir.path();
  tree->trees = std::min(kMostTrees, processes / 5);
  int written = 0;
  auto put = [&](int pid, int ppid, int utime) {
    FixtureProcess p;
    p.pid = pid;
    p.ppid = ppid;
    p.utime = utime;
    p.cutime = utime / 2;
    write_fixture_process(root, p);
    ++written;
  };
  for (int n = 1; n <= tree->trees; ++n) {
    int starter = 100000 + n;
    int keeper = 200000 + 4 * n;
    put(starter, 1, 3);
    put(keeper, starter, 5);
    put(keeper + 1, keeper, 700);
    put(keeper + 2, keeper + 1, 40);
    put(keeper + 3, keeper + 1, 40);
  }
  for (int pid = 1; written < processes; ++pid) put(pid, pid == 1 ? 0 : 1, pid % 97);
  return *tree;
}

// The listed steps take dispatch usages, so that each measured step records its usage.
void list_steps(int steps) {
  world().grow_to(steps);
  UiListCursor cursor = nullptr;
  while (StartdStep* step = world().table().stepList.next(cursor)) {
    if (step->dispatchUsage == nullptr) step->holdDispatchUsage("StartdUsageBench", "/nonexistent");
  }
}

void sweep(benchmark::State& state, const std::string& root, int steps) {
  list_steps(steps);
  if (world().table().count() != steps) {
    state.SkipWithError("the table did not admit every step");
    return;
  }
  world().table().processTable.set_root(root);
  for (auto _ : state) {
    if (world().table().calc_job_usage(0, "") != 0) {
      state.SkipWithError("the walk failed");
      return;
    }
  }
  state.counters["processes"] = world().table().processTable.numProcs;
  state.counters["steps"] = steps;
}

void BM_calc_job_usage_fixture(benchmark::State& state) {
  int processes = static_cast<int>(state.range(0));
  int steps = static_cast<int>(state.range(1));
  FixtureTree& tree = fixture(processes);
  if (tree.trees < steps) {
    state.SkipWithError("fewer processes than the steps' trees need");
    return;
  }
  sweep(state, tree.dir.path(), steps);
}

void BM_calc_job_usage_real_proc(benchmark::State& state) {
  sweep(state, "/proc", static_cast<int>(state.range(0)));
}

// The table only grows, so the cases run from the fewest steps to the most.
void fixture_cases(benchmark::internal::Benchmark* bench, int steps) {
  bench->ArgNames({"processes", "steps"})->Unit(benchmark::kMillisecond);
  for (int processes : {500, 2000, 10000, 30000}) bench->Args({processes, steps});
}

BENCHMARK(BM_calc_job_usage_fixture)->Apply([](benchmark::internal::Benchmark* b) { fixture_cases(b, 1); });
BENCHMARK(BM_calc_job_usage_fixture)->Apply([](benchmark::internal::Benchmark* b) { fixture_cases(b, 16); });
BENCHMARK(BM_calc_job_usage_real_proc)->ArgName("steps")->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_calc_job_usage_fixture)->Apply([](benchmark::internal::Benchmark* b) { fixture_cases(b, 64); });
BENCHMARK(BM_calc_job_usage_fixture)->Apply([](benchmark::internal::Benchmark* b) { fixture_cases(b, 256); });

}  // namespace

BENCHMARK_MAIN();
