// The collector transactions: the short status reports of schedds and start daemons about their
// machines.
//
// InboundColTransAction is their base: it never refuses (commandFilter 0) and, as a transaction
// starts, marks the peer machine as having reported (SCHEDD_CONTACTED) under the machine's lock.
// A collector transaction always has a peer machine (the one the authenticated header named).
//
// ScheddResetCommand (22): the schedd restarted. Unless the schedd is fenced, under queues_lock
// and the machine's lock: time stamp now, schedd state 0, connected, cmMachine::schedd_reset
// (which asks the schedd for all its jobs and reservations). ScheddShutdownCommand (24): the
// schedd goes down: time stamp now, disconnected and, when it was up, cmMachine::schedd_down.
// Neither reads anything after the header nor answers. The machine reports (19, 20, 23, 27, 120)
// are in CollectorInfoCmd.h.
#ifndef QM_CM_COLLECTORCMD_H
#define QM_CM_COLLECTORCMD_H

#include "qm/TransAction.h"

class cmMachine;

// A machine's lock for one collector transaction, traced under D_LOCKING as " LOCK: Requested
// lock for qmmachine for machine <m> in <transaction>", "... Acquired ..." and "... Released ...".
class CollectorMachineHold {
 public:
  CollectorMachineHold(cmMachine* machine, const char* transaction);
  ~CollectorMachineHold();
  CollectorMachineHold(const CollectorMachineHold&) = delete;
  CollectorMachineHold& operator=(const CollectorMachineHold&) = delete;

 private:
  cmMachine* machine_;
  const char* transaction_;
};

class InboundColTransAction : public InboundTransAction {
 public:
  InboundColTransAction(QmStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
  ~InboundColTransAction() override {}

  int commandFilter() override { return 0; }
  // The library's, then the machine's reported mark. A transaction without a peer is fatal.
  void log_trans_start() override;

 protected:
  // The peer as the central manager's machine (null when it is not one).
  cmMachine* peer_cm_machine() const;
};

class ScheddResetCommand : public InboundColTransAction {
 public:
  static constexpr int kCode = 22;
  ScheddResetCommand(QmStream& stream, Machine* peer) : InboundColTransAction(stream, peer) {}
  ~ScheddResetCommand() override {}
  void do_command() override;
};

class ScheddShutdownCommand : public InboundColTransAction {
 public:
  static constexpr int kCode = 24;
  ScheddShutdownCommand(QmStream& stream, Machine* peer) : InboundColTransAction(stream, peer) {}
  ~ScheddShutdownCommand() override {}
  void do_command() override;
};

#endif
