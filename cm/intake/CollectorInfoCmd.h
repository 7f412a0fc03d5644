// The collector's status reports about machines: the start daemon's machine update (20), its
// adapter list (120) and its shutdown (27); the schedd's machine record, buffered (19) and
// immediate (23).
//
// The three bulky reports (20, 19, 120) are not decoded on the connection. The inbound
// transaction reads the rest of the record into a buffer and hands it, with the report's route
// flag and the peer's protocol version, to a local transaction of the same code on the reporting
// machine's local queue, which decodes it later on that queue's thread, in arrival order, and
// applies it to the machine. 19 answers the fair-share interval to a peer above version 129; 120
// answers the scheduler settings to a peer of version 91 or later; 20 answers nothing.
//
// Every record is applied to the connection's peer machine (the one the authenticated header
// named); a record whose name item names another machine changes nothing (cmMachine's
// decode_report refuses it).
//
// Ownership: the buffer belongs to the inbound transaction until the local transaction is queued,
// then to the local transaction, which frees its bytes once they were decoded and the holder with
// itself. A local transaction holds a reference on its machine for its whole life.
//
// Control lock: the inbound 20, 19 and 120 and the local 20 and 120 run without it (the machine's
// lock and, for 120, the serverpath lock serialise them); the local 19, 23 and 27 take it.
#ifndef QM_CM_COLLECTORINFOCMD_H
#define QM_CM_COLLECTORINFOCMD_H

#include "CollectorCmd.h"
#include "qm/Stream.h"
#include "qm/Thread.h"
#include "qm/TransAction.h"

class cmMachine;

// --- Local transactions: the buffered report, decoded on the machine's local queue ------------

class CollectorLocalTransaction : public OutboundTransAction {
 public:
  // Takes the buffer over; route_flag and peer_version are those of the report's header.
  CollectorLocalTransaction(int code, cmMachine* machine, datum* buffer, unsigned int route_flag, int peer_version);
  ~CollectorLocalTransaction() override;

  // Builds a record stream over the buffer, applies it (apply) and frees the bytes.
  void do_command() override;

 protected:
  // Decodes the report from the stream into the machine: the status.
  virtual int apply(QmStream& report) = 0;

  cmMachine* machine;

 private:
  datum* buffer_;
  unsigned int report_route_flag_;
  int peer_version_;
};

class StartdInfoLocalTransaction : public CollectorLocalTransaction {
 public:
  using CollectorLocalTransaction::CollectorLocalTransaction;
  void set_thread_control() override { Thread::loseControl(); }

 protected:
  int apply(QmStream& report) override;
};

class ScheddInfoLocalTransaction : public CollectorLocalTransaction {
 public:
  using CollectorLocalTransaction::CollectorLocalTransaction;

 protected:
  int apply(QmStream& report) override;
};

// Replaces the machine's adapter list: every adapter is marked not current, then the reported ones
// are decoded into the machine; those the start daemon no longer reports keep the mark.
class SendAllAdaptersLocalTransaction : public CollectorLocalTransaction {
 public:
  using CollectorLocalTransaction::CollectorLocalTransaction;
  void set_thread_control() override { Thread::loseControl(); }

 protected:
  int apply(QmStream& report) override;
};

// --- Inbound transactions -----------------------------------------------------------------------

// The base of 20, 19 and 120: the record read into a buffer and queued on the machine's local
// queue; runs without the control lock.
class CollectorBufferedReport : public InboundColTransAction {
 public:
  CollectorBufferedReport(QmStream& stream, Machine* peer) : InboundColTransAction(stream, peer) {}
  void set_thread_control() override { Thread::loseControl(); }

 protected:
  // The rest of the record in a new holder, or null (logged with failure_format and the machine's
  // name; the status 0).
  datum* receive_buffer(const char* failure_format);
};

class StartdInfoInboundTransaction : public CollectorBufferedReport {
 public:
  static constexpr int kCode = 20;
  StartdInfoInboundTransaction(QmStream& stream, Machine* peer) : CollectorBufferedReport(stream, peer) {}
  void do_command() override;
};

class ScheddInfoInboundTransaction : public CollectorBufferedReport {
 public:
  static constexpr int kCode = 19;
  // Peers above this version are answered the fair-share interval.
  static constexpr int kLastVersionWithoutAnswer = 129;
  ScheddInfoInboundTransaction(QmStream& stream, Machine* peer) : CollectorBufferedReport(stream, peer) {}
  void do_command() override;
};

class SendAllAdaptersInboundTransaction : public CollectorBufferedReport {
 public:
  static constexpr int kCode = 120;
  // Peers from this version on are answered the scheduler settings.
  static constexpr int kFirstVersionAnswered = 91;
  SendAllAdaptersInboundTransaction(QmStream& stream, Machine* peer) : CollectorBufferedReport(stream, peer) {}
  void do_command() override;

 private:
  // 17038 and the scheduler type, 17080 and the preemption support type, 4001, the end of the
  // record; the first failure stops it with status 0.
  void answer_scheduler_settings();
};

// 23: cmMachine::scheddInfo on the connection; its result is the status.
class ScheddInfoCommand : public InboundColTransAction {
 public:
  static constexpr int kCode = 23;
  ScheddInfoCommand(QmStream& stream, Machine* peer) : InboundColTransAction(stream, peer) {}
  void do_command() override;
};

// 27: the start daemon goes down: under the machine's lock, time stamp now, the start daemon
// marked not running and "Down", and the machine's place on the server path updated.
class StartdShutdownCommand : public InboundColTransAction {
 public:
  static constexpr int kCode = 27;
  StartdShutdownCommand(QmStream& stream, Machine* peer) : InboundColTransAction(stream, peer) {}
  void do_command() override;
};

#endif
