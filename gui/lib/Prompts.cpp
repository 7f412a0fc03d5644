/*
 * Builds modal prompts and message dialogues from Motif widgets and filters what is typed into
 * text fields. The two prompt functions gather their creation arguments, create the dialogue,
 * attach a validator to its text field and end in finish_prompt, which adds the button and map
 * callbacks before managing it. The message dialogues share one creation helper and differ in the
 * buttons they hide. The validators are modify-verify callbacks, so they see the inserted piece
 * and its position, not the finished field. Handlers and help ids travel through Xt's client data
 * pointers and are cast back in the callbacks.
 */
#include "Prompts.h"

#include <Xm/FileSB.h>
#include <Xm/MessageB.h>
#include <Xm/SelectioB.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Bridge.h"
#include "Dialogs.h"
#include "GuiState.h"
#include "Menus.h"
#include "qm/CText.h"

// Null until a list installs its routine; cmdResetSelectionCb tests for that before the call.
void (*job_selection_reset)() = nullptr;
void (*host_selection_reset)() = nullptr;

namespace {

// --- Prompts --------------------------------------------------------------------------------------

void prompt_ok(Widget dialogue, XtPointer handler, XtPointer call_data) {
  auto* answer = static_cast<XmSelectionBoxCallbackStruct*>(call_data);
  char* text = nullptr;
  if (answer != nullptr && answer->value != nullptr) XmStringGetLtoR(answer->value, XmFONTLIST_DEFAULT_TAG, &text);
  // A null result becomes an allocated empty string, so the handler gets a valid pointer and
  // XtFree below fits both cases.
  if (text == nullptr) text = XtNewString("");
  // The dialogue goes before the handler runs, which may open the next one.
  XtDestroyWidget(tkTopShell(dialogue));
  // The text is freed as soon as the handler returns, so a handler that needs it later must copy
  // it.
  reinterpret_cast<PromptHandler>(handler)(text, 0);
  XtFree(text);
}

void destroy_dialogue(Widget dialogue, XtPointer, XtPointer) { XtDestroyWidget(tkTopShell(dialogue)); }

void prompt_help(Widget widget, XtPointer help_id, XtPointer) {
  // The id was widened to long when it was stored in the pointer, so it is read back the same way
  // before being narrowed to int.
  tkHelp(widget, static_cast<int>(reinterpret_cast<long>(help_id)));
}

// Each time the dialogue maps: its top left corner at the pointer, moved left and up to stay on
// the screen.
void place_at_pointer(Widget dialogue, XtPointer, XtPointer) {
  Display* display = XtDisplay(dialogue);
  Window root = 0, child = 0;
  int x = 0, y = 0, window_x = 0, window_y = 0;
  unsigned mask = 0;
  XQueryPointer(display, RootWindowOfScreen(XtScreen(dialogue)), &root, &child, &x, &y, &window_x, &window_y,
                &mask);
  Widget shell = tkTopShell(dialogue);
  Dimension width = 0, height = 0, border = 0;
  XtVaGetValues(shell, XmNwidth, &width, XmNheight, &height, XmNborderWidth, &border, nullptr);
  int screen_width = WidthOfScreen(XtScreen(dialogue));
  int screen_height = HeightOfScreen(XtScreen(dialogue));
  // The window border lies outside width and height on both sides, hence twice its size.
  int outer_width = width + 2 * border, outer_height = height + 2 * border;
  // With a 1280 pixel wide screen, the pointer at 1200 and an outer width of 300, x becomes 980.
  if (x + outer_width > screen_width) x = screen_width - outer_width;
  if (y + outer_height > screen_height) y = screen_height - outer_height;
  // Done after the right and bottom limits, so a dialogue larger than the screen keeps its top
  // left corner visible.
  if (x < 0) x = 0;
  if (y < 0) y = 0;
  XtVaSetValues(dialogue, XmNx, static_cast<Position>(x), XmNy, static_cast<Position>(y), nullptr);
}

// The settings both prompts share: destroyed by the window manager's close, no default
// placement, full application modality, the title when one is given.
void set_common(Arg* arguments, Cardinal& count, XmString& title_string, const char* title) {
  XtSetArg(arguments[count], XmNdeleteResponse, XmDESTROY), count++;
  // Without this a Motif bulletin board centres itself over its parent and would override
  // place_at_pointer.
  XtSetArg(arguments[count], XmNdefaultPosition, False), count++;
  XtSetArg(arguments[count], XmNdialogStyle, XmDIALOG_FULL_APPLICATION_MODAL), count++;
  title_string = nullptr;
  if (title != nullptr) {
    title_string = XmStringCreateLocalized(const_cast<char*>(title));
    XtSetArg(arguments[count], XmNdialogTitle, title_string), count++;
  }
}

// Last step of both prompts. The dialogue is managed after the callbacks are added, because
// managing maps it and the map callback must already be there to place it the first time.
Widget finish_prompt(Widget dialogue, PromptHandler handler, int help_id) {
  XtAddCallback(dialogue, XmNokCallback, prompt_ok, reinterpret_cast<XtPointer>(handler));
  XtAddCallback(dialogue, XmNcancelCallback, destroy_dialogue, nullptr);
  XtAddCallback(dialogue, XmNhelpCallback, prompt_help, reinterpret_cast<XtPointer>(static_cast<long>(help_id)));
  XtAddCallback(dialogue, XmNmapCallback, place_at_pointer, nullptr);
  XtManageChild(dialogue);
  return dialogue;
}

// --- Message dialogues -----------------------------------------------------------------------------

using DialogueMaker = Widget (*)(Widget, String, ArgList, Cardinal);

// Creates a message box of the kind that make builds; the Motif creation functions share this
// signature. A null title or message becomes an empty string. The dialogue is returned unmanaged,
// so callers can still relabel or hide buttons before show makes it visible.
Widget message_dialogue(DialogueMaker make, Widget parent, const char* name, const char* title, const char* message,
                        XtCallbackProc ok, XtPointer ok_data, XtCallbackProc cancel, XtPointer cancel_data) {
  XmString title_string = XmStringCreateLocalized(const_cast<char*>(title != nullptr ? title : ""));
  XmString message_string = XmStringCreateLocalized(const_cast<char*>(message != nullptr ? message : ""));
  Arg arguments[2];
  Cardinal count = 0;
  XtSetArg(arguments[count], XmNdialogTitle, title_string), count++;
  XtSetArg(arguments[count], XmNmessageString, message_string), count++;
  Widget dialogue = make(parent, const_cast<char*>(name), arguments, count);
  // Motif copies compound strings when the widget is created, so the local ones can go now.
  XmStringFree(title_string);
  XmStringFree(message_string);
  if (ok != nullptr) XtAddCallback(dialogue, XmNokCallback, ok, ok_data);
  if (cancel != nullptr) XtAddCallback(dialogue, XmNcancelCallback, cancel, cancel_data);
  return dialogue;
}

void hide_child(Widget dialogue, unsigned char which) { XtUnmanageChild(XmMessageBoxGetChild(dialogue, which)); }

// For the message dialogues a help id of 0 removes the Help button, while in tkPrompt 0 selects a
// default page.
void help_or_hide(Widget dialogue, int help_id) {
  if (help_id == 0) {
    hide_child(dialogue, XmDIALOG_HELP_BUTTON);
  } else {
    XtAddCallback(dialogue, XmNhelpCallback, prompt_help, reinterpret_cast<XtPointer>(static_cast<long>(help_id)));
  }
}

Widget show(Widget dialogue) {
  XtManageChild(dialogue);
  // The creation functions return the message box, whose parent is the dialogue shell; the popup
  // call needs that shell.
  XtPopup(XtParent(dialogue), XtGrabNone);
  return dialogue;
}

// --- Validators ----------------------------------------------------------------------------------

// The insertion of a modify-verify call, or null for other reasons (and deletions).
XmTextVerifyCallbackStruct* insertion(XtPointer call_data) {
  auto* verify = static_cast<XmTextVerifyCallbackStruct*>(call_data);
  // A deletion arrives with a text length of 0. It yields null here, the validators then return
  // early, and the deletion goes ahead.
  if (verify == nullptr || verify->reason != XmCR_MODIFYING_TEXT_VALUE || verify->text == nullptr ||
      verify->text->length <= 0) {
    return nullptr;
  }
  return verify;
}

// Judges an inserted piece as a whole: one refused character rejects the complete paste. The test
// receives the character, its index in the piece and the verify record, so it can combine the
// index with startPos to find the start of the field. The piece is read by its length, since Motif
// does not promise a terminating null.
template <class Allowed>
void accept_when_all(XtPointer call_data, Allowed allowed) {
  XmTextVerifyCallbackStruct* verify = insertion(call_data);
  if (verify == nullptr) return;
  for (int i = 0; i < verify->text->length; i++) {
    // The cast keeps characters above 127 from reaching the ctype tests as negative values, which
    // those functions do not accept.
    if (!allowed(static_cast<unsigned char>(verify->text->ptr[i]), i, verify)) {
      verify->doit = False;
      return;
    }
  }
}

}  // namespace

