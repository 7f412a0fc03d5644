// Every inbound transaction of the starter stand-in, through its real command table, the listener's
// identity check (passed as root from this machine) and the command driver (fuzz/DaemonFuzz.h):
// byte 0 the code, byte 1 the header's sender kind, the rest the body.
#include "DaemonFuzz.h"
#include "Starter.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_daemon::start_target([] { return new Starter; }, {"Qmill_starter"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz_daemon::run_target(data, size); }
