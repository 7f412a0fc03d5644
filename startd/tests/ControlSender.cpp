// The senders of the start daemon's control orders and notices in its tests: the master's orders
// (45 to 48 with an empty record, 85 and 86 with a control record, 67 with a name), the central
// manager's wall-clock limit (90), the keyboard daemon's datagram (28) and the gang-matrix bodies
// (104, 105, 106, 109). One transaction per run.
//
//   qm_control_sender [--munge-socket PATH] (--port N | --unix PATH | --dgram PATH)
//                     [--as-user NAME] [--kind K] --code C [--string S]... [--int N]...
//                     [--class WORD]... [--truncate 1] [--reply 1]
//                     [--matrix ID | --junk 1 | --text-element S]... [--count N] [--int64 N]
//
// The body: the strings and integers in the order given (each option in its place), or, when a
// --class is given, a CtlParms whose list holds the words ("-" stands for an empty word); with
// --truncate 1 the record ends after the first half of the control record's bytes. --kind is the
// header's writer kind (9, the master's, by default). --dgram sends one datagram to the Unix
// datagram socket. --matrix, --junk and --text-element make the elements of a matrix body, in
// order: a gang-scheduling matrix of that id (one CPU, one slice naming no step, committing 100
// seconds later; "ID@NAME,NAME" also lists those machines, each with one empty slice on its one
// CPU), a context of a sub_type nobody knows (decoded as nothing), a string element.
// Code 104 sends the first element itself; the others send the count (--count, else the number of
// elements) and, when above 0, one buffer of the elements. --int64 adds a 64-bit integer to the
// body (106's matrix id). With --reply 1 one integer is read back and printed as "answer <n>", else
// "no answer"; without it nothing is read. Exit status 0 when the exchange went as asked, 1 when
// an answer did not come, 2 for bad options.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "TestProgram.h"
#include "qm/ContextRef.h"
#include "qm/CtlParms.h"
#include "qm/Element.h"
#include "qm/GangSchedulingMatrix.h"
#include "qm/NetSettings.h"
#include "qm/Stream.h"

namespace {

constexpr int kMasterKind = 9;

struct Field {
  bool is_string = false;
  std::string text;
  int value = 0;
  bool is_int64 = false;
  long long value64 = 0;
};

// A shared object of a sub_type that no maker knows: it decodes as nothing.
class UnknownContext : public Context {
 public:
  int sub_type() override { return 9998; }
};

struct Order {
  int code = -1;
  int kind = kMasterKind;
  std::vector<Field> fields;
  std::vector<std::string> classes;
  bool truncate = false;
  bool reply = false;
  std::string dgram_path;
  std::vector<std::string> elements;  // "matrix:<id>", "junk", "text:<s>"
  int count = -1;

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
    } else if (option == "--matrix") {
      elements.push_back(std::string("matrix:") + value);
    } else if (option == "--junk") {
      elements.push_back("junk");
    } else if (option == "--text-element") {
      elements.push_back(std::string("text:") + value);
    } else if (option == "--count") {
      count = std::atoi(value);
    } else if (option == "--int64") {
      Field field;
      field.is_int64 = true;
      field.value64 = std::atoll(value);
      fields.push_back(field);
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

// One element of a matrix body, made for the caller (a reference on a shared object).
Element* make_element(const std::string& spec) {
  if (spec == "junk") {
    auto* junk = new UnknownContext;
    junk->get_ref(nullptr);
    return junk;
  }
  if (spec.rfind("text:", 0) == 0) return Element::allocate_string(string(spec.substr(5).c_str()));
  auto* matrix = new GangSchedulingMatrix;
  matrix->get_ref(nullptr);
  const std::string value = spec.substr(7);
  const size_t at = value.find('@');
  matrix->set_id(std::atol(value.substr(0, at).c_str()));
  matrix->set_commitTime(time(nullptr) + 100);
  matrix->set_cpuCount(1);
  matrix->set_slices(60, time(nullptr));
  matrix->setStep(0, 0, string());
  for (size_t from = at; from != std::string::npos && from + 1 < value.size();) {
    const size_t comma = value.find(',', from + 1);
    const std::string name = value.substr(from + 1, comma == std::string::npos ? std::string::npos : comma - from - 1);
    matrix->setTimeSlice(string(name.c_str()), string(), -1, 0, 0);
    from = comma;
  }
  return matrix;
}

void free_element(Element* element) {
  if (auto* shared = dynamic_cast<Context*>(element)) {
    shared->rel_ref(nullptr);
  } else {
    element->deallocate();
  }
}

// The elements one after another in one memory buffer.
std::string elements_bytes(const std::vector<std::string>& specs) {
  datum buffer{nullptr, 0};
  std::string bytes;
  {
    QmStream memory(&buffer, NetStream::ENCODE);
    memory.encode();
    int ok = 1;
    for (const std::string& spec : specs) {
      Element* element = make_element(spec);
      ok = ok && memory.route(element);
      free_element(element);
    }
    if (ok && memory.endofrecord(1) && buffer.dptr != nullptr) bytes.assign(buffer.dptr, buffer.dsize);
  }
  std::free(buffer.dptr);
  return bytes;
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
    if (!order_.elements.empty()) return write_matrix_body();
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
      } else if (field.is_int64) {
        long long value = field.value64;
        if (!stream->route(value)) return 0;
      } else {
        int value = field.value;
        if (!stream->route(value)) return 0;
      }
    }
    return 1;
  }

  int write_matrix_body() {
    if (order_.code == 104) {
      Element* element = make_element(order_.elements.front());
      int ok = stream->route(element);
      free_element(element);
      return ok;
    }
    int count = order_.count >= 0 ? order_.count : static_cast<int>(order_.elements.size());
    if (!stream->route(count)) return 0;
    if (count <= 0) return 1;
    std::string bytes = elements_bytes(order_.elements);
    datum buffer{bytes.data(), static_cast<int>(bytes.size())};
    return !bytes.empty() && stream->route(&buffer);
  }

  Order order_;
  static int answered_;
};

int ControlOrder::answered_ = 0;

int usage() {
  std::fprintf(stderr,
               "usage: qm_control_sender [--munge-socket PATH] (--port N | --unix PATH | --dgram PATH) "
               "[--as-user NAME] [--kind K] --code C [--string S]... [--int N]... [--class WORD]... "
               "[--truncate 1] [--reply 1] [--matrix ID | --junk 1 | --text-element S]... [--count N] "
               "[--int64 N]\n");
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
