// The schedd's orders about job steps on this machine: start (3), purge (16, the purge-schedd
// command for a failed schedd), kill (53), verify (55) and vacate (56). Each reads its request,
// acts through the starter table and the step, and answers one XDR int in a record of its own.
//
// A step id read from the wire names files and directories of the execute machine, so it is
// taken only in the form host.cluster.step (StatusFile::isSafeStepId); any other id is logged and
// ends the transaction before anything is done. Every step a transaction looks up carries one
// reference on its job for the transaction, given back on every path (StepJobRef).
//
// 3, 53, 55 and 56 are daemon-only codes (StartdCommands.cpp); 16 is taken from a daemon or from
// an administrator (QMILL_ADMIN) and is checked here.
#ifndef QM_STARTD_STEPORDERCOMMANDS_H
#define QM_STARTD_STEPORDERCOMMANDS_H

#include "StartdCommands.h"
#include "qm/String.h"

class JobStartInboundTransaction : public InboundStartd {
 public:
  JobStartInboundTransaction(QmStream& connection, Machine* peer);
  ~JobStartInboundTransaction() override {}
  void do_command() override;

 private:
  string peer_name_;
};

// The base of the orders that read a step id first; reply writes one int in a record of its
// own: 0 when it went out, 1 when the int could not be written, 2 when the record could not be
// ended (the status word takes the last result).
class StepOrderCommand : public InboundStartd {
 public:
  StepOrderCommand(QmStream& connection, Machine* peer) : InboundStartd(connection, peer) {}
  ~StepOrderCommand() override {}

 protected:
  // Reads the step id: 1, or 0 after the log line (read_failure when it could not be read, the
  // refusal line of the order's prefix when it is not a safe id); the status word is then 0.
  int read_step_id(const char* read_failure, const char* prefix);
  int reply(int value);
  // 1 when the sender is a daemon (uid 0 or the product user) or a Quarrymill administrator;
  // otherwise 0 after the refusal (a format with the sender's user name), the status word 0.
  int fromDaemonOrAdministrator(const char* refusal);

  string step_id_;
};

class PurgeJobInboundTransaction : public StepOrderCommand {
 public:
  PurgeJobInboundTransaction(QmStream& connection, Machine* peer) : StepOrderCommand(connection, peer) {}
  ~PurgeJobInboundTransaction() override {}
  void do_command() override;

 private:
  int port_ = -1;
};

class KillJobCommand : public StepOrderCommand {
 public:
  KillJobCommand(QmStream& connection, Machine* peer) : StepOrderCommand(connection, peer) {}
  ~KillJobCommand() override {}
  void do_command() override;
};

class VerifyJobCommand : public StepOrderCommand {
 public:
  VerifyJobCommand(QmStream& connection, Machine* peer) : StepOrderCommand(connection, peer) {}
  ~VerifyJobCommand() override {}
  void do_command() override;
};

class VacateJobCommand : public StepOrderCommand {
 public:
  VacateJobCommand(QmStream& connection, Machine* peer) : StepOrderCommand(connection, peer) {}
  ~VacateJobCommand() override {}
  void do_command() override;
};

// --- Preemption (95, 96) and the foreign executable (64) ---------------------------------------
// 95 and 96 preempt and resume a listed step under its write lock and answer nothing; 64 passes
// the start-executable order to the step's starter (initiate exec, 64 outbound) and answers 1,
// or -1 when the step is not here.
class JobPreemptCommand : public StepOrderCommand {
 public:
  JobPreemptCommand(QmStream& connection, Machine* peer) : StepOrderCommand(connection, peer) {}
  ~JobPreemptCommand() override {}
  void do_command() override;
};

class JobResumeCommand : public StepOrderCommand {
 public:
  JobResumeCommand(QmStream& connection, Machine* peer) : StepOrderCommand(connection, peer) {}
  ~JobResumeCommand() override {}
  void do_command() override;
};

class InitiateExecInboundCommand : public StepOrderCommand {
 public:
  InitiateExecInboundCommand(QmStream& connection, Machine* peer) : StepOrderCommand(connection, peer) {}
  ~InitiateExecInboundCommand() override {}
  void do_command() override;
};

#endif
