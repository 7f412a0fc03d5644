// The central manager's outbound transactions (NegotiatorCmd.h).
#include "cm/NegotiatorCmd.h"

#include "qm/Stream.h"

void CMnotifyTxOut::do_command() {
  stream->encode();
  status = stream->endofrecord(1) ? 1 : 0;
}
