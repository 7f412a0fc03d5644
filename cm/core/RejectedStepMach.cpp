// The rejected-step record (RejectedStepMach.h).
#include "RejectedStepMach.h"

#include "cmStep.h"

// The destructor releases whatever step points to at that time, so step must keep the value given
// here.
RejectedStepMach::RejectedStepMach(cmStep* rejected, cmMachine* by) : step(rejected), machine(by) {
  if (step != nullptr) step->get_ref("RejectedStepMach::RejectedStepMach");
}

RejectedStepMach::~RejectedStepMach() {
  if (step != nullptr) step->rel_ref("RejectedStepMach::~RejectedStepMach");
}
