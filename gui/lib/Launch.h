// The multi-cluster launch dialogue: one check box per remote cluster; Start runs an interface
// for each checked cluster, placed down and to the right of this one.
#ifndef QM_GUI_LAUNCH_H
#define QM_GUI_LAUNCH_H

#include <X11/Intrinsic.h>

// The dialogue "launch" over parent, centred on the main window and popped up with an exclusive
// grab. Returns its shell.
Widget tkLaunchDialog(Widget parent);
// Start: "<program> -X <cluster> <launch words> -geometry WxH+X+Y &" through tkSystem for every
// checked cluster, then closes the dialogue.
void cluster_launch_cb(Widget widget, XtPointer client_data = nullptr, XtPointer call_data = nullptr);
// The toggles by index of config_info.clusters (null before the dialogue is built).
extern Widget* launch_ckbox;

#endif
