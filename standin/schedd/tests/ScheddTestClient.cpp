// The schedd tests' client: the user-side exchanges with the schedd as the library makes them,
// each answer printed as greppable lines on standard output.
//
//   schedd_test_client [--munge-socket PATH] (--port N [--to MACHINE] | --unix PATH) [--as-user NAME]
//                      ACTION ...
//
// Actions (one per run; --repeat N sends it N times over the one connection):
//   --submit    a 200 with a Job built from --steps N (default 1), --hold H (the step variables'
//               hold, 0-3), --class C, --output/--error/--input/--iwd TEXT, --flags X (hex, the
//               steps' flag word as sent), --dispatch N, --credential-user NAME and
//               --credential-uid N (what the credential claims; default the client's own),
//               --command-file TEXT (the job's script; default one that runs /bin/true),
//               --wall-clock-hard N and --wall-clock-soft N (the steps' wall-clock limits in
//               seconds), --reservation-id ID and --requested-reservation-id ID (what every step
//               claims), and
//               the faults --zero-steps (no step), --misnumbered (steps 1..n), --truncated (the
//               record ends inside the job). Prints "submit rc <rc> number <n> host <host>" or
//               "submit rc <rc>".
//   --query     a QueryParms at --code 31 (default) or 201, with --flags F, --job ID, --step ID,
//               --user U, --class C, --host H, --reservation ID (each repeatable) and --record-user NAME (default
//               the client's own). Prints a line per job
//               "job <id> user=<name> uid=<uid> gid=<gid> group=<group> submit=<host> queued=<0|1>",
//               a line per step it carries
//               "step <id> state=<n> flags=0x<x> dispatch=<n> key=<n> machines=<n> class=<c>
//                input=<t> output=<t> error=<t> iwd=<t> account=<t> wall=<hard>,<soft>
//                original=<hard>,<soft> code=<completion code> reservation=<id> requested=<id>", then
//               "end <n>" for the ending integer.
//   --purge M   a 71 CtlParms with --control-code N (default 9) and the machine M (repeatable).
//               Prints "control rc <rc>".
//   --transfer K a 202 for the history of kind K (0 jobs, 1 reservations). Prints "transfer rc <rc>"
//               and after 1 "bytes <received>"; then, unless --keep-ms N holds the connection
//               that long without an answer (the schedd must keep its file whole), the 1 and
//               "removed <rc>" for the schedd's last answer.
//   --garbage N N random bytes on a plain TCP connection to the port, then close. Prints
//               "garbage <n>".
// Exit status 0 when every answer came, 1 when one did not, 2 for bad options, 3 when the
// connection could not be used.

#include <arpa/inet.h>
#include <rpc/xdr.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "SubmitExchange.h"
#include "TestProgram.h"
#include "qm/CmdParms.h"
#include "qm/ContextRef.h"
#include "qm/Credential.h"
#include "qm/CtlParms.h"
#include "qm/Element.h"
#include "qm/ElementKinds.h"
#include "qm/Job.h"
#include "qm/NetSettings.h"
#include "qm/Node.h"
#include "qm/Step.h"
#include "qm/StepVars.h"
#include "qm/Stream.h"
#include "qm/Task.h"

namespace {

using submit_exchange::SubmitOptions;

std::atomic<int> answered{0};

struct QueryOptions {
  int flags = 0;
  std::string record_user;
  std::vector<std::string> jobs, steps, users, classes, hosts, reservations;
};

void print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

std::string text_or_dash(const string& text) { return text.length() > 0 ? text.chars() : "-"; }

std::string job_lines(Job* job) {
  Credential* owner = job->credential();
  std::string lines = std::string("job ") + job->id().chars() + " user=" + text_or_dash(owner->user_name) +
                      " uid=" + std::to_string(owner->uid) + " gid=" + std::to_string(owner->gid) +
                      " group=" + text_or_dash(owner->group_name) + " submit=" + text_or_dash(job->submit_host) +
                      " queued=" + (job->queue_date > 0 ? "1" : "0") + "\n";
  UiListCursor cursor = nullptr;
  for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor)) {
    char flags[16];
    std::snprintf(flags, sizeof flags, "0x%x", step->flags);
    StepVars* vars = step->stepVars();
    lines += std::string("step ") + step->id().chars() + " state=" + std::to_string(step->state) + " flags=" + flags +
             " dispatch=" + std::to_string(step->dispatch_time) + " key=" + std::to_string(step->job_key) +
             " machines=" + std::to_string(step->machineCount()) + " class=" + text_or_dash(vars->job_class) +
             " input=" + text_or_dash(vars->input_file) + " output=" + text_or_dash(vars->output_file) +
             " error=" + text_or_dash(vars->error_file) + " iwd=" + text_or_dash(vars->initial_dir) +
             " account=" + text_or_dash(vars->account) + " wall=" + std::to_string(vars->wall_clock_limit.hard) + "," +
             std::to_string(vars->wall_clock_limit.soft) + " original=" +
             std::to_string(vars->original_wall_clock_limit.hard) + "," +
             std::to_string(vars->original_wall_clock_limit.soft) + " code=" + std::to_string(step->completion_code) +
             " reservation=" + text_or_dash(step->reservation_id) + " requested=" +
             text_or_dash(step->requested_reservation_id) + "\n";
  }
  return lines;
}

