// The reservation synchronisation with a schedd that came (back) up.
//
// SendAllReservationsOutboundTransaction (131): the request for all the schedd's reservations,
// queued by cmMachine::schedd_reset for a schedd of protocol version 90 or later. An empty record;
// the schedd answers one integer, whose value is not examined. The machine's schedd queue owns it
// once queued; a failed attempt is sent again (the queue's default).
#ifndef QM_CM_RESERVATIONSYNC_H
#define QM_CM_RESERVATIONSYNC_H

#include "qm/TransAction.h"

class SendAllReservationsOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int kCode = 131;
  SendAllReservationsOutboundTransaction() : OutboundTransAction(kCode, SOCKET_STREAM) {}
  ~SendAllReservationsOutboundTransaction() override {}

  void do_command() override;
};

#endif
