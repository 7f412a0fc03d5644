// The messages that a step's starter and the user-side processes of a step send on the daemon's
// Unix stream socket: the job for a starter (88), step status (63), master task started (116),
// user tasks ended (117), failed adapter windows (92), a prestarted starter idle again (129), and
// the hand-over of a user-side process's connection to the step's starter (76, 130).
//
// Senders. The socket is open to every local process, so each message is judged by the kernel's
// credentials of the connection (the stream's identity: uid and pid). 63, 88, 116 and 117 are
// taken only from uid 0 in the process that is the step's starter (starterPid, compared under the
// step's lock: a recovery starter is entered under that lock before it can ask); 92 only from the
// starter of a listed step; 129 only when the process id in the body is the sender's; 76 and 130
// only from the step owner's uid or uid 0. A refused message is logged and answered as for a step
// that is not here.
//
// Locks: 63 takes the step's statusLock, then its write lock, and gives the write lock up while
// the status is acted on (StarterTable::receive_status); 88 holds the write lock while it writes
// the job to the starter and reads the starter's answer. Every step looked up carries one
// reference on its job for the transaction, given back on every path (StepJobRef).
//
// 63 and 117 are served while the daemon shuts down; the others are refused then.
#ifndef QM_STARTD_STARTERMESSAGES_H
#define QM_STARTD_STARTERMESSAGES_H

#include "StartdCommands.h"
#include "qm/String.h"

class StartdStep;

// The largest status buffer a starter may send (63); a longer one closes the connection.
constexpr long long kMaxStatusBufferBytes = 16LL * 1024 * 1024;

// 1 when the connection's sender is uid 0 in the process that is the step's starter; the caller
// holds the step's lock. Otherwise 0, with the refusal logged under the prefix.
int sender_is_steps_starter(QmStream& stream, StartdStep* step, const char* prefix);

class SendJobStepInboundTransaction : public InboundStartd {
 public:
  SendJobStepInboundTransaction(QmStream& connection, Machine* peer) : InboundStartd(connection, peer) {}
  ~SendJobStepInboundTransaction() override {}
  void do_command() override;
};

class StatusUpdateInboundTransaction : public InboundUserCmd {
 public:
  StatusUpdateInboundTransaction(QmStream& connection, Machine* peer) : InboundUserCmd(connection, peer) {}
  ~StatusUpdateInboundTransaction() override {}
  // Served while the daemon shuts down.
  int commandFilter() override { return 0; }
  void do_command() override;

 private:
  // Decodes the buffer into the step, under its statusLock and write lock, and acts on the new
  // status; the step was found and its sender checked.
  void take_status(StartdStep* step, datum& buffer, const char* signature);
};

class MasterTaskStartedInboundTransaction : public InboundStartd {
 public:
  MasterTaskStartedInboundTransaction(QmStream& connection, Machine* peer) : InboundStartd(connection, peer) {}
  ~MasterTaskStartedInboundTransaction() override {}
  void do_command() override;
};

class UserTasksTerminatedInboundTransaction : public InboundStartd {
 public:
  UserTasksTerminatedInboundTransaction(QmStream& connection, Machine* peer) : InboundStartd(connection, peer) {}
  ~UserTasksTerminatedInboundTransaction() override {}
  // Served while the daemon shuts down.
  int commandFilter() override { return 0; }
  void do_command() override;
};

class SwitchTableFailureInboundTransaction : public InboundStartd {
 public:
  SwitchTableFailureInboundTransaction(QmStream& connection, Machine* peer) : InboundStartd(connection, peer) {}
  ~SwitchTableFailureInboundTransaction() override {}
  void do_command() override;
};

class AvailableStarterInboundTransaction : public InboundStartd {
 public:
  AvailableStarterInboundTransaction(QmStream& connection, Machine* peer) : InboundStartd(connection, peer) {}
  ~AvailableStarterInboundTransaction() override {}
  void do_command() override;
};

// 76 and 130 differ only in their code, their log line and 76's reply of its own.
class OpenSocketHandOver : public InboundUserCmd {
 public:
  OpenSocketHandOver(QmStream& connection, Machine* peer, int code) : InboundUserCmd(connection, peer), code_(code) {}
  ~OpenSocketHandOver() override {}
  void do_command() override;

 private:
  int code_;
};

class PassOpenSocketCommand : public OpenSocketHandOver {
 public:
  PassOpenSocketCommand(QmStream& connection, Machine* peer) : OpenSocketHandOver(connection, peer, 76) {}
  ~PassOpenSocketCommand() override {}
};

class SpawnParallelTaskManagerInboundTransaction : public OpenSocketHandOver {
 public:
  SpawnParallelTaskManagerInboundTransaction(QmStream& connection, Machine* peer)
      : OpenSocketHandOver(connection, peer, 130) {}
  ~SpawnParallelTaskManagerInboundTransaction() override {}
};

#endif
