// The interface's job list against the real central manager: a one-machine scratch cluster (the
// central manager and a schedd, no start daemon) with 1,000 idle steps of one job submitted with
// qmsubmit; then the listing Refresh Jobs makes (cmdJobList: the query of every job to the central
// manager over TCP, the records, the filters, the state-then-owner sort and the lines), in the
// benchmark process with the library configured from the cluster's configuration as the
// interface's start-up does. The time per iteration is one listing (wall time).
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "BenchCluster.h"
#include "MungeFixture.h"

// After the fixtures: the X headers' Status and None macros would clash with them.
#include "Bridge.h"
#include "GuiState.h"
#include "JobList.h"

namespace {

constexpr int kSteps = 1000;

// munged, the configuration, the central manager and the schedd, with the idle steps known to the
// central manager; then the library configured for the user running the benchmark.
struct World : bench_cluster::BenchCluster {
  TestProcess central_manager, schedd;

  World() : BenchCluster({{"SPOOL", "spool"}, {"SCHEDD_LOG", "log/SchedLog"}}) {
    if (!error.empty()) return;
    if (!start(central_manager, QM_NEGOTIATOR_PROGRAM, "cm", {"NEGOTIATOR_STREAM_PORT", "COLLECTOR_STREAM_PORT"})) return;
    if (!start(schedd, QM_SCHEDD_PROGRAM, "schedd", {"SCHEDD_STREAM_PORT"})) return;
    if (!submit_idle(kSteps, kSteps, QM_QMSUBMIT, QM_QMQ, std::chrono::seconds(600))) return;
    const passwd* user = getpwuid(getuid());
    if (user == nullptr) {
      error = "no user name";
      return;
    }
    snprintf(MyUserName, sizeof MyUserName, "%s", user->pw_name);
    xq_read_configuration();
    init_params();
    for (int column = 0; column < kJobColumns; column++) {
      JobColumnLen[column] = static_cast<unsigned>(kJobColumnSpecs[column].default_len);
    }
    JobSelectionParameters = 9;  // every job
    cmdParseQueryParms(nullptr);
    JobSortParametersPrimary = 8;  // state, then owner
    JobSortParametersSecondary = 0;
  }
  ~World() {
    if (schedd.running()) schedd.stop(SIGTERM, 15000);
    if (central_manager.running()) central_manager.stop(SIGTERM, 15000);
  }
};

void job_listing_of_central_manager(benchmark::State& state) {
  // One cluster for every run of the benchmark function.
  static std::unique_ptr<World> world = std::make_unique<World>();
  if (!world->error.empty()) {
    state.SkipWithError(world->error.c_str());
    return;
  }
  for (auto _ : state) {
    cmdJobList();
    benchmark::DoNotOptimize(cmd_ProcStrings.data());
  }
  if (cmd_Nprocs != kSteps) {
    state.SkipWithError(("listed " + std::to_string(cmd_Nprocs) + " steps, not " + std::to_string(kSteps)).c_str());
    return;
  }
  state.counters["steps"] = cmd_Nprocs;
}

BENCHMARK(job_listing_of_central_manager)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
