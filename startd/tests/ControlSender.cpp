// The senders of the start daemon's control orders and notices in its tests: the master's orders
// (45 to 48 with an empty record, 85 and 86 with a control record, 67 with a name), the central
// manager's wall-clock limit (90) and the keyboard daemon's datagram (28). One transaction per run.
//
//   qm_control_sender [--munge-socket PATH] (--port N | --unix PATH | --dgram PATH)
//                     [--as-user NAME] [--kind K] --code C [--string S]... [--int N]...
//                     [--class WORD]... [--truncate 1] [--reply 1]
//
// The body: the strings and integers in the order given (each option in its place), or, when a
// --class is given, a CtlParms whose list holds the words ("-" stands for an empty word); with
// --truncate 1 the record ends after the first half of the control record's bytes. --kind is the
// header's writer kind (9, the master's, by default). --dgram sends one datagram to the Unix
// datagram socket. With --reply 1 one integer is read back and printed as "answer <n>", else
// "no answer"; without it nothing is read. Exit status 0 when the exchange went as asked, 1 when
// an answer did not come, 2 for bad options.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TestProgram.h"
#include "qm/ContextRef.h"
#include "qm/CtlParms.h"
#include "qm/Element.h"
#include "qm/NetSettings.h"
#include "qm/Stream.h"

namespace {

constexpr int kMasterKind = 9;

struct Field {
  bool is_string = false;
  std::string text;
  int value = 0;
};

struct Order {
  int code = -1;
  int kind = kMasterKind;
  std::vector<Field> fields;
  std::vector<std::string> classes;
  bool truncate = false;
  bool reply = false;
  std::string dgram_path;

  bool take(const std::string& option, const char* value) {
    if (option == "--code") {
      code = std::atoi(value);
    } else if (option == "--kind") {
      kind = std::atoi(value);
    } else if (option == "--string") {
      fields.push_back({true, value, 0});
    } else if (option == "--int") {
      fields.push_back({false, "", std::atoi(value)});
    } else if (option == "--class") {
      classes.push_back(std::string(value) == "-" ? "" : value);
    } else if (option == "--truncate") {
      truncate = std::atoi(value) != 0;
    } else if (option == "--reply") {
      reply = std::atoi(value) != 0;
    } else if (option == "--dgram") {
      dgram_path = value;
    } else {
      return false;
    }
    return true;
  }
};

// The control record of a class order as the master fills it.
CtlParms* control_record(const Order& order) {
  auto* parms = new CtlParms(0);
  parms->control_code = order.code == 85 ? CtlParms::DRAIN_CLASS : CtlParms::RESUME_CLASS;
  for (const std::string& word : order.classes) parms->list.insert(string(word.c_str()));
  return parms;
}

// The control record as routed, in a memory buffer.
std::string control_record_bytes(const Order& order) {
  ContextRef<CtlParms> parms(control_record(order), "qm_control_sender");
  return element_record_bytes(parms.get());
}

class ControlOrder : public OutboundTransAction {
 public:
  ControlOrder(const Order& order, SocketType type) : OutboundTransAction(order.code, type), order_(order) {
    setRouteVersion(order.kind);
    setRouteType(SENDER_STARTD);
  }

  void do_command() override {
    stream->encode();
    status = write_body();
    if (status) status = stream->endofrecord(1);
    if (!status || !order_.reply) return;
    status = print_int_answer(*stream, "answer");
    answered_ = status;
  }

  int reInit(int) override { return 0; }
  static int answered() { return answered_; }

 private:
  int write_body() {
    if (!order_.classes.empty()) {
      if (!order_.truncate) {
        ContextRef<CtlParms> parms(control_record(order_), "qm_control_sender");
        Element* const element = parms.get();
        return stream->route(element);
      }
      std::string bytes = control_record_bytes(order_);
      datum half{bytes.data(), static_cast<int>(bytes.size() / 2)};
      return !bytes.empty() && stream->route(&half);
    }
    for (const Field& field : order_.fields) {
      if (field.is_string) {
        string text(field.text.c_str());
        if (!stream->route(text)) return 0;
      } else {
        int value = field.value;
        if (!stream->route(value)) return 0;
      }
    }
    return 1;
  }

  Order order_;
  static int answered_;
};

int ControlOrder::answered_ = 0;

int usage() {
  std::fprintf(stderr,
               "usage: qm_control_sender [--munge-socket PATH] (--port N | --unix PATH | --dgram PATH) "
               "[--as-user NAME] [--kind K] --code C [--string S]... [--int N]... [--class WORD]... "
               "[--truncate 1] [--reply 1]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  TestClientOptions options;
  Order order;
  if (argc % 2 == 0) return usage();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (!options.take(option, argv[i + 1]) && !order.take(option, argv[i + 1])) return usage();
  }
  bool dgram = !order.dgram_path.empty();
  if (order.code < 0 || (dgram ? options.port > 0 || !options.unix_path.empty() : !options.one_target())) {
    return usage();
  }
  StderrLog stderr_log("qm_control_sender");
  NetSettings::set_process_kind(order.kind);
  if (options.become_user("qm_control_sender") != 0) return 2;
  if (dgram) {
    Machine* destination = Machine::get_machine(local_host_name().chars());
    MachineQueue* queue = new MachineDgramQueue(order.dgram_path.c_str());
    queue->enQueue(new ControlOrder(order, SOCKET_DGRAM), destination);
    int idle = queue->wait_idle(30000);
    queue->rel_ref(nullptr);
    destination->rel_ref("qm_control_sender");
    return idle ? 0 : 1;
  }
  send_over_one_stream(options.port, options.unix_path, {new ControlOrder(order, SOCKET_STREAM)});
  if (!order.reply) return 0;
  if (ControlOrder::answered()) return 0;
  std::printf("no answer\n");
  return 1;
}
