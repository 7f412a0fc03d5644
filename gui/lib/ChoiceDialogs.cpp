/*
 * Puts up the two sort dialogues and the class chooser, and hands what the user picks to the sort
 * and machine control routines. A sort dialogue is described by static tables that
 * open_sort_window turns into widgets once and then reuses. The class chooser is made anew by
 * tkSelectClass, which records a ClassChoice in open_choices and gives the record's address to the
 * Apply, OK and all_classes callbacks. These look the address up before using it, and send_classes
 * ends a choice by removing its record before it calls hostReallyControl.
 */
#include "ChoiceDialogs.h"

#include <Xm/DialogS.h>
#include <Xm/List.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/SelectioB.h>
#include <Xm/TextF.h>
#include <Xm/ToggleBG.h>

#include <algorithm>
#include <list>
#include <sstream>

#include "Bridge.h"
#include "Dialogs.h"
#include "HostSenders.h"
#include "Messages.h"
#include "Prompts.h"
#include "GuiState.h"
#include "JobActions.h"
#include "MachineActions.h"
#include "Menus.h"

namespace {

// Adapts tkHelp to the Xt callback signature. The help id travels inside the client data pointer
// itself, packed by number(), so there is no storage to own or free.
void help_of(Widget widget, XtPointer help_id, XtPointer) {
  tkHelp(widget, static_cast<int>(reinterpret_cast<long>(help_id)));
}

XtPointer number(long value) { return reinterpret_cast<XtPointer>(value); }

// The sort number is stored as the toggle's client data, where show_kind reads it back to find the
// toggle to set. Changing a number here therefore changes both the choice made and the toggle
// shown at start.
constexpr BuildField entry(const char* name, long value) {
  return {name, nullptr, nullptr, &xmToggleButtonGadgetClass, XmNvalueChangedCallback, Build_Booger,
          reinterpret_cast<XtPointer>(value), nullptr, nullptr, nullptr, 0};
}
// A null name marks the end of a table. Loops such as the one in show_kind have no count and rely
// on it, so a table must keep this entry last.
constexpr BuildField end_of_table() {
  return {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0};
}

// The toggles of the two job boxes (one table each: a table's entries carry their widgets).
#define JOB_SORT_KINDS                                                                                     \
  {entry("by_Machine", 4), entry("by_Name", 0), entry("by_Submission_Time", 1), entry("by_State", 8),     \
   entry("by_Priority", 5), entry("by_Class", 3), entry("by_Group", 17), entry("by_Run_Mach", 13),        \
   entry("by_Dispatch", 18), entry("NoSort", 16), end_of_table()}
#define HOST_SORT_KINDS                                                                                     \
  {entry("by_Name", 0), entry("by_Schedd", 15), entry("by_Queue", 14), entry("by_Active", 7),             \
   entry("by_Startd", 8), entry("by_Run", 6), entry("by_LdAvg", 9), entry("by_Idle", 10),                 \
   entry("by_Arch", 11), entry("by_OpSys", 12), entry("NoSort", 16), end_of_table()}
BuildField job_primary_kinds[] = JOB_SORT_KINDS;
BuildField job_secondary_kinds[] = JOB_SORT_KINDS;
BuildField host_primary_kinds[] = HOST_SORT_KINDS;
BuildField host_secondary_kinds[] = HOST_SORT_KINDS;

// Describes one radio box: the sort routine is the client data of the box's entry callback, and
// kinds is the table of toggles inside it.
BuildField radio(const char* name, void (*routine)(int), BuildField* kinds, int help) {
  return {name, nullptr, nullptr, &xmRowColumnWidgetClass, XmNentryCallback, Build_Get_Radio,
          reinterpret_cast<XtPointer>(routine), Radio_Args, nullptr, kinds, help};
}

// Both shells stay null until their dialogue is first opened; open_sort_window receives them by
// reference and fills them in.
Widget job_sort_shell = nullptr;
Widget host_sort_shell = nullptr;

// Sets the toggle of the kind in the box's entries, without calling the callbacks.
void show_kind(BuildField* kinds, int kind) {
  for (BuildField* toggle = kinds; toggle->name != nullptr; toggle++) {
    // An entry has no widget until its box has been built, so it is passed over.
    if (toggle->widget == nullptr) continue;
    // Writes the state of all built toggles, not just the matching one, so that an earlier choice
    // is cleared. With kind 5 in a job table, by_Priority is set and the others are cleared; a
    // kind that is not in the table leaves none set.
    XmToggleButtonGadgetSetState(toggle->widget, reinterpret_cast<long>(toggle->client_data) == kind, False);
  }
}

// Builds the dialogue on first use and pops it up.
void open_sort_window(Widget& shell, const char* name, BuildField* fields, BuildField* primary_kinds,
                      BuildField* secondary_kinds, int primary_kind, int secondary_kind, int help_id) {
  // The start-up kinds are used only in this branch. Later calls skip it, so the toggles keep the
  // state the user left them in.
  if (shell == nullptr) {
    // Close has no callback, which makes tkCreate_Action_Area give it tkDialog_Popdown. The
    // dialogue is thus hidden, not destroyed, and the stored shell stays usable for the next call.
    ActionAreaItem actions[] = {{"Close", 0, nullptr, nullptr, 0}, {"Help", 0, help_of, number(help_id), 0}};
    Widget work = tkCreate_Custom_Dialogue(toplevel, name, actions, 2, true);
    bldCreate_Field(work, &fields[0], work, 0, false);
    bldCreate_Field(work, &fields[1], nullptr, 0, false);
    // Must follow the two bldCreate_Field calls, since show_kind skips entries whose widget is
    // still null.
    show_kind(primary_kinds, primary_kind);
    show_kind(secondary_kinds, secondary_kind);
    XtManageChild(work);
    shell = tkTopShell(work);
    // The parent of the work area is the pane. It is managed last because managing the child of a
    // dialogue shell pops the shell up, and by then the contents are complete.
    XtManageChild(XtParent(work));
  }
  // Shows the dialogue again on later calls; if the shell is already up, XtPopup just raises it.
  XtPopup(shell, XtGrabNone);
}

// --- The class chooser ------------------------------------------------------------------------

const char* label(int number, const char* fallback) { return xq_catalogue_text(nullptr, 34, number, fallback); }

// An open chooser: its code, the machines its entry named and its class list field.
struct ClassChoice {
  int code = 0;
  std::vector<std::string> names;
  Widget text = nullptr;
};
// A list and not a vector, because the address of an element is the callbacks' client data and
// must stay the same while other choosers are added or removed.
std::list<ClassChoice> open_choices;

// Compares addresses only, so the client pointer is not dereferenced until it has matched a record
// in the list. The callbacks return at once on null.
ClassChoice* choice_of(XtPointer client) {
  for (ClassChoice& choice : open_choices) {
    if (&choice == client) return &choice;
  }
  return nullptr;
}

// XmTextFieldGetString returns memory that the caller must release, hence the copy before XtFree.
// A null value gives an empty string.
std::string field_text(Widget field) {
  char* value = XmTextFieldGetString(field);
  std::string copy = value != nullptr ? value : "";
  XtFree(value);
  return copy;
}

// Returns the text of the first segment with the default tag, or an empty string when the value is
// null or has no such segment. XtFree accepts the null pointer left in that case.
std::string xm_text(XmString value) {
  char* text = nullptr;
  if (value != nullptr) XmStringGetLtoR(value, XmFONTLIST_DEFAULT_TAG, &text);
  std::string copy = text != nullptr ? text : "";
  XtFree(text);
  return copy;
}

// Compares whole blank-separated words, so "small" is found in "small large" but not in "smaller
// large". A plain substring search would refuse classes whose name is part of another.
bool has_word(const std::string& text, const std::string& word) {
  std::istringstream words(text);
  for (std::string each; words >> each;) {
    if (each == word) return true;
  }
  return false;
}

// Sends the class list and forgets the chooser.
void send_classes(Widget dialogue, ClassChoice* choice, const std::string& classes) {
  // The code and the names are copied first because the removal below destroys the record, after
  // which choice must not be used.
  int code = choice->code;
  std::vector<std::string> names = choice->names;
  open_choices.remove_if([&](const ClassChoice& each) { return &each == choice; });
  // Unmanaging pops the dialogue down but keeps the widget alive, so it can still be passed to
  // hostReallyControl.
  XtUnmanageChild(dialogue);
  hostReallyControl(dialogue, code, classes, names);
}

void class_append_cb(Widget dialogue, XtPointer client, XtPointer) {
  ClassChoice* choice = choice_of(client);
  if (choice == nullptr) return;
  std::string chosen;
  Widget list = XmSelectionBoxGetChild(dialogue, XmDIALOG_LIST);
  XmString* selected = nullptr;
  int count = 0;
  // The returned array belongs to the list widget and must not be freed here; xm_text copies the
  // one item that is used.
  XtVaGetValues(list, XmNselectedItems, &selected, XmNselectedItemCount, &count, nullptr);
  if (count > 0) chosen = xm_text(selected[0]);
  std::string text = field_text(choice->text);
  // With neither a selection nor any text there is nothing to add.
  if (chosen.empty() && text.empty()) return;
  // A class already in the field is refused with a bell and a message, and the field stays as it
  // was.
  if (!chosen.empty() && !text.empty() && has_word(text, chosen)) {
    XBell(XtDisplay(dialogue), 0);
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, 33, 332,
                   "The selected class %1$s is already in the list.  The selection is ignored.\n", chosen.c_str());
    return;
  }
  // The blank after the name separates it from the next one: adding "small" and then "large" to an
  // empty field gives "small " and then "small large ".
  text += chosen + " ";
  XmTextFieldSetString(choice->text, const_cast<char*>(text.c_str()));
}

