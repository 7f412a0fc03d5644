// qmq -s: the set-up of the analysis (the active steps by schedd, the steps taken from the
// schedd's answer, the cluster's floating resources, the machine records with their adapters and
// active steps, the host list and its fabric lists) over prepared replies as the daemons send
// them: the job query (31) of the central manager (with the analysis' wanted codes) and of the
// schedd (in full), the machine query (32) and the cluster query (18).
//
// Cases: 2,000 and 10,000 machines (each with a switch adapter on one of two fabrics and an
// ethernet adapter), 500 running parallel steps of 100 task instances each (50,000 instances,
// spread over consecutive machines); the replies decoded inside the timed loop or once before it;
// the machine lookups with the name index or by the search in list order.
// Counters: machines, instances, peak_rss_kib (VmHWM after the case, reset before it).
// The placement: one step of 64 nodes without blocking and one of 100,000 tasks in blocks of 8
// over the same machine records; counters machines and the placement's answer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BenchMemory.h"
#include "BenchNullOutput.h"
#include "QmqAnalysis.h"
#include "qm/Adapter.h"
#include "qm/Cluster.h"
#include "qm/ContextRef.h"
#include "qm/Credential.h"
#include "qm/Job.h"
#include "qm/Machine.h"
#include "qm/Node.h"
#include "qm/Printer.h"
#include "qm/Query.h"
#include "qm/Resource.h"
#include "qm/Status.h"
#include "qm/Step.h"
#include "qm/StepVars.h"
#include "qm/SubTypes.h"
#include "qm/Task.h"

