// API_scheduler: the scheduler of the external-scheduler type (SCHEDULER_TYPE = API).
//
// An outside program places the steps through the start command, so the central manager's own
// pass, its class domains and its change records have nothing to do: scheduler_init,
// do_dispatching and inform_changes are empty. Made once by cm::init_params and owned by the cm
// object; no lock of its own.
#ifndef QM_CM_API_SCHEDULER_H
#define QM_CM_API_SCHEDULER_H

#include "cm/Scheduler.h"

class API_scheduler : public Scheduler {
 public:
  API_scheduler() : Scheduler(Scheduler::API) {}
  ~API_scheduler() override = default;

  void scheduler_init() override {}
  void do_dispatching() override {}
  void inform_changes(cmMachine*) override {}
};

#endif
