// The master's tests' control tool: one control command (71) over one TCP connection, with a
// CtlParms as the administrators' tool fills it, and the master's answer printed.
//
//   qm_master_control_client [--munge-socket PATH] --port N [--as-user NAME] --control-code C
//                            [--user NAME] [--uid N] [--class WORD]... [--truncate 1]
//
// --user and --uid are what the record claims (default: the user the client runs as); --as-user
// is who the client really is (its credential). --class adds a word to the record's list ("-"
// stands for an empty word). --truncate 1 ends the record after the first half of the control
// record's bytes. Prints "control rc <n>" for the answer, or "no answer". Exit status 0 when the
// answer came, 1 when it did not, 2 for bad options.
#include <pwd.h>
#include <unistd.h>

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

constexpr int kControlCode = 71;

struct Request {
  int control_code = -1;
  std::string user;
  int uid = -1;
  bool user_given = false;
  bool uid_given = false;
  std::vector<std::string> classes;
  bool truncate = false;

  bool take(const std::string& option, const char* value) {
    if (option == "--control-code") {
      control_code = std::atoi(value);
    } else if (option == "--user") {
      user = value;
      user_given = true;
    } else if (option == "--uid") {
      uid = std::atoi(value);
      uid_given = true;
    } else if (option == "--class") {
      classes.push_back(std::string(value) == "-" ? "" : value);
    } else if (option == "--truncate") {
      truncate = std::atoi(value) != 0;
    } else {
      return false;
    }
    return true;
  }

  // The record's claims default to the process's own user, once it is who it will be.
  void fill_defaults() {
    if (!uid_given) uid = static_cast<int>(getuid());
    if (!user_given) {
      struct passwd* entry = getpwuid(getuid());
      user = entry != nullptr ? entry->pw_name : "";
    }
  }
};

CtlParms* control_record(const Request& request) {
  auto* parms = new CtlParms(0);
  parms->command = kControlCode;
  parms->control_code = request.control_code;
  parms->user_name = request.user.c_str();
  parms->uid = request.uid;
  for (const std::string& word : request.classes) parms->list.insert(string(word.c_str()));
  return parms;
}

class ControlRequest : public OutboundTransAction {
 public:
  explicit ControlRequest(const Request& request) : OutboundTransAction(kControlCode, SOCKET_STREAM), request_(request) {}

  void do_command() override {
    stream->encode();
    status = write_record();
    if (status) status = stream->endofrecord(1);
    if (!status) return;
    status = print_int_answer(*stream, "control rc");
    answered_ = status;
  }

  int reInit(int) override { return 0; }
  static int answered() { return answered_; }

 private:
  int write_record() {
    ContextRef<CtlParms> parms(control_record(request_), "qm_master_control_client");
    if (!request_.truncate) {
      Element* const element = parms.get();
      return stream->route(element);
    }
    std::string bytes = element_record_bytes(parms.get());
    datum half{bytes.data(), static_cast<int>(bytes.size() / 2)};
    return !bytes.empty() && stream->route(&half);
  }

  Request request_;
  static int answered_;
};

int ControlRequest::answered_ = 0;

int usage() {
  std::fprintf(stderr,
               "usage: qm_master_control_client [--munge-socket PATH] --port N [--as-user NAME] --control-code C "
               "[--user NAME] [--uid N] [--class WORD]... [--truncate 1]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  TestClientOptions options;
  Request request;
  if (argc % 2 == 0) return usage();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (!options.take(option, argv[i + 1]) && !request.take(option, argv[i + 1])) return usage();
  }
  if (request.control_code < 0 || options.port <= 0 || !options.unix_path.empty()) return usage();
  StderrLog stderr_log("qm_master_control_client");
  NetSettings::set_process_kind(SENDER_COMMAND);
  if (options.become_user("qm_master_control_client") != 0) return 2;
  request.fill_defaults();
  send_over_one_stream(options.port, "", {new ControlRequest(request)});
  if (ControlRequest::answered()) return 0;
  std::printf("no answer\n");
  return 1;
}
