// The interface's job list over prepared replies of 1,000, 10,000 and 50,000 steps: the records,
// the filters, the state-then-owner sort and the lines (the heap and resident bytes a listed step keeps are
// counted after the listing); and its machine list over prepared central-manager replies of 1,000 and 5,000
// machines: the records, the Down-line search over the configured machines (one of them did not
// report), the name sort and the all-machines name list, and the formatted lines; the time per
// iteration is one listing. The configuration is written to a scratch folder under /dev/shm
// (one machine section per machine; the reply names the first count of them).
#include "JobRecords.h"  // before the X headers, whose Status macro would clash with it

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Bridge.h"
#include "JobList.h"
#include "GuiState.h"
#include "MachineList.h"
#include "qm/ContextRef.h"
#include "qm/Machine.h"
#include "qm/Query.h"

namespace {

constexpr int kMostMachines = 5000;

// Loopback addresses as machine names: the configuration's look-ups of the Down machines then
// resolve without a name server (this machine has none to ask).
std::string machine_name(int i) { return "127.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

// The configuration of kMostMachines + 1 machines, read once.
void configure() {
  static bool done = false;
  if (done) return;
  done = true;
  std::string folder = "/dev/shm/bench_gui_lists." + std::to_string(getpid());
  std::string command = "mkdir -p " + folder + "/log";
  if (system(command.c_str()) != 0) abort();
  std::ofstream admin(folder + "/Qmill_admin");
  admin << "[machine " << machine_name(0) << "]\ncentral_manager = true\nschedd_host = true\n";
  for (int i = 1; i <= kMostMachines; i++) admin << "[machine " << machine_name(i) << "]\n";
  admin.close();
  std::ofstream keywords(folder + "/Qmill_config");
  keywords << "ADMIN_FILE = " << folder << "/Qmill_admin\nCENTRAL_MANAGER_LIST = " << machine_name(0)
           << "\nLOG = " << folder << "/log\nQMILL_ADMIN = root\n";
  keywords.close();
  setenv("QMILL_CONFIG", (folder + "/Qmill_config").c_str(), 1);
  xq_read_configuration();
  xq_get_config("root");
  MachColumnLen[MACH_NAME] = 25;
  const unsigned widths[] = {0, 0, 6, 0, 4, 3, 6, 0, 3, 5, 4, 9, 9};
  for (int column = 1; column < 13; column++) MachColumnLen[column] = widths[column];
  command = "rm -rf " + folder;
  if (system(command.c_str()) != 0) abort();
}

// A reply of the first count machines (names in full), in reverse name order.
std::string reply(int count) {
  std::vector<ContextRef<Machine>> held;
  std::vector<Machine*> raw;
  for (int i = count - 1; i >= 0; i--) {
    held.emplace_back(new Machine, "bench");
    Machine* machine = held.back().get();
    machine->init(string(machine_name(i).c_str()));
    machine->set_startd_state(string(i % 3 == 0 ? "Busy" : "Idle"));
    machine->set_startd_running(i % 3);
    machine->set_schedd_job_counts(i % 7, 0, i % 5);
    machine->set_load_average(0.01 * i);
    machine->set_keyboard_idle(i * 10);
    machine->set_architecture(string("x86_64"));
    machine->set_opsys(string("Linux"));
    raw.push_back(machine);
  }
  std::string bytes;
  if (encode_machine_reply(raw.data(), count, bytes) != 1) abort();
  return bytes;
}

void machine_listing(benchmark::State& state) {
  configure();
  HostSelectionParameters = 8;
  int count = static_cast<int>(state.range(0));
  std::string bytes = reply(count);
  for (auto _ : state) {
    xq_prepare_reply(bytes);
    cmdStatusList();
    benchmark::DoNotOptimize(cmd_StatusStrings.data());
  }
  // Every configured machine that did not report is a Down line.
  state.counters["shown"] = cmd_Nmachines;
  state.counters["all"] = cmd_NallMachines;
}

// The resident set of the process in bytes (/proc/self/statm), -1 when it cannot be read.
long resident_bytes() {
  long pages = -1, resident = -1;
  FILE* statm = fopen("/proc/self/statm", "r");
  if (statm == nullptr) return -1;
  int read = fscanf(statm, "%ld %ld", &pages, &resident);
  fclose(statm);
  return read == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}

// A reply of count steps: jobs of two steps each (hostA.N), one running step and one idle, the
// owners among 50 names.
std::string job_reply(int count) {
  std::vector<Job*> jobs;
  for (int i = 0; i < count / 2; i++) {
    Job* job = job_test::make_job({"node1.example.org"});
    job->get_ref("bench");
    job->setNumber(i + 1);
    job->credential()->user_name = string(("user" + std::to_string(i % 50)).c_str());
    UiListCursor cursor = nullptr;
    int n = 0;
    for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor), n++) {
      step->state = n == 0 ? Step::RUNNING : Step::IDLE;
    }
    jobs.push_back(job);
  }
  std::string bytes;
  if (!encode_query_reply(jobs.data(), static_cast<int>(jobs.size()), bytes)) abort();
  for (Job* job : jobs) job->rel_ref("bench");
  return bytes;
}

void job_listing(benchmark::State& state) {
  configure();
  for (int column = 0; column < kJobColumns; column++) {
    JobColumnLen[column] = static_cast<unsigned>(kJobColumnSpecs[column].default_len);
  }
  JobSelectionParameters = 9;
  cmdParseQueryParms(nullptr);
  JobSortParametersPrimary = 8;  // state, then owner
  JobSortParametersSecondary = 0;
  int count = static_cast<int>(state.range(0));
  std::string bytes = job_reply(count);
  for (auto _ : state) {
    state.PauseTiming();
    xq_prepare_reply(bytes);
    state.ResumeTiming();
    cmdJobList();
    benchmark::DoNotOptimize(cmd_ProcStrings.data());
  }
  int steps = cmd_Nprocs;
  state.counters["steps"] = steps;
  // The heap the kept records and lines hold (the reply's objects are gone with the query):
  // in use with the list, less in use after an empty listing; and the resident pages the same
  // way, after the heap gave back what it could.
  malloc_trim(0);
  size_t with_list = mallinfo2().uordblks;
  long resident_with_list = resident_bytes();
  xq_prepare_reply(job_reply(0));
  cmdJobList();
  malloc_trim(0);
  size_t without = mallinfo2().uordblks;
  long resident_without = resident_bytes();
  state.counters["heap_bytes_per_step"] = steps > 0 ? static_cast<double>(with_list - without) / steps : 0;
  state.counters["resident_bytes_per_step"] =
      steps > 0 ? static_cast<double>(resident_with_list - resident_without) / steps : 0;
}

BENCHMARK(job_listing)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

BENCHMARK(machine_listing)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
