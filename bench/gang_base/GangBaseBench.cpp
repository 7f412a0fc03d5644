// The scheduler base's operations for the gang scheduler on 1,000 machines that each run 8 steps:
// the backfill check of one machine for a waiting step with no reserved top dog and with 10 of
// them (each reserving a tenth of the machines, far in the future, so that the window test runs
// on every machine), and the busy list of one machine.
//
// The cluster is built through the real intake code (cm/core/tests/SyntheticCluster.h) under
// SCHEDULER_TYPE = BACKFILL; the operations are called on the gang-kind test scheduler, as the
// gang scheduler's pass would call them, under "Update Queues" and serverpath. Machines have 16
// starters and 16 initiators of one class, so that the checks go through every test. One
// iteration calls the operation once on every machine.
//
// Counters: ns_per_call (wall time of one call on one machine), machines, passed (machines the
// check accepted, or slots the busy list gave, in the last iteration).
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "SyntheticCluster.h"
#include "TestScheduler.h"
#include "SchedStructs.h"
#include "cm.h"
#include "qm/Cluster.h"
#include "qm/MachineQueue.h"
#include "qm/Node.h"
#include "qm/ResourceAmountTime.h"

namespace {

constexpr int kMachines = 1000;
constexpr int kStarters = 16;
constexpr int kRunningPerMachine = 8;
constexpr int kTopDogs = 10;
enum Operation { BACKFILL_CHECK = 0, BUSY_LIST = 1 };

std::string machine_name(int i) {
  char name[32];
  snprintf(name, sizeof name, "gbb%05d", i);
  return name;
}

struct World : synthetic_cluster::SyntheticCluster {
  World()
      : SyntheticCluster("SCHEDULER_TYPE = BACKFILL\n", machines_and_classes(),
                         [](cm& central) { central.create_scheduler(BACKFILL); }) {
    if (!error.empty()) return;
    for (int i = 0; i < kMachines; ++i) names.push_back(machine_name(i));
    machines = report_machines(names, kStarters);
    std::string jobs;
    int job = 1;
    for (int m = 0; m < kMachines; ++m) {
      for (int r = 0; r < kRunningPerMachine; ++r) jobs += std::to_string(job++) + " 0:3:class=gbc:machines=" + names[m] + ";";
    }
    first_waiting = job;
    for (int w = 0; w <= kTopDogs; ++w) jobs += std::to_string(job++) + " 0:0:wall=600:class=gbc:tasks=1;";
    if (load_steps(jobs) != job - 1) error = "the steps were not received";
    schedd->machineQueue(Machine::SCHEDD_QUEUE)->wait_idle(600000);
    const int now = static_cast<int>(time(nullptr));
    for (int j = 1; j < first_waiting; ++j) {
      cmStep* running = step_of(j);
      if (running == nullptr) continue;
      running->expected_end_time = now + 600 + 60 * (j % kRunningPerMachine);
      running->rel_ref(nullptr);
    }
  }

  static std::string machines_and_classes() {
    std::string classes;
    for (int i = 0; i < kStarters; ++i) classes += " gbc";
    std::string admin;
    for (int i = 0; i < kMachines; ++i) {
      admin += "[machine " + machine_name(i) + "]\nclass =" + classes + "\nmax_starters = " + std::to_string(kStarters) + "\n";
    }
    return admin + "[class gbc]\n";
  }

  // The step of the job (a reference the caller releases), or null.
  cmStep* step_of(int job) {
    string key((std::string(schedd->name().chars()) + "." + std::to_string(job) + ".0").c_str());
    return central->global_steppath.find(&key);
  }

  std::vector<std::string> names;
  std::vector<cmMachine*> machines;
  int first_waiting = 0;
};

World* world = nullptr;

Node* first_node(cmStep* s) {
  UiListCursor cursor = nullptr;
  return s->nodes().next(cursor);
}

void BM_GangBase(benchmark::State& state) {
  if (world == nullptr || !world->error.empty()) {
    state.SkipWithError(world == nullptr ? "no world" : world->error.c_str());
    return;
  }
  const Operation operation = static_cast<Operation>(state.range(0));
  const int top_dogs = static_cast<int>(state.range(1));
  cm& central = *world->central;
  Gang gang;
  cmStep* step = world->step_of(world->first_waiting);
  if (step == nullptr) {
    state.SkipWithError("no waiting step");
    return;
  }
  // The reserved top dogs: record t holds the machines whose index is t modulo 10, an hour ahead.
  std::vector<std::unique_ptr<Backfill>> records;
  std::vector<cmStep*> held;
  UiList<Backfill> backfills;
  for (int t = 0; t < top_dogs; ++t) {
    cmStep* top_dog = world->step_of(world->first_waiting + 1 + t);
    if (top_dog == nullptr) continue;
    held.push_back(top_dog);
    auto record = std::make_unique<Backfill>(1, central.machine_count + 1);
    record->step = top_dog;
    record->class_rec = top_dog->class_rec;
    record->delay_time = static_cast<int>(time(nullptr)) + 3600;
    for (cmMachine* m : world->machines) {
      if (m->index % kTopDogs == t) *record->vector_map_to_run[0] += m->index;
      m->free_starters_at_delay_time = kStarters;
      m->free_class_initiators_at_delay_time = kStarters;
    }
    backfills.insert_last(record.get());
    records.push_back(std::move(record));
  }
  ResourceAmountTime::currentVirtualSpace = 0;
  ResourceAmountTime::lastInterferingVirtualSpace = 0;
  Node* node = first_node(step);
  double total_ns = 0;
  long calls = 0;
  int passed = 0;
  {
    UpdateQueuesGuard queues("bench");
    central.serverpath.p();
    for (auto _ : state) {
      passed = 0;
      const auto start = std::chrono::steady_clock::now();
      for (cmMachine* m : world->machines) {
        if (operation == BACKFILL_CHECK) {
          passed += gang.check_backfill_resources(step, node, m, backfills) == 0 ? 1 : 0;
        } else if (Slot* slot = gang.update_busy_list(nullptr, step, node, m)) {
          ++passed;
          slot->delete_list();
        }
      }
      const auto end = std::chrono::steady_clock::now();
      const double ns = std::chrono::duration<double, std::nano>(end - start).count();
      state.SetIterationTime(ns / 1e9);
      total_ns += ns;
      calls += static_cast<long>(world->machines.size());
    }
    central.serverpath.v();
  }
  backfills.destroy();
  for (cmStep* s : held) s->rel_ref(nullptr);
  step->rel_ref(nullptr);
  state.counters["machines"] = static_cast<double>(world->machines.size());
  state.counters["ns_per_call"] = calls > 0 ? total_ns / calls : 0.0;
  state.counters["passed"] = passed;
}

BENCHMARK(BM_GangBase)
    ->Args({BACKFILL_CHECK, 0})
    ->Args({BACKFILL_CHECK, kTopDogs})
    ->Args({BUSY_LIST, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return bench_main::run_with_world(argc, argv, world); }
