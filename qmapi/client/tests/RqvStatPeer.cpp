// qm_rqv_peer: a listener on the start daemon's port (STARTD_STREAM_PORT of QMILL_CONFIG) that
// answers the workload-statistics query (97) in the start daemon's place. It decodes the request
// record, appends "code <c> from <authenticated user> flags <f> steps [...]" (or "undecodable")
// to the file named by QM_RQV_PEER_RECORD, and answers:
//   - QM_RQV_PEER_ANSWER when set, else the start daemon's own answer: 3 for a request with the
//     step-list flag (4), else 1;
//   - then one more record: after 0 the statistics of QM_RQV_PEER_STATISTICS ("<cpu snapshot>
//     <cpu total> <memory snapshot> <memory high water>", zeros without it), else empty.
// It ends on SIGTERM.
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "RecordingPeer.h"
#include "qm/CmdParms.h"
#include "qm/Element.h"
#include "qm/RqvStat.h"
#include "qm/SubTypes.h"

namespace {

const char kRecord[] = "QM_RQV_PEER_RECORD";

std::string list(const Vector<string>& names) {
  std::string text = "[";
  for (int i = 0; i < names.size(); ++i) text += std::string(i > 0 ? " " : "") + "\"" + names[i].chars() + "\"";
  return text + "]";
}

class RqvStatAnswer : public InboundTransAction {
 public:
  RqvStatAnswer(QmStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}

  void do_command() override {
    stream->decode();
    Element* element = nullptr;
    std::string line = "code " + std::to_string(getCode()) + " from " + stream->userName().chars() + " ";
    auto* parms = (Element::route_decode(*stream, element) && element != nullptr && element->type() == QM_TYPE_CONTEXT)
                      ? dynamic_cast<QueryParms*>(static_cast<Context*>(element))
                      : nullptr;
    if (parms == nullptr) {
      recording_peer::append_line(kRecord, line + "undecodable\n");
      if (element != nullptr) element->deallocate();
      status = 0;
      return;
    }
    // A decoded object starts without references: the first release frees it.
    parms->get_ref(nullptr);
    int flags = parms->query_flags;
    line += "flags " + std::to_string(flags) + " steps " + list(parms->step_list);
    parms->rel_ref(nullptr);
    recording_peer::append_line(kRecord, line + "\n");

    const char* fixed = getenv("QM_RQV_PEER_ANSWER");
    int answer = fixed != nullptr ? atoi(fixed) : ((flags & 0x4) ? 3 : 1);
    stream->encode();
    if (!stream->route(answer) || !stream->endofrecord(1)) {
      status = 0;
      return;
    }
    int ok = 1;
    if (answer == 0) {
      RqvStat statistics;
      if (const char* figures = getenv("QM_RQV_PEER_STATISTICS")) {
        std::sscanf(figures, "%d %lld %d %lld", &statistics.cpu_snapshot, &statistics.cpu_total,
                    &statistics.memory_snapshot, &statistics.memory_high_water);
      }
      ok = statistics.route(*stream);
    }
    status = ok && stream->endofrecord(1) ? 1 : 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  return recording_peer::run<RqvStatAnswer>(argc, argv, "qm_rqv_peer", NetSettings::STARTD_STREAM_PORT,
                                            "qmill_startd");
}
