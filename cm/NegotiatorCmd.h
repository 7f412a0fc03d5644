// The central manager's outbound transactions to the other daemons.
//
// CMnotifyTxOut (67): the notice to the master daemon of this machine that the central manager
// runs; an empty record, no answer, sent again after a failed attempt. It runs without the
// process's control lock. Made once by cm::startThreads; the machine's master queue owns it.
#ifndef QM_CM_NEGOTIATORCMD_H
#define QM_CM_NEGOTIATORCMD_H

#include "qm/TransAction.h"

class CMnotifyTxOut : public OutboundTransAction {
 public:
  static constexpr int kCode = 67;

  CMnotifyTxOut() : OutboundTransAction(kCode, SOCKET_STREAM) {}
  ~CMnotifyTxOut() override {}

  void set_thread_control() override { Thread::loseControl(); }
  void do_command() override;
};

#endif
