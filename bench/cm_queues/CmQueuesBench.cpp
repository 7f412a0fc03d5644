// The central manager's step queues at the size of a busy cluster: moving IDLE steps out of and
// back into their queues, walking the global wait queue, filing a user's steps that arrive in
// reverse system order, and the resident memory a queued IDLE step costs.
//
// The steps are made the way intake leaves them: a job of one step (one node, one task) from a
// schedd, entered in jobpath and global_steppath, set up by cmStep::initialize, filed with its
// user and enqueued IDLE. The records read their limits from a configuration in a scratch
// directory (no limits).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ConfigTestSupport.h"
#include "cm.h"
#include "qm/Node.h"
#include "qm/Task.h"

namespace {

constexpr int kSteps = 10000;
constexpr int kUsers = 100;
constexpr int kClasses = 10;
constexpr int kGroups = 10;

const char kKeywords[] = "SYSPRIO = 0 - QDate\n";

// One configuration and one cm object for the whole program.
class Daemon {
 public:
  Daemon() : files_(kKeywords, "") {
    std::string problem;
    if (!files_.install(&problem)) {
      fprintf(stderr, "configuration: %s\n", problem.c_str());
      _exit(1);
    }
    central = std::make_unique<cm>();
  }
  std::unique_ptr<cm> central;

 private:
  qm_config_test::ConfigFiles files_;
};

cm& daemon() {
  static Daemon* instance = new Daemon();
  return *instance->central;
}

// A batch of queued IDLE steps spread round-robin over the users, groups and classes, in jobs of
// steps_per_job steps; the batch number keeps the job numbers of batches apart. Going away it
// takes its steps out of every queue and index again.
class QueuedSteps {
 public:
  QueuedSteps(int batch, int count, int steps_per_job = 1) {
    cm& central = daemon();
    std::mt19937 random(static_cast<unsigned>(batch) + 1);
    for (int i = 0; i < count; ++i) {
      const int job_number = i / steps_per_job;
      char user[16], group[16], job_class[16];
      snprintf(user, sizeof user, "user%03d", job_number % kUsers);
      snprintf(group, sizeof group, "group%d", job_number % kGroups);
      snprintf(job_class, sizeof job_class, "class%d", (job_number / kUsers) % kClasses);
      if (i % steps_per_job == 0) {
        cmJob* job = new cmJob();
        job->get_ref("bench");
        job->setScheddHost("schedd.bench");
        job->setNumber(batch * 1000000 + job_number);
        job->queue_date = 1700000000 + static_cast<int>(random() % 100000);
        job->credential()->user_name = user;
        string job_id = job->id();
        central.jobpath.enqueue(job, &job_id);
        jobs_.push_back(job);
      }
      cmJob* job = jobs_.back();
      cmStep* step = new cmStep();
      step->get_ref("bench");
      step->setNumber(i % steps_per_job);
      step->state = Step::IDLE;
      step->stepVars()->group = group;
      step->stepVars()->job_class = job_class;
      Node* node = new Node;
      node->max_instances = 1;
      Task* task = new Task;
      task->num_tasks = 1;
      node->addTask(task);
      step->addNode(node);
      job->steps()->addStep(step);
      string step_id = step->id();
      central.global_steppath.enqueue(step, &step_id);
      step->initialize();
      steps_.push_back(step);
    }
    UpdateQueuesGuard hold("bench");
    for (cmStep* step : steps_) {
      central.add_to_user(step);
      central.enqueue_step(step);
    }
  }
  ~QueuedSteps() {
    cm& central = daemon();
    {
      UpdateQueuesGuard hold("bench");
      for (cmStep* step : steps_) {
        central.dequeue_step(step);
        central.unqueue_step(step);
        step->user_class_rec->queued_queue.remove(step);
        step->group_class_rec->queued_queue.remove(step);
      }
    }
    for (cmStep* step : steps_) {
      string step_id = step->id();
      central.global_steppath.dequeue(&step_id);
      step->job()->steps()->removeStep(step);
      step->rel_ref("bench");
    }
    for (cmJob* job : jobs_) {
      string job_id = job->id();
      central.jobpath.dequeue(&job_id);
      job->rel_ref("bench");
    }
  }
  QueuedSteps(const QueuedSteps&) = delete;
  QueuedSteps& operator=(const QueuedSteps&) = delete;

  const std::vector<cmStep*>& steps() const { return steps_; }

