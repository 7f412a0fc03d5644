// The stand-in for a schedd or a start daemon in the central manager's order tests: a daemon on
// the frame that listens on SCHEDD_STREAM_PORT (QM_ORDER_PEER_ROLE=schedd) or STARTD_STREAM_PORT
// (startd, the default) of the configuration (QMILL_CONFIG), records every transaction it gets as
// one line in the file named by QM_ORDER_PEER_RECORD and answers it. It ends on SIGTERM.
//
// Record lines: "flag <route flag, hex> code <code> <field> <field> ...", the fields of a known
// order decoded (texts in double quotes, arrays in brackets, a step as step "<id>"), any other
// order as "body <n> <hex bytes>"; bytes left in the record after the known fields follow as
// " rest <n> <hex bytes>".
//
// Answers: the integer QM_ORDER_PEER_ANSWER (1 without it), unless QM_ORDER_PEER_SCRIPT scripts
// the code: "<code>=<answer>,<answer>...;<code>=..." gives the answers of that code's orders in
// arrival order (then the default again); an answer "close" closes the connection without one.
//
// As the start daemon it also takes the schedd's orders (writer kind 2 in the route flag): 3 is
// recorded as the job's first step, its dispatch time and the Status of each of its machines
// ("step "<id>" dispatch <t> status "<machine>" <code> ..."), 53, 55 (id, dispatch), 56, 95 and
// 96 by their fields, 35 (the wall-clock extension: id, seconds, hard flag, soft flag); 35, 95 and
// 96 from the schedd get no answer. The central manager's forwarded modification (35) is recorded
// as "modify types [<word, hex> ...] value <v> steps ["<id>" ...]" and not answered either. Its
// matrix list (105) is recorded as "count <n>" and each matrix's node names in brackets.
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "PeerSender.h"
#include "RecordingPeer.h"
#include "qm/CmdParms.h"
#include "qm/Element.h"
#include "qm/ElementKinds.h"
#include "qm/GangSchedulingMatrix.h"
#include "qm/Job.h"
#include "qm/Machine.h"
#include "qm/Status.h"
#include "qm/Step.h"
#include "qm/SubTypes.h"

namespace {

const char kRecord[] = "QM_ORDER_PEER_RECORD";

constexpr int kScheddWriter = 2;

// The schedd's orders to a start daemon: 'J' a job element.
const char* schedd_order_layout(int code) {
  switch (code) {
    case 3:  // job start: the job holding the step
      return "J";
    case 55:  // verify: step id, dispatch time
      return "si";
    case 53:  // kill, vacate, preempt, resume: step id
    case 56:
    case 95:
    case 96:
      return "s";
    case 35:  // wall-clock extension: step id, seconds, hard flag, soft flag
      return "sLii";
    default:
      return nullptr;
  }
}

// The orders that get no answer.
bool unanswered(int code, int writer) {
  return code == 35 || (writer == kScheddWriter && (code == 95 || code == 96));
}

// The fields of the orders, in record order: 's' a string, 'i' an integer, 'x' an integer shown
// in hex, 'L' a 64-bit integer, 'e' an element (a string or an array of strings), 'S' a step
// element, 'M' a modify record.
const char* layout_of(int code, int writer) {
  if (writer == kScheddWriter) return schedd_order_layout(code);
  switch (code) {
    case 2:  // machine down: step id, machine names (elements)
      return "ee";
    case 3:  // job start: step id, step
      return "sS";
    case 4:  // flags: step id, flag word
      return "sx";
    case 5:  // priority: step id, user priority
    case 90:  // step limit: step id, limit type
    case 125:  // reservation removal: reservation id, actual end time
      return "si";
    case 6:  // remove: step id, remover
    case 65:  // not run: step id, message text
    case 126:  // job bind: step id, reservation id
    case 95:  // preempt: step id, preempting step id
      return "ss";
    case 133:  // terminate: step id, requester, vacate
      return "ssi";
    case 96:  // resume: step id
    case 148:  // duplicate removal: job id
      return "s";
    case 50:  // verify jobs: empty
      return "";
    case 35:  // forwarded modification: the request's record
      return "M";
    default:
      return nullptr;
  }
}

// The scripted answers, read once from QM_ORDER_PEER_SCRIPT; kClose closes without an answer.
class AnswerScript {
 public:
  static constexpr int kClose = -0x7fffffff;

  static AnswerScript& instance() {
    static AnswerScript script;
    return script;
  }

  int next(int code) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = answers_.find(code);
    if (found == answers_.end() || found->second.empty()) return default_;
    int answer = found->second.front();
    found->second.pop_front();
    return answer;
  }

