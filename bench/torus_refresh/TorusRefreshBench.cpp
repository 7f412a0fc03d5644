// The backfill scheduler's per-pass refresh of the torus machine (Hard::initializeOrbisResources:
// the machine updated from the simulated control system, the drain marks and partition data, the
// partition table rebuilt, the control-system jobs read and the torus steps linked to their
// partitions) on an 8x8x8 machine with 0, 50 and 200 busy partitions of this scheduler (one base
// partition each), 0 and 500 control-system jobs (the first ones on the partitions) and 10,000
// torus steps in global_steppath, one per partition assigned to it. The model is filled before the
// timing. The counter "partitions" is the partition objects one refresh makes (every table entry
// is new in each pass). Each refresh charges the busy partitions to the model; with the third
// argument 1 the log takes D_FULLDEBUG, so that the pass also formats the tracker's inventory with
// the torus model's (into /dev/null). BM_setup_partition_data times the charge alone, on the
// table the refresh left.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "BenchNullOutput.h"
#include "ConfigTestSupport.h"
#include "ScratchDir.h"
#include "Hard.h"
#include "qm/DebugFlags.h"
#include "cm.h"
#include "cmObMachine.h"
#include "cmObManager.h"
#include "cmObPartition.h"
#include "cmObPartitionManager.h"
#include "cmStep.h"
#include "qm/ObManager.h"

namespace {

constexpr int kSteps = 10000;

struct World {
  World()
      : output(),
        files("ORBIS_ENABLED = true\nSCHEDULER_TYPE = BACKFILL\nORBIS_BRIDGE_LIBRARY = " QM_OBSIM_LIBRARY "\n", "") {
    std::string problem;
    if (!files.install(&problem)) {
      fprintf(stderr, "bench_torus_refresh: %s\n", problem.c_str());
      exit(1);
    }
    central = std::make_unique<cm>();
    central->ob_manager = new cmObManager();
    central->ob_machine = new cmObMachine("ob_machine.lock");
    central->ob_part_manager = new cmObPartitionManager(central->ob_machine);
    central->ob_manager->initializeOb(central->ob_machine);
  }

  // A state directory of the simulator: the machine, the partitions and the jobs.
  std::string machine(int partitions, int jobs) {
    std::string name = "refresh-" + std::to_string(partitions) + "-" + std::to_string(jobs);
    std::string text = "machine 8 8 8\n";
    char line[256];
    for (int i = 0; i < partitions; ++i) {
      snprintf(line, sizeof line,
               "partition P%d owner root desc \"Quarrymill Partition\" connection mesh state busy bps R%x%x%x\n", i,
               i % 8, (i / 8) % 8, i / 64);
      text += line;
    }
    for (int j = 0; j < jobs; ++j) {
      snprintf(line, sizeof line, "job %d name .%d partition %s state running\n", j + 1, j,
               j < partitions ? ("P" + std::to_string(j)).c_str() : "\"\"");
      text += line;
    }
    std::string file = scratch.write(name + ".obsim", text);
    std::string state = scratch.file(name);
    std::string command = std::string(QM_OBSIM_PROGRAM) + " --state " + state + " init " + file;
    if (system(command.c_str()) != 0) {
      fprintf(stderr, "bench_torus_refresh: %s failed\n", command.c_str());
      exit(1);
    }
    return state;
  }

  // kSteps torus steps in global_steppath; the first `assigned` given partition P<i>.
  void steps(int assigned) {
    clear_steps();
    for (int i = 0; i < kSteps; ++i) {
      cmStep* step = new cmStep();
      step->setNumber(i);
      step->mode = Step::ORBIS;
      if (i < assigned) {
        step->ob_partition_id = ("P" + std::to_string(i)).c_str();
        step->partition_assigned = 1;
      }
      string key = step->id();
      central->global_steppath.enqueue(step, &key);
      made.push_back(step);
    }
  }
  void clear_steps() {
    for (cmStep* step : made) {
      string key = step->id();
      if (step->partition != nullptr) step->partition->step = nullptr;
      step->obPartition(nullptr);
      central->global_steppath.dequeue(&key);
    }
    made.clear();
  }

  bench_output::NullOutput output;
  qm_config_test::ConfigFiles files;
  ScratchDir scratch;
  std::unique_ptr<cm> central;
  std::vector<cmStep*> made;
  Hard hard;
};

World& world() {
  static World* instance = new World();
  return *instance;
}

void BM_torus_refresh(benchmark::State& state) {
  World& w = world();
  const int partitions = static_cast<int>(state.range(0));
  const int jobs = static_cast<int>(state.range(1));
  const bool dump = state.range(2) != 0;
  setenv("QM_OBSIM_STATE", w.machine(partitions, jobs).c_str(), 1);
  w.steps(partitions);
  cmObMachine* model = w.central->ob_machine;
  model->contextLock();
  if (model->resourcesInitialized) w.central->ob_manager->wipeResources(model);
  int rc = w.central->ob_manager->loadResources(model, 1);
  model->contextUnLock();
  if (rc != 0) {
    state.SkipWithError("the model could not be filled");
    return;
  }
  w.output.printer->set_flags(dump ? D_ALWAYS | D_FULLDEBUG : D_ALWAYS);
  for (auto _ : state) w.hard.initializeOrbisResources();
  w.output.printer->set_flags(D_ALWAYS);
  int linked = 0;
  for (cmStep* step : w.made) linked += step->partition != nullptr ? 1 : 0;
  if (linked != partitions) state.SkipWithError("not every assigned step was linked");
  state.counters["partitions"] = static_cast<double>(w.central->ob_part_manager->table.count());
  state.counters["steps"] = static_cast<double>(w.made.size());
}
BENCHMARK(BM_torus_refresh)
    ->Args({0, 0, 0})
    ->Args({0, 500, 0})
    ->Args({50, 0, 0})
    ->Args({50, 500, 0})
    ->Args({200, 0, 0})
    ->Args({200, 500, 0})
    ->Args({0, 0, 1})
    ->Args({50, 0, 1})
    ->Args({200, 0, 1})
    ->Unit(benchmark::kMillisecond);

// The charge of the busy partitions after a refresh: the model's partition data cleaned (not
// timed), then setupPartitionData under the refresh's locks.
void BM_setup_partition_data(benchmark::State& state) {
  World& w = world();
  const int partitions = static_cast<int>(state.range(0));
  setenv("QM_OBSIM_STATE", w.machine(partitions, 0).c_str(), 1);
  w.steps(partitions);
  cmObMachine* model = w.central->ob_machine;
  model->contextLock();
  if (model->resourcesInitialized) w.central->ob_manager->wipeResources(model);
  int rc = w.central->ob_manager->loadResources(model, 1);
  model->contextUnLock();
  if (rc != 0) {
    state.SkipWithError("the model could not be filled");
    return;
  }
  w.hard.initializeOrbisResources();
  cmObManager* manager = w.central->ob_manager;
  cmObPartitionManager* table = w.central->ob_part_manager;
  for (auto _ : state) {
    state.PauseTiming();
    model->cleanPartitionData();
    state.ResumeTiming();
    model->contextLock();
    manager->setupPartitionData(table);
    model->contextUnLock();
  }
  int charged = 0;
  for (cmStep* step : w.made) charged += step->partition != nullptr && step->partition->bps.front()->exclusive.amount == 1;
  if (charged != partitions) state.SkipWithError("not every busy partition was charged once");
  state.counters["busy"] = static_cast<double>(charged);
}
BENCHMARK(BM_setup_partition_data)->Arg(0)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
