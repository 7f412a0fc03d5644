// qmq's standard listing of a large queue: a prepared job-query reply (as the central manager
// sends it for 31) is decoded, each job turned into its records, every step listed in the
// standard form, the lines sorted and printed to /dev/null, and the records released.
//
// Cases: 10,000 and 100,000 steps (jobs of 10 steps; every fifth step running on a machine),
// either all serial or a mix in which every fifth step is parallel with 64 tasks (half of them
// running, with their 64 task instances on 4 machines); each once with the reply the standard listing asks
// for (the 29 wanted codes) and once with the full reply.
// Counters: steps_per_s, reply_bytes (the reply of the case), full_bytes and wanted_bytes (the
// reply with every item and with the wanted codes only), base_rss_kib (resident memory once both
// replies are built and their source jobs released) and peak_rss_kib (VmHWM after the case,
// reset at that point: the listing's own memory is the difference).
//
// The long and custom forms: 10,000 steps, all serial or mixed as above, from the full reply (-l,
// -f and -r ask for no wanted codes), each step printed with -l, with -f %id %o %st %c or with -r
// of the same keywords. Counter: steps_per_s.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <string>
#include <vector>

#include "BenchMemory.h"
#include "BenchNullOutput.h"
#include "QmqFormat.h"
#include "QmqListing.h"
#include "QmqLong.h"
#include "QmqRecords.h"
#include "qm/ContextRef.h"
#include "qm/Credential.h"
#include "qm/Job.h"
#include "qm/Machine.h"
#include "qm/Node.h"
#include "qm/Printer.h"
#include "qm/Query.h"
#include "qm/Status.h"
#include "qm/Step.h"
#include "qm/StepVars.h"
#include "qm/Task.h"

