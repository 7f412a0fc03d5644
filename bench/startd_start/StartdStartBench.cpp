// A burst of step starts on the real start daemon: 100 job starts (3), one after another over one
// connection as a schedd sends them, each a step of `nobody` running /bin/true, on a machine with
// max_starters 100, with 0 and with 4 prestarted starters. The daemon's STARTER is the real
// Qmill_starter; the job's schedd is qm_schedd_side listening at SCHEDD_STREAM_PORT, which
// answers every 63 with 1 and appends a line per report to its record file.
//
// Counters: the median and the 99th percentile of the time from a 3's reply to the first RUNNING
// 63 of its step (ms), the time from the first 3 sent to the last reply (ms: the daemon's service
// of the orders of one connection), to the last first RUNNING 63 and to the last final 63 (ms,
// also the iteration time). The record's lines are stamped as they appear (the file is read every 0.2 ms),
// on the clock that stamps the replies. Each case starts its own munged, listener and daemon in a
// scratch directory; with prestarted starters the burst begins once all of them are idle (their
// 129 sent, seen in their logs). Starter logs are written at D_FULLDEBUG in both cases.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MungeFixture.h"
#include "ScheddSideJob.h"
#include "ScratchDir.h"
#include "TestSockets.h"
#include "TextCount.h"
#include "Waiting.h"
#include "qm/ContextRef.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/MachineQueue.h"
#include "qm/MachineTable.h"
#include "qm/MungeCredential.h"
#include "qm/NetSettings.h"
#include "qm/Status.h"
#include "qm/Stream.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSteps = 100;
constexpr int kDispatch = 1700000000;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// munged, the configuration, the listening schedd side and the start daemon, all serving.
struct World {
  MungeFixture munge{8};
  ScratchDir dir;
  std::map<std::string, std::string> keywords;
  TestProcess schedd, startd;
  std::string error;

  explicit World(int prestarted) {
    if (!munge.ok()) {
      error = munge.error();
      return;
    }
    if (!make_directories()) return;
    const char* names[] = {"STARTD_STREAM_PORT",     "STARTD_DGRAM_PORT",  "COLLECTOR_STREAM_PORT",
                           "NEGOTIATOR_STREAM_PORT", "MASTER_STREAM_PORT", "SCHEDD_STREAM_PORT"};
    std::vector<int> ports = test_sockets::free_ports(6);
    for (int i = 0; i < 6; ++i) keywords[names[i]] = std::to_string(ports[i]);
    keywords["MUNGE_SOCKET"] = munge.socket();
    keywords["CENTRAL_MANAGER_LIST"] = "otherhost.invalid";
    keywords["RELEASEDIR"] = dir.file("release");
    keywords["STARTER"] = QM_STARTER_PROGRAM;
    keywords["LOG"] = dir.file("log");
    keywords["STARTD_LOG"] = dir.file("log/StartLog");
    keywords["STARTER_LOG"] = dir.file("log/StarterLog");
    keywords["STARTER_DEBUG"] = "D_FULLDEBUG";
    keywords["COMM"] = dir.file("comm");
    keywords["EXECUTE"] = dir.file("execute");
    keywords["MAIL"] = "file:" + dir.file("log");
    keywords["IO_TIMEOUT"] = "60";
    std::string classes;
    for (int i = 0; i < kSteps; ++i) classes += " small";
    std::string admin = "[machine default]\nmax_starters = " + std::to_string(kSteps) +
                        "\nprestarted_starters = " + std::to_string(prestarted) + "\nclass =" + classes + "\n";
    std::string text = "ADMIN_FILE = " + dir.write("Qmill_admin", admin) + "\n";
    for (const auto& entry : keywords) text += entry.first + " = " + entry.second + "\n";
    setenv("QMILL_CONFIG", dir.write("Qmill_config", text).c_str(), 1);

    if (!start(schedd, {QM_SCHEDD_SIDE, "--listen", record()}, "schedd", [&] {
          return test_sockets::connects_tcp(port("SCHEDD_STREAM_PORT"));
        })) {
      return;
    }
    if (!start(startd, {QM_STARTD_PROGRAM, "-f", "-c", dir.file("comm")}, "startd", [&] {
          struct stat st;
          return stat(dir.file("comm/startd_stream").c_str(), &st) == 0 &&
                 test_sockets::connects_tcp(port("STARTD_STREAM_PORT"));
        })) {
      return;
    }
    if (prestarted > 0 &&
        !eventually([&] { return idle_prestarters() >= prestarted; }, std::chrono::seconds(60))) {
      error = "the prestarted starters did not become idle";
    }
  }