void class_ok_cb(Widget dialogue, XtPointer client, XtPointer call_data) {
  ClassChoice* choice = choice_of(client);
  if (choice == nullptr) return;
  auto* answer = static_cast<XmSelectionBoxCallbackStruct*>(call_data);
  // The class now selected is added to those collected by Apply, so a user who wants just one
  // class can select it and press OK. With "small " in the field and "large" selected, the text
  // sent is "small large".
  std::string text = field_text(choice->text) + (answer != nullptr ? xm_text(answer->value) : "");
  XmTextFieldSetString(choice->text, const_cast<char*>(text.c_str()));
  // Comes last, since it removes the record that choice points to.
  send_classes(dialogue, choice, text);
}

void class_all_cb(Widget button, XtPointer client, XtPointer) {
  ClassChoice* choice = choice_of(client);
  if (choice == nullptr) return;
  // The button sits in the row column "work_area", whose parent is the selection box. The two
  // steps depend on how tkSelectClass nests these widgets.
  Widget dialogue = XtParent(XtParent(button));
  send_classes(dialogue, choice, "allclasses");
}

// These two give the host sort routines the void (int) form that radio expects.
void HostSortPrimary(int kind) { HostSort(kind); }
void HostSortSecondary(int kind) { HostSort2(kind); }

}  // namespace

