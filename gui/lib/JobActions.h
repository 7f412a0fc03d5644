// The jobs window's menu callbacks (each of the form widget, client value, call data).
#ifndef QM_GUI_JOBACTIONS_H
#define QM_GUI_JOBACTIONS_H

#include <X11/Intrinsic.h>

// Actions -> Select All (client value 0) and Deselect All (1) over the job list.
void JobLineSelect(Widget widget, XtPointer deselect, XtPointer call_data);

#endif
