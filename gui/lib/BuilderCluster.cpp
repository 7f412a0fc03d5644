// The builder's cluster windows (cluster input and output files, the cluster selection), the
// multi-chip-module options and the conversion of a vzt_user adapter requirement.
#include <Xm/DialogS.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/SelectioB.h>
#include <Xm/Text.h>
#include <Xm/ToggleB.h>
#include <Xm/ToggleBG.h>
#include <strings.h>

#include <cstring>

#include "Bridge.h"
#include "Builder.h"
#include "BuilderSubWindows.h"
#include "BuilderWindow.h"
#include "ChoiceDialogs.h"
#include "Dialogs.h"
#include "GuiState.h"
#include "Menus.h"
#include "Messages.h"
#include "Prompts.h"

// Builds these dialogs on demand and moves data between their widgets and the current step,
// BuilderProcs. The input and output file windows share one implementation: a ClusterSide record
// tells the callbacks which window, list, count and slot number to use. Rows are found by widget
// name, so the numbering set up when a window is built has to hold for saving, refilling and
// clearing. The file windows and the chip-module window are created once and kept, while the
// cluster selection is built anew for each request and reports through a routine its caller passes
// in. The adapter conversion ends in build_set_network, which fills the network forms.
Widget cluster_in_window = nullptr;
Widget cluster_out_window = nullptr;
Widget cluster_select_window = nullptr;
Widget mcm_window = nullptr;
Widget vzt_user_box = nullptr;