Widget tkPrompt(Widget parent, int prompt_id, const char* initial, PromptHandler handler, XtCallbackProc validator,
                XtPointer validator_data, const char* title, int help_id) {
  XmString label = XmStringCreateLocalized(const_cast<char*>(tkHelpText(prompt_id, "Enter data:")));
  XmString value = XmStringCreateLocalized(const_cast<char*>(initial != nullptr ? initial : ""));
  // At most six entries are used: up to four from set_common and two set here.
  Arg arguments[8];
  Cardinal count = 0;
  XmString title_string = nullptr;
  set_common(arguments, count, title_string, title);
  XtSetArg(arguments[count], XmNselectionLabelString, label), count++;
  XtSetArg(arguments[count], XmNtextString, value), count++;
  Widget dialogue = XmCreatePromptDialog(parent, const_cast<char*>("prompt"), arguments, count);
  XmStringFree(label);
  XmStringFree(value);
  if (title_string != nullptr) XmStringFree(title_string);
  Widget text = XmSelectionBoxGetChild(dialogue, XmDIALOG_TEXT);
  XmTextFieldSetInsertionPosition(text, XmTextFieldGetLastPosition(text));
  if (validator != nullptr) {
    // Added after the initial value is in the field, so that value is not checked, only later
    // changes.
    XtAddCallback(text, XmNmodifyVerifyCallback, validator, validator_data);
  } else {
    XtAddCallback(text, XmNmodifyVerifyCallback, tkAscio, nullptr);
    // Without a validator the data pointer is free for another use: it names the list, 1 for jobs,
    // whose selection Cancel restores. This callback comes before the destroying one that
    // finish_prompt adds.
    if (validator_data != nullptr) XtAddCallback(dialogue, XmNcancelCallback, cmdResetSelectionCb, validator_data);
  }
  return finish_prompt(dialogue, handler, help_id == 0 ? 80 : help_id);
}

