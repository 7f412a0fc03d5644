// The active schedd list of the master of the active central manager.
//
// ScheddHostTimer asks the central manager for the active schedds (14) on each tick, through the
// process's central-manager queue, and doubles its period from 5 s up to 10 min; the master sets
// it to 5000 ms whenever it becomes the active central manager and stops it otherwise.
// GetActiveScheddsOutboundTransaction (14) carries the request and hands the known machines of
// the answer to Master::setActiveSchedds; GetScheddListInboundTransaction (15) answers a client
// with the public active schedds in rotating order (Master::getActivePublicSchedds).
//
// Threads: the tick runs on the timer's thread holding the control lock; the 14 answer on the
// central-manager queue's thread; 15 on a listener thread. The list itself is guarded by the
// master's schedd_list_lock.
#ifndef QM_MASTER_SCHEDDLIST_H
#define QM_MASTER_SCHEDDLIST_H

#include "qm/IntervalTimer.h"
#include "qm/TransAction.h"
#include "util/SimpleVector.h"

class Machine;

class ScheddHostTimer : public IntervalTimer {
 public:
  static constexpr int kFirstInterval = 5000;   // ms
  static constexpr int kLastInterval = 600000;  // ms

  ~ScheddHostTimer() override;
  int lock_needed() override { return 1; }
  // Queues a GetActiveScheddsOutboundTransaction to the central manager, then doubles the period.
  void IntervalAction() override;
  // The period after one of milliseconds: twice it, at most kLastInterval; a longer one stays.
  static int next_interval(int milliseconds);
};

class GetActiveScheddsOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int kCode = 14;

  GetActiveScheddsOutboundTransaction() : OutboundTransAction(kCode, SOCKET_STREAM) {}
  ~GetActiveScheddsOutboundTransaction() override {}

  // An empty request; the answer is one string element per active schedd and an integer element.
  void do_command() override;
  // Never sent again: the next tick asks afresh.
  int reInit(int) override { return 0; }

  // Reads the answer's names up to its integer element; every name the machine table knows is
  // appended to machines with a reference for the caller. 1, or 0 when an element could not be
  // decoded (machines then holds nothing).
  static int receive_schedds(QmStream& stream, SimpleVector<Machine*>& machines);
};

class GetScheddListInboundTransaction : public InboundTransAction {
 public:
  static constexpr int kCode = 15;

  GetScheddListInboundTransaction(QmStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
  ~GetScheddListInboundTransaction() override {}

  // One string-array element with the rotated public schedds, then the end of record.
  void do_command() override;
};

// Drops the references that receive_schedds handed out and empties the list.
void release_machines(SimpleVector<Machine*>& machines, const char* label);

#endif
