// The gang scheduler's time-slice searches on machines of 64 CPUs with 4 MPLs, slices 0 to 2 of
// every machine holding 60 CPUs and slice 3 free, so that every search looks at all four.
//
// Slot search: schedule_gang_slot for a step of two node requirements of 50 machines each (8
// tasks per machine) over 1,000 and 5,000 machines on serverpath, the 100 candidates first or
// last in server order. Blocking: schedule_gang_slot_blocking for 4,096 tasks with blocking
// factor 4 over 500 candidates.
//
// Counters: us_per_search, ns_per_machine (per machine of serverpath examined, or per candidate
// visit for blocking).
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "BenchNullOutput.h"
#include "ConfigTestSupport.h"
#include "Gang.h"
#include "SchedStructs.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/Node.h"
#include "qm/StepVars.h"
#include "qm/Task.h"

namespace {

constexpr int kMachines = 5000;
constexpr int kCpus = 64;
constexpr int kMpls = 4;

struct World {
  World() : files("", "") {
    std::string problem;
    if (!files.install(&problem)) {
      fprintf(stderr, "configuration: %s\n", problem.c_str());
      return;
    }
    central = std::make_unique<cm>();
    gang = new Gang;
    central->scheduler = gang;
    occupant = new cmStep;
    occupant->get_ref(nullptr);
    for (int i = 0; i < kMachines; ++i) {
      char name[32];
      snprintf(name, sizeof name, "gq%05d", i);
      cmMachine* m = new cmMachine;
      m->get_ref(nullptr);
      m->init(string(name));
      m->set_cpus(kCpus);
      m->max_starters = kCpus;
      m->max_mpl_cnt = kMpls;
      for (int slice = 0; slice < kMpls - 1; ++slice) {
        for (int cpu = 0; cpu < 60; ++cpu) m->consumeGangMatrixSlot(cpu, slice, occupant);
      }
      m->consumeGangMatrixSlot(0, kMpls - 1, nullptr);
      machines.push_back(m);
    }
    gang->NumberOfBits = ((kMachines + 31) / 32 + 1) * 32;
  }
  // serverpath holds the first n machines.
  void servers(int n) {
    if (serving == n) return;
    central->serverpath.do_clear();
    for (int i = 0; i < n; ++i) central->serverpath.enqueue(machines[static_cast<size_t>(i)], nullptr);
    serving = n;
  }

  qm_config_test::ConfigFiles files;
  std::unique_ptr<cm> central;
  Gang* gang = nullptr;
  cmStep* occupant = nullptr;
  std::vector<cmMachine*> machines;
  int serving = -1;
};

World* world = nullptr;

using QuietOutput = bench_output::NullOutput;

// Wall time per unit (units per iteration) in the scale given (1e6: microseconds).
void per_unit(benchmark::State& state, const char* name, double units, double scale) {
  state.counters[name] = benchmark::Counter(static_cast<double>(state.iterations()) * units / scale,
                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

cmStep* make_step(const std::vector<std::pair<int, int>>& reqs) {  // (machines, tasks per machine)
  cmStep* step = new cmStep;
  step->get_ref(nullptr);
  step->state = Step::IDLE;
  for (const auto& [count, tasks] : reqs) {
    Node* node = new Node;
    Task* task = new Task;
    task->num_tasks = tasks;
    node->addTask(task);
    node->min_instances = count;
    node->max_instances = count;
    step->addNode(node);
  }
  return step;
}

// args: machines on serverpath, candidates last in server order (0/1).
void BM_SlotSearch(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool last = state.range(1) != 0;
  QuietOutput quiet;
  world->servers(n);
  cmStep* step = make_step({{50, 8}, {50, 8}});
  Accumulator acc(2);
  const int first = last ? n - 100 : 0;
  for (int f = 0; f < 2; ++f) {
    for (int i = first; i < first + 100; ++i) {
      Machine_Allocation* a = new Machine_Allocation;
      a->machine = world->machines[static_cast<size_t>(i)];
      a->max_tasks = 0;
      acc.run_list[f].insert_last(a);
    }
  }
  BitVector select(world->gang->NumberOfBits, 0);
  for (int i = 0; i < n; ++i) select += world->machines[static_cast<size_t>(i)]->index;
  int rc = 0;
  for (auto _ : state) {
    Accumulator work(2);
    rc = world->gang->schedule_gang_slot(step, &select, &acc, 0, kMpls, &work);
    benchmark::DoNotOptimize(rc);
  }
  if (rc != 0) state.SkipWithError("the step found no slice");
  per_unit(state, "us_per_search", 1.0, 1e6);
  // Every machine of serverpath is locked and looked at once per slice.
  per_unit(state, "ns_per_machine", static_cast<double>(n) * kMpls, 1e9);
  step->rel_ref(nullptr);
}
BENCHMARK(BM_SlotSearch)->Args({1000, 0})->Args({1000, 1})->Args({5000, 0})->Args({5000, 1})->Unit(benchmark::kMicrosecond);

void BM_Blocking(benchmark::State& state) {
  QuietOutput quiet;
  world->servers(kMachines);
  cmStep* step = make_step({{4096, 1}});
  auto* vars = new StepVars;
  vars->blocking_kind = StepVars::BLOCKING_FACTOR;
  vars->blocking_factor = 4;
  step->stepVars(vars);
  Accumulator acc(1);
  BitVector select(world->gang->NumberOfBits, 0);
  for (int i = 0; i < 500; ++i) {
    Machine_Allocation* a = new Machine_Allocation;
    a->machine = world->machines[static_cast<size_t>(i)];
    a->max_tasks = 0;
    acc.run_list[0].insert_last(a);
    select += a->machine->index;
  }
  int rc = 0;
  for (auto _ : state) {
    Accumulator work(1);
    rc = world->gang->schedule_gang_slot_blocking(step, &select, &acc, 0, kMpls, &work);
    benchmark::DoNotOptimize(rc);
  }
  if (rc != 0) state.SkipWithError("the step was not placed");
  per_unit(state, "us_per_search", 1.0, 1e6);
  // Three slices of one sweep each (4 CPUs free: one block per machine, then nothing), then
  // slice 3 in three sweeps of 500 visits: 3,000 visits.
  per_unit(state, "ns_per_machine", 3000.0, 1e9);
  step->rel_ref(nullptr);
}
BENCHMARK(BM_Blocking)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  world = new World;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
