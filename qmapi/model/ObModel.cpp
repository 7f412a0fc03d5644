#include "qm/ObModel.h"

#include "qm/TracedLock.h"

namespace {

// A list that holds one reference on each element and leaves the deleting to the last release.
template <class Object>
void hold_references(ContextList<Object>& list) {
  list.setDeleteOnClear(0);
  list.setListOption(0);
  list.setReferenceCounting(true);
}

}  // namespace

const char* const ObPartition::qm_ob_partition = "Quarrymill Partition";

ObNodeCard::~ObNodeCard() = default;

ObBP::ObBP() { hold_references(nodeCards); }
ObBP::~ObBP() { nodeCards.clearList(); }

ObPortConnection::~ObPortConnection() = default;

ObSwitch::ObSwitch() { hold_references(connections); }
ObSwitch::~ObSwitch() { connections.clearList(); }

ObWire::~ObWire() = default;

ObPartition::ObPartition() { hold_references(switches); }
ObPartition::~ObPartition() { switches.clearList(); }

ObMachine::ObMachine(const char* lock_name) : lock_name_(lock_name), machine_lock_(1, 0) {
  hold_references(bpList);
  hold_references(switchList);
  hold_references(wireList);
  hold_references(partitionList);
}

ObMachine::~ObMachine() {
  bpList.clearList();
  switchList.clearList();
  wireList.clearList();
  partitionList.clearList();
}

void ObMachine::contextLock() { TracedLock::lock_write(machine_lock_, lock_name_, "virtual void ObMachine::contextLock()"); }

void ObMachine::contextReadLock() {
  TracedLock::lock_read(machine_lock_, lock_name_, "virtual void ObMachine::contextReadLock()");
}

void ObMachine::contextUnLock() { TracedLock::unlock(machine_lock_, lock_name_, "virtual void ObMachine::contextUnLock()"); }
