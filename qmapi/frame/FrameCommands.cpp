// The base rows of every daemon's command table: 111 (logs on or off), 112 (the save-logs flag)
// and 36 (a machine's last known protocol version). All are daemon-only: the listener's identity
// check refuses them from any user but root and the product user.
#include "qm/CommandTable.h"
#include "qm/Element.h"
#include "qm/ElementKinds.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/NetProcess.h"
#include "qm/ProtocolReset.h"
#include "qm/Stream.h"
#include "qm/TransAction.h"

namespace {

// The one integer element of 111 and 112: 1, or 0 when the record does not hold one.
int read_switch(QmStream& stream, int& value) {
  Element* element = nullptr;
  if (!Element::route_decode(stream, element) || element == nullptr) return 0;
  int ok = element->to_int(value);
  // Another kind of element may be a shared object, which deallocate would leave behind.
  release_decoded(element);
  return ok;
}

int answer_one(QmStream& stream) {
  stream.encode();
  int one = 1;
  return stream.route(one) && stream.endofrecord(1);
}

class LogControlCommand : public InboundTransAction {
 public:
  LogControlCommand(QmStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
  void do_command() override {
    if (!read_switch(*stream, on_)) {
      status = 0;
      return;
    }
    if (QmNetProcess::theQmNetProcess != nullptr) QmNetProcess::theQmNetProcess->setLogging(on_);
    status = answer_one(*stream);
  }

 private:
  int on_ = 0;  // a member, not a local: GCC -O2 misreads a local handed to the decoder as dangling
};

class SaveLogsCommand : public InboundTransAction {
 public:
  SaveLogsCommand(QmStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
  void do_command() override {
    if (!read_switch(*stream, on_)) {
      status = 0;
      return;
    }
    if (QmNetProcess::theQmNetProcess != nullptr) QmNetProcess::theQmNetProcess->setSaveLogs(on_);
    status = answer_one(*stream);
  }

 private:
  int on_ = 0;  // a member, not a local: GCC -O2 misreads a local handed to the decoder as dangling
};

}  // namespace

void NetProcess::initCommandTable() {
  command_table_.register_command(kLogControlCode, "LogControl", CommandDriver<LogControlCommand>::run);
  command_table_.register_command(kSaveLogsCode, "SaveLogs", CommandDriver<SaveLogsCommand>::run);
  command_table_.register_command(kInProtocolResetCode, "InProtocolResetCommand",
                                  CommandDriver<InProtocolResetCommand>::run);
  const int daemon_only[] = {kLogControlCode, kSaveLogsCode, kInProtocolResetCode};
  DaemonOnlyCodes::process().add(daemon_only, 3);
}