namespace {

constexpr int kSet = 33;

// Packs an integer into callback client data; help_cb and set_kids get it back by casting through
// long.
XtPointer number(long value) { return reinterpret_cast<XtPointer>(value); }
void help_cb(Widget widget, XtPointer topic, XtPointer) { tkHelp(widget, static_cast<int>(reinterpret_cast<long>(topic))); }

// The label widget keeps its own copy of the compound string, so the one made here is freed at
// once.
void set_label(Widget widget, const char* text) {
  XmString label = XmStringCreateLocalized(const_cast<char*>(text));
  XtVaSetValues(widget, XmNlabelString, label, nullptr);
  XmStringFree(label);
}

// A missing widget reads as an empty string, so callers need no check of their own.
// XmTextGetString hands over allocated memory, which is copied and then released with XtFree.
std::string text_of(Widget widget) {
  if (widget == nullptr) return "";
  char* value = XmTextGetString(widget);
  std::string copy = value != nullptr ? value : "";
  XtFree(value);
  return copy;
}
// Strips spaces and tabs from both ends and keeps those inside: " /a/in " becomes "/a/in", and
// text made up of blanks becomes empty.
std::string trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

void raise_shell(Widget shell) {
  if (shell == nullptr) return;
  XtPopup(shell, XtGrabNone);
  // XtWindow has a usable window id once the shell is realized, hence the test before raising it.
  if (XtIsRealized(shell)) XRaiseWindow(XtDisplay(shell), XtWindow(shell));
}

// --- Cluster files ------------------------------------------------------------------------------------
struct ClusterSide {
  // The window member points at the global variable, not at a widget, because the two records
  // exist before either window does. Callbacks read through it and so find the window that has
  // been created since.
  bool input;
  Widget* window;
  const char* name;
  const char* left_label;
  const char* right_label;
  int help;
};
// These records have static storage, so their addresses can serve as client data for as long as
// the widgets live.
const ClusterSide kInput{true, &cluster_in_window, "clinfile", "Copy from local file                ",
                         "... to remote file", 269};
const ClusterSide kOutput{false, &cluster_out_window, "cloutfile", "Copy to local file                  ",
                          "... from remote file", 268};

// Whatever is not the output window counts as input. The output window therefore has to be stored
// in its global before rows are added to it, or those rows would get the input side's help topic.
const ClusterSide& side_of(Widget window) { return window == cluster_out_window ? kOutput : kInput; }

// The "*" makes the lookup match a descendant at any depth, so callers need not know the layers
// between the shell and its columns.
Widget column(Widget window, const char* name) {
  return window != nullptr ? XtNameToWidget(window, (std::string("*") + name).c_str()) : nullptr;
}
// Counts the label along with the text fields. A column with its label and three rows gives 4,
// which is also the number the next row must get. A missing window gives 0.
int row_count(Widget window) {
  Widget left = column(window, "lrowcolumn");
  if (left == nullptr) return 0;
  Cardinal children = 0;
  XtVaGetValues(left, XmNnumChildren, &children, nullptr);
  return static_cast<int>(children);
}
// Names are the side letter plus the row number, so 'r' and 2 look up "r2". Row 1 is the first
// file pair.
Widget field(Widget window, char side, int row) {
  return column(window, (std::string(1, side) + std::to_string(row)).c_str());
}

// Returned by reference, since save_cb rewrites the list in place. BuilderProcs must not be null
// here or in count_of.
std::vector<BuilderText>& files_of(bool input) {
  return input ? BuilderProcs->cluster_input_files : BuilderProcs->cluster_output_files;
}
int& count_of(bool input) { return input ? BuilderProcs->cluster_input_count : BuilderProcs->cluster_output_count; }
int& slots_of(bool input) { return input ? cluster_infile_slots : cluster_outfile_slots; }
// The row of the main builder window whose text shows the first file pair of this side.
BuildField* main_row(bool input) { return input ? BuildClusterInput : BuildClusterOutput; }

// Since the count includes the label, it is already the new row's number: a label and two rows
// give 3, and "l3" and "r3" are created.
void add_row_cb(Widget, XtPointer side, XtPointer) {
  Widget window = *static_cast<const ClusterSide*>(side)->window;
  int n = row_count(window);
  build_add_cluster_row(n, column(window, "lrowcolumn"), column(window, "rrowcolumn"));
}

// Works in two stages: every row is read and checked first, and the step is changed after all have
// passed. The stored pairs are then closed up without gaps and written back to the window.
void save_cb(Widget, XtPointer side, XtPointer) {
  const ClusterSide& which = *static_cast<const ClusterSide*>(side);
  Widget window = *which.window;
  int rows = row_count(window) - 1;  // row 0 holds the labels
  // A missing window gives -1 rows and a window with nothing but its labels gives 0; both end here
  // without touching the step.
  if (rows < 1 || BuilderProcs == nullptr) {
    if (window != nullptr) XtPopdown(window);
    return;
  }
  std::vector<std::string> entries;
  for (int row = 1; row <= rows; row++) {
    std::string local = trimmed(text_of(field(window, 'l', row)));
    std::string remote = trimmed(text_of(field(window, 'r', row)));
    // A row left blank on both sides is skipped, which is how a user removes a pair.
    if (local.empty() && remote.empty()) continue;
    // Half a pair stops the save. The window stays up with the user's text, and the step keeps its
    // former list because nothing has been stored yet.
    if (local.empty() || remote.empty()) {
      std::string message = builder_format(kSet, 314,
                                           "4076-128 Full path names for both local and remote files must be specified "
                                           "for Cluster input file or Cluster output file.");
      // With an observer installed the error goes through builder_dialogue; otherwise it appears
      // over this window with the side's own help topic.
      if (builder_dialogue_observer) {
        builder_dialogue("error", "error", message);
      } else {
        tkErrorDialogue(window, "error", xq_catalogue_text(nullptr, 34, 103, "Error"), message.c_str(), nullptr, nullptr,
                        nullptr, nullptr, which.help);
      }
      return;
    }
    // The comma is one of the separators build_set_cluster_file splits on when the entry is shown
    // again.
    entries.push_back(local + "," + remote);
  }
  std::vector<BuilderText>& files = files_of(which.input);
  // The list is sized to the largest of its present length, the slots and the rows, so saving does
  // not shrink it. With 2 stored, 5 slots and 3 rows it gets 5 places, all emptied before the
  // entries go in, so no old pair survives.
  size_t size = std::max<size_t>({files.size(), static_cast<size_t>(slots_of(which.input)), static_cast<size_t>(rows)});
  files.assign(size, std::nullopt);
  for (size_t i = 0; i < entries.size(); i++) files[i] = entries[i];
  count_of(which.input) = static_cast<int>(entries.size());
  // Rows beyond the saved pairs are blanked. If rows 1 and 3 were filled, two entries remain: row
  // 3 is cleared here and its pair moves up to row 2 below. The index passed is zero-based, hence
  // row - 1.
  for (int row = static_cast<int>(entries.size()) + 1; row <= rows; row++) {
    build_set_cluster_file(window, row - 1, nullptr);
  }
  for (size_t i = 0; i < entries.size(); i++) build_set_cluster_file(window, static_cast<int>(i), entries[i].c_str());
  // Keeps the main window's field in step with the list: it gets the first pair, or nothing when
  // no pair is left.
  BuildField* row = main_row(which.input);
  if (row != nullptr && row->widget != nullptr) {
    XmTextSetString(row->widget, const_cast<char*>(entries.empty() ? "" : entries[0].c_str()));
  }
  XtPopdown(window);
}

// Creates the window at the first call and reuses it afterwards; the filling and raising at the
// end happen on each call.
void cluster_window(const ClusterSide& which) {
  BuildField* row = main_row(which.input);
  // Runs before the count and files are read below, so that text this call commits from the main
  // window's field is already in the step.
  if (row != nullptr && row->widget != nullptr) Build_Get_String(row->widget, row->client_data, nullptr);
  if (*which.window == nullptr) {
    int count = BuilderProcs != nullptr ? count_of(which.input) : 0;
    int& slots = slots_of(which.input);
    // The slot number is held by reference, so raising it lasts beyond this call and also counts
    // when save_cb sizes the list. With 7 files and 5 slots it becomes 8, which leaves one spare
    // row.
    if (count > slots) slots = count + 1;
    // The extra one stands for the label row, as the loop below starts at 1: with 2 files and 5
    // slots this gives 6, and rows 1 to 5 are made.
    int rows = std::max(count, slots) + 1;
    Widget parent = job_build_window != nullptr ? job_build_window : toplevel;
    // The const_cast is needed because client data is a plain void pointer; save_cb and add_row_cb
    // read the record without changing it.
    const ActionAreaItem buttons[] = {{"Close", 0, save_cb, const_cast<ClusterSide*>(&which), 0},
                                      {"Add_Row", 0, add_row_cb, const_cast<ClusterSide*>(&which), 0},
                                      {"Cancel", 0, nullptr, nullptr, 0},
                                      {"Help", 0, help_cb, number(which.help), 0}};
    Widget scrolled = tkCreate_Scrolled_Dialogue(parent, which.name, buttons, 4, true);
    *which.window = XtParent(XtParent(scrolled));
    if (!which.input) XtVaSetValues(*which.window, XmNtitle, "Cluster Output Files", nullptr);
    if (Widget add = XtNameToWidget(*which.window, "*Add_Row")) set_label(add, "Add a row");
    // Created unmanaged and managed after the columns and rows are in place, so the form lays out
    // its children together instead of once per child.
    Widget work = XtVaCreateWidget("work_area", xmFormWidgetClass, scrolled, XmNfractionBase, 100, nullptr);
    // With a fraction base of 100, position 50 is the middle: this column takes the left half and
    // its partner the right.
    Widget left = XtVaCreateManagedWidget("lrowcolumn", xmRowColumnWidgetClass, work, XmNtopAttachment, XmATTACH_FORM,
                                          XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_POSITION,
                                          XmNrightPosition, 50, nullptr);
    Widget right = XtVaCreateManagedWidget("rrowcolumn", xmRowColumnWidgetClass, work, XmNtopAttachment,
                                           XmATTACH_FORM, XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition, 50,
                                           XmNrightAttachment, XmATTACH_FORM, nullptr);
    // Each label has to be the first child of its column. row_count includes it, and that is what
    // makes file rows start at number 1.
    Widget left_label = XtVaCreateManagedWidget("llabel", xmLabelWidgetClass, left, nullptr);
    set_label(left_label, which.left_label);
    Widget right_label = XtVaCreateManagedWidget("rlabel", xmLabelWidgetClass, right, nullptr);
    set_label(right_label, which.right_label);
    for (Widget widget : {left, right, left_label, right_label}) tkAddHelp(widget, which.help);
    // The window's global has been set by now, which build_add_cluster_row relies on to tell the
    // output side from the input side.
    for (int i = 1; i < rows; i++) build_add_cluster_row(i, left, right);
    XtManageChild(work);
    XtManageChild(XtParent(scrolled));
  }
  // Done on reopening too, so rows that have a stored pair show the step's value again rather than
  // an edit that was not saved.
  if (BuilderProcs != nullptr) {
    std::vector<BuilderText>& files = files_of(which.input);
    // The count and the vector's length are separate values, so the loop stops at the smaller one.
    // An empty slot is passed as null, which blanks its row.
    for (int i = 0; i < count_of(which.input) && i < static_cast<int>(files.size()); i++) {
      build_set_cluster_file(*which.window, i, files[static_cast<size_t>(i)] ? files[static_cast<size_t>(i)]->c_str() : nullptr);
    }
  }
  raise_shell(*which.window);
}

// --- Cluster selection ----------------------------------------------------------------------------------
void (*selection_ok)(const char* list) = nullptr;

// Builds the list from the names of the toggles that are set, since each cluster's toggle is named
// after it. Toggles c1 and c3 give "c1 c3 ", with a blank after each name; with none set the
// routine gets an empty string.
void selection_ok_cb(Widget, XtPointer routine, XtPointer) {
  Widget shell = cluster_select_window;
  std::string list;
  bool any = false;
  Widget box = shell != nullptr ? XtNameToWidget(shell, "*cluster_select_box") : nullptr;
  if (box != nullptr) {
    WidgetList children = nullptr;
    Cardinal count = 0;
    XtVaGetValues(box, XmNchildren, &children, XmNnumChildren, &count, nullptr);
    for (Cardinal i = 0; i < count; i++) {
      if (!XmToggleButtonGetState(children[i])) continue;
      if (strcmp(XtName(children[i]), "any") == 0) {
        any = true;
      } else {
        list += std::string(XtName(children[i])) + " ";
      }
    }
  }
  // "any" overrides individual names: choosing c1 and any together yields just "any".
  if (any) list = "any";
  // The caller's routine arrives as client data and is cast back to the type it had in
  // bldClusterSelect; the two types must stay the same.
  auto ok = reinterpret_cast<void (*)(const char*)>(routine);
  if (ok != nullptr) ok(list.c_str());
  // Xt puts off the real destruction until the running callbacks are done, so a button may destroy
  // the shell it belongs to.
  if (shell != nullptr) XtDestroyWidget(shell);
  cluster_select_window = nullptr;
}

// Closes the window without calling the caller's routine, so the earlier selection stands.
void selection_cancel_cb(Widget, XtPointer, XtPointer) {
  if (cluster_select_window != nullptr) XtDestroyWidget(cluster_select_window);
  cluster_select_window = nullptr;
}

// --- Multi-chip-module options ----------------------------------------------------------------------------
WidgetClass* const kRadio = &xmRowColumnWidgetClass;
// Holds the address of Motif's class variable, not its value, so the class pointer is fetched when
// the table is used rather than when it is initialised.
WidgetClass* const kEntry = &xmToggleButtonGadgetClass;
// The option's number is kept as client data, where set_kids later compares it with the step's
// value.
BuildField mcm_entry(const char* name, long value, int help) {
  return {name, nullptr, nullptr, kEntry, XmNvalueChangedCallback, Build_Booger, number(value), nullptr, nullptr,
          nullptr, help};
}
// Ties a group of options to one radio box whose choice is handed to cmdSetMcm.
BuildField mcm_box(const char* name, BuildField* kids, int help) {
  return {name, nullptr, nullptr, kRadio, XmNentryCallback, Build_Get_Radio, reinterpret_cast<XtPointer>(cmdSetMcm),
          Radio_Args, nullptr, kids, help};
}
// A null name ends a table; the loops over these tables stop there, so each table needs this entry
// last.
BuildField mcm_end() { return {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0}; }

// The numbers run on across the three tables, 0 to 2, 3 to 5 and 6 to 7. All three boxes report to
// cmdSetMcm, so the number alone has to tell which group was changed.
BuildField McmMem_Kids[] = {mcm_entry("MCM_MEM_REQ", 0, 274), mcm_entry("MCM_MEM_PREF", 1, 274),
                            mcm_entry("MCM_MEM_NONE", 2, 274), mcm_end()};
BuildField McmSni_Kids[] = {mcm_entry("MCM_SNI_REQ", 3, 275), mcm_entry("MCM_SNI_PREF", 4, 275),
                            mcm_entry("MCM_SNI_NONE", 5, 275), mcm_end()};
BuildField McmAlloc_Kids[] = {mcm_entry("MCM_DISTRIBUTE", 6, 276), mcm_entry("MCM_ACCUMULATE", 7, 276), mcm_end()};

// Sets the option whose number equals the value and clears its siblings: 4 sets MCM_SNI_PREF and
// turns off the other two. A number outside the group leaves them all off. The final False keeps
// the toggles' callbacks from running, so showing a value does not store it again.
void set_kids(BuildField* kids, int value) {
  if (mcm_window == nullptr) return;
  for (BuildField* kid = kids; kid->name != nullptr; kid++) {
    if (kid->widget != nullptr) {
      XmToggleButtonGadgetSetState(kid->widget, reinterpret_cast<long>(kid->client_data) == value, False);
    }
  }
}

// --- vzt_user conversion ----------------------------------------------------------------------------------
const char* const kConversions[] = {"network.MPI", "network.DEXI", "Nothing; Ignore it"};

}  // namespace

