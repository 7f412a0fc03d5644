// One record of 1,000 jobs of 10 steps each: encoding it into memory and decoding it again (the
// size of the record is the "bytes" counter).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "qm/AdapterReq.h"
#include "qm/ContextRef.h"
#include "qm/Job.h"
#include "qm/Machine.h"
#include "qm/Node.h"
#include "qm/ResourceReq.h"
#include "qm/Status.h"
#include "qm/Stream.h"
#include "qm/Task.h"

namespace {

// Times QmStream in both directions over one shared set of jobs. bench_jobs builds the set on
// first use, with bench_step making the steps, and encode_record routes it into a datum. The
// encode benchmark repeats that call in its loop, while the decode benchmark makes it once
// beforehand and rebuilds the jobs from the same bytes in each pass.
constexpr int kJobs = 1000;
constexpr int kStepsPerJob = 10;

// Answers a new step that the caller has to take charge of. Only the number, name, q_sysprio and
// machine differ between calls; step 3 gets "step3" and 1003.
Step* bench_step(int number, Machine* machine) {
  auto* step = new Step;
  step->setNumber(number);
  step->setName(string("step") + string(number));
  step->state = Step::RUNNING;
  step->flags = Step::BULKXFER;
  step->mode = Step::PARALLEL;
  step->user_priority = 50;
  step->q_sysprio = 1000 + number;
  step->dispatch_time = 1700000000;
  step->dependency = "step0 == 0";
  StepVars& vars = *step->stepVars();
  vars.job_class = "batch";
  vars.account = "acct";
  vars.group = "grp";
  vars.initial_dir = "/home/alice";
  vars.output_file = "out.$(jobid)";
  vars.error_file = "err.$(jobid)";
  vars.wall_clock_limit = {3600, 3000};
  auto* node = new Node;
  node->min_instances = 1;
  node->max_instances = 2;
  node->requirements = "(Arch == \"x86_64\")";
  auto* task = new Task;
  task->num_tasks = 4;
  task->taskVars()->executable = "/home/alice/prog";
  task->taskVars()->exec_size = 512;
  task->addResourceReq(new QmResourceReq("ConsumableCpus", 1));
  node->addTask(task);
  step->addNode(node);
  auto* adapter = new AdapterReq;
  adapter->name = "ethernet";
  adapter->protocol = "MPI";
  step->addAdapterReq(adapter);
  // The status filled in next comes from addMachine, so the machine has to be added first.
  Status* status = step->addMachine(machine);
  status->code = Status::RUNNING;
  return step;
}

// The jobs, made once per process and kept for its life.
const std::vector<Job*>& bench_jobs() {
  // The reference binds to a heap vector that is not deleted, so no destructor runs over the jobs
  // at process exit.
  static const std::vector<Job*>& jobs = *new std::vector<Job*>([] {
    std::vector<Machine*> machines;
    for (int i = 0; i < 64; ++i)
      machines.push_back(Machine::get_machine((std::string("bench-exec") + std::to_string(i)).c_str()));
    std::vector<Job*> made;
    for (int j = 0; j < kJobs; ++j) {
      auto* job = new Job;
      job->get_ref("bench");
      job->setNumber(j);
      job->setScheddHost("schedd.example.org");
      job->setName(string("schedd.example.org.") + string(j));
      job->submit_host = "submit.example.org";
      job->queue_date = 1700000000 + j;
      job->credential()->user_name = "alice";
      job->credential()->uid = 1001;
      for (int s = 0; s < kStepsPerJob; ++s) {
        // Steps go round the 64 machines across job borders: job 6, step 4 gives 64 % 64 = 0, back
        // at the first machine.
        ContextRef<Step> step(bench_step(s, machines[(j * kStepsPerJob + s) % machines.size()]), "bench");
        job->steps()->addStep(step.get());
      }
      made.push_back(job);
    }
    // Released only now, since the loop above still hands these machines to steps.
    for (Machine* machine : machines) machine->rel_ref("bench");
    return made;
  }());
  return jobs;
}

// Encodes every job into the datum (which the caller frees); answers 1 on success.
int encode_record(datum& bytes) {
  QmStream out(&bytes, 0);
  for (Job* job : bench_jobs()) {
    Element* const element = job;
    if (!out.route(element)) return 0;
  }
  return 1;
}

void BM_JobRecordEncode(benchmark::State& state) {
  // Builds the jobs before timing starts; otherwise the first pass would pay for it.
  bench_jobs();
  long long size = 0;
  for (auto _ : state) {
    // Each pass starts with no buffer, so allocating it is timed along with the encoding, as is
    // the free below.
    datum bytes{nullptr, 0};
    if (!encode_record(bytes)) state.SkipWithError("encode failed");
    size = bytes.dsize;
    std::free(bytes.dptr);
  }
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_JobRecordEncode)->Unit(benchmark::kMillisecond);

void BM_JobRecordDecode(benchmark::State& state) {
  datum bytes{nullptr, 0};
  // After an error here the loop runs no pass, and control falls through to the free at the end.
  if (!encode_record(bytes)) state.SkipWithError("encode failed");
  for (auto _ : state) {
    QmStream in(&bytes, 1);
    // The record carries no job count of its own, as encode_record routes just the jobs, so both
    // sides must rely on kJobs.
    for (int j = 0; j < kJobs; ++j) {
      Element* made = nullptr;
      if (!Element::route_decode(in, made) || made == nullptr) {
        state.SkipWithError("decode failed");
        // Leaves only the inner loop; the error set above ends the outer one.
        break;
      }
      ContextRef<Context> job("bench");
      job.reset(dynamic_cast<Context*>(made));
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes.dsize);
  std::free(bytes.dptr);
}
BENCHMARK(BM_JobRecordDecode)->Unit(benchmark::kMillisecond);

}  // namespace
