/*
 * Builds the job builder's sub-windows and choice boxes and moves values between their widgets and
 * the current step, BuilderProcs. Tables of BuildField describe the rows; the first call of a
 * window routine turns its table into widgets, and later calls raise the finished window. Input
 * reaches the step through setters carried as callback data, either when a widget's own callback
 * fires or in bulk from subwindows_commit. The way back is subwindows_show_step for texts and
 * subwindows_set_toggles for the node model and blocking boxes. The resources and task geometry
 * editors differ: their rows have no setter, and Save checks all rows and composes one string from
 * them.
 */
#include "BuilderSubWindows.h"

#include "CmdUtil.h"

#include <Xm/DialogS.h>
#include <Xm/PushB.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/RowColumn.h>
#include <Xm/ScrolledW.h>
#include <Xm/SelectioB.h>
#include <Xm/Text.h>
#include <Xm/ToggleBG.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>

#include "Bridge.h"
#include "Builder.h"
#include "BuilderWindow.h"
#include "ChoiceDialogs.h"
#include "Dialogs.h"
#include "GuiState.h"
#include "JobSenders.h"
#include "Menus.h"
#include "Messages.h"
#include "Prompts.h"
#include "Runner.h"
#include "TextUtilities.h"
#include "qm/CText.h"
#include "qm/JobCommandFile.h"

// These row pointers are null until add_rows has created the row in question, so code that may run
// before the window is built goes through exists(), show() or sensitize(), which accept null.
BuildField *BuildReqArchitecture, *BuildReqOpSys, *BuildReqDisk, *BuildReqMemory, *BuildReqLargeMemory,
    *BuildReqTotalMemory, *BuildReqMachine, *BuildReqFeature, *BuildReqPool, *BuildReqQM_Version,
    *BuildReqConnectivity, *BuildRequirement;
BuildField *BuildPrfArchitecture, *BuildPrfOpSys, *BuildPrfDisk, *BuildPrfMemory, *BuildPrfLargeMemory,
    *BuildPrfTotalMemory, *BuildPrfMachine, *BuildPrfFeature, *BuildPrfPool, *BuildPrfQM_Version,
    *BuildPrfConnectivity, *BuildPreference;
// BuildBlockingEdit is not a row of the nodes table but the input beside the "Integer" entry.
// Loops over Nodes_Fields do not reach it, which is why commit, clear and show name it separately.
BuildField *BuildNodeModel, *BuildMinNodes, *BuildMaxNodes, *BuildTasksPerNode, *BuildTotalTasks, *BuildBlocking,
    *BuildBlockingEdit, *BuildTaskGeometry;
BuildField *BuildOBSelect, *BuildOBSize, *BuildOBShape, *BuildOBPartition, *BuildOBConnection, *BuildOBRotate;

// A null shell means the window has not been built yet, and window_routine decides on that alone.
// geometry_window is the exception: set_geometry_nodes destroys and replaces it for each new node
// count.
Widget requirements_window, preferences_window, limits_window, ckpt_window, nodes_window, orbis_window,
    resources_window, geometry_window;
// The inputs of the resources window, matched by index with resource_names. Save and restore both
// rely on the two lists having the same order.
std::vector<Widget> Resources_array;
Widget class_choices_box = nullptr;

