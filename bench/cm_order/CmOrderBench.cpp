// The favour requests against the real central manager: a schedd of one machine with 10,000 idle
// steps of root (jobs of 1,000 queue lines, submitted with qmsubmit) and no start daemon; then one
// qmfavoruser of root (one OrderUser that refiles every one of the 10,000 steps) and one
// qmfavorjob naming the 1,000 steps of the first job (one OrderJob, one JobFlags order each).
//
// Counters: the tool's run (ms, a process of its own: start-up, configuration, one transaction,
// exit) and how long the request held the Update Queues lock (ms): the time between the
// " LOCK: Update Queues lock was acquired for <command>" and "... Queues lock was released for
// <command>" traces (D_LOCKING) appearing in the log, which is read while the tool runs (and
// followed into a new file when the log is turned over). The log carries D_LOCKING only, so every
// step lock of the requests is traced as well.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchCluster.h"
#include "MungeFixture.h"
#include "TextCount.h"
#include "Waiting.h"

namespace {

constexpr int kSteps = 10000;
constexpr int kStepsPerJob = 1000;

using Clock = std::chrono::steady_clock;

// munged, the configuration (root the administrator, D_LOCKING in the log), the central manager
// and the schedd, with the idle steps known to the central manager.
struct World : bench_cluster::BenchCluster {
  TestProcess central_manager, schedd;

  World() : BenchCluster({{"SPOOL", "spool"}, {"SCHEDD_LOG", "log/SchedLog"}}) {
    if (!error.empty()) return;
    std::ofstream(dir.file("Qmill_config"), std::ios::app)
        << "QMILL_ADMIN = root\nNEGOTIATOR_DEBUG = D_LOCKING\nNEGOTIATOR_INTERVAL = 3600\n"
        // The traces of a request are read from one file: it must not be turned over meanwhile.
        << "MAX_NEGOTIATOR_LOG = 1gb\n";
    if (!start(central_manager, QM_NEGOTIATOR_PROGRAM, "cm", {"NEGOTIATOR_STREAM_PORT", "COLLECTOR_STREAM_PORT"})) return;
    if (!start(schedd, QM_SCHEDD_PROGRAM, "schedd", {"SCHEDD_STREAM_PORT"})) return;
    submit_idle(kSteps, kStepsPerJob, QM_QMSUBMIT, QM_QMQ, std::chrono::seconds(900));
  }

  std::string log_path() { return dir.file("log/NegotiatorLog"); }

  // The id of the first job the central manager took in.
  std::string first_job() {
    const std::string text = ScratchDir::read(log_path());
    const std::string head = "Job ", tail = " is to be put in jobpath Btree";
    size_t end = text.find(tail);
    if (end == std::string::npos) return "";
    size_t start = text.rfind(head, end);
    return start == std::string::npos ? "" : text.substr(start + head.size(), end - start - head.size());
  }

  // Waits (up to five minutes) until the log has not grown for three seconds: the passes that the
  // intake of the steps asked for are over.
  void settle() {
    struct stat last {};
    stat(log_path().c_str(), &last);
    auto quiet_since = Clock::now();
    const auto deadline = Clock::now() + std::chrono::seconds(300);
    while (Clock::now() - quiet_since < std::chrono::seconds(3) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      struct stat now {};
      stat(log_path().c_str(), &now);
      if (now.st_size != last.st_size || now.st_ino != last.st_ino) quiet_since = Clock::now();
      last = now;
    }
  }

