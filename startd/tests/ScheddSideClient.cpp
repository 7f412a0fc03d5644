// The schedd's side of the start daemon's step orders and reports, for the tests.
//
// Order mode: one order over one connection, written as a schedd writes it, and the one-integer
// answer ("answer <n>" on standard output, "no answer" when none came).
//
//   qm_schedd_side [--munge-socket PATH] --port N [--as-user NAME] --code C [order options]
//
// 3 (job start) sends a job built from the options: --host H (the schedd host, default this
// host), --cluster N, --step N, --machine NAME (repeatable; each with a Status of code 1; none
// gives a step without machines), --dispatch T, --key K, --class NAME, --owner NAME, --uid N,
// --mode M (0 serial, 2 PVM, 3 NQS), --checkpoint K (2 none), --master 1 (a master task: the
// executable's, else one node of its own), --executable PATH and --args TEXT (one node whose task
// runs them), --iwd DIR, --output FILE, --error FILE. 53 and 56 send --id ID; 55 --id ID and --dispatch T; 16 --id ID and
// --port-of-purge N; 35 --id ID, --inc-sec N, --inc-hard F and --inc-soft F (--inc-fields N: only
// the first N of those three, for a short record); 35 has no answer. 94 sends a checkpoint order
// for --id ID (--order-kind K, --error-host H (default this host), --unchecked F, --ckpt-hard N,
// --ckpt-soft N); it has no answer. As a starter or a user process of a step (with --unix PATH, the daemon's
// stream socket): 63 sends --id ID and a status buffer of --buffer-bytes N zero bytes, 76 --id ID.
// --answers N reads N answers, each printed as it comes ("connection ended" when a later one
// does not). Exit status 0 when the first answer came, 1 when none did, 2 for bad options.
//
// Listening mode: the job's schedd, a daemon on the frame at SCHEDD_STREAM_PORT of the
// configuration (QMILL_CONFIG), taking 60, 63 and 115 as the real schedd does (daemon-only codes)
// until SIGTERM:
//
//   qm_schedd_side --listen RECORD [--answer-63 SCRIPT] [--hold-63 STATUS] [--answer-115 job]
//                  [order options]
//
// 63 is answered 1 unless the script says otherwise: "<status>=<answer>,<answer>...;..." gives
// the answers to the 63s of that status code in arrival order (then 1 again). With --hold-63 the
// first 63 of that status code is recorded ("answer held") and never answered: its connection is
// held until the start daemon closes it; it takes none of the script's answers. 60 is answered 1.
// 115 is answered 0, or with --answer-115 job: 1, then the job of the order options (as the 3
// carried it), then the start daemon's int is read. Each transaction appends one line to RECORD:
//   code <c> step <id> status <status code> exit <exit-status field> dispatch <t> answer <a>
//   utime <the step usage's user seconds> [message <the status's last message>]
// (0 for a field the transaction lacks); another code is recorded as "code <c> body <n> <hex>".
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "RecordingPeer.h"
#include "ScheddSideJob.h"
#include "TestProgram.h"
#include "qm/CmdParms.h"
#include "qm/CommandTable.h"
#include "qm/ContextRef.h"
#include "qm/Element.h"
#include "qm/NetSettings.h"
#include "qm/Status.h"
#include "qm/Step.h"
#include "qm/Stream.h"
#include "qm/SubTypes.h"
#include "qm/Thread.h"

namespace {

using schedd_side::make_job;
using schedd_side::Order;

class ScheddOrder : public OutboundTransAction {
 public:
  ScheddOrder(const Order& order, int writer) : OutboundTransAction(order.code, SOCKET_STREAM), order_(order) {
    setRouteVersion(writer);
    setRouteType(SENDER_STARTD);
  }

  void do_command() override {
    stream->encode();
    status = write_body();
    if (status) status = stream->endofrecord(1);
    if (!status) return;
    stream->decode();
    int answer = 0;
    status = stream->skiprecord() && stream->route(answer);
    if (!status) return;
    std::printf("answer %d\n", answer);
    std::fflush(stdout);
    answered_ = 1;
    for (int more = 1; more < order_.answers; ++more) {
      if (!stream->skiprecord() || !stream->route(answer)) {
        std::printf("connection ended\n");
        status = 0;
        return;
      }
      std::printf("answer %d\n", answer);
      std::fflush(stdout);
    }
  }

  int reInit(int) override { return 0; }
  static int answered() { return answered_; }

