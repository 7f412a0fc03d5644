// Starting a step by preemption (Hard::schedule_step_using_preemption) on a synthetic cluster of
// 1,000 machines of one starter each, every machine running one step: n of them (n = 10, 100,
// 1,000) of class low, which the preemptor's class high may preempt (enough, by vacating), the
// others of class keep, which it may not. The preemptor asks for n / 2 machines, so the shortest
// enough prefix holds n / 2 candidates and each of them is tested by the pruning.
//
// And the candidates' order (JobSortHeuristic::sort) of 10,000 candidates (entries over the 1,000
// running steps) with four sorters: the preemptor's user is at its running-steps limit and short
// of total tasks, beside the two standing sorters.
//
// The cluster is built through the real intake code (cm/core/tests/SyntheticCluster.h) under
// SCHEDULER_TYPE = BACKFILL, the scheduler made by cm::create_scheduler. Counters: ms_per_call
// (wall time of one call under the scan's locks), attempts (placements the call ran, counted by
// Scheduler::schedule_count), attempt_bound (ceil(log2 n) + 2), started (1 when the preemptor
// was registered), victims; for the sort: candidates, sorters, ms_per_sort.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchMain.h"
#include "PeerJobs.h"
#include "SyntheticCluster.h"
#include "Hard.h"
#include "JobSortHeuristic.h"
#include "JobStartPreemptCollection.h"
#include "ResourceUpdatingContainer.h"
#include "UserRec.h"
#include "cm.h"
#include "qm/Cluster.h"
#include "qm/ResourceAmountTime.h"
#include "qm/TracedLock.h"

namespace {

constexpr int kMachines = 1000;

std::string machine_name(int i) {
  char name[32];
  snprintf(name, sizeof name, "pb%04d", i);
  return name;
}

struct World : synthetic_cluster::SyntheticCluster {
  World()
      : SyntheticCluster("SCHEDULER_TYPE = BACKFILL\nPREEMPTION_SUPPORT = 2\nPREEMPT_CLASS.high = enough:low:vacate\n",
                         machines_and_classes(), [](cm& central) { central.create_scheduler(BACKFILL); }) {}

