// The schedulers of the in-process tests. TestScheduler: the default kind (0) with an empty pass and the
// base bodies of every other operation, the wall-clock queues among them. Tests that charge, file
// and finish steps install it in place of the default negotiation, so that no pass places their
// steps:
//
//   central->scheduler = new TestScheduler;   // the cm object deletes it
//
// The tests of the base's checks that answer by kind use the gang scheduler itself (cm/Gang.h).
#ifndef QM_CM_TESTS_TESTSCHEDULER_H
#define QM_CM_TESTS_TESTSCHEDULER_H

#include "Gang.h"
#include "Scheduler.h"

class TestScheduler : public Scheduler {
 public:
  TestScheduler() : Scheduler(Scheduler::HOLD_AND_DEFER) {}
  void do_dispatching() override {}
};

// A scheduler of the backfill kind (1) with an empty pass and the base bodies, for the commands'
// branches that answer by kind (the job-start preemption collection's lock).
class BackfillKindTestScheduler : public Scheduler {
 public:
  BackfillKindTestScheduler() : Scheduler(Scheduler::BACKFILL) {}
  void do_dispatching() override {}
};

#endif
