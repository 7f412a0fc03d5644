// The orders about one step to its schedd (NegotiatorCmd.h): machine down (2), flags (4),
// priority (5), remove (6) and terminate (133). Each record begins with the step id.
#include "NegotiatorCmd.h"
#include "cmStep.h"
#include "qm/DebugFlags.h"
#include "qm/Element.h"
#include "qm/Stream.h"

// do_command works from the id and machine list stored here, so it neither reads the step nor
// takes its lock when the order is sent.
MachineDownCommand::MachineDownCommand(cmStep* step, Vector<string> machines)
    : OutboundStepTransAction(kCode, SOCKET_STREAM, step), step_id_(step->id()), machines_(machines) {}

void MachineDownCommand::do_command() {
  dprintfx(D_FULLDEBUG, 0, "Sent MachineDown (%d) for %s\n", kCode, step_id_.chars());
  Element* id = Element::allocate_string(step_id_);
  Element* names = Element::allocate_array(55, machines_);
  stream->encode();
  // The chain stops at the first failed write, so the record is closed only after both the id and
  // the names went out.
  int written = stream->route(id) && stream->route(names) && stream->endofrecord(1);
  // Both elements are released before the result is tested, so the failure path gives them back as
  // well.
  id->deallocate();
  names->deallocate();
  if (!written) {
    dprintfx(D_ALWAYS, 0, "Cannot send MachineDown command to schedd on %s\n", order_destination(*this));
    status = 0;
    return;
  }
  // Only a failed read of the acknowledgement clears status; the value received is logged and
  // changes nothing else here.
  int answer = -1;
  if (!read_order_answer(*stream, answer)) {
    dprintfx(D_ALWAYS, 0, "Error receiving MachineDown ack from %s\n", order_destination(*this));
    status = 0;
    return;
  }
  dprintfx(D_FULLDEBUG, 0, "Received ack=%d from MachineDown for %s\n", answer, step_id_.chars());
}

void JobFlagsCommand::do_command() {
  static const char kFn[] = "virtual void JobFlagsCommand::do_command()";
  string id = step_->id();
  dprintfx(D_FULLDEBUG, 0, "Sent JOB_FLAGS (%d) for %s\n", kCode, id.chars());
  stream->encode();
  int written = stream->route(id);
  if (written) {
    // The read lock covers the flags test and the write, and ends with this block, before
    // finish_schedd_order runs.
    StepLockGuard hold(step_, StepLockGuard::READ, kFn);
    // The mask applies to a local copy, so bits outside kSentFlags stay set on the step but are
    // not sent.
    unsigned int flags = step_->flags & kSentFlags;
    dprintfx(D_FULLDEBUG, 0, "Sending _flags value %x for %s to Schedd\n", flags, id.chars());
    written = stream->route(flags);
  }
  finish_schedd_order(written, "JOB_FLAGS", id);
}

void JobPrioCommand::do_command() {
  static const char kFn[] = "virtual void JobPrioCommand::do_command()";
  string id = step_->id();
  dprintfx(D_FULLDEBUG, 0, "Sent JOB_PRIO (%d) for %s\n", kCode, id.chars());
  stream->encode();
  int written = stream->route(id);
  if (written) {
    StepLockGuard hold(step_, StepLockGuard::READ, kFn);
    // Read at sending time under the lock, so a priority changed after the order was created goes
    // out with its new value.
    int priority = step_->user_priority;
    written = stream->route(priority);
  }
  finish_schedd_order(written, "JOB_PRIO", id);
}

void JobRemoveCommand::do_command() {
  string id = locked_step_id("virtual void JobRemoveCommand::do_command()");
  dprintfx(D_FULLDEBUG, 0, "Sent JOB_REMOVE (%d) for %s by %s\n", kCode, id.chars(), remover_.chars());
  stream->encode();
  int written = stream->route(id) && stream->route(remover_);
  finish_schedd_order(written, "JOB_REMOVE", id);
}

void JobTerminateCommand::do_command() {
  string id = locked_step_id("virtual void JobTerminateCommand::do_command()");
  dprintfx(D_FULLDEBUG, 0, "Sent %s (%d) for %s by %s\n", orderName(), kCode, id.chars(), requester_.chars());
  stream->encode();
  // A failed write skips the remaining fields, and finish_schedd_order is still called, with
  // written at 0.
  int written = stream->route(id) && stream->route(requester_) && stream->route(vacate_);
  finish_schedd_order(written, orderName(), id);
}