namespace {

// The message catalogue set passed with the message numbers; the text beside each number is the
// fallback wording.
constexpr int kSet = 33;

// Addresses of the widget class variables, not the classes themselves. A row's kind is tested by
// comparing these addresses, as is_text does, so tables should use these constants.
WidgetClass* const kText = &xmTextWidgetClass;
WidgetClass* const kRadio = &xmRowColumnWidgetClass;
WidgetClass* const kEntry = &xmToggleButtonGadgetClass;
WidgetClass* const kButton = &xmPushButtonWidgetClass;

// Packs a setter function into the one pointer an Xt callback can carry. The receiver must cast it
// back to exactly the same function type: TextSetter for text rows, NumberSetter for radio rows,
// as subwindows_commit does.
template <class Setter>
XtPointer as_data(Setter setter) {
  return reinterpret_cast<XtPointer>(setter);
}
// Carries a small integer in the pointer itself, so there is no storage to keep alive. help_cb and
// set_entries turn it back with a cast to long.
XtPointer number(long value) { return reinterpret_cast<XtPointer>(value); }

// The activate callback runs Build_Get_String with the setter as client data. Text that was typed
// but not activated has therefore not reached the step, and subwindows_commit makes the same call
// for the rows to collect it.
BuildField text_row(const char* name, TextSetter setter, BuildField** self, int help, BuildField* children = nullptr) {
  return {name, nullptr, nullptr, kText, XmNactivateCallback, Build_Get_String, as_data(setter), Text_Args, self,
          children, help};
}
// The setter belongs to the box and the numbers belong to its entries in kids. subwindows_commit
// joins the two by calling the box's setter with the number of the entry that is on.
BuildField radio_row(const char* name, NumberSetter setter, BuildField** self, BuildField* kids, int help) {
  return {name, nullptr, nullptr, kRadio, XmNentryCallback, Build_Get_Radio, as_data(setter), Radio_Args, self, kids,
          help};
}
// The value is the code held in the step for this choice, so it must agree with what set_entries
// is given and what the row's setter expects. The optional beside table adds an input next to the
// entry.
BuildField entry(const char* name, long value, int help, BuildField* beside = nullptr) {
  return {name, nullptr, nullptr, kEntry, XmNvalueChangedCallback, Build_Booger, number(value), nullptr, nullptr,
          beside, help};
}
BuildField choice_button(const char* name, XtCallbackProc routine, int help) {
  return {name, "choices", nullptr, kButton, XmNactivateCallback, routine, nullptr, QM_Button_Args, nullptr, nullptr,
          help};
}
// Like text_row, but marked "childinput" and meant for the beside table of an entry. Its self
// pointer is filled by the inner loop of set_self.
BuildField child_input(const char* name, TextSetter setter, BuildField** self, int help) {
  return {name, "childinput", nullptr, kText, XmNactivateCallback, Build_Get_String, as_data(setter), Text_Args, self,
          nullptr, help};
}
// The null name ends a table. The loops over the tables test for it and have no other bound, so
// each table needs this as its last element.
BuildField end_field() { return {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0}; }

// True once the descriptor is known and its widget was created. This one test covers both a window
// that is not built and a row that could not be made.
bool exists(const BuildField* field) { return field != nullptr && field->widget != nullptr; }
bool is_text(const BuildField* field) { return field->widget_class == kText; }

// Sets a self pointer the first time; descriptors without one are found by their table.
void set_self(BuildField* row) {
  if (row->self != nullptr) *row->self = row;
  for (BuildField* kid = row->children; kid != nullptr && kid->name != nullptr; kid++) {
    for (BuildField* beside = kid->children; beside != nullptr && beside->name != nullptr; beside++) {
      if (beside->self != nullptr) *beside->self = beside;
    }
  }
}

// XmTextGetString returns allocated memory that the caller must release. The text is copied into a
// string first, and XtFree accepts the null case.
std::string text_of(Widget widget) {
  if (widget == nullptr) return "";
  char* value = XmTextGetString(widget);
  std::string copy = value != nullptr ? value : "";
  XtFree(value);
  return copy;
}
std::string row_text(const BuildField* row) { return exists(row) ? text_of(row->widget) : ""; }

// Null text blanks the row. Setting the string does not fire the activate callback, so showing a
// value does not store it in the step; callers that want both must also call the setter, as
// Build_Save_Geometry does.
void show(BuildField* row, const char* text) {
  if (exists(row)) XmTextSetString(row->widget, const_cast<char*>(text != nullptr ? text : ""));
}
void show(BuildField* row, const BuilderText& text) { show(row, text ? text->c_str() : nullptr); }
// Zero or less stands for "not set" and gives a blank row instead of a "0": 4 shows "4", 0 shows
// nothing.
void show_count(BuildField* row, int value) { show(row, value > 0 ? std::to_string(value).c_str() : ""); }

// Acts on the input's parent, because Xt makes the descendants of an insensitive widget
// insensitive too. Whatever shares that container with the input follows it.
void sensitize(BuildField* row, bool on) {
  if (exists(row)) XtSetSensitive(XtParent(row->widget), on);
}

// Turns on the entry whose number equals "on" and turns the others off. With 2 and the Blocking
// entries, "Integer" is on; a number no entry has, such as 0 or -1, leaves the box with none on.
// The last argument, False, suppresses the value-changed callback, so loading a step does not
// write back to it.
void set_entries(BuildField* kids, int on) {
  for (BuildField* kid = kids; kid != nullptr && kid->name != nullptr; kid++) {
    if (kid->widget != nullptr) {
      XmToggleButtonGadgetSetState(kid->widget, reinterpret_cast<long>(kid->client_data) == on, False);
    }
  }
}

void help_cb(Widget widget, XtPointer topic, XtPointer) { tkHelp(widget, static_cast<int>(reinterpret_cast<long>(topic))); }

// An error or information dialogue over a sub-window (the builder's observer sees it first).
void window_dialogue(Widget over, const char* kind, const char* name, const std::string& message, int help) {
  if (builder_dialogue_observer) {
    builder_dialogue(kind, name, message);
    return;
  }
  Widget parent = over != nullptr ? over : (job_build_window != nullptr ? job_build_window : toplevel);
  if (strcmp(kind, "error") == 0) {
    tkErrorDialogue(parent, name, xq_catalogue_text(nullptr, 34, 103, "Error"), message.c_str(), nullptr, nullptr,
                    nullptr, nullptr, help);
  } else {
    tkInformationDialogue(parent, name, xq_catalogue_text(nullptr, 34, 102, "Information"), message.c_str(), nullptr,
                          nullptr, help);
  }
}

// A sub-window: the dialogue shell and its form over the builder, with the buttons; the rows of
// the table in column layout. Returns the shell; the work area is left unmanaged-free (managed).
struct SubWindow {
  Widget shell = nullptr;
  Widget pane = nullptr;
  Widget work = nullptr;
};

// tkCreate_Custom_Dialogue returns the innermost work area, and the other two widgets are found by
// walking up: the parent is the pane and the parent of that is the shell. The count must equal the
// number of buttons in the array.
SubWindow make_window(const char* name, const ActionAreaItem* buttons, int count) {
  Widget parent = job_build_window != nullptr ? job_build_window : toplevel;
  SubWindow window;
  window.work = tkCreate_Custom_Dialogue(parent, name, buttons, count, true);
  window.pane = XtParent(window.work);
  window.shell = XtParent(window.pane);
  return window;
}

// The first row is given the form as its reference widget and the later rows get null. The self
// pointer is set only after the widget exists, so a row that failed to build keeps its global
// pointer null.
void add_rows(Widget form, BuildField* table, bool narrow) {
  for (int i = 0; table[i].name != nullptr; i++) {
    if (bldCreate_Field(form, &table[i], i == 0 ? form : nullptr, 1, narrow) != nullptr) set_self(&table[i]);
  }
}

// Shows a built window again.
void raise_window(Widget shell) {
  if (shell == nullptr) return;
  WidgetList children = nullptr;
  Cardinal count = 0;
  XtVaGetValues(shell, XmNchildren, &children, XmNnumChildren, &count, nullptr);
  if (count > 0) XtManageChild(children[0]);
  XtPopup(shell, XtGrabNone);
  if (XtIsRealized(shell)) XRaiseWindow(XtDisplay(shell), XtWindow(shell));
}

// The first call of a window routine builds it (while the builder is built); later calls show it.
template <class Build>
void window_routine(Widget& shell, Build build) {
  if (shell == nullptr) {
    shell = build();
    return;
  }
  raise_window(shell);
}

// --- Tables -----------------------------------------------------------------------------------------
void req_feature_cb(Widget, XtPointer, XtPointer);
// These callbacks are declared ahead because the choice tables below need their addresses, while
// their bodies need the row pointers and ListChoice further down.
void prf_feature_cb(Widget, XtPointer, XtPointer);
void req_pool_cb(Widget, XtPointer, XtPointer);
void prf_pool_cb(Widget, XtPointer, XtPointer);

BuildField Req_Feature_Choice[] = {choice_button("Req_Feature_Choice", req_feature_cb, 37), end_field()};
BuildField Prf_Feature_Choice[] = {choice_button("Prf_Feature_Choice", prf_feature_cb, 37), end_field()};
BuildField Req_Pool_Choice[] = {choice_button("Req_Pool_Choice", req_pool_cb, 129), end_field()};
BuildField Prf_Pool_Choice[] = {choice_button("Prf_Pool_Choice", prf_pool_cb, 129), end_field()};

// The numbers 1 to 4 are the node model codes that Build_NodeModel switches on.
// subwindows_builder_opened reaches the last two entries by position, so the order matters as well
// as the values.
BuildField NodeModel_Kids[] = {entry("NodeModel_TPN", 1, 204), entry("NodeModel_TT", 2, 204),
                               entry("NodeModel_Block", 3, 204), entry("NodeModel_TaskGeom", 4, 204), end_field()};
BuildField Blocking_Beside[] = {child_input("childinput", cmdSetBlockingInteger, &BuildBlockingEdit, 214),
                                end_field()};
// The nested table hangs the integer input beside entry 2. Build_Blocking enables that input for 2
// and for no other value.
BuildField Blocking_Kids[] = {entry("None", 1, 214), entry("Integer", 2, 214, Blocking_Beside),
                              entry("Unlimited", 3, 214), end_field()};
BuildField Geometry_Choice[] = {choice_button("Create_Geometry", Build_Size_Geometry, 205), end_field()};

BuildField OBSelect_Kids[] = {entry("OB_BySize", 1, 294), entry("OB_ByShape", 2, 294),
                              entry("OB_ByPartition", 3, 294), end_field()};
BuildField OBConnection_Kids[] = {entry("Torus", 1, 300), entry("Mesh", 2, 300), entry("Prefer_Torus", 3, 300),
                                  end_field()};
BuildField OBRotate_Kids[] = {entry("True", 1, 301), entry("False", 2, 301), end_field()};

// These wrappers route the radio setter through the Build_ functions, so a choice changes which
// rows are usable as well as the step. Rows such as "connection" and "rotate" govern no others and
// use their cmdSet function directly.
void blocking_row(int n) { Build_Blocking(n); }
void node_model_row(int n) { Build_NodeModel(n); }
void ob_select_row(int n) { Build_OB_Select(n); }

// The resources window's rows: the configured names (without "*") in configuration order.
std::vector<std::string> resource_names;

// The geometry window's rows.
std::vector<Widget> geometry_row_widgets;

}  // namespace

// The position of a row is its index into the step's req array: "Architecture" is 0, "OpSys" is 1,
// and so on. The last row, index 11, is mapped to PART_OTHER instead. Inserting or moving a row
// without changing that mapping shows values in the wrong rows.
BuildField Requirements_Fields[] = {
    text_row("Architecture", cmdSetReqArchitecture, &BuildReqArchitecture, 32),
    text_row("OpSys", cmdSetReqOpSys, &BuildReqOpSys, 33),
    text_row("Disk", cmdSetReqDisk, &BuildReqDisk, 34),
    text_row("Memory", cmdSetReqMemory, &BuildReqMemory, 35),
    text_row("LargePageMemory", cmdSetReqLargeMemory, &BuildReqLargeMemory, 246),
    text_row("TotalMemory", cmdSetReqTotalMemory, &BuildReqTotalMemory, 247),
    text_row("Machines", cmdSetReqMachine, &BuildReqMachine, 36),
    text_row("Features", cmdSetReqFeature, &BuildReqFeature, 37, Req_Feature_Choice),
    text_row("Pool", cmdSetReqPool, &BuildReqPool, 129, Req_Pool_Choice),
    text_row("QM_Version", cmdSetReqQM_Version, &BuildReqQM_Version, 203),
    text_row("Connectivity", cmdSetReqConnectivity, &BuildReqConnectivity, 256),
    text_row("Requirement", cmdSetRequirement, &BuildRequirement, 131),
    end_field()};

