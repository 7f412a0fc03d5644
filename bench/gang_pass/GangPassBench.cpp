// One gang pass (Gang::do_dispatching) over a full cluster: 100 or 1,000 machines of 8 starters
// and 8 CPUs (max_mpl_cnt 1), each running one 8-task step in slice 0 with its own end time, on
// serverpath and grouped into sets by scheduler_init; 0 or 1,000 waiting parallel steps of one
// class asking for 1 to 4 machines (one task each, a wall-clock limit of 100 s, current machine
// maps), each of a job of its own. Nothing can start: the first waiting step is the top dog and gets a reservation, the
// rest are secondary steps tried around it, and every step stays Idle, so the passes repeat.
//
// A second thread plays an inbound transaction: it takes "Update Queues" (as every change to the
// queues does) every 200 us while the passes run, and records its longest wait. Between two
// passes (timing paused) the pass thread sleeps 2 ms, as the daemon waits for its next pass: the
// queues lock is not fair, and passes back to back would starve the transaction altogether.
//
// Args: machines, waiting steps, 0 every debug category off / 1 D_FULLDEBUG on (to /dev/null).
// Counters: ms_per_pass, max_queues_wait_ms (the longest wait for the queues lock).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchNullOutput.h"
#include "ConfigTestSupport.h"
#include "ClassRec.h"
#include "Gang.h"
#include "GroupRec.h"
#include "SchedStructs.h"
#include "UserRec.h"
#include "cm.h"
#include "cmJob.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/BitArray.h"
#include "qm/DebugFlags.h"
#include "qm/Node.h"
#include "qm/StepVars.h"
#include "qm/Task.h"

namespace {

constexpr int kCpus = 8;
constexpr int kLimit = 100;  // each waiting step's wall-clock limit, seconds

struct World {
  World(int machine_count, int waiting_count) : files("", "") {
    std::string problem;
    if (!files.install(&problem)) {
      fprintf(stderr, "configuration: %s\n", problem.c_str());
      return;
    }
    central = std::make_unique<cm>();
    gang = new Gang;
    central->scheduler = gang;
    central->classpath.p();
    cls = central->classpath.do_get(const_cast<char*>("bench"));
    central->classpath.v();
    user = std::make_unique<UserRec>(const_cast<char*>("ann"));
    group = std::make_unique<GroupRec>(const_cast<char*>("staff"));
    const time_t now = time(nullptr);
    int number = 0;
    for (int i = 0; i < machine_count; ++i) {
      char name[32];
      snprintf(name, sizeof name, "gp%05d", i);
      cmMachine* m = new cmMachine;
      m->get_ref(nullptr);
      m->init(string(name));
      m->set_cpus(kCpus);
      m->max_starters = kCpus;
      m->max_mpl_cnt = 1;
      m->get_runclass(cls)->max = kCpus;
      central->serverpath.enqueue(m, nullptr);
      machines.push_back(m);
      // Its running step: all 8 cells of slice 0, ending 1,000 s + i from now.
      cmStep* step = new_step(++number, Step::RUNNING);
      Node* node = new Node;
      Task* task = new Task;
      task->num_tasks = kCpus;
      node->addTask(task);
      node->min_instances = node->max_instances = 1;
      node->addMachine(m);
      step->addMachine(m);
      step->addNode(node);
      step->run_mach = new cmMachine*[2]();
      cm::note_assigned_machine(step, m);
      step->mplID(0);
      step->initiator_total = kCpus;
      step->expected_end_time = static_cast<int>(now + 1000 + i);
      m->machine_steppath.insert(step, step);
      for (int cpu = 0; cpu < kCpus; ++cpu) m->consumeGangMatrixSlot(cpu, 0, step);
      m->setCurrentMPL(1);
      m->tasks_running.amount = kCpus;
      m->get_runclass(cls)->count.amount = kCpus;
      running.push_back(step);
    }
    central->serverpath.p();
    gang->scheduler_init();
    central->serverpath.v();
    while (gang->NumberOfBits <= central->machine_count) gang->NumberOfBits += 32;
    for (int k = 0; k < waiting_count; ++k) {
      cmStep* step = new_step(++number, Step::IDLE);
      step->stepVars()->wall_clock_limit.hard = kLimit;
      Node* node = new Node;
      Task* task = new Task;
      task->num_tasks = 1;
      node->addTask(task);
      node->min_instances = node->max_instances = 1 + k % 4;
      step->addNode(node);
      BitVector* map = new BitVector(gang->NumberOfBits, 0);
      for (cmMachine* m : machines) *map += m->index;
      step->vector_map.insert(map);
      step->vector_map_machines = central->machine_count;
      step->vector_map_time = gang->domain_changed_time + 1;
      central->globalwaitpath.enqueue(step, step);
      waiting.push_back(step);
    }
  }