  ~World() {
    if (startd.running()) startd.stop(SIGTERM, 70000);
    if (schedd.running()) schedd.stop(SIGTERM, 15000);
  }

  bool make_directories() {
    struct passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr || chmod(dir.path().c_str(), 0711) != 0) {
      error = "no user nobody, or the scratch directory cannot be opened to it";
      return false;
    }
    for (const char* sub : {"log", "comm", "execute", "release", "release/bin", "jobs"}) {
      mkdir(dir.file(sub).c_str(), 0755);
    }
    if (chown(job_dir().c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
      error = "cannot give the job directory to nobody";
      return false;
    }
    return true;
  }

  template <typename Serving>
  bool start(TestProcess& process, const std::vector<std::string>& argv, const std::string& name, Serving serving) {
    std::string why;
    if (process.start(argv, dir.file(name + ".out"), dir.file(name + ".err"), why) != 0) {
      error = why;
      return false;
    }
    bool up = eventually([&] { return process.wait(0) != -1 || serving(); });
    if (up && process.running()) return true;
    error = name + " does not serve: " + ScratchDir::read(dir.file(name + ".err"));
    return false;
  }

  // The prestarted starters that have told the daemon they are idle (129), from their own logs.
  int idle_prestarters() const {
    int idle = 0;
    DIR* logs = opendir(dir.file("log").c_str());
    if (logs == nullptr) return 0;
    while (struct dirent* entry = readdir(logs)) {
      std::string name = entry->d_name;
      if (name.rfind("StarterLog.", 0) != 0) continue;
      idle += count_of(ScratchDir::read(dir.file("log/" + name)), "Transaction 129 ended with status 1.") > 0;
    }
    closedir(logs);
    return idle;
  }

  int port(const std::string& name) { return std::stoi(keywords[name]); }
  std::string record() const { return dir.file("schedd.record"); }
  std::string job_dir() const { return dir.file("jobs"); }
};

// What the run saw of each step, on the bench's clock.
struct StepTimes {
  Clock::time_point replied, running, final_report;
  int answer = 0;
  bool has_running = false, has_final = false;
};

struct Burst {
  std::mutex mutex;
  std::vector<StepTimes> steps = std::vector<StepTimes>(kSteps);
  std::atomic<int> answered{0};
  std::atomic<int> finals{0};
};

// A schedd's job start (3) of the order's step, built as the tests' schedd side builds it. The
// reply is stamped when it is read.
class JobStart : public OutboundTransAction {
 public:
  JobStart(Burst& burst, const schedd_side::Order& order)
      : OutboundTransAction(3, SOCKET_STREAM), burst_(burst), order_(order) {
    setRouteVersion(SENDER_SCHEDD);
    setRouteType(SENDER_STARTD);
  }

  void do_command() override {
    ContextRef<Job> job(schedd_side::make_job(order_), "StartdStartBench");
    stream->encode();
    stream->setRouteFlag(0x24000003);
    Element* const element = job.get();
    status = stream->route(element) && stream->endofrecord(1);
    if (!status) return;
    stream->decode();
    int answer = 0;
    status = stream->skiprecord() && stream->route(answer);
    if (!status) return;
    Clock::time_point now = Clock::now();
    {
      std::lock_guard<std::mutex> hold(burst_.mutex);
      StepTimes& times = burst_.steps[static_cast<size_t>(order_.cluster - 1)];
      times.replied = now;
      times.answer = answer;
    }
    burst_.answered++;
  }

  int reInit(int) override { return 0; }

 private:
  Burst& burst_;
  schedd_side::Order order_;
};

// The order of step <host>.<cluster>.0 on this machine: a job of nobody that runs /bin/true in
// the job directory.
schedd_side::Order start_order(int cluster, const std::string& job_dir) {
  struct passwd* nobody = getpwnam("nobody");
  schedd_side::Order order;
  order.code = 3;
  order.cluster = cluster;
  order.machines = {local_host_name().chars()};
  order.dispatch = kDispatch;
  order.key = 1000 + cluster;
  order.owner = "nobody";
  order.uid = nobody != nullptr ? static_cast<int>(nobody->pw_uid) : -1;
  order.executable = "/bin/true";
  order.iwd = job_dir;
  return order;
}