// Must keep the same length and order as Requirements_Fields, because subwindows_show_step walks
// both tables with one index and looks for the end only in the other one.
BuildField Preferences_Fields[] = {
    text_row("Architecture", cmdSetPrfArchitecture, &BuildPrfArchitecture, 32),
    text_row("OpSys", cmdSetPrfOpSys, &BuildPrfOpSys, 33),
    text_row("Disk", cmdSetPrfDisk, &BuildPrfDisk, 34),
    text_row("Memory", cmdSetPrfMemory, &BuildPrfMemory, 35),
    text_row("LargePageMemory", cmdSetPrfLargeMemory, &BuildPrfLargeMemory, 246),
    text_row("TotalMemory", cmdSetPrfTotalMemory, &BuildPrfTotalMemory, 247),
    text_row("Machines", cmdSetPrfMachine, &BuildPrfMachine, 36),
    text_row("Features", cmdSetPrfFeature, &BuildPrfFeature, 37, Prf_Feature_Choice),
    text_row("Pool", cmdSetPrfPool, &BuildPrfPool, 129, Prf_Pool_Choice),
    text_row("QM_Version", cmdSetPrfQM_Version, &BuildPrfQM_Version, 203),
    text_row("Connectivity", cmdSetPrfConnectivity, &BuildPrfConnectivity, 256),
    text_row("Preference", cmdSetPreference, &BuildPreference, 132),
    end_field()};

// The rows have no self pointer and are reached by index. The list of limits in
// subwindows_show_step has the same eight values in this order, so a change here needs the same
// change there.
BuildField Limits_Fields[] = {text_row("cpu_limit", cmdSetCpuLimit, nullptr, 41),
                              text_row("data_limit", cmdSetDataLimit, nullptr, 42),
                              text_row("core_limit", cmdSetCoreLimit, nullptr, 43),
                              text_row("rss_limit", cmdSetRssLimit, nullptr, 46),
                              text_row("file_limit", cmdSetFileLimit, nullptr, 44),
                              text_row("stack_limit", cmdSetStackLimit, nullptr, 45),
                              text_row("job_cpu_limit", cmdSetJobCPULimit, nullptr, 148),
                              text_row("wall_clock_limit", cmdSetWallClockLimit, nullptr, 169),
                              end_field()};

// Matched by position with the four ckpt values in subwindows_show_step, as the limits are.
BuildField Ckpt_Fields[] = {text_row("ckpt_file", cmdSetCkptFile, nullptr, 225),
                            text_row("ckpt_dir", cmdSetCkptDir, nullptr, 226),
                            text_row("ckpt_exec_dir", cmdSetCkptExecDir, nullptr, 266),
                            text_row("ckpt_time_limit", cmdSetCkptLimit, nullptr, 227),
                            end_field()};

// The table order is also the order in which subwindows_commit calls the setters: the node model
// first, then the counts that depend on it.
BuildField Nodes_Fields[] = {radio_row("node_model", node_model_row, &BuildNodeModel, NodeModel_Kids, 204),
                             text_row("min_nodes", cmdSetMinNode, &BuildMinNodes, 183),
                             text_row("max_nodes", cmdSetMaxNode, &BuildMaxNodes, 184),
                             text_row("tasks_per_node", cmdSetTasksPerNode, &BuildTasksPerNode, 186),
                             text_row("total_tasks", cmdSetTotalTasks, &BuildTotalTasks, 185),
                             radio_row("Blocking", blocking_row, &BuildBlocking, Blocking_Kids, 214),
                             text_row("task_geometry", cmdSetTaskGeometry, &BuildTaskGeometry, 205, Geometry_Choice),
                             end_field()};

BuildField Orbis_Fields[] = {radio_row("ob_select", ob_select_row, &BuildOBSelect, OBSelect_Kids, 294),
                             text_row("size", cmdSetOBSize, &BuildOBSize, 303),
                             text_row("shape", cmdSetOBShape, &BuildOBShape, 304),
                             text_row("partition", cmdSetOBPartition, &BuildOBPartition, 305),
                             radio_row("connection", cmdSetOBConnection, &BuildOBConnection, OBConnection_Kids, 300),
                             radio_row("rotate", cmdSetOBRotate, &BuildOBRotate, OBRotate_Kids, 301),
                             end_field()};

// --- Plain sub-windows ------------------------------------------------------------------------------
namespace {
// Builds a window with Close and Help whose content comes entirely from the table. The work area
// is managed last, so its layout is negotiated once with all rows in place.
Widget plain_window(const char* name, BuildField* table, bool narrow, int help) {
  const ActionAreaItem buttons[] = {{"Close", 0, nullptr, nullptr, 0}, {"Help", 0, help_cb, number(help), 0}};
  SubWindow window = make_window(name, buttons, 2);
  add_rows(window.work, table, narrow);
  XtManageChild(window.work);
  return window.shell;
}
}  // namespace

void Build_Requirements(Widget, XtPointer, XtPointer) {
  window_routine(requirements_window, [] {
    Widget shell = plain_window("requirements", Requirements_Fields, true, 19);
    // The rows show what the step already holds (the defaults stored before the window existed).
    if (BuilderProcs != nullptr) {
      for (BuildField* row = Requirements_Fields; row->name != nullptr; row++) {
        // The offset of the row in its table gives the part number; row 11 becomes PART_OTHER. For
        // "Disk" the offset is 2, so req[2] is shown.
        int part = static_cast<int>(row - Requirements_Fields);
        show(row, BuilderProcs->req[part == 11 ? PART_OTHER : part]);
      }
    }
    return shell;
  });
}
void Build_Preferences(Widget, XtPointer, XtPointer) {
  window_routine(preferences_window, [] { return plain_window("preferences", Preferences_Fields, true, 17); });
}
void Build_Limits(Widget, XtPointer, XtPointer) {
  window_routine(limits_window, [] { return plain_window("limits", Limits_Fields, false, 21); });
}
void Build_Ckpt(Widget, XtPointer, XtPointer) {
  window_routine(ckpt_window, [] { return plain_window("ckpt", Ckpt_Fields, false, 230); });
}
void Build_Nodes(Widget, XtPointer, XtPointer) {
  window_routine(nodes_window, [] {
    Widget shell = plain_window("nodes", Nodes_Fields, true, 181);
    // A modify-verify callback runs before a change to the text takes effect and can refuse it, so
    // input is filtered while typing. It is added here once, since this lambda runs only when the
    // window is built.
    for (BuildField* row : {BuildMinNodes, BuildMaxNodes, BuildTasksPerNode, BuildTotalTasks}) {
      if (exists(row)) XtAddCallback(row->widget, XmNmodifyVerifyCallback, tkDgto, nullptr);
    }
    if (exists(BuildBlockingEdit)) XtAddCallback(BuildBlockingEdit->widget, XmNmodifyVerifyCallback, tkDgto, nullptr);
    // The rows start out insensitive and are released by Build_NodeModel when a model is chosen,
    // or by subwindows_builder_opened.
    for (BuildField* row : {BuildMinNodes, BuildMaxNodes, BuildTasksPerNode, BuildTotalTasks, BuildTaskGeometry}) {
      sensitize(row, false);
    }
    return shell;
  });
}
void Build_OB(Widget, XtPointer, XtPointer) {
  window_routine(orbis_window, [] {
    Widget shell = plain_window("ob", Orbis_Fields, true, 294);
    if (exists(BuildOBSize)) XtAddCallback(BuildOBSize->widget, XmNmodifyVerifyCallback, tkDgto, nullptr);
    // The shape row has a filter of its own because its text is not a plain number:
    // subwindows_show_step writes shapes in the form "4x2x2".
    if (exists(BuildOBShape)) XtAddCallback(BuildOBShape->widget, XmNmodifyVerifyCallback, tkDgtxo, nullptr);
    // Nothing is usable until a selection is made; Build_OB_Select then enables the rows that fit
    // it.
    for (BuildField* row : {BuildOBSize, BuildOBShape, BuildOBPartition, BuildOBConnection, BuildOBRotate}) {
      sensitize(row, false);
    }
    return shell;
  });
}

