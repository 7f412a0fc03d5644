// The machines window's menu callbacks (each of the form widget, client value, call data).
//
// An entry that acts on machines takes the selection snapshot when it is chosen; a question,
// prompt or class chooser answered later acts on that snapshot, whatever the list shows by then.
#ifndef QM_GUI_MACHINEACTIONS_H
#define QM_GUI_MACHINEACTIONS_H

#include <X11/Intrinsic.h>

#include <string>
#include <vector>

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

// Actions: the views (pop-ups of qmstatus and qmctl output; a double click on a line runs
// HostDetails).
void HostDetails(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void HostAdapter(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void HostMCMs(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void HostFloatingResources(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void HostResources(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void HostStatusX(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void HostClusters(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void HostVersion(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void HostOBInfo(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void HostOBDetails(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void HostOBBasePartitions(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void HostOBPartitions(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);

// Admin: daemon control by code (the client value: 16, 17, 18, 19, 69, 70, 72, 74, 75, 76, 82,
// 85, 119), with the question of the code while the resource prompt is True.
void HostControl(Widget widget, XtPointer code, XtPointer call = nullptr);
// Drain and resume the start daemons by class (115, 116): the class chooser.
void HostControlClass(Widget widget, XtPointer code, XtPointer call = nullptr);
// The control command of the code for the machines, with the extra words (the event name of
// capture, the class list): the words that follow the host, then cmdHostControl.
void hostReallyControl(Widget widget, int code, const std::string& extra, const std::vector<std::string>& names);
void HostCapture(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void HostStartAll(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void HostStopAll(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void HostPurge(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void StartTG(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);

// Select: client value the filter (1 to 10); Show Selection.
void MachineSelect(Widget widget, XtPointer filter, XtPointer call = nullptr);
void MachineShowQueryParms(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
// Puts the filter before the last change back in force (a selection prompt's Cancel).
void HostResetSelect();
extern int oldHostSelectionParameters;
// Sort: Set Sort Parameters (the "hostsort" dialogue) and Show Sort Parameters.
void MachineSetSort(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void MachineShowSort(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);

// userMachine -> Option<N> (client value N, 1 to 10).
void UserMachineDefined(Widget widget, XtPointer number, XtPointer call = nullptr);

#endif
