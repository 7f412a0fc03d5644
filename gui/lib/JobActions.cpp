#include "JobActions.h"

#include "MainWindow.h"

void JobLineSelect(Widget, XtPointer deselect, XtPointer) {
  if (deselect != nullptr) {
    tkListDeselectAll(job_status);
  } else {
    tkListSelectAll(job_status);
  }
}
