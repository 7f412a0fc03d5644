// One backfill pass (Hard::do_dispatching) on a synthetic cluster, cold (the first pass over the
// steps) and warm (the pass after it, nothing changed from outside), with the resident memory a
// queued step costs.
//
// The cluster is built through the real intake code (cm/core/tests/SyntheticCluster.h), under
// SCHEDULER_TYPE = BACKFILL with the scheduler made by cm::create_scheduler: machines of 8
// starters running two classes of 8 initiators each, reported with load averages spread over 0
// to 0.9 (MACHPRIO = 0 - (LoadAvg)); the schedd "localhost" with a sink on SCHEDD_STREAM_PORT that
// answers every order (the job start 3 among them) with 1; idle one-step jobs of 10 users over
// both classes, 70 % serial and 30 % parallel (1-4 machines of 1-4 tasks each), with wall-clock
// limits log-uniform from 10 minutes to 24 hours (a fixed seed). Sizes: 100 machines x 1,000
// steps and 1,000 x 10,000. Each case has machines of its own; the steps and machines of the case
// before leave the daemon first.
//
// Warm-pass variants (the second argument), at 1,000 x 10,000 only: 0 nothing changed; 1 and 2
// 10 % and 100 % of the machines changed between the passes through their machine update
// (Scheduler::inform_changes, so the steps' bit maps are brought up to date for those machines);
// 3 1 % of the steps with a REQUIREMENTS naming an attribute no machine has (their bit maps
// cannot be determined, so every look examines every machine again).
//
// Counters: cold_ms and warm_ms (wall time around Hard::do_dispatching), started and
// warm_started (job start orders the sink answered during the cold and the warm pass: the cold
// pass starts steps until the cluster is full, the warm pass finds it full), cold_us_per_started
// (cold_ms over the cold pass's starts, in microseconds), placed (the steps the cold pass placed:
// the started ones and those still waiting whose look appended no reason to their message) with
// cold_us_per_placed, KiB_per_step ((peak RSS after both passes - RSS before the steps were
// loaded) / steps; the peak is reset before the steps are loaded), cores.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchMain.h"
#include "BenchMemory.h"
#include "PeerJobs.h"
#include "SyntheticCluster.h"
#include "Hard.h"
#include "cm.h"
#include "qm/Cluster.h"
#include "qm/MachineQueue.h"

namespace {

constexpr int kUsers = 10;
constexpr int kStarters = 8;
constexpr int kJobStart = 3;
enum Variant { UNCHANGED = 0, TENTH_CHANGED = 1, ALL_CHANGED = 2, UNKNOWN_ATTRIBUTE = 3 };

struct Case {
  const char* tag;  // the prefix of the case's machines
  int machines;
  int steps;
};
const Case kCases[] = {
    {"s", 100, 1000},
    {"l", 1000, 10000},
};

std::string machine_name(const Case& c, int i) {
  char name[32];
  snprintf(name, sizeof name, "bf%s%04d", c.tag, i);
  return name;
}

using bench_memory::reset_peak_rss;
using bench_memory::rss_kib;

// The configuration: every case's machines, each running both classes.
struct World : synthetic_cluster::SyntheticCluster {
  World()
      : SyntheticCluster("SCHEDULER_TYPE = BACKFILL\nMACHPRIO = 0 - (LoadAvg)\nSYSPRIO = 0 - QDate\n",
                         machines_and_classes(), [](cm& central) { central.create_scheduler(BACKFILL); }) {}

  static std::string machines_and_classes() {
    std::string classes;
    for (int i = 0; i < kStarters; ++i) classes += " bfa";
    for (int i = 0; i < kStarters; ++i) classes += " bfb";
    std::string admin;
    for (const Case& c : kCases) {
      for (int i = 0; i < c.machines; ++i) {
        admin += "[machine " + machine_name(c, i) + "]\nclass =" + classes + "\nmax_starters = " +
                 std::to_string(kStarters) + "\n";
      }
    }
    return admin + "[class bfa]\n[class bfb]\n";
  }
};

World* world = nullptr;

// The case's steps as one job list (PeerJobs.h's text).
std::string job_list(const Case& c, int first_job, int variant) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> one_to_four(1, 4);
  std::ostringstream text;
  const double low = std::log(600.0), high = std::log(86400.0);
  for (int i = 0; i < c.steps; ++i) {
    if (i != 0) text << ';';
    const int wall = static_cast<int>(std::exp(low + (high - low) * unit(random)));
    text << (first_job + i) << " 0:0:wall=" << wall << ":class=" << (i % 2 == 0 ? "bfa" : "bfb");
    if (variant == UNKNOWN_ATTRIBUTE && i % 100 == 0) {
      text << ":requirements=" << peer_jobs::to_hex("(NoMachineHasThis == 1)");
    }
    if (unit(random) >= 0.7) {
      const int machines = one_to_four(random);
      text << ":min=" << machines << ":max=" << machines << ":tasks=" << one_to_four(random);
    }
    text << " user=user" << (i % kUsers);
  }
  return text.str();
}

