// The start daemon's reports to the central manager and its master.
//
// SendContextOutboundTransaction (20) carries the execute machine's marked attributes (the
// change-bit encode of StartdMachine); SendAllAdaptersOutboundTransaction (120) carries the machine
// with its adapter list and reads back the cluster's scheduler and preemption support types, which
// must equal the daemon's own (a mismatch shuts the daemon down). Both take a snapshot of the
// machine into a buffer when they are made, under the machine's read lock; a resend sends the same
// snapshot. StartdShutdownOutboundTransaction (27) has an empty body and releases the shutdown's
// shutdown_sync lock once it was sent or given up. The 66 to the local master is the
// frame's (qm/CmTimeout.h). The end of a connection (0) is the
// library's EOTCmd.
//
// Resending: 20 is tried at most four times (its budget of three resends), 27 never again, 120
// and 66 until they get through (the queue's back-off, min(2^(n-1), 60) s, the order kept); once
// the daemon shuts down, neither 20 nor 120 is sent again, so the shutdown report behind them
// gets its turn at once even when the central manager has gone. 120
// gives up the control lock while it runs; 20, 27 and 66 run under it.
//
// Ownership: the queue owns each transaction once it is queued; 20 and 120 own their buffers.
#ifndef QM_STARTD_CENTRALMANAGERREPORTS_H
#define QM_STARTD_CENTRALMANAGERREPORTS_H

#include <memory>

#include "qm/Cluster.h"
#include "qm/Semaphore.h"
#include "qm/Stream.h"
#include "qm/String.h"
#include "qm/TransAction.h"

// The route-flag kinds the start daemon writes with.
constexpr int kRouteStartd = 4;
constexpr int kRouteCentralManager = 3;

// The name of a preemption support type: "NONE", "FULL", "NO_ADAPTER", or the number.
string preempt_support_name(int type);

// The machine buffer of 20 and 120: the daemon's machine routed under the transaction's route
// flag into memory, under the machine's read lock.
class MachineSnapshot {
 public:
  MachineSnapshot() = default;
  ~MachineSnapshot();
  MachineSnapshot(const MachineSnapshot&) = delete;
  MachineSnapshot& operator=(const MachineSnapshot&) = delete;

  // 1 when the machine was routed into the buffer; mark_changed marks the base set first.
  int take(unsigned int route_flag, int mark_changed, const char* signature);
  datum* buffer() { return &buffer_; }

 private:
  datum buffer_{nullptr, 0};
};

class SendContextOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int kCode = 20;
  static constexpr int kResends = 3;

  SendContextOutboundTransaction();
  ~SendContextOutboundTransaction() override {}
  void do_command() override;
  // Nonzero while resends are left (each answer uses one); 0 once the daemon shuts down.
  int reInit(int rc) override;
  int resendsLeft() const { return resends_; }

 private:
  MachineSnapshot snapshot_;
  int resends_ = kResends;
};

class SendAllAdaptersOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int kCode = 120;
  static constexpr int kSchedulerTypeCode = 17038;
  static constexpr int kPreemptSupportCode = 17080;
  static constexpr int kEndCode = 4001;

  SendAllAdaptersOutboundTransaction();
  ~SendAllAdaptersOutboundTransaction() override {}
  void set_thread_control() override { Thread::loseControl(); }
  void do_command() override;
  // 1 (resend) unless the daemon shuts down.
  int reInit(int rc) override;

  // The comparisons after a reply: each received type that is present against the local one
  // (the preemption type only under the backfill scheduler); 1 when either differed (the caller
  // starts the shutdown), 0 otherwise. Logs each comparison.
  static int compare_types(const int* scheduler_type, const int* preempt_support, Sched_Type local_scheduler,
                           int local_preempt);

 private:
  // Reads the reply's (code, element) pairs up to 4001: 1, or 0 after a failed read (logged).
  int read_reply(int& have_scheduler, int& scheduler, int& have_preempt, int& preempt);

  MachineSnapshot snapshot_;
};

class StartdShutdownOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int kCode = 27;

  // shutdown_sync: the caller's lock, held exclusive, which the transaction releases once.
  explicit StartdShutdownOutboundTransaction(Semaphore* shutdown_sync);
  ~StartdShutdownOutboundTransaction() override;
  void do_command() override;
  // Releases the lock and answers 0: never resent.
  int reInit(int rc) override;

 private:
  void release_sync();

  Semaphore* shutdown_sync_;
};


#endif
