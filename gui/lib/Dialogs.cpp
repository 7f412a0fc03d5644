/*
 * Builds the interface's shells, custom dialogues and help viewer from Motif widgets, with small
 * callbacks to show, hide and destroy them. A custom dialogue is a paned window holding a work
 * area over an action area; build_dialogue assembles it and a callable supplies the kind of work
 * area. The caller fills and manages the returned work area, and for a dialogue with its own shell
 * must then manage the pane, which pops it up. The help viewer uses the same pieces inside an
 * application shell, kept in help_window and help_text and reused by later tkHelp calls.
 */
#include "Dialogs.h"

#include <X11/Shell.h>
#include <Xm/DialogS.h>
#include <Xm/Form.h>
#include <Xm/PanedW.h>
#include <Xm/PushB.h>
#include <Xm/ScrolledW.h>
#include <Xm/Text.h>
#include <Xm/ToggleB.h>

#include <cstring>
#include <string>

#include "Bridge.h"
#include "GuiState.h"
#include "MainWindow.h"
#include "Menus.h"

Widget help_window = nullptr;
Widget help_text = nullptr;

namespace {

// Doubles as a marker: tkHelpText passes it as the default and compares the result with it to
// learn that the first lookup failed.
const char kCatalogueMissing[] = "The message catalog is not available.";
const char kHelpMissing[] = "The help panel is not available.";

// The shell to hide comes as client data, because the widget given to a window manager close
// callback need not be relied on.
void popdown_shell(Widget, XtPointer shell, XtPointer) { XtPopdown(static_cast<Widget>(shell)); }

void close_help(Widget, XtPointer, XtPointer) {
  if (help_window != nullptr) XtPopdown(help_window);
}

// The first line of the text without its leading blanks and tabs.
std::string first_line(const char* text) {
  // Used for the help title: "  Sorting jobs\nChoose a key" gives "Sorting jobs". Text without a
  // newline is returned whole, apart from its leading blanks.
  const char* start = text;
  while (*start == ' ' || *start == '\t') start++;
  const char* end = strchr(start, '\n');
  return end != nullptr ? std::string(start, end) : std::string(start);
}

}  // namespace

// Creates a separate top-level shell on the display of toplevel, not a child of it, so a walk up
// through XtParent ends at this shell.
Widget tkBuildShell(const char* name, XtCallbackProc close_callback) {
  Widget shell = XtVaAppCreateShell(name, "Xqmill", applicationShellWidgetClass, XtDisplay(toplevel), XmNiconPixmap,
                                    icon_pixmap, nullptr);
  tkSetCloseCallback(shell, close_callback, shell);
  return shell;
}

// The test comes before the step upwards, so a shell is its own answer. Null is returned for a
// null widget or when no shell is found.
Widget tkTopShell(Widget widget) {
  while (widget != nullptr && !XtIsShell(widget)) widget = XtParent(widget);
  return widget;
}

namespace {
// Client data, when given, takes precedence over the widget that triggered the callback. It may be
// any widget inside the window, since the callers climb to the shell themselves.
Widget held_or(Widget widget, XtPointer holder) { return holder != nullptr ? static_cast<Widget>(holder) : widget; }
}  // namespace

void tkClose(Widget widget, XtPointer holder, XtPointer) {
  Widget shell = tkTopShell(held_or(widget, holder));
  if (shell != nullptr) XtPopdown(shell);
}

void tkDestroy(Widget widget, XtPointer holder, XtPointer) {
  Widget shell = tkTopShell(held_or(widget, holder));
  // Destroys all widgets below the shell too, so pointers kept to them must not be used
  // afterwards.
  if (shell != nullptr) XtDestroyWidget(shell);
}

void tkRaise(Widget, XtPointer holder, XtPointer) {
  // Unlike tkClose, this does not climb to a shell: the client data must be the shell itself.
  if (holder != nullptr) XtPopup(static_cast<Widget>(holder), XtGrabNone);
}