BuildField MCMOptsRadioButtons[] = {mcm_box("MCM_MEM", McmMem_Kids, 274), mcm_box("MCM_SNI", McmSni_Kids, 275),
                                    mcm_box("MCM_ALLOC", McmAlloc_Kids, 276), mcm_end()};

// --- Cluster files -------------------------------------------------------------------------------------------
void Build_Cluster_Input(Widget, XtPointer, XtPointer) { cluster_window(kInput); }
void Build_Cluster_Output(Widget, XtPointer, XtPointer) { cluster_window(kOutput); }
void Build_Add_ClusterIn(Widget widget, XtPointer, XtPointer) { add_row_cb(widget, const_cast<ClusterSide*>(&kInput), nullptr); }
void Build_Add_ClusterOut(Widget widget, XtPointer, XtPointer) {
  add_row_cb(widget, const_cast<ClusterSide*>(&kOutput), nullptr);
}
void Build_Save_ClusterIn(Widget widget, XtPointer, XtPointer) { save_cb(widget, const_cast<ClusterSide*>(&kInput), nullptr); }
void Build_Save_ClusterOut(Widget widget, XtPointer, XtPointer) {
  save_cb(widget, const_cast<ClusterSide*>(&kOutput), nullptr);
}

// The number must be the present row_count, because later lookups go by the names built from it.
// Adding one field to each column in the same call keeps the pairs side by side.
void build_add_cluster_row(int n, Widget left, Widget right) {
  if (left == nullptr || right == nullptr) return;
  const ClusterSide& which = side_of(tkTopShell(left));
  Widget local = XtVaCreateManagedWidget(("l" + std::to_string(n)).c_str(), xmTextWidgetClass, left, nullptr);
  Widget remote = XtVaCreateManagedWidget(("r" + std::to_string(n)).c_str(), xmTextWidgetClass, right, nullptr);
  tkAddHelp(local, which.help);
  tkAddHelp(remote, which.help);
}