 private:
  AnswerScript() {
    const char* fixed = getenv("QM_ORDER_PEER_ANSWER");
    default_ = fixed != nullptr ? atoi(fixed) : 1;
    const char* script = getenv("QM_ORDER_PEER_SCRIPT");
    if (script != nullptr) parse(script);
  }

  void parse(const std::string& script) {
    size_t start = 0;
    while (start < script.size()) {
      size_t end = script.find(';', start);
      if (end == std::string::npos) end = script.size();
      std::string entry = script.substr(start, end - start);
      size_t equals = entry.find('=');
      if (equals != std::string::npos) {
        std::deque<int>& list = answers_[atoi(entry.substr(0, equals).c_str())];
        size_t from = equals + 1;
        while (from <= entry.size()) {
          size_t comma = entry.find(',', from);
          if (comma == std::string::npos) comma = entry.size();
          std::string answer = entry.substr(from, comma - from);
          list.push_back(answer == "close" ? kClose : atoi(answer.c_str()));
          from = comma + 1;
        }
      }
      start = end + 1;
    }
  }

  std::mutex mutex_;
  int default_ = 1;
  std::map<int, std::deque<int>> answers_;
};

std::string quoted(const string& text) { return "\"" + std::string(text.chars()) + "\""; }

class RecordedOrder : public InboundTransAction {
 public:
  RecordedOrder(QmStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}

  void do_command() override {
    stream->decode();
    char flag[16];
    snprintf(flag, sizeof flag, "%08x", routeFlag());
    std::string head = std::string("flag ") + flag + " code " + std::to_string(getCode());
    std::string fields;
    if (!decode_fields(fields)) {
      recording_peer::append_line(kRecord, head + " undecodable\n");
      status = 0;
      return;
    }
    recording_peer::append_line(kRecord, head + fields + "\n");
    if (unanswered(getCode(), writer())) return;
    int answer = AnswerScript::instance().next(getCode());
    if (answer == AnswerScript::kClose) {
      status = 0;
      return;
    }
    // The request for all jobs is answered with the schedd's jobs (PeerSender.h).
    if (getCode() == peer_sender::kSendAllJobsCode) {
      status = peer_sender::answer_send_all_jobs(*stream);
      return;
    }
    stream->encode();
    status = stream->route(answer) && stream->endofrecord(1) ? 1 : 0;
  }

 private:
  int writer() { return static_cast<int>(routeFlag() >> 28); }

  bool decode_fields(std::string& line) {
    if (getCode() == 105 && writer() != kScheddWriter) return decode_matrix_list(line);
    const char* layout = layout_of(getCode(), writer());
    std::string body;
    if (layout == nullptr) {
      if (!recording_peer::hex_body(*stream, body)) return false;
      line += " " + body;
      return true;
    }
    for (const char* field = layout; *field != '\0'; ++field) {
      if (!decode_field(*field, line)) return false;
    }
    if (!recording_peer::hex_body(*stream, body)) return false;
    if (body != "body 0 ") line += " rest" + body.substr(4);
    return true;
  }

  // The central manager's matrix list: " count <n>", then each matrix's node names in brackets.
  bool decode_matrix_list(std::string& line) {
    int count = 0;
    if (!stream->route(count)) return false;
    line += " count " + std::to_string(count);
    if (count > 0) {
      datum buffer{nullptr, 0};
      datum* into = &buffer;
      if (!stream->route(into)) return false;
      {
        QmStream reader(&buffer, NetStream::DECODE);
        for (int i = 0; i < count; ++i) {
          Element* element = nullptr;
          if (!Element::route_decode(reader, element) || element == nullptr) {
            line += " undecodable";
            break;
          }
          auto* matrix = dynamic_cast<GangSchedulingMatrix*>(element);
          if (matrix == nullptr) {
            line += " other";
            release_decoded(element);
            continue;
          }
          matrix->get_ref(nullptr);
          line += " [";
          const Vector<string>& nodes = matrix->getNodeList();
          for (int n = 0; n < nodes.size(); ++n) line += (n > 0 ? " " : "") + quoted(nodes[n]);
          line += "]";
          matrix->rel_ref(nullptr);
        }
      }
      free(buffer.dptr);
    }
    std::string body;
    if (!recording_peer::hex_body(*stream, body)) return false;
    if (body != "body 0 ") line += " rest" + body.substr(4);
    return true;
  }

