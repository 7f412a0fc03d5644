// The protocol reset (36): a machine name and an int, the protocol version that this process is to
// take for that machine from now on; no answer.
//
// InProtocolResetCommand is the frame's row 36 in every daemon's command table (daemon-only). A
// daemon that does more with the reset derives from it and calls its do_command first: after a
// successful read, machineName() and version() hold what the record carried.
// OutProtocolResetCommand sends the same record; the queue it is handed to owns it.
#ifndef QM_PROTOCOLRESET_H
#define QM_PROTOCOLRESET_H

#include "qm/String.h"
#include "qm/TransAction.h"

class InProtocolResetCommand : public InboundTransAction {
 public:
  static constexpr int kCode = 36;

  InProtocolResetCommand(QmStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
  ~InProtocolResetCommand() override {}

  // Reads the name and the version and sets that machine's last known protocol version; status 0
  // when the record does not hold both or the name is empty (nothing changes).
  void do_command() override;

  const string& machineName() const { return machine_name_; }
  int version() const { return version_; }

 protected:
  string machine_name_;
  int version_ = 0;
};

class OutProtocolResetCommand : public OutboundTransAction {
 public:
  static constexpr int kCode = 36;

  OutProtocolResetCommand(const string& name, int value)
      : OutboundTransAction(kCode, SOCKET_STREAM), machine_name_(name), version_(value) {}
  ~OutProtocolResetCommand() override {}

  // The name and the version, then the end of record.
  void do_command() override;

  const string& machineName() const { return machine_name_; }
  int version() const { return version_; }

 private:
  string machine_name_;
  int version_;
};

#endif
