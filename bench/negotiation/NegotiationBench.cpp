// One default negotiation pass (cm::do_negotiations) on a synthetic cluster, cold (every run
// class unscanned) and warm (the pass after it, nothing changed from outside), with the resident
// memory a queued step costs.
//
// The cluster is built through the real intake code (cm/tests/SyntheticCluster.h): each machine
// (2 starters, one class of 2 slots) by cmMachine::startdInfo on an in-memory start daemon record;
// the schedd ("localhost") by the real reset exchange with a sink thread on SCHEDD_STREAM_PORT,
// which answers 25 with an empty job list and every other order with 1; the idle steps as one-step
// jobs of 10 users in one class through cm::receive_steps and cm::process_received_steps from an
// in-memory record. Sizes: 1,000 machines x 10,000 steps and 100 x 1,000; workloads: every step
// fits every machine, and no step fits any machine (requirements false everywhere). Each case has
// machines and a class of its own; the machines of earlier cases leave the server path first.
//
// Counters: cold_ms and warm_ms (wall time around cm::do_negotiations), KiB_per_step ((peak RSS
// after the passes - RSS before the steps were loaded) / steps; the peak is reset through
// /proc/self/clear_refs before the steps are loaded), placed (steps made Pending by the two
// passes).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "BenchMemory.h"
#include "PeerJobs.h"
#include "SyntheticCluster.h"
#include "cm/cm.h"
#include "qm/MachineQueue.h"

namespace {

constexpr int kUsers = 10;

struct Case {
  const char* tag;  // the prefix of the case's machines and class
  int machines;
  int steps;
  bool fits;
};
const Case kCases[] = {
    {"a", 1000, 10000, true},
    {"b", 1000, 10000, false},
    {"c", 100, 1000, true},
    {"d", 100, 1000, false},
};

std::string machine_name(const Case& c, int i) {
  char name[32];
  snprintf(name, sizeof name, "%sm%04d", c.tag, i);
  return name;
}
std::string class_name(const Case& c) { return std::string(c.tag) + "class"; }

using bench_memory::reset_peak_rss;
using bench_memory::rss_kib;

// The configuration: every case's machines with their class.
struct World : synthetic_cluster::SyntheticCluster {
  World() : SyntheticCluster("MACHPRIO = 0 - (LoadAvg)\nSYSPRIO = 0 - QDate\n", machines_and_classes()) {}

  static std::string machines_and_classes() {
    std::string admin;
    for (const Case& c : kCases) {
      for (int i = 0; i < c.machines; ++i) {
        admin += "[machine " + machine_name(c, i) + "]\nclass = " + class_name(c) + " " + class_name(c) +
                 "\nmax_starters = 2\n";
      }
      admin += "[class " + class_name(c) + "]\n";
    }
    return admin;
  }
};

World* world = nullptr;

// The case's machines, each reported by its start daemon once; answers when all are on the
// server path.
std::vector<cmMachine*> report_machines(const Case& c) {
  std::vector<std::string> names;
  for (int i = 0; i < c.machines; ++i) names.push_back(machine_name(c, i));
  return world->report_machines(names, 2);
}

// The case's steps: one-step jobs of the schedd, users round-robin, all Idle in the case's class.
int load_steps(const Case& c, int first_job) {
  std::ostringstream text;
  const std::string requirements = c.fits ? "" : peer_jobs::to_hex("(OpSys == \"NoSuchSystem\")");
  for (int i = 0; i < c.steps; ++i) {
    if (i != 0) text << ';';
    text << (first_job + i) << "@localhost 0:0:class=" << class_name(c);
    if (!requirements.empty()) text << ":requirements=" << requirements;
    text << " user=user" << (i % kUsers);
  }
  return world->load_steps(text.str());
}

// The steps booked on the case's machines.
int booked(const std::vector<cmMachine*>& machines) {
  int placed = 0;
  for (cmMachine* machine : machines) placed += machine->steps_running.amount;
  return placed;
}

double timed_pass() {
  auto start = std::chrono::steady_clock::now();
  world->central->do_negotiations();
  auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(end - start).count();
}

void BM_NegotiationPass(benchmark::State& state) {
  if (world == nullptr || !world->error.empty()) {
    state.SkipWithError(world == nullptr ? "no world" : world->error.c_str());
    return;
  }
  static int next_job = 1;
  const Case& c = kCases[state.range(0)];
  double cold = 0, warm = 0, kib = 0;
  int placed = 0;
  for (auto _ : state) {
    std::vector<cmMachine*> machines = report_machines(c);
    int on_path = 0;
    for (cmMachine* machine : machines) on_path += machine->has_flag(cmMachine::ON_SERVERPATH) ? 1 : 0;
    if (on_path != c.machines) {
      state.SkipWithError("not every machine reached the server path");
      return;
    }
    reset_peak_rss();
    const long before = rss_kib("VmRSS");
    const int jobs = load_steps(c, next_job);
    next_job += c.steps;
    if (jobs != c.steps) {
      state.SkipWithError("the steps were not received");
      return;
    }
    cold = timed_pass();
    world->schedd->machineQueue(Machine::SCHEDD_QUEUE)->wait_idle(600000);
    warm = timed_pass();
    world->schedd->machineQueue(Machine::SCHEDD_QUEUE)->wait_idle(600000);
    kib = static_cast<double>(rss_kib("VmHWM") - before) / c.steps;
    placed = booked(machines);
    state.SetIterationTime((cold + warm) / 1000.0);
    world->leave_server_path(machines);
  }
  state.counters["machines"] = c.machines;
  state.counters["steps"] = c.steps;
  state.counters["fits"] = c.fits ? 1 : 0;
  state.counters["cold_ms"] = cold;
  state.counters["warm_ms"] = warm;
  state.counters["KiB_per_step"] = kib;
  state.counters["placed"] = placed;
}

BENCHMARK(BM_NegotiationPass)
    ->DenseRange(0, 3)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_main::run_with_world(argc, argv, world); }
