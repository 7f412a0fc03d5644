// The resource-set checks of one machine: cmMcmManager::check_usage on a machine of n = 2, 4, 8
// and 16 modules of 8 CPUs each with a request of memory affinity preferred and adapter affinity
// none that cannot be met (3 CPUs a task, more instances needed than the machine holds), so that
// every single module, the relaxed pass and every combination of 2 … n modules is walked; and
// cmCpuManager::check_usage alone (128 CPUs, 4 a task, 8 tasks handed out) with its allocations.
//
// The machines are built by hand under a cluster scheduling by ConsumableCpus; every check runs in
// the present (NOW, space 0), so it makes and drops its usages. Counters: us_per_check and, for
// the CPU check, allocations_per_check (0 under AddressSanitizer, which owns malloc).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "BenchAllocations.h"
#include "ConfigTestSupport.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmMcmManager.h"
#include "qm/CpuUsage.h"
#include "qm/RSetReq.h"
#include "qm/RSetUsage.h"
#include "qm/Resource.h"
#include "qm/ResourceAmountTime.h"

using bench_allocations::allocations;

namespace {

constexpr int kCpusPerModule = 8;

struct World {
  World() {
    std::string problem;
    if (!files.install(&problem)) {
      fprintf(stderr, "configuration: %s\n", problem.c_str());
      abort();
    }
    central = std::make_unique<cm>();
    ResourceAmountTime::numberVirtualSpaces = 1;
    ResourceAmountTime::currentVirtualSpace = 0;
    ResourceAmountTime::lastInterferingVirtualSpace = 0;
  }
  ~World() {
    for (cmMachine* machine : machines) machine->rel_ref(nullptr);
  }

  // A machine of that many CPUs with a ConsumableCpus resource and modules of 8 CPUs each.
  cmMachine* make(int cpus, int modules) {
    auto* machine = new cmMachine();
    machine->get_ref(nullptr);
    machine->init(string(("bench" + std::to_string(machines.size())).c_str()));
    machine->initDynamicMembers();
    machine->cpuManager()->set_availCpus(BitArray(cpus, 1));
    machine->resource_list().append(new QmResource(string("ConsumableCpus"), cpus, 0));
    for (int id = 0; id < modules; ++id) {
      QmMcm* mcm = QmMcm::allocate();
      mcm->set_mcmId(id);
      BitArray set(cpus);
      for (int cpu = id * kCpusPerModule; cpu < (id + 1) * kCpusPerModule; ++cpu) set += cpu;
      mcm->set_cpus(set);
      mcm->set_machine(machine);
      machine->mcmManager()->append_mcm(mcm);
    }
    machines.push_back(machine);
    return machine;
  }

  qm_config_test::ConfigFiles files{"SCHEDULE_BY_RESOURCES = ConsumableCpus\n", ""};
  std::unique_ptr<cm> central;
  std::vector<cmMachine*> machines;
};

World* world = nullptr;

void BM_McmCheckEveryCombination(benchmark::State& state) {
  const int modules = static_cast<int>(state.range(0));
  cmMachine* machine = world->make(modules * kCpusPerModule, modules);
  auto* manager = dynamic_cast<cmMcmManager*>(machine->mcmManager());
  const McmReq request(McmReq::MEM_PREF, McmReq::SNI_NONE, McmReq::ACCUMULATE, 3, nullptr);
  const int needed = modules * kCpusPerModule;  // more than the machine's CPUs can hold
  std::vector<RSetUsage*> usages;
  long long checks = 0;
  double seconds = 0;
  for (auto _ : state) {
    int pref_level = 0;
    const auto start = std::chrono::steady_clock::now();
    const int met = manager->check_usage(request, needed, needed, usages, QmAdapter::NOW, pref_level, nullptr);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(met);
    state.PauseTiming();
    for (RSetUsage* usage : usages) delete usage;
    usages.clear();
    state.ResumeTiming();
    ++checks;
  }
  state.counters["us_per_check"] = checks > 0 ? seconds * 1e6 / static_cast<double>(checks) : 0;
}
BENCHMARK(BM_McmCheckEveryCombination)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMicrosecond);

void BM_CpuCheck(benchmark::State& state) {
  cmMachine* machine = world->make(128, 0);
  auto* cpus = dynamic_cast<cmCpuManager*>(machine->cpuManager());
  std::vector<CpuUsage*> usages;
  long long checks = 0;
  long long allocated = 0;
  for (auto _ : state) {
    const long long before = allocations.load(std::memory_order_relaxed);
    const int met = cpus->check_usage(4, 1, 8, usages, nullptr, QmAdapter::NOW, nullptr);
    allocated += allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(met);
    state.PauseTiming();
    for (CpuUsage* usage : usages) delete usage;
    usages.clear();
    state.ResumeTiming();
    ++checks;
  }
  state.counters["allocations_per_check"] = checks > 0 ? static_cast<double>(allocated) / static_cast<double>(checks) : 0;
}
BENCHMARK(BM_CpuCheck)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  World made;
  world = &made;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  world = nullptr;
  fflush(nullptr);
  _exit(0);
}
