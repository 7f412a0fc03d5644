// Every inbound transaction of the start daemon, through its real command table, the listener's
// identity check (passed as root from this machine) and the command driver (fuzz/DaemonFuzz.h):
// byte 0 the code, byte 1 the header's sender kind, the rest the body.
#include "DaemonFuzz.h"
#include "FuzzSupport.h"
#include "Startd.h"

namespace {

fuzz_daemon::TransactionListener* listener = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::quiet_log();
  fuzz_daemon::write_configuration();
  auto* daemon = new Startd(1);
  listener = new fuzz_daemon::TransactionListener(*daemon, {"Qmill_startd", "-f"});
  listener->write_seeds_if_asked();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  listener->run(data, size);
  return 0;
}
