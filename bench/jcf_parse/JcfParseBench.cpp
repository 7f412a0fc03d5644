// The job command file parser: qmparseM and qmparseV of one file, as a submission makes them.
//
//   BM_OneStepFortyLines     a 40-line file of one step (most keywords given once)
//   BM_ThousandSteps         a file of 1,000 steps, each naming itself and depending on the last
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "qm/Config.h"
#include "qm/Job.h"
#include "qm/JobCommandFile.h"
#include "qm/QmError.h"

namespace {

// A scratch directory with the configuration and the files the benchmarks parse.
struct Scratch {
  // The admin file goes first because Qmill_config names it by full path, and QMILL_CONFIG is set
  // before config() is called. A nonzero result aborts, so no benchmark runs without a
  // configuration. The batch class and physics group defined here are the ones the job texts below
  // name.
  Scratch() {
    char pattern[] = "/tmp/bench_jcf_XXXXXX";
    dir = mkdtemp(pattern);
    write("Qmill_admin", "[class batch]\ncpu_limit = 10:00:00\n[group physics]\n");
    write("Qmill_config", "ADMIN_FILE = " + dir + "/Qmill_admin\n");
    setenv("QMILL_CONFIG", (dir + "/Qmill_config").c_str(), 1);
    if (config("bench_jcf_parse", 0) != 0) std::abort();
    write("prog", "#!/bin/sh\nexit 0\n");
    chmod((dir + "/prog").c_str(), 0755);
  }
  ~Scratch() {
    // The error_code overload reports a failed removal through its argument, since an exception
    // leaving a destructor would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::string write(const std::string& name, const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed back to be opened.
    std::ofstream(dir + "/" + name) << text;
    return dir + "/" + name;
  }
  std::string dir;
};

// Built on the first call and kept until the process ends, so config() runs once however often the
// benchmark functions are entered.
Scratch& scratch() {
  static Scratch* once = new Scratch;
  return *once;
}

// The file is written by the caller, outside the timed loop; an iteration covers both calls and
// the release of the job.
void parse(benchmark::State& state, const std::string& path) {
  const std::string& dir = scratch().dir;
  for (auto _ : state) {
    Job* job = nullptr;
    QmError* error = nullptr;
    int rc = qmparseM(path.c_str(), &job, nullptr, nullptr, 210, nullptr, 0, nullptr, nullptr, &error, 0, dir.c_str(),
                      nullptr, 0);
    // qmparseV needs the job that qmparseM made, so it is skipped after a failure; rc then holds
    // the result of whichever call failed.
    if (rc == 0) rc = qmparseV(job, nullptr, &error, 0);
    if (rc != 0) {
      state.SkipWithError("the file did not parse");
      delete error;
      // The job is still null if qmparseM failed before setting it.
      if (job != nullptr) job->rel_ref("bench");
      return;
    }
    job->rel_ref("bench");
  }
}

void BM_OneStepFortyLines(benchmark::State& state) {
  // The requirements line ends in a backslash and goes on in the next line, so 40 lines hold one
  // keyword fewer.
  std::string text =
      "#!/bin/sh\n"
      "# @ job_name = forty\n"
      "# @ executable = " + scratch().dir + "/prog\n"
      "# @ arguments = -v \"two words\" three\n"
      "# @ input = in.$(user)\n"
      "# @ output = out.$(host).$(jobid)\n"
      "# @ error = err.$(host).$(jobid)\n"
      "# @ initialdir = " + scratch().dir + "\n"
      "# @ environment = A=1; B=2; $HOME; !C\n"
      "# @ class = batch\n"
      "# @ group = physics\n"
      "# @ account_no = 4711\n"
      "# @ comment = a job of forty lines\n"
      "# @ notification = error\n"
      "# @ notify_user = someone@example.org\n"
      "# @ user_priority = 60\n"
      "# @ step_name = only\n"
      "# @ requirements = (Arch == \"x86_64\") && (OpSys == \"Linux\") && \\\n"
      "# @   (Memory >= 64)\n"
      "# @ preferences = (Memory > 128)\n"
      "# @ cpu_limit = 1:00:00,30:00\n"
      "# @ data_limit = 1gb,512mb\n"
      "# @ core_limit = 0\n"
      "# @ file_limit = 2gb\n"
      "# @ stack_limit = 64mb\n"
      "# @ rss_limit = unlimited\n"
      "# @ wall_clock_limit = 2:00:00\n"
      "# @ image_size = 10mb\n"
      "# @ checkpoint = no\n"
      "# @ restart = yes\n"
      "# @ node_usage = shared\n"
      "# @ resources = ConsumableCpus(1) ConsumableMemory(100 mb)\n"
      "# @ hold = user\n"
      "# @ startdate = 01/01/2030 00:00\n"
      "# @ large_page = N\n"
      "# @ bulkxfer = no\n"
      "# @ queue\n"
      "echo start\n"
      "sleep 1\n"
      "echo done\n";
  parse(state, scratch().write("forty.cmd", text));
}
BENCHMARK(BM_OneStepFortyLines)->Unit(benchmark::kMicrosecond);

void BM_ThousandSteps(benchmark::State& state) {
  std::string text = "#!/bin/sh\n# @ executable = " + scratch().dir + "/prog\n# @ class = batch\n";
  for (int i = 0; i < 1000; ++i) {
    text += "# @ step_name = s" + std::to_string(i) + "\n";
    // Step 0 has no predecessor; step 1 gets "dependency = (s0 == 0)", and so on to s999, a chain
    // of 999 dependencies.
    if (i > 0) text += "# @ dependency = (s" + std::to_string(i - 1) + " == 0)\n";
    text += "# @ output = out." + std::to_string(i) + "\n# @ queue\n";
  }
  parse(state, scratch().write("thousand.cmd", text));
}
BENCHMARK(BM_ThousandSteps)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
