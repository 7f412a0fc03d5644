// The queues each Machine keeps to the daemons on its host, made on first use.
#include "qm/Machine.h"
#include "qm/MachineQueue.h"
#include "qm/NetSettings.h"

namespace {

void release(MachineQueue* queue) { queue->rel_ref(nullptr); }

MachineQueue* make_queue(Machine::QueueSlot slot, const string& host) {
  switch (slot) {
    case Machine::SCHEDD_QUEUE:
      return new MachineStreamQueue(host.chars(), NetSettings::port(NetSettings::SCHEDD_STREAM_PORT));
    case Machine::STARTD_QUEUE:
      return new MachineStreamQueue(host.chars(), NetSettings::port(NetSettings::STARTD_STREAM_PORT));
    case Machine::MASTER_STREAM_QUEUE:
      return new MachineStreamQueue(host.chars(), NetSettings::port(NetSettings::MASTER_STREAM_PORT));
    case Machine::MASTER_DGRAM_QUEUE:
      return new MachineDgramQueue(host.chars(), NetSettings::port(NetSettings::MASTER_DGRAM_PORT));
    case Machine::LOCAL_QUEUE:
      return new MachineLocalQueue();
    default:
      return nullptr;
  }
}

}  // namespace

MachineQueue* Machine::machineQueue(QueueSlot slot) {
  if (slot < 0 || slot >= QUEUE_SLOTS) return nullptr;
  std::lock_guard<std::mutex> guard(queues_mutex_);
  if (queues_[slot] == nullptr) {
    release_queue = release;
    queues_[slot] = make_queue(slot, name());
  }
  return queues_[slot];
}

int Machine::queueStreamSchedd(OutboundTransAction* transaction) {
  return machineQueue(SCHEDD_QUEUE)->enQueue(transaction, this);
}

int Machine::queueStreamStartd(OutboundTransAction* transaction) {
  return machineQueue(STARTD_QUEUE)->enQueue(transaction, this);
}

int Machine::queueStreamMaster(OutboundTransAction* transaction) {
  return machineQueue(MASTER_STREAM_QUEUE)->enQueue(transaction, this);
}

int Machine::queueDgramMaster(OutboundTransAction* transaction) {
  return machineQueue(MASTER_DGRAM_QUEUE)->enQueue(transaction, this);
}

int Machine::queueLocal(OutboundTransAction* transaction) {
  return machineQueue(LOCAL_QUEUE)->enQueue(transaction, this);
}
