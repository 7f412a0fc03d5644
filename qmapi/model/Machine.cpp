#include "qm/Machine.h"

#include "qm/ContextAlloc.h"
#include "qm/SubTypes.h"
#include "qm/TracedLock.h"

Machine* (*Machine::_allocFcn)() = nullptr;

namespace {

Context* make_machine() { return Machine::allocate(); }

// Registered while the process starts, so that every decode of sub_type 6 comes here.
const bool machine_maker_registered = (register_context_alloc(QM_TYPE_MACHINE, make_machine), true);

}  // namespace

Machine* Machine::allocate() {
  (void)machine_maker_registered;
  if (_allocFcn != nullptr) return _allocFcn();
  return new Machine;
}

int Machine::getLastKnownVersion() {
  TracedLock guard(protocol_lock, "protocol lock", "int Machine::getLastKnownVersion()", TracedLock::READ);
  return last_known_version_;
}

void Machine::setLastKnownVersion(int version) {
  TracedLock guard(protocol_lock, "protocol lock", "void Machine::setLastKnownVersion(int)", TracedLock::WRITE);
  last_known_version_ = version;
}