// Splits at commas and blanks: "/a/in, /b/out" gives "/a/in" on the left and "/b/out" on the
// right. A single word leaves the right side blank, further words are dropped, and null text
// blanks both fields.
void build_set_cluster_file(Widget window, int index, const char* text) {
  if (window == nullptr) return;
  std::string all = text != nullptr ? text : "";
  std::string local, remote;
  size_t start = all.find_first_not_of(", \t");
  if (start != std::string::npos) {
    size_t end = all.find_first_of(", \t", start);
    local = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end != std::string::npos) {
      size_t next = all.find_first_not_of(", \t", end);
      if (next != std::string::npos) {
        size_t stop = all.find_first_of(", \t", next);
        remote = all.substr(next, stop == std::string::npos ? std::string::npos : stop - next);
      }
    }
  }
  // The index is zero-based while row 0 holds the labels. Index 4 in a window with three rows
  // means row 5, so rows 4 and 5 are added first.
  int row = index + 1;
  while (row_count(window) <= row) build_add_cluster_row(row_count(window), column(window, "lrowcolumn"), column(window, "rrowcolumn"));
  if (Widget l = field(window, 'l', row)) XmTextSetString(l, const_cast<char*>(local.c_str()));
  if (Widget r = field(window, 'r', row)) XmTextSetString(r, const_cast<char*>(remote.c_str()));
}

