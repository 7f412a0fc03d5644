// A scratch one-machine cluster for the benchmarks that time real daemons: a private munged, free
// ports for every daemon, the log and communication directories, and a configuration file that
// QMILL_CONFIG names. The benchmark starts the daemons it needs with start().
#ifndef QM_BENCH_BENCHCLUSTER_H
#define QM_BENCH_BENCHCLUSTER_H

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "MungeFixture.h"
#include "TestSockets.h"
#include "Waiting.h"

namespace bench_cluster {

inline std::string host_name() {
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  return host;
}

struct BenchCluster {
  MungeFixture munge{8};
  ScratchDir dir;
  std::map<std::string, std::string> keywords;
  std::string error;  // empty while everything serves

  // The configuration, with further keywords naming paths inside the scratch directory (keyword
  // to path relative to it).
  explicit BenchCluster(const std::map<std::string, std::string>& scratch_paths = {}) {
    if (!munge.ok()) {
      error = munge.error();
      return;
    }
    const char* names[] = {"NEGOTIATOR_STREAM_PORT", "COLLECTOR_STREAM_PORT", "MASTER_STREAM_PORT",
                           "MASTER_DGRAM_PORT",      "STARTD_STREAM_PORT",    "STARTD_DGRAM_PORT",
                           "SCHEDD_STREAM_PORT"};
    std::vector<int> ports = test_sockets::free_ports(7);
    for (int i = 0; i < 7; ++i) keywords[names[i]] = std::to_string(ports[i]);
    mkdir(dir.file("log").c_str(), 0755);
    mkdir(dir.file("comm").c_str(), 0755);
    keywords["MUNGE_SOCKET"] = munge.socket();
    keywords["CENTRAL_MANAGER_LIST"] = host_name();
    keywords["LOG"] = dir.file("log");
    keywords["COMM"] = dir.file("comm");
    keywords["NEGOTIATOR_LOG"] = dir.file("log/NegotiatorLog");
    keywords["IO_TIMEOUT"] = "60";
    for (const auto& entry : scratch_paths) keywords[entry.first] = dir.file(entry.second);
    std::string text = "ADMIN_FILE = " + dir.write("Qmill_admin", "") + "\n";
    for (const auto& entry : keywords) text += entry.first + " = " + entry.second + "\n";
    setenv("QMILL_CONFIG", dir.write("Qmill_config", text).c_str(), 1);
  }

  int port(const char* name) { return std::stoi(keywords[name]); }

  // Starts the daemon program in the foreground on the scratch communication directory and waits
  // until it takes connections on every named port; false (and error set) when it does not.
  bool start(TestProcess& process, const char* program, const std::string& name,
             const std::vector<std::string>& port_names) {
    std::string why;
    if (process.start({program, "-f", "-c", dir.file("comm")}, dir.file(name + ".out"), dir.file(name + ".err"), why) !=
        0) {
      error = why;
      return false;
    }
    bool up = eventually([&] {
      if (process.wait(0) != -1) return true;
      for (const std::string& port_name : port_names) {
        if (!test_sockets::connects_tcp(std::stoi(keywords[port_name]))) return false;
      }
      return true;
    });
    if (up && process.running()) return true;
    error = name + " does not serve: " + ScratchDir::read(dir.file(name + ".err"));
    return false;
  }

  // Runs the program to its end: its standard output, empty (error set) when it failed.
  std::string run(const std::vector<std::string>& argv, const std::string& name) {
    TestProcess process;
    std::string why;
    if (process.start(argv, dir.file(name + ".out"), dir.file(name + ".err"), why) != 0) {
      error = why;
      return "";
    }
    int status = process.wait(1800000);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      error = name + " ended with status " + std::to_string(status) + ": " + ScratchDir::read(dir.file(name + ".out")) +
              ScratchDir::read(dir.file(name + ".err"));
      return "";
    }
    return ScratchDir::read(dir.file(name + ".out"));
  }

  // Submits the steps with the qmsubmit program (jobs of per_job queue lines running /bin/true)
  // to the running schedd and waits until the qmq program lists every one of them from the
  // central manager; false (and error set) when it does not within the wait. With no start
  // daemon in the cluster the steps stay idle.
  bool submit_idle(int steps, int per_job, const char* qmsubmit, const char* qmq, std::chrono::seconds wait) {
    std::string text = "#!/bin/sh\n# @ executable = /bin/true\n";
    for (int i = 0; i < per_job; ++i) text += "# @ queue\n";
    const std::string job = dir.write("steps.cmd", text);
    for (int j = 0; j < steps / per_job; ++j) {
      if (run({qmsubmit, job}, "submit").empty()) return false;
    }
    const std::string host = host_name();
    const std::string step_prefix = host.substr(0, host.find('.')) + ".";
    bool known = eventually([&] {
      std::istringstream listing(run({qmq}, "qmq"));
      int idle = 0;
      for (std::string line; std::getline(listing, line);) idle += line.rfind(step_prefix, 0) == 0;
      return idle >= steps;
    }, wait);
    if (!known) error = "the central manager does not list the " + std::to_string(steps) + " steps";
    return known;
  }
};

}  // namespace bench_cluster

#endif
