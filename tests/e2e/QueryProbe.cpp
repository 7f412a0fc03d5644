// qm_e2e_query: the two queries the end-to-end fixture waits on, made as a command makes them
// (the configuration of QMILL_CONFIG):
//
//   qm_e2e_query machines       the central manager's machines: "machine <name> startd <state or
//                               -> schedd <state> idle <keyboard idle seconds>" per machine
//   qm_e2e_query jobs <host>    the jobs the schedd at host holds: "job <schedd host>.<number>"
//   qm_e2e_query steps          the central manager's steps: "step <id> state <state> dispatch
//                               <time> machines <name>,... wait <id>,..." then "message <text>"
//                               (its line breaks as "\n") per step; a torus step adds "torus
//                               <partition id or -> size <n> shape <x>x<y>x<z> connection <c>
//                               partition_state <state> job <number> job_state <state>" (shape
//                               0x0x0 and connection -1 before a partition is allocated)
//   qm_e2e_query schedds <host> the public schedds the master at host names (as qmsubmit asks it
//                               on a machine without a schedd): "schedd <name>"
//   qm_e2e_query orbis [flags N] [NAME...]
//                               the torus machine query (flags default 1, N in C notation, the
//                               names its list): "orbis <answer>", then the model's records in
//                               their routing order, one line each: "bp <id> <state> <partId or
//                               -> <partState>", after each base partition its "nodecard <id>
//                               <state> <quarter> <partId or -> <partState>", "switch <id>
//                               <state> <bpId> <dimension> settings <n>", "wire <id> <state>
//                               <from>:<port> <to>:<port> <partId or -> <partState>",
//                               "partition <id> <state> <base partitions, comma-separated or ->",
//                               and last "counts <total> <running>"
//
// The first line is "err <e> count <n>" (err 0 for the schedds' answer; the torus query prints it
// only when it got no answer). Exit 0 when the query answered (err 0 or -6), else 1; 2 for a bad
// command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qm/ApiProcess.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/Job.h"
#include "qm/Machine.h"
#include "qm/NetSettings.h"
#include "qm/ObModel.h"
#include "qm/Query.h"
#include "qm/Step.h"
#include "qm/Submit.h"
#include "qm/TransActionHeader.h"

namespace {

int answered(int err) { return err == QM_QUERY_OK || err == QM_QUERY_NO_OBJECTS ? 0 : 1; }

int machines() {
  QmQueryMachines query;
  if (query.setRequest(QM_QUERY_ALL, nullptr, 0, 0) != 0) return 2;
  int count = 0, err = 0;
  std::string lines;
  for (Machine* machine = query.getObjs(QM_QUERY_CM, nullptr, &count, &err); machine != nullptr;
       machine = query.nextObj()) {
    const char* startd = machine->startd_state().chars();
    lines += "machine " + std::string(machine->name().chars()) + " startd " + (*startd != '\0' ? startd : "-") +
             " schedd " + std::to_string(machine->schedd_state()) + " idle " +
             std::to_string(machine->keyboard_idle()) + "\n";
  }
  std::printf("err %d count %d\n%s", err, count, lines.c_str());
  query.freeObjs();
  return answered(err);
}

int jobs(const char* host) {
  QmQueryJobs query;
  if (query.setRequest(QM_QUERY_ALL, nullptr, 0, 0) != 0) return 2;
  int count = 0, err = 0;
  std::string lines;
  for (Job* job = query.getObjs(QM_QUERY_SCHEDD, host, &count, &err); job != nullptr; job = query.nextObj()) {
    lines += "job " + std::string(job->scheddHost().chars()) + "." + std::to_string(job->number()) + "\n";
  }
  std::printf("err %d count %d\n%s", err, count, lines.c_str());
  query.freeObjs();
  return answered(err);
}

// The text with each line break as the two characters "\n".
std::string one_line(const char* text) {
  std::string out;
  for (const char* c = text; *c != '\0'; ++c) out += *c == '\n' ? std::string("\\n") : std::string(1, *c);
  return out;
}

const char* or_dash(const string& text) { return text.length() > 0 ? text.chars() : "-"; }

int steps() {
  QmQueryJobs query;
  if (query.setRequest(QM_QUERY_ALL, nullptr, 0, 0) != 0) return 2;
  int count = 0, err = 0;
  std::string lines;
  for (Job* job = query.getObjs(QM_QUERY_CM, nullptr, &count, &err); job != nullptr; job = query.nextObj()) {
    UiListCursor cursor = nullptr;
    for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor)) {
      std::string machines;
      UiListCursor at = nullptr;
      for (QmMachine* machine = step->getFirstMachine(at); machine != nullptr; machine = step->getNextMachine(at)) {
        if (!machines.empty()) machines += ",";
        machines += machine->name().chars();
      }
      std::string waits;
      for (int i = 0; i < step->preempt_wait_list.size(); ++i) {
        if (!waits.empty()) waits += ",";
        waits += step->preempt_wait_list[i].chars();
      }
      lines += "step " + std::string(step->id().chars()) + " state " + Step::stateName(step->state) + " dispatch " +
               std::to_string(step->dispatch_time) + " machines " + (machines.empty() ? "-" : machines) + " wait " +
               (waits.empty() ? "-" : waits) + "\nmessage " + one_line(step->message.chars()) + "\n";
      if (step->mode == Step::ORBIS) {
        const Vector<int>& shape = step->ob_partition_shape;
        auto side = [&shape](int i) { return std::to_string(shape.size() == 3 ? shape[i] : 0); };
        lines += "torus " + std::string(or_dash(step->ob_partition_id)) + " size " +
                 std::to_string(step->ob_partition_size) + " shape " + side(0) + "x" + side(1) + "x" + side(2) +
                 " connection " + std::to_string(step->ob_partition_connection) + " partition_state " +
                 enum_to_string(static_cast<ob_partition_state_t>(step->ob_partition_state)) + " job " +
                 std::to_string(step->ob_job_number) + " job_state " +
                 enum_to_string(static_cast<ob_job_state_t>(step->ob_job_state)) + "\n";
      }
    }
  }
  std::printf("err %d count %d\n%s", err, count, lines.c_str());
  query.freeObjs();
  return answered(err);
}

