// Machine::find_machine over a table of 5,000 machines, from one thread and from sixteen at once
// (every lookup takes the table's lock for writing and a reference on the machine it finds).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "qm/Machine.h"
#include "qm/MachineTable.h"
#include "qm/TracedLock.h"

namespace {

constexpr int kMachines = 5000;

// The table is filled once per process with canonical names, so that no lookup resolves a name.
const std::vector<std::string>& machine_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> made;
    TracedLock guard(Machine::MachineSync, "MachineSync", "machine_names()", TracedLock::WRITE);
    for (int i = 0; i < kMachines; ++i) {
      made.push_back("bench-node" + std::to_string(i) + ".example.org");
      Machine* machine = Machine::allocate();
      machine->set_name(made.back().c_str());
      machine->get_ref("Machine::machineNamePath");
      Machine::machineNamePath.insert(machine);
    }
    return made;
  }();
  return names;
}

void BM_FindMachine(benchmark::State& state) {
  const std::vector<std::string>& names = machine_names();
  size_t next = static_cast<size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    Machine* machine = Machine::find_machine(const_cast<char*>(names[next++ % kMachines].c_str()));
    benchmark::DoNotOptimize(machine);
    if (machine != nullptr) machine->rel_ref("BM_FindMachine");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindMachine)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
