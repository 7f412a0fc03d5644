// ScanSteps: a mix-in for anything that acts on a selection of steps.
//
// The selection is collected from the daemon's step trees by a scan that holds queues_lock
// (update_list, update_context_list, update_step_list: each collected step gets one reference),
// then acted on by process_step_list under queues_lock again, which releases those references.
// A caller that collects processes every listed step exactly once. No data, no lock of its own;
// never deleted through its own type.
#ifndef QM_CM_SCANSTEPS_H
#define QM_CM_SCANSTEPS_H

#include "util/SimpleVector.h"

class Context;
class cmStep;

class ScanSteps {
 public:
  // Nonzero when the scanner wants the step (every step by default).
  virtual int check_step(cmStep*) { return 1; }
  // Acts on one collected step (nothing by default).
  virtual void process_step(cmStep*) {}

  // Scan callbacks: forward to update_step_list.
  static void update_list(cmStep* step, void* list, void* scanner);
  static void update_context_list(Context* element, void* list, void* scanner);
  // Appends the step, with a reference, when the scanner wants it. A null argument is fatal.
  static void update_step_list(cmStep* step, Vector<cmStep*>* list, ScanSteps* scanner);
  // Processes each wanted step not yet terminated and releases every listed step once.
  void process_step_list(Vector<cmStep*>* list);

 protected:
  ScanSteps() = default;
  ~ScanSteps() = default;
};

#endif