  bool decode_field(char kind, std::string& line) {
    if (kind == 's') {
      string text;
      if (!stream->route(text)) return false;
      line += " " + quoted(text);
      return true;
    }
    if (kind == 'i' || kind == 'x') {
      int value = 0;
      if (!stream->route(value)) return false;
      char hex[16];
      snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned int>(value));
      line += " " + (kind == 'x' ? std::string(hex) : std::to_string(value));
      return true;
    }
    if (kind == 'L') {
      long long value = 0;
      if (!stream->route(value)) return false;
      line += " " + std::to_string(value);
      return true;
    }
    Element* element = nullptr;
    if (!Element::route_decode(*stream, element) || element == nullptr) return false;
    if (kind == 'J') return describe_job(element, line);
    if (kind == 'M') return describe_modify(element, line);
    if (element->type() != QM_TYPE_CONTEXT) {
      bool known = kind != 'S' && describe_element(element, line);
      element->deallocate();
      return known;
    }
    // A decoded object starts without references: the first release frees it.
    Context* object = static_cast<Context*>(element);
    object->get_ref(nullptr);
    bool known = kind == 'S' && object->sub_type() == QM_TYPE_STEP;
    if (known) line += " step " + quoted(static_cast<Step*>(object)->id());
    // A dispatched step carries its dispatch time (the schedd's key for the dispatch).
    if (known && static_cast<Step*>(object)->dispatch_time != 0) {
      line += " dispatch " + std::to_string(static_cast<Step*>(object)->dispatch_time);
    }
    object->rel_ref(nullptr);
    return known;
  }

  // A job start of the schedd: the first step, its dispatch time and its machines' statuses.
  static bool describe_job(Element* element, std::string& line) {
    if (element->type() != QM_TYPE_CONTEXT) {
      element->deallocate();
      return false;
    }
    Context* object = static_cast<Context*>(element);
    object->get_ref(nullptr);
    UiListCursor cursor = nullptr;
    Step* step = object->sub_type() == QM_TYPE_JOB ? static_cast<Job*>(object)->steps()->first(cursor) : nullptr;
    if (step != nullptr) {
      line += " step " + quoted(step->id()) + " dispatch " + std::to_string(step->dispatch_time) + " status";
      UiListCursor machines = nullptr;
      for (Machine* machine = step->getFirstMachine(machines); machine != nullptr;
           machine = step->getNextMachine(machines)) {
        Status* status = step->machineStatus(machine);
        line += " " + quoted(machine->name()) + " " + (status != nullptr ? std::to_string(status->code) : "none");
      }
    }
    object->rel_ref(nullptr);
    return step != nullptr;
  }

  static bool describe_modify(Element* element, std::string& line) {
    auto* record = dynamic_cast<QmModifyParms*>(element);
    if (record == nullptr) {
      element->deallocate();
      return false;
    }
    record->get_ref(nullptr);
    line += " modify types [";
    for (int i = 0; i < record->types.size(); ++i) {
      char hex[16];
      snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned int>(record->types[i]));
      line += std::string(i > 0 ? " " : "") + hex;
    }
    line += "] value";
    if (record->values.size() > 0 && record->values[0] != nullptr) {
      Element* value = record->values[0];
      long long number = 0;
      string text;
      if (value->type() == 55) {
        value->to_string(text);
        line += " " + quoted(text);
      } else if (value->to_int64(number)) {
        line += " " + std::to_string(number);
      } else {
        int narrow = 0;
        value->to_int(narrow);
        line += " " + std::to_string(narrow);
      }
    }
    line += " steps [";
    for (int i = 0; i < record->step_list.size(); ++i) line += (i > 0 ? " " : "") + quoted(record->step_list[i]);
    line += "]";
    record->rel_ref(nullptr);
    return true;
  }

  static bool describe_element(Element* element, std::string& line) {
    if (element->type() == QM_TYPE_ARRAY) {
      Vector<string> names;
      if (!element->to_vector(names)) return false;
      line += " [";
      for (int i = 0; i < names.size(); ++i) line += (i > 0 ? " " : "") + quoted(names[i]);
      line += "]";
      return true;
    }
    string text;
    element->to_string(text);
    line += " " + quoted(text);
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // "--send ...": the sending side of the schedd stand-in (PeerSender.h).
  if (peer_sender::wanted(argc, argv)) return peer_sender::run(argc, argv);
  const char* role = getenv("QM_ORDER_PEER_ROLE");
  bool schedd = role != nullptr && strcmp(role, "schedd") == 0;
  return recording_peer::run<RecordedOrder>(argc, argv, "qm_order_peer",
                                            schedd ? NetSettings::SCHEDD_STREAM_PORT : NetSettings::STARTD_STREAM_PORT,
                                            schedd ? "qmill_schedd" : "qmill_startd");
}
