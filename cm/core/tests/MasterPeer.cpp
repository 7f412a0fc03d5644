// The master's stand-in in the central manager's tests: a daemon on the frame that listens on
// MASTER_STREAM_PORT of the configuration (QMILL_CONFIG) and records every transaction it gets,
// one line "code <code> body <n> <hex bytes>" each, appended to the file named by
// QM_MASTER_PEER_RECORD. It answers nothing; it ends on SIGTERM.
#include "RecordingPeer.h"
#include "qm/DaemonNames.h"

namespace {

class RecordedTransaction : public InboundTransAction {
 public:
  RecordedTransaction(QmStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}

  void do_command() override {
    if (!recording_peer::record_transaction(*stream, getCode(), "QM_MASTER_PEER_RECORD")) status = 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  return recording_peer::run<RecordedTransaction>(argc, argv, "qm_master_peer", NetSettings::MASTER_STREAM_PORT,
                                                  MasterService);
}
