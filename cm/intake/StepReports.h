// The inbound reports about single steps.
//
// From the step's schedd: JobRemoved (8), JobStarted (9), JobCompleted (10), JobRejected (11),
// JobVacated (12), PreemptedJob (98), ResumedJob (99), StartingJob (114) and CkptUpdate (93); from
// a start daemon of the step: StepLimitCmd (90). Each names one step by its id; a report that fits
// the step's state moves it to its new state and into the queues of that state.
//
// Every schedd report is answered with the integer 1 as soon as its record is read, before the
// step is looked up (the schedd relies on it; a 90 answers 1 for a known step and 0 otherwise).
// After the answer a report is refused (one D_ALWAYS line, nothing changes) when its peer is not
// the step's schedd machine (a 90: not one of the step's machines); a JobRemoved about a step of a
// fenced schedd may come from any daemon, since the purge tool sends it for the schedd.
//
// Locks, in the daemon's order (cm/cm.h): under the backfill scheduler the reports that may
// dispatch a waiting step's start (8, 10, 11, 12, 98) take serverpath (write) first; then
// queues_lock ("Update Queues"), then (the same reports, backfill) the job start preemption
// collection's write lock, then the step's write lock; global_steppath is searched under its own lock before queues_lock is taken (JobRemoved
// searches while holding it). A 90 takes only the step's write lock, to set the soft-limit flag.
//
// Ownership: each transaction holds one reference on the step it found, released before it ends;
// the checkpoint transaction holds one on its report.
#ifndef QM_CM_STEPREPORTS_H
#define QM_CM_STEPREPORTS_H

#include "InboundScheddCmd.h"
#include "qm/CkptUpdateData.h"
#include "qm/CkptUpdateTransaction.h"
#include "qm/String.h"
#include "qm/TransAction.h"

class cmStep;

// --- The five status reports ------------------------------------------------------------------

class JobStartedCommand : public InboundScheddTransAction {
 public:
  JobStartedCommand(QmStream& stream, Machine* peer) : InboundScheddTransAction(stream, peer) {}
  ~JobStartedCommand() override {}
  void do_command() override;
};

class JobCompletedCommand : public InboundScheddTransAction {
 public:
  JobCompletedCommand(QmStream& stream, Machine* peer) : InboundScheddTransAction(stream, peer) {}
  ~JobCompletedCommand() override {}
  void do_command() override;
};

class JobRejectedCommand : public InboundScheddTransAction {
 public:
  JobRejectedCommand(QmStream& stream, Machine* peer) : InboundScheddTransAction(stream, peer) {}
  ~JobRejectedCommand() override {}
  void do_command() override;
};

class JobVacatedCommand : public InboundScheddTransAction {
 public:
  JobVacatedCommand(QmStream& stream, Machine* peer) : InboundScheddTransAction(stream, peer) {}
  ~JobVacatedCommand() override {}
  void do_command() override;
};

class JobRemovedCommand : public InboundScheddTransAction {
 public:
  JobRemovedCommand(QmStream& stream, Machine* peer) : InboundScheddTransAction(stream, peer) {}
  ~JobRemovedCommand() override {}
  void do_command() override;
};

// --- Preemption and restart -------------------------------------------------------------------

class JobPreemptedInboundTransaction : public InboundScheddTransAction {
 public:
  JobPreemptedInboundTransaction(QmStream& stream, Machine* peer) : InboundScheddTransAction(stream, peer) {}
  ~JobPreemptedInboundTransaction() override {}
  void do_command() override;
};

class JobResumedInboundTransaction : public InboundScheddTransAction {
 public:
  JobResumedInboundTransaction(QmStream& stream, Machine* peer) : InboundScheddTransAction(stream, peer) {}
  ~JobResumedInboundTransaction() override {}
  void do_command() override;
};

class JobStartingInboundTransaction : public InboundScheddTransAction {
 public:
  JobStartingInboundTransaction(QmStream& stream, Machine* peer) : InboundScheddTransAction(stream, peer) {}
  ~JobStartingInboundTransaction() override {}
  void do_command() override;
};

// --- Checkpoints --------------------------------------------------------------------------------

// The central manager's checkpoint report: a start takes the step off both wall-clock queues, so
// no limit fires while the checkpoint runs; an end moves both end times by the checkpoint's
// duration (end minus start, when above 0) and lets the scheduler file the step again. Called by
// processData with queues_lock and the step's write lock held.
class CmCkptUpdateData : public CkptUpdateData {
 public:
  CmCkptUpdateData() {}
  ~CmCkptUpdateData() override {}
  int processCkptStart(Step* step) override;
  int processCkptEnd(Step* step) override;
};

// 93 from the schedd. It notes the schedd heard from as the schedd reports do, but does not ask
// for a negotiation pass when it ends. The central manager writes no answer.
class CmCkptUpdateInboundTransaction : public CkptUpdateInboundTransaction {
 public:
  CmCkptUpdateInboundTransaction(QmStream& stream, Machine* peer) : CkptUpdateInboundTransaction(stream, peer) {}
  ~CmCkptUpdateInboundTransaction() override {}
  void log_trans_start() override;
  void do_command() override;
};

// --- Wall-clock limits -------------------------------------------------------------------------

// 90 from a start daemon: a step ran past a wall-clock limit there. Answered, then relayed back as
// a limit order (StepLimitOutboundTransaction) to the start daemon of the step's first machine.
class StepLimitInboundTransaction : public InboundTransAction {
 public:
  StepLimitInboundTransaction(QmStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
  ~StepLimitInboundTransaction() override {}
  void do_command() override;

 private:
  string step_id;
  int limit_type = 0;
  string limit_name;
};

// The step of the id from global_steppath with a reference for the caller, or null; the lookup is
// traced under D_LOCKING with the caller's name.
cmStep* find_step_for(const string& step_id, const char* caller);

#endif