namespace {

constexpr int kSteps = 500;
constexpr int kInstancesPerStep = 100;
const char kSchedd[] = "schedd.bench.example";

using bench_memory::reset_peak_rss;
using bench_memory::rss_kib;

using bench_output::NullOutput;

// Loopback names resolve without a name service when a reply is decoded.
std::string machine_name(int i) { return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

struct Replies {
  std::string cm_jobs, schedd_jobs, machines, cluster;
};

Replies prepare(int machine_count) {
  Replies replies;
  std::vector<ContextRef<Machine>> machines;
  std::vector<Machine*> raw_machines;
  for (int i = 0; i < machine_count; ++i) {
    machines.emplace_back(new Machine(string(machine_name(i).c_str())), "bench");
    Machine* machine = machines.back().get();
    machine->set_startd_state("Running");
    auto* sw = new QmAdapter(QM_TYPE_SWITCH_ADAPTER);
    sw->set_adapterName("sn0");
    sw->set_networkType("sn_single");
    sw->set_networkId(0x100 + i % 2);
    sw->set_windowCount(16);
    sw->set_freeWindows(16);
    sw->linkStates().insert(1);
    machine->append_adapter(sw);
    auto* en = new QmAdapter(QM_TYPE_ADAPTER);
    en->set_adapterName("en0");
    en->set_networkType("ethernet");
    machine->append_adapter(en);
    raw_machines.push_back(machine);
  }
  encode_machine_reply(raw_machines.data(), machine_count, replies.machines);

  std::vector<ContextRef<Job>> jobs;
  std::vector<Job*> raw_jobs;
  for (int j = 0; j < kSteps; ++j) {
    Job* job = new Job();
    job->setNumber(j + 1);
    job->setScheddHost(kSchedd);
    job->submit_host = kSchedd;
    job->setName("benchjob");
    Credential* credential = new Credential();
    credential->user_name = "alice";
    credential->group_name = "staff";
    job->setCredential(credential);
    Step* step = new Step();
    step->setNumber(0);
    step->state = Step::RUNNING;
    step->mode = Step::PARALLEL;
    step->stepVars()->job_class = "batch";
    Node* node = new Node();
    Task* task = new Task();
    task->num_tasks = kInstancesPerStep;
    task->parallel_type = Task::PARALLEL;
    node->addTask(task);
    step->addNode(node);
    for (int t = 0; t < kInstancesPerStep; ++t) {
      Machine* machine = raw_machines[(j * kInstancesPerStep + t) % machine_count];
      if (t < 4) step->addMachine(machine)->code = Status::RUNNING;
      auto* instance = new TaskInstance();
      instance->number = t;
      instance->setMachine(machine);
      task->addInstance(instance);
    }
    job->steps()->addStep(step);
    jobs.emplace_back(job, "bench");
    raw_jobs.push_back(job);
  }
  Vector<int> wanted(0, 5);
  for (int code : kActiveStepCodes) wanted.insert(code);
  encode_query_reply(raw_jobs.data(), kSteps, replies.cm_jobs, &wanted);
  encode_query_reply(raw_jobs.data(), kSteps, replies.schedd_jobs);

  ContextRef<QmCluster> cluster(new QmCluster, "bench");
  cluster->resource_list().append(new QmResource(string("Licenses"), 100, 0));
  QmCluster* raw_cluster = cluster.get();
  encode_cluster_reply(&raw_cluster, 1, replies.cluster);
  return replies;
}

// The decoded replies.
struct Decoded {
  QmQueryJobs cm, schedd;
  QmQueryMachines machine_query;
  QmQueryClusters cluster_query;
  std::vector<Job*> cm_jobs, schedd_jobs;
  std::vector<QmMachine*> machines;
  QmCluster* cluster = nullptr;

  explicit Decoded(const Replies& replies) {
    int count = 0, err = 0;
    for (Job* job = cm.readReply(replies.cm_jobs.data(), replies.cm_jobs.size(), &count, &err); job != nullptr;
         job = cm.nextObj()) {
      cm_jobs.push_back(job);
    }
    for (Job* job = schedd.readReply(replies.schedd_jobs.data(), replies.schedd_jobs.size(), &count, &err);
         job != nullptr; job = schedd.nextObj()) {
      schedd_jobs.push_back(job);
    }
    for (Machine* machine = machine_query.readReply(replies.machines.data(), replies.machines.size(), &count, &err);
         machine != nullptr; machine = machine_query.nextObj()) {
      machines.push_back(machine);
    }
    cluster = cluster_query.readReply(replies.cluster.data(), replies.cluster.size(), &count, &err);
  }
};

void set_up(const Decoded& decoded) {
  AddActiveStepsToScheddMachines(decoded.cm_jobs);
  for (QMQ_SCHEDD_MACHINE* schedd : qmq_schedd_machines) TakeActiveStepsOfSchedd(decoded.schedd_jobs, *schedd);
  for (QMQ_SCHEDD_MACHINE* schedd : qmq_schedd_machines) {
    delete schedd->step_ids;
    delete schedd;
  }
  qmq_schedd_machines.clear();
  cluster_floating_resources = FloatingResourcesOf(decoded.cluster);
  BuildMachineRecords(decoded.machines);
  BuildHostListLists();
}

// Arguments: machines, decode inside the loop (1) or before it (0), the name index (1) or not.
void BM_QmqAnalysisSetUp(benchmark::State& state) {
  NullOutput quiet;
  const int machine_count = static_cast<int>(state.range(0));
  const bool decode_inside = state.range(1) != 0;
  qmq_mach_name_index = static_cast<int>(state.range(2));
  Replies replies = prepare(machine_count);
  reset_peak_rss();
  std::unique_ptr<Decoded> before = decode_inside ? nullptr : std::make_unique<Decoded>(replies);
  size_t instances = 0;
  for (auto _ : state) {
    std::unique_ptr<Decoded> inside = decode_inside ? std::make_unique<Decoded>(replies) : nullptr;
    const Decoded& decoded = decode_inside ? *inside : *before;
    set_up(decoded);
    instances = 0;
    for (QMQ_MACH_INFO* record : cluster_all_machines) {
      for (QMQ_MACH_ACTIVE_JOBSTEP* active : *record->active_steps) instances += active->count;
    }
    if (cluster_swf_count != 2 || static_cast<int>(cluster_all_machines.size()) != machine_count) {
      state.SkipWithError("the model is not the prepared cluster");
      break;
    }
    state.PauseTiming();
    ClearAnalysisModel();
    inside.reset();
    state.ResumeTiming();
  }
  qmq_mach_name_index = 1;
  state.counters["machines"] = machine_count;
  state.counters["instances"] = static_cast<double>(instances);
  state.counters["peak_rss_kib"] = static_cast<double>(rss_kib("VmHWM"));
}

// Arguments: machines, the step: 0 non-blocking of 64 nodes of one machine and one task each, 1
// 100,000 tasks in blocks of 8. Every machine offers the step's class 64 initiators; the command
// has no configuration here, so the node tests of the non-blocking placement find no machine
// section and the placement ends after the basic tests.
void BM_QmqAnalysisPlacement(benchmark::State& state) {
  NullOutput quiet;
  const int machine_count = static_cast<int>(state.range(0));
  const bool blocking = state.range(1) != 0;
  Replies replies = prepare(machine_count);
  Decoded decoded(replies);
  set_up(decoded);
  for (QMQ_MACH_INFO* record : cluster_all_machines) record->classes->push_back(new QMQ_MACH_CLASS{"small", 64, 64, 0});
  _qmq_step step;
  step.class_name = "small";
  step.blocking = blocking ? "8" : "UNSPECIFIED";
  auto* library = new Step;  // the record's reference
  library->get_ref("bench");
  library->stepVars()->blocking_kind = blocking ? StepVars::BLOCKING_FACTOR : StepVars::BLOCKING_UNSPECIFIED;
  library->stepVars()->blocking_factor = 8;
  step.step = library;
  std::vector<std::unique_ptr<Node>> nodes;
  for (int j = 0; j < (blocking ? 1 : 64); ++j) {
    nodes.push_back(std::make_unique<Node>());
    auto* task = new Task;
    task->num_tasks = 1;
    nodes.back()->addTask(task);
    auto* node = new _qmq_node;
    node->min_nodes = 1;
    node->max_nodes = blocking ? 100000 : 1;
    node->node = nodes.back().get();
    step.nodes.push_back(node);
  }
  int answer = 0;
  for (auto _ : state) {
    Set_QMQDS_MessageBuffers(&step);
    if (blocking) {
      CreateBlockingRecords(&step);
      answer = PseudoAssignBlockingStep(&step, 0, nullptr, nullptr, hostlist_machines, nullptr);
    } else {
      answer = PseudoAssignNonBlockingStep(&step, 0, nullptr, nullptr, hostlist_machines, nullptr);
    }
    benchmark::ClobberMemory();
  }
  state.counters["machines"] = machine_count;
  state.counters["answer"] = answer;
  Free_QMQ_STEP(&step);
  ClearAnalysisModel();
}

}  // namespace

BENCHMARK(BM_QmqAnalysisPlacement)
    ->ArgNames({"machines", "blocking"})
    ->ArgsProduct({{2000, 10000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_QmqAnalysisSetUp)
    ->ArgNames({"machines", "decode", "index"})
    ->ArgsProduct({{2000, 10000}, {0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK_MAIN();
