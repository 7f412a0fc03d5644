// The torus step placement (Hard::schedule_orbis) in-process on a simulated 8x8x8 machine: steps
// asking for 1,024 and 4,096 c-nodes and for the shapes 2x2x2 and 4x4x4, each with MESH, TORUS
// and PREFER_TORUS, on the machine free and with 50 % and 90 % of its base partitions taken by
// partitions of the site (one base partition each, busy, spread over the machine in a fixed
// shuffled order). Small placements (32 and 128 c-nodes, MESH) on the free machine and with the
// first two node cards of every quarter in busy small partitions of the site (so that no quarter
// can hold 128 and the search for it visits every quarter). With partition reuse on, every base
// partition in a reusable partition of this scheduler's (weight 2 from a pre-scheduling pass of an
// empty queue, booked free for the pass as the backfill pass does), so that every candidate
// disturbs one and the search tries every wiring triple of every shape, after the search of the
// 512 reusable partitions that fit none of the requests. The model is filled and the busy partitions charged by one refresh before the
// timing; each iteration is one placement (the reason list cleared, the placement, the candidate
// released with its accumulator).
// Counters, per placement: "candidates" the candidates built (partition objects made), "checked"
// the wiring solutions checked (none for a small placement), "reasons" the texts in the reason list afterwards,
// "reason_share" the share of the placement's time spent appending to the reason list, "placed"
// 1 when a partition was found.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "BenchNullOutput.h"
#include "ConfigTestSupport.h"
#include "ScratchDir.h"
#include "Hard.h"
#include "SchedStructs.h"
#include "cm.h"
#include "cmObBP.h"
#include "cmObMachine.h"
#include "cmObManager.h"
#include "cmObPartition.h"
#include "cmObPartitionManager.h"
#include "cmObWiring.h"
#include "cmStep.h"
#include "qm/Credential.h"
#include "qm/Job.h"
#include "qm/ObManager.h"
#include "qm/StepVars.h"

namespace {

using Clock = std::chrono::steady_clock;

long long g_reason_ns = 0;
long long g_checked = 0;
long long g_candidates = 0;

}  // namespace

