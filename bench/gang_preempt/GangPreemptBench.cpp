// The gang scheduler's preemptive placement on 1,000 machines of 8 CPUs, each running 4 steps of
// 4 CPUs, two in time slice 0 and two in slice 1. A preemptor of the running steps' class needs
// 100 machines with all 8 CPUs of one slice (plain: one node of 100 machines of 8 tasks; blocking:
// 800 tasks in blocks of 8). One attempt is what the preemption search does: the preemptable
// steps gathered for the set (set_preemptable_create, mode 1), then slice by slice one more
// gathered step of that slice per member call until a call answers 0.
//
// BM_PreemptAttempt args: member (0 plain, 1 blocking), logging (0 every category off, 1
// D_FULLDEBUG and D_NEGOTIATE on, written to /dev/null). Counters: ms_per_attempt, us_per_call,
// calls (member calls per attempt) and resolve_calls (resolveResources calls per attempt, counted
// once from the resource lines, whose second flag word alone is enabled then). The plain member's
// CPU scan writes one line per gathered step for every occupied CPU under D_FULLDEBUG (about 1.6
// million lines in the last call), so its logging case times that last call alone
// (BM_PlainLastCall, arg logging).
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ConfigTestSupport.h"
#include "ClassRec.h"
#include "Gang.h"
#include "SchedStructs.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/DebugFlags.h"
#include "qm/Node.h"
#include "qm/Printer.h"
#include "qm/StepVars.h"
#include "qm/Task.h"

namespace {

constexpr int kMachines = 1000;
constexpr int kCpus = 8;
constexpr int kWanted = 100;

// Counts the lines that contain a text.
class CountingSink : public PrinterObj {
 public:
  int put(const char* text, size_t length) override {
    std::string line(text, length);
    if (line.find("called resolveResources") != std::string::npos) ++resolves;
    return static_cast<int>(length);
  }
  long long resolves = 0;
};

struct Output {
  Output(DebugMask mask, PrinterObj* sink) {
    if (sink == nullptr) sink = new PrinterToFile(fopen("/dev/null", "a"), "/dev/null", 1);
    printer = new Printer(sink, static_cast<long long>(mask));
    printer->get_ref();
    Printer::setDefPrinter(printer);
  }
  ~Output() {
    Printer::setDefPrinter(nullptr);
    printer->rel_ref();
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  Printer* printer;
};

cmStep* new_step(int number, ClassRec* cls) {
  cmStep* step = new cmStep;
  step->get_ref(nullptr);
  step->setNumber(number);
  step->sequence = static_cast<unsigned int>(number);
  step->class_rec = cls;
  return step;
}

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
    central->classpath.p();
    cls = central->classpath.do_get(const_cast<char*>("small"));
    central->classpath.v();
    if (cls == nullptr) {
      fprintf(stderr, "no class small\n");
      return;
    }
    cls->preempt_rules = new PreemptClassRec;
    cls->preempt_rules->class_names.insert_last(new string("small"));
    cls->preempt_rules->class_recs.insert_last(cls);
    cls->preempt_rules->preemption_type.insert(1);
    UiList<cmMachine> members;
    int number = 1;
    for (int i = 0; i < kMachines; ++i) {
      char name[32];
      snprintf(name, sizeof name, "gp%04d", i);
      cmMachine* m = new cmMachine;
      m->get_ref(nullptr);
      m->init(string(name));
      m->set_cpus(kCpus);
      m->max_starters = kCpus;
      m->max_mpl_cnt = 2;
      machines.push_back(m);
      members.insert_last(m);
      for (int s = 0; s < 4; ++s) {
        const int slice = s / 2;
        const int first = (s % 2) * 4;
        cmStep* running = new_step(number++, cls);
        running->state = Step::RUNNING;
        running->mplID(slice);
        Node* node = new Node;
        Task* task = new Task;
        task->num_tasks = 4;
        node->addTask(task);
        node->addMachine(m);
        running->addNode(node);
        running->addMachine(m);
        running->run_mach = new cmMachine*[2]();
        cm::note_assigned_machine(running, m);
        running->initiator_total = 4;
        m->machine_steppath.insert(running, running);
        for (int cpu = first; cpu < first + 4; ++cpu) m->consumeGangMatrixSlot(cpu, slice, running);
        running_steps.push_back(running);
      }
      m->setCurrentMPL(2);
    }
    gang->NumberOfBits = ((kMachines + 31) / 32 + 1) * 32;
    set = new Gdisjset(gang->NumberOfBits);
    set->set_node_add(&members);
    all = BitVector(gang->NumberOfBits, 0);
    for (cmMachine* m : machines) all += m->index;
    ready = true;
  }

