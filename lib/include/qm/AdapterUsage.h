// QmAdapterUsage: what one task instance of a step uses of one adapter of a machine.
//
// The usage names the adapter (its name and interface address), the protocol, whether the task
// talks through user space (with a window number) or IP, whether it has the adapter to itself,
// the adapter memory (bytes) and the rCxt blocks it takes. An adapter booking fills it (the
// machine's adapter decides the window and memory); the step's node-machine usages and task
// instances hold it with a reference (it is a Context). In this edition adapters model no windows
// or memory, so a usage keeps window -1 and memory 0 unless a booking sets them. It is not routed.
//
// Guarded by the lock of the step that holds it.
#ifndef QM_ADAPTERUSAGE_H
#define QM_ADAPTERUSAGE_H

#include "qm/Context.h"
#include "qm/String.h"

class QmAdapterUsage : public Context {
 public:
  QmAdapterUsage() = default;
  // A copy of the usage's fields with a reference count of its own (the preemption marks of an
  // adapter are given copies).
  QmAdapterUsage(const QmAdapterUsage& other);
  QmAdapterUsage& operator=(const QmAdapterUsage&) = delete;
  const char* type_name() const override { return "QmAdapterUsage"; }

  const string& adapterName() const { return adapter_name; }
  const string& interfaceAddress() const { return interface_address; }

  string adapter_name;
  string interface_address;
  string protocol;
  int user_space = 0;  // 1 user space, 0 IP
  int window = -1;
  int exclusive = 0;
  long long memory = 0;
  int rcxt_blocks = 0;
  int instances = 1;
  int preempted = 0;  // its step was preempted and the adapter kept the usage (QmAdapter::setUsagePreempted)
  // What an explicit placement records (the external start command): the usage's index within
  // its task, whether it is an IP usage, the second window field (the window again), the 32-bit
  // amount that stands for memory on member switch adapters (kind 94), and the three values the
  // adapter reports about itself for its usages (QmAdapter::fillUsageIds).
  int instance_number = 0;
  int ip = 1;
  int window2 = -1;
  int amount32 = 0;
  unsigned long long network_id = 0;
  int link_count = 0;
  int op_state = 0;

  // One line for the logs: adapter, protocol, subsystem, window, memory and instance number.
  string text() const;
};

#endif
