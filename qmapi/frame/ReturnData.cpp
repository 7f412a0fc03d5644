// The return data of a relayed request (QmNetProcess::sendCmdReturnData, qm/NetProcess.h): one
// QmReturnCmdParms to a schedd of this cluster, which relays it towards the requester.
#include "qm/Cluster.h"
#include "qm/ClusterRelay.h"
#include "qm/CmdParms.h"
#include "qm/Config.h"
#include "qm/ContextRef.h"
#include "qm/Log.h"
#include "qm/MCluster.h"
#include "qm/Machine.h"
#include "qm/MachineQueue.h"
#include "qm/NetProcess.h"
#include "qm/Stream.h"
#include "qm/TransAction.h"

namespace {

const char kLabel[] = "CmdReturnData";

// The record, then one int back (any value: the schedd took it).
class CmdReturnDataOutbound : public OutboundTransAction {
 public:
  static constexpr int kMaxAttempts = 5;

  explicit CmdReturnDataOutbound(QmReturnCmdParms* parms)
      : OutboundTransAction(kCmdReturnDataCode, SOCKET_STREAM), parms_(parms, kLabel) {}

  void do_command() override {
    stream->encode();
    Element* const record = parms_.get();
    if (!stream->route(record) || !stream->endofrecord(1)) {
      status = 0;
      return;
    }
    int answer = -1;
    stream->decode();
    status = stream->skiprecord() && stream->route(answer) ? 1 : 0;
  }

  int reInit(int) override {
    if (++attempts_ <= kMaxAttempts) return 1;
    MachineQueue* queue = getQueue();
    dprintfx(D_ALWAYS, 0,
             "CmdReturnData: the result %d of request %d for cluster %s (key %d) could not be sent to %s; it is "
             "dropped: %s",
             parms_->result, parms_->code, parms_->remote_return.cluster.chars(), parms_->remote_return.key,
             queue != nullptr ? queue->host().chars() : "?", parms_->text.chars());
    return 0;
  }

 private:
  ContextRef<QmReturnCmdParms> parms_;
  int attempts_ = 0;
};

}  // namespace

int QmNetProcess::queueCmdReturnData(const string& host, QmReturnCmdParms* parms) {
  if (parms == nullptr || host.length() == 0) return 0;
  Machine* schedd = Machine::get_machine(host.chars());
  if (schedd == nullptr) return 0;
  int queued = schedd->queueStreamSchedd(new CmdReturnDataOutbound(parms));
  schedd->rel_ref("static Machine* Machine::get_machine(const char*)");
  return queued;
}

void QmNetProcess::sendCmdReturnData(RemoteCmdParms* address, ReturnCmdType return_type, DataType data_type, int code,
                                     int rc, const string& text) {
  if (address == nullptr) return;
  ContextRef<QmReturnCmdParms> parms(new QmReturnCmdParms(0), kLabel);
  parms->remote_return = *address;
  parms->return_type = return_type;
  parms->data_type = data_type;
  parms->code = code;
  parms->result = rc;
  parms->text = text;
  string outbound;
  QmCluster* cluster = QmConfig::this_cluster;
  if (QmMCluster* multicluster = cluster != nullptr ? cluster->getMCluster() : nullptr) {
    if (multicluster->usage().outbound_schedds.size() > 0) outbound = multicluster->usage().outbound_schedds[0];
    multicluster->rel_ref(kLabel);
  }
  if (outbound.length() == 0 || !queueCmdReturnData(outbound, parms.get())) {
    dprintfx(D_ALWAYS, 0,
             "CmdReturnData: no outbound schedd takes the result %d of request %d for cluster %s; it is dropped: %s",
             rc, code, address->cluster.chars(), text.chars());
  }
}