Widget tkFsbPrompt(Widget parent, int prompt_id, const char* initial, PromptHandler handler,
                   XtCallbackProc validator, XtPointer validator_data, const char* title, int help_id) {
  XmString label = XmStringCreateLocalized(const_cast<char*>(tkHelpText(prompt_id, "Enter file name:")));
  Arg arguments[8];
  Cardinal count = 0;
  XmString title_string = nullptr;
  set_common(arguments, count, title_string, title);
  XtSetArg(arguments[count], XmNselectionLabelString, label), count++;
  XmString filter = nullptr;
  std::string path = initial != nullptr ? initial : "";
  if (!path.empty()) {
    size_t slash = path.rfind('/');
    std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
    filter = XmStringCreateLocalized(const_cast<char*>((directory + "/*").c_str()));
    XtSetArg(arguments[count], XmNdirMask, filter), count++;
  }
  Widget dialogue = XmCreateFileSelectionDialog(parent, const_cast<char*>("prompt"), arguments, count);
  XmStringFree(label);
  if (filter != nullptr) XmStringFree(filter);
  if (title_string != nullptr) XmStringFree(title_string);
  Widget text = XmFileSelectionBoxGetChild(dialogue, XmDIALOG_TEXT);
  if (!path.empty()) {
    // The path is set before the validator is attached, because setting the string would itself
    // trigger a modify-verify call.
    XmTextFieldSetString(text, const_cast<char*>(path.c_str()));
    XmTextFieldSetInsertionPosition(text, XmTextFieldGetLastPosition(text));
  }
  if (validator != nullptr) XtAddCallback(text, XmNmodifyVerifyCallback, validator, validator_data);
  // Here -1 selects page 80 and 0 is passed on as it is, unlike in tkPrompt.
  return finish_prompt(dialogue, handler, help_id == -1 ? 80 : help_id);
}