  // One run of the tool, timed; lock_ms how long the command held the Update Queues lock, from
  // the moments its two traces appeared in the log (-1 when they did not).
  double timed(const std::vector<std::string>& argv, const std::string& command, double& lock_ms) {
    const std::string acquired = " LOCK: Update Queues lock was acquired for " + command + "\n";
    const std::string released = " LOCK: Queues lock was released for " + command + "\n";
    settle();
    const size_t from = ScratchDir::read(log_path()).size();
    std::atomic<bool> ended{false};
    std::atomic<Clock::time_point> ended_at{Clock::now()};
    Clock::time_point start = Clock::now(), got, gone;
    bool seen_got = false, seen_gone = false;
    std::thread watcher([&] {
      int fd = open(log_path().c_str(), O_RDONLY);
      if (fd < 0) return;
      off_t at = static_cast<off_t>(from);
      struct stat opened {};
      fstat(fd, &opened);
      std::string pending;
      std::vector<char> block(1 << 20);
      const auto deadline = Clock::now() + std::chrono::seconds(600);
      while (!seen_gone && Clock::now() < deadline) {
        const ssize_t n = pread(fd, block.data(), block.size(), at);
        if (n <= 0) {
          // A log that reached its size is turned over: the traces go on in a new file.
          struct stat now_there {};
          if (stat(log_path().c_str(), &now_there) == 0 && now_there.st_ino != opened.st_ino) {
            close(fd);
            fd = open(log_path().c_str(), O_RDONLY);
            if (fd < 0) return;
            fstat(fd, &opened);
            at = 0;
            continue;
          }
          // The tool has ended and the log stopped growing without the traces: none will come.
          if (ended.load() && Clock::now() - ended_at.load() > std::chrono::seconds(60)) break;
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          continue;
        }
        at += n;
        pending.append(block.data(), static_cast<size_t>(n));
        const Clock::time_point now = Clock::now();
        if (!seen_got && pending.find(acquired) != std::string::npos) {
          seen_got = true;
          got = now;
          pending.erase(0, pending.find(acquired));
        }
        if (seen_got && pending.find(released) != std::string::npos) {
          seen_gone = true;
          gone = now;
        }
        // Keep the tail that may hold the start of a trace.
        if (pending.size() > 4096) pending.erase(0, pending.size() - 4096);
      }
      close(fd);
    });
    std::string out = run(argv, "tool");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    ended_at = Clock::now();
    ended = true;
    watcher.join();
    lock_ms = seen_got && seen_gone ? std::chrono::duration<double, std::milli>(gone - got).count() : -1;
    if (lock_ms < 0 && error.empty()) {
      const std::string text = ScratchDir::read(log_path());
      const size_t at = text.find(command);
      error = command + ": traces " + (seen_got ? "released" : "acquired") + " not found in " +
              std::to_string(text.size()) + " bytes of log (the tool printed \"" + out + "\"; the log names the command at " +
              (at == std::string::npos ? std::string("no place") : text.substr(at > 200 ? at - 200 : 0, 400)) + ")";
    }
    if (out.empty() && error.empty()) error = "the tool printed nothing";
    return ms;
  }
};

// Both requests on one world (the 10,000 steps are submitted once): the favour of the user first,
// then the favour of the 1,000 named steps.
void BM_FavourRequests(benchmark::State& state) {
  World world;
  const std::string job = world.error.empty() ? world.first_job() : "";
  if (job.empty()) {
    state.SkipWithError(("no job: " + world.error).c_str());
    return;
  }
  std::vector<std::string> named = {QM_QMFAVORJOB};
  for (int i = 0; i < kStepsPerJob; ++i) named.push_back(job + "." + std::to_string(i));
  double user_ms = 0, user_lock_ms = 0, job_ms = 0, job_lock_ms = 0;
  for (auto _ : state) {
    user_ms = world.timed({QM_QMFAVORUSER, "root"}, "OrderUserCommand::do_command", user_lock_ms);
    job_ms = world.timed(named, "OrderJobCommand::do_command", job_lock_ms);
    state.SetIterationTime((user_ms + job_ms) / 1000.0);
  }
  if (!world.error.empty() || user_lock_ms < 0 || job_lock_ms < 0) {
    state.SkipWithError(("a request was not traced: " + world.error).c_str());
    return;
  }
  state.counters["favoruser_10000_ms"] = user_ms;
  state.counters["favoruser_lock_ms"] = user_lock_ms;
  state.counters["favorjob_1000_ms"] = job_ms;
  state.counters["favorjob_lock_ms"] = job_lock_ms;
}

BENCHMARK(BM_FavourRequests)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
