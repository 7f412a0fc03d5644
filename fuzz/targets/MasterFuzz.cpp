// Every inbound transaction of the master, through its real command table, the listener's identity
// check (passed as root from this machine) and the command driver (fuzz/DaemonFuzz.h): byte 0 the
// code, byte 1 the header's sender kind, the rest the body.
#include "DaemonFuzz.h"
#include "FuzzSupport.h"
#include "Master.h"

namespace {

fuzz_daemon::TransactionListener* listener = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::quiet_log();
  // The master checks at its start that it could run every daemon; a command that starts them
  // runs a program that ends at once.
  fuzz_daemon::write_configuration(
      "MASTER = /bin/true\nNEGOTIATOR = /bin/true\nSCHEDD = /bin/true\nSTARTD = /bin/true\nSTARTER = /bin/true\n");
  auto* daemon = new Master;
  listener = new fuzz_daemon::TransactionListener(*daemon, {"Qmill_master", "-f"});
  listener->write_seeds_if_asked();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  listener->run(data, size);
  return 0;
}