  // A step of a job of its own (step ids are built once, from the job's).
  cmStep* new_step(int number, Step::state_code state) {
    cmJob* job = dynamic_cast<cmJob*>(Job::allocate());
    job->get_ref(nullptr);
    job->setScheddHost("gpschedd");
    job->setNumber(number);
    cmStep* step = new cmStep;
    step->setNumber(0);
    step->get_ref(nullptr);
    job->steps()->addStep(step);
    step->state = state;
    step->sequence = static_cast<unsigned int>(number);
    step->class_rec = cls;
    step->user_rec = user.get();
    step->group_rec = group.get();
    return step;
  }

  bool all_waiting() const {
    for (cmStep* step : waiting) {
      if (step->state != Step::IDLE) return false;
    }
    return static_cast<int>(waiting.size()) == central->globalwaitpath.count();
  }

  qm_config_test::ConfigFiles files;
  std::unique_ptr<cm> central;
  Gang* gang = nullptr;
  ClassRec* cls = nullptr;
  std::unique_ptr<UserRec> user;
  std::unique_ptr<GroupRec> group;
  std::vector<cmMachine*> machines;
  std::vector<cmStep*> running;
  std::vector<cmStep*> waiting;
};

// The world of the size, made when the size changes. The cm object is the process's only one, so
// the previous world is left behind (never freed) once the next size starts.
World* world_for(int machines, int waiting) {
  static World* current = nullptr;
  static int made_for[2] = {-1, -1};
  if (current == nullptr || made_for[0] != machines || made_for[1] != waiting) {
    current = new World(machines, waiting);
    made_for[0] = machines;
    made_for[1] = waiting;
  }
  return current;
}

using QuietOutput = bench_output::NullOutput;

// The inbound transaction: takes "Update Queues" every 200 us until stopped; the longest wait.
class QueuesClient {
 public:
  QueuesClient() : thread_([this] { run(); }) {}
  ~QueuesClient() {
    stop_ = true;
    thread_.join();
  }
  double longest_ms() const { return static_cast<double>(longest_ns_.load()) / 1e6; }

 private:
  void run() {
    while (!stop_) {
      const auto asked = std::chrono::steady_clock::now();
      {
        UpdateQueuesGuard queues("bench transaction");
        const long long waited =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - asked).count();
        if (waited > longest_ns_) longest_ns_ = waited;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<long long> longest_ns_{0};
  std::thread thread_;
};

void BM_GangPass(benchmark::State& state) {
  World* world = world_for(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  QuietOutput quiet(state.range(2) != 0 ? D_ALWAYS | D_FULLDEBUG : D_ALWAYS);
  world->gang->do_dispatching();  // the sets settle and the maps are made once
  bool steady = world->all_waiting();
  double longest = 0;
  {
    QueuesClient client;
    for (auto _ : state) {
      world->gang->do_dispatching();
      // The negotiation interval: the transactions that queued up behind the pass get in.
      state.PauseTiming();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      state.ResumeTiming();
    }
    longest = client.longest_ms();
  }
  if (!steady || !world->all_waiting()) state.SkipWithError("a waiting step left globalwaitpath");
  state.counters["ms_per_pass"] = benchmark::Counter(static_cast<double>(state.iterations()) / 1e3,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["max_queues_wait_ms"] = longest;
}
BENCHMARK(BM_GangPass)
    ->ArgNames({"machines", "waiting", "fulldebug"})
    ->ArgsProduct({{100, 1000}, {0, 1000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
