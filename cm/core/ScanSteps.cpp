// Collecting steps under one hold of queues_lock and acting on them under the next.
#include "ScanSteps.h"

#include "cmStep.h"
#include "qm/Except.h"

// The scanner must already be a ScanSteps* when it becomes void*, since the mix-in may lie at an
// offset inside its object.
void ScanSteps::update_list(cmStep* step, void* list, void* scanner) {
  update_step_list(step, static_cast<Vector<cmStep*>*>(list), static_cast<ScanSteps*>(scanner));
}

void ScanSteps::update_context_list(Context* element, void* list, void* scanner) {
  update_step_list(static_cast<cmStep*>(element), static_cast<Vector<cmStep*>*>(list),
                   static_cast<ScanSteps*>(scanner));
}

void ScanSteps::update_step_list(cmStep* step, Vector<cmStep*>* list, ScanSteps* scanner) {
  if (step == nullptr || list == nullptr || scanner == nullptr) {
    QM_EXCEPT("Invalid entry to update_step_list (%p %p %p).", static_cast<void*>(step), static_cast<void*>(list),
              static_cast<void*>(scanner));
  }
  if (scanner->check_step(step) == 0) return;
  step->get_ref(nullptr);
  list->insert(step);
}

void ScanSteps::process_step_list(Vector<cmStep*>* list) {
  if (list == nullptr) return;
  for (int i = 0; i < list->size(); ++i) {
    cmStep* step = (*list)[i];
    // The step may have changed since it was collected, so it is checked again before it is acted
    // on.
    if (check_step(step) != 0 && step->state != Step::TERMINATED) process_step(step);
    // Skipped steps are released too; the list keeps its pointers, so a second call would release
    // them twice.
    step->rel_ref(nullptr);
  }
}
