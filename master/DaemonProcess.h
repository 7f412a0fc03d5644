// DaemonProcess: one daemon the master runs on its machine, held in the master's daemon table
// (Master::daemon_table_, by Master::daemon_index). It is the library's Process that runs the
// daemon's program; Process::kill signals the daemon while it runs.
#ifndef QM_MASTER_DAEMONPROCESS_H
#define QM_MASTER_DAEMONPROCESS_H

#include "qm/Process.h"

class DaemonProcess : public Process {
 public:
  DaemonProcess() = default;
  ~DaemonProcess() override = default;
};

#endif
