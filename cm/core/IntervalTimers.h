// The central manager's periodic timers: Rebalance (SYSPRIO of the waiting steps), MonitorMachines
// (the machine monitor), ShowThreadCount (the connection and transaction counters) and
// CleanObPartitions (the torus partitions' garbage collector).
//
// The daemon object owns one of each (cm::rebalance_timer, machine_monitor_timer,
// thread_count_timer); they are made stopped and armed by the start-up and every reading of the
// configuration (an interval of 0 stops one). Each action runs on its timer's own thread, without
// the control lock (lock_needed 0) and holding a read hold of the configuration.
//
// Locks: Rebalance collects under the step scans' own locks and requeues under queues_lock, each
// step under its read lock while chosen and its write lock while moved; MonitorMachines takes what
// cm::monitor_machines takes; ShowThreadCount holds only the machine table's read lock.
#ifndef QM_CM_INTERVALTIMERS_H
#define QM_CM_INTERVALTIMERS_H

#include "ScanSteps.h"
#include "qm/IntervalTimer.h"

class cmStep;

// Logs the sums of every machine's transaction counters under D_ACCOUNT.
class ShowThreadCount : public IntervalTimer {
 public:
  void IntervalAction() override;
};

class MonitorMachines : public IntervalTimer {
 public:
  int lock_needed() override { return 0; }
  // cm::monitor_machines with the interval in whole seconds.
  void IntervalAction() override;
};

// Recomputes the SYSPRIO of the waiting steps and requeues those whose SYSPRIO changed.
class Rebalance : public ScanSteps, public IntervalTimer {
 public:
  // The action reads selecting: the timer stops before the member goes.
  ~Rebalance() override;
  // While selecting: a waiting step whose SYSPRIO would change; afterwards any waiting step.
  int check_step(cmStep* step) override;
  // Requeues the step in the order of its new SYSPRIO (nothing when it did not change).
  void process_step(cmStep* step) override;
  int lock_needed() override { return 0; }
  void IntervalAction() override;

  // 1 while the steps of a pass are being collected.
  int selecting = 0;
};

// Runs the partition table's garbage collector when the torus machine is supported and active
// and the table exists (cm/cmObPartitionManager.cpp); armed with 600000 ms when the central
// manager makes its torus objects.
class CleanObPartitions : public IntervalTimer {
 public:
  void IntervalAction() override;
};

#endif
