// The interface's machine list over prepared central-manager replies of 1,000 and 5,000
// machines: the records, the Down-line search over the configured machines (one of them did not
// report), the name sort and the all-machines name list, and the formatted lines; the time per
// iteration is one listing. The configuration is written to a scratch folder under /dev/shm
// (one machine section per machine; the reply names the first count of them).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Bridge.h"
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

BENCHMARK(machine_listing)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
