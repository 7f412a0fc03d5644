// Every inbound transaction of the master, through its real command table, the listener's
// identity check (passed as root from this machine) and the command driver (fuzz/DaemonFuzz.h):
// byte 0 the code, byte 1 the header's sender kind, the rest the body.
#include "DaemonFuzz.h"
#include "Master.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The master checks at its start that it could run every daemon; a command that starts them
  // runs a program that ends at once.
  fuzz_daemon::start_target([] { return new Master; }, {"Qmill_master", "-f"},
                            "MASTER = /bin/true\nNEGOTIATOR = /bin/true\nSCHEDD = /bin/true\nSTARTD = /bin/true\n"
                            "STARTER = /bin/true\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz_daemon::run_target(data, size); }
