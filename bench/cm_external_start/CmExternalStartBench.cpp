// The external scheduler's start command in-process for a large parallel step: 1,024 tasks in
// nodes mode over 256 machines (k = 4), without and with adapter lists (two usages per task).
//
// BM_VerifyUsage: StartCommand::verifyUsage of the full request (it changes nothing).
// BM_StartStepExt: StartCommand::start_step_ext up to the start order: validation, the booking of
// every machine, the recording of the machines and usages on the step's first node, then the undo
// of all of it. The request's last machine (the step's second node) cannot take the step (it lacks
// the adapter the requirement names; the last adapter entry names its plain adapter for user
// space), so the last node fails after everything before it was booked and recorded, and the step
// stays Idle for the next run without a start order.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "BenchNullOutput.h"
#include "ConfigTestSupport.h"
#include "StartCommand.h"
#include "cm.h"
#include "qm/Adapter.h"
#include "qm/AdapterReq.h"
#include "qm/Node.h"
#include "qm/Stream.h"
#include "qm/SubTypes.h"
#include "qm/Task.h"
#include "util/ContextList.h"

namespace {

constexpr int kMachines = 256;
constexpr int kTasksPerInstance = 4;

class World {
 public:
  World() : files_("", "[class small]\n") {
    std::string problem;
    if (!files_.install(&problem)) {
      fprintf(stderr, "configuration: %s\n", problem.c_str());
      _exit(1);
    }
    central = std::make_unique<cm>();
    central->external_scheduler = 1;
    for (int i = 0; i < kMachines; ++i) {
      auto* machine = new cmMachine();
      machine->get_ref("bench");
      machine->init(string(("m" + std::to_string(i)).c_str()));
      machine->max_starters = 64;
      machine->set_flag(cmMachine::ON_SERVERPATH);
      // The last machine lacks the adapter the requirement names and has a plain adapter, which
      // cannot carry a user-space usage.
      const bool last = i == kMachines - 1;
      for (const char* name : {"sw0", "sw1", last ? "en1" : "req0"}) {
        auto* adapter = new QmAdapter(name[0] == 'e' ? QM_TYPE_ADAPTER : QM_TYPE_SWITCH_ADAPTER);
        adapter->set_adapterName(string(name));
        adapter->set_networkType(string(name));
        machine->adapter_list().insert_last(adapter);
      }
      machines.push_back(machine);
    }
    plain = make_step(1, false);
    with_requirement = make_step(2, true);
  }

  // A parallel Idle step of two nodes: 255 instances of four tasks, then one.
  cmStep* make_step(int number, bool requirement) {
    cmJob* job = new cmJob();
    job->get_ref("bench");
    job->setScheddHost("schedd.bench");
    job->setNumber(number);
    job->credential()->user_name = "ann";
    string job_id = job->id();
    central->jobpath.enqueue(job, &job_id);
    cmStep* step = new cmStep();
    step->get_ref("bench");
    step->setNumber(0);
    step->state = Step::IDLE;
    step->mode = Step::PARALLEL;
    step->stepVars()->job_class = "small";
    for (int instances : {kMachines - 1, 1}) {
      Node* node = new Node;
      node->min_instances = instances;
      node->max_instances = instances;
      Task* task = new Task;
      task->num_tasks = kTasksPerInstance;
      node->addTask(task);
      step->addNode(node);
    }
    if (requirement) step->addAdapterReq(new AdapterReq(string("req0"), string("MPI"), AdapterReq::IP, 0, 1, 0));
    job->steps()->addStep(step);
    string step_id = step->id();
    central->global_steppath.enqueue(step, &step_id);
    step->initialize();
    {
      UpdateQueuesGuard hold("bench");
      central->add_to_user(step);
      central->enqueue_step(step);
    }
    for (cmMachine* machine : machines) machine->get_runclass(step->class_rec)->max = 64;
    return step;
  }

  std::unique_ptr<cm> central;
  std::vector<cmMachine*> machines;
  cmStep* plain = nullptr;
  cmStep* with_requirement = nullptr;

 private:
  // The lines the command writes under D_ALWAYS go to /dev/null, as a daemon's go to its log.
  bench_output::NullOutput quiet_;
  qm_config_test::ConfigFiles files_;
};

World& world() {
  static World* instance = new World();
  return *instance;
}

struct Request {
  Vector<cmMachine*> machines{0, 5};
  Vector<string> devices{0, 5}, protocols{0, 5}, subsystems{0, 5};
  Vector<int> windows{0, 5};
  Vector<unsigned long long> memory{0, 5};

  explicit Request(bool adapter_lists) {
    for (cmMachine* machine : world().machines) {
      for (int t = 0; t < kTasksPerInstance; ++t) {
        this->machines.insert(machine);
        for (const char* device : {"sw0", "sw1"}) {
          if (!adapter_lists) continue;
          devices.insert(string(device));
          protocols.insert(string("MPI"));
          subsystems.insert(string("US"));
          windows.insert(windows.size());
          memory.insert(1 << 20);
        }
      }
    }
  }
};

void BM_VerifyUsage(benchmark::State& state) {
  const bool lists = state.range(0) != 0;
  Request request(lists);
  datum buffer{nullptr, 0};
  QmStream stream(&buffer, NetStream::ENCODE);
  StartCommand command(stream, nullptr);
  Vector<string>& devices = request.devices;
  for (auto _ : state) {
    int rc = command.verifyUsage(world().plain, &request.machines, devices, request.protocols, request.subsystems);
    if (rc != 0) state.SkipWithError("verifyUsage refused the request");
    benchmark::DoNotOptimize(rc);
  }
}
BENCHMARK(BM_VerifyUsage)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_StartStepExt(benchmark::State& state) {
  const bool lists = state.range(0) != 0;
  Request request(lists);
  cmStep* step = lists ? world().plain : world().with_requirement;
  // The last entry names the last machine's plain adapter for user space: the second node fails
  // after the first was done.
  Vector<string> devices = request.devices;
  if (lists) devices[devices.size() - 1] = string("en1");
  datum buffer{nullptr, 0};
  QmStream stream(&buffer, NetStream::ENCODE);
  StartCommand command(stream, nullptr);
  const int expected = lists ? StartCommand::API_BAD_SUBSYSTEM : StartCommand::API_REQ_NOT_MET;
  for (auto _ : state) {
    UpdateQueuesGuard queues("bench");
    StepLockGuard lock(step, StepLockGuard::WRITE, "bench");
    int rc = command.start_step_ext(step, &request.machines, devices, request.protocols, request.subsystems,
                                    request.windows, request.memory);
    if (rc != expected) state.SkipWithError("start_step_ext did not end as planned");
  }
}
BENCHMARK(BM_StartStepExt)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
