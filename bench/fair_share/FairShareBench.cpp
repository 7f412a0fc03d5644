// The central manager's merged fair-share table: the merge of one schedd's report of 1,000
// records into a table of 1,000 users and 100 groups that 50 schedds feed, and the used-shares
// lookups of the step priorities, alone and while merges run on another thread.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "cmFairShare.h"
#include "qm/FairShare.h"

namespace {

const int kUsers = 1000;
const int kGroups = 100;
const int kSchedds = 50;

string user_name(int i) { return string("user") + string(static_cast<long long>(i)); }
string group_name(int i) { return string("group") + string(static_cast<long long>(i)); }
string schedd_name(int i) { return string("schedd") + string(static_cast<long long>(i)); }

// A schedd's report: users, then groups, each with some cpu, stamped at the time given.
std::unique_ptr<FairShareHashtable> report(int users, int groups, int stamp) {
  auto table = std::make_unique<FairShareHashtable>("report");
  for (int i = 0; i < users; ++i) {
    auto* record = new FairShareData(user_name(i), 10.0 + i, stamp, FairShareData::USER, 0);
    table->do_insert(record->record_key(), record, "bench");
  }
  for (int i = 0; i < groups; ++i) {
    auto* record = new FairShareData(group_name(i), 100.0 + i, stamp, FairShareData::GROUP, 0);
    table->do_insert(record->record_key(), record, "bench");
  }
  return table;
}

struct World {
  World() : table("globalCMFairShareHashtable") {
    FairShare::isOn = 1;
    FairShare::fair_share_interval = 168;
    FairShare::fair_share_total_shares = 100000;
    cmFairShare::addProcessors(64, string("bench"), nullptr);
    stamp = static_cast<int>(time(nullptr));
    for (int s = 0; s < kSchedds; ++s) {
      auto sent = report(kUsers, kGroups, stamp);
      table.receiveNewData(schedd_name(s), sent.get(), "bench");
    }
    for (int i = 0; i < kUsers; ++i) keys.push_back(string("USER_") + user_name(i));
  }
  cmFairShareHashtable table;
  int stamp = 0;
  std::vector<string> keys;
};

World& world() {
  static World* instance = new World();
  return *instance;
}

// One schedd's report of 1,000 user records merged into the full table (its own contributions
// replaced); the report is made outside the timing.
void BM_merge_report_of_1000(benchmark::State& state) {
  World& w = world();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto sent = report(kUsers, 0, w.stamp);
    state.ResumeTiming();
    w.table.receiveNewData(schedd_name(round++ % kSchedds), sent.get(), "bench");
    state.PauseTiming();
    sent.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_merge_report_of_1000)->Unit(benchmark::kMicrosecond);

void lookups(benchmark::State& state) {
  World& w = world();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(w.table.get_used_shares(w.keys[i % w.keys.size()]));
    i += 7;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_get_used_shares(benchmark::State& state) { lookups(state); }
BENCHMARK(BM_get_used_shares);

// The same lookups while another thread merges reports one after the other.
void BM_get_used_shares_while_merging(benchmark::State& state) {
  World& w = world();
  std::atomic<bool> stop{false};
  auto sent = report(kUsers, 0, w.stamp);
  std::thread merger([&] {
    while (!stop.load()) w.table.receiveNewData(schedd_name(0), sent.get(), "bench");
  });
  lookups(state);
  stop.store(true);
  merger.join();
}
BENCHMARK(BM_get_used_shares_while_merging)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
