// The rejected-step record (RejectedStepMach.h).
#include "cm/RejectedStepMach.h"

#include "cm/cmStep.h"

// Keeps a counted reference on the rejected step for as long as the record lives; the machine
// pointer is stored without one.
RejectedStepMach::RejectedStepMach(cmStep* rejected, cmMachine* by) : step(rejected), machine(by) {
  if (step != nullptr) step->get_ref("RejectedStepMach::RejectedStepMach");
}

RejectedStepMach::~RejectedStepMach() {
  if (step != nullptr) step->rel_ref("RejectedStepMach::~RejectedStepMach");
}
