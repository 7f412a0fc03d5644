// The jobs window's menu callbacks (each of the form widget, client value, call data): the
// Actions, Admin and user-defined job menus, the refresh that every action arms, and the Select
// and Sort menus with the filter prompts.
//
// An action takes the selection snapshot when its entry is chosen; a question or list box
// answered later acts on that snapshot (JobSenders.h), whatever the list shows by then.
#ifndef QM_GUI_JOBACTIONS_H
#define QM_GUI_JOBACTIONS_H

#include <X11/Intrinsic.h>

// Re-reads and redraws the job list (the Refresh entry and every refresh timer). The first call
// sets the filter and its texts up from the resources and parses them; a text that gives nothing
// to query ends that first call without listing.
void JobRefresh(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
// Arms a one-shot timer that calls JobRefresh (1,000 ms after a job action, 7,000 ms after a
// checkpoint entry); the number of such timers armed and not yet run.
void arm_job_refresh(unsigned long milliseconds);
int job_refreshes_armed();

// Actions -> Select All (client value 0) and Deselect All (1) over the job list.
void JobLineSelect(Widget widget, XtPointer deselect, XtPointer call_data);

// Actions.
void JobCancel(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void JobPriority(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
// Client value 0 hold, 1 system hold, 2 release.
void JobHold(Widget widget, XtPointer kind, XtPointer call = nullptr);
void JobModCpus(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void JobModMemory(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void JobModClass(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void JobModAccount(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void JobModObSize(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void JobModObShape(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void JobModObConnection(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void JobModObRotate(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void JobModObPartition(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
// Client values 1, 2 and 3 (continue, terminate, hold): not supported on this platform.
void JobCkpt(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void JobExStatus(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void JobDetails(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void JobExDetails(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void JobResUse(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void JobStatusOB(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
// Bind to Reservation: a list box of the reservations that are neither cancelled nor complete
// (each shown by its first 24 characters; OK sends the whole id, "qmbind -R", owner check);
// Unbind ("qmbind -r", owner check); Job Status Report (the analysis of qmq -s in the details
// pop-up).
void JobBind(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void JobUnBind(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void JobStatusReport(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);

// Admin.
// Client value 0 favour, 1 remove favour.
void JobOrderUser(Widget widget, XtPointer mode, XtPointer call = nullptr);
void JobOrderProc(Widget widget, XtPointer mode, XtPointer call = nullptr);
extern int JobOrderUserSelection;
// Client value 1 preempt, 2 resume, 3 to 6 prevent or allow preemption, 10 to 14 preempt by
// suspend, vacate, remove, system hold and user hold.
void JobModify(Widget widget, XtPointer kind, XtPointer call = nullptr);
void JobModExtWC(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void JobModQSysprio(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void JobMove(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);

// userJob -> Option<N> (client value N, 1 to 10).
void UserJobDefined(Widget widget, XtPointer number, XtPointer call = nullptr);

// Select: client value the filter (0 to 12); Show Selection.
void JobSelect(Widget widget, XtPointer filter, XtPointer call = nullptr);
void JobShowQueryParms(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
// Puts the filter before the last change back in force (a selection prompt's Cancel).
void JobResetSelect();
// Sort: Set Sort Parameters opens the job sort window; its radio boxes call JobSort (primary) and
// JobSort2 (secondary) with the kind; Show Sort Parameters.
void JobSetSort(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);
void JobSort(int kind);
void JobSort2(int kind);
void JobShowSort(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);

#endif
