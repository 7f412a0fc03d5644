// qm_request_peer: a listener on the central manager's port (NEGOTIATOR_STREAM_PORT of
// QMILL_CONFIG) that shows what the job tools send (favour user 41, favour job 42, clean machines
// 21, modify 35, preempt 95, change reservation 124, remove reservations 125, bind 126). It decodes each request's one element, appends a line to the file
// named by QM_REQUEST_PEER_RECORD and answers the integer QM_REQUEST_PEER_ANSWER (0 without it);
// 21 gets no answer. It ends on SIGTERM.
//
// Lines: "code <c> from <authenticated user> <record>", the record as
//   favorjob user "<name>" uid <n> command <c> type <t> steps [...] jobs [...]
//   favoruser user "<name>" uid <n> command <c> type <t> users [...]
//   modify user "<name>" uid <n> command <c> type <t> value <v> steps [...]
//     (v: an int or a 64-bit int as its number, a string in quotes)
//   bind jobs [...] steps [...] id "<reservation id>" unbind <n>
//   rmres hosts [...] users [...] groups [...] ids [...]
//   chres id "<id>" start <op> <n> duration <op> <n> nodes <op> <n> [...] step "<s>" users <op> [...]
//     groups <op> [...] shared <n> idle <n> owner <op> "<name>" group <op> "<name>"
//   preempt user "<name>" uid <n> command <c> type <kind> method <m> users [...] hosts [...]
//     jobs [...] steps [...]
//   hosts [...]            (an array of strings)
//   undecodable            (anything else)
#include <stdlib.h>

#include <string>

#include "RecordingPeer.h"
#include "qm/CmdParms.h"
#include "qm/Element.h"
#include "qm/SubTypes.h"

namespace {

const char kRecord[] = "QM_REQUEST_PEER_RECORD";
constexpr int kCleanMachinesCode = 21;
constexpr int kChangeReservationCode = 124;

std::string list(const Vector<string>& names) {
  std::string text = "[";
  for (int i = 0; i < names.size(); ++i) text += std::string(i > 0 ? " " : "") + "\"" + names[i].chars() + "\"";
  return text + "]";
}

std::string requester(const CmdParms& parms) {
  return "user \"" + std::string(parms.user_name.chars()) + "\" uid " + std::to_string(parms.uid) + " command " +
         std::to_string(parms.command) + " type ";
}

std::string describe(Element* element) {
  if (element->type() == QM_TYPE_ARRAY) {
    Vector<string> names(0, 5);
    return element->to_vector(names) ? "hosts " + list(names) : "undecodable";
  }
  if (element->type() != QM_TYPE_CONTEXT) return "undecodable";
  Context* object = static_cast<Context*>(element);
  if (auto* job = dynamic_cast<QmFavorjobParms*>(object)) {
    return "favorjob " + requester(*job) + std::to_string(job->favor_type) + " steps " + list(job->step_list) +
           " jobs " + list(job->job_list);
  }
  if (auto* modify = dynamic_cast<QmModifyParms*>(object)) {
    std::string value = "none";
    if (modify->values.size() > 0) {
      long long number = 0;
      int narrow = 0;
      string text;
      if (modify->values[0]->to_int64(number)) {
        value = std::to_string(number);
      } else if (modify->values[0]->to_int(narrow)) {
        value = std::to_string(narrow);
      } else if (modify->values[0]->type() == QM_TYPE_STRING) {
        modify->values[0]->to_string(text);
        value = "\"" + std::string(text.chars()) + "\"";
      }
    }
    return "modify " + requester(*modify) + (modify->types.size() > 0 ? std::to_string(modify->types[0]) : "none") +
           " value " + value + " steps " + list(modify->step_list);
  }
  if (auto* preempt = dynamic_cast<QmPreemptParms*>(object)) {
    return "preempt " + requester(*preempt) + std::to_string(preempt->request_kind()) + " method " +
           std::to_string(preempt->method) + " users " + list(preempt->user_list) + " hosts " +
           list(preempt->host_list) + " jobs " + list(preempt->job_list) + " steps " + list(preempt->step_list);
  }
  if (auto* bind = dynamic_cast<QmBindParms*>(object)) {
    return "bind jobs " + list(bind->job_list) + " steps " + list(bind->step_list) + " id \"" +
           std::string(bind->reservation_id.chars()) + "\" unbind " + std::to_string(bind->unbind);
  }
  if (auto* remove = dynamic_cast<QmRemoveReservationParms*>(object)) {
    return "rmres hosts " + list(remove->host_list) + " users " + list(remove->user_list) + " groups " +
           list(remove->group_list) + " ids " + list(remove->reservation_list);
  }
  if (auto* change = dynamic_cast<QmChangeReservationParms*>(object)) {
    auto pair = [](int op, int value) { return std::to_string(op) + " " + std::to_string(value); };
    return "chres id \"" + std::string(change->reservation_id.chars()) + "\" start " +
           pair(change->start_time_op, change->start_time) + " duration " + pair(change->duration_op, change->duration) +
           " nodes " + pair(change->node_op, change->number_of_nodes) + " " + list(change->node_list_input) +
           " step \"" + change->job_step.chars() + "\" users " + std::to_string(change->user_list_op) + " " +
           list(change->user_list) + " groups " + std::to_string(change->group_list_op) + " " +
           list(change->group_list) + " shared " + std::to_string(change->shared_mode) + " idle " +
           std::to_string(change->remove_on_idle_mode) + " owner " + std::to_string(change->owner_op) + " \"" +
           change->new_owner.chars() + "\" group " + std::to_string(change->group_owner_op) + " \"" +
           change->new_group_owner.chars() + "\"";
  }
  if (auto* user = dynamic_cast<QmFavoruserParms*>(object)) {
    return "favoruser " + requester(*user) + std::to_string(user->favor_type) + " users " + list(user->user_list);
  }
  return "undecodable";
}

class RecordedRequest : public InboundTransAction {
 public:
  RecordedRequest(QmStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}

  void do_command() override {
    stream->decode();
    // The change request shares its sub_type with the make request: it decodes into its own record.
    Element* element = getCode() == kChangeReservationCode ? new QmChangeReservationParms(0) : nullptr;
    std::string line = "code " + std::to_string(getCode()) + " from " + stream->userName().chars() + " ";
    Element* const preset = element;
    if (!Element::route_decode(*stream, element) || element == nullptr) {
      delete static_cast<QmChangeReservationParms*>(preset);
      recording_peer::append_line(kRecord, line + "undecodable\n");
      status = 0;
      return;
    }
    if (element->type() == QM_TYPE_CONTEXT) {
      // A decoded object starts without references: the first release frees it.
      Context* object = static_cast<Context*>(element);
      object->get_ref(nullptr);
      line += describe(element);
      object->rel_ref(nullptr);
    } else {
      line += describe(element);
      element->deallocate();
    }
    recording_peer::append_line(kRecord, line + "\n");
    if (getCode() == kCleanMachinesCode) return;
    const char* fixed = getenv("QM_REQUEST_PEER_ANSWER");
    int answer = fixed != nullptr ? atoi(fixed) : 0;
    stream->encode();
    status = stream->route(answer) && stream->endofrecord(1) ? 1 : 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  return recording_peer::run<RecordedRequest>(argc, argv, "qm_request_peer", NetSettings::CENTRAL_MANAGER_STREAM_PORT,
                                              "qmill_negotiator");
}
