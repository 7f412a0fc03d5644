// The smaller requests the start daemon answers besides job orders: the central manager's call for
// a fresh machine report (80), the purge command's removal of an ended step's files (17), the
// query tools' job query (31), performance query (82) and resource-enforcement query (97), and the
// schedd's completion order (89).
//
// Senders: 31, 80, 82 and 97 are open to every authenticated peer (they read or report, nothing
// more); 17 is taken from a daemon or a Quarrymill administrator (QMILL_ADMIN) and checked here;
// 89 is a daemon-only code (StartdCommands.cpp). A step id read from the wire (17, 89) passes
// StatusFile::isSafeStepId before any path is built from it.
//
// Every class except QueryJobInboundTransaction refuses to run once the daemon shuts down
// (InboundStartd); the job query is answered during a shutdown too, so that a tool is never left
// waiting. Each object lives for its one transaction; the QueryParms a query reads is released
// by its destructor.
#ifndef QM_STARTD_STARTDQUERIES_H
#define QM_STARTD_STARTDQUERIES_H

#include "StartdCommands.h"
#include "StepOrderCommands.h"
#include "qm/TransAction.h"

class QueryParms;

// The base of the queries that read one QueryParms record first.
class QueryParmsReader {
 public:
  QueryParmsReader() = default;
  ~QueryParmsReader();
  QueryParmsReader(const QueryParmsReader&) = delete;
  QueryParmsReader& operator=(const QueryParmsReader&) = delete;

  // Decodes the record from the stream: 1, or 0 when it could not be read as a QueryParms.
  int read(QmStream& stream);
  QueryParms* parms() const { return parms_; }

 private:
  QueryParms* parms_ = nullptr;
};

// 80: the always-reported attributes are marked changed and the next poll reports at once.
class RequestUpdateInboundTransaction : public InboundStartd {
 public:
  RequestUpdateInboundTransaction(QmStream& connection, Machine* peer) : InboundStartd(connection, peer) {}
  ~RequestUpdateInboundTransaction() override {}
  void do_command() override;
};

// 17: the status and usage files of an ended step in the terminated directory are deleted.
class RmStartdFilesInboundTransaction : public StepOrderCommand {
 public:
  RmStartdFilesInboundTransaction(QmStream& connection, Machine* peer) : StepOrderCommand(connection, peer) {}
  ~RmStartdFilesInboundTransaction() override {}
  void do_command() override;
};

// 82: with the query flag QUERY_PERF the performance data is written on the same stream;
// otherwise nothing is answered.
class DaemonInfoCommand : public InboundStartd {
 public:
  DaemonInfoCommand(QmStream& connection, Machine* peer) : InboundStartd(connection, peer) {}
  ~DaemonInfoCommand() override {}
  void do_command() override;
};

// 97: resources are not enforced on this machine: the answer 3 to the step-id flag (1 to any
// other flag) in a record of its own, then an empty record. The logged text names Linux machines
// when the cluster's RQV_ENABLED is true, this machine otherwise.
class RqvStatCommand : public InboundStartd {
 public:
  static constexpr int kNotEnforced = 3;
  static constexpr int kNotPerformed = 1;

  RqvStatCommand(QmStream& connection, Machine* peer) : InboundStartd(connection, peer) {}
  ~RqvStatCommand() override {}
  void do_command() override;
};

// 31: the jobs of the listed steps named by id (QUERY_STEPID; a step named twice goes twice),
// then the integer element 9 that ends the list for the reader. Steps by process id
// (QUERY_PROCID) are looked up through Startd::getStepFromPID, which knows none; any other flag
// selects nothing. A record that cannot be read is still answered with the ending element.
class QueryJobInboundTransaction : public InboundTransAction {
 public:
  static constexpr unsigned int kJobRouteFlag = 0x4100001F;
  static constexpr int kEndOfList = 9;

  QueryJobInboundTransaction(QmStream& connection, Machine* peer) : InboundTransAction(connection, peer) {}
  ~QueryJobInboundTransaction() override {}
  void do_command() override;
};

// 89: answer 1 for a listed step, whose starter is then told to complete it; 2 for an ended step
// whose status file lies in the terminated directory, which is rebuilt and its final status sent
// again; 0 for a step of which nothing is known here.
class CompleteJobInboundCommand : public StepOrderCommand {
 public:
  CompleteJobInboundCommand(QmStream& connection, Machine* peer) : StepOrderCommand(connection, peer) {}
  ~CompleteJobInboundCommand() override {}
  void do_command() override;
};

// 35, from the schedd: the step id, the seconds (64-bit), the hard and the soft flag; each flag
// that is not 0 prolongs that wall-clock limit of the step, and its running timer, by the
// seconds. No answer.
class ExtendWallClockLimitsInboundTransaction : public StepOrderCommand {
 public:
  ExtendWallClockLimitsInboundTransaction(QmStream& connection, Machine* peer) : StepOrderCommand(connection, peer) {}
  ~ExtendWallClockLimitsInboundTransaction() override {}
  void do_command() override;
};

#endif
