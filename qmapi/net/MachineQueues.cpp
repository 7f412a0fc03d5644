// The queues each Machine keeps to the daemons on its host, made on first use.
#include <atomic>

#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/MachineQueue.h"
#include "qm/NetSettings.h"

namespace {

// Gives up the reference a Machine holds through rel_ref instead of deleting the queue outright.
void release(MachineQueue* queue) { queue->rel_ref(nullptr); }

// One lane count per slot, shared by all Machine objects in the process. The counts are atomic
// because setSlotLanes stores to them without taking a mutex.
std::atomic<int> slot_lanes[Machine::QUEUE_SLOTS] = {1, 1, 1, 1, 1};

// The port is read from NetSettings when the queue is built, so a later set_port affects only
// queues not made yet.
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

// The mutex spans both the null test and the store, so two threads asking for the same unused slot
// share one queue. A slot out of range gives null.
MachineQueue* Machine::machineQueue(QueueSlot slot) {
  if (slot < 0 || slot >= QUEUE_SLOTS) return nullptr;
  std::lock_guard<std::mutex> guard(queues_mutex_);
  if (queues_[slot] == nullptr) {
    // Set before the queue is stored, so a Machine that holds a queue also has the function that
    // releases it.
    release_queue = release;
    queues_[slot] = make_queue(slot, name());
    if (queues_[slot] != nullptr) queues_[slot]->setLanes(slot_lanes[slot].load());
  }
  return queues_[slot];
}

// machineQueue reads the count once, when it makes a slot's queue, so a change here does not reach
// queues already made. A slot out of range is ignored.
void Machine::setSlotLanes(QueueSlot slot, int lanes) {
  if (slot >= 0 && slot < QUEUE_SLOTS) slot_lanes[slot].store(lanes);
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

// Queues here are told apart by port and socket type, so stream and datagram traffic to one port
// use two queues. The service name serves only the log, and the fixed slots are not searched.
int Machine::queueTransaction(const char* service, int port, OutboundTransAction* transaction, int socket_type) {
  if (transaction == nullptr) return 0;
  // Any value but SOCKET_DGRAM counts as a stream. deleteQueue maps the value the same way, so
  // both look for the same queue.
  SocketType type = socket_type == SOCKET_DGRAM ? SOCKET_DGRAM : SOCKET_STREAM;
  MachineQueue* queue = nullptr;
  {
    // Search and insert happen under one hold of the lock, which keeps a port and type from
    // getting two queues. The block ends before enQueue, which runs without this lock.
    std::lock_guard<std::mutex> guard(queues_mutex_);
    for (int i = 0; i < port_queues_.size() && queue == nullptr; ++i) {
      if (port_queues_[i]->port() == port && port_queues_[i]->socketType() == type) queue = port_queues_[i];
    }
    if (queue == nullptr) {
      release_queue = release;
      if (type == SOCKET_DGRAM) {
        queue = new MachineDgramQueue(name().chars(), port);
      } else {
        queue = new MachineStreamQueue(name().chars(), port);
      }
      port_queues_.insert(queue);
      dprintfx(D_FULLDEBUG, 0, "Machine %s: queue to %s at port %d made.\n", name().chars(),
               service != nullptr ? service : "", port);
    }
  }
  return queue->enQueue(transaction, this);
}

int Machine::deleteQueue(const char* service, int port, int socket_type) {
  SocketType type = socket_type == SOCKET_DGRAM ? SOCKET_DGRAM : SOCKET_STREAM;
  MachineQueue* queue = nullptr;
  {
    std::lock_guard<std::mutex> guard(queues_mutex_);
    for (int i = 0; i < port_queues_.size(); ++i) {
      if (port_queues_[i]->port() != port || port_queues_[i]->socketType() != type) continue;
      queue = port_queues_[i];
      // The loop ends right after the removal, so no index is used on the changed vector.
      port_queues_.fast_remove(i);
      break;
    }
  }
  if (queue == nullptr) return 0;
  dprintfx(D_FULLDEBUG, 0, "Machine %s: queue to %s at port %d released.\n", name().chars(),
           service != nullptr ? service : "", port);
  // Runs after the mutex is dropped, so the work of releasing does not hold up other users of this
  // Machine's queues.
  release(queue);
  return 1;
}
