// The start daemon's orders to a step's starter, each an outbound transaction on the step's Unix
// stream queue (StartdStep::unixStreamQueue) for the daemon's own machine: the job of a step
// handed to a prestarted starter (128), an exceeded limit (78), the job back from a starter
// after a restart of the daemon (88), a liveness check (75), a start of a foreign executable
// (64), a completion order (89), preemption and its undoing (95, 96).
//
// Ownership: once queued a transaction is the queue's. The six that carry a step derive from
// StartdOutboundTransaction and hold a reference on the step's job until they are destroyed; 95
// and 96 hold nothing but their resend budget. 88 and 75 point to a wait lock of their caller,
// made held (Semaphore(0, 0)), which their destructor releases: the caller waits on it, and when
// it resumes the outcome (the new step listed, the step back for reconstruction, the status
// processed, a recovery starter started) is in place.
//
// Resends after a failed attempt (reInit): 128 and 78 up to 3 times, none once the daemon shuts
// down; 88, 75, 64 and 89 never (each hands the step on instead); 95 and 96 up to 3 times, also
// during a shutdown.
//
// Locks: 128 holds the step's write lock for its whole exchange, 88 only around the detaching of
// the old step's files; 75 takes the daemon's shutdown lock and then the step's status lock, one
// after the other, never both.
#ifndef QM_STARTD_STARTERORDERS_H
#define QM_STARTD_STARTERORDERS_H

#include "StartdOutbound.h"
#include "qm/Limit.h"
#include "qm/TransAction.h"

class Job;
class Semaphore;

// 128: the step's job for a prestarted starter; the starter's int acknowledgement sets
// SF_JOB_SENT.
class JobStepOutboundTransaction : public StartdOutboundTransaction {
 public:
  explicit JobStepOutboundTransaction(StartdStep* step);
  ~JobStepOutboundTransaction() override {}
  void do_command() override;
  int reInit(int rc) override;

  int resendCount = 0;
  int resendLimit = 3;
};

// 78: a limit the step's processes exceeded. type: 0 task CPU hard, 1 task CPU soft, 2
// wall-clock hard, 3 wall-clock soft, 4 checkpoint time hard, 5 checkpoint time soft. The limit's
// kind word and values are copied from the step's limit. No reply.
class JobLimitOutboundTransaction : public StartdOutboundTransaction {
 public:
  JobLimitOutboundTransaction(StartdStep* step, const QmLimit& limit, int type);
  ~JobLimitOutboundTransaction() override;
  void do_command() override;
  int reInit(int rc) override;

  QmLimit* limit;  // owned; one reference
  int limitType;
  int resendCount = 0;
  int resendLimit = 3;
};

// 88: asks the starter of a step rebuilt after a restart for its job and process id; the job's
// first step takes the old step's place in the starter table (insertStep). Never resent: a
// failed fetch puts the step among the steps to reconstruct (insertReconStep).
class SendJobOutboundTransaction : public StartdOutboundTransaction {
 public:
  SendJobOutboundTransaction(StartdStep* step, Semaphore* wait);
  ~SendJobOutboundTransaction() override;
  void do_command() override;
  int reInit(int rc) override;

  Job* received = nullptr;  // one reference while held
  Semaphore* waitLock;      // the caller's; released by the destructor
};

// 75: whether the step's starter is alive. An answer counts the step for the shutdown and
// forwards its status; no answer processes the status of a terminated step, or recovers the
// starter unless its recovery is under way.
class PingOutboundTransaction : public StartdOutboundTransaction {
 public:
  PingOutboundTransaction(StartdStep* step, Semaphore* wait);
  ~PingOutboundTransaction() override;
  void do_command() override;
  int reInit(int rc) override;

  Semaphore* waitLock;  // the caller's; released by the destructor
};

// 64: start the foreign executable. Not delivered: the step is vacated.
class InitiateExecOutboundTransaction : public StartdOutboundTransaction {
 public:
  explicit InitiateExecOutboundTransaction(StartdStep* step);
  ~InitiateExecOutboundTransaction() override {}
  void do_command() override;
  int reInit(int rc) override;
};

// 89: complete the job. Not delivered: the step is terminated.
class CompleteJobOutboundTransaction : public StartdOutboundTransaction {
 public:
  explicit CompleteJobOutboundTransaction(StartdStep* step);
  ~CompleteJobOutboundTransaction() override {}
  void do_command() override;
  int reInit(int rc) override;
};

// 95 and 96: the code is the order (stop, continue the job's processes). At most 4 attempts.
class PreemptionOrderTransaction : public OutboundTransAction {
 public:
  explicit PreemptionOrderTransaction(int code) : OutboundTransAction(code, SOCKET_STREAM) { setRouteType(5); }
  ~PreemptionOrderTransaction() override {}
  void do_command() override;
  int reInit(int rc) override;

  int resendBudget = 3;
};

class PreemptOutboundTransaction : public PreemptionOrderTransaction {
 public:
  PreemptOutboundTransaction() : PreemptionOrderTransaction(95) {}
};

class UnpreemptOutboundTransaction : public PreemptionOrderTransaction {
 public:
  UnpreemptOutboundTransaction() : PreemptionOrderTransaction(96) {}
};

#endif
