// API_scheduler: the scheduler of the external-scheduler type (SCHEDULER_TYPE = API).
//
// An outside program places the steps through the start command and watches their limits, so
// the central manager's own pass, its class domains, its change records and the wall-clock queues
// have nothing to do: scheduler_init, do_dispatching, inform_changes and manage_wallclockqueue are
// empty. Made once by cm::init_params and owned by the cm object; no lock of its own.
#ifndef QM_CM_API_SCHEDULER_H
#define QM_CM_API_SCHEDULER_H

#include "Scheduler.h"

class API_scheduler : public Scheduler {
 public:
  API_scheduler() : Scheduler(Scheduler::API) {}
  ~API_scheduler() override = default;

  void scheduler_init() override {}
  void do_dispatching() override {}
  void inform_changes(cmMachine*) override {}
  void manage_wallclockqueue(cmStep*) override {}
};

#endif