// Chooses the usable rows from the model, then stores it. Model 1 allows min, max and tasks per
// node; 2 allows min and total tasks; 3 allows total tasks and blocking; 4 allows the task
// geometry alone. Another value, such as 0 for none, disables them all. Texts in disabled rows are
// kept.
void Build_NodeModel(int n) {
  bool min = n == 1 || n == 2, max = n == 1, tpn = n == 1, total = n == 2 || n == 3, geometry = n == 4,
       blocking = n == 3;
  sensitize(BuildMinNodes, min);
  sensitize(BuildMaxNodes, max);
  sensitize(BuildTasksPerNode, tpn);
  sensitize(BuildTotalTasks, total);
  sensitize(BuildTaskGeometry, geometry);
  sensitize(BuildBlocking, blocking);
  // The blocking input has a sensitivity of its own. It is switched on for model 3 and off for
  // values outside 1 to 4; for 1, 2 and 4 its own setting is left as it was, and only the row of
  // the Blocking box changes.
  if (exists(BuildBlockingEdit) && (n == 3 || n < 1 || n > 4)) XtSetSensitive(BuildBlockingEdit->widget, n == 3);
  cmdSetNodeModel(n);
}

// Stores the blocking choice; the number beside it is stored separately through the input's own
// setter.
void Build_Blocking(int n) {
  if (exists(BuildBlockingEdit)) XtSetSensitive(BuildBlockingEdit->widget, n == 2);
  cmdSetBlocking(n);
}

// By size (1) allows the size and connection, by shape (2) the shape, connection and rotation, by
// partition (3) only the partition. The same conditions are repeated in subwindows_show_step,
// which must not store anything, so a change belongs in both places.
void Build_OB_Select(int n) {
  sensitize(BuildOBSize, n == 1);
  sensitize(BuildOBShape, n == 2);
  sensitize(BuildOBPartition, n == 3);
  sensitize(BuildOBConnection, n == 1 || n == 2);
  sensitize(BuildOBRotate, n == 2);
  cmdSetOBRequest(n);
}

// --- Task geometry editor ----------------------------------------------------------------------------
void Build_Size_Geometry(Widget button, XtPointer, XtPointer) {
  tkPrompt(button, 206, "", set_geometry_nodes, tkDgto, nullptr,
           xq_catalogue_text(nullptr, 34, 105, "Nodes for Custom Geometry"), 207);
}

// Returns a copy of the list, so a caller's changes to it do not affect the editor. The widgets
// themselves are valid only until the next set_geometry_nodes.
std::vector<Widget> geometry_rows() { return geometry_row_widgets; }