void fill(Vector<string>& list, const std::vector<std::string>& values) {
  for (const std::string& value : values) list.insert(string(value.c_str()));
}

class QueryRequest : public OutboundTransAction {
 public:
  QueryRequest(int code, const QueryOptions& options) : OutboundTransAction(code, SOCKET_STREAM), options_(options) {}

  void do_command() override {
    ContextRef<QueryParms> parms(new QueryParms(0), "schedd_test_client");
    parms->query_flags = options_.flags;
    parms->user_name = options_.record_user.c_str();
    fill(parms->job_list, options_.jobs);
    fill(parms->step_list, options_.steps);
    fill(parms->user_list, options_.users);
    fill(parms->class_list, options_.classes);
    fill(parms->host_list, options_.hosts);
    fill(parms->reservation_list, options_.reservations);
    stream->encode();
    Element* const record = parms.get();
    status = stream->route(record) && stream->endofrecord(1);
    if (!status) return;
    stream->decode();
    status = stream->skiprecord();
    std::string printed;
    while (status) {
      Element* element = nullptr;
      if (!Element::route_decode(*stream, element) || element == nullptr) {
        status = 0;
        break;
      }
      if (element->type() == 29) {
        int ending = 0;
        element->to_int(ending);
        element->deallocate();
        printed += "end " + std::to_string(ending) + "\n";
        answered++;
        break;
      }
      auto* job = dynamic_cast<Job*>(element);
      printed += job != nullptr ? job_lines(job) : "element " + std::to_string(element->sub_type()) + "\n";
      release_decoded(element);
    }
    print(printed);
  }

  int reInit(int) override { return 0; }

 private:
  QueryOptions options_;
};

class ControlRequest : public OutboundTransAction {
 public:
  ControlRequest(int control_code, const std::vector<std::string>& machines)
      : OutboundTransAction(71, SOCKET_STREAM), control_code_(control_code), machines_(machines) {}

  void do_command() override {
    ContextRef<CtlParms> parms(new CtlParms(0), "schedd_test_client");
    parms->command = 71;
    parms->control_code = control_code_;
    struct passwd* self = getpwuid(geteuid());
    parms->user_name = self != nullptr ? self->pw_name : "";
    parms->uid = static_cast<int>(geteuid());
    fill(parms->list, machines_);
    stream->encode();
    Element* const record = parms.get();
    status = stream->route(record) && stream->endofrecord(1);
    if (!status) return;
    stream->decode();
    int rc = 0;
    status = stream->skiprecord() && stream->route(rc);
    if (!status) return;
    print("control rc " + std::to_string(rc) + "\n");
    answered++;
  }

  int reInit(int) override { return 0; }

 private:
  int control_code_;
  std::vector<std::string> machines_;
};

// Random bytes on a plain connection, as a stray program might send them.
int send_garbage(int port, int count) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 3;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return 3;
  }
  std::mt19937 random(12345);
  std::vector<unsigned char> bytes(static_cast<size_t>(count));
  for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random());
  ssize_t sent = write(fd, bytes.data(), bytes.size());
  close(fd);
  print("garbage " + std::to_string(sent) + "\n");
  return sent == count ? 0 : 1;
}

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--munge-socket PATH] (--port N [--to MACHINE] | --unix PATH) [--as-user NAME] "
               "(--submit | --query | --purge M | --transfer K | --garbage N) [options]\n",
               program);
  return 2;
}

}  // namespace

class TransferRequest : public OutboundTransAction {
 public:
  TransferRequest(int kind, int keep_ms) : OutboundTransAction(202, SOCKET_STREAM), kind_(kind), keep_ms_(keep_ms) {}

  void do_command() override {
    stream->encode();
    int kind = kind_;
    status = stream->route(kind) && stream->endofrecord(1);
    if (!status) return;
    stream->decode();
    int rc = 0;
    status = stream->skiprecord() && stream->route(rc);
    if (!status) return;
    print("transfer rc " + std::to_string(rc) + "\n");
    if (rc != 1) {
      answered++;
      return;
    }
    long long length = 0;
    status = stream->route(length);
    long long received = 0;
    std::vector<char> buffer(65536);
    while (status && received < length) {
      char* bytes = buffer.data();
      u_int got = 0;
      status = xdr_bytes(stream->xdrs(), &bytes, &got, 65536) && got > 0;
      received += got;
    }
    if (!status) return;
    print("bytes " + std::to_string(received) + "\n");
    if (keep_ms_ > 0) {
      usleep(static_cast<useconds_t>(keep_ms_) * 1000);
      answered++;
      status = 0;
      return;
    }
    stream->encode();
    int stored = 1;
    status = stream->route(stored) && stream->endofrecord(1);
    if (!status) return;
    stream->decode();
    int removed = -1;
    status = stream->skiprecord() && stream->route(removed);
    if (!status) return;
    print("removed " + std::to_string(removed) + "\n");
    answered++;
  }