namespace {

constexpr int kStepsPerJob = 10;
constexpr int kParallelTasks = 64;
constexpr int kMachines = 256;

using bench_memory::reset_peak_rss;
using bench_memory::rss_kib;

using bench_output::NullOutput;

// The machines of the steps. Their names are loopback addresses, which resolve without asking a
// name service when the reply is decoded (Machine::get_machine makes each name canonical once).
struct BenchMachines {
  BenchMachines() {
    for (int i = 0; i < kMachines; ++i) {
      machines.emplace_back(new Machine(string("127.0.1.") + string(i + 1)), "bench");
    }
  }
  Machine* at(int index) const { return machines[index % kMachines].get(); }
  std::vector<ContextRef<Machine>> machines;
};

Step* bench_step(int index, bool parallel, const BenchMachines& machines) {
  Step* step = new Step();
  step->setNumber(index % kStepsPerJob);
  step->setName(string("step") + string(index % kStepsPerJob));
  bool running = index % 5 == 0;
  step->state = running ? Step::RUNNING : Step::IDLE;
  step->mode = parallel ? Step::PARALLEL : Step::SERIAL;
  step->user_priority = 50;
  step->q_sysprio = index % 97;
  StepVars* vars = step->stepVars();
  vars->job_class = "batch";
  vars->account = "acct";
  vars->output_file = "out.$(jobid)";
  Node* node = new Node();
  Task* task = new Task();
  task->num_tasks = parallel ? kParallelTasks : 1;
  task->parallel_type = parallel ? Task::PARALLEL : Task::UNSPECIFIED;
  task->taskVars()->executable = "/home/alice/prog";
  node->addTask(task);
  step->addNode(node);
  if (!running) return step;
  int spread = parallel ? 4 : 1;
  for (int m = 0; m < spread; ++m) {
    Machine* machine = machines.at(index + m);
    Status* status = step->addMachine(machine);
    status->code = Status::RUNNING;
    status->job_usage.usage.utime_sec = index % 1000;
    node->addMachine(machine);
  }
  for (int t = 0; parallel && t < kParallelTasks; ++t) {
    TaskInstance* instance = new TaskInstance();
    instance->number = t;
    instance->setMachine(machines.at(index + t % spread));
    task->addInstance(instance);
  }
  return step;
}

// The reply of a queue of that many steps, with the wanted codes or in full.
std::string prepared_reply(int steps, bool mixed, bool wanted_only) {
  BenchMachines machines;
  std::vector<ContextRef<Job>> jobs;
  std::vector<Job*> raw;
  for (int first = 0; first < steps; first += kStepsPerJob) {
    Job* job = new Job();
    job->setNumber(first / kStepsPerJob + 1);
    job->setScheddHost("schedd.bench.example");
    job->submit_host = "submit.bench.example";
    job->setName("benchjob");
    job->queue_date = 1700000000 + first;
    Credential* credential = new Credential();
    credential->user_name = "alice";
    credential->group_name = "staff";
    job->setCredential(credential);
    for (int index = first; index < first + kStepsPerJob && index < steps; ++index) {
      job->steps()->addStep(bench_step(index, mixed && (index % 10 == 0 || index % 10 == 7), machines));
    }
    jobs.emplace_back(job, "bench");
    raw.push_back(job);
  }
  Vector<int> wanted(0, 5);
  for (int code : kStandardListingCodes) wanted.insert(code);
  std::string bytes;
  if (!encode_query_reply(raw.data(), static_cast<int>(raw.size()), bytes, wanted_only ? &wanted : nullptr)) {
    bytes.clear();
  }
  return bytes;
}

// The forms of the listing.
enum ListingForm { STANDARD_FORM, LONG_FORM, CUSTOM_FORM, RAW_FORM };

// -f %id %o %st %c, and -r of the same keywords.
constexpr int kCustomFormats[] = {0x4, 0x8, 0x10, 0x10000};
constexpr int kCustomFormatCount = 4;

// Lists the reply's jobs as qmq does in the form; answers the number of steps listed.
int list_reply(const std::string& reply, ListingForm form) {
  QmQueryJobs query;
  int count = 0, err = 0;
  int steps = 0;
  if (form == STANDARD_FORM) {
    DisplayStepStandard(QMQ_CALL_HEADER, nullptr, QMQ_LIST_STANDARD);
    DisplayStepStandard(QMQ_CALL_DASHES, nullptr, QMQ_LIST_STANDARD);
  } else if (form == CUSTOM_FORM) {
    Display_F_Format(1, nullptr, kCustomFormats, kCustomFormatCount);
    Display_F_Format(2, nullptr, kCustomFormats, kCustomFormatCount);
  }
  for (Job* job = query.readReply(reply.data(), reply.size(), &count, &err); job != nullptr; job = query.nextObj()) {
    _qmq_job* record = Create_QMQ_JOB(job);
    for (_qmq_step* step : record->steps) {
      if (step == nullptr) break;
      switch (form) {
        case STANDARD_FORM:
          DisplayStepStandard(QMQ_CALL_STEP, step, QMQ_LIST_STANDARD);
          break;
        case LONG_FORM:
          DisplayStepLong(4, step, QMQ_LONG_LISTING, job);
          break;
        case CUSTOM_FORM:
          Display_F_Format(4, step, kCustomFormats, kCustomFormatCount);
          break;
        case RAW_FORM:
          Display_R_Format(step, kCustomFormats, kCustomFormatCount);
          break;
      }
      ++steps;
    }
    Free_QMQ_JOB(record);
    delete record;
  }
  DisplayQueryStatusLines();
  ClearQueryStatusLines();
  query.freeObjs();
  return steps;
}

// Lists the reply in the form at each iteration, to /dev/null, and sets steps_per_s; false (and
// the case skipped) when a pass did not list every step.
bool time_listing(benchmark::State& state, const std::string& reply, int steps, ListingForm form) {
  NullOutput output;
  long listed = 0;
  for (auto _ : state) {
    int n = list_reply(reply, form);
    if (n != steps) {
      state.SkipWithError("not every step was listed");
      return false;
    }
    listed += n;
  }
  state.counters["steps_per_s"] = benchmark::Counter(static_cast<double>(listed), benchmark::Counter::kIsRate);
  return true;
}

void BM_QmqStandardListing(benchmark::State& state) {
  const int steps = static_cast<int>(state.range(0));
  const bool mixed = state.range(1) != 0;
  const bool wanted_only = state.range(2) != 0;
  std::string full = prepared_reply(steps, mixed, false);
  std::string wanted = prepared_reply(steps, mixed, true);
  const std::string& reply = wanted_only ? wanted : full;
  // The source jobs are gone; what the listing adds is measured from here.
  malloc_trim(0);
  reset_peak_rss();
  const long base_rss = rss_kib("VmRSS");
  if (reply.empty()) {
    state.SkipWithError("the reply could not be encoded");
    return;
  }
  if (!time_listing(state, reply, steps, STANDARD_FORM)) return;
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
  state.counters["full_bytes"] = static_cast<double>(full.size());
  state.counters["wanted_bytes"] = static_cast<double>(wanted.size());
  state.counters["peak_rss_kib"] = static_cast<double>(rss_kib("VmHWM"));
  state.counters["base_rss_kib"] = static_cast<double>(base_rss);
}

BENCHMARK(BM_QmqStandardListing)
    ->ArgNames({"steps", "mixed", "wanted"})
    ->ArgsProduct({{10000, 100000}, {0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The long listing (form 1), -f (2) and -r (3) of the full reply.
void BM_QmqLongAndCustomListings(benchmark::State& state) {
  const int steps = static_cast<int>(state.range(0));
  const bool mixed = state.range(1) != 0;
  const ListingForm form = static_cast<ListingForm>(state.range(2));
  std::string reply = prepared_reply(steps, mixed, false);
  if (reply.empty()) {
    state.SkipWithError("the reply could not be encoded");
    return;
  }
  time_listing(state, reply, steps, form);
}

BENCHMARK(BM_QmqLongAndCustomListings)
    ->ArgNames({"steps", "mixed", "form"})
    ->ArgsProduct({{10000}, {0, 1}, {LONG_FORM, CUSTOM_FORM, RAW_FORM}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
