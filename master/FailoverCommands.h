// The transactions of central-manager failover between the masters (66, 68, 69, 70; the
// announcement 67 is CMNotify.h).
//
// Inbound, each a daemon-only code of the master, and each taken only from a sender machine that
// resolves to the address the connection or the datagram came from (a loopback source stands for
// the local machine), since the header's sender is only a claim:
//  - CMtimeoutCommand (66): a local daemon could not reach the central manager it names; only
//    from this machine. Master::cm_timeout.
//  - CMheartbeatCommandIn (68): only from a machine of CENTRAL_MANAGER_LIST; let through during
//    shutdown. Master::cm_heartbeat under the configuration write hold.
//  - CMrequestCommandIn (69): who is the central manager; from any machine of the cluster.
//    Master::cm_request.
//  - CMretiringCommandIn (70): an alternate stepped back; only from a machine of the list.
//    Master::cm_retiring.
// A refused one is logged and changes nothing.
//
// Outbound, each owned by the queue it is handed to:
//  - CMheartbeatCommandOut (68, empty record): by datagram to the peer's master; a datagram that
//    cannot be delivered is replaced by one heartbeat by stream to the same master, and a stream
//    heartbeat that fails is dropped.
//  - CMrequestCommandOut (69, empty record): never sent again.
//  - CMretiringCommandOut (70, empty record): the queue's default retries.
#ifndef QM_MASTER_FAILOVERCOMMANDS_H
#define QM_MASTER_FAILOVERCOMMANDS_H

#include "qm/String.h"
#include "qm/TransAction.h"

class CMtimeoutCommand : public InboundTransAction {
 public:
  static constexpr int kCode = 66;
  CMtimeoutCommand(QmStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
  ~CMtimeoutCommand() override {}
  void do_command() override;
};

class CMheartbeatCommandIn : public InboundTransAction {
 public:
  static constexpr int kCode = 68;
  CMheartbeatCommandIn(QmStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
  ~CMheartbeatCommandIn() override {}
  // Heartbeats are taken during shutdown too.
  int commandFilter() override { return 0; }
  void do_command() override;
};

class CMrequestCommandIn : public InboundTransAction {
 public:
  static constexpr int kCode = 69;
  CMrequestCommandIn(QmStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
  ~CMrequestCommandIn() override {}
  void do_command() override;
};

class CMretiringCommandIn : public InboundTransAction {
 public:
  static constexpr int kCode = 70;
  CMretiringCommandIn(QmStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
  ~CMretiringCommandIn() override {}
  void do_command() override;
};

class CMheartbeatCommandOut : public OutboundTransAction {
 public:
  static constexpr int kCode = 68;
  // peer: the receiving machine's name, for the log and for the stream heartbeat that replaces a
  // datagram that failed.
  CMheartbeatCommandOut(const string& peer, SocketType type) : OutboundTransAction(kCode, type), peer_(peer) {}
  ~CMheartbeatCommandOut() override {}
  void do_command() override;
  // A failed datagram queues one stream heartbeat to the same master; never sent again itself.
  int reInit(int rc) override;
  const string& peerName() const { return peer_; }

 private:
  string peer_;
};

class CMrequestCommandOut : public OutboundTransAction {
 public:
  static constexpr int kCode = 69;
  CMrequestCommandOut() : OutboundTransAction(kCode, SOCKET_STREAM) {}
  ~CMrequestCommandOut() override {}
  void do_command() override;
  int reInit(int) override { return 0; }
};

class CMretiringCommandOut : public OutboundTransAction {
 public:
  static constexpr int kCode = 70;
  CMretiringCommandOut() : OutboundTransAction(kCode, SOCKET_STREAM) {}
  ~CMretiringCommandOut() override {}
  void do_command() override;
};

#endif