void tkIconify(Widget, XtPointer holder, XtPointer) {
  Widget shell = static_cast<Widget>(holder);
  // A shell has no window before it is realized, so there would be nothing to iconify.
  if (shell != nullptr && XtIsRealized(shell)) {
    XIconifyWindow(XtDisplay(shell), XtWindow(shell), XScreenNumberOfScreen(XtScreen(shell)));
  }
}

void tkDeiconify(Widget, XtPointer holder, XtPointer) {
  Widget shell = static_cast<Widget>(holder);
  // Mapping the window of an iconified top-level shell asks the window manager to restore it.
  if (shell != nullptr && XtIsRealized(shell)) XMapWindow(XtDisplay(shell), XtWindow(shell));
}

void tkToggleSet(Widget toggle, bool state, bool notify) {
  XmToggleButtonSetState(toggle, state ? True : False, notify ? True : False);
}

void center_me(Widget a, Widget b) {
  Position a_x = 0, a_y = 0;
  // Translates the corner of a to root window coordinates, which is what the position of a shell
  // such as b is measured in.
  XtTranslateCoords(a, 0, 0, &a_x, &a_y);
  Dimension a_width = 0, a_height = 0, b_width = 0, b_height = 0;
  XtVaGetValues(a, XmNwidth, &a_width, XmNheight, &a_height, nullptr);
  XtVaGetValues(b, XmNwidth, &b_width, XmNheight, &b_height, nullptr);
  // The widths are promoted to int before the subtraction, so b may be larger than a. With a at
  // 100 and 800 wide, a b of 300 goes to 350; with a only 200 wide, it goes to 50.
  Position x = static_cast<Position>(a_x + (a_width - b_width) / 2);
  Position y = static_cast<Position>(a_y + (a_height - b_height) / 2);
  XtVaSetValues(b, XmNx, x, XmNy, y, nullptr);
}

void tkSetAttachment(Widget widget, int top_kind, XtArgVal top_value, int right_kind, XtArgVal right_value,
                     int bottom_kind, XtArgVal bottom_value, int left_kind, XtArgVal left_value) {
  struct Side {
    int kind;
    XtArgVal value;
    String attachment;
    String widget_resource;
    String position_resource;
  } sides[] = {
      {top_kind, top_value, const_cast<String>(XmNtopAttachment), const_cast<String>(XmNtopWidget),
       const_cast<String>(XmNtopPosition)},
      {right_kind, right_value, const_cast<String>(XmNrightAttachment), const_cast<String>(XmNrightWidget),
       const_cast<String>(XmNrightPosition)},
      {bottom_kind, bottom_value, const_cast<String>(XmNbottomAttachment), const_cast<String>(XmNbottomWidget),
       const_cast<String>(XmNbottomPosition)},
      {left_kind, left_value, const_cast<String>(XmNleftAttachment), const_cast<String>(XmNleftWidget),
       const_cast<String>(XmNleftPosition)},
  };
  // Room for the worst case: four sides with two resources each, the attachment and its widget or
  // position.
  Arg arguments[8];
  Cardinal count = 0;
  for (const Side& side : sides) {
    if (side.kind == -1) continue;
    XtSetArg(arguments[count], side.attachment, side.kind), count++;
    // The value is meaningful only for the widget and position kinds; for the others, such as
    // XmATTACH_FORM, only the attachment itself is set.
    if (side.kind == XmATTACH_WIDGET || side.kind == XmATTACH_OPPOSITE_WIDGET) {
      XtSetArg(arguments[count], side.widget_resource, side.value), count++;
    } else if (side.kind == XmATTACH_POSITION) {
      XtSetArg(arguments[count], side.position_resource, side.value), count++;
    }
  }
  // Sets all sides in one call, so the form does not have to lay itself out with half of the new
  // attachments in place.
  if (count > 0) XtSetValues(widget, arguments, count);
}