int schedds(const char* host) {
  Vector<string> names;
  if (request_schedd_list(host, QmConfig::this_cluster->master_stream_port(), names) == 0) return 1;
  std::printf("err 0 count %d\n", names.size());
  for (int i = 0; i < names.size(); ++i) std::printf("schedd %s\n", names[i].chars());
  return 0;
}

int orbis(int argc, char** argv) {
  int flags = 1;
  int first_name = 2;
  if (argc > 3 && std::strcmp(argv[2], "flags") == 0) {
    char* end = nullptr;
    flags = static_cast<int>(std::strtol(argv[3], &end, 0));
    if (end == argv[3] || *end != '\0') return 2;
    first_name = 4;
  }
  Vector<string> names;
  for (int i = first_name; i < argc; ++i) names.insert(string(argv[i]));
  QmQueryOrbis query;
  int answer = 0, err = 0;
  ObMachine* model = query.getMachine(flags, names, nullptr, &answer, &err);
  if (err != QM_QUERY_OK) {
    std::printf("err %d count 0\n", err);
    return 1;
  }
  std::printf("orbis %d\n", answer);
  if (model == nullptr) return 0;
  UiListCursor cursor = nullptr;
  for (ObBP* bp = model->bpList.next(cursor); bp != nullptr; bp = model->bpList.next(cursor)) {
    std::printf("bp %s %s %s %s\n", bp->id.chars(), enum_to_string(bp->state), or_dash(bp->partId),
                enum_to_string(bp->partState));
    UiListCursor at = nullptr;
    for (ObNodeCard* card = bp->nodeCards.next(at); card != nullptr; card = bp->nodeCards.next(at)) {
      std::printf("nodecard %s %s %s %s %s\n", card->id.chars(), enum_to_string(card->state),
                  enum_to_string(card->quarter), or_dash(card->partId), enum_to_string(card->partState));
    }
  }
  cursor = nullptr;
  for (ObSwitch* sw = model->switchList.next(cursor); sw != nullptr; sw = model->switchList.next(cursor)) {
    std::printf("switch %s %s %s %s settings %d\n", sw->id.chars(), enum_to_string(sw->state), sw->bpId.chars(),
                enum_to_string(sw->dimension), sw->connections.count());
  }
  cursor = nullptr;
  for (ObWire* wire = model->wireList.next(cursor); wire != nullptr; wire = model->wireList.next(cursor)) {
    std::printf("wire %s %s %s:%s %s:%s %s %s\n", wire->id.chars(), enum_to_string(wire->state),
                wire->fromComponentId.chars(), enum_to_string(wire->fromPort), wire->toComponentId.chars(),
                enum_to_string(wire->toPort), or_dash(wire->partId), enum_to_string(wire->partState));
  }
  cursor = nullptr;
  for (ObPartition* partition = model->partitionList.next(cursor); partition != nullptr;
       partition = model->partitionList.next(cursor)) {
    std::string bps;
    for (int i = 0; i < partition->bp_ids.size(); ++i) bps += (i > 0 ? "," : "") + std::string(partition->bp_ids[i].chars());
    std::printf("partition %s %s %s\n", partition->partition_id.chars(), enum_to_string(partition->state),
                bps.empty() ? "-" : bps.c_str());
  }
  std::printf("counts %d %d\n", model->totalObSteps, model->runningObSteps);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  NetSettings::set_process_kind(SENDER_COMMAND);
  ApiProcess::create(1);
  int rc = 2;
  if (argc == 2 && std::strcmp(argv[1], "machines") == 0) {
    rc = machines();
  } else if (argc == 3 && std::strcmp(argv[1], "jobs") == 0) {
    rc = jobs(argv[2]);
  } else if (argc == 2 && std::strcmp(argv[1], "steps") == 0) {
    rc = steps();
  } else if (argc == 3 && std::strcmp(argv[1], "schedds") == 0) {
    rc = schedds(argv[2]);
  } else if (argc >= 2 && std::strcmp(argv[1], "orbis") == 0) {
    rc = orbis(argc, argv);
  }
  if (rc == 2) {
    std::fprintf(stderr, "usage: qm_e2e_query machines | jobs <host> | steps | schedds <host> | orbis [flags N] [NAME...]\n");
  }
  std::fflush(stdout);
  return rc;
}
