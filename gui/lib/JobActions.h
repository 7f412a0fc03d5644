// The jobs window's menu callbacks (each of the form widget, client value, call data).
#ifndef QM_GUI_JOBACTIONS_H
#define QM_GUI_JOBACTIONS_H

#include <X11/Intrinsic.h>

// Re-reads and redraws the job list (the Refresh entry and every refresh timer). The first call
// sets the filter and its texts up from the resources and parses them; a text that gives nothing
// to query ends that first call without listing.
void JobRefresh(Widget widget = nullptr, XtPointer client = nullptr, XtPointer call = nullptr);

// Actions -> Select All (client value 0) and Deselect All (1) over the job list.
void JobLineSelect(Widget widget, XtPointer deselect, XtPointer call_data);

#endif