// The linker's wrap (see CMakeLists.txt) sends the scheduler's calls here.
extern "C" {
void __real__ZN17SchedulingReasons3addERK6string(const string& reason);
int __real__ZN11cmObMachine14check_solutionER10cmObWiringS1_S1_(cmObMachine* self, cmObWiring& x, cmObWiring& y,
                                                                  cmObWiring& z);

void __wrap__ZN17SchedulingReasons3addERK6string(const string& reason) {
  Clock::time_point start = Clock::now();
  __real__ZN17SchedulingReasons3addERK6string(reason);
  g_reason_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

int __wrap__ZN11cmObMachine14check_solutionER10cmObWiringS1_S1_(cmObMachine* self, cmObWiring& x, cmObWiring& y,
                                                                  cmObWiring& z) {
  int rc = __real__ZN11cmObMachine14check_solutionER10cmObWiringS1_S1_(self, x, y, z);
  ++g_checked;
  return rc;
}

void __real__ZN13cmObPartitionC1EP11cmObMachine(cmObPartition* self, cmObMachine* machine);

void __wrap__ZN13cmObPartitionC1EP11cmObMachine(cmObPartition* self, cmObMachine* machine) {
  ++g_candidates;
  __real__ZN13cmObPartitionC1EP11cmObMachine(self, machine);
}
}

namespace {

constexpr int kSide = 8;
constexpr int kBPs = kSide * kSide * kSide;

const char kKeywords[] = "ORBIS_ENABLED = true\nSCHEDULER_TYPE = BACKFILL\nORBIS_BRIDGE_LIBRARY = " QM_OBSIM_LIBRARY "\n";

struct World {
  World() : output(), files(kKeywords, "") {
    configure(false);
    central = std::make_unique<cm>();
    central->ob_manager = new cmObManager();
    central->ob_machine = new cmObMachine("ob_machine.lock");
    central->ob_part_manager = new cmObPartitionManager(central->ob_machine);
    central->ob_manager->initializeOb(central->ob_machine);
    // A fixed shuffle of the base partitions (a linear congruential sequence), the order they
    // are taken in.
    for (int i = 0; i < kBPs; ++i) order.push_back(i);
    unsigned int seed = 12345;
    for (int i = kBPs - 1; i > 0; --i) {
      seed = seed * 1103515245u + 12345u;
      int j = static_cast<int>((seed >> 8) % static_cast<unsigned int>(i + 1));
      std::swap(order[i], order[j]);
    }
    job = new Job();
    job->get_ref("bench");
    Credential* credential = new Credential();
    credential->user_name = "nobody";
    job->setCredential(credential);
    step = new cmStep();
    step->setNumber(0);
    step->mode = Step::ORBIS;
    step->get_ref("bench");
    step->job(job);
  }

  // The configuration with partition reuse on or off, swapped in.
  void configure(bool reuse) {
    files.write(std::string(kKeywords) + (reuse ? "ORBIS_REUSE_PARTITIONS = true\n" : ""), "");
    std::string problem;
    if (!files.install(&problem)) {
      fprintf(stderr, "bench_torus_placement: %s\n", problem.c_str());
      exit(1);
    }
  }

  // The simulator's state with `percent` % of the base partitions in busy site partitions, the
  // model filled from it and the partitions charged; answers false when that failed.
  // With `half_cards` instead every quarter of every base partition has its first two node cards
  // in a busy small partition of the site. With `reusable` instead (and reuse on) every base
  // partition in a reusable partition of ours, weighed and booked free as a pass does.
  bool occupy(int percent, bool half_cards = false, bool reusable = false) {
    const int key = reusable ? 2000 : half_cards ? 1000 : percent;
    if (key == current) return true;
    if (current == 2000 || current == -2) {
      central->ob_part_manager->decreaseVirtualByReusablePartitions();
      configure(false);
    }
    current = -1;
    const int taken = half_cards ? 0 : reusable ? kBPs : kBPs * percent / 100;
    std::string name = reusable ? std::string("reusable") : half_cards ? std::string("half-cards")
                                                                       : "occupied-" + std::to_string(percent);
    std::string text = "machine 8 8 8\n";
    char line[256];
    for (int bp = 0; reusable && bp < kBPs; ++bp) {
      snprintf(line, sizeof line,
               "partition U%d owner root desc \"Quarrymill Partition\" connection mesh state ready bps R%x%x%x\n", bp,
               bp % kSide, (bp / kSide) % kSide, bp / (kSide * kSide));
      text += line;
    }
    for (int i = 0; !reusable && i < taken; ++i) {
      const int bp = order[i];
      snprintf(line, sizeof line, "partition S%d owner alice desc \"site\" connection mesh state busy bps R%x%x%x\n", i,
               bp % kSide, (bp / kSide) % kSide, bp / (kSide * kSide));
      text += line;
    }
    int busy_cards = 0;
    for (int bp = 0; half_cards && bp < kBPs; ++bp) {
      char id[16];
      snprintf(id, sizeof id, "R%x%x%x", bp % kSide, (bp / kSide) % kSide, bp / (kSide * kSide));
      for (int q = 0; q < 4; ++q) {
        snprintf(line, sizeof line,
                 "partition C%d-%d owner alice desc \"site\" connection mesh small 1 state busy bps %s nodecards "
                 "%s-N%02d,%s-N%02d\n",
                 bp, q, id, id, 4 * q, id, 4 * q + 1);
        text += line;
        busy_cards += 2;
      }
    }
    std::string file = scratch.write(name + ".obsim", text);
    std::string state = scratch.file(name);
    std::string command = std::string(QM_OBSIM_PROGRAM) + " --state " + state + " init " + file + " >/dev/null";
    if (system(command.c_str()) != 0) return false;
    setenv("QM_OBSIM_STATE", state.c_str(), 1);
    cmObMachine* model = central->ob_machine;
    model->contextLock();
    if (model->resourcesInitialized) central->ob_manager->wipeResources(model);
    int rc = central->ob_manager->loadResources(model, 1);
    model->contextUnLock();
    if (rc != 0) return false;
    if (reusable) {
      configure(true);
      current = -2;  // the booking below is undone before any other state
    }
    hard.initializeOrbisResources();
    if (reusable) {
      hard.preschedule_orbis_reusable_partitions(central->globalwaitpath);
      central->ob_part_manager->increaseVirtualByReusablePartitions();
      std::vector<cmObPartition*> found;
      central->ob_part_manager->getReusablePartitions(found);
      if (static_cast<int>(found.size()) != kBPs) return false;
    }
    int busy = 0, cards = 0;
    UiListCursor cursor = nullptr;
    for (ObBP* bp = model->bpList.next(cursor); bp != nullptr; bp = model->bpList.next(cursor)) {
      busy += static_cast<cmObBP*>(bp)->exclusive.amount > 0 ? 1 : 0;
      for (int q = 0; q < 4; ++q) {
        for (cmObNodeCard* card : static_cast<cmObBP*>(bp)->quarters[q].nodeCards) cards += card->exclusive.amount > 0 ? 1 : 0;
      }
    }
    if (busy != taken || cards != busy_cards) return false;
    current = key;
    return true;
  }

  bench_output::NullOutput output;
  qm_config_test::ConfigFiles files;
  ScratchDir scratch;
  std::unique_ptr<cm> central;
  std::vector<int> order;
  int current = -1;  // the occupancy the model holds (-2: reusable, not complete)
  Job* job = nullptr;
  cmStep* step = nullptr;
  Hard hard;
};

World& world() {
  static World* instance = new World();
  return *instance;
}

struct Request {
  const char* name;
  int size;
  int side;  // a cube's side in base partitions, 0 for a request by size
};

struct Connection {
  const char* name;
  ob_connection_t value;
};

void BM_torus_placement(benchmark::State& state, Request request, Connection connection, int percent, bool half_cards,
                        bool reusable) {
  World& w = world();
  if (!w.occupy(percent, half_cards, reusable)) {
    state.SkipWithError("the occupied machine could not be set up");
    return;
  }
  StepVars* vars = w.step->stepVars();
  vars->ob_size = request.size;
  vars->ob_shape[0] = request.side;
  vars->ob_shape[1] = request.side;
  vars->ob_shape[2] = request.side;
  vars->ob_rotate = 0;
  vars->ob_partition = "";
  vars->ob_connection = connection.value;
  g_reason_ns = 0;
  g_checked = 0;
  g_candidates = 0;
  long long placement_ns = 0;
  int placed = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    SchedulingReasons::reasons.clear();
    Accumulator placement(1);
    placed = w.hard.schedule_orbis(w.step, &placement) == 0 ? 1 : 0;
    placement_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  }
  state.counters["candidates"] = benchmark::Counter(static_cast<double>(g_candidates), benchmark::Counter::kAvgIterations);
  state.counters["checked"] = benchmark::Counter(static_cast<double>(g_checked), benchmark::Counter::kAvgIterations);
  state.counters["reasons"] = static_cast<double>(SchedulingReasons::reasons.size());
  state.counters["reason_share"] = placement_ns > 0 ? static_cast<double>(g_reason_ns) / static_cast<double>(placement_ns) : 0.0;
  state.counters["placed"] = placed;
  SchedulingReasons::reasons.clear();
}

}  // namespace

