// The commands' one-shot request (OneExchange.h).
#include "OneExchange.h"

#include <memory>

#include <cstdlib>

#include "qm/Cluster.h"
#include "qm/CmFile.h"
#include "qm/Config.h"
#include "qm/Element.h"
#include "qm/Machine.h"
#include "qm/MachineQueue.h"
#include "qm/Stream.h"
#include "qm/TransAction.h"

namespace one_exchange {

namespace {

const char kLabel[] = "OneExchange";

// The request record as one element, then (when a reply is expected) one int back.
class OneExchangeOutbound : public OutboundTransAction {
 public:
  OneExchangeOutbound(int code, Element* body, int wants_reply, std::shared_ptr<Exchange> exchange)
      : OutboundTransAction(code, SOCKET_STREAM), body_(body), wants_reply_(wants_reply), exchange_(exchange) {}

  void do_command() override {
    stream->encode();
    Element* const element = body_;
    if (!stream->route(element) || !stream->endofrecord(1)) {
      status = 0;
      return;
    }
    exchange_->written = 1;
    if (!wants_reply_) return;
    stream->decode();
    int reply = 0;
    if (!stream->skiprecord() || !stream->route(reply)) {
      status = 0;
      return;
    }
    exchange_->replied = 1;
    exchange_->reply = reply;
  }

  // Tried once: a request is never sent twice. The caller decides what to try next when no
  // connection could be made.
  int reInit(int rc) override {
    if (rc == -1) exchange_->connected = 0;
    return 0;
  }

 private:
  Element* body_;
  int wants_reply_;
  std::shared_ptr<Exchange> exchange_;
};

}  // namespace

Exchange run_once(int code, Element* body, int wants_reply, const string& host, int port) {
  auto exchange = std::make_shared<Exchange>();
  Machine* destination = Machine::get_machine(host.chars());
  MachineQueue* queue = new MachineStreamQueue(host.chars(), port);
  queue->enQueue(new OneExchangeOutbound(code, body, wants_reply, exchange), destination);
  while (!queue->wait_idle(1000)) {
  }
  queue->rel_ref(nullptr);
  if (destination != nullptr) destination->rel_ref(kLabel);
  return *exchange;
}

// The central managers to try, in order: the one named in the central-manager file of the local
// LOG directory, then the entries of CENTRAL_MANAGER_LIST (each once).
Vector<string> central_managers() {
  Vector<string> names(0, 5);
  auto add = [&names](const string& name) {
    if (name.length() == 0) return;
    for (int i = 0; i < names.size(); ++i) {
      if (Machine::nameCompare(names[i], name) == 0) return;
    }
    names.insert(name);
  };
  if (char* log_directory = param("LOG")) {
    if (char* recorded = read_cm_rec(log_directory)) {
      add(string(recorded));
      std::free(recorded);
    }
    std::free(log_directory);
  }
  if (QmCluster* cluster = QmConfig::this_cluster) {
    const Vector<string>& list = cluster->central_manager_list();
    for (int i = 0; i < list.size(); ++i) add(list[i]);
  }
  return names;
}

// Sends the element to the first central manager that takes a connection; the exchange with it
// (connected 0 when none did).
Exchange send_to_central_manager(int code, Element* body, int wants_reply) {
  Exchange last;
  last.connected = 0;
  QmCluster* cluster = QmConfig::this_cluster;
  if (cluster == nullptr) return last;
  Vector<string> names = central_managers();
  for (int i = 0; i < names.size(); ++i) {
    last = run_once(code, body, wants_reply, names[i], cluster->negotiator_stream_port());
    if (last.connected) break;
  }
  return last;
}

}  // namespace one_exchange
