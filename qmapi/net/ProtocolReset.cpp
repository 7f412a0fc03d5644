// The protocol reset, inbound and outbound (qm/ProtocolReset.h).
#include "qm/ProtocolReset.h"

#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Stream.h"

void InProtocolResetCommand::do_command() {
  stream->decode();
  // An empty machine name is refused like a failed read, before any lookup or change of version.
  if (!stream->route(machine_name_) || !stream->route(version_) || machine_name_.length() == 0) {
    status = 0;
    return;
  }
  Machine* machine = Machine::get_machine(machine_name_.chars());
  if (machine == nullptr) {
    status = 0;
    return;
  }
  machine->setLastKnownVersion(version_);
  dprintfx(D_FULLDEBUG, 0, "InProtocolResetCommand: the last known protocol version of %s is now %d.\n",
           machine->name().chars(), version_);
  // The reference goes back only after the last use of the machine, which is the log line above.
  machine->rel_ref("InProtocolResetCommand");
}

void OutProtocolResetCommand::do_command() {
  stream->encode();
  string name = machine_name_;
  int version = version_;
  // Status is 1 only if both fields and the end of the record went out.
  status = stream->route(name) && stream->route(version) && stream->endofrecord(1) ? 1 : 0;
}
