// The master's stand-in in the central manager's tests: a daemon on the frame that listens on
// MASTER_STREAM_PORT of the configuration (QMILL_CONFIG) and records every transaction it gets,
// one line "code <code> body <n> <hex bytes>" each, appended to the file named by
// QM_MASTER_PEER_RECORD. It answers nothing; it ends on SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "qm/CommandTable.h"
#include "qm/DaemonNames.h"
#include "qm/NetProcess.h"
#include "qm/NetSettings.h"
#include "qm/Semaphore.h"
#include "qm/Stream.h"
#include "qm/TransAction.h"

namespace {

void record_line(const std::string& line) {
  const char* path = getenv("QM_MASTER_PEER_RECORD");
  if (path == nullptr) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t written = write(fd, line.data(), line.size());
  (void)written;
  close(fd);
}

class RecordedTransaction : public InboundTransAction {
 public:
  RecordedTransaction(QmStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}

  void do_command() override {
    stream->decode();
    datum body{nullptr, 0};
    if (!stream->route(&body)) {
      status = 0;
      return;
    }
    static const char kHex[] = "0123456789abcdef";
    std::string line = "code " + std::to_string(getCode()) + " body " + std::to_string(body.dsize) + " ";
    for (int i = 0; i < body.dsize; ++i) {
      unsigned char byte = static_cast<unsigned char>(body.dptr[i]);
      line += kHex[byte >> 4];
      line += kHex[byte & 0xF];
    }
    free(body.dptr);
    record_line(line + "\n");
  }
};

class MasterPeer : public QmNetProcess {
 public:
  MasterPeer() : QmNetProcess(1) {}

  void initialize(int argc, char** argv) override {
    QmNetProcess::initialize(argc, argv);
    for (int code = 1; code < CommandTable::kCapacity; ++code) {
      if (code == kLogControlCode || code == kSaveLogsCode || code == kInProtocolResetCode) continue;
      commandTable().register_command(code, string("Recorded"), CommandDriver<RecordedTransaction>::run);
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
  int netprocessStreamPort() override { return NetSettings::port(NetSettings::MASTER_STREAM_PORT); }
  const char* netprocessService() override { return MasterService; }
  const char* myName() override { return "qm_master_peer"; }
  const char* myDCEName() override { return "qm_master_peer"; }
  int transactionOrigin() override { return 9; }
};

}  // namespace

int main(int argc, char** argv) {
  MasterPeer* peer = new MasterPeer;
  peer->main(argc, argv);
  delete peer;
  return 0;
}
