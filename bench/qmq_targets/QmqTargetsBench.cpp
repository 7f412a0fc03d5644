// qmq -x: the grouping of a job query's step identifiers by schedd (CreateScheddRecords over a
// prepared central-manager answer of 10,000 and 100,000 step identifiers held by 100 schedds), and
// whole runs of "qmq -x" against a running schedd stand-in holding 1,000 and 10,000 one-step jobs.
//
// Counters: milliseconds per grouping; per run the wall time in milliseconds and qmq's peak
// resident memory (its ru_maxrss, KiB). The kernel keeps a child's peak across its exec, so the
// peak also bounds the benchmark's own resident size at the fork (bench_rss_KiB): the runs are
// registered first, while the benchmark process is small. The runs' cases start their own munged, central manager and
// schedd in a scratch directory and submit the jobs before the timing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "BenchCluster.h"
#include "BenchMemory.h"
#include "QmqDriver.h"
#include "QmqTargets.h"
#include "SubmitExchange.h"
#include "qm/Job.h"
#include "qm/Machine.h"
#include "qm/MachineQueue.h"
#include "qm/MungeCredential.h"
#include "qm/NetSettings.h"
#include "qm/Query.h"
#include "qm/Step.h"

namespace {

constexpr int kSchedds = 100;

// The 147 answer: jobs of 100 schedds, ten steps each, and the step identifiers of every step.
struct PreparedAnswer {
  std::string bytes;
  std::vector<std::string> step_ids;

  explicit PreparedAnswer(int steps) {
    std::vector<Job*> jobs;
    const int jobs_wanted = steps / 10;
    for (int j = 0; j < jobs_wanted; ++j) {
      Job* job = new Job();
      job->get_ref(nullptr);
      std::string schedd = "schedd" + std::to_string(j % kSchedds) + ".example.org";
      job->setNumber(j / kSchedds + 1);
      job->setScheddHost(schedd.c_str());
      for (int s = 0; s < 10; ++s) {
        Step* step = new Step();
        step->setNumber(s);
        job->steps()->addStep(step);
        step_ids.push_back(schedd + "." + std::to_string(j / kSchedds + 1) + "." + std::to_string(s));
      }
      jobs.push_back(job);
    }
    encode_query_reply(jobs.data(), static_cast<int>(jobs.size()), bytes);
    for (Job* job : jobs) job->rel_ref(nullptr);
  }
};

void BM_GroupStepIds(benchmark::State& state) {
  PreparedAnswer prepared(static_cast<int>(state.range(0)));
  std::vector<char*> list;
  for (std::string& id : prepared.step_ids) list.push_back(id.data());
  list.push_back(nullptr);
  double total_ms = 0;
  int targets_made = 0;
  for (auto _ : state) {
    state.PauseTiming();
    QmQueryJobs query;
    int count = 0, err = 0;
    Job* first = query.readReply(prepared.bytes.data(), prepared.bytes.size(), &count, &err);
    state.ResumeTiming();
    auto begin = std::chrono::steady_clock::now();
    QMQ_SCHEDD_TARGET** targets = GroupScheddTargets(query, first, count, nullptr, list.data());
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    targets_made = 0;
    while (targets[targets_made] != nullptr) ++targets_made;
    FreeScheddRecords(targets);
  }
  if (targets_made != kSchedds) state.SkipWithError("the steps did not make one target per schedd");
  state.counters["ms_per_grouping"] = total_ms / static_cast<double>(state.iterations());
}

// munged, the configuration, the central manager and the schedd, all serving.
struct World : bench_cluster::BenchCluster {
  TestProcess central_manager, schedd;

  World() : BenchCluster({{"SPOOL", "spool"}, {"SCHEDD_LOG", "log/SchedLog"}}) {
    if (!error.empty()) return;
    // The central manager knows the machine from the administration file: qmq -x asks its schedd.
    dir.write("Qmill_admin", "[machine " + bench_cluster::host_name() + "]\n");
    if (!start(central_manager, QM_NEGOTIATOR_PROGRAM, "cm", {"NEGOTIATOR_STREAM_PORT", "COLLECTOR_STREAM_PORT"})) return;
    start(schedd, QM_SCHEDD_PROGRAM, "schedd", {"SCHEDD_STREAM_PORT"});
  }
  ~World() {
    if (schedd.running()) schedd.stop(SIGTERM, 15000);
    if (central_manager.running()) central_manager.stop(SIGTERM, 15000);
  }
};

// Submits the jobs over one connection: the number accepted.
int submit_jobs(int port, int jobs) {
  std::atomic<int> accepted{0};
  submit_exchange::SubmitOptions options;
  options.credential_user = "root";
  options.credential_uid = 0;
  Machine* destination = Machine::get_machine("localhost");
  MachineQueue* queue = new MachineStreamQueue("localhost", port);
  for (int i = 0; i < jobs; ++i) {
    queue->enQueue(new submit_exchange::SubmitRequest(options,
                                                      [&](const submit_exchange::SubmitOutcome& outcome) {
                                                        if (outcome.rc == 0) accepted++;
                                                      }),
                   destination);
  }
  queue->wait_idle(600000);
  queue->rel_ref(nullptr);
  destination->rel_ref("submit_jobs");
  return accepted.load();
}

// One run of qmq with the arguments, its output to the file: the exit status, and its peak
// resident memory in KiB.
int run_qmq(const std::vector<std::string>& arguments, const std::string& out, long& peak_kib) {
  std::vector<char*> argv;
  std::string program = QM_QMQ_PROGRAM;
  argv.push_back(program.data());
  std::vector<std::string> copies = arguments;
  for (std::string& word : copies) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage = {};
  wait4(pid, &status, 0, &usage);
  peak_kib = usage.ru_maxrss;
  return status;
}

void BM_QmqX(benchmark::State& state) {
  const int jobs = static_cast<int>(state.range(0));
  World world;
  if (!world.error.empty()) {
    state.SkipWithError(world.error.c_str());
    return;
  }
  MungeCredential::set_socket(world.munge.socket().c_str());
  NetSettings::set_process_kind(SENDER_COMMAND);
  if (submit_jobs(world.port("SCHEDD_STREAM_PORT"), jobs) != jobs) {
    state.SkipWithError("the schedd did not take every job");
    return;
  }
  const std::string out = world.dir.file("qmq.out");
  const std::string summary = std::to_string(jobs) + " job step(s) in queue";
  // The central manager learns the jobs from the schedd: the first full listing starts the timing.
  if (!eventually([&] {
        long ignored = 0;
        run_qmq({"-x"}, out, ignored);
        return ScratchDir::read(out).find(summary) != std::string::npos;
      })) {
    state.SkipWithError(("qmq -x does not list the jobs: " + ScratchDir::read(out).substr(0, 300)).c_str());
    return;
  }
  long peak = 0;
  double total_ms = 0;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    int status = run_qmq({"-x"}, out, peak);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    total_ms += ms;
    state.SetIterationTime(ms / 1000);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("qmq -x failed");
  }
  state.counters["ms_per_run"] = total_ms / static_cast<double>(state.iterations());
  state.counters["qmq_peak_rss_KiB"] = static_cast<double>(peak);
  state.counters["bench_rss_KiB"] = static_cast<double>(bench_memory::rss_kib("VmRSS"));
}

}  // namespace

BENCHMARK(BM_QmqX)->ArgName("jobs")->Arg(1000)->Arg(10000)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupStepIds)->ArgName("step_ids")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