  qm_config_test::ConfigFiles files;
  std::unique_ptr<cm> central;
  Gang* gang = nullptr;
  ClassRec* cls = nullptr;
  Gdisjset* set = nullptr;
  BitVector all;
  std::vector<cmMachine*> machines;
  std::vector<cmStep*> running_steps;
  bool ready = false;
};

World* world = nullptr;

cmStep* preemptor(bool blocking) {
  cmStep* step = new_step(1000000 + (blocking ? 1 : 0), world->cls);
  step->state = Step::IDLE;
  Node* node = new Node;
  Task* task = new Task;
  task->num_tasks = blocking ? 1 : kCpus;
  node->addTask(task);
  node->min_instances = blocking ? kWanted * kCpus : kWanted;
  node->max_instances = node->min_instances;
  step->addNode(node);
  if (blocking) {
    auto* vars = new StepVars;
    vars->blocking_kind = StepVars::BLOCKING_FACTOR;
    vars->blocking_factor = kCpus;
    vars->max_req_tasks = kWanted * kCpus;
    step->stepVars(vars);
  }
  return step;
}

// One attempt: answers the member calls made, 0 when none placed the step. With last_only the
// calls before the one that placed the step (known from an earlier attempt) are left out.
int attempt(cmStep* step, bool blocking, int last_only = 0) {
  world->set->set_preemptable_create(step, &world->all, 1);
  std::vector<cmStep*> gathered;
  world->set->preemptable_steppath.for_each([&](cmStep* s) { gathered.push_back(s); });
  SimpleVector<BitVector*> combine(0, 5);
  BitVector eligible(world->all);
  combine.insert(&eligible);
  int calls = 0;
  for (int slice = 0; slice < 2; ++slice) {
    Accumulator acc(1);
    acc.master = 0;
    acc.worker = blocking ? kWanted * kCpus : kWanted;
    acc.instances_to_go[0] = kWanted;
    for (cmStep* p : gathered) {
      if (p->mplID() != slice) continue;
      acc.preempt_steps.insert_last(p);
      ++calls;
      if (calls < last_only) continue;
      const int rc = blocking ? world->gang->schedule_preempt_gang_slot_blocking(step, &combine, &acc, 0)
                              : world->gang->schedule_preempt_gang_slot(step, &combine, &acc, 0);
      if (rc == 0) return calls;
    }
  }
  return 0;
}

void BM_PreemptAttempt(benchmark::State& state) {
  if (!world->ready) {
    state.SkipWithError("no world");
    return;
  }
  const bool blocking = state.range(0) != 0;
  const bool logging = state.range(1) != 0;
  cmStep* step = preemptor(blocking);
  long long resolves = 0;
  {
    auto* sink = new CountingSink;
    Output counted(4ULL << 32, sink);
    attempt(step, blocking);
    resolves = sink->resolves;
  }
  Output quiet(logging ? (D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE) : D_ALWAYS, nullptr);
  int calls = 0;
  int failed = 0;
  for (auto _ : state) {
    const int made = attempt(step, blocking);
    benchmark::DoNotOptimize(made);
    if (made == 0) ++failed;
    calls = made;
  }
  if (failed != 0) {
    state.SkipWithError(("the step was not placed in " + std::to_string(failed) + " attempts, the counted one " +
                         std::to_string(resolves)).c_str());
  }
  state.counters["ms_per_attempt"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / 1e3, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["us_per_call"] = benchmark::Counter(static_cast<double>(state.iterations()) * calls / 1e6,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["calls"] = calls;
  state.counters["resolve_calls"] = static_cast<double>(resolves);
  step->rel_ref(nullptr);
}
BENCHMARK(BM_PreemptAttempt)->Args({0, 0})->Args({1, 0})->Args({1, 1})->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_PlainLastCall(benchmark::State& state) {
  if (!world->ready) {
    state.SkipWithError("no world");
    return;
  }
  const bool logging = state.range(0) != 0;
  cmStep* step = preemptor(false);
  int calls = 0;
  {
    Output quiet(D_ALWAYS, nullptr);
    calls = attempt(step, false);
  }
  Output out(logging ? (D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE) : D_ALWAYS, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(attempt(step, false, calls));
  state.counters["gathered"] = calls;
  step->rel_ref(nullptr);
}
BENCHMARK(BM_PlainLastCall)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  world = new World;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
