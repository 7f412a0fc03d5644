// Prompts, message dialogues, action areas and the validators of text fields, in the test
// process under the private X server.
#include <gtest/gtest.h>

#include <Xm/Form.h>
#include <Xm/MessageB.h>
#include <Xm/SelectioB.h>
#include <Xm/Text.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Dialogs.h"
#include "InProcess.h"
#include "Prompts.h"

namespace gui_test {
namespace {

// Builds dialogues, an action area and text fields with the tk functions, then reads the results
// back from the widgets themselves. Every test begins with start, since the widgets hang on the
// toplevel or main_window it sets up. Managed state, labels and field text can be read straight
// after a call, while mapping, placement and destruction go through X events, so those checks come
// after a pump. The validator test runs a table of single insertions, each on a fresh field.
class DialogueTest : public InProcess {
 protected:
  static std::string label_of(Widget widget) { return gui_drive::string_resource(widget, XmNlabelString); }
  static bool shown(Widget dialogue, unsigned char child) {
    return XtIsManaged(XmMessageBoxGetChild(dialogue, child)) != 0;
  }
};

// Stands for a callback that is present but does nothing, so that a test can tell a dialogue given
// one from a dialogue given null.
void noop(Widget, XtPointer, XtPointer) {}

TEST_F(DialogueTest, MessageDialoguesShowTheirButtonsAsAsked) {
  start({});
  Widget question = tkQuestionDialogue(toplevel, "q", "Exit", "Sure?", noop, nullptr, nullptr, nullptr);
  EXPECT_EQ(label_of(XmMessageBoxGetChild(question, XmDIALOG_OK_BUTTON)), "Yes");
  EXPECT_EQ(label_of(XmMessageBoxGetChild(question, XmDIALOG_CANCEL_BUTTON)), "No");
  EXPECT_FALSE(shown(question, XmDIALOG_HELP_BUTTON));
  EXPECT_TRUE(shown(question, XmDIALOG_CANCEL_BUTTON));

  Widget error = tkErrorDialogue(toplevel, "e", "Error", "Bad", noop, nullptr, nullptr, nullptr, 0);
  EXPECT_FALSE(shown(error, XmDIALOG_CANCEL_BUTTON));
  EXPECT_FALSE(shown(error, XmDIALOG_HELP_BUTTON));
  // The second callback brings Cancel and the nonzero last argument brings Help; the error above
  // had null and 0 and shows neither.
  Widget error_help = tkErrorDialogue(toplevel, "e2", "Error", "Bad", noop, nullptr, noop, nullptr, 7);
  EXPECT_TRUE(shown(error_help, XmDIALOG_CANCEL_BUTTON));
  EXPECT_TRUE(shown(error_help, XmDIALOG_HELP_BUTTON));

  // Unlike the error dialogue, a warning keeps Cancel even when no callback is given.
  Widget warning = tkWarningDialogue(toplevel, "w", "Warning", "Hm", nullptr, nullptr, nullptr, nullptr, 0);
  EXPECT_TRUE(shown(warning, XmDIALOG_CANCEL_BUTTON));
  EXPECT_FALSE(shown(warning, XmDIALOG_HELP_BUTTON));
  Widget information = tkInformationDialogue(toplevel, "i", "Info", "Done", nullptr, nullptr, 9);
  EXPECT_FALSE(shown(information, XmDIALOG_CANCEL_BUTTON));
  EXPECT_TRUE(shown(information, XmDIALOG_HELP_BUTTON));
  // The shell becomes viewable only once its map request has been handled, whereas the managed
  // checks above need no events.
  pump();
  EXPECT_TRUE(viewable(XtParent(information)));
}

TEST_F(DialogueTest, PromptMapsAtThePointerKeptOnTheScreen) {
  start({});
  Display* display = XtDisplay(toplevel);
  Window root = DefaultRootWindow(display);
  int screen_width = WidthOfScreen(XtScreen(toplevel)), screen_height = HeightOfScreen(XtScreen(toplevel));
  struct Case {
    int x, y;
  } cases[] = {{100, 120}, {screen_width - 5, screen_height - 5}};
  for (const Case& c : cases) {
    // With no source window and the root as destination, the coordinates are absolute. The pump
    // lets the server move the pointer before the prompt is created.
    XWarpPointer(display, 0, root, 0, 0, 0, 0, c.x, c.y);
    pump();
    Widget prompt = tkPrompt(toplevel, 65, "12", [](char*, int) {}, nullptr, nullptr, "Title", 0);
    pump();
    Widget shell = XtParent(prompt);
    ASSERT_TRUE(viewable(shell));
    XWindowAttributes attributes;
    XGetWindowAttributes(display, XtWindow(shell), &attributes);
    // X reports the width without the border, so both sides are added. On a screen 1280 wide, a
    // prompt 300 wide overall with the pointer at 1275 is expected at min(1275, 980) = 980; with
    // the pointer at 100 it stays at 100.
    int outer_width = attributes.width + 2 * attributes.border_width;
    int outer_height = attributes.height + 2 * attributes.border_width;
    EXPECT_EQ(attributes.x, std::min(c.x, screen_width - outer_width)) << c.x;
    EXPECT_EQ(attributes.y, std::min(c.y, screen_height - outer_height)) << c.y;
    XtDestroyWidget(shell);
    pump();
  }
}

TEST_F(DialogueTest, PromptHandsTheTextOverAndEndsItself) {
  start({});
  // Static because a lambda passed as a plain function pointer can't capture a local; cleared
  // because it outlives one run of the test.
  static std::string got;
  got.clear();
  Widget prompt = tkPrompt(toplevel, 65, "30", [](char* text, int) { got = text; }, tkDgto, nullptr, nullptr, 0);
  pump();
  Widget text = XmSelectionBoxGetChild(prompt, XmDIALOG_TEXT);
  // Position 2 is the end of "30", so the field becomes "305", provided tkDgto accepts the digit.
  XmTextInsert(text, 2, const_cast<char*>("5"));
  // Return in the field activates the default button, OK.
  gui_drive::press_return(text);
  EXPECT_EQ(got, "305");
  EXPECT_EQ(XtNameToWidget(toplevel, "*prompt"), nullptr);
}

TEST_F(DialogueTest, SubmitActionNamesTheOtherCluster) {
  start({});
  // Shared by the whole process, so it is put back to null at the end of the test.
  app_data.XCluster = const_cast<char*>("c2");
  Widget form = XmCreateForm(main_window, const_cast<char*>("holder"), nullptr, 0);
  const ActionAreaItem entries[] = {{"Submit", 0, nullptr, nullptr, 0}, {"Close", 0, nullptr, nullptr, 0}};
  Widget area = tkCreate_Action_Area(form, entries, 2);
  // Only the label gains the cluster's name; the widget is still found as "Submit".
  EXPECT_EQ(label_of(XtNameToWidget(area, "Submit")), "Submit to c2");
  EXPECT_EQ(label_of(XtNameToWidget(area, "Close")), "Close");
  app_data.XCluster = nullptr;
}

struct ValidatorCase {
  const char* name;
  XtCallbackProc validator;
  // Handed to the validator as client data: 1 lets tkDgto take a leading sign and makes tkName
  // refuse a leading digit.
  long data;
  const char* before;
  // Counted from 0 and no greater than the length of before, or the string insert that builds the
  // expected text would throw.
  int position;
  const char* inserted;
  bool accepted;
};

TEST_F(DialogueTest, ValidatorsAcceptAndRefuseInsertions) {
  start({});
  // An insertion is judged as a whole: "12a" leaves the field empty, not holding "12".
  const std::vector<ValidatorCase> cases = {
      {"digits", tkDgto, 0, "", 0, "0123456789", true},
      {"digits letter", tkDgto, 0, "", 0, "12a", false},
      {"digits no sign", tkDgto, 0, "", 0, "-5", false},
      {"sign at start", tkDgto, 1, "", 0, "-5", true},
      {"plus at start", tkDgto, 1, "", 0, "+", true},
      {"sign after digit", tkDgto, 1, "5", 1, "-", false},
      {"sign second in text", tkDgto, 1, "", 0, "5-", false},
      {"list", tkDgtListo, 0, "", 0, "1, 2 ,3", true},
      {"list dash", tkDgtListo, 0, "", 0, "1-3", false},
      {"units", tkDgtUnito, 0, "", 0, "100 kb 2mw", true},
      {"units bad letter", tkDgtUnito, 0, "", 0, "100 xb", false},
      {"max", tkDgtMaxo, 0, "", 0, "MAXmax12", true},
      {"max blank", tkDgtMaxo, 0, "", 0, "1 2", false},
      {"dimension", tkDgtxo, 0, "", 0, "2x3X4", true},
      {"dimension star", tkDgtxo, 0, "", 0, "2*3", false},
      {"ascii", tkAscio, 0, "", 0, "plain text ~!", true},
      {"ascii refuses", tkAscio, 0, "", 0, "caf\xc3\xa9", false},
      {"123 list", tk123, 0, "", 0, "1 2 3", true},
      {"123 single", tk123, 0, "", 0, "2", true},
      {"123 single 4", tk123, 0, "", 0, "4", false},
      {"123 single blank", tk123, 0, "", 0, " ", false},
      {"123 later", tk123, 0, "1", 1, "2", false},
      {"name", tkName, 0, "", 0, "_job_1", true},
      {"name dash", tkName, 0, "", 0, "job-1", false},
      {"name letter first", tkName, 1, "", 0, "1job", false},
      {"name letter first ok", tkName, 1, "", 0, "job1", true},
      {"name digit later", tkName, 1, "a", 1, "1", true},
  };
  for (const ValidatorCase& c : cases) {
    Widget text = XmCreateText(main_window, const_cast<char*>("field"), nullptr, 0);
    // Set before the validator is attached, because setting the string also calls the
    // modify-verify callbacks.
    XmTextSetString(text, const_cast<char*>(c.before));
    XtAddCallback(text, XmNmodifyVerifyCallback, c.validator, reinterpret_cast<XtPointer>(c.data));
    XmTextInsert(text, c.position, const_cast<char*>(c.inserted));
    char* value = XmTextGetString(text);
    std::string after = value;
    XtFree(value);
    // Accepted, "1" at position 1 of "a" gives "a1"; refused, "-" after "5" leaves "5".
    std::string expected = c.accepted ? std::string(c.before).insert(static_cast<size_t>(c.position), c.inserted)
                                      : std::string(c.before);
    EXPECT_EQ(after, expected) << c.name;
    // A deletion is never refused.
    XtRemoveCallback(text, XmNmodifyVerifyCallback, c.validator, reinterpret_cast<XtPointer>(c.data));
    // Done with the validator detached, as tkName with data 1 would refuse this leading digit and
    // leave nothing to delete.
    XmTextSetString(text, const_cast<char*>("1"));
    XtAddCallback(text, XmNmodifyVerifyCallback, c.validator, reinterpret_cast<XtPointer>(c.data));
    // Replacing positions 0 to 1 with empty text reaches the validator as a deletion with no
    // inserted characters.
    XmTextReplace(text, 0, 1, const_cast<char*>(""));
    char* emptied = XmTextGetString(text);
    EXPECT_STREQ(emptied, "") << c.name;
    XtFree(emptied);
    XtDestroyWidget(text);
  }
}

}  // namespace
}  // namespace gui_test
