#include "BuilderWindow.h"

#include <Xm/ComboBox.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/List.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/ScrolledW.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/ToggleBG.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Bridge.h"
#include "Builder.h"
#include "BuilderRestore.h"
#include "BuilderSteps.h"
#include "BuilderSubWindows.h"
#include "Dialogs.h"
#include "GuiState.h"
#include "Menus.h"
#include "Messages.h"
#include "Prompts.h"
#include "qm/ClientText.h"

Widget fr3 = nullptr;
char* keep_fileid = nullptr;

BuildField *BuildExecutable, *BuildArguments, *BuildStdin, *BuildStdout, *BuildStderr, *BuildClusterInput,
    *BuildClusterOutput, *BuildWorkdir, *BuildNotifyUser, *BuildStartDate, *BuildStartTime, *BuildPriority,
    *BuildImageSize, *BuildClass, *BuildHold, *BuildAccountNo, *BuildEnv, *BuildCopyEnv, *BuildShell, *BuildGroup,
    *BuildStepName, *BuildNodeUsage, *BuildDepend, *BuildLargePage, *BuildBulkXfer, *BuildRset, *BuildComment;
BuildField *BuildJobType, *BuildNotification, *BuildRestart, *BuildSameNodes, *BuildCheckpoint, *BuildRestartCkpt;

