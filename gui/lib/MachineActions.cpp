#include "MachineActions.h"

#include "FindManager.h"
#include "MainWindow.h"

void HostFindCM(Widget, XtPointer, XtPointer) { cmdFindCM(); }
void HostFindSchedd(Widget, XtPointer, XtPointer) { cmdFindSchedd(); }
void HostFindScheduler(Widget, XtPointer, XtPointer) { cmdFindScheduler(); }

void HostLineSelect(Widget, XtPointer deselect, XtPointer) {
  if (deselect != nullptr) {
    tkListDeselectAll(machine_status);
  } else {
    tkListSelectAll(machine_status);
  }
}
