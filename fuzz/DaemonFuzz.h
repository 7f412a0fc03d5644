// What the daemon targets share: a one-machine configuration in the scratch directory, the daemon
// object started as its main starts it up to its log (NetProcess::start_up; no listener of its
// own, no thread of its own, no munged), and a Unix-domain stream listener of the fuzz process
// that serves the daemon's real command table with the daemon as dispatch data.
//
// One input is one transaction: byte 0 its code, byte 1 the sender kind of its header (its route
// flag's writer), the rest the body that follows the header in the same record. The harness
// connects to the listener as this process (root: the kernel's credentials pass the identity
// check as root from this machine), sends the header and the body as one record, ends its writing
// side and reads whatever the daemon answers until the daemon closes the connection; so the
// transaction has run to its end through the listener, the command driver and the transaction
// class when run() returns.
#ifndef QM_FUZZ_DAEMONFUZZ_H
#define QM_FUZZ_DAEMONFUZZ_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class DaemonOnlyCodes;
class NetProcess;
class UnixListenInfo;

namespace fuzz_daemon {

// Writes the configuration (this machine the central manager, a public schedd and an execute
// machine; every port one nothing listens on; the daemons' programs paths that do not exist, so
// nothing is started) and names it in QMILL_CONFIG. extra is appended to the keyword file.
void write_configuration(const std::string& extra = "");

class TransactionListener {
 public:
  // Starts the daemon with the command line (argv[0] its program name) and the listener; the
  // process ends with a message when either fails.
  TransactionListener(NetProcess& daemon, const std::vector<std::string>& arguments,
                      const DaemonOnlyCodes* listener_codes = nullptr);
  ~TransactionListener();

  void run(const uint8_t* data, size_t size);

  // The target's seeds, one per code the daemon's table serves ("seed-<code>": the code, the
  // sender kind of a daemon for a daemon-only code and of a command otherwise, and a job of no
  // step routed as its body), written into the directory QM_FUZZ_WRITE_SEEDS names, when it names
  // one; then the process ends. Each daemon target's initialization calls it.
  void write_seeds_if_asked();

 private:
  NetProcess& daemon_;
  std::string path_;
  UnixListenInfo* listener_;
};

// A daemon target's two entry points. start_target (from LLVMFuzzerInitialize): the quiet log,
// the configuration with the extra keywords, the daemon that make makes (after the configuration
// is written), started with the command line, and the listener; then the seeds when they are
// asked for. run_target (from LLVMFuzzerTestOneInput): one input.
void start_target(const std::function<NetProcess*()>& make, const std::vector<std::string>& arguments,
                  const std::string& extra_keywords = "");
int run_target(const uint8_t* data, size_t size);

}  // namespace fuzz_daemon

#endif
