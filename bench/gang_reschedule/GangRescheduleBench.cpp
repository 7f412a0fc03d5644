// The gang scheduler's first pass after a restart of the central manager: schedule_recovery_steps
// over 2,000 recovered steps, each running 4 tasks on each of two machines, on 5,000 machines of
// 8 CPUs and 2 slices in one disjoint set. Every step fits at slice 0, takes the top-dog way of
// its open class domain, is reassigned and leaves the recovery path. The steps' machine maps are
// current (no map is rebuilt).
//
// Between iterations (timing paused) the steps go back onto the recovery path and the machines
// lose the cells and counts the pass gave them.
//
// Args: 0 every debug category off, 1 D_FULLDEBUG on (written to /dev/null).
// Counters: ms_per_pass, us_per_step.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "BenchNullOutput.h"
#include "ConfigTestSupport.h"
#include "ClassRec.h"
#include "Gang.h"
#include "SchedStructs.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/DebugFlags.h"
#include "qm/Node.h"
#include "qm/Task.h"

namespace {

constexpr int kMachines = 5000;
constexpr int kSteps = 2000;
constexpr int kCpus = 8;
constexpr int kMpls = 2;
constexpr int kTasks = 4;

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
    central->classpath.p();
    cls = central->classpath.do_get(const_cast<char*>("bench"));
    central->classpath.v();
    for (int i = 0; i < kMachines; ++i) {
      char name[32];
      snprintf(name, sizeof name, "gr%05d", i);
      cmMachine* m = new cmMachine;
      m->get_ref(nullptr);
      m->init(string(name));
      m->set_cpus(kCpus);
      m->max_starters = kCpus;
      m->max_mpl_cnt = kMpls;
      m->get_runclass(cls)->max = kCpus;
      m->set_flag(cmMachine::ON_SERVERPATH);
      machines.push_back(m);
    }
    gang->NumberOfBits = ((kMachines + 31) / 32 + 1) * 32;
    set = new Gdisjset(gang->NumberOfBits);
    UiList<cmMachine> list;
    for (cmMachine* m : machines) list.insert_last(m);
    set->set_node_add(&list);
    central->Gdisjsetpath.do_enqueue(set, nullptr);
    for (int k = 0; k < kSteps; ++k) {
      cmStep* step = new cmStep;
      step->get_ref(nullptr);
      step->state = Step::RUNNING;
      step->class_rec = cls;
      step->sequence = static_cast<unsigned int>(k + 1);
      Node* node = new Node;
      Task* task = new Task;
      task->num_tasks = kTasks;
      node->addTask(task);
      node->min_instances = 2;
      node->max_instances = 2;
      for (int j = 0; j < 2; ++j) {
        cmMachine* m = machines[static_cast<size_t>(2 * k + j)];
        node->addMachine(m);
        step->addMachine(m);
      }
      step->addNode(node);
      step->run_mach = new cmMachine*[3]();
      for (int j = 0; j < 2; ++j) cm::note_assigned_machine(step, machines[static_cast<size_t>(2 * k + j)]);
      step->initiator_total = 2 * kTasks;
      step->vector_map_machines = central->machine_count;
      step->vector_map_time = gang->domain_changed_time + 1;
      steps.push_back(step);
    }
  }

  // The state before the first pass: every step recovered and on the path, no cell taken.
  void reset() {
    for (cmMachine* m : machines) {
      for (int slice = 0; slice < kMpls; ++slice) {
        for (int cpu = 0; cpu < kCpus; ++cpu) m->releaseGangMatrixSlot(cpu, slice);
      }
      m->running_steps_mpl.clear();
      m->tasks_running = ResourceAmount<int>(ResourceAmount<int>::AMOUNT_IN_USE);
      m->steps_running = ResourceAmount<int>(ResourceAmount<int>::AMOUNT_IN_USE);
      m->get_runclass(cls)->count = ResourceAmount<int>(ResourceAmount<int>::AMOUNT_IN_USE);
      m->recovery_initiators = 0;
    }
    for (cmStep* step : steps) {
      step->mplID(0);
      step->extras().gang_cpus.clear();
      step->reassigned = 0;
      step->on_recoverypath = 1;
      central->recoverypath.enqueue(step, nullptr);
    }
    cls->gang_scratch_a = nullptr;
    cls->gang_scratch_b = 1;
  }

  qm_config_test::ConfigFiles files;
  std::unique_ptr<cm> central;
  Gang* gang = nullptr;
  ClassRec* cls = nullptr;
  Gdisjset* set = nullptr;
  std::vector<cmMachine*> machines;
  std::vector<cmStep*> steps;
};

World* world = nullptr;

using QuietOutput = bench_output::NullOutput;

void per_unit(benchmark::State& state, const char* name, double units, double scale) {
  state.counters[name] = benchmark::Counter(static_cast<double>(state.iterations()) * units / scale,
                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_RecoveryPass(benchmark::State& state) {
  QuietOutput quiet(state.range(0) != 0 ? D_ALWAYS | D_FULLDEBUG : D_ALWAYS);
  bool all_placed = true;
  for (auto _ : state) {
    state.PauseTiming();
    world->reset();
    state.ResumeTiming();
    UiList<Backfill> list;
    world->central->Gdisjsetpath.p();
    world->gang->schedule_recovery_steps(list);
    world->central->Gdisjsetpath.v();
    state.PauseTiming();
    if (world->central->recoverypath.count() != 0 || list.count() != 0) all_placed = false;
    while (Backfill* b = list.delete_first()) delete b;
    state.ResumeTiming();
  }
  if (!all_placed) state.SkipWithError("a recovered step was not reassigned");
  per_unit(state, "ms_per_pass", 1.0, 1e3);
  per_unit(state, "us_per_step", kSteps, 1e6);
}
BENCHMARK(BM_RecoveryPass)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  world = new World;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
