// The stand-in for a schedd or a start daemon in the central manager's order tests: a daemon on
// the frame that listens on SCHEDD_STREAM_PORT (QM_ORDER_PEER_ROLE=schedd) or STARTD_STREAM_PORT
// (startd, the default) of the configuration (QMILL_CONFIG), records every transaction it gets as
// one line in the file named by QM_ORDER_PEER_RECORD and answers one integer, the value of
// QM_ORDER_PEER_ANSWER (1 without it). A known order is recorded with its decoded fields,
// "code <code> <field> <field> ..." (texts in double quotes); any other as
// "code <code> body <n> <hex bytes>". It ends on SIGTERM.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "RecordingPeer.h"

namespace {

const char kRecord[] = "QM_ORDER_PEER_RECORD";

// The fields of the orders the tests look at, in record order: 's' a string, 'i' an integer.
const char* layout_of(int code) {
  switch (code) {
    case 90:  // step limit: step id, limit type
      return "si";
    default:
      return nullptr;
  }
}

class RecordedOrder : public InboundTransAction {
 public:
  RecordedOrder(QmStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}

  void do_command() override {
    stream->decode();
    std::string line = "code " + std::to_string(getCode());
    if (!decode_fields(line)) {
      recording_peer::append_line(kRecord, "code " + std::to_string(getCode()) + " undecodable\n");
      status = 0;
      return;
    }
    recording_peer::append_line(kRecord, line + "\n");
    const char* scripted = getenv("QM_ORDER_PEER_ANSWER");
    int answer = scripted != nullptr ? atoi(scripted) : 1;
    stream->encode();
    status = stream->route(answer) && stream->endofrecord(1) ? 1 : 0;
  }

 private:
  bool decode_fields(std::string& line) {
    const char* layout = layout_of(getCode());
    if (layout == nullptr) {
      std::string body;
      if (!recording_peer::hex_body(*stream, body)) return false;
      line += " " + body;
      return true;
    }
    for (const char* field = layout; *field != '\0'; ++field) {
      if (*field == 's') {
        string text;
        if (!stream->route(text)) return false;
        line += " \"" + std::string(text.chars()) + "\"";
      } else {
        int value = 0;
        if (!stream->route(value)) return false;
        line += " " + std::to_string(value);
      }
    }
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const char* role = getenv("QM_ORDER_PEER_ROLE");
  bool schedd = role != nullptr && strcmp(role, "schedd") == 0;
  return recording_peer::run<RecordedOrder>(argc, argv, "qm_order_peer",
                                            schedd ? NetSettings::SCHEDD_STREAM_PORT : NetSettings::STARTD_STREAM_PORT,
                                            schedd ? "qmill_schedd" : "qmill_startd");
}