Widget tkBuildPanedWindow(const char* name, Widget parent) {
  return XtVaCreateManagedWidget(name, xmPanedWindowWidgetClass, parent, nullptr);
}

void tkDialog_Popdown(Widget widget, XtPointer, XtPointer) {
  // Looks for a dialogue shell only and passes over other kinds. In a window without one, such as
  // the help viewer, the search ends at null and nothing happens.
  Widget shell = XtParent(widget);
  while (shell != nullptr && !XmIsDialogShell(shell)) shell = XtParent(shell);
  if (shell != nullptr) XtPopdown(shell);
}

Widget tkCreate_Action_Area(Widget parent, const ActionAreaItem* entries, int count) {
  // Gives each button 20 units of the form's width, so count must be at least 1. For two buttons
  // the base is 39: the first runs from the left edge to 19, the second from 20 to the right edge.
  Widget form = XtVaCreateWidget("action_area", xmFormWidgetClass, parent, XmNfractionBase, 20 * count - 1, nullptr);
  Widget first = nullptr;
  for (int i = 0; i < count; i++) {
    std::string label = entries[i].label;
    // Only the displayed text changes. The widget is still named "Submit" from the entry, so
    // resource settings for that name keep applying.
    if (label == "Submit" && app_data.XCluster != nullptr) label = std::string("Submit to ") + app_data.XCluster + "\n";
    XmString text = XmStringCreateLocalized(const_cast<char*>(label.c_str()));
    // The outer buttons are attached to the form and not to a position, so the position values
    // given for those two sides are ignored.
    Widget button = XtVaCreateManagedWidget(
        entries[i].label, xmPushButtonWidgetClass, form, XmNlabelString, text, XmNtopAttachment, XmATTACH_FORM,
        XmNbottomAttachment, XmATTACH_FORM, XmNleftAttachment, i == 0 ? XmATTACH_FORM : XmATTACH_POSITION,
        XmNleftPosition, 20 * i, XmNrightAttachment, i == count - 1 ? XmATTACH_FORM : XmATTACH_POSITION,
        XmNrightPosition, 20 * i + 19, nullptr);
    XmStringFree(text);
    if (entries[i].callback != nullptr) {
      XtAddCallback(button, XmNactivateCallback, entries[i].callback, entries[i].client_data);
    } else {
      // Lets an entry such as Close leave its callback null.
      XtAddCallback(button, XmNactivateCallback, tkDialog_Popdown, nullptr);
    }
    if (i == 0) {
      first = button;
      XtVaSetValues(form, XmNdefaultButton, button, nullptr);
    }
  }
  XtManageChild(form);
  if (first != nullptr) {
    Dimension height = 0;
    // Read after the form is managed, when the button has been given its size.
    XtVaGetValues(first, XmNheight, &height, nullptr);
    // Equal minimum and maximum fix the pane's height, so that resizing the window goes to the
    // work area. A button 30 pixels high gives a pane of 38.
    XtVaSetValues(form, XmNpaneMaximum, height + 8, XmNpaneMinimum, height + 8, nullptr);
  }
  return form;
}

namespace {
// The shell (when own_shell), the pane and the action area of a dialogue; the work area is made
// by make in the pane.
template <class MakeWorkArea>
Widget build_dialogue(Widget parent, const char* name, const ActionAreaItem* entries, int count, bool own_shell,
                      MakeWorkArea make) {
  // Without a shell of its own, the dialogue is built straight into the parent, as tkHelp does.
  Widget holder = parent;
  if (own_shell) {
    holder = XtVaCreatePopupShell(name, xmDialogShellWidgetClass, parent, nullptr);
    tkSetCloseCallback(holder, popdown_shell, holder);
  }
  // The sashes are shrunk to one pixel, as the fixed action area leaves nothing to drag.
  Widget pane = XtVaCreateWidget("pane", xmPanedWindowWidgetClass, holder, XmNsashWidth, 1, XmNsashHeight, 1,
                                 nullptr);
  // The paned window stacks its children in order of creation, so the work area must be made
  // before the action area to appear above it.
  Widget work_area = make(pane);
  tkCreate_Action_Area(pane, entries, count);
  // A pane in its own dialogue shell is not managed here, because that would pop the dialogue up
  // while its work area is still empty.
  if (!own_shell) XtManageChild(pane);
  return work_area;
}
}  // namespace

