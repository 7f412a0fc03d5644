// The central manager's step orderings over many steps, and handing out job keys with the
// table empty and nearly full.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "cm.h"

namespace {

const int kSteps = 100000;

// One cm object and kSteps steps of one job, with varied ordering keys; ids are built up front.
class Model {
 public:
  Model() {
    central = std::make_unique<cm>();
    job = new cmJob();
    job->get_ref(nullptr);
    job->setScheddHost("bench");
    job->setNumber(1);
    std::mt19937 random(7);
    for (int i = 0; i < kSteps; ++i) {
      cmStep* step = new cmStep();
      step->get_ref(nullptr);
      step->setNumber(i);
      job->steps()->addStep(step);
      step->q_sysprio = static_cast<int>(random() % 100);
      step->prio_date = static_cast<int>(random() % 1000);
      step->sequence = static_cast<unsigned>(i);
      step->id();
      steps.push_back(step);
      ids.push_back(step->id());
    }
  }
  ~Model() {
    for (cmStep* step : steps) step->rel_ref(nullptr);
    job->rel_ref(nullptr);
  }

  std::unique_ptr<cm> central;
  cmJob* job;
  std::vector<cmStep*> steps;
  std::vector<string> ids;
};

Model& model() {
  static Model* instance = new Model();
  return *instance;
}

void BM_step_prio_compare(benchmark::State& state) {
  Model& m = model();
  size_t i = 0;
  for (auto _ : state) {
    cmStep* a = m.steps[i % kSteps];
    cmStep* b = m.steps[(i * 7919 + 13) % kSteps];
    benchmark::DoNotOptimize(step_prio_compare(a, b));
    ++i;
  }
}
BENCHMARK(BM_step_prio_compare);

void BM_step_id_compare(benchmark::State& state) {
  Model& m = model();
  size_t i = 0;
  for (auto _ : state) {
    cmStep* a = m.steps[i % kSteps];
    string* key = &m.ids[(i * 7919 + 13) % kSteps];
    benchmark::DoNotOptimize(step_id_compare(a, key));
    ++i;
  }
}
BENCHMARK(BM_step_id_compare);

// createJobKey with `in_use` keys taken; each handed-out key is given back at once.
void BM_createJobKey(benchmark::State& state) {
  cm& central = *model().central;
  const int in_use = static_cast<int>(state.range(0));
  central.job_keys.reset(0);
  for (int bit = 0; bit < in_use; ++bit) central.job_keys += bit;
  central.last_job_key = 0;
  for (auto _ : state) {
    int key = central.createJobKey();
    benchmark::DoNotOptimize(key);
    if (key > 0) central.job_keys -= key - 1;
    central.last_job_key = 0;  // every search starts at the first key
  }
  central.job_keys.reset(0);
}
BENCHMARK(BM_createJobKey)->Arg(0)->Arg(60000);

}  // namespace

BENCHMARK_MAIN();
