// The reservation synchronisation with a schedd (ReservationSync.h).
#include "cm/ReservationSync.h"

#include "cm/NegotiatorCmd.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/Stream.h"

namespace {

// Asks a schedd for its reservations with an empty record and waits for one integer in reply; the
// reservations themselves are not read here.
const char kRequestFn[] = "virtual void SendAllReservationsOutboundTransaction::do_command()";

}  // namespace

void SendAllReservationsOutboundTransaction::do_command() {
  const char* schedd = order_destination(*this);
  dprintfx(D_RESERVATION, 0, "RES:%s: Requesting reservations from schedd on %s.\n", kRequestFn, schedd);
  stream->encode();
  if (!stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, 0, "RES:%s: Failed to send transaction to %s\n", kRequestFn, schedd);
    status = 0;
    return;
  }
  int answer = -1;
  // Only a failed read counts as an error. On success status is not written and keeps the value it
  // had before the call.
  if (!read_order_answer(*stream, answer)) {
    dprintfx(D_ALWAYS, 0, "RES:%s: Failed to receive acknowledgement from %s\n", kRequestFn, schedd);
    status = 0;
  }
}
