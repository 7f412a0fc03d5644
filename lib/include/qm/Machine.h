// Machine: the shared object that stands for one host of the cluster (least form).
//
// This form holds what the stream facility needs: the machine's name and the last known protocol
// version of the programs on it, which context lists consult before they send a word that old
// peers do not read. The transaction layer sets the version from every header it receives; it is
// guarded by the machine's "protocol lock" (read for getLastKnownVersion, write for the setter),
// taken with the lock traces. The name is set once, before the machine is shared.
//
// Decoded and looked-up machines are made through the allocation hook for sub_type 6: a daemon
// that keeps its own subclass sets Machine::_allocFcn, and the plain Machine is made otherwise.
// A Machine is reference-counted like every Context.
#ifndef QM_MACHINE_H
#define QM_MACHINE_H

#include <mutex>

#include "qm/Context.h"
#include "qm/Semaphore.h"
#include "qm/String.h"
#include "qm/TransActionCounter.h"
#include "qm/Version.h"

class MachineNamePath;
class MachineQueue;
class OutboundTransAction;

class Machine : public Context {
 public:
  // The daemon's maker of decoded machines, or null for the plain Machine.
  static Machine* (*_allocFcn)();

  Machine() : protocol_lock(1, 0) {}
  explicit Machine(const string& name) : name_(name), protocol_lock(1, 0) {}
  ~Machine() override;

  int sub_type() override { return 6; }
  const char* type_name() const override { return "Machine"; }

  const string& name() const { return name_; }
  void set_name(const string& name) { name_ = name; }

  // The last known protocol version of the peer on this machine. Until a header says otherwise
  // the machine is taken to speak this edition's version, so that both ends of a first exchange
  // agree on the words that depend on it (a context list's fast path).
  int getLastKnownVersion();
  void setLastKnownVersion(int version);

  // Makes a machine the way decoding does: through _allocFcn when set.
  static Machine* allocate();

  // --- The machine table (qm/MachineTable.h; bodies in MachineTable.cpp) ----------------------
  // The table's lock ("MachineSync") and the table, every machine by canonical name.
  static Semaphore MachineSync;
  static MachineNamePath machineNamePath;
  // The machine of that name, made (through allocate()) and entered when there is none; the
  // caller gets a reference. Null for a null or empty name.
  static Machine* get_machine(const char* name);
  // The machine of that name with a reference for the caller, or null; takes MachineSync for
  // writing (traced "static Machine* Machine::find_machine(char*)").
  static Machine* find_machine(char* name);
  // The lookup itself, by canonical name, with a reference for the caller; the caller holds
  // MachineSync.
  static Machine* do_find_machine(const char* name);

  // The machine's transaction counts (atomic; no lock needed).
  TransActionCounter* getTransActionCounter() { return &transaction_counter; }

  // --- Outbound queues to the daemons on this machine (bodies in qmapi/net) --------------------
  // Each is made on first use and kept by the machine; the queue owns a transaction once it is
  // handed over (qm/MachineQueue.h). The local queue runs transactions in this process.
  enum QueueSlot { SCHEDD_QUEUE = 0, STARTD_QUEUE, MASTER_STREAM_QUEUE, MASTER_DGRAM_QUEUE, LOCAL_QUEUE, QUEUE_SLOTS };
  // The queue of a slot (no reference for the caller: the machine keeps it), null for a slot
  // outside the enumeration.
  MachineQueue* machineQueue(QueueSlot slot);
  int queueStreamSchedd(OutboundTransAction* transaction);
  int queueStreamStartd(OutboundTransAction* transaction);
  int queueStreamMaster(OutboundTransAction* transaction);
  int queueDgramMaster(OutboundTransAction* transaction);
  int queueLocal(OutboundTransAction* transaction);
  // How the machine lets go of its queues when it goes away; set by the queue code when it makes
  // the first queue.
  static void (*release_queue)(MachineQueue* queue);

 private:
  string name_;
  Semaphore protocol_lock;
  int last_known_version_ = QM_PROTOCOL_VERSION;
  TransActionCounter transaction_counter;
  std::mutex queues_mutex_;  // guards queues_
  MachineQueue* queues_[QUEUE_SLOTS] = {};
};

#endif
