// The frame of the test peer daemons (qm_master_peer, qm_order_peer, qm_collector_peer): a
// daemon on the library's frame that takes every transaction code with one inbound class, listens
// on one stream port of the configuration (QMILL_CONFIG) and ends on SIGTERM; and the helpers they
// record with.
#ifndef QM_CM_TESTS_RECORDINGPEER_H
#define QM_CM_TESTS_RECORDINGPEER_H

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "qm/CommandTable.h"
#include "qm/NetProcess.h"
#include "qm/NetSettings.h"
#include "qm/Semaphore.h"
#include "qm/Stream.h"
#include "qm/TransAction.h"

namespace recording_peer {

// Appends the line to the file named by the environment variable (nothing without it).
inline void append_line(const char* variable, const std::string& line) {
  const char* path = getenv(variable);
  if (path == nullptr) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t written = write(fd, line.data(), line.size());
  (void)written;
  close(fd);
}

// The rest of the record as "body <n> <hex bytes>"; false when it cannot be read.
inline bool hex_body(QmStream& stream, std::string& text) {
  datum body{nullptr, 0};
  if (!stream.route(&body)) return false;
  static const char kHex[] = "0123456789abcdef";
  text = "body " + std::to_string(body.dsize) + " ";
  for (int i = 0; i < body.dsize; ++i) {
    unsigned char byte = static_cast<unsigned char>(body.dptr[i]);
    text += kHex[byte >> 4];
    text += kHex[byte & 0xF];
  }
  free(body.dptr);
  return true;
}

// Reads the rest of the record and appends "code <code> body <n> <hex bytes>" to the file named by
// the environment variable; false when the record cannot be read.
inline bool record_transaction(QmStream& stream, int code, const char* variable) {
  stream.decode();
  std::string body;
  if (!hex_body(stream, body)) return false;
  append_line(variable, "code " + std::to_string(code) + " " + body + "\n");
  return true;
}

// The daemon: Transaction runs every code but the frame's own three.
template <class Transaction>
class Peer : public QmNetProcess {
 public:
  Peer(const char* name, NetSettings::DaemonPort port, const char* service)
      : QmNetProcess(1), name_(name), port_(port), service_(service) {}

  void initialize(int argc, char** argv) override {
    QmNetProcess::initialize(argc, argv);
    for (int code = 1; code < CommandTable::kCapacity; ++code) {
      if (code == kLogControlCode || code == kSaveLogsCode || code == kInProtocolResetCode) continue;
      commandTable().register_command(code, string("Recorded"), CommandDriver<Transaction>::run);
    }
  }
  void config() override {
    SemaphoreConfig::v();
    SemaphoreConfig::p();
    init_params();
    SemaphoreConfig::v();
    SemaphoreConfig::pr();
  }
  void set_sigs() override { registerSignal(SIGTERM); }
  void handleSigterm() override {
    shutdown();
    exit(0);
  }
  void startThreads() override { startStreamConnectionThread(); }
  int netprocessStreamPort() override { return NetSettings::port(port_); }
  const char* netprocessService() override { return service_; }
  const char* myName() override { return name_; }
  const char* myDCEName() override { return name_; }
  int transactionOrigin() override { return 9; }

 private:
  const char* name_;
  NetSettings::DaemonPort port_;
  const char* service_;
};

// Runs the peer daemon to its end.
template <class Transaction>
int run(int argc, char** argv, const char* name, NetSettings::DaemonPort port, const char* service) {
  Peer<Transaction>* peer = new Peer<Transaction>(name, port, service);
  peer->main(argc, argv);
  delete peer;
  return 0;
}

}  // namespace recording_peer

#endif