namespace {

constexpr int kSet = 33;

WidgetClass* const kText = &xmTextWidgetClass;
WidgetClass* const kCombo = &xmComboBoxWidgetClass;
WidgetClass* const kRadio = &xmRowColumnWidgetClass;
WidgetClass* const kEntry = &xmToggleButtonGadgetClass;
WidgetClass* const kButton = &xmPushButtonWidgetClass;

const FieldArg Combo_Args[] = {{XmNcomboBoxType, XmDROP_DOWN_LIST},
                               {XmNeditable, False},
                               {XmNpositionMode, XmZERO_BASED},
                               {nullptr, 0}};
const FieldArg Edit_Combo_Args[] = {{XmNcomboBoxType, XmDROP_DOWN_COMBO_BOX},
                                    {XmNeditable, True},
                                    {XmNpositionMode, XmZERO_BASED},
                                    {nullptr, 0}};

template <class Setter>
XtPointer as_data(Setter setter) {
  return reinterpret_cast<XtPointer>(setter);
}

BuildField text_row(const char* name, TextSetter setter, BuildField** self, int help, BuildField* children = nullptr) {
  return {name, nullptr, nullptr, kText, XmNactivateCallback, Build_Get_String, as_data(setter), Text_Args, self,
          children, help};
}
BuildField combo_row(const char* name, XtCallbackProc selected, BuildField** self, int help, BuildField* children,
                     bool editable = false) {
  return {name,    nullptr, nullptr, kCombo, XmNselectionCallback, selected, nullptr, editable ? Edit_Combo_Args : Combo_Args,
          self, children, help};
}
BuildField filler(XtCallbackProc routine) {
  return {"choices", "choices", nullptr, nullptr, nullptr, routine, nullptr, nullptr, nullptr, nullptr, -1};
}
BuildField entry(const char* name, long number, int help) {
  return {name,    nullptr, nullptr, kEntry, XmNvalueChangedCallback, Build_Booger, reinterpret_cast<XtPointer>(number),
          nullptr, nullptr, nullptr, help};
}
BuildField radio_row(const char* name, NumberSetter setter, BuildField** self, BuildField* kids, int help) {
  return {name, nullptr, nullptr, kRadio, XmNentryCallback, Build_Get_Radio, as_data(setter), Radio_Args, self, kids,
          help};
}
BuildField sub_button(const char* name, int help, XtCallbackProc routine = nullptr) {
  return {name, nullptr, nullptr, kButton, XmNactivateCallback, routine, nullptr, nullptr, nullptr, nullptr, help};
}
BuildField end_field() {
  return {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0};
}

BuildField routine_button(const char* name, XtCallbackProc routine, int help) {
  return {name, "choices", nullptr, kButton, XmNactivateCallback, routine, nullptr, QM_Button_Args, nullptr, nullptr,
          help};
}
BuildField Cluster_Input_Choice[] = {routine_button("Cluster_Input", Build_Cluster_Input, 269), end_field()};
BuildField Cluster_Output_Choice[] = {routine_button("Cluster_Output", Build_Cluster_Output, 268), end_field()};
BuildField Class_Choice[] = {{"Class_Choice", "choices", nullptr, kButton, XmNactivateCallback, Build_Class_Choices,
                              nullptr, QM_Button_Args, nullptr, nullptr, 38},
                             end_field()};
BuildField Hold_Choice[] = {filler(Build_Hold_Choices), end_field()};
BuildField CopyEnv_Choice[] = {filler(Build_CopyEnv_Choices), end_field()};
BuildField Group_Choice[] = {filler(Build_Group_Choices), end_field()};
BuildField NodeUsage_Choice[] = {filler(Build_NodeUsage_Choices), end_field()};
BuildField LargePage_Choice[] = {filler(Build_LargePage_Choices), end_field()};
BuildField BulkXfer_Choice[] = {filler(Build_BulkXfer_Choices), end_field()};
BuildField Rset_Choice[] = {filler(Build_Rset_Choices), routine_button("MCMopts_Choice", Build_MCMopts, 272),
                            end_field()};

BuildField JobType_Kids[] = {entry("JobType_Serial", 0, 121), entry("JobType_Parallel", 1, 121),
                             entry("JobType_Orbis", 2, 121), end_field()};
BuildField Notify_Kids[] = {entry("Notify_Always", 0, 29),   entry("Notify_Complete", 1, 29),
                            entry("Notify_Error", 2, 29),    entry("Notify_Never", 3, 29),
                            entry("Notify_Start", 4, 29),    end_field()};
BuildField Restart_Kids[] = {entry("Restart_no", 0, 126), entry("Restart_yes", 1, 126), end_field()};
BuildField SameNodes_Kids[] = {entry("SameNodes_no", 0, 224), entry("SameNodes_yes", 1, 224), end_field()};
BuildField Checkpoint_Kids[] = {entry("Checkpoint_no", 0, 222), entry("Checkpoint_yes", 1, 222),
                                entry("Checkpoint_interval", 2, 222), end_field()};
BuildField RestartCkpt_Kids[] = {entry("RestartCkpt_no", 0, 223), entry("RestartCkpt_yes", 1, 223), end_field()};

// The sub-window buttons, in their column's order.
BuildField Other_Job_Information[] = {sub_button("Nodes", 179, Build_Nodes),
                                      sub_button("Network", 180, Build_Network),
                                      sub_button("Requirements", 18, Build_Requirements),
                                      sub_button("Resources", 216, Build_Resource_Requirements),
                                      sub_button("Preferences", 16, Build_Preferences),
                                      sub_button("Limits", 20, Build_Limits),
                                      sub_button("Ckpt", 229, Build_Ckpt),
                                      sub_button("Orbis", 293, Build_OB),
                                      end_field()};
constexpr int kOtherButtons = 8;

void clear_item(Widget, XtPointer, XtPointer) { Build_Dialogue_Clear(); }
void defaults_item(Widget, XtPointer, XtPointer) { Build_Dialogue_Defaults(); }
void help_item(Widget widget, XtPointer topic, XtPointer) { tkHelp(widget, static_cast<int>(reinterpret_cast<long>(topic))); }

MenuItem menu_item(const char* name, XtCallbackProc callback, long client = 0) {
  return {0, name, kButton, 0, nullptr, nullptr, callback, reinterpret_cast<XtPointer>(client), nullptr};
}
MenuItem menu_end() { return {0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr}; }

const MenuItem kBuilderTools[] = {menu_item("Set_Name", BuildName),
                                   {ITEM_MULTICLUSTER, "Set_Cluster", kButton, 0, nullptr, nullptr, BuildCluster,
                                    nullptr, nullptr},
                                   menu_item("Script", BuildScript),
                                   menu_item("Restore", Build_Dialogue_Restore),
                                   menu_item("View_Job", BuildView),
                                   menu_item("What_Num", BuildNum),
                                   menu_item("Start_New", BuildNewJob),
                                   menu_end()};
const MenuItem kBuilderEdit[] = {menu_item("Add", BuildAdd),         menu_item("AddFirst", BuildAddFirst),
                                 menu_item("Delete", BuildDelete),   menu_item("Clear", clear_item),
                                 menu_item("Defaults", defaults_item), menu_item("Next", BuildNext),
                                 menu_item("Previous", BuildPrevious), menu_item("Get", BuildGet),
                                 menu_item("Last", BuildLast),       menu_end()};
const MenuItem kBuilderHelp[] = {menu_item("Builder", help_item, 15), menu_item("Tools", help_item, 115),
                                 menu_item("Edit", help_item, 116), menu_end()};
const MenuBarEntry builder_menu_items[] = {{0, "Tools", 'T', kBuilderTools, nullptr},
                                           {0, "Edit", 'E', kBuilderEdit, nullptr},
                                           {MENU_HELP, "Help", 'H', kBuilderHelp, nullptr},
                                           {0, nullptr, 0, nullptr, nullptr}};

// --- Choice lists -----------------------------------------------------------------------------------
const char* const kNodeUsage[] = {"shared", "not_shared", "slice_not_shared", " "};
const char* const kLargePage[] = {" ", "Yes", "Mandatory", "No"};
const char* const kBulkXfer[] = {" ", "yes", "no"};
const char* const kRset[] = {" ", "rset_mcm_affinity", "rset_consumable_cpus"};
const char* const kCopyEnv[] = {" ", "all", "master"};
const char* const kHold[] = {"user", "system", "usersys", " "};

void set_items(Widget combo, const std::vector<std::string>& texts, int visible) {
  std::vector<XmString> items;
  for (const std::string& text : texts) items.push_back(XmStringCreateLocalized(const_cast<char*>(text.c_str())));
  XtVaSetValues(combo, XmNitems, items.data(), XmNitemCount, static_cast<int>(items.size()), XmNvisibleItemCount,
                visible, nullptr);
  for (XmString item : items) XmStringFree(item);
}
template <size_t N>
void set_fixed(Widget combo, const char* const (&texts)[N], int visible) {
  set_items(combo, std::vector<std::string>(texts, texts + N), visible);
}

std::string xm_text(XmString value) {
  if (value == nullptr) return "";
  char* text = static_cast<char*>(XmStringUnparse(value, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
  std::string result = text != nullptr ? text : "";
  XtFree(text);
  return result;
}

// The chosen text of a selection, null for the blank item or nothing.
std::string chosen(XtPointer call_data, int* position = nullptr) {
  auto* choice = static_cast<XmComboBoxCallbackStruct*>(call_data);
  if (choice == nullptr) return "";
  if (position != nullptr) *position = choice->item_position;
  return xm_text(choice->item_or_text);
}
const char* or_null(const std::string& text) {
  return text.empty() || text == " " ? nullptr : text.c_str();
}

template <size_t N>
bool offered(const std::string& text, const char* const (&texts)[N]) {
  for (const char* item : texts) {
    if (text == item) return true;
  }
  return false;
}

// A list box selection: the text goes to the setter; a text that is no item is refused.
template <size_t N>
void list_selected(Widget combo, XtPointer call_data, const char* const (&texts)[N], TextSetter setter, int help) {
  auto* choice = static_cast<XmComboBoxCallbackStruct*>(call_data);
  if (choice == nullptr || choice->reason != XmCR_SELECT) return;
  std::string text = chosen(call_data);
  if (!text.empty() && !offered(text, texts)) {
    if (builder_dialogue_observer) {
      builder_dialogue("error", "error", builder_format(kSet, 123, "4076-007 Not a valid selection.  Field is not set."));
    } else {
      tkErrorDialogue(combo, "error", xq_catalogue_text(nullptr, 34, 103, "Error"),
                      builder_format(kSet, 123, "4076-007 Not a valid selection.  Field is not set.").c_str(), nullptr,
                      nullptr, nullptr, nullptr, help);
    }
    return;
  }
  setter(or_null(text));
}

// --- Helpers of the rows ----------------------------------------------------------------------------
bool exists(const BuildField* field) { return field != nullptr && field->widget != nullptr; }
bool is_text(const BuildField* field) { return field->widget_class == kText; }
bool is_combo(const BuildField* field) { return field->widget_class == kCombo; }

void show_text(BuildField* field, const char* text) {
  if (!exists(field)) return;
  if (is_combo(field)) {
    builder_combo_show(field->widget, text);
  } else {
    XmTextSetString(field->widget, const_cast<char*>(text != nullptr ? text : ""));
  }
}
void show_text(BuildField* field, const BuilderText& text) { show_text(field, text ? text->c_str() : nullptr); }

// The commit of a combo box row: its setter with the shown text (null for the blank item).
void commit_combo(BuildField* field) {
  std::string text = builder_combo_text(field->widget);
  const char* value = or_null(text);
  if (field == BuildHold) cmdSetHold(value);
  if (field == BuildCopyEnv) cmdSetCopyEnv(value);
  if (field == BuildGroup) cmdSetGroup(value);
  if (field == BuildNodeUsage) cmdSetNodeUsage(value);
  if (field == BuildBulkXfer) cmdSetBulkXfer(value);
  if (field == BuildRset) cmdSetRset(value);
  if (field == BuildLargePage) {
    int position = 0;
    for (int i = 0; i < 4; i++) {
      if (text == kLargePage[i]) position = i;
    }
    cmdSetLargePage(position);
  }
}

void set_entries(BuildField* kids, int on) {
  for (BuildField* kid = kids; kid != nullptr && kid->name != nullptr; kid++) {
    if (kid->widget != nullptr) {
      XmToggleButtonGadgetSetState(kid->widget, reinterpret_cast<long>(kid->client_data) == on, False);
    }
  }
}

bool is_yes(const BuilderText& text) { return text && strcasecmp(text->c_str(), "yes") == 0; }

// The sub-window buttons stay insensitive until their windows exist (a button with a routine).
void sensitize_sub(const char* name, bool on) {
  for (BuildField* button = Other_Job_Information; button->name != nullptr; button++) {
    if (strcmp(button->name, name) == 0 && button->widget != nullptr) {
      XtSetSensitive(button->widget, on && button->callback != nullptr);
    }
  }
}

void sensitize_row(BuildField* field, bool on) {
  if (exists(field)) XtSetSensitive(XtParent(field->widget), on);
}

void job_type_controls(int n) {
  bool orbis = n == 2;
  sensitize_sub("Nodes", n == 1);
  sensitize_sub("Network", n == 1);
  sensitize_row(BuildCheckpoint, !orbis);
  sensitize_row(BuildRestartCkpt, !orbis);
  sensitize_sub("Orbis", orbis);
}

void really_save_cb(Widget, XtPointer path, XtPointer) {
  really_save(static_cast<char*>(path));
  free(path);
}
void free_cb(Widget, XtPointer path, XtPointer) { free(path); }

void close_builder(Widget, XtPointer, XtPointer) { BuilderCloseAll(); }

}  // namespace

BuildField Basic_Job_Information[] = {
    text_row("Executable", cmdSetExecutable, &BuildExecutable, 22),
    text_row("Arguments", cmdSetParameters, &BuildArguments, 23),
    text_row("Stdin", cmdSetStdin, &BuildStdin, 24),
    text_row("Stdout", cmdSetStdout, &BuildStdout, 25),
    text_row("Stderr", cmdSetStderr, &BuildStderr, 26),
    text_row("ClusterInput", cmdSetClusterIn, &BuildClusterInput, 269, Cluster_Input_Choice),
    text_row("ClusterOutput", cmdSetClusterOut, &BuildClusterOutput, 268, Cluster_Output_Choice),
    text_row("Workdir", cmdSetWorkdir, &BuildWorkdir, 27),
    text_row("NotifyUser", cmdSetNotifyUser, &BuildNotifyUser, 28),
    text_row("StartDate", cmdSetStartDate, &BuildStartDate, 30),
    text_row("StartTime", cmdSetStartTime, &BuildStartTime, 31),
    text_row("Priority", cmdSetPriority, &BuildPriority, 47),
    text_row("ImageSize", cmdSetImageSize, &BuildImageSize, 39),
    text_row("Class", cmdSetClass, &BuildClass, 38, Class_Choice),
    combo_row("Hold", hold_selected_cb, &BuildHold, 82, Hold_Choice),
    text_row("AccountNo", cmdSetAccountNo, &BuildAccountNo, 91),
    text_row("Environment", cmdSetEnvironment, &BuildEnv, 94),
    combo_row("CopyEnvironment", copyenv_selected_cb, &BuildCopyEnv, 262, CopyEnv_Choice),
    text_row("Shell", cmdSetShell, &BuildShell, 108),
    combo_row("Group", group_selected_cb, &BuildGroup, 123, Group_Choice, true),
    text_row("StepName", cmdSetStepName, &BuildStepName, 124),
    combo_row("NodeUsage", nodeusetype_selected_cb, &BuildNodeUsage, 175, NodeUsage_Choice),
    text_row("Depend", cmdSetDependency, &BuildDepend, 125),
    combo_row("LargePage", largepage_selected_cb, &BuildLargePage, 245, LargePage_Choice),
    combo_row("BulkXfer", bulkxfer_selected_cb, &BuildBulkXfer, 259, BulkXfer_Choice),
    combo_row("Rset", rset_selected_cb, &BuildRset, 271, Rset_Choice, true),
    text_row("Comment", cmdSetComment, &BuildComment, 92),
    end_field()};

BuildField RadioButtons[] = {radio_row("JobType", Build_JobType, &BuildJobType, JobType_Kids, 121),
                             radio_row("Notification", cmdSetNotification, &BuildNotification, Notify_Kids, 29),
                             radio_row("Restart", cmdSetRestart, &BuildRestart, Restart_Kids, 126),
                             radio_row("SameNodes", cmdSetSameNodes, &BuildSameNodes, SameNodes_Kids, 224),
                             end_field()};
BuildField RadioButtonsB[] = {radio_row("Checkpoint", cmdSetCheckpoint, &BuildCheckpoint, Checkpoint_Kids, 222),
                              radio_row("RestartCkpt", cmdSetRestartCkpt, &BuildRestartCkpt, RestartCkpt_Kids, 223),
                              end_field()};

// --- Combo boxes --------------------------------------------------------------------------------------
std::string builder_combo_text(Widget combo) {
  if (combo == nullptr) return "";
  unsigned char type = XmDROP_DOWN_LIST;
  XtVaGetValues(combo, XmNcomboBoxType, &type, nullptr);
  if (type != XmDROP_DOWN_LIST) {
    Widget field = XtNameToWidget(combo, "*Text");
    if (field != nullptr) {
      char* text = XmTextFieldGetString(field);
      std::string result = text != nullptr ? text : "";
      XtFree(text);
      return result;
    }
  }
  XmString selected = nullptr;
  XtVaGetValues(combo, XmNselectedItem, &selected, nullptr);
  std::string result = xm_text(selected);
  if (selected != nullptr) XmStringFree(selected);  // the resource is a copy
  return result;
}

void builder_combo_show(Widget combo, const char* text) {
  if (combo == nullptr) return;
  std::string wanted = text != nullptr && *text != '\0' ? text : " ";
  Widget list = XtNameToWidget(combo, "*List");
  XmString item = XmStringCreateLocalized(const_cast<char*>(wanted.c_str()));
  if (list != nullptr && XmListItemExists(list, item)) {
    XmComboBoxSelectItem(combo, item);
  } else {
    unsigned char type = XmDROP_DOWN_LIST;
    XtVaGetValues(combo, XmNcomboBoxType, &type, nullptr);
    Widget field = XtNameToWidget(combo, "*Text");
    if (type != XmDROP_DOWN_LIST && field != nullptr) {
      XmTextFieldSetString(field, const_cast<char*>(text != nullptr ? text : ""));
    }
  }
  XmStringFree(item);
}

void Build_Hold_Choices(Widget combo, XtPointer, XtPointer) { set_fixed(combo, kHold, 4); }
void Build_CopyEnv_Choices(Widget combo, XtPointer, XtPointer) { set_fixed(combo, kCopyEnv, 3); }
void Build_NodeUsage_Choices(Widget combo, XtPointer, XtPointer) { set_fixed(combo, kNodeUsage, 4); }
void Build_LargePage_Choices(Widget combo, XtPointer, XtPointer) { set_fixed(combo, kLargePage, 4); }
void Build_BulkXfer_Choices(Widget combo, XtPointer, XtPointer) { set_fixed(combo, kBulkXfer, 3); }
void Build_Rset_Choices(Widget combo, XtPointer, XtPointer) { set_fixed(combo, kRset, 3); }
void Build_Group_Choices(Widget combo, XtPointer, XtPointer) {
  const std::vector<std::string>& groups = builder_info.group_choices;
  set_items(combo, groups, static_cast<int>(groups.size()));
}

void hold_selected_cb(Widget combo, XtPointer, XtPointer call_data) {
  list_selected(combo, call_data, kHold, cmdSetHold, 147);
}
void copyenv_selected_cb(Widget combo, XtPointer, XtPointer call_data) {
  list_selected(combo, call_data, kCopyEnv, cmdSetCopyEnv, 262);
}
void nodeusetype_selected_cb(Widget combo, XtPointer, XtPointer call_data) {
  list_selected(combo, call_data, kNodeUsage, cmdSetNodeUsage, 175);
}
void bulkxfer_selected_cb(Widget combo, XtPointer, XtPointer call_data) {
  list_selected(combo, call_data, kBulkXfer, cmdSetBulkXfer, 259);
}
void largepage_selected_cb(Widget combo, XtPointer, XtPointer call_data) {
  auto* choice = static_cast<XmComboBoxCallbackStruct*>(call_data);
  if (choice == nullptr || choice->reason != XmCR_SELECT) return;
  std::string text = chosen(call_data);
  if (!text.empty() && !offered(text, kLargePage)) {
    if (builder_dialogue_observer) {
      builder_dialogue("error", "error", builder_format(kSet, 123, "4076-007 Not a valid selection.  Field is not set."));
    } else {
      tkErrorDialogue(combo, "error", xq_catalogue_text(nullptr, 34, 103, "Error"),
                      builder_format(kSet, 123, "4076-007 Not a valid selection.  Field is not set.").c_str(), nullptr,
                      nullptr, nullptr, nullptr, 245);
    }
    return;
  }
  int position = 0;
  for (int i = 0; i < 4; i++) {
    if (text == kLargePage[i]) position = i;
  }
  cmdSetLargePage(position);
}
void rset_selected_cb(Widget, XtPointer, XtPointer call_data) {
  auto* choice = static_cast<XmComboBoxCallbackStruct*>(call_data);
  if (choice == nullptr || choice->reason != XmCR_SELECT) return;
  std::string text = chosen(call_data);
  cmdSetRset(or_null(text));
}
void group_selected_cb(Widget, XtPointer, XtPointer call_data) {
  auto* choice = static_cast<XmComboBoxCallbackStruct*>(call_data);
  if (choice == nullptr || choice->reason != XmCR_SELECT) return;
  std::string text = chosen(call_data);
  cmdSetGroup(or_null(text));
}

// --- The window -------------------------------------------------------------------------------------
void build_buttons(Widget form, BuildField* buttons, int count) {
  XtVaSetValues(form, XmNfractionBase, 3 * count - 1, nullptr);
  for (int i = 0; i < count; i++) {
    BuildField* entry = &buttons[i];
    Widget widget = XtVaCreateManagedWidget(entry->name, xmPushButtonWidgetClass, form, XmNleftAttachment,
                                            XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
    if (i == 0) {
      XtVaSetValues(widget, XmNtopAttachment, XmATTACH_FORM, nullptr);
    } else {
      XtVaSetValues(widget, XmNtopAttachment, XmATTACH_POSITION, XmNtopPosition, 3 * i, nullptr);
    }
    if (i == count - 1) {
      XtVaSetValues(widget, XmNbottomAttachment, XmATTACH_FORM, nullptr);
    } else {
      XtVaSetValues(widget, XmNbottomAttachment, XmATTACH_POSITION, XmNbottomPosition, 3 * i + 2, nullptr);
    }
    entry->widget = widget;
    if (entry->callback != nullptr) {
      XtAddCallback(widget, XmNactivateCallback, entry->callback, entry->client_data);
      entry->callback(widget, entry->client_data, nullptr);
    } else {
      XtSetSensitive(widget, False);
    }
    if (entry->help != -1) tkAddHelp(widget, entry->help);
  }
}

void BuildJob(Widget, XtPointer job_type, XtPointer) {
  int n = static_cast<int>(reinterpret_cast<long>(job_type));
  if (job_build_window == nullptr) {
    xq_get_builder_config(MyUserName);
    job_build_window = tkBuildShell("builder", close_builder);
    const ActionAreaItem actions[] = {{"Submit", 0, Build_Dialogue_Submit, nullptr, 0},
                                      {"Save", 0, Build_Dialogue_Save, nullptr, 0},
                                      {"Close", 0, BuilderCloseAll, nullptr, 0}};
    Widget form = tkCreate_Custom_Dialogue(job_build_window, "builder", actions, 3, false);
    const int helps[] = {58, 59, 105};
    const char* names[] = {"*Submit", "*Save", "*Close"};
    for (int i = 0; i < 3; i++) {
      Widget action = XtNameToWidget(XtParent(form), names[i]);
      if (action != nullptr) tkAddHelp(action, helps[i]);
    }
    XtVaSetValues(form, XmNfractionBase, 100, nullptr);
    Widget bar = tkBuildMenubar(form, builder_menu_items, 15);
    XtVaSetValues(bar, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment,
                  XmATTACH_FORM, nullptr);
    XtManageChild(bar);

    Widget frm1 = XtVaCreateManagedWidget("frm1", xmFrameWidgetClass, form, XmNtopAttachment, XmATTACH_WIDGET,
                                          XmNtopWidget, bar, XmNbottomAttachment, XmATTACH_POSITION,
                                          XmNbottomPosition, 69, XmNleftAttachment, XmATTACH_FORM,
                                          XmNrightAttachment, XmATTACH_FORM, nullptr);
    Widget sw1 = XtVaCreateManagedWidget("sw1", xmScrolledWindowWidgetClass, frm1, XmNscrollingPolicy, XmAUTOMATIC,
                                         nullptr);
    Widget fr1 = XtVaCreateWidget("fr1", xmFormWidgetClass, sw1, nullptr);
    for (int i = 0; Basic_Job_Information[i].name != nullptr; i++) {
      BuildField* row = &Basic_Job_Information[i];
      if (bldCreate_Field(fr1, row, i == 0 ? fr1 : nullptr, 1, true) != nullptr && row->self != nullptr) {
        *row->self = row;
      }
    }
    XtManageChild(fr1);

    Widget frm2 = XtVaCreateManagedWidget("frm2", xmFrameWidgetClass, form, XmNtopAttachment, XmATTACH_POSITION,
                                          XmNtopPosition, 70, XmNbottomAttachment, XmATTACH_POSITION,
                                          XmNbottomPosition, 88, XmNleftAttachment, XmATTACH_FORM,
                                          XmNrightAttachment, XmATTACH_POSITION, XmNrightPosition, 66, nullptr);
    Widget fr2 = XtVaCreateWidget("fr2", xmFormWidgetClass, frm2, nullptr);
    for (int i = 0; RadioButtons[i].name != nullptr; i++) {
      BuildField* row = &RadioButtons[i];
      if (bldCreate_Field(fr2, row, i == 0 ? fr2 : nullptr, 0, false) != nullptr) *row->self = row;
    }
    XtManageChild(fr2);
    Widget frm2b = XtVaCreateManagedWidget("frm2b", xmFrameWidgetClass, form, XmNtopAttachment, XmATTACH_WIDGET,
                                           XmNtopWidget, frm2, XmNbottomAttachment, XmATTACH_FORM,
                                           XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_POSITION,
                                           XmNrightPosition, 66, nullptr);
    Widget fr2b = XtVaCreateWidget("fr2b", xmFormWidgetClass, frm2b, nullptr);
    for (int i = 0; RadioButtonsB[i].name != nullptr; i++) {
      BuildField* row = &RadioButtonsB[i];
      if (bldCreate_Field(fr2b, row, i == 0 ? fr2b : nullptr, 0, false) != nullptr) *row->self = row;
    }
    XtManageChild(fr2b);
    Widget frm3 = XtVaCreateManagedWidget("frm3", xmFrameWidgetClass, form, XmNtopAttachment, XmATTACH_POSITION,
                                          XmNtopPosition, 70, XmNbottomAttachment, XmATTACH_FORM,
                                          XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition, 67,
                                          XmNrightAttachment, XmATTACH_FORM, nullptr);
    fr3 = XtVaCreateWidget("fr3", xmFormWidgetClass, frm3, nullptr);
    build_buttons(fr3, Other_Job_Information, kOtherButtons);
    XtManageChild(fr3);

    // The choice buttons whose windows are not built stay insensitive.
    bld_mcm_button = Rset_Choice[1].widget;
    if (bld_mcm_button != nullptr) tkAddHelp(bld_mcm_button, 272);
    sensitize_MCMbtn(0);
    subwindows_label_choices();
    bld_ckpt_button = Other_Job_Information[6].widget;
    if (bld_ckpt_button != nullptr) XtSetSensitive(bld_ckpt_button, False);
    bld_restart_no = Restart_Kids[0].widget;
    bld_restart_yes = Restart_Kids[1].widget;

    builder_start();
    if (exists(BuildPriority)) XtAddCallback(BuildPriority->widget, XmNmodifyVerifyCallback, tkDgto, nullptr);
    Build_Dialogue_Defaults();
    XtManageChild(form);
    XtManageChild(XtParent(form));
    XtRealizeWidget(job_build_window);
  }
  if (n == 0 || n == 1 || n == 2) {
    job_type_controls(n);
    set_entries(JobType_Kids, n);
    cmdSetJobType(n);
    bldManageCkpt();
  }
  const char* type = config_info.scheduler_type != nullptr ? config_info.scheduler_type : "";
  const char* keywords = nullptr;
  if (strcasecmp(type, "QM_DEFAULT") == 0) keywords = "\ttasks_per_node\n\ttotal_tasks\n\tblocking\n\ttask_geometry";
  if (strcasecmp(type, "API") == 0) keywords = "\tblocking\n\ttask_geometry";
  if (keywords != nullptr) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 115,
                   "The %1$s scheduler is in use, so the following job cmd file keywords are not supported:\n%2$s.\n",
                   type, keywords);
  }
  subwindows_builder_opened(type);
  sensitize_MCMbtn(0);
  XtPopup(job_build_window, XtGrabNone);
  tkDeiconify(nullptr, job_build_window);
}

void Build_JobType(int n) {
  job_type_controls(n);
  if (n != 1) {
    if (nodes_window != nullptr) XtPopdown(nodes_window);
    if (network_window != nullptr && !builder_info.networks.empty()) XtPopdown(network_window);
  }
  cmdSetJobType(n);
  bldManageCkpt();
}

void set_toggles() {
  BuilderProc* step = BuilderProcs;
  if (step == nullptr) return;
  set_entries(JobType_Kids, step->job_type);
  set_entries(Notify_Kids, step->notification);
  set_entries(Checkpoint_Kids, step->checkpoint);
  set_entries(Restart_Kids, is_yes(step->restart) ? 1 : 0);
  set_entries(RestartCkpt_Kids, is_yes(step->restart_from_ckpt) ? 1 : 0);
  set_entries(SameNodes_Kids, is_yes(step->restart_on_same_nodes) ? 1 : 0);
  subwindows_set_toggles();
}

void Set_Fields() {
  Builder_Clear();
  BuilderProc* step = BuilderProcs;
  if (step == nullptr) return;
  show_text(BuildExecutable, step->executable);
  show_text(BuildArguments, step->arguments);
  show_text(BuildStdin, step->input);
  show_text(BuildStdout, step->output);
  show_text(BuildStderr, step->error);
  show_text(BuildWorkdir, step->initialdir);
  show_text(BuildNotifyUser, step->notify_user);
  show_text(BuildStartTime, step->start_time);
  show_text(BuildStartDate, step->start_date);
  if (step->user_priority >= 0) show_text(BuildPriority, std::to_string(step->user_priority).c_str());
  show_text(BuildImageSize, step->image_size);
  show_text(BuildClass, step->class_name);
  show_text(BuildHold, step->hold);
  if (step->account.number) {
    const std::string& account = *step->account.number;
    show_text(BuildAccountNo, account.substr(0, account.find(' ')).c_str());
  }
  show_text(BuildEnv, step->environment);
  show_text(BuildShell, step->shell);
  show_text(BuildGroup, step->group);
  show_text(BuildStepName, step->step_name);
  show_text(BuildDepend, step->dependency);
  if (step->large_page != 0) {
    int value = step->large_page;
    show_text(BuildLargePage, value >= 1 && value <= 3 ? kLargePage[value] : " ");
  }
  show_text(BuildBulkXfer, step->bulkxfer);
  // Copy environment and the resource set are shown too: the commit below would clear them.
  show_text(BuildCopyEnv, step->env_copy);
  show_text(BuildRset, step->rset);
  show_text(BuildComment, step->comment);
  show_text(BuildNodeUsage, step->node_usage);
  subwindows_show_step();
  set_toggles();
  press_enter();
}

void set_default_toggles() {
  for (BuildField* kids : {Notify_Kids, Restart_Kids, Checkpoint_Kids, SameNodes_Kids, RestartCkpt_Kids}) {
    set_entries(kids, -1);
  }
  set_entries(Notify_Kids, 1);
  set_entries(Restart_Kids, 0);
  set_entries(Checkpoint_Kids, 0);
}

void Builder_Clear() {
  for (BuildField* row = Basic_Job_Information; row->name != nullptr; row++) {
    if (!exists(row)) continue;
    if (is_text(row)) XmTextSetString(row->widget, const_cast<char*>(""));
    if (is_combo(row)) builder_combo_show(row->widget, nullptr);
  }
  subwindows_clear();
  if (script_text != nullptr) XmTextSetString(script_text, const_cast<char*>(""));
  conv_adapter = conv_vzt_user = 0;
  clear_saw_marks();
  set_default_toggles();
}

int press_enter() {
  found_errors = 0;
  clear_saw_marks();
  for (BuildField* row = Basic_Job_Information; row->name != nullptr; row++) {
    if (!exists(row)) continue;
    if (is_text(row)) Build_Get_String(row->widget, row->client_data, nullptr);
    if (is_combo(row)) commit_combo(row);
  }
  int failed = subwindows_commit();
  clear_saw_marks();
  return failed;
}

// --- Clear, Defaults, Save, Submit, Close ---------------------------------------------------------
void Build_Dialogue_Clear(Widget, XtPointer, XtPointer) {
  if (BuilderProcs == nullptr) return;
  int job_type = BuilderProcs->job_type;
  Builder_Clear();
  freeProc(BuilderProcs);
  Init_Proc(BuilderProcs);
  cmdSetJobType(job_type);
  set_entries(JobType_Kids, job_type);
  cmdSetNotification(1);
  cmdSetCheckpoint(0);
  cmdSetRestart(0);
  cmdSetRestartCkpt(-1);
  cmdSetSameNodes(-1);
  cmdSetBlocking(0);
  cmdSetNodeModel(0);
}

void Build_Dialogue_Defaults(Widget, XtPointer, XtPointer) {
  if (BuilderProcs == nullptr) builder_start();
  if (BuilderSkelFile != nullptr && *BuilderSkelFile != '\0') {
    if (build_restore(BuilderSkelFile, 1) != 0) return;
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 223, "4076-144 Cannot read the default file, %1$s.\n",
                   BuilderSkelFile);
  }
  show_text(BuildStdin, "/dev/null");
  cmdSetStdin("/dev/null");
  show_text(BuildStdout, "/dev/null");
  cmdSetStdout("/dev/null");
  show_text(BuildStderr, "/dev/null");
  cmdSetStderr("/dev/null");
  char* resolved = get_real_cwd("", MyUserName);
  std::string directory;
  if (resolved != nullptr) {
    directory = resolved;
    free(resolved);
  } else {
    char buffer[4096];
    if (getcwd(buffer, sizeof buffer) != nullptr) directory = buffer;
  }
  show_text(BuildWorkdir, directory.c_str());
  cmdSetWorkdir(directory.c_str());
  std::string notify = std::string(MyUserName) + "@" + xq_official_host_name();
  show_text(BuildNotifyUser, notify.c_str());
  cmdSetNotifyUser(notify.c_str());
  // The requirement rows: shown in the requirements window when it exists.
  cmdSetReqArchitecture(builder_info.default_arch.c_str());
  cmdSetReqOpSys(builder_info.default_opsys.c_str());
  subwindows_show_step();
  if (builder_info.has_default_class) {
    show_text(BuildClass, builder_info.default_class.c_str());
    cmdSetClass(builder_info.default_class.c_str());
  }
  set_default_toggles();
  cmdSetNotification(1);
  cmdSetCheckpoint(0);
  cmdSetRestart(0);
  cmdSetRestartCkpt(-1);
  cmdSetSameNodes(-1);
  cmdSetNodeModel(0);
  show_text(BuildBulkXfer, " ");
  cmdSetBulkXfer(nullptr);
}