Widget tkCreate_Custom_Dialogue(Widget parent, const char* name, const ActionAreaItem* entries, int count,
                                bool own_shell) {
  return build_dialogue(parent, name, entries, count, own_shell, [](Widget pane) {
    return XtVaCreateWidget("work_area", xmFormWidgetClass, pane, nullptr);
  });
}

Widget tkCreate_Scrolled_Dialogue(Widget parent, const char* name, const ActionAreaItem* entries, int count,
                                  bool own_shell) {
  return build_dialogue(parent, name, entries, count, own_shell, [](Widget pane) {
    return XtVaCreateWidget("work_area", xmScrolledWindowWidgetClass, pane, XmNscrollingPolicy, XmAUTOMATIC,
                            XmNwidth, 620, XmNheight, 340, nullptr);
  });
}

const char* tkHelpText(int help_id, const char* default_text) {
  const char* text = xq_catalogue_text(nullptr, 35, help_id, kCatalogueMissing);
  // The marker came back, so the user's catalogue has no text for this id; the same set and id are
  // tried in catdc, with the caller's text as the last resort.
  if (strcmp(text, kCatalogueMissing) == 0) text = xq_catalogue_text(catdc, 35, help_id, default_text);
  return text;
}

void tkHelp(Widget, int help_id) {
  if (help_window == nullptr) {
    help_window = tkBuildShell("help", close_help);
    // Close needs an explicit callback here: the viewer lives in an application shell, which the
    // default tkDialog_Popdown would not find.
    const ActionAreaItem close[] = {{"Close", 0, close_help, nullptr, 0}};
    Widget work_area = tkCreate_Custom_Dialogue(help_window, "help", close, 1, false);
    Arg arguments[6];
    int count = 0;
    XtSetArg(arguments[count], XmNrows, 15), count++;
    XtSetArg(arguments[count], XmNcolumns, 80), count++;
    XtSetArg(arguments[count], XmNeditable, False), count++;
    XtSetArg(arguments[count], XmNeditMode, XmMULTI_LINE_EDIT), count++;
    XtSetArg(arguments[count], XmNcursorPositionVisible, False), count++;
    help_text = XmCreateScrolledText(work_area, const_cast<char*>("text"), arguments, count);
    // XmCreateScrolledText returns the text, but the child of the form is the scrolled window
    // around it, so the attachments belong on the parent.
    XtVaSetValues(XtParent(help_text), XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM,
                  XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
    tkAddHelp(help_text, 50);
    XtManageChild(help_text);
    // The contents are managed first and the work area after them. The pane is already managed,
    // since the dialogue was built without its own shell.
    XtManageChild(work_area);
  } else {
    XmTextSetString(help_text, const_cast<char*>(""));
  }
  const char* text = tkHelpText(help_id, kHelpMissing);
  // Gives a title such as "xqmill Help: Sorting jobs" when the catalogue supplies no other word
  // for Help.
  std::string title = std::string("xqmill ") + xq_catalogue_text(nullptr, 34, 104, "Help") + ": " + first_line(text);
  XtVaSetValues(help_window, XmNtitle, title.c_str(), nullptr);
  XmTextSetString(help_text, const_cast<char*>(text));
  // Returns to the top, as the reader may have scrolled down in the text shown before.
  XmTextSetInsertionPosition(help_text, 0);
  XmTextShowPosition(help_text, 0);
  // Shows a hidden viewer and raises one that is already up, so a new request comes to the front.
  XtPopup(help_window, XtGrabNone);
}