// Builds a fresh editor for the given count and drops the previous one with its contents. Null
// text, text that is not a number and negative numbers all count as 0, which gives a window
// without rows.
void set_geometry_nodes(char* text, int) {
  int n = text != nullptr ? atoi(text) : 0;
  if (n < 0) n = 0;
  // The shell pointer and the row list are reset along with the window, because both would
  // otherwise refer to widgets that are being destroyed.
  if (geometry_window != nullptr) XtDestroyWidget(geometry_window);
  geometry_window = nullptr;
  geometry_row_widgets.clear();
  const ActionAreaItem buttons[] = {{"Save", 0, Build_Save_Geometry, nullptr, 0},
                                    {"Cancel", 0, nullptr, nullptr, 0},
                                    {"Help", 0, help_cb, number(208), 0}};
  SubWindow window = make_window("tgeometry", buttons, 3);
  geometry_window = window.shell;
  XtVaSetValues(window.shell, XmNtitle, "Custom Geometry: Enter Task IDs", nullptr);
  XtVaSetValues(window.work, XmNheight, 550, nullptr);
  Widget frame = XtVaCreateManagedWidget("fr_geometry", xmFrameWidgetClass, window.work, XmNtopAttachment,
                                         XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, XmNleftAttachment,
                                         XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
  Widget scrolled = XtVaCreateManagedWidget("sw_geometry", xmScrolledWindowWidgetClass, frame, XmNscrollingPolicy,
                                            XmAUTOMATIC, nullptr);
  // The form is created unmanaged and managed after its rows, so that the layout is not recomputed
  // for each row added.
  Widget form = XtVaCreateWidget("form_geometry", xmFormWidgetClass, scrolled, nullptr);
  // The rows' descriptors live as long as the window: one per node.
  static std::vector<BuildField> descriptors;
  static std::vector<std::string> names;
  descriptors.clear();
  names.clear();
  // The descriptors hold c_str() pointers into these strings. Growth of the vector would move the
  // strings and leave those pointers dangling, so space is reserved and all names are added before
  // the first pointer is taken.
  names.reserve(static_cast<size_t>(n));
  for (int i = 1; i <= n; i++) names.push_back("Node " + std::to_string(i));
  descriptors.reserve(static_cast<size_t>(n) + 1);
  for (int i = 0; i < n; i++) {
    // No callback and no setter: typing in a row stores nothing, and the texts are read together
    // by Build_Save_Geometry.
    descriptors.push_back({names[static_cast<size_t>(i)].c_str(), nullptr, nullptr, kText, nullptr, nullptr, nullptr,
                           Text_Args, nullptr, nullptr, 208});
  }
  for (int i = 0; i < n; i++) {
    Widget input = bldCreate_Field(form, &descriptors[static_cast<size_t>(i)], i == 0 ? form : nullptr, 1, false);
    if (input != nullptr) {
      XtAddCallback(input, XmNmodifyVerifyCallback, tkDgtListo, nullptr);
      geometry_row_widgets.push_back(input);
    }
  }
  // Managed from the inside out, so the shell appears with its content already laid out.
  XtManageChild(form);
  XtManageChild(window.work);
  XtManageChild(window.pane);
  raise_window(geometry_window);
}

// Turns one text per node into the geometry string. Rows "0 1" and "2,3" give "{(0,1)(2,3)}" and
// 0. Otherwise the result is the number of the message placed in message: 243 for a row without a
// digit, 244 for a repeated id, 245 for gaps. The output text is meaningful only when 0 is
// returned, since an early return leaves it partly written.
int compose_geometry(const std::vector<std::string>& rows, std::string& text, std::string& message) {
  // Shared by all rows, so an id may occur once in the whole geometry. With "0" on Node 1 and
  // again on Node 2, the error names Node 2.
  std::set<long long> seen;
  long long largest = -1;
  text = "{";
  for (size_t j = 0; j < rows.size(); j++) {
    const std::string& row = rows[j];
    int node = static_cast<int>(j + 1);
    bool digit = false;
    for (char c : row) digit = digit || isdigit(static_cast<unsigned char>(c));
    if (!digit) {
      message = builder_format(kSet, 243, "4076-163 A task ID is needed for Node %1$d.", node);
      return 243;
    }
    text += "(";
    bool first = true;
    size_t at = 0;
    while (at < row.size()) {
      // Blanks, tabs and commas separate ids in any mixture, so "1, 2" and "1,,2" both yield 1 and
      // 2. When nothing but separators remains, the row is finished.
      size_t start = row.find_first_not_of(" \t,", at);
      if (start == std::string::npos) break;
      size_t end = row.find_first_of(" \t,", start);
      if (end == std::string::npos) end = row.size();
      std::string word = row.substr(start, end - start);
      at = end;
      if (!isdigit(static_cast<unsigned char>(word[0]))) continue;
      long long id = atoi64(word.c_str());
      if (!seen.insert(id).second) {
        message = builder_format(kSet, 244, "4076-164 Task ID %1$d on Node %2$d is a duplicate.", static_cast<int>(id),
                                 node);
        return 244;
      }
      if (id > largest) largest = id;
      if (!first) text += ",";
      text += std::to_string(id);
      first = false;
    }
    text += ")";
  }
  text += "}";
  // The ids are distinct and start from 0, so they fill the range exactly when their count is the
  // largest id plus one. Ids 0, 1, 2 give 3 == 3. Ids 0 and 2 give 2 against 3, and id 1 is
  // reported as missing.
  if (static_cast<long long>(seen.size()) == largest + 1) return 0;
  // The missing ids: at most the first 1,000, then "...".
  std::string missing;
  int listed = 0;
  // The early stop bounds the work as well as the message: after 1,000 listed ids the next gap
  // ends the loop, so a single very large id does not cause a walk over the whole range.
  for (long long id = 0; id <= largest; id++) {
    if (seen.count(id) != 0) continue;
    if (listed == 1000) {
      missing += "...";
      break;
    }
    missing += std::to_string(id) + " ";
    listed++;
  }
  message = builder_format(kSet, 245, "4076-165 These task IDs are missing from the specified range: %1$s",
                           missing.c_str());
  return 245;
}

// Nothing is stored unless all rows pass; on an error the editor stays open with the texts as
// typed.
void Build_Save_Geometry(Widget, XtPointer, XtPointer) {
  std::vector<std::string> rows;
  for (Widget row : geometry_row_widgets) rows.push_back(text_of(row));
  std::string text, message;
  if (compose_geometry(rows, text, message) != 0) {
    window_dialogue(geometry_window, "error", "error", message, 208);
    return;
  }
  // Showing the text in the task_geometry row does not trigger that row's setter, so the step is
  // set by the explicit call that follows.
  show(BuildTaskGeometry, text.c_str());
  cmdSetTaskGeometry(text.c_str());
  // The window is only hidden. It stays allocated until set_geometry_nodes replaces it.
  if (geometry_window != nullptr) XtPopdown(geometry_window);
}

// --- Resources ----------------------------------------------------------------------------------------
namespace {
// Tells the first call of Build_Resource_Requirements, made while the builder is being built, from
// later ones. It keeps the "no resources" message from appearing before the user has asked for the
// window.
bool resources_built = false;
// Finds the button by its widget name directly under fr3. The result is null when the frame or the
// button does not exist, so callers must check it.
Widget resources_button() { return fr3 != nullptr ? XtNameToWidget(fr3, "Resources") : nullptr; }
// The two resources whose amount may carry a unit. Names are compared without regard to case.
bool is_memory(const std::string& name) {
  return strcasecmp(name.c_str(), "ConsumableMemory") == 0 || strcasecmp(name.c_str(), "ConsumableVirtualMemory") == 0;
}
}  // namespace

// With no configured resources, the first call just relabels the button "No Resources" and later
// calls explain it in a dialogue. Otherwise the first call builds the window and later calls raise
// it.
void Build_Resource_Requirements(Widget, XtPointer, XtPointer) {
  if (builder_info.resources.empty()) {
    Widget button = resources_button();
    if (button != nullptr) {
      XmString label = XmStringCreateLocalized(const_cast<char*>(xq_catalogue_text(nullptr, 34, 111, "No Resources")));
      // The widget keeps its own copy of the label, so the local XmString is released right after
      // it is set.
      XtVaSetValues(button, XmNlabelString, label, nullptr);
      XmStringFree(label);
    }
    if (resources_built) {
      window_dialogue(job_build_window, "information", "No Resources defined",
                      xq_catalogue_text(nullptr, 34, 112, "There are no consumable machine or floating resources defined."),
                      218);
    }
    resources_built = true;
    return;
  }
  if (resources_window != nullptr) {
    raise_window(resources_window);
    return;
  }
  resources_built = true;
  const ActionAreaItem buttons[] = {{"Save", 0, Build_Save_Resources, nullptr, 0},
                                    {"Cancel", 0, Build_Cancel_Resources, nullptr, 0},
                                    {"Help", 0, help_cb, number(217), 0}};
  SubWindow window = make_window("resources", buttons, 3);
  resources_window = window.shell;
  static std::vector<BuildField> descriptors;
  static std::vector<std::string> names;
  descriptors.clear();
  names.clear();
  // A snapshot of the configured names, taken when the rows are made. Save and restore use it
  // instead of builder_info, so names and rows stay matched if the configuration list changes
  // later.
  resource_names = builder_info.resources;
  for (size_t i = 0; i < resource_names.size(); i++) {
    // Kind 0 marks a floating resource, and its label gets a "*": "tape" becomes "tape*". The mark
    // exists only in the label, while resource_names keeps the plain name that is written to the
    // step. A kind list that is too short counts as not floating.
    bool floating = i < builder_info.resource_kinds.size() && builder_info.resource_kinds[i] == 0;
    names.push_back(resource_names[i] + (floating ? "*" : ""));
  }
  // Runs only after all names have been added: the descriptors point into the strings, and a later
  // push_back could move them.
  for (const std::string& name : names) {
    descriptors.push_back({name.c_str(), nullptr, nullptr, kText, nullptr, nullptr, nullptr, Text_Args, nullptr, nullptr,
                           217});
  }
  Resources_array.clear();
  for (size_t i = 0; i < descriptors.size(); i++) {
    Widget input = bldCreate_Field(window.work, &descriptors[i], i == 0 ? window.work : nullptr, 1, true);
    if (input == nullptr) continue;
    // Comparing just the length of the name lets a label ending in "*" match as well. The memory
    // rows need a different input filter because their values may include a unit.
    if (strncmp(names[i].c_str(), "ConsumableMemory", 16) == 0 ||
        strncmp(names[i].c_str(), "ConsumableVirtualMemory", 23) == 0) {
      XtAddCallback(input, XmNmodifyVerifyCallback, tkDgtUnito, nullptr);
    } else {
      XtAddCallback(input, XmNmodifyVerifyCallback, tkDgto, nullptr);
    }
    Resources_array.push_back(input);
  }
  XtManageChild(window.work);
  // Comes last because the restore writes into Resources_array, which must already hold the rows.
  if (BuilderProcs != nullptr && BuilderProcs->resources) build_restore_resources(BuilderProcs->resources->c_str());
}

// Joins the filled rows into "name(value) " terms: "ConsumableCpus" with "2" and an empty second
// row give "ConsumableCpus(2) ". Blank rows are skipped, not treated as errors. On the first bad
// value it returns the message number and fills message, and text then holds only the terms before
// it, so it must not be stored.
int compose_resources(const std::vector<std::pair<std::string, std::string>>& rows, bool cpus_positive,
                      std::string& text, std::string& message) {
  text.clear();
  for (const auto& [name, typed] : rows) {
    size_t start = typed.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    std::string value = typed.substr(start);
    std::string term = name + "(";
    // Memory values are split into number and unit by the two helpers, whose results are heap
    // strings released with free(). The number is checked first, then the unit; a null unit means
    // it was not recognised.
    if (is_memory(name)) {
      char* integer = get_int_value(value.c_str());
      std::string digits = integer != nullptr ? integer : "";
      free(integer);
      if (digits.empty() || !isdigit(static_cast<unsigned char>(digits[0]))) {
        message = builder_format(kSet, 270, "4076-190 The value %1$s in the input field for %2$s does not start with an integer.",
                                 value.c_str(), name.c_str());
        return 270;
      }
      if (atoi64(digits.c_str()) < 1) {
        message = builder_format(kSet, 266, "4076-186 The resource requirement %1$s must have a value greater than zero.",
                                 name.c_str());
        return 266;
      }
      char* unit = get_unit_value(value.c_str());
      if (unit == nullptr) {
        message = builder_format(kSet, 269, "4076-189 Unexpected value %1$s is found in input field for %2$s.",
                                 value.c_str(), name.c_str());
        return 269;
      }
      std::string lower = unit;
      free(unit);
      for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      // The unit is written in lower case. Without a unit a blank takes its place, giving for
      // example "ConsumableMemory(100 ) ", which build_restore_resources accepts because it skips
      // blanks before the ")".
      term += digits + (lower.empty() ? " " : lower);
    } else if (strcasecmp(name.c_str(), "ConsumableCpus") == 0) {
      // The lower limit depends on the caller's flag: "0" is refused with 266 when cpus_positive
      // is set and accepted when it is not. A negative count is refused in both cases, with a
      // different message.
      long long count = atoi64(value.c_str());
      if (cpus_positive && count < 1) {
        message = builder_format(kSet, 266, "4076-186 The resource requirement %1$s must have a value greater than zero.",
                                 name.c_str());
        return 266;
      }
      if (!cpus_positive && count < 0) {
        message = builder_format(kSet, 304,
                                 "4076-121 The resource requirement %1$s must have a value greater than or equal to zero.",
                                 name.c_str());
        return 304;
      }
      term += value;
    } else {
      term += value;
    }
    text += term + ") ";
  }
  return 0;
}

void Build_Save_Resources(Widget, XtPointer, XtPointer) {
  std::vector<std::pair<std::string, std::string>> rows;
  // Rows and names are paired by index, and the double bound keeps the loop inside both lists.
  for (size_t i = 0; i < Resources_array.size() && i < resource_names.size(); i++) {
    rows.emplace_back(resource_names[i], text_of(Resources_array[i]));
  }
  std::string text, message;
  if (compose_resources(rows, config_info.cpu_mode != 0, text, message) != 0) {
    window_dialogue(resources_window, "error", "error", message, 217);
    // Besides the dialogue, the failure is recorded in the shared found_errors flag. The window
    // stays open and the step keeps its former resources.
    found_errors = 1;
    return;
  }
  cmdSetResources(text.c_str());
  if (resources_window != nullptr) XtPopdown(resources_window);
}

// Discards edits by reloading the step. The rows are cleared first because the restore writes only
// rows named in the step's text; without that, an amount typed for another resource would remain.
void Build_Cancel_Resources(Widget, XtPointer, XtPointer) {
  clear_Resources_array();
  if (BuilderProcs != nullptr && BuilderProcs->resources) build_restore_resources(BuilderProcs->resources->c_str());
  if (resources_window != nullptr) XtPopdown(resources_window);
}

void clear_Resources_array() {
  for (Widget row : Resources_array) XmTextSetString(row, const_cast<char*>(""));
}

// Parses the step's resource text back into the rows, term by term: a name, an optional "(",
// digits, a unit for memory, then ")". "ConsumableCpus(2)" puts "2" in the row of that name. Null
// or blank text returns 0 and changes nothing. The first syntax or value error is logged and
// returns -1, while rows filled from earlier terms keep their new values.
int build_restore_resources(const char* text) {
  if (text == nullptr) return 0;
  // Errors go to the message output instead of a dialogue, since this also runs when a step is
  // merely shown. Formats that take one argument ignore the second.
  auto log = [](int number, const char* fallback, const std::string& first, const std::string& second = "") {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, number, fallback, first.c_str(), second.c_str());
  };
  const std::string all = text;
  size_t at = 0;
  auto skip_blanks = [&] {
    while (at < all.size() && (all[at] == ' ' || all[at] == '\t')) at++;
  };
  for (;;) {
    skip_blanks();
    if (at >= all.size()) return 0;
    if (!isalpha(static_cast<unsigned char>(all[at]))) {
      log(271, "4076-191 Syntax error in resource requirement: %1$s.\n", all.substr(at));
      return -1;
    }
    // The name ends at a blank or "(", so digits directly after letters belong to the name. When
    // neither follows, the rest of the text is the name and the missing value is reported below.
    size_t end = all.find_first_of(" \t(", at);
    std::string name = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? all.size() : end;
    if (IsAValidConsumableResourceName(name.c_str()) == 0) {
      log(287, "4076-200 The string \"%1$s\" is not a valid consumable resource name.\n", name);
      return -1;
    }
    skip_blanks();
    // A digit is accepted in place of the "(", so "name 5)" parses like "name(5)". The closing ")"
    // is required in both forms.
    if (at >= all.size() || (all[at] != '(' && !isdigit(static_cast<unsigned char>(all[at])))) {
      log(264, "4076-184 The resource requirement %1$s does not have a value.\n", name);
      return -1;
    }
    if (all[at] == '(') at++;
    skip_blanks();
    if (at >= all.size() || !isdigit(static_cast<unsigned char>(all[at]))) {
      // For the message only: quotes what stands up to the next ")", or the rest of the text if
      // there is none.
      size_t close = all.find(')', at);
      std::string value = "(" + all.substr(at, close == std::string::npos ? std::string::npos : close - at) + ")";
      log(265, "4076-185 The resource requirement %1$s does not have a valid value: %2$s.\n", name, value);
      return -1;
    }
    // The check above guarantees at least one digit here, so value is not empty and the position
    // always moves forward.
    size_t digits_end = all.find_first_not_of("0123456789", at);
    std::string value = all.substr(at, digits_end == std::string::npos ? std::string::npos : digits_end - at);
    at = digits_end == std::string::npos ? all.size() : digits_end;
    long long amount = atoi64(value.c_str());
    if (strcasecmp(name.c_str(), "ConsumableCpus") == 0) {
      // Whether zero cpus are acceptable depends on the configuration: with resource_use 1 or 2 at
      // least 1 is needed, otherwise 0 is enough.
      bool positive = config_info.resource_use == 1 || config_info.resource_use == 2;
      if (amount < 0 || (positive && amount < 1)) {
        if (positive) {
          log(266, "4076-186 The resource requirement %1$s must have a value greater than zero.", name);
        } else {
          log(304, "4076-121 The resource requirement %1$s must have a value greater than or equal to zero.", name);
        }
        return -1;
      }
    }
    if (is_memory(name)) {
      if (amount < 1) {
        log(266, "4076-186 The resource requirement %1$s must have a value greater than zero.", name);
        return -1;
      }
      skip_blanks();
      size_t unit_end = at;
      // The unit runs to the next blank, ")" or digit. A digit after the unit is left in place and
      // then fails the test for ")".
      while (unit_end < all.size() && all[unit_end] != ' ' && all[unit_end] != '\t' && all[unit_end] != ')' &&
             !isdigit(static_cast<unsigned char>(all[unit_end]))) {
        unit_end++;
      }
      if (unit_end > at) {
        std::string word = all.substr(at, unit_end - at);
        // get_unit_value is handed a value with a leading number, as in compose_resources, so a
        // "0" is put in front of the bare unit. An unrecognised unit is dropped and the number
        // alone is shown.
        char* unit = get_unit_value(("0" + word).c_str());
        if (unit != nullptr) {
          std::string lower = unit;
          for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
          value += lower;
        }
        free(unit);
        at = unit_end;
      }
    }
    skip_blanks();
    if (at >= all.size() || all[at] != ')') {
      log(267, "4076-187 The value of the resource requirement %1$s is not followed by a \")\".\n", name);
      return -1;
    }
    at++;
    // Names are matched without regard to case. A resource that has no row is logged and skipped,
    // and parsing goes on with the next term instead of returning -1.
    bool found = false;
    for (size_t i = 0; i < resource_names.size() && i < Resources_array.size(); i++) {
      if (strcasecmp(resource_names[i].c_str(), name.c_str()) == 0) {
        XmTextSetString(Resources_array[i], const_cast<char*>(value.c_str()));
        found = true;
      }
    }
    if (!found) log(268, "4076-188 The consumable resource %1$s is not defined.  It is ignored.\n", name);
  }
}

