// The selection-list dialogue shared by the window actions (tkCreateChoicesBox) and the two sort
// dialogues of the main window, built from field descriptors (BuildFields.h) once and popped up
// again on each use.
#ifndef QM_GUI_CHOICEDIALOGS_H
#define QM_GUI_CHOICEDIALOGS_H

#include <X11/Intrinsic.h>

#include <string>
#include <vector>

#include "BuildFields.h"

// A selection dialogue name under parent with the list label, the title and the items, showing
// count rows (at most 9). OK calls ok with client; with must_match a typed value that is not in
// the list calls no_match instead; Help shows help_id; the Apply button is shown only with
// with_apply and then calls apply with client. Returns the managed dialogue.
Widget tkCreateChoicesBox(Widget parent, const char* list_label, const char* name, const char* title, int count,
                          const std::vector<std::string>& items, XtCallbackProc ok, XtCallbackProc no_match,
                          int help_id, bool must_match, XtCallbackProc apply, bool with_apply, XtPointer client);

// The sort dialogues "jobsort" and "hostsort": the primary and secondary radio boxes side by side,
// their start-up toggles from the sort resources, each choice passed at once to the sort routine.
void tkCreate_JobSort_Window();
void tkCreate_HostSort_Window();
// The class chooser of drain (code 115) and resume (116) start daemons by class for the machines:
// the classes of the machines once each, Apply building the class list in "Text_Append", OK
// sending it, "all_classes" sending "allclasses" (hostReallyControl with the code).
void tkSelectClass(Widget widget, int code, const std::vector<std::string>& names);
// The chooser last opened (null before).
extern Widget class_chooser;

// The descriptors of the two dialogues (their widgets are set once a dialogue was built).
extern BuildField JobSortFields[];
extern BuildField HostSortFields[];

#endif
