// The commands' one-shot request (OneExchange.h).
#include "OneExchange.h"

#include <cstdlib>
#include <memory>

#include "qm/Cluster.h"
#include "qm/ClusterRelay.h"
#include "qm/CmFile.h"
#include "qm/Config.h"
#include "qm/Element.h"
#include "qm/FileDesc.h"
#include "qm/Machine.h"
#include "qm/MachineQueue.h"
#include "qm/Stream.h"
#include "qm/TransAction.h"

namespace one_exchange {

namespace {

// The request record as one element, then the answer of the form.
class OneExchangeOutbound : public OutboundTransAction {
 public:
  // A relayed request (relay_cluster not empty) goes as the relay's transaction with the code in
  // its prefix.
  OneExchangeOutbound(int code, Element* body, ReplyForm form, std::shared_ptr<Exchange> exchange,
                      const string& relay_cluster = string())
      : OutboundTransAction(relay_cluster.length() > 0 ? kClusterRequestCode : code, SOCKET_STREAM),
        code_(code),
        body_(body),
        form_(form),
        exchange_(exchange),
        relay_cluster_(relay_cluster) {}

  void do_command() override {
    stream->encode();
    Element* const element = body_;
    const bool relayed = relay_cluster_.length() > 0;
    if ((relayed && !write_relay_prefix(*stream, code_, relay_cluster_)) || !stream->route(element) ||
        !stream->endofrecord(1)) {
      status = 0;
      return;
    }
    exchange_->written = 1;
    if (form_ == NO_REPLY && !relayed) return;
    stream->decode();
    if (relayed) {
      if (!read_relay_status(*stream, exchange_->relay_status, exchange_->relay_message)) {
        status = 0;
        return;
      }
      if (exchange_->relay_status != RELAY_DONE || form_ == NO_REPLY) {
        exchange_->replied = exchange_->relay_status == RELAY_DONE;
        return;
      }
    }
    int reply = 0;
    if (!stream->skiprecord() || !stream->route(reply)) {
      status = 0;
      return;
    }
    exchange_->reply = reply;
    const bool final_word = form_ == INT_AND_STRING_THEN_FINAL_WORD;
    if ((form_ == INT_AND_STRING || final_word) && !stream->route(exchange_->text)) {
      status = 0;
      return;
    }
    if (final_word && relayed && reply == 0) {
      exchange_->replied = 1;
      read_final_word();
      return;
    }
    if (form_ == INT_THEN_REFUSAL_LISTS && reply == -1 && !read_refusal_lists()) {
      status = 0;
      return;
    }
    exchange_->replied = 1;
  }

  // Tried once: a request is never sent twice. The caller decides what to try next when no
  // connection could be made.
  int reInit(int rc) override {
    if (rc == -1) exchange_->connected = 0;
    return 0;
  }

 private:
  // The relay's record of the final word, waited for longer than one read of the stream waits;
  // the answer stands as it came when nothing comes.
  void read_final_word() {
    const int io_timeout = FileDesc::io_timeout();
    FileDesc::set_io_timeout(relayed_move_wait_seconds() + io_timeout);
    int result = 0;
    string text;
    if (stream->skiprecord() && stream->route(result) && stream->route(text)) {
      exchange_->final_word = 1;
      exchange_->final_reply = result;
      exchange_->final_text = text;
    }
    FileDesc::set_io_timeout(io_timeout);
  }

  bool read_refusal_lists() {
    Element* codes = nullptr;
    Element* texts = nullptr;
    bool read = stream->skiprecord() && Element::route_decode(*stream, codes) && codes != nullptr &&
                Element::route_decode(*stream, texts) && texts != nullptr;
    if (read) {
      codes->to_vector(exchange_->codes);
      texts->to_vector(exchange_->texts);
    }
    if (codes != nullptr) codes->deallocate();
    if (texts != nullptr) texts->deallocate();
    return read;
  }

  int code_;
  Element* body_;
  ReplyForm form_;
  std::shared_ptr<Exchange> exchange_;
  string relay_cluster_;
};

Exchange run_form(int code, Element* body, ReplyForm form, const string& host, int port,
                  const string& relay_cluster = string()) {
  auto exchange = std::make_shared<Exchange>();
  exchange->host = host;
  run_on_stream_queue(new OneExchangeOutbound(code, body, form, exchange, relay_cluster), host, port);
  return *exchange;
}

}  // namespace

namespace {

// Runs the transaction once through the queue on the calling thread, the destination machine
// held meanwhile; the queue goes with its last reference.
void run_on_queue(MachineQueue* queue, OutboundTransAction* transaction, const string& host, const char* label) {
  Machine* destination = Machine::get_machine(host.chars());
  // The command waits for this one exchange anyway: it is made on the calling thread.
  queue->sendHere(transaction, destination);
  queue->rel_ref(nullptr);
  if (destination != nullptr) destination->rel_ref(label);
}

}  // namespace

void run_on_stream_queue(OutboundTransAction* transaction, const string& host, int port, const char* label) {
  run_on_queue(new MachineStreamQueue(host.chars(), port), transaction, host, label);
}

void run_on_unix_stream_queue(OutboundTransAction* transaction, const string& path, const string& host,
                              const char* label) {
  MachineQueue* queue = new MachineStreamQueue(path.chars());
  queue->requireDaemonListener();
  run_on_queue(queue, transaction, host, label);
}

Exchange run_once(int code, Element* body, int wants_reply, const string& host, int port) {
  return run_form(code, body, wants_reply ? ONE_INT : NO_REPLY, host, port);
}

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

Exchange to_relay(int code, const string& cluster, Element* body, ReplyForm form) {
  Exchange last;
  last.connected = 0;
  QmCluster* configured = QmConfig::this_cluster;
  if (configured == nullptr) return last;
  for (const std::string& host : local_outbound_schedds()) {
    last = run_form(code, body, form, string(host.c_str()), configured->schedd_stream_port(), cluster);
    if (last.connected) break;
  }
  return last;
}

Exchange to_central_manager(int code, Element* body, ReplyForm form) {
  Exchange last;
  last.connected = 0;
  QmCluster* cluster = QmConfig::this_cluster;
  if (cluster == nullptr) return last;
  Vector<string> names = central_managers();
  for (int i = 0; i < names.size(); ++i) {
    last = run_form(code, body, form, names[i], cluster->negotiator_stream_port());
    if (last.connected) break;
  }
  return last;
}

}  // namespace one_exchange
