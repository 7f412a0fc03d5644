// The world of the tests that run a step's whole road on this machine: the real Qmill_startd with
// the real Qmill_starter as STARTER, jobs of the user nobody in a directory it may write, and the
// job's schedd played by qm_schedd_side in its listening mode at SCHEDD_STREAM_PORT (it answers 63,
// 60 and 115 and records each of them, see ScheddSideClient.cpp). The schedd host of every job is
// this machine, so the daemon's reports reach the listener.
//
// Nothing here sleeps a fixed time: readiness is asked of the daemon and the listener (their ports
// answer), and everything else is waited for with `eventually`. The starters and jobs outlive a
// daemon killed with SIGKILL, so TearDown finds them in /proc (by the communication directory on
// the starter's command line, by the jobs' directory as working directory) and kills them.
#ifndef QM_STARTD_TESTS_STARTERRUNWORLD_H
#define QM_STARTD_TESTS_STARTERRUNWORLD_H

#include <dirent.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "StartdRunWorld.h"
#include "qm/StatusFile.h"
#include "qm/UsageFile.h"

namespace starter_run {

inline const char* const kStarter = QM_STARTER_PROGRAM;
constexpr int kDispatch = 1700000000;

// One transaction the listening schedd received (its record line).
struct Report {
  int code = 0;
  std::string step;
  int status = 0;       // the Status code (63, 60)
  int exit_status = 0;  // the Status's exit-status field: the job's wait status
  int dispatch = 0;     // 63
  int answer = 0;       // what the listener answered
  bool held = false;    // a 63 the listener holds unanswered (--hold-63)
  int user_seconds = 0;  // the user seconds of the step usage the Status carries (63, 60)
  std::string message;  // the Status's last message (63, 60), empty when none
};

// A process of this machine as /proc shows it.
struct ProcessEntry {
  int pid = 0;
  int parent = 0;
  std::vector<std::string> argv;
  std::string cwd;
};

inline std::vector<ProcessEntry> processes() {
  std::vector<ProcessEntry> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  for (struct dirent* entry = readdir(proc); entry != nullptr; entry = readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::string base = std::string("/proc/") + entry->d_name;
    std::string stat = ScratchDir::read(base + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    ProcessEntry process;
    process.pid = std::atoi(entry->d_name);
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    rest >> state >> process.parent;
    if (state == 'Z') continue;
    std::string cmdline = ScratchDir::read(base + "/cmdline");
    for (size_t at = 0; at < cmdline.size();) {
      size_t end = cmdline.find('\0', at);
      if (end == std::string::npos) end = cmdline.size();
      process.argv.push_back(cmdline.substr(at, end - at));
      at = end + 1;
    }
    char cwd[PATH_MAX] = {0};
    ssize_t n = readlink((base + "/cwd").c_str(), cwd, sizeof cwd - 1);
    if (n > 0) process.cwd.assign(cwd, static_cast<size_t>(n));
    found.push_back(process);
  }
  closedir(proc);
  return found;
}

// The processes whose argument vector begins with the words.
inline std::vector<ProcessEntry> processes_with(const std::vector<std::string>& words) {
  std::vector<ProcessEntry> found;
  for (ProcessEntry& process : processes()) {
    if (process.argv.size() >= words.size() && std::equal(words.begin(), words.end(), process.argv.begin())) {
      found.push_back(process);
    }
  }
  return found;
}

inline std::string owner_of(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return "(missing)";
  struct passwd* user = getpwuid(status.st_uid);
  return user != nullptr ? user->pw_name : std::to_string(status.st_uid);
}

inline bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Processes that still belong to a test: starters and their keepers (by the communication
// directory on their command line) and jobs (by their working directory).
inline std::vector<int> leftovers(const std::string& comm, const std::string& jobs_dir) {
  std::vector<int> found;
  for (const ProcessEntry& process : processes()) {
    bool starter = std::find(process.argv.begin(), process.argv.end(), comm) != process.argv.end();
    bool job = process.cwd == jobs_dir;
    if ((starter || job) && process.pid != getpid()) found.push_back(process.pid);
  }
  return found;
}

inline void kill_leftovers(const std::string& comm, const std::string& jobs_dir) {
  for (int round = 0; round < 3; ++round) {
    for (int pid : leftovers(comm, jobs_dir)) kill(pid, SIGKILL);
    if (eventually([&] { return leftovers(comm, jobs_dir).empty(); }, std::chrono::seconds(5))) return;
  }
}

}  // namespace starter_run

class StarterRunWorld : public StartdWorld {
 protected:
  void SetUp() override {
    StartdWorld::SetUp();
    if (HasFatalFailure()) return;
    if (geteuid() != 0) GTEST_SKIP() << "the start daemon and its starters run as root";
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr) << "these tests run their jobs as nobody";
    nobody_uid_ = static_cast<int>(nobody->pw_uid);
    // The jobs reach their directory through the scratch directory.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(jobs_dir().c_str(), 0755), 0);
    ASSERT_EQ(chown(jobs_dir().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    std::vector<int> taken;
    for (const char* key : {"STARTD_STREAM_PORT", "STARTD_DGRAM_PORT", "COLLECTOR_STREAM_PORT",
                            "NEGOTIATOR_STREAM_PORT", "MASTER_STREAM_PORT"}) {
      taken.push_back(std::stoi(keywords_[key]));
    }
    for (int free : test_sockets::free_ports(6)) {
      if (std::find(taken.begin(), taken.end(), free) == taken.end()) {
        keywords_["SCHEDD_STREAM_PORT"] = std::to_string(free);
        break;
      }
    }
    keywords_["STARTER"] = starter_run::kStarter;
    // D_DAEMON shows the filter's refusals during a shutdown.
    keywords_["STARTD_DEBUG"] = "D_STARTD D_FULLDEBUG D_DAEMON";
    keywords_["STARTER_DEBUG"] = "D_FULLDEBUG";
    // Every step gets a starter of its own (a prestarted one would show no step on its command line).
    admin_ = "[machine default]\nmax_starters = 4\nprestarted_starters = 0\nclass = small small small small\n";
    StatusFile::install_status_hooks();
  }

  void TearDown() override {
    if (daemon_.running()) daemon_.stop(SIGKILL, 5000);
    kill_leftovers();
    if (schedd_.running()) schedd_.stop(SIGKILL, 5000);
    StartdWorld::TearDown();
  }

  // --- Programs ------------------------------------------------------------------------------------

  // kill -9 of the daemon; its starters and jobs go on.
  void kill_daemon() { daemon_.stop(SIGKILL, 10000); }

  // A new start of the daemon after its end (the configuration as it stands).
  ::testing::AssertionResult restart_daemon(std::vector<std::string> arguments = {}) {
    if (daemon_.running()) daemon_.stop(SIGKILL, 10000);
    return start_daemon(std::move(arguments));
  }

  // Starts the listening schedd (after write_config) with the options (e.g. {"--answer-63",
  // "11=-1"}, {"--hold-63", "11"}); the job options of `cluster` are given too, so that a 115 is answered with the job
  // the 3 carried. It listens on return.
  ::testing::AssertionResult start_schedd(std::vector<std::string> options = {}, int cluster = 1,
                                          const std::string& script = "exit 0") {
    write_config();
    std::vector<std::string> argv = {QM_SCHEDD_SIDE, "--listen", record_path()};
    argv.insert(argv.end(), options.begin(), options.end());
    std::vector<std::string> job = job_options(cluster, script);
    argv.insert(argv.end(), job.begin() + 2, job.end());  // without "--code 3"
    std::string why;
    if (schedd_.start(argv, dir_.file("schedd.out"), dir_.file("schedd.err"), why) != 0) {
      return ::testing::AssertionFailure() << why;
    }
    if (eventually([&] { return schedd_.wait(0) != -1 || test_sockets::connects_tcp(schedd_port()); }) &&
        schedd_.wait(0) == -1) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the listening schedd does not listen: "
                                         << ScratchDir::read(dir_.file("schedd.err"));
  }

  int schedd_port() { return std::stoi(keywords_["SCHEDD_STREAM_PORT"]); }

  // --- Steps ---------------------------------------------------------------------------------------

  std::string jobs_dir() { return dir_.file("jobs"); }
  std::string job_file(const std::string& name) { return jobs_dir() + "/" + name; }
  std::string execute() { return dir_.file("execute"); }
  std::string comm() { return dir_.file("comm"); }
  std::string id_of(int cluster) { return startd_run::this_host() + "." + std::to_string(cluster) + ".0"; }
  std::string status_path(int cluster) { return execute() + "/job_status." + id_of(cluster); }
  std::string terminated(const std::string& name) { return execute() + "/terminated/" + name; }

  // The 3 of step <this host>.<cluster>.0 of nobody: /bin/sh -c <script> in the jobs directory,
  // its standard output in out.<cluster> and its standard error in err.<cluster> there.
  std::vector<std::string> job_options(int cluster, const std::string& script) {
    return {"--code", "3", "--host", startd_run::this_host(), "--cluster", std::to_string(cluster), "--machine",
            startd_run::this_host(), "--dispatch", std::to_string(starter_run::kDispatch), "--key",
            std::to_string(100 + cluster), "--class", "small", "--owner", "nobody", "--uid",
            std::to_string(nobody_uid_), "--executable", "/bin/sh", "--args", "-c '" + script + "'", "--iwd",
            jobs_dir(), "--output", job_file("out." + std::to_string(cluster)), "--error",
            job_file("err." + std::to_string(cluster))};
  }

  // Sends the 3: what qm_schedd_side printed ("answer 1").
  std::string start_step(int cluster, const std::string& script) { return schedd_order(job_options(cluster, script)); }

  // --- What the schedd received --------------------------------------------------------------------

  std::string record_path() { return dir_.file("schedd.record"); }

  std::vector<starter_run::Report> reports() {
    std::vector<starter_run::Report> found;
    std::ifstream in(record_path());
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string word;
      starter_run::Report report;
      if (!(words >> word >> report.code) || word != "code") continue;
      std::string answer;
      words >> word >> report.step >> word >> report.status >> word >> report.exit_status >> word >>
          report.dispatch >> word >> answer >> word >> report.user_seconds;
      report.held = answer == "held";
      if (!report.held) report.answer = std::atoi(answer.c_str());
      if (words >> word && word == "message") {
        std::getline(words >> std::ws, report.message);
      }
      found.push_back(report);
    }
    return found;
  }

  // The reports of the code for the step (status -1: any status code).
  std::vector<starter_run::Report> reports_of(int code, const std::string& step, int status = -1) {
    std::vector<starter_run::Report> found;
    for (const starter_run::Report& report : reports()) {
      if (report.code == code && report.step == step && (status < 0 || report.status == status)) {
        found.push_back(report);
      }
    }
    return found;
  }

  // Waits (generously) until the listener has received a report of the code for the step.
  bool received(int code, const std::string& step, int status = -1, std::chrono::seconds limit = std::chrono::seconds(90)) {
    return eventually([&] { return !reports_of(code, step, status).empty(); }, limit);
  }

  // The record as text, for failure messages.
  std::string record() { return ScratchDir::read(record_path()); }

  // The names in the execute and terminated directories, for failure messages.
  std::string execute_listing() {
    std::string text;
    for (const std::string& directory : {execute(), execute() + "/terminated"}) {
      text += directory + ":";
      if (DIR* listed = opendir(directory.c_str())) {
        for (struct dirent* entry = readdir(listed); entry != nullptr; entry = readdir(listed)) {
          if (entry->d_name[0] != '.') text += std::string(" ") + entry->d_name;
        }
        closedir(listed);
      }
      text += "\n";
    }
    return text;
  }

  // The events of the ended step's usage file in the terminated directory (read with the library),
  // once it holds at least count of them; what it holds after a generous wait otherwise.
  std::vector<EventUsage> ended_usage_events(int cluster, size_t count) {
    UsageFile file(string((execute() + "/terminated").c_str()), string(id_of(cluster).c_str()));
    std::vector<EventUsage> events;
    eventually([&] {
      DispatchUsage usage;
      if (file.fileRead(usage) != 0) return false;
      events.clear();
      for (int i = 0; i < usage.events.size(); ++i) events.push_back(usage.events[i]);
      return events.size() >= count;
    });
    return events;
  }

  static std::vector<std::string> texts_of(const std::vector<EventUsage>& events) {
    std::vector<std::string> texts;
    for (const EventUsage& event : events) texts.push_back(event.text.chars());
    return texts;
  }

  // Whether the step usage of the event has any CPU time.
  static bool has_cpu(const EventUsage& event) {
    return event.step.utime_sec + event.step.utime_usec + event.step.stime_sec + event.step.stime_usec > 0;
  }

  // --- Processes -----------------------------------------------------------------------------------

  // The starter command line of the step: Qmill_starter [-r] -p 132 -s <id> -c <comm>.
  std::vector<std::string> starter_words(int cluster, bool recovery = false) {
    std::vector<std::string> words = {"Qmill_starter"};
    if (recovery) words.push_back("-r");
    for (const std::string& word : {std::string("-p"), std::string("132"), std::string("-s"), id_of(cluster),
                                    std::string("-c"), comm()}) {
      words.push_back(word);
    }
    return words;
  }

  // The step's starter: the process of that command line whose parent is the daemon (the keeper,
  // its forked child, has the same command line); 0 while there is none.
  int starter_of(int cluster, bool recovery = false) {
    for (const starter_run::ProcessEntry& process : starter_run::processes_with(starter_words(cluster, recovery))) {
      if (process.parent == daemon_.pid()) return process.pid;
    }
    return 0;
  }

  int wait_starter(int cluster, bool recovery = false) {
    int pid = 0;
    eventually([&] { return (pid = starter_of(cluster, recovery)) > 0; }, std::chrono::seconds(60));
    return pid;
  }

  std::vector<int> leftovers() { return starter_run::leftovers(comm(), jobs_dir()); }
  void kill_leftovers() { starter_run::kill_leftovers(comm(), jobs_dir()); }

  bool starter_log_holds(const std::string& text) {
    return eventually([&] { return all_starter_logs().find(text) != std::string::npos; }, std::chrono::seconds(30));
  }

  // The starters' own logs (<STARTER_LOG>.<pid>) and the merged StarterLog.
  std::string all_starter_logs() {
    std::string text = ScratchDir::read(dir_.file("log/StarterLog"));
    DIR* log_dir = opendir(dir_.file("log").c_str());
    if (log_dir == nullptr) return text;
    for (struct dirent* entry = readdir(log_dir); entry != nullptr; entry = readdir(log_dir)) {
      std::string name = entry->d_name;
      if (name.rfind("StarterLog.", 0) == 0) text += ScratchDir::read(dir_.file("log/" + name));
    }
    closedir(log_dir);
    return text;
  }

  TestProcess schedd_;
  int nobody_uid_ = 65534;
};

#endif
