// The frame's test client: sends its transactions, in the order given, over one connection to
// the test daemon and prints each answer on standard output.
//
//   qm_frame_test_client [--munge-socket PATH] (--port N | --unix PATH) [--as-user NAME] STEP...
// Steps: --log-control V (111, an integer element; "answer <n>"), --save-logs V (112, likewise),
// --protocol-reset NAME VERSION (36; no answer), --version-of NAME (210; "answer <version>"),
// --config-value (211; "answer <value> <readings>"), --log-line TEXT (212; "answer <n>"),
// --save-logs-query (213; "answer <n>"), --echo V (200; "answer <v+1> <user> <admin>"),
// --shutdown (214; no answer).
// Exit status 0 when every step went through, 1 when one did not, 2 for bad options.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FrameTestCodes.h"
#include "TestProgram.h"
#include "qm/Element.h"
#include "qm/NetProcess.h"
#include "qm/NetSettings.h"
#include "qm/Stream.h"

namespace {

// One STEP of the command line as main parsed it. The code decides which other fields count:
// --protocol-reset fills both text and number, --echo only number, --shutdown neither.
struct ClientStep {
  int code;
  std::string text;
  int number = 0;
};

// Raised by do_command for each step that went through; main compares it with the number of steps
// once the sending is over.
std::atomic<int> succeeded{0};

class StepTransaction : public OutboundTransAction {
 public:
  StepTransaction(const ClientStep& step, SocketType type) : OutboundTransAction(step.code, type), step_(step) {}

  // Sends the request as one record, then reads the answer's record. A failure on either side
  // leaves the counter alone, so main ends with 1.
  void do_command() override {
    stream->encode();
    if (!send_request() || !stream->endofrecord(1)) {
      status = 0;
      return;
    }
    // Neither code is answered, so a request that went out already counts as a success; decoding
    // here would wait for a record nobody sends.
    if (code == NetProcess::kInProtocolResetCode || code == kFrameShutdownCode) {
      succeeded++;
      return;
    }
    // The stream has to be turned to reading, and skiprecord has to come before the first field of
    // the answer is routed.
    stream->decode();
    status = stream->skiprecord() && read_answer();
    if (status) succeeded++;
  }

  int reInit(int) override { return 0; }

 private:
  // Routes the fields in the order the receiving command reads them and leaves the end of the
  // record to do_command. Answers 0 as soon as a field fails.
  int send_request() {
    switch (code) {
      case NetProcess::kLogControlCode:
      case NetProcess::kSaveLogsCode: {
        // The result waits in ok so that the element is given back when routing fails too.
        Element* element = Element::allocate_int(step_.number);
        int ok = stream->route(element);
        element->deallocate();
        return ok;
      }
      case NetProcess::kInProtocolResetCode: {
        string name = step_.text.c_str();
        int version = step_.number;
        return stream->route(name) && stream->route(version);
      }
      case kFrameVersionOfCode:
      case kFrameLogLineCode: {
        string text = step_.text.c_str();
        return stream->route(text);
      }
      case kFrameEchoCode: {
        int value = step_.number;
        return stream->route(value);
      }
      // Codes without request fields end here; do_command still closes their empty record.
      default:
        return 1;
    }
  }

  // Each answer begins with an integer; two codes add more. Printing waits until the last field is
  // in, so a broken answer leaves no partial line. --echo 41 prints 42, then the user and the
  // administrator flag.
  int read_answer() {
    int first = 0;
    if (!stream->route(first)) return 0;
    if (code == kFrameConfigValueCode) {
      int second = 0;
      if (!stream->route(second)) return 0;
      std::printf("answer %d %d\n", first, second);
    } else if (code == kFrameEchoCode) {
      string user;
      int admin = 0;
      if (!stream->route(user) || !stream->route(admin)) return 0;
      std::printf("answer %d %s %d\n", first, user.chars(), admin);
    } else {
      std::printf("answer %d\n", first);
    }
    // Standard output on a pipe is buffered in blocks; the flush lets a waiting test see this
    // answer while later steps still run.
    std::fflush(stdout);
    return 1;
  }

  ClientStep step_;
};

int usage(const char* program) {
  std::fprintf(stderr, "usage: %s [--munge-socket PATH] (--port N | --unix PATH) [--as-user NAME] STEP...\n", program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  StderrLog stderr_log("qm_frame_test_client");
  TestClientOptions options;
  std::vector<ClientStep> steps;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    // Takes the next word and moves the loop's index past it. At the last word it answers nullptr
    // and leaves the index where it was.
    auto value = [&](int& at) -> const char* { return at + 1 < argc ? argv[++at] : nullptr; };
    const char* v = nullptr;
    // Steps without a value must be recognised before the value(i) test further down, which would
    // swallow the word after them.
    if (option == "--config-value") {
      steps.push_back(ClientStep{kFrameConfigValueCode, ""});
    } else if (option == "--shutdown") {
      steps.push_back(ClientStep{kFrameShutdownCode, ""});
    } else if (option == "--save-logs-query") {
      steps.push_back(ClientStep{kFrameSaveLogsCode, ""});
    } else if (option == "--protocol-reset") {
      // Two statements, because the name has to be taken before the version.
      const char* name = value(i);
      const char* version = value(i);
      if (name == nullptr || version == nullptr) return usage(argv[0]);
      steps.push_back(ClientStep{NetProcess::kInProtocolResetCode, name, std::atoi(version)});
    } else if ((v = value(i)) == nullptr) {
      // Reached when the last word still needs a value, and also when it is an unknown option.
      return usage(argv[0]);
    } else if (options.take(option, v)) {
      continue;
    } else if (option == "--log-control") {
      steps.push_back(ClientStep{NetProcess::kLogControlCode, "", std::atoi(v)});
    } else if (option == "--save-logs") {
      steps.push_back(ClientStep{NetProcess::kSaveLogsCode, "", std::atoi(v)});
    } else if (option == "--version-of") {
      steps.push_back(ClientStep{kFrameVersionOfCode, v});
    } else if (option == "--log-line") {
      steps.push_back(ClientStep{kFrameLogLineCode, v});
    } else if (option == "--echo") {
      steps.push_back(ClientStep{kFrameEchoCode, "", std::atoi(v)});
    } else {
      return usage(argv[0]);
    }
  }
  if (!options.one_target() || steps.empty()) return usage(argv[0]);
  NetSettings::set_process_kind(SENDER_COMMAND);
  if (options.become_user("qm_frame_test_client") != 0) return 2;
  std::vector<OutboundTransAction*> transactions;
  for (const ClientStep& step : steps) transactions.push_back(new StepTransaction(step, SOCKET_STREAM));
  // Status 3 sets a sending that failed as a whole apart from 1, which means that some step did
  // not go through.
  if (!send_over_one_stream(options.port, options.unix_path, transactions)) return 3;
  return succeeded.load() == static_cast<int>(steps.size()) ? 0 : 1;
}
