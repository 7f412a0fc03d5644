// Shells and custom dialogues: an application shell of the interface's class, the action area of
// a dialogue (a row of push buttons), a custom dialogue (work area over an action area) and the
// help viewer built from them.
#ifndef QM_GUI_DIALOGS_H
#define QM_GUI_DIALOGS_H

#include <X11/Intrinsic.h>

// One button of an action area: its label (also the widget name), a flag, its callback and client
// data, and a number. Only the label, the callback and the client data are read.
struct ActionAreaItem {
  const char* label;
  int flag;
  XtCallbackProc callback;
  XtPointer client_data;
  int number;
};

// An application shell of the class "Xqmill" (in both builds) with the program's icon, whose
// window-manager close calls the callback with the shell as its data.
Widget tkBuildShell(const char* name, XtCallbackProc close_callback);
// The first shell at or above the widget.
Widget tkTopShell(Widget widget);
// Pops down (tkClose) or destroys (tkDestroy) the top-level shell above the widget given as the
// client data, or above the widget itself when that is null.
void tkClose(Widget widget, XtPointer holder, XtPointer call_data = nullptr);
void tkDestroy(Widget widget, XtPointer holder, XtPointer call_data = nullptr);
// Pops up, iconifies or maps again the shell given as the client data.
void tkRaise(Widget widget, XtPointer holder, XtPointer call_data = nullptr);
void tkIconify(Widget widget, XtPointer holder, XtPointer call_data = nullptr);
void tkDeiconify(Widget widget, XtPointer holder, XtPointer call_data = nullptr);
void tkToggleSet(Widget toggle, bool state, bool notify);
// Moves b so that it is centred over a.
void center_me(Widget a, Widget b);
// Sets the form attachments of the widget in one call; a kind of -1 leaves that side alone. The
// value is the widget for XmATTACH_WIDGET and XmATTACH_OPPOSITE_WIDGET, the position for
// XmATTACH_POSITION, and unused for the other kinds.
void tkSetAttachment(Widget widget, int top_kind, XtArgVal top_value, int right_kind, XtArgVal right_value,
                     int bottom_kind, XtArgVal bottom_value, int left_kind, XtArgVal left_value);
Widget tkBuildPanedWindow(const char* name, Widget parent);
// Pops down the nearest dialogue shell above the widget.
void tkDialog_Popdown(Widget widget, XtPointer client_data, XtPointer call_data);
// The form "action_area" in parent with one push button per entry, side by side, the first the
// default button; a button without a callback pops its dialogue down. "Submit" reads
// "Submit to <cluster>" while the interface serves another cluster.
Widget tkCreate_Action_Area(Widget parent, const ActionAreaItem* entries, int count);
// With own_shell, a dialogue shell named name in parent, popped down by the window manager's
// close; in it (or in parent) the paned window "pane" holding the unmanaged form "work_area" over
// the action area. Returns the work area, which the caller fills and manages; in a shell of its
// own the pane (the work area's parent) is left for the caller to manage too, as managing it pops
// the dialogue up.
Widget tkCreate_Custom_Dialogue(Widget parent, const char* name, const ActionAreaItem* entries, int count,
                                bool own_shell);
// The same with a scrolled window "work_area" (automatic scrolling, 620 by 340 pixels) as the
// work area.
Widget tkCreate_Scrolled_Dialogue(Widget parent, const char* name, const ActionAreaItem* entries, int count,
                                  bool own_shell);

// The help text of a help id (set 35): the user's catalogue, then the C locale's, then the
// default.
const char* tkHelpText(int help_id, const char* default_text);
// Shows the help text of the id in the help viewer "help", built on first use and popped up.
void tkHelp(Widget widget, int help_id);
// The help viewer's shell and text (null before the first tkHelp).
extern Widget help_window;
extern Widget help_text;

#endif