// --- Feature and pool choices -------------------------------------------------------------------------
namespace {
// Ties a choices box to the list it offers and the row it fills. The target is a pointer to the
// global row pointer because that global is still null when these objects are initialised. The
// objects are static since the box's callbacks receive their address after list_choices has
// returned.
struct ListChoice {
  bool pools;
  BuildField** target;
};
ListChoice req_feature{false, &BuildReqFeature}, prf_feature{false, &BuildPrfFeature}, req_pool{true, &BuildReqPool},
    prf_pool{true, &BuildPrfPool};

std::vector<std::string> offered(bool pools) { return pools ? builder_info.pools : builder_info.features; }

// Puts the selected item into the row. The step itself is not changed here; it gets the value when
// the row is activated or when subwindows_commit reads it.
void choice_ok(Widget, XtPointer client, XtPointer call_data) {
  auto* choice = static_cast<ListChoice*>(client);
  auto* selection = static_cast<XmSelectionBoxCallbackStruct*>(call_data);
  if (selection == nullptr) return;
  char* text = static_cast<char*>(XmStringUnparse(selection->value, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr,
                                                  0, XmOUTPUT_ALL));
  show(*choice->target, text);
  XtFree(text);
}
void choice_no_match(Widget box, XtPointer client, XtPointer call_data) {
  auto* choice = static_cast<ListChoice*>(client);
  auto* selection = static_cast<XmSelectionBoxCallbackStruct*>(call_data);
  char* text = selection != nullptr ? static_cast<char*>(XmStringUnparse(selection->value, nullptr, XmCHARSET_TEXT,
                                                                         XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL))
                                    : nullptr;
  // Decided before the text is freed. An empty entry is ignored without a message, and other text
  // gets the "not a valid selection" dialogue.
  bool empty = text == nullptr || *text == '\0';
  XtFree(text);
  if (empty) return;
  window_dialogue(box, "error", "error", builder_format(kSet, 123, "4076-007 Not a valid selection.  Field is not set."),
                  choice->pools ? 176 : 177);
}
// An empty configuration leads to an information dialogue instead of an empty box. Both boxes
// share the same callbacks; the choice object passed at the end tells them which row and help
// topic apply.
void list_choices(Widget button, ListChoice* choice) {
  std::vector<std::string> items = offered(choice->pools);
  if (items.empty()) {
    if (choice->pools) {
      window_dialogue(button, "information", "Configured Pools",
                      xq_catalogue_text(nullptr, 34, 35, "There are no configured Pool choices available."), 196);
    } else {
      window_dialogue(button, "information", "Configured Features",
                      xq_catalogue_text(nullptr, 34, 34, "There are no configured Feature choices available."), 195);
    }
    return;
  }
  if (choice->pools) {
    tkCreateChoicesBox(button, xq_catalogue_text(nullptr, 34, 78, "Configured Pools"), "pools",
                       xq_catalogue_text(nullptr, 34, 77, "List of Pools"), static_cast<int>(items.size()), items,
                       choice_ok, choice_no_match, 176, true, nullptr, false, choice);
  } else {
    tkCreateChoicesBox(button, xq_catalogue_text(nullptr, 34, 76, "Configured Features"), "features",
                       xq_catalogue_text(nullptr, 34, 75, "List of Features"), static_cast<int>(items.size()), items,
                       choice_ok, choice_no_match, 177, true, nullptr, false, choice);
  }
}
void req_feature_cb(Widget button, XtPointer, XtPointer) { list_choices(button, &req_feature); }
void prf_feature_cb(Widget button, XtPointer, XtPointer) { list_choices(button, &prf_feature); }
void req_pool_cb(Widget button, XtPointer, XtPointer) { list_choices(button, &req_pool); }
void prf_pool_cb(Widget button, XtPointer, XtPointer) { list_choices(button, &prf_pool); }

// Works on the buttons that exist, so it has no effect on a window that is not built. The button
// stays usable, and list_choices still explains why there is nothing to pick.
void no_choices_label(BuildField* table) {
  for (BuildField* choice = table; choice->name != nullptr; choice++) {
    if (choice->widget == nullptr) continue;
    XmString label = XmStringCreateLocalized(const_cast<char*>(xq_catalogue_text(nullptr, 34, 86, "No Choices")));
    XtVaSetValues(choice->widget, XmNlabelString, label, nullptr);
    XmStringFree(label);
  }
}
}  // namespace

