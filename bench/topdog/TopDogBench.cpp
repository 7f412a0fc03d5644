// The top dog's future start (Hard::compute_top_dog_start_time) on a synthetic cluster of 1,000
// machines, each of ten starters running ten one-task steps, with E distinct end times among those
// 10,000 steps (E = 10, 1,000, 10,000) and 0 or 100 advance reservations spread over the steps'
// end times (their setup times cut the search into sub-intervals; they reserve no machine).
//
// The cluster is built through the real intake code (cm/core/tests/SyntheticCluster.h), under
// SCHEDULER_TYPE = BACKFILL with the scheduler made by cm::create_scheduler. The top dog asks for
// every machine with five tasks on each, so it fits once the five earliest steps of every machine
// have ended: at index 4 of 10, 499 of 1,000, 4,999 of 10,000. Each E has machines of its own;
// the reservation variants share them.
//
// Counters: ms_per_call (wall time of one call, under the scan's locks), probes (the placements
// the call ran: schedule_step calls counted by Scheduler::schedule_count), probe_bound
// ((reservations + 1) x (floor(log2 E) + 1)), found (1 when a start was found), entries.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchMain.h"
#include "PeerJobs.h"
#include "SyntheticCluster.h"
#include "Hard.h"
#include "JobStartPreemptCollection.h"
#include "cm.h"
#include "cmReservation.h"
#include "qm/Cluster.h"
#include "qm/ResourceAmountTime.h"
#include "qm/TracedLock.h"

namespace {

constexpr int kMachines = 1000;
constexpr int kStarters = 10;
constexpr int kEndTimes[] = {10, 1000, 10000};
constexpr const char* kTags[] = {"a", "b", "c"};

std::string machine_name(int e_index, int i) {
  char name[32];
  snprintf(name, sizeof name, "td%s%04d", kTags[e_index], i);
  return name;
}

struct World : synthetic_cluster::SyntheticCluster {
  World()
      : SyntheticCluster("SCHEDULER_TYPE = BACKFILL\n", machines_and_classes(),
                         [](cm& central) { central.create_scheduler(BACKFILL); }) {}

  static std::string machines_and_classes() {
    std::string classes;
    for (int i = 0; i < kStarters; ++i) classes += " tdc";
    std::string admin;
    for (int e = 0; e < 3; ++e) {
      for (int i = 0; i < kMachines; ++i) {
        admin += "[machine " + machine_name(e, i) + "]\nclass =" + classes + "\nmax_starters = " +
                 std::to_string(kStarters) + "\n";
      }
    }
    return admin + "[class tdc]\n";
  }
};

World* world = nullptr;

// The running steps: slot j of machine m ends at base + 1 + (j * 1000 + m) / (10000 / E).
std::string running_steps(int e_index, int first_job, long now, long base) {
  const int per_time = 10000 / kEndTimes[e_index];
  std::ostringstream text;
  int job = first_job;
  for (int m = 0; m < kMachines; ++m) {
    for (int j = 0; j < kStarters; ++j) {
      if (job != first_job) text << ';';
      const long end = base + 1 + (j * 1000 + m) / per_time;
      text << job++ << " 0:3:class=tdc:wall=" << (end - now) << ":dispatch=" << now
           << ":machines=" << machine_name(e_index, m);
    }
  }
  return text.str();
}

void BM_TopDogStartTime(benchmark::State& state) {
  if (world == nullptr || !world->error.empty()) {
    state.SkipWithError(world == nullptr ? "no world" : world->error.c_str());
    return;
  }
  static int next_job = 1;
  const int e_index = static_cast<int>(state.range(0));
  const int reservations = static_cast<int>(state.range(1));
  cm* central = world->central.get();
  Hard* hard = dynamic_cast<Hard*>(central->scheduler);
  double ms = 0;
  uint64_t probes = 0;
  bool found = false;
  for (auto _ : state) {
    std::vector<std::string> names;
    for (int i = 0; i < kMachines; ++i) names.push_back(machine_name(e_index, i));
    std::vector<cmMachine*> machines = world->report_machines(names, kStarters, [](int) { return 0.0; });
    const long now = time(nullptr);
    const long base = now + 600;
    if (world->load_steps(running_steps(e_index, next_job, now, base)) != kMachines * kStarters) {
      state.SkipWithError("the running steps were not received");
      return;
    }
    next_job += kMachines * kStarters;
    std::vector<cmReservation*> made;
    for (int r = 0; r < reservations; ++r) {
      cmReservation* reservation = new cmReservation();
      reservation->get_ref(nullptr);
      reservation->set_reservation_id(string(("tdr." + std::to_string(r) + ".r").c_str()));
      reservation->setReservationStartTime(static_cast<int>(base + 1 + (1000L * r) / reservations + 60));
      reservation->setReservationDuration(60);
      central->active_reservation_path.enqueue(reservation, nullptr);
      made.push_back(reservation);
    }
    const std::string top_job = std::to_string(next_job++) + " 0:0:class=tdc:wall=30:tasks=5:min=" +
                                std::to_string(kMachines) + ":max=" + std::to_string(kMachines);
    if (world->load_steps(top_job) != 1) {
      state.SkipWithError("the top dog was not received");
      return;
    }
    std::vector<cmStep*> waiting = synthetic_cluster::global_wait_order(*central);
    cmStep* top = waiting.empty() ? nullptr : waiting.back();
    if (top == nullptr) {
      state.SkipWithError("no top dog");
      return;
    }
    {
      UpdateQueuesGuard queues("bench");
      central->serverpath.p();
      ResourceAmountTime::numberVirtualSpaces = 1;
      ResourceAmountTime::currentVirtualSpace = 0;
      ResourceAmountTime::lastInterferingVirtualSpace = 0;
      SimpleVector<int>& times = ResourceAmountTime::systemTimeAtVirtualSpace;
      times.clear();
      times.insert(static_cast<int>(now));
      times.insert(INT_MAX);
      QmConfig::this_cluster->initResolveResources();
      hard->create_vector_map(top);
      JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
      TracedLock held(*collection, JobStartPreemptCollection::kLockName, "bench", TracedLock::WRITE);
      StepLockGuard lock(top, StepLockGuard::WRITE, "bench");
      const uint64_t before = hard->schedule_count;
      auto start = std::chrono::steady_clock::now();
      found = hard->compute_top_dog_start_time(top);
      auto end = std::chrono::steady_clock::now();
      probes = hard->schedule_count - before;
      ms = std::chrono::duration<double, std::milli>(end - start).count();
      central->serverpath.v();
    }
    state.SetIterationTime(ms / 1000.0);
    for (cmReservation* reservation : made) {
      central->active_reservation_path.dequeue(reservation);
      reservation->rel_ref(nullptr);
    }
    synthetic_cluster::terminate_all_steps(*central);
    world->leave_server_path(machines);
  }
  const int e = kEndTimes[e_index];
  state.counters["end_times"] = e;
  state.counters["reservations"] = reservations;
  state.counters["ms_per_call"] = ms;
  state.counters["probes"] = static_cast<double>(probes);
  state.counters["probe_bound"] = (reservations + 1) * (std::floor(std::log2(e)) + 1);
  state.counters["found"] = found ? 1 : 0;
  state.counters["cores"] = std::thread::hardware_concurrency();
}

BENCHMARK(BM_TopDogStartTime)
    ->ArgsProduct({{0, 1, 2}, {0, 100}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_main::run_with_world(argc, argv, world); }
