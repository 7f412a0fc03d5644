// The reports a schedd sends about its jobs and steps, and job arrival (JobNew 7, JobUpdate 13).
//
// InboundScheddTransAction is the base of every such report (7, 13, 8-12, 98, 99, 114): as the
// transaction starts it notes that the peer's schedd is alive (cmMachine::schedd_up, unless the
// schedd is fenced), and as the object goes it asks the negotiation thread for a pass when a
// report asked for one (cm::tapNegotiatorThread). The peer machine is the one the authenticated
// header named; the frame always gives one.
//
// JobNew and JobUpdate are served alike: the job list is read (cm::receive_steps), then, under
// queues_lock and when the peer's schedd is marked up, taken into the daemon
// (cm::process_received_steps); the schedd gets the integer 1 once the whole list was read, also
// when its jobs were dropped because it is marked down. A list that cannot be read to its end is
// not answered and leaves nothing behind.
//
// The objects own nothing of their own; the command driver makes and releases them.
#ifndef QM_CM_INBOUNDSCHEDDCMD_H
#define QM_CM_INBOUNDSCHEDDCMD_H

#include "qm/TransAction.h"

class cmMachine;

class InboundScheddTransAction : public InboundTransAction {
 public:
  InboundScheddTransAction(QmStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
  // Taps the negotiation thread.
  ~InboundScheddTransAction() override;

  // The library's, then the schedd is noted as heard from (not when fenced). A transaction
  // without a peer machine is fatal.
  void log_trans_start() override;

 protected:
  // Reads the job list, takes it in or drops it, answers 1; sets the status.
  void receive_steps();
  // The peer as the central manager's machine (null when it is not one).
  cmMachine* peer_cm_machine() const;
};

class JobNewCommand : public InboundScheddTransAction {
 public:
  static constexpr int kCode = 7;
  JobNewCommand(QmStream& stream, Machine* peer) : InboundScheddTransAction(stream, peer) {}
  ~JobNewCommand() override {}
  void do_command() override;
};

class JobUpdateCommand : public InboundScheddTransAction {
 public:
  static constexpr int kCode = 13;
  JobUpdateCommand(QmStream& stream, Machine* peer) : InboundScheddTransAction(stream, peer) {}
  ~JobUpdateCommand() override {}
  void do_command() override;
};

#endif