bool is_final(int code) {
  return code == Status::COMPLETED || code == Status::REJECTED || code == Status::REMOVED || code == Status::VACATED;
}

// Reads the listener's record as it grows and stamps the first RUNNING and the final 63 of each
// step, until every step has its final report or stop is set.
void watch_record(const std::string& path, const std::string& host, Burst& burst, std::atomic<bool>& stop) {
  size_t done = 0;
  std::string pending;
  const std::string prefix = host + ".";
  while (!stop && burst.finals < kSteps) {
    std::string text = ScratchDir::read(path);
    Clock::time_point seen = Clock::now();
    if (text.size() > done) {
      pending += text.substr(done);
      done = text.size();
      size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        std::istringstream line(pending.substr(0, end));
        pending.erase(0, end + 1);
        std::string word, id;
        int code = 0, status = 0;
        line >> word >> code >> word >> id >> word >> status;
        if (code != 63 || id.rfind(prefix, 0) != 0) continue;
        int cluster = std::atoi(id.c_str() + prefix.size());
        if (cluster < 1 || cluster > kSteps) continue;
        std::lock_guard<std::mutex> hold(burst.mutex);
        StepTimes& times = burst.steps[static_cast<size_t>(cluster - 1)];
        if (status == Status::RUNNING && !times.has_running) {
          times.running = seen;
          times.has_running = true;
        } else if (is_final(status) && !times.has_final) {
          times.final_report = seen;
          times.has_final = true;
          burst.finals++;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

void BM_StepStartBurst(benchmark::State& state) {
  const int prestarted = static_cast<int>(state.range(0));
  World world(prestarted);
  if (!world.error.empty()) {
    state.SkipWithError(world.error.c_str());
    return;
  }
  MungeCredential::set_socket(world.munge.socket().c_str());
  NetSettings::set_process_kind(SENDER_SCHEDD);
  Burst burst;
  double until_last_final = 0;
  double until_last_reply = 0;
  double until_last_running = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::thread watcher(watch_record, world.record(), std::string(local_host_name().chars()), std::ref(burst),
                        std::ref(stop));
    Clock::time_point begin = Clock::now();
    Machine* destination = Machine::get_machine("localhost");
    MachineQueue* queue = new MachineStreamQueue("localhost", world.port("STARTD_STREAM_PORT"));
    for (int cluster = 1; cluster <= kSteps; ++cluster) {
      queue->enQueue(new JobStart(burst, start_order(cluster, world.job_dir())), destination);
    }
    queue->wait_idle(300000);
    queue->rel_ref(nullptr);
    destination->rel_ref("StartdStartBench");
    eventually([&] { return burst.finals >= kSteps; }, std::chrono::seconds(300));
    stop = true;
    watcher.join();
    Clock::time_point last = begin;
    Clock::time_point last_reply = begin;
    Clock::time_point last_running = begin;
    for (const StepTimes& times : burst.steps) {
      if (times.has_final) last = std::max(last, times.final_report);
      if (times.answer == 1) last_reply = std::max(last_reply, times.replied);
      if (times.has_running) last_running = std::max(last_running, times.running);
    }
    until_last_final = ms_between(begin, last);
    until_last_reply = ms_between(begin, last_reply);
    until_last_running = ms_between(begin, last_running);
    state.SetIterationTime(until_last_final / 1000.0);
  }
  std::vector<double> to_running;
  int accepted = 0;
  for (const StepTimes& times : burst.steps) {
    accepted += times.answer == 1;
    if (times.answer == 1 && times.has_running) to_running.push_back(ms_between(times.replied, times.running));
  }
  if (accepted != kSteps || static_cast<int>(to_running.size()) != kSteps || burst.finals != kSteps) {
    std::string why = std::to_string(accepted) + " accepted, " + std::to_string(to_running.size()) + " running, " +
                      std::to_string(burst.finals.load()) + " final of " + std::to_string(kSteps) + " steps";
    state.SkipWithError(why.c_str());
    return;
  }
  state.counters["reply_to_running_median_ms"] = percentile(to_running, 0.5);
  state.counters["reply_to_running_p99_ms"] = percentile(to_running, 0.99);
  state.counters["until_last_reply_ms"] = until_last_reply;
  state.counters["until_last_running_ms"] = until_last_running;
  state.counters["until_last_final_ms"] = until_last_final;
}

BENCHMARK(BM_StepStartBurst)
    ->ArgName("prestarted")
    ->Arg(0)
    ->Arg(4)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