// The order matters here and in HostSortFields: open_sort_window builds entry 0 as the primary box
// and entry 1 as the secondary one.
BuildField JobSortFields[] = {radio("JobSortPrimary", JobSort, job_primary_kinds, 242),
                              radio("JobSortSecondary", JobSort2, job_secondary_kinds, 242), end_of_table()};
BuildField HostSortFields[] = {radio("HostSortPrimary", HostSortPrimary, host_primary_kinds, 243),
                               radio("HostSortSecondary", HostSortSecondary, host_secondary_kinds, 243),
                               end_of_table()};

Widget tkCreateChoicesBox(Widget parent, const char* list_label, const char* name, const char* title, int count,
                          const std::vector<std::string>& items, XtCallbackProc ok, XtCallbackProc no_match,
                          int help_id, bool must_match, XtCallbackProc apply, bool with_apply, XtPointer client) {
  std::vector<XmString> strings;
  for (const std::string& item : items) strings.push_back(XmStringCreateLocalized(const_cast<char*>(item.c_str())));
  XmString label_string = XmStringCreateLocalized(const_cast<char*>(list_label != nullptr ? list_label : ""));
  XmString title_string = XmStringCreateLocalized(const_cast<char*>(title != nullptr ? title : ""));
  Arg arguments[8];
  Cardinal n = 0;
  // XtSetArg is a macro that may evaluate its first argument twice, so n is incremented outside
  // it.
  XtSetArg(arguments[n], XmNlistLabelString, label_string), n++;
  XtSetArg(arguments[n], XmNdialogTitle, title_string), n++;
  XtSetArg(arguments[n], XmNlistItems, strings.data()), n++;
  XtSetArg(arguments[n], XmNlistItemCount, static_cast<int>(strings.size())), n++;
  // Keeps the number of visible rows between 1 and 9: a count of 0 gives 1, 5 gives 5 and 20 gives
  // 9. Longer lists scroll.
  XtSetArg(arguments[n], XmNlistVisibleItemCount, std::max(1, std::min(count, 9))), n++;
  XtSetArg(arguments[n], XmNmustMatch, must_match ? True : False), n++;
  Widget dialogue = XmCreateSelectionDialog(parent, const_cast<char*>(name), arguments, n);
  // The widget made its own copies of the strings while it was created, so these can be released
  // now, but not before.
  for (XmString string : strings) XmStringFree(string);
  XmStringFree(label_string);
  XmStringFree(title_string);
  if (ok != nullptr) XtAddCallback(dialogue, XmNokCallback, ok, client);
  if (must_match && no_match != nullptr) XtAddCallback(dialogue, XmNnoMatchCallback, no_match, client);
  XtAddCallback(dialogue, XmNhelpCallback, help_of, number(help_id));
  // The button exists in either case, so its visibility is set explicitly both ways instead of
  // being left to the toolkit's default.
  Widget apply_button = XmSelectionBoxGetChild(dialogue, XmDIALOG_APPLY_BUTTON);
  if (with_apply) {
    if (apply != nullptr) XtAddCallback(dialogue, XmNapplyCallback, apply, client);
    XtManageChild(apply_button);
  } else {
    XtUnmanageChild(apply_button);
  }
  // The parent created by XmCreateSelectionDialog is a dialogue shell, so this call also puts the
  // dialogue on the screen.
  XtManageChild(dialogue);
  return dialogue;
}

