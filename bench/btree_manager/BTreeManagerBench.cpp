// Speed of the locked B-tree manager at 100,000 reference-counted steps, in an index by id and
// in one ordered by priority: enqueue, find (with the allocations a find makes), a full scan and
// dequeue. Each figure is per operation (ns) or per scan (ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "BenchAllocations.h"
#include "qm/Context.h"
#include "qm/String.h"
#include "util/BTreeManager.h"

using bench_allocations::allocations;

namespace {

// The benchmark bodies are templates over an index type that supplies the manager type, a factory
// and the key of a step, so the same loop measures either ordering. They share one set of steps,
// built once; fill inserts them in shuffled order and empty takes them out in creation order. Each
// benchmark makes its own manager and empties it again before the manager is destroyed, so no run
// starts with entries left by another.
constexpr int kSteps = 100000;

class BenchStep : public Context {
 public:
  BenchStep(const string& id, int priority) : step_id(id), priority(priority) {}
  string step_id;
  int priority;
};

// Compares an element of the tree with a bare id, not with a second step, so the key passed must
// be a string pointer, as ById::key returns.
int step_id_compare(void* object, void* key) {
  return strcmp(static_cast<BenchStep*>(object)->step_id.chars(), static_cast<string*>(key)->chars());
}

// Higher priority first; equal priorities by id.
int step_prio_compare(void* object, void* key) {
  auto* a = static_cast<BenchStep*>(object);
  auto* b = static_cast<BenchStep*>(key);
  // A step of priority 7 compared with one of priority 3 gives -1 and so sorts first.
  if (a->priority != b->priority) return a->priority > b->priority ? -1 : 1;
  // With 1,000 possible priorities for 100,000 steps, about 100 steps share each one; the id tells
  // them apart, so a find or dequeue names exactly one step.
  return strcmp(a->step_id.chars(), b->step_id.chars());
}

// The steps, each held by the benchmark, and a random order of them for the lookups.
struct Steps {
  Steps() {
    // The fixed seed repeats the same priorities on every run, which keeps runs comparable.
    std::mt19937 random(5);
    for (int i = 0; i < kSteps; ++i) {
      all.push_back(new BenchStep(string("host.") + string(i) + ".0", static_cast<int>(random() % 1000)));
      // This reference belongs to the benchmark and is given back in the destructor; it keeps a
      // step usable while no index contains it.
      all.back()->get_ref(nullptr);
    }
    shuffled = all;
    std::shuffle(shuffled.begin(), shuffled.end(), random);
  }
  ~Steps() {
    for (BenchStep* step : all) step->rel_ref(nullptr);
  }
  std::vector<BenchStep*> all;
  std::vector<BenchStep*> shuffled;
};

Steps& steps() {
  static Steps* made = new Steps;
  return *made;
}

// The two indexes: by id (key: the id) and by priority (key: the step itself).
struct ById {
  typedef BTreeManager<BenchStep, string> Manager;
  static Manager* make() { return new Manager(step_id_compare); }
  // Points into the step itself, so making a key copies no string and allocates nothing that would
  // disturb the find counters.
  static string* key(BenchStep* step) { return &step->step_id; }
};
struct ByPriority {
  typedef BTreeManager<BenchStep, BenchStep> Manager;
  static Manager* make() { return new Manager(step_prio_compare); }
  static BenchStep* key(BenchStep* step) { return step; }
};

template <class Index>
void fill(typename Index::Manager& manager) {
  for (BenchStep* step : steps().shuffled) manager.enqueue(step, Index::key(step));
}

template <class Index>
void empty(typename Index::Manager& manager) {
  for (BenchStep* step : steps().all) manager.dequeue(Index::key(step));
}

void per_operation(benchmark::State& state, const char* name, long long operations) {
  // The flags multiply the count by the iterations, divide by the elapsed time and invert the
  // result, leaving seconds per operation: 100,000 operations in a 50 ms iteration give 0.0000005
  // s, or 500 ns.
  state.counters[name] = benchmark::Counter(static_cast<double>(operations),
                                            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

template <class Index>
void BM_Enqueue(benchmark::State& state) {
  std::unique_ptr<typename Index::Manager> manager(Index::make());
  for (auto _ : state) {
    fill<Index>(*manager);
    // Emptying is kept off the clock, and every timed fill starts from an empty tree.
    state.PauseTiming();
    empty<Index>(*manager);
    state.ResumeTiming();
  }
  per_operation(state, "s_per_enqueue", kSteps);
}

template <class Index>
void BM_Find(benchmark::State& state) {
  std::unique_ptr<typename Index::Manager> manager(Index::make());
  fill<Index>(*manager);
  manager->find(Index::key(steps().all[0]))->rel_ref(nullptr);  // the member path's first growth
  // Read after the fill and the warm-up find, so their allocations stay out of the figure.
  long long before = allocations.load();
  for (auto _ : state) {
    for (BenchStep* step : steps().shuffled) {
      BenchStep* found = manager->find(Index::key(step));
      // Gives back the reference that find took for the caller; its cost is part of the time per
      // find.
      found->rel_ref(nullptr);
    }
  }
  long long made = allocations.load() - before;
  per_operation(state, "s_per_find", kSteps);
  // Three iterations with 300,000 allocations between them would give 1 per find.
  state.counters["allocations_per_find"] =
      static_cast<double>(made) / (static_cast<double>(state.iterations()) * kSteps);
  empty<Index>(*manager);
}

// The lookup through a path of the caller's, under the shared lock.
template <class Index>
void BM_FindWithPath(benchmark::State& state) {
  std::unique_ptr<typename Index::Manager> manager(Index::make());
  fill<Index>(*manager);
  // Lives outside the loop so that all lookups reuse its storage; the find below grows it before
  // counting begins.
  typename Index::Manager::Path path(0, 5);
  manager->find(path, Index::key(steps().all[0]))->rel_ref(nullptr);
  long long before = allocations.load();
  for (auto _ : state) {
    for (BenchStep* step : steps().shuffled) {
      BenchStep* found = manager->find(path, Index::key(step));
      found->rel_ref(nullptr);
    }
  }
  long long made = allocations.load() - before;
  per_operation(state, "s_per_find", kSteps);
  state.counters["allocations_per_find"] =
      static_cast<double>(made) / (static_cast<double>(state.iterations()) * kSteps);
  empty<Index>(*manager);
}

// The scan hands its second argument through as seen, here the address of the running total.
void count_step(BenchStep*, void* seen, void*) { ++*static_cast<long long*>(seen); }

template <class Index>
void BM_Scan(benchmark::State& state) {
  std::unique_ptr<typename Index::Manager> manager(Index::make());
  fill<Index>(*manager);
  long long seen = 0;
  for (auto _ : state) manager->scan(count_step, &seen, nullptr);
  benchmark::DoNotOptimize(seen);
  empty<Index>(*manager);
}

template <class Index>
void BM_Dequeue(benchmark::State& state) {
  std::unique_ptr<typename Index::Manager> manager(Index::make());
  for (auto _ : state) {
    // The reverse of BM_Enqueue: filling is off the clock and only the removals are timed.
    state.PauseTiming();
    fill<Index>(*manager);
    state.ResumeTiming();
    empty<Index>(*manager);
  }
  per_operation(state, "s_per_dequeue", kSteps);
}

// The time shown is for a whole pass over kSteps; the cost of a single step is in the counter.
BENCHMARK_TEMPLATE(BM_Enqueue, ById)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Enqueue, ByPriority)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Find, ById)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Find, ByPriority)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_FindWithPath, ById)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Scan, ById)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Scan, ByPriority)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Dequeue, ById)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Dequeue, ByPriority)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
