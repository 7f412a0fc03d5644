// Driving the interface that runs in the test process (in-process tests and the road tests that
// call gui_startup themselves): the event loop pumped until idle, the message window's text, keys
// and clicks as a user's (through the event loop), the open prompt answered or cancelled, and the
// dialogues found and read.
#ifndef QM_GUI_TESTS_GUIDRIVING_H
#define QM_GUI_TESTS_GUIDRIVING_H

#include <X11/IntrinsicP.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <Xm/MessageB.h>
#include <Xm/SelectioB.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>

#include <string>

#include "GuiState.h"
#include "MessageWindow.h"

namespace gui_drive {

// Handles every pending event.
inline void pump() {
  XSync(XtDisplay(toplevel), False);
  while (XtAppPending(AppContext) != 0) XtAppProcessEvent(AppContext, XtIMAll);
}

// The message window's whole text.
inline std::string window_text() {
  char* text = XmTextGetString(message_area.text);
  std::string copy = text != nullptr ? text : "";
  XtFree(text);
  return copy;
}

// Presses Return in the text field as a user would (the default button of its dialogue, a
// prompt's OK): the key event goes into the X event queue and through the toolkit's dispatch.
// Called outside dispatch, an action whose callbacks destroy their dialogue would destroy it at
// once, while the toolkit still uses it on the way back; inside dispatch the destruction waits
// until the event has been handled.
inline void press_return(Widget field) {
  Display* display = XtDisplay(field);
  XEvent event = {};
  event.xkey.type = KeyPress;
  event.xkey.display = display;
  event.xkey.window = XtWindow(field);
  event.xkey.root = RootWindowOfScreen(XtScreen(field));
  event.xkey.time = XtLastTimestampProcessed(display);
  event.xkey.keycode = XKeysymToKeycode(display, XK_Return);
  event.xkey.same_screen = True;
  XPutBackEvent(display, &event);
  pump();
}

// Presses and releases button 1 at the centre of the widget (a gadget too) with XTEST events, as
// a user's click, then handles what they caused.
inline void click(Widget target) {
  Display* display = XtDisplayOfObject(target);
  Position x = 0, y = 0;
  Dimension width = 0, height = 0;
  XtVaGetValues(target, XtNwidth, &width, XtNheight, &height, nullptr);
  XtTranslateCoords(target, static_cast<Position>(width / 2), static_cast<Position>(height / 2), &x, &y);
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  pump();
}

// A click on the prompt's Cancel (the prompt mapped and placed first). False when there is no
// prompt.
inline bool cancel_prompt(Widget prompt) {
  if (prompt == nullptr) return false;
  pump();
  click(XmSelectionBoxGetChild(prompt, XmDIALOG_CANCEL_BUTTON));
  return true;
}

// Types the text into the prompt and presses Return there: false when there is no prompt.
inline bool answer_prompt(Widget prompt, const std::string& text) {
  if (prompt == nullptr) return false;
  Widget field = XmSelectionBoxGetChild(prompt, XmDIALOG_TEXT);
  XmTextFieldSetString(field, const_cast<char*>(text.c_str()));
  press_return(field);
  return true;
}

// The same for the open prompt over the main window.
inline bool answer_prompt(const std::string& text) { return answer_prompt(XtNameToWidget(toplevel, "*prompt"), text); }

// The text of the open prompt's field ("<none>" when no prompt is open).
inline std::string prompt_value() {
  Widget prompt = XtNameToWidget(toplevel, "*prompt");
  if (prompt == nullptr) return "<none>";
  char* value = XmTextFieldGetString(XmSelectionBoxGetChild(prompt, XmDIALOG_TEXT));
  std::string copy = value;
  XtFree(value);
  return copy;
}

// The managed dialogue of the name among the top-level shell's pop-ups, the newest when there are
// several (null when none is).
inline Widget newest(const char* name) {
  Widget found = nullptr;
  for (Cardinal i = 0; i < toplevel->core.num_popups; i++) {
    Widget inner = XtNameToWidget(toplevel->core.popup_list[i], name);
    if (inner != nullptr && XtIsManaged(inner)) found = inner;
  }
  return found;
}

// A compound-string resource of a widget as text (XmNlabelString, XmNmessageString, ...).
inline std::string string_resource(Widget widget, const char* resource) {
  XmString value = nullptr;
  XtVaGetValues(widget, resource, &value, nullptr);
  char* text = nullptr;
  XmStringGetLtoR(value, XmFONTLIST_DEFAULT_TAG, &text);
  std::string copy = text != nullptr ? text : "";
  XtFree(text);
  XmStringFree(value);
  return copy;
}

// The message of a message dialogue.
inline std::string message_of(Widget dialogue) { return string_resource(dialogue, XmNmessageString); }

}  // namespace gui_drive

#endif
