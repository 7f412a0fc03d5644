// The File menus' "Submit a Job" window: a file selection box "submit" over "<directory>/*.cmd"
// whose OK submits the chosen file from its directory, Edit and Shell (the editCommand and
// shellCommand resources, the file name as one shell word), and in a multi-cluster configuration
// Change_Cluster, whose choice retitles the window. Event thread only.
#ifndef QM_GUI_BUILDERSUBMITWINDOW_H
#define QM_GUI_BUILDERSUBMITWINDOW_H

#include <X11/Intrinsic.h>

// The shell and its file selection box (null until the first use).
extern Widget job_submit_window, job_submit;

void BuildSubmit(Widget widget = nullptr, XtPointer client_data = nullptr, XtPointer call_data = nullptr);
void build_submit(Widget widget, XtPointer client_data, XtPointer call_data);
void build_submit_edit(Widget widget = nullptr, XtPointer client_data = nullptr, XtPointer call_data = nullptr);
void build_submit_shell(Widget widget = nullptr, XtPointer client_data = nullptr, XtPointer call_data = nullptr);
void build_submit_cluster(Widget widget = nullptr, XtPointer client_data = nullptr, XtPointer call_data = nullptr);
// Changes the process's directory to the file's directory (none for a name without one).
void build_chdir(const char* path);
// The chosen clusters become submit_cluster (null: none) and the window's title.
void bldSubmitCluster(const char* list);
// The cluster selection's OK routine of the Submit a Job window.
void cluster_select_cb(const char* list);

#endif
