// The central manager tests' client: one echo request (an int) at a chosen code over one
// connection, answered by the probe's echo row with the int + 1, the user the daemon saw and its
// administrator flag ("answer <n> <user> <admin>" on standard output).
//
//   cm_test_client [--munge-socket PATH] (--port N | --unix PATH) [--as-user NAME] --code C --value V
// Exit status 0 when the answer came, 1 when it did not, 2 for bad options.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "TestUser.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/MachineQueue.h"
#include "qm/MachineTable.h"
#include "qm/MungeCredential.h"
#include "qm/NetSettings.h"
#include "qm/Printer.h"
#include "qm/Stream.h"
#include "qm/TransAction.h"

namespace {

std::atomic<int> answered{0};

class EchoRequest : public OutboundTransAction {
 public:
  EchoRequest(int code, int value) : OutboundTransAction(code, SOCKET_STREAM), value_(value) {}

  void do_command() override {
    stream->encode();
    int value = value_;
    if (!stream->route(value) || !stream->endofrecord(1)) {
      status = 0;
      return;
    }
    stream->decode();
    int next = 0;
    int admin = 0;
    string user;
    status = stream->skiprecord() && stream->route(next) && stream->route(user) && stream->route(admin);
    if (!status) return;
    std::printf("answer %d %s %d\n", next, user.chars(), admin);
    std::fflush(stdout);
    answered++;
  }

  int reInit(int) override { return 0; }

 private:
  int value_;
};

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--munge-socket PATH] (--port N | --unix PATH) [--as-user NAME] --code C --value V\n",
               program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Printer* printer = new Printer(new PrinterToStderr, D_ALWAYS);
  printer->get_ref();
  Printer::setDefPrinter(printer);
  set_dprintf_command("cm_test_client");
  int port = 0, code = -1, value = 0;
  std::string unix_path, as_user;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    const char* v = argv[i + 1];
    if (option == "--munge-socket") {
      MungeCredential::set_socket(v);
    } else if (option == "--port") {
      port = std::atoi(v);
    } else if (option == "--unix") {
      unix_path = v;
    } else if (option == "--as-user") {
      as_user = v;
    } else if (option == "--code") {
      code = std::atoi(v);
    } else if (option == "--value") {
      value = std::atoi(v);
    } else {
      return usage(argv[0]);
    }
  }
  if (argc % 2 == 0 || (port > 0) == !unix_path.empty() || code < 0) return usage(argv[0]);
  NetSettings::set_process_kind(SENDER_COMMAND);
  if (!as_user.empty() && become_test_user(as_user) != 0) {
    std::fprintf(stderr, "cm_test_client: cannot become user %s\n", as_user.c_str());
    return 2;
  }
  Machine* destination = Machine::get_machine(port > 0 ? "localhost" : local_host_name().chars());
  MachineQueue* queue = port > 0 ? static_cast<MachineQueue*>(new MachineStreamQueue("localhost", port))
                                 : new MachineStreamQueue(unix_path.c_str());
  queue->enQueue(new EchoRequest(code, value), destination);
  int idle = queue->wait_idle(30000);
  queue->rel_ref(nullptr);
  destination->rel_ref("cm_test_client");
  Printer::setDefPrinter(nullptr);
  printer->rel_ref();
  if (!idle) return 3;
  return answered.load() == 1 ? 0 : 1;
}