void cmdResetSelectionCb(Widget, XtPointer which, XtPointer) {
  void (*reset)() = reinterpret_cast<long>(which) == 1 ? job_selection_reset : host_selection_reset;
  if (reset != nullptr) reset();
}

Widget tkQuestionDialogue(Widget parent, const char* name, const char* title, const char* message,
                          XtCallbackProc ok, XtPointer ok_data, XtCallbackProc cancel, XtPointer cancel_data) {
  Widget dialogue =
      message_dialogue(XmCreateQuestionDialog, parent, name, title, message, ok, ok_data, cancel, cancel_data);
  XmString yes = XmStringCreateLocalized(const_cast<char*>(xq_catalogue_text(nullptr, 34, 39, "Yes")));
  XmString no = XmStringCreateLocalized(const_cast<char*>(xq_catalogue_text(nullptr, 34, 40, "No")));
  // The labels replace OK and Cancel before show, so the dialogue first appears with the
  // translated Yes and No.
  XtVaSetValues(dialogue, XmNokLabelString, yes, XmNcancelLabelString, no, nullptr);
  XmStringFree(yes);
  XmStringFree(no);
  hide_child(dialogue, XmDIALOG_HELP_BUTTON);
  return show(dialogue);
}

Widget tkErrorDialogue(Widget parent, const char* name, const char* title, const char* message, XtCallbackProc ok,
                       XtPointer ok_data, XtCallbackProc cancel, XtPointer cancel_data, int help_id) {
  Widget dialogue =
      message_dialogue(XmCreateErrorDialog, parent, name, title, message, ok, ok_data, cancel, cancel_data);
  // Without a cancel routine the error dialogue keeps just its OK button; the warning dialogue
  // leaves Cancel in place in the same case.
  if (cancel == nullptr) hide_child(dialogue, XmDIALOG_CANCEL_BUTTON);
  help_or_hide(dialogue, help_id);
  return show(dialogue);
}

Widget tkWarningDialogue(Widget parent, const char* name, const char* title, const char* message,
                         XtCallbackProc ok, XtPointer ok_data, XtCallbackProc cancel, XtPointer cancel_data,
                         int help_id) {
  Widget dialogue =
      message_dialogue(XmCreateWarningDialog, parent, name, title, message, ok, ok_data, cancel, cancel_data);
  help_or_hide(dialogue, help_id);
  return show(dialogue);
}

Widget tkInformationDialogue(Widget parent, const char* name, const char* title, const char* message,
                             XtCallbackProc ok, XtPointer ok_data, int help_id) {
  Widget dialogue =
      message_dialogue(XmCreateInformationDialog, parent, name, title, message, ok, ok_data, nullptr, nullptr);
  hide_child(dialogue, XmDIALOG_CANCEL_BUTTON);
  help_or_hide(dialogue, help_id);
  return show(dialogue);
}