// --- Class choices -------------------------------------------------------------------------------------
std::vector<std::string> class_names_of(char** lines) {
  std::vector<std::string> names;
  for (int i = 0; lines != nullptr && lines[i] != nullptr; i++) {
    // Looking at the next line requires that there is one; a separator at the very end of the
    // listing is ignored.
    if (strncmp(lines[i], "==========", 10) != 0 || lines[i + 1] == nullptr) continue;
    const char* next = lines[i + 1];
    if (strlen(next) <= 22) continue;
    const char* name = next + 22;
    while (*name == ' ' || *name == '\t') name++;
    size_t length = strcspn(name, " \t\r\n");
    if (length > 0) names.emplace_back(name, length);
  }
  return names;
}

// Runs the listing for one class and returns its lines, which the caller must release with
// free_strings. Error output is merged in, so a failure message appears among the lines. A null
// name is treated as an empty one.
char** cmdClassDetails(const char* class_name) {
  char** lines = nullptr;
  capture_output("qmclass -l " + sh_word(class_name != nullptr ? class_name : "") + " 2>&1", 1024, &lines);
  return lines;
}

namespace {
// Returns the selected item as plain text, or "" without callback data. XmStringUnparse allocates
// its result, so it is copied and then freed here.
std::string selection_text(XtPointer call_data) {
  auto* selection = static_cast<XmSelectionBoxCallbackStruct*>(call_data);
  if (selection == nullptr) return "";
  char* text = static_cast<char*>(XmStringUnparse(selection->value, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0,
                                                  XmOUTPUT_ALL));
  std::string copy = text != nullptr ? text : "";
  XtFree(text);
  return copy;
}
// Strips surrounding blanks and anything after the first word: " small night" gives "small", blank
// text gives "".
std::string first_word(const std::string& text) {
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  size_t end = text.find_first_of(" \t", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}
}  // namespace

// Runs the short listing first and stops with a message when it has at most one line. Only then
// does it run the long listing, from which the names are taken; finding no names there ends with
// the same message.
void Build_Class_Choices(Widget button, XtPointer, XtPointer) {
  char** listing = nullptr;
  capture_output("qmclass 2>&1", 1024, &listing);
  int count = 0;
  for (int i = 0; listing != nullptr && listing[i] != nullptr; i++) count++;
  free_strings(listing);
  if (count <= 1) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 225, "4076-146 No Class Choices are available\n");
    return;
  }
  char** lines = nullptr;
  capture_output("qmclass -l 2>&1", 1024, &lines);
  std::vector<std::string> names = class_names_of(lines);
  free_strings(lines);
  if (names.empty()) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 225, "4076-146 No Class Choices are available\n");
    return;
  }
  if (class_choices_box != nullptr) XtDestroyWidget(XtParent(class_choices_box));
  class_choices_box = tkCreateChoicesBox(button, xq_catalogue_text(nullptr, 34, 72, "Class Selections"), "class_select",
                                         xq_catalogue_text(nullptr, 34, 71, "List of Classes"),
                                         static_cast<int>(names.size()), names, class_selected_cb, nullptr, 127, false,
                                         class_details_cb, true, nullptr);
  XtAddCallback(class_choices_box, XmNdestroyCallback, [](Widget, XtPointer, XtPointer) { class_choices_box = nullptr; },
                nullptr);
  Widget details = XmSelectionBoxGetChild(class_choices_box, XmDIALOG_APPLY_BUTTON);
  if (details != nullptr) {
    XmString label = XmStringCreateLocalized(const_cast<char*>("Details"));
    XtVaSetValues(details, XmNlabelString, label, nullptr);
    XmStringFree(label);
  }
}

// Fills the class row of the builder and leaves the step alone.
void class_selected_cb(Widget, XtPointer, XtPointer call_data) {
  std::string word = first_word(selection_text(call_data));
  show(BuildClass, word.c_str());
}

void class_details_cb(Widget, XtPointer, XtPointer call_data) {
  std::string word = first_word(selection_text(call_data));
  char** lines = cmdClassDetails(word.c_str());
  // No lines at all counts as a failure. The list is released on this path too, since an empty
  // array may still have been allocated.
  if (lines == nullptr || lines[0] == nullptr) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 224, "4076-145 Could not get details for the selected class.\n");
    free_strings(lines);
    return;
  }
  tkStringsPopup(lines, 168);
  if (details_window != nullptr) {
    XtVaSetValues(details_window, XmNtitle, xq_catalogue_text(nullptr, 34, 92, "Class Details"), nullptr);
  }
  free_strings(lines);
}

