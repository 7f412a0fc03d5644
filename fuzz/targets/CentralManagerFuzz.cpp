// Every inbound transaction of the central manager, through its real command table, the
// listener's identity check (passed as root from this machine) and the command driver
// (fuzz/DaemonFuzz.h): byte 0 the code, byte 1 the header's sender kind, the rest the body.
#include "DaemonFuzz.h"
#include "cm.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_daemon::start_target([] { return new cm(); }, {"Qmill_negotiator", "-f"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz_daemon::run_target(data, size); }
