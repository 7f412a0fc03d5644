// What the tests' own small programs (test daemons and clients) share: their log on standard
// error; for a client, the options that name the daemon and the user, and one stream connection
// (a TCP port on localhost or a Unix socket) over which its transactions go in order.
// Header-only; the program links the transaction layer.
#ifndef QM_TESTS_TESTPROGRAM_H
#define QM_TESTS_TESTPROGRAM_H

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "TestUser.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/MachineQueue.h"
#include "qm/MachineTable.h"
#include "qm/MungeCredential.h"
#include "qm/Printer.h"
#include "qm/Stream.h"
#include "qm/TransAction.h"
#include "qm/TransActionHeader.h"
#include "qm/Version.h"

// The default printer while it lives: D_ALWAYS lines on standard error, under the program's name.
class StderrLog {
 public:
  explicit StderrLog(const char* program) : printer_(new Printer(new PrinterToStderr, D_ALWAYS)) {
    printer_->get_ref();
    Printer::setDefPrinter(printer_);
    set_dprintf_command(program);
  }
  ~StderrLog() {
    Printer::setDefPrinter(nullptr);
    printer_->rel_ref();
  }
  StderrLog(const StderrLog&) = delete;
  StderrLog& operator=(const StderrLog&) = delete;

 private:
  Printer* printer_;
};

// The options every test client takes: --munge-socket PATH, (--port N | --unix PATH) and
// --as-user NAME.
struct TestClientOptions {
  int port = 0;
  std::string unix_path;
  std::string as_user;

  // Takes the option with its value when it is one of these.
  bool take(const std::string& option, const char* value) {
    if (option == "--munge-socket") {
      MungeCredential::set_socket(value);
    } else if (option == "--port") {
      port = std::atoi(value);
    } else if (option == "--unix") {
      unix_path = value;
    } else if (option == "--as-user") {
      as_user = value;
    } else {
      return false;
    }
    return true;
  }

  // Exactly one of --port and --unix was given.
  bool one_target() const { return (port > 0) != !unix_path.empty(); }

  // Becomes the --as-user user, if one was given: 0, or -1 after a line on standard error.
  int become_user(const char* program) const {
    if (as_user.empty() || become_test_user(as_user) == 0) return 0;
    std::fprintf(stderr, "%s: cannot become user %s\n", program, as_user.c_str());
    return -1;
  }
};

// The element as one record of a memory stream: its bytes, empty when it could not be encoded.
// A client that must send a cut record sends a part of them.
inline std::string element_record_bytes(Element* element) {
  datum buffer{nullptr, 0};
  std::string bytes;
  {
    QmStream memory(&buffer, NetStream::ENCODE);
    memory.encode();
    if (memory.route(element) && memory.endofrecord(1) && buffer.dptr != nullptr) bytes.assign(buffer.dptr, buffer.dsize);
  }
  std::free(buffer.dptr);
  return bytes;
}

// Reads an answer record of one integer from the stream and prints "<label> <n>" on standard
// output; 1, or 0 when no answer came.
inline int print_int_answer(QmStream& stream, const char* label) {
  stream.decode();
  int answer = 0;
  if (!stream.skiprecord() || !stream.route(answer)) return 0;
  std::printf("%s %d\n", label, answer);
  std::fflush(stdout);
  return 1;
}

// Writes the header of one transaction of the code, as a tool (sender kind 10) on the sender
// machine with the protocol version, signed with a MUNGE credential of this process, and leaves
// the stream encoding the body. 1, or 0 after a line on standard error.
inline int write_signed_header(QmStream& stream, int code, const string& sender, int version = QM_PROTOCOL_VERSION) {
  TransActionHeader header;
  header.version = version;
  header.route_flag = compose_route_flag(SENDER_OTHER_TOOL, 0, code);
  header.sender = sender;
  header.sender_kind = SENDER_OTHER_TOOL;
  header.issue_time = static_cast<long long>(time(nullptr));
  string error;
  if (MungeCredential::encode(header.signed_fields(), 0, header.credential, error) != 0) {
    std::fprintf(stderr, "no credential: %s\n", error.chars());
    return 0;
  }
  stream.encode();
  stream.setRouteFlag(header.route_flag);
  return header.route(stream);
}

// Queues the transactions (the queue owns them) in order on one stream queue: to the TCP port on
// the machine (localhost unless named) when port > 0, else to the Unix socket at unix_path. 1
// when the queue went idle within wait_ms, else 0.
inline int send_over_one_stream(int port, const std::string& unix_path,
                                const std::vector<OutboundTransAction*>& transactions, int wait_ms = 30000,
                                const std::string& machine = "localhost") {
  Machine* destination = Machine::get_machine(port > 0 ? machine.c_str() : local_host_name().chars());
  MachineQueue* queue = port > 0 ? static_cast<MachineQueue*>(new MachineStreamQueue(machine.c_str(), port))
                                 : new MachineStreamQueue(unix_path.c_str());
  for (OutboundTransAction* transaction : transactions) queue->enQueue(transaction, destination);
  int idle = queue->wait_idle(wait_ms);
  queue->rel_ref(nullptr);
  destination->rel_ref("send_over_one_stream");
  return idle;
}

#endif