// --- The builder's hooks ----------------------------------------------------------------------------
void subwindows_show_step() {
  BuilderProc* step = BuilderProcs;
  if (step == nullptr) return;
  // One index serves both tables and both arrays, with row 11 mapped to PART_OTHER for
  // requirements and preferences alike.
  for (int i = 0; Requirements_Fields[i].name != nullptr; i++) {
    show(&Requirements_Fields[i], step->req[i == 11 ? PART_OTHER : i]);
    show(&Preferences_Fields[i], step->prf[i == 11 ? PART_OTHER : i]);
  }
  // The order must match Limits_Fields, and the loop bound 8 must match both; the four ckpt values
  // below follow the same rule with Ckpt_Fields.
  const BuilderText* limits[] = {&step->cpu_limit,  &step->data_limit,  &step->core_limit,    &step->rss_limit,
                                 &step->file_limit, &step->stack_limit, &step->job_cpu_limit, &step->wall_clock_limit};
  for (int i = 0; i < 8; i++) show(&Limits_Fields[i], *limits[i]);
  const BuilderText* ckpt[] = {&step->ckpt_file, &step->ckpt_dir, &step->ckpt_execute_dir, &step->ckpt_time_limit};
  for (int i = 0; i < 4; i++) show(&Ckpt_Fields[i], *ckpt[i]);
  show_count(BuildMinNodes, step->min_nodes);
  show_count(BuildMaxNodes, step->max_nodes);
  show(BuildTasksPerNode, step->tasks_per_node);
  show(BuildTotalTasks, step->total_tasks);
  show(BuildBlockingEdit, step->blocking_integer);
  show(BuildTaskGeometry, step->task_geometry);
  show_count(BuildOBSize, step->ob_size);
  // An x size above 0 means that a shape is set, so 4, 2 and 2 show as "4x2x2". Otherwise the row
  // is blanked, which removes the shape of the step shown before.
  if (step->ob_shape_x > 0) {
    std::string shape = std::to_string(step->ob_shape_x) + "x" + std::to_string(step->ob_shape_y) + "x" +
                        std::to_string(step->ob_shape_z);
    show(BuildOBShape, shape.c_str());
  } else {
    show(BuildOBShape, "");
  }
  show(BuildOBPartition, step->ob_partition);
  set_entries(OBSelect_Kids, step->ob_request);
  set_entries(OBConnection_Kids, step->ob_connection);
  set_entries(OBRotate_Kids, step->ob_rotate);
  // Repeats the row rules of Build_OB_Select without calling it, because that function would also
  // store the request in the step.
  if (exists(BuildOBSelect)) {
    int n = step->ob_request;
    sensitize(BuildOBSize, n == 1);
    sensitize(BuildOBShape, n == 2);
    sensitize(BuildOBPartition, n == 3);
    sensitize(BuildOBConnection, n == 1 || n == 2);
    sensitize(BuildOBRotate, n == 2);
  }
  // Cleared in every case, so a step without resources does not show those of the previous step;
  // the restore touches only the rows its text names.
  clear_Resources_array();
  if (step->resources) build_restore_resources(step->resources->c_str());
  network_show_step();
}

// Sets the radio entries from the step. Build_NodeModel is called for its effect on the rows; it
// also stores the model, but that is the value just read from the step. It is skipped while the
// nodes window does not exist.
void subwindows_set_toggles() {
  BuilderProc* step = BuilderProcs;
  if (step == nullptr) return;
  set_entries(NodeModel_Kids, step->node_model);
  if (exists(BuildNodeModel)) Build_NodeModel(step->node_model);
  // Blocking 0 (none chosen) shows no entry on, as after the defaults.
  set_entries(Blocking_Kids, step->blocking);
  set_mcm_mem_toggles(step->mcm_mem);
  set_mcm_sni_toggles(step->mcm_sni);
  set_mcm_alloc_toggles(step->mcm_alloc);
}

// Stores what the windows show by calling the setters as the widgets' callbacks would, which picks
// up text typed without activating the row. Windows that are not built are skipped. The result is
// that of network_commit. The resources and geometry editors are not read here; their rows count
// only after their own Save.
int subwindows_commit() {
  for (BuildField* table : {Requirements_Fields, Preferences_Fields, Limits_Fields}) {
    for (BuildField* row = table; row->name != nullptr; row++) {
      if (exists(row) && is_text(row)) Build_Get_String(row->widget, row->client_data, nullptr);
    }
  }
  // Then the nodes and Orbis tables in their order (a radio box by its entry that is on), and the
  // blocking integer.
  for (BuildField* table : {Nodes_Fields, Orbis_Fields}) {
    for (BuildField* row = table; row->name != nullptr; row++) {
      if (!exists(row)) continue;
      if (is_text(row)) {
        Build_Get_String(row->widget, row->client_data, nullptr);
        continue;
      }
      // A box with no entry on calls no setter, so the step keeps its value. For node_model,
      // Blocking and ob_select the setter is a wrapper that also refreshes which rows are usable.
      for (BuildField* kid = row->children; kid != nullptr && kid->name != nullptr; kid++) {
        if (kid->widget != nullptr && XmToggleButtonGadgetGetState(kid->widget)) {
          reinterpret_cast<NumberSetter>(row->client_data)(static_cast<int>(reinterpret_cast<long>(kid->client_data)));
        }
      }
    }
  }
  if (exists(BuildBlockingEdit)) Build_Get_String(BuildBlockingEdit->widget, BuildBlockingEdit->client_data, nullptr);
  // The result is kept instead of returned at once, so the ckpt rows are stored even when the
  // network part reports a failure.
  int failed = network_commit();
  for (BuildField* row = Ckpt_Fields; row->name != nullptr; row++) {
    if (exists(row)) Build_Get_String(row->widget, row->client_data, nullptr);
  }
  return failed;
}

// Empties the widgets only. Neither setting a text nor switching an entry silently runs a setter,
// so these loops leave the step unchanged.
void subwindows_clear() {
  for (BuildField* table : {Requirements_Fields, Preferences_Fields, Limits_Fields, Ckpt_Fields, Nodes_Fields,
                            Orbis_Fields}) {
    for (BuildField* row = table; row->name != nullptr; row++) {
      if (exists(row) && is_text(row)) XmTextSetString(row->widget, const_cast<char*>(""));
    }
  }
  show(BuildBlockingEdit, "");
  for (BuildField* kids : {NodeModel_Kids, Blocking_Kids, OBSelect_Kids, OBConnection_Kids, OBRotate_Kids}) {
    // No entry has the number -1, so all entries of the box go off.
    set_entries(kids, -1);
  }
  clear_Resources_array();
  network_clear();
  cluster_files_clear();
}

// Raises a window by a key of this function's own, not by its widget name: "orbis" raises the
// window created as "ob". An unknown key or a window that is not built does nothing.
void subwindow_raise(const char* name) {
  struct Named {
    const char* name;
    Widget shell;
  };
  const Named windows[] = {{"requirements", requirements_window}, {"preferences", preferences_window},
                           {"limits", limits_window},             {"ckpt", ckpt_window},
                           {"nodes", nodes_window},               {"orbis", orbis_window},
                           {"resources", resources_window},       {"network", network_window}};
  for (const Named& window : windows) {
    if (strcmp(window.name, name) == 0 && window.shell != nullptr) raise_window(window.shell);
  }
}

// The "No Choices" labels of the pool and feature buttons when nothing is configured to offer.
void subwindows_label_choices() {
  if (builder_info.pools.empty()) {
    no_choices_label(Req_Pool_Choice);
    no_choices_label(Prf_Pool_Choice);
  }
  if (builder_info.features.empty()) {
    no_choices_label(Req_Feature_Choice);
    no_choices_label(Prf_Feature_Choice);
  }
}

// Reads what is in the input at this moment, which may differ from the step until it is committed.
// An unknown name or a missing row gives "".
std::string nodes_row_text(const char* row) {
  if (strcmp(row, "Min") == 0) return row_text(BuildMinNodes);
  if (strcmp(row, "Max") == 0) return row_text(BuildMaxNodes);
  if (strcmp(row, "Blocking") == 0) return row_text(BuildBlockingEdit);
  if (strcmp(row, "TotalTasks") == 0) return row_text(BuildTotalTasks);
  return "";
}

// Adapts the nodes window to the scheduler type, where null counts as no special type. With
// QM_DEFAULT the model box is closed and the min and max rows are opened directly, as no model
// choice could enable them.
void subwindows_builder_opened(const char* scheduler_type) {
  const char* type = scheduler_type != nullptr ? scheduler_type : "";
  if (strcasecmp(type, "QM_DEFAULT") == 0) {
    sensitize(BuildNodeModel, false);
    sensitize(BuildMinNodes, true);
    sensitize(BuildMaxNodes, true);
  }
  if (strcasecmp(type, "API") == 0) {
    // Positions 2 and 3 are the entries numbered 3 and 4, NodeModel_Block and NodeModel_TaskGeom.
    // They are taken out of the display, but their descriptors and widgets remain, so loops over
    // the table still work.
    for (BuildField* kid : {&NodeModel_Kids[2], &NodeModel_Kids[3]}) {
      if (kid->widget != nullptr) XtUnmanageChild(kid->widget);
    }
  }
  // Applies to all scheduler types: these rows stay closed until Build_NodeModel opens the ones
  // that the chosen model uses.
  for (BuildField* row : {BuildTotalTasks, BuildTasksPerNode, BuildBlocking, BuildTaskGeometry}) sensitize(row, false);
}