// Blanks the text but keeps the rows, so the window does not lose its size.
void clear_cluster_files(Widget window, int rows) {
  for (int row = 1; row <= rows; row++) {
    if (Widget l = field(window, 'l', row)) XmTextSetString(l, const_cast<char*>(""));
    if (Widget r = field(window, 'r', row)) XmTextSetString(r, const_cast<char*>(""));
  }
}

// Affects the windows that exist and leaves the step's stored lists alone. One is subtracted for
// the label row.
void cluster_files_clear() {
  for (Widget window : {cluster_in_window, cluster_out_window}) {
    if (window != nullptr) clear_cluster_files(window, row_count(window) - 1);
  }
}

// --- Cluster selection ----------------------------------------------------------------------------------------
Widget bldClusterSelect(Widget parent, void (*ok)(const char* list)) {
  // An earlier selection is discarded, so at most one is on record and its buttons carry the
  // latest caller's routine.
  if (cluster_select_window != nullptr) XtDestroyWidget(cluster_select_window);
  selection_ok = ok;
  Widget over = parent != nullptr ? parent : (job_build_window != nullptr ? job_build_window : toplevel);
  // The dialog shell pops up as soon as its pane is managed, before the frame is filled in: it must
  // take the size the filled work area asks for, or the toggles lie under the action area.
  Widget shell = XtVaCreatePopupShell("launch", xmDialogShellWidgetClass, tkTopShell(over), XmNtitle,
                                      xq_catalogue_text(nullptr, 34, 157, "Select cluster"), XmNdeleteResponse,
                                      XmDESTROY, XmNallowShellResize, True, nullptr);
  cluster_select_window = shell;
  // Covers the shell being closed from its window frame, which destroys it. The comparison matters
  // because an old shell's destruction can finish after its successor was recorded, and must not
  // wipe that out.
  XtAddCallback(shell, XmNdestroyCallback,
                [](Widget widget, XtPointer, XtPointer) {
                  if (cluster_select_window == widget) cluster_select_window = nullptr;
                },
                nullptr);
  // The routine travels as the Ok button's client data, and selection_ok_cb turns it back into a
  // function pointer.
  const ActionAreaItem buttons[] = {{"Ok", 0, selection_ok_cb, reinterpret_cast<XtPointer>(ok), 0},
                                    {"Cancel", 0, selection_cancel_cb, nullptr, 0},
                                    {"Help", 0, help_cb, number(265), 0}};
  Widget work = tkCreate_Custom_Dialogue(shell, "cluster_select", buttons, 3, false);
  tkAddHelp(work, 265);
  Widget frame = XtVaCreateManagedWidget("cluster_select_frame", xmFrameWidgetClass, work, XmNtopAttachment,
                                         XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment,
                                         XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, nullptr);
  Widget title = XtVaCreateManagedWidget("cluster_select_label", xmLabelWidgetClass, frame, XmNchildType,
                                         XmFRAME_TITLE_CHILD, nullptr);
  set_label(title, xq_catalogue_text(nullptr, 34, 158, "Select one or more clusters or any"));
  Widget box = XtVaCreateManagedWidget("cluster_select_box", xmRowColumnWidgetClass, frame, nullptr);
  // The widget's name is the cluster's name, which is what selection_ok_cb collects. Null entries
  // are skipped, and a null table gives no cluster toggles.
  for (int i = 0; i < config_info.cluster_count && config_info.clusters != nullptr; i++) {
    if (config_info.clusters[i] != nullptr) {
      XtVaCreateManagedWidget(config_info.clusters[i], xmToggleButtonWidgetClass, box, nullptr);
    }
  }
  // Added even if no cluster is configured. selection_ok_cb recognises it by this exact name.
  XtVaCreateManagedWidget("any", xmToggleButtonWidgetClass, box, nullptr);
  XtManageChild(work);
  XtManageChild(XtParent(work));
  center_me(over, shell);
  // The rest of the interface waits for the choice.
  XtPopup(shell, XtGrabExclusive);
  return shell;
}