 private:
  int write_body() {
    string id(order_.id.c_str());
    if (order_.code == 3) {
      ContextRef<Job> job(make_job(order_), "qm_schedd_side");
      stream->setRouteFlag(0x24000003);
      Element* const element = job.get();
      return stream->route(element);
    }
    if (order_.code == 94) {
      ContextRef<CkptParms> parms(new CkptParms(0), "qm_schedd_side");
      parms->step_id = id;
      parms->error_host = order_.error_host.empty() ? local_host_name() : string(order_.error_host.c_str());
      parms->order_kind = order_.order_kind;
      parms->unchecked_limits = order_.unchecked;
      parms->limit_hard = order_.ckpt_hard;
      parms->limit_soft = order_.ckpt_soft;
      parms->command = 94;
      Element* const element = parms.get();
      return stream->route(element);
    }
    if (!stream->route(id)) return 0;
    if (order_.code == 63) {
      std::vector<char> bytes(static_cast<size_t>(order_.buffer_bytes), 0);
      datum buffer{bytes.data(), order_.buffer_bytes};
      return stream->route(&buffer);
    }
    if (order_.code == 55) {
      int dispatch = order_.dispatch;
      return stream->route(dispatch);
    }
    if (order_.code == 16) {
      int port = order_.purge_port;
      return stream->route(port);
    }
    if (order_.code == 35) {
      long long seconds = order_.inc_sec;
      int hard = order_.inc_hard, soft = order_.inc_soft;
      return (order_.inc_fields < 1 || stream->route(seconds)) && (order_.inc_fields < 2 || stream->route(hard)) &&
             (order_.inc_fields < 3 || stream->route(soft));
    }
    return 1;
  }

  Order order_;
  static int answered_;
};

int ScheddOrder::answered_ = 0;

// --- Listening mode ------------------------------------------------------------------------------

// What the listener answers and records, shared by the connections' threads.
struct ListenerScript {
  std::string record;
  Order job;  // the job answered to 115
  bool job_for_115 = false;
  std::mutex mutex;
  std::map<int, std::vector<int>> answers_63;  // per status code, in arrival order
  int hold_63 = -1;                            // the status code whose first 63 is held
  bool held_63 = false;

  // "<status>=<answer>,<answer>...;...": false when the text is not of that form.
  bool take_63(const std::string& text) {
    std::istringstream entries(text);
    std::string entry;
    while (std::getline(entries, entry, ';')) {
      size_t equals = entry.find('=');
      if (equals == std::string::npos) return false;
      int code = std::atoi(entry.substr(0, equals).c_str());
      std::istringstream answers(entry.substr(equals + 1));
      std::string answer;
      while (std::getline(answers, answer, ',')) answers_63[code].push_back(std::atoi(answer.c_str()));
    }
    return true;
  }

  // True once: for the first 63 of the held status code.
  bool hold(int status_code) {
    std::lock_guard<std::mutex> guard(mutex);
    if (status_code != hold_63 || held_63) return false;
    held_63 = true;
    return true;
  }

  int next_63(int status_code) {
    std::lock_guard<std::mutex> hold(mutex);
    std::vector<int>& answers = answers_63[status_code];
    if (answers.empty()) return 1;
    int answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  }

  // A held transaction (no answer) is recorded with "answer held".
  void write(int code, const string& id, const Status* status, int dispatch, int answer, bool held = false) {
    std::ostringstream line;
    line << "code " << code << " step " << id.chars() << " status " << (status ? status->code : 0) << " exit "
         << (status ? status->exit_status : 0) << " dispatch " << dispatch << " answer ";
    if (held) {
      line << "held";
    } else {
      line << answer;
    }
    // The step's user seconds in the attached dispatch usage.
    const DispatchUsage* usage = status != nullptr ? status->dispatchUsage() : nullptr;
    line << " utime " << (usage != nullptr ? usage->step_usage.usage.utime_sec : 0);
    // The status's last message, the rest of the line (control characters made blanks).
    if (status != nullptr && status->messages.size() > 0) {
      std::string text = status->messages[status->messages.size() - 1].chars();
      for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
      }
      line << " message " << text;
    }
    line << "\n";
    recording_peer::append_line("QM_SCHEDD_SIDE_RECORD", line.str());
  }
};

ListenerScript script;

// A Status element read from the stream (one reference for the holder), or null.
Status* read_status(QmStream& stream) {
  Element* element = nullptr;
  if (!Element::route_decode(stream, element) || element == nullptr) return nullptr;
  if (element->type() == QM_TYPE_CONTEXT && static_cast<Context*>(element)->sub_type() == QM_TYPE_STATUS) {
    return static_cast<Status*>(element);
  }
  element->deallocate();
  return nullptr;
}

int answer_with(QmStream& stream, int answer) {
  stream.encode();
  return stream.route(answer) && stream.endofrecord(1) ? 1 : 0;
}

class ScheddReport : public InboundTransAction {
 public:
  ScheddReport(QmStream& connection, Machine* peer) : InboundTransAction(connection, peer) {}