int main(int argc, char** argv) {
  const Request requests[] = {{"size_1024", 1024, 0}, {"size_4096", 4096, 0}, {"shape_2x2x2", 0, 2}, {"shape_4x4x4", 0, 4}};
  const Connection connections[] = {{"MESH", OB_MESH}, {"TORUS", OB_TORUS}, {"PREFER_TORUS", OB_PREFER_TORUS}};
  const int occupancies[] = {0, 50, 90};
  for (int percent : occupancies) {
    for (const Request& request : requests) {
      for (const Connection& connection : connections) {
        std::string name = std::string("BM_torus_placement/") + request.name + "/" + connection.name + "/occupied_" +
                           std::to_string(percent);
        benchmark::RegisterBenchmark(name.c_str(), BM_torus_placement, request, connection, percent, false, false)
            ->Unit(benchmark::kMicrosecond);
      }
    }
  }
  // Small partitions, on the free machine and with half of every quarter's node cards in use.
  const Request smalls[] = {{"size_32", 32, 0}, {"size_128", 128, 0}};
  for (bool half : {false, true}) {
    for (const Request& request : smalls) {
      std::string name = std::string("BM_torus_placement/") + request.name + "/MESH/" + (half ? "half_cards" : "occupied_0");
      benchmark::RegisterBenchmark(name.c_str(), BM_torus_placement, request, connections[0], 0, half, false)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  // Partition reuse on, every base partition in a reusable partition: every candidate disturbs one.
  for (const Request& request : requests) {
    for (const Connection& connection : connections) {
      std::string name = std::string("BM_torus_placement/") + request.name + "/" + connection.name + "/reusable_all";
      benchmark::RegisterBenchmark(name.c_str(), BM_torus_placement, request, connection, 0, false, true)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fflush(nullptr);
  _exit(0);
}