double timed_pass() {
  auto start = std::chrono::steady_clock::now();
  world->central->scheduler->do_dispatching();
  auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(end - start).count();
}

void BM_BackfillPass(benchmark::State& state) {
  if (world == nullptr || !world->error.empty()) {
    state.SkipWithError(world == nullptr ? "no world" : world->error.c_str());
    return;
  }
  static int next_job = 1;
  const Case& c = kCases[state.range(0)];
  const int variant = static_cast<int>(state.range(1));
  double cold = 0, warm = 0, kib = 0;
  int started = 0;
  int warm_started = 0;
  int placed = 0;
  for (auto _ : state) {
    std::vector<std::string> names;
    for (int i = 0; i < c.machines; ++i) names.push_back(machine_name(c, i));
    std::vector<cmMachine*> machines =
        world->report_machines(names, kStarters, [](int position) { return (position % 10) / 10.0; });
    for (cmMachine* machine : machines) {
      if (!machine->has_flag(cmMachine::ON_SERVERPATH)) {
        state.SkipWithError("not every machine reached the server path");
        return;
      }
    }
    reset_peak_rss();
    const long before = rss_kib("VmRSS");
    const int jobs = world->load_steps(job_list(c, next_job, variant));
    next_job += c.steps;
    if (jobs != c.steps) {
      state.SkipWithError("the steps were not received");
      return;
    }
    MachineQueue* orders = world->schedd->machineQueue(Machine::SCHEDD_QUEUE);
    orders->wait_idle(600000);
    const int starts_before = world->sink->answered(kJobStart);
    cold = timed_pass();
    orders->wait_idle(600000);
    started = world->sink->answered(kJobStart) - starts_before;
    placed = started;
    for (cmStep* step : synthetic_cluster::global_wait_order(*world->central)) {
      if (step->message.length() == 0) ++placed;
    }
    if (variant == TENTH_CHANGED || variant == ALL_CHANGED) {
      const size_t every = variant == TENTH_CHANGED ? 10 : 1;
      for (size_t i = 0; i < machines.size(); i += every) {
        MachineLockGuard lock(machines[i], "BM_BackfillPass");
        world->central->scheduler->inform_changes(machines[i]);
      }
    }
    const int warm_before = world->sink->answered(kJobStart);
    warm = timed_pass();
    orders->wait_idle(600000);
    warm_started = world->sink->answered(kJobStart) - warm_before;
    kib = static_cast<double>(rss_kib("VmHWM") - before) / c.steps;
    state.SetIterationTime((cold + warm) / 1000.0);
    synthetic_cluster::terminate_all_steps(*world->central);
    world->leave_server_path(machines);
  }
  state.counters["machines"] = c.machines;
  state.counters["steps"] = c.steps;
  state.counters["variant"] = variant;
  state.counters["cold_ms"] = cold;
  state.counters["warm_ms"] = warm;
  state.counters["started"] = started;
  state.counters["warm_started"] = warm_started;
  state.counters["cold_us_per_started"] = started > 0 ? cold * 1000.0 / started : 0.0;
  state.counters["placed"] = placed;
  state.counters["cold_us_per_placed"] = placed > 0 ? cold * 1000.0 / placed : 0.0;
  state.counters["KiB_per_step"] = kib;
  state.counters["cores"] = std::thread::hardware_concurrency();
}

BENCHMARK(BM_BackfillPass)
    ->Args({0, UNCHANGED})
    ->Args({1, UNCHANGED})
    ->Args({1, TENTH_CHANGED})
    ->Args({1, ALL_CHANGED})
    ->Args({1, UNKNOWN_ATTRIBUTE})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_main::run_with_world(argc, argv, world); }
