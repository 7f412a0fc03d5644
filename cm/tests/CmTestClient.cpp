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

#include "TestProgram.h"
#include "qm/NetSettings.h"
#include "qm/Stream.h"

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
  StderrLog stderr_log("cm_test_client");
  TestClientOptions options;
  int code = -1, value = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    const char* v = argv[i + 1];
    if (options.take(option, v)) continue;
    if (option == "--code") {
      code = std::atoi(v);
    } else if (option == "--value") {
      value = std::atoi(v);
    } else {
      return usage(argv[0]);
    }
  }
  if (argc % 2 == 0 || !options.one_target() || code < 0) return usage(argv[0]);
  NetSettings::set_process_kind(SENDER_COMMAND);
  if (options.become_user("cm_test_client") != 0) return 2;
  if (!send_over_one_stream(options.port, options.unix_path, {new EchoRequest(code, value)})) return 3;
  return answered.load() == 1 ? 0 : 1;
}
