// The purge tool's transactions, all over stream connections:
//  - to the central manager: 32 QueryMachOutboundTx (every machine), 31 QueryJobOutboundTx (the
//    jobs of the target schedd), 8 JobStatusOutboundTransaction (a purged step is removed);
//  - to a start daemon: 16 PurgeJobOutboundTransaction (the step id and the tool's reply port),
//    17 RmStartdFilesOutboundTransaction (the step's files may go);
//  - from a start daemon, at the reply port: 63 StatusUpdateInboundTransaction.
// Each queued transaction belongs to its queue, which destroys it when it is done or dropped; the
// queries and 17 release their countdowns in their destructors, whatever happened.
#ifndef QM_PURGE_SCHEDD_PURGECOMMANDS_H
#define QM_PURGE_SCHEDD_PURGECOMMANDS_H

#include "PurgeStep.h"
#include "qm/CmdParms.h"
#include "qm/TransAction.h"
#include "util/UiList.h"

class PurgeCountdown;

// 32 and 31: the query parameters; the answer is one element per object up to an ending integer
// element, each object inserted at the head of the target list (the list ends up in the reverse
// order of the answer). Resent up to 5 times, then dropped; the countdown is released once.
class QueryMachOutboundTx : public OutboundTransAction {
 public:
  QueryMachOutboundTx(UiList<QmMachine>* machines, PurgeCountdown* countdown);
  ~QueryMachOutboundTx() override;
  void do_command() override;
  int reInit(int rc) override;

 protected:
  QueryMachOutboundTx(int code, PurgeCountdown* countdown);
  // Inserts a decoded element at the head of the target list: 1, or 0 for the wrong kind.
  virtual int take(Element* element);
  QueryParms* parms;
  UiList<QmMachine>* machines_ = nullptr;
  PurgeCountdown* countdown;
  int tries = 0;
  int limit = 5;
  int answered_ = 0;
};

class QueryJobOutboundTx : public QueryMachOutboundTx {
 public:
  QueryJobOutboundTx(UiList<Job>* jobs, const string& target, PurgeCountdown* countdown);
  ~QueryJobOutboundTx() override;

 protected:
  int take(Element* element) override;

 private:
  UiList<Job>* jobs_;
};

// 16: step id and reply port; the answer says whether the start daemon knows the step.
class PurgeJobOutboundTransaction : public OutboundTransAction {
 public:
  PurgeJobOutboundTransaction(const string& step_id, int reply_port, const string& machine);
  ~PurgeJobOutboundTransaction() override {}
  void do_command() override;
  int reInit(int rc) override;

 private:
  string step_id_;
  int reply_port_;
  string machine_;
  int tries = 0;
  int limit = 3;
};

// 17: the step id, no answer; resent up to 3 times, then dropped.
class RmStartdFilesOutboundTransaction : public OutboundTransAction {
 public:
  RmStartdFilesOutboundTransaction(const string& step_id, PurgeCountdown* countdown, const string& machine);
  ~RmStartdFilesOutboundTransaction() override;
  void do_command() override;
  int reInit(int rc) override;

 private:
  string step_id_;
  PurgeCountdown* countdown_;
  string machine_;
  int tries = 0;
  int limit = 3;
};

// 8: step id and dispatch time; the step countdown is released once the record is written (once
// per step, whatever the resends).
class JobStatusOutboundTransaction : public OutboundTransAction {
 public:
  explicit JobStatusOutboundTransaction(const string& step_id);
  ~JobStatusOutboundTransaction() override {}
  void do_command() override;

 private:
  string step_id_;
  int dispatch_time_ = 0;
  int released_ = 0;
};

// 63: step id, dispatch time, the step's Status on the sending machine; answered 1 when the step
// and machine are known and the machine has not ended the step, else -1.
class StatusUpdateInboundTransaction : public InboundTransAction {
 public:
  StatusUpdateInboundTransaction(QmStream& connection, Machine* peer) : InboundTransAction(connection, peer) {}
  ~StatusUpdateInboundTransaction() override;
  void do_command() override;

 private:
  string step_id_;
  PurgeStep* step_ = nullptr;
  Status* machine_status_ = nullptr;
  Element* element_ = nullptr;
  int dispatch_time_ = 0;
};

#endif
