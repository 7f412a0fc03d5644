// The commands' one-shot request (OneExchange.h).
#include "OneExchange.h"

#include <memory>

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

}  // namespace one_exchange
