// The machines window's menu callbacks (each of the form widget, client value, call data).
#ifndef QM_GUI_MACHINEACTIONS_H
#define QM_GUI_MACHINEACTIONS_H

#include <X11/Intrinsic.h>

// Actions -> Find Central Manager, Find Public Scheduler, Find Scheduler Type.
void HostFindCM(Widget widget, XtPointer client_data, XtPointer call_data);
void HostFindSchedd(Widget widget, XtPointer client_data, XtPointer call_data);
void HostFindScheduler(Widget widget, XtPointer client_data, XtPointer call_data);
// Actions -> Select All (client value 0) and Deselect All (1) over the machine list.
void HostLineSelect(Widget widget, XtPointer deselect, XtPointer call_data);

#endif
