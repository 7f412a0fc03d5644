// The job builder's commands over the whole job and its steps (menus Tools and Edit): Restore, Set
// Job Name, View, the step number, Start a New Job, the script window, and Add, Add First,
// Delete, Next, Previous, Go to Step and Last. Event thread only.
#ifndef QM_GUI_BUILDERSTEPS_H
#define QM_GUI_BUILDERSTEPS_H

#include <X11/Intrinsic.h>

#include <string>

// The script shell and its text (null until the first "Append Script").
extern Widget script_window, script_text;
// The temporary file of the last View (removed again before View returns).
extern std::string last_view_file;

void Build_Dialogue_Restore(Widget widget = nullptr, XtPointer client_data = nullptr, XtPointer call_data = nullptr);
// The Restore prompt's handler: empties the job, then reads the file (an error dialogue and an
// empty job when it cannot be read).
void read_input_file(const char* path);
void BuildName(Widget widget = nullptr, XtPointer client_data = nullptr, XtPointer call_data = nullptr);
void BuildView(Widget widget = nullptr, XtPointer client_data = nullptr, XtPointer call_data = nullptr);
void BuildNum(Widget widget = nullptr, XtPointer client_data = nullptr, XtPointer call_data = nullptr);
void BuildNewJob(Widget widget = nullptr, XtPointer client_data = nullptr, XtPointer call_data = nullptr);
void new_job();
void BuildScript(Widget widget = nullptr, XtPointer client_data = nullptr, XtPointer call_data = nullptr);
void Build_Get_Script(Widget widget = nullptr, XtPointer client_data = nullptr, XtPointer call_data = nullptr);
void Build_Save_Script(Widget widget = nullptr, XtPointer client_data = nullptr, XtPointer call_data = nullptr);
// Get's handler: the file's lines replace the script text (not stored until Ok).
void read_file(const char* path);
void BuildAdd(Widget widget = nullptr, XtPointer client_data = nullptr, XtPointer call_data = nullptr);
void BuildAddFirst(Widget widget = nullptr, XtPointer client_data = nullptr, XtPointer call_data = nullptr);
void BuildDelete(Widget widget = nullptr, XtPointer client_data = nullptr, XtPointer call_data = nullptr);
void really_delete();
void BuildNext(Widget widget = nullptr, XtPointer client_data = nullptr, XtPointer call_data = nullptr);
void BuildPrevious(Widget widget = nullptr, XtPointer client_data = nullptr, XtPointer call_data = nullptr);
void BuildGet(Widget widget = nullptr, XtPointer client_data = nullptr, XtPointer call_data = nullptr);
void check_step_num(const char* text);
void really_get(int n);
void BuildLast(Widget widget = nullptr, XtPointer client_data = nullptr, XtPointer call_data = nullptr);

#endif