Widget class_chooser = nullptr;

void tkSelectClass(Widget, int code, const std::vector<std::string>& names) {
  bool drain = code == HOST_DRAIN_CLASS;
  std::vector<std::string> found;
  int error = cmdClassSelection(code, names, found);
  const char* what = drain ? label(5, "Drain Startd By Class") : label(4, "Resume Startd By Class");
  // An error ends the call only if no class was found at all; with a partial result the chooser
  // opens on the classes that did arrive.
  if (error != 0 && found.empty()) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, 33, 208, "4076-120 Could not get classes for %s.\n", what);
    return;
  }
  std::vector<std::string> classes;
  for (const std::string& name : found) {
    // Keeps the first occurrence and so the order of arrival: a, b, a, c becomes a, b, c.
    if (std::find(classes.begin(), classes.end(), name) == classes.end()) classes.push_back(name);
  }
  if (classes.empty()) {
    if (drain) {
      tkInformationDialogue(toplevel, "class_select", label(102, "Information"),
                            label(2, "There are no available classes for the selected machines."), nullptr, nullptr,
                            170);
    } else {
      tkInformationDialogue(toplevel, "class_select", label(4, "Resume Startd By Class"),
                            label(1, "There are no drained or draining classes for the selected machines."),
                            nullptr, nullptr, 171);
    }
    return;
  }
  // The record must exist before the dialogue is created, because its address is handed over as
  // client data. Its text field is filled in further down, before control returns to the event
  // loop that runs the callbacks.
  open_choices.push_back({code, names, nullptr});
  ClassChoice* choice = &open_choices.back();
  Widget dialogue = tkCreateChoicesBox(
      toplevel, label(72, "Class Selections"), drain ? "class_drain" : "class_resume",
      drain ? label(5, "Drain Startd by Class") : label(4, "Resume Startd by Class"), static_cast<int>(classes.size()),
      classes, class_ok_cb, nullptr, 172, false, class_append_cb, true, choice);
  // Below the selection area: the class list being built and the button for every class.
  Widget work = XtVaCreateManagedWidget("work_area", xmRowColumnWidgetClass, dialogue, nullptr);
  choice->text = XtVaCreateManagedWidget("Text_Append", xmTextFieldWidgetClass, work, nullptr);
  Widget all = XtVaCreateManagedWidget("all_classes", xmPushButtonWidgetClass, work, nullptr);
  XtAddCallback(all, XmNactivateCallback, class_all_cb, choice);
  // Hides the selection box's own text and label, as the list is shown in "Text_Append" instead.
  // The text child still exists and supplies the value that class_ok_cb receives.
  XtUnmanageChild(XmSelectionBoxGetChild(dialogue, XmDIALOG_TEXT));
  XtUnmanageChild(XmSelectionBoxGetChild(dialogue, XmDIALOG_SELECTION_LABEL));
  class_chooser = dialogue;
}

void tkCreate_JobSort_Window() {
  open_sort_window(job_sort_shell, "jobsort", JobSortFields, job_primary_kinds, job_secondary_kinds,
                   app_data.job_sort, app_data.job_sort_2nd, 242);
}

void tkCreate_HostSort_Window() {
  open_sort_window(host_sort_shell, "hostsort", HostSortFields, host_primary_kinds, host_secondary_kinds,
                   app_data.machine_sort, app_data.machine_sort_2nd, 243);
}
