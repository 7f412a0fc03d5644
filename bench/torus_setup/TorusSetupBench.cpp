// The scheduling model's topology set-up (cmObMachine::setupDataStructures(1): links, the order
// of the base partitions along the cables, the shapes by size, the wire index and the wirings by
// size) on machines read from the simulated control system: 8x8x8 rings, 8x8x11 rings and 8x8x8
// with split X cables. The model is filled once; each iteration puts the topology tables back to
// what the fill left before its set-up (untimed) and runs the set-up again. The counters give the
// wirings per connection and dimension, and the X lists of sizes 1, 4 and 8.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "BenchNullOutput.h"
#include "ConfigTestSupport.h"
#include "ScratchDir.h"
#include "cmObMachine.h"
#include "cmObManager.h"

namespace {

struct World {
  World() : output(), files("ORBIS_ENABLED = true\nORBIS_BRIDGE_LIBRARY = " QM_OBSIM_LIBRARY "\n", "") {
    std::string problem;
    if (!files.install(&problem)) {
      fprintf(stderr, "bench_torus_setup: %s\n", problem.c_str());
      exit(1);
    }
  }

  // A state directory of the simulator holding the description.
  std::string machine(const std::string& name, const std::string& description) {
    std::string file = scratch.write(name + ".obsim", description);
    std::string state = scratch.file(name);
    std::string command = std::string(QM_OBSIM_PROGRAM) + " --state " + state + " init " + file;
    if (system(command.c_str()) != 0) {
      fprintf(stderr, "bench_torus_setup: %s failed\n", command.c_str());
      exit(1);
    }
    return state;
  }

  // The set-up's log lines (always written) are formatted and go to /dev/null.
  bench_output::NullOutput output;
  qm_config_test::ConfigFiles files;
  ScratchDir scratch;
  cmObManager manager;
};

World& world() {
  static World* instance = new World();
  return *instance;
}

// What setupDataStructures(1) adds to a filled model, taken away again.
void undo_setup(cmObMachine& model) {
  const int sides[3] = {model.machineSize.x, model.machineSize.y, model.machineSize.z};
  UiListCursor cursor = nullptr;
  for (ObBP* bp = model.bpList.next(cursor); bp != nullptr; bp = model.bpList.next(cursor)) {
    auto* b = static_cast<cmObBP*>(bp);
    b->switches.clear();
    b->outWires.clear();
    b->inWires.clear();
  }
  cursor = nullptr;
  for (ObSwitch* s = model.switchList.next(cursor); s != nullptr; s = model.switchList.next(cursor)) {
    auto* a_switch = static_cast<cmObSwitch*>(s);
    a_switch->bp = nullptr;
    a_switch->outWires.clear();
    a_switch->inWires.clear();
  }
  cursor = nullptr;
  for (ObWire* w = model.wireList.next(cursor); w != nullptr; w = model.wireList.next(cursor)) {
    auto* wire = static_cast<cmObWire*>(w);
    wire->fromComponent = nullptr;
    wire->toComponent = nullptr;
  }
  const int volume = sides[0] * sides[1] * sides[2];
  for (int i = 0; i <= volume; ++i) model.sizeToShapes[i].clear();
  for (auto& connection : model.sizeToWirings->lists) {
    for (int dim = 0; dim < 3; ++dim) {
      for (int k = 0; k < sides[dim]; ++k) connection[dim][k].clear();
    }
  }
  for (int a = 0; a < sides[1]; ++a) {
    for (int b = 0; b < sides[2]; ++b) model.wireIndexToWire_X[a][b].clear();
  }
  for (int a = 0; a < sides[0]; ++a) {
    for (int b = 0; b < sides[2]; ++b) model.wireIndexToWire_Y[a][b].clear();
  }
  for (int a = 0; a < sides[0]; ++a) {
    for (int b = 0; b < sides[1]; ++b) model.wireIndexToWire_Z[a][b].clear();
  }
}

void BM_torus_setup(benchmark::State& state, const char* name, const char* description) {
  World& w = world();
  setenv("QM_OBSIM_STATE", w.machine(name, description).c_str(), 1);
  auto model = std::make_unique<cmObMachine>("ob_machine.lock");
  if (w.manager.loadResources(model.get(), 1) != 0) {
    state.SkipWithError("the model could not be filled");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    undo_setup(*model);
    state.ResumeTiming();
    if (model->setupDataStructures(1) != 0) {
      state.SkipWithError("the set-up failed");
      return;
    }
  }
  const char* connections[2] = {"mesh", "torus"};
  const char* dims[3] = {"X", "Y", "Z"};
  const int sides[3] = {model->machineSize.x, model->machineSize.y, model->machineSize.z};
  for (int c = 0; c < 2; ++c) {
    for (int dim = 0; dim < 3; ++dim) {
      size_t total = 0;
      for (int k = 0; k < sides[dim]; ++k) total += model->sizeToWirings->lists[c][dim][k].size();
      state.counters[std::string(connections[c]) + "_" + dims[dim]] = static_cast<double>(total);
    }
    for (int k : {1, 4, 8}) {
      if (k <= sides[0]) {
        state.counters[std::string(connections[c]) + "_X" + std::to_string(k)] =
            static_cast<double>(model->sizeToWirings->lists[c][0][k - 1].size());
      }
    }
  }
}
BENCHMARK_CAPTURE(BM_torus_setup, rings_8x8x8, "rings-888", "machine 8 8 8\n")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_torus_setup, rings_8x8x11, "rings-8811", "machine 8 8 11\n")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_torus_setup, split_x_8x8x8, "split-888", "machine 8 8 8\ncabling X split\n")
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
