// The requirements of one step on a machine's counters (cmMachine.h).
#include "cm/ClassRec.h"
#include "cm/cmMachine.h"
#include "cm/cmStep.h"

// Tallies, in the requirement fields of a machine's counters, what one step would add to them.
// Initialising comes first: it zeroes the fields and reloads the class record for the step, and
// the later increases and decreases charge tasks to cur_runclass_rec. The OWNS_STEP role touches
// steps_scheduled alone; an executing machine counts steps, tasks, exclusive use and class tasks.
void cmMachine::initializeRequirementsOnResources(_cm_machine_type role, cmStep* step) {
  if (role == OWNS_STEP) {
    steps_scheduled.requirement = 0;
    return;
  }
  steps_running.requirement = 0;
  tasks_running.requirement = 0;
  exclusive_use.requirement = 0;
  curRunClassRecReload(step);
  for (RunClassRec* record = runclasspath.first(); record != nullptr; record = runclasspath.next()) {
    record->count.requirement = 0;
  }
}

void cmMachine::increaseRequirementsOnResources(_cm_machine_type role, int tasks, int exclusive) {
  if (role == OWNS_STEP) {
    steps_scheduled.requirement += 1;
    return;
  }
  steps_running.requirement += 1;
  tasks_running.requirement += tasks;
  // Works as a flag: a second exclusive increase leaves it at 1.
  if (exclusive != 0 && exclusive_use.requirement < 1) exclusive_use.requirement += 1;
  if (cur_runclass_rec != nullptr) cur_runclass_rec->count.requirement += tasks;
}

void cmMachine::decreaseRequirementsOnResources(_cm_machine_type role, int tasks, int exclusive, cmStep* step) {
  if (role == OWNS_STEP) {
    steps_scheduled.requirement -= 1;
    return;
  }
  if (role != EXECUTES_STEP) return;
  steps_running.requirement -= 1;
  tasks_running.requirement -= tasks;
  if (exclusive != 0 && exclusive_use.requirement > 0) exclusive_use.requirement -= 1;
  // Tasks go back only to the record they were charged to, so the step's class must match.
  if (cur_runclass_rec != nullptr && step != nullptr && step->class_rec == cur_runclass_rec->class_rec) {
    cur_runclass_rec->count.requirement -= tasks;
  }
}
