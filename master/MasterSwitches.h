// The master's switches to its local daemons and the small inbound transactions of its command
// table that belong with them.
//
// BinaryControlCommand (111 logs, 112 saving logs, 113 job accounting, 145 reservation
// accounting) carries one integer element, 1 on or 0 off, and reads the daemon's int answer; the
// queue sends it up to three times more after a failed attempt. Master::enableLogs and its kin
// (MasterSwitches.cpp) queue one to each daemon concerned through Master::queueToLocalDaemon.
//
// Inbound, each run by its CommandDriver<T> on a listener thread:
//   36  MasterProtocolResetCommand          the library's reset of a machine's protocol version,
//                                           then the same record to the local daemons
//   51  RequestSchedTypeInboundTransaction  the cluster's scheduler and preemption support types;
//                                           runs without the control lock
//   121 DisableSavelogCommandIn             a daemon could not save its logs: one mail to the
//                                           administrators until the next reconfiguration
// 36 and 121 are daemon-only codes of the master; 51 is open to every authenticated peer.
#ifndef QM_MASTER_MASTERSWITCHES_H
#define QM_MASTER_MASTERSWITCHES_H

#include "qm/ProtocolReset.h"
#include "qm/TransAction.h"

class BinaryControlCommand : public OutboundTransAction {
 public:
  static constexpr int kLogsCode = 111;
  static constexpr int kSavelogsCode = 112;
  static constexpr int kAccountingCode = 113;
  static constexpr int kReservationAccountingCode = 145;
  static constexpr int kRetries = 3;
  // A switch kept for a daemon that was not running goes as the daemon starts, and is tried
  // while it comes up (the queue waits 1, 2, 4 ... 60 s between attempts: about four minutes).
  static constexpr int kRetriesForAStartingDaemon = 9;

  // value 1 switches on; any other value off.
  BinaryControlCommand(int code, int value, int retries = kRetries)
      : OutboundTransAction(code, SOCKET_STREAM), value_(value == 1 ? 1 : 0), retries_(retries) {}
  ~BinaryControlCommand() override {}

  // The switch as one integer element and the end of record; then, in any case, the daemon's int
  // answer. The status is whether the answer was read.
  void do_command() override;
  // Sent again while retries are left.
  int reInit(int rc) override;

  int value() const { return value_; }

 private:
  int value_;
  int retries_;
};

class MasterProtocolResetCommand : public InProtocolResetCommand {
 public:
  MasterProtocolResetCommand(QmStream& stream, Machine* peer) : InProtocolResetCommand(stream, peer) {}
  ~MasterProtocolResetCommand() override {}

  void do_command() override;
};

class RequestSchedTypeInboundTransaction : public InboundTransAction {
 public:
  static constexpr int kCode = 51;
  // The scheduler type a peer of kOldProtocol or lower reads for backfill without full preemption.
  static constexpr int kOldProtocol = 89;
  static constexpr int kOldBackfillWithoutPreemption = 101;

  RequestSchedTypeInboundTransaction(QmStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
  ~RequestSchedTypeInboundTransaction() override {}

  void set_thread_control() override { Thread::loseControl(); }
  // 17038 and the scheduler type, 17080 and the preemption support type, 4001, end of record.
  void do_command() override;

  // The scheduler type as a peer of that protocol version reads it.
  static int scheduler_type_for(int peer_version, int scheduler_type, int preemption_support);
};

class DisableSavelogCommandIn : public InboundTransAction {
 public:
  static constexpr int kCode = 121;

  DisableSavelogCommandIn(QmStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
  ~DisableSavelogCommandIn() override {}

  void do_command() override;
};

// Reads "low,high": low is the number at the start, high the number after the last comma (low
// again without a comma). 1 when there was a comma, else 0.
int parse_range(char* text, int& low, int& high);

#endif
