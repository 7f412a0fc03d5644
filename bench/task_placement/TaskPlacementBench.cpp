// The backfill scheduler's placements of one 1,000-task step, by packing and by blocking factor 4,
// on M = 1,000 and 10,000 machines that all have 8 free task slots (packing must grow as M log M:
// every machine ties), and the future slots of a step on 1,000 machines running 8 steps each.
//
// The cluster is built through the real intake code (cm/core/tests/SyntheticCluster.h), under
// SCHEDULER_TYPE = BACKFILL with the scheduler made by cm::create_scheduler: machines of 8
// starters and 8 initiators of one class, the schedd "localhost" with a sink. A call runs as a
// look runs it, under "Update Queues" and serverpath, with the step's bit maps built before the
// timing; each call gets a fresh accumulator. Each size has machines of its own; the machines of
// the case before leave the server path first.
//
// Counters: us_per_call (wall time of one call), machines, tasks placed (packing and blocking),
// slots (future slots found per call).
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "SyntheticCluster.h"
#include "Hard.h"
#include "SchedStructs.h"
#include "cm.h"
#include "qm/Cluster.h"
#include "qm/MachineQueue.h"
#include "qm/Node.h"
#include "qm/ResourceAmountTime.h"
#include "qm/StepVars.h"

namespace {

constexpr int kSlots = 8;
constexpr int kTasks = 1000;
constexpr int kRunningPerMachine = 8;
enum Method { PACKING = 0, BLOCKING = 1, FUTURE = 2 };

struct Size {
  const char* tag;
  int machines;
};
const Size kSizes[] = {{"s", 1000}, {"l", 10000}};

std::string machine_name(const Size& s, int i) {
  char name[32];
  snprintf(name, sizeof name, "tp%s%05d", s.tag, i);
  return name;
}

struct World : synthetic_cluster::SyntheticCluster {
  World()
      : SyntheticCluster("SCHEDULER_TYPE = BACKFILL\n", machines_and_classes(),
                         [](cm& central) { central.create_scheduler(BACKFILL); }) {}

  static std::string machines_and_classes() {
    std::string classes;
    for (int i = 0; i < kSlots; ++i) classes += " tpc";
    std::string admin;
    for (const Size& s : kSizes) {
      for (int i = 0; i < s.machines; ++i) {
        admin += "[machine " + machine_name(s, i) + "]\nclass =" + classes + "\nmax_starters = " +
                 std::to_string(kSlots) + "\n";
      }
    }
    return admin + "[class tpc]\n";
  }
};

World* world = nullptr;

cmStep* step_of(const std::string& key_text) {
  string key(key_text.c_str());
  return world->central->global_steppath.find(&key);
}

Node* first_node(cmStep* s) {
  UiListCursor cursor = nullptr;
  return s->nodes().next(cursor);
}

void BM_TaskPlacement(benchmark::State& state) {
  if (world == nullptr || !world->error.empty()) {
    state.SkipWithError(world == nullptr ? "no world" : world->error.c_str());
    return;
  }
  static int next_job = 1;
  const Method method = static_cast<Method>(state.range(0));
  const Size& size = kSizes[state.range(1)];
  cm& central = *world->central;
  Hard* hard = dynamic_cast<Hard*>(central.scheduler);
  std::vector<std::string> names;
  for (int i = 0; i < size.machines; ++i) names.push_back(machine_name(size, i));
  std::vector<cmMachine*> machines = world->report_machines(names, kSlots);
  for (cmMachine* machine : machines) {
    if (!machine->has_flag(cmMachine::ON_SERVERPATH)) {
      state.SkipWithError("not every machine reached the server path");
      return;
    }
  }
  // FUTURE: 8 running steps of one task on each machine, then one waiting step of blocks of 8.
  std::string jobs;
  const int first_job = next_job;
  if (method == FUTURE) {
    for (size_t m = 0; m < machines.size(); ++m) {
      for (int r = 0; r < kRunningPerMachine; ++r) jobs += std::to_string(next_job++) + " 0:3:class=tpc:machines=" + names[m] + ";";
    }
  }
  const int placed_job = next_job++;
  jobs += std::to_string(placed_job) + " 0:0:wall=600:class=tpc:min=" + std::to_string(kTasks) + ":max=" +
          std::to_string(kTasks) + ":blocking=" +
          std::to_string(method == PACKING ? StepVars::BLOCKING_UNLIMITED : StepVars::BLOCKING_FACTOR);
  if (world->load_steps(jobs) != next_job - first_job) {
    state.SkipWithError("the steps were not received");
    return;
  }
  world->schedd->machineQueue(Machine::SCHEDD_QUEUE)->wait_idle(600000);
  // The running steps end 10 to 17 minutes from now, as wall-clock limits would have them end (a
  // running step with a limit would be timed by the daemon's wall-clock queue, which outlives the
  // case's steps).
  const int now = static_cast<int>(time(nullptr));
  for (int job = first_job; job < placed_job; ++job) {
    cmStep* running = step_of(std::string(world->schedd->name().chars()) + "." + std::to_string(job) + ".0");
    if (running == nullptr) continue;
    running->expected_end_time = now + 600 + 60 * ((job - first_job) % kRunningPerMachine);
    running->rel_ref(nullptr);
  }
  cmStep* step = step_of(std::string(world->schedd->name().chars()) + "." + std::to_string(placed_job) + ".0");
  if (step == nullptr) {
    state.SkipWithError("no placed step");
    return;
  }
  step->stepVars()->blocking_factor = method == FUTURE ? kSlots : 4;
  ResourceAmountTime::currentVirtualSpace = 0;
  ResourceAmountTime::lastInterferingVirtualSpace = 0;
  int placed = 0;
  int slots = 0;
  double total_us = 0;
  long calls = 0;
  {
    UpdateQueuesGuard queues("bench");
    central.serverpath.p();
    QmConfig::this_cluster->initResolveResources();
    hard->create_vector_map(step);
    for (auto _ : state) {
      Accumulator acc(step->get_maximum_nodes());
      const auto start = std::chrono::steady_clock::now();
      if (method == PACKING) {
        hard->schedule_by_packing(step, &acc, 0, nullptr, nullptr, 0);
      } else if (method == BLOCKING) {
        hard->schedule_by_blocking(step, &acc, 0, nullptr, nullptr, 0);
      } else {
        hard->get_future_machine_slots(&acc, step, first_node(step), kSlots);
      }
      const auto end = std::chrono::steady_clock::now();
      const double us = std::chrono::duration<double, std::micro>(end - start).count();
      state.SetIterationTime(us / 1e6);
      total_us += us;
      ++calls;
      placed = acc.taskCount();
      slots = acc.num_slots[0];
    }
    central.serverpath.v();
  }
  step->rel_ref(nullptr);
  state.counters["machines"] = size.machines;
  state.counters["us_per_call"] = calls > 0 ? total_us / calls : 0.0;
  state.counters["placed"] = placed;
  state.counters["slots"] = slots;
  synthetic_cluster::terminate_all_steps(central);
  world->leave_server_path(machines);
}

BENCHMARK(BM_TaskPlacement)
    ->Args({PACKING, 0})
    ->Args({PACKING, 1})
    ->Args({BLOCKING, 0})
    ->Args({BLOCKING, 1})
    ->Args({FUTURE, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return bench_main::run_with_world(argc, argv, world); }
