// The machines window's menu callbacks (each of the form widget, client value, call data).
#ifndef QM_GUI_MACHINEACTIONS_H
#define QM_GUI_MACHINEACTIONS_H

#include <X11/Intrinsic.h>

// Refresh -> Refresh Machines, the refresh timers and the start-up: lists the machines again and
// redraws the list, keeping the selection and the top line. The first call shows every machine
// (filter 8).
void HostRefresh(Widget widget = nullptr, XtPointer client_data = nullptr, XtPointer call_data = nullptr);
// Actions -> Find Central Manager, Find Public Scheduler, Find Scheduler Type.
void HostFindCM(Widget widget, XtPointer client_data, XtPointer call_data);
void HostFindSchedd(Widget widget, XtPointer client_data, XtPointer call_data);
void HostFindScheduler(Widget widget, XtPointer client_data, XtPointer call_data);
// The machine sort dialogue's primary and secondary kinds: a kind equal to the last one chosen
// changes nothing; else the list is resorted by both remembered kinds (-1 keeps the kind in
// force) and redrawn, queried again first for the primary kind 16 (no sort).
void HostSort(int kind);
void HostSort2(int kind);
// Actions -> Select All (client value 0) and Deselect All (1) over the machine list.
void HostLineSelect(Widget widget, XtPointer deselect, XtPointer call_data);

#endif
