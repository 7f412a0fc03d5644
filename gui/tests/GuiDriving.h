// Driving the interface that runs in the test process (in-process tests and the road tests that
// call gui_startup themselves): the event loop pumped until idle, the message window's text, the
// open prompt answered, and the dialogues found and read.
#ifndef QM_GUI_TESTS_GUIDRIVING_H
#define QM_GUI_TESTS_GUIDRIVING_H

#include <X11/IntrinsicP.h>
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

// Types the text into the open prompt and presses Return there: false when no prompt is open.
inline bool answer_prompt(const std::string& text) {
  Widget prompt = XtNameToWidget(toplevel, "*prompt");
  if (prompt == nullptr) return false;
  Widget field = XmSelectionBoxGetChild(prompt, XmDIALOG_TEXT);
  XmTextFieldSetString(field, const_cast<char*>(text.c_str()));
  XEvent event = {};
  event.xkey.type = KeyPress;
  event.xkey.display = XtDisplay(field);
  event.xkey.window = XtWindow(field);
  XtCallActionProc(field, "activate", &event, nullptr, 0);
  pump();
  return true;
}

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