void tkDgto(Widget, XtPointer sign_allowed, XtPointer call_data) {
  bool sign = reinterpret_cast<long>(sign_allowed) == 1;
  accept_when_all(call_data, [sign](unsigned char c, int i, XmTextVerifyCallbackStruct* verify) {
    // A sign must be the first character of the piece and the piece must go in at position 0: "-5"
    // typed into an empty field passes, a "-" typed after a 5 does not. With client data other
    // than 1 signs are refused throughout.
    return isdigit(c) || (sign && i == 0 && verify->startPos == 0 && (c == '-' || c == '+'));
  });
}

void tkDgtListo(Widget, XtPointer, XtPointer call_data) {
  accept_when_all(call_data, [](unsigned char c, int, XmTextVerifyCallbackStruct*) {
    return isdigit(c) || c == ' ' || c == ',';
  });
}

void tkDgtUnito(Widget, XtPointer, XtPointer call_data) {
  accept_when_all(call_data, [](unsigned char c, int, XmTextVerifyCallbackStruct*) {
    // strchr also finds the terminating null of its string, so a null character must be excluded
    // first. The letters are lower case: "10mb" passes, "10MB" does not.
    return isdigit(c) || c == ' ' || (c != '\0' && strchr("begkmptw", c) != nullptr);
  });
}

void tkDgtMaxo(Widget, XtPointer, XtPointer call_data) {
  accept_when_all(call_data, [](unsigned char c, int, XmTextVerifyCallbackStruct*) {
    // The letters are tested one at a time and in either case, which lets "max" be typed key by
    // key; their order is not looked at.
    return isdigit(c) || (c != '\0' && strchr("AMXamx", c) != nullptr);
  });
}

void tkDgtxo(Widget, XtPointer, XtPointer call_data) {
  accept_when_all(call_data, [](unsigned char c, int, XmTextVerifyCallbackStruct*) {
    return isdigit(c) || c == 'X' || c == 'x';
  });
}

void tkAscio(Widget, XtPointer, XtPointer call_data) {
  XmTextVerifyCallbackStruct* verify = insertion(call_data);
  if (verify == nullptr) return;
  // nls_verify_string takes a terminated string, so the piece is copied with its exact length. A
  // non-zero result refuses the whole piece.
  std::string text(verify->text->ptr, static_cast<size_t>(verify->text->length));
  if (nls_verify_string("xqmill", text.c_str()) != 0) verify->doit = False;
}

void tk123(Widget, XtPointer, XtPointer call_data) {
  XmTextVerifyCallbackStruct* verify = insertion(call_data);
  if (verify == nullptr) return;
  // Text is taken at the very start of the field and nowhere else, so typing gives one digit, and
  // a longer value must arrive in one piece, such as a pasted "1 3".
  if (verify->startPos != 0) {
    verify->doit = False;
    return;
  }
  accept_when_all(call_data, [](unsigned char c, int, XmTextVerifyCallbackStruct* whole) {
    // A lone character must be a digit from 1 to 3; spaces count as separators in longer pieces
    // alone.
    if (whole->text->length == 1) return c == '1' || c == '2' || c == '3';
    return c == '1' || c == '2' || c == '3' || c == ' ';
  });
}

void tkName(Widget, XtPointer letter_first, XtPointer call_data) {
  bool letter = reinterpret_cast<long>(letter_first) == 1;
  accept_when_all(call_data, [letter](unsigned char c, int i, XmTextVerifyCallbackStruct* verify) {
    // With client data 1 a name starts with a letter: "a_1" passes, "1ab" and "_a" do not. Without
    // it the first character follows the general rule below and may be a digit or an underscore.
    if (letter && i == 0 && verify->startPos == 0) return isalpha(c) != 0;
    return isalnum(c) != 0 || c == '_';
  });
}