void check_for_file(char* path, int) {
  if (path == nullptr) return;
  free(keep_fileid);
  keep_fileid = strdup(path);
  FILE* existing = fopen(path, "r");
  if (existing == nullptr) {
    cmdSaveJob(path, 0);
    return;
  }
  fclose(existing);
  std::string message = builder_format(34, 33, "Attention! File already exists.  Overwrite it?");
  if (builder_dialogue_observer) {
    std::string copy = path;
    builder_dialogue_observer({"warning", "attention", message, "OK", [copy] { really_save(copy.c_str()); }});
    return;
  }
  char* copy = strdup(path);
  tkWarningDialogue(job_build_window, "attention", xq_catalogue_text(nullptr, 34, 101, "Attention"), message.c_str(),
                    really_save_cb, copy, free_cb, copy, 59);
}

void Build_Dialogue_Save(Widget, XtPointer, XtPointer) {
  std::string name;
  if (keep_fileid != nullptr) {
    name = keep_fileid;
  } else if (BuilderProcs != nullptr && BuilderProcs->job_type != 1 && exists(BuildExecutable)) {
    char* text = XmTextGetString(BuildExecutable->widget);
    if (text != nullptr && *text != '\0') name = std::string(text) + ".cmd";
    XtFree(text);
  }
  press_enter();
  tkFsbPrompt(job_build_window, 78, name.c_str(), check_for_file, nullptr, nullptr,
              xq_catalogue_text(nullptr, 34, 46, "Save"), 90);
}

void Build_Dialogue_Submit(Widget, XtPointer, XtPointer) {
  press_enter();
  cmdBuildJob();
}

void BuilderCloseAll(Widget, XtPointer, XtPointer) {
  if (job_build_window != nullptr) XtPopdown(job_build_window);
}
