// The start daemon's reports of a step to the step's schedd.
//
// SendStatusOutboundTransaction (63) carries a copy of the step's Status on this machine, taken
// when it is made (a resend carries the same status): the step id, the dispatch time, the Status,
// then an empty record, and reads back an acknowledgement (0 or more: taken; negative: the
// receiver does not know the step, which ends the step's life here: the files of an ended step
// are deleted, an active step is terminated on a thread of its own). AcctUpdateCommand (60)
// carries the state code and a copy of the dispatch usage. SendJobObjectOutboundTransaction (115)
// asks the schedd for the job of a step rebuilt after a restart and enters the step it receives
// into the starter table; the fetching thread waits on its lock until the transaction goes.
//
// Destination (StartdStep::queueToSchedd): the step's own stream queue to the schedd machine's
// SCHEDD_STREAM_PORT (a step's reports in order, different steps' side by side), or the purge
// requester's reply port (queueTransaction "Qmill_schedd").
// Resending (the queue's back-off, min(2^(n-1), 60) s): 63 toward a schedd for as long as its
// step is listed or its status file holds an ended status, toward a purge requester at most three
// times; 60 only for an ended step and never while shutting down; 115 never (the step goes back
// to the rebuild).
//
// All three are written by the start daemon (kind 4) for a schedd (kind 2). The queue owns each
// once it is queued; 63 and 60 own their status copies.
#ifndef QM_STARTD_SCHEDDREPORTS_H
#define QM_STARTD_SCHEDDREPORTS_H

#include "StartdOutbound.h"
#include "qm/Semaphore.h"
#include "qm/Status.h"
#include "qm/String.h"
#include "qm/TransAction.h"

class Job;

// The route kind of a schedd.
constexpr int kRouteSchedd = 2;

class SendStatusOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int kCode = 63;
  static constexpr int kPurgeResendLimit = 3;

  explicit SendStatusOutboundTransaction(StartdStep* step);
  ~SendStatusOutboundTransaction() override;
  void do_command() override;
  int reInit(int rc) override;

  const string& stepId() const { return step_id_; }
  // The copy, or null when the step had no status for this machine.
  const Status* statusCopy() const { return status_copy_; }
  int acknowledgement() const { return acknowledgement_; }
  int dispatchTime() const { return dispatch_time_; }
  int purgePort() const { return purge_port_; }

  // The reports of ended steps made and not yet sent or given up (their objects still live): the
  // shutdown waits for them before the process ends.
  static int finalReportsInFlight();

 private:
  // The name of the queue's machine (the schedd's or the purge requester's).
  const char* destination() const;

  int final_ = 0;  // made for an ended step: counted in finalReportsInFlight

  string step_id_;
  Status* status_copy_ = nullptr;
  int acknowledgement_ = 0;
  int dispatch_time_ = 0;
  int resend_count_ = 0;
  int resend_limit_ = kPurgeResendLimit;
  int purge_port_ = -1;
  string destination_;
};

class AcctUpdateCommand : public OutboundTransAction {
 public:
  static constexpr int kCode = 60;

  explicit AcctUpdateCommand(StartdStep* step);
  ~AcctUpdateCommand() override;
  void do_command() override;
  int reInit(int rc) override;

  const Status* statusCopy() const { return status_copy_; }

 private:
  string step_id_;
  Status* status_copy_ = nullptr;
};

class SendJobObjectOutboundTransaction : public StartdOutboundTransaction {
 public:
  static constexpr int kCode = 115;

  // wait: the fetching thread's lock, created held; released when the transaction goes.
  SendJobObjectOutboundTransaction(StartdStep* step, const string& step_id, Semaphore* wait);
  ~SendJobObjectOutboundTransaction() override;
  void do_command() override;
  // The exchange failed: the step goes back to the rebuild (insertReconStep); never resent.
  int reInit(int rc) override;

 private:
  string step_id_;
  Job* job_ = nullptr;
  Semaphore* wait_;
};

#endif
