// RejectedStepMach: the record of one step that one machine rejected.
//
// The rejected-step command makes the record, puts it on the step's list of rejections
// (cmStep::rejected_machines) and on the daemon's reject queue; while it exists the scheduler does
// not use that machine for that step. When its time on the reject queue is over, the queue takes
// it off the step's list (RejectQueue::process).
//
// References: the record holds one reference on its step (taken by the constructor, released by
// the destructor); the machine is not counted. The record is a reference-counted Context that
// starts at 0: the step's list holds none, the reject queue takes one while it processes the
// record, and that final release deletes it.
#ifndef QM_CM_REJECTEDSTEPMACH_H
#define QM_CM_REJECTEDSTEPMACH_H

#include <sys/time.h>

#include "cm.h"

class cmMachine;
class cmStep;

class RejectedStepMach : public cmContext {
 public:
  RejectedStepMach(cmStep* step, cmMachine* machine);
  ~RejectedStepMach() override;

  cmStep* step;
  cmMachine* machine;
  // When the record leaves the reject queue: set by the queue (time of queueing plus its delay).
  struct timeval reject_time = {0, 0};

 private:
  RejectedStepMach(const RejectedStepMach&) = delete;
  RejectedStepMach& operator=(const RejectedStepMach&) = delete;
};

#endif
