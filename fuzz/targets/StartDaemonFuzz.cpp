// Every inbound transaction of the start daemon, through its real command table, the listener's
// identity check (passed as root from this machine) and the command driver (fuzz/DaemonFuzz.h):
// byte 0 the code, byte 1 the header's sender kind, the rest the body.
#include "DaemonFuzz.h"
#include "Startd.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_daemon::start_target([] { return new Startd(1); }, {"Qmill_startd", "-f"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz_daemon::run_target(data, size); }