void bld_cluster_select_cb(const char* list) { cmdSetCluster(list); }

void BuildCluster(Widget, XtPointer, XtPointer) { bldClusterSelect(job_build_window, bld_cluster_select_cb); }

// Shows the chosen clusters on the Submit button. "any" is matched in either case, an empty list
// brings back the plain label, and "c1 c3 " gives "Submit to" with the names on a second line.
void bldJobSubmitCluster(const char* list) {
  if (job_build_window == nullptr || list == nullptr) return;
  Widget submit = XtNameToWidget(job_build_window, "*Submit");
  if (submit == nullptr) return;
  std::string label;
  if (strcasecmp(list, "any") == 0) {
    label = xq_catalogue_text(nullptr, 34, 155, "Submit to any cluster");
  } else if (*list == '\0') {
    label = xq_catalogue_text(nullptr, 34, 87, "Submit");
  } else {
    label = builder_format(34, 156, "Submit to\n%1$s ", list);
  }
  // XmStringCreateLtoR turns the newline in the label into a line break on the button.
  XmString text = XmStringCreateLtoR(const_cast<char*>(label.c_str()), const_cast<char*>(XmFONTLIST_DEFAULT_TAG));
  XtVaSetValues(submit, XmNlabelString, text, nullptr);
  XmStringFree(text);
  XtPopdown(job_build_window);
  XtPopup(job_build_window, XtGrabNone);
}

