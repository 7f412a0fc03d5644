// The expression evaluators on prepared contexts, and a whole configuration read.
//
//   BM_SysprioOverTenStepVariables  evaluate_int of a SYSPRIO that reads ten step attributes
//   BM_StartWithFeatureSet          evaluate_bool of a START that tests a feature set
//   BM_ConfigFiveThousandMachines   config() of an administration file of 5,000 machine sections
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "qm/Config.h"
#include "qm/Context.h"
#include "qm/Expr.h"
#include "qm/Log.h"
#include "util/SimpleVector.h"

namespace {

// Gives the benchmarks a public way to put attributes into a context through add_attribute.
struct BenchContext : Context {
  void set(const char* name, Element* value) { add_attribute(name, value); }
};

// A step with the attributes a SYSPRIO reads among others it carries.
void fill_step(BenchContext& step) {
  // The order matters: the loops below make the first ten names integers and the last five
  // strings. The ten integers are the ones the SYSPRIO expression reads.
  const char* names[] = {"ClassSysprio", "GroupSysprio", "UserSysprio", "UserPrio",     "QDate",
                         "UserQueuedJobs", "UserRunningJobs", "GroupQueuedJobs", "GroupRunningJobs", "StepCpus",
                         "Owner",        "Class",        "Group",       "JobName",      "StepName"};
  // The values follow the position: ClassSysprio is 100, QDate is 104 and StepCpus is 109.
  for (int i = 0; i < 10; ++i) step.set(names[i], Element::allocate_int(100 + i));
  for (int i = 10; i < 15; ++i) step.set(names[i], Element::allocate_string("text"));
}

void BM_SysprioOverTenStepVariables(benchmark::State& state) {
  BenchContext step;
  fill_step(step);
  // Scanned once before the loop, so that only evaluation is timed. With the values of fill_step
  // the first four terms come to 100 * 100 + 101 * 10 + 102 * 10 + 103 = 12133.
  Expr* sysprio = scan(
      "SYSPRIO = (ClassSysprio * 100) + (GroupSysprio * 10) + (UserSysprio * 10) + UserPrio - (QDate / 100) "
      "- (UserQueuedJobs * 2) - UserRunningJobs - GroupQueuedJobs - GroupRunningJobs + StepCpus");
  if (sysprio == nullptr) {
    state.SkipWithError("scan failed");
    return;
  }
  int value = 0;
  for (auto _ : state) {
    if (evaluate_int(sysprio, &value, &step, nullptr, nullptr) < 0) state.SkipWithError("evaluation failed");
    benchmark::DoNotOptimize(value);
  }
  // The scanned expression belongs to this function and serves every iteration, so it is released
  // only after the loop.
  free_expr(sysprio);
}
BENCHMARK(BM_SysprioOverTenStepVariables);

void BM_StartWithFeatureSet(benchmark::State& state) {
  BenchContext step, machine;
  fill_step(step);
  Vector<string> features(0, 5);
  // Of these eight features the START below names two, gpu in fourth place and fast in sixth.
  for (const char* f : {"ib", "ssd", "bigmem", "gpu", "avx512", "fast", "scratch", "rack7"}) features.insert(f);
  machine.set("Feature", Element::allocate_array(55, features));
  machine.set("LoadAvg", Element::allocate_float(0.75));
  machine.set("Memory", Element::allocate_int(65536));
  machine.set("Arch", Element::allocate_string("x86_64"));
  // The attributes are chosen so that the two comparisons hold (0.75 < 2.0 and 65536 >= 4096);
  // neither can settle the result as false before the feature test is reached.
  Expr* start = scan("START = (LoadAvg < 2.0) && (Memory >= 4096) && (Feature == { \"gpu\" \"fast\" })");
  if (start == nullptr) {
    state.SkipWithError("scan failed");
    return;
  }
  int value = 0;
  for (auto _ : state) {
    // A result other than 1 counts as a failure too, so changing an attribute or the expression so
    // that START turns false is reported as an error.
    if (evaluate_bool(start, &value, &step, &machine, nullptr) < 0 || value != 1)
      state.SkipWithError("evaluation failed");
    benchmark::DoNotOptimize(value);
  }
  free_expr(start);
}
BENCHMARK(BM_StartWithFeatureSet);

// The files of a cluster of 5,000 machines: every machine has classes, features, a START of
// its own on every tenth, and the class and user stanzas of a modest site.
std::string write_cluster(const std::string& dir) {
  std::string admin = dir + "/Qmill_admin";
  {
    // The enclosing block closes this stream, and so flushes it, before the keyword file naming
    // its path is written.
    std::ofstream out(admin);
    out << "[machine default]\nclass = small small medium\nfeature = ib ssd\nmax_starters = 4\n\n";
    for (int m = 0; m < 5000; ++m) {
      out << "[machine node" << m << ".example.org]\n";
      // Machine 0 gets true, machine 1 gets alternate, and the others have no central_manager
      // line.
      if (m < 2) out << "central_manager = " << (m == 0 ? "true" : "alternate") << "\n";
      out << "class = small small medium large\nfeature = ib ssd gpu rack" << m % 50 << "\n";
      // Machine 100, for example, has feature rack0, pool 4 and schedd_host true; one machine in a
      // hundred is a schedd host, 50 in all.
      out << "pool_list = " << m % 8 << "\nspeed = 1.5\nschedd_host = " << (m % 100 == 0 ? "true" : "false") << "\n";
      if (m % 10 == 0) out << "START = (LoadAvg < 1.5) && (Memory > 1024)\n";
      out << "\n";
    }
    for (const char* c : {"small", "medium", "large", "default"}) {
      // Every class, default included, is followed by a stanza of its own for user alice.
      out << "[class " << c << "]\nmax_jobs = 100\nwall_clock_limit = 2:00:00,1:50:00\n";
      out << "[class " << c << " : user alice]\nmaxjobs = 3\n";
    }
    for (int u = 0; u < 50; ++u) out << "[user user" << u << "]\nmaxjobs = 10\nmaxqueued = 20\n";
  }
  std::string config = dir + "/Qmill_config";
  std::ofstream out(config);
  out << "ADMIN_FILE = " << admin << "\nRELEASEDIR = /opt/qmill\nQMILL_ADMIN = root\n"
      << "START = (LoadAvg < 2) && (KeyboardIdle > 900)\nSCHEDULER_TYPE = BACKFILL\n";
  return config;
}

void BM_ConfigFiveThousandMachines(benchmark::State& state) {
  char dir[] = "/tmp/qmill-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  // Both files are written once, before the loop, so the timing covers only the config() calls.
  std::string config_file = write_cluster(dir);
  setenv("QMILL_CONFIG", config_file.c_str(), 1);
  for (auto _ : state) {
    if (config("bench_expr", 0) != 0) state.SkipWithError("config failed");
  }
  // Unset before the file goes, so that the variable does not keep naming a deleted path for the
  // rest of the process.
  unsetenv("QMILL_CONFIG");
  std::remove(config_file.c_str());
  std::remove((std::string(dir) + "/Qmill_admin").c_str());
  // rmdir removes only an empty directory, so both files have to be deleted first.
  rmdir(dir);
}
BENCHMARK(BM_ConfigFiveThousandMachines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
