// The inbound checkpoint report's reading (qm/CkptUpdateTransaction.h).
#include "qm/CkptUpdateTransaction.h"

#include "qm/CkptUpdateData.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"

// Fills the caller's report in place: 0 when it was read, -1 otherwise. Only a failed read clears
// status; a null report or stream leaves it alone.
int CkptUpdateInboundTransaction::receiveData(CkptUpdateData* report) {
  if (report == nullptr || stream == nullptr) return -1;
  stream->decode();
  Element* target = report;
  if (!Element::route_decode(*stream, target) || target != report) {
    dprintfx(D_ALWAYS, 0, "CkptUpdate: cannot receive the checkpoint report.\n");
    status = 0;
    return -1;
  }
  return 0;
}
