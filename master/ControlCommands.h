// The master's control command (71) and the orders it forwards to the daemons of its machine.
//
// master_control::ControlCommand takes a CtlParms from the administrators' control tool, checks
// that the connection's authenticated user is an administrator (the record's user name and uid
// are only what the tool says of itself), answers 0 (accepted) or -1 (refused), then carries the
// sub-command out: shutdown, recycle, reconfiguration, or a drain, resume, flush, suspend, class
// drain or resume, or accounting capture forwarded through Master::queueToLocalDaemon. The
// library's control command object of the same name is the tools' own; the master's is kept in
// its namespace.
//
// The forwarding orders are stream transactions owned by the queue they are handed to. The three
// that carry the CtlParms (85, 86, 61) hold one reference on it until they are destroyed.
#ifndef QM_MASTER_CONTROLCOMMANDS_H
#define QM_MASTER_CONTROLCOMMANDS_H

#include "qm/ContextRef.h"
#include "qm/CtlParms.h"
#include "qm/TransAction.h"

class Master;

namespace master_control {

// The name of a control sub-code in the "Got ... command" line, or null for an unknown code
// (0, 9 and above 15).
const char* control_name(int code);

// Runs the accepted sub-command on the master: the parms' control code decides.
void carry_out(Master& master, CtlParms* parms);

class ControlCommand : public InboundTransAction {
 public:
  static constexpr int kCode = 71;
  static constexpr int kAccepted = 0;
  static constexpr int kRefused = -1;

  ControlCommand(QmStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
  ~ControlCommand() override {}

  void do_command() override;

  // Whether the connection's user may issue control commands, by the configured security
  // mechanism: the DCE or the cluster-technology administrator group when those are configured,
  // else QMILL_ADMIN against the authenticated user.
  int requester_is_administrator();
};

}  // namespace master_control

// An order with an empty record: 45 drain, 46 resume, 47 flush, 48 suspend.
class EmptyLocalOrder : public OutboundTransAction {
 public:
  explicit EmptyLocalOrder(int code) : OutboundTransAction(code, SOCKET_STREAM) {}
  ~EmptyLocalOrder() override {}
  void do_command() override;
};

class DrainCommand : public EmptyLocalOrder {
 public:
  static constexpr int kCode = 45;
  DrainCommand() : EmptyLocalOrder(kCode) {}
};

class ResumeCommand : public EmptyLocalOrder {
 public:
  static constexpr int kCode = 46;
  ResumeCommand() : EmptyLocalOrder(kCode) {}
};

class FlushCommand : public EmptyLocalOrder {
 public:
  static constexpr int kCode = 47;
  FlushCommand() : EmptyLocalOrder(kCode) {}
};

class SuspendCommand : public EmptyLocalOrder {
 public:
  static constexpr int kCode = 48;
  SuspendCommand() : EmptyLocalOrder(kCode) {}
};

// An order that carries the control parameters: the CtlParms routed, then the end of record
// (nothing more when routing fails).
class ControlParmsOrder : public OutboundTransAction {
 public:
  ControlParmsOrder(int code, CtlParms* parms);
  ~ControlParmsOrder() override {}
  void do_command() override;

 private:
  ContextRef<CtlParms> parms_;
};

class DrainClassCommand : public ControlParmsOrder {
 public:
  static constexpr int kCode = 85;
  explicit DrainClassCommand(CtlParms* parms) : ControlParmsOrder(kCode, parms) {}
};

class ResumeClassCommand : public ControlParmsOrder {
 public:
  static constexpr int kCode = 86;
  explicit ResumeClassCommand(CtlParms* parms) : ControlParmsOrder(kCode, parms) {}
};

class AcctEventCommand : public ControlParmsOrder {
 public:
  static constexpr int kCode = 61;
  explicit AcctEventCommand(CtlParms* parms) : ControlParmsOrder(kCode, parms) {}
};

#endif
