// The central manager's collector as the start daemon's tests need it: a daemon on the frame that
// listens on COLLECTOR_STREAM_PORT of the configuration (QMILL_CONFIG) and records every
// transaction it gets, one line "code <code> body <n> <hex bytes>" each, appended to the file
// named by QM_COLLECTOR_PEER_RECORD. To 120 it answers the pairs of QM_COLLECTOR_PEER_REPLY
// ("<code>:<int> ..." each an integer element, e.g. "17038:3 17080:0"), then 4001; with the
// variable unset it answers nothing. It ends on SIGTERM. With QM_COLLECTOR_PEER_ADDRESS (an IPv4
// address) it listens on that address alone, so that two peers on one machine can each stand for a
// central manager at the same port. With QM_COLLECTOR_PEER_NEGOTIATOR set it stands for the
// negotiator instead (NEGOTIATOR_STREAM_PORT). To a wall-clock limit (90) it answers 1.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <sstream>

#include "RecordingPeer.h"
#include "qm/Element.h"
#include "qm/ListenInfo.h"

namespace {

// The reply's pairs, then the end code, in one record.
int answer(QmStream& stream) {
  const char* reply = getenv("QM_COLLECTOR_PEER_REPLY");
  if (reply == nullptr) return 1;
  stream.encode();
  std::istringstream words(reply);
  std::string pair;
  while (words >> pair) {
    size_t colon = pair.find(':');
    if (colon == std::string::npos) continue;
    int code = std::stoi(pair.substr(0, colon));
    Element* value = Element::allocate_int(std::stoi(pair.substr(colon + 1)));
    int ok = stream.route(code) && stream.route(value);
    value->deallocate();
    if (!ok) return 0;
  }
  int end = 4001;
  return stream.route(end) && stream.endofrecord(1);
}

class RecordedReport : public InboundTransAction {
 public:
  RecordedReport(QmStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}

  void do_command() override {
    if (!recording_peer::record_transaction(*stream, getCode(), "QM_COLLECTOR_PEER_RECORD")) {
      status = 0;
      return;
    }
    if (getCode() == 90) {
      int received = 1;
      stream->encode();
      status = stream->route(received) && stream->endofrecord(1);
      return;
    }
    status = getCode() == 120 ? answer(*stream) : 1;
  }
};

// The collector port on one address only.
class AddressListener : public InetListenInfo {
 public:
  AddressListener(const char* address, int port) : InetListenInfo(port, string("qm_collector_peer")), address_(address) {}

  int open() override {
    if (socket_fd >= 0) return 0;
    struct sockaddr_in bound = {};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(static_cast<uint16_t>(port()));
    if (inet_pton(AF_INET, address_.c_str(), &bound.sin_addr) != 1) return -1;
    socket_fd = bind_socket(AF_INET, reinterpret_cast<struct sockaddr*>(&bound), sizeof bound);
    return socket_fd < 0 ? -1 : 0;
  }

 private:
  std::string address_;
};

class CollectorPeer : public recording_peer::Peer<RecordedReport> {
 public:
  CollectorPeer()
      : recording_peer::Peer<RecordedReport>("qm_collector_peer", NetSettings::COLLECTOR_STREAM_PORT,
                                             "qm_collector_peer") {}

  void startThreads() override {
    const char* address = getenv("QM_COLLECTOR_PEER_ADDRESS");
    if (address == nullptr) {
      recording_peer::Peer<RecordedReport>::startThreads();
      return;
    }
    // The frame keeps the listener for the process's life and stops it at the end.
    startStreamConnectionThread(new AddressListener(address, netprocessStreamPort()));
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (getenv("QM_COLLECTOR_PEER_NEGOTIATOR") != nullptr) {
    return recording_peer::run<RecordedReport>(argc, argv, "qm_collector_peer", NetSettings::CENTRAL_MANAGER_STREAM_PORT,
                                               "qm_negotiator_peer");
  }
  if (getenv("QM_COLLECTOR_PEER_ADDRESS") == nullptr) {
    return recording_peer::run<RecordedReport>(argc, argv, "qm_collector_peer", NetSettings::COLLECTOR_STREAM_PORT,
                                               "qm_collector_peer");
  }
  auto* peer = new CollectorPeer;
  peer->main(argc, argv);
  delete peer;
  return 0;
}