// --- Multi-chip-module options ------------------------------------------------------------------------------------
void sensitize_MCMbtn(int on) {
  if (bld_mcm_button != nullptr) XtSetSensitive(bld_mcm_button, on != 0);
}
// These three have no effect until the options window exists, because set_kids returns early
// without it.
void set_mcm_mem_toggles(int value) { set_kids(McmMem_Kids, value); }
void set_mcm_sni_toggles(int value) { set_kids(McmSni_Kids, value); }
void set_mcm_alloc_toggles(int value) { set_kids(McmAlloc_Kids, value); }

void Build_MCMopts(Widget, XtPointer, XtPointer) {
  if (mcm_window == nullptr) {
    Widget parent = job_build_window != nullptr ? job_build_window : toplevel;
    const ActionAreaItem buttons[] = {{"Close", 0, nullptr, nullptr, 0}, {"Help", 0, help_cb, number(273), 0}};
    Widget work = tkCreate_Custom_Dialogue(parent, "mcmopts", buttons, 2, true);
    mcm_window = XtParent(XtParent(work));
    XtVaSetValues(mcm_window, XmNtitle, "MCM options", nullptr);
    // The first field is given the work area to attach to; the following ones pass null.
    for (int i = 0; MCMOptsRadioButtons[i].name != nullptr; i++) {
      bldCreate_Field(work, &MCMOptsRadioButtons[i], i == 0 ? work : nullptr, 0, false);
    }
    XtManageChild(work);
  }
  sensitize_MCMbtn(1);
  // Repeated on each opening, so the toggles follow the step even if it changed while the window
  // was closed.
  if (BuilderProcs != nullptr) {
    set_mcm_mem_toggles(BuilderProcs->mcm_mem);
    set_mcm_sni_toggles(BuilderProcs->mcm_sni);
    set_mcm_alloc_toggles(BuilderProcs->mcm_alloc);
  }
  WidgetList children = nullptr;
  Cardinal count = 0;
  XtVaGetValues(mcm_window, XmNchildren, &children, XmNnumChildren, &count, nullptr);
  // Managing the child of a Motif dialog shell is what puts the dialog on the screen, so this
  // brings it back after it was closed.
  if (count > 0) XtManageChild(children[0]);
  raise_shell(mcm_window);
}