  static std::string machines_and_classes() {
    std::string admin;
    for (int i = 0; i < kMachines; ++i) {
      admin += "[machine " + machine_name(i) + "]\nclass = low keep high\nmax_starters = 1\n";
    }
    return admin + "[class low]\n[class keep]\n[class high]\n";
  }
};

World* world = nullptr;
int next_job = 1;

// One step on every machine, the first n of class low; then the preemptor of n / 2 machines.
// The preemptor, or null.
cmStep* fill(int n, std::vector<cmMachine*>& machines, std::vector<cmStep*>& running) {
  std::vector<std::string> names;
  for (int i = 0; i < kMachines; ++i) names.push_back(machine_name(i));
  machines = world->report_machines(names, 1, [](int) { return 0.0; });
  const long now = time(nullptr);
  std::ostringstream text;
  const int first = next_job;
  for (int m = 0; m < kMachines; ++m) {
    if (m > 0) text << ';';
    text << next_job++ << " 0:3:class=" << (m < n ? "low" : "keep") << ":wall=600:dispatch=" << now
         << ":machines=" << machine_name(m);
  }
  if (world->load_steps(text.str()) != kMachines) return nullptr;
  cm* central = world->central.get();
  for (int job = first; job < next_job; ++job) {
    string key((std::string(world->schedd->name().chars()) + "." + std::to_string(job) + ".0").c_str());
    if (cmStep* s = central->global_steppath.find(&key)) {
      running.push_back(s);
      s->rel_ref(nullptr);
    }
  }
  const int need = n / 2 > 0 ? n / 2 : 1;
  const std::string preemptor = std::to_string(next_job++) + " 0:0:class=high:wall=60:min=" + std::to_string(need) +
                                ":max=" + std::to_string(need);
  if (world->load_steps(preemptor) != 1) return nullptr;
  std::vector<cmStep*> waiting = synthetic_cluster::global_wait_order(*central);
  return waiting.empty() ? nullptr : waiting.back();
}

void pass_spaces(long now) {
  ResourceAmountTime::numberVirtualSpaces = 1;
  ResourceAmountTime::currentVirtualSpace = 0;
  ResourceAmountTime::lastInterferingVirtualSpace = 0;
  SimpleVector<int>& times = ResourceAmountTime::systemTimeAtVirtualSpace;
  times.clear();
  times.insert(static_cast<int>(now));
  times.insert(INT_MAX);
}

void clear_collection() {
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  TracedLock held(*collection, JobStartPreemptCollection::kLockName, "bench", TracedLock::WRITE);
  while (!collection->StartingSet.empty()) {
    collection->removeStartingCMStep(collection->StartingSet.front(), collection->StartingSet.begin());
  }
  for (PreemptPendingCMStepContainer* record : collection->PreemptPendingSet) delete record;
  collection->PreemptPendingSet.clear();
  collection->toBePreempted.clear();
}

void BM_ScheduleStepUsingPreemption(benchmark::State& state) {
  if (world == nullptr || !world->error.empty()) {
    state.SkipWithError(world == nullptr ? "no world" : world->error.c_str());
    return;
  }
  const int n = static_cast<int>(state.range(0));
  cm* central = world->central.get();
  Hard* hard = dynamic_cast<Hard*>(central->scheduler);
  double ms = 0;
  uint64_t attempts = 0;
  bool started = false;
  size_t victims = 0;
  for (auto _ : state) {
    std::vector<cmMachine*> machines;
    std::vector<cmStep*> running;
    cmStep* preemptor = fill(n, machines, running);
    if (preemptor == nullptr) {
      state.SkipWithError("the steps were not received");
      return;
    }
    {
      UpdateQueuesGuard queues("bench");
      central->serverpath.p();
      pass_spaces(time(nullptr));
      QmConfig::this_cluster->initResolveResources();
      hard->create_vector_map(preemptor);
      JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
      {
        TracedLock held(*collection, JobStartPreemptCollection::kLockName, "bench", TracedLock::WRITE);
        StepLockGuard lock(preemptor, StepLockGuard::WRITE, "bench");
        cmStep* top_dog = nullptr;
        const uint64_t before = hard->schedule_count;
        auto start = std::chrono::steady_clock::now();
        started = hard->schedule_step_using_preemption(preemptor, top_dog);
        auto end = std::chrono::steady_clock::now();
        attempts = hard->schedule_count - before;
        ms = std::chrono::duration<double, std::milli>(end - start).count();
        auto record = collection->findStartingStep(preemptor);
        victims = record == collection->StartingSet.end() ? 0 : (*record)->directDependencies.size();
      }
      central->serverpath.v();
    }
    state.SetIterationTime(ms / 1000.0);
    clear_collection();
    synthetic_cluster::terminate_all_steps(*central);
    world->leave_server_path(machines);
  }
  state.counters["candidates"] = n;
  state.counters["ms_per_call"] = ms;
  state.counters["attempts"] = static_cast<double>(attempts);
  state.counters["attempt_bound"] = std::ceil(std::log2(n)) + 2;
  state.counters["started"] = started ? 1 : 0;
  state.counters["victims"] = static_cast<double>(victims);
}

BENCHMARK(BM_ScheduleStepUsingPreemption)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_JobSortHeuristicSort(benchmark::State& state) {
  if (world == nullptr || !world->error.empty()) {
    state.SkipWithError(world == nullptr ? "no world" : world->error.c_str());
    return;
  }
  constexpr int kCandidates = 10000;
  cm* central = world->central.get();
  double ms = 0;
  size_t sorters = 0;
  for (auto _ : state) {
    std::vector<cmMachine*> machines;
    std::vector<cmStep*> running;
    cmStep* preemptor = fill(kMachines, machines, running);
    if (preemptor == nullptr || running.empty() || preemptor->user_rec == nullptr) {
      state.SkipWithError("the steps were not received");
      return;
    }
    pass_spaces(time(nullptr));
    UserRec* user = preemptor->user_rec;
    user->max_steps_running = 0;
    user->max_total_tasks = 0;
    std::vector<std::unique_ptr<ResourceUpdatingCMStepContainer>> owned;
    std::vector<ResourceUpdatingContainer*> candidates;
    for (int i = 0; i < kCandidates; ++i) {
      owned.push_back(std::make_unique<ResourceUpdatingCMStepContainer>(running[i % running.size()], 0,
                                                                        PreemptResourcesTracker::TERMINATE));
      candidates.push_back(owned.back().get());
    }
    {
      JobSortHeuristic heuristic(preemptor, &candidates);
      sorters = heuristic.sorters.size();
      auto start = std::chrono::steady_clock::now();
      heuristic.sort();
      auto end = std::chrono::steady_clock::now();
      ms = std::chrono::duration<double, std::milli>(end - start).count();
    }
    user->max_steps_running = -1;
    user->max_total_tasks = -1;
    state.SetIterationTime(ms / 1000.0);
    synthetic_cluster::terminate_all_steps(*central);
    world->leave_server_path(machines);
  }
  state.counters["candidates"] = kCandidates;
  state.counters["sorters"] = static_cast<double>(sorters);
  state.counters["ms_per_sort"] = ms;
}

BENCHMARK(BM_JobSortHeuristicSort)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_main::run_with_world(argc, argv, world); }
