// The gang scheduler's disjoint sets on 1,000 and 5,000 machines of 8 CPUs.
//
// Counting: one pass's count of every machine into one set (set_reset_data, then
// set_node_update(machine, 1) for each machine under its lock, as the gang pass counts them), with
// every machine at MPL 1, and with the MPLs rising from 1 to 8 along the index order (each rise
// makes the set apply the new maximum to every machine counted so far).
// Reorganisation: reorganize_disjoint_sets over one set of 5,000 machines that 2,000 running steps
// (each on 3 or 4 machines, every step sharing its last machine with the next) tie into one group.
// Each runs with the debug categories off and with D_FULLDEBUG on (the lines written to /dev/null).
//
// Counters: ns_per_machine (wall time of one pass over one machine), update_mpl_counts (calls in
// one pass), peak_kib (growth of the resident peak during the reorganisations).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "BenchMemory.h"
#include "ConfigTestSupport.h"
#include "Gang.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/Printer.h"

namespace {

constexpr int kMachines = 5000;
constexpr int kCpus = 8;
constexpr int kSteps = 2000;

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
    gang->node_subset_size = 64;
    for (int i = 0; i < kMachines; ++i) {
      char name[32];
      snprintf(name, sizeof name, "gs%05d", i);
      cmMachine* m = new cmMachine;
      m->get_ref(nullptr);
      m->init(string(name));
      m->set_cpus(kCpus);
      m->max_starters = kCpus;
      m->max_mpl_cnt = 1;
      machines.push_back(m);
    }
    gang->NumberOfBits = ((kMachines + 31) / 32) * 32;
  }

  qm_config_test::ConfigFiles files;
  std::unique_ptr<cm> central;
  Gang* gang = nullptr;
  std::vector<cmMachine*> machines;
  std::vector<cmStep*> steps;
};

World* world = nullptr;

// The default printer of a case: D_ALWAYS only, or with D_FULLDEBUG, into /dev/null.
struct Output {
  explicit Output(bool full) {
    FILE* sink = fopen("/dev/null", "a");
    printer = new Printer(new PrinterToFile(sink, "/dev/null", 1), static_cast<long long>(D_ALWAYS | (full ? D_FULLDEBUG : 0)));
    printer->get_ref();
    Printer::setDefPrinter(printer);
  }
  ~Output() {
    Printer::setDefPrinter(nullptr);
    printer->rel_ref();
  }
  Printer* printer;
};

// args: machines, MPLs rising (0/1), D_FULLDEBUG (0/1).
void BM_Counting(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool rising = state.range(1) != 0;
  Output output(state.range(2) != 0);
  Gdisjset set(world->gang->NumberOfBits);
  for (int i = 0; i < n; ++i) *set.set_machines += world->machines[static_cast<size_t>(i)]->index;
  int calls = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < n; ++i) world->machines[static_cast<size_t>(i)]->max_mpl_cnt = rising ? 1 + i * 8 / n : 1;
    set.set_reset_data();
    calls = 0;
    state.ResumeTiming();
    for (int i = 0; i < n; ++i) {
      cmMachine* m = world->machines[static_cast<size_t>(i)];
      const int max_before = set.set_max_mpl_cnt;
      const int cur_before = set.set_cur_mpl_cnt;
      m->machine_lock.p();
      set.set_node_update(m, 1);
      m->machine_lock.v();
      if (set.set_max_mpl_cnt != max_before || set.set_cur_mpl_cnt != cur_before) ++calls;
    }
  }
  state.counters["ns_per_machine"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["update_mpl_counts"] = calls;
}
BENCHMARK(BM_Counting)
    ->ArgNames({"machines", "rising", "fulldebug"})
    ->ArgsProduct({{1000, 5000}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

void BM_Reorganisation(benchmark::State& state) {
  Output output(state.range(0) != 0);
  cm& central = *world->central;
  if (world->steps.empty()) {
    for (int j = 0; j < kSteps; ++j) {
      cmStep* s = new cmStep;
      s->get_ref(nullptr);
      s->setNumber(j + 1);
      s->sequence = static_cast<unsigned int>(j + 1);
      const int first = j * kMachines / kSteps;
      int last = (j + 1) * kMachines / kSteps;
      if (last >= kMachines) last = kMachines - 1;
      s->run_mach = new cmMachine*[static_cast<size_t>(last - first + 2)]();
      for (int i = first; i <= last; ++i) {
        cmMachine* m = world->machines[static_cast<size_t>(i)];
        s->run_mach[s->run_machine_count++] = m;
        m->machine_steppath.insert(s, s);
      }
      world->steps.push_back(s);
    }
    Gdisjset* all = new Gdisjset(world->gang->NumberOfBits);
    BitVector bits(world->gang->NumberOfBits, 0);
    for (cmMachine* m : world->machines) bits += m->index;
    all->set_node_add(&bits);
    central.Gdisjsetpath.do_enqueue(all, nullptr);
  }
  bench_memory::reset_peak_rss();
  const long base = bench_memory::rss_kib("VmRSS");
  for (auto _ : state) world->gang->reorganize_disjoint_sets();
  state.counters["peak_kib"] = static_cast<double>(bench_memory::rss_kib("VmHWM") - base);
  state.counters["sets"] = central.Gdisjsetpath.count();
}
BENCHMARK(BM_Reorganisation)->ArgNames({"fulldebug"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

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
