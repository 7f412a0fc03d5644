// The field descriptor of every table-built form (the job builder's rows, its radio boxes and
// choice lists, and the sort dialogues of the main window) and the routine that turns one
// descriptor into a labelled input row.
//
// Descriptor tables are static and end with a descriptor whose name is null; a descriptor's
// widget is null until its control is created (which tells whether a window was ever built).
#ifndef QM_GUI_BUILDFIELDS_H
#define QM_GUI_BUILDFIELDS_H

#include <X11/Intrinsic.h>

// One creation argument of a control; a list ends with a null name.
struct FieldArg {
  const char* name;
  XtArgVal value;
};

struct BuildField {
  const char* name;           // the label's widget name (a row), or the control's own name
  const char* kind;           // null for a row, "choices" or "childinput"
  Widget widget;              // the control, once created
  WidgetClass* widget_class;  // text, combo box, radio box (row column), toggle gadget, push button, label
  const char* callback_list;  // the callback resource the callback is added to
  XtCallbackProc callback;
  XtPointer client_data;  // the setter (text fields, radio boxes), the entry's number (radio entries)
  const FieldArg* arguments;
  BuildField** self;    // made to point to this descriptor when its row is created (may be null)
  BuildField* children; // radio entries or choice routines (null-name ended), or null
  int help;
};

// The setters the field callbacks call.
using TextSetter = void (*)(const char* text);
using NumberSetter = void (*)(int value);

// The argument lists of the tables.
extern const FieldArg Text_Args[];
extern const FieldArg Radio_Args[];
extern const FieldArg QM_Button_Args[];

// One row in parent: a form "form" holding the label named after the descriptor and the input
// control "input". The anchor is parent for the first row of a column or row, null for the next
// ones; layout 1 stacks label-left rows, 0 puts radio boxes side by side; narrow (column layout)
// leaves the right fifth free for a choice button. Returns the input control, or null for a
// descriptor without name and, in a single-cluster configuration, for a row named "Cluster...".
Widget bldCreate_Field(Widget parent, BuildField* descriptor, Widget anchor, int layout, bool narrow);
// One control from a descriptor, named name, with the descriptor's arguments and callback;
// stored in the descriptor.
Widget add_widget(Widget parent, const char* name, BuildField* descriptor);

// Text fields: reads the text and passes it to the setter (client data).
void Build_Get_String(Widget widget, XtPointer setter, XtPointer call_data);
// Radio boxes: on a user's choice, passes the number of the entry switched on to the setter.
void Build_Get_Radio(Widget widget, XtPointer setter, XtPointer call_data);
// Radio entries: nothing (the box's entry callback receives the entry's number).
void Build_Booger(Widget widget = nullptr, XtPointer client_data = nullptr, XtPointer call_data = nullptr);

#endif