// --- vzt_user conversion ---------------------------------------------------------------------------------------
void adapt2net_cb(Widget, XtPointer, XtPointer call_data) {
  auto* selection = static_cast<XmSelectionBoxCallbackStruct*>(call_data);
  std::string chosen;
  // Without call data the choice stays empty and the callback ends at the test below.
  if (selection != nullptr) {
    char* text = static_cast<char*>(XmStringUnparse(selection->value, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr,
                                                    0, XmOUTPUT_ALL));
    chosen = text != nullptr ? text : "";
    XtFree(text);
  }
  // The "Nothing; Ignore it" choice ends here too, with the network unchanged.
  if (chosen != "network.MPI" && chosen != "network.DEXI") return;
  xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 113,
                 "The information in the Network window is generated from the Adapter %1$s in the \"Requirements\" "
                 "line.\n",
                 "vzt_user");
  bool dexi_chosen = chosen == "network.DEXI";
  // Adapter "css0" and mode "us" are set for the chosen protocol. The last argument asks for the
  // widgets to be updated too, so the network forms must already exist, or build_set_network
  // reports a problem and returns.
  build_set_network(dexi_chosen ? dexi : mpi, dexi_chosen ? 1 : 0, "css0,us", "file", 1);
}

void build_confirm_vzt_user() {
  std::vector<std::string> items(kConversions, kConversions + 3);
  Widget parent = job_build_window != nullptr ? job_build_window : toplevel;
  vzt_user_box = tkCreateChoicesBox(parent, xq_catalogue_text(nullptr, 34, 70, "Convert Adapter=='vzt_user' to:"),
                                    "adapt2net", xq_catalogue_text(nullptr, 34, 69, "Conversion Instructions"), 3, items,
                                    adapt2net_cb, nullptr, 202, true, nullptr, false, nullptr);
  XmString select = XmStringCreateLocalized(const_cast<char*>(xq_catalogue_text(nullptr, 34, 85, "Select one.")));
  XtVaSetValues(vzt_user_box, XmNselectionLabelString, select, nullptr);
  XmStringFree(select);
  // The text field and the Cancel button are hidden, so the answer comes from the list and is
  // confirmed with Ok.
  for (unsigned char child : {XmDIALOG_TEXT, XmDIALOG_CANCEL_BUTTON}) {
    if (Widget widget = XmSelectionBoxGetChild(vzt_user_box, child)) XtUnmanageChild(widget);
  }
  // The hidden text field still supplies the value the callback receives. Presetting it with the
  // first conversion means that pressing Ok straight away gives "network.MPI".
  XmString first = XmStringCreateLocalized(const_cast<char*>(kConversions[0]));
  XtVaSetValues(vzt_user_box, XmNtextString, first, nullptr);
  XmStringFree(first);
  // List positions count from 1. The False suppresses the list's selection callback, which is why
  // the text was set separately above.
  if (Widget list = XmSelectionBoxGetChild(vzt_user_box, XmDIALOG_LIST)) XmListSelectPos(list, 1, False);
}
