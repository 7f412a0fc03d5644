// The start daemon's gang-matrix transactions: 109 from the central manager, a buffer of matrices
// that is queued for decoding on the sending machine's local queue as 110 (ReadMatrixFromBuffer);
// 108, the request for the central manager's matrices, which the daemon defines and never sends.
// The library's 104, 105 and 106 (qm/GangMatrixCommands.h) join the daemon's table as well.
#ifndef QM_STARTD_GANGMATRIXTRANSACTIONS_H
#define QM_STARTD_GANGMATRIXTRANSACTIONS_H

#include "qm/TransAction.h"

// 109: the count, then (above 0) one buffer; no reply. Served while the daemon shuts down.
class SendGangSchedulingMatrixIn : public InboundTransAction {
 public:
  static constexpr int kCode = 109;
  SendGangSchedulingMatrixIn(QmStream& connection, Machine* peer) : InboundTransAction(connection, peer) {}
  ~SendGangSchedulingMatrixIn() override {}
  void do_command() override;
};

// 110, run on the local queue of the machine that sent the buffer: decodes the matrices and hands
// each to the daemon (Startd::newGangSchedulingMatrix). It owns the buffer; it gives up the
// control lock while it runs.
class ReadMatrixFromBuffer : public OutboundTransAction {
 public:
  static constexpr int kCode = 110;
  ReadMatrixFromBuffer(datum* buffer, int count);
  ~ReadMatrixFromBuffer() override;
  void set_thread_control() override { Thread::loseControl(); }
  void do_command() override;

 private:
  datum* buffer_;
  int count_;
};

// 108: ends the record, reads an int acknowledgement (-1 when none) and skips its record; after a
// failed attempt it is sent again while its budget, before it is counted down, is above 0.
class RequestMatrixOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int kCode = 108;
  explicit RequestMatrixOutboundTransaction(int resends = 3)
      : OutboundTransAction(kCode, SOCKET_STREAM), resends_(resends) {}
  ~RequestMatrixOutboundTransaction() override {}
  void do_command() override;
  int reInit(int rc) override;

 private:
  int resends_;
};

#endif
