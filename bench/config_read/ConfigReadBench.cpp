// The configuration reading a command makes at its start: config() of a scratch cluster's keyword
// file (about fifty lines, $(host) and $(LOG) expanded, debug flags and ports given) and its
// one-machine administration file, read, resolved, built and swapped in.
//
//   BM_ReadClusterConfiguration   one whole reading, as every command and daemon start makes it,
//                                 with allocations_per_read (0 under AddressSanitizer, which owns
//                                 malloc)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "BenchAllocations.h"
#include "qm/Config.h"

namespace {

// Holds the input files of one benchmark run. The object must outlive every config() call made on
// them, because its destructor deletes the directory; the two environment variables stay set
// afterwards.
struct Scratch {
  Scratch() {
    // mkdtemp writes the generated name over the X's, so the pattern has to be a writable array.
    char pattern[] = "/tmp/bench_config_XXXXXX";
    dir = mkdtemp(pattern);
    std::string keywords = "CENTRAL_MANAGER_LIST = $(host)\nQMILL_ADMIN = root\nADMIN_FILE = " + dir +
                           "/Qmill_admin\nMUNGE_SOCKET = " + dir + "/munge.socket\nMAIL = file:" + dir +
                           "/mail\nACCT = A_ON\nSCHEDULER_TYPE = QM_DEFAULT\nRELEASEDIR = /opt/qmill\n";
    // Each name yields four keywords, twenty in all. SCHEDD, for example, gives SCHEDD =
    // $(RELEASEDIR)/bin/Qmill_SCHEDD and SCHEDD_LOG = $(LOG)/SCHEDDLog.
    for (const char* daemon : {"MASTER", "NEGOTIATOR", "SCHEDD", "STARTD", "STARTER"}) {
      keywords += std::string(daemon) + " = $(RELEASEDIR)/bin/Qmill_" + daemon + "\n";
      keywords += std::string(daemon) + "_LOG = $(LOG)/" + daemon + "Log\n";
      keywords += std::string(daemon) + "_DEBUG = D_FULLDEBUG\n";
      keywords += std::string(daemon) + "_COREDIR = " + dir + "/core\n";
    }
    // LOG is defined only here, after the _LOG lines that refer to it, so their $(LOG) is a
    // forward reference.
    keywords += "BIN = " + dir + "/bin\nCOMM = " + dir + "/comm\nLOG = " + dir + "/log\nSPOOL = " + dir +
                "/spool\nEXECUTE = " + dir + "/execute\n";
    keywords +=
        "MASTER_STREAM_PORT = 25245\nMASTER_DGRAM_PORT = 21946\nNEGOTIATOR_STREAM_PORT = 23617\n"
        "COLLECTOR_STREAM_PORT = 21695\nSCHEDD_STREAM_PORT = 28963\nSTARTD_STREAM_PORT = 29241\n"
        "STARTD_DGRAM_PORT = 28541\nNEGOTIATOR_INTERVAL = 3\nPOLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 2\n"
        "MACHINE_UPDATE_INTERVAL = 10\nIO_TIMEOUT = 30\nNEGOTIATOR_CYCLE_DELAY = 0\n";
    write("Qmill_config", keywords);
    write("Qmill_admin",
          "[machine $(host)]\ncentral_manager = true\nschedd_host = true\nmax_starters = 15\n"
          "class = No_Class No_Class No_Class No_Class No_Class No_Class No_Class No_Class\n");
    setenv("QMILL_CONFIG", (dir + "/Qmill_config").c_str(), 1);
    setenv("QMILL_USER", "nobody", 1);
  }
  ~Scratch() {
    // The error_code overload reports a failed removal through its argument, so no filesystem
    // error is thrown out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  // The temporary stream is closed at the end of the statement, so the text has left its buffer
  // before the caller goes on.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir + "/" + name) << text; }
  std::string dir;
};

void BM_ReadClusterConfiguration(benchmark::State& state) {
  Scratch scratch;
  long long reads = 0;
  // Read after Scratch is built, so that writing the files does not count towards
  // allocations_per_read.
  const long long before = bench_allocations::allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    if (config("bench_config_read", 0) != 0) {
      state.SkipWithError("the configuration could not be read");
      break;
    }
    ++reads;
  }
  const long long allocated = bench_allocations::allocations.load(std::memory_order_relaxed) - before;
  // When the first reading fails, reads is still 0 and the counter is set to 0 without dividing.
  state.counters["allocations_per_read"] = reads > 0 ? static_cast<double>(allocated) / static_cast<double>(reads) : 0;
}
BENCHMARK(BM_ReadClusterConfiguration)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