  void do_command() override {
    stream->decode();
    switch (getCode()) {
      case 63: status = job_status(); break;
      case 60: status = acct_update(); break;
      case 115: status = send_job_object(); break;
      default: status = recording_peer::record_transaction(*stream, getCode(), "QM_SCHEDD_SIDE_RECORD") ? 1 : 0;
    }
  }

 private:
  // Step id, dispatch time, the Status and the end of the record; then the empty second record.
  int job_status() {
    string id;
    int dispatch = 0;
    if (!stream->route(id) || !stream->route(dispatch)) return 0;
    ContextRef<Status> received(read_status(*stream), "qm_schedd_side");
    if (!received || !stream->skiprecord()) return 0;
    if (script.hold(received->code)) {
      script.write(63, id, received.get(), dispatch, 0, true);
      wait_for_peer_close();
      return 0;
    }
    int answer = script.next_63(received->code);
    script.write(63, id, received.get(), dispatch, answer);
    return answer_with(*stream, answer);
  }

  // Blocks (outside the control lock) until the start daemon ends the connection.
  void wait_for_peer_close() {
    int fd = stream->get_fd();
    if (fd < 0) return;
    BlockingSection waiting;
    char byte = 0;
    for (;;) {
      struct pollfd watched = {fd, POLLIN, 0};
      int ready = poll(&watched, 1, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || (watched.revents & (POLLERR | POLLNVAL))) return;
      ssize_t n = recv(fd, &byte, 1, 0);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return;
    }
  }

  // Step id, the Status (state and dispatch usage), the end of the record.
  int acct_update() {
    string id;
    if (!stream->route(id)) return 0;
    ContextRef<Status> received(read_status(*stream), "qm_schedd_side");
    if (!received) return 0;
    script.write(60, id, received.get(), 0, 1);
    return answer_with(*stream, 1);
  }

  // Step id, the end of the record; 0, or 1 and the job, then the start daemon's int.
  int send_job_object() {
    string id;
    if (!stream->route(id)) return 0;
    int answer = script.job_for_115 ? 1 : 0;
    script.write(115, id, nullptr, 0, answer);
    if (!answer_with(*stream, answer)) return 0;
    if (!answer) return 1;
    ContextRef<Job> job(make_job(script.job), "qm_schedd_side");
    unsigned int previous = stream->routeFlag();
    stream->setRouteFlag(0x24000003u);
    Element* const element = job.get();
    int sent = stream->route(element) && stream->endofrecord(1);
    stream->setRouteFlag(previous);
    int acknowledgement = 0;
    stream->decode();
    return sent && stream->skiprecord() && stream->route(acknowledgement) ? 1 : 0;
  }
};

// The start daemon's reports, taken from daemons only, as the real schedd takes them.
const int kReportCodes[] = {60, 63, 115};

int listen_as_schedd() {
  setenv("QM_SCHEDD_SIDE_RECORD", script.record.c_str(), 1);
  DaemonOnlyCodes::process().add(kReportCodes, sizeof kReportCodes / sizeof kReportCodes[0]);
  char program[] = "qm_schedd_side";
  char foreground[] = "-f";
  char* frame_argv[] = {program, foreground, nullptr};
  return recording_peer::run<ScheddReport>(2, frame_argv, "qm_schedd_side", NetSettings::SCHEDD_STREAM_PORT,
                                           "qm_schedd_side");
}

int usage() {
  std::fprintf(stderr,
               "usage: qm_schedd_side [--munge-socket PATH] --port N [--as-user NAME] --code C ...\n"
               "       qm_schedd_side --listen RECORD [--answer-63 SCRIPT] [--hold-63 STATUS] [--answer-115 job]\n"
               "                      [job options]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  TestClientOptions options;
  Order order;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--listen") {
      script.record = argv[i + 1];
    } else if (option == "--answer-63") {
      if (!script.take_63(argv[i + 1])) return usage();
    } else if (option == "--hold-63") {
      script.hold_63 = std::atoi(argv[i + 1]);
    } else if (option == "--answer-115") {
      script.job_for_115 = std::string(argv[i + 1]) == "job";
    } else if (!options.take(option, argv[i + 1]) && !order.take(option, argv[i + 1])) {
      return usage();
    }
  }
  if (argc % 2 == 0) return usage();
  if (!script.record.empty()) {
    script.job = order;
    return listen_as_schedd();
  }
  if (!options.one_target() || order.code < 0) return usage();
  StderrLog stderr_log("qm_schedd_side");
  // Over the Unix socket the sender is a starter or a user process of a step.
  int writer = options.port > 0 ? SENDER_SCHEDD : SENDER_STARTER;
  NetSettings::set_process_kind(writer);
  if (options.become_user("qm_schedd_side") != 0) return 2;
  send_over_one_stream(options.port, options.unix_path, {new ScheddOrder(order, writer)});
  if (ScheddOrder::answered()) return 0;
  std::printf("no answer\n");
  return 1;
}
