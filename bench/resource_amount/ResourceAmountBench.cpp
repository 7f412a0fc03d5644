// Speed of resource amounts: taking and giving back the current step's requirement over random
// spans of 64 or 1,024 virtual spaces (ns per update), the span read getVirtual(0, 63) (ns per
// call), and the set-valued amount over BitArray: decreaseVirtual over 16 spaces with 64-bit sets.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "qm/BitArray.h"
#include "qm/ResourceAmountTime.h"
#include "util/ResourceAmount.h"

namespace {

constexpr int kAmounts = 1000;

struct Span {
  int from, to;
};

// 1,000 amounts of connotation 0 with a slot for every space, and random spans within the spaces.
struct Amounts {
  explicit Amounts(int spaces) : amounts(kAmounts, ResourceAmount<int>(ResourceAmount<int>::AMOUNT_AVAILABLE)) {
    ResourceAmountTime::numberVirtualSpaces = spaces;
    std::mt19937 random(3);
    for (ResourceAmount<int>& amount : amounts) {
      amount.increaseReal(1000, spaces - 1);
      amount.resetVirtual(0);
      amount.requirement = 1 + static_cast<int>(random() % 8);
    }
    for (int i = 0; i < 4096; ++i) {
      int from = static_cast<int>(random() % spaces);
      int to = from + static_cast<int>(random() % (spaces - from));
      spans.push_back({from, to});
    }
  }
  std::vector<ResourceAmount<int>> amounts;
  std::vector<Span> spans;
};

void per_operation(benchmark::State& state, const char* name, long long operations) {
  state.counters[name] = benchmark::Counter(static_cast<double>(operations),
                                            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One decrease and one increase of every amount per span: two updates each.
void BM_RequirementUpdates(benchmark::State& state) {
  Amounts made(static_cast<int>(state.range(0)));
  size_t next = 0;
  for (auto _ : state) {
    const Span& span = made.spans[next++ % made.spans.size()];
    ResourceAmountTime::currentVirtualSpace = span.from;
    ResourceAmountTime::lastInterferingVirtualSpace = span.to;
    for (ResourceAmount<int>& amount : made.amounts) amount.decreaseVirtualResourcesByRequirements();
    for (ResourceAmount<int>& amount : made.amounts) amount.increaseVirtualResourcesByRequirements();
  }
  per_operation(state, "s_per_update", 2LL * kAmounts);
}
BENCHMARK(BM_RequirementUpdates)->Arg(64)->Arg(1024);

void BM_GetVirtualFirst64(benchmark::State& state) {
  Amounts made(static_cast<int>(state.range(0)));
  long long sum = 0;
  for (auto _ : state) {
    for (const ResourceAmount<int>& amount : made.amounts) sum += amount.getVirtual(0, 63);
  }
  benchmark::DoNotOptimize(sum);
  per_operation(state, "s_per_call", kAmounts);
}
BENCHMARK(BM_GetVirtualFirst64)->Arg(64)->Arg(1024);

// The set amount over the model's BitArray: every one of 1,000 amounts holds 64-CPU sets at all
// 64 spaces, and each update takes a set of 32 CPUs out of 16 consecutive spaces.
void BM_BitArrayDecreaseVirtual16(benchmark::State& state) {
  ResourceAmountTime::numberVirtualSpaces = 64;
  typedef ResourceAmountEnh<BitArray> CpuSetAmount;
  std::vector<CpuSetAmount> amounts(kAmounts, CpuSetAmount(CpuSetAmount::AMOUNT_IN_USE));
  BitArray all(64, 1);
  for (auto& amount : amounts) amount.increaseVirtual(all, 0, 63);
  BitArray taken(64, 0);
  for (int cpu = 0; cpu < 64; cpu += 2) taken += cpu;
  int from = 0;
  for (auto _ : state) {
    for (auto& amount : amounts) amount.decreaseVirtual(taken, from, from + 15);
    from = (from + 1) % 48;
  }
  per_operation(state, "s_per_update", kAmounts);
}
BENCHMARK(BM_BitArrayDecreaseVirtual16);

}  // namespace

BENCHMARK_MAIN();
