// The job builder's main window: the tables of its rows, radio boxes, sub-window buttons, action
// area and menu bar; opening it; showing the current step in its controls; its Clear, Defaults,
// Save, Submit and Close; the commit of its rows into the current step; and the fixed choice
// lists of its combo boxes with their selection routines.
//
// Everything runs on the interface's event thread. The sub-windows (BuilderSubWindows.h) are built
// by their buttons' routines while the button column is built; a button without a window (the
// network) stays insensitive.
#ifndef QM_GUI_BUILDERWINDOW_H
#define QM_GUI_BUILDERWINDOW_H

#include <X11/Intrinsic.h>

#include <string>

#include "BuildFields.h"

extern BuildField Basic_Job_Information[];
extern BuildField RadioButtons[];
extern BuildField RadioButtonsB[];
// The form of the sub-window buttons.
extern Widget fr3;
// The name of the last file saved (the next Save's default); null before.
extern char* keep_fileid;

// Self pointers of the basic rows and radio rows (null until the row exists).
extern BuildField *BuildExecutable, *BuildArguments, *BuildStdin, *BuildStdout, *BuildStderr, *BuildClusterInput,
    *BuildClusterOutput, *BuildWorkdir, *BuildNotifyUser, *BuildStartDate, *BuildStartTime, *BuildPriority,
    *BuildImageSize, *BuildClass, *BuildHold, *BuildAccountNo, *BuildEnv, *BuildCopyEnv, *BuildShell, *BuildGroup,
    *BuildStepName, *BuildNodeUsage, *BuildDepend, *BuildLargePage, *BuildBulkXfer, *BuildRset, *BuildComment;
extern BuildField *BuildJobType, *BuildNotification, *BuildRestart, *BuildSameNodes, *BuildCheckpoint,
    *BuildRestartCkpt;

// The File menus' "Build a Job": builds the builder on the first call, then sets the job type
// given as the client data and raises the window.
void BuildJob(Widget widget, XtPointer job_type, XtPointer call_data);
void Build_JobType(int n);
void build_buttons(Widget form, BuildField* buttons, int count);
void Set_Fields();
void set_toggles();
void Builder_Clear();
void set_default_toggles();
// Commits the rows that exist into the current step; the number of failed network statements.
int press_enter();

void Build_Dialogue_Clear(Widget widget = nullptr, XtPointer client_data = nullptr, XtPointer call_data = nullptr);
void Build_Dialogue_Defaults(Widget widget = nullptr, XtPointer client_data = nullptr,
                             XtPointer call_data = nullptr);
void Build_Dialogue_Save(Widget widget = nullptr, XtPointer client_data = nullptr, XtPointer call_data = nullptr);
void Build_Dialogue_Submit(Widget widget = nullptr, XtPointer client_data = nullptr, XtPointer call_data = nullptr);
void BuilderCloseAll(Widget widget = nullptr, XtPointer client_data = nullptr, XtPointer call_data = nullptr);
// The Save prompt's handler: asks before overwriting an existing file, else writes at once.
void check_for_file(char* path, int);

// Combo box fillers and selection routines.
void Build_Hold_Choices(Widget combo, XtPointer, XtPointer);
void Build_CopyEnv_Choices(Widget combo, XtPointer, XtPointer);
void Build_Group_Choices(Widget combo, XtPointer, XtPointer);
void Build_NodeUsage_Choices(Widget combo, XtPointer, XtPointer);
void Build_LargePage_Choices(Widget combo, XtPointer, XtPointer);
void Build_BulkXfer_Choices(Widget combo, XtPointer, XtPointer);
void Build_Rset_Choices(Widget combo, XtPointer, XtPointer);
void hold_selected_cb(Widget combo, XtPointer, XtPointer call_data);
void copyenv_selected_cb(Widget combo, XtPointer, XtPointer call_data);
void group_selected_cb(Widget combo, XtPointer, XtPointer call_data);
void nodeusetype_selected_cb(Widget combo, XtPointer, XtPointer call_data);
void largepage_selected_cb(Widget combo, XtPointer, XtPointer call_data);
void bulkxfer_selected_cb(Widget combo, XtPointer, XtPointer call_data);
void rset_selected_cb(Widget combo, XtPointer, XtPointer call_data);

// The text a combo box shows ("" for none).
std::string builder_combo_text(Widget combo);
// Shows the item with that text (the blank item for null or empty); an editable box without such
// an item shows the text itself.
void builder_combo_show(Widget combo, const char* text);

#endif