 private:
  std::vector<cmJob*> jobs_;
  std::vector<cmStep*> steps_;
};

// The resident set of the process in bytes.
long long resident_bytes() {
  FILE* statm = fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  long long size = 0, resident = 0;
  int read = fscanf(statm, "%lld %lld", &size, &resident);
  fclose(statm);
  return read == 2 ? resident * sysconf(_SC_PAGESIZE) : 0;
}

// The heap in use (allocated and not freed) in bytes.
long long heap_bytes() {
  struct mallinfo2 info = mallinfo2();
  return static_cast<long long>(info.uordblks + info.hblkhd);
}

// (d) What a queued IDLE step costs, in jobs of one step (the job counted with its step) and of
// ten: one batch is made first so that the records and the indexes' first nodes are there, then
// two more batches are measured. The growth of the resident set is reported by the first
// measurement of the process only (later ones reuse the pages earlier batches gave back); the
// growth of the heap in use by every one.
void BM_ResidentMemoryPerQueuedIdleStep(benchmark::State& state) {
  static bool first_measurement = true;
  const int steps_per_job = static_cast<int>(state.range(0));
  const int batch = steps_per_job * 10;
  double resident_per_step = 0;
  double heap_per_step = 0;
  for (auto _ : state) {
    QueuedSteps warm(batch + 1, kSteps, steps_per_job);
    long long resident_before = resident_bytes();
    long long heap_before = heap_bytes();
    QueuedSteps second(batch + 2, kSteps, steps_per_job);
    QueuedSteps third(batch + 3, kSteps, steps_per_job);
    resident_per_step = static_cast<double>(resident_bytes() - resident_before) / (2.0 * kSteps);
    heap_per_step = static_cast<double>(heap_bytes() - heap_before) / (2.0 * kSteps);
  }
  if (first_measurement) {
    state.counters["resident_bytes_per_step"] = resident_per_step;
    state.counters["resident_KiB_per_10000"] = resident_per_step * kSteps / 1024.0;
  }
  first_measurement = false;
  state.counters["heap_bytes_per_step"] = heap_per_step;
}
BENCHMARK(BM_ResidentMemoryPerQueuedIdleStep)->ArgName("steps_per_job")->Arg(1)->Arg(10)->Iterations(1)->Unit(
    benchmark::kMillisecond);

// (a) dequeue_step then enqueue_step of every step of a batch of 10,000 IDLE steps of 100 users
// in 10 classes, under one hold of queues_lock (as a scheduling pass holds it).
void BM_DequeueEnqueueIdleSteps(benchmark::State& state) {
  QueuedSteps batch(4, kSteps);
  cm& central = daemon();
  for (auto _ : state) {
    UpdateQueuesGuard hold("bench");
    for (cmStep* step : batch.steps()) {
      central.dequeue_step(step);
      central.enqueue_step(step);
    }
  }
  state.counters["s_per_operation"] = benchmark::Counter(
      2.0 * kSteps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DequeueEnqueueIdleSteps)->Unit(benchmark::kMillisecond);

void add_sysprio(cmStep* step, void* sum, void* unused) {
  (void)unused;
  *static_cast<long long*>(sum) += step->q_sysprio;
}

// (b) One locked walk of globalwaitpath holding the 10,000 IDLE steps of a batch.
void BM_WalkGlobalWaitPath(benchmark::State& state) {
  QueuedSteps batch(5, kSteps);
  cm& central = daemon();
  if (central.globalwaitpath.count() != kSteps) state.SkipWithError("globalwaitpath does not hold the batch");
  long long sum = 0;
  for (auto _ : state) {
    central.globalwaitpath.scan(add_sysprio, &sum, nullptr);
    benchmark::DoNotOptimize(sum);
  }
  state.counters["s_per_step"] = benchmark::Counter(
      kSteps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WalkGlobalWaitPath)->Unit(benchmark::kMicrosecond);

// (c) add_to_user of IDLE steps of one user in one class, each better in the system order
// than every step before it while the user's own order puts it last (the repositioning case).
void BM_AddToUserReverseSystemOrder(benchmark::State& state) {
  cm& central = daemon();
  UserRec* user = central.do_get_user(const_cast<char*>("reverse"));
  GroupRec* group = central.do_get_group(const_cast<char*>("reverse"));
  ClassRec* record = nullptr;
  {
    UpdateQueuesGuard hold("bench");
    central.classpath.p();
    record = central.classpath.do_get(const_cast<char*>("reverse"));
    central.classpath.v();
  }
  AuxClassRec* uclass = user->get_uclass(record);
  AuxClassRec* gclass = group->get_gclass(record);
  // The steps are known to their user and group, as set-up leaves them.
  const int count = static_cast<int>(state.range(0));
  user->step_count += count;
  group->step_count += count;
  for (auto _ : state) {
    std::vector<cmStep*> steps;
    steps.reserve(count);
    for (int i = 0; i < count; ++i) {
      cmStep* step = new cmStep();
      step->get_ref("bench");
      step->setNumber(i);
      step->state = Step::IDLE;
      step->q_sysprio = i;
      step->sysprio = count - i;
      step->sequence = static_cast<unsigned>(i);
      step->user_rec = user;
      step->group_rec = group;
      step->class_rec = record;
      step->user_class_rec = uclass;
      step->group_class_rec = gclass;
      steps.push_back(step);
    }
    // Each step is enqueued IDLE after its filing, as intake does, so that the steps it is
    // repositioned against stand in their queues; only add_to_user is timed.
    std::chrono::steady_clock::duration filing{0};
    {
      UpdateQueuesGuard hold("bench");
      for (cmStep* step : steps) {
        auto start = std::chrono::steady_clock::now();
        central.add_to_user(step);
        filing += std::chrono::steady_clock::now() - start;
        central.enqueue_step(step);
      }
      for (cmStep* step : steps) {
        central.dequeue_step(step);
        central.unqueue_step(step);
        uclass->queued_queue.remove(step);
        gclass->queued_queue.remove(step);
      }
    }
    for (cmStep* step : steps) step->rel_ref("bench");
    state.SetIterationTime(std::chrono::duration<double>(filing).count());
  }
  user->step_count -= count;
  group->step_count -= count;
  state.counters["s_per_step"] = benchmark::Counter(
      count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// Each new step's key moves through every earlier one, so the total grows with the square of the
// count: 1,000 steps show the shape, 10,000 the figure asked for.
BENCHMARK(BM_AddToUserReverseSystemOrder)
    ->ArgName("steps")
    ->Arg(1000)
    ->Arg(kSteps)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
