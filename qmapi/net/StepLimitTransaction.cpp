// The wall-clock limit transaction (qm/StepLimitTransaction.h).
#include "qm/StepLimitTransaction.h"

#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/MachineQueue.h"
#include "qm/Stream.h"

void StepLimitOutboundTransaction::do_command() {
  const char* limit_name = limit_type_ == kHardWallClock ? "Hard Wall Clock" : "Soft Wall Clock";
  // Without a queue the name is an empty string, because the log calls below print it with %s.
  const char* machine = queue != nullptr ? queue->host().chars() : "";
  dprintfx(D_DAEMON, 0, "Sent STEP_LIMIT (%d) for %s limit for step %s to %s\n", kCode, limit_name, step_id_.chars(),
           machine);
  stream->encode();
  if (!stream->route(step_id_) || !stream->route(limit_type_) || !stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, 0, "Cannot send STEP_LIMIT data to %s\n", machine);
    status = 0;
    return;
  }
  int answer = -1;
  // The same connection now turns round for the ack: skiprecord moves on to the reply's record
  // before the integer is read. A failure in either direction leaves status 0.
  stream->decode();
  if (!stream->skiprecord() || !stream->route(answer)) {
    dprintfx(D_ALWAYS, 0, "Error receiving STEP_LIMIT ack from %s\n", machine);
    status = 0;
    return;
  }
  status = 1;
}
