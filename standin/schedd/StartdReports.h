// The start daemons' reports to the schedd about the steps they run, each taken only from a
// machine of the step and stored in the spool before it is answered:
//  - 63 JobStatus: id, int dispatch time, the machine's Status element, the end of the record and
//    an empty second record (read and dropped). Answer int 1 when taken; -1 only when the schedd
//    does not hold the step, that dispatch of it or the sending machine among its machines (a
//    negative answer ends the step on that machine, so it is never given for anything else). A
//    status that cannot be stored gets no answer: the start daemon sends it again. The status
//    replaces the machine's stored one and moves the step (apply_machine_status, ScheddOrders.h).
//  - 60 AcctUpdate: id, Status element (state and dispatch usage), end of record. Answer int 1,
//    the usage stored on the machine's status; -1 for a step or machine the schedd does not hold.
//  - 115 SendJobObject: id, end of record. Answer int 0 when the schedd does not hold the step for
//    that machine; else int 1 and, in the next record, the job as a job start carries it
//    (job_for_start_daemon); then the start daemon's int.
//  - 93 CkptUpdate: one checkpoint report (qm/CkptUpdateData.h), no answer; its kind and message
//    are logged and it is passed on to the central manager.
#ifndef QM_STANDIN_SCHEDD_STARTDREPORTS_H
#define QM_STANDIN_SCHEDD_STARTDREPORTS_H

#include "ScheddCommands.h"

class JobStatusInbound : public InboundSchedd {
 public:
  static constexpr int kCode = 63;
  JobStatusInbound(QmStream& connection, Machine* peer) : InboundSchedd(connection, peer) {}
  void do_command() override;
};

class AcctUpdateInbound : public InboundSchedd {
 public:
  static constexpr int kCode = 60;
  AcctUpdateInbound(QmStream& connection, Machine* peer) : InboundSchedd(connection, peer) {}
  void do_command() override;
};

class CkptUpdateInbound : public InboundSchedd {
 public:
  static constexpr int kCode = 93;
  CkptUpdateInbound(QmStream& connection, Machine* peer) : InboundSchedd(connection, peer) {}
  void do_command() override;
};

class SendJobObjectInbound : public InboundSchedd {
 public:
  static constexpr int kCode = 115;
  SendJobObjectInbound(QmStream& connection, Machine* peer) : InboundSchedd(connection, peer) {}
  void do_command() override;
};

#endif