  int reInit(int) override { return 0; }

 private:
  int kind_;
  int keep_ms_;
};

int main(int argc, char** argv) {
  StderrLog stderr_log("schedd_test_client");
  TestClientOptions target;
  SubmitOptions submit;
  QueryOptions query;
  std::string action;
  std::vector<std::string> machines;
  int code = 31, control_code = 9, repeat = 1, garbage = 0, kind = 0, keep_ms = 0;
  std::string to_machine = "localhost";  // the port's machine
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    // The options without a value.
    if (option == "--submit" || option == "--query") {
      action = option;
      continue;
    }
    if (option == "--zero-steps" || option == "--misnumbered" || option == "--truncated") {
      (option == "--zero-steps" ? submit.zero_steps : option == "--misnumbered" ? submit.misnumbered : submit.truncated) =
          true;
      continue;
    }
    if (i + 1 >= argc) return usage(argv[0]);
    const char* value = argv[++i];
    if (target.take(option, value)) continue;
    if (option == "--purge") {
      action = option;
      machines.push_back(value);
    } else if (option == "--transfer") {
      action = option;
      kind = std::atoi(value);
    } else if (option == "--keep-ms") {
      keep_ms = std::atoi(value);
    } else if (option == "--garbage") {
      action = option;
      garbage = std::atoi(value);
    } else if (option == "--to") {
      to_machine = value;
    } else if (option == "--steps") {
      submit.steps = std::atoi(value);
    } else if (option == "--hold") {
      submit.hold = std::atoi(value);
    } else if (option == "--class") {
      submit.job_class = value;
      query.classes.push_back(value);
    } else if (option == "--input" || option == "--output" || option == "--error" || option == "--iwd") {
      (option == "--input" ? submit.input : option == "--output" ? submit.output
                                          : option == "--error"  ? submit.error
                                                                 : submit.iwd) = value;
    } else if (option == "--flags") {
      submit.flags = static_cast<unsigned int>(std::strtoul(value, nullptr, 16));
      query.flags = static_cast<int>(std::strtol(value, nullptr, 0));
    } else if (option == "--dispatch") {
      submit.dispatch = std::atoi(value);
    } else if (option == "--credential-user") {
      submit.credential_user = value;
    } else if (option == "--credential-uid") {
      submit.credential_uid = std::atoi(value);
    } else if (option == "--command-file") {
      submit.command_file = value;
    } else if (option == "--wall-clock-hard") {
      submit.wall_clock_hard = std::atoll(value);
    } else if (option == "--wall-clock-soft") {
      submit.wall_clock_soft = std::atoll(value);
    } else if (option == "--reservation-id") {
      submit.reservation_id = value;
    } else if (option == "--requested-reservation-id") {
      submit.requested_reservation_id = value;
    } else if (option == "--code") {
      code = std::atoi(value);
    } else if (option == "--control-code") {
      control_code = std::atoi(value);
    } else if (option == "--repeat") {
      repeat = std::atoi(value);
    } else if (option == "--record-user") {
      query.record_user = value;
    } else if (option == "--job") {
      query.jobs.push_back(value);
    } else if (option == "--step") {
      query.steps.push_back(value);
    } else if (option == "--user") {
      query.users.push_back(value);
    } else if (option == "--host") {
      query.hosts.push_back(value);
    } else if (option == "--reservation") {
      query.reservations.push_back(value);
    } else {
      return usage(argv[0]);
    }
  }
  if (action.empty() || !target.one_target() || repeat < 1) return usage(argv[0]);
  if (action == "--garbage") return target.port > 0 ? send_garbage(target.port, garbage) : usage(argv[0]);
  NetSettings::set_process_kind(SENDER_COMMAND);
  if (target.become_user("schedd_test_client") != 0) return 2;
  struct passwd* self = getpwuid(geteuid());
  std::string own_name = self != nullptr ? self->pw_name : "";
  if (query.record_user.empty()) query.record_user = own_name;
  if (submit.credential_user.empty()) submit.credential_user = own_name;
  if (submit.credential_uid < 0) submit.credential_uid = static_cast<int>(geteuid());

  std::vector<OutboundTransAction*> requests;
  for (int i = 0; i < repeat; ++i) {
    if (action == "--submit") {
      requests.push_back(new submit_exchange::SubmitRequest(submit, [](const submit_exchange::SubmitOutcome& outcome) {
        print(outcome.rc != 0 ? "submit rc " + std::to_string(outcome.rc) + "\n"
                              : "submit rc 0 number " + std::to_string(outcome.number) + " host " + outcome.host + "\n");
        answered++;
      }));
    } else if (action == "--query") {
      requests.push_back(new QueryRequest(code, query));
    } else if (action == "--transfer") {
      requests.push_back(new TransferRequest(kind, keep_ms));
    } else {
      requests.push_back(new ControlRequest(control_code, machines));
    }
  }
  if (!send_over_one_stream(target.port, target.unix_path, requests, 600000, to_machine)) return 3;
  return answered.load() == repeat ? 0 : 1;
}
