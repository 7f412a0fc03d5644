// HoldandDefer: the scheduler of the default scheduler type (SCHEDULER_TYPE QM_DEFAULT, unset, or
// any number but those of the gang, backfill and external types).
//
// Each negotiation pass runs the central manager's own matching of idle steps to machines
// (cm::do_negotiations, cm/NegotiationPass.cpp). The policy is in the name: a run class that found
// nothing to run on a machine is held (not looked at again there until the class changes), and one
// whose steps were refused for a passing reason is deferred (scanned in full again after the rescan
// interval); the bookkeeping lives in the run-class records and the steps, not here.
//
// Made once by cm::init_params and owned by the cm object; no state and no lock of its own. The
// other operations are the base's.
#ifndef QM_CM_HOLDANDDEFER_H
#define QM_CM_HOLDANDDEFER_H

#include "Scheduler.h"

class HoldandDefer : public Scheduler {
 public:
  HoldandDefer() : Scheduler(Scheduler::HOLD_AND_DEFER) {}
  ~HoldandDefer() override = default;

  void scheduler_init() override {}
  // One default negotiation pass of the daemon object.
  void do_dispatching() override;
  void inform_changes(cmMachine*) override {}
};

#endif
